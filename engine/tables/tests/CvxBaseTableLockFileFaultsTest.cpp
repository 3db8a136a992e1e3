// A table whose lock file fails to be read or written: each read and each
// write of the lock file system in a session's whole use of a table (open,
// a transaction, a read, the close) fails in turn. Every failure reaches
// the caller as an engine error with its code, never as another exception
// or an abort; afterwards the next session opens the table, finds the
// transaction as its commit answered, and gets the write lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxAliasRelation.h"
#include "platform/rtl/Unicode.h"
#include "testing/TestDatabase.h"

namespace {

constexpr uint16_t kAllRights = 15;

struct TOutcome {
  bool Committed = false;
  int16_t Raised = 0;   // the code of an engine error that reached the caller
  std::string Escaped;  // an exception that is not an engine error
};

// Opens "t", appends one record in a transaction, counts and closes.
TOutcome UseTable(TTestDatabase& Db) {
  TOutcome Out;
  try {
    TCvxCatalog& Catalog = Db.OpenCatalog();
    const TCvxRltnIdx Idx = Catalog.TryOpenTable(u"t", u"", kAllRights, true, false);
    if (Idx > 0) {
      auto& T = dynamic_cast<TCvxBaseTable&>(*Catalog.GetRelation(Idx));
      if (Catalog.BeginTransaction() == 0) {
        std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
        bool Written = T.InitRecord(Rec.data(), true) >= 0;
        if (Written) T.SetAnsiString(Rec.data(), 2, "new", false);
        Written = Written && T.AppendRecord(Rec.data(), {}) > 0;
        Out.Committed = Catalog.EndTransaction(Written) == 0 && Written;
      }
      T.RecordCount();
    }
  } catch (const ECvxEngine& E) {
    Out.Raised = E.Code();
  } catch (const std::exception& E) {
    Out.Escaped = E.what();
  }
  try {
    Db.CloseCatalog();
  } catch (const ECvxEngine& E) {
    Out.Raised = E.Code();
  } catch (const std::exception& E) {
    Out.Escaped = E.what();
  }
  return Out;
}

int32_t CountRecords(TTestDatabase& Db, std::string& Error) {
  const TCvxRltnIdx Idx = Db.OpenCatalog().TryOpenTable(u"t", u"", kAllRights, true, false);
  if (Idx <= 0) {
    Error = Utf16ToUtf8(Db.Services.LastErrorMsg());
    return -1;
  }
  const int32_t Count = Db.Catalog->GetRelation(Idx)->RecordCount();
  Db.CloseCatalog();
  // The last session deletes the lock file: no entry of the failed one stayed.
  if (std::filesystem::exists(Db.Folder / "t.cvxl")) Error = "lock file left";
  return Count;
}

void MakeTable(TTestDatabase& Db) {
  ASSERT_EQ(Db.CreateTable(u"t.cvxt", 6, {{u"Id", ctRecordId, 1, u""}, {u"Name", ctString, 20, u""}}), 0);
}

// The names of the table's records, one letter each.
constexpr const char* kNames = "abc";

void FillTable(TTestDatabase& Db) {
  const TCvxRltnIdx Idx = Db.OpenCatalog().TryOpenTable(u"t", u"", kAllRights, true, false);
  ASSERT_GT(Idx, 0);
  auto& T = dynamic_cast<TCvxBaseTable&>(*Db.Catalog->GetRelation(Idx));
  for (const char* Name = kNames; *Name; ++Name) {
    std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
    ASSERT_GE(T.InitRecord(Rec.data(), true), 0);
    T.SetAnsiString(Rec.data(), 2, std::string(1, *Name), false);
    ASSERT_GT(T.AppendRecord(Rec.data(), {}), 0);
  }
  Db.CloseCatalog();
}

struct TAliasOutcome {
  // Per record the name read, '-' for a refusal, '!' for an engine error.
  std::string Names;
  bool Answered = false;  // whether the stamp's test answered
  bool Counted = false;   // whether the table still counts a read lock
  std::string Escaped;
};

// Opens "t" and an alias of it, notes a stamp through the alias under a read
// lock, reads every record by an accessor on the alias, tests the stamp,
// then drops the alias and closes.
TAliasOutcome ReadThroughAlias(TTestDatabase& Db) {
  TAliasOutcome Out;
  try {
    TCvxCatalog& Catalog = Db.OpenCatalog();
    const TCvxRltnIdx Idx = Catalog.TryOpenTable(u"t", u"", kAllRights, true, false);
    if (Idx > 0) {
      auto& T = dynamic_cast<TCvxBaseTable&>(*Catalog.GetRelation(Idx));
      {
        TCvxVirtualRelation Alias(&Db.Services, u"t2", &T);
        Alias.Open(false);
        TCvxAccessor Reader(&Alias, u"reader");
        uint64_t Stamp = 0;
        try {
          if (Alias.BeginRead(true) >= 0) {
            if (!Alias.RecordStamp(Stamp)) Stamp = 0;
            Alias.EndRead();
          }
        } catch (const ECvxEngine&) {
          Stamp = 0;
        }
        for (int32_t No = 1; No <= 3; ++No) {
          try {
            std::string S = "-";
            if (Reader.GotoRecord(No) == 0) Reader.GetAsString(2, S);
            Out.Names += S;
          } catch (const ECvxEngine&) {
            Out.Names += "!";
          }
        }
        try {
          Out.Answered = Stamp != 0 && Alias.ReadsAsUnder(Stamp);
        } catch (const ECvxEngine&) {
        }
      }
      Out.Counted = T.CountReadLocks() != 0;
    }
  } catch (const ECvxEngine&) {
  } catch (const std::exception& E) {
    Out.Escaped = E.what();
  }
  try {
    Db.CloseCatalog();
  } catch (const ECvxEngine&) {
  } catch (const std::exception& E) {
    Out.Escaped = E.what();
  }
  return Out;
}

}  // namespace

// Each lock-file read and write of a read through an alias fails in turn:
// whatever fails, every name read is the stored one, no read lock stays
// counted on the table, and the next session opens it and finds the lock
// file gone after it.
TEST(CvxBaseTableLockFileFaultsTest, AReadThroughAnAliasFailsOrReadsRightAtEveryLockFileCall) {
  int64_t Reads = 0, Writes = 0;
  {
    TTestDatabase Db;
    MakeTable(Db);
    FillTable(Db);
    Db.LockFileSystem->ResetCounts();
    const TAliasOutcome Out = ReadThroughAlias(Db);
    ASSERT_EQ(Out.Names, kNames);
    ASSERT_TRUE(Out.Answered);
    ASSERT_FALSE(Out.Counted);
    Reads = Db.LockFileSystem->Reads();
    Writes = Db.LockFileSystem->Writes();
  }
  ASSERT_GT(Reads, 0);
  ASSERT_GT(Writes, 0);
  int Failed = 0;
  for (const bool Read : {true, false}) {
    for (int64_t Nth = 1; Nth <= (Read ? Reads : Writes); ++Nth) {
      SCOPED_TRACE(std::string(Read ? "read " : "write ") + std::to_string(Nth));
      TTestDatabase Db;
      MakeTable(Db);
      FillTable(Db);
      Db.LockFileSystem->ResetCounts();
      if (Read)
        Db.LockFileSystem->FailRead(Nth, 30);
      else
        Db.LockFileSystem->FailWrite(Nth, 29);
      const TAliasOutcome Out = ReadThroughAlias(Db);
      Db.LockFileSystem->ClearFaults();
      EXPECT_EQ(Out.Escaped, "");
      EXPECT_FALSE(Out.Counted);
      if (Out.Names != kNames) ++Failed;
      for (size_t Pos = 0; Pos < Out.Names.size(); ++Pos)
        EXPECT_TRUE(Out.Names[Pos] == kNames[Pos] || Out.Names[Pos] == '-' || Out.Names[Pos] == '!') << Out.Names;
      std::string Error;
      EXPECT_EQ(CountRecords(Db, Error), 3);
      EXPECT_EQ(Error, "");
    }
  }
  EXPECT_GT(Failed, 0);
}

TEST(CvxBaseTableLockFileFaultsTest, AFailedLockFileReadOrWriteIsAnEngineError) {
  int64_t Reads = 0, Writes = 0;
  {
    TTestDatabase Db;
    MakeTable(Db);
    Db.LockFileSystem->ResetCounts();
    ASSERT_TRUE(UseTable(Db).Committed) << Utf16ToUtf8(Db.Services.LastErrorMsg());
    Reads = Db.LockFileSystem->Reads();
    Writes = Db.LockFileSystem->Writes();
  }
  ASSERT_GT(Reads, 0);
  ASSERT_GT(Writes, 0);
  int Failed = 0;
  for (const bool Read : {true, false}) {
    for (int64_t Nth = 1; Nth <= (Read ? Reads : Writes); ++Nth) {
      SCOPED_TRACE(std::string(Read ? "read " : "write ") + std::to_string(Nth));
      TTestDatabase Db;
      MakeTable(Db);
      Db.LockFileSystem->ResetCounts();
      if (Read)
        Db.LockFileSystem->FailRead(Nth, 30);
      else
        Db.LockFileSystem->FailWrite(Nth, 29);
      Db.Services.ClearLastError();
      const TOutcome Out = UseTable(Db);
      Db.LockFileSystem->ClearFaults();
      EXPECT_EQ(Out.Escaped, "");
      if (!Out.Committed) {
        ++Failed;
        EXPECT_TRUE(Out.Raised != 0 || Db.Services.LastErrorCode() != 0);
      }
      std::string Error;
      EXPECT_EQ(CountRecords(Db, Error), Out.Committed ? 1 : 0);
      EXPECT_EQ(Error, "");
    }
  }
  EXPECT_GT(Failed, 0);
}
