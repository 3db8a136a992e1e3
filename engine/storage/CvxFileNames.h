// The one place that knows the engine's file names: the extension of every
// kind of file by table level (level 6 and above has its own set; below it,
// relation tables have lock, move and redo files of their own) and the
// names made of a table's name and a part name. Stored files and peers rely
// on these spellings: never change them. Plain functions, any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

enum class TCvxFileKind {
  Table,           // the data file: .cvxt, .dat (.rel for a relation table)
  Memo,            // .cvxm, .mmo
  Blob,            // .cvxb, .blb
  Index,           // .cvxi, .ind
  TemporaryIndex,  // .$$i, a level-3 index of a "~" table
  FullTextIndex,   // .cvxf, .ift
  LockFile,        // .cvxl, .net (.rnt)
  MoveFile,        // .cvxv, .mov (.rmv)
  RedoLog,         // .cvxr, .tra (.rtr)
  PageImages,      // .cvxp, .tpi (.rpi): old data-file bytes kept while a commit writes
  Database,        // .cvxd, the single-file container, at any level
  CommitRecord,    // .cvxc, the commit decision of a transaction over several tables, at any level
};

// The extension with its dot.
constexpr const char16_t* CvxFileExt(TCvxFileKind Kind, int16_t Level, bool IsRelTable = false) {
  const bool L6 = Level >= 6;
  switch (Kind) {
    case TCvxFileKind::Table: return L6 ? u".cvxt" : IsRelTable ? u".rel" : u".dat";
    case TCvxFileKind::Memo: return L6 ? u".cvxm" : u".mmo";
    case TCvxFileKind::Blob: return L6 ? u".cvxb" : u".blb";
    case TCvxFileKind::Index: return L6 ? u".cvxi" : u".ind";
    case TCvxFileKind::TemporaryIndex: return u".$$i";
    case TCvxFileKind::FullTextIndex: return L6 ? u".cvxf" : u".ift";
    case TCvxFileKind::LockFile: return L6 ? u".cvxl" : IsRelTable ? u".rnt" : u".net";
    case TCvxFileKind::MoveFile: return L6 ? u".cvxv" : IsRelTable ? u".rmv" : u".mov";
    case TCvxFileKind::RedoLog: return L6 ? u".cvxr" : IsRelTable ? u".rtr" : u".tra";
    case TCvxFileKind::PageImages: return L6 ? u".cvxp" : IsRelTable ? u".rpi" : u".tpi";
    case TCvxFileKind::Database: return u".cvxd";
    case TCvxFileKind::CommitRecord: return u".cvxc";
  }
  return u"";
}

// The kinds whose pages go through the page cache and whose byte ranges no
// code ever locks: table locks live in the lock file, and a container's
// bracket bytes in the container. Their reads skip the lock test.
constexpr bool CvxFileKindNeverLocked(TCvxFileKind Kind) {
  switch (Kind) {
    case TCvxFileKind::Table:
    case TCvxFileKind::Memo:
    case TCvxFileKind::Blob:
    case TCvxFileKind::Index:
    case TCvxFileKind::TemporaryIndex:
    case TCvxFileKind::FullTextIndex: return true;
    default: return false;
  }
}

// Whether FileName ends with the extension of a kind that is never locked,
// at any level, in any case of its letters.
inline bool CvxFileNameNeverLocked(const std::u16string& FileName) {
  constexpr TCvxFileKind kKinds[] = {TCvxFileKind::Table, TCvxFileKind::Memo, TCvxFileKind::Blob,
                                     TCvxFileKind::Index, TCvxFileKind::TemporaryIndex, TCvxFileKind::FullTextIndex};
  auto endsWith = [&](std::u16string_view Ext) {
    if (FileName.size() < Ext.size()) return false;
    const size_t from = FileName.size() - Ext.size();
    for (size_t i = 0; i < Ext.size(); ++i) {
      char16_t c = FileName[from + i];
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      if (c != Ext[i]) return false;
    }
    return true;
  };
  for (TCvxFileKind kind : kKinds) {
    if (!CvxFileKindNeverLocked(kind)) continue;
    for (int16_t level : {int16_t{5}, int16_t{6}})
      for (bool rel : {false, true})
        if (endsWith(CvxFileExt(kind, level, rel))) return true;
  }
  return false;
}

// A file that belongs to a table (an index, a full-text index, a relation
// table of level 4 and above): Table!Part plus the extension.
inline std::u16string CvxTablePartFileName(const std::u16string& Table, const std::u16string& Part, const char16_t* Ext) {
  return Table + u"!" + Part + Ext;
}

// The journal of a single-file container's metadata, beside the container
// (db.cvxd-journal).
inline std::u16string CvxContainerJournalName(const std::u16string& Container) { return Container + u"-journal"; }
