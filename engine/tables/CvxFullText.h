// The legacy full-text indexing of tables of level 3 and below: a table's
// Relation column links it through its link table to a keyword table, one
// keyword record per distinct word and one link record per (row, keyword).
// TFullTextScanner builds both tables from chosen text columns (plain text
// or HTML) and evaluates searches with AND, OR, NOT and parentheses over the
// link tables into a bit array of row numbers. Used on the session's thread;
// the build holds write locks on the keyword and link tables and a read lock
// on the table for its whole run; the search takes no locks.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/CvxBitArray.h"
#include "engine/foundation/CvxCommon.h"

class TCvxBaseTable;
class TCvxCatalog;
class TCvxRelation;
struct TCvxLongIndexInfo;

// The stop-word list: sorted, without duplicates, looked up ignoring case.
class TCvxStopWordList {
 public:
  void Add(const std::u16string& Word);
  bool Contains(const std::u16string& Word) const;
  int32_t Count() const { return static_cast<int32_t>(FWords.size()); }

 private:
  std::vector<std::u16string> FWords;
};

// One row of a word: newest first.
struct KeyEntry {
  int32_t RecNo = 0;
  int32_t AutoNo = 0;
  int16_t Mask = 0;
  std::unique_ptr<KeyEntry> Next;
};

// A word of the tree (an AVL tree ordered by CompareIdentifiers).
struct TWordEntry {
  std::u16string Word;
  int32_t A02 = 0;     // keyword id
  int32_t Anzahl = 0;  // rows holding the word
  std::unique_ptr<KeyEntry> Keys;
  std::unique_ptr<TWordEntry> L, R;
  int8_t BalanceFactor = 0;
};

enum TScanState : uint8_t { s_read, s_skip, s_html, s_getss };
enum TMode : uint8_t { FromDat, FromIndex };
enum TIndexState : uint8_t { Schreiben, Speichern };
// Up to 10 link-table relation handles of a search (0 = unused).
using TRelFiles = std::array<int16_t, 10>;
// The (relation index, column number) pairs of the scanned columns.
using TCvxFieldArray = std::vector<std::pair<TCvxRltnIdx, int16_t>>;
// Progress of a build: position and total.
using TCvxFullTextProgressFunc = std::function<void(int32_t Position, int32_t Total)>;

// Mode bits of a build, as the flat interface makes them from its
// definition's UseExistingIndexTable, IncludeNewWords (bit 2 when it is
// off), MinimalMode, ScanHtml and ScanRTF.
constexpr uint16_t UseExistingIndexTable = 1;
constexpr uint16_t kNoNewWords = 2;
constexpr uint16_t MinimalMode = 4;
constexpr uint16_t ScanHtml = 8;
constexpr uint16_t ScanRTF = 16;

class TFullTextScanner {
 public:
  // Binds the table, the link table and the keyword table by relation index
  // in Catalog; operators "," "+" "-".
  TFullTextScanner(TCvxCatalog& Catalog, TCvxRltnIdx TblRltnIdx, TCvxRltnIdx RelRltnIdx, TCvxRltnIdx IdxRltnIdx);
  virtual ~TFullTextScanner();
  TFullTextScanner(const TFullTextScanner&) = delete;
  TFullTextScanner& operator=(const TFullTextScanner&) = delete;

  // Scanning a row: its record id, then every listed column.
  int16_t ScanFields(int32_t RecNo, const uint8_t* TableRecBuf, const TCvxFieldArray& Fields,
                     std::unique_ptr<TWordEntry>& WordTree);
  void ScanField(TCvxRltnIdx RltnIdx, const uint8_t* RecordBuf, int16_t FieldNo, std::unique_ptr<TWordEntry>& Tree,
                 int32_t RecNo, int32_t RecId);
  // One line of a field's text; the state carries over to the next line.
  void ScanLine(std::unique_ptr<TWordEntry>& Tree, const std::u16string& Line, int32_t rn, int32_t an, bool LastLine);
  bool IsWordChar(char16_t C) const;
  // Adds a word with a row (RecNo > 0) or as a loaded keyword (RecNo 0).
  void AddWord(std::unique_ptr<TWordEntry>& Tree, const std::u16string& Word, int32_t RecNo, int32_t AutoNo,
               int32_t Id, int32_t Count);

  // Building.
  int16_t ReadExistingIndex();
  int16_t WriteRelEntries();
  int16_t GenIndexIDEntries(int32_t& KeywordCount);
  int16_t GenRelInd();
  int16_t BuildRelInd2();
  // The hold-back bulk loader of sorted items into an index tree.
  void InitIndex(TCvxRelation& Relation, TCvxIndexNo IndexNo);
  int16_t DoAddIndex(const TCvxLongIndexInfo& Item);
  int16_t PufferLeeren();
  int16_t ExitIndex();

  // Searching (1-based position i into S).
  void M_Ausdruck(const std::u16string& S, int32_t& i, TCvxBitArray& Marks);
  void M_Term(const std::u16string& S, int32_t& i, TCvxBitArray& Marks);
  void M_Faktor(const std::u16string& S, int32_t& i, TCvxBitArray& Marks);

  TCvxBaseTable* FMainTable = nullptr;
  TCvxBaseTable* FIndexTable = nullptr;
  TCvxBaseTable* FRelTable = nullptr;
  int16_t gDatFile = 0;
  int16_t gIndexFile = 0;
  TRelFiles gRelFiles{};
  int32_t GlobalCut = 2147483647;
  uint16_t GlobalModus = 0;
  const TCvxStopWordList* ContraIndex = nullptr;
  bool IndexFileModified = false;
  bool WriteIndexFile = true;
  std::u16string FExtendedChars;
  int32_t gIndexAutoNum = 1;
  int16_t gMaskField = 0;
  int16_t gMaskNr = 0;
  int64_t gMem = 0;
  bool gDoCount = false;
  TScanState ScanState = s_skip;
  std::u16string ScanWord;
  TMode gMode = FromDat;
  int32_t gFC = 0;
  int32_t gFileSize = 0;
  char16_t AndOp = u',';
  char16_t OrOp = u'+';
  char16_t NotOp = u'-';
  std::unique_ptr<TCvxLongIndexInfo> FIndexInfo;
  std::vector<uint8_t> FTableRecBuf, FIndexRecBuf;
  int32_t FRelRecordCount = 0;
  int32_t FIndexRecordCount = 0;
  int32_t gOrdnung = 0;
  int32_t gLast = 0;
  int32_t gJ = 0;
  std::vector<std::vector<uint8_t>> gImPuffer;
  int32_t gIndSize = 0;
  TIndexState gIndexState = Schreiben;
  std::unique_ptr<TWordEntry> WordTree;
  int32_t LinkCount = 0;

 private:
  void RecordWord(std::unique_ptr<TWordEntry>& Tree, int32_t RecNo, int32_t AutoNo);
  void AddRow(TWordEntry& Entry, int32_t RecNo, int32_t AutoNo);
  void MarkWord(const std::u16string& Prefix, const std::u16string& Rest, TCvxBitArray& Marks);
  void MarkKeyword(int32_t KeywordId, TCvxBitArray& Marks);
  void SkipBlanks(const std::u16string& S, int32_t& i) const;
  bool TakeOperator(const std::u16string& S, int32_t& i, char16_t Op) const;
  int16_t InsertHeld();

  TCvxCatalog& FCatalog;
  std::u16string FEntity;
  TCvxRelation* FLoadRelation = nullptr;
  TCvxIndexNo FLoadIndexNo = 0;
};

// The character code of an HTML entity's text (between "&" and ";").
char16_t DecodeHtmlEntity(const std::u16string& Entity);
// Every line of the text file FileName (ANSI, one word a line); an empty
// name or a file that cannot be opened gives an empty list.
std::unique_ptr<TCvxStopWordList> LoadStopWordList(const std::u16string& FileName);
// Builds the link and keyword tables of the table's Relation column from the
// comma list Fields: the number of link records (SizeRelTable, -104 when
// nothing was built), the keyword count and the rows read, or -50 for an
// unknown column and -104 when a lock cannot be had.
int16_t BuildFullTextLinkTable(int16_t SessionHdl, TCvxRltnIdx RltnIdx, const std::u16string& RelationFieldName,
                               const std::u16string& Fields, const std::u16string& ExtendedCharSet,
                               const TCvxStopWordList* ContraIndex, int32_t Cut, uint16_t Mode, int32_t Step,
                               const TCvxFullTextProgressFunc& ProgressFunc, int32_t& SizeRelTable,
                               int32_t& SizeIndexTable, int32_t& CountRecordsRead);
// Marks the rows that SearchText finds: their number, or -201 (no record id
// in the keyword table), -190 (a bad link table), -203 (a missing ")") or
// -204 (text left over).
int32_t SearchFullTextLinkTables(int16_t TableRltnHdl, TCvxRltnIdx KeywordRltnIdx, const std::u16string& SearchText,
                                 const std::u16string& ExtendedChars, const std::u16string& Operators,
                                 const TRelFiles& RelFiles, int16_t MaskField, TCvxBitArray& Marks);
