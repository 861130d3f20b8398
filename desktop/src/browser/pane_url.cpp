/*
 * Turns address text into a normalised http, https or about:blank URL, or an error, and holds
 * small helpers for the bounds, log texts and numbers of panes. ParsePaneUrl splits the text into
 * scheme, authority and tail; ParseHost settles the host, including the many spellings of IPv4,
 * and NormalisePath resolves dot segments. PaneMayNavigate is a separate, coarser check that looks
 * at the start of a URL without parsing it. The functions share no changing state.
 */
#include "browser/pane_url.h"

#include <arpa/inet.h>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace app_lib::browser {
namespace {

bool IsC0OrSpace(unsigned char c) { return c <= 0x20; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Escapes spaces, control and non-ASCII bytes and the characters in `extra`. Callers leave "%" out
// of `extra`, so escapes already in the text are not escaped again: "a b%20" becomes "a%20b%20".
void PercentEncode(std::string& out, std::string_view in, std::string_view extra) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : in) {
    if (c < 0x21 || c > 0x7E || extra.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// A "%" without two hex digits after it is copied as it stands; in a host, ParseHost then rejects
// it.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 &&
        std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x-hex or 0-octal. False when it is not a number.
bool ParseIpv4Number(std::string_view part, uint64_t& value) {
  if (part.empty()) return false;
  int base = 10;
  // The prefix picks the base: "0x10" is 16, "010" is 8 and "10" is 10. A bare "0x" leaves no
  // digits and yields 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  value = 0;
  for (char c : part) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c)))
      d = std::tolower(c) - 'a' + 10;
    else
      return false;
    if (d >= base) return false;
    value = value * base + d;
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large, but still a number
  }
  return true;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    out.push_back(
        s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The host of a special URL, serialised; the error is the parser's reason.
zx::Result<std::string> ParseHost(std::string_view raw) {
  if (raw.empty()) return zx::Error("empty host");
  if (raw.front() == '[') {
    if (raw.back() != ']') return zx::Error("invalid IPv6 address");
    std::string inner(raw.substr(1, raw.size() - 2));
    in6_addr a{};
    if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return zx::Error("invalid IPv6 address");
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    return "[" + std::string(buf) + "]";
  }
  // Decoding comes before the character check below, so an escaped separator such as "%2F" is
  // rejected like a plain one.
  std::string host = PercentDecode(raw);
  bool ascii = true;
  for (unsigned char c : host) ascii = ascii && c < 0x80;
  if (!ascii) {
    // With an explicit length GLib also refuses NUL bytes, so c_str() below hands over the whole
    // host.
    if (!g_utf8_validate(host.data(), static_cast<gssize>(host.size()), nullptr)) {
      return zx::Error("invalid international domain name");
    }
    gchar* converted = g_hostname_to_ascii(host.c_str());
    if (!converted) return zx::Error("invalid international domain name");
    host = converted;
    g_free(converted);
  }
  host = Lower(host);
  if (host.empty()) return zx::Error("empty host");
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7F ||
        std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos) {
      return zx::Error("invalid domain character");
    }
  }
  // A host whose last label is a number is an IPv4 address.
  auto labels = Split(host, '.');
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  uint64_t ignored;
  // The digits-only test catches a last label such as "08", which is no valid octal number; the
  // host then fails as a bad IPv4 address instead of passing as a name.
  bool numeric_last = ParseIpv4Number(labels.back(), ignored) ||
                      (!labels.back().empty() &&
                       labels.back().find_first_not_of("0123456789") == std::string_view::npos);
  if (!numeric_last) return host;
  if (labels.size() > 4) return zx::Error("invalid IPv4 address");
  std::vector<uint64_t> nums;
  for (auto label : labels) {
    uint64_t v;
    if (!ParseIpv4Number(label, v)) return zx::Error("invalid IPv4 address");
    nums.push_back(v);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i) {
    if (nums[i] > 255) return zx::Error("invalid IPv4 address");
  }
  // The last number fills all the bytes the earlier ones leave. "127.1" has two numbers, so the
  // limit is 1 << 24, and 127 << 24 plus 1 gives 127.0.0.1.
  uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return zx::Error("invalid IPv4 address");
  uint64_t addr = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  return std::to_string((addr >> 24) & 255) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

std::string NormalisePath(std::string_view raw) {
  std::vector<std::string> segments;
  auto parts = Split(raw, '/');
  // parts[0] is the empty text before the first "/".
  for (size_t i = 1; i < parts.size(); ++i) {
    // Lower case serves the dot comparisons only; the segment is encoded from the original text.
    std::string seg = Lower(parts[i]);
    bool last = i + 1 == parts.size();
    if (seg == "." || seg == "%2e") {
      if (last) segments.emplace_back();
      continue;
    }
    if (seg == ".." || seg == ".%2e" || seg == "%2e." || seg == "%2e%2e") {
      // At the root there is nothing to remove. As the last segment, ".." leaves an empty one
      // behind, so "/a/b/.." becomes "/a/" with its final slash.
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
      continue;
    }
    std::string enc;
    PercentEncode(enc, parts[i], "\"#<>?`{}");
    segments.push_back(std::move(enc));
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

zx::Result<std::string> ParsePaneUrl(std::string_view input) {
  while (!input.empty() && IsC0OrSpace(static_cast<unsigned char>(input.front())))
    input.remove_prefix(1);
  while (!input.empty() && IsC0OrSpace(static_cast<unsigned char>(input.back())))
    input.remove_suffix(1);
  std::string s;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  }
  if (s.size() > 0xFFFFFFFFull) return zx::Error("URLs more than 4 GB are not supported");
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  size_t colon = std::string::npos;
  if (!s.empty() && std::isalpha(static_cast<unsigned char>(s[0]))) {
    for (size_t i = 1; i < s.size(); ++i) {
      char c = s[i];
      if (c == ':') {
        colon = i;
        break;
      }
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') break;
    }
  }
  if (colon == std::string::npos) return zx::Error("relative URL without a base");
  std::string scheme = Lower(std::string_view(s).substr(0, colon));
  std::string rest = s.substr(colon + 1);
  if (scheme == "about") {
    if (rest == "blank") return std::string("about:blank");
    return zx::Error("only http, https and about:blank can be opened in a browser pane");
  }
  if (scheme != "http" && scheme != "https") {
    return zx::Error("only http, https and about:blank can be opened in a browser pane");
  }
  for (auto& c : rest) {
    if (c == '\\') c = '/';  // special URLs read a backslash as a slash (query and fragment aside)
  }
  size_t i = 0;
  while (i < rest.size() && rest[i] == '/') ++i;
  size_t auth_end = rest.find_first_of("/?#", i);
  if (auth_end == std::string::npos) auth_end = rest.size();
  std::string_view authority = std::string_view(rest).substr(i, auth_end - i);
  std::string userinfo;
  // The last "@" ends the user part, so in "a@b@c" the host is "c" and the earlier "@" is encoded
  // as "%40".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    PercentEncode(userinfo, authority.substr(0, at), "\"#<>?`{}/:;=@[\\]^|");
    authority.remove_prefix(at + 1);
    // The password's ":" was encoded with the rest; keep the first one as the separator.
    if (auto p = userinfo.find("%3A"); p != std::string::npos) userinfo.replace(p, 3, ":");
  }
  if (authority.empty()) return zx::Error("empty host");
  std::string_view host_part = authority, port_part;
  bool has_port = false;
  // An IPv6 host has colons of its own, so the port is sought after the bracket: "[::1]:81" splits
  // into "[::1]" and "81".
  size_t port_colon = authority.front() == '[' ? authority.find("]:") : authority.find(':');
  if (port_colon != std::string_view::npos) {
    if (authority.front() == '[') ++port_colon;
    host_part = authority.substr(0, port_colon);
    port_part = authority.substr(port_colon + 1);
    has_port = true;
  }
  auto host = ParseHost(host_part);
  if (!host) return host.error();
  std::string port;
  if (has_port && !port_part.empty()) {
    if (port_part.find_first_not_of("0123456789") != std::string_view::npos) {
      return zx::Error("invalid port number");
    }
    // Leading zeros are stripped before the length test, so "0080" is port 80, and the limit of
    // five digits keeps std::stoul from overflowing. The scheme's default port is left out of the
    // result.
    size_t nz = port_part.find_first_not_of('0');
    std::string digits = nz == std::string_view::npos ? "0" : std::string(port_part.substr(nz));
    if (digits.size() > 5 || std::stoul(digits) > 65535) return zx::Error("invalid port number");
    if (!((scheme == "http" && digits == "80") || (scheme == "https" && digits == "443")))
      port = digits;
  }
  std::string tail = rest.substr(auth_end);
  // Restore the backslashes of query and fragment, which are not path separators.
  std::string original_tail = s.substr(s.size() - tail.size());
  size_t q = original_tail.find_first_of("?#");
  std::string path_raw = tail.substr(0, q == std::string::npos ? tail.size() : q);
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += *host;
  if (!port.empty()) out += ":" + port;
  out += NormalisePath(path_raw.empty() ? "/" : path_raw);
  if (q != std::string::npos) {
    std::string_view qf = std::string_view(original_tail).substr(q);
    size_t hash = qf.find('#');
    std::string_view query =
        qf.front() == '?'
            ? qf.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1)
            : std::string_view();
    // The "?" is kept even when the query after it is empty.
    if (qf.front() == '?') {
      out += "?";
      PercentEncode(out, query, "\"#<>'");
    }
    if (hash != std::string_view::npos) {
      out += "#";
      PercentEncode(out, qf.substr(hash + 1), "\"<>`");
    }
  }
  return out;
}

// Writes the fewest characters that read back as the same double, whatever the locale. A large
// round number may come out with an exponent, as 100000 does as "1e+05".
std::string Shortest(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// NaN has to be tested first, since it compares false with both limits and would pass through
// std::max and std::min unchanged. Infinities end at the limits.
PaneRect Clamp(const PaneRect& rect) {
  auto clamp = [](double v, double lo, double hi) {
    if (std::isnan(v)) return 0.0;
    return std::min(std::max(v, lo), hi);
  };
  return {clamp(rect.x, -32767, 32767), clamp(rect.y, -32767, 32767), clamp(rect.width, 0, 32767),
          clamp(rect.height, 0, 32767)};
}

// Keeps only what stands before the first "?" or "#", so values in a query or fragment do not
// reach the log.
std::string ForLog(const std::string& url) {
  size_t cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

bool PaneMayNavigate(std::string_view url) {
  std::string lower = Lower(url.substr(0, 8));
  if (lower.starts_with("http://") || lower.starts_with("https://")) return true;
  return url == "about:blank" || url == "about:srcdoc";
}

}  // namespace app_lib::browser
