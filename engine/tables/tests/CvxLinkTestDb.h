// A small open database for the link-model and accessor-set tests: real base
// tables of level 6 in a temporary folder, held in numbered slots by a
// catalog stand-in with a default accessor set, whose link columns are
// resolved as the catalog resolves them.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/CvxServices.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxAccessorSet.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxRelationIndex.h"
#include "platform/rtl/Unicode.h"
#include "testing/TestDatabase.h"

namespace cvxtest {

using TColumnSpec = TTestColumn;

// The fixture is itself the catalog that its accessor set asks for relations. A relation index is
// the position in Tables plus one, and it is not given out again, because CloseTable empties a
// slot without removing it.
class TLinkTestDb : public ::testing::Test, public ICvxLinkCatalog {
 protected:
  void SetUp() override {
    GetPageManager().RegisterClient(Session.SessionHdl(), 4 * 1024);
  }
  void TearDown() override {
    // The accessors were built on plain pointers to the tables, so they go first; the page
    // manager's client goes last, with the same amount as in SetUp.
    Defaults.Clear();
    for (auto& T : Tables) T.reset();
    GetPageManager().UnregisterClient(Session.SessionHdl(), 4 * 1024);
  }

  // Creates and opens a table (a record-id column "Id" first) in the next
  // slot with its default accessor; answers its relation index.
  TCvxRltnIdx AddTable(const std::u16string& Name, const std::vector<TColumnSpec>& Columns) {
    const std::u16string File = Name + u".cvxt";
    // This object only writes the file. It is closed before a second object opens the same file
    // for the tests.
    TCvxBaseTable Definition(&Session);
    Definition.SetLevel(6);
    Definition.SetFileName(File);
    EXPECT_EQ(Definition.AddColumn(u"Id", ctRecordId, 1, 0, u"", u""), 0);
    for (const auto& C : Columns) EXPECT_EQ(Definition.AddColumn(C.Name, C.Type, C.Size, 0, C.LinkedTable, u""), 0);
    TCvxNamedDefs None;
    EXPECT_EQ(Definition.NewFile(FileSystem, None, None, None), 0) << Utf16ToUtf8(Session.LastErrorMsg());
    Definition.Close();
    auto Table = std::make_unique<TCvxBaseTable>(&Session);
    Table->SetFileName(File);
    Table->SetRights(15);
    EXPECT_EQ(Table->Open(false), 0) << Utf16ToUtf8(Session.LastErrorMsg());
    EXPECT_EQ(Table->Setup(false), 0);
    // Taken before the push, so the first table gets index 1 and lies in Tables[0].
    const auto RltnIdx = static_cast<TCvxRltnIdx>(Tables.size() + 1);
    Table->SetRltnIdx(RltnIdx);
    IncludeRltnIdx(Legal, RltnIdx);
    Tables.push_back(std::move(Table));
    Defaults.AddAccessor(std::make_unique<TCvxAccessor>(Tables.back().get(), u"Session_Default"));
    // Runs over all tables, since the new one may be what an earlier table's link column names.
    CheckFiles();
    return RltnIdx;
  }
  // Takes a relation out of its slot.
  void CloseTable(TCvxRltnIdx RltnIdx) {
    // The accessor must go while its table still exists. Link columns of other tables keep their
    // old LinkedRltnIdx until CheckFiles runs again.
    Defaults.DeleteAccessor(RltnIdx);
    ExcludeRltnIdx(Legal, RltnIdx);
    Tables[static_cast<size_t>(RltnIdx - 1)].reset();
  }
  // Appends a record with the given texts for columns 2, 3 ...
  void AddRecord(TCvxRltnIdx RltnIdx, const std::vector<std::string>& Values) {
    TCvxAccessor& A = *Defaults.GetAccessor(RltnIdx);
    ASSERT_EQ(A.Append(), 0);
    // Column 1 is the record id, so Values[0] goes to column 2.
    for (size_t I = 0; I < Values.size(); ++I) ASSERT_EQ(A.SetAsStringA(static_cast<int32_t>(I + 2), Values[I], false), 0);
    ASSERT_EQ(A.Post(), 0) << Utf16ToUtf8(Session.LastErrorMsg());
  }

  // Link columns: the linked relation and the first open index whose first
  // level is the column.
  void CheckFiles() {
    for (auto& T : Tables) {
      if (!T) continue;
      T->HasLinkField = false;
      for (int32_t Column = 1; Column <= T->ColumnCount(); ++Column) {
        auto* Def = dynamic_cast<TCvxAdlColumnDef*>(T->GetColumnDef(Column));
        if (!Def || Def->ColumnType() != ctLink) continue;
        T->HasLinkField = true;
        // Becomes 0 while the linked table is not open. LinkIndexNo stays -1 if no index starts
        // with this column; an index that has it as a later level does not count, as only Items[0]
        // is compared.
        Def->LinkedRltnIdx = FindRltnIdx(Def->LinkedTable);
        Def->LinkIndexNo = -1;
        for (int16_t I = 0; I <= T->LastIndexNo() && Def->LinkIndexNo < 0; ++I) {
          // An index for which CheckIndexOpen answers false is passed over, not reported.
          TCvxIndexFile* File = CheckIndexOpen(*T, I, false) ? T->GetIndexFile(I) : nullptr;
          if (File && File->IndexDef() && File->IndexDef()->LevelCount > 0 &&
              File->IndexDef()->Items[0].FieldNo == Column)
            Def->LinkIndexNo = I;
        }
      }
    }
  }

  // ---- ICvxLinkCatalog
  TCvxRltnIdx FindRltnIdx(const std::u16string& RelationName) override {
    for (size_t I = 0; I < Tables.size(); ++I)
      if (Tables[I] && CompareIdentifiers(Tables[I]->Name(), RelationName) == 0) return static_cast<TCvxRltnIdx>(I + 1);
    return 0;
  }
  TCvxRelation* GetRelation(TCvxRltnIdx RltnIdx) override {
    if (RltnIdx < 1 || static_cast<size_t>(RltnIdx) > Tables.size()) return nullptr;
    return Tables[static_cast<size_t>(RltnIdx - 1)].get();
  }
  const TCvxRltnIdxSet& LegalFiles() override { return Legal; }
  bool FindField(const std::u16string& FieldName, const TCvxRltnIdxSet& RltnIdxSet, bool CaseSensitive,
                 TCvxRltnIdx& RltnIdx, int16_t& FieldNo) override {
    for (TCvxRltnIdx I = 1; I <= static_cast<TCvxRltnIdx>(Tables.size()); ++I) {
      if (!RltnIdxInSet(RltnIdxSet, I) || !Tables[static_cast<size_t>(I - 1)]) continue;
      // FieldNo is overwritten for each table tried, so it is meaningful only when the answer is
      // true. If several tables have the column, the lowest relation index wins.
      FieldNo = Tables[static_cast<size_t>(I - 1)]->FindColumn(FieldName, CaseSensitive);
      if (FieldNo >= 1) {
        RltnIdx = I;
        return true;
      }
    }
    return false;
  }
  int32_t GetEnumValue(const std::u16string&, const TCvxRltnIdxSet&, TCvxRltnIdx) override { return 0; }
  TCvxServices* Services() override { return &Session; }
  TCvxRltnIdx MaxRltnIdx() override {
    // Skips emptied slots at the end: with three slots and the third closed the answer is 2.
    for (auto I = static_cast<TCvxRltnIdx>(Tables.size()); I >= 1; --I)
      if (Tables[static_cast<size_t>(I - 1)]) return I;
    return 0;
  }
  // Index 1 gives the handle 1793.
  int16_t CalcRltnHdl(TCvxRltnIdx RltnIdx) override { return static_cast<int16_t>(RltnIdx + 256 * 7); }
  TCvxAccessor* GetAccessor(TCvxRltnIdx RltnIdx) override { return Defaults.GetAccessor(RltnIdx); }

  // The order of these members matters: the two references bind into Db, which must exist first,
  // and Defaults, declared last, is destroyed before the tables its accessors point to.
  TTestDatabase Db{1, 100, "cvxlinks"};
  TFaultFileSystem& FileSystem = Db.FileSystem;
  TCvxServices& Session = Db.Services;
  std::vector<std::unique_ptr<TCvxBaseTable>> Tables;
  TCvxRltnIdxSet Legal{};
  TCvxAccessorSet Defaults{this, true};
};

}  // namespace cvxtest
