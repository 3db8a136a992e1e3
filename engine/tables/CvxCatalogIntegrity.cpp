// The catalog's referential-integrity handlers, installed on every relation
// it opens: the check of a child row's foreign key against its parent, and
// the rules that restrict or carry out a parent row's update or deletion on
// its children (cascade, set null, set default). What can refuse a set-null
// or set-default rule is checked before the parent row changes, so that a
// refused change leaves parent and children as they were. They run inside
// the record operation on the session's thread and take write locks on the
// children they change.
#include <algorithm>
#include <memory>
#include <vector>

#include "engine/foundation/CvxData.h"
#include "engine/tables/CvxCatalog.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"
#include "engine/tables/CvxRelationLocks.h"

namespace {

constexpr int32_t kLowestRecNo = 1;
constexpr int32_t kHighestRecNo = 2147483647;

const TCvxSortDef* IndexDefOf(TCvxRelation& R, TCvxIndexNo IndexNo) {
  TCvxIndexFile* File = R.GetIndexFile(IndexNo);
  return File ? File->IndexDef() : nullptr;
}

// A write lock on a relation, ended when the guard goes.
class TWriteLock {
 public:
  explicit TWriteLock(TCvxRelation& R) : FRelation(R), FResult(WaitWrite(R)) {}
  ~TWriteLock() {
    if (FResult >= 0) FRelation.EndWrite();
  }
  TWriteLock(const TWriteLock&) = delete;
  TWriteLock& operator=(const TWriteLock&) = delete;
  int16_t Result() const { return FResult; }

 private:
  TCvxRelation& FRelation;
  int16_t FResult;
};

// Copies the key levels of Source's record R under SourceDef into a scratch
// record of Target under TargetDef (levels Source lacks get the type's
// minimum for RecNo 1, its maximum otherwise) and builds Target's key.
int16_t TransferKey(TCvxRelation& Source, const TCvxSortDef& SourceDef, const uint8_t* R, TCvxRelation& Target,
                    const TCvxSortDef& TargetDef, int32_t RecNo, TCvxLongIndexInfo& Key) {
  std::vector<uint8_t> Scratch(static_cast<size_t>(Target.RecordSize()));
  Target.InitRecord(Scratch.data(), false);
  for (int16_t i = 0; i < TargetDef.LevelCount; ++i) {
    const int16_t TargetField = TargetDef.Items[i].FieldNo;
    const CvxData::TCvxDataType* TargetType = Target.GetColumnDef(TargetField)->DataType;
    TCvxDataValue Value{};
    if (i >= SourceDef.LevelCount) {
      if (RecNo == kLowestRecNo)
        TargetType->GetMinimum(Value);
      else
        TargetType->GetMaximum(Value);
      Target.PutValue(Scratch.data(), TargetField, Value, TargetType);
      TargetType->DoneValue(Value);
      continue;
    }
    const int16_t SourceField = SourceDef.Items[i].FieldNo;
    const CvxData::TCvxDataType* SourceType = Source.GetColumnDef(SourceField)->DataType;
    Source.GetValue(R, SourceField, Value, SourceType);
    const int16_t r = Target.PutValue(Scratch.data(), TargetField, Value, SourceType);
    SourceType->DoneValue(Value);
    if (r < 0) return r;
  }
  return CalcIndexInfo(Target, Scratch.data(), TargetDef, RecNo, Key);
}

// Every column of the foreign key is null in the record.
bool IsNullKey(TCvxRelation& Child, const TCvxForeignKeyDef& Rule, const uint8_t* RecBuffer) {
  for (int k = 0; k < Rule.ColumnCount(); ++k) {
    std::u16string Name = Rule.GetColumnName(k);
    if (!Name.empty() && Name[0] == u'$') Name.erase(0, 1);
    const int16_t FieldNo = Child.FindColumn(Name, false);
    if (FieldNo < 1) return false;
    const CvxData::TCvxDataType* Type = Child.GetColumnDef(FieldNo)->DataType;
    TCvxDataValue Value{};
    Child.GetValue(RecBuffer, FieldNo, Value, Type);
    const bool Null = Type->IsNull(Value);
    Type->DoneValue(Value);
    if (!Null) return false;
  }
  return Rule.ColumnCount() > 0;
}

// A fresh record of the child with its default values.
int16_t DefaultRecord(TCvxRelation& Child, std::vector<uint8_t>& Defaults) {
  Defaults.assign(static_cast<size_t>(Child.RecordSize()), 0);
  Child.InitRecord(Defaults.data(), false);
  const int16_t r = Child.BerechneFormeln(Defaults.data(), clpInitialization);
  return r < 0 ? r : 0;
}

}  // namespace

void TCvxCatalog::BindIntegrity(TCvxRelation& Relation) {
  if (FTableOps) {
    FTableOps->BindIntegrityEvents(Relation);
    return;
  }
  Relation.SetOnCheckReferentialIntegrity([this](TCvxRelation* Child, TCvxForeignKeyDef* Rule,
                                                 const uint8_t* NewRecBuffer) {
    return CheckReferentialIntegrity(*Child, *Rule, NewRecBuffer);
  });
  Relation.SetOnExecuteInsertIntegrityRules([](TCvxRelation*, const uint8_t*, const uint8_t*, bool) {
    return static_cast<int16_t>(0);
  });
  Relation.SetOnExecuteUpdateIntegrityRules(
      [this](TCvxRelation* Parent, const uint8_t* NewRecBuffer, const uint8_t* OrigRecBuffer, bool Before) {
        return ExecuteIntegrityRules(*Parent, NewRecBuffer, OrigRecBuffer, Before, false);
      });
  Relation.SetOnExecuteDeleteIntegrityRules(
      [this](TCvxRelation* Parent, const uint8_t*, const uint8_t* OrigRecBuffer, bool Before) {
        return ExecuteIntegrityRules(*Parent, nullptr, OrigRecBuffer, Before, true);
      });
}

// The parent of a rule: the relation its stored index names while that
// still holds the parent table, else the open table of the parent's name.
TCvxRelation* TCvxCatalog::RuleParent(TCvxForeignKeyDef& Rule) {
  TCvxRelation* Parent = Rule.ParentRltnIdx() > 0 ? GetRelation(Rule.ParentRltnIdx()) : nullptr;
  if (Parent && Parent->Active() && Parent->IsSameTableName(Rule.ParentTableName())) return Parent;
  const TCvxRltnIdx Found = FindRltnIdx(Rule.ParentTableName());
  if (Found <= 0 || !IsActiveRltnIdx(Found)) return nullptr;
  Rule.SetParentRltnIdx(Found);
  return GetRelation(Found);
}

int16_t TCvxCatalog::CheckReferentialIntegrity(TCvxRelation& Child, TCvxForeignKeyDef& Rule,
                                               const uint8_t* NewRecBuffer) {
  // A null key references nothing, whatever became of the parent.
  if (IsNullKey(Child, Rule, NewRecBuffer)) return 0;
  // A parent that was never found (0) is an error as much as one whose
  // look-up failed (a negative code).
  if (Rule.ParentRltnIdx() < 0)
    return FServices->SetLastError(static_cast<int16_t>(-Rule.ParentRltnIdx()), TkqFormatArgs{});
  TCvxRelation* Parent = RuleParent(Rule);
  if (!Parent) return FServices->SetLastError(184, {Rule.ParentTableName()});
  if (!CheckIndexOpen(Child, Rule.ChildIndexNo(), false) || !CheckIndexOpen(*Parent, Rule.ParentIndexNo(), false))
    return FServices->SetLastError(6, {Rule.ColumnNamesCvx()});
  const TCvxSortDef& ChildDef = *IndexDefOf(Child, Rule.ChildIndexNo());
  const TCvxSortDef& ParentDef = *IndexDefOf(*Parent, Rule.ParentIndexNo());
  TCvxLongIndexInfo& Search = *Parent->GetIndexWorkInfo(Rule.ParentIndexNo(), 1);
  TCvxLongIndexInfo& Found = *Parent->GetIndexWorkInfo(Rule.ParentIndexNo(), 0);
  if (const int16_t r = TransferKey(Child, ChildDef, NewRecBuffer, *Parent, ParentDef, kLowestRecNo, Search); r < 0)
    return r;
  if (Parent->FindSortInfo(Rule.ParentIndexNo(), Search, Found) == 3) return 0;
  return FServices->SetLastError(179, {Rule.Name()});
}

std::unique_ptr<TCvxAccessor> TCvxCatalog::ChildRange(TCvxRelation& Parent, const uint8_t* ParentRecBuffer,
                                                      TCvxRelation& Child, TCvxForeignKeyDef& Rule) {
  if (!CheckIndexOpen(Child, Rule.ChildIndexNo(), false) || !CheckIndexOpen(Parent, Rule.ParentIndexNo(), false)) {
    FServices->SetLastError(6, {Rule.ColumnNamesCvx()});
    return nullptr;
  }
  const TCvxSortDef& ParentDef = *IndexDefOf(Parent, Rule.ParentIndexNo());
  const TCvxSortDef& ChildDef = *IndexDefOf(Child, Rule.ChildIndexNo());
  auto Lower = std::make_unique<TCvxLongIndexInfo>();
  auto Upper = std::make_unique<TCvxLongIndexInfo>();
  if (TransferKey(Parent, ParentDef, ParentRecBuffer, Child, ChildDef, kLowestRecNo, *Lower) < 0 ||
      TransferKey(Parent, ParentDef, ParentRecBuffer, Child, ChildDef, kHighestRecNo, *Upper) < 0)
    return nullptr;
  auto Range = std::make_unique<TCvxAccessor>(&Child, u"ChildAccessor");
  Range->SetAccess(tatIndex, Rule.ChildIndexNo(), false);
  Range->SetRange(Rule.ChildIndexNo(), Lower.get(), Upper.get());
  return Range;
}

// Asked twice for every row written: the walk over the slots is done again
// only when a rule list, a slot or an alias's opening changed since it last
// found none (a base table becomes active only through the open that reads
// its rules).
bool TCvxCatalog::NoIntegrityRules() {
  const uint64_t Edits = IntegrityRuleEditCount();
  if (FNoRulesAt == Edits) return true;
  const TCvxRltnIdx Last = std::min<TCvxRltnIdx>(FHighestSlot, CVX_MAX_RLTN_IDX);
  for (TCvxRltnIdx i = 1; i <= Last; ++i) {
    TCvxRelation* R = FRelations[static_cast<size_t>(i - 1)].get();
    if (R && R->Active() && R->IntegrityRuleCount() > 0) return false;
  }
  FNoRulesAt = Edits;
  return true;
}

int16_t TCvxCatalog::ExecuteIntegrityRules(TCvxRelation& Parent, const uint8_t* NewRecBuffer,
                                           const uint8_t* OrigRecBuffer, bool Before, bool Deleting) {
  if (NoIntegrityRules()) return 0;
  // Every row written asks: the slots up to the highest taken are read in
  // place, not through GetRelation.
  static_assert(CVX_MAX_RLTN_IDX <= CVX_RELATION_SLOTS);
  const TCvxRltnIdx Last = std::min<TCvxRltnIdx>(FHighestSlot, CVX_MAX_RLTN_IDX);
  for (TCvxRltnIdx i = 1; i <= Last; ++i) {
    TCvxRelation* Child = FRelations[static_cast<size_t>(i - 1)].get();
    if (!Child || !Child->Active()) continue;
    for (int32_t k = 0; k < Child->IntegrityRuleCount(); ++k) {
      TCvxForeignKeyDef& Rule = *Child->GetIntegrityRule(k);
      if (RuleParent(Rule) != &Parent) continue;
      const TCvxReferentialAction Action = Deleting ? Rule.DeleteAction() : Rule.UpdateAction();
      // Restricting rules are checked before the parent changes, the
      // others carried out after it. A rule that sets the children's key is
      // checked before as well: a change it has to refuse is refused while
      // parent and children are still as they were.
      const bool SetsKey = Action == traSetNull || Action == traSetDefault;
      if (Before ? Action != traNone && !SetsKey : Action == traNone) continue;
      if (!Deleting && SameParentKey(Parent, Rule, NewRecBuffer, OrigRecBuffer)) continue;
      std::unique_ptr<TCvxAccessor> Range = ChildRange(Parent, OrigRecBuffer, *Child, Rule);
      if (!Range) return -CVX_INTERNAL_EXCEPTION;
      int16_t r = 0;
      if (Before && SetsKey)
        r = CheckKeyToSet(Parent, *Child, Rule, *Range, Action, OrigRecBuffer);
      else if (Action == traNone)
        r = Range->First() == 0 ? FServices->SetLastError(180, {Rule.Name()}) : 0;
      else if (Deleting && Action == traCascade)
        r = CascadeDelete(*Child, *Range);
      else
        r = RewriteChildren(Parent, *Child, Rule, *Range, Action, NewRecBuffer);
      if (r < 0) return r;
    }
  }
  return 0;
}

bool TCvxCatalog::SameParentKey(TCvxRelation& Parent, TCvxForeignKeyDef& Rule, const uint8_t* NewRecBuffer,
                                const uint8_t* OrigRecBuffer) {
  const TCvxSortDef* Def = IndexDefOf(Parent, Rule.ParentIndexNo());
  if (!Def) return false;
  auto Old = std::make_unique<TCvxLongIndexInfo>();
  auto New = std::make_unique<TCvxLongIndexInfo>();
  CalcIndexInfo(Parent, OrigRecBuffer, *Def, 0, *Old);
  CalcIndexInfo(Parent, NewRecBuffer, *Def, 0, *New);
  return IsSameIndexKey(Parent, Old.get(), New.get(), *Def);
}

int16_t TCvxCatalog::CascadeDelete(TCvxRelation& Child, TCvxAccessor& Range) {
  TWriteLock Lock(Child);
  if (Lock.Result() < 0) return Lock.Result();
  Range.ToBoT();
  int16_t r = Range.Next();
  // Every deletion takes one row away, so the walk ends with the rows.
  for (int32_t Left = Child.RecordCount(); r == 0 && Range.RecordNo() > 0 && Left >= 0; --Left)
    r = Range.DeleteRecord();
  return r == -19 ? 0 : r;
}

// A null key needs key columns that take null (47). A default key must
// stand in the parent once the change is made (179): found there now, and
// not the key of the row that changes.
int16_t TCvxCatalog::CheckKeyToSet(TCvxRelation& Parent, TCvxRelation& Child, TCvxForeignKeyDef& Rule,
                                   TCvxAccessor& Range, TCvxReferentialAction Action, const uint8_t* OrigRecBuffer) {
  if (Range.First() != 0) return 0;
  const TCvxSortDef& ChildDef = *IndexDefOf(Child, Rule.ChildIndexNo());
  if (Action == traSetNull) {
    for (int16_t i = 0; i < ChildDef.LevelCount; ++i) {
      const TCvxColumnDef* Column = Child.GetColumnDef(ChildDef.Items[i].FieldNo);
      if (!Column->Nullable()) return FServices->SetLastError(47, {Column->Name});
    }
    return 0;
  }
  std::vector<uint8_t> Defaults;
  if (const int16_t r = DefaultRecord(Child, Defaults); r < 0) return r;
  if (const int16_t r = CheckReferentialIntegrity(Child, Rule, Defaults.data()); r < 0) return r;
  if (IsNullKey(Child, Rule, Defaults.data())) return 0;
  const TCvxSortDef& ParentDef = *IndexDefOf(Parent, Rule.ParentIndexNo());
  auto Changing = std::make_unique<TCvxLongIndexInfo>();
  auto Default = std::make_unique<TCvxLongIndexInfo>();
  CalcIndexInfo(Parent, OrigRecBuffer, ParentDef, 0, *Changing);
  if (const int16_t r = TransferKey(Child, ChildDef, Defaults.data(), Parent, ParentDef, 0, *Default); r < 0) return r;
  if (IsSameIndexKey(Parent, Changing.get(), Default.get(), ParentDef))
    return FServices->SetLastError(179, {Rule.Name()});
  return 0;
}

// Gives every child of the range the new parent key (update cascade), null
// or its default values. The children are noted first and then visited by
// record number, so each is changed once even when the child index orders
// keys differently from the parent's.
int16_t TCvxCatalog::RewriteChildren(TCvxRelation& Parent, TCvxRelation& Child, TCvxForeignKeyDef& Rule,
                                     TCvxAccessor& Range, TCvxReferentialAction Action,
                                     const uint8_t* NewRecBuffer) {
  TWriteLock Lock(Child);
  if (Lock.Result() < 0) return Lock.Result();
  std::vector<int32_t> Children;
  int16_t r = Range.First();
  for (; r == 0; r = Range.Next()) Children.push_back(Range.RecordNo());
  if (r != -19) return r;
  const TCvxSortDef& ParentDef = *IndexDefOf(Parent, Rule.ParentIndexNo());
  const TCvxSortDef& ChildDef = *IndexDefOf(Child, Rule.ChildIndexNo());
  std::vector<uint8_t> Defaults;
  if (const int16_t d = Action == traSetDefault ? DefaultRecord(Child, Defaults) : 0; d < 0) return d;
  TCvxAccessor Writer(&Child, u"ChildAccessor");
  for (const int32_t RecNo : Children) {
    if ((r = Writer.GotoRecord(RecNo)) < 0 || (r = Writer.Edit()) < 0) return r;
    for (int16_t i = 0; i < ChildDef.LevelCount; ++i) {
      const int16_t Field = ChildDef.Items[i].FieldNo;
      const CvxData::TCvxDataType* Type = Child.GetColumnDef(Field)->DataType;
      TCvxDataValue Value{};
      if (Action == traCascade && i < ParentDef.LevelCount) {
        const int16_t ParentField = ParentDef.Items[i].FieldNo;
        const CvxData::TCvxDataType* ParentType = Parent.GetColumnDef(ParentField)->DataType;
        Parent.GetValue(NewRecBuffer, ParentField, Value, ParentType);
        r = Writer.SetValue(Field, Value, ParentType);
        ParentType->DoneValue(Value);
      } else {
        if (Action == traSetDefault)
          Child.GetValue(Defaults.data(), Field, Value, Type);
        else
          Type->SetNull(Value);
        r = Writer.SetValue(Field, Value, Type);
        Type->DoneValue(Value);
      }
      if (r < 0) {
        Writer.Cancel();
        return r;
      }
    }
    if ((r = Writer.Post()) < 0) {
      Writer.Cancel();
      return r;
    }
  }
  return 0;
}
