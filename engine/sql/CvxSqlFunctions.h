// The SQL dialect's own scalar and aggregate functions and the CASE
// expression: the function table the parser looks names up in, the function
// node TSqlStdFunction with its CAST and CURRENTRECORDID kinds, and the CASE
// node. They live inside expression trees, which own them; a node is prepared
// once per preparation of its statement and then evaluated (and, for the
// aggregates, accumulated group by group) by the statement's thread only.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/language/CvxExpression.h"
#include "engine/language/CvxSearchCondition.h"
#include "engine/sql/CvxSqlCommon.h"
#include "engine/sql/CvxSqlParser.h"


enum TFunctionId : uint8_t {
  sftNone,
  sftMax,
  sftMin,
  sftMaxN,
  sftMinN,
  sftFirst,
  sftLast,
  sftAvg,
  sftSum,
  sftCeiling,
  sftCount,
  sftPick,
  sftUpper,
  sftLower,
  sftExtract,
  sftExtractYear,
  sftExtractMonth,
  sftExtractDay,
  sftExtractWeekDay,
  sftExtractWeekDayName,
  sftExtractHour,
  sftExtractMillisecond,
  sftExtractMinute,
  sftExtractSecond,
  sftExtractWeek,
  sftFloor,
  sftFullTextRank,
  sftLog,
  sftSubString,
  sftTrim,
  sftTrimBoth,
  sftTrimLeading,
  sftTrimTrailing,
  sftCast,
  sftRealVal,
  sftChr,
  sftLen,
  sftAbs,
  sftExp,
  sftFrac,
  sftInt,
  sftRound,
  sftSqrt,
  sftRandom,
  sftLikeLower,
  sftLikeUpper,
  sftChar_Length,
  sftExchange,
  sftFillStr,
  sftStr,
  sftDigitStr,
  sftNTimes,
  sftCurrent_Date,
  sftCurrent_Time,
  sftCurrent_Timestamp,
  sftCurrentRecordId,
};

struct TSqlFunctionRecord {
  std::u16string_view Name;
  TFunctionId Id;
  int16_t MinArgs;
  int16_t MaxArgs;
};

// The names the parser knows as SQL functions, in lookup order.
extern const std::array<TSqlFunctionRecord, 41> SqlFunctionTable;

// The id of a name (ASCII letters in any case), first match; sftNone when absent.
TFunctionId FindSqlFunction(std::u16string_view Name);
// The id of a name with the argument counts of the first record that has
// that id; sftNone (counts 0) when the name is absent.
TFunctionId FindFunction(std::u16string_view Name, int16_t& MinArgs, int16_t& MaxArgs);
// The field of EXTRACT (YEAR, MONTH ... in any case); sftNone when unknown.
TFunctionId FindExtractField(std::u16string_view Name);

// A call of an SQL function.
class TSqlStdFunction : public TCvxFunction {
 public:
  // Create: no arguments, cells cleared.
  explicit TSqlStdFunction(TFunctionId FunctionId);
  ~TSqlStdFunction() override;

  TFunctionId SqlFunction() const { return FSqlFunction; }

  bool IsAggregation() const override;
  int16_t GetParameterColumnType(int32_t ParamIndex) const override;
  void DoCalculate(TCvxDataValue& CalcResult, TCvxRltnIdxSet& RltnIdxs) override;
  std::u16string CvpText() const override;
  std::u16string SqlText() const override;
  std::unique_ptr<TCvxFunction> Clone() const override;
  bool IsSyntacticallyEqual(const TCvxFunction& Func) const override;
  void Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
               const TCheckForOuterReferenceEvent& OuterReferenceCallback) override;
  // Starts a group: the accumulators of this call and of its arguments.
  void ResetAggregations() override;
  // Takes one row of the group into the accumulators.
  void CalcAggregations() override;
  // Takes a row whose arguments are those of the row taken last (nothing
  // before the first CalcAggregations of the group).
  void RepeatAggregations();

 protected:
  // CreateCopy: arguments, result type and id; the accumulators start empty.
  TSqlStdFunction(const TSqlStdFunction& Source);

 private:
  void PrepareResultType(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
                         const TCheckForOuterReferenceEvent& OuterReferenceCallback);
  void AppendDefaultArguments(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
                              const TCheckForOuterReferenceEvent& OuterReferenceCallback);
  void SetAccumulatorType(const CvxData::TCvxDataType* DataType);
  bool HasNullableArgument() const;
  void WriteAggregate(TCvxDataValue& CalcResult);
  // Adds the arguments last calculated to the accumulators.
  void Accumulate();
  void CountRow(const CvxData::TCvxDataType& CellType, TCvxDataValue& Cell);
  void CalculateKernel(TCvxDataValue& CalcResult);
  void CalculateLikeBound(TCvxDataValue& CalcResult);
  const CvxData::TCvxDataType* ArgType(int32_t Index) const;
  TCvxDataValue& ArgValue(int32_t Index) const;
  std::u16string ArgText(int32_t Index, bool Sql) const;
  std::u16string NamedCallText(std::u16string_view Name, bool Sql) const;
  void ReleaseCells();

  TFunctionId FSqlFunction;
  TCvxDataValue FValue1;
  const CvxData::TCvxDataType* FDataType1 = nullptr;
  TCvxDataValue FValue2;
  const CvxData::TCvxDataType* FDataType2 = nullptr;
  bool FArgumentsTaken = false;  // the last calculated arguments had no null
  // The rows counted by COUNT and AVG in the group, kept as a plain number
  // and written into its cell when the aggregate is put out.
  int64_t FCount = 0;
};

// The target type of CAST as the data-type rule of the parser builds it (the
// column definition of the data-definition statements implements it).
class ICvxSqlDataTypeNode {
 public:
  virtual ~ICvxSqlDataTypeNode() = default;
  virtual TCvxSqlType SqlType() const = 0;
  // The declared size (characters of a string type).
  virtual int32_t Size() const = 0;
  // The engine type the definition describes.
  virtual const CvxData::TCvxDataType* GetDataType() const = 0;
  virtual std::unique_ptr<ICvxSqlDataTypeNode> Clone() const = 0;
};

// CAST(expression AS type).
class TSqlCastFunction : public TSqlStdFunction {
 public:
  TSqlCastFunction();

  ICvxSqlDataTypeNode* TargetType() const { return FTargetType.get(); }
  void SetTargetType(std::unique_ptr<ICvxSqlDataTypeNode> Value) { FTargetType = std::move(Value); }

  void DoCalculate(TCvxDataValue& CalcResult, TCvxRltnIdxSet& RltnIdxs) override;
  std::u16string CvpText() const override;
  std::u16string SqlText() const override;
  std::unique_ptr<TCvxFunction> Clone() const override;
  // Raises ESqlCommand 44 when the argument converts to the target in neither direction.
  void Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
               const TCheckForOuterReferenceEvent& OuterReferenceCallback) override;

 private:
  TSqlCastFunction(const TSqlCastFunction& Source);

  std::unique_ptr<ICvxSqlDataTypeNode> FTargetType;
  bool FReverseConversion = false;
};

// CURRENTRECORDID(table): the number of the table's most recently added record.
class TSqlCurrentRecordIdFunction : public TSqlStdFunction {
 public:
  TSqlCurrentRecordIdFunction();

  void DoCalculate(TCvxDataValue& CalcResult, TCvxRltnIdxSet& RltnIdxs) override;
  std::u16string CvpText() const override;
  std::u16string SqlText() const override;
  std::unique_ptr<TCvxFunction> Clone() const override;
  // Raises ECvxEngine 88 when no open table has the argument's name.
  void Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
               const TCheckForOuterReferenceEvent& OuterReferenceCallback) override;

 private:
  TSqlCurrentRecordIdFunction(const TSqlCurrentRecordIdFunction& Source);
  // The table name written in the call.
  std::u16string TableNameText() const;

  TCvxExpressionContext* FContext = nullptr;  // not owned
  ICvxSqlCatalog* FCatalog = nullptr;         // not owned
  TCvxRltnIdx FRltnIdx = 0;
};

// CASE WHEN c THEN e ... [ELSE e] END; the simple form is built as the
// searched one.
class TCvxSqlCaseOperation : public TCvxFactor {
 public:
  TCvxSqlCaseOperation();
  TCvxSqlCaseOperation& operator=(const TCvxSqlCaseOperation&) = delete;
  ~TCvxSqlCaseOperation() override;

  void AddWhenCondition(std::unique_ptr<TCvxSearchCondition> Condition);
  void AddThenExpression(std::unique_ptr<TCvxExpression> Expression);
  int32_t WhenCount() const { return static_cast<int32_t>(FWhenConditions.size()); }
  bool HasElse() const { return FThenExpressions.size() > FWhenConditions.size(); }

  bool IsAggregated() const override { return false; }
  bool IsColumnName() const override { return false; }
  bool IsConstant() const override { return false; }
  bool IsFunction() const override { return false; }
  bool IsParam() const override { return false; }
  bool IsCaseOperation() const override { return true; }
  bool IsLiteral() const override { return false; }
  std::u16string LiteralValue() const override { return {}; }
  std::string LiteralValueAnsi() const override { return {}; }
  std::u16string InvolvedTables() const override;
  using TCvxFactor::Calculate;
  void Calculate(TCvxDataValue& CalcResult, TCvxRltnIdxSet& RltnIdxs) override;
  std::u16string CvpText() const override;
  std::u16string SqlText() const override;
  std::unique_ptr<TCvxFactor> Clone() const override;
  void TraverseDepthFirst(TCvxSyntaxNodeVisitor& Visitor) override;
  bool IsSyntacticallyEqual(const TCvxFactor& /*Factor*/) const override { return false; }
  void ReplaceAlias(const std::u16string& Alias, const std::u16string& InternalName) override;
  // Raises ESqlCommand 44 when two THEN expressions have no common type.
  void Prepare(TCvxExpressionContext& Context, TCvxPrepareOptions Options,
               const TCheckForOuterReferenceEvent& OuterReferenceCallback) override;

 private:
  // The base factor's copy (sign, type, value), without WHEN and THEN parts.
  TCvxSqlCaseOperation(const TCvxSqlCaseOperation& Source) : TCvxFactor(Source) {}
  void CalculateBranch(TCvxExpression& Expression, TCvxDataValue& CalcResult, TCvxRltnIdxSet& RltnIdxs);

  std::vector<std::unique_ptr<TCvxSearchCondition>> FWhenConditions;
  std::vector<std::unique_ptr<TCvxExpression>> FThenExpressions;
};
