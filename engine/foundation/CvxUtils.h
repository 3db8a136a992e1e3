// The engine's small free routines: numbers as text with the invariant format
// settings ("." as decimal separator, whatever the user's settings), the
// character classes of names and full-text words, identifier checking and
// repair, and the string literals of the procedural language.
// Pure functions; the invariant settings are built once and read without locks.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/Format.h"
#include "platform/text/ShortString.h"

// --- numbers ---

// Builds the invariant format settings (the invariant locale's, with "." as
// decimal separator). Run at start-up; the settings are also built on first use.
void InitInvariantFormatSettings();
const TkqFormatSettings& InvariantFormatSettings();

// The general form with 15 significant digits: fixed notation unless the
// exponent is 15 or more or below -4 ("1E20", "1.5E-7"); "NAN", "INF", "-INF".
std::u16string FloatToStrPoint(double X);
// An integral X as an integer; otherwise 15 significant digits in fixed
// notation without trailing zeros.
std::u16string FloatToStrFixed(double X);
// Decimals < 0: FloatToStrPoint; otherwise fixed notation with that many
// decimals (at most 18).
std::string FloatToAnsiStr(int Decimals, double X);
// Fixed notation with 15 decimals, at most MaxLen characters, then a zero.
void FloatToAnsiBuf(char* Buf, int MaxLen, double X);
// Fixed notation with min(Decimals, 11) decimals and DecimalChar, thousands
// separated by ThousandsSep (none when 0), padded on the left with PadChar
// (none when 0) to Width (at most 80); a longer text is neither cut nor padded.
std::string FormatNumberAnsi(int Width, int Decimals, char ThousandsSep, char DecimalChar, char PadChar, double X);
// The digits of abs(N) as English words joined by "*": 203 gives "two*zero*three".
std::string SpellDigits(int64_t N);

// Locale-free parsing with "." as decimal point: optional leading blanks and
// sign, digits with an optional fraction and exponent. ValToFloat raises
// EkqConvertError "%s is not a valid floating point number"; the StrTo forms
// also allow trailing blanks and raise EkqConvertError "Invalid double: \"%s\"".
long double ValToFloat(std::string_view S);
double StrToFloatPoint(std::u16string_view S);
double StrToFloatPointAnsi(std::string_view S);
bool TryStrToFloatPoint(std::u16string_view S, double& X);
// Decimal integers with optional leading blanks and sign; false on bad text
// or overflow.
bool TryShortStrToInt(const ShortString& S, int32_t& N);
bool TryStrToBigInt(std::u16string_view S, int64_t& N);
// A text of 1 to MaxDigits plain digits (MaxDigits at most 18, so that it
// cannot overflow) after an optional minus sign: its value, which the general
// scan gives too; false for any other text.
bool TryPlainDecimal(std::u16string_view S, size_t MaxDigits, int64_t& N);

// X rounded to the nearest integer (halves to even), saturated to
// -2147483647 .. 2147483647; NaN gives 0.
int32_t DoubleToIntSat(double X);
// N div 100, at least 1: the step at which long operations report progress.
int32_t PercentStep(int32_t N);
bool IsDigitChar(char16_t Ch);

// --- character classes (after built-in upper-casing) ---

// '-', '0'..'9', '@', 'A'..'Z', '_', Ä, Ö, Ü, ß: the word characters of the
// full-text indexer and of column names below table level 4.
bool IsWordCharAnsi(char Ch);
bool IsWordChar(char16_t Ch);
// 'A'..'Z', Ä, Ö, Ü, ß: the first character of a column name below level 4.
bool IsLetterChar(char16_t Ch);
// Codes 32..255: every character of a column name from table level 4 on.
bool IsLatin1Printable(char16_t Ch);

// --- identifiers ---

constexpr int CVX_MAX_IDENTIFIER_LENGTH = 40;

// 0 valid; 1 for an empty name or one longer than 40 characters; 2 when the
// first character is not a letter (A-Z, a-z, Ä, Ö, Ü, ä, ö, ü) or a later one
// is neither a letter, a digit, '-', '_' nor 'ß'.
int CheckIdentifierName(std::u16string_view S);
// A valid identifier from S: a first character that is no letter becomes "A",
// blanks become "_", other invalid characters are dropped; not shortened.
std::u16string MakeIdentifierName(std::u16string_view S);

// --- literals ---

// A string literal of the procedural language that yields S: delimited by '
// or ", switching the delimiter and joining segments with '+' where S holds
// both kinds of quote; "''" for an empty S.
std::u16string QuoteStringLiteral(std::u16string_view S);
