#include "engine/sql/CvxQueryPlan.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "engine/sql/CvxResultSet.h"
#include "engine/sql/CvxSqlExecUtil.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"

namespace {

constexpr int16_t END_OF_DATA = -19;
constexpr int16_t INDEX_DAMAGED = -95;
constexpr int16_t NO_CUT = 32767;
constexpr int32_t VISITED_START_BITS = 1000000;
constexpr int32_t KEY_REFERENCE_LAST = 2147483647;

// A move of the accessor as the walk's answer. A move that failed (a read,
// a lock) fails the run with its error; a damaged index ends the rows, as
// its walk has answered them.
TCvxQueryFindResult StepResult(const TCvxAccessor& Accessor, int16_t Result) {
  if (Result == 0) return tqfSuccess;
  if (Result == END_OF_DATA) return tqfFailure;
  if (Result != INDEX_DAMAGED) Accessor.RaiseReadFailure(Result);
  return tqfError;
}

TCvxJoinType Mirrored(TCvxJoinType JoinType) {
  if (JoinType == tjtLeftOuterJoin) return tjtRightOuterJoin;
  if (JoinType == tjtRightOuterJoin) return tjtLeftOuterJoin;
  return JoinType;
}

std::unique_ptr<TCvxLongIndexInfo> NewKey() {
  auto Key = std::make_unique<TCvxLongIndexInfo>();
  std::memset(Key.get(), 0, sizeof(TCvxLongIndexInfo));
  return Key;
}

// Notes the field of Source once; false for a long or relation field, whose
// value lies outside the record.
bool AddRecordField(std::vector<TCvxRecordField>& Fields, TCvxAccessor& Source, int16_t FieldNo) {
  TCvxFieldSpans Span;
  if (!TCvxResultSet::AddFieldSpan(*Source.Relation(), FieldNo, Span) ||
      Source.Relation()->GetDataType(FieldNo) == ctRelation)
    return false;
  const TCvxRecordField Field{&Source, Span[0].first, Span[0].second};
  if (std::none_of(Fields.begin(), Fields.end(), [&](const TCvxRecordField& Known) {
        return Known.Accessor == Field.Accessor && Known.Position == Field.Position;
      }))
    Fields.push_back(Field);
  return true;
}

// A bound of one literal alone.
bool IsLiteralBound(const TCvxExpression& Bound) {
  return !Bound.Expression() && Bound.Term() && !Bound.Term()->Term() && Bound.Term()->Factor() &&
         Bound.Term()->Factor()->IsLiteral();
}

// Appends the fields' bytes to Bytes; false when an accessor is off its records.
bool AppendFieldBytes(const std::vector<TCvxRecordField>& Fields, std::string& Bytes) {
  for (const TCvxRecordField& Field : Fields) {
    if (Field.Accessor->RecordNo() < 1) return false;
    Bytes.append(reinterpret_cast<const char*>(Field.Accessor->RecordPtr()) + Field.Position,
                 static_cast<size_t>(Field.Size));
  }
  return true;
}

// The key bytes of an accessor under the index of File: the file's key size,
// at least the record number, at most a key block.
size_t KeyBytesOf(const TCvxIndexFile& File) {
  return std::min(sizeof(TCvxLongIndexInfo), static_cast<size_t>(std::max<int32_t>(File.IndSize(), 4)));
}

}  // namespace

// ---------------------------------------------------------------------------

void TCvxQueryExecNode::SwitchMode(TCvxQueryBrowseMode Mode) {
  BrowseMode = Mode;
  if (Mode == qbmLog) {
    if (!VisitedRows)
      VisitedRows = std::make_unique<TCvxBitArray>(VISITED_START_BITS, true);
    else
      VisitedRows->Clear();
  } else if (Mode == qbmOuter) {
    Reset();
  }
  if (Mode != qbmNormal) RowNo = 0;
}

// ---------------------------------------------------------------------------
// Leaf

TCvxQueryRelationNode::TCvxQueryRelationNode(TCvxQueryExecutionPlan* Plan, TCvxCatalog* ACatalog,
                                             TCvxAccessor* AAccessor)
    : TCvxQueryExecNode(Plan), Catalog(ACatalog), Accessor(AAccessor) {}

std::unique_ptr<TCvxQueryExecNode> TCvxQueryRelationNode::Clone(TCvxQueryExecutionPlan* Plan) const {
  auto Copy = std::make_unique<TCvxQueryRelationNode>(Plan, Catalog, Accessor);
  Copy->IndexNo = IndexNo;
  Copy->FixedRecNo = FixedRecNo;
  if (FirstIndexInfo) {
    Copy->FirstIndexInfo = NewKey();
    std::memcpy(Copy->FirstIndexInfo.get(), FirstIndexInfo.get(), sizeof(TCvxLongIndexInfo));
  }
  if (LastIndexInfo) {
    Copy->LastIndexInfo = NewKey();
    std::memcpy(Copy->LastIndexInfo.get(), LastIndexInfo.get(), sizeof(TCvxLongIndexInfo));
  }
  Copy->LinkRltnIdx = LinkRltnIdx;
  if (LinkIndexDef) Copy->LinkIndexDef = std::make_unique<TCvxSortDef>(*LinkIndexDef);
  Copy->RltnVectorIdx = RltnVectorIdx;
  return Copy;
}

std::u16string TCvxQueryRelationNode::GetExpressionText() const {
  std::u16string Text = Accessor->Relation()->Name();
  if (Accessor->AccessType() == tatIndex)
    Text += u"(" + GetIndexSpecification(*Accessor->Relation(), Accessor->CurrentIndexNo(), true, false, 0, false) +
            u")";
  return Text;
}

int16_t TCvxQueryRelationNode::CheckIndexesOpen() {
  if (IndexNo < 0) return 0;
  return CheckIndexOpen(*Accessor->Relation(), IndexNo, false) ? 0 : -1;
}

bool TCvxQueryRelationNode::DefineLink(TCvxRltnIdx Idx, TCvxIndexNo No, TCvxRltnIdx LinkIdx,
                                       const TCvxSortDef& LinkIndexVector) {
  if (Idx != RltnIdx()) return false;
  IndexNo = No;
  LinkRltnIdx = LinkIdx;
  LinkIndexDef = std::make_unique<TCvxSortDef>(LinkIndexVector);
  return true;
}

bool TCvxQueryRelationNode::SetFixedRecord(TCvxRltnIdx Idx, int32_t RecNo) {
  if (Idx != RltnIdx()) return false;
  FixedRecNo = RecNo;
  return true;
}

bool TCvxQueryRelationNode::SetFilter(TCvxRltnIdx Idx, TCvxIndexNo No, const TCvxLongIndexInfo& First,
                                      const TCvxLongIndexInfo& Last) {
  if (Idx != RltnIdx() || IndexNo >= 0) return false;
  IndexNo = No;
  FirstIndexInfo = NewKey();
  LastIndexInfo = NewKey();
  std::memcpy(FirstIndexInfo.get(), &First, sizeof(TCvxLongIndexInfo));
  std::memcpy(LastIndexInfo.get(), &Last, sizeof(TCvxLongIndexInfo));
  return true;
}

bool TCvxQueryRelationNode::SetIndexRange(TCvxRltnIdx Idx, TCvxIndexNo No, TCvxExpressionArray& Bounds) {
  if (Idx != RltnIdx() || IndexNo >= 0 || FulltextResult) return false;
  IndexNo = No;
  Expressions = std::move(Bounds);
  Bounds.clear();
  FSharedBounds = TCvxSqlCondition::SharedBoundLevels(Expressions);
  FSomeBoundNoSource = std::any_of(Expressions.begin(), Expressions.end(), [](const auto& Bound) {
    return Bound && !SingleColumnFactor(Bound.get()) && !IsLiteralBound(*Bound);
  });
  FSomeBoundOperation = std::any_of(Expressions.begin(), Expressions.end(),
                                    [](const auto& Bound) { return Bound && Bound->Expression(); });
  return true;
}

bool TCvxQueryRelationNode::SetIndex(TCvxRltnIdx Idx, TCvxIndexNo No) {
  if (Idx != RltnIdx() || FulltextResult) return false;
  IndexNo = No;
  return true;
}

bool TCvxQueryRelationNode::SetFulltextResult(TCvxRltnIdx Idx, TCvxFulltextResult* Result) {
  if (Idx != RltnIdx() || FulltextResult) return false;
  FulltextResult = Result;
  return true;
}

void TCvxQueryRelationNode::GetRltnIdxVector(TCvxRltnIdxVector& RltnIdxs, int32_t& Idx) const {
  if (Idx < CVX_MAX_RLTN_IDX) RltnIdxs[static_cast<size_t>(Idx++)] = RltnIdx();
}

int32_t TCvxQueryRelationNode::CalcRltnVectorIdx(int32_t RltnCountLeft) {
  RltnVectorIdx = RltnCountLeft;
  return RltnCountLeft + 1;
}

// The accessor's access by its number: an index, 100 record order, 101 the
// bookmark list.
void TCvxQueryRelationNode::ApplyAccess() {
  if (IndexNo >= 0)
    Accessor->SetAccess(static_cast<TCvxSortNo>(IndexNo), false);
  else if (IndexNo == -1)
    Accessor->SetAccess(static_cast<TCvxSortNo>(100), false);
  else if (IndexNo == -2)
    Accessor->SetAccess(static_cast<TCvxSortNo>(101), false);
}

// The range keys of a link or of bounds are set again for every row of the
// outer side: made once, then cleared only as far as the accessor copies a bound.
void TCvxQueryRelationNode::ClearKeys(std::unique_ptr<TCvxLongIndexInfo>& Lower,
                                      std::unique_ptr<TCvxLongIndexInfo>& Upper) const {
  ClearKeys(Lower, Upper, KeyBytesUsed());
}

size_t TCvxQueryRelationNode::KeyBytesUsed() const {
  return std::min(sizeof(TCvxLongIndexInfo), static_cast<size_t>(std::max(Accessor->IndexInfoSize(), 4)));
}

void TCvxQueryRelationNode::ClearKeys(std::unique_ptr<TCvxLongIndexInfo>& Lower,
                                      std::unique_ptr<TCvxLongIndexInfo>& Upper, size_t Used) const {
  if (!Lower || !Upper) {
    Lower = NewKey();
    Upper = NewKey();
    return;
  }
  std::memset(Lower.get(), 0, Used);
  std::memset(Upper.get(), 0, Used);
}

// The linked relation's current values set the leading levels of the key;
// the others span the whole type.
void TCvxQueryRelationNode::ApplyLinkRange() {
  TCvxRelation& Relation = *Accessor->Relation();
  TCvxAccessor* Linked = QueryExecPlan->Context() ? QueryExecPlan->Context()->GetAccessor(LinkRltnIdx) : nullptr;
  if (!Linked || IndexNo < 0 || !CheckIndexOpen(Relation, IndexNo, false)) return;
  const TCvxSortDef& Own = *Relation.GetIndexFile(IndexNo)->IndexDef();
  std::vector<uint8_t>& Record = FLinkRecord;
  Record.assign(static_cast<size_t>(std::max<int32_t>(Relation.RecordSize(), 1)), 0);
  int16_t Set = 0;
  bool Failed = false;
  for (int16_t Level = 0; Level < LinkIndexDef->LevelCount && Level < Own.LevelCount; ++Level) {
    const int16_t LinkedField = LinkIndexDef->Items[Level].FieldNo;
    const CvxData::TCvxDataType* Type =
        CvxData::TCvxDataType::GetVariableType(Linked->Relation()->GetColumnDef(LinkedField)->DataType);
    TSqlValueCell Cell(Type);
    Linked->GetValue(LinkedField, Cell.Value, Type);
    const int16_t FieldNo = Own.Items[Level].FieldNo;
    if (StoreFieldValue(Record.data(), Relation.GetDataType(FieldNo), Relation.GetFieldPos(FieldNo), Type, Cell.Value,
                        Relation.Level(), Relation.GetHasNullByte(FieldNo),
                        static_cast<int16_t>(Relation.GetFieldSize(FieldNo))) < 0) {
      Failed = true;
      Set = 1;
      break;
    }
    ++Set;
  }
  ClearKeys(FirstIndexInfo, LastIndexInfo);
  CalcIndexInfo(Relation, Record.data(), Own, 1, *FirstIndexInfo);
  CompleteIndexInfo(Relation, *FirstIndexInfo, IndexNo, Set, false);
  CalcIndexInfo(Relation, Record.data(), Own, KEY_REFERENCE_LAST, *LastIndexInfo);
  CompleteIndexInfo(Relation, *LastIndexInfo, IndexNo, Set, true);
  if (Failed)
    Accessor->SetRange(IndexNo, LastIndexInfo.get(), FirstIndexInfo.get());
  else
    Accessor->SetRange(IndexNo, FirstIndexInfo.get(), LastIndexInfo.get());
}

void TCvxQueryRelationNode::Initialize() {
  FReplay = nullptr;
  FRecording = false;
  FBounds = nullptr;
  FBoundSourcesKnown = false;
  FRangeInRun = false;
  if (HeldStillServe()) return;
  // Clearing an empty map still wipes its buckets.
  if (!FHeld.empty()) FHeld.clear();
  FHeldCount = 0;
  if (!FBoundsBySource.empty()) FBoundsBySource.clear();
  FBoundBytes = 0;
}

// The stamp is noted before this run walks anything: a change met during
// the run, or after it, moves the stamp away from the noted one. Where
// nothing is held (a side walked once per run) there is nothing to keep or
// drop, and the old stamp is not asked.
bool TCvxQueryRelationNode::HeldStillServe() {
  TCvxRelation& Relation = *Accessor->Relation();
  const bool Held = !FHeld.empty() || !FBoundsBySource.empty();
  const bool Same = Held && FHeldStamp != 0 && Relation.ReadsAsUnder(FHeldStamp);
  uint64_t Stamp = 0;
  FHeldStamp = Relation.RecordStamp(Stamp) ? Stamp : 0;
  return Same && FHeldStamp != 0;
}

// Whether every bound is a literal or an unsigned plain field of another
// relation that is not long; notes the fields' spans.
bool TCvxQueryRelationNode::FindBoundSources() {
  FBoundSources.clear();
  for (const auto& Bound : Expressions) {
    if (!Bound) continue;
    if (const TCvxSimpleFactor* Column = SingleColumnFactor(Bound.get())) {
      auto* Source = dynamic_cast<TCvxAccessor*>(Column->Accessor());
      if (!Source || Source == Accessor || Source->RltnIdx() == RltnIdx()) return false;
      if (!AddRecordField(FBoundSources, *Source, Column->FieldNo())) return false;
      continue;
    }
    if (!IsLiteralBound(*Bound)) return false;
  }
  return true;
}

// The bytes of the bound sources' fields end to end; false when a source
// is off its records.
bool TCvxQueryRelationNode::TakeSourceBytes() {
  FSourceBytes.clear();
  return AppendFieldBytes(FBoundSources, FSourceBytes);
}

// Whole words, the last one ending at the last byte; equal bytes give equal
// hashes, which is all the kept entries rely on.
size_t TCvxQueryRelationNode::TBytesHash::operator()(std::string_view Bytes) const {
  constexpr uint64_t kFactor = 0xFF51AFD7ED558CCDull;
  const size_t Size = Bytes.size();
  uint64_t Hash = 0x9E3779B97F4A7C15ull ^ Size;
  uint64_t Word = 0;
  if (Size < 8) {
    std::memcpy(&Word, Bytes.data(), Size);
    Hash = (Hash + Word) * kFactor;
  } else {
    for (size_t Pos = 0; Pos + 8 < Size; Pos += 8) {
      std::memcpy(&Word, Bytes.data() + Pos, 8);
      Hash = (Hash + Word) * kFactor;
    }
    std::memcpy(&Word, Bytes.data() + Size - 8, 8);
    Hash = (Hash + Word) * kFactor;
  }
  return static_cast<size_t>(Hash ^ (Hash >> 32));
}

// The bytes of a single source are looked up where they lie in its record
// and copied to FSourceBytes only where no kept entry serves them.
inline TCvxQueryRelationNode::TBoundsMemo* TCvxQueryRelationNode::KeptBounds(size_t Used, bool& Memo) {
  if (!FBoundSourcesKnown) {
    FBoundsFromSources = !FSomeBoundNoSource && FindBoundSources();
    FBoundSourcesKnown = true;
  }
  Memo = false;
  if (!FBoundsFromSources) return nullptr;
  const bool Single = FBoundSources.size() == 1;
  std::string_view Bytes;
  if (Single) {
    const TCvxRecordField& Field = FBoundSources.front();
    if (Field.Accessor->RecordNo() < 1) return nullptr;
    Bytes = {reinterpret_cast<const char*>(Field.Accessor->RecordPtr()) + Field.Position,
             static_cast<size_t>(Field.Size)};
  } else {
    if (!TakeSourceBytes()) return nullptr;
    Bytes = FSourceBytes;
  }
  Memo = true;
  const auto It = FBoundsBySource.find(Bytes);
  if (It != FBoundsBySource.end() && It->second.Keys.size() == 2 * Used) return &It->second;
  if (Single) FSourceBytes.assign(Bytes);
  return nullptr;
}

// A field's value is read from its bytes in the current record buffer, and
// the keys are calculated from the values alone: the same bytes give the
// same keys. Only a calculation that ended without an exception is kept.
// Either way the first Used bytes of both keys are set whatever they held:
// the range's making writes the index's key size, which is the accessor's
// (Used) under that index; any bytes beyond it are cleared.
void TCvxQueryRelationNode::CalculateBounds(size_t Used) {
  TCvxRelation& Relation = *Accessor->Relation();
  bool Memo = false;
  if (TBoundsMemo* Kept = KeptBounds(Used, Memo)) {
    FBounds = Kept;
    std::memcpy(FBoundLower.get(), FBounds->Keys.data(), Used);
    std::memcpy(FBoundUpper.get(), FBounds->Keys.data() + Used, Used);
    return;
  }
  const size_t Written = TCvxSqlCondition::CalculateIndexRange(Relation, IndexNo, Expressions, FSharedBounds,
                                                               *FBoundLower, *FBoundUpper,
                                                               FSomeBoundOperation ? BoundTwins() : nullptr);
  if (Written < Used) {
    std::memset(reinterpret_cast<uint8_t*>(FBoundLower.get()) + Written, 0, Used - Written);
    std::memset(reinterpret_cast<uint8_t*>(FBoundUpper.get()) + Written, 0, Used - Written);
  }
  if (Memo && FBoundBytes + FSourceBytes.size() + 2 * Used <= kHeldBoundBytes) {
    FBoundBytes += FSourceBytes.size() + 2 * Used;
    std::string Keys(reinterpret_cast<const char*>(FBoundLower.get()), Used);
    Keys.append(reinterpret_cast<const char*>(FBoundUpper.get()), Used);
    FBounds = &FBoundsBySource.emplace(FSourceBytes, TBoundsMemo{std::move(Keys), nullptr, {}}).first->second;
  }
}

namespace {

// The first operand of Condition's comparisons that calculates as Bound does.
TCvxExpression* TwinIn(const TCvxSearchCondition* Condition, const TCvxExpression& Bound) {
  for (; Condition; Condition = Condition->SearchCondition())
    for (const TCvxBooleanTerm* Term = Condition->BooleanTerm(); Term; Term = Term->BooleanTerm()) {
      const TCvxBooleanFactor* Factor = Term->BooleanFactor();
      if (!Factor) continue;
      if (TCvxExpression* Twin = TwinIn(Factor->SearchCondition(), Bound)) return Twin;
      for (TCvxExpression* Operand : {Factor->ExpressionLeft(), Factor->ExpressionRight(), Factor->ExpressionRightEx()})
        if (Operand && TCvxSqlCondition::SameCalculation(Bound, *Operand)) return Operand;
    }
  return nullptr;
}

}  // namespace

// A bound calculated through its twin leaves its value kept in the twin for
// the parameters' cells it was calculated from (TCvxExpression::KeptValue),
// so the condition does not calculate it again at the run's first row. The
// twins are found again whenever the edit count has moved, which every
// change of a node notes, or the plan has another condition.
const std::vector<TCvxExpression*>* TCvxQueryRelationNode::BoundTwins() {
  const TCvxSearchCondition* Where = QueryExecPlan ? QueryExecPlan->SearchCondition() : nullptr;
  const uint64_t Now = SyntaxEditCount();
  if (Where != FTwinsOf || Now != FTwinsAt || FTwins.size() != Expressions.size()) {
    FTwinsOf = Where;
    FTwinsAt = Now;
    FTwins.assign(Expressions.size(), nullptr);
    FAnyTwin = false;
    for (size_t Entry = 0; Where && Entry < Expressions.size(); ++Entry)
      if (Expressions[Entry] && Expressions[Entry]->Expression()) {
        FTwins[Entry] = TwinIn(Where, *Expressions[Entry]);
        FAnyTwin = FAnyTwin || FTwins[Entry];
      }
  }
  return FAnyTwin ? &FTwins : nullptr;
}

// After the range of Expressions is set: replays a held walk of the same
// bounds, or notes the walk that follows when there is room.
void TCvxQueryRelationNode::HoldOrReplay() {
  FReplay = nullptr;
  FRecording = false;
  if (FixedRecNo > 0 || FulltextResult || BrowseMode != qbmNormal) return;
  if (!std::exchange(FRangeInRun, true)) return;
  if (FBounds && FBounds->Walk) {
    FReplay = FBounds->Walk;
    FReplayNext = 0;
    return;
  }
  const size_t Used = KeyBytesUsed();
  FWalkKey.assign(reinterpret_cast<const char*>(FBoundLower.get()), Used);
  FWalkKey.append(reinterpret_cast<const char*>(FBoundUpper.get()), Used);
  if (const auto It = FHeld.find(FWalkKey); It != FHeld.end()) {
    FReplay = &It->second;
    if (FBounds) FBounds->Walk = FReplay;
    FReplayNext = 0;
    return;
  }
  if (FHeldCount >= kHeldRecords) return;
  FRecording = true;
  FWalk.clear();
}

// A held walk is replayed by record numbers alone, so the accessor takes
// them in record order: the same records are read, without setting the
// index access and range or making each record's index key. Only where the
// index is open (its key size is then the accessor's under that index) and
// a walk of these bounds is held; otherwise the walk is set up as always,
// with the bounds already made when BoundsMade is set.
inline bool TCvxQueryRelationNode::ReplayInRecordOrder(bool& BoundsMade) {
  BoundsMade = false;
  if (Expressions.empty() || IndexNo < 0 || !FRangeInRun || FixedRecNo > 0 || FulltextResult ||
      BrowseMode != qbmNormal)
    return false;
  const TCvxIndexFile* File = Accessor->Relation()->GetIndexFile(IndexNo);
  if (!File || !File->IsOpen || !FBoundLower || !FBoundUpper) return false;
  const size_t Used = KeyBytesOf(*File);
  // Kept bounds that know their walk need not be copied out: the walk is all
  // the replay reads.
  bool Memo = false;
  TBoundsMemo* Kept = KeptBounds(Used, Memo);
  const std::vector<int32_t>* Walk = Kept ? Kept->Walk : nullptr;
  if (Walk) {
    FBounds = Kept;
  } else {
    CalculateBounds(Used);
    BoundsMade = true;
    Walk = FBounds ? FBounds->Walk : nullptr;
  }
  if (!Walk) {
    FWalkKey.assign(reinterpret_cast<const char*>(FBoundLower.get()), Used);
    FWalkKey.append(reinterpret_cast<const char*>(FBoundUpper.get()), Used);
    const auto It = FHeld.find(FWalkKey);
    if (It == FHeld.end()) return false;
    Walk = &It->second;
    if (FBounds) FBounds->Walk = Walk;
  }
  // A replay only goes to records, which in record order reads neither a
  // range nor the direction; an accessor a replay or the missing side of an
  // outer join left in record order stays so.
  if (Accessor->AccessType() != tatRecordNo || Accessor->HasRange()) Accessor->SetAccess(tatRecordNo, -1, false);
  Accessor->ToBoT();
  FReplay = Walk;
  FReplayNext = 0;
  return true;
}

void TCvxQueryRelationNode::Reset() {
  RowNo = 0;
  FReplay = nullptr;
  FBounds = nullptr;
  FRecording = false;
  Accessor->ToBoT();
  if (BrowseMode == qbmOuter) {
    Accessor->ClearRange();
    Accessor->SetAccess(tatRecordNo, -1, false);
    Accessor->ToBoT();
    return;
  }
  bool BoundsMade = false;
  if (ReplayInRecordOrder(BoundsMade)) return;
  if (FulltextResult) Accessor->AddFullTextResult(FulltextResult->Clone());
  ApplyAccess();
  if (!Expressions.empty() && IndexNo >= 0) {
    // The accessor's key size under the index is the one the bounds were made
    // in; the index was opened by the access just set. The bounds set every
    // byte of it: the keys need no clearing first.
    if (!BoundsMade) {
      const size_t Used = KeyBytesOf(*Accessor->Relation()->GetIndexFile(IndexNo));
      if (!FBoundLower || !FBoundUpper) ClearKeys(FBoundLower, FBoundUpper, Used);
      CalculateBounds(Used);
    }
    Accessor->SetRange(IndexNo, FBoundLower.get(), FBoundUpper.get());
    HoldOrReplay();
  } else if (LinkRltnIdx > 0 && LinkIndexDef) {
    ApplyLinkRange();
  } else if (FirstIndexInfo && LastIndexInfo && IndexNo >= 0) {
    Accessor->SetRange(IndexNo, FirstIndexInfo.get(), LastIndexInfo.get());
  }
  Accessor->ToBoT();
}

void TCvxQueryRelationNode::ToBot() {
  Accessor->ClearRange();
  Accessor->SetAccess(tatRecordNo, -1, false);
  Accessor->ToBoT();
}

TCvxQueryFindResult TCvxQueryRelationNode::FindNext(int16_t CutRltnPos) {
  if (FixedRecNo > 0) {
    if (Accessor->RecordNo() == FixedRecNo) return tqfFailure;
    const TCvxQueryFindResult Result = StepResult(*Accessor, Accessor->GotoRecord(FixedRecNo));
    if (Result == tqfSuccess) RowNo = FixedRecNo;
    return Result;
  }
  if (CutRltnPos < RltnVectorIdx || Accessor->RecordNo() == 0) return tqfFailure;
  if (FReplay) {
    // The accessor ends on the last record of the walk, as a walk does. The
    // held records are the relation's while its stamp holds.
    if (FReplayNext >= FReplay->size()) return tqfFailure;
    const TCvxQueryFindResult Result = StepResult(*Accessor, Accessor->EnterRecord((*FReplay)[FReplayNext++]));
    if (Result == tqfSuccess) RowNo = Accessor->RecordNo();
    return Result;
  }
  return WalkNext();
}

TCvxQueryFindResult TCvxQueryRelationNode::WalkNext() {
  TCvxQueryFindResult Result;
  for (;;) {
    Result = StepResult(*Accessor, Accessor->Next());
    if (Result != tqfSuccess || BrowseMode != qbmOuter) break;
    if (!VisitedRows || !VisitedRows->TestBit(Accessor->RecordNo() - 1)) break;
  }
  if (Result == tqfSuccess) {
    RowNo = Accessor->RecordNo();
    if (FRecording && FHeldCount + FWalk.size() < kHeldRecords)
      FWalk.push_back(RowNo);
    else
      FRecording = false;  // too long to hold
  } else if (FRecording) {
    // Only a walk to its end is held; an error holds nothing.
    FRecording = false;
    if (Result == tqfFailure && FHeldCount + FWalk.size() <= kHeldRecords) {
      FHeldCount += FWalk.size();
      const auto Held = FHeld.emplace(FWalkKey, FWalk).first;
      if (FBounds) FBounds->Walk = &Held->second;
    }
  }
  return Result;
}

// The bounds are calculated at every Reset where some bound is neither a
// literal nor a column (FSomeBoundNoSource): the walk of the run, by the
// accessor's range or a held walk of the same keys, reaches only keys from
// FBoundLower to FBoundUpper in the index's order. Where the first level of
// one of them holds, byte for byte, the level a record holding the
// parameter's number lays, and that level is a whole integer column, every
// key walked has in that level a number on the comparison's side of the
// parameter's (a level orders its non-null numbers by value, reversed where
// it falls) or a null: a row whose column is not null satisfies >= (<=) when
// the key's start (end) bounds it on a rising level, its end (start) on a
// falling one.
bool TCvxQueryRelationNode::FindImpliedComparison(TCvxImpliedComparison& Implied) {
  if (Expressions.empty() || IndexNo < 0 || !FSomeBoundNoSource || FixedRecNo > 0 || FulltextResult ||
      BrowseMode != qbmNormal || !FBoundLower || !FBoundUpper)
    return false;
  // The index's definition, looked up at every run: the index may have been
  // dropped and made again with the same number.
  const TCvxIndexFile* File = Accessor->Relation()->GetIndexFile(IndexNo);
  const TCvxSortDef* Def = File && File->IsOpen ? File->IndexDef() : nullptr;
  if (!Def || Def->IsCalculated || Def->LevelCount < 1) return false;
  for (const TImpliedCandidate& Candidate : FCandidates) {
    if (Candidate.FieldNo != Def->Items[0].FieldNo || !Candidate.Factor->TakeImplied(Implied)) continue;
    const TCvxLongIndexInfo& Key = Candidate.AtLeast != Def->Items[0].Descending ? *FBoundLower : *FBoundUpper;
    if (!FLaidLevel) FLaidLevel = NewKey();
    const int32_t Size = CalcIndexLevelOfValue(*Accessor->Relation(), *Def, 0, Implied.Type,
                                               Implied.Variable->Value(), *FLaidLevel, 0);
    if (Size > 0 && std::memcmp(FLaidLevel->Key, Key.Key, static_cast<size_t>(Size)) == 0) {
      SettleWholeChain(*Def, Implied);
      return true;
    }
  }
  return false;
}

// As for the implied comparison: every factor of the condition, one AND
// chain, is a >, >=, < or <= of the first level's column with a number
// whose level, laid as a store of it into the column lays it (as the bounds
// are laid; a number beyond the column's range is refused), is byte for byte
// the bound key's first level on the comparison's side. Every key walked then
// has in that level a number on that side of it or the same, or a null: a
// row whose column is not null satisfies an inclusive comparison, and a
// strict one unless it holds that very number. Bounds stays empty where some
// factor is anything else.
void TCvxQueryRelationNode::SettleWholeChain(const TCvxSortDef& Def, TCvxImpliedComparison& Implied) {
  Implied.BoundCount = 0;
  const TCvxSearchCondition* Where = FCandidatesOf;
  if (!Where || Where->SearchCondition()) return;
  uint8_t Count = 0;
  for (const TCvxBooleanTerm* Term = Where->BooleanTerm(); Term; Term = Term->BooleanTerm()) {
    const TCvxBooleanFactor* Factor = Term->BooleanFactor();
    if (!Factor || typeid(*Factor) != typeid(TCvxBooleanFactor) || Count >= TCvxImpliedComparison::kMostBounds) return;
    bool AtLeast = false, Strict = false;
    switch (Factor->ComparisonOperator()) {
      case tcoGreaterOrEqual: AtLeast = true; break;
      case tcoGreater: AtLeast = Strict = true; break;
      case tcoLessOrEqual: break;
      case tcoLess: Strict = true; break;
      default: return;
    }
    const TCvxFieldSource* Source = nullptr;
    int16_t FieldNo = 0;
    const CvxData::TCvxDataType* Type = nullptr;
    const TCvxDataValue* Cell = nullptr;
    TCvxImpliedComparison::TBound& Bound = Implied.Bounds[Count];
    if (!Factor->TakeBound(Source, FieldNo, Bound, Type, Cell) || Source != Accessor ||
        FieldNo != Def.Items[0].FieldNo)
      return;
    const TCvxLongIndexInfo& Key = AtLeast != Def.Items[0].Descending ? *FBoundLower : *FBoundUpper;
    const int32_t Size = CalcIndexLevelOfStore(*Accessor->Relation(), Def, 0, Type, *Cell, *FLaidLevel, 0);
    if (Size <= 0 || std::memcmp(FLaidLevel->Key, Key.Key, static_cast<size_t>(Size)) != 0) return;
    Bound.Strict = Strict;
    ++Count;
  }
  Implied.BoundCount = Count;
}

// What of the proof depends on the tree alone: which factors of the first
// AND chain (of a condition without OR) are a >= or <= of a column of this
// node's source with a lone parameter.
void TCvxQueryRelationNode::FindImpliedCandidates(const TCvxSearchCondition& Where) {
  FCandidatesOf = &Where;
  FCandidatesFor = Accessor;
  FCandidatesAt = SyntaxEditCount();
  FCandidates.clear();
  if (Where.SearchCondition()) return;
  for (const TCvxBooleanTerm* Term = Where.BooleanTerm(); Term; Term = Term->BooleanTerm()) {
    const TCvxBooleanFactor* Factor = Term->BooleanFactor();
    if (!Factor) continue;
    const TCvxComparisonOperator Op = Factor->ComparisonOperator();
    if ((Op != tcoGreaterOrEqual && Op != tcoLessOrEqual) || typeid(*Factor) != typeid(TCvxBooleanFactor)) continue;
    const TCvxFieldSource* Source = nullptr;
    int16_t FieldNo = 0;
    if (Factor->ComparesColumnWithParameter(Source, FieldNo) && Source == Accessor)
      FCandidates.push_back({Factor, FieldNo, Op == tcoGreaterOrEqual});
  }
}

bool TCvxQueryRelationNode::BoundSourcesCover(const std::vector<TCvxRecordField>& Fields) const {
  if (!FBoundSourcesKnown || !FBoundsFromSources) return false;
  return std::all_of(Fields.begin(), Fields.end(), [&](const TCvxRecordField& Field) {
    return std::any_of(FBoundSources.begin(), FBoundSources.end(), [&](const TCvxRecordField& Bound) {
      return Bound.Accessor == Field.Accessor && Bound.Position == Field.Position && Bound.Size == Field.Size;
    });
  });
}

// The outer rows have not moved since the Reset that found FBounds by their
// bytes, and a walk's records stay in their places within a run.
int8_t* TCvxQueryRelationNode::FirstReplayAnswer() {
  if (!FReplay || !FBounds || FBounds->Walk != FReplay || FReplayNext == 0 || FReplayNext > FReplay->size())
    return nullptr;
  std::vector<int8_t>& Answers = FBounds->Answers;
  if (Answers.empty()) {
    if (FBoundBytes + FReplay->size() > kHeldBoundBytes) return nullptr;
    FBoundBytes += FReplay->size();
    Answers.assign(FReplay->size(), -1);
  }
  return &Answers[FReplayNext - 1];
}

// A walk that passes rows at once is not held: its list would lack them.
int32_t TCvxQueryRelationNode::SkipEqualKeys() {
  if (FixedRecNo > 0 || FReplay || BrowseMode != qbmNormal || Accessor->RecordNo() <= 0) return 0;
  const int32_t Skipped = Accessor->SkipEqualKeys();
  if (Skipped > 0) {
    RowNo = Accessor->RecordNo();
    FRecording = false;
  }
  return Skipped;
}

// ---------------------------------------------------------------------------
// Inner node

TCvxQueryOperatorNode::TCvxQueryOperatorNode(TCvxQueryExecutionPlan* Plan, std::unique_ptr<TCvxQueryExecNode> Left,
                                             std::unique_ptr<TCvxQueryExecNode> Right, TCvxJoinType JoinType,
                                             TCvxSearchCondition* Condition)
    : TCvxQueryExecNode(Plan),
      LeftOperand(std::move(Left)),
      RightOperand(std::move(Right)),
      Operator(JoinType),
      SearchCondition(Condition) {
  if (RightOperand && RightOperand->IsLeaf()) FInnerLeaf = static_cast<TCvxQueryRelationNode*>(RightOperand.get());
}

std::unique_ptr<TCvxQueryExecNode> TCvxQueryOperatorNode::Clone(TCvxQueryExecutionPlan* Plan) const {
  auto Copy = std::make_unique<TCvxQueryOperatorNode>(Plan, LeftOperand->Clone(Plan), RightOperand->Clone(Plan),
                                                      Operator, SearchCondition);
  Copy->LeftRltnIdx = LeftRltnIdx;
  Copy->RightRltnIdx = RightRltnIdx;
  if (LeftIndexDef) Copy->LeftIndexDef = std::make_unique<TCvxSortDef>(*LeftIndexDef);
  if (RightIndexDef) Copy->RightIndexDef = std::make_unique<TCvxSortDef>(*RightIndexDef);
  Copy->RltnVectorIdx = RltnVectorIdx;
  return Copy;
}

std::u16string TCvxQueryOperatorNode::GetExpressionText() const {
  std::u16string Join;
  switch (Operator) {
    case tjtInnerJoin: Join = u"\r\nIJ "; break;
    case tjtLeftOuterJoin: Join = u"\r\nLJ "; break;
    case tjtRightOuterJoin: Join = u"\r\nRJ "; break;
    case tjtFullOuterJoin: Join = u"\r\nFJ "; break;
    default: break;
  }
  return LeftOperand->GetExpressionText() + Join + RightOperand->GetExpressionText();
}

bool TCvxQueryOperatorNode::FindRelation(TCvxRltnIdx Idx) const {
  return LeftOperand->FindRelation(Idx) || RightOperand->FindRelation(Idx);
}

int16_t TCvxQueryOperatorNode::CheckIndexesOpen() {
  const int16_t Left = LeftOperand->CheckIndexesOpen();
  return Left != 0 ? Left : RightOperand->CheckIndexesOpen();
}

bool TCvxQueryOperatorNode::DefineLink(TCvxRltnIdx Idx, TCvxIndexNo No, TCvxRltnIdx LinkIdx,
                                       const TCvxSortDef& LinkIndexVector) {
  return LeftOperand->DefineLink(Idx, No, LinkIdx, LinkIndexVector) ||
         RightOperand->DefineLink(Idx, No, LinkIdx, LinkIndexVector);
}

bool TCvxQueryOperatorNode::HasLink(TCvxRltnIdx Left, TCvxRltnIdx Right) const {
  if (Operator != tjtCrossJoin && ((LeftRltnIdx == Left && RightRltnIdx == Right) ||
                                   (LeftRltnIdx == Right && RightRltnIdx == Left)))
    return true;
  return LeftOperand->HasLink(Left, Right) || RightOperand->HasLink(Left, Right);
}

bool TCvxQueryOperatorNode::SetLink(TCvxJoinType JoinType, TCvxRltnIdx Left, TCvxRltnIdx Right,
                                    const TCvxSortDef& LeftVector, const TCvxSortDef& RightVector) {
  if (LeftOperand->SetLink(JoinType, Left, Right, LeftVector, RightVector) ||
      RightOperand->SetLink(JoinType, Left, Right, LeftVector, RightVector))
    return true;
  if (Operator != tjtCrossJoin) return false;
  const bool Straight = LeftOperand->FindRelation(Left) && RightOperand->FindRelation(Right);
  const bool Crossed = LeftOperand->FindRelation(Right) && RightOperand->FindRelation(Left);
  if (!Straight && !Crossed) return false;
  Operator = Straight ? JoinType : Mirrored(JoinType);
  LeftRltnIdx = Straight ? Left : Right;
  RightRltnIdx = Straight ? Right : Left;
  LeftIndexDef = std::make_unique<TCvxSortDef>(Straight ? LeftVector : RightVector);
  RightIndexDef = std::make_unique<TCvxSortDef>(Straight ? RightVector : LeftVector);
  return true;
}

bool TCvxQueryOperatorNode::SetFixedRecord(TCvxRltnIdx Idx, int32_t RecNo) {
  return LeftOperand->SetFixedRecord(Idx, RecNo) || RightOperand->SetFixedRecord(Idx, RecNo);
}

bool TCvxQueryOperatorNode::SetFilter(TCvxRltnIdx Idx, TCvxIndexNo No, const TCvxLongIndexInfo& First,
                                      const TCvxLongIndexInfo& Last) {
  return LeftOperand->SetFilter(Idx, No, First, Last) || RightOperand->SetFilter(Idx, No, First, Last);
}

bool TCvxQueryOperatorNode::SetIndexRange(TCvxRltnIdx Idx, TCvxIndexNo No, TCvxExpressionArray& Bounds) {
  return LeftOperand->SetIndexRange(Idx, No, Bounds) || RightOperand->SetIndexRange(Idx, No, Bounds);
}

bool TCvxQueryOperatorNode::SetIndex(TCvxRltnIdx Idx, TCvxIndexNo No) {
  return LeftOperand->SetIndex(Idx, No) || RightOperand->SetIndex(Idx, No);
}

bool TCvxQueryOperatorNode::SetFulltextResult(TCvxRltnIdx Idx, TCvxFulltextResult* Result) {
  return LeftOperand->SetFulltextResult(Idx, Result) || RightOperand->SetFulltextResult(Idx, Result);
}

void TCvxQueryOperatorNode::DefineLinks(TCvxCatalog& Catalog) {
  LeftOperand->DefineLinks(Catalog);
  RightOperand->DefineLinks(Catalog);
  if (Operator == tjtCrossJoin || !RightIndexDef || !LeftIndexDef) return;
  TCvxRelation* Right = Catalog.GetRelation(RightRltnIdx);
  if (!Right) throw std::runtime_error("Could not create index.");
  bool Reverse = false;
  const TCvxSortNo No =
      Right->FindIndex(*RightIndexDef, Catalog.Services()->AutoCreateIndexesOption() | tifoNoReverse, Reverse);
  if (No < 0) throw std::runtime_error("Could not create index.");
  RightOperand->DefineLink(RightRltnIdx, No, LeftRltnIdx, *LeftIndexDef);
}

void TCvxQueryOperatorNode::GetRltnIdxVector(TCvxRltnIdxVector& RltnIdxs, int32_t& Idx) const {
  LeftOperand->GetRltnIdxVector(RltnIdxs, Idx);
  RightOperand->GetRltnIdxVector(RltnIdxs, Idx);
}

int32_t TCvxQueryOperatorNode::CalcRltnVectorIdx(int32_t RltnCountLeft) {
  const int32_t Next = RightOperand->CalcRltnVectorIdx(LeftOperand->CalcRltnVectorIdx(RltnCountLeft));
  RltnVectorIdx = Next - 1;
  return Next;
}

void TCvxQueryOperatorNode::Initialize() {
  LeftOperand->Initialize();
  RightOperand->Initialize();
  FOnSourcesKnown = false;
  FOnAnswers.clear();
  FOnAnswerBytes = 0;
}

void TCvxQueryOperatorNode::Reset() {
  RowNo = 0;
  const bool LogsRight = Operator == tjtRightOuterJoin || Operator == tjtFullOuterJoin;
  if (LogsRight)
    RightOperand->SwitchMode(qbmLog);
  else
    RightOperand->BrowseMode = qbmNormal;
  LeftOperand->Reset();
  RightOperand->Reset();
}

void TCvxQueryOperatorNode::ToBot() {
  LeftOperand->ToBot();
  RightOperand->ToBot();
}

namespace {

// Whether every factor of Condition compares, tests or matches plain column
// references and literals only; calls Column for each column reference.
template <typename TColumn>
bool ComparesColumnsOnly(TCvxSearchCondition* Condition, TColumn& Column) {
  for (; Condition; Condition = Condition->SearchCondition())
    for (TCvxBooleanTerm* Term = Condition->BooleanTerm(); Term; Term = Term->BooleanTerm()) {
      TCvxBooleanFactor* Factor = Term->BooleanFactor();
      if (!Factor) return false;
      if (Factor->SearchCondition()) {
        if (!ComparesColumnsOnly(Factor->SearchCondition(), Column)) return false;
        continue;
      }
      if (Factor->ValueSet()) return false;
      switch (Factor->ComparisonOperator()) {
        case tcoIsNull: case tcoIsNotNull: case tcoEqual: case tcoEqualNull: case tcoUnequal: case tcoLess:
        case tcoLessOrEqual: case tcoGreater: case tcoGreaterOrEqual: case tcoBetween: case tcoLike: break;
        default: return false;
      }
      for (TCvxExpression* Operand : {Factor->ExpressionLeft(), Factor->ExpressionRight(), Factor->ExpressionRightEx()}) {
        if (!Operand || Operand->IsLiteral()) continue;
        const TCvxSimpleFactor* Field = SingleColumnFactor(Operand);
        if (!Field || !Column(*Field)) return false;
      }
    }
  return true;
}

}  // namespace

// A field of the inner leaf's accessor is known by the leaf's record number;
// any other field is read from its accessor's record by its bytes, which the
// evaluation reads too. Long fields, whose values lie elsewhere, serve not.
bool TCvxQueryOperatorNode::FindOnSources(const TCvxAccessor* Inner) {
  FOnSources.clear();
  const auto Column = [&](const TCvxSimpleFactor& Factor) {
    auto* Source = dynamic_cast<TCvxAccessor*>(Factor.Accessor());
    if (!Source) return false;
    if (Source == Inner) return true;
    return AddRecordField(FOnSources, *Source, Factor.FieldNo());
  };
  return ComparesColumnsOnly(SearchCondition, Column);
}

inline TCvxQueryRelationNode* TCvxQueryOperatorNode::KeepingInner() {
  TCvxQueryRelationNode* Inner = FInnerLeaf;
  if (!Inner || !Inner->Replaying()) return nullptr;
  if (!FOnSourcesKnown) {
    FOnAnswersServe = FindOnSources(Inner->Accessor);
    FOnAnswersByWalk = FOnAnswersServe && Inner->BoundSourcesCover(FOnSources);
    FOnSourcesKnown = true;
  }
  return FOnAnswersServe && Inner->Accessor->RecordNo() >= 1 ? Inner : nullptr;
}

bool TCvxQueryOperatorNode::TakeOnKey(const TCvxQueryRelationNode& Inner) {
  const int32_t RecordNo = Inner.Accessor->RecordNo();
  FOnKey.assign(reinterpret_cast<const char*>(&RecordNo), sizeof RecordNo);
  return AppendFieldBytes(FOnSources, FOnKey);
}

// An answer kept for the record of the inner walk is taken here; any other
// is decided by DecideOn.
inline bool TCvxQueryOperatorNode::OnConditionHolds() {
  if (!SearchCondition) return true;
  TCvxQueryRelationNode* Inner = KeepingInner();
  int8_t* Slot = Inner && FOnAnswersByWalk ? Inner->ReplayAnswer() : nullptr;
  if (Slot && *Slot >= 0) return *Slot != 0;
  return DecideOn(Inner, Slot);
}

// Only an evaluation that ended without an exception is kept.
bool TCvxQueryOperatorNode::DecideOn(TCvxQueryRelationNode* Inner, int8_t* Slot) {
  const bool Keep = !Slot && Inner && TakeOnKey(*Inner);
  if (Keep)
    if (const auto It = FOnAnswers.find(FOnKey); It != FOnAnswers.end()) return It->second;
  TCvxRltnIdxSet Relations{};
  const bool Holds = SearchCondition->Evaluate(Relations);
  if (Slot) {
    *Slot = Holds ? 1 : 0;
  } else if (Keep && FOnAnswerBytes + FOnKey.size() + 1 <= kOnAnswerBytes) {
    FOnAnswerBytes += FOnKey.size() + 1;
    FOnAnswers.emplace(FOnKey, Holds);
  }
  return Holds;
}

TCvxQueryFindResult TCvxQueryOperatorNode::NextRight(int16_t CutRltnPos) {
  for (;;) {
    const TCvxQueryFindResult Result = RightOperand->FindNext(CutRltnPos);
    if (Result != tqfSuccess || RightOperand->BrowseMode == qbmOuter || OnConditionHolds()) return Result;
  }
}

TCvxQueryFindResult TCvxQueryOperatorNode::FindNext(int16_t CutRltnPos) {
  if (RightOperand->BrowseMode == qbmOuter) {
    // The second pass hands out the right rows that never found a partner;
    // every one of them is a new candidate, whatever the cut.
    const TCvxQueryFindResult Result = NextRight(NO_CUT);
    if (Result == tqfSuccess) ++RowNo;
    return Result;
  }
  // A right leaf at the end of its replayed walk would only fail again.
  const bool RightEnded = FInnerLeaf && FInnerLeaf->ReplayEnded();
  TCvxQueryFindResult Result = LeftOperand->RowNo > 0 && !RightEnded ? NextRight(CutRltnPos) : tqfFailure;
  while (Result == tqfFailure) {
    const TCvxQueryFindResult Left = LeftOperand->FindNext(CutRltnPos);
    // The left side moved a relation that decided the failure: from here
    // on every combination is a new candidate, the right side's too.
    CutRltnPos = NO_CUT;
    if (Left != tqfSuccess) {
      Result = Left;
      break;
    }
    RightOperand->Reset();
    Result = NextRight(NO_CUT);
    if (Result == tqfFailure && (Operator == tjtLeftOuterJoin || Operator == tjtFullOuterJoin)) {
      RightOperand->Reset();
      RightOperand->ToBot();
      Result = tqfSuccess;
      break;
    }
  }
  if (Result == tqfSuccess) {
    ++RowNo;
    if (RightOperand->BrowseMode == qbmLog && RightOperand->RowNo > 0 && RightOperand->VisitedRows)
      RightOperand->VisitedRows->SetBit(RightOperand->RowNo - 1);
    return Result;
  }
  if (Result == tqfFailure && RightOperand->BrowseMode == qbmLog) {
    RightOperand->SwitchMode(qbmOuter);
    LeftOperand->ToBot();
    RightOperand->Reset();
    Result = NextRight(NO_CUT);
    if (Result == tqfSuccess) ++RowNo;
  }
  return Result;
}

// ---------------------------------------------------------------------------
// Plan

std::unique_ptr<TCvxQueryExecutionPlan> TCvxQueryExecutionPlan::CreateCopy(const TCvxQueryExecutionPlan& Source) {
  auto Copy = std::make_unique<TCvxQueryExecutionPlan>(Source.FCatalog);
  Copy->FContext = Source.FContext;
  Copy->FSearchCondition = Source.FSearchCondition;
  Copy->FSelectionTokens = Source.FSelectionTokens;
  Copy->FRltnIdxVector = Source.FRltnIdxVector;
  Copy->FLeafCount = Source.FLeafCount;
  Copy->IndexSlotsAt = Source.IndexSlotsAt;
  if (Source.FRelationTree) Copy->FRelationTree = Source.FRelationTree->Clone(Copy.get());
  return Copy;
}

void TCvxQueryExecutionPlan::BeginBuild(TCvxAccessorSet* Context) {
  FContext = Context;
  FRelationTree.reset();
  BuildingStack.clear();
}

void TCvxQueryExecutionPlan::AddRelation(TCvxRltnIdx RltnIdx) {
  TCvxAccessor* Accessor = FContext ? FContext->GetAccessor(RltnIdx) : nullptr;
  if (!Accessor) throw ECvxEngine(87, TkqFormatArgs{});
  BuildingStack.push_back(std::make_unique<TCvxQueryRelationNode>(this, FCatalog, Accessor));
}

std::unique_ptr<TCvxQueryExecNode> TCvxQueryExecutionPlan::Pop() {
  if (BuildingStack.empty()) throw std::runtime_error("Invalid link");
  auto Node = std::move(BuildingStack.back());
  BuildingStack.pop_back();
  return Node;
}

void TCvxQueryExecutionPlan::AddOperator(TCvxJoinType JoinType, TCvxSearchCondition* Condition) {
  auto Right = Pop();
  auto Left = Pop();
  BuildingStack.push_back(
      std::make_unique<TCvxQueryOperatorNode>(this, std::move(Left), std::move(Right), JoinType, Condition));
}

void TCvxQueryExecutionPlan::AddOperator(TCvxJoinType JoinType, TCvxRltnIdx LeftRltnIdx, TCvxRltnIdx RightRltnIdx,
                                         const TCvxSortDef* LeftIndexVector, const TCvxSortDef* RightIndexVector) {
  auto Right = Pop();
  auto Left = Pop();
  auto Node = std::make_unique<TCvxQueryOperatorNode>(this, std::move(Left), std::move(Right), JoinType, nullptr);
  if (LeftRltnIdx > 0 && RightRltnIdx > 0) {
    const bool Straight = Node->LeftOperand->FindRelation(LeftRltnIdx) && Node->RightOperand->FindRelation(RightRltnIdx);
    if (!Straight) {
      if (!Node->LeftOperand->FindRelation(RightRltnIdx) || !Node->RightOperand->FindRelation(LeftRltnIdx))
        throw std::runtime_error("Invalid link");
      std::swap(LeftRltnIdx, RightRltnIdx);
      std::swap(LeftIndexVector, RightIndexVector);
    }
  }
  Node->LeftRltnIdx = LeftRltnIdx;
  Node->RightRltnIdx = RightRltnIdx;
  if (LeftIndexVector) Node->LeftIndexDef = std::make_unique<TCvxSortDef>(*LeftIndexVector);
  if (RightIndexVector) Node->RightIndexDef = std::make_unique<TCvxSortDef>(*RightIndexVector);
  BuildingStack.push_back(std::move(Node));
}

void TCvxQueryExecutionPlan::EndBuild() {
  if (BuildingStack.empty()) throw std::runtime_error("Invalid link");
  FRelationTree = std::move(BuildingStack.front());
  BuildingStack.clear();
  if (FRelationTree->CheckIndexesOpen() != 0) throw std::runtime_error("Could not open indexes.");
  FRltnIdxVector = EmptyRltnIdxVector();
  FLeafCount = 0;
  FRelationTree->GetRltnIdxVector(FRltnIdxVector, FLeafCount);
  FRelationTree->CalcRltnVectorIdx(0);
}

void TCvxQueryExecutionPlan::InitFromRelation(TCvxAccessorSet* Context, TCvxRltnIdx RltnIdx) {
  BeginBuild(Context);
  AddRelation(RltnIdx);
  EndBuild();
}

void TCvxQueryExecutionPlan::AddLinks(TCvxAdlModel& AdlModel, TCvxRltnIdx Parent, const TCvxRltnIdxSet& Needed,
                                      TCvxRltnIdxSet& Added) {
  for (TCvxRltnIdx Child = 1; Child <= CVX_MAX_RLTN_IDX; ++Child) {
    if (!RltnIdxInSet(Needed, Child) || RltnIdxInSet(Added, Child) || AdlModel.GetParentRltnIdx(Child) != Parent)
      continue;
    AddRelation(Child);
    IncludeRltnIdx(Added, Child);
    AddLinks(AdlModel, Child, Needed, Added);
    auto ParentVector = AdlModel.GetParentLinkIndexVector(Child);
    auto OwnVector = AdlModel.GetOwnLinkIndexVector(Child);
    // The model's shown files (ShowFiles) keep their rows without a partner.
    const bool Outer = RltnIdxInSet(AdlModel.OuterRelations(), Child);
    AddOperator(Outer ? tjtLeftOuterJoin : tjtInnerJoin, Parent, Child, ParentVector.get(), OwnVector.get());
  }
}

void TCvxQueryExecutionPlan::InitFromAdlModel(TCvxAdlModel& AdlModel, TCvxAccessorSet* Context,
                                              const TCvxRltnIdxSet& UsedRelations) {
  BeginBuild(Context);
  const TCvxRltnIdxSet Needed = TCvxCatalog::AllFiles(AdlModel, UsedRelations);
  TCvxRltnIdxSet Added{};
  const TCvxRltnIdx Primary = AdlModel.PrimaryRltnIdx();
  bool Any = false;
  if (Primary > 0 && Context->GetAccessor(Primary)) {
    AddRelation(Primary);
    IncludeRltnIdx(Added, Primary);
    AddLinks(AdlModel, Primary, Needed, Added);
    Any = true;
  }
  for (TCvxRltnIdx Idx = 1; Idx <= CVX_MAX_RLTN_IDX; ++Idx) {
    if (!RltnIdxInSet(Needed, Idx) || RltnIdxInSet(Added, Idx) || !Context->GetAccessor(Idx)) continue;
    AddRelation(Idx);
    IncludeRltnIdx(Added, Idx);
    if (Any) AddOperator(tjtCrossJoin, nullptr);
    Any = true;
  }
  EndBuild();
  Context->SetOrder(FRltnIdxVector);
}

bool TCvxQueryExecutionPlan::SetIndexRange(TCvxRltnIdx RltnIdx, TCvxIndexNo IndexNo, TCvxExpressionArray& Bounds) {
  const bool Taken = FRelationTree && FRelationTree->SetIndexRange(RltnIdx, IndexNo, Bounds);
  Bounds.clear();
  return Taken;
}

bool TCvxQueryExecutionPlan::SetFilter(TCvxRltnIdx RltnIdx, TCvxIndexNo IndexNo, const TCvxLongIndexInfo& First,
                                       const TCvxLongIndexInfo& Last) {
  return FRelationTree && FRelationTree->SetFilter(RltnIdx, IndexNo, First, Last);
}

bool TCvxQueryExecutionPlan::SetIndex(TCvxRltnIdx RltnIdx, TCvxIndexNo IndexNo) {
  return FRelationTree && FRelationTree->SetIndex(RltnIdx, IndexNo);
}

bool TCvxQueryExecutionPlan::SetFixedRecord(TCvxRltnIdx RltnIdx, int32_t RecNo) {
  return FRelationTree && FRelationTree->SetFixedRecord(RltnIdx, RecNo);
}

bool TCvxQueryExecutionPlan::SetFulltextResult(TCvxRltnIdx RltnIdx, TCvxFulltextResult* Result) {
  return FRelationTree && FRelationTree->SetFulltextResult(RltnIdx, Result);
}

bool TCvxQueryExecutionPlan::SetLink(TCvxJoinType Operator, TCvxRltnIdx Left, TCvxRltnIdx Right,
                                     const TCvxSortDef& LeftVector, const TCvxSortDef& RightVector) {
  return FRelationTree && FRelationTree->SetLink(Operator, Left, Right, LeftVector, RightVector);
}

bool TCvxQueryExecutionPlan::HasLink(TCvxRltnIdx Left, TCvxRltnIdx Right) const {
  return FRelationTree && FRelationTree->HasLink(Left, Right);
}

void TCvxQueryExecutionPlan::Initialize() {
  RowAccessCount = 0;
  if (!FRelationTree) return;
  if (FRelationTree->CheckIndexesOpen() != 0) throw std::runtime_error("Could not open indexes.");
  FRelationTree->DefineLinks(*FCatalog);
  FRelationTree->Initialize();
}

// Whether the first AND chain of the search condition has a >= or <= that
// may be implied, sought once for the condition and the edit count: a
// condition without one (a point's) asks no more at each Reset.
void TCvxQueryExecutionPlan::SeekInclusiveBound() {
  FInclusiveOf = FSearchCondition;
  FInclusiveAt = SyntaxEditCount();
  FInclusive = false;
  for (const TCvxBooleanTerm* Term = FSearchCondition->BooleanTerm(); Term && !FInclusive; Term = Term->BooleanTerm())
    if (const TCvxBooleanFactor* Factor = Term->BooleanFactor())
      FInclusive = Factor->ComparisonOperator() == tcoGreaterOrEqual || Factor->ComparisonOperator() == tcoLessOrEqual;
}

void TCvxQueryExecutionPlan::Reset() {
  Initialize();
  FImpliedIn = nullptr;
  if (FRelationTree) FRelationTree->Reset();
  if (FLeafCount != 1 || !FRelationTree || !FSearchCondition) return;
  if (FSearchCondition != FInclusiveOf || SyntaxEditCount() != FInclusiveAt) SeekInclusiveBound();
  if (FInclusive && FRelationTree->IsLeaf()) {
    auto& Leaf = static_cast<TCvxQueryRelationNode&>(*FRelationTree);
    if (Leaf.HasImpliedCandidates(*FSearchCondition) && Leaf.FindImpliedComparison(FImplied))
      FImpliedIn = FSearchCondition;
  }
}

bool TCvxQueryExecutionPlan::FindNext() {
  if (!FRelationTree) return false;
  int16_t Cut = NO_CUT;
  for (;;) {
    if (FRelationTree->FindNext(Cut) != tqfSuccess) return false;
    ++RowAccessCount;
    if (OnNeedOuterReferences) OnNeedOuterReferences();
    if (!FSearchCondition && !FFilterCondition) return true;
    TCvxRltnIdxSet Decided{};
    // A lone leaf is numbered 0 and steps on under any cut (of 0 or more),
    // so its condition's deciding relations are not worked out.
    const bool Holds = !FSearchCondition || (FLeafCount != 1            ? FSearchCondition->Evaluate(Decided)
                                             : FImpliedIn == FSearchCondition ? FSearchCondition->Evaluate(FImplied)
                                                                              : FSearchCondition->Evaluate());
    if (Holds) {
      if (!FFilterCondition || FFilterCondition->Evaluate()) return true;
      ClearRltnIdxSet(Decided);
    }
    // Only relations that decided the failure need to advance; a failure
    // that names none gives no hint, so nothing is skipped.
    Cut = NO_CUT;
    int32_t Highest = -1;
    for (int32_t Pos = 0; Pos < FLeafCount; ++Pos)
      if (RltnIdxInSet(Decided, FRltnIdxVector[static_cast<size_t>(Pos)])) Highest = Pos;
    if (Highest >= 0) Cut = static_cast<int16_t>(Highest);
  }
}

int32_t TCvxQueryExecutionPlan::SkipEqualKeys() {
  if (!FRelationTree || FLeafCount != 1 || FSearchCondition || FFilterCondition) return 0;
  auto* Node = dynamic_cast<TCvxQueryRelationNode*>(FRelationTree.get());
  const int32_t Skipped = Node ? Node->SkipEqualKeys() : 0;
  if (Skipped <= 0) return 0;
  RowAccessCount += Skipped;
  if (OnNeedOuterReferences) OnNeedOuterReferences();
  return Skipped;
}

TCvxAccessor* TCvxQueryExecutionPlan::GetAccessor(TCvxRltnIdx RltnIdx) const {
  return GetRltnPos(RltnIdx) >= 0 ? FContext->GetAccessor(RltnIdx) : nullptr;
}

int32_t TCvxQueryExecutionPlan::GetRltnPos(TCvxRltnIdx RltnIdx) const {
  for (int32_t Pos = 0; Pos < FLeafCount; ++Pos)
    if (FRltnIdxVector[static_cast<size_t>(Pos)] == RltnIdx) return Pos;
  return -1;
}

TCvxRltnIdx TCvxQueryExecutionPlan::GetRltnIdx(int32_t Index) const {
  TCvxAccessor* Accessor = FContext ? FContext->GetAccessorAt(Index) : nullptr;
  return Accessor ? Accessor->RltnIdx() : 0;
}

std::u16string TCvxQueryExecutionPlan::GetExpressionText() const {
  return FRelationTree ? FRelationTree->GetExpressionText() : std::u16string();
}
