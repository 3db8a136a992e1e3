// TCvxAccessorSet: one accessor per relation index, an ordered list of the
// set's relation indexes and a primary relation. The catalog keeps the
// default set (one "Session_Default" accessor per open relation); statements,
// cursors and the language make their own sets as evaluation contexts. A set
// owns its accessors. Used by the session's thread only, no lock.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/CvxCommon.h"
#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxDbInterfaces.h"

class TCvxStack;

class TCvxAccessorSet : public ICvpAccessorSet {
 public:
  TCvxAccessorSet(ICvxLinkCatalog* Catalog, bool IsDefault);
  // A set that is not the default one, holding Accessor.
  static std::unique_ptr<TCvxAccessorSet> CreateWithAccessor(ICvxLinkCatalog* Catalog,
                                                             std::unique_ptr<TCvxAccessor> Accessor);
  ~TCvxAccessorSet();
  TCvxAccessorSet(const TCvxAccessorSet&) = delete;
  TCvxAccessorSet& operator=(const TCvxAccessorSet&) = delete;

  ICvxLinkCatalog* Catalog() const { return FCatalog; }
  bool IsDefault() const { return FDefault; }
  const TCvxRltnIdxVector& RltnIdxVector() const { return FRltnIdxVector; }
  int32_t AccessorCount() const { return FAccessorCount; }
  TCvxRltnIdx PrimaryRltnIdx() override { return FPrimaryRltnIdx; }
  void SetPrimaryRltnIdx(TCvxRltnIdx RltnIdx) override { FPrimaryRltnIdx = RltnIdx; }
  int16_t PrimaryRltnHdl() const { return FCatalog->CalcRltnHdl(FPrimaryRltnIdx); }
  // Nil when the primary index is 0 or less.
  TCvxAccessor* PrimaryAccessor() const;
  // The relation indexes of the first AccessorCount vector entries.
  TCvxRltnIdxSet RltnIdxSet() const;

  // Stores Accessor under its relation index, freeing what was there; the
  // index joins the vector unless it is listed already, and becomes the
  // primary index when it is the first one.
  void AddAccessor(std::unique_ptr<TCvxAccessor> Accessor);
  // Takes the index out of the vector and frees its accessor.
  void DeleteAccessor(TCvxRltnIdx RltnIdx);
  // Takes out and frees every accessor on Relation.
  void DeleteAccessors(const TCvxRelation* Relation);
  // Frees every accessor; count and primary index 0.
  void Clear();
  // Hands every accessor to the caller without freeing it; count 0.
  std::vector<std::unique_ptr<TCvxAccessor>> ForgetAll();

  // Nil when the set has none for the index.
  TCvxAccessor* GetAccessor(TCvxRltnIdx RltnIdx) override;
  // The accessor of 0-based vector position Index; nil outside the count.
  TCvxAccessor* GetAccessorAt(int32_t Index) const;
  // The 0-based position among all vector entries; AccessorCount when absent.
  int32_t RltnPosFromRltnIdx(TCvxRltnIdx RltnIdx) const;
  void SetOrder(const TCvxRltnIdxVector& RltnIdxVector) { FRltnIdxVector = RltnIdxVector; }

  // Clear, then a new accessor tagged AccessorTag on its first row for every
  // relation with a default accessor in the catalog; the primary index last.
  void Populate(TCvxRltnIdx PrimaryRltnIdx, const std::u16string& AccessorTag);
  // Every accessor takes over the position of the catalog's default accessor
  // of its relation.
  void Initialize();
  // The catalog's FindField over the set's relations; with DeepSearch, a
  // name found among all open relations leads to the first column of the
  // set's accessors (vector order) derived from that base column.
  bool FindField(const std::u16string& FieldName, bool DeepSearch, bool CaseSensitive, TCvxRltnIdx& RltnIdx,
                 int16_t& FieldNo);

  // Saves the primary index, the vector, every accessor's state and the
  // count on Stack (the session's save stack); PopCvpState restores them.
  // Accessors added in between keep their state; the state of an accessor
  // deleted in between is dropped.
  void PushCvpState(TCvxStack& Stack);
  void PopCvpState(TCvxStack& Stack);

 private:
  std::unique_ptr<TCvxAccessor>& Slot(TCvxRltnIdx RltnIdx);
  bool FindDerivedField(TCvxRltnIdx BaseRltnIdx, int16_t BaseFieldNo, TCvxRltnIdx& RltnIdx, int16_t& FieldNo) const;

  ICvxLinkCatalog* FCatalog;
  bool FDefault;
  std::array<std::unique_ptr<TCvxAccessor>, CVX_MAX_RLTN_IDX> FAccessors;
  TCvxRltnIdxVector FRltnIdxVector{};
  int32_t FAccessorCount = 0;
  TCvxRltnIdx FPrimaryRltnIdx = 0;
};
