// URL and path scopes of the grant, with their refusal texts.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "zx/desktop/scopes.h"

namespace zx::desktop {
namespace {

namespace fs = std::filesystem;

ScopeValues HttpScope() {
  ScopeValues s;
  for (const char* u :
       {"http://localhost:1420/*", "http://localhost:4688/*", "http://localhost:4689/*"}) {
    s.allow.push_back(boost::json::object{{"url", u}});
  }
  return s;
}

TEST(CtxUrlScope, InAndOut) {
  const ScopeValues scope = HttpScope();
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {"http://localhost:4688/api/v1/contexts", true},
           {"http://localhost:4688/", true},
           {"http://localhost:4688", true},
           {"http://localhost:4689/orchestrator/api/x?y=1#z", true},
           {"http://localhost:1420/anything", true},
           {"HTTP://LOCALHOST:4688/ping", true},
           {"http://localhost:04688/ping", true},
           {"http://localhost:4688/a/../b", true},
           {"http://127.0.0.1:4688/ping", false},
           {"https://localhost:4688/ping", false},
           {"http://localhost:4690/ping", false},
           {"http://localhost/ping", false},
           {"http://localhost:4688@evil.example/ping", false},
           {"http://evil.example/#http://localhost:4688/", false},
           {"not a url", false},
       }) {
    Status s = CheckUrlScope(scope, c.url);
    EXPECT_EQ(s.ok(), c.allowed) << c.url;
    if (!c.allowed && !s.ok()) {
      EXPECT_EQ(s.error().what(), std::string("url not allowed on the configured scope: ") + c.url);
    }
  }
}

TEST(CtxUrlScope, ExactPathsOfTheSplash) {
  ScopeValues s;
  s.allow.push_back(boost::json::object{{"url", "http://localhost:4688/ping"}});
  EXPECT_TRUE(CheckUrlScope(s, "http://localhost:4688/ping").ok());
  EXPECT_TRUE(CheckUrlScope(s, "http://localhost:4688/ping?x").ok());
  EXPECT_FALSE(CheckUrlScope(s, "http://localhost:4688/pingx").ok());
  EXPECT_FALSE(CheckUrlScope(s, "http://localhost:4688/api/v1/kubeconfig").ok());
}

class CtxPathScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zx-ctx-scope-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    fs::create_directories(home_ + "/.kube");
    fs::create_directories(home_ + "/.zephranox");
    fs::create_directories(home_ + "/.ssh");
    fs::create_directories(home_ + "/Documents/a/.hidden");
    fs::create_directories(root_ + "/outside");
    std::ofstream(home_ + "/.kube/config") << "x";
    std::ofstream(home_ + "/.ssh/id_ed25519") << "secret";
    std::ofstream(root_ + "/outside/file") << "x";
    fs::create_symlink(root_ + "/outside", home_ + "/link-out");
    fs::create_symlink(home_ + "/.ssh/id_ed25519", home_ + "/innocent.txt");
    fs::create_symlink(root_ + "/outside/new-file", home_ + "/dangling");
    ScopeValues s;
    for (const char* p : {"$HOME", "$HOME/**", "$DOCUMENT", "$DOCUMENT/**"})
      s.allow.push_back(boost::json::object{{"path", p}});
    for (const char* p : {"$HOME/**", "$HOME/.zephranox/**", "$HOME/.*/**"})
      s.allow.push_back(boost::json::value(p));
    BaseFolders f{home_, home_ + "/Documents", home_ + "/Desktop", home_ + "/Downloads"};
    scope_ = std::make_unique<PathScope>(s, f);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_, home_;
  std::unique_ptr<PathScope> scope_;
};

TEST_F(CtxPathScopeTest, InAndOut) {
  struct Case {
    std::string path;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {home_ + "/.zephranox/settings.json", true},
           {home_ + "/.kube/config", true},
           {home_ + "/Documents/report.yaml", true},
           {home_ + "/Documents/a/b/c.yaml", true},
           {home_, true},
           {home_ + "/./notes.txt", true},
           {home_ + "//notes.txt", true},
           {home_ + "/Documents/a/.hidden/x", false},  // a second hidden component
           {home_ + "/.kube/.cache/x", false},
           {"/etc/passwd", false},
           {root_ + "/outside/file", false},
           {home_ + "/../outside/file", false},           // traversal
           {home_ + "/.kube/../../outside/file", false},  // traversal through an allowed folder
           {home_ + "/link-out/file", false},             // a link that leaves the scope
           {home_ + "/dangling", false},                  // a dangling link that points outside
           {"relative/path", false},
           {"", false},
       }) {
    auto r = scope_->Check(c.path);
    EXPECT_EQ(r.ok(), c.allowed) << c.path;
    if (!c.allowed && !r.ok()) {
      EXPECT_EQ(r.error().what(), "forbidden path: " + c.path);
    }
  }
}

TEST_F(CtxPathScopeTest, LinksResolveToTheirTargets) {
  // A link inside the scope that points at a hidden folder's file is judged by its target,
  // which the "$HOME/.*/**" value reaches.
  auto r = scope_->Check(home_ + "/innocent.txt");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, home_ + "/.ssh/id_ed25519");
}

TEST_F(CtxPathScopeTest, DialogAllowancesAreExact) {
  const std::string chosen = root_ + "/outside/saved.yaml";
  EXPECT_FALSE(scope_->Check(chosen).ok());
  scope_->AllowFile(chosen);
  EXPECT_TRUE(scope_->Check(chosen).ok());
  EXPECT_FALSE(scope_->Check(root_ + "/outside/other.yaml").ok());
  EXPECT_FALSE(scope_->Check(root_ + "/outside/saved.yaml/../file").ok());
  scope_->AllowFolder(root_ + "/outside");
  EXPECT_TRUE(scope_->Check(root_ + "/outside/deep/x").ok());
  EXPECT_FALSE(scope_->Check(root_ + "/outside2/x").ok());
}

}  // namespace
}  // namespace zx::desktop
