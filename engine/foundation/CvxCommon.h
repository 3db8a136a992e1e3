// The engine's shared vocabulary: the message table of engine codes 1..191,
// the engine exception ECvxEngine with its compiler descendant, the routines
// that turn signed 16-bit engine results into exceptions, relation-index sets
// and vectors, database locations, blob value lists, encryption method codes
// and the named schema definitions with the foreign key. The message table
// and the all-relations set are built once at start-up and read from any
// thread without a lock afterwards; everything else belongs to its caller.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "kqUtils.h"
#include "platform/rtl/Format.h"

// Code of the internal non-critical exception; it has no table entry.
constexpr int16_t CVX_INTERNAL_EXCEPTION = 9999;
constexpr int CVX_MAX_ENGINE_MESSAGE = 191;

// Stores the text of one code; used only by LoadEngineMessages.
void SetEngineMessage(uint16_t Code, const std::u16string& Text);
// Fills every listed code in ascending order. Idempotent; also run on first use.
void LoadEngineMessages();
// The table text of Code, empty for an unlisted code or one outside 1..191.
const std::u16string& EngineMessage(int Code);

// The engine exception: an engine code and its formatted message.
class ECvxEngine : public std::exception {
 public:
  // Create (ACode, ADescription): the one string argument ADescription.
  ECvxEngine(int16_t ACode, const std::u16string& ADescription);
  // Create (ACode, Args): the table text formatted with Args; when formatting
  // fails the raw table text is the message. Code 9999 ignores Args.
  ECvxEngine(int16_t ACode, const TkqFormatArgs& Args);
  // CreateMsg: a ready-made message that does not come from the table.
  static ECvxEngine CreateMsg(int16_t ACode, const std::u16string& AMessage);

  int16_t Code() const { return FCode; }
  const std::u16string& Message() const { return FMessage; }
  // The message in UTF-8.
  const char* what() const noexcept override { return FWhat.c_str(); }

 protected:
  void SetMessage(std::u16string AMessage);

 private:
  ECvxEngine() = default;
  int16_t FCode = 0;
  std::u16string FMessage;
  std::string FWhat;
};

// The exception of the compilers and parsers: adds where compilation failed.
class ECvxCompilerError : public ECvxEngine {
 public:
  ECvxCompilerError(int16_t Code, const std::u16string& UnitName, const std::u16string& Line, int32_t LineNo,
                    int32_t CharNo, const TkqFormatArgs& Args);

  const std::u16string& ErrorUnitName() const { return FErrorUnitName; }
  const std::u16string& ErrorLine() const { return FErrorLine; }
  int32_t ErrorLineNo() const { return FErrorLineNo; }
  int32_t ErrorCharNo() const { return FErrorCharNo; }

 private:
  std::u16string FErrorUnitName;
  std::u16string FErrorLine;
  int32_t FErrorLineNo;
  int32_t FErrorCharNo;
};

// True when an engine result reports an error (bit 15 set).
inline bool IsEngineError(int16_t Result) { return Result < 0; }
// Returns Result unless bit 15 is set; then raises ECvxEngine with code -Result and Args.
int16_t CheckEngineResult(int16_t Result, const TkqFormatArgs& Args = {});
// Returns Result unless bit 15 is set; then raises the internal exception 9999.
int16_t CheckEngineResultInternal(int16_t Result);
// Raises ECvxEngine (ACode, ADescription); never returns.
[[noreturn]] void RaiseEngineError(int16_t ACode, const std::u16string& ADescription);

// ---------------------------------------------------------------------------
// Relation indexes, index numbers and their sets and vectors

// The index of an open relation within its session's catalog: 1..254 valid;
// 0 and negative values mean "none" or end markers.
using TCvxRltnIdx = int16_t;
// The number of an index of a table, -1..50 (-1 = none).
using TCvxIndexNo = int8_t;

constexpr int CVX_MAX_RLTN_IDX = 254;

// A set of 0..255 in 32 bytes: member i is bit i mod 8 of byte i div 8.
struct TCvxRltnIdxSet {
  std::array<uint8_t, 32> Bytes{};
  bool operator==(const TCvxRltnIdxSet&) const = default;
};

// Up to 254 relation indexes, filled from the front and ended by the first
// negative entry; the entries behind the last one hold -1.
using TCvxRltnIdxVector = std::array<TCvxRltnIdx, CVX_MAX_RLTN_IDX>;

// The process-wide set 1..254, built at start-up by InitAllRltnIdxSet.
extern TCvxRltnIdxSet AllRltnIdxSet;
void InitAllRltnIdxSet();

void SetAllRltnIdx(TCvxRltnIdxSet& S);
// Clear, Include and Union are inline: a condition's comparisons use them for
// every row they read.
inline void ClearRltnIdxSet(TCvxRltnIdxSet& S) { S.Bytes.fill(0); }
bool IsEmptyRltnIdxSet(const TCvxRltnIdxSet& S);
TCvxRltnIdxSet SingleRltnIdxSet(int32_t Idx);
// Add / remove Idx when it is 0..255; other values are ignored.
inline void IncludeRltnIdx(TCvxRltnIdxSet& S, int32_t Idx) {
  if (Idx >= 0 && Idx <= 255) S.Bytes[static_cast<size_t>(Idx) / 8] |= static_cast<uint8_t>(1u << (Idx % 8));
}
void ExcludeRltnIdx(TCvxRltnIdxSet& S, int32_t Idx);
// Membership; false for every Idx outside 0..255.
bool RltnIdxInSet(const TCvxRltnIdxSet& S, int32_t Idx);
// Eight bytes at a time: every AND of a condition joins its operands' sets.
inline void UnionRltnIdxSet(TCvxRltnIdxSet& S, const TCvxRltnIdxSet& Other) {
  static_assert(sizeof(S.Bytes) % sizeof(uint64_t) == 0);
  for (size_t i = 0; i < S.Bytes.size(); i += sizeof(uint64_t)) {
    uint64_t Word, OtherWord;
    std::memcpy(&Word, S.Bytes.data() + i, sizeof Word);
    std::memcpy(&OtherWord, Other.Bytes.data() + i, sizeof OtherWord);
    Word |= OtherWord;
    std::memcpy(S.Bytes.data() + i, &Word, sizeof Word);
  }
}
// The members of 1..254 that are not in S.
TCvxRltnIdxSet ComplementRltnIdxSet(const TCvxRltnIdxSet& S);
bool SameRltnIdxSet(const TCvxRltnIdxSet& A, const TCvxRltnIdxSet& B);

// A vector with every entry -1 (no relation index).
TCvxRltnIdxVector EmptyRltnIdxVector();
// The 0-based position of Idx, scanning up to the first negative entry; -1 if absent.
int IndexOfRltnIdx(const TCvxRltnIdxVector& V, TCvxRltnIdx Idx);
// Appends Idx at V[Count] and counts it, unless V already holds it. A full
// vector raises std::out_of_range.
void AddRltnIdx(TCvxRltnIdxVector& V, int& Count, TCvxRltnIdx Idx);
// Scanning all entries from the last to the first: the position of the first
// one whose relation index is in S; 0 also when none is.
int LastRltnIdxInSet(const TCvxRltnIdxVector& V, const TCvxRltnIdxSet& S);

// ---------------------------------------------------------------------------
// Database locations: "database" locally, "database@server" for a database
// reached through the remote session.

bool IsRemoteLocation(const std::u16string& Loc);
// The text before the first "@", or the whole text.
std::u16string LocationDatabase(const std::u16string& Loc);
// The text after the first "@", or empty.
std::u16string LocationServer(const std::u16string& Loc);

// ---------------------------------------------------------------------------
// Blob values of a record handed through the flat interface

// A memo or blob value too large to hold in memory, read in pieces from
// where it waits (a temporary file, a stored chain, a log entry).
class TCvxValueSource {
 public:
  virtual ~TCvxValueSource() = default;
  virtual int64_t Size() const = 0;
  // Count bytes from Start into Dest; false when they cannot be read.
  virtual bool Read(int64_t Start, void* Dest, int32_t Count) = 0;
};

// Values from this size on are read in pieces through a source rather than
// held whole while they wait to be written.
constexpr int64_t CVX_VALUE_SOURCE_SIZE = 256 * 1024;

// A value is AnsiData or WideData, or, when Source is set, the bytes Source
// holds (AnsiData then stays empty). Copies share the source.
struct TCvxBlobData {
  int32_t FieldNo = 0;
  std::string AnsiData;
  std::u16string WideData;
  std::shared_ptr<TCvxValueSource> Source{};
};
using TCvxBlobDataList = std::vector<TCvxBlobData>;

// Every entry: FieldNo 0, both texts empty; the list keeps its length.
void ClearBlobDataList(TCvxBlobDataList& List);

// ---------------------------------------------------------------------------
// Encryption method codes: the public one of tables and databases (its
// ordinal is the cipher byte of table headers) and the cryptor's one.

enum TCvxEncryptionMethod : uint8_t {
  temDefault = 0,
  temNone = 1,
  temProtection = 2,
  temClassic = 3,
  temFastEncrypt = 4,
  temBlowfish = 5,
  temRijndael = 6,
};

enum TkqEncryptionMethod : uint8_t {
  emNone = 0,
  emProtection = 1,
  emClassic1 = 2,
  emClassic5 = 3,
  emFast = 4,
  emBlowfish = 5,
  emRijndael = 6,
};

// Both read only the low 7 bits; unknown values map to "none".
TCvxEncryptionMethod CryptorToEncryptionMethod(TkqEncryptionMethod M);
TkqEncryptionMethod EncryptionMethodToCryptor(TCvxEncryptionMethod M);

// ---------------------------------------------------------------------------
// Referential actions of a foreign key

enum TCvxReferentialAction : uint8_t {
  traNone = 0,
  traSetNull = 1,
  traSetDefault = 2,
  traCascade = 3,
};

// ---------------------------------------------------------------------------
// Named schema definitions

// The base of every named definition of a table's schema.
class TCvxNamedDef {
 public:
  explicit TCvxNamedDef(std::u16string Name) : FName(std::move(Name)) {}
  virtual ~TCvxNamedDef() = default;
  TCvxNamedDef(const TCvxNamedDef&) = delete;
  TCvxNamedDef& operator=(const TCvxNamedDef&) = delete;

  const std::u16string& Name() const { return FName; }
  void SetName(const std::u16string& Name) { FName = Name; }
  // A new definition of the same class; the caller owns it.
  virtual std::unique_ptr<TCvxNamedDef> Clone() const = 0;

 protected:
  std::u16string FName;
};

// A list of named definitions; whether it owns them is its creator's choice.
class TCvxNamedDefs : public TkqObjectList<TCvxNamedDef> {
 public:
  explicit TCvxNamedDefs(bool AOwnsObjects = true) : TkqObjectList<TCvxNamedDef>(AOwnsObjects) {}
  virtual ~TCvxNamedDefs() = default;

  // The definition at Index; a bad index raises EListError.
  virtual TCvxNamedDef* GetNamedDef(int32_t Index) const { return GetItem(Index); }
  // The index of the first definition named Name (CompareIdentifiers), -1 if none.
  int32_t FindByName(const std::u16string& Name) const;
  // Deletes that definition when found (freeing it when the list owns it).
  void DeleteByName(const std::u16string& Name);
};

// A foreign key: child columns, parent table and columns, the actions on
// insert, update and delete, and three numbers resolved when the table is
// opened. The insert action is kept and reported; checks use the other two.
// It starts as the update action, which is what files without a stored
// insert action have always reported.
class TCvxForeignKeyDef : public TCvxNamedDef {
 public:
  // The comma texts are split as they are.
  TCvxForeignKeyDef(const std::u16string& Name, const std::u16string& ColumnNames,
                    const std::u16string& ParentTableName, const std::u16string& ParentColumnNames,
                    TCvxReferentialAction UpdateAction, TCvxReferentialAction DeleteAction);
  // The same, but every column name of both lists gets the engine's column
  // prefix "$" in front.
  static std::unique_ptr<TCvxForeignKeyDef> CreateStr(const std::u16string& Name, const std::u16string& ColumnNames,
                                                      const std::u16string& ParentTableName,
                                                      const std::u16string& ParentColumnNames,
                                                      TCvxReferentialAction UpdateAction,
                                                      TCvxReferentialAction DeleteAction);
  // Name, lists, parent table and actions; the resolved numbers start at 0.
  std::unique_ptr<TCvxNamedDef> Clone() const override;

  void AddColumnName(const std::u16string& Name) { FColumnNames.push_back(Name); }
  void AddParentColumnName(const std::u16string& Name) { FParentColumnNames.push_back(Name); }
  // Out of range raises std::out_of_range.
  const std::u16string& GetColumnName(int Index) const { return FColumnNames.at(Index); }
  const std::u16string& GetParentColumnName(int Index) const { return FParentColumnNames.at(Index); }
  int ColumnCount() const { return static_cast<int>(FColumnNames.size()); }
  int ParentColumnCount() const { return static_cast<int>(FParentColumnNames.size()); }

  // The stored lists as comma text.
  std::u16string ColumnNamesCvx() const;
  std::u16string ParentColumnNamesCvx() const;
  void SetColumnNamesCvx(const std::u16string& CommaText);
  void SetParentColumnNamesCvx(const std::u16string& CommaText);
  // The names joined by "," with a leading "$" of each name removed.
  std::u16string ColumnNamesStr() const;
  std::u16string ParentColumnNamesStr() const;

  const std::u16string& ParentTableName() const { return FParentTableName; }
  void SetParentTableName(const std::u16string& Name) { FParentTableName = Name; }
  TCvxReferentialAction InsertAction() const { return FInsertAction; }
  void SetInsertAction(TCvxReferentialAction Action) { FInsertAction = Action; }
  TCvxReferentialAction UpdateAction() const { return FUpdateAction; }
  TCvxReferentialAction DeleteAction() const { return FDeleteAction; }
  void SetUpdateAction(TCvxReferentialAction Action) { FUpdateAction = Action; }
  void SetDeleteAction(TCvxReferentialAction Action) { FDeleteAction = Action; }

  TCvxIndexNo ChildIndexNo() const { return FChildIndexNo; }
  TCvxRltnIdx ParentRltnIdx() const { return FParentRltnIdx; }
  TCvxIndexNo ParentIndexNo() const { return FParentIndexNo; }
  void SetChildIndexNo(TCvxIndexNo Value) { FChildIndexNo = Value; }
  void SetParentRltnIdx(TCvxRltnIdx Value) { FParentRltnIdx = Value; }
  void SetParentIndexNo(TCvxIndexNo Value) { FParentIndexNo = Value; }

 private:
  std::vector<std::u16string> FColumnNames;
  std::u16string FParentTableName;
  std::vector<std::u16string> FParentColumnNames;
  TCvxReferentialAction FUpdateAction;
  TCvxReferentialAction FDeleteAction;
  TCvxReferentialAction FInsertAction;
  TCvxIndexNo FChildIndexNo = 0;
  TCvxRltnIdx FParentRltnIdx = 0;
  TCvxIndexNo FParentIndexNo = 0;
};

// The platform's comma text of a string list: items joined by ","; an item
// holding a blank, a control character, "," or a double quote is written
// between double quotes with inner quotes doubled.
std::u16string MakeCommaText(const std::vector<std::u16string>& Items);
// The inverse of MakeCommaText: quoted items are unquoted, blanks between
// items are skipped.
std::vector<std::u16string> SplitCommaText(const std::u16string& Text);
