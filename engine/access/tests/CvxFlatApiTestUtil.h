// Test support for the flat interface's tests: a session with a database
// in a shared temporary folder, tables made from field specs through the
// interface, record buffers filled by the field specs' positions, and a
// registered session of another kind that stands in for a remote one. With
// CVX_FLATAPI_SESSION=remote the session is a remote one on the test server.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/access/api/CvxFlatApi.h"
#include "engine/access/tests/CvxRemoteTestServer.h"
#include "platform/rtl/Unicode.h"
#include "testing/TempFolder.h"

namespace CvxFlatApiTest {

using namespace CvxFlatApi;

inline std::u16string U(const std::string& S) { return Utf8ToUtf16(S); }

// The session's last error as "code: message".
inline std::string LastError(int16_t SessHdl) {
  int16_t Code = 0;
  TCvxChar Msg[512];
  CvxSessGetLastError(SessHdl, &Code, Msg, 511);
  return std::to_string(Code) + ": " + Utf16ToUtf8(Msg);
}

inline TCvxFieldSpec Field(const std::u16string& Name, int16_t Type, int32_t Param = 0,
                           const std::u16string& SelectOrLink = u"") {
  TCvxFieldSpec F{};
  SetField(F.Name, Name);
  F.FldType = Type;
  F.Param = Param;
  SetField(F.SelectOrLink, SelectOrLink);
  return F;
}

inline TCvxTableInfo Info(const std::u16string& FileName, int16_t Level = 6) {
  TCvxTableInfo T{};
  SetField(T.FileName, FileName);
  T.Level = Level;
  T.Capacity = 100;
  return T;
}

// A registered session that is not local: the interface treats it as remote.
class TFakeRemoteSession : public TCvxSession {
 public:
  bool GetIsOpen() override { return true; }
  int16_t Initialize(uint16_t) override { return 0; }
  void Uninitialize() override {}
};

// A session with a directory database in its own temporary folder, and a
// table "people" (Id record id, Name wide string 30, Age long integer) with
// a unique index "ByName". A test whose subject is not what reaches the
// disk may keep the folder in memory.
class TApiDatabase {
 public:
  explicit TApiDatabase(TTempMedium Medium = TTempMedium::Disk) : Folder("cvxapi", Medium) {
    Db = U((Folder / "db").string());
    CvxRemoteTest::TCvxRemoteTestServer* Server = CvxRemoteTest::SharedServer();
    Sess = CvxCreateSession(Server ? Server->Location(Db).c_str() : u"");
    EXPECT_GT(Sess, 0);
    EXPECT_EQ(CvxSessCreateDatabase(Sess, 0, Db.c_str(), 0, 0, u""), 0) << LastError(Sess);
    EXPECT_EQ(CvxSessOpenDb(Sess, Db.c_str(), u"", u"", 0, 0), 0) << LastError(Sess);
  }
  ~TApiDatabase() { CvxSessDelete(Sess); }
  TApiDatabase(const TApiDatabase&) = delete;
  TApiDatabase& operator=(const TApiDatabase&) = delete;

  // Creates and opens "people"; its relation handle.
  int16_t People() {
    std::vector<TCvxFieldSpec> F = {Field(u"Id", 9), Field(u"Name", 18, 30), Field(u"Age", 16)};
    TCvxTableInfo T = Info(u"people");
    EXPECT_EQ(CvxSessCreateTable(Sess, &T, u"", F.data(), 3, nullptr, 0, nullptr, 0, nullptr, 0), 0) << LastError(Sess);
    const int16_t R = CvxSessOpenTable(Sess, u"people", u"", 15, 0, 0);
    EXPECT_GT(R, 0) << LastError(Sess);
    EXPECT_EQ(CvxRltnCreateIndex(R, u"ByName", u"Name", 1, 0, nullptr), 0) << LastError(Sess);
    return R;
  }

  TTempFolder Folder;
  std::u16string Db;
  int16_t Sess = 0;
};

// A record buffer of a cursor, filled and read through the field specs'
// positions (level 6: a not-null byte before each nullable value, which
// these tables do not have).
class TRecord {
 public:
  explicit TRecord(int16_t Table) : FTable(Table), FBuffer(static_cast<size_t>(CvxTableGetRecordSize(Table))) {}
  int16_t Read() { return CvxTableGetRecord(FTable, FBuffer.data(), static_cast<int32_t>(FBuffer.size())); }
  int16_t Write() { return CvxTableSetRecord(FTable, FBuffer.data(), static_cast<int32_t>(FBuffer.size())); }
  TCvxFieldSpec Spec(int16_t FieldNo) {
    TCvxFieldSpec S{};
    EXPECT_EQ(CvxTableGetFieldSpec(FTable, FieldNo, &S), 0);
    return S;
  }
  void SetInt32(int16_t FieldNo, int32_t V) {
    const TCvxFieldSpec S = Spec(FieldNo);
    std::memcpy(&FBuffer[static_cast<size_t>(S.InternalPosition)], &V, 4);
  }
  int32_t Int32(int16_t FieldNo) {
    const TCvxFieldSpec S = Spec(FieldNo);
    int32_t V;
    std::memcpy(&V, &FBuffer[static_cast<size_t>(S.InternalPosition)], 4);
    return V;
  }
  // A wide string: a 16-bit character count, then the characters.
  void SetText(int16_t FieldNo, const std::u16string& V) {
    const TCvxFieldSpec S = Spec(FieldNo);
    const uint16_t N = static_cast<uint16_t>(V.size());
    std::memcpy(&FBuffer[static_cast<size_t>(S.InternalPosition)], &N, 2);
    std::memcpy(&FBuffer[static_cast<size_t>(S.InternalPosition) + 2], V.data(), 2 * V.size());
  }
  std::u16string Text(int16_t FieldNo) {
    const TCvxFieldSpec S = Spec(FieldNo);
    uint16_t N;
    std::memcpy(&N, &FBuffer[static_cast<size_t>(S.InternalPosition)], 2);
    std::u16string V(N, u'\0');
    std::memcpy(V.data(), &FBuffer[static_cast<size_t>(S.InternalPosition) + 2], 2 * N);
    return V;
  }
  std::vector<uint8_t>& Bytes() { return FBuffer; }

 private:
  int16_t FTable;
  std::vector<uint8_t> FBuffer;
};

// A dictionary words(Word, Id) made and opened in Sess, with the ByWord index
// on Word that a full-text index over it needs. Call it under
// ASSERT_NO_FATAL_FAILURE.
inline void CreateWordsDictionary(int16_t Sess) {
  TCvxTableInfo Words = Info(u"words");
  TCvxFieldSpec WordFields[] = {Field(u"Word", 18, 40), Field(u"Id", 9)};
  ASSERT_EQ(CvxSessCreateTable(Sess, &Words, u"", WordFields, 2, nullptr, 0, nullptr, 0, nullptr, 0), 0);
  const int16_t WordsHdl = CvxSessOpenTable(Sess, u"words", u"", 15, 0, 0);
  ASSERT_GT(WordsHdl, 0) << LastError(Sess);
  ASSERT_EQ(CvxRltnCreateIndex(WordsHdl, u"ByWord", u"Word", 0, 0, nullptr), 0) << LastError(Sess);
}

// Appends (Name, Age) through the cursor; the append's confirm result.
inline int16_t AppendPerson(int16_t Table, const std::u16string& Name, int32_t Age) {
  if (int16_t r = CvxTableAppend(Table); r < 0) return r;
  TRecord R(Table);
  if (int16_t r = R.Read(); r < 0) return r;
  R.SetText(2, Name);
  R.SetInt32(3, Age);
  if (int16_t r = R.Write(); r < 0) return r;
  return CvxTableAppendConfirm(Table);
}

// The first column of Sql's rows as 32-bit integers, sorted; {-1} when the
// statement fails.
inline std::vector<int32_t> SortedIds(int16_t Sess, const std::u16string& Sql) {
  const int16_t St = CvxSessCreateStatement(Sess);
  if (St <= 0 || CvxStmtSetSqlText(St, Sql.c_str()) < 0 || CvxStmtPrepare(St, 0) < 0 || CvxStmtExecute(St) < 0) {
    CvxStmtDelete(St);
    return {-1};
  }
  std::vector<int32_t> Ids;
  const int16_t T = CvxStmtCreateResultTableHdl(St);
  if (T > 0 && CvxTableGetRowCount(T) > 0 && CvxTableFirst(T) >= 0) {
    do {
      TRecord R(T);
      Ids.push_back(R.Read() < 0 ? -1 : R.Int32(1));
    } while (CvxTableMoveBy(T, 1) == 0);
  }
  if (T > 0) CvxTableDelete(T);
  CvxStmtDelete(St);
  std::sort(Ids.begin(), Ids.end());
  return Ids;
}

// Work(Sess) in a session of its own on the database Db; what Work answers,
// or why the session could not be had.
template <class F>
std::string InNewSession(const std::u16string& Db, F&& Work) {
  const int16_t Sess = CvxCreateSession(u"");
  if (Sess <= 0) return "no session";
  std::string Got = CvxSessOpenDb(Sess, Db.c_str(), u"", u"", 0, 0) == 0 ? Work(Sess) : "no database";
  CvxSessDelete(Sess);
  return Got;
}

// A host's session on a database and its table t, as the durable-writes
// tests drive it: a statement run for its answer, t's relation and one
// cursor on it.
class TTableSession {
 public:
  explicit TTableSession(const std::u16string& Db) : Sess(CvxCreateSession(u"")) {
    Opened = Sess > 0 && CvxSessOpenDb(Sess, Db.c_str(), u"", u"", 0, 0) == 0;
  }
  ~TTableSession() {
    if (Sess > 0) CvxSessDelete(Sess);
  }
  TTableSession(const TTableSession&) = delete;
  TTableSession& operator=(const TTableSession&) = delete;

  // Execute's answer.
  int32_t Sql(const std::u16string& Text) {
    const int16_t St = CvxSessCreateStatement(Sess);
    if (St <= 0) return St;
    int32_t R = CvxStmtSetSqlText(St, Text.c_str());
    if (R == 0) R = CvxStmtPrepare(St, 0);
    if (R == 0) R = CvxStmtExecute(St);
    CvxStmtDelete(St);
    return R;
  }
  // The relation of t, opened by a statement before or now.
  int16_t Relation() {
    const int16_t Open = CvxSessFindRltnHdl(Sess, u"t");
    return Open > 0 ? Open : CvxSessOpenTable(Sess, u"t", u"", 15, 0, 0);
  }
  // A cursor on t; 0 when it can't be had.
  int16_t Cursor() {
    if (FCursor > 0) return FCursor;
    if (const int16_t Rltn = Relation(); Rltn > 0) FCursor = CvxTableCreate(Rltn, u"c");
    return std::max<int16_t>(FCursor, 0);
  }

  int16_t Sess;
  bool Opened = false;

 protected:
  int16_t FCursor = 0;
};

}  // namespace CvxFlatApiTest
