// The legacy full text of level-3 tables through the session: a build over
// random Hungarian texts searched with words, prefixes and the operators
// against a naive word search, the row limit, HTML scanning and the
// search's errors.
#include "engine/tables/CvxFullText.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>

#include "engine/tables/CvxFulltextResult.h"
#include "engine/tables/tests/CvxLocSessTestDb.h"

namespace {

using namespace CvxSessionTest;

// Rows of text are appended to docs, Build links them to the words in keywords, and Search returns
// the matching record numbers as a set. The random test keeps a lower-case word set for each row
// and works out the expected rows from it, so the engine is checked against a plain set lookup.
// The other tests use small fixed texts whose hits can be counted by hand. In each test the rows
// are added before Build, which may run again on the same table with other modes.
const std::vector<std::u16string> kVocabulary = {
    u"alma",   u"almás",  u"körte",  u"szilva", u"szőlő",   u"szőke", u"szűz",  u"tűz",   u"tükör",
    u"őz",     u"ősz",    u"öröm",   u"üröm",   u"fűzfa",   u"fa",    u"ház",   u"házak", u"kert",
    u"kertész", u"víz",   u"vizes",  u"ló",     u"lovak",   u"Éva",   u"éjjel", u"út",    u"útca"};

// Lower case the way the engine compares words (these words need no more).
std::u16string Lower(std::u16string W) {
  for (char16_t& C : W) {
    if (C >= u'A' && C <= u'Z') C = static_cast<char16_t>(C + 32);
    // É is the only capital beyond ASCII in the vocabulary. A new word with another one needs its
    // own case here, or the expected rows go wrong.
    if (C == u'É') C = u'é';
  }
  return W;
}

class LegacyFullTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(S->CreateDatabase(CvxServices::dbtDbDirectory, Db, tmlUnmanaged, temNone, u""), 0);
    ASSERT_EQ(S.Open(Db), 0);
    // The keyword table is created first, because the Words column of docs refers to it by name.
    TColumns Keywords;
    Keywords.Text(u"Word", 30, 3, ctString).Typed(u"Hits", ctInt16, 3).Id(u"Id", 3, u"Word");
    ASSERT_EQ(S.Create(u"keywords", Keywords.Defs, 3), 0) << S.Error();
    TColumns Docs;
    Docs.Id(u"Id", 3).Text(u"Body", 250, 3, ctString).Relation(u"Words", u"keywords", 3);
    ASSERT_EQ(S.Create(u"docs", Docs.Defs, 3), 0) << S.Error();
    DocsIdx = S.OpenTable(u"docs");
    ASSERT_GT(DocsIdx, 0) << S.Error();
  }
  void AddDocs(const std::vector<std::u16string>& Bodies) {
    // The first value is the Id, left empty. Texts go in order into an empty table, so text d,
    // counted from 0, becomes record d + 1.
    for (const auto& B : Bodies) ASSERT_EQ(S.Append(DocsIdx, {u"", B}), 0) << S.Error();
  }
  int16_t Build(int32_t Cut = 0, uint16_t Mode = 0, const std::u16string& StopWords = u"") {
    int32_t Links = 0, Keys = 0, Read = 0;
    const int16_t r = S.Catalog().CreateFullTextIndex(DocsIdx, u"Words", u"Body", u"", 0, Cut, StopWords, Mode, 0,
                                                      nullptr, Links, Keys, Read);
    // Kept for the tests that check the number of links. It is set even if the build fails.
    LinkCount = Links;
    return r;
  }
  // The rows found, or the negative result.
  std::set<int32_t> Search(const std::u16string& Text, int32_t* Result = nullptr) {
    TCvxRelation& Docs = *S.Catalog().GetRelation(DocsIdx);
    TCvxFulltextResult Hits(Docs.RecordCount());
    const int16_t r = Docs.SearchFullText({}, Text, &Hits, 1, nullptr);
    // An empty set can mean no hits or an error, so a test that expects an error asks for the
    // result too. On a negative result the loop below doesn't run.
    if (Result) *Result = r;
    std::set<int32_t> Rows;
    for (int32_t RecNo = 1; r >= 0 && RecNo <= Docs.RecordCount(); ++RecNo)
      if (Hits.IsIncluded(RecNo)) Rows.insert(RecNo);
    return Rows;
  }

  // The members depend on this order: the database path is made from the folder, and the session
  // is destroyed before the folder.
  TTempFolder Folder{"cvxfulltext"};
  std::u16string Db = U16(Folder, "texts");
  TSession S;
  TCvxRltnIdx DocsIdx = 0;
  int32_t LinkCount = 0;
};

TEST_F(LegacyFullTextTest, SearchAgreesWithANaiveWordSearch) {
  // A fixed seed gives the same texts and queries on each run, so a failure can be repeated.
  std::mt19937 Random(20261219);
  std::vector<std::set<std::u16string>> Words;
  std::vector<std::u16string> Bodies;
  for (int d = 0; d < 60; ++d) {
    std::u16string Body;
    std::set<std::u16string> Set;
    // Each text has 3 to 10 words, as the remainder is 0 to 7. Words may repeat, and the set keeps
    // them once.
    for (int w = 0, n = 3 + static_cast<int>(Random() % 8); w < n; ++w) {
      const std::u16string& W = kVocabulary[Random() % kVocabulary.size()];
      // About two of three gaps are a space and the others a comma with a space, so both must end
      // a word.
      Body += (w ? (Random() % 3 ? u" " : u", ") : u"") + W;
      Set.insert(Lower(W));
    }
    // The full stop must not become part of the last word.
    Bodies.push_back(Body + u".");
    Words.push_back(Set);
  }
  AddDocs(Bodies);
  ASSERT_EQ(Build(), 0) << S.Error();
  EXPECT_GT(LinkCount, 0);

  // Turns a condition on a row's words into the set of record numbers that Search should return.
  const auto Naive = [&](const std::function<bool(const std::set<std::u16string>&)>& Holds) {
    std::set<int32_t> Rows;
    for (size_t d = 0; d < Words.size(); ++d)
      if (Holds(Words[d])) Rows.insert(static_cast<int32_t>(d) + 1);
    return Rows;
  };
  const auto Has = [](const std::set<std::u16string>& W, const std::u16string& X) { return W.count(Lower(X)) > 0; };
  const auto HasPrefix = [](const std::set<std::u16string>& W, const std::u16string& P) {
    return std::any_of(W.begin(), W.end(), [&](const std::u16string& X) { return X.rfind(Lower(P), 0) == 0; });
  };
  // A and B may be the same word. The exclusions then expect no rows, and the other queries the
  // rows of that one word.
  for (int q = 0; q < 40; ++q) {
    const std::u16string A = kVocabulary[Random() % kVocabulary.size()];
    const std::u16string B = kVocabulary[Random() % kVocabulary.size()];
    SCOPED_TRACE(Utf16ToUtf8(A + u" " + B));
    EXPECT_EQ(Search(A), Naive([&](auto& W) { return Has(W, A); }));
    EXPECT_EQ(Search(A + u"," + B), Naive([&](auto& W) { return Has(W, A) && Has(W, B); }));
    EXPECT_EQ(Search(A + u" + " + B), Naive([&](auto& W) { return Has(W, A) || Has(W, B); }));
    EXPECT_EQ(Search(A + u",-" + B), Naive([&](auto& W) { return Has(W, A) && !Has(W, B); }));
    // The minus excludes without a comma before it as well.
    EXPECT_EQ(Search(A + u"-" + B), Naive([&](auto& W) { return Has(W, A) && !Has(W, B); }));
    // The brackets make the choice between A and B come before the demand for alma.
    EXPECT_EQ(Search(u"(" + A + u"+" + B + u"),alma"),
              Naive([&](auto& W) { return (Has(W, A) || Has(W, B)) && Has(W, u"alma"); }));
  }
  // Prefixes, with letters beyond ASCII in and after them.
  for (const std::u16string P : {u"sz", u"sző", u"ő", u"tű", u"ház", u"ki", u"É", u"ú"})
    EXPECT_EQ(Search(P + u"*"), Naive([&](auto& W) { return HasPrefix(W, P); })) << Utf16ToUtf8(P);
  EXPECT_EQ(Search(u"ház"), Naive([&](auto& W) { return Has(W, u"ház"); })) << "no prefix without a wildcard";

  // An unclosed bracket and a closing one without a partner have separate codes.
  int32_t Result = 0;
  Search(u"(alma+körte", &Result);
  EXPECT_EQ(Result, -203);
  Search(u"alma)", &Result);
  EXPECT_EQ(Result, -204);
}

TEST_F(LegacyFullTextTest, RowLimitRepeatsAndStopWords) {
  std::vector<std::u16string> Bodies;
  for (int d = 0; d < 10; ++d) Bodies.push_back(d < 9 ? u"gyakori gyakori ritka" : u"gyakori");
  AddDocs(Bodies);
  // gyakori stands in all 10 rows and reaches the limit, ritka in 9 stays below it. Only ritka is
  // linked, which gives the 9 links.
  ASSERT_EQ(Build(10), 0) << S.Error();
  EXPECT_TRUE(Search(u"gyakori").empty()) << "a word in 10 rows is dropped at the limit 10";
  EXPECT_EQ(Search(u"ritka").size(), 9u) << "in 9 rows it stays";
  EXPECT_EQ(LinkCount, 9) << "one link per row, however often the word stands in it";

  // Link items straight into the link table's index, and a keyword table
  // taken over with its ids.
  ASSERT_EQ(Build(0, MinimalMode), 0) << S.Error();
  EXPECT_EQ(Search(u"ritka").size(), 9u);
  // With the limit 0 no word is dropped for being frequent, so gyakori is back.
  EXPECT_EQ(Search(u"gyakori").size(), 10u);
  ASSERT_EQ(Build(0, UseExistingIndexTable | kNoNewWords), 0) << S.Error();
  EXPECT_EQ(Search(u"ritka,gyakori").size(), 9u);
  // No scan: only the keyword table is written again, the links stay.
  ASSERT_EQ(Build(0, UseExistingIndexTable | ScanRTF), 0) << S.Error();
  EXPECT_EQ(Search(u"ritka,gyakori").size(), 9u);

  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before Build reads it.
  std::ofstream(Folder / "stop.txt") << "ritka\r\n";
  ASSERT_EQ(Build(0, 0, U16(Folder, "stop.txt")), 0);
  EXPECT_TRUE(Search(u"ritka").empty());
  // The stop word takes away ritka alone.
  EXPECT_EQ(Search(u"gyakori").size(), 10u);
}

TEST_F(LegacyFullTextTest, HtmlScanning) {
  // In row 1 entities are decoded before words are split: &ouml; stays inside Köln, while the
  // decoded & and quotation mark end a word, giving AT, T and b.
  AddDocs({u"K&ouml;ln <b>bold</b> AT&amp;T a&quot;b", u"broken < tag without end", u"next row words"});
  ASSERT_EQ(Build(0, ScanHtml), 0) << S.Error();
  EXPECT_EQ(Search(u"Köln"), std::set<int32_t>{1});
  EXPECT_EQ(Search(u"bold"), std::set<int32_t>{1});
  EXPECT_TRUE(Search(u"b").count(1)) << "the entity quot ends a word";
  EXPECT_EQ(Search(u"AT"), std::set<int32_t>{1});
  EXPECT_EQ(Search(u"T"), std::set<int32_t>{1});
  // The unclosed < hides the rest of its own row.
  EXPECT_TRUE(Search(u"tag").empty());
  EXPECT_EQ(Search(u"next,words"), std::set<int32_t>{3}) << "a stray < loses no later row";
  // Takes the name without & and semicolon, or # with a decimal number. Names depend on case:
  // AElig is the capital, 198. An unknown name gives 63, the question mark.
  EXPECT_EQ(DecodeHtmlEntity(u"ouml"), 246);
  EXPECT_EQ(DecodeHtmlEntity(u"#337"), 337);
  EXPECT_EQ(DecodeHtmlEntity(u"AElig"), 198);
  EXPECT_EQ(DecodeHtmlEntity(u"nonsense"), 63);
}


}  // namespace
