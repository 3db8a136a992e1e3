// Test helpers for the expression and condition trees: an in-memory record
// source and context, and builders that shape trees the way the parsers do.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "testing/CvxDataTestUtil.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/language/CvxExpression.h"

// One relation's current record: named, typed columns.
class TFakeSource : public TCvxFieldSource {
 public:
  TFakeSource(std::u16string ATable, TCvxRltnIdx AIdx) : Table(std::move(ATable)), Idx(AIdx) {}
  ~TFakeSource() override {
    // The columns own their cells, and each cell is released through the type that filled it.
    for (auto& C : Columns) C.Type->DoneValue(C.Value);
  }

  // Adds a column; Text empty gives null.
  void Add(const std::u16string& Name, TType Type, const std::u16string& Text) {
    Columns.push_back({Name, Type, {}});
    TCvxDataType::InitValue(Columns.back().Value);
    // Field numbers count from 1, so the size after the push is the new column's number: the third
    // column added is field 3.
    Set(static_cast<int16_t>(Columns.size()), Text);
  }
  // FieldNo must lie between 1 and the column count; it is not checked here. Empty text means
  // null, so an empty string value cannot be set this way.
  void Set(int16_t FieldNo, const std::u16string& Text) {
    auto& C = Columns[FieldNo - 1];
    if (Text.empty())
      C.Type->SetNull(C.Value);
    else
      C.Type->ConvertFromString(C.Value, Text);
  }
  // Gives the 1-based field number, or 0 when no column has the name, which FindField relies on to
  // go on to the next source.
  int16_t Find(const std::u16string& Name) const {
    for (size_t I = 0; I < Columns.size(); ++I)
      if (CompareIdentifiers(Columns[I].Name, Name) == 0) return static_cast<int16_t>(I + 1);
    return 0;
  }

  TCvxRltnIdx GetRltnIdx() const override { return Idx; }
  const CvxData::TCvxDataType* GetDataType(int16_t FieldNo) const override { return Columns[FieldNo - 1].Type; }
  void GetValue(int16_t FieldNo, TCvxDataValue& Value, const CvxData::TCvxDataType* DataType) override {
    const auto& C = Columns[FieldNo - 1];
    TCvxDataType::Convert(C.Value, Value, C.Type, DataType, false);
  }
  // With OffersBytes: an integer column's value cell, which holds its field
  // bytes inline, as a record's bytes would be read.
  const uint8_t* FieldBytes(int16_t FieldNo, const CvxData::TCvxDataType*& Type) override {
    const auto& C = Columns[FieldNo - 1];
    // Without the switch, for other types, for null or for a cell filled as another type, nothing
    // is offered and Type stays untouched. The pointer given otherwise leads into the column's own
    // cell, so adding a column can invalidate it.
    if (!OffersBytes || !PlainIntegerType(C.Type) || !C.Value.Assigned || C.Value.ColumnType != C.Type->ColumnType())
      return nullptr;
    Type = C.Type;
    return C.Value.Number;
  }
  int16_t PutFieldValue(int16_t FieldNo, const TCvxDataValue& Value, const CvxData::TCvxDataType* DataType) override {
    // Writing checks the number and answers -1, while the reading methods expect a valid one.
    if (FieldNo < 1 || FieldNo > static_cast<int16_t>(Columns.size())) return -1;
    auto& C = Columns[FieldNo - 1];
    TCvxDataType::Convert(Value, C.Value, DataType, C.Type, false);
    return 0;
  }

  struct TColumn {
    std::u16string Name;
    TType Type;
    TCvxDataValue Value;
  };
  std::u16string Table;
  TCvxRltnIdx Idx;
  bool OffersBytes = false;
  std::vector<TColumn> Columns;
};

class TFakeContext : public TCvxExpressionContext {
 public:
  TFakeSource& AddSource(const std::u16string& Table, TCvxRltnIdx Idx) {
    Sources.push_back(std::make_unique<TFakeSource>(Table, Idx));
    // The vector holds pointers, so this reference stays valid when more sources are added.
    return *Sources.back();
  }
  TCvxFieldSource* FindField(const std::u16string& Name, int16_t& FieldNo) const override {
    // The name is split at its first dot: "t.a" searches only sources whose table is "t", for
    // column "a". A name without a dot is searched in all sources in the order they were added,
    // and the first match wins.
    const size_t Dot = Name.find(u'.');
    for (const auto& S : Sources) {
      if (Dot != std::u16string::npos && CompareIdentifiers(S->Table, Name.substr(0, Dot)) != 0) continue;
      FieldNo = S->Find(Dot == std::u16string::npos ? Name : Name.substr(Dot + 1));
      if (FieldNo > 0) return S.get();
    }
    return nullptr;
  }
  TCvxCatalog* GetCatalog() const override { return nullptr; }
  char16_t GetDecimalChar() const override { return u','; }

  std::vector<std::unique_ptr<TFakeSource>> Sources;
};

using TExpr = std::unique_ptr<TCvxExpression>;

inline TExpr FromFactor(std::unique_ptr<TCvxFactor> Factor) {
  // Wraps the factor in a term and the term in an expression, the smallest complete tree; the
  // other builders use it to get operands of one common type.
  return TCvxExpression::CreateSimple(TCvxTerm::CreateSimple(std::move(Factor)));
}
inline TExpr Lit(const std::u16string& Text, int8_t ColumnType) {
  return FromFactor(TCvxSimpleFactor::CreateLiteral(Text, ColumnType));
}
inline TExpr Int(const std::u16string& Text) { return Lit(Text, ctInt64); }
inline TExpr Str(const std::u16string& Text) { return Lit(Text, ctString); }
inline TExpr NullLit() {
  TCvxDataValue V;
  TCvxDataType::InitValue(V);
  TCvxDataType::GetNullType(6)->SetNull(V);
  return TCvxExpression::CreateLiteral(V, TCvxDataType::GetNullType(6));
}
inline TExpr Col(const std::u16string& Name) { return FromFactor(TCvxSimpleFactor::CreateColumnReference(Name)); }
inline TExpr Param(const std::u16string& Name, TCvxSqlVariableList& Variables) {
  auto F = std::make_unique<TCvxSimpleFactor>();
  F->SetParameterName(Name);
  // The list is passed by address, so it should outlive the expression.
  F->SetVariables(&Variables);
  return FromFactor(std::move(F));
}
inline TExpr Neg(TExpr E) {
  // The sign belongs to a factor, so the whole expression becomes one factor first; Neg of a + b
  // negates the sum, not just a.
  auto F = TCvxSimpleFactor::CreateExpression(std::move(E));
  F->SetSign(sfsMinus);
  return FromFactor(std::move(F));
}

// The operands of a chain.
template <typename... TArgs>
std::vector<TExpr> V(TArgs&&... Args) {
  // The operands are pushed one by one because an initializer list would have to copy the unique
  // pointers. The comma fold keeps them in argument order.
  std::vector<TExpr> Items;
  (Items.push_back(std::forward<TArgs>(Args)), ...);
  return Items;
}

// a op1 b op2 c ... with + and -, nested to the right as the parser does.
inline TExpr Sum(std::vector<TExpr> Operands, const std::u16string& Ops) {
  // Needs at least one operand, and one character in Ops for each further operand; a character
  // other than "-" counts as plus.
  TExpr Root = std::move(Operands.front());
  if (Operands.size() == 1) return Root;
  Operands.erase(Operands.begin());
  TExpr Rest = Sum(std::move(Operands), Ops.substr(1));
  Root->SetBinaryOperator(Ops[0] == u'-' ? dboMinus : dboPlus);
  // Nesting to the right would turn a - b + c into a - (b + c). The rest is inverted after a minus
  // so that the tree means a - (b - c), the left-to-right result: 10 - 3 + 2 gives 9, not 5.
  if (Ops[0] == u'-') Rest->InvertOperation();
  Root->SetExpression(std::move(Rest));
  return Root;
}

inline TCvxDataBinaryOperator TermOp(char16_t Op) {
  return Op == u'/' ? dboDivide : Op == u'd' ? dboDiv : Op == u'm' ? dboMod : dboMultiply;
}

// a op1 b op2 c ... with * / d(iv) m(od), a left-to-right chain of factors.
inline TExpr Product(std::vector<TExpr> Operands, const std::u16string& Ops) {
  std::unique_ptr<TCvxTerm> Root;
  TCvxTerm* Last = nullptr;
  for (size_t I = 0; I < Operands.size(); ++I) {
    auto Node = TCvxTerm::CreateSimple(TCvxSimpleFactor::CreateExpression(std::move(Operands[I])));
    // Each node carries the operator that joins it to the next one: for a, b, c with "*d", a gets
    // multiply, b gets div and c gets none.
    if (I < Ops.size()) Node->SetOp(TermOp(Ops[I]));
    // Taken before the move, which leaves Node empty; the next round hangs its node on this one.
    TCvxTerm* Raw = Node.get();
    if (Last)
      Last->SetTerm(std::move(Node));
    else
      Root = std::move(Node);
    Last = Raw;
  }
  return TCvxExpression::CreateSimple(std::move(Root));
}

// The value of a prepared expression as the language's literal text.
inline std::u16string Evaluate(TCvxExpression& E) {
  TCvxDataValue V;
  TCvxDataType::InitValue(V);
  // The expression must have been prepared, since both the calculation and the text below depend
  // on its data type.
  E.Calculate(V);
  std::u16string Text = ValueToText(V, E.DataType());
  // Released only after the text has been made from the cell.
  ReleaseValueCell(V);
  return Text;
}

// The message of the engine error Fn raises, or empty.
template <typename TFn>
std::u16string EngineMessageOf(TFn Fn) {
  // Other exception types pass through to the test instead of looking like an empty message.
  try {
    Fn();
  } catch (const ECvxEngine& E) {
    return E.Message();
  }
  return {};
}
