/*
 * Looks up and edits header fields and decoded name/value pairs, and converts URL text to and from
 * its percent-encoded form. Header names compare without regard to case, while Values names must
 * match exactly. Single and multiple lookups return views into the stored strings, so a caller
 * must copy a result it needs after the container changes. The request queries build on these
 * lookups and normalise what they find.
 */
#include "zx/http/request.h"

#include <algorithm>
#include <cctype>
#include "zx/base/hex.h"

namespace zx::http {

namespace {

// Each escape is decoded once and malformed ones stay as literal text: "%41" gives 4*16+1 = 65,
// "A", while "%4" and "%zz" pass through unchanged. Output is not scanned again, so "%2541"
// becomes "%41".
std::string Decode(std::string_view raw, bool plus_is_space) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%' && i + 2 < raw.size()) {
      int hi = HexValue(raw[i + 1]);
      int lo = HexValue(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualsIgnoreCase(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::string_view Headers::GetOr(std::string_view name, std::string_view fallback) const {
  auto v = Get(name);
  return v ? *v : fallback;
}

std::vector<std::string_view> Headers::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (EqualsIgnoreCase(k, name)) out.emplace_back(v);
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Drops every field of this name first, so repeated fields collapse into one, placed at the end.
  Remove(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

std::optional<std::string_view> Values::Get(std::string_view name) const {
  for (const auto& [k, v] : pairs_)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

std::string_view Values::GetOr(std::string_view name, std::string_view fallback) const {
  auto v = Get(name);
  return v ? *v : fallback;
}

std::vector<std::string_view> Values::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : pairs_)
    if (k == name) out.emplace_back(v);
  return out;
}

std::string PercentDecodePath(std::string_view raw) { return Decode(raw, false); }

Values ParseUrlEncoded(std::string_view text) {
  Values out;
  while (!text.empty()) {
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its key or value.
    // "a=1&&b" yields a="1" and b="": empty pairs are skipped and a missing "=" means an empty
    // value.
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.Add(Decode(key, true), Decode(value, true));
  }
  return out;
}

std::string PercentEncodePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps std::isalnum within its allowed range and the shift non-negative. A "/" is
  // 0x2F, so 2 and 15 pick "%2F" and the text stays one segment.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {
bool HeaderHasToken(const Headers& headers, std::string_view name, std::string_view token) {
  // Reads repeated fields as one comma-separated list, so "keep-alive, Upgrade" contains the token
  // "upgrade".
  for (std::string_view value : headers.GetAll(name)) {
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (EqualsIgnoreCase(item, token)) return true;
    }
  }
  return false;
}
}  // namespace

bool Request::IsWebSocketUpgrade() const {
  return HeaderHasToken(headers, "Connection", "upgrade") &&
         HeaderHasToken(headers, "Upgrade", "websocket");
}

std::string Request::ContentType() const {
  std::string_view ct = headers.GetOr("Content-Type");
  // Without ";" find gives npos and substr keeps the whole value; "Text/HTML; charset=utf-8" comes
  // out as "text/html".
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && (ct.front() == ' ' || ct.front() == '\t')) ct.remove_prefix(1);
  while (!ct.empty() && (ct.back() == ' ' || ct.back() == '\t')) ct.remove_suffix(1);
  std::string out(ct);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

}  // namespace zx::http
