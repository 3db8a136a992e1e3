// Field values between the engine's record format and the fields: dates
// (0 reads as null), times rounded by precision, wide memos as UTF-16 bytes,
// enumerations, and a copied record.
#include <gtest/gtest.h>

#include "CvxComponentTestUtil.h"
#include "engine/foundation/CvxDateTime.h"

using namespace CvxComponentTest;

namespace {
// Creates the Values table with a field for each kind of value under test and hands it back open.
// The caller owns the table.
std::unique_ptr<TCvxTable> Values(TJokeDb& D) {
  auto T = D.Table(u"Values");
  T->FieldDefsCvx().Add(u"Id", CvxDataSet::dtAutoInc);
  T->FieldDefsCvx().Add(u"Day", CvxDataSet::dtDate);
  // Precision 3 keeps whole seconds: 12:34:56.789 is stored as 12:34:57.000, rounded up and not
  // cut off.
  T->FieldDefsCvx().Add(u"At", CvxDataSet::dtTime).SetPrecision(3);
  T->FieldDefsCvx().Add(u"Note", CvxDataSet::dtWideMemo);
  T->FieldDefsCvx().Add(u"Kind", CvxDataSet::dtEnum).SetSpecification(u"alma,körte,szilva");
  T->FieldDefsCvx().Add(u"Big", CvxDataSet::dtLargeInt);
  T->CreateTable();
  T->Open();
  return T;
}
}  // namespace

TEST(CvxFieldValues, DatesTimesEnumsAndWideMemosRoundTrip) {
  TJokeDb D;
  auto T = Values(D);
  // The leap day goes from packed date to day number to the RTL day count, which is the integer
  // form a date field takes and returns.
  const int32_t Day = DaysToRtlDays(PackedDateToDays(EncodePackedDate(2024, 2, 29)));
  T->Append();
  T->FieldByName(u"Day").SetAsInteger(Day);
  T->FieldByName(u"At").SetAsInteger(EncodeTimeMsChecked(12, 34, 56, 789));
  T->FieldByName(u"Note").SetAsString(u"AB");
  T->FieldByName(u"Kind").SetAsString(u"körte");
  T->FieldByName(u"Big").SetAsLargeInt(int64_t{1} << 40);
  T->Post();
  T->Append();  // everything left empty
  T->Post();
  // Closing and opening again makes the checks below read what the table stored, not what the
  // field buffers still held.
  T->Close();
  T->Open();
  EXPECT_EQ(T->FieldByName(u"Day").AsInteger(), Day);
  EXPECT_EQ(T->FieldByName(u"At").AsInteger(), EncodeTimeMsChecked(12, 34, 57, 0));  // rounded to seconds
  // The explicit length 4 is needed because the literal holds zero bytes. Each UTF-16 unit comes
  // low byte first, so A is 41 00.
  EXPECT_EQ(T->FieldByName(u"Note").AsBytes(), std::string("A\0B\0", 4));
  EXPECT_EQ(T->FieldByName(u"Note").AsString(), u"AB");
  EXPECT_EQ(T->FieldByName(u"Kind").AsString(), u"körte");
  EXPECT_EQ(T->FieldByName(u"Big").AsLargeInt(), int64_t{1} << 40);
  T->Next();
  EXPECT_TRUE(T->FieldByName(u"Day").IsNull());
  EXPECT_TRUE(T->FieldByName(u"Kind").IsNull());
  EXPECT_TRUE(T->FieldByName(u"Note").IsNull());
  T->Edit();
  EXPECT_THROW(T->FieldByName(u"Kind").SetAsString(u"barack"), EDatabaseError);
  // The precision is changed on the field alone. With 1 in force, a value of 1000 milliseconds is
  // refused when it is set, before any Post.
  T->FieldByName(u"At").Precision = 1;
  EXPECT_THROW(T->FieldByName(u"At").SetAsInteger(1000), EDatabaseError);
  T->Cancel();
}

TEST(CvxFieldValues, AppendCopyDuplicatesTheCurrentRecord) {
  TJokeDb D;
  auto T = D.Jokes(3);
  T->First();
  T->Next();
  T->AppendCopy();
  EXPECT_EQ(T->FieldByName(u"Title").AsString(), u"Joke 2");
  T->Post();
  EXPECT_EQ(T->RecordCount(), 4);
  T->Last();
  EXPECT_EQ(T->FieldByName(u"Title").AsString(), u"Joke 2");
  // The copy takes over the title but not the auto-increment key, so it must not carry Id 2 a
  // second time.
  EXPECT_NE(T->FieldByName(u"Id").AsInteger(), 2);
}
