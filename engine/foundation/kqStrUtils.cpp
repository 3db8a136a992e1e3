/*
 * Supplies the string routines: wildcard matching, list splitting, padding, searching, HTML
 * encoding, copying between strings and raw buffers, and file name splitting. Patterns and masks
 * are both turned into tokens, which a single walk, MatchTokens, runs against the text. The list
 * readers are called repeatedly with a Pos that they move past each item. Positions handed in and
 * out are 1-based, with 0 for "not found" in the searches. State that outlives a call is kept per
 * thread: the last prepared pattern and the random generator.
 */
#include "kqStrUtils.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <random>
#include <type_traits>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "CvxUtils.h"
#include "platform/os/OsPath.h"
#include "platform/rtl/Unicode.h"

namespace {

// --- wildcard matching ---

// One piece of a pattern: any run, one character, a literal run of pattern
// characters [Start, Start + Len), or a piece that can never match.
struct TPatternToken {
  // Never comes from MaskTokens for a final escape; PatternTokens ignores such an escape instead.
  enum TKind { Many, One, Literal, Never } Kind;
  int32_t Start = 0, Len = 0;
};

// A run of Many signs collapses into one: the pattern only needs a character
// left wherever a non-final Many is met, which only a final group of two or
// more adds to the one Many (as One before it).
void CollapseMany(std::vector<TPatternToken>& Tokens) {
  std::vector<TPatternToken> out;
  size_t group = 0;
  for (const TPatternToken& t : Tokens) {
    if (t.Kind == TPatternToken::Many) {
      if (group++ == 0) out.push_back(t);
      continue;
    }
    group = 0;
    out.push_back(t);
  }
  // A group still of two or more here is the final one, since any other token resets it. "a**"
  // becomes "a", One, Many and so matches "ab" but not "a"; "**a" becomes a single Many and "a".
  if (group >= 2) out.insert(out.end() - 1, TPatternToken{TPatternToken::One});
  Tokens = std::move(out);
}

// The classic wildcard walk: on a mismatch only the latest Many takes one more
// character. Every piece matches a fixed number of characters at a place, so
// this finds a match whenever one exists, in O(text x pattern) steps. Seek
// answers the first place at or after From where the literal run could
// begin (From itself when it cannot tell), so places it rules out are passed.
template <typename TLiteralMatch, typename TSeek>
bool MatchTokens(const std::vector<TPatternToken>& Tokens, int32_t TextLen, TLiteralMatch LiteralMatches,
                 TSeek Seek) {
  // k is the current token and t the text place it is tried at. star remembers the latest Many (-1
  // before the first) and starText the place where the tokens behind it were last tried, so a
  // mismatch goes back no further than that.
  const size_t m = Tokens.size();
  size_t k = 0;
  int32_t t = 0;
  long star = -1;
  int32_t starText = 0;
  for (;;) {
    if (k < m && Tokens[k].Kind == TPatternToken::Many) {
      // A final Many takes whatever is left, even nothing.
      if (k == m - 1) return true;
      // Many first tries to take no character at all; the retry below lets it take more.
      star = static_cast<long>(k++);
      starText = t;
      continue;
    }
    if (k == m) {
      // With text left over after the last token, control falls through to the retry, since the
      // latest Many may have to take more.
      if (t == TextLen) return true;
    } else if (Tokens[k].Kind == TPatternToken::One) {
      if (t < TextLen) {
        ++t, ++k;
        continue;
      }
    } else if (Tokens[k].Kind == TPatternToken::Literal && t + Tokens[k].Len <= TextLen && LiteralMatches(Tokens[k], t)) {
      t += Tokens[k].Len;
      ++k;
      continue;
    }
    // Without a Many there is nothing to retry. Otherwise it takes one more character: "*ab" on
    // "aab" fails at place 0, is retried at 1, matches there and ends exactly at the end of the
    // text.
    if (star < 0 || ++starText >= TextLen) return false;
    // A token does follow star, because a final Many has returned above.
    k = static_cast<size_t>(star) + 1;
    // Seek may jump over many places at once; a result at or beyond the end means the run begins
    // nowhere in the rest.
    if (Tokens[k].Kind == TPatternToken::Literal && (starText = Seek(Tokens[k], starText)) >= TextLen) return false;
    t = starText;
  }
}

template <typename TLiteralMatch>
bool MatchTokens(const std::vector<TPatternToken>& Tokens, int32_t TextLen, TLiteralMatch LiteralMatches) {
  // For matchers that cannot tell where a run might begin: each place is tried in turn.
  return MatchTokens(Tokens, TextLen, LiteralMatches, [](const TPatternToken&, int32_t From) { return From; });
}

template <typename TChar>
std::vector<TPatternToken> PatternTokens(const TChar* Pattern, int32_t Len, TChar Escape, TChar Many, TChar One) {
  // An Escape of 0 means that the pattern has no escape character.
  auto special = [&](TChar c) { return c == One || c == Many || (Escape != 0 && c == Escape); };
  std::vector<TPatternToken> tokens;
  for (int32_t b = 0; b < Len;) {
    const TChar c = Pattern[b];
    if (c == One || c == Many) {
      tokens.push_back({c == One ? TPatternToken::One : TPatternToken::Many});
      ++b;
      continue;
    }
    // The character after an escape opens a literal run even if it is a joker. With escape "\" and
    // Many "%", the pattern "a\%b%" gives the run "a", the run "%b" and a Many.
    int32_t start = Escape != 0 && c == Escape ? b + 1 : b;
    if (start >= Len) break;  // a final escape is ignored
    int32_t end = start + 1;
    while (end < Len && !special(Pattern[end])) ++end;
    // Tokens hold offsets into the pattern, not characters, so they are of use only together with
    // the same pattern text.
    tokens.push_back({TPatternToken::Literal, start, end - start});
    b = end;
  }
  CollapseMany(tokens);
  return tokens;
}

// A literal run compares with the built-in collation, ligature-sensitively
// but with a sharp s written out, over as many characters of the text as the
// run has. Where that equality is a mapping of single characters (no sharp s
// in the runs, no zero character, which bounds a comparison, on either side),
// each place compares the codes of the fold table: the pattern's folded once,
// the text's looked up where the walk reads it.
template <typename TChar>
uint32_t FoldedBy(const uint32_t* Table, TChar C) {
  // Going through the unsigned type keeps a char above 127 from becoming a huge index by sign
  // extension.
  const uint32_t c = static_cast<std::make_unsigned_t<TChar>>(C);
  return c < 256 ? Table[c] : c;  // above Latin-1 nothing folds
}

const uint32_t* FoldTable(char16_t, TStrCmpOptions Options) { return BuiltinFoldTable(Options); }
const uint32_t* FoldTable(char, TStrCmpOptions Options) { return BuiltinFoldTableAnsi(Options); }

bool HoldsZero(const char16_t* S, int32_t Len) { return std::find(S, S + Len, u'\0') != S + Len; }
bool HoldsZero(const char* S, int32_t Len) { return Len > 0 && std::memchr(S, 0, static_cast<size_t>(Len)); }

// The bytes whose code is a literal run's first code, when there are one or
// two (a letter in both cases), and likewise for its second: then the walk
// finds the run's next place without looking codes up.
struct TRunStart {
  bool Known = false, SecondKnown = false;
  uint8_t A = 0, B = 0, C = 0, D = 0;
  // Where each pair is one byte, or two that differ in bit 5 alone (a letter
  // in both cases), a byte is of the pair exactly when it or-ed with its Bit
  // equals its Target: one comparison per pair instead of two.
  bool Masked = false;
  uint8_t FirstBit = 0, FirstTarget = 0, SecondBit = 0, SecondTarget = 0;
};

// The Bit and Target of a pair, if it has them.
bool MaskOfPair(uint8_t X, uint8_t Y, uint8_t& Bit, uint8_t& Target) {
  if ((X ^ Y) != 0 && (X ^ Y) != 0x20) return false;
  // For "A" (0x41) and "a" (0x61) Bit is 0x20 and Target 0x61; or-ed with 0x20, just these two
  // bytes give 0x61. For two equal bytes Bit is 0 and the test is plain equality.
  Bit = static_cast<uint8_t>(X ^ Y);
  Target = static_cast<uint8_t>(X | Bit);
  return true;
}

// The one or two bytes of code Code, if no more have it.
bool BytesOfCode(const uint32_t* Table, uint32_t Code, uint8_t& A, uint8_t& B) {
  int n = 0;
  for (uint32_t c = 0; c < 256; ++c)
    if (Table[c] == Code && ++n <= 2) (n == 1 ? A : B) = static_cast<uint8_t>(c);
  // A single byte fills both places, so callers can compare against the pair without asking how
  // many there are.
  if (n == 1) B = A;
  return n == 1 || n == 2;
}

TRunStart RunStartOf(const uint32_t* Table, const uint32_t* Codes, int32_t Len) {
  TRunStart r;
  r.Known = BytesOfCode(Table, Codes[0], r.A, r.B);
  // The second code is looked up when the first is known; a search by the second alone is not
  // supported.
  r.SecondKnown = r.Known && Len >= 2 && BytesOfCode(Table, Codes[1], r.C, r.D);
  // Masking needs both pairs to fit, unless the second is unknown and so is not compared.
  r.Masked = r.Known && MaskOfPair(r.A, r.B, r.FirstBit, r.FirstTarget) &&
             (!r.SecondKnown || MaskOfPair(r.C, r.D, r.SecondBit, r.SecondTarget));
  return r;
}

#if defined(__SSE2__)
// The first place of [From, End) where a masked run may begin (End: none),
// thirty-two places at a time, the last 32 in one step that overlaps places
// passed already; nullptr when the text is shorter than that step.
template <bool Second>
const char* FindMaskedRunStart(const char* From, const char* End, const TRunStart& R) {
  // One step tests 32 places; with a second byte, the place after the last one is read too, hence
  // 33.
  constexpr std::ptrdiff_t kWindow = Second ? 33 : 32;  // the bytes one step reads
  // The nullptr is different from End: it tells FindRunStart to search by its own loops.
  if (End - From < kWindow) return nullptr;
  const __m128i firstBit = _mm_set1_epi8(static_cast<char>(R.FirstBit));
  const __m128i first = _mm_set1_epi8(static_cast<char>(R.FirstTarget));
  const __m128i secondBit = _mm_set1_epi8(static_cast<char>(R.SecondBit));
  const __m128i second = _mm_set1_epi8(static_cast<char>(R.SecondTarget));
  auto hits = [&](const char* At) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(At));
    __m128i h = _mm_cmpeq_epi8(_mm_or_si128(w, firstBit), first);
    if constexpr (Second) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(At + 1));
      h = _mm_and_si128(h, _mm_cmpeq_epi8(_mm_or_si128(v, secondBit), second));
    }
    // Bit i of the result stands for the place At + i.
    return static_cast<unsigned>(_mm_movemask_epi8(h));
  };
  // The two halves form one mask of 32 bits, whose lowest set bit is the earliest place.
  for (; End - From >= kWindow; From += 32)
    if (const unsigned mask = hits(From) | hits(From + 16) << 16) return From + std::countr_zero(mask);
  // A run of two cannot begin at the last place.
  if (End - From < (Second ? 2 : 1)) return End;
  // The window is moved back to finish exactly at End. With 40 bytes and no second byte, places 0
  // to 31 are done, Last is 8, and the shift by 24 leaves places 32 to 39. The test before this
  // makes sure that at least one place remains, which keeps the shift below 32.
  const char* Last = End - kWindow;
  const unsigned mask = (hits(Last) | hits(Last + 16) << 16) >> (From - Last);
  return mask ? From + std::countr_zero(mask) : End;
}
#endif

// The first place of [From, End) where a byte A or B stands and, when the
// second is known, C or D after it: sixteen places at a time where the
// processor compares that many bytes at once.
const char* FindRunStart(const char* From, const char* End, const TRunStart& R) {
  auto either = [](char c, uint8_t x, uint8_t y) { return static_cast<uint8_t>(c) == x || static_cast<uint8_t>(c) == y; };
#if defined(__SSE2__)
  // An answer of End is not null and is returned too, so the loops below run when the pairs cannot
  // be masked or the text is shorter than one window.
  if (R.Masked)
    if (const char* At = R.SecondKnown ? FindMaskedRunStart<true>(From, End, R) : FindMaskedRunStart<false>(From, End, R))
      return At;
  const __m128i a = _mm_set1_epi8(static_cast<char>(R.A)), b = _mm_set1_epi8(static_cast<char>(R.B));
  const __m128i c = _mm_set1_epi8(static_cast<char>(R.C)), d = _mm_set1_epi8(static_cast<char>(R.D));
  // 17 bytes must remain because the second load starts one byte further on.
  for (; End - From >= 17; From += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(From));
    __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(w, a), _mm_cmpeq_epi8(w, b));
    if (R.SecondKnown) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(From + 1));
      hits = _mm_and_si128(hits, _mm_or_si128(_mm_cmpeq_epi8(v, c), _mm_cmpeq_epi8(v, d)));
    }
    if (const int mask = _mm_movemask_epi8(hits)) return From + std::countr_zero(static_cast<unsigned>(mask));
  }
#endif
  // Handles the last places, and the whole text where SSE2 is not available. A run with a known
  // second byte cannot begin at the last place.
  for (; From < End; ++From)
    if (either(From[0], R.A, R.B) && (!R.SecondKnown || (End - From >= 2 && either(From[1], R.C, R.D))))
      return From;
  return End;
}

// A pattern taken apart once, kept for the next call with the same pattern,
// jokers, options and locale: its pieces and, where the runs compare as
// codes, the codes of its characters and the bytes each run begins with.
template <typename TChar>
struct TPreparedPattern {
  bool Valid = false;
  std::basic_string<TChar> Pattern;
  TChar Escape = 0, Many = 0, One = 0;
  uint8_t OptionBits = 0;
  uint32_t Locale = 0;
  std::vector<TPatternToken> Tokens;
  const uint32_t* Table = nullptr;  // set when the runs compare as codes
  std::vector<uint32_t> Codes;      // one for each pattern character
  std::vector<TRunStart> Starts;    // one for each token

  bool Holds(std::basic_string_view<TChar> P, TChar E, TChar M, TChar O, TStrCmpOptions Options, uint32_t L) const {
    // The short fields are compared before the pattern text, so a different setting is found
    // without reading the text.
    return Valid && Escape == E && Many == M && One == O && OptionBits == Options.Bits() && Locale == L &&
           Pattern == P;
  }

  void Prepare(std::basic_string_view<TChar> P, TChar E, TChar M, TChar O, TStrCmpOptions Options, uint32_t L) {
    // Stays false until all parts are rebuilt: if an allocation throws halfway, Holds rejects the
    // mixture and the next call prepares afresh.
    Valid = false;
    // Keeps its own copy, because the tokens point into the pattern and the caller's buffer may be
    // gone by the next call.
    Pattern.assign(P);
    Escape = E, Many = M, One = O, OptionBits = Options.Bits(), Locale = L;
    Tokens = PatternTokens(P.data(), static_cast<int32_t>(P.size()), E, M, O);
    // RunsFold reads Locale, Pattern and Tokens, so they must be set before this line. Without a
    // table the runs go through the full comparison.
    Table = RunsFold() ? FoldTable(TChar(), Options - scoLigatureSensitive) : nullptr;
    Codes.clear();
    // Every token gets an entry, also those that are no literal, so that a token and its start
    // share one index.
    Starts.assign(Tokens.size(), TRunStart{});
    if (Table) {
      // One code per pattern character, jokers included, so a token's Start is valid for Codes as
      // well as for Pattern.
      for (const TChar c : P) Codes.push_back(FoldedBy(Table, c));
      if constexpr (sizeof(TChar) == 1)
        for (size_t k = 0; k < Tokens.size(); ++k)
          if (Tokens[k].Kind == TPatternToken::Literal)
            Starts[k] = RunStartOf(Table, Codes.data() + Tokens[k].Start, Tokens[k].Len);
    }
    Valid = true;
  }

  bool RunsFold() const {
    // With another locale, a sharp s (0xDF) or a zero character in a run, equality is no longer a
    // matter of single characters, and the table must not be used.
    if (Locale != CVX_LOCALE_BUILTIN) return false;
    for (const TPatternToken& t : Tokens)
      if (t.Kind == TPatternToken::Literal)
        for (int32_t i = t.Start; i < t.Start + t.Len; ++i)
          if (Pattern[i] == 0 || static_cast<std::make_unsigned_t<TChar>>(Pattern[i]) == 0xDF) return false;
    return true;
  }

  // The first place from From on where Run may begin (Len: none).
  int32_t Seek(const TPatternToken& Run, const TChar* Str, int32_t From, int32_t Len) const {
    if constexpr (sizeof(TChar) == 1) {
      // The index comes from the address of Run, so Run has to be a reference into Tokens; a copy
      // would give a meaningless index.
      const TRunStart& r = Starts[static_cast<size_t>(&Run - Tokens.data())];
      if (r.Known) return static_cast<int32_t>(FindRunStart(Str + From, Str + Len, r) - Str);
    }
    // Looks at the first code of the run alone; RunMatches then decides on the whole run.
    const uint32_t code = Codes[Run.Start];
    while (From < Len && FoldedBy(Table, Str[From]) != code) ++From;
    return From;
  }

  // Reads Run.Len characters at At; MatchTokens has checked that so many are left.
  bool RunMatches(const TPatternToken& Run, const TChar* At) const {
    const uint32_t* code = Codes.data() + Run.Start;
    for (int32_t i = 0; i < Run.Len; ++i)
      if (FoldedBy(Table, At[i]) != code[i]) return false;
    return true;
  }
};

template <typename TChar>
const TPreparedPattern<TChar>& PreparedPattern(std::basic_string_view<TChar> Pattern, TChar Escape, TChar Many,
                                               TChar One, TStrCmpOptions Options, uint32_t Locale) {
  // One entry per thread and character type. The returned reference holds until the next call of
  // that kind in the same thread, which may overwrite it.
  thread_local TPreparedPattern<TChar> last;
  if (!last.Holds(Pattern, Escape, Many, One, Options, Locale)) last.Prepare(Pattern, Escape, Many, One, Options, Locale);
  return last;
}

template <typename TChar, typename TPrefix>
bool MatchPatternT(const TChar* Str, const TChar* Pattern, int32_t StrLen, TChar Escape, TChar Many, TChar One,
                   TStrCmpOptions Options, uint32_t Locale, int32_t PatternLen, TPrefix Prefix) {
  PatternLen = std::max(PatternLen, 0);
  StrLen = std::max(StrLen, 0);
  const TPreparedPattern<TChar>& p = PreparedPattern(std::basic_string_view<TChar>(Pattern, PatternLen), Escape,
                                                     Many, One, Options, Locale);
  // A zero character in the text would end a collation comparison, so such a text cannot use the
  // code table even if the pattern can.
  if (p.Table && !HoldsZero(Str, StrLen))
    return MatchTokens(
        p.Tokens, StrLen, [&](const TPatternToken& run, int32_t at) { return p.RunMatches(run, Str + at); },
        [&](const TPatternToken& run, int32_t from) { return p.Seek(run, Str, from, StrLen); });
  // Keeps a run from matching a text of another length through a ligature, as MatchTokens moves on
  // by exactly run.Len characters.
  const TStrCmpOptions runOptions = Options + scoLigatureSensitive;
  return MatchTokens(p.Tokens, StrLen, [&](const TPatternToken& run, int32_t at) {
    int32_t used;
    // The pattern side is read from the prepared copy, which the token offsets belong to.
    return Prefix(Str + at, p.Pattern.data() + run.Start, StrLen - at, used, runOptions, Locale, run.Len) == 0;
  });
}

// Every mask character but Many is one character of the text; an escape
// takes the next one literally (a final escape matches nothing).
std::vector<TPatternToken> MaskTokens(std::u16string_view Mask, char16_t Escape, char16_t Many, char16_t One) {
  std::vector<TPatternToken> tokens;
  for (size_t j = 0; j < Mask.size(); ++j) {
    const int32_t at = static_cast<int32_t>(j);
    if (Escape != 0 && Mask[j] == Escape) {
      bool last = j + 1 == Mask.size();
      // A final escape has no character to take; as Never it makes the whole mask fail. Its Start
      // lies behind the mask but is not read.
      tokens.push_back({last ? TPatternToken::Never : TPatternToken::Literal, at + 1, 1});
      ++j;
    } else if (Mask[j] == Many || Mask[j] == One) {
      tokens.push_back({Mask[j] == Many ? TPatternToken::Many : TPatternToken::One});
    } else {
      // Runs are not joined here as in PatternTokens, since the comparison in MatchesMaskEx looks
      // at a single character per token.
      tokens.push_back({TPatternToken::Literal, at, 1});
    }
  }
  CollapseMany(tokens);
  return tokens;
}

char16_t UpperBuiltin(char16_t c) {
  UpperCaseStrLocale(&c, &c, 1, CVX_LOCALE_BUILTIN, 1);
  return c;
}

// --- lists ---

bool IsListBlank(char16_t c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; }

char16_t CloserOf(char16_t Opener) {
  switch (Opener) {
    case u'(': return u')';
    case u'[': return u']';
    case u'{': return u'}';
    // Any other character, such as a quote, closes itself.
    default: return Opener;
  }
}

size_t SkipBlanks(std::u16string_view Text, size_t i) {
  while (i < Text.size() && IsListBlank(Text[i])) ++i;
  return i;
}

size_t TrimEnd(std::u16string_view Text, size_t Start, size_t End) {
  while (End > Start && IsListBlank(Text[End - 1])) --End;
  return End;
}

constexpr int kMaxNesting = 10;

// Scans one nested item from Start; the end of the item or -1 when unbalanced.
long ScanNestedItem(std::u16string_view Text, size_t Start, char16_t Separator, std::u16string_view Openers) {
  // A stack of the closers still expected, innermost last.
  char16_t closers[kMaxNesting];
  int depth = 0;
  size_t i = Start;
  for (; i < Text.size(); ++i) {
    const char16_t c = Text[i];
    // A separator counts outside all brackets: in "(a,b),c" the first comma is passed and the scan
    // stops at index 5.
    if (depth == 0 && c == Separator) break;
    // The closer is tested before the openers because a quote is both; in the other order the
    // second quote would open a new level.
    if (depth > 0 && c == closers[depth - 1]) {
      --depth;
    } else if (Openers.find(c) != std::u16string_view::npos) {
      // Nesting deeper than ten levels is reported in the same way as an unbalanced item.
      if (depth == kMaxNesting) return -1;
      closers[depth++] = CloserOf(c);
    }
  }
  return depth > 0 ? -1 : static_cast<long>(i);
}

void StripBraces(std::u16string& Item) {
  // The last character goes together with the leading brace and is expected to be its partner:
  // "{Order No}" becomes "Order No".
  if (Item.size() > 1 && Item.front() == u'{') Item = Item.substr(1, Item.size() - 2);
}

// --- padding ---

int PrintableCount(const ShortString& S) {
  // Control characters (up to 31) take no width. The unsigned cast makes bytes above 127 count as
  // printable.
  return static_cast<int>(std::count_if(S.Chars, S.Chars + S.Len, [](char c) { return static_cast<uint8_t>(c) > 31; }));
}

void PadShortStr(ShortString& S, int Width, char Fill, bool Left) {
  Width = std::clamp(Width, 0, ShortString::MaxLength);
  int printable = PrintableCount(S);
  // Cuts from the end until the printable characters fit. A control character met on the way goes
  // too, without lowering the count.
  while (printable > Width) {
    if (S[S.Len - 1] > 31) --printable;
    --S.Len;
  }
  // Control characters use up space but no width, so a string can reach its maximum length before
  // it is as wide as asked.
  const int add = std::min(Width - printable, ShortString::MaxLength - S.Len);
  if (add <= 0) return;
  if (Left) {
    // The text must be moved before the fill overwrites its old place; memmove, because the two
    // ranges can overlap.
    std::memmove(S.Chars + add, S.Chars, S.Len);
    std::memset(S.Chars, Fill, add);
  } else {
    std::memset(S.Chars + S.Len, Fill, add);
  }
  S.Len = static_cast<uint8_t>(S.Len + add);
}

template <typename TString>
int PosCharT(typename TString::value_type Ch, const TString& S, int From) {
  // From is 1-based and anything lower means 1. A From beyond the end finds nothing and gives 0.
  size_t p = S.find(Ch, static_cast<size_t>(std::max(From, 1) - 1));
  return p == TString::npos ? 0 : static_cast<int>(p) + 1;
}

template <typename TString>
int PosExT(const TString& Sub, const TString& S, int From) {
  // find would report an empty Sub as present right at From; here it is not found.
  if (Sub.empty()) return 0;
  size_t p = S.find(Sub, static_cast<size_t>(std::max(From, 1) - 1));
  return p == TString::npos ? 0 : static_cast<int>(p) + 1;
}

bool IsLineBreak(char16_t c) { return c == u'\r' || c == u'\n'; }

template <typename TString>
TString RandomLetters(int Min, int Max) {
  // Created and seeded once per thread, so threads share no generator and need no lock.
  thread_local std::mt19937 generator{std::random_device{}()};
  const int low = std::max(Min, 0);
  // The distribution requires its upper bound not to be below the lower one, so a Max that is too
  // small is raised: 5 and 3 give 5 letters.
  const int length = std::uniform_int_distribution<int>(low, std::max(Max, low))(generator);
  std::uniform_int_distribution<int> letter('a', 'z');
  TString s(length, 0);
  for (auto& c : s) c = static_cast<typename TString::value_type>(letter(generator));
  return s;
}

// --- HTML ---

struct THtmlName {
  uint8_t Ch;
  const char* Name;
};

// Of the accented letters just the capitals are listed; HtmlEntityName derives the small ones.
// 0xDF has no such partner and stands for itself.
constexpr THtmlName kHtmlNames[] = {
    {0x22, "quot"},   {0x26, "amp"},    {0x3C, "lt"},     {0x3E, "gt"},     {0xA2, "cent"},   {0xA9, "copy"},
    {0xC0, "Agrave"}, {0xC1, "Aacute"}, {0xC2, "Acirc"},  {0xC4, "Auml"},   {0xC5, "Aring"},  {0xC6, "AElig"},
    {0xC8, "Egrave"}, {0xC9, "Eacute"}, {0xCA, "Ecirc"},  {0xCC, "Igrave"}, {0xCD, "Iacute"}, {0xCE, "Icirc"},
    {0xD1, "Ntilde"}, {0xD2, "Ograve"}, {0xD3, "Oacute"}, {0xD4, "Ocirc"},  {0xD6, "Ouml"},   {0xD8, "Oslash"},
    {0xD9, "Ugrave"}, {0xDA, "Uacute"}, {0xDB, "Ucirc"},  {0xDC, "Uuml"},   {0xDF, "szlig"}};

const char* HtmlName(uint8_t Ch) {
  for (const THtmlName& n : kHtmlNames)
    if (n.Ch == Ch) return n.Name;
  return nullptr;
}

// The entity name of Ch: its own, or that of its capital in lower case.
std::string HtmlEntityName(uint8_t Ch) {
  if (const char* name = HtmlName(Ch)) return name;
  // Small letters lie 0x20 above their capitals in Latin-1: 0xE4 leads to 0xC4, "Auml", and so to
  // "auml". The upper bound keeps 0xFF from landing on 0xDF and being called "szlig".
  if (Ch < 0xE0 || Ch - 0x20 > 0xDE) return {};
  const char* capital = HtmlName(static_cast<uint8_t>(Ch - 0x20));
  if (!capital) return {};
  std::string name = capital;
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return name;
}

// --- word-prefixed strings (little-endian at any alignment) ---

uint16_t ReadWord(const void* P, size_t Index) {
  // Put together from single bytes, so P may be at an odd address.
  const auto* b = static_cast<const uint8_t*>(P) + 2 * Index;
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

void WriteWord(void* P, size_t Index, uint16_t W) {
  auto* b = static_cast<uint8_t*>(P) + 2 * Index;
  b[0] = static_cast<uint8_t>(W);
  b[1] = static_cast<uint8_t>(W >> 8);
}

// Writes the count word and the characters of S (S.size() <= 65535).
void* WriteWPWideString(void* Dest, std::u16string_view S) {
  WriteWord(Dest, 0, static_cast<uint16_t>(S.size()));
  // Word 0 is the count, so character i goes to word i + 1.
  for (size_t i = 0; i < S.size(); ++i) WriteWord(Dest, i + 1, S[i]);
  return Dest;
}

template <typename TChar>
size_t LowBytesUpToZero(TChar* Dest, const char16_t* Src, size_t MaxLen) {
  size_t n = 0;
  // Keeps the low byte of each character, so U+0141 becomes 0x41. A null Src counts as empty. No
  // terminator is written; the returned count tells the caller where the end is.
  for (; Src && n < MaxLen && Src[n] != 0; ++n) Dest[n] = static_cast<TChar>(Src[n] & 0xFF);
  return n;
}

// The colon belongs here so that "C:name" splits after the drive.
bool IsPathDelimiter(char16_t c) { return c == u'\\' || c == u'/' || c == u':'; }

}  // namespace

bool MatchesPattern(const char16_t* Str, const char16_t* Pattern, int32_t StrLen, char16_t Escape, char16_t Many,
                    char16_t One, TStrCmpOptions Options, uint32_t Locale, int32_t PatternLen) {
  return MatchPatternT(Str, Pattern, StrLen, Escape, Many, One, Options, Locale, PatternLen, ComparePrefix);
}

bool MatchesPatternAnsi(const char* Str, const char* Pattern, int32_t StrLen, char Escape, char Many, char One,
                        TStrCmpOptions Options, uint32_t Locale, int32_t PatternLen) {
  return MatchPatternT(Str, Pattern, StrLen, Escape, Many, One, Options, Locale, PatternLen, ComparePrefixAnsi);
}

bool MatchesMask(std::u16string_view Str, std::u16string_view Mask) {
  return MatchesMaskEx(Str, Mask, false, 0, u'*', u'?');
}

bool MatchesMaskEx(std::u16string_view Str, std::u16string_view Mask, bool CaseSensitive, char16_t Escape,
                   char16_t Many, char16_t One) {
  // Without this line an empty mask would match just the empty text.
  if (Mask.empty()) return true;
  return MatchTokens(MaskTokens(Mask, Escape, Many, One), static_cast<int32_t>(Str.size()),
                     [&](const TPatternToken& t, int32_t at) {
                       // Mask literals are one character long, so Start alone identifies the
                       // character to compare.
                       const char16_t m = Mask[t.Start], s = Str[at];
                       return CaseSensitive ? m == s : UpperBuiltin(m) == UpperBuiltin(s);
                     });
}

bool ExtractListItem(std::u16string_view Text, char16_t Separator, char16_t Encloser, std::u16string& Item,
                     int& Pos) {
  Pos = std::max(Pos, 1);
  // This false ends a loop over the list. An empty text therefore has no items.
  if (static_cast<size_t>(Pos) > Text.size()) {
    Item.clear();
    return false;
  }
  size_t i = SkipBlanks(Text, Pos - 1);
  char16_t closer = 0;
  bool inside = false;
  if (Encloser != 0 && i < Text.size() && Text[i] == Encloser) {
    closer = CloserOf(Encloser);
    inside = true;
    ++i;
  }
  const size_t start = i;
  for (; i < Text.size(); ++i) {
    // Separators between the enclosers belong to the item. In "x,y" written with quotes and
    // followed by ,z the first comma is passed, the item is x,y and Pos ends at the z.
    if (closer != 0 && Text[i] == closer) inside = !inside;
    else if (!inside && Text[i] == Separator) break;
  }
  size_t end = TrimEnd(Text, start, i);
  // The closing character is removed if the item began with the encloser; otherwise closer is 0
  // and the item stays as written.
  if (closer != 0 && end > start && Text[end - 1] == closer) --end;
  Item = Text.substr(start, end - start);
  // i is the 0-based place of the separator: one step makes it 1-based, the other passes it. After
  // "a," Pos is 3, beyond the text, so no empty last item follows.
  Pos = static_cast<int>(i) + 2;
  return true;
}

int ExtractNestedListItem(std::u16string_view Text, char16_t Separator, std::u16string_view Openers,
                          std::u16string& Item, int& Pos) {
  // The result is 1 for an item, 0 at the end of the list and -1 for an unbalanced item.
  Pos = std::max(Pos, 1);
  const size_t len = Text.size();
  if (static_cast<size_t>(Pos) > len) {
    Item.clear();
    // A list that ends with a separator has an empty last item.
    if (static_cast<size_t>(Pos) == len + 1 && len > 0 && Text[len - 1] == Separator) {
      // Moves Pos beyond this case, so the next call returns 0 instead of the same empty item
      // again.
      ++Pos;
      return 1;
    }
    return 0;
  }
  const size_t start = SkipBlanks(Text, Pos - 1);
  const long end = ScanNestedItem(Text, start, Separator, Openers);
  // Pos is not moved on, so it still shows where the unbalanced item begins; repeating the call
  // gives the same answer.
  if (end < 0) {
    Item.clear();
    return -1;
  }
  Item = Text.substr(start, TrimEnd(Text, start, end) - start);
  // An item that reaches the end of the text leaves Pos at len + 2, not len + 1, which is how the
  // test above tells it from a list ending with a separator.
  Pos = static_cast<int>(end) + 2;
  return 1;
}

void SplitList(std::u16string_view Text, char16_t Separator, char16_t Encloser, std::vector<std::u16string>& List) {
  // Items are appended; what List already holds stays.
  int pos = 1;
  std::u16string item;
  while (ExtractListItem(Text, Separator, Encloser, item, pos)) List.push_back(item);
}

std::u16string JoinList(const std::vector<std::u16string>& List, char16_t Separator, char16_t Quote) {
  std::u16string out;
  for (size_t i = 0; i < List.size(); ++i) {
    // A Separator or Quote of 0 is left out instead of being written as a zero character.
    if (i > 0 && Separator != 0) out.push_back(Separator);
    if (Quote != 0) out.push_back(Quote);
    out += List[i];
    if (Quote != 0) out.push_back(Quote);
  }
  return out;
}

// Commas inside any of these pairs do not split a field list.
constexpr char16_t kFieldListOpeners[] = u"([{'\"";

bool ExtractFieldListItem(std::u16string_view Text, int& Pos, std::u16string& Item) {
  // The end of the list and an unbalanced item both arrive as false here; Pos is past the text in
  // the first case alone.
  if (ExtractNestedListItem(Text, u',', kFieldListOpeners, Item, Pos) != 1) return false;
  if (Item.size() > 1 && Item.back() == u'}') StripBraces(Item);
  return true;
}

bool ExtractIndexFieldItem(std::u16string_view Text, int& Pos, std::u16string& Item, int& Size, bool& Descending) {
  Size = 0;
  Descending = false;
  if (ExtractNestedListItem(Text, u',', kFieldListOpeners, Item, Pos) != 1) return false;
  // The parts come off from the outside in: "-$Name:20" loses the minus and sets Descending, gives
  // Size 20, is cut to "$Name" and ends as "Name".
  if (!Item.empty() && Item[0] == u'-') {
    Descending = true;
    Item.erase(0, 1);
  }
  const size_t colon = Item.find(u':');
  if (colon != std::u16string::npos) {
    int64_t n = 0;
    // A size that is no number or does not fit 32 bits leaves Size at 0; the text from the colon
    // on is cut off all the same.
    if (TryStrToBigInt(std::u16string_view(Item).substr(colon + 1), n) && n >= INT32_MIN && n <= INT32_MAX)
      Size = static_cast<int>(n);
    Item.resize(colon);
  }
  if (!Item.empty() && Item[0] == u'$') Item.erase(0, 1);
  // Has to follow the cut at the colon: in "{Name}:20" the brace is the last character only after
  // that.
  StripBraces(Item);
  return true;
}

void PadShortStrRight(ShortString& S, int Width, char Fill) { PadShortStr(S, Width, Fill, false); }
void PadShortStrLeft(ShortString& S, int Width, char Fill) { PadShortStr(S, Width, Fill, true); }

void PadAnsiStrLeft(std::string& S, int Width, char Fill) {
  const size_t width = static_cast<size_t>(std::max(Width, 0));
  // A string that is too long loses its end, not its beginning: "abc" with width 2 gives "ab",
  // with width 5 and fill "0" it gives "00abc". A Fill of 0 means cutting without padding.
  if (S.size() > width) S.resize(width);
  else if (Fill != 0) S.insert(0, width - S.size(), Fill);
}

std::u16string PadRightPattern(std::u16string_view S, std::u16string_view Pattern, int Count) {
  std::u16string out(S);
  // The pattern starts with its first character wherever S ends: "ab" with "xyz" to 7 gives
  // "abxyzxy". A longer S is not cut, and an empty Pattern adds nothing.
  for (size_t i = 0; !Pattern.empty() && static_cast<int>(out.size()) < Count; ++i)
    out.push_back(Pattern[i % Pattern.size()]);
  return out;
}

std::string TrimAnsi(std::string_view S) {
  // Control characters count as blanks too. Without the unsigned cast, bytes above 127 could be
  // negative and would be trimmed as well.
  auto blank = [](char c) { return static_cast<uint8_t>(c) <= ' '; };
  size_t b = 0;
  while (b < S.size() && blank(S[b])) ++b;
  return TrimRightAnsi(S.substr(b));
}

std::string TrimRightAnsi(std::string_view S) {
  size_t e = S.size();
  while (e > 0 && static_cast<uint8_t>(S[e - 1]) <= ' ') --e;
  return std::string(S.substr(0, e));
}

// When S consists of Ch alone, the search gives npos and the minimum turns that into the whole
// length.
void TrimLeftChar(std::u16string& S, char16_t Ch) { S.erase(0, std::min(S.find_first_not_of(Ch), S.size())); }

void TrimRightChar(std::u16string& S, char16_t Ch) {
  const size_t last = S.find_last_not_of(Ch);
  S.resize(last == std::u16string::npos ? 0 : last + 1);
}

void ReplaceSubStr(std::u16string& S, std::u16string_view Old, std::u16string_view New) {
  // An empty Old would be found at the same place again and again, and the loop would not end.
  if (Old.empty()) return;
  std::u16string out;
  size_t from = 0;
  // The search goes on in the old text behind each match, so inserted text is not searched:
  // replacing "aa" by "b" in "aaa" gives "ba".
  for (size_t p; (p = S.find(Old, from)) != std::u16string::npos; from = p + Old.size()) {
    out.append(S, from, p - from);
    out.append(New);
  }
  out.append(S, from, std::u16string::npos);
  S = std::move(out);
}

void ReplaceChar(std::u16string& S, char16_t Old, char16_t New) { std::replace(S.begin(), S.end(), Old, New); }

void ReplaceCharBuf(char16_t* Buf, char16_t Old, char16_t New) {
  for (; Buf && *Buf; ++Buf)
    if (*Buf == Old) *Buf = New;
}

int PosCharAnsi(char Ch, std::string_view S, int From) { return PosCharT(Ch, S, From); }
int PosChar(char16_t Ch, std::u16string_view S, int From) { return PosCharT(Ch, S, From); }

int PosCharOrEndAnsi(char Ch, std::string_view S, int From) {
  const int p = PosCharAnsi(Ch, S, From);
  // One past the end stands for "not found", so the result minus 1 is the length of the text
  // before Ch in both cases.
  return p != 0 ? p : static_cast<int>(S.size()) + 1;
}

int PosEx(std::u16string_view Sub, std::u16string_view S, int From) { return PosExT(Sub, S, From); }
int PosExAnsi(std::string_view Sub, std::string_view S, int From) { return PosExT(Sub, S, From); }

int CountSubStr(std::u16string_view Sub, std::u16string_view S) {
  int count = 0;
  // Goes on one character after the start of a match, so overlapping ones count: "aa" occurs three
  // times in "aaaa".
  for (int p = PosEx(Sub, S, 1); p != 0; p = PosEx(Sub, S, p + 1)) ++count;
  return count;
}

int LastPosOfChar(char16_t Ch, std::u16string_view S) {
  const size_t p = S.rfind(Ch);
  return p == std::u16string_view::npos ? 0 : static_cast<int>(p) + 1;
}

int LineColToPos(std::u16string_view S, int Line, int Col) {
  if (Line < 1 || Col < 1) return -1;
  size_t lineStart = 0;
  for (int l = 1; l < Line; ++l) {
    size_t brk = lineStart;
    while (brk < S.size() && !IsLineBreak(S[brk])) ++brk;
    // The text ends before the wanted line begins.
    if (brk == S.size()) return -1;
    lineStart = brk + (S[brk] == u'\r' && brk + 1 < S.size() && S[brk + 1] == u'\n' ? 2 : 1);
  }
  size_t lineEnd = lineStart;
  while (lineEnd < S.size() && !IsLineBreak(S[lineEnd])) ++lineEnd;
  // The column just behind the last character is still valid, as the place where a cursor stands
  // at the end of a line.
  if (static_cast<size_t>(Col) > lineEnd - lineStart + 1) return -1;
  return static_cast<int>(lineStart) + Col;
}

std::u16string CopyChars(const char16_t* Src, int Index, int Count) {
  // Takes exactly Count characters without stopping at a zero, so Src must hold that many from
  // Index on.
  return Count > 0 ? std::u16string(Src + std::max(Index, 1) - 1, Count) : std::u16string();
}

std::string CopyCharsAnsi(const char* Src, int Index, int Count) {
  return Count > 0 ? std::string(Src + std::max(Index, 1) - 1, Count) : std::string();
}

void UmlautsToAscii(std::u16string& S) {
  std::u16string out;
  // Small umlauts become capitals as well and hyphens disappear: "Süd-Ost" becomes "SUEdOst".
  for (char16_t c : S) {
    switch (c) {
      case u'Ä':
      case u'ä': out += u"AE"; break;
      case u'Ö':
      case u'ö': out += u"OE"; break;
      case u'Ü':
      case u'ü': out += u"UE"; break;
      case u'ß': out += u"SS"; break;
      case u'-': break;
      default: out.push_back(c);
    }
  }
  S = std::move(out);
}

std::string RandomName(int Min, int Max) { return RandomLetters<std::string>(Min, Max); }
std::u16string RandomNameW(int Min, int Max) { return RandomLetters<std::u16string>(Min, Max); }

ShortString HtmlEncodeChar(uint8_t Ch) {
  const std::string name = HtmlEntityName(Ch);
  // A name is preferred: 0xE4 gives "&auml;". Without one, a code from 128 up is written as a
  // number, as 240 is in "&#240;", and a lower one stays as it is.
  if (!name.empty()) return ShortString("&" + name + ";");
  if (Ch >= 128) return ShortString("&#" + std::to_string(Ch) + ";");
  return ShortString(std::string(1, static_cast<char>(Ch)));
}

std::u16string HtmlEncodeWideChar(char16_t Ch) {
  if (Ch >= 256) return std::u16string(1, Ch);
  const ShortString encoded = HtmlEncodeChar(static_cast<uint8_t>(Ch));
  // All characters of the result are below 128, so widening them one by one keeps their values.
  return std::u16string(encoded.Chars, encoded.Chars + encoded.Len);
}

void HtmlEncode(std::u16string& S, std::u16string_view Keep) {
  std::u16string out;
  for (char16_t c : S) {
    // Ampersands are encoded like the rest unless Keep holds them, so encoding a text twice turns
    // "&lt;" into "&amp;lt;".
    if (Keep.find(c) != std::u16string_view::npos) out.push_back(c);
    else out += HtmlEncodeWideChar(c);
  }
  S = std::move(out);
}

int WideBufLength(const char16_t* Src) {
  int n = 0;
  while (Src && Src[n] != 0) ++n;
  return n;
}

char16_t* WideBufCopy(char16_t* Dest, const char16_t* Src) {
  const int n = WideBufLength(Src);
  std::copy_n(Src ? Src : u"", n, Dest);
  // Dest needs room for the terminator in addition to the n characters.
  Dest[n] = 0;
  return Dest;
}

char16_t* WideBufCopyMax(char16_t* Dest, const char16_t* Src, int MaxLen) {
  int n = 0;
  // Up to MaxLen characters and then the terminator, so Dest holds MaxLen + 1. A negative MaxLen
  // writes the terminator alone.
  for (; Src && n < MaxLen && Src[n] != 0; ++n) Dest[n] = Src[n];
  Dest[n] = 0;
  return Dest;
}

char16_t* StrToWideBuf(char16_t* Dest, std::u16string_view S) {
  // Copies all of S, zero characters included; a reader of Dest would stop at the first of them.
  std::copy(S.begin(), S.end(), Dest);
  Dest[S.size()] = 0;
  return Dest;
}

char16_t* StrToWideBufMax(char16_t* Dest, std::u16string_view S, int MaxLen) {
  return StrToWideBuf(Dest, S.substr(0, static_cast<size_t>(std::max(MaxLen, 0))));
}

void WideBufToShortStr(ShortString& Dest, const char16_t* Src, int MaxLen) {
  // The length byte marks the end, so no terminator is written. The clamp keeps the count within
  // what a ShortString can hold.
  Dest.Len = static_cast<uint8_t>(LowBytesUpToZero(Dest.Chars, Src, std::clamp(MaxLen, 0, ShortString::MaxLength)));
}

void StrToShortStr(ShortString& Dest, std::u16string_view S, int MaxLen) {
  // A view need not end in a zero character, so a cut copy is made whose terminator stops the
  // reading.
  const std::u16string terminated(S.substr(0, std::clamp(MaxLen, 0, ShortString::MaxLength)));
  WideBufToShortStr(Dest, terminated.c_str(), MaxLen);
}

void WideBufToAnsiBuf(char* Dest, const char16_t* Src, int MaxLen) {
  // The count is worked out first and then used as the index of the terminator, so Dest needs
  // MaxLen + 1 bytes.
  Dest[LowBytesUpToZero(Dest, Src, static_cast<size_t>(std::max(MaxLen, 0)))] = 0;
}

void StrLToAnsiBuf(char* Dest, std::u16string_view S, int MaxLen) {
  const std::u16string terminated(S.substr(0, static_cast<size_t>(std::max(MaxLen, 0))));
  WideBufToAnsiBuf(Dest, terminated.c_str(), MaxLen);
}

char* StrToAnsiBuf(char* Dest, std::u16string_view S) {
  // Has no limit and does not stop at a zero character, unlike StrLToAnsiBuf: Dest must hold
  // S.size() + 1 bytes.
  for (size_t i = 0; i < S.size(); ++i) Dest[i] = static_cast<char>(S[i] & 0xFF);
  Dest[S.size()] = 0;
  return Dest;
}

std::u16string WPWideStringToStr(const void* P) {
  // A null P has length 0 and gives an empty string, so the loop does not read from it.
  std::u16string s(WPWideStringLength(P), u'\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = ReadWord(P, i + 1);
  return s;
}

void* StrToWPWideString(void* Dest, std::u16string_view S, int MaxLen) {
  // The count is a 16-bit word; cutting at 65535 keeps it equal to the number of characters
  // written.
  return WriteWPWideString(Dest, S.substr(0, std::clamp<size_t>(std::max(MaxLen, 0), 0, 65535)));
}

void WPWideStringToBuf(char16_t* Dest, const void* P, int MaxLen) {
  // Bounded by the stored length as well as by MaxLen; the terminator takes one more place in
  // Dest.
  const int n = std::min(WPWideStringLength(P), std::max(MaxLen, 0));
  for (int i = 0; i < n; ++i) Dest[i] = ReadWord(P, i + 1);
  Dest[n] = 0;
}

void CopyWPWideString(void* Dest, const void* P) { CopyWPWideStringMax(Dest, P, 65535); }

void CopyWPWideStringMax(void* Dest, const void* P, int MaxLen) {
  // The old length is read before the new count is written, so Dest may be P itself, which
  // shortens the string in place.
  const int n = std::min(WPWideStringLength(P), std::max(MaxLen, 0));
  WriteWord(Dest, 0, static_cast<uint16_t>(n));
  if (n > 0) std::memmove(static_cast<uint8_t*>(Dest) + 2, static_cast<const uint8_t*>(P) + 2, 2 * n);
}

int WPWideStringLength(const void* P) { return P ? ReadWord(P, 0) : 0; }

bool IsExistingFile(std::u16string_view Path) {
  std::error_code ec;
  // The error code form reports trouble through ec instead of throwing, and a path that cannot be
  // examined counts as missing.
  const auto status = std::filesystem::status(OsResolvePath(Utf16ToUtf8(Path)), ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

void SplitFileName(std::u16string_view Path, std::u16string& Dir, std::u16string& Base, std::u16string& Ext) {
  size_t nameStart = Path.size();
  while (nameStart > 0 && !IsPathDelimiter(Path[nameStart - 1])) --nameStart;
  const std::u16string_view name = Path.substr(nameStart);
  // Searched in the name alone, so a dot in a folder name is not taken for an extension.
  const size_t dot = name.rfind(u'.');
  Dir = Path.substr(0, nameStart);
  // Without a dot, substr gets npos and takes the whole name. The three parts joined give Path
  // again: "C:\a.b\c.tar.gz" splits into "C:\a.b\", "c.tar" and ".gz".
  Base = name.substr(0, dot);
  Ext = dot == std::u16string_view::npos ? std::u16string() : std::u16string(name.substr(dot));
}

std::u16string ExtractFileBaseName(std::u16string_view Path) {
  std::u16string dir, base, ext;
  SplitFileName(Path, dir, base, ext);
  return base;
}

std::u16string BuildFilePath(std::u16string_view Dir, std::u16string_view FileName, std::u16string_view Ext) {
  std::u16string path(Dir);
  if (!path.empty() && !IsPathDelimiter(path.back())) path.push_back(u'/');
  // FileName loses its own folder and extension, and Ext has to bring its dot: "/data", "x/t.txt"
  // and ".dat" give "/data/t.dat".
  return path + ExtractFileBaseName(FileName) + std::u16string(Ext);
}
