// The proxy route as client libraries and pages meet it: Debian's Python Kubernetes client runs
// exec and port-forward through it, on each address the service listens on (its WebSockets name
// that address as their Origin), while a page's WebSocket from any other origin is refused, and
// every answer of the service is sandboxed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "binary_on_fake.h"
#include "zx/base/subprocess.h"
#include "zx/kube/kubeconfig.h"

namespace zephranox::testing {
namespace {

namespace fs = std::filesystem;

class PythonClientTest : public BinaryOnFake {
 protected:
  void SetUp() override {
    StartFake(
        "apiVersion: v1\nkind: Pod\nmetadata: {name: web-1, namespace: default}\n"
        "spec: {containers: [{name: main, image: nginx, ports: [{containerPort: 8080}]}]}\n");
    if (!fake_) return;
    ASSERT_TRUE(fake_->WriteKubeconfig(kubeconfig_, {.context = "dev"}).ok());
  }

  // The user's kubeconfig for the Python client: the service's proxy route as the server, with
  // the loopback address written as `host`.
  fs::path ClientKubeconfig(const std::string& host) {
    std::string name = host;  // a kubeconfig path may not hold ':', which separates paths
    for (char& c : name)
      if (c == ':' || c == '[' || c == ']') c = '_';
    const fs::path path = home_.path() / ("client-" + name + ".yaml");
    std::ofstream(path) << "apiVersion: v1\nkind: Config\nclusters:\n- name: dev\n  cluster:\n"
                           "    server: http://"
                        << host << ":" << port_
                        << "/api/v1/clusters/dev\nusers:\n- name: me\n  user: {}\n"
                           "contexts:\n- name: dev\n  context: {cluster: dev, user: me}\n"
                           "current-context: dev\n";
    return path;
  }

  void ExpectPythonClientWorks(const std::string& host) {
    auto run = zx::Subprocess({ZX_DEBIAN_PYTHON, ZX_PYTHON_CLIENT_SCRIPT,
                               ClientKubeconfig(host).string(), "default", "web-1"})
                   .Timeout(std::chrono::seconds(60))
                   .Run();
    ASSERT_TRUE(run.ok()) << run.error().what();
    auto r = *run;
    r.out += r.err;
    EXPECT_EQ(r.status.code, 0) << host << ":\n" << r.out;
    EXPECT_NE(r.out.find("exec: through the proxy\n"), std::string::npos) << host << ":\n" << r.out;
    EXPECT_NE(r.out.find("port-forward: "), std::string::npos) << host << ":\n" << r.out;
    EXPECT_NE(r.out.find("over the python client"), std::string::npos) << host << ":\n" << r.out;
  }

};

TEST_F(PythonClientTest, ExecAndPortForwardThroughTheProxyRoute) {
  StartService();
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) ExpectPythonClientWorks(host);

  // The Origin the client sent is the address it dialled, and that went upstream untouched.
  auto seen = fake_->Requests();
  ASSERT_TRUE(seen.ok());
  std::vector<std::string> origins;
  for (const auto& r : *seen)
    if (r.path.ends_with("/exec") || r.path.ends_with("/portforward"))
      origins.push_back(r.headers.count("origin") ? r.headers.at("origin") : "(none)");
  const std::string port = std::to_string(port_);
  const std::string own = "http://127.0.0.1:" + port;
  const std::string named = "http://localhost:" + port;
  const std::string own6 = "http://[::1]:" + port;
  EXPECT_EQ(origins, (std::vector<std::string>{own, own, named, named, own6, own6}));

  // The cluster's idle closes of the service's kept connections, and a restart, change nothing
  // for the client.
  EXPECT_EQ(HttpRequest(port_, "GET", "/api/v1/clusters/dev/api/v1/namespaces/default/pods")
                .value_or(HttpReply{})
                .status,
            200);
  CrossIdleGap();
  StartService();
  ExpectPythonClientWorks("127.0.0.1");
}

// Only the exact address the request came in on passes, and only for a WebSocket; no page's
// WebSocket does.
TEST_F(PythonClientTest, APagesWebSocketFromAnotherOriginIsStillRefused) {
  StartService();
  const std::string port = std::to_string(port_);
  const std::string exec =
      "/api/v1/clusters/dev/api/v1/namespaces/default/pods/web-1/exec?command=echo&stdout=true";
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"the client's own address", {{"Origin", "http://127.0.0.1:" + port}}, 101},
      {"a page on another port", {{"Origin", "http://127.0.0.1:8080"}}, 403},
      {"a page on a port forward's port", {{"Origin", "http://localhost:1"}}, 403},
      {"a sandboxed page", {{"Origin", "null"}}, 403},
      {"a foreign site", {{"Origin", "https://evil.example"}}, 403},
      // No page of the service's runs at its own origin (every answer is sandboxed): a browser
      // naming it holds a page another program served on the port, and is refused.
      {"a browser's page at the client's address, saying so",
       {{"Origin", "http://localhost:" + port}, {"Sec-Fetch-Site", "same-origin"}},
       403},
      {"a browser's page at the client's address",
       {{"Origin", "http://127.0.0.1:" + port}, {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"}},
       403},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers["Sec-WebSocket-Protocol"] = "v5.channel.k8s.io";
    auto r = WebSocketHandshake(port_, exec, headers);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
  }
  // A plain request with the service's own address as its Origin is no client library's.
  auto plain = HttpRequest(port_, "GET", "/api/v1/contexts", {{"Origin", "http://127.0.0.1:" + port}});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 403);
}

// A request that says it comes from a page of the service's own origin is refused while the
// service serves no pages; with "html-static-dir" set (here as its variable) it passes.
TEST_F(PythonClientTest, SameOriginRequestsPassOnlyWithPagesOfItsOwn) {
  const std::map<std::string, std::string> same_origin = {{"Sec-Fetch-Site", "same-origin"}};
  StartService();
  auto refused = HttpRequest(port_, "GET", "/api/v1/contexts", same_origin);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, R"({"error":"same-origin request not allowed"})");
  StartService({{"ZEPHRANOX_CONFIG_HTML_STATIC_DIR", (home_.path() / "www").string()}});
  auto served = HttpRequest(port_, "GET", "/api/v1/contexts", same_origin);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);
}

// Every answer of the service is sandboxed and never sniffed, whoever makes it: the routes, the
// proxy route's relays and its own errors, the router's 404 and redirect, the guard's refusal,
// and the switch of a WebSocket. Only relayed pages keep their scripts.
TEST_F(PythonClientTest, EveryAnswerOfTheServiceIsSandboxed) {
  StartService();
  const std::string proxied = "sandbox allow-scripts";
  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
    std::string policy;
  };
  const std::string exec =
      "/api/v1/clusters/dev/api/v1/namespaces/default/pods/web-1/exec?command=echo&stdout=true";
  const std::vector<Case> cases = {
      {"/api/v1/clusters/dev/api/v1/namespaces/default/pods", {}, 200, proxied},
      {"/api/v1/clusters/dev/api/v1/namespaces/default/pods/nosuch", {}, 404, proxied},
      {"/api/v1/clusters/nosuch/api/v1/namespaces", {}, 404, proxied},
      {"/ping", {}, 200, "sandbox"},
      {"/api/v1/contexts", {}, 200, "sandbox"},
      {"/api/v1/nosuch", {}, 404, "sandbox"},
      {"/api/v1/contexts/", {}, 301, "sandbox"},
      {"/api/v1/contexts", {{"Origin", "https://evil.example"}}, 403, "sandbox"},
      {"/api/v1/proxy/helm-versions?repo=x", {}, 400, "sandbox"},
  };
  for (const auto& c : cases) {
    auto r = HttpRequest(port_, "GET", c.target, c.headers);
    ASSERT_TRUE(r.has_value()) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->headers["content-security-policy"], c.policy) << c.target;
    EXPECT_EQ(r->headers["x-content-type-options"], "nosniff") << c.target;
  }
  for (const auto& [target, policy] : std::vector<std::pair<std::string, std::string>>{
           {"/wsMultiplexer", "sandbox"}, {exec, proxied}}) {
    auto r = WebSocketHandshake(port_, target, {{"Sec-WebSocket-Protocol", "v5.channel.k8s.io"}});
    ASSERT_TRUE(r.has_value()) << target;
    EXPECT_EQ(r->status, 101) << target;
    EXPECT_EQ(r->headers["content-security-policy"], policy) << target;
    EXPECT_EQ(r->headers["x-content-type-options"], "nosniff") << target;
  }
}

}  // namespace
}  // namespace zephranox::testing
