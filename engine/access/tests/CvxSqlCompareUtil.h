// Statements run on the engine through the flat interface and on SQLite in
// memory, each giving its rows as column texts joined by "|" (numbers in
// one form on both sides). Used by the SQL tests that compare the two.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/access/cursor/CvxCursor.h"
#include "engine/access/tests/CvxFlatApiTestUtil.h"

namespace CvxSqlCompare {

using namespace CvxFlatApiTest;
using TRows = std::vector<std::string>;

// "5.0" and "5" are one number on both sides.
inline std::string Normalized(std::string Text) {
  if (Text.empty() || Text == "null") return Text;
  char* End = nullptr;
  const double Value = std::strtod(Text.c_str(), &End);
  if (End && *End == 0 && std::isfinite(Value) && Value == std::floor(Value) && std::fabs(Value) < 1e15)
    return std::to_string(static_cast<long long>(Value));
  return Text;
}

struct TOutcome {
  bool Failed = false;
  std::string Error;
  int32_t Affected = 0;
  TRows Rows;
};

// SQLite in memory.
class TSqliteSide {
 public:
  TSqliteSide() { sqlite3_open(":memory:", &FDb); }
  ~TSqliteSide() { sqlite3_close(FDb); }
  TSqliteSide(const TSqliteSide&) = delete;
  TSqliteSide& operator=(const TSqliteSide&) = delete;

  TOutcome Run(const std::string& Sql) {
    TOutcome Out;
    sqlite3_stmt* St = nullptr;
    if (sqlite3_prepare_v2(FDb, Sql.c_str(), -1, &St, nullptr) != SQLITE_OK) {
      Out.Failed = true;
      Out.Error = sqlite3_errmsg(FDb);
      return Out;
    }
    int Step;
    while ((Step = sqlite3_step(St)) == SQLITE_ROW) {
      std::string Line;
      for (int C = 0; C < sqlite3_column_count(St); ++C) {
        const unsigned char* Text = sqlite3_column_text(St, C);
        Line += (C > 0 ? "|" : "") + Normalized(Text ? reinterpret_cast<const char*>(Text) : "null");
      }
      Out.Rows.push_back(Line);
    }
    if (Step != SQLITE_DONE) {
      Out.Failed = true;
      Out.Error = sqlite3_errmsg(FDb);
    }
    Out.Affected = sqlite3_changes(FDb);
    sqlite3_finalize(St);
    return Out;
  }
  // Runs a change on a copy of the tables and rolls it back.
  TOutcome Probe(const std::string& Change, const std::string& Query) {
    Run("SAVEPOINT probe");
    TOutcome Out = Run(Change);
    TOutcome Rows = Run(Query);
    Out.Rows = Rows.Rows;
    Run("ROLLBACK TO probe");
    Run("RELEASE probe");
    return Out;
  }

 private:
  sqlite3* FDb = nullptr;
};

// A database of the engine; statements run through the flat interface,
// results are read through the statement's result cursor. CursorType is
// the interface's: 0 static, 3 live result. The results are compared, not
// their way to the disk: the database lives in memory.
class TEngineSide {
 public:
  TOutcome Run(const std::string& Sql, int16_t CursorType) {
    TOutcome Out;
    const int16_t St = CvxSessCreateStatement(Db.Sess);
    if (St <= 0) return Fail(Out, St);
    const std::u16string Text = U(Sql);
    int32_t R = CvxStmtSetSqlText(St, Text.c_str());
    if (R >= 0) R = CvxStmtPrepare(St, CursorType);
    if (R >= 0) R = CvxStmtExecute(St);
    if (R < 0) {
      CvxStmtDelete(St);
      return Fail(Out, R);
    }
    Out.Affected = R;
    const int16_t Table = CvxStmtCreateResultTableHdl(St);
    if (Table > 0) {
      ReadRows(Table, Out.Rows);
      CvxTableDelete(Table);
    }
    CvxStmtDelete(St);
    return Out;
  }

 private:
  TOutcome& Fail(TOutcome& Out, int32_t Code) {
    Out.Failed = true;
    Out.Error = std::to_string(Code) + " " + LastError(Db.Sess);
    return Out;
  }
  // The rows in the cursor's order, each column as text.
  static void ReadRows(int16_t Table, TRows& Rows) {
    TCvxCursor* Cursor = GetCursor(Table);
    TCvxAccessor& A = *Cursor->Accessor();
    const int32_t Columns = Cursor->GetCountFields();
    // First answers 1, MoveBy 0 on success.
    for (int32_t R = CvxTableFirst(Table) == 1 ? 0 : -1; R == 0; R = CvxTableMoveBy(Table, 1)) {
      std::string Line;
      for (int32_t C = 1; C <= Columns; ++C) {
        std::u16string S;
        if (A.GetAsString(C, S) == 0) S = u"null";
        Line += (C > 1 ? "|" : "") + Normalized(Utf16ToUtf8(S));
      }
      Rows.push_back(Line);
    }
  }

  TApiDatabase Db{TTempMedium::Memory};
};

inline bool SameRows(TRows A, TRows B, bool Ordered) {
  if (!Ordered) {
    std::sort(A.begin(), A.end());
    std::sort(B.begin(), B.end());
  }
  return A == B;
}

inline std::string Joined(const TRows& Rows) {
  std::string Text;
  for (const std::string& Row : Rows) Text += Row + "; ";
  return Text;
}

}  // namespace CvxSqlCompare
