/*
 * Lets one stored table be used as two relations: requests travel down from the alias to its base
 * relation, and change notes travel back up from the base to whoever listens to the alias. The
 * constructor wires both directions and the destructor undoes the registration. Opening copies
 * columns, rights and system index numbers once, as a snapshot, while records, indexes and lock
 * counts are asked of the base on each call. The base should therefore be open and set up before
 * the alias is opened. A lock begun through the alias is held by the base, so it has to be ended
 * there or through the alias.
 */
#include "engine/tables/CvxAliasRelation.h"

#include <typeinfo>

#include "engine/tables/CvxBaseTable.h"

namespace {
// A class derived from the base table could change its lock operations, so
// only the base table itself is called directly.
TCvxBaseTable* AsBaseTable(TCvxRelation* Relation) {
  // typeid compares the exact dynamic type, where a dynamic_cast would also accept derived
  // classes. Relation is dereferenced to get at that type, so a null pointer throws
  // std::bad_typeid here instead of giving nullptr.
  return typeid(*Relation) == typeid(TCvxBaseTable) ? static_cast<TCvxBaseTable*>(Relation) : nullptr;
}
}  // namespace

// The type test runs once, here, and its answer is kept in FBaseTable, so the frequent read lock
// calls need no more than a pointer test to pick their route.
TCvxVirtualRelation::TCvxVirtualRelation(TCvxServices* Services, const std::u16string& Name, TCvxRelation* BaseRelation)
    : TCvxRelation(Services), FName(Name), FBaseRelation(BaseRelation), FBaseTable(AsBaseTable(BaseRelation)) {
  // This publishes the address of the listener list, not a copy, so listeners that join or leave
  // the alias later are seen through it. It is set before AddAccessor so that the pointer is
  // already in place when the base learns of this relay.
  FRelayedListeners = &FClientAccessors;
  // From here on the base may call back into this object, which is why the registration comes
  // last, after the members are initialised.
  FBaseRelation->AddAccessor(this);
}

// The base relation is dereferenced here, so an alias has to be destroyed before its base. Without
// the removal the base would keep a dangling listener and call it on its next change.
TCvxVirtualRelation::~TCvxVirtualRelation() { FBaseRelation->RemoveAccessor(this); }

// ---------------------------------------------------------------------------
// Operations of its own

int16_t TCvxVirtualRelation::OpenTableFiles(bool /*Force*/) {
  // Emptying the list first keeps a second open from appending the same columns again.
  FColumnDefs->Clear();
  // Column numbers start at 1. The clones are added in the base's order, so a field number means
  // the same column in both relations, which the forwarded calls with a FieldNo depend on.
  for (int32_t No = 1; No <= FBaseRelation->ColumnCount(); ++No)
    FColumnDefs->Add(FBaseRelation->GetColumnDef(No)->Clone());
  // The rights and the four system index numbers are copied, not forwarded. If the base assigns
  // its system indexes anew, the alias keeps the old numbers until it is opened again.
  FRights = FBaseRelation->Rights();
  FRecordIdFieldNo = FBaseRelation->RecordIdFieldNo();
  FIdIndexNo = FBaseRelation->IdIndexNo();
  FInrIndexNo = FBaseRelation->InrIndexNo();
  FPrimIndexNo = FBaseRelation->PrimIndexNo();
  // The record buffer is allocated after the columns are in place, because those describe the
  // record it has to hold.
  AllocRecBuffer();
  FIsOpen = true;
  // Open, it shows its base table's rules to the catalog's rule walk.
  NoteIntegrityRuleEdit();
  return 0;
}

int16_t TCvxVirtualRelation::InitIndex(const std::u16string& /*IndexName*/, TCvxSortDef* /*IndexDef*/) { return -82; }

// Nothing is left to set up: key definitions, index files and foreign key bindings belong to the
// base relation and are reached by forwarding.
int16_t TCvxVirtualRelation::Setup(bool /*Force*/) { return 0; }

// The call goes to the inherited TCvxRelation::Close, not to FBaseRelation. Only a result of 0
// marks the alias closed; after any other result Active() still answers true.
int16_t TCvxVirtualRelation::Close() {
  const int16_t Result = TCvxRelation::Close();
  if (Result == 0) FIsOpen = false;
  return Result;
}

// ---------------------------------------------------------------------------
// Forwarded to the base relation

bool TCvxVirtualRelation::ReadOnly() { return FBaseRelation->ReadOnly(); }
bool TCvxVirtualRelation::Exclusive() { return FBaseRelation->Exclusive(); }
int16_t TCvxVirtualRelation::Level() { return FBaseRelation->Level(); }
int32_t TCvxVirtualRelation::RecordSize() { return FBaseRelation->RecordSize(); }
int32_t TCvxVirtualRelation::RecordCount() { return FBaseRelation->RecordCount(); }
int32_t TCvxVirtualRelation::ConstraintCount() { return FBaseRelation->ConstraintCount(); }
TCvxCheckDef* TCvxVirtualRelation::GetConstraint(int32_t Index) { return FBaseRelation->GetConstraint(Index); }
// The rules are the base's own objects, not clones, so a change made to a rule through the alias
// is a change to the base table's rule.
int32_t TCvxVirtualRelation::IntegrityRuleCount() { return FBaseRelation->IntegrityRuleCount(); }
TCvxForeignKeyDef* TCvxVirtualRelation::GetIntegrityRule(int32_t Index) {
  return FBaseRelation->GetIntegrityRule(Index);
}
int16_t TCvxVirtualRelation::FirstIndexNo() { return FBaseRelation->FirstIndexNo(); }
int16_t TCvxVirtualRelation::LastIndexNo() { return FBaseRelation->LastIndexNo(); }
int16_t TCvxVirtualRelation::IndexCount() { return FBaseRelation->IndexCount(); }
TCvxIndexFile* TCvxVirtualRelation::GetIndexFile(TCvxIndexNo Index) { return FBaseRelation->GetIndexFile(Index); }
// The qualified name switches off virtual dispatch, which is correct only because FBaseTable is
// set for that exact class. The lock is counted in the base, so each successful call needs its
// EndRead, through either relation.
int16_t TCvxVirtualRelation::BeginRead(bool Wait) {
  return FBaseTable ? FBaseTable->TCvxBaseTable::BeginRead(Wait) : FBaseRelation->BeginRead(Wait);
}
// Upgrade, write and exclusive locks keep the ordinary virtual call; the direct route is used for
// the read lock operations alone.
int16_t TCvxVirtualRelation::BeginUpgrade(bool Wait) { return FBaseRelation->BeginUpgrade(Wait); }
int16_t TCvxVirtualRelation::BeginWrite(bool Wait) { return FBaseRelation->BeginWrite(Wait); }
int16_t TCvxVirtualRelation::BeginExclusive() { return FBaseRelation->BeginExclusive(); }
// The index is created in the base relation, so it is visible under both names and its number is
// valid in both.
int16_t TCvxVirtualRelation::NewIndex(const std::u16string& IndexName, TCvxSortDef* IndexDef, int32_t Capacity,
                                      const TCvxProgressFunc& ProgFun) {
  return FBaseRelation->NewIndex(IndexName, IndexDef, Capacity, ProgFun);
}
void TCvxVirtualRelation::RemoveInd(TCvxIndexNo IndexNo) { FBaseRelation->RemoveInd(IndexNo); }
std::u16string TCvxVirtualRelation::CalcIndexFileName(const std::u16string& IndexName) {
  return FBaseRelation->CalcIndexFileName(IndexName);
}
void TCvxVirtualRelation::IndexAdded() { FBaseRelation->IndexAdded(); }
TkqFileSystem* TCvxVirtualRelation::GetIndexFileSystem(TCvxIndexKind Kind) {
  return FBaseRelation->GetIndexFileSystem(Kind);
}
int32_t TCvxVirtualRelation::GetBlobLength(int16_t FieldNo, int32_t BlockIdx) {
  return FBaseRelation->GetBlobLength(FieldNo, BlockIdx);
}
int32_t TCvxVirtualRelation::GetMemoLength(int16_t FieldNo, int32_t BlockIdx) {
  return FBaseRelation->GetMemoLength(FieldNo, BlockIdx);
}
int16_t TCvxVirtualRelation::ReadMemoString(int16_t FieldNo, int32_t BlockIdx, int32_t MaxLen, bool SupressCrLf,
                                            std::string& MemoStr) {
  return FBaseRelation->ReadMemoString(FieldNo, BlockIdx, MaxLen, SupressCrLf, MemoStr);
}
int16_t TCvxVirtualRelation::GetBlobType(int16_t FieldNo, int32_t BlockIdx) {
  return FBaseRelation->GetBlobType(FieldNo, BlockIdx);
}
int16_t TCvxVirtualRelation::ReadBlobData(int16_t FieldNo, int32_t BlockIdx, std::string& BlobData) {
  return FBaseRelation->ReadBlobData(FieldNo, BlockIdx, BlobData);
}
int16_t TCvxVirtualRelation::ReadBlobDataWide(int16_t FieldNo, int32_t BlockIdx, std::u16string& BlobData) {
  return FBaseRelation->ReadBlobDataWide(FieldNo, BlockIdx, BlobData);
}
int16_t TCvxVirtualRelation::ReadValuePiece(int16_t FieldNo, int32_t BlockIdx, int64_t Start, int32_t Size,
                                            void* Dest) {
  return FBaseRelation->ReadValuePiece(FieldNo, BlockIdx, Start, Size, Dest);
}
TCvxSortDef* TCvxVirtualRelation::GetNativeSortDef() { return FBaseRelation->GetNativeSortDef(); }
int16_t TCvxVirtualRelation::Check(TCvxRelation* ReportRelation, const TCvxProgressFunc& ProgFun) {
  return FBaseRelation->Check(ReportRelation, ProgFun);
}
bool TCvxVirtualRelation::CanRealDelete() { return FBaseRelation->CanRealDelete(); }
// This acts on the shared data: what is cleared through the alias is gone from the base table as
// well.
int32_t TCvxVirtualRelation::ClearDat() { return FBaseRelation->ClearDat(); }
int16_t TCvxVirtualRelation::Flush(bool NewFileSize) { return FBaseRelation->Flush(NewFileSize); }
void TCvxVirtualRelation::Undo() { FBaseRelation->Undo(); }
std::u16string TCvxVirtualRelation::GetBlobBaseDir(int16_t FieldNo) { return FBaseRelation->GetBlobBaseDir(FieldNo); }
// The answer names the base table and its column, not the alias. AFieldNo can be passed on
// unchanged because the cloned columns keep their numbers.
int16_t TCvxVirtualRelation::GetBaseField(int16_t AFieldNo, std::u16string& TableName, std::u16string& ColumnName) {
  return FBaseRelation->GetBaseField(AFieldNo, TableName, ColumnName);
}
int32_t TCvxVirtualRelation::GetCapacity() { return FBaseRelation->GetCapacity(); }
void TCvxVirtualRelation::MoveIndex(TCvxIndexNo IndexNoFrom, TCvxIndexNo IndexNoTo) {
  FBaseRelation->MoveIndex(IndexNoFrom, IndexNoTo);
}
int16_t TCvxVirtualRelation::FindFirstIndexInfo(TCvxIndexNo IndexNo, TCvxLongIndexInfo& Value) {
  return FBaseRelation->FindFirstIndexInfo(IndexNo, Value);
}
int16_t TCvxVirtualRelation::FindNextIndexInfo(TCvxIndexNo IndexNo, TCvxLongIndexInfo& Value) {
  return FBaseRelation->FindNextIndexInfo(IndexNo, Value);
}
int16_t TCvxVirtualRelation::FindLastIndexInfo(TCvxIndexNo IndexNo, TCvxLongIndexInfo& Value) {
  return FBaseRelation->FindLastIndexInfo(IndexNo, Value);
}
int16_t TCvxVirtualRelation::FindPrevIndexInfo(TCvxIndexNo IndexNo, TCvxLongIndexInfo& Value) {
  return FBaseRelation->FindPrevIndexInfo(IndexNo, Value);
}
int32_t TCvxVirtualRelation::GetFirstRecordNo() { return FBaseRelation->GetFirstRecordNo(); }
int32_t TCvxVirtualRelation::GetNextRecordNo(int32_t RecNo) { return FBaseRelation->GetNextRecordNo(RecNo); }
int32_t TCvxVirtualRelation::GetPrevRecordNo(int32_t RecNo) { return FBaseRelation->GetPrevRecordNo(RecNo); }
int32_t TCvxVirtualRelation::GetLastRecordNo() { return FBaseRelation->GetLastRecordNo(); }
int16_t TCvxVirtualRelation::SetAutoNum(const uint8_t* RecBuffer) { return FBaseRelation->SetAutoNum(RecBuffer); }
int16_t TCvxVirtualRelation::AdjustRecordId(const uint8_t* RecBuffer) {
  return FBaseRelation->AdjustRecordId(RecBuffer);
}
void TCvxVirtualRelation::CancelAutoNum(int32_t RecordId) { FBaseRelation->CancelAutoNum(RecordId); }
// RecBuffer is handed on as it is, with no conversion between the two relations. That works
// because the alias's columns are clones of the base's, taken in the same order.
int16_t TCvxVirtualRelation::ReadRecord(int32_t RecNo, uint8_t* RecBuffer) {
  return FBaseRelation->ReadRecord(RecNo, RecBuffer);
}
bool TCvxVirtualRelation::ReadsAsUnder(uint64_t Stamp) {
  return FBaseTable ? FBaseTable->TCvxBaseTable::ReadsAsUnder(Stamp) : FBaseRelation->ReadsAsUnder(Stamp);
}
// This has to take the same route as BeginRead and EndRead, since it asks about the lock state
// those two change in the base.
bool TCvxVirtualRelation::ReadHeldAlready() const {
  return FBaseTable ? FBaseTable->TCvxBaseTable::ReadHeldAlready() : FBaseRelation->ReadHeldAlready();
}
int16_t TCvxVirtualRelation::InitRecord(uint8_t* RecBuffer, bool Preset) {
  return FBaseRelation->InitRecord(RecBuffer, Preset);
}
int32_t TCvxVirtualRelation::AppendRecord(const uint8_t* RecBuffer, const TCvxBlobDataList& Blobs) {
  return FBaseRelation->AppendRecord(RecBuffer, Blobs);
}
int16_t TCvxVirtualRelation::ReplaceRecord(const uint8_t* RecBuffer, const uint8_t* OrigRecBuffer,
                                           const TCvxBlobDataList& Blobs, int32_t RecNo) {
  return FBaseRelation->ReplaceRecord(RecBuffer, OrigRecBuffer, Blobs, RecNo);
}
int16_t TCvxVirtualRelation::DeleteRecord(const uint8_t* RecBuffer, int32_t RecNo) {
  return FBaseRelation->DeleteRecord(RecBuffer, RecNo);
}
int16_t TCvxVirtualRelation::BerechneFormeln(uint8_t* ARecordPtr, TCvxCalculationPurposes Purposes) {
  return FBaseRelation->BerechneFormeln(ARecordPtr, Purposes);
}
int32_t TCvxVirtualRelation::ReadNextRecordId() { return FBaseRelation->ReadNextRecordId(); }
int16_t TCvxVirtualRelation::WriteMemoString(uint8_t* ARecordPtr, int32_t FieldNo, const std::string& MemoStr) {
  return FBaseRelation->WriteMemoString(ARecordPtr, FieldNo, MemoStr);
}
int16_t TCvxVirtualRelation::WriteBlobData(uint8_t* ARecordPtr, int32_t FieldNo, const std::string& BlobData) {
  return FBaseRelation->WriteBlobData(ARecordPtr, FieldNo, BlobData);
}
int16_t TCvxVirtualRelation::WriteBlobDataWide(uint8_t* ARecordPtr, int32_t FieldNo, const std::u16string& BlobData) {
  return FBaseRelation->WriteBlobDataWide(ARecordPtr, FieldNo, BlobData);
}
// The string is emptied before the call, so text from an earlier use cannot remain in it if the
// base returns without writing to it.
int16_t TCvxVirtualRelation::DoGetLinkString(int32_t RecordId, std::u16string& Str) {
  Str.clear();
  return FBaseRelation->DoGetLinkString(RecordId, Str);
}
// The number returned belongs to the base's index list. It can be passed to the alias's
// GetIndexFile, which looks in that same list.
TCvxSortNo TCvxVirtualRelation::FindIndex(const TCvxSortDef& IndexDef, TCvxIndexFindOptions Options, bool& Reverse) {
  return FBaseRelation->FindIndex(IndexDef, Options, Reverse);
}
int16_t TCvxVirtualRelation::FindFtIndexNo(const TCvxColumnNoList& ColumnNos) {
  return FBaseRelation->FindFtIndexNo(ColumnNos);
}
std::u16string TCvxVirtualRelation::GetRealIndexName(const std::u16string& IndexName) {
  return FBaseRelation->GetRealIndexName(IndexName);
}
int16_t TCvxVirtualRelation::GetFullTextIndexNo(const std::u16string& IndexName) {
  return FBaseRelation->GetFullTextIndexNo(IndexName);
}
int16_t TCvxVirtualRelation::SearchFullText(const TCvxColumnNoList& Columns, const std::u16string& SearchExpression,
                                            TCvxFulltextResult* FulltextResult, int16_t Mode,
                                            const TCvxProgressFunc& ProgressFun) {
  return FBaseRelation->SearchFullText(Columns, SearchExpression, FulltextResult, Mode, ProgressFun);
}
int16_t TCvxVirtualRelation::NetUsers() { return FBaseRelation->NetUsers(); }
int16_t TCvxVirtualRelation::CountReadLocks() { return FBaseRelation->CountReadLocks(); }
int16_t TCvxVirtualRelation::CountWriteLocks() { return FBaseRelation->CountWriteLocks(); }
int16_t TCvxVirtualRelation::CheckUpdate() { return FBaseRelation->CheckUpdate(); }
// It mirrors BeginRead, so that a read lock is taken and released by the same class's operations
// whichever route applies.
int16_t TCvxVirtualRelation::EndRead() {
  return FBaseTable ? FBaseTable->TCvxBaseTable::EndRead() : FBaseRelation->EndRead();
}
int16_t TCvxVirtualRelation::EndUpgrade() { return FBaseRelation->EndUpgrade(); }
int16_t TCvxVirtualRelation::EndWrite() { return FBaseRelation->EndWrite(); }
int16_t TCvxVirtualRelation::EndExclusive() { return FBaseRelation->EndExclusive(); }
int16_t TCvxVirtualRelation::CheckEdit(int32_t RecordNo, IRelationListener* ExcludedAccessor) {
  return FBaseRelation->CheckEdit(RecordNo, ExcludedAccessor);
}
int16_t TCvxVirtualRelation::SwitchEdit(int32_t RecNoFrom, int32_t RecNoTo) {
  return FBaseRelation->SwitchEdit(RecNoFrom, RecNoTo);
}
int16_t TCvxVirtualRelation::EndEdit(int32_t RecordNo) { return FBaseRelation->EndEdit(RecordNo); }
void TCvxVirtualRelation::CountEditingAccessor(int32_t Change) { FBaseRelation->CountEditingAccessor(Change); }
void TCvxVirtualRelation::UpdateTable(int64_t TableChangeCount, int32_t RecordCount, int16_t IndexCount) {
  FBaseRelation->UpdateTable(TableChangeCount, RecordCount, IndexCount);
}

// ---------------------------------------------------------------------------
// Listener of the base relation

std::u16string TCvxVirtualRelation::GetTag() { return u"VirtualRelation_" + FStdName; }

void TCvxVirtualRelation::RecordDeleted(int32_t DeletedRecNo, int32_t MovedRecNo) {
  RelayRecordDeleted(FClientAccessors, DeletedRecNo, MovedRecNo);
}

void TCvxVirtualRelation::RecordRewritten(int32_t RecNo) { RelayRecordRewritten(FClientAccessors, RecNo); }

void TCvxVirtualRelation::RelationChanged() {
  // Relay walks a copy of the list, so a listener may unregister itself while it handles this call
  // without upsetting the loop.
  Relay([](IRelationListener& L) { L.RelationChanged(); });
}

void TCvxVirtualRelation::RelationEmptied() {
  Relay([](IRelationListener& L) { L.RelationEmptied(); });
}

void TCvxVirtualRelation::CanRemoveIndex(TCvxIndexNo IndexNo, bool& Allowed) {
  // All listeners share the one Allowed flag and the walk does not stop at a refusal. A listener
  // that objects should set it to false, and one that does not should leave it alone, or it would
  // overwrite an earlier refusal.
  Relay([&](IRelationListener& L) { L.CanRemoveIndex(IndexNo, Allowed); });
}

// This is reached through TCvxRelationRelay::IndexRemoved when the base reports a removed index.
// The separate name keeps the note apart from the relation's own IndexRemoved operation.
void TCvxVirtualRelation::RelayIndexRemoved(TCvxIndexNo IndexNo) {
  Relay([&](IRelationListener& L) { L.IndexRemoved(IndexNo); });
}

bool TCvxVirtualRelation::IsEditingRecord(int32_t RecNo) {
  // This loop runs over the live list, not over a copy as Relay does, so a listener must not join
  // or leave while it answers. It stops at the first listener that says yes.
  for (IRelationListener* Listener : FClientAccessors)
    if (Listener->IsEditingRecord(RecNo)) return true;
  return false;
}
