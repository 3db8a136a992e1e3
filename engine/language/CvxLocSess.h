// The in-process session: one object per session handle of the session
// registry, owning what one open database needs in this process (the
// services object, the catalog and the procedural language's program,
// machine, compiler, interpreter, context and environment). It decides what
// kind of database a location names, holds the database's file systems
// through the page cache, installs the calculation and condition factories,
// and creates and deletes whole databases. Used by one thread at a time; the
// page cache's file-system registry has its own lock. Results are engine
// results (0 or a negative code with the services' last error set) unless a
// member says otherwise.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/storage/CvxServices.h"
#include "engine/foundation/CvxSession.h"
#include "engine/language/CvpCompiler.h"
#include "engine/language/CvpContext.h"
#include "engine/language/CvpInterpreter.h"
#include "engine/language/CvpProgram.h"
#include "engine/tables/CvxCatalog.h"

// The constructors of the SQL syntax's calculation and condition, which
// live above the table layer. SQL execution registers them once at start-up
// (SetSqlExpressionFactories); until then the factories answer nil for SQL
// text, as for any syntax they do not know.
struct TCvxSqlExpressionFactories {
  std::function<std::unique_ptr<TCvxCalculation>(const std::u16string& Source, TCvpContext* Context,
                                                 TCvpDbEnvironment* Environment)>
      CreateCalculation;
  std::function<std::unique_ptr<TCvxCondition>(const std::u16string& Source, TCvpContext* Context,
                                               TCvpDbEnvironment* Environment)>
      CreateCondition;
};

class TCvxLocalSession : public TCvxSession {
 public:
  // Nothing exists until Initialize.
  TCvxLocalSession();
  // Uninitializes when the registry did not.
  ~TCvxLocalSession() override;

  // Registers the SQL syntax's constructors for every session of the process.
  static void SetSqlExpressionFactories(TCvxSqlExpressionFactories Factories);

  // Services, language objects and catalog; the session stays closed.
  // Always 0.
  int16_t Initialize(uint16_t SessionHdl) override;
  // CloseDb, then frees everything Initialize made.
  void Uninitialize() override;
  // True while the services hold a data file system.
  bool GetIsOpen() override;

  int16_t Handle() const { return FHandle; }
  TCvxServices* Services() const { return FServices.get(); }
  TCvxCatalog* Catalog() const { return FCatalog.get(); }
  // Exist only while a database is open.
  TCvpContext* Context() const { return FDbContext.get(); }
  TCvpDbEnvironment* DbEnvironment() const { return FDbEnvironment.get(); }
  TCvpCompiler* Compiler() const { return FCompiler.get(); }
  TCvpInterpreter* Interpreter() const { return FInterpreter.get(); }
  TCvpProgram* CvpProgram() const { return FProgram.get(); }
  TCvpMachine* Machine() const { return FMachine.get(); }

  // Opens the database at Catalog()->Location() with the catalog's flags,
  // key and cache size, which the caller sets beforehand. A location
  // without extension that names nothing opens the container of that name
  // plus ".cvxd". On failure nothing stays open. -37 for a location that
  // cannot be opened, -130 for a second exclusive open of a container.
  int16_t OpenDb();
  // Closes the catalog and releases the file systems; always 0.
  int16_t CloseDb();
  // Creates a directory or single-file database, with the two catalog
  // tables when managed; the session must be closed (else ERtlException
  // "Session must not be open to create a new database."), and stays so.
  // -54 when the name exists already (single file), or its folder cannot be
  // made; any other failure is the failing step's result, and what this
  // call made is removed again.
  int16_t CreateDatabase(CvxServices::TCvxDatabaseType DatabaseType, const std::u16string& DatabaseName,
                         TCvxManagementLevel ManagementLevel, TCvxEncryptionMethod EncryptionMethod,
                         const std::u16string& Key);
  // Opens the database exclusively, deletes every table it can open with
  // their files, closes it and deletes the container or the control file.
  // Files the engine did not make stay.
  int16_t DeleteDatabase(const std::u16string& DatabasePath, const std::u16string& Key);
  // Compiles the units into the session's program against the open tables;
  // compile errors raise ECvxCompilerError. OutputFile is not used.
  void CompileProgram(TCvpUnitList& UnitList, const std::u16string& SearchPath, const std::u16string& OutputFile);
  // True when CtrlU is set; there is no keyboard queue to look into here.
  bool UserBreak();

  bool StopPrg = false;
  bool CtrlU = false;
  bool MustBreak = true;

 private:
  // Releases the file systems taken by OpenDb, in reverse.
  void CloseServices();
  // Step 1 to 3 of OpenDb; 0 or the failure.
  int16_t OpenServices(const std::u16string& Location, bool SingleFile);
  void WriteControlFile(const std::u16string& Location);
  std::unique_ptr<TCvxCalculation> CreateCalculation(TCvxExpressionSyntax Kind, const std::u16string& Source);
  std::unique_ptr<TCvxCondition> CreateCondition(TCvxExpressionSyntax Kind, const std::u16string& Source);
  int16_t CreateCatalogTables(TCvxEncryptionMethod EncryptionMethod, const std::u16string& Key);

  int16_t FHandle = 0;
  std::unique_ptr<TCvxServices> FServices;
  std::unique_ptr<TCvxCatalog> FCatalog;
  std::unique_ptr<TCvpContext> FDbContext;
  std::unique_ptr<TCvpDbEnvironment> FDbEnvironment;
  std::unique_ptr<TCvpCompiler> FCompiler;
  std::unique_ptr<TCvpInterpreter> FInterpreter;
  std::unique_ptr<TCvpProgram> FProgram;
  std::unique_ptr<TCvpMachine> FMachine;
};

// The registry's session of SessionHdl; nullptr for a free handle. A session
// of another kind raises std::bad_cast.
TCvxLocalSession* GetLocalSession(int32_t SessionHdl);
