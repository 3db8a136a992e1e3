// Parameters, the parameter list's SQL parsing and the string list.
#include "DataSetParams.h"

#include <cmath>

#include "DataSet.h"
#include "platform/rtl/Unicode.h"

namespace {

// Code units from 0x80 up count as name characters, so accented letters and both halves of a
// surrogate pair stay inside a parameter name. A space, an operator or a comma ends it.
bool IsNameChar(char16_t C) {
  return (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z') || C == u'_' ||
         C >= 0x80;
}

// Scans SQL outside quoted literals and names and calls Visit at every
// position that is not inside one; Visit answers how many characters it
// consumed (0: copy the character unchanged).
template <class F>
std::u16string ScanOutsideQuotes(std::u16string_view SQL, F&& Visit) {
  std::u16string Out;
  // Holds the quote character that opened the current literal, 0 outside one. An apostrophe inside
  // a double-quoted name is therefore plain text, and after an unclosed quote the rest of the text
  // is copied unchanged.
  char16_t Quote = 0;
  for (size_t i = 0; i < SQL.size();) {
    const char16_t C = SQL[i];
    if (Quote) {
      if (C == Quote) Quote = 0;  // a doubled quote closes and reopens
      Out += C;
      ++i;
      continue;
    }
    if (C == u'\'' || C == u'"') {
      Quote = C;
      Out += C;
      ++i;
      continue;
    }
    // Visit appends its replacement to Out itself. When it answers 0 it must have appended
    // nothing, because the character is then copied here.
    const size_t Used = Visit(i, Out);
    if (Used == 0) {
      Out += C;
      ++i;
    } else {
      i += Used;
    }
  }
  return Out;
}

std::u16string Digits(int64_t N) { return Utf8ToUtf16(std::to_string(N)); }

}  // namespace

// ---- TParam

std::u16string TParam::AsString() const {
  struct {
    std::u16string operator()(std::monostate) const { return {}; }
    std::u16string operator()(int64_t V) const { return Digits(V); }
    // std::to_string writes fixed notation with six decimals, so 1.5 reads "1.500000" and smaller
    // fractions are rounded away.
    std::u16string operator()(double V) const { return Utf8ToUtf16(std::to_string(V)); }
    std::u16string operator()(bool V) const { return V ? u"True" : u"False"; }
    std::u16string operator()(const std::u16string& V) const { return V; }
    std::u16string operator()(const TBytesValue& V) const {
      std::u16string S;
      // Going through unsigned char keeps byte 0xE9 at U+00E9; a signed char would be
      // sign-extended to 0xFFE9.
      for (unsigned char C : V.Bytes) S += static_cast<char16_t>(C);
      return S;
    }
    // Gives the raw numbers, not a calendar form: Date 2 with Time 1500 reads "2 1500".
    std::u16string operator()(const TDateTimeValue& V) const { return Digits(V.Date) + u" " + Digits(V.Time); }
  } Text;
  return std::visit(Text, Value);
}

void TParam::Assign(const TParam& Source) {
  Name = Source.Name;
  DataType = Source.DataType;
  ParamType = Source.ParamType;
  Size = Source.Size;
  Bound = Source.Bound;
  Value = Source.Value;
}

// The parameter keeps a field type it already has, while the kind of value stored follows the type
// of the field. The two can therefore differ.
void TParam::AssignField(TField& Field) {
  if (DataType == ftUnknown) DataType = Field.DataType();
  if (Field.IsNull()) {
    // The type was taken over before this point, so a null parameter still knows what type it
    // stands for.
    Clear();
    return;
  }
  switch (Field.DataType()) {
    case ftSmallint: case ftInteger: case ftWord: case ftAutoInc: case ftLargeint: case ftByte:
      Value = Field.AsLargeInt();
      break;
    case ftBoolean: Value = Field.AsBoolean(); break;
    case ftFloat: case ftCurrency: case ftBCD: Value = Field.AsFloat(); break;
    case ftDate: Value = TDateTimeValue{static_cast<int32_t>(Field.AsLargeInt()), 0}; break;
    case ftTime: Value = TDateTimeValue{0, static_cast<int32_t>(Field.AsLargeInt())}; break;
    case ftDateTime: {
      double Ms = 0;
      Field.GetData(&Ms);
      // The raw value counts milliseconds across days: 172801500 splits into day 2 and 1500 ms.
      // floor rather than truncation keeps the time part from going negative, so -1 becomes day -1
      // and 86399999 ms.
      const double Days = std::floor(Ms / 86400000.0);
      Value = TDateTimeValue{static_cast<int32_t>(Days), static_cast<int32_t>(Ms - Days * 86400000.0)};
      break;
    }
    case ftBlob: case ftGraphic: case ftBytes: case ftVarBytes: case ftTypedBinary:
      Value = TBytesValue{Field.AsBytes()};
      break;
    default: Value = Field.AsString(); break;
  }
}

void TParam::AssignToField(TField& Field) const {
  struct {
    TField& F;
    void operator()(std::monostate) const { F.Clear(); }
    void operator()(int64_t V) const { F.SetAsLargeInt(V); }
    void operator()(double V) const { F.SetAsFloat(V); }
    void operator()(bool V) const { F.SetAsBoolean(V); }
    void operator()(const std::u16string& V) const { F.SetAsString(V); }
    void operator()(const TBytesValue& V) const { F.SetAsBytes(V.Bytes); }
    // Date and time fields take a 32-bit number, so just the matching half is written and the
    // other half is dropped.
    void operator()(const TDateTimeValue& V) const {
      switch (F.DataType()) {
        case ftDate: F.SetData(&V.Date); break;
        case ftTime: F.SetData(&V.Time); break;
        default: {
          // The inverse of the split in AssignField. The product is formed in double because in
          // 32-bit integers it would overflow from day 25 on.
          const double Ms = double(V.Date) * 86400000.0 + V.Time;
          F.SetData(&Ms);
        }
      }
    }
  } Write{Field};
  std::visit(Write, Value);
}

// ---- TParams

TParam& TParams::CreateParam(TFieldType Type, std::u16string_view Name, TParamType ParamType) {
  // Parameters live behind unique_ptr, so the returned reference stays valid while the list grows.
  // Names are not checked for duplicates here; ParseSQL does that before it calls.
  FItems.push_back(std::make_unique<TParam>(std::u16string(Name), ParamType));
  FItems.back()->DataType = Type;
  return *FItems.back();
}

// Searches from the front, so of two parameters with the same name the earlier one is found.
TParam* TParams::FindParam(std::u16string_view Name) const {
  for (const auto& P : FItems)
    if (SameFieldName(P->Name, Name)) return P.get();
  return nullptr;
}

TParam& TParams::ParamByName(std::u16string_view Name) const {
  TParam* P = FindParam(Name);
  // The dereference below relies on DatabaseError raising and not returning.
  if (!P) DatabaseError("Parameter '" + Utf16ToUtf8(std::u16string(Name)) + "' not found");
  return *P;
}

// Parameters without a partner in Source keep their value, and ParamType and Size stay as they
// are. If Source holds a name twice, the later value wins, since both land on the same parameter.
void TParams::AssignValues(const TParams& Source) {
  for (const auto& S : Source.FItems)
    if (TParam* P = FindParam(S->Name)) {
      P->DataType = S->DataType;
      P->Value = S->Value;
      P->Bound = S->Bound;
    }
}

void TParams::Assign(const TParams& Source) {
  // Source must be a different list, because this one is emptied before Source is read.
  Clear();
  for (const auto& S : Source.FItems) CreateParam(ftUnknown, u"", ptUnknown).Assign(*S);
}

void TParams::TakeItems(TParams& Source) {
  for (auto& P : Source.FItems) FItems.push_back(std::move(P));
  // The moved-from pointers are null and must not stay in Source. References to the parameters
  // remain valid, as the objects themselves do not move.
  Source.FItems.clear();
}

// "a = :x or b = :x" becomes "a = ? or b = ?" with a single parameter x, so the text can hold more
// placeholders than the list has parameters.
std::u16string TParams::ParseSQL(std::u16string_view SQL, bool DoCreate) {
  return ScanOutsideQuotes(SQL, [&](size_t i, std::u16string& Out) -> size_t {
    if (SQL[i] != u':') return 0;
    // Tested before a name is looked for, so "a::b" becomes "a:b" and b is no parameter.
    if (i + 1 < SQL.size() && SQL[i + 1] == u':') {
      Out += u':';
      return 2;
    }
    size_t End = i + 1;
    std::u16string Name;
    if (End < SQL.size() && SQL[End] == u'"') {
      const size_t Close = SQL.find(u'"', End + 1);
      // Without a closing quote the colon is copied, and the scanner then treats the quote as the
      // start of a literal.
      if (Close == std::u16string_view::npos) return 0;
      Name = SQL.substr(End + 1, Close - End - 1);
      End = Close + 1;
    } else {
      while (End < SQL.size() && IsNameChar(SQL[End])) ++End;
      Name = SQL.substr(i + 1, End - i - 1);
    }
    // A colon with no name after it, as in ": " or before an empty pair of quotes, stays in the
    // text.
    if (Name.empty()) return 0;
    if (DoCreate && !FindParam(Name)) CreateParam(ftUnknown, Name, ptInput);
    Out += u'?';
    // Counts the colon and any quotes too: ":id" consumes 3 characters.
    return End - i;
  });
}

std::u16string NumberPlaceholders(std::u16string_view SQL, std::u16string_view Prefix, int32_t& Count) {
  Count = 0;
  return ScanOutsideQuotes(SQL, [&](size_t i, std::u16string& Out) -> size_t {
    if (SQL[i] != u'?') return 0;
    Out += u':';
    Out += Prefix;
    // The number is written before it is counted: with prefix "p", "a=? and b=?" becomes "a=:p0
    // and b=:p1" and Count ends at 2.
    Out += Digits(Count++);
    return 1;
  });
}

// ---- TStringList

void TStringList::Changed() {
  // Inside an update pair a change is just remembered, so many changes lead to a single event.
  if (FUpdateCount > 0) {
    FChangedInUpdate = true;
    return;
  }
  if (OnChange) OnChange();
}

void TStringList::EndUpdate() {
  // A surplus EndUpdate does nothing, as the counter never falls below 0. With two nested pairs
  // the first call lowers it to 1 and stays silent.
  if (FUpdateCount > 0 && --FUpdateCount == 0 && FChangedInUpdate) {
    // Reset before the event, so that an update pair opened by the handler starts without a
    // pending change.
    FChangedInUpdate = false;
    Changed();
  }
}

void TStringList::Add(std::u16string_view Line) {
  FLines.emplace_back(Line);
  Changed();
}

void TStringList::Clear() {
  FLines.clear();
  Changed();
}

void TStringList::Assign(const std::vector<std::u16string>& Lines) {
  FLines = Lines;
  Changed();
}

std::u16string TStringList::Text() const {
  std::u16string T;
  for (const auto& L : FLines) T += L + u"\n";
  return T;
}

// "a\r\nb\n" gives the lines a and b: CR LF counts as one break, and a break at the end adds no
// empty line. Empty lines in between are kept, so the result of Text splits back into the same
// lines if none of them contains a break.
void TStringList::SetText(std::u16string_view Value) {
  std::vector<std::u16string> Lines;
  size_t Start = 0;
  for (size_t i = 0; i < Value.size(); ++i) {
    if (Value[i] != u'\r' && Value[i] != u'\n') continue;
    Lines.emplace_back(Value.substr(Start, i - Start));
    if (Value[i] == u'\r' && i + 1 < Value.size() && Value[i + 1] == u'\n') ++i;
    Start = i + 1;
  }
  if (Start < Value.size()) Lines.emplace_back(Value.substr(Start));
  // Replacing the list in one step raises one change event for the whole text.
  Assign(Lines);
}
