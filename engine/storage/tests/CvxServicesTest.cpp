/*
 * Checks TCvxServices, a session object that keeps the last error, writes a levelled log with
 * numbered generations, creates expression and encryption objects, picks file systems and passes
 * catalog lookups to callbacks. The fixture points it at a temporary folder and a fixed station
 * id, so log files land where LogPath looks for them. Log tests share one path: a level above 0
 * opens generation 1, LogMessage adds lines, level 0 closes the file and LogMessages reads it
 * back. Error tests rely on setters returning the negated code while LastErrorCode holds the
 * positive one.
 */
#include "CvxServices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/foundation/CvxDateTime.h"
#include "testing/CvxFakeExpressions.h"
#include "engine/storage/kqCrypt.h"
#include "engine/storage/kqFileSystem.h"
#include "platform/os/OsTempDir.h"
#include "platform/rtl/Unicode.h"
#include "testing/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// A services object whose private directory is a fresh folder of its own.
class CvxServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = FTemp.Path();
    // Both settings must come before any test switches the log on, since the log file's folder and
    // name are built from them.
    S.SetPrivateDir(Utf8ToUtf16(Dir.string()));
    S.SetStationId(123456);
  }
  // Closes a log that a test left open, while its folder still exists.
  void TearDown() override {
    S.SetLogLevel(0);
  }
  // The number in the name has to match the station id from SetUp. Generations are padded to two
  // digits, so 1 gives CvxLog123456_01.txt.
  fs::path LogPath(int Generation) const {
    char Name[64];
    std::snprintf(Name, sizeof Name, "CvxLog123456_%02d.txt", Generation);
    return Dir / Name;
  }
  // Binary mode keeps the CR LF pairs that LogMessages and the code page test look for. A file
  // that cannot be opened gives an empty text.
  std::string LogText(int Generation = 1) const {
    std::ifstream In(LogPath(Generation), std::ios::binary);
    std::stringstream Text;
    Text << In.rdbuf();
    return Text.str();
  }
  // The lines of a log file as level|subsystem|message, after checking that
  // each starts with a date and time (longer than its field of 12, so
  // written whole) and ends with CR LF.
  std::vector<std::string> LogMessages(int Generation = 1) const {
    std::vector<std::string> Out;
    std::istringstream In(LogText(Generation));
    for (std::string Line; std::getline(In, Line);) {
      // getline removes only the LF, so the CR is still the last character here.
      EXPECT_EQ(Line.back(), '\r');
      // Finds the second space, which ends the date and time because the first one separates the
      // two.
      const size_t Stamp = Line.find(' ', Line.find(' ') + 1);
      TCvxTimeStamp When;
      EXPECT_EQ(StrToTimeStamp(Utf8ToUtf16(Line.substr(0, Stamp)), When), 0) << Line;
      // After the stamp come a level field of 2, a subsystem field of 20 and the message. The 23
      // taken off is those 22 plus the CR: with Stamp at 19 and the message "written" the line has
      // 49 characters, and 49 - 19 - 23 leaves 7.
      Out.push_back(Line.substr(Stamp, 2) + "|" + Line.substr(Stamp + 2, 20) + "|" +
                    Line.substr(Stamp + 22, Line.size() - Stamp - 23));
    }
    return Out;
  }

  // Declared before S so that it is destroyed after it: the folder outlives the session that
  // writes into it.
  TTempFolder FTemp{"cvxservices"};
  fs::path Dir;
  TCvxServices S{7};
};

}  // namespace

TEST_F(CvxServicesTest, Defaults) {
  // A session of its own, because SetUp has already changed the directory and station id of S.
  TCvxServices D(3);
  EXPECT_EQ(D.SessionHdl(), 3);
  EXPECT_EQ(D.DecimalChar(), u',');
  EXPECT_TRUE(D.AutoCreateIndexes());
  EXPECT_EQ(D.AutoCreateIndexesOption(), tifoCreate);
  D.SetAutoCreateIndexes(false);
  // The boolean is translated to an option value: tifoCreate when set, 0 when cleared.
  EXPECT_EQ(D.AutoCreateIndexesOption(), 0);
  EXPECT_EQ(D.IsolationLevel(), tilNone);
  EXPECT_EQ(D.LockingTimeout(), 0);
  EXPECT_TRUE(D.DoRead());
  EXPECT_EQ(D.DefBlobBlockSize, 512);
  EXPECT_EQ(D.DefIndPageSize, 4096);
  EXPECT_EQ(D.LogLevel(), 0);
  EXPECT_EQ(D.LastErrorCode(), 0);
  EXPECT_EQ(D.DataFileSystem(), nullptr);
  EXPECT_EQ(D.LockFileSystem(), nullptr);
  EXPECT_EQ(D.OSFileSystem(), nullptr);
  EXPECT_EQ(D.PrivateDir(), Utf8ToUtf16(OsPrivateDirectory()));
  D.Sorter().InitSort();  // the sorter parks its state on the session's stack
  EXPECT_GT(D.Stack().StackGetTopSize(), 0);
  D.Sorter().ExitSort();
  // ExitSort must release what InitSort pushed, which leaves the stack without a current position.
  EXPECT_EQ(D.Stack().GetStackPosition(), nullptr);
}

TEST_F(CvxServicesTest, PrivateDirIsThisUsersAndEndsWithADelimiter) {
  S.SetPrivateDir(u"");
  const std::u16string Dir16 = S.PrivateDir();
  ASSERT_FALSE(Dir16.empty());
  EXPECT_EQ(Dir16.back(), u'/');
  const fs::perms P = fs::status(Utf16ToUtf8(Dir16)).permissions();
  // Masks out the owner's bits, so a single permission left for group or others fails the check.
  EXPECT_EQ(P & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  S.SetPrivateDir(u"/data/x");
  EXPECT_EQ(S.PrivateDir(), u"/data/x/");
  // A trailing backslash already counts as a delimiter, so no slash is added.
  S.SetPrivateDir(u"C:\\data\\");
  EXPECT_EQ(S.PrivateDir(), u"C:\\data\\");
}

TEST_F(CvxServicesTest, LastErrorTexts) {
  EXPECT_EQ(S.SetLastError(88, u"Datas"), -88);
  EXPECT_EQ(S.LastErrorCode(), 88);
  EXPECT_EQ(S.LastErrorMsg(), u"Table \"Datas\" not found");
  EXPECT_EQ(S.SetLastError(56, TkqFormatArgs{u"a", u"b"}), -56);
  EXPECT_EQ(S.LastErrorMsg(), u"\"a\" expected but \"b\" found");
  // The text for 56 has two placeholders but gets one argument. Instead of a half-filled message,
  // the raw template is stored behind a prefix.
  EXPECT_EQ(S.SetLastError(56, u"a"), -56);
  EXPECT_EQ(S.LastErrorMsg(), u"Invalid error message: \"%s\" expected but \"%s\" found");
  EXPECT_EQ(S.SetLastError(ECvxEngine(37, u"f.dat")), -37);
  EXPECT_EQ(S.LastErrorMsg(), u"File not found or access denied: \"f.dat\"");
}

// Code 9999 never replaces a stored error. The setters return the negated stored code if there is
// one, here -88, and -9999 otherwise, so the caller always sees a negative result.
TEST_F(CvxServicesTest, InternalErrorKeepsTheStoredOneAndStillFails) {
  EXPECT_EQ(S.SetLastError(9999, u"x"), -9999);  // nothing stored before
  EXPECT_EQ(S.LastErrorCode(), 0);
  EXPECT_EQ(S.SetLastError(ECvxEngine(9999, u"")), -9999);
  S.SetLastError(88, u"T");
  EXPECT_EQ(S.SetLastError(9999, TkqFormatArgs{}), -88);
  EXPECT_EQ(S.SetLastError(ECvxEngine(9999, u"")), -88);
  // Code and message stay those of error 88, yet the line and position are still taken over. The
  // tab in the line becomes one blank, which keeps position 4 on the same character.
  EXPECT_EQ(S.SetLastErrorPos(9999, u"", 4, u"a\tb", false), -88);
  EXPECT_EQ(S.LastErrorMsg(), u"Table \"T\" not found");
  EXPECT_EQ(S.LastErrorLine(), u"a b");
  EXPECT_EQ(S.LastErrorPos(), 4);
}

TEST_F(CvxServicesTest, CompilerErrorsAndPositions) {
  const ECvxCompilerError Exc(25, u"Unit1", u"x\t:= ;", 3, 6, {u"x := ;"});
  EXPECT_EQ(S.SetLastError(Exc), -25);
  EXPECT_EQ(S.LastErrorUnitName(), u"Unit1");
  EXPECT_EQ(S.LastErrorLine(), u"x := ;");
  EXPECT_EQ(S.LastErrorLineNo(), 3);
  EXPECT_EQ(S.LastErrorPos(), 6);

  EXPECT_EQ(S.SetLastErrorPos(25, u"a+", 2, u"\ta+", true), -25);
  EXPECT_EQ(S.LastErrorMsg(), u"Syntax error in expression \"a+\"");
  EXPECT_EQ(S.LastErrorLine(), u" a+");
  EXPECT_EQ(S.LastErrorPos(), 2);
  // Takes a finished message, not arguments for the template of code 41.
  EXPECT_EQ(S.SetLastErrorMsgPos(41, u"ready text", 9, u"b"), -41);
  EXPECT_EQ(S.LastErrorMsg(), u"ready text");
  EXPECT_EQ(S.LastErrorPos(), 9);

  // Clears code, message, line and position only. Unit name and line number still come from the
  // compiler exception above, as neither the two later errors nor the clearing touched them.
  S.ClearLastError();
  EXPECT_EQ(S.LastErrorCode(), 0);
  EXPECT_EQ(S.LastErrorMsg(), u"");
  EXPECT_EQ(S.LastErrorLine(), u"");
  EXPECT_EQ(S.LastErrorPos(), 0);
  EXPECT_EQ(S.LastErrorUnitName(), u"Unit1");
  EXPECT_EQ(S.LastErrorLineNo(), 3);
}

TEST_F(CvxServicesTest, CreateLastErrorExc) {
  // Without a stored error there is nothing to throw, so the result is null and callers have to
  // test for it.
  EXPECT_EQ(S.CreateLastErrorExc(), nullptr);
  S.SetLastErrorMsgPos(7, u"bad condition", 0, u"");
  auto Exc = S.CreateLastErrorExc();
  ASSERT_NE(Exc, nullptr);
  EXPECT_EQ(Exc->Code(), 7);
  EXPECT_EQ(Exc->Message(), u"bad condition");
}

TEST_F(CvxServicesTest, LogLinesAndLevels) {
  EXPECT_EQ(S.SetLogLevel(2), 0);
  EXPECT_EQ(S.LogLevel(), 2);
  // A message is written when its level is not above the current one: 3 is dropped at level 2, 2
  // is kept.
  S.LogMessage(3, u"Test", u"not written");
  S.LogMessage(2, u"Test", u"written");
  S.SetLastError(19, TkqFormatArgs{});  // not logged
  // Storing this error also logs it, at level 2 and with the code in the subsystem field.
  S.SetLastError(88, u"Datas");
  S.SetLogLevel(0);
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{
                               " 1|            Services|CorvoDB log file opened",
                               " 2|                Test|written",
                               " 2|            Error 88|Table \"Datas\" not found",
                               " 1|            Services|CorvoDB log file closed",
                           }));
  EXPECT_EQ(S.LogLevel(), 0);
  S.LogMessage(1, u"Test", u"log is off");
  // Still four lines: a message sent while the log is off does not reopen the file.
  EXPECT_EQ(LogMessages().size(), 4u);
}

TEST_F(CvxServicesTest, LogIsWrittenInTheAnsiCodePage) {
  S.SetLogLevel(1);
  S.LogMessage(1, u"Teszt", u"tűz ő");
  S.SetLogLevel(0);
  // In Windows-1250 the two accented letters are the single bytes FB and F5, whereas UTF-8 would
  // need two bytes for each.
  EXPECT_NE(LogText().find("t\xFBz \xF5\r\n"), std::string::npos);
}

TEST_F(CvxServicesTest, LevelChangesWhileOnOrOff) {
  EXPECT_EQ(S.SetLogLevel(-3), 0);  // off stays off
  EXPECT_EQ(S.LogLevel(), 0);
  EXPECT_FALSE(fs::exists(LogPath(1)));
  // Levels are limited to 0 to 4, so 9 becomes 4, just as -3 became 0 above.
  EXPECT_EQ(S.SetLogLevel(9), 0);
  EXPECT_EQ(S.LogLevel(), 4);
  EXPECT_EQ(S.SetLogLevel(1), 0);
  EXPECT_EQ(S.LogLevel(), 1);
  S.LogMessage(2, u"Test", u"not written");
  EXPECT_EQ(S.SetLogLevel(7), 0);
  EXPECT_EQ(S.LogLevel(), 4);
  // Only the opening line is there, since changing the level of an open log neither reopens it nor
  // adds a line. The log is still on here, so lines must reach the file before it is closed.
  EXPECT_EQ(LogMessages().size(), 1u);
}

// Each switch from off to on moves the older files up by one and drops the fifth. After six runs,
// generation 1 holds run 6 and generation 5 holds run 2 (7 - 5), while run 1 is gone. Index 1
// skips the opening line.
TEST_F(CvxServicesTest, SwitchingOnKeepsFiveGenerations) {
  for (int i = 1; i <= 6; ++i) {
    ASSERT_EQ(S.SetLogLevel(1), 0);
    S.LogMessage(1, u"Run", Utf8ToUtf16(std::to_string(i)));
    S.SetLogLevel(0);
  }
  for (int Generation = 1; Generation <= 5; ++Generation)
    EXPECT_EQ(LogMessages(Generation)[1], " 1|                 Run|" + std::to_string(7 - Generation)) << Generation;
  EXPECT_FALSE(fs::exists(Dir / "CvxLog123456_06.txt"));
  EXPECT_EQ(S.LogFileName(1), Utf8ToUtf16(LogPath(1).string()));
}

TEST_F(CvxServicesTest, LogFileThatCannotBeCreated) {
  // This subfolder is never created, so opening the log fails. The level then stays 0, the failure
  // is stored as error 3, and the later LogMessage has to do nothing.
  S.SetPrivateDir(Utf8ToUtf16((Dir / "missing").string()));
  EXPECT_EQ(S.SetLogLevel(2), -3);
  EXPECT_EQ(S.LogLevel(), 0);
  EXPECT_EQ(S.LastErrorCode(), 3);
  EXPECT_EQ(S.LastErrorMsg(), u"Error while writing to file \"" + S.LogFileName(1) + u"\"");
  S.LogMessage(1, u"Test", u"nowhere");
}

TEST_F(CvxServicesTest, LogNeverWritesThroughALink) {
  const fs::path Target = Dir / "target.txt";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // links are used.
  std::ofstream(Target) << "keep";
  fs::create_symlink(Target, LogPath(1));
  // Links sit at both ends of the rotation: at 1, where the new log is created, and at 5, the last
  // name kept.
  fs::create_symlink(Target, LogPath(5));
  ASSERT_EQ(S.SetLogLevel(1), 0);
  S.LogMessage(1, u"Test", u"line");
  S.SetLogLevel(0);
  std::ifstream In(Target);
  std::string Content;
  In >> Content;
  EXPECT_EQ(Content, "keep");
  EXPECT_FALSE(fs::is_symlink(LogPath(1)));
  // Opening line, message and closing line went into a regular file that took the link's place.
  EXPECT_EQ(LogMessages().size(), 3u);
}

TEST_F(CvxServicesTest, ExpressionSyntaxByTableLevel) {
  std::vector<std::pair<TCvxExpressionSyntax, std::u16string>> Made;
  S.SetOnCreateCalculation([&](TCvxExpressionSyntax Kind, const std::u16string& Source) {
    Made.emplace_back(Kind, Source);
    return std::make_unique<TFakeCalculation>(Source, Kind);
  });
  S.SetOnCreateCondition([&](TCvxExpressionSyntax Kind, const std::u16string& Source) {
    Made.emplace_back(Kind, Source);
    return std::make_unique<TFakeCondition>(Source, Kind);
  });
  // Above level 4 a leading @ selects CorvoPL and is removed, and text without it is CorvoSQL. Up
  // to level 4 everything is CorvoPL and the text is passed on whole, so "@a + 1" keeps its @ at
  // level 4 but loses it at level 6.
  struct Case {
    std::u16string Stored;
    int Level;
    TCvxExpressionSyntax Kind;
    std::u16string Source;
  } Cases[] = {
      {u"@a + 1", 6, tesCorvoPL, u"a + 1"}, {u"@a + 1", 4, tesCorvoPL, u"@a + 1"}, {u"a + 1", 5, tesCorvoSQL, u"a + 1"},
      {u"a + 1", 1, tesCorvoPL, u"a + 1"},  {u"", 6, tesCorvoSQL, u""},            {u"@", 6, tesCorvoPL, u""},
  };
  for (const auto& c : Cases) {
    Made.clear();
    auto Calc = S.CreateCalculation(c.Stored, c.Level);
    auto Cond = S.CreateCondition(c.Stored, c.Level);
    ASSERT_EQ(Made.size(), 2u);
    EXPECT_EQ(Made[0], std::make_pair(c.Kind, c.Source)) << Utf16ToUtf8(c.Stored) << " " << c.Level;
    EXPECT_EQ(Made[1], Made[0]);
    // The reverse direction: above level 4 the @ is put back for CorvoPL, so the stored text
    // survives a round trip.
    EXPECT_EQ(TCvxServices::GetCalculationDef(*Calc, c.Level), c.Level > 4 ? c.Stored : c.Source);
    EXPECT_EQ(TCvxServices::GetConditionDef(*Cond, c.Level), c.Level > 4 ? c.Stored : c.Source);
  }
  // With no callbacks set, both the overload taking a syntax and the one taking a table level
  // return null.
  TCvxServices Bare(1);
  EXPECT_EQ(Bare.CreateCalculation(tesCorvoSQL, u"1"), nullptr);
  EXPECT_EQ(Bare.CreateCondition(u"x", 6), nullptr);
}

TEST_F(CvxServicesTest, CatalogEvents) {
  // Until callbacks are set, both lookups answer 0; afterwards their results pass through
  // unchanged, including -1 for an unknown name.
  EXPECT_EQ(S.FindRltnIdx(u"Datas"), 0);
  EXPECT_EQ(S.CalcRltnHdl(3), 0);
  S.SetOnFindRltnIdx([](const std::u16string& Name) -> TCvxRltnIdx { return Name == u"Datas" ? 5 : -1; });
  S.SetOnCalcRltnHdl([](TCvxRltnIdx Idx) -> int16_t { return static_cast<int16_t>(256 + Idx); });
  EXPECT_EQ(S.FindRltnIdx(u"Datas"), 5);
  EXPECT_EQ(S.FindRltnIdx(u"Other"), -1);
  EXPECT_EQ(S.CalcRltnHdl(3), 259);
}

TEST_F(CvxServicesTest, FileSystems) {
  TkqOSFileSystem Os;
  TkqOSFileSystem Data;
  auto Lock = std::make_unique<TkqOSFileSystem>();
  // Kept only for comparing: the session takes ownership of the lock file system, and this pointer
  // must not be used once it is replaced.
  TkqFileSystem* LockPtr = Lock.get();
  S.SetOSFileSystem(&Os);
  S.SetDataFileSystem(&Data);
  S.SetLockFileSystem(std::move(Lock));
  S.SetDatabaseType(CvxServices::dbtSingleFile);
  EXPECT_EQ(S.DatabaseType(), CvxServices::dbtSingleFile);
  EXPECT_EQ(S.LockFileSystem(), LockPtr);
  EXPECT_EQ(S.DetermineFileSystem(u"/x"), &Os);
  // A bare delimiter of either kind selects the data file system, while a path with a name after
  // it goes to the operating system's.
  EXPECT_EQ(S.DetermineFileSystem(u"/"), &Data);
  EXPECT_EQ(S.DetermineFileSystem(u"\\"), &Data);
  EXPECT_EQ(S.DetermineFileSystem(u""), &Data);
  S.SetLockFileSystem(nullptr);
  EXPECT_EQ(S.LockFileSystem(), nullptr);
  // The session only borrows these two. They are locals that end before the fixture's session
  // does, so they are detached first.
  S.SetDataFileSystem(nullptr);
  S.SetOSFileSystem(nullptr);
}

TEST_F(CvxServicesTest, CreateEncryption) {
  // Classic keys depend on the level: at 4 the whole text is used, at 3 only what follows the last
  // semicolon, so "pw;a;123" gives "123". A level 2 key without a semicolon yields null, as do an
  // empty fast key and the methods temProtection and temDefault.
  struct Case {
    TCvxEncryptionMethod Method;
    std::u16string Key;
    int Level;
    const char* Kind;      // "none", "fast", "blowfish", "rijndael" or "" for nullptr
    std::u16string FastKey;  // the text the fast key is computed from
  } Cases[] = {
      {temNone, u"", 6, "none", u""},
      {temNone, u"k", 6, "none", u""},
      {temProtection, u"k", 6, "", u""},
      {temDefault, u"k", 6, "", u""},
      {temFastEncrypt, u"", 6, "", u""},
      {temFastEncrypt, u"secret", 6, "fast", u"secret"},
      {temClassic, u"pw;123", 4, "fast", u"pw;123"},
      {temClassic, u"pw;a;123", 3, "fast", u"123"},
      {temClassic, u"nosemicolon", 2, "", u""},
      {temBlowfish, u"secret", 6, "blowfish", u""},
      {temRijndael, u"secret", 6, "rijndael", u""},
  };
  for (const auto& c : Cases) {
    auto E = TCvxServices::CreateEncryption(c.Method, c.Key, c.Level);
    // Copied into a string so that the comparisons below look at the text and not at pointers.
    const std::string Kind = c.Kind;
    const std::string Name = std::to_string(c.Method) + " " + Utf16ToUtf8(c.Key);
    if (Kind.empty()) {
      EXPECT_EQ(E, nullptr) << Name;
      continue;
    }
    ASSERT_NE(E, nullptr) << Name;
    const bool RightClass = Kind == "none"       ? dynamic_cast<TCvxNoEncryption*>(E.get()) != nullptr
                            : Kind == "blowfish" ? dynamic_cast<TCvxBlowfishEncryption*>(E.get()) != nullptr
                            : Kind == "rijndael" ? dynamic_cast<TCvxRijndaelEncryption*>(E.get()) != nullptr
                                                 : dynamic_cast<TCvxFastEncryption*>(E.get()) != nullptr;
    EXPECT_TRUE(RightClass) << Name;
    if (Kind == "fast") {
      // The key inside the object cannot be read, so two equal blocks are encrypted in place, one
      // with a reference object built from FastKey. Equal results show that the same key text was
      // used.
      uint8_t A[32] = {1, 2, 3}, B[32] = {1, 2, 3};
      E->EncryptBlock(A, sizeof A);
      TCvxFastEncryption(CalcFastEncryptionKey(c.FastKey)).EncryptBlock(B, sizeof B);
      EXPECT_EQ(std::memcmp(A, B, sizeof A), 0) << Name;
    }
  }
}

// The result is the requested number of 7F characters, and length 0 gives an empty string.
TEST_F(CvxServicesTest, MaximumStrings) {
  EXPECT_EQ(TCvxServices::MaximumStringL(3), "\x7F\x7F\x7F");
  EXPECT_EQ(TCvxServices::MaximumStringW(2, true), u"\x7F\x7F");
  EXPECT_EQ(TCvxServices::MaximumStringL(0), "");
}
