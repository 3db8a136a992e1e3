// The cursor's filters, search and bulk operations: filter and search
// conditions in either syntax, the word filter, locating, search and
// replace, deleting the marked records, exporting records into another
// cursor and finding a linked record id. Texts a user typed run against a
// class library of their own that has no file, directory or system
// procedures. Bulk operations hold the relation's lock for their duration.
#include <memory>

#include "engine/access/cursor/CvxCursor.h"
#include "engine/foundation/CvxUtils.h"
#include "engine/language/CvpLibrary.h"
#include "engine/language/CvxCvpCalculation.h"
#include "engine/sql/CvxSqlAdapters.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxLocSess.h"
#include "engine/tables/CvxRelationKeys.h"
#include "engine/tables/CvxRelationLocks.h"
#include "platform/text/Unicode.h"

namespace {

constexpr int16_t kInternalError = CVX_INTERNAL_EXCEPTION;
constexpr int16_t kCanceledCode = 114;
// SearchAndReplace reports progress at 1000, 2000 and so on visited records, and those are also
// the points where its callback can ask for a stop.
constexpr int32_t kReplaceProgressStep = 1000;
// The sort number given to SetAccess to make an accessor walk its bookmark list instead of an
// index.
constexpr TCvxSortNo kBookmarkOrder = 101;
// The one negative move result that SearchAndReplace takes as a normal end of the walk. Other
// negative results raise an error.
constexpr int16_t kEndOfData = -19;

// The class library of user-typed filter, search and replacement texts: no
// classes at all, so such a text reaches columns, operators and constants
// but never a file, a directory or the system.
const TCvpLibrary& FilterLibrary() {
  // One instance serves the whole process. Environments and contexts keep using its address, so it
  // has to outlive every condition, which a local static does.
  static TCvpLibrary Library;
  return Library;
}

// Turns the option bits of a Mode into prepare options. The low four bits are not looked at here,
// because they carry the action: Mode 0x31 is action 1 with case-insensitive comparison and
// jokers. NativeJokers matters just when bit 0x40 is set; Locate passes false and so gets local
// formats without native jokers.
TCvxPrepareOptions FilterOptions(int16_t Mode, bool NativeJokers) {
  TCvxPrepareOptions Options = 0;
  if (Mode & 0x10) Options |= tpoCaseInsensitive;
  if (Mode & 0x20) Options |= tpoUseJokers;
  if (Mode & 0x40) Options |= NativeJokers ? tpoLocalFormats | tpoNativeJokers : tpoLocalFormats;
  return Options;
}

// Callers may use Compiler() and Interpreter() on the result without a null check, since a session
// lacking either, or one of another kind, throws here.
TCvxLocalSession& LocalOf(ICvxCursorSession* Session) {
  auto* Local = dynamic_cast<TCvxLocalSession*>(Session);
  if (!Local || !Local->Compiler() || !Local->Interpreter()) throw ECvxEngine(kInternalError, TkqFormatArgs{});
  return *Local;
}

// A condition together with what it evaluates in: an environment over the
// restricted library, a set holding one accessor that belongs to someone
// else (the cursor or the catalog), and a context over both.
class TCursorCondition : public TCvxCondition {
 public:
  // The set accepts owning pointers, so the borrowed accessor is wrapped in one although this
  // object does not own it. The destructor has to take it out again before the set dies, or the
  // cursor's or catalog's accessor would be deleted.
  TCursorCondition(TCvxCatalog& Catalog, TCvxAccessor& Accessor)
      : TCvxCondition(u""),
        FEnvironment(std::make_unique<TCvpDbEnvironment>(&FilterLibrary(), Catalog.LinkCatalog())),
        FSet(std::make_unique<TCvxAccessorSet>(Catalog.LinkCatalog(), false)) {
    // Checked before the accessor is wrapped, so that a bad index throws while the accessor still
    // belongs to its owner alone.
    if (Accessor.RltnIdx() < 1 || Accessor.RltnIdx() > CVX_MAX_RLTN_IDX)
      throw ECvxEngine(kInternalError, TkqFormatArgs{});
    FSet->AddAccessor(std::unique_ptr<TCvxAccessor>(&Accessor));
    FContext = std::make_unique<TCvpContext>(&FilterLibrary(), FSet.get());
  }
  // The condition and the context go first because they work on the set. Then each accessor is
  // released rather than deleted, which gives it back to its owner.
  ~TCursorCondition() override {
    FInner.reset();
    FContext.reset();
    for (std::unique_ptr<TCvxAccessor>& Borrowed : FSet->ForgetAll()) (void)Borrowed.release();
  }
  TCursorCondition(const TCursorCondition&) = delete;

  // A second step after construction, because the inner condition needs this object's environment
  // and context. The forwarding methods below use FInner unchecked, so they may be called after
  // this one. An object used just for its environment and context, as in SearchAndReplace, can do
  // without it.
  void SetInner(std::unique_ptr<TCvxCondition> Inner) {
    FInner = std::move(Inner);
    FSource = FInner->Source();
  }
  TCvpDbEnvironment* Environment() const { return FEnvironment.get(); }
  TCvpContext* Context() const { return FContext.get(); }
  TCvxAccessorSet& Set() const { return *FSet; }

  TCvxExpressionSyntax Syntax() const override { return FInner->Syntax(); }
  std::unique_ptr<TCvxCondition> Clone() const override { return FInner->Clone(); }
  void Prepare(const TCvxRltnIdxSet& Available, TCvxRltnIdx Primary, TCvxPrepareOptions Options) override {
    FInner->Prepare(Available, Primary, Options);
  }
  void Unprepare() override { FInner->Unprepare(); }
  using TCvxCondition::Evaluate;
  bool Evaluate(TCvxRltnIdxSet& RltnIdxs) override { return FInner->Evaluate(RltnIdxs); }
  bool Evaluate(TCvxRltnIdx RltnIdx, uint8_t* RecBuffer) override { return FInner->Evaluate(RltnIdx, RecBuffer); }
  TCvxIndexNo FindBestIndexAndBounds(TCvxRltnIdx RltnIdx, TCvxLongIndexInfo* Lower,
                                     TCvxLongIndexInfo* Upper) override {
    return FInner->FindBestIndexAndBounds(RltnIdx, Lower, Upper);
  }

 private:
  // Declared in order of dependence: the context is built over the set, and the inner condition
  // over environment and context.
  std::unique_ptr<TCvpDbEnvironment> FEnvironment;
  std::unique_ptr<TCvxAccessorSet> FSet;
  std::unique_ptr<TCvpContext> FContext;
  std::unique_ptr<TCvxCondition> FInner;
};

// The condition object of a syntax, not yet prepared. The syntax is the
// caller's: a text starting with "@" stays in the syntax asked for.
std::unique_ptr<TCursorCondition> MakeCondition(ICvxCursorSession* Session, TCvxAccessor& Accessor,
                                                const std::u16string& Source, TCvxExpressionSyntax Syntax) {
  // Asked for in both syntaxes, so an SQL condition also needs a session with a compiler and an
  // interpreter.
  TCvxLocalSession& Local = LocalOf(Session);
  auto Holder = std::make_unique<TCursorCondition>(*Session->Catalog(), Accessor);
  // CorvoPL needs the session's compiler and interpreter. Any other syntax value is taken as SQL,
  // which works through the catalog instead.
  if (Syntax == tesCorvoPL)
    Holder->SetInner(std::make_unique<TCvxCvpCondition>(Source, Local.Interpreter(), Local.Compiler(),
                                                        Holder->Context(), Holder->Environment()));
  else
    Holder->SetInner(
        std::make_unique<TCvxSqlCondition>(Source, Holder->Environment(), Holder->Context(), Session->Catalog()));
  return Holder;
}

// A transaction of the catalog when one was asked for: committed by Commit,
// rolled back otherwise.
class TTransactionScope {
 public:
  // FResult tells three states apart: 0 when no transaction was wanted or it is already ended, 1
  // while one is open, and negative when it could not be started. Callers test Result() right
  // after construction and leave on a negative value.
  TTransactionScope(TCvxCatalog& Catalog, bool Wanted) : FCatalog(Catalog) {
    if (Wanted) FResult = Catalog.BeginTransaction() < 0 ? CVX_CUR_TRANSACTION_FAILED : 1;
  }
  ~TTransactionScope() {
    // Reached with an open transaction on early returns and on exceptions, so a bulk operation
    // rolls back just by leaving without Commit.
    if (FResult > 0) FCatalog.EndTransaction(false);
  }
  TTransactionScope(const TTransactionScope&) = delete;
  TTransactionScope& operator=(const TTransactionScope&) = delete;
  // 0 or -63 when the transaction could not start.
  int16_t Result() const { return FResult < 0 ? FResult : 0; }
  int16_t Commit() {
    if (FResult <= 0) return 0;
    // Cleared before the commit is tried, so the destructor does not end the same transaction a
    // second time, even if the commit fails.
    FResult = 0;
    return FCatalog.EndTransaction(true) < 0 ? CVX_CUR_TRANSACTION_FAILED : 0;
  }

 private:
  TCvxCatalog& FCatalog;
  int16_t FResult = 0;
};

// Takes the filter off an accessor when it leaves scope.
class TFilterScope {
 public:
  // The accessor takes an owning pointer, but the filter stays the caller's. It must therefore
  // outlive this scope: declare the condition first and the scope after it.
  TFilterScope(TCvxAccessor& Accessor, TCvxCondition& Filter) : FAccessor(Accessor) {
    FPrevious = FAccessor.ExchangeFilter(std::unique_ptr<TCvxCondition>(&Filter));
  }
  ~TFilterScope() {
    // Putting the previous filter back returns the pointer to the caller's condition, which is
    // released so that it is not deleted here.
    std::unique_ptr<TCvxCondition> Own = FAccessor.ExchangeFilter(std::move(FPrevious));
    (void)Own.release();
  }
  TFilterScope(const TFilterScope&) = delete;
  TFilterScope& operator=(const TFilterScope&) = delete;

 private:
  TCvxAccessor& FAccessor;
  std::unique_ptr<TCvxCondition> FPrevious;
};

// The replacement as a statement block over the cursor's relation alone.
void CompileReplacement(TCvxLocalSession& Local, TCursorCondition& Code, TCvxRltnIdx RltnIdx,
                        const std::u16string& ReplacementText, std::string& Tokens) {
  // The set names one relation, and both the environment and the compiler receive it, so they
  // agree on what the text may refer to.
  TCvxRltnIdxSet Own;
  IncludeRltnIdx(Own, RltnIdx);
  Code.Environment()->SetAvailableRltnIdxs(Own);
  Code.Environment()->SetPrimaryRltnIdx(RltnIdx);
  // The compiled block lands in Tokens. SearchAndReplace runs it once for each record in the
  // context of the same Code object, while CheckReplacement throws it away.
  Local.Compiler()->CompileBlock(0, ReplacementText, Own, Tokens, nullptr, Code.Environment());
}

}  // namespace

// ---- Conditions and filters

std::unique_ptr<TCvxCondition> TCvxCursor::CompileFilter(const std::u16string& Source, TCvxExpressionSyntax Syntax,
                                                         bool UseOwnAccessor, int16_t Mode) {
  // A condition has to be bound to the accessor it will be evaluated on. SetUserSqlFilter asks for
  // the cursor's own accessor when the filter is incremental and for the catalog's shared one when
  // it just collects marks.
  TCvxAccessor* Accessor = UseOwnAccessor ? FAccessor.get() : Catalog()->GetAccessor(FRltnIdx);
  if (!Accessor) throw ECvxEngine(kInternalError, TkqFormatArgs{});
  std::unique_ptr<TCursorCondition> Condition = MakeCondition(FSession, *Accessor, Source, Syntax);
  Condition->Prepare(TCvxRltnIdxSet{}, FRltnIdx, FilterOptions(Mode, true));
  return Condition;
}

// Turns whatever user filter is in force into a plain list of marks and then combines that list
// with the records meeting the condition. Afterwards the marks stand alone, with no condition left
// to rebuild them from.
void TCvxCursor::MarksOperation(TCvxCondition& Condition, int16_t Action) {
  TCvxAccessor* Shared = Catalog()->GetAccessor(FRltnIdx);
  // An incremental filter has no list yet, so its matches are collected first. Setting the kind to
  // static makes the next step free its condition as well.
  if (FUserFilterKind == tfkIncremental) {
    if (FUserCondition) Shared->AppendBookmarks(*FUserCondition, nullptr, *FUserBookmarks);
    FUserFilterKind = tfkStatic;
  }
  if (FUserFilterKind == tfkStatic) FreeFilterCondition(FUserCondition);
  FUserFilterKind = tfkBookmarks;
  // Action 3 takes matching records out of the marks and 6 keeps the marks that match. The
  // remaining action passed in is 7, which adds matches, with the cursor's own accessor handed
  // along.
  if (Action == 3)
    Shared->RemoveBookmarks(Condition, *FUserBookmarks);
  else if (Action == 6)
    Shared->IntersectBookmarks(Condition, *FUserBookmarks);
  else
    Shared->AppendBookmarks(Condition, FAccessor.get(), *FUserBookmarks);
}

void TCvxCursor::SetUserSqlFilter(const std::u16string& FilterExpression, TCvxExpressionSyntax Syntax, int16_t Mode,
                                  bool Background) {
  // The low four bits choose the action and the higher ones the comparison options. Mode 0x1F is
  // thus action 15, incremental, with case-insensitive comparison.
  const int16_t Action = static_cast<int16_t>(Mode & 15);
  // An empty text gives a null condition. For the background actions 1 and 15 this means clearing
  // the filter, and for 3, 6 and 7 it means doing nothing. Compiling comes before anything is
  // changed, so a text that does not compile leaves the old filter in place.
  std::unique_ptr<TCvxCondition> Condition =
      FilterExpression.empty() ? nullptr : CompileFilter(FilterExpression, Syntax, Action == 15, Mode);
  switch (Action) {
    case 1:
      // Background selects the user filter, whose marks lie beside the active filter, while the
      // other branch replaces the active filter that decides what the cursor shows.
      if (Background) {
        ClearUserFilter();
        if (!Condition) return;
        FUserCondition = std::move(Condition);
        FUserFilterKind = tfkStatic;
        // A detail cursor has to combine the condition with its link, so the whole view is
        // rebuilt. Without a parent, refreshing the user's list is enough.
        if (FParentTableHdl > 0)
          Rebuild();
        else
          RefreshUserStatic();
      } else {
        FreeFilterCondition(FActiveCondition);
        FActiveCondition = std::move(Condition);
        FActiveFilterKind = tfkStatic;
        if (FParentTableHdl > 0) {
          Rebuild();
        } else {
          // Built apart: an index made for the condition on the way resets
          // the accessor's own list. In force from now on, not only after
          // a rebuild.
          auto List = std::make_unique<TCvxBookmarkList>(CVX_MARKS_CAPACITY);
          BuildStaticList(FActiveCondition.get(), FActiveWordFilter, FActiveWordFilterColumns, *List, 1);
          // The new list has to be in place before access switches to bookmark order. If First
          // does not answer 0, for example because the list is empty, the accessor is sent to its
          // beginning instead of keeping a position from the old order.
          FAccessor->SetBookmarks(std::move(List));
          FAccessor->BookmarksChanged();
          FAccessor->SetAccess(kBookmarkOrder, false);
          if (FAccessor->First() != 0) FAccessor->ToBoT();
        }
      }
      return;
    case 15:
      if (Background) {
        ClearUserFilter();
        if (!Condition) return;
        FUserCondition = std::move(Condition);
        FUserFilterKind = tfkIncremental;
      } else {
        // No list is built here: the condition goes to SetActiveFilter and is tested as the
        // accessor moves, which is why it was compiled against the cursor's own accessor.
        SetActiveFilter(tfkIncremental, std::move(Condition), true, nullptr, {}, u"");
        if (FAccessor->First() != 0) FAccessor->ToBoT();
      }
      return;
    case 3:
    case 6:
    case 7:
      // The mark operations concern the user filter alone, so a foreground call or an empty text
      // changes nothing.
      if (Background && Condition) MarksOperation(*Condition, Action);
      return;
    default:
      return;
  }
}

void TCvxCursor::SetWordFilter(const std::u16string& AFilter, int16_t, bool Background) {
  TCvxColumnNoList Columns;
  auto* Table = dynamic_cast<TCvxBaseTable*>(Relation());
  // Columns are gathered just for base tables from level 6 on. For other relations the list stays
  // empty and is passed on like that.
  if (Relation()->Level() >= 6 && Table) {
    for (int16_t No = 1; No <= Table->FullTextIndexCount(); ++No) {
      const TCvxFulltextIndexEntry* Entry = Table->GetFullTextIndex(No);
      if (!Entry) continue;
      size_t Start = 0;
      while (Start <= Entry->FieldNames.size()) {
        // find answers npos after the last comma, and the minimum turns that into the text's
        // length. For "Title,Body" the pieces are 0 to 5 and 6 to 10; Start then becomes 11, which
        // exceeds the length 10 and ends the loop.
        const size_t End = std::min(Entry->FieldNames.find(u',', Start), Entry->FieldNames.size());
        const int16_t Col = Relation()->FindColumn(Entry->FieldNames.substr(Start, End - Start), false);
        // A name the relation does not know is left out and the remaining names still count.
        if (Col > 0) Columns.push_back(Col);
        Start = End + 1;
      }
      // The first index entry that exists supplies the columns, and later ones are not looked at.
      break;
    }
  }
  if (Background) {
    FUserFilterKind = tfkStatic;
    FUserWordFilter = AFilter;
    FUserWordFilterColumns = Columns;
    RefreshUserStatic();
  } else {
    FActiveFilterKind = tfkStatic;
    FActiveWordFilter = AFilter;
    FActiveWordFilterColumns = Columns;
    RefreshActiveStatic();
  }
}

// Answers 1 when a record was found, 0 when none was, and CVX_CUR_INVALID_CONDITION when the
// condition could not be compiled or evaluated. Exceptions derived from std::exception do not
// leave this method.
int16_t TCvxCursor::Locate(const std::u16string& FilterExpression, TCvxExpressionSyntax Syntax, int16_t Mode) {
  try {
    TCvxAccessor* Shared = Catalog()->GetAccessor(FRltnIdx);
    if (!Shared) return CVX_CUR_INVALID_CONDITION;
    std::unique_ptr<TCursorCondition> Condition = MakeCondition(FSession, *Shared, FilterExpression, Syntax);
    Condition->Prepare(TCvxRltnIdxSet{}, FRltnIdx, FilterOptions(Mode, false));
    // The shared accessor enumerates the matches in whatever order suits the condition, while the
    // cursor's own accessor keeps its order and is the one that gets positioned.
    Shared->SetBestAccess(*Condition);
    bool Found = false;
    {
      // The inner block takes the filter off before Reset, so other users of the shared accessor
      // do not inherit it.
      TFilterScope Filter(*Shared, *Condition);
      // The search looks for a record common to both accessors, so a match outside the cursor's
      // current view does not count. Action 5 is passed on as a flag of the search.
      Found = FAccessor->FindFirstCommonRecord(*Shared, (Mode & 15) == 5);
    }
    Shared->Reset();
    return Found ? 1 : 0;
  } catch (const ECvxEngine& E) {
    // Engine errors carry a code worth keeping for the caller. Other exceptions lead to the same
    // answer without setting the last error.
    Catalog()->Services()->SetLastError(E);
    return CVX_CUR_INVALID_CONDITION;
  } catch (const std::exception&) {
    return CVX_CUR_INVALID_CONDITION;
  }
}

// ---- Bulk operations

bool TCvxCursor::BreakRequested() const {
  // The flag sits in the session and is therefore shared by its cursors. A session of another kind
  // has no such flag and cannot be interrupted this way.
  auto* Local = dynamic_cast<TCvxLocalSession*>(FSession);
  return Local && Local->CtrlU;
}

void TCvxCursor::SetBreak(bool Value) const {
  if (auto* Local = dynamic_cast<TCvxLocalSession*>(FSession)) Local->CtrlU = Value;
}

// Returns the number of records visited, or a negative code if the transaction fails to start or
// to commit. Other failures are thrown, and the scopes then undo the transaction and free the
// lock.
int32_t TCvxCursor::SearchAndReplace(const std::u16string& ConditionText, const std::u16string& ReplacementText,
                                     TCvxCursorProgress ProgressFunc, bool Transaction) {
  TCvxLocalSession& Local = LocalOf(FSession);
  TCvxRelation& Rel = *Relation();
  TCvxAccessor* Shared = Catalog()->GetAccessor(FRltnIdx);
  if (!Shared) throw ECvxEngine(kInternalError, TkqFormatArgs{});
  // Declared before the lock, so it is destroyed after it: on an exception the relation is flushed
  // and unlocked before the rollback runs.
  TTransactionScope Scope(*Catalog(), Transaction);
  if (Scope.Result() < 0) return Scope.Result();

  std::unique_ptr<TCursorCondition> Condition;
  // With no condition text the null Condition leaves the accessor unfiltered, and the replacement
  // applies to whatever it walks over.
  if (!ConditionText.empty()) {
    Condition = MakeCondition(FSession, *Shared, ConditionText, tesCorvoPL);
    TCvxRltnIdxSet Own;
    IncludeRltnIdx(Own, FRltnIdx);
    Condition->Prepare(Own, FRltnIdx, 0);
  }
  // Bound to the same shared accessor that walks the records, so the statements read and change
  // the record being edited.
  TCursorCondition Code(*Catalog(), *Shared);
  std::string Tokens;
  CompileReplacement(Local, Code, FRltnIdx, ReplacementText, Tokens);

  // At least 1, so a callback working out a percentage does not divide by zero on an empty
  // relation.
  const int32_t Total = std::max<int32_t>(Rel.RecordCount(), 1);
  int32_t Visited = 0;
  {
    if (Condition) Shared->SetBestAccess(*Condition);
    TRelationLock Lock(Rel, TRelationLock::lkWrite);
    if (!Lock.Held()) throw ECvxEngine(kInternalError, TkqFormatArgs{});
    // Declared after the lock and so run before it is released: the flush happens while the
    // relation is still held, on normal and failing exits alike.
    struct TAfter {
      TCvxCursor& C;
      TCvxRelation& R;
      ~TAfter() {
        R.Flush(false);
        C.FDirtyFlag = true;
        C.SetBreak(false);
      }
    } After{*this, Rel};
    std::unique_ptr<TFilterScope> Filter = Condition ? std::make_unique<TFilterScope>(*Shared, *Condition) : nullptr;
    int16_t Move = Shared->First();
    // Both 0 and 1 mean that the accessor stands on a record.
    while (Move == 0 || Move == 1) {
      {
        if (Shared->Edit() < 0) throw ECvxEngine(kInternalError, TkqFormatArgs{});
        try {
          Local.Interpreter()->EvaluateStatements(0, Tokens, Code.Context());
        } catch (...) {
          // Ends the edit before the error travels on, otherwise the shared accessor would be left
          // in the middle of a change.
          Shared->Cancel();
          throw;
        }
        if (Shared->Post() < 0) {
          Shared->Cancel();
          throw ECvxEngine(kInternalError, TkqFormatArgs{});
        }
      }
      ++Visited;
      // A stop requested here takes effect after the current record has been posted. With 2500
      // records, a callback answering nonzero at its first call ends the run with 1000 records
      // changed; these are committed and 1000 is returned.
      if (Visited % kReplaceProgressStep == 0 && ProgressFunc && ProgressFunc(Visited, Total) != 0) SetBreak(true);
      if (BreakRequested()) break;
      Move = Shared->Next();
    }
    // After a break Move is still 0 or 1, so an interrupted run is not mistaken for a failed one.
    if (Move < 0 && Move != kEndOfData) throw ECvxEngine(kInternalError, TkqFormatArgs{});
  }
  Shared->Reset();
  if (ProgressFunc) ProgressFunc(Total, Total);
  if (int16_t r = Scope.Commit(); r < 0) return r;
  return Visited;
}

// Compiles the text just as SearchAndReplace would but touches no record. Exceptions from
// compiling are not caught here and reach the caller.
int16_t TCvxCursor::CheckReplacement(const std::u16string& ReplacementText) {
  TCvxAccessor* Shared = Catalog()->GetAccessor(FRltnIdx);
  if (!Shared) return CVX_CUR_INVALID_CONDITION;
  TCursorCondition Code(*Catalog(), *Shared);
  std::string Tokens;
  CompileReplacement(LocalOf(FSession), Code, FRltnIdx, ReplacementText, Tokens);
  return 0;
}

int16_t TCvxCursor::DeleteMarkedRecords(TCvxCursorProgress ProgressFunc, bool Transaction) {
  TCvxRelation& Rel = *Relation();
  if (Rel.RecordCount() < 0) return CVX_CUR_NOT_POSSIBLE;
  TTransactionScope Scope(*Catalog(), Transaction);
  if (Scope.Result() < 0) return Scope.Result();
  int16_t Result = 0;
  {
    TRelationLock Lock(Rel, TRelationLock::lkWrite);
    if (!Lock.Held()) return CVX_CUR_NOT_ACCESSIBLE;
    const int32_t Count = FUserBookmarks->Count();
    // PercentStep may give 0 for a short list, and the remainder below needs a divisor of at least
    // 1.
    const int32_t Step = std::max<int32_t>(PercentStep(Count), 1);
    if (ProgressFunc) ProgressFunc(0, Count);
    std::vector<uint8_t> Buffer(static_cast<size_t>(Rel.RecordSize()));
    int32_t Counter = 0;
    // Starts again from the first mark each time, because deleting a record also shortens the list
    // and would invalidate a running index.
    for (int32_t Index = FUserBookmarks->FindFirst(); Index >= 0; Index = FUserBookmarks->FindFirst()) {
      ++Counter;
      // An answer of exactly 1 stops before the current record is touched. Result is 0 at this
      // point, so the deletions made so far are committed.
      if (Counter % Step == 0 && ProgressFunc && ProgressFunc(Counter, Count) == 1) break;
      const int32_t RecNo = FUserBookmarks->GetItem(Index);
      // Compared after the deletion to find out whether the mark has already gone.
      const int32_t Before = FUserBookmarks->Count();
      // DeleteRecord wants the record's content as well as its number, so the record is read
      // first.
      Result = Rel.ReadRecord(RecNo, Buffer.data());
      if (Result >= 0) Result = Rel.DeleteRecord(Buffer.data(), RecNo);
      if (Result < 0) break;
      Result = 0;
      // The listener drops the mark; a list left as it was must not loop.
      if (FUserBookmarks->Count() == Before && FUserBookmarks->Find(RecNo) == Index) FUserBookmarks->DeleteAt(Index);
    }
  }
  // Returning without Commit lets the scope roll back the deletions when a transaction was asked
  // for.
  if (Result < 0) return Result;
  return Scope.Commit();
}

int32_t TCvxCursor::ExportInto(TCvxCursor& Destination, const std::u16string&,
                               const std::vector<int16_t>& SourceColumns, int16_t Mode, bool Transaction,
                               TCvxCursorProgress ProgressFunc) {
  SetBreak(false);
  // Clears the flag when the method returns, and no sooner, since the flag is tested once more
  // after the locks are released.
  struct TClearBreak {
    const TCvxCursor& C;
    ~TClearBreak() { C.SetBreak(false); }
  } ClearBreak{*this};
  TCvxRelation& Dest = *Destination.Relation();
  TCvxRelation& Own = *Relation();
  if (ProgressFunc) ProgressFunc(0, RecordCount());
  TTransactionScope Scope(*Catalog(), Transaction);
  if (Scope.Result() < 0) return Scope.Result();
  int32_t Written = 0;
  int32_t Failure = 0;
  {
    // The destination is locked for writing first and the source for reading second. Both stay
    // locked until the flush is done.
    TRelationLock WriteLock(Dest, TRelationLock::lkWrite);
    if (!WriteLock.Held()) return WriteLock.Result();
    TRelationLock ReadLock(Own, TRelationLock::lkRead);
    if (!ReadLock.Held()) return ReadLock.Result();
    TCvxAccessor& Target = *Destination.Accessor();
    const int32_t Columns = std::min<int32_t>(static_cast<int32_t>(SourceColumns.size()), Dest.ColumnCount());
    // Walks the cursor's own accessor, so the export follows the filter and order currently in
    // force.
    for (int16_t Move = FAccessor->First(); (Move == 0 || Move == 1) && Failure == 0; Move = FAccessor->Next()) {
      if (Mode == 1) {
        if (int16_t r = Target.Append(); r < 0) {
          Failure = r;
          break;
        }
        // Destination column n takes its value from the nth entry of SourceColumns. With 3, 0, 5
        // the first column is filled from source column 3, the second is left alone and the third
        // is filled from 5.
        for (int32_t n = 1; n <= Columns; ++n) {
          const int16_t From = SourceColumns[static_cast<size_t>(n - 1)];
          if (From <= 0 || From > Own.ColumnCount() || Dest.GetDataType(n) == ctRecordId) continue;
          const int32_t Type = Dest.GetDataType(n);
          // Values travel as text so that differing column types can be converted. Wide columns
          // get the wide form, because the narrow one could lose characters.
          if (Type == ctWideString || Type == ctWideMemo) {
            std::u16string Text;
            FAccessor->GetAsString(From, Text);
            Target.SetAsStringW(n, Text, false);
          } else {
            std::string Text;
            FAccessor->GetAsString(From, Text);
            Target.SetAsStringA(n, Text, false);
          }
        }
        // Calculated columns depend on the copied values, so they are worked out after the loop
        // and before the record is posted.
        Dest.BerechneFormeln(Target.RecordPtr(), clpAppending | clpUpdating);
        if (int16_t r = Target.Post(); r < 0) {
          Target.Cancel();
          Failure = r;
          break;
        }
        ++Written;
      }
      if (BreakRequested()) break;
    }
    Dest.Flush(true);
  }
  // A failed row leaves without Commit, so with a transaction the rows written before it are
  // rolled back too.
  if (Failure < 0) return Failure;
  if (BreakRequested()) {
    // The rows written so far stay; the caller learns how many.
    Catalog()->Services()->SetLastError(kCanceledCode, TkqFormatArgs{});
    if (int16_t r = Scope.Commit(); r < 0) return r;
    return Written;
  }
  if (ProgressFunc) ProgressFunc(100, 100);
  if (int16_t r = Scope.Commit(); r < 0) return r;
  return Written;
}

int32_t TCvxCursor::FindLinkedRecordId(int16_t FieldNo, const std::u16string& IdInfo, int16_t& MatchKind) {
  if (!IsValidFieldNo(FieldNo)) {
    Catalog()->Services()->SetLastError(49, TkqFormatArgs{u"#" + Utf8ToUtf16(std::to_string(FieldNo))});
    return CVX_CUR_UNKNOWN_COLUMN;
  }
  const auto* Col = dynamic_cast<const TCvxAdlColumnDef*>(Relation()->GetColumnDef(FieldNo));
  const int32_t Type = Relation()->GetDataType(FieldNo);
  if (!Col || (Type != ctLink && Type != ctRelation)) {
    Catalog()->Services()->SetLastError(49, TkqFormatArgs{u"#" + Utf8ToUtf16(std::to_string(FieldNo))});
    return CVX_CUR_UNKNOWN_COLUMN;
  }
  // A link column names its target directly. In a Relation column LinkedRltnIdx is the table
  // joining the two sides, so the wanted records are found through RelatedRltnIdx.
  const TCvxRltnIdx Target = Type == ctLink ? Col->LinkedRltnIdx : Col->RelatedRltnIdx;
  TCvxRelation* Rel = Target > 0 ? Catalog()->GetRelation(Target) : nullptr;
  if (!Rel) {
    Catalog()->Services()->SetLastError(88, TkqFormatArgs{Col->LinkedTable});
    return -1;
  }
  const int32_t Id = FindIdInfo(*Rel, IdInfo, MatchKind);
  return Id < 0 ? CVX_CUR_NO_RECORD : Id;
}
