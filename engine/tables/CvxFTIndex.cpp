// The full-text index file, its word buffer and the merge into the
// dictionary and the item tree.
#include "engine/tables/CvxFTIndex.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/foundation/CvxDataString.h"
#include "engine/foundation/kqMemory.h"
#include "engine/foundation/kqStrUtils.h"
#include "engine/storage/CvxIndexFile.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"
#include "platform/text/CodePage.h"

// Turns changes to text columns into word occurrences and merges them into a dictionary table and
// a B-tree of items, one per word and record. Text is split at the separators and gathered per
// word in the keyword buffer; ApplyScan then walks that buffer, finds or appends each word in the
// dictionary and rewrites the matching items. Searches parse an expression into a condition, which
// is prepared with this index and then evaluated or stepped through. A file must be created or
// opened before items are touched, and a dictionary accessor attached before words are merged or
// looked up.
const std::u16string CVX_FT_SEPARATORS_LEGACY = {
    0x20, 0x09, 0x0A, 0x0D, 0xB0, 0x5E, 0x21, 0x22, 0xA7, 0x24, 0x25, 0x26, 0x2F, 0x5C, 0x28, 0x29, 0x5B,
    0x5D, 0x7B, 0x7D, 0x3D, 0xB4, 0x60, 0x2B, 0x2D, 0x7E, 0x27, 0x23, 0x2C, 0x2E, 0x3B, 0x3A, 0x40, 0x7C};
// From table level 6 on, this string stands in front of the configurable separators. Separators()
// removes it again by its length alone, so it has to stay at the front and be stored whole.
const std::u16string CVX_FT_SEPARATOR_PREFIX = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                                                0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16,
                                                0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0xA0};
const std::u16string CVX_FT_DEFAULT_SEPARATORS = {
    0x20, 0xB0, 0x5E, 0x21, 0x3F, 0x27, 0x22, 0xAB, 0xBB, 0x201E, 0x201C, 0x201A, 0x2018, 0xA7,
    0x24, 0x25, 0x26, 0x2F, 0x5C, 0x28, 0x29, 0x5B, 0x5D, 0x7B, 0x7D, 0x3C, 0x3E, 0x3D, 0xB4, 0x60,
    0x2B, 0x2D, 0x2A, 0x7E, 0x23, 0x2C, 0x2E, 0x3B, 0x3A, 0x40, 0x7C};

namespace {

constexpr char MISSING_WORD_INDEX[] = "Full-text index needs index on keyword column in dictionary table";

// Clamps to the 16-bit range instead of wrapping, so 32760 + 10 gives 32767. A wrapped sum would
// turn a large gain into a loss.
int16_t SaturatedAdd(int32_t A, int32_t B) { return static_cast<int16_t>(std::clamp(A + B, -32768, 32767)); }

int32_t ItemRecordNo(const uint8_t* Item) { return TkqMemory::ReadInt32(Item, 0); }
int32_t ItemWordId(const uint8_t* Item) { return TkqMemory::ReadInt32(Item, 4); }

// Items order by word id, then by record number.
bool ItemLess(const void* X, const void* Y, const void*, uint16_t, bool&) {
  // Only the first eight bytes take part in the order. Count and column mask are payload, so two
  // items for the same word and record compare as equal whatever they carry.
  const auto* A = static_cast<const uint8_t*>(X);
  const auto* B = static_cast<const uint8_t*>(Y);
  if (ItemWordId(A) != ItemWordId(B)) return ItemWordId(A) < ItemWordId(B);
  return ItemRecordNo(A) < ItemRecordNo(B);
}

int32_t Len(const std::u16string& S) { return static_cast<int32_t>(S.size()); }
int32_t Len(const std::string& S) { return static_cast<int32_t>(S.size()); }

// Calls Visit for every run of non-separator characters.
template <class Str, class Visit>
void ForEachWord(const Str& Text, const Str& Separators, Visit&& V) {
  // With a blank as separator, " ab cd" gives "ab" from positions 1 to 3 and then "cd" from 4 to
  // 6. A last word without a separator behind it ends at the text size, because find_first_of then
  // returns npos and min picks the size. Empty text or text of separators alone visits nothing.
  size_t Pos = 0;
  for (;;) {
    Pos = Text.find_first_not_of(Separators, Pos);
    if (Pos == Str::npos) return;
    const size_t End = std::min(Text.find_first_of(Separators, Pos), Text.size());
    V(Text.substr(Pos, End - Pos));
    Pos = End;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TKeywordBuffer

TKeywordBuffer::TKeywordBuffer() : FReferenceList(CVX_KEYWORD_REFERENCE_CAPACITY, sizeof(TKeywordReference)) {}

// Both settings decide the order of the word tree, so they must not change while it holds words: a
// later lookup could take the other branch and miss a word that is there.
void TKeywordBuffer::SetCollation(uint32_t LocaleId, TStrCmpOptions Options) {
  FLocaleId = LocaleId;
  FStrCmpOptions = Options;
}

// Nodes are kept for reuse and strung together through FLeftChild, which doubles as the free-list
// link. Words and reference numbers inside them are stale until TakeNode clears the node. Pointers
// to nodes and reference numbers obtained earlier must not be used after this call.
void TKeywordBuffer::Reset() {
  FFreeNodes = nullptr;
  for (auto& Node : FNodes) {
    Node->FRightChild = nullptr;
    Node->FLeftChild = FFreeNodes;
    FFreeNodes = Node.get();
  }
  FKeywords = nullptr;
  FReferenceList.Clear();
  FNodeCount = 0;
}

// Compares the common length under the collation first and lets the length decide a tie. "ab"
// against "abc" is equal over two characters, so the shorter word sorts first and the result is
// -1.
int32_t TKeywordBuffer::CompareWordsL(const std::string& A, const std::string& B) const {
  const int32_t Common = std::min(Len(A), Len(B));
  const int32_t R = CompareAnsiStrLocale(A.data(), B.data(), Common, FStrCmpOptions, FLocaleId, Common);
  return R != 0 ? R : (Len(A) > Len(B)) - (Len(A) < Len(B));
}

int32_t TKeywordBuffer::CompareWordsW(const std::u16string& A, const std::u16string& B) const {
  const int32_t Common = std::min(Len(A), Len(B));
  const int32_t R = CompareStrLocale(A.data(), B.data(), Common, FStrCmpOptions, FLocaleId, Common);
  return R != 0 ? R : (Len(A) > Len(B)) - (Len(A) < Len(B));
}

// Prefers a node from the free list and allocates one otherwise. Nodes are held by pointer, so
// their addresses stay valid while FNodes grows, which the child links depend on.
TKeywordNode* TKeywordBuffer::TakeNode() {
  TKeywordNode* Node = FFreeNodes;
  if (Node) {
    FFreeNodes = Node->FLeftChild;
  } else {
    FNodes.push_back(std::make_unique<TKeywordNode>());
    Node = FNodes.back().get();
  }
  *Node = TKeywordNode();
  // The node has been reset to its defaults by now, which also cuts its free-list link. Without
  // that, the rest of the free list would appear as the left subtree of the new word.
  return Node;
}

// Field selects the ANSI or the wide word of a node, so one search serves both kinds. All words in
// the tree must be of the same kind, since the comparison reads that one field in every node it
// passes.
template <class Word, class Compare, class Member>
TKeywordNode* TKeywordBuffer::FindOrAdd(const Word& W, Compare Cmp, Member Field) {
  // Link is the address of the pointer that led here, either the root or a child field. When the
  // search ends on null, storing the new node through it attaches the node without a special case
  // for the first word. The tree is not balanced, so its shape follows the order in which words
  // arrive.
  TKeywordNode** Link = &FKeywords;
  while (*Link) {
    const int32_t C = Cmp(W, (*Link)->*Field);
    if (C == 0) return *Link;
    Link = C < 0 ? &(*Link)->FLeftChild : &(*Link)->FRightChild;
  }
  TKeywordNode* Node = TakeNode();
  Node->*Field = W;
  *Link = Node;
  ++FNodeCount;
  return Node;
}

template <class Word, class Compare, class Member>
TKeywordNode* TKeywordBuffer::Find(const Word& W, Compare Cmp, Member Field) const {
  TKeywordNode* Node = FKeywords;
  while (Node) {
    const int32_t C = Cmp(W, Node->*Field);
    if (C == 0) return Node;
    Node = C < 0 ? Node->FLeftChild : Node->FRightChild;
  }
  return nullptr;
}

// Raises the least count the merge will keep, without touching the count change or the masks. Only
// the newest reference of the word is looked at, so the kept words of a record must be handed in
// after its changes and before those of another record. A word without such a reference is left
// alone, since nothing about it changes.
void TKeywordBuffer::KeepReference(TKeywordNode* Node, int32_t RecordNo) {
  if (!Node || Node->FLastReference < 0) return;
  TKeywordReference& Ref = Reference(Node->FLastReference);
  if (Ref.RecordNo == RecordNo && Ref.Added < INT32_MAX) ++Ref.Added;
}

void TKeywordBuffer::KeepWordL(const std::string& Word, int32_t RecordNo) {
  auto Cmp = [this](const std::string& A, const std::string& B) { return CompareWordsL(A, B); };
  KeepReference(Find(Word, Cmp, &TKeywordNode::FWordL), RecordNo);
}

void TKeywordBuffer::KeepWordW(const std::u16string& Word, int32_t RecordNo) {
  auto Cmp = [this](const std::u16string& A, const std::u16string& B) { return CompareWordsW(A, B); };
  KeepReference(Find(Word, Cmp, &TKeywordNode::FWordW), RecordNo);
}

void TKeywordBuffer::ChangeWordFrequencyL(const std::string& Word, int32_t RecordNo, int64_t ColumnMask,
                                          int16_t ColumnNo, int16_t Delta) {
  auto Cmp = [this](const std::string& A, const std::string& B) { return CompareWordsL(A, B); };
  ChangeReference(*FindOrAdd(Word, Cmp, &TKeywordNode::FWordL), RecordNo, ColumnMask, ColumnNo, Delta);
}

void TKeywordBuffer::ChangeWordFrequencyW(const std::u16string& Word, int32_t RecordNo, int64_t ColumnMask,
                                          int16_t ColumnNo, int16_t Delta) {
  auto Cmp = [this](const std::u16string& A, const std::u16string& B) { return CompareWordsW(A, B); };
  ChangeReference(*FindOrAdd(Word, Cmp, &TKeywordNode::FWordW), RecordNo, ColumnMask, ColumnNo, Delta);
}

// Previous links to the word's older reference and is negative at the end of the chain. Added
// starts at zero for a removal, since it sums the gains alone, and ValueMask gets the column bit
// only when the word is being added.
int32_t TKeywordBuffer::NewReference(int32_t RecordNo, int64_t ColumnMask, int16_t ColumnNo, int16_t Delta,
                                     int32_t Previous) {
  const int32_t Index = FReferenceList.Append();
  Reference(Index) = TKeywordReference{RecordNo, Delta, ColumnNo, Delta, std::max<int32_t>(Delta, 0), ColumnMask,
                                       Delta >= 0 ? ColumnMask : 0, Previous};
  return Index;
}

// A run is a sequence of changes in one column; a run that cancels out
// leaves that column's presence unchanged.
void TKeywordBuffer::ChangeReference(TKeywordNode& Node, int32_t RecordNo, int64_t ColumnMask, int16_t ColumnNo,
                                     int16_t Delta) {
  // Changes are folded together only while they concern the same record as the newest reference.
  // The first change for another record starts a new reference in front of the chain.
  if (Node.FLastReference < 0 || Reference(Node.FLastReference).RecordNo != RecordNo) {
    Node.FLastReference = NewReference(RecordNo, ColumnMask, ColumnNo, Delta, Node.FLastReference);
    return;
  }
  // An update hands in removals before additions. If a column held a word twice and still does,
  // the run count goes -1, -2, -1, 0, and at zero the column's bit leaves ChangedMask, so the
  // stored bit stays as it is. If the word remains once, the run ends at -1 and the bit is set as
  // present.
  TKeywordReference& Ref = Reference(Node.FLastReference);
  Ref.CountChange = SaturatedAdd(Ref.CountChange, Delta);
  if (Delta > 0) Ref.Added = static_cast<int32_t>(std::min<int64_t>(int64_t{Ref.Added} + Delta, INT32_MAX));
  const bool SameRun = Ref.RunColumn == ColumnNo;
  if (SameRun) {
    Ref.RunCount = SaturatedAdd(Ref.RunCount, Delta);
  } else {
    Ref.RunColumn = ColumnNo;
    Ref.RunCount = Delta;
  }
  if (Delta < 0) {
    // The first removal of a run marks the column as changed and absent. Further removals in the
    // same run have nothing to add to that, and an addition later in the run can set the bit
    // again.
    if (!SameRun) {
      Ref.ChangedMask |= ColumnMask;
      Ref.ValueMask &= ~ColumnMask;
    }
  } else if (Ref.RunCount == 0) {
    Ref.ChangedMask &= ~ColumnMask;
    Ref.ValueMask &= ~ColumnMask;
  } else {
    Ref.ChangedMask |= ColumnMask;
    Ref.ValueMask |= ColumnMask;
  }
}

// ---------------------------------------------------------------------------
// TCvxFulltextIndex: definition

TCvxFulltextIndex::TCvxFulltextIndex(const std::u16string& Name, std::unique_ptr<TCvxClientStorage> Storage,
                                     int16_t TableLevel, TCvxServices* Services)
    : FName(Name),
      FTableLevel(TableLevel),
      FServices(Services),
      FFileName(Storage->Name()),
      FStorage(std::move(Storage)),
      FKeywordBuffer(std::make_unique<TKeywordBuffer>()) {
  // Below level 6 the separators are fixed. From level 6 on they are part of the stored definition
  // and can be replaced through SetSeparators.
  FSeparatorsW = TableLevel >= 6 ? CVX_FT_SEPARATOR_PREFIX + CVX_FT_DEFAULT_SEPARATORS : CVX_FT_SEPARATORS_LEGACY;
  FSeparatorsA = Utf16ToAnsi(FSeparatorsW);
}

TCvxFulltextIndex::~TCvxFulltextIndex() {
  if (FIsOpen) Close();
}

std::unique_ptr<ICvxFulltextIndex> CreateFulltextIndex(const std::u16string& Name, int16_t Level,
                                                       std::unique_ptr<TCvxClientStorage> Storage,
                                                       TCvxServices* Services) {
  return std::make_unique<TCvxFulltextIndex>(Name, std::move(Storage), Level, Services);
}

// The mask takes the smallest of 1, 2, 4 or 8 bytes that has a bit for each column, so 8 columns
// need one byte and 9 need two. Below level 6 items carry no mask. The width is part of the item
// size, so changing the number of columns does not fit a tree that already exists.
int TCvxFulltextIndex::MaskSize() const {
  if (FTableLevel < 6) return 0;
  const int32_t N = ColumnCount();
  return N <= 8 ? 1 : N <= 16 ? 2 : N <= 32 ? 4 : 8;
}

// The limit keeps every column within one bit of a 64-bit mask. The column map is not rebuilt
// here; that happens when the file is created or opened.
void TCvxFulltextIndex::SetColumns(const TCvxColumnNoList& Columns) {
  if (static_cast<int32_t>(Columns.size()) > CVX_FTINDEX_MAX_COLUMNS)
    throw ECvxEngine(117, TkqFormatArgs{FName, u"Full-text > 64 columns"});
  FColumns = Columns;
}

std::u16string TCvxFulltextIndex::Separators() const {
  if (FTableLevel < 6) return FSeparatorsW;
  // The min keeps substr from throwing when the stored separators are shorter than the prefix; the
  // result is then empty.
  return FSeparatorsW.substr(std::min(FSeparatorsW.size(), CVX_FT_SEPARATOR_PREFIX.size()));
}

// Characters already in the prefix are dropped from Value, so setting a tab and a comma reads back
// as the comma alone. The ANSI copy has to be renewed along with the wide one, because the
// dictionary's type decides which of the two splits the text.
void TCvxFulltextIndex::SetSeparators(const std::u16string& Value) {
  if (FTableLevel < 6) throw ECvxEngine(117, TkqFormatArgs{FName, u"Configurable separators"});
  FSeparatorsW = CVX_FT_SEPARATOR_PREFIX;
  for (char16_t Ch : Value)
    if (CVX_FT_SEPARATOR_PREFIX.find(Ch) == std::u16string::npos) FSeparatorsW += Ch;
  FSeparatorsA = Utf16ToAnsi(FSeparatorsW);
}

bool TCvxFulltextIndex::IncludesColumn(int16_t ColumnNo) const {
  return std::find(FColumns.begin(), FColumns.end(), ColumnNo) != FColumns.end();
}

// An empty list means no restriction and gives all bits. Columns outside the index add nothing, so
// a list made up of such columns gives 0 rather than all bits.
uint64_t TCvxFulltextIndex::CalcColumnMask(const TCvxColumnNoList& ColumnNos) const {
  if (ColumnNos.empty()) return ~uint64_t{0};
  uint64_t Mask = 0;
  for (int16_t No : ColumnNos)
    if (No >= 1 && No <= static_cast<int32_t>(FColumnMap.size())) Mask |= FColumnMap[static_cast<size_t>(No - 1)];
  return Mask;
}

// The bit belongs to the position in FColumns, not to the column number. For columns 3 and 7 the
// map has seven entries, with 1 at column 3, 2 at column 7 and 0 elsewhere. Reordering the columns
// would therefore give the masks stored in existing items another meaning.
void TCvxFulltextIndex::BuildColumnMap() {
  const int16_t Highest = FColumns.empty() ? 0 : *std::max_element(FColumns.begin(), FColumns.end());
  FColumnMap.assign(static_cast<size_t>(std::max<int16_t>(Highest, 0)), 0);
  for (size_t j = 0; j < FColumns.size(); ++j)
    if (FColumns[j] >= 1) FColumnMap[static_cast<size_t>(FColumns[j] - 1)] |= uint64_t{1} << j;
}

// Takes over the accessor and looks for the first usable index whose leading level is column 1,
// ascending and not calculated. Word lookups and prefix scans walk this index in word order, so no
// other kind will do. If column 1 is not a string column the loop does not run, and the call fails
// like one without a fitting index.
void TCvxFulltextIndex::SetDictionaryAccessor(std::unique_ptr<TCvxAccessor> Accessor) {
  FDictionaryAccessor = std::move(Accessor);
  TCvxRelation& Dictionary = *FDictionaryAccessor->Relation();
  FWordIndexNo = -1;
  const bool TextColumn = Dictionary.ColumnCount() >= 1 &&
                          dynamic_cast<const TCvxStringType*>(Dictionary.GetColumnDef(1)->DataType) != nullptr;
  for (TCvxIndexNo No = Dictionary.FirstIndexNo(); TextColumn && No <= Dictionary.LastIndexNo(); ++No) {
    if (!Dictionary.GetIndexFile(No) || !CheckIndexOpen(Dictionary, No, false)) continue;
    const TCvxSortDef* Def = Dictionary.GetIndexFile(No)->IndexDef();
    if (Def && !Def->IsCalculated && Def->LevelCount > 0 && Def->Items[0].FieldNo == 1 && !Def->Items[0].Descending) {
      FWordIndexNo = No;
      break;
    }
  }
  if (FWordIndexNo < 0) throw std::runtime_error(MISSING_WORD_INDEX);
  const TCvxColumnDef& Column = WordColumn();
  // The type of the word column decides whether words are collected and compared as wide or ANSI
  // strings, and the buffer takes the column's collation so that its idea of equal words agrees
  // with the dictionary's. This must be settled before any words are collected.
  FWideDictionary = Column.ColumnType() == ctWideString;
  FKeywordBuffer->SetCollation(Column.LocaleId(), Column.StrCmpOptions());
  FWorkRecord.assign(static_cast<size_t>(Dictionary.RecordSize()), 0);
}

TCvxColumnDef& TCvxFulltextIndex::WordColumn() const { return *FDictionaryAccessor->Relation()->GetColumnDef(1); }

int32_t TCvxFulltextIndex::WordMaxLength() const {
  return static_cast<const TCvxStringType*>(WordColumn().DataType)->MaxLength();
}

// ---------------------------------------------------------------------------
// The file

void TCvxFulltextIndex::WriteFields() {
  // The definition follows the tree header on page 0, low byte first: column count and columns,
  // separators from level 6 on, the dictionary name with its length, and the auto-insert flag.
  // Columns 3 and 7, a level below 6 and a four-byte name take 2 + 4 + 2 + 4 + 2 = 14 bytes.
  // ReadFields relies on exactly this order.
  std::vector<uint8_t> Fields;
  auto Put16 = [&Fields](int32_t V) {
    Fields.push_back(static_cast<uint8_t>(V & 0xFF));
    Fields.push_back(static_cast<uint8_t>((V >> 8) & 0xFF));
  };
  Put16(ColumnCount());
  for (int16_t No : FColumns) Put16(No);
  if (FTableLevel >= 6) {
    Put16(Len(FSeparatorsW));
    for (char16_t Ch : FSeparatorsW) Put16(Ch);
  }
  const std::string Dictionary = Utf16ToAnsi(FDictionaryName);
  Put16(Len(Dictionary));
  Fields.insert(Fields.end(), Dictionary.begin(), Dictionary.end());
  Put16(FAutoInsert ? 1 : 0);
  // The offset depends on the tree's header size, so the tree must exist first. The size is
  // checked before anything is copied, which leaves page 0 as it was when the definition is too
  // long.
  const int32_t Offset = CVX_FTINDEX_TREE_OFFSET + FTree->HeaderSize();
  if (Offset + static_cast<int32_t>(Fields.size()) > FPageSize)
    throw ECvxEngine(3, TkqFormatArgs{FFileName});  // the definition must fit page 0
  FPageSite->CopyFrom(Fields.data(), 0, Offset, static_cast<int32_t>(Fields.size()));
}

void TCvxFulltextIndex::ReadFields() {
  int32_t Offset = CVX_FTINDEX_TREE_OFFSET + FTree->HeaderSize();
  // Each read checks the page end before it advances. The exceptions thrown here and by the length
  // checks below reach OpenFile, which reports them as one engine error.
  auto Get16 = [this, &Offset]() {
    if (Offset + 2 > FPageSize) throw std::out_of_range("page 0");
    const int16_t V = FPageSite->ReadInt16(Offset);
    Offset += 2;
    return V;
  };
  const int16_t Count = Get16();
  if (Count < 0 || Count > CVX_FTINDEX_MAX_COLUMNS) throw std::out_of_range("column count");
  FColumns.clear();
  for (int16_t i = 0; i < Count; ++i) FColumns.push_back(Get16());
  if (FTableLevel >= 6) {
    const int16_t K = Get16();
    if (K < 0) throw std::out_of_range("separators");
    FSeparatorsW.clear();
    for (int16_t i = 0; i < K; ++i) FSeparatorsW += static_cast<char16_t>(Get16());
  } else {
    FSeparatorsW = CVX_FT_SEPARATORS_LEGACY;
  }
  FSeparatorsA = Utf16ToAnsi(FSeparatorsW);
  const int16_t M = Get16();
  // The length is checked before the buffer is allocated and filled, so a damaged value can
  // neither ask for a negative size nor read past the page.
  if (M < 0 || Offset + M > FPageSize) throw std::out_of_range("dictionary name");
  std::string Dictionary(static_cast<size_t>(M), '\0');
  FPageSite->CopyTo(Offset, Dictionary.data(), 0, M);
  Offset += M;
  FDictionaryName = AnsiToUtf16(Dictionary);
  FAutoInsert = (Get16() & 1) != 0;
}

void TCvxFulltextIndex::NewIndexFile() {
  try {
    FStorage->SetName(FFileName);
    FStorage->SetPageSize(FPageSize);
    FStorage->NewStorage();
    FPageSite = FStorage->CreatePageSite();
    FPageSite->InitPage(0);
    // The page is cleared first so that no leftover bytes remain between the fields. The magic
    // number and level go in front of the tree header, and the definition comes last because its
    // place depends on the tree.
    const std::vector<uint8_t> Zeros(static_cast<size_t>(FPageSize), 0);
    FPageSite->CopyFrom(Zeros.data(), 0, 0, FPageSize);
    FPageSite->WriteInt32(0, static_cast<int32_t>(CVX_FTINDEX_MAGIC));
    FPageSite->WriteInt16(4, FTableLevel);
    FTree = std::make_unique<TCvxBTree>(*FStorage, static_cast<uint16_t>(FTableLevel), CVX_FTINDEX_TREE_OFFSET,
                                        ItemLess);
    FTree->SetItemSize(ItemSize());
    FTree->New(FPageSize, nullptr);
    if (FTree->TreeError() != TCvxBTree::TREE_OK) throw ECvxEngine(3, TkqFormatArgs{FFileName});
    WriteFields();
    BuildColumnMap();
    FTree->Flush();
    FIsOpen = true;
  } catch (...) {
    // A failure at any step rolls the storage back before closing it, then passes the exception
    // on. NewFile turns it into an error code.
    if (FStorage->IsOpen()) FStorage->Undo();
    CloseStorage();
    throw;
  }
}

void TCvxFulltextIndex::OpenForWriting() {
  if (FStorage && FStorage->IsOpen()) FStorage->OpenForWriting();
  FReadOnly = false;
}

void TCvxFulltextIndex::OpenFile() {
  try {
    FStorage->SetName(FFileName);
    // Page 0 is read with the default page size, because the real one is known only once the tree
    // has been opened. FPageSize must be set before ReadFields, which checks its reads against it.
    FStorage->SetPageSize(CVX_FTINDEX_PAGE_SIZE);
    FStorage->Open(FReadOnly, FExclusive);
    FPageSite = FStorage->CreatePageSite();
    FPageSite->LoadPage(0);
    FTableLevel = FPageSite->ReadInt16(4);
    FTree = std::make_unique<TCvxBTree>(*FStorage, static_cast<uint16_t>(FTableLevel), CVX_FTINDEX_TREE_OFFSET,
                                        ItemLess);
    FTree->Open(nullptr);
    if (FTree->TreeError() != TCvxBTree::TREE_OK) throw std::runtime_error("item tree");
    FPageSize = FTree->PageSize();
    FStorage->SetPageSize(FPageSize);
    ReadFields();
    // This can be checked only after ReadFields, since the mask width follows from the number of
    // columns. A mismatch would make every item be taken apart at the wrong offsets.
    if (FTree->KeySize() != ItemSize()) throw std::runtime_error("item size");
    BuildColumnMap();
    // The dictionary's type is not stored in the file. SetDictionaryAccessor settles it from the
    // word column, so it has to be called after opening for a wide dictionary to be treated as
    // one.
    FWideDictionary = false;
    FIsOpen = true;
  } catch (const std::exception&) {
    CloseStorage();
    throw ECvxEngine(28, TkqFormatArgs{FFileName});
  }
}

int16_t TCvxFulltextIndex::Open() {
  try {
    OpenFile();
    return 0;
  } catch (const ECvxEngine& E) {
    return FServices->SetLastError(E);
  }
}

int16_t TCvxFulltextIndex::NewFile() {
  try {
    NewIndexFile();
    return 0;
  } catch (const ECvxEngine& E) {
    return FServices->SetLastError(E);
  } catch (const std::exception&) {
    return FServices->SetLastError(3, TkqFormatArgs{FFileName});
  }
}

// Releases the tree, page 0 and the storage, whatever state they are in.
void TCvxFulltextIndex::CloseStorage() {
  // The tree works on the storage, so it is closed and released before the storage closes. The
  // storage object itself is kept, which lets the index be opened again.
  if (FTree) FTree->Close();
  FTree.reset();
  FPageSite.reset();
  if (FStorage->IsOpen()) FStorage->Close();
  FIsOpen = false;
}

void TCvxFulltextIndex::Close() { CloseStorage(); }

void TCvxFulltextIndex::Flush() {
  if (!FIsOpen) return;
  // Setters change the definition in memory alone; this is where it reaches page 0. Storage opened
  // read-only skips that step.
  if (!FStorage->ReadOnly()) WriteFields();
  FTree->Flush();
}

void TCvxFulltextIndex::StartSync() {
  if (FIsOpen) FStorage->StartSync();
}

bool TCvxFulltextIndex::HasUnsyncedWrites() const { return FIsOpen && FStorage->HasUnsyncedWrites(); }

void TCvxFulltextIndex::Sync() {
  if (FIsOpen) FStorage->Sync();
}

// This and the calls below go straight to the tree, which exists only between creating or opening
// the file and closing it. They need an open index.
void TCvxFulltextIndex::Preload() { FTree->Preload(); }
void TCvxFulltextIndex::Undo() { FTree->Undo(); }
void TCvxFulltextIndex::Update() { FTree->Update(); }
void TCvxFulltextIndex::UpdateDir() { FTree->UpdateDir(); }
void TCvxFulltextIndex::Clear() { FTree->Clear(); }
void TCvxFulltextIndex::CheckTree(int32_t& ItemCount, int32_t& WrongSortCount) {
  FTree->Check(ItemCount, WrongSortCount);
}

void TCvxFulltextIndex::ClearDictionary() { DictionaryRelation().ClearDat(); }

// ---------------------------------------------------------------------------
// Items

void TCvxFulltextIndex::ReadItem(const uint8_t* Item, int32_t& Count, uint64_t& Mask) const {
  // Items below level 6 hold no column information, so the mask is reported as all bits and a
  // search limited to some columns still accepts them. The count is capped at 255.
  if (FTableLevel < 6) {
    Count = std::min<int32_t>(TkqMemory::ReadInt16(Item, 8), 255);
    Mask = ~uint64_t{0};
    return;
  }
  Count = CountSize() == 1 ? Item[8] : TkqMemory::ReadInt16(Item, 8);
  Mask = 0;
  for (int i = 0; i < MaskSize(); ++i) Mask |= uint64_t{Item[8 + CountSize() + i]} << (8 * i);
}

// An item holds the record number at 0, the word id at 4, the count at 8 and then the mask, low
// byte first. The count stops at the limit of its field, so 300 occurrences are kept as 255 in a
// one-byte count. MergeReference has to allow for that loss.
void TCvxFulltextIndex::WriteItem(uint8_t* Item, int32_t RecordNo, int32_t WordId, int32_t Count,
                                  uint64_t Mask) const {
  TkqMemory::WriteInt32(Item, 0, RecordNo);
  TkqMemory::WriteInt32(Item, 4, WordId);
  if (CountSize() == 1)
    Item[8] = static_cast<uint8_t>(std::min(Count, 255));
  else
    TkqMemory::WriteInt16(Item, 8, static_cast<int16_t>(std::min(Count, 32767)));
  for (int i = 0; i < MaskSize(); ++i) Item[8 + CountSize() + i] = static_cast<uint8_t>(Mask >> (8 * i));
}

uint64_t TCvxFulltextIndex::ItemMask(const std::vector<uint8_t>& Item) const {
  int32_t Count = 0;
  uint64_t Mask = 0;
  ReadItem(Item.data(), Count, Mask);
  return Mask;
}

// A record number of 0 starts a scan at the given word id, and an empty vector starts at the
// beginning because resize fills it with zeros. The item found replaces the input, so passing it
// back unchanged continues from there. After a false result the scan is over.
bool TCvxFulltextIndex::NextItem(std::vector<uint8_t>& Item) {
  Item.resize(ItemSize());
  const int16_t R = ItemRecordNo(Item.data()) == 0 ? FTree->Find(Item.data(), Item.data(), ItemSize())
                                                   : FTree->FindNext(Item.data(), Item.data(), ItemSize());
  return R == TCvxTreeBase::FOUND;
}

// ---------------------------------------------------------------------------
// Collecting words

void TCvxFulltextIndex::InsertStrings(const TCvxBlobDataList& Strings, int32_t RecordNo) {
  for (const TCvxBlobData& Entry : Strings)
    if (IncludesColumn(static_cast<int16_t>(Entry.FieldNo))) AddWords(Entry, RecordNo, 1);
}

void TCvxFulltextIndex::RemoveStrings(const TCvxBlobDataList& Strings, int32_t RecordNo) {
  for (const TCvxBlobData& Entry : Strings)
    if (IncludesColumn(static_cast<int16_t>(Entry.FieldNo))) AddWords(Entry, RecordNo, -1);
}

void TCvxFulltextIndex::UpdateStrings(const TCvxBlobDataList& OrigStrings, const TCvxBlobDataList& NewStrings,
                                      int32_t RecordNo) {
  // Both lists are walked by ascending column number up to the highest one present, so the order
  // of their entries does not matter. For each column the first entry counts.
  int32_t Highest = 0;
  for (const auto* List : {&OrigStrings, &NewStrings})
    for (const TCvxBlobData& Entry : *List) Highest = std::max(Highest, Entry.FieldNo);
  // All removals come before all additions. A word kept in columns 1 and 2 gets -1, -1, +1, +1:
  // the count change ends at 0, and both columns are marked absent and then present again, so the
  // merged item still shows both.
  for (const auto& [List, Delta] : {std::pair{&OrigStrings, -1}, std::pair{&NewStrings, 1}})
    for (int16_t Column = 1; Column <= Highest; ++Column) {
      if (!IncludesColumn(Column)) continue;
      const auto Entry = std::find_if(List->begin(), List->end(),
                                      [Column](const TCvxBlobData& E) { return E.FieldNo == Column; });
      if (Entry != List->end()) AddWords(*Entry, RecordNo, static_cast<int16_t>(Delta));
    }
}

// The kept words only add to what the merge keeps at least: a word a
// change removes from one column past what an item's count holds stays
// while another column holds it.
void TCvxFulltextIndex::KeepStrings(const TCvxBlobDataList& Strings, int32_t RecordNo) {
  for (const TCvxBlobData& Entry : Strings)
    if (IncludesColumn(static_cast<int16_t>(Entry.FieldNo))) AddWords(Entry, RecordNo, 0);
}

// The words need the whole text: a value waiting in a source is read whole.
void TCvxFulltextIndex::AddWords(const TCvxBlobData& Entry, int32_t RecordNo, int16_t Delta) {
  const auto Column = static_cast<int16_t>(Entry.FieldNo);
  // A value with a source is read completely, and its AnsiData is then ignored. Splitting it in
  // pieces could cut a word in two and index both halves. A failed read throws instead of indexing
  // part of the text.
  std::string Whole;
  if (Entry.Source) {
    Whole.resize(static_cast<size_t>(Entry.Source->Size()));
    if (!Entry.Source->Read(0, Whole.data(), static_cast<int32_t>(Whole.size())))
      throw ECvxEngine(2, TkqFormatArgs{Name()});
  }
  const std::string& Ansi = Entry.Source ? Whole : Entry.AnsiData;
  // Both forms of the value are converted to the dictionary's string type and split. An empty form
  // yields no words, so a value that fills just one of them is counted once.
  if (FWideDictionary) {
    AddText(Entry.WideData, Column, RecordNo, Delta);
    AddText(AnsiToUtf16(Ansi), Column, RecordNo, Delta);
  } else {
    AddText(Ansi, Column, RecordNo, Delta);
    AddText(Utf16ToAnsi(Entry.WideData), Column, RecordNo, Delta);
  }
}

// A column without a place in the map gives 0. A reference made with that mask has nothing in
// ChangedMask, and MergeWord passes over it.
int64_t TCvxFulltextIndex::ColumnBit(int16_t ColumnNo) const {
  const bool Mapped = ColumnNo >= 1 && ColumnNo <= static_cast<int32_t>(FColumnMap.size());
  return Mapped ? static_cast<int64_t>(FColumnMap[static_cast<size_t>(ColumnNo - 1)]) : 0;
}

// Ligatures are expanded after splitting, with the buffer's locale. ParseSearchText applies the
// same expansion to the search text, and the two must stay alike or such words would no longer be
// found.
void TCvxFulltextIndex::AddText(std::u16string Text, int16_t ColumnNo, int32_t RecordNo, int16_t Delta) {
  const int64_t Mask = ColumnBit(ColumnNo);
  const uint32_t Locale = FKeywordBuffer->LocaleId();
  ForEachWord(Text, FSeparatorsW, [&](const std::u16string& Word) {
    if (Delta == 0)
      FKeywordBuffer->KeepWordW(ExpandLigatures(Word.data(), Len(Word), Locale), RecordNo);
    else
      FKeywordBuffer->ChangeWordFrequencyW(ExpandLigatures(Word.data(), Len(Word), Locale), RecordNo, Mask,
                                           ColumnNo, Delta);
  });
}

void TCvxFulltextIndex::AddText(std::string Text, int16_t ColumnNo, int32_t RecordNo, int16_t Delta) {
  const int64_t Mask = ColumnBit(ColumnNo);
  const uint32_t Locale = FKeywordBuffer->LocaleId();
  ForEachWord(Text, FSeparatorsA, [&](const std::string& Word) {
    if (Delta == 0)
      FKeywordBuffer->KeepWordL(ExpandLigaturesAnsi(Word.data(), Len(Word), Locale), RecordNo);
    else
      FKeywordBuffer->ChangeWordFrequencyL(ExpandLigaturesAnsi(Word.data(), Len(Word), Locale), RecordNo, Mask,
                                           ColumnNo, Delta);
  });
}

// Word frequencies are not counted, so no word is ever frequent enough to
// be left out.
void TCvxFulltextIndex::EliminateFrequentWords(int32_t /*Limit*/) {}

// ---------------------------------------------------------------------------
// Merging

namespace {

// Releases the dictionary's write lock when the merge ends.
class TDictionaryWriteLock {
 public:
  // Takes charge of a lock that BeginWrite has already granted, so it may be created only after
  // that call succeeded.
  explicit TDictionaryWriteLock(TCvxRelation& Relation) : FRelation(Relation) {}
  ~TDictionaryWriteLock() { FRelation.EndWrite(); }
  // A copy would call EndWrite a second time for the same lock.
  TDictionaryWriteLock(const TDictionaryWriteLock&) = delete;
  TDictionaryWriteLock& operator=(const TDictionaryWriteLock&) = delete;

 private:
  TCvxRelation& FRelation;
};

struct TProgressAdapter {
  const TCvxProgressFunc* Func;
};

int16_t CallProgress(int32_t Achieved, int32_t Total, void* Param) {
  (*static_cast<TProgressAdapter*>(Param)->Func)(Achieved, Total);
  return 0;
}

}  // namespace

void TCvxFulltextIndex::ApplyScan(const TCvxProgressFunc& ProgFun, int32_t FromRecNo, int32_t ToRecNo,
                                  int32_t Total) {
  // The adapter lives on the stack for the length of this call and carries the function object
  // through the untyped parameter. An empty function is passed on as null, so CallProgress never
  // calls one.
  TProgressAdapter Adapter{&ProgFun};
  ApplyScan(ProgFun ? CallProgress : nullptr, &Adapter, FromRecNo, ToRecNo, Total);
}

void TCvxFulltextIndex::ApplyScan(TCvxProgressFunc2 ProgressFunc, void* ProgressParam, int32_t ProgressFrom,
                                  int32_t ProgressTo, int32_t ProgressTotal) {
  if (FKeywordBuffer->IsEmpty()) return;
  TCvxRelation& Dictionary = DictionaryRelation();
  if (Dictionary.BeginWrite(true) < 0) throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
  TDictionaryWriteLock Lock(Dictionary);
  if (!CheckIndexOpen(Dictionary, FWordIndexNo, false)) throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
  // Empties the buffer on success and on an exception alike, so a merge that fails halfway is not
  // repeated with the words already merged. If the lock or the index cannot be had, this point is
  // not reached and the collected words stay. Being declared after the lock, it runs before the
  // lock is released.
  struct TResetBuffer {
    TKeywordBuffer& Buffer;
    ~TResetBuffer() { Buffer.Reset(); }
  } Reset{*FKeywordBuffer};
  // At least 1, because the progress calculation divides by it. For a range of 20 to 80 and 400
  // words, 100 merged words report 20 + 60 * 100 / 400 = 35; the 64-bit product keeps large ranges
  // from overflowing.
  const int64_t Words = std::max(FKeywordBuffer->NodeCount(), 1);
  int32_t Merged = 0;
  auto Progress = [&]() {
    if (ProgressFunc && Merged % 100 == 0)
      ProgressFunc(static_cast<int32_t>(ProgressFrom + (int64_t{ProgressTo} - ProgressFrom) * Merged / Words),
                   ProgressTotal, ProgressParam);
  };
  // The explicit stack gives an in-order walk, so words reach the dictionary in collation order.
  // As the tree is unbalanced its depth can approach the number of words, which recursion would
  // put on the call stack. The reserved 30 entries are a start, not a limit.
  std::vector<TKeywordNode*> Stack;
  Stack.reserve(30);
  TKeywordNode* Node = FKeywordBuffer->Root();
  while (Node || !Stack.empty()) {
    if (Node) {
      Stack.push_back(Node);
      Node = Node->FLeftChild;
    } else {
      Node = Stack.back();
      Stack.pop_back();
      MergeWord(*Node);
      ++Merged;
      Node = Node->FRightChild;
    }
    Progress();
  }
}

void TCvxFulltextIndex::MergeWord(TKeywordNode& Node) {
  // A word missing from the dictionary is appended if auto-insert is on and otherwise dropped with
  // all its references. Either way the accessor must end up on the word's record, because
  // CurrentWordId reads the id from there.
  bool Found = LookupWord(Node);
  if (!Found && FAutoInsert) {
    TCvxAccessor& Accessor = *FDictionaryAccessor;
    // The first failing step skips the others and leads to Cancel, so no half-filled record stays
    // pending. The word is cut to the column length, as LookupWord does, so the next merge finds
    // it again.
    int16_t R = Accessor.Append();
    if (R >= 0) R = FWideDictionary ? Accessor.SetAsStringW(1, Node.FWordW.substr(0, WordMaxLength()), false)
                                    : Accessor.SetAsStringA(1, Node.FWordL.substr(0, WordMaxLength()), false);
    if (R >= 0) R = Accessor.Post();
    if (R < 0) {
      Accessor.Cancel();
      throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
    }
    Found = true;
  }
  if (!Found) return;
  const int32_t WordId = CurrentWordId();
  // The chain runs from the newest reference to the oldest. An empty ChangedMask means that no
  // column's presence changed, and the stored item is left as it is.
  for (int32_t i = Node.FLastReference; i >= 0; i = FKeywordBuffer->Reference(i).Previous) {
    const TKeywordReference& Ref = FKeywordBuffer->Reference(i);
    if (Ref.ChangedMask != 0) MergeReference(Ref, WordId);
  }
}

void TCvxFulltextIndex::MergeReference(const TKeywordReference& Ref, int32_t WordId) {
  std::vector<uint8_t> Item(ItemSize(), 0);
  std::vector<uint8_t> Found(ItemSize(), 0);
  WriteItem(Item.data(), Ref.RecordNo, WordId, 0, 0);
  int32_t Count = 0;
  uint64_t Mask = 0;
  // The search may stop at another item, so the record number and word id are compared as well.
  // The old item is deleted first because the new one has the same key and differs only in count
  // and mask.
  if (FTree->Find(Item.data(), Found.data(), ItemSize()) == TCvxTreeBase::FOUND &&
      std::memcmp(Found.data(), Item.data(), 8) == 0) {
    ReadItem(Found.data(), Count, Mask);
    FTree->Delete(Found.data());
  }
  // A stored count is held at the limit of its field and the change
  // saturates, so the row keeps at least the occurrences this batch counted
  // in: a word repeated past the limit stays found when fewer remain.
  Count = std::max(Count + Ref.CountChange, Ref.Added);
  // The old item is already gone, so returning here is what takes the record out of the word's
  // entries.
  if (Count <= 0) return;
  const auto Changed = static_cast<uint64_t>(Ref.ChangedMask);
  // Columns this batch did not touch keep their stored bits, the others take the new value. Stored
  // 011 with changed 110 and value 100 gives 001 | 100 = 101.
  Mask = (Mask & ~Changed) | (static_cast<uint64_t>(Ref.ValueMask) & Changed);
  WriteItem(Item.data(), Ref.RecordNo, WordId, Count, Mask);
  if (!FTree->Insert(Item.data(), ItemSize())) throw ECvxEngine(4, TkqFormatArgs{FName});
}

// Word ids are the dictionary's record ids; a dictionary without a record-id
// column uses its record numbers.
int32_t TCvxFulltextIndex::CurrentWordId() {
  if (FDictionaryAccessor->Relation()->HasRecordId()) return FDictionaryAccessor->GetRecordId();
  return FDictionaryAccessor->RecordNo();
}

// ---------------------------------------------------------------------------
// Dictionary lookups

TCvxRelation& TCvxFulltextIndex::DictionaryRelation() const {
  // Without an attached dictionary the call ends in an engine error naming the table, rather than
  // in a null access.
  if (!FDictionaryAccessor) throw ECvxEngine(88, TkqFormatArgs{FDictionaryName});
  return *FDictionaryAccessor->Relation();
}

TCvxIndexFile& TCvxFulltextIndex::WordIndex() {
  TCvxRelation& Dictionary = DictionaryRelation();
  if (!CheckIndexOpen(Dictionary, FWordIndexNo, false)) throw ECvxEngine(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
  return *Dictionary.GetIndexFile(FWordIndexNo);
}

void TCvxFulltextIndex::BuildWordKey(const std::u16string& Word, int32_t Reference, std::vector<uint8_t>& Key) {
  TCvxRelation& Dictionary = *FDictionaryAccessor->Relation();
  // The scratch record is shared by all lookups and cleared each time, so nothing of the previous
  // word can slip into the key. The word is cut to the column length just like the stored ones.
  std::fill(FWorkRecord.begin(), FWorkRecord.end(), 0);
  Dictionary.SetAsStringW(FWorkRecord.data(), 1, Word.substr(0, WordMaxLength()), false);
  Key.assign(sizeof(TCvxLongIndexInfo), 0);
  CalcIndexInfo(Dictionary, FWorkRecord.data(), *WordIndex().IndexDef(), Reference,
                *reinterpret_cast<TCvxLongIndexInfo*>(Key.data()));
}

std::u16string TCvxFulltextIndex::CurrentDictionaryWord() {
  std::u16string Word;
  FDictionaryAccessor->GetAsString(1, Word);
  return Word;
}

// Returns with the accessor on the matching record, which MergeWord needs to read the word id.
// Moving the accessor between the two calls would attach the items to another word.
bool TCvxFulltextIndex::LookupWord(const TKeywordNode& Node) {
  const std::u16string Word = FWideDictionary ? Node.FWordW : AnsiToUtf16(Node.FWordL);
  const std::u16string Searched = Word.substr(0, WordMaxLength());
  std::vector<uint8_t> Key;
  BuildWordKey(Searched, 0, Key);
  std::vector<uint8_t> Found = Key;
  TCvxIndexFile& Index = WordIndex();
  TCvxRelation& Dictionary = *FDictionaryAccessor->Relation();
  // An equal index key makes a record a candidate only; the stored word decides under the buffer's
  // collation. Found carries the position from one step to the next, while Key stays unchanged as
  // the value to compare against. Records that cannot be reached are passed over.
  for (int16_t R = Index.Suche_Index(Found.data());
       R == 0 && IsSameIndexKey(Dictionary, Key.data(), Found.data(), *Index.IndexDef());
       R = Index.Naechster_Index(Found.data())) {
    if (FDictionaryAccessor->GotoRecord(TkqMemory::ReadInt32(Found.data(), 0)) < 0) continue;
    const std::u16string Stored = CurrentDictionaryWord();
    const int32_t C = FWideDictionary ? FKeywordBuffer->CompareWordsW(Searched, Stored)
                                      : FKeywordBuffer->CompareWordsL(Utf16ToAnsi(Searched), Utf16ToAnsi(Stored));
    if (C == 0) return true;
  }
  return false;
}

// The words of a prefix end before the prefix followed by character 0, which
// sorts after every word it begins.
bool TCvxFulltextIndex::WordBelowUpperBound(const std::u16string& Word, const std::u16string& Prefix) const {
  // A prefix that already fills the column cannot be extended by another character. The prefix
  // itself is then the bound and is included, whereas the extended bound is excluded.
  const bool Open = Len(Prefix) < WordMaxLength();
  const std::u16string Upper = Open ? Prefix + u'\0' : Prefix;
  const TKeywordBuffer& B = *FKeywordBuffer;
  int32_t C;
  if (FWideDictionary) {
    C = CompareStrLocale(Word.data(), Upper.data(), Len(Word), B.StrCmpOptions(), B.LocaleId(), Len(Upper));
  } else {
    const std::string W = Utf16ToAnsi(Word);
    const std::string U = Utf16ToAnsi(Upper);
    C = CompareAnsiStrLocale(W.data(), U.data(), Len(W), B.StrCmpOptions(), B.LocaleId(), Len(U));
  }
  return Open ? C < 0 : C <= 0;
}

// Steps through the words matching a pattern, one per call. Word and RecNo hold the position:
// start with an empty word and 0, then pass both back unchanged. Returns the word id, or 0 for an
// empty pattern and when no further word matches.
int32_t TCvxFulltextIndex::FindWord(const std::u16string& Pattern, std::u16string& Word, int32_t& RecNo) {
  if (Pattern.empty()) return 0;
  // The fixed part before the first wildcard limits the scan: "ab*d?" searches from "ab". Without
  // a wildcard, find_first_of returns npos and the whole pattern is the prefix.
  const std::u16string Prefix = Pattern.substr(0, Pattern.find_first_of(u"*?"));
  if (Word.empty()) Word = Prefix;
  // Starting one past the last record number moves beyond the entry returned before, yet still
  // reaches other records with the same word. A first call begins at 1.
  RecNo = RecNo > 0 ? RecNo + 1 : 1;
  std::vector<uint8_t> Key;
  BuildWordKey(Word, RecNo, Key);
  TCvxIndexFile& Index = WordIndex();
  const TKeywordBuffer& B = *FKeywordBuffer;
  // Stored words are cut to the column length, so a longer pattern is cut as well; otherwise its
  // tail could never match.
  const int32_t PatternLen = std::min(Len(Pattern), WordMaxLength());
  for (int16_t R = Index.Suche_Index(Key.data()); R == 0; R = Index.Naechster_Index(Key.data())) {
    const int32_t Reference = TkqMemory::ReadInt32(Key.data(), 0);
    if (FDictionaryAccessor->GotoRecord(Reference) < 0) continue;
    const std::u16string Stored = CurrentDictionaryWord();
    // The index is in word order, so once a word lies past the bound the following ones do too,
    // and the scan can end.
    if (!WordBelowUpperBound(Stored, Prefix)) break;
    Word = Stored;
    RecNo = Reference;
    if (MatchesPattern(Stored.data(), Pattern.data(), Len(Stored), 0, u'*', u'?', B.StrCmpOptions(), B.LocaleId(),
                       PatternLen))
      return CurrentWordId();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Searching

std::unique_ptr<TCvxFullTextSearchCondition> TCvxFulltextIndex::ParseSearchText(
    const std::u16string& SearchExpression) const {
  // The parser gets the separators used for collecting, so that a search text falls into the same
  // words as the indexed text.
  TCvxFullTextSearchConditionParser Parser(FTableLevel, FSeparatorsW);
  Parser.SetSearchConditionText(
      ExpandLigatures(SearchExpression.data(), Len(SearchExpression), FKeywordBuffer->LocaleId()));
  return Parser.ParseSearchCondition();
}

void TCvxFulltextIndex::Search(const std::u16string& SearchExpression, uint64_t ColumnMask,
                               TCvxFulltextResult& FulltextResult) {
  const auto Condition = ParseSearchText(SearchExpression);
  Condition->Prepare(*this);
  Condition->Evaluate(ColumnMask, FulltextResult);
  Condition->Unprepare();
}

void TCvxFulltextIndex::Search(const std::u16string& SearchExpression, uint64_t /*ColumnMask*/,
                               std::vector<int32_t>& Bookmarks, std::vector<int16_t>* RelevanceList) {
  const auto Condition = ParseSearchText(SearchExpression);
  Condition->Prepare(*this);
  Condition->Reset();
  while (Condition->FindNext()) {
    const int32_t RecordNo = Condition->RecordNo();
    // Records already in Bookmarks are skipped, including those the caller passed in. A rank is
    // stored only with a newly added record, so the two lists run in parallel if they had the same
    // length at the start. The linear search makes the cost grow with the square of the number of
    // hits.
    if (std::find(Bookmarks.begin(), Bookmarks.end(), RecordNo) != Bookmarks.end()) continue;
    Bookmarks.push_back(RecordNo);
    if (RelevanceList) RelevanceList->push_back(static_cast<int16_t>(Condition->Rank()));
  }
  Condition->Unprepare();
}

int16_t TCvxFulltextIndex::Search(const std::u16string& SearchExpression, TCvxFulltextResult& FulltextResult,
                                  uint64_t ColumnMask) {
  // Engine errors become a return code through the services; exceptions of other kinds pass
  // through to the caller.
  try {
    Search(SearchExpression, ColumnMask, FulltextResult);
    return 0;
  } catch (const ECvxEngine& E) {
    return FServices->SetLastError(E);
  }
}
