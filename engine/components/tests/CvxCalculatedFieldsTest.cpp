// Calculated and lookup fields of a table: computed for every fetched and
// inserted record, readable in browse mode, writable only while computing.
#include <gtest/gtest.h>

#include "CvxComponentTestUtil.h"
#include "platform/rtl/Unicode.h"

using namespace CvxComponentTest;

namespace {

// The data set takes ownership of the field. Ref is taken before the move and stays valid because
// only the pointer moves, not the field object. The fields must be added before the data set is
// opened.
TField& AddField(TDataSet& D, TFieldType Type, const std::u16string& Name, TFieldKind Kind, int32_t Size = 0) {
  auto F = CreateDefaultField(&D, Type);
  F->FieldName = Name;
  F->FieldKind = Kind;
  F->Size = Size;
  TField& Ref = *F;
  D.Fields().Add(std::move(F));
  return Ref;
}

}  // namespace

TEST(CvxCalculatedFields, CalculatedAndLookupValuesFollowEveryRecord) {
  TJokeDb D;
  auto Cats = D.Table(u"Cats");
  Cats->FieldDefsCvx().Add(u"No", CvxDataSet::dtInteger);
  Cats->FieldDefsCvx().Add(u"Name", CvxDataSet::dtWideString, 20);
  Cats->CreateTable();
  Cats->Open();
  for (const auto& [No, Name] : {std::pair{0, u"nulla"}, std::pair{1, u"egy"}}) {  // no name for 2
    Cats->Append();
    Cats->FieldByName(u"No").SetAsInteger(No);
    Cats->FieldByName(u"Name").SetAsString(Name);
    Cats->Post();
  }
  // A column named like a keyword stays a column in the conditions.
  EXPECT_FALSE(Cats->Locate(u"No", {std::monostate{}}, 0));
  EXPECT_TRUE(Cats->Locate(u"No", {int64_t{1}}, 0));
  // Six jokes get the categories 1, 2, 0, 1, 2, 0. This table object is closed at once, and the
  // test goes on with a fresh one that has its own field list.
  D.Jokes(6)->Close();
  auto T = D.Table();
  AddField(*T, ftAutoInc, u"Id", fkData);
  AddField(*T, ftInteger, u"Category", fkData);
  AddField(*T, ftWideString, u"Title", fkData, 40);
  AddField(*T, ftInteger, u"Twice", fkCalculated);
  TField& CatName = AddField(*T, ftWideString, u"CatName", fkLookup, 20);
  // A plain pointer: Cats has to outlive T, which holds because T is declared later and so
  // destroyed first.
  CatName.LookupDataSet = Cats.get();
  CatName.KeyFields = u"Category";
  CatName.LookupKeyFields = u"No";
  CatName.LookupResultField = u"Name";
  int32_t Calls = 0;
  T->OnCalcFields = [&](TDataSet& S) {
    ++Calls;
    S.FieldByName(u"Twice").SetAsInteger(2 * S.FieldByName(u"Category").AsInteger());
  };
  T->Open();
  const char* Names[] = {"egy", "", "nulla"};  // categories 1, 2, 0
  int32_t Row = 0;
  for (T->First(); !T->Eof(); T->Next(), ++Row) {
    // Rows count from 0 but jokes from 1: row 0 is category 1, row 1 is category 2, row 2 is
    // category 0. Names follows the same cycle.
    const int32_t Category = (Row + 1) % 3;
    EXPECT_EQ(T->FieldByName(u"Twice").AsInteger(), 2 * Category);
    EXPECT_EQ(Utf16ToUtf8(T->FieldByName(u"CatName").AsString()), Names[Row % 3]);
    // Category 2 has no row in Cats, so the lookup is null and reads as an empty string.
    EXPECT_EQ(T->FieldByName(u"CatName").IsNull(), Category == 2);
  }
  EXPECT_EQ(Row, 6);
  // A lower bound only, since a record may be computed more than once.
  EXPECT_GE(Calls, 6);
  EXPECT_THROW(T->FieldByName(u"Twice").SetAsInteger(5), EDatabaseError);
  // Neither computed field is set by hand; category 1 alone must give 2 and "egy" on the new
  // record.
  T->Append();
  T->FieldByName(u"Category").SetAsInteger(1);
  T->Post();
  T->Last();
  EXPECT_EQ(T->FieldByName(u"Twice").AsInteger(), 2);
  EXPECT_EQ(Utf16ToUtf8(T->FieldByName(u"CatName").AsString()), "egy");
}
