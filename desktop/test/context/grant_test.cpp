// The resolved grant and the authority's decisions, as tables.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "zx/desktop/grant.h"

namespace zx::desktop {
namespace {

// Holds two resolutions of the same manifests: default_only from the first capability alone, for
// the exact counts and scope ids, and the authority over all capabilities, for decisions that
// involve the other window too.
struct Fixture {
  ResolvedGrant default_only;
  std::unique_ptr<Authority> authority;
};

// Resolving happens once, on first use, and the tests share the result as const. The expectations
// inside therefore run only in the first test that asks for it, and a failure in them is reported
// there.
const Fixture& Built() {
  static const Fixture f = [] {
    Fixture out;
    auto manifests = BuiltInManifests();
    EXPECT_TRUE(manifests.ok()) << manifests.error().what();
    auto caps = BuiltInCapabilities();
    EXPECT_TRUE(caps.ok()) << caps.error().what();
    auto one = Resolve(*manifests, {caps->at(0)});
    EXPECT_TRUE(one.ok());
    out.default_only = *one;
    auto all = Resolve(*manifests, *caps);
    // The authority takes the grant over by move, so nothing may read the local one after this
    // line.
    out.authority = std::make_unique<Authority>(std::move(*all));
    return out;
  }();
  return f;
}

// The totals are exact, so a permission or set that is added, dropped or lost in parsing changes a
// number here. The totals have to be updated together with the manifests.
TEST(CtxManifests, TotalsAndExpansions) {
  auto m = BuiltInManifests();
  ASSERT_TRUE(m.ok()) << m.error().what();
  EXPECT_EQ(m->size(), 22u);
  std::size_t perms = 0, sets = 0;
  for (const auto& [k, v] : *m) {
    perms += v.permissions.size();
    sets += v.sets.size();
  }
  EXPECT_EQ(perms, 536u);
  EXPECT_EQ(sets, 151u);
  // Allowing and denying are not mirror images: the allow permission brings open and write along,
  // because writing through a handle needs them, while the deny permission names write_file alone.
  EXPECT_EQ(m->at("fs").permissions.at("allow-write-file").commands_allowed,
            (std::vector<std::string>{"write_file", "open", "write"}));
  EXPECT_EQ(m->at("fs").permissions.at("deny-write-file").commands_denied,
            (std::vector<std::string>{"write_file"}));
  EXPECT_EQ(m->at("shell").default_set.members, (std::vector<std::string>{"allow-open"}));
}

TEST(CtxResolvedGrant, ShapeOfTheDefaultCapability) {
  const ResolvedGrant& g = Built().default_only;
  // A key can hold several entries, which is why 151 keys carry 284 entries.
  EXPECT_EQ(g.allowed.size(), 151u);
  EXPECT_EQ(g.EntryCount(), 284u);
  EXPECT_TRUE(g.denied.empty());
  EXPECT_EQ(g.command_scopes.size(), 7u);
  ASSERT_EQ(g.global_scopes.size(), 1u);
  const ScopeValues& fs = g.global_scopes.at("fs");
  EXPECT_EQ(fs.allow.size(), 19u);
  EXPECT_TRUE(fs.deny.empty());
  // Scope values stay as they were declared: some are objects with a path, others plain strings,
  // and variables such as $HOME are not filled in yet. Their order is kept as well, which is why
  // fixed positions can be checked.
  EXPECT_EQ(fs.allow[0], boost::json::parse(R"({"path":"$HOME"})"));
  EXPECT_EQ(fs.allow[7], boost::json::parse(R"({"path":"$DOWNLOAD/**"})"));
  EXPECT_EQ(fs.allow[18], boost::json::value("$HOME/.*/**"));

  // Lists the expected scope id of each entry under a key, in order. An empty optional is an entry
  // without a command scope, so fetch has three entries of which two point at scopes 1 and 6.
  struct Row {
    const char* key;
    std::vector<std::optional<std::uint64_t>> scopes;
  };
  for (const Row& r : std::vector<Row>{
           {"plugin:http|fetch", {std::nullopt, 1, 6}},
           {"plugin:http|fetch_cancel", {std::nullopt, 2}},
           {"plugin:http|fetch_send", {std::nullopt, 3}},
           {"plugin:http|fetch_read_body", {std::nullopt, 4}},
           {"plugin:http|fetch_cancel_body", {std::nullopt, 5}},
           {"plugin:shell|execute", {7}},
           {"plugin:cors-fetch|cors_request", {std::nullopt, std::nullopt}},
           {"plugin:fs|read_text_file", std::vector<std::optional<std::uint64_t>>(6)},
           {"plugin:window|internal_toggle_maximize", std::vector<std::optional<std::uint64_t>>(3)},
           {"plugin:app|version", std::vector<std::optional<std::uint64_t>>(3)},
           {"plugin:fs|scope-app-index", {std::nullopt}}}) {
    ASSERT_TRUE(g.allowed.count(r.key)) << r.key;
    const auto& entries = g.allowed.at(r.key);
    // Stops the test when the lengths differ, since the loop below uses one index for both lists.
    ASSERT_EQ(entries.size(), r.scopes.size()) << r.key;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].scope, r.scopes[i]) << r.key << " entry " << i;
      EXPECT_EQ(entries[i].windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(entries[i].local);
    }
  }
  // Scope 7, the one shell execute refers to, exists but allows nothing. That differs from having
  // no scope at all, which sets no limit.
  EXPECT_EQ(g.command_scopes.at(6).allow.size(), 3u);
  EXPECT_TRUE(g.command_scopes.at(7).allow.empty());
  // Commands that are not granted must have no key at all, not a key with an empty list of
  // entries.
  for (const char* absent :
       {"plugin:window|minimize", "plugin:window|set_title", "plugin:os|hostname", "plugin:fs|size",
        "plugin:shell|spawn", "plugin:deep-link|register", "plugin:app|app_hide",
        "plugin:webview|create_webview"}) {
    EXPECT_FALSE(g.allowed.count(absent)) << absent;
  }
}

// The pane sits in the main window but has a webview name of its own and a foreign address. Its
// rows show that being inside a granted window is not enough.
TEST(CtxAuthority, DecisionsByWindowAndOrigin) {
  const Authority& a = *Built().authority;
  const Caller main{"main", "main", "zxapp://localhost/index.html", true};
  const Caller splash{"splashscreen", "splashscreen", "zxapp://localhost/splashscreen.html", true};
  const Caller pane{"main", "browser-1", "https://example.com/", false};
  struct Case {
    const char* key;
    const Caller* caller;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {"plugin:cors-fetch|cors_request", &main, true},
           {"plugin:cors-fetch|cors_request", &splash, true},  // within its three addresses
           {"plugin:cors-fetch|cors_request", &pane, false},
           {"plugin:http|fetch", &main, true},
           {"plugin:http|fetch", &splash, false},
           {"plugin:fs|read_text_file", &splash, false},
           {"plugin:fs|read_text_file", &pane, false},
           {"plugin:window|minimize", &main, false},
           {"plugin:window|set_size", &main, false},
           {"plugin:window|start_dragging", &main, true},
           {"plugin:window|internal_toggle_maximize", &main, true},
           {"plugin:window|toggle_maximize", &main, true},
           {"plugin:window|close", &main, true},
           {"plugin:window|is_maximized", &main, true},
           {"plugin:shell|execute", &main, true},
           {"plugin:shell|open", &main, true},
           {"plugin:os|hostname", &main, false},
           {"plugin:updater|install", &main, true},
           {"plugin:process|restart", &splash, false},
           {"plugin:nosuch|thing", &main, false},
       }) {
    auto r = a.Decide(c.key, *c.caller);
    EXPECT_EQ(r.ok(), c.allowed) << c.key << " from " << c.caller->webview;
    // The second test keeps error() from being called on a decision that was wrongly allowed. The
    // line above has already reported that case.
    if (!c.allowed && !r.ok()) {
      EXPECT_EQ(r.error().what(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

TEST(CtxAuthority, ScopesReachTheCommand) {
  const Authority& a = *Built().authority;
  const Caller main{"main", "main", "zxapp://localhost/index.html", true};
  // Two entries with scopes apply to this command, and the decision joins their lists: the six
  // values come from both together.
  auto fetch = a.Decide("plugin:http|fetch", main);
  ASSERT_TRUE(fetch.ok());
  EXPECT_TRUE(fetch->has_command_scope);
  EXPECT_EQ(fetch->command_scope.allow.size(), 6u);  // scopes 1 and 6

  auto bridge = a.Decide("plugin:cors-fetch|cors_request", main);
  ASSERT_TRUE(bridge.ok());
  EXPECT_FALSE(bridge->has_command_scope);  // no URL limit for the main window

  const Caller splash{"splashscreen", "splashscreen", "zxapp://localhost/splashscreen.html", true};
  auto s = a.Decide("plugin:cors-fetch|cors_request", splash);
  ASSERT_TRUE(s.ok());
  // The same command carries a limit of three addresses for this window and none for the main one,
  // so the flag has to be read before an allow list is taken as a limit.
  EXPECT_TRUE(s->has_command_scope);
  EXPECT_EQ(s->command_scope.allow.size(), 3u);

  auto fs = a.Decide("plugin:fs|write_text_file", main);
  ASSERT_TRUE(fs.ok());
  // The path scope belongs to the whole plugin and so arrives with each decided fs command, with
  // the same 19 values as in the resolved grant.
  EXPECT_EQ(fs->global_scope.allow.size(), 19u);
}

// A pattern without a star must match the whole label, neither a longer nor a shorter one. A star
// also stands for no characters at all, so it matches an empty label.
TEST(CtxLabelGlob, Patterns) {
  EXPECT_TRUE(LabelMatches("main", "main"));
  EXPECT_FALSE(LabelMatches("main", "main2"));
  EXPECT_FALSE(LabelMatches("main", "mai"));
  EXPECT_TRUE(LabelMatches("browser-*", "browser-12"));
  EXPECT_TRUE(LabelMatches("*", ""));
}

}  // namespace
}  // namespace zx::desktop
