// Feeds arbitrary bytes to the kubeconfig loader: it must never crash, and every context it
// returns must have a store key.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/kubeconfig/loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto loaded = zephranox::kubeconfig::loadContextsFromData(text, zephranox::kubeconfig::DynamicCluster, true);
  for (const auto& c : loaded.contexts) (void)c.StoreKey();
  return 0;
}
