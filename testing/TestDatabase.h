// A small database for tests: a temporary folder, the fault-injecting file
// system on it (data and OS files), a fault-injecting lock file system,
// services wired to them, base tables made in the folder and a catalog over
// it. One owner, one test thread; destruction closes the catalog first.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/CvxServices.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxCatalog.h"
#include "testing/FaultFileSystem.h"
#include "testing/TempFolder.h"

// A column of a table that a test creates: name, column type, size and,
// for a link column, the linked table.
struct TTestColumn {
  std::u16string Name;
  int8_t Type;
  int32_t Size = 0;
  std::u16string LinkedTable;
};

class TTestDatabase {
 public:
  explicit TTestDatabase(uint16_t SessionHdl = 1, uint32_t StationId = 4711, std::string_view Prefix = "cvxdb")
      : Folder(Prefix), FileSystem(Folder.Dir()), Services(SessionHdl) {
    auto Locks = std::make_unique<TFaultFileSystem>();
    LockFileSystem = Locks.get();
    Services.SetDataFileSystem(&FileSystem);
    Services.SetOSFileSystem(&FileSystem);
    Services.SetLockFileSystem(std::move(Locks));
    Services.SetStationId(StationId);
  }
  ~TTestDatabase() { CloseCatalog(); }
  TTestDatabase(const TTestDatabase&) = delete;
  TTestDatabase& operator=(const TTestDatabase&) = delete;

  // Creates the table file FileName of that level with the columns; 0, or
  // the engine's result code with the message in Services.LastErrorMsg().
  int16_t CreateTable(const std::u16string& FileName, int16_t Level, const std::vector<TTestColumn>& Columns) {
    TCvxBaseTable Table(&Services);
    Table.SetLevel(Level);
    Table.SetFileName(FileName);
    for (const auto& C : Columns) {
      const int16_t Added = Table.AddColumn(C.Name, C.Type, C.Size, 0, C.LinkedTable, u"");
      if (Added != 0) return Added;
    }
    TCvxNamedDefs None;
    const int16_t Made = Table.NewFile(FileSystem, None, None, None);
    Table.Close();
    return Made;
  }
  // A catalog over the folder, made but not opened, so a test can set its
  // table operations first.
  TCvxCatalog& MakeCatalog() {
    CloseCatalog();
    Catalog = std::make_unique<TCvxCatalog>(&Services);
    Catalog->SetLocation(Folder.Dir());
    return *Catalog;
  }
  TCvxCatalog& OpenCatalog() {
    MakeCatalog().Open();
    return *Catalog;
  }
  void CloseCatalog() {
    if (!Catalog) return;
    Catalog->Close();
    Catalog.reset();
  }

  TTempFolder Folder;
  TFaultFileSystem FileSystem;
  TFaultFileSystem* LockFileSystem = nullptr;  // owned by Services
  TCvxServices Services;
  std::unique_ptr<TCvxCatalog> Catalog;
  // A test that needs the language's factories, or opens and creates whole
  // databases, goes through a local session instead (TTestSession,
  // testing/TestSession.h): the session owns its own services and catalog.
};
