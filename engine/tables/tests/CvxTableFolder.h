// Test support for base tables on real files: a temporary folder with its
// file system and one session per station, and small record helpers over
// the people table (Id record id, Name String(20), Note Memo). Each test
// owns its folder; sessions live as long as the folder.
#pragma once
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/CvxLocks.h"
#include "engine/storage/CvxServices.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxBaseTable.h"
#include "platform/rtl/Unicode.h"
#include "testing/TempFolder.h"

namespace cvxtest {

constexpr uint16_t kAllRights = 15;
constexpr int32_t kSessionCacheKB = 4 * 1024;

class TTableFolder {
 public:
  TTableFolder() : Path(Temp.Path()) { FileSystem.SetBaseDirectory(Temp.Dir()); }
  ~TTableFolder() {
    for (auto& S : Sessions) GetPageManager().UnregisterClient(S->SessionHdl(), kSessionCacheKB);
  }
  TTableFolder(const TTableFolder&) = delete;
  TTableFolder& operator=(const TTableFolder&) = delete;

  // A session with its own handle and station; Serial keeps handles apart
  // between processes that share the folder.
  TCvxServices& NewSession(uint16_t Handle = 0) {
    if (Handle == 0) Handle = static_cast<uint16_t>(Sessions.size() + 1);
    auto S = std::make_unique<TCvxServices>(Handle);
    S->SetDataFileSystem(&FileSystem);
    S->SetOSFileSystem(&FileSystem);
    S->SetLockFileSystem(std::make_unique<TkqOSFileSystem>());
    S->SetStationId(static_cast<uint32_t>(100 + Handle));
    GetPageManager().RegisterClient(S->SessionHdl(), kSessionCacheKB);
    Sessions.push_back(std::move(S));
    return *Sessions.back();
  }
  bool Exists(const std::string& Name) const { return std::filesystem::exists(Path / Name); }
  // Whether the redo log Name holds nothing a recovery would undo: it is
  // gone, or a header that is not armed without entries (a commit keeps it
  // so for the next transaction).
  bool LogIsVoid(const std::string& Name) const {
    if (!Exists(Name)) return true;
    std::ifstream In(Path / Name, std::ios::binary);
    char Magic[4] = {1, 1, 1, 1};
    In.read(Magic, 4);
    return std::filesystem::file_size(Path / Name) == CVX_REDO_LOG_HEADER_SIZE &&
           std::all_of(Magic, Magic + 4, [](char C) { return C == 0; });
  }

  TTempFolder Temp{"cvxtable"};
  std::filesystem::path Path;
  TkqOSFileSystem FileSystem;
  std::vector<std::unique_ptr<TCvxServices>> Sessions;
};

inline std::u16string PeopleFile(int16_t Level) { return Level >= 6 ? u"people.cvxt" : u"people.dat"; }

// Columns: Id (record id), Name String(20), Note Memo.
inline std::unique_ptr<TCvxBaseTable> Define(TCvxServices& S, int16_t Level, const std::u16string& IdName = u"Id") {
  auto T = std::make_unique<TCvxBaseTable>(&S);
  T->SetLevel(Level);
  T->SetFileName(PeopleFile(Level));
  T->AddColumn(IdName, ctRecordId, 1, 0, u"", u"");
  T->AddColumn(u"Name", ctString, 20, 0, u"", u"");
  T->AddColumn(u"Note", ctMemo, 0, 0, u"", u"");
  return T;
}

inline std::unique_ptr<TCvxBaseTable> Create(TTableFolder& F, TCvxServices& S, int16_t Level,
                                             const std::u16string& IdName = u"Id") {
  auto T = Define(S, Level, IdName);
  TCvxNamedDefs None;
  if (T->NewFile(F.FileSystem, None, None, None) != 0) return nullptr;
  return T;
}

struct TColumnSpec {
  const char16_t* Name;
  TCvxColumnType Type;
  int32_t Size = 0;
};

// Creates a table of these columns and closes it again; false when a column
// or the files are refused (the session's last error tells why).
inline bool CreateTable(TTableFolder& F, TCvxServices& S, const std::u16string& FileName, int16_t Level,
                        std::initializer_list<TColumnSpec> Columns) {
  TCvxBaseTable T(&S);
  T.SetLevel(Level);
  T.SetFileName(FileName);
  for (const TColumnSpec& C : Columns)
    if (T.AddColumn(C.Name, static_cast<int8_t>(C.Type), C.Size, 0, u"", u"") != 0) return false;
  TCvxNamedDefs None;
  return T.NewFile(F.FileSystem, None, None, None) == 0;
}

// Opens and sets the table up; nullptr when either fails.
inline std::unique_ptr<TCvxBaseTable> TryOpen(TCvxServices& S, const std::u16string& FileName,
                                              uint16_t Rights = kAllRights) {
  auto T = std::make_unique<TCvxBaseTable>(&S);
  T->SetFileName(FileName);
  T->SetRights(Rights);
  if (T->Open(false) != 0 || T->Setup(false) != 0) return nullptr;
  return T;
}

inline int32_t Append(TCvxBaseTable& T, const std::string& Name, const std::string& Note = {}) {
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  T.InitRecord(Rec.data(), true);
  T.SetAnsiString(Rec.data(), 2, Name, false);
  TCvxBlobDataList Blobs;
  if (!Note.empty()) Blobs.push_back(TCvxBlobData{3, Note, u""});
  return T.AppendRecord(Rec.data(), Blobs);
}

inline std::string NameOf(TCvxBaseTable& T, int32_t RecNo) {
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  if (T.ReadRecord(RecNo, Rec.data()) != 0) return "<unreadable>";
  std::string S;
  T.GetAnsiString(Rec.data(), 2, S);
  return S;
}

inline std::string NoteOf(TCvxBaseTable& T, int32_t RecNo) {
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  if (T.ReadRecord(RecNo, Rec.data()) != 0) return "<unreadable>";
  int32_t Block = 0;
  T.GetBlockIdx(Rec.data(), 3, Block);
  std::string S;
  if (Block) T.ReadMemoString(3, Block, -1, false, S);
  return S;
}

// Appends a card to a table of cards (Nr Integer, Kind String): its number
// or the append's error.
inline int32_t AppendCard(TCvxBaseTable& T, int32_t Nr, const std::string& Kind) {
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  T.InitRecord(Rec.data(), true);
  T.SetInt32(Rec.data(), 1, Nr, false);
  T.SetAnsiString(Rec.data(), 2, Kind, false);
  return T.AppendRecord(Rec.data(), {});
}

}  // namespace cvxtest
