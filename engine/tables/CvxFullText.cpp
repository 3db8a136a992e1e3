/*
 * Builds and searches keyword and link tables for full-text lookup. A build splits row text into
 * words, gathers them in a balanced tree with the rows holding them, writes links in batches as
 * memory fills, and rewrites the keyword table last. Words keep their ids in the tree between
 * batches, so early links fit the keyword records written later. A search parses its text by
 * recursive descent into bit arrays with one bit per row, finds keywords through an index and
 * follows link indexes to the rows. Both split words by the same character rule and therefore need
 * the same extended characters.
 */
#include "engine/tables/CvxFullText.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxData.h"
#include "engine/foundation/CvxUtils.h"
#include "engine/foundation/kqMemory.h"
#include "engine/foundation/kqStrUtils.h"
#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxCatalog.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"
#include "engine/tables/CvxRelationLocks.h"
#include "platform/text/CodePage.h"
#include "platform/rtl/Unicode.h"

namespace {

// The batch limit when the caller passes Step 0. At 16 counted bytes per entry, 62500 entries
// reach it and the next one exceeds it.
constexpr int32_t kDefaultStep = 1000000;
constexpr int32_t kKeyEntryBytes = 16;
constexpr int16_t kNothingBuilt = -104;
// Required type of the second level of a link index; MarkKeyword reads that level as a row number.
constexpr TCvxColumnType kLinkRecordNo = 25;
// Items the bulk loader writes before it holds some back.
constexpr int32_t kBulkOrder = 32;

// Answers 0 for a missing index or one that does not open, so callers testing for two levels treat
// both like an index that is too short.
int16_t IndexLevelCount(TCvxRelation& R, TCvxIndexNo IndexNo) {
  if (IndexNo < 0 || !CheckIndexOpen(R, IndexNo, true)) return 0;
  return R.GetIndexFile(IndexNo)->IndexDef()->LevelCount;
}

// Equality in the same comparison that orders the stop words and the word tree, so lookups and
// duplicate checks agree with the sort order.
bool SameWord(const std::u16string& A, const std::u16string& B) { return CompareIdentifiers(A, B) == 0; }

// Locks of a build, in the order taken; the guard ends those it holds.
class TBuildLocks {
 public:
  TBuildLocks() = default;
  ~TBuildLocks() {
    // Releases in reverse order of taking, on every return path of the build.
    for (auto It = FHeld.rbegin(); It != FHeld.rend(); ++It) It->second ? It->first->EndWrite() : It->first->EndRead();
  }
  TBuildLocks(const TBuildLocks&) = delete;
  TBuildLocks& operator=(const TBuildLocks&) = delete;
  bool Take(TCvxRelation& R, bool Write) {
    if ((Write ? WaitWrite(R) : WaitRead(R)) < 0) return false;
    // Noted only after the wait succeeded, so the destructor never ends a lock that was not
    // granted. Locks taken earlier stay held until then.
    FHeld.emplace_back(&R, Write);
    return true;
  }

 private:
  std::vector<std::pair<TCvxRelation*, bool>> FHeld;
};

// ---- The word tree (AVL, BalanceFactor = right height - left height)

void RotateRight(std::unique_ptr<TWordEntry>& N) {
  // N is the parent's own pointer, so the last assignment also relinks the parent. L's right
  // subtree must move to N before N moves below L, or it would be lost. Balance factors are left
  // to the caller.
  std::unique_ptr<TWordEntry> L = std::move(N->L);
  N->L = std::move(L->R);
  L->R = std::move(N);
  N = std::move(L);
}

void RotateLeft(std::unique_ptr<TWordEntry>& N) {
  std::unique_ptr<TWordEntry> R = std::move(N->R);
  N->R = std::move(R->L);
  R->L = std::move(N);
  N = std::move(R);
}

// N leans two to the left: a single or a double rotation.
void BalanceLeft(std::unique_ptr<TWordEntry>& N) {
  TWordEntry* L = N->L.get();
  // After an insertion the child that grew leans to one side, never level. Leaning outward, a
  // single rotation leaves both nodes level.
  if (L->BalanceFactor <= 0) {
    RotateRight(N);
    N->BalanceFactor = 0;
    N->R->BalanceFactor = 0;
    return;
  }
  // Read before the rotations, which lift this inner node to the top and hand its two subtrees to
  // its new children.
  const int8_t Inner = L->R->BalanceFactor;
  RotateLeft(N->L);
  RotateRight(N);
  // The inner node's left subtree goes to the new left child and its right one to the new right
  // child. Whichever was shorter leaves its receiver leaning the other way: Inner = 1 gives the
  // left child -1 and the right child 0.
  N->L->BalanceFactor = Inner > 0 ? -1 : 0;
  N->R->BalanceFactor = Inner < 0 ? 1 : 0;
  N->BalanceFactor = 0;
}

void BalanceRight(std::unique_ptr<TWordEntry>& N) {
  TWordEntry* R = N->R.get();
  // The mirror image of BalanceLeft: a right child leaning outward needs one rotation, a child
  // leaning inward needs two.
  if (R->BalanceFactor >= 0) {
    RotateLeft(N);
    N->BalanceFactor = 0;
    N->L->BalanceFactor = 0;
    return;
  }
  const int8_t Inner = R->L->BalanceFactor;
  RotateRight(N->R);
  RotateLeft(N);
  N->R->BalanceFactor = Inner < 0 ? 1 : 0;
  N->L->BalanceFactor = Inner > 0 ? -1 : 0;
  N->BalanceFactor = 0;
}

template <typename F>
void ForEachWord(TWordEntry* N, F&& Fun) {
  // Visits the words in ascending order. The walk cannot be stopped, so callbacks that can fail
  // test their own result first and return at once.
  if (!N) return;
  ForEachWord(N->L.get(), Fun);
  Fun(*N);
  ForEachWord(N->R.get(), Fun);
}

bool IsAnsiLetter(char16_t C) {
  // The codes from 0x8A to 0x9F are letters by their Windows-1252 byte values. 0xD7 and 0xF7, the
  // multiplication and division signs, fall between the ranges. Digits are not letters here.
  return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z') || C == 0x8A || C == 0x8C || C == 0x9A ||
         C == 0x9C || C == 0x9F || C == 0xB5 || (C >= 0xC0 && C <= 0xD6) || (C >= 0xD8 && C <= 0xF6) || C >= 0xF8;
}

// The first character of an entity pattern like "?uml" and its letter.
bool MatchesPattern(const std::u16string& E, const std::u16string& Tail) {
  return E.size() == Tail.size() + 1 && MatchesMask(E, u"?" + Tail) &&
         ((E[0] >= u'A' && E[0] <= u'Z') || (E[0] >= u'a' && E[0] <= u'z'));
}

char16_t FromTable(char16_t First, const char16_t* Letters, const char16_t* Codes) {
  // Letters and Codes run in parallel and must have equal length. A letter that is not listed
  // comes back unaccented: "euml" gives "e", as the umlaut table has only A, O and U in both
  // cases.
  for (size_t k = 0; Letters[k]; ++k)
    if (Letters[k] == First) return Codes[k];
  return First;
}

}  // namespace

// ---------------------------------------------------------------------------
// Stop words and entities

void TCvxStopWordList::Add(const std::u16string& Word) {
  const auto Less = [](const std::u16string& A, const std::u16string& B) { return CompareIdentifiers(A, B) < 0; };
  // Insertion at the lower bound keeps the list sorted and free of duplicates, which the binary
  // search in Contains relies on. Of two words that compare equal, the first one added stays.
  const auto At = std::lower_bound(FWords.begin(), FWords.end(), Word, Less);
  if (At != FWords.end() && SameWord(*At, Word)) return;
  FWords.insert(At, Word);
}

bool TCvxStopWordList::Contains(const std::u16string& Word) const {
  const auto Less = [](const std::u16string& A, const std::u16string& B) { return CompareIdentifiers(A, B) < 0; };
  const auto At = std::lower_bound(FWords.begin(), FWords.end(), Word, Less);
  return At != FWords.end() && SameWord(*At, Word);
}

std::unique_ptr<TCvxStopWordList> LoadStopWordList(const std::u16string& FileName) {
  auto List = std::make_unique<TCvxStopWordList>();
  if (FileName.empty()) return List;
  // A file that does not open leaves the stream failed, and the result is an empty list, just as
  // for an empty name.
  std::ifstream In(Utf16ToUtf8(FileName), std::ios::binary);
  std::string Line;
  while (In && std::getline(In, Line)) {
    // Binary mode keeps the carriage return of a CRLF line end; left on, it would become part of
    // the stop word.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (!Line.empty()) List->Add(AnsiToUtf16(Line));
  }
  return List;
}

// Takes the entity without "&" and ";". An unknown one gives 63, the question mark, which ends the
// word in ScanLine unless the extended characters include it.
char16_t DecodeHtmlEntity(const std::u16string& E) {
  if (E.size() > 1 && E[0] == u'#') {
    int32_t Value = 0;
    for (size_t k = 1; k < E.size(); ++k) {
      if (E[k] < u'0' || E[k] > u'9') return 63;
      // Capping at every digit keeps the product small: "#99999" reaches 9999, then 99999, and is
      // cut to 65535. "#228" gives 228, while a hexadecimal form stops at its "x" with 63.
      Value = std::min(Value * 10 + (E[k] - u'0'), 0xFFFF);
    }
    return static_cast<char16_t>(Value);
  }
  if (!E.empty()) {
    const char16_t F = E[0];
    if (MatchesPattern(E, u"uml")) return FromTable(F, u"AOUaou", u"\u00C4\u00D6\u00DC\u00E4\u00F6\u00FC");
    if (MatchesPattern(E, u"ring")) return FromTable(F, u"Aa", u"\u00C5\u00C5");
    if (MatchesPattern(E, u"slash")) return FromTable(F, u"Oco", u"\u00D8\u00A2\u00F8");
    if (MatchesPattern(E, u"tilde")) return FromTable(F, u"Nn", u"\u00D1\u00F1");
    // "AElig", "aelig" and "szlig": two letters before "lig".
    if (E.size() == 5 && MatchesMask(E, u"??lig")) {
      // Three first letters are checked against their second one. Any other first letter stands
      // for itself, so "oelig" gives "o".
      if (F == u'A' || F == u'a' || F == u's') {
        if (F == u'A' && E[1] == u'E') return 198;
        if (F == u'a' && E[1] == u'e') return 230;
        if (F == u's' && E[1] == u'z') return 223;
        return 0;
      }
      return F;
    }
    if (MatchesPattern(E, u"acute"))
      return FromTable(F, u"AEIOUaeiou", u"\u00C1\u00C9\u00CD\u00D3\u00DA\u00E1\u00E9\u00ED\u00F3\u00FA");
    if (MatchesPattern(E, u"grave"))
      return FromTable(F, u"AEIOUaeiou", u"\u00C0\u00C8\u00CC\u00D2\u00D9\u00E0\u00E8\u00EC\u00F2\u00F9");
    if (MatchesPattern(E, u"circ"))
      return FromTable(F, u"AEIOUaeiou", u"\u00C2\u00CA\u00CE\u00D4\u00DB\u00E2\u00EA\u00EE\u00F4\u00FB");
  }
  // "nbsp" maps to an ordinary blank, so it separates words like one.
  const struct {
    const char16_t* Name;
    char16_t Code;
  } Names[] = {{u"copy", 169}, {u"amp", 38}, {u"quot", 34},    {u"lt", 60},
               {u"gt", 62},    {u"reg", 174}, {u"trade", 8482}, {u"nbsp", 32}};
  for (const auto& N : Names)
    if (SameWord(E, N.Name)) return N.Code;
  return 63;
}

// ---------------------------------------------------------------------------
// The scanner

TFullTextScanner::TFullTextScanner(TCvxCatalog& Catalog, TCvxRltnIdx TblRltnIdx, TCvxRltnIdx RelRltnIdx,
                                   TCvxRltnIdx IdxRltnIdx)
    : FIndexInfo(std::make_unique<TCvxLongIndexInfo>()), FCatalog(Catalog) {
  // A relation that is missing or no base table leaves a null pointer, which the build and search
  // functions test before use. A search passes 0 for the link table, since it reaches its links
  // through gRelFiles.
  FMainTable = dynamic_cast<TCvxBaseTable*>(Catalog.GetRelation(TblRltnIdx));
  FRelTable = dynamic_cast<TCvxBaseTable*>(Catalog.GetRelation(RelRltnIdx));
  FIndexTable = dynamic_cast<TCvxBaseTable*>(Catalog.GetRelation(IdxRltnIdx));
  gDatFile = FMainTable ? Catalog.CalcRltnHdl(TblRltnIdx) : 0;
  gIndexFile = FIndexTable ? Catalog.CalcRltnHdl(IdxRltnIdx) : 0;
  if (FMainTable) FTableRecBuf.resize(static_cast<size_t>(FMainTable->RecordSize()));
  if (FIndexTable) FIndexRecBuf.resize(static_cast<size_t>(FIndexTable->RecordSize()));
}

TFullTextScanner::~TFullTextScanner() = default;

bool TFullTextScanner::IsWordChar(char16_t C) const {
  // Characters above 0xFF all count as letters. Digits, hyphens and the like belong to a word only
  // if the extended set lists them.
  return C > 0xFF || IsAnsiLetter(C) || FExtendedChars.find(C) != std::u16string::npos;
}

void TFullTextScanner::AddRow(TWordEntry& Entry, int32_t RecNo, int32_t AutoNo) {
  // A word beyond the cut gives up its rows but stays in the tree with its count, so it is
  // recognised as too frequent from then on.
  if (Entry.Anzahl > GlobalCut) {
    Entry.Keys.reset();
    return;
  }
  // With counts kept, another occurrence makes the keyword table due for rewriting even when no
  // word is new.
  if (gDoCount) IndexFileModified = true;
  // Comparing with the newest entry is enough, because a row is scanned completely before the
  // next. Anzahl therefore counts rows, not occurrences: a word three times in one row adds 1.
  if (Entry.Keys && Entry.Keys->RecNo == RecNo) return;
  auto Key = std::make_unique<KeyEntry>();
  Key->RecNo = RecNo;
  Key->AutoNo = AutoNo;
  Key->Mask = gMaskField;
  // New entries go to the front, so the chain runs from the newest row to the oldest.
  Key->Next = std::move(Entry.Keys);
  Entry.Keys = std::move(Key);
  ++Entry.Anzahl;
  gMem += kKeyEntryBytes;
}

namespace {

// A RecNo above 0 means a word found in a row; RecNo 0 means a keyword loaded from the existing
// table, for which Id and Count are taken over. Word is a reference and must outlive the call.
struct TInsertion {
  const std::u16string& Word;
  int32_t RecNo, AutoNo, Id, Count;
};

}  // namespace

// Answers whether the subtree grew.
static bool InsertWord(TFullTextScanner& S, std::unique_ptr<TWordEntry>& N, const TInsertion& In,
                       const std::function<void(TWordEntry&)>& Found) {
  if (!N) {
    // With kNoNewWords a word from a row is dropped unless the tree already has it. Loaded
    // keywords carry RecNo 0 and still get in.
    if (In.RecNo > 0 && (S.GlobalModus & kNoNewWords)) return false;
    N = std::make_unique<TWordEntry>();
    N->Word = In.Word;
    if (In.RecNo > 0) {
      // The id becomes the keyword's record id and is what the links store, so it must not change
      // once assigned.
      N->A02 = S.gIndexAutoNum++;
      S.IndexFileModified = true;
      Found(*N);
    } else {
      N->A02 = In.Id;
      N->Anzahl = In.Count;
    }
    return true;
  }
  const int Order = CompareIdentifiers(In.Word, N->Word);
  // A word from a row adds that row to the existing entry; a loaded keyword that compares equal to
  // an earlier one is ignored.
  if (Order == 0) {
    if (In.RecNo > 0) Found(*N);
    return false;
  }
  if (Order < 0) {
    if (!InsertWord(S, N->L, In, Found)) return false;
    // The left side has grown. A factor going from 1 to 0 fills the shorter side and the height
    // stays; from 0 to -1 the subtree is higher and the parent must know; -2 calls for a rotation,
    // which restores the former height.
    if (--N->BalanceFactor == 0) return false;
    if (N->BalanceFactor == -1) return true;
    BalanceLeft(N);
    return false;
  }
  if (!InsertWord(S, N->R, In, Found)) return false;
  if (++N->BalanceFactor == 0) return false;
  if (N->BalanceFactor == 1) return true;
  BalanceRight(N);
  return false;
}

void TFullTextScanner::AddWord(std::unique_ptr<TWordEntry>& Tree, const std::u16string& Word, int32_t RecNo,
                               int32_t AutoNo, int32_t Id, int32_t Count) {
  InsertWord(*this, Tree, TInsertion{Word, RecNo, AutoNo, Id, Count},
             [&](TWordEntry& Entry) { AddRow(Entry, RecNo, AutoNo); });
}

void TFullTextScanner::RecordWord(std::unique_ptr<TWordEntry>& Tree, int32_t RecNo, int32_t AutoNo) {
  // Stop words are filtered here, before they reach the tree. The collected word is cleared in
  // either case, so that it cannot run into the next one.
  if (!ScanWord.empty() && !(ContraIndex && ContraIndex->Contains(ScanWord)))
    AddWord(Tree, ScanWord, RecNo, AutoNo, 0, 0);
  ScanWord.clear();
}

void TFullTextScanner::ScanLine(std::unique_ptr<TWordEntry>& Tree, const std::u16string& Line, int32_t rn,
                                int32_t an, bool LastLine) {
  // Without ScanHtml the characters "<" and "&" are ordinary separators, and the tag and entity
  // states are not entered from here.
  const bool Html = (GlobalModus & ScanHtml) != 0;
  for (const char16_t C : Line) {
    switch (ScanState) {
      case s_read:
        if (IsWordChar(C)) {
          ScanWord += C;
        } else if (Html && C == u'&') {
          // The letters collected so far stay in ScanWord while the entity is read, so
          // "M&uuml;ller" becomes the single word "Müller".
          ScanState = s_getss;
          FEntity.clear();
        } else {
          RecordWord(Tree, rn, an);
          ScanState = Html && C == u'<' ? s_html : s_skip;
        }
        break;
      case s_skip:
        if (Html && C == u'<') {
          ScanState = s_html;
        } else if (IsWordChar(C)) {
          ScanWord = C;
          ScanState = s_read;
        } else if (Html && C == u'&') {
          ScanState = s_getss;
          FEntity.clear();
        }
        break;
      case s_html:
        if (C == u'>') ScanState = s_skip;
        break;
      case s_getss:
        if (IsWordChar(C) || C == u'#') {
          FEntity += C;
        } else if (C == u';') {
          const char16_t Decoded = DecodeHtmlEntity(FEntity);
          // A decoded letter continues the word, or begins one when ScanWord is empty. Anything
          // else ends it: "R&amp;D" gives "R" and "D".
          if (IsWordChar(Decoded)) {
            ScanWord += Decoded;
            ScanState = s_read;
          } else {
            RecordWord(Tree, rn, an);
            ScanState = s_skip;
          }
        }
        break;
    }
  }
  // Without LastLine an unfinished word carries over into the next call.
  if (!LastLine) return;
  // Inside a tag no word is pending, because "<" has already recorded it. The tag itself stays
  // open for the next call.
  if (ScanState != s_html) {
    RecordWord(Tree, rn, an);
    ScanState = s_skip;
  }
}

void TFullTextScanner::ScanField(TCvxRltnIdx RltnIdx, const uint8_t* RecordBuf, int16_t FieldNo,
                                 std::unique_ptr<TWordEntry>& Tree, int32_t RecNo, int32_t RecId) {
  TCvxRelation* R = FCatalog.GetRelation(RltnIdx);
  // A field number outside the relation's columns is passed over silently.
  if (!R || FieldNo < 1 || FieldNo > R->ColumnCount()) return;
  std::u16string Text;
  switch (R->GetDataType(FieldNo)) {
    case ctMemo: {
      std::string Memo;
      R->ReadMemoString(RecordBuf, FieldNo, Memo, -1, false);
      Text = AnsiToUtf16(Memo);
      break;
    }
    case ctWideMemo:
      R->ReadBlobDataWide(RecordBuf, FieldNo, Text);
      break;
    default:
      R->GetAsStringW(RecordBuf, FieldNo, Text);
  }
  // Passing true ends the last word with the field, so no word is joined across two columns.
  ScanLine(Tree, Text, RecNo, RecId, true);
}

int16_t TFullTextScanner::ScanFields(int32_t RecNo, const uint8_t* TableRecBuf, const TCvxFieldArray& Fields,
                                     std::unique_ptr<TWordEntry>& Tree) {
  // Stays 0 for a table without record ids. GenRelInd stores this id in the links, while
  // BuildRelInd2 uses the row number.
  int32_t RecId = 0;
  if (FMainTable->HasRecordId()) FMainTable->GetRecordId(TableRecBuf, RecId);
  // Every row starts outside any tag: a stray "<" in one row must not
  // swallow the words of the next.
  ScanState = s_skip;
  ScanWord.clear();
  for (const auto& [RltnIdx, FieldNo] : Fields) ScanField(RltnIdx, TableRecBuf, FieldNo, Tree, RecNo, RecId);
  return 0;
}

// ---------------------------------------------------------------------------
// Building

int16_t TFullTextScanner::ReadExistingIndex() {
  struct TKeyword {
    std::u16string Word;
    int32_t Id, Count;
  };
  std::vector<TKeyword> Words;
  TCvxAccessor A(FIndexTable, u"FullText");
  for (int16_t r = A.First(); r == 0; r = A.Next()) {
    TKeyword K{u"", 0, 0};
    A.GetAsString(1, K.Word);
    K.Id = A.GetRecordId();
    std::u16string Count;
    if (gDoCount && A.GetAsString(2, Count) > 0) K.Count = std::stoi(Utf16ToUtf8(Count));
    Words.push_back(std::move(K));
  }
  // Sorted by the tree's own comparison, since the halving below depends on that order and the
  // table's read order may differ.
  std::sort(Words.begin(), Words.end(),
            [](const TKeyword& X, const TKeyword& Y) { return CompareIdentifiers(X.Word, Y.Word) < 0; });
  // Middle first, so that the tree rotates little.
  std::function<void(size_t, size_t)> Insert = [&](size_t From, size_t To) {
    if (From >= To) return;
    // With seven words the order is 3, 1, 0, 2, 5, 4, 6, which fills the tree level by level below
    // each node without a single rotation.
    const size_t Mid = From + (To - From) / 2;
    AddWord(WordTree, Words[Mid].Word, 0, 0, Words[Mid].Id, Words[Mid].Count);
    Insert(From, Mid);
    Insert(Mid + 1, To);
  };
  Insert(0, Words.size());
  // Keywords found later continue the table's numbering, so they cannot collide with the ids just
  // loaded.
  gIndexAutoNum = FIndexTable->ReadNextRecordId();
  return 0;
}

int16_t TFullTextScanner::GenRelInd() {
  TCvxAccessor A(FRelTable, u"FullText");
  int16_t Result = 0;
  ForEachWord(WordTree.get(), [&](TWordEntry& W) {
    // Words that have reached the cut get no links; GenIndexIDEntries applies the same test, so
    // they get no keyword record either.
    if (Result < 0 || W.Anzahl >= GlobalCut) return;
    for (KeyEntry* K = W.Keys.get(); K && Result >= 0; K = K->Next.get()) {
      Result = A.InitRecord(false);
      if (Result < 0) break;
      A.WriteInt32(1, K->AutoNo, false);
      A.WriteInt32(2, W.A02, false);
      Result = A.AppendRecord();
      if (Result >= 0) ++LinkCount;
    }
  });
  // A positive answer of AppendRecord is reduced to 0, leaving callers only negative values to
  // treat as errors.
  return Result < 0 ? Result : 0;
}

int16_t TFullTextScanner::BuildRelInd2() {
  // Minimal mode writes the items of index 1 directly and appends no records to the link table.
  TCvxIndexFile* File = FRelTable->GetIndexFile(1);
  if (!File || !CheckIndexOpen(*FRelTable, 1, true)) return -CVX_INTERNAL_EXCEPTION;
  const int32_t Size = File->IndexDef()->Size();
  std::vector<std::vector<uint8_t>> Items;
  ForEachWord(WordTree.get(), [&](TWordEntry& W) {
    if (W.Anzahl >= GlobalCut) return;
    for (KeyEntry* K = W.Keys.get(); K; K = K->Next.get()) {
      // The four fields end at byte 14, so the buffer has at least that size even when the index's
      // items are shorter; only Size bytes are used later.
      std::vector<uint8_t> Item(static_cast<size_t>(std::max<int32_t>(Size, 14)));
      // No record stands behind the item, so a running number takes the place of its record
      // reference. It continues across batches, which keeps the references distinct.
      TkqMemory::WriteInt32(Item.data(), 0, ++FRelRecordCount);
      TkqMemory::WriteInt32(Item.data(), 4, W.A02);
      TkqMemory::WriteInt32(Item.data(), 8, K->RecNo);
      TkqMemory::WriteInt16(Item.data(), 12, K->Mask);
      Items.push_back(std::move(Item));
    }
  });
  // The loader receives the items in key order: keyword id, then row, then the running number as
  // tie-breaker.
  std::sort(Items.begin(), Items.end(), [](const std::vector<uint8_t>& X, const std::vector<uint8_t>& Y) {
    const auto Key = [](const std::vector<uint8_t>& I) {
      return std::make_tuple(TkqMemory::ReadInt32(I.data(), 4), TkqMemory::ReadInt32(I.data(), 8),
                             TkqMemory::ReadInt32(I.data(), 0));
    };
    return Key(X) < Key(Y);
  });
  InitIndex(*FRelTable, 1);
  for (const auto& Item : Items) {
    std::memcpy(FIndexInfo.get(), Item.data(), static_cast<size_t>(Size));
    if (const int16_t r = DoAddIndex(*FIndexInfo); r < 0) return r;
    ++LinkCount;
  }
  return ExitIndex();
}

int16_t TFullTextScanner::WriteRelEntries() {
  const int16_t r = (GlobalModus & MinimalMode) ? BuildRelInd2() : GenRelInd();
  // Frees the rows but keeps the words with their ids and counts, so the next batch uses the same
  // ids and the cut applies to the whole build.
  ForEachWord(WordTree.get(), [](TWordEntry& W) { W.Keys.reset(); });
  return r;
}

int16_t TFullTextScanner::GenIndexIDEntries(int32_t& KeywordCount) {
  KeywordCount = 0;
  FIndexTable->ClearDat();
  FIndexTable->SetNextRecordId(gIndexAutoNum);
  if (!WriteIndexFile) return 0;
  TCvxAccessor A(FIndexTable, u"FullText");
  const auto* Text = dynamic_cast<const TCvxTextColumnDef*>(FIndexTable->GetColumnDef(1));
  const int32_t MaxLen = Text ? Text->MaxLen() : 0;
  int16_t Result = 0;
  ForEachWord(WordTree.get(), [&](TWordEntry& W) {
    if (Result < 0 || W.Anzahl >= GlobalCut) return;
    if ((Result = A.InitRecord(false)) < 0) return;
    // Cut to the column's length; a MaxLen of 0 means no known limit.
    A.SetAsStringW(1, MaxLen > 0 ? W.Word.substr(0, static_cast<size_t>(MaxLen)) : W.Word, false);
    // Column 2 is a 16-bit integer whenever counts are kept, hence the cap at 32767.
    if (gDoCount) A.SetAsStringW(2, Utf8ToUtf16(std::to_string(std::min(W.Anzahl, 32767))), false);
    // The record must carry the id that the links already written refer to.
    A.SetRecordId(W.A02);
    FIndexTable->AdjustRecordId(A.RecordPtr());
    if ((Result = A.AppendRecord()) >= 0) ++KeywordCount;
  });
  return Result < 0 ? Result : 0;
}

// Must precede DoAddIndex, and ExitIndex must follow the last item, because items may still be
// held back at that point.
void TFullTextScanner::InitIndex(TCvxRelation& Relation, TCvxIndexNo IndexNo) {
  FLoadRelation = &Relation;
  FLoadIndexNo = IndexNo;
  TCvxIndexFile* File = Relation.GetIndexFile(IndexNo);
  gIndSize = File && File->IndexDef() ? File->IndexDef()->Size() : 0;
  gOrdnung = kBulkOrder;
  gLast = gOrdnung;
  gJ = 0;
  gIndexState = Schreiben;
  gImPuffer.clear();
}

int16_t TFullTextScanner::InsertHeld() {
  TCvxIndexFile* File = FLoadRelation->GetIndexFile(FLoadIndexNo);
  // Held items go in from the last to the first. On a failure the buffer is not emptied.
  for (auto It = gImPuffer.rbegin(); It != gImPuffer.rend(); ++It)
    if (const int16_t r = File->Add_Index(It->data(), static_cast<uint16_t>(gIndSize)); r < 0) return r;
  gImPuffer.clear();
  return 0;
}

int16_t TFullTextScanner::DoAddIndex(const TCvxLongIndexInfo& Item) {
  TCvxIndexFile* File = FLoadRelation->GetIndexFile(FLoadIndexNo);
  ++gJ;
  if (gIndexState == Schreiben) {
    // Items alternate between direct writing and holding. With an order of 32, items 1 to 32 are
    // written, 33 to 64 held and 65 to 97 written; then the held ones follow from 64 down to 33.
    if (const int16_t r = File->Add_Index(&Item, static_cast<uint16_t>(gIndSize)); r < 0) return r;
    if (gJ < gLast) return 0;
    gJ = 0;
    gIndexState = Speichern;
    return InsertHeld();
  }
  const auto* Bytes = reinterpret_cast<const uint8_t*>(&Item);
  // A copy is needed because the caller reuses the same item buffer for the next item.
  gImPuffer.emplace_back(Bytes, Bytes + gIndSize);
  if (gJ >= gOrdnung) {
    gJ = 0;
    gIndexState = Schreiben;
    // After the first round a writing phase takes one item more than a holding phase, 33 against
    // 32.
    gLast = gOrdnung + 1;
  }
  return 0;
}

int16_t TFullTextScanner::PufferLeeren() { return InsertHeld(); }

int16_t TFullTextScanner::ExitIndex() {
  const int16_t r = PufferLeeren();
  // Flushes even when inserting the held items failed; the failure is still returned.
  if (TCvxIndexFile* File = FLoadRelation->GetIndexFile(FLoadIndexNo)) File->Flush();
  return r;
}

namespace {

// The column numbers of a comma list of column names; false with the
// unknown name.
bool ResolveFields(TCvxRelation& Table, TCvxRltnIdx RltnIdx, const std::u16string& Fields, bool CaseSensitive,
                   TCvxFieldArray& Result, std::u16string& Unknown) {
  size_t Pos = 0;
  while (Pos <= Fields.size()) {
    size_t End = Fields.find(u',', Pos);
    if (End == std::u16string::npos) End = Fields.size();
    std::u16string Name = Fields.substr(Pos, End - Pos);
    // For a name of blanks the search finds nothing, the whole text is erased, and the second
    // erase then works on an empty string.
    Name.erase(0, Name.find_first_not_of(u' '));
    Name.erase(Name.find_last_not_of(u' ') + 1);
    Pos = End + 1;
    // Empty parts are skipped, so "a,,b" names two columns and an empty list succeeds with none.
    if (Name.empty()) continue;
    const int16_t No = Table.FindColumn(Name, CaseSensitive);
    if (No < 1) {
      Unknown = Name;
      return false;
    }
    Result.emplace_back(RltnIdx, No);
  }
  return true;
}

// The catalog of a session's open table, through the relation registry.
TCvxCatalog* CatalogOf(TCvxRelation* Relation) {
  auto* Table = dynamic_cast<TCvxBaseTable*>(Relation);
  return Table ? dynamic_cast<TCvxCatalog*>(Table->Catalog()) : nullptr;
}

}  // namespace

int16_t BuildFullTextLinkTable(int16_t SessionHdl, TCvxRltnIdx RltnIdx, const std::u16string& RelationFieldName,
                               const std::u16string& Fields, const std::u16string& ExtendedCharSet,
                               const TCvxStopWordList* ContraIndex, int32_t Cut, uint16_t Mode, int32_t Step,
                               const TCvxFullTextProgressFunc& ProgressFunc, int32_t& SizeRelTable,
                               int32_t& SizeIndexTable, int32_t& CountRecordsRead) {
  // Set before the first check, so that an early return leaves defined results for the caller.
  SizeRelTable = kNothingBuilt;
  SizeIndexTable = 0;
  CountRecordsRead = 0;
  auto* Table = dynamic_cast<TCvxBaseTable*>(RelationList.GetSessionRelation(SessionHdl, RltnIdx));
  TCvxCatalog* Owner = CatalogOf(Table);
  if (!Owner) return -CVX_INTERNAL_EXCEPTION;
  TCvxCatalog& Catalog = *Owner;
  TCvxServices& Services = *Catalog.Services();
  const int16_t RelColumn = Table->FindColumn(RelationFieldName, Services.CaseSensitive());
  // The relation column ties the tables together: its definition names the link table and the
  // keyword table. Any other column type ends with error 50.
  auto* Col = RelColumn > 0 && Table->GetDataType(RelColumn) == ctRelation
                  ? dynamic_cast<TCvxAdlColumnDef*>(Table->GetColumnDef(RelColumn))
                  : nullptr;
  if (!Col) return Services.SetLastError(50, {RelationFieldName});
  TCvxFieldArray FieldList;
  std::u16string Unknown;
  if (!ResolveFields(*Table, RltnIdx, Fields, Services.CaseSensitive(), FieldList, Unknown))
    return Services.SetLastError(50, {Unknown});

  TFullTextScanner S(Catalog, RltnIdx, Col->LinkedRltnIdx, Col->RelatedRltnIdx);
  if (!S.FRelTable || !S.FIndexTable) return Services.SetLastError(190, TkqFormatArgs{});
  // Keyword records are left out only when minimal mode is on, ScanRTF is off and the keyword
  // table's id index has more than one level.
  S.WriteIndexFile = !((Mode & MinimalMode) && !(Mode & ScanRTF) && S.FIndexTable->IdIndexNo() >= 0 &&
                       IndexLevelCount(*S.FIndexTable, S.FIndexTable->IdIndexNo()) > 1);
  S.ScanState = s_skip;
  TBuildLocks Locks;
  // Both tables to be rewritten are locked for writing, the scanned table only for reading. If one
  // lock fails, the guard releases those already held.
  if (!Locks.Take(*S.FIndexTable, true) || !Locks.Take(*S.FRelTable, true) || !Locks.Take(*Table, false))
    return kNothingBuilt;
  S.GlobalCut = Cut == 0 ? 2147483647 : Cut;
  S.GlobalModus = Mode;
  S.FExtendedChars = ExtendedCharSet;
  S.ContraIndex = ContraIndex;
  // Counts are kept only if the keyword table has more than two columns and the second is a 16-bit
  // integer.
  S.gDoCount = S.FIndexTable->ColumnCount() > 2 && S.FIndexTable->GetDataType(2) == ctInt16;
  // Loading must come before the scan, so that known words keep their ids. Without it the
  // numbering starts at 1.
  if (Mode & UseExistingIndexTable)
    S.ReadExistingIndex();
  else
    S.gIndexAutoNum = 1;

  const int32_t Rows = Table->RecordCount();
  const int32_t Percent = PercentStep(Rows);
  // Two extra steps cover the work after the scan. With 1000 rows and a step of 10 the total is
  // 1020: the scan ends at 1000, the links at 1010 and the keyword table at 1020.
  const int32_t Total = Rows + 2 * Percent;
  // With ScanRTF no row is read and the link table is left as it is; only the keyword table is
  // written below.
  if (!(Mode & ScanRTF)) {
    S.gMaskNr = 0;
    S.FRelTable->ClearDat();
    S.FRelTable->CreateFastRelIndex(1, static_cast<uint16_t>(S.gMaskNr));
    // The search reads both directions through relation keys.
    if (IndexLevelCount(*S.FRelTable, 0) < 2) S.FRelTable->CreateFastRelIndex(0, 0);
    if (ProgressFunc) ProgressFunc(0, Total);
    const int64_t Limit = Step == 0 ? kDefaultStep : Step;
    for (int32_t RecNo = 1; RecNo <= Rows; ++RecNo) {
      if (Percent > 0 && RecNo % Percent == 0 && ProgressFunc) ProgressFunc(RecNo, Total);
      // A row that cannot be read is skipped and not counted, but it does not end the build.
      if (Table->ReadRecord(RecNo, S.FTableRecBuf.data()) < 0) continue;
      ++CountRecordsRead;
      S.ScanFields(RecNo, S.FTableRecBuf.data(), FieldList, S.WordTree);
      // Tested between rows only: writing empties the key chains, and AddRow needs the current
      // row's entry there to avoid linking it twice.
      if (S.gMem > Limit) {
        if (const int16_t r = S.WriteRelEntries(); r < 0) return r;
        S.gMem = 0;
      }
    }
    if (ProgressFunc) ProgressFunc(Rows, Total);
    // Writes what the last batch still holds.
    if (const int16_t r = S.WriteRelEntries(); r < 0) return r;
    if (ProgressFunc) ProgressFunc(Total - Percent, Total);
  }
  // Nothing new for the keyword table: the links written are the build.
  if (!S.IndexFileModified && !(Mode & ScanRTF)) {
    S.FRelTable->Flush(true);
    SizeRelTable = S.LinkCount;
    SizeIndexTable = S.FIndexTable->RecordCount();
    return 0;
  }
  int32_t Keywords = 0;
  if (const int16_t r = S.GenIndexIDEntries(Keywords); r < 0) return r;
  if (ProgressFunc) ProgressFunc(Total, Total);
  S.FIndexTable->Flush(true);
  if (!(Mode & ScanRTF)) S.FRelTable->Flush(true);
  SizeRelTable = S.LinkCount;
  SizeIndexTable = S.FIndexTable->RecordCount();
  return 0;
}

// ---------------------------------------------------------------------------
// Searching

void TFullTextScanner::SkipBlanks(const std::u16string& S, int32_t& i) const {
  // Positions in the search text count from 1, hence the i - 1 in every access.
  while (i <= static_cast<int32_t>(S.size()) && (S[static_cast<size_t>(i - 1)] == u' ' || S[static_cast<size_t>(i - 1)] == u'\t'))
    ++i;
}

// An operator counts only when it is not the text's last character.
bool TFullTextScanner::TakeOperator(const std::u16string& S, int32_t& i, char16_t Op) const {
  if (i >= static_cast<int32_t>(S.size()) || S[static_cast<size_t>(i - 1)] != Op) return false;
  ++i;
  return true;
}

void TFullTextScanner::M_Ausdruck(const std::u16string& S, int32_t& i, TCvxBitArray& Marks) {
  // OR binds weakest: each operand is a whole M_Term, so "a OR b AND c" means a OR (b AND c).
  // Position and error code are shared by the three methods, and a nonzero gFC ends their loops.
  M_Term(S, i, Marks);
  for (;;) {
    SkipBlanks(S, i);
    if (gFC != 0 || !TakeOperator(S, i, OrOp)) return;
    TCvxBitArray Other(gFileSize, false);
    M_Term(S, i, Other);
    TCvxBitArray::OrBitArray(Marks, Other);
  }
}

void TFullTextScanner::M_Term(const std::u16string& S, int32_t& i, TCvxBitArray& Marks) {
  M_Faktor(S, i, Marks);
  for (;;) {
    SkipBlanks(S, i);
    if (gFC != 0) return;
    bool Negated = false;
    // AND followed by NOT and a bare NOT have the same effect: the rows of the next factor are
    // removed from those marked so far. With nothing before it, a NOT subtracts from an empty set.
    if (TakeOperator(S, i, AndOp)) {
      SkipBlanks(S, i);
      Negated = TakeOperator(S, i, NotOp);
    } else if (TakeOperator(S, i, NotOp)) {
      Negated = true;
    } else {
      return;
    }
    TCvxBitArray Other(gFileSize, false);
    M_Faktor(S, i, Other);
    if (Negated)
      TCvxBitArray::AndNotBitArray(Marks, Other);
    else
      TCvxBitArray::AndBitArray(Marks, Other);
  }
}

void TFullTextScanner::M_Faktor(const std::u16string& S, int32_t& i, TCvxBitArray& Marks) {
  SkipBlanks(S, i);
  const int32_t Len = static_cast<int32_t>(S.size());
  if (i <= Len && S[static_cast<size_t>(i - 1)] == u'(') {
    ++i;
    // Brackets restart at the lowest level and put their result straight into the caller's marks.
    M_Ausdruck(S, i, Marks);
    SkipBlanks(S, i);
    if (i <= Len && S[static_cast<size_t>(i - 1)] == u')')
      ++i;
    else if (gFC == 0)
      gFC = -203;
    return;
  }
  std::u16string Prefix, Rest;
  while (i <= Len && IsWordChar(S[static_cast<size_t>(i - 1)])) Prefix += S[static_cast<size_t>(i++ - 1)];
  // Prefix holds the characters before the first wildcard and Rest everything from there on:
  // "ab*c?" splits into "ab" and "*c?".
  while (i <= Len && (IsWordChar(S[static_cast<size_t>(i - 1)]) || S[static_cast<size_t>(i - 1)] == u'*' ||
                      S[static_cast<size_t>(i - 1)] == u'?'))
    Rest += S[static_cast<size_t>(i++ - 1)];
  // Where no word stands, the factor is empty and the position does not move; the caller decides
  // what the character there means.
  Marks.Clear();
  if (!Prefix.empty() || !Rest.empty()) MarkWord(Prefix, Rest, Marks);
}

// The keywords from the prefix on, in the order of the keyword table's word
// index, while their first characters equal the prefix in that index's own
// comparison: a collation that weighs "ő" like "o" sorts "ot" between "ősz"
// and "őz", so neither the literal first characters nor a bound made of
// character 127 would find every word of the prefix. Each keyword that
// matches prefix and rest marks its rows.
void TFullTextScanner::MarkWord(const std::u16string& Prefix, const std::u16string& Rest, TCvxBitArray& Marks) {
  const TCvxIndexNo IndexNo = FIndexTable->IdIndexNo();
  if (IndexNo < 0 || !CheckIndexOpen(*FIndexTable, IndexNo, true)) return;
  TCvxIndexFile& File = *FIndexTable->GetIndexFile(IndexNo);
  const TCvxSortDef& Def = *File.IndexDef();
  TCvxLongIndexInfo& Key = *FIndexInfo;
  auto PrefixKey = std::make_unique<TCvxLongIndexInfo>();
  auto WordKey = std::make_unique<TCvxLongIndexInfo>();
  int16_t Step;
  if (Prefix.empty()) {
    // A pattern that starts with a wildcard has no place to begin at, so the whole index is
    // walked.
    Step = File.Erster_Index(&Key);
  } else {
    if (StringToIndex(*FIndexTable, IndexNo, Prefix, 1, u';', *PrefixKey) < 0) return;
    // The walk overwrites Key at every step, while PrefixKey must stay intact for the comparison
    // below.
    std::memcpy(&Key, PrefixKey.get(), static_cast<size_t>(Def.Size()));
    Step = File.Suche_Index(&Key);
  }
  const std::u16string Pattern = Prefix + Rest;
  for (; Step == 0; Step = File.Naechster_Index(&Key)) {
    if (FIndexTable->ReadRecord(Key.DateiVerweis, FIndexRecBuf.data()) < 0) continue;
    std::u16string Word;
    FIndexTable->GetAsStringW(FIndexRecBuf.data(), 1, Word);
    if (!Prefix.empty()) {
      if (StringToIndex(*FIndexTable, IndexNo, Word.substr(0, Prefix.size()), 1, u';', *WordKey) < 0) break;
      if (!IsSameIndexKey(*FIndexTable, WordKey.get(), PrefixKey.get(), Def)) break;
    }
    // Without wildcards the walk also meets longer words that share the prefix, so the whole word
    // has to match: "ot" passes over "otto".
    if (Rest.empty() ? SameWord(Word, Prefix) : MatchesMask(Word, Pattern)) {
      int32_t Id = 0;
      FIndexTable->GetRecordId(FIndexRecBuf.data(), Id);
      MarkKeyword(Id, Marks);
    }
  }
}

void TFullTextScanner::MarkKeyword(int32_t KeywordId, TCvxBitArray& Marks) {
  for (const int16_t Handle : gRelFiles) {
    if (Handle == 0) continue;
    auto* Rel = dynamic_cast<TCvxBaseTable*>(RelationList.GetRelation(Handle));
    if (!Rel || Rel->ColumnCount() < 2) continue;
    auto* First = dynamic_cast<TCvxAdlColumnDef*>(Rel->GetColumnDef(1));
    // The index keyed by the keyword side.
    const TCvxIndexNo IndexNo = First && FIndexTable && First->LinkedRltnIdx == FIndexTable->RltnIdx() ? 0 : 1;
    if (!CheckIndexOpen(*Rel, IndexNo, true)) continue;
    TCvxIndexFile& File = *Rel->GetIndexFile(IndexNo);
    const TCvxSortDef& Def = *File.IndexDef();
    // Needs the row number as second level, which is read at key offset 4 below.
    if (Def.LevelCount < 2 || Def.Items[1].ColumnType != kLinkRecordNo) continue;
    // A buffer of its own: the keyword walk holds its place in FIndexInfo.
    auto Owned = std::make_unique<TCvxLongIndexInfo>();
    TCvxLongIndexInfo& Key = *Owned;
    // With row 0 behind the keyword id the search starts ahead of that keyword's first row, as
    // rows count from 1.
    std::memset(&Key, 0, static_cast<size_t>(Def.Size()));
    TkqMemory::WriteInt32(Key.Key, 0, KeywordId);
    for (int16_t Step = File.Suche_Index(&Key); Step == 0; Step = File.Naechster_Index(&Key)) {
      if (TkqMemory::ReadInt32(Key.Key, 0) != KeywordId) break;
      const int32_t Row = TkqMemory::ReadInt32(Key.Key, 4);
      // An index of two levels has no mask and counts as 0, so it marks rows only when gMaskField
      // is 0.
      const int16_t Mask = Def.LevelCount >= 3 ? TkqMemory::ReadInt16(Key.Key, 8) : 0;
      // Row 1 is bit 0. Rows beyond the caller's array are ignored.
      if ((gMaskField == 0 || (Mask & gMaskField) != 0) && Row >= 1 && Row <= gFileSize) Marks.SetBit(Row - 1);
    }
  }
}

int32_t SearchFullTextLinkTables(int16_t TableRltnHdl, TCvxRltnIdx KeywordRltnIdx, const std::u16string& SearchText,
                                 const std::u16string& ExtendedChars, const std::u16string& Operators,
                                 const TRelFiles& RelFiles, int16_t MaskField, TCvxBitArray& Marks) {
  TCvxCatalog* Owner = CatalogOf(RelationList.GetRelation(TableRltnHdl));
  if (!Owner) return -CVX_INTERNAL_EXCEPTION;
  TCvxCatalog& Catalog = *Owner;
  TFullTextScanner S(Catalog, TRelationList::GetRltnIdx(TableRltnHdl), 0, KeywordRltnIdx);
  S.FExtendedChars = ExtendedChars;
  S.gMaskField = MaskField;
  // Exactly three characters replace the operators, in the order and, or, not; any other length
  // leaves the defaults.
  if (Operators.size() == 3) {
    S.AndOp = Operators[0];
    S.OrOp = Operators[1];
    S.NotOp = Operators[2];
  }
  if (!S.FIndexTable || !S.FIndexTable->HasAuto()) return -201;
  S.gMode = IndexLevelCount(*S.FIndexTable, S.FIndexTable->IdIndexNo()) > 1 ? FromIndex : FromDat;
  // All link tables are checked before anything is evaluated, so an unsuitable one gives error 190
  // and leaves Marks untouched.
  for (const int16_t Handle : RelFiles) {
    if (Handle == 0) continue;
    auto* Rel = RelationList.IsValidRltnHdl(Handle) ? dynamic_cast<TCvxBaseTable*>(RelationList.GetRelation(Handle))
                                                    : nullptr;
    const bool Valid = Rel && Rel->IsRelFile && CheckIndexOpen(*Rel, 0, true) &&
                       Rel->GetIndexFile(0)->IndexDef()->LevelCount >= 2 &&
                       Rel->GetIndexFile(0)->IndexDef()->Items[1].ColumnType == kLinkRecordNo;
    if (!Valid) return Catalog.Services()->SetLastError(190, TkqFormatArgs{});
  }
  S.gRelFiles = RelFiles;
  // The intermediate bit arrays take their size from the caller's, so that they can be combined
  // with it.
  S.gFileSize = Marks.Length();
  S.gFC = 0;
  int32_t i = 1;
  S.M_Ausdruck(SearchText, i, Marks);
  // Text left over after a complete expression is an error: "a)" stops at the bracket and answers
  // -204.
  if (S.gFC == 0 && i <= static_cast<int32_t>(SearchText.size())) S.gFC = -204;
  // Otherwise the answer is the number of marked rows. After an error Marks may hold a partial
  // result.
  return S.gFC != 0 ? S.gFC : Marks.nBits();
}
