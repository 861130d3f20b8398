// One input is a reference text, a layer blob squashed and catalogued, and the same bytes read
// as a dpkg status, an apk database, an rpmdb.sqlite and a Go binary.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zx/vulscan/catalog.h"
#include "zx/vulscan/reference.h"
#include "zx/vulscan/squash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)zx::vulscan::ParseReference(bytes.substr(0, 600));
  zx::vulscan::SquashLimits limits;
  limits.max_bytes = 64u << 20;
  limits.max_entries = 10000;
  zx::vulscan::ImageTree tree;
  auto policy = zx::vulscan::CatalogerContentPolicy();
  policy.claim = [](std::string_view, uint32_t) { return true; };
  if (tree.ApplyLayer(bytes, policy, limits).ok()) {
    (void)zx::vulscan::CataloguePackages(tree);
    (void)tree.Find("etc/os-release");
  }
  zx::vulscan::Distro d{"debian", "12", ""};
  (void)zx::vulscan::ParseDpkgStatus(bytes, "var/lib/dpkg/status", d);
  (void)zx::vulscan::ParseApkInstalled(bytes, "lib/apk/db/installed", d);
  (void)zx::vulscan::ParseRpmdbSqlite(bytes, "var/lib/rpm/rpmdb.sqlite", d);
  if (auto info = zx::vulscan::ReadGoBuildInfo(bytes)) (void)zx::vulscan::ParseGoBuildInfo(*info, "bin/x");
  return 0;
}
