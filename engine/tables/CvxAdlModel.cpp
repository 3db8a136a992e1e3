/*
 * Keeps a numbered list of static links and derives from it, and from the Link and Relation
 * columns of open relations, a tree with the primary relation as root. Join texts are scanned and
 * turned into pairs of index definitions. Changes to the primary, the outer relations or the links
 * normally lead to Recalc, which discards the tree and attaches relations one by one. Each
 * attached relation stores its parent, a link type and a number whose meaning depends on that
 * type. The index and text methods read these entries afterwards, so they describe the tree as of
 * the last Recalc.
 */
#include "engine/tables/CvxAdlModel.h"

#include "engine/storage/CvxServices.h"
#include "engine/foundation/CvpScanner.h"
#include "engine/tables/CvxAliasRelation.h"
#include "engine/tables/CvxRelation.h"
#include "engine/tables/CvxRelationIndex.h"
#include "platform/rtl/Format.h"

namespace {

// The codes are positive here, and methods answer them negated, such as -95 from
// GetChildIndexDesc.
constexpr int16_t kErrTableNotFound = 37;
constexpr int16_t kErrIndexNotOpen = 95;
constexpr int16_t kErrNoMemory = 99;
constexpr int16_t kErrIncompatibleJoin = 146;
// A Link column with this option is not followed towards its linked table.
constexpr uint32_t kNoChildLinkOption = 64;
// The link data of the two entries a Relation column makes.
constexpr int16_t kRelationTableLinkData = 1;
// Both values are later read as column numbers of the relation table: 1 where it is the child
// (GetOwnLinkIndexNo), 2 where it is the parent (GetParentLinkIndexVector).
constexpr int16_t kRelatedTableLinkData = 2;
constexpr TCvxIndexFindOptions kJoinIndexOptions = tifoCreate | tifoNoReverse;

// "Table [ tokens ]" at the scanner's current token.
void ScanJoinSide(TCvpScanner& Scanner, std::u16string& TableName, std::u16string& IndexSpec, bool Last) {
  Scanner.CheckTokenType(tptIdentifier);
  TableName = Scanner.CurrentTokenString();
  Scanner.ReadNextToken(false);
  Scanner.SkipToken(tptLeftBracket);
  Scanner.ReadToToken(tptRightBracket, IndexSpec);
  // The last closing bracket is only checked, not skipped, so scanning ends there; after the left
  // side the scanner must move on to the equal sign.
  if (Last)
    Scanner.CheckTokenType(tptRightBracket);
  else
    Scanner.SkipToken(tptRightBracket);
}

// The relation and index definition of one side of a join text.
int16_t ParseJoinSide(ICvxLinkCatalog& Catalog, const std::u16string& TableName, const std::u16string& IndexSpec,
                      TCvxRltnIdx& RltnIdx, std::unique_ptr<TCvxSortDef>& IndexDef) {
  RltnIdx = Catalog.FindRltnIdx(TableName);
  TCvxRelation* Relation = RltnIdx > 0 ? Catalog.GetRelation(RltnIdx) : nullptr;
  // An unknown name and an index without a relation end in the same error, so the dereference
  // below has a valid relation.
  if (!Relation) return Catalog.Services()->SetLastError(kErrTableNotFound, TkqFormatArgs{TableName});
  return CalcIndexDefinition(*Relation, IndexSpec, false, IndexDef);
}

// Assignability is asked in both directions because AttachByJoin may use either side of a link as
// the child.
bool IsAssignableBothWays(int16_t A, int16_t B) { return IsAssignableColumnType(A, B) && IsAssignableColumnType(B, A); }

// Yields nil for a column number out of range or a column of another type. Callers pass link data
// straight in, so the 0 of an unattached relation is caught here too.
TCvxAdlColumnDef* AdlColumn(TCvxRelation& Relation, int32_t ColumnNo, TCvxColumnType Type) {
  if (ColumnNo < 1 || ColumnNo > Relation.ColumnCount()) return nullptr;
  TCvxColumnDef* Def = Relation.GetColumnDef(ColumnNo);
  return Def->ColumnType() == Type ? dynamic_cast<TCvxAdlColumnDef*>(Def) : nullptr;
}

// The definition of an index, opened when needed; nil when it cannot be.
const TCvxSortDef* OpenIndexDef(TCvxRelation& Relation, TCvxIndexNo IndexNo) {
  // Only a negative number means "no index"; 0 is a valid index number and goes on to be opened.
  if (IndexNo < 0 || !CheckIndexOpen(Relation, IndexNo, false)) return nullptr;
  TCvxIndexFile* File = Relation.GetIndexFile(IndexNo);
  return File ? File->IndexDef() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Join texts

int16_t SplitLink(TCvxServices& Services, const std::u16string& EquateJoin, std::u16string& LeftTableName,
                  std::u16string& RightTableName, std::u16string& LeftIndexSpec, std::u16string& RightIndexSpec) {
  // Scanner errors arrive as exceptions and leave as a negative result. The output strings are
  // filled while scanning, so after a failure on the right side the left name and specification
  // are already set. "A[x]=B[y]" gives A, B, x and y in parameter order.
  try {
    TCvpScanner Scanner;
    Scanner.Initialize(EquateJoin, u"");
    Scanner.ReadNextToken(false);
    ScanJoinSide(Scanner, LeftTableName, LeftIndexSpec, false);
    Scanner.SkipToken(tptEqual);
    ScanJoinSide(Scanner, RightTableName, RightIndexSpec, true);
    return 0;
  } catch (const ECvxEngine& E) {
    return Services.SetLastError(E);
  }
}

int16_t ParseLink(ICvxLinkCatalog& Catalog, const std::u16string& EquateJoin, TCvxRltnIdx& LeftRltnIdx,
                  TCvxRltnIdx& RightRltnIdx, std::unique_ptr<TCvxSortDef>& LeftIndexDef,
                  std::unique_ptr<TCvxSortDef>& RightIndexDef) {
  std::u16string LeftTableName, RightTableName, LeftIndexSpec, RightIndexSpec;
  int16_t Result = SplitLink(*Catalog.Services(), EquateJoin, LeftTableName, RightTableName, LeftIndexSpec,
                             RightIndexSpec);
  if (Result >= 0) Result = ParseJoinSide(Catalog, LeftTableName, LeftIndexSpec, LeftRltnIdx, LeftIndexDef);
  if (Result >= 0) Result = ParseJoinSide(Catalog, RightTableName, RightIndexSpec, RightRltnIdx, RightIndexDef);
  // A positive result from CalcIndexDefinition counts as success and is flattened to 0.
  return Result < 0 ? Result : 0;
}

// The parameters come as both tables, then both columns, while the text pairs each table with its
// column: (A, B, x, y) gives "A[x]=B[y]".
std::u16string ComposeLink(const std::u16string& LeftTableName, const std::u16string& RightTableName,
                           const std::u16string& LeftColumnName, const std::u16string& RightColumnName) {
  return kqFormat(u"%s[%s]=%s[%s]", {LeftTableName, LeftColumnName, RightTableName, RightColumnName});
}

// ---------------------------------------------------------------------------
// Static links

TCvxAdlModel::TCvxAdlModel(ICvxLinkCatalog* Catalog) : FCatalog(Catalog) {}

TCvxAdlModel::~TCvxAdlModel() = default;

int16_t TCvxAdlModel::SetStaticLink(const std::u16string& StaticLink, bool Test) {
  TCvxServices& Services = *FCatalog->Services();
  // The limit is tested before parsing, so with a full list even a mere Test call fails.
  if (FLastLink >= MAX_STATIC_LINKS) return Services.SetLastError(kErrNoMemory, TkqFormatArgs{});
  auto Link = std::make_unique<TCvxStaticLink>();
  const int16_t Result =
      ParseLink(*FCatalog, StaticLink, Link->LeftRltnIdx, Link->RightRltnIdx, Link->LeftIndexDef, Link->RightIndexDef);
  if (Result < 0) return Result;
  const TCvxSortDef& Left = *Link->LeftIndexDef;
  const TCvxSortDef& Right = *Link->RightIndexDef;
  // The definitions must have the same number of levels, and the columns are compared level by
  // level: [a,b] against [c] fails on 2 != 1 before any type is looked at.
  bool Compatible = Left.LevelCount == Right.LevelCount;
  for (int16_t I = 0; Compatible && I < Left.LevelCount; ++I)
    Compatible = IsAssignableBothWays(Left.Items[static_cast<size_t>(I)].ColumnType,
                                      Right.Items[static_cast<size_t>(I)].ColumnType);
  if (!Compatible) return Services.SetLastError(kErrIncompatibleJoin, TkqFormatArgs{StaticLink});
  if (Test) return 0;
  // The link is stored at index FLastLink before the increment, so its position, counted from 1,
  // equals the new FLastLink.
  FStaticLinks[static_cast<size_t>(FLastLink++)] = std::move(Link);
  return Recalc();
}

int16_t TCvxAdlModel::AppendStaticLink(const std::u16string& StaticLink) {
  const int16_t Before = FLastLink;
  const int16_t Result = SetStaticLink(StaticLink, false);
  // Counting depends on whether the list grew, not on the result, so a link that was added is
  // counted whatever the recalculation answers.
  if (FLastLink > Before) ++FAppender;
  return Result;
}

// The tree may name the links taken back, so it is recalculated.
void TCvxAdlModel::ReleaseLinks(int32_t M) {
  // The marker is set only for the duration of the removal. Back at 0, it makes a direct call of
  // RemoveTemporaryStaticLinks take back every link counted as appended.
  FMarker = static_cast<int16_t>(M);
  const int16_t Before = FLastLink;
  RemoveTemporaryStaticLinks();
  FMarker = 0;
  if (FLastLink != Before) Recalc();
}

void TCvxAdlModel::RemoveTemporaryStaticLinks() {
  // Removes from the end of the list, relying on the appended links being the last ones. With 5
  // links, FAppender 3 and marker 1, positions 5 and 4 go and FAppender ends at 1.
  while (FMarker < FAppender && FLastLink > 0) {
    FreeLinkAt(FLastLink);
    --FAppender;
  }
}

void TCvxAdlModel::ClearStaticLinks() {
  RemoveTemporaryStaticLinks();
  const bool Had = FLastLink > 0;
  while (FLastLink > 0) FreeLinkAt(FLastLink);
  if (Had) Recalc();
}

void TCvxAdlModel::DeleteStaticLinks(TCvxRltnIdx RltnIdx) {
  // Runs downwards because FreeLinkAt moves later links one place forward. Going upwards, freeing
  // position 2 would bring link 3 to position 2 and the loop would step past it.
  for (int32_t I = FLastLink; I >= 1; --I) {
    const TCvxStaticLink& Link = *FStaticLinks[static_cast<size_t>(I - 1)];
    if (Link.LeftRltnIdx == RltnIdx || Link.RightRltnIdx == RltnIdx) FreeLinkAt(I);
  }
  Recalc();
}

void TCvxAdlModel::DropClosedStaticLinks() {
  for (int32_t I = FLastLink; I >= 1; --I) {
    const TCvxStaticLink& Link = *FStaticLinks[static_cast<size_t>(I - 1)];
    // Both relations are looked up anew in the catalog, and a link stays only when both are found.
    // Until the next Recalc, join entries in the tree may hold positions that have since shifted.
    if (Relation(Link.LeftRltnIdx) && Relation(Link.RightRltnIdx)) continue;
    FreeLinkAt(I);
    if (FAppender > 0) --FAppender;
  }
}

// Frees the link at position Index and closes the gap.
void TCvxAdlModel::FreeLinkAt(int32_t Index) {
  // Each move destroys the link formerly in the slot, so references to the link at Index are dead
  // afterwards. With 4 links and Index 2, link 3 moves to 2 and link 4 to 3, then slot 4 is
  // cleared. The reset does the freeing when Index is the last position, where the loop does not
  // run.
  for (int32_t I = Index; I < FLastLink; ++I)
    FStaticLinks[static_cast<size_t>(I - 1)] = std::move(FStaticLinks[static_cast<size_t>(I)]);
  FStaticLinks[static_cast<size_t>(--FLastLink)].reset();
}

TCvxStaticLink* TCvxAdlModel::GetStaticLink(int32_t Index) const {
  if (Index < 1 || Index > FLastLink) return nullptr;
  return FStaticLinks[static_cast<size_t>(Index - 1)].get();
}

std::u16string TCvxAdlModel::GetStaticLinkStr(int32_t Index) const {
  const TCvxStaticLink* Link = GetStaticLink(Index);
  if (!Link) return u"";
  TCvxRelation* Left = Relation(Link->LeftRltnIdx);
  TCvxRelation* Right = Relation(Link->RightRltnIdx);
  // The names are needed for the text, so a link to a relation that is no longer open also gives
  // an empty text.
  if (!Left || !Right) return u"";
  return kqFormat(u"$%s[%s]=$%s[%s]", {Left->Name(), Specification(Link->LeftRltnIdx, *Link->LeftIndexDef),
                                       Right->Name(), Specification(Link->RightRltnIdx, *Link->RightIndexDef)});
}

// ---------------------------------------------------------------------------
// Model entries

bool TCvxAdlModel::IsVirtual(TCvxRltnIdx RltnIdx) const {
  return dynamic_cast<TCvxVirtualRelation*>(Relation(RltnIdx)) != nullptr;
}

bool TCvxAdlModel::IsActive(TCvxRltnIdx RltnIdx) const {
  TCvxRelation* R = Relation(RltnIdx);
  return R && R->Active();
}

const TCvxAdlModel::TModelEntry* TCvxAdlModel::Entry(TCvxRltnIdx RltnIdx) const {
  // Relation indexes count from 1. FModel has the size the catalog reported at the last Recalc, so
  // a higher index opened since then has no entry and reads as unattached. The pointer is valid
  // only until the next Recalc refills the vector.
  if (RltnIdx < 1 || static_cast<size_t>(RltnIdx) > FModel.size()) return nullptr;
  return &FModel[static_cast<size_t>(RltnIdx - 1)];
}

void TCvxAdlModel::SetEntry(TCvxRltnIdx RltnIdx, TCvxRltnIdx Parent, TCvxAdlLinkType LinkType, int16_t LinkData) {
  if (!Entry(RltnIdx)) return;
  FModel[static_cast<size_t>(RltnIdx - 1)] = {Parent, LinkType, LinkData};
}

// Moves a relation from the waiting set into the tree. Entry, Remaining and FActiveRelations must
// change together: leaving Remaining is what keeps a relation from getting a second parent, and so
// keeps cycles out of the tree.
void TCvxAdlModel::Connect(TRecalcSets& Sets, TCvxRltnIdx RltnIdx, TCvxRltnIdx Parent, TCvxAdlLinkType LinkType,
                           int16_t LinkData) {
  SetEntry(RltnIdx, Parent, LinkType, LinkData);
  ExcludeRltnIdx(Sets.Remaining, RltnIdx);
  IncludeRltnIdx(FActiveRelations, RltnIdx);
}

TCvxRltnIdx TCvxAdlModel::GetParentRltnIdx(TCvxRltnIdx RltnIdx) const {
  const TModelEntry* E = Entry(RltnIdx);
  return E ? E->ParentRltnIdx : 0;
}

TCvxAdlLinkType TCvxAdlModel::GetLinkType(TCvxRltnIdx RltnIdx) const {
  const TModelEntry* E = Entry(RltnIdx);
  return E ? E->LinkType : ltNone;
}

int16_t TCvxAdlModel::GetLinkData(TCvxRltnIdx RltnIdx) const {
  const TModelEntry* E = Entry(RltnIdx);
  return E ? E->LinkData : 0;
}

int16_t TCvxAdlModel::SetPrimaryRltnIdx(TCvxRltnIdx RltnIdx) {
  // With 0 there is no root, and Recalc leaves every relation without a parent.
  FPrimaryRltnIdx = RltnIdx;
  return Recalc();
}

int16_t TCvxAdlModel::SetOuterRelations(const TCvxRltnIdxSet& OuterRelations) {
  FShowFiles = OuterRelations;
  return Recalc();
}

// ---------------------------------------------------------------------------
// Recalc

int16_t TCvxAdlModel::Recalc() {
  // Rebuilds the tree from nothing. The order of the steps is the priority of the links: static
  // links first, then columns reached from the primary, then Link columns pointing into the tree,
  // and a last join pass for links whose parent was attached only by a column.
  TRecalcSets Sets;
  ClearRltnIdxSet(FActiveRelations);
  FModel.assign(static_cast<size_t>(std::max<TCvxRltnIdx>(FCatalog->MaxRltnIdx(), 0)), TModelEntry{});
  for (TCvxRltnIdx I = 1; I <= static_cast<TCvxRltnIdx>(FModel.size()); ++I) {
    // The primary goes into neither set, so it can be a parent but never a child.
    if (I == FPrimaryRltnIdx || !IsActive(I)) continue;
    IncludeRltnIdx(IsVirtual(I) ? Sets.Virtual : Sets.Remaining, I);
  }
  if (FPrimaryRltnIdx > 0) IncludeRltnIdx(FActiveRelations, FPrimaryRltnIdx);
  for (int32_t I = 0; I < FLastLink; ++I) FStaticLinks[static_cast<size_t>(I)]->Unused = true;

  JoinPass(Sets);
  // A virtual primary keeps just what the first join pass attached; column walks and the
  // completion of the outer relations are skipped for it.
  if (FPrimaryRltnIdx <= 0 || !IsActive(FPrimaryRltnIdx) || IsVirtual(FPrimaryRltnIdx)) return 0;
  Walks(Sets, FPrimaryRltnIdx);

  // Virtual relations join in now, through static links only.
  UnionRltnIdxSet(Sets.Remaining, Sets.Virtual);
  // Must follow the union, or the virtual relations would be lost. It must also precede JoinPass,
  // which passes over links naming a member of this set.
  ClearRltnIdxSet(Sets.Virtual);
  JoinPass(Sets);
  LinkColumnAttachment(Sets, true);
  LinkColumnAttachment(Sets, false);
  JoinPass(Sets);
  AddOuterParents();
  return 0;
}

void TCvxAdlModel::JoinPass(TRecalcSets& Sets) {
  bool Attached = true;
  // Repeats while something was attached, since a new member can be the parent for another link.
  // With primary A, link 1 "A=B" and link 2 "B=C", the first pass tries link 2 in vain and
  // attaches B, and the second attaches C to B. Newer links are tried first and so win over older
  // ones for the same child.
  for (int32_t Pass = 0; Attached && Pass < FLastLink && !IsEmptyRltnIdxSet(Sets.Remaining); ++Pass) {
    Attached = false;
    for (int32_t Position = FLastLink; Position >= 1; --Position) {
      TCvxStaticLink& Link = *FStaticLinks[static_cast<size_t>(Position - 1)];
      // Skipped links stay unused and are thus available again once the virtual relations are
      // admitted.
      if (!Link.Unused || RltnIdxInSet(Sets.Virtual, Link.LeftRltnIdx) ||
          RltnIdxInSet(Sets.Virtual, Link.RightRltnIdx))
        continue;
      int Outcome = AttachByJoin(Sets, Link, Position, true);
      if (Outcome < 0) Outcome = AttachByJoin(Sets, Link, Position, false);
      if (Outcome > 0) Attached = true;
    }
  }
}

// Attaches one side of the link to the other: 1 when attached, 0 when the
// index search failed (the link is used up), -1 when the sides do not fit.
int TCvxAdlModel::AttachByJoin(TRecalcSets& Sets, TCvxStaticLink& Link, int32_t Position, bool LeftToRight) {
  const TCvxRltnIdx Child = LeftToRight ? Link.LeftRltnIdx : Link.RightRltnIdx;
  const TCvxRltnIdx Parent = LeftToRight ? Link.RightRltnIdx : Link.LeftRltnIdx;
  // The child must still be waiting and the parent already in the tree. No relation is in both
  // sets, so a link of a table to itself attaches nothing.
  if (!RltnIdxInSet(Sets.Remaining, Child) || !RltnIdxInSet(FActiveRelations, Parent)) return -1;
  // Marked before the search, so a link whose index search fails is not tried again in this
  // recalculation.
  Link.Unused = false;
  bool Reverse = false;
  const TCvxSortDef& Def = LeftToRight ? *Link.LeftIndexDef : *Link.RightIndexDef;
  if (Relation(Child)->FindIndex(Def, kJoinIndexOptions, Reverse) < 0) return 0;
  Connect(Sets, Child, Parent, ltJoin, static_cast<int16_t>(Position));
  return 1;
}

// Both link-column walks from a relation just attached; a relation table
// first follows its Link columns.
void TCvxAdlModel::Walks(TRecalcSets& Sets, TCvxRltnIdx RltnIdx) {
  // Recursion ends because each attached relation leaves Remaining. The walk that runs first gets
  // first claim on relations reachable both ways.
  if (Relation(RltnIdx)->IsRelFile) {
    LinkColumnWalk(Sets, RltnIdx);
    RelationColumnWalk(Sets, RltnIdx);
  } else {
    RelationColumnWalk(Sets, RltnIdx);
    LinkColumnWalk(Sets, RltnIdx);
  }
}

void TCvxAdlModel::RelationColumnWalk(TRecalcSets& Sets, TCvxRltnIdx RltnIdx) {
  TCvxRelation& R = *Relation(RltnIdx);
  if (!R.HasLinkField) return;
  std::vector<TCvxRltnIdx> Attached;
  for (int32_t Column = 1; Column <= R.ColumnCount() && !IsEmptyRltnIdxSet(Sets.Remaining); ++Column) {
    const TCvxAdlColumnDef* Def = AdlColumn(R, Column, ctRelation);
    // Both tables must still be waiting, as the column adds them as a chain: this relation, then
    // the relation table, then the related table. If either is taken, the column is passed over as
    // a whole.
    if (!Def || !RltnIdxInSet(Sets.Remaining, Def->LinkedRltnIdx) ||
        !RltnIdxInSet(Sets.Remaining, Def->RelatedRltnIdx))
      continue;
    Connect(Sets, Def->LinkedRltnIdx, RltnIdx, ltLink, kRelationTableLinkData);
    Connect(Sets, Def->RelatedRltnIdx, Def->LinkedRltnIdx, ltBackLink, kRelatedTableLinkData);
    Attached.push_back(Def->RelatedRltnIdx);
  }
  // Descends only after all columns are done, so relations linked directly here attach to this
  // relation rather than to a deeper one. The later columns are walked first.
  for (auto It = Attached.rbegin(); It != Attached.rend() && !IsEmptyRltnIdxSet(Sets.Remaining); ++It)
    Walks(Sets, *It);
}

void TCvxAdlModel::LinkColumnWalk(TRecalcSets& Sets, TCvxRltnIdx RltnIdx) {
  TCvxRelation& R = *Relation(RltnIdx);
  if (!R.HasLinkField) return;
  std::vector<TCvxRltnIdx> Attached;
  for (int32_t Column = 1; Column <= R.ColumnCount() && !IsEmptyRltnIdxSet(Sets.Remaining); ++Column) {
    const TCvxAdlColumnDef* Def = AdlColumn(R, Column, ctLink);
    if (!Def || !RltnIdxInSet(Sets.Remaining, Def->LinkedRltnIdx)) continue;
    // The parent's column number is kept as link data; GetParentLinkIndexVector needs it to
    // describe the parent's side.
    Connect(Sets, Def->LinkedRltnIdx, RltnIdx, ltBackLink, static_cast<int16_t>(Column));
    Attached.push_back(Def->LinkedRltnIdx);
  }
  for (auto It = Attached.rbegin(); It != Attached.rend() && !IsEmptyRltnIdxSet(Sets.Remaining); ++It)
    Walks(Sets, *It);
}

// From the child's side: a remaining relation whose Link column points at
// the primary (or at any connected relation) and has a link index.
void TCvxAdlModel::LinkColumnAttachment(TRecalcSets& Sets, bool TowardsPrimary) {
  for (TCvxRltnIdx C = 1; C <= CVX_MAX_RLTN_IDX && !IsEmptyRltnIdxSet(Sets.Remaining); ++C) {
    if (!RltnIdxInSet(Sets.Remaining, C) || IsVirtual(C)) continue;
    TCvxRelation* R = Relation(C);
    if (!R || !R->HasLinkField) continue;
    for (int32_t Column = 1; Column <= R->ColumnCount(); ++Column) {
      const TCvxAdlColumnDef* Def = AdlColumn(*R, Column, ctLink);
      // Finding the children of a parent row needs an index on the Link column, so a column
      // without one cannot serve here. The option is tested only in this direction, not in
      // LinkColumnWalk.
      if (!Def || (Def->Options & kNoChildLinkOption) != 0 || Def->LinkIndexNo < 0) continue;
      const bool Target = TowardsPrimary ? Def->LinkedRltnIdx == FPrimaryRltnIdx
                                         : RltnIdxInSet(FActiveRelations, Def->LinkedRltnIdx);
      if (!Target || GetParentRltnIdx(C) != 0) continue;
      Connect(Sets, C, Def->LinkedRltnIdx, ltLink, static_cast<int16_t>(Column));
      Walks(Sets, C);
      // One parent is enough: the first suitable column wins and the remaining columns are not
      // looked at.
      break;
    }
  }
}

void TCvxAdlModel::AddOuterParents() {
  // Adds the parents of outer relations up to the root. Sweeps repeat because a parent may have a
  // lower index than its child: if 5 hangs below 3 and 3 below 2, {5} gains 3 in the first sweep
  // and 2 in the second. The set only grows within fixed bounds, so the loop ends.
  for (bool Changed = true; Changed;) {
    Changed = false;
    for (TCvxRltnIdx I = 1; I <= CVX_MAX_RLTN_IDX; ++I) {
      const TCvxRltnIdx Parent = RltnIdxInSet(FShowFiles, I) ? GetParentRltnIdx(I) : 0;
      if (Parent > 0 && !RltnIdxInSet(FShowFiles, Parent)) {
        IncludeRltnIdx(FShowFiles, Parent);
        Changed = true;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Link indexes and their texts

const TCvxStaticLink* TCvxAdlModel::JoinOf(TCvxRltnIdx RltnIdx) const {
  // For a join the link data is the position in the static link list; for other link types it is a
  // column number, hence the type test.
  return GetLinkType(RltnIdx) == ltJoin ? GetStaticLink(GetLinkData(RltnIdx)) : nullptr;
}

const TCvxSortDef* TCvxAdlModel::OwnSide(const TCvxStaticLink& Link, TCvxRltnIdx RltnIdx) const {
  return Link.LeftRltnIdx == RltnIdx ? Link.LeftIndexDef.get() : Link.RightIndexDef.get();
}

const TCvxSortDef* TCvxAdlModel::OtherSide(const TCvxStaticLink& Link, TCvxRltnIdx RltnIdx) const {
  return Link.LeftRltnIdx == RltnIdx ? Link.RightIndexDef.get() : Link.LeftIndexDef.get();
}

TCvxIndexNo TCvxAdlModel::GetOwnLinkIndexNo(TCvxRltnIdx RltnIdx) {
  TCvxRelation* R = Relation(RltnIdx);
  if (!R) return -1;
  switch (GetLinkType(RltnIdx)) {
    case ltJoin: {
      const TCvxStaticLink* Link = JoinOf(RltnIdx);
      if (!Link) return -1;
      bool Reverse = false;
      // This search may create the index, so merely asking for the number can change the
      // relation's set of indexes.
      const TCvxSortNo No = R->FindIndex(*OwnSide(*Link, RltnIdx), kJoinIndexOptions, Reverse);
      return No < 0 ? -1 : static_cast<TCvxIndexNo>(No);
    }
    case ltLink: {
      const TCvxAdlColumnDef* Def = AdlColumn(*R, GetLinkData(RltnIdx), ctLink);
      return Def ? Def->LinkIndexNo : -1;
    }
    case ltBackLink:
      return 0;
    case ltNone:
      break;
  }
  return -1;
}

// A copy of the definition of the relation's record-id index; an empty one
// named EmptyName when it has none.
std::unique_ptr<TCvxSortDef> TCvxAdlModel::RecordIdIndexDef(TCvxRltnIdx RltnIdx, const std::u16string& EmptyName) const {
  TCvxRelation* R = Relation(RltnIdx);
  const TCvxSortDef* Def = R ? OpenIndexDef(*R, R->IdIndexNo()) : nullptr;
  return Def ? std::make_unique<TCvxSortDef>(*Def) : std::make_unique<TCvxSortDef>(EmptyName);
}

// Returns a new definition owned by the caller, never nil: a missing relation, link or index
// yields an empty definition with a fixed name. Unlike GetOwnLinkIndexNo, the join case copies the
// link's definition without searching for an index.
std::unique_ptr<TCvxSortDef> TCvxAdlModel::GetOwnLinkIndexVector(TCvxRltnIdx RltnIdx) {
  static const std::u16string kEmpty = u"OwnLinkSortDef";
  TCvxRelation* R = Relation(RltnIdx);
  switch (R ? GetLinkType(RltnIdx) : ltNone) {
    case ltJoin:
      if (const TCvxStaticLink* Link = JoinOf(RltnIdx)) return std::make_unique<TCvxSortDef>(*OwnSide(*Link, RltnIdx));
      break;
    case ltLink: {
      const TCvxAdlColumnDef* Column = AdlColumn(*R, GetLinkData(RltnIdx), ctLink);
      if (const TCvxSortDef* Def = Column ? OpenIndexDef(*R, Column->LinkIndexNo) : nullptr)
        return std::make_unique<TCvxSortDef>(*Def);
      break;
    }
    case ltBackLink:
      return RecordIdIndexDef(RltnIdx, kEmpty);
    case ltNone:
      break;
  }
  return std::make_unique<TCvxSortDef>(kEmpty);
}

std::unique_ptr<TCvxSortDef> TCvxAdlModel::GetParentLinkIndexVector(TCvxRltnIdx RltnIdx) {
  static const std::u16string kEmpty = u"ParentLinkSortDef";
  const TCvxRltnIdx ParentIdx = GetParentRltnIdx(RltnIdx);
  TCvxRelation* Parent = Relation(ParentIdx);
  switch (Parent ? GetLinkType(RltnIdx) : ltNone) {
    case ltJoin:
      if (const TCvxStaticLink* Link = JoinOf(RltnIdx))
        return std::make_unique<TCvxSortDef>(*OtherSide(*Link, RltnIdx));
      break;
    case ltLink:
      // The child's Link column holds a reference to the parent's record, so the parent's side is
      // its record-id index.
      return RecordIdIndexDef(ParentIdx, kEmpty);
    case ltBackLink: {
      const int16_t ColumnNo = GetLinkData(RltnIdx);
      if (ColumnNo < 1 || ColumnNo > Parent->ColumnCount()) break;
      const TCvxColumnDef& Column = *Parent->GetColumnDef(ColumnNo);
      // The parent's side is its own Link column, for which no index is looked up; a one-level
      // definition is built instead. Link data 3 gives a single item with FieldNo 3.
      auto Def = std::make_unique<TCvxSortDef>(u"ParentBackLinkSortDef");
      Def->LevelCount = 1;
      Def->Items[0].ColumnType = static_cast<int8_t>(Column.ColumnType());
      Def->Items[0].FieldNo = ColumnNo;
      Def->Items[0].Size = Column.Size;
      // The size is calculated from the definition itself, so the level count and the item must be
      // filled in first.
      Def->SetSize(CalcIndexInfoSize(*Def, Parent->Level()));
      return Def;
    }
    case ltNone:
      break;
  }
  return std::make_unique<TCvxSortDef>(kEmpty);
}

bool TCvxAdlModel::OwnLinkIndexOpen(TCvxRltnIdx RltnIdx) {
  const TCvxIndexNo IndexNo = GetOwnLinkIndexNo(RltnIdx);
  // A number of 0 or more proves that the relation exists, which makes the dereference valid; the
  // order of the two tests matters.
  return IndexNo >= 0 && CheckIndexOpen(*Relation(RltnIdx), IndexNo, false);
}

std::u16string TCvxAdlModel::Specification(TCvxRltnIdx RltnIdx, const TCvxSortDef& Def) const {
  // RltnIdx must name an open relation, as the pointer is used without a test.
  return CalcIndexSpecification(*Relation(RltnIdx), Def, true, false, 0, false);
}

int16_t TCvxAdlModel::GetChildIndexDesc(TCvxRltnIdx RltnIdx, TCvxRltnIdx ParentRltnIdx,
                                        std::u16string& ChildIndexSpec) {
  ChildIndexSpec.clear();
  // Without the first test, a parent of 0 would match the 0 of an unattached relation.
  if (ParentRltnIdx <= 0 || GetParentRltnIdx(RltnIdx) != ParentRltnIdx) return 0;
  // The negated code is returned directly, without setting the last error.
  if (!OwnLinkIndexOpen(RltnIdx)) return -kErrIndexNotOpen;
  ChildIndexSpec = Specification(RltnIdx, *GetOwnLinkIndexVector(RltnIdx));
  return 1;
}

int16_t TCvxAdlModel::GetParentIndexDesc(TCvxRltnIdx RltnIdx, TCvxRltnIdx ParentRltnIdx,
                                         std::u16string& ParentIndexSpec) {
  ParentIndexSpec.clear();
  if (ParentRltnIdx <= 0 || GetParentRltnIdx(RltnIdx) != ParentRltnIdx) return 0;
  if (!OwnLinkIndexOpen(RltnIdx)) return -kErrIndexNotOpen;
  ParentIndexSpec = Specification(ParentRltnIdx, *GetParentLinkIndexVector(RltnIdx));
  return 1;
}

int16_t TCvxAdlModel::GetEquateJoinStr(TCvxRltnIdx RltnIdx, TCvxRltnIdx ParentRltnIdx,
                                       std::u16string& EquateJoinStr) {
  EquateJoinStr.clear();
  std::u16string Own, Parent;
  const int16_t Result = GetChildIndexDesc(RltnIdx, ParentRltnIdx, Own);
  if (Result <= 0) return Result;
  // The result can be ignored: this call makes the same tests that GetChildIndexDesc has just
  // passed. The text puts the child on the left even when the static link was written the other
  // way round.
  GetParentIndexDesc(RltnIdx, ParentRltnIdx, Parent);
  EquateJoinStr = u" " + Relation(RltnIdx)->Name() + u"[" + Own + u"]= " + Relation(ParentRltnIdx)->Name() + u"[" +
                  Parent + u"]";
  return 0;
}
