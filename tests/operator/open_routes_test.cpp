// The opening routes against stubs of xdg-open and x-terminal-emulator that record their argv.
#include <gtest/gtest.h>

#include <mutex>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "zx/base/subprocess.h"
#include "pkg/logger/logger.h"
#include "zx/testing/service_fixture.h"

namespace zx::testing {
namespace {

using namespace std::chrono_literals;

// Each stub appends one line: its name, then each argument after a 0x1f, in one write, so that
// openers running side by side cannot interleave their words.
constexpr const char* kStub =
    "#!/bin/sh\n"
    "us=$(printf '\\037'); line=$(basename \"$0\")\n"
    "for a in \"$@\"; do line=\"$line$us$a\"; done\n"
    "printf '%s\\n' \"$line\" >> \"$ZX_OPEN_LOG\"\n";

class OpenRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceFixtureOptions o;
    o.fake = FakeApiServerOptions{};
    o.load = [](zephranox::kubeconfig::ContextStore& store) {
      // A context of no file, as a header-supplied one is.
      auto c = std::make_shared<zephranox::kubeconfig::Context>();
      c->Name = "nofile";
      c->OriginalName = "nofile";
      ASSERT_TRUE(store.AddContext(c).ok());
    };
    service_ = std::make_unique<ServiceFixture>(std::move(o));
    stubs_ = service_->home() / "stubs";
    std::filesystem::create_directories(stubs_);
    for (const char* name : {"xdg-open", "x-terminal-emulator"}) {
      std::ofstream(stubs_ / name) << kStub;
      std::filesystem::permissions(stubs_ / name, std::filesystem::perms::owner_all);
    }
    log_ = (service_->home() / "opened.log").string();
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (stubs_.string() + ":" + old_path_).c_str(), 1);
    ::setenv("ZX_OPEN_LOG", log_.c_str(), 1);
    service_->Start();
  }
  void TearDown() override {
    service_.reset();
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("ZX_OPEN_LOG");
  }
  // The recorded lines, once `count` are there (or after a generous wait).
  std::vector<std::string> Opened(size_t count) {
    std::vector<std::string> lines;
    auto end = std::chrono::steady_clock::now() + 20s;
    do {
      lines.clear();
      std::ifstream in(log_);
      std::stringstream text;
      text << in.rdbuf();
      // Only whole lines: an opener may be writing its line right now.
      const std::string all = text.str();
      for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(all.substr(at, nl - at));
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return lines;
  }
  static std::string Argv(std::initializer_list<std::string> words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : "\x1f") + w;
    return out;
  }

  std::unique_ptr<ServiceFixture> service_;
  std::filesystem::path stubs_;
  std::string log_, old_path_;
};

TEST_F(OpenRoutes, ExternalUrl) {
  service_->Walk(
      {
          {"GET", "/externalUrl?url=example.com%2Fdocs", "", 200,
           R"({"message":"Opened https://example.com/docs in default browser"})", ""},
          {"GET", "/externalUrl?url=mailto%3Ahelp%40example.com%3Fsubject%3DHi%2520there", "", 200,
           R"({"message":"Opened mailto:help@example.com?subject=Hi%20there in default browser"})",
           ""},
          {"GET", "/externalUrl?url=http%3A%2F%2Flocalhost%3A8080%2F", "", 200,
           R"({"message":"Opened http://localhost:8080/ in default browser"})", ""},
          {"GET", "/externalUrl", "", 400, R"({"error":"Missing 'url' query parameter"})", ""},
          {"GET", "/externalUrl?url=http%3A%2F%2F", "", 400, R"({"error":"Invalid URL format"})",
           ""},
          {"GET", "/externalUrl?url=file%3A%2F%2F%2Fetc%2Fpasswd", "", 400,
           R"({"error":"Invalid URL format"})", ""},
          {"GET", "/externalUrl?url=%2FApplications", "", 400, R"({"error":"Invalid URL format"})",
           ""},
      },
      "/api/v1");
  auto lines = Opened(3);
  // The openers run on their own, so their lines come in any order; nothing was opened for
  // the refused addresses.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       Argv({"xdg-open", "http://localhost:8080/"}),
                       Argv({"xdg-open", "https://example.com/docs"}),
                       Argv({"xdg-open", "mailto:help@example.com?subject=Hi%20there"}),
                   }));
}

// The GET routes that act (open a page, start a shell, run a scan) refuse a document load: a
// link or a relayed redirect that the browser follows as the user's own navigation, a frame, an
// embedded object. The page's own calls (fetch) and tools (no fetch metadata) are served.
TEST_F(OpenRoutes, ActingGetsRefuseDocumentLoads) {
  const std::vector<std::map<std::string, std::string>> loads = {
      {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Dest", "document"}},
      {{"Sec-Fetch-Mode", "Navigate"}},
      {{"Sec-Fetch-Dest", "iframe"}},
      {{"Sec-Fetch-Dest", "frame"}},
      {{"Sec-Fetch-Dest", "embed"}},
      {{"Sec-Fetch-Dest", "object"}},
      {{"Sec-Fetch-Dest", "document"}},
  };
  // A page can send these in a loop: they are logged a line a second at most, with the count
  // held back, and not a request log line each.
  std::mutex mu;
  size_t refusal_lines = 0;
  zephranox::logger::SetLogFunc([&](unsigned, const zephranox::logger::Fields& fields,
                                    const zephranox::logger::LogError&, std::string_view msg,
                                    const zephranox::logger::SourceLocation&) {
    auto reason = fields.find("reason");
    if (msg == "request refused" && reason != fields.end() &&
        reason->second == "this address acts and cannot be opened as a page") {
      std::lock_guard lock(mu);
      ++refusal_lines;
    }
  });
  size_t refusals = 0;
  for (const std::string target : {"/api/v1/externalUrl?url=https%3A%2F%2Fevil.example%2F",
                                   "/api/v1/terminal", "/api/v1/cluster/dev/report"}) {
    for (const auto& headers : loads) {
      auto r = service_->Call("GET", target, "", headers);
      ++refusals;
      EXPECT_EQ(r.status, 403) << target << " " << headers.begin()->second;
      EXPECT_EQ(r.body, R"({"error":"this address acts and cannot be opened as a page"})");
    }
  }
  {
    std::lock_guard lock(mu);
    EXPECT_GE(refusal_lines, 1u);
    EXPECT_LT(refusal_lines, refusals / 2) << "a line per refusal";
  }
  zephranox::logger::SetLogFunc(nullptr);
  // The page's fetch, and a tool's request.
  const std::map<std::string, std::string> fetched = {
      {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}, {"Origin", "zxapp://localhost"}};
  EXPECT_EQ(service_->Call("GET", "/api/v1/externalUrl?url=https%3A%2F%2Fasked.example%2F", "",
                           fetched)
                .status,
            200);
  EXPECT_EQ(service_->Call("GET", "/api/v1/terminal", "", fetched).status, 200);
  EXPECT_EQ(service_->Call("GET", "/api/v1/terminal").status, 200);
  EXPECT_EQ(Opened(1), std::vector<std::string>{Argv({"xdg-open", "https://asked.example/"})});
}

TEST_F(OpenRoutes, ExternalShell) {
  const std::string file = (service_->home() / ".kube" / "config").string();
  service_->Walk(
      {
          {"POST", "/cluster/fake/externalShell", R"({"command":"kubectl get pods -n \"a b\""})",
           200,
           R"({"cluster":"fake","command":"kubectl get pods -n \"a b\"","message":"Command executed in external terminal"})"},
          {"POST", "/cluster/fake/externalShell", R"({})", 400,
           R"({"error":"Invalid request: command is required"})"},
          {"POST", "/cluster/fake/externalShell", R"({"command":""})", 400,
           R"({"error":"Invalid request: command is required"})"},
          // A context of no file gets a private kubeconfig of its records all the same.
          {"POST", "/cluster/nofile/externalShell", R"({"command":"ls"})", 200,
           R"({"cluster":"nofile","command":"ls","message":"Command executed in external terminal"})"},
      },
      "/api/v1");
  HttpReply bad = service_->Call("POST", "/api/v1/cluster/fake/externalShell", "{",
                                 {{"Content-Type", "application/json"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.rfind(R"({"error":"Invalid request: )", 0), 0u) << bad.body;
  HttpReply unknown = service_->Call("POST", "/api/v1/cluster/nope/externalShell",
                                     R"({"command":"ls"})", {{"Content-Type", "application/json"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body.rfind(R"({"error":"Context not found: )", 0), 0u) << unknown.body;

  auto lines = Opened(2);
  ASSERT_EQ(lines.size(), 2u);
  // The window's shell gets the context's private kubeconfig, never the user's file, and
  // removes the file's folder when it ends.
  const std::string prefix = Argv({"x-terminal-emulator", "-e", "sh", "-c", ""});
  const std::regex script_form(
      R"re(echo \$\$ > '(/[^']+)/holder'; trap 'rm -rf -- '\\''(/[^']+)'\\''' EXIT; trap 'exit 129' HUP; export KUBECONFIG='(/[^']+)/config' && (.*?); (.*))re");
  std::vector<std::string> commands;
  for (const auto& l : lines) {
    ASSERT_EQ(l.rfind(prefix, 0), 0u) << l;
    const std::string script = l.substr(prefix.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(script, m, script_form)) << script;
    EXPECT_EQ(m[1], m[2]);
    EXPECT_EQ(m[2], m[3]);
    EXPECT_NE(std::string(m[3]), file);
    commands.push_back(m[4]);
    // The window is left with the user's shell, held to the same file.
    EXPECT_NE(std::string(m[5]).find("KUBECONFIG='" + std::string(m[3]) + "/config'"),
              std::string::npos)
        << m[5];
    // The file names its context alone, and kubectl selects it.
    auto current = zx::Subprocess({"kubectl", "config", "current-context"})
                       .SetEnv("KUBECONFIG", std::string(m[3]) + "/config")
                       .Run();
    ASSERT_TRUE(current.ok());
    EXPECT_EQ(current->out, m[4] == "ls" ? "nofile\n" : "fake\n");
    std::filesystem::remove_all(std::string(m[1]));
  }
  std::sort(commands.begin(), commands.end());
  EXPECT_EQ(commands, (std::vector<std::string>{"kubectl get pods -n \"a b\"", "ls"}));
}

TEST_F(OpenRoutes, OpenersThatCannotStartAnswer500) {
  std::filesystem::remove(stubs_ / "xdg-open");
  std::filesystem::remove(stubs_ / "x-terminal-emulator");
  ::setenv("PATH", stubs_.c_str(), 1);
  HttpReply url = service_->Call("GET", "/api/v1/externalUrl?url=example.com");
  HttpReply shell = service_->Call("POST", "/api/v1/cluster/fake/externalShell",
                                   R"({"command":"ls"})", {{"Content-Type", "application/json"}});
  ::setenv("PATH", (stubs_.string() + ":" + old_path_).c_str(), 1);
  EXPECT_EQ(url.status, 500);
  EXPECT_EQ(url.body.rfind(R"({"error":"Failed to open browser: )", 0), 0u) << url.body;
  EXPECT_EQ(shell.status, 500);
  EXPECT_EQ(shell.body.rfind(R"({"error":"Failed to open terminal: )", 0), 0u) << shell.body;
}

}  // namespace
}  // namespace zx::testing
