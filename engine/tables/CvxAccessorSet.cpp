/*
 * Holds accessors in an array with a slot per relation index, while a separate vector and count
 * record the order in which they are listed. Adding and deleting update slot, vector and count
 * together, and lookups go either straight to a slot or through a vector position. A set is filled
 * singly or from the catalog's default accessors, and field searches ask the catalog first. Saving
 * and restoring use a stack, so each restore must read back in the reverse order of its save.
 */
#include "engine/tables/CvxAccessorSet.h"

#include <algorithm>

#include "engine/foundation/CvxStack.h"
#include "engine/tables/CvxRelation.h"

TCvxAccessorSet::TCvxAccessorSet(ICvxLinkCatalog* Catalog, bool IsDefault) : FCatalog(Catalog), FDefault(IsDefault) {}

std::unique_ptr<TCvxAccessorSet> TCvxAccessorSet::CreateWithAccessor(ICvxLinkCatalog* Catalog,
                                                                     std::unique_ptr<TCvxAccessor> Accessor) {
  // The single accessor also becomes the primary one, because AddAccessor makes the first listed
  // index primary.
  auto Set = std::make_unique<TCvxAccessorSet>(Catalog, false);
  Set->AddAccessor(std::move(Accessor));
  return Set;
}

// Accessors unregister from their relations, which outlive the set.
TCvxAccessorSet::~TCvxAccessorSet() = default;

// Relation indexes count from 1 and slots from 0, so index 1 lives in slot 0.
std::unique_ptr<TCvxAccessor>& TCvxAccessorSet::Slot(TCvxRltnIdx RltnIdx) {
  if (RltnIdx < 1 || RltnIdx > CVX_MAX_RLTN_IDX) CheckEngineResultInternal(-9999);
  return FAccessors[static_cast<size_t>(RltnIdx - 1)];
}

TCvxAccessor* TCvxAccessorSet::PrimaryAccessor() const {
  // SetPrimaryRltnIdx stores its value unchecked, so the range is tested here before it selects a
  // slot.
  if (FPrimaryRltnIdx <= 0 || FPrimaryRltnIdx > CVX_MAX_RLTN_IDX) return nullptr;
  return FAccessors[static_cast<size_t>(FPrimaryRltnIdx - 1)].get();
}

TCvxRltnIdxSet TCvxAccessorSet::RltnIdxSet() const {
  TCvxRltnIdxSet Set{};
  for (int32_t I = 0; I < FAccessorCount; ++I) IncludeRltnIdx(Set, FRltnIdxVector[static_cast<size_t>(I)]);
  return Set;
}

void TCvxAccessorSet::AddAccessor(std::unique_ptr<TCvxAccessor> Accessor) {
  // Read before the move on the next line, which leaves the parameter null.
  const TCvxRltnIdx RltnIdx = Accessor->RltnIdx();
  Slot(RltnIdx) = std::move(Accessor);
  // A replaced accessor keeps its place in the order.
  const auto Used = FRltnIdxVector.begin() + FAccessorCount;
  if (std::find(FRltnIdxVector.begin(), Used, RltnIdx) != Used) return;
  FRltnIdxVector[static_cast<size_t>(FAccessorCount++)] = RltnIdx;
  if (FAccessorCount == 1) FPrimaryRltnIdx = RltnIdx;
}

// The primary index is left as it is; if it named the deleted accessor, PrimaryAccessor returns
// null until another is set.
void TCvxAccessorSet::DeleteAccessor(TCvxRltnIdx RltnIdx) {
  const auto Used = FRltnIdxVector.begin() + FAccessorCount;
  const auto It = std::find(FRltnIdxVector.begin(), Used, RltnIdx);
  if (It != Used) {
    // Closes the gap and keeps the order: deleting 7 from 4, 7, 2 gives 4, 2, 2, and clearing the
    // last used entry leaves 4, 2, 0.
    std::copy(It + 1, Used, It);
    FRltnIdxVector[static_cast<size_t>(--FAccessorCount)] = 0;
  }
  Slot(RltnIdx).reset();
}

void TCvxAccessorSet::DeleteAccessors(const TCvxRelation* Relation) {
  // Walks relation indexes rather than vector positions, so the shifting done by DeleteAccessor
  // cannot make the loop skip an entry.
  for (TCvxRltnIdx I = 1; I <= CVX_MAX_RLTN_IDX; ++I) {
    const TCvxAccessor* Accessor = GetAccessor(I);
    if (Accessor && Accessor->Relation() == Relation) DeleteAccessor(I);
  }
}

void TCvxAccessorSet::Clear() {
  for (auto& Accessor : FAccessors) Accessor.reset();
  FRltnIdxVector.fill(0);
  FAccessorCount = 0;
  FPrimaryRltnIdx = 0;
}

// The result is in ascending relation index, not vector order. Moving each pointer out leaves its
// slot null, and the primary index keeps its value.
std::vector<std::unique_ptr<TCvxAccessor>> TCvxAccessorSet::ForgetAll() {
  std::vector<std::unique_ptr<TCvxAccessor>> Forgotten;
  for (auto& Accessor : FAccessors)
    if (Accessor) Forgotten.push_back(std::move(Accessor));
  FRltnIdxVector.fill(0);
  FAccessorCount = 0;
  return Forgotten;
}

TCvxAccessor* TCvxAccessorSet::GetAccessor(TCvxRltnIdx RltnIdx) {
  if (RltnIdx < 1 || RltnIdx > CVX_MAX_RLTN_IDX) return nullptr;
  return FAccessors[static_cast<size_t>(RltnIdx - 1)].get();
}

TCvxAccessor* TCvxAccessorSet::GetAccessorAt(int32_t Index) const {
  if (Index < 0 || Index >= FAccessorCount) return nullptr;
  const TCvxRltnIdx RltnIdx = FRltnIdxVector[static_cast<size_t>(Index)];
  // SetOrder can put any value in the vector, and an entry of 0 would otherwise index before the
  // first slot.
  if (RltnIdx < 1 || RltnIdx > CVX_MAX_RLTN_IDX) return nullptr;
  return FAccessors[static_cast<size_t>(RltnIdx - 1)].get();
}

// With entries 7, 3 and a count of 2, index 3 gives position 1 and an unlisted index 9 gives 2.
int32_t TCvxAccessorSet::RltnPosFromRltnIdx(TCvxRltnIdx RltnIdx) const {
  const auto It = std::find(FRltnIdxVector.begin(), FRltnIdxVector.end(), RltnIdx);
  return It == FRltnIdxVector.end() ? FAccessorCount : static_cast<int32_t>(It - FRltnIdxVector.begin());
}

void TCvxAccessorSet::Populate(TCvxRltnIdx PrimaryRltnIdx, const std::u16string& AccessorTag) {
  Clear();
  for (TCvxRltnIdx I = 1; I <= CVX_MAX_RLTN_IDX; ++I) {
    TCvxAccessor* Default = FCatalog->GetAccessor(I);
    if (!Default) continue;
    auto Accessor = std::make_unique<TCvxAccessor>(Default->Relation(), AccessorTag);
    Accessor->First();
    AddAccessor(std::move(Accessor));
  }
  // Comes last because Clear zeroes the primary index and the first AddAccessor then sets it to
  // the lowest index found.
  SetPrimaryRltnIdx(PrimaryRltnIdx);
}

void TCvxAccessorSet::Initialize() {
  for (TCvxRltnIdx I = 1; I <= CVX_MAX_RLTN_IDX; ++I) {
    TCvxAccessor* Accessor = GetAccessor(I);
    TCvxAccessor* Default = Accessor ? FCatalog->GetAccessor(I) : nullptr;
    // In the catalog's own default set both pointers are the same accessor, which must not take
    // over from itself.
    if (Default && Default != Accessor) Accessor->TakeOver(*Default, tomCopy);
  }
}

bool TCvxAccessorSet::FindField(const std::u16string& FieldName, bool DeepSearch, bool CaseSensitive,
                                TCvxRltnIdx& RltnIdx, int16_t& FieldNo) {
  if (FCatalog->FindField(FieldName, RltnIdxSet(), CaseSensitive, RltnIdx, FieldNo)) return true;
  // The base column goes into locals, so the caller does not receive it as a result when no
  // accessor in the set derives from it.
  TCvxRltnIdx BaseRltnIdx = 0;
  int16_t BaseFieldNo = 0;
  if (!DeepSearch || !FCatalog->FindField(FieldName, FCatalog->LegalFiles(), CaseSensitive, BaseRltnIdx, BaseFieldNo))
    return false;
  return FindDerivedField(BaseRltnIdx, BaseFieldNo, RltnIdx, FieldNo);
}

bool TCvxAccessorSet::FindDerivedField(TCvxRltnIdx BaseRltnIdx, int16_t BaseFieldNo, TCvxRltnIdx& RltnIdx,
                                       int16_t& FieldNo) const {
  for (int32_t Pos = 0; Pos < FAccessorCount; ++Pos) {
    TCvxAccessor* Accessor = GetAccessorAt(Pos);
    // A restored vector can list an index whose accessor was deleted after the save, so a position
    // within the count may yield null.
    if (!Accessor) continue;
    TCvxRelation* Relation = Accessor->Relation();
    // Columns count from 1. If column 3 of relation 12 has base relation 5 and base field 2, a
    // search for 5 and 2 returns 12 and 3.
    for (int32_t Column = 1; Column <= Relation->ColumnCount(); ++Column) {
      const TCvxColumnDef* Def = Relation->GetColumnDef(Column);
      if (Def->BaseRltnIdx == BaseRltnIdx && Def->BaseFieldNo == BaseFieldNo) {
        RltnIdx = Accessor->RltnIdx();
        FieldNo = static_cast<int16_t>(Column);
        return true;
      }
    }
  }
  return false;
}

// Besides the primary index, the vector, the accessors' states and the count,
// the set of relation indexes whose accessors saved a state goes on the
// stack, so that a pop after accessors were added or deleted stays paired.
void TCvxAccessorSet::PushCvpState(TCvxStack& Stack) {
  Stack.Push(&FPrimaryRltnIdx, sizeof(FPrimaryRltnIdx));
  Stack.Push(FRltnIdxVector.data(), sizeof(FRltnIdxVector));
  TCvxRltnIdxSet Pushed{};
  for (TCvxRltnIdx I = 1; I <= CVX_MAX_RLTN_IDX; ++I) {
    if (TCvxAccessor* Accessor = GetAccessor(I)) {
      Accessor->Push();
      IncludeRltnIdx(Pushed, I);
    }
  }
  Stack.Push(&Pushed, sizeof(Pushed));
  Stack.Push(&FAccessorCount, sizeof(FAccessorCount));
}

void TCvxAccessorSet::PopCvpState(TCvxStack& Stack) {
  Stack.Pop(&FAccessorCount, sizeof(FAccessorCount));
  TCvxRltnIdxSet Pushed{};
  Stack.Pop(&Pushed, sizeof(Pushed));
  // Runs downwards because the states were pushed in ascending order. If 2 and 5 were saved and 5
  // has since been deleted, the state of 5 is discarded first, which brings that of 2 to the top.
  for (TCvxRltnIdx I = CVX_MAX_RLTN_IDX; I >= 1; --I) {
    if (!RltnIdxInSet(Pushed, I)) continue;
    if (TCvxAccessor* Accessor = GetAccessor(I))
      Accessor->Pop();
    else
      TCvxAccessor::DiscardState(Stack);
  }
  Stack.Pop(FRltnIdxVector.data(), sizeof(FRltnIdxVector));
  Stack.Pop(&FPrimaryRltnIdx, sizeof(FPrimaryRltnIdx));
}
