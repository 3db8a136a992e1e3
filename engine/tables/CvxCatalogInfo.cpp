// The catalog's managed catalog tables (sys_UserTables and sys_UserColumns,
// kept current as tables come and go) and the eight computed information
// tables: temporary snapshots of the database's tables, columns, keys,
// checks, references and indexes.
#include "engine/foundation/CvxData.h"
#include "engine/foundation/CvxFieldCodec.h"
#include "engine/tables/CvxCatalog.h"
#include "engine/tables/CvxCatalogImpl.h"
#include "platform/text/CodePage.h"
#include "platform/rtl/Format.h"

using namespace CvxCatalogImpl;

namespace {

// Both the computed snapshots and the managed catalog layouts take their column types at this
// level, so a column added below should use it too.
constexpr int16_t kInfoLevel = 6;
constexpr uint32_t kNullableOptions = CVX_COL_NULLABLE | CVX_COL_NULL_BYTE;
constexpr uint32_t kKeyOptions = 16;
constexpr int32_t kNameLength = 40;
constexpr int32_t kTextLength = 255;
constexpr int32_t kClauseLength = 1000;
// The third kind of sys_UserIndexes' IndexKind: a full-text index.
constexpr uint8_t kFullTextIndexKind = 3;

// In closing order.
const char16_t* const kInformationTables[] = {
    u"sys_UserIndexColumns",     u"sys_UserIndexes",          u"sys_UserReferentialConstraints",
    u"sys_UserCheckConstraints", u"sys_UserKeyColumns",       u"sys_UserTableConstraints",
    u"sys_UserColumns",          u"sys_UserTables",
};

// ---- Column layouts

void AddText(TCvxColumnDefs& Defs, const std::u16string& Name, int32_t Length = kNameLength,
             uint32_t Options = 0) {
  // The null flag is derived from Options, because the data type and the column definition each
  // carry it and the two have to agree.
  const bool Nullable = (Options & CVX_COL_NULLABLE) != 0;
  Defs.Add(std::make_unique<TCvxTextColumnDef>(
      Name, CvxData::TCvxDataType::GetStringType(ctWideString, Nullable, Length, u"", kInfoLevel), Options));
}

void AddTyped(TCvxColumnDefs& Defs, const std::u16string& Name, TCvxColumnType Type, uint32_t Options = 0) {
  // Same rule as in AddText: the type's null flag comes from Options and is never passed
  // separately.
  const bool Nullable = (Options & CVX_COL_NULLABLE) != 0;
  Defs.Add(std::make_unique<TCvxColumnDef>(Name, CvxData::TCvxDataType::GetDataType(Type, Nullable, kInfoLevel),
                                           Options));
}

// Items is a comma-separated list whose ordinals the row producers count from 1. Reordering a list
// changes the meaning of the numbers they write: in ConstraintType, 1 is PrimaryKey and 4 is
// Check. An ordinal of 0 names no item.
void AddEnum(TCvxColumnDefs& Defs, const std::u16string& Name, const std::u16string& Items) {
  Defs.Add(std::make_unique<TCvxEnumColumnDef>(Name, Items, 0, kInfoLevel));
}

// ---- Rows

// Fills and posts the rows of an information table through its accessor.
class TRowWriter {
 public:
  // The accessor must already have a relation, as it is dereferenced here. The writer keeps only
  // references, so accessor and relation have to outlive it.
  explicit TRowWriter(TCvxAccessor& Accessor) : FAccessor(Accessor), FRelation(*Accessor.Relation()) {}
  // A row is written as Begin, then the field setters, then Post. Fields that no setter touches
  // keep what Append gave them.
  void Begin() { FAccessor.Append(); }
  TRowWriter& Text(int32_t FieldNo, const std::u16string& S) {
    FAccessor.SetAsStringW(FieldNo, S, false);
    return *this;
  }
  // The value travels as decimal text, 12 as "12", and the accessor turns it into the field's own
  // type. That way one path serves integer columns whatever their width.
  TRowWriter& Number(int32_t FieldNo, int32_t Value) { return Text(FieldNo, kqFormat(u"%d", {Value})); }
  // Byte, Boolean and enumeration ordinals.
  TRowWriter& Byte(int32_t FieldNo, uint8_t Value) {
    // The ordinal goes straight into the accessor's current record buffer at the column's offset,
    // without the text path. It therefore needs a row started by Begin, and FieldNo must name an
    // existing column because the definition is dereferenced unchecked.
    const TCvxColumnDef& Col = *FRelation.GetColumnDef(FieldNo);
    WriteFieldUInt8(FAccessor.RecordPtr(), Col.Position, Col.Size, Col.HasNullByte(), FRelation.Level(), Value,
                    false);
    return *this;
  }
  // Negative accessor codes count as failure; zero and above mean that the row was stored.
  bool Post() { return FAccessor.Post() >= 0; }

 private:
  TCvxAccessor& FAccessor;
  TCvxRelation& FRelation;
};

// Only a base table has a file name of its own to report; any other kind of relation is listed
// under its full name.
std::u16string FilePathOf(TCvxRelation& T) {
  auto* Table = dynamic_cast<TCvxBaseTable*>(&T);
  return Table ? Table->FileName() : T.FullName();
}

// The index files of T from its first to its last index number.
template <typename F>
void ForEachIndex(TCvxRelation& T, F&& Fun) {
  // A negative first number ends the loop before it starts. Numbers inside the range that have no
  // index file are skipped, so Fun always gets a real file.
  for (int16_t No = T.FirstIndexNo(); No >= 0 && No <= T.LastIndexNo(); ++No)
    if (TCvxIndexFile* File = T.GetIndexFile(static_cast<TCvxIndexNo>(No))) Fun(*File);
}

// TableConstraintsRows and KeyColumnsRows both filter with this, so a unique index listed as a
// constraint also has its key columns listed. An index without a definition, or one over a
// calculated expression, does not qualify, since the callers go on to read column numbers from the
// definition.
bool IsUniqueColumnIndex(const TCvxIndexFile& File) {
  return File.IndexDef() && File.IndexDef()->IsUnique && !File.IndexDef()->IsCalculated;
}

// The full-text indexes of a base table, each opened as a search opens it,
// whether this session has searched yet or not; one that does not open
// raises with the open's error recorded.
template <typename F>
void ForEachFullText(TCvxRelation& T, F&& Fun) {
  // For a relation that is not a base table the cast gives null and the loop body never runs.
  // Full-text indexes are numbered from 1 up to and including the count.
  auto* Table = dynamic_cast<TCvxBaseTable*>(&T);
  for (int16_t No = 1; Table && No <= Table->FullTextIndexCount(); ++No)
    if (TCvxFulltextIndexEntry* Entry = Table->GetFullTextIndex(No); Entry && Entry->Index) {
      // The exception leaves the row producer as well and lands in BuildInformationTable, which
      // discards the partly filled snapshot and returns the error.
      if (!Table->CheckFullTextIndexOpen(No)) throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
      Fun(*Entry);
    }
}

// The ordinals match the list "NoAction,Cascade" used for UpdateRule and DeleteRule. Set null and
// set default have no entry in that list and come out as 0.
uint8_t RuleOrdinal(TCvxReferentialAction Action) {
  if (Action == traNone) return 1;
  return Action == traCascade ? 2 : 0;
}

// Precision: the length of a string, the scale of a float, the precision
// of a time; false for every other type (null).
bool ColumnPrecision(const TCvxColumnDef& Col, int32_t& Value) {
  // The column type is tested along with the class, so a text definition of another type, such as
  // a memo, does not report a length here and falls through to the tests below.
  if (auto* Text = dynamic_cast<const TCvxTextColumnDef*>(&Col);
      Text && (Col.ColumnType() == ctString || Col.ColumnType() == ctWideString)) {
    Value = Text->MaxLen();
    return true;
  }
  if (auto* Number = dynamic_cast<const TCvxNumberColumnDef*>(&Col)) {
    Value = Number->Scale();
    return true;
  }
  if (auto* Time = dynamic_cast<const TCvxTimeColumnDef*>(&Col)) {
    Value = Time->Precision();
    return true;
  }
  return false;
}

// What Value means depends on the type: a collation for text and memos, the item list for an
// enumeration, the index specification for a record id, the linked table for links. If a cast
// fails the result is still true with Value unchanged, so the caller writes the field all the
// same.
bool ColumnSpecification(const TCvxColumnDef& Col, std::u16string& Value) {
  switch (Col.ColumnType()) {
    case ctString:
    case ctMemo:
    case ctWideString:
    case ctWideMemo: Value = Col.Collation(); return true;
    case ctEnum:
      if (auto* Enum = dynamic_cast<const TCvxEnumColumnDef*>(&Col)) Value = Enum->CalcEnumValueList(u',');
      return true;
    case ctRecordId:
      if (auto* Id = dynamic_cast<const TCvxRecordIdColumnDef*>(&Col)) Value = Id->IndexSpec;
      return true;
    case ctLink:
    case ctRelation:
      if (auto* Adl = dynamic_cast<const TCvxAdlColumnDef*>(&Col)) Value = Adl->LinkedTable;
      return true;
    default: return false;
  }
}

// Field numbers are positions counted from 1 in the order OpenUserTablesTable adds its columns.
// The third column, Key, gets no value here.
void UserTablesRows(TRowWriter& W, TCvxRelation& T) {
  W.Begin();
  W.Text(1, T.StdName()).Text(2, FilePathOf(T)).Post();
}

void UserColumnsRows(TRowWriter& W, TCvxRelation& T) {
  for (int32_t c = 1; c <= T.ColumnCount(); ++c) {
    const TCvxColumnDef& Col = *T.GetColumnDef(c);
    W.Begin();
    W.Text(1, T.StdName()).Text(2, Col.Name).Number(3, c).Byte(4, static_cast<uint8_t>(Col.ColumnType()));
    W.Byte(5, Col.Nullable() ? 1 : 0);
    // Precision, Expression and Specification are the nullable columns of this layout. Each is
    // written only when the column has such a value and is otherwise left as Append made it.
    if (int32_t Precision = 0; ColumnPrecision(Col, Precision)) W.Number(6, Precision);
    if (Col.Calculation()) W.Byte(7, Col.CalculationPurposes()).Text(8, Col.CalculationSource());
    if (std::u16string Spec; ColumnSpecification(Col, Spec)) W.Text(9, Spec);
    // A row that cannot be stored ends the listing of this table's remaining columns.
    if (!W.Post()) return;
  }
}

// Constraints come from three places: unique column indexes, check constraints and foreign keys.
// The numbers written to field 3 follow the enumeration list in OpenUserTableConstraintsTable,
// where ForeignKey is 3 and Check is 4, although checks are written first.
void TableConstraintsRows(TRowWriter& W, TCvxRelation& T) {
  ForEachIndex(T, [&](TCvxIndexFile& File) {
    if (!IsUniqueColumnIndex(File)) return;
    W.Begin();
    // The index named sys_Primary is the primary key (1); every other unique column index is
    // listed as Unique (2).
    W.Text(1, File.Name()).Text(2, T.StdName()).Byte(3, SameText(File.Name(), u"sys_Primary") ? 1 : 2).Post();
  });
  for (int32_t i = 0; i < T.ConstraintCount(); ++i) {
    W.Begin();
    W.Text(1, T.GetConstraint(i)->Name()).Text(2, T.StdName()).Byte(3, 4).Post();
  }
  for (int32_t i = 0; i < T.IntegrityRuleCount(); ++i) {
    W.Begin();
    W.Text(1, T.GetIntegrityRule(i)->Name()).Text(2, T.StdName()).Byte(3, 3).Post();
  }
}

void KeyColumnsRows(TRowWriter& W, TCvxRelation& T) {
  // A record id column is reported as a one-column key under the fixed name sys_Inr, without
  // looking for an index file. A field number of 0 or below means the table has none.
  if (const int16_t Id = T.RecordIdFieldNo(); Id > 0) {
    W.Begin();
    W.Text(1, T.StdName()).Text(2, u"sys_Inr").Text(3, T.GetFieldName(Id)).Number(4, Id).Post();
  }
  ForEachIndex(T, [&](TCvxIndexFile& File) {
    if (!IsUniqueColumnIndex(File)) return;
    const TCvxSortDef& Def = *File.IndexDef();
    for (int k = 0; k < Def.LevelCount; ++k) {
      W.Begin();
      W.Text(1, T.StdName()).Text(2, File.Name()).Text(3, T.GetFieldName(Def.Items[k].FieldNo));
      // Ordinal is the column's number within the table, not its place in the key: a key over
      // columns 5 and 2 gives 5, then 2. IndexColumnsRows numbers the same two levels 1 and 2.
      W.Number(4, Def.Items[k].FieldNo).Post();
    }
  });
}

void CheckConstraintsRows(TRowWriter& W, TCvxRelation& T) {
  for (int32_t i = 0; i < T.ConstraintCount(); ++i) {
    TCvxCheckDef& Check = *T.GetConstraint(i);
    W.Begin();
    W.Text(1, T.StdName()).Text(2, Check.Name());
    // A check without a parsed condition still gets its row, with the clause left unwritten.
    if (Check.Condition()) W.Text(3, Check.Condition()->Source());
    W.Post();
  }
}

void ReferentialConstraintsRows(TRowWriter& W, TCvxRelation& T) {
  for (int32_t i = 0; i < T.IntegrityRuleCount(); ++i) {
    TCvxForeignKeyDef& Key = *T.GetIntegrityRule(i);
    W.Begin();
    W.Text(1, T.StdName()).Text(2, Key.Name()).Text(3, Key.ParentTableName()).Text(4, u"sys_Primary");
    // Both actions pass through RuleOrdinal, update first, in the order in which the two
    // enumeration columns are declared.
    W.Byte(5, RuleOrdinal(Key.UpdateAction())).Byte(6, RuleOrdinal(Key.DeleteAction())).Post();
  }
}

void IndexesRows(TRowWriter& W, TCvxRelation& T) {
  ForEachIndex(T, [&](TCvxIndexFile& File) {
    // An index without a definition counts as not calculated and is listed as Hierarchical (1).
    const bool Calculated = File.IndexDef() && File.IndexDef()->IsCalculated;
    W.Begin();
    W.Text(1, T.StdName()).Text(2, File.Name()).Byte(3, Calculated ? 2 : 1).Byte(4, File.Unique() ? 1 : 0).Post();
  });
  ForEachFullText(T, [&](TCvxFulltextIndexEntry& Entry) {
    W.Begin();
    // Full-text indexes are listed by their entry's name and always as not unique.
    W.Text(1, T.StdName()).Text(2, Entry.Name).Byte(3, kFullTextIndexKind).Byte(4, 0).Post();
  });
}

void IndexColumnsRows(TRowWriter& W, TCvxRelation& T) {
  ForEachIndex(T, [&](TCvxIndexFile& File) {
    // Column levels are read from the definition, so an index that is not open, has no definition
    // or is calculated contributes no rows.
    if (!File.IsOpen || !File.IndexDef() || File.IndexDef()->IsCalculated) return;
    const TCvxSortDef& Def = *File.IndexDef();
    for (int k = 0; k < Def.LevelCount; ++k) {
      W.Begin();
      W.Text(1, T.StdName()).Text(2, File.Name()).Text(3, T.GetFieldName(Def.Items[k].FieldNo)).Number(4, k + 1);
      // Sort direction is 1 for ascending and 2 for descending, following the list in
      // OpenUserIndexColumnsTable.
      W.Byte(5, Def.Items[k].Descending ? 2 : 1).Post();
    }
  });
  ForEachFullText(T, [&](TCvxFulltextIndexEntry& Entry) {
    // Entry.Index can be used directly, because ForEachFullText has already checked that it exists
    // and opens.
    const TCvxColumnNoList& Columns = Entry.Index->Columns();
    for (size_t k = 0; k < Columns.size(); ++k) {
      W.Begin();
      W.Text(1, T.StdName()).Text(2, Entry.Name).Text(3, T.GetFieldName(Columns[k]));
      // Ordinal counts from 1 while k counts from 0. A full-text column has no sort direction, so
      // 0, which names no item, is written.
      W.Number(4, static_cast<int32_t>(k + 1)).Byte(5, 0).Post();
    }
  });
}

// ---- Managed catalog rows

std::u16string RowText(TCvxAccessor& A, int32_t FieldNo) {
  std::u16string S;
  A.GetAsString(FieldNo, S);
  return S;
}

// The name columns are wide: a name keeps every character, outside the
// ANSI code page and the BMP too, and compares equal to itself later.
void WriteText(TCvxAccessor& A, int32_t FieldNo, const std::u16string& S) {
  if (FieldNo > 0) A.SetAsStringW(FieldNo, S, false);
}

}  // namespace

// ---------------------------------------------------------------------------
// Managed catalog tables

void TCvxCatalog::CloseInformationTables() {
  for (const char16_t* Name : kInformationTables) {
    const std::u16string N(Name);
    // At the managed level these two names belong to the live catalog tables that EnterTable and
    // its companions write to, so they must stay open. The other six are snapshots that go stale
    // as soon as the set of tables changes.
    if (FManagementLevel == tmlManaged && (N == u"sys_UserColumns" || N == u"sys_UserTables")) continue;
    for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i)
      if (TCvxRelation* R = GetRelation(i); R && R->Name() == N) TryCloseRelation(i, true, true);
  }
}

// Records a new table and its columns in the managed catalog, which is expected in relation slots
// 1 (tables) and 2 (columns). At any other level nothing happens. Snapshots are closed first,
// since they would no longer show the current tables.
void TCvxCatalog::EnterTable(TCvxBaseTable& Table) {
  if (FManagementLevel != tmlManaged) return;
  CloseInformationTables();
  TCvxAccessor* Tables = GetAccessor(1);
  TCvxAccessor* Columns = GetAccessor(2);
  // Tables whose names begin with sys_ are not recorded, which also keeps the catalog tables from
  // listing themselves.
  if (!Tables || !Columns || StartsWithText(Table.StdName(), u"sys_")) return;
  const int32_t NameNo = GetRelation(1)->FindColumn(u"Name", false);
  // First and Next return 0 while they stand on a row. A table that is already listed returns
  // here, before its column rows are written, so entering it twice does not double them.
  for (int16_t r = Tables->First(); r == 0; r = Tables->Next())
    if (SameText(RowText(*Tables, NameNo), Table.StdName())) return;
  Tables->Append();
  WriteText(*Tables, NameNo, Table.StdName());
  WriteText(*Tables, GetRelation(1)->FindColumn(u"FileName", false), Table.FileName());
  Tables->Post();
  TCvxRelation& ColumnsTable = *GetRelation(2);
  // One row per column, numbered from 1. Fields are found by name, so these names must match those
  // given in CatalogTableColumns.
  for (int32_t c = 1; c <= Table.ColumnCount(); ++c) {
    Columns->Append();
    WriteText(*Columns, ColumnsTable.FindColumn(u"Table", false), Table.StdName());
    WriteText(*Columns, ColumnsTable.FindColumn(u"Name", false), Table.GetFieldName(c));
    WriteText(*Columns, ColumnsTable.FindColumn(u"DataType", false), kqFormat(u"%d", {Table.GetDataType(c)}));
    Columns->Post();
  }
}

// Names are compared for exact equality here, not through SameText, so the caller has to pass the
// standard form that EnterTable stored. RemoveTable converts the name for this reason.
void TCvxCatalog::RemoveTableRows(const std::u16string& TableName) {
  if (FManagementLevel != tmlManaged) return;
  CloseInformationTables();
  TCvxAccessor* Tables = GetAccessor(1);
  TCvxAccessor* Columns = GetAccessor(2);
  if (!Tables || !Columns) return;
  const int32_t NameNo = GetRelation(1)->FindColumn(u"Name", false);
  for (int16_t r = Tables->First(); r == 0; r = Tables->Next())
    if (RowText(*Tables, NameNo) == TableName) {
      // A table has one row at most, as EnterTable refuses a second, so the scan can stop here.
      Tables->DeleteRecord();
      break;
    }
  // Each deletion restarts the scan: the rows before it did not match.
  const int32_t TableNo = GetRelation(2)->FindColumn(u"Table", false);
  // With three matching rows the scan runs four times, the last finding nothing. A deletion that
  // fails leaves Deleted false, so the scan moves on and the loop still ends.
  for (bool Deleted = true; Deleted;) {
    Deleted = false;
    for (int16_t r = Columns->First(); r == 0 && !Deleted; r = Columns->Next())
      if (RowText(*Columns, TableNo) == TableName) Deleted = Columns->DeleteRecord() >= 0;
  }
}

void TCvxCatalog::RenameTableRows(const std::u16string& OldName, const std::u16string& NewName) {
  if (FManagementLevel != tmlManaged) return;
  CloseInformationTables();
  TCvxAccessor* Tables = GetAccessor(1);
  TCvxAccessor* Columns = GetAccessor(2);
  if (!Tables || !Columns) return;
  const int32_t NameNo = GetRelation(1)->FindColumn(u"Name", false);
  // Unlike RemoveTableRows, the old name is matched through SameText, by the identifier
  // comparison.
  for (int16_t r = Tables->First(); r == 0; r = Tables->Next())
    if (SameText(RowText(*Tables, NameNo), OldName)) {
      Tables->Edit();
      WriteText(*Tables, NameNo, NewName);
      Tables->Post();
      break;
    }
  const int32_t TableNo = GetRelation(2)->FindColumn(u"Table", false);
  // The table has one row per column here, so the walk goes on to the end where the loop above
  // stops at its first match.
  for (int16_t r = Columns->First(); r == 0; r = Columns->Next())
    if (SameText(RowText(*Columns, TableNo), OldName)) {
      Columns->Edit();
      WriteText(*Columns, TableNo, NewName);
      Columns->Post();
    }
}

// Drops the catalog rows and then closes the relation if it is open. The result is 0 when no open
// relation has that name, otherwise the code of the close.
int16_t TCvxCatalog::RemoveTable(const std::u16string& TableName) {
  RemoveTableRows(TCvxRelation::CalcStdTableName(TableName));
  const TCvxRltnIdx RltnIdx = FindRltnIdx(TableName);
  return RltnIdx > 0 ? TryCloseRelation(RltnIdx, true, true) : 0;
}

// ---------------------------------------------------------------------------
// Computed information tables

TCvxRltnIdx TCvxCatalog::OpenInformationTable(const std::u16string& Name) {
  using TBuilder = TCvxRltnIdx (TCvxCatalog::*)();
  // Maps each information table's name to the member function that builds it. A new information
  // table needs an entry here and one in kInformationTables, or it would not be closed along with
  // the others.
  static const struct {
    const char16_t* Name;
    TBuilder Builder;
  } Builders[] = {
      {u"sys_UserTables", &TCvxCatalog::OpenUserTablesTable},
      {u"sys_UserColumns", &TCvxCatalog::OpenUserColumnsTable},
      {u"sys_UserTableConstraints", &TCvxCatalog::OpenUserTableConstraintsTable},
      {u"sys_UserKeyColumns", &TCvxCatalog::OpenUserKeyColumnsTable},
      {u"sys_UserCheckConstraints", &TCvxCatalog::OpenUserCheckConstraintsTable},
      {u"sys_UserReferentialConstraints", &TCvxCatalog::OpenUserReferentialConstraintsTable},
      {u"sys_UserIndexes", &TCvxCatalog::OpenUserIndexesTable},
      {u"sys_UserIndexColumns", &TCvxCatalog::OpenUserIndexColumnsTable},
  };
  for (const auto& B : Builders)
    if (SameText(Name, B.Name)) return (this->*B.Builder)();
  // Zero tells the caller that the name is not an information table; a builder's failure comes
  // back as a negative code instead.
  return 0;
}

// Creates the temporary table, then runs Producer once for each user table, with one accessor
// shared by all of them. On success the snapshot stays open and its slot number is returned; on
// failure it is closed and the result is the error code.
TCvxRltnIdx TCvxCatalog::BuildInformationTable(const std::u16string& Name, const TCvxColumnDefs& Columns,
                                               const std::function<void(TCvxAccessor&, TCvxRelation&)>& Producer) {
  const TCvxRltnIdx Idx = CreateAndOpenTempTable(Name, Columns);
  if (Idx < 0) return Idx;
  TCvxRelation& Info = *GetRelation(Idx);
  // The snapshot has to start without rows, as the producers only append.
  Info.ClearDat();
  auto Accessor = std::make_unique<TCvxAccessor>(&Info, Name + u"_Temp");
  std::vector<std::u16string> Names;
  GetTableNames(Names);
  for (const std::u16string& TableName : Names) {
    // System tables are left out, and with them the snapshot being filled.
    if (StartsWithText(TableName, u"sys_")) continue;
    TCvxRltnIdx Source = FindRltnIdx(TableName);
    // Remembers whether the table was already open, because only tables opened for this pass may
    // be closed again afterwards.
    const bool OpenedHere = Source == 0;
    if (OpenedHere) Source = TryOpenTable(TableName, u"", 0, false, false);
    // A table that cannot be opened is passed over, so the snapshot lists the remaining ones.
    if (Source <= 0) continue;
    try {
      Producer(*Accessor, *GetRelation(Source));
    } catch (const ECvxEngine& E) {
      // The error code and message are copied before anything is closed, since the closes below
      // may record errors of their own. They are put back as the last step.
      const int16_t Failed = FServices->SetLastError(E);
      const int16_t Code = FServices->LastErrorCode();
      const std::u16string Message = FServices->LastErrorMsg();
      // The accessor refers to the snapshot's relation, so it has to go before that relation is
      // closed.
      Accessor.reset();
      if (OpenedHere) TryCloseRelation(Source, false, true);
      TryCloseRelation(Idx, true, true);
      FServices->SetLastErrorMsgPos(Code, Message, 0, std::u16string());
      return Failed;
    }
    if (OpenedHere) TryCloseRelation(Source, false, true);
  }
  return Idx;
}

namespace {
// Adapts a plain row function to the Producer signature. Each source table gets a fresh
// TRowWriter, which is cheap because the writer holds nothing but references to the shared
// accessor and its relation.
std::function<void(TCvxAccessor&, TCvxRelation&)> Rows(void (*Producer)(TRowWriter&, TCvxRelation&)) {
  return [Producer](TCvxAccessor& A, TCvxRelation& T) {
    TRowWriter W(A);
    Producer(W, T);
  };
}
}  // namespace

// In this and the following builders the order of the Add calls fixes the field numbers that the
// matching row function writes to. Inserting a column in the middle means renumbering there.
TCvxRltnIdx TCvxCatalog::OpenUserTablesTable() {
  TCvxColumnDefs Defs;
  AddText(Defs, u"TableName");
  AddText(Defs, u"FileName", kTextLength);
  AddText(Defs, u"Key", kNameLength, kKeyOptions);
  return BuildInformationTable(u"sys_UserTables", Defs, Rows(UserTablesRows));
}

TCvxRltnIdx TCvxCatalog::OpenUserColumnsTable() {
  TCvxColumnDefs Defs;
  AddText(Defs, u"TableName");
  AddText(Defs, u"ColumnName");
  AddTyped(Defs, u"Ordinal", ctInt16);
  AddTyped(Defs, u"DataType", ctByte);
  AddTyped(Defs, u"Nullable", ctBoolean);
  AddTyped(Defs, u"Precision", ctInt16, kNullableOptions);
  // Holds the calculation purposes as a byte and is written only for calculated columns, together
  // with Expression.
  AddTyped(Defs, u"ExpressionType", ctByte);
  AddText(Defs, u"Expression", kTextLength, kNullableOptions);
  AddText(Defs, u"Specification", kTextLength, kNullableOptions);
  return BuildInformationTable(u"sys_UserColumns", Defs, Rows(UserColumnsRows));
}

TCvxRltnIdx TCvxCatalog::OpenUserTableConstraintsTable() {
  TCvxColumnDefs Defs;
  AddText(Defs, u"ConstraintName");
  AddText(Defs, u"TableName");
  // TableConstraintsRows writes 1 to 4 against this order.
  AddEnum(Defs, u"ConstraintType", u"PrimaryKey,Unique,ForeignKey,Check");
  return BuildInformationTable(u"sys_UserTableConstraints", Defs, Rows(TableConstraintsRows));
}

TCvxRltnIdx TCvxCatalog::OpenUserKeyColumnsTable() {
  TCvxColumnDefs Defs;
  AddText(Defs, u"TableName");
  AddText(Defs, u"IndexName");
  AddText(Defs, u"ColumnName");
  AddTyped(Defs, u"Ordinal", ctInt16);
  return BuildInformationTable(u"sys_UserKeyColumns", Defs, Rows(KeyColumnsRows));
}

TCvxRltnIdx TCvxCatalog::OpenUserCheckConstraintsTable() {
  TCvxColumnDefs Defs;
  AddText(Defs, u"TableName");
  AddText(Defs, u"ConstraintName");
  AddText(Defs, u"CheckClause", kClauseLength);
  return BuildInformationTable(u"sys_UserCheckConstraints", Defs, Rows(CheckConstraintsRows));
}

TCvxRltnIdx TCvxCatalog::OpenUserReferentialConstraintsTable() {
  TCvxColumnDefs Defs;
  AddText(Defs, u"TableName");
  AddText(Defs, u"ConstraintName");
  AddText(Defs, u"ReferencedTableName");
  AddText(Defs, u"UniqueConstraintName");
  // RuleOrdinal supplies the numbers for both rule columns, so the two lists must stay identical.
  AddEnum(Defs, u"UpdateRule", u"NoAction,Cascade");
  AddEnum(Defs, u"DeleteRule", u"NoAction,Cascade");
  return BuildInformationTable(u"sys_UserReferentialConstraints", Defs, Rows(ReferentialConstraintsRows));
}

TCvxRltnIdx TCvxCatalog::OpenUserIndexesTable() {
  TCvxColumnDefs Defs;
  AddText(Defs, u"TableName");
  AddText(Defs, u"IndexName");
  // The third item must stay in step with kFullTextIndexKind.
  AddEnum(Defs, u"IndexKind", u"Hierarchical,Calculated,FullText");
  AddTyped(Defs, u"IsUnique", ctBoolean);
  return BuildInformationTable(u"sys_UserIndexes", Defs, Rows(IndexesRows));
}

TCvxRltnIdx TCvxCatalog::OpenUserIndexColumnsTable() {
  TCvxColumnDefs Defs;
  AddText(Defs, u"TableName");
  AddText(Defs, u"IndexName");
  AddText(Defs, u"ColumnName");
  AddTyped(Defs, u"Ordinal", ctInt16);
  AddEnum(Defs, u"SortDirection", u"Ascending,Descending");
  return BuildInformationTable(u"sys_UserIndexColumns", Defs, Rows(IndexColumnsRows));
}

// Layout of the managed catalog tables: the tables list when UserColumns is false, the columns
// list otherwise. It differs from the snapshots of the same names, which for instance call the
// first column TableName, so code for one cannot read the other by column name.
void TCvxCatalog::CatalogTableColumns(bool UserColumns, TCvxColumnDefs& Defs) {
  if (!UserColumns) {
    AddText(Defs, u"Name", 44);
    AddText(Defs, u"FileName", kTextLength);
    AddText(Defs, u"Key", kNameLength, kKeyOptions);
    return;
  }
  AddText(Defs, u"Table", 44);
  AddText(Defs, u"Name", kNameLength);
  AddTyped(Defs, u"DataType", ctInt16);
  // EnterTable fills only Table, Name and DataType; this column and the three text columns after
  // it are left as Append made them.
  AddTyped(Defs, u"Param", ctLongInt);
  for (const char16_t* Name : {u"SelectOfLink", u"RangeOrFormula", u"Default"}) AddText(Defs, Name, 128);
}

void TCvxCatalog::CheckResultColumns(TCvxColumnDefs& Defs) {
  // Does the work of AddText with ctString in place of ctWideString, so the text columns of the
  // check result are not wide. Nullability is again taken from Options for the type and the
  // definition alike.
  const auto Ansi = [&](const std::u16string& Name, int32_t Length, uint32_t Options) {
    Defs.Add(std::make_unique<TCvxTextColumnDef>(
        Name,
        CvxData::TCvxDataType::GetStringType(ctString, (Options & CVX_COL_NULLABLE) != 0, Length, u"", kInfoLevel),
        Options));
  };
  Ansi(u"TableName", kNameLength, kNullableOptions);
  AddEnum(Defs, u"ObjectType", u"Meta,Table,Index,Blob");
  Ansi(u"ObjectName", kNameLength, kNullableOptions);
  AddTyped(Defs, u"Severity", ctByte);
  Ansi(u"Description", kTextLength, 0);
}
