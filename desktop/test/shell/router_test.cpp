/*
 * Checks that CommandRouter finds a command by its exact name, decodes the JSON arguments and runs
 * the matching ShellCommands method. RecordingCommands stands in for the real commands and writes
 * down what reached it. Dispatch returns whether the name is known, while results and argument
 * errors both arrive through the reply callback. Most tests run the spawned tasks inline through
 * Fixture, so the answer can be read straight after the call. The last test uses real threads
 * instead, to check that the tasks of one session keep their order.
 */
#include "command_router.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace app_lib {
namespace {

namespace json = boost::json;

// Records the name and decoded arguments of the command that was reached.
class RecordingCommands : public ShellCommands {
 public:
  // Stays empty until a command runs, which is how a test can tell that an argument error stopped
  // the call.
  std::string last;
  json::object seen;

  // Each override ends here. The arguments are rebuilt under the JSON keys the page uses, so they
  // can be compared with the object that was sent.
  Reply Hit(std::string name, json::object args = {}) {
    last = std::move(name);
    seen = std::move(args);
    return json::value(nullptr);
  }
  // An absent value is recorded as null, so a missing argument still shows up in seen.
  static json::value Opt(const std::optional<std::string>& v) {
    return v ? json::value(*v) : json::value(nullptr);
  }
  static json::value Opt(const std::optional<uint16_t>& v) {
    return v ? json::value(*v) : json::value(nullptr);
  }

  Reply get_cwd() override { return Hit("get_cwd"); }
  Reply complete_initialization() override { return Hit("complete_initialization"); }
  Reply splash_wait(const std::string& until, double ms) override {
    return Hit("splash_wait", {{"until", until}, {"ms", ms}});
  }
  // Each field of this command is optional, and each is recorded even when it was not sent. The
  // table below therefore fills in all seven, or the comparison would find extra null entries.
  Reply create_local_shell(const terminal::CreateShellArgs& a) override {
    return Hit("create_local_shell", {{"name", Opt(a.name)},
                                      {"cols", Opt(a.cols)},
                                      {"rows", Opt(a.rows)},
                                      {"initialCommand", Opt(a.initial_command)},
                                      {"shellPath", Opt(a.shell_path)},
                                      {"kubeconfig", Opt(a.kubeconfig)},
                                      {"context", Opt(a.context)}});
  }
  Reply read_from_pty(const std::string& id) override {
    return Hit("read_from_pty", {{"sessionId", id}});
  }
  Reply write_to_pty(const std::string& id, const std::string& d) override {
    return Hit("write_to_pty", {{"sessionId", id}, {"data", d}});
  }
  Reply resize_pty(const std::string& id, uint16_t c, uint16_t r) override {
    return Hit("resize_pty", {{"sessionId", id}, {"cols", c}, {"rows", r}});
  }
  Reply close_session(const std::string& id) override {
    return Hit("close_session", {{"sessionId", id}});
  }
  Reply close_all_sessions() override { return Hit("close_all_sessions"); }
  Reply rename_session(const std::string& id, const std::string& n) override {
    return Hit("rename_session", {{"sessionId", id}, {"newName", n}});
  }
  Reply get_all_sessions() override { return Hit("get_all_sessions"); }
  Reply get_available_profiles() override { return Hit("get_available_profiles"); }
  // An empty command has to arrive as an empty string and not as null. The table sends one to keep
  // the two apart.
  Reply launch_external_terminal(const std::string& t, const std::optional<std::string>& d,
                                 const std::optional<std::string>& c) override {
    return Hit("launch_external_terminal",
               {{"terminalType", t}, {"workingDirectory", Opt(d)}, {"command", Opt(c)}});
  }
  // The four numbers arrive as one PaneRect and are flattened again here, so that swapped fields
  // would show as a difference.
  Reply create_browser_webview(const std::string& id, const std::optional<std::string>& u,
                               const PaneRect& r) override {
    return Hit("create_browser_webview", {{"sessionId", id},
                                          {"initialUrl", Opt(u)},
                                          {"x", r.x},
                                          {"y", r.y},
                                          {"width", r.width},
                                          {"height", r.height}});
  }
  Reply update_browser_bounds(const std::string& id, const PaneRect& r) override {
    return Hit(
        "update_browser_bounds",
        {{"sessionId", id}, {"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}});
  }
  Reply show_browser_webview(const std::string& id) override {
    return Hit("show_browser_webview", {{"sessionId", id}});
  }
  Reply hide_browser_webview(const std::string& id) override {
    return Hit("hide_browser_webview", {{"sessionId", id}});
  }
  Reply close_browser_webview(const std::string& id) override {
    return Hit("close_browser_webview", {{"sessionId", id}});
  }
  Reply browser_navigate(const std::string& id, const std::string& u) override {
    return Hit("browser_navigate", {{"sessionId", id}, {"url", u}});
  }
  Reply browser_go_back(const std::string& id) override {
    return Hit("browser_go_back", {{"sessionId", id}});
  }
  Reply browser_go_forward(const std::string& id) override {
    return Hit("browser_go_forward", {{"sessionId", id}});
  }
  Reply browser_reload(const std::string& id) override {
    return Hit("browser_reload", {{"sessionId", id}});
  }
  Reply browser_set_zoom(const std::string& id, double z) override {
    return Hit("browser_set_zoom", {{"sessionId", id}, {"zoomLevel", z}});
  }
  Reply browser_open_devtools(const std::string& id) override {
    return Hit("browser_open_devtools", {{"sessionId", id}});
  }
  Reply get_browser_url(const std::string& id) override {
    return Hit("get_browser_url", {{"sessionId", id}});
  }
  Reply get_network_status() override { return Hit("get_network_status"); }
  Reply start_network_monitoring() override { return Hit("start_network_monitoring"); }
};

// Runs spawned tasks inline, so that every answer is there when Dispatch returns.
struct Fixture {
  std::shared_ptr<RecordingCommands> commands = std::make_shared<RecordingCommands>();
  // The router's initialiser uses commands, so commands has to be declared first.
  CommandRouter router{commands, [](std::function<void()> f) { f(); }};
  std::optional<Reply> answer;

  bool Call(std::string_view name, json::object args) {
    // Clearing the old answer first means that a call which never replies leaves it empty, instead
    // of showing the reply to an earlier call.
    answer.reset();
    // The callback keeps a pointer to this fixture. That holds because the runner above finishes
    // each task before Dispatch returns.
    return router.Dispatch(name, std::move(args), [this](Reply r) { answer = std::move(r); });
  }
  // No answer at all and a successful answer give the same text here, so tests that need to tell
  // them apart look at answer itself.
  std::string Error() const {
    return answer && !answer->ok() ? answer->error().what() : "<no error>";
  }
};

TEST(RouterTest, EveryCommandIsReachedWithItsDecodedArguments) {
  // name, arguments sent, arguments the command must see (null: the same as sent).
  const std::vector<std::pair<std::string, json::object>> table = {
      {"get_cwd", {}},
      {"complete_initialization", {}},
      {"splash_wait", {{"until", "main"}, {"ms", 3000.0}}},
      {"create_local_shell",
       {{"name", "n"},
        {"cols", 100},
        {"rows", 30},
        {"initialCommand", "ls"},
        {"shellPath", "/bin/sh"},
        {"kubeconfig", "/home/u/.kube/config"},
        {"context", "dev"}}},
      {"read_from_pty", {{"sessionId", "s"}}},
      {"write_to_pty", {{"sessionId", "s"}, {"data", "x\r"}}},
      {"resize_pty", {{"sessionId", "s"}, {"cols", 1}, {"rows", 65535}}},
      {"close_session", {{"sessionId", "s"}}},
      {"close_all_sessions", {}},
      {"rename_session", {{"sessionId", "s"}, {"newName", ""}}},
      {"get_all_sessions", {}},
      {"get_available_profiles", {}},
      {"launch_external_terminal",
       {{"terminalType", "iTerm"}, {"workingDirectory", "/tmp"}, {"command", ""}}},
      {"create_browser_webview",
       {{"sessionId", "s"},
        {"initialUrl", "http://a/"},
        {"x", 1.5},
        {"y", -3.0},
        {"width", 10.0},
        {"height", 20.0}}},
      {"update_browser_bounds",
       {{"sessionId", "s"}, {"x", 1.0}, {"y", 2.0}, {"width", 3.0}, {"height", 4.0}}},
      {"show_browser_webview", {{"sessionId", "s"}}},
      {"hide_browser_webview", {{"sessionId", "s"}}},
      {"close_browser_webview", {{"sessionId", "s"}}},
      {"browser_navigate", {{"sessionId", "s"}, {"url", "https://b/"}}},
      {"browser_go_back", {{"sessionId", "s"}}},
      {"browser_go_forward", {{"sessionId", "s"}}},
      {"browser_reload", {{"sessionId", "s"}}},
      {"browser_set_zoom", {{"sessionId", "s"}, {"zoomLevel", 1.25}}},
      {"browser_open_devtools", {{"sessionId", "s"}}},
      {"get_browser_url", {{"sessionId", "s"}}},
      {"get_network_status", {}},
      {"start_network_monitoring", {}},
  };
  // Fails when a row is added or dropped without changing the count, so the table and the set of
  // commands are kept in step by hand.
  ASSERT_EQ(table.size(), 27u);
  for (const auto& [name, args] : table) {
    Fixture f;
    // The extra key goes only into the copy. The recorded arguments are compared with the table
    // row, so an unknown key must neither cause an error nor reach the command.
    json::object sent = args;
    sent["extraKey"] = "ignored";
    ASSERT_TRUE(f.Call(name, sent)) << name;
    ASSERT_TRUE(f.answer && f.answer->ok()) << name << ": " << f.Error();
    EXPECT_EQ(f.commands->last, name);
    // Boost.JSON ignores key order when it compares objects, and compares signed and unsigned
    // integers by value. An integer and a double are never equal, though, which is why the table
    // writes 3000.0 and 10.0 for parameters that are decoded as double.
    EXPECT_EQ(json::value(f.commands->seen), json::value(args)) << name;
  }
}

TEST(RouterTest, MatchesWholeNamesExactly) {
  // Near misses of real names: another case, a space at either end, one letter too few or too
  // many, a prefix, and the empty name.
  for (const char* name :
       {"Get_cwd", "get_cwd ", " get_cwd", "get_cw", "get_cwdx", "plugin:get_cwd", "", "x",
        "complete_initialization_", "start_network_monitoringX", "read_from_PTY"}) {
    Fixture f;
    // For an unknown name the return value is the only signal. The callback is not called, so a
    // caller must not wait for an answer.
    EXPECT_FALSE(f.Call(name, {})) << name;
    EXPECT_FALSE(f.answer.has_value());
    EXPECT_FALSE(CommandRouter::Knows(name));
  }
}

TEST(RouterTest, ArgumentErrorsCarryTheExactTexts) {
  struct Case {
    const char* name;
    json::object args;
    const char* error;
  };
  // A number of the right kind but out of range is an invalid value: u16 ends at 65535, so 65536
  // and -1 both fail that way. A string or a fraction is an invalid type, even for an optional
  // parameter such as cols of create_local_shell. Whole numbers are accepted where a double is
  // wanted: x, y and width pass as integers, and only the missing height is reported.
  const std::vector<Case> cases = {
      {"resize_pty",
       {{"sessionId", "s"}, {"cols", 80}},
       "invalid args `rows` for command `resize_pty`: command resize_pty missing required key "
       "rows"},
      {"write_to_pty",
       {{"data", "x"}},
       "invalid args `sessionId` for command `write_to_pty`: command write_to_pty missing required "
       "key sessionId"},
      {"resize_pty",
       {{"sessionId", "s"}, {"cols", "80"}, {"rows", 24}},
       "invalid args `cols` for command `resize_pty`: invalid type: string \"80\", expected u16"},
      {"resize_pty",
       {{"sessionId", "s"}, {"cols", 65536}, {"rows", 24}},
       "invalid args `cols` for command `resize_pty`: invalid value: integer `65536`, expected "
       "u16"},
      {"resize_pty",
       {{"sessionId", "s"}, {"cols", -1}, {"rows", 24}},
       "invalid args `cols` for command `resize_pty`: invalid value: integer `-1`, expected u16"},
      {"create_local_shell",
       {{"cols", 1.5}},
       "invalid args `cols` for command `create_local_shell`: invalid type: floating point `1.5`, "
       "expected u16"},
      {"browser_set_zoom",
       {{"sessionId", "s"}, {"zoomLevel", "big"}},
       "invalid args `zoomLevel` for command `browser_set_zoom`: invalid type: string \"big\", "
       "expected f64"},
      {"read_from_pty",
       {{"sessionId", 5}},
       "invalid args `sessionId` for command `read_from_pty`: invalid type: integer `5`, expected "
       "a string"},
      {"create_browser_webview",
       {{"sessionId", "s"}, {"x", 0}, {"y", 0}, {"width", 1}},
       "invalid args `height` for command `create_browser_webview`: command create_browser_webview "
       "missing required key height"},
      {"splash_wait",
       {{"until", "main"}},
       "invalid args `ms` for command `splash_wait`: command splash_wait missing required key ms"},
      // The first failing parameter in order is the one reported.
      {"update_browser_bounds",
       {{"x", "a"}},
       "invalid args `sessionId` for command `update_browser_bounds`: command "
       "update_browser_bounds missing required key sessionId"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The name is known, so Dispatch returns true even though the arguments are bad. The failure
    // comes through the answer.
    ASSERT_TRUE(f.Call(c.name, c.args));
    EXPECT_EQ(f.Error(), c.error);
    EXPECT_TRUE(f.commands->last.empty()) << "the command ran despite the argument error";
  }
}

TEST(RouterTest, NullOptionalsCountAsAbsent) {
  Fixture f;
  // If null were decoded like an ordinary value, cols would fail with a type error, as a string
  // does. The keys that are not sent at all must be accepted in the same way.
  ASSERT_TRUE(f.Call("create_local_shell", {{"cols", nullptr}, {"name", nullptr}}));
  ASSERT_TRUE(f.answer->ok()) << f.Error();
  EXPECT_TRUE(f.commands->seen["cols"].is_null());
  EXPECT_TRUE(f.commands->seen["name"].is_null());
}

TEST(RouterTest, WritesAndReadsOfOneSessionRunInArrivalOrder) {
  // A pool of four threads; each task sleeps a little at random, so unordered tasks would
  // finish out of order.
  struct Pool {
    // Guards q and stop, which the workers, the destructor and the router's runner all touch.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> q;
    bool stop = false;
    std::vector<std::thread> threads;
    Pool() {
      for (int i = 0; i < 4; ++i) {
        threads.emplace_back([this] {
          for (;;) {
            std::function<void()> f;
            {
              std::unique_lock l(mu);
              cv.wait(l, [this] { return stop || !q.empty(); });
              // Reached after a wake-up with an empty queue only when stop is set. Tasks still
              // queued at shutdown are therefore run before the workers leave.
              if (q.empty()) return;
              f = std::move(q.front());
              q.pop_front();
            }
            // Runs without the lock, so that four tasks can overlap. A task that queues another
            // one also needs the lock to be free, since the runner below takes it.
            f();
          }
        });
      }
    }
    ~Pool() {
      {
        // Setting the flag under the lock keeps a worker from missing it between testing the
        // condition and going to sleep.
        std::lock_guard l(mu);
        stop = true;
      }
      cv.notify_all();
      for (auto& t : threads) t.join();
    }
  };
  struct Sink : RecordingCommands {
    // Tasks of different sessions may run at the same time and share both maps, so order within a
    // session alone does not protect them.
    std::mutex mu;
    std::map<std::string, std::string> written;
    std::map<std::string, int> drained;
    // Each read drains the next piece of output: a read that ran before an earlier one
    // would hand the page its output out of order.
    Reply read_from_pty(const std::string& id) override {
      // The sleep comes before the lock. Held during the sleep, the lock would make the tasks
      // queue up and hide a wrong order.
      std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 300));
      std::lock_guard l(mu);
      // Answers with the number of earlier reads of this session, last digit only: the first read
      // gives 0, the tenth 9 and the eleventh 0 again.
      return json::value(std::to_string(drained[id]++ % 10));
    }
    Reply write_to_pty(const std::string& id, const std::string& d) override {
      std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 300));
      std::lock_guard l(mu);
      // Appending makes the final text a record of the order in which the writes ran.
      written[id] += d;
      return json::value(nullptr);
    }
  };
  auto sink = std::make_shared<Sink>();
  std::string expected;
  std::string expected_output;
  // What each read answered, by the order in which the page asked.
  std::map<std::string, std::vector<std::string>> shown;
  std::mutex done_mu;
  std::condition_variable done_cv;
  int answered = 0;
  {
    // The pool is declared before the router, whose runner refers to it, so the router is
    // destroyed first. Leaving this block joins the workers, and the checks below can then read
    // the sink without its lock.
    Pool pool;
    CommandRouter router(sink, [&pool](std::function<void()> f) {
      {
        std::lock_guard l(pool.mu);
        pool.q.push_back(std::move(f));
      }
      pool.cv.notify_one();
    });
    for (int i = 0; i < 200; ++i) {
      // Letters repeat after 26 rounds: round 0 writes a, round 25 writes z and round 26 writes a
      // again. The digit added below is what the read of the same round should answer.
      std::string key(1, static_cast<char>('a' + i % 26));
      expected += key;
      expected_output += std::to_string(i % 10);
      // Both sessions get the same traffic, interleaved, so a mix-up between them would spoil at
      // least one of the texts.
      for (const std::string id : {"one", "two"}) {
        router.Dispatch("write_to_pty", {{"sessionId", id}, {"data", key}}, [&](Reply) {
          std::lock_guard l(done_mu);
          ++answered;
          done_cv.notify_all();
        });
        // id and i are copied because the callback may run after the loop has moved on. The other
        // names refer to locals that outlive the pool.
        router.Dispatch("read_from_pty", {{"sessionId", id}}, [&, id, i](Reply r) {
          std::lock_guard l(done_mu);
          auto& answers = shown[id];
          if (answers.size() < 200) answers.resize(200);
          // The answer goes into the slot of the round that asked, whatever order the callbacks
          // come in. A failed or non-text reply leaves its slot empty, which makes the joined text
          // too short.
          if (r && r->is_string()) answers[i] = std::string(r->as_string());
          ++answered;
          done_cv.notify_all();
        });
      }
    }
    std::unique_lock l(done_mu);
    // 200 rounds times two sessions times two commands make 800 answers. The count is changed
    // under the same mutex, so no wake-up is lost.
    done_cv.wait(l, [&] { return answered == 800; });
  }
  // Holds only if each session's writes ran one after another in the order sent. Two swapped
  // neighbours would already differ, since adjacent rounds use different letters.
  EXPECT_EQ(sink->written["one"], expected);
  EXPECT_EQ(sink->written["two"], expected);
  for (const char* id : {"one", "two"}) {
    std::string joined;
    // Joins the 200 slots in asking order. The result is 0123456789 twenty times over, unless some
    // read overtook an earlier one.
    for (const auto& piece : shown[id]) joined += piece;
    EXPECT_EQ(joined, expected_output) << id;
  }
}

}  // namespace
}  // namespace app_lib
