// The flat interface's table functions: cursors over table handles, their
// navigation, records, columns, blobs, access orders, ranges, marks and
// locks. Filters, locating, search and replace and deleting marked records
// are the cursor's (CvxCursorFilters.cpp), and so are master-detail links
// (CvxCursorLinks.cpp).
#include <memory>
#include <mutex>

#include "engine/access/api/CvxFlatApi.h"
#include "engine/access/remote/CvxRemoteSession.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxFulltextResult.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"

using namespace CvxFlatApi;

namespace {

// The largest int32_t value. CreateRelTable pairs it with 1 as record number bounds, so that a key
// range over one record id takes in its entries whatever their record numbers are.
constexpr int32_t kMaxRecordNo = 2147483647;

// Runs Local on the cursor of a local table handle; -101 for an invalid
// handle, Remote for a remote one. Exceptions become the last error of the
// cursor's session and EngineFail.
template <class R, class F>
R TableCall(int16_t TableHdl, R EngineFail, R Remote, F&& Local) {
  // The handle kind is looked up inside the guarded lambda, so an exception from the lookup is
  // turned into EngineFail just like one from Local. Remote is a finished value, not a callable:
  // the expression a caller passes for it is evaluated before the kind is known, for local handles
  // too.
  return Guard<R>(TableSessionHandle(TableHdl), EngineFail, [&]() -> R {
    switch (TableHandleKind(TableHdl)) {
      case 1:
        // The pointer is dereferenced without a test. This relies on kind 1 meaning that the
        // handle's slot holds a cursor.
        return Local(*GetCursor(TableHdl));
      case 2:
        return Remote;
      default:
        return static_cast<R>(kInvalidTable);
    }
  });
}

// The usual form for functions with a 16 bit result. A function that has to report exceptions or
// remote handles with another code calls TableCall directly, as CvxTableLock does with
// kTableLocked.
template <class F>
int16_t Table16(int16_t TableHdl, F&& Local) {
  return TableCall<int16_t>(TableHdl, kEngineError, RemoteUnavailable(), std::forward<F>(Local));
}

// The 32 bit counterpart, for results such as record numbers, counts and record ids. Error codes
// travel in the same return value as the result, so a caller has to test for them before using the
// number.
template <class F>
int32_t Table32(int16_t TableHdl, F&& Local) {
  return TableCall<int32_t>(TableHdl, kEngineError, RemoteUnavailable(), std::forward<F>(Local));
}

// The cast yields a null pointer when the cursor's relation is not a base table, so each caller
// tests the result before using it.
TCvxBaseTable* BaseTable(TCvxCursor& C) { return dynamic_cast<TCvxBaseTable*>(C.Relation()); }

// Columns count from 1: with three columns, 1 to 3 pass, while 0 and 4 do not.
bool IsFieldNo(TCvxCursor& C, int32_t FieldNo) { return FieldNo >= 1 && FieldNo <= C.GetCountFields(); }

// The record of a relation-table entry: master and linked record id.
struct TRelEntry {
  // Zero stands until a value is read. ChangeRelEntry searches only for linked ids above 0, so an
  // entry whose linked id stays 0 cannot match by accident.
  int32_t Master = 0;
  int32_t Linked = 0;
};

// Column 1 holds the master id and column 2 the linked id. AppendRelEntry and the edit in
// ChangeRelEntry write by the same numbers, so the three have to change together.
TRelEntry ReadRelEntry(TCvxRelation& R, const uint8_t* Record) {
  TRelEntry E;
  R.GetInt32(Record, 1, E.Master);
  R.GetInt32(Record, 2, E.Linked);
  return E;
}

// Works on an accessor of its own, not on the cursor's, and expects the caller to have checked
// that the relation has at least two columns.
int16_t AppendRelEntry(TCvxRelation& R, int32_t Master, int32_t Linked) {
  TCvxAccessor A(&R, u"ChangeRelEntry");
  if (int16_t r = A.Append(); r < 0) return r;
  R.SetInt32(A.RecordPtr(), 1, Master, false);
  R.SetInt32(A.RecordPtr(), 2, Linked, false);
  const int16_t r = A.Post();
  // A failed post leaves the append pending, so it is cancelled before the error goes back to the
  // caller.
  if (r < 0) A.Cancel();
  // Any result of Post that is not negative is reduced to 0, so success has one value here.
  return r < 0 ? r : 0;
}

// The two ids choose the action. With master 7, old 3 and new 5, the entry (7, 3) becomes (7, 5);
// old 0 and new 5 append (7, 5); old 3 and new 0 delete (7, 3). Equal ids leave the table alone
// and count as success. CvxTableChangeRelEntry supplies the transaction around it.
int16_t ChangeRelEntry(TCvxCursor& C, int32_t PrimAutoNo, int32_t OldAutoNo, int32_t NewAutoNo) {
  if (OldAutoNo == NewAutoNo) return 0;
  TCvxRelation& R = *C.Relation();
  // Columns 1 and 2 are read and written below without further checks, so a relation with fewer
  // columns is turned away first.
  if (R.ColumnCount() < 2) return kNoRecord;
  if (OldAutoNo <= 0) return AppendRelEntry(R, PrimAutoNo, NewAutoNo);
  TCvxAccessor A(&R, u"ChangeRelEntry");
  // The entries are walked one by one until Next returns a negative result. Only the first match
  // is changed, because both the delete and the edit leave the function; further entries with the
  // same pair stay as they are.
  for (int16_t r = A.First(); r >= 0; r = A.Next()) {
    const TRelEntry E = ReadRelEntry(R, A.RecordPtr());
    if (E.Master != PrimAutoNo || E.Linked != OldAutoNo) continue;
    if (NewAutoNo <= 0) return A.DeleteRecord();
    if (int16_t e = A.Edit(); e < 0) return e;
    R.SetInt32(A.RecordPtr(), 2, NewAutoNo, false);
    const int16_t p = A.Post();
    if (p < 0) A.Cancel();
    return p;
  }
  return kNoRecord;
}

// 0 when Key1 comes first, 2 when Key2 does, 1 when neither.
int16_t CompareKeys(TCvxRelation& R, const TCvxLongIndexInfo& Key1, const TCvxLongIndexInfo& Key2,
                    const TCvxSortDef& Def) {
  bool Unique = true;
  if (IndexLess(R, &Key1, &Key2, Def, TStrCmpOptions(), Unique)) return 0;
  // IndexLess only answers whether its first key is less. Asking again with the keys swapped
  // separates the greater case from the case where neither comes first.
  if (IndexLess(R, &Key2, &Key1, Def, TStrCmpOptions(), Unique)) return 2;
  return 1;
}

// Computes the index keys of both records by moving the cursor's own accessor to them, compares
// the keys and then puts the accessor back. The result has the meaning described at CompareKeys.
int16_t CompareByIndex(TCvxCursor& C, const std::u16string& IndexName, int32_t Bookmark1, int32_t Bookmark2) {
  TCvxRelation& R = *C.Relation();
  TCvxAccessor& A = *C.Accessor();
  // An empty name stands for the index the cursor is using now. A negative number, an index that
  // cannot be opened and one without a definition all end in kNoIndex, before the accessor has
  // been moved.
  const TCvxIndexNo No = IndexName.empty() ? A.CurrentIndexNo() : GetIndexNo(R, IndexName);
  TCvxIndexFile* File = No >= 0 ? R.GetIndexFile(No) : nullptr;
  if (!File || !CheckIndexOpen(R, No, false) || !File->IndexDef()) return kNoIndex;
  const TCvxSortDef& Def = *File->IndexDef();
  // The visits to both bookmarks below change the accessor's current record, so the position is
  // noted first.
  const int32_t Remembered = A.RecordNo();
  auto Key1 = std::make_unique<TCvxLongIndexInfo>();
  auto Key2 = std::make_unique<TCvxLongIndexInfo>();
  int16_t Result;
  // A record that cannot be reached sorts before one that can: a failing first bookmark gives 0, a
  // failing second one gives 2. When both would fail, the first decides and the result is 0.
  if (A.GotoRecord(Bookmark1) < 0) {
    Result = 0;
  } else {
    // The first key has to be complete before the move to the second bookmark, because both are
    // computed from the accessor's current record. That is also why each key has its own buffer.
    CalcIndexInfo(R, A.RecordPtr(), Def, Bookmark1, *Key1);
    if (A.GotoRecord(Bookmark2) < 0) {
      Result = 2;
    } else {
      CalcIndexInfo(R, A.RecordPtr(), Def, Bookmark2, *Key2);
      Result = CompareKeys(R, *Key1, *Key2, Def);
    }
  }
  // A remembered number of 0 or less names no record to return to, so the accessor is sent to the
  // start instead.
  if (Remembered > 0)
    A.GotoRecord(Remembered);
  else
    A.ToBoT();
  return Result;
}

// The order depends on how the cursor is currently accessed, and IndexName matters only under
// index access. By record number, bookmarks 4 and 9 give 0, 9 and 4 give 2, and 4 and 4 give 1.
int16_t CompareBookmarks(TCvxCursor& C, const std::u16string& IndexName, int32_t Bookmark1, int32_t Bookmark2) {
  auto Order = [](int32_t a, int32_t b) -> int16_t { return a < b ? 0 : (a == b ? 1 : 2); };
  switch (C.Accessor()->AccessType()) {
    case tatBookmarks: {
      TCvxBookmarkList& L = C.Accessor()->Bookmarks();
      // Compares what Find returns for the two records in the bookmark list, not the record
      // numbers themselves, so record 9 can come before record 4.
      return Order(L.Find(Bookmark1), L.Find(Bookmark2));
    }
    case tatRecordNo:
      return Order(Bookmark1, Bookmark2);
    case tatIndex:
      return CompareByIndex(C, IndexName, Bookmark1, Bookmark2);
    default:
      return kNoIndex;
  }
}

// Access by record number and by bookmarks has no index file, so fixed words are returned for
// them. Index access gives the name of the index file, and an empty text when there is no such
// file.
std::u16string AccessName(TCvxCursor& C) {
  TCvxAccessor& A = *C.Accessor();
  switch (A.AccessType()) {
    case tatRecordNo:
      return u"Nummer";
    case tatBookmarks:
      return u"Markierung";
    case tatIndex: {
      TCvxIndexFile* File = C.Relation()->GetIndexFile(A.CurrentIndexNo());
      return File ? File->Name() : std::u16string();
    }
    default:
      return std::u16string();
  }
}

// Searches an index for the key made from a record the caller supplies. ExactMatch works both
// ways: going in it asks for an exact match, coming out it holds what LocateRecord2 left in the
// flag. A null pointer asks for no exact match and gets no answer back.
int32_t LocateRec2(TCvxCursor& C, const std::u16string& IndexName, const uint8_t* RecordBuffer, int16_t ItemCount,
                   TCvxBool* ExactMatch) {
  TCvxRelation& R = *C.Relation();
  const TCvxIndexNo No = GetIndexNo(R, IndexName);
  TCvxIndexFile* File = No >= 0 ? R.GetIndexFile(No) : nullptr;
  if (!File || !CheckIndexOpen(R, No, false) || !File->IndexDef()) return kNoIndex;
  if (!RecordBuffer) return kBufferTooSmall;
  const TCvxSortDef& Def = *File->IndexDef();
  // The count is capped at the levels the index has: on an index with two levels, 5 becomes 2.
  if (ItemCount > Def.LevelCount) ItemCount = Def.LevelCount;
  // The key is built in a work buffer that belongs to the index file, not in one of its own as in
  // CompareByIndex. Its content lasts only until that buffer is next filled.
  TCvxLongIndexInfo& Key = *File->GetWorkInfo(0);
  // The supplied buffer need not be a stored record and brings no record number, so 1 is passed,
  // the same number that CreateRelTable uses for the lower end of its range.
  CalcIndexInfo(R, RecordBuffer, Def, 1, Key);
  bool Exact = ExactMatch && *ExactMatch;
  const int32_t Found = C.Accessor()->LocateRecord2(No, Key, ItemCount, Exact);
  if (ExactMatch) *ExactMatch = Exact;
  return Found;
}

// Opens a further cursor on the relation table behind a relation column and limits it to the
// entries of one master record. The returned handle is an ordinary table handle, which the caller
// has to give back with CvxTableDelete.
int16_t CreateRelTable(TCvxCursor& C, const uint8_t* RecordBuf, const std::u16string& FieldName) {
  TCvxRelation& R = *C.Relation();
  const int16_t FieldNo = R.FindColumn(FieldName, false);
  // Tested before the column number, so a table without record ids reports kNoRecordId even when
  // the column name is unknown too.
  if (!R.HasRecordId()) return kNoRecordId;
  if (FieldNo < 1) return kUnknownColumn;
  auto* Def = dynamic_cast<TCvxAdlColumnDef*>(R.GetColumnDef(FieldNo));
  if (!Def || R.GetDataType(FieldNo) != ctRelation) return kUnknownColumn;
  int32_t RecordId = 0;
  // Without a record buffer, the cursor's current record supplies the master id.
  R.GetRecordId(RecordBuf ? RecordBuf : C.Accessor()->RecordPtr(), RecordId);
  const int16_t Hdl = CvxTableCreate(C.Catalog()->CalcRltnHdl(Def->LinkedRltnIdx), u"RelTable_Access");
  // Zero or a negative value is no cursor handle and is passed on as it is. The dereference of
  // GetCursor below depends on this test.
  if (Hdl <= 0) return Hdl;
  TCvxCursor& Rel = *GetCursor(Hdl);
  Rel.IsRelTable = true;
  // The primary handle is what makes CvxTableAppend on the new cursor go through
  // CvxTableAppendLinked.
  Rel.SetPrimHdl(static_cast<uint16_t>(C.TableHdl()));
  TCvxAccessor& A = *Rel.Accessor();
  // Access order and range both use the column's link index. They have to name the same one, since
  // the keys built below are meant for that index.
  A.SetAccess(tatIndex, Def->LinkIndexNo, false);
  auto Lower = std::make_unique<TCvxLongIndexInfo>();
  auto Upper = std::make_unique<TCvxLongIndexInfo>();
  // For record id 7 the range runs from (7, 1) to (7, 2147483647), so the entries of ids 6 and 8
  // stay outside.
  CalcRecordIdIndexInfo(RecordId, 1, *Lower);
  CalcRecordIdIndexInfo(RecordId, kMaxRecordNo, *Upper);
  A.SetRange(Def->LinkIndexNo, Lower.get(), Upper.get());
  // Called after the range is set, so that it lands on the first entry inside it. The result is
  // not looked at: a master record without entries still gets a valid handle.
  A.First();
  return Hdl;
}

// The records whose text matches the search's expression become marked;
// with AndMarks only marked records that match stay marked.
int16_t MarkFullText(TCvxCursor& C, const TCvxFullTextSearch* Search, bool AndMarks) {
  if (!Search) return kBufferTooSmall;
  TCvxRelation& R = *C.Relation();
  TCvxFulltextResult Hits(R.RecordCount());
  // The search runs to its end before a mark is touched, so a failing expression leaves the marks
  // as they were.
  if (R.SearchFullText({}, FieldText(Search->Expression), &Hits, 1, {}) < 0) return kInvalidCondition;
  // Goes over the record numbers of the relation rather than the cursor's navigation, and the
  // cursor does not move. With marks on 2 and 5 and hits on 5 and 8, AndMarks leaves only 5;
  // without it, 2, 5 and 8 are marked.
  for (int32_t RecNo = 1; RecNo <= R.RecordCount(); ++RecNo) {
    const bool Hit = Hits.IsIncluded(RecNo);
    if (AndMarks && !Hit && C.IsMarked(RecNo)) C.RemoveMark(RecNo);
    if (!AndMarks && Hit && !C.IsMarked(RecNo)) C.AddMark(RecNo);
  }
  return 0;
}

// LockType 1 takes a read lock, every other value a write lock. TimeOut is used only as a flag: 5
// and 5000 act alike, and only 0 differs.
int16_t Lock(TCvxRelation& R, int16_t LockType, int32_t TimeOut) {
  int16_t r;
  if (LockType == 1)
    r = TimeOut != 0 ? R.BeginRead(true) : R.BeginRead(false);
  else
    r = TimeOut != 0 ? R.BeginWrite(true) : R.BeginWrite(false);
  return r < 0 ? kTableLocked : 0;
}

// The type has to be the one the lock was taken with. The counts are tested first, so unlocking
// when no lock of that type is held does nothing and still returns 0.
int16_t Unlock(TCvxRelation& R, int16_t LockType) {
  if (LockType == 1) {
    if (R.CountReadLocks() > 0) R.EndRead();
  } else if (R.CountWriteLocks() > 0) {
    R.EndWrite();
  }
  return 0;
}

}  // namespace

extern "C" {

// ---- Cursor life

int16_t CvxTableCreate(int16_t RltnHdl, const TCvxChar* Name) {
  CVX_REMOTE_FORWARD(CvxTableCreate);
  // There is no table handle yet, so errors are recorded with the session of the relation handle.
  return Guard<int16_t>(TRelationList::GetSessionHandle(RltnHdl), kEngineError, [&]() -> int16_t {
    switch (RelationHandleKind(RltnHdl)) {
      case 1:
        break;
      case 2:
        return RemoteUnavailable();
      default:
        return kInvalidRelation;
    }
    TCvxApiLocalSession* S = RelationLocalSession(RltnHdl);
    // Held until the lambda returns, so choosing the slot, opening the cursor and clearing the
    // slot after a failure all happen under the same lock.
    std::lock_guard<TkqCriticalSection> Lock(CursorTableLock());
    auto Cursor = std::make_unique<TCvxCursor>(0, S, TRelationList::GetRltnIdx(RltnHdl), Text(Name));
    // Registering hands the cursor over to the handle table, from which UnregisterHandle later
    // takes it back. The plain pointer is kept to open the cursor afterwards.
    TCvxCursor* C = Cursor.get();
    const uint16_t Hdl = TCvxCursor::RegisterHandle(Cursor);
    if (Hdl == 0)
      return Fail(TRelationList::GetSessionHandle(RltnHdl), kOutOfMemory, kCapacityReachedCode,
                  u"table handles of a process (255)");
    // The cursor is already registered when it opens. If opening throws, the slot has to be
    // cleared, or the handle would stay taken without the host ever learning it. The rethrown
    // exception then reaches Guard.
    try {
      C->Open();
    } catch (...) {
      C->UnregisterHandle();
      throw;
    }
    return static_cast<int16_t>(Hdl);
  });
}

int16_t CvxTableDelete(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableDelete);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t {
    // The catalog and the temporary flag are read now because the cursor is destroyed further
    // down, while both are needed after that.
    TCvxCatalog* Catalog = C.Catalog();
    const bool Temporary = C.Relation() && C.Relation()->Temporary;
    // The slot is cleared under the cursor-table lock too, so that a slot
    // search of another thread never reads it while it changes.
    std::unique_ptr<TCvxCursor> Owned;
    {
      std::lock_guard<TkqCriticalSection> Lock(CursorTableLock());
      Owned = C.UnregisterHandle();
    }
    // Closing and destroying happen after the lock is released, so other threads can create and
    // delete cursors meanwhile. C must not be used once Owned is reset.
    Owned->Close();
    Owned.reset();
    // Comes last: only when the cursor is gone can its temporary table count as no longer needed.
    if (Temporary) Catalog->CloseUnneededTables(true, false);
    return 0;
  });
}

int16_t CvxTableCreateRelTable(int16_t TableHdl, const uint8_t* RecordBuf, const TCvxChar* AFieldName) {
  CVX_REMOTE_FORWARD(CvxTableCreateRelTable);
  return Table16(TableHdl, [&](TCvxCursor& C) { return CreateRelTable(C, RecordBuf, Text(AFieldName)); });
}

int16_t CvxTableLink(int16_t TableHdl, int16_t ParentHdl, int32_t ParentRecNo, const TCvxChar* AStaticLink,
                     const TCvxChar* ASortBy) {
  CVX_REMOTE_FORWARD(CvxTableLink);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t {
    // A positive parent handle has to be a local cursor. Zero and negative values are not rejected
    // here but go on to SetLink.
    if (ParentHdl > 0 && TableHandleKind(ParentHdl) != 1) return kInvalidTable;
    const int16_t r = C.SetLink(ParentHdl, ParentRecNo, Text(AStaticLink), Text(ASortBy));
    // A lock that could not be had is told apart: the link may work later.
    if (r == CVX_CUR_NOT_ACCESSIBLE) return r;
    return r < 0 ? kInvalidJoin : 0;
  });
}

int16_t CvxTableSetChangeCallback(int16_t TableHdl, TCvxTableCallback Callback) {
  // A callback is an address in this process, so nothing is forwarded and a remote handle is
  // answered with kInvalidTable.
  return TableCall<int16_t>(TableHdl, kEngineError, kInvalidTable, [&](TCvxCursor& C) -> int16_t {
    C.SetOnChangeProc(Callback);
    return 0;
  });
}

// ---- Navigation

int32_t CvxTableFirst(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableFirst);
  return Table32(TableHdl, [&](TCvxCursor& C) -> int32_t { return C.First(); });
}

int32_t CvxTableLast(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableLast);
  return Table32(TableHdl, [&](TCvxCursor& C) -> int32_t { return C.Last(); });
}

int32_t CvxTableMoveBy(int16_t TableHdl, int32_t Delta) {
  CVX_REMOTE_FORWARD(CvxTableMoveBy);
  return Table32(TableHdl, [&](TCvxCursor& C) -> int32_t { return C.MoveBy(Delta); });
}

int32_t CvxTableGetRecordNo(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableGetRecordNo);
  return Table32(TableHdl, [&](TCvxCursor& C) -> int32_t { return C.RecordNo(); });
}

int32_t CvxTableSetRecNo(int16_t TableHdl, int32_t RecNo) {
  CVX_REMOTE_FORWARD(CvxTableSetRecNo);
  return Table32(TableHdl, [&](TCvxCursor& C) -> int32_t { return C.SetRecordNo(RecNo); });
}

int32_t CvxTableGetSequenceNo(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableGetSequenceNo);
  return Table32(TableHdl, [&](TCvxCursor& C) -> int32_t { return C.GetSequenceNo(); });
}

int32_t CvxTableSetSequenceNo(int16_t TableHdl, int32_t SequenceNo) {
  CVX_REMOTE_FORWARD(CvxTableSetSequenceNo);
  return Table32(TableHdl, [&](TCvxCursor& C) -> int32_t { return C.SetSequenceNo(SequenceNo); });
}

int32_t CvxTableGetRowCount(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableGetRowCount);
  return Table32(TableHdl, [&](TCvxCursor& C) -> int32_t { return C.RowCount(); });
}

int16_t CvxTableIsSequenced(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableIsSequenced);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t { return C.IsSequenced() ? 1 : 0; });
}

int32_t CvxTableGotoMark(int16_t TableHdl, int32_t Delta, TCvxBool Restart) {
  CVX_REMOTE_FORWARD(CvxTableGotoMark);
  // Flags from the host are compared with 0, so any other value counts as true. The other
  // functions that take a TCvxBool follow the same rule.
  return Table32(TableHdl, [&](TCvxCursor& C) -> int32_t { return C.GotoMark(Delta, Restart != 0); });
}

int16_t CvxTableRefresh(int16_t TableHdl, TCvxBool CheckNet) {
  CVX_REMOTE_FORWARD(CvxTableRefresh);
  return Table16(TableHdl, [&](TCvxCursor& C) { return C.Refresh(CheckNet != 0); });
}

// ---- Records

int16_t CvxTableGetRecordSize(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableGetRecordSize);
  return Table16(TableHdl, [&](TCvxCursor& C) { return static_cast<int16_t>(C.GetRecordSize()); });
}

int16_t CvxTableGetRecord(int16_t TableHdl, uint8_t* Buffer, int32_t RecBufSize) {
  CVX_REMOTE_FORWARD(CvxTableGetRecord);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t {
    // GetRecord is not told the size of the buffer, so this test alone keeps it from writing past
    // the end. With records of 100 bytes, 99 is refused and 120 accepted. A null buffer gets the
    // same code.
    if (!Buffer || RecBufSize < C.GetRecordSize()) return kBufferTooSmall;
    C.GetRecord(Buffer);
    return 0;
  });
}

int16_t CvxTableSetRecord(int16_t TableHdl, const uint8_t* Buffer, int32_t RecBufSize) {
  CVX_REMOTE_FORWARD(CvxTableSetRecord);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t {
    // SetRecord reads a whole record without knowing the buffer's size, hence the same test as in
    // CvxTableGetRecord.
    if (!Buffer || RecBufSize < C.GetRecordSize()) return kBufferTooSmall;
    C.SetRecord(Buffer);
    return 0;
  });
}

int16_t CvxTableAppend(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableAppend);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t {
    // A cursor with a primary handle, such as one from CreateRelTable, appends its record linked
    // to that primary cursor, so the host can use the plain append for both kinds.
    if (C.PrimHdl() != 0) return CvxTableAppendLinked(TableHdl, static_cast<int16_t>(C.PrimHdl()));
    return C.Append();
  });
}

int16_t CvxTableAppendDuplicate(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableAppendDuplicate);
  return Table16(TableHdl, [&](TCvxCursor& C) { return C.AppendDuplicate(); });
}

int16_t CvxTableAppendLinked(int16_t TableHdl, int16_t PrimaryHdl) {
  CVX_REMOTE_FORWARD(CvxTableAppendLinked);
  return Table16(TableHdl, [&](TCvxCursor& C) { return C.AppendLinked(PrimaryHdl); });
}

int16_t CvxTableAppendConfirm(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableAppendConfirm);
  return Table16(TableHdl, [&](TCvxCursor& C) { return C.AppendConfirm(); });
}

int16_t CvxTableAppendCancel(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableAppendCancel);
  return Table16(TableHdl, [&](TCvxCursor& C) { return C.AppendCancel(); });
}

int16_t CvxTableEdit(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableEdit);
  return Table16(TableHdl, [&](TCvxCursor& C) { return C.Edit(); });
}

int16_t CvxTableEditConfirm(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableEditConfirm);
  return Table16(TableHdl, [&](TCvxCursor& C) { return C.EditConfirm(); });
}

int16_t CvxTableEditCancel(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableEditCancel);
  return Table16(TableHdl, [&](TCvxCursor& C) { return C.EditCancel(); });
}

int16_t CvxTableDeleteRecord(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableDeleteRecord);
  return Table16(TableHdl, [&](TCvxCursor& C) { return C.DeleteRecord(); });
}

int16_t CvxTableCanModify(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableCanModify);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t { return C.CanModify() ? 1 : 0; });
}

int16_t CvxTableEmpty(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableEmpty);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t {
    if (!C.CanModify()) return kReadOnly;
    TCvxServices& Services = *C.Catalog()->Services();
    // Has to be read before InCallTransaction runs, since that may start a transaction and change
    // the level.
    const bool Outside = Services.IsolationLevel() == tilNone;
    bool Own = false;
    const int16_t Result = InCallTransaction<int16_t>(*C.Catalog(), [&]() -> int16_t {
      // The transaction belongs to this call only if there was none before and there is one now.
      // Inside a transaction of the host, Own stays false and the record ids are not reset.
      Own = Outside && Services.IsolationLevel() != tilNone;
      const int32_t r = C.Relation()->ClearDat();
      // ClearDat returns its error as a negative number; the sign is turned for the last error, so
      // -10 is recorded as 10.
      if (r < 0) return Fail(C.Catalog()->Handle(), kEngineError, static_cast<int16_t>(-r), C.Relation()->Name());
      return 0;
    });
    // The call's own transaction deleted the records one by one; the record
    // ids start again at 1, as after an emptying outside a transaction, once
    // the records are gone: the next id does not go back with records that a
    // lost commit brings back.
    TCvxBaseTable* T = BaseTable(C);
    if (Result < 0 || !Own || !T || !T->HasRecordId()) return Result;
    return InCallTransaction<int16_t>(*C.Catalog(), [&] { return T->SetNextRecordId(1); });
  });
}

int32_t CvxTableGetAutoNo(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableGetAutoNo);
  return Table32(TableHdl, [&](TCvxCursor& C) -> int32_t {
    TCvxRelation& R = *C.Relation();
    // A table without record ids answers 0, which is not an error.
    if (!R.HasRecordId()) return 0;
    int32_t Id = 0;
    R.GetRecordId(C.GetRecordPtr(), Id);
    return Id;
  });
}

int16_t CvxTableSetAutoNo(int16_t TableHdl, int32_t AutoNo) {
  CVX_REMOTE_FORWARD(CvxTableSetAutoNo);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t {
    TCvxBaseTable* T = BaseTable(C);
    if (!T) return kInvalidTable;
    // Changes only the cursor's record buffer; nothing is posted here. A base table without record
    // ids is left alone and the call still succeeds.
    if (T->HasRecordId()) T->SetRecordId(C.GetRecordPtr(), AutoNo);
    return 0;
  });
}

int16_t CvxTableSetNextRecordId(int16_t TableHdl, int16_t FieldNo, int32_t RecordId) {
  CVX_REMOTE_FORWARD(CvxTableSetNextRecordId);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t {
    TCvxBaseTable* T = BaseTable(C);
    if (!T) return kInvalidRelation;
    return InCallTransaction<int16_t>(*C.Catalog(), [&] { return T->SetNextRecordId(RecordId); });
  });
}

int16_t CvxTableChangeRelEntry(int16_t TableHdl, int32_t PrimAutoNo, int32_t OldAutoNo, int32_t NewAutoNo) {
  CVX_REMOTE_FORWARD(CvxTableChangeRelEntry);
  return Table16(TableHdl, [&](TCvxCursor& C) {
    // The transaction spans the search for the entry as well as its change.
    return InCallTransaction<int16_t>(*C.Catalog(),
                                      [&] { return ChangeRelEntry(C, PrimAutoNo, OldAutoNo, NewAutoNo); });
  });
}

// ---- Columns and relation

int16_t CvxTableGetNumFields(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableGetNumFields);
  return Table16(TableHdl, [&](TCvxCursor& C) { return static_cast<int16_t>(C.GetCountFields()); });
}

int16_t CvxTableGetFieldSpec(int16_t TableHdl, int16_t FieldNo, TCvxFieldSpec* FieldSpec) {
  CVX_REMOTE_FORWARD(CvxTableGetFieldSpec);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t {
    if (!FieldSpec) return kBufferTooSmall;
    return C.GetFieldSpec(FieldNo, *FieldSpec);
  });
}

int16_t CvxTableGetDataType(int16_t TableHdl, int16_t FieldNo) {
  CVX_REMOTE_FORWARD(CvxTableGetDataType);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t {
    // The number is checked first, so the cursor is never asked for the type of a column outside 1
    // to its column count.
    return IsFieldNo(C, FieldNo) ? static_cast<int16_t>(C.GetDataType(FieldNo)) : kUnknownColumn;
  });
}

int16_t CvxTableGetEnumValue(int16_t TableHdl, int16_t FieldNo, const TCvxChar* EnumStr) {
  CVX_REMOTE_FORWARD(CvxTableGetEnumValue);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t {
    return IsFieldNo(C, FieldNo) ? static_cast<int16_t>(C.GetEnumValue(FieldNo, Text(EnumStr))) : kUnknownColumn;
  });
}

int16_t CvxTableGetFieldNo(int16_t TableHdl, const TCvxChar* Name) {
  CVX_REMOTE_FORWARD(CvxTableGetFieldNo);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t {
    const std::u16string N = Text(Name);
    // A name with a dot, such as "A.B", is answered with 0 without a search, as it cannot name a
    // column of this table alone.
    if (N.find(u'.') != std::u16string::npos) return 0;
    return C.Relation()->FindColumn(N, false);
  });
}

int16_t CvxTableGetLinkInfo1(int16_t TableHdl, int16_t FieldNo, int32_t RecordId, TCvxChar* LinkInfo, int16_t MaxLen) {
  CVX_REMOTE_FORWARD(CvxTableGetLinkInfo1);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t {
    if (!IsFieldNo(C, FieldNo)) return kUnknownColumn;
    std::u16string Info;
    const int16_t r = C.GetLinkInfo(FieldNo, RecordId, Info);
    // The host's buffer is written only when the result is 0; otherwise it keeps its former
    // content.
    if (r == 0) CopyText(LinkInfo, MaxLen, Info);
    return r;
  });
}

int32_t CvxTableFindLinkedRecordId(int16_t TableHdl, int16_t FieldNo, const TCvxChar* IdInfo, int16_t* MatchKind) {
  CVX_REMOTE_FORWARD(CvxTableFindLinkedRecordId);
  return Table32(TableHdl, [&](TCvxCursor& C) -> int32_t {
    int16_t Kind = 0;
    const int32_t Id = C.FindLinkedRecordId(FieldNo, Text(IdInfo), Kind);
    // The kind is collected in a local variable, so the host may pass null. It is written whatever
    // the id is, even when the id reports a failure.
    if (MatchKind) *MatchKind = Kind;
    return Id;
  });
}

int16_t CvxTableGetRltnHdl(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableGetRltnHdl);
  // The number returned is a relation handle: CvxTableGetRltnName passes the same value to
  // CvxRltnGetName.
  return Table16(TableHdl, [&](TCvxCursor& C) { return C.DFNo(); });
}

int16_t CvxTableGetRltnName(int16_t TableHdl, TCvxChar* RltnName, int16_t MaxLen, TCvxBool FullName) {
  CVX_REMOTE_FORWARD(CvxTableGetRltnName);
  return Table16(TableHdl, [&](TCvxCursor& C) { return CvxRltnGetName(C.DFNo(), RltnName, MaxLen, FullName); });
}

int16_t CvxTableGetRltnVersion(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableGetRltnVersion);
  return Table16(TableHdl, [&](TCvxCursor& C) { return C.Relation()->Level(); });
}

int16_t CvxTableGetUsage(int16_t TableHdl, TCvxTableUsage* TableUsage) {
  CVX_REMOTE_FORWARD(CvxTableGetUsage);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t {
    TCvxBaseTable* T = BaseTable(C);
    if (!T) return kInvalidRelation;
    if (!TableUsage) return kBufferTooSmall;
    T->GetUsage(*TableUsage);
    return 0;
  });
}

// ---- Blobs

int32_t CvxTableInitGetBlob(int16_t TableHdl, int16_t FieldNo, int32_t MaxSize, int16_t* BlobType) {
  CVX_REMOTE_FORWARD(CvxTableInitGetBlob);
  return Table32(TableHdl, [&](TCvxCursor& C) -> int32_t {
    int16_t Type = 0;
    // First half of reading a blob. CvxTablePerformGetBlob takes no field number, so it depends on
    // the field chosen here on the same cursor, and this call has to come first.
    const int32_t r = C.InitGetBlob(FieldNo, MaxSize, Type);
    if (BlobType) *BlobType = Type;
    return r;
  });
}

int16_t CvxTablePerformGetBlob(int16_t TableHdl, void* Blob, int32_t Size) {
  CVX_REMOTE_FORWARD(CvxTablePerformGetBlob);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t {
    // A null buffer is accepted only with size 0; a negative size is refused even with a buffer.
    if ((!Blob && Size > 0) || Size < 0) return kBufferTooSmall;
    return C.PerformGetBlob(Blob, Size);
  });
}

int16_t CvxTableSetBlob(int16_t TableHdl, int16_t FieldNo, const void* Blob, int32_t Size) {
  CVX_REMOTE_FORWARD(CvxTableSetBlob);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t {
    // Null is allowed with size 0, as there are no bytes to read then.
    if (!Blob && Size > 0) return kBufferTooSmall;
    return C.SetBlob(FieldNo, Blob, Size);
  });
}

// ---- Access order, ranges, filters, searching

int16_t CvxTableGetAccess(int16_t TableHdl, TCvxChar* AccessName, int16_t TextLen) {
  CVX_REMOTE_FORWARD(CvxTableGetAccess);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t {
    // The parameter has the same name as the helper function and hides it, so the scope operator
    // is needed to reach the helper.
    CopyText(AccessName, TextLen, ::AccessName(C));
    return 0;
  });
}

int16_t CvxTableSetIndex(int16_t TableHdl, const TCvxChar* IndexName, TCvxBool Reverse) {
  CVX_REMOTE_FORWARD(CvxTableSetIndex);
  return Table16(TableHdl, [&](TCvxCursor& C) { return C.SetIndex(Text(IndexName), Reverse != 0); });
}

int16_t CvxTableSetSortOrder(int16_t TableHdl, const TCvxChar* SortOrder) {
  CVX_REMOTE_FORWARD(CvxTableSetSortOrder);
  return Table16(TableHdl, [&](TCvxCursor& C) { return C.SetSortOrder(Text(SortOrder)); });
}

int16_t CvxTableCompareBookmarks(int16_t TableHdl, const TCvxChar* IndexName, int32_t Bookmark1, int32_t Bookmark2) {
  CVX_REMOTE_FORWARD(CvxTableCompareBookmarks);
  return Table16(TableHdl, [&](TCvxCursor& C) { return CompareBookmarks(C, Text(IndexName), Bookmark1, Bookmark2); });
}

int16_t CvxTableSetRange(int16_t TableHdl, const uint8_t* RangeLower, const uint8_t* RangeUpper, int32_t BufferSize,
                         int16_t FieldCountStart, int16_t FieldCountEnd) {
  CVX_REMOTE_FORWARD(CvxTableSetRange);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t {
    // BufferSize applies to both buffers: each has to hold a whole record, even if only some of
    // its fields bound the range.
    if (!RangeLower || !RangeUpper || BufferSize < C.GetRecordSize()) return kBufferTooSmall;
    return C.SetUserRange(RangeLower, RangeUpper, FieldCountStart, FieldCountEnd);
  });
}

int16_t CvxTableClearRange(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableClearRange);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t {
    C.ClearUserRange();
    return 0;
  });
}

int16_t CvxTableSetSQLFilter(int16_t TableHdl, const TCvxChar* SQLFilter, int16_t Mode, TCvxBool Background) {
  CVX_REMOTE_FORWARD(CvxTableSetSQLFilter);
  // The filter call's own result is not used, so a bad condition shows only as an exception. That
  // is why the failure code here is kInvalidCondition instead of the general engine error.
  return TableCall<int16_t>(TableHdl, kInvalidCondition, RemoteUnavailable(), [&](TCvxCursor& C) -> int16_t {
    C.SetUserSqlFilter(Text(SQLFilter), tesCorvoSQL, Mode, Background != 0);
    return 0;
  });
}

int16_t CvxTableActivateFilter(int16_t TableHdl, TCvxBool Active) {
  CVX_REMOTE_FORWARD(CvxTableActivateFilter);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t {
    // Only switching on can report a failure; switching off returns 0.
    if (Active) return C.ActivateFilter();
    C.DeactivateFilter();
    return 0;
  });
}

int16_t CvxTableSetWordFilter(int16_t TableHdl, const TCvxChar* FulltextIndexName, const TCvxChar* Words,
                              int16_t Mode) {
  CVX_REMOTE_FORWARD(CvxTableSetWordFilter);
  return TableCall<int16_t>(TableHdl, kInvalidCondition, RemoteUnavailable(), [&](TCvxCursor& C) -> int16_t {
    // The last argument is worked out before the call, so it tells whether any filter was active
    // before the word filter is set.
    C.SetWordFilter(Text(Words), Mode, C.ActiveFilterKind() == tfkNone);
    return 0;
  });
}

int16_t CvxTableMarkFullText(int16_t TableHdl, const TCvxFullTextSearch* FullTextSearch, TCvxBool AndMarks,
                             TCvxProgressFuncPtr) {
  CVX_REMOTE_FORWARD(CvxTableMarkFullText);
  // An exception yields the same code that MarkFullText returns for a failed search, so the host
  // has one value to test for a bad expression.
  return TableCall<int16_t>(TableHdl, kInvalidCondition, RemoteUnavailable(),
                            [&](TCvxCursor& C) { return MarkFullText(C, FullTextSearch, AndMarks != 0); });
}

int32_t CvxTableLocateRec2(int16_t TableHdl, const TCvxChar* IndexName, const uint8_t* RecordBuffer,
                           int16_t IndexItemCount, TCvxBool* ExactMatch) {
  CVX_REMOTE_FORWARD(CvxTableLocateRec2);
  return Table32(TableHdl, [&](TCvxCursor& C) {
    return LocateRec2(C, Text(IndexName), RecordBuffer, IndexItemCount, ExactMatch);
  });
}

int16_t CvxTableLocateRec3(int16_t TableHdl, const TCvxChar* SearchCondition, int16_t Mode) {
  CVX_REMOTE_FORWARD(CvxTableLocateRec3);
  return Table16(TableHdl, [&](TCvxCursor& C) { return C.Locate(Text(SearchCondition), tesCorvoSQL, Mode); });
}

int32_t CvxTableReplace(int16_t TableHdl, const TCvxChar* Selection, const TCvxChar* Replacement,
                        TCvxProgressFuncPtr ProgressFunc, TCvxBool Transaction) {
  CVX_REMOTE_FORWARD(CvxTableReplace);
  return TableCall<int32_t>(TableHdl, kCannotExecute, RemoteUnavailable(), [&](TCvxCursor& C) {
    return C.SearchAndReplace(Text(Selection), Text(Replacement), ProgressFunc, Transaction != 0);
  });
}

// The replacement is compiled as search-and-replace would: 0 when it
// compiles, -60 with the compiler's error otherwise.
int16_t CvxTableCheckReplacement(int16_t TableHdl, const TCvxChar* Replacement) {
  CVX_REMOTE_FORWARD(CvxTableCheckReplacement);
  return TableCall<int16_t>(TableHdl, kCannotExecute, RemoteUnavailable(),
                            [&](TCvxCursor& C) { return C.CheckReplacement(Text(Replacement)); });
}

// ---- Marks. A remote session keeps no marks for the host: -107.

int16_t CvxTableAddMark(int16_t TableHdl, int32_t RecNo) {
  // Goes straight to TableCall without forwarding, unlike CvxTableIsMarked and CvxTableUnmark, so
  // a remote handle gets its fixed code here.
  return TableCall<int16_t>(TableHdl, kEngineError, kNotSupportedRemote, [&](TCvxCursor& C) -> int16_t {
    C.AddMark(RecNo);
    return 0;
  });
}

int16_t CvxTableRemoveMark(int16_t TableHdl, int32_t RecNo) {
  return TableCall<int16_t>(TableHdl, kEngineError, kNotSupportedRemote, [&](TCvxCursor& C) -> int16_t {
    C.RemoveMark(RecNo);
    return 0;
  });
}

int16_t CvxTableIsMarked(int16_t TableHdl, int32_t RecNo) {
  CVX_REMOTE_FORWARD(CvxTableIsMarked);
  return Table16(TableHdl, [&](TCvxCursor& C) -> int16_t { return C.IsMarked(RecNo) ? 1 : 0; });
}

int16_t CvxTableUnmark(int16_t TableHdl) {
  CVX_REMOTE_FORWARD(CvxTableUnmark);
  return Table16(TableHdl, [&](TCvxCursor& C) { return C.Unmark(); });
}

int16_t CvxTableDeleteMarkedRecs(int16_t TableHdl, TCvxProgressFuncPtr ProgressFunc, TCvxBool Transaction) {
  CVX_REMOTE_FORWARD(CvxTableDeleteMarkedRecs);
  return Table16(TableHdl, [&](TCvxCursor& C) { return C.DeleteMarkedRecords(ProgressFunc, Transaction != 0); });
}

// ---- Locks

int16_t CvxTableLock(int16_t TableHdl, int16_t LockType, int32_t TimeOut) {
  CVX_REMOTE_FORWARD(CvxTableLock);
  // Exceptions also become kTableLocked, so the host sees one code whether the lock was refused by
  // a result or by a throw.
  return TableCall<int16_t>(TableHdl, kTableLocked, RemoteUnavailable(),
                            [&](TCvxCursor& C) { return Lock(*C.Relation(), LockType, TimeOut); });
}

int16_t CvxTableUnlock(int16_t TableHdl, int16_t LockType) {
  CVX_REMOTE_FORWARD(CvxTableUnlock);
  return Table16(TableHdl, [&](TCvxCursor& C) { return Unlock(*C.Relation(), LockType); });
}

}  // extern "C"
