// The redo log of an enciphered table: its record images and old values
// are enciphered with the table's encryption object, it reads back only
// with that object, and a log written for a table without a cipher keeps
// its plain form.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "CvxLocks.h"
#include "CvxLocksFixture.h"
#include "engine/foundation/kqMemory.h"
#include "kqCrypt.h"

using namespace cvxlocks_test;

namespace {

constexpr int32_t kRecordSize = 24;
const std::string kMarker = "MARKERTEXT";

// Every cipher the engine enciphers records with.
struct TCipher {
  const char* Label;
  TkqEncryptionMethod Method;
  const char16_t* Key;
};
const TCipher kCiphers[] = {{"Rijndael", emRijndael, u"Geheim jelszó"},
                            {"Blowfish", emBlowfish, u"Geheim jelszó"},
                            {"fast", emFast, u"Geheim jelszó"},
                            {"classic", emClassic1, u"JELSZO;4711"}};

std::unique_ptr<TCvxEncryption> Encryption(TkqEncryptionMethod Method, const std::u16string& Key) {
  TkqCryptor Cryptor;
  Cryptor.SetEncryptionMethod(Method);
  Cryptor.SetKey(Key);
  return Cryptor.CreateEncryption();
}

bool Holds(const TBytes& Bytes, const std::string& Text) {
  return std::search(Bytes.begin(), Bytes.end(), Text.begin(), Text.end()) != Bytes.end();
}

// A record image and old values that all carry the marker; the long value
// spans several cipher units and more than the fast cipher's 65535 bytes.
std::string Image(char Fill) { return (kMarker + std::string(kRecordSize, Fill)).substr(0, kRecordSize); }
const std::string kLongValue = [] {
  std::string S;
  while (S.size() < 70000) S += kMarker + std::to_string(S.size());
  return S;
}();

class RedoLogCipherTest : public LockFileFixture {
 protected:
  std::unique_ptr<TCvxRedoLog> Log(TCvxEncryption* E) {
    return std::make_unique<TCvxRedoLog>(osfs, u"t", 6, false, kRecordSize, E);
  }
  fs::path LogFile() const { return root / "t.cvxr"; }

  void WriteLog(TCvxRedoLog& Log) {
    ASSERT_EQ(Log.NewFile(), 0);
    ASSERT_EQ(Log.LogInsert(3), 0);
    const TCvxBlobDataList Old = {{1, kMarker + " memo", u""}, {2, "", u"MARKERTEXT ő"}};
    ASSERT_EQ(Log.LogUpdate(3, Image('u').data(), Old), 0);
    ASSERT_EQ(Log.LogDelete(2, Image('d').data(), TCvxBlobDataList{{1, kLongValue, u""}, {2, "", u""}}), 0);
    ASSERT_EQ(Log.Arm(), 0);
  }
  // The log as WriteLog wrote it reads back through a new object with E.
  void ExpectReadsBack(TCvxEncryption* E) {
    auto reopened = Log(E);
    ASSERT_EQ(reopened->Open(), 0);
    EXPECT_EQ(DescribeActions(*reopened), Expected());
  }
  static std::string Expected() {
    return "D2[1:" + kLongValue + ",2:] U3[1:" + kMarker + " memo,2:MARKERTEXT ő] I3[]";
  }
  // The wide value as it is stored: UTF-16LE.
  static std::string WideMarker() {
    std::string S;
    for (char C : kMarker) S += {C, '\0'};
    return S;
  }
};

}  // namespace

TEST_F(RedoLogCipherTest, EncipheredLogHoldsNoPlaintextAndReadsBackWithItsKey) {
  for (const TCipher& C : kCiphers) {
    SCOPED_TRACE(C.Label);
    fs::remove(LogFile());
    auto E = Encryption(C.Method, C.Key);
    ASSERT_TRUE(E);
    auto log = Log(E.get());
    WriteLog(*log);
    EXPECT_EQ(DescribeActions(*log), Expected());
    log.reset();

    const TBytes file = ReadBytes(LogFile());
    EXPECT_FALSE(Holds(file, kMarker));
    EXPECT_FALSE(Holds(file, WideMarker()));
    EXPECT_EQ(TkqMemory::ReadInt32(file.data(), 0), static_cast<int32_t>(CVX_REDO_LOG_MAGIC_ENCIPHERED));
    ExpectReadsBack(E.get());
  }
}

// A wrong key, another cipher or none: the log is refused and stays as it
// is, byte for byte.
TEST_F(RedoLogCipherTest, ALogThatTheKeyDoesNotReadIsKept) {
  auto Right = Encryption(emRijndael, u"Geheim jelszó");
  auto log = Log(Right.get());
  WriteLog(*log);
  log.reset();
  const TBytes written = ReadBytes(LogFile());

  auto WrongKey = Encryption(emRijndael, u"geheim jelszó");
  auto OtherCipher = Encryption(emBlowfish, u"Geheim jelszó");
  TCvxNoEncryption Plain;
  for (TCvxEncryption* E : {WrongKey.get(), OtherCipher.get(), static_cast<TCvxEncryption*>(&Plain),
                            static_cast<TCvxEncryption*>(nullptr)}) {
    EXPECT_EQ(Log(E)->Open(), CVX_REDO_LOG_WRONG_KEY);
    EXPECT_EQ(ReadBytes(LogFile()), written);
  }
  ExpectReadsBack(Right.get());
}

// A table without a cipher (or with one that leaves the data as it is)
// writes the plain form; a plain log left for an enciphered table is read
// as it stands.
TEST_F(RedoLogCipherTest, PlainLogsStayPlain) {
  TCvxNoEncryption Plain;
  for (TCvxEncryption* E : {static_cast<TCvxEncryption*>(nullptr), static_cast<TCvxEncryption*>(&Plain)}) {
    fs::remove(LogFile());
    auto log = Log(E);
    WriteLog(*log);
    log.reset();
    const TBytes file = ReadBytes(LogFile());
    EXPECT_EQ(TkqMemory::ReadInt32(file.data(), 0), static_cast<int32_t>(CVX_REDO_LOG_MAGIC));
    EXPECT_EQ(TkqMemory::ReadInt32(file.data(), 4), 0);
    EXPECT_TRUE(Holds(file, kMarker + " memo"));
  }
  auto Key = Encryption(emRijndael, u"Geheim jelszó");
  ExpectReadsBack(Key.get());
}

// A crash inside an entry of an enciphered log: the entries before it are
// read back, without the cut one.
TEST_F(RedoLogCipherTest, IncompleteLastEntryOfAnEncipheredLogIsCutOff) {
  auto E = Encryption(emRijndael, u"Geheim jelszó");
  {
    auto log = Log(E.get());
    ASSERT_EQ(log->NewFile(), 0);
    ASSERT_EQ(log->LogInsert(3), 0);
    ASSERT_EQ(log->LogUpdate(3, Image('u').data(), TCvxBlobDataList{{1, kMarker, u""}}), 0);
    ASSERT_EQ(log->Arm(), 0);
  }
  // The insert ends at 24 + 13, the update at 37 + 37, its value at 74 + 23.
  const TBytes whole = ReadBytes(LogFile());
  ASSERT_EQ(whole.size(), 97u);
  struct TCase {
    size_t Keep;
    int64_t End;
    const char* Actions;
  };
  for (const TCase& c : {TCase{96, 74, "U3[] I3[]"}, TCase{80, 74, "U3[] I3[]"}, TCase{40, 37, "I3[]"},
                         TCase{30, 24, ""}}) {
    SCOPED_TRACE(c.Keep);
    WriteBytes(LogFile(), TBytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(c.Keep)));
    auto log = Log(E.get());
    ASSERT_EQ(log->Open(), 0);
    EXPECT_EQ(DescribeActions(*log), c.Actions);
    log.reset();
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(LogFile())), c.End);
  }
}
