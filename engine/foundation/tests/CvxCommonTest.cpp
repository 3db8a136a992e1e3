/*
 * Checks the engine's shared helpers: the path from a negative engine result through a message
 * template to an exception, and the small value types and text functions other modules build on.
 * The exception tests start from a code and its arguments and look at the code, the formatted text
 * and the position. The remaining tests cover relation index sets and vectors, locations, blob
 * lists, encryption codes, comma texts and foreign key definitions with the list that holds them.
 * Each test builds its own data, so none depends on the order in which they run.
 */
#include "CvxCommon.h"

#include <gtest/gtest.h>

#include "platform/rtl/Unicode.h"

TEST(CvxCommon, CheckEngineResultPassesSuccessThrough) {
  // Zero and positive results are values for the caller and come back unchanged; negative ones
  // raise, as the next test shows.
  EXPECT_EQ(CheckEngineResult(0), 0);
  EXPECT_EQ(CheckEngineResult(5), 5);
  EXPECT_EQ(CheckEngineResultInternal(7), 7);
}

TEST(CvxCommon, CheckEngineResultRaisesFormattedMessage) {
  try {
    // The sign is dropped on the way: result -88 raises code 88, and the single argument fills the
    // one %s of that code's text.
    CheckEngineResult(-88, {u"X"});
    FAIL() << "no exception";
  } catch (const ECvxEngine& e) {
    EXPECT_EQ(e.Code(), 88);
    EXPECT_EQ(e.Message(), u"Table \"X\" not found");
    EXPECT_STREQ(e.what(), "Table \"X\" not found");
  }
}

TEST(CvxCommon, FormattingFailureKeepsRawText) {
  // Arguments that don't fit the template leave it unformatted instead of raising a second error:
  // code 56 needs two strings, so one alone gives the raw text, and so does the number 42 for the
  // %s of code 88. Surplus arguments are ignored, as for code 19, and codes 15 and 200 yield an
  // empty text.
  struct Case {
    int16_t Code;
    TkqFormatArgs Args;
    std::u16string Expected;
  } cases[] = {
      {56, {u"a"}, u"\"%s\" expected but \"%s\" found"},
      {56, {u"a", u"b"}, u"\"a\" expected but \"b\" found"},
      {88, {42}, u"Table \"%s\" not found"},
      {135, {u"anything at all"}, u"anything at all"},
      {189, {3, 1, 255}, u"String type has a length of 3, which is outside the allowed range of 1 to 255"},
      {19, {u"extra", 1}, u"Record not found"},
      {15, {}, u""},
      {200, {}, u""},
      {190, {}, u"Ungültige Relationstabelle"},
  };
  for (const auto& c : cases) EXPECT_EQ(ECvxEngine(c.Code, c.Args).Message(), c.Expected) << c.Code;
}

TEST(CvxCommon, InternalExceptionIgnoresTheResult) {
  try {
    // The -3 does not reach the exception: the internal check reports the fixed code 9999 for it,
    // while a positive result such as 7 still passes through.
    CheckEngineResultInternal(-3);
    FAIL() << "no exception";
  } catch (const ECvxEngine& e) {
    EXPECT_EQ(e.Code(), 9999);
    EXPECT_NE(e.Message().find(u"non-critical internal CorvoDB exception"), std::u16string::npos);
  }
}

TEST(CvxCommon, CompilerErrorCarriesPosition) {
  // The source text is passed twice on purpose: first as the line shown with position 3, 6, and
  // again in the braces as the argument for the message template.
  ECvxCompilerError e(25, u"Unit1", u"x := ;", 3, 6, {u"x := ;"});
  EXPECT_EQ(e.Code(), 25);
  EXPECT_EQ(e.Message(), u"Syntax error in expression \"x := ;\"");
  EXPECT_EQ(e.ErrorUnitName(), u"Unit1");
  EXPECT_EQ(e.ErrorLine(), u"x := ;");
  EXPECT_EQ(e.ErrorLineNo(), 3);
  EXPECT_EQ(e.ErrorCharNo(), 6);
  // Handlers that catch the base class must see the same code, so it is read through a base
  // reference too.
  const ECvxEngine& base = e;
  EXPECT_EQ(base.Code(), 25);
}

TEST(CvxCommon, CreateMsgAndRaise) {
  // CreateMsg takes finished text, so no template is looked up and nothing is formatted.
  EXPECT_EQ(ECvxEngine::CreateMsg(7, u"ready made").Message(), u"ready made");
  EXPECT_THROW(RaiseEngineError(37, u"f.dat"), ECvxEngine);
}

TEST(CvxCommon, RelationIndexSets) {
  TCvxRltnIdxSet S;
  EXPECT_TRUE(IsEmptyRltnIdxSet(S));
  // Indexes outside 0 to 255 are ignored, not wrapped: 300 cut to one byte would be 44 and would
  // leave the set non-empty.
  IncludeRltnIdx(S, 300);
  IncludeRltnIdx(S, -1);
  EXPECT_TRUE(IsEmptyRltnIdxSet(S));
  EXPECT_FALSE(RltnIdxInSet(S, 300));
  IncludeRltnIdx(S, 0);
  IncludeRltnIdx(S, 9);
  IncludeRltnIdx(S, 255);
  // Index i lives in byte i / 8 at bit i % 8: 9 gives byte 1, bit 1 (0x02), and 255 gives byte 31,
  // bit 7 (0x80).
  EXPECT_EQ(S.Bytes[1], 0x02);
  EXPECT_EQ(S.Bytes[31], 0x80);
  EXPECT_TRUE(RltnIdxInSet(S, 255));
  EXPECT_FALSE(RltnIdxInSet(S, static_cast<TCvxRltnIdx>(-1)));
  ExcludeRltnIdx(S, 9);
  EXPECT_FALSE(RltnIdxInSet(S, 9));
  UnionRltnIdxSet(S, SingleRltnIdxSet(7));
  EXPECT_TRUE(RltnIdxInSet(S, 7));

  // The complement is taken within 1 to 254, not over all 256 bits, so 0 and 255 stay out even
  // when the source set is empty.
  const TCvxRltnIdxSet All = ComplementRltnIdxSet(TCvxRltnIdxSet());
  EXPECT_TRUE(SameRltnIdxSet(All, AllRltnIdxSet));
  EXPECT_FALSE(RltnIdxInSet(All, 0));
  EXPECT_FALSE(RltnIdxInSet(All, 255));
  EXPECT_TRUE(RltnIdxInSet(All, 1));
  EXPECT_TRUE(RltnIdxInSet(All, 254));
  const TCvxRltnIdxSet C = ComplementRltnIdxSet(SingleRltnIdxSet(5));
  EXPECT_FALSE(RltnIdxInSet(C, 5));
  EXPECT_TRUE(RltnIdxInSet(C, 6));
  TCvxRltnIdxSet T;
  SetAllRltnIdx(T);
  EXPECT_EQ(T, AllRltnIdxSet);
  ClearRltnIdxSet(T);
  EXPECT_TRUE(IsEmptyRltnIdxSet(T));
}

TEST(CvxCommon, RelationIndexVectors) {
  TCvxRltnIdxVector V = EmptyRltnIdxVector();
  EXPECT_EQ(IndexOfRltnIdx(V, 1), -1);
  EXPECT_EQ(IndexOfRltnIdx(V, -1), -1);
  int Count = 0;
  // Adding an index twice changes nothing: the second 4 is found in slot 0, so Count stays 2 and
  // the order remains 4, 2.
  AddRltnIdx(V, Count, 4);
  AddRltnIdx(V, Count, 2);
  AddRltnIdx(V, Count, 4);
  EXPECT_EQ(Count, 2);
  EXPECT_EQ(IndexOfRltnIdx(V, 2), 1);
  EXPECT_EQ(IndexOfRltnIdx(V, 3), -1);
  EXPECT_EQ(LastRltnIdxInSet(V, SingleRltnIdxSet(2)), 1);
  EXPECT_EQ(LastRltnIdxInSet(V, SingleRltnIdxSet(4)), 0);
  // A result of 0 can mean a hit in slot 0, as for 4 above, or no hit at all, as for 9 here.
  EXPECT_EQ(LastRltnIdxInSet(V, SingleRltnIdxSet(9)), 0);
  V[5] = 9;  // entries behind the end are still scanned by LastRltnIdxInSet
  EXPECT_EQ(LastRltnIdxInSet(V, SingleRltnIdxSet(9)), 5);
  // Unlike the scan above, this search does not get past the unused slots 2 to 4, so it misses the
  // 9.
  EXPECT_EQ(IndexOfRltnIdx(V, 9), -1);

  TCvxRltnIdxVector Full;
  for (int i = 0; i < CVX_MAX_RLTN_IDX; ++i) Full[i] = static_cast<TCvxRltnIdx>(i + 1);
  int FullCount = CVX_MAX_RLTN_IDX;
  EXPECT_EQ(IndexOfRltnIdx(Full, 254), 253);
  // The value 0 is not among the entries 1 to 254, so the call can't end early as a duplicate and
  // has to meet the full vector.
  EXPECT_THROW(AddRltnIdx(Full, FullCount, 0), std::out_of_range);
}

TEST(CvxCommon, Locations) {
  // The first @ separates the parts, so "db@srv@x" keeps "srv@x" as its server. Its presence alone
  // makes a location remote, even with no database before it.
  struct Case {
    std::u16string Loc, Database, Server;
    bool Remote;
  } Cases[] = {
      {u"db", u"db", u"", false},
      {u"db@srv", u"db", u"srv", true},
      {u"db@srv@x", u"db", u"srv@x", true},
      {u"@srv", u"", u"srv", true},
      {u"", u"", u"", false},
  };
  for (const auto& c : Cases) {
    EXPECT_EQ(LocationDatabase(c.Loc), c.Database);
    EXPECT_EQ(LocationServer(c.Loc), c.Server);
    EXPECT_EQ(IsRemoteLocation(c.Loc), c.Remote);
  }
}

TEST(CvxCommon, ClearBlobDataListKeepsTheLength) {
  TCvxBlobDataList List{{3, "a", u"b"}, {5, "", u"w"}};
  ClearBlobDataList(List);
  ASSERT_EQ(List.size(), 2u);
  for (const auto& E : List) {
    EXPECT_EQ(E.FieldNo, 0);
    EXPECT_TRUE(E.AnsiData.empty());
    EXPECT_TRUE(E.WideData.empty());
  }
}

TEST(CvxCommon, EncryptionMethodCodes) {
  // Bit 7 is masked off before the lookup, so 0x81 counts as 1, and codes without a counterpart
  // become temNone. Codes 2 and 3 both give temClassic, so that step can't be undone exactly.
  const std::pair<int, TCvxEncryptionMethod> ToPublic[] = {
      {0, temNone},       {1, temProtection}, {2, temClassic},  {3, temClassic}, {4, temFastEncrypt},
      {5, temBlowfish},   {6, temRijndael},   {7, temNone},     {127, temNone},  {0x81, temProtection},
  };
  for (auto [In, Out] : ToPublic)
    EXPECT_EQ(CryptorToEncryptionMethod(static_cast<TkqEncryptionMethod>(In)), Out) << In;
  const std::pair<int, TkqEncryptionMethod> ToCryptor[] = {
      {0, emNone},     {1, emNone},       {2, emProtection}, {3, emClassic5}, {4, emFast},
      {5, emBlowfish}, {6, emRijndael},   {7, emNone},       {0x85, emBlowfish},
  };
  for (auto [In, Out] : ToCryptor)
    EXPECT_EQ(EncryptionMethodToCryptor(static_cast<TCvxEncryptionMethod>(In)), Out) << In;
}

TEST(CvxCommon, CommaTexts) {
  // Blanks before an unquoted item are dropped but those after it are kept, so " A , B" gives "A "
  // and "B", and the first is written back in quotes. A trailing comma adds an empty item. A
  // single empty item is written as two quotes to differ from an empty list.
  struct Case {
    std::u16string Text;
    std::vector<std::u16string> Items;
    std::u16string Written;
  } Cases[] = {
      {u"A,B", {u"A", u"B"}, u"A,B"},
      {u"", {}, u""},
      {u"\"a b\",\"x,y\",\"q\"\"\"", {u"a b", u"x,y", u"q\""}, u"\"a b\",\"x,y\",\"q\"\"\""},
      {u" A , B", {u"A ", u"B"}, u"\"A \",B"},
      {u"A,,B,", {u"A", u"", u"B", u""}, u"A,,B,"},
      {u"\"\"", {u""}, u"\"\""},
  };
  for (const auto& c : Cases) {
    EXPECT_EQ(SplitCommaText(c.Text), c.Items) << Utf16ToUtf8(c.Text);
    EXPECT_EQ(MakeCommaText(c.Items), c.Written) << Utf16ToUtf8(c.Text);
  }
}

TEST(CvxCommon, ForeignKeyColumnLists) {
  // CreateStr takes plain names and adds the $ prefix itself, whereas the constructor below stores
  // names as given, with or without it.
  auto Str = TCvxForeignKeyDef::CreateStr(u"FK", u"A,B", u"Parent", u"X,Y", traCascade, traSetNull);
  EXPECT_EQ(Str->ColumnNamesCvx(), u"$A,$B");
  EXPECT_EQ(Str->ColumnNamesStr(), u"A,B");
  EXPECT_EQ(Str->ParentColumnNamesCvx(), u"$X,$Y");
  EXPECT_EQ(Str->ParentColumnNamesStr(), u"X,Y");
  EXPECT_EQ(Str->GetColumnName(1), u"$B");
  EXPECT_EQ(Str->UpdateAction(), traCascade);
  EXPECT_EQ(Str->DeleteAction(), traSetNull);

  TCvxForeignKeyDef Plain(u"FK2", u"$A,C", u"P", u"", traNone, traSetDefault);
  EXPECT_EQ(Plain.ColumnCount(), 2);
  EXPECT_EQ(Plain.ParentColumnCount(), 0);
  Plain.AddParentColumnName(u"$K");
  Plain.AddColumnName(u"D");
  EXPECT_EQ(Plain.ColumnNamesStr(), u"A,C,D");
  EXPECT_EQ(Plain.ParentColumnNamesStr(), u"K");
  EXPECT_THROW(Plain.GetParentColumnName(1), std::out_of_range);
  // Setting the names replaces the whole list, including the D added above.
  Plain.SetColumnNamesCvx(u"E");
  EXPECT_EQ(Plain.ColumnNamesCvx(), u"E");
  Plain.SetParentColumnNamesCvx(u"$F,$G");
  EXPECT_EQ(Plain.GetParentColumnName(1), u"$G");
}

TEST(CvxCommon, ForeignKeyCloneDropsTheResolvedNumbers) {
  TCvxForeignKeyDef Key(u"FK", u"$A", u"Parent", u"$X", traSetNull, traCascade);
  // Non-zero numbers are set first so that the zeros in the copy prove they were left behind.
  Key.SetChildIndexNo(3);
  Key.SetParentRltnIdx(7);
  Key.SetParentIndexNo(2);
  Key.SetName(u"Renamed");
  auto Base = Key.Clone();
  auto& Copy = dynamic_cast<TCvxForeignKeyDef&>(*Base);
  EXPECT_EQ(Copy.Name(), u"Renamed");
  EXPECT_EQ(Copy.ColumnNamesCvx(), u"$A");
  EXPECT_EQ(Copy.ParentColumnNamesCvx(), u"$X");
  EXPECT_EQ(Copy.ParentTableName(), u"Parent");
  EXPECT_EQ(Copy.UpdateAction(), traSetNull);
  EXPECT_EQ(Copy.DeleteAction(), traCascade);
  EXPECT_EQ(Copy.ChildIndexNo(), 0);
  EXPECT_EQ(Copy.ParentRltnIdx(), 0);
  EXPECT_EQ(Copy.ParentIndexNo(), 0);
}

TEST(CvxCommon, NamedDefinitionListFindsNamesIgnoringCase) {
  TCvxNamedDefs Owning;
  Owning.Add(std::make_unique<TCvxForeignKeyDef>(u"Kulcs", u"", u"P", u"", traNone, traNone));
  Owning.Add(std::make_unique<TCvxForeignKeyDef>(u"Straße", u"", u"P", u"", traNone, traNone));
  EXPECT_EQ(Owning.FindByName(u"KULCS"), 0);
  // The comparison folds case fully, so ß matches ss although the two names differ in length.
  EXPECT_EQ(Owning.FindByName(u"strasse"), 1);
  EXPECT_EQ(Owning.FindByName(u"other"), -1);
  EXPECT_EQ(Owning.GetNamedDef(1)->Name(), u"Straße");
  EXPECT_THROW(Owning.GetNamedDef(2), EListError);
  Owning.DeleteByName(u"kulcs");
  Owning.DeleteByName(u"missing");
  EXPECT_EQ(Owning.Count(), 1);

  TCvxForeignKeyDef Kept(u"Kept", u"", u"P", u"", traNone, traNone);
  {
    // With false the list only borrows its entries. Kept is a local object, so freeing it from the
    // list would be invalid; the inner scope ends the list before Kept is read again.
    TCvxNamedDefs Borrowing(false);
    Borrowing.Add(&Kept);
    Borrowing.DeleteByName(u"KEPT");
    EXPECT_EQ(Borrowing.Count(), 0);
  }
  EXPECT_EQ(Kept.Name(), u"Kept");  // not freed by a list that does not own it
}
