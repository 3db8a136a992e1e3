/*
 * Turns one parsed query into a filled result relation. CreateContext opens an alias for each
 * table named and gives it an accessor, BuildResult picks QueryType and makes the result relation,
 * InitExecution plans the joins of a select block, and Execute fills or recalculates the result,
 * so they must run in that order. A plain SELECT stays a live TCvxResultSet; a grouped, aggregated
 * or DISTINCT one reads a live intermediate set and condenses its rows into a temporary table; set
 * operations compare two operand relations. The accessor set starts in the query and moves into
 * the result set. Unprepare drops all of it.
 */
#include "engine/sql/CvxQueryCommand.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>

#include "engine/foundation/CvxCollation.h"
#include "engine/sql/CvxSqlExecUtil.h"
#include "engine/sql/CvxSqlFulltext.h"
#include "engine/sql/CvxSqlFunctions.h"
#include "engine/sql/CvxSqlQueryNodes.h"
#include "engine/sql/CvxSqlSubQuery.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"
#include "engine/foundation/CvxDataDateTime.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxDataString.h"

namespace CvxStatement {

namespace {

constexpr int16_t TYPE_MISMATCH = 44;
constexpr int16_t UNKNOWN_IDENTIFIER = 50;
constexpr int16_t UNKNOWN_ERROR = 52;
constexpr int16_t TABLE_NOT_FOUND = 88;
constexpr int16_t WRONG_FIELD_TYPE = 162;
constexpr int16_t NOT_GROUPED = 172;
constexpr int16_t NOT_SUPPORTED = 187;
// Unlike the positive codes above, which are handed to SetLastError or an exception, this one is
// compared with what Post returns: FillDistinct takes it as a row already present and goes on.
constexpr int16_t DUPLICATE_KEY = -30;
constexpr int32_t MAX_COLUMN_NAME = 40;

// EmitRow asks this to leave such columns of a grouped row without a value; FillDistinct does not
// ask and writes every column.
bool IsLongType(TCvxColumnType Type) {
  return Type == ctMemo || Type == ctBlob || Type == ctWideMemo || Type == ctRelation;
}

TCvxSqlTableExpression* AsExpression(ICvxSqlTableExpression* Expression) {
  return dynamic_cast<TCvxSqlTableExpression*>(Expression);
}

// Follows both links of the tree: the outer loop takes the operands chained by TableExpression
// (UNION and EXCEPT), the inner one those chained by TableTerm (INTERSECT). The walk cannot be
// broken off, so a Step that fails has to remember it and do nothing on later calls.
template <typename Visit>
void ForEachPrimitive(ICvxSqlTableExpression* Root, Visit&& Step) {
  for (auto* Expression = AsExpression(Root); Expression; Expression = AsExpression(Expression->TableExpression()))
    for (TCvxSqlTableTerm* Term = Expression->TableTerm(); Term; Term = Term->TableTerm()) Step(*Term->TablePrimitive());
}

// Gathers the plain tables of a join tree, left side before right. A null reference adds nothing,
// and one that is no join is its own single leaf, so callers need not tell the cases apart.
void CollectLeaves(TCvxSqlTableReference* Reference, std::vector<TCvxSqlTableReference*>& Leaves) {
  if (!Reference) return;
  if (!Reference->IsJoinedTable) {
    Leaves.push_back(Reference);
    return;
  }
  CollectLeaves(Reference->SqlTableReferenceLeft(), Leaves);
  CollectLeaves(Reference->SqlTableReferenceRight(), Leaves);
}

// A function call that takes a column's definition for its result.
TCvxSimpleFactor* ColumnOfExtremeFunction(TCvxExpression* Expression) {
  // Only a call standing alone qualifies: Max(Price) passes, while Max(Price) + 1 has a further
  // operand and gives null. BuildColumns then falls back to a column made from the data type of
  // the whole expression.
  if (!Expression || Expression->Expression() || !Expression->Term() || Expression->Term()->Term()) return nullptr;
  auto* Factor = dynamic_cast<TCvxSimpleFactor*>(Expression->Term()->Factor());
  auto* Function = Factor ? dynamic_cast<TSqlStdFunction*>(Factor->SqlFunction()) : nullptr;
  if (!Function || Function->ArgumentCount() < 1) return nullptr;
  switch (Function->SqlFunction()) {
    case sftMax: case sftMin: case sftMaxN: case sftMinN: case sftFirst: case sftLast: case sftPick:
      return SingleColumnFactor(Function->GetArgument(0));
    default:
      return nullptr;
  }
}

// Whether a condition holds a full-text predicate or rank: only then has an
// execution searches to run before the plan.
class TFindFulltextVisitor : public TCvxSyntaxNodeVisitor {
 public:
  bool PerformOperation(TCvxSyntaxNode& Node) override {
    if (dynamic_cast<TCvxSqlFulltextPredicate*>(&Node)) Found = true;
    if (auto* Function = dynamic_cast<TSqlStdFunction*>(&Node); Function && Function->SqlFunction() == sftFullTextRank)
      Found = true;
    // The answer turns false once something is found. Found is not cleared here, so one visitor
    // object serves one walk.
    return !Found;
  }
  bool Found = false;
};

// Calls Step for every member of 1..CVX_MAX_RLTN_IDX in Set in rising order,
// eight bytes at a time (a statement's set has few members).
template <typename Visit>
void ForEachRltnIdx(const TCvxRltnIdxSet& Set, Visit&& Step) {
  for (size_t Word = 0; Word < Set.Bytes.size(); Word += 8) {
    uint64_t Bits = 0;
    // Both branches give the same number: byte K of the word ends up in bits 8K to 8K+7. That
    // layout lets a bit position be turned straight into a relation index below.
    if constexpr (std::endian::native == std::endian::little)
      std::memcpy(&Bits, Set.Bytes.data() + Word, 8);
    else
      for (size_t Byte = 0; Byte < 8; ++Byte) Bits |= uint64_t{Set.Bytes[Word + Byte]} << (8 * Byte);
    // Bits & (Bits - 1) clears the lowest set bit, so the loop runs once per member and not once
    // per possible index. Example: byte 8 holding 0x08 is read with Word 8 and has bit 3 set,
    // which gives index 8 * 8 + 3 = 67. Index 0 and indexes above the maximum are passed over.
    for (; Bits != 0; Bits &= Bits - 1) {
      const int32_t Idx = static_cast<int32_t>(Word * 8) + std::countr_zero(Bits);
      if (Idx >= 1 && Idx <= CVX_MAX_RLTN_IDX) Step(static_cast<TCvxRltnIdx>(Idx));
    }
  }
}

std::u16string CutName(const std::u16string& Name) {
  return Name.size() > MAX_COLUMN_NAME ? Name.substr(0, MAX_COLUMN_NAME) : Name;
}

// Keeps column names distinct within Defs by adding _1, _2 and so on until Find knows no such
// name. The name is cut to make room for the suffix: a taken name of 39 characters would reach 41
// with _1, so it is cut to 38 and ends at 40. A name that is still free comes back unchanged,
// whatever its length.
std::u16string UniqueName(const TCvxColumnDefs& Defs, const std::u16string& Name) {
  if (Defs.Find(Name) < 0) return Name;
  for (int32_t Counter = 1;; ++Counter) {
    const std::string Digits = std::to_string(Counter);
    const std::u16string Suffix = u"_" + std::u16string(Digits.begin(), Digits.end());
    std::u16string Base = Name;
    if (Base.size() + Suffix.size() > MAX_COLUMN_NAME) Base = Base.substr(0, MAX_COLUMN_NAME - Suffix.size());
    if (Defs.Find(Base + Suffix) < 0) return Base + Suffix;
  }
}

// A definition of a base column fit for a result: no calculation, level 6.
std::unique_ptr<TCvxColumnDef> ResultColumnOf(const TCvxColumnDef& Base, bool MakeNullable) {
  // A record number column that has to hold nulls becomes an ordinary nullable long integer. The
  // other columns keep their type and are cloned, so the definition of the base table is not
  // altered.
  if (MakeNullable && Base.ColumnType() == ctRecordId)
    return TCvxColumnDef::CreateColumnDef(Base.Name, CvxData::TCvxDataType::GetDataType(ctLongInt, true, 6),
                                          CVX_COL_NULLABLE);
  std::unique_ptr<TCvxColumnDef> Def = Base.Clone();
  Def->SetCalculation(nullptr);
  Def->Options &= ~(CVX_COL_CALC_ON_STORE | CVX_COL_CALC_ON_APPEND);
  Def->SetTableLevel(6);
  if (MakeNullable) Def->SetNullable(true, 6);
  return Def;
}

// The leading mark keeps null apart from a value whose text is empty: null gives the single mark
// 1, an empty string gives mark 2 and nothing behind it. Callers join these texts into a row key
// and end each one with mark 3, so that the values a, bc and ab, c give different keys.
std::u16string ValueSignature(const TCvxDataValue& Value, const CvxData::TCvxDataType* Type) {
  if (Type->IsNull(Value)) return u"\x01";
  return u"\x02" + ValueToText(Value, Type);
}

// Lets a select list expression serve as the calculation of a live result column. It owns the
// expression, which BuildColumns has prepared beforehand, so Prepare and Unprepare do nothing
// here. Clone copies the expression and does not prepare the copy.
class TSqlCalculationOfExpression : public TCvxCalculation {
 public:
  // The base class is initialised before the member, so SqlText is read while the parameter still
  // owns the expression; the move comes after it.
  explicit TSqlCalculationOfExpression(std::unique_ptr<TCvxExpression> Expression)
      : TCvxCalculation(Expression->SqlText()), FExpression(std::move(Expression)) {
    FResultType = FExpression->DataType();
  }
  TCvxExpressionSyntax Kind() const override { return tesCorvoSQL; }
  std::unique_ptr<TCvxCalculation> Clone() const override {
    return std::make_unique<TSqlCalculationOfExpression>(FExpression->Clone());
  }
  void Prepare(TCvxRltnIdx, TCvxPrepareOptions) override {}
  void Unprepare() override {}
  bool IsSame(const TCvxCalculation& Other) const override {
    const auto* O = dynamic_cast<const TSqlCalculationOfExpression*>(&Other);
    return O && FExpression->IsSyntacticallyEqual(*O->FExpression);
  }
  void Calculate(TCvxDataValue& CalcResult) override { FExpression->Calculate(CalcResult); }
  // The relation index and the record buffer are ignored: the expression reads its values through
  // the accessors it was prepared with, and these must already stand on the wanted row.
  void Calculate(TCvxRltnIdx, uint8_t*, TCvxDataValue& CalcResult) override { FExpression->Calculate(CalcResult); }

 private:
  std::unique_ptr<TCvxExpression> FExpression;
};

}  // namespace

// The two lists run in step: BuildColumns adds one origin for each definition. SetSchema takes
// both for a live set, while the temporary table of a grouped query is made from the definitions
// alone.
struct TCvxQuery::TBuiltColumns {
  std::unique_ptr<TCvxColumnDefs> Defs = std::make_unique<TCvxColumnDefs>();
  TCvxColumnOrigins Origins;
};

TCvxQuery::TCvxQuery(TCvxCatalog* Catalog, std::unique_ptr<TCvxSqlCommand> SqlCommand)
    : TCvxDmlCommand(Catalog, std::move(SqlCommand)) {
  // The callback holds this object, and a failed run reaches its caller as an exception because it
  // has no result code to return. A call that arrives while Execute is already running does no
  // work, because Execute answers 0 then.
  SqlQuery()->OnRecalc = [this]() {
    if (Execute() < 0) throw std::runtime_error("Error in statement recalculation");
  };
}

// Relations opened for the query belong to the catalog and would outlive this object, so they are
// given up here. Unprepare copes with a query that was not prepared at all.
TCvxQuery::~TCvxQuery() { Unprepare(); }

TCvxSqlSelectExpression* TCvxQuery::Block() const { return SingleSelectBlock(*SqlQuery()); }

// The tests for set operations read the shape of the tree: a second TableExpression means UNION or
// EXCEPT, told apart by the IsUnion flag, and a second TableTerm with no second expression means
// INTERSECT. At most one of the three can be true for a query.
bool TCvxQuery::IsUnion() const {
  auto* E = AsExpression(SqlQuery()->TableExpression());
  return E && E->TableExpression() && E->IsUnion;
}
bool TCvxQuery::IsExcept() const {
  auto* E = AsExpression(SqlQuery()->TableExpression());
  return E && E->TableExpression() && !E->IsUnion;
}
bool TCvxQuery::IsIntersect() const {
  auto* E = AsExpression(SqlQuery()->TableExpression());
  return E && !E->TableExpression() && E->TableTerm()->TableTerm();
}
// Looks at the first operand alone, as IsTableReference does, so it can also be true for a set
// operation. BuildResult therefore tests for set operations first.
bool TCvxQuery::IsSelect() const {
  return dynamic_cast<TCvxSqlSelectExpression*>(SqlQuery()->TableExpression()->TableTerm()->TablePrimitive());
}
bool TCvxQuery::IsTableReference() const {
  auto* Simple = dynamic_cast<TCvxSqlTableSimplePrimitive*>(SqlQuery()->TableExpression()->TableTerm()->TablePrimitive());
  return Simple && !Simple->TableName().empty();
}

const TCvxQuery::TResultKind& TCvxQuery::KindOf(TCvxRelation* Relation, TResultKind& Memo) {
  // The dynamic casts are made once per relation and remembered under its address. A later
  // relation could be given the same address, so TakeResult, BuildSelectResult and ReleaseResults
  // clear the memo whenever they change the pointer it stands for.
  if (Memo.Of != Relation)
    Memo = TResultKind{Relation, dynamic_cast<TCvxResultSet*>(Relation), dynamic_cast<TCvxBaseTable*>(Relation) != nullptr};
  return Memo;
}

// The accessors change owner while a query is prepared: the query holds them until
// BuildSelectResult or BuildTableResult moves them into a result set. For a grouped query the
// result is a stored table without accessors of this kind, so those of the intermediate set are
// given. Null means there are none at present.
TCvxAccessorSet* TCvxQuery::GetAccessors() {
  if (FAccessorSet) return FAccessorSet.get();
  if (auto* RS = ResultAsSet(); RS && RS->AccessorSet()) return RS->AccessorSet();
  if (auto* RS = IntermediateAsSet()) return RS->AccessorSet();
  return nullptr;
}

// Each operand of a set operation that needs it is split off as a command of its own, and the
// sub-commands are then split in turn. A negative code stops the work before the sub-commands are
// looked at.
int16_t TCvxQuery::SplitCommands() {
  if (const int16_t R = SplitSetOperations(SqlQuery()->TableExpression()); R < 0) return R;
  return SubCommands ? SubCommands->SplitCommands() : 0;
}

// Puts the results of the split commands in the place of their operands. BuildSetOpResult needs
// this done, since it accepts nothing but simple table primitives as operands.
void TCvxQuery::BindSubCommandResults() { ReplaceSplitTableNames(SqlQuery()->TableExpression()); }

bool TCvxQuery::ResolveOuterReference(const std::u16string& ColumnName, TCvxSqlVariable*& Variable) {
  // Names are looked up one level out, in the enclosing command, and a query without a parent has
  // no outer references. The query passes itself along, so the parent knows which sub-query is
  // asking.
  TCvxSqlCommand* Parent = SqlQuery()->ParentCommand();
  return Parent && Parent->CheckForOuterReference(SqlQuery(), ColumnName, Variable);
}

// ---- Context

int16_t TCvxQuery::OpenTable(const std::u16string& TableName, std::u16string& InternalName) {
  TCvxRltnIdx Idx = FCatalog->FindRltnIdx(TableName);
  // A table that is not open yet is opened here, with rights that follow the flush and exclusive
  // settings of the catalog. Index 0 from the open means no such table and becomes
  // TABLE_NOT_FOUND; a negative index is already an error code and is passed on.
  if (Idx == 0) {
    uint16_t Rights = 15;
    if (FCatalog->DeepFlush()) Rights |= 0x200;
    if (FCatalog->Exclusive()) Rights |= 0x100;
    Idx = FCatalog->TryOpenTable(TableName, u"", Rights, true, false);
    if (Idx == 0) return FCatalog->Services()->SetLastError(TABLE_NOT_FOUND, TkqFormatArgs{TableName});
    if (Idx < 0) return Idx;
  }
  TCvxRelation* Relation = FCatalog->GetRelation(Idx);
  // The query reads through an alias relation of its own and not through the shared one, so a
  // table named twice in FROM gets two aliases, each with its own accessor and position. The alias
  // is noted in UsedRelations, from which accessors and read locks are made, and in FAliases.
  const std::u16string Name = FCatalog->CalcTemporaryTableName(CvxCommandNames::AliasFor + Relation->StdName());
  const TCvxRltnIdx Alias = FCatalog->OpenVirtualRelation(Name, Relation);
  if (Alias <= 0) return Alias < 0 ? Alias : -94;
  FCatalog->GetRelation(Alias)->Temporary = true;
  IncludeRltnIdx(UsedRelations, Alias);
  FAliases.push_back(Alias);
  InternalName = FCatalog->GetRelation(Alias)->StdName();
  return Alias;
}

int16_t TCvxQuery::OpenTables() {
  int16_t Result = 0;
  // The walk over the primitives cannot be left early, so after the first failure each further
  // call returns at once and the first error code survives. The internal names stored here are
  // what the planner and the set operation code use to find the aliases again.
  ForEachPrimitive(SqlQuery()->TableExpression(), [&](TCvxSqlTablePrimitive& Primitive) {
    if (Result < 0) return;
    if (auto* Simple = dynamic_cast<TCvxSqlTableSimplePrimitive*>(&Primitive)) {
      if (Simple->TableName().empty()) return;
      std::u16string Internal;
      Result = OpenTable(Simple->TableName(), Internal);
      if (Result > 0) Simple->SetInternalName(Internal);
      return;
    }
    auto* SelectBlock = dynamic_cast<TCvxSqlSelectExpression*>(&Primitive);
    if (!SelectBlock) return;
    // The aliases of a select block are also noted under the name the statement gives them,
    // because ExpandSelectList has to turn T.* into the relation that T stands for.
    for (int32_t I = 0; I < SelectBlock->TableReferenceList().Count() && Result >= 0; ++I) {
      std::vector<TCvxSqlTableReference*> Leaves;
      CollectLeaves(SelectBlock->TableReferenceList().GetItem(I), Leaves);
      for (TCvxSqlTableReference* Leaf : Leaves) {
        std::u16string Internal;
        Result = OpenTable(Leaf->TableName, Internal);
        if (Result < 0) return;
        Leaf->InternalName = Internal;
        FAliasRelations.emplace_back(Leaf->TableAlias, Result);
      }
    }
  });
  return Result < 0 ? Result : 0;
}

// Replaces * and T.* by one column reference for each column, so that later steps meet scalar
// expressions only. A list without an asterisk is left untouched. Otherwise all elements are taken
// out and added again in their old order: A, T.* with T having X and Y becomes A, T.X, T.Y.
int16_t TCvxQuery::ExpandSelectList(TCvxSqlSelectExpression& SelectBlock) {
  bool HasAsterisk = false;
  for (int32_t I = 0; I < SelectBlock.SelectElementCount(); ++I)
    HasAsterisk = HasAsterisk || !SelectBlock.GetSelectElement(I)->IsScalarExpression();
  if (!HasAsterisk) return 0;
  std::vector<std::pair<std::unique_ptr<TCvxSqlSelectElement>, std::u16string>> Old;
  // The label at position 0 is read before the element is taken out, because it belongs to the
  // element about to go. Each label travels with its element and is attached again when that
  // element is put back.
  while (SelectBlock.SelectElementCount() > 0) {
    std::u16string Label = SelectBlock.LabelList().empty() ? u"" : SelectBlock.LabelList()[0];
    Old.emplace_back(SelectBlock.RemoveSelectElement(0), Label);
  }
  const auto AddColumns = [&](TCvxRelation& Relation) {
    for (int32_t C = 1; C <= Relation.ColumnCount(); ++C) {
      // References are written with the standard name of the alias relation, not the alias of the
      // statement. Two aliases of one table have different standard names, so their columns stay
      // apart.
      auto Reference = TCvxExpression::CreateSimple(TCvxTerm::CreateSimple(
          TCvxSimpleFactor::CreateColumnReference(Relation.StdName() + u"." + Relation.GetFieldName(C))));
      SelectBlock.AddSelectElement(std::make_unique<TCvxSqlSelectElement>(u"", std::move(Reference)));
    }
  };
  for (auto& [Element, Label] : Old) {
    if (Element->IsScalarExpression()) {
      TCvxSqlSelectElement* Kept = Element.get();
      SelectBlock.AddSelectElement(std::move(Element));
      if (!Label.empty()) SelectBlock.AddLabelForSelectElement(Label, Kept);
    } else if (Element->IsQualifiedAsterisk()) {
      TCvxRltnIdx Found = 0;
      // The search runs to the end, so the last alias of that name decides. Index 0 marks that
      // none was found, which reports the name in front of the asterisk as unknown.
      for (const auto& [Alias, Idx] : FAliasRelations)
        if (CompareIdentifiers(Alias, Element->TableName()) == 0) Found = Idx;
      if (Found == 0)
        return FCatalog->Services()->SetLastError(UNKNOWN_IDENTIFIER, TkqFormatArgs{Element->TableName()});
      AddColumns(*FCatalog->GetRelation(Found));
    } else {
      // A bare asterisk takes the columns of each accessor in the set, so the accessors must exist
      // before the list is expanded; CreateContext sees to that order.
      for (int32_t P = 0; P < FAccessorSet->AccessorCount(); ++P)
        if (TCvxAccessor* A = FAccessorSet->GetAccessorAt(P)) AddColumns(*A->Relation());
    }
  }
  return 0;
}

int16_t TCvxQuery::CreateContext() {
  // Aliases of an earlier run must go first, or a T.* could be tied to a relation of that run.
  // OpenTables then fills UsedRelations, from which the accessors are made in rising index order,
  // and the select list is expanded last because it needs both.
  FAliasRelations.clear();
  if (const int16_t R = OpenTables(); R < 0) return R;
  NewContext();
  for (TCvxRltnIdx Idx = 1; Idx <= CVX_MAX_RLTN_IDX; ++Idx)
    if (RltnIdxInSet(UsedRelations, Idx))
      FAccessorSet->AddAccessor(std::make_unique<TCvxAccessor>(FCatalog->GetRelation(Idx), CvxCommandNames::StatementContext));
  if (TCvxSqlSelectExpression* SelectBlock = Block()) return ExpandSelectList(*SelectBlock);
  return 0;
}

// ---- Result

void TCvxQuery::TakeResult(TCvxRltnIdx RltnIdx) {
  // The catalog owns the relation; the query keeps a plain pointer to it and an accessor on it.
  // Marking it temporary tells the catalog that it is no table of the user. The statement node
  // gets the same pointer and loses it again in ReleaseResults.
  ResultSet = FCatalog->GetRelation(RltnIdx);
  FResultKind = TResultKind{};
  ResultSet->Temporary = true;
  SqlQuery()->SetResultSet(ResultSet);
  ResultAccessor = std::make_unique<TCvxAccessor>(ResultSet, CvxCommandNames::ResultSetHolder);
}

// The order of the tests matters: the later ones look at the first operand alone and would take a
// set operation for a simple query. What fits none of them is refused, a bare table expression
// with a message of its own.
int16_t TCvxQuery::BuildResult(TCvxSqlVariableList* /*Parameters*/) {
  int16_t Result;
  if (IsUnion() || IsExcept() || IsIntersect()) {
    Result = BuildSetOpResult();
  } else if (IsSelect()) {
    Result = BuildSelectResult();
  } else if (IsTableReference()) {
    Result = BuildTableResult();
  } else {
    auto* Simple = dynamic_cast<TCvxSqlTableSimplePrimitive*>(SqlQuery()->TableExpression()->TableTerm()->TablePrimitive());
    if (Simple && Simple->TableExpression())
      return FCatalog->Services()->SetLastError(NOT_SUPPORTED, TkqFormatArgs{u"Stand-alone table expression"});
    return FCatalog->Services()->SetLastError(UNKNOWN_ERROR, TkqFormatArgs{u""});
  }
  return Result;
}

// Writes GROUP BY as a sort order over the columns of the intermediate set. That set has no
// aggregated columns, so they are not counted: for SELECT Count(*), City, Name with GROUP BY Name,
// City, the positions are City 1 and Name 2, and the text is $2, $1. A grouping expression that is
// not in the select list fails with NOT_GROUPED.
int16_t TCvxQuery::GroupOrderText(TCvxSqlSelectExpression& SelectBlock, std::u16string& OrderText) {
  OrderText.clear();
  for (int32_t G = 0; G < SelectBlock.GroupByExpressionCount(); ++G) {
    const std::u16string Text = SelectBlock.GetGroupByExpression(G)->SqlText();
    int32_t Position = 0, Found = 0;
    for (int32_t I = 0; I < SelectBlock.SelectElementCount() && Found == 0; ++I) {
      TCvxExpression* E = SelectBlock.GetSelectElement(I)->ScalarExpression();
      if (E->IsAggregated()) continue;
      ++Position;
      if (CompareIdentifiers(E->SqlText(), Text) == 0) Found = Position;
    }
    if (Found == 0) return FCatalog->Services()->SetLastError(NOT_GROUPED, TkqFormatArgs{Text});
    const std::string Digits = std::to_string(Found);
    OrderText += (OrderText.empty() ? u"" : u", ") + (u"$" + std::u16string(Digits.begin(), Digits.end()));
  }
  return 0;
}

int16_t TCvxQuery::BuildColumns(TCvxSqlSelectExpression& SelectBlock, bool Live, TBuiltColumns& Columns) {
  // With several tables an outer join may leave a side without a record, so its columns must
  // accept nulls even if the base column does not. A join can be a single entry of the list, hence
  // the look for a comma in the table names. Columns of grouped queries are made nullable too.
  const bool ManyTables = SelectBlock.TableReferenceList().Count() > 1 ||
                          SelectBlock.GetTableList().find(u',') != std::u16string::npos;
  const bool Nullable = ManyTables || (QueryType != tqtDirect && QueryType != tqtSimple);
  for (int32_t I = 0; I < SelectBlock.SelectElementCount(); ++I) {
    TCvxExpression* E = SelectBlock.GetSelectElement(I)->ScalarExpression();
    const bool Aggregated = E->IsAggregated();
    if (Live && Aggregated) continue;
    const std::u16string Label = I < static_cast<int32_t>(SelectBlock.LabelList().size()) ? SelectBlock.LabelList()[I] : u"";
    std::unique_ptr<TCvxColumnDef> Def;
    TCursorColumnKind Kind = qckData;
    std::unique_ptr<TCvxCalculation> Calculation;
    if (TCvxSimpleFactor* Column = SingleColumnFactor(E)) {
      auto* Accessor = dynamic_cast<TCvxAccessor*>(Column->Accessor());
      if (!Accessor) return FCatalog->Services()->SetLastError(UNKNOWN_IDENTIFIER, TkqFormatArgs{E->SqlText()});
      // A plain column keeps the definition of its base column and remembers which relation and
      // field it came from. The name is that of the base column unless the select list gives a
      // label.
      Def = ResultColumnOf(*Accessor->Relation()->GetColumnDef(Column->FieldNo()), Nullable);
      Def->BaseRltnIdx = Accessor->RltnIdx();
      Def->BaseFieldNo = Column->FieldNo();
      if (!Label.empty()) Def->Name = Label;
    } else {
      TCvxSimpleFactor* Extreme = ColumnOfExtremeFunction(E);
      auto* Accessor = Extreme ? dynamic_cast<TCvxAccessor*>(Extreme->Accessor()) : nullptr;
      if (Accessor) {
        // The result of such a function is null for a group without rows, so the column is
        // nullable whatever the base column says. Taking the base definition keeps its details,
        // which the bare data type of the expression would not carry.
        Def = ResultColumnOf(*Accessor->Relation()->GetColumnDef(Extreme->FieldNo()), true);
      } else {
        const CvxData::TCvxDataType* Type = E->DataType()->GetLevelType(6);
        Def = TCvxColumnDef::CreateColumnDef(u"", Type, Type->Nullable() ? CVX_COL_NULLABLE : 0);
        if (!Def) return FCatalog->Services()->SetLastError(144, TkqFormatArgs{E->SqlText()});
      }
      Def->Name = Label.empty() ? CutName(E->SqlText()) : Label;
      if (Live && !Aggregated) {
        Kind = qckCalculated;
        // The column gets a prepared copy, so the expression in the statement tree stays free for
        // other uses. An error during the preparation is recorded and returned as a code, and the
        // columns built so far are thrown away with Columns.
        auto Copy = E->Clone();
        try {
          Copy->Prepare(*FExecContext, tpoCaseInsensitive, OuterReferenceCallback());
        } catch (const ECvxEngine& Error) {
          return RecordError(Error);
        }
        Calculation = std::make_unique<TSqlCalculationOfExpression>(std::move(Copy));
      }
    }
    // Two elements may carry the same name, as in SELECT A.Id, B.Id, which gives the columns Id
    // and Id_1. The check must come before Add, or the name would clash with itself.
    Def->Name = UniqueName(*Columns.Defs, Def->Name);
    Columns.Defs->Add(std::move(Def));
    Columns.Origins.push_back(std::make_unique<TCvxColumnOrigin>(Kind, std::move(Calculation)));
  }
  return 0;
}

int16_t TCvxQuery::BuildSelectResult() {
  TCvxSqlSelectExpression& SelectBlock = *Block();
  // In an aggregated block a value outside the aggregates must be the same for the whole group, so
  // each such element has to appear in GROUP BY. The comparison is made on the text of the
  // expressions: with GROUP BY City, the element City passes and Name is refused.
  if (SelectBlock.IsAggregated())
    for (int32_t I = 0; I < SelectBlock.SelectElementCount(); ++I) {
      TCvxExpression* E = SelectBlock.GetSelectElement(I)->ScalarExpression();
      if (E->IsAggregated()) continue;
      bool Grouped = false;
      for (int32_t G = 0; G < SelectBlock.GroupByExpressionCount() && !Grouped; ++G)
        Grouped = CompareIdentifiers(SelectBlock.GetGroupByExpression(G)->SqlText(), E->SqlText()) == 0;
      if (!Grouped) return FCatalog->Services()->SetLastError(NOT_GROUPED, TkqFormatArgs{E->SqlText()});
    }
  // For GROUP BY the rows are sorted by the grouping columns, so that equal keys lie next to each
  // other, and ORDER BY is left to an index on the finished groups. Without GROUP BY an aggregated
  // or DISTINCT block needs no order of rows. A plain query is sorted by ORDER BY directly.
  std::u16string OrderText;
  if (SelectBlock.GroupByExpressionCount() > 0) {
    QueryType = tqtGrouping;
    if (const int16_t R = GroupOrderText(SelectBlock, OrderText); R < 0) return R;
  } else if (SelectBlock.IsAggregated() || SelectBlock.IsDistinct) {
    QueryType = tqtGrouping;
  } else {
    QueryType = tqtSimple;
    OrderText = SqlQuery()->SortOrder().GetCvxText();
  }
  try {
    auto Result = std::make_unique<TCvxResultSet>(
        FCatalog, FCatalog->CalcTemporaryTableName(CvxCommandNames::SimpleResultSet));
    Result->SetRights(271);
    TBuiltColumns Live;
    if (const int16_t R = BuildColumns(SelectBlock, true, Live); R < 0) return R;
    Result->SetSchema(std::move(Live.Defs), std::move(Live.Origins));
    // The query gives up its accessors here, and GetAccessors finds them in the result set from
    // now on. If the sort order is refused, they are taken back before the half-built set is
    // destroyed, since they would be lost with it.
    Result->SetAccessors(std::move(FAccessorSet));
    if (!OrderText.empty())
      if (const int16_t R = Result->SetSortOrder(OrderText); R < 0) {
        FAccessorSet = Result->DetachAccessorSet();
        return R;
      }
    // TOP limits rows only in a plain query. In a grouped one it counts groups or distinct rows,
    // so the intermediate set must deliver all rows, and the fill methods apply the limit.
    if (QueryType == tqtSimple) Result->SetTopCount(SelectBlock.TopCount);
    if (const int16_t R = Result->Open(false); R < 0) return R;
    const TCvxRltnIdx Idx = FCatalog->AddRelation(std::move(Result));
    if (Idx <= 0) return Idx < 0 ? Idx : -94;
    if (QueryType == tqtSimple) {
      TakeResult(Idx);
      return 0;
    }
    // Grouped queries need a second relation: the live set becomes the source of the rows, and a
    // temporary table made from the complete select list, aggregates included, becomes the result.
    IntermediateResultSet = FCatalog->GetRelation(Idx);
    FIntermediateKind = TResultKind{};
    IntermediateResultSet->Temporary = true;
    IntermediateAccessor = std::make_unique<TCvxAccessor>(IntermediateResultSet, CvxCommandNames::IntermediateHolder);
    TBuiltColumns Stored;
    if (const int16_t R = BuildColumns(SelectBlock, false, Stored); R < 0) return R;
    const TCvxRltnIdx Group = FCatalog->CreateAndOpenTempTable(CvxCommandNames::GroupResultSet, *Stored.Defs);
    if (Group <= 0) return Group < 0 ? Group : -60;
    // The command trims the rows behind a TOP of its own table.
    FCatalog->GetRelation(Group)->SetRights(FCatalog->GetRelation(Group)->Rights() | tarDelete);
    TakeResult(Group);
    return 0;
  } catch (const ECvxEngine& E) {
    return RecordError(E);
  }
}

int16_t TCvxQuery::BuildTableResult() {
  auto* Simple = static_cast<TCvxSqlTableSimplePrimitive*>(SqlQuery()->TableExpression()->TableTerm()->TablePrimitive());
  const TCvxRltnIdx AliasIdx = FCatalog->FindRltnIdx(Simple->GetInternalName());
  if (AliasIdx <= 0) return FCatalog->Services()->SetLastError(TABLE_NOT_FOUND, TkqFormatArgs{Simple->TableName()});
  TCvxRelation& Alias = *FCatalog->GetRelation(AliasIdx);
  QueryType = tqtDirect;
  // A static or key-set cursor over one table gets a result set of its own, which reads the alias
  // through a plan of a single relation. Since that plan is made here, InitExecution has nothing
  // to do for these results, and Execute simply recalculates them.
  if (RequestedCursorType == tctStatic || RequestedCursorType == tctKeySet) {
    try {
      auto Result =
          std::make_unique<TCvxResultSet>(FCatalog, FCatalog->CalcTemporaryTableName(CvxCommandNames::KeySetResult));
      TBuiltColumns Columns;
      for (int16_t C = 1; C <= Alias.ColumnCount(); ++C) {
        auto Def = ResultColumnOf(*Alias.GetColumnDef(C), false);
        Def->BaseRltnIdx = AliasIdx;
        Def->BaseFieldNo = C;
        Columns.Defs->Add(std::move(Def));
        Columns.Origins.push_back(std::make_unique<TCvxColumnOrigin>(qckData));
      }
      Result->SetSchema(std::move(Columns.Defs), std::move(Columns.Origins));
      Result->SetAccessors(std::move(FAccessorSet));
      if (SqlQuery()->SortOrder().Count() > 0)
        if (const int16_t R = Result->SetSortOrder(SqlQuery()->SortOrder().GetCvxText()); R < 0) {
          FAccessorSet = Result->DetachAccessorSet();
          return R;
        }
      auto Plan = std::make_unique<TCvxQueryExecutionPlan>(FCatalog);
      Plan->InitFromRelation(Result->AccessorSet(), AliasIdx);
      Result->SetQueryExecutionPlan(std::move(Plan));
      if (const int16_t R = Result->Open(false); R < 0) return R;
      const TCvxRltnIdx Idx = FCatalog->AddRelation(std::move(Result));
      if (Idx <= 0) return Idx < 0 ? Idx : -94;
      TakeResult(Idx);
      return 0;
    } catch (const ECvxEngine& E) {
      return RecordError(E);
    }
  }
  // Other cursor types work on the table itself: a further virtual relation over the base table is
  // the result, so no rows are copied. The base is looked up by the name in the statement, not
  // through the alias.
  TCvxRelation* Base = FCatalog->FindRelation(Simple->TableName());
  if (!Base) return FCatalog->Services()->SetLastError(TABLE_NOT_FOUND, TkqFormatArgs{Simple->TableName()});
  const TCvxRltnIdx Live =
      FCatalog->OpenVirtualRelation(FCatalog->CalcTemporaryTableName(CvxCommandNames::TableResultSet), Base);
  if (Live <= 0) return Live < 0 ? Live : -94;
  TakeResult(Live);
  if (SqlQuery()->SortOrder().Count() == 0) return 0;
  // A live table can be put in order only by an index, so a missing one fails the call here,
  // whereas the set operation carries on without. In LiveResultIndexNo, 255 stands for no index.
  TCvxIndexNo IndexNo = -1;
  const int16_t R = ResultOrderIndex(*ResultSet, false, IndexNo);
  LiveResultIndexNo = IndexNo >= 0 ? static_cast<uint8_t>(IndexNo) : 255;
  return R < 0 ? R : (IndexNo < 0 ? IndexNo : 0);
}

namespace {

// Orders the numeric types by how much they can hold, and 0 means the type is not one of them.
// MergeColumn compares ranks only after it has checked that both are above 0.
int NumericRank(TCvxColumnType Type) {
  switch (Type) {
    case ctByte: return 1;
    case ctInt16: return 2;
    case ctLongInt: return 3;
    case ctInt64: return 4;
    case ctFloat: return 5;
    default: return 0;
  }
}

bool IsString(TCvxColumnType Type) { return Type == ctString || Type == ctWideString || Type == ctChar; }

// Makes a definition fit for a stored result: what the base table calculates must not be
// calculated again there. Either makes the column nullable; when it is false, the definition keeps
// the setting it came with.
std::unique_ptr<TCvxColumnDef> Nullable(std::unique_ptr<TCvxColumnDef> Def, bool Either) {
  Def->SetCalculation(nullptr);
  Def->Options &= ~(CVX_COL_CALC_ON_STORE | CVX_COL_CALC_ON_APPEND);
  Def->SetTableLevel(6);
  if (Either) Def->SetNullable(true, 6);
  return Def;
}

// The column that holds A's values and B's, named like A; nil when B does
// not fit into A's kind.
std::unique_ptr<TCvxColumnDef> MergeColumn(const TCvxColumnDef& A, const TCvxColumnDef& B) {
  using CvxData::TCvxDataType;
  // The result takes its kind from A where it can, so the order of the arguments matters;
  // BuildSetOpResult tries both. If one side accepts nulls the merged column does as well, since
  // rows of both sides go into it.
  const TCvxColumnType TA = A.ColumnType(), TB = B.ColumnType();
  const bool Either = A.Nullable() || B.Nullable();
  switch (TA) {
    case ctEnum:
      // The data types are compared by address, so two enumerations merge only when they share one
      // type object. A different one gives null even if its values happen to be alike.
      return TB == ctEnum && A.DataType == B.DataType ? Nullable(A.Clone(), Either) : nullptr;
    case ctRecordId:
      if (TB != ctInt16 && TB != ctByte && TB != ctRecordId && TB != ctLongInt) return nullptr;
      return TCvxColumnDef::CreateColumnDef(A.Name, TCvxDataType::GetDataType(ctLongInt, true, 6), CVX_COL_NULLABLE);
    case ctLink: return Nullable(A.Clone(), Either);
    case ctBlob: return TB == ctBlob ? Nullable(A.Clone(), Either) : nullptr;
    case ctRelation:
      return TCvxColumnDef::CreateColumnDef(A.Name, TCvxDataType::GetStringType(ctWideString, Either, 255, u"", 6),
                                            Either ? CVX_COL_NULLABLE : 0);
    default: break;
  }
  if (!TCvxDataType::CanConvert(B.DataType, A.DataType, false)) return nullptr;
  if (IsString(TA) && IsString(TB)) {
    // The wider string kind and the larger length keep every value.
    const auto* SA = static_cast<const TCvxStringType*>(A.DataType);
    const auto* SB = static_cast<const TCvxStringType*>(B.DataType);
    // A ctString of 10 with a ctWideString of 30 gives a ctWideString of 30; with no wide string
    // on either side the kind of A stays. The collation is taken from A in each case.
    const TCvxColumnType Kind = TA == ctWideString || TB == ctWideString ? ctWideString : TA;
    const auto* Type = TCvxDataType::GetStringType(Kind, Either, std::max(SA->MaxLength(), SB->MaxLength()),
                                                   SA->CollationName(), 6);
    auto Def = TCvxColumnDef::CreateColumnDef(A.Name, Type, Either ? CVX_COL_NULLABLE : 0);
    return Def;
  }
  if (NumericRank(TA) > 0 && NumericRank(TB) > 0) {
    // Float over integers, the wider integer over the narrower.
    if (TA == ctFloat && TB == ctFloat) {
      const int16_t Scale = std::max(static_cast<const TCvxFloatType*>(A.DataType)->Scale(),
                                     static_cast<const TCvxFloatType*>(B.DataType)->Scale());
      return TCvxColumnDef::CreateColumnDef(A.Name, TCvxDataType::GetFloatType(ctFloat, Either, Scale, 6),
                                            Either ? CVX_COL_NULLABLE : 0);
    }
    // With equal ranks A is kept. For A as ctInt16 (rank 2) and B as ctInt64 (rank 4) the
    // definition of B is cloned and then renamed to the name of A, because the columns of a set
    // operation are named after the first operand.
    const TCvxColumnDef& Wider = NumericRank(TB) > NumericRank(TA) ? B : A;
    auto Def = Nullable(Wider.Clone(), Either);
    Def->Name = A.Name;
    return Def;
  }
  if (TA == ctTime && TB == ctTime) {
    const int16_t Precision = std::max(static_cast<const TCvxDateTimeType*>(A.DataType)->Precision(),
                                       static_cast<const TCvxDateTimeType*>(B.DataType)->Precision());
    return TCvxColumnDef::CreateColumnDef(A.Name, TCvxDataType::GetDateTimeType(ctTime, Either, Precision, 6),
                                          Either ? CVX_COL_NULLABLE : 0);
  }
  return Nullable(A.Clone(), Either);
}

TCvxSqlTableSimplePrimitive* SimpleOf(TCvxSqlTablePrimitive* Primitive) {
  return dynamic_cast<TCvxSqlTableSimplePrimitive*>(Primitive);
}

}  // namespace

int16_t TCvxQuery::BuildSetOpResult() {
  // Both operands must be simple primitives by now, with internal names already set, so
  // sub-commands have to be split, run and bound first. Some errors here are thrown and not
  // returned, so the caller has to be ready for both.
  auto* Expression = AsExpression(SqlQuery()->TableExpression());
  TCvxSqlTableSimplePrimitive* First = SimpleOf(Expression->TableTerm()->TablePrimitive());
  TCvxSqlTableSimplePrimitive* Second = nullptr;
  std::vector<std::u16string>* Corresponding = nullptr;
  if (Expression->TableExpression()) {
    Second = SimpleOf(Expression->TableExpression()->TableTerm()->TablePrimitive());
    Corresponding = Expression->CorrespondingFields();
    // EXCEPT has no kind of its own and goes under tqtDirect. Execute therefore does not go by
    // QueryType to spot a set operation, and FillSetOperation treats what is neither union nor
    // intersection as EXCEPT.
    QueryType = Expression->IsUnion ? tqtUnion : tqtDirect;
  } else {
    Second = SimpleOf(Expression->TableTerm()->TableTerm()->TablePrimitive());
    Corresponding = Expression->TableTerm()->CorrespondingFields();
    QueryType = tqtIntersect;
  }
  if (!First || !Second) return FCatalog->Services()->SetLastError(UNKNOWN_ERROR, TkqFormatArgs{u""});
  FOperandA = FCatalog->FindRltnIdx(First->GetInternalName());
  FOperandB = FCatalog->FindRltnIdx(Second->GetInternalName());
  TCvxRelation* A = FCatalog->GetRelation(FOperandA);
  TCvxRelation* B = FCatalog->GetRelation(FOperandB);
  if (!A || !B) return FCatalog->Services()->SetLastError(TABLE_NOT_FOUND, TkqFormatArgs{First->TableName()});
  FPairs.clear();
  // Columns are paired in one of three ways. Without CORRESPONDING they pair by position and the
  // counts must agree. With an empty list each column of A must be found by name in B. With a list
  // just the named columns take part. Columns Id, Name against Name, Id, Age with an empty list
  // give the pairs (1, 2) and (2, 1).
  if (!Corresponding) {
    if (A->ColumnCount() != B->ColumnCount()) throw ECvxEngine(57, TkqFormatArgs{});
    for (int16_t C = 1; C <= A->ColumnCount(); ++C) FPairs.emplace_back(C, C);
  } else {
    std::vector<std::u16string> Names = *Corresponding;
    if (Names.empty())
      for (int16_t C = 1; C <= A->ColumnCount(); ++C) Names.push_back(A->GetFieldName(C));
    for (const std::u16string& Name : Names) {
      const int16_t CA = A->FindColumn(Name, false), CB = B->FindColumn(Name, false);
      if (CA <= 0 || CB <= 0) throw ECvxEngine(UNKNOWN_IDENTIFIER, TkqFormatArgs{Name});
      FPairs.emplace_back(CA, CB);
    }
  }
  TCvxColumnDefs Columns;
  for (const auto& [CA, CB] : FPairs) {
    const TCvxColumnDef& DA = *A->GetColumnDef(CA);
    const TCvxColumnDef& DB = *B->GetColumnDef(CB);
    // If B does not fit into the kind of A, the other direction is tried, and the name is put back
    // to that of A. Only when both directions fail is the pair a type mismatch.
    std::unique_ptr<TCvxColumnDef> Merged = MergeColumn(DA, DB);
    if (!Merged) {
      Merged = MergeColumn(DB, DA);
      if (Merged) Merged->Name = DA.Name;
    }
    if (!Merged) throw ECvxEngine(TYPE_MISMATCH, TkqFormatArgs{DB.DataType->GetSqlName() + u"<->" + DA.DataType->GetSqlName()});
    Merged->Name = UniqueName(Columns, Merged->Name);
    Columns.Add(std::move(Merged));
  }
  const TCvxRltnIdx Idx = FCatalog->CreateAndOpenTempTable(CvxCommandNames::SetOpResult, Columns);
  if (Idx <= 0) {
    if (auto Error = FCatalog->Services()->CreateLastErrorExc()) throw *Error;
    return Idx < 0 ? Idx : -60;
  }
  TakeResult(Idx);
  if (SqlQuery()->SortOrder().Count() > 0) {
    // The table is still empty, so the index for ORDER BY is cheap to make now and is kept up as
    // rows are added. Without a usable index the result stands unordered, marked by 255.
    TCvxIndexNo IndexNo = -1;
    if (const int16_t R = ResultOrderIndex(*ResultSet, false, IndexNo); R < 0) return R;
    LiveResultIndexNo = IndexNo >= 0 ? static_cast<uint8_t>(IndexNo) : 255;
  }
  return 0;
}

// The ORDER BY items as an index of a result relation, found or created;
// with UniqueCompletion every other indexable column follows.
int16_t TCvxQuery::ResultOrderIndex(TCvxRelation& Relation, bool UniqueCompletion, TCvxIndexNo& IndexNo) {
  IndexNo = -1;
  TCvxSortDef Def(u"");
  // Columns are counted from 1, hence the extra element; entry 0 stays unused.
  std::vector<bool> Used(static_cast<size_t>(Relation.ColumnCount()) + 1, false);
  int16_t Failure = 0;
  const TCvxSqlSortSpecificationList& Items = SqlQuery()->SortOrder();
  for (int32_t I = 0; I < Items.Count(); ++I) {
    auto* Item = dynamic_cast<TCvxSqlSortSpecification*>(Items.GetItem(I));
    if (!Item) continue;
    std::u16string Name = Item->ColumnNameOrIdx;
    int32_t Column = 0;
    // An item made of digits is a column position: 2 means the second column. Six or more digits
    // are not converted but give 0, which is then reported as an unknown identifier. An item with
    // other characters is looked up as a name, first as written and then by what follows its last
    // dot, so T.City finds City.
    if (!Name.empty() && std::all_of(Name.begin(), Name.end(), [](char16_t C) { return C >= u'0' && C <= u'9'; }))
      Column = Name.size() < 6 ? std::stoi(std::string(Name.begin(), Name.end())) : 0;
    else {
      Column = Relation.FindColumn(Name, false);
      const size_t Dot = Name.rfind(u'.');
      if (Column <= 0 && Dot != std::u16string::npos) Column = Relation.FindColumn(Name.substr(Dot + 1), false);
    }
    if (Column < 1 || Column > Relation.ColumnCount())
      return FCatalog->Services()->SetLastError(UNKNOWN_IDENTIFIER, TkqFormatArgs{Name});
    // A column that cannot be indexed does not end the loop at once: the remaining items are still
    // checked, and an unknown name among them is reported instead. Otherwise the failure is
    // returned after the loop, before an index is looked for.
    if (!CanIndexColumnType(Relation.GetDataType(Column))) {
      Failure = FCatalog->Services()->SetLastError(WRONG_FIELD_TYPE, TkqFormatArgs{Name});
      continue;
    }
    TCvxSortLevel& L = Def.Items[Def.LevelCount++];
    L.FieldNo = static_cast<int16_t>(Column);
    L.ColumnType = static_cast<int8_t>(Relation.GetDataType(Column));
    L.Size = static_cast<int16_t>(Relation.GetFieldSize(Column));
    L.Descending = !Item->Asc;
    Used[static_cast<size_t>(Column)] = true;
  }
  if (Failure < 0) return Failure;
  // The remaining columns are added behind the ORDER BY items in column order, until the number of
  // levels an index may have is reached. Columns already used or not fit for an index are skipped,
  // so the key may still not cover a whole row; FillDistinct compares the complete values itself.
  if (UniqueCompletion)
    for (int32_t C = 1; C <= Relation.ColumnCount() && Def.LevelCount < CVX_MAX_SORT_LEVELS; ++C) {
      if (Used[static_cast<size_t>(C)] || !CanIndexColumnType(Relation.GetDataType(C))) continue;
      TCvxSortLevel& L = Def.Items[Def.LevelCount++];
      L.FieldNo = static_cast<int16_t>(C);
      L.ColumnType = static_cast<int8_t>(Relation.GetDataType(C));
      L.Size = static_cast<int16_t>(Relation.GetFieldSize(C));
    }
  // Nothing to sort by is no error: the answer is 0 and IndexNo stays -1, so callers must look at
  // both.
  if (Def.LevelCount == 0) return 0;
  CalcIndexDefinition(Relation, Def);
  // Callers keep nothing but the index number and then read forward, so an index that would have
  // to be read backwards is of no use to them and is ruled out.
  IndexNo = FindIndex(Relation, Def, tifoCreate | tifoNoReverse);
  return 0;
}

// ---- Plan

void TCvxQuery::BuildPlan(TCvxSqlSelectExpression& SelectBlock, TCvxResultSet& Target) {
  TCvxAccessorSet& Accessors = *Target.AccessorSet();
  auto Plan = std::make_unique<TCvxQueryExecutionPlan>(FCatalog);
  // The count of index changes is stored before any index is chosen. Execute compares it with the
  // count of the moment and plans again when they differ, because the plan holds index numbers
  // that may no longer fit.
  Plan->IndexSlotsAt = IndexSlotEditCount();
  Plan->SetSearchCondition(SelectBlock.SearchCondition());
  // In a plain query HAVING filters single rows, so the plan can apply it. In a grouped one it
  // concerns finished groups and is evaluated in EmitRow.
  if (QueryType == tqtSimple) Plan->SetFilterCondition(SelectBlock.HavingCondition());
  TCvxSqlQuery* Query = SqlQuery();
  Plan->OnNeedOuterReferences = [Query]() { Query->UpdateOuterReferences(); };

  TCvxTableRatingArray Ratings;
  for (int32_t P = 0; P < Accessors.AccessorCount(); ++P)
    if (TCvxAccessor* A = Accessors.GetAccessorAt(P)) {
      Ratings.emplace_back();
      Ratings.back().RltnIdx = A->RltnIdx();
    }
  const auto RatingOf = [&](TCvxRltnIdx Idx) -> TCvxTableRating* {
    for (TCvxTableRating& T : Ratings)
      if (T.RltnIdx == Idx) return &T;
    return nullptr;
  };
  const auto LeafRelation = [&](TCvxSqlTableReference* Leaf) { return FCatalog->FindRltnIdx(Leaf->InternalName); };
  // An outer join's ON condition may narrow only the side it does not keep.
  std::function<void(TCvxSqlTableReference*)> RateJoins = [&](TCvxSqlTableReference* Ref) {
    // Ratings tell how well a condition on a field narrows a relation. Inner joins let ON rate
    // both sides, a left outer join only the right side and a right outer join only the left. A
    // full outer join rates neither, because rows of both sides must survive even where ON fails.
    // The ratings found are added to those of the whole query.
    if (!Ref || !Ref->IsJoinedTable) return;
    RateJoins(Ref->SqlTableReferenceLeft());
    RateJoins(Ref->SqlTableReferenceRight());
    if (!Ref->JoinCondition || Ref->JoinType == tjtFullOuterJoin) return;
    std::vector<TCvxSqlTableReference*> Narrowed;
    if (Ref->JoinType != tjtRightOuterJoin) CollectLeaves(Ref->SqlTableReferenceRight(), Narrowed);
    if (Ref->JoinType != tjtLeftOuterJoin) CollectLeaves(Ref->SqlTableReferenceLeft(), Narrowed);
    TCvxTableRatingArray Local;
    for (TCvxSqlTableReference* Leaf : Narrowed) {
      Local.emplace_back();
      Local.back().RltnIdx = LeafRelation(Leaf);
    }
    TCvxSqlCondition::CalculateFieldRatings(Ref->JoinCondition.get(), *FExecContext, Local);
    for (TCvxTableRating& T : Local)
      if (TCvxTableRating* Own = RatingOf(T.RltnIdx))
        for (TCvxFieldRating& F : T.FieldRatings) Own->FieldRatings.push_back(std::move(F));
  };
  TCvxSqlTableReferenceList& From = SelectBlock.TableReferenceList();
  // The ON conditions are rated before the joins are rearranged: Arrange reads these ratings as
  // scores, and it may swap the sides that RateJoins tells apart by the join type.
  for (int32_t I = 0; I < From.Count(); ++I) RateJoins(From.GetItem(I));
  TCvxSqlCondition::CalculateFieldRatings(SelectBlock.SearchCondition(), *FExecContext, Ratings);

  const auto Score = [&](TCvxSqlTableReference* Ref) {
    std::vector<TCvxSqlTableReference*> Leaves;
    CollectLeaves(Ref, Leaves);
    int32_t Sum = 0;
    for (TCvxSqlTableReference* Leaf : Leaves)
      if (TCvxTableRating* T = RatingOf(LeafRelation(Leaf)))
        for (const TCvxFieldRating& F : T->FieldRatings) Sum += F.Rating;
    return Sum;
  };
  std::function<void(TCvxSqlTableReference*)> Arrange = [&](TCvxSqlTableReference* Ref) {
    if (!Ref || !Ref->IsJoinedTable) return;
    Arrange(Ref->SqlTableReferenceLeft());
    Arrange(Ref->SqlTableReferenceRight());
    const int32_t Left = Score(Ref->SqlTableReferenceLeft()), Right = Score(Ref->SqlTableReferenceRight());
    // The side with the higher score goes to the left, so the better narrowed relation is read
    // first. Scores of 2 on the left and 7 on the right swap an inner join. A left outer join
    // stays as written, since its kept side has to lead, and a right outer join is swapped on a
    // tie as well.
    if ((Left < Right && Ref->JoinType != tjtLeftOuterJoin) || (Left == Right && Ref->JoinType == tjtRightOuterJoin))
      Ref->Swap();
    // The unmatched rows of a kept right side are found by a second walk
    // of one relation: a joined right side moves to the left.
    if (Ref->JoinType == tjtRightOuterJoin) Ref->Swap();
    if (Ref->JoinType == tjtFullOuterJoin && Ref->SqlTableReferenceRight()->IsJoinedTable &&
        !Ref->SqlTableReferenceLeft()->IsJoinedTable)
      Ref->Swap();
    if (Ref->JoinType == tjtFullOuterJoin && Ref->SqlTableReferenceRight()->IsJoinedTable)
      throw ECvxEngine(NOT_SUPPORTED, TkqFormatArgs{u"FULL OUTER JOIN of two joined tables"});
  };
  std::vector<TCvxSqlTableReference*> Order;
  for (int32_t I = 0; I < From.Count(); ++I) {
    Arrange(From.GetItem(I));
    Order.push_back(From.GetItem(I));
  }
  // Entries of the FROM list are free to change places, so the best narrowed come first. A stable
  // sort keeps the written order on a tie, which makes the plan the same on each run.
  std::stable_sort(Order.begin(), Order.end(),
                   [&](TCvxSqlTableReference* A, TCvxSqlTableReference* B) { return Score(A) > Score(B); });

  // The plan is built in postfix order: both sides first, then the operator that joins them. FROM
  // A JOIN B, C gives A, B, the join, C, and a cross join. A list of a single entry gets no cross
  // join.
  Plan->BeginBuild(&Accessors);
  std::function<void(TCvxSqlTableReference*)> Add = [&](TCvxSqlTableReference* Ref) {
    if (!Ref->IsJoinedTable) {
      Plan->AddRelation(LeafRelation(Ref));
      return;
    }
    Add(Ref->SqlTableReferenceLeft());
    Add(Ref->SqlTableReferenceRight());
    Plan->AddOperator(Ref->JoinType == tjtNone ? tjtCrossJoin : Ref->JoinType, Ref->JoinCondition.get());
  };
  for (size_t I = 0; I < Order.size(); ++I) {
    Add(Order[I]);
    if (I > 0) Plan->AddOperator(tjtCrossJoin, nullptr);
  }
  Plan->EndBuild();

  // Done after EndBuild, because the positions of the relations are settled by then. A rating that
  // compares with a field of another relation helps only if that one is read earlier. For a
  // relation at position 2, a rating tied to position 3 is cleared, and one tied to position 1
  // stays and can bound an index.
  for (TCvxTableRating& Table : Ratings) {
    const int32_t Own = Plan->GetRltnPos(Table.RltnIdx);
    for (TCvxFieldRating& F : Table.FieldRatings)
      if (F.JoinedRltnIdx > 0 && Plan->GetRltnPos(F.JoinedRltnIdx) >= Own) {
        F.FieldNo = 0;
        F.Rating = 0;
      }
    TCvxAccessor* Accessor = Accessors.GetAccessor(Table.RltnIdx);
    if (!Accessor) continue;
    TCvxRelation& Relation = *Accessor->Relation();
    bool Reverse = false;
    const TCvxIndexNo IndexNo = TCvxSqlCondition::FindBestIndex(Relation, Table.FieldRatings, Reverse);
    // Without a fitting index that can be opened, the relation gets no range and is left to the
    // plan as it is. This is no error; the conditions were given to the plan separately.
    if (IndexNo < 0 || !CheckIndexOpen(Relation, IndexNo, false)) continue;
    TCvxExpressionArray Bounds;
    TCvxSqlCondition::CalculateIndexBounds(Relation, *Relation.GetIndexFile(IndexNo)->IndexDef(), Table.FieldRatings,
                                           Bounds);
    Plan->SetIndexRange(Table.RltnIdx, IndexNo, Bounds);
  }
  // The result set owns the plan from here on and drops the one it had, so pointers to the old
  // plan must not be kept across this call.
  Target.SetQueryExecutionPlan(std::move(Plan));
}

int16_t TCvxQuery::InitExecution() {
  if (const int16_t R = TCvxCommand::InitExecution(); R < 0) return R;
  TCvxSqlSelectExpression* SelectBlock = Block();
  // Set operations and table references need no join plan, and a query without a select block has
  // none to make. For a grouped query the plan goes to the intermediate set, which is the one that
  // reads the tables.
  if (!SelectBlock || (QueryType != tqtSimple && QueryType != tqtGrouping)) return 0;
  auto* Target = dynamic_cast<TCvxResultSet*>(QueryType == tqtSimple ? ResultSet : IntermediateResultSet);
  if (!Target) return 0;
  try {
    BuildPlan(*SelectBlock, *Target);
    return 0;
  } catch (const ECvxEngine& E) {
    RecordError(E);
    return -64;
  } catch (const std::exception& E) {
    RecordUnknown(E);
    return -102;
  }
}

// ---- Execution

int32_t TCvxQuery::Execute() {
  // Evaluating the query can lead back to Execute through OnRecalc. The inner call returns 0
  // without touching the result that is being filled. The guard clears the flag on every way out,
  // exceptions included.
  if (FRecalculating) return 0;
  struct TGuard {
    bool& Flag;
    ~TGuard() { Flag = false; }
  } Guard{FRecalculating = true};
  if (const int32_t R = TCvxCommand::Execute(); R < 0) return R;
  int32_t Result = 0;
  try {
    if (!FSetOperation) {
      // The shape of the statement does not change between runs, so it is worked out in the first
      // one and kept until Unprepare. This pays off for correlated sub-queries, which run again
      // and again.
      FSetOperation = IsUnion() || IsExcept() || IsIntersect();
      FBlock = Block();
    }
    TCvxSqlSelectExpression* SelectBlock = FBlock;
    // An index was made, dropped or read in since the plan was made (of any
    // relation; one count of the process tells): the plan is made again, as
    // a fresh statement makes it.
    if (SelectBlock && !*FSetOperation && (QueryType == tqtSimple || QueryType == tqtGrouping)) {
      auto* Target = static_cast<TCvxResultSet*>(QueryType == tqtSimple ? ResultSet : IntermediateResultSet);
      const TCvxQueryExecutionPlan* Plan = Target ? Target->QueryExecutionPlan() : nullptr;
      if (Plan && Plan->IndexSlotsAt != IndexSlotEditCount()) BuildPlan(*SelectBlock, *Target);
    }
    if (*FSetOperation) {
      Result = FillSetOperation();
    } else if (SelectBlock && QueryType == tqtSimple) {
      // The full-text searches must be finished before the rows are gathered, because the plan
      // evaluates the predicates that depend on their outcome. A negative code from them leaves
      // the result as it was.
      Result = RunFulltextSearchesOf(*SelectBlock);
      if (Result >= 0) Result = static_cast<TCvxResultSet*>(ResultSet)->Recalc();
    } else if (SelectBlock && QueryType == tqtGrouping) {
      Result = RunFulltextSearchesOf(*SelectBlock);
      // Aggregated blocks form groups and fill the table from there. A block that is merely
      // DISTINCT, or has GROUP BY without aggregates, first recalculates its rows and then drops
      // the repeated ones.
      if (Result >= 0 && SelectBlock->IsAggregated()) {
        Result = FillGroups(*SelectBlock);
      } else if (Result >= 0) {
        Result = static_cast<TCvxResultSet*>(IntermediateResultSet)->Recalc();
        if (Result >= 0) Result = FillDistinct(*SelectBlock);
      }
    } else if (auto* RS = ResultAsSet()) {
      // A static or key-set result is read again: it shows the data of now.
      Result = RS->Recalc();
    } else if (ResultSet && !ResultSet->Active()) {
      Result = ResultSet->Open(false);
    }
  } catch (const ECvxEngine& E) {
    Result = RecordError(E);
  }
  if (Result < 0) return Result;
  if (ResultSet) FCatalog->CheckFiles(ResultSet->RltnIdx());
  return 0;
}

bool TCvxQuery::IsCorrelatedQuery() {
  // The answer is found once and kept until Unprepare, as it depends on the statement alone.
  if (!FCorrelated) FCorrelated = SqlQuery()->IsCorrelated();
  return *FCorrelated;
}

int16_t TCvxQuery::RunFulltextSearchesOf(TCvxSqlSelectExpression& SelectBlock) {
  TCvxSearchCondition* Condition = SelectBlock.SearchCondition();
  if (!Condition) return 0;
  // The condition is walked in the first run only, and the answer is kept. Most of the gain goes
  // to sub-queries that run once for each outer row. A query without a condition needs no search.
  if (!FSearchesFulltext) {
    TFindFulltextVisitor Finder;
    Condition->TraverseDepthFirst(Finder);
    FSearchesFulltext = Finder.Found;
  }
  return *FSearchesFulltext ? RunFulltextSearches(Condition) : 0;
}

// Puts out one result row from the current aggregates and the row the accessors stand on. Posted
// tells whether a row was stored: when HAVING turns the group down, the answer is 0 and Posted
// false, so that the group does not count towards TOP. A failed Post is cancelled, and its code is
// returned.
int16_t TCvxQuery::EmitRow(TCvxSqlSelectExpression& SelectBlock, TCvxAccessor& Result, bool& Posted) {
  Posted = false;
  int16_t R = Result.Append();
  if (R < 0) return R;
  for (int32_t I = 0; I < SelectBlock.SelectElementCount(); ++I) {
    TCvxExpression* E = SelectBlock.GetSelectElement(I)->ScalarExpression();
    if (IsLongType(E->DataType()->ColumnType())) continue;
    TSqlValueCell Cell(E->DataType());
    E->Calculate(Cell.Value);
    Result.PutFieldValue(I + 1, Cell.Value, E->DataType());
  }
  TCvxSearchCondition* Having = SelectBlock.HavingCondition();
  // HAVING is tested after the values were written but before Post, so a refused group costs a
  // Cancel and leaves no record behind.
  if (Having && !Having->Evaluate()) {
    Result.Cancel();
    return 0;
  }
  R = Result.Post();
  if (R < 0) {
    Result.Cancel();
    return R;
  }
  Posted = true;
  return 0;
}

// The aggregate functions of a grouped block (its select list and HAVING).
// A function whose arguments are fields of one relation (or literals) takes
// a row whose bytes in those fields are those of the row before it in the
// group without calculating its arguments again.
struct TCvxQuery::TGroupAggregates {
  // Spans tell where the fields lie in a record, Last holds their bytes from the row calculated
  // before, and Now those of the current row. Known is false while Last has nothing to compare
  // with, as at the start of a group.
  struct TRepeatable {
    TSqlStdFunction* Function;
    TCvxAccessor* Accessor;  // nil: literals only
    std::vector<int16_t> Fields;
    TCvxFieldSpans Spans;
    std::string Last, Now;
    bool Known = false;
  };

  explicit TGroupAggregates(TCvxSqlSelectExpression& SelectBlock) {
    for (int32_t I = 0; I < SelectBlock.SelectElementCount(); ++I)
      SelectBlock.GetSelectElement(I)->ScalarExpression()->TraverseDepthFirst(Collect);
    if (SelectBlock.HavingCondition()) SelectBlock.HavingCondition()->TraverseDepthFirst(Collect);
    for (TCvxFunction* F : Collect.Functions) {
      TRepeatable R{dynamic_cast<TSqlStdFunction*>(F), nullptr, {}, {}, {}, {}};
      bool Plain = R.Function != nullptr;
      // Sum(T.Qty) can be repeated, because its one argument is a field. Sum(T.Qty * 2) cannot, as
      // the argument is an expression, and neither can a call that takes fields of two relations.
      // A field whose bytes AddFieldSpan does not accept also sends the function to Others, where
      // it is calculated for each row.
      for (int32_t A = 0; A < F->ArgumentCount() && Plain; ++A) {
        if (F->GetArgument(A)->IsLiteral()) continue;
        const TCvxSimpleFactor* Column = SingleColumnFactor(F->GetArgument(A));
        auto* Accessor = Column ? dynamic_cast<TCvxAccessor*>(Column->Accessor()) : nullptr;
        Plain = Accessor && (!R.Accessor || R.Accessor == Accessor) &&
                TCvxResultSet::AddFieldSpan(*Accessor->Relation(), Column->FieldNo(), R.Spans);
        R.Accessor = Accessor;
        if (Column) R.Fields.push_back(Column->FieldNo());
      }
      if (Plain)
        Repeatables.push_back(std::move(R));
      else
        Others.push_back(F);
    }
  }
  void Reset() {
    for (TCvxFunction* F : Collect.Functions) F->ResetAggregations();
    // The first row of a group has to be calculated even if its bytes equal those of the last row
    // of the group before, so what was known is forgotten together with the totals.
    for (TRepeatable& R : Repeatables) R.Known = false;
  }
  void Calc() {
    for (TCvxFunction* F : Others) F->CalcAggregations();
    for (TRepeatable& R : Repeatables) {
      // An accessor without a record, such as the empty side of an outer join, has no bytes to
      // compare. The function is then calculated in full, and Known turns false so that the next
      // row is not compared with stale bytes. Quantities 5, 5, 7 in one group give a calculation,
      // a repeat and a calculation.
      const bool OnRecord = !R.Accessor || R.Accessor->RecordNo() > 0;
      if (R.Accessor && OnRecord) TCvxResultSet::TakeFieldBytes(R.Accessor->RecordPtr(), R.Spans, R.Now);
      if (OnRecord && R.Known && R.Now == R.Last) {
        R.Function->RepeatAggregations();
        continue;
      }
      R.Function->CalcAggregations();
      R.Last.swap(R.Now);
      R.Known = OnRecord;
    }
  }
  // A row that repeats the one taken before in every field read.
  void Repeat() {
    // The functions in Others are not touched here, so the caller may use this only when RowFields
    // returned true, which means that Others is empty.
    for (TRepeatable& R : Repeatables) R.Function->RepeatAggregations();
  }
  // The fields Calc reads; false when it reads more than fields.
  bool RowFields(TCvxRowFields& Fields) const {
    // The fields are listed even when the answer is false, and the caller must not use them then,
    // as they do not cover all that Calc reads.
    for (const TRepeatable& R : Repeatables)
      for (int16_t FieldNo : R.Fields) Fields.emplace_back(R.Accessor, FieldNo);
    return Others.empty();
  }
  // Aggregates of constants alone (COUNT(*)) read no row.
  bool ReadNoRow() const {
    return std::all_of(Collect.Functions.begin(), Collect.Functions.end(), [](TCvxFunction* F) {
      for (int32_t A = 0; A < F->ArgumentCount(); ++A)
        if (!F->GetArgument(A)->IsLiteral()) return false;
      return true;
    });
  }
  TCvxCollectAggregationsVisitor Collect;
  std::vector<TRepeatable> Repeatables;
  std::vector<TCvxFunction*> Others;
};

int16_t TCvxQuery::FillGroups(TCvxSqlSelectExpression& SelectBlock) {
  auto& Intermediate = static_cast<TCvxResultSet&>(*IntermediateResultSet);
  // The table is emptied first, since Execute may run many times on the same result. The index for
  // ORDER BY comes before the rows, because TrimToTop needs its number once they are in.
  if (ResultSet->ClearDat() < 0) return -60;
  TCvxIndexNo IndexNo = -1;
  if (const int16_t R = ResultOrderIndex(*ResultSet, false, IndexNo); R < 0) return -60;
  LiveResultIndexNo = IndexNo >= 0 ? static_cast<uint8_t>(IndexNo) : 255;
  // The cheaper way is tried first. Whether the rows truly come in group order shows only during
  // the walk, so a walk that fails this test leaves a partly filled table, which is emptied before
  // the rows are gathered and sorted.
  if (Intermediate.CanWalkGroups()) {
    bool InOrder = false;
    const int16_t R = FillGroupsInWalk(SelectBlock, IndexNo, InOrder);
    if (R < 0 || InOrder) return R;
    // The walk did not come in group order: the rows are gathered and sorted.
    if (ResultSet->ClearDat() < 0) return -60;
  }
  if (const int16_t R = Intermediate.Recalc(); R < 0) return R;
  return FillGroupsFromRows(SelectBlock, IndexNo);
}

// One walk of the plan in group order: every row is aggregated where it
// stands, and a group is put out as the next one begins; no row is kept and
// each base record is read once. InOrder false: a key came out of order, and
// what was put out is to be thrown away.
int16_t TCvxQuery::FillGroupsInWalk(TCvxSqlSelectExpression& SelectBlock, TCvxIndexNo IndexNo, bool& InOrder) {
  auto& Intermediate = static_cast<TCvxResultSet&>(*IntermediateResultSet);
  TCvxRelation& Result = *ResultSet;
  InOrder = false;
  return FillUnderRead([&]() -> int16_t {
    int16_t Failure = 0;
    TGroupAggregates Aggregates(SelectBlock);
    TCvxAccessor Out(&Result, CvxCommandNames::ResultSetAccessor);
    // Without ORDER BY any groups will do, so the work stops counting at TOP. With ORDER BY the
    // wanted groups are known only when all are in the table, so Top is 0 here, and the surplus is
    // trimmed at the end.
    const int32_t Top = SqlQuery()->SortOrder().Count() == 0 ? SelectBlock.TopCount : 0;
    int32_t Emitted = 0;
    // Full means that TOP is reached: rows and groups still delivered are ignored. Fresh marks
    // that the next row opens a group, so the totals are reset there and the row is calculated
    // even when it is reported as a repeat.
    bool Full = false, Fresh = true;
    const auto OnRow = [&](bool Repeats) -> int16_t {
      if (Full) return 0;
      if (Fresh) Aggregates.Reset();
      if (Repeats && !Fresh)
        Aggregates.Repeat();
      else
        Aggregates.Calc();
      Fresh = false;
      return 0;
    };
    // A row that cannot be put out fails the grouping.
    const auto OnGroupEnd = [&]() -> int16_t {
      if (Full) return 0;
      bool Posted = false;
      if (EmitRow(SelectBlock, Out, Posted) < 0) Failure = -60;
      // A group turned down by HAVING has Posted false and is not counted. With TOP 2 and three
      // groups of which the first is refused, the second and third are stored and then Full is
      // set.
      if (Posted && Top > 0 && ++Emitted >= Top) Full = true;
      Fresh = true;
      return Failure;
    };
    TCvxRowFields RowFields;
    const bool FieldsOnly = Aggregates.RowFields(RowFields);
    // The walk is told which fields matter only if the aggregates read nothing else. With a null
    // pointer it gets no field list to judge repeated rows by.
    const int32_t Rows = Intermediate.WalkGroups(OnRow, OnGroupEnd, FieldsOnly ? &RowFields : nullptr, InOrder);
    if (Failure == 0 && Rows < 0) Failure = static_cast<int16_t>(Rows);
    // Aggregates over no rows still give one row when there is no GROUP BY, so SELECT Count(*) on
    // an empty table yields 0 and not an empty result. With GROUP BY there is no group and so no
    // row.
    if (Failure == 0 && InOrder && Rows == 0 && SelectBlock.GroupByExpressionCount() == 0) {
      Aggregates.Reset();
      bool Posted = false;
      if (EmitRow(SelectBlock, Out, Posted) < 0) Failure = -60;
    }
    if (Failure == 0 && InOrder && SqlQuery()->SortOrder().Count() > 0 && SelectBlock.TopCount > 0)
      TrimToTop(Result, SelectBlock.TopCount, IndexNo);
    return Failure;
  });
}

// Fill under a read lock on the rows' relations; what it raises fails the
// grouping.
int16_t TCvxQuery::FillUnderRead(const std::function<int16_t()>& Fill) {
  auto& Intermediate = static_cast<TCvxResultSet&>(*IntermediateResultSet);
  // The lock is taken once for the whole fill. Exceptions are caught inside, so once the lock is
  // held, the flush and EndRead are reached on each path. An exception is recorded for the user
  // and becomes -60; a code returned by Fill is passed on as it is.
  if (Intermediate.BeginRead(true) < 0) return -31;
  int16_t Answer = 0;
  try {
    Answer = Fill();
  } catch (const ECvxEngine& E) {
    RecordError(E);
    Answer = -60;
  } catch (const std::exception& E) {
    RecordUnknown(E);
    Answer = -60;
  }
  ResultSet->Flush(false);
  Intermediate.EndRead();
  return Answer;
}

int16_t TCvxQuery::FillGroupsFromRows(TCvxSqlSelectExpression& SelectBlock, TCvxIndexNo IndexNo) {
  auto& Intermediate = static_cast<TCvxResultSet&>(*IntermediateResultSet);
  TCvxRelation& Result = *ResultSet;
  return FillUnderRead([&]() -> int16_t {
    int16_t Answer = 0;
    TGroupAggregates Aggregates(SelectBlock);
    const auto ResetAll = [&] { Aggregates.Reset(); };
    const auto CalcAll = [&] { Aggregates.Calc(); };
    TCvxAccessor Out(&Result, CvxCommandNames::ResultSetAccessor);
    const TCvxSortDef* GroupDef = Intermediate.GetNativeSortDef();
    // The sort told where the runs of equal keys begin: the rows need no
    // record of their own then, only the base accessors placed on them.
    const bool Known = GroupDef && Intermediate.KnowsGroups();
    const int32_t KeySize = GroupDef ? CalcIndexInfoSize(*GroupDef, Intermediate.Level()) + 8 : 8;
    std::vector<uint8_t> Record(static_cast<size_t>(std::max<int32_t>(Intermediate.RecordSize(), 1)));
    // The two buffers hold the sort keys of the row before and of the current one. They are used
    // when the intermediate set cannot tell by itself where its groups begin.
    std::vector<uint8_t> Previous(static_cast<size_t>(KeySize)), Current(static_cast<size_t>(KeySize));
    const int32_t Count = Intermediate.RecordCount();
    const int32_t Top = SqlQuery()->SortOrder().Count() == 0 ? SelectBlock.TopCount : 0;
    int32_t Emitted = 0;
    bool Posted = false;
    // Aggregates of constants alone read no row: then only the rows whose
    // values are put out need placing.
    const bool ReadsNoRow = Known && Aggregates.ReadNoRow();
    // ReadRecord also moves the base accessors, which is what the expressions read from; the
    // copied record is needed only to calculate a key. When the groups are known, moving the
    // accessors is enough.
    const auto PlaceAlways = [&](int32_t Row) {
      if (Known)
        Intermediate.PositionRow(Row);
      else
        Intermediate.ReadRecord(Row, Record.data());
    };
    const auto Place = [&](int32_t Row) {
      if (!ReadsNoRow) PlaceAlways(Row);
    };
    const auto NewGroup = [&](int32_t Row) {
      if (Known) return Intermediate.StartsGroup(Row);
      // No sort definition means no GROUP BY, so all rows form a single group and no row begins
      // another.
      if (!GroupDef) return false;
      CalcIndexInfo(Intermediate, Record.data(), *GroupDef, Row, *reinterpret_cast<TCvxLongIndexInfo*>(Current.data()));
      return Row > 1 && !IsSameIndexKey(Intermediate, Previous.data(), Current.data(), *GroupDef);
    };
    if (Count == 0) {
      if (SelectBlock.GroupByExpressionCount() == 0) {
        ResetAll();
        Answer = EmitRow(SelectBlock, Out, Posted);
      }
    } else {
      bool Stopped = false;
      for (int32_t Row = 1; Row <= Count && Answer >= 0; ++Row) {
        Place(Row);
        if (Row > 1 && NewGroup(Row)) {
          // The current row already belongs to the next group, but the plain columns of the
          // finished one must be read from one of its own rows. So the accessors step back one
          // row, the group is put out, and they return. With keys A, A, B the change is seen at
          // row 3, A is put out from row 2, and B follows after the loop.
          PlaceAlways(Row - 1);
          Answer = EmitRow(SelectBlock, Out, Posted);
          if (Posted && Top > 0 && ++Emitted >= Top) {
            Stopped = true;
            break;
          }
          Place(Row);
          ResetAll();
        } else if (Row == 1) {
          // Called for its effect alone: it calculates the key of row 1, which the swap below
          // turns into the key that row 2 is compared with.
          NewGroup(Row);
        }
        if (Row == 1) ResetAll();
        CalcAll();
        std::swap(Previous, Current);
      }
      // The last group has no following row to trigger it, so it is put out here, unless TOP ended
      // the loop. If the rows were not placed during the loop, the accessors must first be moved
      // to the last row.
      if (!Stopped && Answer >= 0) {
        if (ReadsNoRow) PlaceAlways(Count);
        Answer = EmitRow(SelectBlock, Out, Posted);
      }
    }
    if (Answer >= 0 && SqlQuery()->SortOrder().Count() > 0 && SelectBlock.TopCount > 0)
      TrimToTop(Result, SelectBlock.TopCount, IndexNo);
    // Whatever went wrong inside is reported as -60.
    return Answer < 0 ? -60 : 0;
  });
}

int16_t TCvxQuery::FillDistinct(TCvxSqlSelectExpression& SelectBlock) {
  auto& Intermediate = static_cast<TCvxResultSet&>(*IntermediateResultSet);
  TCvxRelation& Result = *ResultSet;
  if (Result.ClearDat() < 0) return -60;
  try {
    TCvxIndexNo IndexNo = -1;
    // The index includes the remaining columns behind the ORDER BY items, so it can also serve to
    // tell rows apart. An error here leaves the table empty.
    if (const int16_t R = ResultOrderIndex(Result, true, IndexNo); R < 0) return R;
    LiveResultIndexNo = IndexNo >= 0 ? static_cast<uint8_t>(IndexNo) : 255;
    TCvxAccessor Out(&Result, CvxCommandNames::ResultSetAccessor);
    std::vector<uint8_t> Record(static_cast<size_t>(std::max<int32_t>(Intermediate.RecordSize(), 1)));
    // Rows are told apart by every value, long ones included.
    std::set<std::u16string> Seen;
    const bool Ordered = SqlQuery()->SortOrder().Count() > 0;
    int32_t Emitted = 0;
    for (int32_t Row = 1; Row <= Intermediate.RecordCount(); ++Row) {
      // The record itself is not used: reading it places the accessors on the row, and the
      // expressions calculate from there.
      Intermediate.ReadRecord(Row, Record.data());
      std::vector<std::unique_ptr<TSqlValueCell>> Cells;
      std::u16string Signature;
      for (int32_t I = 0; I < SelectBlock.SelectElementCount(); ++I) {
        TCvxExpression* E = SelectBlock.GetSelectElement(I)->ScalarExpression();
        Cells.push_back(std::make_unique<TSqlValueCell>(E->DataType()));
        E->Calculate(Cells.back()->Value);
        Signature += ValueSignature(Cells.back()->Value, E->DataType()) + u"\x03";
      }
      // The row is dropped before anything is written. The values stay in Cells until then, so a
      // new row is stored without calculating its expressions a second time.
      if (!Seen.insert(Signature).second) continue;
      if (const int16_t R = Out.Append(); R < 0) return R;
      for (size_t I = 0; I < Cells.size(); ++I)
        Out.PutFieldValue(static_cast<int32_t>(I + 1), Cells[I]->Value, Cells[I]->Type());
      const int16_t R = Out.Post();
      if (R == DUPLICATE_KEY) {
        Out.Cancel();
        continue;
      }
      if (R < 0) {
        Out.Cancel();
        return R;
      }
      // Without ORDER BY the first TopCount distinct rows are enough. Skipped duplicates do not
      // reach this line and so are not counted.
      if (!Ordered && SelectBlock.TopCount > 0 && ++Emitted >= SelectBlock.TopCount) break;
    }
    if (Ordered && SelectBlock.TopCount > 0) TrimToTop(Result, SelectBlock.TopCount, IndexNo);
    return 0;
  } catch (const ECvxEngine& E) {
    return RecordError(E);
  } catch (const std::exception& E) {
    return RecordUnknown(E);
  }
}

// Deletes the rows behind the first TopCount in index order; from the
// highest record number down, so no row to keep is moved onto a deleted one.
void TCvxQuery::TrimToTop(TCvxRelation& Relation, int32_t TopCount, TCvxIndexNo IndexNo) {
  TCvxAccessor Walk(&Relation, CvxCommandNames::SysRestricted);
  if (IndexNo >= 0) Walk.SetAccess(tatIndex, IndexNo, false);
  std::vector<int32_t> Extra;
  int32_t Seen = 0;
  // Record numbers are collected first and deletion starts after the walk, so that the walk is not
  // disturbed by rows vanishing under it. With TopCount 2 and index order 4, 1, 3, 2, the records
  // 3 and 2 are surplus and are deleted in that order.
  for (int16_t R = Walk.First(); R == 0; R = Walk.Next())
    if (++Seen > TopCount) Extra.push_back(Walk.RecordNo());
  std::sort(Extra.rbegin(), Extra.rend());
  // Access is changed to record numbers, because the rows are now visited by number and no longer
  // in index order.
  Walk.SetAccess(tatRecordNo, -1, false);
  for (int32_t RecNo : Extra)
    if (Walk.GotoRecord(RecNo) == 0) Walk.DeleteRecord();
}

// The rows of the operands through the column pairs; duplicates are told
// apart by every value, long ones included.
int16_t TCvxQuery::FillSetOperation() {
  TCvxRelation& Result = *ResultSet;
  TCvxRelation* A = FCatalog->GetRelation(FOperandA);
  TCvxRelation* B = FCatalog->GetRelation(FOperandB);
  if (!A || !B) return -60;
  // The old rows go first, so a further run does not add to them. The operands are looked up by
  // index each time, and a missing one fails before the table is emptied.
  if (Result.ClearDat() < 0) return -60;
  auto* Expression = AsExpression(SqlQuery()->TableExpression());
  const bool All = QueryType == tqtIntersect ? Expression->TableTerm()->WithDuplicates() : Expression->WithDuplicates;
  TCvxAccessor Out(&Result, CvxCommandNames::ResultSetAccessor);
  const auto Signature = [&](TCvxAccessor& From, bool FirstSide, std::vector<std::unique_ptr<TSqlValueCell>>& Cells) {
    std::u16string Text;
    Cells.clear();
    for (size_t P = 0; P < FPairs.size(); ++P) {
      // Both sides are read in the type of the result column, so that equal values give equal
      // text: a 1 from a ctInt16 column and a 1 from a ctInt64 column match.
      const CvxData::TCvxDataType* Type =
          CvxData::TCvxDataType::GetVariableType(Result.GetColumnDef(static_cast<int32_t>(P + 1))->DataType);
      Cells.push_back(std::make_unique<TSqlValueCell>(Type));
      From.GetValue(FirstSide ? FPairs[P].first : FPairs[P].second, Cells.back()->Value, Type);
      Text += ValueSignature(Cells.back()->Value, Type) + u"\x03";
    }
    return Text;
  };
  const auto Append = [&](std::vector<std::unique_ptr<TSqlValueCell>>& Cells) -> int16_t {
    if (const int16_t R = Out.Append(); R < 0) return R;
    for (size_t P = 0; P < Cells.size(); ++P)
      Out.PutFieldValue(static_cast<int32_t>(P + 1), Cells[P]->Value, Cells[P]->Type());
    const int16_t R = Out.Post();
    if (R < 0) Out.Cancel();
    return R;
  };
  std::set<std::u16string> Seen, Other;
  std::vector<std::unique_ptr<TSqlValueCell>> Cells;
  TCvxAccessor ReadA(A, CvxCommandNames::IntermediateResult), ReadB(B, CvxCommandNames::IntermediateResult);
  if (QueryType == tqtUnion) {
    // The first operand is read in full before the second, so of two equal rows the one from A is
    // kept. With ALL the signature is not looked up, and each row is stored.
    for (auto [Reader, FirstSide] : {std::pair{&ReadA, true}, std::pair{&ReadB, false}})
      for (int16_t R = Reader->First(); R == 0; R = Reader->Next()) {
        const std::u16string Key = Signature(*Reader, FirstSide, Cells);
        if (!All && !Seen.insert(Key).second) continue;
        if (const int16_t P = Append(Cells); P < 0) return P;
      }
    return 0;
  }
  // All of B is held as signatures before A is read, so memory grows with the number of distinct
  // rows in B, while A is read row by row.
  for (int16_t R = ReadB.First(); R == 0; R = ReadB.Next()) Other.insert(Signature(ReadB, false, Cells));
  const bool Intersect = QueryType == tqtIntersect;
  for (int16_t R = ReadA.First(); R == 0; R = ReadA.Next()) {
    const std::u16string Key = Signature(ReadA, true, Cells);
    if (!All && !Seen.insert(Key).second) continue;
    // One test serves both operations: INTERSECT keeps a row of A that is found in B, EXCEPT one
    // that is not. With A holding 1, 2 and B holding 2, 3, the first gives 2 and the second 1.
    if ((Other.count(Key) > 0) != Intersect) continue;
    if (const int16_t P = Append(Cells); P < 0) return P;
  }
  return 0;
}

// ---- Locks and release

void TCvxQuery::GetTouchedRelations(TCvxTouchedRelations& Touched) {
  TCvxCommand::GetTouchedRelations(Touched);
  // Correlated sub-queries run on demand inside the outer statement's
  // execution: their tables are locked with the statement's.
  ForEachRltnIdx(UsedRelations,
                 [&](TCvxRltnIdx Idx) { AddRltnIdx(Touched.ReadRelations, Touched.ReadRltnCount, Idx); });
  // EXCEPT and INTERSECT compare rows by their values and create no index
  // on their operands: those are only read.
  if (IntermediateResultSet && KindOf(IntermediateResultSet, FIntermediateKind).Base)
    AddRltnIdx(Touched.WriteRelations, Touched.WriteRltnCount, IntermediateResultSet->RltnIdx());
  // A grouped or set operation result is a stored table that Execute clears and fills, so it is
  // locked for writing. A TCvxResultSet keeps no table records of its own and is left out.
  if (ResultSet && KindOf(ResultSet, FResultKind).Base)
    AddRltnIdx(Touched.WriteRelations, Touched.WriteRltnCount, ResultSet->RltnIdx());
}

void TCvxQuery::ReleaseResults() {
  // The context is cut off first, because the accessors it refers to may belong to a result set
  // that is about to be closed. Each accessor is likewise released before the relation it stands
  // on. The intermediate relation is closed here, while the result is merely let go.
  if (Context) Context->SetAccessors(nullptr);
  IntermediateAccessor.reset();
  if (IntermediateResultSet && FCatalog->IsOpen())
    FCatalog->TryCloseRelation(IntermediateResultSet->RltnIdx(), true, true);
  IntermediateResultSet = nullptr;
  ResultAccessor.reset();
  ResultSet = nullptr;
  FResultKind = TResultKind{};
  FIntermediateKind = TResultKind{};
  SqlQuery()->SetResultSet(nullptr);
  LiveResultIndexNo = 255;
}

void TCvxQuery::Unprepare() {
  // This has to be asked before anything is released, since the steps below clear the very fields
  // it looks at. A query that held nothing then spares the catalog the search for tables to close.
  const bool Prepared = ResultSet || IntermediateResultSet || !FAliases.empty() || FAccessorSet;
  ReleaseResults();
  TCvxCommand::Unprepare();
  FAliases.clear();
  FAliasRelations.clear();
  ClearRltnIdxSet(UsedRelations);
  QueryType = tqtDirect;
  // What was remembered about the statement is forgotten, so that a new preparation works it out
  // again. FBlock is set together with FSetOperation in Execute and must be cleared with it.
  FCorrelated.reset();
  FSearchesFulltext.reset();
  FSetOperation.reset();
  FBlock = nullptr;
  if (Prepared && FCatalog->IsOpen()) FCatalog->CloseUnneededTables(true, false);
}

}  // namespace CvxStatement
