// A large memo or blob value through the flat interface: written whole with
// CvxTableSetBlob, then read back whole into the caller's buffer with
// CvxTablePerformGetBlob, in a process of its own whose peak resident memory
// is measured around the read. The read holds no copy of the value: beyond
// the caller's buffer it may add only the session's page cache and a bounded
// number of pages, whatever the value's size.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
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
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  const int Code = RunInChild([&] {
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
    if (write(Pipe[1], &Grown, sizeof Grown) != sizeof Grown) return 4;
    for (size_t I = Offset; I < Back.size(); ++I)
      if (Back[I] != ValueByte(I)) return 5;
    if (Offset && Type != static_cast<int16_t>(ValueByte(0) | (ValueByte(1) << 8))) return 6;
    CvxSessDelete(Sess);
    return 0;
  });
  close(Pipe[1]);
  EXPECT_EQ(read(Pipe[0], &Added, sizeof Added), static_cast<ssize_t>(sizeof Added));
  close(Pipe[0]);
  EXPECT_EQ(Code, 0);
  EXPECT_LE(Added, kReadBoundKb) << "the read held " << Added << " KB beside a value of " << (kValueSize >> 10)
                                 << " KB";
}

INSTANTIATE_TEST_SUITE_P(Kinds, FlatApiLargeValueTest, ::testing::Values(TCase{"Memo", 7}, TCase{"Blob", 11}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
