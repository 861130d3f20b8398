#include "zx/base/utf8.h"

namespace zx {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Number of bytes of the sequence that `lead` begins, 0 for a byte that begins none.
int SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `b` may follow `lead` as the second byte of a sequence.
bool ValidSecond(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0:
      return b >= 0xA0 && b <= 0xBF;
    case 0xED:
      return b >= 0x80 && b <= 0x9F;
    case 0xF0:
      return b >= 0x90 && b <= 0xBF;
    case 0xF4:
      return b >= 0x80 && b <= 0x8F;
    default:
      return b >= 0x80 && b <= 0xBF;
  }
}

bool Continuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// Bytes of a valid sequence starting at `i`, or of the maximal valid prefix (as a
// negative number) when the sequence is broken or cut off.
int Scan(std::string_view s, size_t i) {
  auto lead = static_cast<unsigned char>(s[i]);
  int len = SequenceLength(lead);
  if (len == 1) return 1;
  if (len == 0) return -1;
  int have = 1;
  for (; have < len && i + have < s.size(); ++have) {
    auto b = static_cast<unsigned char>(s[i + have]);
    bool ok = have == 1 ? ValidSecond(lead, b) : Continuation(b);
    if (!ok) return -have;
  }
  return have == len ? len : -have;
}

}  // namespace

size_t IncompleteUtf8Tail(std::string_view bytes) {
  size_t n = bytes.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    size_t i = n - back;
    auto b = static_cast<unsigned char>(bytes[i]);
    if (Continuation(b)) continue;
    int len = SequenceLength(b);
    if (len <= 1 || static_cast<size_t>(len) <= back) return 0;
    // A lead byte whose sequence runs past the end: incomplete when valid so far.
    return -Scan(bytes, i) == static_cast<int>(back) ? back : 0;
  }
  return 0;
}

std::string Utf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    int r = Scan(bytes, i);
    if (r > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(r)));
      i += static_cast<size_t>(r);
    } else {
      out.append(kReplacement);
      i += static_cast<size_t>(-r);
    }
  }
  return out;
}

std::string Utf8Carry::Push(std::string_view chunk) {
  std::string bytes = std::move(held_);
  held_.clear();
  bytes.append(chunk);
  size_t tail = IncompleteUtf8Tail(bytes);
  if (tail > 0) {
    held_.assign(bytes, bytes.size() - tail, tail);
    bytes.resize(bytes.size() - tail);
  }
  return Utf8Lossy(bytes);
}

std::string Utf8Carry::Flush() {
  std::string rest = Utf8Lossy(held_);
  held_.clear();
  return rest;
}

size_t CharacterCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace zx
