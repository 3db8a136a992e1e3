// The flat interface's export of a cursor's rows into delimited text and
// XML data packets and its import from delimited text: the transfer
// workers ExportTable and ImportTable over a foreign table, under the
// relation's read lock (export) or write lock (import). Conditions are SQL
// search conditions over the cursor's relation.
#include "engine/access/exchange/CvxDBaseTable.h"
#include "engine/access/exchange/CvxFileTables.h"
#include "engine/access/api/CvxFlatApi.h"
#include "engine/access/remote/CvxRemoteSession.h"
#include "engine/foundation/CvxUtils.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/language/CvxLocSess.h"
#include "engine/tables/CvxRelationKeys.h"
#include "engine/tables/CvxRelationLocks.h"
#include "platform/rtl/Unicode.h"

using namespace CvxFlatApi;

namespace {

constexpr int32_t kExportFailed = -204;
constexpr int32_t kImportFailed = -205;
constexpr int16_t kCanceledCode = 114;
constexpr int16_t kExportErrorCode = 52;
// Number of written rows, not of rows read, between two flushes of the export's target.
constexpr int32_t kFlushEvery = 100;

// Null when the cursor's session is of another class, so the result needs a test before use.
TCvxLocalSession* LocalOfCursor(TCvxCursor& C) { return dynamic_cast<TCvxLocalSession*>(C.Session()); }

// Both transfer workers clear the flag before their loop, so that an old break does not stop a new
// run, and raise it when the progress function asks to stop. Without a local session this does
// nothing.
void SetBreakFlag(TCvxCursor& C, bool Value) {
  if (TCvxLocalSession* S = LocalOfCursor(C)) S->CtrlU = Value;
}

std::u16string Count(int32_t N) { return Utf8ToUtf16(std::to_string(N)); }

// The target number of column c (1-based) from the caller's array.
int16_t Target(const int16_t* Columns, int16_t Count, int32_t c) {
  // A null array, or a column past its end, counts as not mapped. With the array 2, 0, 1 column 3
  // gives 1, while columns 2 and 4 give 0.
  return Columns && c >= 1 && c <= Count ? Columns[c - 1] : 0;
}

// ImportTable checks the mode as a range from kImportAppend to kImportDelete, so a new mode must
// keep the values contiguous and that check in step.
constexpr int16_t kImportAppend = 0;
constexpr int16_t kImportUpdate = 1;
constexpr int16_t kImportAppendOrUpdate = 2;
constexpr int16_t kImportCopy = 3;
constexpr int16_t kImportDelete = 4;

// The stored record with the key of the accessor's new values in its
// current index: its number, 0 when there is none or the access has no key.
int32_t ExistingRecord(TCvxRelation& Rel, TCvxAccessor& A) {
  // Without an index access no stored record is ever found: update and delete then write nothing,
  // and append-or-update appends each row.
  if (A.AccessType() != tatIndex || A.CurrentIndexNo() < 0) return 0;
  const int32_t RecNo = LocateRecord(Rel, A.RecordPtr(), A.CurrentIndexNo());
  return RecNo > 0 ? RecNo : 0;
}

// Writes the accessor's new values as Mode asks; Written 1 when a record
// was appended, replaced or deleted. 0 or the write's failure.
int16_t WriteImportedRow(TCvxRelation& Rel, TCvxAccessor& A, int16_t Mode, bool ImportRecordIds,
                         std::vector<uint8_t>& Buffer, int16_t& Written) {
  Written = 0;
  const bool Keyed = Mode == kImportUpdate || Mode == kImportAppendOrUpdate || Mode == kImportDelete;
  // Append and copy skip the lookup, as they append whatever is stored already.
  const int32_t Existing = Keyed ? ExistingRecord(Rel, A) : 0;
  int16_t r = 0;
  if (Mode == kImportAppend || Mode == kImportCopy || (Mode == kImportAppendOrUpdate && Existing == 0)) {
    r = A.AppendRecord();
  } else if (Existing > 0 && Mode == kImportDelete) {
    // DeleteRecord is given the bytes of the stored record, which are read first; the accessor
    // holds the imported values, which may differ outside the key.
    r = Rel.ReadRecord(Existing, Buffer.data());
    if (r >= 0) r = Rel.DeleteRecord(Buffer.data(), Existing);
  } else if (Existing > 0) {
    r = Rel.ReadRecord(Existing, Buffer.data());
    const int16_t IdField = Rel.RecordIdFieldNo();
    if (r >= 0 && IdField > 0 && !ImportRecordIds) {
      // The record keeps its id; only the other values are replaced.
      int32_t Id = 0;
      if (Rel.GetInt32(Buffer.data(), IdField, Id)) Rel.SetInt32(A.RecordPtr(), IdField, Id, false);
    }
    // Runs after the id has been put back, so the formulas work on the values that WriteTo then
    // stores.
    if (r >= 0) r = Rel.BerechneFormeln(A.RecordPtr(), clpUpdating);
    if (r >= 0) r = A.WriteTo(Existing);
  } else {
    // Update or delete without a match is no failure: Written stays 0, and the caller counts
    // neither an imported row nor an error.
    return 0;
  }
  if (r < 0) return r;
  Written = 1;
  return 0;
}

}  // namespace

namespace CvxExchange {

// A blob column with a target is not left out of the row; ExportRow sends an empty text for it.
bool IsTransferableType(TCvxColumnType ColumnType) { return ColumnType != ctBlob; }

// Writes the row the cursor stands on into the record that Ext.Append has opened; the caller posts
// it. Columns without a positive target are skipped, and the first value that can't be read ends
// the row with its negative code.
int16_t ExportRow(TCvxCursor& C, TExternalTable& Ext, const int16_t* TargetColumns, int16_t TargetCount) {
  TCvxAccessor& A = *C.Accessor();
  for (int32_t c = 1; c <= C.GetCountFields(); ++c) {
    const int16_t t = Target(TargetColumns, TargetCount, c);
    if (t <= 0) continue;
    const TCvxColumnType Type = static_cast<TCvxColumnType>(C.GetDataType(c));
    std::u16string Text;
    if (IsTransferableType(Type)) {
      if (int16_t r = A.GetAsString(c, Text); r < 0) return r;
      // Numbers lose their leading blanks: three blanks and 42 become 42. A text of blanks alone
      // has no first other character and is erased whole.
      if (Type == ctInt16 || Type == ctFloat || Type == ctByte || Type == ctLongInt)
        Text.erase(0, Text.find_first_not_of(u' ') == std::u16string::npos ? Text.size() : Text.find_first_not_of(u' '));
    }
    // Targets count from 1, the fields of the foreign table from 0.
    Ext.SetFieldString(t - 1, Text);
  }
  return 0;
}

// Compiles the filter, takes the read lock, then copies row by row. The result is the number of
// rows written or kExportFailed. The handle must be that of a local table, since the cursor is
// used without a test; LocalTable sees to this for the entry points below.
int32_t ExportTable(int16_t TableHdl, TExternalTable& Ext, const int16_t* TargetColumns, int16_t TargetCount,
                    const std::u16string& Condition, TCvxProgressFuncPtr ProgFun) {
  TCvxCursor& C = *GetCursor(TableHdl);
  TCvxServices& Services = *C.Catalog()->Services();
  // Afterwards the last error tells a whole export from a cancelled one.
  Services.ClearLastError();
  std::unique_ptr<TCvxCondition> Filter;
  try {
    // The syntax is SQL whatever the text starts with.
    if (!Condition.empty()) Filter = C.CompileFilter(Condition, tesCorvoSQL, true, 0);
  } catch (const ECvxEngine& E) {
    Services.SetLastError(E);
    return kExportFailed;
  }
  TRelationLock Lock(*C.Relation(), TRelationLock::lkRead);
  if (!Lock.Held()) return kExportFailed;
  const int32_t Total = C.RowCount();
  // Raised to at least 1, because the loop divides by it and a step of 0 would be undefined
  // behaviour.
  const int32_t Step = std::max<int32_t>(PercentStep(Total), 1);
  if (ProgFun) ProgFun(0, Total);
  int32_t Read = 0, Written = 0;
  bool Failed = false;
  SetBreakFlag(C, false);
  try {
    Ext.SetWriting(true);
    Ext.Open();
    for (int16_t Move = C.First(); Move >= 0 && !C.BreakRequested(); Move = C.Next()) {
      if (!Filter || Filter->Evaluate()) {
        Ext.Append();
        // A negative code is thrown as an engine error so that a refused row takes the same way
        // out as a failing file: close, record the error, report the count.
        if (int16_t r = ExportRow(C, Ext, TargetColumns, TargetCount); r < 0)
          throw ECvxEngine(static_cast<int16_t>(-r), TkqFormatArgs{});
        Ext.Post();
        if (++Written % kFlushEvery == 0) Ext.Flush();
      }
      // Counts rows read, including those the filter rejects, to match Total. The callback is
      // asked once every Step rows, and exactly 1 cancels; the current row has been posted by
      // then.
      if (++Read % Step == 0 && ProgFun && ProgFun(Read, Total) == 1) SetBreakFlag(C, true);
    }
    // Closed inside the try, so that an error in finishing the file makes the export a failed one.
    Ext.Close();
  } catch (const std::exception& E) {
    // A second failure while closing is swallowed, so that the first error is the one reported.
    try {
      Ext.Close();
    } catch (...) {
    }
    Services.SetLastError(kExportErrorCode, TkqFormatArgs{Utf8ToUtf16(E.what())});
    Failed = true;
  }
  if (ProgFun) ProgFun(Read, Total);
  // Must be read before the flag is cleared in the next line, or a cancelled export would look
  // complete.
  const bool Broke = C.BreakRequested();
  SetBreakFlag(C, false);
  if (Failed) {
    // The message is fetched first because the call below sets it anew, with the number of
    // exported rows added.
    const std::u16string Msg = Services.LastErrorMsg();
    Services.SetLastErrorMsgPos(Services.LastErrorCode(), Msg, 0, u"Erfolgreich exportiert: " + Count(Written));
    return kExportFailed;
  }
  // A cancelled export still returns its row count; the last error is what marks it as partial.
  if (Broke) Services.SetLastError(kCanceledCode, TkqFormatArgs{});
  return Written;
}

// Checks and opens everything first, then writes row by row under the write lock and in a
// transaction, and returns the number of rows written. A failure gives kImportFailed, kReadOnly,
// the lock's result or the negated code of a bad condition. ErrorCount is reset at once and counts
// the refused rows.
int32_t ImportTable(int16_t TableHdl, TExternalTable& Ext, int16_t Mode, const int16_t* ColumnMap,
                    int16_t ColumnMapCount, const std::u16string& Condition, bool ImportRecordIds,
                    TCvxProgressFuncPtr ProgFun, int32_t& ErrorCount) {
  TCvxCursor& C = *GetCursor(TableHdl);
  TCvxServices& Services = *C.Catalog()->Services();
  ErrorCount = 0;
  if (!C.CanModify()) {
    Services.SetLastError(34, TkqFormatArgs{});
    return kReadOnly;
  }
  if (Mode < kImportAppend || Mode > kImportDelete) {
    Services.SetLastError(49, TkqFormatArgs{u"Mode"});
    return kImportFailed;
  }
  TCvxRelation& Rel = *C.Relation();
  TCvxAccessor& A = *C.Catalog()->GetAccessor(C.RltnIdx());
  std::unique_ptr<TCvxCondition> Filter;
  try {
    if (!Condition.empty()) Filter = C.CompileFilter(Condition, tesCorvoSQL, false, 0);
  } catch (const ECvxEngine& E) {
    Services.SetLastError(E);
    // Unlike the other failures this one returns the engine's own code negated: an error 49 gives
    // -49.
    return static_cast<int16_t>(-E.Code());
  }
  // The import fills the catalog's accessor, not the cursor's own. It takes over from the cursor's
  // here, and ExistingRecord later goes by its access type and current index.
  A.TakeOver(*C.Accessor(), tomCopy);
  SetBreakFlag(C, false);
  // One buffer for the stored record serves every row; the minimum of 1 keeps data() pointing at
  // real storage.
  std::vector<uint8_t> Buffer(static_cast<size_t>(std::max<int32_t>(Rel.RecordSize(), 1)), 0);
  try {
    // The file is opened before the transaction and the lock, so a file that can't be opened costs
    // neither.
    Ext.SetWriting(false);
    Ext.Open();
    Ext.First();
  } catch (const ETable& E) {
    // The file's own refusal says what it met, and where.
    Services.SetLastErrorMsgPos(1, E.Message(), 0, u"");
    Ext.Close();
    return kImportFailed;
  } catch (const std::exception&) {
    Services.SetLastError(1, TkqFormatArgs{Ext.TableName()});
    return kImportFailed;
  }
  const int64_t Size = Ext.Size();
  // Progress runs in the units of the file's Size and Position. These are 64 bits wide and the
  // callback takes 32, so a size of 3000000000 is reported as 2147483647.
  if (ProgFun) ProgFun(0, static_cast<int32_t>(std::min<int64_t>(Size, INT32_MAX)));
  int32_t Imported = 0;
  int16_t Failure = 0;
  std::u16string LastText;
  std::u16string ReadError;  // the file's own refusal of a row
  // Where the caller runs no transaction the import is one of its own: the
  // rows it reports are whole and on the disk when it returns.
  TCvxCallTransaction Transaction(*C.Catalog());
  {
    // The lock belongs to this inner block and ends with it, ahead of the commit.
    TRelationLock Lock(Rel, TRelationLock::lkWrite);
    if (!Lock.Held()) {
      Ext.Close();
      return Lock.Result();
    }
    try {
      // Copy mode empties the table before the first row. If that fails, Failure is set and the
      // loop below does not start.
      if (Mode == 3 && Rel.ClearDat() < 0) Failure = 2;
      for (; Failure == 0 && !Ext.Eof() && !C.BreakRequested(); Ext.Next()) {
        // Each row starts from a fresh record, so a column skipped below holds what InitRecord
        // gave it and not the value of the row before.
        A.InitRecord(!ImportRecordIds);
        bool RowOk = true;
        for (int32_t f = 1; f <= Rel.ColumnCount() && RowOk; ++f) {
          // The map is indexed by the table's columns and holds the file's: with 0, 3 the first
          // column is skipped and the second is read from field 3, which is index 2 for
          // GetFieldString.
          const int16_t s = Target(ColumnMap, ColumnMapCount, f);
          if (s < 1 || s > Ext.ColumnCount()) continue;
          if (Rel.GetDataType(f) == ctRecordId && !ImportRecordIds) continue;
          // Kept outside the loop because the failure message at the end quotes the last text
          // read.
          LastText = Ext.GetFieldString(s - 1);
          if (A.SetAsStringW(f, LastText, false) < 0) {
            ++ErrorCount;
            RowOk = false;
            Failure = 3;
          }
        }
        // A value that a column refuses ends the whole import, and its row is not written.
        if (!RowOk) break;
        if (!Filter || Filter->Evaluate()) {
          // Drops the error that an earlier refused row may have left.
          Services.ClearLastError();
          int16_t Written = 0;
          // A refused write, in contrast to a refused value, is counted and the import goes on
          // with the next row.
          if (WriteImportedRow(Rel, A, Mode, ImportRecordIds, Buffer, Written) < 0)
            ++ErrorCount;
          else
            Imported += Written;
        }
        // Called after each row that got this far, without the step used in the export, and any
        // positive result cancels, not just 1.
        if (ProgFun && ProgFun(static_cast<int32_t>(std::min<int64_t>(Ext.Position(), INT32_MAX)),
                               static_cast<int32_t>(std::min<int64_t>(Size, INT32_MAX))) > 0)
          SetBreakFlag(C, true);
      }
    } catch (const ECvxEngine& E) {
      Services.SetLastError(E);
      Failure = 2;
    } catch (const ETable& E) {
      // Saved here because the error is set again after the commit, where this text replaces the
      // general one.
      ReadError = E.Message();
      Failure = 2;
    } catch (const std::exception&) {
      Failure = 2;
    }
    // Ids taken from the file did not come from the table's own counter, so a base table has to
    // recalculate it.
    if (ImportRecordIds)
      if (auto* Base = dynamic_cast<TCvxBaseTable*>(&Rel)) Base->RecalcAutoInc();
    // Reached after a failure or a break too, since the handlers above don't return: the rows
    // written so far are flushed and the cursor learns of them.
    Rel.Flush(true);
    C.RelationChanged();
    C.Refresh(false);
  }
  // The rows written before a failure or a break stay, as those of a whole
  // import; a failed commit takes them all back.
  const int16_t Committed = Transaction.Commit();
  Ext.Close();
  // Read before it is cleared, as in the export. Of the outcomes below a failed commit outranks a
  // break, and a break outranks a failed row.
  const bool Broke = C.BreakRequested();
  SetBreakFlag(C, false);
  if (Committed < 0) {
    // The cursor was refreshed while the rows were still there; now that they are taken back it
    // must be refreshed again.
    C.RelationChanged();
    C.Refresh(false);
    return kImportFailed;
  }
  // A cancelled import returns kImportFailed, where a cancelled export returns its count, although
  // the rows written so far are committed.
  if (Broke) {
    Services.SetLastError(kCanceledCode, TkqFormatArgs{});
    return kImportFailed;
  }
  if (Failure) {
    // The value a column refused is named; the rows before it stay.
    Services.SetLastError(Failure == 3 ? 44 : Failure, TkqFormatArgs{Ext.TableName()});
    // The code comes from the SetLastError call just above; the file's own refusal replaces its
    // text alone.
    const std::u16string Msg = ReadError.empty() ? Services.LastErrorMsg() : ReadError;
    Services.SetLastErrorMsgPos(Services.LastErrorCode(), Msg, 0,
                                u"Erfolgreich importiert: " + Count(Imported) + u", Feld: " + LastText);
    return kImportFailed;
  }
  // A closing call with fixed figures, not in the units of the file used before.
  if (ProgFun) ProgFun(100, 100);
  return Imported;
}

}  // namespace CvxExchange

namespace {

// The common frame of the entry points: Body runs inside Guard and only for a local table, so it
// may use the cursor and GetCursor(TableHdl) freely. Remote and invalid handles return their code
// without Body being called.
template <class F>
int32_t LocalTable(int16_t TableHdl, F&& Body) {
  return Guard<int32_t>(TableSessionHandle(TableHdl), kEngineError, [&]() -> int32_t {
    switch (TableHandleKind(TableHdl)) {
      case 1:
        return Body(*GetCursor(TableHdl));
      case 2:
        return kNotSupportedRemote;
      default:
        return kInvalidTable;
    }
  });
}

// Any number other than 1 and 2 means Ansi.
TCvxCharSet CharSetOf(int16_t CharSet) {
  return CharSet == 1 ? tcsOem : CharSet == 2 ? tcsUtf8 : tcsAnsi;
}

// One column per cursor column with a positive target, in column order.
void AddTargetColumns(TCvxCursor& C, TFileTable& Ext, const int16_t* TargetColumns, int16_t TargetCount,
                      bool All) {
  // With All set, as for XML, columns without a target are declared as well and a guid is declared
  // as a string. Without it just the columns with a positive target are declared.
  for (int32_t c = 1; c <= C.GetCountFields(); ++c) {
    if (!All && Target(TargetColumns, TargetCount, c) <= 0) continue;
    TCvxFieldSpec Spec{};
    C.GetFieldSpec(c, Spec);
    TCvxColumnType Type = static_cast<TCvxColumnType>(Spec.FldType);
    int32_t Width = Spec.Param;
    if (All && Type == ctGuid) {
      Type = ctString;
      Width = 38;
    }
    Ext.AddColumn(C.GetFieldName(c), Type, Width);
  }
}

}  // namespace

int32_t CvxTableExportToSdf(int16_t TableHdl, const TCvxChar* FileName, char Quote, char Separator,
                            TCvxBool ColumnNames, int16_t CharSet, const int16_t* TargetColumns, int16_t TargetCount,
                            const TCvxChar* Condition, TCvxProgressFuncPtr ProgFun) {
  // The foreign table is set up completely before ExportTable, which opens it for writing.
  return LocalTable(TableHdl, [&](TCvxCursor& C) -> int32_t {
    TPlainTextTable Ext;
    Ext.SetTableName(Text(FileName));
    Ext.SetQuote(Quote);
    // A separator of 0 selects the semicolon; the quote character is passed on as given.
    Ext.SetSeparator(Separator == 0 ? ';' : Separator);
    Ext.SetColumnRow(ColumnNames != 0);
    Ext.SetCharSet(CharSetOf(CharSet));
    AddTargetColumns(C, Ext, TargetColumns, TargetCount, false);
    return CvxExchange::ExportTable(TableHdl, Ext, TargetColumns, TargetCount, Text(Condition), ProgFun);
  });
}

int32_t CvxTableExportToXml(int16_t TableHdl, const TCvxChar* FileName, const int16_t* TargetColumns,
                            int16_t TargetCount, const TCvxChar* Condition, TCvxProgressFuncPtr ProgFun) {
  return LocalTable(TableHdl, [&](TCvxCursor& C) -> int32_t {
    TXmlTable Ext;
    Ext.SetTableName(Text(FileName));
    AddTargetColumns(C, Ext, TargetColumns, TargetCount, true);
    return CvxExchange::ExportTable(TableHdl, Ext, TargetColumns, TargetCount, Text(Condition), ProgFun);
  });
}

// The unnamed number is accepted and ignored.
int32_t CvxTableImportFromSdf(int16_t TableHdl, const TCvxChar* FileName, int16_t Mode, char Quote, char Separator,
                              TCvxBool ColumnNames, int16_t CharSet, const int16_t* ColumnMap, int16_t ColumnMapCount,
                              const TCvxChar* Condition, int32_t, TCvxBool ImportRecordIds,
                              TCvxProgressFuncPtr ProgFun, int32_t* ErrorCount) {
  return LocalTable(TableHdl, [&](TCvxCursor&) -> int32_t {
    TPlainTextTable Ext;
    Ext.SetTableName(Text(FileName));
    Ext.SetQuote(Quote);
    Ext.SetSeparator(Separator == 0 ? ';' : Separator);
    Ext.SetColumnRow(ColumnNames != 0);
    Ext.SetCharSet(CharSetOf(CharSet));
    int32_t Errors = 0;
    const int32_t r = CvxExchange::ImportTable(TableHdl, Ext, Mode, ColumnMap, ColumnMapCount, Text(Condition),
                                               ImportRecordIds != 0, ProgFun, Errors);
    // Errors is a local because the caller may pass null. It is copied out after a failed import
    // too, but stays untouched when LocalTable refuses the handle.
    if (ErrorCount) *ErrorCount = Errors;
    return r;
  });
}

int32_t CvxTableExportToDBase(int16_t TableHdl, const TCvxChar* FileName, int16_t CharSet,
                              const int16_t* TargetColumns, int16_t TargetCount, const TCvxChar* Condition,
                              TCvxProgressFuncPtr ProgFun) {
  return LocalTable(TableHdl, [&](TCvxCursor& C) -> int32_t {
    TkqFileSystem* FS = C.Catalog()->Services()->LockFileSystem();
    if (!FS) return kExportFailed;
    // ExportTable handles the errors of its own copying loop; the handlers here also cover the
    // steps before it, such as taking over the structure.
    try {
      TDBaseTable Ext(*FS);
      Ext.SetTableName(Text(FileName));
      // Only 1 is told apart here, so a 2 means Ansi and not Utf8 as in CharSetOf.
      Ext.SetCharSet(CharSet == 1 ? tcsOem : tcsAnsi);
      // The structure comes from the relation and the cursor's field count, not from
      // AddTargetColumns, so the choice of targets plays no part in it.
      Ext.CopyCvxStructure(*C.Relation(), C.GetCountFields());
      return CvxExchange::ExportTable(TableHdl, Ext, TargetColumns, TargetCount, Text(Condition), ProgFun);
    } catch (const ETable& E) {
      C.Catalog()->Services()->SetLastError(E.ErrorCode(), E.Message());
      return kExportFailed;
    } catch (const std::exception&) {
      return kExportFailed;
    }
  });
}

int32_t CvxTableImportFromDBase(int16_t TableHdl, const TCvxChar* FileName, int16_t Mode, int16_t CharSet,
                                const int16_t* ColumnMap, int16_t ColumnMapCount, const TCvxChar* Condition, int32_t,
                                TCvxBool ImportRecordIds, TCvxProgressFuncPtr ProgFun, int32_t* ErrorCount) {
  return LocalTable(TableHdl, [&](TCvxCursor& C) -> int32_t {
    TkqFileSystem* FS = C.Catalog()->Services()->LockFileSystem();
    // Without a file system there is no foreign table to build; ErrorCount is left as it was.
    if (!FS) return kImportFailed;
    TDBaseTable Ext(*FS);
    Ext.SetTableName(Text(FileName));
    Ext.SetCharSet(CharSet == 1 ? tcsOem : tcsAnsi);
    int32_t Errors = 0;
    const int32_t r = CvxExchange::ImportTable(TableHdl, Ext, Mode, ColumnMap, ColumnMapCount, Text(Condition),
                                               ImportRecordIds != 0, ProgFun, Errors);
    if (ErrorCount) *ErrorCount = Errors;
    return r;
  });
}

int32_t CvxTableExportToCvx(int16_t TableHdl, const TCvxChar* PathName, const int16_t* TargetColumns,
                            int16_t TargetCount, const TCvxChar* Condition, TCvxProgressFuncPtr ProgFun) {
  // A remote session exports on its server; progress is not sent there.
  CVX_REMOTE_FORWARD(CvxTableExportToCvx);
  return LocalTable(TableHdl, [&](TCvxCursor& C) -> int32_t {
    TCvxRelation& Rel = *C.Relation();
    TExtCvxTable Ext(*C.Catalog());
    Ext.SetTableName(Text(PathName));
    // The new table gets the level of its source, so that the column definitions cloned below meet
    // the same level.
    Ext.SetTableLevel(Rel.Level());
    if (auto* Base = dynamic_cast<TCvxBaseTable*>(&Rel)) {
      Ext.SetCollation(Base->GetCollationName());
      // The copy is as secret as its source. A query's temporary table is
      // enciphered under a key of the session alone, which a copy can't use.
      if (Base->EncryptionMethod() > temNone && !Base->Temporary) {
        Ext.SetEncryptionMethod(Base->EncryptionMethod());
        Ext.SetKey(Base->Key());
      }
    }
    // Defines every column of the relation, whatever the targets say. The definitions are cloned
    // because the changes below must not reach the source table.
    for (int32_t c = 1; c <= Rel.ColumnCount(); ++c) {
      std::unique_ptr<TCvxColumnDef> Def = Rel.GetColumnDef(c)->Clone();
      // ExportRow delivers finished values, so a calculated column becomes a plain one in the
      // copy.
      Def->SetCalculation(nullptr);
      // An opened table does not keep the first value of its id counter.
      if (auto* Id = dynamic_cast<TCvxRecordIdColumnDef*>(Def.get())) Id->StartValue = std::max(Id->StartValue, 1);
      Ext.AddColumnDef(std::move(Def));
    }
    return CvxExchange::ExportTable(TableHdl, Ext, TargetColumns, TargetCount, Text(Condition), ProgFun);
  });
}

int32_t CvxTableImportFromCvx(int16_t TableHdl, const TCvxChar* FileName, const TCvxChar* PassPhrase, int32_t,
                              int16_t Mode, const int16_t* ColumnMap, int16_t ColumnMapCount, const TCvxChar* Condition,
                              int32_t, TCvxBool ImportRecordIds, TCvxProgressFuncPtr ProgFun, int32_t* ErrorCount) {
  return LocalTable(TableHdl, [&](TCvxCursor& C) -> int32_t {
    // Read and written through one accessor, a table would feed on itself.
    if (CompareIdentifiers(TCvxRelation::CalcStdTableName(Text(FileName)),
                           TCvxRelation::CalcStdTableName(C.Relation()->Name())) == 0) {
      // Both names are compared in their standard form, so another spelling of the same table is
      // caught as well. This happens before anything is opened or, in copy mode, emptied.
      C.Catalog()->Services()->SetLastError(49, TkqFormatArgs{Text(FileName)});
      return kImportFailed;
    }
    TExtCvxTable Ext(*C.Catalog());
    Ext.SetTableName(Text(FileName));
    // The key has to be set before ImportTable opens the source table.
    Ext.SetKey(Text(PassPhrase));
    int32_t Errors = 0;
    const int32_t r = CvxExchange::ImportTable(TableHdl, Ext, Mode, ColumnMap, ColumnMapCount, Text(Condition),
                                               ImportRecordIds != 0, ProgFun, Errors);
    if (ErrorCount) *ErrorCount = Errors;
    return r;
  });
}
