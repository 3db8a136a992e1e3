// The engine's file extensions by kind and level: stored databases depend
// on every spelling, so each one is pinned here.
#include "engine/storage/CvxFileNames.h"

#include <gtest/gtest.h>

#include <string>

// Runs each combination of kind, level and relation flag through CvxFileExt and compares the exact
// spelling.
TEST(CvxFileNamesTest, ExtensionsByKindLevelAndRelationTable) {
  using K = TCvxFileKind;
  // At level 6 the relation flag makes no difference, as the table and lock file rows show. At
  // level 5 it selects a separate extension, such as .rel instead of .dat. Databases use .cvxd at
  // both levels.
  struct TCase {
    K Kind;
    int16_t Level;
    bool Rel;
    const char16_t* Ext;
  } Cases[] = {
      {K::Table, 6, false, u".cvxt"},        {K::Table, 5, false, u".dat"},        {K::Table, 5, true, u".rel"},
      {K::Table, 6, true, u".cvxt"},         {K::Memo, 6, false, u".cvxm"},        {K::Memo, 4, false, u".mmo"},
      {K::Blob, 6, false, u".cvxb"},         {K::Blob, 5, false, u".blb"},         {K::Index, 6, false, u".cvxi"},
      {K::Index, 3, false, u".ind"},         {K::TemporaryIndex, 3, false, u".$$i"}, {K::FullTextIndex, 6, false, u".cvxf"},
      {K::FullTextIndex, 5, false, u".ift"}, {K::LockFile, 6, true, u".cvxl"},     {K::LockFile, 5, false, u".net"},
      {K::LockFile, 5, true, u".rnt"},       {K::MoveFile, 6, false, u".cvxv"},    {K::MoveFile, 5, false, u".mov"},
      {K::MoveFile, 5, true, u".rmv"},       {K::RedoLog, 6, false, u".cvxr"},     {K::RedoLog, 5, false, u".tra"},
      {K::RedoLog, 5, true, u".rtr"},        {K::Database, 6, false, u".cvxd"},    {K::Database, 5, false, u".cvxd"},
      {K::PageImages, 6, false, u".cvxp"},   {K::PageImages, 5, false, u".tpi"},   {K::PageImages, 5, true, u".rpi"},
  };
  // Expectations rather than assertions, so one wrong extension does not hide the rows after it.
  for (const TCase& C : Cases)
    EXPECT_EQ(std::u16string(CvxFileExt(C.Kind, C.Level, C.Rel)), C.Ext)
        << static_cast<int>(C.Kind) << " level " << C.Level << (C.Rel ? " rel" : "");
  // The table's name and the part's name are joined by an exclamation mark, and the extension
  // follows with its own dot.
  EXPECT_EQ(CvxTablePartFileName(u"Kunden", u"ByName", CvxFileExt(K::Index, 6)), u"Kunden!ByName.cvxi");
}
