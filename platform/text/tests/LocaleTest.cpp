/*
 * Checks the locale list, code pages, collation, case mapping, ligatures and format settings
 * against fixed expected values. The cases lean on languages whose rules differ, such as Turkish
 * for the dotted i and Hungarian for its two-letter consonants. Id 512 stands for an unknown
 * locale, which the calls tried with it report as false, 0 or an exception.
 */
#include "Locale.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "CodePage.h"

namespace {

// The low ten bits are the language and the bits above them the sublanguage: 0x0409 is language
// 0x09 with sublanguage 1, so 0x0009 alone is neutral.
constexpr uint32_t kEnglishUS = 0x0409;
constexpr uint32_t kGerman = 0x0407;
constexpr uint32_t kHungarian = 0x040E;
constexpr uint32_t kTurkish = 0x041F;

}  // namespace

TEST(Locale, ListIsSortedAndNamesLanguagesInEnglish) {
  const auto& list = SysLocales();
  ASSERT_FALSE(list.empty());
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](auto& a, auto& b) { return a.Id < b.Id; }));
  auto firstEnglish = std::find_if(list.begin(), list.end(), [](auto& l) { return l.EnglishLanguage == u"English"; });
  ASSERT_NE(firstEnglish, list.end());
  EXPECT_EQ(firstEnglish->Id, kEnglishUS);
  EXPECT_EQ(SysLocaleLanguage(kHungarian), u"Hungarian");
  EXPECT_EQ(SysLocaleLanguage(0x0009), u"");  // neutral ids are not locales
  EXPECT_TRUE(SysLocaleKnown(SYS_LOCALE_INVARIANT));
  EXPECT_FALSE(SysLocaleKnown(512));
}

TEST(Locale, CodePages) {
  struct Case {
    uint32_t Id;
    uint32_t CodePage;
  } cases[] = {{kEnglishUS, 1252}, {kGerman, 1252}, {kHungarian, 1250}, {0x0419, 1251},
               {kTurkish, 1254},   {0x0411, 932},   {SYS_LOCALE_INVARIANT, 1252}, {512, 0}};
  for (const auto& c : cases) EXPECT_EQ(SysLocaleCodePage(c.Id), c.CodePage) << std::hex << c.Id;
}

TEST(Locale, CompareHonoursCaseAndMarks) {
  struct Case {
    bool IgnoreCase, IgnoreNonSpace;
    std::u16string S1, S2;
    int Expected;
  } cases[] = {
      {true, true, u"alma", u"Álma", 0},   {true, false, u"alma", u"Álma", -1}, {false, true, u"alma", u"Alma", -1},
      {false, true, u"alma", u"álma", 0},  {false, false, u"alma", u"alma", 0}, {true, true, u"cz", u"cs", -1},  // cs is one letter after c
  };
  for (const auto& c : cases) {
    // 9 is none of the three possible results, so a call that left it unset would fail the check.
    int r = 9;
    ASSERT_TRUE(SysLocaleCompare(kHungarian, c.IgnoreCase, c.IgnoreNonSpace, c.S1, c.S2, r));
    EXPECT_EQ(r, c.Expected);
  }
  int r = 9;
  // The invariant locale compares s with z letter by letter, so the same pair gives the opposite
  // sign.
  ASSERT_TRUE(SysLocaleCompare(SYS_LOCALE_INVARIANT, true, true, u"cz", u"cs", r));
  EXPECT_EQ(r, 1);
  EXPECT_FALSE(SysLocaleCompare(512, true, true, u"a", u"b", r));
}

TEST(Locale, CaseMappingKeepsLengthAndLocaleRules) {
  char16_t buf[16];
  // Turkish gives i a dotted capital. ß stays as it is, since SS would make eight characters out
  // of seven.
  SysLocaleUpperCase(kTurkish, buf, 16, u"istraße");
  EXPECT_EQ(std::u16string(buf, 7), u"İSTRAßE");
  SysLocaleUpperCase(kGerman, buf, 16, u"istraße");
  EXPECT_EQ(std::u16string(buf, 7), u"ISTRAßE");
  std::u16string inPlace = u"ŐRÜLT";
  SysLocaleLowerCase(kHungarian, inPlace.data(), 5, inPlace);
  EXPECT_EQ(inPlace, u"őrült");
  EXPECT_THROW(SysLocaleUpperCase(kGerman, buf, 2, u"abc"), ERtlException);
  EXPECT_THROW(SysLocaleUpperCase(512, buf, 16, u"abc"), ERtlException);
}

TEST(Locale, LigaturesExpand) {
  EXPECT_EQ(SysExpandLigatures(u"Straße æther Œuvre \uFB01n"), u"Strasse aether OEuvre fin");
  EXPECT_EQ(SysExpandLigatures(u"plain"), u"plain");
}

TEST(Locale, FormatSettings) {
  TkqFormatSettings hu = SysLocaleFormatSettings(kHungarian);
  EXPECT_EQ(hu.DecimalSeparator, u',');
  EXPECT_EQ(hu.DateSeparator, u'.');
  EXPECT_EQ(hu.ShortDateFormat, u"yyyy. mm. dd.");
  EXPECT_EQ(hu.LongMonthNames[0], u"január");
  // Day names start at Sunday, so index 1 below is Monday.
  EXPECT_EQ(hu.LongDayNames[0], u"vasárnap");
  TkqFormatSettings inv = SysLocaleFormatSettings(SYS_LOCALE_INVARIANT);
  EXPECT_EQ(inv.DecimalSeparator, u'.');
  EXPECT_EQ(inv.ShortDateFormat, u"mm/dd/yyyy");
  EXPECT_EQ(inv.LongMonthNames[11], u"December");
  EXPECT_EQ(inv.ShortDayNames[1], u"Mon");
}
