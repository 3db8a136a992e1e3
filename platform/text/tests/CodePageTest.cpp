#include "CodePage.h"

#include <gtest/gtest.h>

TEST(CodePage, BytesToUtf16) {
  struct Case {
    uint32_t CodePage;
    std::string Bytes;
    std::u16string Expected;
  } cases[] = {
      {CP_WINDOWS_1250, "\xF5\xFB\xD5\xDB\x80", u"őűŐŰ€"},
      {CP_WINDOWS_1252, "\xF5\xFB\x80\x9F\x81", u"õû€Ÿ\u0081"},  // 0x81 is undefined: a control character
      {CP_OEM_850, "\x82\x99\xB0\xFF", u"éÖ░\u00A0"},
      {CP_WINDOWS_1250, "abc", u"abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(AnsiToUtf16(c.Bytes, c.CodePage), c.Expected) << c.CodePage;
}

TEST(CodePage, Utf16ToBytesComposesAndReplacesWithQuestionMarks) {
  struct Case {
    uint32_t CodePage;
    std::u16string Text;
    std::string Expected;
  } cases[] = {
      {CP_WINDOWS_1250, u"őű€", "\xF5\xFB\x80"},
      {CP_WINDOWS_1252, u"ő", "?"},                // no best fit to o
      {CP_WINDOWS_1252, u"e\u0301", "\xE9"},       // composed first
      {CP_WINDOWS_1252, u"x\u0301", "x?"},         // nothing to compose with
      {CP_WINDOWS_1252, u"a\U0001F600b", "a?b"},   // one mark for a surrogate pair
      {CP_WINDOWS_1252, std::u16string(1, char16_t(0xDC00)), "?"},
      {CP_OEM_850, u"é░", "\x82\xB0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf16ToAnsi(c.Text, c.CodePage), c.Expected);
}

TEST(CodePage, EveryByteRoundTrips) {
  for (uint32_t cp : {CP_WINDOWS_1250, CP_WINDOWS_1252, CP_OEM_850})
    for (int b = 0; b < 256; ++b) {
      std::string one(1, static_cast<char>(b));
      EXPECT_EQ(Utf16ToAnsi(AnsiToUtf16(one, cp), cp), one) << cp << " " << b;
    }
}

TEST(CodePage, EngineAnsiCodePageSetting) {
  EXPECT_EQ(EngineAnsiCodePage(), CP_WINDOWS_1250);
  EXPECT_EQ(AnsiToUtf16("\xF5"), u"ő");
  EXPECT_FALSE(SetEngineAnsiCodePage(1251));
  EXPECT_EQ(EngineAnsiCodePage(), CP_WINDOWS_1250);
  EXPECT_EQ(AnsiToUtf16("\xF5", 1251), u"ő");  // an unsupported page reads as the engine's
  ASSERT_TRUE(SetEngineAnsiCodePage(CP_WINDOWS_1252));
  EXPECT_EQ(Utf16ToAnsi(u"õ"), "\xF5");
  ASSERT_TRUE(SetEngineAnsiCodePage(CP_WINDOWS_1250));
}
