// TCvxCursor's master-detail links: the detail list of a master record built
// through the database's link model and an execution plan over private
// accessors, Relation columns as links, and new detail records that take
// their link values from the master. The link model is borrowed for the
// duration of each call: its temporary links and primary relation are put
// back on every path.
#include <memory>

#include "engine/access/cursor/CvxCursor.h"
#include "engine/foundation/kqStrUtils.h"
#include "engine/sql/CvxQueryPlan.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"
#include "engine/tables/CvxRelationLocks.h"
#include "platform/text/Format.h"

namespace {

// Codes are kept positive as SetLastError takes them, and a method returning one negates it, so
// 154 comes back as -154. The locked-table code is just recorded; ApplyLink answers
// CVX_CUR_NOT_ACCESSIBLE for it.
constexpr int16_t kDifferentDatabasesCode = 16;
constexpr int16_t kRelationTableCode = 154;
constexpr int16_t kTableLockedCode = 104;
constexpr int16_t kExceptionCode = 123;
constexpr int16_t kInvalidTable = -101;
constexpr TCvxSortNo kBookmarkOrder = 101;

// A table name as the join scanner reads it whatever its characters (a
// relation table's name holds a separator that is no identifier's).
std::u16string Braced(const std::u16string& Name) { return u"{" + Name + u"}"; }

// Puts the link model's temporary links and primary relation back.
class TLinkModelScope {
 public:
  // Remembers how many links and which primary relation the model had, so that links appended
  // later can be told from those already there.
  explicit TLinkModelScope(TCvxAdlModel& Model)
      : FModel(Model), FMark(Model.MarkStaticLinks()), FPrimary(Model.PrimaryRltnIdx()) {}
  ~TLinkModelScope() {
    FModel.ReleaseLinks(FMark);
    FModel.SetPrimaryRltnIdx(FPrimary);
  }
  TLinkModelScope(const TLinkModelScope&) = delete;
  TLinkModelScope& operator=(const TLinkModelScope&) = delete;

 private:
  TCvxAdlModel& FModel;
  int32_t FMark;
  TCvxRltnIdx FPrimary;
};

// A relation linked to itself: a second view of it under a free "Alias"
// name, closed again when the scope ends.
class TAliasScope {
 public:
  TAliasScope(TCvxCatalog& Catalog, TCvxRelation& Base) : FCatalog(Catalog) {
    FName = Catalog.CalcTemporaryTableName(u"Alias");
    FRltnIdx = Catalog.OpenVirtualRelation(FName, &Base);
  }
  ~TAliasScope() {
    // A failed opening leaves a zero or negative index, and then there is nothing to close.
    if (FRltnIdx > 0) FCatalog.CloseRelation(FRltnIdx, false, true);
  }
  TAliasScope(const TAliasScope&) = delete;
  TAliasScope& operator=(const TAliasScope&) = delete;
  // The relation index, or the negative answer of the catalog.
  int16_t RltnIdx() const { return FRltnIdx; }
  const std::u16string& Name() const { return FName; }

 private:
  TCvxCatalog& FCatalog;
  std::u16string FName;
  int16_t FRltnIdx = 0;
};

// Runs the session's sorter over one sort, ended whatever happens.
class TSorterScope {
 public:
  TSorterScope(TCvxSorter& Sorter, TCvxSortDef& Def) : FSorter(Sorter) {
    FSorter.InitSort();
    FSorter.InitSortVar(&Def);
  }
  // Also reached when SortDetails leaves early because a key could not be calculated, so the
  // session's sorter is free for its next use.
  ~TSorterScope() { FSorter.ExitSort(); }
  TSorterScope(const TSorterScope&) = delete;
  TSorterScope& operator=(const TSorterScope&) = delete;

 private:
  TCvxSorter& FSorter;
};

}  // namespace

int16_t TCvxCursor::SetLink(int16_t ParentHdl, int32_t ParentRecNo, const std::u16string& StaticLink,
                            const std::u16string& SortBy) {
  // Read before the handle is overwritten, since it decides below whether a static filter was left
  // behind by an old link.
  const bool WasLinked = FParentTableHdl > 0;
  FParentTableHdl = ParentHdl;
  FParentRecNo = ParentRecNo;
  FStaticLink = StaticLink;
  FSorting = SortBy;
  // Cleared first, so a negative value seen after an exception stems from this Rebuild. It then
  // takes precedence over the exception's own error.
  FLinkResult = 0;
  if (ParentHdl <= 0) {
    // Without a parent, a static filter that has neither a condition nor a word filter can just be
    // the old detail list, because ApplyLink sets that same kind.
    FPrimaryTableHdl = 0;
    // The detail list was the link's; a filter of the caller's stays.
    if (WasLinked && FActiveFilterKind == tfkStatic && !FActiveCondition && FActiveWordFilter.empty())
      FActiveFilterKind = tfkNone;
  }
  try {
    Rebuild();
  } catch (const ECvxEngine& E) {
    if (FLinkResult < 0) return FLinkResult;
    return Catalog()->Services()->SetLastError(E);
  }
  return 0;
}

// Adds the links described by a text to the model and answers negative on failure. An empty text
// adds nothing, so the links already in the model decide. Callers must hold a TLinkModelScope, as
// the links are not removed here.
int16_t TCvxCursor::AddLinkText(TCvxRltnIdx MasterIdx, const std::u16string& AliasName,
                                const std::u16string& StaticLink) {
  if (StaticLink.empty()) return 0;
  TCvxServices& Services = *Catalog()->Services();
  std::u16string Left, Right, LeftSpec, RightSpec;
  if (int16_t r = SplitLink(Services, StaticLink, Left, Right, LeftSpec, RightSpec); r < 0) return r;
  // Linked to itself: the master side is the alias.
  if (!AliasName.empty() && Catalog()->FindRltnIdx(Right) == FRltnIdx) Right = AliasName;
  // Without the mark "[]" the text is an ordinary link between two column specifications. With it,
  // the text names a Relation column, and the side that has a specification tells which relation
  // owns that column: left means this cursor's, right the master's.
  if (StaticLink.find(u"[]") == std::u16string::npos)
    return Catalog()->AdlModel()->AppendStaticLink(ComposeLink(Braced(Left), Braced(Right), LeftSpec, RightSpec));
  if (!LeftSpec.empty() && RightSpec.empty()) return LinkRelationColumn(FRltnIdx, LeftSpec);
  if (LeftSpec.empty()) return LinkRelationColumn(MasterIdx, RightSpec);
  return 0;
}

// Expresses a Relation column as two ordinary links that pass through its joining table, so the
// plan needs no special case for it.
int16_t TCvxCursor::LinkRelationColumn(TCvxRltnIdx RltnIdx, const std::u16string& Spec) {
  // The trimmed text is kept for the error message, while a leading "$" is dropped for the lookup:
  // " $Authors " is reported as "$Authors" and searched as "Authors".
  std::u16string Shown = Spec;
  TrimLeftChar(Shown, u' ');
  TrimRightChar(Shown, u' ');
  std::u16string Name = Shown;
  if (!Name.empty() && Name[0] == u'$') Name.erase(0, 1);
  TCvxCatalog& Cat = *Catalog();
  TCvxRelation* Rel = Cat.GetRelation(RltnIdx);
  const int16_t Col = Rel ? Rel->FindColumn(Name, false) : 0;
  const auto* Def = Col > 0 ? dynamic_cast<const TCvxAdlColumnDef*>(Rel->GetColumnDef(Col)) : nullptr;
  TCvxRelation* RelTable = Def ? Cat.GetRelation(Def->LinkedRltnIdx) : nullptr;
  TCvxRelation* Target = Def ? Cat.GetRelation(Def->RelatedRltnIdx) : nullptr;
  // Both ends need a record id to be joined on, and the joining table needs two columns, one for
  // each end. Everything is checked before the first link is appended.
  if (!Def || Rel->GetDataType(Col) != ctRelation || !RelTable || !Target || Rel->RecordIdFieldNo() <= 0 ||
      Target->RecordIdFieldNo() <= 0 || RelTable->ColumnCount() < 2) {
    Cat.Services()->SetLastError(kRelationTableCode, TkqFormatArgs{Shown});
    return static_cast<int16_t>(-kRelationTableCode);
  }
  TCvxAdlModel& Model = *Cat.AdlModel();
  // The first link ties the owner's record id to column 1 of the joining table, and the second
  // ties column 2 to the target's record id.
  const int16_t First = Model.AppendStaticLink(ComposeLink(Braced(Rel->Name()), Braced(RelTable->Name()),
                                                           Rel->GetFieldName(Rel->RecordIdFieldNo()),
                                                           RelTable->GetFieldName(1)));
  // If the second link fails instead, the first one stays in the model until the caller's
  // TLinkModelScope releases it.
  if (First < 0) return First;
  return Model.AppendStaticLink(ComposeLink(Braced(RelTable->Name()), Braced(Target->Name()), RelTable->GetFieldName(2),
                                            Target->GetFieldName(Target->RecordIdFieldNo())));
}

int16_t TCvxCursor::ApplyLink(int16_t ParentHdl, int32_t ParentRecNo, const std::u16string& IndexSpecification,
                              const std::u16string& StaticLink) {
  TCvxCatalog& Cat = *Catalog();
  TCvxServices& Services = *Cat.Services();
  TCvxRelation& Own = *Relation();
  TCvxCursor* Master = GetCursor(ParentHdl);
  if (!Master) return kInvalidTable;
  // Link model and relation indexes belong to one catalog, so a master from another one cannot be
  // joined.
  if (Master->Catalog() != &Cat) {
    Services.SetLastError(kDifferentDatabasesCode, TkqFormatArgs{});
    Services.SetLastErrorMsgPos(kDifferentDatabasesCode, Services.LastErrorMsg(), 0,
                                Own.Name() + u"<->" + Master->Relation()->Name());
    return static_cast<int16_t>(-kDifferentDatabasesCode);
  }
  TCvxRltnIdx MasterIdx = Master->RltnIdx();
  std::u16string AliasName;
  std::unique_ptr<TAliasScope> Alias;
  // The model tells relations apart by index, so a relation linked to itself needs a second index
  // for its master side.
  if (MasterIdx == FRltnIdx) {
    Alias = std::make_unique<TAliasScope>(Cat, Own);
    if (Alias->RltnIdx() <= 0) return Alias->RltnIdx() < 0 ? Alias->RltnIdx() : CVX_CUR_ENGINE_ERROR;
    MasterIdx = Alias->RltnIdx();
    AliasName = Alias->Name();
  }
  TCvxAdlModel& Model = *Cat.AdlModel();
  // Declared after the alias and so undone before it: the temporary links naming the alias are
  // gone when the alias relation is closed.
  TLinkModelScope ModelScope(Model);
  if (int16_t r = AddLinkText(MasterIdx, AliasName, StaticLink); r < 0) return r;
  // Has to precede the question for the parent, which depends on the relation the links are
  // followed from.
  Model.SetPrimaryRltnIdx(MasterIdx);
  const TCvxRltnIdx Parent = Model.GetParentRltnIdx(FRltnIdx);
  // No chain of links leads from the master to this relation, so the cursor shows its records
  // unrestricted, in the wanted order where an index allows it.
  if (Parent <= 0) {
    SetUnlinkedAccess(IndexSpecification);
    return 0;
  }
  // The handle is kept just when the detail hangs directly on the master. If another relation lies
  // between them, such as the joining table of a Relation column, it is 0.
  FPrimaryTableHdl = Parent == MasterIdx ? static_cast<uint16_t>(ParentHdl) : 0;
  std::unique_ptr<TCvxSortDef> SortDef;
  // A sort specification that cannot be used is dropped, and the details then appear in the order
  // the plan finds them.
  if (!IndexSpecification.empty() && CalcIndexDefinition(Own, IndexSpecification, false, SortDef) < 0) SortDef.reset();
  // Emptied before the locks are tried, so that a failed lock shows no details instead of those of
  // the previous master record.
  FAccessor->Bookmarks().Clear();
  int16_t Result = 0;
  {
    const TRelationLock OwnLock(Own, TRelationLock::lkRead);
    std::unique_ptr<TRelationLock> MasterLock;
    // Tried just when the first lock is held. The test below relies on this order and does not
    // touch MasterLock while it is null.
    if (OwnLock.Held()) MasterLock = std::make_unique<TRelationLock>(*Cat.GetRelation(MasterIdx), TRelationLock::lkRead);
    if (!OwnLock.Held() || !MasterLock->Held()) {
      // No list can be built: the detail shows nothing and says why,
      // rather than passing for a master without details.
      FAccessor->SetAccess(kBookmarkOrder, false);
      FAccessor->ToBoT();
      Services.SetLastError(kTableLockedCode, TkqFormatArgs{});
      return CVX_CUR_NOT_ACCESSIBLE;
    }
    Result = CollectDetails(Model, MasterIdx, ParentRecNo, SortDef.get());
  }
  // The list was filled in place, so the accessor has to be told before it moves through it.
  FAccessor->BookmarksChanged();
  FAccessor->SetAccess(kBookmarkOrder, false);
  FActiveFilterKind = tfkStatic;
  if (FAccessor->First() != 0) FAccessor->ToBoT();
  return Result;
}

void TCvxCursor::SetUnlinkedAccess(const std::u16string& IndexSpecification) {
  // Record number order comes first and remains in force if no index fits the specification.
  FAccessor->SetAccess(tatRecordNo, -1, false);
  TCvxRelation& Own = *Relation();
  std::unique_ptr<TCvxSortDef> Def;
  if (!IndexSpecification.empty() && CalcIndexDefinition(Own, IndexSpecification, false, Def) >= 0 && Def) {
    bool Reverse = false;
    const TCvxSortNo No =
        Own.FindIndex(*Def, Catalog()->Services()->AutoCreateIndexesOption() | tifoNoReverse, Reverse);
    if (No >= 0) FAccessor->SetAccess(tatIndex, static_cast<TCvxIndexNo>(No), Reverse);
  }
  FAccessor->First();
}

int16_t TCvxCursor::CollectDetails(TCvxAdlModel& Model, TCvxRltnIdx MasterIdx, int32_t ParentRecNo,
                                   TCvxSortDef* SortDef) {
  // The master stands on no record, so the list stays as empty as ApplyLink left it.
  if (ParentRecNo <= 0) return 0;
  TCvxCatalog& Cat = *Catalog();
  TCvxRltnIdxSet Used{};
  IncludeRltnIdx(Used, FRltnIdx);
  // Includes the relations lying between master and detail, each of which needs an accessor for
  // the plan to run through.
  const TCvxRltnIdxSet Needed = TCvxCatalog::AllFiles(Model, Used);
  // Accessors of the plan's own, so the shared ones keep their positions.
  TCvxAccessorSet Set(Cat.LinkCatalog(), false);
  for (TCvxRltnIdx Idx = 1; Idx <= CVX_MAX_RLTN_IDX; ++Idx)
    if (RltnIdxInSet(Needed, Idx) && Cat.GetRelation(Idx))
      Set.AddAccessor(std::make_unique<TCvxAccessor>(Cat.GetRelation(Idx), u"Link"));
  TCvxQueryExecutionPlan Plan(&Cat);
  Plan.InitFromAdlModel(Model, &Set, Used);
  // Ties the plan to the one master record. If that is not possible, there are no details and the
  // list stays empty.
  if (!Plan.SetFixedRecord(MasterIdx, ParentRecNo)) return 0;
  Plan.Reset();
  TCvxAccessor* Detail = Set.GetAccessor(FRltnIdx);
  if (!Detail) return 0;
  TCvxBookmarkList& List = FAccessor->Bookmarks();
  if (!SortDef) {
    // With more than two leaves the same detail can be reached along several rows in between, so
    // each record number is looked up before it is added. A direct link skips that search, which
    // would grow slower with the list.
    const bool Duplicates = Plan.LeafCount() > 2;
    while (Plan.FindNext())
      if (!Duplicates || List.Find(Detail->RecordNo()) < 0) List.Append(Detail->RecordNo());
    return 0;
  }
  return SortDetails(Plan, *Detail, *SortDef, List);
}

// Feeds a key for each record of the plan to the sorter and then reads the record numbers back in
// key order into List.
int16_t TCvxCursor::SortDetails(TCvxQueryExecutionPlan& Plan, TCvxAccessor& Detail, TCvxSortDef& SortDef,
                                TCvxBookmarkList& List) {
  TCvxRelation& Own = *Relation();
  TCvxServices& Services = *Catalog()->Services();
  if (SortDef.IsCalculated) PrepareIndexCalculation(Own, SortDef);
  TCvxSorter& Sorter = Services.Sorter();
  TSorterScope Sort(Sorter, SortDef);
  // At least 8 bytes, however short the sort definition, because the buffer is also used as a
  // TCvxLongIndexInfo.
  std::vector<uint8_t> Key(static_cast<size_t>(std::max<int32_t>(SortDef.Size(), 8)), 0);
  // Info is a view of the same bytes, so after each FromSort it shows the record number belonging
  // to the key just delivered.
  auto& Info = *reinterpret_cast<TCvxLongIndexInfo*>(Key.data());
  while (Plan.FindNext()) {
    const int16_t Length = CalcIndexInfo(Own, Detail.RecordPtr(), SortDef, Detail.RecordNo(), Info);
    if (Length < 0) return Length;
    // The entry is four bytes longer than the length CalcIndexInfo reports: a length of 20 hands
    // over 24 bytes.
    Sorter.ToSort(Key.data(), static_cast<int16_t>(Length + 4));
  }
  Sorter.SortStart(SortKeyOrder(Own), 0);
  while (!Sorter.SortEmpty()) {
    if (Sorter.FromSort(Key.data()) < 0 || Sorter.SortError()) break;
    // Plans through several relations can deliver a record more than once, and its first place in
    // the order is the one kept.
    if (List.Find(Info.DateiVerweis) < 0) List.Append(Info.DateiVerweis);
  }
  if (!Sorter.SortError()) return 0;
  // A list cut short would pass for the whole detail.
  Services.SetLastError(kExceptionCode, TkqFormatArgs{u"the sorter failed while ordering the detail records"});
  return static_cast<int16_t>(-kExceptionCode);
}

int16_t TCvxCursor::AppendLinked(int16_t PrimaryHdl) {
  // The new record must exist first, because the link values and formulas are written into it. It
  // is not posted here, so the caller can still fill it or cancel.
  if (FAccessor->Append() < 0) return CVX_CUR_CANNOT_WRITE;
  TCvxCursor* Master = GetCursor(PrimaryHdl);
  TCvxRelation& Own = *Relation();
  // Without a usable master the record is still appended, just without link values, and the answer
  // is 0 as well.
  if (Master && Master->Catalog() == Catalog()) {
    TCvxAdlModel& Model = *Catalog()->AdlModel();
    TLinkModelScope ModelScope(Model);
    const TCvxRltnIdx MasterIdx = Master->RltnIdx();
    if (AddLinkText(MasterIdx, u"", FStaticLink) >= 0) {
      Model.SetPrimaryRltnIdx(MasterIdx);
      // Values are copied just from a direct parent, since with a relation in between the detail
      // has no columns that match the master's.
      if (Model.GetParentRltnIdx(FRltnIdx) == MasterIdx) CopyLinkValues(Model, *Master);
    }
  }
  // Runs after the link values are in, so that formulas using them see the master's values.
  Own.BerechneFormeln(FAccessor->RecordPtr(), clpAppending | clpUpdating);
  return 0;
}

void TCvxCursor::CopyLinkValues(TCvxAdlModel& Model, TCvxCursor& Master) {
  const TCvxIndexNo OwnIndex = Model.GetOwnLinkIndexNo(FRltnIdx);
  // The index describes which columns make up the detail's side of the link, so it must exist and
  // be open before its vector is used.
  if (OwnIndex <= 0 || !CheckIndexOpen(*Relation(), OwnIndex, false)) return;
  const std::unique_ptr<TCvxSortDef> ParentVector = Model.GetParentLinkIndexVector(FRltnIdx);
  const std::unique_ptr<TCvxSortDef> OwnVector = Model.GetOwnLinkIndexVector(FRltnIdx);
  if (!ParentVector || !OwnVector) return;
  // The two vectors correspond level by level, and the shorter one sets the limit: with three
  // parent levels and two own levels, two values are copied.
  for (int16_t Level = 0; Level < ParentVector->LevelCount && Level < OwnVector->LevelCount; ++Level) {
    std::u16string Value;
    // A value that cannot be read from the master's current record leaves the detail's field as
    // Append set it, and the other levels are still copied.
    if (Master.Accessor()->GetAsString(ParentVector->Items[Level].FieldNo, Value) < 0) continue;
    FAccessor->SetAsStringW(OwnVector->Items[Level].FieldNo, Value, false);
  }
}
