// The accessor's record buffers and column values: refreshing the current
// buffer, typed and text access, and memo, blob and wide-memo values kept
// aside as pending values until the work record is written.
#include <algorithm>
#include <cstring>
#include <limits>
#include <typeinfo>

#include "engine/foundation/CvxDataString.h"
#include "engine/foundation/CvxFieldCodec.h"
#include "engine/storage/CvxValueSpool.h"
#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxAccessorImpl.h"
#include "engine/tables/CvxRelationKeys.h"
#include "platform/text/CodePage.h"

using namespace cvxaccessor;
using CvxData::TCvxDataType;

namespace {

// A spooled value is measured by its source and any other by AnsiData. WideData is not counted, so
// callers measure a wide memo themselves.
int64_t PendingSize(const TCvxBlobData& Entry) {
  return Entry.Source ? Entry.Source->Size() : static_cast<int64_t>(Entry.AnsiData.size());
}

// Reads the type word from the first two bytes of the stored form, low byte first: bytes 0x42 0x01
// give 0x0142, or 322. A value shorter than two bytes, or a source that fails to read, answers 0,
// so 0 does not prove that a type was stored.
int16_t StoredBlobType(const TCvxBlobData& Entry) {
  uint8_t Word[2] = {0, 0};
  if (PendingSize(Entry) < 2) return 0;
  if (!Entry.Source)
    std::memcpy(Word, Entry.AnsiData.data(), 2);
  else if (!Entry.Source->Read(0, Word, 2))
    return 0;
  return static_cast<int16_t>(Word[0] | (Word[1] << 8));
}

// The transfer length of a value: a blob's without its type.
int32_t TransferLength(const TCvxBlobData& Entry, TCvxColumnType Type, int16_t& BlobType) {
  BlobType = 0;
  switch (Type) {
    case ctMemo: return static_cast<int32_t>(PendingSize(Entry));
    case ctBlob:
      // Fewer than two bytes cannot hold a type, so nothing is transferable and BlobType stays 0.
      // A 10-byte stored form answers 8 and hands its type back separately.
      if (PendingSize(Entry) < 2) return 0;
      BlobType = StoredBlobType(Entry);
      return static_cast<int32_t>(PendingSize(Entry)) - 2;
    case ctWideMemo: return 2 * static_cast<int32_t>(Entry.WideData.size());
    default: return 0;
  }
}

constexpr TCvxColumnType kLinkRecordNo = 25;  // a key level that holds the linked record's number

// CalcIndexInfoH for a definition of one whole column of fixed size (no
// prefix, no linked record number) at table level 6 on, the usual index whose
// key a walk lays at every record it reads, without its general loop: the
// column's bytes, zeros after them to the key's size. False, with nothing
// laid, for any other definition.
bool LayWholeColumnKey(TCvxRelation& Relation, const uint8_t* RecBuffer, const TCvxSortDef& Def, int32_t RecordNo,
                       TCvxLongIndexInfo& Key) {
  if (Def.IsCalculated || Def.IsVarSize || Def.LevelCount != 1) return false;
  const TCvxSortLevel& L = Def.Items[0];
  // A linked record's number is not a column of this record, so there are no column bytes to copy.
  // The test comes before GetColumnDef so that such a level's FieldNo is not looked up.
  if (L.ColumnType == kLinkRecordNo || L.Size < 0) return false;
  const TCvxColumnDef* C = Relation.GetColumnDef(L.FieldNo);
  // A level smaller than its column is a prefix and goes to the general loop.
  if (L.Size != C->Size || Relation.Level() < 6) return false;
  Key.DateiVerweis = RecordNo;
  const size_t Size = static_cast<size_t>(L.Size);
  // The definition's size counts 4 bytes that are not key bytes. With Def.Size() 12 and a 4-byte
  // column, Room is 8: four column bytes are copied and four zeros follow. The result is capped at
  // the key buffer's own size.
  const size_t Room = Def.Size() > 4 ? std::min<size_t>(static_cast<size_t>(Def.Size() - 4), sizeof(Key.Key)) : 0;
  std::memcpy(Key.Key, RecBuffer + C->Position, Size);
  if (Room > Size) std::memset(Key.Key + Size, 0, Room - Size);
  return true;
}

// Whether LayWholeColumnKey lays the keys of Def.
bool KeysWholeColumn(TCvxRelation& Relation, const TCvxSortDef& Def) {
  if (Def.IsCalculated || Def.IsVarSize || Def.LevelCount != 1) return false;
  const TCvxSortLevel& L = Def.Items[0];
  if (L.ColumnType == kLinkRecordNo || L.Size < 0) return false;
  return L.Size == Relation.GetColumnDef(L.FieldNo)->Size && Relation.Level() >= 6;
}

}  // namespace

// ---------------------------------------------------------------------------
// Buffers

void TCvxAccessor::BindFields() {
  // Each value refers to bytes inside FCurrentRecBuf instead of holding a copy, so a refreshed
  // buffer shows through at once, while a replaced buffer needs a new binding. Column numbers
  // start at 1, their slots at 0.
  const int32_t Count = FRelation->ColumnCount();
  FFields.assign(static_cast<size_t>(Count), TCvxDataValue{});
  for (int32_t No = 1; No <= Count; ++No) {
    TCvxDataValue& Value = FFields[static_cast<size_t>(No - 1)];
    TCvxDataType::InitValue(Value);
    const TCvxColumnDef& Col = *FRelation->GetColumnDef(No);
    // Long columns and ctRelation columns keep the bare initialised value, since their content
    // cannot be read as plain bytes at the column's position.
    if (!IsLongColumn(Col.ColumnType()) && Col.ColumnType() != ctRelation)
      Col.DataType->SetReference(Value, FCurrentRecBuf + Col.Position);
  }
  FFieldsBound = true;
}

// The work buffer is handed out without a refresh, because reading the stored record would not
// fill it. For the current buffer any nonzero result of the refresh becomes an exception, so
// callers get a pointer without checking a code.
uint8_t* TCvxAccessor::RecordPtrExc() {
  if (IsOnWorkRecord()) return FWorkRecBuf;
  if (!FCurrentRecBufUpdated && UpdateRecBuf() != 0) throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
  return FCurrentRecBuf;
}

// Refreshes the current buffer from the table. With no record number it shows an empty record, and
// a failed read leaves FCurrentRecBufUpdated as it was.
int16_t TCvxAccessor::UpdateRecBuf() {
  if (FCurrentRecordNo < 1) return ShowNoRecord();
  const int16_t Read = FRelation->ReadRecord(FCurrentRecordNo, FCurrentRecBuf);
  if (Read != 0) return ReadRefused(Read);
  // The hook runs before RecordTaken, which lays the index key from the buffer, so the key is
  // computed after the hook has had the record.
  if (FOnRecordRead) FOnRecordRead(FCurrentRecordNo, FCurrentRecBuf);
  return RecordTaken();
}

// Having no current record is not an error: the buffer becomes an initialised record, counts as up
// to date and 0 is returned, so RecordPtrExc does not throw. Pending long values are dropped, as
// they would otherwise appear to belong to the empty record.
int16_t TCvxAccessor::ShowNoRecord() {
  FRelation->InitRecord(FCurrentRecBuf, false);
  ClearPending();
  FCurrentRecBufUpdated = true;
  return 0;
}

int16_t TCvxAccessor::ReadRefused(int16_t Read) {
  // A positive code is turned into a reported error with the table's name; a negative one is
  // passed on unchanged.
  if (Read > 0) return Services()->SetLastError(Read, TkqFormatArgs{FRelation->Name()});
  return Read;
}

// Makes RecordNo current with bytes the caller already holds, which saves the read that
// UpdateRecBuf would do. Record must hold at least RecordSize() bytes. FOnRecordRead is not called
// on this way.
int16_t TCvxAccessor::TakeRecord(int32_t RecordNo, const uint8_t* Record) {
  // Outside an index order entering a record sets the position alone, and
  // taking it computes no key.
  if (RecordNo >= 1 && FCurrentAccessType != tatIndex) {
    // Taking the same record again keeps its sequence number. For another record the number is
    // unknown, and the buffer is marked stale first so that the early return for the work record
    // does not leave the old record's bytes counted as current.
    if (RecordNo != FCurrentRecordNo) {
      FCurrentRecordNo = RecordNo;
      FCurrentSequenceNo = -1;
      FCurrentRecBufUpdated = false;
    }
    if (IsOnWorkRecord()) return 0;
    std::memcpy(FCurrentRecBuf, Record, static_cast<size_t>(FRelation->RecordSize()));
    FCurrentRecBufUpdated = true;
    return 0;
  }
  // In an index order the position must be entered properly, and a record number below 1 is left
  // to GotoRecord. Any nonzero answer ends the call before the buffer is touched.
  if (const int16_t Moved = RecordNo >= 1 ? EnterRecord(RecordNo) : GotoRecord(RecordNo); Moved != 0) return Moved;
  if (FCurrentRecordNo < 1 || IsOnWorkRecord()) return 0;
  std::memcpy(FCurrentRecBuf, Record, static_cast<size_t>(FRelation->RecordSize()));
  // The copy must come first, because RecordTaken computes the index key from the buffer.
  return RecordTaken();
}

// The key of a whole column is the column's bytes: the index's key for the
// record holds them while no change to the records was taken in or made
// since the step (the stamp moves on at either), and the record's key is
// not laid again.
void TCvxAccessor::NoteKeyFromIndex(const TCvxSortDef& Def) {
  TKeyFromIndex& Kept = FKeyFromIndex;
  // The test of the definition is made once and its outcome kept as StampAt: null means that keys
  // of this definition are not reused. Stepping along one index therefore does not repeat the test
  // at each record.
  if (Kept.Def != &Def) {
    Kept.Def = &Def;
    Kept.StampAt = KeysWholeColumn(*FRelation, Def) ? FRelation->RecordStampAt() : nullptr;
  }
  // Zero matches no record, since RecordTaken asks for a record number of at least 1. The note is
  // thus void unless the lines below fill it in, which they do not while the stamp reads 0.
  Kept.RecordNo = 0;
  if (Kept.StampAt && *Kept.StampAt != 0) {
    Kept.RecordNo = FCurrentRecordNo;
    Kept.Stamp = *Kept.StampAt;
    Kept.BlocksMade = FKeyBlocksMade;
  }
}

// Marks the buffer current and, in an index order, brings the key in FCurrentIndexInfo into line
// with it. Outside an index order no key is needed and the answer is 0.
int16_t TCvxAccessor::RecordTaken() {
  FCurrentRecBufUpdated = true;
  if (FCurrentAccessType == tatIndex) {
    const TKeyFromIndex& Kept = FKeyFromIndex;
    // The noted key is kept only if the record, the count of key blocks made and the stamp are all
    // unchanged and the key itself still names this record. The record number is tested first:
    // NoteKeyFromIndex sets it above 0 only with a non-null StampAt, so the stamp can then be read
    // through the pointer.
    if (Kept.RecordNo == FCurrentRecordNo && FCurrentRecordNo >= 1 && Kept.BlocksMade == FKeyBlocksMade &&
        *Kept.StampAt == Kept.Stamp && Info(FCurrentIndexInfo)->DateiVerweis == FCurrentRecordNo)
      return 0;
    const TCvxIndexFile* File = CurrentIndexFile();
    if (const TCvxSortDef* Def = File ? File->IndexDef() : nullptr) {
      TCvxLongIndexInfo& Key = *Info(FCurrentIndexInfo);
      // The short way is tried first; it answers false with nothing laid, so CalcIndexInfo can
      // then build the key from the start.
      if (LayWholeColumnKey(*FRelation, FCurrentRecBuf, *Def, FCurrentRecordNo, Key)) return 0;
      // Positive answers are cut to 0 and negative ones pass. RecordPtrExc throws on anything but
      // 0, so a positive answer let through here would be raised as an exception.
      return std::min<int16_t>(0, CalcIndexInfo(*FRelation, FCurrentRecBuf, *Def, FCurrentRecordNo, Key));
    }
  }
  return 0;
}

// RecBuffer must have room for RecordSize() bytes. A record that cannot be read throws here,
// before anything is copied.
void TCvxAccessor::GetRecord(uint8_t* RecBuffer) {
  std::memcpy(RecBuffer, RecordPtrExc(), static_cast<size_t>(FRelation->RecordSize()));
}

void TCvxAccessor::SetRecord(const uint8_t* RecBuffer) {
  std::memcpy(RecordPtr(), RecBuffer, static_cast<size_t>(FRelation->RecordSize()));
}

// The work record is recognised as RecordPtr recognises it, so reads through
// RecordPtr see the switched buffer; the field values are bound to a
// switched current buffer when next asked for.
uint8_t* TCvxAccessor::SwitchRecBuffer(uint8_t* RecBuffer) {
  uint8_t* Previous;
  if (IsOnWorkRecord()) {
    Previous = FWorkRecBuf;
    FWorkRecBuf = RecBuffer;
    return Previous;
  }
  Previous = FCurrentRecBuf;
  FCurrentRecBuf = RecBuffer;
  // The lent buffer counts as read; otherwise the next access would load the stored record over
  // the caller's bytes.
  FCurrentRecBufUpdated = true;
  FFieldsBound = false;
  return Previous;
}

void TCvxAccessor::UnswitchRecBuffer(uint8_t* RecBuffer) {
  if (IsOnWorkRecord()) {
    FWorkRecBuf = RecBuffer;
    return;
  }
  // If the buffer is already in place its content and field bindings still hold, and neither is
  // thrown away.
  if (RecBuffer == FCurrentRecBuf) return;
  FCurrentRecBuf = RecBuffer;
  // The returned buffer may hold an older record, so the next access reads it again.
  FCurrentRecBufUpdated = false;
  FFieldsBound = false;
}

// The new record counts as up to date, so that RecordPtr does not read over it.
int16_t TCvxAccessor::InitRecord(bool Preset) {
  if (!Preset) {
    FRelation->InitRecord(FCurrentRecBuf, false);
    ClearPending();
    FCurrentRecordNo = 0;
    FCurrentRecBufUpdated = true;
    FWorkRecordId = -1;
    return 0;
  }
  int16_t Result = FRelation->InitRecord(FCurrentRecBuf, true);
  // Formulas are computed after the initial values are in the buffer. If either step fails, the
  // record number and the up-to-date flag are left alone.
  if (Result >= 0) Result = FRelation->BerechneFormeln(FCurrentRecBuf, clpInitialization | clpAppending | clpUpdating);
  if (Result < 0) return Result;
  FCurrentRecordNo = 0;
  FCurrentRecBufUpdated = true;
  // The position is set before this call so that RecordPtr yields the new record's buffer and does
  // not refresh it.
  FRelation->GetRecordId(RecordPtr(), FWorkRecordId);
  return 0;
}

// The id and an error share one return value, a negative one meaning failure. The overload with a
// reference parameter keeps the two apart.
int32_t TCvxAccessor::GetRecordId() {
  int32_t RecordId = 0;
  const int16_t Result = FRelation->GetRecordId(RecordPtr(), RecordId);
  return Result < 0 ? Result : RecordId;
}

int16_t TCvxAccessor::GetRecordId(int32_t& RecordId) {
  const int16_t Result = FRelation->GetRecordId(RecordPtr(), RecordId);
  return Result < 0 ? Result : int16_t{0};
}

int16_t TCvxAccessor::SetRecordId(int32_t RecordId) { return FRelation->SetRecordId(RecordPtr(), RecordId); }

// ---------------------------------------------------------------------------
// Values

const TCvxDataType* TCvxAccessor::GetDataType(int32_t ColumnNo) const {
  return FRelation->GetColumnDef(ColumnNo)->DataType;
}

// Gives back 0 or a negative code. DataValue is set even when the read fails, because the getters
// empty their text first: the value then becomes empty, or null for a blob.
int16_t TCvxAccessor::GetLongValue(int32_t FieldNo, TCvxDataValue& DataValue, const TCvxDataType* DataType) {
  int16_t Result = 0;
  switch (ColumnType(FieldNo)) {
    case ctMemo: {
      // FMemoText keeps its room between calls so that reading many memos does not allocate each
      // time. After a memo that needs more than 64 KB the room is given back, so one large value
      // does not hold memory for good.
      constexpr size_t kKeptRoom = 64 * 1024;
      Result = GetMemo(FieldNo, FMemoText, -1);
      DataType->SetAnsiString(DataValue, FMemoText);
      if (FMemoText.capacity() > kKeptRoom) std::string().swap(FMemoText);
      break;
    }
    case ctBlob: {
      std::string Data;
      Result = GetBlob(FieldNo, Data, -1);
      // GetBlob answers the stored form with its type word, so a blob made of its type alone is
      // two bytes long and not null.
      if (Data.empty())
        DataType->SetNull(DataValue);
      else
        DataType->SetBytes(DataValue, Data.data(), nullptr, static_cast<int32_t>(Data.size()), 0);
      break;
    }
    case ctWideMemo: {
      std::u16string Memo;
      Result = GetWideMemo(FieldNo, Memo, -1);
      DataType->SetWideString(DataValue, Memo);
      break;
    }
    default: return -kErrNotLongColumn;
  }
  return std::min<int16_t>(Result, 0);
}

// A null value is stored as an empty one. It still claims a pending entry, so clearing a long
// column is remembered as a change. A column that is not long is left alone and answers 0.
int16_t TCvxAccessor::SetLongValue(int32_t FieldNo, const TCvxDataValue& DataValue, const TCvxDataType* DataType) {
  const bool Null = DataType->IsNull(DataValue);
  const TCvxColumnType Type = ColumnType(FieldNo);
  // The characters of an ANSI text are taken where they are, the bytes
  // GetAnsiString would copy out.
  if ((Type == ctMemo || Type == ctBlob) && !Null && typeid(*DataType) == typeid(TCvxAnsiStringType)) {
    // typeid matches the exact type, so a type derived from TCvxAnsiStringType takes the general
    // way through its own GetAnsiString. The view does not own its characters, so DataValue must
    // stay unchanged until SetMemo has copied them.
    const auto* Ansi = static_cast<const TCvxAnsiStringType*>(DataType);
    const uint8_t* Chars = Ansi->CharsOf(DataValue);
    const std::string_view Text =
        Chars ? std::string_view(reinterpret_cast<const char*>(Chars), static_cast<size_t>(Ansi->GetLength(DataValue)))
              : std::string_view();
    return SetMemo(FieldNo, Text);
  }
  switch (Type) {
    case ctMemo: return SetMemo(FieldNo, Null ? std::string() : DataType->GetAnsiString(DataValue));
    case ctBlob: return SetBlob(FieldNo, Null ? std::string() : DataType->GetAnsiString(DataValue));
    case ctWideMemo: return SetWideMemo(FieldNo, Null ? std::u16string() : DataType->GetWideString(DataValue));
    default: return 0;
  }
}

int16_t TCvxAccessor::GetValue(int32_t FieldNo, TCvxDataValue& DataValue, const TCvxDataType* DataType) {
  if (!DataType) return Services()->SetLastError(44, TkqFormatArgs{FRelation->GetColumnDef(FieldNo)->DataType->SqlName() + u"->"});
  if (IsLongColumn(ColumnType(FieldNo))) return GetLongValue(FieldNo, DataValue, DataType);
  return FRelation->GetValue(RecordPtr(), FieldNo, DataValue, DataType);
}

// Null means that the column has no plain bytes in the record, and Type is then untouched.
// Otherwise the pointer leads into the record buffer and shows whatever is later written there.
const uint8_t* TCvxAccessor::FieldBytes(int16_t FieldNo, const TCvxDataType*& Type) {
  const TCvxColumnDef& Col = *FRelation->GetColumnDef(FieldNo);
  if (IsLongColumn(Col.ColumnType()) || Col.ColumnType() == ctRelation) return nullptr;
  Type = Col.DataType;
  return RecordPtr() + Col.Position;
}

// The text GetLongValue reads for a memo column.
bool TCvxAccessor::ReadMemoText(int16_t FieldNo, std::string& Text) {
  if (ColumnType(FieldNo) != ctMemo) return false;
  return GetMemo(FieldNo, Text, -1) >= 0;
}

int16_t TCvxAccessor::SetValue(int32_t FieldNo, const TCvxDataValue& DataValue, const TCvxDataType* DataType) {
  if (IsLongColumn(ColumnType(FieldNo))) return SetLongValue(FieldNo, DataValue, DataType);
  return FRelation->SetValue(RecordPtr(), FieldNo, DataValue, DataType);
}

int16_t TCvxAccessor::PutFieldValue(int32_t FieldNo, const TCvxDataValue& Value, const TCvxDataType* DataType) {
  // A stale buffer is refreshed before the write; a refresh afterwards would read the stored
  // record over the new value.
  if (!FCurrentRecBufUpdated) UpdateRecBuf();
  if (IsLongColumn(ColumnType(FieldNo))) return SetLongValue(FieldNo, Value, DataType);
  return FRelation->PutValue(RecordPtr(), FieldNo, Value, DataType);
}

int16_t TCvxAccessor::PutInteger(int16_t FieldNo, int64_t Value) {
  if (!FCurrentRecBufUpdated) UpdateRecBuf();
  // A long column's value does not lie in the record, so an integer cannot be put there.
  if (IsLongColumn(ColumnType(FieldNo))) return -1;
  return FRelation->PutInteger(RecordPtr(), FieldNo, Value);
}

// The current key holds the stored record's values only; on the work record
// the value comes from the buffer.
int16_t TCvxAccessor::GetFieldValue(int16_t Test, int32_t FieldNo, TCvxDataValue& Value) {
  // With Test 3 the index is passed over and the real result of the read is returned. Otherwise 0
  // tells that the value came from the index key and 1 that it was read from the record. The key
  // must name the current record, or a neighbour's value would be returned.
  if (Test != 3 && FCurrentAccessType == tatIndex && FCurrentRecordNo >= 1 && !IsOnWorkRecord() &&
      Info(FCurrentIndexInfo)->DateiVerweis == FCurrentRecordNo &&
      GetValueFromIndex(*FRelation, FCurrentIndexNo, *Info(FCurrentIndexInfo), static_cast<int16_t>(FieldNo), Value))
    return 0;
  const int16_t Result = GetValue(FieldNo, Value, GetDataType(FieldNo));
  return Test == 3 ? Result : int16_t{1};
}

// For a long column 1 means that there is text. With an empty text the getter's own result shows
// why: 0 for an empty value, a negative code for a failed read.
int16_t TCvxAccessor::GetAsString(int32_t FieldNo, std::string& S) {
  int16_t Result;
  switch (ColumnType(FieldNo)) {
    case ctMemo: Result = GetMemo(FieldNo, S, -1); break;
    case ctBlob: Result = GetBlob(FieldNo, S, -1); break;
    case ctWideMemo: {
      std::u16string Memo;
      Result = GetWideMemo(FieldNo, Memo, -1);
      S = Utf16ToAnsi(Memo);
      break;
    }
    default: return FRelation->GetAsStringA(RecordPtr(), FieldNo, S);
  }
  return S.empty() ? Result : int16_t{1};
}

int16_t TCvxAccessor::GetAsString(int32_t FieldNo, std::u16string& S) {
  const TCvxColumnType Type = ColumnType(FieldNo);
  if (!IsLongColumn(Type)) return FRelation->GetAsStringW(RecordPtr(), FieldNo, S);
  return GetLongAsString(FieldNo, Type, S);
}

int16_t TCvxAccessor::GetLongAsString(int32_t FieldNo, TCvxColumnType Type, std::u16string& S) {
  if (Type != ctWideMemo) {
    std::string Text;
    const int16_t Result = GetAsString(FieldNo, Text);
    S = AnsiToUtf16(Text);
    return Result;
  }
  const int16_t Result = GetWideMemo(FieldNo, S, -1);
  return S.empty() ? Result : int16_t{1};
}

// Undefined matters for columns inside the record alone; a long column takes the text as it
// stands, an empty one included.
int16_t TCvxAccessor::SetAsStringA(int32_t FieldNo, const std::string& S, bool Undefined) {
  switch (ColumnType(FieldNo)) {
    case ctMemo: return SetMemo(FieldNo, S);
    case ctBlob: return SetBlob(FieldNo, S);
    case ctWideMemo: return SetWideMemo(FieldNo, AnsiToUtf16(S));
    default: return FRelation->SetAsStringA(RecordPtr(), FieldNo, S, Undefined);
  }
}

int16_t TCvxAccessor::SetAsStringW(int32_t FieldNo, const std::u16string& S, bool Undefined) {
  switch (ColumnType(FieldNo)) {
    case ctMemo: return SetMemo(FieldNo, Utf16ToAnsi(S));
    case ctBlob: return SetBlob(FieldNo, Utf16ToAnsi(S));
    case ctWideMemo: return SetWideMemo(FieldNo, S);
    default: return FRelation->SetAsStringW(RecordPtr(), FieldNo, S, Undefined);
  }
}

// Decodes the integer in the record buffer without a TCvxDataValue in between. The null byte and
// the table level are passed along because they affect how the bytes are read.
bool TCvxAccessor::ReadInt32(int32_t FieldNo, int32_t& Value) {
  const TCvxColumnDef& Col = *FRelation->GetColumnDef(FieldNo);
  return ReadFieldInt32(RecordPtr(), Col.Position, Col.Size, Col.HasNullByte(), FRelation->Level(), Value);
}

void TCvxAccessor::WriteInt32(int32_t FieldNo, int32_t Value, bool IsNull) {
  const TCvxColumnDef& Col = *FRelation->GetColumnDef(FieldNo);
  WriteFieldInt32(RecordPtr(), Col.Position, Col.Size, Col.HasNullByte(), FRelation->Level(), Value, IsNull);
}

// ---------------------------------------------------------------------------
// Pending values

TCvxBlobData* TCvxAccessor::FindPending(int32_t FieldNo) {
  for (TCvxBlobData& Entry : FPendingBlobs)
    if (Entry.FieldNo == FieldNo) return &Entry;
  return nullptr;
}

// Looks for the field's own entry, then for a released one, and adds a new one last, so a field
// has at most one entry. An entry found for the field still holds its old value, which the caller
// must replace or clear.
TCvxBlobData& TCvxAccessor::ClaimPending(int32_t FieldNo) {
  if (TCvxBlobData* Entry = FindPending(FieldNo)) return *Entry;
  TCvxBlobData* Free = nullptr;
  for (TCvxBlobData& Entry : FPendingBlobs)
    if (Entry.FieldNo < 1) {
      Free = &Entry;
      break;
    }
  if (!Free) {
    Free = &FPendingBlobs.emplace_back();
    // The new entry takes over the room kept by ClearPending, so filling the same memo record
    // after record need not allocate each time.
    Free->AnsiData.swap(FSpareText);
    Free->AnsiData.clear();
  }
  Free->FieldNo = FieldNo;
  return *Free;
}

// The larger room goes to the spare text by a move; the room the spare text
// held is freed, by the move or with the entry, as after a swap.
void TCvxAccessor::ClearPending() {
  // Room above 64 KB is not kept, and the first entry is the one considered.
  constexpr size_t kKeptRoom = 64 * 1024;
  if (FPendingBlobs.empty()) return;
  std::string& First = FPendingBlobs.front().AnsiData;
  if (FSpareText.capacity() < First.capacity() && First.capacity() <= kKeptRoom) FSpareText = std::move(First);
  FPendingBlobs.clear();
}

// The entry stays in the list as a free place for ClaimPending. Dropping Source lets go of this
// entry's hold on a spooled value.
void TCvxAccessor::ReleasePending(TCvxBlobData& Entry) {
  Entry.FieldNo = 0;
  Entry.AnsiData.clear();
  Entry.WideData.clear();
  Entry.Source.reset();
}

bool TCvxAccessor::HasPendingBlob(int32_t FieldNo) { return IsOnWorkRecord() && FindPending(FieldNo) != nullptr; }

// ---------------------------------------------------------------------------
// Memo, blob and wide-memo access

int16_t TCvxAccessor::GetMemo(int32_t FieldNo, std::string& Memo, int32_t MaxLen) {
  // Reading the whole of a stored memo needs no length beforehand. A limit, a pending value or
  // another column type goes through the chunk transfer.
  if (MaxLen < 0 && ColumnType(FieldNo) == ctMemo && !FindPending(FieldNo)) return GetStoredMemo(FieldNo, Memo);
  int16_t BlobType = 0;
  int32_t Size = InitGetBlob(FieldNo, MaxLen, BlobType);
  Memo.clear();
  if (Size <= 0) return static_cast<int16_t>(Size);
  // MaxLen counts bytes: of a 100-byte memo with MaxLen 10, the first 10 are read. A negative
  // MaxLen sets no limit.
  if (MaxLen >= 0) Size = std::min(Size, MaxLen);
  Memo.resize(static_cast<size_t>(Size));
  GetBlobChunk(0, Size, Memo.data());
  DoneGetBlob();
  return 0;
}

// The whole stored text in one walk of its chain: a length first would read
// every block twice.
int16_t TCvxAccessor::GetStoredMemo(int32_t FieldNo, std::string& Memo) {
  Memo.clear();
  FBlobTransferBlock = 0;
  // The lock is held from the record's refresh to the end of the text, so the block index found in
  // the buffer belongs to the chain that is then read.
  const TStepReadLock Lock(*FRelation);
  if (!Lock.Held()) return Lock.Result();
  if (FCurrentRecordNo >= 1 || !FCurrentRecBufUpdated) {
    const int16_t Updated = UpdateRecBuf();
    if (Updated < 0) return Updated;
  }
  int32_t BlockIdx = 0;
  FRelation->GetBlockIdx(FCurrentRecBuf, FieldNo, BlockIdx);
  // Block 0 stands for no stored value, and the memo is empty without an error.
  if (BlockIdx == 0) return 0;
  const int16_t Result = FRelation->ReadMemoString(static_cast<int16_t>(FieldNo), BlockIdx, -1, false, Memo);
  if (Result < 0) {
    // A failed walk may have gathered part of the text, which must not pass for the whole.
    Memo.clear();
    return Result;
  }
  if (!Memo.empty()) DoneGetBlob();
  return 0;
}

int16_t TCvxAccessor::GetBlob(int32_t FieldNo, std::string& Data, int32_t MaxLen) {
  int16_t BlobType = 0;
  int32_t Size = InitGetBlob(FieldNo, MaxLen, BlobType);
  Data.clear();
  if (Size < 0) return static_cast<int16_t>(Size);
  if (Size == 0) return GetTypeOnlyBlob(FieldNo, Data, MaxLen);
  // Size leaves out the type word while MaxLen counts it. A stored form of 100 bytes gives Size
  // 98; with MaxLen 10 it becomes 8, Data gets 10 bytes, and the chunk from -2 fetches the type
  // and 8 bytes of data.
  if (MaxLen >= 0 && MaxLen < Size + 2) Size = std::max(MaxLen - 2, 0);
  Data.resize(static_cast<size_t>(Size) + 2);
  GetBlobChunk(-2, Size + 2, Data.data());
  DoneGetBlob();
  return 0;
}

// A blob whose stored form is its type word alone has no data to transfer;
// its stored form is answered all the same.
int16_t TCvxAccessor::GetTypeOnlyBlob(int32_t FieldNo, std::string& Data, int32_t MaxLen) {
  if (ColumnType(FieldNo) != ctBlob) return 0;
  if (const TCvxBlobData* Entry = FindPending(FieldNo)) {
    Data = Entry->AnsiData;
  } else {
    TRelationLock Lock(*FRelation, TRelationLock::lkRead);
    if (!Lock.Held()) return Lock.Result();
    // InitGetBlob has just refreshed the current buffer on the way here, so the block index in it
    // can be used directly.
    const int16_t Result = FRelation->ReadBlobData(FCurrentRecBuf, static_cast<int16_t>(FieldNo), Data);
    if (Result < 0) return Result;
  }
  if (MaxLen >= 0 && static_cast<int32_t>(Data.size()) > MaxLen) Data.resize(static_cast<size_t>(MaxLen));
  return 0;
}

int16_t TCvxAccessor::GetWideMemo(int32_t FieldNo, std::u16string& Memo, int32_t MaxLen) {
  int16_t BlobType = 0;
  int32_t Size = InitGetBlob(FieldNo, MaxLen * 2, BlobType);
  Memo.clear();
  if (Size <= 0) return static_cast<int16_t>(Size);
  // MaxLen counts characters and Size bytes. Ten stored characters give Size 20; MaxLen 4 cuts it
  // to 8 bytes, which fill four characters.
  if (MaxLen >= 0 && MaxLen < Size / 2) Size = MaxLen * 2;
  Memo.resize(static_cast<size_t>(Size / 2));
  GetBlobChunk(0, Size, Memo.data());
  DoneGetBlob();
  return 0;
}

int16_t TCvxAccessor::SetMemo(int32_t FieldNo, std::string_view Memo) {
  const int32_t Length = static_cast<int32_t>(Memo.size());
  // A memo that waits in memory is copied in once, leaving the pending value
  // and the transfer state as the three steps below leave them.
  if (Length > 0 && ColumnType(FieldNo) == ctMemo &&
      !(Length >= CVX_VALUE_SOURCE_SIZE && FRelation->TakesValueSources())) {
    // The entry may hold an earlier value in another form, so Source and WideData are emptied. A
    // Source left in place would be read in preference to AnsiData.
    TCvxBlobData& Entry = ClaimPending(FieldNo);
    Entry.Source.reset();
    Entry.WideData.clear();
    Entry.AnsiData.assign(Memo);
    FBlobTransferBlock = 0;
    DoneSetBlob();
    return 0;
  }
  const int16_t Result = InitSetBlob(FieldNo, Length);
  // For an empty value InitSetBlob has already done everything: the pending entry is there and
  // empty, and no transfer was opened that would need closing.
  if (Result < 0 || Length == 0) return Result;
  SetBlobChunk(0, Length, Memo.data());
  DoneSetBlob();
  return 0;
}

int16_t TCvxAccessor::SetBlob(int32_t FieldNo, std::string_view Data) { return SetMemo(FieldNo, Data); }

int16_t TCvxAccessor::SetWideMemo(int32_t FieldNo, const std::u16string& Memo) {
  // A wide memo waits in memory whatever its size, as InitSetBlob also arranges, and the transfer
  // state is not involved.
  ClaimPending(FieldNo).WideData = Memo;
  return 0;
}

int32_t TCvxAccessor::StoredLength(int32_t FieldNo, int32_t BlockIdx, int16_t& BlobType) {
  const int16_t No = static_cast<int16_t>(FieldNo);
  BlobType = 0;
  if (BlockIdx == 0) return 0;
  switch (ColumnType(FieldNo)) {
    case ctMemo: return FRelation->GetMemoLength(No, BlockIdx);
    case ctBlob: {
      const int32_t Stored = FRelation->GetBlobLength(No, BlockIdx);
      // A negative length is an error and passes through; 0 or 1 byte cannot hold a type and
      // counts as no data.
      if (Stored < 2) return std::min(Stored, 0);
      uint8_t Word[2];
      if (const int16_t Result = FRelation->ReadValuePiece(No, BlockIdx, 0, 2, Word); Result < 0) return Result;
      BlobType = static_cast<int16_t>(Word[0] | (Word[1] << 8));
      return Stored - 2;
    }
    case ctWideMemo: {
      const int32_t Stored = FRelation->GetBlobLength(No, BlockIdx);
      // A wide memo is cut to whole characters, so 7 stored bytes answer 6. A negative code is
      // returned before the division, which would turn -1 into 0 and hide the error.
      return Stored < 0 ? Stored : Stored / 2 * 2;
    }
    default: return Services()->SetLastError(kErrBlobExpected, TkqFormatArgs{});
  }
}

// The current buffer is re-read for a stored record; a new record's buffer
// is kept, since re-reading it would wipe what was written into it. A
// stored value is not read here: each chunk reads its own blocks.
int32_t TCvxAccessor::InitGetBlob(int32_t FieldNo, int32_t /*MaxSize*/, int16_t& BlobType) {
  BlobType = 0;
  const TCvxColumnType Type = ColumnType(FieldNo);
  FBlobTransferBlock = 0;
  // A pending value goes before the stored one and needs neither lock nor refresh.
  // FBlobTransferBlock stays 0, which tells GetBlobChunk to look among the pending values.
  if (TCvxBlobData* Entry = FindPending(FieldNo)) {
    const int32_t Length = TransferLength(*Entry, Type, BlobType);
    if (Length > 0) {
      FBlobTransferFieldNo = static_cast<int16_t>(FieldNo);
      FBlobTransferWriting = false;
      FBlobTransferLength = Length;
    }
    return Length;
  }
  TRelationLock Lock(*FRelation, TRelationLock::lkRead);
  if (!Lock.Held()) return Lock.Result();
  if (FCurrentRecordNo >= 1 || !FCurrentRecBufUpdated) {
    const int16_t Updated = UpdateRecBuf();
    if (Updated < 0) return Updated;
  }
  if (!IsLongColumn(Type)) return Services()->SetLastError(kErrBlobExpected, TkqFormatArgs{});
  int32_t BlockIdx = 0;
  FRelation->GetBlockIdx(FCurrentRecBuf, FieldNo, BlockIdx);
  const int32_t Length = StoredLength(FieldNo, BlockIdx, BlobType);
  // With no data no transfer is opened, and the caller need not call DoneGetBlob. BlobType is kept
  // for length 0, so a blob made of its type alone still reports it.
  if (Length < 1) {
    if (Length < 0) BlobType = 0;
    return Length;
  }
  FBlobTransferFieldNo = static_cast<int16_t>(FieldNo);
  FBlobTransferWriting = false;
  FBlobTransferLength = Length;
  // A nonzero block marks the transfer as one from the stored chain and is where its chunks start
  // reading.
  FBlobTransferBlock = BlockIdx;
  return Length;
}

bool TCvxAccessor::ChunkFits(int32_t Start, int32_t Size, int32_t Length) const {
  // The sum is taken in 64 bits: Start 2147483647 with Size 1 would overflow 32 bits and could
  // slip past the length test.
  return FBlobTransferFieldNo > 0 && Size >= 0 && Start >= 0 && static_cast<int64_t>(Start) + Size <= Length;
}

// A blob chunk counts from the data after the type, so Start -2 reads the
// stored form from its first byte.
int16_t TCvxAccessor::GetBlobChunk(int32_t Start, int32_t Size, void* Data) {
  const TCvxColumnType Type = FBlobTransferFieldNo > 0 ? ColumnType(FBlobTransferFieldNo) : ctNull;
  const int32_t Offset = Type == ctBlob ? 2 : 0;
  TCvxBlobData* Entry =
      FBlobTransferFieldNo > 0 && FBlobTransferBlock == 0 ? FindPending(FBlobTransferFieldNo) : nullptr;
  // Start and the length are both shifted by the type word before the test. With 8 bytes of data,
  // Start -2 and Size 10 become 0 and 10 against 10 and fit, while Start -3 is refused. A transfer
  // opened for writing cannot be read.
  if (FBlobTransferWriting || (!Entry && FBlobTransferBlock == 0) ||
      !ChunkFits(Start + Offset, Size, FBlobTransferLength + Offset))
    return Services()->SetLastError(kErrInvalidParameter, TkqFormatArgs{u"Start"});
  if (!Entry) {
    // A wide memo's chunk starts at a whole character.
    const int64_t From = Type == ctWideMemo ? Start / 2 * 2 : int64_t{Start} + Offset;
    return FRelation->ReadValuePiece(FBlobTransferFieldNo, FBlobTransferBlock, From, Size, Data);
  }
  if (Entry->Source) {
    if (!Entry->Source->Read(int64_t{Start} + Offset, Data, Size))
      return Services()->SetLastError(2, TkqFormatArgs{FRelation->Name()});
  } else if (Type == ctWideMemo)
    std::memcpy(Data, Entry->WideData.data() + Start / 2, static_cast<size_t>(Size));
  else if (Type == ctMemo || Type == ctBlob)
    std::memcpy(Data, Entry->AnsiData.data() + Start + Offset, static_cast<size_t>(Size));
  return 0;
}

// Field number 0 makes ChunkFits refuse further chunks until a new transfer is opened.
void TCvxAccessor::DoneGetBlob() {
  FBlobTransferFieldNo = 0;
  FBlobTransferBlock = 0;
  FBlobTransferLength = 0;
}

int16_t TCvxAccessor::InitSetBlob(int32_t FieldNo, int32_t Size) {
  // A blob's stored form starts with its 2-byte type: one byte cannot be one.
  if (Size < 0 || (Size == 1 && ColumnType(FieldNo) == ctBlob))
    return Services()->SetLastError(kErrInvalidParameter, TkqFormatArgs{u"Size"});
  // The old pending value is given up here, before any new data arrives. In memory the new one
  // starts as zeros of the full size, so the chunks may come in any order.
  TCvxBlobData& Entry = ClaimPending(FieldNo);
  FBlobTransferBlock = 0;
  Entry.Source.reset();
  Entry.AnsiData.clear();
  Entry.WideData.clear();
  const TCvxColumnType Type = ColumnType(FieldNo);
  // Without a temporary file the value waits in memory as a small one does.
  if (Type != ctWideMemo && Size >= CVX_VALUE_SOURCE_SIZE && FRelation->TakesValueSources())
    Entry.Source = TCvxValueSpool::Create(Size, FRelation->Encryption());
  if (Entry.Source) {
    // The data goes to the spool, so the room of the emptied text is not needed alongside it.
    Entry.AnsiData.shrink_to_fit();
  } else if (Type == ctWideMemo) {
    // Size counts bytes, two to a character: 7 bytes make room for three characters.
    Entry.WideData.assign(static_cast<size_t>(Size / 2), u'\0');
  } else {
    Entry.AnsiData.assign(static_cast<size_t>(Size), '\0');
  }
  FBlobTransferFieldNo = 0;
  if (Size > 0) {
    FBlobTransferFieldNo = static_cast<int16_t>(FieldNo);
    FBlobTransferWriting = true;
    FBlobTransferLength = Size;
  }
  return 0;
}

// Start counts from the first byte of the stored form, so a blob's type word is written at 0.
// GetBlobChunk counts differently: there the type lies at -2.
int16_t TCvxAccessor::SetBlobChunk(int32_t Start, int32_t Size, const void* Data) {
  TCvxBlobData* Entry = FBlobTransferFieldNo > 0 ? FindPending(FBlobTransferFieldNo) : nullptr;
  if (!FBlobTransferWriting || !Entry || !ChunkFits(Start, Size, FBlobTransferLength))
    return Services()->SetLastError(kErrInvalidParameter, TkqFormatArgs{u"Start"});
  if (Entry->Source) {
    // A source of another kind can be read but not written, and is refused like a failed write.
    auto* Spool = dynamic_cast<TCvxValueSpool*>(Entry->Source.get());
    if (!Spool || !Spool->Write(Start, Data, Size))
      return Services()->SetLastError(3, TkqFormatArgs{FRelation->Name()});
  } else if (ColumnType(FBlobTransferFieldNo) == ctWideMemo) {
    // An odd length has one byte more than the characters hold. With Size 7 the value has three
    // characters, so a chunk of 7 bytes at 0 copies 6 and does not run past the end.
    const size_t Room = (Entry->WideData.size() - static_cast<size_t>(Start / 2)) * 2;
    std::memcpy(Entry->WideData.data() + Start / 2, Data, std::min(Room, static_cast<size_t>(Size)));
  } else {
    std::memcpy(Entry->AnsiData.data() + Start, Data, static_cast<size_t>(Size));
  }
  return 0;
}

// FBlobTransferBlock is not reset here, because InitSetBlob and SetMemo have already set it to 0.
void TCvxAccessor::DoneSetBlob() {
  FBlobTransferFieldNo = 0;
  FBlobTransferWriting = false;
  FBlobTransferLength = 0;
}

int16_t TCvxAccessor::GetBlobType(int32_t FieldNo) {
  // A pending value counts here on the work record alone; elsewhere the type comes from the stored
  // value.
  if (IsOnWorkRecord())
    if (const TCvxBlobData* Entry = FindPending(FieldNo)) return StoredBlobType(*Entry);
  TRelationLock Lock(*FRelation, TRelationLock::lkRead);
  if (!Lock.Held()) return Lock.Result();
  const int16_t Result = FRelation->GetBlobType(RecordPtr(), static_cast<int16_t>(FieldNo));
  // The error is reported by its positive number, while the caller still receives the negative
  // one.
  if (Result < 0) Services()->SetLastError(static_cast<int16_t>(-Result), TkqFormatArgs{FRelation->Name()});
  return Result;
}

// Answers bytes of the whole stored form. A pending blob of 10 bytes counts 10 here, type word
// included, where InitGetBlob answers 8; a wide memo counts two bytes a character.
int64_t TCvxAccessor::GetBlobSize(int32_t FieldNo) {
  if (const TCvxBlobData* Entry = FindPending(FieldNo)) {
    switch (ColumnType(FieldNo)) {
      case ctMemo:
      case ctBlob: return PendingSize(*Entry);
      case ctWideMemo: return 2 * static_cast<int64_t>(Entry->WideData.size());
      default: return -kErrUnknownType;
    }
  }
  TRelationLock Lock(*FRelation, TRelationLock::lkRead);
  if (!Lock.Held()) return Lock.Result();
  const int32_t Result = FRelation->GetBlobLength(RecordPtr(), static_cast<int16_t>(FieldNo));
  if (Result < 0) Services()->SetLastError(static_cast<int16_t>(-Result), TkqFormatArgs{FRelation->Name()});
  return Result;
}
