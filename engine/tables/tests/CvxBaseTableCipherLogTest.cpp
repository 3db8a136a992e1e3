// An enciphered table keeps no plaintext on disk, its redo log included:
// marker texts in its records and memos appear in no file of the folder or
// of the private directory, when committed, while a transaction whose log
// reached the file runs, and after the writer of such a transaction is
// killed; the next session with the key gets the committed records back,
// and one with a wrong or no pass phrase is refused and leaves the log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CvxTableFolder.h"
#include "engine/foundation/kqMemory.h"
#include "engine/storage/CvxFileNames.h"
#include "engine/storage/CvxLocks.h"
#include "testing/FaultFileSystem.h"
#include "testing/TestFiles.h"

using namespace cvxtest;
namespace fs = std::filesystem;

namespace {

constexpr int32_t kRecords = 40;
constexpr int32_t kMemoSize = 30000;  // 40 old memos take the log past its 1 MiB buffer
constexpr int16_t kErrCredentials = 38;
// Short, so that a marker cut by the cipher units could not hide; unlikely
// in any other file.
const std::string kMarker = "Qz7Titok";

struct TCipher {
  const char* Label;
  int16_t Level;
  TCvxEncryptionMethod Method;
  const char16_t* Key;
};
// Every level with the ciphers it enciphers its data with.
const TCipher kCiphers[] = {{"level 6 Rijndael", 6, temRijndael, u"Titkos jelszó"},
                            {"level 5 Blowfish", 5, temBlowfish, u"Titkos jelszó"},
                            {"level 4 fast", 4, temFastEncrypt, u"Titkos jelszó"},
                            {"level 3 classic", 3, temClassic, u"JELSZO;4711"}};

std::string Name(int32_t No, const char* Generation) { return kMarker + Generation + std::to_string(No); }
std::string Memo(int32_t No, const char* Generation) {
  std::string S;
  while (S.size() < static_cast<size_t>(kMemoSize)) S += kMarker + Generation + std::to_string(No) + " ";
  return S;
}

std::vector<uint8_t> FileBytes(const fs::path& Path) {
  const std::string Bytes = ReadTestFile(Path);
  return std::vector<uint8_t>(Bytes.begin(), Bytes.end());
}

class CipherLogTest : public ::testing::TestWithParam<TCipher> {
 protected:
  const TCipher& C() const { return GetParam(); }
  std::u16string File() const { return C().Level >= 6 ? u"secret.cvxt" : u"secret.dat"; }
  fs::path LogPath() const {
    return F.Path / Utf16ToUtf8(u"secret" + std::u16string(CvxFileExt(TCvxFileKind::RedoLog, C().Level)));
  }
  std::vector<std::string> Leaks() { return FilesHolding(kMarker, {F.Path, Utf16ToUtf8(Session.PrivateDir())}); }

  // The table with its committed records; at level 6 with an index over the
  // names (the level-5 format has no cipher for index files).
  void SetUp() override {
    NewTable(F, Session, C().Key);
    ASSERT_EQ(Open(Session, C().Key), 0) << Error();
    if (C().Level >= 6) {
      ASSERT_GE(Table->CreateUserIndex(u"ByName", u"Name", false, 0, nullptr), 0) << Error();
    }
    Session.SetIsolationLevel(tilReadCommited);
    for (int32_t No = 1; No <= kRecords; ++No) ASSERT_GT(Append(*Table, Name(No, "A"), Memo(No, "A")), 0) << Error();
    Session.SetIsolationLevel(tilNone);
    ASSERT_EQ(Table->CommitModifications(), 0) << Error();
    while (Table->CountWriteLocks() > 0) Table->EndWrite();
    Table.reset();
  }

  void NewTable(TTableFolder& Folder, TCvxServices& S, const std::u16string& Key) {
    TCvxBaseTable T(&S);
    T.SetLevel(C().Level);
    T.SetFileName(File());
    T.SetEncryptionMethod(C().Method);
    T.SetKey(Key);
    ASSERT_EQ(T.AddColumn(u"Id", ctRecordId, 1, 0, u"", u""), 0);
    ASSERT_EQ(T.AddColumn(u"Name", ctString, 20, 0, u"", u""), 0);
    ASSERT_EQ(T.AddColumn(u"Note", ctMemo, 0, 0, u"", u""), 0);
    TCvxNamedDefs None;
    ASSERT_EQ(T.NewFile(Folder.FileSystem, None, None, None), 0) << Utf16ToUtf8(S.LastErrorMsg());
    T.Close();
  }

  int16_t Open(TCvxServices& S, const std::u16string& Key) {
    Table = std::make_unique<TCvxBaseTable>(&S);
    Table->SetFileName(File());
    Table->SetKey(Key);
    Table->SetRights(kAllRights);
    int16_t R = Table->Open(false);
    if (R == 0) R = Table->Setup(false);
    if (R != 0) Table.reset();
    return R;
  }
  std::string Error() { return Utf16ToUtf8(Session.LastErrorMsg()); }

  // Every record updated to a new name and memo, without an end.
  bool UpdateAll(TCvxServices& S) {
    S.SetIsolationLevel(tilReadCommited);
    for (int32_t RecNo = Table->GetFirstRecordNo(); RecNo > 0; RecNo = Table->GetNextRecordNo(RecNo)) {
      std::vector<uint8_t> Old(static_cast<size_t>(Table->RecordSize()));
      if (Table->ReadRecord(RecNo, Old.data()) < 0) return false;
      std::vector<uint8_t> New = Old;
      Table->SetAnsiString(New.data(), 2, Name(RecNo, "B"), false);
      if (Table->ReplaceRecord(New.data(), Old.data(), {{3, Memo(RecNo, "B"), u""}}, RecNo) < 0) return false;
    }
    S.SetIsolationLevel(tilNone);
    return true;
  }

  // Runs Body in a child process on DataFs; Ready is called once the child
  // reported, then the child is killed.
  void KillAfter(TkqFileSystem& DataFs, const std::function<bool(TCvxServices&)>& Body,
                 const std::function<void()>& Ready) {
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    const pid_t Child = ::fork();
    if (Child == 0) {
      ::close(Pipe[0]);
      TCvxServices& S = F.NewSession(7);
      S.SetDataFileSystem(&DataFs);
      S.SetOSFileSystem(&DataFs);
      const char Done = Open(S, C().Key) == 0 && Body(S) ? 'y' : 'n';
      if (::write(Pipe[1], &Done, 1) != 1) _exit(1);
      for (;;) ::pause();
    }
    ::close(Pipe[1]);
    char Done = 0;
    EXPECT_EQ(::read(Pipe[0], &Done, 1), 1);
    EXPECT_EQ(Done, 'y');
    Ready();
    ::kill(Child, SIGKILL);
    ::waitpid(Child, nullptr, 0);
    ::close(Pipe[0]);
  }

  // After the kill: no plaintext; a wrong and a missing pass phrase are
  // refused and leave the log as it is; the key gives the committed records.
  void CheckAfterKill() {
    EXPECT_EQ(Leaks(), std::vector<std::string>{});
    ASSERT_TRUE(fs::exists(LogPath()));
    const std::vector<uint8_t> Log = FileBytes(LogPath());
    for (const std::u16string& Wrong : {std::u16string(u"Titkos jelsző"), std::u16string(u"JELSZO;4712"),
                                        std::u16string()}) {
      TCvxServices& S = F.NewSession();
      EXPECT_LT(Open(S, Wrong), 0);
      EXPECT_EQ(S.LastErrorCode(), kErrCredentials) << Utf16ToUtf8(S.LastErrorMsg());
      EXPECT_EQ(FileBytes(LogPath()), Log);
    }
    TCvxServices& S = F.NewSession();
    ASSERT_EQ(Open(S, C().Key), 0) << Utf16ToUtf8(S.LastErrorMsg());
    EXPECT_FALSE(fs::exists(LogPath()));
    ASSERT_EQ(Table->RecordCount(), kRecords);
    for (int32_t RecNo = Table->GetFirstRecordNo(); RecNo > 0; RecNo = Table->GetNextRecordNo(RecNo)) {
      std::string Note = NoteOf(*Table, RecNo);
      std::erase(Note, '\0');
      EXPECT_EQ(NameOf(*Table, RecNo), Name(RecNo, "A"));
      EXPECT_EQ(Note, Memo(RecNo, "A")) << "record " << RecNo;
    }
    Table.reset();
    EXPECT_EQ(Leaks(), std::vector<std::string>{});
  }

  TTableFolder F;
  TCvxServices& Session = F.NewSession();
  std::unique_ptr<TCvxBaseTable> Table;
};

}  // namespace

// A writer killed while its transaction runs, its log in the file with the
// old names and memos.
TEST_P(CipherLogTest, KilledWriterOfAnOpenTransactionLeavesNoPlaintext) {
  EXPECT_EQ(Leaks(), std::vector<std::string>{});
  KillAfter(F.FileSystem, [&](TCvxServices& S) { return UpdateAll(S); },
            [&] {
              EXPECT_GT(fs::file_size(LogPath()), size_t{1} << 20);
              EXPECT_EQ(Leaks(), std::vector<std::string>{});
            });
  CheckAfterKill();
}

// A commit whose memo file refuses every write after the data file was
// written leaves an armed log, which the killed writer could not roll back;
// the next session replays it with the key.
TEST_P(CipherLogTest, KilledWriterOfAFailedCommitLeavesAnEncipheredLogToReplay) {
  TFaultFileSystem Faulty(F.Temp.Dir());
  KillAfter(Faulty,
            [&](TCvxServices& S) {
              if (!UpdateAll(S)) return false;
              Faulty.FailChangeOf(CvxFileExt(TCvxFileKind::Memo, C().Level), 1, 112, true);
              return Table->CommitModifications() < 0;
            },
            [] {});
  const std::vector<uint8_t> Log = FileBytes(LogPath());
  ASSERT_GE(Log.size(), 4u);
  EXPECT_EQ(TkqMemory::ReadInt32(Log.data(), 0), static_cast<int32_t>(CVX_REDO_LOG_MAGIC_ENCIPHERED));

  // Beside a table of the same shape under another key, whose own check
  // lets the key pass, the log is refused all the same and stays.
  TTableFolder Other;
  TCvxServices& S = Other.NewSession();
  const std::u16string OtherKey = std::u16string(C().Key) + u"2";
  NewTable(Other, S, OtherKey);
  fs::copy_file(LogPath(), Other.Path / LogPath().filename());
  EXPECT_LT(Open(S, OtherKey), 0);
  EXPECT_EQ(S.LastErrorCode(), kErrCredentials) << Utf16ToUtf8(S.LastErrorMsg());
  EXPECT_EQ(FileBytes(Other.Path / LogPath().filename()), Log);
  Table.reset();

  CheckAfterKill();
}

INSTANTIATE_TEST_SUITE_P(Ciphers, CipherLogTest, ::testing::ValuesIn(kCiphers),
                         [](const ::testing::TestParamInfo<TCipher>& I) {
                           std::string S = I.param.Label;
                           std::replace(S.begin(), S.end(), ' ', '_');
                           return S;
                         });
