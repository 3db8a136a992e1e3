// The engine's data-set components over the flat interface: the database
// component (one engine session and its open database), the data set over
// one engine cursor, the table component, their definition collections,
// field classes and blob stream. Files: CvxDatabase.cpp (database, errors,
// callbacks), CvxDefinitions.cpp (collections and type tables),
// CvxDataSet.cpp (data set), CvxFieldValues.cpp (field values, blob and
// relation caches), CvxBlobStream.cpp (field classes, blob stream),
// CvxDataSetFilters.cpp (filters, locate, selections, expressions),
// CvxTable.cpp (table), CvxTableLinks.cpp (master/detail, word filters,
// full-text indexes), CvxDatabaseExecute.cpp (statements and procedures
// through the database). Components run on the application's thread; only
// DatabaseList is shared and is guarded by its own lock. Failures raise
// EDatabaseError or ECorvoDBError (from a negative flat-interface result).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <CvxEngineApi.h>
#include "platform/dataset/DataSet.h"
#include "platform/dataset/DataSetParams.h"

class TCvxDataSet;
class TCvxTable;
class TCvxDatabase;

// ---- Errors

class ECorvoDBError : public EDatabaseError {
 public:
  // Msg becomes the exception text unchanged, while the two codes stay readable in CvxError and
  // Reason, so a handler can branch on them without parsing the message.
  ECorvoDBError(int16_t ACvxError, int16_t AReason, const std::string& Msg)
      : EDatabaseError(Msg), CvxError(ACvxError), Reason(AReason) {}
  // Builds the exception and hands it back by value; nothing is raised until the caller throws the
  // result.
  static ECorvoDBError CreateFmt(int16_t ACvxError, int16_t AReason, const char* Msg, const std::string& Arg);
  int16_t CvxError;
  int16_t Reason;
};

// Derives from ECorvoDBError, so a handler for the base class catches it as well. Where both are
// handled, the handler for this class has to come first, and both should catch by reference,
// because a copy to the base type loses the three texts.
class ECorvoDBExpressionError : public ECorvoDBError {
 public:
  // The three texts are taken by value and moved into the members, so a caller passing temporaries
  // pays for no copy. Msg is the finished message for the base class; the texts are not worked
  // into it here.
  ECorvoDBExpressionError(int16_t ACvxError, int16_t AReason, std::string AExpression, std::string AErrorLine,
                          std::string AErrorReason, const std::string& Msg)
      : ECorvoDBError(ACvxError, AReason, Msg), FExpression(std::move(AExpression)),
        FErrorLine(std::move(AErrorLine)), FErrorReason(std::move(AErrorReason)) {}
  const std::string& Expression() const { return FExpression; }
  const std::string& ErrorLine() const { return FErrorLine; }
  const std::string& ErrorReason() const { return FErrorReason; }

 private:
  std::string FExpression, FErrorLine, FErrorReason;
};

// Not related to ECorvoDBError, although it carries the same CvxError and Reason pair. A handler
// for ECorvoDBError lets this one pass; catching both kinds takes two handlers or one for
// EDatabaseError.
class ECorvoSQLError : public EDatabaseError {
 public:
  ECorvoSQLError(int16_t ACvxError, int16_t AReason, int32_t ARow, int32_t ACol, const std::string& Msg)
      : EDatabaseError(Msg), CvxError(ACvxError), Reason(AReason), FErrorRow(ARow), FErrorCol(ACol) {}
  static ECorvoSQLError CreateFmt(int16_t ACvxError, int16_t AReason, int32_t ARow, int32_t ACol, const char* Msg,
                                  const std::string& Arg);
  int32_t ErrorRow() const { return FErrorRow; }
  int32_t ErrorCol() const { return FErrorCol; }
  int16_t CvxError;
  int16_t Reason;

 private:
  int32_t FErrorRow, FErrorCol;
};

// Adds no data of its own; the separate type lets a caller tell this case from other database
// errors by the catch clause alone.
class ENoResultSet : public EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
};

// Control does not come back from the functions marked noreturn, so cleanup after a failed engine
// call has to be done before the call or by destructors on the way out.
[[noreturn]] void RaiseApiError(int16_t SessionHdl, const std::string& Context, int32_t Code);
[[noreturn]] void RaiseApiErrorFmt(int16_t SessionHdl, const char* Format, const std::string& Arg, int32_t Code);
// Not marked noreturn like its neighbours: a result that is no error lets it return, so it can
// follow an engine call directly. Arg may be left out for a Format without an argument.
void CheckApiResult(int32_t Code, int16_t SessionHdl, const char* Format, const std::string& Arg = {});
[[noreturn]] void RaiseExpressionError(int16_t SessionHdl, const std::u16string& Expression, int32_t Code);

// ---- Types

namespace CvxDataSet {
// The values follow position, from dtUnknown = 0 and dtString = 1 to dtGuid = 19, so an entry
// inserted in the middle renumbers all those behind it. They are not engine codes; convert with
// DataTypeToEngineType instead of casting. The using-declaration below exports the type name but
// not the enumerators, hence spellings such as CvxDataSet::dtUnknown.
enum TCvxDataType : uint8_t {
  dtUnknown, dtString, dtInteger, dtSmallInt, dtFloat, dtByte, dtBoolean, dtDate, dtMemo, dtEnum, dtAutoInc,
  dtLink, dtBlob, dtTime, dtRelation, dtDateTime, dtWideString, dtWideMemo, dtLargeInt, dtGuid
};
enum TCvxDatabaseType { dbtDirectory = 0, dbtSingleFile = 1 };
}  // namespace CvxDataSet
using CvxDataSet::TCvxDataType;

enum TCvxFlushMode { tfmDefault, tfmSecure, tfmFast };
enum TCvxManagementLevel { tmlUnmanaged, tmlManaged };
enum TCvxEncryptionMethod : int16_t { temNone, temFast, temBlowfish, temAES };
enum TCvxTransIsolation { ttiDirtyRead, ttiReadCommitted, ttiRepeatableRead };
// Each right is one bit, so rights combine with | and are tested with &. For example, tarAppend |
// tarDelete is 1 + 4 = 5. Such a combination is no longer an enumerator, which is why it is passed
// as the plain TCvxAccessRights byte.
enum TCvxAccessRight : uint8_t { tarAppend = 1, tarEdit = 2, tarDelete = 4, tarIndex = 8 };
using TCvxAccessRights = uint8_t;
// All four bits set: 1 + 2 + 4 + 8 = 15. A right added to the enumeration has to be added here
// too.
constexpr TCvxAccessRights AllAccessRights = tarAppend | tarEdit | tarDelete | tarIndex;
enum TCvxFilterMethod { tfeDefault, tfeAuto, tfeStatic, tfeIncremental };
enum TOutOfTableState { ootNone, ootBOT, ootEOT };
// Doubles as the index into the data set's FKeyBuffers, an array of three. The values must stay 0,
// 1 and 2, and a further entry needs a larger array.
enum TKeyIndex { kiLookup, kiRangeStart, kiRangeEnd };
enum TCvxForeignKeyAction { tiaReject, tiaSetNull, tiaSetDefault, tiaCascade };
// A bit for the Options byte of a full-text index definition, whose default of 0 leaves it off.
enum TCvxFulltextIndexOption : uint8_t { tfoUpdateDictionary = 1 };
enum TCvxBlobFormat { tbfUnknown, tbfBMP, tbfPCX, tbfWAV, tbfWMF, tbfGIF, tbfJPG, tbfPNG };
enum TCvxLockType { tltWriteLock, tltTotalLock };
enum TCvxTableOpenMode { tomDefault, tomForce };
// Batch moves: the file formats and the modes.
enum TCvxTableFormat { tffDBase, tffSDF, tffMyBase, tffCvx };
enum TCvxBatchMode { tbmAppend, tbmUpdate, tbmAppendUpdate, tbmCopy, tbmDelete };

using TCvxPasswordEvent =
    std::function<void(TCvxDatabase* Sender, const std::u16string& TableName, std::u16string& Key, bool& Retry)>;
using TCvxProgressEvent = std::function<void(TCvxDataSet& Sender, int32_t PercentDone, bool& Stop)>;
using TResolveLinkEvent =
    std::function<void(TCvxDataSet& Sender, int16_t FieldNo, const std::u16string& Text, int32_t& RecordId, bool& Cancel)>;
using TCvxWriteFieldErrorEvent =
    std::function<void(TCvxDataSet& Sender, TField& Field, const std::exception& E, TDataAction& Action)>;

// Three numberings meet in these four functions: the component's data types, the engine's column
// codes and the platform's field types. There is no direct step between engine and platform; a
// column read from the engine goes through EngineTypeToDataType first and DataTypeToFieldType
// second.
int16_t DataTypeToEngineType(TCvxDataType Type);
TFieldType DataTypeToFieldType(TCvxDataType Type);
TCvxDataType EngineTypeToDataType(int16_t EngineType);
TCvxDataType FieldTypeToDataType(TFieldType Type);

// ---- Definition collections

class TCvxFieldDefs;

// The engine's details of one column, bound to a platform field definition
// of the data set by its identity.
class TCvxFieldDef {
 public:
  // Id is the identity of the platform definition, not its position, so the binding holds when
  // definitions are reordered. Collection is kept by reference and has to outlive this object.
  TCvxFieldDef(TCvxFieldDefs& Collection, int32_t Id);
  // The caller owns the result; the collection keeps such objects in its FItems.
  static std::unique_ptr<TCvxFieldDef> CreateBound(TCvxFieldDefs& Collection, int32_t Id) {
    return std::make_unique<TCvxFieldDef>(Collection, Id);
  }
  int16_t InitialFieldNo() const { return FInitialFieldNo; }
  const std::u16string& CalcExpression() const { return FCalcExpression; }
  void SetCalcExpression(const std::u16string& Value) { FCalcExpression = Value; }
  const std::u16string& Specification() const { return FSpec; }
  void SetSpecification(const std::u16string& Value) { FSpec = Value; }
  ~TCvxFieldDef();
  // Copying is ruled out because a copy would be a second object bound to the same platform
  // definition. Assign transfers the contents and leaves the target's own binding alone.
  TCvxFieldDef(const TCvxFieldDef&) = delete;
  TCvxFieldDef& operator=(const TCvxFieldDef&) = delete;

  // Returns a reference, so a bound platform definition must exist; HasBase is the question to ask
  // first when that is uncertain. The inline properties below go through here on every call and
  // cache nothing, so a change made on the platform side shows at once.
  TFieldDef& Base() const;
  bool HasBase() const;
  std::u16string Name() const { return Base().Name; }
  // This and the setters below write straight into the platform definition, so the data set's
  // ordinary field definitions change with it.
  void SetName(std::u16string_view V) { Base().Name = V; }
  int32_t Size() const { return Base().Size; }
  void SetSize(int32_t V) { Base().Size = V; }
  int32_t Precision() const { return Base().Precision; }
  void SetPrecision(int32_t V) { Base().Precision = V; }
  bool Required() const { return Base().Required; }
  void SetRequired(bool V) { Base().Required = V; }
  // Derived from Required instead of being stored, so the two cannot contradict each other.
  bool Nullable() const { return !Required(); }
  TFieldType DataType() const { return Base().DataType; }
  int32_t FieldNo() const { return Base().FieldNo; }
  uint8_t Attributes() const { return Base().Attributes; }
  bool InternalCalcField() const { return Base().InternalCalcField; }
  // Unlike the other getters this one is not const, so it cannot be called through a const
  // definition. That is also why code copying from another engine definition needs a mutable
  // source.
  TCvxDataType DataTypeCvx();
  void SetDataTypeCvx(TCvxDataType Value);
  // Tests a single bit and ignores the rest: options of 0x41 give true, options of 0x3F give
  // false.
  bool IsSpecial() const { return (FOptions & 0x40) != 0; }
  void Assign(const TFieldDef& Source);
  void Assign(TCvxFieldDef& Source);
  int32_t FieldDefId() const { return FFieldDefId; }

  int16_t FInitialFieldNo = 0;
  std::u16string FCalcExpression;
  std::u16string FSpec;
  // Position and size are signed 16-bit values, as are the buffer offsets in the data set, which
  // limits a column's place in the record buffer to 32767.
  int16_t FBufPosition = 0;
  int16_t FBufSize = 0;
  uint16_t FOptions = 0;

 private:
  TCvxFieldDefs& FCollection;
  TCvxDataType FDataTypeCvx = CvxDataSet::dtUnknown;
  int32_t FFieldDefId;
};

// Two stores work together here. The platform collection decides names, order and count; FItems
// holds the engine details, matched to it by identity. A position in FItems is therefore not a
// column index, and lookups by index or name have to start at the platform collection.
class TCvxFieldDefs {
 public:
  // Keeps a pointer and does not own the platform collection, which has to live as long as this
  // object uses it.
  explicit TCvxFieldDefs(TFieldDefs& BaseFieldDefs) : FBaseFieldDefs(&BaseFieldDefs) {}
  // The returned definition stays owned by the collection. The reference survives further
  // additions, because the items are held through pointers, and ends when the item is cleared.
  TCvxFieldDef& Add(std::u16string_view Name, TCvxDataType Type, int32_t Size = 0, bool Required = false,
                    std::u16string_view Collation = {});
  // The pointer result leaves room for a name that is not there. FieldByName returns a reference
  // and so can report a missing name only by raising.
  TCvxFieldDef* Find(std::u16string_view Name);
  TCvxFieldDef& FieldByName(std::u16string_view Name);
  int32_t IndexOf(std::u16string_view Name) const { return FBaseFieldDefs->IndexOf(Name); }
  int32_t Count() const { return FBaseFieldDefs->Count(); }
  TCvxFieldDef& GetFieldDef(int32_t Index);
  TCvxFieldDef& operator[](int32_t Index) { return GetFieldDef(Index); }
  // Reorders the platform collection and leaves FItems as it is, which works because the details
  // are matched by identity and not by position.
  void MoveFieldDef(int32_t Index, int32_t NewIndex) { FBaseFieldDefs->Move(Index, NewIndex); }
  // Copies the contents into the definition already at Index. That definition keeps its identity,
  // and the collection does not grow.
  void SetFieldDef(int32_t Index, TCvxFieldDef& AFieldDef) { GetFieldDef(Index).Assign(AFieldDef); }
  TFieldDefs& GetBaseFieldDefs() const { return *FBaseFieldDefs; }
  // Swaps the pointer and nothing else; details already in FItems are neither cleared nor bound
  // anew by this call.
  void SetBaseFieldDefs(TFieldDefs& Value) { FBaseFieldDefs = &Value; }
  void Assign(TCvxFieldDefs& Source);
  void Assign(const TFieldDefs& Source);
  void Clear();

 private:
  friend class TCvxFieldDef;
  // Takes the identity of a platform definition, not an index. Passing a position would pick the
  // wrong details once definitions have been moved.
  TCvxFieldDef* FindBound(int32_t Id);
  void Forget(TCvxFieldDef* Def);
  TFieldDefs* FBaseFieldDefs;
  // Held through pointers so that a definition keeps its address when the vector grows; callers
  // keep references returned by Add.
  std::vector<std::unique_ptr<TCvxFieldDef>> FItems;
  bool FClearing = false;
};

namespace CvxDataSet {
// A fresh definition rejects both updates and deletes that would break the relation. The struct is
// copied as a whole by Assign and by SetIntegrityRule, so its members must stay copyable.
struct TCvxForeignKeyDef {
  std::u16string Name, ParentTableName, ParentFields, ChildFields;
  TCvxForeignKeyAction UpdateAction = tiaReject, DeleteAction = tiaReject;
};
}  // namespace CvxDataSet

// Common store of the named definition collections. TItem needs a default constructor, a copy
// constructor and a Name member. Items are held through pointers, so a reference to one stays
// valid while others are added and ends with Clear or Assign.
template <class TItem>
class TCvxNamedDefs {
 public:
  // The new item is appended with its default values; the caller fills in the name through the
  // returned reference.
  TItem& Add() { FItems.push_back(std::make_unique<TItem>()); return *FItems.back(); }
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // at() raises std::out_of_range for a bad index. A negative one is covered too, since its
  // conversion to the unsigned index type makes it huge. The method is const, yet the item it
  // returns can be changed.
  TItem& operator[](int32_t Index) const { return *FItems.at(Index); }
  // Searches from the front with SameFieldName, so of several items with the same name the first
  // is found, and -1 means there is none. The cost grows with the number of items.
  int32_t IndexOf(std::u16string_view Name) const {
    for (int32_t i = 0; i < Count(); ++i)
      if (SameFieldName(FItems[i]->Name, Name)) return i;
    return -1;
  }
  void Clear() { FItems.clear(); }
  // A deep copy: the collection gets new items of its own, and later changes to Source do not
  // reach them. References to the former items end here.
  void Assign(const TCvxNamedDefs& Source) {
    Clear();
    for (const auto& I : Source.FItems) FItems.push_back(std::make_unique<TItem>(*I));
  }

 protected:
  std::vector<std::unique_ptr<TItem>> FItems;
};

class TCvxForeignKeyDefs : public TCvxNamedDefs<CvxDataSet::TCvxForeignKeyDef> {
 public:
  using TCvxNamedDefs::Add;
  // Declaring this overload would hide the inherited Add without parameters, which is why the
  // using-declaration above brings it back. Name is not among the parameters, so a caller that
  // wants a particular one sets it on the result.
  CvxDataSet::TCvxForeignKeyDef& Add(std::u16string_view ParentTableName, std::u16string_view ParentFields,
                                     std::u16string_view ChildFields, TCvxForeignKeyAction UpdateAction,
                                     TCvxForeignKeyAction DeleteAction);
  // Another name for operator[], with the same range check and the same changeable result.
  CvxDataSet::TCvxForeignKeyDef& GetIntegrityRule(int32_t Index) const { return (*this)[Index]; }
  // Overwrites the whole definition at Index, its Name included. The index must exist already;
  // this does not append.
  void SetIntegrityRule(int32_t Index, const CvxDataSet::TCvxForeignKeyDef& Value) { (*this)[Index] = Value; }
};

struct TCvxFulltextIndexDef {
  std::u16string Name, Fields, Dictionary, Separators;
  uint8_t Options = 0;
  int16_t MinRelevance = 0;
};
class TCvxFulltextIndexDefs : public TCvxNamedDefs<TCvxFulltextIndexDef> {
 public:
  using TCvxNamedDefs::Add;
  // As with the foreign keys, the inherited Add without parameters stays available through the
  // using-declaration. The result can be adjusted further, for instance its Separators, which are
  // not a parameter here.
  TCvxFulltextIndexDef& Add(std::u16string_view Fields, std::u16string_view Dictionary, uint8_t Options,
                            int16_t MinRelevance);
  TCvxFulltextIndexDef& GetFulltextIndexDef(int32_t Index) const { return (*this)[Index]; }
  void SetFulltextIndexDef(int32_t Index, const TCvxFulltextIndexDef& Value) { (*this)[Index] = Value; }
};

class TCvxBaseTableDefs;
struct TCvxBaseTableDef {
  std::u16string Name;
  bool UseEditLocks() const { return FUseEditLocks; }
  void SetUseEditLocks(bool Value);
  // The way from one definition back to its collection and, through FDatabase there, to the
  // database component. It is null in an item that was just default-constructed.
  TCvxBaseTableDefs* FCollection = nullptr;
  // Edit locks are on by default. A direct assignment to this member bypasses SetUseEditLocks.
  bool FUseEditLocks = true;
};
class TCvxBaseTableDefs : public TCvxNamedDefs<TCvxBaseTableDef> {
 public:
  explicit TCvxBaseTableDefs(TCvxDatabase* Database) : FDatabase(Database) {}
  TCvxBaseTableDef& AddTableDef(std::u16string_view Name);
  // Null when no definition has that name. The pointer refers to an item the collection still
  // owns, so it must not be deleted and ends with Clear.
  TCvxBaseTableDef* Find(std::u16string_view Name) { const int32_t I = IndexOf(Name); return I < 0 ? nullptr : &(*this)[I]; }
  TCvxDatabase* FDatabase;
};

// Unlike the definitions above, these are plain values in a vector, so adding one can move the
// others and end references to them. Options combines the TIndexOption bits below.
struct TIndexDef {
  std::u16string Name, Fields, DescFields, Expression;
  uint8_t Options = 0;
};
// Bits to be combined with |: a unique index that ignores case has 2 + 8 = 10. Enumerators added
// later need the next free bit, 0x20, and the Options byte has room for three more.
enum TIndexOption : uint8_t { ixPrimary = 1, ixUnique = 2, ixDescending = 4, ixCaseInsensitive = 8, ixExpression = 0x10 };

// ---- Database component

class TCvxDatabase : public TCustomConnection {
 public:
  TCvxDatabase();
  ~TCvxDatabase() override;

  // A positive value means an open session; GetConnected uses the same test.
  int16_t Handle() const { return FSessionHdl; }
  uint32_t ConnectionId() const { return FConnectionId; }
  const std::u16string& DatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(const std::u16string& Value);
  const std::u16string& Location() const { return FLocation; }
  void SetLocation(const std::u16string& Value);
  const std::u16string& PrivateDir() const { return FPrivateDir; }
  void SetPrivateDir(const std::u16string& Value);
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value);
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value);
  bool SharedReadOnly() const { return FSharedReadOnly; }
  void SetSharedReadOnly(bool Value);
  CvxDataSet::TCvxDatabaseType DatabaseType() const { return FDatabaseType; }
  void SetDatabaseType(CvxDataSet::TCvxDatabaseType Value);
  bool AutoCreateIndexes() const { return FAutoCreateIndexes; }
  void SetAutoCreateIndexes(bool Value);
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool Value);
  bool CaretSwitch() const { return FCaretSwitch; }
  void SetCaretSwitch(bool Value);
  int32_t IndexPageSize() const { return FIndexPageSize; }
  void SetIndexPageSize(int32_t Value);
  int32_t BlobBlockSize() const { return FBlobBlockSize; }
  void SetBlobBlockSize(int32_t Value);
  int32_t LogLevel() const { return FLogLevel; }
  void SetLogLevel(int32_t Value);
  bool AutoDatabaseName() const { return FAutoDatabaseName; }
  void SetAutoDatabaseName(bool Value);
  bool InTransaction();
  TCvxBaseTableDefs& TableDefs() { return FTableDefs; }

  // FlushMode and the plain members after it have no setters. Assigning one runs no code, so a
  // value given while the session is open is not passed to the engine by the assignment itself.
  TCvxFlushMode FlushMode = tfmDefault;
  TCvxManagementLevel ManagementLevel = tmlUnmanaged;
  TCvxEncryptionMethod EncryptionMethod = temNone;
  TCvxTransIsolation TransIsolation = ttiReadCommitted;
  std::u16string ConnectionName, UserName, Password;
  // Counted in kilobytes: 40960 is 40 MB.
  int32_t CacheSizeKB = 40960;
  int32_t LockingTimeout = 20000;
  int32_t ServerTimeout = 0;
  TCvxPasswordEvent OnPassword;
  // The owner's components, for the automatic database name.
  std::vector<TCvxDatabase*>* OwnerDatabases = nullptr;
  // Like the list before it, this is a borrowed pointer that may be null; the owner has to keep
  // the vectors alive while they are set here.
  std::vector<TCvxDataSet*>* OwnerDataSets = nullptr;

  // Works one way: the public interface has nothing to clear the mark again.
  void SetAutomatic() { FAutomatic = true; }
  bool Automatic() const { return FAutomatic; }
  void CreateDatabase();
  void DeleteDatabase();
  void CloseDataSets();
  void RefreshDataSets();
  void AddTable(const std::u16string& TableName);
  void RemoveTable(const std::u16string& TableName);
  int16_t OpenTable(const std::u16string& TableName, const std::u16string& Key, bool AExclusive,
                    TCvxAccessRights AccessRights, TCvxFlushMode AFlushMode);
  // The public name for CloseUnneededTables; both do the same.
  void CloseCachedTables() { CloseUnneededTables(); }
  void GetTableNames(std::vector<std::u16string>& List, bool SystemTables);
  std::vector<std::u16string> CreateTableNameList();
  void Compress();
  void Backup(const std::u16string& TargetLocation, CvxDataSet::TCvxDatabaseType Type);
  void StartTransaction();
  void Commit();
  void Rollback();
  void Check(TCvxTable* CheckTable, TCvxTable& ResultTable);
  // Runs SQL without a result through a query on this database, with the
  // values of Params (none when nil); answers the rows affected.
  int32_t Execute(const std::u16string& SQL, const TParams* Params = nullptr);
  // Loads ProgramName and the module "StoredProcs" through the session; the
  // engine keeps no stored programs, so both succeed and load nothing.
  void LoadProgram(const std::u16string& ProgramName);
  // Runs a procedure of the session's program with no tables. The flat
  // interface's run takes no arguments: InParams are not passed, and
  // OutParams stays as it is.
  void ExecuteProcedure(const std::u16string& ProcedureName, const TParams* InParams, TParams* OutParams);
  void GetPropertyDescriptions(std::vector<std::string>* PropDescr);

  // Key is a copy, so a key replaced while the table is being opened does not travel back to the
  // caller.
  int16_t OpenRelation(const std::u16string& TableName, std::u16string Key, bool Flag, uint16_t Rights);
  // Folds the exclusive flag, the access bits and the flush mode into one 16-bit word, the form in
  // which OpenRelation takes its rights.
  uint16_t GetRightsWord(bool AExclusive, TCvxAccessRights AccessRights, TCvxFlushMode AFlushMode) const;
  void CloseUnneededTables();
  void SetEditLocks(const std::u16string& TableName, bool UseEditLocks);
  void NotifyTableChange(int16_t TableHdl, int32_t A, int32_t B);
  void RegisterClient(TDataSet* Client) override;
  void UnRegisterClient(TDataSet* Client) override;
  // Static because the engine calls a plain function and knows no component; the session handle is
  // the one clue to whose OnPassword event applies. The key goes back through KeyBuffer, which
  // belongs to the caller.
  static int16_t PasswordCallback(int16_t SessionHdl, const TCvxChar* TableName, TCvxChar* KeyBuffer);

 protected:
  void DoConnect() override;
  void DoDisconnect() override;
  // The handle itself is the connection state, with no second flag that could drift from it. Both
  // 0 and a negative engine result count as not connected, so whatever changes FSessionHdl also
  // changes Connected.
  bool GetConnected() override { return FSessionHdl > 0; }

 private:
  void CheckConnected() const;
  void CheckDisconnectedName() const;
  // Takes the assignment as a function, so a property setter leaves it to this method when the new
  // value is stored in relation to closing and opening the connection.
  void Reconnect(const std::function<void()>& Store);
  void SendSettings();
  void SendSystemSettings();
  void OpenDatabase();
  // The body is not in this header, so the template can be used only where its definition is
  // visible.
  template <class F>
  void WithTemporarySession(F&& Body);
  void MakeAutoDatabaseName();
  void BindOwnerDataSets();

  int16_t FSessionHdl = 0;
  bool FAutomatic = false;
  uint32_t FConnectionId = 0;
  std::u16string FPrivateDir, FDatabaseName, FLocation;
  uint32_t FSessionNumber = 0;
  bool FSessionNumbered = false;
  bool FExclusive = false, FReadOnly = false, FCaseSensitive = false, FCaretSwitch = false;
  bool FAutoCreateIndexes = true, FSharedReadOnly = false, FAutoDatabaseName = false;
  CvxDataSet::TCvxDatabaseType FDatabaseType = CvxDataSet::dbtDirectory;
  int32_t FBlobBlockSize = 512, FIndexPageSize = 4096, FLogLevel = 0;
  // Receives the component while it is still being constructed. That works because the
  // collection's constructor stores the pointer and does not use it.
  TCvxBaseTableDefs FTableDefs{this};
};

// The process-wide list of database components (not owning them).
struct TCvxDatabaseList {
  // Recursive, so a thread that already holds it may call a function that takes it again; with a
  // plain mutex that thread would block itself. Hold it for as long as an entry is in use, not
  // just while searching, because the list does not keep its components alive.
  std::recursive_mutex Lock;
  // Raw pointers, so a component has to leave the list before it is destroyed.
  std::vector<TCvxDatabase*> Items;
};
TCvxDatabaseList& DatabaseList();
extern TCvxPasswordEvent DefaultPasswordHandler;
// Excluded lets a component look for its own name without finding itself. The index holds only
// while the list is unchanged, so the caller should keep the list locked until it has used it.
int32_t FindDatabaseIndex(const std::u16string& Name, const TCvxDatabase* Excluded);
// Needed before an engine operation that reports through TableProgressCallback, since that
// callback is given two numbers and no hint of the data set concerned.
void SetProgressTable(TCvxDataSet* Table);
int16_t TableProgressCallback(int32_t Done, int32_t Total);
// Here the data set travels with the call as an untyped pointer, so no call to SetProgressTable is
// needed. The pointer handed to the engine must be of the same type that the callback casts it
// back to.
int16_t DataSetProgressCallback(int32_t Done, int32_t Total, void* DataSet);
// Percent of Done in Total, computed in 64 bits; a total of 0 or less is 100.
int32_t ProgressPercent(int32_t Done, int32_t Total);
// The handles arrive unsigned, while the components keep them as int16_t. The two agree for the
// positive values that mark an open session or cursor.
void TableChangeCallback(uint16_t SessionHdl, uint16_t TableHdl, int32_t A, int32_t B);

// ---- Relation lists of Relation columns

struct TRelation {
  // A new entry holds -1 here and 0 in NewRecordId, so the two differ from the start. Keeping both
  // ids lets a changed link be recognised: 5 and 7 is a link that moved, 5 and 0 one that was
  // taken away.
  int32_t OldRecordId = -1;
  int32_t NewRecordId = 0;
  std::u16string Indication;
};
class TRelations {
 public:
  // Empties the slots but keeps their number: after Clear on three entries, Count is still 3 and
  // Items gives null for each.
  void Clear() { for (auto& E : FItems) E.reset(); }
  // Sets the new target to 0 and leaves OldRecordId, so it remains known which record was linked
  // before. Clear, by contrast, forgets both. Empty slots are skipped.
  void RemoveAllLinks() { for (auto& E : FItems) if (E) E->NewRecordId = 0; }
  void SetLink(int32_t AIndex, int32_t ARecordId, const std::u16string& AIndication);
  std::u16string Text() const;
  // Counts slots, including the empty ones, so it is not the number of links.
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  // Null for an empty slot, so test the result before using it. An index outside the list raises
  // std::out_of_range.
  TRelation* Items(int32_t Index) const { return FItems.at(Index).get(); }

 private:
  std::vector<std::unique_ptr<TRelation>> FItems;
};

// ---- Data set over one engine cursor

class TCvxDataSet : public TDataSet {
 public:
  TCvxDataSet();
  ~TCvxDataSet() override;

  int16_t Handle() const { return FTableHdl; }
  const std::u16string& DatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(std::u16string Value);
  // More than a getter: it runs ConnectDatabase on each call. Code that must not trigger this uses
  // ConnectedDatabase or SessionHandle instead.
  TCvxDatabase* Database() { ConnectDatabase(); return FDatabase; }
  TCvxFieldDefs& FieldDefsCvx() { return FFieldDefsCvx; }
  TCvxForeignKeyDefs& ForeignKeyDefs() { return FForeignKeyDefs; }
  std::string Version() const;
  // RecordNo and RecNo are separate numberings, kept in separate places of the record buffer. Do
  // not pass one where the other is expected; GotoNumber serves both, with a different engine
  // function for the move.
  int32_t RecordNo();
  void SetRecordNo(int32_t Value);
  int32_t RecordCount() override;
  int32_t GetRecNo() override;
  void SetRecNo(int32_t Value) override;
  bool IsSequenced() override;
  bool BookmarkValid(const TBookmark& Bookmark) override;
  int32_t CompareBookmarks(const TBookmark& B1, const TBookmark& B2) override;
  bool GetCurrentRecord(TRecordBuffer Buffer);
  void SetFiltered(bool Value) override;
  void SetOnFilterRecord(TFilterRecordEvent Handler) override;
  void Post() override;
  void Cancel() override;

  // Filters, search, selections and expressions (CvxDataSetFilters.cpp).
  // The condition filter and the word filter are sent to the engine cursor;
  // they take effect while Filtered is set.
  const std::u16string& FilterW() const { return FFilterW; }
  void SetFilterW(const std::u16string& Value);
  // The platform's filter text and FilterW take the same route, so there is one filter text and
  // not two that could differ.
  void SetFilterText(const std::u16string& Value) override { SetFilterW(Value); }
  const std::u16string& WordFilter() const { return FWordFilter; }
  void SetWordFilter(const std::u16string& Value);
  void SetFilterOptions(TFilterOptions Value) override;
  // KeyFields ";"-separated; one value per field. False when nothing matches.
  bool Locate(const std::u16string& KeyFields, const std::vector<TParamValue>& KeyValues, TLocateOptions Options);
  // The values of the ";"-separated ResultFields of the matching record;
  // empty when nothing matches.
  std::vector<TParamValue> Lookup(const std::u16string& KeyFields, const std::vector<TParamValue>& KeyValues,
                                  const std::u16string& ResultFields);
  void ActivateSelection();
  void AddToSelection(int32_t RecordNo);
  void AddToSelection(const std::u16string& Filter);
  void RemoveFromSelection(int32_t RecordNo);
  void RemoveFromSelection(const std::u16string& Filter);
  void IntersectSelection(const std::u16string& Filter);
  bool IsSelected(int32_t RecordNo);
  void ClearSelection();
  // The value of Expression for the current record; null for types it does
  // not carry.
  TParamValue CalcExpression(const std::u16string& Expression);
  bool IsConditionValid(const std::u16string& Condition);
  // Sets Fields (comma text) to Expressions on the records matching Filter;
  // answers the engine's count.
  int32_t Replace(const std::u16string& Filter, const std::u16string& Fields, const std::u16string& Expressions);
  // The literal of Value in a condition on a column of Def's type; texts are
  // quoted with embedded quotes doubled, other values must convert to the
  // column's type (EDatabaseError when they do not).
  std::u16string ValueToLiteral(const TParamValue& Value, TCvxFieldDef& Def);
  // Exports every record into FileName in Format; answers the records moved.
  int32_t SaveToFile(const std::u16string& FileName, TCvxTableFormat Format);

  void AppendCopy();
  void WriteRecord();
  void BeginStoredProcedure();
  // Tells the attached controls that the record changed, so that they draw it again; it does not
  // itself read the record from the engine.
  void Invalidate() { DataEvent(deRecordChange); }
  void LinkBlob(TField& Field, const std::u16string& FileName);
  std::u16string GetLinkedBlobFileName(TField& Field);
  int32_t GetLinkData(TField& Field);
  void SetLinkData(TField& Field, int32_t RecordId);
  int16_t GetEnumValue(int16_t FieldNo, const std::u16string& EnumStr);

  bool GetFieldData(TField& Field, void* Buffer) override;
  void SetFieldData(TField& Field, const void* Buffer) override;
  std::unique_ptr<TBlobStream> CreateBlobStream(TField& Field, TBlobStreamMode Mode) override;

  // Blob cache (used by the blob stream).
  std::string GetBlobData(TField& Field, TRecordBuffer Buffer);
  // The blob cache belongs to a record buffer, not to the data set as a whole, because several
  // buffers can hold different records at once. Pass the buffer whose record is meant.
  bool IsBlobModified(TField& Field, TRecordBuffer Buffer);
  void StoreBlob(TField& Field, TRecordBuffer Buffer, std::string Bytes);
  void WriteBlobCache(TField& Field, TRecordBuffer Buffer, int32_t Count, const void* Source, int64_t Position);
  void SetBlobModified(TField& Field, TRecordBuffer Buffer);
  // Frees the buffer's entry in the slot lists. It has to happen before the buffer's memory goes,
  // since the slot number is stored there and an unreleased slot would stay marked as used.
  void ReleaseBlobSlot(TRecordBuffer Buffer);
  void ReleaseRelations(TRecordBuffer Buffer);
  TRelations& GetRelations(TField& Field, TRecordBuffer Buffer);
  TRecordBuffer ActiveRecordBuffer();
  void FieldChanged(TField& Field);
  void NotifyRecordMoved(int32_t NewNo, int32_t OldNo);
  void CheckResult(int32_t Code, const std::string& Context);
  // Does not look for the database: before ConnectDatabase has found one the answer is 0, the
  // value for no session.
  int16_t SessionHandle() const { return FDatabase ? FDatabase->Handle() : 0; }
  TCvxFieldDef* FieldDefOf(TField& Field);

  bool ResolveAlways = false;
  bool FCacheBlobs = true;
  TCvxFilterMethod FilterMethod = tfeDefault;
  TResolveLinkEvent OnResolveLink;
  TCvxWriteFieldErrorEvent OnWriteFieldError;
  TCvxProgressEvent OnProgress;

  // Bridges the two list styles in use: field lists such as those of Locate are separated by
  // semicolons, while Replace takes comma text.
  static std::u16string SemicolonToCommaList(const std::u16string& Text);
  static std::u16string IndexSpecText(const std::u16string& Fields, uint8_t Options, const std::u16string& DescFields);

 protected:
  // Does nothing at this level, which leaves FTableHdl at 0 and the cursor closed. A descendant
  // overrides it to obtain its cursor, as TCvxTable does.
  virtual void OpenTableHandle() {}
  std::u16string ReadValueText(TField& Field, TRecordBuffer Buffer);
  // -1 stands for not counted yet. It cannot be 0, because a filter that matches nothing has a
  // real count of 0. Anything that changes the filtered set must call this, or the old count stays
  // in use.
  void ResetFilteredCount() { FFilteredRecordCount = -1; }
  void ConnectDatabase();
  // The database component found by ConnectDatabase (nil before).
  TCvxDatabase* ConnectedDatabase() const { return FDatabase; }
  // Clears the borrowed pointer without closing anything. The stored database name remains, so a
  // later ConnectDatabase has something to search by.
  void ForgetDatabase() { FDatabase = nullptr; }
  std::u16string DatabaseDirectory();
  // KeyIndex picks the buffer that the following field assignments go to. Clear decides whether it
  // starts empty or keeps its earlier values, which is the whole difference between the Set and
  // Edit methods of the table.
  void EnterKeyState(TKeyIndex KeyIndex, bool Clear);
  TRecordBuffer KeyBuffer(TKeyIndex Index) { return FKeyBuffers[Index]; }
  // The three key buffers are null until this has run, so KeyBuffer gives nothing usable before
  // it. FreeKeyBuffers is its counterpart.
  void AllocKeyBuffers();
  void FreeKeyBuffers();
  void SetToRecordNo(int32_t No);
  virtual void ApplyFilter(const std::u16string& Filter, const std::u16string& WordFilter, TFilterOptions Options);
  // Sends the word filter with the condition filter, before it takes effect.
  virtual void SendWordFilter(const std::u16string& /*Filter*/, const std::u16string& /*WordFilter*/) {}
  // Sends the filters only when they are stale. The flag is not set here, so ApplyFilter or its
  // caller has to use MarkFilterUpdated, or each call sends them again.
  void UpdateFilter() { if (!FFilterUpdated) ApplyFilter(FFilterW, FWordFilter, FilterOptions()); }
  // Sends nothing by itself; the next UpdateFilter does the work, so several changes in a row cost
  // one transfer.
  void MarkFilterStale() { FFilterUpdated = false; }
  void MarkFilterUpdated() { FFilterUpdated = true; }
  bool FindRecord(bool Restart, bool GoForward) override;
  int32_t MoveWithFilter(int32_t Delta, bool Restart, bool UseMarks);
  bool LocateRecord(const std::u16string& KeyFields, const std::vector<TParamValue>& KeyValues, bool Position,
                    TLocateOptions Options);
  // The one-entry table list of the expression functions.
  const int16_t* HandleList() const { return &FTableHdl; }
  int16_t FRecordSize = 0;
  // HandleList gives out the address of this member as a table list, so such a list holds exactly
  // one handle and shows the current value even after the cursor was reopened.
  int16_t FTableHdl = 0;
  // TCvxTable keeps a level of its own in FTableLevel6, and that one is what its TableLevel
  // returns.
  int32_t FTableLevel = 6;
  bool FCanModify = false;
  TOutOfTableState FOutOfTableState = ootNone;
  friend class TCvxDatabase;
  TKeyIndex FCurrentKeyIndex = kiLookup;

  // Buffers are raw memory laid out by this class, so each one has to be given back through
  // FreeRecordBuffer, which also has the slots of cached blobs and relations to think of.
  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& Buffer) override;
  void InternalInitRecord(TRecordBuffer Buffer) override;
  TGetResult GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) override;
  void InternalOpen() override;
  void InternalClose() override;
  // The same rule as for the session: a positive handle means open, while 0 or a negative result
  // means closed.
  bool IsCursorOpen() override { return FTableHdl > 0; }
  void InternalInitFieldDefs() override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalSetToRecord(TRecordBuffer Buffer) override;
  void InternalGotoBookmark(const TBookmark& Bookmark) override;
  void InternalRefresh() override;
  void InternalInsert() override;
  void InternalEdit() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalAddRecord(TRecordBuffer Buffer, bool Append) override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer Buffer) override;
  void SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) override;
  void GetBookmarkData(TRecordBuffer Buffer, uint8_t* Data) override;
  void SetBookmarkData(TRecordBuffer Buffer, const uint8_t* Data) override;
  bool GetCanModify() override { return FCanModify; }
  std::unique_ptr<TField> CreateField(TFieldType Type) override;

 private:
  // Moves the engine cursor to Value with Move (by record or sequence number)
  // and shows that record; a number the table lacks raises.
  void GotoNumber(int32_t Value, int32_t (*Move)(int16_t, int32_t));
  // Loaded separates a value not read yet from a blob that really is empty, as Bytes is empty in
  // both cases. Modified marks values that still have to be written when the record is posted.
  struct TBlobEntry { std::string Bytes; bool Loaded = false; bool Modified = false; };
  TGetResult Fetch(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck);
  // Whether the filter handler accepts the record in Buffer.
  bool AcceptedByHandler(TRecordBuffer Buffer);
  void FillBuffer(TRecordBuffer Buffer);
  // This and the five accessors after it return references into the buffer's own bookkeeping area,
  // so assigning to the result changes the buffer. They depend on the layout offsets being set and
  // end with the buffer.
  int32_t& SeqNo(TRecordBuffer B) const;
  int32_t& RecNoOf(TRecordBuffer B) const;
  uint8_t& FlagOf(TRecordBuffer B) const;
  uint8_t& DeletedOf(TRecordBuffer B) const;
  // The buffer stores a slot number because raw memory cannot hold objects such as strings, whose
  // constructors and destructors would not run. The number leads to the entries in FBlobInfoList.
  int32_t& BlobSlotOf(TRecordBuffer B) const;
  int32_t& RelationSlotOf(TRecordBuffer B) const;
  // Create decides what happens when the buffer has no entry for the field yet. Without it the
  // result can be null, so test it.
  TBlobEntry* BlobEntry(TField& Field, TRecordBuffer Buffer, bool Create);
  std::string LoadBlob(TField& Field, TRecordBuffer Buffer);
  bool ReadFieldValue(TField& Field, void* Target, TRecordBuffer Buffer);
  void WriteFieldValue(TField& Field, const void* Buffer);
  // Success is reported through Resolved, apart from the record id, so the caller need not read a
  // failure out of the number.
  int32_t ResolveLinkText(TCvxFieldDef& Def, TField& Field, const std::u16string& Text, bool& Resolved);
  // No length is passed, so Target must have room for the column's whole text.
  bool ReadLinkText(TCvxFieldDef& Def, int32_t RecordId, char16_t* Target);
  void WriteRelations(TRecordBuffer Buffer);
  void WriteModifiedBlobs(TRecordBuffer Buffer);
  void CheckEditDataState();
  // Calculated and lookup fields of Buffer: cleared, the lookups filled,
  // then OnCalcFields.
  void CalculateFields(TRecordBuffer Buffer);
  void CalculateLookupField(TField& Field);
  void WriteCalculatedField(TField& Field, const void* Buffer);

  int16_t FBlobCacheOfs = 0;
  int16_t FRecInfoOfs = 0;
  // Size of the whole buffer, with the bookkeeping behind the record, as opposed to FRecordSize
  // for the engine's part. As a signed 16-bit value it cannot exceed 32767.
  int16_t FRecBufSize = 0;
  // The outer index is the slot stored in a record buffer; the inner one selects the blob within
  // that record. Slots are reused, so the entries of an earlier record must be gone before a slot
  // is given out again.
  std::vector<std::vector<TBlobEntry>> FBlobInfoList;
  std::vector<std::vector<std::unique_ptr<TRelations>>> FRelationInfoList;
  // Tell which slots are taken, parallel to the two lists above; a flag and its list entry must
  // change together.
  std::vector<bool> FBlobSlotUsed, FRelationSlotUsed;
  int32_t FFilteredRecordCount = -1;
  std::u16string FFilterW, FWordFilter;
  // Starts out false, so the first UpdateFilter sends the filters even if nobody changed them.
  bool FFilterUpdated = false;
  TCvxFieldDefs FFieldDefsCvx;
  TCvxForeignKeyDefs FForeignKeyDefs;
  TRecordBuffer FFilterBuffer = nullptr;
  std::vector<uint8_t> FFieldBuffer;
  int32_t FCopyBaseRecordNo = 0;
  std::u16string FDatabaseName;
  // Borrowed, and null until ConnectDatabase has found the component. The database has to make its
  // data sets forget it before it goes away.
  TCvxDatabase* FDatabase = nullptr;
  TRecordBuffer FKeyBuffers[3] = {nullptr, nullptr, nullptr};
};

// ---- Table component

class TCvxTable : public TCvxDataSet {
 public:
  TCvxTable();
  ~TCvxTable() override;

  const std::u16string& TableName() const { return FTableName; }
  void SetTableName(const std::u16string& Value);
  const std::u16string& IndexName() const { return FIndexName; }
  void SetIndexName(const std::u16string& Value);
  const std::u16string& IndexFieldNames() const { return FIndexFieldNames; }
  void SetIndexFieldNames(const std::u16string& Value);
  int32_t TableLevel() const { return FTableLevel6; }
  void SetTableLevel(int32_t Value);
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value);
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value);
  bool Exists();
  std::u16string TableFileName();
  std::u16string ShortName() const;
  // Not the same as Handle: the relation is the engine's opened table, while Handle is the cursor
  // on it. Engine functions take one or the other, and both are int16_t, so the compiler does not
  // notice a mix-up.
  int16_t RelationHandle() const { return FRltnHdl; }
  // Gives out the list itself. Changing it alters the definitions, not the indexes of an existing
  // table; that takes AddIndex, DeleteIndex or AlterTable.
  std::vector<TIndexDef>& IndexDefs() { return FIndexDefs; }
  TCvxFulltextIndexDefs& FulltextIndexDefs() { return FFulltextIndexDefs; }
  // Check constraints: display name and condition text.
  struct TCheckConstraint { std::u16string Name, Condition; };
  std::vector<TCheckConstraint>& Constraints() { return FChecks; }

  int32_t Capacity = 10000000;
  std::u16string Collation, LangDriver, Password;
  TCvxEncryptionMethod EncryptionMethod = temNone;
  bool StoreDefs = false;
  TCvxFlushMode FlushMode = tfmDefault;
  TCvxTableOpenMode OpenMode = tomDefault;

  void CreateTable();
  void DeleteTable();
  void RenameTable(const std::u16string& NewTableName);
  void EmptyTable();
  void DeleteAll();
  void AddIndex(const std::u16string& Name, const std::u16string& Fields, uint8_t Options,
                const std::u16string& DescFields = {});
  void DeleteIndex(const std::u16string& Name);
  void UpdateIndex(const std::u16string& Name);
  void UpdateIndexDefs();
  std::vector<std::u16string> GetIndexNames();
  void SetNextAutoIncValue(int16_t FieldNo, int32_t Value);
  // Each lock needs an UnlockTable with the same LockType.
  void LockTable(TCvxLockType LockType);
  void UnlockTable(TCvxLockType LockType);
  void GetUsage(TCvxTableUsage& TableUsage);

  // The six Set and Edit methods share one path and differ in the buffer and in whether it is
  // emptied. For a search, call SetKey, assign the key fields, then call GotoKey or GotoNearest;
  // EditKey changes single values of the previous key.
  void SetKey() { EnterKeyState(kiLookup, true); }
  void EditKey() { EnterKeyState(kiLookup, false); }
  void SetRangeStart() { EnterKeyState(kiRangeStart, true); }
  void EditRangeStart() { EnterKeyState(kiRangeStart, false); }
  void SetRangeEnd() { EnterKeyState(kiRangeEnd, true); }
  void EditRangeEnd() { EnterKeyState(kiRangeEnd, false); }
  // Takes no values: it uses what was assigned after SetRangeStart and SetRangeEnd, so those steps
  // come first. SetRange does it all in one call.
  void ApplyRange();
  void CancelRange();
  void SetRange(const std::vector<std::u16string>& StartValues, const std::vector<std::u16string>& EndValues);
  void GotoCurrent(TCvxTable& Table);
  bool GotoKey();
  // Takes the values directly, with no SetKey and field assignments beforehand. Like GotoKey it
  // answers whether the key was found, whereas the two Nearest methods return nothing.
  bool FindKey(const std::vector<std::u16string>& KeyValues);
  void GotoNearest();
  void FindNearest(const std::vector<std::u16string>& KeyValues);
  // Restructures the open table to the current definitions; the data set
  // is open again afterwards, also when the engine refused.
  void AlterTable();
  // The same operation as AlterTable, so definitions that were changed but not applied yet take
  // effect in the table here as well.
  void RepairTable() { AlterTable(); }
  // Gives the same answer as MasterSource; both read the data source kept in the master link.
  TDataSource* GetDataSource() const { return FMasterLink.DataSource(); }
  void DefChanged() { StoreDefs = true; }

  // Master/detail: the detail shows the records whose DetailFields equal
  // the master's MasterFields (";"-separated), or, between two engine
  // tables without field names, the records the engine's link model joins.
  void SetMasterSource(TDataSource* Value);
  TDataSource* MasterSource() const { return FMasterLink.DataSource(); }
  void SetMasterFields(const std::u16string& Value);
  void SetDetailFields(const std::u16string& Value);
  std::u16string GetMasterFields();
  // Assigning these strings directly runs no setter code; use SetMasterFields and SetDetailFields
  // when the link should follow the change.
  std::u16string MasterFields, DetailFields;
  // The engine's link text of a link-model master/detail pair.
  static std::u16string LinkText(const std::u16string& DetailTable, const std::u16string& DetailFields,
                                 const std::u16string& MasterTable, const std::u16string& MasterFields);

  // Full-text: the keyword table of the level-1-to-3 scheme, the index the
  // word filter of levels 4 to 6 uses, and their maintenance.
  TCvxTable* FullTextTable = nullptr;
  std::u16string FulltextIndexName;
  void AddFulltextIndex(const std::u16string& Fields, const std::u16string& RelationField,
                        const std::u16string& CounterIndexFileName, int32_t Limit);
  // Belongs to the keyword-table scheme. The overload with just a name, further down, serves the
  // named indexes, so the argument list decides which scheme is maintained.
  void UpdateFulltextIndex(const std::u16string& Fields, const std::u16string& RelationField,
                           const std::u16string& CounterIndexFileName, int32_t Limit);
  // The parameter hides the member of the same name inside this method, so the index to delete is
  // the one passed, not the one the word filter uses.
  void DeleteFulltextIndex(const std::u16string& FulltextIndexName);
  void AddFulltextIndex2(const std::u16string& Name, const std::u16string& Fields, const std::u16string& Dictionary,
                         const std::u16string& AdditionalSeparators);
  void UpdateFulltextIndex(const std::u16string& Name);

  // Imports the records of ASource in AMode; answers the records moved.
  int32_t BatchMove(TDataSet& ASource, TCvxBatchMode AMode);

 protected:
  void OpenTableHandle() override;
  void InternalOpen() override;
  void InternalClose() override;
  void InternalInsert() override;
  void SendWordFilter(const std::u16string& Filter, const std::u16string& WordFilter) override;

 private:
  // Master/detail links and full-text work (CvxTableLinks.cpp).
  void RebuildMasterLink();
  // There are two ways to join the tables. LinkByCondition compares named fields and needs nothing
  // special of the master; LinkByModel takes a TCvxTable because the engine itself joins the two
  // cursors.
  void LinkCursor();
  void LinkByCondition();
  void LinkByModel(TCvxTable& Master);
  void MasterChanged();
  void MasterDisabled();
  std::u16string ModelLinkText(TCvxTable& Master);
  std::u16string RecordIdColumn(TCvxTable& Table);
  void FillLinkFields(TCvxTable& Master);
  void SendKeywordFilter(const std::u16string& Filter, const std::u16string& WordFilter);
  // Holds everything the engine needs to create or restructure a table and owns the arrays.
  // Pointers to their elements should be taken after the lists are complete, since a growing
  // vector moves its elements, and the object must outlive the engine call.
  struct TSpecs {
    // Value-initialised, so members not filled in later do not hold leftover memory.
    TCvxTableInfo Info{};
    std::vector<TCvxFieldSpec> Fields;
    std::vector<TCvxKeySpec> Keys;
    std::vector<TCvxCheckSpec> Checks;
    std::vector<TCvxIntegrityRuleSpec> Rules;
  };
  void BuildSpecs(TSpecs& Specs);
  // Works on specifications that are already filled, so it comes after BuildSpecs.
  void TranslateFormulas(TSpecs& Specs, int32_t CurrentLevel);
  int16_t OpenTableRelation();
  void ApplyIndexName();
  void ApplyIndexFieldNames();
  void ReadIndexDefs();
  void ReadOtherDefs();
  void CreateIndex(int16_t Rltn, const TIndexDef& Def);
  std::u16string KeyFieldsOfIndex();
  // Defined outside this header, so usable only where its definition is visible.
  template <class F>
  void WithOpenCursor(F&& Body);
  std::string TableNameText() const;

  std::u16string FTableName, FIndexName, FIndexFieldNames;
  int32_t FTableLevel6 = 6;
  bool FExclusive = false, FReadOnly = false;
  // The relation behind the cursor; 0 means none is open. It is separate from FTableHdl, and
  // closing the table has to deal with both.
  int16_t FRltnHdl = 0;
  std::vector<TIndexDef> FIndexDefs;
  std::vector<TCheckConstraint> FChecks;
  TCvxFulltextIndexDefs FFulltextIndexDefs;
  // Adds one flag to the platform's master link, so the kind of link is stored with the link
  // itself.
  class TCvxMasterDataLink : public TMasterDataLink {
   public:
    bool FIsAdlLink = false;
  };
  TCvxMasterDataLink FMasterLink;
  bool FLinked = false, FModelLinked = false;
  // The keyword table AddFulltextIndex made, when the caller gave none.
  std::unique_ptr<TCvxTable> FOwnedKeywords;
  // Serves both kinds of key search: Exact asks for the key itself, otherwise the nearest position
  // will do. Context goes into the error text when the engine reports a failure.
  int32_t LocateKey(bool Exact, int16_t Count, const char* Context);
  void AssignKeyValues(const std::vector<std::u16string>& KeyValues);
};

// ---- Field classes and blob stream

class TCvxBlobStream : public TStream {
 public:
  // Keeps a reference to Field and the buffer in FBuffer, so the stream is tied to one record.
  // Release it before the data set moves on or the field is destroyed.
  TCvxBlobStream(TField& Field, TBlobStreamMode Mode);
  ~TCvxBlobStream() override;
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, int Origin) override;
  int32_t ReadWideString(std::u16string& Buffer, int32_t Count);
  TCvxBlobFormat Format() const { return FFormat; }
  void SetFormat(TCvxBlobFormat Value) { FFormat = Value; }
  bool Embedded() const { return FEmbedded; }
  void SetEmbedded(bool Value) { FEmbedded = Value; }

 private:
  int64_t ValueSize();
  TCvxDataSet* FDataSet;
  TField& FField;
  TRecordBuffer FBuffer;
  // The stream starts out read-only and unopened, so writing is possible only after the
  // constructor has allowed it for the given mode.
  bool FReadOnly = true, FOpened = false, FModified = false;
  int64_t FStartPos = 0, FPosition = 0;
  TCvxBlobFormat FFormat = tbfUnknown;
  bool FEmbedded = true;
};

// Adds access as a 64-bit integer to a text column, so the number is converted from and to text on
// the way. TCvxWideStringField does the same for wide text.
class TCvxStringField : public TStringField {
 public:
  TCvxStringField(TDataSet* D, TFieldType T) : TStringField(D, T) {}
  int64_t AsLargeInt() override;
  void SetAsLargeInt(int64_t Value) override;
};
class TCvxWideStringField : public TWideStringField {
 public:
  TCvxWideStringField(TDataSet* D, TFieldType T) : TWideStringField(D, T) {}
  int64_t AsLargeInt() override;
  void SetAsLargeInt(int64_t Value) override;
};
// Changes no behaviour; it gives the column a class of this component set and, unlike the others,
// fixes the field type instead of taking one.
class TCvxLargeIntField : public TLargeintField {
 public:
  explicit TCvxLargeIntField(TDataSet* D) : TLargeintField(D) {}
};
class TCvxBlobField : public TBlobField {
 public:
  TCvxBlobField(TDataSet* D, TFieldType T) : TBlobField(D, T) {}
  // Wide memos go through the wide reader, while the other blob types keep the platform's
  // conversion. Reading and writing must branch on the same type, or a text would not come back as
  // it was stored.
  std::u16string AsString() override {
    return DataType() == ftWideMemo ? AsWideString() : TBlobField::AsString();
  }
  void SetAsString(std::u16string_view Value) override {
    // The mirror of AsString: exactly ftWideMemo takes the wide path. A further wide blob type
    // would have to be added in both places.
    if (DataType() == ftWideMemo) SetAsWideString(Value);
    else TBlobField::SetAsString(Value);
  }
  // This pair can also be called directly, in which case the check for ftWideMemo made by AsString
  // and SetAsString does not apply.
  std::u16string AsWideString();
  void SetAsWideString(std::u16string_view Value);
};
