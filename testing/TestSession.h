// A local session for tests, registered in the process's session registry
// and removed with the helper: it opens databases as an engine user does
// (through the page cache's own file systems, with the language's
// factories), creates tables from column lists and appends and reads rows as
// text. THelperProcess runs one helper test of the same program as a second
// process, for tests across processes and kills at a random moment. One
// owner, one test thread.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/language/CvxLocSess.h"
#include "platform/rtl/Unicode.h"
#include "testing/TestChild.h"

// A local session registered in the process's registry, removed afterwards.
class TTestSession {
 public:
  TTestSession() {
    auto Owned = std::make_unique<TCvxLocalSession>();
    TCvxLocalSession* S = Owned.get();
    FHandle = SessionList().AddSession(std::move(Owned));
    EXPECT_GT(FHandle, 0);
    EXPECT_EQ(S->Initialize(static_cast<uint16_t>(FHandle)), 0);
  }
  ~TTestSession() { SessionList().DeleteSession(FHandle); }
  TTestSession(const TTestSession&) = delete;
  TTestSession& operator=(const TTestSession&) = delete;

  TCvxLocalSession& operator*() const { return *GetLocalSession(FHandle); }
  TCvxLocalSession* operator->() const { return GetLocalSession(FHandle); }
  TCvxCatalog& Catalog() const { return *GetLocalSession(FHandle)->Catalog(); }
  int16_t Handle() const { return FHandle; }
  std::string Error() const { return Utf16ToUtf8((*this)->Services()->LastErrorMsg()); }

  int16_t Open(const std::u16string& Location, bool Exclusive = false) const {
    Catalog().SetLocation(Location);
    Catalog().SetExclusive(Exclusive);
    return (*this)->OpenDb();
  }
  int16_t Create(const std::u16string& Name, TCvxColumnDefs& Columns, int16_t Level = 6,
                 TCvxEncryptionMethod Method = temDefault, const std::u16string& Key = u"",
                 const TCvxNamedDefs* Keys = nullptr, const TCvxNamedDefs* ForeignKeys = nullptr,
                 const TCvxNamedDefs* Indexes = nullptr) const {
    return Catalog().CreateTable(Name, u"", Method, Key, Level, 100, &Columns, Keys, nullptr, ForeignKeys,
                                 Indexes, rfmAll, nullptr);
  }
  TCvxRltnIdx OpenTable(const std::u16string& Name, const std::u16string& Key = u"") const {
    return Catalog().TryOpenTable(Name, Key, 15, true, false);
  }
  // Appends one row of column texts (empty: left as initialised); the post's result.
  int16_t Append(TCvxRltnIdx Idx, const std::vector<std::u16string>& Values) const {
    TCvxAccessor A(Catalog().GetRelation(Idx), u"Append");
    if (const int16_t r = A.Append(); r < 0) return r;
    for (size_t c = 0; c < Values.size(); ++c)
      if (!Values[c].empty()) {
        const int32_t FieldNo = static_cast<int32_t>(c) + 1;
        const TCvxColumnType T = Catalog().GetRelation(Idx)->GetDataType(FieldNo);
        const int16_t r = T == ctMemo ? A.SetMemo(FieldNo, Utf16ToUtf8(Values[c]))
                                      : A.SetAsStringW(FieldNo, Values[c], false);
        if (r < 0) return r;
      }
    return A.Post();
  }
  // Every row in the access order (index number, or 100 for record order)
  // as its column texts joined by "|"; memos as their text.
  std::vector<std::string> Rows(TCvxRltnIdx Idx, TCvxSortNo Access = 100) const {
    std::vector<std::string> Result;
    TCvxRelation* R = Catalog().GetRelation(Idx);
    TCvxAccessor A(R, u"Rows");
    A.SetAccess(Access, false);
    for (int16_t r = A.First(); r == 0; r = A.Next()) {
      std::string Line;
      for (int32_t c = 1; c <= R->ColumnCount(); ++c) {
        std::string S;
        std::u16string W;
        if (R->GetDataType(c) == ctMemo)
          A.GetMemo(c, S, -1);  // the bytes Append wrote
        else
          S = A.GetAsString(c, W) == 0 ? "null" : Utf16ToUtf8(W);
        Line += (c > 1 ? "|" : "") + S;
      }
      Result.push_back(Line);
    }
    return Result;
  }

 private:
  int16_t FHandle = 0;
};



// A second process: this test program run with a filter that selects one
// helper test, which reads its orders from the environment (see
// TestChild.h). Helpers skip themselves when CVX_HELPER is not set.
class THelperProcess {
 public:
  THelperProcess(const std::string& TestName, const std::map<std::string, std::string>& Env) {
    std::vector<std::string> Extra = {"CVX_HELPER=1"};
    for (const auto& [Name, Value] : Env) Extra.push_back(Name + "=" + Value);
    std::vector<std::string> Strings = TestChildEnvironment(Extra), Args = TestChildArguments(TestName);
    const std::vector<char*> EnvP = TestChildPointers(Strings), ArgV = TestChildPointers(Args);
    FPid = ::fork();
    if (FPid == 0) {
      ::execve(ArgV[0], ArgV.data(), EnvP.data());
      ::_exit(127);
    }
  }
  ~THelperProcess() {
    if (FPid > 0 && !FDone) {
      ::kill(FPid, SIGKILL);
      Wait();
    }
  }
  THelperProcess(const THelperProcess&) = delete;
  THelperProcess& operator=(const THelperProcess&) = delete;

  // The exit code, or -signal.
  int Wait() {
    int Status = 0;
    ::waitpid(FPid, &Status, 0);
    FDone = true;
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -WTERMSIG(Status);
  }
  void Kill() { ::kill(FPid, SIGKILL); }

 private:
  pid_t FPid = -1;
  bool FDone = false;
};

inline bool IsHelper() { return std::getenv("CVX_HELPER") != nullptr; }
inline std::string HelperArg(const char* Name) {
  const char* V = std::getenv(Name);
  return V ? V : "";
}

