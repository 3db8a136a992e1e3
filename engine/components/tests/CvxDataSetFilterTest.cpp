// Filters, locate, lookup, the record search, selections, replacing and
// expressions of the data set over a real table, against rows counted by
// hand: twelve jokes "Joke 1" ... "Joke 12" in category i % 3.
#include <gtest/gtest.h>

#include "CvxComponentTestUtil.h"
#include "engine/foundation/CvxDateTime.h"
#include "platform/rtl/Unicode.h"

using namespace CvxComponentTest;

namespace {

// Converted to UTF-8 so that failures print readable text.
std::string Title(TCvxDataSet& T) { return Utf16ToUtf8(T.FieldByName(u"Title").AsString()); }

// Counts by visiting each record, independently of RecordCount, so the two can be checked against
// each other. It moves the cursor and leaves it at the end.
int32_t Walk(TCvxDataSet& T) {
  int32_t N = 0;
  for (T.First(); !T.Eof(); T.Next()) ++N;
  return N;
}

// A new database for each test, with Id equal to the joke's number. D must be declared before T:
// it creates T and has to outlive it.
struct TJokes : ::testing::Test {
  TJokeDb D;
  std::unique_ptr<TCvxTable> T = D.Jokes(12);
};

}  // namespace

struct TFilterCase {
  const char16_t* Filter;
  TFilterOptions Options;
  int32_t Rows;
};

TEST_F(TJokes, FilterTextSelectsTheRowsCountedByHand) {
  // Category 1 holds jokes 1, 4, 7 and 10. Outside it and above 6 are 8, 9, 11 and 12. An empty
  // text lets all twelve through.
  const TFilterCase Cases[] = {
      {u"Category = 1", 0, 4},
      {u"Category <> 1 AND Id > 6", 0, 4},
      {u"Title = 'Joke 3'", 0, 1},
      {u"Title = 'joke 3'", foCaseInsensitive, 1},
      {u"Title = 'Joke 3' OR Title = 'Joke 4'", foNoPartialCompare, 2},
      {u"", 0, 12},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(Utf16ToUtf8(C.Filter));
    // Switched off first, so that the new options and text have no effect until filtering is
    // turned on again.
    T->SetFiltered(false);
    T->SetFilterOptions(C.Options);
    T->SetFilterText(C.Filter);
    EXPECT_EQ(Walk(*T), 12) << "not filtered yet";
    T->SetFiltered(true);
    EXPECT_EQ(Walk(*T), C.Rows);
    EXPECT_EQ(T->RecordCount(), C.Rows);
  }
  // The incremental method gives the same rows.
  T->SetFiltered(false);
  T->FilterMethod = tfeIncremental;
  T->SetFilterText(u"Category = 1 AND Id < 8");
  T->SetFiltered(true);
  // Jokes 1, 4 and 7; joke 10 fails the second condition.
  EXPECT_EQ(Walk(*T), 3);
  T->FilterMethod = tfeDefault;
  // Changing the text of a filtered set applies it at once; reopening keeps it.
  T->SetFilterText(u"Category = 0");
  EXPECT_EQ(Walk(*T), 4);
  T->Close();
  T->Open();
  EXPECT_EQ(Walk(*T), 4);
  T->SetFiltered(false);
  EXPECT_EQ(Walk(*T), 12);
}

TEST_F(TJokes, FilterTextAndHandlerTogether) {
  T->SetFilterText(u"Category = 1");
  // A record must pass both: the text leaves 1, 4, 7 and 10, and the handler then drops 1 and 4.
  T->SetOnFilterRecord([](TDataSet& S, bool& Accept) { Accept = S.FieldByName(u"Id").AsInteger() > 5; });
  T->SetFiltered(true);
  EXPECT_EQ(Walk(*T), 2);  // 7 and 10
  EXPECT_EQ(T->RecordCount(), 2);
}

// Fields is a list separated by semicolons, with Values in the same order.
struct TLocateCase {
  const char* Name;
  std::u16string Fields;
  std::vector<TParamValue> Values;
  TLocateOptions Options;
  const char* Found;  // nullptr: not found
};

TEST_F(TJokes, LocateFindsTheFirstMatchAndQuotesEveryValue) {
  // The partial key "Joke 1" also fits jokes 10 to 12, and the first match wins. The values with
  // quotes would match rows if they were read as part of the condition; as plain data they match
  // none.
  const TLocateCase Cases[] = {
      {"integer", u"Category", {int64_t{2}}, 0, "Joke 2"},
      {"two fields", u"Category;Title", {int64_t{1}, std::u16string(u"Joke 7")}, 0, "Joke 7"},
      {"partial key", u"Title", {std::u16string(u"Joke 1")}, loPartialKey, "Joke 1"},
      {"case", u"Title", {std::u16string(u"JOKE 11")}, loCaseInsensitive, "Joke 11"},
      {"null", u"Title", {std::monostate{}}, 0, nullptr},
      {"quote in the value", u"Title", {std::u16string(u"x' or Title <> 'y")}, 0, nullptr},
      {"quote in a partial key", u"Title", {std::u16string(u"x' or Title <> '")}, loPartialKey, nullptr},
      {"double quote", u"Title", {std::u16string(u"Joke \" or 1=1")}, 0, nullptr},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    T->First();
    // Starts at Joke 6, which no case looks for. Finding it afterwards shows that a failed search
    // left the cursor alone.
    T->MoveBy(5);
    const bool Found = T->Locate(C.Fields, C.Values, C.Options);
    EXPECT_EQ(Found, C.Found != nullptr);
    EXPECT_EQ(Title(*T), C.Found ? C.Found : "Joke 6");
  }
}

TEST_F(TJokes, LocateRefusesANumberKeyThatIsNoNumber) {
  T->First();
  // A key that is not a whole number raises an error instead of answering "not found", which keeps
  // the two outcomes apart. Spaces around a number are accepted, as the last search shows.
  for (const TParamValue& Bad : {TParamValue(std::u16string(u"1 or 1=1")), TParamValue(std::u16string(u"2)")),
                                 TParamValue(1.5)})
    EXPECT_THROW(T->Locate(u"Category", {Bad}, 0), EDatabaseError);
  EXPECT_TRUE(T->Locate(u"Category", {std::u16string(u" 2 ")}, 0));
  EXPECT_EQ(Title(*T), "Joke 2");
}

TEST_F(TJokes, LookupAnswersTheResultFieldsOfTheMatch) {
  T->First();
  // The results come in the order of the requested field list, with integers as int64_t. Without a
  // match the result is empty, not a list of nulls.
  const auto R = T->Lookup(u"Category;Title", {int64_t{0}, std::u16string(u"Joke 9")}, u"Id;Title");
  ASSERT_EQ(R.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(R[0]), 9);
  EXPECT_EQ(std::get<std::u16string>(R[1]), u"Joke 9");
  EXPECT_TRUE(T->Lookup(u"Title", {std::u16string(u"none")}, u"Id").empty());
}

TEST_F(TJokes, FindWalksTheFilterWithoutFiltering) {
  T->SetFilterText(u"Category = 2");
  std::vector<std::string> Seen;
  // The filter text guides these searches although Filtered stays off; the full walk at the end
  // still sees twelve records.
  for (bool F = T->FindFirst(); F; F = T->FindNext()) Seen.push_back(Title(*T));
  EXPECT_EQ(Seen, (std::vector<std::string>{"Joke 2", "Joke 5", "Joke 8", "Joke 11"}));
  EXPECT_TRUE(T->FindLast());
  EXPECT_EQ(Title(*T), "Joke 11");
  EXPECT_TRUE(T->FindPrior());
  EXPECT_EQ(Title(*T), "Joke 8");
  EXPECT_EQ(Walk(*T), 12);
}

TEST_F(TJokes, SelectionsAddRemoveAndIntersect) {
  T->AddToSelection(u"Category = 1");
  T->AddToSelection(3);
  // Traced by Id: the marks are 1, 3, 4, 7 and 10. This removes 10, the next call removes 4, and
  // the intersection with Id below 7 drops 7, leaving 1 and 3.
  T->RemoveFromSelection(u"Id > 9");
  T->RemoveFromSelection(4);
  EXPECT_TRUE(T->IsSelected(1));
  EXPECT_FALSE(T->IsSelected(4));
  EXPECT_TRUE(T->IsSelected(3));
  T->IntersectSelection(u"Id < 7");
  std::vector<int32_t> Marked;
  for (int32_t i = 1; i <= 12; ++i)
    if (T->IsSelected(i)) Marked.push_back(i);
  EXPECT_EQ(Marked, (std::vector<int32_t>{1, 3}));
  T->ClearSelection();
  EXPECT_FALSE(T->IsSelected(1));
}

TEST_F(TJokes, ReplaceSetsTheMatchingRecordsAndChecksItsLists) {
  // Returns the number of changed records. The comma inside the quoted value must not split the
  // value list.
  EXPECT_EQ(T->Replace(u"Category = 1", u"Title", u"'Egy, kettő'"), 4);
  T->SetFilterText(u"Title = 'Egy, kettő'");
  T->SetFiltered(true);
  EXPECT_EQ(Walk(*T), 4);
  T->SetFiltered(false);
  // Two fields but one value: the lists must have equal length.
  EXPECT_THROW(T->Replace(u"Category = 1", u"Title,Category", u"'x'"), EDatabaseError);
  EXPECT_THROW(T->Replace(u"Category = = 1", u"Title", u"'x'"), EDatabaseError);
  T->SetFilterText(u"Title = 'x'");
  T->SetFiltered(true);
  // No title became 'x', so neither refused call changed a record before failing.
  EXPECT_EQ(Walk(*T), 0);
}

TEST_F(TJokes, ExpressionsAndConditionsOfTheCurrentRecord) {
  T->First();
  T->MoveBy(4);  // Joke 5, category 2
  // The flat interface evaluates without the cursor's record so far: only
  // values of the expression itself are checked here.
  const TParamValue V = T->CalcExpression(u"1.5 * 2");
  // Checked with ASSERT because std::get throws when the variant holds another type.
  ASSERT_TRUE(std::holds_alternative<double>(V)) << V.index();
  EXPECT_DOUBLE_EQ(std::get<double>(V), 3.0);
  const TParamValue S = T->CalcExpression(u"'ab' + 'ő'");
  ASSERT_TRUE(std::holds_alternative<std::u16string>(S)) << S.index();
  EXPECT_EQ(std::get<std::u16string>(S), u"abő");
  EXPECT_THROW(T->CalcExpression(u"Category *"), ECorvoDBExpressionError);
  EXPECT_THROW(T->IsConditionValid(u"Category = = 2"), EDatabaseError);
}

TEST_F(TJokes, DeleteAllWithAFilterTextDeletesOnlyItsRecords) {
  T->AddToSelection(u"Category = 2");  // marks left over must not widen the delete
  T->SetFilterText(u"Category = 1");
  T->SetFiltered(true);
  T->DeleteAll();
  // The filter is still on, so no row is left to show; without it eight of the twelve remain.
  EXPECT_EQ(Walk(*T), 0);
  T->SetFiltered(false);
  EXPECT_EQ(Walk(*T), 8);
  T->SetFilterText(u"Category = 2");
  T->DeleteAll();  // not filtered: the filter text still chooses the records
  EXPECT_EQ(Walk(*T), 4);
  for (T->First(); !T->Eof(); T->Next()) EXPECT_EQ(T->FieldByName(u"Category").AsInteger(), 0);
  // With no text there is no condition left, so all remaining records go.
  T->SetFilterText(u"");
  T->DeleteAll();
  EXPECT_TRUE(T->IsEmpty());
}

// Field names the column of table Typed whose definition decides the form of the literal.
struct TLiteralCase {
  const char* Name;
  const char16_t* Field;
  TParamValue Value;
  const char16_t* Literal;  // nullptr: refused
};

TEST(CvxDataSetLiterals, ValuesBecomeLiteralsOfTheColumnTypeOrAreRefused) {
  TJokeDb D;
  auto T = D.Table(u"Typed");
  auto& F = T->FieldDefsCvx();
  F.Add(u"S", CvxDataSet::dtString, 20);
  F.Add(u"I", CvxDataSet::dtInteger);
  F.Add(u"L", CvxDataSet::dtLargeInt);
  F.Add(u"F", CvxDataSet::dtFloat);
  F.Add(u"O", CvxDataSet::dtBoolean);
  F.Add(u"D", CvxDataSet::dtDate);
  // Two time columns that differ only in precision: at 2 the literal ends with the minutes, at 4
  // it goes down to milliseconds.
  F.Add(u"T2", CvxDataSet::dtTime).SetPrecision(2);
  F.Add(u"T4", CvxDataSet::dtTime).SetPrecision(4);
  F.Add(u"X", CvxDataSet::dtDateTime);
  T->CreateTable();
  T->Open();
  const int32_t Day = DaysToRtlDays(PackedDateToDays(EncodePackedDate(2021, 8, 1)));
  // Milliseconds since midnight for 13:05:09.007, which is 47109007.
  const int32_t Time = ((13 * 60 + 5) * 60 + 9) * 1000 + 7;
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it survives only if it stays a
  // 64-bit integer. 1e30 exceeds that integer range and 1e400 the range of a double; both are
  // refused, not clipped.
  const TLiteralCase Cases[] = {
      {"text", u"S", std::u16string(u"it's"), u"'it''s'"},
      {"text of a number", u"S", int64_t{12}, u"'12'"},
      {"integer", u"I", int64_t{-42}, u"-42"},
      {"integer text", u"I", std::u16string(u" 17 "), u"17"},
      {"integer text with more", u"I", std::u16string(u"17 or 1=1"), nullptr},
      {"fraction for an integer", u"I", 1.5, nullptr},
      {"large", u"L", int64_t{9007199254740993}, u"9007199254740993"},
      {"too large", u"L", 1e30, nullptr},
      {"float", u"F", 2.25, u"2.25"},
      {"float text", u"F", std::u16string(u"1e400"), nullptr},
      {"boolean", u"O", true, u"True"},
      {"boolean text", u"O", std::u16string(u"false"), u"False"},
      {"date", u"D", TDateTimeValue{Day, 0}, u"01.08.2021"},
      {"date from text", u"D", std::u16string(u"1.8.2021"), nullptr},
      {"time of precision 2", u"T2", TDateTimeValue{0, Time}, u"13:05"},
      {"time of precision 4", u"T4", TDateTimeValue{0, Time}, u"13:05:09.007"},
      {"date and time", u"X", TDateTimeValue{Day, Time}, u"01.08.2021_13:05:09.007"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // The definition is taken from the table by name, so each value is converted for the type and
    // precision declared above.
    TCvxFieldDef& Def = T->FieldDefsCvx().FieldByName(C.Field);
    if (C.Literal) EXPECT_EQ(T->ValueToLiteral(C.Value, Def), C.Literal);
    else EXPECT_THROW(T->ValueToLiteral(C.Value, Def), EDatabaseError);
  }
}

TEST_F(TJokes, LocateWithAFilterHandlerFindsOnlyRecordsItAccepts) {
  T->SetOnFilterRecord([](TDataSet& S, bool& Accept) { Accept = S.FieldByName(u"Id").AsInteger() > 5; });
  T->SetFiltered(true);
  // Jokes 1 and 4 match first but the handler rejects them, so the search goes on to 7.
  EXPECT_TRUE(T->Locate(u"Category", {int64_t{1}}, 0));
  EXPECT_EQ(Title(*T), "Joke 7");
  // Joke 4 exists but is filtered out: it counts as not found and the cursor stays.
  EXPECT_FALSE(T->Locate(u"Title", {std::u16string(u"Joke 4")}, 0));
  EXPECT_EQ(Title(*T), "Joke 7");
  EXPECT_EQ(Walk(*T), 7);
}
