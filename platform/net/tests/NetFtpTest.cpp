/*
 * Tests TNetFtpClient against a local FTP server that serves a folder tree made afresh for each
 * test. One test walks a whole session from login to a repeated Quit, one runs a table of
 * failures, and one searches an error text for the password. Downloads go to a separate "local"
 * folder, so counting its entries reveals temporary files left behind.
 */
#include "platform/net/NetFtp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "testing/TestFiles.h"
#include "testing/FtpTestServer.h"
#include "testing/TempFolder.h"

namespace fs = std::filesystem;

namespace {

class NetFtp : public ::testing::Test {
 protected:
  void SetUp() override {
    FRoot = FTemp.Path();
    // The pattern runs through all 256 byte values, CR, LF and zero included, so a text-mode
    // conversion would show in the comparison.
    for (size_t i = 0; i < 200000; ++i) FBig += static_cast<char>((i * 7919) >> 3);
    WriteTestFile(FRoot / "srv" / "dir" / "sub" / "big.bin", FBig);
    WriteTestFile(FRoot / "srv" / "dir" / "small.txt", "small file\r\n");
    fs::create_directories(FRoot / "local");
    FServer = std::make_unique<TFtpTestServer>((FRoot / "srv").string(), "user", "secret");
  }
  void TearDown() override {
    // Stops the server while the folder it serves still exists.
    FServer.reset();
  }

  TTempFolder FTemp{"netftp"};
  fs::path FRoot;
  std::string FBig;
  std::unique_ptr<TFtpTestServer> FServer;
};

TEST_F(NetFtp, FetchesIntoAFreshFileWithProgress) {
  TNetFtpClient ftp;
  int begins = 0;
  std::vector<int64_t> work;
  ftp.OnWorkBegin = [&] { ++begins; };
  ftp.OnWork = [&](int64_t n) { work.push_back(n); };
  ftp.Connect(FServer->Host(), "user", "secret");
  ASSERT_TRUE(ftp.Connected());
  ftp.ChangeDir("dir");
  EXPECT_EQ(ftp.Size("sub/big.bin"), static_cast<int64_t>(FBig.size()));

  // A longer leftover file is replaced, never resumed into.
  const fs::path local = FRoot / "local" / "big.bin";
  // Being 5000 bytes longer than the source, the old file would keep a tail of "x" if it were
  // overwritten in place.
  WriteTestFile(local, std::string(FBig.size() + 5000, 'x'));
  ftp.Get("sub/big.bin", local.string());
  EXPECT_EQ(ReadTestFile(local), FBig);
  EXPECT_EQ(begins, 1);
  ASSERT_FALSE(work.empty());
  // OnWork gets running totals, not chunk sizes, so they never fall and end at the file's size.
  EXPECT_TRUE(std::is_sorted(work.begin(), work.end()));
  EXPECT_EQ(work.back(), static_cast<int64_t>(FBig.size()));

  EXPECT_EQ(ftp.GetBytes("small.txt", 64), "small file\r\n");
  // Only big.bin remains: Get has renamed its temporary file, and GetBytes wrote none.
  EXPECT_EQ(std::distance(fs::directory_iterator(FRoot / "local"), {}), 1);
  ftp.Quit();
  EXPECT_FALSE(ftp.Connected());
  ftp.Quit();
}

TEST_F(NetFtp, FailuresRaiseAndLeaveLocalFilesAlone) {
  TClosedTestPort closed;
  const fs::path local = FRoot / "local" / "keep.txt";
  WriteTestFile(local, "old");
  const std::string host = FServer->Host();
  // Each case starts from an unconnected client and does its own login where it needs one. The
  // last allows 5 bytes for a file of 12.
  const struct {
    const char* Name;
    std::function<void(TNetFtpClient&)> Run;
  } cases[] = {
      {"wrong password", [&](TNetFtpClient& f) { f.Connect(host, "user", "wrong"); }},
      {"nobody listening", [&](TNetFtpClient& f) { f.Connect(closed.Host(), "user", "secret"); }},
      {"host with a path", [&](TNetFtpClient& f) { f.Connect("127.0.0.1/x", "user", "secret"); }},
      {"not connected", [&](TNetFtpClient& f) { f.ChangeDir("dir"); }},
      {"missing folder", [&](TNetFtpClient& f) { f.Connect(host, "user", "secret"); f.ChangeDir("nodir"); }},
      {"missing file size", [&](TNetFtpClient& f) { f.Connect(host, "user", "secret"); f.Size("dir/none"); }},
      {"missing file get", [&](TNetFtpClient& f) { f.Connect(host, "user", "secret"); f.Get("dir/none", local.string()); }},
      {"file over the limit", [&](TNetFtpClient& f) { f.Connect(host, "user", "secret"); f.GetBytes("dir/small.txt", 5); }},
  };
  for (const auto& c : cases) {
    TNetFtpClient ftp;
    EXPECT_THROW(c.Run(ftp), ENetFtpError) << c.Name;
  }
  // The failed Get was aimed at this file, so it must keep its text and have no partial file
  // beside it.
  EXPECT_EQ(ReadTestFile(local), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(FRoot / "local"), {}), 1);
}

TEST_F(NetFtp, ErrorTextsNeverCarryThePassword) {
  TNetFtpClient ftp;
  try {
    ftp.Connect(FServer->Host(), "user", "wrong-Pa55");
    FAIL();
  } catch (const ENetFtpError& e) {
    EXPECT_EQ(std::string(e.what()).find("wrong-Pa55"), std::string::npos) << e.what();
  }
}

}  // namespace
