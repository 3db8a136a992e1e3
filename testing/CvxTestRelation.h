// A relation over records held in memory, for the tests of the relation's
// own operations: columns are added by the test, records live in a vector,
// locks are counted, and the storage can be made to fail on open or close.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/CvxDataString.h"
#include "engine/foundation/kqStrUtils.h"
#include "engine/tables/CvxRelation.h"

// Public fields steer the results and expose the state, so a test adds columns, opens the relation
// and then looks at or changes Records, Blocks and the lock counters directly. Operations without
// a meaning in memory report success and do nothing. The using declarations keep the base class's
// overloads of those names callable, which the overrides below would otherwise hide.
class TTestRelation : public TCvxRelation {
 public:
  using TCvxRelation::GetBlobLength;
  using TCvxRelation::GetBlobType;
  using TCvxRelation::GetMemoLength;
  using TCvxRelation::ReadBlobData;
  using TCvxRelation::ReadBlobDataWide;
  using TCvxRelation::ReadMemoString;

  TTestRelation(TCvxServices* Services, std::u16string FullName, int16_t Level)
      : TCvxRelation(Services), FFullName(std::move(FullName)), FLevel(Level) {}

  // Appends a column of that data type; the definition class follows the type.
  TCvxColumnDef& AddColumn(const std::u16string& Name, const CvxData::TCvxDataType* Type, uint16_t Options = 0) {
    // The definitions list owns the new definition; the caller gets a reference to set further
    // properties on it.
    int32_t Index = FColumnDefs->Add(Name, Type, Options);
    return *FColumnDefs->GetColumnDef(Index);
  }
  TCvxColumnDef& AddColumn(std::unique_ptr<TCvxColumnDef> Def) {
    int32_t Index = FColumnDefs->Add(std::move(Def));
    return *FColumnDefs->GetColumnDef(Index);
  }
  // A zeroed record buffer of RecordSize bytes.
  std::vector<uint8_t> NewBuffer() { return std::vector<uint8_t>(static_cast<size_t>(RecordSize()), 0); }

  // ---- what the tests steer and watch
  int16_t OpenResult = 0;
  // Any value but 0 makes closing report it and leaves the relation active.
  int16_t CloseResult = 0;
  bool IsActive = false;
  // Read locks held now; BeginRead raises it and EndRead lowers it.
  int32_t ReadLocks = 0;
  // Read locks granted in total, never lowered here: after begin, end, begin it is 2 while
  // ReadLocks is 1.
  int32_t ReadLocksTaken = 0;
  // Only a negative value has an effect: BeginRead then returns it and counts nothing.
  int16_t BeginReadResult = 0;
  // Record number n is element n - 1. An element put in directly should have RecordSize bytes, as
  // AppendRecord makes them.
  std::vector<std::vector<uint8_t>> Records;
  std::vector<std::unique_ptr<TCvxCheckDef>> Constraints;
  // Texts of the memo and blob blocks by block index.
  std::vector<std::string> Blocks{std::string()};
  std::u16string LinkString = u"linked";

  bool Active() override { return IsActive; }
  bool ReadOnly() override { return false; }
  bool Exclusive() override { return false; }
  std::u16string FullName() override { return FFullName; }
  std::u16string Name() override { return ExtractFileBaseName(FFullName); }
  int16_t Level() override { return FLevel; }
  // Without columns the size is 0 and the definitions are not asked.
  int32_t RecordSize() override { return FColumnDefs->Count() ? FColumnDefs->RecordSize() : 0; }
  int32_t RecordCount() override { return static_cast<int32_t>(Records.size()); }
  int32_t ConstraintCount() override { return static_cast<int32_t>(Constraints.size()); }
  TCvxCheckDef* GetConstraint(int32_t Index) override { return Constraints.at(Index).get(); }
  int32_t IntegrityRuleCount() override { return 0; }
  TCvxForeignKeyDef* GetIntegrityRule(int32_t) override { return nullptr; }
  int16_t OpenTableFiles(bool) override {
    // A negative result fails before anything is set up, so the relation stays inactive. A
    // positive one still opens the table and is handed to the caller at the end.
    if (OpenResult < 0) return OpenResult;
    ScanColumnDefs();
    AllocRecBuffer();
    IsActive = true;
    return OpenResult;
  }
  int16_t CloseTableFiles() override {
    // Stricter than opening: a positive result also keeps the relation active.
    if (CloseResult == 0) IsActive = false;
    return CloseResult;
  }
  int16_t InitIndex(const std::u16string&, TCvxSortDef*) override { return 0; }
  // There are never index files here, so code under test has to manage without them.
  TCvxIndexFile* GetIndexFile(TCvxIndexNo) override { return nullptr; }
  int16_t BeginRead(bool) override {
    if (BeginReadResult < 0) return BeginReadResult;
    ++ReadLocks;
    ++ReadLocksTaken;
    return 0;
  }
  int16_t BeginUpgrade(bool) override { return 0; }
  int16_t BeginWrite(bool) override { return 0; }
  int16_t BeginExclusive() override { return 0; }
  int16_t NewIndex(const std::u16string&, TCvxSortDef*, int32_t, const TCvxProgressFunc&) override { return 0; }
  void RemoveInd(TCvxIndexNo) override {}
  // Lengths are in bytes; an unknown block index gives 0, as Block answers with an empty text.
  int32_t GetBlobLength(int16_t, int32_t BlockIdx) override { return static_cast<int32_t>(Block(BlockIdx).size()); }
  int32_t GetMemoLength(int16_t, int32_t BlockIdx) override { return static_cast<int32_t>(Block(BlockIdx).size()); }
  int16_t ReadMemoString(int16_t, int32_t BlockIdx, int32_t MaxLen, bool, std::string& MemoStr) override {
    // Cuts to at most MaxLen bytes; a shorter text comes back whole. A negative MaxLen becomes a
    // huge size and so sets no limit.
    MemoStr = Block(BlockIdx).substr(0, static_cast<size_t>(MaxLen));
    return 0;
  }
  // Derived from the index, block 3 giving 103, so a test can tell which block was asked for.
  int16_t GetBlobType(int16_t, int32_t BlockIdx) override { return static_cast<int16_t>(BlockIdx + 100); }
  int16_t ReadBlobData(int16_t, int32_t BlockIdx, std::string& BlobData) override {
    BlobData = Block(BlockIdx);
    return 0;
  }
  int16_t ReadBlobDataWide(int16_t, int32_t BlockIdx, std::u16string& BlobData) override {
    const std::string& S = Block(BlockIdx);
    // Widens byte by byte without decoding, so ASCII text keeps its characters while a UTF-8
    // sequence would become several units.
    BlobData.assign(S.begin(), S.end());
    return 0;
  }
  TCvxSortDef* GetNativeSortDef() override { return nullptr; }
  int16_t Check(TCvxRelation*, const TCvxProgressFunc&) override { return 0; }
  bool CanRealDelete() override { return true; }
  int32_t ClearDat() override {
    // Only the records go; Blocks and the lock counters keep their contents.
    Records.clear();
    return 0;
  }
  int16_t Flush(bool) override { return 0; }
  void Undo() override {}
  std::u16string GetBlobBaseDir(int16_t) override { return std::u16string(); }
  int16_t GetBaseField(int16_t, std::u16string&, std::u16string&) override { return 0; }
  int32_t GetCapacity() override { return 0; }
  void MoveIndex(TCvxIndexNo, TCvxIndexNo) override {}
  int32_t GetFirstRecordNo() override { return Records.empty() ? 0 : 1; }
  // 0 means there is no such record. With three records the walk from the first goes 1, 2, 3, 0,
  // and the walk back from the last goes 3, 2, 1, 0.
  int32_t GetNextRecordNo(int32_t RecNo) override { return RecNo < RecordCount() ? RecNo + 1 : 0; }
  int32_t GetPrevRecordNo(int32_t RecNo) override { return RecNo > 1 ? RecNo - 1 : 0; }
  int32_t GetLastRecordNo() override { return RecordCount(); }
  int16_t SetAutoNum(const uint8_t*) override { return 0; }
  int16_t AdjustRecordId(const uint8_t*) override { return 0; }
  void CancelAutoNum(int32_t) override {}
  int16_t ReadRecord(int32_t RecNo, uint8_t* RecBuffer) override {
    // A number outside 1 to RecordCount gives this positive code and leaves the buffer unchanged.
    if (RecNo < 1 || RecNo > RecordCount()) return 19;
    // Copies as many bytes as the stored record has, so the buffer must be at least that large.
    std::memcpy(RecBuffer, Records[RecNo - 1].data(), Records[RecNo - 1].size());
    return 0;
  }
  int16_t InitRecord(uint8_t* RecBuffer, bool) override {
    std::memset(RecBuffer, 0, static_cast<size_t>(RecordSize()));
    return 0;
  }
  int32_t AppendRecord(const uint8_t* RecBuffer, const TCvxBlobDataList&) override {
    // Copies RecordSize bytes, so the caller's buffer must hold that many; the blob data is
    // ignored. The count after appending is the new record's number, 1 for the first.
    Records.emplace_back(RecBuffer, RecBuffer + RecordSize());
    return RecordCount();
  }
  // Reports success but leaves Records as it is.
  int16_t DeleteRecord(const uint8_t*, int32_t) override { return 0; }
  int16_t BerechneFormeln(uint8_t*, TCvxCalculationPurposes) override { return 0; }
  int32_t ReadNextRecordId() override { return 0; }
  int16_t WriteMemoString(uint8_t*, int32_t, const std::string&) override { return 0; }
  int16_t WriteBlobData(uint8_t*, int32_t, const std::string&) override { return 0; }
  int16_t WriteBlobDataWide(uint8_t*, int32_t, const std::u16string&) override { return 0; }
  int16_t DoGetLinkString(int32_t RecordId, std::u16string& Str) override {
    // Only the last decimal digit is used: record id 27 gives "linked#7", and so does 7. The id
    // should not be negative, or the character would fall outside the digits.
    Str = LinkString + u"#" + std::u16string(1, static_cast<char16_t>(u'0' + RecordId % 10));
    return 0;
  }
  int16_t FindFtIndexNo(const TCvxColumnNoList&) override { return -1; }
  std::u16string GetRealIndexName(const std::u16string& IndexName) override { return IndexName; }
  int16_t GetFullTextIndexNo(const std::u16string&) override { return -1; }
  int16_t SearchFullText(const TCvxColumnNoList&, const std::u16string&, TCvxFulltextResult*, int16_t,
                         const TCvxProgressFunc&) override {
    // The result object is left untouched, so a search adds nothing to it.
    return 0;
  }
  int16_t NetUsers() override { return 1; }
  // Gives the same count that tests see in ReadLocks, so locks left over by an operation show up
  // here too.
  int16_t CountReadLocks() override { return static_cast<int16_t>(ReadLocks); }
  int16_t CountWriteLocks() override { return 0; }
  int16_t CheckUpdate() override { return 0; }
  int16_t EndRead() override {
    // There is no lower bound, so an EndRead without its BeginRead shows as a negative count.
    --ReadLocks;
    return 0;
  }
  int16_t EndUpgrade() override { return 0; }
  int16_t EndWrite() override { return 0; }
  int16_t EndExclusive() override { return 0; }
  int16_t CheckEdit(int32_t, IRelationListener*) override { return 0; }
  int16_t SwitchEdit(int32_t, int32_t) override { return 0; }
  int16_t EndEdit(int32_t) override { return 0; }
  void UpdateTable(int64_t, int32_t, int16_t) override {}

 private:
  const std::string& Block(int32_t BlockIdx) {
    // Static, so the reference returned for a bad index stays valid after the call.
    static const std::string Empty;
    // Blocks starts with one empty text at index 0, so the first text a test appends is block 1.
    // Negative and too large indexes read as empty.
    return BlockIdx >= 0 && BlockIdx < static_cast<int32_t>(Blocks.size()) ? Blocks[BlockIdx] : Empty;
  }

  std::u16string FFullName;
  int16_t FLevel;
};

// Records every notification it receives, as text.
class TTestListener : public IRelationListener {
 public:
  // In order of arrival, so a test can compare the whole sequence.
  std::vector<std::string> Events;

  std::u16string GetTag() override { return u"test"; }
  void RecordDeleted(int32_t DeletedRecNo, int32_t MovedRecNo) override {
    // Deleting record 3 with 7 as the moved record gives "deleted 3 7".
    Events.push_back("deleted " + std::to_string(DeletedRecNo) + " " + std::to_string(MovedRecNo));
  }
  void RecordRewritten(int32_t RecNo) override { Events.push_back("rewritten " + std::to_string(RecNo)); }
  void RelationChanged() override { Events.push_back("changed"); }
  void RelationEmptied() override { Events.push_back("emptied"); }
  // Leaves the flag as the caller set it, so this listener never objects.
  void CanRemoveIndex(TCvxIndexNo, bool&) override {}
  // Adds no event, so the removal of an index does not show in Events.
  void IndexRemoved(TCvxIndexNo) override {}
  // Claims no record, so this listener never counts as editing one.
  bool IsEditingRecord(int32_t) override { return false; }
};
