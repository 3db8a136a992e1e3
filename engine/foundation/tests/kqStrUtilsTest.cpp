/*
 * Checks string helpers for wide and 8-bit text: pattern and mask matching, list splitting,
 * padding, searching, HTML encoding, buffer copies and file names. The pattern matcher gets the
 * closest look. Its answers are compared with two slow recursive definitions, one exact and one
 * built on the collation, over random and systematic inputs. Both definitions need a pattern
 * without a final escape, so such patterns pass through DropFinalEscape first, while the matcher
 * gets them as drawn. The other tests are mostly tables of inputs and expected results.
 */
#include "kqStrUtils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/text/CodePage.h"
#include "platform/rtl/Unicode.h"

namespace {

// Both lengths are passed on explicitly, so a text or pattern may contain zero characters and
// needs no terminator.
bool Pattern(std::u16string_view s, std::u16string_view p, TStrCmpOptions o = {}, char16_t escape = u'\\',
             uint32_t locale = CVX_LOCALE_BUILTIN) {
  return MatchesPattern(s.data(), p.data(), static_cast<int32_t>(s.size()), escape, u'*', u'?', o, locale,
                        static_cast<int32_t>(p.size()));
}

// A final escape is ignored: the pattern without it.
template <typename TString>
TString DropFinalEscape(TString p) {
  // The inner increment steps over the escaped character, so pairs stay together: two backslashes
  // at the end are a complete pair and stay, while a single one, or the last of three, is removed.
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i] == '\\' && ++i == p.size()) p.pop_back();
  return p;
}

// The step-by-step definition of pattern matching, by recursion, as the
// reference for the matcher's walk.
bool ReferenceMatch(std::u16string_view s, size_t a, std::u16string_view p, size_t b) {
  // An empty rest of the pattern matches only an empty rest of the text.
  if (b == p.size()) return a == s.size();
  const char16_t c = p[b];
  if (c == u'?') return a < s.size() && ReferenceMatch(s, a + 1, p, b + 1);
  if (c == u'*') {
    // A star at the very end accepts whatever is left, even nothing.
    if (b + 1 == p.size()) return true;
    // The loop stops before the end of the text, so a star with more pattern behind it needs at
    // least one character left. That is why "a" does not match "a**" but "ab" does.
    for (size_t q = a; q < s.size(); ++q)
      if (ReferenceMatch(s, q, p, b + 1)) return true;
    return false;
  }
  if (a == s.size()) return false;
  // An escape is left out of the run, and the character behind it always counts as literal because
  // the search for the end starts one place later. For "\*c" the run is "*c". A pattern ending in
  // an escape would be read past its end here.
  size_t start = c == u'\\' ? b + 1 : b;
  size_t end = start + 1;
  while (end < p.size() && p[end] != u'\\' && p[end] != u'*' && p[end] != u'?') ++end;
  const size_t len = end - start;
  if (a + len > s.size()) return false;
  for (size_t i = 0; i < len; ++i)
    if (s[a + i] != p[start + i]) return false;
  // The run was compared as a whole, so the walk goes on behind it in both strings.
  return ReferenceMatch(s, a + len, p, end);
}

}  // namespace

TEST(kqStrUtils, MatchesPattern) {
  struct Case {
    std::u16string Str, Pattern;
    bool Expected;
  } cases[] = {
      {u"abc", u"a*", true},     {u"abc", u"*c", true},      {u"abc", u"a?c", true},  {u"abc", u"*", true},
      {u"a", u"a**", false},     {u"ab", u"a**", true},      {u"", u"*", true},       {u"", u"**", false},
      {u"", u"", true},          {u"a", u"", false},         {u"ABC", u"a*", true},   {u"abc", u"a?", false},
      {u"a*c", u"a\\*c", true},  {u"abc", u"a\\*c", false},  {u"ab", u"ab\\", true},  {u"a\\b", u"a\\\\b", true},
      {u"café", u"CAFE", true},  {u"aXbXc", u"*X*X*", true}, {u"ab", u"abc", false},  {u"mississippi", u"*sip*", true},
      {u"mississippi", u"m*ss*ppi", true},                   {u"mississippi", u"m*x*", false},
  };
  // With no options set, case and accents are ignored, so "café" matches "CAFE". The table also
  // holds the star rule: "" matches "*" but not "**".
  for (const auto& c : cases) EXPECT_EQ(Pattern(c.Str, c.Pattern), c.Expected) << Utf16ToUtf8(c.Str) << " ~ " << Utf16ToUtf8(c.Pattern);

  EXPECT_FALSE(Pattern(u"café", u"cafe", {scoAccentSensitive}));
  EXPECT_FALSE(Pattern(u"ABC", u"a*", {scoCaseSensitive}));
  EXPECT_TRUE(Pattern(u"a*", u"a*", {}, 0));  // without escape the backslash has no meaning
  EXPECT_TRUE(Pattern(u"a\\b", u"a\\b", {}, 0));
  // A named locale must give the same folding of case and accents as the built-in one does for
  // this word.
  const uint32_t german = LocaleIdFromName(u"German");
  EXPECT_TRUE(Pattern(u"Äpfel und Birnen", u"apfel*", {}, u'\\', german));
  // In this code page the sharp s is one byte, so both strings are 6 bytes long and the single "?"
  // covers it.
  const std::string text = Utf16ToAnsi(u"Straße", CP_WINDOWS_1252), pattern = "STRA?E";
  EXPECT_TRUE(MatchesPatternAnsi(text.data(), pattern.data(), 6, '\\', '*', '?', {}, CVX_LOCALE_BUILTIN, 6));
}

TEST(kqStrUtils, MatchesPatternAgreesWithItsDefinition) {
  // The fixed seed repeats the same sequence on each run, so a failing pair can be met again.
  std::mt19937 random(7);
  const char16_t alphabet[] = u"ab*?\\";
  auto draw = [&](size_t max, size_t letters) {
    // The string is first built at its random length and then overwritten letter by letter; the
    // second argument limits the draw to the first letters of the alphabet.
    std::u16string s(std::uniform_int_distribution<size_t>(0, max)(random), u'a');
    for (auto& c : s) c = alphabet[std::uniform_int_distribution<size_t>(0, letters - 1)(random)];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    // Texts use only a, b and the star, so an escaped star has something to match; patterns use
    // all five characters. All letters are lower case, which lets the exact comparison of the
    // reference stand beside a matcher that ignores case.
    const std::u16string s = draw(7, 3), p = draw(6, 5);
    ASSERT_EQ(Pattern(s, p), ReferenceMatch(s, 0, DropFinalEscape(p), 0)) << Utf16ToUtf8(s) << " ~ " << Utf16ToUtf8(p);
  }
}

namespace {

// The matcher's definition with the collation: a literal run matches where
// the collation finds the text beginning with it, one comparison per place
// (the pattern without a final escape).
template <typename TChar>
bool CollationMatch(const TChar* s, size_t n, size_t a, const TChar* p, size_t m, size_t b, TStrCmpOptions o,
                    uint32_t locale) {
  if (b == m) return a == n;
  const TChar c = p[b];
  if (c == '_') return a < n && CollationMatch(s, n, a + 1, p, m, b + 1, o, locale);
  if (c == '%') {
    if (b + 1 == m) return true;
    // As in ReferenceMatch, a joker with more pattern behind it needs at least one character of
    // text left.
    for (size_t q = a; q < n; ++q)
      if (CollationMatch(s, n, q, p, m, b + 1, o, locale)) return true;
    return false;
  }
  // The escape itself is not compared, and the character behind it belongs to the run even if it
  // is a joker.
  const size_t start = c == '\\' ? b + 1 : b;
  size_t end = start + 1;
  while (end < m && p[end] != '\\' && p[end] != '%' && p[end] != '_') ++end;
  const size_t len = end - start;
  // A run takes up as many characters of text as it has itself, so a shorter rest cannot match.
  if (a + len > n) return false;
  int32_t used;
  // Both branches are compiled for both character types, hence the casts; the size picks the one
  // that runs. Ligature sensitivity is added to whatever options come in, so a sharp s is never
  // taken for "ss" and the lengths of run and text stay equal.
  const int32_t d =
      sizeof(TChar) == 1
          ? ComparePrefixAnsi(reinterpret_cast<const char*>(s + a), reinterpret_cast<const char*>(p + start),
                              static_cast<int32_t>(n - a), used, o + scoLigatureSensitive, locale,
                              static_cast<int32_t>(len))
          : ComparePrefix(reinterpret_cast<const char16_t*>(s + a), reinterpret_cast<const char16_t*>(p + start),
                          static_cast<int32_t>(n - a), used, o + scoLigatureSensitive, locale, static_cast<int32_t>(len));
  // The walk advances by the length of the run and leaves the count returned in used aside.
  return d == 0 && CollationMatch(s, n, a + len, p, m, end, o, locale);
}

// Uses the jokers of SQL's LIKE, percent for any run and underscore for one character, with the
// backslash as escape.
bool Like(std::u16string_view s, std::u16string_view p, TStrCmpOptions o, uint32_t locale) {
  return MatchesPattern(s.data(), p.data(), static_cast<int32_t>(s.size()), u'\\', u'%', u'_', o, locale,
                        static_cast<int32_t>(p.size()));
}

// The 8-bit twin of Like, with the same jokers; lengths are in bytes.
bool LikeAnsi(std::string_view s, std::string_view p, TStrCmpOptions o, uint32_t locale) {
  return MatchesPatternAnsi(s.data(), p.data(), static_cast<int32_t>(s.size()), '\\', '%', '_', o, locale,
                            static_cast<int32_t>(p.size()));
}

std::string Ansi(std::u16string_view s, uint32_t codePage = CP_WINDOWS_1252) { return Utf16ToAnsi(s, codePage); }

}  // namespace

// LIKE through the built-in collation folds text and pattern once; what it
// answers must be what a collation comparison at each place answers, for
// every option set and both text forms. The Hungarian locale goes to the
// system's collation, where double letters may count as one.
TEST(kqStrUtils, MatchesPatternLikeTheCollation) {
  // The four sets cover each mix of case and accent sensitivity; the random part below goes
  // through more option bits.
  const TStrCmpOptions none{}, cs{scoCaseSensitive}, as{scoAccentSensitive}, csas{scoCaseSensitive, scoAccentSensitive};
  const uint32_t builtin = CVX_LOCALE_BUILTIN, hungarian = LocaleIdFromName(u"Hungarian");
  struct Case {
    std::u16string Str, Pattern;
    TStrCmpOptions Options;
    uint32_t Locale;
    bool Expected;
  } cases[] = {
      {u"Caf\u00e9 au lait", u"%CAFE%", none, builtin, true},
      {u"Caf\u00e9 au lait", u"%CAFE%", as, builtin, false},
      {u"Caf\u00e9 au lait", u"%caf\u00e8%", as, builtin, true},  // both accented on one base letter
      {u"Caf\u00e9 au lait", u"%CAF\u00c9%", csas, builtin, false},
      {u"Caf\u00e9 au lait", u"Caf\u00e9%", csas, builtin, true},
      {u"ABC", u"%b%", cs, builtin, false},
      {u"ABC", u"%b%", none, builtin, true},
      {u"Stra\u00dfe", u"%ss%", none, builtin, false},  // a sharp s is two characters
      {u"Strasse", u"%\u00df%", none, builtin, false},
      {u"Stra\u00dfe", u"%\u00df%", none, builtin, true},
      {u"Stra\u00dfe", u"%\u00dfe", cs, builtin, true},
      {u"Stra\u00dfe", u"%s_e", none, builtin, false},
      {u"a^b", u"%a b%", none, builtin, true},  // the caret counts as a blank
      {u"50% off", u"%0\\%%", none, builtin, true},
      {u"50 off", u"%0\\%%", none, builtin, false},
      {u"a_b", u"%\\_%", none, builtin, true},
      {u"ab", u"%\\_%", none, builtin, false},
      {u"ab", u"a%%", none, builtin, true},
      {u"a", u"a%%", none, builtin, false},
      {u"", u"%", none, builtin, true},
      {u"", u"", none, builtin, true},
      {u"", u"_", none, builtin, false},
      {u"x", u"", none, builtin, false},
      {u"ab", u"ab\\", none, builtin, true},  // a final escape is ignored
      {std::u16string(u"a\0b", 3), u"%A_B%", none, builtin, true},
      {u"\u007f", u"\uffff", none, builtin, true},  // 0x7F counts as the highest character
      {u"\u0150r\u00fcl", u"%\u0151%", none, builtin, false},  // no case rule beyond Latin-1
      {u"cs\u00e1sz\u00e1r", u"%cs_sz%", none, hungarian, true},
      {u"cs\u00e1sz\u00e1r", u"%S\u00c1%", none, hungarian, true},
      {u"cs\u00e1sz\u00e1r", u"%ca%", as, hungarian, false},
      {u"gyors", u"g_ors", none, hungarian, true},
  };
  for (const Case& c : cases) {
    const std::string trace = Utf16ToUtf8(c.Str) + " ~ " + Utf16ToUtf8(c.Pattern);
    EXPECT_EQ(Like(c.Str, c.Pattern, c.Options, c.Locale), c.Expected) << trace;
    // The round trip decides whether the ANSI form is tested. U+0150, for example, does not exist
    // in Windows-1252, so that case runs in wide form only.
    const uint32_t codePage = c.Locale == builtin ? CP_WINDOWS_1252 : 1250;
    // The ANSI form where the code page holds every character.
    if (AnsiToUtf16(Ansi(c.Str, codePage), codePage) == c.Str &&
        AnsiToUtf16(Ansi(c.Pattern, codePage), codePage) == c.Pattern) {
      EXPECT_EQ(LikeAnsi(Ansi(c.Str, codePage), Ansi(c.Pattern, codePage), c.Options, c.Locale), c.Expected)
          << "ANSI " << trace;
    }
  }

  // Long texts and random mixes of what the collation folds, against one
  // comparison per place.
  const std::u16string text(4000, u'x');
  // The word sits behind 4000 other characters, so a hit or a miss depends on the search reaching
  // deep into the text.
  EXPECT_TRUE(Like(text + u"Wort" + text, u"%wORT%", none, builtin));
  EXPECT_FALSE(Like(text + u"W\u00f6rt" + text, u"%wort%", as, builtin));
  std::mt19937 random(33);
  // Holds pairs that differ by case or accent, the jokers and the escape, a zero character, and
  // two characters beyond 0xFF.
  const char16_t letters[] = {u'a', u'A', 0xE1, 0xC1, u's', u'S', 0xDF, u'^', u' ', 0x7F, 0xFF, u'y', 0,
                              u'%', u'_', u'\\', 0x150, 0xFFFF};
  auto draw = [&](size_t max) {
    std::u16string s(std::uniform_int_distribution<size_t>(0, max)(random), u'a');
    for (auto& ch : s) ch = letters[std::uniform_int_distribution<size_t>(0, std::size(letters) - 1)(random)];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::u16string s = draw(8), p = draw(5), q = DropFinalEscape(p);
    // The lowest three bits of the counter run through all eight combinations, so each one meets
    // 2500 random pairs.
    const TStrCmpOptions o = TStrCmpOptions::FromBits(static_cast<uint8_t>(i & 7));
    // The matcher gets the pattern as drawn and the reference gets the one without a final escape.
    ASSERT_EQ(Like(s, p, o, builtin), CollationMatch(s.data(), s.size(), 0, q.data(), q.size(), 0, o, builtin))
        << Utf16ToUtf8(s) << " ~ " << Utf16ToUtf8(p) << " options " << int(o.Bits());
    // The two characters above 0xFF have no byte of their own and get substitutes above 0x7F. Each
    // character becomes one byte, and text and pattern go through the same mapping, so both sides
    // of the comparison see the same input.
    const auto narrow = [](const std::u16string& w) {
      std::string n(w.size(), ' ');
      for (size_t k = 0; k < w.size(); ++k) n[k] = static_cast<char>(w[k] == 0x150 ? 0x8A : w[k] == 0xFFFF ? 0x9F : w[k]);
      return n;
    };
    const std::string as8 = narrow(s), ap8 = narrow(p), aq8 = narrow(q);
    ASSERT_EQ(LikeAnsi(as8, ap8, o, builtin),
              CollationMatch(as8.data(), as8.size(), 0, aq8.data(), aq8.size(), 0, o, builtin))
        << "ANSI " << Utf16ToUtf8(s) << " ~ " << Utf16ToUtf8(p) << " options " << int(o.Bits());
  }
}

// Texts long enough for the search of a run's first character to take
// several bytes at a time, and each pattern met again under every option set
// and on texts with a zero character, against one comparison per place.
TEST(kqStrUtils, MatchesPatternOnLongTextsAndRepeatedPatterns) {
  std::mt19937 random(34);
  const char letters[] = {'q', 'Q', 'a', 'A', '\xE1', '\xC1', 's', 'S', '\xDF', '^', ' ', '\x7F', '\xFF', 'y', 'Y', 'x'};
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  auto draw = [&](size_t max, bool jokers) {
    std::string s(pick(max + 1), 'x');
    // With jokers allowed, about one character in four is a percent, an underscore or a backslash;
    // the rest come from the letters.
    for (char& ch : s) ch = jokers && pick(4) == 0 ? "%_\\"[pick(3)] : letters[pick(std::size(letters))];
    return s;
  };
  for (int i = 0; i < 300; ++i) {
    // Every third pattern is a plain "contains" search for a run of up to three letters; the
    // others mix letters, jokers and escapes freely.
    const std::string p = i % 3 == 0 ? "%" + draw(3, false) + "%" : draw(6, true);
    const std::string q = DropFinalEscape(p);
    // The pattern stays the same for 16 texts while k & 7 changes the options, so anything kept
    // from an earlier call with other options would show. Each option set comes twice, first with
    // texts of up to 40 characters, then with up to 100.
    for (int k = 0; k < 16; ++k) {
      std::string s = draw(k < 8 ? 40 : 100, false);
      // Texts 7 and 15 of each pattern get a zero character at a random place, and it must count
      // as an ordinary character, not as the end.
      if (k % 8 == 7 && !s.empty()) s[pick(s.size())] = '\0';
      const TStrCmpOptions o = TStrCmpOptions::FromBits(static_cast<uint8_t>(k & 7));
      ASSERT_EQ(LikeAnsi(s, p, o, CVX_LOCALE_BUILTIN),
                CollationMatch(s.data(), s.size(), 0, q.data(), q.size(), 0, o, CVX_LOCALE_BUILTIN))
          << s << " ~ " << p << " options " << int(o.Bits());
      std::u16string ws(s.size(), u' '), wp(p.size(), u' '), wq(q.size(), u' ');
      // The cast to an unsigned byte comes first; a signed char such as 0xE1 would otherwise widen
      // to 0xFFE1.
      for (size_t j = 0; j < s.size(); ++j) ws[j] = static_cast<uint8_t>(s[j]);
      for (size_t j = 0; j < p.size(); ++j) wp[j] = static_cast<uint8_t>(p[j]);
      for (size_t j = 0; j < q.size(); ++j) wq[j] = static_cast<uint8_t>(q[j]);
      ASSERT_EQ(Like(ws, wp, o, CVX_LOCALE_BUILTIN),
                CollationMatch(ws.data(), ws.size(), 0, wq.data(), wq.size(), 0, o, CVX_LOCALE_BUILTIN))
          << "wide " << s << " ~ " << p << " options " << int(o.Bits());
    }
  }
}

// A run's first letters at every place of texts of every length up to 100,
// its second letter cut off at the end, in both cases, against one
// comparison per place: the search takes many bytes at a time and the last
// ones in a step of its own.
TEST(kqStrUtils, MatchesPatternFindsARunAtEveryPlace) {
  const TStrCmpOptions none{}, cs{scoCaseSensitive};
  for (size_t n = 1; n <= 100; ++n)
    for (size_t at = 0; at < n; ++at) {
      std::string s(n, 'b');
      s[at] = 'Q';
      // At the last place there is no room for the second letter, so "%qx%" must fail there
      // although its first letter is found.
      if (at + 1 < n) s[at + 1] = 'x';
      // For n = 3 and at = 1 the text is "bQx": "%qx%" matches only without case sensitivity,
      // "%Qx%" and "%bQ%" match under both option sets. None of the patterns has an escape, so
      // they go to the reference unchanged.
      for (const std::string p : {"%qx%", "%Qx%", "%q%", "%x%", "%bQ%"})
        for (const TStrCmpOptions o : {none, cs})
          ASSERT_EQ(LikeAnsi(s, p, o, CVX_LOCALE_BUILTIN),
                    CollationMatch(s.data(), s.size(), 0, p.data(), p.size(), 0, o, CVX_LOCALE_BUILTIN))
              << s << " ~ " << p << " options " << int(o.Bits());
    }
}

TEST(kqStrUtils, MatchesPatternStaysFastOnManyStars) {
  const std::u16string text(3000, u'a');
  // The text has no b, so the answer is false only after the stars are exhausted. There is no
  // clock here: a matcher that tried every split of 3000 letters among the stars would not return
  // in any useful time.
  EXPECT_FALSE(Pattern(text, u"*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(Pattern(text, u"*a*a*a*a*a*a*a*a*a*a*"));
}

TEST(kqStrUtils, MatchesMask) {
  struct Case {
    std::u16string Str, Mask;
    bool Expected;
  } cases[] = {
      {u"anything", u"", true}, {u"ab", u"a?", true},  {u"ab", u"a", false},  {u"AB", u"a*", true},
      {u"a", u"a**", false},    {u"ab", u"a*", true},  {u"a", u"a*", true},   {u"", u"*", true},
      {u"abc", u"*b*", true},   {u"abc", u"*d", false}, {u"äb", u"Ä?", true}, {u"", u"?", false},
  };
  // An empty mask accepts any text, unlike an empty pattern, which accepts only an empty one.
  for (const auto& c : cases) EXPECT_EQ(MatchesMask(c.Str, c.Mask), c.Expected) << Utf16ToUtf8(c.Str) << " ~ " << Utf16ToUtf8(c.Mask);
  // The third argument turns case sensitivity on, and an escape of 0 means there is none.
  EXPECT_FALSE(MatchesMaskEx(u"AB", u"a*", true, 0, u'*', u'?'));
  EXPECT_TRUE(MatchesMaskEx(u"a?", u"a#?", false, u'#', u'*', u'?'));
  EXPECT_FALSE(MatchesMaskEx(u"ab", u"a#?", false, u'#', u'*', u'?'));
  // The first # escapes the second, so the mask asks for a literal # and one more character.
  EXPECT_TRUE(MatchesMaskEx(u"#x", u"##?", false, u'#', u'*', u'?'));
  // A final escape makes the mask fail, whereas MatchesPattern ignores it.
  EXPECT_FALSE(MatchesMaskEx(u"a", u"a#", false, u'#', u'*', u'?'));
}

TEST(kqStrUtils, ExtractListItem) {
  struct Case {
    std::u16string Text;
    char16_t Encloser;
    std::vector<std::u16string> Items;
  } cases[] = {
      {u"a,,b", 0, {u"a", u"", u"b"}},
      {u"a,b,", 0, {u"a", u"b"}},
      {u"(a,b),c", u'(', {u"a,b", u"c"}},
      {u" x , y ", 0, {u"x", u"y"}},
      {u"'a,b' ,'c'", u'\'', {u"a,b", u"c"}},
      {u"", 0, {}},
  };
  // An empty item between two separators is kept, but a separator at the end adds none. Blanks
  // around items go, enclosers are removed, and an opening parenthesis is closed by its
  // counterpart, so the comma in "(a,b)" does not split.
  for (const auto& c : cases) {
    std::vector<std::u16string> items;
    SplitList(c.Text, u',', c.Encloser, items);
    EXPECT_EQ(items, c.Items) << Utf16ToUtf8(c.Text);
  }
  EXPECT_EQ(JoinList({u"a", u"b"}, u',', u'"'), u"\"a\",\"b\"");
  // A separator or encloser of 0 is left out of the result.
  EXPECT_EQ(JoinList({u"a", u"b"}, 0, 0), u"ab");
  EXPECT_EQ(JoinList({}, u',', u'"'), u"");
}

TEST(kqStrUtils, ExtractNestedListItems) {
  const std::u16string text = u"f(a,b),'x,y',{c}";
  std::vector<std::u16string> items;
  std::u16string item;
  // Positions count from 1, and each call moves pos to the next item. Parentheses and quotes stay
  // in the item, while the outer braces of "{c}" are taken off.
  for (int pos = 1; ExtractFieldListItem(text, pos, item);) items.push_back(item);
  EXPECT_EQ(items, (std::vector<std::u16string>{u"f(a,b)", u"'x,y'", u"c"}));

  struct Case {
    std::u16string Text;
    std::vector<int> Results;
  } cases[] = {
      {u"a,", {1, 1, 0}},                                  // a trailing empty item
      {u"a", {1, 0}},
      {u"", {0}},
      {u"(a", {-1}},
      {u"((((((((((a))))))))))", {1, 0}},                  // ten levels
      {u"(((((((((((a)))))))))))", {-1}},                  // eleven
      {u"[a)", {-1}},
  };
  for (const auto& c : cases) {
    // A result of 1 means an item was found, 0 the end of the list, and -1 an enclosure that is
    // unclosed, closed by the wrong character or nested more than ten deep.
    std::vector<int> results;
    // The position carries over from call to call, so "a," gives "a", then the empty item, then
    // the end.
    int pos = 1;
    for (size_t i = 0; i < c.Results.size(); ++i) results.push_back(ExtractNestedListItem(c.Text, u',', u"([{'\"", item, pos));
    EXPECT_EQ(results, c.Results) << Utf16ToUtf8(c.Text);
  }
}

TEST(kqStrUtils, ExtractIndexFieldItem) {
  struct Case {
    std::u16string Text, Item;
    int Size;
    bool Descending;
  } cases[] = {
      {u"-$Name:20", u"Name", 20, true},
      {u"Name", u"Name", 0, false},
      {u"Name:x", u"Name", 0, false},
      {u"{UPPER(Name)}", u"UPPER(Name)", 0, false},
      {u"-Name", u"Name", 0, true},
      {u"$A:5", u"A", 5, false},
  };
  for (const auto& c : cases) {
    // Both outputs start with values the table does not expect, so the test passes only if the
    // function sets them even when the text has no size or sign.
    int pos = 1, size = -1;
    bool descending = !c.Descending;
    std::u16string item;
    ASSERT_TRUE(ExtractIndexFieldItem(c.Text, pos, item, size, descending)) << Utf16ToUtf8(c.Text);
    EXPECT_EQ(item, c.Item);
    // A size that is not a number counts as 0, and its text does not end up in the name, as
    // "Name:x" shows.
    EXPECT_EQ(size, c.Size);
    EXPECT_EQ(descending, c.Descending);
  }
}

TEST(kqStrUtils, Padding) {
  struct Case {
    std::string S;
    int Width;
    bool Left;
    std::string Expected;
  } cases[] = {
      {"abc", 5, false, "abc.."}, {"abc", 5, true, "..abc"}, {"abcdef", 3, false, "abc"},
      {"a\x01" "b", 3, false, "a\x01" "b."},  // control characters do not count
      {"ab\x01", 1, true, "a"},               // dropped from the end while too long
      {"", 0, false, ""},
  };
  // Width counts visible characters: "a", 0x01, "b" has two, so width 3 adds one dot. For "ab"
  // with 0x01 at width 1, the control character and then the b are cut from the end.
  for (const auto& c : cases) {
    ShortString s(c.S);
    if (c.Left) PadShortStrLeft(s, c.Width, '.');
    else PadShortStrRight(s, c.Width, '.');
    EXPECT_EQ(s.Str(), c.Expected) << c.S;
  }
  ShortString full(std::string(250, 'x'));
  PadShortStrRight(full, 300, '.');
  // A short string holds at most 255 characters, so padding to 300 stops there.
  EXPECT_EQ(full.Len, 255);

  std::string a = "abcdef";
  // Even the left-padding form shortens a long string at its right end.
  PadAnsiStrLeft(a, 3, ' ');
  EXPECT_EQ(a, "abc");
  PadAnsiStrLeft(a, 5, '0');
  EXPECT_EQ(a, "00abc");
  // A padding character of 0 leaves the string as it is.
  PadAnsiStrLeft(a, 8, 0);
  EXPECT_EQ(a, "00abc");
  // Five characters are missing, so the pattern is repeated and cut: "xyz" and then "xy".
  EXPECT_EQ(PadRightPattern(u"ab", u"xyz", 7), u"abxyzxy");
  // Unlike the functions above, this one does not shorten a string that is already too long.
  EXPECT_EQ(PadRightPattern(u"abcd", u"x", 2), u"abcd");
  EXPECT_EQ(PadRightPattern(u"ab", u"", 5), u"ab");
}

TEST(kqStrUtils, TrimAndReplace) {
  // Only the ends are trimmed; the blank between the letters stays.
  EXPECT_EQ(TrimAnsi("\t a b \r\n"), "a b");
  EXPECT_EQ(TrimRightAnsi("  a  "), "  a");
  EXPECT_EQ(TrimAnsi("   "), "");
  std::u16string s = u"xxaxx";
  TrimLeftChar(s, u'x');
  EXPECT_EQ(s, u"axx");
  TrimRightChar(s, u'x');
  EXPECT_EQ(s, u"a");
  s = u"xxx";
  TrimRightChar(s, u'x');
  EXPECT_EQ(s, u"");

  struct Case {
    std::u16string S, Old, New, Expected;
  } cases[] = {
      {u"aaa", u"a", u"aa", u"aaaaaa"},  // the inserted text is not searched again
      {u"abab", u"ab", u"", u""},
      {u"abc", u"", u"x", u"abc"},
      {u"a.b.c", u".", u"::", u"a::b::c"},
  };
  for (const auto& c : cases) {
    std::u16string t = c.S;
    // An empty search text leaves the string unchanged, so it cannot match at every place.
    ReplaceSubStr(t, c.Old, c.New);
    EXPECT_EQ(t, c.Expected);
  }
  s = u"a.b.c";
  ReplaceChar(s, u'.', u'/');
  EXPECT_EQ(s, u"a/b/c");
  char16_t buf[] = u"a.b";
  ReplaceCharBuf(buf, u'.', u'-');
  EXPECT_EQ(std::u16string(buf), u"a-b");
}

TEST(kqStrUtils, Searching) {
  // Positions count from 1, the third argument is where the search starts, and 0 means not found.
  EXPECT_EQ(PosChar(u'b', u"abcb", 1), 2);
  EXPECT_EQ(PosChar(u'b', u"abcb", 3), 4);
  EXPECT_EQ(PosChar(u'x', u"abcb", 1), 0);
  // A start of 0 still searches from the first character.
  EXPECT_EQ(PosCharAnsi('c', "abc", 0), 3);
  // This variant answers with the length plus one when nothing is found, here 3 + 1 = 4.
  EXPECT_EQ(PosCharOrEndAnsi('x', "abc", 1), 4);
  EXPECT_EQ(PosCharOrEndAnsi('b', "abc", 1), 2);
  EXPECT_EQ(PosEx(u"ab", u"xabab", 3), 4);
  EXPECT_EQ(PosEx(u"", u"abc", 1), 0);
  EXPECT_EQ(PosExAnsi("c", "abc", 9), 0);
  // Overlapping places count: "aa" begins at 1, 2 and 3 of "aaaa".
  EXPECT_EQ(CountSubStr(u"aa", u"aaaa"), 3);
  EXPECT_EQ(CountSubStr(u"", u"aaaa"), 0);
  EXPECT_EQ(LastPosOfChar(u'a', u"abca"), 4);
  EXPECT_EQ(LastPosOfChar(u'z', u"abca"), 0);

  const std::u16string text = u"ab\r\ncd\nef\rgh";
  struct Case {
    int Line, Col, Expected;
  } cases[] = {{1, 1, 1}, {1, 2, 2}, {1, 3, 3}, {1, 4, -1}, {2, 1, 5}, {3, 2, 9},
               {4, 2, 12}, {4, 3, 13}, {5, 1, -1}, {0, 1, -1}, {1, 0, -1}};
  for (const auto& c : cases) EXPECT_EQ(LineColToPos(text, c.Line, c.Col), c.Expected) << c.Line << ":" << c.Col;

  EXPECT_EQ(CopyChars(u"abcdef", 2, 3), u"bcd");
  EXPECT_EQ(CopyCharsAnsi("abcdef", 5, 2), "ef");
  EXPECT_EQ(CopyChars(u"abc", 1, 0), u"");
}

TEST(kqStrUtils, UmlautsAndRandomNames) {
  std::u16string s = u"Größe-Äußerung über";
  UmlautsToAscii(s);
  // Each umlaut becomes two capitals whatever its own case was, the sharp s becomes SS, and the
  // hyphen disappears while the blank stays.
  EXPECT_EQ(s, u"GrOESSeAEuSSerung UEber");
  for (int i = 0; i < 50; ++i) {
    const std::string name = RandomName(3, 6);
    EXPECT_GE(name.size(), 3u);
    EXPECT_LE(name.size(), 6u);
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  }
  EXPECT_EQ(RandomNameW(4, 4).size(), 4u);
  // When the upper limit is below the lower one, the lower one sets the length.
  EXPECT_EQ(RandomNameW(5, 2).size(), 5u);
}

TEST(kqStrUtils, HtmlEntities) {
  struct Case {
    uint8_t Ch;
    const char* Expected;
  } cases[] = {{'"', "&quot;"},    {'&', "&amp;"},    {'<', "&lt;"},       {'>', "&gt;"},     {0xA2, "&cent;"},
               {0xA9, "&copy;"},   {0xC0, "&Agrave;"}, {0xC6, "&AElig;"},  {0xE6, "&aelig;"}, {0xF8, "&oslash;"},
               {0xFC, "&uuml;"},   {0xDF, "&szlig;"},  {0xFF, "&#255;"},   {0xC3, "&#195;"},  {0xC7, "&#199;"},
               {0xDD, "&#221;"},   {0xE3, "&#227;"},   {0x80, "&#128;"},   {'a', "a"},        {'\'', "'"}};
  // Not every accented letter has a named entity here: 0xC0 gets its name, while 0xC3 comes out as
  // a number.
  for (const auto& c : cases) EXPECT_EQ(HtmlEncodeChar(c.Ch).Str(), c.Expected) << int(c.Ch);
  EXPECT_EQ(HtmlEncodeWideChar(u'é'), u"&eacute;");
  // Characters above 0xFF pass through unencoded.
  EXPECT_EQ(HtmlEncodeWideChar(u'ő'), u"ő");
  std::u16string s = u"<a href=\"x\">Ärger & ő</a>";
  // The second argument lists characters to leave alone, so the markup survives while the
  // ampersand and the umlaut are encoded.
  HtmlEncode(s, u"<>\"");
  EXPECT_EQ(s, u"<a href=\"x\">&Auml;rger &amp; ő</a>");
}

TEST(kqStrUtils, Buffers) {
  char16_t wide[8];
  EXPECT_EQ(WideBufLength(StrToWideBuf(wide, u"abc")), 3);
  EXPECT_EQ(WideBufLength(nullptr), 0);
  char16_t copy[8];
  EXPECT_EQ(std::u16string(WideBufCopy(copy, wide)), u"abc");
  // The buffer still holds "abc" from the copy before, so reading "ab" shows that a terminator was
  // written after the limit.
  EXPECT_EQ(std::u16string(WideBufCopyMax(copy, wide, 2)), u"ab");
  EXPECT_EQ(std::u16string(StrToWideBufMax(copy, u"abcdef", 4)), u"abcd");

  ShortString s;
  // The copy ends at the zero character although the limit of 9 would allow more.
  WideBufToShortStr(s, u"ab\0cd", 9);
  EXPECT_EQ(s.Str(), "ab");
  WideBufToShortStr(s, nullptr, 9);
  EXPECT_EQ(s.Str(), "");
  StrToShortStr(s, u"Ő1234", 3);
  EXPECT_EQ(s.Str(), "P12");  // low bytes: U+0150 gives 0x50
  StrToShortStr(s, std::u16string(300, u'x'), 300);
  EXPECT_EQ(s.Len, 255);

  char ansi[8];
  WideBufToAnsiBuf(ansi, u"abcdef", 3);
  EXPECT_STREQ(ansi, "abc");
  StrLToAnsiBuf(ansi, std::u16string(u"a\0b", 3), 5);
  // Read as a C string, the result ends at the embedded zero.
  EXPECT_STREQ(ansi, "a");
  EXPECT_STREQ(StrToAnsiBuf(ansi, u"xé"), "x\xE9");
}

TEST(kqStrUtils, WordPrefixedStrings) {
  uint8_t buf[1 + 2 + 2 * 8];  // odd offset: the strings need no alignment
  void* p = buf + 1;
  // The limit of 4 drops the last letter. The prefix then holds 4, the number of characters and
  // not of bytes, in buf[1] and buf[2], and the letters follow from buf[3] at two bytes each.
  StrToWPWideString(p, u"héllo", 4);
  EXPECT_EQ(WPWideStringLength(p), 4);
  EXPECT_EQ(buf[1], 4);
  EXPECT_EQ(buf[2], 0);
  EXPECT_EQ(buf[3], 'h');
  EXPECT_EQ(buf[5], 0xE9);
  EXPECT_EQ(WPWideStringToStr(p), u"héll");
  // A null pointer counts as an empty string.
  EXPECT_EQ(WPWideStringToStr(nullptr), u"");
  EXPECT_EQ(WPWideStringLength(nullptr), 0);

  char16_t out[8];
  WPWideStringToBuf(out, p, 2);
  EXPECT_EQ(std::u16string(out), u"hé");
  uint8_t other[2 + 2 * 8];
  CopyWPWideString(other, p);
  EXPECT_EQ(WPWideStringToStr(other), u"héll");
  // The shortened copy gets a prefix of its own, 1 instead of 4, so reading it back yields one
  // letter.
  CopyWPWideStringMax(other, p, 1);
  EXPECT_EQ(WPWideStringToStr(other), u"h");
}

TEST(kqStrUtils, FileNames) {
  struct Case {
    std::u16string Path, Dir, Base, Ext;
  } cases[] = {
      {u"C:\\data\\table.dat", u"C:\\data\\", u"table", u".dat"},
      {u"/tmp/a.b.c", u"/tmp/", u"a.b", u".c"},
      {u"noext", u"", u"noext", u""},
      {u"dir/", u"dir/", u"", u""},
      {u"d.x/file", u"d.x/", u"file", u""},
  };
  for (const auto& c : cases) {
    std::u16string dir, base, ext;
    // Both slash forms end the directory part, which keeps its separator. The extension starts at
    // the last dot behind that separator, so the dot in "d.x/file" belongs to the directory.
    SplitFileName(c.Path, dir, base, ext);
    EXPECT_EQ(dir, c.Dir) << Utf16ToUtf8(c.Path);
    EXPECT_EQ(base, c.Base) << Utf16ToUtf8(c.Path);
    EXPECT_EQ(ext, c.Ext) << Utf16ToUtf8(c.Path);
    EXPECT_EQ(ExtractFileBaseName(c.Path), c.Base);
  }
  // Directory and extension of the given name are dropped before the new ones are put on, and a
  // separator is added only where a non-empty directory lacks one.
  EXPECT_EQ(BuildFilePath(u"/db", u"x\\Datas.old", u".dat"), u"/db/Datas.dat");
  EXPECT_EQ(BuildFilePath(u"/db/", u"Datas", u".idx"), u"/db/Datas.idx");
  EXPECT_EQ(BuildFilePath(u"", u"Datas.dat", u".mem"), u"Datas.mem");

  const auto dir = std::filesystem::path(CVX_BINARY_DIR) / "kqStrUtilsTest";
  std::filesystem::create_directories(dir);
  // The temporary stream closes the file at the end of this statement, before the checks look for
  // it.
  std::ofstream(dir / "Present.dat") << "x";
  EXPECT_TRUE(IsExistingFile(Utf8ToUtf16((dir / "Present.dat").string())));
  // The name is found without regard to case.
  EXPECT_TRUE(IsExistingFile(Utf8ToUtf16((dir / "PRESENT.DAT").string())));
  EXPECT_FALSE(IsExistingFile(Utf8ToUtf16((dir / "absent.dat").string())));
  // A directory exists but does not count as a file.
  EXPECT_FALSE(IsExistingFile(Utf8ToUtf16(dir.string())));
}
