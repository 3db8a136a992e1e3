// A large memo or blob value through the flat interface: written whole with
// CvxTableSetBlob, then read back whole into the caller's buffer with
// CvxTablePerformGetBlob, in a process of its own whose peak resident memory
// is measured around the read and around the write. Neither holds a copy of
// the value: beyond the caller's buffer each may add only the session's page
// cache and a bounded number of pages, whatever the value's size.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/access/tests/CvxFlatApiTestUtil.h"

namespace {

using namespace CvxFlatApiTest;

constexpr int32_t kValueSize = 32 << 20;
constexpr int32_t kCacheKb = 1024;
// The pages of the block files, the unit the value is read in.
constexpr long kPieceKb = 8;
// What the read may add beyond the caller's buffer: the page cache and 64 pieces.
constexpr long kReadBoundKb = kCacheKb + 64 * kPieceKb;

long PeakKb() {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  return Usage.ru_maxrss;
}

// Byte I of the value: text with a CR LF every 97 bytes, which a memo stores
// as one CR and reads back as the pair.
char ValueByte(size_t I) {
  const size_t InLine = I % 97;
  if (InLine == 95) return '\r';
  if (InLine == 96) return '\n';
  return static_cast<char>('a' + (I / 97 + InLine) % 26);
}

// Runs Work in a child process that has not touched the engine; its exit
// code (0 on success).
int RunInChild(const std::function<int()>& Work) {
  const pid_t Pid = fork();
  if (Pid == 0) _exit(Work());
  int Status = 0;
  waitpid(Pid, &Status, 0);
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 100;
}

// Runs Work in a child as RunInChild does; the value Work hands to Report
// (once, while it goes on) comes back in Reported, -1 if none came. Gives
// the child's exit code.
int RunInChildReporting(const std::function<int(const std::function<bool(long)>& Report)>& Work, long& Reported) {
  Reported = -1;
  int Pipe[2];
  if (pipe(Pipe) != 0) return 101;
  const int Code = RunInChild([&] {
    return Work([&](long Value) { return write(Pipe[1], &Value, sizeof Value) == sizeof Value; });
  });
  close(Pipe[1]);
  if (read(Pipe[0], &Reported, sizeof Reported) != static_cast<ssize_t>(sizeof Reported)) Reported = -1;
  close(Pipe[0]);
  return Code;
}

struct TCase {
  const char* Name;
  int16_t Type;  // 7 memo, 11 blob
};
void PrintTo(const TCase& C, std::ostream* Out) { *Out << C.Name; }

class FlatApiLargeValueTest : public ::testing::TestWithParam<TCase> {
 protected:
  int16_t OpenTable(int16_t& Sess, bool Create) {
    Sess = CvxCreateSession(u"");
    const std::u16string Db = U((Folder / "db").string());
    if (Create && CvxSessCreateDatabase(Sess, 0, Db.c_str(), 0, 0, u"") < 0) return -1;
    if (CvxSessOpenDb(Sess, Db.c_str(), u"", u"", kCacheKb, 0) < 0) return -1;
    if (Create) {
      std::vector<TCvxFieldSpec> F = {Field(u"Id", 9), Field(u"Value", GetParam().Type)};
      TCvxTableInfo T = Info(u"big");
      if (CvxSessCreateTable(Sess, &T, u"", F.data(), 2, nullptr, 0, nullptr, 0, nullptr, 0) < 0) return -1;
    }
    const int16_t R = CvxSessOpenTable(Sess, u"big", u"", 15, 0, 0);
    return R > 0 ? CvxTableCreate(R, u"big") : -1;
  }

  TTempFolder Folder{"cvxbig"};
};

TEST_P(FlatApiLargeValueTest, ReadBackWholeHoldsNoCopyOfTheValue) {
  ASSERT_EQ(RunInChild([&] {
              std::vector<char> Value(kValueSize);
              for (size_t I = 0; I < Value.size(); ++I) Value[I] = ValueByte(I);
              int16_t Sess = 0;
              const int16_t C = OpenTable(Sess, true);
              if (C <= 0 || CvxTableAppend(C) < 0) return 1;
              if (CvxTableSetBlob(C, 2, Value.data(), kValueSize) < 0 || CvxTableAppendConfirm(C) < 0) return 2;
              CvxSessDelete(Sess);
              return 0;
            }),
            0);
  // A blob hands its first two bytes apart as its type.
  const int32_t Offset = GetParam().Type == 11 ? 2 : 0;
  long Added = -1;
  const int Code = RunInChildReporting([&](const auto& Report) {
    int16_t Sess = 0;
    const int16_t C = OpenTable(Sess, false);
    if (C <= 0 || CvxTableFirst(C) != 1) return 1;
    std::vector<char> Back(kValueSize);
    std::memset(Back.data(), 0, Back.size());
    const long Before = PeakKb();
    int16_t Type = 0;
    if (CvxTableInitGetBlob(C, 2, -1, &Type) != kValueSize - Offset) return 2;
    if (CvxTablePerformGetBlob(C, Back.data() + Offset, kValueSize - Offset) != 0) return 3;
    const long Grown = PeakKb() - Before;
    if (!Report(Grown)) return 4;
    for (size_t I = Offset; I < Back.size(); ++I)
      if (Back[I] != ValueByte(I)) return 5;
    if (Offset && Type != static_cast<int16_t>(ValueByte(0) | (ValueByte(1) << 8))) return 6;
    CvxSessDelete(Sess);
    return 0;
  }, Added);
  EXPECT_GE(Added, 0) << "no measurement came from the child";
  EXPECT_EQ(Code, 0);
  EXPECT_LE(Added, kReadBoundKb) << "the read held " << Added << " KB beside a value of " << (kValueSize >> 10)
                                 << " KB";
}

INSTANTIATE_TEST_SUITE_P(Kinds, FlatApiLargeValueTest, ::testing::Values(TCase{"Memo", 7}, TCase{"Blob", 11}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------
// Writing: a large value waits for its post in a temporary file of the
// private folder, enciphered for an enciphered table, and is copied from
// there into the table in pieces.

// What the write may add beyond the caller's buffer: the page cache and 192
// pieces (the temporary file's unit and its cipher copy, the piece the post
// reads from it, the pages of the table's files beyond the cache, and the
// commit's own buffers, which vary a little from run to run). A copy of the
// value would be 32 MiB.
constexpr long kWriteBoundKb = kCacheKb + 192 * kPieceKb;
constexpr int32_t kSmallerValue = 1 << 20;
constexpr uint8_t kBlowfish = 5;

struct TWriteCase {
  const char* Name;
  int16_t Type;  // 7 memo, 11 blob
  uint8_t Method;  // 0 plain
};
void PrintTo(const TWriteCase& C, std::ostream* Out) { *Out << C.Name; }

// Byte I of a value of pattern P, never 0 or 26.
std::vector<char> Pattern(size_t Size, size_t P) {
  std::vector<char> V(Size);
  for (size_t I = 0; I < Size; ++I) V[I] = ValueByte(I + P);
  return V;
}

class FlatApiLargeWriteTest : public ::testing::TestWithParam<TWriteCase> {
 protected:
  // The private folder is the test's own, so that only its files are seen.
  void SetUp() override {
    std::filesystem::create_directories(Folder / "run");
    std::filesystem::permissions(Folder / "run", std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (Folder / "run").c_str(), 1);
  }
  void TearDown() override {
    if (Saved) setenv("XDG_RUNTIME_DIR", Saved->c_str(), 1);
  }

  int16_t OpenTable(int16_t& Sess, bool Create) {
    Sess = CvxCreateSession(u"");
    const std::u16string Db = U((Folder / "db").string());
    if (Create && CvxSessCreateDatabase(Sess, 0, Db.c_str(), 0, 0, u"") < 0) return -1;
    if (CvxSessOpenDb(Sess, Db.c_str(), u"", u"", kCacheKb, 0) < 0) return -1;
    if (Create) {
      std::vector<TCvxFieldSpec> F = {Field(u"Id", 9), Field(u"Value", GetParam().Type)};
      TCvxTableInfo T = Info(u"big");
      T.EncryptionMethod = GetParam().Method;
      if (CvxSessCreateTable(Sess, &T, Key(), F.data(), 2, nullptr, 0, nullptr, 0, nullptr, 0) < 0) return -1;
    }
    const int16_t R = CvxSessOpenTable(Sess, u"big", Key(), 15, 0, 0);
    return R > 0 ? CvxTableCreate(R, u"big") : -1;
  }
  const char16_t* Key() const { return GetParam().Method ? u"big secret" : u""; }

  // The temporary value files of the private folder.
  std::vector<std::filesystem::path> ValueFiles() const {
    std::vector<std::filesystem::path> Files;
    for (const auto& E : std::filesystem::directory_iterator(Folder / "run" / "cvx"))
      if (E.path().filename().string().rfind("cvx-value-", 0) == 0) Files.push_back(E.path());
    return Files;
  }

  // The value of the table's first record, whole.
  std::vector<char> StoredValue(int16_t C) {
    const int32_t Offset = GetParam().Type == 11 ? 2 : 0;
    if (CvxTableFirst(C) != 1) return {};
    int16_t Type = 0;
    const int32_t Size = CvxTableInitGetBlob(C, 2, -1, &Type);
    if (Size < 0) return {};
    std::vector<char> Back(static_cast<size_t>(Size + Offset));
    if (Offset) {
      Back[0] = static_cast<char>(Type & 0xFF);
      Back[1] = static_cast<char>(Type >> 8);
    }
    if (Size > 0 && CvxTablePerformGetBlob(C, Back.data() + Offset, Size) != 0) return {};
    return Back;
  }

  int16_t SetValue(int16_t C, const std::vector<char>& V) {
    return CvxTableSetBlob(C, 2, V.data(), static_cast<int32_t>(V.size()));
  }

  TTempFolder Folder{"cvxbigw"};
  std::optional<std::string> Saved =
      getenv("XDG_RUNTIME_DIR") ? std::optional<std::string>(getenv("XDG_RUNTIME_DIR")) : std::nullopt;
};

// Whether the file's first 64 KB hold the bytes.
bool FileStartHolds(const std::filesystem::path& Path, const char* Needle, size_t Size) {
  std::ifstream In(Path, std::ios::binary);
  std::string Bytes(64 << 10, '\0');
  In.read(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  Bytes.resize(static_cast<size_t>(In.gcount()));
  return Bytes.find(std::string_view(Needle, Size)) != std::string::npos;
}

TEST_P(FlatApiLargeWriteTest, WriteHoldsNoCopyOfTheValueAndNoClearTextOfAnEncipheredOne) {
  long Added = -1;
  const int Code = RunInChildReporting([&](const auto& Report) {
    const std::vector<char> Value = Pattern(kValueSize, 0);
    int16_t Sess = 0;
    const int16_t C = OpenTable(Sess, true);
    if (C <= 0 || CvxTableAppend(C) < 0) return 1;
    const long Before = PeakKb();
    if (SetValue(C, Value) < 0) return 2;
    const auto Files = ValueFiles();
    if (Files.size() != 1) return 3;
    // A piece of the value appears in the file in clear only for a plain table.
    if (FileStartHolds(Files[0], Value.data() + 1000, 64) != (GetParam().Method == 0)) return 4;
    if (CvxTableAppendConfirm(C) < 0) return 5;
    const long Grown = PeakKb() - Before;
    if (!Report(Grown)) return 6;
    if (!ValueFiles().empty()) return 7;
    if (StoredValue(C) != Value) return 8;
    CvxSessDelete(Sess);
    return 0;
  }, Added);
  EXPECT_GE(Added, 0) << "no measurement came from the child";
  EXPECT_EQ(Code, 0);
  EXPECT_LE(Added, kWriteBoundKb) << "the write held " << Added << " KB beside a value of " << (kValueSize >> 10)
                                  << " KB";
}

// The old value is itself large, so that the log takes it and the rollback
// gives it back in pieces.
TEST_P(FlatApiLargeWriteTest, CancelAndRollbackLeaveTheOldValueAndNoFile) {
  const std::vector<char> Old = Pattern(kSmallerValue, 0);
  const std::vector<char> New = Pattern(kSmallerValue + 5000, 3);
  int16_t Sess = 0;
  const int16_t C = OpenTable(Sess, true);
  ASSERT_GT(C, 0);
  ASSERT_EQ(CvxTableAppend(C), 0);
  ASSERT_EQ(SetValue(C, Old), 0);
  ASSERT_EQ(CvxTableAppendConfirm(C), 0) << LastError(Sess);

  ASSERT_EQ(CvxTableFirst(C), 1);
  ASSERT_EQ(CvxTableEdit(C), 0);
  ASSERT_EQ(SetValue(C, New), 0);
  EXPECT_EQ(ValueFiles().size(), 1u);
  ASSERT_EQ(CvxTableEditCancel(C), 0);
  EXPECT_TRUE(ValueFiles().empty());
  EXPECT_TRUE(StoredValue(C) == Old) << "cancelled";

  ASSERT_EQ(CvxSessBeginTransaction(Sess), 0);
  ASSERT_EQ(CvxTableFirst(C), 1);
  ASSERT_EQ(CvxTableEdit(C), 0);
  ASSERT_EQ(SetValue(C, New), 0);
  ASSERT_EQ(CvxTableEditConfirm(C), 0) << LastError(Sess);
  EXPECT_TRUE(ValueFiles().empty());
  EXPECT_TRUE(StoredValue(C) == New) << "posted";
  ASSERT_EQ(CvxSessCancelTransaction(Sess), 0) << LastError(Sess);
  EXPECT_TRUE(StoredValue(C) == Old) << "rolled back";
  EXPECT_TRUE(ValueFiles().empty());
  CvxSessDelete(Sess);
}

// A writer that takes turns setting a large value, posting it in a
// transaction and rolling it back is killed: the first time while its value
// surely waits (a new session then must not take the living writer's file),
// then at random moments. The next session finds the old value and no file.
TEST_P(FlatApiLargeWriteTest, AKilledWriterLeavesTheTableAsItWasAndTheNextStartClearsItsFile) {
  const std::vector<char> Old = Pattern(kSmallerValue, 0);
  {
    int16_t Sess = 0;
    const int16_t C = OpenTable(Sess, true);
    ASSERT_GT(C, 0);
    ASSERT_EQ(CvxTableAppend(C), 0);
    ASSERT_EQ(SetValue(C, Old), 0);
    ASSERT_EQ(CvxTableAppendConfirm(C), 0) << LastError(Sess);
    CvxSessDelete(Sess);
  }
  std::mt19937 Random(std::random_device{}());
  for (int Run = 0; Run < 6; ++Run) {
    int Pipe[2];
    ASSERT_EQ(pipe(Pipe), 0);
    const pid_t Pid = fork();
    if (Pid == 0) {
      int16_t Sess = 0;
      const int16_t C = OpenTable(Sess, false);
      const std::vector<char> New = Pattern(kSmallerValue + 777, 5);
      for (bool First = true;; First = false) {
        if (C <= 0 || CvxSessBeginTransaction(Sess) < 0 || CvxTableFirst(C) != 1 || CvxTableEdit(C) < 0 ||
            SetValue(C, New) < 0)
          _exit(1);
        if (First && write(Pipe[1], "p", 1) != 1) _exit(2);
        if (Run == 0) pause();
        if (CvxTableEditConfirm(C) < 0 || CvxSessCancelTransaction(Sess) < 0) _exit(3);
      }
    }
    close(Pipe[1]);
    char Byte = 0;
    ASSERT_EQ(read(Pipe[0], &Byte, 1), 1);
    close(Pipe[0]);
    if (Run == 0) {
      EXPECT_EQ(ValueFiles().size(), 1u);
      CvxSessDelete(CvxCreateSession(u""));
      EXPECT_EQ(ValueFiles().size(), 1u) << "a living writer's file was taken";
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(Random() % 40000));
    }
    kill(Pid, SIGKILL);
    int Status = 0;
    waitpid(Pid, &Status, 0);
    ASSERT_TRUE(WIFSIGNALED(Status)) << "run " << Run << ": the writer ended by itself, code " << WEXITSTATUS(Status);
    int16_t Sess = 0;
    const int16_t C = OpenTable(Sess, false);
    ASSERT_GT(C, 0) << "run " << Run << ": " << LastError(Sess);
    EXPECT_TRUE(ValueFiles().empty()) << "run " << Run;
    EXPECT_TRUE(StoredValue(C) == Old) << "run " << Run;
    CvxSessDelete(Sess);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FlatApiLargeWriteTest,
                         ::testing::Values(TWriteCase{"Memo", 7, 0}, TWriteCase{"Blob", 11, 0},
                                           TWriteCase{"EncipheredMemo", 7, kBlowfish},
                                           TWriteCase{"EncipheredBlob", 11, kBlowfish}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
