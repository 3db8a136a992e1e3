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

// Plain ASCII runs are copied as they are; a text with anything else is
// converted whole. Each odd piece is put at every place of a text around the
// eight-unit steps of the copy, and the buffer is reused from case to case.
TEST(CodePage, Utf16ToBytesAroundAsciiRuns) {
  struct Case {
    std::u16string Piece;
    std::string Expected;
  } cases[] = {
      {u"x", "x"},
      {u"\u007F", "\x7F"},
      {u"\u0080", "?"},                    // no such character in 1252
      {u"\u00E9", "\xE9"},
      {u"e\u0301", "\xE9"},                // composed with the letter before it
      {u"\U0001F600", "?"},                 // a pair gives one mark
      {std::u16string(1, char16_t(0xD83D)), "?"},  // a high half alone
      {std::u16string(1, char16_t(0xDE00)), "?"},  // a low half alone
      {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "??"},  // halves the wrong way round
      {u"\u2603", "?"},
  };
  std::string Out = "left over";
  for (const auto& c : cases)
    for (size_t Before = 0; Before <= 17; ++Before)
      for (size_t After : {0, 1, 7, 8, 9}) {
        const std::u16string Text = std::u16string(Before, u'a') + c.Piece + std::u16string(After, u'b');
        const std::string Expected = std::string(Before, 'a') + c.Expected + std::string(After, 'b');
        Utf16ToAnsiInto(Text, CP_WINDOWS_1252, Out);
        EXPECT_EQ(Out, Expected) << Before << " " << After;
        EXPECT_EQ(Utf16ToAnsi(Text, CP_WINDOWS_1252), Expected);
      }
  for (size_t Size = 0; Size <= 40; ++Size) {
    const std::u16string Text(Size, u'~');
    Utf16ToAnsiInto(Text, CP_WINDOWS_1250, Out);
    EXPECT_EQ(Out, std::string(Size, '~'));
  }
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
