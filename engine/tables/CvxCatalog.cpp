// The catalog object: open and close, the relation slots with their
// registry entries, the lookups and the link columns.
#include "engine/tables/CvxCatalog.h"
#include "engine/tables/CvxCatalogImpl.h"

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxData.h"
#include "engine/storage/CvxFileNames.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqCompoundFile.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxAliasRelation.h"
#include "engine/tables/CvxRelationKeys.h"
#include "platform/os/OsRandom.h"
#include "platform/rtl/Format.h"

using namespace CvxCatalogImpl;

// ---------------------------------------------------------------------------
// Construction and state

// The catalog's look-ups are const and answer for the catalog's own slots;
// this view forwards the link catalog's calls to them.
class TCvxCatalog::TLinkCatalog final : public ICvxLinkCatalog {
 public:
  // Holds a reference and no state of its own, so slots opened or freed later are seen at the next
  // call.
  explicit TLinkCatalog(TCvxCatalog& Catalog) : FCatalog(Catalog) {}
  TLinkCatalog(const TLinkCatalog&) = delete;
  TLinkCatalog& operator=(const TLinkCatalog&) = delete;

  TCvxRltnIdx FindRltnIdx(const std::u16string& RelationName) override { return FCatalog.FindRltnIdx(RelationName); }
  TCvxRelation* GetRelation(TCvxRltnIdx RltnIdx) override { return FCatalog.GetRelation(RltnIdx); }
  const TCvxRltnIdxSet& LegalFiles() override { return FCatalog.LegalFiles(); }
  bool FindField(const std::u16string& FieldName, const TCvxRltnIdxSet& RltnIdxSet, bool CaseSensitive,
                 TCvxRltnIdx& RltnIdx, int16_t& FieldNo) override {
    return FCatalog.FindField(FieldName, RltnIdxSet, CaseSensitive, RltnIdx, FieldNo);
  }
  int32_t GetEnumValue(const std::u16string& Name, const TCvxRltnIdxSet& AllowedRltnIdxs,
                       TCvxRltnIdx PrimaryRltnIdx) override {
    return FCatalog.GetEnumValue(Name, AllowedRltnIdxs, PrimaryRltnIdx);
  }
  TCvxServices* Services() override { return FCatalog.Services(); }
  TCvxRltnIdx MaxRltnIdx() override { return FCatalog.MaxRltnIdx(); }
  int16_t CalcRltnHdl(TCvxRltnIdx RltnIdx) override { return FCatalog.CalcRltnHdl(RltnIdx); }
  // Answers from the default accessor set, which is itself built on this view. The call is
  // therefore valid only once the catalog's constructor has filled FAccessorSet.
  TCvxAccessor* GetAccessor(TCvxRltnIdx RltnIdx) override { return FCatalog.GetAccessor(RltnIdx); }

 private:
  TCvxCatalog& FCatalog;
};

// The accessor set and the link model take FLinkCatalog's raw pointer while the members are
// initialised. FLinkCatalog must stay declared before both in the class, since members are
// initialised in declaration order.
TCvxCatalog::TCvxCatalog(TCvxServices* Services)
    : FServices(Services),
      FLinkCatalog(std::make_unique<TLinkCatalog>(*this)),
      FAccessorSet(std::make_unique<TCvxAccessorSet>(FLinkCatalog.get(), true)),
      FAdlModel(std::make_unique<TCvxAdlModel>(FLinkCatalog.get())) {
  // The session's lookups of tables by name (a full-text index finds its
  // dictionary this way) answer from this catalog while it lives.
  FServices->SetOnFindRltnIdx([this](const std::u16string& Name) { return FindRltnIdx(Name); });
  FServices->SetOnCalcRltnHdl([this](TCvxRltnIdx RltnIdx) { return CalcRltnHdl(RltnIdx); });
}

ICvxLinkCatalog* TCvxCatalog::LinkCatalog() const { return FLinkCatalog.get(); }

// The two hooks capture this, and the services are not owned, so the hooks are cleared first. The
// accessor set goes before the slots because its accessors were built with pointers to the
// relations.
TCvxCatalog::~TCvxCatalog() {
  FServices->SetOnFindRltnIdx(nullptr);
  FServices->SetOnCalcRltnHdl(nullptr);
  FAdlModel.reset();
  FAccessorSet.reset();
  for (auto& Slot : FRelations) Slot.reset();
}

void TCvxCatalog::SetLocation(const std::u16string& Value) {
  const std::u16string Trimmed = Trim(Value);
  if (!Trimmed.empty()) {
    // A drive letter ends the directory part as a delimiter does ("C:db").
    const size_t End = Trimmed.find_last_of(u"/\\:");
    const std::u16string Dir = End == std::u16string::npos ? std::u16string() : Trimmed.substr(0, End + 1);
    // Absolute means a leading slash or backslash, or a colon in second place: "C:db" gives the
    // directory part "C:" and passes. A bare "db" has no directory part and raises 191, just as
    // "sub/db" does. A blank value skips the test.
    const bool Absolute = (!Dir.empty() && Dir[0] == u'\\') || (!Dir.empty() && Dir[0] == u'/') ||
                          (Dir.size() >= 2 && Dir[1] == u':');
    if (!Absolute) throw TCvxRelation::RaiseEngineError(191, {Value});
  }
  FLocation = Value;
}

// While the catalog is open the answer comes from the table in slot 1, not from FKey; an open
// unmanaged database answers an empty key.
std::u16string TCvxCatalog::GetKey() const {
  if (!IsOpen()) return FKey;
  if (FManagementLevel != tmlManaged) return {};
  auto* Table = dynamic_cast<TCvxBaseTable*>(GetRelation(1));
  return Table ? Table->Key() : std::u16string();
}

TCvxEncryptionMethod TCvxCatalog::DbEncryptionMethod() const {
  if (FManagementLevel != tmlManaged) return temNone;
  auto* Table = dynamic_cast<TCvxBaseTable*>(GetRelation(1));
  if (!Table) return temNone;
  const TCvxEncryptionMethod M = Table->EncryptionMethod();
  // Callers get a definite method: temDefault is reported as temNone.
  return M == temDefault ? temNone : M;
}

bool TCvxCatalog::IsSingleFile() const {
  return dynamic_cast<TkqCompoundFileIntf*>(FServices->DataFileSystem()) != nullptr;
}

// Counts through the registry under this session's handle, whereas MaxRltnIdx reads the slots
// themselves.
int32_t TCvxCatalog::RelationCount() const {
  int32_t Count = 0;
  for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i)
    if (RelationList.IsValidRelation(Handle(), i)) ++Count;
  return Count;
}

TCvxRltnIdx TCvxCatalog::MaxRltnIdx() const {
  for (TCvxRltnIdx i = CVX_MAX_RLTN_IDX; i >= 1; --i)
    if (FRelations[i - 1]) return i;
  return 0;
}

// Both catalog tables must exist with the same extension. One of them at level 6 and the other at
// level 5 does not make the database managed.
bool TCvxCatalog::IsManagedDatabase() const {
  TkqFileSystem* Fs = FServices->DataFileSystem();
  if (!Fs) return false;
  for (const char16_t* Ext : {CvxFileExt(TCvxFileKind::Table, 6), CvxFileExt(TCvxFileKind::Table, 5)}) {
    const std::u16string E(Ext);
    if (Fs->FileExists(u"sys_UserTables" + E) && Fs->FileExists(u"sys_UserColumns" + E)) return true;
  }
  return false;
}

void TCvxCatalog::Open() {
  // Creating this section is what turns IsOpen true. PlaceRelation and AddRelation lock it, so it
  // must exist before the first table is opened.
  FRelationListSync = std::make_unique<TkqCriticalSection>();
  FManagementLevel = tmlUnmanaged;
  if (IsManagedDatabase()) {
    // This table has to be the first one opened: GetKey, DbEncryptionMethod and GetTableNames all
    // expect it in slot 1.
    if (TryOpenTable(u"sys_UserTables", FKey, 15, true, false) < 0) throw TCvxRelation::RaiseEngineError(9999);
    // Set before the next open because GetKey answers an empty key as long as an open catalog
    // counts as unmanaged.
    FManagementLevel = tmlManaged;
    if (OpenTable(u"sys_UserColumns", GetKey(), 15, true, false, false) < 0)
      throw TCvxRelation::RaiseEngineError(9999);
    OpenAllTables();
  }
  GetPageManager().RegisterClient(Handle(), FCacheSize);
  FUnlockThread = std::make_unique<TCvxUnlockThread>(this);
  FUnlockThread->Start();
}

void TCvxCatalog::OpenAllTables() {
  std::vector<std::u16string> Names;
  // The list is complete before the first table is opened, so the walk over slot 1's accessor is
  // not mixed with changes to the slots.
  GetTableNames(Names);
  for (const auto& Name : Names) TryOpenTable(Name, u"", 15, true, false);
}

void TCvxCatalog::Close() {
  if (!IsOpen()) return;
  if (FUnlockThread) {
    // The thread holds FRelationListSync during each scan, so it must be joined before that
    // section is destroyed below.
    FUnlockThread->Terminate();
    FUnlockThread->WaitFor();
    FUnlockThread.reset();
  }
  // A transaction still open is rolled back: each table undoes its part as
  // it closes and gives up the write lock the transaction kept.
  FServices->SetIsolationLevel(tilNone);
  TCvxRltnIdxSet All;
  SetAllRltnIdx(All);
  CloseRelations(All);
  if (FServices->DataFileSystem()) GetPageManager().UnregisterClient(Handle(), FCacheSize);
  // From here on IsOpen answers false, and nothing may be placed in a slot until the next Open.
  FRelationListSync.reset();
  FAdlModel->ClearStaticLinks();
  // Accessors keep pointers to their relations, so they are dropped before the slots are emptied.
  FAccessorSet->Clear();
  // Walks the whole array, but only indexes up to CVX_MAX_RLTN_IDX are taken out of the registry.
  // The registry entry goes before the relation is destroyed, so that no handle leads to a dead
  // object.
  for (TCvxRltnIdx i = 1; i <= CVX_RELATION_SLOTS; ++i) {
    if (i <= CVX_MAX_RLTN_IDX && FRelations[i - 1])
      RelationList.RemoveRelation(CalcRltnHdl(i));
    FRelations[i - 1].reset();
  }
  FHighestSlot = 0;
  FNoRulesAt = 0;
  ClearRltnIdxSet(FLegalFiles);
}

// ---------------------------------------------------------------------------
// Slots

TCvxRelation* TCvxCatalog::GetRelation(TCvxRltnIdx RltnIdx) const {
  if (RltnIdx <= 0 || RltnIdx > CVX_RELATION_SLOTS) return nullptr;
  return FRelations[RltnIdx - 1].get();
}

// A filled slot is not enough: a relation can stay in its slot after it was closed.
bool TCvxCatalog::IsActiveRltnIdx(TCvxRltnIdx RltnIdx) const {
  TCvxRelation* R = GetRelation(RltnIdx);
  return R && R->Active();
}

// Takes the lowest free index, so freed indexes are used again. 0 means that all are taken.
TCvxRltnIdx TCvxCatalog::GetFreeRltnIdx() const {
  for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i)
    if (!FRelations[i - 1]) return i;
  return 0;
}

TCvxRltnIdxSet TCvxCatalog::GetCurrentRltnSet() const {
  TCvxRltnIdxSet S;
  for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i)
    if (FRelations[i - 1]) IncludeRltnIdx(S, i);
  return S;
}

// RltnIdx must be a valid slot number, as it is not checked here. The raw pointer is kept because
// the move empties Relation before the registry entry is made. FHighestSlot has to grow here, or
// FindRltnIdx and CheckFiles would not reach the new slot.
void TCvxCatalog::PlaceRelation(TCvxRltnIdx RltnIdx, std::unique_ptr<TCvxRelation> Relation) {
  std::lock_guard<TkqCriticalSection> Guard(*FRelationListSync);
  TCvxRelation* R = Relation.get();
  R->SetRltnIdx(RltnIdx);
  FRelations[RltnIdx - 1] = std::move(Relation);
  FHighestSlot = std::max(FHighestSlot, RltnIdx);
  FNoRulesAt = 0;
  IncludeRltnIdx(FLegalFiles, RltnIdx);
  RelationList.SetRelation(CalcRltnHdl(RltnIdx), R);
}

void TCvxCatalog::AddDefaultAccessor(TCvxRelation& Relation, const std::u16string& Tag) {
  FAccessorSet->AddAccessor(std::make_unique<TCvxAccessor>(&Relation, Tag));
}

// Makes room in two steps when the slots are full: unneeded temporary tables are closed first,
// other unneeded tables only if that freed nothing. If there is still no slot, the relation passed
// in is destroyed with the argument. PlaceRelation enters the same section again while it is held
// here, so the section must be re-entrant.
TCvxRltnIdx TCvxCatalog::AddRelation(std::unique_ptr<TCvxRelation> Relation) {
  std::lock_guard<TkqCriticalSection> Guard(*FRelationListSync);
  TCvxRltnIdx Idx = GetFreeRltnIdx();
  if (Idx == 0) {
    CloseUnneededTables(true, false);
    Idx = GetFreeRltnIdx();
  }
  if (Idx == 0) {
    CloseUnneededTables(false, false);
    Idx = GetFreeRltnIdx();
  }
  if (Idx == 0) return FServices->SetLastError(94, TkqFormatArgs{});
  TCvxRelation& R = *Relation;
  PlaceRelation(Idx, std::move(Relation));
  // Checks all slots, not just the new one, because tables already open may have link columns that
  // name the table just added.
  CheckFiles(1);
  AddDefaultAccessor(R, u"Session_Default");
  return Idx;
}

// An empty slot is ignored. The registry entry and the accessors go while the relation still
// exists, since both refer to it; R must not be used after the reset.
void TCvxCatalog::FreeRelation(TCvxRltnIdx RltnIdx) {
  std::lock_guard<TkqCriticalSection> Guard(*FRelationListSync);
  TCvxRelation* R = GetRelation(RltnIdx);
  if (!R) return;
  RelationList.RemoveRelation(CalcRltnHdl(RltnIdx));
  FAccessorSet->DeleteAccessors(R);
  ExcludeRltnIdx(FLegalFiles, RltnIdx);
  FRelations[RltnIdx - 1].reset();
  FNoRulesAt = 0;
  FAdlModel->DeleteStaticLinks(RltnIdx);
}

// ---------------------------------------------------------------------------
// Lookup

TCvxRltnIdx TCvxCatalog::FindRltnIdx(const std::u16string& RelationName) const {
  const TCvxRltnIdx Last = std::min<TCvxRltnIdx>(FHighestSlot, CVX_MAX_RLTN_IDX);
  // A bare name is its own standard name (no copy of it is made).
  std::u16string Computed;
  // Both branches are lvalues, so the reference binds to the caller's string or to Computed.
  // Computed is declared outside the expression so that it lives through the loop.
  const std::u16string& StdName = TCvxRelation::IsBareTableName(RelationName)
                                      ? RelationName
                                      : (Computed = TCvxRelation::CalcStdTableName(RelationName));
  for (TCvxRltnIdx i = 1; i <= Last; ++i)
    if (FRelations[i - 1] && FRelations[i - 1]->IsSameTableName(RelationName, StdName)) return i;
  return 0;
}

bool TCvxCatalog::IsTableNameEqual(const std::u16string& TableName1, const std::u16string& TableName2) {
  return TCvxRelation::CalcStdTableName(TableName1) == TCvxRelation::CalcStdTableName(TableName2);
}

bool TCvxCatalog::IsSystemName(const std::u16string& Name) { return StartsWithText(FileNamePart(Name), u"sys_"); }

// A name without a dot is looked up in the relations of the set in slot order, and the lowest
// index wins when several have the column. Otherwise the first dot splits it: "a.b.c" means column
// "b.c" of relation "a". RltnIdx and FieldNo are written only on success.
bool TCvxCatalog::FindField(const std::u16string& FieldName, const TCvxRltnIdxSet& RltnIdxSet, bool CaseSensitive,
                            TCvxRltnIdx& RltnIdx, int16_t& FieldNo) const {
  const size_t Dot = FieldName.find(u'.');
  if (Dot == std::u16string::npos) {
    for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i) {
      TCvxRelation* R = GetRelation(i);
      if (!R || !RltnIdxInSet(RltnIdxSet, i)) continue;
      if (const int16_t No = R->FindColumn(FieldName, CaseSensitive); No > 0) {
        RltnIdx = i;
        FieldNo = No;
        return true;
      }
    }
    return false;
  }
  const TCvxRltnIdx Idx = FindRltnIdx(FieldName.substr(0, Dot));
  if (Idx == 0 || !RltnIdxInSet(RltnIdxSet, Idx)) return false;
  const int16_t No = GetRelation(Idx)->FindColumn(FieldName.substr(Dot + 1), CaseSensitive);
  if (No <= 0) return false;
  RltnIdx = Idx;
  FieldNo = No;
  return true;
}

// The primary relation is searched first, even when it is not in the allowed set, so its value
// wins over an equal name elsewhere. 0 serves as "not found" throughout.
int32_t TCvxCatalog::GetEnumValue(const std::u16string& Name, const TCvxRltnIdxSet& AllowedRltnIdxs,
                                  TCvxRltnIdx PrimaryRltnIdx) const {
  auto Search = [&](TCvxRelation* R) -> int32_t {
    if (!R) return 0;
    for (int32_t c = 1; c <= R->ColumnCount(); ++c)
      if (R->GetDataType(c) == ctEnum)
        if (const int32_t V = R->GetEnumValue(c, Name); V != 0) return V;
    return 0;
  };
  if (PrimaryRltnIdx >= 1)
    if (const int32_t V = Search(GetRelation(PrimaryRltnIdx)); V != 0) return V;
  for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i)
    if (RltnIdxInSet(AllowedRltnIdxs, i))
      if (const int32_t V = Search(GetRelation(i)); V != 0) return V;
  return 0;
}

// Appends to TableNames without clearing it. A managed database lists the rows of slot 1, an
// unmanaged one the table files found in its file system.
void TCvxCatalog::GetTableNames(std::vector<std::u16string>& TableNames) const {
  if (FManagementLevel == tmlManaged) {
    TCvxAccessor* A = GetAccessor(1);
    TCvxRelation* R = GetRelation(1);
    if (!A || !R) return;
    const int16_t NameNo = R->FindColumn(u"Name", false);
    if (NameNo <= 0) return;
    // First and Next answer 0 while there is a row; any other answer ends the walk.
    for (int16_t r = A->First(); r == 0; r = A->Next()) {
      std::u16string S;
      R->GetAsStringW(A->RecordPtr(), NameNo, S);
      TableNames.push_back(S);
    }
    return;
  }
  TkqFileSystem* Fs = FServices->DataFileSystem();
  if (!Fs) return;
  TkqFindFileRec Rec;
  for (bool Found = Fs->FindFirstFile(u"*.*", 0, Rec); Found; Found = Fs->FindNextFile(Rec)) {
    if (StartsWithText(Rec.Name, u"sys_")) continue;
    const std::u16string Ext = ExtensionPart(Rec.Name);
    if (SameText(Ext, CvxFileExt(TCvxFileKind::Table, 5)) || SameText(Ext, CvxFileExt(TCvxFileKind::Table, 6)) || SameText(Ext, CvxFileExt(TCvxFileKind::Table, 5, true)))
      TableNames.push_back(TCvxRelation::CalcStdTableName(Rec.Name));
  }
  Fs->FindFileClose(Rec);
}

// A path with an extension is tested as it stands; without one, the level 6 file is tried before
// the level 5 file.
bool TCvxCatalog::ExistsTable(const std::u16string& TablePath) const {
  TkqFileSystem* Fs = FServices->DetermineFileSystem(DirectoryPart(TablePath));
  if (!Fs) return false;
  if (!ExtensionPart(TablePath).empty()) return Fs->FileExists(TablePath);
  return Fs->FileExists(TablePath + CvxFileExt(TCvxFileKind::Table, 6)) || Fs->FileExists(TablePath + CvxFileExt(TCvxFileKind::Table, 5));
}

// Tries BaseName itself first, then BaseName with a random number, such as "Tmp" and then
// "Tmp48213". Each try starts from BaseName again, so numbers do not pile up. Only open relations
// are compared, not files on disk.
std::u16string TCvxCatalog::CalcTemporaryTableName(const std::u16string& BaseName) const {
  std::u16string Name = BaseName;
  while (FindRltnIdx(Name) != 0) Name = kqFormat(u"%s%d", {BaseName, static_cast<int32_t>(OsRandom(2147483647))});
  return Name;
}

int32_t TCvxCatalog::CountVirtualRelations(TCvxRltnIdx RltnIdx) const {
  int32_t Count = 0;
  for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i)
    if (auto* V = dynamic_cast<TCvxVirtualRelation*>(GetRelation(i)); V && V->Active())
      if (V->BaseRelation() && V->BaseRelation()->RltnIdx() == RltnIdx) ++Count;
  return Count;
}

// Goes one step only, since membership is tested against RltnSet and not Result: if 3 links to 5
// and 5 to 7, {3} gives {3, 5}. It relies on the indexes that CheckColumnLinks resolved;
// unresolved links (0) are left out.
TCvxRltnIdxSet TCvxCatalog::LinkedRltnSet(const TCvxRltnIdxSet& RltnSet) const {
  TCvxRltnIdxSet Result = RltnSet;
  for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i) {
    TCvxRelation* R = GetRelation(i);
    if (!R || !RltnIdxInSet(RltnSet, i)) continue;
    for (int32_t c = 1; c <= R->ColumnCount(); ++c)
      if (R->GetDataType(c) == ctLink)
        if (auto* Col = dynamic_cast<TCvxAdlColumnDef*>(R->GetColumnDef(c)); Col && Col->LinkedRltnIdx != 0)
          IncludeRltnIdx(Result, Col->LinkedRltnIdx);
  }
  return Result;
}

// Adds all ancestors: with 4 under 2 and 2 under 1, {4} becomes {4, 2, 1}. Stopping at a parent
// already in Result loses nothing, because its own chain has been walked or is walked at its turn.
TCvxRltnIdxSet TCvxCatalog::AllFiles(const TCvxAdlModel& AdlModel, const TCvxRltnIdxSet& FW) {
  TCvxRltnIdxSet Result = FW;
  for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i) {
    if (!RltnIdxInSet(FW, i)) continue;
    // A cycle in the model would otherwise never end.
    for (TCvxRltnIdx p = AdlModel.GetParentRltnIdx(i); p > 0 && !RltnIdxInSet(Result, p);
         p = AdlModel.GetParentRltnIdx(p))
      IncludeRltnIdx(Result, p);
  }
  return Result;
}

// True when fs is a subset of the placed relations, so an empty set passes.
bool TCvxCatalog::TestFiles(const TCvxRltnIdxSet& fs) const {
  for (int32_t i = 0; i < 256; ++i)
    if (RltnIdxInSet(fs, i) && !RltnIdxInSet(FLegalFiles, i)) return false;
  return true;
}

// The parameter a is the index of the last entry, not a count: 0 tests one entry, and a negative
// value tests none and answers true.
bool TCvxCatalog::TestChain(const uint8_t* Chain, int32_t a) {
  for (int32_t k = 0; k <= a; ++k) {
    const uint8_t* Entry = Chain + 3 * k;
    // The field number is stored low byte first: the entry 05 2C 01 is handle 5, field 300.
    const int16_t FieldNo = static_cast<int16_t>(Entry[1] | (Entry[2] << 8));
    if (!RelationList.IsValidRltnHdl(Entry[0])) return false;
    TCvxRelation* R = RelationList.GetRelation(Entry[0]);
    if (FieldNo == 0 || R->ColumnCount() < FieldNo) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Link columns

void TCvxCatalog::CheckColumnLinks(TCvxRelation& R) {
  // Worked out anew at each check, as tables may have been opened or closed since the last one.
  R.HasLinkField = false;
  for (int32_t c = 1; c <= R.ColumnCount(); ++c) {
    // Only relation and link columns have links to resolve; the type is
    // asked first, as it is cheaper than the cast.
    TCvxColumnDef* Def = R.GetColumnDef(c);
    const int32_t Type = Def && Def->DataType ? Def->ColumnType() : 0;
    if (Type != ctRelation && Type != ctLink) continue;
    auto* Col = dynamic_cast<TCvxAdlColumnDef*>(Def);
    if (!Col) continue;
    if (Type == ctRelation) {
      // Cleared before the lookup, so a column whose relation table is not open is left unresolved
      // and does not keep an old index.
      Col->LinkedRltnIdx = 0;
      Col->RelatedRltnIdx = 0;
      Col->LinkIndexNo = -1;
      Col->LinkColumnNo = 0;
      const TCvxRltnIdx RelIdx = FindRltnIdx(R.CalcRelTableFileName(Col->Name));
      if (RelIdx == 0) continue;
      TCvxRelation* RelTable = GetRelation(RelIdx);
      Col->LinkedRltnIdx = RelIdx;
      const std::u16string Related = RelTable->ColumnCount() >= 2 ? RelTable->GetLinkedTableName(2) : u"";
      // A relation table whose second column names "@" refers to itself, so its own index is
      // taken.
      Col->RelatedRltnIdx = Related == u"@" ? RelIdx : FindRltnIdx(Related);
      Col->LinkIndexNo = GetSysIndexNo(*RelTable, 1);
      // The table name is replaced only when the related table is open; otherwise the stored name
      // stays.
      if (Col->RelatedRltnIdx != 0) Col->LinkedTable = GetRelation(Col->RelatedRltnIdx)->Name();
      R.HasLinkField = true;
    } else {
      Col->RelatedRltnIdx = 0;
      Col->LinkColumnNo = 0;
      // Unlike a relation column, a link column sets the flag even when its target is not open.
      R.HasLinkField = true;
      // Here "@" stands for the table that holds the column.
      Col->LinkedRltnIdx = Col->LinkedTable == u"@" ? R.RltnIdx() : FindRltnIdx(Col->LinkedTable);
      Col->LinkIndexNo = -1;
      // Looks for the first index whose leading level is this column; an index that has the column
      // at a later level does not count. A negative FirstIndexNo ends the loop at once, and
      // LinkIndexNo stays -1. The inner Def is the index's sort definition and hides the column's.
      for (int16_t i = R.FirstIndexNo(); i >= 0 && i <= R.LastIndexNo(); ++i) {
        TCvxIndexFile* Index = R.GetIndexFile(static_cast<TCvxIndexNo>(i));
        TCvxSortDef* Def = Index ? Index->IndexDef() : nullptr;
        if (Def && Def->LevelCount > 0 && Def->Items[0].FieldNo == c) {
          Col->LinkIndexNo = static_cast<TCvxIndexNo>(i);
          break;
        }
      }
      if (Col->LinkIndexNo >= 0) IncludeRltnIdx(R.DirectLinkSet, Col->LinkIndexNo);
    }
  }
}

// Ab is the first slot to check, and values below 1 count as 1. Closed relations still in their
// slots are passed over.
void TCvxCatalog::CheckFiles(TCvxRltnIdx Ab) {
  // Every query ends here: the slots up to the highest taken are read
  // directly, not through a call each.
  const TCvxRltnIdx Last = std::min<TCvxRltnIdx>(FHighestSlot, CVX_MAX_RLTN_IDX);
  for (TCvxRltnIdx i = std::max<TCvxRltnIdx>(Ab, 1); i <= Last; ++i)
    if (TCvxRelation* R = FRelations[i - 1].get(); R && R->Active()) CheckColumnLinks(*R);
}

// Undoes only the resolved table indexes, which a later CheckFiles sets again; LinkIndexNo,
// LinkColumnNo and HasLinkField keep their values. The relations are fetched through the registry
// under this session's handle, not from the slots.
void TCvxCatalog::UncheckFiles(TCvxRltnIdx Ab) {
  for (TCvxRltnIdx i = std::max<TCvxRltnIdx>(Ab, 1); i <= CVX_MAX_RLTN_IDX; ++i) {
    TCvxRelation* R = RelationList.GetSessionRelation(Handle(), i);
    if (!R) continue;
    for (int32_t c = 1; c <= R->ColumnCount(); ++c)
      if (auto* Col = dynamic_cast<TCvxAdlColumnDef*>(R->GetColumnDef(c))) {
        Col->LinkedRltnIdx = 0;
        Col->RelatedRltnIdx = 0;
      }
  }
}
