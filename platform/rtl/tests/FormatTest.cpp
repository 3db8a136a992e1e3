/*
 * Google Test cases that pin the results of kqFormat, the errors it raises, and the UTF-8 and
 * UTF-16 helpers, including the repair of ill-formed text.
 */
#include "platform/rtl/Format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/rtl/Unicode.h"

TEST(Format, Placeholders) {
  struct Case {
    const char16_t* Fmt;
    TkqFormatArgs Args;
    const char16_t* Expected;
  } cases[] = {
      {u"%s and %s", {u"a", u"b"}, u"a and b"},
      {u"%d%%", {-42}, u"-42%"},
      {u"%5d|%-5d|", {12, 34}, u"   12|34   |"},
      {u"%.3d", {7}, u"007"},
      {u"%x", {255}, u"FF"},
      {u"%.2f", {3.14159}, u"3.14"},
      {u"%n", {1234567.5}, u"1,234,567.50"},
      {u"%1:s %0:s", {u"a", u"b"}, u"b a"},
      {u"%.2s", {u"abc"}, u"ab"},
      {u"CvxLog%d_%.2d.txt", {3, 1}, u"CvxLog3_01.txt"},
  };
  // The format is streamed as UTF-8 so that a failing row can be told from the others.
  for (const auto& c : cases) EXPECT_EQ(kqFormat(c.Fmt, c.Args), c.Expected) << Utf16ToUtf8(c.Fmt);
}

TEST(Format, BadArgumentsRaise) {
  EXPECT_THROW(kqFormat(u"%s %s", {u"a"}), EkqFormatError);
  EXPECT_THROW(kqFormat(u"%d", {u"a"}), EkqFormatError);
  EXPECT_THROW(kqFormat(u"%s", {1}), EkqFormatError);
  EXPECT_THROW(kqFormat(u"%", {}), EkqFormatError);
}

TEST(Unicode, RoundTripAndRepair) {
  const std::string s = "Hiba történt: ő ű 😀";
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s);
  // 0xC3 announces a second byte that never comes.
  EXPECT_EQ(Utf8ToUtf16("\xC3"), u"\uFFFD");
  // The three expected bytes are U+FFFD in UTF-8.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

// Every length 0-40 at every start offset within a 16-byte block, the text
// followed by units that are not zero: the count stops at the first zero.
TEST(Unicode, LengthStopsAtTheFirstZeroUnit) {
  // The last terminator lies at index 7 + 40 = 47, which leaves room for the block reads beyond
  // it.
  std::vector<char16_t> Buffer(80);
  for (size_t Start = 0; Start < 8; ++Start)
    for (size_t Length = 0; Length <= 40; ++Length) {
      std::fill(Buffer.begin(), Buffer.end(), char16_t(0x0100));
      // Both values contain a zero byte, and neighbours can put two zero bytes side by side across
      // a unit boundary. A count that compared bytes instead of whole units would stop too early.
      for (size_t I = 0; I < Length; ++I) Buffer[Start + I] = static_cast<char16_t>(I % 2 ? 0xFF00 : 0x00FF);
      Buffer[Start + Length] = 0;
      EXPECT_EQ(Utf16Length(Buffer.data() + Start), Length) << Start << " " << Length;
    }
}
