// The flat interface's session functions: creating and deleting sessions,
// opening, creating, closing and deleting databases, transactions, settings,
// net parameters, the password callback and the last error.
#include <array>
#include <filesystem>
#include <mutex>

#include "engine/access/api/CvxFlatApi.h"
#include "engine/access/remote/CvxRemoteSession.h"
#include "engine/sql/CvxSqlAdapters.h"
#include "platform/os/OsRandom.h"
#include "platform/rtl/Unicode.h"

using namespace CvxFlatApi;

namespace {

// Goes out as the ServerTimeout of the default net parameters; CvxSessSetNetParams does not read
// that field for a local session.
constexpr int32_t kDefaultServerTimeout = 20000;
// Engine codes of OpenDb that mean the database is not there or the
// credentials do not fit.
constexpr int16_t kLocationNotFound = -37;
constexpr int16_t kWrongCredentials = -38;
// Handed to Fail together with the name of the rejected parameter, so every range check in the
// session functions reports the same detail code.
constexpr int16_t kValueOutOfRange = 43;
// The cache size in KB whose bytes still fit the cache limit.
constexpr int32_t kMaxCacheSize = INT32_MAX / 1024;

// Runs Local on a registered local session (an open one when NeedOpen);
// -105 for an invalid handle or a closed session that must be open, Remote
// for a remote session.
template <class F>
int16_t SessionCall(int16_t SessHdl, bool NeedOpen, int16_t EngineFail, int16_t Remote, F&& Local,
                    TLastErrorUse Use = TLastErrorUse::Describe) {
  // Use travels on to Guard. The two last-error readers pass Keep, and every other call takes the
  // default Describe.
  return Guard<int16_t>(SessHdl, EngineFail, [&]() -> int16_t {
    switch (SessionHandleKind(SessHdl)) {
      case 1: {
        // A null from either lookup ends as kInvalidSession, so Local receives an existing session
        // and its body needs no null check.
        TCvxApiLocalSession* S = NeedOpen ? OpenLocalSession(SessHdl) : LocalSession(SessHdl);
        return S ? Local(*S) : kInvalidSession;
      }
      case 2:
        // Remote is an ordinary argument, evaluated before the handle is looked at. A call to
        // RemoteUnavailable() in that place therefore runs for local sessions too.
        return Remote;
      default:
        return kInvalidSession;
    }
  }, Use);
}

// Shorthand for functions whose failures are kEngineError and whose remote answer is
// RemoteUnavailable(). A function that needs another code, or the Keep mode, calls SessionCall
// directly.
template <class F>
int16_t LocalCall(int16_t SessHdl, bool NeedOpen, F&& Local) {
  return SessionCall(SessHdl, NeedOpen, kEngineError, RemoteUnavailable(), std::forward<F>(Local));
}

// The host's password callbacks by session handle. The engine calls the
// trampoline, which gives the host a zeroed buffer of its own and hands at
// most 80 characters of the key on.
std::array<TCvxPasswordCallback, CVX_MAX_SESSIONS + 1>& HostPasswordCallbacks() {
  // One slot more than there are sessions lets a handle index the array directly, leaving slot 0
  // empty. The braces start every slot as null, which PasswordTrampoline takes as no callback.
  static std::array<TCvxPasswordCallback, CVX_MAX_SESSIONS + 1> Callbacks{};
  return Callbacks;
}

// The same function serves all sessions, and SessHdl picks the host's callback. With a handle out
// of range or an empty slot it answers 1 and leaves Key untouched.
int16_t PasswordTrampoline(int16_t SessHdl, const char16_t* TableName, char16_t* Key) {
  if (SessHdl < 1 || SessHdl > CVX_MAX_SESSIONS) return 1;
  TCvxPasswordCallback Host = HostPasswordCallbacks()[SessHdl];
  if (!Host) return 1;
  std::array<TCvxChar, 256> Buffer{};
  const int16_t Answer = Host(SessHdl, TableName, Buffer.data());
  // A host that fills all 256 characters leaves no terminator; this zero makes sure the string
  // built from Buffer.data() ends inside the buffer.
  Buffer.back() = 0;
  // The key is copied whatever the host answered, and the answer itself goes back to the engine
  // unchanged.
  CopyText(Key, kPasswordKeyChars, std::u16string(Buffer.data()));
  return Answer;
}

// Finds the session's statements by comparing catalogs, since the list holds those of all
// sessions. The list counts from 0 and handles from 1, so the statement at index 0 is deleted as
// handle 1. Empty slots are skipped.
void DeleteSessionStatements(TCvxApiLocalSession& S) {
  std::lock_guard<TkqCriticalSection> Lock(StatementListLock());
  TkqObjectList<TCvxApiStatement>& L = StatementList();
  for (int32_t i = 0; i < L.Count(); ++i)
    if (L.GetItem(i) && L.GetItem(i)->Catalog() == S.Catalog()) CvxStmtDelete(static_cast<int16_t>(i + 1));
}

// Works like DeleteSessionStatements, but walks the handles themselves from 1 up to the maximum,
// so no offset is added. Handles without a cursor are passed over.
void DeleteSessionCursors(TCvxApiLocalSession& S) {
  std::lock_guard<TkqCriticalSection> Lock(CursorTableLock());
  for (int32_t Hdl = 1; Hdl <= TCvxCursor::CVX_MAX_TABLE_HANDLES; ++Hdl)
    if (TCvxCursor* C = GetCursor(Hdl); C && C->Catalog() == S.Catalog()) CvxTableDelete(static_cast<int16_t>(Hdl));
}

// Deletes, at exit or when the library is unloaded, every local session the
// host left open, as CvxSessDelete would: statements and cursors first, then
// the session with its databases, tables and lock entries. Made right after
// the first session is registered, so it is destroyed before the session
// registry; what else it uses is never destroyed.
class TOpenSessionsAtExit {
 public:
  TOpenSessionsAtExit() = default;
  ~TOpenSessionsAtExit() {
    for (int16_t Hdl = 1; Hdl <= CVX_MAX_SESSIONS; ++Hdl)
      if (LocalSession(Hdl)) CvxSessDelete(Hdl);
  }
  // A copy would run the destructor a second time and delete the open sessions while the library
  // is still in use.
  TOpenSessionsAtExit(const TOpenSessionsAtExit&) = delete;
  TOpenSessionsAtExit& operator=(const TOpenSessionsAtExit&) = delete;

  static void Arm() { static TOpenSessionsAtExit Instance; }
};

// Closing a database, or deleting its session, in a running transaction
// rolls the transaction back first: its work was never committed, and the
// tables cannot give up a running transaction's write locks.
int16_t CancelRunningTransaction(TCvxApiLocalSession& S) {
  // A closed session or one outside a transaction counts as success, so callers can ask without
  // checking first.
  if (!S.IsOpen() || S.Services()->IsolationLevel() == tilNone) return 0;
  // False means roll back. The callers go on unless the result is below zero, so
  // kTransactionFailed has to stay negative.
  return S.Catalog()->EndTransaction(false) < 0 ? kTransactionFailed : 0;
}

std::u16string NetField(const TCvxChar* Field, size_t Size) {
  size_t Len = 0;
  while (Len < Size && Field[Len] != 0) ++Len;
  // The scan stops at the first zero or at Size, so a field filled to its last character needs no
  // terminator. A 41-character field holding AUTO gives length 4, a completely full one gives 41.
  return std::u16string(Field, Len);
}

}  // namespace

extern "C" {

// Gives back a positive handle for a new local session or an error code. Location only decides
// between remote and local here; a local database's place is set later by CvxSessOpenDb.
int16_t CvxCreateSession(const TCvxChar* Location) {
  return Guard<int16_t>(0, kCannotCreateSession, [&]() -> int16_t {
    if (IsRemoteForm(Text(Location))) return CreateRemoteSession(Text(Location));
    // Check constraints and calculations of level 5 and 6 tables are SQL.
    RegisterSqlExpressionFactories();
    auto Owned = std::make_unique<TCvxApiLocalSession>();
    // Ownership moves into the session list on the next line, so this plain pointer is kept for
    // the Initialize call.
    TCvxApiLocalSession* S = Owned.get();
    // Registration comes before Initialize because Initialize is given the handle.
    const int16_t Hdl = SessionList().AddSession(std::move(Owned));
    if (Hdl <= 0) return kCannotCreateSession;
    TOpenSessionsAtExit::Arm();
    const int16_t r = S->Initialize(static_cast<uint16_t>(Hdl));
    if (r < 0) {
      // Takes the half-made session off the list again, so a failed Initialize does not use up a
      // handle. S must not be used after this.
      SessionList().DeleteSession(Hdl);
      return r;
    }
    // A new session starts without a password callback, whatever the slot held before.
    HostPasswordCallbacks()[Hdl] = nullptr;
    return Hdl;
  });
}

// Works on closed sessions as well. If the rollback fails, the session and its callback stay
// registered and the handle remains valid, but its statements and cursors are already gone.
int16_t CvxSessDelete(int16_t SessHdl) {
  CVX_REMOTE_FORWARD(CvxSessDelete);
  return LocalCall(SessHdl, false, [&](TCvxApiLocalSession& S) -> int16_t {
    DeleteSessionStatements(S);
    DeleteSessionCursors(S);
    if (const int16_t r = CancelRunningTransaction(S); r < 0) return r;
    HostPasswordCallbacks()[SessHdl] = nullptr;
    SessionList().DeleteSession(SessHdl);
    return 0;
  });
}

int16_t CvxSessCreateDatabase(int16_t SessHdl, int16_t DbType, const TCvxChar* DbName, int16_t ManagementLevel,
                              int16_t SecurityLevel, const TCvxChar* Key) {
  CVX_REMOTE_FORWARD(CvxSessCreateDatabase);
  return SessionCall(SessHdl, false, kCannotCreateDatabase, RemoteUnavailable(),
                     [&](TCvxApiLocalSession& S) -> int16_t {
                       // Only the low byte counts: 0x0101 arrives as 1, and the upper byte is
                       // dropped before the range check.
                       const uint8_t Level = static_cast<uint8_t>(ManagementLevel & 0xFF);
                       // The three checks come before the casts to the enum types, so the engine
                       // is not handed a number outside the accepted ranges.
                       if (DbType < 0 || DbType > CvxServices::dbtSingleFile)
                         return Fail(SessHdl, kCannotCreateDatabase, kValueOutOfRange, u"DbType");
                       if (Level > tmlManaged)
                         return Fail(SessHdl, kCannotCreateDatabase, kValueOutOfRange, u"ManagementLevel");
                       if (SecurityLevel < temDefault || SecurityLevel > temRijndael)
                         return Fail(SessHdl, kCannotCreateDatabase, kValueOutOfRange, u"SecurityLevel");
                       return S.CreateDatabase(static_cast<CvxServices::TCvxDatabaseType>(DbType), Text(DbName),
                                               static_cast<TCvxManagementLevel>(Level),
                                               static_cast<TCvxEncryptionMethod>(SecurityLevel), Text(Key));
                     });
}

int16_t CvxSessDeleteDatabase(int16_t SessHdl, const TCvxChar* DbName, const TCvxChar* Key) {
  CVX_REMOTE_FORWARD(CvxSessDeleteDatabase);
  return LocalCall(SessHdl, false, [&](TCvxApiLocalSession& S) -> int16_t {
    // Any nonzero engine result becomes the one code kCannotDeleteTable.
    return S.DeleteDatabase(Text(DbName), Text(Key)) != 0 ? kCannotDeleteTable : 0;
  });
}

int16_t CvxSessOpenDb(int16_t SessHdl, const TCvxChar* Location, const TCvxChar* UserName, const TCvxChar* Password,
                      int32_t CacheSize, int16_t Attributes) {
  CVX_REMOTE_FORWARD(CvxSessOpenDb);
  return SessionCall(SessHdl, false, kCannotCreateSession, RemoteUnavailable(), [&](TCvxApiLocalSession& S) -> int16_t {
    // Opening again would free what the open tables still use.
    if (S.IsOpen())
      return Fail(SessHdl, kNotInContext, kMessageCode, u"The session's database is already open; close it first");
    // Zero is accepted. The upper limit works out at 2097151 KB, or 2147482624 bytes; one KB more
    // would be 2147483648, just past INT32_MAX.
    if (CacheSize < 0 || CacheSize > kMaxCacheSize)
      return Fail(SessHdl, kCannotCreateSession, kValueOutOfRange, u"CacheSize");
    // OpenDb takes no arguments and works from the catalog, so location, key, flags and cache size
    // must all be set before it is called.
    TCvxCatalog& C = *S.Catalog();
    C.SetLocation(Text(Location));
    C.SetKey(Text(Password));
    // Attributes is a bit set: 5 turns on read-only and deep flush. Each flag is written whether
    // its bit is set or not, so nothing carries over from an earlier opening of the same session.
    C.SetReadOnly((Attributes & 1) != 0);
    C.SetExclusive((Attributes & 2) != 0);
    C.SetDeepFlush((Attributes & 4) != 0);
    C.SetSharedReadOnly((Attributes & 8) != 0);
    C.SetCacheSize(CacheSize);
    const int16_t r = S.OpenDb();
    if (r == 0) return 0;
    // The host gets the same answer for a missing database and for credentials that do not fit:
    // -37 and -38 both become kDatabaseNotFound, any other nonzero result kCannotCreateSession.
    return r == kLocationNotFound || r == kWrongCredentials ? kDatabaseNotFound : kCannotCreateSession;
  });
}

// Follows the same order as CvxSessDelete, but keeps the session and its password callback, so the
// handle can be used to open a database again.
int16_t CvxSessCloseDb(int16_t SessHdl) {
  CVX_REMOTE_FORWARD(CvxSessCloseDb);
  return LocalCall(SessHdl, false, [&](TCvxApiLocalSession& S) -> int16_t {
    DeleteSessionStatements(S);
    DeleteSessionCursors(S);
    if (const int16_t r = CancelRunningTransaction(S); r < 0) return r;
    return S.CloseDb();
  });
}

int16_t CvxSessBackupDatabase(int16_t SessHdl, int16_t DbType, const TCvxChar* BackupPath) {
  CVX_REMOTE_FORWARD(CvxSessBackupDatabase);
  return LocalCall(SessHdl, true, [&](TCvxApiLocalSession& S) -> int16_t {
    if (DbType < 0 || DbType > CvxServices::dbtSingleFile)
      return Fail(SessHdl, kEngineError, kValueOutOfRange, u"DbType");
    S.Catalog()->BackupDatabase(static_cast<CvxServices::TCvxDatabaseType>(DbType), Text(BackupPath));
    return 0;
  });
}

int16_t CvxSessCompressDatabase(int16_t SessHdl) {
  CVX_REMOTE_FORWARD(CvxSessCompressDatabase);
  return LocalCall(SessHdl, true, [&](TCvxApiLocalSession& S) -> int16_t { return S.Catalog()->CompressDatabase(); });
}

int16_t CvxSessGetDbInfo(int16_t SessHdl, TCvxDatabaseInfo* DbInfo) {
  CVX_REMOTE_FORWARD(CvxSessGetDbInfo);
  return LocalCall(SessHdl, false, [&](TCvxApiLocalSession& S) -> int16_t {
    if (!DbInfo) return kBufferTooSmall;
    DbInfo->ManagementLevel = S.Catalog()->DbManagementLevel();
    // The call is allowed on a closed session, where the encryption method is reported as
    // temDefault without asking the catalog.
    DbInfo->EncryptionMethod = S.IsOpen() ? S.Catalog()->DbEncryptionMethod() : temDefault;
    return 0;
  });
}

int16_t CvxSessIsSingleFile(int16_t SessHdl) {
  CVX_REMOTE_FORWARD(CvxSessIsSingleFile);
  return LocalCall(SessHdl, true, [&](TCvxApiLocalSession& S) -> int16_t { return S.Catalog()->IsSingleFile(); });
}

int16_t CvxSessBeginTransaction(int16_t SessHdl) {
  CVX_REMOTE_FORWARD(CvxSessBeginTransaction);
  return LocalCall(SessHdl, true, [&](TCvxApiLocalSession& S) -> int16_t {
    // Negative engine results are folded into kTransactionFailed and all others into 0; cancelling
    // and ending a transaction do the same.
    return S.Catalog()->BeginTransaction() < 0 ? kTransactionFailed : 0;
  });
}

int16_t CvxSessCancelTransaction(int16_t SessHdl) {
  CVX_REMOTE_FORWARD(CvxSessCancelTransaction);
  return LocalCall(SessHdl, true, [&](TCvxApiLocalSession& S) -> int16_t {
    return S.Catalog()->EndTransaction(false) < 0 ? kTransactionFailed : 0;
  });
}

int16_t CvxSessEndTransaction(int16_t SessHdl) {
  CVX_REMOTE_FORWARD(CvxSessEndTransaction);
  return LocalCall(SessHdl, true, [&](TCvxApiLocalSession& S) -> int16_t {
    // True commits, where CvxSessCancelTransaction passes false to roll back.
    return S.Catalog()->EndTransaction(true) < 0 ? kTransactionFailed : 0;
  });
}

int16_t CvxSessGetIsolationLevel(int16_t SessHdl) {
  // This call is not forwarded: a remote session gets kNotSupportedRemote.
  return SessionCall(SessHdl, true, kEngineError, kNotSupportedRemote,
                     [&](TCvxApiLocalSession& S) -> int16_t { return S.Services()->IsolationLevel(); });
}

int16_t CvxSessSetSettings(int16_t SessHdl, TCvxBool CaseSensitive, TCvxBool CaretSwitch,
                           TCvxBool AutoCreateIndexes, int32_t LockingTimeout) {
  CVX_REMOTE_FORWARD(CvxSessSetSettings);
  // An open database is not required, so a host can apply these settings before CvxSessOpenDb.
  return LocalCall(SessHdl, false, [&](TCvxApiLocalSession& S) -> int16_t {
    S.Services()->SetCaseSensitive(CaseSensitive != 0);
    S.Services()->SetLockingTimeout(LockingTimeout);
    S.Services()->SetAutoCreateIndexes(AutoCreateIndexes != 0);
    return 0;
  });
}

int16_t CvxSessSetSystemSettings(int16_t SessHdl, int32_t IndPageSize, int32_t BlobBlockSize) {
  CVX_REMOTE_FORWARD(CvxSessSetSystemSettings);
  // Unlike CvxSessSetSettings, this needs an open database and fails with kInvalidSession
  // otherwise.
  return LocalCall(SessHdl, true, [&](TCvxApiLocalSession& S) -> int16_t {
    S.Services()->DefIndPageSize = IndPageSize;
    S.Services()->DefBlobBlockSize = BlobBlockSize;
    return 0;
  });
}

int16_t CvxSessSetLogLevel(int16_t SessHdl, int16_t Level) {
  // A remote session gets 0 and nothing is changed, so a host can make this call without knowing
  // which kind of session it holds.
  return SessionCall(SessHdl, false, kEngineError, 0, [&](TCvxApiLocalSession& S) -> int16_t {
    S.Services()->SetLogLevel(Level);
    return 0;
  });
}

int16_t CvxSessSetNetParams(int16_t SessHdl, const TCvxNetParams* NetParams) {
  CVX_REMOTE_FORWARD(CvxSessSetNetParams);
  return LocalCall(SessHdl, false, [&](TCvxApiLocalSession& S) -> int16_t {
    if (!NetParams) return kBufferTooSmall;
    TCvxServices& Sv = *S.Services();
    Sv.SetStationId(NetParams->StationNo);
    // The one station number serves as both the station id and the connection id.
    S.SetConnectionId(static_cast<int32_t>(NetParams->StationNo));
    // The sizes here and below must match the array lengths in TCvxNetParams, because NetField may
    // read that many characters.
    Sv.SetStationName(NetField(NetParams->StationName, 41));
    Sv.SetGetCD(NetField(NetParams->ReadOnlyDirs, 256));
    Sv.SetNetDrv(NetField(NetParams->NetDirs, 256));
    const std::u16string Private = NetField(NetParams->PrivateDir, 256);
    Sv.SetPrivateDir(Private);
    std::error_code Ignored;
    // Creates missing parent directories too. The error code is dropped, so a directory that
    // cannot be made does not fail the call; an empty path is skipped.
    if (!Private.empty()) std::filesystem::create_directories(std::filesystem::path(Utf16ToUtf8(Private)), Ignored);
    return 0;
  });
}

int16_t CvxSessGetDefaultNetParams(int16_t SessHdl, TCvxNetParams* NetParams) {
  CVX_REMOTE_FORWARD(CvxSessGetDefaultNetParams);
  // Only fills the caller's structure. Nothing takes effect on the session until the structure is
  // passed to CvxSessSetNetParams.
  return LocalCall(SessHdl, false, [&](TCvxApiLocalSession&) -> int16_t {
    if (!NetParams) return kBufferTooSmall;
    *NetParams = TCvxNetParams{};
    SetField(NetParams->NetDirs, u"AUTO");
    // Drawn again on each call, so a host that wants to keep its station number has to keep the
    // structure.
    NetParams->StationNo = OsRandom(2147483647);
    SetField(NetParams->StationName, u"Undefined");
    NetParams->ServerTimeout = kDefaultServerTimeout;
    return 0;
  });
}

int16_t CvxSessSetPasswordCallback(int16_t SessHdl, TCvxPasswordCallback Callback) {
  return SessionCall(SessHdl, false, kEngineError, 0, [&](TCvxApiLocalSession& S) -> int16_t {
    // The callback is stored before the engine learns of the trampoline, which looks it up here. A
    // null Callback clears both places. The index is in order because SessionCall has already
    // found the session.
    HostPasswordCallbacks()[SessHdl] = Callback;
    S.Services()->SetPasswordCallback(Callback ? PasswordTrampoline : nullptr);
    return 0;
  });
}

int16_t CvxSessGetLastError(int16_t SessHdl, int16_t* ErrCode, TCvxChar* ErrMsg, int16_t MaxLen) {
  CVX_REMOTE_FORWARD(CvxSessGetLastError);
  return SessionCall(SessHdl, false, kEngineError, RemoteUnavailable(), [&](TCvxApiLocalSession& S) -> int16_t {
    // The sign is flipped for the host: an engine code of 43 is reported as -43. ErrCode may be
    // null when only the text is wanted.
    if (ErrCode) *ErrCode = static_cast<int16_t>(-S.Services()->LastErrorCode());
    CopyText(ErrMsg, MaxLen, S.Services()->LastErrorMsg());
    // Keep, passed below, is there so that reading the last error does not replace it.
    return 0;
  }, TLastErrorUse::Keep);
}

int16_t CvxSessGetLastErrorPos(int16_t SessHdl, TCvxChar* ErrMsg, int16_t MaxLen) {
  CVX_REMOTE_FORWARD(CvxSessGetLastErrorPos);
  return SessionCall(SessHdl, false, kEngineError, RemoteUnavailable(), [&](TCvxApiLocalSession& S) -> int16_t {
    CopyText(ErrMsg, MaxLen, S.Services()->LastErrorLine());
    // The position comes back as the return value, with the text of the line in ErrMsg; a failed
    // call uses the same return value for its error code.
    return static_cast<int16_t>(S.Services()->LastErrorPos());
  }, TLastErrorUse::Keep);
}

}  // extern "C"
