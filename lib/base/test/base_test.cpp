#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "zx/base/atomic_file.h"
#include "zx/base/error_code.h"
#include "zx/base/metrics.h"
#include "zx/base/redact.h"
#include "zx/base/result.h"
#include "zx/base/signals.h"
#include "zx/base/split.h"

namespace fs = std::filesystem;

TEST(ErrorTest, WrapsCausesInOrder) {
  zx::Error inner("connection refused");
  zx::Error outer = inner.Wrap("failed to list namespaces");
  EXPECT_EQ(outer.what(), "failed to list namespaces: connection refused");
  EXPECT_EQ(outer.message(), "failed to list namespaces");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "connection refused");

  zx::Result<int> bad = zx::Error("nope").WithCode(zx::ErrorCode::kNotFound);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), zx::ErrorCode::kNotFound);
  EXPECT_THROW((void)bad.value(), std::logic_error);
}

TEST(ErrorTest, ErrnoValuesMapToCodes) {
  EXPECT_EQ(zx::Error("x").WithErrno(ENOENT).code(), zx::ErrorCode::kNotFound);
  EXPECT_EQ(zx::Error("x").WithErrno(EACCES).code(), zx::ErrorCode::kForbidden);
  EXPECT_EQ(zx::Error("x").WithErrno(EIO).code(), zx::ErrorCode::kIo);
  EXPECT_EQ(zx::Error("x").WithErrno(EIO).sys_errno(), EIO);
  EXPECT_EQ(zx::ErrorCodeName(zx::ErrorCode::kDeadlineExceeded), "deadline exceeded");
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zx-base-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(AtomicFileTest, NewFileGetsModeAndExistingKeepsIts) {
  const std::string path = dir_ + "/secret.yaml";
  ASSERT_TRUE(zx::WriteFileAtomic(path, "a: 1\n", {.mode = 0600}).ok());
  EXPECT_EQ(*zx::ReadFile(path), "a: 1\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));

  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(zx::WriteFileAtomic(path, "a: 2\n").ok());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(*zx::ReadFile(path), "a: 2\n");

  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(AtomicFileTest, ConcurrentWritersNeverTearTheFile) {
  const std::string path = dir_ + "/f";
  std::vector<std::thread> writers;
  for (int i = 0; i < 16; ++i) {
    writers.emplace_back([&, i] {
      std::string body(4096, static_cast<char>('a' + i));
      for (int k = 0; k < 20; ++k) ASSERT_TRUE(zx::WriteFileAtomic(path, body).ok());
    });
  }
  for (auto& t : writers) t.join();
  auto got = zx::ReadFile(path);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 4096u);
  EXPECT_EQ(got->find_first_not_of((*got)[0]), std::string::npos);
}

TEST_F(AtomicFileTest, ErrorsAreValues) {
  auto missing = zx::ReadFile(dir_ + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), zx::ErrorCode::kNotFound);
  EXPECT_FALSE(zx::WriteFileAtomic(dir_ + "/no/such/dir/f", "x").ok());
}

TEST_F(AtomicFileTest, RegularFileReadStopsAtTheTypeAndTheSize) {
  ASSERT_TRUE(zx::WriteFileAtomic(dir_ + "/full", std::string(64, 'x')).ok());
  ASSERT_TRUE(zx::WriteFileAtomic(dir_ + "/over", std::string(65, 'x')).ok());
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ + "/zero");
  using zx::ErrorCode;
  const struct {
    std::string path;
    ErrorCode code;
  } cases[] = {
      {dir_ + "/full", ErrorCode::kNone},           {dir_ + "/over", ErrorCode::kTooLarge},
      {dir_ + "/fifo", ErrorCode::kNotRegularFile}, {dir_ + "/zero", ErrorCode::kNotRegularFile},
      {dir_, ErrorCode::kNotRegularFile},           {dir_ + "/none", ErrorCode::kNotFound},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto got = zx::ReadRegularFile(tc.path, 64);
    if (tc.code == ErrorCode::kNone) {
      ASSERT_TRUE(got.ok()) << got.error().what();
      EXPECT_EQ(got->size(), 64u);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().code(), tc.code);
    }
  }
}

TEST_F(AtomicFileTest, SymlinkChainsEndInTheirTarget) {
  fs::create_directories(dir_ + "/a");
  fs::create_symlink("../b", dir_ + "/a/link");  // relative to its own folder
  fs::create_symlink(dir_ + "/c", dir_ + "/b");  // absolute, to a file not yet made
  fs::create_symlink("loop2", dir_ + "/loop1");
  fs::create_symlink("loop1", dir_ + "/loop2");
  EXPECT_EQ(fs::path(*zx::ResolveSymlinks(dir_ + "/a/link")).lexically_normal(),
            fs::path(dir_ + "/c"));
  EXPECT_EQ(*zx::ResolveSymlinks(dir_ + "/plain"), dir_ + "/plain");
  auto loop = zx::ResolveSymlinks(dir_ + "/loop1");
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.error().what().find("too many levels of symbolic links"), std::string::npos);
}

TEST_F(AtomicFileTest, MakeDirsCreatesMissingParentsAndKeepsExistingFolders) {
  const mode_t old_umask = ::umask(022);
  const std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(zx::MakeDirs(deep, 0700).ok());
  for (const std::string& p : {dir_ + "/a", dir_ + "/a/b", deep})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0700)) << p;

  // Folders that exist already are fine, and keep their own mode.
  ::chmod((dir_ + "/a").c_str(), 0755);
  EXPECT_TRUE(zx::MakeDirs(deep, 0700).ok());
  EXPECT_TRUE(zx::MakeDirs(dir_ + "/a/", 0700).ok());
  ASSERT_TRUE(zx::MakeDirs(dir_ + "/a/d", 0750).ok());
  EXPECT_EQ(fs::status(dir_ + "/a").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(dir_ + "/a/d").permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_TRUE(zx::MakeDirs("", 0700).ok());
  ::umask(old_umask);
}

TEST_F(AtomicFileTest, MakeDirsRefusesAFileInTheWay) {
  const std::string file = dir_ + "/f";
  ASSERT_TRUE(zx::WriteFileAtomic(file, "x").ok());
  for (const std::string& target : {file, file + "/sub", file + "/sub/deeper"}) {
    zx::Status s = zx::MakeDirs(target, 0755);
    ASSERT_FALSE(s.ok()) << target;
    EXPECT_EQ(s.error().what(), "mkdir " + file + ": not a directory") << target;
  }
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(SplitOnTest, PiecesBetweenSeparators) {
  using V = std::vector<std::string>;
  const struct {
    const char* text;
    V want;
  } cases[] = {{"", {}},
               {"a", {"a"}},
               {"a\nb\n", {"a", "b"}},  // a final separator starts no piece
               {"a\n\nb", {"a", "", "b"}},
               {"\n", {""}}};
  for (const auto& c : cases) EXPECT_EQ(zx::SplitOn(c.text, '\n'), c.want) << c.text;
  EXPECT_EQ(zx::SplitOn(std::string_view("x\0y", 3), '\0'), (V{"x", "y"}));
}

TEST(RedactTest, SecretFlagValuesNeverReachTheLog) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"kubectl", "get", "pods", "-n", "x"}, {"kubectl", "get", "pods", "-n", "x"}},
      {{"kubectl", "--token=abc", "get", "pods"}, {"kubectl", "--token=***", "get", "pods"}},
      {{"kubectl", "--token", "abc", "get"}, {"kubectl", "--token", "***", "get"}},
      {{"kubectl", "create", "secret", "generic", "s", "--from-literal=password=hunter2"},
       {"kubectl", "create", "secret", "generic", "s", "--from-literal=password=***"}},
      {{"helm", "repo", "add", "r", "u", "--password", "pw", "--username", "me"},
       {"helm", "repo", "add", "r", "u", "--password", "***", "--username", "me"}},
      // A trailing secret flag with no value, and anything after "--" (a command in a pod).
      {{"kubectl", "--password"}, {"kubectl", "--password"}},
      {{"kubectl", "exec", "p", "--", "app", "--token=x"},
       {"kubectl", "exec", "p", "--", "app", "--token=x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(zx::RedactArgs(c.args), c.want) << c.args.back();
}

TEST(RedactTest, ShellLinesLoseWholeQuotedValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"kubectl get pods", "kubectl get pods"},
      {"kubectl --token abc get pods", "kubectl --token *** get pods"},
      {"kubectl --token='a b c' get", "kubectl --token=*** get"},
      {"kubectl --password \"a \\\" b\" x", "kubectl --password *** x"},
      {"kubectl create secret generic s --from-literal='key=a b'",
       "kubectl create secret generic s --from-literal=key=***"},
      {"export KUBECONFIG=/k && kubectl --token=t1 get",
       "export KUBECONFIG=/k && kubectl --token=*** get"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(zx::RedactCommandLine(line), want) << line;
}

TEST(RedactTest, AddressesLoseTheirPasswords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:secret@charts.example/x?y=1", "https://user:***@charts.example/x?y=1"},
      {"https://token@charts.example", "https://***@charts.example"},
      {"https://u:p:q@h:8443", "https://u:***@h:8443"},
      {"https://charts.example/a@b", "https://charts.example/a@b"},  // an @ in the path
      {"not a url user:secret@x", "not a url user:secret@x"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(zx::RedactURLCredentials(url), want) << url;
}

TEST(MetricsTest, CounterCountsByLabelsAndRegistersOnce) {
  zx::metrics::Registry registry;
  auto c = std::make_shared<zx::metrics::CounterVec>("events_total", "help",
                                                     std::vector<std::string>{"a", "b"});
  ASSERT_TRUE(registry.Register(c).ok());
  auto again = registry.Register(std::make_shared<zx::metrics::CounterVec>(
      "events_total", "other", std::vector<std::string>{}));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), zx::ErrorCode::kAlreadyExists);
  EXPECT_EQ(registry.Find("events_total"), c);

  c->Inc({"Pod", "create"});
  c->Inc({"Pod", "create"});
  c->Inc({"Pod"});  // a missing value counts as empty
  EXPECT_EQ(c->Value({"Pod", "create"}), 2u);
  EXPECT_EQ(c->Value({"Pod", ""}), 1u);
  EXPECT_EQ(c->Value({"Node", "create"}), 0u);
}

TEST(SignalFanoutTest, EverySubscriberGetsEachSignal) {
  zx::SignalFanout fanout;
  std::vector<int> a, b;
  fanout.Subscribe([&](int s) { a.push_back(s); });
  auto id = fanout.Subscribe([&](int s) { b.push_back(s); });
  fanout.Deliver(15);
  fanout.Unsubscribe(id);
  fanout.Deliver(2);
  EXPECT_EQ(a, (std::vector<int>{15, 2}));
  EXPECT_EQ(b, (std::vector<int>{15}));
}
