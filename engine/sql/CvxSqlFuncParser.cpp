/*
 * Turns the call syntax of functions and CASE into syntax nodes by recursive descent over the
 * parser's current token. ReadSqlFunction looks the name up and picks either a rule for calls with
 * keywords inside the brackets or the general comma-separated one. Each rule starts on the name
 * and leaves the token after the construct as the current one, so the surrounding rule can go on.
 * Arguments are stored in the order the evaluation reads them, which may differ from the order in
 * the text.
 */
#include "engine/sql/CvxSqlFuncParser.h"

#include "platform/rtl/Format.h"

using CvxData::TCvxDataType;

namespace {

// The literal " " of the language's WideString type.
std::unique_ptr<TCvxExpression> BlankLiteral() {
  const TCvxDataType* Type = TCvxDataType::GetCorvoPLDataType(ctWideString);
  TCvxDataValue Value;
  TCvxDataType::InitValue(Value);
  Type->SetWideString(Value, u" ");
  auto Literal = TCvxExpression::CreateLiteral(Value, Type);
  Type->DoneValue(Value);
  return Literal;
}

}  // namespace

// Only kinds with their own syntax get a rule of their own. LTRIM maps straight to sftTrimLeading
// and so takes the general path with commas, while TRIM goes to ReadTrim.
std::unique_ptr<TSqlStdFunction> TSqlFunctionCallReader::ReadSqlFunction() {
  int16_t MinArgs = 0, MaxArgs = 0;
  const TFunctionId Id = FindFunction(FParser.LastTokenString, MinArgs, MaxArgs);
  switch (Id) {
    case sftExtract: return ReadExtract();
    case sftSubString: return ReadSubString();
    case sftTrim: return ReadTrim();
    case sftCast: return ReadCast();
    case sftCurrentRecordId: return ReadCurrentRecordId();
    default: return ReadGeneralCall(Id, MinArgs, MaxArgs);
  }
}

std::unique_ptr<TSqlStdFunction> TSqlFunctionCallReader::ReadGeneralCall(TFunctionId Id, int16_t MinArgs,
                                                                         int16_t MaxArgs) {
  auto Node = std::make_unique<TSqlStdFunction>(Id);
  FParser.NextToken();
  // Without "(" the call has no arguments; a "(" that follows is left to the
  // surrounding rule.
  if (MaxArgs <= 0 || FParser.LastTokenType != sqltLeftParenthesis) return Node;
  FParser.NextToken();
  // COUNT(*) is stored as COUNT of the literal 1, which is not null in any row, so every row
  // counts.
  if (Id == sftCount && FParser.LastTokenType == sqltAsterisk) {
    Node->AddArgument(TCvxExpression::CreateLiteral(u"1", ctLongInt));
    FParser.NextToken();
    FParser.Expect(sqltRightParenthesis);
    return Node;
  }
  Node->AddArgument(ReadExpression());
  while (FParser.LastTokenType == sqltComma) {
    FParser.NextToken();
    // The limit is tested before the next argument is read: with a maximum of 2 and two arguments
    // held, 2 + 1 > 2 raises.
    if (Node->ArgumentCount() + 1 > MaxArgs) FParser.RaiseUnexpected(sqltRightParenthesis);
    Node->AddArgument(ReadExpression());
  }
  FParser.CheckToken(sqltRightParenthesis);
  // The bracket is checked but not yet consumed, so too few arguments are reported at the bracket.
  // EXCHANGE(A, B) holds 2 of 3 and raises here.
  if (Node->ArgumentCount() < MinArgs) FParser.RaiseUnexpected(sqltComma);
  FParser.NextToken();
  return Node;
}

std::unique_ptr<TSqlStdFunction> TSqlFunctionCallReader::ReadExtract() {
  FParser.NextToken();
  FParser.Expect(sqltLeftParenthesis);
  FParser.CheckToken(sqltIdentifier);
  const TFunctionId Id = FindExtractField(FParser.LastTokenString);
  if (Id == sftNone) FParser.RaiseUnknownIdentifier(FParser.LastTokenString);
  // The node takes the field's own kind, such as sftExtractYear for YEAR, and keeps the date as
  // its only argument.
  auto Node = std::make_unique<TSqlStdFunction>(Id);
  FParser.NextToken();
  FParser.Expect(sqltFrom);
  Node->AddArgument(ReadExpression());
  FParser.Expect(sqltRightParenthesis);
  return Node;
}

std::unique_ptr<TSqlStdFunction> TSqlFunctionCallReader::ReadSubString() {
  auto Node = std::make_unique<TSqlStdFunction>(sftSubString);
  FParser.NextToken();
  FParser.Expect(sqltLeftParenthesis);
  Node->AddArgument(ReadExpression());
  FParser.Expect(sqltFrom);
  Node->AddArgument(ReadExpression());
  // FOR may be left out; the node then has two arguments, and its Prepare adds the third.
  if (FParser.LastTokenType == sqltFor) {
    FParser.NextToken();
    Node->AddArgument(ReadExpression());
  } else if (FParser.LastTokenType != sqltRightParenthesis) {
    FParser.RaiseUnexpected(sqltFor);
  }
  FParser.Expect(sqltRightParenthesis);
  return Node;
}

std::unique_ptr<TSqlStdFunction> TSqlFunctionCallReader::ReadTrim() {
  FParser.NextToken();
  FParser.Expect(sqltLeftParenthesis);
  TFunctionId Id = sftTrimBoth;
  if (FParser.LastTokenType == sqltLeading) Id = sftTrimLeading;
  if (FParser.LastTokenType == sqltTrailing) Id = sftTrimTrailing;
  // Without a mode word, TRIM(X) keeps the kind sftTrimBoth and a single argument; Prepare
  // supplies the trim string.
  const bool HasMode = FParser.LastTokenType == sqltBoth || FParser.LastTokenType == sqltLeading ||
                       FParser.LastTokenType == sqltTrailing;
  auto Node = std::make_unique<TSqlStdFunction>(Id);
  if (!HasMode) {
    Node->AddArgument(ReadExpression());
    FParser.Expect(sqltRightParenthesis);
    return Node;
  }
  FParser.NextToken();
  // Only a string token starts a trim string here. With anything else a blank is taken, and FROM
  // has to follow the mode at once.
  auto TrimString = FParser.LastTokenType == sqltString ? ReadExpression() : BlankLiteral();
  FParser.Expect(sqltFrom);
  // The text goes in as argument 0 and the trim string as argument 1, the reverse of the written
  // order, because the evaluation reads them that way.
  Node->AddArgument(ReadExpression());
  Node->AddArgument(std::move(TrimString));
  FParser.Expect(sqltRightParenthesis);
  return Node;
}

std::unique_ptr<TSqlStdFunction> TSqlFunctionCallReader::ReadCast() {
  auto Node = std::make_unique<TSqlCastFunction>();
  FParser.NextToken();
  FParser.Expect(sqltLeftParenthesis);
  Node->AddArgument(ReadExpression());
  FParser.Expect(sqltAs);
  Node->SetTargetType(ReadDataType());
  FParser.Expect(sqltRightParenthesis);
  return Node;
}

std::unique_ptr<TSqlStdFunction> TSqlFunctionCallReader::ReadCurrentRecordId() {
  auto Node = std::make_unique<TSqlCurrentRecordIdFunction>();
  FParser.NextToken();
  FParser.Expect(sqltLeftParenthesis);
  auto Argument = ReadExpression();
  // A table name is read by the expression rule as if it were a column; the node's Prepare
  // resolves it to a relation.
  if (!Argument->IsColumnName()) throw ERtlException(std::u16string(SqlCurrentRecordIdArgumentError));
  Node->AddArgument(std::move(Argument));
  FParser.Expect(sqltRightParenthesis);
  return Node;
}

std::unique_ptr<TCorvoPlFunction> TSqlFunctionCallReader::ReadDataFunction(const TCvxDataFunc* DataFunc) {
  auto Node = std::make_unique<TCorvoPlFunction>(DataFunc);
  FParser.NextToken();
  // A function that requires no arguments is read as its bare name; a bracket after it is left to
  // the surrounding rule.
  if (DataFunc->MinParams() == 0) return Node;
  FParser.Expect(sqltLeftParenthesis);
  for (int32_t I = 0; I < DataFunc->MinParams(); ++I) {
    if (I > 0) FParser.Expect(sqltComma);
    Node->AddArgument(ReadExpression());
  }
  // Optional arguments are taken while commas follow and the maximum is not reached. One comma too
  // many then fails at the closing bracket.
  while (Node->ArgumentCount() < DataFunc->MaxParams() && FParser.LastTokenType == sqltComma) {
    FParser.NextToken();
    Node->AddArgument(ReadExpression());
  }
  FParser.Expect(sqltRightParenthesis);
  return Node;
}

std::unique_ptr<TCvxSqlCaseOperation> TSqlFunctionCallReader::ReadCase() {
  auto Case = std::make_unique<TCvxSqlCaseOperation>();
  FParser.NextToken();
  // WHEN directly after CASE means that each part holds a full condition; any other token starts
  // an operand to compare with.
  if (FParser.LastTokenType == sqltWhen) {
    while (FParser.LastTokenType == sqltWhen) {
      FParser.NextToken();
      Case->AddWhenCondition(ReadSearchCondition());
      FParser.Expect(sqltThen);
      Case->AddThenExpression(ReadExpression());
    }
  } else {
    ReadSimpleCase(*Case);
  }
  // ELSE is stored as one more THEN expression: two WHEN parts with ELSE give two conditions and
  // three expressions.
  if (FParser.LastTokenType == sqltElse) {
    FParser.NextToken();
    Case->AddThenExpression(ReadExpression());
  }
  FParser.Expect(sqltEnd);
  return Case;
}

// CASE operand WHEN v THEN e ...: each WHEN part becomes operand = v.
void TSqlFunctionCallReader::ReadSimpleCase(TCvxSqlCaseOperation& Case) {
  auto Operand = ReadExpression();
  FParser.CheckToken(sqltWhen);
  while (FParser.LastTokenType == sqltWhen) {
    FParser.NextToken();
    auto Comparison = std::make_unique<TCvxBooleanFactor>();
    // Each comparison owns its left side, so the operand is cloned for every WHEN part and
    // calculated anew in each one that is tested.
    Comparison->SetExpressionLeft(Operand->Clone());
    Comparison->SetExpressionRight(ReadExpression());
    Comparison->SetComparisonOperator(tcoEqual);
    Case.AddWhenCondition(TCvxSearchCondition::CreateSimple(TCvxBooleanTerm::CreateSimple(std::move(Comparison))));
    FParser.Expect(sqltThen);
    Case.AddThenExpression(ReadExpression());
  }
}
