#include "pkg/logger/logger.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <mutex>
#include <thread>

namespace zephranox::logger {
namespace {

namespace json = boost::json;

std::string Line(unsigned level, const Fields& fields, const LogError& err, std::string_view msg) {
  return FormatLine(level, fields, err, msg, std::source_location::current(), 0);
}

std::vector<std::string> Keys(const std::string& line) {
  std::vector<std::string> keys;
  const json::value doc = json::parse(line);
  for (const auto& kv : doc.as_object()) keys.emplace_back(kv.key());
  return keys;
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
  EXPECT_TRUE(std::string(v["source"].as_string()).ends_with("logger_test.cpp"));
  EXPECT_TRUE(v["line"].is_int64());
}

TEST(Logger, LevelsAndErrorKinds) {
  struct Case {
    unsigned level;
    LogError err;
    std::string level_text;
    std::string error_json;  // "" when no member
  };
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
      EXPECT_EQ(v["error"], json::parse(c.error_json)) << c.error_json;
    }
  }
}

TEST(Logger, EmptyMessageHasNoMember) {
  EXPECT_EQ(Keys(Line(0, {}, {}, "")),
            (std::vector<std::string>{"level", "source", "line", "time"}));
}

TEST(Logger, TimeIsRfc3339) {
  auto v = json::parse(FormatLine(0, {}, {}, "m", std::source_location::current(), 86400 * 365))
               .as_object();
  std::string t(v["time"].as_string());
  ASSERT_GE(t.size(), 20u);
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], 'T');
  EXPECT_TRUE(t.back() == 'Z' || t[t.size() - 3] == ':') << t;
}

TEST(Logger, LogCallsThroughTheReplaceableWriterWithCallerLine) {
  std::mutex mu;
  std::vector<std::pair<std::string, unsigned>> seen;
  SetLogFunc([&](unsigned, const Fields&, const LogError&, std::string_view msg,
                 const std::source_location& where) {
    std::lock_guard lk(mu);
    seen.emplace_back(std::string(msg), where.line());
  });
  const unsigned expected_line = __LINE__ + 1;
  Log(LevelInfo, {}, nullptr, "hello");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { Log(LevelInfo, {}, nullptr, "x"); });
  for (auto& t : threads) t.join();
  SetLogFunc(nullptr);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].first, "hello");
  EXPECT_EQ(seen[0].second, expected_line);
}

}  // namespace
}  // namespace zephranox::logger
