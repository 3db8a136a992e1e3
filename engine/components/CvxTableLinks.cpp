// The table component's master/detail links (a condition on the detail's
// cursor built from the master's field values, or the engine's link model
// between two engine tables), its word filter and the full-text index
// operations, and the batch-move shortcut.
#include <memory>

#include "CvxBatchMove.h"
#include "CvxComponentText.h"
#include "CvxDataSet.h"

using namespace CvxDataSet;

namespace {

// Ties a table's cursor to its master's current record, and drives the engine's word filter,
// full-text index and batch-move calls. SetMasterSource, SetDetailFields and MasterChanged lead to
// LinkCursor, which uses the engine's link model when the master is a TCvxTable and an SQL
// condition otherwise. FLinked and FModelLinked record which kind is in force, so that
// MasterDisabled can undo it and InternalInsert can fill a new record. Field lists arrive as
// ";"-separated text and are split here into trimmed, unquoted, non-empty names. Engine results
// below zero are turned into exceptions at most calls.
std::vector<std::u16string> Names(const std::u16string& Text) {
  std::vector<std::u16string> Out;
  size_t Start = 0;
  // The bound is inclusive, so the part after a trailing ";" and an empty text still get one pass.
  // That pass yields an empty name, which is dropped below.
  while (Start <= Text.size()) {
    size_t End = Text.find(u';', Start);
    if (End == std::u16string::npos) End = Text.size();
    std::u16string N = Text.substr(Start, End - Start);
    while (!N.empty() && N.front() == u' ') N.erase(0, 1);
    while (!N.empty() && N.back() == u' ') N.pop_back();
    // Quotes go after the outer spaces, so spaces inside the quotes survive: the part ' "Order No"
    // ' becomes 'Order No'.
    if (N.size() >= 2 && N.front() == u'"' && N.back() == u'"') N = N.substr(1, N.size() - 2);
    if (!N.empty()) Out.push_back(N);
    Start = End + 1;
  }
  return Out;
}

// "$a,$b" of a ";"-separated list.
std::u16string DollarList(const std::u16string& Text) {
  std::u16string Out;
  for (const auto& N : Names(Text)) Out += (Out.empty() ? u"$" : u",$") + N;
  return Out;
}

// Link texts and field specifications name tables without folder or extension, so names are
// reduced to that form before they are compared or sent: "C:\data\Jokes.dat" gives "Jokes". A name
// that is just ".dat" is kept, because cutting it would leave nothing.
std::u16string FilePart(const std::u16string& TableName) {
  std::u16string N = TableName;
  const size_t Slash = N.find_last_of(u"/\\");
  if (Slash != std::u16string::npos) N = N.substr(Slash + 1);
  if (N.size() > 4 && SameFieldName(std::u16string_view(N).substr(N.size() - 4), u".dat")) N.resize(N.size() - 4);
  return N;
}

// The open state of a table, restored when the scope ends.
struct TKeepOpenState {
  TCvxTable& T;
  bool WasActive;
  explicit TKeepOpenState(TCvxTable& AT) : T(AT), WasActive(AT.Active()) {}
  ~TKeepOpenState() {
    try {
      // Only a table that was closed at the start is closed again. The exception is swallowed
      // because one leaving a destructor would end the program.
      if (!WasActive) T.Close();
    } catch (...) {
      // The operation's own result stands.
    }
  }
};

// Makes the data set the progress target for one engine call. The destructor resets it to null
// rather than to an earlier value, so these scopes must not be nested. It also runs when the
// call's error check throws.
struct TProgressScope {
  explicit TProgressScope(TCvxDataSet* D) { SetProgressTable(D); }
  ~TProgressScope() { SetProgressTable(nullptr); }
};

}  // namespace

// ---- Master/detail

std::u16string TCvxTable::LinkText(const std::u16string& DetailTable, const std::u16string& DetailFields,
                                   const std::u16string& MasterTable, const std::u16string& MasterFields) {
  // For detail "Lines.dat" with "OrderNo;Pos" and master "Orders.dat" with "No;Pos" the text is
  // "$Lines[$OrderNo,$Pos]=$Orders[$No,$Pos]". An empty field list leaves empty brackets.
  return u"$" + FilePart(DetailTable) + u"[" + DollarList(DetailFields) + u"]=$" + FilePart(MasterTable) + u"[" +
         DollarList(MasterFields) + u"]";
}

void TCvxTable::SetMasterSource(TDataSource* Value) {
  if (Value && Value->DataSet()) {
    auto* Master = dynamic_cast<TCvxTable*>(Value->DataSet());
    // Refuses the table itself as master, and a master whose own master is this table. The check
    // comes before the link is touched, so a refused source leaves the previous one in place.
    if (Value->DataSet() == this || (Master && Master->MasterSource() && Master->MasterSource()->DataSet() == this))
      throw EDatabaseError("Circular datalinks are not allowed");
  }
  FMasterLink.SetDataSource(Value);
  // A source set while there is no relation handle is just stored. Clearing the source rebuilds
  // the link in any case, so no engine-link flag or field list of the old master stays behind.
  if (!Value || FRltnHdl > 0) {
    RebuildMasterLink();
    if (Active()) {
      if (Value) LinkCursor();
      else MasterDisabled();
    }
  }
}

// The cursor is not linked again here. The next LinkCursor reads the new value.
void TCvxTable::SetMasterFields(const std::u16string& Value) {
  MasterFields = Value;
  FMasterLink.FieldNames = Value;
}

void TCvxTable::SetDetailFields(const std::u16string& Value) {
  if (Value == DetailFields) return;
  DetailFields = Value;
  // An open table with a master is linked again at once, since the detail fields are part of the
  // link text or condition that the cursor already carries.
  if (FTableHdl > 0 && MasterSource()) {
    RebuildMasterLink();
    LinkCursor();
  }
}

// A closed table reports the value as it was set. An open one reports an empty text for an engine
// link, because FieldNames then holds the master's whole field list, which nobody set.
std::u16string TCvxTable::GetMasterFields() {
  if (!Active()) return MasterFields;
  return FMasterLink.FIsAdlLink ? std::u16string() : FMasterLink.FieldNames;
}

void TCvxTable::RebuildMasterLink() {
  auto* Master = dynamic_cast<TCvxTable*>(FMasterLink.DataSet());
  FMasterLink.FIsAdlLink = false;
  FMasterLink.FieldNames = MasterFields;
  // The engine's own link is considered only for an open TCvxTable master, with MasterFields empty
  // and a relation handle present. In the other cases the link keeps the plain MasterFields set
  // just above.
  if (!Master || !MasterFields.empty() || !Master->Active() || FRltnHdl <= 0) return;
  TCvxChar Parent[512] = {0}, Child[512] = {0};
  FMasterLink.FIsAdlLink = true;
  // Only the result counts; the parent and child names are not used. A positive result puts the
  // display names of the master's fields into FieldNames, joined by ";". Otherwise FieldNames
  // stays empty, though the link is still flagged as an engine link.
  if (CvxRltnGetMasterLink(FRltnHdl, Master->RelationHandle(), Parent, Child, 511, 511) > 0) {
    std::u16string All;
    for (int32_t i = 0; i < Master->Fields().Count(); ++i)
      All += (i ? u";" : u"") + Master->Fields().Items(i).DisplayName();
    FMasterLink.FieldNames = All;
  }
}

// The first auto-increment column serves as the record id. An empty name means that the table has
// none, which callers must allow for.
std::u16string TCvxTable::RecordIdColumn(TCvxTable& Table) {
  for (int32_t i = 0; i < Table.FieldDefsCvx().Count(); ++i)
    if (Table.FieldDefsCvx()[i].DataTypeCvx() == dtAutoInc) return Table.FieldDefsCvx()[i].Name();
  return {};
}

// Builds the engine's link text from whichever of MasterFields and DetailFields is set. An empty
// result means that no link or relation field fits, and LinkByModel passes it on as it is.
std::u16string TCvxTable::ModelLinkText(TCvxTable& Master) {
  std::u16string DetailList, MasterList;
  if (MasterFields.empty()) {
    const auto D = Names(DetailFields);
    // Without MasterFields, the single detail field must itself point to the master, so a list of
    // several names cannot be used here.
    if (D.size() != 1) return {};
    TCvxFieldDef* Def = FieldDefsCvx().Find(D[0]);
    if (!Def || (Def->DataTypeCvx() != dtLink && Def->DataTypeCvx() != dtRelation) ||
        !SameFieldName(Def->Specification(), FilePart(Master.TableName())))
      return {};
    DetailList = D[0];
    // A link field is paired with the master's record id: "$Lines[$Order]=$Orders[$Id]". A
    // relation field has no counterpart column, so the master's brackets stay empty:
    // "$Lines[$Order]=$Orders[]".
    if (Def->DataTypeCvx() == dtLink) MasterList = RecordIdColumn(Master);
  } else {
    MasterList = MasterFields;
    DetailList = DetailFields;
    if (DetailList.empty()) {
      // With MasterFields alone, the master may hold the field that points to this table. A link
      // field is then paired with this table's record id and a relation field with empty brackets.
      // If the master's field does not point here, the same names are used on both sides.
      TCvxFieldDef* Def = Master.FieldDefsCvx().Find(MasterFields);
      if (Def && (Def->DataTypeCvx() == dtLink || Def->DataTypeCvx() == dtRelation) &&
          SameFieldName(Def->Specification(), FilePart(TableName())))
        DetailList = Def->DataTypeCvx() == dtLink ? RecordIdColumn(*this) : std::u16string();
      else
        DetailList = MasterFields;
    }
  }
  return LinkText(TableName(), DetailList, Master.TableName(), MasterList);
}

// Links the cursor to the master's record number as it is now. The link does not follow the master
// by itself, so MasterChanged has to come through here again.
void TCvxTable::LinkByModel(TCvxTable& Master) {
  const std::u16string Text = ModelLinkText(Master);
  Master.BeginStoredProcedure();
  std::u16string IndexDesc;
  if (!IndexName().empty()) {
    TCvxChar Desc[256] = {0};
    // If the description cannot be read, the link is made with an empty index description instead
    // of failing.
    if (CvxRltnGetIndexDesc(FRltnHdl, IndexName().c_str(), Desc, 255, 0, 0) >= 0) IndexDesc = TextOf(Desc, 256);
  }
  const int16_t R =
      CvxTableLink(FTableHdl, Master.Handle(), Master.RecordNo(), Text.c_str(), IndexDesc.c_str());
  if (R < 0) RaiseApiError(SessionHandle(), "Linking to master table " + U8(Text), R);
}

// Used when the master is not a TCvxTable: the master's current values are written into an SQL
// filter on the detail. The text holds values, not references, so it must be rebuilt whenever the
// master moves.
void TCvxTable::LinkByCondition() {
  TDataSet* Master = FMasterLink.DataSet();
  if (MasterFields.empty()) throw EDatabaseError("You need to define a value for MasterFields");
  const auto M = Names(MasterFields);
  const auto D = Names(DetailFields.empty() ? MasterFields : DetailFields);
  std::u16string Condition;
  // Names are paired by position and surplus names of the longer list are ignored. For
  // "OrderId;Region" with master values 7 and null, the condition is "OrderId = " with the literal
  // for 7, then " and Region IS NULL".
  for (size_t i = 0; i < M.size() && i < D.size(); ++i) {
    TParam P(M[i], ptUnknown);
    P.AssignField(Master->FieldByName(M[i]));
    std::u16string Term;
    if (P.IsNull()) {
      // In SQL a comparison with NULL is never true, so a null master value needs its own form to
      // find the detail rows that are null too.
      Term = D[i] + u" IS NULL";
    } else {
      TCvxFieldDef* Def = FieldDefsCvx().Find(D[i]);
      if (!Def) throw EDatabaseError(FormatText("Field '%s' not found", U8(D[i])));
      try {
        Term = D[i] + u" = " + ValueToLiteral(P.Value, *Def);
      } catch (const EDatabaseError&) {
        throw EDatabaseError("Cannot use this field type for master-detail relationship");
      }
    }
    Condition += (Condition.empty() ? u"" : u" and ") + Term;
  }
  int16_t R = CvxTableSetSQLFilter(FTableHdl, Condition.c_str(), 1, 1);
  // Setting the filter does not put it in force; activation is a second call, made only if the
  // first succeeded. One check then covers both results.
  if (R >= 0) R = CvxTableActivateFilter(FTableHdl, 1);
  if (R < 0) RaiseApiErrorFmt(SessionHandle(), "Opening CorvoDB detail table %s", TableNameText(), R);
  // The index order is applied again after the filter. IndexFieldNames takes precedence over
  // IndexName.
  if (!IndexFieldNames().empty()) ApplyIndexFieldNames();
  else if (!IndexName().empty()) ApplyIndexName();
}

void TCvxTable::LinkCursor() {
  TDataSet* Master = FMasterLink.DataSet();
  // Without an open master the cursor and the link flags stay as they are.
  if (!Master || !Master->Active()) return;
  if (auto* MasterTable = dynamic_cast<TCvxTable*>(Master)) {
    LinkByModel(*MasterTable);
    FModelLinked = true;
  } else {
    LinkByCondition();
  }
  if (FTableHdl < 1) RaiseApiErrorFmt(SessionHandle(), "Opening CorvoDB detail table %s", TableNameText(), -101);
  // Reached only if linking did not throw. The filtered count belongs to the previous set of rows
  // and has to be dropped.
  FLinked = true;
  ResetFilteredCount();
}

// Links to the master's new record and tries to stay on the same detail record. If the table was
// empty, or that record cannot be reached under the new link, the cursor goes to the first row.
void TCvxTable::MasterChanged() {
  if (!Active()) return;
  CheckBrowseMode();
  // The number must be taken before LinkCursor changes which rows the cursor can see.
  const int32_t No = IsEmpty() ? 0 : RecordNo();
  LinkCursor();
  if (No <= 0 || CvxTableSetRecNo(FTableHdl, No) <= 0) {
    First();
  } else {
    FOutOfTableState = ootNone;
    Resync(false);
  }
}

void TCvxTable::MasterDisabled() {
  if (!Active()) return;
  // Each kind of link is undone by its own means: the model link by linking to nothing, the
  // condition by switching the filter off.
  if (FModelLinked) CvxTableLink(FTableHdl, 0, 0, u"", u"");
  else if (FLinked) CvxTableActivateFilter(FTableHdl, 0);
  FLinked = FModelLinked = false;
  ResetFilteredCount();
  MarkFilterStale();
  // With the link gone, the table's own filter and index order are applied again before the cursor
  // goes to the first row.
  if (Filtered()) UpdateFilter();
  if (!IndexFieldNames().empty()) ApplyIndexFieldNames();
  else if (!IndexName().empty()) ApplyIndexName();
  First();
}

void TCvxTable::InternalInsert() {
  TDataSet* Master = FMasterLink.DataSet();
  if (!Master || !Master->Active()) {
    TCvxDataSet::InternalInsert();
    return;
  }
  if (FModelLinked) {
    // The cast relies on FModelLinked, which LinkCursor sets only after it has found the master to
    // be a TCvxTable.
    auto& MasterTable = *static_cast<TCvxTable*>(Master);
    MasterTable.BeginStoredProcedure();
    TCvxDataSet::InternalInsert();
    // The engine's append leaves the link empty: the new record is linked
    // to the master's current one here, so that it belongs to the detail.
    if (MasterFields.empty()) {
      FillLinkFields(MasterTable);
      return;
    }
  } else {
    TCvxDataSet::InternalInsert();
  }
  // The new record takes the master's values for each pair of linked fields, so that it matches
  // the link it was inserted under. An empty DetailFields means the same names on both sides, as
  // in LinkByCondition.
  const auto M = Names(MasterFields);
  const auto D = Names(DetailFields.empty() ? MasterFields : DetailFields);
  for (size_t i = 0; i < M.size() && i < D.size(); ++i) {
    try {
      TParam P(M[i], ptUnknown);
      P.AssignField(Master->FieldByName(M[i]));
      P.AssignToField(FieldByName(D[i]));
    } catch (const std::exception&) {
      // A pair that does not fit is left for the user to fill.
    }
  }
}

// Writes the master's current record id into the link fields that point to the master's table.
// Relation fields are left alone, and a master without an auto-increment column leaves the record
// unchanged.
void TCvxTable::FillLinkFields(TCvxTable& Master) {
  const std::u16string MasterName = FilePart(Master.TableName());
  const std::u16string IdColumn = RecordIdColumn(Master);
  if (IdColumn.empty()) return;
  const int32_t Id = Master.FieldByName(IdColumn).AsInteger();
  for (int32_t i = 0; i < FieldDefsCvx().Count(); ++i) {
    TCvxFieldDef& D = FieldDefsCvx()[i];
    if (D.DataTypeCvx() != dtLink || !SameFieldName(D.Specification(), MasterName)) continue;
    // Zero counts as not linked. A link that already has a value is kept.
    if (TField* F = FindField(D.Name()); F && GetLinkData(*F) == 0) SetLinkData(*F, Id);
  }
}

// ---- Word filter

void TCvxTable::SendWordFilter(const std::u16string& Filter, const std::u16string& WordFilter) {
  if (WordFilter.empty()) return;
  // Tables up to level 3 search through a separate keyword table; higher levels use the engine's
  // full-text index named by FulltextIndexName.
  if (TableLevel() <= 3) {
    SendKeywordFilter(Filter, WordFilter);
    return;
  }
  TProgressScope Progress(this);
  const int16_t R = CvxTableSetWordFilter(FTableHdl, FulltextIndexName.c_str(), WordFilter.c_str(),
                                          Filter.empty() ? 1 : 6);
  CheckResult(R, "Setting word filter");
}

void TCvxTable::SendKeywordFilter(const std::u16string& Filter, const std::u16string& WordFilter) {
  constexpr const char* NoKeywordTable = "Keyword table must be defined and active for keyword filtering";
  std::u16string KeywordName;
  int16_t KeywordRltn = 0;
  // An assigned FullTextTable wins and must be open. Without one, the first full-text index
  // definition names the keyword table, and its handle is looked up in the session.
  if (FullTextTable) {
    if (!FullTextTable->Active()) throw EDatabaseError(NoKeywordTable);
    KeywordName = FullTextTable->TableName();
    KeywordRltn = FullTextTable->RelationHandle();
  } else {
    if (FulltextIndexDefs().Count() == 0) throw EDatabaseError(NoKeywordTable);
    KeywordName = FulltextIndexDefs()[0].Name;
    KeywordRltn = CvxSessFindRltnHdl(SessionHandle(), KeywordName.c_str());
  }
  TCvxChar Relations[1024] = {0};
  if (CvxRltnFullTextIndexGetRelationNames(FRltnHdl, KeywordRltn, Relations, 1023) < 0)
    throw EDatabaseError(
        "The full text table is not linked via a relation field or its first column is not alphanumeric");
  std::u16string Column = TextOf(Relations, 1024);
  // The engine may return several relation columns separated by commas, and the first is used:
  // "Words,Tags" gives "Words". Without a comma, find returns npos and the whole text is kept.
  Column = Column.substr(0, Column.find(u','));
  TCvxChar RelationTable[45] = {0};
  CvxRltnGetRelationTableName(FRltnHdl, Column.c_str(), RelationTable, 44);
  TCvxFullTextSearch Search{};
  CopyText(Search.IndexTable, 45, KeywordName);
  CopyText(Search.RelationList, 256, TextOf(RelationTable, 45));
  CopyText(Search.Expression, 256, WordFilter);
  // UpdateFulltextIndex puts the same characters into its definition. Change both together, so
  // that searching and indexing keep working with the same character set.
  CopyText(Search.ExtendedCharSet, 256, u"_0123456789");
  TProgressScope Progress(this);
  CheckResult(CvxTableMarkFullText(FTableHdl, &Search, Filter.empty() ? 0 : 1, &TableProgressCallback),
              "Setting filter");
}

// ---- Full-text indexes

void TCvxTable::AddFulltextIndex(const std::u16string& Fields, const std::u16string& RelationField,
                                 const std::u16string& CounterIndexFileName, int32_t Limit) {
  TKeepOpenState Keep(*this);
  // The field lookup needs an open table. Keep closes it again on leaving, also after an
  // exception, if it was closed before the call.
  Open();
  const int16_t No = CvxTableGetFieldNo(FTableHdl, RelationField.c_str());
  if (No < 0) RaiseApiError(SessionHandle(), "Adding full-text index", No);
  // Zero means that the relation column does not exist yet. The keyword table is created first,
  // "Jokes" giving "Jokes_Keywords", so that it is there when AlterTable adds the relation field
  // that names it.
  if (No == 0) {
    auto Keywords = std::make_unique<TCvxTable>();
    Keywords->SetDatabaseName(DatabaseName());
    Keywords->SetTableName(TableName() + u"_Keywords");
    Keywords->SetTableLevel(TableLevel());
    Keywords->FieldDefsCvx().Add(u"Keyword", dtString, 40, true);
    Keywords->FieldDefsCvx().Add(u"Frequency", dtSmallInt);
    Keywords->FieldDefsCvx().Add(u"RecordId", dtAutoInc, 0, true);
    Keywords->CreateTable();
    TCvxFieldDef& Relation = FieldDefsCvx().Add(RelationField, dtRelation);
    Relation.SetSpecification(FilePart(Keywords->TableName()));
    AlterTable();
    if (!FullTextTable) {
      // The keyword table the index needs is this new one.
      FOwnedKeywords = std::move(Keywords);
      FOwnedKeywords->Open();
      // FOwnedKeywords owns the table and FullTextTable merely points to it. DeleteFulltextIndex
      // relies on this distinction.
      FullTextTable = FOwnedKeywords.get();
    }
  }
  UpdateFulltextIndex(Fields, RelationField, CounterIndexFileName, Limit);
}

void TCvxTable::UpdateFulltextIndex(const std::u16string& Fields, const std::u16string& RelationField,
                                    const std::u16string& CounterIndexFileName, int32_t Limit) {
  CheckActive();
  if (!FullTextTable || !FullTextTable->Active())
    throw EDatabaseError("FullTextTable must be assigned and open to create full-text index");
  TCvxFullTextDefinition Def{};
  CopyText(Def.IndexTable, 45, FullTextTable->ShortName());
  CopyText(Def.Relation, 41, RelationField);
  // Each field name followed by a zero, the list ended by one more. The
  // engine resolves plain column names here: a "$" in front is dropped.
  std::u16string List;
  // Commas and semicolons both separate names. "Title,$Text" becomes Title, zero, Text, zero,
  // zero.
  for (const auto& F : Names(ReplaceChar(Fields, u',', u';'))) {
    List += F.size() > 1 && F[0] == u'$' ? F.substr(1) : F;
    List += u'\0';
  }
  List += u'\0';
  // Copied by length, because a string copy would stop at the zero after the first name.
  std::copy_n(List.data(), std::min<size_t>(List.size(), 255), Def.FieldList);
  CopyText(Def.ExtendedCharSet, 256, u"_0123456789");
  CopyText(Def.ContraIndex, 256, CounterIndexFileName);
  Def.ContraIndexIsAnsi = 1;
  Def.MaxReference = Limit;
  Def.WorkStep = 1000;
  Def.IncludeNewWords = 1;
  {
    TProgressScope Progress(this);
    const int16_t R = CvxRltnCreateFullTextIndex(FRltnHdl, &Def, &TableProgressCallback);
    if (R < 0)
      RaiseApiErrorFmt(SessionHandle(), "Creating full text index %s", U8(FullTextTable->TableName()), R);
  }
  // The progress scope has ended by now. Both data sets are refreshed because the index was built
  // while they were open.
  Refresh();
  FullTextTable->Refresh();
}

// From level 4 on, Name is an engine index. Below that it is the relation field in this table, and
// both the field and the keyword table it refers to are deleted.
void TCvxTable::DeleteFulltextIndex(const std::u16string& Name) {
  CheckActive();
  if (TableLevel() >= 4) {
    // A failure is reported: a caller must not believe the index is gone.
    const int16_t R = CvxRltnDeleteFulltextIndex(FRltnHdl, Name.c_str());
    if (R < 0) RaiseApiErrorFmt(SessionHandle(), "Deleting full-text index %s", U8(Name), R);
    ReadOtherDefs();
    return;
  }
  TCvxFieldDef* Def = FieldDefsCvx().Find(Name);
  if (!Def) throw EDatabaseError(FormatText("Field %s not found", U8(Name)));
  if (Def->DataTypeCvx() != dtRelation) throw EDatabaseError(FormatText("Field %s is not a relation field", U8(Name)));
  auto Keywords = std::make_unique<TCvxTable>();
  Keywords->SetDatabaseName(DatabaseName());
  Keywords->SetTableName(Def->Specification());
  // If FullTextTable is the table about to be deleted, it is closed first.
  if (FullTextTable && SameFieldName(FilePart(FullTextTable->TableName()), Def->Specification())) {
    FullTextTable->Close();
    // The pointer is cleared before its owner is reset, or it would dangle. A table assigned by
    // the caller is closed but stays assigned.
    if (FullTextTable == FOwnedKeywords.get()) FullTextTable = nullptr;
    FOwnedKeywords.reset();
  }
  Keywords->DeleteTable();
  FieldDefs().Delete(FieldDefs().IndexOf(Name));
  AlterTable();
}

void TCvxTable::AddFulltextIndex2(const std::u16string& Name, const std::u16string& Fields,
                                  const std::u16string& Dictionary, const std::u16string& AdditionalSeparators) {
  TKeepOpenState Keep(*this);
  Open();
  // This engine call takes the names separated by commas, so semicolons are converted.
  const std::u16string List = ReplaceChar(Fields, u';', u',');
  {
    TProgressScope Progress(this);
    CheckApiResult(CvxRltnCreateFullTextIndex2(FRltnHdl, Name.c_str(), List.c_str(), Dictionary.c_str(),
                                               AdditionalSeparators.c_str(), &DataSetProgressCallback, this),
                   SessionHandle(), "Creating full-text index %s", U8(Name));
  }
  // Reads the definitions again after the engine has added the index.
  ReadOtherDefs();
}

void TCvxTable::UpdateFulltextIndex(const std::u16string& Name) {
  CheckActive();
  {
    TProgressScope Progress(this);
    CheckApiResult(CvxRltnRefreshFullTextIndex(FRltnHdl, Name.c_str(), &DataSetProgressCallback, this),
                   SessionHandle(), "Updating full text index %s", U8(Name));
  }
  Refresh();
}

// ---- Batch moves

int32_t TCvxTable::BatchMove(TDataSet& ASource, TCvxBatchMode AMode) {
  // This table is the target and ASource the source. The move object is local, so the progress
  // handler's captured this pointer is used only during Execute.
  TCvxBatchMove Move;
  Move.CvxDataSet = this;
  Move.DataSet = &ASource;
  Move.Direction = bmdImport;
  Move.Mode = AMode;
  if (OnProgress)
    Move.OnProgress = [this](TCvxBatchMove&, int32_t Percent, bool& Stop) { OnProgress(*this, Percent, Stop); };
  Move.Execute();
  return Move.MovedCount();
}

int32_t TCvxDataSet::SaveToFile(const std::u16string& FileName, TCvxTableFormat Format) {
  TCvxBatchMove Move;
  Move.CvxDataSet = this;
  Move.FileName = FileName;
  Move.FileType = Format;
  Move.Direction = bmdExport;
  // The file is written in copy mode. The result is the number of records written, which is
  // smaller than the total if OnProgress stops the move.
  Move.Mode = tbmCopy;
  if (OnProgress)
    Move.OnProgress = [this](TCvxBatchMove&, int32_t Percent, bool& Stop) { OnProgress(*this, Percent, Stop); };
  Move.Execute();
  return Move.MovedCount();
}
