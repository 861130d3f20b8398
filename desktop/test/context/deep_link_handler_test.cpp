// The handler entry of "zephranox:" addresses on Linux, in a temporary home: what is written,
// what is kept of the user's own associations, and that the start never fails on it.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zx/base/atomic_file.h"
#include "zx/desktop/context.h"
#include "zx/desktop/deep_link.h"

namespace zx::desktop {
namespace {

// Points HOME and the XDG folders into a temporary folder for one test.
class CtxDeepLinkHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", data().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  std::string data() const { return dir_.path() + "/data"; }
  std::string config() const { return dir_.path() + "/config"; }
  std::string entry() const { return data() + "/applications/zephranox-handler.desktop"; }
  std::string mimeapps() const { return config() + "/mimeapps.list"; }
  static ino_t Inode(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  test::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(CtxDeepLinkHandler, WritesTheEntryAndTheDefaultOnce) {
  ASSERT_TRUE(RegisterLinuxDeepLinkHandler("/opt/zephranox/zephranox").ok());
  EXPECT_EQ(zx::ReadFile(entry()).value(),
            "[Desktop Entry]\nType=Application\nName=ZephraNox Protocol\n"
            "Exec=/opt/zephranox/zephranox %u\nTerminal=false\nNoDisplay=true\n"
            "MimeType=x-scheme-handler/zephranox;\n");
  EXPECT_EQ(zx::ReadFile(mimeapps()).value(),
            "[Default Applications]\nx-scheme-handler/zephranox=zephranox-handler.desktop\n");
  // Every later start finds both as they should be and writes nothing.
  const ino_t a = Inode(entry()), b = Inode(mimeapps());
  ASSERT_TRUE(RegisterLinuxDeepLinkHandler("/opt/zephranox/zephranox").ok());
  EXPECT_EQ(Inode(entry()), a);
  EXPECT_EQ(Inode(mimeapps()), b);
  // A moved executable is written anew.
  ASSERT_TRUE(RegisterLinuxDeepLinkHandler("/usr/bin/zephranox").ok());
  EXPECT_NE(zx::ReadFile(entry())->find("Exec=/usr/bin/zephranox %u\n"), std::string::npos);
}

TEST_F(CtxDeepLinkHandler, KeepsTheUsersOwnAssociations) {
  struct Case {
    std::string before, after;
  };
  const std::string ours = "x-scheme-handler/zephranox=zephranox-handler.desktop\n";
  for (const auto& c : std::vector<Case>{
           // Another handler of our scheme gives way; everything else stays as it was.
           {"[Added Associations]\ntext/plain=a.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/zephranox=old.desktop\ntext/html=b.desktop\n",
            "[Added Associations]\ntext/plain=a.desktop;\n\n[Default Applications]\n" + ours +
                "text/html=b.desktop\n"},
           // The entry goes into the existing section.
           {"[Default Applications]\ntext/html=b.desktop\n\n[Removed Associations]\nx=y\n",
            "[Default Applications]\n" + ours +
                "text/html=b.desktop\n\n[Removed Associations]\nx=y\n"},
           // No section yet; a last line without its newline.
           {"[Added Associations]\ntext/plain=a.desktop;",
            "[Added Associations]\ntext/plain=a.desktop;\n\n[Default Applications]\n" + ours},
       }) {
    std::filesystem::create_directories(config());
    ASSERT_TRUE(WriteFileAtomic(mimeapps(), c.before).ok());
    ASSERT_TRUE(RegisterLinuxDeepLinkHandler("/opt/z/zephranox").ok());
    EXPECT_EQ(zx::ReadFile(mimeapps()).value(), c.after);
  }
  // A linked list file (kept with the user's dotfiles) stays a link.
  ASSERT_TRUE(WriteFileAtomic(dir_.path() + "/dotfiles-mimeapps", "[Default Applications]\n").ok());
  std::filesystem::remove(mimeapps());
  std::filesystem::create_symlink(dir_.path() + "/dotfiles-mimeapps", mimeapps());
  ASSERT_TRUE(RegisterLinuxDeepLinkHandler("/opt/z/zephranox").ok());
  EXPECT_TRUE(std::filesystem::is_symlink(mimeapps()));
  EXPECT_EQ(zx::ReadFile(dir_.path() + "/dotfiles-mimeapps").value(),
            "[Default Applications]\n" + ours);
}

TEST_F(CtxDeepLinkHandler, ExecutablePathsAreQuotedOnlyWhereTheyMustBe) {
  struct Case {
    std::string exe, exec;
  };
  for (const auto& c : std::vector<Case>{
           // A plain path stays plain: xdg-open without a desktop cannot run a quoted one.
           {"/home/me/src/zephranox/build/desktop/zephranox",
            "/home/me/src/zephranox/build/desktop/zephranox"},
           {"/opt/z-1.0/a_b+c@d=e,f/zephranox", "/opt/z-1.0/a_b+c@d=e,f/zephranox"},
           {"/opt/50%/zephranox", "/opt/50%%/zephranox"},
           // A reserved character quotes the path, escaped inside the quotes.
           {"/opt/My Apps/zephranox", "\"/opt/My Apps/zephranox\""},
           {"/opt/~z/zephranox", "\"/opt/~z/zephranox\""},
           {"/opt/My \"Apps\"/$x/50%/a\\b/zephranox",
            "\"/opt/My \\\\\"Apps\\\\\"/\\\\$x/50%%/a\\\\\\\\b/zephranox\""},
       }) {
    ASSERT_TRUE(RegisterLinuxDeepLinkHandler(c.exe).ok());
    EXPECT_NE(zx::ReadFile(entry())->find("\nExec=" + c.exec + " %u\n"), std::string::npos)
        << c.exe << ":\n"
        << *zx::ReadFile(entry());
  }
  std::filesystem::remove(entry());
  EXPECT_FALSE(RegisterLinuxDeepLinkHandler("/opt/z\nExec=/bin/evil").ok());
  EXPECT_FALSE(RegisterLinuxDeepLinkHandler("relative/zephranox").ok());
  EXPECT_FALSE(std::filesystem::exists(entry()));
}

// xdg-open without a desktop environment (under a plain window manager such as openbox) reads
// the entry's Exec line itself: the program it names must start, with the link.
TEST_F(CtxDeepLinkHandler, XdgOpenWithoutADesktopRunsTheEntry) {
  const std::string bin = dir_.path() + "/opt/zephranox-1.0";
  const std::string opened = dir_.path() + "/opened";
  std::filesystem::create_directories(bin);
  ASSERT_TRUE(
      WriteFileAtomic(bin + "/zephranox", "#!/bin/sh\necho \"$@\" > '" + opened + "'\n").ok());
  std::filesystem::permissions(bin + "/zephranox", std::filesystem::perms::owner_all);
  ASSERT_TRUE(RegisterLinuxDeepLinkHandler(bin + "/zephranox").ok());
  const std::string command =
      "env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION -u "
      "GNOME_DESKTOP_SESSION_ID "
      "-u WAYLAND_DISPLAY DISPLAY=:999 XDG_DATA_DIRS='" +
      dir_.path() + "/none' xdg-open 'zephranox://open?cluster=dev' >'" + dir_.path() +
      "/xdg-open.log' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << *zx::ReadFile(dir_.path() + "/xdg-open.log");
  std::string got;
  for (int i = 0; i < 200 && got.empty(); ++i) {
    if (auto t = zx::ReadFile(opened)) got = *t;
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(got, "zephranox://open?cluster=dev\n");
}

// An installed copy is told by its prefix: <prefix>/lib/<folder>/<exe> beside
// <prefix>/share/applications/<id>.desktop that handles the scheme.
TEST_F(CtxDeepLinkHandler, AnInstalledCopyFindsItsPackagedEntry) {
  const std::string prefix = dir_.path() + "/usr";
  const std::string apps = prefix + "/share/applications";
  std::filesystem::create_directories(apps);
  const std::string id = "com.zephranox.desktop";
  ASSERT_TRUE(WriteFileAtomic(apps + "/" + id + ".desktop",
                              "[Desktop Entry]\nExec=zephranox %U\n"
                              "MimeType=x-scheme-handler/zephranox;\n")
                  .ok());
  EXPECT_EQ(PackagedDesktopEntry(prefix + "/lib/zephranox/zephranox", id),
            apps + "/" + id + ".desktop");
  // A build tree, or an entry that does not take the links, is no installed copy.
  EXPECT_EQ(PackagedDesktopEntry(dir_.path() + "/build/desktop/zephranox", id), std::nullopt);
  EXPECT_EQ(PackagedDesktopEntry(prefix + "/lib/zephranox/zephranox", "other.app"), std::nullopt);
  ASSERT_TRUE(
      WriteFileAtomic(apps + "/" + id + ".desktop", "[Desktop Entry]\nExec=zephranox\n").ok());
  EXPECT_EQ(PackagedDesktopEntry(prefix + "/lib/zephranox/zephranox", id), std::nullopt);
}

TEST_F(CtxDeepLinkHandler, TheStartRegistersAndNeverFailsOnIt) {
  AttachBuiltInContext(zx::app::AppHandle{});
  auto text = zx::ReadFile(entry());
  ASSERT_TRUE(text.ok()) << text.error().what();
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text->find("Exec=" + exe + " %u"), std::string::npos);
  EXPECT_TRUE(zx::ReadFile(mimeapps()).ok());

  // A data folder that cannot be made: logged, and the start goes on.
  ASSERT_TRUE(WriteFileAtomic(dir_.path() + "/file", "").ok());
  ::setenv("XDG_DATA_HOME", (dir_.path() + "/file/data").c_str(), 1);
  EXPECT_FALSE(RegisterLinuxDeepLinkHandler(exe).ok());
  AttachBuiltInContext(zx::app::AppHandle{});
}

}  // namespace
}  // namespace zx::desktop
