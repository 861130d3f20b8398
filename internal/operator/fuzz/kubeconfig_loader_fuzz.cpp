// Feeds arbitrary bytes to the kubeconfig loader: it must never crash, and every context it
// returns must have a store key.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/kubeconfig/loader.h"
#include "pkg/logger/logger.h"

namespace logger = zephranox::logger;

// The loader logs what it skips; the lines are built as usual but not written, so that the
// run is not slowed down by standard error.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::SetLogFunc([](unsigned level, const logger::Fields& fields, const logger::LogError& err,
                        std::string_view msg, const logger::SourceLocation& where) {
    (void)logger::FormatLine(level, fields, err, msg, where, 0);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto loaded = zephranox::kubeconfig::loadContextsFromData(
      text, zephranox::kubeconfig::DynamicCluster, true);
  for (const auto& c : loaded.contexts) (void)c.StoreKey();
  return 0;
}
