// The local session: its life cycle, the factories, opening and closing a
// database with its file systems, and creating and deleting databases.
#include "engine/language/CvxLocSess.h"

#include <typeinfo>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/kqDelCompat.h"
#include "engine/language/CvpLibrary.h"
#include "engine/language/CvxCvpCalculation.h"
#include "engine/storage/CvxFileNames.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqCompoundFile.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxCatalogImpl.h"
#include "platform/os/OsDir.h"
#include "platform/os/OsFile.h"
#include "platform/os/OsRandom.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/Unicode.h"

using namespace CvxCatalogImpl;

namespace {

constexpr char kControlText[] = "CorvoDB database control file for directory-based database";
// sizeof counts the terminating zero of the literal, so one is taken off and the file holds the
// text alone.
constexpr int32_t kControlTextSize = sizeof(kControlText) - 1;
constexpr int32_t kContainerPageSize = 8192;
constexpr int32_t kUserTablesCapacity = 1000;
constexpr int32_t kUserColumnsCapacity = 10000;
// The flat interface's result for a database name that exists already, a
// folder that cannot be made or a medium without write access.
constexpr int16_t kDatabaseNotCreated = -54;

TCvxSqlExpressionFactories& SqlFactories() {
  // Never destroyed: the sessions still open at exit are closed by a static
  // destructor that may run after this object's would, and use it.
  static TCvxSqlExpressionFactories& Factories = *new TCvxSqlExpressionFactories;
  return Factories;
}

std::string OsPath(const std::u16string& Path) { return Utf16ToUtf8(Path); }

// The size test keeps a lone delimiter, which names the root: "/data/sales//" becomes
// "/data/sales", but "/" stays "/". An empty path comes back empty.
std::u16string WithoutTrailingDelimiter(std::u16string Path) {
  while (Path.size() > 1 && IsDelimiter(Path.back())) Path.pop_back();
  return Path;
}

// The control file of a directory database: the folder's last component
// with ".cvxd", inside the folder.
std::u16string ControlFileName(const std::u16string& Location) {
  // The trailing delimiter goes first, because the folder's name is taken from its last component:
  // both "/data/sales" and "/data/sales/" give "/data/sales/sales.cvxd".
  const std::u16string Folder = WithoutTrailingDelimiter(Location);
  return Folder + u"/" + FileNamePart(Folder) + CvxFileExt(TCvxFileKind::Database, 6);
}

// A single-file database's name: ".cvxd" is added when there is no extension.
std::u16string ContainerName(const std::u16string& Name) {
  return ExtensionPart(Name).empty() ? Name + CvxFileExt(TCvxFileKind::Database, 6) : Name;
}

// A container and its journal, the journal first: one left behind could be
// replayed onto a file later put under the container's name.
void DeleteContainer(const std::u16string& Name) {
  OsFileDelete(OsPath(CvxContainerJournalName(Name)));
  OsFileDelete(OsPath(Name));
}

}  // namespace

TCvxLocalSession::TCvxLocalSession() = default;

TCvxLocalSession::~TCvxLocalSession() {
  // The services object marks an initialized session. Uninitialize clears it, so a session already
  // taken down by the registry is not taken down twice.
  if (FServices) Uninitialize();
}

void TCvxLocalSession::SetSqlExpressionFactories(TCvxSqlExpressionFactories Factories) {
  // The factories are looked up at each call and not copied into sessions, so sessions that are
  // already initialized use the new ones too. No lock is taken here.
  SqlFactories() = std::move(Factories);
}

int16_t TCvxLocalSession::Initialize(uint16_t SessionHdl) {
  SetConnectionId(-1);
  FHandle = static_cast<int16_t>(SessionHdl);
  FServices = std::make_unique<TCvxServices>(SessionHdl);
  // Both callbacks hold a bare pointer to this session, which owns the services. They read the
  // interpreter, compiler, context and environment only when called, so they can be installed
  // before those objects exist and they follow each later opening and closing of a database.
  FServices->SetOnCreateCalculation(
      [this](TCvxExpressionSyntax Kind, const std::u16string& Source) { return CreateCalculation(Kind, Source); });
  FServices->SetOnCreateCondition(
      [this](TCvxExpressionSyntax Kind, const std::u16string& Source) { return CreateCondition(Kind, Source); });
  while (FServices->StationId() == 0) FServices->SetStationId(OsRandom(2147483647));
  // The station id is nonzero from here on: 0 stands for "not set", and the loop above draws again
  // until it gets something else. The name is the id in decimal, and the connection id below is
  // the same number.
  FServices->SetStationName(kqFormat(u"%d", {static_cast<int64_t>(FServices->StationId())}));
  SetConnectionId(static_cast<int32_t>(FServices->StationId()));
  FServices->SetLogLevel(0);
  FProgram = std::make_unique<TCvpProgram>();
  FMachine = std::make_unique<TCvpMachine>();
  FCompiler = std::make_unique<TCvpCompiler>();
  FInterpreter = std::make_unique<TCvpInterpreter>();
  FCatalog = std::make_unique<TCvxCatalog>(FServices.get());
  return 0;
}

void TCvxLocalSession::Uninitialize() {
  // Closing needs both the catalog and the services, so it comes before any of them is freed. It
  // also runs when no database is open; CloseServices then finds no file systems to give back.
  if (FCatalog) CloseDb();
  FInterpreter.reset();
  FCompiler.reset();
  FProgram.reset();
  FMachine.reset();
  FCatalog.reset();
  // The services go last because the catalog was built on a bare pointer to them.
  FServices.reset();
}

// The first test covers a session before Initialize or after Uninitialize. OpenServices sets the
// data file system before the catalog opens, so this is already true while OpenDb is still at
// work.
bool TCvxLocalSession::GetIsOpen() { return FServices && FServices->DataFileSystem() != nullptr; }

// ---------------------------------------------------------------------------
// Factories

std::unique_ptr<TCvxCalculation> TCvxLocalSession::CreateCalculation(TCvxExpressionSyntax Kind,
                                                                      const std::u16string& Source) {
  switch (Kind) {
    case tesCorvoPL:
      // The context and environment are null while no database is open, and CloseDb destroys them,
      // so these bare pointers are good only for the current opening.
      return std::make_unique<TCvxCvpCalculation>(Source, FInterpreter.get(), FCompiler.get(), FDbContext.get(),
                                                  FDbEnvironment.get());
    case tesCorvoSQL:
      // Calling an empty std::function would throw std::bad_function_call; an unregistered SQL
      // constructor gives a null result instead.
      if (SqlFactories().CreateCalculation)
        return SqlFactories().CreateCalculation(Source, FDbContext.get(), FDbEnvironment.get());
      return nullptr;
  }
  return nullptr;
}

std::unique_ptr<TCvxCondition> TCvxLocalSession::CreateCondition(TCvxExpressionSyntax Kind,
                                                                  const std::u16string& Source) {
  switch (Kind) {
    case tesCorvoPL:
      return std::make_unique<TCvxCvpCondition>(Source, FInterpreter.get(), FCompiler.get(), FDbContext.get(),
                                                FDbEnvironment.get());
    case tesCorvoSQL:
      if (SqlFactories().CreateCondition)
        return SqlFactories().CreateCondition(Source, FDbContext.get(), FDbEnvironment.get());
      return nullptr;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Opening and closing

int16_t TCvxLocalSession::OpenDb() {
  // The location settles the kind of database. A compound file is opened as a container; another
  // file, such as "/data/sales/sales.cvxd", stands for its folder "/data/sales"; an existing
  // folder is taken as it is. When nothing is there, "/data/sales" is tried as the container
  // "/data/sales.cvxd", while a name that has an extension fails. An empty location passes through
  // as a directory database.
  std::u16string Location = FCatalog->Location();
  bool SingleFile = false;
  // A compaction cut short between its renames left the container as its backup.
  if (!ExtensionPart(Location).empty() && !OsFileExists(OsPath(Location)))
    TkqCompoundFileIntf::RestoreCompressBackup(Location);
  if (!Location.empty() && OsFileExists(OsPath(Location))) {
    SingleFile = TkqCompoundFileIntf::IsCompoundFile(Location);
    if (!SingleFile) Location = WithoutTrailingDelimiter(DirectoryOfPath(Location));
  } else if (!Location.empty() && !OsDirectoryExists(OsPath(Location))) {
    if (!ExtensionPart(Location).empty()) return FServices->SetLastError(37, {Location});
    SingleFile = true;
    Location += CvxFileExt(TCvxFileKind::Database, 6);
  }
  // The catalog is given the resolved location, which DeleteDatabase later reads back to know what
  // to delete.
  if (Location != FCatalog->Location()) FCatalog->SetLocation(Location);

  // No cleanup is needed here: OpenServices has called CloseServices before it returns a failure
  // code.
  if (const int16_t r = OpenServices(Location, SingleFile); r < 0) return r;
  int16_t Result = 0;
  try {
    // The environment and context are made before the catalog opens, so a calculation or condition
    // created during the opening is handed real objects and not null.
    FDbEnvironment = std::make_unique<TCvpDbEnvironment>(&CvpLibrary(), FCatalog->LinkCatalog());
    FDbContext = std::make_unique<TCvpContext>(&CvpLibrary(), FCatalog->AccessorSet());
    FCatalog->Open();
  } catch (const ECvxEngine& E) {
    Result = FServices->SetLastError(E);
  } catch (...) {
    // Engine errors become a result code, while anything else travels on to the caller; the
    // database is closed first so that the session does not count as open afterwards.
    CloseDb();
    throw;
  }
  // A failed open leaves nothing half open.
  if (Result < 0) CloseDb();
  return Result;
}

int16_t TCvxLocalSession::OpenServices(const std::u16string& Location, bool SingleFile) {
  TCvxPageManager& Pages = GetPageManager();
  // A single-file database uses the file system registered under the empty name, with no base
  // directory; a directory database uses one registered under its own folder.
  const std::u16string OSName = SingleFile ? std::u16string() : Location;
  TkqFileSystem* OS = Pages.GetFileSystem(OSName);
  if (!OS) {
    auto New = std::make_unique<TkqOSFileSystem>();
    New->SetBaseDirectory(OSName);
    Pages.AddFileSystem(OSName, std::move(New));
    OS = Pages.GetFileSystem(OSName);
  }
  FServices->SetOSFileSystem(OS);

  // For a directory database this is the name used above, so Data and OS are the same object,
  // fetched twice here and released twice in CloseServices. A container is found only if it is
  // registered already.
  TkqFileSystem* Data = Pages.GetFileSystem(Location);
  if (Data && SingleFile && FCatalog->Exclusive()) {
    // The services do not hold Data yet, so CloseServices would not release it. The error is set
    // after the closing, so that the closing cannot replace it.
    Pages.ReleaseFileSystem(Data);
    CloseServices();
    return FServices->SetLastError(130, TkqFormatArgs{});
  }
  if (!Data) {
    auto Container = std::make_unique<TkqCompoundFileIntf>();
    try {
      // The name and both flags must be set before Open. The container enters the registry only
      // once it has opened, so a failed one is never found by another session.
      Container->SetFileName(Location);
      Container->SetReadOnly(FCatalog->ReadOnly());
      Container->SetExclusive(FCatalog->Exclusive());
      Container->Open();
    } catch (...) {
      Container.reset();
      CloseServices();
      return FServices->SetLastError(37, {Location});
    }
    Pages.AddFileSystem(Location, std::move(Container));
    Data = Pages.GetFileSystem(Location);
  }
  FServices->SetDataFileSystem(Data);
  // The lock file system belongs to the services and is not in the page manager's registry, so
  // CloseServices closes it without releasing it there. Its base is the database folder, or for
  // "/data/sales.cvxd" the folder "/data".
  auto Locks = std::make_unique<TkqOSFileSystem>();
  if (SingleFile) {
    FServices->SetDatabaseType(CvxServices::dbtSingleFile);
    Locks->SetBaseDirectory(WithoutTrailingDelimiter(DirectoryOfPath(Location)));
  } else {
    FServices->SetDatabaseType(CvxServices::dbtDbDirectory);
    Locks->SetBaseDirectory(Location);
    WriteControlFile(Location);
  }
  FServices->SetLockFileSystem(std::move(Locks));
  return 0;
}

void TCvxLocalSession::WriteControlFile(const std::u16string& Location) {
  // An empty location names no folder of its own.
  if (Location.empty()) return;
  const std::string Name = OsPath(ControlFileName(Location));
  // An existing control file is left untouched, whatever it contains.
  if (OsFileExists(Name)) return;
  const int32_t Handle = OsFileCreate(Name);
  // A control file that cannot be created does not stop the opening; no result is passed back.
  if (Handle < 0) return;
  OsFileWrite(Handle, 0, kControlText, kControlTextSize);
  OsFileClose(Handle);
}

void TCvxLocalSession::CloseServices() {
  TCvxPageManager& Pages = GetPageManager();
  // Each file system is skipped when absent, so this also serves an opening that failed halfway.
  // The services' pointer is cleared before the release, so they never point at a file system
  // already given back.
  if (TkqFileSystem* Data = FServices->DataFileSystem()) {
    FServices->SetDataFileSystem(nullptr);
    Pages.ReleaseFileSystem(Data);
  }
  if (TkqFileSystem* Locks = FServices->LockFileSystem()) {
    Locks->Close();
    FServices->SetLockFileSystem(nullptr);
  }
  if (TkqFileSystem* OS = FServices->OSFileSystem()) {
    FServices->SetOSFileSystem(nullptr);
    // Closed before its release, after which the pointer must not be used again.
    OS->Close();
    Pages.ReleaseFileSystem(OS);
  }
}

int16_t TCvxLocalSession::CloseDb() {
  // The context and environment were built from the catalog's accessor set and link catalog, so
  // they go before the catalog closes. The catalog in turn closes while its file systems are still
  // there.
  FDbContext.reset();
  FDbEnvironment.reset();
  FCatalog->Close();
  CloseServices();
  return 0;
}

// ---------------------------------------------------------------------------
// Creating and deleting databases

int16_t TCvxLocalSession::CreateDatabase(CvxServices::TCvxDatabaseType DatabaseType,
                                         const std::u16string& DatabaseName, TCvxManagementLevel ManagementLevel,
                                         TCvxEncryptionMethod EncryptionMethod, const std::u16string& Key) {
  if (GetIsOpen()) throw ERtlException(u"Session must not be open to create a new database.");
  // A name the catalog refuses (a relative path) is refused before anything is made.
  if (ManagementLevel == tmlManaged) FCatalog->SetLocation(DatabaseName);
  // What this call makes, to be taken back when a later step fails.
  std::u16string MadeContainer;
  std::u16string MadeFolder;
  // Starts as true so that the cleanup at the end leaves control files alone for a single-file
  // database.
  bool ControlFileExisted = true;
  if (DatabaseType == CvxServices::dbtSingleFile) {
    const std::u16string Name = ContainerName(DatabaseName);
    // This test also protects existing data: past it, the file that DeleteContainer removes on
    // failure can only be one made by this call.
    if (OsFileExists(OsPath(Name)) || OsDirectoryExists(OsPath(Name))) return kDatabaseNotCreated;
    if (!CreateDirectoryChain(DirectoryOfPath(Name))) return kDatabaseNotCreated;
    try {
      TkqCompoundFileIntf Container;
      Container.SetPageSize(kContainerPageSize);
      Container.SetFileName(Name);
      Container.NewFile();
    } catch (const ECvxEngine&) {
      // Unwinding has already destroyed Container when a handler runs, so the half-made file is no
      // longer held by it. Engine errors reach the caller; other standard exceptions become the
      // "not created" result.
      DeleteContainer(Name);
      throw;
    } catch (const std::exception&) {
      DeleteContainer(Name);
      return kDatabaseNotCreated;
    }
    MadeContainer = Name;
  } else {
    const bool Existed = OsDirectoryExists(OsPath(DatabaseName));
    if (!CreateDirectoryChain(DatabaseName)) return kDatabaseNotCreated;
    if (!Existed) MadeFolder = DatabaseName;
    // Noted before OpenDb, which writes the control file itself; afterwards an old one could not
    // be told from a new one.
    ControlFileExisted = !DatabaseName.empty() && OsFileExists(OsPath(ControlFileName(DatabaseName)));
  }
  // An unmanaged database is complete without being opened. A directory database gets its control
  // file at its first opening.
  if (ManagementLevel != tmlManaged) return 0;

  int16_t Result = 0;
  try {
    Result = OpenDb();
    if (Result >= 0) Result = CreateCatalogTables(EncryptionMethod, Key);
  } catch (...) {
    if (GetIsOpen()) CloseDb();
    if (!MadeContainer.empty()) DeleteContainer(MadeContainer);
    throw;
  }
  // Closed on success as well, since the session must end up closed, and before the deletions
  // below, which need the files released.
  if (GetIsOpen()) CloseDb();
  if (Result >= 0) return 0;
  if (!MadeContainer.empty()) DeleteContainer(MadeContainer);
  // The control file goes before the folder, so that it does not keep the folder from being empty
  // when it is removed.
  if (!ControlFileExisted) OsFileDelete(OsPath(ControlFileName(DatabaseName)));
  if (!MadeFolder.empty()) OsRemoveDir(OsPath(MadeFolder));
  return Result;
}

// Creates sys_UserTables and sys_UserColumns in the open database; when the
// second fails, the first is deleted again.
int16_t TCvxLocalSession::CreateCatalogTables(TCvxEncryptionMethod EncryptionMethod, const std::u16string& Key) {
  const struct {
    const char16_t* Name;
    bool UserColumns;
    int32_t Capacity;
  } Tables[] = {{u"sys_UserTables", false, kUserTablesCapacity}, {u"sys_UserColumns", true, kUserColumnsCapacity}};
  std::vector<std::u16string> Made;
  for (const auto& T : Tables) {
    TCvxColumnDefs Columns;
    TCvxCatalog::CatalogTableColumns(T.UserColumns, Columns);
    const int16_t r = FCatalog->CreateTable(T.Name, u"", EncryptionMethod, Key, 0, T.Capacity, &Columns, nullptr,
                                            nullptr, nullptr, nullptr, rfmAll, nullptr);
    if (r < 0) {
      // The deletions must not hide why the creation failed.
      const std::unique_ptr<ECvxEngine> Failure = FServices->CreateLastErrorExc();
      for (const std::u16string& Name : Made) FCatalog->DeleteTable(Name, Key, rfmAll, {});
      if (Failure) FServices->SetLastError(*Failure);
      return r;
    }
    // Only tables that were really created are listed: a failure of sys_UserTables deletes
    // nothing, a failure of sys_UserColumns deletes sys_UserTables.
    Made.push_back(T.Name);
  }
  return 0;
}

int16_t TCvxLocalSession::DeleteDatabase(const std::u16string& DatabasePath, const std::u16string& Key) {
  FCatalog->SetLocation(DatabasePath);
  FCatalog->SetKey(Key);
  // With exclusive access, a container that is already open in this process is refused by
  // OpenServices instead of being deleted under its user.
  FCatalog->SetExclusive(true);
  FCatalog->SetReadOnly(false);
  FCatalog->SetDeepFlush(false);
  if (const int16_t r = OpenDb(); r != 0) return r;
  FCatalog->OpenAllTables();
  int16_t Result = 0;
  // A table whose deletion fails in one pass is tried again in the next, when others may be gone.
  // The starting count limits the passes: with 3 tables of which each pass can delete only one,
  // three passes suffice, and a table that never goes cannot loop forever. Result is that of the
  // last deletion tried.
  const int32_t Rounds = FCatalog->RelationCount();
  for (int32_t Round = 0; Round < Rounds && FCatalog->RelationCount() > 0; ++Round)
    for (TCvxRltnIdx i = CVX_MAX_RLTN_IDX; i >= 1; --i)
      if (FCatalog->GetRelation(i)) Result = FCatalog->DeleteTable(i, rfmAll, {}, true);
  // Kind and location are read while the database is still open; the deletions below need them
  // after it has closed.
  const bool SingleFile = FCatalog->IsSingleFile();
  const std::u16string Location = FCatalog->Location();
  CloseDb();
  // When this is not 0, the container or control file stays.
  if (Result != 0) return Result;
  // Only what the engine made goes: the tables went above, with their own
  // files; the container or the control file remains.
  if (SingleFile) {
    DeleteContainer(Location);
  } else if (!Location.empty()) {
    OsFileDelete(OsPath(ControlFileName(Location)));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The language

void TCvxLocalSession::CompileProgram(TCvpUnitList& UnitList, const std::u16string& SearchPath,
                                      const std::u16string& /*OutputFile*/) {
  // The old program is dropped before compiling, so after a compile error it is gone too.
  FProgram->Clear();
  // The table indexes are refreshed for every compilation, so tables opened or closed since the
  // last one are taken into account. Without an open database the compiler gets a null
  // environment.
  if (FDbEnvironment) FDbEnvironment->SetAvailableRltnIdxs(FCatalog->LegalFiles());
  FCompiler->Compile(UnitList, SearchPath, FProgram.get(), FDbEnvironment.get());
}

bool TCvxLocalSession::UserBreak() { return CtrlU; }

TCvxLocalSession* GetLocalSession(int32_t SessionHdl) {
  TCvxSession* Session = GetSession(SessionHdl);
  if (!Session) return nullptr;
  // The cast is to a reference because a failed pointer cast would give null, which here already
  // means a free handle.
  return &dynamic_cast<TCvxLocalSession&>(*Session);
}
