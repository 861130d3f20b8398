// The invoke handler in front of the commands: who may call what, with the exact refusals.
#include <gtest/gtest.h>

#include "test_support.h"
#include "zx/base/atomic_file.h"
#include "zx/desktop/context.h"
#include "zx/desktop/plugins/plugins.h"

namespace zx::desktop {
namespace {

namespace json = boost::json;

// Keeps apart whether the handler took the call (handled) and what was answered (ok and value). A
// refusal is handled but not ok, and a call nobody answers stays not ok.
struct Outcome {
  bool handled = false;
  bool ok = false;
  json::value value;
};

// Writes the answer into an Outcome it does not own, so that Outcome must outlive the invocation
// holding this responder.
class Recorder : public zx::app::Responder {
 public:
  explicit Recorder(Outcome* o) : o_(o) {}
  void Answer(bool ok, const json::value& v) override {
    o_->ok = ok;
    o_->value = v;
  }

 private:
  Outcome* o_;
};

// The inner block ends the invocation before the outcome is returned, so the recorder no longer
// points at o by then. For the same reason this suits only commands that answer before the handler
// returns.
Outcome Invoke(const zx::app::InvokeHandler& h, const std::string& cmd, const std::string& window,
               const std::string& view, const std::string& url, json::object args = {}) {
  Outcome o;
  {
    zx::app::Invocation inv(zx::app::AppHandle{}, cmd, std::move(args), {window, view, url},
                            std::make_unique<Recorder>(&o));
    o.handled = h(inv);
  }
  return o;
}

// Checks both routes through the handler: plain names go to the callback for the application's own
// commands, and names starting with "plugin:" are decided by the grant and then go to their
// plugin.
TEST(CtxInvokeGate, OwnPagesOnlyAndTheGrant) {
  auto ctx = BuildBuiltInContext();
  ASSERT_TRUE(ctx.ok()) << ctx.error().what();
  EXPECT_EQ((*ctx)->init_scripts.size(), 13u);
  int own_calls = 0;
  auto handler = MakeInvokeHandler(*ctx, [&](zx::app::Invocation& inv) {
    ++own_calls;
    inv.Resolve(nullptr);
    return true;
  });
  const std::string app = "zxapp://localhost/index.html";
  const std::string splash = "zxapp://localhost/splashscreen.html";

  // The application's own commands: both windows, own origin only.
  EXPECT_TRUE(
      Invoke(handler, "complete_initialization", "splashscreen", "splashscreen", splash).ok);
  EXPECT_TRUE(Invoke(handler, "get_cwd", "main", "main", app).ok);
  // The window is the main one, but the page inside it comes from a foreign address, and that
  // decides the refusal.
  auto pane = Invoke(handler, "create_local_shell", "main", "browser-1", "https://example.com/");
  EXPECT_FALSE(pane.ok);
  EXPECT_EQ(pane.value, json::value("Command create_local_shell not allowed by ACL"));
  // Three calls were made and two counted: the refused one was stopped before it reached the
  // callback.
  EXPECT_EQ(own_calls, 2);

  struct Case {
    const char* cmd;
    const char* window;
    const std::string* url;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"plugin:app|version", "main", &app, true},
                                         {"plugin:os|platform", "main", &app, true},
                                         {"plugin:app|version", "splashscreen", &splash, false},
                                         {"plugin:window|minimize", "main", &app, false},
                                         {"plugin:os|hostname", "main", &app, false}}) {
    auto o = Invoke(handler, c.cmd, c.window, c.window, *c.url);
    // A refusal counts as handled, since the caller did get an answer. Only a command that the
    // plugin itself does not know comes back unhandled, as further down.
    EXPECT_TRUE(o.handled) << c.cmd;
    EXPECT_EQ(o.ok, c.ok) << c.cmd << " from " << c.window;
    if (!c.ok) {
      EXPECT_EQ(o.value, json::value(std::string("Command ") + c.cmd + " not allowed by ACL"));
    }
  }
  // This text has to change together with the version that the app plugin reports.
  EXPECT_EQ(Invoke(handler, "plugin:app|version", "main", "main", app).value,
            json::value("0.0.12"));

  // The grant allows the command itself, so this refusal comes from the plugin, whose scope lists
  // no program. The different wording shows which of the two layers said no.
  auto execute = Invoke(handler, "plugin:shell|execute", "main", "main", app, {{"program", "sh"}});
  EXPECT_FALSE(execute.ok);
  EXPECT_EQ(execute.value, json::value("program not allowed on the configured shell scope: sh"));

  auto open =
      Invoke(handler, "plugin:shell|open", "main", "main", app, {{"path", "file:///etc/passwd"}});
  EXPECT_FALSE(open.ok);

  // Granted keys that name no command reach the plugin and are not found there.
  EXPECT_FALSE(Invoke(handler, "plugin:fs|scope-app-index", "main", "main", app).handled);

  // A path outside the scope: answered on a thread of its own with the refusal.
  auto plugin = (*ctx)->plugins.at("fs");
  // The plugin is called directly with an empty grant, so the refusal can only come from the path
  // scope it was given when it was built.
  Granted g;
  auto fs = test::Call(*plugin, "read_text_file", {{"path", "/etc/passwd"}}, g);
  EXPECT_FALSE(fs.ok);
  EXPECT_EQ(fs.value, json::value("forbidden path: /etc/passwd"));
}

}  // namespace
}  // namespace zx::desktop

namespace zx::desktop {
namespace {

TEST(CtxSystemPlugins, LaunchAtLoginAndFiles) {
  test::TempDir dir;
  // The autostart folder does not exist yet, so enabling has to create it along with the entry.
  // The state is kept in that file: is_enabled turns true once it is written and false again after
  // disable.
  auto autostart = MakeAutostartPlugin(dir.path() + "/autostart/zephranox.desktop");
  EXPECT_EQ(test::Call(*autostart, "is_enabled", {}).value, json::value(false));
  ASSERT_TRUE(test::Call(*autostart, "enable", {}).ok);
  EXPECT_EQ(test::Call(*autostart, "is_enabled", {}).value, json::value(true));
  auto entry = zx::ReadFile(dir.path() + "/autostart/zephranox.desktop");
  ASSERT_TRUE(entry.ok());
  // The flag in the entry lets the program tell a start at login from a start by the user.
  EXPECT_NE(entry->find("--auto-launch"), std::string::npos);
  ASSERT_TRUE(test::Call(*autostart, "disable", {}).ok);
  EXPECT_EQ(test::Call(*autostart, "is_enabled", {}).value, json::value(false));

  ScopeValues s;
  // A single pattern covers everything below the temporary folder, which stands in as home, so the
  // calls below succeed or fail by place alone.
  s.allow.push_back(json::value("$HOME/**"));
  auto scope = std::make_shared<PathScope>(s, BaseFolders{dir.path(), "", "", ""});
  auto fs = MakeFsPlugin(scope);
  const std::string file = dir.path() + "/notes/a.txt";
  ASSERT_TRUE(test::Call(*fs, "mkdir", {{"path", dir.path() + "/notes"}}).ok);
  ASSERT_TRUE(test::Call(*fs, "write_text_file", {{"path", file}, {"data", "hello"}}).ok);
  EXPECT_EQ(test::Call(*fs, "read_text_file", {{"path", file}}).value, json::value("hello"));
  EXPECT_EQ(test::Call(*fs, "exists", {{"path", file}}).value, json::value(true));
  auto outside =
      test::Call(*fs, "write_text_file", {{"path", "/tmp/zx-not-allowed.txt"}, {"data", "x"}});
  EXPECT_FALSE(outside.ok);
  EXPECT_EQ(outside.value, json::value("forbidden path: /tmp/zx-not-allowed.txt"));
  // The source is permitted and only the target climbs out of the home folder, so the refusal must
  // come before anything is moved.
  auto rename_out =
      test::Call(*fs, "rename", {{"oldPath", file}, {"newPath", dir.path() + "/../escape.txt"}});
  EXPECT_FALSE(rename_out.ok);
  EXPECT_TRUE(zx::ReadFile(file).ok());  // nothing moved
}

}  // namespace
}  // namespace zx::desktop
