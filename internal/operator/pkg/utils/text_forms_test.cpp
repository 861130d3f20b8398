#include "pkg/utils/text_forms.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

namespace zephranox::utils {
namespace {

TEST(TextForms, ErrorListAndJson) {
  EXPECT_EQ(ErrorText(zx::Error("refused").Wrap("failed to list namespaces")),
            "failed to list namespaces: refused");
  EXPECT_EQ(ListText({}), "[]");
  EXPECT_EQ(ListText({"a", "b"}), "[a b]");
  EXPECT_EQ(JsonText(boost::json::value{{"t", "<a> & \xE2\x80\xA8"}}),
            R"({"t":"\u003ca\u003e \u0026 \u2028"})");
}

TEST(TextForms, ProcessLoggerPrefixesLocalDateAndTime) {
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
  const std::string frac = Rfc3339Nano(base + milliseconds(120));
  EXPECT_NE(frac.find(".12"), std::string::npos);
  EXPECT_EQ(frac.find(".120"), std::string::npos);
}

}  // namespace
}  // namespace zephranox::utils
