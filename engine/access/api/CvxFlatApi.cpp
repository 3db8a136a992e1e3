// The flat interface's frame: result table, handle kinds, statement list,
// session lookups and the failure helpers.
#include "engine/access/api/CvxFlatApi.h"
#include "engine/access/remote/CvxRemoteSession.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "platform/rtl/Unicode.h"

namespace CvxFlatApi {

// Turns the numeric handles a host passes in into the session, relation or statement behind them,
// and result codes into texts. Table and statement handles up to 255 are local; above that, the
// handle divided by 256 is the session handle of a remote session. A failure travels two ways: the
// result code goes back to the caller, the details go into the last error of the local session.
// TSessionCallFrame admits one thread at a time to a session and lets that thread nest calls. The
// statement list is shared by the whole process and has its own lock.
static_assert(sizeof(TCvxFieldSpec) == CVX_FIELD_SPEC_SIZE, "field spec layout");
// A size that changes stops the build, so callers compiled against the old layout cannot silently
// read shifted fields. The checks see total size only: two swapped members of equal size would
// pass.
static_assert(sizeof(TCvxTableUsage) == CVX_TABLE_USAGE_SIZE, "table usage layout");
static_assert(sizeof(TCvxKeySpec) == 596, "key spec layout");
static_assert(sizeof(TCvxTableUsage::UserInfo) == CVX_TABLE_USAGE_USER_INFO_SIZE, "table usage layout");

namespace {

void AddErrorMsg(std::vector<TEngErrorMsg>& Table, int16_t Error, const char16_t* Msg) {
  Table.push_back({Error, Msg});
}

// Code 1 has to stay the first entry, because ResultText falls back to the front of the table. The
// order of the others is free as long as each code occurs once; of duplicates, the first would
// win.
std::vector<TEngErrorMsg> BuildResultTable() {
  std::vector<TEngErrorMsg> T;
  AddErrorMsg(T, 1, u"Unknown error");
  AddErrorMsg(T, 0, u"No error");
  AddErrorMsg(T, -1, u"Cannot open table");
  AddErrorMsg(T, -2, u"Out of memory");
  AddErrorMsg(T, -3, u"Cannot open module");
  AddErrorMsg(T, -5, u"Record is invalid");
  AddErrorMsg(T, -7, u"Invalid expression");
  AddErrorMsg(T, -10, u"Unknown table column");
  AddErrorMsg(T, -11, u"The record does not exist");
  AddErrorMsg(T, -12, u"Wrong password");
  AddErrorMsg(T, -14, u"Could not create table");
  AddErrorMsg(T, -15, u"Invalid access");
  AddErrorMsg(T, -16, u"The index does not exist");
  AddErrorMsg(T, -17, u"Invalid relation handle");
  AddErrorMsg(T, -18, u"Invalid index definition");
  AddErrorMsg(T, -19, u"Function can not be called in this context");
  AddErrorMsg(T, -20, u"Cannot delete record");
  AddErrorMsg(T, -21, u"Restructuring of table failed");
  AddErrorMsg(T, -22, u"Relation does not have a record id column");
  AddErrorMsg(T, -23, u"Column has not the correct data type");
  AddErrorMsg(T, -25, u"Could not write record to table");
  AddErrorMsg(T, -26, u"Record violates unique constraint");
  AddErrorMsg(T, -27, u"The index is still in use");
  AddErrorMsg(T, -30, u"The database table is read-only");
  AddErrorMsg(T, -31, u"Table access not possible at this time");
  AddErrorMsg(T, -32, u"Index is not available");
  AddErrorMsg(T, -33, u"Record is null");
  AddErrorMsg(T, -38, u"Record is unchanged");
  AddErrorMsg(T, -40, u"The procedure does not exist");
  AddErrorMsg(T, -41, u"The module does not exist");
  AddErrorMsg(T, -42, u"The procedure already exists");
  AddErrorMsg(T, -43, u"The identifier is not a valid CorvoDB identifier");
  AddErrorMsg(T, -44, u"Search-condition is invalid");
  AddErrorMsg(T, -45, u"The relation is already open");
  AddErrorMsg(T, -46, u"Error while executing SQL command");
  AddErrorMsg(T, -47, u"The database table is locked");
  AddErrorMsg(T, -48, u"Cannot delete index");
  AddErrorMsg(T, -49, u"Could not close relation");
  AddErrorMsg(T, -50, u"Invalid equate join");
  AddErrorMsg(T, -51, u"Could not delete table");
  AddErrorMsg(T, -52, u"Relation table (*.rel) not found");
  AddErrorMsg(T, -53, u"Could not create session");
  AddErrorMsg(T, -54, u"File already exists, directory not found or no write access");
  AddErrorMsg(T, -55, u"There is already a blob/memo transfer active");
  AddErrorMsg(T, -56, u"There is no active blob/memo transfer");
  AddErrorMsg(T, -57, u"Record is not in edit mode");
  AddErrorMsg(T, -58, u"Database not found");
  // CvxGetErrorMsg cuts this text at " at row %d", so a rewording has to keep those words or
  // change the search there too.
  AddErrorMsg(T, -59, u"The SQL command has an error at row %d, column %d");
  AddErrorMsg(T, -60, u"Cannot execute SQL command");
  AddErrorMsg(T, -61, u"Compiler error");
  AddErrorMsg(T, -62, u"Error while executing program");
  AddErrorMsg(T, -63, u"Cannot begin or end the transaction");
  AddErrorMsg(T, -64, u"SQL command could not be prepared");
  AddErrorMsg(T, -100, u"Error in CorvoDB Engine");
  AddErrorMsg(T, -101, u"The table handle is invalid");
  AddErrorMsg(T, -102, u"An error occured in the database engine. Please save your work and re-start the application");
  AddErrorMsg(T, -103, u"The passed buffer is too small for the data.");
  AddErrorMsg(T, -104, u"The statement handle is invalid");
  AddErrorMsg(T, -105, u"The session handle is invalid");
  AddErrorMsg(T, -106,
              u"A timeout occured during the server communication. Check whether the server is available and the "
              u"timeout setting is correct");
  AddErrorMsg(T, -107, u"This function is not supported by the remote server");
  AddErrorMsg(T, -108, u"A communication error with the remote server has been detected");
  AddErrorMsg(T, -201, u"Error while reading from table");
  AddErrorMsg(T, -202, u"The program versions of CorvoDB server and client are not compatible");
  AddErrorMsg(T, -203, u"Unspecified error");
  AddErrorMsg(T, -204, u"Export failed");
  AddErrorMsg(T, -205, u"Import failed");
  return T;
}

// Path separators, blanks and a second '@' fail here, which keeps ordinary paths that contain an
// '@' from passing as a server name.
bool IsServerChar(char16_t C) {
  return (C >= u'a' && C <= u'z') || (C >= u'A' && C <= u'Z') || (C >= u'0' && C <= u'9') || C == u'.' || C == u'-' ||
         C == u'_' || C == u':';
}

bool ExistsLocally(const std::u16string& Location) {
  std::error_code Ignored;
  // The error_code overload reports a file system failure as false instead of throwing, so a
  // location that cannot be examined counts as not existing locally.
  return std::filesystem::exists(std::filesystem::path(Utf16ToUtf8(Location)), Ignored);
}

}  // namespace

const std::vector<TEngErrorMsg>& ResultTable() {
  static const std::vector<TEngErrorMsg> Table = BuildResultTable();
  return Table;
}

// The search is linear and returns a reference into the static table, so the text outlives the
// call. A code without an entry, such as -4, yields "Unknown error".
const std::u16string& ResultText(int16_t ErrorCode) {
  const auto& T = ResultTable();
  auto It = std::find_if(T.begin(), T.end(), [&](const TEngErrorMsg& E) { return E.Error == ErrorCode; });
  return It != T.end() ? It->Msg : T.front().Msg;
}

// Expects a name, the first '@' and a server. "sales@host1:80" qualifies unless a local file has
// exactly that name; "@host1" and "sales@" fail because one side is empty. The disk is asked last,
// only for locations that already have the right shape.
bool IsRemoteForm(const std::u16string& Location) {
  const size_t At = Location.find(u'@');
  if (At == std::u16string::npos || At == 0 || At + 1 >= Location.size()) return false;
  const std::u16string Server = Location.substr(At + 1);
  if (!std::all_of(Server.begin(), Server.end(), IsServerChar)) return false;
  return !ExistsLocally(Location);
}

TCvxApiLocalSession* LocalSession(int32_t SessHdl) { return dynamic_cast<TCvxApiLocalSession*>(GetSession(SessHdl)); }

// Remote means registered but not of the local class. An unknown handle also gives nullptr, so a
// null result alone does not prove that the session is local.
TCvxSession* SessionRemoteSession(int32_t SessHdl) {
  TCvxSession* S = GetSession(SessHdl);
  return S && !dynamic_cast<TCvxApiLocalSession*>(S) ? S : nullptr;
}

TCvxSession* RelationRemoteSession(int16_t RltnHdl) {
  return RltnHdl > 0 ? SessionRemoteSession(TRelationList::GetSessionHandle(RltnHdl)) : nullptr;
}

// Handle 515 is 2 * 256 + 3 and so belongs to session 2; the low byte is not examined here.
TCvxSession* TableRemoteSession(int16_t TableHdl) {
  return TableHdl > 255 ? SessionRemoteSession(TableHdl / 256) : nullptr;
}

TCvxSession* StatementRemoteSession(int16_t StmtHdl) {
  return StmtHdl > 255 ? SessionRemoteSession(StmtHdl / 256) : nullptr;
}

// Stricter than LocalSession: a session that exists but has no open database, or no catalog, gives
// nullptr too.
TCvxApiLocalSession* OpenLocalSession(int32_t SessHdl) {
  TCvxApiLocalSession* S = LocalSession(SessHdl);
  return S && S->IsOpen() && S->Catalog() ? S : nullptr;
}

TCvxApiLocalSession* RelationLocalSession(int16_t RltnHdl) {
  return OpenLocalSession(TRelationList::GetSessionHandle(RltnHdl));
}

TCvxRelation* LocalRelation(int16_t RltnHdl) {
  if (!RelationLocalSession(RltnHdl) || !RelationList.IsValidRltnHdl(RltnHdl)) return nullptr;
  return RelationList.GetRelation(RltnHdl);
}

int16_t TableSessionHandle(int16_t TableHdl) {
  if (TableHdl > 255) return static_cast<int16_t>(TableHdl / 256);
  return TableHdlToSessionHdl(TableHdl);
}

// A local handle carries no session number, so it is found through the statement's catalog. The
// result is 0 once the statement is deleted, hence it must be asked for before a deletion.
int16_t StatementSessionHandle(int16_t StmtHdl) {
  if (StmtHdl > 255) return static_cast<int16_t>(StmtHdl / 256);
  TCvxApiStatement* S = GetLocalStatement(StmtHdl);
  return S && S->Catalog() ? S->Catalog()->Handle() : 0;
}

TCvxServices* SessionServices(int32_t SessHdl) {
  TCvxApiLocalSession* S = LocalSession(SessHdl);
  return S ? S->Services() : nullptr;
}

TkqObjectList<TCvxApiStatement>& StatementList() {
  // Never destroyed: the sessions still open at exit are closed by a static
  // destructor that may run after this object's would, and use it.
  static auto& List = *new TkqObjectList<TCvxApiStatement>{true};
  return List;
}

// Has to be re-entrant: StatementHandleKind holds this lock while it calls GetLocalStatement,
// which takes it again.
TkqCriticalSection& StatementListLock() {
  // Never destroyed: the sessions still open at exit are closed by a static
  // destructor that may run after this object's would, and use it.
  static TkqCriticalSection& Lock = *new TkqCriticalSection;
  return Lock;
}

// Handles count from 1 and list positions from 0, so handle 3 reads item 2. An emptied slot gives
// nullptr just like a handle beyond the end. The lock covers only the lookup; the pointer is good
// only while the statement stays in the list.
TCvxApiStatement* GetLocalStatement(int32_t StmtHdl) {
  std::lock_guard<TkqCriticalSection> Lock(StatementListLock());
  TkqObjectList<TCvxApiStatement>& L = StatementList();
  if (StmtHdl < 1 || StmtHdl > 255 || StmtHdl > L.Count()) return nullptr;
  return L.GetItem(StmtHdl - 1);
}

std::u16string Text(const TCvxChar* Value) { return Value ? std::u16string(Value) : std::u16string(); }

// MaxLen does not count the terminator, so Buffer needs room for MaxLen + 1 characters. With
// MaxLen 4, "Record" becomes "Reco" and the zero goes to index 4; with MaxLen 0 only the zero is
// written.
void CopyText(TCvxChar* Buffer, int32_t MaxLen, const std::u16string& Value) {
  if (!Buffer || MaxLen < 0) return;
  const size_t Len = std::min(Value.size(), static_cast<size_t>(MaxLen));
  std::copy_n(Value.data(), Len, Buffer);
  Buffer[Len] = 0;
}

// Result is what the caller returns to the host, Code what the session remembers. For a handle
// that is no local session nothing is recorded, yet Result is still returned.
int16_t Fail(int32_t SessHdl, int16_t Result, int16_t Code, const std::u16string& Argument) {
  if (TCvxServices* S = SessionServices(SessHdl)) S->SetLastError(Code, Argument);
  return Result;
}

int16_t Fail(int32_t SessHdl, int16_t Result, int16_t Code, const TkqFormatArgs& Args) {
  if (TCvxServices* S = SessionServices(SessHdl)) S->SetLastError(Code, Args);
  return Result;
}

namespace {

// Which thread is inside a session, and how deep. Depth is touched only by
// the owning thread.
struct TSessionCallSlot {
  // The default id stands for a free slot, since no running thread has it.
  std::atomic<std::thread::id> Owner{};
  int32_t Depth = 0;
};

// The extra element lets a session handle index the array directly. Handle 0 and handles out of
// range get no slot and therefore no exclusion between threads.
TSessionCallSlot* CallSlot(int32_t SessHdl) {
  static std::array<TSessionCallSlot, CVX_MAX_SESSIONS + 1> Slots;
  return SessHdl >= 1 && SessHdl <= CVX_MAX_SESSIONS ? &Slots[static_cast<size_t>(SessHdl)] : nullptr;
}

// Runs inside the noexcept frame constructor, where an escaping exception would end the process.
void ClearLastError(int32_t SessHdl) noexcept {
  try {
    if (TCvxServices* S = SessionServices(SessHdl)) S->ClearLastError();
  } catch (...) {
  }
}

}  // namespace

TSessionCallFrame::TSessionCallFrame(int32_t SessHdl, TLastErrorUse Use) noexcept : FSessHdl(SessHdl) {
  TSessionCallSlot* Slot = CallSlot(SessHdl);
  if (!Slot) {
    // Without a slot the call is let in, so that its body can answer an invalid handle with its
    // own result code instead of "busy".
    FEntered = true;
    return;
  }
  const std::thread::id Self = std::this_thread::get_id();
  std::thread::id Free{};
  // On failure the exchange writes the current owner into Free, which the next line uses to tell a
  // nested call from a foreign thread. The weak form could fail with Free still empty and turn a
  // free session into a busy one.
  const bool Outermost = Slot->Owner.compare_exchange_strong(Free, Self);
  // A foreign thread does not wait: FEntered stays false and the caller has to check Entered()
  // before doing work.
  if (!Outermost && Free != Self) return;
  ++Slot->Depth;
  FEntered = true;
  // Only the outermost call clears the error; a nested one, such as CvxTableCreate within
  // CvxStmtCreateResultTableHdl, would otherwise wipe what the outer call has recorded. Keep is
  // for calls that report on the previous failure.
  if (Outermost && Use == TLastErrorUse::Describe) ClearLastError(FSessHdl);
}

TSessionCallFrame::~TSessionCallFrame() {
  TSessionCallSlot* Slot = CallSlot(FSessHdl);
  // A refused frame must not count down, because the depth belongs to the thread that is inside.
  if (!Slot || !FEntered) return;
  // Releasing the owner comes last: from then on another thread may enter and change Depth. Two
  // nested calls go 1, 2, 1, 0, and only the final step frees the slot.
  if (--Slot->Depth == 0) Slot->Owner.store(std::thread::id{});
}

void RecordEngineError(int32_t SessHdl, const ECvxEngine& E) noexcept {
  try {
    if (TCvxServices* S = SessionServices(SessHdl)) S->SetLastError(E);
  } catch (...) {
  }
}

// LanguageCall uses this in a handler of its noexcept body, so a failure to store the error is
// dropped and the result code alone reports the problem.
void RecordException(int32_t SessHdl, const std::exception& E) noexcept {
  try {
    if (TCvxServices* S = SessionServices(SessHdl)) S->SetLastError(kExceptionCode, Utf8ToUtf16(E.what()));
  } catch (...) {
  }
}

}  // namespace CvxFlatApi

using namespace CvxFlatApi;

extern "C" {

// Gives 1 for a local session, 2 for a remote one and -1 for neither; the other handle kinds use
// the same numbers.
int16_t SessionHandleKind(int16_t SessHdl) {
  return Guard<int16_t>(0, -1, [&]() -> int16_t {
    if (SessionRemoteSession(SessHdl)) return 2;
    return LocalSession(SessHdl) ? 1 : -1;
  });
}

int16_t RelationHandleKind(int16_t RltnHdl) {
  return Guard<int16_t>(0, -1, [&]() -> int16_t {
    const int16_t SessHdl = TRelationList::GetSessionHandle(RltnHdl);
    if (RltnHdl < 1 || !ValidSessionHdl(SessHdl)) return -1;
    // For a remote relation only the session is checked; RelationList is consulted for local
    // handles alone.
    if (RelationRemoteSession(RltnHdl)) return 2;
    return RelationList.IsValidRltnHdl(RltnHdl) ? 1 : -1;
  });
}

int16_t TableHandleKind(int16_t TableHdl) {
  return Guard<int16_t>(0, -1, [&]() -> int16_t {
    // The lower bound is tested first, so zero and negative handles never reach GetCursor.
    if (TableHdl < 256) return TableHdl >= 1 && GetCursor(TableHdl) ? 1 : -1;
    return TableRemoteSession(TableHdl) ? 2 : -1;
  });
}

// Remote statement handles are tested like remote table handles: their
// session part must name a registered remote session.
int16_t StatementHandleKind(int16_t StmtHdl) {
  return Guard<int16_t>(0, -1, [&]() -> int16_t {
    if (StmtHdl < 256) {
      std::lock_guard<TkqCriticalSection> Lock(StatementListLock());
      return GetLocalStatement(StmtHdl) ? 1 : -1;
    }
    return StatementRemoteSession(StmtHdl) ? 2 : -1;
  });
}

int16_t CvxGetVersion(void) { return kInterfaceVersion; }

int16_t CvxGetCurrentTableLevel(void) { return kCurrentTableLevel; }

int16_t CvxGetErrorMsg(int16_t ErrorCode, TCvxChar* ErrorMsg, int16_t MaxLen) {
  return Guard<int16_t>(0, 0, [&]() -> int16_t {
    // A host cannot fill the row and column of -59's template; they come
    // from CvxStmtGetErrorPos.
    const std::u16string& Msg = ResultText(ErrorCode);
    // Without the row marker, find returns npos and substr keeps the whole text. For -59 the host
    // gets "The SQL command has an error".
    CopyText(ErrorMsg, MaxLen, Msg.substr(0, Msg.find(u" at row %d")));
    return 0;
  });
}

int16_t CvxStmtDelete(int16_t StmtHdl) {
  CVX_REMOTE_FORWARD(CvxStmtDelete);
  // The session handle is worked out before the body runs, while the statement it is derived from
  // still exists.
  return Guard<int16_t>(StatementSessionHandle(StmtHdl), kEngineError, [&]() -> int16_t {
    switch (StatementHandleKind(StmtHdl)) {
      case 1: {
        std::lock_guard<TkqCriticalSection> Lock(StatementListLock());
        // The slot is emptied, not removed, so the other handles keep their positions. After
        // deleting handle 2 of 3, handle 3 still works and the next CvxSessCreateStatement hands
        // out 2 again. Deleting twice without a creation in between gives kInvalidStatement.
        StatementList().SetItem(StmtHdl - 1, nullptr);
        return 0;
      }
      case 2:
        return RemoteUnavailable();
      default:
        return kInvalidStatement;
    }
  });
}

}  // extern "C"
