// Feeds arbitrary bytes to the multiplexer's client-frame decoder: it must never crash, and a
// decoded message must come back the same through the encoder and the decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/multiplexer/message.h"

namespace mux = zephranox::multiplexer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto m = mux::DecodeMessage(text);
  if (!m) return 0;
  auto again = mux::DecodeMessage(mux::EncodeMessage(*m));
  if (!again || again->ClusterID != m->ClusterID || again->Path != m->Path ||
      again->Query != m->Query || again->UserID != m->UserID || again->Data != m->Data ||
      again->Binary != m->Binary || again->Type != m->Type || again->Token != m->Token)
    std::abort();
  return 0;
}
