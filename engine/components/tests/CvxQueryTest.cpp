// The query component over a real directory database: grouped counts, a
// parameter of every type against rows counted by hand, statements without
// a result, SQL errors with their position, the master link, and the
// parameter list's parsing of quoted literals.
#include <gtest/gtest.h>

#include <map>

#include "CvxComponentTestUtil.h"
#include "engine/components/CvxQuery.h"
#include "engine/foundation/CvxDateTime.h"
#include "platform/rtl/Unicode.h"

using namespace CvxComponentTest;

namespace {

// Builds a closed query on the test database, one vector element per SQL line. The name Query1
// matters: the error for an empty text is expected to start with it.
std::unique_ptr<TCvxQuery> MakeQuery(TJokeDb& D, const std::vector<std::u16string>& Lines) {
  auto Q = std::make_unique<TCvxQuery>();
  Q->Name = "Query1";
  Q->SetDatabaseName(D.Db.DatabaseName());
  Q->SetSQL(Lines);
  return Q;
}

// Arguments are year, month, day. The result is the RTL day count, so the expected values below go
// through the same conversion as the stored ones.
int32_t RtlDays(int32_t Y, int32_t M, int32_t D) { return DaysToRtlDays(PackedDateToDays(EncodePackedDate(Y, M, D))); }

// A table with one column of every parameter type, three rows.
std::unique_ptr<TCvxTable> TypedTable(TJokeDb& D) {
  auto T = D.Table(u"Typed");
  auto& F = T->FieldDefsCvx();
  F.Add(u"S", CvxDataSet::dtString, 20);
  F.Add(u"W", CvxDataSet::dtWideString, 20);
  F.Add(u"I", CvxDataSet::dtInteger);
  F.Add(u"H", CvxDataSet::dtSmallInt);
  F.Add(u"B", CvxDataSet::dtByte);
  F.Add(u"L", CvxDataSet::dtLargeInt);
  F.Add(u"F", CvxDataSet::dtFloat);
  F.Add(u"O", CvxDataSet::dtBoolean);
  F.Add(u"D", CvxDataSet::dtDate);
  F.Add(u"T", CvxDataSet::dtTime).SetPrecision(4);  // milliseconds
  F.Add(u"X", CvxDataSet::dtDateTime);
  T->CreateTable();
  T->Open();
  // Every value depends on the row number i, so the matches of a condition can be worked out by
  // hand. Row 2, for instance, holds s2, 200, -2, 2.5 and the only true boolean.
  for (int32_t i = 1; i <= 3; ++i) {
    T->Append();
    T->FieldByName(u"S").SetAsString(u"s" + Utf8ToUtf16(std::to_string(i)));
    T->FieldByName(u"W").SetAsString(u"ű" + Utf8ToUtf16(std::to_string(i)));
    T->FieldByName(u"I").SetAsInteger(100 * i);
    T->FieldByName(u"H").SetAsInteger(-i);
    T->FieldByName(u"B").SetAsInteger(i);
    // Even row 1 exceeds 32 bits, so a large integer cut to 32 bits on its way would no longer
    // match. Row 3 holds 15000000000.
    T->FieldByName(u"L").SetAsLargeInt(int64_t{5000000000} * i);
    T->FieldByName(u"F").SetAsFloat(1.25 * i);
    T->FieldByName(u"O").SetAsBoolean(i == 2);
    // Month and day both move with the row: 16 January, 17 February and 18 March 2020.
    int32_t Date = RtlDays(2020, i, 15 + i);
    // SetData takes a pointer to the field's raw value, so the variable's type must fit the
    // column: int32_t for a date or a time, double for a date-time.
    T->FieldByName(u"D").SetData(&Date);
    // Milliseconds since midnight: row 1 is 11:30:45.007, row 2 is 12:30:45.014, row 3 is
    // 13:30:45.021. The odd milliseconds would be lost with a coarser precision than the 4 set
    // above.
    int32_t Time = (10 + i) * 3600000 + 30 * 60000 + 45 * 1000 + 7 * i;
    T->FieldByName(u"T").SetData(&Time);
    // A date-time is one count of milliseconds: the day number times 86400000 plus the time of
    // day. The sum needs a double, as it is far beyond 32 bits.
    double Stamp = double(RtlDays(2021, 3, i)) * 86400000.0 + Time;
    T->FieldByName(u"X").SetData(&Stamp);
    T->Post();
  }
  return T;
}

}  // namespace

TEST(CvxQuery, CountsJokesPerCategoryWithGroupBy) {
  TJokeDb D;
  auto T = D.Jokes(10);
  T->Close();
  auto Q = MakeQuery(D, {u"SELECT Category,  COUNT(Category)", u"FROM Datas", u"WHERE Title > ''",
                         u"GROUP BY Category"});
  Q->Open();
  EXPECT_EQ(Q->RecordCount(), 3);
  std::map<int32_t, int32_t> Counts;
  // Column 0 is the category and column 1 its count. A category returned twice would overwrite its
  // own entry here, which is why the record count is checked first.
  for (Q->First(); !Q->Eof(); Q->Next()) Counts[Q->Fields().Items(0).AsInteger()] = Q->Fields().Items(1).AsInteger();
  // Jokes 1..10 in category i % 3: 0 has 3, 1 has 4, 2 has 3.
  EXPECT_EQ(Counts, (std::map<int32_t, int32_t>{{0, 3}, {1, 4}, {2, 3}}));
  // Open without a call to Prepare leaves nothing prepared behind: the statement handle is already
  // released while the result is still open and readable.
  EXPECT_FALSE(Q->Prepared());
  EXPECT_EQ(Q->StmtHandle(), 0);
}

// Each case: a condition on one column with one parameter set by its typed
// setter, and the rows that match counted by hand.
struct TParamCase {
  const char* Name;
  const char16_t* Condition;
  // Receives the parameter P that the query made from its text. A setter fixes the type along with
  // the value, so the two cases without a fitting setter write DataType and Value themselves.
  std::function<void(TParam&)> Set;
  int32_t Rows;
};

TEST(CvxQuery, ParametersOfEveryTypeSelectTheRowsCountedByHand) {
  TJokeDb D;
  TypedTable(D)->Close();
  // Two rows worked out: I > 100 passes 200 and 300, so 2. The last case compares T with 12:00:00,
  // and only row 1 at 11:30:45.007 lies before it, so 1.
  const TParamCase Cases[] = {
      {"string", u"S = :P", [](TParam& P) { P.SetAsString(u"s2"); }, 1},
      {"wide string", u"W >= :P", [](TParam& P) { P.SetAsWideString(u"ű2"); }, 2},
      {"integer", u"I > :P", [](TParam& P) { P.SetAsInteger(100); }, 2},
      {"small integer", u"H < :P", [](TParam& P) { P.SetAsSmallInt(-1); }, 2},
      {"large integer", u"L = :P", [](TParam& P) { P.SetAsLargeInt(15000000000); }, 1},
      {"float", u"F >= :P", [](TParam& P) { P.SetAsFloat(2.5); }, 2},
      {"currency", u"F = :P", [](TParam& P) { P.SetAsCurrency(3.75); }, 1},
      {"boolean", u"O = :P", [](TParam& P) { P.SetAsBoolean(true); }, 1},
      {"date", u"D = :P", [](TParam& P) { P.SetAsDate(RtlDays(2020, 2, 17)); }, 1},
      {"time with milliseconds", u"T = :P",
       [](TParam& P) { P.SetAsTime(12 * 3600000 + 30 * 60000 + 45 * 1000 + 14); }, 1},
      {"date and time", u"X = :P",
       [](TParam& P) { P.SetAsDateTime({RtlDays(2021, 3, 3), 13 * 3600000 + 30 * 60000 + 45 * 1000 + 21}); }, 1},
      {"date-time without time part", u"D <= :P",
       [](TParam& P) { P.DataType = ftDateTime; P.Value = TDateTimeValue{RtlDays(2020, 2, 17), 0}; }, 2},
      {"date-time without date part", u"T < :P",
       [](TParam& P) { P.DataType = ftDateTime; P.Value = TDateTimeValue{0, 12 * 3600000}; }, 1},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    auto Q = MakeQuery(D, {u"SELECT * FROM Typed", std::u16string(u"WHERE ") + C.Condition});
    // The parameter list is filled when the text is set, before anything is opened. The assertion
    // stops the test here if P was not found, since the next line needs it.
    ASSERT_EQ(Q->Params().Count(), 1);
    C.Set(Q->ParamByName(u"P"));
    Q->Open();
    EXPECT_EQ(Q->RecordCount(), C.Rows);
  }
}

TEST(CvxQuery, NullParameterMatchesNothingAndChangingSqlKeepsValuesByName) {
  TJokeDb D;
  D.Jokes(6)->Close();
  auto Q = MakeQuery(D, {u"SELECT * FROM Datas WHERE Category = :Cat"});
  Q->ParamByName(u"Cat").SetAsInteger(1);
  Q->Open();
  // Category is i % 3, so among jokes 1 to 6 only 1 and 4 match.
  EXPECT_EQ(Q->RecordCount(), 2);
  // A new text closes the open query and rebuilds the parameter list. Cat is in both texts and
  // keeps its 1, while T is new and has to be set before the next Open.
  Q->SetSQL({u"SELECT * FROM Datas WHERE Category = :Cat OR Title = :T"});
  EXPECT_FALSE(Q->Active());
  ASSERT_EQ(Q->Params().Count(), 2);
  // Integer parameters are held as int64_t whatever the width of the setter, and std::get throws
  // if the value holds another type.
  EXPECT_EQ(std::get<int64_t>(Q->ParamByName(u"Cat").Value), 1);
  Q->ParamByName(u"T").SetAsString(u"Joke 3");
  Q->Open();
  // Jokes 1 and 4 come through the category and Joke 3 through its title.
  EXPECT_EQ(Q->RecordCount(), 3);
  Q->Close();
  // A cleared parameter is sent as null. In SQL a comparison with null is not true, so neither
  // side of the OR can pass a row and the result is empty instead of unfiltered.
  Q->ParamByName(u"Cat").Clear();
  Q->ParamByName(u"T").Clear();
  Q->Open();
  EXPECT_EQ(Q->RecordCount(), 0);
}

TEST(CvxQuery, ExecSqlReportsRowsAndOpenWithoutResultRaises) {
  TJokeDb D;
  D.Jokes(9)->Close();
  auto Q = MakeQuery(D, {u"UPDATE Datas SET Title = :T WHERE Category = :C"});
  Q->ParamByName(u"T").SetAsWideString(u"Új");
  Q->ParamByName(u"C").SetAsInteger(2);
  Q->ExecSQL();
  // Jokes 2, 5 and 8 of the nine have category 2.
  EXPECT_EQ(Q->RowsAffected(), 3);
  EXPECT_EQ(Q->StmtHandle(), 0);
  // An UPDATE produces no rows to browse, so Open raises its own exception type, which a caller
  // can tell apart from an SQL error.
  EXPECT_THROW(Q->Open(), ENoResultSet);
  // A second query counts the changed rows independently of what RowsAffected reported.
  auto Check = MakeQuery(D, {u"SELECT * FROM Datas WHERE Title = 'Új'"});
  Check->Open();
  EXPECT_EQ(Check->RecordCount(), 3);
  Check->Close();
  // An empty list of lines leaves no text at all. This is caught with a message of the component's
  // own, prefixed with the query's name.
  Q->SetSQL({});
  try {
    Q->ExecSQL();
    FAIL() << "no error for an empty text";
  } catch (const EDatabaseError& E) {
    EXPECT_STREQ(E.what(), "Query1: The SQL statement contains no text");
  }
}

TEST(CvxQuery, SyntaxErrorNamesRowColumnAndExcerpt) {
  TJokeDb D;
  D.Jokes(1)->Close();
  auto Q = MakeQuery(D, {u"SELECT *", u"FROM Datas WHERE WHERE"});
  try {
    Q->Open();
    FAIL() << "no error";
  } catch (const ECorvoSQLError& E) {
    EXPECT_EQ(E.CvxError, -59);
    // Rows count from 1 over the lines given to SetSQL, so the doubled WHERE in the second element
    // is reported as row 2.
    EXPECT_EQ(E.ErrorRow(), 2);
    EXPECT_GT(E.ErrorCol(), 1);
    const std::string M = E.what();
    EXPECT_NE(M.find("row 2"), std::string::npos) << M;
    // The excerpt of the faulty SQL begins on a new line of the message, after a CR LF pair.
    EXPECT_NE(M.find("\r\nFROM Datas"), std::string::npos) << M;
  }
  // A failed Open must clean up after itself: no statement handle stays allocated and the query
  // stays closed.
  EXPECT_EQ(Q->StmtHandle(), 0);
  EXPECT_FALSE(Q->Active());
}

TEST(CvxQuery, RequestLiveFalseGivesAReadOnlyResult) {
  TJokeDb D;
  D.Jokes(3)->Close();
  auto Q = MakeQuery(D, {u"SELECT * FROM Datas"});
  Q->SetRequestLive(false);
  Q->Open();
  EXPECT_FALSE(Q->CanModify());
  // The refusal comes from Edit itself, before any field is touched or posted.
  EXPECT_THROW(Q->Edit(), EDatabaseError);
}

TEST(CvxQuery, PreparedQueryReopensWithNewValues) {
  TJokeDb D;
  D.Jokes(9)->Close();
  auto Q = MakeQuery(D, {u"SELECT * FROM Datas WHERE Category = :C"});
  Q->ParamByName(u"C").SetAsInteger(0);
  Q->Prepare();
  EXPECT_TRUE(Q->Prepared());
  Q->Open();
  // Jokes 3, 6 and 9 have category 0.
  EXPECT_EQ(Q->RecordCount(), 3);
  Q->Close();
  // Close drops the preparation as well, even one asked for by an explicit Prepare.
  EXPECT_FALSE(Q->Prepared());
}

TEST(CvxQuery, DetailTakesUnboundParametersFromTheMaster) {
  TJokeDb D;
  auto Master = D.Table(u"Cats");
  Master->FieldDefsCvx().Add(u"Category", CvxDataSet::dtInteger);
  Master->CreateTable();
  Master->Open();
  // Categories 0, 1 and 2 occur among the ten jokes with 3, 4 and 3 rows. Category 7 has none and
  // serves as the master row with an empty detail.
  for (int32_t C : {0, 1, 2, 7}) {
    Master->Append();
    Master->FieldByName(u"Category").SetAsInteger(C);
    Master->Post();
  }
  D.Jokes(10)->Close();
  TDataSource Source;
  Source.SetDataSet(Master.get());
  // The parameter is named like the master's field and is never set by hand. That lets it take its
  // value from the master's current record.
  auto Q = MakeQuery(D, {u"SELECT * FROM Datas WHERE Category = :Category"});
  Q->SetDataSource(&Source);
  Master->First();
  Q->Open();
  EXPECT_EQ(Q->RecordCount(), 3);
  // Moving the master is enough: the detail runs again with the new category without any call on
  // Q.
  Master->Next();
  EXPECT_EQ(Q->RecordCount(), 4);
  Master->Last();
  EXPECT_EQ(Q->RecordCount(), 0);
  // This source leads back to the query itself. Such a link would make the query its own master,
  // so it is refused when set.
  TDataSource Own;
  Own.SetDataSet(Q.get());
  EXPECT_THROW(Q->SetDataSource(&Own), EDatabaseError);
}

TEST(CvxQuery, ProviderExecutionNumbersPlaceholdersOutsideLiterals) {
  TJokeDb D;
  D.Jokes(6)->Close();
  auto Q = MakeQuery(D, {u"SELECT * FROM Datas"});
  TParams Given;
  Given.CreateParam(ftWideString, u"a", ptInput).SetAsWideString(u"Is it? 'yes'");
  Given.CreateParam(ftInteger, u"b", ptInput).SetAsInteger(1);
  // The parameters are bound by position: the first ? takes a, the second takes b. The ? in
  // 'what?' belongs to a literal and the one inside the first value is data, so neither counts.
  // Jokes 1 and 4 have category 1, which gives 2 rows.
  const int32_t Rows =
      Q->PSExecuteStatement(u"UPDATE Datas SET Title = ? WHERE Category = ? AND Title <> 'what?'", Given);
  EXPECT_EQ(Rows, 2);
  // The statement runs beside the query's own text and parameters and must leave both as they
  // were. SQLW closes each line with a line feed, hence the one at the end.
  EXPECT_EQ(Q->SQLW(), u"SELECT * FROM Datas\n");
  EXPECT_EQ(Q->Params().Count(), 0);
  // Inside an SQL literal a quote is written twice, so the three quotes at the end are one doubled
  // quote and the closing one.
  auto Check = MakeQuery(D, {u"SELECT * FROM Datas WHERE Title = 'Is it? ''yes'''"});
  Check->Open();
  EXPECT_EQ(Check->RecordCount(), 2);
}

struct TParseCase {
  const char16_t* Sql;
  const char16_t* Parsed;
  std::vector<std::u16string> Names;
};

TEST(TParams, ParseSqlSkipsQuotedLiteralsAndNames) {
  // The fourth case has two placeholders but one name: names match without regard to case and the
  // first spelling stays. In the last, a doubled colon outside quotes becomes a single one and a
  // colon with no name after it stays as text.
  const TParseCase Cases[] = {
      {u"a = :x AND b = :y", u"a = ? AND b = ?", {u"x", u"y"}},
      {u"a = ':x' AND b = \":y\"", u"a = ':x' AND b = \":y\"", {}},
      {u"a = 'it''s :no' AND c = :Yes", u"a = 'it''s :no' AND c = ?", {u"Yes"}},
      {u"t = '10::30' AND :x = :X", u"t = '10::30' AND ? = ?", {u"x"}},
      {u"a::b :", u"a:b :", {}},
  };
  for (const auto& C : Cases) {
    TParams P;
    EXPECT_EQ(P.ParseSQL(C.Sql, true), C.Parsed);
    std::vector<std::u16string> Names;
    for (int32_t i = 0; i < P.Count(); ++i) Names.push_back(P[i].Name);
    EXPECT_EQ(Names, C.Names);
  }
  // N is the running number, passed by reference: it starts at 0, each replaced placeholder takes
  // the current value and raises it. Quoted text of both kinds is skipped, also across the doubled
  // quote in 'a''?', so two are replaced and N ends at 2.
  int32_t N = 0;
  EXPECT_EQ(NumberPlaceholders(u"? '?' \"?\" 'a''?' ?", u"P", N), u":P0 '?' \"?\" 'a''?' :P1");
  EXPECT_EQ(N, 2);
}

TEST(CvxQuery, BlobParameterStoresItsBytesUnchanged) {
  TJokeDb D;
  auto T = D.Jokes(0);
  T->Close();
  // The length is given because the bytes start with a zero, where a plain C string would end. The
  // byte ff is not valid UTF-8, so a detour through text would show up as a difference.
  const std::string Bytes("\0\x01\xff picture \0 end", 16);
  auto Q = MakeQuery(D, {u"INSERT INTO Datas (Title, Picture) VALUES (:T, :B)"});
  Q->ParamByName(u"T").SetAsWideString(u"képes");
  Q->ParamByName(u"B").SetAsBlob(Bytes);
  Q->ExecSQL();
  EXPECT_EQ(Q->RowsAffected(), 1);
  T->Open();
  ASSERT_EQ(T->RecordCount(), 1);
  EXPECT_EQ(T->FieldByName(u"Picture").AsBytes(), Bytes);
}

TEST(CvxQuery, StatisticsWindowCountsJokesPerCategory) {
  TJokeDb D;
  auto T = D.Table();
  T->FieldDefsCvx().Add(u"TIP", CvxDataSet::dtString, 30);
  T->FieldDefsCvx().Add(u"Title", CvxDataSet::dtWideString, 40);
  T->CreateTable();
  T->Open();
  const char16_t* Tips[] = {u"Szőke nős", u"Rendőrös", u"", u"Szőke nős", u"Móricka", u"Rendőrös", u"Szőke nős"};
  for (const char16_t* Tip : Tips) {
    T->Append();
    // The empty entry leaves TIP null instead of storing an empty string. The condition TIP > ''
    // drops that row, so six of the seven jokes are counted in three groups.
    if (*Tip) T->FieldByName(u"TIP").SetAsString(Tip);
    T->FieldByName(u"Title").SetAsString(u"x");
    T->Post();
  }
  T->Close();
  auto Q = std::make_unique<TCvxQuery>();
  Q->SetDatabaseName(D.Db.DatabaseName());
  Q->SetRequestLive(true);
  // The text is built line by line through the SQL list and the query opened by SetActive, a
  // second way in beside SetSQL and Open.
  Q->SQL().Add(u"SELECT TIP,  COUNT(TIP)");
  Q->SQL().Add(u"FROM Datas");
  Q->SQL().Add(u"WHERE TIP > ''");
  Q->SQL().Add(u"GROUP BY TIP");
  Q->SetActive(true);
  EXPECT_EQ(Q->RecordCount(), 3);
  std::map<std::u16string, int32_t> Counts;
  for (Q->First(); !Q->Eof(); Q->Next()) Counts[Q->Fields().Items(0).AsString()] = Q->Fields().Items(1).AsInteger();
  EXPECT_EQ(Counts, (std::map<std::u16string, int32_t>{{u"Móricka", 1}, {u"Rendőrös", 2}, {u"Szőke nős", 3}}));
}
