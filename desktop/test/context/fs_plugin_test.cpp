// The file access plugin: every granted command, the path scope (no way out of it), open files
// owned by their page, whole-file writes and watches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fake_app.h"
#include "test_support.h"
#include "zx/base/atomic_file.h"
#include "zx/desktop/plugins/minisign.h"
#include "zx/desktop/plugins/plugins.h"
#include "zx/desktop/plugins/resources.h"

namespace zx::desktop {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// A home folder with the grant's own path scope, and a folder outside it.
class CtxFsPlugin : public ::testing::Test {
 protected:
  // The scope comes from the built-in manifests and capabilities, so the tests judge paths by the
  // real grant, with its base folders moved into a temporary folder. The two seeded files hold
  // known texts, "outside" and "hidden", which tests read back after refused calls to prove that
  // nothing was written to them.
  void SetUp() override {
    home_ = dir_.path() + "/home";
    out_ = dir_.path() + "/outside";
    fs::create_directories(home_ + "/Documents");
    fs::create_directories(home_ + "/.kube");
    fs::create_directories(home_ + "/proj/.git");
    fs::create_directories(out_ + "/sub");
    ASSERT_TRUE(WriteFileAtomic(out_ + "/secret", "outside").ok());
    ASSERT_TRUE(WriteFileAtomic(home_ + "/proj/.git/config", "hidden").ok());
    auto manifests = BuiltInManifests();
    auto caps = BuiltInCapabilities();
    ASSERT_TRUE(manifests.ok() && caps.ok());
    auto grant = Resolve(*manifests, *caps);
    ASSERT_TRUE(grant.ok()) << grant.error().what();
    grant_ = *grant;
    // The base folders go in as home, documents, desktop, downloads. Desktop and Downloads are
    // only named here and do not exist on disk, so a test that needs them must create them first.
    auto scope = std::make_shared<PathScope>(
        grant_.global_scopes.at("fs"),
        BaseFolders{home_, home_ + "/Documents", home_ + "/Desktop", home_ + "/Downloads"});
    fs_ = MakeFsPlugin(scope);
  }

  // Every call goes through app_, so events sent by a watch land in fake_. The view says which
  // page is calling: handles and watches are tied to it, and a test passes another name to act as
  // a second page.
  test::Answer Call(const std::string& cmd, json::object args, const std::string& view = "main") {
    return test::CallWith(app_, *fs_, cmd, std::move(args), view);
  }
  // A failed call is recorded here but does not stop the test: the id becomes 0 and the calls that
  // use it then fail with messages of their own.
  std::uint64_t Rid(const test::Answer& a) {
    EXPECT_TRUE(a.ok) << a.value;
    return a.ok && a.value.is_number() ? a.value.to_number<std::uint64_t>() : 0;
  }
  // Data that does not decode turns into a marker text, so it shows up as a plain mismatch and an
  // empty result is never dereferenced.
  static std::string Text(const json::value& base64) {
    auto d = DecodeBase64(base64.as_string());
    return d ? *d : "<bad base64>";
  }

  test::TempDir dir_;
  std::string home_, out_;
  ResolvedGrant grant_;
  // The test keeps its own pointer to the fake so that it can read the events sent through app_.
  // It must stay declared before app_, which is built from it, because members are initialised in
  // the order of their declaration.
  std::shared_ptr<test::FakeApp> fake_ = std::make_shared<test::FakeApp>();
  zx::app::AppHandle app_{fake_};
  std::shared_ptr<Plugin> fs_;
};

// The commands are taken from the grant itself, so a newly granted command is tried without an
// edit to a list. A command that the plugin does not know, or whose arguments do not parse, would
// give some answer other than the two accepted ones.
TEST_F(CtxFsPlugin, EveryGrantedCommandIsAnswered) {
  int seen = 0;
  for (const auto& [key, entries] : grant_.allowed) {
    if (!key.starts_with("plugin:fs|")) continue;
    // The prefix is ten characters long, so "plugin:fs|read_file" becomes "read_file", the bare
    // name the plugin expects.
    std::string cmd = key.substr(10);
    if (cmd.starts_with("scope-")) continue;  // granted keys that name no command
    ++seen;
    const std::string path = out_ + "/secret";
    // One set of arguments serves all commands. Each path key carries the same outside file, so
    // the refusal reads the same whichever path a command judges first, and the made-up rid leads
    // handle commands to "resource not found".
    auto a = Call(cmd, {{"path", path},
                        {"paths", json::array{json::string(path)}},
                        {"oldPath", path},
                        {"newPath", path},
                        {"fromPath", path},
                        {"toPath", path},
                        {"rid", 999999},
                        {"len", 1},
                        {"offset", 0},
                        {"whence", 0},
                        {"data", "x"}});
    EXPECT_FALSE(a.ok) << cmd;
    EXPECT_TRUE(a.value == json::value("forbidden path: " + path) ||
                a.value == json::value("resource not found"))
        << cmd << ": " << a.value;
  }
  // Without this count a filter that matched nothing would let the loop pass with no call made. It
  // has to change along with the number of granted commands.
  EXPECT_EQ(seen, 24);
  EXPECT_EQ(zx::ReadFile(out_ + "/secret").value(), "outside");
}

// Tries 14 calls on each of 9 paths, 126 in all, and wants the same refusal each time. The message
// must name the path as it was given, not the place it resolves to.
TEST_F(CtxFsPlugin, NoPathLeavesTheScope) {
  ASSERT_EQ(::symlink((out_ + "/secret").c_str(), (home_ + "/to-secret").c_str()), 0);
  ASSERT_EQ(::symlink(out_.c_str(), (home_ + "/to-outside").c_str()), 0);
  // A relative link is resolved from the folder that holds it: from home/Documents,
  // "../../outside" climbs two levels and ends in the folder next to home.
  ASSERT_EQ(::symlink("../../outside", (home_ + "/Documents/up").c_str()), 0);
  const std::vector<std::string> paths = {
      home_ + "/../outside/secret",        // climbing
      home_ + "/Documents/../../outside",  // climbing from below
      home_ + "/to-secret",                // a link to a file outside
      home_ + "/to-outside/sub",           // through a linked folder
      home_ + "/Documents/up/secret",      // a relative link
      home_ + "/proj/.git/config",         // a hidden folder below the first level
      dir_.path() + "/HOME/x",             // another letter case is another folder
      "home/relative",                     // not absolute
      "/etc/passwd",
  };
  // Commands name their path differently (path, paths, fromPath, toPath), so each row builds its
  // own arguments around the path under test.
  struct Cmd {
    const char* name;
    std::function<json::object(const std::string&)> args;
  };
  // This file lies inside the scope and is the permitted side of both copy_file rows and of the
  // renames below, so a refusal there can only come from the other path.
  const std::string in = home_ + "/in.txt";
  ASSERT_TRUE(WriteFileAtomic(in, "in").ok());
  const std::vector<Cmd> cmds = {
      {"read_text_file",
       [](auto& p) {
         return json::object{{"path", p}};
       }},
      {"read_file",
       [](auto& p) {
         return json::object{{"path", p}};
       }},
      {"read_text_file_lines",
       [](auto& p) {
         return json::object{{"path", p}};
       }},
      {"write_text_file",
       [](auto& p) {
         return json::object{{"path", p}, {"data", "x"}};
       }},
      {"write_file",
       [](auto& p) {
         return json::object{{"path", p}, {"data", json::array{1}}};
       }},
      {"open",
       [](auto& p) {
         return json::object{{"path", p}};
       }},
      {"create",
       [](auto& p) {
         return json::object{{"path", p}};
       }},
      {"truncate",
       [](auto& p) {
         return json::object{{"path", p}};
       }},
      {"stat",
       [](auto& p) {
         return json::object{{"path", p}};
       }},
      {"exists",
       [](auto& p) {
         return json::object{{"path", p}};
       }},
      {"mkdir",
       [](auto& p) {
         // The folder to make lies one level below the tested path and does not exist yet, so the
         // scope has to judge a missing entry by where its parent leads.
         return json::object{{"path", p + "/d"}};
       }},
      {"watch",
       [](auto& p) {
         return json::object{{"paths", json::array{json::string(p)}}};
       }},
      {"copy_file",
       [&](auto& p) {
         return json::object{{"fromPath", in}, {"toPath", p}};
       }},
      {"copy_file",
       [&](auto& p) {
         // Here the permitted file is the target. If the copy went through, its text would change,
         // which the check for "in" at the end would show.
         return json::object{{"fromPath", p}, {"toPath", in}};
       }},
  };
  for (const auto& c : cmds) {
    for (const auto& p : paths) {
      // The exact message matters: several of these paths do not exist, and an ordinary "no such
      // file" error, or a false from exists, would already tell the page something about a place
      // outside its scope.
      auto a = Call(c.name, c.args(p));
      EXPECT_FALSE(a.ok) << c.name << " " << p;
      std::string given = c.name == std::string("mkdir") ? p + "/d" : p;
      EXPECT_EQ(a.value, json::value("forbidden path: " + given)) << c.name;
    }
  }
  // Calls on an entry itself judge the entry's place, not a link's target.
  for (const auto& p : {home_ + "/../outside/secret", home_ + "/to-outside/sub",
                        home_ + "/proj/.git/config", out_ + "/secret"}) {
    // The link home/to-secret is left out here because the entry itself lies in the home folder.
    // The path home/to-outside/sub stays in, since its parent folder is reached through a link and
    // so the entry lies outside.
    EXPECT_EQ(Call("lstat", {{"path", p}}).value, json::value("forbidden path: " + p));
    EXPECT_EQ(Call("remove", {{"path", p}}).value, json::value("forbidden path: " + p));
    // Each end of a rename is tried alone with a permitted path at the other end, so a check of
    // only one end would be noticed.
    EXPECT_EQ(Call("rename", {{"oldPath", p}, {"newPath", home_ + "/got"}}).value,
              json::value("forbidden path: " + p));
    EXPECT_EQ(Call("rename", {{"oldPath", in}, {"newPath", p}}).value,
              json::value("forbidden path: " + p));
  }
  // The answers alone do not prove that nothing happened: a call could act first and refuse
  // afterwards. The files, the outside folder and the absent home/got are therefore checked on
  // disk.
  EXPECT_EQ(zx::ReadFile(out_ + "/secret").value(), "outside");
  EXPECT_EQ(zx::ReadFile(home_ + "/proj/.git/config").value(), "hidden");
  EXPECT_EQ(zx::ReadFile(in).value(), "in");
  EXPECT_TRUE(fs::exists(out_ + "/sub"));
  EXPECT_FALSE(fs::exists(home_ + "/got"));
}

TEST_F(CtxFsPlugin, LinksAreEntriesForRemoveRenameAndLstat) {
  // A link in the home folder may point anywhere: the link itself is the user's to handle,
  // and handling it never touches its target.
  ASSERT_EQ(::symlink((out_ + "/secret").c_str(), (home_ + "/to-secret").c_str()), 0);
  ASSERT_EQ(::symlink(out_.c_str(), (home_ + "/to-outside").c_str()), 0);
  // The link points at a file outside the scope, so a call that followed it would be refused or
  // would describe a regular file. Success with isSymlink true shows that the entry itself was
  // examined.
  auto st = Call("lstat", {{"path", home_ + "/to-secret"}});
  ASSERT_TRUE(st.ok) << st.value;
  EXPECT_EQ(st.value.at("isSymlink"), json::value(true));
  ASSERT_TRUE(
      Call("rename", {{"oldPath", home_ + "/to-secret"}, {"newPath", home_ + "/moved"}}).ok);
  EXPECT_TRUE(fs::is_symlink(home_ + "/moved"));
  ASSERT_TRUE(Call("remove", {{"path", home_ + "/moved"}}).ok);
  // Even with recursive set, only the link may go. Descending into it would delete outside/sub and
  // outside/secret, which are checked a few lines below.
  ASSERT_TRUE(
      Call("remove", {{"path", home_ + "/to-outside"}, {"options", {{"recursive", true}}}}).ok);
  // is_symlink does not follow the entry, so false means that the link itself is gone, not merely
  // that its target is missing.
  EXPECT_FALSE(fs::is_symlink(home_ + "/moved"));
  EXPECT_FALSE(fs::is_symlink(home_ + "/to-outside"));
  EXPECT_EQ(zx::ReadFile(out_ + "/secret").value(), "outside");
  EXPECT_TRUE(fs::exists(out_ + "/sub"));
  // A link from outside into the home folder reads what it points at.
  ASSERT_EQ(::symlink((home_ + "/Documents").c_str(), (out_ + "/docs").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(home_ + "/Documents/n.txt", "note").ok());
  // The path as written lies outside the home folder. The call succeeds because the place it
  // resolves to, home/Documents/n.txt, is what the scope judges.
  EXPECT_EQ(Call("read_text_file", {{"path", out_ + "/docs/n.txt"}}).value, json::value("note"));
}

// Follows handles through the shared resource table: a handle is found only under the page that
// opened it, keeps its position between calls, and ends by Close for one id or CloseAll for the
// whole page.
TEST_F(CtxFsPlugin, OpenFilesBelongToTheirPage) {
  const std::string f = home_ + "/Documents/h.bin";
  auto rid = Rid(Call("create", {{"path", f}}));
  // Data may come as an array of byte values or as base64 text. These seven bytes spell "hello w"
  // and the next call adds "orld", which makes the 11 bytes that fstat reports below.
  auto w = Call("write", {{"rid", rid}, {"data", json::array{104, 101, 108, 108, 111, 32, 119}}});
  EXPECT_EQ(w.value, json::value(7));
  EXPECT_EQ(Call("write", {{"rid", rid}, {"data", Base64("orld")}}).value, json::value(4));
  EXPECT_EQ(Call("seek", {{"rid", rid}, {"offset", 0}, {"whence", 0}}).value, json::value(0));
  // Opened for writing only: reading fails, the handle stays.
  EXPECT_FALSE(Call("read", {{"rid", rid}, {"len", 5}}).ok);
  EXPECT_EQ(Call("fstat", {{"rid", rid}}).value.at("size"), json::value(11));
  // Cuts "hello world" down to "hello". The reads further down count on these five bytes.
  ASSERT_TRUE(Call("ftruncate", {{"rid", rid}, {"len", 5}}).ok);
  // Another page cannot reach the handle.
  EXPECT_EQ(Call("fstat", {{"rid", rid}}, "other").value, json::value("resource not found"));
  // After closing, the owner gets the same answer as a foreign page did, so the message does not
  // tell whether an id is closed or belongs to someone else.
  ASSERT_TRUE(ResourceTable::Shared().Close("main", rid));
  EXPECT_EQ(Call("fstat", {{"rid", rid}}).value, json::value("resource not found"));

  auto r = Rid(Call("open", {{"path", f}}));  // reading is the default
  auto got = Call("read", {{"rid", r}, {"len", 3}});
  ASSERT_TRUE(got.ok) << got.value;
  EXPECT_EQ(Text(got.value.at("data")), "hel");
  // The starting point may be given by name as well as by number. One byte before the end of five
  // is position 4, so the next read returns just "o" although 100 bytes are asked for, and the one
  // after it reports 0 bytes at the end of the file instead of an error.
  EXPECT_EQ(Call("seek", {{"rid", r}, {"offset", -1}, {"whence", "End"}}).value, json::value(4));
  got = Call("read", {{"rid", r}, {"len", 100}});
  EXPECT_EQ(Text(got.value.at("data")), "o");
  EXPECT_EQ(Call("read", {{"rid", r}, {"len", 100}}).value.at("nread"), json::value(0));
  EXPECT_FALSE(Call("write", {{"rid", r}, {"data", json::array{1}}}).ok);
  // Values out of range are refused as bad arguments, naming the field and the command, while the
  // handle stays open for the next call.
  EXPECT_EQ(Call("seek", {{"rid", r}, {"offset", 0}, {"whence", 7}}).value,
            json::value("invalid args `whence` for command `seek`"));
  EXPECT_EQ(Call("read", {{"rid", r}, {"len", -1}}).value,
            json::value("invalid args `len` for command `read`"));
  // The read handle was never closed by its id, so its absence afterwards shows that CloseAll took
  // it.
  ResourceTable::Shared().CloseAll("main");
  EXPECT_EQ(Call("read", {{"rid", r}, {"len", 1}}).value, json::value("resource not found"));

  struct OpenCase {
    json::object options;
    bool ok;
  };
  // The rows below share this one path and run in order: the fourth creates the file, so the fifth
  // fails with the very same options, and the last one opens a file that exists by then.
  const std::string missing = home_ + "/missing.txt";
  for (const auto& c :
       std::vector<OpenCase>{{{}, false},                  // reading a missing file
                             {{{"create", true}}, false},  // creating needs write access
                             {{{"append", true}, {"truncate", true}}, false},  // contradictory
                             {{{"write", true}, {"createNew", true}}, true},   // made
                             {{{"write", true}, {"createNew", true}}, false},  // already there
                             {{{"append", true}, {"create", true}}, true}}) {
    auto a = Call("open", {{"path", missing}, {"options", c.options}});
    EXPECT_EQ(a.ok, c.ok) << json::serialize(c.options) << " " << a.value;
    // The table is shared by the whole process, so handles opened in the loop are closed here and
    // do not outlive the test.
    if (a.ok) ResourceTable::Shared().Close("main", a.value.to_number<std::uint64_t>());
  }
}

TEST_F(CtxFsPlugin, WholeFilesAreReplacedAtOnce) {
  const std::string f = home_ + "/Documents/config.yaml";
  ASSERT_TRUE(Call("write_text_file", {{"path", f}, {"data", "old"}}).ok);
  // This descriptor stays bound to the old file even after another file takes over its name.
  // Writing in place would show through it: the read below would then return the 12 bytes of "new
  // contents" instead of 3.
  int old_fd = ::open(f.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  ASSERT_TRUE(Call("write_text_file", {{"path", f}, {"data", "new contents"}}).ok);
  // Filled with zeros so that the three bytes read are followed by a terminator, which the string
  // comparison needs.
  char buf[16] = {};
  // A reader of the old file still sees all of it: the new one took its place by rename.
  EXPECT_EQ(::read(old_fd, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "old");
  ::close(old_fd);
  EXPECT_EQ(zx::ReadFile(f).value(), "new contents");

  // The rows build on each other, and after is both the expected text and the starting point of
  // the next row. The refused createNew must leave the appended text alone, and "short" must
  // replace the longer text without leaving a tail.
  struct Case {
    json::object options;
    std::string data;
    bool ok;
    std::string after;
  };
  for (const auto& c : std::vector<Case>{
           {{{"append", true}}, "+1", true, "new contents+1"},
           {{{"createNew", true}}, "x", false, "new contents+1"},
           {{}, "short", true, "short"},
       }) {
    auto a = Call("write_text_file", {{"path", f}, {"data", c.data}, {"options", c.options}});
    EXPECT_EQ(a.ok, c.ok) << a.value;
    EXPECT_EQ(zx::ReadFile(f).value(), c.after);
  }
  // With create set to false a missing file is an error, and the failed call must not leave an
  // empty file behind.
  const std::string none = home_ + "/Documents/none.txt";
  EXPECT_FALSE(
      Call("write_text_file", {{"path", none}, {"data", "x"}, {"options", {{"create", false}}}})
          .ok);
  EXPECT_FALSE(fs::exists(none));
  ASSERT_TRUE(Call("write_file", {{"path", none}, {"data", json::array{0, 255, 10}}}).ok);
  // The length is given because a string built from the literal alone would end at its first byte,
  // which is zero.
  EXPECT_EQ(zx::ReadFile(none).value(), std::string("\0\xff\n", 3));

  ::chmod(f.c_str(), 0600);
  const std::string copy = home_ + "/copy.yaml";
  ASSERT_TRUE(Call("copy_file", {{"fromPath", f}, {"toPath", copy}}).ok);
  EXPECT_EQ(zx::ReadFile(copy).value(), "short");
  struct stat st {};
  ::stat(copy.c_str(), &st);
  // The copy takes over the permissions of its source, so a private file does not become readable
  // to others. The mask drops the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(Call("truncate", {{"path", copy}, {"len", 2}}).ok);
  EXPECT_EQ(zx::ReadFile(copy).value(), "sh");
  EXPECT_FALSE(Call("copy_file", {{"fromPath", home_ + "/Documents"}, {"toPath", copy}}).ok);
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(home_ + "/Documents"))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// The reader is a resource of the page: the first command opens it and returns its id, and each
// further call yields one line until done is true.
TEST_F(CtxFsPlugin, TextFileLinesOneByOne) {
  const std::string f = home_ + "/.kube/config";
  // Covers both line endings, an empty line and a last line without a newline. The folder .kube is
  // hidden but sits directly in the home folder, where the scope allows it, unlike proj/.git.
  ASSERT_TRUE(WriteFileAtomic(f, "a\r\nb\n\nlast").ok());
  auto rid = Rid(Call("read_text_file_lines", {{"path", f}}));
  std::vector<std::string> lines;
  // Five calls are enough, four lines and then done. The limit keeps the test from hanging if done
  // never came.
  for (int i = 0; i < 10; ++i) {
    auto a = Call("read_text_file_lines_next", {{"rid", rid}});
    ASSERT_TRUE(a.ok) << a.value;
    if (a.value.at("done").as_bool()) break;
    lines.emplace_back(a.value.at("line").as_string());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "last"}));
  // The reader is gone after its end.
  EXPECT_EQ(Call("read_text_file_lines_next", {{"rid", rid}}).value,
            json::value("resource not found"));
  EXPECT_FALSE(Call("read_text_file_lines", {{"path", home_ + "/nothing"}}).ok);
}

// Two pages watch the same folder, one flat and one recursive. Events arrive on their own time, so
// every step waits for the event it needs before it checks anything or makes the next change.
TEST_F(CtxFsPlugin, WatchesReportToTheirPage) {
  const std::string d = home_ + "/Documents";
  fs::create_directories(d + "/deep");
  auto flat = Rid(Call("watch", {{"paths", json::array{json::string(d)}},
                                 {"options", {{"recursive", false}, {"delayMs", 0}}}}));
  auto deep = Rid(Call(
      "watch",
      {{"paths", json::array{json::string(d)}}, {"options", {{"recursive", true}, {"delayMs", 0}}}},
      "other"));
  ASSERT_TRUE(WriteFileAtomic(d + "/deep/x.txt", "x").ok());
  ASSERT_TRUE(WriteFileAtomic(d + "/y.txt", "y").ok());
  // Looks for the folder in which something changed, not for the file: writing deep/x.txt is
  // expected as a path of d/deep, and y.txt as d.
  auto has = [](const std::vector<test::SentEvent>& ev, const std::string& view,
                const std::string& name, const std::string& path) {
    for (const auto& e : ev) {
      if (e.view != view || e.name != name) continue;
      for (const auto& p : e.payload.at("paths").as_array())
        if (p == json::value(path)) return true;
    }
    return false;
  };
  // The id of the watch is part of the event name, so a page with several watches can tell their
  // events apart.
  const std::string flat_event = "fs://watch/" + std::to_string(flat);
  const std::string deep_event = "fs://watch/" + std::to_string(deep);
  auto events = fake_->WaitFor([&](const auto& ev) {
    return has(ev, "main", flat_event, d) && has(ev, "other", deep_event, d + "/deep");
  });
  EXPECT_TRUE(has(events, "main", flat_event, d));
  EXPECT_TRUE(has(events, "other", deep_event, d + "/deep"));
  for (const auto& e : events) {
    if (e.name == flat_event) {
      // The flat watch must stay silent about what happens one level down, although the same
      // changes reached the recursive one.
      EXPECT_FALSE(has({e}, "main", flat_event, d + "/deep"));
    }
    EXPECT_TRUE(e.payload.at("type").is_string());
  }
  // A folder made after the start is watched too.
  auto count = [&](const std::vector<test::SentEvent>& ev) {
    std::size_t n = 0;
    for (const auto& e : ev) n += has({e}, "other", deep_event, d);
    return n;
  };
  const std::size_t before = count(fake_->Events());
  fs::create_directories(d + "/later");
  fake_->WaitFor([&](const auto& ev) { return count(ev) > before; });
  ASSERT_TRUE(WriteFileAtomic(d + "/later/z.txt", "z").ok());
  EXPECT_TRUE(has(
      fake_->WaitFor([&](const auto& ev) { return has(ev, "other", deep_event, d + "/later"); }),
      "other", deep_event, d + "/later"));
  // A folder moved in whole is already full when its watch is placed: what it holds is
  // reported as created in it, and later changes in it come as well.
  fs::create_directories(home_ + "/staged/inner");
  ASSERT_TRUE(WriteFileAtomic(home_ + "/staged/inner/w.txt", "w").ok());
  // Source and target lie in the same temporary folder, so the tree moves as a single entry and
  // its inner folder and file are not created anew at the target.
  fs::rename(home_ + "/staged", d + "/moved");
  EXPECT_TRUE(has(fake_->WaitFor([&](const auto& ev) {
    return has(ev, "other", deep_event, d + "/moved/inner");
  }), "other", deep_event, d + "/moved/inner"));
  // The inner folder has been reported once already. Only events past this position can prove that
  // the later write was noticed.
  const std::size_t seen = fake_->Events().size();
  ASSERT_TRUE(WriteFileAtomic(d + "/moved/inner/w.txt", "w2").ok());
  auto since = [&](const std::vector<test::SentEvent>& ev) {
    // The minimum keeps the start within the list: with seen at 9 and 11 events the last 2 remain,
    // and a shorter list gives an empty result.
    return std::vector<test::SentEvent>(ev.begin() + std::min(seen, ev.size()), ev.end());
  };
  EXPECT_TRUE(has(since(fake_->WaitFor([&](const auto& ev) {
    return has(since(ev), "other", deep_event, d + "/moved/inner");
  })), "other", deep_event, d + "/moved/inner"));

  // With a delay the changes of that time come together.
  auto slow = Rid(Call("watch", {{"paths", json::array{json::string(d + "/deep")}},
                                 {"options", {{"delayMs", 100}}}}));
  ASSERT_TRUE(WriteFileAtomic(d + "/deep/x.txt", "x2").ok());
  const std::string slow_event = "fs://watch/" + std::to_string(slow);
  events = fake_->WaitFor([&](const auto& ev) { return has(ev, "main", slow_event, d + "/deep"); });
  for (const auto& e : events)
    if (e.name == slow_event) {
      // Changes gathered during a delay may be of different kinds, so the merged event carries the
      // general type "any".
      EXPECT_EQ(e.payload.at("type"), json::value("any"));
    }

  // Only the page that started a watch can end it. The refused attempt leaves it running, as the
  // owner's own call on the next line still finds it.
  EXPECT_EQ(Call("unwatch", {{"rid", deep}}).value, json::value("resource not found"));
  EXPECT_TRUE(Call("unwatch", {{"rid", deep}}, "other").ok);
  EXPECT_TRUE(Call("unwatch", {{"rid", flat}}).ok);
  EXPECT_TRUE(Call("unwatch", {{"rid", slow}}).ok);
  EXPECT_EQ(Call("unwatch", {{"rid", flat}}).value, json::value("resource not found"));
  // A missing folder fails at once, so the page does not get an id for a watch that could report
  // nothing.
  EXPECT_FALSE(Call("watch", {{"paths", json::array{json::string(d + "/missing")}}}).ok);
}

}  // namespace
}  // namespace zx::desktop
