// The catalog's creation of tables from column, key, check, foreign-key and
// index definitions, of the relation tables of Relation columns and of
// temporary tables, and the deletion of tables with their files.
#include <algorithm>

#include "engine/foundation/CvxData.h"
#include "engine/foundation/CvxUtils.h"
#include "engine/storage/CvxFileNames.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxCatalog.h"
#include "engine/tables/CvxCatalogImpl.h"
#include "engine/tables/CvxRelationIndex.h"
#include "platform/os/OsRandom.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/Unicode.h"

using namespace CvxCatalogImpl;

namespace {

// Builds a table object in memory, registers it in a relation slot, completes its definitions
// there, writes its files and frees the slot, so a created table is left closed. CreateTable
// checks the arguments and adds the columns, DefineTable does the steps that need the slot number,
// and CreateRelTable calls back into CreateTable for a relation table. Temporary tables take the
// same path under random names and are then opened. Deletion collects the file names while the
// table is open, closes it, and only then removes the files. Failures come back as negative
// results.
constexpr int32_t kMaxRelationColumns = 10;
// Becomes the capacity of the table, from which DefineTable has the page size of new index files
// calculated.
constexpr int32_t kTempTableCapacity = 1000000;
constexpr uint16_t kTempTableRights = CVX_RIGHTS_EXCLUSIVE | tarAppend | tarIndex;
constexpr int32_t kTempNameLetters = 8;
// A clash of random names is rare; a failure that repeats this often is not one.
constexpr int32_t kTempNameAttempts = 100;
// Random bytes of the key of enciphered temporary tables, as hex text.
constexpr int32_t kTempKeyBytes = 16;

// The extension includes its dot, so "dir/orders.abc" gives "orders.abc", ten characters less
// four, and thus "orders".
std::u16string BaseNameOf(const std::u16string& Path) {
  const std::u16string Name = FileNamePart(Path);
  return Name.substr(0, Name.size() - ExtensionPart(Name).size());
}

// An empty extension passes because TableFilePath appends the right one later. Level 6 knows one
// extension; the lower levels accept either of two.
bool IsAcceptedExtension(const std::u16string& Ext, int16_t Level) {
  if (Ext.empty()) return true;
  if (Level == 6) return SameText(Ext, CvxFileExt(TCvxFileKind::Table, 6));
  return SameText(Ext, CvxFileExt(TCvxFileKind::Table, 5)) || SameText(Ext, CvxFileExt(TCvxFileKind::Table, 5, true));
}

// The specification text and the parameter AddColumn takes for a column.
void ColumnArguments(const TCvxColumnDef& Col, std::u16string& Specification, int32_t& Parameter) {
  // Cleared first, so that types without arguments, and definitions of an unexpected class, yield
  // an empty text and zero.
  Specification.clear();
  Parameter = 0;
  switch (Col.ColumnType()) {
    case ctString:
    case ctWideString:
    case ctMemo:
    case ctWideMemo:
      if (auto* Text = dynamic_cast<const TCvxTextColumnDef*>(&Col)) {
        Specification = Text->CollationName();
        // Memo types pass only their collation; a maximum length exists for the two string types
        // alone.
        if (Col.ColumnType() == ctString || Col.ColumnType() == ctWideString) Parameter = Text->MaxLen();
      }
      break;
    case ctFloat:
      if (auto* Number = dynamic_cast<const TCvxNumberColumnDef*>(&Col)) Parameter = Number->Scale();
      break;
    case ctEnum:
      if (auto* Enum = dynamic_cast<const TCvxEnumColumnDef*>(&Col)) Specification = Enum->CalcEnumValueList(u',');
      break;
    case ctRecordId:
      if (auto* Id = dynamic_cast<const TCvxRecordIdColumnDef*>(&Col)) {
        Specification = Id->IndexSpec;
        Parameter = Id->StartValue;
      }
      break;
    case ctLink:
    case ctRelation:
      // For a Relation column CreateTable keeps this text too, as the linked table of the relation
      // table to be made.
      if (auto* Adl = dynamic_cast<const TCvxAdlColumnDef*>(&Col)) Specification = Adl->LinkedTable;
      break;
    case ctTime:
      if (auto* Time = dynamic_cast<const TCvxTimeColumnDef*>(&Col)) Parameter = Time->Precision();
      break;
    default: break;
  }
}

// CreateTable passes over columns of these types without an error, so the new table can have fewer
// columns than the definitions given.
bool IsSkippedColumnType(TCvxColumnType Type) { return Type == 14 || Type == 15 || Type > ctBinary; }

// DefineTable fills in names and index definitions, so it works on clones and the caller's
// definitions stay unchanged. A null source adds nothing.
void CloneDefs(const TCvxNamedDefs* Source, TCvxNamedDefs& Target) {
  if (!Source) return;
  for (int32_t i = 0; i < Source->Count(); ++i) Target.Add(Source->GetItem(i)->Clone());
}

// Whether a definition before position Index has the same (non-empty) name.
bool IsNamedEarlier(const TCvxNamedDefs& Defs, int32_t Index) {
  // Unnamed definitions never clash. Looking only at earlier positions means that the second of
  // two equal names is the one reported.
  const std::u16string& Name = Defs.GetItem(Index)->Name();
  if (Name.empty()) return false;
  for (int32_t i = 0; i < Index; ++i)
    if (SameText(Defs.GetItem(i)->Name(), Name)) return true;
  return false;
}

// A relation table still to be made, remembered until the owner's own files exist.
struct TRelationColumn {
  std::u16string LinkedTable;
  std::u16string RelTableName;
};

// Engine message "%s".
constexpr uint16_t kMessageCode = 135;
// The longest name of a file in a folder, in bytes of its UTF-8 form.
constexpr size_t kMaxFileNameBytes = 255;

// Whether every file of a table named TableName fits a file name: the
// longest is the file of an index, the table's name, "!", an index name of
// the longest length and the extension.
bool FitsFileNames(const std::u16string& TableName, int16_t Level) {
  // The limit counts UTF-8 bytes, not characters: a letter outside ASCII takes two or more bytes,
  // so such names reach 255 sooner.
  const std::u16string Longest = CvxTablePartFileName(
      TableName, std::u16string(CVX_MAX_INDEX_NAME_LENGTH, u'x'), CvxFileExt(TCvxFileKind::Index, Level));
  return Utf16ToUtf8(Longest).size() <= kMaxFileNameBytes;
}

}  // namespace

std::u16string TCvxCatalog::TableFilePath(const std::u16string& StoragePath, int16_t Level) const {
  // A bare name is resolved by the data file system, whose base is the
  // database (its directory, or the container's root); a path with a
  // directory part stays as given.
  if (!ExtensionPart(StoragePath).empty()) return StoragePath;
  return StoragePath + CvxFileExt(TCvxFileKind::Table, Level);
}

int16_t TCvxCatalog::CreateTable(const std::u16string& StoragePath, const std::u16string& Collation,
                                 TCvxEncryptionMethod EncryptionMethod, const std::u16string& Key, int16_t Level,
                                 int32_t Capacity, const TCvxColumnDefs* ColumnDefs, const TCvxNamedDefs* KeyDefs,
                                 const TCvxNamedDefs* CheckDefs, const TCvxNamedDefs* ForeignKeyDefs,
                                 const TCvxNamedDefs* IndexDefs, TRelFieldsMode RelFieldsMode,
                                 TCvxBaseTable* BaseRelation) {
  // Out-of-range levels mean the newest one: CreateAndOpenTempTable passes 0 and gets a level 6
  // table.
  if (Level < 1 || Level > 6) Level = 6;
  if (!ColumnDefs || ColumnDefs->Count() == 0) return FServices->SetLastError(117, {StoragePath, u"No columns"});
  if (!IsAcceptedExtension(ExtensionPart(StoragePath), Level)) return FServices->SetLastError(58, {StoragePath});
  const std::u16string TableName = BaseNameOf(StoragePath);
  // Up to level 3 the name must be a valid identifier unless it starts with "~". The test for an
  // empty name comes first, which makes reading TableName[0] valid.
  if (TableName.empty() || (Level <= 3 && CheckIdentifierName(TableName) != 0 && TableName[0] != u'~'))
    return FServices->SetLastError(173, {TableName});
  if (!FitsFileNames(TableName, Level))
    return FServices->SetLastError(
        kMessageCode, {kqFormat(u"The table name \"%s\" is too long for the names of its files", {TableName})});
  // This looks at tables that hold a slot in the catalog, not at files on disk.
  if (FindRltnIdx(TableName) != 0) return FServices->SetLastError(35, {TableName});
  uint32_t LocaleId = 0;
  TStrCmpOptions CmpOptions{};
  if (!ParseCollationName(Collation, LocaleId, CmpOptions)) return FServices->SetLastError(138, {Collation});

  // The reference stays usable after Owned is moved into AddRelation, because the catalog then
  // holds the object. It must not be used once FreeRelation has run, nor when AddRelation fails.
  auto Owned = std::make_unique<TCvxBaseTable>(FServices);
  TCvxBaseTable& Table = *Owned;
  Table.SetCatalog(this);
  Table.SetLevel(Level);
  Table.SetCapacity(Capacity);
  Table.SetCollationName(Collation);
  Table.SetFileName(TableFilePath(StoragePath, Level));

  std::vector<TRelationColumn> RelationColumns;
  int16_t Result = 0;
  for (int32_t i = 0; i < ColumnDefs->Count() && Result >= 0; ++i) {
    const TCvxColumnDef& Col = *ColumnDefs->GetColumnDef(i);
    if (IsSkippedColumnType(Col.ColumnType())) continue;
    std::u16string Specification;
    int32_t Parameter = 0;
    ColumnArguments(Col, Specification, Parameter);
    if (Col.ColumnType() == ctRelation) {
      const std::u16string RelTableName = Table.CalcRelTableFileName(Col.Name);
      if (!BaseRelation || !BaseRelation->HasRelTable(RelTableName)) {
        // Only relation tables that BaseRelation does not already have are counted, so the
        // eleventh new one ends the creation. Nothing has been written at this point, and Owned
        // still destroys the table object.
        if (static_cast<int32_t>(RelationColumns.size()) == kMaxRelationColumns) return -73;
        RelationColumns.push_back({Specification, RelTableName});
      }
    }
    // The stored form keeps the syntax: "@" marks a procedural text above level 4.
    const std::u16string Formula =
        Col.Calculation() ? TCvxServices::GetCalculationDef(*Col.Calculation(), Level) : std::u16string();
    Result = Table.AddColumn(Col.Name, static_cast<int8_t>(Col.ColumnType()), Parameter,
                             static_cast<uint16_t>(Col.Options), Specification, Formula);
  }
  if (Result < 0) return Result;

  Table.ScanColumnDefs();
  Table.OpenForTranslate();
  // Calculations and check conditions are prepared against a slot number, so the table has to be
  // registered before DefineTable can run.
  const TCvxRltnIdx RltnIdx = AddRelation(std::move(Owned));
  if (RltnIdx < 0) return RltnIdx;

  // A failed create removes what it made, never a table that was there.
  TkqFileSystem* Fs = FServices->DetermineFileSystem(DirectoryPart(Table.FileName()));
  // Has to be asked before DefineTable, whose NewFile call would make the answer meaningless.
  const bool Existed = Fs && Fs->FileExists(Table.FileName());
  TCvxNamedDefs Keys, Checks, ForeignKeys;
  CloneDefs(KeyDefs, Keys);
  CloneDefs(CheckDefs, Checks);
  CloneDefs(ForeignKeyDefs, ForeignKeys);
  // A table that needs new relation tables must have a record id column; without one the creation
  // stops before any file is made.
  if (!RelationColumns.empty() && !Table.ColumnDefs().FindFirst(ctRecordId))
    Result = FServices->SetLastError(64, {Table.Name()});
  else
    Result = DefineTable(Table, RltnIdx, EncryptionMethod, Key, Keys, Checks, ForeignKeys, IndexDefs);
  // Runs after a failure as well, so translation mode is ended before the slot is freed.
  Table.CloseForTranslate();
  CheckFiles(1);

  // A table built to replace BaseRelation takes its name in the end: its
  // relation tables are named for and linked to that name.
  const std::u16string OwnerBase = BaseNameOf(BaseRelation ? BaseRelation->FileName() : Table.FileName());
  // The owner's files exist by now. If a relation table fails, Result turns negative and the
  // clean-up below also removes the new owner's files.
  if (Result >= 0 && RelFieldsMode != rfmNone)
    for (const TRelationColumn& Rel : RelationColumns)
      if ((Result = CreateRelTable(Table, OwnerBase, Rel.LinkedTable, Rel.RelTableName)) < 0) break;
  std::vector<std::u16string> Made;
  // The names must be taken while the table object still exists; the files are deleted only after
  // FreeRelation has let go of it.
  if (Result < 0 && !Existed) Table.GetFileNames(Made);
  FreeRelation(RltnIdx);
  for (const std::u16string& File : Made)
    if (Fs && Fs->FileExists(File)) Fs->DeleteFile(File);
  return Result;
}

// Steps of the creation while the new table is in translation mode in its
// slot: id index, calculations, keys, checks, foreign keys, encryption, the
// files and the indexes.
int16_t TCvxCatalog::DefineTable(TCvxBaseTable& Table, TCvxRltnIdx RltnIdx, TCvxEncryptionMethod EncryptionMethod,
                                 const std::u16string& Key, TCvxNamedDefs& Keys, TCvxNamedDefs& Checks,
                                 TCvxNamedDefs& ForeignKeys, const TCvxNamedDefs* IndexDefs) {
  // One holder serves all calculations below. Only a candidate key takes the result over; for the
  // id index and the foreign keys the calculation serves as a test of the columns.
  std::unique_ptr<TCvxSortDef> Def;
  if (Table.HasAuto() && !Table.IdIndexExpression().empty() &&
      CalcIndexDefinition(Table, Table.IdIndexExpression(), Table.IdUnique(), Def) < 0)
    return -CVX_INTERNAL_EXCEPTION;
  try {
    // The table numbers its columns from 1, while the definition lists count from 0. Prepare
    // reports errors by exception, which is turned into a result code here.
    for (int32_t c = 1; c <= Table.ColumnCount(); ++c)
      if (TCvxCalculation* Calc = Table.GetColumnDef(c)->Calculation()) Calc->Prepare(RltnIdx, 0);
  } catch (const ECvxEngine& E) {
    return FServices->SetLastError(E);
  }

  for (int32_t i = 0; i < Keys.Count(); ++i) {
    if (IsNamedEarlier(Keys, i)) return FServices->SetLastError(71, {Keys.GetItem(i)->Name()});
    auto* CandidateKey = static_cast<TCvxCandidateKeyDef*>(Keys.GetItem(i));
    if (const int16_t r = CalcIndexDefinition(Table, CandidateKey->ColumnNamesCvx(), true, Def); r < 0) return r;
    // At level 6 the columns of a primary key may not be null. Their definitions change after the
    // index definition was calculated from them, so it is calculated again below before the key
    // takes it.
    if (CandidateKey->IsPrimaryKey() && Table.Level() == 6) {
      for (int k = 0; k < CandidateKey->ColumnCount(); ++k) {
        const int32_t Index = Table.ColumnDefs().Find(CandidateKey->GetColumnName(k));
        if (Index >= 0) Table.ColumnDefs().GetColumnDef(Index)->SetNullable(false, Table.Level());
      }
      Table.ColumnDefChanged();
      if (const int16_t r = CalcIndexDefinition(Table, CandidateKey->ColumnNamesCvx(), true, Def); r < 0) return r;
    }
    CandidateKey->SetIndexDef(std::move(Def));
  }

  try {
    for (int32_t i = 0; i < Checks.Count(); ++i) {
      auto* Check = static_cast<TCvxCheckDef*>(Checks.GetItem(i));
      // The number is the position in the list, not a count of unnamed checks. With the names
      // "Check2" and empty, the second also becomes "Check2" and is refused as a duplicate; hence
      // the name is set before the test.
      if (Check->Name().empty()) Check->SetName(kqFormat(u"Check%d", {i + 1}));
      if (IsNamedEarlier(Checks, i)) throw TCvxRelation::RaiseEngineError(71, {Check->Name()});
      // The condition is prepared with a set holding just the new table's slot. Both this call and
      // the duplicate test above leave by exception into the same handler.
      if (Check->Condition()) Check->Condition()->Prepare(SingleRltnIdxSet(RltnIdx), RltnIdx, 0);
    }
  } catch (const ECvxEngine& E) {
    return FServices->SetLastError(E);
  }

  for (int32_t i = 0; i < ForeignKeys.Count(); ++i) {
    auto* ForeignKey = static_cast<TCvxForeignKeyDef*>(ForeignKeys.GetItem(i));
    if (ForeignKey->Name().empty()) ForeignKey->SetName(kqFormat(u"FK%d", {i + 1}));
    if (IsNamedEarlier(ForeignKeys, i)) return FServices->SetLastError(71, {ForeignKey->Name()});
    if (const int16_t r = CalcIndexDefinition(Table, ForeignKey->ColumnNamesCvx(), false, Def); r < 0) return r;
    TCvxRelation* Parent = FindRelation(ForeignKey->ParentTableName());
    if (!Parent) return FServices->SetLastError(88, {ForeignKey->ParentTableName()});
    // The parent's columns are tested as a unique index, unlike the child's columns, which may
    // repeat values.
    if (const int16_t r = CalcIndexDefinition(*Parent, ForeignKey->ParentColumnNamesCvx(), true, Def); r < 0) return r;
  }

  // With temDefault the table takes the database's method and key, and the Key argument is
  // ignored. Both must be set before NewFile writes the table.
  if (EncryptionMethod != temDefault) {
    Table.SetEncryptionMethod(EncryptionMethod);
    Table.SetKey(Key);
  } else {
    Table.SetEncryptionMethod(DbEncryptionMethod());
    Table.SetKey(GetKey());
  }
  TkqFileSystem* Fs = FServices->DetermineFileSystem(DirectoryPart(Table.FileName()));
  if (!Fs) return FServices->SetLastError(3, {Table.FileName()});
  if (const int16_t r = Table.NewFile(*Fs, Checks, Keys, ForeignKeys); r < 0) return r;

  for (int32_t i = 0; IndexDefs && i < IndexDefs->Count(); ++i) {
    auto* Given = static_cast<TCvxSortDef*>(IndexDefs->GetItem(i));
    // The calculation works on a fresh definition built from the given one, so the caller's index
    // definitions are not altered.
    TCvxSortDef Index(Given->Name(), Given->Source(), Given->IsUnique, Given->IsCalculated);
    if (CalcIndexDefinition(Table, Index) < 0 || Table.AddIndex(Index) < 0) return -CVX_INTERNAL_EXCEPTION;
  }
  Table.InitSystemIndexes(Keys);
  // Starting at -1 includes the index numbers below 1. Numbers without an index file, and files
  // already open, are passed over.
  for (int16_t No = -1; No <= Table.LastIndexNo(); ++No) {
    TCvxIndexFile* File = Table.GetIndexFile(static_cast<TCvxIndexNo>(No));
    if (!File || File->IsOpen) continue;
    const int16_t r =
        File->NewStorage(static_cast<uint16_t>(Table.Level()), File->CalcPageSizeForCapacity(Table.GetCapacity()));
    // NewStorage returns a negated error code while SetLastError takes the positive one: -3 is
    // reported as 3.
    if (r < 0) {
      FServices->SetLastError(static_cast<int16_t>(-r), {File->Name()});
      return -CVX_INTERNAL_EXCEPTION;
    }
  }
  // Written last, when the index files it belongs with have been created.
  Table.WriteIndNames(true);
  return 0;
}

// The relation table of a Relation column: two Link columns, the owner's
// (under OwnBase, the owner's base name) and the related table's, beside
// the owner's file.
int16_t TCvxCatalog::CreateRelTable(TCvxBaseTable& Table, const std::u16string& OwnBase,
                                    const std::u16string& LinkedTable, const std::u16string& RelTableName) {
  // "@" links a table to itself. For an owner "persons" the columns are then "O-persons" and
  // "R-persons"; the prefixes keep them apart.
  const std::u16string RelatedBase = LinkedTable == u"@" ? OwnBase : BaseNameOf(LinkedTable);
  const std::u16string Path = DirectoryPart(Table.FileName()) + RelTableName;
  TkqFileSystem* Fs = FServices->DetermineFileSystem(DirectoryPart(Path));
  if (Fs && Fs->FileExists(Path)) return FServices->SetLastError(72, {Path});
  const CvxData::TCvxDataType* LinkType = CvxData::TCvxDataType::GetDataType(ctLink, false, Table.Level());
  TCvxColumnDefs Columns;
  Columns.Add(std::make_unique<TCvxAdlColumnDef>(u"O-" + OwnBase, LinkType, 0, OwnBase));
  Columns.Add(std::make_unique<TCvxAdlColumnDef>(u"R-" + RelatedBase, LinkType, 0,
                                                 LinkedTable == u"@" ? OwnBase : LinkedTable));
  // The relation table gets ten times the owner's capacity, no encryption and an empty key, which
  // DeleteTable relies on when it opens one. Passing rfmNone keeps this nested call from making
  // further relation tables.
  return CreateTable(Path, Table.GetCollationName(), temNone, u"", Table.Level(), Table.GetCapacity() * 10,
                     &Columns, nullptr, nullptr, nullptr, nullptr, rfmNone, nullptr);
}

bool TCvxCatalog::HoldsEncipheredTable() const {
  // Empty slots and relations of other kinds fail the cast and are skipped. Every open base table
  // counts, whether or not the temporary table takes rows from it.
  for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i)
    if (auto* Table = dynamic_cast<TCvxBaseTable*>(GetRelation(i)); Table && Table->Active())
      if (TCvxEncryption* E = Table->Encryption(); E && E->ChangesData()) return true;
  return false;
}

const std::u16string& TCvxCatalog::TempTableKey() {
  // Made on first use and then kept, so the enciphered temporary tables of this catalog share one
  // key.
  if (FTempTableKey.empty()) {
    uint8_t Bytes[kTempKeyBytes];
    OsRandomBytes(Bytes, sizeof Bytes);
    for (const uint8_t B : Bytes) {
      // High four bits first: the byte 0xA7 becomes "a7", and 16 bytes give a key of 32
      // characters.
      FTempTableKey += u"0123456789abcdef"[B >> 4];
      FTempTableKey += u"0123456789abcdef"[B & 15];
    }
  }
  return FTempTableKey;
}

// A temporary table holds rows and values of the tables it is made from,
// so while one of them is enciphered, it is enciphered too.
TCvxRltnIdx TCvxCatalog::CreateAndOpenTempTable(const std::u16string& TableName, const TCvxColumnDefs& ColumnDefs) {
  std::u16string Dir = FServices->PrivateDir();
  if (!Dir.empty() && !IsDelimiter(Dir.back())) Dir += u'/';
  const bool Enciphered = HoldsEncipheredTable();
  const std::u16string Key = Enciphered ? TempTableKey() : std::u16string();
  std::u16string Path;
  // The starting value only lets the first pass run. Afterwards a new name is tried for these
  // three codes, such as -35 when the name already holds a slot; success or another error ends the
  // loop. After the last attempt its code is returned.
  int16_t r = -72;
  for (int32_t Attempt = 0; Attempt < kTempNameAttempts && (r == -72 || r == -35 || r == -3); ++Attempt) {
    Path = Dir + TableName + u"_";
    // Eight letters out of 26 allow about 209 billion names, so a second attempt is seldom needed.
    for (int32_t i = 0; i < kTempNameLetters; ++i) Path += static_cast<char16_t>(u'a' + OsRandom(26));
    r = CreateTable(Path, u"", Enciphered ? temRijndael : temDefault, Key, 0, kTempTableCapacity, &ColumnDefs,
                    nullptr, nullptr, nullptr, nullptr, rfmNone, nullptr);
  }
  if (r < 0) return r;
  // CreateTable leaves the table closed, so it is opened here with the same path and key. A result
  // of 0 counts as a failure too.
  const TCvxRltnIdx Idx = OpenTable(Path, Key, kTempTableRights, true, true, true);
  if (Idx <= 0) return -60;
  GetRelation(Idx)->Temporary = true;
  return Idx;
}

int16_t TCvxCatalog::DeleteTable(const std::u16string& TableName, const std::u16string& Key,
                                 TRelFieldsMode RelFieldsMode, const std::vector<int16_t>& RelFieldsToSave) {
  TCvxRltnIdx RltnIdx = FindRltnIdx(TableName);
  if (RltnIdx == 0) {
    // Key serves only to open the table; one that already holds a slot is used as it stands.
    RltnIdx = TryOpenTable(TableName, Key, 15, true, true);
    if (RltnIdx < 0) return RltnIdx;
  }
  return DeleteTable(RltnIdx, RelFieldsMode, RelFieldsToSave, true);
}

int16_t TCvxCatalog::DeleteTable(TCvxRltnIdx RltnIdx, TRelFieldsMode RelFieldsMode,
                                 const std::vector<int16_t>& RelFieldsToSave, bool Remove) {
  TCvxRelation* R = GetRelation(RltnIdx);
  auto* Table = dynamic_cast<TCvxBaseTable*>(R);
  // Reached for an empty slot as well as for a relation that is not a base table, hence the guard
  // around the name.
  if (!Table) return FServices->SetLastError(155, {R ? R->Name() : std::u16string()});
  if (InUse(RltnIdx) != 0) return FServices->SetLastError(175, {Table->Name()});
  if ((Table->Rights() & CVX_RIGHTS_EXCLUSIVE) == 0 && Table->BeginExclusive() < 0)
    return FServices->SetLastError(103, {Table->Name()});

  // Everything needed later is collected before the close, after which the table object may no
  // longer be used.
  std::vector<std::u16string> Files;
  Table->GetFileNames(Files);
  TkqFileSystem* Fs = Table->FileSystem();
  std::vector<std::u16string> RelTables;
  const std::u16string Dir = DirectoryPart(Table->FileName());
  // With rfmAll every relation table goes; in the other modes the column numbers in
  // RelFieldsToSave are spared. If columns 2 and 3 are Relation columns and the list holds 3, only
  // the table of column 2 is deleted.
  for (int16_t c = 1; RelFieldsMode != rfmNone && c <= Table->ColumnCount(); ++c)
    if (Table->GetDataType(c) == ctRelation &&
        (RelFieldsMode == rfmAll ||
         std::find(RelFieldsToSave.begin(), RelFieldsToSave.end(), c) == RelFieldsToSave.end()))
      RelTables.push_back(Dir + Table->CalcRelTableFileName(Table->GetFieldName(c)));
  if (RltnIdx > 2) RemoveTableRows(Table->StdName());

  Table->Temporary = false;
  // If the table can't be closed, its files stay where they are.
  if (const int16_t r = TryCloseRelation(RltnIdx, true, Remove); r < 0) return r;
  int16_t Result = 0;
  // A file that is missing is no error, and one that can't be deleted does not stop the rest;
  // Result keeps the last failure.
  for (const std::u16string& File : Files)
    if (Fs && Fs->FileExists(File) && !Fs->DeleteFile(File)) Result = FServices->SetLastError(155, {File});
  // These calls go by path, open the relation table with the empty key it was created with, and
  // pass rfmNone so that the deletion goes no deeper.
  for (const std::u16string& RelTable : RelTables)
    if (const int16_t r = DeleteTable(RelTable, u"", rfmNone, {}); r < 0) Result = r;
  return Result;
}
