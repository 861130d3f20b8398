// The single-instance guard: a second launch of the same account hands its links to the first
// and ends; the socket they meet on is the account's own, and another account can neither
// pose as the running instance nor hand it links.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "zx/desktop/deep_link.h"
#include "zx/testing/other_user.h"

namespace zx::desktop {
namespace {

namespace fs = std::filesystem;

// A temporary folder, removed at the end.
struct TempFolder {
  fs::path path;
  explicit TempFolder(mode_t mode = 0700) {
    std::string templ = (fs::temp_directory_path() / "zx-instance-XXXXXX").string();
    if (::mkdtemp(templ.data())) path = templ;
    ::chmod(path.c_str(), mode);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// What the running instance was handed, in order.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> handovers;  // guarded by mu

  SingleInstance::Handover Sink() {
    return [this](std::vector<std::string> links) {
      std::lock_guard lock(mu);
      handovers.push_back(std::move(links));
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return handovers.size() >= n; });
  }
  std::vector<std::vector<std::string>> Get() {
    std::lock_guard lock(mu);
    return handovers;
  }
};

int BoundSocket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0)
    return -1;
  return fd;
}

TEST(CtxSingleInstance, SecondLaunchHandsOverItsLinks) {
  TempFolder dir;
  const fs::path socket = dir.path / "instance.sock";
  Received got;
  auto first = SingleInstance::Claim(socket, {}, got.Sink());
  ASSERT_TRUE(first.ok()) << first.error().what();
  ASSERT_NE(first->get(), nullptr);
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = SingleInstance::Claim(socket, {"zephranox://open?x=1", "/etc/passwd"}, nullptr);
  ASSERT_TRUE(second.ok()) << second.error().what();
  EXPECT_EQ(second->get(), nullptr);  // this launch should end
  // A plain second start hands over too, with no links.
  auto third = SingleInstance::Claim(socket, {}, nullptr);
  ASSERT_TRUE(third.ok()) << third.error().what();
  EXPECT_EQ(third->get(), nullptr);

  ASSERT_TRUE(got.WaitFor(2));
  EXPECT_EQ(got.Get(), (std::vector<std::vector<std::string>>{{"zephranox://open?x=1"}, {}}));
  EXPECT_EQ(CurrentDeepLinks(), std::vector<std::string>{"zephranox://open?x=1"});
}

// The file goes with its instance; one left by an instance that crashed, which nothing answers
// on, is taken over.
TEST(CtxSingleInstance, ReleasedOnDestructionAndStaleFilesAreTakenOver) {
  TempFolder dir;
  const fs::path socket = dir.path / "instance.sock";
  {
    auto a = SingleInstance::Claim(socket, {}, nullptr);
    ASSERT_TRUE(a.ok() && *a) << (a.ok() ? "" : a.error().what());
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));

  const int crashed = BoundSocket(socket);
  ASSERT_GE(crashed, 0);
  ::close(crashed);  // the file stays, and nothing listens
  ASSERT_TRUE(fs::exists(fs::symlink_status(socket)));
  Received got;
  auto b = SingleInstance::Claim(socket, {}, got.Sink());
  ASSERT_TRUE(b.ok()) << b.error().what();
  ASSERT_NE(b->get(), nullptr);
  auto c = SingleInstance::Claim(socket, {"zephranox://after"}, nullptr);
  ASSERT_TRUE(c.ok() && !*c);
  ASSERT_TRUE(got.WaitFor(1));

  // Something that is not a socket is not removed.
  b->reset();
  std::ofstream(socket) << "not a socket";
  auto d = SingleInstance::Claim(socket, {}, nullptr);
  EXPECT_FALSE(d.ok());
  EXPECT_TRUE(fs::is_regular_file(socket));
}

// An instance that no longer takes hand-overs (stopped, its window frozen) is told from one
// that does: each later launch says so within its limit, with the process, however many come,
// and none ends as if handed over.
TEST(CtxSingleInstance, AnInstanceThatDoesNotAnswerIsNamedAndNeverWaitedOnForGood) {
  TempFolder dir;
  const fs::path socket = dir.path / "instance.sock";
  const int hung = BoundSocket(socket);  // listens, never accepts
  ASSERT_GE(hung, 0);
  for (int i = 0; i < 12; ++i) {  // more than the listener's queue holds
    RunningInstance running;
    const auto before = std::chrono::steady_clock::now();
    auto claim = SingleInstance::Claim(socket, {"zephranox://open"}, nullptr, false, &running,
                                       std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_FALSE(claim.ok()) << "launch " << i << " ended as if handed over";
    EXPECT_EQ(claim.error().code(), ErrorCode::kDeadlineExceeded) << claim.error().what();
    EXPECT_LT(took, std::chrono::seconds(5)) << "launch " << i;
    EXPECT_NE(std::string(claim.error().what()).find("does not answer"), std::string::npos);
    // The process is told from the socket, or from the file beside it once the queue is full.
    if (running.pid != 0) {
      EXPECT_EQ(running.pid, ::getpid()) << "launch " << i;
    }
  }
  ::close(hung);
}

// A running instance answers with its process and display; the sink's own answer is awaited, so
// a window that never comes forward is not taken for one that did.
TEST(CtxSingleInstance, TheAnswerComesWhenTheSinkHasTakenTheHandOver) {
  TempFolder dir;
  const fs::path socket = dir.path / "instance.sock";
  ::setenv("DISPLAY", ":42", 1);
  auto first = SingleInstance::Claim(socket, {}, nullptr);
  ASSERT_TRUE(first.ok() && *first) << (first.ok() ? "" : first.error().what());

  RunningInstance running;
  auto handed = SingleInstance::Claim(socket, {}, nullptr, false, &running);
  ASSERT_TRUE(handed.ok() && !*handed) << (handed.ok() ? "not handed" : handed.error().what());
  EXPECT_EQ(running.pid, ::getpid());
  EXPECT_EQ(running.display, ":42");

  // A sink that keeps the hand-over without taking it: the launch is told it was not answered.
  std::mutex mu;
  std::vector<std::function<void()>> kept;
  SetDeepLinkSink([&](const std::vector<std::string>&, std::function<void()> taken) {
    std::lock_guard lock(mu);
    kept.push_back(std::move(taken));
  });
  auto unanswered = SingleInstance::Claim(socket, {}, nullptr, false, nullptr,
                                          std::chrono::milliseconds(300));
  ASSERT_FALSE(unanswered.ok());
  EXPECT_EQ(unanswered.error().code(), ErrorCode::kDeadlineExceeded);
  // A sink that takes it later, within the limit, is answered.
  SetDeepLinkSink([&](const std::vector<std::string>&, std::function<void()> taken) {
    std::thread([taken = std::move(taken)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      taken();
    }).detach();
  });
  auto late = SingleInstance::Claim(socket, {}, nullptr);
  EXPECT_TRUE(late.ok() && !*late) << (late.ok() ? "not handed" : late.error().what());
  SetDeepLinkSink(nullptr);
  {
    std::lock_guard lock(mu);
    kept.clear();
  }
  ::unsetenv("DISPLAY");
}

// A folder whose path is longer than a socket address holds keeps the guard: the second launch
// hands over as usual, and the file is still the account's own, mode 0600.
TEST(CtxSingleInstance, ALongFolderPathKeepsTheGuard) {
  TempFolder dir;
  fs::path deep = dir.path;
  while (deep.string().size() < 140) deep /= "a-rather-long-folder-name";
  fs::create_directories(deep);
  const fs::path socket = deep / "instance.sock";
  Received got;
  auto first = SingleInstance::Claim(socket, {}, got.Sink());
  ASSERT_TRUE(first.ok() && *first) << (first.ok() ? "" : first.error().what());
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = SingleInstance::Claim(socket, {"zephranox://long"}, nullptr);
  ASSERT_TRUE(second.ok() && !*second) << (second.ok() ? "not handed" : second.error().what());
  ASSERT_TRUE(got.WaitFor(1));
  first->reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

fs::path PlaceOrNone() {
  auto p = DefaultInstanceSocket();
  return p ? *p : fs::path();
}

class InstanceSocketPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home_.path.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  TempFolder home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(InstanceSocketPlace, TheRuntimeFolderOrAPrivateFolderInTheHome) {
  TempFolder runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
  EXPECT_EQ(PlaceOrNone(), runtime.path / "zephranox" / "instance.sock");

  const fs::path own = home_.path / ".cache" / "zephranox" / "run";
  // A runtime folder others may enter is not used; nor is none at all.
  ::chmod(runtime.path.c_str(), 0755);
  EXPECT_EQ(PlaceOrNone(), own / "instance.sock");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(PlaceOrNone(), own / "instance.sock");
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link in its place is refused, naming the folder.
  fs::remove(own);
  fs::create_directory_symlink(runtime.path, own);
  auto refused = DefaultInstanceSocket();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(std::string(refused.error().what()).find(own.string() + " is not private"),
            std::string::npos)
      << refused.error().what();
}

// Another account made the folder of the old place under the temporary folder first: the
// instance socket is not there, and the guard works as ever.
TEST_F(InstanceSocketPlace, AFolderAnotherAccountMadeUnderTmpFirstChangesNothing) {
  ZX_SKIP_UNLESS_OTHER_USER();
  TempFolder tmp(01777);
  ::setenv("TMPDIR", tmp.path.c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  const fs::path old = tmp.path / ("zephranox-" + std::to_string(::getuid()));
  auto stranger = zx::testing::OtherUserProcess::Start([&old](int fd) {
    if (::mkdir(old.c_str(), 0777) != 0) return 2;
    ::chmod(old.c_str(), 0777);
    zx::testing::WriteLine(fd, "made");
    return 0;
  });
  ASSERT_TRUE(stranger.ok()) << stranger.error().what();
  ASSERT_EQ((*stranger)->ReadLine(), "made");
  ASSERT_EQ((*stranger)->Wait(), 0);

  auto socket = DefaultInstanceSocket();
  ASSERT_TRUE(socket.ok()) << socket.error().what();
  EXPECT_EQ(*socket, home_.path / ".cache" / "zephranox" / "run" / "instance.sock");
  Received got;
  auto first = SingleInstance::Claim(*socket, {}, got.Sink());
  ASSERT_TRUE(first.ok() && *first) << (first.ok() ? "not first" : first.error().what());
  auto second = SingleInstance::Claim(*socket, {"zephranox://second"}, nullptr);
  ASSERT_TRUE(second.ok() && !*second);
  ASSERT_TRUE(got.WaitFor(1));
  EXPECT_TRUE(fs::is_empty(old));
}

// Another account binds the name first: it is not trusted, and gets nothing.
TEST(CtxSingleInstance, ASocketOfAnotherAccountIsNeitherTrustedNorHandedLinks) {
  ZX_SKIP_UNLESS_OTHER_USER();
  TempFolder dir(0777);
  const fs::path socket = dir.path / "instance.sock";
  auto stranger = zx::testing::OtherUserProcess::Start([&socket](int fd) {
    const int s = BoundSocket(socket);
    if (s < 0) return 2;
    ::chmod(socket.c_str(), 0666);
    zx::testing::WriteLine(fd, "ready");
    char go[8];
    if (::read(fd, go, sizeof go) <= 0) return 3;
    // What arrived meanwhile, taken without waiting.
    ::fcntl(s, F_SETFL, O_NONBLOCK);
    std::string got;
    for (int c; (c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(c)) {
      char buf[512];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
    }
    zx::testing::WriteLine(fd, "got:" + got);
    return 0;
  });
  ASSERT_TRUE(stranger.ok()) << stranger.error().what();
  ASSERT_EQ((*stranger)->ReadLine(), "ready");

  auto claim = SingleInstance::Claim(socket, {"zephranox://cluster/prod"}, nullptr);
  ASSERT_FALSE(claim.ok());
  EXPECT_NE(std::string(claim.error().what()).find("another account"), std::string::npos)
      << claim.error().what();
  (*stranger)->Send("go");
  EXPECT_EQ((*stranger)->ReadLine(), "got:");
  EXPECT_EQ((*stranger)->Wait(), 0);
}

// Another account reaches the running instance (its file made reachable on purpose): what it
// sends is dropped, and the account's own launches are still served.
TEST(CtxSingleInstance, LinksFromAnotherAccountAreRefused) {
  ZX_SKIP_UNLESS_OTHER_USER();
  TempFolder dir(0777);
  const fs::path socket = dir.path / "instance.sock";
  Received got;
  auto first = SingleInstance::Claim(socket, {}, got.Sink());
  ASSERT_TRUE(first.ok() && *first) << (first.ok() ? "" : first.error().what());
  ::chmod(socket.c_str(), 0666);

  auto stranger = zx::testing::OtherUserProcess::Start([&socket](int) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof(a.sun_path) - 1);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;
    // The instance may drop the connection before this is sent: the send may then fail.
    const std::string links = "\nzephranox://cluster/evil\n";
    (void)::send(c, links.data(), links.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    char buf[16];
    while (::read(c, buf, sizeof buf) > 0) {
    }
    return 0;
  });
  ASSERT_TRUE(stranger.ok()) << stranger.error().what();
  EXPECT_EQ((*stranger)->Wait(), 0);

  // The account's own launch comes after the stranger's, on the same sequence of hand-overs.
  auto second = SingleInstance::Claim(socket, {"zephranox://cluster/dev"}, nullptr);
  ASSERT_TRUE(second.ok() && !*second) << (second.ok() ? "" : second.error().what());
  ASSERT_TRUE(got.WaitFor(1));
  EXPECT_EQ(got.Get(), (std::vector<std::vector<std::string>>{{"zephranox://cluster/dev"}}));
}

TEST(CtxDeepLinks, FromArguments) {
  char a0[] = "zephranox", a1[] = "--auto-launch", a2[] = "zephranox://cluster/x",
       a3[] = "zephranox:";
  char* argv[] = {a0, a1, a2, a3};
  EXPECT_EQ(DeepLinksIn(4, argv), std::vector<std::string>{"zephranox://cluster/x"});
}

}  // namespace
}  // namespace zx::desktop
