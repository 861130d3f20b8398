/*
 * Checks the shared text forms against exact strings or zone-independent properties, and the
 * object metadata reader against a parsed JSON object. Tests that compare a full local time set TZ
 * themselves and put it back. The others compare only what holds in any zone, such as separators,
 * lengths or the moment itself.
 */
#include "pkg/utils/text_forms.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <ctime>

#include <boost/json/value.hpp>

#include "pkg/utils/object_meta.h"

namespace zephranox::utils {
namespace {

// Wrap puts the newer step in front of the cause. The bytes E2 80 A8 are U+2028 in UTF-8, so the
// JSON case covers one character escaped by code point beside the ASCII ones.
TEST(TextForms, ErrorListAndJson) {
  EXPECT_EQ(ErrorText(zx::Error("refused").Wrap("failed to list namespaces")),
            "failed to list namespaces: refused");
  EXPECT_EQ(ListText({}), "[]");
  EXPECT_EQ(ListText({"a", "b"}), "[a b]");
  EXPECT_EQ(JsonText(boost::json::value{{"t", "<a> & \xE2\x80\xA8"}}),
            R"({"t":"\u003ca\u003e \u0026 \u2028"})");
}

TEST(TextForms, ProcessLoggerPrefixesLocalDateAndTime) {
  // The prefix is 20 characters: 10 of date, a space, 8 of time, a space. Then come the 15 of the
  // message and the newline. The digits depend on the host's zone, so only the separators are
  // compared.
  const std::string line = ProcessLogLine("Server error: x", 0);
  // "YYYY/MM/DD HH:MM:SS Server error: x\n"
  ASSERT_EQ(line.size(), 20 + 15 + 1);
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[7], '/');
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line[13], ':');
  EXPECT_EQ(line.substr(20), "Server error: x\n");
}

TEST(TextForms, Rfc3339NanoTrimsTheFraction) {
  using namespace std::chrono;
  const system_clock::time_point base{seconds(1700000000)};
  const std::string whole = Rfc3339Nano(base);
  EXPECT_EQ(whole.find('.'), std::string::npos);
  // 120 ms is .120000000 in nanoseconds, and dropping the trailing zeros has to leave .12.
  const std::string frac = Rfc3339Nano(base + milliseconds(120));
  EXPECT_NE(frac.find(".12"), std::string::npos);
  EXPECT_EQ(frac.find(".120"), std::string::npos);
}

TEST(ObjectMeta, MetadataOfAnyObject) {
  auto obj =
      boost::json::parse(R"({"kind":"Widget","metadata":{"name":"w","namespace":"shop","uid":"u1",)"
                         R"("resourceVersion":"7","creationTimestamp":"2026-12-19T12:00:05Z",)"
                         R"("labels":{"app":"x","n":3}}})")
          .as_object();
  // The label "n" holds a number, so it must be missing from Labels, while the string label "app"
  // stays.
  ObjectMeta m = GetObjectMetaData(&obj);
  EXPECT_EQ(m.Name, "w");
  EXPECT_EQ(m.Namespace, "shop");
  EXPECT_EQ(m.UID, "u1");
  EXPECT_EQ(m.ResourceVersion, "7");
  ASSERT_TRUE(m.CreationTimestamp);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*m.CreationTimestamp), 1797681605);
  EXPECT_EQ(m.Labels, (std::map<std::string, std::string>{{"app", "x"}}));

  ObjectMeta none = GetObjectMetaData(nullptr);
  EXPECT_TRUE(none.Name.empty() && none.Namespace.empty() && !none.CreationTimestamp);

  struct Case {
    const char* text;
    bool ok;
    long long seconds;
  };
  // 13:00+01:00 and 12:00Z are the same moment and share one expected value. The .25 case does
  // too, because to_time_t gives whole seconds. A space in place of the "T" is rejected.
  const Case cases[] = {
      {"2026-12-19T12:00:00Z", true, 1797681600},
      {"2026-12-19T13:00:00+01:00", true, 1797681600},
      {"2026-12-19T12:00:00.25Z", true, 1797681600},
      {"2026-12-19 12:00:00", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseRfc3339Time(c.text);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    if (t) {
      EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), c.seconds) << c.text;
    }
  }
}

// The time and age forms of the graphs' nodes, in a zone with a summer offset and in UTC.
TEST(TextForms, GraphTimeAndAgeForms) {
  using namespace std::chrono;
  const char* saved = std::getenv("TZ");
  // The value is copied because the setenv calls below may invalidate the pointer that getenv
  // returned.
  const std::string old = saved ? saved : "";
  struct Case {
    const char* tz;
    const char* rfc3339;
    const char* text;
  };
  const Case cases[] = {
      {"Europe/Berlin", "2024-05-01T12:03:07Z", "2024-05-01 14:03:07 +0200 CEST"},
      {"Europe/Berlin", "2024-01-15T08:00:00+01:00", "2024-01-15 08:00:00 +0100 CET"},
      {"UTC", "2024-05-01T10:00:00Z", "2024-05-01 10:00:00 +0000 UTC"},
      {"UTC", "2024-05-01T10:00:00.250Z", "2024-05-01 10:00:00.25 +0000 UTC"},
      {"America/New_York", "2024-05-01T10:00:00-04:00", "2024-05-01 10:00:00 -0400 EDT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    setenv("TZ", c.tz, 1);
    // tzset makes the C library's local time functions pick up the new TZ value.
    tzset();
    auto t = ParseRfc3339Time(c.rfc3339);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(TimeText(*t), c.text);
  }
  // An unset TZ is not the same as an empty one, so it is removed again rather than set to "".
  if (saved)
    setenv("TZ", old.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_STREQ(kZeroTimeText, "0001-01-01 00:00:00 +0000 UTC");
  // In turn: empty, no time, no zone, month 13, and text left over after a complete time.
  for (const char* bad : {"", "2024-05-01", "2024-05-01T10:00:00", "2024-13-01T10:00:00Z",
                          "2024-05-01T10:00:00Zjunk"})
    EXPECT_FALSE(ParseRfc3339Time(bad).has_value()) << bad;

  struct Age {
    nanoseconds span;
    const char* text;
  };
  // Halves round up, so 499 ms gives "0s" and 500 ms "1s"; 26 h and 8.6 s become "26h0m9s". Hours
  // are not folded into days.
  const Age ages[] = {
      {nanoseconds(0), "0s"},
      {milliseconds(499), "0s"},
      {milliseconds(500), "1s"},
      {seconds(59), "59s"},
      {seconds(60), "1m0s"},
      {seconds(3600), "1h0m0s"},
      {hours(26) + seconds(9), "26h0m9s"},
      {hours(26) + milliseconds(8600), "26h0m9s"},
      {-seconds(5), "-5s"},
      {-(minutes(2) + seconds(3)), "-2m3s"},
  };
  for (const Age& a : ages) EXPECT_EQ(AgeText(a.span), a.text) << a.span.count();
}

}  // namespace
}  // namespace zephranox::utils
