// TCvxAccessor: the cursor through which every layer above a relation reads,
// walks and writes records. Each accessor keeps its own position, access
// order, range, filter and bookmark list over one relation, which it does not
// own, and follows the relation's notifications as its listener. Used by one
// thread at a time; it has no lock of its own and takes the relation's locks.
// It is also the language's record-buffer switch and the expression trees'
// column source of its relation.
// Failures: moves, reads and edits answer engine results (0, or negative with
// the last error set); a refresh or an index that cannot be opened raises
// ECvxEngine, as the members say.
// Files: CvxAccessor.h, CvxAccessorImpl.h, CvxAccessor.cpp,
// CvxAccessorEditing.cpp, CvxAccessorNavigation.cpp, CvxAccessorRecords.cpp.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/CvxBookmarkList.h"
#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxDefinitions.h"
#include "engine/foundation/kqUtils.h"
#include "engine/tables/CvxRelationKeys.h"
#include "engine/tables/CvxDbInterfaces.h"
#include "engine/tables/CvxFulltextResult.h"
#include "engine/tables/CvxRelation.h"

class TCvxAccessor;

enum TCvxEditState : uint8_t { esBrowse, esAppend, esEdit };

// What TakeOver takes besides the position: tomIgnore only the current
// record, tomMove and tomCopy also the work record, access and range, with
// the bookmark list moved or copied.
enum TCvxTakeOverMode : uint8_t { tomIgnore, tomMove, tomCopy };

// Column pairs for copying records between relations: pair k (0-based) is
// source column FieldNos[0][k] and destination column FieldNos[1][k].
struct TCvxTransferVector {
  static constexpr int32_t MAX_PAIRS = 1000;
  int16_t Size = 0;
  std::array<std::array<int16_t, MAX_PAIRS>, 2> FieldNos{};
};

using TCvxRecordDeletedEvent =
    std::function<void(TCvxAccessor* Sender, int32_t DeletedRecordNo, int32_t MovedRecordNo)>;
using TCvxRelationChangedEvent = std::function<void()>;
// A record read from the relation into the current buffer, as it was read.
using TCvxRecordReadEvent = std::function<void(int32_t RecordNo, const uint8_t* Record)>;
using TCvxRelationEmptiedEvent = std::function<void()>;

// Positions: a record number >= 1, -1 before the first record, 0 after the
// last one or on a record being appended. Moves answer 0, -19 at the end of
// the access, or another negative engine code.
class TCvxAccessor : public TkqObjectWithInterfaces,
                     public IRelationListener,
                     public ICvpAccessor,
                     public ICvpColumnAccess,
                     public TCvxFieldSource {
 public:
  // A record read's answer for a record the relation does not hold.
  static constexpr int16_t kRecordNotRead = -19;
  // Zeroed buffers, record-number access before the first record, no work
  // record; registers with the relation. The buffers are those the relation
  // kept from its last dropped accessor where they fit.
  TCvxAccessor(TCvxRelation* Relation, const std::u16string& Tag);
  // A fresh accessor on Accessor's relation with an empty tag; only
  // IsUnidirectional is copied.
  static std::unique_ptr<TCvxAccessor> CreateClone(const TCvxAccessor& Accessor);
  // Unregisters from the relation and leaves its buffers to it.
  ~TCvxAccessor() override;

  // ---- Properties
  const std::u16string& Name() const { return FName; }
  void SetName(const std::u16string& Value) { FName = Value; }
  TCvxServices* Services() const { return FRelation->Services(); }
  bool ReadOnly() const { return FRelation->ReadOnly(); }
  bool IsUnidirectional() const { return FIsUnidirectional; }
  void SetIsUnidirectional(bool Value) { FIsUnidirectional = Value; }
  bool IsSequenced() const { return true; }
  TCvxRltnIdx RltnIdx() const { return FRelation->RltnIdx(); }
  TCvxRelation* Relation() const { return FRelation; }
  // The native order under record-number access, the index's definition
  // under index access, else nullptr.
  TCvxSortDef* CurrentSortDef() const;
  TCvxIndexNo CurrentIndexNo() const { return FCurrentIndexNo; }
  int32_t IndexInfoSize() const;
  TCvxAccessType AccessType() const { return FCurrentAccessType; }
  TCvxEditState EditState() const { return FCurrentEditState; }
  int32_t RecordNo() const { return FCurrentRecordNo; }
  // The buffer in use: the work buffer on the work record, else the current
  // buffer, refreshed when out of date. A refresh that failed raises its
  // error; a record that is not there raises nothing.
  uint8_t* RecordPtr() {
    if (IsOnWorkRecord()) return FWorkRecBuf;
    if (!FCurrentRecBufUpdated)
      if (const int16_t Read = UpdateRecBuf(); Read != 0 && Read != kRecordNotRead) RaiseReadFailure(Read);
    return FCurrentRecBuf;
  }
  // The same; a failed refresh raises the internal error.
  uint8_t* RecordPtrExc();
  TCvxLongIndexInfo* CurrentIndexInfoPtr() const { return Info(FCurrentIndexInfo); }
  TCvxBlobDataList& PendingBlobs() { return FPendingBlobs; }
  bool IsFiltered() const { return FFilter != nullptr; }
  TCvxBookmarkList& Bookmarks() const { return *FBookmarks; }
  const TCvxRecordDeletedEvent& OnRecordDeleted() const { return FOnRecordDeleted; }
  // A new callback is told of every deletion until its owner narrows the
  // numbers it needs.
  void SetOnRecordDeleted(TCvxRecordDeletedEvent Value) {
    FOnRecordDeleted = std::move(Value);
    OpenDeletionCallbackRange();
    NoteCallbacks();
  }
  // The record numbers whose deletion or move the deletion callback is told
  // of (IRelationListener::CallbackTakesNote): all, or From..To (none when
  // From > To), widened to take in RecNo.
  void OpenDeletionCallbackRange() {
    FCallbackFrom = INT32_MIN;
    FCallbackTo = INT32_MAX;
  }
  bool DeletionCallbackRangeOpen() const { return FCallbackFrom == INT32_MIN && FCallbackTo == INT32_MAX; }
  void NarrowDeletionCallbackRange(int32_t From, int32_t To) {
    FCallbackFrom = From;
    FCallbackTo = To;
  }
  void WidenDeletionCallbackRange(int32_t RecNo) {
    FCallbackFrom = std::min(FCallbackFrom, RecNo);
    FCallbackTo = std::max(FCallbackTo, RecNo);
  }
  const TCvxRelationChangedEvent& OnRelationChanged() const { return FOnRelationChanged; }
  void SetOnRelationChanged(TCvxRelationChangedEvent Value) {
    FOnRelationChanged = std::move(Value);
    NoteCallbacks();
  }
  const TCvxRelationEmptiedEvent& OnRelationEmptied() const { return FOnRelationEmptied; }
  void SetOnRecordRead(TCvxRecordReadEvent Value) { FOnRecordRead = std::move(Value); }
  void SetOnRelationEmptied(TCvxRelationEmptiedEvent Value) { FOnRelationEmptied = std::move(Value); }

  // ---- Access and moves

  // AccessId: an index number, 100 record order, 101 the bookmark list. An
  // index that cannot be opened raises code 95 and leaves the access as it was.
  void SetAccess(TCvxSortNo AccessId, bool Reverse);
  // Record order (type or IndexNo -1), the bookmarks (IndexNo -2) or the index.
  void SetAccess(TCvxAccessType AccessType, TCvxIndexNo IndexNo, bool Reverse) {
    if (AccessType == tatRecordNo || IndexNo == -1)
      SetAccess(static_cast<TCvxSortNo>(100), Reverse);
    else if (AccessType == tatBookmarks || IndexNo == -2)
      SetAccess(static_cast<TCvxSortNo>(101), Reverse);
    else
      SetAccess(static_cast<TCvxSortNo>(IndexNo), Reverse);
  }
  int16_t First();
  int16_t Last();
  int16_t Next();
  int16_t Prior();
  // Next repeated over the index keys after the current one of the same
  // bytes, in one call where the index can pass them (a forward index walk
  // without a filter, the current key strictly inside the range's upper
  // bound, so every key of its bytes is inside too); how many it stepped.
  int32_t SkipEqualKeys();
  // Delta 0 revalidates the position.
  int16_t MoveBy(int32_t Delta);
  // Raises the failure a move or a record read answered (Result: negative,
  // not the end of the records): the error its read recorded when that is
  // the last error, else the code itself with the relation's name.
  [[noreturn, gnu::noinline]] void RaiseReadFailure(int16_t Result) const;
  void ToBoT();
  // Range and filter are not consulted.
  int16_t GotoRecord(int32_t RecordNo);
  // GotoRecord without its check that the relation holds RecordNo (-1 up to
  // its highest record number): for a caller that knows it does.
  int16_t EnterRecord(int32_t RecordNo);
  // The record number reached, or a negative code.
  int32_t GotoSequenceNo(int32_t SequenceNo);
  // 1 on the record whose key equals the text, 0 when none does, -95 when the
  // index cannot be opened.
  int16_t LocateRecord(TCvxIndexNo IndexNo, const std::u16string& IndexString, char16_t Separator);
  // The first valid record at or after the key; 0 when none (position kept).
  int32_t LocateRecord2(TCvxIndexNo IndexNo, const TCvxLongIndexInfo& IndexInfo, int16_t IndexItemCount,
                        bool& Exact);
  // Goes to the first record of Accessor's walk that is valid here; without
  // Move, or when none is, the position is kept.
  bool FindFirstCommonRecord(TCvxAccessor& Accessor, bool Move);
  // Within the access, range and filter; IndexBuffer is the record's key in
  // the current index (used under index access only).
  bool IsValidRecord(int32_t RecordNo, uint8_t* RecBuffer, const TCvxLongIndexInfo* IndexBuffer);
  bool IsValidRecord();

  // ---- Ranges, filter, counts

  // Copies each given bound; nullptr clears it.
  void SetRange(TCvxIndexNo IndexNo, const TCvxLongIndexInfo* LowerBound, const TCvxLongIndexInfo* UpperBound);
  // Bounds from text: keys of index IndexNo, or record numbers; 0.
  int16_t SetRange(TCvxIndexNo IndexNo, const std::u16string& LowerBound, const std::u16string& UpperBound,
                   char16_t Separator);
  // Copies IndexInfoSize bytes of each bound into each given buffer.
  void GetRange(TCvxLongIndexInfo* LowerBound, TCvxLongIndexInfo* UpperBound) const;
  void ClearRange();
  bool HasRange() const;
  void SetFilter(std::unique_ptr<TCvxCondition> Filter);
  std::unique_ptr<TCvxCondition> ExchangeFilter(std::unique_ptr<TCvxCondition> Filter);
  // Switches to the index and range that Condition names for this relation.
  void SetBestAccess(TCvxCondition& Condition);
  // Scratch key Index (0-based), kept until the access changes.
  TCvxLongIndexInfo* GetIndexWorkInfo(int32_t Index);
  // -1 when a filtered or ranged count is not computed (10000 records or more).
  int32_t RecordCount();
  // -2 when it cannot be determined.
  int32_t SequenceNo();
  void Reset();
  void AddFullTextResult(std::unique_ptr<TCvxFulltextResult> FullTextResult);
  void ClearFullTextResults();
  TCvxFulltextResult* FullTextResult() const { return FFullTextResult.get(); }
  void BookmarksChanged();

  // ---- Record buffers

  int16_t UpdateRecBuf();
  void InvalidateRecBuf() { FCurrentRecBufUpdated = false; }
  // Goes to RecordNo as GotoRecord does and takes Record (RecordSize bytes)
  // as what reading it gives: for a caller that knows the record reads as it
  // did when it got these bytes, so that it is there (the relation's highest
  // record number is not asked). On the work record nothing is taken.
  int16_t TakeRecord(int32_t RecordNo, const uint8_t* Record);
  void GetRecord(uint8_t* RecBuffer);
  void SetRecord(const uint8_t* RecBuffer);
  // Evaluates expressions on a foreign buffer: the previous buffer is
  // answered and must be handed back to UnswitchRecBuffer.
  uint8_t* SwitchRecBuffer(uint8_t* RecBuffer) override;
  void UnswitchRecBuffer(uint8_t* RecBuffer) override;
  int16_t InitRecord(bool Preset);
  int32_t GetRecordId();
  int16_t GetRecordId(int32_t& RecordId);
  int16_t SetRecordId(int32_t RecordId);

  // ---- Values (FieldNo 1-based; DataType the caller's type of the value)

  const CvxData::TCvxDataType* GetDataType(int32_t ColumnNo) const;
  // The value bound to the column's place in the current buffer (empty for
  // memo, blob, relation and wide-memo columns); bound when asked for after
  // the buffer was set or switched, not at every switch.
  TCvxDataValue* GetField(int32_t FieldNo) {
    if (!FFieldsBound) BindFields();
    return &FFields.at(static_cast<size_t>(FieldNo - 1));
  }
  int16_t GetValue(int32_t FieldNo, TCvxDataValue& DataValue, const CvxData::TCvxDataType* DataType) override;
  int16_t SetValue(int32_t FieldNo, const TCvxDataValue& DataValue, const CvxData::TCvxDataType* DataType) override;
  const CvxData::TCvxDataType* GetColumnDataType(int16_t ColumnNo) override {
    return GetDataType(static_cast<int32_t>(ColumnNo));
  }
  int16_t PutFieldValue(int32_t FieldNo, const TCvxDataValue& Value, const CvxData::TCvxDataType* DataType);
  // Value in the column's own type; answers 1 unless Test is 3 (then the read's result).
  int16_t GetFieldValue(int16_t Test, int32_t FieldNo, TCvxDataValue& Value);
  // 1 for a value, 0 for null (for long columns: an empty text), or negative.
  int16_t GetAsString(int32_t FieldNo, std::string& S);
  int16_t GetAsString(int32_t FieldNo, std::u16string& S);
  int16_t SetAsStringA(int32_t FieldNo, const std::string& S, bool Undefined);
  int16_t SetAsStringW(int32_t FieldNo, const std::u16string& S, bool Undefined);
  // False for null.
  bool ReadInt32(int32_t FieldNo, int32_t& Value);
  void WriteInt32(int32_t FieldNo, int32_t Value, bool IsNull);

  // ---- Memo, blob and wide-memo values. A blob's stored form is its 2-byte
  // little-endian type followed by the data. MaxLen < 0: no limit.

  int16_t GetMemo(int32_t FieldNo, std::string& Memo, int32_t MaxLen);
  int16_t GetBlob(int32_t FieldNo, std::string& Data, int32_t MaxLen);
  // MaxLen in characters.
  int16_t GetWideMemo(int32_t FieldNo, std::u16string& Memo, int32_t MaxLen);
  int16_t SetMemo(int32_t FieldNo, std::string_view Memo);
  int16_t SetBlob(int32_t FieldNo, std::string_view Data);
  int16_t SetWideMemo(int32_t FieldNo, const std::u16string& Memo);
  // Starts a reading transfer: the length in bytes (a blob's without its
  // type, which goes to BlobType), 0 when empty, or negative.
  int32_t InitGetBlob(int32_t FieldNo, int32_t MaxSize, int16_t& BlobType);
  // Chunks must lie within the transfer; others are refused with error 49.
  int16_t GetBlobChunk(int32_t Start, int32_t Size, void* Data);
  void DoneGetBlob();
  // Sizes the pending value; Size > 0 starts a writing transfer. A memo or
  // blob value of CVX_VALUE_SOURCE_SIZE bytes or more waits in a temporary
  // file (TCvxValueSpool) when the relation takes value sources.
  int16_t InitSetBlob(int32_t FieldNo, int32_t Size);
  int16_t SetBlobChunk(int32_t Start, int32_t Size, const void* Data);
  void DoneSetBlob();
  bool HasPendingBlob(int32_t FieldNo);
  int16_t GetBlobType(int32_t FieldNo);
  int64_t GetBlobSize(int32_t FieldNo);

  // ---- Editing

  int16_t Append();
  int16_t AppendDuplicate();
  int16_t AppendRecord();
  int16_t Edit();
  int16_t Post();
  void Cancel();
  int16_t DeleteRecord();
  int16_t ReplaceRecord(const uint8_t* OrigRecBuffer);
  int16_t WriteTo(int32_t RecordNo);

  // ---- Copying between accessors

  int16_t AssignRecordFrom(TCvxAccessor& Source, bool CopyRecordId);
  int16_t AssignRecordFrom(TCvxAccessor& Source, const TCvxTransferVector& Mapping, bool CopyRecordId);
  int16_t TransferRecordFrom(TCvxAccessor& Source, const TCvxTransferVector& Mapping);
  // Both accessors on the same relation.
  void TakeOver(TCvxAccessor& Accessor, TCvxTakeOverMode Mode);

  // ---- Bookmark lists

  // Appends every record of this accessor's walk that satisfies Condition
  // (and is valid for ReferenceAccessor when given).
  void AppendBookmarks(TCvxCondition& Condition, TCvxAccessor* ReferenceAccessor, TCvxBookmarkList& Bookmarks);
  void RemoveBookmarks(TCvxCondition& Condition, TCvxBookmarkList& Bookmarks);
  // Deletes from Bookmarks every record that does not satisfy Condition.
  void IntersectBookmarks(TCvxCondition& Condition, TCvxBookmarkList& Bookmarks);
  void SetBookmarks(std::unique_ptr<TCvxBookmarkList> Bookmarks);
  std::unique_ptr<TCvxBookmarkList> ExchangeBookmarks(std::unique_ptr<TCvxBookmarkList> Bookmarks);
  // By an index expression, or by record number when SortOrder is empty.
  void SortBookmarks(const std::u16string& SortOrder);

  // ---- Saved states on the session's save stack; pushes and pops pair.

  void Push();
  void Pop();
  // Drops the state that Push leaves on Stack, for an accessor that is gone.
  static void DiscardState(TCvxStack& Stack);

  // ---- TCvxFieldSource (the column source of the expression trees)

  TCvxRltnIdx GetRltnIdx() const override { return RltnIdx(); }
  const CvxData::TCvxDataType* GetDataType(int16_t FieldNo) const override {
    return GetDataType(static_cast<int32_t>(FieldNo));
  }
  // A failed read raises it as ECvxEngine.
  void GetValue(int16_t FieldNo, TCvxDataValue& Value, const CvxData::TCvxDataType* DataType) override;
  const uint8_t* FieldBytes(int16_t FieldNo, const CvxData::TCvxDataType*& Type) override;
  bool ReadMemoText(int16_t FieldNo, std::string& Text) override;
  int16_t PutFieldValue(int16_t FieldNo, const TCvxDataValue& Value, const CvxData::TCvxDataType* DataType) override {
    return PutFieldValue(static_cast<int32_t>(FieldNo), Value, DataType);
  }
  int16_t PutInteger(int16_t FieldNo, int64_t Value) override;

  // ---- IRelationListener

  std::u16string GetTag() override { return FTag; }
  void RecordDeleted(int32_t DeletedRecordNo, int32_t MovedRecordNo) override;
  void RecordRewritten(int32_t RecordNo) override;
  void RelationChanged() override;
  void RelationEmptied() override;
  void CanRemoveIndex(TCvxIndexNo IndexNo, bool& Allowed) override;
  void IndexRemoved(TCvxIndexNo IndexNo) override;
  bool IsEditingRecord(int32_t RecordNo) override;

 private:
  using TKeyBlock = std::vector<uint8_t>;
  static TCvxLongIndexInfo* Info(const TKeyBlock& Block) {
    return reinterpret_cast<TCvxLongIndexInfo*>(const_cast<uint8_t*>(Block.data()));
  }

  // Navigation helpers (CvxAccessorNavigation.cpp).
  void ResizeKeyBlocks();
  // ResizeKeyBlocks to Size bytes (KeyBlockSize of the access) without
  // forgetting the bound tests: for a new accessor, which has none, and for
  // a change of access that forgets them itself.
  void SizeKeyBlocks(size_t Size);
  // The key blocks' size under the current access: IndexInfoSize, at least 4.
  size_t KeyBlockSize() const;
  // Gives the current key and the bounds Size bytes: a block of another size
  // is swapped with the one kept from the last change of size, which is
  // resized only when it does not fit either.
  void FitKeyBlocks(size_t Size);
  void ChangeAccess(TCvxAccessType AccessType, TCvxIndexNo IndexNo, bool Reverse);
  TCvxIndexFile* CurrentIndexFile() const;
  // The current index's file, opened where it is not (raises where it
  // cannot be opened, as CheckIndexOpen).
  TCvxIndexFile& OpenedIndexFile();
  void ComputeCurrentKey();
  void BecomeCurrent(int32_t RecordNo);
  int16_t RawFirst();
  int16_t RawLast();
  int16_t RawNext();
  int16_t RawPrior();
  int16_t RawFirstIndex();
  int16_t RawLastIndex();
  int16_t RawStepIndex(bool Forward);
  // Key has the bytes of the last key found strictly inside the bound of
  // that direction.
  bool KnownInside(const TCvxLongIndexInfo& Key, bool Forward, const TCvxSortDef& Def) const;
  // FBoundLess prepared for Def, when Def is of its shape.
  bool NumberBoundLess(const TCvxSortDef& Def) { return FBoundLess.Serves(Def) || PrepareNumberBoundLess(Def); }
  bool PrepareNumberBoundLess(const TCvxSortDef& Def);
  // Drops what the bound tests keep of an index definition (the passed
  // bounds, FBoundLess), for a changed relation.
  void ForgetBoundTests();
  // For a new access: the passed bounds go; what was worked out from an
  // index's definition (FBoundLess, the whole-column note) stays while no
  // index was made, dropped or read in since, as the same definition then
  // still stands at the same place.
  void ForgetAccessTests();
  int16_t RawStepBookmarks(bool Forward);
  int16_t StepForward() { return FReverse ? RawPrior() : RawNext(); }
  int16_t StepBackward() { return FReverse ? RawNext() : RawPrior(); }
  int16_t MoveFiltered(bool Forward);
  // MoveFiltered under a filter: the start is kept for going back to it.
  [[gnu::noinline]] int16_t MoveFilteredKeepingStart(bool Forward);
  int16_t MoveFilteredFrom(bool Forward, int32_t StartRecordNo, int32_t StartSequenceNo, const TKeyBlock& StartKey);
  int16_t FilterTest();
  bool EvaluateFilter(uint8_t* RecBuffer);
  bool InRange(const TCvxLongIndexInfo& Key);
  // InRange for a key of the open index of definition Def: a number index's
  // bounds are compared as BeyondBound compares them.
  bool InRange(const TCvxLongIndexInfo& Key, const TCvxSortDef& Def);
  bool BeyondBound(const TCvxLongIndexInfo& Key, bool Forward, const TCvxSortDef& Def);
  int32_t CountByWalking();
  int32_t WalkToSequenceNo(int32_t SequenceNo);
  void RepositionAfterDelete(int32_t DeletedRecordNo);
  void RecordsMovedDown(int32_t DeletedRecordNo);

  // Record helpers (CvxAccessorRecords.cpp).
  void BindFields();
  // The current buffer holds the current record as read: its index key.
  int16_t RecordTaken();
  // After an index step onto the current record: its key as the index gave
  // it is the one RecordTaken would lay from the record, where Def keys one
  // whole column and the records are as they were at the step.
  void NoteKeyFromIndex(const TCvxSortDef& Def);
  // UpdateRecBuf's rarer ends: no record at the position (an empty record
  // shown), and a read refused (a positive code recorded as the last error).
  [[gnu::noinline]] int16_t ShowNoRecord();
  [[gnu::noinline]] int16_t ReadRefused(int16_t Read);
  // GetAsString of a memo, blob or wide-memo column.
  [[gnu::noinline]] int16_t GetLongAsString(int32_t FieldNo, TCvxColumnType Type, std::u16string& S);
  bool IsOnWorkRecord() const { return FCurrentRecordNo >= 0 && FCurrentRecordNo == FWorkRecordNo; }
  TCvxColumnType ColumnType(int32_t FieldNo) const { return FRelation->GetDataType(FieldNo); }
  static bool IsLongColumn(TCvxColumnType Type) { return Type == ctMemo || Type == ctBlob || Type == ctWideMemo; }
  TCvxBlobData* FindPending(int32_t FieldNo);
  TCvxBlobData& ClaimPending(int32_t FieldNo);
  void ReleasePending(TCvxBlobData& Entry);
  // Empties the pending values, keeping one text room in FSpareText.
  void ClearPending();
  bool ChunkFits(int32_t Start, int32_t Size, int32_t Length) const;
  // The transfer length and blob type of the stored value at BlockIdx,
  // or a negative code.
  int32_t StoredLength(int32_t FieldNo, int32_t BlockIdx, int16_t& BlobType);
  int16_t GetTypeOnlyBlob(int32_t FieldNo, std::string& Data, int32_t MaxLen);
  // GetMemo of a stored value without limit.
  int16_t GetStoredMemo(int32_t FieldNo, std::string& Memo);
  int16_t GetLongValue(int32_t FieldNo, TCvxDataValue& DataValue, const CvxData::TCvxDataType* DataType);
  int16_t SetLongValue(int32_t FieldNo, const TCvxDataValue& DataValue, const CvxData::TCvxDataType* DataType);

  // Editing helpers (CvxAccessorEditing.cpp).
  void EndWorkRecord();
  // Every change of the edit state goes through here, so that the relation
  // counts the accessors in their edit state.
  void SetEditState(TCvxEditState State);
  int16_t InitWorkRecord();
  int16_t CopyDuplicateColumns(const uint8_t* Duplicate);
  int16_t CopyColumn(int32_t Destination, TCvxAccessor& Source, int32_t SourceField);
  int16_t TransferColumn(int32_t Destination, TCvxAccessor& Source, int32_t SourceField);
  // Walks this accessor's records under a read lock, calling Visit (record
  // number, whether Condition holds) for each; ends in record-number access.
  template <typename Visit>
  void WalkCondition(TCvxCondition& Condition, Visit&& Step);

  // The callbacks a record note calls, for the relation's test whether the
  // note is needed.
  void NoteCallbacks() {
    FDeletionCallback = static_cast<bool>(FOnRecordDeleted);
    FChangeCallback = static_cast<bool>(FOnRelationChanged);
  }

  // FCurrentRecordNo, FCurrentSequenceNo, FWorkRecordNo and FBookmarks (the
  // list in use: the owned one, or a caller's list during IntersectBookmarks)
  // are kept in IRelationListener.
  TCvxRelation* FRelation;
  std::u16string FName;
  std::u16string FTag;
  bool FIsUnidirectional = false;
  TCvxAccessType FCurrentAccessType = tatRecordNo;
  TCvxIndexNo FCurrentIndexNo = -1;
  bool FReverse = false;
  std::unique_ptr<TCvxCondition> FFilter;
  std::unique_ptr<TCvxBookmarkList> FOwnBookmarks;
  std::unique_ptr<TCvxFulltextResult> FFullTextResult;
  TKeyBlock FRangeLowerBound;
  TKeyBlock FRangeUpperBound;
  // Per walking direction (forward, back, in TWalkParts), the last key found
  // strictly inside the range's bound there, with that bound and the index's
  // definition: a key of the same bytes is inside as well, so a run of equal
  // keys is compared with the bound once.
  struct TPassedBound {
    const TCvxSortDef* Def = nullptr;
    TKeyBlock Bound;
    TKeyBlock Key;
  };
  // The bounds' comparison for an index of one number level, which costs
  // less than the passed-bound test; FBoundLessTried is the definition last
  // asked for it, so that another index's is asked once.
  TCvxNumberKeyLess FBoundLess;
  const TCvxSortDef* FBoundLessTried = nullptr;
  // The index slot count (IndexSlotEditCount) when the definitions kept by
  // FBoundLessTried and FKeyFromIndex were last asked.
  uint64_t FDefsAskedAt = 0;
  bool FCurrentRecBufUpdated = false;
  // The owned current and work buffers, one after the other in one block of
  // twice FRecBufSize. FCurrentRecBuf is the owned one unless a caller
  // switched in its own.
  std::unique_ptr<uint8_t[]> FOwnRecBufs;
  size_t FRecBufSize = 0;
  uint8_t* FCurrentRecBuf;
  std::vector<TCvxDataValue> FFields;
  bool FFieldsBound = false;  // FFields bound to FCurrentRecBuf
  int32_t FWorkRecordId = 0;
  uint8_t* FWorkRecBuf;
  TCvxBlobDataList FPendingBlobs;
  int32_t FSavedRecordNo = -1;
  TCvxEditState FCurrentEditState = esBrowse;
  TKeyBlock FCurrentIndexInfo;
  // The key a move starts from, kept for going back; reused from move to
  // move so that a step costs no allocation (a nested move takes its own).
  TKeyBlock FMoveStartKey;
  bool FMoving = false;
  // What only index walks, work keys and changes of the key size use, made
  // at the first such use: an accessor made to read a result in record order
  // makes, and frees, none of it.
  struct TWalkParts {
    TPassedBound PassedBound[2];
    // The current key and the two bounds as they were at the other size: a
    // statement that switches between record and index order at every run
    // swaps them back in instead of growing a block.
    std::array<TKeyBlock, 3> OtherSizeBlocks;
    std::vector<TKeyBlock> SortInfoWorkBuffers;
    // The count of key size changes each work block was zeroed at.
    std::vector<uint64_t> WorkBlocksMade;
    // The key an index step started from.
    TKeyBlock StepStartKey;
  };
  std::unique_ptr<TWalkParts> FWalkParts;
  TWalkParts& WalkParts() { return FWalkParts ? *FWalkParts : MakeWalkParts(); }
  TWalkParts& MakeWalkParts();
  // Counts the key size changes.
  uint64_t FKeyBlocksMade = 0;
  // The record an index move last delivered the current key for (0: none),
  // with the relation's record stamp after the move and the key blocks'
  // count then; the definition last asked whether it keys one whole column
  // (kept as FDefsAskedAt tells), and where the relation keeps its stamp
  // (nil: it keys none or the relation keeps no stamp).
  struct TKeyFromIndex {
    int32_t RecordNo = 0;
    uint64_t Stamp = 0;
    uint64_t BlocksMade = 0;
    const TCvxSortDef* Def = nullptr;
    const uint64_t* StampAt = nullptr;
  };
  TKeyFromIndex FKeyFromIndex;
  int16_t FBlobTransferFieldNo = 0;
  bool FBlobTransferWriting = false;
  // Length of the value the transfer in progress may touch.
  int32_t FBlobTransferLength = 0;
  // A reading transfer of a stored value without a pending entry reads its
  // pieces from this first block of the relation's block file.
  int32_t FBlobTransferBlock = 0;
  // The text a memo is read into on its way into a value, kept from row to
  // row so that reading one costs no allocation (a long one's room is not).
  std::string FMemoText;
  // The text room of a pending value let go, for the next one to take (a
  // long one's room is not kept), so that a row's memo costs no allocation.
  std::string FSpareText;
  TCvxRecordDeletedEvent FOnRecordDeleted;
  TCvxRelationChangedEvent FOnRelationChanged;
  TCvxRelationEmptiedEvent FOnRelationEmptied;
  TCvxRecordReadEvent FOnRecordRead;
};
