#include "engine/sql/CvxResultSet.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxDataString.h"
#include "engine/foundation/CvxFieldCodec.h"
#include "engine/foundation/kqStrUtils.h"
#include "engine/sql/CvxSqlExecUtil.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"
#include "engine/tables/CvxRelationLocks.h"
#include "platform/rtl/Unicode.h"

namespace {

constexpr int16_t END_OF_DATA = -19;
constexpr int16_t NOT_SUPPORTED = 187;
constexpr int16_t UNKNOWN_IDENTIFIER = 50;
constexpr int16_t LEVEL_FEATURE = 117;
constexpr int32_t WORK_INFO_COUNT = 5;

bool IsLongType(TCvxColumnType Type) { return Type == ctMemo || Type == ctBlob || Type == ctWideMemo; }

bool IsNumber(const std::u16string& Text) {
  return !Text.empty() && std::all_of(Text.begin(), Text.end(), [](char16_t C) { return C >= u'0' && C <= u'9'; });
}

// Gathers the fields of relation Rltn that a condition reads, when it does
// nothing but compare such fields with literals (AND, OR and NOT between);
// false for any other condition.
bool GatherCompared(TCvxSearchCondition* Condition, TCvxRltnIdx Rltn, std::vector<int16_t>& Fields);

bool GatherFactor(TCvxBooleanFactor& Factor, TCvxRltnIdx Rltn, std::vector<int16_t>& Fields) {
  if (Factor.SearchCondition()) return GatherCompared(Factor.SearchCondition(), Rltn, Fields);
  if (Factor.ValueSet()) return false;
  switch (Factor.ComparisonOperator()) {
    case tcoIsNull: case tcoIsNotNull: case tcoEqual: case tcoEqualNull: case tcoUnequal: case tcoLess:
    case tcoLessOrEqual: case tcoGreater: case tcoGreaterOrEqual: case tcoBetween: case tcoLike: break;
    default: return false;
  }
  for (TCvxExpression* Operand : {Factor.ExpressionLeft(), Factor.ExpressionRight(), Factor.ExpressionRightEx()}) {
    if (!Operand || Operand->IsLiteral()) continue;
    const TCvxSimpleFactor* Column = SingleColumnFactor(Operand);
    if (!Column || Column->RltnIdx() != Rltn || Column->FieldNo() < 1) return false;
    Fields.push_back(Column->FieldNo());
  }
  return true;
}

bool GatherCompared(TCvxSearchCondition* Condition, TCvxRltnIdx Rltn, std::vector<int16_t>& Fields) {
  for (; Condition; Condition = Condition->SearchCondition())
    for (TCvxBooleanTerm* Term = Condition->BooleanTerm(); Term; Term = Term->BooleanTerm())
      if (!Term->BooleanFactor() || !GatherFactor(*Term->BooleanFactor(), Rltn, Fields)) return false;
  return true;
}

// Numbers the leaves below Node from Next on and notes, for every leaf on
// the inner side of a left outer join, the leaves of that side (the
// innermost such join's) as [first, end).
void NoteNullableSides(const TCvxQueryExecNode& Node, int32_t& Next, std::vector<std::pair<int32_t, int32_t>>& Sides) {
  if (Node.IsLeaf()) {
    ++Next;
    return;
  }
  const auto& Join = static_cast<const TCvxQueryOperatorNode&>(Node);
  NoteNullableSides(*Join.LeftOperand, Next, Sides);
  const int32_t First = Next;
  NoteNullableSides(*Join.RightOperand, Next, Sides);
  if (Join.Operator != tjtLeftOuterJoin) return;
  if (Sides.size() < static_cast<size_t>(Next)) Sides.resize(static_cast<size_t>(Next));
  for (int32_t Leaf = First; Leaf < Next; ++Leaf)
    if (Sides[static_cast<size_t>(Leaf)].second == 0) Sides[static_cast<size_t>(Leaf)] = {First, Next};
}

}  // namespace

void TCvxResultSet::TakeFieldBytes(const uint8_t* Record, const TCvxFieldSpans& Spans, std::string& Bytes) {
  Bytes.clear();
  for (const auto& [Position, Size] : Spans) Bytes.append(reinterpret_cast<const char*>(Record) + Position, Size);
}

bool TCvxResultSet::AddFieldSpan(TCvxRelation& Relation, int16_t FieldNo, TCvxFieldSpans& Spans) {
  if (FieldNo < 1 || FieldNo > Relation.ColumnCount() || IsLongType(Relation.GetDataType(FieldNo))) return false;
  const TCvxColumnDef* C = Relation.GetColumnDef(FieldNo);
  Spans.emplace_back(C->Position, C->Size);
  return true;
}

// A WHERE that only compares fields of the walked relation with literals
// answers alike for records whose bytes in those fields are alike: the rows
// of one key in an index walk are decided by the first of them.
class TCvxResultSet::TWhereMemo {
 public:
  TWhereMemo(TCvxQueryExecutionPlan& Plan, TCvxAccessor& Accessor) : FPlan(Plan), FAccessor(Accessor) {
    FWhere = Plan.SearchCondition();
    if (!FWhere && !Plan.FilterCondition()) FDecides = true;
    if (!FWhere || Plan.FilterCondition() || !GatherCompared(FWhere, Accessor.RltnIdx(), FFields)) return;
    for (int16_t FieldNo : FFields)
      if (!AddFieldSpan(*Accessor.Relation(), FieldNo, FSpans)) return;
    FPlan.SetSearchCondition(nullptr);
    FActive = true;
    FDecides = true;
  }
  ~TWhereMemo() {
    if (FActive) FPlan.SetSearchCondition(FWhere);
  }
  TWhereMemo(const TWhereMemo&) = delete;
  TWhereMemo& operator=(const TWhereMemo&) = delete;

  // Whether the WHERE is known (none, or one decided here) and the fields
  // it reads.
  bool Decides() const { return FDecides; }
  const std::vector<int16_t>& Fields() const { return FFields; }
  // From now on a row whose key bytes in the walked index are those of the
  // row before is that row again: decided alike, and Same says so.
  void CompareKeys(int32_t KeyBytes) { FKeyBytes = std::max(KeyBytes, 0); }
  bool ComparesKeys() const { return FKeyBytes > 0; }
  // After a row FindNext gave: the rows after it of the same key bytes,
  // passed at once. They are that row again, and it passed.
  int32_t SkipSame() { return FPlan.SkipEqualKeys(); }

  // The next row of the plan that passes the WHERE.
  bool FindNext(bool& Same) {
    for (;;) {
      Same = false;
      if (!FPlan.FindNext()) return false;
      if (FKeyBytes > 0) {
        const uint8_t* Key = FAccessor.CurrentIndexInfoPtr()->Key;
        Same = FHaveKey && std::memcmp(Key, FLastKey.data(), FKeyBytes) == 0;
        if (!Same) FLastKey.assign(Key, Key + FKeyBytes);
        FHaveKey = true;
      }
      if (Same) {
        if (!FActive || FLastAnswer) return true;
        continue;
      }
      if (!FActive || Passes()) return true;
    }
  }

 private:
  bool Passes() {
    TakeFieldBytes(FAccessor.RecordPtrExc(), FSpans, FBytes);
    if (FKnown && FBytes == FLastBytes) return FLastAnswer;
    FKnown = false;
    TCvxRltnIdxSet Decided{};
    FLastAnswer = FWhere->Evaluate(Decided);
    FLastBytes.swap(FBytes);
    FKnown = true;
    return FLastAnswer;
  }

  TCvxQueryExecutionPlan& FPlan;
  TCvxAccessor& FAccessor;
  TCvxSearchCondition* FWhere = nullptr;  // the plan's, not owned
  std::vector<int16_t> FFields;
  TCvxFieldSpans FSpans;
  std::string FBytes, FLastBytes;
  bool FActive = false, FDecides = false, FKnown = false, FLastAnswer = false;
  int32_t FKeyBytes = 0;
  std::vector<uint8_t> FLastKey;
  bool FHaveKey = false;
};

// The base records a walk read, kept so that reading its rows need not read
// them again: each plan relation's records as its accessor read them, under
// the walk's read locks, with the relation's record stamp of the walk. A row's
// record is taken from here only while that stamp, asked under a read lock
// (which meets another process's change as a read does), is unchanged, and
// only for the record number it was read for; anything else reads again.
// Records first read for the reading of a row (an inner side whose walk was
// held) are kept as well, by record number, while the stamp is the same.
class TCvxResultSet::TWalkRecords {
 public:
  // Room for the kept bytes of one walk; rows beyond it read again.
  static constexpr size_t kMaxBytes = 4u << 20;

  // Empties the records for a walk over the plan's relations (by position).
  // Room up to 64 KB stays for the next walk.
  void Clear(size_t Width) {
    // A leaf is made fresh in place: its read slots count only where marked
    // in ReadsHeld, so clearing the marks forgets them all without touching
    // the slots (a kilobyte per leaf, at every run).
    FLeaves.resize(Width);
    for (TLeaf& Leaf : FLeaves) Leaf.Forget();
    FRows.clear();
    FUsed = 0;
    if (FBytes.size() > (64u << 10)) {
      FBytes.clear();
      FBytes.shrink_to_fit();
    }
  }
  // The accessors and their relations' stamps, under the walk's read locks;
  // from now on their reads are kept.
  void Start(TCvxAccessor* const* Accessors, size_t Count) {
    for (size_t Pos = 0; Pos < FLeaves.size() && Pos < Count; ++Pos) {
      TLeaf& Leaf = FLeaves[Pos];
      TCvxAccessor* Accessor = Accessors[Pos];
      if (!Accessor || !Accessor->Relation()->RecordStamp(Leaf.Stamp)) continue;
      Leaf.Size = static_cast<size_t>(std::max<int32_t>(Accessor->Relation()->RecordSize(), 0));
      Leaf.Kept = Leaf.Size > 0;
      if (!Leaf.Kept) continue;
      Leaf.Accessor = Accessor;
      Accessor->SetOnRecordRead([this, Pos](int32_t RecNo, const uint8_t* Record) { Read(Pos, RecNo, Record); });
    }
  }
  // The walk found its next row with the accessors on it: the row after
  // those kept so far.
  void KeepRow() {
    for (TLeaf& Leaf : FLeaves) {
      const bool Read = Leaf.Accessor && Leaf.LastRecNo > 0 && Leaf.Accessor->RecordNo() == Leaf.LastRecNo;
      FRows.push_back(Read ? TSlot{Leaf.LastRecNo, Leaf.LastAt} : TSlot{});
      if (Read) Leaf.LastTaken = true;
    }
  }
  // Ends the walk, still under its read locks: a relation whose stamp moved
  // meanwhile keeps nothing. Also when the walk failed.
  void Finish() {
    for (TLeaf& Leaf : FLeaves) {
      if (!Leaf.Accessor) continue;
      Leaf.Accessor->SetOnRecordRead(nullptr);
      uint64_t Now = 0;
      if (!Leaf.Accessor->Relation()->RecordStamp(Now) || Now != Leaf.Stamp) Leaf.Kept = false;
      Leaf.Accessor = nullptr;
    }
  }
  // The bytes the walk read of record RecNo of the relation at Pos for row
  // Row (0-based), when reading it now would give them; else nil.
  const uint8_t* Find(size_t Row, size_t Pos, TCvxRelation& Relation, int32_t RecNo) {
    const size_t Slot = Row * FLeaves.size() + Pos;
    if (Pos >= FLeaves.size() || Slot >= FRows.size() || FRows[Slot].RecNo != RecNo || RecNo <= 0) return nullptr;
    TLeaf& Leaf = FLeaves[Pos];
    if (!Leaf.Kept) return nullptr;
    if (static_cast<size_t>(std::max<int32_t>(Relation.RecordSize(), 0)) != Leaf.Size ||
        !Relation.ReadsAsUnder(Leaf.Stamp)) {
      Leaf.Kept = false;
      return nullptr;
    }
    return FBytes.data() + FRows[Slot].At;
  }
  // The bytes of record RecNo of the relation at Pos read while the rows
  // were read (by any row), when reading it now would give them; else nil.
  const uint8_t* FindRead(size_t Pos, TCvxRelation& Relation, int32_t RecNo) {
    if (Pos >= FLeaves.size() || RecNo <= 0) return nullptr;
    TLeaf& Leaf = FLeaves[Pos];
    const size_t Place = static_cast<size_t>(RecNo) % kReads;
    const TSlot& Read = Leaf.Reads[Place];
    if (!Leaf.Kept || (Leaf.ReadsHeld >> Place & 1) == 0 || Read.RecNo != RecNo) return nullptr;
    if (static_cast<size_t>(std::max<int32_t>(Relation.RecordSize(), 0)) != Leaf.Size ||
        !Relation.ReadsAsUnder(Leaf.Stamp)) {
      Leaf.Kept = false;
      return nullptr;
    }
    return FBytes.data() + Read.At;
  }
  // Keeps the records the accessor at Pos reads from now on (for the reading
  // of one row, under its read locks) while its relation still reads as at
  // the walk's stamp; false when none are kept. EndReads ends it.
  bool StartReads(size_t Pos, TCvxAccessor& Accessor) {
    if (Pos >= FLeaves.size() || !FLeaves[Pos].Kept || FLeaves[Pos].Accessor) return false;
    Accessor.SetOnRecordRead([this, Pos, &Accessor](int32_t RecNo, const uint8_t* Record) {
      KeepRead(Pos, *Accessor.Relation(), RecNo, Record);
    });
    return true;
  }
  static void EndReads(TCvxAccessor& Accessor) { Accessor.SetOnRecordRead(nullptr); }

 private:
  // Records read while the rows are read, by record number, one place per
  // remainder.
  static constexpr size_t kReads = 64;

  void KeepRead(size_t Pos, TCvxRelation& Relation, int32_t RecNo, const uint8_t* Record) {
    TLeaf& Leaf = FLeaves[Pos];
    if (!Leaf.Kept || RecNo <= 0 || FUsed + Leaf.Size > kMaxBytes) return;
    if (static_cast<size_t>(std::max<int32_t>(Relation.RecordSize(), 0)) != Leaf.Size ||
        !Relation.ReadsAsUnder(Leaf.Stamp))
      return;
    const size_t Place = static_cast<size_t>(RecNo) % kReads;
    TSlot& Read = Leaf.Reads[Place];
    Read = TSlot{RecNo, FUsed};
    Leaf.ReadsHeld |= uint64_t{1} << Place;
    FUsed += Leaf.Size;
    if (FUsed > FBytes.size()) FBytes.resize(std::max(FUsed, 2 * FBytes.size()));
    std::memcpy(FBytes.data() + Read.At, Record, Leaf.Size);
  }

  // Per row and relation: the record kept (0 for none) and where its bytes
  // start in FBytes.
  struct TSlot {
    int32_t RecNo = 0;
    size_t At = 0;
  };

  struct TLeaf {
    TCvxAccessor* Accessor = nullptr;  // during the walk only
    uint64_t Stamp = 0;
    bool Kept = false;
    size_t Size = 0;
    // The accessor's last read, and whether a row holds it (then the next
    // read goes to new room instead of over it).
    int32_t LastRecNo = 0;
    size_t LastAt = 0;
    bool HasRoom = false;  // LastAt is room of its own
    bool LastTaken = false;
    std::array<TSlot, kReads> Reads{};  // read while the rows were read (FindRead)
    uint64_t ReadsHeld = 0;              // which of Reads hold a record
    static_assert(kReads <= 64, "one mark per read slot");

    // As a leaf made new, but for the contents of unmarked read slots.
    void Forget() {
      Accessor = nullptr;
      Stamp = 0;
      Kept = false;
      Size = 0;
      LastRecNo = 0;
      LastAt = 0;
      HasRoom = false;
      LastTaken = false;
      ReadsHeld = 0;
    }
  };

  void Read(size_t Pos, int32_t RecNo, const uint8_t* Record) {
    TLeaf& Leaf = FLeaves[Pos];
    if (!Leaf.Kept) return;
    Leaf.LastRecNo = RecNo;
    if (Leaf.LastTaken || !Leaf.HasRoom) {
      Leaf.HasRoom = FUsed + Leaf.Size <= kMaxBytes;
      if (!Leaf.HasRoom) {
        Leaf.LastRecNo = 0;
        return;
      }
      Leaf.LastAt = FUsed;
      Leaf.LastTaken = false;
      FUsed += Leaf.Size;
      if (FUsed > FBytes.size()) FBytes.resize(std::max(FUsed, 2 * FBytes.size()));
    }
    std::memcpy(FBytes.data() + Leaf.LastAt, Record, Leaf.Size);
  }

  std::vector<TLeaf> FLeaves;
  std::vector<TSlot> FRows;
  std::vector<uint8_t> FBytes;
  size_t FUsed = 0;
};

TCvxResultSet::TCvxResultSet(TCvxCatalog* Catalog, const std::u16string& Name)
    : TCvxRelation(Catalog->Services()), FCatalog(Catalog), FName(Name), FWalkRecords(std::make_unique<TWalkRecords>()) {
  FStdName = CalcStdTableName(Name);
}

TCvxResultSet::~TCvxResultSet() {
  Close();
  FIndexWorkInfos.clear();
  FQEP.reset();
  FAccessors.reset();
}

void TCvxResultSet::Unsupported() const { throw ECvxEngine(NOT_SUPPORTED, TkqFormatArgs{FStdName}); }

// ---- Set-up

void TCvxResultSet::SetAccessors(std::unique_ptr<TCvxAccessorSet> Accessors) { FAccessors = std::move(Accessors); }

void TCvxResultSet::SetSchema(std::unique_ptr<TCvxColumnDefs> ColumnDefs, TCvxColumnOrigins ColumnOrigins) {
  for (int32_t I = 0; I < ColumnDefs->Count(); ++I) {
    const bool Calculated = I < static_cast<int32_t>(ColumnOrigins.size()) && ColumnOrigins[I]->Kind == qckCalculated;
    if (Calculated && IsLongType(ColumnDefs->GetColumnDef(I)->ColumnType()))
      throw ECvxEngine(LEVEL_FEATURE, TkqFormatArgs{FName, u"Calculated long column"});
  }
  FTableLevel = ColumnDefs->Count() > 0 ? ColumnDefs->GetColumnDef(0)->DataType->Level() : 6;
  FColumnDefs = std::move(ColumnDefs);
  FColumnOrigins = std::move(ColumnOrigins);
  FColumnDefs->ColumnDefChanged();
}

void TCvxResultSet::SetQueryExecutionPlan(std::unique_ptr<TCvxQueryExecutionPlan> Plan) {
  FQEP = std::move(Plan);
  ClearRltnIdxSet(FReadLockRelations);
  ClearRltnIdxSet(FBaseRelations);
  FReadLockList = EmptyRltnIdxVector();
  FReadLockCount = 0;
  FSettledStamps.clear();
  if (!FAccessors) return;
  for (int32_t Pos = 0; Pos < FAccessors->AccessorCount(); ++Pos) {
    TCvxAccessor* Accessor = FAccessors->GetAccessorAt(Pos);
    if (!Accessor) continue;
    IncludeRltnIdx(FReadLockRelations, Accessor->RltnIdx());
    IncludeRltnIdx(FBaseRelations, Accessor->RltnIdx());
    Accessor->SetOnRecordDeleted([this](TCvxAccessor* Sender, int32_t Deleted, int32_t Moved) {
      if (FDeletionReports && FQEP) AccessorRecordDeleted(*Sender, Deleted, Moved);
    });
  }
  FNoteRangesNarrowed = false;
  // A row's inner side shows nulls when its records are deleted only where no
  // condition of the plan reads that side's nulls differently.
  FNullableSides.clear();
  if (FQEP && FQEP->RelationTree() && !FQEP->SearchCondition() && !FQEP->FilterCondition()) {
    int32_t Leaves = 0;
    NoteNullableSides(*FQEP->RelationTree(), Leaves, FNullableSides);
  }
  // In the order of their indexes, as the catalog takes a group of locks.
  int LockCount = 0;
  for (TCvxRltnIdx Idx = 1; Idx <= CVX_MAX_RLTN_IDX; ++Idx)
    if (RltnIdxInSet(FReadLockRelations, Idx)) AddRltnIdx(FReadLockList, LockCount, Idx);
  FReadLockCount = static_cast<size_t>(LockCount);
}

void TCvxResultSet::SetFullTextResult(TCvxRltnIdx RltnIdx, TCvxFulltextResult* Result) {
  if (FQEP) FQEP->SetFulltextResult(RltnIdx, Result);
}

int32_t TCvxResultSet::KeySize() const {
  return FIndexDef ? CalcIndexInfoSize(*FIndexDef, FTableLevel) : 4;
}

int16_t TCvxResultSet::SetSortOrder(const std::u16string& SortOrder) {
  FIndexDef.reset();
  FIndexWorkInfos.clear();
  if (SortOrder.empty()) return 0;
  try {
    auto Def = std::make_unique<TCvxSortDef>(u"");
    std::vector<std::u16string> Items;
    SplitList(SortOrder, u',', u'"', Items);
    for (std::u16string Item : Items) {
      while (!Item.empty() && Item.front() == u' ') Item.erase(0, 1);
      while (!Item.empty() && Item.back() == u' ') Item.pop_back();
      if (Item.empty()) continue;
      bool Descending = false;
      if (Item[0] == u'-') {
        Descending = true;
        Item.erase(0, 1);
      }
      if (!Item.empty() && Item[0] == u'$') Item.erase(0, 1);
      if (Item.size() >= 2 && Item.front() == u'{' && Item.back() == u'}') Item = Item.substr(1, Item.size() - 2);
      int32_t Column = 0;
      for (int32_t No = 1; No <= ColumnCount() && Column == 0; ++No) {
        const TCvxColumnDef* C = GetColumnDef(No);
        std::u16string Table, BaseName;
        if (CompareIdentifiers(C->Name, Item) == 0) Column = No;
        if (Column == 0 && C->BaseRltnIdx > 0 && FColumnOrigins[No - 1]->Kind == qckData) {
          TCvxRelation* Base = FCatalog->GetRelation(C->BaseRltnIdx);
          if (Base && C->BaseFieldNo > 0 && C->BaseFieldNo <= Base->ColumnCount() &&
              CompareIdentifiers(Base->GetFieldName(C->BaseFieldNo), Item) == 0)
            Column = No;
        }
      }
      const size_t Dot = Item.find(u'.');
      if (Column == 0 && Dot != std::u16string::npos) {
        if (IsSameTableName(Item.substr(0, Dot))) {
          Column = std::max<int32_t>(FindColumn(Item.substr(Dot + 1), false), 0);
        } else if (FAccessors) {
          TCvxRltnIdx BaseIdx = 0;
          int16_t BaseField = 0;
          if (FCatalog->FindField(Item, FAccessors->RltnIdxSet(), false, BaseIdx, BaseField))
            for (int32_t No = 1; No <= ColumnCount() && Column == 0; ++No)
              if (GetColumnDef(No)->BaseRltnIdx == BaseIdx && GetColumnDef(No)->BaseFieldNo == BaseField) Column = No;
        }
      }
      if (Column == 0 && IsNumber(Item) && Item.size() < 6 && std::stoi(std::string(Item.begin(), Item.end())) <= ColumnCount())
        Column = std::stoi(std::string(Item.begin(), Item.end()));
      if (Column == 0) throw ECvxEngine(UNKNOWN_IDENTIFIER, TkqFormatArgs{Item});
      if (Def->LevelCount >= CVX_MAX_SORT_LEVELS) break;
      TCvxSortLevel& L = Def->Items[Def->LevelCount++];
      L.FieldNo = static_cast<int16_t>(Column);
      L.Descending = Descending;
      L.Size = static_cast<int16_t>(GetFieldSize(Column));
      L.ColumnType = static_cast<int8_t>(GetDataType(Column));
    }
    Def->SetSize(CalcIndexInfoSize(*Def, FTableLevel));
    FIndexDef = std::move(Def);
    return 0;
  } catch (const ECvxEngine& E) {
    return FServices->SetLastError(E);
  }
}

// ---- Rows

std::vector<int32_t> TCvxResultSet::RowRecords(int32_t RecNo) const {
  SettleDeletions();
  if (RecNo < 1 || RecNo > static_cast<int32_t>(FRowList.size())) return {};
  const int32_t* Row = FRowList.Row(static_cast<size_t>(RecNo - 1));
  return std::vector<int32_t>(Row, Row + FRowList.Width());
}

void TCvxResultSet::ResetRows() {
  OpenNoteRanges();
  FRowList.Reset(FQEP ? static_cast<size_t>(std::max<int32_t>(FQEP->LeafCount(), 0)) : 0);
  FWalkRecords->Clear(FRowList.Width());
  FSettledStamps.clear();
}

void TCvxResultSet::ResetPlanAccessors() {
  if (!FQEP) return;
  for (int32_t Pos = 0; Pos < FQEP->LeafCount(); ++Pos) {
    TCvxAccessor* Accessor = FAccessors->GetAccessor(FQEP->RltnIdxVector()[static_cast<size_t>(Pos)]);
    if (!Accessor) continue;
    // Setting the access zeroes the range with the other key blocks.
    Accessor->SetAccess(tatRecordNo, -1, false);
    Accessor->ToBoT();
    Accessor->Bookmarks().Clear();
  }
}

// Orders the rows as a stable sort by key would, with few key comparisons:
// rows of byte-equal keys are gathered first (in their order), the distinct
// keys are sorted, and distinct keys that still compare equal (a collation
// that ignores case) have their rows merged back into the order they came in.
// Marks the first row of every run of equal keys for the grouping.
int16_t TCvxResultSet::SortRows(const TCvxRowList& Pending, const std::vector<uint8_t>& Keys,
                                size_t Stride) {
  const auto KeyOf = [&](size_t Row) { return Keys.data() + Row * Stride; };
  std::unordered_map<std::string_view, size_t> BucketOfKey;
  std::vector<size_t> First;                 // a key's first row
  std::vector<std::vector<size_t>> Buckets;  // the rows of each distinct key
  for (size_t I = 0; I < Pending.size(); ++I) {
    const std::string_view Bytes(reinterpret_cast<const char*>(KeyOf(I)) + 4, Stride - 4);
    const auto [At, Added] = BucketOfKey.try_emplace(Bytes, Buckets.size());
    if (Added) {
      First.push_back(I);
      Buckets.emplace_back();
    }
    Buckets[At->second].push_back(I);
  }
  std::vector<size_t> Order(Buckets.size());
  std::iota(Order.begin(), Order.end(), 0);
  bool Unique = false;
  std::sort(Order.begin(), Order.end(), [&](size_t A, size_t B) {
    return IndexLess(*this, KeyOf(First[A]), KeyOf(First[B]), *FIndexDef, TStrCmpOptions(), Unique);
  });
  FGroupStarts.clear();
  FRowList.reserve(Pending.size());
  FGroupStarts.reserve(Pending.size());
  std::vector<size_t> Run;
  for (size_t At = 0; At < Order.size();) {
    size_t End = At + 1;
    while (End < Order.size() &&
           IsSameIndexKey(*this, KeyOf(First[Order[At]]), KeyOf(First[Order[End]]), *FIndexDef))
      ++End;
    Run = Buckets[Order[At]];
    for (size_t Other = At + 1; Other < End; ++Other) {
      const size_t Middle = Run.size();
      Run.insert(Run.end(), Buckets[Order[Other]].begin(), Buckets[Order[Other]].end());
      std::inplace_merge(Run.begin(), Run.begin() + static_cast<std::ptrdiff_t>(Middle), Run.end());
    }
    for (size_t R = 0; R < Run.size(); ++R) {
      if (FTopCount > 0 && static_cast<int32_t>(FRowList.size()) >= FTopCount) return 0;
      FRowList.Append(Pending.Row(Run[R]));
      FGroupStarts.push_back(R == 0 ? 1 : 0);
    }
    At = End;
  }
  return 0;
}

// A sort key of one level that is an integer column taken unchanged from a
// base field, with a null indicator at level 6 or above: its order is that
// of the field's value in the base record, null first (turned for a
// descending level), so a row is placed without building its key.
class TCvxResultSet::TIntegerKey {
 public:
  struct TValue {
    bool Null = true;
    int64_t Number = 0;
  };
  explicit TIntegerKey(TCvxResultSet& Set) {
    const TCvxSortDef* Def = Set.FIndexDef.get();
    if (!Def || Def->IsCalculated || Def->LevelCount != 1 || Set.FTableLevel < 6) return;
    const TCvxSortLevel& L = Def->Items[0];
    const int16_t No = L.FieldNo;
    if (No < 1 || No > Set.ColumnCount() || Set.FColumnOrigins[static_cast<size_t>(No - 1)]->Kind != qckData) return;
    const TCvxColumnDef* C = Set.GetColumnDef(No);
    const TCvxColumnType Type = C->ColumnType();
    if (Type != ctLongInt && Type != ctInt16 && Type != ctInt64) return;
    if (L.ColumnType != static_cast<int8_t>(Type) || L.Size != C->Size || !C->HasNullByte()) return;
    FAccessor = Set.BaseAccessor(No);
    if (!FAccessor) return;
    TCvxRelation& Base = *FAccessor->Relation();
    if (C->BaseFieldNo < 1 || C->BaseFieldNo > Base.ColumnCount()) return;
    const TCvxColumnDef* BaseColumn = Base.GetColumnDef(C->BaseFieldNo);
    // The same type is stored from the base record as it stands (BuildRecord).
    if (BaseColumn->DataType != C->DataType) return;
    // The field is read as that type reads it (its null test and integer).
    int32_t Width = 0;
    if (!PlainIntegerType(C->DataType, &Width) || C->DataType->ColumnType() != Type || !C->DataType->HasNullByte())
      return;
    FType = C->DataType;
    FCode = Type;
    FSize = Width + 1;  // the number and its null byte
    FLevel = FType->Level();
    FNullable = FType->Nullable();
    FPosition = BaseColumn->Position;
    FDescending = L.Descending;
  }
  bool Serves() const { return FType != nullptr; }
  // The value of the accessor's current record; a row without one has the
  // zeroed field of BuildRecord, a null.
  TValue Read() const {
    TValue V;
    if (FAccessor->RecordNo() <= 0) return V;
    const uint8_t* Field = FAccessor->RecordPtr() + FPosition;
    const bool Held = ReadFieldInteger(Field, 0, FSize, true, FLevel, FCode, V.Number);
    // A field of a type without nulls reads its number, 0 without a value.
    V.Null = FNullable && !Held;
    if (V.Null) V.Number = 0;
    return V;
  }
  // The key comparison of two such values.
  int Compare(const TValue& A, const TValue& B) const {
    int R = 0;
    if (A.Null || B.Null)
      R = (A.Null ? 0 : 1) - (B.Null ? 0 : 1);
    else
      R = A.Number < B.Number ? -1 : (A.Number > B.Number ? 1 : 0);
    return FDescending ? -R : R;
  }

 private:
  TCvxAccessor* FAccessor = nullptr;
  const CvxData::TCvxDataType* FType = nullptr;
  TCvxColumnType FCode = ctLongInt;
  int32_t FSize = 0;
  int16_t FLevel = 0;
  bool FNullable = false;
  int32_t FPosition = 0;
  bool FDescending = false;
};

// The first FTopCount rows of the order SortRows gives, keys that compare
// equal keeping the order the rows came in, from the plan as it runs: the
// rows kept so far are a heap with the last of them on top, and a row behind
// it is dropped at once, so only FTopCount rows and keys are ever held.
void TCvxResultSet::CollectTopRows(std::vector<uint8_t>& Record, size_t Stride) {
  const size_t Limit = static_cast<size_t>(FTopCount);
  const int32_t Leaves = FQEP->LeafCount();
  std::vector<uint8_t> Keys;
  TCvxRowList Rows;
  Rows.Reset(static_cast<size_t>(Leaves));
  std::vector<int32_t> Arrival;  // of each slot's row, which decides between equal keys
  const auto KeyOf = [&](size_t Slot) { return Keys.data() + Slot * Stride; };
  const TIntegerKey Integer(*this);
  std::vector<TIntegerKey::TValue> Values;  // of each slot's row, when Integer serves
  bool Unique = false;
  const auto Less = [&](size_t A, size_t B) {
    if (Integer.Serves()) {
      const int Order = Integer.Compare(Values[A], Values[B]);
      return Order != 0 ? Order < 0 : Arrival[A] < Arrival[B];
    }
    if (IndexLess(*this, KeyOf(A), KeyOf(B), *FIndexDef, TStrCmpOptions(), Unique)) return true;
    if (IndexLess(*this, KeyOf(B), KeyOf(A), *FIndexDef, TStrCmpOptions(), Unique)) return false;
    return Arrival[A] < Arrival[B];
  };
  const auto SameKey = [&](size_t A, size_t B) {
    if (Integer.Serves()) return Integer.Compare(Values[A], Values[B]) == 0;
    return IsSameIndexKey(*this, KeyOf(A), KeyOf(B), *FIndexDef);
  };
  std::vector<size_t> Heap;
  size_t Spare = Limit;  // the slot a row is tried in once Limit rows are kept
  int32_t Count = 0;
  while (FQEP->FindNext()) {
    ++Count;
    const size_t Slot = Heap.size() < Limit ? Heap.size() : Spare;
    if (Slot >= Rows.size()) {
      if (Integer.Serves())
        Values.resize(Slot + 1);
      else
        Keys.resize((Slot + 1) * Stride);
      Rows.Resize(Slot + 1);
      Arrival.resize(Slot + 1);
    }
    if (Integer.Serves()) {
      Values[Slot] = Integer.Read();
    } else {
      BuildRecord(Record.data(), FIndexDef.get());
      std::memset(KeyOf(Slot), 0, Stride);
      CalcIndexInfo(*this, Record.data(), *FIndexDef, Count, *reinterpret_cast<TCvxLongIndexInfo*>(KeyOf(Slot)));
    }
    Arrival[Slot] = Count;
    if (Heap.size() == Limit && !Less(Slot, Heap.front())) continue;
    int32_t* Kept = Rows.Row(Slot);
    for (int32_t Pos = 0; Pos < Leaves; ++Pos)
      Kept[Pos] = FAccessors->GetAccessor(FQEP->RltnIdxVector()[static_cast<size_t>(Pos)])->RecordNo();
    if (Heap.size() == Limit) {
      std::pop_heap(Heap.begin(), Heap.end(), Less);
      Spare = Heap.back();
      Heap.back() = Slot;
    } else {
      Heap.push_back(Slot);
    }
    std::push_heap(Heap.begin(), Heap.end(), Less);
  }
  std::sort_heap(Heap.begin(), Heap.end(), Less);
  FGroupStarts.clear();
  FRowList.reserve(Heap.size());
  FGroupStarts.reserve(Heap.size());
  for (size_t R = 0; R < Heap.size(); ++R) {
    FRowList.Append(Rows.Row(Heap[R]));
    FGroupStarts.push_back(R == 0 || !SameKey(Heap[R - 1], Heap[R]) ? 1 : 0);
  }
}

// Where a key stands against the one walked before it: in the same run of
// equal keys, starting a new run, or sorting before it.
TCvxResultSet::TKeyStep TCvxResultSet::StepOfKey(const uint8_t* Previous, const uint8_t* Current, size_t Stride) {
  if (std::memcmp(Previous + 4, Current + 4, Stride - 4) == 0) return ksSameRun;
  // Keys equal on every level order by record number in IndexLess: their
  // equality is asked first.
  if (IsSameIndexKey(*this, Previous, Current, *FIndexDef)) return ksSameRun;
  bool Unique = false;
  if (IndexLess(*this, Current, Previous, *FIndexDef, TStrCmpOptions(), Unique)) return ksBefore;
  return ksNewRun;
}

// Checks the key just added at the end of Keys against the one before it:
// notes whether it starts a run of equal keys, or clears InOrder when it
// sorts before its predecessor.
void TCvxResultSet::NoteOrder(const std::vector<uint8_t>& Keys, size_t Stride, std::vector<uint8_t>& Starts,
                              bool& InOrder) {
  const size_t Count = Keys.size() / Stride;
  if (Count == 1) {
    Starts.push_back(1);
    return;
  }
  const uint8_t* Current = Keys.data() + (Count - 1) * Stride;
  switch (StepOfKey(Current - Stride, Current, Stride)) {
    case ksSameRun: Starts.push_back(0); break;
    case ksNewRun: Starts.push_back(1); break;
    case ksBefore: InOrder = false; break;
  }
}

// The rows came in key order: a stable sort would keep them as they are.
void TCvxResultSet::TakeOrderedRows(const TCvxRowList& Pending, std::vector<uint8_t>& Starts) {
  size_t Kept = Pending.size();
  if (FTopCount > 0) Kept = std::min(Kept, static_cast<size_t>(FTopCount));
  FRowList.reserve(Kept);
  for (size_t R = 0; R < Kept; ++R) FRowList.Append(Pending.Row(R));
  Starts.resize(Kept);
  FGroupStarts = std::move(Starts);
}

bool TCvxResultSet::KnowsGroups() const {
  SettleDeletions();
  return FGroupStarts.size() == FRowList.size() && FIndexDef; }

bool TCvxResultSet::StartsGroup(int32_t RecNo) const {
  SettleDeletions();
  return RecNo >= 1 && RecNo <= static_cast<int32_t>(FGroupStarts.size()) && FGroupStarts[RecNo - 1] != 0;
}

void TCvxResultSet::PositionRow(int32_t RecNo) {
  if (RecNo >= 1 && RecNo <= RecordCount()) PositionAccessorsOnRow(RecNo);
}

int16_t TCvxResultSet::Recalc() {
  ForgetDeletions();
  ResetRows();
  FGroupStarts.clear();
  // A note told while the run adds rows leaves the ranges open.
  struct TFilling {
    bool& Filling;
    ~TFilling() { Filling = false; }
  } Filling{FFillingRows};
  FFillingRows = true;
  const int16_t Taken = BeginRead(true);
  const bool Locked = Taken >= 0;
  // The read lock and the plan's accessors go on every way out, a failure
  // that the catch below does not take among them.
  struct TRecalcEnd {
    TCvxResultSet& Set;
    bool Locked;
    ~TRecalcEnd() {
      if (Locked) Set.EndRead();
      Set.ResetPlanAccessors();
    }
  } End{*this, Locked};
  // A refused read lock is the run's answer: no rows are read without it.
  if (!Locked) return Taken;
  int16_t Result = 0;
  try {
    const bool Sorted = FIndexDef && FIndexDef->LevelCount > 0;
    TCvxRowList Pending;
    Pending.Reset(FRowList.Width());
    // The keys of the pending rows end to end, one aligned stride each.
    const size_t Stride = (static_cast<size_t>(KeySize()) + 8 + 7) / 8 * 8;
    std::vector<uint8_t> Keys;
    // Only a sorted result builds records; a plain one (a point or range
    // read run again and again) allocates nothing here.
    std::vector<uint8_t> Record;
    if (Sorted) Record.resize(static_cast<size_t>(std::max<int32_t>(RecordSize(), 1)));
    // While the rows come in key order (an index walk of the same order),
    // the starts of the runs of equal keys are noted and no sort is needed.
    bool InOrder = true;
    std::vector<uint8_t> Starts;
    if (FQEP && Sorted && FTopCount > 0) {
      FQEP->Reset();
      CollectTopRows(Record, Stride);
    } else if (FQEP) {
      FQEP->Reset();
      const int32_t Leaves = std::min<int32_t>(FQEP->LeafCount(), CVX_MAX_RLTN_IDX);
      std::array<int32_t, CVX_MAX_RLTN_IDX> Row;
      std::array<TCvxAccessor*, CVX_MAX_RLTN_IDX> Accessors;
      for (int32_t Pos = 0; Pos < Leaves; ++Pos)
        Accessors[static_cast<size_t>(Pos)] = FAccessors->GetAccessor(FQEP->RltnIdxVector()[static_cast<size_t>(Pos)]);
      // The rows stay in the order they are found (unless sorted out of it
      // below), so each row's records are kept at its place.
      struct TKeeping {
        TWalkRecords& Records;
        ~TKeeping() { Records.Finish(); }
      } Keeping{*FWalkRecords};
      if (Locked) FWalkRecords->Start(Accessors.data(), static_cast<size_t>(Leaves));
      while (FQEP->FindNext()) {
        for (int32_t Pos = 0; Pos < Leaves; ++Pos)
          Row[static_cast<size_t>(Pos)] = Accessors[static_cast<size_t>(Pos)]->RecordNo();
        FWalkRecords->KeepRow();
        if (!Sorted) {
          FRowList.Append(Row.data());
          if (FTopCount > 0 && static_cast<int32_t>(FRowList.size()) >= FTopCount) break;
          continue;
        }
        BuildRecord(Record.data(), FIndexDef.get());
        Keys.resize(Keys.size() + Stride, 0);
        CalcIndexInfo(*this, Record.data(), *FIndexDef, static_cast<int32_t>(Pending.size()) + 1,
                      *reinterpret_cast<TCvxLongIndexInfo*>(Keys.data() + Keys.size() - Stride));
        if (InOrder) NoteOrder(Keys, Stride, Starts, InOrder);
        Pending.Append(Row.data());
      }
    }
    if (Sorted && FTopCount > 0) {
      // CollectTopRows has ordered them.
    } else if (Sorted && InOrder) {
      TakeOrderedRows(Pending, Starts);
    } else if (Sorted) {
      FWalkRecords->Clear(FRowList.Width());
      SortRows(Pending, Keys, Stride);
    }
    TCvxRelation* Primary = GetPrimaryBaseRelation();
    const bool Single = FQEP && FQEP->LeafCount() == 1 && Primary;
    FRights = static_cast<uint16_t>((Single ? Primary->Rights() : 0) | 8);
    FUsingRowList = true;
  } catch (const ECvxEngine& E) {
    Result = FServices->SetLastError(E);
  }
  // The rows are those of the tables under the locks: nothing to settle.
  if (Locked && Result >= 0) NoteSettledStamps();
  return Result;
}

bool TCvxResultSet::CanWalkGroups() const { return FQEP && FAccessors && FQEP->LeafCount() == 1; }

// The group key's columns straight from the walked relation's fields: then
// rows whose bytes in those fields are alike have alike keys.
bool TCvxResultSet::KeyFieldSpans(TCvxAccessor& Accessor, TCvxFieldSpans& Spans, std::vector<int16_t>& Fields) {
  Spans.clear();
  TCvxRelation& Base = *Accessor.Relation();
  for (int16_t Level = 0; Level < FIndexDef->LevelCount; ++Level) {
    const int16_t No = FIndexDef->Items[Level].FieldNo;
    if (No < 1 || No > ColumnCount() || FColumnOrigins[static_cast<size_t>(No - 1)]->Kind != qckData) return false;
    if (BaseAccessor(No) != &Accessor || !AddFieldSpan(Base, GetColumnDef(No)->BaseFieldNo, Spans)) return false;
    Fields.push_back(GetColumnDef(No)->BaseFieldNo);
  }
  return true;
}

// Whether the accessor's index holds each field whole: then equal key bytes
// mean equal values of those fields (the key parts delimit themselves).
bool TCvxResultSet::IndexHoldsFields(TCvxAccessor& Accessor, const std::vector<int16_t>& Fields) {
  TCvxRelation& Base = *Accessor.Relation();
  if (Accessor.AccessType() != tatIndex || Accessor.CurrentIndexNo() < 0 || Base.Level() < 6) return false;
  const TCvxIndexFile* File = Base.GetIndexFile(Accessor.CurrentIndexNo());
  const TCvxSortDef* Def = File ? File->IndexDef() : nullptr;
  if (!Def || Def->IsCalculated) return false;
  for (int16_t FieldNo : Fields) {
    if (FieldNo < 1 || FieldNo > Base.ColumnCount()) return false;
    const TCvxColumnDef* C = Base.GetColumnDef(FieldNo);
    bool Held = false;
    for (int16_t Level = 0; Level < Def->LevelCount && !Held; ++Level) {
      const TCvxSortLevel& L = Def->Items[Level];
      Held = L.FieldNo == FieldNo && L.Size == C->Size && L.ColumnType == static_cast<int8_t>(C->ColumnType());
    }
    if (!Held) return false;
  }
  return true;
}

int32_t TCvxResultSet::WalkGroups(const std::function<int16_t(bool)>& OnRow, const std::function<int16_t()>& OnGroupEnd,
                                  const TCvxRowFields* RowFields, bool& InOrder) {
  InOrder = true;
  ForgetDeletions();
  ResetRows();
  FGroupStarts.clear();
  FUsingRowList = true;
  TCvxAccessor* Accessor = FAccessors->GetAccessor(FQEP->RltnIdxVector()[0]);
  if (!Accessor) return -NOT_SUPPORTED;
  const bool Locked = BeginRead(true) >= 0;
  struct TWalkEnd {
    TCvxResultSet& Set;
    bool Locked;
    ~TWalkEnd() {
      if (Locked) Set.EndRead();
      Set.ResetPlanAccessors();
    }
  } End{*this, Locked};
  const bool Keyed = FIndexDef && FIndexDef->LevelCount > 0;
  const size_t Stride = (static_cast<size_t>(KeySize()) + 8 + 7) / 8 * 8;
  std::vector<uint8_t> Keys(2 * Stride, 0);
  uint8_t* Previous = Keys.data();
  uint8_t* Current = Keys.data() + Stride;
  std::vector<uint8_t> Record(static_cast<size_t>(std::max<int32_t>(RecordSize(), 1)));
  TCvxFieldSpans Spans;
  std::vector<int16_t> Fields;
  const bool BytesTell = Keyed && KeyFieldSpans(*Accessor, Spans, Fields);
  std::string Bytes, LastBytes;
  int32_t Rows = 0, LastRecNo = 0;
  TWhereMemo Where(*FQEP, *Accessor);
  // Where the row stands against the one before; errors of the walk itself
  // are reported as a Recalc reports them.
  const auto Step = [&](bool& Found, TKeyStep& Place, bool& Same) -> int16_t {
    try {
      Found = Where.FindNext(Same);
      Place = Rows == 0 ? ksNewRun : ksSameRun;
      if (!Found || !Keyed || Same) return 0;
      if (BytesTell) {
        TakeFieldBytes(Accessor->RecordPtrExc(), Spans, Bytes);
        if (Rows > 0 && Bytes == LastBytes) return 0;
        LastBytes.swap(Bytes);
      }
      std::memset(Current, 0, Stride);
      BuildRecord(Record.data(), FIndexDef.get());
      CalcIndexInfo(*this, Record.data(), *FIndexDef, Rows + 1, *reinterpret_cast<TCvxLongIndexInfo*>(Current));
      if (Rows > 0) Place = StepOfKey(Previous, Current, Stride);
      std::swap(Previous, Current);
      return 0;
    } catch (const ECvxEngine& E) {
      return FServices->SetLastError(E);
    }
  };
  FQEP->Reset();
  // A row that repeats the one before in every field the WHERE, the key and
  // the callbacks read is taken from the index key alone.
  if (RowFields && Where.Decides() && (!Keyed || BytesTell)) {
    bool Covered = true;
    for (const auto& [Reader, FieldNo] : *RowFields) {
      Covered = Covered && Reader == Accessor;
      Fields.push_back(FieldNo);
    }
    Fields.insert(Fields.end(), Where.Fields().begin(), Where.Fields().end());
    try {
      if (Covered && IndexHoldsFields(*Accessor, Fields)) Where.CompareKeys(Accessor->IndexInfoSize() - 4);
    } catch (const std::exception&) {
      // An index that cannot be asked serves the plain walk.
    }
  }
  for (;;) {
    bool Found = false, Same = false;
    TKeyStep Place = ksSameRun;
    if (const int16_t R = Step(Found, Place, Same); R < 0) return R;
    if (!Found) break;
    if (Place == ksBefore) {
      InOrder = false;
      return Rows;
    }
    const int32_t RecNo = Accessor->RecordNo();
    if (Place == ksNewRun && Rows > 0) {
      // The group that ended is put out from its last row; the walk then
      // goes on from the row it stood on.
      Accessor->GotoRecord(LastRecNo);
      if (const int16_t R = OnGroupEnd(); R < 0) return R;
      Accessor->GotoRecord(RecNo);
    }
    if (const int16_t R = OnRow(Same); R < 0) return R;
    LastRecNo = RecNo;
    ++Rows;
    if (!Where.ComparesKeys()) continue;
    int32_t Skipped = 0;
    try {
      Skipped = Where.SkipSame();
    } catch (const ECvxEngine& E) {
      return FServices->SetLastError(E);
    }
    for (int32_t I = 0; I < Skipped; ++I)
      if (const int16_t R = OnRow(true); R < 0) return R;
    if (Skipped > 0) {
      LastRecNo = Accessor->RecordNo();
      Rows += Skipped;
    }
  }
  if (Rows > 0) {
    Accessor->GotoRecord(LastRecNo);
    if (const int16_t R = OnGroupEnd(); R < 0) return R;
  }
  return Rows;
}

TCvxRelation* TCvxResultSet::GetPrimaryBaseRelation() const {
  TCvxAccessor* Accessor = PrimaryAccessor();
  return Accessor ? Accessor->Relation() : nullptr;
}

TCvxAccessor* TCvxResultSet::PrimaryAccessor() const {
  if (!FAccessors) return nullptr;
  if (TCvxAccessor* Primary = FAccessors->PrimaryAccessor()) return Primary;
  return FAccessors->AccessorCount() > 0 ? FAccessors->GetAccessorAt(0) : nullptr;
}

TCvxAccessor* TCvxResultSet::BaseAccessor(int16_t FieldNo) const {
  if (FieldNo < 1 || FieldNo > ColumnCount() || !FAccessors) return nullptr;
  return FAccessors->GetAccessor(GetColumnDef(FieldNo)->BaseRltnIdx);
}

bool TCvxResultSet::IsLive() { return !ReadOnly() && FQEP && FQEP->LeafCount() == 1; }

bool TCvxResultSet::RecordFieldsEqual(const uint8_t* Rec1, const uint8_t* Rec2) {
  return ::RecordFieldsEqual(*this, Rec1, Rec2);
}

int32_t TCvxResultSet::RecordSize() {
  return FColumnDefs->Count() > 0 ? FColumnDefs->RecordSize() : 0;
}

// The accessors whose reads are kept over the reading of one row; they stop
// keeping them when it ends, still under the row's read locks.
struct TCvxResultSet::TKeptReads {
  static constexpr size_t kMost = 4;  // further accessors read unkept
  TCvxAccessor* Accessors[kMost];     // the first Count
  size_t Count = 0;
  TKeptReads() = default;
  TKeptReads(const TKeptReads&) = delete;
  TKeptReads& operator=(const TKeptReads&) = delete;
  ~TKeptReads() {
    for (size_t I = 0; I < Count; ++I) TWalkRecords::EndReads(*Accessors[I]);
  }
};

// A record the walk read, or an earlier row's reading read, is taken from
// there while it would read the same. An accessor moved to a record not
// kept is answered in Reading (when given), so that its read is kept for
// later rows.
void TCvxResultSet::PositionAccessorsOnRow(int32_t RecNo, TKeptReads* Reading) {
  if (!FQEP) return;
  const size_t Index = static_cast<size_t>(RecNo - 1);
  const int32_t* Row = FRowList.Row(Index);
  const size_t Width = FRowList.Width();
  for (int32_t Pos = 0; Pos < FQEP->LeafCount() && Pos < static_cast<int32_t>(Width); ++Pos) {
    TCvxAccessor* Accessor = FAccessors->GetAccessor(FQEP->RltnIdxVector()[static_cast<size_t>(Pos)]);
    if (!Accessor) continue;
    const int32_t Base = Row[static_cast<size_t>(Pos)];
    const bool Moves = Base > 0 && Accessor->RecordNo() != Base;
    const uint8_t* Kept = nullptr;
    if (Moves) {
      Kept = FWalkRecords->Find(Index, static_cast<size_t>(Pos), *Accessor->Relation(), Base);
      if (!Kept) Kept = FWalkRecords->FindRead(static_cast<size_t>(Pos), *Accessor->Relation(), Base);
    }
    if (Base <= 0)
      Accessor->ToBoT();
    else if ((Kept ? Accessor->TakeRecord(Base, Kept) : Accessor->GotoRecord(Base)) != 0)
      Accessor->ToBoT();
    else if (Moves && !Kept && Reading && Reading->Count < TKeptReads::kMost &&
             FWalkRecords->StartReads(static_cast<size_t>(Pos), *Accessor))
      Reading->Accessors[Reading->Count++] = Accessor;
  }
}

// Whether a result column is part of the sort order Key: every column is
// when the order is calculated from the whole row.
static bool IsKeyColumn(const TCvxSortDef& Key, int16_t FieldNo) {
  if (Key.IsCalculated) return true;
  for (int16_t Level = 0; Level < Key.LevelCount; ++Level)
    if (Key.Items[Level].FieldNo == FieldNo) return true;
  return false;
}

// The store of an ANSI text into a field that keeps one length byte: the
// indicator set, the length cut to the room, the characters after it.
void TCvxResultSet::PlanAnsiCopy(TColumnCopy& Kept) {
  Kept.AnsiIndicatorAt = -1;
  Kept.AnsiLengthAt = -1;
  Kept.AnsiMaxChars = 0;
  Kept.FieldLengthAt = -1;
  const int32_t Room = Kept.NullByte ? Kept.Size - 1 : Kept.Size;
  if (Room < 2 || Room > 256) return;
  if (Kept.NullByte) Kept.AnsiIndicatorAt = Kept.Position + FieldIndicatorAt(Kept.Size, Kept.Level);
  Kept.AnsiLengthAt = Kept.Position + FieldValueAt(Kept.NullByte, Kept.Level);
  Kept.AnsiMaxChars = Room - 1;
  // The base field is of the column's own type.
  const TCvxStringType::TFieldLayout Field = static_cast<const TCvxAnsiStringType*>(Kept.Type)->FieldLayout();
  Kept.FieldIndicatorAt = Field.IndicatorAt;
  Kept.FieldLengthAt = Field.LengthBytes == 1 ? Field.LengthAt : -1;
  Kept.FieldCharsAt = Field.CharsAt;
}

// In line in the row's build, where it is called once per text column.
[[gnu::always_inline]] inline bool TCvxResultSet::StoreAnsiCopy(const TColumnCopy& Kept, uint8_t* Buffer,
                                                                const TCvxAnsiStringType& Type, const uint8_t* Field) {
  if (Kept.AnsiLengthAt < 0) return false;
  std::string_view Chars;
  // A null is stored by the general store. The field is read in place as
  // ReadField reads it, where its layout was worked out.
  if (Kept.FieldLengthAt < 0) {
    if (!Type.ReadField(Field, Chars)) return false;
  } else {
    if (Kept.FieldIndicatorAt >= 0 && Field[Kept.FieldIndicatorAt] == 0) return false;
    Chars = std::string_view(reinterpret_cast<const char*>(Field + Kept.FieldCharsAt), Field[Kept.FieldLengthAt]);
  }
  // Characters near the field stored into, as StoreAnsiFieldFrom tells them,
  // are left to it as well.
  const auto From = reinterpret_cast<uintptr_t>(Chars.data()), To = From + Chars.size();
  const auto FieldFrom = reinterpret_cast<uintptr_t>(Buffer + Kept.Position) - 8;
  const auto FieldTo = FieldFrom + 16 + static_cast<size_t>(std::max<int16_t>(Kept.Size, 0));
  if (To > FieldFrom && From < FieldTo) return false;
  if (Kept.AnsiIndicatorAt >= 0) Buffer[Kept.AnsiIndicatorAt] = 1;
  const size_t Length = std::min(Chars.size(), static_cast<size_t>(Kept.AnsiMaxChars));
  Buffer[Kept.AnsiLengthAt] = static_cast<uint8_t>(Length);
  if (Length > 0) std::memcpy(Buffer + Kept.AnsiLengthAt + 1, Chars.data(), Length);
  return true;
}

int16_t TCvxResultSet::BuildRecord(uint8_t* Buffer, const TCvxSortDef* KeyOnly) {
  const int32_t Count = ColumnCount();
  // The record's size as RecordSize gives it: the end of the last column.
  if (Count > 0) {
    const TCvxColumnDef* Last = GetColumnDef(Count);
    const int32_t Size = Last->Position + Last->Size;
    if (Size > 0) std::memset(Buffer, 0, static_cast<size_t>(Size));
  }
  int16_t Result = 0;
  if (FColumnCopies.size() != static_cast<size_t>(Count)) FColumnCopies.resize(static_cast<size_t>(Count));
  TColumnCopy* const Copies = FColumnCopies.data();
  // The accessor of the relation the last data column came from, looked up
  // once for a run of columns of that relation stored from its record bytes;
  // a calculation or a value read through the accessor ends the run.
  bool Found = false;
  TCvxRltnIdx FoundIdx = 0;
  TCvxAccessor* FoundAccessor = nullptr;
  for (int16_t No = 1; No <= Count; ++No) {
    TCvxColumnDef* C = GetColumnDef(No);
    TCvxColumnOrigin& Origin = *FColumnOrigins[static_cast<size_t>(No - 1)];
    if (Origin.Kind == qckAggregate || (KeyOnly && !IsKeyColumn(*KeyOnly, No))) continue;
    if (Origin.Kind == qckCalculated) {
      Found = false;
      TCvxCalculation* Calc = Origin.Calculation.get();
      const CvxData::TCvxDataType* Type = Calc->ResultType();
      TSqlValueCell Cell(Type);
      try {
        Calc->Calculate(Cell.Value);
      } catch (const ECvxEngine& E) {
        Result = FServices->SetLastError(E);
        Type->SetNull(Cell.Value);
      }
      StoreFieldValue(Buffer, C->ColumnType(), C->Position, Type, Cell.Value, FTableLevel, C->HasNullByte(), C->Size);
      continue;
    }
    if (!Found || FoundIdx != C->BaseRltnIdx) {
      FoundAccessor = FAccessors ? FAccessors->GetAccessor(C->BaseRltnIdx) : nullptr;
      FoundIdx = C->BaseRltnIdx;
      Found = true;
    }
    TCvxAccessor* Accessor = FoundAccessor;
    if (!Accessor || Accessor->RecordNo() <= 0) continue;
    TCvxRelation& Base = *Accessor->Relation();
    const TCvxColumnDef* BaseColumn = Base.GetColumnDef(C->BaseFieldNo);
    // Of the same plain integer or ANSI text type (never a long or record id
    // column): the store worked out for the column.
    if (BaseColumn->DataType == C->DataType) {
      const TColumnCopy& Kept = CopyOf(Copies[No - 1], *C);
      const uint8_t* Field = Accessor->RecordPtr() + BaseColumn->Position;
      if (Kept.Copy.Width > 0) {
        Kept.Copy.Apply(Buffer, Field);
        continue;
      }
      if (Kept.Ansi) {
        const auto& Type = *static_cast<const TCvxAnsiStringType*>(C->DataType);
        if (StoreAnsiCopy(Kept, Buffer, Type, Field) ||
            StoreAnsiFieldFrom(Buffer, C->Position, Type, Field, FTableLevel, C->HasNullByte(), C->Size))
          continue;
      }
    }
    const TCvxColumnType BaseType = BaseColumn->ColumnType();
    if (IsLongType(BaseType) || (BaseType == ctRecordId && C->ColumnType() == ctLongInt)) {
      int32_t Raw = 0;
      Base.GetBlockIdx(Accessor->RecordPtr(), C->BaseFieldNo, Raw);
      if (BaseType == ctRecordId && Raw == 0 && C->Nullable()) continue;
      SetBlockIdx(Buffer, No, Raw);
      if (C->HasNullByte() && C->Size > 4) Buffer[C->Position + 4] = 1;
      continue;
    }
    if (BaseColumn->DataType == C->DataType) {
      // Of the same type: stored straight from the base record, without a
      // converted copy in between.
      if (StoreFieldFrom(Buffer, C->ColumnType(), C->Position, C->DataType, Accessor->RecordPtr() + BaseColumn->Position,
                         FTableLevel, C->HasNullByte(), C->Size))
        continue;
      TCvxDataValue Field;
      CvxData::TCvxDataType::InitValue(Field);
      C->DataType->SetReference(Field, Accessor->RecordPtr() + BaseColumn->Position);
      StoreFieldValue(Buffer, C->ColumnType(), C->Position, C->DataType, Field, FTableLevel, C->HasNullByte(), C->Size);
      continue;
    }
    TSqlValueCell Cell(C->DataType);
    Accessor->GetValue(C->BaseFieldNo, Cell.Value, C->DataType);
    Found = false;  // the accessor's own read of a value ends the run as well
    StoreFieldValue(Buffer, C->ColumnType(), C->Position, C->DataType, Cell.Value, FTableLevel, C->HasNullByte(),
                    C->Size);
  }
  return Result;
}

// The base read locks from the settling of the rows to the last field read
// of one row. Taking them takes in what another session changed (its
// deletions are noted before the rows are settled), and while they are held
// no session can move a record under the row: without them the record read
// itself took the change in, and a record moved into a freed number gave
// the row one field of the number's old record and the rest of the new.
class TCvxResultSet::TRowReadLock {
 public:
  explicit TRowReadLock(TCvxResultSet& Set) : FSet(Set), FResult(Set.BeginRead(true)) {}
  ~TRowReadLock() {
    if (FResult >= 0) FSet.EndRead();
  }
  TRowReadLock(const TRowReadLock&) = delete;
  TRowReadLock& operator=(const TRowReadLock&) = delete;
  int16_t Result() const { return FResult; }

 private:
  TCvxResultSet& FSet;
  int16_t FResult;
};

// A row number handed out before the rows were settled here stands as its
// reader was told of the erased rows: lower by those before it (on an erased
// row, the row after it).
int16_t TCvxResultSet::ReadRecord(int32_t RecNo, uint8_t* RecBuffer) {
  const TRowReadLock Lock(*this);
  if (Lock.Result() < 0) return Lock.Result();
  if (RecNo < 1) return -END_OF_DATA;
  const uint32_t Before = FSettlings;
  const int32_t Count = RecordCount();
  if (FSettlings != Before) {
    const auto Lower = std::lower_bound(FErasedRows.begin(), FErasedRows.end(), RecNo);
    RecNo -= static_cast<int32_t>(Lower - FErasedRows.begin());
  }
  if (RecNo > Count) return -END_OF_DATA;
  TKeptReads Reading;
  PositionAccessorsOnRow(RecNo, &Reading);
  return BuildRecord(RecBuffer);
}

int16_t TCvxResultSet::InitRecord(uint8_t* RecBuffer, bool Preset) {
  if (FQEP)
    for (int32_t Pos = 0; Pos < FQEP->LeafCount(); ++Pos)
      if (TCvxAccessor* A = FAccessors->GetAccessor(FQEP->RltnIdxVector()[static_cast<size_t>(Pos)])) A->InitRecord(Preset);
  BuildRecord(RecBuffer);
  return 0;
}

void TCvxResultSet::WriteToPrimary(const uint8_t* Buffer, const TCvxBlobDataList& Blobs) {
  TCvxAccessor* Primary = PrimaryAccessor();
  for (int16_t No = 1; No <= ColumnCount(); ++No) {
    TCvxColumnDef* C = GetColumnDef(No);
    if (C->BaseRltnIdx != Primary->RltnIdx() || C->Size <= 0 || FColumnOrigins[No - 1]->Kind != qckData) continue;
    TCvxRelation& Base = *Primary->Relation();
    if (IsLongType(Base.GetDataType(C->BaseFieldNo))) {
      int32_t Raw = 0;
      GetBlockIdx(Buffer, No, Raw);
      Base.SetBlockIdx(Primary->RecordPtr(), C->BaseFieldNo, Raw);
      continue;
    }
    TSqlValueCell Cell(C->DataType);
    GetValue(Buffer, No, Cell.Value, C->DataType);
    Primary->SetValue(C->BaseFieldNo, Cell.Value, C->DataType);
  }
  for (const TCvxBlobData& Blob : Blobs) {
    if (Blob.FieldNo <= 0 || Blob.FieldNo > ColumnCount()) continue;
    const int16_t BaseField = GetColumnDef(Blob.FieldNo)->BaseFieldNo;
    switch (GetDataType(Blob.FieldNo)) {
      case ctMemo: Primary->SetMemo(BaseField, Blob.AnsiData); break;
      case ctBlob: Primary->SetBlob(BaseField, Blob.AnsiData); break;
      case ctWideMemo: Primary->SetWideMemo(BaseField, Blob.WideData); break;
      default: break;
    }
  }
}

int32_t TCvxResultSet::AppendRecord(const uint8_t* RecBuffer, const TCvxBlobDataList& Blobs) {
  TCvxAccessor* Primary = PrimaryAccessor();
  if (!Primary) return -NOT_SUPPORTED;
  int16_t Result = Primary->Append();
  if (Result < 0) return Result;
  WriteToPrimary(RecBuffer, Blobs);
  Result = Primary->Post();
  if (Result < 0) {
    Primary->Cancel();
    return Result;
  }
  if (FUsingRowList) {
    SettleDeletions();
    // A row of the primary relation alone; the other relations have none.
    if (FRowList.Width() == 0 && FRowList.empty()) FRowList.Reset(1);
    if (FRowList.Width() > 0) {
      FRowList.Resize(FRowList.size() + 1);
      FRowList.Row(FRowList.size() - 1)[0] = Primary->RecordNo();
    }
    // The new row's number may lie outside the narrowed ranges.
    OpenNoteRanges();
    FGroupStarts.clear();
  }
  return RecordCount();
}

int32_t TCvxResultSet::BaseRecordOfRow(int32_t RecNo) const {
  SettleDeletions();
  if (RecNo < 1 || RecNo > static_cast<int32_t>(FRowList.size()) || FRowList.Width() == 0) return -1;
  return FRowList.Row(static_cast<size_t>(RecNo - 1))[0];
}

int16_t TCvxResultSet::ReplaceRecord(const uint8_t* RecBuffer, const uint8_t* /*OrigRecBuffer*/,
                                     const TCvxBlobDataList& Blobs, int32_t RecNo) {
  TCvxAccessor* Primary = PrimaryAccessor();
  if (!Primary) return -NOT_SUPPORTED;
  int16_t Result = Primary->GotoRecord(BaseRecordOfRow(RecNo));
  if (Result < 0) return Result;
  Result = Primary->Edit();
  if (Result < 0) return Result;
  WriteToPrimary(RecBuffer, Blobs);
  Result = Primary->Post();
  if (Result < 0) Primary->Cancel();
  return Result;
}

int16_t TCvxResultSet::DeleteRecord(const uint8_t* /*RecBuffer*/, int32_t RecNo) {
  TCvxAccessor* Primary = PrimaryAccessor();
  if (!Primary) return -NOT_SUPPORTED;
  const int32_t Base = BaseRecordOfRow(RecNo);
  int16_t Result = Primary->GotoRecord(Base);
  if (Result < 0) return Result;
  Result = Primary->DeleteRecord();
  if (Result < 0) return Result;
  // The row goes with its base record; its readers are told as the rows settle.
  SettleDeletions();
  return 0;
}

// A multiplicative hash: record numbers come in runs, which it spreads over
// the top bits.
size_t TCvxRecordNoMap::SlotOf(int32_t Key) const {
  return static_cast<size_t>((static_cast<uint32_t>(Key) * 0x9E3779B9u) >> FShift);
}

const int32_t* TCvxRecordNoMap::Find(int32_t Key) const {
  if (Key == 0) return FHasZero ? &FZeroValue : nullptr;
  if (FCount == 0) return nullptr;
  const size_t Mask = FSlots.size() - 1;
  for (size_t At = SlotOf(Key);; At = (At + 1) & Mask) {
    const TSlot& Slot = FSlots[At];
    if (Slot.Key == Key) return &Slot.Value;
    if (Slot.Key == 0) return nullptr;
  }
}

void TCvxRecordNoMap::Set(int32_t Key, int32_t Value) {
  if (Key == 0) {
    FHasZero = true;
    FZeroValue = Value;
    return;
  }
  // At most half full, so that a search ends at a free slot soon.
  if ((FCount + 1) * 2 > FSlots.size()) Grow();
  const size_t Mask = FSlots.size() - 1;
  for (size_t At = SlotOf(Key);; At = (At + 1) & Mask) {
    TSlot& Slot = FSlots[At];
    if (Slot.Key == Key) {
      Slot.Value = Value;
      return;
    }
    if (Slot.Key == 0) {
      Slot = {Key, Value};
      ++FCount;
      return;
    }
  }
}

void TCvxRecordNoMap::Grow() {
  const size_t Size = FSlots.empty() ? 64 : FSlots.size() * 2;
  std::vector<TSlot> Old(Size, TSlot{0, 0});
  Old.swap(FSlots);
  FShift = 32 - std::countr_zero(Size);
  const size_t Mask = FSlots.size() - 1;
  for (const TSlot& Slot : Old) {
    if (Slot.Key == 0) continue;
    size_t At = SlotOf(Slot.Key);
    while (FSlots[At].Key != 0) At = (At + 1) & Mask;
    FSlots[At] = Slot;
  }
}

// Slots a cleared map keeps for its next use (128 KB).
constexpr size_t kKeptRecordNoSlots = 16384;

// Only a table that holds something is wiped. A larger one is let go, so a
// result kept open does not hold the room of one large delete.
void TCvxRecordNoMap::Clear() {
  if (FSlots.size() > kKeptRecordNoSlots) {
    std::vector<TSlot>().swap(FSlots);
    FShift = 32;
  } else if (FCount > 0) {
    std::fill(FSlots.begin(), FSlots.end(), TSlot{0, 0});
  }
  FCount = 0;
  FHasZero = false;
}

// A note a base accessor's callback takes: for each place of the plan that
// accessor's relation has (a joined row holds a record of each relation).
// At the first note after the rows were reset, the numbers the callback is
// told of are narrowed to those the rows hold; a note that takes the record
// of a number in them to another number widens them by that number.
void TCvxResultSet::AccessorRecordDeleted(TCvxAccessor& Sender, int32_t DeletedRecNo, int32_t MovedRecNo) {
  if (Sender.DeletionCallbackRangeOpen()) NarrowNoteRange(Sender);
  if (!Sender.CallbackTakesNote(DeletedRecNo, MovedRecNo)) return;
  for (int32_t Leaf = 0; Leaf < FQEP->LeafCount(); ++Leaf)
    if (Sender.RltnIdx() == FQEP->RltnIdxVector()[static_cast<size_t>(Leaf)])
      BaseRecordDeleted(static_cast<size_t>(Leaf), DeletedRecNo, MovedRecNo);
  if (!Sender.DeletionCallbackRangeOpen()) Sender.WidenDeletionCallbackRange(DeletedRecNo);
}

// The numbers of Accessor's relation in the rows, while they are the
// records' numbers now: no note waits and no run is adding rows. A note
// whose deleted and moved numbers lie outside them leaves every row as it
// is: it touches no record of the rows, and the notes after it see the
// records of the rows only at numbers inside them (a record of the rows
// moves only by a note taken, which widens them by its new number). A 0
// (a nulled side) is never a note's number.
void TCvxResultSet::NarrowNoteRange(TCvxAccessor& Accessor) {
  if (FDeletionsNoted || FFillingRows) return;
  int32_t From = INT32_MAX, To = INT32_MIN;
  const size_t Width = FRowList.Width();
  for (size_t Leaf = 0; Leaf < Width && Leaf < static_cast<size_t>(std::max(FQEP->LeafCount(), 0)); ++Leaf) {
    if (Accessor.RltnIdx() != FQEP->RltnIdxVector()[Leaf]) continue;
    for (size_t R = 0; R < FRowList.size(); ++R) {
      const int32_t RecNo = FRowList.Row(R)[Leaf];
      if (RecNo <= 0) continue;
      From = std::min(From, RecNo);
      To = std::max(To, RecNo);
    }
  }
  Accessor.NarrowDeletionCallbackRange(From, To);
  FNoteRangesNarrowed = true;
}

void TCvxResultSet::OpenNarrowedNoteRanges() {
  FNoteRangesNarrowed = false;
  if (!FAccessors) return;
  for (int32_t Pos = 0; Pos < FAccessors->AccessorCount(); ++Pos)
    if (TCvxAccessor* Accessor = FAccessors->GetAccessorAt(Pos)) Accessor->OpenDeletionCallbackRange();
}

// Deletion notes a result set keeps before working them into its maps.
constexpr size_t kToldDeletionsLimit = 4096;

// The base table fills the deleted record's number with its last record
// (MovedRecNo, 0 when the deleted one was last): the rows of the deleted
// record go, the rows of the moved one take the freed number. Only kept in
// the order told here; MapToldDeletions works out what they do to the rows
// and SettleDeletions applies it.
void TCvxResultSet::BaseRecordDeleted(size_t Leaf, int32_t DeletedRecNo, int32_t MovedRecNo) {
  if (FRowList.empty() || Leaf >= FRowList.Width()) return;
  if (FDeletions.size() < FRowList.Width()) FDeletions.resize(FRowList.Width());
  std::vector<std::pair<int32_t, int32_t>>& Told = FDeletions[Leaf].Told;
  Told.emplace_back(DeletedRecNo, MovedRecNo);
  FDeletionsNoted = true;
  // Left unsettled through many deletions, the notes go into the maps, which
  // grow with the records touched and not with every deletion.
  if (Told.size() >= kToldDeletionsLimit) MapToldDeletions();
}

// Fate: each original record number to its number now (0: gone); Origin:
// each number now to the original record it holds.
void TCvxResultSet::MapToldDeletions() const {
  for (TLeafDeletions& Noted : FDeletions) {
    auto& [Told, Fate, Origin] = Noted;
    const auto OriginOf = [&Origin = Origin](int32_t Current) {
      const int32_t* At = Origin.Find(Current);
      return At ? *At : Current;
    };
    for (const auto& [DeletedRecNo, MovedRecNo] : Told) {
      const int32_t Deleted = OriginOf(DeletedRecNo);
      if (Deleted != 0) Fate.Set(Deleted, 0);
      if (MovedRecNo > 0 && MovedRecNo != DeletedRecNo) {
        const int32_t Moved = OriginOf(MovedRecNo);
        if (Moved != 0) Fate.Set(Moved, DeletedRecNo);
        Origin.Set(DeletedRecNo, Moved);
        Origin.Set(MovedRecNo, 0);
      } else {
        Origin.Set(DeletedRecNo, 0);
      }
    }
    Told.clear();
  }
}

// A row goes when a record of any of its relations was deleted; the record
// numbers of moved records are renumbered. A row that loses the inner side
// of a left outer join (NullableSide) shows that side as nulls instead, as a
// fresh run does, unless another row still joins the same outer records.
void TCvxResultSet::SettleNotedDeletions() const {
  MapToldDeletions();
  const size_t Width = std::min(FRowList.Width(), FDeletions.size());
  bool Noted = false;
  for (size_t Leaf = 0; Leaf < Width && !Noted; ++Leaf) Noted = !FDeletions[Leaf].Fate.empty();
  if (!Noted) {
    ForgetDeletions();
    return;
  }
  std::vector<TRowFate> Fates(FRowList.size(), rfKeep);
  TNulledRows Nulled;
  for (size_t R = 0; R < FRowList.size(); ++R) {
    int32_t* Row = FRowList.Row(R);
    TLeafSpan Side{0, 0};
    for (size_t Leaf = 0; Leaf < Width && Fates[R] != rfErase; ++Leaf) {
      const auto& Fate = FDeletions[Leaf].Fate;
      if (Fate.empty()) continue;
      const int32_t* At = Fate.Find(Row[Leaf]);
      if (!At) continue;
      Row[Leaf] = *At;
      if (*At != 0) continue;
      const TLeafSpan Nullable = Leaf < FNullableSides.size() ? FNullableSides[Leaf] : TLeafSpan{0, 0};
      if (Nullable.second == 0 || (Fates[R] == rfNulled && Nullable != Side)) {
        Fates[R] = rfErase;
        continue;
      }
      Side = Nullable;
      Fates[R] = rfNulled;
      std::fill(Row + Side.first, Row + Side.second, 0);
    }
    if (Fates[R] == rfNulled) Nulled.emplace_back(R, Side);
  }
  if (!Nulled.empty()) DropJoinedTwins(Fates, Nulled);
  std::vector<int32_t> Erased, Rewritten;
  size_t Kept = 0;
  for (size_t R = 0; R < FRowList.size(); ++R) {
    if (Fates[R] == rfErase) {
      Erased.push_back(static_cast<int32_t>(R + 1));
      continue;
    }
    int32_t* Row = FRowList.Row(R);
    if (Kept != R) std::copy(Row, Row + FRowList.Width(), FRowList.Row(Kept));
    ++Kept;
    if (Fates[R] == rfNulled) Rewritten.push_back(static_cast<int32_t>(Kept));
  }
  FRowList.Resize(Kept);
  ForgetDeletions();
  if (Erased.empty() && Rewritten.empty()) return;
  FGroupStarts.clear();
  auto& Self = const_cast<TCvxResultSet&>(*this);
  if (!Erased.empty()) {
    FErasedRows = Erased;
    ++FSettlings;
    // The readers of the rows follow them: from the last erased row down, each
    // row's number is still the one it had when the rows after it closed up.
    // Told once the rows are settled, as a listener may count them.
    for (size_t I = Erased.size(); I-- > 0;) Self.NotifyRecordDeleted(Erased[I], RECORDS_MOVED_DOWN);
  }
  for (const int32_t RecNo : Rewritten) Self.NotifyRecordChanged(RecNo);
}

// A row whose inner side was nulled goes when a row kept before it, or any
// row that kept its side, has the same records outside that side: the outer
// records still have their partner, or their null row is there already.
void TCvxResultSet::DropJoinedTwins(std::vector<TRowFate>& Fates, const TNulledRows& Nulled) const {
  const auto KeyOf = [&](size_t R, TLeafSpan Side) {
    const int32_t* Row = FRowList.Row(R);
    const auto* Bytes = reinterpret_cast<const char*>(Row);
    std::string Key(Bytes, static_cast<size_t>(Side.first) * sizeof(int32_t));
    Key.append(Bytes + static_cast<size_t>(Side.second) * sizeof(int32_t),
               (FRowList.Width() - static_cast<size_t>(Side.second)) * sizeof(int32_t));
    return Key;
  };
  std::vector<TLeafSpan> Sides;
  for (const auto& Row : Nulled) Sides.push_back(Row.second);
  std::sort(Sides.begin(), Sides.end());
  Sides.erase(std::unique(Sides.begin(), Sides.end()), Sides.end());
  for (const TLeafSpan& Side : Sides) {
    std::unordered_map<std::string, bool> Taken;  // outer records -> a row of them is kept
    for (size_t R = 0; R < Fates.size(); ++R)
      if (Fates[R] == rfKeep) Taken[KeyOf(R, Side)] = true;
    for (const auto& [R, Its] : Nulled) {
      if (Its != Side) continue;
      bool& Has = Taken[KeyOf(R, Side)];
      if (Has) Fates[R] = rfErase;
      Has = true;
    }
  }
}

// Taking the base read locks takes in what another session deleted. While
// every relation reads as at the last settling and nothing is noted since,
// that round would take in nothing.
void TCvxResultSet::TakeInDeletions() {
  if (SettledAsNoted()) return;
  SettleUnderReadLocks();
}

void TCvxResultSet::SettleUnderReadLocks() {
  const TRowReadLock Lock(*this);
  SettleDeletions();
  if (Lock.Result() >= 0)
    NoteSettledStamps();
  else
    FSettledStamps.clear();
}

void TCvxResultSet::NoteSettledStamps() {
  FSettledStamps.clear();
  for (size_t Place = 0; Place < FReadLockCount; ++Place) {
    TCvxRelation* R = FCatalog->GetRelation(FReadLockList[Place]);
    uint64_t Stamp = 0;
    if (!R || !R->RecordStamp(Stamp)) {
      FSettledStamps.clear();
      return;
    }
    FSettledStamps.push_back(Stamp);
  }
}

bool TCvxResultSet::SettledAsNoted() const {
  if (FSettledStamps.empty() || FDeletionsNoted) return false;
  for (size_t Place = 0; Place < FSettledStamps.size(); ++Place) {
    TCvxRelation* R = FCatalog->GetRelation(FReadLockList[Place]);
    if (!R || !R->ReadsAsUnder(FSettledStamps[Place])) return false;
  }
  return true;
}

int32_t TCvxResultSet::FollowNewDeletions(int32_t RecNo, bool& Gone) {
  const uint32_t Before = FSettlings;
  SettleUnderReadLocks();
  if (FSettlings == Before) return RecNo;
  const auto Lower = std::lower_bound(FErasedRows.begin(), FErasedRows.end(), RecNo);
  Gone = Lower != FErasedRows.end() && *Lower == RecNo;
  return RecNo - static_cast<int32_t>(Lower - FErasedRows.begin());
}

void TCvxResultSet::ForgetDeletions() const {
  FDeletionsNoted = false;
  for (TLeafDeletions& Noted : FDeletions) {
    Noted.Told.clear();
    Noted.Fate.Clear();
    Noted.Origin.Clear();
  }
}

int32_t TCvxResultSet::ClearDat() {
  TCvxAccessor* Primary = PrimaryAccessor();
  if (!Primary) return -NOT_SUPPORTED;
  FDeletionReports = false;
  SettleDeletions();
  std::vector<int32_t> Bases;
  for (size_t R = 0; R < FRowList.size() && FRowList.Width() > 0; ++R)
    if (FRowList.Row(R)[0] > 0) Bases.push_back(FRowList.Row(R)[0]);
  std::sort(Bases.begin(), Bases.end());
  Bases.erase(std::unique(Bases.begin(), Bases.end()), Bases.end());
  int32_t Deleted = 0;
  int16_t FirstFailure = 0;
  for (size_t I = Bases.size(); I-- > 0;) {
    int16_t Result = Primary->GotoRecord(Bases[I]);
    if (Result == 0) Result = Primary->DeleteRecord();
    if (Result < 0) {
      if (FirstFailure == 0) FirstFailure = Result;
      continue;
    }
    ++Deleted;
  }
  FRowList.Resize(0);
  FDeletionReports = true;
  // Rows that could not be deleted are reported, not passed over.
  return FirstFailure != 0 ? FirstFailure : Deleted;
}

int32_t TCvxResultSet::GetFirstRecordNo() {
  TakeInDeletions();
  return RecordCount() == 0 ? END_OF_DATA : 1;
}
int32_t TCvxResultSet::GetLastRecordNo() {
  TakeInDeletions();
  return RecordCount() == 0 ? END_OF_DATA : RecordCount();
}
int32_t TCvxResultSet::FirstAndHighestRecordNo(int32_t& Highest) {
  TakeInDeletions();
  Highest = RecordCount();
  return Highest == 0 ? END_OF_DATA : 1;
}
// A step from a row takes in another session's deletions first, so that it
// neither skips the row after an erased one nor lands on a row twice.
int32_t TCvxResultSet::GetNextRecordNo(int32_t RecNo) {
  bool Gone = false;
  const int32_t Now = FollowDeletions(RecNo, Gone);
  const int32_t Next = Gone ? Now : Now + 1;
  // The rows are settled by the step.
  return Next <= static_cast<int32_t>(FRowList.size()) ? std::max(Next, 1) : END_OF_DATA;
}
int32_t TCvxResultSet::GetPrevRecordNo(int32_t RecNo) {
  bool Gone = false;
  const int32_t Prev = FollowDeletions(RecNo, Gone) - 1;
  return Prev >= 1 ? Prev : END_OF_DATA;
}

// ---- Schema and indexes

void TCvxResultSet::ClearDefinitions() {
  TCvxRelation::ClearDefinitions();
  FColumnOrigins.clear();
}

int32_t TCvxResultSet::ConstraintCount() {
  TCvxRelation* Base = GetPrimaryBaseRelation();
  return Base ? Base->ConstraintCount() : 0;
}

TCvxCheckDef* TCvxResultSet::GetConstraint(int32_t Index) {
  TCvxRelation* Base = GetPrimaryBaseRelation();
  return Base ? Base->GetConstraint(Index) : nullptr;
}

int16_t TCvxResultSet::OpenTableFiles(bool /*Force*/) {
  AllocRecBuffer();
  FUsingRowList = true;
  return 0;
}

void TCvxResultSet::ScanColumnDefs() {
  TCvxRelation::ScanColumnDefs();
  FColumnDefs->ColumnDefChanged();
}

int16_t TCvxResultSet::CloseTableFiles() {
  if (FUsingRowList) DropTemporaryIndexes(*this);
  ForgetDeletions();
  OpenNoteRanges();
  FRowList.Resize(0);
  FWalkRecords->Clear(FRowList.Width());
  FSettledStamps.clear();
  FUsingRowList = false;
  return 0;
}

int16_t TCvxResultSet::InitIndex(const std::u16string&, TCvxSortDef*) {
  return FServices->SetLastError(NOT_SUPPORTED, TkqFormatArgs{FStdName});
}

int16_t TCvxResultSet::NewIndex(const std::u16string&, TCvxSortDef*, int32_t, const TCvxProgressFunc&) {
  return FServices->SetLastError(NOT_SUPPORTED, TkqFormatArgs{FStdName});
}

TCvxIndexFile* TCvxResultSet::GetIndexFile(TCvxIndexNo) { throw std::out_of_range("Index number out of range"); }

TCvxLongIndexInfo* TCvxResultSet::GetIndexWorkInfo(TCvxSortNo /*AccessId*/, int32_t WorkInfoIndex) {
  if (WorkInfoIndex < 0 || WorkInfoIndex >= WORK_INFO_COUNT) return nullptr;
  if (FIndexWorkInfos.empty()) FIndexWorkInfos.resize(WORK_INFO_COUNT);
  auto& Slot = FIndexWorkInfos[static_cast<size_t>(WorkInfoIndex)];
  if (!Slot) {
    Slot = std::make_unique<TCvxLongIndexInfo>();
    std::memset(Slot.get(), 0, sizeof(TCvxLongIndexInfo));
  }
  return Slot.get();
}

TCvxSortNo TCvxResultSet::FindIndex(const TCvxSortDef& IndexDef, TCvxIndexFindOptions Options, bool& Reverse) {
  Reverse = false;
  if (!FIndexDef || FIndexDef->LevelCount == 0) {
    FIndexDef = std::make_unique<TCvxSortDef>(IndexDef);
    FIndexDef->SetSize(CalcIndexInfoSize(*FIndexDef, FTableLevel));
    FIndexWorkInfos.clear();
    if (Recalc() < 0) return -1;
    return NATIVE_ORDER;
  }
  return FIndexDef->Covers(IndexDef, (Options & tifoNoReverse) == 0, Reverse) ? NATIVE_ORDER : -1;
}

// The first row whose key is not below the searched one: rows of equal key
// are found wherever they stand.
int16_t TCvxResultSet::FindSortInfo(TCvxSortNo /*AccessId*/, const TCvxLongIndexInfo& SearchInfo,
                                    TCvxLongIndexInfo& FoundInfo) {
  if (RecordCount() == 0 || !FIndexDef) return 0;
  std::vector<uint8_t> Record(static_cast<size_t>(std::max<int32_t>(RecordSize(), 1)));
  std::vector<uint8_t> KeyBlock(static_cast<size_t>(KeySize()) + 8);
  auto* Key = reinterpret_cast<TCvxLongIndexInfo*>(KeyBlock.data());
  TCvxLongIndexInfo Search;
  std::memcpy(&Search, &SearchInfo, static_cast<size_t>(KeySize()));
  Search.DateiVerweis = 0;
  bool Unique = false;
  int32_t Lo = 0, Hi = RecordCount();
  while (Lo < Hi) {
    const int32_t Mid = (Lo + Hi) / 2;
    ReadRecord(Mid + 1, Record.data());
    CalcIndexInfo(*this, Record.data(), *FIndexDef, 0, *Key);
    if (IndexLess(*this, Key, &Search, *FIndexDef, TStrCmpOptions(), Unique))
      Lo = Mid + 1;
    else
      Hi = Mid;
  }
  const int32_t Row = std::min(Lo + 1, RecordCount());
  ReadRecord(Row, Record.data());
  CalcIndexInfo(*this, Record.data(), *FIndexDef, Row, FoundInfo);
  return IsSameIndexKey(*this, &FoundInfo, &SearchInfo, *FIndexDef) ? 2 : 1;
}

int16_t TCvxResultSet::FindColumn(const std::u16string& S, bool /*CaseSensitive*/) {
  std::u16string Name = S;
  if (Name.empty()) return -10;
  if (Name[0] == u'$') Name.erase(0, 1);
  if (IsNumber(Name)) {
    const int32_t No = Name.size() < 6 ? std::stoi(std::string(Name.begin(), Name.end())) : 0;
    return No >= 1 && No <= ColumnCount() ? static_cast<int16_t>(No) : -10;
  }
  const size_t Dot = Name.find(u'.');
  if (Dot != std::u16string::npos) {
    const std::u16string Table = Name.substr(0, Dot) + u".dat";
    const std::u16string Column = Name.substr(Dot + 1);
    for (int16_t No = 1; No <= ColumnCount(); ++No) {
      const TCvxColumnDef* C = GetColumnDef(No);
      TCvxRelation* Base = C->BaseRltnIdx > 0 ? FCatalog->GetRelation(C->BaseRltnIdx) : nullptr;
      if (Base && SameTextAscii(Base->FullName(), Table) && CompareIdentifiers(C->Name, Column) == 0) return No;
    }
    Name = Column;
  }
  for (int16_t No = 1; No <= ColumnCount(); ++No)
    if (CompareIdentifiers(GetColumnDef(No)->Name, Name) == 0) return No;
  return -10;
}

std::u16string TCvxResultSet::GetPhysicalColumnName(int16_t AFieldNo) {
  if (AFieldNo < 1 || AFieldNo > ColumnCount()) return u"";
  const TCvxColumnDef* C = GetColumnDef(AFieldNo);
  if (FColumnOrigins[AFieldNo - 1]->Kind != qckData) return u"";
  TCvxRelation* Base = C->BaseRltnIdx > 0 ? FCatalog->GetRelation(C->BaseRltnIdx) : nullptr;
  if (!Base) return C->Name;
  return Base->Name() + u"." + Base->GetFieldName(C->BaseFieldNo);
}

int16_t TCvxResultSet::GetBaseField(int16_t AFieldNo, std::u16string& TableName, std::u16string& ColumnName) {
  TableName.clear();
  ColumnName.clear();
  if (AFieldNo < 1 || AFieldNo > ColumnCount()) return -10;
  const TCvxColumnDef* C = GetColumnDef(AFieldNo);
  if (FColumnOrigins[AFieldNo - 1]->Kind != qckData) return 0;
  TCvxRelation* Base = C->BaseRltnIdx > 0 ? FCatalog->GetRelation(C->BaseRltnIdx) : nullptr;
  if (!Base) return 0;
  return Base->GetBaseField(C->BaseFieldNo, TableName, ColumnName);
}

// ---- Long fields: asked of the base relation

int32_t TCvxResultSet::GetBlobLength(int16_t FieldNo, int32_t BlockIdx) {
  TCvxAccessor* A = BaseAccessor(FieldNo);
  return A ? A->Relation()->GetBlobLength(GetColumnDef(FieldNo)->BaseFieldNo, BlockIdx) : 0;
}
int32_t TCvxResultSet::GetMemoLength(int16_t FieldNo, int32_t BlockIdx) {
  TCvxAccessor* A = BaseAccessor(FieldNo);
  return A ? A->Relation()->GetMemoLength(GetColumnDef(FieldNo)->BaseFieldNo, BlockIdx) : 0;
}
int16_t TCvxResultSet::ReadMemoString(int16_t FieldNo, int32_t BlockIdx, int32_t MaxLen, bool SupressCrLf,
                                      std::string& MemoStr) {
  TCvxAccessor* A = BaseAccessor(FieldNo);
  if (!A) return 0;
  return A->Relation()->ReadMemoString(GetColumnDef(FieldNo)->BaseFieldNo, BlockIdx, MaxLen, SupressCrLf, MemoStr);
}
int16_t TCvxResultSet::GetBlobType(int16_t FieldNo, int32_t BlockIdx) {
  TCvxAccessor* A = BaseAccessor(FieldNo);
  return A ? A->Relation()->GetBlobType(GetColumnDef(FieldNo)->BaseFieldNo, BlockIdx) : 0;
}
int16_t TCvxResultSet::ReadBlobData(int16_t FieldNo, int32_t BlockIdx, std::string& BlobData) {
  TCvxAccessor* A = BaseAccessor(FieldNo);
  return A ? A->Relation()->ReadBlobData(GetColumnDef(FieldNo)->BaseFieldNo, BlockIdx, BlobData) : 0;
}
int16_t TCvxResultSet::ReadBlobDataWide(int16_t FieldNo, int32_t BlockIdx, std::u16string& BlobData) {
  TCvxAccessor* A = BaseAccessor(FieldNo);
  return A ? A->Relation()->ReadBlobDataWide(GetColumnDef(FieldNo)->BaseFieldNo, BlockIdx, BlobData) : 0;
}
int16_t TCvxResultSet::ReadValuePiece(int16_t FieldNo, int32_t BlockIdx, int64_t Start, int32_t Size, void* Dest) {
  TCvxAccessor* A = BaseAccessor(FieldNo);
  return A ? A->Relation()->ReadValuePiece(GetColumnDef(FieldNo)->BaseFieldNo, BlockIdx, Start, Size, Dest) : 0;
}
std::u16string TCvxResultSet::GetBlobBaseDir(int16_t FieldNo) {
  TCvxAccessor* A = BaseAccessor(FieldNo);
  return A ? A->Relation()->GetBlobBaseDir(GetColumnDef(FieldNo)->BaseFieldNo) : u"";
}
int16_t TCvxResultSet::WriteMemoString(uint8_t* ARecordPtr, int32_t FieldNo, const std::string& MemoStr) {
  TCvxRelation* Base = GetPrimaryBaseRelation();
  return Base ? Base->WriteMemoString(ARecordPtr, GetColumnDef(FieldNo)->BaseFieldNo, MemoStr) : -NOT_SUPPORTED;
}
int16_t TCvxResultSet::WriteBlobData(uint8_t* ARecordPtr, int32_t FieldNo, const std::string& BlobData) {
  TCvxRelation* Base = GetPrimaryBaseRelation();
  return Base ? Base->WriteBlobData(ARecordPtr, GetColumnDef(FieldNo)->BaseFieldNo, BlobData) : -NOT_SUPPORTED;
}
int16_t TCvxResultSet::WriteBlobDataWide(uint8_t* ARecordPtr, int32_t FieldNo, const std::u16string& BlobData) {
  TCvxRelation* Base = GetPrimaryBaseRelation();
  return Base ? Base->WriteBlobDataWide(ARecordPtr, GetColumnDef(FieldNo)->BaseFieldNo, BlobData) : -NOT_SUPPORTED;
}

// ---- Locks: the base relations'

// In the list's order, the catalog's order of a group of locks; taken here
// rather than through the catalog, which copies the list first: every row
// read takes them.
int16_t TCvxResultSet::BeginRead(bool /*Wait*/) {
  // Ends the locks of the first Count relations, last first.
  const auto EndTaken = [&](size_t Count) {
    while (Count-- > 0)
      if (TCvxRelation* Before = FCatalog->GetRelation(FReadLockList[Count])) Before->EndRead();
  };
  for (size_t Taken = 0; Taken < FReadLockCount; ++Taken) {
    TCvxRelation* R = FCatalog->GetRelation(FReadLockList[Taken]);
    if (!R) continue;
    int16_t Result;
    try {
      Result = R->BeginRead(true);
    } catch (...) {
      // A take that raises (a read of others' changes failing) holds
      // nothing itself; the locks taken before it go too.
      EndTaken(Taken);
      throw;
    }
    if (Result >= 0) continue;
    EndTaken(Taken);
    return Result;
  }
  return 0;
}
int16_t TCvxResultSet::EndRead() {
  for (size_t Place = 0; Place < FReadLockCount; ++Place)
    if (TCvxRelation* R = FCatalog->GetRelation(FReadLockList[Place]))
      if (const int16_t Result = R->EndRead(); Result != 0) return Result;
  return 0;
}
int16_t TCvxResultSet::BeginUpgrade(bool Wait) {
  TCvxRelation* B = GetPrimaryBaseRelation();
  return B ? B->BeginUpgrade(Wait) : 0;
}
int16_t TCvxResultSet::BeginWrite(bool Wait) {
  TCvxRelation* B = GetPrimaryBaseRelation();
  return B ? B->BeginWrite(Wait) : 0;
}
int16_t TCvxResultSet::BeginExclusive() {
  TCvxRelation* B = GetPrimaryBaseRelation();
  return B ? B->BeginExclusive() : 0;
}
int16_t TCvxResultSet::EndUpgrade() {
  TCvxRelation* B = GetPrimaryBaseRelation();
  return B ? B->EndUpgrade() : 0;
}
int16_t TCvxResultSet::EndWrite() {
  TCvxRelation* B = GetPrimaryBaseRelation();
  return B ? B->EndWrite() : 0;
}
int16_t TCvxResultSet::EndExclusive() {
  TCvxRelation* B = GetPrimaryBaseRelation();
  return B ? B->EndExclusive() : 0;
}
int16_t TCvxResultSet::CountReadLocks() {
  TCvxRelation* B = GetPrimaryBaseRelation();
  return B && FQEP && FQEP->LeafCount() == 1 ? B->CountReadLocks() : 0;
}
int16_t TCvxResultSet::CountWriteLocks() {
  TCvxRelation* B = GetPrimaryBaseRelation();
  return B && FQEP && FQEP->LeafCount() == 1 ? B->CountWriteLocks() : 0;
}
int16_t TCvxResultSet::CheckUpdate() {
  int16_t Answer = 0;
  if (!FQEP) return 0;
  for (int32_t Pos = 0; Pos < FQEP->LeafCount(); ++Pos) {
    TCvxAccessor* A = FAccessors->GetAccessor(FQEP->RltnIdxVector()[static_cast<size_t>(Pos)]);
    if (!A) continue;
    const int16_t R = A->Relation()->CheckUpdate();
    if (R < 0) return R;
    if (R > 0) Answer = 1;
  }
  return Answer;
}
int16_t TCvxResultSet::CheckEdit(int32_t RecordNo, IRelationListener* ExcludedAccessor) {
  TCvxRelation* B = GetPrimaryBaseRelation();
  return B ? B->CheckEdit(BaseRecordOfRow(RecordNo), ExcludedAccessor) : 0;
}
int16_t TCvxResultSet::SwitchEdit(int32_t RecNoFrom, int32_t RecNoTo) {
  TCvxRelation* B = GetPrimaryBaseRelation();
  return B ? B->SwitchEdit(BaseRecordOfRow(RecNoFrom), BaseRecordOfRow(RecNoTo)) : 0;
}
int16_t TCvxResultSet::EndEdit(int32_t RecordNo) {
  TCvxRelation* B = GetPrimaryBaseRelation();
  return B ? B->EndEdit(BaseRecordOfRow(RecordNo)) : 0;
}

int16_t TCvxResultSet::Flush(bool NewFileSize) {
  TCvxRelation* B = GetPrimaryBaseRelation();
  return B ? B->Flush(NewFileSize) : 0;
}
int16_t TCvxResultSet::BerechneFormeln(uint8_t* ARecordPtr, TCvxCalculationPurposes Purposes) {
  TCvxRelation* B = GetPrimaryBaseRelation();
  return B ? B->BerechneFormeln(ARecordPtr, Purposes) : 0;
}
void TCvxResultSet::CancelAutoNum(int32_t RecordId) {
  if (TCvxRelation* B = GetPrimaryBaseRelation()) B->CancelAutoNum(RecordId);
}

// ---- Not offered by a result

void TCvxResultSet::RemoveInd(TCvxIndexNo) { Unsupported(); }
void TCvxResultSet::Undo() { Unsupported(); }
void TCvxResultSet::MoveIndex(TCvxIndexNo, TCvxIndexNo) { Unsupported(); }
int16_t TCvxResultSet::SetAutoNum(const uint8_t*) { Unsupported(); }
int16_t TCvxResultSet::AdjustRecordId(const uint8_t*) { Unsupported(); }
int16_t TCvxResultSet::DoGetLinkString(int32_t, std::u16string&) { Unsupported(); }
int16_t TCvxResultSet::SearchFullText(const TCvxColumnNoList&, const std::u16string&, TCvxFulltextResult*, int16_t,
                                      const TCvxProgressFunc&) {
  Unsupported();
}
int16_t TCvxResultSet::NetUsers() { Unsupported(); }
void TCvxResultSet::UpdateTable(int64_t, int32_t, int16_t) { Unsupported(); }
