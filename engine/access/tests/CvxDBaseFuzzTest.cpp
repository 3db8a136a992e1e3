// The dBase reader under damaged input: thousands of mutations of valid
// table and memo files (bytes changed, header values pushed to their
// extremes, files cut or grown) must each open and read to the end or be
// refused with the table error, never crash, hang or read out of bounds.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "engine/access/exchange/CvxDBaseTable.h"
#include "testing/CvxDBaseTestFiles.h"
#include "engine/storage/kqFileSystem.h"

namespace {

constexpr int kRounds = 4000;

std::string Block(const std::string& Text, size_t Size, char Fill = '\x1A') {
  std::string B = Text;
  B.resize(Size, Fill);
  return B;
}

struct TSeed {
  std::string Table;
  std::string MemoName;  // empty: no memo file
  std::string Memo;
};

// Valid files of every variant the reader takes.
std::vector<TSeed> Seeds() {
  const std::vector<TDbfFieldSpec> Fields = {
      {"NAME", 'C', 6, 0}, {"WERT", 'N', 6, 2}, {"DATUM", 'D', 8, 0}, {"OK", 'L', 1, 0}, {"NOTIZ", 'M', 10, 0}};
  const std::vector<std::string> Rows = {" Anna    3.2520171231T         1", "*Bo     -0.50        ?         2",
                                         " Cy          19990101n          "};
  const std::string Dbt3 = Block(Le32(4), 512, '\0') + Block("Hallo", 512) + Block(std::string(600, 'x'), 1024);
  const std::string Dbt4 = Block(Le32(3), 512, '\0') +
                           Block(std::string("\xFF\xFF\x08\x00", 4) + Le32(4) + "Vier", 512, '\0') +
                           Block(std::string("\xFF\xFF\x08\x00", 4) + Le32(3) + "abc", 512, '\0');
  const std::string Fpt = Block(Be32(3) + Be16(0) + Be16(64), 64, '\0') + Block(Be32(1) + Be32(5) + "FoxPr", 64, '\0') +
                          Block(Be32(1) + Be32(70) + std::string(70, 'k'), 128, '\0');
  std::string Backlinked = DbfImage(0x03, {{"A", 'C', 3, 0}, {"B", 'L', 1, 0}}, {" abcT", "*defF"});
  Backlinked.insert(32 * 3 + 1, std::string(263, '\0'));
  Backlinked.replace(8, 2, Le16(32 * 2 + 33 + 263));
  return {
      {DbfImage(0x83, Fields, Rows), "t.dbt", Dbt3},
      {DbfImage(0x8B, Fields, Rows), "t.dbt", Dbt4},
      {DbfImage(0xF5, Fields, Rows), "t.fpt", Fpt},
      {DbfImage(0x03, {{"A", 'C', 3, 0}, {"N", 'N', 4, 1}, {"D", 'D', 8, 0}}, {" abc 1.520000229", " xyz-9.9        "}),
       "", ""},
      {Backlinked, "", ""},
  };
}

class TMutator {
 public:
  explicit TMutator(uint32_t Seed) : FRandom(Seed) {}

  void Mutate(std::string& Bytes) {
    const int Count = Pick(1, 4);
    for (int i = 0; i < Count && !Bytes.empty(); ++i) {
      switch (Pick(0, 5)) {
        case 0: Bytes[Pos(Bytes)] = static_cast<char>(Pick(0, 255)); break;
        case 1: {  // a header or descriptor byte pushed to an extreme
          const size_t At = std::min(Bytes.size() - 1, static_cast<size_t>(Pick(0, 32 * 6)));
          const char Extremes[] = {'\0', '\xFF', '\x7F', '\x80', '\x0D', '\x1A', '*', ' '};
          Bytes[At] = Extremes[Pick(0, 7)];
          break;
        }
        case 2: Bytes.resize(Pos(Bytes)); break;
        case 3: Bytes.insert(Pos(Bytes), std::string(static_cast<size_t>(Pick(1, 40)), static_cast<char>(Pick(0, 255)))); break;
        case 4: Bytes.erase(Pos(Bytes), static_cast<size_t>(Pick(1, 40))); break;
        default: {  // a 16- or 32-bit header field set to a random value
          const size_t At = static_cast<size_t>(Pick(0, 3)) * 2 + 4;
          if (At + 2 <= Bytes.size()) Bytes.replace(At, 2, Le16(static_cast<uint32_t>(Pick(0, 0xFFFF))));
          break;
        }
      }
    }
  }
  bool Chance(int Percent) { return Pick(1, 100) <= Percent; }

 private:
  int Pick(int Low, int High) { return std::uniform_int_distribution<int>(Low, High)(FRandom); }
  size_t Pos(const std::string& Bytes) { return static_cast<size_t>(Pick(0, static_cast<int>(Bytes.size()) - 1)); }
  std::mt19937 FRandom;
};

// Opens the file and reads every row and field; answers whether it opened.
bool ReadThrough(TkqFileSystem& FS, int& Rows) {
  TDBaseTable T(FS);
  T.SetTableName(u"t.dbf");
  try {
    T.Open();
  } catch (const ETable&) {
    return false;
  }
  for (int i = 0; i < T.ColumnCount(); ++i) T.GetColumnName(i);
  for (T.First(); !T.Eof(); T.Next()) {
    ++Rows;
    EXPECT_LE(T.Position(), T.Size());
    for (int i = 0; i < T.ColumnCount(); ++i) {
      try {
        T.GetFieldString(i);
      } catch (const ETable&) {
        // an invalid date: the damage is reported
      }
    }
  }
  return true;
}

TEST(DBaseFuzzTest, MutatedFilesOpenAndReadOrAreRefused) {
  TTempDir Dir(TTempMedium::Memory);  // thousands of files written afresh
  TkqOSFileSystem FS;
  FS.SetBaseDirectory(Dir.Dir());
  const std::vector<TSeed> All = Seeds();
  TMutator Mutator(20261219);
  int Opened = 0, Refused = 0, Rows = 0;
  for (int Round = 0; Round < kRounds; ++Round) {
    const TSeed& Seed = All[static_cast<size_t>(Round) % All.size()];
    std::string Table = Seed.Table, Memo = Seed.Memo;
    if (Memo.empty() || Mutator.Chance(70)) Mutator.Mutate(Table);
    if (!Memo.empty() && Mutator.Chance(50)) Mutator.Mutate(Memo);
    std::filesystem::remove(Dir.Path("t.dbt"));
    std::filesystem::remove(Dir.Path("t.fpt"));
    WriteTestFile(Dir.Path("t.dbf"), Table);
    if (!Seed.MemoName.empty()) WriteTestFile(Dir.Path(Seed.MemoName), Memo);
    SCOPED_TRACE(Round);
    try {
      (ReadThrough(FS, Rows) ? Opened : Refused)++;
    } catch (const ETable&) {
      ++Refused;  // records missing behind the header's count
    }
  }
  // Both roads are taken often, so the mutations reach past the header checks.
  EXPECT_GT(Opened, kRounds / 10);
  EXPECT_GT(Refused, kRounds / 10);
  EXPECT_GT(Rows, kRounds / 10);
}

}  // namespace
