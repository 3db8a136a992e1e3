// The narrow interfaces through which the layers above the tables (the
// language, the expression trees, SQL) and the table layer's own companions
// see an open database: an accessor's record-buffer switch and its current
// record as a column source, an accessor set, and the catalog's look-ups.
// The catalog, accessor sets and accessors implement them; holders never own
// them. Used by the session's thread only.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxData.h"

class TCvxAccessor;
class TCvxRelation;
class TCvxServices;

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

// What column reads and column assignments need of an accessor besides its
// record-buffer switch (the procedural language reads and assigns columns
// through it); TCvxAccessor implements both.
class ICvpColumnAccess {
 public:
  virtual const CvxData::TCvxDataType* GetColumnDataType(int16_t ColumnNo) = 0;
  // Results as the accessor's: negative values report a failure.
  virtual int16_t GetValue(int32_t FieldNo, TCvxDataValue& DataValue, const CvxData::TCvxDataType* DataType) = 0;
  virtual int16_t SetValue(int32_t FieldNo, const TCvxDataValue& DataValue,
                           const CvxData::TCvxDataType* DataType) = 0;

 protected:
  ~ICvpColumnAccess() = default;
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

// What the accessor sets and the link model use of the catalog beyond its
// look-ups: the session, the highest filled slot, relation handles and the
// default accessor of each open relation.
class ICvxLinkCatalog : public ICvpCatalog {
 public:
  virtual TCvxServices* Services() = 0;
  // The highest relation index whose slot is filled; 0 when none is.
  virtual TCvxRltnIdx MaxRltnIdx() = 0;
  virtual int16_t CalcRltnHdl(TCvxRltnIdx RltnIdx) = 0;
  // The default accessor of an open relation; nil when there is none.
  virtual TCvxAccessor* GetAccessor(TCvxRltnIdx RltnIdx) = 0;

 protected:
  ~ICvxLinkCatalog() = default;
};

// The current record of one relation, as a column factor sees it.
class TCvxFieldSource {
 public:
  virtual ~TCvxFieldSource() = default;

  // The relation index of the relation read.
  virtual TCvxRltnIdx GetRltnIdx() const = 0;
  // The data type of a 1-based column.
  virtual const CvxData::TCvxDataType* GetDataType(int16_t FieldNo) const = 0;
  // The column of the current record as a value of DataType; a failed read
  // raises ECvxEngine.
  virtual void GetValue(int16_t FieldNo, TCvxDataValue& Value, const CvxData::TCvxDataType* DataType) = 0;
  // The bytes of a fixed-size column in the current record, where GetValue
  // reads them, and the column's type; nil where the column keeps no such
  // bytes (memo, blob, relation) or the source offers none.
  virtual const uint8_t* FieldBytes(int16_t /*FieldNo*/, const CvxData::TCvxDataType*& /*Type*/) { return nullptr; }
  // The whole text of a memo column in the current record, as GetValue reads
  // it before storing it into a value of the type asked, read into Text;
  // false where the column is no memo, the source offers none or the read
  // fails (GetValue then raises the error).
  virtual bool ReadMemoText(int16_t /*FieldNo*/, std::string& /*Text*/) { return false; }
  // Writes a non-null integer into a SMALLINT, BYTE, INTEGER or BIGINT column
  // as PutFieldValue writes it from an integer value; negative, unrecorded
  // and with nothing written, where the value is beyond the column's range,
  // the column is of another kind or the source offers no such store.
  virtual int16_t PutInteger(int16_t /*FieldNo*/, int64_t /*Value*/) { return -1; }
  // Writes Value (of DataType) into the column; a negative result reports a failure.
  virtual int16_t PutFieldValue(int16_t FieldNo, const TCvxDataValue& Value,
                                const CvxData::TCvxDataType* DataType) = 0;
};
