// A prepared query's parameter set through the interface to null, to a text
// its number type does not read, or to a number beyond its column's range:
// each call answers a code (a refusal with its message), never a thrown
// exception, the query answers the rows of the query with the value written
// in, and the statement goes on working for the next value.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/access/tests/CvxFlatApiTestUtil.h"
#include "engine/foundation/CvxData.h"

namespace {

using namespace CvxFlatApiTest;

struct TColumnKind {
  const char16_t* Sql;
  int16_t ParamType;
  int32_t ParamSpec;
  const char16_t* Text;  // a text the parameter's type does not read as a value of it
  const char16_t* Beyond;  // a value beyond the column's range, as the parameter's text
  const char16_t* BeyondLiteral;
  bool IsText;
};

const TColumnKind Kinds[] = {
    {u"BYTE", ctByte, 0, u"abc", u"300", u"300", false},
    {u"SMALLINT", ctInt16, 0, u"abc", u"70000", u"70000", false},
    {u"INTEGER", ctLongInt, 0, u"abc", u"9999999999", u"9999999999", false},
    {u"BIGINT", ctInt64, 0, u"abc", u"99999999999999999999", u"99999999999999999999", false},
    {u"VARCHAR(10)", ctString, 10, nullptr, u"abcdefghijklmnop", u"'abcdefghijklmnop'", true},
    {u"DOUBLE", ctFloat, 0, u"abc", u"1e300", u"1e300", false},
    {u"FLOAT(0)", ctFloat, 0, u"abc", u"-1e300", u"-1e300", false},
    {u"REAL(6)", ctFloat, 6, u"abc", u"1e300", u"1e300", false},
};

const char16_t* const Forms[] = {u"n = $",       u"n < $",     u"n >= $",           u"n BETWEEN $ AND 4",
                                 u"n IN ($, 2)", u"n <> $",    u"n >= $ AND n <= $"};

std::u16string Replace(std::u16string Text, const std::u16string& What, const std::u16string& By) {
  for (size_t At = Text.find(What); At != std::u16string::npos; At = Text.find(What, At + By.size()))
    Text.replace(At, What.size(), By);
  return Text;
}

class FlatApiParamValue : public ::testing::Test {
 protected:
  int32_t Run(const std::u16string& Sql) {
    const int16_t St = CvxSessCreateStatement(Db.Sess);
    EXPECT_EQ(CvxStmtSetSqlText(St, Sql.c_str()), 0) << LastError(Db.Sess);
    EXPECT_EQ(CvxStmtPrepare(St, 0), 0) << LastError(Db.Sess);
    const int32_t R = CvxStmtExecute(St);
    EXPECT_GE(R, 0) << Utf16ToUtf8(Sql) << ": " << LastError(Db.Sess);
    CvxStmtDelete(St);
    return R;
  }
  // The result's records as bytes, sorted, or the error.
  std::vector<std::string> Rows(int16_t St) {
    const int32_t R = CvxStmtExecute(St);
    if (R < 0) return {"error " + std::to_string(R) + ": " + LastError(Db.Sess)};
    const int16_t T = CvxStmtCreateResultTableHdl(St);
    if (T <= 0) return {"no result: " + LastError(Db.Sess)};
    std::vector<std::string> Out;
    const int16_t Size = CvxTableGetRecordSize(T);
    for (int32_t r = CvxTableFirst(T); r >= 0; r = CvxTableMoveBy(T, 1)) {
      std::string Record(static_cast<size_t>(Size), '\0');
      EXPECT_EQ(CvxTableGetRecord(T, reinterpret_cast<uint8_t*>(Record.data()), Size), 0);
      Out.push_back(Record);
    }
    EXPECT_EQ(CvxTableDelete(T), 0);
    std::sort(Out.begin(), Out.end());
    return Out;
  }
  std::vector<std::string> Literal(const std::u16string& Sql) {
    const int16_t St = CvxSessCreateStatement(Db.Sess);
    std::vector<std::string> Out = {"not prepared: " + LastError(Db.Sess)};
    if (CvxStmtSetSqlText(St, Sql.c_str()) == 0 && CvxStmtPrepare(St, 0) == 0) Out = Rows(St);
    CvxStmtDelete(St);
    return Out;
  }
  TApiDatabase Db{TTempMedium::Memory};
};

bool IsError(const std::vector<std::string>& Rows) {
  return Rows.size() == 1 && (Rows[0].rfind("error ", 0) == 0 || Rows[0].rfind("not prepared", 0) == 0);
}

// Every column kind, NOT NULL and nullable, indexed and not, under the forms
// of comparison, with the parameter set to null, a text and a value beyond
// the range: a refusal with a message, or the written query's rows (or an
// error where it fails too); then an ordinary value answers its rows.
TEST_F(FlatApiParamValue, OddValuesAnswerAsTheWrittenQueryAndTheStatementGoesOn) {
  for (size_t K = 0; K < std::size(Kinds); ++K) {
    const TColumnKind& Kind = Kinds[K];
    for (int NotNull = 0; NotNull < 2; ++NotNull)
      for (int Indexed = 0; Indexed < 2; ++Indexed) {
        const std::u16string Table =
            u"t" + U(std::to_string(K)) + (NotNull ? u"n" : u"u") + (Indexed ? u"i" : u"s");
        ASSERT_EQ(Run(u"CREATE TABLE " + Table + u" (k INTEGER, n " + Kind.Sql + (NotNull ? u" NOT NULL)" : u")")), 0);
        if (Indexed) {
          ASSERT_EQ(Run(u"CREATE INDEX " + Table + u"i ON " + Table + u" (n)"), 0);
        }
        for (int Row = 1; Row <= 5; ++Row) {
          const std::u16string Digit = U(std::to_string(Row));
          ASSERT_EQ(Run(u"INSERT INTO " + Table + u" VALUES (" + Digit + u", " +
                        (Kind.IsText ? u"'" + Digit + u"'" : Digit) + u")"),
                    1);
        }
        if (!NotNull) {
          ASSERT_EQ(Run(u"INSERT INTO " + Table + u" VALUES (6, NULL)"), 1);
        }
        for (const char16_t* Form : Forms) {
          const std::u16string Select = u"SELECT k FROM " + Table + u" WHERE ";
          const std::u16string Where = Kind.IsText ? Replace(Form, u"4", u"'4'") : std::u16string(Form);
          const std::string Context = Utf16ToUtf8(Table + u" WHERE " + Where);
          const int16_t St = CvxSessCreateStatement(Db.Sess);
          ASSERT_GT(St, 0);
          ASSERT_EQ(CvxStmtSetSqlText(St, (Select + Replace(Where, u"$", u":a")).c_str()), 0) << LastError(Db.Sess);
          ASSERT_EQ(CvxStmtAddParam(St, u"a", Kind.ParamType, Kind.ParamSpec), 0);
          ASSERT_EQ(CvxStmtPrepare(St, 0), 0) << Context << ": " << LastError(Db.Sess);
          struct TValue {
            const char16_t* Literal;
            const char16_t* Param;  // nil: null
          };
          std::vector<TValue> Values = {{u"NULL", nullptr}, {Kind.BeyondLiteral, Kind.Beyond}};
          if (Kind.Text) Values.push_back({Kind.Text, Kind.Text});
          for (const TValue& Value : Values) {
            const std::string Case = Context + " with " + Utf16ToUtf8(Value.Literal);
            const int16_t Set = CvxStmtSetParam(St, u"a", Value.Param, Value.Param ? 0 : -1);
            if (Set < 0) {
              EXPECT_NE(Value.Param, nullptr) << Case << ": " << LastError(Db.Sess);
              int16_t Code = 0;
              TCvxChar Message[512] = {};
              CvxSessGetLastError(Db.Sess, &Code, Message, 511);
              EXPECT_NE(Code, 0) << Case;
              EXPECT_NE(Message[0], 0) << Case;
            } else {
              EXPECT_EQ(Set, 0) << Case;
              const auto Expected = Literal(Select + Replace(Where, u"$", Value.Literal));
              const auto Got = Rows(St);
              if (IsError(Expected)) {
                EXPECT_TRUE(IsError(Got)) << Case << ": " << Got.size() << " rows";
              } else {
                EXPECT_EQ(Got, Expected) << Case << ": " << (IsError(Got) ? Got[0] : "");
              }
            }
            ASSERT_EQ(CvxStmtSetParam(St, u"a", u"3", 0), 0) << Case << ": " << LastError(Db.Sess);
            EXPECT_EQ(Rows(St), Literal(Select + Replace(Where, u"$", Kind.IsText ? u"'3'" : u"3"))) << Case;
          }
          EXPECT_EQ(CvxStmtDelete(St), 0);
        }
      }
  }
}

}  // namespace
