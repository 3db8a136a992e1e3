/*
 * Checks the SQL function objects directly, building them from expressions without going through
 * the parser. The tests cover name lookup, result types, values, aggregation, the two text forms,
 * cloning, casts and the record number function. A function gets its arguments first, then Prepare
 * binds it to the context and settles its data type, and only then can it be evaluated. Aggregates
 * need ResetAggregations after Prepare and one CalcAggregations for each row; the row is chosen by
 * moving the Row position of the context's source.
 */
#include "engine/sql/CvxSqlFunctions.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/storage/CvxServices.h"
#include "engine/sql/tests/CvxSqlTestContext.h"
#include "testing/CvxTestRelation.h"
#include "platform/rtl/Unicode.h"

using CvxData::TCvxDataType;

namespace {

using TArgs = std::vector<std::function<std::unique_ptr<TCvxExpression>()>>;

// Gives a factory instead of an expression: a unique_ptr cannot be copied out of the initializer
// lists that hold the cases, a std::function can. Text is captured by value because the argument
// is usually a temporary that is gone when the factory runs.
std::function<std::unique_ptr<TCvxExpression>()> S(const std::u16string& Text) {
  return [Text] { return Lit(Text, ctString); };
}
// Typed by the decimal point: N(u"3") makes a ctLongInt literal, N(u"-2.5") a ctFloat one.
std::function<std::unique_ptr<TCvxExpression>()> N(const std::u16string& Text) {
  return [Text] { return Lit(Text, Text.find(u'.') == std::u16string::npos ? ctLongInt : ctFloat); };
}
std::function<std::unique_ptr<TCvxExpression>()> Null(int16_t ColumnType) {
  return [ColumnType] { return NullOf(ColumnType); };
}

// Calls each factory once, in order, so every built function owns fresh arguments. Prepare is left
// to the caller, because some tests look at the function before it.
std::unique_ptr<TSqlStdFunction> Build(TFunctionId Id, const TArgs& Args) {
  auto Func = std::make_unique<TSqlStdFunction>(Id);
  for (const auto& Arg : Args) Func->AddArgument(Arg());
  return Func;
}

// Needs a prepared function, since DataType is used to format and to release the value. The text
// is taken before DoneValue ends the value's life. A null shows as "<null>", which keeps it apart
// from an empty string.
std::u16string Evaluate(TCvxFunction& Func) {
  TCvxDataValue Result;
  TCvxDataType::InitValue(Result);
  Func.Calculate(Result);
  std::u16string Text = ValueText(Result, Func.DataType());
  Func.DataType()->DoneValue(Result);
  return Text;
}

// Several names can lead to one id, as now does to sftCurrent_Time. LIKELOWER has an id, yet the
// lookup by name must not find it.
TEST(SqlFunctionTable, FindsNamesInAnyCaseAndFirstRecordCounts) {
  EXPECT_EQ(FindSqlFunction(u"upper"), sftUpper);
  EXPECT_EQ(FindSqlFunction(u"Upper"), sftUpper);
  EXPECT_EQ(FindSqlFunction(u"LENGTH"), sftLen);
  EXPECT_EQ(FindSqlFunction(u"now"), sftCurrent_Time);
  EXPECT_EQ(FindSqlFunction(u"today"), sftCurrent_Date);
  EXPECT_EQ(FindSqlFunction(u"QUARTER"), sftNone);
  // Starts at -1, which no check below expects, so a lookup that left the limits unset would fail.
  int16_t Min = -1, Max = -1;
  EXPECT_EQ(FindFunction(u"ltrim", Min, Max), sftTrimLeading);
  EXPECT_EQ(Min, 1);
  EXPECT_EQ(Max, 2);
  EXPECT_EQ(FindFunction(u"NOW", Min, Max), sftCurrent_Time);
  EXPECT_EQ(Max, 0);
  EXPECT_EQ(FindFunction(u"LIKELOWER", Min, Max), sftNone);
  EXPECT_EQ(FindExtractField(u"weekdayname"), sftExtractWeekDayName);
  EXPECT_EQ(FindExtractField(u"QUARTER"), sftNone);
}

struct TScalarCase {
  TFunctionId Id;
  TArgs Args;
  std::u16string Expected;
};

// A null argument makes the result null, in SUBSTRING also when only the position is null.
// sftLikeLower gives the fixed start of a LIKE pattern: "ab%c" yields "ab", "a_b" yields "a", "%x"
// yields an empty text. With "!" as escape, "a!%b%" yields "a%b", because the escaped % counts as
// an ordinary character and the second one ends the prefix.
TEST(SqlStdFunction, EvaluatesScalarFunctions) {
  const std::vector<TScalarCase> Cases = {
      {sftUpper, {S(u"abc")}, u"ABC"},
      {sftLower, {S(u"AbC")}, u"abc"},
      {sftUpper, {Null(ctString)}, u"<null>"},
      {sftChar_Length, {S(u"abcd")}, u"4"},
      {sftLen, {S(u"ab")}, u"2"},
      {sftSubString, {S(u"abcdef"), N(u"3")}, u"cdef"},
      {sftSubString, {S(u"abcdef"), N(u"2"), N(u"3")}, u"bcd"},
      {sftSubString, {S(u"abcdef"), Null(ctLongInt)}, u"<null>"},
      {sftTrimBoth, {S(u"  a  ")}, u"a"},
      {sftTrimLeading, {S(u"xxaxx"), S(u"x")}, u"axx"},
      {sftTrimTrailing, {S(u"a  ")}, u"a"},
      {sftTrimLeading, {S(u"xxa"), S(u"x")}, u"a"},
      {sftAbs, {N(u"-2.5")}, u"2.5"},
      {sftExtractYear, {Null(ctDate)}, u"<null>"},
      {sftChr, {N(u"65")}, u"A"},
      {sftNTimes, {S(u"ab"), N(u"3")}, u"ababab"},
      {sftExchange, {S(u"abcb"), S(u"b"), S(u"x")}, u"axcx"},
      {sftLikeLower, {S(u"ab%c"), S(u"!")}, u"ab"},
      {sftLikeLower, {S(u"a!%b%"), S(u"!")}, u"a%b"},
      {sftLikeLower, {S(u"%x"), S(u"!")}, u""},
      {sftLikeLower, {S(u"a_b"), S(u"")}, u"a"},
  };
  TTestContext Context;
  for (const auto& Case : Cases) {
    auto Func = Build(Case.Id, Case.Args);
    Func->Prepare(Context, 0, {});
    EXPECT_EQ(Utf16ToUtf8(Evaluate(*Func)), Utf16ToUtf8(Case.Expected)) << Utf16ToUtf8(Func->SqlText());
  }
}

TEST(SqlStdFunction, LikeUpperBoundGetsMaximumFill) {
  TTestContext Context;
  auto Func = Build(sftLikeUpper, {[] { return Col(u"s"); }, S(u"")});
  // The column may be added after the function was built, because Col holds just the name; it has
  // to be there before Prepare.
  Context.Source.AddColumn(u"s", TCvxDataType::GetStringType(ctString, true, 10, u"", 6));
  Context.Source.Rows = {{u"ab%"}};
  Func->Prepare(Context, 0, {});
  // The expected text has three characters, the last one a zero. It is added as a character
  // because a string built from a literal pointer would end at the zero, and the comparison counts
  // it.
  EXPECT_EQ(Evaluate(*Func), std::u16string(u"ab") + u'\0');
}

// SUM widens a ctLongInt column to ctInt64, while AVG gives ctFloat even for integers. Column f is
// not nullable, yet SUM, MAX and FIRST over it are, whereas COUNT is not nullable even over the
// nullable s.
TEST(SqlStdFunction, TypesResults) {
  TTestContext Context;
  Context.Source.AddColumn(u"i", TCvxDataType::GetDataType(ctLongInt, true, 6));
  Context.Source.AddColumn(u"f", TCvxDataType::GetDataType(ctFloat, false, 6));
  Context.Source.AddColumn(u"s", TCvxDataType::GetStringType(ctString, true, 10, u"", 6));
  const struct {
    TFunctionId Id;
    std::u16string Column;
    TCvxColumnType Type;
    bool Nullable;
  } Cases[] = {
      {sftCount, u"s", ctLongInt, false}, {sftAvg, u"i", ctFloat, true},    {sftSum, u"i", ctInt64, true},
      {sftSum, u"f", ctFloat, true},      {sftMax, u"f", ctFloat, true},    {sftChar_Length, u"f", ctLongInt, false},
      {sftFloor, u"i", ctFloat, true},    {sftRandom, u"f", ctInt64, false}, {sftStr, u"f", ctString, false},
      {sftExtractWeekDayName, u"f", ctWideString, true}, {sftFirst, u"f", ctFloat, true},
  };
  for (const auto& Case : Cases) {
    TSqlStdFunction Func(Case.Id);
    Func.AddArgument(Col(Case.Column));
    // Prepare alone settles the type. No row is read, so a float column can stand as the argument
    // of CHAR_LENGTH here.
    Func.Prepare(Context, 0, {});
    EXPECT_EQ(Func.DataType()->ColumnType(), Case.Type) << Case.Id;
    EXPECT_EQ(Func.DataType()->Nullable(), Case.Nullable) << Case.Id;
  }
  // Summing a string column is refused in Prepare, before any row is seen.
  TSqlStdFunction Sum(sftSum);
  Sum.AddArgument(Col(u"s"));
  try {
    Sum.Prepare(Context, 0, {});
    ADD_FAILURE();
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 44);
    EXPECT_EQ(Utf16ToUtf8(E.Message()), "Type mismatch: SUM");
  }
}

// Prepare may run again on the same function, so it must not append the defaults a second time:
// STR grows from one argument to six and SUBSTRING from two to three, and both stay there.
TEST(SqlStdFunction, AppendsDefaultArgumentsOnce) {
  TTestContext Context;
  auto Str = Build(sftStr, {N(u"1.5")});
  Str->Prepare(Context, 0, {});
  Str->Prepare(Context, 0, {});
  EXPECT_EQ(Str->ArgumentCount(), 6);
  auto Sub = Build(sftSubString, {S(u"abc"), N(u"2")});
  Sub->Prepare(Context, 0, {});
  Sub->Prepare(Context, 0, {});
  EXPECT_EQ(Sub->ArgumentCount(), 3);
  EXPECT_EQ(Utf16ToUtf8(Sub->SqlText()), "SUBSTRING('abc' FROM 2 FOR -1)");
}

// Rows of x: 1, null, 5; aggregates over them and over no rows.
TEST(SqlStdFunction, AggregatesSkipNulls) {
  TTestContext Context;
  Context.Source.AddColumn(u"x", TCvxDataType::GetDataType(ctLongInt, true, 6));
  Context.Source.AddColumn(u"n", TCvxDataType::GetDataType(ctLongInt, true, 6));
  Context.Source.Rows = {{u"1", std::nullopt}, {std::nullopt, std::nullopt}, {u"5", std::nullopt}};
  const struct {
    TFunctionId Id;
    std::u16string Column;
    std::u16string AllRows;
    std::u16string NoRows;
  } Cases[] = {
      {sftCount, u"*", u"3", u"0"},        {sftCount, u"x", u"2", u"0"},       {sftSum, u"x", u"6", u"<null>"},
      {sftSum, u"n", u"<null>", u"<null>"}, {sftMax, u"x", u"5", u"<null>"},    {sftMin, u"x", u"1", u"<null>"},
      {sftMax, u"n", u"<null>", u"<null>"}, {sftAvg, u"x", u"3", u"<null>"},
  };
  for (const auto& Case : Cases) {
    TSqlStdFunction Func(Case.Id);
    // COUNT(*) is expressed as a count of the literal 1, which is not null in any row; so it
    // reaches 3 where COUNT(x) reaches 2.
    Func.AddArgument(Case.Column == u"*" ? TCvxExpression::CreateLiteral(u"1", ctLongInt) : Col(Case.Column));
    Func.Prepare(Context, 0, {});
    // Puts the accumulators in their starting state. Evaluating before the first row gives the
    // result for an empty set: 0 for COUNT, null for the others.
    Func.ResetAggregations();
    EXPECT_EQ(Utf16ToUtf8(Evaluate(Func)), Utf16ToUtf8(Case.NoRows)) << Case.Id;
    // Row is the position from which the column expressions read, so moving it is what feeds the
    // next value. AVG divides by the values that are not null: (1 + 5) / 2 = 3.
    for (Context.Source.Row = 0; Context.Source.Row < 3; ++Context.Source.Row) Func.CalcAggregations();
    EXPECT_EQ(Utf16ToUtf8(Evaluate(Func)), Utf16ToUtf8(Case.AllRows)) << Case.Id;
    // Evaluated a second time to show that reading the result leaves the accumulators unchanged.
    EXPECT_EQ(Utf16ToUtf8(Evaluate(Func)), Utf16ToUtf8(Case.AllRows)) << Case.Id;
  }
}

// The rows differ only in letter case. If a later value replaced an equal one, the result would be
// "ABC".
TEST(SqlStdFunction, MaxKeepsFirstOfEqualValues) {
  TTestContext Context;
  Context.Source.AddColumn(u"s", TCvxDataType::GetStringType(ctString, true, 10, u"CorvoDB", 6));
  Context.Source.Rows = {{u"abc"}, {u"ABC"}};
  TSqlStdFunction Max(sftMax);
  Max.AddArgument(Col(u"s"));
  Max.Prepare(Context, 0, {});
  Max.ResetAggregations();
  for (Context.Source.Row = 0; Context.Source.Row < 2; ++Context.Source.Row) Max.CalcAggregations();
  EXPECT_EQ(Utf16ToUtf8(Evaluate(Max)), "abc");
}

// Both texts are taken without Prepare, so no defaults appear and SUBSTRING with two arguments has
// no FOR part. The second form builds SUBSTRING from the right end: for 'abcdef' from 3 it keeps 6
// - 3 + 1 = 4 characters, "cdef", and a count then cuts that with LeftStr. COUNT of the literal 1
// is written as COUNT(*) only in SQL.
TEST(SqlStdFunction, WritesSqlAndLanguageText) {
  const struct {
    TFunctionId Id;
    TArgs Args;
    std::string Sql;
    std::string Cvp;
  } Cases[] = {
      {sftCount, {N(u"1")}, "COUNT(*)", "COUNT(1)"},
      {sftCount, {[] { return Col(u"x"); }}, "COUNT([x])", "COUNT(${x})"},
      {sftCeiling, {N(u"1.5")}, "CEILING(1.5)", "Ceil(1.5)"},
      {sftExtractWeekDay, {[] { return Col(u"d"); }}, "EXTRACT(WEEKDAY FROM [d])", "WeekDayNo(${d})"},
      {sftLen, {S(u"a")}, "CHAR_LENGTH('a')", "Length('a')"},
      {sftRound, {N(u"1.5"), N(u"2")}, "ROUND(1.5, 2)", "Round(1.5, 2)"},
      {sftSubString, {S(u"s"), N(u"2")}, "SUBSTRING('s' FROM 2)", "RightStr('s', Length('s') - 2 + 1)"},
      {sftSubString,
       {S(u"s"), N(u"2"), N(u"3")},
       "SUBSTRING('s' FROM 2 FOR 3)",
       "LeftStr(RightStr('s', Length('s') - 2 + 1),3)"},
      {sftTrimBoth, {S(u"s"), S(u"x")}, "TRIM(BOTH 'x' FROM 's')", "LTrim(RTrim('s', 'x'), 'x')"},
      {sftTrimLeading, {S(u"s"), S(u"x")}, "TRIM(LEADING 'x' FROM 's')", "LTrim('s', 'x')"},
      {sftTrimTrailing, {S(u"s"), S(u"x")}, "TRIM(TRAILING 'x' FROM 's')", "RTrim('s', 'x')"},
      {sftCurrent_Timestamp, {}, "CURRENT_TIMESTAMP", "CombineDateTime(Today, Now)"},
      {sftCurrent_Time, {}, "CURRENT_TIME", "Now"},
      {sftFillStr, {S(u"a"), S(u"b"), N(u"3")}, "FILLSTR('a', 'b', 3)", "FillStr('a', 'b', 3)"},
      {sftLikeLower, {S(u"a%"), S(u"!")}, "('a%', '!')", "('a%', '!')"},
  };
  for (const auto& Case : Cases) {
    auto Func = Build(Case.Id, Case.Args);
    EXPECT_EQ(Utf16ToUtf8(Func->SqlText()), Case.Sql);
    EXPECT_EQ(Utf16ToUtf8(Func->CvpText()), Case.Cvp);
  }
}

TEST(SqlStdFunction, CopyKeepsIdAndArgumentsButNotAccumulators) {
  TTestContext Context;
  auto Func = Build(sftUpper, {S(u"abc")});
  Func->Prepare(Context, 0, {});
  auto Copy = Func->Clone();
  EXPECT_TRUE(Copy->IsSyntacticallyEqual(*Func));
  // Same argument but another id, so equal arguments alone do not make two functions equal.
  EXPECT_FALSE(Build(sftLower, {S(u"abc")})->IsSyntacticallyEqual(*Func));
  // The copy is evaluated without a Prepare of its own, so it must take over what the original's
  // Prepare set up.
  EXPECT_EQ(Utf16ToUtf8(Evaluate(*Copy)), "ABC");
  auto Count = Build(sftCount, {N(u"1")});
  Count->Prepare(Context, 0, {});
  // Accumulators are not cloned even when the source was prepared, and resetting a clone without
  // them throws.
  EXPECT_THROW(Count->Clone()->ResetAggregations(), std::logic_error);
}

// The SQL type and the data type are passed in separately, so a test can pair one SQL type with a
// nullable or a not nullable target. FType is not owned; a clone points to the same data type.
class TTestTypeNode : public ICvxSqlDataTypeNode {
 public:
  TTestTypeNode(TCvxSqlType SqlType, int32_t Size, const TCvxDataType* Type)
      : FSqlType(SqlType), FSize(Size), FType(Type) {}
  TCvxSqlType SqlType() const override { return FSqlType; }
  int32_t Size() const override { return FSize; }
  const TCvxDataType* GetDataType() const override { return FType; }
  std::unique_ptr<ICvxSqlDataTypeNode> Clone() const override {
    return std::make_unique<TTestTypeNode>(FSqlType, FSize, FType);
  }

 private:
  TCvxSqlType FSqlType;
  int32_t FSize;
  const TCvxDataType* FType;
};

// Takes over the argument and wraps the type in a node owned by the function. Both are set before
// the caller runs Prepare.
std::unique_ptr<TSqlCastFunction> Cast(std::unique_ptr<TCvxExpression> Argument, TCvxSqlType SqlType, int32_t Size,
                                       const TCvxDataType* Type) {
  auto Func = std::make_unique<TSqlCastFunction>();
  Func->AddArgument(std::move(Argument));
  Func->SetTargetType(std::make_unique<TTestTypeNode>(SqlType, Size, Type));
  return Func;
}

// A text that is no number does not raise an error: "abc" gives null when the target is nullable
// and 0 when it is not. A null argument stays null for a nullable target, and 1.9 is rounded to 2.
TEST(SqlCastFunction, ConvertsAndTurnsFailuresIntoNullOrDefault) {
  TTestContext Context;
  const auto* Int = TCvxDataType::GetDataType(ctLongInt, true, 6);
  const auto* IntNotNull = TCvxDataType::GetDataType(ctLongInt, false, 6);
  const struct {
    std::unique_ptr<TCvxExpression> (*Argument)();
    const TCvxDataType* Target;
    std::string Expected;
  } Cases[] = {
      {[] { return Lit(u"1.9", ctFloat); }, Int, "2"},
      {[] { return Lit(u"42", ctString); }, Int, "42"},
      {[] { return Lit(u"abc", ctString); }, Int, "<null>"},
      {[] { return Lit(u"abc", ctString); }, IntNotNull, "0"},
      {[] { return NullOf(ctString); }, Int, "<null>"},
  };
  for (const auto& Case : Cases) {
    // The SQL type is the same for all cases; the nullability that decides between null and 0
    // comes from Case.Target alone.
    auto Func = Cast(Case.Argument(), sqlInteger, 0, Case.Target);
    Func->Prepare(Context, 0, {});
    EXPECT_EQ(Utf16ToUtf8(Evaluate(*Func)), Case.Expected) << Utf16ToUtf8(Func->SqlText());
  }
}

// The text is available without Prepare. The size is written for VARCHAR, and sqlDouble appears as
// DECIMAL.
TEST(SqlCastFunction, WritesTypeNamesAndRejectsImpossibleCasts) {
  TTestContext Context;
  Context.Source.AddColumn(u"x", TCvxDataType::GetDataType(ctBoolean, true, 6));
  auto Varchar = Cast(Col(u"x"), sqlVarChar, 20, TCvxDataType::GetStringType(ctString, true, 20, u"", 6));
  EXPECT_EQ(Utf16ToUtf8(Varchar->SqlText()), "CAST([x] AS VARCHAR(20))");
  auto Float = Cast(Col(u"x"), sqlDouble, 0, TCvxDataType::GetDataType(ctFloat, true, 6));
  EXPECT_EQ(Utf16ToUtf8(Float->SqlText()), "CAST([x] AS DECIMAL)");
  // Boolean to Date has no conversion at all, so Prepare refuses it for the types alone, unlike a
  // value that fails to convert during evaluation.
  auto Date = Cast(Col(u"x"), sqlDate, 0, TCvxDataType::GetDataType(ctDate, true, 6));
  try {
    Date->Prepare(Context, 0, {});
    ADD_FAILURE();
  } catch (const ESqlCommand& E) {
    EXPECT_EQ(E.Code(), 44);
    EXPECT_EQ(Utf16ToUtf8(E.Message()), "Type mismatch: Boolean->Date");
  }
}

// Lets a test set the next record number directly, without inserting records.
class TNumberedRelation : public TTestRelation {
 public:
  using TTestRelation::TTestRelation;
  int32_t ReadNextRecordId() override { return NextRecordId; }
  int32_t NextRecordId = 1;
};

TEST(SqlCurrentRecordIdFunction, AnswersTheLastRecordNumber) {
  // Declared before the table, which is given its address, so that it is destroyed after the
  // table.
  TCvxServices Services{3};
  TNumberedRelation Table(&Services, u"t", 6);
  TTestContext Context;
  Context.Relations = {{u"t", &Table}};
  TSqlCurrentRecordIdFunction Func;
  // The column expression serves as the table name here: it is looked up in Context.Relations, and
  // the source has no column t.
  Func.AddArgument(Col(u"t"));
  Func.Prepare(Context, 0, {});
  EXPECT_EQ(Func.DataType()->ColumnType(), ctLongInt);
  EXPECT_FALSE(Func.DataType()->Nullable());
  EXPECT_EQ(Utf16ToUtf8(Evaluate(Func)), "0");
  // Changed after Prepare on purpose: the number is read at evaluation, not stored. The answer is
  // the next number less one, so 18 gives 17, and the initial 1 gives 0 for a table without
  // records.
  Table.NextRecordId = 18;
  EXPECT_EQ(Utf16ToUtf8(Evaluate(Func)), "17");
  EXPECT_EQ(Utf16ToUtf8(Func.SqlText()), "CURRENTRECORDID(t)");
  EXPECT_EQ(Utf16ToUtf8(Func.CvpText()), "CurrentRecordId(t)");
  Func.Prepare(Context, 0, {});
  EXPECT_EQ(Utf16ToUtf8(Evaluate(Func)), "17");

  // A missing table is reported by Prepare, before any evaluation.
  TSqlCurrentRecordIdFunction Unknown;
  Unknown.AddArgument(Col(u"u"));
  try {
    Unknown.Prepare(Context, 0, {});
    ADD_FAILURE();
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 88);
    EXPECT_EQ(Utf16ToUtf8(E.Message()), "Table \"u\" not found");
  }
}

}  // namespace
