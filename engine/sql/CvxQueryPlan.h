// The query execution plan: a tree whose leaves read one relation each through
// an accessor of the plan's context (index range, fixed record, full-text hits
// or a link) and whose inner nodes join their subtrees by nested loops, inner or
// outer. Owned by its result set or statement; the accessors and conditions are
// not. Used by the statement's thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/foundation/CvxBitArray.h"
#include "engine/language/CvxSearchCondition.h"
#include "engine/sql/CvxSqlAdapters.h"
#include "engine/sql/CvxSqlTree.h"
#include "engine/tables/CvxAdlModel.h"
#include "engine/tables/CvxCatalog.h"

enum TCvxQueryFindResult : uint8_t { tqfError, tqfSuccess, tqfFailure };
enum TCvxQueryBrowseMode : uint8_t { qbmNormal, qbmLog, qbmOuter };

class TCvxQueryExecutionPlan;

// A field read as bytes from an accessor's current record.
struct TCvxRecordField {
  TCvxAccessor* Accessor;  // not owned
  int32_t Position, Size;
};

class TCvxQueryExecNode {
 public:
  virtual ~TCvxQueryExecNode() = default;
  TCvxQueryExecNode(const TCvxQueryExecNode&) = delete;
  TCvxQueryExecNode& operator=(const TCvxQueryExecNode&) = delete;

  virtual std::unique_ptr<TCvxQueryExecNode> Clone(TCvxQueryExecutionPlan* Plan) const = 0;
  // Frees the subtree below the node (the owner frees the node itself).
  virtual void FreeTree() {}
  virtual std::u16string GetExpressionText() const = 0;
  // Whether the subtree reads the relation.
  virtual bool FindRelation(TCvxRltnIdx RltnIdx) const = 0;
  // 0, or -1 when an index of a leaf cannot be opened.
  virtual int16_t CheckIndexesOpen() = 0;
  virtual bool DefineLink(TCvxRltnIdx RltnIdx, TCvxIndexNo IndexNo, TCvxRltnIdx LinkRltnIdx,
                          const TCvxSortDef& LinkIndexVector) = 0;
  virtual bool HasLink(TCvxRltnIdx LeftRltnIdx, TCvxRltnIdx RightRltnIdx) const = 0;
  virtual bool SetLink(TCvxJoinType Operator, TCvxRltnIdx LeftRltnIdx, TCvxRltnIdx RightRltnIdx,
                       const TCvxSortDef& LeftIndexVector, const TCvxSortDef& RightIndexVector) = 0;
  virtual bool SetFixedRecord(TCvxRltnIdx RltnIdx, int32_t RecNo) = 0;
  virtual bool SetFilter(TCvxRltnIdx RltnIdx, TCvxIndexNo IndexNo, const TCvxLongIndexInfo& FirstIndexInfo,
                         const TCvxLongIndexInfo& LastIndexInfo) = 0;
  // Takes the expressions when accepted; leaves them otherwise.
  virtual bool SetIndexRange(TCvxRltnIdx RltnIdx, TCvxIndexNo IndexNo, TCvxExpressionArray& Expressions) = 0;
  virtual bool SetIndex(TCvxRltnIdx RltnIdx, TCvxIndexNo IndexNo) = 0;
  virtual bool SetFulltextResult(TCvxRltnIdx RltnIdx, TCvxFulltextResult* FulltextResult) = 0;
  virtual void DefineLinks(TCvxCatalog& /*Catalog*/) {}
  virtual void GetRltnIdxVector(TCvxRltnIdxVector& RltnIdxs, int32_t& Idx) const = 0;
  // Numbers the leaves from RltnCountLeft on; answers the next free number.
  virtual int32_t CalcRltnVectorIdx(int32_t RltnCountLeft) = 0;
  virtual void Initialize() = 0;
  virtual void Reset() = 0;
  // The null position of an outer join's missing side.
  virtual void ToBot() = 0;
  virtual TCvxQueryFindResult FindNext(int16_t CutRltnPos) = 0;
  virtual bool IsLeaf() const { return false; }

  void SwitchMode(TCvxQueryBrowseMode Mode);

  int32_t RltnVectorIdx = 0;
  std::unique_ptr<TCvxBitArray> VisitedRows;
  TCvxQueryBrowseMode BrowseMode = qbmNormal;
  int32_t RowNo = 0;
  TCvxQueryExecutionPlan* QueryExecPlan;  // not owned

 protected:
  explicit TCvxQueryExecNode(TCvxQueryExecutionPlan* Plan) : QueryExecPlan(Plan) {}
};

class TCvxQueryRelationNode : public TCvxQueryExecNode {
 public:
  TCvxQueryRelationNode(TCvxQueryExecutionPlan* Plan, TCvxCatalog* Catalog, TCvxAccessor* Accessor);

  TCvxRltnIdx RltnIdx() const { return Accessor->RltnIdx(); }
  bool IsLeaf() const override { return true; }
  std::unique_ptr<TCvxQueryExecNode> Clone(TCvxQueryExecutionPlan* Plan) const override;
  std::u16string GetExpressionText() const override;
  bool FindRelation(TCvxRltnIdx Idx) const override { return Idx == RltnIdx(); }
  int16_t CheckIndexesOpen() override;
  bool DefineLink(TCvxRltnIdx RltnIdx, TCvxIndexNo IndexNo, TCvxRltnIdx LinkRltnIdx,
                  const TCvxSortDef& LinkIndexVector) override;
  bool HasLink(TCvxRltnIdx, TCvxRltnIdx) const override { return false; }
  bool SetLink(TCvxJoinType, TCvxRltnIdx, TCvxRltnIdx, const TCvxSortDef&, const TCvxSortDef&) override {
    return false;
  }
  bool SetFixedRecord(TCvxRltnIdx RltnIdx, int32_t RecNo) override;
  bool SetFilter(TCvxRltnIdx RltnIdx, TCvxIndexNo IndexNo, const TCvxLongIndexInfo& FirstIndexInfo,
                 const TCvxLongIndexInfo& LastIndexInfo) override;
  bool SetIndexRange(TCvxRltnIdx RltnIdx, TCvxIndexNo IndexNo, TCvxExpressionArray& Expressions) override;
  bool SetIndex(TCvxRltnIdx RltnIdx, TCvxIndexNo IndexNo) override;
  bool SetFulltextResult(TCvxRltnIdx RltnIdx, TCvxFulltextResult* FulltextResult) override;
  void GetRltnIdxVector(TCvxRltnIdxVector& RltnIdxs, int32_t& Idx) const override;
  int32_t CalcRltnVectorIdx(int32_t RltnCountLeft) override;
  // Forgets the held walks, kept bounds and answers unless the relation's
  // records read as they did when the last run began.
  void Initialize() override;
  void Reset() override;
  void ToBot() override;
  TCvxQueryFindResult FindNext(int16_t CutRltnPos) override;
  // FindNext repeated over the rows after the current one whose index keys
  // have its bytes, where the accessor can pass them at once (see
  // TCvxAccessor::SkipEqualKeys); how many rows it passed.
  int32_t SkipEqualKeys();
  // Whether the node goes through a held walk again, by its record numbers.
  bool Replaying() const { return FReplay != nullptr; }
  // Whether the held walk being replayed has handed out its last record:
  // FindNext then fails, whatever the cut, and changes nothing.
  bool ReplayEnded() const { return FReplay && FReplayNext >= FReplay->size() && FixedRecNo <= 0; }
  // Whether the bytes of Fields are among the bound sources' bytes that key
  // the range of this run's Resets.
  bool BoundSourcesCover(const std::vector<TCvxRecordField>& Fields) const;
  // After a Reset, where HasImpliedCandidates(Where) has just answered true:
  // a comparison of Where's first AND chain that every row of this run's
  // walk satisfies wherever its column is not null (see
  // TCvxImpliedComparison), found in Implied; false where none is proved.
  bool FindImpliedComparison(TCvxImpliedComparison& Implied);
  // Whether Where's first AND chain has a comparison FindImpliedComparison
  // may prove: the comparisons are sought once for the condition, this
  // node's own source and the edit count (which every change of a node,
  // preparation and retyping of a parameter moves), and kept.
  bool HasImpliedCandidates(const TCvxSearchCondition& Where) {
    if (&Where != FCandidatesOf || Accessor != FCandidatesFor || SyntaxEditCount() != FCandidatesAt)
      FindImpliedCandidates(Where);
    return !FCandidates.empty();
  }
  // Where the held walk being replayed is the one kept for the bound
  // sources' bytes of the last Reset: the slot of an answer for the record
  // of the walk now (-1 none yet), one slot per record of the walk and set
  // of bytes, held with the kept bounds; else nil.
  int8_t* ReplayAnswer() {
    if (FReplay && FBounds && FBounds->Walk == FReplay && FReplayNext != 0 && FReplayNext <= FReplay->size() &&
        !FBounds->Answers.empty())
      return &FBounds->Answers[FReplayNext - 1];
    return FirstReplayAnswer();
  }

  TCvxCatalog* Catalog;    // not owned
  TCvxAccessor* Accessor;  // not owned
  // -3 keep the accessor's access, -2 bookmarks, -1 record order, else an index.
  int16_t IndexNo = -3;
  std::unique_ptr<TCvxLongIndexInfo> FirstIndexInfo;
  std::unique_ptr<TCvxLongIndexInfo> LastIndexInfo;
  int32_t FixedRecNo = 0;
  TCvxExpressionArray Expressions;
  TCvxFulltextResult* FulltextResult = nullptr;  // not owned
  TCvxRltnIdx LinkRltnIdx = 0;
  std::unique_ptr<TCvxSortDef> LinkIndexDef;

 private:
  void ApplyAccess();
  void ApplyLinkRange();
  void ClearKeys(std::unique_ptr<TCvxLongIndexInfo>& Lower, std::unique_ptr<TCvxLongIndexInfo>& Upper) const;
  void ClearKeys(std::unique_ptr<TCvxLongIndexInfo>& Lower, std::unique_ptr<TCvxLongIndexInfo>& Upper,
                 size_t Used) const;
  // The key bytes the accessor uses under its access, at most a key block's.
  size_t KeyBytesUsed() const;

  void HoldOrReplay();
  // FindNext's step through the accessor, where no held walk is replayed.
  TCvxQueryFindResult WalkNext();
  // ReplayAnswer where the walk's answers are not held yet.
  int8_t* FirstReplayAnswer();
  // The range of Expressions in keys of Used bytes, from the memo of bounds
  // where it serves.
  void CalculateBounds(size_t Used);
  // Sets up the replay of a held walk of the bounds, in record order; false
  // where the walk is to be set up as always (BoundsMade: the bounds are made).
  bool ReplayInRecordOrder(bool& BoundsMade);
  bool FindBoundSources();
  bool TakeSourceBytes();
  // The search condition's operands that calculate as the bounds do, by
  // entry of Expressions (see BoundTwins in the source), or nil for none.
  const std::vector<TCvxExpression*>* BoundTwins();
  void FindImpliedCandidates(const TCvxSearchCondition& Where);
  // After the implied comparison is proved for the index Def: the bounds of
  // Implied that settle the whole condition, where they do.
  void SettleWholeChain(const TCvxSortDef& Def, TCvxImpliedComparison& Implied);


  std::vector<uint8_t> FLinkRecord;  // the linked values laid out as a record of the own relation
  std::unique_ptr<TCvxLongIndexInfo> FBoundLower, FBoundUpper;  // the range from Expressions
  std::unique_ptr<TCvxLongIndexInfo> FLaidLevel;  // a parameter's first key level, for FindImpliedComparison
  // A >= or <= of the first AND chain that compares a column of this node's
  // source with a lone parameter (ComparesColumnWithParameter), in the
  // chain's order.
  struct TImpliedCandidate {
    const TCvxBooleanFactor* Factor = nullptr;
    int16_t FieldNo = 0;
    bool AtLeast = false;  // >=, else <=
  };
  std::vector<TImpliedCandidate> FCandidates;
  const TCvxSearchCondition* FCandidatesOf = nullptr;  // the condition FCandidates were sought in
  const TCvxFieldSource* FCandidatesFor = nullptr;     // for this source
  uint64_t FCandidatesAt = 0;                          // at this edit count (never 0)
  std::vector<TCvxExpression*> FTwins;  // of BoundTwins, not owned
  bool FAnyTwin = false;
  const TCvxSearchCondition* FTwinsOf = nullptr;  // the condition FTwins were found in
  uint64_t FTwinsAt = 0;                          // at this edit count
  uint64_t FSharedBounds = 0;  // the levels of Expressions whose end bound is the start's (SharedBoundLevels)
  // A side whose range follows another relation's row is walked again for
  // every row there. A complete walk is held as its record numbers, by the
  // range's bounds, and a range met again is walked from the list without a
  // search of the index. Held for one run of the plan, in which the data do
  // not change, and for the runs after it while the relation's record stamp
  // stays the one of the run's start; at most kHeldRecords record numbers.
  static constexpr size_t kHeldRecords = 65536;
  std::unordered_map<std::string, std::vector<int32_t>> FHeld;
  size_t FHeldCount = 0;
  const std::vector<int32_t>* FReplay = nullptr;  // the walk being replayed, in FHeld
  size_t FReplayNext = 0;
  bool FRecording = false;  // the walk being made is noted in FWalk for FWalkKey
  // A range was set since Initialize: the first walk of a run finds nothing
  // held and is held only from the second, so a side walked once per run
  // holds nothing.
  bool FRangeInRun = false;
  std::string FWalkKey;
  std::vector<int32_t> FWalk;
  // Where every bound of Expressions is a literal or a plain field of
  // another relation, the keys are a function of those fields' bytes: the
  // keys made for one set of bytes are kept by those bytes, as long as the
  // walks, and copied instead of calculated again (at most kHeldBoundBytes
  // in all, with the answers kept beside them).
  static constexpr size_t kHeldBoundBytes = size_t{4} << 20;
  std::vector<TCvxRecordField> FBoundSources;
  bool FBoundSourcesKnown = false;  // FBoundSources is found for this run
  bool FBoundsFromSources = false;  // and serves
  // Some bound is neither one unsigned column nor one literal (a parameter,
  // an expression): the bounds never come from sources, whatever the run.
  // Told by the bounds' form when the range is set.
  bool FSomeBoundNoSource = false;
  // Some bound is an operation, which the condition may calculate too
  // (BoundTwins). Told by the bounds' form when the range is set.
  bool FSomeBoundOperation = false;
  struct TBoundsMemo {
    std::string Keys;                             // the start key's and the end key's used bytes
    const std::vector<int32_t>* Walk = nullptr;  // the walk of these keys, in FHeld
    std::vector<int8_t> Answers;                 // by the walk's records, see ReplayAnswer
  };
  // The sources' bytes are looked up once per outer row: a hash of whole
  // words, found by a view of the bytes where they lie as well. Not
  // noexcept, so the table keeps each entry's hash and compares the bytes
  // only where the hashes agree.
  struct TBytesHash {
    using is_transparent = void;
    size_t operator()(std::string_view Bytes) const;
  };
  std::unordered_map<std::string, TBoundsMemo, TBytesHash, std::equal_to<>> FBoundsBySource;
  size_t FBoundBytes = 0;          // held in FBoundsBySource
  TBoundsMemo* FBounds = nullptr;  // the entry of the range of the last Reset, or nil
  // The kept entry of the bound sources' bytes now, in keys of Used bytes, or
  // nil; Memo tells whether the range may be kept by those bytes.
  TBoundsMemo* KeptBounds(size_t Used, bool& Memo);
  std::string FSourceBytes;
  // The relation's record stamp when this run began, or 0 where it keeps none.
  uint64_t FHeldStamp = 0;
  bool HeldStillServe();
};

class TCvxQueryOperatorNode : public TCvxQueryExecNode {
 public:
  TCvxQueryOperatorNode(TCvxQueryExecutionPlan* Plan, std::unique_ptr<TCvxQueryExecNode> Left,
                        std::unique_ptr<TCvxQueryExecNode> Right, TCvxJoinType JoinType,
                        TCvxSearchCondition* Condition);

  std::unique_ptr<TCvxQueryExecNode> Clone(TCvxQueryExecutionPlan* Plan) const override;
  std::u16string GetExpressionText() const override;
  bool FindRelation(TCvxRltnIdx Idx) const override;
  int16_t CheckIndexesOpen() override;
  bool DefineLink(TCvxRltnIdx RltnIdx, TCvxIndexNo IndexNo, TCvxRltnIdx LinkRltnIdx,
                  const TCvxSortDef& LinkIndexVector) override;
  bool HasLink(TCvxRltnIdx LeftRltnIdx, TCvxRltnIdx RightRltnIdx) const override;
  bool SetLink(TCvxJoinType Operator, TCvxRltnIdx LeftRltnIdx, TCvxRltnIdx RightRltnIdx,
               const TCvxSortDef& LeftIndexVector, const TCvxSortDef& RightIndexVector) override;
  bool SetFixedRecord(TCvxRltnIdx RltnIdx, int32_t RecNo) override;
  bool SetFilter(TCvxRltnIdx RltnIdx, TCvxIndexNo IndexNo, const TCvxLongIndexInfo& FirstIndexInfo,
                 const TCvxLongIndexInfo& LastIndexInfo) override;
  bool SetIndexRange(TCvxRltnIdx RltnIdx, TCvxIndexNo IndexNo, TCvxExpressionArray& Expressions) override;
  bool SetIndex(TCvxRltnIdx RltnIdx, TCvxIndexNo IndexNo) override;
  bool SetFulltextResult(TCvxRltnIdx RltnIdx, TCvxFulltextResult* FulltextResult) override;
  void DefineLinks(TCvxCatalog& Catalog) override;
  void GetRltnIdxVector(TCvxRltnIdxVector& RltnIdxs, int32_t& Idx) const override;
  int32_t CalcRltnVectorIdx(int32_t RltnCountLeft) override;
  void Initialize() override;
  void Reset() override;
  void ToBot() override;
  TCvxQueryFindResult FindNext(int16_t CutRltnPos) override;
  void FreeTree() override {
    FInnerLeaf = nullptr;
    LeftOperand.reset();
    RightOperand.reset();
  }

  std::unique_ptr<TCvxQueryExecNode> LeftOperand;
  std::unique_ptr<TCvxQueryExecNode> RightOperand;
  TCvxJoinType Operator;
  TCvxRltnIdx LeftRltnIdx = 0;
  TCvxRltnIdx RightRltnIdx = 0;
  std::unique_ptr<TCvxSortDef> LeftIndexDef;
  std::unique_ptr<TCvxSortDef> RightIndexDef;
  TCvxSearchCondition* SearchCondition;  // not owned

 private:
  TCvxQueryFindResult NextRight(int16_t CutRltnPos);
  // The right operand where it is a leaf, else nil.
  TCvxQueryRelationNode* FInnerLeaf = nullptr;
  bool OnConditionHolds();
  // OnConditionHolds where no answer is kept for the record: the kept answer
  // by the fields' bytes, else the evaluation, noted in Slot where given.
  bool DecideOn(TCvxQueryRelationNode* Inner, int8_t* Slot);
  // An ON that only compares plain fields with fields and literals answers
  // alike for the same bytes of the fields it reads outside the inner leaf
  // and the same record of that leaf, whose records do not change within a
  // run. Where the inner leaf replays a held walk, each answer is kept for
  // the run by those bytes and the record number (at most kOnAnswerBytes),
  // or, where the leaf's bound sources hold those bytes, by the leaf's kept
  // bounds, as long as they.
  bool FindOnSources(const TCvxAccessor* Inner);
  // The inner leaf, where kept answers serve the rows now.
  TCvxQueryRelationNode* KeepingInner();
  // FOnKey for the rows now.
  bool TakeOnKey(const TCvxQueryRelationNode& Inner);
  static constexpr size_t kOnAnswerBytes = size_t{4} << 20;
  std::vector<TCvxRecordField> FOnSources;
  bool FOnSourcesKnown = false;  // FOnSources is found for this run
  bool FOnAnswersServe = false;  // and the ON may be kept by them
  // and the inner leaf's bound sources hold them: the answers are kept by
  // the inner leaf's walk, each set of the bound sources' bytes apart.
  bool FOnAnswersByWalk = false;
  std::unordered_map<std::string, bool> FOnAnswers;
  size_t FOnAnswerBytes = 0;
  std::string FOnKey;
};

using TCvxNeedOuterReferencesEvent = std::function<void()>;

class TCvxQueryExecutionPlan {
 public:
  explicit TCvxQueryExecutionPlan(TCvxCatalog* Catalog) : FCatalog(Catalog) {}
  static std::unique_ptr<TCvxQueryExecutionPlan> CreateCopy(const TCvxQueryExecutionPlan& ExecutionPlan);
  TCvxQueryExecutionPlan(const TCvxQueryExecutionPlan&) = delete;
  TCvxQueryExecutionPlan& operator=(const TCvxQueryExecutionPlan&) = delete;

  // ---- Building
  void BeginBuild(TCvxAccessorSet* Context);
  void AddRelation(TCvxRltnIdx RltnIdx);
  void AddOperator(TCvxJoinType JoinType, TCvxSearchCondition* SearchCondition);
  void AddOperator(TCvxJoinType JoinType, TCvxRltnIdx LeftRltnIdx, TCvxRltnIdx RightRltnIdx,
                   const TCvxSortDef* LeftIndexVector, const TCvxSortDef* RightIndexVector);
  void EndBuild();
  void InitFromRelation(TCvxAccessorSet* Context, TCvxRltnIdx RltnIdx);
  void InitFromAdlModel(TCvxAdlModel& AdlModel, TCvxAccessorSet* Context, const TCvxRltnIdxSet& UsedRelations);
  void InitFromRelationSet() {}
  void InitFromStaticLinks() {}
  void Optimize() {}

  // ---- Restricting
  bool SetIndexRange(TCvxRltnIdx RltnIdx, TCvxIndexNo IndexNo, TCvxExpressionArray& Expressions);
  bool SetFilter(TCvxRltnIdx RltnIdx, TCvxIndexNo IndexNo, const TCvxLongIndexInfo& FirstIndexInfo,
                 const TCvxLongIndexInfo& LastIndexInfo);
  bool SetIndex(TCvxRltnIdx RltnIdx, TCvxIndexNo IndexNo);
  bool SetFixedRecord(TCvxRltnIdx RltnIdx, int32_t RecNo);
  bool SetFulltextResult(TCvxRltnIdx RltnIdx, TCvxFulltextResult* FulltextResult);
  bool SetLink(TCvxJoinType Operator, TCvxRltnIdx LeftRltnIdx, TCvxRltnIdx RightRltnIdx,
               const TCvxSortDef& LeftIndexVector, const TCvxSortDef& RightIndexVector);
  bool HasLink(TCvxRltnIdx LeftRltnIdx, TCvxRltnIdx RightRltnIdx) const;

  // ---- Running
  void Initialize();
  void Reset();
  bool FindNext();
  // FindNext repeated over the rows after the current one that repeat its
  // index key bytes, for a plan of one relation with no condition left to
  // evaluate per row; how many rows it passed (0 where FindNext must go).
  int32_t SkipEqualKeys();
  TCvxAccessor* GetAccessor(TCvxRltnIdx RltnIdx) const;
  int32_t GetRltnPos(TCvxRltnIdx RltnIdx) const;
  TCvxRltnIdx GetRltnIdx(int32_t Index) const;
  std::u16string GetExpressionText() const;

  TCvxCatalog* Catalog() const { return FCatalog; }
  TCvxAccessorSet* Context() const { return FContext; }
  int32_t RltnIdxCount() const { return FContext ? FContext->AccessorCount() : 0; }
  // The leaves' relations from left to right.
  const TCvxRltnIdxVector& RltnIdxVector() const { return FRltnIdxVector; }
  int32_t LeafCount() const { return FLeafCount; }
  TCvxRltnIdxSet RltnIdxSet() const { return FContext ? FContext->RltnIdxSet() : TCvxRltnIdxSet{}; }
  TCvxSearchCondition* SearchCondition() const { return FSearchCondition; }
  void SetSearchCondition(TCvxSearchCondition* Value) { FSearchCondition = Value; }
  // A second condition every delivered combination satisfies (the HAVING
  // of a block without grouping); not owned.
  TCvxSearchCondition* FilterCondition() const { return FFilterCondition; }
  void SetFilterCondition(TCvxSearchCondition* Value) { FFilterCondition = Value; }
  const std::string& SelectionTokens() const { return FSelectionTokens; }
  void SetSelectionTokens(const std::string& Value) { FSelectionTokens = Value; }
  TCvxNeedOuterReferencesEvent OnNeedOuterReferences;
  int32_t RowAccessCount = 0;
  // The index slot count (IndexSlotEditCount) when the plan was made: the
  // index numbers, the bounds laid out by their definitions and what the
  // leaves keep of them hold while the count does; else the plan is made again.
  uint64_t IndexSlotsAt = 0;
  TCvxQueryExecNode* RelationTree() const { return FRelationTree.get(); }

 private:
  std::unique_ptr<TCvxQueryExecNode> Pop();
  [[gnu::noinline]] void SeekInclusiveBound();
  void AddLinks(TCvxAdlModel& AdlModel, TCvxRltnIdx Parent, const TCvxRltnIdxSet& Needed, TCvxRltnIdxSet& Added);

  TCvxCatalog* FCatalog;                 // not owned
  TCvxAccessorSet* FContext = nullptr;  // not owned
  std::unique_ptr<TCvxQueryExecNode> FRelationTree;
  std::vector<std::unique_ptr<TCvxQueryExecNode>> BuildingStack;
  TCvxSearchCondition* FSearchCondition = nullptr;  // not owned
  TCvxSearchCondition* FFilterCondition = nullptr;  // not owned
  std::string FSelectionTokens;
  // A comparison of FImpliedIn, the search condition at the last Reset, that
  // the rows of this run's walk satisfy wherever its column is not null.
  TCvxImpliedComparison FImplied;
  const TCvxSearchCondition* FImpliedIn = nullptr;
  // SeekInclusiveBound's answer for FInclusiveOf at the edit count FInclusiveAt.
  bool FInclusive = false;
  const TCvxSearchCondition* FInclusiveOf = nullptr;
  uint64_t FInclusiveAt = 0;  // never 0 once sought
  TCvxRltnIdxVector FRltnIdxVector = EmptyRltnIdxVector();
  int32_t FLeafCount = 0;
};
