// The expression tree: construction, preparation, calculation, text forms
// and the structural operations of every node.
#include "engine/language/CvxExpression.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxDataDateTime.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxDataString.h"
#include "engine/foundation/CvxUtils.h"
#include "platform/rtl/Unicode.h"
#include "platform/text/CodePage.h"

using CvxData::TCvxDataType;

namespace {

// Upper bound on the number of arguments that TCorvoPlFunction::DoCalculate gathers for one call.
constexpr int CVX_MAX_FUNCTION_ARGUMENTS = 100;

// The platform's overflow exception (raised, for one, by enumeration values
// that no item has).
using EOverflow = std::overflow_error;

// Copies a cell that Type filled; anything else leaves Target empty.
void CopyCell(const TCvxDataValue& Source, TCvxDataValue& Target, const TCvxDataType* Type) {
  // No release comes before this reset, so Target must not own anything yet. The callers pass
  // cells that are new or have just been initialised.
  TCvxDataType::InitValue(Target);
  // IsValueOfType guards against a cell that was filled under another type than the one its node
  // now carries. Such a cell is skipped, because Type could not copy it.
  if (Type && Source.Assigned && Type->IsValueOfType(Source)) Type->Assign(Target, Source, Type);
}

bool SameText(const std::u16string& A, const std::u16string& B) { return CompareIdentifiers(A, B) == 0; }

// Dereferences both types, so the caller must have ruled out nil first, as ResultTypeOf does.
[[noreturn]] void RaiseTypeMismatch(const TCvxDataType* Left, const TCvxDataType* Right) {
  throw ECvxEngine(44, Left->SqlName() + u"->" + Right->SqlName());
}

// The result type of Left Op Right; nil (untyped) while an operand has no type.
const TCvxDataType* ResultTypeOf(TCvxDataBinaryOperator Op, const TCvxDataType* Left, const TCvxDataType* Right) {
  // A nil result is not an error here. It travels up through the term and the expression until
  // TCvxFunction::PrepareArgument finds a type for the untyped operand, or until a calculation
  // raises error 144.
  if (!Left || !Right) return nullptr;
  const TCvxDataType* Result = TCvxDataType::GetResultDataType(Op, Left, Right);
  if (!Result) RaiseTypeMismatch(Left, Right);
  return Result;
}

// An operand of integer arithmetic the integer type calculates whichever
// operand the general dispatch asks: an integer type (the integer family has
// the one final class) of any code but BOOLEAN. Asked by either operand of
// two such for plus, minus or times, the integer type answers a result type
// (the wider one's code, widened), so the dispatch always takes the first
// operand's calculation, which reads no more than its arguments.
bool IsArithmeticInteger(const TCvxDataType* Type) {
  return CvxData::IsIntegerType(Type) && Type->ColumnType() != ctBoolean;
}

// Left Op Right into Result, as TCvxDataType::Calculate: plus, minus and
// times of two such integers go straight to the integer type's calculation,
// without the result type the dispatch would look up only to choose it.
void CalculateOperation(TCvxDataBinaryOperator Op, const TCvxDataValue& Left, const TCvxDataValue& Right,
                        TCvxDataValue& Result, const TCvxDataType* LeftType, const TCvxDataType* RightType,
                        const TCvxDataType* ResultType) {
  // Both operands must pass the test: it makes the cast to TCvxIntegerType valid and keeps BOOLEAN
  // on the general path. The divide, DIV and MOD operators also go through the general dispatch.
  if ((Op == dboPlus || Op == dboMinus || Op == dboMultiply) && IsArithmeticInteger(LeftType) &&
      IsArithmeticInteger(RightType))
    return static_cast<const TCvxIntegerType*>(LeftType)->CalculateWith(Op, Left, Right, Result, LeftType, RightType,
                                                                        ResultType);
  TCvxDataType::Calculate(Op, Left, Right, Result, LeftType, RightType, ResultType);
}

// The word operators carry a space on both sides in either form, since without it they would run
// into their operands. The default stands for multiplication.
std::u16string TermOperatorText(TCvxDataBinaryOperator Op, bool Sql) {
  switch (Op) {
    case dboDivide:
      return Sql ? u"/" : u" / ";
    case dboDiv:
      return Sql ? u" DIV " : u" div ";
    case dboMod:
      return Sql ? u" MOD " : u" mod ";
    default:
      return Sql ? u"*" : u" * ";
  }
}

// Uppercases under the fixed built-in locale constant, so the text does not follow a locale taken
// from the context. The target is sized beforehand to the source's length, and that same length is
// passed for both buffers.
std::u16string UpperCaseBuiltin(const std::u16string& Text) {
  std::u16string Upper(Text.size(), u'\0');
  const auto Len = static_cast<int32_t>(Text.size());
  UpperCaseStrLocale(Upper.data(), Text.data(), Len, CVX_LOCALE_BUILTIN, Len);
  return Upper;
}

}  // namespace

// Merges the table lists of several nodes into one sorted list without duplicates. Each part is
// itself a comma text, because the result of one level is an input of the next. For example, the
// parts "t2,t1" and "t1,t3" give the names t1, t2, t3; empty parts add nothing.
std::u16string JoinInvolvedTables(const std::vector<std::u16string>& Parts) {
  std::vector<std::u16string> Names;
  for (const std::u16string& Part : Parts)
    for (const std::u16string& Name : SplitCommaText(Part))
      if (!Name.empty()) Names.push_back(Name);
  // Sorting has to come before std::unique, which removes adjacent duplicates only. Both steps use
  // CompareIdentifiers, so names that count as equal end up side by side. Which spelling of two
  // equal names survives is not defined, as std::sort is not stable.
  std::sort(Names.begin(), Names.end(),
            [](const std::u16string& A, const std::u16string& B) { return CompareIdentifiers(A, B) < 0; });
  Names.erase(std::unique(Names.begin(), Names.end(), SameText), Names.end());
  return MakeCommaText(Names);
}

// ---------------------------------------------------------------------------
// TCvxFactor

TCvxFactor::TCvxFactor() { TCvxDataType::InitValue(FValue); }

// The sign and type are set in the initialiser list, before the body runs, because CopyCell needs
// FDataType to copy the value.
TCvxFactor::TCvxFactor(const TCvxFactor& Source) : FSign(Source.FSign), FDataType(Source.FDataType) {
  NoteSyntaxEdit();
  CopyCell(Source.FValue, FValue, FDataType);
}

TCvxFactor::~TCvxFactor() { ReleaseValueCell(FValue); }

// Types are compared by address. An unchanged type returns early and keeps the calculated cell, so
// preparing again with the same type costs nothing. On a change the old value is released before
// the type is replaced, as it was filled under the old type.
void TCvxFactor::SetDataType(const TCvxDataType* DataType) {
  if (DataType == FDataType) return;
  NoteSyntaxEdit();
  ReleaseValueCell(FValue);
  FDataType = DataType;
}

// For callers that do not need to know which relations were read: the set is collected and then
// dropped.
void TCvxFactor::Calculate(TCvxDataValue& CalcResult) {
  TCvxRltnIdxSet RltnIdxs;
  Calculate(CalcResult, RltnIdxs);
}

// ---------------------------------------------------------------------------
// TCvxSimpleFactor: construction and setters

TCvxSimpleFactor::TCvxSimpleFactor() { TCvxDataType::InitValue(FLiteralValue); }

// The owned parts, the nested expression and the function, are cloned deeply. The variable list,
// the variable and the field source are plain references shared with the source, so the copy stays
// bound to the same field and variable until it is prepared again, and those objects must outlive
// it.
TCvxSimpleFactor::TCvxSimpleFactor(const TCvxSimpleFactor& Source)
    : TCvxFactor(Source),
      FVariables(Source.FVariables),
      FType(Source.FType),
      FColumnNameOrLiteral(Source.FColumnNameOrLiteral),
      FParameterName(Source.FParameterName),
      FExpression(Source.FExpression ? Source.FExpression->Clone() : nullptr),
      FSqlFunction(Source.FSqlFunction ? Source.FSqlFunction->Clone() : nullptr),
      FVariable(Source.FVariable),
      FAccessor(Source.FAccessor),
      FFieldNo(Source.FFieldNo) {
  // The base copy constructor has already set FDataType, which CopyCell needs. A literal that so
  // far exists as text alone gives an empty cell here, and PrepareLiteral converts the copied text
  // later.
  CopyCell(Source.FLiteralValue, FLiteralValue, FDataType);
}

TCvxSimpleFactor::~TCvxSimpleFactor() { ReleaseValueCell(FLiteralValue); }

std::unique_ptr<TCvxSimpleFactor> TCvxSimpleFactor::CreateColumnReference(const std::u16string& ColumnName) {
  auto Factor = std::make_unique<TCvxSimpleFactor>();
  Factor->SetColumnName(ColumnName);
  return Factor;
}

std::unique_ptr<TCvxSimpleFactor> TCvxSimpleFactor::CreateExpression(std::unique_ptr<TCvxExpression> Expression) {
  auto Factor = std::make_unique<TCvxSimpleFactor>();
  Factor->SetExpression(std::move(Expression));
  return Factor;
}

// DataType must not be nil, because SetLiteralValue calls its methods to test and convert the
// value.
std::unique_ptr<TCvxSimpleFactor> TCvxSimpleFactor::CreateLiteral(const TCvxDataValue& DataValue,
                                                                  const TCvxDataType* DataType) {
  auto Factor = std::make_unique<TCvxSimpleFactor>();
  Factor->SetLiteralValue(DataValue, DataType);
  return Factor;
}

// Builds a literal from text alone; the value itself is made when the factor is prepared. A string
// gets a type sized to its own text, so "abc" asks for a length of 3, counted in UTF-16 units.
// Other column types need no length.
std::unique_ptr<TCvxSimpleFactor> TCvxSimpleFactor::CreateLiteral(const std::u16string& Literal, int8_t ColumnType) {
  const TCvxDataType* Type =
      ColumnType == ctString || ColumnType == ctWideString
          ? TCvxDataType::GetApproxStringType(ColumnType, false, static_cast<int32_t>(Literal.size()), u"", 6)
          : TCvxDataType::GetDataType(ColumnType, false, 6);
  auto Factor = std::make_unique<TCvxSimpleFactor>();
  Factor->SetLiteralValue(Literal, Type);
  return Factor;
}

std::unique_ptr<TCvxSimpleFactor> TCvxSimpleFactor::CreateCopy(const TCvxSimpleFactor& Source) {
  return std::unique_ptr<TCvxSimpleFactor>(new TCvxSimpleFactor(Source));
}

std::unique_ptr<TCvxFactor> TCvxSimpleFactor::Clone() const { return CreateCopy(*this); }

TCvxRltnIdx TCvxSimpleFactor::RltnIdx() const { return FAccessor ? FAccessor->GetRltnIdx() : 0; }

// Name may carry a table prefix before a dot. Nothing is looked up here: the field is found when
// the factor is prepared.
void TCvxSimpleFactor::SetColumnName(const std::u16string& Name) {
  NoteSyntaxEdit();
  FType = sftColumn;
  FColumnNameOrLiteral = Name;
}

void TCvxSimpleFactor::SetExpression(std::unique_ptr<TCvxExpression> Expression) {
  NoteSyntaxEdit();
  FType = sftExpression;
  FExpression = std::move(Expression);
}

void TCvxSimpleFactor::SetSqlFunction(std::unique_ptr<TCvxFunction> Function) {
  NoteSyntaxEdit();
  FType = sftFunction;
  FSqlFunction = std::move(Function);
}

void TCvxSimpleFactor::SetParameterName(const std::u16string& Name) {
  NoteSyntaxEdit();
  FType = sftParameter;
  FParameterName = Name;
}

void TCvxSimpleFactor::ReleaseLiteralValue() { ReleaseValueCell(FLiteralValue); }

// Keeps the literal in two forms, the text that SqlText prints and the value that Calculate copies
// out. DataValue must not be this factor's own FLiteralValue, since that cell is released before
// DataValue is read.
void TCvxSimpleFactor::SetLiteralValue(const TCvxDataValue& DataValue, const TCvxDataType* DataType) {
  NoteSyntaxEdit();
  ReleaseLiteralValue();
  FType = sftLiteral;
  SetDataType(DataType);
  // A null value has no text of its own to convert, so the keyword is stored in its place.
  if (DataType->IsNull(DataValue)) {
    FColumnNameOrLiteral = u"NULL";
  } else {
    FColumnNameOrLiteral.clear();
    DataType->ConvertToString(DataValue, FColumnNameOrLiteral);
  }
  DataType->Assign(FLiteralValue, DataValue, DataType);
}

// Stores the text and leaves the value cell empty, which tells PrepareLiteral that it still has to
// convert. DataType may be nil; the literal then stays untyped until SetReferenceExpression or a
// bound column supplies a type.
void TCvxSimpleFactor::SetLiteralValue(const std::u16string& Value, const TCvxDataType* DataType) {
  NoteSyntaxEdit();
  ReleaseLiteralValue();
  FType = sftLiteral;
  FColumnNameOrLiteral = Value;
  SetDataType(DataType);
}

// Gives a literal or a parameter the type its position requires; other kinds of factor are left as
// they are. A literal converts its stored value, or its text if there is no value yet, while a
// parameter retypes the variable it stands for. The literal's text keeps its old spelling.
void TCvxSimpleFactor::ChangeType(TCvxColumnType ColumnType, TCvxPrepareOptions Options) {
  NoteSyntaxEdit();
  const TCvxDataType* NewType = TCvxDataType::GetCorvoPLDataType(ColumnType);
  if (!NewType) return;
  if (FType == sftLiteral) {
    if (FDataType && FDataType->ColumnType() == ColumnType) return;
    // The conversion goes into a separate cell, so if it throws, the literal still has its former
    // value and type.
    TCvxDataValue Converted;
    TCvxDataType::InitValue(Converted);
    if (FLiteralValue.Assigned)
      TCvxDataType::Convert(FLiteralValue, Converted, FDataType, NewType, true);
    else
      TextToValue(FColumnNameOrLiteral, ColumnType, Converted, (Options & tpoLocalFormats) != 0, NewType);
    // The old value has to be released before the cell is overwritten. The plain struct assignment
    // then hands the contents of Converted to the literal, so Converted must not be released as
    // well.
    ReleaseLiteralValue();
    FLiteralValue = Converted;
    SetDataType(NewType);
  } else if (FType == sftParameter) {
    // The variable bound by an earlier Prepare is preferred. Before that, it is looked up by name,
    // and a parameter without a variable list or a known variable is left unchanged.
    TCvxSqlVariable* Var = FVariable ? FVariable : FVariables ? FVariables->FindVariable(FParameterName) : nullptr;
    if (!Var) return;
    if (Var->DataType() != NewType) Var->Retype(NewType);
    SetDataType(NewType);
  }
}

void TCvxSimpleFactor::AssignValue(const TCvxDataValue& Value, const TCvxDataType* DataType) {
  // PutFieldValue answers zero or more for success and a negated error code for failure. A factor
  // without a bound field counts as -1, which skips the range branch and ends in the general
  // exception below.
  const int16_t Stored = FAccessor ? FAccessor->PutFieldValue(FFieldNo, Value, DataType) : -1;
  if (Stored >= 0) return;
  // The store answers a value beyond an integer column's range without
  // recording it: raised here with the value and the range, so that the
  // statement's refusal says why.
  constexpr int16_t kRangeError = 81;
  if (Stored == -kRangeError)
    if (const auto* Column =
            dynamic_cast<const TCvxIntegerType*>(FAccessor->GetDataType(FFieldNo))) {
      std::u16string Text;
      if (CvxData::IsStringType(DataType))
        DataType->GetWideString(Value, Text);
      else
        DataType->ConvertToString(Value, Text);
      Column->RaiseOutOfRange(Utf16ToUtf8(Text));
    }
  throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
}

// ---------------------------------------------------------------------------
// TCvxSimpleFactor: properties

bool TCvxSimpleFactor::IsAggregated() const {
  if (FExpression) return FExpression->IsAggregated();
  return FSqlFunction && FSqlFunction->IsAggregated();
}

// A literal is constant even before its text is converted. Columns, parameters and outer
// references are not, since their values come from outside the expression.
bool TCvxSimpleFactor::IsConstant() const {
  switch (FType) {
    case sftFunction:
      return FSqlFunction->IsConstant();
    case sftExpression:
      return FExpression->IsConstant();
    case sftLiteral:
      return true;
    default:
      return false;
  }
}

std::u16string TCvxSimpleFactor::LiteralValue() const {
  return FType == sftLiteral ? FColumnNameOrLiteral : std::u16string();
}

std::string TCvxSimpleFactor::LiteralValueAnsi() const { return Utf16ToAnsi(LiteralValue()); }

std::u16string TCvxSimpleFactor::InvolvedTables() const {
  switch (FType) {
    // The table is the text before the first dot: "Orders.Id" gives "Orders", while an unqualified
    // "Id" gives an empty string, which JoinInvolvedTables then drops.
    case sftColumn: {
      const size_t Dot = FColumnNameOrLiteral.find(u'.');
      return Dot == std::u16string::npos ? std::u16string() : FColumnNameOrLiteral.substr(0, Dot);
    }
    case sftFunction:
      return FSqlFunction->InvolvedTables();
    case sftExpression:
      return FExpression->InvolvedTables();
    default:
      return {};
  }
}

// ---------------------------------------------------------------------------
// TCvxSimpleFactor: preparation

void TCvxSimpleFactor::Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
                               const TCheckForOuterReferenceEvent& OuterReferenceCallback) {
  NoteSyntaxEdit();
  // Types travel upward: a nested function or expression is prepared first and its type is then
  // taken over. The type can still be nil afterwards, for instance for a parameter nothing has
  // typed yet. A column can leave this switch as an outer reference, so a second Prepare may take
  // another branch.
  switch (FType) {
    case sftFunction:
      FSqlFunction->Prepare(Context, Options, OuterReferenceCallback);
      SetDataType(FSqlFunction->DataType());
      break;
    case sftExpression:
      FExpression->Prepare(Context, Options, OuterReferenceCallback);
      SetDataType(FExpression->DataType());
      break;
    case sftLiteral:
      PrepareLiteral(Options);
      break;
    case sftColumn:
      PrepareColumn(Context, OuterReferenceCallback);
      break;
    case sftParameter:
      PrepareParameter();
      break;
    case sftOuterReference:
      BindOuterReference(OuterReferenceCallback);
      break;
    case sftUnknown:
      break;
  }
}

void TCvxSimpleFactor::PrepareLiteral(TCvxPrepareOptions Options) {
  // A value that is already there is kept, which makes a repeated Prepare cheap and leaves a value
  // set by ChangeType untouched.
  if (FLiteralValue.Assigned) return;
  if (CvxData::IsNullType(FDataType)) return FDataType->SetNull(FLiteralValue);
  const TCvxDataType* Type = FDataType;
  // SetReferenceExpression has bound this literal to a column on the other side. The text is then
  // converted as that column's type, so '5' beside an integer column becomes an integer. If both
  // types have the same code, the literal keeps its own, so a string of length 3 is not given the
  // column's length.
  if (FAccessor) {
    const TCvxDataType* ColumnType = TCvxDataType::GetVariableType(FAccessor->GetDataType(FFieldNo));
    if (!Type || ColumnType->ColumnType() != Type->ColumnType()) Type = ColumnType;
  }
  if (!Type) return;  // an untyped literal; its owner reports it
  TCvxDataValue Value;
  TCvxDataType::InitValue(Value);
  // The text is converted into a local cell. If that fails, the cell is released and the factor
  // keeps the type it had; type and value are taken over only after success.
  try {
    TextToValue(FColumnNameOrLiteral, Type->ColumnType(), Value, (Options & tpoLocalFormats) != 0, Type);
  } catch (...) {
    ReleaseValueCell(Value);
    throw;
  }
  SetDataType(Type);
  FLiteralValue = Value;
}

void TCvxSimpleFactor::PrepareColumn(TCvxExpressionContext& Context,
                                     const TCheckForOuterReferenceEvent& OuterReferenceCallback) {
  int16_t FieldNo = 0;
  // The context's own fields are searched before the outer query is asked, so a local column hides
  // an outer one of the same name.
  if (TCvxFieldSource* Source = Context.FindField(FColumnNameOrLiteral, FieldNo)) {
    FAccessor = Source;
    FFieldNo = FieldNo;
    SetDataType(TCvxDataType::GetVariableType(Source->GetDataType(FieldNo)));
    return;
  }
  TCvxSqlVariable* Var = nullptr;
  if (!OuterReferenceCallback || !OuterReferenceCallback(FColumnNameOrLiteral, Var) || !Var)
    throw ECvxEngine(50, FColumnNameOrLiteral);
  // From here on the factor is an outer reference, and a later Prepare goes to BindOuterReference
  // without searching the context's fields again. Clearing the text makes that method ask by the
  // variable's name.
  FType = sftOuterReference;
  FVariable = Var;
  SetDataType(Var->DataType());
  FColumnNameOrLiteral.clear();
}

namespace {

// The nullable twin of a NOT NULL column's type for the kinds whose twin
// differs in nothing else (integers, floats, dates and times, strings of the
// same length and collation); any other type as it is.
const TCvxDataType* NullableParameterType(const TCvxDataType* Type) {
  if (!Type || Type->Nullable()) return Type;
  if (const auto* Str = dynamic_cast<const TCvxStringType*>(Type))
    return TCvxDataType::GetStringType(Str->ColumnType(), true, Str->MaxLength(), Str->CollationName(), Str->Level());
  // A float type qualifies only under the code ctFloat. Types of the same class with another code
  // fall through and are returned unchanged.
  if (typeid(*Type) == typeid(TCvxIntegerType) || dynamic_cast<const TCvxDateTimeType*>(Type) ||
      (dynamic_cast<const TCvxFloatType*>(Type) && Type->ColumnType() == ctFloat))
    return Type->GetNullableType(true);
  return Type;
}

}  // namespace

void TCvxSimpleFactor::PrepareParameter() {
  if (!FVariables) throw ECvxEngine(50, FParameterName);
  TCvxSqlVariable* Var = FVariables->FindVariable(FParameterName);
  // The first mention of a name creates its variable without a type, and a further mention in the
  // same list finds that one. The raw pointer is taken before the move, because FVariables owns
  // the variable afterwards.
  if (!Var) {
    auto Created = std::make_unique<TCvxSqlVariable>(FParameterName, nullptr);
    Var = Created.get();
    FVariables->AddVariable(std::move(Created));
  }
  FVariable = Var;
  if (FAccessor) {
    // The column's type, but a parameter may be null whatever its column
    // allows: a comparison with null is unknown, a write of null is refused
    // by the table.
    const TCvxDataType* ColumnType =
        NullableParameterType(TCvxDataType::GetVariableType(FAccessor->GetDataType(FFieldNo)));
    // Comparing the shared type objects by address avoids a needless Retype when the same
    // statement is prepared again.
    if (Var->DataType() != ColumnType) Var->Retype(ColumnType);
  }
  // A variable without a type leaves the factor's type as it was. The owner can supply one later,
  // as PrepareArgument does through ChangeType.
  if (Var->DataType()) SetDataType(Var->DataType());
}

void TCvxSimpleFactor::BindOuterReference(const TCheckForOuterReferenceEvent& OuterReferenceCallback) {
  // A bound reference has given up its column text; it asks again by the
  // name of the variable it holds.
  const std::u16string Name =
      !FColumnNameOrLiteral.empty() ? FColumnNameOrLiteral : FVariable ? FVariable->Name() : std::u16string();
  TCvxSqlVariable* Var = nullptr;
  if (!OuterReferenceCallback || !OuterReferenceCallback(Name, Var) || !Var) throw ECvxEngine(50, Name);
  FVariable = Var;
  SetDataType(Var->DataType());
  FColumnNameOrLiteral.clear();
}

// Lets a literal or parameter learn its type from the other operand. Expression must have been
// prepared already, since a bare column counts only once its field source is bound. In that case
// only the binding is noted, and it takes effect when this factor is prepared next. With any other
// expression the type itself is taken at once, by the variable or by a literal that has none.
void TCvxSimpleFactor::SetReferenceExpression(TCvxExpression* Expression) {
  NoteSyntaxEdit();
  if ((FType != sftLiteral && FType != sftParameter) || !Expression) return;
  if (Expression->IsColumnName()) {
    const auto* Column = dynamic_cast<const TCvxSimpleFactor*>(Expression->FirstFactor());
    if (Column && Column->FAccessor) {
      FAccessor = Column->FAccessor;
      FFieldNo = Column->FFieldNo;
      return;
    }
  }
  if (FType == sftParameter)
    TypeVariableFrom(*Expression);
  else if (!FDataType)
    SetDataType(Expression->DataType());
}

void TCvxSimpleFactor::TypeVariableFrom(const TCvxExpression& Expression) {
  // A variable that already has a type keeps it (and its value); only an
  // untyped one takes the other operand's type.
  TCvxSqlVariable* Var = FVariables ? FVariables->FindVariable(FParameterName) : nullptr;
  if (Var && !Var->DataType() && Expression.DataType()) Var->SetDataType(Expression.DataType());
}

// ---------------------------------------------------------------------------
// TCvxSimpleFactor: calculation

void TCvxSimpleFactor::Calculate(TCvxDataValue& CalcResult, TCvxRltnIdxSet& RltnIdxs) {
  switch (FType) {
    case sftFunction:
      FSqlFunction->DoCalculate(CalcResult, RltnIdxs);
      break;
    case sftExpression:
      FExpression->Calculate(CalcResult, RltnIdxs);
      break;
    case sftLiteral:
      if (!FDataType) throw ECvxEngine(144, SqlText());
      FDataType->CopyTo(FLiteralValue, CalcResult);
      break;
    case sftColumn:
      if (!FAccessor) throw ECvxEngine(50, FColumnNameOrLiteral);
      FAccessor->GetValue(FFieldNo, CalcResult, FDataType);
      // Records the relation this row value came from, so that the caller learns which relations
      // the whole expression has read.
      IncludeRltnIdx(RltnIdxs, FAccessor->GetRltnIdx());
      break;
    case sftParameter:
    case sftOuterReference: {
      // The name is spelled only for an error: a parameter is read at every row.
      const auto Name = [this] { return u":" + (FVariable ? FVariable->Name() : FParameterName); };
      if (!FDataType) throw ECvxEngine(144, Name());
      if (FVariable) FVariable->GetValueAs(CalcResult, FDataType);
      if (!FVariable || !CalcResult.Assigned) throw ECvxEngine(161, Name());
      break;
    }
    case sftUnknown:
      return;
  }
  // The negation runs in place, with the same cell as operand and result. An explicit plus changes
  // nothing here and shows up in the text forms alone.
  if (FSign == sfsMinus && CalcResult.Assigned) FDataType->CalculateWith(duoMinus, CalcResult, CalcResult, FDataType);
}

// ---------------------------------------------------------------------------
// TCvxSimpleFactor: text forms

std::u16string TCvxSimpleFactor::SignText() const {
  return FSign == sfsMinus ? u"-" : FSign == sfsPlus ? u"+" : u"";
}

// An untyped literal is not reported as null. One whose text has not been converted yet can be
// recognised as null by its type alone.
bool TCvxSimpleFactor::IsNullLiteral() const {
  if (!FDataType) return false;
  return CvxData::IsNullType(FDataType) || (FLiteralValue.Assigned && FDataType->IsNull(FLiteralValue));
}

// On true the caller owns Value and must release it. Text that cannot be converted gives false
// where Prepare would throw, so that printing an expression does not fail on a bad literal. The
// text is read without the local formats, whatever options Prepare was given.
bool TCvxSimpleFactor::LiteralForText(TCvxDataValue& Value, const TCvxDataType*& DataType) const {
  DataType = FDataType;
  TCvxDataType::InitValue(Value);
  if (!DataType) return false;
  if (FLiteralValue.Assigned) {
    CopyCell(FLiteralValue, Value, DataType);
    return true;
  }
  try {
    TextToValue(FColumnNameOrLiteral, DataType->ColumnType(), Value, false, DataType);
    return Value.Assigned;
  } catch (const std::exception&) {
    ReleaseValueCell(Value);
    return false;
  }
}

std::u16string TCvxSimpleFactor::LiteralSqlText() const {
  if (IsNullLiteral()) return u"NULL";
  const std::u16string& Text = FColumnNameOrLiteral;
  // An untyped literal is treated as ctNull and so falls to the default, which prints its text
  // without quotes. A typed time with the text 12:30:00 prints as TIME'12:30:00', and a string
  // with the text it's prints as 'it''s'.
  switch (FDataType ? FDataType->ColumnType() : ctNull) {
    case ctString:
    case ctMemo:
    case ctEnum:
    case ctBlob:
    case ctWideString:
    case ctWideMemo: {
      // An apostrophe inside is doubled, as the scanner reads it back.
      std::u16string Quoted = u"'";
      for (char16_t C : Text) Quoted += C == u'\'' ? std::u16string(u"''") : std::u16string(1, C);
      return Quoted + u"'";
    }
    case ctDate:
      return u"DATE'" + Text + u"'";
    case ctTime:
      return u"TIME'" + Text + u"'";
    case ctDateTime:
      return u"TIMESTAMP'" + Text + u"'";
    default:
      return Text;
  }
}

std::u16string TCvxSimpleFactor::LiteralCvpText() const {
  if (IsNullLiteral()) return u"null";
  const TCvxColumnType Code = FDataType ? FDataType->ColumnType() : ctNull;
  // An empty text is a real value for ctString and ctWideString only; for other types it is
  // written as null.
  if (FColumnNameOrLiteral.empty() && Code != ctString && Code != ctWideString) return u"null";
  switch (Code) {
    case ctChar:
    case ctString:
    case ctMemo:
    case ctBlob:
    case ctWideString:
    case ctWideMemo:
    case ctGuid:
      return QuoteStringLiteral(FColumnNameOrLiteral);
    default:
      break;
  }
  TCvxDataValue Value;
  const TCvxDataType* Type = nullptr;
  // Numbers, dates and the remaining types are converted to a value and printed from it, so the
  // result does not depend on how the literal was typed in. If the conversion fails, the raw text
  // is the fallback.
  if (!LiteralForText(Value, Type)) return FColumnNameOrLiteral;
  std::u16string Text = ValueToText(Value, Type);
  ReleaseValueCell(Value);
  return Text;
}

std::u16string TCvxSimpleFactor::SqlText() const {
  switch (FType) {
    case sftFunction:
      return SignText() + FSqlFunction->SqlText();
    // The parentheses keep the nested expression together, so that a sign or a neighbouring
    // operator applies to all of it, as in -(a + b).
    case sftExpression:
      return SignText() + u"(" + FExpression->SqlText() + u")";
    case sftLiteral:
      return SignText() + LiteralSqlText();
    case sftColumn:
      return SignText() + u"[" + FColumnNameOrLiteral + u"]";
    case sftParameter:
      return SignText() + u":" + FParameterName;
    case sftOuterReference:
      return SignText() + (FVariable ? FVariable->Name() : FColumnNameOrLiteral);
    case sftUnknown:
      break;
  }
  return {};
}

std::u16string TCvxSimpleFactor::CvpText() const {
  switch (FType) {
    case sftFunction:
      return SignText() + FSqlFunction->CvpText();
    case sftExpression:
      return SignText() + u"(" + FExpression->CvpText() + u")";
    case sftLiteral:
      return SignText() + LiteralCvpText();
    case sftColumn: {
      // A table-qualified column is the table's name, "." and the column's.
      const size_t Dot = FColumnNameOrLiteral.rfind(u'.');
      if (Dot == std::u16string::npos) return SignText() + u"${" + FColumnNameOrLiteral + u"}";
      return SignText() + u"${" + FColumnNameOrLiteral.substr(0, Dot) + u"}.${" + FColumnNameOrLiteral.substr(Dot + 1) +
             u"}";
    }
    case sftOuterReference:
      return SignText() + u"${" + (FVariable ? FVariable->Name() : FColumnNameOrLiteral) + u"}";
    // A parameter has no form in this notation, so the result is empty and its sign is left out
    // too.
    case sftParameter:
    case sftUnknown:
      break;
  }
  return {};
}

// ---------------------------------------------------------------------------
// TCvxSimpleFactor: structure

void TCvxSimpleFactor::TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) {
  // The visitor sees a node before its children. The child pointers are read after this call, so
  // if the visitor replaces a child, the new one is walked.
  Visitor.PerformOperation(*this);
  if (FExpression) FExpression->TraverseDepthFirst(Visitor);
  if (FSqlFunction) FSqlFunction->TraverseDepthFirst(Visitor);
}

bool TCvxSimpleFactor::IsSyntacticallyEqual(const TCvxFactor& Factor) const {
  // Requiring exactly the same class is what makes the static_cast below valid.
  if (typeid(Factor) != typeid(*this)) return false;
  const auto& Other = static_cast<const TCvxSimpleFactor&>(Factor);
  if (FSign != Other.FSign || FType != Other.FType || !SameText(FColumnNameOrLiteral, Other.FColumnNameOrLiteral) ||
      !SameText(FParameterName, Other.FParameterName))
    return false;
  if (FExpression && (!Other.FExpression || !FExpression->IsSyntacticallyEqual(*Other.FExpression))) return false;
  if (FSqlFunction && (!Other.FSqlFunction || !FSqlFunction->IsSyntacticallyEqual(*Other.FSqlFunction)))
    return false;
  return true;
}

void TCvxSimpleFactor::ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) {
  NoteSyntaxEdit();
  // The character after the alias must be a dot, so that a longer name with the same start does
  // not match. With alias "c" and internal name "t1", "c.Name" becomes "t1.Name", while
  // "cust.Name" has a "u" at position 1 and stays. The size test comes first to keep that index
  // inside the text.
  if (FType == sftColumn && FColumnNameOrLiteral.size() > Alias.size() &&
      FColumnNameOrLiteral[Alias.size()] == u'.' && SameText(FColumnNameOrLiteral.substr(0, Alias.size()), Alias))
    FColumnNameOrLiteral = InternalName + FColumnNameOrLiteral.substr(Alias.size());
  if (FExpression) FExpression->ReplaceAlias(Alias, InternalName);
  if (FSqlFunction) FSqlFunction->ReplaceAlias(Alias, InternalName);
}

void TCvxSimpleFactor::ConvertColumnsToOuterRefs() {
  NoteSyntaxEdit();
  // The column text is kept, because BindOuterReference looks the variable up by it on the next
  // Prepare.
  if (FType == sftColumn) FType = sftOuterReference;
  if (FExpression) FExpression->ConvertColumnsToOuterRefs();
  if (FSqlFunction) FSqlFunction->ConvertColumnsToOuterRefs();
}

void TCvxSimpleFactor::ResetAggregations() {
  if (FExpression)
    FExpression->ResetAggregations();
  else if (FSqlFunction)
    FSqlFunction->ResetAggregations();
}

void TCvxSimpleFactor::CalcAggregations() {
  if (FExpression)
    FExpression->CalcAggregations();
  else if (FSqlFunction)
    FSqlFunction->CalcAggregations();
}

// ---------------------------------------------------------------------------
// TCvxTerm

TCvxTerm::TCvxTerm() { TCvxDataType::InitValue(FValue); }

TCvxTerm::~TCvxTerm() { ReleaseValueCell(FValue); }

std::unique_ptr<TCvxTerm> TCvxTerm::CreateSimple(std::unique_ptr<TCvxFactor> Factor) {
  auto Term = std::make_unique<TCvxTerm>();
  // The type must be read before the factor is moved away on the next line.
  Term->FDataType = Factor->DataType();
  Term->FFactor = std::move(Factor);
  return Term;
}

// Copies the whole chain, one recursion per node. The step types are taken over, but the
// intermediate values are not; the next calculation fills them again.
std::unique_ptr<TCvxTerm> TCvxTerm::CreateCopy(const TCvxTerm& Source) {
  NoteSyntaxEdit();
  auto Term = std::make_unique<TCvxTerm>();
  if (Source.FFactor) Term->FFactor = Source.FFactor->Clone();
  if (Source.FTerm) Term->FTerm = CreateCopy(*Source.FTerm);
  Term->FOperator = Source.FOperator;
  Term->FDataType = Source.FDataType;
  Term->FStepType = Source.FStepType;
  return Term;
}

void TCvxTerm::Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
                       const TCheckForOuterReferenceEvent& OuterReferenceCallback) {
  NoteSyntaxEdit();
  FFactor->Prepare(Context, Options, OuterReferenceCallback);
  const TCvxDataType* Accumulated = FFactor->DataType();
  // A term is a linked chain in which a node holds a factor and the operator leading to the next
  // node. The types are worked out from left to right: for a / b * c the first node's FStepType is
  // the type of a / b, and the second node's is the type of that result times c. An untyped factor
  // makes its step and the following ones nil.
  for (TCvxTerm* Node = this; Node->FTerm; Node = Node->FTerm.get()) {
    TCvxFactor& Next = *Node->FTerm->FFactor;
    Next.Prepare(Context, Options, OuterReferenceCallback);
    const TCvxDataType* Step = ResultTypeOf(Node->FOperator, Accumulated, Next.DataType());
    // FValue holds an intermediate result of the old step type, so it is released before that type
    // is replaced.
    if (Step != Node->FStepType) ReleaseValueCell(Node->FValue);
    Node->FStepType = Step;
    Accumulated = Step;
  }
  // All nodes receive the type of the complete chain, not of the part that starts at them; the
  // type of a single step is in FStepType.
  for (TCvxTerm* Node = this; Node; Node = Node->FTerm.get()) Node->FDataType = Accumulated;
}

void TCvxTerm::Calculate(TCvxDataValue& CalcResult, TCvxRltnIdxSet& RltnIdxs) {
  // A lone factor writes straight into the caller's cell and needs no intermediate value.
  if (IsSingle()) return FFactor->Calculate(CalcResult, RltnIdxs);
  FFactor->Calculate(FFactor->FValue, RltnIdxs);
  const TCvxDataValue* Accumulated = &FFactor->FValue;
  const TCvxDataType* AccumulatedType = FFactor->DataType();
  for (TCvxTerm* Node = this; Node->FTerm; Node = Node->FTerm.get()) {
    TCvxFactor& Next = *Node->FTerm->FFactor;
    Next.Calculate(Next.FValue, RltnIdxs);
    if (!AccumulatedType || !Next.DataType()) throw ECvxEngine(144, SqlText());
    // Intermediate results stay in the nodes, and the last step alone writes to CalcResult, so
    // that no step has the same cell as operand and target. For 7 * 6 DIV 4 the first step puts 42
    // into the first node's FValue, and the second calculates 42 DIV 4 = 10 into CalcResult.
    TCvxDataValue& Target = Node->FTerm->FTerm ? Node->FValue : CalcResult;
    CalculateOperation(Node->FOperator, *Accumulated, Next.FValue, Target, AccumulatedType, Next.DataType(),
                       Node->FStepType);
    Accumulated = &Target;
    AccumulatedType = Node->FStepType;
  }
}

void TCvxTerm::Calculate(TCvxDataValue& CalcResult) {
  TCvxRltnIdxSet RltnIdxs;
  Calculate(CalcResult, RltnIdxs);
}

bool TCvxTerm::IsAggregated() const { return FFactor->IsAggregated() || (FTerm && FTerm->IsAggregated()); }
// An operator rules this out: a * 1 is not a column name, even though it has the value of one.
bool TCvxTerm::IsColumnName() const { return IsSingle() && FFactor->IsColumnName(); }
bool TCvxTerm::IsConstant() const { return FFactor->IsConstant() && (!FTerm || FTerm->IsConstant()); }
bool TCvxTerm::IsLiteral() const { return IsSingle() && FFactor->IsLiteral(); }
// An empty string is also the answer for a term that is no literal, so a caller that must tell
// this from an empty literal has to ask IsLiteral.
std::u16string TCvxTerm::LiteralValue() const { return IsLiteral() ? FFactor->LiteralValue() : std::u16string(); }
std::string TCvxTerm::LiteralValueAnsi() const { return IsLiteral() ? FFactor->LiteralValueAnsi() : std::string(); }

std::u16string TCvxTerm::InvolvedTables() const {
  return JoinInvolvedTables({FFactor->InvolvedTables(), FTerm ? FTerm->InvolvedTables() : std::u16string()});
}

std::u16string TCvxTerm::SqlText() const {
  // No parentheses are needed between the factors, because Calculate works through the chain from
  // left to right, which is how the flat text reads.
  return FFactor->SqlText() + (FTerm ? TermOperatorText(FOperator, true) + FTerm->SqlText() : std::u16string());
}

std::u16string TCvxTerm::CvpText() const {
  return FFactor->CvpText() + (FTerm ? TermOperatorText(FOperator, false) + FTerm->CvpText() : std::u16string());
}

// Compares node by node, so order counts: a * b and b * a are different. Chains of different
// length are unequal as well.
bool TCvxTerm::IsSyntacticallyEqual(const TCvxTerm& Term) const {
  if (FOperator != Term.FOperator || !FFactor->IsSyntacticallyEqual(*Term.FFactor)) return false;
  if (!FTerm || !Term.FTerm) return !FTerm && !Term.FTerm;
  return FTerm->IsSyntacticallyEqual(*Term.FTerm);
}

void TCvxTerm::ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) {
  NoteSyntaxEdit();
  FFactor->ReplaceAlias(Alias, InternalName);
  if (FTerm) FTerm->ReplaceAlias(Alias, InternalName);
}

void TCvxTerm::ConvertColumnsToOuterRefs() {
  NoteSyntaxEdit();
  FFactor->ConvertColumnsToOuterRefs();
  if (FTerm) FTerm->ConvertColumnsToOuterRefs();
}

void TCvxTerm::ResetAggregations() {
  FFactor->ResetAggregations();
  if (FTerm) FTerm->ResetAggregations();
}

void TCvxTerm::CalcAggregations() {
  FFactor->CalcAggregations();
  if (FTerm) FTerm->CalcAggregations();
}

void TCvxTerm::TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  FFactor->TraverseDepthFirst(Visitor);
  if (FTerm) FTerm->TraverseDepthFirst(Visitor);
}

// ---------------------------------------------------------------------------
// TCvxExpression

TCvxExpression::TCvxExpression() {
  TCvxDataType::InitValue(FFoldValue);
  TCvxDataType::InitValue(ResultValue);
  TCvxDataType::InitValue(FIntermediateValue);
  TCvxDataType::InitValue(FTermValue);
}

TCvxExpression::~TCvxExpression() {
  // The remembered result is released through FDataType, so this must happen while the type is
  // still set.
  ReleaseFold();
  ReleaseValueCell(ResultValue);
  ReleaseValueCell(FIntermediateValue);
  ReleaseValueCell(FTermValue);
}

std::unique_ptr<TCvxExpression> TCvxExpression::CreateSimple(std::unique_ptr<TCvxTerm> Term) {
  auto Expression = std::make_unique<TCvxExpression>();
  Expression->FDataType = Term->DataType();
  Expression->FTerm = std::move(Term);
  return Expression;
}

std::unique_ptr<TCvxExpression> TCvxExpression::CreateLiteral(const TCvxDataValue& DataValue,
                                                              const TCvxDataType* DataType) {
  return CreateSimple(TCvxTerm::CreateSimple(TCvxSimpleFactor::CreateLiteral(DataValue, DataType)));
}

std::unique_ptr<TCvxExpression> TCvxExpression::CreateLiteral(const std::u16string& Literal, int16_t ColumnType) {
  return CreateSimple(
      TCvxTerm::CreateSimple(TCvxSimpleFactor::CreateLiteral(Literal, static_cast<int8_t>(ColumnType))));
}

// Serves TCorvoPlFunction::Prepare, which fills missing trailing arguments with such literals. A
// column type without a matching data type gives a null literal.
std::unique_ptr<TCvxExpression> TCvxExpression::CreateDefaultValue(int16_t ColumnType) {
  const TCvxDataType* Type = TCvxDataType::GetCorvoPLDataType(ColumnType);
  TCvxDataValue Value;
  TCvxDataType::InitValue(Value);
  if (Type) {
    Type->GetDefault(Value);
  } else {
    Type = TCvxDataType::GetNullType(6);
    Type->SetNull(Value);
  }
  auto Expression = CreateLiteral(Value, Type);
  // The literal holds its own value by now, so the local cell still has to be released here.
  ReleaseValueCell(Value);
  return Expression;
}

// The remembered result and its inputs are left out: the inputs point at factors inside the source
// tree. The copy collects its own when it is prepared.
std::unique_ptr<TCvxExpression> TCvxExpression::CreateCopy(const TCvxExpression& Expression) {
  NoteSyntaxEdit();
  auto Copy = std::make_unique<TCvxExpression>();
  if (Expression.FTerm) Copy->FTerm = TCvxTerm::CreateCopy(*Expression.FTerm);
  if (Expression.FExpression) Copy->FExpression = CreateCopy(*Expression.FExpression);
  Copy->FOperator = Expression.FOperator;
  Copy->FDataType = Expression.FDataType;
  Copy->FCatalog = Expression.FCatalog;
  CopyCell(Expression.ResultValue, Copy->ResultValue, Expression.FDataType);
  return Copy;
}

// The rest of a chain is calculated as one unit to the right of the operator. Therefore 10 - 4 + 1
// has to be held as 10 - (4 - 1), which is 7 as well; flipping the inner operator gives that form.
// Any operator other than plus becomes plus.
void TCvxExpression::InvertOperation() {
  NoteSyntaxEdit();
  FOperator = FOperator == dboPlus ? dboMinus : dboPlus;
}

TCvxFactor* TCvxExpression::FirstFactor() const { return FTerm ? FTerm->Factor() : nullptr; }

void TCvxExpression::Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
                             const TCheckForOuterReferenceEvent& OuterReferenceCallback) {
  NoteSyntaxEdit();
  // Has to run before FDataType is replaced below, because the old type is needed to release the
  // remembered value.
  ReleaseFold();
  FCatalog = Context.GetCatalog();
  FTerm->Prepare(Context, Options, OuterReferenceCallback);
  const TCvxDataType* Type = FTerm->DataType();
  if (FExpression) {
    FExpression->Prepare(Context, Options, OuterReferenceCallback);
    Type = ResultTypeOf(FOperator, Type, FExpression->DataType());
  }
  // The cells were filled under the former type and are emptied before the new one takes over.
  if (Type != FDataType) {
    ReleaseValueCell(ResultValue);
    ReleaseValueCell(FIntermediateValue);
    ReleaseValueCell(FTermValue);
  }
  FDataType = Type;
  // A lone operand is not worth remembering; a parenthesised one folds itself.
  FFoldInputs.clear();
  // Collecting must come after the type has been set and the children prepared, as it reads the
  // type of every node involved.
  FFoldable = (!IsSingle() || FTerm->Term()) && CollectFoldInputs();
  if (!FFoldable) FFoldInputs.clear();
}

namespace {

// A number type: its values are inline bytes, and its arithmetic depends on
// nothing but the operands.
bool IsFoldableType(const TCvxDataType* Type) { return Type && CvxData::IsNumericType(Type); }

// Declared ahead because the two functions call each other: a chain checks its factors, and a
// parenthesised factor checks its chain.
bool CollectFactorInputs(const TCvxFactor& Factor, std::vector<const TCvxSimpleFactor*>& Parameters);

// Decides whether the result depends on nothing but literals and parameters of number types, and
// gathers those parameters on the way. One unsuitable node rules out the whole expression.
// Parameters may be partly filled when the answer is false, so the caller must then discard it.
bool CollectChainInputs(const TCvxExpression& Expression, std::vector<const TCvxSimpleFactor*>& Parameters) {
  for (const TCvxExpression* Node = &Expression; Node; Node = Node->Expression()) {
    if (!Node->Term() || !IsFoldableType(Node->DataType())) return false;
    for (const TCvxTerm* Term = Node->Term(); Term; Term = Term->Term())
      if (!Term->Factor() || !IsFoldableType(Term->DataType()) || !CollectFactorInputs(*Term->Factor(), Parameters))
        return false;
  }
  return true;
}

bool CollectFactorInputs(const TCvxFactor& Factor, std::vector<const TCvxSimpleFactor*>& Parameters) {
  const auto* Simple = dynamic_cast<const TCvxSimpleFactor*>(&Factor);
  if (!Simple || !IsFoldableType(Simple->DataType())) return false;
  // Columns, functions and outer references end the search with false. Their results can change
  // while no gathered parameter does, and a remembered value would not notice.
  switch (Simple->Type()) {
    case sftLiteral: return true;
    case sftParameter: Parameters.push_back(Simple); return true;
    case sftExpression: return Simple->Expression() && CollectChainInputs(*Simple->Expression(), Parameters);
    default: return false;
  }
}

}  // namespace

bool TCvxExpression::CollectFoldInputs() {
  std::vector<const TCvxSimpleFactor*> Parameters;
  if (!CollectChainInputs(*this, Parameters)) return false;
  // Only the factor is known at this point; the variable, type and cell are filled in by
  // RememberFoldInputs after a calculation. The factor pointers refer to nodes of this tree, and
  // the list is built anew at each Prepare.
  for (const TCvxSimpleFactor* Factor : Parameters) FFoldInputs.push_back({Factor, nullptr, nullptr, {}});
  return true;
}

// A variable's cell of a number type holds its whole value inline, so equal
// bytes, variable and type give the same conversion and the same result.
bool TCvxExpression::FoldInputsUnchanged() const {
  for (const TFoldInput& Input : FFoldInputs) {
    const TCvxSqlVariable* Variable = Input.Factor->Variable();
    if (!Variable || Variable != Input.Variable || Variable->DataType() != Input.Type) return false;
    const TCvxDataValue& Cell = Variable->Value();
    // The comparison is by bytes, so two equal numbers stored differently count as changed. That
    // costs one more calculation but cannot give a wrong result.
    if (Cell.ColumnType != Input.Cell.ColumnType || Cell.Assigned != Input.Cell.Assigned ||
        std::memcmp(Cell.Number, Input.Cell.Number, sizeof Cell.Number) != 0)
      return false;
  }
  // With no parameters the loop has nothing to check: 2 * 3 is calculated once and its result is
  // reused until the fold is released.
  return true;
}

// All or nothing: FFolded is set at the very end, so if one variable cannot be recorded, the early
// return leaves it false. This relies on ReleaseFold having cleared the flag beforehand, as
// Calculate does.
void TCvxExpression::RememberFoldInputs() {
  for (TFoldInput& Input : FFoldInputs) {
    const TCvxSqlVariable* Variable = Input.Factor->Variable();
    Input.Variable = Variable;
    Input.Type = Variable ? Variable->DataType() : nullptr;
    TCvxDataType::InitValue(Input.Cell);
    if (!Variable || !IsFoldableType(Input.Type)) return;
    const TCvxDataValue& Cell = Variable->Value();
    // A reference points at bytes elsewhere, which may change under it.
    if (!Cell.Assigned || (static_cast<uint16_t>(Cell.ColumnType) & CVX_REFERENCE_BIT)) return;
    Input.Cell.ColumnType = Cell.ColumnType;
    Input.Cell.Assigned = true;
    // Copying the bytes is enough because a number lies inline in the cell; the recorded cell owns
    // nothing and needs no release.
    std::memcpy(Input.Cell.Number, Cell.Number, sizeof Cell.Number);
  }
  FFolded = true;
}

void TCvxExpression::ReleaseFold() {
  FFolded = false;
  if (FFoldValue.Assigned && FDataType) FDataType->DoneValue(FFoldValue);
  TCvxDataType::InitValue(FFoldValue);
}

void TCvxExpression::CalculateChain(TCvxDataValue& CalcResult, TCvxRltnIdxSet& RltnIdxs) {
  // Without a second operand the term writes directly into the caller's cell.
  if (IsSingle()) return FTerm->Calculate(CalcResult, RltnIdxs);
  // Both operands get cells of their own, separate from the result. For 10 - (4 - 1) FTermValue
  // receives 10, FIntermediateValue receives 3, calculated by the nested expression in its own
  // cells, and CalcResult receives 7.
  FTerm->Calculate(FTermValue, RltnIdxs);
  if (!FTermValue.Assigned) throw ECvxEngine(161, FTerm->SqlText());
  FExpression->Calculate(FIntermediateValue, RltnIdxs);
  CalculateOperation(FOperator, FTermValue, FIntermediateValue, CalcResult, FTerm->DataType(), FExpression->DataType(),
                     FDataType);
}

void TCvxExpression::Calculate(TCvxDataValue& CalcResult, TCvxRltnIdxSet& RltnIdxs) {
  if (!FDataType) throw ECvxEngine(144, SqlText());
  // The shortcut adds nothing to RltnIdxs, and nothing is lost by that: an expression that reads a
  // column is not foldable.
  if (FFoldable && FFolded && FoldInputsUnchanged()) return FDataType->CopyTo(FFoldValue, CalcResult);
  try {
    CalculateChain(CalcResult, RltnIdxs);
  } catch (const EOverflow&) {
    throw ECvxEngine(43, SqlText());
  }
  if (!CalcResult.Assigned) throw ECvxEngine(161, SqlText());
  // A result is remembered only if it has the expected type and lies in the cell itself. A
  // reference to bytes elsewhere could change later without any parameter changing.
  if (FFoldable && FDataType->IsValueOfType(CalcResult) &&
      !(static_cast<uint16_t>(CalcResult.ColumnType) & CVX_REFERENCE_BIT)) {
    // The previous value is released before the new one is stored. RememberFoldInputs comes last,
    // because it marks the stored value as usable.
    ReleaseFold();
    FDataType->CopyTo(CalcResult, FFoldValue);
    RememberFoldInputs();
  }
}

void TCvxExpression::Calculate(TCvxDataValue& CalcResult) {
  TCvxRltnIdxSet RltnIdxs;
  Calculate(CalcResult, RltnIdxs);
}

bool TCvxExpression::IsAggregated() const {
  return FTerm->IsAggregated() || (FExpression && FExpression->IsAggregated());
}
bool TCvxExpression::IsColumnName() const { return IsSingle() && FTerm->IsColumnName(); }
bool TCvxExpression::IsConstant() const {
  return FTerm->IsConstant() && (!FExpression || FExpression->IsConstant());
}
bool TCvxExpression::IsLiteral() const { return IsSingle() && FTerm->IsLiteral(); }
std::u16string TCvxExpression::LiteralValue() const {
  return IsLiteral() ? FTerm->LiteralValue() : std::u16string();
}
std::string TCvxExpression::LiteralValueAnsi() const {
  return IsLiteral() ? FTerm->LiteralValueAnsi() : std::string();
}

std::u16string TCvxExpression::InvolvedTables() const {
  return JoinInvolvedTables(
      {FTerm->InvolvedTables(), FExpression ? FExpression->InvolvedTables() : std::u16string()});
}

std::u16string TCvxExpression::SqlText() const {
  if (IsSingle()) return FTerm->SqlText();
  // The parentheses around the rest are needed for the meaning: the tree calculates a - (b - c),
  // while the flat text a - b - c would be read as (a - b) - c.
  return FTerm->SqlText() + (FOperator == dboMinus ? u" - " : u" + ") + u"(" + FExpression->SqlText() + u")";
}

std::u16string TCvxExpression::CvpText() const {
  if (IsSingle()) return FTerm->CvpText();
  return FTerm->CvpText() + (FOperator == dboMinus ? u" - " : u" + ") + u"(" + FExpression->CvpText() + u")";
}

bool TCvxExpression::IsSyntacticallyEqual(const TCvxExpression& Expression) const {
  if (FOperator != Expression.FOperator || !FTerm->IsSyntacticallyEqual(*Expression.FTerm)) return false;
  if (!FExpression || !Expression.FExpression) return !FExpression && !Expression.FExpression;
  return FExpression->IsSyntacticallyEqual(*Expression.FExpression);
}

void TCvxExpression::ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) {
  NoteSyntaxEdit();
  FTerm->ReplaceAlias(Alias, InternalName);
  if (FExpression) FExpression->ReplaceAlias(Alias, InternalName);
}

void TCvxExpression::ConvertColumnsToOuterRefs() {
  NoteSyntaxEdit();
  FTerm->ConvertColumnsToOuterRefs();
  if (FExpression) FExpression->ConvertColumnsToOuterRefs();
}

void TCvxExpression::ResetAggregations() {
  FTerm->ResetAggregations();
  if (FExpression) FExpression->ResetAggregations();
}

void TCvxExpression::CalcAggregations() {
  FTerm->CalcAggregations();
  if (FExpression) FExpression->CalcAggregations();
}

void TCvxExpression::TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  FTerm->TraverseDepthFirst(Visitor);
  if (FExpression) FExpression->TraverseDepthFirst(Visitor);
}

// ---------------------------------------------------------------------------
// TCvxFunction

TCvxFunction::TCvxFunction() = default;

// The arguments are cloned, so the copy can be prepared or changed independently. The base node is
// default constructed and takes nothing over from the source.
TCvxFunction::TCvxFunction(const TCvxFunction& Source)
    : TCvxSyntaxNode(), FDecimalChar(Source.FDecimalChar), FResultType(Source.FResultType) {
  NoteSyntaxEdit();
  for (const auto& Argument : Source.FArgumentList) FArgumentList.push_back(Argument->Clone());
}

TCvxFunction::~TCvxFunction() = default;

void TCvxFunction::AddArgument(std::unique_ptr<TCvxExpression> Argument) {
  NoteSyntaxEdit();
  FArgumentList.push_back(std::move(Argument));
}

void TCvxFunction::PrepareAndAddArgument(std::unique_ptr<TCvxExpression> Expression, TCvxExpressionContext& Context,
                                         const TCheckForOuterReferenceEvent& OuterReferenceCallback,
                                         TCvxPrepareOptions Options) {
  NoteSyntaxEdit();
  // The current argument count is the position this argument is about to take, so an untyped
  // parameter gets that position's type. If preparing throws, the argument is not added.
  PrepareArgument(*Expression, ArgumentCount(), Context, Options, OuterReferenceCallback);
  AddArgument(std::move(Expression));
}

std::u16string TCvxFunction::InvolvedTables() const {
  std::vector<std::u16string> Parts;
  for (const auto& Argument : FArgumentList) Parts.push_back(Argument->InvolvedTables());
  return JoinInvolvedTables(Parts);
}

bool TCvxFunction::IsAggregated() const {
  if (IsAggregation()) return true;
  return std::any_of(FArgumentList.begin(), FArgumentList.end(), [](const auto& A) { return A->IsAggregated(); });
}

// CanBeConstant lets a kind of function rule itself out, whatever its arguments are.
bool TCvxFunction::IsConstant() const {
  return CanBeConstant() &&
         std::all_of(FArgumentList.begin(), FArgumentList.end(), [](const auto& A) { return A->IsConstant(); });
}

void TCvxFunction::Calculate(TCvxDataValue& CalcResult) {
  TCvxRltnIdxSet RltnIdxs;
  DoCalculate(CalcResult, RltnIdxs);
}

// Calculates the arguments in order and leaves each result in its ResultValue. The first null ends
// the loop with false: the arguments after it are not calculated, their cells may hold values of
// an earlier call, and their relations are missing from the set. The caller must therefore not
// read the cells after false.
bool TCvxFunction::CalculateArguments(TCvxRltnIdxSet& RltnIdxs) {
  for (const auto& Argument : FArgumentList) {
    Argument->Calculate(Argument->ResultValue, RltnIdxs);
    if (Argument->DataType()->IsNull(Argument->ResultValue)) return false;
  }
  return true;
}

bool TCvxFunction::IsSyntacticallyEqual(const TCvxFunction& Func) const {
  if (typeid(Func) != typeid(*this) || Func.ArgumentCount() != ArgumentCount()) return false;
  for (int32_t I = 0; I < ArgumentCount(); ++I)
    if (!FArgumentList[I]->IsSyntacticallyEqual(*Func.FArgumentList[I])) return false;
  return true;
}

void TCvxFunction::Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
                           const TCheckForOuterReferenceEvent& OuterReferenceCallback) {
  NoteSyntaxEdit();
  FDecimalChar = Context.GetDecimalChar();
  for (int32_t I = 0; I < ArgumentCount(); ++I)
    PrepareArgument(*FArgumentList[I], I, Context, Options, OuterReferenceCallback);
}

void TCvxFunction::PrepareArgument(TCvxExpression& Argument, int32_t Index, TCvxExpressionContext& Context,
                                   TCvxPrepareOptions Options,
                                   const TCheckForOuterReferenceEvent& OuterReferenceCallback) {
  Argument.Prepare(Context, Options, OuterReferenceCallback);
  if (Argument.DataType()) return;
  // An untyped parameter takes the column type of its position.
  auto* First = dynamic_cast<TCvxSimpleFactor*>(Argument.FirstFactor());
  const int16_t ColumnType = GetParameterColumnType(Index);
  // A negative code, such as CVX_NO_PARAMETER_TYPE, means that the position has no type to offer.
  // The message names the parameter if the argument starts with a simple factor, and otherwise
  // shows the argument's text.
  if (ColumnType < 0) {
    const std::u16string Name = First ? First->ParameterName() : Argument.SqlText();
    throw ECvxEngine(44, u"Unknown parameter type: \"" + Name + u"\"");
  }
  // ChangeType gives the parameter's variable its type, but the term and the expression above it
  // still have none. The second Prepare carries the type up to them.
  if (First) First->ChangeType(ColumnType, Options);
  Argument.Prepare(Context, Options, OuterReferenceCallback);
}

std::u16string TCvxFunction::ArgumentsText(bool Sql) const {
  std::u16string Text;
  for (const auto& Argument : FArgumentList) {
    if (!Text.empty()) Text += u", ";
    Text += Sql ? Argument->SqlText() : Argument->CvpText();
  }
  return Text;
}

void TCvxFunction::TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  for (const auto& Argument : FArgumentList) Argument->TraverseDepthFirst(Visitor);
}

void TCvxFunction::ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) {
  NoteSyntaxEdit();
  for (const auto& Argument : FArgumentList) Argument->ReplaceAlias(Alias, InternalName);
}

void TCvxFunction::ConvertColumnsToOuterRefs() {
  NoteSyntaxEdit();
  for (const auto& Argument : FArgumentList) Argument->ConvertColumnsToOuterRefs();
}

// ---------------------------------------------------------------------------
// TCorvoPlFunction

TCorvoPlFunction::TCorvoPlFunction(const TCvxDataFunc* DataFunc) : FDataFunc(DataFunc) {}

TCorvoPlFunction::TCorvoPlFunction(const TCorvoPlFunction& Source)
    : TCvxFunction(Source), FDataFunc(Source.FDataFunc) {}

std::unique_ptr<TCorvoPlFunction> TCorvoPlFunction::CreateCopy(const TCorvoPlFunction& Source) {
  return std::unique_ptr<TCorvoPlFunction>(new TCorvoPlFunction(Source));
}

std::unique_ptr<TCvxFunction> TCorvoPlFunction::Clone() const { return CreateCopy(*this); }

int16_t TCorvoPlFunction::GetParameterColumnType(int32_t ParamIndex) const {
  return FDataFunc->GetParameterColumnType(ParamIndex);
}

bool TCorvoPlFunction::IsConstant() const {
  return std::all_of(FArgumentList.begin(), FArgumentList.end(), [](const auto& A) { return A->IsConstant(); });
}

bool TCorvoPlFunction::IsSyntacticallyEqual(const TCvxFunction& Func) const {
  // The base comparison must come first: it makes sure that both objects have the same class,
  // which the cast relies on. The functions themselves are compared by the address of their table
  // entry.
  return TCvxFunction::IsSyntacticallyEqual(Func) &&
         static_cast<const TCorvoPlFunction&>(Func).FDataFunc == FDataFunc;
}

void TCorvoPlFunction::Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
                               const TCheckForOuterReferenceEvent& OuterReferenceCallback) {
  TCvxFunction::Prepare(Context, Options, OuterReferenceCallback);
  // Missing trailing arguments are added as default literals, because the kernel expects MaxParams
  // values. A function with 3 parameters that is called with 2 gets one such literal. The added
  // arguments belong to the list from then on: they appear in the text forms, and a second Prepare
  // adds no more.
  while (ArgumentCount() < FDataFunc->MaxParams()) {
    auto Default = TCvxExpression::CreateDefaultValue(GetParameterColumnType(ArgumentCount()));
    Default->Prepare(Context, Options, OuterReferenceCallback);
    AddArgument(std::move(Default));
  }
  std::vector<const TCvxDataType*> Types;
  for (const auto& Argument : FArgumentList) Types.push_back(Argument->DataType());
  const TCvxDataType* Result = FDataFunc->CalcResultType(Types);
  if (!Result) throw ECvxEngine(144, SqlText());
  // A null argument makes the result null, so the result type must hold null.
  FResultType = Result->GetNullableType(true);
}

void TCorvoPlFunction::DoCalculate(TCvxDataValue& CalcResult, TCvxRltnIdxSet& RltnIdxs) {
  // One null argument is enough to make the result null, and the kernel does not run. Kernels can
  // therefore count on arguments without nulls.
  if (!CalculateArguments(RltnIdxs)) return FResultType->SetNull(CalcResult);
  const int32_t Count = std::min<int32_t>(FDataFunc->MaxParams(), CVX_MAX_FUNCTION_ARGUMENTS);
  std::vector<TCvxDataValue*> Values;
  std::vector<const TCvxDataType*> Types;
  for (int32_t I = 0; I < Count && I < ArgumentCount(); ++I) {
    // The kernel gets pointers to the arguments' own cells, not copies, so the arguments must stay
    // untouched until the call returns.
    Values.push_back(&FArgumentList[I]->ResultValue);
    Types.push_back(FArgumentList[I]->DataType());
  }
  FDataFunc->Calculate(Values, Types, &CalcResult, FResultType);
}

std::u16string TCorvoPlFunction::SqlText() const {
  const std::u16string Arguments = ArgumentsText(true);
  // A function without arguments is printed as its bare name, without empty parentheses.
  return UpperCaseBuiltin(FDataFunc->Name()) + (FArgumentList.empty() ? u"" : u"(" + Arguments + u")");
}

std::u16string TCorvoPlFunction::CvpText() const {
  const std::u16string Arguments = ArgumentsText(false);
  // The name keeps the spelling of the function table here, whereas the SQL form is in upper case.
  return FDataFunc->Name() + (FArgumentList.empty() ? u"" : u"(" + Arguments + u")");
}

// ---------------------------------------------------------------------------
// TCvxSqlValueSet

std::unique_ptr<TCvxSqlValueSet> TCvxSqlValueSet::CreateCopy(const TCvxSqlValueSet& Source) {
  NoteSyntaxEdit();
  auto Copy = std::make_unique<TCvxSqlValueSet>();
  for (const auto& Expression : Source.FExpressions) Copy->FExpressions.push_back(Expression->Clone());
  return Copy;
}

void TCvxSqlValueSet::AddExpression(std::unique_ptr<TCvxExpression> Expression) {
  NoteSyntaxEdit();
  FExpressions.push_back(std::move(Expression));
}

void TCvxSqlValueSet::Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
                              const TCheckForOuterReferenceEvent& OuterReferenceCallback) {
  NoteSyntaxEdit();
  // The expressions are prepared independently of one another; no common type is worked out for
  // the set.
  for (const auto& Expression : FExpressions) Expression->Prepare(Context, Options, OuterReferenceCallback);
}

void TCvxSqlValueSet::TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  for (const auto& Expression : FExpressions) Expression->TraverseDepthFirst(Visitor);
}

void TCvxSqlValueSet::ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) {
  NoteSyntaxEdit();
  for (const auto& Expression : FExpressions) Expression->ReplaceAlias(Alias, InternalName);
}

std::u16string TCvxSqlValueSet::SqlText() const {
  std::u16string Text;
  for (const auto& Expression : FExpressions) Text += (Text.empty() ? u"" : u", ") + Expression->SqlText();
  return u"(" + Text + u")";
}

std::u16string TCvxSqlValueSet::CvpText() const {
  std::u16string Text;
  for (const auto& Expression : FExpressions) Text += (Text.empty() ? u"" : u", ") + Expression->CvpText();
  // Unlike the SQL form, the list has no parentheses around it: three numbers give "1, 2, 3" here
  // and "(1, 2, 3)" there.
  return Text;
}
