#pragma once

// An address as a browser's URL parser reads it (the URL Standard's "basic URL parser"), for
// judging where a relayed redirect really leads. Only as much of that parser as decides where a
// request goes: scheme, host and port, and the path with its dot segments resolved.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zx/base/result.h"

namespace zx::http::proxy::detail {

struct BrowserUrl {
  std::string scheme;  // lower case
  // The host as the parser serialises it: an IPv4 address in dotted decimal, an IPv6 one in
  // brackets in its shortest form, a domain in lower case. Empty for a scheme that is not special
  // (such an address cannot reach an HTTP server).
  std::string host;
  uint16_t port = 0;   // the scheme's default when none is written
  bool special = false;  // http, https, ws, wss, ftp or file
  std::string path;      // dot segments resolved, percent-encoded where the parser encodes
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The address as the parser serialises it (without user name and password).
  std::string Serialized() const;
  // Path, query and fragment.
  std::string PathAndAfter() const;
};

// The text as the parser takes it in: leading and trailing C0 controls and spaces cut, every tab
// and newline removed.
std::string Cleaned(std::string_view input);

// Whether `text` (cleaned) begins with a scheme ("http:", "mailto:").
bool HasScheme(std::string_view text);

// Parses `input` (cleaned) against `base` (an absolute http or https address, itself parsed):
// an absolute address, a scheme-relative one ("//host/path", with any number of slashes or
// backslashes), a path-absolute or a relative one. Fails where the browser's parser fails (a
// host it cannot read, a port past 65535), and where it would read a host this one cannot
// (anything not ASCII, which international domain names map, full-width digits among them).
Result<BrowserUrl> ParseBrowserUrl(std::string_view input, const BrowserUrl& base);

// Parses an absolute address with no base.
Result<BrowserUrl> ParseBrowserUrl(std::string_view input);

// An absolute path ("/a/./b/../c") with its dot segments resolved ("/a/c"), as the parser does
// (including "%2e" forms); ".." at the top stays at the top.
std::string WithoutDotSegments(std::string_view path);

}  // namespace zx::http::proxy::detail
