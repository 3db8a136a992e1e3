/*
 * Checks what text put into a link or relation column of a Kunden record does to the tables behind
 * it. The fixture wires four tables together by hand: Kunden links to Orte directly and to Tags
 * through the pair table Pairs. A test writes text with Put, which goes through PutValue, and then
 * reads the outcome back from the buffer or the appended records. The tables draw their own ids
 * and update their indexes on append, so a name added by one write can be found by the next.
 */
#include <gtest/gtest.h>

#include "engine/tables/tests/CvxIndexedTestRelation.h"

namespace {

using cvxtest::PlainType;
using cvxtest::StringType;
using cvxtest::TTestFolder;

// An indexed relation that draws record ids and keeps its open indexes up
// to date when records are appended, as a base table does.
class TIdRelation : public cvxtest::TIndexedRelation {
 public:
  using TIndexedRelation::TIndexedRelation;
  int32_t NextId = 0;

  // Writes through the const_cast, so the buffer passed in must really be writable. The counter is
  // raised before use: the first id is 1, which leaves 0 free to mean "no link" in the tests.
  int16_t SetAutoNum(const uint8_t* RecBuffer) override {
    if (!HasRecordId()) return -64;
    SetRecordId(const_cast<uint8_t*>(RecBuffer), ++NextId);
    return 0;
  }
  int16_t InitRecord(uint8_t* RecBuffer, bool Preset) override {
    TTestRelation::InitRecord(RecBuffer, Preset);
    return Preset && HasRecordId() ? SetAutoNum(RecBuffer) : 0;
  }
  int32_t AppendRecord(const uint8_t* RecBuffer, const TCvxBlobDataList& Blobs) override {
    // The record is stored first because its number goes into each index key.
    const int32_t RecNo = TTestRelation::AppendRecord(RecBuffer, Blobs);
    for (TCvxIndexNo No = 0; No <= LastIndexNo(); ++No) {
      if (!CheckIndexOpen(*this, No, true)) continue;
      TCvxIndexFile* File = GetIndexFile(No);
      // The key stays owned here and is freed at the end of each pass; Add_Index gets only the raw
      // pointer.
      auto Key = std::make_unique<TCvxLongIndexInfo>();
      CalcIndexInfo(*this, RecBuffer, *File->IndexDef(), RecNo, *Key);
      EXPECT_GE(File->Add_Index(Key.get(), File->IndSize()), 0);
    }
    return RecNo;
  }
  // The text of column FieldNo of every record, in record order.
  std::vector<std::string> Column(int32_t FieldNo) {
    std::vector<std::string> Texts;
    for (auto& Rec : Records) {
      std::string S;
      GetAsStringA(Rec.data(), FieldNo, S);
      Texts.push_back(S);
    }
    return Texts;
  }
};

class RelationLinksTest : public ::testing::Test {
 protected:
  static constexpr int16_t kSession = 2;

  RelationLinksTest() {
    // A table of names with a record id and its index over the names.
    for (TIdRelation* Named : {&Orte, &Tags}) {
      Named->AddColumn(std::make_unique<TCvxRecordIdColumnDef>(u"Id", PlainType(ctRecordId, false, 6), 0, u"Name"));
      Named->AddColumn(u"Name", StringType(20, false, 6));
    }
    // Two 4-byte integers that can't be null; PairTexts reads them at offsets 0 and 4, so a change
    // of type or order here must be matched there.
    Pairs.AddColumn(u"Own", PlainType(ctLongInt, false, 6));
    Pairs.AddColumn(u"Rel", PlainType(ctLongInt, false, 6));
    Kunden.AddColumn(std::make_unique<TCvxRecordIdColumnDef>(u"Id", PlainType(ctRecordId, false, 6), 0));
    Kunden.AddColumn(std::make_unique<TCvxAdlColumnDef>(u"Ort", PlainType(ctLink, true, 6), CVX_COL_NULLABLE, u"Orte"));
    Kunden.AddColumn(std::make_unique<TCvxAdlColumnDef>(u"Tags", PlainType(ctRelation, true, 6), CVX_COL_NULLABLE));
    // Numbers start at 1, giving Orte 1, Tags 2, Pairs 3 and Kunden 4. The links set below copy
    // these numbers, so they must be assigned first.
    TCvxRltnIdx Idx = 1;
    for (TIdRelation* R : {&Orte, &Tags, &Pairs, &Kunden}) {
      EXPECT_EQ(R->Open(false), 0);
      R->SetRltnIdx(Idx++);
      RelationList.SetRelation(R->GetRltnHdl(), R);
    }
    for (TIdRelation* Named : {&Orte, &Tags}) {
      const int16_t No = CreateIndex(*Named, u"sys_Id", u"Name", false, 0, nullptr);
      EXPECT_GE(No, 0);
      Named->SetSystemIndexes(-1, static_cast<TCvxIndexNo>(No), -1);
    }
    Column(2).LinkedRltnIdx = Orte.RltnIdx();
    Column(3).LinkedRltnIdx = Pairs.RltnIdx();
    Column(3).RelatedRltnIdx = Tags.RltnIdx();
    Buf = Kunden.NewBuffer();
    // The owner's id 7 becomes the first half of every expected pair, as in "7-1".
    Kunden.SetRecordId(Buf.data(), 7);
  }
  // The body runs before the members are destroyed, so RelationList gives up its pointers while
  // the tables still exist.
  ~RelationLinksTest() override {
    for (TIdRelation* R : {&Orte, &Tags, &Pairs, &Kunden}) RelationList.RemoveRelation(R->GetRltnHdl());
  }

  // Columns count from 1: Id is 1, Ort 2 and Tags 3.
  TCvxAdlColumnDef& Column(int32_t FieldNo) { return dynamic_cast<TCvxAdlColumnDef&>(*Kunden.GetColumnDef(FieldNo)); }
  int16_t Put(int32_t FieldNo, const std::u16string& Text) {
    const auto* Type = StringType(50, true, 6);
    TCvxDataValue V;
    CvxData::TCvxDataType::InitValue(V);
    Type->SetWideString(V, Text);
    const int16_t Result = Kunden.PutValue(Buf.data(), FieldNo, V, Type);
    // The value is released only after PutValue has read it.
    Type->DoneValue(V);
    return Result;
  }
  int32_t Link() {
    int32_t Id = 0;
    return Kunden.GetLink(Buf.data(), 2, Id) ? Id : 0;
  }
  std::vector<std::string> PairTexts() {
    std::vector<std::string> Texts;
    for (auto& Rec : Pairs.Records)
      Texts.push_back(std::to_string(TkqMemory::ReadInt32(Rec.data(), 0)) + "-" +
                      std::to_string(TkqMemory::ReadInt32(Rec.data(), 4)));
    return Texts;
  }

  // Services and Folder must stay declared before the tables, whose initializers use them and
  // which are destroyed first.
  TCvxServices Services{kSession};
  TTestFolder Folder;
  TIdRelation Orte{&Services, u"Orte", 6, Folder};
  TIdRelation Tags{&Services, u"Tags", 6, Folder};
  TIdRelation Pairs{&Services, u"Kunden!rel_Tags", 6, Folder};
  TIdRelation Kunden{&Services, u"Kunden", 6, Folder};
  std::vector<uint8_t> Buf;
};

TEST_F(RelationLinksTest, LinkTextFindsOrAppendsTheNamedRecord) {
  EXPECT_EQ(Put(2, u"Berlin"), 0);  // an empty linked table gets the record
  EXPECT_EQ(Link(), 1);
  EXPECT_EQ(Orte.Column(2), std::vector<std::string>{"Berlin"});
  EXPECT_EQ(Put(2, u"Berlin"), 0);
  EXPECT_EQ(Link(), 1);
  // Zwickau sorts after Berlin, so the search finds nothing and a second record is appended.
  EXPECT_EQ(Put(2, u"Zwickau"), 0);
  EXPECT_EQ(Link(), 2);
  // A text before an existing key links to the record the search reached.
  EXPECT_EQ(Put(2, u"Aachen"), 0);
  EXPECT_EQ(Link(), 1);
  EXPECT_EQ(Orte.Column(2), (std::vector<std::string>{"Berlin", "Zwickau"}));
  EXPECT_EQ(Put(2, u""), 0);
  EXPECT_EQ(Link(), 0);
}

// The failed write must leave the earlier link 5 in the buffer untouched.
TEST_F(RelationLinksTest, LinkTextWithoutTheLinkedTable) {
  Kunden.SetLink(Buf.data(), 2, 5, false);
  Column(2).LinkedRltnIdx = 0;
  EXPECT_EQ(Put(2, u"Berlin"), -88);
  EXPECT_EQ(Services.LastErrorMsg(), u"Table \"Orte\" not found");
  EXPECT_EQ(Link(), 5);
}

// Items are split at the slash and stripped of blanks. Here gruen is added although it sorts
// before rot, so unlike in the link column only an equal name counts as found. The second rot
// reuses id 1.
TEST_F(RelationLinksTest, RelationTextAddsPairsAndRelatedRecords) {
  EXPECT_EQ(Put(3, u"  rot / gruen/rot"), 0);
  EXPECT_EQ(Tags.Column(2), (std::vector<std::string>{"rot", "gruen"}));
  // Without a pair index every pair is appended, repeated ones too.
  EXPECT_EQ(PairTexts(), (std::vector<std::string>{"7-1", "7-2", "7-1"}));
  EXPECT_EQ(Put(3, u"blau//gelb"), 0);  // an empty item ends the list
  EXPECT_EQ(Tags.Column(2), (std::vector<std::string>{"rot", "gruen", "blau"}));
  // Three earlier pairs plus one for blau: a second write adds to the list and doesn't replace it.
  EXPECT_EQ(PairTexts().size(), 4u);
}

TEST_F(RelationLinksTest, PairIndexKeepsPairsUnique) {
  // The indexes are created before any pair exists, so AppendRecord enters each new pair into
  // them. Those over a single column can't identify a pair; the others cover both.
  for (const char16_t* Spec : {u"Own", u"Rel", u"Own, Rel", u"Rel, Own, Rel"})
    ASSERT_GE(CreateIndex(Pairs, Spec + std::u16string(u"x"), Spec, false, 0, nullptr), 0);
  ASSERT_EQ(Pairs.IndexCount(), 4);
  EXPECT_EQ(Put(3, u"rot/gruen/rot"), 0);
  EXPECT_EQ(Put(3, u"gruen"), 0);
  EXPECT_EQ(PairTexts(), (std::vector<std::string>{"7-1", "7-2"}));
}

TEST_F(RelationLinksTest, NullIntoARelationColumnAddsNothing) {
  TCvxDataValue V;
  CvxData::TCvxDataType::InitValue(V);
  EXPECT_EQ(Kunden.PutValue(Buf.data(), 3, V, CvxData::TCvxDataType::GetNullType(6)), 0);
  EXPECT_TRUE(Pairs.Records.empty());
}

}  // namespace
