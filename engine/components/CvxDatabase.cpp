// The database component, the process-wide list of database components, the
// error routines shared by every component and the engine callbacks.
#include <algorithm>

#include "CvxComponentText.h"
#include "CvxDataSet.h"

namespace {
// Connects a database component to an engine session and turns engine result codes into
// exceptions. Constructors enter components in one process-wide list guarded by a recursive lock;
// name lookup, the duplicate check and the engine callbacks search it. DoConnect creates the
// session, OpenDatabase configures and opens it, and then the predefined tables are opened;
// DoDisconnect closes the datasets before it drops the session. FSessionHdl is the shared state: a
// positive value means a session exists, and most engine calls take it. Progress for table checks
// goes through a thread-local pointer, because that callback receives no context argument.
thread_local TCvxDataSet* ProgressTable = nullptr;
constexpr const char* DisconnectedText = "Cannot perform this action on a disconnected database";
constexpr const char* NameWhenConnectedText = "Cannot change the database name when connected";

// Database names compare without regard to case everywhere: at lookup and
// in the duplicate check at connect, so "db" and "DB" never both connect.
bool SameDatabaseName(const std::u16string& A, const std::u16string& B) { return SameFieldName(A, B); }
}  // namespace

std::string ResultText(int32_t Code) {
  TCvxChar Buf[256] = {0};
  CvxGetErrorMsg(static_cast<int16_t>(Code), Buf, 255);
  return U8(TextOf(Buf, 256));
}

TCvxPasswordEvent DefaultPasswordHandler;

TCvxDatabaseList& DatabaseList() {
  // Never destroyed: the sessions still open at exit are closed by a static
  // destructor that may run after this object's would, and use it.
  static TCvxDatabaseList& List = *new TCvxDatabaseList;
  return List;
}

// The factory takes one string argument and formats it into Msg before the exception is built, so
// callers can pass a constant format.
ECorvoDBError ECorvoDBError::CreateFmt(int16_t ACvxError, int16_t AReason, const char* Msg, const std::string& Arg) {
  return ECorvoDBError(ACvxError, AReason, FormatText(Msg, Arg));
}

ECorvoSQLError ECorvoSQLError::CreateFmt(int16_t ACvxError, int16_t AReason, int32_t ARow, int32_t ACol,
                                         const char* Msg, const std::string& Arg) {
  return ECorvoSQLError(ACvxError, AReason, ARow, ACol, FormatText(Msg, Arg));
}

// Always throws. Callers that got a zero handle instead of a negative code pass -102, which lands
// in the first group below.
void RaiseApiError(int16_t SessionHdl, const std::string& Context, int32_t Code) {
  // Code -100 has no text looked up; its message is built from the session's own error detail
  // further down.
  const std::string Text = Code == -100 ? std::string() : ResultText(Code);
  switch (Code) {
    // These codes are reported by their text alone, as a plain EDatabaseError, without asking the
    // session for its last error. That also suits calls made with session 0, when no session could
    // be created.
    case -101: case -102: case -104: case -105: case -106: case -107: case -108: case -203:
      throw EDatabaseError(Context + ": " + Text);
    default: break;
  }
  int16_t EngineCode = 0;
  TCvxChar Detail[256] = {0};
  CvxSessGetLastError(SessionHdl, &EngineCode, Detail, 255);
  const std::string DetailText = U8(TextOf(Detail, 256));
  // An engine code of 0 means the session has no further detail, so the message stops after the
  // general text instead of ending in an empty sentence.
  if (EngineCode == 0) throw ECorvoDBError(static_cast<int16_t>(Code), 0, Context + ": " + Text);
  if (Code == -100) throw ECorvoDBError(static_cast<int16_t>(Code), EngineCode, Context + ": " + DetailText);
  throw ECorvoDBError(static_cast<int16_t>(Code), EngineCode, Context + ": " + Text + ". " + DetailText);
}

void RaiseApiErrorFmt(int16_t SessionHdl, const char* Format, const std::string& Arg, int32_t Code) {
  RaiseApiError(SessionHdl, FormatText(Format, Arg), Code);
}

// Only negative codes raise. Zero and positive values pass, because many engine calls return a
// handle or a count through the same number.
void CheckApiResult(int32_t Code, int16_t SessionHdl, const char* Format, const std::string& Arg) {
  if (Code < 0) RaiseApiErrorFmt(SessionHdl, Format, Arg, Code);
}

// Combines the general error text, the full expression, the part of the line up to the error and
// the session's detail. The pieces also travel separately in the exception, so a handler need not
// parse the message.
void RaiseExpressionError(int16_t SessionHdl, const std::u16string& Expression, int32_t Code) {
  const std::string Text = ResultText(Code);
  TCvxChar Line[256] = {0};
  const int16_t Pos = CvxSessGetLastErrorPos(SessionHdl, Line, 255);
  std::u16string LineText = TextOf(Line, 256);
  // Pos is zero-based and the character at it is kept: with Pos 4 a ten-character line is cut to
  // its first five. A negative position, or one at or past the last character, leaves the line
  // whole.
  if (Pos >= 0 && static_cast<size_t>(Pos) + 1 < LineText.size()) LineText.resize(Pos + 1);
  int16_t EngineCode = 0;
  TCvxChar Detail[256] = {0};
  CvxSessGetLastError(SessionHdl, &EngineCode, Detail, 255);
  const std::string DetailText = U8(TextOf(Detail, 256));
  throw ECorvoDBExpressionError(static_cast<int16_t>(Code), EngineCode, U8(Expression), U8(LineText), DetailText,
                                Text + "\r\n" + U8(Expression) + "\r\nHinter\r\n" + U8(LineText) + "\r\n" +
                                    DetailText);
}

// Returns -1 when no component has the name and throws when two do, since components that are not
// connected may share a name. Excluded lets a component leave itself out. The index is good only
// while the list is unchanged; a caller that needs it to stay valid must hold the list's lock
// around the call, which the recursive mutex allows.
int32_t FindDatabaseIndex(const std::u16string& Name, const TCvxDatabase* Excluded) {
  TCvxDatabaseList& L = DatabaseList();
  std::lock_guard<std::recursive_mutex> Guard(L.Lock);
  int32_t Found = -1;
  for (int32_t i = 0; i < static_cast<int32_t>(L.Items.size()); ++i) {
    if (L.Items[i] == Excluded || !SameDatabaseName(L.Items[i]->DatabaseName(), Name)) continue;
    if (Found >= 0) throw EDatabaseError(FormatText("Database name \"%s\" is not unique", U8(Name)));
    Found = i;
  }
  return Found;
}

int32_t ProgressPercent(int32_t Done, int32_t Total) {
  // An empty job counts as finished, which also keeps the division below from dividing by zero.
  if (Total <= 0) return 100;
  // The product is taken in 64 bits: 30,000,000 of 60,000,000 gives 3,000,000,000 before the
  // division, too big for 32 bits, and then 50.
  return static_cast<int32_t>(static_cast<int64_t>(Done) * 100 / Total);
}

namespace {
// Returns 1 when the handler asked to stop and 0 to go on. Without a dataset or handler the work
// simply continues.
int16_t ReportProgress(TCvxDataSet* DataSet, int32_t Done, int32_t Total) {
  if (!DataSet || !DataSet->OnProgress) return 0;
  bool Stop = false;
  DataSet->OnProgress(*DataSet, ProgressPercent(Done, Total), Stop);
  return Stop ? 1 : 0;
}
}  // namespace

// The pointer is per thread, so it must be set on the thread on which the engine will call
// TableProgressCallback. Reset it to null afterwards, as Check does, or later callbacks would use
// a table that may be gone.
void SetProgressTable(TCvxDataSet* Table) { ProgressTable = Table; }

int16_t TableProgressCallback(int32_t Done, int32_t Total) {
  try {
    return ReportProgress(ProgressTable, Done, Total);
  } catch (...) {
    return 1;  // nothing may cross back into the engine
  }
}

// Unlike TableProgressCallback, this one gets its dataset as the context argument and needs no
// thread-local state. An exception from the handler is turned into a stop request.
int16_t DataSetProgressCallback(int32_t Done, int32_t Total, void* DataSet) {
  try {
    return ReportProgress(static_cast<TCvxDataSet*>(DataSet), Done, Total);
  } catch (...) {
    return 1;
  }
}

// The engine knows only handles, so the session handle picks the component and NotifyTableChange
// then picks the datasets. The list stays locked during the notifications, which keeps components
// from being removed meanwhile; code reached from here on the same thread can lock it again.
void TableChangeCallback(uint16_t SessionHdl, uint16_t TableHdl, int32_t A, int32_t B) {
  TCvxDatabaseList& L = DatabaseList();
  std::lock_guard<std::recursive_mutex> Guard(L.Lock);
  for (TCvxDatabase* D : L.Items)
    if (D->Handle() == static_cast<int16_t>(SessionHdl)) D->NotifyTableChange(static_cast<int16_t>(TableHdl), A, B);
}

int16_t TCvxDatabase::PasswordCallback(int16_t SessionHdl, const TCvxChar* TableName, TCvxChar* KeyBuffer) {
  // 9999 marks that no handler has answered yet. It never reaches the engine: the end of the
  // method turns it into 1, the same answer as a refusal.
  int16_t Result = 9999;
  bool Retry = false;
  std::u16string Key;
  const std::u16string Name = TableName ? TextOf(TableName, 256) : std::u16string();
  try {
    TCvxDatabaseList& L = DatabaseList();
    std::lock_guard<std::recursive_mutex> Guard(L.Lock);
    for (TCvxDatabase* D : L.Items)
      if (D->Handle() == SessionHdl && D->OnPassword) {
        // Handlers get a null database here, whereas OpenRelation passes the component, so a
        // handler must cope with both. The first component with this session and a handler
        // decides, and the default handler is then not asked.
        D->OnPassword(nullptr, Name, Key, Retry);
        Result = Retry ? 0 : 1;
        break;
      }
    if (Result == 9999 && DefaultPasswordHandler) {
      DefaultPasswordHandler(nullptr, Name, Key, Retry);
      Result = Retry ? 0 : 1;
    }
  } catch (...) {
    Result = 1;
  }
  // The key is handed over only when the handler asked for a retry; on refusal or exception the
  // engine's buffer is left as it was.
  if (Result == 0) CopyText(KeyBuffer, 81, Key);
  return Result == 9999 ? 1 : Result;
}

// Components are listed from construction, connected or not, so FindDatabaseIndex can find one
// before it is opened.
TCvxDatabase::TCvxDatabase() {
  TCvxDatabaseList& L = DatabaseList();
  std::lock_guard<std::recursive_mutex> Guard(L.Lock);
  L.Items.push_back(this);
}

TCvxDatabase::~TCvxDatabase() {
  try {
    // Exceptions from closing are swallowed because one leaving a destructor would end the
    // program. The component leaves the list only after this, so callbacks raised during the close
    // can still find it.
    if (Connected()) Close();
  } catch (...) {
  }
  TCvxDatabaseList& L = DatabaseList();
  std::lock_guard<std::recursive_mutex> Guard(L.Lock);
  std::erase(L.Items, this);
}

void TCvxDatabase::CheckConnected() const {
  if (FSessionHdl <= 0) throw EDatabaseError(DisconnectedText);
}

void TCvxDatabase::CheckDisconnectedName() const {
  if (FSessionHdl > 0) throw EDatabaseError(NameWhenConnectedText);
}

void TCvxDatabase::SetDatabaseName(const std::u16string& Value) {
  CheckDisconnectedName();
  FDatabaseName = Value;
  // The number is appended to the new value: with session number 3, setting "db" stores "db_3".
  if (FAutoDatabaseName) MakeAutoDatabaseName();
}

void TCvxDatabase::SetLocation(const std::u16string& Value) {
  if (FSessionHdl > 0) throw EDatabaseError("Cannot change location while database is open");
  FLocation = Value;
}

void TCvxDatabase::SetPrivateDir(const std::u16string& Value) {
  if (FSessionHdl > 0) throw EDatabaseError("Cannot change private directory while database is open");
  FPrivateDir = Value;
}

// Closes an open connection and then stores the value, but does not open again; the caller has to
// do that. Closing comes first so that the old session ends under the settings it was opened with.
void TCvxDatabase::Reconnect(const std::function<void()>& Store) {
  if (Connected()) Close();
  Store();
}

void TCvxDatabase::SetExclusive(bool Value) {
  if (Value != FExclusive) Reconnect([&] { FExclusive = Value; });
}
void TCvxDatabase::SetSharedReadOnly(bool Value) {
  if (Value != FSharedReadOnly) Reconnect([&] { FSharedReadOnly = Value; });
}
void TCvxDatabase::SetDatabaseType(CvxDataSet::TCvxDatabaseType Value) {
  if (Value != FDatabaseType) Reconnect([&] { FDatabaseType = Value; });
}
void TCvxDatabase::SetReadOnly(bool Value) { Reconnect([&] { FReadOnly = Value; }); }

// Does nothing while disconnected. The setters have stored their values by then, and OpenDatabase
// sends them with the next connection.
void TCvxDatabase::SendSettings() {
  if (!Connected()) return;
  CheckApiResult(CvxSessSetSettings(FSessionHdl, FCaseSensitive, FCaretSwitch, FAutoCreateIndexes, LockingTimeout),
                 FSessionHdl, "Setting session properties");
}

void TCvxDatabase::SendSystemSettings() {
  if (!Connected()) return;
  CheckApiResult(CvxSessSetSystemSettings(FSessionHdl, FIndexPageSize, FBlobBlockSize), FSessionHdl,
                 "Setting system properties");
}

void TCvxDatabase::SetAutoCreateIndexes(bool Value) {
  if (Value != FAutoCreateIndexes) { FAutoCreateIndexes = Value; SendSettings(); }
}
void TCvxDatabase::SetCaseSensitive(bool Value) {
  if (Value != FCaseSensitive) { FCaseSensitive = Value; SendSettings(); }
}
void TCvxDatabase::SetCaretSwitch(bool Value) {
  if (Value != FCaretSwitch) { FCaretSwitch = Value; SendSettings(); }
}
void TCvxDatabase::SetIndexPageSize(int32_t Value) { FIndexPageSize = Value; SendSystemSettings(); }
void TCvxDatabase::SetBlobBlockSize(int32_t Value) { FBlobBlockSize = Value; SendSystemSettings(); }
void TCvxDatabase::SetLogLevel(int32_t Value) {
  FLogLevel = Value;
  // Only the low 16 bits go to the engine, while FLogLevel keeps the full value.
  if (Connected()) CvxSessSetLogLevel(FSessionHdl, static_cast<int16_t>(Value & 0xFFFF));
}

void TCvxDatabase::MakeAutoDatabaseName() {
  FDatabaseName = FDatabaseName + U16("_" + std::to_string(FSessionNumber));
}

// Moves the owner's datasets to the new name, since they refer to their database by name. Datasets
// whose name differs only in case are left alone.
void TCvxDatabase::BindOwnerDataSets() {
  if (!OwnerDataSets) return;
  for (TCvxDataSet* D : *OwnerDataSets)
    if (!SameDatabaseName(D->DatabaseName(), FDatabaseName)) D->SetDatabaseName(FDatabaseName);
}

void TCvxDatabase::SetAutoDatabaseName(bool Value) {
  if (Value == FAutoDatabaseName) return;
  // Switching off keeps the generated name, so datasets bound to it still find this component.
  if (!Value) { FAutoDatabaseName = false; return; }
  CheckDisconnectedName();
  if (OwnerDatabases)
    for (TCvxDatabase* D : *OwnerDatabases)
      if (D != this)
        throw EDatabaseError(Name + ": Cannot enable AutoSessionName property with more than one session on a "
                                    "form or data-module");
  {
    TCvxDatabaseList& L = DatabaseList();
    std::lock_guard<std::recursive_mutex> Guard(L.Lock);
    uint32_t Highest = 0;
    bool Others = false;
    for (TCvxDatabase* D : L.Items)
      if (D != this) { Others = true; Highest = std::max(Highest, D->FSessionNumber); }
    // One above the highest number among the other components, or 0 when there are none: others
    // numbered 0 and 4 give 5.
    FSessionNumber = Others ? Highest + 1 : 0;
  }
  FAutoDatabaseName = true;
  MakeAutoDatabaseName();
  BindOwnerDataSets();
}

void TCvxDatabase::DoConnect() {
  {
    TCvxDatabaseList& L = DatabaseList();
    std::lock_guard<std::recursive_mutex> Guard(L.Lock);
    // Checked before a session is created, so a refusal leaves nothing to undo. Only connected
    // components count; a disconnected one may hold the same name.
    for (TCvxDatabase* D : L.Items)
      if (D != this && D->Connected() && SameDatabaseName(D->FDatabaseName, FDatabaseName))
        throw EDatabaseError(FormatText("Duplicate database name: \"%s\"", Name));
  }
  const int16_t Sess = CvxCreateSession(FLocation.c_str());
  // A zero handle is a failure without a code of its own, so -102 stands in for it. There is no
  // session yet to ask for details, hence session 0.
  if (Sess <= 0) RaiseApiErrorFmt(0, "Connecting to database \"%s\"", U8(FLocation), Sess < 0 ? Sess : -102);
  FSessionHdl = Sess;
  try {
    OpenDatabase();
  } catch (...) {
    // OpenDatabase may already have configured the session when it throws. Deleting it and zeroing
    // the handle puts the component back in the disconnected state.
    CvxSessDelete(FSessionHdl);
    FSessionHdl = 0;
    throw;
  }
  for (int32_t i = 0; i < FTableDefs.Count(); ++i) {
    // Predefined tables are opened up front with full access rights, and not exclusively unless
    // the database is. SetEditLocks must follow, because it looks up the handle of an open table.
    OpenRelation(FTableDefs[i].Name, u"", false, GetRightsWord(false, AllAccessRights, tfmDefault));
    SetEditLocks(FTableDefs[i].Name, FTableDefs[i].UseEditLocks());
  }
}

void TCvxDatabase::OpenDatabase() {
  TCvxNetParams Net{};
  CvxSessGetDefaultNetParams(FSessionHdl, &Net);
  Net.NetDirs[0] = 0;
  CopyText(Net.PrivateDir, 256, FPrivateDir);
  CopyText(Net.StationName, 41, ConnectionName);
  FConnectionId = Net.StationNo;
  // A timeout of 0 means unset and takes the engine's default. The adopted value stays in
  // ServerTimeout, so later connections send it explicitly.
  if (ServerTimeout == 0) ServerTimeout = Net.ServerTimeout;
  else Net.ServerTimeout = ServerTimeout;
  CvxSessSetNetParams(FSessionHdl, &Net);
  // The password callback and the system settings are in place before the database is opened, so
  // they already apply during the open.
  CvxSessSetPasswordCallback(FSessionHdl, &TCvxDatabase::PasswordCallback);
  CvxSessSetSystemSettings(FSessionHdl, FIndexPageSize, FBlobBlockSize);
  const auto Flags = [&](bool RO, bool Ex) {
    // Builds the open mode from bits: read-only 1, exclusive 2, secure flush 4, shared read-only
    // 8. A read-only database with secure flush gives 1 + 4 = 5.
    return static_cast<int16_t>((RO ? 1 : 0) | (Ex ? 2 : 0) | (FlushMode == tfmSecure ? 4 : 0) |
                                (FSharedReadOnly ? 8 : 0));
  };
  int16_t R = CvxSessOpenDb(FSessionHdl, FLocation.c_str(), UserName.c_str(), Password.c_str(), CacheSizeKB,
                            Flags(FReadOnly, FExclusive));
  // Result -58 gets one more attempt, read-only and exclusive, unless the caller had asked for
  // either. On success both fields are updated to match the mode really in use, and GetRightsWord
  // then marks tables as exclusive too.
  if (R == -58 && !FReadOnly && !FExclusive) {
    R = CvxSessOpenDb(FSessionHdl, FLocation.c_str(), UserName.c_str(), Password.c_str(), CacheSizeKB,
                      Flags(true, true));
    if (R == 0) FReadOnly = FExclusive = true;
  }
  if (R != 0) RaiseApiErrorFmt(FSessionHdl, "Opening database \"%s\"", U8(FLocation), R);
  TCvxDatabaseInfo Info{};
  if (CvxSessGetDbInfo(FSessionHdl, &Info) >= 0) {
    ManagementLevel = static_cast<TCvxManagementLevel>(Info.ManagementLevel);
    EncryptionMethod = static_cast<TCvxEncryptionMethod>(Info.EncryptionMethod);
  }
  CvxSessSetSettings(FSessionHdl, FCaseSensitive, FCaretSwitch, FAutoCreateIndexes, LockingTimeout);
  CvxSessSetLogLevel(FSessionHdl, static_cast<int16_t>(FLogLevel & 0xFFFF));
  // The kind of database actually opened replaces the configured one, so FDatabaseType may change
  // by connecting.
  FDatabaseType = CvxSessIsSingleFile(FSessionHdl) == 1 ? CvxDataSet::dbtSingleFile : CvxDataSet::dbtDirectory;
}

void TCvxDatabase::DoDisconnect() {
  // Datasets go first, while the session their handles belong to still exists.
  CloseDataSets();
  CvxSessCloseDb(FSessionHdl);
  CvxSessDelete(FSessionHdl);
  FSessionHdl = 0;
}

void TCvxDatabase::RegisterClient(TDataSet* Client) { TCustomConnection::RegisterClient(Client); }

namespace {
// Automatic database components, owned here until their last client leaves.
std::vector<std::unique_ptr<TCvxDatabase>>& AutomaticDatabases() {
  // Never destroyed: the sessions still open at exit are closed by a static
  // destructor that may run after this object's would, and use it.
  static auto& List = *new std::vector<std::unique_ptr<TCvxDatabase>>;
  return List;
}
}  // namespace

void AdoptAutomaticDatabase(std::unique_ptr<TCvxDatabase> Database) {
  AutomaticDatabases().push_back(std::move(Database));
}

void TCvxDatabase::UnRegisterClient(TDataSet* Client) {
  // Must come before the count is tested, so that the leaving client is no longer included.
  TCustomConnection::UnRegisterClient(Client);
  if (!FAutomatic || DataSetCount() > 0) return;
  auto& L = AutomaticDatabases();
  for (auto It = L.begin(); It != L.end(); ++It)
    if (It->get() == this) {
      // Ownership moves out before the entry is erased, so the component's destructor runs when
      // the vector is already consistent again.
      std::unique_ptr<TCvxDatabase> Self = std::move(*It);
      L.erase(It);
      return;  // Self is destroyed here; nothing of this is touched after
    }
}

template <class F>
void TCvxDatabase::WithTemporarySession(F&& Body) {
  // Refuses while connected, since the temporary session borrows FSessionHdl and would overwrite
  // the handle of the open one.
  CheckDisconnectedName();
  const int16_t Sess = CvxCreateSession(FLocation.c_str());
  if (Sess <= 0) RaiseApiErrorFmt(0, "Establishing session \"%s\"", U8(FLocation), Sess < 0 ? Sess : -102);
  FSessionHdl = Sess;
  // Deletes the session and clears the handle even when Body throws. The error text is read inside
  // Body, before this runs, so the session can still supply its detail.
  struct TDrop {
    TCvxDatabase& D;
    ~TDrop() { CvxSessDelete(D.FSessionHdl); D.FSessionHdl = 0; }
  } Drop{*this};
  Body(Sess);
}

void TCvxDatabase::CreateDatabase() {
  WithTemporarySession([&](int16_t Sess) {
    CheckApiResult(CvxSessCreateDatabase(Sess, static_cast<int16_t>(FDatabaseType), FLocation.c_str(),
                                         static_cast<int16_t>(ManagementLevel),
                                         static_cast<int16_t>(EncryptionMethod), Password.c_str()),
                   Sess, "Creating database \"%s\"", U8(FLocation));
  });
}

void TCvxDatabase::DeleteDatabase() {
  WithTemporarySession([&](int16_t Sess) {
    CheckApiResult(CvxSessDeleteDatabase(Sess, FLocation.c_str(), Password.c_str()), Sess,
                   "Deleting database \"%s\"", U8(FLocation));
  });
}

void TCvxDatabase::CloseDataSets() {
  // Runs from the end because closing a dataset can remove it from the list. The index is tested
  // again since one close may take several datasets away.
  for (int32_t i = DataSetCount() - 1; i >= 0; --i)
    if (i < DataSetCount()) DataSets(i)->Close();
}

void TCvxDatabase::RefreshDataSets() {
  CheckConnected();
  CvxSessRegisterModifications(FSessionHdl);
  for (int32_t i = 0; i < DataSetCount(); ++i) {
    auto* D = static_cast<TCvxDataSet*>(DataSets(i));
    // Only datasets in browse state are refreshed, so a record being edited or inserted is not
    // disturbed, and only when the engine answers with a positive result.
    if (D->Active() && D->State() == dsBrowse && CvxTableRefresh(D->Handle(), 1) > 0) D->Refresh();
  }
}

void TCvxDatabase::AddTable(const std::u16string& TableName) {
  CheckApiResult(CvxSessAddTable(FSessionHdl, TableName.c_str()), FSessionHdl, "Adding table");
}

void TCvxDatabase::RemoveTable(const std::u16string& TableName) {
  CheckApiResult(CvxSessRemoveTable(FSessionHdl, TableName.c_str()), FSessionHdl, "Removing table");
}

// Adds one bit per right to a fixed base: append 0x0001, edit 0x0002, delete 0x0004, index 0x0008,
// exclusive 0x0100, secure flush 0x0200. Append and edit on an exclusive table give 0xF8F1 |
// 0x0002 | 0x0100 = 0xF9F3.
uint16_t TCvxDatabase::GetRightsWord(bool AExclusive, TCvxAccessRights AccessRights, TCvxFlushMode AFlushMode) const {
  uint16_t W = (AccessRights & tarAppend) ? 0xF8F1 : 0xF8F0;
  if (AccessRights & tarEdit) W |= 0x0002;
  if (AccessRights & tarDelete) W |= 0x0004;
  if (AccessRights & tarIndex) W |= 0x0008;
  if (AExclusive || FExclusive) W |= 0x0100;
  // tfmDefault defers to the component's own FlushMode; other modes given for the table override
  // it.
  if (AFlushMode == tfmSecure || (AFlushMode == tfmDefault && FlushMode == tfmSecure)) W |= 0x0200;
  return W;
}

int16_t TCvxDatabase::OpenTable(const std::u16string& TableName, const std::u16string& Key, bool AExclusive,
                                TCvxAccessRights AccessRights, TCvxFlushMode AFlushMode) {
  CheckConnected();
  const int16_t R = OpenRelation(TableName, Key, false, GetRightsWord(AExclusive, AccessRights, AFlushMode));
  if (R < 0) RaiseApiErrorFmt(FSessionHdl, "Opening table \"%s\"", U8(TableName), R);
  return R;
}

namespace {
std::u16string DirectoryPart(const std::u16string& Path) {
  const size_t P = Path.find_last_of(u"/\\");
  return P == std::u16string::npos ? std::u16string() : Path.substr(0, P + 1);
}
}  // namespace

// Returns the handle of the table, opening it and the tables it links to when needed. A table that
// is already open keeps the rights it was opened with, as Rights is then not used for it. Failure
// comes back as a zero or negative code; OpenTable turns negative ones into exceptions.
int16_t TCvxDatabase::OpenRelation(const std::u16string& TableName, std::u16string Key, bool Flag, uint16_t Rights) {
  int16_t R = CvxSessFindRltnHdl(FSessionHdl, TableName.c_str());
  if (R <= 0) {
    for (;;) {
      R = CvxSessOpenTable(FSessionHdl, TableName.c_str(), Key.c_str(), Rights, 1, Flag);
      if (R == -2) {
        // Result -2 is answered by releasing tables the engine no longer needs and trying once
        // more; the second result is final.
        CloseUnneededTables();
        R = CvxSessOpenTable(FSessionHdl, TableName.c_str(), Key.c_str(), Rights, 1, Flag);
        break;
      }
      if (R != -12) break;
      // Result -12 leads to the password handlers. The refused key is cleared first so the handler
      // starts with an empty one, and the loop runs until the open gives another result or the
      // handler stops asking for a retry.
      Key.clear();
      bool Retry = false;
      if (OnPassword) OnPassword(this, TableName, Key, Retry);
      else if (DefaultPasswordHandler) DefaultPasswordHandler(this, TableName, Key, Retry);
      if (!Retry) break;
    }
    if (R <= 0) return R;
  }
  // A temporary cursor is needed to read the column specifications. It is deleted after the loop,
  // and failing to create it only skips the linked tables.
  const int16_t Cursor = CvxTableCreate(R, u"CheckRelationOpen_Temp");
  if (Cursor <= 0) return R;
  const int16_t N = CvxTableGetNumFields(Cursor);
  for (int16_t i = 1; i <= N; ++i) {
    TCvxFieldSpec Spec{};
    // Columns count from 1. Types 10 and 12 are the link and relation columns, whose specification
    // names another table.
    if (CvxTableGetFieldSpec(Cursor, i, &Spec) < 0 || (Spec.FldType != 10 && Spec.FldType != 12)) continue;
    // Linked names are taken relative to this table's directory: "data/orders" linking to "items"
    // gives "data/items".
    const std::u16string Linked = DirectoryPart(TableName) + TextOf(Spec.SelectOrLink, 2001);
    // The lookup also ends cycles: this table is open by now, so a link back to it is found and
    // not followed. The key that opened this table is tried on the linked one, and a failure there
    // does not fail this open.
    if (CvxSessFindRltnHdl(FSessionHdl, Linked.c_str()) <= 0) OpenRelation(Linked, Key, Flag, Rights);
  }
  CvxTableDelete(Cursor);
  return R;
}

void TCvxDatabase::CloseUnneededTables() {
  CheckConnected();
  CheckApiResult(CvxSessCloseUnneededTables(FSessionHdl), FSessionHdl, "Closing tables");
}

void TCvxDatabase::SetEditLocks(const std::u16string& TableName, bool UseEditLocks) {
  CheckConnected();
  const int16_t R = CvxSessFindRltnHdl(FSessionHdl, TableName.c_str());
  CheckApiResult(R, FSessionHdl, "Setting table properties");
  // A handle of 0 means the table is not open, and nothing is set.
  if (R > 0) CvxRltnActivateEditLocks(R, UseEditLocks);
}

void TCvxDatabase::NotifyTableChange(int16_t TableHdl, int32_t A, int32_t B) {
  for (int32_t i = 0; i < DataSetCount(); ++i) {
    auto* D = static_cast<TCvxDataSet*>(DataSets(i));
    // Several datasets may share the handle, so the loop does not stop at the first. The two
    // values are passed on in reverse order.
    if (D->Handle() == TableHdl) D->NotifyRecordMoved(B, A);
  }
}

void TCvxDatabase::GetTableNames(std::vector<std::u16string>& List, bool SystemTables) {
  List.clear();
  // System tables are not listed: asking for them yields an empty list without connecting.
  if (SystemTables) return;
  const bool WasConnected = Connected();
  if (!WasConnected) DoConnect();
  struct TRestore {
    TCvxDatabase& D;
    bool Was;
    // Undoes a connection made only for this call, also when the name query below throws; one that
    // was already open is left open.
    ~TRestore() { if (!Was && D.Connected()) D.DoDisconnect(); }
  } Restore{*this, WasConnected};
  std::vector<TCvxChar> Buf(4096, 0);
  const int32_t R = CvxSessGetTableNames(FSessionHdl, Buf.data(), 4095);
  CheckApiResult(R, FSessionHdl, "Retrieving table names");
  // Both separators are accepted by turning semicolons into commas, and empty pieces are dropped:
  // "a;b,,c" gives a, b and c.
  std::u16string Text = ReplaceChar(TextOf(Buf.data(), Buf.size()), u';', u',');
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find(u',', Start);
    if (End == std::u16string::npos) End = Text.size();
    if (End > Start) List.push_back(Text.substr(Start, End - Start));
    Start = End + 1;
  }
}

std::vector<std::u16string> TCvxDatabase::CreateTableNameList() {
  std::vector<std::u16string> L;
  GetTableNames(L, false);
  return L;
}

void TCvxDatabase::Compress() {
  CheckConnected();
  CheckApiResult(CvxSessCompressDatabase(FSessionHdl), FSessionHdl, "Compressing database");
}

void TCvxDatabase::Backup(const std::u16string& TargetLocation, CvxDataSet::TCvxDatabaseType Type) {
  CheckApiResult(CvxSessBackupDatabase(FSessionHdl, static_cast<int16_t>(Type), TargetLocation.c_str()), FSessionHdl,
                 "Backing up database %s", U8(FLocation));
}

void TCvxDatabase::StartTransaction() {
  CheckConnected();
  CheckApiResult(CvxSessBeginTransaction(FSessionHdl), FSessionHdl, "Starting transaction");
}
void TCvxDatabase::Commit() {
  CheckConnected();
  CheckApiResult(CvxSessEndTransaction(FSessionHdl), FSessionHdl, "Committing transaction");
}
void TCvxDatabase::Rollback() {
  CheckConnected();
  CheckApiResult(CvxSessCancelTransaction(FSessionHdl), FSessionHdl, "Rolling-back transaction");
}

bool TCvxDatabase::InTransaction() {
  if (!Connected()) return false;
  const int16_t R = CvxSessGetIsolationLevel(FSessionHdl);
  CheckApiResult(R, FSessionHdl, "Checking transaction state");
  // A positive level means a transaction is running and 0 means none; negative codes have already
  // thrown.
  return R > 0;
}

void TCvxDatabase::LoadProgram(const std::u16string& ProgramName) {
  CheckApiResult(CvxSessLoadProgram(FSessionHdl, ProgramName.c_str()), FSessionHdl, "Loading program \"%s\"",
                 U8(ProgramName));
  CheckApiResult(CvxSessLoadModule(FSessionHdl, u"StoredProcs"), FSessionHdl, "Loading program \"%s\"",
                 U8(ProgramName));
}

void TCvxDatabase::GetPropertyDescriptions(std::vector<std::string>* PropDescr) {
  if (!PropDescr) return;
  for (const char* P : {"AutoDatabaseName=X", "Connected=X", "DatabaseName=Name der Datenbank", "Location=X",
                        "PrivateDir=X", "Exclusive=X", "ReadOnly=X", "DatabaseType=X", "FlushMode=X",
                        "IndexPageSize=X", "BlobBlockSize=X", "AfterConnect=X", "BeforeConnect=X",
                        "AfterDisconnect=X", "BeforeDisconnect=X", "OnPassword=X"})
    PropDescr->push_back(std::string("TCvxDataBase.") + P);
}

void TCvxDatabase::Check(TCvxTable* CheckTable, TCvxTable& ResultTable) {
  ResultTable.Close();
  SetProgressTable(CheckTable);
  // Clears the thread's progress table on each way out, including the exceptions below.
  struct TReset { ~TReset() { SetProgressTable(nullptr); } } Reset;
  const int16_t R = CvxSessCheckTable(FSessionHdl, CheckTable ? CheckTable->RelationHandle() : 0, &TableProgressCallback);
  // A successful check returns the handle of a result table, so 0 is a failure too and is reported
  // as -102.
  if (R <= 0) RaiseApiError(FSessionHdl, "Checking database", R < 0 ? R : -102);
  TCvxTableInfo Info{};
  // The result handle is used only to learn the file name; ResultTable then opens that table by
  // name like any other.
  CvxRltnGetTableInfo(CvxTableGetRltnHdl(R), &Info);
  ResultTable.SetTableName(TextOf(Info.FileName, 256));
  ResultTable.Open();
}
