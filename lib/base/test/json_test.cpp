#include "zx/base/json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace zx {
namespace {

TEST(JsonReplyTest, Escaping) {
  struct Case {
    std::string text, json;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonParseTest, DeepDocumentsParse) {
  std::string deep = std::string(100, '[') + std::string(100, ']');
  Result<boost::json::value> v = ParseJson(deep);
  ASSERT_TRUE(v.ok()) << v.error().what();
  EXPECT_EQ(SerializeJson(*v), deep);
  EXPECT_FALSE(ParseJson("{\"a\":").ok());
}

TEST(JsonReplyTest, Numbers) {
  struct Case {
    boost::json::value v;
    std::string json;
  };
  const std::vector<Case> cases = {
      {boost::json::value(int64_t{-9007199254740993}), "-9007199254740993"},
      {boost::json::value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {boost::json::value(1.0), "1"},
      {boost::json::value(0.1), "0.1"},
      {boost::json::value(1.5e-7), "1.5e-7"},
      {boost::json::value(0.000001), "0.000001"},
      {boost::json::value(1e21), "1e+21"},
      {boost::json::value(123456789012345680000.0), "123456789012345680000"},
      {boost::json::value(std::numeric_limits<double>::infinity()), "null"},
      {boost::json::value(-2.5), "-2.5"},
      {boost::json::value(123.456), "123.456"},
      {boost::json::value(1e20), "100000000000000000000"},
      {boost::json::value(-1.25e-10), "-1.25e-10"},
      {boost::json::value(0.0), "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(SerializeJson(c.v), c.json);
}

TEST(JsonReplyTest, AppendedObjectReadsAsSerialized) {
  const boost::json::object obj = {{"b", {{"z", 1}, {"a", boost::json::array{"<", nullptr}}}},
                                   {"a", true}};
  for (JsonOrder order : {JsonOrder::kSorted, JsonOrder::kAsStored}) {
    std::string out = "prefix:";
    AppendJson(out, obj, order);
    EXPECT_EQ(out, "prefix:" + SerializeJson(obj, order));
  }
  std::string sorted;
  AppendJson(sorted, obj);
  EXPECT_EQ(sorted, R"({"a":true,"b":{"a":["\u003c",null],"z":1}})");
}

}  // namespace
}  // namespace zx
