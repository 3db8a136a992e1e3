// Literal text to values and back: the conversions of literal operands and
// the literal forms that the procedural language reads back.
#include <algorithm>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxDataString.h"
#include "engine/foundation/CvxDateTime.h"
#include "engine/foundation/CvxUtils.h"
#include "engine/language/CvxExpression.h"
#include "platform/text/CodePage.h"

using CvxData::TCvxDataType;

namespace {

// The level that every type look-up in this file passes, so a literal's type and the type that
// later frees its cell are asked for alike.
constexpr int16_t LiteralLevel = 6;

// ctChar counts as 8-bit text here, although it is stored and released differently from ctString
// and ctMemo. Callers that need the difference test ctChar first or exclude it.
bool IsAnsiTextCode(TCvxColumnType Code) { return Code == ctChar || Code == ctString || Code == ctMemo; }
bool IsWideTextCode(TCvxColumnType Code) { return Code == ctWideString || Code == ctWideMemo; }
bool IsIntegerCode(TCvxColumnType Code) {
  return Code == ctInt16 || Code == ctByte || Code == ctRecordId || Code == ctLink || Code == ctLongInt ||
         Code == ctInt64;
}

// The type a literal of ColumnType gets when none is given.
const TCvxDataType* DefaultLiteralType(TCvxColumnType ColumnType, size_t TextLength) {
  // The text length, in UTF-16 code units, becomes the length asked of the string type. A look-up
  // may yield nil, which TextToValue checks for.
  switch (ColumnType) {
    case ctString:
    case ctWideString:
    case ctMemo:
    case ctWideMemo:
      return TCvxDataType::GetApproxStringType(ColumnType, false, static_cast<int32_t>(TextLength), u"",
                                               LiteralLevel);
    case ctDate:
      return TCvxDataType::GetDateTimeType(ctDate, false, 0, LiteralLevel);
    case ctTime:
    case ctDateTime:
      return TCvxDataType::GetDateTimeType(ColumnType, false, 4, LiteralLevel);
    default:
      return TCvxDataType::GetDataType(ColumnType, false, LiteralLevel);
  }
}

// The numbers of a text in the order they stand; non-digits separate them.
std::vector<int32_t> SplitNumbers(const std::u16string& Text) {
  std::vector<int32_t> Numbers;
  bool InNumber = false;
  for (char16_t Ch : Text) {
    if (Ch >= u'0' && Ch <= u'9') {
      if (!InNumber) Numbers.push_back(0);
      // The cap keeps a long run of digits from overflowing: at most 100000 * 10 + 9 is computed
      // before the value is cut back to 100000. "31.12.99" gives 31, 12 and 99.
      Numbers.back() = std::min(Numbers.back() * 10 + (Ch - u'0'), 100000);
      InNumber = true;
    } else {
      InNumber = false;
    }
  }
  return Numbers;
}

// A date in the order of day, month and year of the user's short date format.
bool LocalStrToPackedDate(const std::u16string& Text, int32_t& Date) {
  const std::u16string Format = SystemShortDateFormat();
  const auto Where = [&](char16_t Lower) {
    // Looks for the letter in either case, as Lower - 32 is its ASCII capital. A letter the format
    // lacks gets the format's length and so sorts last.
    const size_t P = Format.find_first_of(std::u16string{Lower, static_cast<char16_t>(Lower - 32)});
    return P == std::u16string::npos ? Format.size() : P;
  };
  const std::vector<int32_t> Numbers = SplitNumbers(Text);
  if (Numbers.size() != 3) return false;
  // Pairs the place of a letter in the format with its slot in Dmy. With "M/d/yyyy" the places are
  // m 0, d 2 and y 4, so "3/15/24" fills Dmy with 15, 3 and 24.
  std::array<std::pair<size_t, int>, 3> Order{{{Where(u'd'), 0}, {Where(u'm'), 1}, {Where(u'y'), 2}}};
  std::sort(Order.begin(), Order.end());
  std::array<int32_t, 3> Dmy{};
  for (size_t I = 0; I < 3; ++I) Dmy[Order[I].second] = Numbers[I];
  // Years of one or two digits fall in this century: 24 becomes 2024 and 99 becomes 2099.
  if (Dmy[2] < 100) Dmy[2] += 2000;
  Date = EncodePackedDateChecked(Dmy[2], Dmy[1], Dmy[0]);
  return Date > 0;
}

// A time with the user's time separator in place of ":".
bool LocalStrToTimeMs(std::u16string Text, int32_t& Ms) {
  const std::u16string Format = SystemLongTimeFormat();
  // The first character that is no time letter counts as the separator. With "HH.mm.ss" the text
  // "12.30.15" becomes "12:30:15"; a blank in that place is not replaced, nor is a format without
  // separator.
  const size_t P = Format.find_first_not_of(u"hHnNmMsSzZ");
  if (P != std::u16string::npos && Format[P] != u' ') std::replace(Text.begin(), Text.end(), Format[P], u':');
  return StrToTimeMs(Text, Ms) == 0;
}

bool ParseDate(const std::u16string& Text, bool LocalFormats, int32_t& Date) {
  // The two readers report success differently: the local one returns true, the other returns the
  // code 0. Both are brought to true for success here.
  return LocalFormats ? LocalStrToPackedDate(Text, Date) : StrToPackedDate(Text, Date) == 0;
}

bool ParseTime(const std::u16string& Text, bool LocalFormats, int32_t& Ms) {
  return LocalFormats ? LocalStrToTimeMs(Text, Ms) : StrToTimeMs(Text, Ms) == 0;
}

bool ParseTimeStamp(const std::u16string& Text, bool LocalFormats, TCvxTimeStamp& Stamp) {
  if (!LocalFormats) return StrToTimeStamp(Text, Stamp) == 0;
  // The local form is split at the first blank into date and time. A text without a blank is a
  // date alone and gets the time 0, which is midnight.
  const size_t Blank = Text.find(u' ');
  int32_t Date = 0;
  int32_t Ms = 0;
  if (Blank == std::u16string::npos) {
    if (!ParseDate(Text, true, Date)) return false;
  } else if (!ParseDate(Text.substr(0, Blank), true, Date) || !ParseTime(Text.substr(Blank + 1), true, Ms)) {
    return false;
  }
  Stamp = MakeTimeStamp(Date, Ms);
  return true;
}

bool ParseFloat(std::u16string Text, bool LocalFormats, double& Value) {
  // The form with a decimal point is tried first even when local formats are asked for, so "1.5"
  // keeps its meaning where the comma is the separator. Only a text that fails this way, such as
  // "1,5", has its separator replaced and is read again.
  if (TryStrToFloatPoint(Text, Value)) return true;
  if (!LocalFormats) return false;
  const char16_t Separator = SystemDecimalSeparator();
  std::replace(Text.begin(), Text.end(), Separator, u'.');
  return TryStrToFloatPoint(Text, Value);
}

// Takes the German and the English words whatever the local formats are. Value stays unchanged
// when no word matches; the comma expression on a match assigns Value and then returns true.
bool ParseBoolean(const std::u16string& Text, bool& Value) {
  for (const char16_t* Word : {u"Ja", u"True"})
    if (CompareIdentifiers(Text, Word) == 0) return Value = true, true;
  for (const char16_t* Word : {u"Nein", u"False"})
    if (CompareIdentifiers(Text, Word) == 0) return Value = false, true;
  return false;
}

void SetEnumFromText(const std::u16string& Text, TCvxDataValue& Value, const TCvxDataType* DataType) {
  int64_t Number = 0;
  // A number is taken as the item's ordinal before names are looked at, and it is not compared
  // with the enumeration's items here. Other text must name an item, otherwise error 50 carries
  // the text.
  if (TryStrToBigInt(Text, Number)) return DataType->SetInteger(Value, Number);
  int32_t Item = 0;
  const auto* Enum = dynamic_cast<const TCvxEnumType*>(DataType);
  if (!Enum || !Enum->TryFindEnumValue(Text, Item)) throw ECvxEngine(50, Text);
  DataType->SetInteger(Value, Item);
}

// Two zero bytes, then the text's UTF-16 code units, little-endian.
void SetBinaryFromText(const std::u16string& Text, TCvxDataValue& Value, const TCvxDataType* DataType) {
  // "Ab" gives the bytes 41 00 62 00, with the low byte of a code unit first whatever the byte
  // order of the machine.
  std::string Bytes;
  Bytes.reserve(Text.size() * 2);
  for (char16_t Ch : Text) {
    Bytes.push_back(static_cast<char>(Ch & 0xFF));
    Bytes.push_back(static_cast<char>(Ch >> 8));
  }
  const uint8_t Header[2] = {0, 0};
  DataType->SetBytes(Value, Header, Bytes.data(), 2, static_cast<int32_t>(Bytes.size()));
}

void SetGuidFromText(const std::u16string& Text, TCvxDataValue& Value, const TCvxDataType* DataType) {
  // An engine error from the conversion is replaced by error 46 with the whole text, so callers
  // see one error for a malformed GUID. An empty text is refused before the conversion gets it.
  try {
    if (Text.empty()) throw ECvxEngine(46, Text);
    DataType->ConvertFromString(Value, Text);
  } catch (const ECvxEngine&) {
    throw ECvxEngine(46, Text);
  }
}

std::u16string TimeText(int64_t Ticks) { return Ticks < 0 ? std::u16string() : FormatTicks(4, Ticks); }

}  // namespace

// Frees a cell knowing only the column type in the cell, not its full data type: the memo types
// stand in for strings of their kind and the blob type for both binary codes. Unassigned cells,
// references, ctChar and the remaining codes are only re-initialised.
void ReleaseValueCell(TCvxDataValue& Value) {
  if (Value.Assigned && !TCvxDataType::IsReference(Value)) {
    const TCvxColumnType Code = Value.ColumnType;
    if (IsAnsiTextCode(Code) && Code != ctChar)
      return TCvxDataType::GetStringType(ctMemo, true, 0, u"", LiteralLevel)->DoneValue(Value);
    if (IsWideTextCode(Code))
      return TCvxDataType::GetStringType(ctWideMemo, true, 0, u"", LiteralLevel)->DoneValue(Value);
    if (Code == ctBlob || Code == ctBinary)
      return TCvxDataType::GetBinaryType(ctBlob, true, 0, LiteralLevel)->DoneValue(Value);
  }
  TCvxDataType::InitValue(Value);
}

// Converts by ColumnType and stores through DataType. A nil DataType is replaced by the default
// for the literal, and since it is a reference the caller receives the type with which to read and
// release Value. Text that does not fit raises ECvxEngine.
void TextToValue(const std::u16string& Text, TCvxColumnType ColumnType, TCvxDataValue& Value, bool LocalFormats,
                 const TCvxDataType*& DataType) {
  if (!DataType) DataType = DefaultLiteralType(ColumnType, Text.size());
  // Without a type there is nothing to store through, so Value stays as it was.
  if (!DataType) return;
  // Must stand before the general text test, which also accepts ctChar but would store it as
  // UTF-16.
  if (ColumnType == ctChar) return DataType->SetAnsiString(Value, Utf16ToAnsi(Text));
  if (IsAnsiTextCode(ColumnType) || IsWideTextCode(ColumnType)) return DataType->SetWideString(Value, Text);
  if (IsIntegerCode(ColumnType)) {
    int64_t Number = 0;
    if (!TryStrToBigInt(Text, Number)) throw ECvxEngine(46, Text);
    return DataType->SetInteger(Value, Number);
  }
  switch (ColumnType) {
    case ctFloat: {
      double Number = 0;
      if (!ParseFloat(Text, LocalFormats, Number)) throw ECvxEngine(46, Text);
      return DataType->SetDouble(Value, Number);
    }
    case ctBoolean: {
      bool Flag = false;
      if (!ParseBoolean(Text, Flag)) throw ECvxEngine(44, u"\"" + Text + u"\"->" + DataType->SqlName());
      return DataType->SetInteger(Value, Flag ? 1 : 0);
    }
    case ctDate: {
      int32_t Date = 0;
      if (!ParseDate(Text, LocalFormats, Date)) throw ECvxEngine(137, Text);
      return DataType->SetDate(Value, Date);
    }
    case ctTime: {
      int32_t Ms = 0;
      if (!ParseTime(Text, LocalFormats, Ms)) throw ECvxEngine(140, Text);
      return DataType->SetTime(Value, MsToTicks(Ms));
    }
    case ctDateTime: {
      TCvxTimeStamp Stamp;
      if (!ParseTimeStamp(Text, LocalFormats, Stamp)) throw ECvxEngine(158, Text);
      return DataType->SetTimeStamp(Value, Stamp);
    }
    case ctEnum:
      return SetEnumFromText(Text, Value, DataType);
    case ctBlob:
    case ctBinary:
      return SetBinaryFromText(Text, Value, DataType);
    case ctRelation:
      // The text is ignored here; a relation literal is null whatever it says.
      return DataType->SetNull(Value);
    case ctGuid:
      return SetGuidFromText(Text, Value, DataType);
    default:
      return;  // codes without a literal form store nothing
  }
}

// The forms follow the type, not the cell. A nil type or an empty cell gives an empty text, a null
// gives "<null>", and types without a case here, such as blobs, give an empty text too.
std::u16string ValueToText(const TCvxDataValue& Value, const TCvxDataType* DataType) {
  if (!DataType || TCvxDataType::IsEmpty(Value)) return {};
  if (DataType->IsNull(Value)) return u"<null>";
  const TCvxColumnType Code = DataType->ColumnType();
  if (Code == ctString || Code == ctMemo || IsWideTextCode(Code) || Code == ctEnum)
    return DataType->GetWideString(Value);
  if (IsIntegerCode(Code)) return kqFormat(u"%d", {static_cast<long long>(DataType->GetInteger(Value))});
  switch (Code) {
    case ctFloat:
      return FloatToStrPoint(DataType->GetDouble(Value));
    case ctBoolean:
      return DataType->GetInteger(Value) != 0 ? u"True" : u"False";
    case ctDate:
      return PackedDateToDMY(DataType->GetDate(Value));
    case ctTime:
      return TimeText(DataType->GetTime(Value));
    case ctDateTime: {
      const TCvxTimeStamp Stamp = DataType->GetTimeStamp(Value);
      const std::u16string Date = PackedDateToDMY(Stamp.Date);
      // An underscore joins date and time, so the result has no blank between them. It is left out
      // when the date has no text.
      return Date + (Date.empty() ? u"" : u"_") + TimeText(MsToTicks(Stamp.Time));
    }
    case ctGuid: {
      std::u16string Text;
      DataType->ConvertToString(Value, Text);
      return Text;
    }
    default:
      return {};
  }
}
