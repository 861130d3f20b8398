/*
 * Pulls an image from a registry over HTTPS and squashes its layers into one tree, or just finds
 * the digest behind a tag. PullImage and ResolveDigest check the registry's host, then hand over
 * to a Puller, which fetches the manifest, picks the entry for the wanted platform if it got an
 * index, and streams the layers one by one in manifest order. The manifest must come first: its
 * request is the one that earns the token the blob requests reuse. Manifests and blobs are hashed
 * here, and the cancel hook and the deadline are checked before each request. OutboundHttpClient
 * supplies a client that applies the link-local rule to the hosts it is asked about.
 */
#include "zx/vulscan/registry.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <openssl/evp.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "zx/http/client.h"

namespace zx::vulscan {
namespace {

namespace json = boost::json;

// Asks for indexes as well as single-image manifests, since Run handles either.
constexpr const char* kAccept =
    "application/vnd.oci.image.index.v1+json, application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.docker.distribution.manifest.v2+json";

// A missing key and a value that is not a string both give "", so callers need one test for either
// case.
std::string Str(const json::object& o, const char* k) {
  const auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Percent-encodes everything but letters, digits and "-_.~": "repository:a/b:pull" becomes
// "repository%3Aa%2Fb%3Apull". The loop variable is unsigned so that c >> 4 stays within 0 to 15
// for bytes above 127.
std::string Escape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Bearer realm="https://auth/token",service="registry",scope="repository:x:pull"
std::map<std::string, std::string> ChallengeParams(std::string_view h) {
  std::map<std::string, std::string> out;
  size_t sp = h.find(' ');
  if (sp == std::string_view::npos) return out;
  std::string scheme(h.substr(0, sp));
  // Scheme names ignore case in HTTP, so "Bearer" and "BEARER" must both match. Any other scheme
  // yields an empty map, which Get treats as having no realm.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "bearer") return out;
  size_t i = sp + 1;
  while (i < h.size()) {
    while (i < h.size() && (h[i] == ' ' || h[i] == ',')) ++i;
    size_t eq = h.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(h.substr(i, eq - i));
    i = eq + 1;
    std::string value;
    // A quoted value may hold commas, as in scope="repository:x:pull,push", so it is read up to
    // the closing quote and not to the next comma.
    if (i < h.size() && h[i] == '"') {
      ++i;
      while (i < h.size() && h[i] != '"') {
        if (h[i] == '\\' && i + 1 < h.size()) ++i;
        value += h[i++];
      }
      // Steps over the closing quote. If the quote is missing, i ends one past the size, and the
      // loop conditions still stop there.
      ++i;
    } else {
      while (i < h.size() && h[i] != ',') value += h[i++];
    }
    out[key] = value;
  }
  return out;
}

// Serves one pull. It keeps references to the Reference and PullOptions, so both must outlive it.
// The token found by the first request is shared by the later ones, among them those sent from
// StreamLayer's thread.
class Puller {
 public:
  Puller(const Reference& ref, const PullOptions& o) : ref_(ref), o_(o) {
    base_ = "https://" + ref.Host() + "/v2/" + ref.repository;
  }

  // The digest is the hash of the reply's body. For a multi-platform tag it is therefore the
  // digest of the index, not that of one platform's manifest.
  Result<std::string> TagDigest() {
    auto top = Manifest(ref_.Selector(), false);
    if (!top) return top.error();
    return top->second;
  }

  Result<PulledImage> Run() {
    // With a pinned digest the reply's own hash must equal the selector; with a tag there is
    // nothing to compare it with.
    auto top = Manifest(ref_.Selector(), !ref_.digest.empty());
    if (!top) return top.error();
    PulledImage out;
    out.manifest_digest = top->second;
    // This stays the digest of what the reference itself names. If that is an index,
    // manifest_digest is replaced below by the chosen platform's digest, and the two differ.
    out.tag_digest = top->second;
    json::object manifest = std::move(top->first);
    if (manifest.contains("manifests")) {
      std::string digest;
      const auto* list = manifest["manifests"].if_array();
      for (const auto& m : list ? *list : json::array{}) {
        const auto* mo = m.if_object();
        const auto* p = mo ? mo->if_contains("platform") : nullptr;
        if (!p || !p->is_object()) continue;
        // The first entry that matches both the system and the architecture wins.
        if (Str(p->as_object(), "os") == o_.os &&
            Str(p->as_object(), "architecture") == o_.architecture) {
          digest = Str(*mo, "digest");
          break;
        }
      }
      if (digest.empty())
        return Error("no " + o_.os + "/" + o_.architecture + " image in the index of " +
                     ref_.String());
      // The index names this digest, so the inner manifest is checked against it. Only one level
      // is followed: an inner document without a "layers" array fails below.
      auto inner = Manifest(digest, true);
      if (!inner) return inner.error();
      manifest = std::move(inner->first);
      out.manifest_digest = digest;
    }
    const auto* layers = manifest.if_contains("layers");
    if (!layers || !layers->is_array())
      return Error("manifest of " + ref_.String() + " lists no layers");
    for (const auto& l : layers->as_array()) {
      const auto* lo = l.if_object();
      std::string digest = lo ? Str(*lo, "digest") : "";
      // An entry that is not an object leaves digest empty and fails here, so lo is not null
      // further down. The check also ensures lowercase hex, which StreamLayer's final comparison
      // needs.
      if (!IsSha256Digest(digest))
        return Error("manifest of " + ref_.String() + " names a bad layer digest");
      // The descriptor's size bounds the read: a blob that runs past it is refused as soon as
      // it does, instead of being read up to the blob limit.
      uint64_t size = o_.max_blob_bytes;
      if (const auto* sz = lo->if_contains("size")) {
        // The parser yields int64 for numbers that fit and uint64 for larger ones, so both are
        // accepted. A fraction or a string is refused. Without a size, the blob limit stays as the
        // bound.
        if (!sz->is_int64() && !sz->is_uint64())
          return Error("manifest of " + ref_.String() + " names a bad size for layer " + digest);
        if (sz->is_int64() && sz->as_int64() < 0)
          return Error("manifest of " + ref_.String() + " names a bad size for layer " + digest);
        size = sz->is_uint64() ? sz->as_uint64() : static_cast<uint64_t>(sz->as_int64());
        if (size > o_.max_blob_bytes)
          return Error("layer " + digest + " of " + std::to_string(size) +
                       " bytes is larger than the limit of " + std::to_string(o_.max_blob_bytes));
      }
      // Layers must be applied in manifest order, lowest first, since each one replaces or hides
      // what is below it. On failure the whole tree is dropped with out, so a half-applied layer
      // does not reach the caller.
      if (Status s = StreamLayer(digest, size, out.tree); !s) return s.error();
      ++out.layers;
    }
    return out;
  }

 private:
  Result<std::pair<json::object, std::string>> Manifest(const std::string& selector,
                                                        bool by_digest) {
    auto reply = Get(base_ + "/manifests/" + selector, kAccept, o_.max_manifest_bytes);
    if (!reply) return reply.error();
    // A 401 that arrives here has already been through Get's token attempt.
    if (reply->status != 200)
      return Error("failed to fetch manifest " + ref_.repository + ":" + selector + ": status " +
                   std::to_string(reply->status))
          .WithCode(reply->status == 404   ? ErrorCode::kNotFound
                    : reply->status == 401 ? ErrorCode::kUnauthorized
                                           : ErrorCode::kUnknown);
    // The hash covers the body exactly as received, before parsing, because the same JSON written
    // differently has another digest.
    std::string digest = "sha256:" + Sha256Hex(reply->body);
    if (by_digest && digest != selector) return Error("digest mismatch for manifest " + selector);
    boost::system::error_code ec;
    json::value v = json::parse(reply->body, ec);
    if (ec || !v.is_object()) return Error("manifest of " + ref_.String() + " is not JSON");
    return std::pair{std::move(v.as_object()), digest};
  }

  // Fetches one blob on a thread of its own and squashes it as it arrives, through a bounded
  // queue of pieces; the digest is computed on the way and checked at the end.
  Status StreamLayer(const std::string& digest, uint64_t size, ImageTree& tree) {
    // A registry that wants a token challenged the manifest request already; the blob request
    // carries the token it got.
    constexpr size_t kQueueBytes = 8u << 20;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> pieces;        // guarded by mu
    size_t queued = 0;                     // guarded by mu
    bool done = false, abandoned = false;  // guarded by mu
    bool streamed = false;
    uint64_t received = 0;  // written by the producer alone
    // reply, md, streamed and received belong to the producer thread while it runs. This thread
    // reads reply and md only after the join, so they need no lock.
    Result<HttpReply> reply = Error("not fetched");
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    auto push = [&](std::string_view piece) -> Status {
      // A stopping scanner ends the download at its next piece.
      if (o_.cancelled && o_.cancelled())
        return Error("scan cancelled").WithCode(ErrorCode::kCancelled);
      received += piece.size();
      // With a size of 100, pieces of 60 and 50 bytes make 110, and the second one is refused
      // before it is hashed or queued.
      if (received > size)
        return Error("blob " + digest + " runs past its descriptor's size of " +
                     std::to_string(size) + " bytes");
      // Hashes the bytes as sent, still compressed, since a blob's digest is taken over those and
      // not over the unpacked archive.
      EVP_DigestUpdate(md.get(), piece.data(), piece.size());
      std::unique_lock lock(mu);
      // The test comes before the piece is added, so the queue can pass 8 MiB by up to one piece.
      // This also lets through a piece larger than the whole limit instead of blocking on it for
      // good.
      cv.wait(lock, [&] { return abandoned || queued < kQueueBytes; });
      if (abandoned) return Error("layer abandoned").WithCode(ErrorCode::kCancelled);
      pieces.emplace_back(piece);
      queued += piece.size();
      cv.notify_all();
      return Ok();
    };
    std::thread producer([&] {
      if (Status s = Check(); !s) {
        reply = s.error();
      } else {
        HttpRequest req;
        req.url = base_ + "/blobs/" + digest;
        req.timeout = Left();
        req.max_body = size;
        if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
        req.on_body = [&](std::string_view piece) {
          streamed = true;
          return push(piece);
        };
        reply = o_.http(req);
        // A client that ignores on_body leaves the whole blob in the reply, and it is then pushed
        // as one piece. The streamed flag keeps bytes that were already delivered from being
        // hashed twice.
        if (reply && !streamed && !reply->body.empty()) (void)push(reply->body);
      }
      std::lock_guard lock(mu);
      // Must be reached on failure too: without done, next would wait forever on an empty queue.
      done = true;
      cv.notify_all();
    });
    std::string current;
    // Hands out the pieces in order, and an empty view once the queue is empty and the producer is
    // done. The view points into current, so it holds only until the next call.
    auto next = [&]() -> Result<std::string_view> {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !pieces.empty() || done; });
      if (pieces.empty()) return std::string_view();
      current = std::move(pieces.front());
      pieces.pop_front();
      queued -= current.size();
      cv.notify_all();
      return std::string_view(current);
    };
    // The result is kept and not returned at once. A download cut short also looks like a broken
    // archive here, and the later checks report the real cause.
    Status applied = tree.ApplyLayerStream(next, o_.policy, o_.limits);
    // The rest of the blob (archive padding, or what a failed layer left unread) is read for
    // the digest, which is judged before the layer's own error.
    while (true) {
      auto more = next();
      if (!more || more->empty()) break;
    }
    {
      std::lock_guard lock(mu);
      abandoned = true;
      cv.notify_all();
    }
    producer.join();
    if (!reply) {
      // Once the deadline has passed, any failed fetch is reported as the time-out, whatever error
      // the client gave.
      if (std::chrono::steady_clock::now() >= o_.deadline)
        return Error("scan timed out").WithCode(ErrorCode::kDeadlineExceeded);
      return reply.error().Wrap("failed to fetch blob " + digest);
    }
    // Judged before the digest, because an error page's body was hashed like a blob and would
    // otherwise show up as a digest mismatch.
    if (reply->status != 200)
      return Error("failed to fetch blob " + digest + ": status " + std::to_string(reply->status));
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md.get(), sum, &n);
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int k = 0; k < n; ++k) {
      hex += kHex[sum[k] >> 4];
      hex += kHex[sum[k] & 15];
    }
    if ("sha256:" + hex != digest) return Error("digest mismatch for blob " + digest);
    if (!applied) return applied.error().Wrap("layer " + digest);
    return Ok();
  }

  Status Check() const {
    if (o_.cancelled && o_.cancelled())
      return Error("scan cancelled").WithCode(ErrorCode::kCancelled);
    if (std::chrono::steady_clock::now() >= o_.deadline)
      return Error("scan timed out").WithCode(ErrorCode::kDeadlineExceeded);
    return Ok();
  }

  // Rounded up: a request's own time-out must not end before the pull's deadline, or its
  // failure would not read as the pull's time-out.
  std::chrono::milliseconds Left() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(o_.deadline -
                                                             std::chrono::steady_clock::now());
    // The deadline can pass between Check and this point and leave zero or less; the floor keeps
    // the time-out positive.
    return std::max(left, std::chrono::milliseconds(1));
  }

  // Sends one request with the time left and the token, if there is one. The token request itself
  // goes out without a token, as token_ is still empty then.
  Result<HttpReply> Send(const std::string& url, const std::string& accept, uint64_t max_body) {
    if (Status s = Check(); !s) return s.error();
    HttpRequest req;
    req.url = url;
    req.timeout = Left();
    req.max_body = max_body;
    if (!accept.empty()) req.headers.emplace_back("Accept", accept);
    if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
    auto r = o_.http(req);
    if (!r && std::chrono::steady_clock::now() >= o_.deadline)
      return Error("scan timed out").WithCode(ErrorCode::kDeadlineExceeded);
    return r;
  }

  Result<HttpReply> Get(const std::string& url, const std::string& accept, uint64_t max_body) {
    auto r = Send(url, accept, max_body);
    // One token exchange is tried per Puller. A later 401 goes back to the caller as it is, so a
    // registry that keeps refusing cannot cause a loop.
    if (!r || r->status != 401 || tried_token_) return r;
    tried_token_ = true;
    auto params = ChallengeParams(r->Header("WWW-Authenticate"));
    if (params["realm"].rfind("https://", 0) != 0) return r;  // no anonymous token to ask for
    std::string token_url = params["realm"];
    // A realm without a query gets "?service=registry&scope=repository%3Ax%3Apull"; one that
    // already has a query is continued with "&".
    token_url += token_url.find('?') == std::string::npos ? "?" : "&";
    if (!params["service"].empty()) token_url += "service=" + Escape(params["service"]) + "&";
    token_url +=
        "scope=" + Escape(params["scope"].empty() ? "repository:" + ref_.repository + ":pull"
                                                  : params["scope"]);
    // The token reply is capped at 1 MiB.
    auto t = Send(token_url, "", 1 << 20);
    if (!t) return t.error().Wrap("failed to get an anonymous registry token");
    if (t->status != 200)
      return Error("failed to get an anonymous registry token: status " + std::to_string(t->status))
          .WithCode(ErrorCode::kUnauthorized);
    boost::system::error_code ec;
    json::value v = json::parse(t->body, ec);
    if (!ec && v.is_object()) {
      token_ = Str(v.as_object(), "token");
      // Token servers use either field name, so the second is tried when the first is missing or
      // empty.
      if (token_.empty()) token_ = Str(v.as_object(), "access_token");
    }
    if (token_.empty()) return Error("the registry's token reply holds no token");
    return Send(url, accept, max_body);
  }

  const Reference& ref_;
  const PullOptions& o_;
  std::string base_;
  std::string token_;
  bool tried_token_ = false;
};

bool LinkLocal(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    // In host byte order the top 16 bits of 169.254.x.y are 0xA9 and 0xFE.
    return (a >> 16) == 0xA9FE;  // 169.254.0.0/16
  }
  if (sa->sa_family == AF_INET6) {
    const auto* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
    // The mask keeps the top two bits of the second byte, so fe80 to febf all match.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
    // IPv4-mapped link-local.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(b, kMapped, 12) == 0 && b[12] == 169 && b[13] == 254;
  }
  return false;
}

}  // namespace

// Resolves the name, which can block, and returns true if at least one of its addresses is
// link-local. A name that does not resolve gives false. Brackets are removed first because
// getaddrinfo takes an IPv6 address without them.
bool IsLinkLocalHost(std::string_view host_in) {
  std::string host(host_in);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  bool found = false;
  for (addrinfo* a = res; a && !found; a = a->ai_next) found = LinkLocal(a->ai_addr);
  ::freeaddrinfo(res);
  return found;
}

namespace {

Status CheckHost(const Reference& ref) {
  std::string host = ref.Host();
  // The port has to go, or the name would not resolve: "[::1]:5000" becomes "[::1]" and
  // "localhost:5000" becomes "localhost". The host must not be empty, which ParseReference
  // ensures.
  if (host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (size_t c = host.find(':'); c != std::string::npos) {
    host.resize(c);
  }
  if (IsLinkLocalHost(host))
    return Error("registry host " + ref.registry + " is link-local and refused")
        .WithCode(ErrorCode::kForbidden);
  return Ok();
}

}  // namespace

// A pinned digest is returned as it is, without any request and even without an HTTP client.
Result<std::string> ResolveDigest(const Reference& ref, const PullOptions& options) {
  if (!ref.digest.empty()) return ref.digest;
  if (!options.http) return Error("no HTTP client for the registry");
  if (Status s = CheckHost(ref); !s) return s.error();
  return Puller(ref, options).TagDigest();
}

Result<PulledImage> PullImage(const Reference& ref, const PullOptions& options) {
  if (!options.http) return Error("no HTTP client for the registry");
  if (Status s = CheckHost(ref); !s) return s.error();
  return Puller(ref, options).Run();
}

HttpClient OutboundHttpClient() {
  return [](const HttpRequest& r) -> Result<HttpReply> {
    zx::http::FetchOptions o;
    o.method = r.method;
    o.headers = r.headers;
    o.max_redirects = 5;
    o.timeout = r.timeout;
    o.max_body = r.max_body;
    o.on_body = r.on_body;
    // CheckHost sees only the registry's own name. A token realm can name another host and
    // redirects are allowed, so the client carries the same rule itself.
    o.check_host = [](std::string_view host) -> Status {
      if (IsLinkLocalHost(host))
        return Error("link-local host refused: " + std::string(host))
            .WithCode(ErrorCode::kForbidden);
      return Ok();
    };
    auto f = zx::http::FetchBlocking(r.url, std::move(o));
    if (!f) return f.error();
    HttpReply out;
    out.status = int(f->status);
    out.headers = std::move(f->headers);
    out.body = std::move(f->body);
    return out;
  };
}

}  // namespace zx::vulscan
