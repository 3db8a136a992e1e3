// Field values between the engine's record format and the native forms of
// the platform's fields, the blob cache, the relation cache, link columns
// and linked blob files, and the write-back of cached values at post.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "CvxComponentText.h"
#include "CvxDataSet.h"
#include "engine/foundation/CvxFieldCodec.h"
#include "platform/text/CodePage.h"

using namespace CvxDataSet;

namespace {
constexpr double kMsPerDay = 86400000.0;
// Ticks are 100 ns units: 86,400 seconds times 10,000,000. The time case of WriteFieldValue wraps
// its result with this.
constexpr int64_t kTicksPerDay = 864000000000LL;
constexpr const char* NotEditingText = "Dataset not in edit or insert mode";

// The answer goes as NB into the codec calls of ReadFieldValue and WriteFieldValue, so both
// directions must take it from the same option bit, or a value would be read in another layout
// than it was written in.
bool HasNullByte(const TCvxFieldDef& D) { return (D.FOptions & 0x08) != 0; }

// The text has 38 characters with braces and dashes, 39 bytes with the terminator. ReadFieldValue
// copies exactly 39 bytes, so a change of format must change that count too.
std::string GuidText(const TGUID& G) {
  char T[40];
  std::snprintf(T, sizeof T, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", G.D1, G.D2, G.D3, G.D4[0],
                G.D4[1], G.D4[2], G.D4[3], G.D4[4], G.D4[5], G.D4[6], G.D4[7]);
  return T;
}

TGUID ParseGuid(const std::string& S) {
  TGUID G{};
  // The %x conversions store into unsigned int, so the parts land here first and are narrowed to
  // the 16-bit and 8-bit members afterwards.
  unsigned V[11] = {0};
  if (std::sscanf(S.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &V[0], &V[1], &V[2], &V[3], &V[4], &V[5],
                  &V[6], &V[7], &V[8], &V[9], &V[10]) != 11)
    throw EDatabaseError("'" + S + "' is not a valid GUID value");
  G.D1 = V[0];
  G.D2 = static_cast<uint16_t>(V[1]);
  G.D3 = static_cast<uint16_t>(V[2]);
  for (int i = 0; i < 8; ++i) G.D4[i] = static_cast<uint8_t>(V[3 + i]);
  return G;
}

// Items are counted from 1. For "a,b,c" and N = 2 the first pass ends at 1 and moves Start to 2,
// the second pass returns "b". Empty items count as well, and an N outside the list gives an empty
// text.
std::u16string EnumItem(const std::u16string& Spec, int32_t N) {
  size_t Start = 0;
  for (int32_t i = 1; Start <= Spec.size(); ++i) {
    size_t End = Spec.find(u',', Start);
    if (End == std::u16string::npos) End = Spec.size();
    if (i == N) return Spec.substr(Start, End - Start);
    Start = End + 1;
  }
  return {};
}

// Target needs room for MaxChars + 1 units, because the terminator is written after the last
// copied character.
void PutWide(void* Target, const std::u16string& Text, size_t MaxChars) {
  const size_t N = std::min(Text.size(), MaxChars);
  std::memcpy(Target, Text.data(), N * 2);
  static_cast<char16_t*>(Target)[N] = 0;
}

// A path under the database folder: linked blob files are read only from
// inside it, so a stored name cannot reach other files.
bool InsideFolder(const std::filesystem::path& Folder, const std::filesystem::path& File) {
  std::error_code Ec;
  const auto F = std::filesystem::weakly_canonical(Folder, Ec);
  const auto P = std::filesystem::weakly_canonical(File, Ec);
  if (Ec) return false;
  // The comparison goes by path components, not by characters: for the folder /db, the file
  // /db/a/x.bin gives a/x.bin, while /db2/x.bin gives ../db2/x.bin and is refused.
  const auto Rel = P.lexically_relative(F);
  return !Rel.empty() && *Rel.begin() != "..";
}
}  // namespace

// More than the two editing states pass, since keys, filters and calculated values are also set
// through fields. SetFieldData narrows dsCalcFields further, to calculated fields.
void TCvxDataSet::CheckEditDataState() {
  switch (State()) {
    case dsEdit: case dsInsert: case dsSetKey: case dsCalcFields: case dsFilter: case dsNewValue: case dsInternalCalc:
      return;
    default: DatabaseError(NotEditingText, Name);
  }
}

// False means null. Buffer may be null when the caller wants just that answer. Calculated fields
// are served from the area behind the record, the others are converted by ReadFieldValue.
bool TCvxDataSet::GetFieldData(TField& Field, void* Buffer) {
  if (Field.Calculated()) {
    const TDataSetState S = State();
    if (S != dsBrowse && S != dsEdit && S != dsInsert && S != dsCalcFields && S != dsBlockRead) return false;
    TRecordBuffer B = ActiveRecordBuffer();
    if (!B) return false;
    // The calculated-fields area: a flag byte, then the value.
    const uint8_t* Slot = B + FRecordSize + Field.Offset;
    if (!Slot[0]) return false;
    if (Buffer) std::memcpy(Buffer, Slot + 1, Field.DataSize());
    return true;
  }
  return ReadFieldValue(Field, Buffer, ActiveRecordBuffer());
}

// Buffer null stores a null by clearing the flag byte. The slot has the layout GetFieldData reads:
// flag, then DataSize bytes.
void TCvxDataSet::WriteCalculatedField(TField& Field, const void* Buffer) {
  if (State() != dsCalcFields && State() != dsInternalCalc) DatabaseError(NotEditingText, Name);
  TRecordBuffer B = ActiveRecordBuffer();
  if (!B) return;
  uint8_t* Slot = B + FRecordSize + Field.Offset;
  const size_t Room = static_cast<size_t>(Field.DataSize());
  Slot[0] = Buffer ? 1 : 0;
  // Clearing the whole room removes the rest of a longer earlier value and supplies the terminator
  // for the texts copied below without one.
  std::memset(Slot + 1, 0, Room);
  if (!Buffer) return;
  // Texts come as long as they are (zero-terminated); they are cut to the
  // field, which keeps room for the terminator.
  size_t Bytes = Room;
  switch (Field.DataType()) {
    case ftString: case ftFixedChar: case ftGuid:
      // With a room of 21 bytes at most 20 are copied, and the last one stays zero.
      Bytes = std::min(std::strlen(static_cast<const char*>(Buffer)), Room - 1);
      break;
    case ftWideString: case ftFixedWideChar:
      // Room is in bytes and the length in 16-bit units: 42 bytes give 21 units, so at most 20
      // characters or 40 bytes are copied.
      Bytes = 2 * std::min(std::char_traits<char16_t>::length(static_cast<const char16_t*>(Buffer)), Room / 2 - 1);
      break;
    default: break;
  }
  std::memcpy(Slot + 1, Buffer, Bytes);
}

// Runs with the state and FFilterBuffer switched to the given record. WriteCalculatedField refuses
// to store in states other than the two calculating ones, so the switch has to come before any
// value is set.
void TCvxDataSet::CalculateFields(TRecordBuffer Buffer) {
  if (!HasCalculatedFields() || !Buffer) return;
  const TDataSetState Saved = State();
  TRecordBuffer SavedBuffer = FFilterBuffer;
  FFilterBuffer = Buffer;
  SetStateQuiet(dsCalcFields);
  // The restoring sits in a destructor because the lookups and the OnCalcFields handler may throw;
  // the dataset would otherwise stay in dsCalcFields with a foreign buffer.
  struct TRestore {
    TCvxDataSet& D;
    TDataSetState S;
    TRecordBuffer B;
    ~TRestore() {
      D.SetStateQuiet(S);
      D.FFilterBuffer = B;
    }
  } Restore{*this, Saved, SavedBuffer};
  // Zero flag bytes make the calculated fields null, so a value that is not set in this run does
  // not survive from the previous one.
  std::memset(Buffer + FRecordSize, 0, CalcFieldsSize());
  // Lookup fields come before the event, so that its handler finds them filled.
  for (int32_t i = 0; i < Fields().Count(); ++i)
    if (Fields().Items(i).Lookup()) CalculateLookupField(Fields().Items(i));
  if (OnCalcFields) OnCalcFields(*this);
}

// Takes the values of the fields named in KeyFields, searches the lookup dataset with them and
// stores the first result. On each early return the field keeps the null that CalculateFields gave
// it.
void TCvxDataSet::CalculateLookupField(TField& Field) {
  auto* Source = dynamic_cast<TCvxDataSet*>(Field.LookupDataSet);
  if (!Source || !Source->Active() || Source == this) return;
  std::vector<TParamValue> Keys;
  size_t Start = 0;
  while (Start <= Field.KeyFields.size()) {
    size_t End = Field.KeyFields.find(u';', Start);
    if (End == std::u16string::npos) End = Field.KeyFields.size();
    const std::u16string Name = Field.KeyFields.substr(Start, End - Start);
    // Empty names are skipped, so "A;;B" yields two keys. Their order must match that of
    // LookupKeyFields.
    if (!Name.empty()) {
      // The parameter serves as a converter here, turning the field's native value into the
      // variant that Lookup takes; below, another one does the reverse.
      TParam P(Name, ptUnknown);
      P.AssignField(FieldByName(Name));
      if (P.IsNull()) return;  // no key, no lookup value
      Keys.push_back(P.Value);
    }
    Start = End + 1;
  }
  const std::vector<TParamValue> Found = Source->Lookup(Field.LookupKeyFields, Keys, Field.LookupResultField);
  if (Found.empty()) return;
  TParam Value(Field.FieldName, ptUnknown);
  Value.Value = Found[0];
  Value.AssignToField(Field);
}

// Converts one value from the record's storage to the native form and returns whether there is
// one. Target may be null for a pure null test; otherwise it must have room for the field's native
// form. WriteFieldValue is the counterpart, and a change to one type's form has to be made in
// both.
bool TCvxDataSet::ReadFieldValue(TField& Field, void* Target, TRecordBuffer Buffer) {
  if (!Buffer) return false;
  TCvxFieldDef* Def = FieldDefOf(Field);
  if (!Def || Field.Calculated()) return false;
  const int32_t Pos = Def->FBufPosition, Size = Def->FBufSize;
  const bool NB = HasNullByte(*Def);
  const int16_t L = static_cast<int16_t>(FTableLevel);
  // Receives the numeric forms, 8 bytes at most, when there is no Target. The text cases test
  // Target themselves, because their length could exceed this room.
  char Scratch[64];
  void* T = Target ? Target : Scratch;
  switch (Def->DataTypeCvx()) {
    case dtString: {
      std::string V;
      const bool Has = ReadFieldAnsiString(Buffer, Pos, Size, NB, L, V);
      if (Target) {
        // A Field.Size of 0 means no cut. The copy below takes one byte more than the text, for
        // the terminator.
        V.resize(std::min<size_t>(V.size(), Field.Size > 0 ? Field.Size : V.size()));
        std::memcpy(Target, V.c_str(), V.size() + 1);
      }
      return Has;
    }
    case dtInteger: case dtAutoInc: { int32_t V; const bool H = ReadFieldInt32(Buffer, Pos, Size, NB, L, V); std::memcpy(T, &V, 4); return H; }
    case dtSmallInt: { int16_t V; const bool H = ReadFieldInt16(Buffer, Pos, Size, NB, L, V); std::memcpy(T, &V, 2); return H; }
    case dtFloat: { double V; const bool H = ReadFieldDouble(Buffer, Pos, Size, NB, L, V); std::memcpy(T, &V, 8); return H; }
    case dtByte: { uint8_t V; const bool H = ReadFieldUInt8(Buffer, Pos, Size, NB, L, V); std::memcpy(T, &V, 1); return H; }
    // The record keeps a boolean in one byte, the native form is 16 bits wide, hence the widening
    // before the copy.
    case dtBoolean: {
      uint8_t V;
      const bool H = ReadFieldUInt8(Buffer, Pos, Size, NB, L, V);
      const int16_t W = V;
      std::memcpy(T, &W, 2);
      return H;
    }
    case dtDate: {
      int32_t V;
      const bool H = ReadFieldInt32(Buffer, Pos, Size, NB, L, V);
      // A packed date of 0 or less is not converted; it yields day 0 and is reported as null.
      const int32_t D = V > 0 ? DaysToRtlDays(PackedDateToDays(V)) : 0;
      std::memcpy(T, &D, 4);
      return H && V > 0;
    }
    // The record holds the 1-based number of the item in FSpec, and the field shows the item's
    // text. Number 0 stands for no value.
    case dtEnum: {
      uint8_t V = 0;
      const bool H = ReadFieldEnum(Buffer, Pos, Size, NB, L, V);
      if (Target) PutWide(Target, V ? EnumItem(Def->FSpec, V) : std::u16string(), Field.Size);
      return H && V != 0;
    }
    // The record holds the number of the linked record, the field shows that record's text.
    // Numbers of 0 or less count as null.
    case dtLink: {
      int32_t Id = 0;
      ReadFieldLink(Buffer, Pos, Size, NB, L, Id);
      if (Id <= 0) return false;
      char16_t Text[256];
      const bool H = ReadLinkText(*Def, Id, Text);
      if (Target && H) std::memcpy(Target, Text, (std::char_traits<char16_t>::length(Text) + 1) * 2);
      return H;
    }
    case dtTime: {
      int64_t Ticks = 0;
      const bool H = ReadFieldTicks(Buffer, Pos, Size, NB, L, Ticks);
      // 10,000 ticks make a millisecond: one second is 10,000,000 ticks and becomes 1000. A full
      // day of 86,400,000 ms still fits 32 bits.
      const int32_t Ms = static_cast<int32_t>(Ticks / 10000);
      std::memcpy(T, &Ms, 4);
      return H;
    }
    // Nothing is decoded from the record itself: the text comes from the cached list, which
    // GetRelations loads on first use. An empty list reads as null.
    case dtRelation: {
      const std::u16string Text = GetRelations(Field, Buffer).Text();
      if (Target) PutWide(Target, Text, 8192);
      return !Text.empty();
    }
    case dtDateTime: {
      TCvxTimeStamp S;
      const bool H = ReadFieldTimeStamp(Buffer, Pos, Size, NB, L, S);
      // The native form is milliseconds as a double, whole days plus the time of day: day 2 at 1.5
      // seconds gives 2 * 86,400,000 + 1500 = 172,801,500. Results of 0 or less read as null.
      double Ms = H ? DaysToRtlDays(PackedDateToDays(S.Date)) * kMsPerDay + S.Time : 0;
      if (Ms < 0) Ms = 0;
      std::memcpy(T, &Ms, 8);
      return H && Ms > 0;
    }
    case dtWideString: {
      std::u16string V;
      const bool H = ReadFieldWideString(Buffer, Pos, Size, NB, L, V);
      if (Target) PutWide(Target, V, Field.Size > 0 ? Field.Size : V.size());
      return H;
    }
    case dtLargeInt: { int64_t V; const bool H = ReadFieldInt64(Buffer, Pos, Size, NB, L, V); std::memcpy(T, &V, 8); return H; }
    case dtGuid: {
      TGUID G;
      const bool H = ReadFieldGuid(Buffer, Pos, Size, NB, L, G);
      if (Target) std::memcpy(Target, GuidText(G).c_str(), 39);
      return H;
    }
    // Just the null test is answered and Target stays untouched; the contents travel through
    // GetBlobData and the blob cache.
    case dtMemo: case dtBlob: case dtWideMemo: {
      int32_t V = 0;
      const bool H = ReadFieldInt32(Buffer, Pos, Size, NB, L, V);
      return H && V != 0;
    }
    default: return false;
  }
}

// Target must hold 256 units, as the callers' arrays do.
bool TCvxDataSet::ReadLinkText(TCvxFieldDef& Def, int32_t RecordId, char16_t* Target) {
  TCvxChar Text[256] = {0};
  const int16_t R = CvxTableGetLinkInfo1(FTableHdl, static_cast<int16_t>(Def.FieldNo()), RecordId, Text, 255);
  // This code is not treated as an error: the user sees the bare number, such as "(17)", and the
  // record stays readable. Other negative codes raise.
  if (R == -10) {
    PutWide(Target, U16("(" + std::to_string(RecordId) + ")"), 255);
    return true;
  }
  if (R < 0) RaiseApiError(SessionHandle(), "Reading Data", R);
  PutWide(Target, TextOf(Text, 256), 255);
  return true;
}

// The order matters: state, required and read-only checks and Validate all come before the record
// is touched, and FieldChanged comes last, when the new value can be read back.
void TCvxDataSet::SetFieldData(TField& Field, const void* Buffer) {
  CheckEditDataState();
  if (Field.Calculated()) {
    WriteCalculatedField(Field, Buffer);
    return;
  }
  // Calculated fields have already left above, so during the calculation of a record its stored
  // fields cannot be changed.
  if (State() == dsCalcFields) DatabaseError(NotEditingText, Name);
  if (Field.Required && !Buffer)
    throw EDatabaseError(FormatText("Field '%s' must have a value", U8(Field.DisplayName())));
  // Search keys and filter values are no edits of the record, so a read-only field accepts them.
  if (Field.ReadOnly && State() != dsSetKey && State() != dsFilter)
    throw EDatabaseError(FormatText("Field '%s' cannot be modified", U8(Field.DisplayName())));
  Field.Validate();
  if (Field.FieldKind != fkInternalCalc) {
    try {
      WriteFieldValue(Field, Buffer);
    } catch (const std::exception& E) {
      if (!OnWriteFieldError) throw;
      // A handler that leaves Action alone gets the failure: the original exception goes on
      // unchanged. With daAbort it is replaced by EAbort.
      TDataAction Action = daFail;
      OnWriteFieldError(*this, Field, E, Action);
      if (Action == daFail) throw;
      if (Action == daAbort) throw EAbort();
    }
  }
  FieldChanged(Field);
}

// Turns a typed text into the number of the record it names. The number may be used when Resolved
// comes back true; WriteFieldValue tests it before it stores anything.
int32_t TCvxDataSet::ResolveLinkText(TCvxFieldDef& Def, TField& Field, const std::u16string& Text, bool& Resolved) {
  int16_t MatchKind = 0;
  int32_t Id = CvxTableFindLinkedRecordId(FTableHdl, static_cast<int16_t>(Def.FieldNo()), Text.c_str(), &MatchKind);
  // Code -11 is let through, so that the event below can still decide about the text; other
  // negative codes raise here.
  if (Id < 0 && Id != -11) RaiseApiError(SessionHandle(), "Finding linked record", Id);
  Resolved = true;
  if (MatchKind < 2 || ResolveAlways) {
    // Cancel starts as true, so without a handler a match kind below 2 leaves the text unresolved.
    // ResolveAlways asks the handler even for the better matches.
    bool Cancel = true;
    if (OnResolveLink) OnResolveLink(*this, static_cast<int16_t>(Def.FieldNo()), Text, Id, Cancel);
    if (Cancel) {
      Resolved = false;
      (void)Field;
    }
  }
  return Id;
}

// Stores a native value in the active record. A null Buffer stands for null. Relations go to the
// cache instead of the record and reach the engine through WriteRelations.
void TCvxDataSet::WriteFieldValue(TField& Field, const void* Buffer) {
  TCvxFieldDef* Def = FieldDefOf(Field);
  if (!Def) return;
  TRecordBuffer Rec = ActiveRecordBuffer();
  const int32_t Pos = Def->FBufPosition, Size = Def->FBufSize;
  const bool NB = HasNullByte(*Def);
  const int16_t L = static_cast<int16_t>(FTableLevel);
  const bool Null = Buffer == nullptr;
  // The argument gives both the type to read and the value for null: Get(int16_t{0}) copies two
  // bytes, or yields 0. Copying with memcpy puts no alignment demand on the caller's buffer.
  const auto Get = [&](auto Zero) {
    decltype(Zero) V = Zero;
    if (Buffer) std::memcpy(&V, Buffer, sizeof V);
    return V;
  };
  const auto* Bytes = static_cast<const char*>(Buffer);
  switch (Def->DataTypeCvx()) {
    // An empty text is stored as a value and not as null, unlike enumerations, links and GUIDs,
    // where an empty text clears the field.
    case dtString: WriteFieldAnsiString(Rec, Pos, Size, NB, L, Buffer && Bytes[0] ? Bytes : "", Null); break;
    case dtInteger: case dtAutoInc: WriteFieldInt32(Rec, Pos, Size, NB, L, Get(int32_t{0}), Null); break;
    case dtSmallInt: WriteFieldInt16(Rec, Pos, Size, NB, L, Get(int16_t{0}), Null); break;
    case dtFloat: WriteFieldDouble(Rec, Pos, Size, NB, L, Get(0.0), Null); break;
    case dtByte: WriteFieldUInt8(Rec, Pos, Size, NB, L, Get(uint8_t{0}), Null); break;
    // Only the low byte is kept, so a true given as -1 is stored as 255.
    case dtBoolean: WriteFieldUInt8(Rec, Pos, Size, NB, L, static_cast<uint8_t>(Get(int16_t{0}) & 0xFF), Null); break;
    case dtDate: {
      const int32_t V = Null ? 0 : DaysToPackedDate(RtlDaysToDays(Get(int32_t{0})));
      WriteFieldInt32(Rec, Pos, Size, NB, L, V, Null);
      break;
    }
    case dtEnum: {
      const auto* W = static_cast<const char16_t*>(Buffer);
      if (W && W[0]) {
        const std::u16string Text(W);
        const int16_t Ord = CvxTableGetEnumValue(FTableHdl, static_cast<int16_t>(Def->FieldNo()), Text.c_str());
        // The numbers start at 1, so 0 is refused together with the error codes; ReadFieldValue
        // would take it for null.
        if (Ord <= 0)
          throw EDatabaseError(FormatText("'%s' is not a valid enumeration value for this field", U8(Text)));
        WriteFieldUInt8(Rec, Pos, Size, NB, L, static_cast<uint8_t>(Ord), false);
      } else {
        WriteFieldUInt8(Rec, Pos, Size, NB, L, 0, true);
      }
      break;
    }
    case dtLink: {
      const auto* W = static_cast<const char16_t*>(Buffer);
      const std::u16string Text = W ? std::u16string(W) : std::u16string();
      int32_t Id = 0;
      if (!Text.empty()) {
        bool Resolved = false;
        Id = ResolveLinkText(*Def, Field, Text, Resolved);
        // Throwing before WriteFieldLink keeps the previous link in the record when the text is
        // not accepted.
        if (!Resolved)
          throw EDatabaseError("\"" + U8(Text) + "\" is no valid entry for field \"" + U8(Field.DisplayName()) + "\"");
      }
      WriteFieldLink(Rec, Pos, Size, NB, L, Id, Id == 0);
      break;
    }
    case dtTime: {
      int64_t Ticks = static_cast<int64_t>(Get(int32_t{0})) * 10000;
      int64_t Half, Unit;
      // The precision selects the rounding unit in ticks: 2 is a minute, 3 a second, 4 a
      // millisecond. Another precision throws, even when null is written.
      switch (Field.Precision) {
        case 2: Half = 300000000; Unit = 600000000; break;
        case 3: Half = 5000000; Unit = 10000000; break;
        case 4: Half = 5000; Unit = 10000; break;
        default: throw EDatabaseError("This precision is not allowed for a CorvoDB time field");
      }
      // Rounds half up: with precision 2, 90 seconds are 900,000,000 ticks and become
      // 1,200,000,000, two minutes. The remainder keeps the result within the day: 23:59:59.700
      // rounded to seconds reaches 24:00:00 and wraps to 0.
      Ticks = (Ticks + Half) / Unit * Unit % kTicksPerDay;
      WriteFieldTicks(Rec, Pos, Size, NB, L, Ticks, Null);
      break;
    }
    case dtRelation: {
      if (Null) break;
      TRelations& R = GetRelations(Field, Rec);
      R.RemoveAllLinks();
      const std::u16string Text(static_cast<const char16_t*>(Buffer));
      size_t Start = 0;
      int32_t Index = 0;
      while (Start <= Text.size()) {
        size_t End = Text.find(u'/', Start);
        if (End == std::u16string::npos) End = Text.size();
        std::u16string Item = Text.substr(Start, End - Start);
        while (!Item.empty() && Item.front() == u' ') Item.erase(0, 1);
        while (!Item.empty() && Item.back() == u' ') Item.pop_back();
        Start = End + 1;
        // Index does not move for empty items, so " Red / / Blue" fills places 0 and 1 without a
        // gap.
        if (Item.empty()) continue;
        bool Resolved = false;
        const int32_t Id = ResolveLinkText(*Def, Field, Item, Resolved);
        if (!Resolved) break;
        char16_t Shown[256];
        // The list shows the text the engine gives for the record, not the one typed, which may
        // have been a partial or handler-resolved match.
        ReadLinkText(*Def, Id, Shown);
        R.SetLink(Index++, Id, Shown);
      }
      break;
    }
    case dtDateTime: {
      TCvxTimeStamp S{};
      if (!Null) {
        // Rounding first keeps a double just under a whole millisecond from losing it. 172,801,500
        // then splits into day 2 and 1500 ms, the reverse of the reading side.
        const int64_t Ms = std::llround(Get(0.0));
        S.Date = DaysToPackedDate(RtlDaysToDays(static_cast<int32_t>(Ms / 86400000)));
        S.Time = static_cast<int32_t>(Ms % 86400000);
      }
      WriteFieldTimeStamp(Rec, Pos, Size, NB, L, S, Null);
      break;
    }
    case dtWideString: {
      const auto* W = static_cast<const char16_t*>(Buffer);
      // A string_view must not be built from a null pointer, so null gets an empty view.
      WriteFieldWideString(Rec, Pos, Size, NB, L, W ? std::u16string_view(W) : std::u16string_view(), Null);
      break;
    }
    case dtLargeInt: WriteFieldInt64(Rec, Pos, Size, NB, L, Get(int64_t{0}), Null); break;
    case dtGuid: {
      if (Buffer && Bytes[0]) WriteFieldGuid(Rec, Pos, Size, NB, L, ParseGuid(Bytes), false);
      else WriteFieldGuid(Rec, Pos, Size, NB, L, TGUID{}, true);
      break;
    }
    default: break;
  }
}

// Gives the stored record number instead of the text that the field shows, or 0 when there is no
// active record.
int32_t TCvxDataSet::GetLinkData(TField& Field) {
  TCvxFieldDef* Def = FieldDefOf(Field);
  if (!Def || Def->DataTypeCvx() != dtLink)
    throw EDatabaseError(FormatText("Field %s is not a link field", U8(Field.FieldName)));
  int32_t Id = 0;
  TRecordBuffer B = ActiveRecordBuffer();
  if (B) ReadFieldLink(B, Def->FBufPosition, Def->FBufSize, HasNullByte(*Def), static_cast<int16_t>(FTableLevel), Id);
  return Id;
}

// Stores the number as given: unlike a text written to the field, it passes neither
// ResolveLinkText nor Validate, so the caller answers for its being an existing record.
void TCvxDataSet::SetLinkData(TField& Field, int32_t RecordId) {
  TCvxFieldDef* Def = FieldDefOf(Field);
  if (!Def || Def->DataTypeCvx() != dtLink)
    throw EDatabaseError(FormatText("Field %s is not a link field", U8(Field.FieldName)));
  CheckEditDataState();
  WriteFieldLink(ActiveRecordBuffer(), Def->FBufPosition, Def->FBufSize, HasNullByte(*Def),
                 static_cast<int16_t>(FTableLevel), RecordId, false);
  FieldChanged(Field);
}

// A result of 0 is handed to the caller; just negative codes raise.
int16_t TCvxDataSet::GetEnumValue(int16_t FieldNo, const std::u16string& EnumStr) {
  const int16_t R = CvxTableGetEnumValue(FTableHdl, FieldNo, EnumStr.c_str());
  if (R < 0) RaiseApiErrorFmt(SessionHandle(), "Retrieving enumeration value %s", U8(EnumStr), R);
  return R;
}

// ---- Blob cache

TCvxDataSet::TBlobEntry* TCvxDataSet::BlobEntry(TField& Field, TRecordBuffer Buffer, bool Create) {
  int32_t& Slot = BlobSlotOf(Buffer);
  if (Slot < 0) {
    if (!Create) return nullptr;
    size_t Free = 0;
    while (Free < FBlobSlotUsed.size() && FBlobSlotUsed[Free]) ++Free;
    // Both lists grow together and must keep the same length, since the slot number indexes both.
    // With 100 slots in use, number 100 is taken and the lists grow to 200.
    if (Free == FBlobSlotUsed.size()) {
      FBlobSlotUsed.resize(FBlobSlotUsed.size() + 100, false);
      FBlobInfoList.resize(FBlobSlotUsed.size());
    }
    FBlobSlotUsed[Free] = true;
    // Assigning fresh entries drops what a previous user of the slot left, including its Loaded
    // and Modified marks.
    FBlobInfoList[Free].assign(std::max(1, BlobFieldCount()), TBlobEntry{});
    Slot = static_cast<int32_t>(Free);
  }
  auto& Entries = FBlobInfoList.at(Slot);
  if (Field.Offset >= static_cast<int32_t>(Entries.size())) Entries.resize(Field.Offset + 1);
  return &Entries[Field.Offset];
}

// Gives the slot back for reuse and drops the cached bytes, also those not yet written. The -1
// keeps the buffer from reaching a slot that another record may take next.
void TCvxDataSet::ReleaseBlobSlot(TRecordBuffer Buffer) {
  if (!Buffer || FBlobCacheOfs == 0) return;
  int32_t& Slot = BlobSlotOf(Buffer);
  if (Slot >= 0 && Slot < static_cast<int32_t>(FBlobSlotUsed.size())) {
    FBlobInfoList[Slot].clear();
    FBlobSlotUsed[Slot] = false;
  }
  Slot = -1;
}

// FBlobCacheOfs guards the relation slot too: without the cache area the buffer is not touched.
// Unwritten changes of the lists are lost here.
void TCvxDataSet::ReleaseRelations(TRecordBuffer Buffer) {
  if (!Buffer || FBlobCacheOfs == 0) return;
  int32_t& Slot = RelationSlotOf(Buffer);
  if (Slot >= 0 && Slot < static_cast<int32_t>(FRelationSlotUsed.size())) {
    FRelationInfoList[Slot].clear();
    FRelationSlotUsed[Slot] = false;
  }
  Slot = -1;
}

// Reads from the engine once per record and field, then answers from the cache. Storing a loaded
// value leaves Modified alone, so reading causes no write at post.
std::string TCvxDataSet::GetBlobData(TField& Field, TRecordBuffer Buffer) {
  TBlobEntry* E = BlobEntry(Field, Buffer, false);
  if (E && E->Loaded) return E->Bytes;
  std::string Bytes = LoadBlob(Field, Buffer);
  StoreBlob(Field, Buffer, Bytes);
  return Bytes;
}

bool TCvxDataSet::IsBlobModified(TField& Field, TRecordBuffer Buffer) {
  // Create is false, so that the question alone does not occupy a slot.
  const TBlobEntry* E = BlobEntry(Field, Buffer, false);
  return E && E->Modified;
}

void TCvxDataSet::SetBlobModified(TField& Field, TRecordBuffer Buffer) { BlobEntry(Field, Buffer, true)->Modified = true; }

// Marks the value as loaded but not as modified; whoever changes a blob must call SetBlobModified
// as well, or WriteModifiedBlobs passes it over.
void TCvxDataSet::StoreBlob(TField& Field, TRecordBuffer Buffer, std::string Bytes) {
  TBlobEntry* E = BlobEntry(Field, Buffer, true);
  E->Bytes = std::move(Bytes);
  E->Loaded = true;
}

void TCvxDataSet::WriteBlobCache(TField& Field, TRecordBuffer Buffer, int32_t Count, const void* Source,
                                 int64_t Position) {
  TBlobEntry* E = BlobEntry(Field, Buffer, true);
  // A gap between the old end and Position is filled with zeros by the resize.
  E->Bytes.resize(static_cast<size_t>(Position + Count));
  std::memcpy(E->Bytes.data() + Position, Source, Count);
  E->Loaded = true;
}

std::string TCvxDataSet::LoadBlob(TField& Field, TRecordBuffer Buffer) {
  TCvxFieldDef* Def = FieldDefOf(Field);
  // A buffer without a positive record number has no stored record to read from, so the blob is
  // empty.
  if (!Def || RecNoOf(Buffer) <= 0) return {};
  const int16_t FieldNo = static_cast<int16_t>(Def->FieldNo());
  const int16_t EngineType = CvxTableGetDataType(FTableHdl, FieldNo);
  const int32_t Saved = CvxTableGetRecordNo(FTableHdl);
  // The engine reads from the current record of the handle, so the position is moved to the
  // buffer's record and put back on every exit, including the raises below.
  struct TRestore {
    int16_t H;
    int32_t No;
    ~TRestore() { if (CvxTableGetRecordNo(H) != No) CvxTableSetRecNo(H, No); }
  } Restore{FTableHdl, Saved};
  if (Saved != RecNoOf(Buffer)) CvxTableSetRecNo(FTableHdl, RecNoOf(Buffer));
  int16_t BlobType = 0;
  const int32_t Size = CvxTableInitGetBlob(FTableHdl, FieldNo, -1, &BlobType);
  if (Size < 0) RaiseApiError(SessionHandle(), "Reading blob", Size);
  if (Size == 0) return {};
  std::string Contents(Size, '\0');
  // Memos are returned as plain text bytes. Other blobs get the 2-byte type in front, low byte
  // first, which the code for linked files relies on.
  if (EngineType == 7 || EngineType == 19) {
    CheckResult(CvxTablePerformGetBlob(FTableHdl, Contents.data(), Size), "Reading memo");
    return Contents;
  }
  CheckResult(CvxTablePerformGetBlob(FTableHdl, Contents.data(), Size), "Reading blob");
  std::string Value(2, '\0');
  Value[0] = static_cast<char>(BlobType & 0xFF);
  Value[1] = static_cast<char>((BlobType >> 8) & 0xFF);
  Value += Contents;
  // Bit 0 of the type marks a linked file. Then a 2-byte length, low byte first, and the file name
  // follow the type, and the file's contents are appended behind the name. The length is limited
  // to the bytes really present.
  if ((BlobType & 1) && Value.size() >= 4) {
    const uint16_t Len = static_cast<uint8_t>(Value[2]) | (static_cast<uint8_t>(Value[3]) << 8);
    const std::string Name = Value.substr(4, std::min<size_t>(Len, Value.size() - 4));
    const std::u16string Loc = FDatabase ? FDatabase->Location() : std::u16string();
    std::filesystem::path Folder(U8(Loc));
    // For a single-file database the location names the file itself, so the folder is its parent.
    // LinkBlob must use the same base, or stored names would not be found again.
    if (FDatabase && FDatabase->DatabaseType() == dbtSingleFile) Folder = Folder.parent_path();
    std::string Unix = U8(AnsiToUtf16(Name));
    std::replace(Unix.begin(), Unix.end(), '\\', '/');
    const std::filesystem::path Full = Folder / Unix;
    std::ifstream In(Full, std::ios::binary);
    if (!InsideFolder(Folder, Full) || !In)
      throw EDatabaseError("Linked blob file \"" + Full.string() + "\" does not exist.");
    Value.append(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  }
  return Value;
}

// Stores a reference, not the contents; the file is not opened here.
void TCvxDataSet::LinkBlob(TField& Field, const std::u16string& FileName) {
  if (FileName.empty()) throw EDatabaseError("Blob file name to link must not be empty");
  CheckEditDataState();
  std::filesystem::path Folder(U8(Database()->Location()));
  if (Database()->DatabaseType() == dbtSingleFile) Folder = Folder.parent_path();
  // The result is empty when no relative path can be formed, for example between a relative and an
  // absolute path; the name is then kept as given.
  const std::filesystem::path Rel = std::filesystem::path(U8(FileName)).lexically_relative(Folder);
  const std::string Name = Utf16ToAnsi(U16(Rel.empty() ? U8(FileName) : Rel.string()));
  std::string V;
  // Same layout as LoadBlob reads: type 1, then the length, then the name. A name of 10 bytes
  // gives 01 00 0A 00 and the name.
  V += '\x01';
  V += '\0';
  V += static_cast<char>(Name.size() & 0xFF);
  V += static_cast<char>((Name.size() >> 8) & 0xFF);
  V += Name;
  StoreBlob(Field, ActiveRecordBuffer(), V);
  Field.Modified = true;
  SetBlobModified(Field, ActiveRecordBuffer());
  FieldChanged(Field);
}

// Empty for a blob that is not linked. A value not yet cached is loaded first, with the linked
// file, so the error for a missing file can come from here.
std::u16string TCvxDataSet::GetLinkedBlobFileName(TField& Field) {
  TRecordBuffer B = ActiveRecordBuffer();
  if (!B) return {};
  const std::string V = GetBlobData(Field, B);
  if (V.size() <= 4 || !(static_cast<uint8_t>(V[0]) & 1)) return {};
  const uint16_t Len = static_cast<uint8_t>(V[2]) | (static_cast<uint8_t>(V[3]) << 8);
  return AnsiToUtf16(V.substr(4, std::min<size_t>(Len, V.size() - 4)));
}

// Called with the record at post: blobs that were only read are skipped. The Modified marks stay
// set until the slot is released.
void TCvxDataSet::WriteModifiedBlobs(TRecordBuffer Buffer) {
  for (int32_t i = 0; i < Fields().Count(); ++i) {
    TField& F = Fields().Items(i);
    if (!F.IsBlob() || !IsBlobModified(F, Buffer)) continue;
    TCvxFieldDef* Def = FieldDefOf(F);
    if (!Def) continue;
    const int16_t FieldNo = static_cast<int16_t>(Def->FieldNo());
    const int16_t Type = CvxTableGetDataType(FTableHdl, FieldNo);
    const std::string V = GetBlobData(F, Buffer);
    // Wide memos consist of 2-byte units, so an odd length would end in half a character.
    if (Type == 19 && V.size() % 2)
      throw EDatabaseError("Wide memo \"" + U8(F.FieldName) + "\" is invalid, must have even number of bytes.");
    if (Type == 7 || Type == 11 || Type == 19)
      CheckResult(CvxTableSetBlob(FTableHdl, FieldNo, V.data(), static_cast<int32_t>(V.size())), "Writing blob");
  }
}

// Loads the list on first use and afterwards returns the cached one with its unsaved changes. The
// lists are held by pointer, so the reference stays good when the table of lists grows, until
// ReleaseRelations clears the slot.
TRelations& TCvxDataSet::GetRelations(TField& Field, TRecordBuffer Buffer) {
  int32_t& Slot = RelationSlotOf(Buffer);
  if (Slot < 0) {
    size_t Free = 0;
    while (Free < FRelationSlotUsed.size() && FRelationSlotUsed[Free]) ++Free;
    if (Free == FRelationSlotUsed.size()) {
      FRelationSlotUsed.resize(Free + 100, false);
      FRelationInfoList.resize(Free + 100);
    }
    FRelationSlotUsed[Free] = true;
    Slot = static_cast<int32_t>(Free);
  }
  auto& Lists = FRelationInfoList[Slot];
  const size_t Index = static_cast<size_t>(std::max(1, Field.FieldNo) - 1);
  if (Lists.size() <= Index) Lists.resize(Index + 11);
  if (Lists[Index]) return *Lists[Index];
  const int16_t Rel = CvxTableCreateRelTable(FTableHdl, Buffer, Field.FieldName.c_str());
  // A handle of 0 carries no error code of its own, so -102 is reported for it.
  if (Rel <= 0) RaiseApiError(SessionHandle(), "Creating access to relations", Rel < 0 ? Rel : -102);
  auto List = std::make_unique<TRelations>();
  int32_t Index2 = 0;
  for (int32_t R = CvxTableFirst(Rel); R >= 0; R = CvxTableMoveBy(Rel, 1)) {
    uint8_t Row[8] = {0};
    if (CvxTableGetRecord(Rel, Row, 8) < 0) break;
    int32_t Id;
    // The linked record's number lies in bytes 4 to 7 of the 8-byte row.
    std::memcpy(&Id, Row + 4, 4);
    TCvxChar Text[256] = {0};
    const int16_t T = CvxTableGetLinkInfo1(Rel, 2, Id, Text, 255);
    List->SetLink(Index2, Id, T == -10 ? U16("(" + std::to_string(Id) + ")") : TextOf(Text, 256));
    // Remembers what the engine has stored, so that WriteRelations can hand over old and new
    // number as a pair.
    List->Items(Index2)->OldRecordId = Id;
    ++Index2;
  }
  CvxTableDelete(Rel);
  Lists[Index] = std::move(List);
  return *Lists[Index];
}

// Without a slot no relation of this record was ever loaded, and there is nothing to write. The
// auto-increment value must already be in Buffer, since OwnId stays 0 otherwise.
void TCvxDataSet::WriteRelations(TRecordBuffer Buffer) {
  const int32_t Slot = RelationSlotOf(Buffer);
  if (Slot < 0) return;
  int32_t OwnId = 0;
  for (int32_t i = 0; i < Fields().Count(); ++i)
    if (Fields().Items(i).DataType() == ftAutoInc) {
      int32_t V = 0;
      if (ReadFieldValue(Fields().Items(i), &V, Buffer)) OwnId = V;
    }
  auto& Lists = FRelationInfoList[Slot];
  for (int32_t i = 0; i < Fields().Count(); ++i) {
    TField& F = Fields().Items(i);
    TCvxFieldDef* Def = FieldDefOf(F);
    const size_t Index = static_cast<size_t>(std::max(1, F.FieldNo) - 1);
    if (!Def || Def->DataTypeCvx() != dtRelation || Index >= Lists.size() || !Lists[Index]) continue;
    const int16_t Rel = CvxTableCreateRelTable(FTableHdl, Buffer, F.FieldName.c_str());
    if (Rel <= 0) RaiseApiError(SessionHandle(), "Creating access to relations", Rel < 0 ? Rel : -102);
    for (int32_t k = 0; k < Lists[Index]->Count(); ++k) {
      TRelation* E = Lists[Index]->Items(k);
      if (!E) continue;
      CvxTableChangeRelEntry(Rel, OwnId, E->OldRecordId, E->NewRecordId);
      // The new number is now the stored one; a second write without a change would then pass an
      // equal pair.
      E->OldRecordId = E->NewRecordId;
    }
    CvxTableDelete(Rel);
  }
}
