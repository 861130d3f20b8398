#pragma once

#include <string>
#include <string_view>

namespace zx {

// Length of the incomplete multi-byte sequence at the end of `bytes` (0 to 3): a lead
// byte followed by fewer continuation bytes than it needs, all valid so far.
size_t IncompleteUtf8Tail(std::string_view bytes);

// Characters of UTF-8 text: the bytes that start one.
size_t CharacterCount(std::string_view text);

// Valid UTF-8 as it is; each maximal invalid subpart becomes U+FFFD.
std::string Utf8Lossy(std::string_view bytes);

// Turns a byte stream read in chunks into text: a character cut by a chunk boundary is held
// back and completed by the next chunk instead of becoming U+FFFD on both sides.
class Utf8Carry {
 public:
  // The text of `chunk` after what was held back, without an incomplete sequence at its end.
  std::string Push(std::string_view chunk);
  // What is still held back, as text (U+FFFD), at the end of the stream.
  std::string Flush();
  bool empty() const { return held_.empty(); }

 private:
  std::string held_;  // at most 3 bytes
};

}  // namespace zx
