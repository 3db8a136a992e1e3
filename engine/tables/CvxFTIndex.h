// The full-text index of a base table: a B-tree file of (word, row) items
// over a separate dictionary table of words, the word buffer that collects a
// batch of changes before they are merged, and the search conditions parsed
// from a user's search text. Owned by its base table and used on the
// session's thread; a merge holds the dictionary's write lock.
// Failures: updates and searches answer results or false; opening, creating, a
// bad search text and a missing dictionary raise ECvxEngine.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/kqClasses.h"
#include "engine/foundation/kqUtils.h"
#include "engine/storage/CvxBTree.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxFulltextResult.h"

class TCvxAccessor;
class TCvxFulltextIndex;

// Progress of a merge: words merged so far mapped onto the caller's range.
// The result is ignored.
using TCvxProgressFunc2 = int16_t (*)(int32_t Achieved, int32_t Total, void* Param);

constexpr uint32_t CVX_FTINDEX_MAGIC = 0x00E537AF;
constexpr int32_t CVX_FTINDEX_PAGE_SIZE = 4096;
// Page-0 offset of the item tree's header.
constexpr uint16_t CVX_FTINDEX_TREE_OFFSET = 6;
constexpr int32_t CVX_FTINDEX_MAX_COLUMNS = 64;
// Initial capacity of the word buffer's reference list.
constexpr int32_t CVX_KEYWORD_REFERENCE_CAPACITY = 1000;

// The separator sets: the fixed set below level 6; from level 6 on a fixed
// prefix followed by configurable characters.
extern const std::u16string CVX_FT_SEPARATORS_LEGACY;
extern const std::u16string CVX_FT_SEPARATOR_PREFIX;
extern const std::u16string CVX_FT_DEFAULT_SEPARATORS;

// ---------------------------------------------------------------------------
// Word buffer

class TKeywordNode {
 public:
  std::string FWordL;
  std::u16string FWordW;
  int32_t FFrequency = 0;
  // Index of the newest reference entry of the word, -1 none.
  int32_t FLastReference = -1;
  TKeywordNode* FLeftChild = nullptr;
  TKeywordNode* FRightChild = nullptr;
};

// One word's change in one table row.
struct TKeywordReference {
  int32_t RecordNo;
  int16_t CountChange;  // saturating at -32768 and 32767
  int16_t RunColumn;    // column of the current run of changes
  int16_t RunCount;     // count within that run
  int32_t Added;        // occurrences counted +1, unsaturated
  int64_t ChangedMask;  // columns whose presence changes
  int64_t ValueMask;    // their new presence
  int32_t Previous;     // previous entry of the same word, -1 none
};
static_assert(sizeof(TKeywordReference) == 40);

// The words of a batch in an unbalanced binary search tree, ordered by the
// dictionary column's collation; each word keeps a chain of per-row changes.
// Nodes and entries are recycled between batches.
class TKeywordBuffer {
 public:
  TKeywordBuffer();
  TKeywordBuffer(const TKeywordBuffer&) = delete;
  TKeywordBuffer& operator=(const TKeywordBuffer&) = delete;

  void SetCollation(uint32_t LocaleId, TStrCmpOptions Options);
  uint32_t LocaleId() const { return FLocaleId; }
  TStrCmpOptions StrCmpOptions() const { return FStrCmpOptions; }
  // All nodes to the free list, no references.
  void Reset();
  bool IsEmpty() const { return FKeywords == nullptr; }
  int32_t NodeCount() const { return FNodeCount; }
  TKeywordNode* Root() const { return FKeywords; }

  void ChangeWordFrequencyL(const std::string& Word, int32_t RecordNo, int64_t ColumnMask, int16_t ColumnNo,
                            int16_t Delta);
  void ChangeWordFrequencyW(const std::u16string& Word, int32_t RecordNo, int64_t ColumnMask, int16_t ColumnNo,
                            int16_t Delta);
  // A word of a column the change leaves as it is: when the batch changes
  // the word in RecordNo, one more occurrence counts as held there.
  void KeepWordL(const std::string& Word, int32_t RecordNo);
  void KeepWordW(const std::u16string& Word, int32_t RecordNo);
  TKeywordReference& Reference(int32_t Index) const {
    return *static_cast<TKeywordReference*>(FReferenceList.GetItemAddr(Index));
  }
  // The word order: collation over the shorter length, then shorter first.
  int32_t CompareWordsL(const std::string& A, const std::string& B) const;
  int32_t CompareWordsW(const std::u16string& A, const std::u16string& B) const;

 private:
  // Finds the word's node, attaching a new one where the search ended.
  template <class Word, class Compare, class Member>
  TKeywordNode* FindOrAdd(const Word& W, Compare Cmp, Member Field);
  template <class Word, class Compare, class Member>
  TKeywordNode* Find(const Word& W, Compare Cmp, Member Field) const;
  void KeepReference(TKeywordNode* Node, int32_t RecordNo);
  TKeywordNode* TakeNode();
  void ChangeReference(TKeywordNode& Node, int32_t RecordNo, int64_t ColumnMask, int16_t ColumnNo, int16_t Delta);
  int32_t NewReference(int32_t RecordNo, int64_t ColumnMask, int16_t ColumnNo, int16_t Delta, int32_t Previous);

  uint32_t FLocaleId = CVX_LOCALE_BUILTIN;
  TStrCmpOptions FStrCmpOptions;
  TKeywordNode* FFreeNodes = nullptr;
  TKeywordNode* FKeywords = nullptr;
  TDynArray FReferenceList;
  int32_t FNodeCount = 0;
  std::vector<std::unique_ptr<TKeywordNode>> FNodes;  // every node ever made
};

// ---------------------------------------------------------------------------
// Search conditions

// A term of a search condition. RecordNo and Rank describe the record the
// enumeration stands on.
class TCvxFullTextTerm {
 public:
  TCvxFullTextTerm() = default;
  TCvxFullTextTerm(const TCvxFullTextTerm&) = delete;
  TCvxFullTextTerm& operator=(const TCvxFullTextTerm&) = delete;
  virtual ~TCvxFullTextTerm() = default;

  virtual int32_t RecordNo() const = 0;
  virtual int32_t Rank() const = 0;
  virtual void Prepare(TCvxFulltextIndex& FulltextIndex) = 0;
  virtual void Unprepare() = 0;
  virtual bool TestRecord(int32_t RecordNo) = 0;
  virtual void Reset() = 0;
  virtual bool FindNext() = 0;
  virtual void Evaluate(uint64_t ColumnMask, TCvxFulltextResult& FullTextResult) = 0;
};

// One word pattern (with "*" and "?"), possibly negated.
class TCvxFullTextAtom : public TCvxFullTextTerm {
 public:
  TCvxFullTextAtom(int16_t Version, bool Excluded, const std::u16string& Word);

  bool Excluded() const { return FExcluded; }
  const std::u16string& Word() const { return FWord; }
  int32_t RecordNo() const override;
  int32_t Rank() const override { return 1; }
  void Prepare(TCvxFulltextIndex& FulltextIndex) override { FFulltextIndex = &FulltextIndex; }
  void Unprepare() override { FFulltextIndex = nullptr; }
  bool TestRecord(int32_t RecordNo) override;
  void Reset() override;
  bool FindNext() override;
  void Evaluate(uint64_t ColumnMask, TCvxFulltextResult& FullTextResult) override;

 private:
  int32_t NextMatchingWord();
  void StartWord();

  int16_t FVersion;
  bool FExcluded;
  std::u16string FWord;
  int32_t FWordId = 0;
  std::u16string FCurrentWord;
  int32_t FCurrentRecNo = 0;
  TCvxFulltextIndex* FFulltextIndex = nullptr;
  // The current index item: record number, word id, count, mask.
  std::vector<uint8_t> FIndexInfo;
};

// Alternatives: a record holding any of the words.
class TCvxFullTextOrList : public TCvxFullTextTerm {
 public:
  void AddWord(int16_t Version, const std::u16string& Word);
  int32_t Count() const { return FWords.Count(); }
  TCvxFullTextAtom* GetWord(int32_t Index) const { return FWords.GetItem(Index); }

  int32_t RecordNo() const override;
  int32_t Rank() const override;
  void Prepare(TCvxFulltextIndex& FulltextIndex) override;
  void Unprepare() override;
  bool TestRecord(int32_t RecordNo) override;
  void Reset() override;
  bool FindNext() override;
  void Evaluate(uint64_t ColumnMask, TCvxFulltextResult& FullTextResult) override;

 private:
  TkqObjectList<TCvxFullTextAtom> FWords{true};
  int32_t FCurrentWordIdx = 0;
};

// Terms that must all hold.
class TCvxFullTextSearchCondition {
 public:
  TCvxFullTextSearchCondition() = default;
  TCvxFullTextSearchCondition(const TCvxFullTextSearchCondition&) = delete;
  TCvxFullTextSearchCondition& operator=(const TCvxFullTextSearchCondition&) = delete;

  void AddTerm(std::unique_ptr<TCvxFullTextTerm> Term) { FTerms.Add(std::move(Term)); }
  int32_t Count() const { return FTerms.Count(); }
  TCvxFullTextTerm* GetTerm(int32_t Index) const { return FTerms.GetItem(Index); }
  void Prepare(TCvxFulltextIndex& FulltextIndex);
  void Unprepare();
  void Evaluate(uint64_t ColumnMask, TCvxFulltextResult& FullTextResult);
  void Reset();
  bool FindNext();
  bool TestRecord(int32_t RecordNo);
  int32_t RecordNo() const;
  int32_t Rank() const;

 private:
  TkqObjectList<TCvxFullTextTerm> FTerms{true};
};

// Reads a search text: blanks and commas separate terms that must all
// match, "+" or "/" between words offers alternatives, "-" negates a word.
class TCvxFullTextSearchConditionParser {
 public:
  TCvxFullTextSearchConditionParser(int16_t Version, const std::u16string& Separators);
  TCvxFullTextSearchConditionParser(const TCvxFullTextSearchConditionParser&) = delete;
  TCvxFullTextSearchConditionParser& operator=(const TCvxFullTextSearchConditionParser&) = delete;

  void SetSearchConditionText(const std::u16string& Text);
  // A negation or an alternative without its word raises code 128.
  std::unique_ptr<TCvxFullTextSearchCondition> ParseSearchCondition();
  std::unique_ptr<TCvxFullTextTerm> ParseTerm();
  const std::u16string& LastTokenString() const { return FLastTokenString; }

 private:
  void ReadToken();
  bool IsSeparator(char16_t Ch) const { return FSeparators.find(Ch) != std::u16string::npos; }
  bool IsOperator() const;
  // The current token as a word; code 128 when it is none.
  std::u16string TakeWord();

  int16_t FVersion;
  std::u16string FSeparators;
  std::u16string FSearchConditionText;
  size_t FPosition = 1;
  std::u16string FLastTokenString;
};

// ---------------------------------------------------------------------------
// The index

class TCvxFulltextIndex : public ICvxFulltextIndex {
 public:
  // Empty and not open: auto-insert on, the level's default separators.
  // The services receive the errors of the interface's operations.
  TCvxFulltextIndex(const std::u16string& Name, std::unique_ptr<TCvxClientStorage> Storage, int16_t TableLevel,
                    TCvxServices* Services);
  ~TCvxFulltextIndex() override;

  // ---- Properties
  const std::u16string& Name() const { return FName; }
  int16_t Version() const { return FTableLevel; }
  const std::u16string& FileName() const { return FFileName; }
  int32_t PageSize() const { return FPageSize; }
  const std::u16string& FieldNames() const { return FFieldNames; }
  void SetFieldNames(const std::u16string& Value) { FFieldNames = Value; }
  bool WideDictionary() const { return FWideDictionary; }
  bool AutoInsert() const { return FAutoInsert; }
  void SetAutoInsert(bool Value) { FAutoInsert = Value; }
  int32_t ColumnCount() const { return static_cast<int32_t>(FColumns.size()); }
  uint16_t ItemSize() const { return static_cast<uint16_t>(8 + CountSize() + MaskSize()); }
  // The whole separator set, UTF-16.
  const std::u16string& SeparatorsW() const { return FSeparatorsW; }
  const std::string& SeparatorsA() const { return FSeparatorsA; }
  TCvxAccessor* DictionaryAccessor() const { return FDictionaryAccessor.get(); }
  TKeywordBuffer& KeywordBuffer() const { return *FKeywordBuffer; }

  bool IncludesColumn(int16_t ColumnNo) const;
  // Bits of the listed columns; an empty list gives every bit.
  uint64_t CalcColumnMask(const TCvxColumnNoList& ColumnNos) const;
  void Preload();
  void CheckTree(int32_t& ItemCount, int32_t& WrongSortCount) override;
  int32_t GetCurrentWordCount() const { return FKeywordBuffer->NodeCount(); }
  void ApplyScan(TCvxProgressFunc2 ProgressFunc, void* ProgressParam, int32_t ProgressFrom, int32_t ProgressTo,
                 int32_t ProgressTotal);
  // The word id of the next dictionary word at or after (Word, RecNo + 1)
  // that matches Pattern, 0 when none; Word and RecNo become the match's.
  int32_t FindWord(const std::u16string& Pattern, std::u16string& Word, int32_t& RecNo);
  void Search(const std::u16string& SearchExpression, uint64_t ColumnMask, TCvxFulltextResult& FulltextResult);
  // Each record found once, in the order met; ranks to RelevanceList when given.
  void Search(const std::u16string& SearchExpression, uint64_t ColumnMask, std::vector<int32_t>& Bookmarks,
              std::vector<int16_t>* RelevanceList);
  // The item after Item (or at Item when its record number is 0) into Item;
  // false when there is none.
  bool NextItem(std::vector<uint8_t>& Item);
  // The column mask of an item: every column below level 6.
  uint64_t ItemMask(const std::vector<uint8_t>& Item) const;
  std::unique_ptr<TCvxFullTextSearchCondition> ParseSearchText(const std::u16string& SearchExpression) const;

  // ---- ICvxFulltextIndex
  // Raise ECvxEngine: Open code 28, NewFile what the storage raised; the
  // int16 forms of the interface record it and answer -code.
  void OpenFile();
  void NewIndexFile();
  int16_t Open() override;
  int16_t NewFile() override;
  void Close() override;
  bool IsOpen() const override { return FIsOpen; }
  const TCvxColumnNoList& Columns() const override { return FColumns; }
  // More than 64 columns: code 117.
  void SetColumns(const TCvxColumnNoList& Columns) override;
  const std::u16string& DictionaryName() const override { return FDictionaryName; }
  void SetDictionaryName(const std::u16string& Value) override { FDictionaryName = Value; }
  // The configurable part of the separators; setting them below level 6
  // raises code 117.
  std::u16string Separators() const override;
  void SetSeparators(const std::u16string& Value) override;
  // Takes the accessor; raises when the dictionary has no index on its
  // first column.
  void SetDictionaryAccessor(std::unique_ptr<TCvxAccessor> Accessor) override;
  void SetOpenModes(bool ReadOnly, bool Exclusive) override {
    FReadOnly = ReadOnly;
    FExclusive = Exclusive;
  }
  void OpenForWriting() override;
  void InsertStrings(const TCvxBlobDataList& Strings, int32_t RecordNo) override;
  void RemoveStrings(const TCvxBlobDataList& Strings, int32_t RecordNo) override;
  void UpdateStrings(const TCvxBlobDataList& OrigStrings, const TCvxBlobDataList& NewStrings,
                     int32_t RecordNo) override;
  void KeepStrings(const TCvxBlobDataList& Strings, int32_t RecordNo) override;
  void StartScan() override { FKeywordBuffer->Reset(); }
  void ApplyScan(const TCvxProgressFunc& ProgFun, int32_t FromRecNo, int32_t ToRecNo, int32_t Total) override;
  int32_t ScanWordCount() const override { return GetCurrentWordCount(); }
  void EliminateFrequentWords(int32_t Limit) override;
  void ClearDictionary() override;
  void Clear() override;
  void Flush() override;
  void StartSync() override;
  bool HasUnsyncedWrites() const override;
  void Sync() override;
  void Undo() override;
  void Update() override;
  void UpdateDir() override;
  int16_t Search(const std::u16string& SearchExpression, TCvxFulltextResult& FulltextResult,
                 uint64_t ColumnMask) override;

 private:
  int CountSize() const { return FTableLevel >= 6 && ColumnCount() <= 8 ? 1 : 2; }
  int MaskSize() const;
  void BuildColumnMap();
  void WriteFields();
  void ReadFields();
  void CloseStorage();
  // The column's bit; 0 for a column the index does not list.
  int64_t ColumnBit(int16_t ColumnNo) const;
  // Raises code 88 before SetDictionaryAccessor.
  TCvxRelation& DictionaryRelation() const;
  void AddWords(const TCvxBlobData& Entry, int32_t RecordNo, int16_t Delta);
  // Delta 0: the words of a column kept as it is (KeepStrings).
  void AddText(std::u16string Text, int16_t ColumnNo, int32_t RecordNo, int16_t Delta);
  void AddText(std::string Text, int16_t ColumnNo, int32_t RecordNo, int16_t Delta);
  // Merging.
  void MergeWord(TKeywordNode& Node);
  void MergeReference(const TKeywordReference& Ref, int32_t WordId);
  int32_t CurrentWordId();
  // The dictionary record of the word: found and the accessor on it.
  bool LookupWord(const TKeywordNode& Node);
  void BuildWordKey(const std::u16string& Word, int32_t Reference, std::vector<uint8_t>& Key);
  std::u16string CurrentDictionaryWord();
  bool WordBelowUpperBound(const std::u16string& Word, const std::u16string& Prefix) const;
  TCvxIndexFile& WordIndex();
  TCvxColumnDef& WordColumn() const;
  int32_t WordMaxLength() const;
  void ReadItem(const uint8_t* Item, int32_t& Count, uint64_t& Mask) const;
  void WriteItem(uint8_t* Item, int32_t RecordNo, int32_t WordId, int32_t Count, uint64_t Mask) const;

  std::u16string FName;
  int16_t FTableLevel;
  TCvxServices* FServices;
  std::u16string FFileName;
  std::unique_ptr<TCvxClientStorage> FStorage;
  std::unique_ptr<TCvxStoragePageSite> FPageSite;
  bool FReadOnly = false;
  bool FExclusive = false;
  int32_t FPageSize = CVX_FTINDEX_PAGE_SIZE;
  std::u16string FFieldNames;
  std::u16string FDictionaryName;
  bool FWideDictionary = false;
  bool FIsOpen = false;
  std::unique_ptr<TCvxAccessor> FDictionaryAccessor;
  TCvxIndexNo FWordIndexNo = -1;
  std::unique_ptr<TCvxBTree> FTree;
  std::unique_ptr<TKeywordBuffer> FKeywordBuffer;
  std::u16string FSeparatorsW;
  std::string FSeparatorsA;
  bool FAutoInsert = true;
  std::vector<uint64_t> FColumnMap;
  TCvxColumnNoList FColumns;
  std::vector<uint8_t> FWorkRecord;
};

// The base table's factory of full-text index objects.
std::unique_ptr<ICvxFulltextIndex> CreateFulltextIndex(const std::u16string& Name, int16_t Level,
                                                       std::unique_ptr<TCvxClientStorage> Storage,
                                                       TCvxServices* Services);
