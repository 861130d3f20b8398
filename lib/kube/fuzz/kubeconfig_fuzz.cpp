// Fuzzes the kubeconfig reader: any input must give a value or an error, and a kubeconfig that
// reads must write back to text that reads again to the same records.
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "zx/kube/kubeconfig.h"
#include "zx/kube/rest_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = zx::kube::ParseKubeconfig(text);
  if (!cfg.ok()) return 0;
  for (const auto& [name, ctx] : cfg->contexts) {
    auto rc = zx::kube::RestConfigFromKubeconfig(*cfg, name);
    (void)rc;
  }
  std::string yaml = zx::kube::KubeconfigToYaml(*cfg);
  auto again = zx::kube::ParseKubeconfig(yaml);
  if (!again.ok()) {
    std::fprintf(stderr, "written kubeconfig does not read back: %s\n",
                 again.error().what().c_str());
    std::fwrite(yaml.data(), 1, yaml.size(), stderr);
    std::abort();
  }
  std::string a = boost::json::serialize(zx::kube::KubeconfigToJson(*cfg));
  std::string b = boost::json::serialize(zx::kube::KubeconfigToJson(*again));
  if (a != b) {
    std::fprintf(stderr, "round trip changed the kubeconfig:\n%s\n%s\n---\n%s\n", a.c_str(),
                 b.c_str(), yaml.c_str());
    std::abort();
  }
  return 0;
}
