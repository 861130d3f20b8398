// The event watcher in the built service: posts to the orchestrator double, and the order of
// the stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "operator_process.h"
#include "test_files.h"
#include "zx/base/subprocess.h"
#include "zx/testing/fake_apiserver.h"

namespace zephranox::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Tries the condition every 20 ms until it holds or the limit has passed. The last try after the
// deadline means it is checked at least once, even with a limit of 0, and that a change during the
// final sleep still counts.
template <typename Pred>
bool PollFor(Pred pred, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// The orchestrator double (tests/fake-orchestrator) on a free port.
class Orchestrator {
 public:
  // With port 0 the system picks a free port, which the double prints to its output. That output
  // goes to a file, which is read again and again until the port shows up; port_ stays 0 if it
  // never does.
  explicit Orchestrator(const fs::path& dir) : out_(dir / "orchestrator.out") {
    auto child = zx::Subprocess({"node", std::string(ZX_FAKE_ORCHESTRATOR), "--port", "0"})
                     .StdoutToFile(out_.string())
                     .Start();
    EXPECT_TRUE(child.ok()) << child.error().what();
    if (child.ok()) child_.emplace(std::move(*child));
    PollFor([&] {
      const std::string text = ReadAll(out_);
      auto at = text.find("listening ");
      // The line must be complete before the number is read: a half-written "listening 41" of
      // "listening 41873" would give the wrong port. "listening " is 10 characters long, hence at
      // + 10, and stoi stops at the line's end.
      if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
      port_ = std::stoi(text.substr(at + 10));
      return true;
    });
    EXPECT_NE(port_, 0) << "the orchestrator double did not start";
  }
  int port() const { return port_; }
  // The bodies posted to the event webhook.
  std::vector<json::object> Events() {
    // A failed request gives an empty list rather than an error, so a caller that polls simply
    // tries again.
    std::vector<json::object> out;
    auto r = HttpRequest(port_, "GET", "/__fake/requests");
    if (!r || r->status != 200) return out;
    const json::value all = json::parse(r->body);
    for (const auto& req : all.as_array()) {
      const auto& o = req.as_object();
      if (o.at("method") == "POST" && o.at("path") == "/orchestrator/api/handle" &&
          o.at("body").is_object())
        out.push_back(o.at("body").as_object());
    }
    return out;
  }

 private:
  fs::path out_;
  std::optional<zx::Child> child_;
  int port_ = 0;
};

// Index of the first line that contains the text, or lines.size() when there is none. Callers must
// compare with size() before they use the result as an index.
size_t Position(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return i;
  return lines.size();
}

TEST(WatcherProcess, PostsToTheOrchestratorAndStopsInOrderOnSigterm) {
  TempDir home;
  const fs::path settings = home.path() / "settings";
  fs::create_directories(settings);
  // The namespace "shop" is seeded because kubectl creates the pod in it further down.
  auto fake = zx::testing::FakeApiServer::Start(
      {.controllers = false,
       .seed_yaml = "apiVersion: v1\nkind: Namespace\nmetadata: {name: shop}\n"});
  ASSERT_TRUE(fake.ok()) << fake.error().what();
  // The context name "dev" is what the service calls this cluster: it comes back as "host" in the
  // event and in the log line about stopping its watchers.
  auto kubeconfig = (*fake)->WriteKubeconfig(home.path() / "kubeconfig", {.context = "dev"});
  ASSERT_TRUE(kubeconfig.ok());
  Orchestrator orchestrator(home.path());
  ASSERT_NE(orchestrator.port(), 0);
  // Written after the double has started, since its port goes into the URL, and before the service
  // starts, which gets this folder through CONFIG. The key in the query is a marker searched for
  // in the log later.
  WriteAll(
      settings / "watcher.yaml",
      "enabled: true\nresource: {pod: true}\nhandler:\n  webhook:\n    url: http://127.0.0.1:" +
          std::to_string(orchestrator.port()) + "/orchestrator/api/handle?key=s3cr3t-k3y\n");

  OperatorProcess p(home.path(), {"-port", "0", "-kubeconfig", kubeconfig->string()},
                    {{"CONFIG", settings.string()}, {"TZ", "UTC"}});
  ASSERT_TRUE(p.WaitForPort());
  // The pod is created only after this line is logged, so that its creation falls in the time when
  // the watcher is running.
  ASSERT_TRUE(p.WaitForStderr("Watcher controller synced and ready"));
  EXPECT_TRUE(p.WaitForStderr("Watcher started for filtered clusters"));

  auto run = zx::Subprocess({"kubectl", "--kubeconfig=" + kubeconfig->string(), "run", "web-1",
                             "-n", "shop", "--image=nginx"})
                 .SetEnv("HOME", home.path().string())
                 .Timeout(60s)
                 .Run();
  ASSERT_TRUE(run.ok() && run->status.code == 0) << (run.ok() ? run->err : run.error().what());
  ASSERT_TRUE(PollFor([&] { return !orchestrator.Events().empty(); }));
  const json::object body = orchestrator.Events().front();
  // Boost.JSON keeps an object's keys in the order they were parsed, so this text comparison also
  // fixes the order of the fields.
  EXPECT_EQ(json::serialize(body.at("eventmeta")),
            R"({"kind":"Pod","name":"web-1","namespace":"shop","reason":"Created","host":"dev"})");
  EXPECT_EQ(body.at("text"), "A `Pod` in namespace `shop` has been `Created`:\n`web-1`");
  const std::string time(body.at("time").as_string());
  EXPECT_EQ(time.back(), 'Z') << time;

  const auto asked = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.WaitForExit(40s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 40s);
  auto lines = p.StderrLines();
  const std::vector<std::string> order = {
      "shutting down watcher controllers...",
      "Shutting down 1 cluster watchers...",
      "Stopping watchers for cluster: dev",
      "Watcher 1 shutdown successfully",
      "All watcher controllers shutdown successfully",
      "Server gracefully stopped",
  };
  // The webhook's query is its own: no line shows it.
  for (const auto& line : lines) EXPECT_EQ(line.find("s3cr3t-k3y"), std::string::npos) << line;
  // Each text must appear, and its first line must not come before the previous text's first line.
  // With positions 4, 5, 7 this passes; with 4, 7, 5 it fails at the third. Other log lines may
  // stand in between.
  size_t last = 0;
  for (const auto& text : order) {
    size_t at = Position(lines, text);
    ASSERT_LT(at, lines.size()) << text << "\n" << ::testing::PrintToString(lines);
    EXPECT_GE(at, last) << text;
    last = at;
  }
}

TEST(WatcherProcess, AMissingCertFallsBackToTheSinkThatDoesNothing) {
  TempDir home;
  const fs::path settings = home.path() / "settings";
  fs::create_directories(settings);
  WriteAll(
      settings / "watcher.yaml",
      "enabled: true\nhandler:\n  webhook: {url: 'https://127.0.0.1:9/x', cert: /no/such.pem}\n");
  // The kubeconfig path does not exist either, so the service comes up with no clusters. The test
  // thus covers the start and the stop of a watcher that has nothing to watch.
  OperatorProcess p(home.path(), {"-port", "0", "-kubeconfig", "/no/kubeconfig"},
                    {{"CONFIG", settings.string()}});
  ASSERT_TRUE(p.WaitForPort());
  EXPECT_TRUE(p.WaitForStderr("initializing webhook handler"));
  EXPECT_TRUE(p.WaitForStderr("Started watchers for 0 clusters (filtered from 0 total)"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitForExit(40s), 0);
  auto lines = p.StderrLines();
  // Position() gives lines.size() for a missing text, so "less than" means that the line was
  // logged.
  EXPECT_LT(Position(lines, "No watchers to shutdown"), lines.size())
      << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace zephranox::testing
