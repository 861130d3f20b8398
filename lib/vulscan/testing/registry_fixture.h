#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zx/base/result.h"
#include "zx/base/subprocess.h"

// The real registry (Debian's docker-registry) on loopback over TLS with the test PKI, and
// pushes through its HTTP API: blobs by monolithic upload, then the manifest.
namespace zx::vulscan::testing {

enum class ManifestKind { kOci, kDocker };

class TestRegistry {
 public:
  // Starts the registry in `dir` with the server certificate of the PKI; `ca` is the PEM file
  // clients trust.
  static Result<std::unique_ptr<TestRegistry>> Start(const std::string& dir,
                                                     const std::string& cert,
                                                     const std::string& key, const std::string& ca);
  ~TestRegistry();

  // "127.0.0.1:<port>".
  const std::string& host() const { return host_; }

  // Pushes the layer blobs, an empty config and an image manifest under `tag`; returns the
  // manifest's digest.
  Result<std::string> PushImage(const std::string& repo, const std::string& tag,
                                const std::vector<std::string>& layers,
                                ManifestKind kind = ManifestKind::kOci);
  // Pushes an index naming manifests by "os/arch"; returns its digest.
  Result<std::string> PushIndex(const std::string& repo, const std::string& tag,
                                const std::map<std::string, std::string>& by_platform);

 private:
  TestRegistry() = default;
  Result<std::string> PushBlob(const std::string& repo, const std::string& bytes);
  Result<std::string> PutManifest(const std::string& repo, const std::string& tag,
                                  const std::string& media_type, const std::string& body);
  std::string host_;
  std::string ca_;
  std::unique_ptr<Child> child_;
};

// The Node stand-in in front of a TestRegistry (registry_gate.mjs): the anonymous token
// challenge, and faults by repository ("fault-401/...", "fault-404/...", "fault-digest/...",
// "fault-hang/..."). Images are pushed to the registry itself and pulled through the gate.
class RegistryGate {
 public:
  static Result<std::unique_ptr<RegistryGate>> Start(const std::string& dir,
                                                     const std::string& upstream,
                                                     const std::string& cert,
                                                     const std::string& key, const std::string& ca);
  ~RegistryGate();

  // "127.0.0.1:<port>".
  const std::string& host() const { return host_; }
  // The requests seen so far, one "METHOD url authorization" line each.
  std::vector<std::string> Requests() const;

 private:
  RegistryGate() = default;
  std::string host_;
  std::string log_;
  std::unique_ptr<Child> child_;
};

}  // namespace zx::vulscan::testing
