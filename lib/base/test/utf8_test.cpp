#include "zx/base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zx {
namespace {

TEST(Utf8Test, LossyAndIncompleteTails) {
  EXPECT_EQ(Utf8Lossy("a\xE2\x82\xAC"), "a\xE2\x82\xAC");
  EXPECT_EQ(Utf8Lossy("a\xFF"
                      "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(Utf8Lossy("\xE2\x82"
                      "b"),
            "\xEF\xBF\xBD"
            "b");  // one replacement for the broken prefix
  EXPECT_EQ(IncompleteUtf8Tail("a\xE2\x82"), 2u);
  EXPECT_EQ(IncompleteUtf8Tail("a\xF0\x9F\x98"), 3u);
  EXPECT_EQ(IncompleteUtf8Tail("a\xE2\x82\xAC"), 0u);
  EXPECT_EQ(IncompleteUtf8Tail("a\xC0"), 0u);      // never valid: replaced, not carried
  EXPECT_EQ(IncompleteUtf8Tail("a\xE0\x80"), 0u);  // overlong start
  EXPECT_EQ(IncompleteUtf8Tail("\x82\x82"), 0u);
}

// A character cut anywhere by the chunk boundaries comes out whole, once.
TEST(Utf8Test, CarryJoinsCharactersSplitAcrossChunks) {
  const std::string text = "a\xE2\x82\xAC b \xF0\x9F\x98\x80 c\xC3\xA9";
  for (size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
    for (size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
      Utf8Carry carry;
      std::string out = carry.Push(text.substr(0, cut1));
      out += carry.Push(text.substr(cut1, cut2 - cut1));
      out += carry.Push(text.substr(cut2));
      out += carry.Flush();
      ASSERT_EQ(out, text) << cut1 << "," << cut2;
    }
  }
}

TEST(Utf8Test, CarryReplacesWhatNeverCompletes) {
  Utf8Carry carry;
  EXPECT_EQ(carry.Push("x\xE2\x82"), "x");
  EXPECT_FALSE(carry.empty());
  EXPECT_EQ(carry.Push("y"), "\xEF\xBF\xBDy");  // the next byte breaks the sequence
  EXPECT_EQ(carry.Push("\xF0\x9F"), "");
  EXPECT_EQ(carry.Flush(), "\xEF\xBF\xBD");  // the stream ended inside a character
  EXPECT_TRUE(carry.empty());
}

}  // namespace
}  // namespace zx
