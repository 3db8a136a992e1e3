/*
 * Runs a log in a temporary folder for each test and checks which numbered files it leaves there
 * and which bytes they hold. The fixture only sets the path; a threshold of 0 or more is what
 * creates the folder and the first file. Size, count and format are therefore set before that
 * call, and logged lines are read back after the threshold has returned to -1.
 */
#include "kqLog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/os/RtlException.h"
#include "platform/rtl/Unicode.h"
#include "testing/TempFolder.h"

namespace fs = std::filesystem;

namespace {

class kqLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = FTemp.Path();
    log.SetFilePath(Utf8ToUtf16((root / "logs" / "Log.txt").string()));
  }

  std::set<std::string> Files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(root / "logs")) out.insert(e.path().filename().string());
    return out;
  }
  std::string Read(const std::string& name) const {
    // A file that cannot be opened also reads as an empty string, so a check for "" needs a check
    // of Files() beside it.
    std::ifstream in(root / "logs" / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Touch(const std::string& name) const {
    fs::create_directories(root / "logs");
    std::ofstream(root / "logs" / name) << "old";
  }

  TTempFolder FTemp{"kqlog"};
  fs::path root;
  TkqLog log;
};

}  // namespace

TEST_F(kqLogTest, OffUntilAThresholdIsSet) {
  EXPECT_EQ(log.SeverityThreshold(), -1);
  log.Log(0, u"Page Manager", u"nothing %d", {1});
  EXPECT_FALSE(fs::exists(root / "logs"));
}

TEST_F(kqLogTest, SeverityFilterAndPlainLines) {
  log.SetSeverityThreshold(1);
  log.Log(2, u"Page Manager", u"There are %d open storages", {3});
  log.Log(1, u"Page Manager", u"Storage \"%s\" opened.", {u"a.dat"});
  log.SetSeverityThreshold(2);
  log.Log(2, u"Page Manager", u"There are %d open storages", {3});
  log.Log(0, u"Page Manager", u"bad %d format %s", {1});
  log.SetSeverityThreshold(-1);
  const std::string text = Read("Log0001.txt");
  // The first of the two identical calls ran at threshold 1, which drops severity 2, so the text
  // must occur just once.
  EXPECT_EQ(text.find("There are 3 open storages"), text.rfind("There are 3 open storages"));
  EXPECT_EQ(text.substr(0, 4), "ERR ");
  // The severity tag takes 4 characters and the timestamp 23, so the message starts at 27; plain
  // lines leave out the subsystem name.
  EXPECT_EQ(text.substr(27, 25), " Storage \"a.dat\" opened.\r");
  EXPECT_EQ(text[8], '-');  // yyyy-mm-dd hh:nn:ss.zzz
  EXPECT_EQ(text[23], '.');
  EXPECT_NE(text.find("War "), std::string::npos);
  EXPECT_NE(text.find(" bad %d format %s\r\n"), std::string::npos);  // a bad format is logged raw
}

TEST_F(kqLogTest, CsvFilesStartWithTheHeader) {
  log.SetLogFormat(lfCSV);
  log.SetLogHeader(u"\"MESSAGE\" %d", {1});
  log.SetSeverityThreshold(3);
  log.Log(3, u"Page Manager", u"Loading tile: x", {});
  log.SetSeverityThreshold(-1);
  const std::string text = Read("Log0001.txt");
  const std::string header = "\"SEVERITY\";\"TIMESTAMP\";\"SUBSYSTEM\";\"MESSAGE\" 1\r\n";
  EXPECT_EQ(text.substr(0, header.size()), header);
  const std::string line = text.substr(header.size());
  EXPECT_EQ(line.substr(0, 4), "   ;");
  EXPECT_EQ(line.substr(27), ";Page Manager;Loading tile: x\r\n");
}

TEST_F(kqLogTest, KeepsLogFileCountFiles) {
  for (int i = 1; i <= 7; ++i) Touch("Log000" + std::to_string(i) + ".txt");
  Touch("Log0000.txt");  // number 0 is not a log file of the series
  Touch("Logabcd.txt");
  log.SetSeverityThreshold(0);
  // Five files are kept by default, counting the new one: 8 is created, so 4 to 8 stay and 1 to 3
  // go.
  EXPECT_EQ(Files(), (std::set<std::string>{"Log0000.txt", "Logabcd.txt", "Log0004.txt", "Log0005.txt",
                                            "Log0006.txt", "Log0007.txt", "Log0008.txt"}));
  EXPECT_EQ(Read("Log0008.txt"), "");
}

TEST_F(kqLogTest, FullFilesRollOver) {
  log.SetLogFileSize(100);
  log.SetLogFileCount(2);
  log.SetSeverityThreshold(0);
  // A line takes 4 + 23 + 18 + 2 = 47 bytes, so two lines make 94 and a third still fits the rule;
  // at three lines per file, twelve lines end in Log0004.
  for (int i = 0; i < 12; ++i) log.Log(0, u"", u"line %d of the log", {i});
  log.SetSeverityThreshold(-1);
  EXPECT_EQ(Files(), (std::set<std::string>{"Log0003.txt", "Log0004.txt"}));
  EXPECT_NE(Read("Log0004.txt").find("line 11 of the log"), std::string::npos);
}

TEST_F(kqLogTest, RenumbersAfter9999) {
  Touch("Log9998.txt");
  Touch("Log9999.txt");
  log.SetLogFileCount(3);
  log.SetSeverityThreshold(0);
  // The kept files move down in order, 9998 to 1 and 9999 to 2, and the new file becomes 3.
  EXPECT_EQ(Files(), (std::set<std::string>{"Log0001.txt", "Log0002.txt", "Log0003.txt"}));
  EXPECT_EQ(Read("Log0001.txt"), "old");
  EXPECT_EQ(Read("Log0003.txt"), "");
}

TEST_F(kqLogTest, UncreatableFileRaises) {
  fs::create_directories(root);
  // A regular file stands where the log needs a directory.
  std::ofstream(root / "plain") << "x";
  log.SetFilePath(Utf8ToUtf16((root / "plain" / "Log.txt").string()));
  try {
    log.SetSeverityThreshold(0);
    FAIL();
  } catch (const ERtlException& e) {
    EXPECT_EQ(e.Message(), u"Cannot create log file \"" + Utf8ToUtf16((root / "plain" / "Log0001.txt").string()) + u"\"");
  }
}
