// Another account of the machine reaches nothing of the service: not its routes, not its
// WebSockets, not the clusters behind its proxy; the owner is served beside it, across the
// cluster's idle closes and a restart.
#include <signal.h>
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "binary_on_fake.h"
#include "zx/kube/kubeconfig.h"
#include "zx/testing/other_user.h"

namespace zephranox::testing {
namespace {

constexpr char kRefused[] = R"({"error":"connection from another user refused"})";

struct Call {
  const char* name;
  std::string request;  // the raw request, Host and all
};

std::string Get(const std::string& target, const std::string& extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n";
}

const std::vector<Call>& StrangerCalls() {
  static const std::string kubectl_body = R"({"command":["kubectl","get","namespaces"]})";
  static const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  static const std::vector<Call> calls = {
      {"a terminal session", Get("/api/v1/terminal")},
      {"the contexts", Get("/api/v1/contexts")},
      {"a proxied list", Get("/api/v1/clusters/dev/api/v1/namespaces")},
      {"another cluster's secrets", Get("/api/v1/clusters/prod/api/v1/namespaces/default/secrets")},
      {"kubectl", "POST /api/v1/cluster/dev/kubectl HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Type: application/json\r\nContent-Length: " +
                      std::to_string(kubectl_body.size()) + "\r\nConnection: close\r\n\r\n" +
                      kubectl_body},
      {"a proxied watch socket",
       Get("/api/v1/clusters/dev/api/v1/namespaces/default/pods?watch=true", upgrade)},
      {"the multiplexer", Get("/wsMultiplexer", upgrade)},
      {"the liveness check", Get("/ping")},
  };
  return calls;
}

class OtherUserTest : public BinaryOnFake {
 protected:
  void SetUp() override {
    StartFake(
        "apiVersion: v1\nkind: Secret\nmetadata: {name: db, namespace: default}\n"
        "data: {password: aHVudGVyMg==}\n");
    if (!fake_) return;
    // Two clusters of the owner's kubeconfig, as on a workstation with a dev and a prod.
    auto text = fake_->KubeconfigYaml({.context = "dev"});
    ASSERT_TRUE(text.ok());
    auto cfg = zx::kube::ParseKubeconfig(*text);
    ASSERT_TRUE(cfg.ok());
    cfg->contexts["prod"] = cfg->contexts["dev"];
    ASSERT_TRUE(zx::kube::WriteKubeconfigFile(kubeconfig_.string(), *cfg).ok());
  }

  // Every call as nobody, each on a connection of its own; gives what each got.
  std::vector<std::string> AsStranger() {
    const int port = port_;
    auto child = zx::testing::OtherUserProcess::Start([port](int fd) {
      for (const auto& c : StrangerCalls()) {
        auto r = RawHttpRequest(port, c.request);
        zx::testing::WriteLine(fd, r ? std::to_string(r->status) + " " + r->body : "no answer");
      }
      return 0;
    });
    EXPECT_TRUE(child.ok()) << child.error().what();
    if (!child.ok()) return {};
    std::vector<std::string> got;
    for (size_t i = 0; i < StrangerCalls().size(); ++i)
      got.push_back((*child)->ReadLine().value_or("(nothing)"));
    EXPECT_EQ((*child)->Wait(), 0);
    return got;
  }

  void ExpectStrangerRefused() {
    ASSERT_TRUE(fake_->ClearRequests().ok());
    const auto got = AsStranger();
    ASSERT_EQ(got.size(), StrangerCalls().size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], std::string("403 ") + kRefused) << StrangerCalls()[i].name;
    // Nothing of theirs went on to a cluster, kubectl's calls included.
    auto seen = fake_->Requests();
    ASSERT_TRUE(seen.ok());
    for (const auto& r : *seen) ADD_FAILURE() << "the cluster saw " << r.method << " " << r.path;
  }

  void ExpectOwnerServed() {
    EXPECT_EQ(HttpRequest(port_, "GET", "/api/v1/contexts").value_or(HttpReply{}).status, 200);
    auto secrets = HttpRequest(port_, "GET", "/api/v1/clusters/prod/api/v1/namespaces/default/secrets");
    ASSERT_TRUE(secrets.has_value());
    EXPECT_EQ(secrets->status, 200);
    EXPECT_NE(secrets->body.find("\"db\""), std::string::npos) << secrets->body;
    auto kubectl = HttpRequest(port_, "POST", "/api/v1/cluster/dev/kubectl",
                               {{"Content-Type", "application/json"}},
                               R"({"command":["kubectl","get","secrets","-n","default","-o","name"]})");
    ASSERT_TRUE(kubectl.has_value());
    EXPECT_EQ(kubectl->status, 200);
    EXPECT_NE(kubectl->body.find("secret/db"), std::string::npos) << kubectl->body;
  }

  // The refusal lines with the peer's account, and the refusals they stand for: each line
  // counts itself and those held back before it ("suppressed").
  std::pair<size_t, size_t> RefusalLines() {
    size_t lines = 0, refusals = 0;
    for (const auto& line : proc_->StderrLines()) {
      if (line.find("connection from another user refused") == std::string::npos ||
          line.find("65534") == std::string::npos)
        continue;
      ++lines;
      ++refusals;
      auto parsed = boost::json::parse(line).as_object();
      if (auto* n = parsed.if_contains("suppressed"))
        refusals += std::stoul(std::string(n->as_string()));
    }
    return {lines, refusals};
  }

};

TEST_F(OtherUserTest, IsRefusedEverywhereWhileTheOwnerIsServed) {
  ZX_SKIP_UNLESS_OTHER_USER();
  StartService();
  ExpectOwnerServed();
  ExpectStrangerRefused();
  // Logged with the peer's account, at most a line a second: a stranger that connects in a
  // loop cannot grow the log without end.
  const auto [lines, refusals] = RefusalLines();
  EXPECT_GE(lines, 1u) << ::testing::PrintToString(proc_->StderrLines());
  EXPECT_LE(lines, StrangerCalls().size());

  // The owner's kept cluster connections are closed by the cluster's idle time-out meanwhile;
  // the next calls still reach it.
  CrossIdleGap();
  ExpectOwnerServed();

  // A restart on the same files keeps the door shut.
  StartService();
  ExpectStrangerRefused();
  ExpectOwnerServed();
  // At the stop, what was held back is counted too: every refusal is accounted for.
  proc_->Signal(SIGTERM);
  ASSERT_EQ(proc_->WaitForExit(), 0);
  EXPECT_GE(RefusalLines().second, StrangerCalls().size())
      << ::testing::PrintToString(proc_->StderrLines());
}

// Any account can open connections and close them at once, before the service reads who owns
// them (the kernel then names no owner): each such refusal is counted, and the log gets a line a
// second at most.
TEST_F(OtherUserTest, PeersGoneBeforeTheirOwnerIsReadAreCountedNotLoggedEach) {
  StartService();
  constexpr int kConnections = 300;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);  // the socket lingers in the kernel, held by no process
  }
  ExpectOwnerServed();
  proc_->Signal(SIGTERM);
  ASSERT_EQ(proc_->WaitForExit(), 0);
  size_t lines = 0, refusals = 0;
  for (const auto& line : proc_->StderrLines()) {
    if (line.find("connection refused: its peer is no socket of this machine") ==
        std::string::npos)
      continue;
    ++lines;
    auto parsed = boost::json::parse(line).as_object();
    refusals += 1;
    if (auto* n = parsed.if_contains("suppressed"))
      refusals += std::stoul(std::string(n->as_string()));
  }
  EXPECT_GE(refusals, 1u) << "no connection was gone before its owner was read";
  EXPECT_LE(lines, 10u) << "a line per refused connection";
}

}  // namespace
}  // namespace zephranox::testing
