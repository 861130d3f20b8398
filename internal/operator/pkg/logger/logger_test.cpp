/*
 * Tests the log line by reading it back as JSON, and the limiter with a clock that stands still
 * until a test moves it. The format tests mostly build their lines through Line, at time zero, and
 * check either the parsed values or the keys in written order, which Keys collects with KeyScan.
 * One test replaces the process-wide log function and must put the default back before it ends.
 * The limiter tests build writers of their own, so they share no state with the default one or
 * with each other.
 */
#include "pkg/logger/logger.h"

#include <gtest/gtest.h>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>
#include <set>
#include <thread>

namespace zephranox::logger {
namespace {

namespace json = boost::json;

std::string Line(unsigned level, const Fields& fields, const LogError& err, std::string_view msg) {
  // current() is called here and not as a default argument of Line, so each line names this helper
  // as its place. The tests therefore check the file's ending and that the line is a number, not
  // which number.
  return FormatLine(level, fields, err, msg, SourceLocation::current(), 0);
}

// Collects the keys of the outer object as written. json::parse keeps only one member of a
// repeated key, so the text is scanned with the bare parser instead.
struct KeyScan {
  // The parser reads these four limits from its handler. The largest size_t value means that no
  // text is refused for its size.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec = json::error_code;
  std::vector<std::string> keys;
  std::string key;
  // Counts open objects and arrays alike. It is 1 while the keys of the outer object are read and
  // higher inside an error written as JSON.
  int depth = 0;
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  // The comma expression changes the depth and then returns true, which tells the parser to go on.
  bool on_object_begin(ec&) { return ++depth, true; }
  bool on_object_end(std::size_t, ec&) { return --depth, true; }
  bool on_array_begin(ec&) { return ++depth, true; }
  bool on_array_end(std::size_t, ec&) { return --depth, true; }
  bool on_key_part(json::string_view s, std::size_t, ec&) { return key.append(s), true; }
  bool on_key(json::string_view s, std::size_t, ec&) {
    // The parser may hand over a key in pieces: on_key_part gathers the earlier ones, and this
    // call brings the last.
    key.append(s);
    if (depth == 1) keys.push_back(key);
    // Cleared for nested keys too, or their text would run into the next outer key.
    key.clear();
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, ec&) { return true; }
  bool on_string(json::string_view, std::size_t, ec&) { return true; }
  bool on_number_part(json::string_view, ec&) { return true; }
  bool on_int64(std::int64_t, json::string_view, ec&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, ec&) { return true; }
  bool on_double(double, json::string_view, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(json::string_view, ec&) { return true; }
  bool on_comment(json::string_view, ec&) { return true; }
};

std::vector<std::string> Keys(const std::string& line) {
  json::basic_parser<KeyScan> parser(json::parse_options{});
  json::error_code ec;
  // The false says that no more text follows, so an object that is cut off counts as an error. The
  // line break at the end is plain white space to the parser.
  parser.write_some(false, line.data(), line.size(), ec);
  EXPECT_FALSE(ec) << ec.message() << " in " << line;
  return std::move(parser.handler().keys);
}

TEST(Logger, MembersComeInOrder) {
  const std::string line =
      Line(LevelError, {{"clusterName", "dev"}}, zx::Error("boom"), "getting context");
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(Keys(line), (std::vector<std::string>{"level", "clusterName", "source", "line", "error",
                                                  "time", "message"}));
  auto v = json::parse(line).as_object();
  EXPECT_EQ(v["level"], "error");
  EXPECT_EQ(v["error"], "boom");
  // The compiler may give the file with a path that depends on the build, so just the ending is
  // compared.
  EXPECT_TRUE(std::string(v["source"].as_string()).ends_with("logger_test.cpp"));
  EXPECT_TRUE(v["line"].is_int64());
}

// A field named like one of the line's own members is written under a key of its own: the
// line stays valid JSON with every key once, and the line's members keep their meaning.
TEST(Logger, FieldsNeverRepeatTheLinesOwnMembers) {
  // All six reserved names are used at once. "fieldSource" is taken as well, so "source" has to go
  // one step further, to "fieldFieldSource".
  const Fields fields = {
      {"source", "2"},   {"line", "x"},  {"level", "debug"},       {"time", "t"},
      {"message", "m2"}, {"error", "e"}, {"fieldSource", "taken"}, {"contextName", "dev"}};
  const std::string line = Line(LevelWarn, fields, zx::Error("boom"), "getting context");
  const std::vector<std::string> keys = Keys(line);
  // The set drops repeats, so equal sizes mean that each key was written once.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size()) << line;
  auto v = json::parse(line).as_object();
  EXPECT_EQ(v["level"], "warn");
  EXPECT_EQ(v["error"], "boom");
  EXPECT_EQ(v["message"], "getting context");
  EXPECT_TRUE(std::string(v["source"].as_string()).ends_with("logger_test.cpp")) << line;
  EXPECT_TRUE(v["line"].is_int64()) << line;
  EXPECT_EQ(v["contextName"], "dev");
  EXPECT_EQ(v["fieldSource"], "taken");  // a caller's own key is never renamed
  // Every field's value is still in the line, under some key.
  std::multiset<std::string> values;
  for (const auto& kv : v)
    if (kv.value().is_string()) values.insert(std::string(kv.value().as_string()));
  // A count of exactly one works because these values differ from each other and from the texts
  // the line writes itself, such as "warn" and "boom".
  for (const auto& [key, value] : fields) EXPECT_EQ(values.count(value), 1u) << key;
}

// Texts are escaped as the JSON writer escapes them, byte for byte: quotes, backslashes and
// every control character; DEL, "/" and UTF-8 pass as they are.
TEST(Logger, TextsAreEscapedAsTheJsonWriterDoes) {
  std::string controls;
  // Runs from 0 to 0x1f, so the text starts with a NUL byte.
  for (char c = 0; c < 0x20; ++c) controls += c;
  const std::vector<std::string> texts = {
      "", "plain", "say \"hi\"", "C:\\dir\\", "a/b", "tab\there\nline\r\b\f",
      controls, "del\x7f", "\xc2\xb5s and \xe2\x9c\x93", std::string("nul\0in", 6)};
  for (const std::string& text : texts) {
    // Boost's serializer gives the expected text, so the logger's own escaping is not measured
    // against itself.
    const std::string expected = json::serialize(json::string_view(text.data(), text.size()));
    const std::string line = Line(LevelInfo, {{"k", text}}, text, text);
    EXPECT_NE(line.find("\"k\":" + expected + ","), std::string::npos) << line;
    // This holds for the empty text too: LogError with an empty string still has a text as its
    // value, so the member is written as "".
    EXPECT_NE(line.find("\"error\":" + expected + ","), std::string::npos) << line;
    // An empty message has no member, so the check of the line's end does not apply to the empty
    // text.
    EXPECT_TRUE(line.ends_with("\"message\":" + expected + "}\n") || text.empty()) << line;
    EXPECT_EQ(json::parse(line).as_object()["k"].as_string(), text);
  }
}

TEST(Logger, LevelsAndErrorKinds) {
  struct Case {
    unsigned level;
    LogError err;
    std::string level_text;
    std::string error_json;  // "" when no member
  };
  // Level 7 stands for the unknown ones, which are written as "info". The list keeps its absent
  // element as null, so the errors after it keep their positions.
  const std::vector<Case> cases = {
      {0, {}, "info", ""},
      {1, std::string("text"), "warn", R"("text")"},
      {7, 3, "info", "3"},
      {2,
       std::vector<std::optional<zx::Error>>{zx::Error("a"), std::nullopt,
                                             zx::Error("b").Wrap("c")},
       "error", R"(["a",null,"c: b"])"},
      {2, json::value{{"k", 1}}, "error", R"({"k":1})"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(Line(c.level, {}, c.err, "m")).as_object();
    EXPECT_EQ(v["level"], c.level_text.c_str());
    if (c.error_json.empty()) {
      EXPECT_FALSE(v.contains("error"));
    } else {
      // Both sides are compared as parsed values, so 3 must be a number and "text" a string, while
      // spacing plays no part.
      EXPECT_EQ(v["error"], json::parse(c.error_json)) << c.error_json;
    }
  }
}

TEST(Logger, EmptyMessageHasNoMember) {
  EXPECT_EQ(Keys(Line(0, {}, {}, "")),
            (std::vector<std::string>{"level", "source", "line", "time"}));
}

TEST(Logger, TimeIsRfc3339) {
  // 365 days of 86400 seconds after the epoch is the start of 1971 in UTC.
  auto v =
      json::parse(FormatLine(0, {}, {}, "m", SourceLocation::current(), 86400 * 365)).as_object();
  std::string t(v["time"].as_string());
  // 20 is the length of the shortest form, as in 1971-01-01T00:00:00Z. The checks below index into
  // the text and need it.
  ASSERT_GE(t.size(), 20u);
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], 'T');
  // Accepts UTC as well as an offset such as +02:00, whose colon is third from the end, so the
  // test does not depend on the machine's time zone.
  EXPECT_TRUE(t.back() == 'Z' || t[t.size() - 3] == ':') << t;
}

TEST(Logger, LogCallsThroughTheReplaceableWriterWithCallerLine) {
  // Log takes no lock around the function it calls, so the capture has to guard `seen` itself.
  std::mutex mu;
  std::vector<std::pair<std::string, unsigned>> seen;
  SetLogFunc([&](unsigned, const Fields&, const LogError&, std::string_view msg,
                 const SourceLocation& where) {
    std::lock_guard lk(mu);
    seen.emplace_back(std::string(msg), where.line());
  });
  // Must stay directly above the Log call, since the + 1 names the next line.
  const unsigned expected_line = __LINE__ + 1;
  Log(LevelInfo, {}, nullptr, "hello");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { Log(LevelInfo, {}, nullptr, "x"); });
  // Joined before the writer is replaced again, because SetLogFunc must not run beside Log calls.
  for (auto& t : threads) t.join();
  // Comes before the assertions: a failed ASSERT leaves the test at once, and the log function
  // would go on holding references to `mu` and `seen`, which are gone by then.
  SetLogFunc(nullptr);
  ASSERT_EQ(seen.size(), 5u);
  // "hello" is first because it was logged before the threads started; the order of the other four
  // is open.
  EXPECT_EQ(seen[0].first, "hello");
  EXPECT_EQ(seen[0].second, expected_line);
}

}  // namespace
}  // namespace zephranox::logger

namespace zephranox::logger {
namespace {

// A writer over a clock the test moves, keeping each line's message and "suppressed" field.
struct LimitedLines {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::pair<std::string, std::string>> lines;  // message, "suppressed" or ""
  // Both functions hold `this`, so the object must stay where it was built. The writer's mutex
  // already rules out copying it.
  RateLimitedWriter writer{{.interval = std::chrono::seconds(1), .burst = 2},
                           [this](unsigned, const Fields& f, const LogError&, std::string_view m,
                                  const SourceLocation&) {
                             auto s = f.find("suppressed");
                             lines.emplace_back(std::string(m),
                                                s == f.end() ? std::string() : s->second);
                           },
                           [this] { return now; }};
  void Log(std::string_view msg, const Fields& fields = {}, const LogError& err = {}) {
    // A fixed place makes calls from different lines of a test repeats of each other when the rest
    // is the same.
    writer(LevelError, fields, err, msg, SourceLocation::current("proxy.cpp", 7));
  }
  using Lines = std::vector<std::pair<std::string, std::string>>;
};

TEST(RateLimitedLog, RepeatsAreHeldBackAndCounted) {
  LimitedLines l;
  // With a burst of 2, the first two pass and three are held back; the clock does not move in
  // between.
  for (int i = 0; i < 5; ++i) l.Log("dial failed", {}, zx::Error("too many open files"));
  // Lines that differ in any part are not repeats of it.
  l.Log("dial failed", {}, zx::Error("connection refused"));
  l.Log("dial failed", {{"contextKey", "b"}}, zx::Error("too many open files"));
  EXPECT_EQ(
      l.lines,
      (LimitedLines::Lines{
          {"dial failed", ""}, {"dial failed", ""}, {"dial failed", ""}, {"dial failed", ""}}));
  l.lines.clear();
  // The next interval: the first repeat passes with the count of those held back.
  l.now += std::chrono::milliseconds(1001);
  l.Log("dial failed", {}, zx::Error("too many open files"));
  // There is one line and not three: the two other runs have ended too, but they held nothing
  // back, so the sweep drops them without a report.
  EXPECT_EQ(l.lines, (LimitedLines::Lines{{"dial failed", "3"}}));
}

TEST(RateLimitedLog, ARunThatEndsIsReportedLaterOrOnFlush) {
  LimitedLines l;
  // Two pass and two are held back, which gives the count "2" below.
  for (int i = 0; i < 4; ++i) l.Log("accept failed");
  l.now += std::chrono::seconds(2);
  // Another line after the interval brings out the count of the run that stopped.
  l.Log("other");
  // The report of the ended run stands before "other", the line whose call brought it out.
  EXPECT_EQ(
      l.lines,
      (LimitedLines::Lines{
          {"accept failed", ""}, {"accept failed", ""}, {"accept failed", "2"}, {"other", ""}}));
  l.lines.clear();
  for (int i = 0; i < 3; ++i) l.Log("again");
  // The clock has not moved since "again" was logged, so this shows that Flush does not wait for
  // the interval to end.
  l.writer.Flush();
  EXPECT_EQ(l.lines, (LimitedLines::Lines{{"again", ""}, {"again", ""}, {"again", "1"}}));
  l.lines.clear();
  l.writer.Flush();  // nothing is reported twice
  EXPECT_TRUE(l.lines.empty());
}

// The count goes into the usual line: it stays one JSON object with the field as text.
TEST(RateLimitedLog, TheCountIsAFieldOfTheUsualLine) {
  std::vector<std::string> written;
  std::chrono::steady_clock::time_point now{};
  RateLimitedWriter writer(
      {.interval = std::chrono::seconds(1), .burst = 1},
      [&](unsigned level, const Fields& f, const LogError& e, std::string_view m,
          const SourceLocation& w) { written.push_back(FormatLine(level, f, e, m, w, 0)); },
      [&] { return now; });
  // All three calls come from the same statement, so they share one source line and count as
  // repeats: one passes and two are held back.
  for (int i = 0; i < 3; ++i)
    writer(LevelError, {{"contextKey", "dev"}}, "dial tcp: too many open files",
           "http: proxy error", SourceLocation::current());
  writer.Flush();
  // The line that passed and the report from Flush; the second one carries the count.
  ASSERT_EQ(written.size(), 2u);
  auto v = json::parse(written[1]).as_object();
  EXPECT_EQ(v["suppressed"], "2");
  EXPECT_EQ(v["contextKey"], "dev");
  EXPECT_EQ(v["error"], "dial tcp: too many open files");
  EXPECT_EQ(v["message"], "http: proxy error");
}

}  // namespace
}  // namespace zephranox::logger
