// libFuzzer target: the watch event decoder on arbitrary bytes cut at arbitrary points.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "zx/kube/watch_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, so that events split everywhere get exercised.
  std::size_t piece = 1 + data[0] % 64;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  zx::kube::WatchDecoder decoder(1 << 16);
  std::vector<zx::kube::WatchEvent> events;
  while (!body.empty()) {
    std::string_view chunk = body.substr(0, piece);
    body.remove_prefix(chunk.size());
    if (!decoder.Feed(chunk, events).ok()) return 0;
  }
  (void)decoder.Finish();
  for (const auto& e : events) (void)e.ResourceVersion();
  return 0;
}
