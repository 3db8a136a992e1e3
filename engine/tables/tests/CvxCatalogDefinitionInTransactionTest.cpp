// The catalog's restructure and rename inside a transaction, on a table
// with an index, a memo and a full-text index and on one without indexes:
// each answers -183 (last error 183) before it touches anything, so every
// file of the database stays as it was, the rows the transaction wrote
// commit or roll back as asked (read by another process), and the same call
// outside the transaction goes through.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "engine/tables/CvxFullText.h"
#include "engine/tables/tests/CvxFullTextTestDb.h"
#include "testing/InAnotherProcess.h"
#include "testing/TestFiles.h"

namespace {

using namespace CvxSessionTest;

// Every file of the database folder with its bytes, but for the lock files
// and redo logs of the tables (of level 3 too).
std::map<std::string, std::string> Files(const std::u16string& Db) {
  return FolderFileBytes(Utf16ToUtf8(Db), {".cvxl", ".cvxr", ".net", ".rnt", ".tra", ".rtr"});
}

// A table's columns, indexes, full-text index count and rows, as a session
// of its own reads them; the table by its name.
std::string Described(TSession& S, const std::u16string& Name) {
  const TCvxRltnIdx Idx = S.OpenTable(Name);
  if (Idx <= 0) return Utf16ToUtf8(Name) + " does not open";
  auto& T = dynamic_cast<TCvxBaseTable&>(*S.Catalog().GetRelation(Idx));
  std::string Text = Utf16ToUtf8(Name) + ":";
  for (int16_t C = 1; C <= T.ColumnCount(); ++C)
    Text += " " + Utf16ToUtf8(T.GetFieldName(C)) + "/" + std::to_string(T.GetDataType(C)) + "/" +
            std::to_string(T.GetColumnDef(C)->DataType->DataSize());
  for (int16_t No = T.FirstIndexNo(); No >= 0 && No <= T.LastIndexNo(); ++No)
    if (TCvxIndexFile* File = T.GetIndexFile(static_cast<TCvxIndexNo>(No)))
      Text += " [" + Utf16ToUtf8(File->Name()) + "]";
  Text += " ft " + std::to_string(T.FullTextIndexCount()) + " keys " + std::to_string(T.CandidateKeyCount()) + "\n";
  for (const std::string& Row : S.Rows(Idx)) Text += Row + "\n";
  return Text;
}

std::string DescribedInNewSession(const std::u16string& Db, const std::u16string& Name) {
  TSession S;
  if (S.Open(Db) != 0) return "the database does not open: " + S.Error();
  std::string Text = Described(S, Name);
  S->CloseDb();
  return Text;
}

class CatalogDefinitionInTransaction : public ::testing::Test {
 protected:
  // people(Id, Name, Notes memo) with ByName and the full-text index ft
  // over words; plain(Id, Name, Age) without indexes; one row each.
  void SetUp() override {
    TCvxBaseTable* People = nullptr;
    ASSERT_NO_FATAL_FAILURE(MakePeopleWithFullText(S, Db, People));
    TColumns Plain;
    Plain.Id().Text(u"Name", 30).Int(u"Age");
    ASSERT_EQ(S.Create(u"plain", Plain.Defs), 0) << S.Error();
    ASSERT_GT(S.OpenTable(u"plain"), 0) << S.Error();
    ASSERT_EQ(S.Append(S.OpenTable(u"plain"), {u"", u"Anna", u"31"}), 0) << S.Error();
    ASSERT_NO_FATAL_FAILURE(Reopen());
  }

  // A write outside a transaction reaches the table's file when the table's
  // write lock is let go, a moment later: a fresh opening leaves no such
  // write pending while the files are compared.
  void Reopen() {
    S->CloseDb();
    ASSERT_EQ(S.Open(Db), 0) << S.Error();
  }

  // The table restructured: its columns as they are, then changed by Edit;
  // the columns are copied by their places, all but the last Dropped.
  int16_t Alter(const std::u16string& Name, const std::function<void(TCvxColumnDefs&)>& Edit, int16_t Dropped = 0,
                const TCvxNamedDefs* Keys = nullptr) {
    const TCvxRltnIdx Idx = S.OpenTable(Name);
    TCvxRelation& R = *S.Catalog().GetRelation(Idx);
    TCvxColumnDefs Columns;
    for (int16_t C = 1; C <= R.ColumnCount(); ++C) Columns.Add(R.GetColumnDef(C)->Clone());
    Edit(Columns);
    TCvxTransferVector V;
    for (int16_t C = 1; C <= R.ColumnCount() - Dropped; ++C, ++V.Size)
      V.FieldNos[0][static_cast<size_t>(V.Size)] = V.FieldNos[1][static_cast<size_t>(V.Size)] = C;
    return S.Catalog().AlterTable(Idx, u"", temDefault, u"", 6, 100, &Columns, Keys, nullptr, nullptr, V, nullptr);
  }

  std::unique_ptr<TTempFolder> Folder = std::make_unique<TTempFolder>("cvxddltx");
  std::u16string Db = U16(*Folder, "shop");
  TSession S;
};

TEST_F(CatalogDefinitionInTransaction, RestructureAndRenameAreRefusedAndChangeNothing) {
  const auto Text60 = [] {
    return std::make_unique<TCvxTextColumnDef>(
        u"Name", CvxData::TCvxDataType::GetStringType(ctWideString, false, 60, u"", 6), 0);
  };
  TCvxNamedDefs Key;
  Key.Add(std::make_unique<TCvxCandidateKeyDef>(u"pk", u"Id", true));
  const struct {
    const char* What;
    std::function<int16_t(const std::u16string&)> Call;
  } Cases[] = {
      {"add a column",
       [&](const std::u16string& T) {
         return Alter(T, [](TCvxColumnDefs& C) { C.Add(TColumns().Int(u"City").Defs.GetColumnDef(0)->Clone()); });
       }},
      {"drop the last column",
       [&](const std::u16string& T) {
         return Alter(
             T,
             [](TCvxColumnDefs& C) {
               C.Delete(C.Count() - 1);
               C.ColumnDefChanged();
             },
             1);
       }},
      {"change a column",
       [&](const std::u16string& T) { return Alter(T, [&](TCvxColumnDefs& C) { C.Replace(1, Text60()); }); }},
      {"add a key", [&](const std::u16string& T) { return Alter(T, [](TCvxColumnDefs&) {}, 0, &Key); }},
      {"rename", [&](const std::u16string& T) { return S.Catalog().RenameTable(T, T + u"2", u""); }},
  };
  int32_t Appended = 0;
  for (const auto& C : Cases)
    for (const std::u16string Table : {u"people", u"plain"}) {
      SCOPED_TRACE(std::string(C.What) + " of " + Utf16ToUtf8(Table));
      ASSERT_NO_FATAL_FAILURE(Reopen());
      const std::string Before = Described(S, Table);
      const std::string Defined = Before.substr(0, Before.find('\n'));
      for (const bool Commit : {false, true}) {
        SCOPED_TRACE(Commit ? "committed" : "rolled back");
        ASSERT_EQ(S.Catalog().BeginTransaction(), 0) << S.Error();
        const std::string Name = "Held" + std::to_string(++Appended);
        ASSERT_EQ(S.Append(S.OpenTable(Table), {u"", Utf8ToUtf16(Name), Table == u"people" ? u"blue bird" : u"40"}), 0)
            << S.Error();
        const auto Held = Files(Db);
        EXPECT_EQ(C.Call(Table), -183);
        EXPECT_EQ(S->Services()->LastErrorCode(), 183) << S.Error();
        EXPECT_EQ(ChangedFiles(Held, Files(Db)), "");
        ASSERT_EQ(S.Catalog().EndTransaction(Commit), 0) << S.Error();
        // Rolled back, the table is as it was; committed, it holds one row
        // more, the held one, under the same definition.
        const std::string Now = Described(S, Table);
        if (!Commit) {
          EXPECT_EQ(Now, Before);
        }
        EXPECT_EQ(Now.substr(0, Now.find('\n')), Defined);
        EXPECT_EQ(std::count(Now.begin(), Now.end(), '\n'), std::count(Before.begin(), Before.end(), '\n') + Commit);
        EXPECT_EQ(Now.find("|" + Name + "|") != std::string::npos, Commit) << Now;
        EXPECT_EQ(InAnotherProcess([&] { return DescribedInNewSession(Db, Table); }), Now) << "another process";
      }
      const std::string Kept = Described(S, Table);
      EXPECT_EQ(C.Call(Table), 0) << S.Error();
      EXPECT_NE(DescribedInNewSession(Db, Table), Kept);
    }
}

// The legacy keyword build of level 3 tables (docs' Relation column Terms
// into keywords through the link table), built once over one row: inside a
// transaction that appended a row, the build, anew or over the existing
// keywords, answers -183 and changes no file, and the appended row commits
// or rolls back as asked (read by another process); outside it builds.
TEST_F(CatalogDefinitionInTransaction, LegacyKeywordBuildIsRefusedAndChangesNothing) {
  // The fixture's tables closed, their files hold all that was written.
  S.Catalog().CloseUnneededTables(false, false);
  TColumns Keywords;
  Keywords.Text(u"Word", 30, 3, ctString).Typed(u"Hits", ctInt16, 3).Id(u"Id", 3, u"Word");
  ASSERT_EQ(S.Create(u"keywords", Keywords.Defs, 3), 0) << S.Error();
  TColumns Docs;
  Docs.Id(u"Id", 3).Text(u"Body", 250, 3, ctString).Relation(u"Terms", u"keywords", 3);
  ASSERT_EQ(S.Create(u"docs", Docs.Defs, 3), 0) << S.Error();
  TCvxRltnIdx DocsIdx = S.OpenTable(u"docs");
  ASSERT_GT(DocsIdx, 0) << S.Error();
  const auto Build = [&](uint16_t Mode) {
    int32_t Links = 0, Keys = 0, Read = 0;
    return S.Catalog().CreateFullTextIndex(DocsIdx, u"Terms", u"Body", u"", 0, 0, u"", Mode, 0, nullptr, Links, Keys,
                                           Read);
  };
  ASSERT_EQ(S.Append(DocsIdx, {u"", u"apple pear"}), 0) << S.Error();
  ASSERT_EQ(Build(0), 0) << S.Error();
  // Closed and opened again, the tables' files hold all that was written.
  ASSERT_EQ(S.Catalog().CloseRelation(DocsIdx, true, true), 0) << S.Error();
  DocsIdx = S.OpenTable(u"docs");
  ASSERT_GT(DocsIdx, 0) << S.Error();
  const std::u16string Link = S.Catalog().GetRelation(DocsIdx)->CalcRelTableFileName(u"Terms");
  const auto All = [&](TSession& In) {
    return Described(In, u"docs") + Described(In, u"keywords") + Described(In, Link);
  };
  int32_t Appended = 0;
  for (const uint16_t Mode : {uint16_t{0}, UseExistingIndexTable}) {
    SCOPED_TRACE("mode " + std::to_string(Mode));
    const std::string Before = All(S);
    for (const bool Commit : {false, true}) {
      SCOPED_TRACE(Commit ? "committed" : "rolled back");
      const auto Start = Files(Db);
      ASSERT_EQ(S.Catalog().BeginTransaction(), 0) << S.Error();
      const std::string Body = "plum " + std::to_string(++Appended);
      ASSERT_EQ(S.Append(DocsIdx, {u"", Utf8ToUtf16(Body)}), 0) << S.Error();
      const auto Held = Files(Db);
      const std::string Inserted = All(S);
      EXPECT_EQ(Build(Mode), -183);
      EXPECT_EQ(S->Services()->LastErrorCode(), 183) << S.Error();
      EXPECT_EQ(ChangedFiles(Held, Files(Db)), "");
      EXPECT_EQ(All(S), Inserted);
      ASSERT_EQ(S.Catalog().EndTransaction(Commit), 0) << S.Error();
      const std::string Now = All(S);
      EXPECT_EQ(Now, Commit ? Inserted : Before);
      if (!Commit) {
        EXPECT_EQ(ChangedFiles(Start, Files(Db)), "");
      }
      EXPECT_EQ(Now.find("|" + Body + "|") != std::string::npos, Commit) << Now;
      const auto Read = [&] {
        TSession In;
        if (In.Open(Db) != 0) return "the database does not open: " + In.Error();
        std::string Text = All(In);
        In->CloseDb();
        return Text;
      };
      EXPECT_EQ(InAnotherProcess(Read), Now) << "another process";
    }
    const auto Kept = Files(Db);
    EXPECT_EQ(Build(Mode), 0) << S.Error();
    EXPECT_NE(ChangedFiles(Kept, Files(Db)), "");
  }
}

}  // namespace
