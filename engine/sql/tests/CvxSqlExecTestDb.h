// A database in a temporary folder for the statement tests, opened through
// a registered local session with the SQL factories in its seam; statements
// run on it, and the same SQL runs on an SQLite database in memory to
// compare rows with.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/language/CvpContext.h"
#include "engine/language/CvpLibrary.h"
#include "engine/sql/CvxSqlAdapters.h"
#include "engine/sql/CvxStatement.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxCatalog.h"
#include "engine/language/CvxLocSess.h"
#include "testing/InAnotherProcess.h"
#include "testing/TempFolder.h"
#include "platform/rtl/Unicode.h"

using TRows = std::vector<std::string>;

class TSqlTestDb {
 public:
  // Statements' results are the subject, not what reaches the disk: the
  // folder lives in memory.
  TSqlTestDb() : Folder("cvxsqlexec", TTempMedium::Memory) {
    RegisterSqlExpressionFactories();
    auto Owned = std::make_unique<TCvxLocalSession>();
    TCvxLocalSession* S = Owned.get();
    Handle = SessionList().AddSession(std::move(Owned));
    EXPECT_EQ(S->Initialize(static_cast<uint16_t>(Handle)), 0);
    Location = Utf8ToUtf16((Folder.Path() / "db").string());
    EXPECT_EQ(S->CreateDatabase(CvxServices::dbtDbDirectory, Location, tmlUnmanaged, temNone, u""), 0);
    Open();
  }
  ~TSqlTestDb() {
    Session()->CloseDb();
    SessionList().DeleteSession(Handle);
  }

  TCvxLocalSession* Session() const { return GetLocalSession(Handle); }
  TCvpDbEnvironment* Environment() const { return Session()->DbEnvironment(); }
  void Open() {
    Session()->Catalog()->SetLocation(Location);
    EXPECT_EQ(Session()->OpenDb(), 0) << Error();
    Catalog = Session()->Catalog();
  }
  // Closes and opens the database again: what is read then was stored.
  void Reopen() {
    Session()->CloseDb();
    Open();
  }

  std::string Error() const { return Utf16ToUtf8(Session()->Services()->LastErrorMsg()); }

  // Prepares and executes; the execution's result, or the failing step's.
  int32_t Run(const std::string& Sql, TCvxCursorType Cursor = tctStatic) {
    TCvxStatement Statement(Catalog);
    Statement.RequestedCursorType = Cursor;
    if (const int16_t R = Statement.SetText(Utf8ToUtf16(Sql)); R < 0) return R;
    if (const int16_t R = Statement.Prepare(); R < 0) return R;
    return Statement.Execute();
  }

  // The rows of a relation as column texts joined by "|"; in the order of
  // IndexNo when it names an index.
  static TRows ReadRows(TCvxRelation& Relation, uint8_t IndexNo) {
    TRows Rows;
    TCvxAccessor A(&Relation, u"TestRead");
    if (IndexNo < 255) A.SetAccess(tatIndex, IndexNo, false);
    for (int16_t R = A.First(); R == 0; R = A.Next()) {
      std::string Line;
      for (int32_t C = 1; C <= Relation.ColumnCount(); ++C) {
        std::u16string S;
        if (A.GetAsString(C, S) == 0) S = u"null";
        Line += (C > 1 ? "|" : "") + Utf16ToUtf8(S);
      }
      Rows.push_back(Line);
    }
    return Rows;
  }

  // The result rows of a query; a failure gives one row "error <code>: <message>".
  TRows Query(const std::string& Sql, TCvxCursorType Cursor = tctStatic) {
    TCvxStatement Statement(Catalog);
    Statement.RequestedCursorType = Cursor;
    int32_t R = Statement.SetText(Utf8ToUtf16(Sql));
    if (R >= 0) R = Statement.Prepare();
    if (R >= 0) R = Statement.Execute();
    if (R < 0) return {"error " + std::to_string(R) + ": " + Error()};
    TCvxRelation* Result = Catalog->GetRelation(Statement.ResultRltnIdx());
    if (!Result) return {"no result"};
    return ReadRows(*Result, Statement.ResultIndexNo());
  }

  TTempFolder Folder;
  int16_t Handle = 0;
  std::u16string Location;
  TCvxCatalog* Catalog = nullptr;
};

// A second session on the same database, as another program would open it.
class TOtherSession {
 public:
  explicit TOtherSession(const std::u16string& Location) {
    Handle = SessionList().AddSession(std::make_unique<TCvxLocalSession>());
    EXPECT_EQ(Session()->Initialize(static_cast<uint16_t>(Handle)), 0);
    Session()->Catalog()->SetLocation(Location);
    EXPECT_EQ(Session()->OpenDb(), 0);
  }
  ~TOtherSession() {
    Session()->CloseDb();
    SessionList().DeleteSession(Handle);
  }
  TCvxLocalSession* Session() const { return GetLocalSession(Handle); }
  int32_t Run(const std::string& Sql) {
    TCvxStatement Statement(Session()->Catalog());
    if (const int16_t R = Statement.SetText(Utf8ToUtf16(Sql)); R < 0) return R;
    if (const int16_t R = Statement.Prepare(); R < 0) return R;
    return Statement.Execute();
  }

 private:
  int16_t Handle = 0;
};

// Work on a catalog of the database at Location, run by Who: "session"
// (Own, this session's catalog), "other session" (another session of this
// process) or "other process" (a session of another process). The work's
// fault, empty when there is none.
inline std::string InSessionOf(const std::string& Who, TCvxCatalog& Own, const std::u16string& Location,
                               const std::function<std::string(TCvxCatalog&)>& Work) {
  if (Who == "session") return Work(Own);
  const auto InOther = [&] {
    TOtherSession Other(Location);
    return Work(*Other.Session()->Catalog());
  };
  return Who == "other session" ? InOther() : InAnotherProcess(InOther);
}

// Sql run by a session of another process, which must change Rows rows.
inline void RunInAnotherProcess(const std::u16string& Location, const std::string& Sql, int32_t Rows) {
  const pid_t Pid = ::fork();
  ASSERT_GE(Pid, 0);
  if (Pid == 0) {
    int Failed = 0;
    {
      TOtherSession Other(Location);
      if (Other.Run(Sql) != Rows) Failed = 1;
    }
    ::_exit(Failed);
  }
  int Status = -1;
  ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Sql;
}

// The same statements on SQLite in memory.
class TSqliteDb {
 public:
  TSqliteDb() { sqlite3_open(":memory:", &FDb); }
  ~TSqliteDb() { sqlite3_close(FDb); }
  TSqliteDb(const TSqliteDb&) = delete;
  TSqliteDb& operator=(const TSqliteDb&) = delete;

  void Exec(const std::string& Sql) {
    char* Message = nullptr;
    if (sqlite3_exec(FDb, Sql.c_str(), nullptr, nullptr, &Message) != SQLITE_OK) {
      ADD_FAILURE() << "sqlite: " << (Message ? Message : "?") << " in " << Sql;
      sqlite3_free(Message);
    }
  }
  TRows Query(const std::string& Sql) {
    TRows Rows;
    sqlite3_stmt* Statement = nullptr;
    if (sqlite3_prepare_v2(FDb, Sql.c_str(), -1, &Statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "sqlite: " << sqlite3_errmsg(FDb) << " in " << Sql;
      return Rows;
    }
    while (sqlite3_step(Statement) == SQLITE_ROW) {
      std::string Line;
      for (int C = 0; C < sqlite3_column_count(Statement); ++C) {
        const unsigned char* Text = sqlite3_column_text(Statement, C);
        Line += (C > 0 ? "|" : "") + std::string(Text ? reinterpret_cast<const char*>(Text) : "null");
      }
      Rows.push_back(Line);
    }
    sqlite3_finalize(Statement);
    return Rows;
  }

 private:
  sqlite3* FDb = nullptr;
};

inline TRows Sorted(TRows Rows) {
  std::sort(Rows.begin(), Rows.end());
  return Rows;
}
