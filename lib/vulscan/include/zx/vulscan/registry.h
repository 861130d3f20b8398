#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "zx/base/result.h"
#include "zx/vulscan/http.h"
#include "zx/vulscan/reference.h"
#include "zx/vulscan/squash.h"

// The registry client: pulls an image over the registry HTTP API (v2) straight into an
// in-memory tree.
//
//   - manifests: OCI and Docker image manifests and indexes (manifest lists); from an index the
//     linux/amd64 entry is taken;
//   - authentication: anonymous Bearer tokens, asked of the realm a 401 names (never any
//     credentials of the user);
//   - every manifest fetched by digest and every blob is checked against its sha256 digest;
//   - blob redirects (to other hosts, such as object stores) are followed, https only.
namespace zx::vulscan {

struct PullOptions {
  HttpClient http;
  std::string os = "linux";
  std::string architecture = "amd64";
  uint64_t max_manifest_bytes = 4ull << 20;
  uint64_t max_blob_bytes = 2ull << 30;
  // The whole pull; each request gets what is left of it.
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(5);
  // Asked between requests; true ends the pull with code kCancelled.
  std::function<bool()> cancelled;
  ContentPolicy policy;
  SquashLimits limits;
};

struct PulledImage {
  ImageTree tree;
  // The digest the reference resolved to (an index's, for a multi-platform image), and the
  // digest of the platform manifest whose layers were read.
  std::string tag_digest;
  std::string manifest_digest;
  int layers = 0;
};

// Pulls the image. Errors name the step ("failed to fetch manifest ...: status 404",
// "digest mismatch for blob sha256:...", "no linux/amd64 image in the index", a layer's
// squash error); a passed deadline has code kDeadlineExceeded.
// A layer is read up to its descriptor's "size" and refused once it runs past it ("blob ...
// runs past its descriptor's size").
Result<PulledImage> PullImage(const Reference& ref, const PullOptions& options);

// What the reference's tag points at now: the digest of its top manifest (one request; a
// digest reference is answered without any). Errors as PullImage's manifest step.
Result<std::string> ResolveDigest(const Reference& ref, const PullOptions& options);

// An HttpClient over the service's outbound client (zx::http::FetchBlocking): https only, TLS
// verified against the system's roots (SSL_CERT_FILE), up to 5 redirects, no credentials, and
// hosts that are link-local (169.254.0.0/16, fe80::/10), by address or by name, refused.
HttpClient OutboundHttpClient();

// True when `host` is a link-local address or a name that resolves to one.
bool IsLinkLocalHost(std::string_view host);

}  // namespace zx::vulscan
