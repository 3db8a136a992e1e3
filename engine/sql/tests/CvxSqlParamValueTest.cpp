// A prepared query's parameter set to null, to a text its number type does
// not read, or to a number beyond its column's range: the query answers the
// rows the query with that value written in answers, or the statement
// refuses with a code and a message, and it goes on working for the next
// value. Nothing is thrown out of the statement.
#include "engine/sql/tests/CvxSqlExecTestDb.h"

#include "engine/foundation/CvxDataString.h"

namespace {

struct TColumnKind {
  const char* Sql;
  int8_t ParamType;
  int32_t ParamSpec;
  const char* Low;   // below every stored value
  const char* High;  // above every stored value
  const char* Text;  // a text the parameter's type does not read as a value of it
  const char* Beyond;  // a value beyond the column's range
  bool IsText;
};

const TColumnKind Kinds[] = {
    {"BYTE", ctByte, 0, "0", "100", "abc", "300", false},
    {"SMALLINT", ctInt16, 0, "-100", "100", "abc", "70000", false},
    {"INTEGER", ctLongInt, 0, "-100", "100", "abc", "9999999999", false},
    {"BIGINT", ctInt64, 0, "-100", "100", "abc", "99999999999999999999", false},
    {"VARCHAR(10)", ctString, 10, "'0'", "'9'", nullptr, "'abcdefghijklmnop'", true},
    {"DOUBLE", ctFloat, 0, "-100", "100", "abc", "1e300", false},
    {"DOUBLE PRECISION", ctFloat, 0, "-100", "100", "abc", "-1e300", false},
    {"FLOAT(0)", ctFloat, 0, "-100", "100", "abc", "1e300", false},
    {"REAL(6)", ctFloat, 6, "-100", "100", "abc", "1e300", false},
    {"DECIMAL(12)", ctFloat, 12, "-100", "100", "abc", "-1e300", false},
};

// The conditions, "$" standing for the parameter.
const char* const Forms[] = {
    "n = $", "n < $", "n <= $", "n > $", "n >= $", "n <> $", "n BETWEEN $ AND @H", "n BETWEEN @L AND $",
    "n IN ($, 2)", "n >= $ AND n < $ + 10", "n >= $ AND n <= $",
};

std::string Replace(std::string Text, const std::string& What, const std::string& By) {
  for (size_t At = Text.find(What); At != std::string::npos; At = Text.find(What, At + By.size()))
    Text.replace(At, What.size(), By);
  return Text;
}

class SqlParamValue : public ::testing::Test {
 protected:
  // One table per column kind, NOT NULL or nullable, with an index on n or
  // without: k 1 to 5 with n the same, and a row with n null where allowed.
  void SetUp() override {
    for (size_t K = 0; K < std::size(Kinds); ++K)
      for (int NotNull = 0; NotNull < 2; ++NotNull)
        for (int Indexed = 0; Indexed < 2; ++Indexed) {
          const std::string Name = TableName(K, NotNull != 0, Indexed != 0);
          ASSERT_EQ(Db.Run("CREATE TABLE " + Name + " (k INTEGER, n " + Kinds[K].Sql + (NotNull ? " NOT NULL)" : ")")),
                    0)
              << Db.Error();
          if (Indexed) {
            ASSERT_EQ(Db.Run("CREATE INDEX " + Name + "i ON " + Name + " (n)"), 0) << Db.Error();
          }
          for (int Row = 1; Row <= 5; ++Row) {
            const std::string N = Kinds[K].IsText ? "'" + std::to_string(Row) + "'" : std::to_string(Row);
            ASSERT_EQ(Db.Run("INSERT INTO " + Name + " VALUES (" + std::to_string(Row) + ", " + N + ")"), 1)
                << Db.Error();
          }
          if (!NotNull) {
            ASSERT_EQ(Db.Run("INSERT INTO " + Name + " VALUES (6, NULL)"), 1) << Db.Error();
          }
        }
  }
  static std::string TableName(size_t Kind, bool NotNull, bool Indexed) {
    return "t" + std::to_string(Kind) + (NotNull ? "n" : "u") + (Indexed ? "i" : "s");
  }
  static std::string Condition(const TColumnKind& Kind, const char* Form) {
    return Replace(Replace(Form, "@L", Kind.Low), "@H", Kind.High);
  }
  // The rows of the query with Literal written for the parameter, or its error.
  TRows Literal(const std::string& Table, const std::string& Where, const std::string& Literal) {
    return Sorted(Db.Query("SELECT k FROM " + Table + " WHERE " + Replace(Where, "$", Literal)));
  }
  TRows Answer(TCvxStatement& Statement) {
    const int32_t R = Statement.Execute();
    if (R < 0) return {"error " + std::to_string(R) + ": " + Db.Error()};
    TCvxRelation* Result = Db.Catalog->GetRelation(Statement.ResultRltnIdx());
    return Result ? Sorted(TSqlTestDb::ReadRows(*Result, Statement.ResultIndexNo())) : TRows{"no result"};
  }
  TSqlTestDb Db;
};

bool IsError(const TRows& Rows) { return Rows.size() == 1 && Rows[0].rfind("error ", 0) == 0; }

// Every column kind, NOT NULL and nullable, indexed and not, under every
// form of comparison, with the parameter set to null, to a text its number
// type does not read and to a value beyond the column's range: the rows of
// the query with the value written in, or a refusal of the value with a
// message, or an error of the run with a message where the written query
// fails too; each time followed by an ordinary value, whose rows are those
// of its written query.
TEST_F(SqlParamValue, OddValuesAnswerAsTheWrittenQueryAndTheStatementGoesOn) {
  for (size_t K = 0; K < std::size(Kinds); ++K) {
    const TColumnKind& Kind = Kinds[K];
    const std::string Three = Kind.IsText ? "'3'" : "3";
    const char16_t* ThreeParam = u"3";
    for (int NotNull = 0; NotNull < 2; ++NotNull)
      for (int Indexed = 0; Indexed < 2; ++Indexed)
        for (const char* Form : Forms) {
          const std::string Table = TableName(K, NotNull != 0, Indexed != 0);
          const std::string Where = Condition(Kind, Form);
          if (Kind.IsText && std::string(Form).find('+') != std::string::npos) continue;
          const std::string Context = Table + " WHERE " + Where;
          TCvxStatement Statement(Db.Catalog);
          Statement.RequestedCursorType = tctStatic;
          ASSERT_EQ(Statement.SetText(Utf8ToUtf16("SELECT k FROM " + Table + " WHERE " + Replace(Where, "$", ":a"))),
                    0)
              << Context << ": " << Db.Error();
          ASSERT_EQ(Statement.AddParameter(u"a", Kind.ParamType, Kind.ParamSpec), 0);
          ASSERT_EQ(Statement.Prepare(), 0) << Context << ": " << Db.Error();
          struct TValue {
            const char* Literal;  // as written in the query
            const char16_t* Param;  // as given to the parameter; nil: null
          };
          std::vector<TValue> Values = {{"NULL", nullptr}};
          const std::u16string Beyond = Utf8ToUtf16(Replace(Kind.Beyond, "'", ""));
          const std::u16string Text = Kind.Text ? Utf8ToUtf16(Kind.Text) : std::u16string();
          if (Kind.Text) Values.push_back({Kind.Text, Text.c_str()});
          Values.push_back({Kind.Beyond, Beyond.c_str()});
          for (const TValue& Value : Values) {
            const std::string Case = Context + " with " + Value.Literal;
            try {
              const int16_t Set = Statement.SetParamValue(u"a", Value.Param, Value.Param ? 0 : -1);
              if (Set < 0) {
                // Only a value the parameter's type cannot hold is refused.
                EXPECT_NE(Value.Param, nullptr) << Case;
                EXPECT_FALSE(Db.Error().empty()) << Case;
              } else {
                const TRows Expected = Literal(Table, Where, Value.Literal);
                const TRows Got = Answer(Statement);
                if (IsError(Expected)) {
                  EXPECT_TRUE(IsError(Got)) << Case << ": " << (Got.empty() ? "" : Got[0]);
                } else {
                  EXPECT_EQ(Got, Expected) << Case;
                }
              }
              ASSERT_EQ(Statement.SetParamValue(u"a", ThreeParam, 0), 0) << Case << ": " << Db.Error();
              EXPECT_EQ(Answer(Statement), Literal(Table, Where, Three)) << Case << ", then 3";
            } catch (const std::exception& E) {
              ADD_FAILURE() << Case << ": thrown " << E.what();
            }
          }
        }
  }
}

// A value of a text type given to a number parameter, or null to one, by
// the typed setter, as the procedural language gives its variables: set,
// or refused with a code and a message; the next value is set.
TEST_F(SqlParamValue, TypedValuesOfAnotherTypeAreSetOrRefused) {
  for (size_t K = 0; K < std::size(Kinds); ++K) {
    const TColumnKind& Kind = Kinds[K];
    const std::string Table = TableName(K, true, true);
    TCvxStatement Statement(Db.Catalog);
    Statement.RequestedCursorType = tctStatic;
    ASSERT_EQ(Statement.SetText(Utf8ToUtf16("SELECT k FROM " + Table + " WHERE n = :a")), 0) << Db.Error();
    ASSERT_EQ(Statement.AddParameter(u"a", Kind.ParamType, Kind.ParamSpec), 0);
    ASSERT_EQ(Statement.Prepare(), 0) << Db.Error();
    for (const int8_t TextType : {ctString, ctWideString})
      for (const char16_t* Text : {u"abc", u"2", static_cast<const char16_t*>(nullptr)}) {
        const std::string Case = Table + " with " + (Text ? Utf16ToUtf8(Text) : "null") + " of type " +
                                 std::to_string(TextType);
        const auto* Type = CvxData::TCvxDataType::GetStringType(TextType, true, 20, u"", 6);
        TCvxDataValue Value;
        CvxData::TCvxDataType::InitValue(Value);
        if (Text)
          Type->SetWideString(Value, Text);
        else
          Type->SetNull(Value);
        try {
          const int16_t Set = Statement.SetParamValue(u"a", Value, Type);
          if (Set < 0) {
            EXPECT_FALSE(Db.Error().empty()) << Case;
          } else {
            const std::string Literal = !Text ? "NULL" : Kind.IsText ? "'" + Utf16ToUtf8(Text) + "'" : Utf16ToUtf8(Text);
            const TRows Expected = Literal == "abc" ? TRows{} : Sorted(Db.Query("SELECT k FROM " + Table +
                                                                                " WHERE n = " + Literal));
            const TRows Got = Answer(Statement);
            if (IsError(Expected) || Literal == "abc") {
              EXPECT_TRUE(Got == Expected || IsError(Got)) << Case;
            } else {
              EXPECT_EQ(Got, Expected) << Case;
            }
          }
          ASSERT_EQ(Statement.SetParamValue(u"a", u"3", 0), 0) << Case << ": " << Db.Error();
          EXPECT_EQ(Answer(Statement), TRows{"3"}) << Case << ", then 3";
        } catch (const std::exception& E) {
          ADD_FAILURE() << Case << ": thrown " << E.what();
        }
        Type->DoneValue(Value);
      }
  }
}

// A parameter written into a NOT NULL column takes null, and the write is
// refused as the written NULL is, with the column's message; the next value
// is written. A nullable column takes the null.
TEST_F(SqlParamValue, NullIntoANotNullColumnIsRefusedByTheWrite) {
  for (size_t K = 0; K < std::size(Kinds); ++K)
    for (const bool NotNull : {true, false}) {
      const std::string Table = TableName(K, NotNull, true);
      TCvxStatement Insert(Db.Catalog);
      ASSERT_EQ(Insert.SetText(Utf8ToUtf16("INSERT INTO " + Table + " VALUES (7, :a)")), 0) << Db.Error();
      ASSERT_EQ(Insert.AddParameter(u"a", Kinds[K].ParamType, Kinds[K].ParamSpec), 0);
      ASSERT_EQ(Insert.Prepare(), 0) << Db.Error();
      const int32_t Written = Db.Run("INSERT INTO " + Table + " VALUES (8, NULL)");
      EXPECT_EQ(Written, NotNull ? -60 : 1) << Table;
      const std::string WrittenError = NotNull ? Db.Error() : "";
      try {
        ASSERT_EQ(Insert.SetParamValue(u"a", nullptr, -1), 0) << Table << ": " << Db.Error();
        EXPECT_EQ(Insert.Execute(), Written) << Table;
        if (NotNull) {
          EXPECT_EQ(Db.Error(), WrittenError) << Table;
        }
        ASSERT_EQ(Insert.SetParamValue(u"a", u"4", 0), 0) << Table << ": " << Db.Error();
        EXPECT_EQ(Insert.Execute(), 1) << Table << ": " << Db.Error();
      } catch (const std::exception& E) {
        ADD_FAILURE() << Table << ": thrown " << E.what();
      }
      const TRows Expected = NotNull ? TRows{"7"} : TRows{"7", "7", "8"};
      EXPECT_EQ(Sorted(Db.Query("SELECT k FROM " + Table + " WHERE k > 6")), Expected) << Table;
    }
}

}  // namespace
