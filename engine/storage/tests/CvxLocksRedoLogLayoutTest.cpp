// The redo log's bytes, entry by entry, against the layout written out by
// hand: record images and values of every length around the check's runs
// of 8, 16 and 64 bytes, narrow and wide, collected before Arm or written at
// once after it, plain or enciphered, with the content end and check that a
// commit record names the log by.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "CvxLocks.h"
#include "CvxLocksFixture.h"
#include "engine/foundation/kqMemory.h"
#include "engine/foundation/kqUtils.h"
#include "kqCrypt.h"

using namespace cvxlocks_test;

namespace {

constexpr int32_t kCipherUnit = 8192;

// The log as its layout gives it, built one entry at a time.
class TExpectedLog {
 public:
  explicit TExpectedLog(TCvxEncryption* Encryption) : FEncryption(Encryption) {
    // The magic, then in an enciphered log a fixed text enciphered.
    FBytes.assign(FEncryption ? CVX_REDO_LOG_ENCIPHERED_HEADER_SIZE : CVX_REDO_LOG_HEADER_SIZE, 0);
    if (FEncryption) {
      const std::string Text = "Cvx redo log key";
      std::copy(Text.begin(), Text.end(), FBytes.begin() + 4);
      FEncryption->EncryptBlock(FBytes.data() + 4, static_cast<int32_t>(Text.size()));
    }
  }

  // Kind (1 byte), number (int32), payload (enciphered in units of 8192
  // bytes), CRC-32 of the entry's position as 8 bytes and the bytes before
  // it, back link (int32: the entry's size without the link).
  void Entry(uint8_t Kind, int32_t Number, TBytes Payload) {
    if (FEncryption)
      for (size_t At = 0; At < Payload.size(); At += kCipherUnit)
        FEncryption->EncryptBlock(Payload.data() + At,
                                  static_cast<int32_t>(std::min<size_t>(kCipherUnit, Payload.size() - At)));
    const int64_t Start = static_cast<int64_t>(FBytes.size());
    TBytes Checked(8 + 5);
    TkqMemory::WriteInt64(Checked.data(), 0, Start);
    Checked[8] = Kind;
    TkqMemory::WriteInt32(Checked.data(), 9, Number);
    Checked.insert(Checked.end(), Payload.begin(), Payload.end());
    const uint32_t Check = Crc32(0, Checked.data(), Checked.size());
    FBytes.insert(FBytes.end(), Checked.begin() + 8, Checked.end());
    uint8_t Tail[8];
    TkqMemory::WriteInt32(Tail, 0, static_cast<int32_t>(Check));
    TkqMemory::WriteInt32(Tail, 4, static_cast<int32_t>(Checked.size() - 8 + 4));
    FBytes.insert(FBytes.end(), Tail, Tail + 8);
  }
  void Value(const TCvxBlobData& Blob) {
    if (Blob.WideData.empty()) {
      Entry(3, Blob.FieldNo, TBytes(Blob.AnsiData.begin(), Blob.AnsiData.end()));
      return;
    }
    TBytes Units;
    for (const char16_t C : Blob.WideData) Units.insert(Units.end(), {static_cast<uint8_t>(C), static_cast<uint8_t>(C >> 8)});
    Entry(4, Blob.FieldNo, Units);
  }
  // The file, armed or not (magic 0).
  TBytes File(bool Armed) const {
    TBytes Bytes = FBytes;
    const uint32_t Magic = !Armed ? 0 : FEncryption ? CVX_REDO_LOG_MAGIC_ENCIPHERED : CVX_REDO_LOG_MAGIC;
    TkqMemory::WriteInt32(Bytes.data(), 0, static_cast<int32_t>(Magic));
    return Bytes;
  }
  int64_t ContentEnd() const { return static_cast<int64_t>(FBytes.size()); }
  uint32_t ContentCheck() const {
    const size_t Header = FEncryption ? CVX_REDO_LOG_ENCIPHERED_HEADER_SIZE : CVX_REDO_LOG_HEADER_SIZE;
    return Crc32(0, FBytes.data() + Header, FBytes.size() - Header);
  }

 private:
  TCvxEncryption* FEncryption;
  TBytes FBytes;
};

// Lengths on both sides of the check's runs and of a cipher unit.
const size_t kLengths[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 50, 51, 55, 56, 59, 63, 64, 65, 127, 128, 129, 300, 8191, 8193};

std::string Bytes(size_t Length, int Seed) {
  std::string S(Length, '\0');
  for (size_t i = 0; i < Length; ++i) S[i] = static_cast<char>((i * 31 + static_cast<size_t>(Seed) * 7) & 0xFF);
  return S;
}

std::u16string Units(size_t Length, int Seed) {
  std::u16string S(Length, u'\0');
  for (size_t i = 0; i < Length; ++i) S[i] = static_cast<char16_t>(0x150 + (i * 13 + static_cast<size_t>(Seed)) % 600);
  return S;
}

std::unique_ptr<TCvxEncryption> FastCipher(const char16_t* Key = u"Geheim jelszó") {
  TkqCryptor Cryptor;
  Cryptor.SetEncryptionMethod(emFast);
  Cryptor.SetKey(Key);
  return Cryptor.CreateEncryption();
}

class RedoLogLayoutTest : public LockFileFixture, public ::testing::WithParamInterface<bool> {
 protected:
  fs::path LogFile() const { return root / "t.cvxr"; }
};

class RedoLogKeptTest : public LockFileFixture {
 protected:
  fs::path LogFile() const { return root / "t.cvxr"; }
};

}  // namespace

// Each record size takes every value length, first while the entries
// collect, then, after Arm, as each is written at once.
TEST_P(RedoLogLayoutTest, EveryEntryIsTheLayoutsBytes) {
  const bool Enciphered = GetParam();
  for (const int32_t RecordSize : {1, 4, 50, 51, 59, 60, 64, 300}) {
    SCOPED_TRACE(RecordSize);
    // Each object enciphers as the other: the cipher works block by block.
    const std::unique_ptr<TCvxEncryption> Cipher = Enciphered ? FastCipher() : nullptr;
    const std::unique_ptr<TCvxEncryption> Reference = Enciphered ? FastCipher() : nullptr;
    TCvxRedoLog Log(osfs, u"t", 6, false, RecordSize, Cipher.get());
    TExpectedLog Expected(Reference.get());
    ASSERT_EQ(Log.NewFile(), 0);
    int32_t RecNo = 1;
    for (const bool Armed : {false, true}) {
      if (Armed) {
        ASSERT_EQ(Log.Arm(), 0);
        EXPECT_EQ(ReadBytes(LogFile()), Expected.File(true));
      }
      for (const size_t Length : kLengths) {
        const std::string Image = Bytes(static_cast<size_t>(RecordSize), RecNo);
        const TCvxBlobDataList Values = {{1, Bytes(Length, RecNo), u""},
                                         {0, "unused", u""},
                                         {3, "", Units(Length / 2, RecNo)}};
        ASSERT_EQ(Log.LogInsert(RecNo), 0);
        Expected.Entry(0, RecNo, {});
        ASSERT_EQ(RecNo % 2 ? Log.LogUpdate(RecNo, Image.data(), Values) : Log.LogDelete(RecNo, Image.data(), Values), 0);
        Expected.Entry(RecNo % 2 ? 1 : 2, RecNo, TBytes(Image.begin(), Image.end()));
        for (const TCvxBlobData& Value : Values)
          if (Value.FieldNo > 0) Expected.Value(Value);
        ++RecNo;
      }
      ASSERT_EQ(Log.WriteEntries(), 0);
      EXPECT_EQ(ReadBytes(LogFile()), Expected.File(Armed));
      EXPECT_EQ(Log.ContentEnd(), Expected.ContentEnd());
      EXPECT_EQ(Log.ContentCheck(), Expected.ContentCheck());
    }
    std::string Stamp;
    ASSERT_EQ(Log.End(Stamp), 0);
  }
}

// A log that End kept is taken up by the next log of the table, which
// leaves its header as it is only where that is its own: under another
// encryption the header is written anew (the file goes where a longer one
// was there before), and a file that another handle wrote or that took the name
// meanwhile is never taken up. Either way the next log's file is its layout
// and reads back.
TEST_F(RedoLogKeptTest, AKeptLogHoldsTheHeaderOfTheNextLogsEncryption) {
  enum TBetween { bNothing, bRewritten, bReplaced };
  struct TCase {
    const char* Label;
    const char16_t* Before;  // the keys, nil for none
    const char16_t* After;
    TBetween Between;
    bool Kept;
  };
  const TCase Cases[] = {
      {"plain", nullptr, nullptr, bNothing, true},
      {"enciphered", u"one", u"one", bNothing, true},
      {"another key", u"one", u"two", bNothing, true},
      {"enciphered, then plain", u"one", nullptr, bNothing, false},
      {"plain, then enciphered", nullptr, u"one", bNothing, true},
      {"written by another handle", u"one", u"one", bRewritten, false},
      {"another file of the name", nullptr, nullptr, bReplaced, false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Label);
    std::error_code Ignored;
    fs::remove(LogFile(), Ignored);
    const std::unique_ptr<TCvxEncryption> Before = Case.Before ? FastCipher(Case.Before) : nullptr;
    std::string Stamp;
    {
      TCvxRedoLog Earlier(osfs, u"t", 6, false, 4, Before.get());
      ASSERT_EQ(Earlier.NewFile(), 0);
      ASSERT_EQ(Earlier.LogDelete(1, "ABCD", {}), 0);
      ASSERT_EQ(Earlier.Arm(), 0);
      ASSERT_EQ(Earlier.End(Stamp), 0);
    }
    const TBytes Left = ReadBytes(LogFile());
    if (Case.Between == bRewritten) {
      // A byte more, as a writer's entry would leave.
      TBytes Longer = Left;
      Longer.push_back(0x5A);
      WriteBytes(LogFile(), Longer);
    } else if (Case.Between == bReplaced) {
      // Made before the kept one goes, so that it takes another inode.
      WriteBytes(root / "other", Left);
      fs::rename(root / "other", LogFile());
    }
    const std::unique_ptr<TCvxEncryption> After = Case.After ? FastCipher(Case.After) : nullptr;
    const std::unique_ptr<TCvxEncryption> Reference = Case.After ? FastCipher(Case.After) : nullptr;
    TExpectedLog Expected(Reference.get());
    TCvxRedoLog Later(osfs, u"t", 6, false, 4, After.get());
    bool Kept = !Case.Kept;
    ASSERT_EQ(Later.NewFile(Stamp, Kept), 0);
    EXPECT_EQ(Kept, Case.Kept);
    EXPECT_EQ(ReadBytes(LogFile()), Expected.File(false));
    ASSERT_EQ(Later.LogInsert(7), 0);
    Expected.Entry(0, 7, {});
    ASSERT_EQ(Later.Arm(), 0);
    EXPECT_EQ(ReadBytes(LogFile()), Expected.File(true));
    Later.Close();
    const std::unique_ptr<TCvxEncryption> Reader = Case.After ? FastCipher(Case.After) : nullptr;
    TCvxRedoLog Reopened(osfs, u"t", 6, false, 4, Reader.get());
    ASSERT_EQ(Reopened.Open(), 0);
    ASSERT_TRUE(Reopened.ReadPriorAction());
    EXPECT_EQ(Reopened.LastActionKind(), takInsert);
    EXPECT_EQ(Reopened.LastActionRecordNo(), 7);
    EXPECT_FALSE(Reopened.ReadPriorAction());
    Reopened.Erase();
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndEnciphered, RedoLogLayoutTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& Info) { return Info.param ? "Enciphered" : "Plain"; });
