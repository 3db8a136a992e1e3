// The frame shared by the flat interface's functions (CvxEngineApi.h): the
// result table, the handle kinds, the process-wide statement list, the local
// session the interface creates, the text and buffer helpers, and the guard
// that turns every exception into a result code and the session's last
// error. The functions themselves are in CvxFlatApiSession.cpp,
// CvxFlatApiTable.cpp and CvxFlatApiRelation.cpp. The statement list has its
// own lock; everything else is used by one thread per session, which the
// call frame (TSessionCallFrame) checks.
#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "engine/access/cursor/CvxCursor.h"
#include "engine/foundation/CvxSession.h"
#include "engine/storage/CvxLocks.h"
#include "engine/language/CvxLocSess.h"
#include "engine/tables/CvxCatalog.h"
#include "engine/tables/CvxRelation.h"
#define CVX_ENGINE_RECORDS_DECLARED
#include <CvxEngineApi.h>

namespace CvxFlatApi {

// Results of the interface's own result table used by name.
constexpr int16_t kOutOfMemory = -2;
constexpr int16_t kCannotOpenTable = -1;
constexpr int16_t kUnknownColumn = -10;
constexpr int16_t kNoRecord = -11;
constexpr int16_t kWrongPassword = -12;
constexpr int16_t kCannotCreateTable = -14;
constexpr int16_t kInvalidAccess = -15;
constexpr int16_t kNoIndex = -16;
constexpr int16_t kInvalidRelation = -17;
constexpr int16_t kInvalidIndexDef = -18;
constexpr int16_t kNotInContext = -19;
constexpr int16_t kNoRecordId = -22;
constexpr int16_t kReadOnly = -30;
constexpr int16_t kIndexNotAvailable = -32;
constexpr int16_t kInvalidCondition = -44;
constexpr int16_t kTableLocked = -47;
constexpr int16_t kCannotDeleteIndex = -48;
constexpr int16_t kInvalidJoin = -50;
constexpr int16_t kCannotDeleteTable = -51;
constexpr int16_t kCannotCreateSession = -53;
constexpr int16_t kCannotCreateDatabase = -54;
constexpr int16_t kDatabaseNotFound = -58;
constexpr int16_t kCannotExecute = -60;
constexpr int16_t kTransactionFailed = -63;
constexpr int16_t kEngineError = -100;
constexpr int16_t kInvalidTable = -101;
constexpr int16_t kGeneralError = -102;
constexpr int16_t kBufferTooSmall = -103;
constexpr int16_t kInvalidStatement = -104;
constexpr int16_t kInvalidSession = -105;
constexpr int16_t kServerTimeout = -106;
constexpr int16_t kNotSupportedRemote = -107;

constexpr int16_t kInterfaceVersion = 8102;
constexpr int16_t kCurrentTableLevel = 6;
// Engine message of a general failure: "Exception: %s".
constexpr int16_t kExceptionCode = 123;
// Engine message "The maximimum capacity for \"%s\" is reached": a limit
// of handles that a call would go beyond.
constexpr int16_t kCapacityReachedCode = 171;
// Engine message "%s": a text of the interface's own.
constexpr int16_t kMessageCode = 135;
// Engine message "This feature is not supported: %s".
constexpr int16_t kNotSupportedCode = 187;
// The key buffer handed to the password callback holds 80 characters.
constexpr int32_t kPasswordKeyChars = 80;

// ---- Result table
struct TEngErrorMsg {
  int16_t Error;
  std::u16string Msg;
};
// The 67 entries in their fixed order.
const std::vector<TEngErrorMsg>& ResultTable();
// The text of a result code, "Unknown error" for a code without an entry.
const std::u16string& ResultText(int16_t ErrorCode);

// ---- Sessions
// The local session the interface creates: a TCvxLocalSession that cursors
// can use as their session.
class TCvxApiLocalSession : public TCvxLocalSession, public ICvxCursorSession {
 public:
  TCvxCatalog* Catalog() override { return TCvxLocalSession::Catalog(); }
};

// Whether a location names a remote database: "database@server" with a
// database part, a server part of host-name characters (letters, digits,
// ".", "-", "_", ":"), and no existing local file or folder of that path.
bool IsRemoteForm(const std::u16string& Location);

// The registered local session of a handle; nullptr for none or a remote one.
TCvxApiLocalSession* LocalSession(int32_t SessHdl);
// The local session whose database is open; nullptr otherwise.
TCvxApiLocalSession* OpenLocalSession(int32_t SessHdl);
// The local session of a relation handle, and its relation.
TCvxApiLocalSession* RelationLocalSession(int16_t RltnHdl);
TCvxRelation* LocalRelation(int16_t RltnHdl);
// The registered session of another kind (a remote one) that serves a
// session, relation, table or statement handle; nullptr when none does.
TCvxSession* SessionRemoteSession(int32_t SessHdl);
TCvxSession* RelationRemoteSession(int16_t RltnHdl);
TCvxSession* TableRemoteSession(int16_t TableHdl);
TCvxSession* StatementRemoteSession(int16_t StmtHdl);
// The session handle of a table or statement handle; 0 when there is none.
int16_t TableSessionHandle(int16_t TableHdl);
int16_t StatementSessionHandle(int16_t StmtHdl);
// The last-error holder of a session handle; nullptr for none.
TCvxServices* SessionServices(int32_t SessHdl);

// The growable lists the language functions take: table handles and
// destination-to-source column numbers.
using TCvxTableHdlList = std::vector<int16_t>;
using TColumnList = std::vector<int16_t>;

// ---- Statement list: position + 1 is a local statement handle.
// What the interface keeps of a statement; the statement functions derive
// from it.
class TCvxApiStatement {
 public:
  virtual ~TCvxApiStatement() = default;
  // The catalog of the session the statement belongs to.
  virtual TCvxCatalog* Catalog() const = 0;
};
TkqObjectList<TCvxApiStatement>& StatementList();
TkqCriticalSection& StatementListLock();
// The statement at position StmtHdl - 1; nullptr for an empty or absent one.
// Reads the list under its lock: another thread may be growing it.
TCvxApiStatement* GetLocalStatement(int32_t StmtHdl);

// ---- Texts and buffers
// A caller's zero-terminated text; nullptr gives an empty one.
std::u16string Text(const TCvxChar* Value);
// A record's text field of Size units: up to its zero or its end.
template <size_t Size>
std::u16string FieldText(const TCvxChar (&Field)[Size]) {
  size_t Len = 0;
  while (Len < Size && Field[Len] != 0) ++Len;
  return std::u16string(Field, Len);
}
// Copies at most MaxLen characters of Value and a terminating zero (the
// buffer holds MaxLen + 1 units); nothing for a nullptr buffer or MaxLen < 0.
void CopyText(TCvxChar* Buffer, int32_t MaxLen, const std::u16string& Value);
// Fills a record's text field, cut to Size - 1 characters.
template <size_t Size>
void SetField(TCvxChar (&Field)[Size], const std::u16string& Value) {
  CopyText(Field, static_cast<int32_t>(Size) - 1, Value);
}

// ---- Table definitions
// The column definition of a field spec; nullptr for a type without one.
// The foreign key of an integrity-rule spec, its three actions included.
std::unique_ptr<TCvxForeignKeyDef> ForeignKeyDefFromSpec(const TCvxIntegrityRuleSpec& Rule);
std::unique_ptr<TCvxColumnDef> FieldSpecColumnDef(const TCvxFieldSpec& F, int16_t Level,
                                                  const std::u16string& DefaultCollation, TCvxServices& Services);

// A check condition's column brackets, { } below level 5 and [ ] from
// level 5, converted from OldLevel's to NewLevel's; text inside string
// literals stays as it is.
std::u16string ConvertConditionSyntax(const std::u16string& Condition, int16_t OldLevel, int16_t NewLevel);

// ---- Failures
// Stores engine error Code with its argument as the session's last error
// (when the session exists) and answers Result.
int16_t Fail(int32_t SessHdl, int16_t Result, int16_t Code, const std::u16string& Argument);
int16_t Fail(int32_t SessHdl, int16_t Result, int16_t Code, const TkqFormatArgs& Args);
// The result of a function whose remote request cannot be served because
// no remote session serves it in this build.
inline int16_t RemoteUnavailable() { return kServerTimeout; }

// Runs Body, whose writes outside a transaction make one of their own, as a
// cursor's write: whole and on the disk when the call returns, rolled back
// when Body (a negative result) or the commit fails. Inside a transaction,
// or under a table lock of the caller's, Body runs as it is.
template <class R, class F>
R InCallTransaction(TCvxCatalog& Catalog, F&& Body) {
  TCvxCallTransaction Transaction(Catalog);
  const R Result = Body();
  if (Result < 0) return Result;
  const int16_t Committed = Transaction.Commit();
  return Committed < 0 ? static_cast<R>(Committed) : Result;
}

// Stores the engine exception as the last error; never raises.
void RecordEngineError(int32_t SessHdl, const ECvxEngine& E) noexcept;
// Stores engine error 123 with the exception's message; never raises.
void RecordException(int32_t SessHdl, const std::exception& E) noexcept;

// ---- The call frame of a session
// The result of a call made while another thread is inside the same
// session: a session and its handles serve one thread at a time.
constexpr int16_t kSessionBusy = kNotInContext;

// What a call does with the session's last error: a call describes itself
// (the last error is cleared when the outermost call starts, so it never
// shows an earlier call's failure), while the calls that read the last
// error keep it.
enum class TLastErrorUse { Describe, Keep };

// Entered for the length of one interface call on a session. The first
// thread to enter owns the session until its outermost call returns;
// calls it makes into the session meanwhile (callbacks, calls one function
// makes of another) nest. Another thread is refused (Entered() false) and
// touches nothing of the session. Handles outside 1..CVX_MAX_SESSIONS have
// no frame and are always entered.
class TSessionCallFrame {
 public:
  TSessionCallFrame(int32_t SessHdl, TLastErrorUse Use) noexcept;
  ~TSessionCallFrame();
  TSessionCallFrame(const TSessionCallFrame&) = delete;
  TSessionCallFrame& operator=(const TSessionCallFrame&) = delete;
  bool Entered() const { return FEntered; }

 private:
  int32_t FSessHdl;
  bool FEntered = false;
};

// Runs Body inside the session's call frame; an engine exception becomes
// the last error of SessHdl and the result EngineFail; any other exception
// becomes engine error 123 and -102; a call from a second thread while one
// is inside the session gives -19. Nothing escapes.
template <class R, class F>
R Guard(int32_t SessHdl, R EngineFail, F&& Body, TLastErrorUse Use = TLastErrorUse::Describe) noexcept {
  TSessionCallFrame Frame(SessHdl, Use);
  if (!Frame.Entered()) return static_cast<R>(kSessionBusy);
  try {
    return Body();
  } catch (const ECvxEngine& E) {
    RecordEngineError(SessHdl, E);
    return EngineFail;
  } catch (const std::exception& E) {
    RecordException(SessHdl, E);
    return kGeneralError;
  } catch (...) {
    return kGeneralError;
  }
}

}  // namespace CvxFlatApi
