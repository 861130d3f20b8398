// The handler entry of "zephranox:" addresses on Linux, in a temporary home: what is written,
// what is kept of the user's own associations, and that the start never fails on it.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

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
            "Exec=\"/opt/zephranox/zephranox\" %u\nTerminal=false\nNoDisplay=true\n"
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
  EXPECT_NE(zx::ReadFile(entry())->find("Exec=\"/usr/bin/zephranox\" %u\n"), std::string::npos);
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

TEST_F(CtxDeepLinkHandler, ExecutablePathsAreQuotedOrRefused) {
  ASSERT_TRUE(RegisterLinuxDeepLinkHandler("/opt/My \"Apps\"/$x/50%/a\\b/zephranox").ok());
  EXPECT_NE(zx::ReadFile(entry())->find(
                "Exec=\"/opt/My \\\\\"Apps\\\\\"/\\\\$x/50%%/a\\\\\\\\b/zephranox\" %u\n"),
            std::string::npos)
      << *zx::ReadFile(entry());
  std::filesystem::remove(entry());
  EXPECT_FALSE(RegisterLinuxDeepLinkHandler("/opt/z\nExec=/bin/evil").ok());
  EXPECT_FALSE(RegisterLinuxDeepLinkHandler("relative/zephranox").ok());
  EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(CtxDeepLinkHandler, TheStartRegistersAndNeverFailsOnIt) {
  AttachBuiltInContext(zx::app::AppHandle{});
  auto text = zx::ReadFile(entry());
  ASSERT_TRUE(text.ok()) << text.error().what();
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text->find("Exec=\"" + exe + "\" %u"), std::string::npos);
  EXPECT_TRUE(zx::ReadFile(mimeapps()).ok());

  // A data folder that cannot be made: logged, and the start goes on.
  ASSERT_TRUE(WriteFileAtomic(dir_.path() + "/file", "").ok());
  ::setenv("XDG_DATA_HOME", (dir_.path() + "/file/data").c_str(), 1);
  EXPECT_FALSE(RegisterLinuxDeepLinkHandler(exe).ok());
  AttachBuiltInContext(zx::app::AppHandle{});
}

}  // namespace
}  // namespace zx::desktop
