// A directory database in a temporary folder with one table of jokes made
// through the table component, for the components' tests.
#pragma once
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/components/CvxDataSet.h"
#include "platform/rtl/Unicode.h"
#include "testing/TempFolder.h"
#include "testing/TestChild.h"

namespace CvxComponentTest {

// Runs CvxTableReader.FindsTheTitle of this test program in a child process
// on the database in Dir: whether the table Datas shows Title at Row there.
inline bool ReaderFinds(const std::string& Dir, int32_t Row, const std::string& Title) {
  std::vector<std::string> Env = TestChildEnvironment(
      {"CVX_READER_DIR=" + Dir, "CVX_READER_ROW=" + std::to_string(Row), "CVX_READER_TITLE=" + Title});
  std::vector<std::string> Args = TestChildArguments("CvxTableReader.FindsTheTitle");
  const std::vector<char*> EnvP = TestChildPointers(Env), Argv = TestChildPointers(Args);
  pid_t Pid = 0;
  if (posix_spawn(&Pid, Argv[0], nullptr, nullptr, Argv.data(), EnvP.data()) != 0) return false;
  int Status = 0;
  return waitpid(Pid, &Status, 0) == Pid && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

inline void DefineJokes(TCvxTable& T) {
  T.FieldDefsCvx().Add(u"Id", CvxDataSet::dtAutoInc);
  T.FieldDefsCvx().Add(u"Category", CvxDataSet::dtInteger);
  T.FieldDefsCvx().Add(u"Title", CvxDataSet::dtWideString, 40);
  T.FieldDefsCvx().Add(u"Body", CvxDataSet::dtMemo);
  T.FieldDefsCvx().Add(u"Picture", CvxDataSet::dtBlob);
}

// The data sets' behaviour is the subject, not what reaches the disk: the
// folder lives in memory.
struct TJokeDb {
  TTempFolder Folder{"cvxcomp", TTempMedium::Memory};
  TCvxDatabase Db;
  explicit TJokeDb(const std::u16string& Name = u"jokes") {
    Db.Name = "JokeDb";
    Db.SetDatabaseName(Name);
    Db.SetLocation(Folder.Dir());
    Db.Open();
  }
  std::unique_ptr<TCvxTable> Table(const std::u16string& TableName = u"Datas") {
    auto T = std::make_unique<TCvxTable>();
    T->SetDatabaseName(Db.DatabaseName());
    T->SetTableName(TableName);
    return T;
  }
  // Creates Datas with Rows jokes "Joke 1" ... in category i % 3.
  std::unique_ptr<TCvxTable> Jokes(int32_t Rows) {
    auto T = Table();
    DefineJokes(*T);
    T->CreateTable();
    T->Open();
    // One commit for the fill: each post alone would be a durable commit.
    Db.StartTransaction();
    for (int32_t i = 1; i <= Rows; ++i) {
      T->Append();
      T->FieldByName(u"Category").SetAsInteger(i % 3);
      T->FieldByName(u"Title").SetAsString(u"Joke " + Utf8ToUtf16(std::to_string(i)));
      T->Post();
    }
    Db.Commit();
    return T;
  }
};

}  // namespace CvxComponentTest
