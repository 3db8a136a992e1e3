// The record moves of a table whose deletes move its last record into the
// freed place, as a session of another process reads them from the
// record-move file: every move made, in order, wherever that session may
// look (between two deletes of a statement and of a transaction, after the
// commit, after the writer is killed holding its write lock), and a failure
// at any call of the lock files leaves no move of a transaction that stands
// unread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/kqMemory.h"
#include "engine/storage/CvxLocks.h"
#include "engine/tables/CvxBaseTable.h"
#include "platform/rtl/Unicode.h"
#include "testing/TestDatabase.h"

namespace {

constexpr uint16_t kAllRights = 15;
using TMoves = std::vector<std::pair<int32_t, int32_t>>;  // from, to

// A level-6 table "t" of Rows records, its catalog closed.
void CreateRows(TTestDatabase& Db, int32_t Rows) {
  ASSERT_EQ(Db.CreateTable(u"t.cvxt", 6, {{u"Id", ctRecordId, 1, u""}, {u"Name", ctString, 20, u""}}), 0);
  TCvxCatalog& C = Db.OpenCatalog();
  auto& T = dynamic_cast<TCvxBaseTable&>(*C.GetRelation(C.TryOpenTable(u"t", u"", kAllRights, true, false)));
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  for (int32_t k = 0; k < Rows; ++k) {
    ASSERT_GE(T.InitRecord(Rec.data(), true), 0);
    T.SetAnsiString(Rec.data(), 2, "row" + std::to_string(k), false);
    ASSERT_GT(T.AppendRecord(Rec.data(), {}), 0);
  }
  Db.CloseCatalog();
}

TCvxBaseTable& OpenRows(TTestDatabase& Db) {
  TCvxCatalog& C = Db.OpenCatalog();
  return dynamic_cast<TCvxBaseTable&>(*C.GetRelation(C.TryOpenTable(u"t", u"", kAllRights, true, false)));
}

// Deletes record RecNo; the move it makes (the last record to RecNo), or
// {0, 0} when the delete fails.
std::pair<int32_t, int32_t> DeleteRow(TCvxBaseTable& T, int32_t RecNo) {
  const int32_t Last = T.RecordCount();
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  if (T.ReadRecord(RecNo, Rec.data()) != 0 || T.DeleteRecord(Rec.data(), RecNo) != 0) return {0, 0};
  return {Last, RecNo};
}

std::vector<uint8_t> MoveFileBytes(const TMoves& Moves) {
  std::vector<uint8_t> Bytes(Moves.size() * 8);
  for (size_t i = 0; i < Moves.size(); ++i) {
    TkqMemory::WriteInt32(Bytes.data() + i * 8, 0, Moves[i].second);
    TkqMemory::WriteInt32(Bytes.data() + i * 8, 4, Moves[i].first);
  }
  return Bytes;
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// A session of table "t" that only reads moves, as another process does.
struct TMoveReader {
  TkqOSFileSystem Fs;
  TCvxLockFile Lock{Fs};
  TMoves Read;
  explicit TMoveReader(const TTestDatabase& Db) {
    Lock.SetSessionId(999);
    Lock.LogIn(Utf8ToUtf16((Db.Folder.Path() / "t").string()), 6, false);
  }
  // Reads what is new under a read lock; false when the lock is refused.
  bool Look(bool Wait = false) {
    if (!Lock.LockTable(tltNone, tltRead, !Wait)) return false;
    int32_t From = 0, To = 0;
    while (Lock.ReadRecordMove(From, To)) Read.emplace_back(From, To);
    Lock.UnlockTable(tltRead, tltNone);
    return true;
  }
};

char Receive(int Fd) {
  char C = 0;
  return read(Fd, &C, 1) == 1 ? C : 0;
}
void Send(int Fd, const std::string& Text) { (void)!write(Fd, Text.data(), Text.size()); }

// The writing process: for each command, 'b' begins a transaction, 'c'
// commits it, 'u' lowers an unneeded lock at once, a letter from 'A' on
// deletes that record ('Z' the last); each answers with the move made as
// "from to\n" ("0 0" for none). It never ends by itself.
[[noreturn]] void RunWriter(TTestDatabase& Db, int In, int Out) {
  TCvxBaseTable& T = OpenRows(Db);
  Send(Out, "o\n");
  for (;;) {
    const char C = Receive(In);
    std::pair<int32_t, int32_t> Move{0, 0};
    if (C == 0) _exit(1);
    if (C == 'b') Db.Catalog->BeginTransaction();
    if (C == 'c') Move.first = Db.Catalog->EndTransaction(true);
    if (C == 'u') T.CheckUnlock(0);
    if (C >= 'A' && C <= 'Z') Move = DeleteRow(T, C == 'Z' ? T.RecordCount() : C - 'A' + 1);
    Send(Out, std::to_string(Move.first) + " " + std::to_string(Move.second) + "\n");
  }
}

std::pair<int32_t, int32_t> ReceiveMove(int Fd) {
  std::string Line;
  for (char C = Receive(Fd); C != 0 && C != '\n'; C = Receive(Fd)) Line += C;
  int32_t From = -1, To = -1;
  std::sscanf(Line.c_str(), "%d %d", &From, &To);
  return {From, To};
}

}  // namespace

// After every step of the writer the reader looks: refused while the writer
// holds its write lock (through the whole of a transaction), and when let
// in it has read every move made so far. The writer is killed at last right
// after a commit, its write lock still held: the reader, let in once the
// dead session is swept, reads that transaction's moves too.
TEST(CvxBaseTableRecordMoves, AnotherProcessReadsEveryMoveWhereItMayLook) {
  TTestDatabase Db;
  CreateRows(Db, 30);
  TMoveReader Reader(Db);
  int ToChild[2], FromChild[2];
  ASSERT_EQ(pipe(ToChild), 0);
  ASSERT_EQ(pipe(FromChild), 0);
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    close(ToChild[1]);
    close(FromChild[0]);
    RunWriter(Db, ToChild[0], FromChild[1]);
  }
  close(ToChild[0]);
  close(FromChild[1]);
  ASSERT_EQ(ReceiveMove(FromChild[0]).first, -1);  // "o": open
  TMoves Made;
  const auto Step = [&](char Command) {
    Send(ToChild[1], std::string(1, Command));
    const std::pair<int32_t, int32_t> Move = ReceiveMove(FromChild[0]);
    if (Command >= 'A' && Command <= 'Z') {
      EXPECT_GT(Move.first, 0) << "delete " << Command;
      Made.push_back(Move);
    } else if (Command == 'c') {
      EXPECT_EQ(Move.first, 0) << "commit";
    }
  };
  // Where the reader is let in, it has read every move; inside a
  // transaction it is never let in.
  const auto Look = [&](bool InTransaction, const std::string& Where) {
    const bool In = Reader.Look();
    if (InTransaction) {
      EXPECT_FALSE(In) << Where;
    }
    if (In) {
      EXPECT_EQ(Reader.Read, Made) << Where;
    }
  };
  const std::string Statement = "ACZBZDA";
  for (char Command : Statement) {
    Step(Command);
    Look(false, std::string("after the delete ") + Command);
    Step('u');
    Look(false, std::string("after the lowering past ") + Command);
  }
  EXPECT_TRUE(Reader.Look());
  for (const std::string Transaction : {"BZAC", "ZZDBAZ"}) {
    Step('b');
    for (char Command : Transaction) {
      Step(Command);
      Look(true, "in the transaction " + Transaction + " after " + Command);
      Step('u');
      Look(true, "in the transaction " + Transaction + " after the lowering past " + Command);
    }
    Step('c');
    Look(false, "after the commit of " + Transaction);
    Step('u');
    EXPECT_TRUE(Reader.Look());
    EXPECT_EQ(Reader.Read, Made) << "after the lowering past the commit of " + Transaction;
  }
  Step('b');
  for (char Command : std::string("AZCB")) Step(Command);
  Step('c');
  EXPECT_FALSE(Reader.Look());
  kill(Child, SIGKILL);
  int Status = 0;
  waitpid(Child, &Status, 0);
  close(ToChild[1]);
  close(FromChild[0]);
  TMoveReader{Db}.Lock.LogOut();  // a log-in sweeps the dead session out
  ASSERT_TRUE(Reader.Look());
  EXPECT_EQ(Reader.Read, Made) << "after the writer is killed past its commit";
  EXPECT_EQ(ReadFile(Db.Folder.Path() / "t.cvxv"), MoveFileBytes(Made));
  Reader.Lock.LogOut();
}

// Each read and each write through the lock files' file system fails in
// turn while a transaction deletes four records and commits. The table
// keeps all of its records or loses those four; the moves a reader of the
// other sessions then reads are the transaction's first ones in order, and
// all of them where the commit was acknowledged.
TEST(CvxBaseTableRecordMoves, AFailureAtEveryLockFileCallLeavesTheMovesOfWhatStands) {
  const int32_t Rows = 12;
  const std::vector<int32_t> Deletes = {1, Rows, 3, 2};
  TMoves Moves;
  for (int32_t k = 0; k < static_cast<int32_t>(Deletes.size()); ++k) Moves.emplace_back(Rows - k, Deletes[k]);
  Moves[1].second = Rows - 1;  // the last record then
  for (const bool Reads : {false, true}) {
    bool Missed = false;
    for (int64_t Nth = 1; !Missed; ++Nth) {
      SCOPED_TRACE((Reads ? "read " : "write ") + std::to_string(Nth));
      TTestDatabase Db;
      CreateRows(Db, Rows);
      TMoveReader Reader(Db);
      TCvxBaseTable& T = OpenRows(Db);
      Db.LockFileSystem->ResetCounts();
      if (Reads)
        Db.LockFileSystem->FailRead(Nth);
      else
        Db.LockFileSystem->FailWrite(Nth);
      // A failed call of the lock file may raise out of the table's calls.
      const auto Succeeds = [](const auto& Call) {
        try {
          return Call();
        } catch (const ECvxEngine&) {
          return false;
        }
      };
      bool Written = Succeeds([&] { return Db.Catalog->BeginTransaction() == 0; });
      for (int32_t k = 0; Written && k < static_cast<int32_t>(Deletes.size()); ++k)
        Written = Succeeds([&] { return DeleteRow(T, k == 1 ? T.RecordCount() : Deletes[static_cast<size_t>(k)]).first > 0; });
      const bool Acknowledged = Succeeds([&] { return Db.Catalog->EndTransaction(Written) == 0; }) && Written;
      Missed = (Reads ? Db.LockFileSystem->Reads() : Db.LockFileSystem->Writes()) < Nth;
      Db.LockFileSystem->FailRead(0);
      Db.LockFileSystem->FailWrite(0);
      Db.CloseCatalog();
      ASSERT_TRUE(Reader.Look(true));
      if (Missed) {
        EXPECT_TRUE(Acknowledged);
      }
      ASSERT_LE(Reader.Read.size(), Moves.size());
      EXPECT_EQ(Reader.Read, TMoves(Moves.begin(), Moves.begin() + static_cast<ptrdiff_t>(Reader.Read.size())));
      TCvxBaseTable& After = OpenRows(Db);
      if (Acknowledged) {
        EXPECT_EQ(Reader.Read, Moves);
        EXPECT_EQ(After.RecordCount(), Rows - 4);
      } else {
        EXPECT_TRUE(After.RecordCount() == Rows || After.RecordCount() == Rows - 4) << After.RecordCount();
      }
      Db.CloseCatalog();
      Reader.Lock.LogOut();
      ASSERT_LT(Nth, 400);
    }
  }
}
