// The search-condition tree: three-valued evaluation, preparation with
// mutual typing of operands, normalization and the text forms.
#include "engine/language/CvxSearchCondition.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <vector>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxDataString.h"
#include "engine/foundation/CvxFieldCodec.h"

using CvxData::TCvxDataType;

namespace {

struct TOperatorInfo {
  TCvxComparisonOperator Negated;
  TCvxComparisonOperator Mirrored;
  const char16_t* Text;
};

constexpr const char16_t* UnknownOp = u"<unknown op>";

constexpr std::array<TOperatorInfo, 17> OperatorTable{{
    {tcoNone, tcoNone, UnknownOp},                          // tcoNone
    {tcoIsNotNull, tcoNone, u"IS NULL"},                    // tcoIsNull
    {tcoIsNull, tcoNone, u"IS NOT NULL"},                   // tcoIsNotNull
    {tcoUnequal, tcoEqual, u"="},                           // tcoEqual
    {tcoNone, tcoEqualNull, UnknownOp},                     // tcoEqualNull
    {tcoEqual, tcoUnequal, u"<>"},                          // tcoUnequal
    {tcoGreaterOrEqual, tcoGreater, u"<"},                  // tcoLess
    {tcoGreater, tcoGreaterOrEqual, u"<="},                 // tcoLessOrEqual
    {tcoLessOrEqual, tcoLess, u">"},                        // tcoGreater
    {tcoLess, tcoLessOrEqual, u">="},                       // tcoGreaterOrEqual
    {tcoNone, tcoNone, u"IN"},                              // tcoIn
    {tcoNone, tcoNone, u"BETWEEN"},                         // tcoBetween
    {tcoNone, tcoNone, u"LIKE"},                            // tcoLike
    {tcoNone, tcoNone, u"HAS"},                             // tcoHas
    {tcoNone, tcoNone, u"CONTAINS"},                        // tcoContains
    {tcoNone, tcoNone, u"FULLTEXTRANK"},                    // tcoFullTextRank
    {tcoNone, tcoNone, UnknownOp},                          // tcoExists
}};

const TOperatorInfo& InfoOf(TCvxComparisonOperator Op) {
  static constexpr TOperatorInfo None{tcoNone, tcoNone, UnknownOp};
  const size_t Index = static_cast<size_t>(Op) % 128;
  return Index < OperatorTable.size() ? OperatorTable[Index] : None;
}

constexpr TCvxEvalOutcome OutcomeOf(bool Value) { return Value ? CVX_OUTCOME_TRUE : CVX_OUTCOME_FALSE; }

// An expression of one term of one factor that is a literal or a parameter.
bool IsSimpleOperand(const TCvxExpression* Expression) {
  if (!Expression || Expression->Expression() || !Expression->Term() || Expression->Term()->Term()) return false;
  const TCvxFactor* Factor = Expression->FirstFactor();
  return Factor && (Factor->IsLiteral() || Factor->IsParam());
}

void BindTo(TCvxExpression* Simple, TCvxExpression* Other) {
  if (IsSimpleOperand(Simple)) Simple->FirstFactor()->SetReferenceExpression(Other);
}

void PrepareIf(TCvxExpression* Expression, bool Simple, TCvxExpressionContext& Context, TCvxPrepareOptions Options,
               const TCheckForOuterReferenceEvent& OuterReferenceCallback) {
  if (Expression && IsSimpleOperand(Expression) == Simple) Expression->Prepare(Context, Options, OuterReferenceCallback);
}

void CheckTyped(const TCvxExpression* Expression) {
  if (Expression && !Expression->DataType()) throw ECvxEngine(144, Expression->SqlText());
}

void CheckStringOperand(const TCvxExpression* Expression) {
  if (Expression && !CvxData::IsStringType(Expression->DataType()))
    throw ECvxEngine(44, Expression->DataType()->SqlName() + u"-> String");
}

// Other must be comparable with Left; the message names Other first. The
// NULL literal compares with every type: such a comparison is unknown.
void CheckComparable(const TCvxExpression* Other, const TCvxExpression* Left) {
  if (!Other || !Left || CvxData::IsNullType(Other->DataType()) || CvxData::IsNullType(Left->DataType())) return;
  if (!TCvxDataType::CanCompare(Left->DataType(), Other->DataType()))
    throw ECvxEngine(44, Other->DataType()->SqlName() + u"->" + Left->DataType()->SqlName());
}

std::u16string TextOf(const TCvxExpression* Expression, bool Sql) {
  if (!Expression) return {};
  return Sql ? Expression->SqlText() : Expression->CvpText();
}

// A language operand standing for null: empty text (a parameter), unless of
// a string type, or the null literal.
bool StandsForNull(const TCvxExpression* Expression, const std::u16string& Text) {
  if (Text == u"null") return true;
  return Text.empty() && !(Expression && CvxData::IsStringType(Expression->DataType()));
}

// The language has no null test of its own; a comparison in which a null
// takes part is false for "=", so a value equals itself unless it is null.
std::u16string CvpIsNull(const std::u16string& Operand, bool IsNull) {
  const std::u16string Test = Operand + u" = " + Operand;
  return IsNull ? u"not (" + Test + u")" : Test;
}

std::u16string CvpNot(bool IsNot, const std::u16string& Condition) {
  return IsNot ? u"not (" + Condition + u")" : Condition;
}

std::u16string TextOfValue(const TCvxDataValue& Value, const TCvxDataType* Type) {
  return Type->IsNull(Value) ? std::u16string() : Type->GetWideString(Value);
}

}  // namespace

TCvxComparisonOperator NegatedComparisonOperator(TCvxComparisonOperator Op) { return InfoOf(Op).Negated; }
TCvxComparisonOperator MirroredComparisonOperator(TCvxComparisonOperator Op) { return InfoOf(Op).Mirrored; }
std::u16string ComparisonOperatorText(TCvxComparisonOperator Op) { return InfoOf(Op).Text; }

std::u16string ComparisonOperatorCvpText(TCvxComparisonOperator Op) {
  if (Op % 128 == tcoIsNull || Op % 128 == tcoIsNotNull) return UnknownOp;
  return ComparisonOperatorText(Op);
}

// ---------------------------------------------------------------------------
// TCvxBooleanFactor: construction

TCvxBooleanFactor::TCvxBooleanFactor() {
  TCvxDataType::InitValue(FLeftValue);
  TCvxDataType::InitValue(FRightValue);
}

TCvxBooleanFactor::TCvxBooleanFactor(const TCvxBooleanFactor& Source)
    : TCvxSyntaxNode(),
      FExpressionRight(Source.FExpressionRight ? Source.FExpressionRight->Clone() : nullptr),
      FExpressionRightEx(Source.FExpressionRightEx ? Source.FExpressionRightEx->Clone() : nullptr),
      FValueSet(Source.FValueSet ? TCvxSqlValueSet::CreateCopy(*Source.FValueSet) : nullptr),
      FSearchCondition(Source.FSearchCondition ? Source.FSearchCondition->Clone() : nullptr),
      FOptions(Source.FOptions),
      FIsNot(Source.FIsNot),
      FComparisonOperator(Source.FComparisonOperator),
      FLikeEscapeChar(Source.FLikeEscapeChar),
      FExpressionLeft(Source.FExpressionLeft ? Source.FExpressionLeft->Clone() : nullptr) {
  // The operand cells are working storage, refilled by every evaluation.
  TCvxDataType::InitValue(FLeftValue);
  TCvxDataType::InitValue(FRightValue);
  NoteSyntaxEdit();
  CompileFastForm();
}

TCvxBooleanFactor::~TCvxBooleanFactor() {
  ReleaseValueCell(FLeftValue);
  ReleaseValueCell(FRightValue);
}

std::unique_ptr<TCvxBooleanFactor> TCvxBooleanFactor::CreateSearchCondition(
    std::unique_ptr<TCvxSearchCondition> SearchCondition, bool IsNot) {
  auto Factor = std::make_unique<TCvxBooleanFactor>();
  Factor->FSearchCondition = std::move(SearchCondition);
  Factor->FIsNot = IsNot;
  return Factor;
}

std::unique_ptr<TCvxBooleanFactor> TCvxBooleanFactor::CreateCopy(const TCvxBooleanFactor& Source) {
  return std::unique_ptr<TCvxBooleanFactor>(new TCvxBooleanFactor(Source));
}

std::unique_ptr<TCvxBooleanFactor> TCvxBooleanFactor::Clone() const { return CreateCopy(*this); }

// ---------------------------------------------------------------------------
// TCvxBooleanFactor: evaluation

namespace {

// The outcome of Operator for a comparison Result of two operands, either of
// which may be null.
constexpr TCvxEvalOutcome ComparisonOutcome(int32_t Result, bool LeftNull, bool RightNull,
                                           TCvxComparisonOperator Operator) {
  if (Result == CVX_CMP_UNDETERMINED) {
    if (Operator != tcoEqualNull) return CVX_OUTCOME_UNKNOWN;
    return OutcomeOf(LeftNull && RightNull);
  }
  switch (Operator) {
    case tcoEqual:
    case tcoEqualNull:
      return OutcomeOf(Result == CVX_CMP_EQUAL);
    case tcoUnequal:
      return OutcomeOf(Result != CVX_CMP_EQUAL);
    case tcoLess:
      return OutcomeOf(Result == CVX_CMP_LESS);
    case tcoLessOrEqual:
      return OutcomeOf(Result != CVX_CMP_GREATER);
    case tcoGreater:
      return OutcomeOf(Result == CVX_CMP_GREATER);
    case tcoGreaterOrEqual:
      return OutcomeOf(Result != CVX_CMP_LESS);
    default:
      return CVX_OUTCOME_FALSE;
  }
}

// ComparisonOutcome for two non-null operands, by operator (every value the
// operator's byte can hold) and comparison result, worked out at compile time.
using TOrderedOutcomes = std::array<std::array<TCvxEvalOutcome, 4>, 256>;
constexpr TOrderedOutcomes kOrderedOutcomes = [] {
  TOrderedOutcomes Table{};
  for (size_t Op = 0; Op < Table.size(); ++Op)
    for (size_t Result = 0; Result < Table[Op].size(); ++Result)
      Table[Op][Result] = ComparisonOutcome(static_cast<int32_t>(Result), false, false,
                                            static_cast<TCvxComparisonOperator>(Op));
  return Table;
}();
static_assert(CVX_CMP_UNDETERMINED == 0 && CVX_CMP_LESS == 1 && CVX_CMP_EQUAL == 2 && CVX_CMP_GREATER == 3);

bool IsPlainComparison(TCvxComparisonOperator Op) {
  switch (Op) {
    case tcoEqual:
    case tcoEqualNull:
    case tcoUnequal:
    case tcoLess:
    case tcoLessOrEqual:
    case tcoGreater:
    case tcoGreaterOrEqual:
      return true;
    default:
      return false;
  }
}

std::atomic<bool> GFastComparisons{true};
thread_local int64_t GFastComparisonCount = 0;
thread_local int64_t GConditionProgramCount = 0;

int32_t CompareInts(int64_t A, int64_t B) { return A < B ? CVX_CMP_LESS : A > B ? CVX_CMP_GREATER : CVX_CMP_EQUAL; }

// The plain column factor of Expression, or nil.
const TCvxSimpleFactor* PlainColumn(const TCvxExpression* Expression) {
  if (!Expression || !Expression->IsColumnName()) return nullptr;
  const auto* Factor = dynamic_cast<const TCvxSimpleFactor*>(Expression->FirstFactor());
  if (!Factor || Factor->Type() != sftColumn || Factor->Sign() != sfsNone || !Factor->Accessor()) return nullptr;
  return Factor;
}

// A plain column of exactly the integer type its expression has, whose value
// the general evaluation converts into a cell of that same type: reading its
// bytes gives the same number and the same null. Nullable types without a null
// byte are left out (a null is not written into a cell of them).
// The field layout of a type of exactly the integer class with a code of
// 1, 2, 4 or 8 bytes, read as the type reads its field bytes; false for any
// other type (Column then keeps no layout).
bool BindIntegerLayout(const TCvxDataType* Type, TCvxFastColumn& Column) {
  int32_t Width = 0;
  const TCvxIntegerType* Integer = PlainIntegerType(Type, &Width);
  if (!Integer) return false;
  const TCvxColumnType Code = Type->ColumnType();
  Column.Type = Type;
  Column.Code = Code;
  Column.HasNullByte = Type->HasNullByte();
  Column.Size = Width + (Column.HasNullByte ? 1 : 0);
  Column.Nullable = Type->Nullable();
  Column.Level = Type->Level();
  Column.IndicatorAt = static_cast<int16_t>(FieldIndicatorAt(Column.Size, Column.Level));
  Column.ValueAt = static_cast<int16_t>(FieldValueAt(Column.HasNullByte, Column.Level));
  Column.Min = Integer->MinValue();
  Column.Max = Integer->MaxValue();
  return true;
}

bool BindFastColumn(const TCvxExpression* Expression, const TCvxDataValue& Cell,
                    TCvxFastColumn& Column) {
  Column = {};
  const TCvxSimpleFactor* Factor = PlainColumn(Expression);
  if (!Factor) return false;
  const TCvxDataType* Type = Factor->DataType();
  if (!Type || Type != Expression->DataType() || typeid(*Type) != typeid(TCvxIntegerType)) return false;
  if (Factor->Accessor()->GetDataType(Factor->FieldNo()) != Type) return false;
  if (Cell.Assigned && Cell.ColumnType != Type->ColumnType()) return false;
  if (!BindIntegerLayout(Type, Column)) {
    Column = {};
    return false;
  }
  Column.Factor = Factor;
  Column.Source = Factor->Accessor();
  Column.FieldNo = Factor->FieldNo();
  return true;
}

// The integer in field bytes of the layout Column binds, as its type's IsNull
// and GetInteger read them (the field codec's IsFieldNull and
// ReadFieldInteger, at the codec's own offsets); no range check. Of these
// codes only the indicator marks a null; a field it marks reads 0.
[[gnu::always_inline]] inline void DecodeInteger(const TCvxFastColumn& Column, const uint8_t* Bytes, bool& Null,
                                                 int64_t& Value) {
  const bool Marked = Column.HasNullByte && Bytes[Column.IndicatorAt] == 0;
  Null = Column.Nullable && Marked;
  Value = 0;
  if (Marked) return;
  switch (Column.Code) {
    case ctByte: Value = TkqMemory::ReadUInt8(Bytes, Column.ValueAt); break;
    case ctInt16: Value = TkqMemory::ReadInt16(Bytes, Column.ValueAt); break;
    case ctLongInt: Value = TkqMemory::ReadInt32(Bytes, Column.ValueAt); break;
    case ctInt64: Value = TkqMemory::ReadInt64(Bytes, Column.ValueAt); break;
    default: break;  // never bound (PlainIntegerType)
  }
}

// Whether two runs of nine bytes are equal, in two loads each (a library
// comparison of so few bytes costs a call).
inline bool SameNineBytes(const uint8_t* A, const uint8_t* B) {
  uint64_t WordA, WordB;
  std::memcpy(&WordA, A, sizeof WordA);
  std::memcpy(&WordB, B, sizeof WordB);
  return WordA == WordB && A[8] == B[8];
}

// A value cell of the type Layout binds read in place: an assigned cell of
// exactly the type's code, no reference, holds its field bytes inline, where
// the type's IsNull and GetInteger read them. False for any other cell, which
// the caller reads through the type.
// Seen: the last bytes this layout decoded and what they gave; the decoding
// reads nothing but the layout and the first Size (at most 9) bytes, so
// equal bytes give the same number (a parameter's value from row to row).
[[gnu::always_inline]] inline bool DecodeIntegerCell(const TCvxFastColumn& Layout, const TCvxDataValue& Cell, bool& Null, int64_t& Value,
                              TCvxDecodedCell* Seen = nullptr) {
  static_assert(sizeof(TCvxDecodedCell::Bytes) == 9 && 9 <= CVX_INLINE_VALUE_SIZE);
  if (!Layout.Type || !Cell.Assigned || Cell.ColumnType != Layout.Code) return false;
  if (Seen && Seen->Valid && SameNineBytes(Seen->Bytes, Cell.Number)) {
    Null = Seen->Null;
    Value = Seen->Value;
    return true;
  }
  DecodeInteger(Layout, Cell.Number, Null, Value);
  if (Seen && Layout.Size <= static_cast<int32_t>(sizeof Seen->Bytes)) {
    std::memcpy(Seen->Bytes, Cell.Number, sizeof Seen->Bytes);
    Seen->Null = Null;
    Seen->Value = Value;
    Seen->Valid = true;
  }
  return true;
}

// Binds the column of Factor read as Type, with the mark Kind set; false when
// the operand cell holds a value of another code.
bool BindColumnOfType(const TCvxSimpleFactor* Factor, const TCvxDataType* Type, const TCvxDataValue& Cell,
                      TCvxFastColumn& Column, bool TCvxFastColumn::*Kind) {
  if (Cell.Assigned && Cell.ColumnType != Type->ColumnType()) return false;
  Column.Factor = Factor;
  Column.Source = Factor->Accessor();
  Column.Type = Type;
  Column.FieldNo = Factor->FieldNo();
  Column.Code = Type->ColumnType();
  Column.*Kind = true;
  return true;
}

// A plain column of exactly the narrow text or the float type its expression
// has: the general evaluation copies the value into a cell of that same type,
// keeping the characters and length, or the number, and the null; the
// comparison reads only these, so a reference to the record's bytes is
// compared in the same call instead.
bool BindFastReference(const TCvxExpression* Expression, const TCvxDataValue& Cell, TCvxFastColumn& Column) {
  Column = {};
  const TCvxSimpleFactor* Factor = PlainColumn(Expression);
  if (!Factor) return false;
  const TCvxDataType* Type = Factor->DataType();
  if (!Type || Type != Expression->DataType()) return false;
  const bool Text = typeid(*Type) == typeid(TCvxAnsiStringType);
  if (!Text && (typeid(*Type) != typeid(TCvxFloatType) || (Type->Nullable() && !Type->HasNullByte()))) return false;
  if (Factor->Accessor()->GetDataType(Factor->FieldNo()) != Type) return false;
  return BindColumnOfType(Factor, Type, Cell, Column, &TCvxFastColumn::Reference);
}

// A plain memo column read as the narrow text type its expression has, as the
// left side of LIKE: the general evaluation stores the memo's text into a cell
// of that type (at most the type's length) and matches the cell's characters,
// so the text read into a buffer of the factor's own is matched in the same
// call instead.
bool BindFastMemo(const TCvxExpression* Expression, const TCvxDataValue& Cell, TCvxFastColumn& Column) {
  Column = {};
  const TCvxSimpleFactor* Factor = PlainColumn(Expression);
  if (!Factor) return false;
  const TCvxDataType* Type = Factor->DataType();
  if (!Type || Type != Expression->DataType() || typeid(*Type) != typeid(TCvxAnsiStringType)) return false;
  const TCvxDataType* Stored = Factor->Accessor()->GetDataType(Factor->FieldNo());
  if (!Stored || Stored->ColumnType() != ctMemo) return false;
  return BindColumnOfType(Factor, Type, Cell, Column, &TCvxFastColumn::Memo);
}

// A lone text literal of exactly its expression's type: the general
// evaluation copies its cell into the operand cell with that type, which
// keeps the characters, the length and the null, so the cell is read in place.
bool BindFastLiteral(const TCvxExpression* Expression, TCvxFastColumn& Operand) {
  Operand = {};
  if (!Expression || Expression->Expression() || !Expression->Term() || Expression->Term()->Term()) return false;
  const auto* Factor = dynamic_cast<const TCvxSimpleFactor*>(Expression->FirstFactor());
  if (!Factor || Factor->Type() != sftLiteral || Factor->Sign() != sfsNone) return false;
  const TCvxDataType* Type = Factor->DataType();
  if (!Type || Type != Expression->DataType() || !CvxData::IsStringType(Type)) return false;
  Operand.Factor = Factor;
  Operand.Type = Type;
  return true;
}

// The literal's cell, or nil when what was bound no longer holds or the cell
// holds no value (the general evaluation then raises its error).
// Checked false: the tree was found unchanged since the literal was bound.
inline bool LiteralBound(const TCvxFastColumn& Operand, const TCvxExpression* Expression) {
  return !Expression->Expression() && Expression->Term() && !Expression->Term()->Term() &&
         Expression->FirstFactor() == Operand.Factor && Expression->DataType() == Operand.Type &&
         Operand.Factor->Type() == sftLiteral && Operand.Factor->Sign() == sfsNone &&
         Operand.Factor->DataType() == Operand.Type;
}

const TCvxDataValue* FastLiteralCell(const TCvxFastColumn& Operand, const TCvxExpression* Expression,
                                     bool Checked = true) {
  if ((Checked && !LiteralBound(Operand, Expression)) || !Operand.Factor->LiteralCell().Assigned) return nullptr;
  return &Operand.Factor->LiteralCell();
}

// A parameter whose variable has exactly the integer type of the factor and
// its expression: the general evaluation converts the variable's value into a
// cell of that same type, which keeps the number and the null.
bool BindFastParameter(const TCvxExpression* Expression, const TCvxDataValue& Cell, TCvxFastColumn& Operand) {
  Operand = {};
  if (!Expression || Expression->Expression() || !Expression->Term() || Expression->Term()->Term()) return false;
  const auto* Factor = dynamic_cast<const TCvxSimpleFactor*>(Expression->FirstFactor());
  if (!Factor || Factor->Type() != sftParameter || Factor->Sign() != sfsNone || !Factor->Variable()) return false;
  const TCvxDataType* Type = Factor->DataType();
  if (!Type || Type != Expression->DataType() || Type != Factor->Variable()->DataType() ||
      typeid(*Type) != typeid(TCvxIntegerType))
    return false;
  if (Type->Nullable() && !Type->HasNullByte()) return false;
  if (Cell.Assigned && Cell.ColumnType != Type->ColumnType()) return false;
  const auto* Integer = static_cast<const TCvxIntegerType*>(Type);
  Operand.Factor = Factor;
  Operand.Variable = Factor->Variable();
  Operand.Type = Type;
  Operand.Code = Type->ColumnType();
  Operand.Min = Integer->MinValue();
  Operand.Max = Integer->MaxValue();
  // The cell is read in place where the layout applies (else through the type).
  BindIntegerLayout(Type, Operand);
  return true;
}

// The parameter's value as the general evaluation would have it; false when
// what was bound no longer holds, no value was given or it would not convert.
inline bool ParameterBound(const TCvxFastColumn& Operand, const TCvxExpression* Expression) {
  return !Expression->Expression() && Expression->Term() && !Expression->Term()->Term() &&
         Expression->Term()->Factor() == Operand.Factor && Expression->DataType() == Operand.Type &&
         Operand.Factor->Type() == sftParameter && Operand.Factor->Sign() == sfsNone &&
         Operand.Factor->Variable() == Operand.Variable && Operand.Factor->DataType() == Operand.Type &&
         Operand.Variable->DataType() == Operand.Type;
}

// Checked false: the tree (the variable's type included) was found unchanged
// since the parameter was bound.
[[gnu::always_inline]] inline bool ReadFastParameter(const TCvxFastColumn& Operand, const TCvxExpression* Expression, const TCvxDataValue& Cell,
                       bool& Null, int64_t& Value, bool Checked, TCvxDecodedCell& Seen) {
  if ((Checked && !ParameterBound(Operand, Expression)) || (Cell.Assigned && Cell.ColumnType != Operand.Code))
    return false;
  const TCvxDataValue& Given = Operand.Variable->Value();
  if (!Given.Assigned) return false;
  if (!(Operand.Size > 0 && DecodeIntegerCell(Operand, Given, Null, Value, &Seen))) {
    // Bound only to a type of exactly the integer class (asked again above).
    const auto* Integer = static_cast<const TCvxIntegerType*>(Operand.Type);
    Null = Integer->IsNull(Given);
    Value = Null ? 0 : Integer->GetInteger(Given);
  }
  return Null || (Value >= Operand.Min && Value <= Operand.Max);
}

// Whether the column Column binds is still what Expression reads, as the
// general evaluation would read it into Cell. Every property is asked again,
// so a factor replaced since is never read as the bound one.
inline bool ColumnBound(const TCvxFastColumn& Column, const TCvxExpression* Expression) {
  // What PlainColumn asks, with the factor known to be the bound one (so no
  // cast is needed): a lone term of a lone factor that is this very column.
  const TCvxSimpleFactor* Factor = Column.Factor;
  const TCvxTerm* Term = Expression ? Expression->Term() : nullptr;
  return Term && Factor && !Expression->Expression() && !Term->Term() && Term->Factor() == Factor &&
         Factor->Type() == sftColumn && Factor->Sign() == sfsNone && Column.Source &&
         Factor->Accessor() == Column.Source && Expression->DataType() == Column.Type &&
         Factor->DataType() == Column.Type && Factor->FieldNo() == Column.FieldNo;
}

// The operand cell holds nothing of another code (the general evaluation
// fills it; the compiled form then gives way to it).
inline bool CellFits(const TCvxFastColumn& Column, const TCvxDataValue& Cell) {
  return !(Cell.Assigned && Cell.ColumnType != Column.Code);
}

// Checked false: the tree was found unchanged since the column was bound.
inline bool StillBound(const TCvxFastColumn& Column, const TCvxExpression* Expression, const TCvxDataValue& Cell,
                       bool Checked = true) {
  return (!Checked || ColumnBound(Column, Expression)) && CellFits(Column, Cell);
}

// The column's bytes in the current record; nil when what was bound no
// longer holds (the general evaluation then reads it).
inline const uint8_t* FastColumnBytes(const TCvxFastColumn& Column, const TCvxExpression* Expression,
                                      const TCvxDataValue& Cell, bool Checked) {
  if (!StillBound(Column, Expression, Cell, Checked)) return nullptr;
  const TCvxDataType* Stored = nullptr;
  const uint8_t* Bytes = Column.Source->FieldBytes(Column.FieldNo, Stored);
  return Stored == Column.Type ? Bytes : nullptr;
}

}  // namespace

// The integer columns of the current records that a compiled condition's
// comparisons have read in this row, by source, column and type (which fix
// the layout and the range), so that a column compared twice is read once
// (with its source's relation index, so the source is not asked again).
// Emptied before each row and after anything evaluated the general way (which
// might move a record), so a kept value is always the bytes read again.
struct TCvxRowColumns {
  struct TColumn {
    const TCvxFieldSource* Source;
    const TCvxDataType* Type;
    int16_t FieldNo;
    bool Null;
    int64_t Value;
    TCvxRltnIdx RltnIdx;  // the source's, asked when the value was read
  };
  static constexpr size_t kRoom = 8;
  std::array<TColumn, kRoom> Columns;
  size_t Count = 0;

  [[gnu::always_inline]] const TColumn* Find(const TCvxFastColumn& Column) const {
    for (size_t I = 0; I < Count; ++I)
      if (Columns[I].Source == Column.Source && Columns[I].FieldNo == Column.FieldNo &&
          Columns[I].Type == Column.Type)
        return &Columns[I];
    return nullptr;
  }
  [[gnu::always_inline]] void Keep(const TCvxFastColumn& Column, bool Null, int64_t Value, TCvxRltnIdx RltnIdx) {
    if (Count < kRoom) Columns[Count++] = {Column.Source, Column.Type, Column.FieldNo, Null, Value, RltnIdx};
  }
};

namespace {

// The column's value in the current record as the general evaluation would
// have it; false when what was bound no longer holds or the value would not
// convert (the general evaluation then raises its error). Deciders false: the
// source's relation is neither asked nor added to RltnIdxs (Row keeps 0 for
// it; one run of a program fills Row in one way only).
template <bool Deciders = true>
[[gnu::always_inline]] inline bool ReadFastColumn(const TCvxFastColumn& Column, const TCvxExpression* Expression,
                           const TCvxDataValue& Cell, TCvxRltnIdxSet& RltnIdxs, bool& Null, int64_t& Value,
                           TCvxRowColumns* Row = nullptr, bool Checked = true) {
  if (!StillBound(Column, Expression, Cell, Checked)) return false;
  TCvxRltnIdx RltnIdx = 0;
  if (const TCvxRowColumns::TColumn* Kept = Row ? Row->Find(Column) : nullptr) {
    Null = Kept->Null;
    Value = Kept->Value;
    if constexpr (Deciders) RltnIdx = Kept->RltnIdx;
  } else {
    const TCvxDataType* Stored = nullptr;
    const uint8_t* Bytes = Column.Source->FieldBytes(Column.FieldNo, Stored);
    if (!Bytes || Stored != Column.Type) return false;
    DecodeInteger(Column, Bytes, Null, Value);
    if (!Null && (Value < Column.Min || Value > Column.Max)) return false;
    if constexpr (Deciders) RltnIdx = Column.Source->GetRltnIdx();
    if (Row) Row->Keep(Column, Null, Value, RltnIdx);
  }
  if constexpr (Deciders) IncludeRltnIdx(RltnIdxs, RltnIdx);
  return true;
}

// A memo column's text in the current record, read as the general evaluation
// reads it; false when what was bound no longer holds or the read fails.
// What PlainColumn asks, with the factor known to be the bound one.
bool MemoBound(const TCvxFastColumn& Column, const TCvxExpression* Expression) {
  return Expression->IsColumnName() && Expression->FirstFactor() == Column.Factor &&
         Column.Factor->Type() == sftColumn && Column.Factor->Sign() == sfsNone &&
         Expression->DataType() == Column.Type && Column.Factor->Accessor() == Column.Source &&
         Column.Factor->DataType() == Column.Type && Column.Factor->FieldNo() == Column.FieldNo;
}

// Checked false: the tree was found unchanged since the column was bound.
bool ReadFastMemo(const TCvxFastColumn& Column, const TCvxExpression* Expression, const TCvxDataValue& Cell,
                  TCvxRltnIdxSet& RltnIdxs, std::string& Text, bool Checked) {
  if ((Checked && !MemoBound(Column, Expression)) || !CellFits(Column, Cell)) return false;
  if (!Column.Source->ReadMemoText(Column.FieldNo, Text)) return false;
  IncludeRltnIdx(RltnIdxs, Column.Source->GetRltnIdx());
  return true;
}

// A column's value in the current record as a reference to its bytes.
bool ReadFastReference(const TCvxFastColumn& Column, const TCvxExpression* Expression, const TCvxDataValue& Cell,
                  TCvxRltnIdxSet& RltnIdxs, TCvxDataValue& Reference, bool Checked) {
  const uint8_t* Bytes = FastColumnBytes(Column, Expression, Cell, Checked);
  if (!Bytes) return false;
  TCvxDataType::InitValue(Reference);
  Column.Type->SetReference(Reference, const_cast<uint8_t*>(Bytes));
  IncludeRltnIdx(RltnIdxs, Column.Source->GetRltnIdx());
  return true;
}

// Whether two non-null narrow texts under the built-in collation have the
// same characters: the collation then reads both into the same codes at every
// step and answers equal whatever the options, so its walk is not needed (the
// equal keys of a join meet this for every joined row).
bool SameBuiltinText(const TCvxDataValue& LeftValue, const TCvxDataType* LeftType, const TCvxDataValue& RightValue,
                     const TCvxDataType* RightType) {
  if (typeid(*LeftType) != typeid(TCvxAnsiStringType) || typeid(*RightType) != typeid(TCvxAnsiStringType)) return false;
  const auto* Left = static_cast<const TCvxAnsiStringType*>(LeftType);
  const auto* Right = static_cast<const TCvxAnsiStringType*>(RightType);
  if (Left->LocaleId() != CVX_LOCALE_BUILTIN || Right->LocaleId() != CVX_LOCALE_BUILTIN) return false;
  const int32_t Length = Left->GetLength(LeftValue);
  if (Length < 0 || Length != Right->GetLength(RightValue)) return false;
  if (Length == 0) return true;
  const uint8_t* LeftChars = Left->CharsOf(LeftValue);
  const uint8_t* RightChars = Right->CharsOf(RightValue);
  return LeftChars && RightChars && std::memcmp(LeftChars, RightChars, static_cast<size_t>(Length)) == 0;
}

// The outcome of Operator for two operand values, as the general evaluation decides it.
TCvxEvalOutcome CompareValues(const TCvxDataValue& LeftValue, const TCvxDataType* LeftType,
                              const TCvxDataValue& RightValue, const TCvxDataType* RightType,
                              TCvxComparisonOperator Operator) {
  const bool LeftNull = LeftType->IsNull(LeftValue);
  const bool RightNull = RightType->IsNull(RightValue);
  // A null decides before the types are asked: the null type compares with nothing.
  const int32_t Result = LeftNull || RightNull ? CVX_CMP_UNDETERMINED
                         : SameBuiltinText(LeftValue, LeftType, RightValue, RightType)
                             ? CVX_CMP_EQUAL
                             : TCvxDataType::Compare(LeftValue, RightValue, LeftType, RightType,
                                                                       TStrCmpOptions{});
  if (Result < 0) throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
  return ComparisonOutcome(Result, LeftNull, RightNull, Operator);
}

}  // namespace

void SetFastComparisons(bool Enabled) { GFastComparisons = Enabled; }
int64_t FastComparisonCount() { return GFastComparisonCount; }
int64_t ConditionProgramCount() { return GConditionProgramCount; }

TCvxEvalOutcome TCvxBooleanFactor::CompareOperands(const TCvxDataValue& RightValue, const TCvxDataType* RightType,
                                                   TCvxComparisonOperator Operator) const {
  return CompareValues(FLeftValue, FExpressionLeft->DataType(), RightValue, RightType, Operator);
}

// The left operand's type is exactly the integer type, whose comparison with
// any integer type compares the two numbers; the right operand is a column
// bound in the same way, or calculated as always and read through its own
// type.
void TCvxBooleanFactor::CompileFastForm() {
  FFast = false;
  FFastRightSeen = {};
  FFastRightType = nullptr;
  FFastRight = {};
  if (FSearchCondition || !FExpressionRight || FExpressionRightEx || FValueSet) return;
  if (FComparisonOperator == tcoLike) {
    FFastRightType = FExpressionRight->DataType();
    FFast = FFastRightType && BindFastMemo(FExpressionLeft.get(), FLeftValue, FFastLeft);
    if (FFast) BindFastLiteral(FExpressionRight.get(), FFastRight);
    return;
  }
  if (!IsPlainComparison(FComparisonOperator)) return;
  FFastRightType = FExpressionRight->DataType();
  if (BindFastReference(FExpressionLeft.get(), FLeftValue, FFastLeft)) {
    // The comparison is the left type's: a text with the narrow text type, a
    // float with any number.
    BindFastReference(FExpressionRight.get(), FRightValue, FFastRight);
    FFast = FFastRightType && (typeid(*FFastLeft.Type) == typeid(TCvxAnsiStringType)
                                   ? typeid(*FFastRightType) == typeid(TCvxAnsiStringType)
                                   : IsIntegerType(FFastRightType) || IsFloatType(FFastRightType));
    return;
  }
  if (!BindFastColumn(FExpressionLeft.get(), FLeftValue, FFastLeft)) return;
  if (!BindFastColumn(FExpressionRight.get(), FRightValue, FFastRight) &&
      !BindFastParameter(FExpressionRight.get(), FRightValue, FFastRight)) {
    // Calculated: its cell is read in place where the layout of its type applies.
    FFastRight = {};
    BindIntegerLayout(FFastRightType, FFastRight);
  }
  FFast = IsIntegerType(FFastRightType);
}

bool TCvxBooleanFactor::EvaluateFastReference(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome, bool Checked) {
  ClearRltnIdxSet(RltnIdxs);
  TCvxDataValue Left, RightReference;
  if (!ReadFastReference(FFastLeft, FExpressionLeft.get(), FLeftValue, RltnIdxs, Left, Checked)) return false;
  const TCvxDataValue* Right = &FRightValue;
  if (FFastRight.Reference) {
    if (!ReadFastReference(FFastRight, FExpressionRight.get(), FRightValue, RltnIdxs, RightReference, Checked))
      return false;
    Right = &RightReference;
  } else {
    FExpressionRight->Calculate(FRightValue, RltnIdxs);
  }
  Outcome = CompareValues(Left, FFastLeft.Type, *Right, FFastRightType, FComparisonOperator);
  ++GFastComparisonCount;
  return true;
}

// The left side is calculated before the right, as in the general evaluation.
bool TCvxBooleanFactor::EvaluateFastLike(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome, bool Checked) {
  constexpr size_t kKeptRoom = 64 * 1024;
  ClearRltnIdxSet(RltnIdxs);
  if (!ReadFastMemo(FFastLeft, FExpressionLeft.get(), FLeftValue, RltnIdxs, FFastText, Checked)) return false;
  const TCvxDataValue* Pattern =
      FFastRight.Factor ? FastLiteralCell(FFastRight, FExpressionRight.get(), Checked) : nullptr;
  if (!Pattern) {
    FExpressionRight->Calculate(FRightValue, RltnIdxs);
    Pattern = &FRightValue;
  }
  const auto* Type = static_cast<const TCvxAnsiStringType*>(FFastLeft.Type);
  // The cell would keep at most the type's length.
  const auto Len = static_cast<int32_t>(std::min<size_t>(FFastText.size(), static_cast<size_t>(Type->MaxLength())));
  Outcome = OutcomeOf(Type->MatchesText(FFastText.data(), Len, *Pattern, FFastRightType, u'%', u'_',
                                        FLikeEscapeChar));
  if (FFastText.capacity() > kKeptRoom) std::string().swap(FFastText);
  ++GFastComparisonCount;
  return true;
}

// What EvaluateFast and the reads it calls ask of the tree, asked once.
TCvxBooleanFactor::TFastForm TCvxBooleanFactor::FastForm() const {
  if (typeid(*this) != typeid(TCvxBooleanFactor) || FSearchCondition || !FFast) return tffNone;
  if (!FExpressionRight || FExpressionRight->DataType() != FFastRightType || FExpressionRightEx || FValueSet)
    return tffNone;
  const TCvxExpression* Left = FExpressionLeft.get();
  const TCvxExpression* Right = FExpressionRight.get();
  if (FFastLeft.Memo) {
    // A pattern literal no longer bound is calculated: the checked form does that.
    const bool Holds = FComparisonOperator == tcoLike && Left && MemoBound(FFastLeft, Left) &&
                       (!FFastRight.Factor || LiteralBound(FFastRight, Right));
    return Holds ? tffLike : tffNone;
  }
  if (!IsPlainComparison(FComparisonOperator) || !ColumnBound(FFastLeft, Left)) return tffNone;
  if (FFastLeft.Reference) return !FFastRight.Reference || ColumnBound(FFastRight, Right) ? tffReference : tffNone;
  const bool RightHolds = FFastRight.Source     ? ColumnBound(FFastRight, Right)
                          : FFastRight.Variable ? ParameterBound(FFastRight, Right)
                                                : true;
  return RightHolds ? tffInteger : tffNone;
}

bool TCvxBooleanFactor::EvaluateFast(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome) {
  if (!FExpressionRight || FExpressionRight->DataType() != FFastRightType || FExpressionRightEx || FValueSet)
    return false;
  if (FFastLeft.Memo) return FComparisonOperator == tcoLike && EvaluateFastLike(RltnIdxs, Outcome, true);
  if (!IsPlainComparison(FComparisonOperator)) return false;
  if (FFastLeft.Reference) return EvaluateFastReference(RltnIdxs, Outcome, true);
  return EvaluateFastInteger(RltnIdxs, Outcome, nullptr, true);
}

template <bool Deciders>
bool TCvxBooleanFactor::EvaluateFastInteger(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome,
                                            TCvxRowColumns* Row, bool Checked) {
  if constexpr (Deciders) ClearRltnIdxSet(RltnIdxs);
  bool LeftNull = false, RightNull = false;
  int64_t Left = 0, Right = 0;
  if (!ReadFastColumn<Deciders>(FFastLeft, FExpressionLeft.get(), FLeftValue, RltnIdxs, LeftNull, Left, Row,
                                Checked))
    return false;
  if (FFastRight.Source) {
    if (!ReadFastColumn<Deciders>(FFastRight, FExpressionRight.get(), FRightValue, RltnIdxs, RightNull, Right, Row,
                                  Checked))
      return false;
  } else if (FFastRight.Variable) {
    if (!ReadFastParameter(FFastRight, FExpressionRight.get(), FRightValue, RightNull, Right, Checked, FFastRightSeen))
      return false;
  } else {
    // An operation on parameters and literals kept from its last calculation
    // is read where it is kept: the calculation would copy those bytes into
    // the operand cell (unassigned, or of the same code) and read them there.
    const TCvxDataValue* Kept = FFastRight.Type == FFastRightType ? FExpressionRight->KeptValue() : nullptr;
    if (Kept && !(FRightValue.Assigned && FRightValue.ColumnType != FFastRight.Code) &&
        DecodeIntegerCell(FFastRight, *Kept, RightNull, Right, &FFastRightSeen)) {
      // Read in place.
    } else {
      if (Row) Row->Count = 0;
      FExpressionRight->Calculate(FRightValue, RltnIdxs);
      if (FFastRight.Type == FFastRightType && DecodeIntegerCell(FFastRight, FRightValue, RightNull, Right)) {
        // Read in place, as the type reads it.
      } else if (IsIntegerType(FFastRightType)) {
        const auto* Integer = static_cast<const TCvxIntegerType*>(FFastRightType);
        RightNull = Integer->IsNull(FRightValue);
        Right = RightNull ? 0 : Integer->GetInteger(FRightValue);
      } else {
        RightNull = FFastRightType->IsNull(FRightValue);
        Right = RightNull ? 0 : FFastRightType->GetInteger(FRightValue);
      }
    }
  }
  // Two numbers take their outcome from the table, a null the general way.
  Outcome = LeftNull || RightNull
                ? ComparisonOutcome(CVX_CMP_UNDETERMINED, LeftNull, RightNull, FComparisonOperator)
                : kOrderedOutcomes[FComparisonOperator][static_cast<size_t>(CompareInts(Left, Right))];
  ++GFastComparisonCount;
  return true;
}

// The column is read as EvaluateFastInteger reads it first, and kept for
// the row's other comparisons alike; a null, or a read that gives way to the
// general evaluation, leaves the factor to be evaluated as always.
template <bool Deciders>
bool TCvxBooleanFactor::EvaluateImplied(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome, TCvxRowColumns* Row) {
  if constexpr (Deciders) ClearRltnIdxSet(RltnIdxs);
  bool Null = false;
  int64_t Left = 0;
  if (!ReadFastColumn<Deciders>(FFastLeft, FExpressionLeft.get(), FLeftValue, RltnIdxs, Null, Left, Row, false) ||
      Null)
    return false;
  Outcome = CVX_OUTCOME_TRUE;
  ++GFastComparisonCount;
  return true;
}

// What the compiled form is, fixed while the edit count stays (the form is
// compiled at construction and preparation, each of which moves the count).
bool TCvxBooleanFactor::ComparesColumnWithParameter(const TCvxFieldSource*& Source, int16_t& FieldNo) const {
  if (FIsNot || FastForm() != tffInteger || !FFastLeft.Source || FFastRight.Source || !FFastRight.Variable ||
      FFastRight.Size <= 0 || FFastRight.Size > static_cast<int32_t>(sizeof(TCvxImpliedComparison::Bytes)))
    return false;
  Source = FFastLeft.Source;
  FieldNo = FFastLeft.FieldNo;
  return true;
}

// The number is read as ReadFastParameter reads a cell of exactly the
// parameter's code held inline; the operand cell holds nothing of another
// code, so the compiled form would read the parameter so.
bool TCvxBooleanFactor::TakeImplied(TCvxImpliedComparison& Implied) const {
  if (!CellFits(FFastRight, FRightValue)) return false;
  const TCvxDataValue& Given = FFastRight.Variable->Value();
  if (!Given.Assigned || Given.ColumnType != FFastRight.Code) return false;
  bool Null = false;
  int64_t Value = 0;
  DecodeInteger(FFastRight, Given.Number, Null, Value);
  if (Null || Value < FFastRight.Min || Value > FFastRight.Max) return false;
  Implied = {};
  Implied.Factor = this;
  Implied.Variable = FFastRight.Variable;
  Implied.Type = FFastRight.Variable->DataType();
  Implied.EditCount = SyntaxEditCount();
  Implied.ColumnType = Given.ColumnType;
  std::memcpy(Implied.Bytes, Given.Number, sizeof Implied.Bytes);
  return true;
}

bool TCvxBooleanFactor::ColumnAgainstParameter(const TCvxFieldSource*& Source, int16_t& FieldNo,
                                               TCvxImpliedComparison& Implied) const {
  return ComparesColumnWithParameter(Source, FieldNo) && TakeImplied(Implied);
}

// The number is read as EvaluateFastInteger reads its right operand: a
// parameter's cell of exactly its code held inline (TakeImplied), or an
// operation's kept cell of the code of its type's layout.
bool TCvxBooleanFactor::TakeBound(const TCvxFieldSource*& Source, int16_t& FieldNo,
                                  TCvxImpliedComparison::TBound& Bound, const TCvxDataType*& Type,
                                  const TCvxDataValue*& Cell) const {
  if (FIsNot || FastForm() != tffInteger || !FFastLeft.Source || FFastRight.Source || FFastRight.Size <= 0 ||
      FFastRight.Size > static_cast<int32_t>(sizeof Bound.Bytes) || !CellFits(FFastRight, FRightValue))
    return false;
  bool Null = false;
  int64_t Value = 0;
  if (FFastRight.Variable) {
    const TCvxDataValue& Given = FFastRight.Variable->Value();
    if (!Given.Assigned || Given.ColumnType != FFastRight.Code) return false;
    DecodeInteger(FFastRight, Given.Number, Null, Value);
    if (Null || Value < FFastRight.Min || Value > FFastRight.Max) return false;
    Type = FFastRight.Variable->DataType();
    Cell = &Given;
  } else {
    const TCvxDataValue* Kept = FFastRight.Type == FFastRightType ? FExpressionRight->KeptValue() : nullptr;
    if (!Kept || !DecodeIntegerCell(FFastRight, *Kept, Null, Value) || Null) return false;
    Type = FFastRightType;
    Cell = Kept;
  }
  Bound = {};
  Bound.Factor = this;
  Bound.Type = FFastRight.Variable ? Type : nullptr;
  Bound.Value = Value;
  Bound.ColumnType = Cell->ColumnType;
  std::memcpy(Bound.Bytes, Cell->Number, sizeof Bound.Bytes);
  Source = FFastLeft.Source;
  FieldNo = FFastLeft.FieldNo;
  return true;
}

inline bool TCvxBooleanFactor::BoundStands(const TCvxImpliedComparison::TBound& Bound) const {
  if (!CellFits(FFastRight, FRightValue)) return false;
  if (Bound.Type) {
    const TCvxDataValue& Given = FFastRight.Variable->Value();
    return FFastRight.Variable->DataType() == Bound.Type && Given.Assigned && Given.ColumnType == Bound.ColumnType &&
           SameNineBytes(Given.Number, Bound.Bytes);
  }
  const TCvxDataValue* Kept = FExpressionRight->KeptValue();
  return Kept && Kept->Assigned && Kept->ColumnType == Bound.ColumnType && SameNineBytes(Kept->Number, Bound.Bytes);
}

inline bool TCvxBooleanFactor::ReadSettledColumn(TCvxRltnIdxSet& RltnIdxs, int64_t& Value) const {
  bool Null = false;
  return ReadFastColumn<false>(FFastLeft, FExpressionLeft.get(), FLeftValue, RltnIdxs, Null, Value, nullptr, false) &&
         !Null;
}

TCvxEvalOutcome TCvxBooleanFactor::EvaluateBetween(TCvxRltnIdxSet& RltnIdxs) {
  const TCvxEvalOutcome Upper = CompareOperands(FRightValue, FExpressionRight->DataType(), tcoLessOrEqual);
  if (Upper != CVX_OUTCOME_TRUE) return Upper;
  // The cell changes type for the lower bound; start it afresh each time.
  ReleaseValueCell(FRightValue);
  FExpressionRightEx->Calculate(FRightValue, RltnIdxs);
  const TCvxEvalOutcome Lower = CompareOperands(FRightValue, FExpressionRightEx->DataType(), tcoGreaterOrEqual);
  ReleaseValueCell(FRightValue);
  return Lower;
}

TCvxEvalOutcome TCvxBooleanFactor::EvaluateWithRight(TCvxRltnIdxSet& RltnIdxs) {
  FExpressionRight->Calculate(FRightValue, RltnIdxs);
  const TCvxDataType* LeftType = FExpressionLeft->DataType();
  const TCvxDataType* RightType = FExpressionRight->DataType();
  if (IsPlainComparison(FComparisonOperator)) return CompareOperands(FRightValue, RightType, FComparisonOperator);
  switch (FComparisonOperator) {
    case tcoBetween:
      return EvaluateBetween(RltnIdxs);
    case tcoLike: {
      const auto* StringType = dynamic_cast<const TCvxStringType*>(LeftType);
      return OutcomeOf(StringType &&
                       StringType->Matches(FLeftValue, FRightValue, RightType, u'%', u'_', FLikeEscapeChar));
    }
    case tcoHas:
      // A null on either side contains nothing and is contained in nothing.
      if (LeftType->IsNull(FLeftValue) || RightType->IsNull(FRightValue)) return CVX_OUTCOME_FALSE;
      return OutcomeOf(TextOfValue(FLeftValue, LeftType).find(TextOfValue(FRightValue, RightType)) !=
                       std::u16string::npos);
    default:
      return CVX_OUTCOME_FALSE;
  }
}

// True at the first equal item; otherwise the outcome of the last
// comparison: x IN (1, NULL) is unknown for x = 2, x IN (NULL, 1) false.
TCvxEvalOutcome TCvxBooleanFactor::EvaluateIn(TCvxRltnIdxSet& RltnIdxs) {
  TCvxEvalOutcome Outcome = CVX_OUTCOME_FALSE;
  for (int32_t I = 0; I < FValueSet->ExpressionCount(); ++I) {
    TCvxExpression& Item = *FValueSet->Expressions(I);
    Item.Calculate(Item.ResultValue, RltnIdxs);
    Outcome = CompareOperands(Item.ResultValue, Item.DataType(), tcoEqual);
    if (Outcome == CVX_OUTCOME_TRUE) break;
  }
  return Outcome;
}

void TCvxBooleanFactor::EvaluateFactor(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome) {
  if (FSearchCondition) {
    FSearchCondition->EvaluateCondition(RltnIdxs, Outcome);
  } else if (IsFullText()) {
    // The full-text predicate class computes these.
    ClearRltnIdxSet(RltnIdxs);
    Outcome = CVX_OUTCOME_FALSE;
    return;
  } else if (!FFast || !GFastComparisons.load(std::memory_order_relaxed) || !EvaluateFast(RltnIdxs, Outcome)) {
    ClearRltnIdxSet(RltnIdxs);
    FExpressionLeft->Calculate(FLeftValue, RltnIdxs);
    if (FExpressionRight) {
      Outcome = EvaluateWithRight(RltnIdxs);
    } else if (FValueSet) {
      Outcome = EvaluateIn(RltnIdxs);
    } else {
      const bool IsNull = FExpressionLeft->DataType()->IsNull(FLeftValue);
      Outcome = FComparisonOperator == tcoIsNull      ? OutcomeOf(IsNull)
                : FComparisonOperator == tcoIsNotNull ? OutcomeOf(!IsNull)
                                                      : CVX_OUTCOME_FALSE;
    }
  }
  if (FIsNot && Outcome != CVX_OUTCOME_UNKNOWN)
    Outcome = Outcome == CVX_OUTCOME_TRUE ? CVX_OUTCOME_FALSE : CVX_OUTCOME_TRUE;
}

bool TCvxBooleanFactor::Evaluate() {
  TCvxRltnIdxSet RltnIdxs;
  TCvxEvalOutcome Outcome = CVX_OUTCOME_UNKNOWN;
  EvaluateFactor(RltnIdxs, Outcome);
  return Outcome == CVX_OUTCOME_TRUE;
}

// ---------------------------------------------------------------------------
// TCvxBooleanFactor: preparation

void TCvxBooleanFactor::BindSimpleOperands() {
  TCvxExpression* Left = FExpressionLeft.get();
  TCvxExpression* Right = FExpressionRight.get();
  if (Left && !IsSimpleOperand(Left)) {
    BindTo(Right, Left);
    BindTo(FExpressionRightEx.get(), Left);
    if (FValueSet)
      for (int32_t I = 0; I < FValueSet->ExpressionCount(); ++I) BindTo(FValueSet->Expressions(I), Left);
  }
  if (Right && !IsSimpleOperand(Right)) {
    BindTo(Left, Right);
    BindTo(FExpressionRightEx.get(), Right);
  }
}

void TCvxBooleanFactor::CheckOperandTypes() const {
  CheckTyped(FExpressionLeft.get());
  CheckTyped(FExpressionRight.get());
  CheckTyped(FExpressionRightEx.get());
  if (FValueSet)
    for (int32_t I = 0; I < FValueSet->ExpressionCount(); ++I) CheckTyped(FValueSet->Expressions(I));
  if (FComparisonOperator == tcoLike || FComparisonOperator == tcoHas || FComparisonOperator == tcoContains) {
    CheckStringOperand(FExpressionLeft.get());
    CheckStringOperand(FExpressionRight.get());
    return;
  }
  CheckComparable(FExpressionRight.get(), FExpressionLeft.get());
  CheckComparable(FExpressionRightEx.get(), FExpressionLeft.get());
}

void TCvxBooleanFactor::ApplyJokers(TCvxExpressionContext& Context,
                                    const TCheckForOuterReferenceEvent& OuterReferenceCallback) {
  NoteSyntaxEdit();
  if (!(FOptions & tpoUseJokers) || FComparisonOperator != tcoEqual || !FExpressionLeft || !FExpressionRight ||
      !CvxData::IsStringType(FExpressionLeft->DataType()) || !FExpressionRight->IsLiteral())
    return;
  auto* Literal = dynamic_cast<TCvxSimpleFactor*>(FExpressionRight->FirstFactor());
  const std::u16string Text = FExpressionRight->LiteralValue();
  if (!Literal || Text.empty() || Text.back() != u'*') return;
  Literal->SetLiteralValue(Text.substr(0, Text.size() - 1) + u"%", Literal->DataType());
  FExpressionRight->Prepare(Context, FOptions, OuterReferenceCallback);
  FComparisonOperator = tcoLike;
}

void TCvxBooleanFactor::Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
                                const TCheckForOuterReferenceEvent& OuterReferenceCallback) {
  NoteSyntaxEdit();
  if (FSearchCondition) return FSearchCondition->Prepare(Context, Options, OuterReferenceCallback);
  FOptions = Options;
  PrepareIf(FExpressionLeft.get(), false, Context, Options, OuterReferenceCallback);
  PrepareIf(FExpressionRight.get(), false, Context, Options, OuterReferenceCallback);
  PrepareIf(FExpressionRightEx.get(), false, Context, Options, OuterReferenceCallback);
  BindSimpleOperands();
  PrepareIf(FExpressionLeft.get(), true, Context, Options, OuterReferenceCallback);
  PrepareIf(FExpressionRight.get(), true, Context, Options, OuterReferenceCallback);
  PrepareIf(FExpressionRightEx.get(), true, Context, Options, OuterReferenceCallback);
  if (FValueSet) FValueSet->Prepare(Context, Options, OuterReferenceCallback);
  CheckOperandTypes();
  ApplyJokers(Context, OuterReferenceCallback);
  CompileFastForm();
}

void TCvxBooleanFactor::Normalize() {
  NoteSyntaxEdit();
  if (FSearchCondition) FSearchCondition->Optimize();
}

// ---------------------------------------------------------------------------
// TCvxBooleanFactor: structure and text

void TCvxBooleanFactor::ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) {
  NoteSyntaxEdit();
  for (TCvxExpression* Operand : {FExpressionLeft.get(), FExpressionRight.get(), FExpressionRightEx.get()})
    if (Operand) Operand->ReplaceAlias(Alias, InternalName);
  if (FValueSet) FValueSet->ReplaceAlias(Alias, InternalName);
  if (FSearchCondition) FSearchCondition->ReplaceAlias(Alias, InternalName);
}

TCvxBooleanFactor* TCvxBooleanFactor::GetFullTextSearchCondition(int32_t Index, int32_t& CurrentIndex) {
  if (IsFullText() && ++CurrentIndex == Index) return this;
  return FSearchCondition ? FSearchCondition->GetFullTextSearchCondition(Index, CurrentIndex) : nullptr;
}

void TCvxBooleanFactor::TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  for (TCvxExpression* Operand : {FExpressionLeft.get(), FExpressionRight.get(), FExpressionRightEx.get()})
    if (Operand) Operand->TraverseDepthFirst(Visitor);
  if (FValueSet) FValueSet->TraverseDepthFirst(Visitor);
  if (FSearchCondition) FSearchCondition->TraverseDepthFirst(Visitor);
}

std::u16string TCvxBooleanFactor::SqlText() const {
  const std::u16string Not = FIsNot ? u"NOT " : u"";
  if (FSearchCondition) return Not + u"(" + FSearchCondition->SqlText() + u")";
  const std::u16string Left = TextOf(FExpressionLeft.get(), true);
  const std::u16string Op = ComparisonOperatorText(FComparisonOperator);
  if (!FExpressionRight)
    return Not + Left + u" " + Op + (FValueSet ? u" " + FValueSet->SqlText() : std::u16string());
  if (FComparisonOperator == tcoBetween)
    return Not + Left + u" BETWEEN " + TextOf(FExpressionRightEx.get(), true) + u" AND " + FExpressionRight->SqlText();
  return Not + Left + u" " + Op + u" " + FExpressionRight->SqlText();
}

std::u16string TCvxBooleanFactor::ComparisonCvpText() const {
  const std::u16string Left = TextOf(FExpressionLeft.get(), false);
  const std::u16string Right = TextOf(FExpressionRight.get(), false);
  const std::u16string Op = ComparisonOperatorCvpText(FComparisonOperator);
  const bool LeftNull = StandsForNull(FExpressionLeft.get(), Left);
  const bool RightNull = StandsForNull(FExpressionRight.get(), Right);
  if (!LeftNull && !RightNull) return (FIsNot ? u"NOT " : u"") + Left + u" " + Op + u" " + Right;
  // The language has no null literal to compare with: equality with null
  // is the negated other operand, inequality the operand itself.
  // Equality with null is the null test of the other operand, inequality
  // its opposite.
  const std::u16string& Other = LeftNull ? Right : Left;
  if (FComparisonOperator == tcoEqual) return CvpIsNull(Other, !FIsNot);
  if (FComparisonOperator == tcoUnequal) return CvpIsNull(Other, FIsNot);
  if (RightNull) throw ECvxEngine(44, u"NULL " + Op + Left);
  throw ECvxEngine(44, Right + u" " + Op + u" NULL");
}

std::u16string TCvxBooleanFactor::CvpText() const {
  const std::u16string Not = FIsNot ? u"NOT " : u"";
  if (FSearchCondition) return Not + u"(" + FSearchCondition->CvpText() + u")";
  if (FComparisonOperator == tcoExists) return Not + u"Exists(1)";
  const std::u16string Left = TextOf(FExpressionLeft.get(), false);
  switch (FComparisonOperator) {
    case tcoIn:
      if (FValueSet) return CvpNot(FIsNot, InListCvpText(Left));
      break;
    case tcoBetween:
      return CvpNot(FIsNot, u"(" + Left + u" >= " + TextOf(FExpressionRightEx.get(), false) + u" and " + Left +
                                u" <= " + TextOf(FExpressionRight.get(), false) + u")");
    case tcoIsNull:
      return CvpIsNull(Left, !FIsNot);
    case tcoIsNotNull:
      return CvpIsNull(Left, FIsNot);
    case tcoEqualNull: {
      const std::u16string Right = TextOf(FExpressionRight.get(), false);
      return CvpNot(FIsNot, u"(" + Left + u" = " + Right + u" or (" + CvpIsNull(Left, true) + u" and " +
                                CvpIsNull(Right, true) + u"))");
    }
    case tcoLike:
    case tcoHas:
      // The language has no pattern or substring test to write them with.
      throw ECvxEngine(44, Left + u" " + ComparisonOperatorText(FComparisonOperator) + u" " +
                               TextOf(FExpressionRight.get(), false));
    default:
      break;
  }
  return ComparisonCvpText();
}

// x IN (a, b) as (x = a or x = b); an item standing for null matches nothing.
std::u16string TCvxBooleanFactor::InListCvpText(const std::u16string& Left) const {
  std::u16string Text;
  for (int32_t I = 0; I < FValueSet->ExpressionCount(); ++I) {
    const TCvxExpression* Item = FValueSet->Expressions(I);
    const std::u16string ItemText = Item->CvpText();
    if (StandsForNull(Item, ItemText)) continue;
    Text += (Text.empty() ? u"(" : u" or ") + Left + u" = " + ItemText;
  }
  // Without items nothing matches: a comparison that is always false.
  return Text.empty() ? u"(1 = 0)" : Text + u")";
}

// ---------------------------------------------------------------------------
// TCvxBooleanTerm

TCvxBooleanTerm::TCvxBooleanTerm(std::unique_ptr<TCvxBooleanFactor> Factor, std::unique_ptr<TCvxBooleanTerm> Term)
    : FBooleanFactor(std::move(Factor)), FBooleanTerm(std::move(Term)) {}

std::unique_ptr<TCvxBooleanTerm> TCvxBooleanTerm::CreateSimple(std::unique_ptr<TCvxBooleanFactor> Factor) {
  return std::make_unique<TCvxBooleanTerm>(std::move(Factor), nullptr);
}

std::unique_ptr<TCvxBooleanTerm> TCvxBooleanTerm::CreateCopy(const TCvxBooleanTerm& Source) {
  NoteSyntaxEdit();
  return std::make_unique<TCvxBooleanTerm>(Source.FBooleanFactor ? Source.FBooleanFactor->Clone() : nullptr,
                                           Source.FBooleanTerm ? CreateCopy(*Source.FBooleanTerm) : nullptr);
}

void TCvxBooleanTerm::Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
                              const TCheckForOuterReferenceEvent& OuterReferenceCallback) {
  NoteSyntaxEdit();
  FBooleanFactor->Prepare(Context, Options, OuterReferenceCallback);
  if (FBooleanTerm) FBooleanTerm->Prepare(Context, Options, OuterReferenceCallback);
}

void TCvxBooleanTerm::Normalize() {
  NoteSyntaxEdit();
  FBooleanFactor->Normalize();
  if (FBooleanTerm) FBooleanTerm->Normalize();
  TCvxSearchCondition* Inner = FBooleanFactor->FSearchCondition.get();
  if (!Inner || Inner->FSearchCondition || !Inner->FBooleanTerm || Inner->FBooleanTerm->FBooleanTerm) return;
  std::unique_ptr<TCvxBooleanFactor> Lifted = std::move(Inner->FBooleanTerm->FBooleanFactor);
  Lifted->FIsNot = Lifted->FIsNot != FBooleanFactor->FIsNot;
  FBooleanFactor = std::move(Lifted);
}

bool TCvxBooleanTerm::DeleteFactor(TCvxBooleanFactor* Factor) {
  NoteSyntaxEdit();
  if (FBooleanFactor.get() == Factor) {
    if (!FBooleanTerm) {
      FBooleanFactor.reset();
      return true;
    }
    std::unique_ptr<TCvxBooleanTerm> Rest = std::move(FBooleanTerm);
    FBooleanFactor = std::move(Rest->FBooleanFactor);
    FBooleanTerm = std::move(Rest->FBooleanTerm);
    return false;
  }
  if (FBooleanTerm && FBooleanTerm->DeleteFactor(Factor)) FBooleanTerm.reset();
  return false;
}

void TCvxBooleanTerm::EvaluateTerm(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome) {
  FBooleanFactor->EvaluateFactor(RltnIdxs, Outcome);
  if (!FBooleanTerm || Outcome == CVX_OUTCOME_FALSE) return;
  TCvxRltnIdxSet Rest;
  TCvxEvalOutcome RestOutcome = CVX_OUTCOME_UNKNOWN;
  FBooleanTerm->EvaluateTerm(Rest, RestOutcome);
  if (RestOutcome != CVX_OUTCOME_TRUE) Outcome = RestOutcome;
  if (RestOutcome == CVX_OUTCOME_FALSE)
    RltnIdxs = Rest;
  else
    UnionRltnIdxSet(RltnIdxs, Rest);
}

void TCvxBooleanTerm::ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) {
  NoteSyntaxEdit();
  FBooleanFactor->ReplaceAlias(Alias, InternalName);
  if (FBooleanTerm) FBooleanTerm->ReplaceAlias(Alias, InternalName);
}

TCvxBooleanFactor* TCvxBooleanTerm::GetFullTextSearchCondition(int32_t Index, int32_t& CurrentIndex) {
  if (TCvxBooleanFactor* Found = FBooleanFactor->GetFullTextSearchCondition(Index, CurrentIndex)) return Found;
  return FBooleanTerm ? FBooleanTerm->GetFullTextSearchCondition(Index, CurrentIndex) : nullptr;
}

void TCvxBooleanTerm::TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  FBooleanFactor->TraverseDepthFirst(Visitor);
  if (FBooleanTerm) FBooleanTerm->TraverseDepthFirst(Visitor);
}

std::u16string TCvxBooleanTerm::SqlText() const {
  return FBooleanFactor->SqlText() + (FBooleanTerm ? u" AND " + FBooleanTerm->SqlText() : std::u16string());
}

std::u16string TCvxBooleanTerm::CvpText() const {
  return FBooleanFactor->CvpText() + (FBooleanTerm ? u" AND " + FBooleanTerm->CvpText() : std::u16string());
}

// ---------------------------------------------------------------------------
// TCvxConditionProgram

// A whole condition as one flat list of steps in the order the tree evaluates
// it: an OR or AND step is followed by its items up to its End; a factor step
// runs the factor's compiled form directly, or evaluates the factor as the
// tree does where it has none or it does not hold for the row. A
// parenthesised condition is an OR step of its own, negated under NOT.
// Whenever the process-wide edit count has moved since the last check, every
// link of every chain is asked again before the row, parents before children
// (so each node asked is still owned by the tree), and each factor which of
// its compiled forms still holds; a changed tree is evaluated as a tree. While
// the count stays, no node can have changed, so rows ask only what a row
// changes (the record's bytes and types, the parameters' values, the cells). Outcomes and deciding relations are the tree's: an AND
// ends at its first false item with that item's relations, else it is unknown
// when any item is and names all items' relations; an OR alike with true.
class TCvxConditionProgram {
 public:
  // Nil when no factor of the condition has a compiled form.
  static std::unique_ptr<TCvxConditionProgram> Compile(TCvxSearchCondition& Condition) {
    std::unique_ptr<TCvxConditionProgram> Program(new TCvxConditionProgram);
    if (!Program->CompileOr(Condition, false) || Program->FCompiled == 0) return nullptr;
    return Program;
  }

  // False, with nothing evaluated, when the tree is no longer what was compiled.
  // Deciders false: the caller does not read RltnIdxs (only the outcome), so
  // the compiled comparisons leave it as it is, and the rest may put anything
  // into it.
  // Inlined into the condition's evaluations, so that a row makes one call
  // (of the first step); the check after an edit is a call of its own.
  // Implied: a comparison that holds for the row wherever its column is not
  // null, while it stands (taken at this edit count, its parameter's cell
  // unchanged).
  template <bool Deciders>
  [[gnu::always_inline]] bool Run(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome,
                                  const TCvxImpliedComparison* Implied) {
    const uint64_t Now = SyntaxEditCount();
    if (Now != FCheckedAt && !CheckAgain(Now)) return false;
    FRow.Count = 0;
    if constexpr (!Deciders)
      FImplied = Implied && Implied->EditCount == Now && Stands(*Implied) ? Implied->Factor : nullptr;
    size_t Pos = 0;
    RunStep<Deciders>(Pos, RltnIdxs, Outcome);
    return true;
  }

 private:
  // Asks the links and the factors' forms again after an edit (at Now);
  // false when the tree is no longer what was compiled.
  [[gnu::noinline]] bool CheckAgain(uint64_t Now) {
    if (!Holds()) return false;
    for (TStep& Step : FSteps)
      if (Step.Kind == skFactor) Step.Form = Step.Factor->FastForm();
    FCheckedAt = Now;
    return true;
  }

  static bool Stands(const TCvxImpliedComparison& Implied) {
    const TCvxDataValue& Cell = Implied.Variable->Value();
    return Implied.Variable->DataType() == Implied.Type && Cell.Assigned && Cell.ColumnType == Implied.ColumnType &&
           SameNineBytes(Cell.Number, Implied.Bytes);
  }

  enum TStepKind : uint8_t { skOr, skAnd, skFactor };
  struct TStep {
    TStepKind Kind;
    bool IsNot;                  // an OR step of a parenthesised condition under NOT
    uint32_t End;                // the position after the step's items
    TCvxBooleanFactor* Factor;  // of a factor step
    TCvxBooleanFactor::TFastForm Form;  // of a factor step, at the last check
  };
  // A chain link as compiled: Node's item and the node after it; or a
  // parenthesised condition's factor, its condition and its NOT.
  enum TLinkKind : uint8_t { lkOr, lkAnd, lkGroup };
  struct TLink {
    TLinkKind Kind;
    bool IsNot;
    const void* Node;
    const void* Item;
    const void* Next;
  };

  TCvxConditionProgram() = default;

  // A chain of one item without NOT is that item: it keeps no step of its own.
  bool CompileOr(TCvxSearchCondition& Condition, bool IsNot) {
    const size_t Head = FSteps.size();
    if (IsNot || Condition.FSearchCondition) FSteps.push_back({skOr, IsNot, 0, nullptr, TCvxBooleanFactor::tffNone});
    for (TCvxSearchCondition* Node = &Condition; Node; Node = Node->FSearchCondition.get()) {
      if (!Node->FBooleanTerm) return false;
      FLinks.push_back({lkOr, false, Node, Node->FBooleanTerm.get(), Node->FSearchCondition.get()});
      if (!CompileAnd(*Node->FBooleanTerm)) return false;
    }
    if (IsNot || Condition.FSearchCondition) FSteps[Head].End = static_cast<uint32_t>(FSteps.size());
    return true;
  }

  bool CompileAnd(TCvxBooleanTerm& Term) {
    const size_t Head = FSteps.size();
    if (Term.FBooleanTerm) FSteps.push_back({skAnd, false, 0, nullptr, TCvxBooleanFactor::tffNone});
    for (TCvxBooleanTerm* Node = &Term; Node; Node = Node->FBooleanTerm.get()) {
      if (!Node->FBooleanFactor) return false;
      FLinks.push_back({lkAnd, false, Node, Node->FBooleanFactor.get(), Node->FBooleanTerm.get()});
      if (!CompileFactor(*Node->FBooleanFactor)) return false;
    }
    if (Term.FBooleanTerm) FSteps[Head].End = static_cast<uint32_t>(FSteps.size());
    return true;
  }

  bool CompileFactor(TCvxBooleanFactor& Factor) {
    // A class of its own evaluates itself.
    if (typeid(Factor) == typeid(TCvxBooleanFactor) && Factor.FSearchCondition) {
      FLinks.push_back({lkGroup, Factor.FIsNot, &Factor, Factor.FSearchCondition.get(), nullptr});
      return CompileOr(*Factor.FSearchCondition, Factor.FIsNot);
    }
    if (typeid(Factor) == typeid(TCvxBooleanFactor) && Factor.FFast) ++FCompiled;
    FSteps.push_back(
        {skFactor, false, static_cast<uint32_t>(FSteps.size() + 1), &Factor, TCvxBooleanFactor::tffNone});
    return true;
  }

  bool Holds() const {
    for (const TLink& Link : FLinks) {
      switch (Link.Kind) {
        case lkOr: {
          const auto* Node = static_cast<const TCvxSearchCondition*>(Link.Node);
          if (Node->FBooleanTerm.get() != Link.Item || Node->FSearchCondition.get() != Link.Next) return false;
          break;
        }
        case lkAnd: {
          const auto* Node = static_cast<const TCvxBooleanTerm*>(Link.Node);
          if (Node->FBooleanFactor.get() != Link.Item || Node->FBooleanTerm.get() != Link.Next) return false;
          break;
        }
        case lkGroup: {
          const auto* Node = static_cast<const TCvxBooleanFactor*>(Link.Node);
          if (Node->FSearchCondition.get() != Link.Item || Node->FIsNot != Link.IsNot) return false;
          break;
        }
      }
    }
    return true;
  }

  // What TCvxBooleanFactor::EvaluateFactor does, its compiled form (the one
  // found at the last check) called directly; an integer comparison with the
  // row's columns read so far. A form that does not hold for the row gives
  // way to the factor's own evaluation, which asks everything again.
  template <bool Deciders>
  [[gnu::always_inline]] void RunFactor(const TStep& Step, TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome) {
    TCvxBooleanFactor& Factor = *Step.Factor;
    bool Done = false;
    // The implied comparison was taken not negated, at this edit count; only
    // an outcome asked alone takes one.
    if constexpr (!Deciders)
      if (Step.Form == TCvxBooleanFactor::tffInteger && Step.Factor == FImplied &&
          Factor.EvaluateImplied<Deciders>(RltnIdxs, Outcome, &FRow))
        return;
    if (Step.Form == TCvxBooleanFactor::tffInteger)
      Done = Factor.EvaluateFastInteger<Deciders>(RltnIdxs, Outcome, &FRow, false);
    if (!Done) {
      FRow.Count = 0;
      if (Step.Form == TCvxBooleanFactor::tffReference)
        Done = Factor.EvaluateFastReference(RltnIdxs, Outcome, false);
      else if (Step.Form == TCvxBooleanFactor::tffLike)
        Done = Factor.EvaluateFastLike(RltnIdxs, Outcome, false);
      if (!Done) return Factor.EvaluateFactor(RltnIdxs, Outcome);
    }
    if (Factor.FIsNot && Outcome != CVX_OUTCOME_UNKNOWN)
      Outcome = Outcome == CVX_OUTCOME_TRUE ? CVX_OUTCOME_FALSE : CVX_OUTCOME_TRUE;
  }

  // A comparison item without a call of its own.
  template <bool Deciders>
  [[gnu::always_inline]] void RunItem(size_t& Pos, TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome) {
    if (FSteps[Pos].Kind != skFactor) return RunStep<Deciders>(Pos, RltnIdxs, Outcome);
    RunFactor<Deciders>(FSteps[Pos++], RltnIdxs, Outcome);
  }

  // Without deciders every item runs on the caller's set, which no one reads.
  template <bool Deciders>
  void RunStep(size_t& Pos, TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome) {
    const TStep& Step = FSteps[Pos++];
    if (Step.Kind == skFactor) return RunFactor<Deciders>(Step, RltnIdxs, Outcome);
    // The first item is evaluated in place; each further one beside it.
    const bool And = Step.Kind == skAnd;
    const TCvxEvalOutcome Decides = And ? CVX_OUTCOME_FALSE : CVX_OUTCOME_TRUE;
    RunItem<Deciders>(Pos, RltnIdxs, Outcome);
    bool Unknown = Outcome == CVX_OUTCOME_UNKNOWN;
    while (Outcome != Decides && Pos < Step.End) {
      TCvxEvalOutcome ItemOutcome = CVX_OUTCOME_UNKNOWN;
      if constexpr (!Deciders) {
        RunItem<Deciders>(Pos, RltnIdxs, ItemOutcome);
        if (ItemOutcome == Decides) {
          Outcome = Decides;
          break;
        }
      } else {
        TCvxRltnIdxSet Item;
        RunItem<Deciders>(Pos, Item, ItemOutcome);
        if (ItemOutcome == Decides) {
          RltnIdxs = Item;
          Outcome = Decides;
          break;
        }
        UnionRltnIdxSet(RltnIdxs, Item);
      }
      Unknown = Unknown || ItemOutcome == CVX_OUTCOME_UNKNOWN;
    }
    Pos = Step.End;
    if (Outcome != Decides) Outcome = Unknown ? CVX_OUTCOME_UNKNOWN : And ? CVX_OUTCOME_TRUE : CVX_OUTCOME_FALSE;
    if (Step.IsNot && Outcome != CVX_OUTCOME_UNKNOWN)
      Outcome = Outcome == CVX_OUTCOME_TRUE ? CVX_OUTCOME_FALSE : CVX_OUTCOME_TRUE;
  }

  std::vector<TStep> FSteps;
  std::vector<TLink> FLinks;
  int32_t FCompiled = 0;  // factors with a compiled form
  uint64_t FCheckedAt = 0;  // the edit count at the last check (never 0)
  TCvxRowColumns FRow;
  const TCvxBooleanFactor* FImplied = nullptr;  // the row's implied comparison, or nil (outcomes alone)
};

// ---------------------------------------------------------------------------
// TCvxSearchCondition

TCvxSearchCondition::TCvxSearchCondition() = default;
TCvxSearchCondition::~TCvxSearchCondition() = default;

void TCvxSearchCondition::DropProgram() {
  FProgram.reset();
  FProgramTried = false;
}

std::unique_ptr<TCvxSearchCondition> TCvxSearchCondition::CreateSimple(std::unique_ptr<TCvxBooleanTerm> Term) {
  auto Condition = std::make_unique<TCvxSearchCondition>();
  Condition->FBooleanTerm = std::move(Term);
  return Condition;
}

std::unique_ptr<TCvxSearchCondition> TCvxSearchCondition::CreateCopy(const TCvxSearchCondition& Source) {
  NoteSyntaxEdit();
  auto Condition = std::make_unique<TCvxSearchCondition>();
  if (Source.FBooleanTerm) Condition->FBooleanTerm = TCvxBooleanTerm::CreateCopy(*Source.FBooleanTerm);
  if (Source.FSearchCondition) Condition->FSearchCondition = CreateCopy(*Source.FSearchCondition);
  return Condition;
}

std::unique_ptr<TCvxSearchCondition> TCvxSearchCondition::AppendFactor(
    std::unique_ptr<TCvxSearchCondition> Condition, std::unique_ptr<TCvxSearchCondition> SearchCondition) {
  auto Second = TCvxBooleanTerm::CreateSimple(TCvxBooleanFactor::CreateSearchCondition(std::move(SearchCondition), false));
  auto First = std::make_unique<TCvxBooleanTerm>(
      TCvxBooleanFactor::CreateSearchCondition(std::move(Condition), false), std::move(Second));
  return CreateSimple(std::move(First));
}

void TCvxSearchCondition::Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
                                  const TCheckForOuterReferenceEvent& OuterReferenceCallback) {
  NoteSyntaxEdit();
  DropProgram();
  FBooleanTerm->Prepare(Context, Options, OuterReferenceCallback);
  if (FSearchCondition) FSearchCondition->Prepare(Context, Options, OuterReferenceCallback);
}

void TCvxSearchCondition::Lift() {
  NoteSyntaxEdit();
  if (FSearchCondition || FBooleanTerm->FBooleanTerm) return;
  TCvxBooleanFactor& Wrapper = *FBooleanTerm->FBooleanFactor;
  if (Wrapper.FIsNot || !Wrapper.FSearchCondition || Wrapper.HasOperands()) return;
  std::unique_ptr<TCvxSearchCondition> Inner = std::move(Wrapper.FSearchCondition);
  FBooleanTerm = std::move(Inner->FBooleanTerm);
  FSearchCondition = std::move(Inner->FSearchCondition);
}

void TCvxSearchCondition::FoldEqualNull() {
  NoteSyntaxEdit();
  const auto IsPlain = [](const TCvxBooleanFactor* F) {
    return F && typeid(*F) == typeid(TCvxBooleanFactor) && !F->FSearchCondition && F->FExpressionLeft;
  };
  if (FBooleanTerm->FBooleanTerm || !FSearchCondition || FSearchCondition->FSearchCondition) return;
  TCvxBooleanFactor* Comparison = FBooleanTerm->FBooleanFactor.get();
  if (!IsPlain(Comparison) || !Comparison->FExpressionRight) return;
  const bool IsEquality = (Comparison->FComparisonOperator == tcoEqual && !Comparison->FIsNot) ||
                          (Comparison->FComparisonOperator == tcoUnequal && Comparison->FIsNot);
  const TCvxBooleanTerm* Rest = FSearchCondition->FBooleanTerm.get();
  if (!IsEquality || !Rest || !Rest->FBooleanTerm || Rest->FBooleanTerm->FBooleanTerm) return;
  const TCvxBooleanFactor* A = Rest->FBooleanFactor.get();
  const TCvxBooleanFactor* B = Rest->FBooleanTerm->FBooleanFactor.get();
  const auto IsNullTest = [&](const TCvxBooleanFactor* F) {
    return IsPlain(F) && F->FComparisonOperator == tcoIsNull && !F->FIsNot && !F->FExpressionRight;
  };
  if (!IsNullTest(A) || !IsNullTest(B)) return;
  const TCvxExpression& L = *Comparison->FExpressionLeft;
  const TCvxExpression& R = *Comparison->FExpressionRight;
  const TCvxExpression& X = *A->FExpressionLeft;
  const TCvxExpression& Y = *B->FExpressionLeft;
  if (!((L.IsSyntacticallyEqual(X) && R.IsSyntacticallyEqual(Y)) ||
        (L.IsSyntacticallyEqual(Y) && R.IsSyntacticallyEqual(X))))
    return;
  Comparison->FComparisonOperator = tcoEqualNull;
  Comparison->FIsNot = false;
  FSearchCondition.reset();
}

void TCvxSearchCondition::Optimize() {
  NoteSyntaxEdit();
  DropProgram();
  FBooleanTerm->Normalize();
  if (FSearchCondition) FSearchCondition->Optimize();
  Lift();
  FoldEqualNull();
}

void TCvxSearchCondition::CompileProgram() {
  FProgramTried = true;
  FProgram = TCvxConditionProgram::Compile(*this);
}

template <bool Deciders>
inline bool TCvxSearchCondition::RunProgram(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome,
                                            const TCvxImpliedComparison* Implied) {
  if (!GFastComparisons.load(std::memory_order_relaxed)) return false;
  if (!FProgramTried) CompileProgram();
  if (!FProgram || !FProgram->Run<Deciders>(RltnIdxs, Outcome, Implied)) return false;
  ++GConditionProgramCount;
  return true;
}

void TCvxSearchCondition::EvaluateCondition(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome) {
  if (!RunProgram<true>(RltnIdxs, Outcome)) EvaluateTree(RltnIdxs, Outcome);
}

void TCvxSearchCondition::EvaluateTree(TCvxRltnIdxSet& RltnIdxs, TCvxEvalOutcome& Outcome) {
  FBooleanTerm->EvaluateTerm(RltnIdxs, Outcome);
  if (!FSearchCondition || Outcome == CVX_OUTCOME_TRUE) return;
  TCvxRltnIdxSet Rest;
  TCvxEvalOutcome RestOutcome = CVX_OUTCOME_UNKNOWN;
  FSearchCondition->EvaluateCondition(Rest, RestOutcome);
  if (RestOutcome != CVX_OUTCOME_FALSE) Outcome = RestOutcome;
  if (RestOutcome == CVX_OUTCOME_TRUE)
    RltnIdxs = Rest;
  else
    UnionRltnIdxSet(RltnIdxs, Rest);
}

bool TCvxSearchCondition::Evaluate(TCvxRltnIdxSet& RltnIdxs) {
  TCvxEvalOutcome Outcome = CVX_OUTCOME_UNKNOWN;
  EvaluateCondition(RltnIdxs, Outcome);
  return Outcome == CVX_OUTCOME_TRUE;
}

bool TCvxSearchCondition::Evaluate() {
  TCvxRltnIdxSet RltnIdxs;
  TCvxEvalOutcome Outcome = CVX_OUTCOME_UNKNOWN;
  if (!RunProgram<false>(RltnIdxs, Outcome)) EvaluateTree(RltnIdxs, Outcome);
  return Outcome == CVX_OUTCOME_TRUE;
}

// Every bound was taken at this edit count from a comparison of the
// compiled form (FastForm, which stands while the count stays) of one
// column, so the column's number decides them all: the walk keeps it on each
// bound's side (see TCvxQueryRelationNode::FindImpliedComparison), where
// only a strict bound's own number fails.
// The column is read first: the read changes nothing the bounds ask.
bool TCvxSearchCondition::EvaluateSettled(const TCvxImpliedComparison& Implied, TCvxRltnIdxSet& RltnIdxs,
                                          bool& Holds) {
  if (!GFastComparisons.load(std::memory_order_relaxed) || Implied.EditCount != SyntaxEditCount()) return false;
  int64_t Value = 0;
  if (!Implied.Bounds[0].Factor->ReadSettledColumn(RltnIdxs, Value)) return false;
  const size_t Count = std::min<size_t>(Implied.BoundCount, TCvxImpliedComparison::kMostBounds);
  bool Settled = true;
  for (size_t I = 0; I < Count; ++I) {
    const TCvxImpliedComparison::TBound& Bound = Implied.Bounds[I];
    if (!Bound.Factor->BoundStands(Bound)) return false;
    Settled = Settled && !(Bound.Strict && Bound.Value == Value);
  }
  Holds = Settled;
  ++GFastComparisonCount;
  ++GConditionProgramCount;
  return true;
}

// The tree's own walk, where the program does not serve, compares every
// factor.
bool TCvxSearchCondition::Evaluate(const TCvxImpliedComparison& Implied) {
  TCvxRltnIdxSet RltnIdxs;
  if (Implied.BoundCount > 0)
    if (bool Holds = false; EvaluateSettled(Implied, RltnIdxs, Holds)) return Holds;
  TCvxEvalOutcome Outcome = CVX_OUTCOME_UNKNOWN;
  if (!RunProgram<false>(RltnIdxs, Outcome, &Implied)) EvaluateTree(RltnIdxs, Outcome);
  return Outcome == CVX_OUTCOME_TRUE;
}

bool TCvxSearchCondition::DeleteFactor(TCvxBooleanFactor* Factor) {
  NoteSyntaxEdit();
  DropProgram();
  if (FBooleanTerm && FBooleanTerm->DeleteFactor(Factor)) {
    if (!FSearchCondition) {
      FBooleanTerm.reset();
      return true;
    }
    std::unique_ptr<TCvxSearchCondition> Rest = std::move(FSearchCondition);
    FBooleanTerm = std::move(Rest->FBooleanTerm);
    FSearchCondition = std::move(Rest->FSearchCondition);
    return false;
  }
  if (FSearchCondition && FSearchCondition->DeleteFactor(Factor)) FSearchCondition.reset();
  return false;
}

void TCvxSearchCondition::ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) {
  NoteSyntaxEdit();
  DropProgram();
  FBooleanTerm->ReplaceAlias(Alias, InternalName);
  if (FSearchCondition) FSearchCondition->ReplaceAlias(Alias, InternalName);
}

TCvxBooleanFactor* TCvxSearchCondition::GetFullTextSearchCondition(int32_t Index, int32_t& CurrentIndex) {
  if (TCvxBooleanFactor* Found = FBooleanTerm->GetFullTextSearchCondition(Index, CurrentIndex)) return Found;
  return FSearchCondition ? FSearchCondition->GetFullTextSearchCondition(Index, CurrentIndex) : nullptr;
}

void TCvxSearchCondition::TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) {
  Visitor.PerformOperation(*this);
  FBooleanTerm->TraverseDepthFirst(Visitor);
  if (FSearchCondition) FSearchCondition->TraverseDepthFirst(Visitor);
}

std::u16string TCvxSearchCondition::SqlText() const {
  return FBooleanTerm->SqlText() + (FSearchCondition ? u" OR " + FSearchCondition->SqlText() : std::u16string());
}

std::u16string TCvxSearchCondition::CvpText() const {
  return FBooleanTerm->CvpText() + (FSearchCondition ? u" OR " + FSearchCondition->CvpText() : std::u16string());
}
