// The parts of the framework that need no display: invocations, runtime, states, logging.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <sstream>

#include <boost/json.hpp>

#include "zx/app/app.h"

namespace zx::app {
namespace {

// Held by shared_ptr because an invocation owns its responder: the answers must still be readable
// after both are gone.
struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<bool, boost::json::value>> answers;
};

class RecordingResponder : public Responder {
 public:
  explicit RecordingResponder(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  // Stores every call without filtering, so a second answer would show up as a second entry. The
  // lock is needed because workers may answer.
  void Answer(bool ok, const boost::json::value& value) override {
    std::lock_guard lock(r_->mutex);
    r_->answers.emplace_back(ok, value);
  }

 private:
  std::shared_ptr<Recorded> r_;
};

// The handle is empty, so these invocations work without a running application.
Invocation MakeInvocation(const std::string& name, std::shared_ptr<Recorded> r) {
  return Invocation(AppHandle(), name, boost::json::object{{"a", 1}},
                    CallerIdentity{"main", "main", "zxapp://localhost/"},
                    std::make_unique<RecordingResponder>(std::move(r)));
}

TEST(Invocation, AnswersExactlyOnce) {
  {
    auto r = std::make_shared<Recorded>();
    {
      Invocation inv = MakeInvocation("x", r);
      // Copies share one answered state: 42, given through the copy, wins, and the later calls on
      // the original are ignored.
      Invocation copy = inv;
      copy.Resolve(boost::json::value(42));
      inv.Reject(boost::json::value("late"));
      inv.Resolve(boost::json::value(43));
      EXPECT_TRUE(inv.answered());
    }
    // Both copies are destroyed by now, so this also shows that dropping an answered invocation
    // adds no rejection.
    ASSERT_EQ(r->answers.size(), 1u);
    EXPECT_TRUE(r->answers[0].first);
    EXPECT_EQ(r->answers[0].second, boost::json::value(42));
  }
  {
    // Dropped without an answer: the page is not left waiting.
    auto r = std::make_shared<Recorded>();
    { Invocation inv = MakeInvocation("read_from_pty", r); }
    // The rejection is already there when the scope ends: the destructor of the last copy makes
    // it, with no thread involved.
    ASSERT_EQ(r->answers.size(), 1u);
    EXPECT_FALSE(r->answers[0].first);
    EXPECT_EQ(r->answers[0].second,
              boost::json::value("command read_from_pty ended without an answer"));
  }
  {
    // Answered from many threads at once: still one answer.
    auto r = std::make_shared<Recorded>();
    // Each task below blocks until all eight have arrived, so fewer than eight workers would hang
    // the test.
    Runtime rt(8);
    {
      Invocation inv = MakeInvocation("race", r);
      std::latch go(8);
      std::vector<std::future<void>> fs;
      for (int i = 0; i < 8; ++i) {
        fs.push_back(rt.Spawn([inv, i, &go] {
          go.arrive_and_wait();
          inv.Resolve(boost::json::value(i));
        }));
      }
      // The tasks hold a reference to the latch, so they must finish before this scope ends.
      for (auto& f : fs) f.get();
    }
    // Any of the eight values may win, so only the count is checked.
    EXPECT_EQ(r->answers.size(), 1u);
  }
}

TEST(Runtime, RunsTasksAndSurvivesThrowingOnes) {
  Runtime rt(2);
  auto f = rt.Spawn([] { return 7; });
  EXPECT_EQ(f.get(), 7);
  // An exception in a spawned task is stored in its future and thrown again by get().
  auto thrown = rt.Spawn([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(thrown.get(), std::runtime_error);
  // Posted tasks have no future to carry the exception, so the runtime itself must catch it.
  for (int i = 0; i < 4; ++i) rt.Post([] { throw std::runtime_error("escaping"); });
  // Both workers still run tasks after that.
  std::latch both(2);
  // The two tasks wait for each other and so need two live workers at once. If a throw had ended
  // one, the test would hang here.
  auto a = rt.Spawn([&] {
    both.arrive_and_wait();
    return rt.OnWorkerThread();
  });
  auto b = rt.Spawn([&] {
    both.arrive_and_wait();
    return rt.OnWorkerThread();
  });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_FALSE(rt.OnWorkerThread());

  rt.Stop();
  std::atomic<bool> ran{false};
  // Work posted after Stop is discarded, not kept for later.
  rt.Post([&] { ran = true; });
  rt.Stop();  // idempotent
  EXPECT_FALSE(ran.load());
}

TEST(Runtime, StopIsBoundedWhenAWorkerIsStuck) {
  auto rt = std::make_unique<Runtime>(1);
  // Shared and captured by value, because the stuck worker may still read the flag after this test
  // has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::latch started(1);
  rt->Post([&started, release] {
    started.count_down();
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  // Makes sure that Stop meets a task that is already running, not one still in the queue.
  started.wait();
  auto t0 = std::chrono::steady_clock::now();
  // The wait is limited to 100 ms; the check below allows 2 s so that a slow machine does not fail
  // it.
  rt->Stop(std::chrono::milliseconds(100));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  rt.reset();  // the stuck worker keeps its io_context alive on its own
  release->store(true);
}

TEST(StateStore, OneInstancePerType) {
  // A and B have the same layout on purpose: the store tells them apart by type, not by content.
  struct A {
    int v;
  };
  struct B {
    int v;
  };
  StateStore s;
  EXPECT_EQ(s.Get<A>(), nullptr);
  EXPECT_TRUE(s.Manage(std::make_shared<A>(A{1})));
  // A second instance of a type is refused and the first one stays, so the value read below is
  // still 1.
  EXPECT_FALSE(s.Manage(std::make_shared<A>(A{2})));
  EXPECT_TRUE(s.Manage(std::make_shared<B>(B{3})));
  EXPECT_EQ(s.Get<A>()->v, 1);
  EXPECT_EQ(s.Get<B>()->v, 3);
}

TEST(Logging, DefaultLineFormat) {
  LogRecord r;
  r.level = LogLevel::kInfo;
  r.target = "app_lib";
  r.message = "App is ready!";
  std::tm tm{};
  // Years count from 1900 and months from 0, so 125 and 0 mean January 2025.
  tm.tm_year = 125;
  tm.tm_mon = 0;
  tm.tm_mday = 31;
  tm.tm_hour = 9;
  tm.tm_min = 15;
  tm.tm_sec = 2;
  // timegm reads the fields as UTC, so the expected line holds only if the format prints UTC. The
  // added 999 ms must be cut off, not rounded up to 09:15:03.
  r.time = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(999);
  EXPECT_EQ(DefaultLogFormat(r), "[2025-01-31][09:15:02][app_lib][INFO] App is ready!");
  const std::pair<LogLevel, const char*> names[] = {{LogLevel::kError, "ERROR"},
                                                    {LogLevel::kWarn, "WARN"},
                                                    {LogLevel::kDebug, "DEBUG"},
                                                    {LogLevel::kTrace, "TRACE"}};
  for (auto [l, n] : names) EXPECT_EQ(LogLevelName(l), n);
}

class CapturingTarget : public LogTarget {
 public:
  explicit CapturingTarget(std::vector<std::string>* lines) : lines_(lines) {}
  void Write(const LogRecord&, const std::string& line) override {
    lines_->push_back(line);
    // The nested record must not come back to the targets either: the test expects just its own
    // two lines in the file and in the captured list.
    Log(LogLevel::kInfo, "inner", "a target that logs must not deadlock");
  }

 private:
  // Not owned; the test detaches logging before the vector goes out of scope.
  std::vector<std::string>* lines_;
};

TEST(Logging, FileTargetReplacesLargeFilesAndAppendsToSmallOnes) {
  // The process id keeps test runs at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("zx_app_log_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto path = (dir / "logs" / "app.log").string();
  struct Case {
    std::size_t existing;
    bool kept;
  };
  // The limit is 40000 bytes and is inclusive: a file of exactly that size is kept, one byte more
  // is replaced. The kept one then grows to 40012 bytes with the two lines, so the size is not
  // enforced on these writes.
  for (Case c : {Case{0, true}, Case{30000, true}, Case{40000, true}, Case{40001, false},
                 Case{50000, false}}) {
    SCOPED_TRACE(c.existing);
    // With no existing file the "logs" folder is missing too, so the target has to create it.
    std::filesystem::remove_all(dir);
    if (c.existing) {
      std::filesystem::create_directories(dir / "logs");
      std::ofstream(path) << std::string(c.existing, 'x');
    }
    auto target = MakeFileLogTarget(path, 40000);
    ASSERT_TRUE(target.ok()) << target.error().what();
    std::vector<std::unique_ptr<LogTarget>> targets;
    targets.push_back(std::move(*target));
    std::vector<std::string> captured;
    targets.push_back(std::make_unique<CapturingTarget>(&captured));
    // A format without the time makes the file's content predictable to the byte.
    AttachLogging([](const LogRecord& r) { return r.target + "|" + r.message; },
                  std::move(targets));
    LogInfo("t", "one");
    LogError("t", "two");
    DetachLogging();
    LogInfo("t", "dropped");
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string expected = (c.kept ? std::string(c.existing, 'x') : "") + "t|one\nt|two\n";
    EXPECT_EQ(ss.str(), expected);
    EXPECT_EQ(captured, (std::vector<std::string>{"t|one", "t|two"}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask can only be read by setting it, so it is put back at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // A kept file got its mode from the test's own stream, so only files made by the target are
    // checked. With a mask of 022 the mode is 0644.
    if (!c.existing || !c.kept) {
      EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(AppHandle, EmptyHandleFailsSoftly) {
  // A handle not tied to an application: calls report failure through their results, and Emit,
  // which has none, simply has to return.
  AppHandle app;
  EXPECT_FALSE(app.PostToMain([] {}));
  auto r = app.RunOnMain([] { return 1; });
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(app.GetWebView("main"), nullptr);
  EXPECT_EQ(app.State<int>(), nullptr);
  app.Emit("x", nullptr);
  EXPECT_EQ(app.identifier(), "");
}

}  // namespace
}  // namespace zx::app

namespace zx::app {
namespace {

WindowConfig Win(std::string label) {
  WindowConfig w;
  w.label = std::move(label);
  return w;
}

TEST(AppBuilder, RefusesBadConfigurationsAndMissingDisplays) {
  {
    AppBuilder b;
    // AddWindow accepts the duplicate; labels are only checked in Build.
    b.AddWindow(Win("main")).AddWindow(Win("main"));
    auto app = b.Build();
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(app.error().what(), "window label main is used twice");
  }
  {
    AppBuilder b;
    b.AddWindow(Win(""));
    EXPECT_FALSE(b.Build().ok());
  }
  {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // The window is valid, so only the missing display can fail the build. The variables stay
    // unset for the rest of the process, which later tests would notice.
    AppBuilder b;
    b.AddWindow(Win("main"));
    auto app = b.Build();
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(app.error().what(), "no display available");
  }
}

}  // namespace
}  // namespace zx::app
