// The names under which callers take table locks on a relation (the locks
// themselves are the relation's virtual begin and end operations), and the
// ordering of bookmark lists by an index order. Used on the session's
// thread; SortBookmarks and InsertRecordIntoBookmarks hold a read lock for
// their whole run and use the session's sorter and the index work buffers.
#pragma once
#include <cstdint>
#include <string>

#include "engine/tables/CvxRelation.h"

// A successful call is paired by the caller with EndRead, EndUpgrade,
// EndWrite or EndExclusive; every answer is the lock operation's.
inline int16_t WaitRead(TCvxRelation& Relation) { return Relation.BeginRead(true); }
inline int16_t WaitUpgrade(TCvxRelation& Relation) { return Relation.BeginUpgrade(true); }
inline int16_t WaitWrite(TCvxRelation& Relation) { return Relation.BeginWrite(true); }
inline int16_t CheckRead(TCvxRelation& Relation) { return Relation.BeginRead(false); }
inline int16_t CheckUpgrade(TCvxRelation& Relation) { return Relation.BeginUpgrade(false); }
inline int16_t CheckWrite(TCvxRelation& Relation) { return Relation.BeginWrite(false); }
inline int16_t CheckExclusive(TCvxRelation& Relation) { return Relation.BeginExclusive(); }

// A relation lock taken, waiting, at construction and given back at
// destruction when it was granted: the guard for code under a lock that
// can raise.
// lkWriteInRead is the write lock of BeginWriteInRead.
class TRelationLock {
 public:
  enum TKind { lkRead, lkUpgrade, lkWrite, lkWriteInRead };
  TRelationLock(TCvxRelation& Relation, TKind Kind) : FRelation(Relation), FKind(Kind), FResult(Take(Relation, Kind)) {}
  ~TRelationLock() {
    if (FResult < 0) return;
    if (FKind == lkRead) FRelation.EndRead();
    else if (FKind == lkUpgrade) FRelation.EndUpgrade();
    else FRelation.EndWrite();
  }
  TRelationLock(const TRelationLock&) = delete;
  TRelationLock& operator=(const TRelationLock&) = delete;
  // The lock request's answer; negative when the lock is not held.
  int16_t Result() const { return FResult; }
  bool Held() const { return FResult >= 0; }

 private:
  static int16_t Take(TCvxRelation& Relation, TKind Kind) {
    if (Kind == lkWriteInRead) return Relation.BeginWriteInRead();
    return Kind == lkRead ? WaitRead(Relation) : Kind == lkUpgrade ? WaitUpgrade(Relation) : WaitWrite(Relation);
  }

  TCvxRelation& FRelation;
  TKind FKind;
  int16_t FResult;
};

// A read lock for one short step that ends within it (an index step): inside
// a read this session holds, a lock of its own would only count up and down,
// so none is taken; otherwise the same lock as TRelationLock's read.
class TStepReadLock {
 public:
  explicit TStepReadLock(TCvxRelation& Relation)
      : FRelation(Relation), FTaken(!Relation.ReadHeldAlready()), FResult(FTaken ? WaitRead(Relation) : 0) {}
  ~TStepReadLock() {
    if (FTaken && FResult >= 0) FRelation.EndRead();
  }
  TStepReadLock(const TStepReadLock&) = delete;
  TStepReadLock& operator=(const TStepReadLock&) = delete;
  int16_t Result() const { return FResult; }
  bool Held() const { return FResult >= 0; }

 private:
  TCvxRelation& FRelation;
  bool FTaken;
  int16_t FResult;
};

// Reorders the list by the index expression (equal keys by record number).
// A bad expression or a lock that cannot be had answers its negative code
// with the list untouched; otherwise the answer of the last record read.
int16_t SortBookmarks(TCvxRelation& Relation, const std::u16string& IndexExpression, TCvxBookmarkList& Bookmarks);
// Inserts RecNo into a list kept in the order of index IndexNo; the list is
// compressed first. Without the read lock nothing is inserted.
void InsertRecordIntoBookmarks(TCvxRelation& Relation, int32_t RecNo, TCvxBookmarkList& Bookmarks, TCvxIndexNo IndexNo);
