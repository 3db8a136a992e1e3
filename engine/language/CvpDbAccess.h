// What the language's context, environment and context calculations use of
// an open database: the catalog's look-ups, the accessor set's primary
// relation and accessors, and an accessor's record-buffer switch. The table
// layer's catalog, accessor set and accessor implement these; the language
// holds them without owning them. Used by the session's thread only.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/CvxCommon.h"

class TCvxRelation;

// The record-buffer switch of an accessor (TCvxAccessor).
class ICvpAccessor {
 public:
  // Makes RecBuffer the buffer of the current record; answers the buffer it
  // replaced, which UnswitchRecBuffer puts back.
  virtual uint8_t* SwitchRecBuffer(uint8_t* RecBuffer) = 0;
  virtual void UnswitchRecBuffer(uint8_t* RecBuffer) = 0;

 protected:
  ~ICvpAccessor() = default;
};

// The accessors of a statement, cursor or session (TCvxAccessorSet).
class ICvpAccessorSet {
 public:
  // The accessor of a relation index; nil when the set has none.
  virtual ICvpAccessor* GetAccessor(TCvxRltnIdx RltnIdx) = 0;
  virtual TCvxRltnIdx PrimaryRltnIdx() = 0;
  virtual void SetPrimaryRltnIdx(TCvxRltnIdx RltnIdx) = 0;

 protected:
  ~ICvpAccessorSet() = default;
};

// The look-ups of the open database (TCvxCatalog).
class ICvpCatalog {
 public:
  // The relation index 1..254 of an open table of that name; 0 when none.
  virtual TCvxRltnIdx FindRltnIdx(const std::u16string& RelationName) = 0;
  // The relation in a slot; nil for an index out of range or an empty slot.
  virtual TCvxRelation* GetRelation(TCvxRltnIdx RltnIdx) = 0;
  // The relation indexes in use.
  virtual const TCvxRltnIdxSet& LegalFiles() = 0;
  // A bare column name among the relations of the set, or one qualified with
  // its table name and a full stop; true with both out values when found.
  virtual bool FindField(const std::u16string& FieldName, const TCvxRltnIdxSet& RltnIdxSet, bool CaseSensitive,
                         TCvxRltnIdx& RltnIdx, int16_t& FieldNo) = 0;
  // The ordinal of an enumeration value name, the primary relation's
  // enumeration columns first, then the allowed relations'; 0 when none.
  virtual int32_t GetEnumValue(const std::u16string& Name, const TCvxRltnIdxSet& AllowedRltnIdxs,
                               TCvxRltnIdx PrimaryRltnIdx) = 0;

 protected:
  ~ICvpCatalog() = default;
};
