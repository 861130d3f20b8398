/*
 * Checks Quantity by parsing short texts and comparing what comes back: the canonical text, the
 * error message, the rounded integers, or the result of arithmetic and comparison. The tests share
 * no state, and the first three loop over tables, so a new case there is one more row. The error
 * texts and canonical forms are compared exactly, which makes any change to them visible here.
 */
#include "zx/kube/quantity.h"

#include <gtest/gtest.h>

namespace zx::kube {
namespace {

struct Canonical {
  const char* in;
  const char* out;
};

// Inputs with the text the API server gives back for them.
TEST(KubeQuantityTest, CanonicalForms) {
  // Units step by 1000 for decimal and 1024 for binary input, and the largest one that leaves a
  // whole number wins: 1.5Gi is 1536Mi. 1.1Ki is 1126.4, not whole in any binary unit, so it turns
  // into 1126400m. Anything finer than a nano rounds away from zero, as 0.0000000001 to 1n. 8Ei is
  // 2^63, one more than an int64_t holds, and is clamped to 2^63-1. Some inputs, such as 5. and
  // 000100m, come back as typed.
  const Canonical cases[] = {
      {"0", "0"},
      {"0m", "0"},
      {"0Ki", "0"},
      {"-0", "0"},
      {"1", "1"},
      {"+1", "+1"},
      {"-1", "-1"},
      {"1000", "1k"},
      {"1024", "1024"},
      {"1048576", "1048576"},
      {"12000", "12k"},
      {"1500000", "1500k"},
      {"100m", "100m"},
      {"0.1", "100m"},
      {"1.5", "1500m"},
      {".5", "500m"},
      {"5.", "5."},
      {"1000m", "1"},
      {"-100m", "-100m"},
      {"1000u", "1m"},
      {"1000n", "1u"},
      {"1n", "1n"},
      {"0.0000000001", "1n"},
      {"-0.0000000001", "-1n"},
      {"1.0000000001", "1000000001n"},
      {"1k", "1k"},
      {"1M", "1M"},
      {"1G", "1G"},
      {"1T", "1T"},
      {"1P", "1P"},
      {"1E", "1E"},
      {"1000P", "1E"},
      {"1000E", "1000E"},
      {"1Ki", "1Ki"},
      {"1024Ki", "1Mi"},
      {"1Gi", "1Gi"},
      {"1.5Gi", "1536Mi"},
      {"0.5Gi", "512Mi"},
      {"0.5Ki", "512"},
      {"1536", "1536"},
      {"1.5Ki", "1536"},
      {"1.1Ki", "1126400m"},
      {"0.1Ki", "102400m"},
      {"1024Pi", "1Ei"},
      {"-1Gi", "-1Gi"},
      {"8Ei", "9223372036854775807"},
      {"128974848", "128974848"},
      {"129e6", "129e6"},
      {"2e3", "2e3"},
      {"1E3", "1E3"},
      {"1e0", "1e0"},
      {"1.5e3", "1500"},
      {"100e-3", "100e-3"},
      {"1e-9", "1e-9"},
      {"1e-10", "1e-9"},
      {"12e+2", "1200"},
      {"0.001e6", "1e3"},
      {"000100m", "000100m"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"01", "01"},
      {"0010", "0010"},
      {"10e0", "10e0"},
      {"+1Gi", "+1Gi"},
      {"+100m", "+100m"},
      {"0.5e0", "500e-3"},
      {"1.50", "1500m"},
      {"1.0Gi", "1Gi"},
      {"1000k", "1M"},
      {"2000m", "2"},
      {"+1000", "1k"},
      {"8Gi", "8Gi"},
      {"1024Ki", "1Mi"},
      {"+1Ei", "1Ei"},
      {"+1Ti", "+1Ti"},
  };
  for (const auto& c : cases) {
    Result<Quantity> q = Quantity::Parse(c.in);
    // The message operands are evaluated only when the check fails, which is the only time
    // q.error() has something to give.
    ASSERT_TRUE(q.ok()) << c.in << ": " << q.error().what();
    EXPECT_EQ(q->String(), c.out) << c.in;
    // The canonical text reads back as the same quantity.
    Result<Quantity> again = Quantity::Parse(q->String());
    ASSERT_TRUE(again.ok()) << c.out;
    EXPECT_EQ(again->String(), c.out);
  }
}

TEST(KubeQuantityTest, RefusesMalformedText) {
  // The format text is for input of the wrong shape, the suffix text for input that fits the
  // expression but names no unit. 1Kb fails on the b, which is not in the character class, while
  // 1ki is made of allowed letters that form no known unit. A lone dot and 1.2.3 also get the
  // format text.
  const std::string format =
      "quantities must match the regular expression "
      "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
  const std::string suffix = "unable to parse quantity's suffix";
  const std::pair<const char*, std::string> cases[] = {
      {"", format},
      {"abc", format},
      {".", format},
      {"-", format},
      {"Ki", format},
      {"1.2.3", format},
      {"1 ", format},
      {" 1", format},
      {"--1", format},
      {"1Kb", format},
      {"1e1.5", format},
      {"1ki", suffix},
      {"1K", suffix},
      {"1kk", suffix},
      {"1e", suffix},
      {"1k1", suffix},
      {"1e99999999999", suffix},
      {"1e40", "quantity is too large"},
      {"1234567890123456789012345678901234567890", "quantity is too large"},
  };
  for (const auto& [in, text] : cases) {
    Result<Quantity> q = Quantity::Parse(in);
    ASSERT_FALSE(q.ok()) << '"' << in << "\" parsed as " << q->String();
    EXPECT_EQ(q.error().what(), text) << in;
  }
}

// Whole and milli values both round away from zero: 250u is 0.00025, or 0.25 milli, and gives 1
// for each; -250u gives -1. Results outside int64_t stop at its limits, so -100E gives INT64_MIN.
TEST(KubeQuantityTest, ValuesRoundUpAwayFromZero) {
  struct Case {
    const char* in;
    int64_t value;
    int64_t milli;
  };
  const Case cases[] = {
      {"100m", 1, 100},
      {"1.5", 2, 1500},
      {"-1.5", -2, -1500},
      {"1Ki", 1024, 1024000},
      {"1n", 1, 1},
      {"2e3", 2000, 2000000},
      {"0", 0, 0},
      {"250u", 1, 1},
      {"-250u", -1, -1},
      {"8Ei", INT64_MAX, INT64_MAX},
      {"-100E", INT64_MIN, INT64_MIN},
  };
  for (const auto& c : cases) {
    Quantity q = Quantity::Parse(c.in).value();
    EXPECT_EQ(q.Value(), c.value) << c.in;
    EXPECT_EQ(q.MilliValue(), c.milli) << c.in;
  }
  EXPECT_DOUBLE_EQ(Quantity::Parse("1500m")->AsApproximateDouble(), 1.5);
}

TEST(KubeQuantityTest, ArithmeticKeepsTheFirstFormat) {
  auto q = [](const char* s) { return Quantity::Parse(s).value(); };
  EXPECT_EQ(q("100m").Add(q("1.5")).String(), "1600m");
  EXPECT_EQ(q("1").Sub(q("1500m")).String(), "-500m");
  EXPECT_EQ(q("1Gi").Add(q("512Mi")).String(), "1536Mi");
  // 2^30 + 1 is not a multiple of 1024, so the sum prints without a suffix though its format is
  // still binary.
  EXPECT_EQ(q("1Gi").Add(q("1")).String(), "1073741825");
  EXPECT_EQ(q("1k").Add(q("1Ki")).String(), "2024");
  // A zero takes the other's format.
  EXPECT_EQ(Quantity().Add(q("1Gi")).String(), "1Gi");
  // The zero takes over the binary format but the subtraction still applies, hence the minus sign.
  EXPECT_EQ(q("0").Sub(q("2Ki")).String(), "-2Ki");
  EXPECT_EQ(q("1Ki").Neg().String(), "-1Ki");
  EXPECT_EQ(Quantity::FromMilli(2500).String(), "2500m");
  EXPECT_EQ(Quantity(15, -1, QuantityFormat::kDecimalSI).String(), "1500m");
  EXPECT_EQ(Quantity(1, -12, QuantityFormat::kDecimalSI).String(), "1n");
  EXPECT_EQ(Quantity::FromInt(4096, QuantityFormat::kBinarySI).String(), "4Ki");

  EXPECT_EQ(q("1").Cmp(q("1000m")), 0);
  EXPECT_EQ(q("1Ki").Cmp(q("1k")), 1);
  EXPECT_EQ(q("-1").Cmp(q("1n")), -1);
  EXPECT_TRUE(q("999m") < q("1"));
  // Equality goes by value, so the exponent and the suffix spelling of 1000 are equal.
  EXPECT_TRUE(q("1e3") == q("1k"));
  // Sums of huge values saturate rather than wrap around.
  Quantity big = q("100000000000E");
  // Only the sign is checked, since a sum that wrapped around would come out negative.
  EXPECT_GT(big.Add(q("100000000000E")).Sign(), 0);
}

}  // namespace
}  // namespace zx::kube
