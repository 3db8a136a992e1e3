// Walking an accessor's access: the raw steps over record numbers, bookmark
// slots and index keys, the full moves that apply the filter, positioning,
// key searches, ranges, validity, counts and sequence numbers.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxAccessorImpl.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"

using namespace cvxaccessor;

namespace {

// A bound is absent when its record reference is 0, which is how ClearRange and SetRange leave it
// by filling the block with zeros.
bool IsSet(const TCvxLongIndexInfo& Bound) { return Bound.DateiVerweis != 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Current record and key

void TCvxAccessor::ToBoT() {
  // -1 is a position without a record. Next starts from it with First and Prior with Last, so it
  // serves for both directions.
  FCurrentRecordNo = -1;
  FCurrentSequenceNo = -1;
  FCurrentRecBufUpdated = false;
}

// The key of the current record in the current order; a position without a
// record has the empty key.
void TCvxAccessor::ComputeCurrentKey() {
  TCvxLongIndexInfo& Key = *Info(FCurrentIndexInfo);
  if (FCurrentRecordNo < 1) {
    Key.DateiVerweis = 0;
    return;
  }
  if (!FCurrentRecBufUpdated) {
    // Without the record there is nothing to compute a key from, and keeping the old key would let
    // later steps start from the wrong place.
    if (UpdateRecBuf() != 0) throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
    if (FCurrentAccessType == tatIndex) return;  // the refresh computed it
  }
  // Without a sort definition the key is left as it is.
  const TCvxSortDef* Def = CurrentSortDef();
  if (Def) CheckEngineResultInternal(CalcIndexInfo(*FRelation, FCurrentRecBuf, *Def, FCurrentRecordNo, Key));
}

void TCvxAccessor::BecomeCurrent(int32_t RecordNo) {
  FCurrentRecordNo = RecordNo;
  FCurrentRecBufUpdated = false;
  // Forgets that the key came from the index. The index steps call NoteKeyFromIndex afterwards for
  // that reason; in the other order the note would be lost.
  FKeyFromIndex.RecordNo = 0;
  if (FCurrentAccessType != tatRecordNo) return;
  // In record order a key is kept up only when the relation has a native order with levels or a
  // calculated one; otherwise the record is not read here.
  const TCvxSortDef* Native = FRelation->GetNativeSortDef();
  if (Native && (Native->LevelCount > 0 || Native->IsCalculated)) ComputeCurrentKey();
}

// ---------------------------------------------------------------------------
// Raw steps: no filter

int16_t TCvxAccessor::RawFirst() {
  if (FRelation->RecordCount() == 0) return kEndOfData;
  switch (FCurrentAccessType) {
    case tatRecordNo: {
      const TCvxLongIndexInfo& Lower = *Info(FRangeLowerBound);
      const TCvxLongIndexInfo& Upper = *Info(FRangeUpperBound);
      int32_t Highest = 0;
      // In record order the bounds are plain record numbers, so a set lower bound is itself the
      // candidate. The other call gets the first and the highest number in one go.
      const int32_t Candidate = IsSet(Lower) ? Lower.DateiVerweis : FRelation->FirstAndHighestRecordNo(Highest);
      if (IsSet(Lower)) Highest = FRelation->HighestRecordNo();
      if (Candidate <= 0 || Candidate > Highest) return kEndOfData;
      if (IsSet(Upper) && Candidate > Upper.DateiVerweis) return kEndOfData;
      BecomeCurrent(Candidate);
      return 0;
    }
    case tatBookmarks: {
      const int32_t Slot = FBookmarks->FindFirst();
      if (Slot < 0) return kEndOfData;
      BecomeCurrent(FBookmarks->GetItem(Slot));
      return 0;
    }
    case tatIndex: return RawFirstIndex();
    default: return kEndOfData;
  }
}

int16_t TCvxAccessor::RawLast() {
  if (FRelation->RecordCount() == 0) return kEndOfData;
  switch (FCurrentAccessType) {
    case tatRecordNo: {
      const TCvxLongIndexInfo& Lower = *Info(FRangeLowerBound);
      const TCvxLongIndexInfo& Upper = *Info(FRangeUpperBound);
      const int32_t Last = FRelation->GetLastRecordNo();
      // The smaller of the two: with an upper bound of 50 and a last record 30 the walk starts at
      // 30, with a last record 80 at 50.
      const int32_t Candidate = IsSet(Upper) ? std::min(Upper.DateiVerweis, Last) : Last;
      if (Candidate < 1) return kEndOfData;
      if (Lower.DateiVerweis >= 1 && Candidate < Lower.DateiVerweis) return kEndOfData;
      BecomeCurrent(Candidate);
      return 0;
    }
    case tatBookmarks: {
      const int32_t Slot = FBookmarks->FindLast();
      if (Slot < 0) return kEndOfData;
      BecomeCurrent(FBookmarks->GetItem(Slot));
      return 0;
    }
    case tatIndex: return RawLastIndex();
    default: return kEndOfData;
  }
}

bool TCvxAccessor::InRange(const TCvxLongIndexInfo& Key) {
  const TCvxLongIndexInfo* Lower = Info(FRangeLowerBound);
  const TCvxLongIndexInfo* Upper = Info(FRangeUpperBound);
  // An unset bound is passed as null, so that its zeros are not compared as if they were a key.
  return TestFilterRange(*FRelation, FCurrentIndexNo, IsSet(*Lower) ? Lower : nullptr,
                         IsSet(*Upper) ? Upper : nullptr, Key, TStrCmpOptions()) == 0;
}

bool TCvxAccessor::InRange(const TCvxLongIndexInfo& Key, const TCvxSortDef& Def) {
  // Uses the prepared number comparison when this definition has one, otherwise the general test.
  // Both bounds are inclusive: a key is outside if the upper bound is less than it or it is less
  // than the lower.
  if (!NumberBoundLess(Def)) return InRange(Key);
  const TCvxLongIndexInfo* Lower = Info(FRangeLowerBound);
  const TCvxLongIndexInfo* Upper = Info(FRangeUpperBound);
  bool Unique = true;
  return !(IsSet(*Upper) && FBoundLess.Less(Upper, &Key, Unique)) &&
         !(IsSet(*Lower) && FBoundLess.Less(&Key, Lower, Unique));
}

// Whether a step's Key lies past the range's bound in the walking direction.
// Equal bytes compare alike, so a key of the bytes of the last one found
// strictly inside the same bound needs no comparison (only its record number
// differs, and that decides nothing against a bound it is strictly inside).
bool TCvxAccessor::KnownInside(const TCvxLongIndexInfo& Key, bool Forward, const TCvxSortDef& Def) const {
  const TKeyBlock& Bound = Forward ? FRangeUpperBound : FRangeLowerBound;
  const size_t KeyStart = offsetof(TCvxLongIndexInfo, Key);
  const size_t Size = Bound.size();
  if (!FWalkParts) return false;  // no bound passed yet
  const TPassedBound& Passed = FWalkParts->PassedBound[Forward ? 0 : 1];
  // The bound itself is compared with the one remembered, so a changed range makes the memory
  // useless by itself and SetRange need not clear it. The compared bytes start at Key, which
  // leaves the record number out.
  return Passed.Def == &Def && Size > KeyStart && Passed.Key.size() == Size && Passed.Bound == Bound &&
         std::memcmp(Passed.Key.data() + KeyStart, reinterpret_cast<const uint8_t*>(&Key) + KeyStart,
                     Size - KeyStart) == 0;
}

bool TCvxAccessor::PrepareNumberBoundLess(const TCvxSortDef& Def) {
  // One attempt per sort definition. Asked again for the same one, this answers false at once, so
  // a definition that cannot be prepared does not cost a new try at each step.
  if (FBoundLessTried == &Def) return false;
  FBoundLessTried = &Def;
  return FBoundLess.Prepare(*FRelation, Def);
}

bool TCvxAccessor::BeyondBound(const TCvxLongIndexInfo& Key, bool Forward, const TCvxSortDef& Def) {
  const TKeyBlock& Bound = Forward ? FRangeUpperBound : FRangeLowerBound;
  if (!IsSet(*Info(Bound))) return false;
  if (NumberBoundLess(Def)) {
    bool Unique = true;
    // Walking forward, a key is beyond when the upper bound is less than it; walking backward,
    // when it is less than the lower bound. A key equal to the bound is still inside.
    return Forward ? FBoundLess.Less(Info(Bound), &Key, Unique) : FBoundLess.Less(&Key, Info(Bound), Unique);
  }
  const size_t KeyStart = offsetof(TCvxLongIndexInfo, Key);
  const size_t Size = Bound.size();
  const auto* KeyBytes = reinterpret_cast<const uint8_t*>(&Key);
  if (KnownInside(Key, Forward, Def)) return false;
  bool Unique = true;
  const bool Beyond = Forward ? IndexLess(*FRelation, Info(Bound), &Key, Def, TStrCmpOptions(), Unique)
                              : IndexLess(*FRelation, &Key, Info(Bound), Def, TStrCmpOptions(), Unique);
  // Unique stays set when the key values differ from the bound's.
  if (!Beyond && Unique && Size > KeyStart) {
    // Slot 0 remembers keys for the upper bound, slot 1 for the lower. Only a key that differs
    // from the bound is stored, since for an equal one the record number could decide.
    TPassedBound& Passed = WalkParts().PassedBound[Forward ? 0 : 1];
    Passed.Def = &Def;
    Passed.Bound = Bound;
    Passed.Key.assign(KeyBytes, KeyBytes + Size);
  }
  return Beyond;
}

// The key is searched in a scratch key, so a failed step keeps the current one.
int16_t TCvxAccessor::RawFirstIndex() {
  TCvxIndexFile& File = OpenedIndexFile();
  const int32_t Size = static_cast<int32_t>(FCurrentIndexInfo.size());
  TCvxLongIndexInfo& Found = *GetIndexWorkInfo(1);
  int16_t Result;
  if (IsSet(*Info(FRangeLowerBound))) {
    // The bound serves as the search key, and the search replaces it in the scratch key with the
    // first entry at or after it. That entry can already lie past the upper bound, hence the range
    // test.
    CopyIndexInfo(Found, *Info(FRangeLowerBound), Size);
    Result = File.Suche_Index(&Found);
    if (Result == 0 && !InRange(Found, *File.IndexDef())) Result = 1;
  } else {
    Result = FRelation->FindFirstIndexInfo(FCurrentIndexNo, Found);
  }
  // Inside this method a positive result means that nothing was found and becomes kEndOfData;
  // negative ones are errors and are passed on.
  if (Result != 0) return Result < 0 ? Result : kEndOfData;
  CopyIndexInfo(*Info(FCurrentIndexInfo), Found, Size);
  BecomeCurrent(Found.DateiVerweis);
  NoteKeyFromIndex(*File.IndexDef());
  return 0;
}

int16_t TCvxAccessor::RawLastIndex() {
  TCvxIndexFile& File = OpenedIndexFile();
  const int32_t Size = static_cast<int32_t>(FCurrentIndexInfo.size());
  TCvxLongIndexInfo& Found = *GetIndexWorkInfo(1);
  int16_t Result;
  if (IsSet(*Info(FRangeUpperBound))) {
    CopyIndexInfo(Found, *Info(FRangeUpperBound), Size);
    // Nothing at or after the bound: the last key is the one before it.
    Result = File.Suche_Index(&Found) == 0 ? int16_t{0} : File.Letzter_Index(&Found);
    // The search may land behind the bound, so one step back is tried. With keys 10, 20 and 30 and
    // an upper bound of 25 it finds 30 and steps back to 20. If the lower bound is 22, then 20
    // fails the second test and the range is empty.
    if (Result == 0 && !InRange(Found, *File.IndexDef())) Result = File.Vorheriger_Index(&Found);
    if (Result == 0 && !InRange(Found, *File.IndexDef())) Result = 1;
  } else {
    Result = FRelation->FindLastIndexInfo(FCurrentIndexNo, Found);
  }
  if (Result != 0) return Result < 0 ? Result : kEndOfData;
  CopyIndexInfo(*Info(FCurrentIndexInfo), Found, Size);
  BecomeCurrent(Found.DateiVerweis);
  NoteKeyFromIndex(*File.IndexDef());
  return 0;
}

// The index steps in the current key itself; the key stepped from is kept
// in a block of the walk's own, so that a step that finds nothing puts it
// back.
int16_t TCvxAccessor::RawStepIndex(bool Forward) {
  const TCvxSortDef& Def = *OpenedIndexFile().IndexDef();
  const int32_t Size = static_cast<int32_t>(FCurrentIndexInfo.size());
  TCvxLongIndexInfo& Current = *Info(FCurrentIndexInfo);
  TKeyBlock& Saved = WalkParts().StepStartKey;
  // The block is resized only when the key size has changed, so an ordinary step allocates
  // nothing.
  if (Saved.size() != FCurrentIndexInfo.size()) Saved.resize(FCurrentIndexInfo.size());
  CopyKey(Saved.data(), FCurrentIndexInfo.data(), FCurrentIndexInfo.size());
  int16_t Result = Forward ? FRelation->FindNextIndexInfo(FCurrentIndexNo, Current)
                           : FRelation->FindPrevIndexInfo(FCurrentIndexNo, Current);
  // Only the bound ahead is tested; the one behind was dealt with where the walk came from.
  if (Result == 0 && BeyondBound(Current, Forward, Def)) Result = 1;
  if (Result != 0) {
    // The step has already overwritten the current key. Putting the saved one back keeps key and
    // record number together, so the accessor still stands where it was.
    CopyIndexInfo(Current, *Info(Saved), Size);
    return Result < 0 ? Result : kEndOfData;
  }
  BecomeCurrent(Current.DateiVerweis);
  NoteKeyFromIndex(Def);
  return 0;
}

// Moves over following entries with the same key in one go and returns how many were passed, 0 if
// none. It applies to a forward walk in index order without a filter, since a filter would have to
// see each record.
int32_t TCvxAccessor::SkipEqualKeys() {
  if (FCurrentAccessType != tatIndex || FReverse || FFilter || FCurrentRecordNo < 1) return 0;
  const TCvxSortDef& Def = *OpenedIndexFile().IndexDef();
  TCvxLongIndexInfo& Current = *Info(FCurrentIndexInfo);
  // With an upper bound the skip is allowed only if the current key is known to lie strictly
  // inside it. Entries with an equal key are then inside as well and need no test of their own.
  if (IsSet(*Info(FRangeUpperBound)) && !KnownInside(Current, true, Def)) return 0;
  const int32_t Skipped = FRelation->SkipEqualIndexKeys(FCurrentIndexNo, Current);
  if (Skipped <= 0) return 0;
  BecomeCurrent(Current.DateiVerweis);
  // A known number moves on by the entries passed, such as from 5 to 8 for three. -1 and -2 are
  // marks, not numbers, and stay.
  if (FCurrentSequenceNo > 0) FCurrentSequenceNo += Skipped;
  return Skipped;
}

// The slot guess FCurrentSequenceNo - 1 spares a search while the list has
// no deleted slots before the current one.
int16_t TCvxAccessor::RawStepBookmarks(bool Forward) {
  const int32_t Guess = FCurrentSequenceNo - 1;
  int32_t Slot = -1;
  // Sequence numbers count from 1 and slots from 0, so number 3 suggests slot 2. The guess counts
  // only if that slot really holds the current record; otherwise the list is searched.
  if (FCurrentSequenceNo > 0 && Guess < FBookmarks->Size() && FBookmarks->GetItem(Guess) == FCurrentRecordNo)
    Slot = Guess;
  else
    Slot = FBookmarks->Find(FCurrentRecordNo);
  int32_t Target;
  // The current record is not in the list, so the step enters at the end from which the walk
  // comes.
  if (Slot < 0)
    Target = Forward ? FBookmarks->FindFirst() : FBookmarks->FindLast();
  else
    Target = Forward ? FBookmarks->FindNext(Slot) : FBookmarks->FindPrev(Slot);
  if (Target < 0) return kEndOfData;
  BecomeCurrent(FBookmarks->GetItem(Target));
  return 0;
}

int16_t TCvxAccessor::RawNext() {
  // The record being appended stands behind all others, so nothing follows it.
  if (FCurrentRecordNo == 0) return kEndOfData;
  int16_t Result;
  switch (FCurrentAccessType) {
    case tatRecordNo: {
      const int32_t Next = FRelation->GetNextRecordNo(FCurrentRecordNo);
      const TCvxLongIndexInfo& Upper = *Info(FRangeUpperBound);
      Result = Next < 1 || (IsSet(Upper) && Next > Upper.DateiVerweis) ? kEndOfData : int16_t{0};
      if (Result == 0) BecomeCurrent(Next);
      break;
    }
    case tatBookmarks: Result = RawStepBookmarks(true); break;
    case tatIndex: Result = RawStepIndex(true); break;
    default: Result = kEndOfData;
  }
  // Past the end, a record being appended is the next position.
  if (Result == kEndOfData && FWorkRecordNo == 0) {
    FCurrentRecordNo = 0;
    FCurrentRecBufUpdated = false;
  }
  return Result;
}

int16_t TCvxAccessor::RawPrior() {
  switch (FCurrentAccessType) {
    case tatRecordNo: {
      // From the record being appended the way back leads to the highest record number.
      const int32_t Prior =
          FCurrentRecordNo == 0 ? FRelation->HighestRecordNo() : FRelation->GetPrevRecordNo(FCurrentRecordNo);
      const TCvxLongIndexInfo& Lower = *Info(FRangeLowerBound);
      if (Prior <= 0 || (Lower.DateiVerweis >= 1 && Prior < Lower.DateiVerweis)) return kEndOfData;
      BecomeCurrent(Prior);
      return 0;
    }
    case tatBookmarks: return RawStepBookmarks(false);
    // The appended record has no entry in the index, so the step back from it starts at the last
    // entry.
    case tatIndex: return FCurrentRecordNo == 0 ? RawLastIndex() : RawStepIndex(false);
    default: return kEndOfData;
  }
}

// ---------------------------------------------------------------------------
// Filter and full moves

bool TCvxAccessor::EvaluateFilter(uint8_t* RecBuffer) { return FFilter->Evaluate(RltnIdx(), RecBuffer); }

// Answers 1 for accepted, 0 for rejected and a negative engine code if the evaluation failed.
// Without a filter everything is accepted.
int16_t TCvxAccessor::FilterTest() {
  if (!FFilter) return 1;
  try {
    return EvaluateFilter(RecordPtrExc()) ? 1 : 0;
  } catch (const ECvxEngine& E) {
    return static_cast<int16_t>(-E.Code());
  }
}

// A move that finds no accepted record does not leave the accessor on a
// rejected one: First and Last go before the first record, Next and Prior
// back to where they started (a record being appended stays current).
int16_t TCvxAccessor::First() {
  int16_t Result = FReverse ? RawLast() : RawFirst();
  if (Result != 0) return Result;
  // Numbering starts at 1 and goes up with each step, rejected records included, so the number is
  // the place in the unfiltered walk.
  FCurrentSequenceNo = 1;
  while (Result == 0 && FilterTest() <= 0) {
    Result = StepForward();
    if (Result == 0) ++FCurrentSequenceNo;
  }
  // The appended record, position 0, stays current; any other position would be a rejected record.
  if (Result != 0 && FCurrentRecordNo != 0) ToBoT();
  return Result;
}

int16_t TCvxAccessor::Last() {
  int16_t Result = FReverse ? RawFirst() : RawLast();
  // If there is no raw position at all, the accessor has not moved and is left as it was.
  if (Result != 0) return Result;
  FCurrentSequenceNo = FCurrentAccessType == tatBookmarks ? FBookmarks->Count() : FRelation->RecordCount();
  while (Result == 0 && FilterTest() <= 0) {
    Result = StepBackward();
    if (Result == 0) --FCurrentSequenceNo;
  }
  if (Result != 0) ToBoT();
  return Result;
}

// -1 means that the accessor stands on no record, so the walk begins at the end that fits the
// direction.
int16_t TCvxAccessor::Next() { return FCurrentRecordNo == -1 ? First() : MoveFiltered(true); }

int16_t TCvxAccessor::Prior() { return FCurrentRecordNo == -1 ? Last() : MoveFiltered(false); }

// Steps on while the filter rejects; the sequence number counts every step.
// Without a filter the first step is the answer: nothing is rejected, so no
// step is undone and the start key is not kept.
int16_t TCvxAccessor::MoveFiltered(bool Forward) {
  if (FFilter) return MoveFilteredKeepingStart(Forward);
  const int16_t Result = Forward ? StepForward() : StepBackward();
  if (Result != 0) return Result < 0 ? Result : int16_t{0};
  // Counted on only from a known number; -1 and -2 stay as they are.
  if (FCurrentSequenceNo > 0) FCurrentSequenceNo += Forward ? 1 : -1;
  return 0;
}

int16_t TCvxAccessor::MoveFilteredKeepingStart(bool Forward) {
  // A filter may move this same accessor while it is being evaluated. FMoveStartKey then still
  // belongs to the outer move, so the inner one keeps its start key in a copy of its own.
  if (FMoving) {
    const TKeyBlock StartKey = FCurrentIndexInfo;
    return MoveFilteredFrom(Forward, FCurrentRecordNo, FCurrentSequenceNo, StartKey);
  }
  // Resets the flag when the move ends, also by an exception from the filter. Left set, it would
  // make each later move take the slower way.
  struct TMovingScope {
    bool& Flag;
    ~TMovingScope() { Flag = false; }
  } Scope{FMoving = true};
  // Assigning into the member reuses its memory, which a new block for each move would not.
  FMoveStartKey.assign(FCurrentIndexInfo.begin(), FCurrentIndexInfo.end());
  return MoveFilteredFrom(Forward, FCurrentRecordNo, FCurrentSequenceNo, FMoveStartKey);
}

int16_t TCvxAccessor::MoveFilteredFrom(bool Forward, int32_t StartRecordNo, int32_t StartSequenceNo,
                                       const TKeyBlock& StartKey) {
  const int32_t Delta = Forward ? 1 : -1;
  int16_t Result;
  bool Stepped = false;
  do {
    Result = Forward ? StepForward() : StepBackward();
    if (Result != 0) break;
    Stepped = true;
    Result = FilterTest();
    // The loop goes on at 0 and ends at 1 or at an error. Rejected records are counted too, but
    // not one whose evaluation failed.
    if (Result >= 0 && FCurrentSequenceNo > 0) FCurrentSequenceNo += Delta;
  } while (Result == 0);
  // Only steps that were taken are undone: without one the current record
  // is where it was, or where a record numbering change moved it.
  if (Result == kEndOfData && Stepped && FCurrentRecordNo != 0 && FCurrentRecordNo != StartRecordNo) {
    // Number, sequence and key go back together, since the next index step starts from the key.
    // Starting at record 4, with 7 and 9 rejected and then the end, the accessor is on 4 again.
    FCurrentRecordNo = StartRecordNo;
    FCurrentSequenceNo = StartSequenceNo;
    FCurrentIndexInfo.assign(StartKey.begin(), StartKey.end());
    FCurrentRecBufUpdated = false;
  }
  // Turns the filter's 1 for accepted into the 0 by which moves report success.
  return Result < 0 ? Result : int16_t{0};
}

// The sign of Delta selects the loop that runs. An error ends it at once and leaves the accessor
// at the place reached so far.
int16_t TCvxAccessor::MoveBy(int32_t Delta) {
  for (int32_t i = 0; i < Delta; ++i) {
    const int16_t Result = Next();
    if (Result < 0) return Result;
  }
  for (int32_t i = 0; i > Delta; --i) {
    const int16_t Result = Prior();
    if (Result < 0) return Result;
  }
  if (Delta != 0) return 0;
  // A Delta of 0 checks the present position: a number above the highest one is given up, a valid
  // record stays, and from an invalid one the accessor goes to the next valid record or, at the
  // end, to the last.
  if (FCurrentRecordNo > FRelation->HighestRecordNo()) ToBoT();
  if (FCurrentRecordNo < 0) return kEndOfData;
  if (IsValidRecord()) return 0;
  const int16_t Result = MoveBy(1);
  return Result == kEndOfData ? Last() : Result;
}

void TCvxAccessor::RaiseReadFailure(int16_t Result) const {
  const TCvxServices& Recorder = *Services();
  // An error already recorded with the same code is preferred, since it was made where the failure
  // happened. Otherwise a new one names the relation. Result is negative here, so its sign is
  // turned for the code.
  if (Recorder.LastErrorCode() == -Result)
    if (const std::unique_ptr<ECvxEngine> Recorded = Recorder.CreateLastErrorExc()) throw *Recorded;
  throw ECvxEngine(static_cast<int16_t>(-Result), TkqFormatArgs{FRelation->Name()});
}

// ---------------------------------------------------------------------------
// Positioning

int16_t TCvxAccessor::GotoRecord(int32_t RecordNo) {
  // Accepts -1 for the place before the first record, 0 for a record being appended, and numbers
  // up to the highest. Filter and range are not asked; IsValidRecord does that.
  if (RecordNo < -1 || RecordNo > FRelation->HighestRecordNo()) return kEndOfData;
  return EnterRecord(RecordNo);
}

int16_t TCvxAccessor::EnterRecord(int32_t RecordNo) {
  if (RecordNo == -1) {
    ToBoT();
    return 0;
  }
  // Staying on the same record keeps the buffer, the key and a known sequence number.
  if (RecordNo == FCurrentRecordNo) return 0;
  if (RecordNo == 0) {
    // Position 0 exists only while a record is being appended.
    if (FWorkRecordNo != 0) return kEndOfData;
    FCurrentRecordNo = 0;
    FCurrentSequenceNo = -2;
    return 0;
  }
  FCurrentRecordNo = RecordNo;
  FCurrentSequenceNo = -1;
  FCurrentRecBufUpdated = false;
  // The next index step starts from the current key, so it has to match the new record. The buffer
  // was marked stale above, so the record is read first.
  if (FCurrentAccessType == tatIndex) ComputeCurrentKey();
  return 0;
}

int32_t TCvxAccessor::GotoSequenceNo(int32_t SequenceNo) {
  switch (FCurrentAccessType) {
    // In record order the sequence number is the record number itself.
    case tatRecordNo: return GotoRecord(SequenceNo) < 0 ? kEndOfData : SequenceNo;
    case tatBookmarks: {
      int32_t Slot = FBookmarks->FindFirst();
      // Slots cannot be computed from the number because deleted ones lie between them. For number
      // 3 this takes the first used slot and then two steps.
      for (int32_t i = 1; i < SequenceNo && Slot >= 0; ++i) Slot = FBookmarks->FindNext(Slot);
      if (Slot < 0) return kEndOfData;
      const int16_t Result = GotoRecord(FBookmarks->GetItem(Slot));
      return Result < 0 ? Result : FCurrentRecordNo;
    }
    case tatIndex: {
      const int32_t Result = WalkToSequenceNo(SequenceNo);
      return Result < 0 ? Result : FCurrentRecordNo;
    }
    default: return kEndOfData;
  }
}

// Walks from the nearest of the first, the last and the current record.
int32_t TCvxAccessor::WalkToSequenceNo(int32_t SequenceNo) {
  if (SequenceNo <= 1) return First();
  const int32_t Count = RecordCount();
  if (Count > 0 && SequenceNo >= Count) return Last();
  enum { stFirst, stLast, stCurrent } Start = stFirst;
  int32_t Distance = SequenceNo - 1;
  // With 100 records and number 90 wanted, the first record is 89 steps away and the last is 10,
  // giving a Distance of -10. A negative Count, when the number of records is unknown, rules the
  // last record out.
  if (Count > 0 && Count - SequenceNo < SequenceNo - 1) {
    Start = stLast;
    Distance = SequenceNo - Count;
  }
  // The current record is a start only if its own number is known. Standing at 85, the 90 from
  // above is 5 steps away and this wins.
  if (FCurrentSequenceNo > 0 && std::abs(SequenceNo - FCurrentSequenceNo) < std::abs(Distance)) {
    Start = stCurrent;
    Distance = SequenceNo - FCurrentSequenceNo;
  }
  TRelationLock Lock(*FRelation, TRelationLock::lkRead);
  if (!Lock.Held()) return Lock.Result();
  const int16_t Result = Start == stFirst ? First() : Start == stLast ? Last() : int16_t{0};
  if (Result == 0) MoveBy(Distance);
  return Result;
}

// Under a read lock like every other search: its taking runs the change test,
// so that another process's commit reaches the index and the current record.
int16_t TCvxAccessor::LocateRecord(TCvxIndexNo IndexNo, const std::u16string& IndexString, char16_t Separator) {
  TRelationLock Lock(*FRelation, TRelationLock::lkRead);
  if (!Lock.Held()) return Lock.Result();
  if (IndexNo < 0 || !CheckIndexOpen(*FRelation, IndexNo, true)) return -kErrIndexCorrupt;
  TCvxIndexFile& File = *FRelation->GetIndexFile(IndexNo);
  const TCvxSortDef& Def = *File.IndexDef();
  // At least 4 bytes, whatever size the sort definition gives.
  std::vector<uint8_t> Search(static_cast<size_t>(std::max<int32_t>(Def.Size(), 4)), 0);
  TCvxLongIndexInfo& SearchKey = *reinterpret_cast<TCvxLongIndexInfo*>(Search.data());
  const int16_t Built = StringToIndex(*FRelation, IndexNo, IndexString, 1, Separator, SearchKey);
  if (Built < 0) return Built;
  TCvxLongIndexInfo& Found = *File.GetWorkInfo(0);
  // The search overwrites the key it is given, so it works on a copy and SearchKey remains for the
  // comparison.
  CopyIndexInfo(Found, SearchKey, Def.Size());
  // The search stops at the first entry at or after the key, so a hit still has to be compared for
  // equality.
  if (File.Suche_Index(&Found) != 0 || !IsSameIndexKey(*FRelation, &SearchKey, &Found, Def)) return 0;
  const int16_t Result = GotoRecord(Found.DateiVerweis);
  return Result < 0 ? Result : int16_t{1};
}

// Answers the record number, 0 if none fits, or a negative code. Exact goes both ways: set, it
// demands agreement in IndexItemCount levels; clear, the next valid record will do, and it is set
// on return if that one agrees after all.
int32_t TCvxAccessor::LocateRecord2(TCvxIndexNo IndexNo, const TCvxLongIndexInfo& IndexInfo, int16_t IndexItemCount,
                                    bool& Exact) {
  TRelationLock Lock(*FRelation, TRelationLock::lkRead);
  if (!Lock.Held()) return Lock.Result();
  if (IndexNo < 0 || !CheckIndexOpen(*FRelation, IndexNo, true)) return -kErrIndexCorrupt;
  const int32_t SavedRecordNo = FCurrentRecordNo;
  const int32_t SavedSequenceNo = FCurrentSequenceNo;
  TCvxIndexFile& File = *FRelation->GetIndexFile(IndexNo);
  const TCvxSortDef& Def = *File.IndexDef();
  TCvxLongIndexInfo& Found = *File.GetWorkInfo(1);
  CopyIndexInfo(Found, IndexInfo, Def.Size());
  int32_t Result = 0;
  for (int16_t Step = File.Suche_Index(&Found); Step == 0; Step = File.Naechster_Index(&Found)) {
    const int32_t Levels = FindSortKeyDiff(*FRelation, &Found, &IndexInfo, Def);
    // Keys come in order, so after the first entry that no longer agrees none further on can.
    if (Exact && Levels < IndexItemCount) break;
    if (GotoRecord(Found.DateiVerweis) < 0) break;
    // Entries outside the accessor's range, bookmarks or filter are passed over and the search
    // goes on with the next one.
    if (IsValidRecord()) {
      if (!Exact) Exact = Levels >= IndexItemCount;
      Result = FCurrentRecordNo;
      break;
    }
  }
  if (Result < 1) {
    GotoRecord(SavedRecordNo);
    // GotoRecord sets the sequence number to -1 when it moves, so the saved one is put back after
    // it.
    FCurrentSequenceNo = SavedSequenceNo;
  }
  return Result;
}

// Looks for the first record of Accessor's walk that is valid here too. Record numbers are
// compared directly, so both accessors must number the same records. Accessor itself is moved and
// stays where the search ended.
bool TCvxAccessor::FindFirstCommonRecord(TCvxAccessor& Accessor, bool Move) {
  TRelationLock Lock(*FRelation, TRelationLock::lkRead);
  if (!Lock.Held()) throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
  const int32_t SavedRecordNo = FCurrentRecordNo;
  const int32_t SavedSequenceNo = FCurrentSequenceNo;
  bool Found = false;
  int16_t Result = Accessor.First();
  while (Result == 0) {
    if (GotoRecord(Accessor.RecordNo()) == 0 && IsValidRecord()) {
      Found = true;
      break;
    }
    Result = Accessor.Next();
  }
  // Without Move the call is a mere question, and this accessor returns to its place even after a
  // find.
  if (!Found || !Move) {
    GotoRecord(SavedRecordNo);
    FCurrentSequenceNo = SavedSequenceNo;
  }
  // A walk that broke off with an error does not prove that there is no common record, so it is
  // not answered as false.
  if (!Found && Result != kEndOfData) throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
  return Found;
}

// ---------------------------------------------------------------------------
// Validity, ranges, counts

bool TCvxAccessor::IsValidRecord(int32_t RecordNo, uint8_t* RecBuffer, const TCvxLongIndexInfo* IndexBuffer) {
  if (RecordNo < 0 || RecordNo > FRelation->HighestRecordNo()) return false;
  bool Valid = true;
  try {
    if (FCurrentAccessType == tatBookmarks) {
      // A record being appended has number 0 and cannot be in the list yet, so it counts as valid.
      Valid = RecordNo == 0 || FBookmarks->Find(RecordNo) >= 0;
    } else if (FCurrentAccessType == tatIndex && HasRange()) {
      // Without the caller's key, the record's key is computed here.
      if (!IndexBuffer) {
        // Work key 2 is used, since the index steps use number 1 for their own search.
        TCvxLongIndexInfo* Key = GetIndexWorkInfo(2);
        CheckEngineResultInternal(CalcIndexInfo(*FRelation, RecBuffer, *CurrentSortDef(), RecordNo, *Key));
        IndexBuffer = Key;
      }
      Valid = InRange(*IndexBuffer);
    }
    // The filter comes last, after the list or range test has had the chance to rule the record
    // out. An engine error in any of these tests makes the record invalid.
    if (Valid && FFilter) Valid = EvaluateFilter(RecBuffer);
  } catch (const ECvxEngine&) {
    return false;
  }
  return Valid;
}

bool TCvxAccessor::IsValidRecord() { return IsValidRecord(FCurrentRecordNo, RecordPtr(), CurrentIndexInfoPtr()); }

void TCvxAccessor::SetRange(TCvxIndexNo /*IndexNo*/, const TCvxLongIndexInfo* LowerBound,
                            const TCvxLongIndexInfo* UpperBound) {
  // The number of bytes comes from the current key, not from IndexNo. The matching access must
  // therefore be set first, and the caller's keys must be at least that long.
  const size_t Size = FCurrentIndexInfo.size();
  if (LowerBound)
    std::memcpy(FRangeLowerBound.data(), LowerBound, Size);
  else
    std::fill(FRangeLowerBound.begin(), FRangeLowerBound.end(), 0);
  if (UpperBound)
    std::memcpy(FRangeUpperBound.data(), UpperBound, Size);
  else
    std::fill(FRangeUpperBound.begin(), FRangeUpperBound.end(), 0);
}

// Built in a key of the largest size, since IndexNo need not be the current index.
int16_t TCvxAccessor::SetRange(TCvxIndexNo IndexNo, const std::u16string& LowerBound,
                               const std::u16string& UpperBound, char16_t Separator) {
  const auto Build = [&](const std::u16string& Text, TKeyBlock& Bound, bool First) {
    // The bound is cleared first, so an empty text, or one from which no key can be built, leaves
    // that side open.
    std::fill(Bound.begin(), Bound.end(), 0);
    if (Text.empty()) return;
    auto Key = std::make_unique<TCvxLongIndexInfo>();
    if (CalcRangeInfo(*FRelation, FCurrentAccessType, IndexNo, Text, *Key, Separator, First) >= 0)
      std::memcpy(Bound.data(), Key.get(), Bound.size());
  };
  Build(LowerBound, FRangeLowerBound, true);
  Build(UpperBound, FRangeUpperBound, false);
  return 0;
}

// Copies whole key blocks, so the caller's keys must have room for the current key size. Null
// skips that side.
void TCvxAccessor::GetRange(TCvxLongIndexInfo* LowerBound, TCvxLongIndexInfo* UpperBound) const {
  if (LowerBound) std::memcpy(LowerBound, FRangeLowerBound.data(), FRangeLowerBound.size());
  if (UpperBound) std::memcpy(UpperBound, FRangeUpperBound.data(), FRangeUpperBound.size());
}

void TCvxAccessor::ClearRange() {
  std::fill(FRangeLowerBound.begin(), FRangeLowerBound.end(), 0);
  std::fill(FRangeUpperBound.begin(), FRangeUpperBound.end(), 0);
}

bool TCvxAccessor::HasRange() const {
  return Info(FRangeLowerBound)->DateiVerweis > 0 || Info(FRangeUpperBound)->DateiVerweis > 0;
}

// The procedural-language condition answers index 0 without filling the
// keys; an answer without any bound is taken as "no index".
void TCvxAccessor::SetBestAccess(TCvxCondition& Condition) {
  // The index is not known before the call, so both keys are made in the largest size.
  auto Lower = std::make_unique<TCvxLongIndexInfo>();
  auto Upper = std::make_unique<TCvxLongIndexInfo>();
  const TCvxIndexNo IndexNo = Condition.FindBestIndexAndBounds(RltnIdx(), Lower.get(), Upper.get());
  if (IndexNo < 0 || (!IsSet(*Lower) && !IsSet(*Upper))) return;
  // The access must come before the range, because SetRange copies as many bytes as the current
  // key has.
  SetAccess(static_cast<TCvxSortNo>(IndexNo), false);
  SetRange(IndexNo, Lower.get(), Upper.get());
}

int32_t TCvxAccessor::RecordCount() {
  if (!FFilter) {
    if (FCurrentAccessType == tatRecordNo) return FRelation->RecordCount();
    if (FCurrentAccessType == tatBookmarks) return FBookmarks->Count();
    if (FCurrentAccessType == tatIndex && !HasRange()) {
      return OpenedIndexFile().ItemCount();
    }
  }
  // What remains can be counted only by walking. With 9999 records that is done; from 10000 on the
  // answer is -1, which callers such as WalkToSequenceNo take as unknown.
  if (FRelation->RecordCount() >= kMaxCountedRecords) return -1;
  return CountByWalking();
}

// A walk that fails for another reason than the end answers its error.
int32_t TCvxAccessor::CountByWalking() {
  TRelationLock Lock(*FRelation, TRelationLock::lkRead);
  if (!Lock.Held()) return Lock.Result();
  // The walk moves the accessor, so its state is pushed here and popped on both ways out, after an
  // exception too.
  Push();
  int32_t Count = 0;
  int16_t Result;
  try {
    for (Result = First(); Result == 0; Result = Next()) ++Count;
  } catch (...) {
    Pop();
    throw;
  }
  Pop();
  return Result == kEndOfData ? Count : Result;
}

int32_t TCvxAccessor::SequenceNo() {
  // -1 means not worked out yet. Other values are returned as they stand, including -2 for a
  // record without a number, so the search is not repeated until a move resets it.
  if (FCurrentSequenceNo != -1) return FCurrentSequenceNo;
  switch (FCurrentAccessType) {
    case tatRecordNo: FCurrentSequenceNo = FCurrentRecordNo; break;
    case tatBookmarks: {
      const int32_t Ordinal = FBookmarks->FindSequence(FCurrentRecordNo);
      // The list counts from 0 and sequence numbers from 1. A record that is not in the list gets
      // -2.
      FCurrentSequenceNo = Ordinal >= 0 ? Ordinal + 1 : -2;
      break;
    }
    case tatIndex: {
      // Set first, so that each early way out, and an exception from the tree, leaves the record
      // marked as having no number.
      FCurrentSequenceNo = -2;
      if (Info(FCurrentIndexInfo)->DateiVerweis == 0) break;
      TRelationLock Lock(*FRelation, TRelationLock::lkRead);
      if (!Lock.Held() || !CheckIndexOpen(*FRelation, FCurrentIndexNo, true)) break;
      try {
        // The tree works out the place from the current key, so no walk over the entries before it
        // is made here.
        const int32_t Position = CurrentIndexFile()->BTree->CalcItemSequenceNo(FCurrentIndexInfo.data());
        if (Position > 0) FCurrentSequenceNo = Position;
      } catch (const std::exception&) {
      }
      break;
    }
    default: break;
  }
  return FCurrentSequenceNo;
}
