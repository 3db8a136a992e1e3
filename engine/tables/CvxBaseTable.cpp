// The base table: definition, file names, creating, opening, setting up and
// closing a table.
#include "engine/tables/CvxBaseTable.h"

#include <algorithm>
#include <cassert>
#include <random>
#include <utility>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxDataString.h"
#include "engine/foundation/CvxUtils.h"
#include "engine/foundation/kqMemory.h"
#include "engine/foundation/kqStrUtils.h"
#include "engine/storage/CvxBPlusDataFile.h"
#include "engine/storage/CvxFileNames.h"
#include "engine/storage/CvxHeapDataFile.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"

namespace {

// Only A to Z are changed, by adding 32, so ".REL" becomes ".rel" while an accented letter stays
// as it is. The dot is part of the result, which lets callers compare it with literals such as
// u".rel" and with what CvxFileExt returns.
std::u16string LowerExt(const std::u16string& FileName) {
  std::u16string Dir, Base, Ext;
  SplitFileName(FileName, Dir, Base, Ext);
  for (auto& Ch : Ext)
    if (Ch >= u'A' && Ch <= u'Z') Ch = static_cast<char16_t>(Ch + 32);
  return Ext;
}

std::u16string DirOf(const std::u16string& FileName) {
  std::u16string Dir, Base, Ext;
  SplitFileName(FileName, Dir, Base, Ext);
  return Dir;
}

// The folder is kept and only the extension is cut, so the memo and blob names built from this
// land beside the table file.
std::u16string WithoutExt(const std::u16string& FileName) {
  std::u16string Dir, Base, Ext;
  SplitFileName(FileName, Dir, Base, Ext);
  return Dir + Base;
}

// Both strings are taken by value, so lowering their letters does not touch the caller's. Only A
// to Z are folded, and an empty Part is found in any string.
bool ContainsNoCase(std::u16string S, std::u16string Part) {
  for (auto* T : {&S, &Part})
    for (auto& Ch : *T)
      if (Ch >= u'A' && Ch <= u'Z') Ch = static_cast<char16_t>(Ch + 32);
  return S.find(Part) != std::u16string::npos;
}

// The distribution includes both ends, hence Bound - 1: RandomBelow(999) gives 0 to 998. Bound has
// to be at least 1. The generator is seeded once per thread, so threads share no state.
int32_t RandomBelow(int32_t Bound) {
  static thread_local std::mt19937 Engine{std::random_device{}()};
  return std::uniform_int_distribution<int32_t>(0, Bound - 1)(Engine);
}

// Only the success of the parse counts; the locale and options it yields are dropped.
bool IsCollationSupported(const std::u16string& Name) {
  uint32_t LocaleId = 0;
  TStrCmpOptions Options{};
  return ParseCollationName(Name, LocaleId, Options);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and definition

TCvxBaseTable::TCvxBaseTable(TCvxServices* Services) : TCvxRelation(Services) {
  // -1 means that there is no such index. InitSystemIndexes resets the three numbers to it before
  // assigning them.
  FInrIndexNo = -1;
  FIdIndexNo = -1;
  FPrimIndexNo = -1;
}

// A table still open is closed first, while its files and locks exist. LogOutOfLockFile is then
// called in any case and does no harm after a close, because it returns early once the lock file
// is gone.
TCvxBaseTable::~TCvxBaseTable() {
  if (Active()) Close();
  LogOutOfLockFile();
  FIndexFiles = {};
  FFullTextIndexes.clear();
}

// The standard name is derived from the file name, so both have to change together; writing
// FFileName alone would leave name comparisons working with the old table name.
void TCvxBaseTable::SetFileName(const std::u16string& Value) {
  FFileName = Value;
  FStdName = CalcStdTableName(Value);
}

std::u16string TCvxBaseTable::GetCollationName() const { return FCollationName.empty() ? u"CorvoDB" : FCollationName; }

// The default collation is stored as an empty string and GetCollationName turns it back into
// u"CorvoDB". Code that reads FCollationName directly has to expect the empty form.
void TCvxBaseTable::SetCollationName(const std::u16string& Value) {
  FCollationName = Value == u"CorvoDB" ? std::u16string() : Value;
}

TCvxEncryptionMethod TCvxBaseTable::EncryptionMethod() const {
  return CryptorToEncryptionMethod(FCryptor.EncryptionMethod());
}

// The classic method has a separate variant below level 5. The choice is made from FLevel at the
// time of the call, so the level has to be set before the encryption method.
void TCvxBaseTable::SetEncryptionMethod(TCvxEncryptionMethod Value) {
  FCryptor.SetEncryptionMethod(Value == temClassic && FLevel < 5 ? emClassic1 : EncryptionMethodToCryptor(Value));
}

TkqFileSystem* TCvxBaseTable::FileSystem() const { return FDataFile ? &FDataFile->FileSystem() : nullptr; }

int64_t TCvxBaseTable::StorageSize() { return FDataFile ? FDataFile->StorageSize() : 0; }

TCvxCandidateKeyDef* TCvxBaseTable::GetCandidateKeyDef(int32_t Index) const {
  return static_cast<TCvxCandidateKeyDef*>(FKeyDefs.GetItem(Index));
}

// Full-text index numbers start at 1: with three entries, 1 to 3 map to elements 0 to 2, and 0 or
// 4 gives nullptr. Callers have to test the result.
TCvxFulltextIndexEntry* TCvxBaseTable::GetFullTextIndex(int16_t IndexNo) const {
  if (IndexNo < 1 || IndexNo > FullTextIndexCount()) return nullptr;
  return FFullTextIndexes[static_cast<size_t>(IndexNo - 1)].get();
}

void TCvxBaseTable::AddCheck(std::unique_ptr<TCvxCheckDef> Check) { FChecks.Add(std::move(Check)); }

int16_t TCvxBaseTable::LevelFeatureError(const std::u16string& ColumnName, const std::u16string& Feature) {
  return SetErrorResult(117, TkqFormatArgs{ColumnName, Feature});
}

int16_t TCvxBaseTable::IsValidColumnName(const std::u16string& Name) {
  // A column's name must fit the field spec a host reads it back into.
  bool Valid = !Name.empty() && Name.size() <= CVX_MAX_COLUMN_NAME_LENGTH;
  // Characters 32 to 255 are accepted from level 4 on. Up to level 3 the first character has to be
  // a letter and the others word characters, so a name with a space passes at level 4 and is
  // refused at level 3.
  for (size_t i = 0; Valid && i < Name.size(); ++i) {
    const char16_t Ch = Name[i];
    if (Ch < 32 || Ch > 255) Valid = false;
    else if (FLevel <= 3) Valid = i == 0 ? IsLetterChar(Ch) : IsWordChar(Ch);
  }
  return Valid ? 0 : SetErrorResult(173, TkqFormatArgs{Name});
}

// Link columns that carry CVX_COL_UNIQUE_ID_INFO are left out of the count, which AddColumn uses
// for its limit of nine.
int32_t TCvxBaseTable::CountIndexedLinkColumns() const {
  int32_t Count = 0;
  for (int32_t No = 1; No <= ColumnCount(); ++No)
    if (GetColumnDef(No)->ColumnType() == ctLink && (GetColumnDef(No)->Options & CVX_COL_UNIQUE_ID_INFO) == 0) ++Count;
  return Count;
}

// The data type of a new column, or nullptr with Error set (last error recorded).
const CvxData::TCvxDataType* TCvxBaseTable::ColumnDataType(const std::u16string& Name, int8_t ColumnType,
                                                           int32_t& Size, const std::u16string& Specification,
                                                           bool Nullable, int16_t& Error) {
  using CvxData::TCvxDataType;
  switch (ColumnType) {
    case ctString:
      // The comma expression records the error, stores its code in Error and then returns nullptr.
      // A nullptr with Error still 0 is a different outcome, which AddColumn reports as error 134.
      if (Size < 1) return Error = SetErrorResult(143, TkqFormatArgs{Name}), nullptr;
      // The longest string is 32764 characters, or 255 below level 4. Wide strings stop at 16382.
      if (Size >= 32765 || (FLevel < 4 && Size > 255)) return Error = LevelFeatureError(Name, u"String length"), nullptr;
      return TCvxDataType::GetStringType(ctString, Nullable, Size, Specification, FLevel);
    case ctWideString:
      if (Size < 1) return Error = SetErrorResult(143, TkqFormatArgs{Name}), nullptr;
      if (Size >= 16383) return Error = LevelFeatureError(Name, u"String length"), nullptr;
      return TCvxDataType::GetStringType(ctWideString, Nullable, Size, Specification, FLevel);
    case ctFloat: return TCvxDataType::GetFloatType(ctFloat, Nullable, static_cast<int16_t>(Size), FLevel);
    case ctEnum: {
      std::vector<std::u16string> Items;
      SplitList(Specification, u',', 0, Items);
      // Below level 6 an enum takes up to 15 values of up to 20 characters each; from level 6 on
      // it takes 255 values of up to 40.
      const size_t MaxCount = FLevel < 6 ? 15 : 255;
      if (Items.size() > MaxCount) return Error = LevelFeatureError(Name, u"Enum value count"), nullptr;
      for (const auto& Item : Items) {
        if (FLevel < 6 && Item.size() > 20) return Error = LevelFeatureError(Name, u"Enum value length"), nullptr;
        if (FLevel >= 6 && Item.size() > 40) return Error = SetErrorResult(173, TkqFormatArgs{Item}), nullptr;
      }
      return TCvxDataType::GetEnumType(Nullable, Specification, u',', 0, FLevel);
    }
    case ctTime: {
      // Size selects the precision: 0 means the level's default, 3 from level 4 on and 2 below it;
      // 1 and 2 give 2, 3 gives 3, and anything larger gives 4. Below level 4 only precision 2 is
      // accepted, so a Size of 3 is refused there.
      int16_t Precision = Size == 0 ? (FLevel >= 4 ? 3 : 2) : Size <= 2 ? 2 : Size > 3 ? 4 : 3;
      if (FLevel < 4 && Precision != 2) return Error = LevelFeatureError(Name, u"Time precision"), nullptr;
      return TCvxDataType::GetDateTimeType(ctTime, Nullable, Precision, FLevel);
    }
    // The Nullable argument is ignored for a record id, which is always created as not nullable.
    case ctRecordId: return TCvxDataType::GetDataType(ctRecordId, false, FLevel);
    default: return TCvxDataType::GetDataType(ColumnType, Nullable, FLevel);
  }
}

// A relation column's name goes into the file name of its own table, so separators, a drive colon
// and the two dot names are refused. An empty name would pass here, but IsValidColumnName has
// already turned it away.
bool IsPlainFileNamePart(const std::u16string& Name) {
  return Name.find_first_of(u"/\\:") == std::u16string::npos && Name != u"." && Name != u"..";
}

// All checks work on the arguments and on a definition not yet in the list. The column joins
// FColumnDefs only at the end, so any refusal leaves the table's columns as they were. The order
// of the checks decides which error is reported when several apply.
int16_t TCvxBaseTable::AddColumn(const std::u16string& Name, int8_t ColumnType, int32_t Size, uint16_t Options,
                                 const std::u16string& Specification, const std::u16string& RangeOrFormula) {
  if (ColumnCount() >= CVX_MAX_COLUMN_COUNT) return SetErrorResult(59);
  if (int16_t Bad = IsValidColumnName(Name)) return Bad;
  if (ColumnType == ctRelation && !IsPlainFileNamePart(Name)) return SetErrorResult(58, TkqFormatArgs{Name});
  const bool Nullable = (Options & CVX_COL_NULLABLE) != 0;
  if (Nullable && !TCvxColumnDef::MayBeNullable(ColumnType, FLevel)) return LevelFeatureError(Name, u"Nullable");
  const bool IsText = ColumnType == ctString || ColumnType == ctMemo || ColumnType == ctWideString ||
                      ColumnType == ctWideMemo;
  if (IsText && !Specification.empty()) {
    if (FLevel < 6) return LevelFeatureError(Name, u"Collation");
    if (!IsCollationSupported(Specification)) return SetErrorResult(138, TkqFormatArgs{Specification});
  }
  if (ColumnType >= ctLongInt && ColumnType <= ctGuid && FLevel <= 2) return LevelFeatureError(Name, u"Data type");
  // Nine counted link columns are the limit, so the tenth is refused. InitSystemIndexes relies on
  // it, as it asks for link indexes 1 to 9 and no further.
  if (ColumnType == ctLink && CountIndexedLinkColumns() >= 9) return SetErrorResult(73, TkqFormatArgs{Name});
  if (FColumnDefs->Find(Name) >= 0) return SetErrorResult(71, TkqFormatArgs{Name});
  const bool IsFormula = (Options & 2) == 0;
  if (!RangeOrFormula.empty() && (Options & 1) == 0 && FLevel <= 3) return LevelFeatureError(Name, u"Default value");
  if (IsFormula && !RangeOrFormula.empty() &&
      (ColumnType == ctMemo || ColumnType == ctBlob || ColumnType == ctRelation || ColumnType == ctWideMemo))
    return LevelFeatureError(Name, u"Default value");
  int16_t Error = 0;
  const CvxData::TCvxDataType* Type;
  // Engine exceptions stop here: they become the last error and a negative result, so callers have
  // a single way to test for failure.
  try {
    Type = ColumnDataType(Name, ColumnType, Size, Specification, Nullable, Error);
  } catch (const ECvxEngine& E) {
    FServices->SetLastError(E);
    return -CVX_INTERNAL_EXCEPTION;
  }
  if (Error) return Error;
  if (!Type) return SetErrorResult(134, TkqFormatArgs{Name});
  std::unique_ptr<TCvxColumnDef> Def;
  if (ColumnType == ctRecordId) {
    // A record id has no length of its own, so Size carries its start value, which has to be at
    // least 1.
    if (Size < 1) return LevelFeatureError(Name, u"Start value");
    auto Id = std::make_unique<TCvxRecordIdColumnDef>(Name, Type, Options, Specification);
    Id->StartValue = Size;
    Def = std::move(Id);
  } else if (ColumnType == ctLink || ColumnType == ctRelation) {
    if (Specification.empty()) return SetErrorResult(65);
    Def = std::make_unique<TCvxAdlColumnDef>(Name, Type, Options, Specification);
  } else if (ColumnType == ctString || ColumnType == ctWideString || ColumnType == ctMemo ||
             ColumnType == ctWideMemo) {
    // The cast gives nullptr for a data type that is not a TCvxStringType. If no string definition
    // comes back, the general factory below creates the column instead.
    Def = TCvxColumnDef::CreateStringColumnDef(Name, dynamic_cast<const TCvxStringType*>(Type), Options,
                                               Specification);
    if (!Def) Def = TCvxColumnDef::CreateColumnDef(Name, Type, Options);
  } else {
    Def = TCvxColumnDef::CreateColumnDef(Name, Type, Options);
  }
  if (IsFormula && !RangeOrFormula.empty()) {
    try {
      Def->SetCalculation(FServices->CreateCalculation(RangeOrFormula, FLevel));
    } catch (const ECvxEngine& E) {
      FServices->SetLastError(E);
      return -CVX_INTERNAL_EXCEPTION;
    }
  }
  Def->SetTableLevel(FLevel);
  // A record has to stay below 32768 bytes. With 32000 bytes in use, a column of 767 still fits
  // and one of 768 is refused.
  if (RecordSize() + Def->Size >= 32768) return SetErrorResult(59);
  FColumnDefs->Add(std::move(Def));
  return 0;
}

// ---------------------------------------------------------------------------
// Names

std::u16string TCvxBaseTable::FullName() {
  std::u16string Dir, Base, Ext;
  SplitFileName(FFileName, Dir, Base, Ext);
  return Base + Ext;
}

std::u16string TCvxBaseTable::Name() { return ExtractFileBaseName(FFileName); }

std::u16string TCvxBaseTable::GetDirectory(TCvxIndexKind) { return DirOf(FFileName); }

// For a single-file database this is the folder of the lock file system, since the table's own
// path lies inside the container. A result that is not empty ends in a separator, so callers can
// append a name directly; an empty one stays empty.
std::u16string TCvxBaseTable::PhysicalDirectory() {
  std::u16string Dir;
  if (FServices->DatabaseType() == CvxServices::dbtSingleFile && FServices->LockFileSystem()) {
    Dir = FServices->LockFileSystem()->BaseDirectory();
  } else {
    TkqFileSystem* FS = FDataFile ? &FDataFile->FileSystem() : FServices->DetermineFileSystem(DirOf(FFileName));
    Dir = DirOf(FS ? FS->ExpandFileName(FFileName) : FFileName);
  }
  if (!Dir.empty() && Dir.back() != u'/' && Dir.back() != u'\\') Dir += u'/';
  return Dir;
}

namespace {
std::u16string ContainerBaseName(TCvxServices& Services) {
  TkqFileSystem* Data = Services.DataFileSystem();
  return Data ? ExtractFileBaseName(Data->BaseDirectory()) : std::u16string();
}
}  // namespace

// All tables of a container share one folder for their lock files, so the container's name is put
// in front: table Items in container Shop gives "Shop!Items". Equal table names in two containers
// of one folder thus stay apart.
std::u16string TCvxBaseTable::LockFileBaseName() {
  if (FServices->DatabaseType() == CvxServices::dbtSingleFile)
    return PhysicalDirectory() + ContainerBaseName(*FServices) + u"!" + Name();
  return PhysicalDirectory() + Name();
}

// Unlike the lock file name, the single-file form carries no physical folder. A table that has a
// folder in its own path keeps that path and only loses the extension.
std::u16string TCvxBaseTable::RedoLogBaseName() {
  if (FServices->DatabaseType() == CvxServices::dbtSingleFile) {
    if (!DirOf(FFileName).empty()) return WithoutExt(FFileName);
    return ContainerBaseName(*FServices) + u"!" + Name();
  }
  return PhysicalDirectory() + Name();
}

std::u16string TCvxBaseTable::MemoFileName() const {
  return WithoutExt(FFileName) + CvxFileExt(TCvxFileKind::Memo, FLevel);
}

std::u16string TCvxBaseTable::BlobFileName() const {
  return WithoutExt(FFileName) + CvxFileExt(TCvxFileKind::Blob, FLevel);
}

std::u16string TCvxBaseTable::FullTextFileName(const std::u16string& IndexName) {
  return DirOf(FFileName) + CvxTablePartFileName(Name(), IndexName, CvxFileExt(TCvxFileKind::FullTextIndex, FLevel));
}

std::u16string TCvxBaseTable::GetBlobBaseDir(int16_t) { return PhysicalDirectory(); }

int16_t TCvxBaseTable::GetBaseField(int16_t AFieldNo, std::u16string& TableName, std::u16string& ColumnName) {
  TableName = FStdName;
  ColumnName = GetFieldName(AFieldNo);
  return 0;
}

bool TCvxBaseTable::IsSameTableName(const std::u16string& TableName, const std::u16string& StdName) {
  // The base class comparison has to succeed first. After that, a folder or extension counts only
  // where the caller gave one, so a name with an extension but no folder matches the table in any
  // folder.
  if (!TCvxRelation::IsSameTableName(TableName, StdName)) return false;
  // A bare name, as SQL gives it, has no folder or extension to match.
  if (IsBareTableName(TableName)) return true;
  std::u16string Dir, Base, Ext, OwnDir, OwnBase, OwnExt;
  SplitFileName(TableName, Dir, Base, Ext);
  SplitFileName(FFileName, OwnDir, OwnBase, OwnExt);
  if (!Dir.empty() && CompareIdentifiers(Dir, OwnDir) != 0) return false;
  return Ext.empty() || CompareIdentifiers(Ext, OwnExt) == 0;
}

TkqFileSystem* TCvxBaseTable::GetIndexFileSystem(TCvxIndexKind) { return FileSystem(); }

// Index files are listed from the registered objects, but memo and blob files from the column
// flags, so those two names appear even when the files are not open.
void TCvxBaseTable::GetFileNames(std::vector<std::u16string>& FileList) {
  FileList.push_back(FFileName);
  for (auto& File : FIndexFiles)
    if (File) FileList.push_back(File->FileName());
  for (auto& Entry : FFullTextIndexes)
    if (Entry) FileList.push_back(Entry->FileName);
  if (FHasMemo) FileList.push_back(MemoFileName());
  if (FHasBlob) FileList.push_back(BlobFileName());
}

bool TCvxBaseTable::HasRelTable(const std::u16string& RelTableName) {
  for (int32_t No = 1; No <= ColumnCount(); ++No)
    if (GetDataType(No) == ctRelation && CompareIdentifiers(CalcRelTableFileName(GetFieldName(No)), RelTableName) == 0)
      return true;
  return false;
}

// The two reserved words are tested before the index names, so an index with one of these names
// cannot be reached through this method.
int16_t TCvxBaseTable::DecodeAccessName(const std::u16string& Access) {
  if (CompareIdentifiers(Access, u"Markierung") == 0) return -2;
  if (CompareIdentifiers(Access, u"Nummer") == 0) return -1;
  return GetIndexNo(*this, Access);
}

// ---------------------------------------------------------------------------
// Relation properties

bool TCvxBaseTable::Active() { return FDataFile && FDataFile->IsOpen(); }

// The size is read off the last column, as its position plus its size. This holds only while the
// last column is also the one stored last in the record.
int32_t TCvxBaseTable::RecordSize() {
  if (ColumnCount() == 0) return 0;
  const TCvxColumnDef* Last = GetColumnDef(ColumnCount());
  return Last->Position + Last->Size;
}

int32_t TCvxBaseTable::RecordCount() { return FDataFile && FDataFile->IsOpen() ? FDataFile->RecordCount() : 0; }

TCvxCheckDef* TCvxBaseTable::GetConstraint(int32_t Index) { return static_cast<TCvxCheckDef*>(FChecks.GetItem(Index)); }

TCvxForeignKeyDef* TCvxBaseTable::GetIntegrityRule(int32_t Index) {
  return static_cast<TCvxForeignKeyDef*>(FForeignKeyDefs.GetItem(Index));
}

// Index numbers run from -1 to 50 and are shifted by one: -1 is element 0 and 50 is element 51.
// Numbers outside that range, and slots without an index, give nullptr.
TCvxIndexFile* TCvxBaseTable::GetIndexFile(TCvxIndexNo Index) {
  if (Index < -1 || Index > 50) return nullptr;
  return FIndexFiles[static_cast<size_t>(Index + 1)].get();
}

int32_t TCvxBaseTable::GetFirstRecordNo() { return FDataFile ? FDataFile->GetFirstRecordNo() : CVX_RECORD_NOT_FOUND; }
// A position whose record was deleted in place still has neighbours: the
// records around its number.
bool TCvxBaseTable::IsDeletedPosition(int32_t RecNo) {
  // FDataFile is used without a test, so callers check it first.
  return FDataFile->CanDelete() && RecNo > 0 && !FDataFile->HasRecord(RecNo);
}

// From a deleted position the search starts at the following number: with records 3 and 7 and a
// deleted 5, it looks from 6 on and finds 7. INT32_MAX is caught beforehand because adding 1 to it
// would overflow.
int32_t TCvxBaseTable::GetNextRecordNo(int32_t RecNo) {
  if (!FDataFile) return CVX_RECORD_NOT_FOUND;
  if (IsDeletedPosition(RecNo))
    return RecNo == INT32_MAX ? CVX_RECORD_NOT_FOUND : FDataFile->RecordNoFrom(RecNo + 1);
  return FDataFile->GetNextRecordNo(RecNo);
}
int32_t TCvxBaseTable::GetPrevRecordNo(int32_t RecNo) {
  if (!FDataFile) return CVX_RECORD_NOT_FOUND;
  if (IsDeletedPosition(RecNo)) {
    // The way back goes through the record after the gap: with records 3 and 7 and a deleted 5,
    // After is 7 and the record before it is 3. If nothing follows the gap, the last record is the
    // answer, provided that it lies below RecNo.
    const int32_t After = FDataFile->RecordNoFrom(RecNo);
    if (After > 0) return FDataFile->GetPrevRecordNo(After);
    const int32_t Last = FDataFile->GetLastRecordNo();
    return Last > 0 && Last < RecNo ? Last : CVX_RECORD_NOT_FOUND;
  }
  return FDataFile->GetPrevRecordNo(RecNo);
}
int32_t TCvxBaseTable::GetLastRecordNo() { return FDataFile ? FDataFile->GetLastRecordNo() : CVX_RECORD_NOT_FOUND; }

void TCvxBaseTable::ClearDefinitions() {
  TCvxRelation::ClearDefinitions();
  FKeyDefs.Clear();
  FChecks.Clear();
  EditIntegrityRules().Clear();
  FTypeDefs.Clear();
}

// ---------------------------------------------------------------------------
// Creating

std::unique_ptr<TCvxClientStorage> TCvxBaseTable::NewClientStorage(TkqFileSystem& FileSystem,
                                                                  const std::u16string& Name, TkqCryptor* Cryptor) {
  auto Storage = std::make_unique<TCvxClientStorage>(GetPageManager(), FileSystem, FServices->SessionHdl(), Cryptor);
  Storage->SetName(Name);
  return Storage;
}

// The B+ tree file keeps records unencrypted and takes items of at most
// CVX_BPLUS_RECORD_LIMIT bytes; other tables go to the heap file.
bool TCvxBaseTable::UseHeapDataFile() {
  // The B+ tree file is chosen only for a level 6 table whose first column is a record id named
  // exactly _XXX, and only if the record is small enough and not encrypted. One failed condition
  // is enough for the heap file.
  if (FLevel != 6 || ColumnCount() == 0) return true;
  const TCvxColumnDef* First = GetColumnDef(1);
  if (First->ColumnType() != ctRecordId || First->Name != u"_XXX") return true;
  if (RecordSize() > CVX_BPLUS_RECORD_LIMIT) return true;
  return FCryptor.EncryptionMethod() != emNone;
}

// FDataFile has to exist already, since both files take their version from it. NewFile reports
// failure as a negative code, which is turned positive because SetLastError expects the error
// number.
int16_t TCvxBaseTable::CreateBlockedFiles(TkqFileSystem& FileSystem) {
  if (FHasMemo) {
    Memo = std::make_unique<TCvxMemoFile>(NewClientStorage(FileSystem, MemoFileName(), nullptr));
    Memo->SetVersion(FDataFile->Version());
    Memo->SetEncryption(FCryptor.Encryption());
    if (int16_t R = Memo->NewFile(); R < 0) return FServices->SetLastError(static_cast<int16_t>(-R), TkqFormatArgs{MemoFileName()});
  }
  if (FHasBlob) {
    Blob = std::make_unique<TCvxBlobFile>(NewClientStorage(FileSystem, BlobFileName(), nullptr));
    Blob->SetVersion(FDataFile->Version());
    Blob->SetEncryption(FCryptor.Encryption());
    Blob->SetBlockSize(FServices->DefBlobBlockSize);
    if (int16_t R = Blob->NewFile(); R < 0) return FServices->SetLastError(static_cast<int16_t>(-R), TkqFormatArgs{BlobFileName()});
  }
  return 0;
}

// The definitions passed in stay the caller's. They are written to the data file first and cloned
// into the table's own lists only after every file has been created, so a failed creation adds
// none of them to those lists.
int16_t TCvxBaseTable::NewFile(TkqFileSystem& FileSystem, const TCvxNamedDefs& CheckDefs,
                               const TCvxNamedDefs& KeyDefs, const TCvxNamedDefs& ForeignKeyDefs) {
  ScanColumnDefs();
  auto Storage = NewClientStorage(FileSystem, FFileName, nullptr);
  if (UseHeapDataFile())
    FDataFile = std::make_unique<TCvxHeapDataFile>(*FServices, std::move(Storage));
  else
    FDataFile = std::make_unique<TCvxBPlusDataFile>(*FServices, std::move(Storage));
  NoteRecordsChange();
  // The data file refuses to open a header whose capacity is below 1.
  FCapacity = std::max(FCapacity, 1);
  int16_t Result;
  try {
    Result = FDataFile->NewFile(FLevel, &FCryptor, FCapacity, FCollationName, FTypeDefs, *FColumnDefs, CheckDefs,
                                KeyDefs, ForeignKeyDefs);
  } catch (const ECvxEngine& E) {
    Result = FServices->SetLastError(E);
  }
  FRights = CVX_RIGHTS_NEW_FILE;
  if (Result >= 0) Result = CreateBlockedFiles(FileSystem);
  // A failure at any stage ends here, whether in the data file or in the memo or blob file. The
  // files are given up and FDataFile is reset, so that Active() answers false. Undo has to run
  // while FDataFile still exists.
  if (Result < 0) {
    Undo();
    Memo.reset();
    Blob.reset();
    if (FDataFile->IsOpen()) FDataFile->Close();
    FDataFile.reset();
    return Result;
  }
  for (int32_t i = 0; i < KeyDefs.Count(); ++i) FKeyDefs.Add(KeyDefs.GetItem(i)->Clone());
  for (int32_t i = 0; i < CheckDefs.Count(); ++i) FChecks.Add(CheckDefs.GetItem(i)->Clone());
  TCvxNamedDefs& Rules = EditIntegrityRules();
  for (int32_t i = 0; i < ForeignKeyDefs.Count(); ++i) Rules.Add(ForeignKeyDefs.GetItem(i)->Clone());
  InitNativeSortDef();
  FBaseRelations = SingleRltnIdxSet(FRltnIdx);
  AllocRecBuffer();
  return Flush(true);
}

// ---------------------------------------------------------------------------
// System indexes and index names

TCvxIndexNo TCvxBaseTable::LookUpSystemIndex(const std::u16string& Name, const TCvxSortDef& IndexDef) {
  // Three steps avoid duplicate indexes: an index of that name is taken first, then any index
  // whose definition fits, and only then is a new slot registered. Several keys can therefore
  // share one index.
  for (int16_t No = 0; No <= FLastIndexNo; ++No)
    if (TCvxIndexFile* File = GetIndexFile(static_cast<TCvxIndexNo>(No)); File && File->IsSameName(Name))
      return static_cast<TCvxIndexNo>(No);
  bool Reverse = false;
  const TCvxSortNo Found = FindIndex(IndexDef, tifoNoOpen | tifoNoReverse, Reverse);
  if (Found >= 0) return static_cast<TCvxIndexNo>(Found);
  // IndexDef is const but InitIndex takes a pointer it could write through, so it is given a copy.
  TCvxSortDef Copy(IndexDef);
  const int16_t Slot = InitIndex(Name, &Copy);
  return Slot < 0 ? static_cast<TCvxIndexNo>(-1) : static_cast<TCvxIndexNo>(Slot);
}

// The order matters: candidate keys come first, because the fallback for the record id index needs
// FPrimIndexNo. Keys without an index definition are skipped, so Setup has to compute the
// definitions before this call.
void TCvxBaseTable::InitSystemIndexes(TCvxNamedDefs& KeyDefs) {
  FPrimIndexNo = FInrIndexNo = FIdIndexNo = -1;
  for (int32_t i = 0; i < KeyDefs.Count(); ++i) {
    auto* Key = static_cast<TCvxCandidateKeyDef*>(KeyDefs.GetItem(i));
    // An unnamed key gets a fixed name; for a unique key it contains its position in the list, so
    // the third key becomes "sys_Unique2". The name is what the lookup tries first.
    if (Key->Name().empty()) Key->SetName(Key->IsPrimaryKey() ? u"sys_Primary" : kqFormat(u"sys_Unique%d", {i}));
    if (!Key->IndexDef()) continue;
    const TCvxIndexNo No = LookUpSystemIndex(Key->Name(), *Key->IndexDef());
    if (TCvxIndexFile* File = GetIndexFile(No)) {
      if (Key->IsPrimaryKey()) {
        FPrimIndexNo = No;
        File->SetPrimary();
      } else {
        File->SetUnique();
      }
    }
  }
  if (HasRecordId()) {
    if (auto Def = CreateSysIndexDef(*this, -1)) FInrIndexNo = LookUpSystemIndex(CalcSysIndexName(*this, -1), *Def);
    // If no definition is created for the record id index, the primary index takes its place, or
    // the FInrIndexNo index when there is no primary one.
    if (auto Def = CreateSysIndexDef(*this, -2))
      FIdIndexNo = LookUpSystemIndex(CalcSysIndexName(*this, -2), *Def);
    else
      FIdIndexNo = FPrimIndexNo >= 0 ? FPrimIndexNo : FInrIndexNo;
  }
  for (int16_t n = 1; n <= 9; ++n) {
    auto Def = CreateSysIndexDef(*this, n);
    // The system indexes are numbered without gaps, so the first number that has no definition
    // ends the loop.
    if (!Def) break;
    LookUpSystemIndex(CalcSysIndexName(*this, n), *Def);
  }
  for (int32_t i = 0; i < FForeignKeyDefs.Count(); ++i) {
    auto* Key = GetIntegrityRule(i);
    std::unique_ptr<TCvxSortDef> Def;
    if (CalcIndexDefinition(*this, Key->ColumnNamesCvx(), false, Def) >= 0 && Def)
      LookUpSystemIndex(u"sys_FK" + Key->Name(), *Def);
  }
}

void TCvxBaseTable::WriteIndNames(bool /*NewFile*/) {
  if (!FDataFile) return;
  auto& Names = FDataFile->IndexNames();
  // The list is rebuilt from the registered indexes each time. Only user and temporary indexes are
  // written: the automatic ones are derived from the definitions again at every setup. Full-text
  // names keep their extension, by which RegisterStoredIndexes tells them apart.
  Names.clear();
  for (int16_t No = 0; No <= FLastIndexNo; ++No)
    if (TCvxIndexFile* File = GetIndexFile(static_cast<TCvxIndexNo>(No));
        File && (File->Kind() == tikUser || File->Kind() == tikTemporary))
      Names.push_back(File->Name());
  for (auto& Entry : FFullTextIndexes)
    if (Entry) Names.push_back(Entry->Name + CvxFileExt(TCvxFileKind::FullTextIndex, FLevel));
  FDataFile->WriteIndexNames();
}

// ---------------------------------------------------------------------------
// Opening

int16_t TCvxBaseTable::LogInToLockFile() {
  // Exclusive and shared read-only tables work without a lock file. FLockFile then stays null
  // while the result is still 0, so other methods have to test the pointer.
  if (FRights & (CVX_RIGHTS_EXCLUSIVE | CVX_RIGHTS_SHARED_READ_ONLY)) return 0;
  if (FServices->StationId() == 0) return FServices->SetLastError(107, TkqFormatArgs{});
  // A session without a name gets one from "Conn1" to "Conn999". The number is random, so two
  // sessions can end up with the same name.
  if (FServices->StationName().empty())
    FServices->SetStationName(kqFormat(u"Conn%d", {RandomBelow(999) + 1}));
  try {
    NoteRecordsChange();
    FLockFile = std::make_unique<TCvxLockFile>(*FServices->LockFileSystem());
    // The callback captures this table, so the lock file must not outlive it; LogOutOfLockFile,
    // which the destructor calls, sees to that.
    FLockFile->SetOnHijack([this] { RecoverFromRedoLog(); });
    FLockFile->SetSessionId(static_cast<int64_t>(FServices->StationId()));
    FLockFile->SetSessionName(FServices->StationName());
    // The level has to be judged by the file's extension here, because FLevel is read from the
    // data file, which is opened only after the login.
    const std::u16string Ext = LowerExt(FFileName);
    FLockFile->LogIn(LockFileBaseName(), Ext == CvxFileExt(TCvxFileKind::Table, 6) ? 6 : 5, Ext == CvxFileExt(TCvxFileKind::Table, 5, true));
  } catch (const ECvxEngine& E) {
    FLockFile.reset();
    return FServices->SetLastError(E);
  }
  return 0;
}

// The cached edit lock state is cleared even when there is no lock file. An engine error during
// logout is recorded and not passed on, as the destructor calls this method too.
void TCvxBaseTable::LogOutOfLockFile() {
  NoteRecordsChange();
  FPrivateEditRecNo = 0;
  FOthersEditLocksRead = false;
  if (!FLockFile) return;
  try {
    FLockFile->LogOut();
  } catch (const ECvxEngine& E) {
    FServices->SetLastError(E);
  }
  FLockFile.reset();
}

// A header ahead of its records is refused as damaged unless the page
// images of a dead writer's commit put the file back as before its flush.
void TCvxBaseTable::OpenDataFile(TkqFileSystem& FileSystem) {
  try {
    OpenDataFile(FileSystem, false);
  } catch (const ECvxEngine& E) {
    // Only error 134 on a writable table leads to a second attempt. FDataFile is released first,
    // so that the file is not held open twice.
    if (E.Code() != 134 || ReadOnly()) throw;
    FDataFile.reset();
    OpenDataFile(FileSystem, true);
    // If no page images were restored, the bare throw passes on the first attempt's error, so the
    // file opened under the relaxed check is not accepted as it stands.
    if (!RestoreImagesOfDeadFlush()) throw;
  }
}

void TCvxBaseTable::OpenDataFile(TkqFileSystem& FileSystem, bool CountBeyondRecords) {
  auto Storage = NewClientStorage(FileSystem, FFileName, nullptr);
  try {
    Storage->Open(ReadOnly(), Exclusive());
  } catch (const EkqFileNotFoundError&) {
    throw ECvxEngine(37, TkqFormatArgs{FFileName});
  } catch (const std::exception&) {
    const int32_t OsError = FileSystem.GetLastError();
    throw ECvxEngine(OsError == 5 || OsError == 32 || OsError == 33 ? 115 : 1, TkqFormatArgs{FFileName});
  }
  // The first four bytes select the class for the file. Anything other than the B+ tree magic goes
  // to the heap file. The buffer starts zeroed, so it never holds undefined bytes.
  uint8_t Magic[4] = {};
  Storage->ReadDirect(0, Magic, 4);
  if (TkqMemory::ReadInt32(Magic, 0) == CVX_BPLUS_DATA_FILE_MAGIC)
    FDataFile = std::make_unique<TCvxBPlusDataFile>(*FServices, std::move(Storage));
  else
    FDataFile = std::make_unique<TCvxHeapDataFile>(*FServices, std::move(Storage));
  NoteRecordsChange();
  FDataFile->AllowCountBeyondRecords(CountBeyondRecords);
  CheckEngineResult(FDataFile->Open(ReadOnly(), Exclusive(), &FCryptor, FCapacity, FCollationName, FTypeDefs,
                                    *FColumnDefs, FChecks, FKeyDefs, EditIntegrityRules()));
  // The level stored in the file replaces whatever was set before. It is taken over before
  // IsRelFile is computed, since the level decides whether the extension or a "!rel_" in the name
  // marks such a file.
  FLevel = FDataFile->Version();
  IsRelFile = FLevel < 6 ? LowerExt(FFileName) == u".rel" : ContainsNoCase(FFileName, u"!rel_");
  // A check that could not be rebuilt would let every record pass.
  for (int32_t i = 0; i < ConstraintCount(); ++i)
    if (!GetConstraint(i)->Condition())
      throw ECvxEngine(187, TkqFormatArgs{u"check constraint \"" + GetConstraint(i)->Name() + u"\" without conditions"});
}

void TCvxBaseTable::InitNativeSortDef() {
  ScanColumnDefs();
  FNativeSortDef = std::make_unique<TCvxSortDef>(u"Table_Default");
}

// One record is read and each value is tested against what its column can hold; a value out of
// range raises error 38. An empty table passes untested. FDataFile has to be open and the columns
// known, because both give the buffer its size.
void TCvxBaseTable::VerifyFirstRecord() {
  if (FDataFile->RecordCount() < 1) return;
  std::vector<uint8_t> Record(static_cast<size_t>(RecordSize()));
  if (FDataFile->ReadRecord(FDataFile->GetFirstRecordNo(), Record.data()) < 0) throw ECvxEngine(38, TkqFormatArgs{});
  for (int32_t No = 1; No <= ColumnCount(); ++No) {
    const TCvxColumnDef* Col = GetColumnDef(No);
    bool Plausible = true;
    switch (Col->ColumnType()) {
      case ctString: {
        std::string S;
        GetAnsiString(Record.data(), No, S);
        Plausible = S.size() <= static_cast<size_t>(static_cast<const TCvxStringType*>(Col->DataType)->MaxLength());
        break;
      }
      case ctWideString: {
        std::u16string S;
        GetWideString(Record.data(), No, S);
        Plausible = S.size() <= static_cast<size_t>(static_cast<const TCvxStringType*>(Col->DataType)->MaxLength());
        break;
      }
      case ctEnum: {
        uint8_t Ordinal = 0;
        GetUInt8(Record.data(), No, Ordinal);
        // An ordinal of 0 is accepted as well: with three items, 0 to 3 pass and 4 fails.
        Plausible = Ordinal <= static_cast<const TCvxEnumType*>(Col->DataType)->ItemCount();
        break;
      }
      case ctRecordId:
      case ctLink: {
        int32_t V = 0;
        GetInt32(Record.data(), No, V);
        Plausible = V >= 0;
        break;
      }
      case ctTime: {
        int64_t Ticks = 0;
        GetTicks(Record.data(), No, Ticks);
        Plausible = Ticks >= 0;
        break;
      }
      case ctDateTime: {
        TCvxTimeStamp Stamp{};
        GetTimeStamp(Record.data(), No, Stamp);
        Plausible = Stamp.Date >= 0 && Stamp.Time >= 0;
        break;
      }
      default: break;
    }
    if (!Plausible) throw ECvxEngine(38, TkqFormatArgs{});
  }
}

// Without Force a memo file that cannot be opened raises error 31. With Force the method returns
// false and the table opens without memos. Memo is null afterwards in both cases.
bool TCvxBaseTable::OpenMemoFile(TkqFileSystem& FileSystem, bool Force) {
  Memo = std::make_unique<TCvxMemoFile>(NewClientStorage(FileSystem, MemoFileName(), nullptr));
  Memo->SetVersion(FLevel);
  Memo->SetEncryption(FCryptor.Encryption());
  if (Memo->Open(ReadOnly(), Exclusive()) >= 0) return true;
  Memo.reset();
  if (!Force) throw ECvxEngine(31, TkqFormatArgs{MemoFileName()});
  return false;
}

bool TCvxBaseTable::OpenBlobFile(TkqFileSystem& FileSystem, bool Force) {
  Blob = std::make_unique<TCvxBlobFile>(NewClientStorage(FileSystem, BlobFileName(), nullptr));
  Blob->SetVersion(FLevel);
  Blob->SetEncryption(FCryptor.Encryption());
  if (Blob->Open(ReadOnly(), Exclusive()) >= 0) return true;
  Blob.reset();
  if (!Force) {
    Memo.reset();
    throw ECvxEngine(111, TkqFormatArgs{BlobFileName()});
  }
  return false;
}

// The order is login, read lock, data file, then memo and blob: the header is read only once the
// session is known to the others and holds a lock. Any engine error after the login undoes all of
// it, including the login, and becomes the last error.
int16_t TCvxBaseTable::OpenTableFiles(bool Force) {
  TkqFileSystem* FS = FServices->DetermineFileSystem(DirOf(FFileName));
  if (!FS || !FS->FileExists(FFileName)) return FServices->SetLastError(37, TkqFormatArgs{FFileName});
  const int16_t LoggedIn = LogInToLockFile();
  if (LoggedIn == -3) return FServices->SetLastError(115, TkqFormatArgs{FFileName});
  if (LoggedIn < 0) return LoggedIn;
  // Opening the data file fills these lists from its header, so entries from an earlier open have
  // to go first.
  FChecks.Clear();
  EditIntegrityRules().Clear();
  std::lock_guard<TkqCriticalSection> Guard(FLockingMutex);
  bool Reading = false;
  try {
    CheckEngineResult(BeginRead(true));
    Reading = true;
    OpenDataFile(*FS);
    InitNativeSortDef();
    FBaseRelations = SingleRltnIdxSet(FRltnIdx);
    AllocRecBuffer();
    VerifyFirstRecord();
    bool Opened = true;
    if (FHasMemo) Opened = OpenMemoFile(*FS, Force);
    // If Force let a missing memo file pass, the blob file is not tried and Blob stays null.
    if (Opened && FHasBlob) OpenBlobFile(*FS, Force);
    // The flag is cleared before the lock ends, so that an error from here on does not make the
    // handler reset a read count that this method no longer holds.
    Reading = false;
    EndRead();
    AdjustPhysicalLock();
    ArmDelayedUnlock();
    return 0;
  } catch (const ECvxEngine& E) {
    // The counter is set to zero directly and AdjustPhysicalLock then brings the physical lock
    // into line. This comes before the logout, which removes the lock file.
    if (Reading) FReadLocks = 0;
    AdjustPhysicalLock();
    Memo.reset();
    Blob.reset();
    if (FDataFile && FDataFile->IsOpen()) FDataFile->Close();
    FDataFile.reset();
    LogOutOfLockFile();
    return FServices->SetLastError(E);
  }
}

// ---------------------------------------------------------------------------
// Setting up

void TCvxBaseTable::RegisterStoredIndexes() {
  auto& Names = FDataFile->IndexNames();
  for (auto& Stored : Names) {
    const std::u16string Ext = LowerExt(Stored);
    // The extensions of both generations are accepted whatever the table's level. The name is
    // registered without its extension, and only if it is not known yet.
    if (Ext == CvxFileExt(TCvxFileKind::FullTextIndex, 5) || Ext == CvxFileExt(TCvxFileKind::FullTextIndex, 6)) {
      const std::u16string Name = Stored.substr(0, Stored.size() - Ext.size());
      if (GetFullTextIndexNo(Name) == 0) AddFullTextIndexObject(Name);
      continue;
    }
    // Other kinds found in the list are ignored; InitSystemIndexes creates those from the key
    // definitions.
    const TCvxIndexKind Kind = GetIndexKind(*this, Stored);
    if (Kind != tikUser && Kind != tikTemporary) continue;
    const std::u16string Name = TCvxIndexFile::StripIndexFileExt(Stored);
    bool Registered = false;
    for (auto& File : FIndexFiles) Registered = Registered || (File && File->IsSameName(Name));
    if (Registered) continue;
    Stored = Name;
    InitIndex(Name, nullptr);
  }
}

// Every session that opens the table builds an automatic index that is not
// there. Sessions opening it at the same moment take turns under the
// upgrade lock, so that none opens or builds a file that another one is
// still writing.
void TCvxBaseTable::OpenAutomaticIndexes(bool Force) {
  bool Upgraded = false;
  // The lock ends at once, not after the delay that keeps idle locks.
  auto End = [&] {
    if (!Upgraded) return;
    EndUpgrade();
    AdjustPhysicalLock();
  };
  try {
    // Upgraded is passed by reference, so that the lock is released even when the inner method
    // throws after taking it.
    OpenAutomaticIndexes(Force, Upgraded);
  } catch (...) {
    End();
    throw;
  }
  End();
}

void TCvxBaseTable::OpenAutomaticIndexes(bool Force, bool& Upgraded) {
  for (int16_t No = 0; No <= FLastIndexNo; ++No) {
    const TCvxIndexNo IndexNo = static_cast<TCvxIndexNo>(No);
    TCvxIndexFile* File = GetIndexFile(IndexNo);
    if (!File || !File->IsAutomatic() || File->IsOpen) continue;
    // The lock is taken once, at the first index that has to be opened, so a table with nothing to
    // open does not wait for it. Without a lock file there is no one to take turns with.
    if (FLockFile && !Upgraded) {
      if (BeginUpgrade(true) < 0) throw *FServices->CreateLastErrorExc();
      Upgraded = true;
    }
    int16_t Result = 0;
    // The file is looked for after the lock has been obtained, so an index that another session
    // built during the wait is opened, not built again. With neither a file nor a definition,
    // Result stays 0 and the index is passed over.
    if (GetIndexFileSystem(File->Kind())->FileExists(File->FileName()))
      Result = OpenIndex(*this, IndexNo);
    else if (File->IndexDef())
      Result = BuildAutomaticIndexFile(*this, IndexNo);
    if (Result >= 0) continue;
    // A forced open can do without the record id index: FInrIndexNo takes its place. A failure of
    // any other automatic index still ends the setup.
    if (Force && IndexNo == FIdIndexNo) {
      FIdIndexNo = FInrIndexNo;
      continue;
    }
    throw *FServices->CreateLastErrorExc();
  }
}

// For each foreign key this finds the child index, the parent relation and the parent's index, and
// stores the three numbers in the key. They are stored last, so a key whose search fails keeps its
// previous values.
void TCvxBaseTable::BindForeignKeys() {
  for (int32_t i = 0; i < FForeignKeyDefs.Count(); ++i) {
    TCvxForeignKeyDef* Key = GetIntegrityRule(i);
    bool Reverse = false;
    TCvxSortNo Child = ::FindIndex(*this, Key->ColumnNamesCvx(), tifoNoReverse, Reverse);
    if (Child < 0) {
      // A missing child index is created and then looked up again. A missing index on the parent's
      // side is not created but reported as error 6.
      MakeUserIndex(u"IR_" + Key->Name(), Key->ColumnNamesCvx(), false, 0, nullptr);
      Child = ::FindIndex(*this, Key->ColumnNamesCvx(), tifoNoReverse, Reverse);
    }
    if (Child < 0) throw ECvxEngine(6, TkqFormatArgs{Key->ColumnNamesStr()});
    TCvxRltnIdx Parent = FServices->FindRltnIdx(Key->ParentTableName());
    // A parent that is not open yet is opened through the catalog with this table's own rights.
    // Without a catalog the key cannot be bound and error 184 follows.
    if (Parent <= 0 && FCatalog) Parent = FCatalog->OpenTable(Key->ParentTableName(), u"", FRights, true, false, false);
    if (Parent <= 0) throw ECvxEngine(184, TkqFormatArgs{Key->ParentTableName()});
    TCvxRelation* ParentRelation = RelationList.GetSessionRelation(static_cast<int16_t>(FServices->SessionHdl()), Parent);
    if (!ParentRelation) throw ECvxEngine(184, TkqFormatArgs{Key->ParentTableName()});
    const TCvxSortNo ParentIndex = ::FindIndex(*ParentRelation, Key->ParentColumnNamesCvx(), tifoNoReverse, Reverse);
    if (ParentIndex < 0)
      throw ECvxEngine(6, TkqFormatArgs{Key->ParentTableName() + u"." + Key->ParentColumnNamesStr()});
    Key->SetChildIndexNo(static_cast<TCvxIndexNo>(Child));
    Key->SetParentRltnIdx(Parent);
    Key->SetParentIndexNo(static_cast<TCvxIndexNo>(ParentIndex));
  }
}

// The steps build on each other: key definitions, stored indexes, system indexes, automatic index
// files, foreign keys and last the recovery. Engine errors become the last error and a negative
// result.
int16_t TCvxBaseTable::Setup(bool Force) {
  try {
    if (TCvxRelation::Setup(Force) < 0) throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
    for (int32_t i = 0; i < FKeyDefs.Count(); ++i) {
      TCvxCandidateKeyDef* Key = GetCandidateKeyDef(i);
      std::unique_ptr<TCvxSortDef> Def;
      if (CalcIndexDefinition(*this, Key->ColumnNamesCvx(), true, Def) >= 0) Key->SetIndexDef(std::move(Def));
    }
    // Numbering starts over, so the stored indexes take the first slots before any system index is
    // added.
    FLastIndexNo = -1;
    RegisterStoredIndexes();
    for (int16_t No = 0; No <= FLastIndexNo; ++No) CheckIndexOpen(*this, static_cast<TCvxIndexNo>(No), true);
    InitSystemIndexes(FKeyDefs);
    OpenAutomaticIndexes(Force);
    // Binding is left out under Force, so a table can be opened for repair although a parent table
    // or its index is missing.
    if (!Force) BindForeignKeys();
    // Another session of the process may hold pages of the files cached
    // from before others' changes that the open's first lock found.
    if (std::exchange(FChangedBeforeOpen, false) && FLockFile)
      UpdateTable(FLockFile->TableChangeCount(), 0, FLockFile->TableIndexCount());
    // With its indexes open, a log left by a dead writer is replayed. One
    // that fails stays pending, so that the close writes nothing to files
    // the undo could not finish.
    const int16_t Recovered = RecoverFromRedoLog();
    FRecoveryPending = Recovered < 0;
    return Recovered;
  } catch (const ECvxEngine& E) {
    return FServices->SetLastError(E);
  }
}

// ---------------------------------------------------------------------------
// Closing

void TCvxBaseTable::CloseAllLocks() {
  // The counters are brought down in order, with edit and exclusive locks ended by their own
  // methods. The last AdjustPhysicalLock then releases what is still held physically, once the
  // remaining counters are zero.
  std::lock_guard<TkqCriticalSection> Guard(FLockingMutex);
  DisarmDelayedUnlock();
  AdjustPhysicalLock();
  while (FEditLocks > 0) EndEdit(FLockFile ? FLockFile->GetLockedRecord() : 0);
  while (FExclusiveLocks > 0) EndExclusive();
  assert(!FRedoLog);
  // Not by EndWrite, which keeps the last write lock at a transaction's
  // isolation: the close gives every lock up, whatever the level.
  FWriteLocks = 0;
  FUpgradeLocks = 0;
  FReadLocks = 0;
  AdjustPhysicalLock();
}

// This may also be called for a table that failed to open or is closed already, since each part
// tests what exists. It returns 0 in every case.
int16_t TCvxBaseTable::CloseTableFiles() {
  if (Active()) {
    // A transaction still running (its end failed or never came) is rolled
    // back: its write lock would otherwise outlive the close. A rollback
    // the disk refused is tried once more; if it fails again, the files
    // stay as they are for the next session's recovery.
    if (FRedoLog) UndoModifications();
    // Recovery gets a second chance here. If it fails again, Writable becomes false and the data
    // file is not truncated.
    if (FRecoveryPending) FRecoveryPending = RecoverFromRedoLog() < 0;
    const bool Writable = !ReadOnly() && !FRecoveryPending;
    // Truncating needs the table exclusively. If the lock is refused, the temporary indexes are
    // not dropped here and the file keeps its size. A table that is not writable skips the lock,
    // which is why EndExclusive stands inside the inner test.
    if (!Writable || BeginExclusive() >= 0) {
      DropTemporaryIndexes(*this);
      if (Writable) {
        NoteRecordsChange();
        FDataFile->Truncate();
        EndExclusive();
      }
    }
    CloseAllLocks();
  }
  if (FDataFile) {
    // Memo, blob and index files are released before the data file, and the logout follows only
    // when all are closed, so other sessions still see this one as present while its files are
    // open.
    DropKeptFiles();
    if (Memo) Memo->Close();
    if (Blob) Blob->Close();
    Memo.reset();
    Blob.reset();
    EntladeIndex();
    FFullTextIndexes.clear();
    if (FDataFile->IsOpen()) FDataFile->Close();
    FDataFile.reset();
  }
  LogOutOfLockFile();
  // The cryptor is reset after the files are closed, because the data file was opened with a
  // pointer to it.
  FCryptor.Reset();
  return 0;
}
