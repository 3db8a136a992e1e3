// A prepare context for the SQL node tests: one relation "T" held as rows of
// text values (nullopt for null) whose current row the test chooses, a
// catalog of named fake relations, and builders for small expressions.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/language/CvxExpression.h"
#include "engine/sql/CvxSqlCommon.h"

using TTestCell = std::optional<std::u16string>;

// Field numbers start at 1 while Row starts at 0. Names and Types run in parallel, and each row
// needs a cell for every column that is read. An index out of range throws std::out_of_range
// through at().
class TTestRows : public TCvxFieldSource {
 public:
  void AddColumn(const std::u16string& Name, const CvxData::TCvxDataType* Type) {
    Names.push_back(Name);
    Types.push_back(Type);
  }
  TCvxRltnIdx GetRltnIdx() const override { return 1; }
  const CvxData::TCvxDataType* GetDataType(int16_t FieldNo) const override { return Types.at(FieldNo - 1); }
  // Converts in two steps, from text to the column's own type and from there to the type the
  // caller asked for, so the two types may differ. A null cell skips both and sets a null of the
  // caller's type.
  void GetValue(int16_t FieldNo, TCvxDataValue& Value, const CvxData::TCvxDataType* DataType) override {
    const TTestCell& Cell = Rows.at(Row).at(FieldNo - 1);
    if (!Cell) return DataType->SetNull(Value);
    const CvxData::TCvxDataType* Type = Types.at(FieldNo - 1);
    TCvxDataValue Temp;
    CvxData::TCvxDataType::InitValue(Temp);
    Type->ConvertFromString(Temp, *Cell);
    DataType->Assign(Value, Temp, Type);
    // Temp is released through the column's type, which filled it, not through DataType.
    Type->DoneValue(Temp);
  }
  int16_t PutFieldValue(int16_t, const TCvxDataValue&, const CvxData::TCvxDataType*) override { return -1; }

  std::vector<std::u16string> Names;
  std::vector<const CvxData::TCvxDataType*> Types;
  std::vector<std::vector<TTestCell>> Rows;
  // Moved by the tests; reading a value does not advance it.
  size_t Row = 0;
};

// One object is both the prepare context and its own catalog, so names of columns and of relations
// are looked up in the same place.
class TTestContext : public TCvxExpressionContext, public ICvxSqlContext, public ICvxSqlCatalog {
 public:
  // Accepts "x" and "T.x" alike, with case significant: "t.x" keeps its prefix and is not found.
  // The first column yields FieldNo 1; on a miss FieldNo is left unchanged.
  TCvxFieldSource* FindField(const std::u16string& Name, int16_t& FieldNo) const override {
    const std::u16string Bare = Name.rfind(u"T.", 0) == 0 ? Name.substr(2) : Name;
    for (size_t I = 0; I < Source.Names.size(); ++I)
      if (Source.Names[I] == Bare) {
        FieldNo = static_cast<int16_t>(I + 1);
        return const_cast<TTestRows*>(&Source);
      }
    return nullptr;
  }
  TCvxCatalog* GetCatalog() const override { return nullptr; }
  char16_t GetDecimalChar() const override { return u'.'; }
  ICvxSqlCatalog* SqlCatalog() const override { return const_cast<TTestContext*>(this); }

  // Indexes start at 1 so that 0 can mean not found, which GetRelation turns into nullptr. If a
  // name occurs twice, the first entry wins.
  TCvxRltnIdx FindRltnIdx(const std::u16string& Name) override {
    for (size_t I = 0; I < Relations.size(); ++I)
      if (Relations[I].first == Name) return static_cast<TCvxRltnIdx>(I + 1);
    return 0;
  }
  TCvxRelation* GetRelation(TCvxRltnIdx RltnIdx) override {
    return RltnIdx >= 1 && RltnIdx <= static_cast<int>(Relations.size()) ? Relations[RltnIdx - 1].second : nullptr;
  }
  bool IsTableNameEqual(const std::u16string& Name1, const std::u16string& Name2) override {
    return Name1 == Name2;
  }

  TTestRows Source;
  // The relations are not owned and must outlive their use through this context.
  std::vector<std::pair<std::u16string, TCvxRelation*>> Relations;
};

inline std::unique_ptr<TCvxExpression> Lit(const std::u16string& Text, int16_t ColumnType) {
  return TCvxExpression::CreateLiteral(Text, ColumnType);
}

// Wraps the reference as factor, term and expression, the form in which a comparison takes its
// left side.
inline std::unique_ptr<TCvxExpression> Col(const std::u16string& Name) {
  return TCvxExpression::CreateSimple(TCvxTerm::CreateSimple(TCvxSimpleFactor::CreateColumnReference(Name)));
}

// A null literal of a nullable type of ColumnType.
inline std::unique_ptr<TCvxExpression> NullOf(int16_t ColumnType) {
  // Both string types must come from GetStringType, which takes more arguments than GetDataType.
  const bool IsString = ColumnType == ctString || ColumnType == ctWideString;
  const CvxData::TCvxDataType* Type =
      IsString ? CvxData::TCvxDataType::GetStringType(ColumnType, true, 10, u"", 6)
               : CvxData::TCvxDataType::GetDataType(ColumnType, true, 6);
  TCvxDataValue Value;
  CvxData::TCvxDataType::InitValue(Value);
  Type->SetNull(Value);
  auto Expression = TCvxExpression::CreateLiteral(Value, Type);
  Type->DoneValue(Value);
  return Expression;
}

// The value as text, "<null>" for null.
inline std::u16string ValueText(const TCvxDataValue& Value, const CvxData::TCvxDataType* Type) {
  // Tested first so that ConvertToString gets only non-null values. A string that is itself
  // "<null>" would give the same text.
  if (Type->IsNull(Value)) return u"<null>";
  std::u16string Text;
  Type->ConvertToString(Value, Text);
  return Text;
}
