// The batch move: checks, the file variant over the engine's import and
// export, and the data-set variant record by record.
#include "CvxBatchMove.h"

#include <cmath>

#include "CvxComponentText.h"
#include "engine/foundation/CvxUtils.h"

using namespace CvxDataSet;

namespace {

// Moves records between a CorvoDB data set and either a file or a second data set, in the way
// Direction says. Execute checks the setup, then takes one of two paths. The file path hands a
// column array to a single engine call, which reports through the static FileProgress; that
// callback receives no object, so it finds the running move in this thread-local pointer. The
// data-set path maps fields and lets MoveRecords copy one record at a time. Both paths leave their
// count in FMovedCount and report through Progress, whose handler can ask to stop.
thread_local TCvxBatchMove* CurrentBatchMove = nullptr;

// Strips blanks and tabs only, at both ends; a text of nothing else becomes empty.
std::u16string Trim(std::u16string_view S) {
  size_t B = 0, E = S.size();
  while (B < E && (S[B] == u' ' || S[B] == u'\t')) ++B;
  while (E > B && (S[E - 1] == u' ' || S[E - 1] == u'\t')) --E;
  return std::u16string(S.substr(B, E - B));
}

// A mapping line split at its first "=" (before the first character when
// it has none).
void SplitMapping(const std::u16string& Line, std::u16string& Target, std::u16string& Source) {
  // Neither half is trimmed: "Id = $2" gives "Id " and " $2", so callers trim. Later "=" signs
  // stay in the source half.
  const size_t P = Line.find(u'=');
  Target = P == std::u16string::npos ? std::u16string() : Line.substr(0, P);
  Source = P == std::u16string::npos ? Line : Line.substr(P + 1);
}

// The number after "$" in Text; -1 when it is no number.
int32_t DollarNumber(const std::u16string& Text) {
  if (Text.size() < 2 || Text[0] != u'$') return -1;
  int64_t N = 0;
  for (size_t i = 1; i < Text.size(); ++i) {
    // N is tested before it grows, so it never passes 1000009 and the cast below cannot overflow.
    // "$12" gives 12, "$0" gives 0, and "$" alone was turned away above.
    if (Text[i] < u'0' || Text[i] > u'9' || N > 100000) return -1;
    N = N * 10 + (Text[i] - u'0');
  }
  return static_cast<int32_t>(N);
}

// Zero-based index of the field, or -1. Names are tried first, so a field really called "$2" wins
// over the second position; otherwise "$1" gives 0.
int32_t FieldIndex(TDataSet& D, const std::u16string& Name) {
  for (int32_t i = 0; i < D.Fields().Count(); ++i)
    if (SameFieldName(D.Fields().Items(i).FieldName, Name)) return i;
  const int32_t N = DollarNumber(Name);
  return N >= 1 && N <= D.Fields().Count() ? N - 1 : -1;
}

bool IsAutoInc(TField& F) { return F.DataType() == ftAutoInc; }

// Disables a data set's controls for a scope.
struct TControlsOff {
  // Not owned, and may be null, in which case both ends of the scope do nothing.
  TDataSet* D;
  explicit TControlsOff(TDataSet* AD) : D(AD) { if (D) D->DisableControls(); }
  ~TControlsOff() { if (D) D->EnableControls(); }
};

}  // namespace

// Returns 1 to ask for a stop and 0 to go on. An exception from the handler gives the same answer
// as a stop request.
int16_t TCvxBatchMove::FileProgress(int32_t Done, int32_t Total) {
  TCvxBatchMove* B = CurrentBatchMove;
  if (!B || !B->OnProgress) return 0;
  try {
    return B->Progress(ProgressPercent(Done, Total)) ? 1 : 0;
  } catch (...) {
    return 1;  // nothing may cross back into the engine
  }
}

bool TCvxBatchMove::Progress(int32_t Percent) {
  bool Stop = false;
  if (OnProgress) OnProgress(*this, Percent, Stop);
  return Stop;
}

// Clears a pointer to a data set that is going away, so that a later Execute reports it as not set
// instead of using it. Both are tested because one data set may fill both roles.
void TCvxBatchMove::Notification(TDataSet* Removed) {
  if (Removed == DataSet) DataSet = nullptr;
  if (Removed == CvxDataSet) CvxDataSet = nullptr;
}

void TCvxBatchMove::Execute() {
  if (!CvxDataSet) throw EDatabaseError(FormatText("No CorvoDB data set defined for batch move %s.", Name));
  // A closed data set passes if it names a database, because a copy between data sets creates and
  // opens its target itself. ExecuteFile is stricter and wants it open.
  if ((!CvxDataSet->Active() && CvxDataSet->DatabaseName().empty()) || !CvxDataSet->Database())
    throw EDatabaseError(FormatText("CorvoDB data set %s must be open or have database set.", CvxDataSet->Name));
  if (FileName.empty() && !DataSet)
    throw EDatabaseError(FormatText("%s: Either FileName or DataSet must be set for batch move.", Name));
  // Saved is initialised before the constructor body overwrites the pointer, so a move started
  // from another move's progress handler gives the outer one back when it ends, also by exception.
  struct TCurrent {
    TCvxBatchMove* Saved = CurrentBatchMove;
    explicit TCurrent(TCvxBatchMove* B) { CurrentBatchMove = B; }
    ~TCurrent() { CurrentBatchMove = Saved; }
  } Current(this);
  TControlsOff Off(CvxDataSet);
  // Runs after a failed import too, since some records may already have arrived before the error.
  auto Finish = [&] {
    if (Direction == bmdImport && CvxDataSet->Active()) CvxDataSet->Refresh();
  };
  try {
    // DataSet takes precedence when a FileName is set as well.
    if (DataSet) ExecuteDataSets();
    else ExecuteFile();
  } catch (...) {
    try { Finish(); } catch (...) {}  // the move's own error stands
    throw;
  }
  Finish();
}

// ---- File variant

void TCvxBatchMove::ExecuteFile() {
  if (!CvxDataSet->Active()) throw EDatabaseError("CorvoDB data set for batch move is not open.");
  if (Direction == bmdExport) ExportFile();
  else ImportFile();
}

void TCvxBatchMove::ExportFile() {
  const int16_t H = CvxDataSet->Handle();
  const int16_t N = CvxTableGetNumFields(H);
  // The count may come back negative; without the clamp it would turn into a huge vector size.
  std::vector<int16_t> Columns(std::max<int16_t>(N, 0));
  // The engine counts columns from 1, so a table with three columns passes 1, 2, 3.
  for (int16_t i = 0; i < N; ++i) Columns[i] = static_cast<int16_t>(i + 1);
  const char16_t* Cond = FFilter.c_str();
  const int16_t Set = static_cast<int16_t>(CharSet);
  int32_t R = 0;
  switch (FileType) {
    case tffDBase: R = CvxTableExportToDBase(H, FileName.c_str(), Set, Columns.data(), N, Cond, &FileProgress); break;
    case tffSDF:
      R = CvxTableExportToSdf(H, FileName.c_str(), Quote, Separator, ColumnNames ? 1 : 0, Set, Columns.data(), N,
                              Cond, &FileProgress);
      break;
    case tffMyBase: R = CvxTableExportToXml(H, FileName.c_str(), Columns.data(), N, Cond, &FileProgress); break;
    case tffCvx: R = CvxTableExportToCvx(H, FileName.c_str(), Columns.data(), N, Cond, &FileProgress); break;
    default: throw EDatabaseError("Cannot export to this data format.");
  }
  // Tested ahead of the general error branch, which would catch this code too and lose the
  // specific explanation.
  if (R == -101)
    throw EDatabaseError(FormatText(
        FormatText("%s: \"%s\" must be an open database table (not a result set and not a detail table).", Name)
            .c_str(),
        CvxDataSet->Name));
  if (R < 0)
    RaiseApiError(CvxDataSet->SessionHandle(),
                  FormatText(FormatText("Exporting from data set component \"%s\" into file \"%s\"",
                                        CvxDataSet->Name).c_str(),
                             U8(FileName)),
                  R);
  FMovedCount = R;
}

// Builds one entry per table column: the number of the file column that feeds it, counted from 1,
// or 0 for none. With four table columns the single mapping "$3=$1" gives 0, 0, 1, 0.
std::vector<int16_t> TCvxBatchMove::FileImportColumns() {
  const int16_t H = CvxDataSet->Handle();
  const int16_t N = std::max<int16_t>(CvxTableGetNumFields(H), 0);
  std::vector<int16_t> Columns(N, 0);
  if (Mappings.empty()) {
    for (int16_t i = 0; i < N; ++i) {
      TFieldDef& D = CvxDataSet->FieldDefs().Items(i);
      // Without mappings, columns pair up by position and an AutoInc column stays 0. Its position
      // is still used up: with AutoInc first of three the result is 0, 2, 3.
      if (D.DataType != ftAutoInc) Columns[i] = static_cast<int16_t>(i + 1);
    }
    return Columns;
  }
  for (const std::u16string& Line : Mappings) {
    std::u16string TargetText, SourceText;
    SplitMapping(Line, TargetText, SourceText);
    const std::u16string Target = Trim(TargetText), Source = Trim(SourceText);
    int32_t No = CvxTableGetFieldNo(H, Target.c_str());
    // "$n" is tried only when no column has that name. A malformed number becomes 0 and is refused
    // by the range check that follows.
    if (No < 1 && !Target.empty() && Target[0] == u'$') No = std::max(DollarNumber(Target), 0);
    if (No < 1 || No > N) throw EDatabaseError(FormatText("Wrong target column name '%s'", U8(TargetText)));
    const int32_t From = DollarNumber(Source);
    // File columns are addressed by position only, so a source without "$" is an error even if the
    // file has column names.
    if (Source.empty() || Source[0] != u'$' || From < 0)
      throw EDatabaseError(FormatText("Wrong source column name '%s'", U8(Source)));
    TCvxFieldSpec Spec{};
    CvxTableGetFieldSpec(H, static_cast<int16_t>(No), &Spec);
    // An explicit mapping onto an AutoInc column is refused, whereas the default mapping leaves
    // such a column out silently.
    if (Spec.FldType == 9 && RecalcAutoInc)
      throw EDatabaseError(
          FormatText("Must not import into AutoInc field \"%s\" if property RecalcAutoInc is set", U8(TargetText)));
    Columns[No - 1] = static_cast<int16_t>(From);
  }
  return Columns;
}

void TCvxBatchMove::ImportFile() {
  if (FileType == tffMyBase) throw EDatabaseError("Cannot import from this table format.");
  const std::vector<int16_t> Columns = FileImportColumns();
  const int16_t H = CvxDataSet->Handle();
  const int16_t N = static_cast<int16_t>(Columns.size());
  const int16_t Set = static_cast<int16_t>(CharSet);
  const TCvxBool Ids = RecalcAutoInc ? 0 : 1;
  // Reset here because the engine call writes through its address; the count of an earlier import
  // must not show if the call fails early.
  FProblemCount = 0;
  int32_t R = 0;
  switch (FileType) {
    case tffDBase:
      R = CvxTableImportFromDBase(H, FileName.c_str(), static_cast<int16_t>(Mode), Set, Columns.data(), N,
                                  FFilter.c_str(), 0, Ids, &FileProgress, &FProblemCount);
      break;
    case tffSDF:
      R = CvxTableImportFromSdf(H, FileName.c_str(), static_cast<int16_t>(Mode), Quote, Separator,
                                ColumnNames ? 1 : 0, Set, Columns.data(), N, FFilter.c_str(), 0, Ids, &FileProgress,
                                &FProblemCount);
      break;
    case tffCvx:
      R = CvxTableImportFromCvx(H, FileName.c_str(), u"", 0, static_cast<int16_t>(Mode), Columns.data(), N,
                                FFilter.c_str(), 0, Ids, &FileProgress, &FProblemCount);
      break;
    default: throw EDatabaseError("Cannot import from this table format.");
  }
  if (R < 0)
    RaiseApiError(CvxDataSet->SessionHandle(),
                  FormatText(FormatText("Importing from file %s into table %s", U8(FileName)).c_str(),
                             CvxDataSet->Name),
                  R);
  FMovedCount = R;
}

// ---- Data-set variant

void TCvxBatchMove::ExecuteDataSets() {
  // Execute has already switched off the controls of the CorvoDB side; this covers the other one.
  TControlsOff Off(DataSet);
  if (Direction == bmdExport) MoveRecords(*CvxDataSet, *DataSet);
  else MoveRecords(*DataSet, *CvxDataSet);
}

// One entry per target field: the source field's index plus 1, or 0 for a field that is not
// copied. If Name is the first target field, "Name=$2" puts 2 into entry 0.
std::vector<int32_t> TCvxBatchMove::DataSetColumnMap(TDataSet& S, TDataSet& T) {
  std::vector<int32_t> Map(T.Fields().Count(), 0);
  if (Mappings.empty()) {
    // Pairs by position, not by name. Two source fields and three target fields give 1, 2, 0; if
    // the first target field is AutoInc and RecalcAutoInc is set, 0, 2, 0.
    for (int32_t i = 0; i < T.Fields().Count(); ++i)
      if (S.Fields().Count() >= i + 1 && !(RecalcAutoInc && IsAutoInc(T.Fields().Items(i)))) Map[i] = i + 1;
    return Map;
  }
  for (const std::u16string& Line : Mappings) {
    std::u16string TargetText, SourceText;
    SplitMapping(Line, TargetText, SourceText);
    const int32_t Ti = FieldIndex(T, Trim(TargetText));
    if (Ti < 0) throw EDatabaseError(FormatText("Unknown target column name \"%s\".", U8(Trim(TargetText))));
    const int32_t Si = FieldIndex(S, Trim(SourceText));
    if (Si < 0) throw EDatabaseError(FormatText("Unknown source column name \"%s\".", U8(Trim(SourceText))));
    TField& F = T.Fields().Items(Ti);
    if (RecalcAutoInc && IsAutoInc(F))
      throw EDatabaseError(
          FormatText("CvxBatchMove cannot assign to AutoInc field \"%s\", if property RecalcAutoInc is set",
                     U8(F.FieldName)));
    Map[Ti] = Si + 1;
  }
  return Map;
}

// Drops the target table with its records and creates it anew from the source's field definitions.
// Indexes, foreign keys and constraints are cleared and not taken over from the source.
void TCvxBatchMove::RecreateTarget(TDataSet& S, TCvxTable& T) {
  if (T.Active()) T.Close();
  if (T.Exists()) T.DeleteTable();
  auto* SourceTable = dynamic_cast<TCvxTable*>(&S);
  T.SetTableLevel(SourceTable ? SourceTable->TableLevel() : CvxGetCurrentTableLevel());
  T.FieldDefsCvx().Clear();
  T.IndexDefs().clear();
  T.FulltextIndexDefs().Clear();
  T.ForeignKeyDefs().Clear();
  T.Constraints().clear();
  auto* SourceCvx = dynamic_cast<TCvxDataSet*>(&S);
  if (!Mappings.empty()) {
    // Only mapped fields are created, in the order of the mapping lines. A line with one side
    // empty uses the other side's name for both.
    for (const std::u16string& Line : Mappings) {
      std::u16string TargetText, SourceText;
      SplitMapping(Line, TargetText, SourceText);
      std::u16string Source = Trim(SourceText);
      const std::u16string Target = Trim(TargetText);
      if (Source.empty()) Source = Target;
      TFieldDef* Def = S.FieldDefs().Find(Source);
      if (!Def) throw EDatabaseError(FormatText("Unknown source column name \"%s\".", U8(Source)));
      TCvxFieldDef& New = T.FieldDefsCvx().Add(Target.empty() ? Def->Name : Target, dtUnknown);
      if (SourceCvx) {
        // A copy of the name, taken because Assign works on the whole definition; setting it back
        // keeps the target name from the mapping.
        const std::u16string Name = New.Name();
        New.Assign(*SourceCvx->FieldDefsCvx().Find(Source));
        New.SetName(Name);
      } else {
        const std::u16string Name = New.Name();
        New.Assign(*Def);
        New.SetName(Name);
      }
    }
  } else if (SourceCvx) {
    T.FieldDefsCvx().Assign(SourceCvx->FieldDefsCvx());
  } else {
    T.FieldDefsCvx().Assign(S.FieldDefs());
  }
  // Tables of levels 1 to 3 get names that fail the identifier check replaced, which has to happen
  // before CreateTable.
  if (T.TableLevel() >= 1 && T.TableLevel() <= 3)
    for (int32_t i = 0; i < T.FieldDefsCvx().Count(); ++i) {
      TCvxFieldDef& D = T.FieldDefsCvx()[i];
      if (CheckIdentifierName(D.Name()) != 0) D.SetName(MakeIdentifierName(D.Name()));
    }
  T.CreateTable();
}

// Reads a field through a parameter object as a neutral carrier. With tamRecordId a link field
// yields its integer value and a relation field yields null; AssignTarget matches this by clearing
// relation fields.
TParamValue TCvxBatchMove::SourceValue(TDataSet& S, TField& F) {
  TParam P(u"", ptUnknown);
  if (auto* C = dynamic_cast<TCvxDataSet*>(&S)) {
    if (TCvxFieldDef* D = C->FieldDefOf(F)) {
      if (D->DataTypeCvx() == dtLink && AdlBatchMode == tamRecordId) return int64_t{F.AsInteger()};
      if (D->DataTypeCvx() == dtRelation && AdlBatchMode == tamRecordId) return std::monostate{};
    }
  }
  P.AssignField(F);
  return P.Value;
}

void TCvxBatchMove::AssignTarget(TDataSet& T, TField& F, const TParamValue& V) {
  TParam P(u"", ptUnknown);
  P.Value = V;
  if (auto* C = dynamic_cast<TCvxDataSet*>(&T)) {
    if (TCvxFieldDef* D = C->FieldDefOf(F)) {
      const TCvxDataType Type = D->DataTypeCvx();
      auto* Table = dynamic_cast<TCvxTable*>(&T);
      // A target that is not a TCvxTable counts as level 6, which keeps it out of the rule for
      // levels 1 to 3, where a null text is stored as an empty string.
      const int32_t Level = Table ? Table->TableLevel() : 6;
      if (std::holds_alternative<std::monostate>(V) && Level >= 1 && Level <= 3 &&
          (Type == dtString || Type == dtMemo || Type == dtWideString || Type == dtWideMemo)) {
        F.SetAsString(u"");
        return;
      }
      if (Type == dtRelation && AdlBatchMode == tamRecordId) {
        F.Clear();
        return;
      }
    }
  }
  P.AssignToField(F);
}

void TCvxBatchMove::MoveRecords(TDataSet& S, TDataSet& T) {
  auto* Table = dynamic_cast<TCvxTable*>(&T);
  // Every later use of Table relies on this test: the modes other than tbmAppend dereference it
  // without asking again.
  if (Mode != tbmAppend && !Table) throw EDatabaseError("Export to non-CorvoDB table only works in append mode");
  // Comes before RecreateTarget, so a closed source is reported while the old target table still
  // exists.
  if (!S.Active()) throw EDatabaseError("Source data set must be open for the batch move");
  if (Mode == tbmCopy) RecreateTarget(S, *Table);
  T.Open();
  const std::u16string SavedFilter = S.Filter();
  const bool SavedFiltered = S.Filtered();
  auto Restore = [&] {
    S.SetFilterText(SavedFilter);
    S.SetFiltered(SavedFiltered);
  };
  try {
    const std::vector<int32_t> Map = DataSetColumnMap(S, T);
    for (int32_t i = 0; i < T.Fields().Count(); ++i)
      if (Map[i] > 0) T.Fields().Items(i).ReadOnly = false;
    // Set before RecordCount, so that N and the percentages refer to the filtered records.
    S.SetFilterText(FFilter);
    S.SetFiltered(true);
    const int32_t N = S.RecordCount();
    FMovedCount = 0;
    bool Stop = Progress(0);
    int32_t Visits = 0;
    // Serves two passes: first without blobs to fill the search key, then with all mapped fields
    // to fill the record itself.
    auto CopyFields = [&](bool SkipBlobs) {
      for (int32_t i = 0; i < T.Fields().Count(); ++i) {
        if (Map[i] <= 0) continue;
        TField& F = T.Fields().Items(i);
        if (SkipBlobs && F.IsBlob()) continue;
        AssignTarget(T, F, SourceValue(S, S.Fields().Items(Map[i] - 1)));
      }
    };
    // The limit N ends the loop even if the source gains records meanwhile, as can happen when
    // both data sets show the same table.
    for (S.First(); !Stop && !S.Eof() && Visits < N; S.Next()) {
      if (Mode == tbmUpdate || Mode == tbmAppendUpdate || Mode == tbmDelete) {
        // After SetKey the copied fields are search values, not record data, and GotoKey looks for
        // a matching record. Without a match tbmAppendUpdate appends, while tbmUpdate and
        // tbmDelete leave the target as it is.
        Table->SetKey();
        CopyFields(true);
        if (Table->GotoKey()) {
          if (Mode == tbmDelete) Table->Delete();
          else Table->Edit();
        } else if (Mode == tbmAppendUpdate) {
          Table->Append();
        }
      } else {
        T.Append();
      }
      // Tells whether a record was opened for writing above. An unmatched source record in
      // tbmUpdate skips this block and adds to Visits but not to FMovedCount.
      if (T.State() == dsEdit || T.State() == dsInsert) {
        CopyFields(false);
        T.Post();
        ++FMovedCount;
      }
      ++Visits;
      // Widened first, because 30 million visits times 100 no longer fits 32 bits. The division
      // rounds down: 3 of 8 gives 37.
      Stop = Progress(static_cast<int32_t>(int64_t{Visits} * 100 / std::max(N, 1)));
    }
  } catch (...) {
    // Gives up a half-filled record or an unfinished key entry, so that the target is not left in
    // an edit state.
    if (T.State() == dsEdit || T.State() == dsInsert || T.State() == dsSetKey) T.Cancel();
    try { Restore(); } catch (...) {}  // the move's own error stands
    throw;
  }
  Restore();
}
