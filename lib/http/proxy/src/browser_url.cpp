/*
 * Reads an address the way a browser's URL parser does and writes it back in one normal form, so
 * that different spellings of the same target give the same text. Parse cleans the input and looks
 * for a scheme, then either passes the rest to WithAuthority or resolves it against the base
 * address. Host reduces a host to one spelling, and SetPathAndAfter splits off query and fragment
 * and resolves dot segments. Tabs, newlines and backslashes are dealt with before the text is
 * split, because they decide where the parts begin. There is no shared state; an unreadable
 * address comes back as an Error.
 */
#include "browser_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

namespace zx::http::proxy::detail {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// These schemes are followed by a host and treat backslashes as slashes; for other schemes Parse
// keeps the rest as one opaque path. "file" has to be listed here so that it reaches
// WithAuthority, which refuses it.
bool IsSpecial(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// 0 means that the scheme has no default. WithAuthority fills in this port when none is written,
// and Serialized leaves the same port out again, so the two must agree.
uint16_t DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

// Returns -1 for a character that is no hex digit. Ipv4Number uses it for decimal and octal too
// and compares the result with its base: "a" gives 10, which base 10 rejects.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Makes a single pass: "%31" becomes "1", while "%2531" becomes "%31" and is not decoded again. A
// "%" without two hex digits after it stays as it is.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() &&
        HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The bytes each part of an address is written with, the others percent-encoded, as the parser
// writes them.
enum class Part { kPath, kQuery, kFragment };

std::string Encoded(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // "%" is not in the set, so escapes already present are kept and encoding a second time
    // changes nothing.
    bool encode = c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>';
    if (part == Part::kPath) encode = encode || c == '`' || c == '{' || c == '}';
    if (part == Part::kQuery) encode = encode || c == '\'';
    if (part == Part::kFragment) encode = encode || c == '`';
    if (encode) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One part of an IPv4 address as the parser reads it: decimal, octal after a leading 0, hex
// after 0x.
std::optional<uint64_t> Ipv4Number(std::string_view part) {
  int base = 10;
  // "0x7f" is 127, "010" is 8, and a lone "0" stays decimal. "08" takes base 8 and then fails on
  // its digit 8.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // Reached by a bare "0x", whose prefix has just been removed; it counts as 0.
  if (part.empty()) return 0;
  uint64_t value = 0;
  for (char c : part) {
    const int digit = HexValue(c);
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // The cap also keeps a long run of digits from wrapping round to a small, valid-looking
    // number: 2^40 times 16 still fits in 64 bits, and the capped value stays above the largest
    // limit in Host, 2^32.
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;  // past any address: failure
  }
  return value;
}

// Whether the host's last label is a number, so that the whole host must be an IPv4 address.
bool EndsInANumber(const std::vector<std::string_view>& labels) {
  if (labels.empty()) return false;
  std::string_view last = labels.back();
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return HexValue(c) >= 0; });
  return false;
}

// Returns the host in the one spelling used for comparing: lower case for names, dotted decimal
// for IPv4, and bracketed text rebuilt from the 16 bytes for IPv6, so "[0:0:0:0:0:0:0:1]" becomes
// "[::1]".
Result<std::string> Host(std::string_view raw) {
  if (raw.empty()) return Error("the address has no host");
  if (raw.front() == '[') {
    if (raw.back() != ']') return Error("the address's IPv6 host has no closing bracket");
    const std::string inside(raw.substr(1, raw.size() - 2));
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, inside.c_str(), bytes.data()) != 1)
      return Error("the address's IPv6 host cannot be read: " + inside);
    return "[" + boost::asio::ip::address_v6(bytes).to_string() + "]";
  }
  // Decoding comes before the checks below, so an escaped delimiter is seen for what it is: "%2F"
  // turns into "/" and is refused. Lower case comes last because decoding can produce capitals, as
  // "%4C" does.
  const std::string host = Lower(PercentDecoded(raw));
  for (unsigned char c : host) {
    if (c >= 0x80)
      return Error("the address's host is not plain ASCII (a browser maps such hosts)");
    if (c <= 0x20 || c == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) !=
                                      std::string_view::npos)
      return Error("the address's host has a character no host may have");
    // Browsers differ on the rest of what the standard lets a host have (",", "!", "$"...),
    // and no host of a real redirect has it.
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_')
      return Error("the address's host has a character hosts do not have");
  }
  // The labels are views into host, which must stay unchanged while they are in use.
  std::vector<std::string_view> labels;
  std::string_view rest(host);
  for (;;) {
    const size_t dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // One trailing dot does not count as a label, so "127.0.0.1." is still read as IPv4. A name is
  // returned with its dot.
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  if (!EndsInANumber(labels)) return host;
  if (labels.size() > 4) return Error("the address's IPv4 host has more than four parts");
  std::vector<uint64_t> numbers;
  for (auto label : labels) {
    auto n = Ipv4Number(label);
    if (!n) return Error("the address's IPv4 host cannot be read: " + host);
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Error("the address's IPv4 host is out of range: " + host);
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Error("the address's IPv4 host is out of range: " + host);
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) +
         "." + std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Splits "path?query#fragment" into the URL's parts; the path is resolved against `folder` (the
// base's path up to its last "/") unless it is absolute.
void SetPathAndAfter(BrowserUrl& url, std::string_view rest, std::string_view folder) {
  // The fragment is cut off first because a "?" after "#" belongs to it: "a?b#c?d" has the query
  // "b" and the fragment "c?d".
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = Encoded(rest.substr(hash + 1), Part::kFragment);
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = Encoded(rest.substr(question + 1), Part::kQuery);
    rest = rest.substr(0, question);
  }
  std::string path(rest);
  if (path.empty() || path.front() != '/') path = std::string(folder) + path;
  // WithoutDotSegments drops the first character without looking at it, so the path must begin
  // with a slash by now.
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  url.path = Encoded(WithoutDotSegments(path), Part::kPath);
}

// "host:port/path?query#fragment" after a special scheme and its slashes.
Result<BrowserUrl> WithAuthority(std::string scheme, std::string_view rest) {
  BrowserUrl url;
  url.scheme = std::move(scheme);
  url.special = true;
  // Backslashes must already be slashes here. Of "a\@b" the host is "a" and the path "/@b"; with
  // the backslash left in, the "@" would make "b" the host.
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Everything up to the last "@" is the user name and password.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return Error("the address's IPv6 host has no closing bracket");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':')
      return Error("the address has text after its IPv6 host");
    if (!after.empty()) port = after.substr(1);
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (url.scheme == "file") return Error("the address is a local file");
  auto h = Host(host);
  if (!h) return h.error();
  url.host = std::move(*h);
  url.port = DefaultPort(url.scheme);
  // An empty port, as in "host:", keeps the scheme's default.
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return Error("the address's port is no number");
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checking after each digit keeps value small enough never to overflow, however long the
      // port is.
      if (value > 65535) return Error("the address's port is out of range");
    }
    url.port = static_cast<uint16_t>(value);
  }
  SetPathAndAfter(url, rest, "/");
  return url;
}

// For special URLs the parser reads a backslash as a slash, up to the query.
std::string SlashesForBackslashes(std::string_view s) {
  std::string out(s);
  // Without "?" or "#" end is npos, and the loop covers the whole text.
  const size_t end = out.find_first_of("?#");
  for (size_t i = 0; i < out.size() && i < end; ++i)
    if (out[i] == '\\') out[i] = '/';
  return out;
}

// The result is a view into the argument, whose text must outlive it.
std::string_view WithoutLeadingSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

// A null base means that only an address with its own scheme can be read. Text before a colon
// counts as a scheme even if it looks like a host: "localhost:80/x" has the scheme "localhost" and
// the path "80/x".
Result<BrowserUrl> Parse(std::string_view input, const BrowserUrl* base) {
  const std::string text = Cleaned(input);
  if (HasScheme(text)) {
    const size_t colon = text.find(':');
    std::string scheme = Lower(std::string_view(text).substr(0, colon));
    std::string_view rest = std::string_view(text).substr(colon + 1);
    if (!IsSpecial(scheme)) {
      BrowserUrl url;
      url.scheme = std::move(scheme);
      url.path = std::string(rest);
      return url;
    }
    const std::string slashed = SlashesForBackslashes(rest);
    // "http:path" on an http base is relative to it; a scheme of its own begins an authority,
    // whatever the slashes after it.
    if (base && base->scheme == scheme && !std::string_view(slashed).starts_with("//"))
      return Parse(slashed, base);
    // With a base on http, "https:a/b" arrives here and names the host "a" with the path "/b",
    // although it has no slashes after the scheme.
    return WithAuthority(std::move(scheme), WithoutLeadingSlashes(slashed));
  }
  if (!base) return Error("relative URL without a base");
  if (!base->special) return Error("relative URL on a base that is not special");
  const std::string slashed = SlashesForBackslashes(text);
  std::string_view rest(slashed);
  if (rest.starts_with("//")) return WithAuthority(base->scheme, WithoutLeadingSlashes(rest));
  // Scheme, host and port come from the base. Its query and fragment are cleared because
  // SetPathAndAfter sets them only when the reference has its own; "c" on "/a/b?x" would otherwise
  // keep "?x".
  BrowserUrl url = *base;
  url.query.reset();
  url.fragment.reset();
  if (rest.starts_with("#")) {
    url.query = base->query;
    url.fragment = Encoded(rest.substr(1), Part::kFragment);
    return url;
  }
  if (rest.empty()) {
    url.query = base->query;
    return url;
  }
  const std::string_view base_path(base->path);
  // Keeps the base path through its last slash: for "/a/b" the folder is "/a/", so "c" leads to
  // "/a/c".
  const std::string folder(base_path.substr(0, base_path.rfind('/') + 1));
  if (rest.starts_with("?")) {
    url.query = Encoded(rest.substr(1), Part::kQuery);
    return url;
  }
  SetPathAndAfter(url, rest, folder);
  return url;
}

// The segments a browser reads as "." and "..", whatever their case and percent-encoding.
bool SingleDot(std::string_view seg) { return seg == "." || Lower(seg) == "%2e"; }
// Escaped dots have to count as well: "/a/%2E%2e/b" becomes "/b", where a plain comparison with
// ".." would leave the path apparently under "/a".
bool DoubleDot(std::string_view seg) {
  const std::string l = Lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

// Inner spaces stay and are percent-encoded later if they fall in a path. Removing tabs must come
// before the search for a scheme, since "ht\ttp:" is read as "http:".
std::string Cleaned(std::string_view input) {
  auto c0_or_space = [](unsigned char c) { return c <= 0x20; };
  while (!input.empty() && c0_or_space(static_cast<unsigned char>(input.front())))
    input.remove_prefix(1);
  while (!input.empty() && c0_or_space(static_cast<unsigned char>(input.back())))
    input.remove_suffix(1);
  std::string out;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

bool HasScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return false;
}

Result<BrowserUrl> ParseBrowserUrl(std::string_view input, const BrowserUrl& base) {
  return Parse(input, &base);
}

Result<BrowserUrl> ParseBrowserUrl(std::string_view input) { return Parse(input, nullptr); }

std::string BrowserUrl::PathAndAfter() const {
  std::string out = path;
  // A query that is present but empty still writes its "?", unlike one that is unset.
  if (query) (out += '?') += *query;
  if (fragment) (out += '#') += *fragment;
  return out;
}

std::string BrowserUrl::Serialized() const {
  if (!special) return scheme + ":" + path;
  std::string out = scheme + "://" + host;
  if (port != DefaultPort(scheme)) out += ":" + std::to_string(port);
  return out + PathAndAfter();
}

// Needs a path that begins with "/". Empty segments are kept, so "/a//b" is unchanged, and ".." at
// the root has nothing to remove and is dropped.
std::string WithoutDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  std::string_view rest = path.substr(1);
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (DoubleDot(seg)) {
      if (!out.empty()) out.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
      // "/a/b/.." becomes "/a/", not "/a".
      if (last) out.emplace_back();
    } else if (SingleDot(seg)) {
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string joined;
  for (auto seg : out) (joined += '/') += seg;
  return joined.empty() ? "/" : joined;
}

}  // namespace zx::http::proxy::detail
