// A database for tests of definitions and information around full-text
// indexes: people(Id, Name, Notes memo) with the index ByName and one row
// ("Anna", "red fox"), and the dictionary words(Word, Id) with ByWord.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/tests/CvxLocSessTestDb.h"

namespace CvxSessionTest {

// Makes the database Db with both tables, opens it in S with both tables
// open and makes the full-text index ft over Name and Notes; People is the
// people table then. Call it under ASSERT_NO_FATAL_FAILURE.
inline void MakePeopleWithFullText(TSession& S, const std::u16string& Db, TCvxBaseTable*& People) {
  ASSERT_EQ(S->CreateDatabase(CvxServices::dbtDbDirectory, Db, tmlUnmanaged, temNone, u""), 0);
  ASSERT_EQ(S.Open(Db), 0) << S.Error();
  TColumns Words;
  Words.Text(u"Word", 40).Id();
  TCvxNamedDefs ByWord;
  ByWord.Add(std::make_unique<TCvxSortDef>(u"ByWord", u"Word", false, false));
  ASSERT_EQ(S.Create(u"words", Words.Defs, 6, temDefault, u"", nullptr, nullptr, &ByWord), 0) << S.Error();
  TColumns Columns;
  Columns.Id().Text(u"Name", 30).Memo(u"Notes");
  TCvxNamedDefs ByName;
  ByName.Add(std::make_unique<TCvxSortDef>(u"ByName", u"Name", false, false));
  ASSERT_EQ(S.Create(u"people", Columns.Defs, 6, temDefault, u"", nullptr, nullptr, &ByName), 0) << S.Error();
  ASSERT_GT(S.OpenTable(u"words"), 0) << S.Error();
  const TCvxRltnIdx Idx = S.OpenTable(u"people");
  ASSERT_GT(Idx, 0) << S.Error();
  ASSERT_EQ(S.Append(Idx, {u"", u"Anna", u"red fox"}), 0) << S.Error();
  People = &dynamic_cast<TCvxBaseTable&>(*S.Catalog().GetRelation(Idx));
  ASSERT_EQ(People->CreateFullTextIndex(u"ft", u"Name,Notes", u"words", u"", nullptr, 0), 0) << S.Error();
}

}  // namespace CvxSessionTest
