// TCvxVirtualRelation: a table of the session opened a second time under
// another name. It has its own relation index, columns, record buffer and
// listeners, and forwards everything that touches stored data, indexes and
// locks to its base relation, whose notifications it relays to its own
// listeners. Owned by the catalog; the base relation must outlive it. Used on
// the session's thread; all lock traffic is the base relation's.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/kqUtils.h"
#include "engine/tables/CvxRelation.h"

class TCvxBaseTable;

// The listener side of a virtual relation, kept apart so that its
// IndexRemoved does not take the place of the relation's own operation of
// that name.
class TCvxRelationRelay : public IRelationListener {
 public:
  void IndexRemoved(TCvxIndexNo IndexNo) final { RelayIndexRemoved(IndexNo); }

 protected:
  ~TCvxRelationRelay() = default;
  virtual void RelayIndexRemoved(TCvxIndexNo IndexNo) = 0;
};

class TCvxVirtualRelation : public TCvxRelation, public TCvxRelationRelay, public TkqObjectWithInterfaces {
 public:
  using TCvxRelation::GetBlobLength;
  using TCvxRelation::GetBlobType;
  using TCvxRelation::GetMemoLength;
  using TCvxRelation::ReadBlobData;
  using TCvxRelation::ReadBlobDataWide;
  using TCvxRelation::ReadMemoString;

  // Registers itself as a listener of BaseRelation, which it does not own.
  TCvxVirtualRelation(TCvxServices* Services, const std::u16string& Name, TCvxRelation* BaseRelation);
  // Unregisters from the base relation.
  ~TCvxVirtualRelation() override;

  TCvxRelation* BaseRelation() const { return FBaseRelation; }

  // ---- Operations of its own
  bool Active() override { return FIsOpen; }
  std::u16string FullName() override { return FName; }
  std::u16string Name() override { return FName; }
  // Clones the base relation's columns and takes over its rights and system
  // index numbers; the memo, blob and calculation summaries stay cleared.
  int16_t OpenTableFiles(bool Force) override;
  // -82 without recording: indexes are registered through the base relation.
  int16_t InitIndex(const std::u16string& IndexName, TCvxSortDef* IndexDef) override;
  int16_t Setup(bool Force) override;
  // Leaves the base relation open.
  int16_t Close() override;

  // ---- Forwarded to the base relation
  bool ReadOnly() override;
  bool Exclusive() override;
  int16_t Level() override;
  int32_t RecordSize() override;
  int32_t RecordCount() override;
  int32_t ConstraintCount() override;
  TCvxCheckDef* GetConstraint(int32_t Index) override;
  int32_t IntegrityRuleCount() override;
  TCvxForeignKeyDef* GetIntegrityRule(int32_t Index) override;
  int16_t FirstIndexNo() override;
  int16_t LastIndexNo() override;
  int16_t IndexCount() override;
  TCvxIndexFile* GetIndexFile(TCvxIndexNo Index) override;
  int16_t BeginRead(bool Wait) override;
  int16_t BeginUpgrade(bool Wait) override;
  int16_t BeginWrite(bool Wait) override;
  int16_t BeginExclusive() override;
  int16_t NewIndex(const std::u16string& IndexName, TCvxSortDef* IndexDef, int32_t Capacity,
                   const TCvxProgressFunc& ProgFun) override;
  void RemoveInd(TCvxIndexNo IndexNo) override;
  std::u16string CalcIndexFileName(const std::u16string& IndexName) override;
  void IndexAdded() override;
  TkqFileSystem* GetIndexFileSystem(TCvxIndexKind Kind) override;
  int32_t GetBlobLength(int16_t FieldNo, int32_t BlockIdx) override;
  int32_t GetMemoLength(int16_t FieldNo, int32_t BlockIdx) override;
  int16_t ReadMemoString(int16_t FieldNo, int32_t BlockIdx, int32_t MaxLen, bool SupressCrLf,
                         std::string& MemoStr) override;
  int16_t GetBlobType(int16_t FieldNo, int32_t BlockIdx) override;
  int16_t ReadBlobData(int16_t FieldNo, int32_t BlockIdx, std::string& BlobData) override;
  int16_t ReadBlobDataWide(int16_t FieldNo, int32_t BlockIdx, std::u16string& BlobData) override;
  int16_t ReadValuePiece(int16_t FieldNo, int32_t BlockIdx, int64_t Start, int32_t Size, void* Dest) override;
  TCvxSortDef* GetNativeSortDef() override;
  int16_t Check(TCvxRelation* ReportRelation, const TCvxProgressFunc& ProgFun) override;
  bool CanRealDelete() override;
  int32_t ClearDat() override;
  int16_t Flush(bool NewFileSize) override;
  void Undo() override;
  std::u16string GetBlobBaseDir(int16_t FieldNo) override;
  int16_t GetBaseField(int16_t AFieldNo, std::u16string& TableName, std::u16string& ColumnName) override;
  int32_t GetCapacity() override;
  void MoveIndex(TCvxIndexNo IndexNoFrom, TCvxIndexNo IndexNoTo) override;
  int16_t FindFirstIndexInfo(TCvxIndexNo IndexNo, TCvxLongIndexInfo& Value) override;
  int16_t FindNextIndexInfo(TCvxIndexNo IndexNo, TCvxLongIndexInfo& Value) override;
  int16_t FindLastIndexInfo(TCvxIndexNo IndexNo, TCvxLongIndexInfo& Value) override;
  int16_t FindPrevIndexInfo(TCvxIndexNo IndexNo, TCvxLongIndexInfo& Value) override;
  int32_t GetFirstRecordNo() override;
  int32_t GetNextRecordNo(int32_t RecNo) override;
  int32_t GetPrevRecordNo(int32_t RecNo) override;
  int32_t GetLastRecordNo() override;
  int16_t SetAutoNum(const uint8_t* RecBuffer) override;
  int16_t AdjustRecordId(const uint8_t* RecBuffer) override;
  void CancelAutoNum(int32_t RecordId) override;
  int16_t ReadRecord(int32_t RecNo, uint8_t* RecBuffer) override;
  bool RecordStamp(uint64_t& Stamp) override { return FBaseRelation->RecordStamp(Stamp); }
  const uint64_t* RecordStampAt() override { return FBaseRelation->RecordStampAt(); }
  bool ReadsAsUnder(uint64_t Stamp) override;
  bool ReadHeldAlready() const override;
  bool HoldsWriteLock() const override { return FBaseRelation->HoldsWriteLock(); }
  int16_t InitRecord(uint8_t* RecBuffer, bool Preset) override;
  int32_t AppendRecord(const uint8_t* RecBuffer, const TCvxBlobDataList& Blobs) override;
  int16_t ReplaceRecord(const uint8_t* RecBuffer, const uint8_t* OrigRecBuffer, const TCvxBlobDataList& Blobs,
                        int32_t RecNo) override;
  int16_t DeleteRecord(const uint8_t* RecBuffer, int32_t RecNo) override;
  int16_t BerechneFormeln(uint8_t* ARecordPtr, TCvxCalculationPurposes Purposes) override;
  int32_t ReadNextRecordId() override;
  int16_t WriteMemoString(uint8_t* ARecordPtr, int32_t FieldNo, const std::string& MemoStr) override;
  int16_t WriteBlobData(uint8_t* ARecordPtr, int32_t FieldNo, const std::string& BlobData) override;
  int16_t WriteBlobDataWide(uint8_t* ARecordPtr, int32_t FieldNo, const std::u16string& BlobData) override;
  int16_t DoGetLinkString(int32_t RecordId, std::u16string& Str) override;
  TCvxSortNo FindIndex(const TCvxSortDef& IndexDef, TCvxIndexFindOptions Options, bool& Reverse) override;
  int16_t FindFtIndexNo(const TCvxColumnNoList& ColumnNos) override;
  std::u16string GetRealIndexName(const std::u16string& IndexName) override;
  int16_t GetFullTextIndexNo(const std::u16string& IndexName) override;
  int16_t SearchFullText(const TCvxColumnNoList& Columns, const std::u16string& SearchExpression,
                         TCvxFulltextResult* FulltextResult, int16_t Mode,
                         const TCvxProgressFunc& ProgressFun) override;
  int16_t NetUsers() override;
  int16_t CountReadLocks() override;
  int16_t CountWriteLocks() override;
  int16_t CheckUpdate() override;
  int16_t EndRead() override;
  int16_t EndUpgrade() override;
  int16_t EndWrite() override;
  int16_t EndExclusive() override;
  int16_t CheckEdit(int32_t RecordNo, IRelationListener* ExcludedAccessor) override;
  int16_t SwitchEdit(int32_t RecNoFrom, int32_t RecNoTo) override;
  int16_t EndEdit(int32_t RecordNo) override;
  void CountEditingAccessor(int32_t Change) override;
  void UpdateTable(int64_t TableChangeCount, int32_t RecordCount, int16_t IndexCount) override;
  // ---- As a listener of the base relation: relayed to the own listeners
  // (a relation tells the listeners of its relays their deletion and
  // rewrite notes itself, as these two would)
  std::u16string GetTag() override;
  void RecordDeleted(int32_t DeletedRecNo, int32_t MovedRecNo) final;
  void RecordRewritten(int32_t RecNo) final;
  void RelationChanged() override;
  void RelationEmptied() override;
  void CanRemoveIndex(TCvxIndexNo IndexNo, bool& Allowed) override;
  // True as soon as one own listener has the record in edit.
  bool IsEditingRecord(int32_t RecNo) override;

 protected:
  void RelayIndexRemoved(TCvxIndexNo IndexNo) override;

 private:
  // A listener may leave the list while it is told, so the list is copied
  // first: on the stack when short.
  template <typename F>
  void Relay(F&& Notify) {
    constexpr size_t kOnStack = 8;
    if (const size_t Count = FClientAccessors.size(); Count <= kOnStack) {
      std::array<IRelationListener*, kOnStack> Listeners;
      std::copy(FClientAccessors.begin(), FClientAccessors.end(), Listeners.begin());
      for (size_t I = 0; I < Count; ++I) Notify(*Listeners[I]);
      return;
    }
    const std::vector<IRelationListener*> Listeners = FClientAccessors;
    for (IRelationListener* Listener : Listeners) Notify(*Listener);
  }

  bool FIsOpen = false;
  std::u16string FName;
  TCvxRelation* FBaseRelation;
  // The base relation when it is a base table and no other kind: the read
  // locks taken for every row read call its own operations directly, their
  // fast parts inline, instead of through the virtual call. Nil otherwise.
  TCvxBaseTable* FBaseTable;
};
