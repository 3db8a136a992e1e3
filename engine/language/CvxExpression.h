// The scalar expression tree shared by SQL and the procedural language:
// additive chains, multiplicative chains, operands (columns, literals,
// parameters, outer references, sub-expressions, calls), the calls of the
// built-in data functions and the value lists of IN. A tree is built, prepared
// against a context, then calculated once per record; every node also writes
// itself back as SQL text and as procedural-language text. Each node owns its
// children; a tree is used by one thread at a time, no lock.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxData.h"
#include "engine/foundation/CvxDefinitions.h"
#include "engine/language/CvxDataFunc.h"
#include "engine/language/CvxExpressionContext.h"
#include "engine/language/CvxSqlVariable.h"
#include "engine/language/CvxSyntaxEdits.h"

class TCvxCatalog;
class TCvxExpression;

// The common base of every syntax node, so that visitors receive any of them.
class TCvxSyntaxNode {
 public:
  TCvxSyntaxNode() = default;
  TCvxSyntaxNode(const TCvxSyntaxNode&) = delete;
  TCvxSyntaxNode& operator=(const TCvxSyntaxNode&) = delete;
  virtual ~TCvxSyntaxNode() = default;
};

// Walks a tree in pre-order; the answer is the visitor's own (traversal visits
// every node whatever it answers).
class TCvxSyntaxNodeVisitor {
 public:
  virtual ~TCvxSyntaxNodeVisitor() = default;
  virtual bool PerformOperation(TCvxSyntaxNode& Node) = 0;
};

// Asked for a column name the context does not know: true when it is a
// column of an outer query, handing out the variable carrying its value.
using TCheckForOuterReferenceEvent =
    std::function<bool(const std::u16string& ColumnName, TCvxSqlVariable*& Variable)>;

// Releases whatever a value cell holds, whichever type filled it, and leaves
// it unassigned.
void ReleaseValueCell(TCvxDataValue& Value);

// Converts literal text of ColumnType into Value; a nil DataType is set to the
// column type's type at the highest level first. Raises 44, 46, 50, 137, 140
// or 158 for text that does not fit.
void TextToValue(const std::u16string& Text, TCvxColumnType ColumnType, TCvxDataValue& Value, bool LocalFormats,
                 const CvxData::TCvxDataType*& DataType);
// The literal form of a value that the procedural language reads back.
std::u16string ValueToText(const TCvxDataValue& Value, const CvxData::TCvxDataType* DataType);

enum TSqlFactorSign : uint8_t { sfsNone, sfsMinus, sfsPlus };

enum TCvxSimpleFactorType : uint8_t {
  sftUnknown,
  sftFunction,
  sftExpression,
  sftLiteral,
  sftColumn,
  sftParameter,
  sftOuterReference,
};

// The abstract operand.
class TCvxFactor : public TCvxSyntaxNode {
 public:
  ~TCvxFactor() override;

  TSqlFactorSign Sign() const { return FSign; }
  void SetSign(TSqlFactorSign Value) {
    NoteSyntaxEdit();
    FSign = Value;
  }
  const CvxData::TCvxDataType* DataType() const { return FDataType; }

  virtual bool IsAggregated() const = 0;
  virtual bool IsColumnName() const = 0;
  virtual bool IsConstant() const = 0;
  virtual bool IsFunction() const = 0;
  virtual bool IsParam() const = 0;
  virtual bool IsCaseOperation() const = 0;
  virtual bool IsLiteral() const = 0;
  virtual bool IsOuterReference() const { return false; }
  virtual std::u16string LiteralValue() const = 0;
  virtual std::string LiteralValueAnsi() const = 0;
  // The sorted comma list of the tables the operand reads.
  virtual std::u16string InvolvedTables() const = 0;
  // Calculates into CalcResult (through DataType), adding the relations read.
  virtual void Calculate(TCvxDataValue& CalcResult, TCvxRltnIdxSet& RltnIdxs) = 0;
  void Calculate(TCvxDataValue& CalcResult);
  virtual std::u16string CvpText() const = 0;
  virtual std::u16string SqlText() const = 0;
  // A deep copy that keeps the prepared state.
  virtual std::unique_ptr<TCvxFactor> Clone() const = 0;
  virtual void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) = 0;
  virtual bool IsSyntacticallyEqual(const TCvxFactor& Factor) const = 0;
  virtual void ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) = 0;
  // Binds a literal or parameter to the operand it is compared with.
  virtual void SetReferenceExpression(TCvxExpression* /*Expression*/) {}
  virtual void ConvertColumnsToOuterRefs() {}
  virtual void Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
                       const TCheckForOuterReferenceEvent& OuterReferenceCallback) = 0;
  virtual void ResetAggregations() {}
  virtual void CalcAggregations() {}

  // The factor's own cell that the term calculates into.
  TCvxDataValue FValue;

 protected:
  TCvxFactor();
  // CreateCopy: sign, type and value.
  TCvxFactor(const TCvxFactor& Source);
  // Releases FValue and takes a new type.
  void SetDataType(const CvxData::TCvxDataType* DataType);

  TSqlFactorSign FSign = sfsNone;
  const CvxData::TCvxDataType* FDataType = nullptr;
};

class TCvxFunction;

// The concrete operand.
class TCvxSimpleFactor : public TCvxFactor {
 public:
  TCvxSimpleFactor();
  ~TCvxSimpleFactor() override;
  static std::unique_ptr<TCvxSimpleFactor> CreateColumnReference(const std::u16string& ColumnName);
  static std::unique_ptr<TCvxSimpleFactor> CreateExpression(std::unique_ptr<TCvxExpression> Expression);
  // The text is "NULL" for a null value, else the value as text.
  static std::unique_ptr<TCvxSimpleFactor> CreateLiteral(const TCvxDataValue& DataValue,
                                                         const CvxData::TCvxDataType* DataType);
  // The value stays empty until Prepare converts the text.
  static std::unique_ptr<TCvxSimpleFactor> CreateLiteral(const std::u16string& Literal, int8_t ColumnType);
  static std::unique_ptr<TCvxSimpleFactor> CreateCopy(const TCvxSimpleFactor& Source);

  TCvxSimpleFactorType Type() const { return FType; }
  const std::u16string& ColumnNameOrLiteral() const { return FColumnNameOrLiteral; }
  const std::u16string& ParameterName() const { return FParameterName; }
  TCvxExpression* Expression() const { return FExpression.get(); }
  TCvxFunction* SqlFunction() const { return FSqlFunction.get(); }
  TCvxFieldSource* Accessor() const { return FAccessor; }
  int16_t FieldNo() const { return FFieldNo; }
  // 0 without an accessor.
  TCvxRltnIdx RltnIdx() const;
  TCvxSqlVariable* Variable() const { return FVariable; }

  void SetColumnName(const std::u16string& Name);
  void SetExpression(std::unique_ptr<TCvxExpression> Expression);
  void SetSqlFunction(std::unique_ptr<TCvxFunction> Function);
  void SetParameterName(const std::u16string& Name);
  void SetLiteralValue(const TCvxDataValue& DataValue, const CvxData::TCvxDataType* DataType);
  // The text only; Prepare converts it.
  void SetLiteralValue(const std::u16string& Value, const CvxData::TCvxDataType* DataType);
  void SetVariables(TCvxSqlVariableList* Variables) {
    NoteSyntaxEdit();
    FVariables = Variables;
  }
  // Retypes a literal (converting its value) or a parameter (retyping its variable).
  void ChangeType(TCvxColumnType ColumnType, TCvxPrepareOptions Options);
  // Writes a value into the column the factor refers to; 9999 on failure.
  void AssignValue(const TCvxDataValue& Value, const CvxData::TCvxDataType* DataType);

  bool IsAggregated() const override;
  bool IsColumnName() const override { return FType == sftColumn; }
  bool IsConstant() const override;
  bool IsFunction() const override { return FSqlFunction != nullptr; }
  bool IsParam() const override { return FType == sftParameter; }
  bool IsCaseOperation() const override { return false; }
  bool IsLiteral() const override { return FType == sftLiteral; }
  // The cell a literal's value is copied from at every calculation.
  const TCvxDataValue& LiteralCell() const { return FLiteralValue; }
  bool IsOuterReference() const override { return FType == sftOuterReference; }
  std::u16string LiteralValue() const override;
  std::string LiteralValueAnsi() const override;
  std::u16string InvolvedTables() const override;
  using TCvxFactor::Calculate;
  void Calculate(TCvxDataValue& CalcResult, TCvxRltnIdxSet& RltnIdxs) override;
  std::u16string CvpText() const override;
  std::u16string SqlText() const override;
  std::unique_ptr<TCvxFactor> Clone() const override;
  void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) override;
  bool IsSyntacticallyEqual(const TCvxFactor& Factor) const override;
  void ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) override;
  void SetReferenceExpression(TCvxExpression* Expression) override;
  void ConvertColumnsToOuterRefs() override;
  void Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
               const TCheckForOuterReferenceEvent& OuterReferenceCallback) override;
  void ResetAggregations() override;
  void CalcAggregations() override;

 protected:
  TCvxSimpleFactor(const TCvxSimpleFactor& Source);

 private:
  void PrepareLiteral(TCvxPrepareOptions Options);
  void PrepareColumn(TCvxExpressionContext& Context, const TCheckForOuterReferenceEvent& OuterReferenceCallback);
  void PrepareParameter();
  void BindOuterReference(const TCheckForOuterReferenceEvent& OuterReferenceCallback);
  // Types a parameter's variable from another operand while it has no type.
  void TypeVariableFrom(const TCvxExpression& Expression);
  void ReleaseLiteralValue();
  // The converted literal for text forms: the value, or the text converted
  // on the side; false when the text does not convert.
  bool LiteralForText(TCvxDataValue& Value, const CvxData::TCvxDataType*& DataType) const;
  bool IsNullLiteral() const;
  std::u16string LiteralSqlText() const;
  std::u16string LiteralCvpText() const;
  std::u16string SignText() const;

  TCvxSqlVariableList* FVariables = nullptr;
  TCvxSimpleFactorType FType = sftUnknown;
  std::u16string FColumnNameOrLiteral;
  TCvxDataValue FLiteralValue;
  std::u16string FParameterName;
  std::unique_ptr<TCvxExpression> FExpression;
  std::unique_ptr<TCvxFunction> FSqlFunction;
  TCvxSqlVariable* FVariable = nullptr;
  TCvxFieldSource* FAccessor = nullptr;
  int16_t FFieldNo = 0;
};

// A multiplicative chain, evaluated from left to right.
class TCvxTerm : public TCvxSyntaxNode {
 public:
  TCvxTerm();
  ~TCvxTerm() override;
  static std::unique_ptr<TCvxTerm> CreateSimple(std::unique_ptr<TCvxFactor> Factor);
  static std::unique_ptr<TCvxTerm> CreateCopy(const TCvxTerm& Source);

  TCvxFactor* Factor() const { return FFactor.get(); }
  void SetFactor(std::unique_ptr<TCvxFactor> Factor) {
    NoteSyntaxEdit();
    FFactor = std::move(Factor);
  }
  // The rest of the chain, or nil.
  TCvxTerm* Term() const { return FTerm.get(); }
  void SetTerm(std::unique_ptr<TCvxTerm> Term) {
    NoteSyntaxEdit();
    FTerm = std::move(Term);
  }
  // The operator between this node's factor and the next one.
  TCvxDataBinaryOperator Op() const { return FOperator; }
  void SetOp(TCvxDataBinaryOperator Op) {
    NoteSyntaxEdit();
    FOperator = Op;
  }
  const CvxData::TCvxDataType* DataType() const { return FDataType; }

  void Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
               const TCheckForOuterReferenceEvent& OuterReferenceCallback);
  void Calculate(TCvxDataValue& CalcResult, TCvxRltnIdxSet& RltnIdxs);
  void Calculate(TCvxDataValue& CalcResult);

  bool IsAggregated() const;
  bool IsColumnName() const;
  bool IsConstant() const;
  bool IsLiteral() const;
  std::u16string LiteralValue() const;
  std::string LiteralValueAnsi() const;
  std::u16string InvolvedTables() const;
  std::u16string SqlText() const;
  std::u16string CvpText() const;
  bool IsSyntacticallyEqual(const TCvxTerm& Term) const;
  void ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName);
  void ConvertColumnsToOuterRefs();
  void ResetAggregations();
  void CalcAggregations();
  void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor);

 private:
  bool IsSingle() const { return !FTerm; }

  std::unique_ptr<TCvxFactor> FFactor;
  std::unique_ptr<TCvxTerm> FTerm;
  TCvxDataBinaryOperator FOperator = dboMultiply;
  // The type of the whole chain (on every node of it).
  const CvxData::TCvxDataType* FDataType = nullptr;
  // With a rest: the accumulated value and type after this node's operator.
  TCvxDataValue FValue;
  const CvxData::TCvxDataType* FStepType = nullptr;
};

// An additive chain: term op rest, the rest nested to the right (a builder
// inverts the rest's operator after a minus).
class TCvxExpression : public TCvxSyntaxNode {
 public:
  TCvxExpression();
  ~TCvxExpression() override;
  static std::unique_ptr<TCvxExpression> CreateSimple(std::unique_ptr<TCvxTerm> Term);
  static std::unique_ptr<TCvxExpression> CreateLiteral(const TCvxDataValue& DataValue,
                                                       const CvxData::TCvxDataType* DataType);
  static std::unique_ptr<TCvxExpression> CreateLiteral(const std::u16string& Literal, int16_t ColumnType);
  // A literal holding the default of the language's type for ColumnType.
  static std::unique_ptr<TCvxExpression> CreateDefaultValue(int16_t ColumnType);
  static std::unique_ptr<TCvxExpression> CreateCopy(const TCvxExpression& Expression);
  std::unique_ptr<TCvxExpression> Clone() const { return CreateCopy(*this); }

  TCvxTerm* Term() const { return FTerm.get(); }
  void SetTerm(std::unique_ptr<TCvxTerm> Term) {
    NoteSyntaxEdit();
    FTerm = std::move(Term);
  }
  TCvxExpression* Expression() const { return FExpression.get(); }
  void SetExpression(std::unique_ptr<TCvxExpression> Expression) {
    NoteSyntaxEdit();
    FExpression = std::move(Expression);
  }
  TCvxDataBinaryOperator BinaryOperator() const { return FOperator; }
  void SetBinaryOperator(TCvxDataBinaryOperator Op) {
    NoteSyntaxEdit();
    FOperator = Op;
  }
  // Swaps dboPlus and dboMinus of this node only.
  void InvertOperation();
  const CvxData::TCvxDataType* DataType() const { return FDataType; }
  TCvxCatalog* Catalog() const { return FCatalog; }
  // The first factor of the first term; nil in an empty node.
  TCvxFactor* FirstFactor() const;

  void Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
               const TCheckForOuterReferenceEvent& OuterReferenceCallback);
  // Raises 43 for an overflow and 161 when no value results.
  void Calculate(TCvxDataValue& CalcResult, TCvxRltnIdxSet& RltnIdxs);
  void Calculate(TCvxDataValue& CalcResult);

  bool IsAggregated() const;
  bool IsColumnName() const;
  bool IsConstant() const;
  bool IsLiteral() const;
  std::u16string LiteralValue() const;
  std::string LiteralValueAnsi() const;
  std::u16string InvolvedTables() const;
  std::u16string SqlText() const;
  std::u16string CvpText() const;
  bool IsSyntacticallyEqual(const TCvxExpression& Expression) const;
  void ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName);
  void ConvertColumnsToOuterRefs();
  void ResetAggregations();
  void CalcAggregations();
  void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor);

  // The value of an operation on parameters and literals alone kept from its
  // last calculation, while every parameter holds what it held then; nil
  // otherwise (Calculate then calculates it again).
  const TCvxDataValue* KeptValue() const {
    return FFoldable && FFolded && FoldInputsUnchanged() ? &FFoldValue : nullptr;
  }

  // The cell that owners (function arguments, value lists) calculate into.
  TCvxDataValue ResultValue;

 private:
  bool IsSingle() const { return !FExpression; }
  void CalculateChain(TCvxDataValue& CalcResult, TCvxRltnIdxSet& RltnIdxs);
  // Whether the chain is an operation on parameters and numeric literals
  // alone; collects the parameters into FFoldInputs.
  bool CollectFoldInputs();
  // True when every parameter still holds the bytes of the last calculation.
  bool FoldInputsUnchanged() const;
  void RememberFoldInputs();
  void ReleaseFold();

  // An operation on parameters and literals alone is calculated once for the
  // parameters' values: each parameter with its variable, that variable's
  // type and value cell at the last calculation, whose result FFoldValue is.
  struct TFoldInput {
    const TCvxSimpleFactor* Factor;
    const TCvxSqlVariable* Variable;
    const CvxData::TCvxDataType* Type;
    TCvxDataValue Cell;
  };
  std::vector<TFoldInput> FFoldInputs;
  bool FFoldable = false;
  bool FFolded = false;
  TCvxDataValue FFoldValue;

  TCvxDataValue FIntermediateValue;
  TCvxCatalog* FCatalog = nullptr;
  std::unique_ptr<TCvxTerm> FTerm;
  std::unique_ptr<TCvxExpression> FExpression;
  TCvxDataBinaryOperator FOperator = dboPlus;
  const CvxData::TCvxDataType* FDataType = nullptr;
  // The term's value while a rest is combined with it.
  TCvxDataValue FTermValue;
};

// The abstract function call.
class TCvxFunction : public TCvxSyntaxNode {
 public:
  TCvxFunction();
  ~TCvxFunction() override;

  void AddArgument(std::unique_ptr<TCvxExpression> Argument);
  void PrepareAndAddArgument(std::unique_ptr<TCvxExpression> Expression, TCvxExpressionContext& Context,
                             const TCheckForOuterReferenceEvent& OuterReferenceCallback, TCvxPrepareOptions Options);
  TCvxExpression* GetArgument(int32_t Index) const { return FArgumentList.at(Index).get(); }
  int32_t ArgumentCount() const { return static_cast<int32_t>(FArgumentList.size()); }
  const CvxData::TCvxDataType* DataType() const { return FResultType; }
  char16_t DecimalChar() const { return FDecimalChar; }
  std::u16string InvolvedTables() const;
  bool IsAggregated() const;
  void Calculate(TCvxDataValue& CalcResult);
  // Calculates every argument into its ResultValue; false at the first null.
  bool CalculateArguments(TCvxRltnIdxSet& RltnIdxs);

  virtual bool CanBeConstant() const { return true; }
  virtual bool IsConstant() const;
  virtual bool IsAggregation() const { return false; }
  // The column type of an argument position; negative when there is none.
  virtual int16_t GetParameterColumnType(int32_t ParamIndex) const = 0;
  virtual void DoCalculate(TCvxDataValue& CalcResult, TCvxRltnIdxSet& RltnIdxs) = 0;
  virtual std::u16string CvpText() const = 0;
  virtual std::u16string SqlText() const = 0;
  virtual std::unique_ptr<TCvxFunction> Clone() const = 0;
  virtual bool IsSyntacticallyEqual(const TCvxFunction& Func) const;
  virtual void Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
                       const TCheckForOuterReferenceEvent& OuterReferenceCallback);
  virtual void ResetAggregations() = 0;
  virtual void CalcAggregations() = 0;

  void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor);
  void ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName);
  void ConvertColumnsToOuterRefs();

 protected:
  // CreateCopy: deep copy of the arguments, same result type.
  TCvxFunction(const TCvxFunction& Source);
  // The arguments' texts joined by ", ".
  std::u16string ArgumentsText(bool Sql) const;

  char16_t FDecimalChar = u'.';
  std::vector<std::unique_ptr<TCvxExpression>> FArgumentList;
  const CvxData::TCvxDataType* FResultType = nullptr;

 private:
  void PrepareArgument(TCvxExpression& Argument, int32_t Index, TCvxExpressionContext& Context,
                       TCvxPrepareOptions Options, const TCheckForOuterReferenceEvent& OuterReferenceCallback);
};

// A call of one of the built-in data functions.
class TCorvoPlFunction : public TCvxFunction {
 public:
  explicit TCorvoPlFunction(const TCvxDataFunc* DataFunc);
  static std::unique_ptr<TCorvoPlFunction> CreateCopy(const TCorvoPlFunction& Source);

  const TCvxDataFunc* DataFunc() const { return FDataFunc; }

  int16_t GetParameterColumnType(int32_t ParamIndex) const override;
  void DoCalculate(TCvxDataValue& CalcResult, TCvxRltnIdxSet& RltnIdxs) override;
  std::u16string CvpText() const override;
  std::u16string SqlText() const override;
  std::unique_ptr<TCvxFunction> Clone() const override;
  bool IsSyntacticallyEqual(const TCvxFunction& Func) const override;
  bool IsConstant() const override;
  void Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
               const TCheckForOuterReferenceEvent& OuterReferenceCallback) override;
  void ResetAggregations() override {}
  void CalcAggregations() override {}

 protected:
  TCorvoPlFunction(const TCorvoPlFunction& Source);

 private:
  const TCvxDataFunc* FDataFunc;
};

// The value list of an IN predicate.
class TCvxSqlValueSet : public TCvxSyntaxNode {
 public:
  TCvxSqlValueSet() = default;
  static std::unique_ptr<TCvxSqlValueSet> CreateCopy(const TCvxSqlValueSet& Source);

  void AddExpression(std::unique_ptr<TCvxExpression> Expression);
  int32_t ExpressionCount() const { return static_cast<int32_t>(FExpressions.size()); }
  TCvxExpression* Expressions(int32_t Index) const { return FExpressions.at(Index).get(); }
  void Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
               const TCheckForOuterReferenceEvent& OuterReferenceCallback);
  void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor);
  void ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName);
  // "(" items ")" with ", " between them.
  std::u16string SqlText() const;
  // The items joined by ", ", without brackets.
  std::u16string CvpText() const;

 private:
  std::vector<std::unique_ptr<TCvxExpression>> FExpressions;
};

// The sorted comma text of the non-empty names, without duplicates.
std::u16string JoinInvolvedTables(const std::vector<std::u16string>& Parts);
