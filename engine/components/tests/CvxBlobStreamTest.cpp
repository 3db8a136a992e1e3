// Memo and blob values through the blob stream and the blob cache: several
// sizes written, posted and read back after reopening, the blob header,
// refused writes that keep the cached value, and linked blob files only from
// inside the database folder.
#include <gtest/gtest.h>

#include <fstream>

#include "CvxComponentTestUtil.h"

using namespace CvxComponentTest;

namespace {
// Builds printable memo text whose first letter depends on Size, so values of neighbouring sizes
// differ: Text(1) is "b" and Text(2) starts with "c". The step of 7 shares no factor with 26, so
// 26 letters pass before the text repeats.
std::string Text(size_t Size) {
  std::string S(Size, ' ');
  for (size_t i = 0; i < Size; ++i) S[i] = static_cast<char>('a' + (i * 7 + Size) % 26);
  return S;
}

// Binary counterpart of Text. The factor 131 is odd, so each run of 256 bytes holds every byte
// value once, zero included. For 512 and 4096 the first byte is itself zero, which would expose
// code that treats the content as a C string.
std::string Pattern(size_t Size) {
  std::string S(Size, '\0');
  for (size_t i = 0; i < Size; ++i) S[i] = static_cast<char>((i * 131 + Size) & 0xFF);
  return S;
}
}  // namespace

// Writes one record per size with the size as its title, then walks the reopened table in the same
// order and rebuilds each expected value from the size alone.
TEST(CvxBlobStream, ValuesOfSeveralSizesSurvivePostAndReopen) {
  TJokeDb D;
  auto T = D.Jokes(0);
  // The smallest values, both neighbours of 512, and lengths far above it. The second loop needs
  // the same order, since it moves by Next and not by a search.
  const size_t Sizes[] = {1, 2, 511, 512, 513, 4096, 70000, 300000};
  for (size_t Size : Sizes) {
    T->Append();
    T->FieldByName(u"Title").SetAsString(Utf8ToUtf16(std::to_string(Size)));
    {
      // The stream lives in its own block, so it is gone before the memo is set and the record is
      // posted.
      auto S = T->CreateBlobStream(T->FieldByName(u"Picture"), bmWrite);
      static_cast<TCvxBlobStream&>(*S).SetFormat(tbfJPG);
      const std::string P = Pattern(Size);
      // The returned count covers the content only; the header put before it is not included.
      EXPECT_EQ(S->Write(P.data(), static_cast<int32_t>(P.size())), static_cast<int32_t>(P.size()));
    }
    // Adding 1 keeps the memo from being empty: size 1 gives one letter, size 511 gives 256.
    T->FieldByName(u"Body").SetAsBytes(Text(Size / 2 + 1));
    T->Post();
  }
  // Closing and opening again drops the records held by the table and puts the cursor back on the
  // first one, so the loop below needs no call to First.
  T->Close();
  T->Open();
  for (size_t Size : Sizes) {
    ASSERT_FALSE(T->Eof());
    EXPECT_EQ(T->FieldByName(u"Title").AsString(), Utf8ToUtf16(std::to_string(Size)));
    auto S = T->CreateBlobStream(T->FieldByName(u"Picture"), bmRead);
    auto& B = static_cast<TCvxBlobStream&>(*S);
    EXPECT_EQ(B.Format(), tbfJPG);
    EXPECT_TRUE(B.Embedded());
    // Compared inside EXPECT_TRUE so that a failure prints the size and not up to 300000 raw
    // bytes.
    EXPECT_TRUE(S->ReadAll() == Pattern(Size)) << Size;
    EXPECT_EQ(S->Seek(0, 0), 0);
    char First = 0;
    EXPECT_EQ(S->Read(&First, 1), 1);
    EXPECT_EQ(First, Pattern(Size)[0]);  // seeking to 0 lands on the content, not the header
    // Origin 2 counts from the end, so one byte is left whatever the size, even for the value of
    // length 1.
    S->Seek(-1, 2);
    char Two[2];
    EXPECT_EQ(S->Read(Two, 2), 1);  // only what remains
    EXPECT_TRUE(T->FieldByName(u"Body").AsBytes() == Text(Size / 2 + 1)) << Size;
    T->Next();
  }
}

TEST(CvxBlobStream, HeaderCarriesFormatAndEmbedding) {
  TJokeDb D;
  auto T = D.Jokes(1);
  T->Edit();
  {
    auto S = T->CreateBlobStream(T->FieldByName(u"Picture"), bmWrite);
    static_cast<TCvxBlobStream&>(*S).SetFormat(tbfJPG);
    S->Write("x", 1);
  }
  // Reads the raw value from the record being edited, before any post. Unlike the stream's reads,
  // it includes the header: byte 12 after SetFormat(tbfJPG), then 0 for content written through
  // the stream.
  const std::string V = T->GetBlobData(T->FieldByName(u"Picture"), T->ActiveRecordBuffer());
  ASSERT_GE(V.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(V[0]), 12);
  EXPECT_EQ(static_cast<uint8_t>(V[1]), 0);
  T->Cancel();
}

TEST(CvxBlobStream, RefusedWritesKeepTheCachedValue) {
  TJokeDb D;
  auto T = D.Jokes(1);
  T->Edit();
  T->FieldByName(u"Body").SetAsBytes("keep me");
  T->Post();
  // The same field object is used through the edit, the refusals and the cancel below.
  TField& Body = T->FieldByName(u"Body");
  EXPECT_THROW(T->CreateBlobStream(Body, bmWrite), EDatabaseError);  // browsing
  T->Edit();
  Body.ReadOnly = true;
  // The table is in edit state now, so this refusal can come only from ReadOnly, as the one above
  // came only from browsing.
  EXPECT_THROW(T->CreateBlobStream(Body, bmWrite), EDatabaseError);
  EXPECT_EQ(Body.AsBytes(), "keep me");
  Body.ReadOnly = false;
  T->Cancel();
  EXPECT_EQ(Body.AsBytes(), "keep me");
}

// Linking and posting the outside file raise nothing here; the refusal comes when the blob's data
// is asked for.
TEST(CvxBlobStream, LinkedFilesAreReadOnlyFromInsideTheDatabaseFolder) {
  TJokeDb D;
  auto T = D.Jokes(2);
  { std::ofstream(D.Folder / "pic.bin", std::ios::binary) << "inside"; }
  TTempFolder Outside("cvxoutside");
  { std::ofstream(Outside / "secret.bin", std::ios::binary) << "secret"; }
  T->First();
  T->Edit();
  T->LinkBlob(T->FieldByName(u"Picture"), D.Folder.Dir(u"pic.bin"));
  T->Post();
  T->Next();
  T->Edit();
  T->LinkBlob(T->FieldByName(u"Picture"), Outside.Dir(u"secret.bin"));
  T->Post();
  T->Close();
  T->Open();
  // The link was set with the folder's full path but comes back relative to the database folder.
  EXPECT_EQ(T->GetLinkedBlobFileName(T->FieldByName(u"Picture")), u"pic.bin");
  const std::string V = T->GetBlobData(T->FieldByName(u"Picture"), T->ActiveRecordBuffer());
  // Header bytes come before the content, so only the last six characters are compared with the
  // file's text.
  EXPECT_EQ(V.substr(V.size() - 6), "inside");
  T->Next();
  EXPECT_THROW(T->GetBlobData(T->FieldByName(u"Picture"), T->ActiveRecordBuffer()), EDatabaseError);
}

TEST(CvxFields, TypeTablesNeverTurnUnknownEngineTypesIntoDates) {
  struct { int16_t Engine; TCvxDataType Data; } Cases[] = {
      {0, CvxDataSet::dtString}, {14, CvxDataSet::dtUnknown}, {15, CvxDataSet::dtUnknown},
      {22, CvxDataSet::dtUnknown}, {-1, CvxDataSet::dtUnknown}, {6, CvxDataSet::dtDate},
      {12, CvxDataSet::dtRelation}, {21, CvxDataSet::dtGuid},
  };
  for (const auto& C : Cases) EXPECT_EQ(EngineTypeToDataType(C.Engine), C.Data) << C.Engine;
  TFieldDefs Base;
  // Defs works on top of Base: a definition added through Defs appears in Base at the same
  // position, which the checks below use.
  TCvxFieldDefs Defs(Base);
  TCvxFieldDef& L = Defs.Add(u"L", CvxDataSet::dtInteger);
  Base.Items(0).DataType = ftWideString;
  EXPECT_EQ(L.DataTypeCvx(), CvxDataSet::dtWideString);  // re-derived from the platform type
  Defs.Add(u"S", CvxDataSet::dtString, 0);
  // An explicit size of 0 is kept and not replaced by a default.
  EXPECT_EQ(Base.Items(1).Size, 0);
  TFieldDefs Platform;
  Platform.Add(u"Money", ftCurrency);
  Defs.Assign(Platform);
  EXPECT_EQ(Defs[0].DataTypeCvx(), CvxDataSet::dtFloat);
  TRelations R;
  R.SetLink(0, 5, u"five");
  // Index 1 stays unset, and Text joins the two names without an empty part for the gap.
  R.SetLink(2, 7, u"seven");
  EXPECT_EQ(R.Text(), u"five/seven");
  R.RemoveAllLinks();
  EXPECT_EQ(R.Text(), u"");
}
