// The searching side of the data set: condition and word filters sent to the
// engine cursor, the record search, locate and lookup with the condition
// text they build, the engine's marks, expressions and replacing.
#include <cmath>
#include <cstdio>

#include "CvxComponentText.h"
#include "CvxDataSet.h"
#include "engine/foundation/CvxDateTime.h"
#include "engine/foundation/CvxFieldCodec.h"
#include "engine/foundation/CvxUtils.h"

using namespace CvxDataSet;

namespace {

// FilterMethod chooses one of these two bases in ApplyFilter, and the compare flags are then OR-ed
// in.
constexpr int16_t kFilterDefault = 0x41;
constexpr int16_t kFilterIncremental = 0x4F;
// Neither flag shares a bit with the filter bases 0x41 and 0x4F or with the locate methods 1, 4
// and 5, so OR-ing one in leaves the base readable. LocateRecord depends on this when it masks
// with 0x0F.
constexpr int16_t kCaseInsensitiveFlag = 0x10;
constexpr int16_t kPartialFlag = 0x20;
// Methods for CvxTableSetSQLFilter that change the selection instead of setting the data set's
// filter. They are passed without compare flags.
constexpr int16_t kMarkAdd = 7, kMarkRemove = 3, kMarkIntersect = 6;
// LocateRecord uses exactly one of these. The first two go to CvxTableLocateRec3, the last one to
// CvxTableSetSQLFilter followed by a walk over the marks.
constexpr int16_t kLocateStay = 5, kLocateKeep = 4, kLocateWithHandler = 1;

// Strips only spaces and tabs; line breaks stay. Text made up of blanks gives an empty string.
std::u16string Trim(std::u16string_view S) {
  size_t B = 0, E = S.size();
  while (B < E && (S[B] == u' ' || S[B] == u'\t')) ++B;
  while (E > B && (S[E - 1] == u' ' || S[E - 1] == u'\t')) --E;
  return std::u16string(S.substr(B, E - B));
}

// Drops empty items, so "A; ;B;" gives A and B. LocateRecord compares the resulting count with the
// number of values.
std::vector<std::u16string> SplitNames(std::u16string_view Text, char16_t Sep) {
  std::vector<std::u16string> Out;
  size_t Start = 0;
  for (;;) {
    const size_t P = Text.find(Sep, Start);
    // On the last item P is npos, which as a count means the rest of the text.
    std::u16string Item = Trim(Text.substr(Start, P == std::u16string_view::npos ? P : P - Start));
    if (!Item.empty()) Out.push_back(std::move(Item));
    if (P == std::u16string_view::npos) return Out;
    Start = P + 1;
  }
}

// Splits at Sep outside single and double quotes.
std::vector<std::u16string> SplitOutsideQuotes(std::u16string_view Text, char16_t Sep) {
  // Starts with one empty item and keeps empty ones, unlike SplitNames, so positions in two lists
  // still match up. Empty text gives one empty item.
  std::vector<std::u16string> Out(1);
  char16_t Quote = 0;
  for (char16_t C : Text) {
    if (Quote) {
      // Only the character that opened the quotation closes it, so a " inside '...' is plain text.
      // A doubled quote closes and reopens at once: 'it''s, ok' stays one item.
      if (C == Quote) Quote = 0;
    } else if (C == u'\'' || C == u'"') {
      Quote = C;
    } else if (C == Sep) {
      Out.emplace_back();
      continue;
    }
    Out.back() += C;
  }
  // Trimming waits until the end because blanks inside quotes must survive; only the outer ones
  // go.
  for (auto& S : Out) S = Trim(S);
  return Out;
}

// Doubles each apostrophe so that the value cannot end the literal early: O'Brien becomes
// 'O''Brien'.
std::u16string Quoted(std::u16string_view Text) {
  std::u16string Out = u"'";
  for (char16_t C : Text) {
    Out += C;
    if (C == u'\'') Out += C;
  }
  return Out + u"'";
}

// Width is a minimum: 7 at width 2 gives 07, while 123 stays 123. Sixteen bytes hold any int32_t
// with its sign.
std::string Pad(int32_t V, int Width) {
  char B[16];
  std::snprintf(B, sizeof B, "%0*d", Width, V);
  return B;
}

// Goes from RTL days to the engine's day count and on to a packed date, which is then split. The
// result is day, month, year, such as 05.03.2024.
std::string DateLiteral(int32_t RtlDays) {
  int32_t Y = 0, M = 0, D = 0;
  DecodePackedDate(DaysToPackedDate(RtlDaysToDays(RtlDays)), Y, M, D);
  return Pad(D, 2) + "." + Pad(M, 2) + "." + Pad(Y, 4);
}

// Takes milliseconds since midnight: 3723004 gives 01:02:03.004.
std::string TimeLiteral(int32_t Ms) {
  int32_t H = 0, N = 0, S = 0, Z = 0;
  DecodeTimeMs(Ms, H, N, S, Z);
  return Pad(H, 2) + ":" + Pad(N, 2) + ":" + Pad(S, 2) + "." + Pad(Z, 3);
}

[[noreturn]] void CannotConvert(const TCvxFieldDef& Def) {
  throw EDatabaseError("Could not convert variant to the type of field " + U8(Def.Name()));
}

// A number from a value: integers, floats, Booleans and texts that are a
// whole number in decimal notation.
double NumberOf(const TParamValue& V, const TCvxFieldDef& Def, bool Integral) {
  // Beyond 2^53 a double no longer holds every integer, so ValueToLiteral writes int64_t values
  // for integral fields itself and does not send them through here.
  if (auto* I = std::get_if<int64_t>(&V)) return static_cast<double>(*I);
  if (auto* B = std::get_if<bool>(&V)) return *B ? 1 : 0;
  if (auto* D = std::get_if<double>(&V)) {
    if (Integral && std::floor(*D) != *D) CannotConvert(Def);
    return *D;
  }
  if (auto* S = std::get_if<std::u16string>(&V)) {
    const std::string T = U8(Trim(*S));
    char* End = nullptr;
    const double X = T.empty() ? 0 : std::strtod(T.c_str(), &End);
    // The empty test must come first, since End is still null then. Testing *End refuses text with
    // a tail, such as "12 kg", and isfinite refuses infinities and NaN.
    if (T.empty() || *End != 0 || !std::isfinite(X) || (Integral && std::floor(X) != X)) CannotConvert(Def);
    return X;
  }
  CannotConvert(Def);
}

// Accepts nothing but a date-time value; texts, numbers and null raise the conversion error.
TDateTimeValue DateTimeOf(const TParamValue& V, const TCvxFieldDef& Def) {
  if (auto* D = std::get_if<TDateTimeValue>(&V)) return *D;
  CannotConvert(Def);
}

// Text passes through unchanged; other kinds take the text form that TParam gives them.
std::u16string TextOfValue(const TParamValue& V) {
  if (auto* S = std::get_if<std::u16string>(&V)) return *S;
  TParam P(u"", ptUnknown);
  P.Value = V;
  return P.AsString();
}

}  // namespace

// ---- Literals

std::u16string TCvxDataSet::ValueToLiteral(const TParamValue& Value, TCvxFieldDef& Def) {
  switch (Def.DataTypeCvx()) {
    case dtString: case dtMemo: case dtWideString: case dtWideMemo: case dtGuid: case dtEnum:
      return Quoted(TextOfValue(Value));
    case dtFloat: return FloatToStrFixed(NumberOf(Value, Def, false));
    case dtBoolean: {
      // The words are tried first; other text must be a whole number, so "1" gives True and
      // "maybe" raises an error.
      if (auto* S = std::get_if<std::u16string>(&Value)) {
        const std::u16string T = Trim(*S);
        if (SameFieldName(T, u"true")) return u"True";
        if (SameFieldName(T, u"false")) return u"False";
      }
      return NumberOf(Value, Def, true) != 0 ? u"True" : u"False";
    }
    case dtDate: return U16(DateLiteral(DateTimeOf(Value, Def).Date));
    case dtTime: {
      const std::string T = TimeLiteral(DateTimeOf(Value, Def).Time);
      // Lengths to keep for precisions 1 to 5. Of 12:34:56.789, precision 1 keeps 12, 2 keeps
      // 12:34 and 3 keeps 12:34:56; 4 and 5 keep all twelve characters. Another precision leaves
      // the text whole.
      static const size_t Cut[] = {2, 5, 8, 12, 15};
      const int32_t P = Def.Precision();
      return U16(P >= 1 && P <= 5 ? T.substr(0, std::min(Cut[P - 1], T.size())) : T);
    }
    case dtDateTime: {
      const TDateTimeValue D = DateTimeOf(Value, Def);
      return U16(DateLiteral(D.Date) + "_" + TimeLiteral(D.Time));
    }
    default: {
      // Numbers of every kind and record ids: digits only, so that a value
      // can never add to the condition. A link may also be given by its
      // text, which is quoted.
      if (auto* I = std::get_if<int64_t>(&Value)) return U16(std::to_string(*I));
      const TCvxDataType T = Def.DataTypeCvx();
      // Text of digits alone falls through and is written as a number, so " 42 " gives 42. Empty
      // text or "-5" fails the digit test and is quoted.
      if ((T == dtLink || T == dtRelation) && std::holds_alternative<std::u16string>(Value)) {
        const std::u16string Text = Trim(std::get<std::u16string>(Value));
        const bool Digits = !Text.empty() && Text.find_first_not_of(u"0123456789") == std::u16string::npos;
        if (!Digits) return Quoted(Text);
      }
      const double X = NumberOf(Value, Def, true);
      // Must come before the cast: converting a double outside the int64_t range is undefined, and
      // the limit lies just under the maximum of about 9.22e18.
      if (std::fabs(X) > 9.0e18) CannotConvert(Def);
      return U16(std::to_string(static_cast<int64_t>(X)));
    }
  }
}

// ---- Filters

void TCvxDataSet::ApplyFilter(const std::u16string& Filter, const std::u16string& WordFilter,
                              TFilterOptions Options) {
  int16_t Method = FilterMethod == tfeIncremental ? kFilterIncremental : kFilterDefault;
  if (Options & foCaseInsensitive) Method |= kCaseInsensitiveFlag;
  // The option is negative, so partial comparing is on unless it is set. With the default method
  // and no options the result is 0x41 | 0x20 = 0x61.
  if (!(Options & foNoPartialCompare)) Method |= kPartialFlag;
  // Tests the stored filters, which are still the old ones, because the setters store a new value
  // only after this method returns.
  if (Filtered() && (!FFilterW.empty() || !FWordFilter.empty())) CvxTableActivateFilter(FTableHdl, 0);
  const int16_t R = CvxTableSetSQLFilter(FTableHdl, Filter.c_str(), Method, 1);
  // The word filter is sent only once the condition has been accepted.
  if (R >= 0) SendWordFilter(Filter, WordFilter);
  if (Filtered() && (!Filter.empty() || !WordFilter.empty())) CvxTableActivateFilter(FTableHdl, 1);
  // Checked last, so that the cursor's filter is active again before an error is raised. The
  // setters then skip storing the refused value, and FFilterUpdated is not set.
  CheckResult(R, "Setting filter");
  FFilterUpdated = true;
  ResetFilteredCount();
}

void TCvxDataSet::SetFilterW(const std::u16string& Value) {
  if (Active()) {
    CheckBrowseMode();
    if (Value != FFilterW) {
      // While filtering is off nothing is sent; clearing the flag marks the cursor's filter as
      // outdated for a later UpdateFilter.
      if (Filtered()) ApplyFilter(Value, FWordFilter, FilterOptions());
      else FFilterUpdated = false;
    }
  }
  TDataSet::SetFilterText(Value);
  // The text is kept twice, in the base class and here. Both must change together, since
  // SetWordFilter and SetFilterOptions send Filter() while other code tests FFilterW.
  FFilterW = Value;
  if (Active() && Filtered()) First();
}

void TCvxDataSet::SetWordFilter(const std::u16string& Value) {
  if (Active()) {
    CheckBrowseMode();
    if (Value != FWordFilter) {
      // Condition and word filter always travel together, so the unchanged condition is sent again
      // with the new words.
      if (Filtered()) ApplyFilter(Filter(), Value, FilterOptions());
      else FFilterUpdated = false;
    }
  }
  FWordFilter = Value;
  if (Active() && Filtered()) First();
}

void TCvxDataSet::SetFilterOptions(TFilterOptions Value) {
  if (Active()) {
    CheckBrowseMode();
    if (Value != FilterOptions()) {
      // Passes Value explicitly because FilterOptions() still returns the old options at this
      // point.
      if (Filtered()) ApplyFilter(Filter(), FWordFilter, Value);
      else FFilterUpdated = false;
    }
  }
  TDataSet::SetFilterOptions(Value);
  if (Active() && Filtered()) First();
}

void TCvxDataSet::SetFiltered(bool Value) {
  if (!Active()) {
    // Without an open cursor the wish is only recorded.
    TDataSet::SetFiltered(Value);
    return;
  }
  CheckBrowseMode();
  // Setting the same value again does nothing, so the current record is kept.
  if (Value == Filtered()) return;
  if (Value) {
    ResetFilteredCount();
    // The filter has to be with the cursor before it is activated. Filtered() still returns false
    // during this call.
    UpdateFilter();
    CvxTableActivateFilter(FTableHdl, 1);
  } else {
    // Activating hands the sent filter over to the cursor, which forgets it
    // when deactivated: it is sent again when filtering resumes.
    CvxTableActivateFilter(FTableHdl, 0);
    FFilterUpdated = false;
  }
  TDataSet::SetFiltered(Value);
  ResetFilteredCount();
  First();
}

void TCvxDataSet::SetOnFilterRecord(TFilterRecordEvent Handler) {
  if (Active()) CheckBrowseMode();
  // The handler runs on this side, not in the engine, so no filter is sent; the count and position
  // are renewed because other records may now be visible.
  TDataSet::SetOnFilterRecord(std::move(Handler));
  if (Active() && Filtered()) {
    ResetFilteredCount();
    First();
  }
}

// ---- Record search

int32_t TCvxDataSet::MoveWithFilter(int32_t Delta, bool Restart, bool UseMarks) {
  for (;;) {
    int32_t R;
    // Steps through marked records only; the other two ways visit each record the cursor offers.
    // On a restart, a Delta below 1 begins at the last record.
    if (UseMarks) R = CvxTableGotoMark(FTableHdl, Delta, Restart ? 1 : 0);
    else if (Restart) R = Delta < 1 ? CvxTableLast(FTableHdl) : CvxTableFirst(FTableHdl);
    else R = CvxTableMoveBy(FTableHdl, Delta);
    // Only the first step may restart. Otherwise a record refused by the handler would be fetched
    // again forever.
    Restart = false;
    // A negative result ends the walk, whether from running out of records or from an error.
    // Without a handler the first record reached is the answer.
    if (R < 0 || !OnFilterRecord()) return R;
    TRecordBuffer Tmp = TempBuffer();
    FillBuffer(Tmp);
    if (AcceptedByHandler(Tmp)) return R;
  }
}

bool TCvxDataSet::FindRecord(bool Restart, bool GoForward) {
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  SetFound(false);
  UpdateFilter();
  bool Found = false;
  // With filtering on, the visible records are the matches, so ordinary navigation finds them.
  // MoveBy returning 0 means there was no further record.
  if (Filtered()) {
    if (Restart) {
      GoForward ? First() : Last();
      Found = !IsEmpty();
    } else {
      Found = MoveBy(GoForward ? 1 : -1) != 0;
    }
    SetFound(Found);
    return Found;
  }
  // A relative step starts at the cursor, which may have left the displayed record, so it is put
  // back there first. A restart doesn't need this.
  if (ActiveBuffer() && !IsEmpty() && !Restart) InternalSetToRecord(ActiveBuffer());
  // With no filter text there are no marks to follow, and the walk visits plain records for the
  // handler to judge.
  const bool UseMarks = !FFilterW.empty() || !FWordFilter.empty();
  const int32_t R = MoveWithFilter(GoForward ? 1 : -1, Restart, UseMarks);
  Found = R >= 0;
  if (Found) {
    // The cursor now stands on a real record, and Resync rebuilds the buffers around it.
    FOutOfTableState = ootNone;
    Resync(true);
  } else if (ActiveBuffer() && !IsEmpty()) {
    // The failed search moved the cursor; this returns it to the record still displayed.
    InternalSetToRecord(ActiveBuffer());
  }
  SetFound(Found);
  if (AfterScroll) AfterScroll(*this);
  return Found;
}

// ---- Locate and lookup

bool TCvxDataSet::LocateRecord(const std::u16string& KeyFields, const std::vector<TParamValue>& KeyValues,
                               bool Position, TLocateOptions Options) {
  CheckBrowseMode();
  const std::vector<std::u16string> Names = SplitNames(KeyFields, u';');
  if (Names.empty() || Names.size() != KeyValues.size())
    throw EDatabaseError("Locating in dataset " + Name + ": the key fields and values differ in number");
  std::u16string Condition;
  for (size_t i = 0; i < Names.size(); ++i) {
    TCvxFieldDef* Def = FFieldDefsCvx.Find(Names[i]);
    if (!Def) throw EDatabaseError("Field '" + U8(Names[i]) + "' not found");
    const TParamValue& V = KeyValues[i];
    std::u16string Term;
    // Null is handled before any literal is built, because NumberOf and DateTimeOf refuse it. With
    // loPartialKey, string fields turn into a prefix match, such as $City like 'Ro%'; other types
    // are still compared for equality.
    const TCvxDataType T = Def->DataTypeCvx();
    // Every name goes in as a "$" reference, so that a column named like a
    // keyword ("No", "Order") still reads as a column.
    if (std::holds_alternative<std::monostate>(V)) Term = u" $" + Names[i] + u" is null";
    else if (T == dtEnum) Term = u" $" + Names[i] + u" = " + ValueToLiteral(V, *Def);
    else if ((T == dtString || T == dtWideString) && (Options & loPartialKey))
      Term = u"$" + Names[i] + u" like " + Quoted(TextOfValue(V) + u"%");
    else Term = u"$" + Names[i] + u"=" + ValueToLiteral(V, *Def);
    // Keys "City;No" with Rome and 7 give $City='Rome' and $No=7, No being an integer field.
    Condition += (i ? u" and " : u"") + Term;
  }
  // An active handler takes precedence over Position, since the engine's own locate cannot ask it
  // about a record.
  int16_t Method = Filtered() && OnFilterRecord() ? kLocateWithHandler : Position ? kLocateStay : kLocateKeep;
  if (Options & loPartialKey) Method |= kPartialFlag;
  if (Options & loCaseInsensitive) Method |= kCaseInsensitiveFlag;
  bool Found;
  // The mask removes the compare flags: 5 | 0x20 is 0x25, and 0x25 & 0x0F is 5 again.
  if ((Method & 0x0F) != kLocateWithHandler) {
    const int16_t R = CvxTableLocateRec3(FTableHdl, Condition.c_str(), Method);
    if (R < 0) RaiseApiErrorFmt(SessionHandle(), "Locating in dataset %s", Name, R);
    // Zero means no match and is not an error.
    Found = R > 0;
  } else {
    const int16_t R = CvxTableSetSQLFilter(FTableHdl, Condition.c_str(), Method, 1);
    if (R < 0) RaiseApiErrorFmt(SessionHandle(), "Locating in dataset %s", Name, R);
    // Walks the records matching the condition from the first one on until the handler accepts
    // one.
    Found = MoveWithFilter(1, true, true) >= 0;
  }
  if (Found && Position) FOutOfTableState = ootNone;
  return Found;
}

bool TCvxDataSet::Locate(const std::u16string& KeyFields, const std::vector<TParamValue>& KeyValues,
                         TLocateOptions Options) {
  if (BeforeScroll) BeforeScroll(*this);
  const bool Found = LocateRecord(KeyFields, KeyValues, true, Options);
  // Without a match the buffers are left alone and AfterScroll does not run, although BeforeScroll
  // already has.
  if (Found) {
    Resync(true);
    if (AfterScroll) AfterScroll(*this);
  }
  SetFound(Found);
  return Found;
}

std::vector<TParamValue> TCvxDataSet::Lookup(const std::u16string& KeyFields, const std::vector<TParamValue>& KeyValues,
                                             const std::u16string& ResultFields) {
  std::vector<TParamValue> Out;
  // An empty result means no record matched; a match gives one value for each name in
  // ResultFields. Options of 0 compare whole values, case included.
  if (!LocateRecord(KeyFields, KeyValues, true, 0)) return Out;
  TRecordBuffer Tmp = TempBuffer();
  FillBuffer(Tmp);  // computes its calculated fields too
  const TDataSetState Saved = State();
  // Together with the dsCalcFields state this makes the fields read the located record in Tmp
  // instead of the active one.
  FFilterBuffer = Tmp;
  SetStateQuiet(dsCalcFields);
  try {
    for (const std::u16string& N : SplitNames(ResultFields, u';')) {
      TParam P(N, ptUnknown);
      P.AssignField(FieldByName(N));
      Out.push_back(P.Value);
    }
  } catch (...) {
    // An unknown field name raises an error inside the loop; the state must be restored then too,
    // or the data set would stay in dsCalcFields.
    SetStateQuiet(Saved);
    throw;
  }
  SetStateQuiet(Saved);
  Resync(true);
  return Out;
}

// ---- Selections

void TCvxDataSet::ActivateSelection() {
  CheckActive();
  // SetFiltered(true) returns early when filtering is already on, so the cursor has to be
  // activated directly here.
  if (Filtered()) {
    CheckResult(CvxTableActivateFilter(FTableHdl, 1), "Activating selection");
    First();
  } else {
    SetFiltered(true);
  }
}

void TCvxDataSet::AddToSelection(int32_t RecordNo) { CheckResult(CvxTableAddMark(FTableHdl, RecordNo), "Adding to selection"); }
void TCvxDataSet::AddToSelection(const std::u16string& Filter) {
  CheckResult(CvxTableSetSQLFilter(FTableHdl, Filter.c_str(), kMarkAdd, 1), "Adding to selection");
}
void TCvxDataSet::RemoveFromSelection(int32_t RecordNo) {
  CheckResult(CvxTableRemoveMark(FTableHdl, RecordNo), "Removing record from selection");
}
void TCvxDataSet::RemoveFromSelection(const std::u16string& Filter) {
  CheckResult(CvxTableSetSQLFilter(FTableHdl, Filter.c_str(), kMarkRemove, 1), "Removing from selection");
}
void TCvxDataSet::IntersectSelection(const std::u16string& Filter) {
  CheckResult(CvxTableSetSQLFilter(FTableHdl, Filter.c_str(), kMarkIntersect, 1), "Intersecting selection");
}
bool TCvxDataSet::IsSelected(int32_t RecordNo) {
  const int16_t R = CvxTableIsMarked(FTableHdl, RecordNo);
  CheckResult(R, "Testing selection");
  // Negative results were raised above, leaving 0 for unmarked and positive for marked.
  return R > 0;
}
void TCvxDataSet::ClearSelection() { CheckResult(CvxTableUnmark(FTableHdl), "Clearing selection"); }

// ---- Expressions

TParamValue TCvxDataSet::CalcExpression(const std::u16string& Expression) {
  CheckActive();
  std::vector<uint8_t> Tokens(512);
  // Translates the expression into Tokens and returns its type, which the evaluation below needs
  // as input.
  const int16_t Type = CvxSessTokenize(SessionHandle(), 0, HandleList(), 1, Tokens.data(), Expression.c_str(), 512);
  if (Type < 0) RaiseExpressionError(SessionHandle(), Expression, Type);
  // Field references take their values from the cursor's record, so the active record is made
  // current first. With no records this is skipped.
  if (!IsEmpty() && ActiveBuffer()) InternalSetToRecord(ActiveBuffer());
  std::vector<uint8_t> Value(8192);
  const int16_t R =
      CvxSessEvaluate(SessionHandle(), 0, HandleList(), 1, Type, Tokens.data(), Value.data(), 8192);
  if (R < 0) RaiseExpressionError(SessionHandle(), Expression, R);
  constexpr int16_t L = 9999;
  const uint8_t* P = Value.data();
  // R, the type of the evaluated result, decides how the bytes in Value are read.
  switch (R) {
    case 3: { double D; if (ReadFieldDouble(P, 0, 9, true, L, D)) return D; break; }
    case 6: {
      int32_t D;
      // A packed date of zero counts as no date and ends as null.
      if (ReadFieldInt32(P, 0, 5, true, L, D) && D > 0) return TDateTimeValue{DaysToRtlDays(PackedDateToDays(D)), 0};
      break;
    }
    case 13: {
      int64_t T;
      // Ticks become milliseconds: 37230040000 / 10000 = 3723004, which is 01:02:03.004.
      if (ReadFieldTicks(P, 0, 9, true, L, T)) return TDateTimeValue{0, static_cast<int32_t>(T / 10000)};
      break;
    }
    case 17: {
      TCvxTimeStamp S;
      if (ReadFieldTimeStamp(P, 0, 9, true, L, S))
        return TDateTimeValue{DaysToRtlDays(PackedDateToDays(S.Date)), S.Time};
      break;
    }
    case 18: { std::u16string S; if (ReadFieldWideString(P, 0, 8192, true, L, S)) return S; break; }
    case 20: { int64_t I; if (ReadFieldInt64(P, 0, 9, true, L, I)) return I; break; }
    default: break;
  }
  // Reached when a reader reports no value or the type is not handled above; the caller gets null.
  return std::monostate{};
}

bool TCvxDataSet::IsConditionValid(const std::u16string& Condition) {
  CheckActive();
  std::vector<uint8_t> Tokens(1024);
  const int16_t R =
      CvxSessTokenizeSelection(SessionHandle(), HandleList(), 1, 0, Tokens.data(), Condition.c_str(), 1024);
  // A positive result is a failure here as well, and is raised with a fixed code.
  if (R > 0) RaiseApiErrorFmt(SessionHandle(), "Evaluating condition '%s'", U8(Condition), -44);
  if (R < 0) RaiseApiErrorFmt(SessionHandle(), "Evaluating condition '%s'", U8(Condition), R);
  if (!IsEmpty() && ActiveBuffer()) InternalSetToRecord(ActiveBuffer());
  const int16_t E = CvxSessEvaluateSelection(SessionHandle(), 0, HandleList(), 1, Tokens.data());
  if (E < 0) RaiseApiErrorFmt(SessionHandle(), "Evaluating condition '%s'", U8(Condition), E);
  // Zero means that the condition holds for the active record. A condition that cannot be
  // translated raises an error instead of returning false.
  return E == 0;
}

int32_t TCvxDataSet::Replace(const std::u16string& Filter, const std::u16string& Fields,
                             const std::u16string& Expressions) {
  CheckActive();
  const std::vector<std::u16string> Names = SplitOutsideQuotes(Fields, u',');
  const std::vector<std::u16string> Values = SplitOutsideQuotes(Expressions, u',');
  if (Names.size() != Values.size()) throw EDatabaseError("Number of fields differs from number of expressions");
  std::u16string Text;
  // Fields "A, B" with expressions "1, 'x,y'" give A:=1;B:='x,y'; because the quoted comma does
  // not split.
  for (size_t i = 0; i < Names.size(); ++i) Text += Names[i] + u":=" + Values[i] + u";";
  struct TReset {
    TCvxDataSet& D;
    // Runs on every way out, errors included. An exception leaving a destructor would end the
    // program, so a failing Resync is swallowed.
    ~TReset() {
      SetProgressTable(nullptr);
      try { D.Resync(true); } catch (...) {}  // the engine's result or error stands
    }
  };
  TReset Reset{*this};
  // Assignments and filter are both checked before any record is changed. Tokens serves only that
  // check; CvxTableReplace takes the filter as text.
  CheckApiResult(CvxTableCheckReplacement(FTableHdl, Text.c_str()), SessionHandle(),
                 "Checking replacement expression %s", U8(Text));
  std::vector<uint8_t> Tokens(1024);
  CheckApiResult(
      CvxSessTokenizeSelection(SessionHandle(), HandleList(), 1, 0, Tokens.data(), Filter.c_str(), 1024),
      SessionHandle(), "Checking filter expression %s", U8(Filter));
  // Has to be set before the replacement starts reporting progress; Reset clears it again.
  SetProgressTable(this);
  const int32_t R = CvxTableReplace(FTableHdl, Filter.c_str(), Text.c_str(), &TableProgressCallback, 0);
  CheckApiResult(R, SessionHandle(), "Replacing %s", U8(Text));
  return R;
}
