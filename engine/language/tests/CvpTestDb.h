// Stand-ins for the open database in the language's tests: accessors that
// switch record buffers and count the switches, an accessor set with a
// primary relation, and a catalog over in-memory relations that records
// the arguments of its look-ups.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "engine/storage/CvxServices.h"
#include "engine/language/CvpDbAccess.h"
#include "testing/CvxTestRelation.h"

// Switching is a plain pointer swap: SwitchRecBuffer returns the buffer it replaces, and the
// caller hands that pointer back to UnswitchRecBuffer. Nothing is stacked here, so nested switches
// must be undone in reverse order.
class TTestAccessor : public ICvpAccessor {
 public:
  uint8_t* SwitchRecBuffer(uint8_t* RecBuffer) override {
    ++Switches;
    uint8_t* Replaced = Current;
    Current = RecBuffer;
    return Replaced;
  }
  void UnswitchRecBuffer(uint8_t* RecBuffer) override {
    ++Unswitches;
    Current = RecBuffer;
  }

  uint8_t Own[8] = {};
  // Points into this same object, so a copied accessor would still refer to the source's Own. The
  // accessor set avoids that by creating its elements in place in a std::map.
  uint8_t* Current = Own;
  int Switches = 0;
  int Unswitches = 0;
};

class TTestAccessorSet : public ICvpAccessorSet {
 public:
  ICvpAccessor* GetAccessor(TCvxRltnIdx RltnIdx) override {
    auto It = Accessors.find(RltnIdx);
    // The address stays valid while other accessors are added, because std::map does not move its
    // elements.
    return It == Accessors.end() ? nullptr : &It->second;
  }
  TCvxRltnIdx PrimaryRltnIdx() override { return Primary; }
  void SetPrimaryRltnIdx(TCvxRltnIdx RltnIdx) override { Primary = RltnIdx; }

  std::map<TCvxRltnIdx, TTestAccessor> Accessors;
  TCvxRltnIdx Primary = 0;
};

class TTestCatalog : public ICvpCatalog {
 public:
  // Opens an in-memory relation at RltnIdx.
  TTestRelation& Open(TCvxRltnIdx RltnIdx, const std::u16string& Name) {
    // Opening an index a second time destroys the earlier relation, and references to it dangle.
    auto& Slot = Relations[RltnIdx];
    Slot = std::make_unique<TTestRelation>(&Services, Name, 6);
    IncludeRltnIdx(Legal, RltnIdx);
    return *Slot;
  }

  TCvxRltnIdx FindRltnIdx(const std::u16string& RelationName) override {
    for (auto& [Idx, Relation] : Relations)
      if (CompareIdentifiers(Relation->Name(), RelationName) == 0) return Idx;
    // 0 doubles as the answer for an unknown name.
    return 0;
  }
  TCvxRelation* GetRelation(TCvxRltnIdx RltnIdx) override {
    auto It = Relations.find(RltnIdx);
    return It == Relations.end() ? nullptr : It->second.get();
  }
  const TCvxRltnIdxSet& LegalFiles() override { return Legal; }
  // A bare name among the relations of the set, in index order.
  bool FindField(const std::u16string& FieldName, const TCvxRltnIdxSet& RltnIdxSet, bool CaseSensitive,
                 TCvxRltnIdx& RltnIdx, int16_t& FieldNo) override {
    LastSet = RltnIdxSet;
    LastCaseSensitive = CaseSensitive;
    for (auto& [Idx, Relation] : Relations) {
      if (!RltnIdxInSet(RltnIdxSet, Idx)) continue;
      // FieldNo is overwritten by every relation tried, even when the search fails, whereas
      // RltnIdx is set on a hit only.
      FieldNo = Relation->FindColumn(FieldName, CaseSensitive);
      if (FieldNo >= 1) {
        RltnIdx = Idx;
        return true;
      }
    }
    return false;
  }
  int32_t GetEnumValue(const std::u16string& Name, const TCvxRltnIdxSet& AllowedRltnIdxs,
                       TCvxRltnIdx PrimaryRltnIdx) override {
    // FindField writes the same record, so a test sees the set of whichever look-up came last.
    LastSet = AllowedRltnIdxs;
    LastPrimary = PrimaryRltnIdx;
    auto It = EnumValues.find(Name);
    return It == EnumValues.end() ? 0 : It->second;
  }

  // Declared before Relations, which are built with its address, so it is destroyed after them.
  TCvxServices Services{1};
  std::map<TCvxRltnIdx, std::unique_ptr<TTestRelation>> Relations;
  TCvxRltnIdxSet Legal;
  std::map<std::u16string, int32_t> EnumValues;
  TCvxRltnIdxSet LastSet;
  bool LastCaseSensitive = true;
  TCvxRltnIdx LastPrimary = -1;
};
