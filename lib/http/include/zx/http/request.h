#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zx/base/ascii.h"

namespace zx::http {

// An ordered list of header fields. Names compare without regard to letter case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or nullopt when absent.
  std::optional<std::string_view> Get(std::string_view name) const;
  // The first value of `name`, or "" when absent.
  std::string_view GetOr(std::string_view name, std::string_view fallback = {}) const;
  std::vector<std::string_view> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  // Replaces every field of `name` with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Decoded name/value pairs of a query string or an urlencoded form, in their order.
class Values {
 public:
  using Pair = std::pair<std::string, std::string>;

  std::optional<std::string_view> Get(std::string_view name) const;
  std::string_view GetOr(std::string_view name, std::string_view fallback = {}) const;
  std::vector<std::string_view> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  void Add(std::string name, std::string value) {
    pairs_.emplace_back(std::move(name), std::move(value));
  }

  const std::vector<Pair>& pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<Pair> pairs_;
};

// Percent-decoding of one path segment ("+" stays "+"). Invalid escapes are kept as written.
std::string PercentDecodePath(std::string_view raw);
// Decodes an application/x-www-form-urlencoded text ("a=1&b=x+y") or a raw query string.
Values ParseUrlEncoded(std::string_view text);
// Percent-encodes `text` for use as one path segment.
std::string PercentEncodePathSegment(std::string_view text);

// One HTTP request as the handlers see it. The body has been read completely (within the
// server's size limit) before the handler runs.
struct Request {
  std::string method;     // "GET", "POST", ... as sent
  std::string target;     // the raw request target: path and query, still percent-encoded
  std::string path;       // the raw path (target without "?query"), still percent-encoded
  std::string raw_query;  // the text after "?", without it; "" when absent
  Values query;           // raw_query decoded
  Headers headers;
  std::string body;
  int version = 11;            // 10 or 11
  std::string remote_address;  // the peer's IP address as text ("127.0.0.1", "::1")
  uint16_t remote_port = 0;
  uint16_t local_port = 0;  // the server's port that the request came in on

  // The value of the Host header ("" when absent).
  std::string_view host() const { return headers.GetOr("Host"); }
  // True for an HTTP/1.1 WebSocket upgrade request (Connection: upgrade, Upgrade: websocket).
  bool IsWebSocketUpgrade() const;
  // The media type of Content-Type, lower-cased and without parameters ("application/json").
  std::string ContentType() const;
};

}  // namespace zx::http
