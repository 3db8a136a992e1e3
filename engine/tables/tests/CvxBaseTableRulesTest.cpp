// The rules a base table and its accessor hold against bad requests: rights,
// value ranges, data types, names that would leave the table's folder,
// checks that cannot be rebuilt, short blobs, and a failed create that must
// leave nothing behind. Each answers its engine error and changes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/CvxFakeExpressions.h"
#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxCatalog.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/tests/CvxTableFolder.h"

namespace {

using namespace cvxtest;
using CvxData::TCvxDataType;

// values(Id, Small Int16, Tiny Byte, Count LongInt, Data Blob).
std::unique_ptr<TCvxBaseTable> CreateValues(TTableFolder& F, TCvxServices& S, uint16_t Rights = kAllRights) {
  // Field numbers in the tests count from 1 in this order: Small is 2, Tiny 3, Count 4 and Data 5.
  // Inserting a column ahead of these would shift every case table below.
  if (!CreateTable(F, S, u"values.cvxt", 6,
                   {{u"Id", ctRecordId, 1}, {u"Small", ctInt16}, {u"Tiny", ctByte}, {u"Count", ctLongInt},
                    {u"Data", ctBlob}}))
    return nullptr;
  // A failed open also ends as a null pointer, so callers need a single check for null to cover
  // both the create and the open.
  return TryOpen(S, u"values.cvxt", Rights);
}

// Each text is set into a freshly initialised record. An accepted one is read back as text and
// compared with the number it should have become; a refused one must give the negated code as the
// result and the plain code as the session's last error.
TEST(CvxBaseTableRulesTest, TextBeyondAnIntegerColumnIsRefused) {
  TTableFolder F;
  TCvxServices& S = F.NewSession();
  auto T = CreateValues(F, S);
  ASSERT_NE(T, nullptr);
  // The cases sit on both sides of each column's limits: 32767 fits Small and 40000 does not, 255
  // fits Tiny and -1 does not. Text with a fraction is rounded rather than cut off, so "254.6" in
  // Tiny reads back as 255.
  const struct {
    int32_t FieldNo;
    std::string Text;
    int16_t Code;  // 0: stored
    int32_t Stored;
  } Cases[] = {
      {2, "32767", 0, 32767},    {2, "-32768", 0, -32768}, {2, "40000", 81, 0}, {2, "-32769", 81, 0},
      {3, "255", 0, 255},        {3, "300", 81, 0},        {3, "-1", 81, 0},    {3, "254.6", 0, 255},
      {4, "3000000000", 81, 0}, {4, "-2147483648", 0, INT32_MIN},
  };
  std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    T->InitRecord(Rec.data(), false);
    const int16_t Result = T->SetAsStringA(Rec.data(), C.FieldNo, C.Text, false);
    EXPECT_EQ(Result, C.Code ? -C.Code : 0);
    if (C.Code) {
      EXPECT_EQ(S.LastErrorCode(), C.Code);
      // A refused text has no stored value to compare, so the read-back below is for accepted
      // cases alone.
      continue;
    }
    std::string Back;
    T->GetAsStringA(Rec.data(), C.FieldNo, Back);
    EXPECT_EQ(Back, std::to_string(C.Stored));
  }
}

// A null type and the ctNull type must both be turned down with 44, whether the value is asked of
// the table directly or through an accessor on it. The accessor has not been moved to a record
// here, yet the answer is the same.
TEST(CvxBaseTableRulesTest, ValuesWithoutAUsableTypeAreRefused) {
  TTableFolder F;
  TCvxServices& S = F.NewSession();
  auto T = CreateValues(F, S);
  ASSERT_NE(T, nullptr);
  std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
  T->InitRecord(Rec.data(), false);
  TCvxAccessor A(T.get(), u"t");
  const TCvxDataType* Types[] = {nullptr, TCvxDataType::GetDataType(ctNull, true, 6)};
  for (const TCvxDataType* Type : Types) {
    TCvxDataValue Value{};
    EXPECT_EQ(T->GetValue(Rec.data(), 2, Value, Type), -44);
    EXPECT_EQ(S.LastErrorCode(), 44);
    EXPECT_EQ(A.GetValue(2, Value, Type), -44);
  }
}

// One record is stored with all rights, then the table is reopened under narrower rights for each
// case. The result of the delete and the record count are checked together, so a refusal that
// still removed the record would fail.
TEST(CvxBaseTableRulesTest, RightsGuardDeletes) {
  TTableFolder F;
  TCvxServices& S = F.NewSession();
  auto T = CreateValues(F, S);
  ASSERT_NE(T, nullptr);
  std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
  T->InitRecord(Rec.data(), true);
  ASSERT_EQ(T->AppendRecord(Rec.data(), {}), 1);
  // Closes the handle that holds all rights, so the cases below work only through the handles they
  // open themselves.
  T.reset();
  const struct {
    uint16_t Rights;
    int16_t Result;
  } Cases[] = {{tarAppend | tarEdit | tarIndex, -160}, {tarDelete, 0}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Rights);
    auto R = TryOpen(S, u"values.cvxt", C.Rights);
    ASSERT_NE(R, nullptr);
    const int32_t Before = R->RecordCount();
    R->ReadRecord(1, Rec.data());
    EXPECT_EQ(R->DeleteRecord(Rec.data(), 1), C.Result);
    EXPECT_EQ(R->RecordCount(), C.Result < 0 ? Before : Before - 1);
  }
}

// The names cover a parent step, both kinds of slash, a drive prefix and a bare "..". Each is
// tried as a user index, as a full-text index and as a relation column, since each of these takes
// a name from the caller.
TEST(CvxBaseTableRulesTest, NamesThatLeaveTheFolderAreRefused) {
  TTableFolder F;
  TCvxServices& S = F.NewSession();
  auto T = CreateValues(F, S);
  ASSERT_NE(T, nullptr);
  for (const char16_t* Name : {u"../up", u"sub/idx", u"sub\\idx", u"c:idx", u".."}) {
    SCOPED_TRACE(Utf16ToUtf8(Name));
    EXPECT_EQ(T->CreateUserIndex(Name, u"Small", false, 0, nullptr), -58);
    EXPECT_EQ(S.LastErrorCode(), 58);
    EXPECT_EQ(T->NewFullTextIndex(Name, u"Note", u"", u"", nullptr, 0), -58);
    TCvxBaseTable D(&S);
    D.SetLevel(6);
    // Unlike the index calls, AddColumn answers with the general exception code, and the real
    // cause, 58, is found only in the session's last error.
    EXPECT_EQ(D.AddColumn(Name, ctRelation, 0, 0, u"values", u""), -CVX_INTERNAL_EXCEPTION);
    EXPECT_EQ(S.LastErrorCode(), 58);
  }
  // An ordinary name must still work, and the index number returned here is what the rename below
  // needs. The index file is named from table and index, "values!BySmall.cvxi", so finding it
  // afterwards shows the refused rename did not move it.
  const int16_t Plain = T->CreateUserIndex(u"BySmall", u"Small", false, 0, nullptr);
  ASSERT_GE(Plain, 0);
  EXPECT_EQ(T->RenameIndex(static_cast<TCvxIndexNo>(Plain), u"../moved"), -58);
  EXPECT_TRUE(F.Exists("values!BySmall.cvxi"));
}

// A check stored with the table is rebuilt at open; without the means to
// rebuild it the table does not open, rather than open with the check off.
TEST(CvxBaseTableRulesTest, ATableWhoseCheckCannotBeRebuiltDoesNotOpen) {
  TTableFolder F;
  TCvxServices& S = F.NewSession();
  // Stands in for the expression compiler: it wraps whatever source it is given in a fake
  // condition built with false, which is why the append at the end of the test is refused.
  auto Factory = [](TCvxExpressionSyntax Syntax, const std::u16string& Source) {
    return std::unique_ptr<TCvxCondition>(new TFakeCondition(Source, Syntax, false));
  };
  S.SetOnCreateCondition(Factory);
  {
    // The inner scope destroys this table object before the cases reopen the file, so the check
    // they meet has been read from the stored definition and not kept from here.
    TCvxBaseTable T(&S);
    T.SetLevel(6);
    T.SetFileName(u"checked.cvxt");
    T.AddColumn(u"Id", ctRecordId, 1, 0, u"", u"");
    T.AddColumn(u"Small", ctInt16, 0, 0, u"", u"");
    TCvxNamedDefs Checks, None;
    Checks.Add(std::make_unique<TCvxCheckDef>(u"Positive", std::make_unique<TFakeCondition>(u"Small > 0")));
    ASSERT_EQ(T.NewFile(F.FileSystem, Checks, None, None), 0) << Utf16ToUtf8(S.LastErrorMsg());
  }
  const struct {
    bool WithFactory;
    bool Opens;
  } Cases[] = {{false, false}, {true, true}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.WithFactory);
    // A default-constructed factory replaces the one set earlier, which leaves the session with no
    // way to rebuild the check. The factory must be set before the open, because that is when it
    // is used.
    S.SetOnCreateCondition(C.WithFactory ? TCvxConditionFactoryProc(Factory) : TCvxConditionFactoryProc());
    auto T = TryOpen(S, u"checked.cvxt");
    EXPECT_EQ(T != nullptr, C.Opens);
    if (!T) {
      EXPECT_EQ(S.LastErrorCode(), 187);
      continue;
    }
    std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
    T->InitRecord(Rec.data(), true);
    EXPECT_EQ(T->AppendRecord(Rec.data(), {}), -167);  // the rebuilt check holds
  }
}

// A blob's stored form opens with its 2-byte type: two bytes are a type
// without data and read back as stored; one byte cannot be stored.
TEST(CvxBaseTableRulesTest, ShortBlobsKeepTheirStoredForm) {
  TTableFolder F;
  TCvxServices& S = F.NewSession();
  auto T = CreateValues(F, S);
  ASSERT_NE(T, nullptr);
  TCvxAccessor A(T.get(), u"t");
  const struct {
    std::string Data;
    int16_t SetResult;
  } Cases[] = {{"", 0}, {"a", -49}, {"ab", 0}, {"abc", 0}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Data);
    ASSERT_EQ(A.Append(), 0);
    // The refusal of "a" does not spoil the record being appended: the post below still succeeds
    // and the blob reads back empty.
    EXPECT_EQ(A.SetBlob(5, C.Data), C.SetResult);
    ASSERT_EQ(A.Post(), 0);
    // The starting text matches no expected value, so a GetBlob that reports success without
    // filling in the string is caught, even where the blob should be empty.
    std::string Back = "unread";
    EXPECT_EQ(A.GetBlob(5, Back, -1), 0);
    EXPECT_EQ(Back, C.SetResult < 0 ? std::string() : C.Data);
  }
}

// One attempt to create the table "people" with an index. IndexSource decides whether the index
// can be built, and TableExists whether a table is already there to collide with.
struct TCreateCase {
  const char* Label;
  bool TableExists;
  const char16_t* IndexSource;  // a user index created with the table
  int16_t ResultSign;           // 0 success, -1 failure
};

// A create that fails after it made files removes them; one that fails
// because the table is there leaves that table alone.
TEST(CvxBaseTableRulesTest, AFailedCreateRemovesWhatItMade) {
  const TCreateCase Cases[] = {
      {"bad index", false, u"NoSuchColumn", -1},
      {"table exists", true, u"Name", -1},
      {"good", false, u"Name", 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Label);
    TTableFolder F;
    TCvxServices& S = F.NewSession();
    if (C.TableExists) {
      ASSERT_NE(Create(F, S, 6), nullptr);
    }
    // Counted after the existing table has been made, so its files are part of the baseline. A
    // failed create must bring the folder back to exactly this number of entries.
    const auto Before = std::distance(std::filesystem::directory_iterator(F.Path), {});
    TCvxCatalog Catalog(&S);
    Catalog.SetLocation(Utf8ToUtf16(F.Path.string()));
    Catalog.Open();
    TCvxColumnDefs Columns;
    Columns.Add(std::make_unique<TCvxRecordIdColumnDef>(u"Id", TCvxDataType::GetDataType(ctRecordId, false, 6), 0, u""));
    Columns.Add(std::make_unique<TCvxTextColumnDef>(u"Name", TCvxDataType::GetStringType(ctWideString, false, 20, u"", 6), 0));
    Columns.Add(std::make_unique<TCvxColumnDef>(u"Note", TCvxDataType::GetDataType(ctMemo, false, 6), 0));
    TCvxNamedDefs Indexes;
    Indexes.Add(std::make_unique<TCvxSortDef>(u"ByName", C.IndexSource, false, false));
    const int16_t Result = Catalog.CreateTable(u"people", u"", temNone, u"", 6, 100, &Columns, nullptr, nullptr,
                                               nullptr, &Indexes, rfmAll, nullptr);
    // Any negative result is folded to -1, so the cases require a failure without fixing which
    // error code it carries.
    EXPECT_EQ(Result < 0 ? -1 : 0, C.ResultSign) << Utf16ToUtf8(S.LastErrorMsg());
    const auto After = std::distance(std::filesystem::directory_iterator(F.Path), {});
    if (C.ResultSign < 0) {
      EXPECT_EQ(After, Before);
    } else {
      EXPECT_TRUE(F.Exists("people.cvxt") && F.Exists("people!ByName.cvxi") && F.Exists("people.cvxm"));
    }
    if (C.TableExists) {
      // The entry count alone would not notice a damaged file, so the table that was there first
      // must also still open.
      auto T = TryOpen(S, PeopleFile(6));
      EXPECT_NE(T, nullptr);
    }
    Catalog.Close();
  }
}

// A catalog answers the session's lookups by table name while it lives: a
// full-text index finds its dictionary through them.
TEST(CvxBaseTableRulesTest, TheCatalogAnswersTableLookups) {
  TTableFolder F;
  TCvxServices& S = F.NewSession();
  ASSERT_NE(Create(F, S, 6), nullptr);
  {
    TCvxCatalog Catalog(&S);
    Catalog.SetLocation(Utf8ToUtf16(F.Path.string()));
    Catalog.Open();
    const TCvxRltnIdx Idx = Catalog.TryOpenTable(u"people", u"", kAllRights, true, false);
    // Zero is the answer for a name that is not found, so a real index has to be above it.
    ASSERT_GT(Idx, 0);
    EXPECT_EQ(S.FindRltnIdx(u"people"), Idx);
    EXPECT_EQ(S.CalcRltnHdl(Idx), Catalog.CalcRltnHdl(Idx));
    EXPECT_EQ(S.FindRltnIdx(u"nothing"), 0);
    Catalog.Close();
  }
  // The same session is asked again once the catalog is closed and destroyed. It must answer 0, as
  // for an unknown name, and not hand out an index into a catalog that no longer exists.
  EXPECT_EQ(S.FindRltnIdx(u"people"), 0);
}

}  // namespace
