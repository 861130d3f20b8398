/*
 * Runs a real container registry, and a Node gate in front of it, as child processes on loopback
 * ports, and pushes test images over HTTPS. Both Start functions pick a port, launch the child and
 * poll /v2/ until the expected status arrives, so a returned object is ready for use and its
 * destructor stops the child. PushImage uploads the config and layers as blobs before the manifest
 * that names them. PushIndex then builds on manifests that are already in the registry. Failures
 * come back as Result errors, with the HTTP status where there is one.
 */
#include "testing/registry_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "zx/http/client.h"
#include "zx/vulscan/http.h"

namespace zx::vulscan::testing {
namespace {

namespace json = boost::json;

// Binds a socket to port 0, for which the kernel chooses a free port, reads the number back and
// closes the socket so that the child process can bind the same port.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves sin_port at 0, which is what asks the kernel to choose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads this as the buffer's size and overwrites it with the address length, so it
  // must be set first.
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Settings shared by all requests of this file. The CA file is needed because the servers use a
// certificate of the test PKI.
http::FetchOptions Options(const std::string& ca, std::string method = "GET") {
  http::FetchOptions o;
  o.method = std::move(method);
  o.tls.ca_file = ca;
  o.timeout = std::chrono::seconds(30);
  // 64u << 20 is 67,108,864 bytes, or 64 MiB.
  o.max_body = 64u << 20;
  return o;
}

}  // namespace

// Writes the registry's configuration into dir, starts it and waits until it answers. The dir must
// exist already, and it receives the blobs and both logs as well.
Result<std::unique_ptr<TestRegistry>> TestRegistry::Start(const std::string& dir,
                                                          const std::string& cert,
                                                          const std::string& key,
                                                          const std::string& ca) {
  // The constructor is private, so std::make_unique cannot call it; this static member can.
  std::unique_ptr<TestRegistry> r(new TestRegistry());
  r->ca_ = ca;
  const int port = FreePort();
  r->host_ = "127.0.0.1:" + std::to_string(port);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child reads it. The spaces inside the strings are YAML nesting and must stay.
  std::ofstream(dir + "/registry.yml")
      << "version: 0.1\nlog:\n  level: error\n"
      << "storage:\n  filesystem:\n    rootdirectory: " << dir << "/data\n"
      << "http:\n  addr: " << r->host_ << "\n  tls:\n    certificate: " << cert
      << "\n    key: " << key << "\n";
  auto child = Subprocess({"docker-registry", "serve", dir + "/registry.yml"})
                   .StdoutToFile(dir + "/registry.log")
                   .StderrToFile(dir + "/registry-error.log")
                   .Start();
  if (!child) return child.error();
  // Ownership moves into r before the wait, so the error return after a timeout also destroys r
  // and stops the child.
  r->child_ = std::make_unique<Child>(std::move(*child));
  // Up to 400 tries with 25 ms between them, which is 10 seconds of sleeping plus the time of the
  // requests. A refused connection just means another try.
  for (int i = 0; i < 400; ++i) {
    auto f = http::FetchBlocking("https://" + r->host_ + "/v2/", Options(ca));
    if (f && f->status == 200) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return Error("docker-registry did not come up on " + r->host_);
}

// child_ is null when Start gave up before the process was running.
TestRegistry::~TestRegistry() {
  if (child_) child_->Terminate(std::chrono::seconds(5));
}

// Uploads one blob in two steps: a POST opens an upload and must answer 202 with its Location,
// then a PUT sends all bytes there with their digest and must answer 201.
Result<std::string> TestRegistry::PushBlob(const std::string& repo, const std::string& bytes) {
  const std::string digest = "sha256:" + Sha256Hex(bytes);
  auto start = http::FetchBlocking("https://" + host_ + "/v2/" + repo + "/blobs/uploads/",
                                   Options(ca_, "POST"));
  if (!start) return start.error();
  if (start->status != 202)
    return Error("blob upload start: status " + std::to_string(start->status));
  std::string location = start->Header("Location");
  // Location may be a path without scheme and host, which the client could not fetch as it stands.
  if (location.rfind("/", 0) == 0) location = "https://" + host_ + location;
  // The upload address may already carry a query. "/x?s=1" gets "&digest=..." and "/x" gets
  // "?digest=...".
  location +=
      (location.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") + digest;
  auto o = Options(ca_, "PUT");
  o.body = bytes;
  o.headers = {{"Content-Type", "application/octet-stream"}};
  auto put = http::FetchBlocking(location, std::move(o));
  if (!put) return put.error();
  if (put->status != 201)
    return Error("blob upload: status " + std::to_string(put->status) + " " + put->body);
  return digest;
}

// Stores a manifest or an index under a tag. The digest it returns is computed from the bytes
// sent, so the body must go out exactly as it was serialised.
Result<std::string> TestRegistry::PutManifest(const std::string& repo, const std::string& tag,
                                              const std::string& media_type,
                                              const std::string& body) {
  auto o = Options(ca_, "PUT");
  o.body = body;
  o.headers = {{"Content-Type", media_type}};
  auto put =
      http::FetchBlocking("https://" + host_ + "/v2/" + repo + "/manifests/" + tag, std::move(o));
  if (!put) return put.error();
  if (put->status != 201)
    return Error("manifest upload: status " + std::to_string(put->status) + " " + put->body);
  return "sha256:" + Sha256Hex(body);
}

// The blobs go first, because a registry refuses a manifest that names blobs it does not have.
Result<std::string> TestRegistry::PushImage(const std::string& repo, const std::string& tag,
                                            const std::vector<std::string>& layers,
                                            ManifestKind kind) {
  const bool oci = kind == ManifestKind::kOci;
  // The text is constant, so its digest is the same for every image pushed.
  const std::string config =
      R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
  auto config_digest = PushBlob(repo, config);
  if (!config_digest) return config_digest.error();
  json::array layer_list;
  for (const auto& l : layers) {
    auto d = PushBlob(repo, l);
    if (!d) return d.error();
    // Recognises zstd by the first two bytes of its frame magic. The casts matter: with a signed
    // char, 0xb5 would read as -75 and never match.
    const bool zstd = l.size() >= 4 && static_cast<unsigned char>(l[0]) == 0x28 &&
                      static_cast<unsigned char>(l[1]) == 0xb5;
    // Digest and size describe the layer as pushed, in its compressed form.
    layer_list.push_back(
        json::object{{"mediaType", oci ? (zstd ? "application/vnd.oci.image.layer.v1.tar+zstd"
                                               : "application/vnd.oci.image.layer.v1.tar+gzip")
                                       : "application/vnd.docker.image.rootfs.diff.tar.gzip"},
                     {"digest", *d},
                     {"size", static_cast<int64_t>(l.size())}});
  }
  // Used both inside the manifest and as the Content-Type of the upload, which must agree.
  const std::string media = oci ? "application/vnd.oci.image.manifest.v1+json"
                                : "application/vnd.docker.distribution.manifest.v2+json";
  json::object manifest{
      {"schemaVersion", 2},
      {"mediaType", media},
      {"config", json::object{{"mediaType", oci ? "application/vnd.oci.image.config.v1+json"
                                                : "application/vnd.docker.container.image.v1+json"},
                              {"digest", *config_digest},
                              {"size", static_cast<int64_t>(config.size())}}},
      {"layers", std::move(layer_list)}};
  return PutManifest(repo, tag, media, json::serialize(manifest));
}

// The manifests must have been pushed to the same repo before, since each is fetched by its digest
// to learn its size. The map keeps the entries in order of their platform key, so the index does
// not depend on the order of insertion.
Result<std::string> TestRegistry::PushIndex(const std::string& repo, const std::string& tag,
                                            const std::map<std::string, std::string>& by_platform) {
  json::array manifests;
  for (const auto& [platform, digest] : by_platform) {
    // The lambda is called on the spot to build the request options, with an Accept header for the
    // OCI manifest type.
    auto f = http::FetchBlocking("https://" + host_ + "/v2/" + repo + "/manifests/" + digest, [&] {
      auto o = Options(ca_);
      o.headers = {{"Accept", "application/vnd.oci.image.manifest.v1+json"}};
      return o;
    }());
    if (!f) return f.error();
    // Splits at the first slash: "linux/arm64" gives os "linux" and architecture "arm64". A key
    // must contain a slash.
    size_t slash = platform.find('/');
    manifests.push_back(
        json::object{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                     {"digest", digest},
                     {"size", static_cast<int64_t>(f->body.size())},
                     {"platform", json::object{{"os", platform.substr(0, slash)},
                                               {"architecture", platform.substr(slash + 1)}}}});
  }
  const std::string media = "application/vnd.oci.image.index.v1+json";
  json::object index{
      {"schemaVersion", 2}, {"mediaType", media}, {"manifests", std::move(manifests)}};
  return PutManifest(repo, tag, media, json::serialize(index));
}

// Like TestRegistry::Start, but upstream must be running already and readiness is a 401.
Result<std::unique_ptr<RegistryGate>> RegistryGate::Start(const std::string& dir,
                                                          const std::string& upstream,
                                                          const std::string& cert,
                                                          const std::string& key,
                                                          const std::string& ca) {
  std::unique_ptr<RegistryGate> g(new RegistryGate());
  const int port = FreePort();
  g->host_ = "127.0.0.1:" + std::to_string(port);
  g->log_ = dir + "/gate-requests.log";
  auto child =
      Subprocess({"node", ZX_REGISTRY_GATE_SCRIPT, "--port", std::to_string(port), "--upstream",
                  upstream, "--cert", cert, "--key", key, "--ca", ca, "--log", g->log_})
          .StderrToFile(dir + "/gate-error.log")
          .Start();
  if (!child) return child.error();
  g->child_ = std::make_unique<Child>(std::move(*child));
  for (int i = 0; i < 400; ++i) {
    auto f = http::FetchBlocking("https://" + g->host_ + "/v2/", Options(ca));
    // The gate challenges a request without a token, so 401 is the sign that it is up. The polls
    // were logged too; emptying the log makes Requests start with the test's own traffic.
    if (f && f->status == 401) {
      std::ofstream(g->log_, std::ios::trunc).flush();
      return g;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return Error("the registry gate did not come up on " + g->host_);
}

RegistryGate::~RegistryGate() {
  if (child_) child_->Terminate(std::chrono::seconds(5));
}

// Reads the log afresh on each call, one JSON object per line, in the order written.
std::vector<std::string> RegistryGate::Requests() const {
  std::vector<std::string> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    auto v = json::parse(line, ec);
    // Skips a line that is not a complete JSON object, such as one still being written.
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    out.push_back(std::string(o.at("method").as_string()) + " " +
                  std::string(o.at("url").as_string()) + " " +
                  std::string(o.at("authorization").as_string()));
  }
  return out;
}

}  // namespace zx::vulscan::testing
