// The search conditions of the full-text index: parsing a search text into
// terms, evaluating them into a hit list and enumerating their records.
#include <algorithm>

#include "engine/foundation/kqMemory.h"
#include "engine/tables/CvxFTIndex.h"

namespace {

// An index item starts with the record number at offset 0 and the word id at offset 4; the count
// and the column mask follow.
int32_t ItemRecordNo(const std::vector<uint8_t>& Item) { return TkqMemory::ReadInt32(Item.data(), 0); }
int32_t ItemWordId(const std::vector<uint8_t>& Item) { return TkqMemory::ReadInt32(Item.data(), 4); }

// The item before every item of a word.
void StartItem(std::vector<uint8_t>& Item, int32_t WordId) {
  // Record number 0 makes NextItem begin at the word's first item instead of after it. Leftover
  // count or mask bytes from the previous word must not take part in that search.
  std::fill(Item.begin(), Item.end(), 0);
  TkqMemory::WriteInt32(Item.data(), 4, WordId);
}

// ReadToken does not skip these characters between words even when the separator set lists them.
// The two wildcards are here so that a word may begin with one.
bool IsOperatorChar(char16_t Ch) {
  return Ch == u',' || Ch == u'+' || Ch == u'/' || Ch == u'-' || Ch == u'*' || Ch == u'?';
}

}  // namespace

// ---------------------------------------------------------------------------
// TCvxFullTextAtom

TCvxFullTextAtom::TCvxFullTextAtom(int16_t Version, bool Excluded, const std::u16string& Word)
    : FVersion(Version), FExcluded(Excluded), FWord(Word), FIndexInfo(18, 0) {}

int32_t TCvxFullTextAtom::RecordNo() const { return ItemRecordNo(FIndexInfo); }

// FindWord moves FCurrentWord and FCurrentRecNo on to the match, so repeated calls walk through
// the matching dictionary words until the answer is 0.
int32_t TCvxFullTextAtom::NextMatchingWord() { return FFulltextIndex->FindWord(FWord, FCurrentWord, FCurrentRecNo); }

void TCvxFullTextAtom::StartWord() { StartItem(FIndexInfo, FWordId); }

// Needs Prepare first, as the word search goes through FFulltextIndex. The empty word with record
// 0 puts the walk before the first dictionary entry. Until a Reset has found a word, FWordId is 0
// and FindNext answers false.
void TCvxFullTextAtom::Reset() {
  FCurrentWord.clear();
  FCurrentRecNo = 0;
  FWordId = NextMatchingWord();
  StartWord();
}

bool TCvxFullTextAtom::FindNext() {
  while (FWordId > 0) {
    // NextItem runs on into the next word's items, so the id check is what ends a word. By then
    // FIndexInfo holds a foreign item, which StartWord replaces.
    if (FFulltextIndex->NextItem(FIndexInfo) && ItemWordId(FIndexInfo) == FWordId) return true;
    FWordId = NextMatchingWord();
    StartWord();
  }
  return false;
}

// Restarts the enumeration and so loses the position a running FindNext loop had.
bool TCvxFullTextAtom::TestRecord(int32_t RecordNo) {
  Reset();
  bool Found = false;
  while (!Found && FindNext()) Found = this->RecordNo() == RecordNo;
  return Found != FExcluded;
}

// A pattern acts as the alternatives of every dictionary word it matches.
void TCvxFullTextAtom::Evaluate(uint64_t ColumnMask, TCvxFulltextResult& FullTextResult) {
  // A negated word starts from all records and takes its hits away; a plain one starts empty and
  // adds them. The walk uses local variables, so the position of FindNext is untouched.
  if (FExcluded)
    FullTextResult.Fill();
  else
    FullTextResult.Clear();
  std::u16string Word;
  int32_t RecNo = 0;
  // Same size as FIndexInfo, 18 bytes: 8 for the two numbers, up to 2 for the count and the
  // remaining 8 for the mask.
  std::vector<uint8_t> Item(FIndexInfo.size(), 0);
  for (int32_t WordId = FFulltextIndex->FindWord(FWord, Word, RecNo); WordId > 0;
       WordId = FFulltextIndex->FindWord(FWord, Word, RecNo)) {
    StartItem(Item, WordId);
    while (FFulltextIndex->NextItem(Item) && ItemWordId(Item) == WordId) {
      // An item outside the wanted columns neither adds nor removes. A record holding a negated
      // word just in other columns therefore stays a hit.
      if ((FFulltextIndex->ItemMask(Item) & ColumnMask) == 0) continue;
      if (FExcluded)
        FullTextResult.RemoveReference(ItemRecordNo(Item));
      else
        FullTextResult.AppendReference(ItemRecordNo(Item), 100);
    }
  }
}

// ---------------------------------------------------------------------------
// TCvxFullTextOrList

void TCvxFullTextOrList::AddWord(int16_t Version, const std::u16string& Word) {
  FWords.Add(std::make_unique<TCvxFullTextAtom>(Version, false, Word));
}

int32_t TCvxFullTextOrList::RecordNo() const {
  // After the last word is exhausted FCurrentWordIdx equals Count(); the clamp keeps the access
  // within the list.
  return Count() == 0 ? 0 : GetWord(std::min(FCurrentWordIdx, Count() - 1))->RecordNo();
}

int32_t TCvxFullTextOrList::Rank() const {
  return Count() == 0 ? 0 : GetWord(std::min(FCurrentWordIdx, Count() - 1))->Rank();
}

void TCvxFullTextOrList::Prepare(TCvxFulltextIndex& FulltextIndex) {
  for (int32_t i = 0; i < Count(); ++i) GetWord(i)->Prepare(FulltextIndex);
}

void TCvxFullTextOrList::Unprepare() {
  for (int32_t i = 0; i < Count(); ++i) GetWord(i)->Unprepare();
}

bool TCvxFullTextOrList::TestRecord(int32_t RecordNo) {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetWord(i)->TestRecord(RecordNo)) return true;
  return false;
}

void TCvxFullTextOrList::Reset() {
  for (int32_t i = 0; i < Count(); ++i) GetWord(i)->Reset();
  FCurrentWordIdx = 0;
}

// A record holding several of the words is met once per word.
bool TCvxFullTextOrList::FindNext() {
  // The index stays on the word that gave the hit, because RecordNo and Rank read from it.
  for (; FCurrentWordIdx < Count(); ++FCurrentWordIdx)
    if (GetWord(FCurrentWordIdx)->FindNext()) return true;
  return false;
}

void TCvxFullTextOrList::Evaluate(uint64_t ColumnMask, TCvxFulltextResult& FullTextResult) {
  if (Count() == 0) return FullTextResult.Clear();
  GetWord(0)->Evaluate(ColumnMask, FullTextResult);
  for (int32_t i = 1; i < Count(); ++i) {
    // Each further word is evaluated into a result of the same record range and then merged.
    TCvxFulltextResult Other(FullTextResult.MaxRecordCount());
    GetWord(i)->Evaluate(ColumnMask, Other);
    FullTextResult.OrFTResult(Other);
  }
}

// ---------------------------------------------------------------------------
// TCvxFullTextSearchCondition

void TCvxFullTextSearchCondition::Prepare(TCvxFulltextIndex& FulltextIndex) {
  for (int32_t i = 0; i < Count(); ++i) GetTerm(i)->Prepare(FulltextIndex);
}

void TCvxFullTextSearchCondition::Unprepare() {
  for (int32_t i = 0; i < Count(); ++i) GetTerm(i)->Unprepare();
}

void TCvxFullTextSearchCondition::Evaluate(uint64_t ColumnMask, TCvxFulltextResult& FullTextResult) {
  if (Count() == 0) return FullTextResult.Clear();
  GetTerm(0)->Evaluate(ColumnMask, FullTextResult);
  for (int32_t i = 1; i < Count(); ++i) {
    TCvxFulltextResult Other(FullTextResult.MaxRecordCount());
    GetTerm(i)->Evaluate(ColumnMask, Other);
    FullTextResult.AndFTResult(Other);
  }
}

void TCvxFullTextSearchCondition::Reset() {
  // The first term alone is enumerated; the others are asked through TestRecord, where each atom
  // resets itself.
  if (Count() > 0) GetTerm(0)->Reset();
}

bool TCvxFullTextSearchCondition::FindNext() {
  if (Count() == 0) return false;
  for (;;) {
    if (!GetTerm(0)->FindNext()) return false;
    // The first term proposes a record and the remaining terms confirm it. One refusal moves on to
    // the next proposal.
    const int32_t Record = GetTerm(0)->RecordNo();
    bool All = true;
    for (int32_t i = 1; All && i < Count(); ++i) All = GetTerm(i)->TestRecord(Record);
    if (All) return true;
  }
}

bool TCvxFullTextSearchCondition::TestRecord(int32_t RecordNo) {
  for (int32_t i = 0; i < Count(); ++i)
    if (!GetTerm(i)->TestRecord(RecordNo)) return false;
  return true;
}

int32_t TCvxFullTextSearchCondition::RecordNo() const { return Count() == 0 ? 0 : GetTerm(0)->RecordNo(); }

int32_t TCvxFullTextSearchCondition::Rank() const {
  if (Count() == 0) return 0;
  int32_t Sum = 0;
  // The whole-number average of the terms: three terms of rank 1 give 3 / 3 = 1.
  for (int32_t i = 0; i < Count(); ++i) Sum += GetTerm(i)->Rank();
  return Sum / Count();
}

// ---------------------------------------------------------------------------
// TCvxFullTextSearchConditionParser

TCvxFullTextSearchConditionParser::TCvxFullTextSearchConditionParser(int16_t Version,
                                                                     const std::u16string& Separators)
    : FVersion(Version), FSeparators(Separators) {}

void TCvxFullTextSearchConditionParser::SetSearchConditionText(const std::u16string& Text) {
  FSearchConditionText = Text;
  // FPosition counts from 1. Reading the first token here gives the parse methods the token of
  // lookahead they expect, so this call must come first.
  FPosition = 1;
  ReadToken();
}

void TCvxFullTextSearchConditionParser::ReadToken() {
  const std::u16string& Text = FSearchConditionText;
  size_t i = FPosition - 1;
  while (i < Text.size() && IsSeparator(Text[i]) && !IsOperatorChar(Text[i])) ++i;
  if (i >= Text.size()) {
    // The empty token marks the end of the text.
    FLastTokenString.clear();
  } else if (Text[i] == u'+' || Text[i] == u'/') {
    // Both spellings of the alternative become "+", the one form the parser compares with.
    FLastTokenString.assign(1, u'+');
    ++i;
  } else if (Text[i] == u',' || Text[i] == u'-') {
    FLastTokenString = Text.substr(i, 1);
    ++i;
  } else {
    // Wildcards stay in a word even when they are separators.
    const size_t Start = i;
    while (i < Text.size() && (!IsSeparator(Text[i]) || Text[i] == u'*' || Text[i] == u'?')) ++i;
    // An operator character ends a word only if it is also a separator: "a-b" is one word when "-"
    // is not in the set, otherwise "a", "-" and "b".
    FLastTokenString = Text.substr(Start, i - Start);
  }
  FPosition = i + 1;
}

bool TCvxFullTextSearchConditionParser::IsOperator() const {
  return FLastTokenString == u"+" || FLastTokenString == u"," || FLastTokenString == u"-";
}

std::u16string TCvxFullTextSearchConditionParser::TakeWord() {
  // Does not advance; the caller reads the next token once it has the word.
  if (FLastTokenString.empty() || IsOperator()) throw ECvxEngine(128, TkqFormatArgs{});
  return FLastTokenString;
}

std::unique_ptr<TCvxFullTextSearchCondition> TCvxFullTextSearchConditionParser::ParseSearchCondition() {
  auto Condition = std::make_unique<TCvxFullTextSearchCondition>();
  if (FLastTokenString.empty()) {
    // A text without words matches nothing.
    auto Term = std::make_unique<TCvxFullTextOrList>();
    Term->AddWord(FVersion, u"");
    Condition->AddTerm(std::move(Term));
    return Condition;
  }
  do {
    Condition->AddTerm(ParseTerm());
    // The comma is optional, since ReadToken drops blanks and the next word simply opens a new
    // term. Just one is passed over: "a,,b" fails with code 128 at the second.
    if (FLastTokenString == u",") ReadToken();
  } while (!FLastTokenString.empty());
  return Condition;
}

std::unique_ptr<TCvxFullTextTerm> TCvxFullTextSearchConditionParser::ParseTerm() {
  if (FLastTokenString == u"-") {
    ReadToken();
    auto Atom = std::make_unique<TCvxFullTextAtom>(FVersion, true, TakeWord());
    ReadToken();
    return Atom;
  }
  auto List = std::make_unique<TCvxFullTextOrList>();
  // A leading "+" is passed over. In "-a+b" the negated atom ends before the "+", so "b" becomes a
  // separate term that must also match.
  if (FLastTokenString == u"+") ReadToken();
  for (;;) {
    List->AddWord(FVersion, TakeWord());
    ReadToken();
    if (FLastTokenString != u"+") break;
    ReadToken();
  }
  return List;
}
