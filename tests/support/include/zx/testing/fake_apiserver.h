#pragma once

// A fake Kubernetes API server for tests: a Node.js process (tests/fake-apiserver) started
// on port 0 and stopped when the handle is destroyed.
//
//   auto fake = zx::testing::FakeApiServer::Start().value();
//   fake->Seed("apiVersion: v1\nkind: Pod\nmetadata: {name: web-1, namespace: default}\n");
//   std::string kubeconfig = fake->WriteKubeconfig(dir / "config").value();
//   fake->InjectFault({.method = "GET", .path = "^/api/v1/namespaces$", .status = 503});
//
// Every instance owns a private temporary folder (certificates, kubeconfig files, logs),
// removed on destruction. The control calls go to a separate plain-HTTP control port, so
// they work whatever the main transport and credentials are.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zx/base/result.h"

namespace zx::testing {

enum class FakeTransport {
  kHttp,
  kHttps,      // server certificate from a test CA; client certificates not asked for
  kMutualTls,  // as kHttps, and the client certificate's CN is recorded (not required)
};

struct FakeApiServerOptions {
  FakeTransport transport = FakeTransport::kHttp;
  // When set, requests must carry "Authorization: Bearer <token>" (or the WebSocket
  // sub-protocol form), else 401 with a Status body. kubectl sends a token only over TLS,
  // so pair it with kHttps.
  std::string token;
  // When both are set, basic auth with these is accepted as well.
  std::string basic_user;
  std::string basic_password;
  // With kMutualTls: refuse requests without a valid client certificate (401).
  bool require_client_cert = false;
  // The /version minor. The kubectl on PATH runs the kubectl of this minor.
  std::string minor = "32";
  // Fake controllers (pods Running/Ready, deployment rollout, CRD Established, GC).
  bool controllers = true;
  // Delay before a new pod becomes Running/Ready, and before other controller steps.
  std::chrono::milliseconds controller_delay{20};
  // WatchList: "on" (initial events + end bookmark), "422" (refused), "ignore".
  std::string watch_list = "on";
  // Objects loaded before the server reports its port (multi-document YAML).
  std::string seed_yaml;
  // Longest life of the process, and of one watch stream.
  std::chrono::seconds lifetime{600};
  std::chrono::seconds max_watch{600};
  // How long a keep-alive connection may sit idle before the fake closes it (a FIN, as servers
  // and load balancers do). Unset: the fake's default of 30 s.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Extra command line arguments for src/main.js (see its --help).
  std::vector<std::string> extra_args;
};

// The credentials a kubeconfig written by WriteKubeconfig carries.
enum class KubeconfigCredentials {
  kDefault,  // client certificate with kMutualTls, the token when one is set, else none
  kNone,
  kClientCert,  // the test client certificate (CN "tester")
  kToken,       // the server's token (or KubeconfigOptions::token)
  kBasic,       // the server's basic user and password
};

struct KubeconfigOptions {
  KubeconfigCredentials credentials = KubeconfigCredentials::kDefault;
  std::string context = "fake";
  std::string cluster = "fake";
  std::string user = "tester";
  std::string ns;     // context namespace; empty leaves it unset
  std::string token;  // overrides the server's token with kToken (to test a wrong one)
  bool insecure_skip_tls_verify = false;  // omit the CA and skip verification
};

// One recorded request (GET /__fake/requests).
struct FakeRequest {
  uint64_t seq = 0;
  std::string method;
  std::string path;                            // without the query
  std::string query;                           // raw, without '?'
  std::map<std::string, std::string> headers;  // lower-case names
  uint64_t body_size = 0;
  std::vector<std::string> offered_protocols;  // Sec-WebSocket-Protocol, bearer entries hidden
  std::string chosen_protocol;
  std::string client_cn;  // mutual TLS
  std::string user;       // authenticated user name, empty when anonymous
  int status = 0;         // 0 while the request is still running (streams)
  std::vector<std::string>
      spdy_frames;  // SPDY sessions: "in SYN_STREAM 1 {...}", "out DATA 3 5 FIN"
};

// A fault for requests matching method and path (JavaScript regex over "path?query").
struct FakeFault {
  std::string method = "*";
  std::string path = ".*";
  int status = 0;             // answer this status with a Status body (0: no status fault)
  std::string reason;         // Status reason; derived from the code when empty
  std::string retry_after;    // Retry-After header (429/503)
  int delay_ms = 0;           // wait before handling (or before the status)
  bool hang = false;          // never answer
  bool reset = false;         // destroy the connection (mid-stream for watches/logs)
  int reset_after_bytes = 0;  // with reset: bytes of the real answer sent first
  int times = -1;             // how many matching requests; -1 forever
};

class FakeApiServer {
 public:
  // Starts the fake and waits until it reports its port (bounded by 20 s).
  static Result<std::unique_ptr<FakeApiServer>> Start(FakeApiServerOptions options = {});
  ~FakeApiServer();  // stops the process and removes its folder
  FakeApiServer(const FakeApiServer&) = delete;
  FakeApiServer& operator=(const FakeApiServer&) = delete;

  uint16_t port() const { return port_; }
  uint16_t control_port() const { return control_port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string url() const;
  const FakeApiServerOptions& options() const { return options_; }
  // The private folder of this instance.
  const std::filesystem::path& dir() const { return dir_; }
  // PEM files of the test CA and client certificate (TLS transports only).
  std::filesystem::path ca_file() const { return dir_ / "pki" / "ca.crt"; }
  std::filesystem::path client_cert_file() const { return dir_ / "pki" / "client.crt"; }
  std::filesystem::path client_key_file() const { return dir_ / "pki" / "client.key"; }

  // Writes a kubeconfig pointing at this instance (mode 0600) and returns its path.
  // An empty path writes <dir>/kubeconfig-<context>.
  Result<std::filesystem::path> WriteKubeconfig(std::filesystem::path path = {},
                                                KubeconfigOptions kubeconfig = {}) const;
  // The kubeconfig text WriteKubeconfig would write.
  Result<std::string> KubeconfigYaml(KubeconfigOptions kubeconfig = {}) const;

  // Creates or replaces the objects of a multi-document YAML (namespaces are made as needed).
  Status Seed(std::string_view yaml);
  // Returns the stored object as JSON, or an Error with code kNotFound.
  // api_path is the object's API path, e.g. "/api/v1/namespaces/default/pods/web-1".
  Result<std::string> GetObject(std::string_view api_path);

  Status InjectFault(const FakeFault& fault);
  Status ClearFaults();

  Result<std::vector<FakeRequest>> Requests();
  Status ClearRequests();

  // Drops the watch history up to now: resumes from an older resourceVersion get 410.
  Status Compact();
  // Ends every open watch stream cleanly.
  Status CloseWatches();

  // The main port's connections: the keep-alive ones open with no request in flight, those the
  // idle time-out has closed so far, all those open, those with a request in flight (a hung
  // one, a watch), and the watches being served.
  struct Connections {
    uint64_t idle = 0;
    uint64_t idle_closed = 0;
    uint64_t open = 0;
    uint64_t busy = 0;
    uint64_t watches = 0;
  };
  Result<Connections> ConnectionState();
  // Waits (polling, up to `limit`) until the idle time-out has closed more connections than
  // `closed_before` and no idle connection is left open: every connection a client left idle
  // has been closed under it.
  Status AwaitIdleClosed(uint64_t closed_before,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Sends a raw watch event (JSON text of {"type":..,"object":..}) to matching watches
  // of api_path (a collection path such as "/api/v1/namespaces/default/pods").
  Status PushEvent(std::string_view api_path, std::string_view event_json);

  // Switches: "discovery" (on/off/legacy/aggregated), "openapi" (on/off), "metrics" (on/off),
  // "watchlist" (on/422/ignore), "table" (on/off), "controllers" (on/off: all of them),
  // "podController", "workloadController", "crdController", "endpointsController" (on/off: one
  // each), "minor" (text),
  // "exec" (on/off: WebSocket exec), "portforward" (on/off: WebSocket port-forward),
  // "spdy" (on/off: SPDY exec and port-forward).
  Status Set(std::string_view name, std::string_view value);

  // Sends one request to the control port and returns the body of a 2xx answer.
  Result<std::string> Control(std::string_view method, std::string_view path,
                              std::string_view body = {});

  // Recent lines the process wrote on stderr (for test failure messages).
  std::string Log() const;

 private:
  FakeApiServer() = default;

  FakeApiServerOptions options_;
  std::filesystem::path dir_;
  int pid_ = -1;
  int stdin_fd_ = -1;  // closing it makes the process exit
  uint16_t port_ = 0;
  uint16_t control_port_ = 0;
};

// Where the fake's sources are (for tests that start it by other means).
std::filesystem::path FakeApiServerDir();

}  // namespace zx::testing
