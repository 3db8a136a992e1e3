/*
 * Answers questions about Windows locale ids with the data of the ICU library: which ids exist,
 * their language, code page, sorting, case mapping and format settings. Most calls first turn the
 * id into an ICU name through FindIcuName, which searches a list built once on first use and
 * sorted by id; the invariant locale is handled apart from that list. ICU date patterns are
 * rewritten into the run-time library's own format letters. Collators are cached for each thread,
 * and a small sorted table expands ligatures without ICU.
 */
#include "Locale.h"

#include <unicode/ucol.h>
#include <unicode/udat.h>
#include <unicode/uloc.h>
#include <unicode/unum.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <map>
#include <memory>

#include "CodePage.h"
#include "platform/rtl/OsError.h"

namespace {

// Keeps the ICU name beside the public data, so that SysLocales can hand out the latter alone.
struct TLocaleEntry {
  TkqSysLocale Public;
  std::string IcuName;
};

std::string IcuNameOfId(uint32_t Id) {
  char buf[ULOC_FULLNAME_CAPACITY];
  UErrorCode st = U_ZERO_ERROR;
  int32_t n = uloc_getLocaleForLCID(Id, buf, sizeof buf, &st);
  // An empty result means that ICU has no name for the id; BuildLocaleList then falls back on the
  // name it started from.
  return U_SUCCESS(st) && n > 0 ? std::string(buf, n) : std::string();
}

std::u16string EnglishLanguageOf(const std::string& IcuName) {
  UChar buf[128];
  UErrorCode st = U_ZERO_ERROR;
  int32_t n = uloc_getDisplayLanguage(IcuName.c_str(), "en", buf, 128, &st);
  // The text is built from the length and not from a terminator, since ICU may fill the buffer
  // exactly without one. A longer name is a failure and gives an empty string.
  return U_SUCCESS(st) ? std::u16string(buf, std::min(n, 128)) : std::u16string();
}

// A specific locale id has a sublanguage (bits 10..15); neutral ids have none.
bool IsSpecificId(uint32_t Id) { return Id != 0 && (Id & 0xFFFF) >> 10 != 0; }

std::vector<TLocaleEntry> BuildLocaleList() {
  // The map keeps one entry per id and yields them in ascending order, which the binary search in
  // FindIcuName depends on.
  std::map<uint32_t, TLocaleEntry> byId;
  for (int32_t i = 0, n = uloc_countAvailable(); i < n; ++i) {
    uint32_t id = uloc_getLCID(uloc_getAvailable(i));
    // 0x040E shifted right by ten bits is 1, so it is kept; the neutral 0x000E gives 0 and is
    // skipped. When several ICU names share an id, the first one with a language name fills the
    // entry.
    if (!IsSpecificId(id) || byId.count(id)) continue;
    std::string icu = IcuNameOfId(id);
    if (icu.empty()) icu = uloc_getAvailable(i);
    std::u16string language = EnglishLanguageOf(icu);
    // A locale without an English language name is left out and so counts as unknown everywhere
    // else.
    if (!language.empty()) byId.emplace(id, TLocaleEntry{{id, language}, icu});
  }
  std::vector<TLocaleEntry> list;
  for (auto& [id, entry] : byId) list.push_back(std::move(entry));
  return list;
}

const std::vector<TLocaleEntry>& LocaleList() {
  static const std::vector<TLocaleEntry> kList = BuildLocaleList();
  return kList;
}

// The ICU name of a known locale ("" for the invariant one); false if unknown.
bool FindIcuName(uint32_t Id, std::string& IcuName) {
  // Callers must go by the return value and not by the name, since an empty name is a success
  // here.
  if (Id == SYS_LOCALE_INVARIANT) {
    IcuName.clear();
    return true;
  }
  const auto& list = LocaleList();
  auto it = std::lower_bound(list.begin(), list.end(), Id,
                             [](const TLocaleEntry& e, uint32_t id) { return e.Public.Id < id; });
  // The search returns the first id that is not smaller, which may be a different one, so equality
  // has to be tested. IcuName stays unchanged on failure.
  if (it == list.end() || it->Public.Id != Id) return false;
  IcuName = it->IcuName;
  return true;
}

// Latin-script languages whose Windows code page is not 1252.
uint32_t LatinCodePage(std::string_view Language) {
  static const std::map<std::string_view, uint32_t> kPages = {
      {"bs", 1250}, {"cs", 1250}, {"hr", 1250}, {"hu", 1250}, {"pl", 1250}, {"ro", 1250}, {"sk", 1250},
      {"sl", 1250}, {"sq", 1250}, {"sr", 1250}, {"tk", 1250}, {"az", 1254}, {"tr", 1254}, {"uz", 1254},
      {"et", 1257}, {"lt", 1257}, {"lv", 1257}, {"vi", 1258}};
  auto it = kPages.find(Language);
  // "hu" gives 1250, while "de" is not in the table and gives 1252.
  return it == kPages.end() ? CP_WINDOWS_1252 : it->second;
}

uint32_t CodePageOfScript(std::string_view Script, std::string_view Language) {
  static const std::map<std::string_view, uint32_t> kPages = {
      {"Cyrl", 1251}, {"Grek", 1253}, {"Hebr", 1255}, {"Arab", 1256}, {"Thai", 874},
      {"Jpan", 932},  {"Hans", 936},  {"Kore", 949},  {"Hant", 950}};
  // Only Latin script needs the language to choose a page; for the others the script decides. A
  // script without an entry gives 0, meaning no code page.
  if (Script == "Latn") return LatinCodePage(Language);
  auto it = kPages.find(Script);
  return it == kPages.end() ? 0 : it->second;
}

// Collators are not shared between threads; each thread opens its own once.
struct TCollatorCloser {
  void operator()(UCollator* c) const { ucol_close(c); }
};
using TCollatorPtr = std::unique_ptr<UCollator, TCollatorCloser>;

// The collator belongs to the calling thread's cache: do not close it or hand it to another
// thread. IcuName must be the name of Id, because the key holds only the id and the two flags.
UCollator* CollatorFor(uint32_t Id, const std::string& IcuName, bool IgnoreCase, bool IgnoreNonSpace) {
  thread_local std::map<uint64_t, TCollatorPtr> cache;
  // The flags take the two lowest bits below the id: 0x040E with IgnoreCase alone gives 0x1038 + 1
  // = 0x1039.
  const uint64_t key = (uint64_t{Id} << 2) | (IgnoreCase ? 1 : 0) | (IgnoreNonSpace ? 2 : 0);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second.get();
  UErrorCode st = U_ZERO_ERROR;
  TCollatorPtr c(ucol_open(IcuName.c_str(), &st));
  // A failed open is not cached, so the next call tries again.
  if (U_FAILURE(st)) return nullptr;
  // Marks count from the secondary strength on, case from the tertiary one;
  // the case level adds case to a primary comparison.
  ucol_setStrength(c.get(), IgnoreNonSpace ? UCOL_PRIMARY : IgnoreCase ? UCOL_SECONDARY : UCOL_TERTIARY);
  // With only IgnoreNonSpace set, "e" equals "é" but still differs from "E".
  if (IgnoreNonSpace && !IgnoreCase) ucol_setAttribute(c.get(), UCOL_CASE_LEVEL, UCOL_ON, &st);
  return cache.emplace(key, std::move(c)).first->second.get();
}

using TCaseFunction = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Maps the case of Src; a character whose mapping would change the length
// (ß to SS) keeps its own case.
std::u16string MapCase(TCaseFunction Map, const std::string& IcuName, std::u16string_view Src) {
  std::u16string out(Src.size(), u'\0');
  UErrorCode st = U_ZERO_ERROR;
  int32_t n = Map(out.data(), static_cast<int32_t>(out.size()), Src.data(), static_cast<int32_t>(Src.size()),
                  IcuName.c_str(), &st);
  // The mapping of the whole text is accepted only when it has the length of Src. Otherwise the
  // loop maps character by character, so the result is always as long as Src.
  if (U_SUCCESS(st) && n == static_cast<int32_t>(Src.size())) return out;
  for (size_t i = 0; i < Src.size(); ++i) {
    // A surrogate pair is mapped as one character, since its halves have no case of their own.
    size_t len = (i + 1 < Src.size() && U16_IS_LEAD(Src[i]) && U16_IS_TRAIL(Src[i + 1])) ? 2 : 1;
    UChar one[4];
    // The status must be cleared, because ICU calls do nothing while it holds an earlier failure,
    // such as the overflow of the first attempt.
    st = U_ZERO_ERROR;
    int32_t m = Map(one, 4, Src.data() + i, static_cast<int32_t>(len), IcuName.c_str(), &st);
    // In upper case "Straße" becomes "STRAßE": "SS" is two units where one was given, so the
    // letter stays.
    bool same = U_SUCCESS(st) && m == static_cast<int32_t>(len);
    for (size_t k = 0; k < len; ++k) out[i + k] = same ? one[k] : Src[i + k];
    i += len - 1;
  }
  return out;
}

// Both checks come before the first write, so Dest is unchanged when an error is raised. Exactly
// Src.size() units are written, without a terminator. The mapped text is built apart, so Src may
// lie in the same buffer as Dest.
void SysLocaleMapCase(TCaseFunction Map, uint32_t Id, char16_t* Dest, int32_t DestLen, std::u16string_view Src) {
  std::string icu;
  if (!FindIcuName(Id, icu)) RaiseSysTextError(OS_ERROR_INVALID_PARAMETER);
  if (DestLen < static_cast<int32_t>(Src.size())) RaiseSysTextError(SYS_ERROR_INSUFFICIENT_BUFFER);
  std::u16string mapped = MapCase(Map, icu, Src);
  std::copy(mapped.begin(), mapped.end(), Dest);
}

struct TLigature {
  char16_t Ch;
  const char16_t* Letters;
};

// Must stay in ascending order of Ch, because SysLigatureLetters searches it by halves.
constexpr TLigature kLigatures[] = {
    {0x00C6, u"AE"}, {0x00DF, u"ss"}, {0x00E6, u"ae"},     {0x0132, u"IJ"},     {0x0133, u"ij"},
    {0x0152, u"OE"}, {0x0153, u"oe"}, {0x01C4, u"D\u017D"}, {0x01C5, u"D\u017E"}, {0x01C6, u"d\u017E"},
    {0x01C7, u"LJ"}, {0x01C8, u"Lj"}, {0x01C9, u"lj"},     {0x01CA, u"NJ"},     {0x01CB, u"Nj"},
    {0x01CC, u"nj"}, {0x01F1, u"DZ"}, {0x01F2, u"Dz"},     {0x01F3, u"dz"},     {0xFB00, u"ff"},
    {0xFB01, u"fi"}, {0xFB02, u"fl"}, {0xFB03, u"ffi"},    {0xFB04, u"ffl"},    {0xFB05, u"st"},
    {0xFB06, u"st"}};

// --- format settings ---

struct TDateFormatCloser {
  void operator()(UDateFormat* f) const { udat_close(f); }
};
using TDateFormatPtr = std::unique_ptr<UDateFormat, TDateFormatCloser>;

// UDAT_NONE for one of the styles leaves that part out of the pattern. An empty result means
// failure.
std::u16string IcuPattern(const std::string& IcuName, UDateFormatStyle TimeStyle, UDateFormatStyle DateStyle) {
  UErrorCode st = U_ZERO_ERROR;
  TDateFormatPtr f(udat_open(TimeStyle, DateStyle, IcuName.c_str(), nullptr, 0, nullptr, 0, &st));
  if (U_FAILURE(st)) return {};
  UChar buf[256];
  // The false asks for the standard pattern letters instead of localized ones; LibraryLetters
  // knows only the standard ones.
  int32_t n = udat_toPattern(f.get(), false, buf, 256, &st);
  return U_SUCCESS(st) ? std::u16string(buf, std::min(n, 256)) : std::u16string();
}

// The run-time library's letters for a run of Count ICU pattern letters.
std::u16string LibraryLetters(char16_t Letter, size_t Count) {
  switch (Letter) {
    // A single "y" in ICU is the full year, so every count but two gives four digits.
    case u'y': return Count == 2 ? u"yy" : u"yyyy";
    case u'M':
    case u'L': return Count == 1 ? u"m" : Count == 2 ? u"mm" : Count == 3 ? u"mmm" : u"mmmm";
    case u'd': return Count == 1 ? u"d" : u"dd";
    case u'E':
    case u'c':
    case u'e': return Count <= 3 ? u"ddd" : u"dddd";
    // The four ICU hour letters differ in their range and starting number; the library has one
    // letter for them all.
    case u'H':
    case u'h':
    case u'k':
    case u'K': return Count == 1 ? u"h" : u"hh";
    // Minutes become "n", because "m" is the month in the library's letters: "HH:mm" turns into
    // "hh:nn".
    case u'm': return Count == 1 ? u"n" : u"nn";
    case u's': return Count == 1 ? u"s" : u"ss";
    case u'S': return Count == 1 ? u"z" : u"zzz";
    case u'a':
    case u'b':
    case u'B': return u"ampm";
    default: return {};  // eras, zones and the like have no library letter
  }
}

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

std::u16string QuotedLiteral(const std::u16string& Text) {
  char16_t q = Text.find(u'"') == std::u16string::npos ? u'"' : u'\'';
  return q + Text + q;
}

// Copies the pattern piece by piece: quoted text is quoted anew, runs of one letter are
// translated, and other characters stand as they are. For example "EEEE, d 'de' MMMM" becomes
// "dddd, d "de" mmmm".
std::u16string LibraryFormat(const std::u16string& Pattern) {
  std::u16string out;
  for (size_t i = 0; i < Pattern.size();) {
    char16_t c = Pattern[i];
    if (c == u'\'') {
      std::u16string literal;
      for (++i; i < Pattern.size(); ++i) {
        // Within quoted text a doubled apostrophe stands for one, and a single one ends the text.
        if (Pattern[i] != u'\'') literal.push_back(Pattern[i]);
        else if (i + 1 < Pattern.size() && Pattern[i + 1] == u'\'') literal.push_back(Pattern[++i]);
        else break;
      }
      // Steps over the closing quote. If the quote was never closed, i passes the end and the
      // outer loop stops.
      ++i;
      if (!literal.empty()) out += QuotedLiteral(literal);
      continue;
    }
    size_t run = 1;
    if (IsAsciiLetter(c)) {
      while (i + run < Pattern.size() && Pattern[i + run] == c) ++run;
      out += LibraryLetters(c, run);
    } else {
      out.push_back(c);
    }
    i += run;
  }
  return out;
}

// The first character of a pattern that is neither a letter, a blank nor a quote.
char16_t SeparatorOf(const std::u16string& Pattern, char16_t Default) {
  // 0xA0 is the no-break space, which counts as a blank here. "dd/MM/yyyy" gives "/", and a
  // pattern of only letters and blanks gives Default.
  for (char16_t c : Pattern)
    if (!IsAsciiLetter(c) && c != u' ' && c != u'\'' && c != 0xA0) return c;
  return Default;
}

std::u16string Symbol(UDateFormat* f, UDateFormatSymbolType Type, int32_t Index) {
  UChar buf[128];
  UErrorCode st = U_ZERO_ERROR;
  int32_t n = udat_getSymbols(f, Type, Index, buf, 128, &st);
  return U_SUCCESS(st) ? std::u16string(buf, std::min(n, 128)) : std::u16string();
}

void FillNames(const std::string& IcuName, TkqFormatSettings& fs) {
  UErrorCode st = U_ZERO_ERROR;
  TDateFormatPtr f(udat_open(UDAT_DEFAULT, UDAT_DEFAULT, IcuName.c_str(), nullptr, 0, nullptr, 0, &st));
  // If ICU cannot open the format, the fields keep the values they came with.
  if (U_FAILURE(st)) return;
  for (int m = 0; m < 12; ++m) {
    fs.ShortMonthNames[m] = Symbol(f.get(), UDAT_SHORT_MONTHS, m);
    fs.LongMonthNames[m] = Symbol(f.get(), UDAT_MONTHS, m);
  }
  for (int d = 0; d < 7; ++d) {  // ICU counts weekdays from 1 = Sunday
    fs.ShortDayNames[d] = Symbol(f.get(), UDAT_SHORT_WEEKDAYS, d + 1);
    fs.LongDayNames[d] = Symbol(f.get(), UDAT_WEEKDAYS, d + 1);
  }
  fs.TimeAMString = Symbol(f.get(), UDAT_AM_PMS, 0);
  fs.TimePMString = Symbol(f.get(), UDAT_AM_PMS, 1);
}

void FillNumberSymbols(const std::string& IcuName, TkqFormatSettings& fs) {
  UErrorCode st = U_ZERO_ERROR;
  UNumberFormat* f = unum_open(UNUM_DECIMAL, nullptr, 0, IcuName.c_str(), nullptr, &st);
  if (U_FAILURE(st)) return;
  UChar buf[16];
  // The length test guards against an empty symbol, and only the first unit is kept because the
  // field holds just one.
  if (unum_getSymbol(f, UNUM_DECIMAL_SEPARATOR_SYMBOL, buf, 16, &st) > 0 && U_SUCCESS(st))
    fs.DecimalSeparator = buf[0];
  // Cleared so that a failure with the decimal separator does not block the thousand separator.
  st = U_ZERO_ERROR;
  if (unum_getSymbol(f, UNUM_GROUPING_SEPARATOR_SYMBOL, buf, 16, &st) > 0 && U_SUCCESS(st))
    fs.ThousandSeparator = buf[0];
  // The format is closed by hand, so a return added between the open and this line would leak it.
  unum_close(f);
}

void FillDateFormats(const std::string& IcuName, TkqFormatSettings& fs) {
  std::u16string shortDate = IcuPattern(IcuName, UDAT_NONE, UDAT_SHORT);
  std::u16string shortTime = IcuPattern(IcuName, UDAT_SHORT, UDAT_NONE);
  // Both short patterns are checked before the first write, so a failure of either leaves all date
  // and time defaults in place together.
  if (shortDate.empty() || shortTime.empty()) return;
  fs.ShortDateFormat = LibraryFormat(shortDate);
  fs.LongDateFormat = LibraryFormat(IcuPattern(IcuName, UDAT_NONE, UDAT_FULL));
  fs.ShortTimeFormat = LibraryFormat(shortTime);
  fs.LongTimeFormat = LibraryFormat(IcuPattern(IcuName, UDAT_MEDIUM, UDAT_NONE));
  // The separators are read from the ICU pattern and not from the converted format, where a double
  // quote around literal text could be taken for a separator.
  fs.DateSeparator = SeparatorOf(shortDate, fs.DateSeparator);
  fs.TimeSeparator = SeparatorOf(shortTime, fs.TimeSeparator);
}

}  // namespace

const std::vector<TkqSysLocale>& SysLocales() {
  // Copied once from the internal list in the same ascending order of ids, so the returned
  // reference stays valid for callers to keep.
  static const std::vector<TkqSysLocale> kPublic = [] {
    std::vector<TkqSysLocale> v;
    for (const auto& e : LocaleList()) v.push_back(e.Public);
    return v;
  }();
  return kPublic;
}

bool SysLocaleKnown(uint32_t Id) {
  std::string icu;
  return FindIcuName(Id, icu);
}

std::u16string SysLocaleLanguage(uint32_t Id) {
  if (Id == SYS_LOCALE_INVARIANT) return u"Invariant Language";
  std::string icu;
  return FindIcuName(Id, icu) ? EnglishLanguageOf(icu) : std::u16string();
}

uint32_t SysLocaleCodePage(uint32_t Id) {
  std::string icu;
  if (!FindIcuName(Id, icu)) return 0;
  // The invariant locale has no ICU name to derive a script from, so its page is fixed.
  if (Id == SYS_LOCALE_INVARIANT) return CP_WINDOWS_1252;
  char full[ULOC_FULLNAME_CAPACITY], script[ULOC_SCRIPT_CAPACITY], language[ULOC_LANG_CAPACITY];
  UErrorCode st = U_ZERO_ERROR;
  // Adds the script that the name leaves out: "hu_HU" becomes "hu_Latn_HU", which leads to 1250.
  uloc_addLikelySubtags(icu.c_str(), full, sizeof full, &st);
  int32_t ns = uloc_getScript(full, script, sizeof script, &st);
  int32_t nl = uloc_getLanguage(full, language, sizeof language, &st);
  // One check is enough for the three calls, since ICU passes an earlier failure through.
  if (U_FAILURE(st)) return 0;
  return CodePageOfScript(std::string_view(script, ns), std::string_view(language, nl));
}

bool SysLocaleCompare(uint32_t Id, bool IgnoreCase, bool IgnoreNonSpace, std::u16string_view S1,
                      std::u16string_view S2, int& Result) {
  std::string icu;
  if (!FindIcuName(Id, icu)) return false;
  UCollator* c = CollatorFor(Id, icu, IgnoreCase, IgnoreNonSpace);
  if (!c) return false;
  // Negative, zero or positive as S1 sorts before, equal to or after S2. Result is not written
  // when the function returns false.
  Result = ucol_strcoll(c, S1.data(), static_cast<int32_t>(S1.size()), S2.data(), static_cast<int32_t>(S2.size()));
  return true;
}

void SysLocaleUpperCase(uint32_t Id, char16_t* Dest, int32_t DestLen, std::u16string_view Src) {
  SysLocaleMapCase(u_strToUpper, Id, Dest, DestLen, Src);
}

void SysLocaleLowerCase(uint32_t Id, char16_t* Dest, int32_t DestLen, std::u16string_view Src) {
  SysLocaleMapCase(u_strToLower, Id, Dest, DestLen, Src);
}

std::u16string_view SysLigatureLetters(char16_t Ch) {
  auto it = std::lower_bound(std::begin(kLigatures), std::end(kLigatures), Ch,
                             [](const TLigature& l, char16_t c) { return l.Ch < c; });
  // An empty view means that Ch is no ligature. The letters are literals, so the view never
  // dangles.
  return it != std::end(kLigatures) && it->Ch == Ch ? std::u16string_view(it->Letters) : std::u16string_view();
}

std::u16string SysExpandLigatures(std::u16string_view S) {
  std::u16string out;
  // Only a first estimate, as the text can grow: U+FB03 alone becomes the three letters "ffi".
  out.reserve(S.size());
  for (char16_t c : S) {
    std::u16string_view letters = SysLigatureLetters(c);
    if (letters.empty()) out.push_back(c);
    else out += letters;
  }
  return out;
}

TkqFormatSettings SysLocaleFormatSettings(uint32_t Id) {
  TkqFormatSettings fs;
  std::string icu;
  bool specific = Id != SYS_LOCALE_INVARIANT && FindIcuName(Id, icu);
  // The invariant locale and unknown ids get English names and keep the defaults of
  // TkqFormatSettings for all separators and formats.
  FillNames(specific ? icu : "en", fs);
  if (!specific) return fs;
  FillNumberSymbols(icu, fs);
  FillDateFormats(icu, fs);
  return fs;
}
