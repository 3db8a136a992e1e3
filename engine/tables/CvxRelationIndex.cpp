/*
 * Turns specification texts into sort definitions and carries a table's indexes from there through
 * naming, opening, building, finding and dropping. CalcIndexDefinition resolves a text,
 * CheckIndexDefinition judges the result against the table, MakeIndexFile prepares a file object
 * for a free slot, and ErzeugeIndexFile fills it with sorted batches from GetBulkIndexItem.
 * OpenIndex opens and checks a file, and rebuilds an automatic one that is missing or
 * inconsistent. IsOpen and IsLost of the file object carry the state between calls. Failures come
 * back as negative codes or, in some routines, are raised.
 */
#include "engine/tables/CvxRelationIndex.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include "engine/foundation/CvxDataString.h"
#include "engine/foundation/CvxUtils.h"
#include "engine/foundation/kqStrUtils.h"
#include "engine/storage/CvxFileNames.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxRelationKeys.h"
#include "engine/tables/CvxRelationLocks.h"

namespace {

// One count for all relations of the process. It starts at 1, so a holder that begins with a
// remembered count of 0 sees a difference at its first comparison.
std::atomic<uint64_t> GIndexSlotEdits{1};

// The codes are kept positive for SetLastError, while results carry them negated: tests have to
// compare with -kErrFileNotFound and the like.
constexpr int16_t kErrIndexTooLarge = 11;
constexpr int16_t kErrInconsistentIndex = 28;
constexpr int16_t kErrNoPermission = 34;
constexpr int16_t kErrIndexNotFound = 36;
constexpr int16_t kErrFileNotFound = 37;
constexpr int16_t kErrTooManyLevels = 61;
constexpr int16_t kErrIndexCorrupt = 95;
constexpr int16_t kErrInvalidSpecification = 98;
constexpr int16_t kErrNoMemory = 99;
constexpr int16_t kErrLevelFeature = 117;
constexpr int16_t kErrIndexInUse = 116;
constexpr int16_t kErrNoSuitableIndex = 6;
constexpr int16_t kErrIndexFileExists = 22;
constexpr int16_t kErrIndexAlreadyOpen = 23;
constexpr uint16_t kRightIndexes = 8;
// A level type that may differ from the type of its column; CheckLevel accepts it when the level
// size is 4.
constexpr TCvxColumnType kLinkRecordNo = 25;
// The key bytes one build batch sorts at most.
constexpr int64_t kBatchKeyBytes = 41943040;

bool SameName(std::u16string_view A, std::u16string_view B) { return CompareIdentifiers(A, B) == 0; }

bool StartsWithNoCase(std::u16string_view S, std::u16string_view Prefix) {
  return S.size() >= Prefix.size() && SameName(S.substr(0, Prefix.size()), Prefix);
}

// The extension with its dot, empty when the file name has none.
std::u16string ExtensionOf(const std::u16string& Name) {
  const size_t Dot = Name.find_last_of(u'.');
  const size_t Delimiter = Name.find_last_of(u"\\/");
  // A dot before the last path delimiter belongs to a directory, so "a.b/c" has no extension.
  if (Dot == std::u16string::npos || (Delimiter != std::u16string::npos && Dot < Delimiter)) return std::u16string();
  return Name.substr(Dot);
}

bool IsPositiveNumber(std::u16string_view S) {
  int64_t N = 0;
  // The leading digit keeps out a sign or other prefix the parser might accept; "0" fails at the
  // last test.
  return !S.empty() && IsDigitChar(S[0]) && TryStrToBigInt(S, N) && N > 0;
}

bool IsDigit1To9(char16_t Ch) { return Ch >= u'1' && Ch <= u'9'; }

bool IsTextType(TCvxColumnType Type) { return Type == ctString || Type == ctWideString; }

// Callers return this result directly as their own failure, so they depend on it being negative.
int16_t Record(TCvxRelation& R, int16_t Code, const TkqFormatArgs& Args) {
  return R.Services()->SetLastError(Code, Args);
}

// The base name of system index files below level 4: the table's file name
// without directory and extension, at most 40 characters.
std::u16string SysIndexBaseName(TCvxRelation& R) { return ExtractFileBaseName(R.FullName()).substr(0, 40); }

// Resolves one column item of a specification: a number 1..ColumnCount wins
// over a name; 0 when there is no such column.
int16_t ColumnOfItem(TCvxRelation& R, const std::u16string& Item) {
  // Because numbers win, a column named "3" can be reached by that name only in a table with fewer
  // than 3 columns.
  int64_t Number = 0;
  if (TryStrToBigInt(Item, Number) && Number >= 1 && Number <= R.ColumnCount()) return static_cast<int16_t>(Number);
  return R.FindColumn(Item, R.Services()->CaseSensitive());
}

// Prepares the calculation just long enough to learn its result type, lets AdjustCalcIndexType
// force that into a type a key can have, and derives the single level from it. The preparation is
// undone afterwards, so whoever calculates keys with this definition must call
// PrepareIndexCalculation first.
int16_t ResolveCalculated(TCvxRelation& R, TCvxSortDef& Def) {
  Def.IsCalculated = true;
  Def.LevelCount = 1;
  const std::u16string Source = Def.Source();
  try {
    Def.SetCalculation(R.Services()->CreateCalculation(Source, R.Level()));
    TCvxCalculation* Calculation = Def.Calculation();
    if (!Calculation) return Record(R, kErrInvalidSpecification, TkqFormatArgs{Source});
    Calculation->Prepare(R.RltnIdx(), 0);
    if (!AdjustCalcIndexType(R, *Calculation)) {
      Calculation->Unprepare();
      return Record(R, kErrInvalidSpecification, TkqFormatArgs{Source});
    }
    // Fetched only after AdjustCalcIndexType, which may have replaced the result type.
    const CvxData::TCvxDataType* Type = Calculation->ResultType();
    // Column number 0 marks the level as calculated; CheckIndexDefinition insists on it.
    Def.Items[0] = TCvxSortLevel{static_cast<int8_t>(Type->ColumnType()), 0, 0, Type->DataSize(), false, 0};
    Def.IsVarSize = IsStringType(Type);
    Def.SetSize(CalcIndexInfoSize(Def, R.Level()));
    Calculation->Unprepare();
    return 0;
  } catch (const ECvxEngine& E) {
    return R.Services()->SetLastError(E);
  }
}

// A faulty item does not end the loop: the remaining items are still resolved, and the last error
// is the one answered. On failure the definition is left partly filled and without a new size, so
// it must not be used.
int16_t ResolveColumns(TCvxRelation& R, TCvxSortDef& Def) {
  Def.IsCalculated = false;
  Def.IsVarSize = false;
  Def.LevelCount = 0;
  const std::u16string Source = Def.Source();
  int16_t Result = 0;
  int Pos = 1, Size = 0;
  bool Descending = false;
  std::u16string Item;
  while (ExtractIndexFieldItem(Source, Pos, Item, Size, Descending)) {
    if (Item.empty()) {
      Result = Record(R, kErrInvalidSpecification, TkqFormatArgs{Source});
      continue;
    }
    // Tested before the next level is taken, which keeps LevelCount within 10 up to level 3 and
    // within 256 above.
    if (Def.LevelCount >= GetMaxIndLevelCount(R)) {
      Result = Record(R, kErrTooManyLevels, TkqFormatArgs{});
      continue;
    }
    // The level is taken before its column is known, so an unknown column leaves a blank level
    // behind.
    TCvxSortLevel& L = Def.Items[Def.LevelCount++];
    L = TCvxSortLevel{};
    const int16_t FieldNo = ColumnOfItem(R, Item);
    if (FieldNo < 1) {
      Result = Record(R, kErrInvalidSpecification, TkqFormatArgs{Source});
      continue;
    }
    const TCvxColumnDef* C = R.GetColumnDef(FieldNo);
    L.FieldNo = FieldNo;
    L.Size = C->Size;
    L.ColumnType = static_cast<int8_t>(C->ColumnType());
    L.Descending = Descending;
    // From level 6 on, one text column is enough to make the whole key variable in size.
    if (R.Level() >= 6 && IsTextType(C->ColumnType())) Def.IsVarSize = true;
  }
  if (Result == 0) Def.SetSize(CalcIndexInfoSize(Def, R.Level()));
  return Result;
}

bool CheckLevel(TCvxRelation& R, const TCvxSortDef& Def, int k) {
  const TCvxSortLevel& L = Def.Items[k];
  if (L.FieldNo < 1 || L.FieldNo > R.ColumnCount()) {
    // Levels count from 0 in the code and from 1 in the message.
    Record(R, kErrInvalidSpecification, TkqFormatArgs{kqFormat(u"Level %d", {k + 1})});
    return false;
  }
  const TCvxColumnDef* C = R.GetColumnDef(L.FieldNo);
  const TkqFormatArgs ColumnName{C->Name};
  if ((L.ColumnType != C->ColumnType() && L.ColumnType != kLinkRecordNo) || !CanIndexColumnType(L.ColumnType)) {
    Record(R, kErrInvalidSpecification, ColumnName);
    return false;
  }
  // A stored level size sizes the key part copied from the record.
  if (L.Size < 1) {
    Record(R, kErrInvalidSpecification, ColumnName);
    return false;
  }
  // Three size rules meet here: a text level may have any size from 1, so it can cover part of a
  // column; a kLinkRecordNo level must have exactly 4; other levels must match the size of their
  // column.
  const bool AnySize = IsTextType(L.ColumnType) || L.ColumnType == kLinkRecordNo;
  const bool SizeFits = AnySize ? L.ColumnType != kLinkRecordNo || L.Size == 4 : L.Size == C->Size;
  if (!SizeFits) Record(R, kErrInvalidSpecification, ColumnName);
  return SizeFits;
}

// Opens the file under a read lock, testing again under the lock that no
// other accessor opened it meanwhile. A lock whose take raises (its read of
// others' changes or of the lock file failing) answers that failure: the
// index file was not read, and opens at the next call.
int16_t OpenFile(TCvxRelation& R, TCvxIndexFile& File) {
  if (File.IsOpen) return 0;
  if (File.IsLost) return Record(R, kErrIndexCorrupt, TkqFormatArgs{File.Name()});
  // An optional lets the lock be taken inside the try block and still last until the function
  // returns, past File.Open.
  std::optional<TRelationLock> Lock;
  try {
    Lock.emplace(R, TRelationLock::lkRead);
  } catch (const ECvxEngine& E) {
    return R.Services()->SetLastError(E);
  }
  if (!Lock->Held()) return Lock->Result();
  if (File.IsLost) return Record(R, kErrIndexCorrupt, TkqFormatArgs{File.Name()});
  return File.IsOpen ? 0 : File.Open();
}

// The open file's definition is made ready and checked; -28 when it does not fit.
int16_t CheckOpenedFile(TCvxRelation& R, TCvxIndexFile& File) {
  TCvxSortDef& Def = *File.IndexDef();
  // Has to come before the check, which compares the stored level with the calculation's result
  // type.
  if (Def.IsCalculated) PrepareIndexCalculation(R, Def);
  // The stored key size sizes every key buffer of the index: it must be the size of the key parts.
  if (CheckIndexDefinition(R, Def) && Def.Size() == CalcIndexInfoSize(Def, R.Level())) return 0;
  File.Close(false);
  File.IsLost = true;
  return Record(R, kErrInconsistentIndex, TkqFormatArgs{File.Name()});
}

int16_t OpenAndCheck(TCvxRelation& R, TCvxIndexFile& File) {
  // Only a file that goes from closed to open in this call is checked; repeated calls on an open
  // file skip the comparison.
  const bool WasOpen = File.IsOpen;
  const int16_t Result = OpenFile(R, File);
  if (Result < 0 || WasOpen) return Result;
  return CheckOpenedFile(R, File);
}

// Only a file that is missing or damaged is built anew: one that failed to
// open or to be read may be whole, and opens at the next call.
bool NeedsRebuild(const TCvxIndexFile& File, int16_t Result) {
  // A file already marked lost answers kErrIndexCorrupt from OpenFile, which is not accepted here,
  // so a hopeless index is not built again at every call.
  return File.IsAutomatic() && (Result == -kErrInconsistentIndex || Result == -kErrFileNotFound);
}

// Removes the file that a failed build began, so that no opening takes it
// for the index; true when none is left.
bool RemoveBegunFile(TCvxRelation& R, const TCvxIndexFile& File) {
  TkqFileSystem* FileSystem = R.GetIndexFileSystem(File.Kind());
  // Without a file system the answer is false, and the caller then keeps the index marked as lost.
  return FileSystem && (!FileSystem->FileExists(File.FileName()) || FileSystem->DeleteFile(File.FileName()));
}

// Builds a lost engine index anew. An inconsistent stored definition, or a
// missing one, is replaced by the engine's own when the engine has one. An
// index without a definition that fits the table stays lost. A build that
// fails otherwise met a passing failure (a read or write, a full disk, a
// lock): the file it began is removed and the next call builds again; the
// index stays lost only when that file cannot be removed.
int16_t RebuildAutomatic(TCvxRelation& R, TCvxIndexNo IndexNo, TCvxIndexFile& File, int16_t Result) {
  if (Result == -kErrInconsistentIndex || !File.IndexDef()) {
    if (auto Def = CreateSysIndexDef(R, SysIndexNoOfName(R, File.Name()))) File.SetIndexDefinition(std::move(Def));
  }
  // Judged before the build, because it decides below whether a failure counts as passing or
  // lasting.
  const bool Fits = File.IndexDef() && CheckIndexDefinition(R, *File.IndexDef());
  const bool ReadOnly = File.ReadOnly();
  // The mark is lifted for the build alone and put back on either result.
  File.SetReadOnly(false);
  const int16_t Built = BuildAutomaticIndexFile(R, IndexNo);
  File.SetReadOnly(ReadOnly);
  // BuildAutomaticIndexFile may just have cleared IsLost. A definition that does not fit would
  // fail again at the next call, so the mark is set here once more.
  if (Built < 0 && !Fits) File.IsLost = true;
  return Built;
}

// Two groups qualify: temporary indexes that CheckIndexRemovable lets go, and automatic ones
// marked lost. An ordinary user index never does.
bool IsDroppable(TCvxRelation& R, TCvxIndexNo IndexNo) {
  TCvxIndexFile* File = R.GetIndexFile(IndexNo);
  if (!File) return false;
  if (File->Kind() == tikTemporary) return CheckIndexRemovable(R, IndexNo) == 0;
  return File->IsAutomatic() && File->IsLost;
}

}  // namespace

// ---------------------------------------------------------------------------
// Limits

int16_t GetMaxIndLevelCount(TCvxRelation& Relation) { return Relation.Level() <= 3 ? 10 : 256; }
int32_t GetMaxIndSize(TCvxRelation& Relation) { return Relation.Level() <= 3 ? 512 : 32767; }
int32_t GetMaxIndexExpressionLength(TCvxRelation& Relation) { return Relation.Level() <= 3 ? 40 : 255; }

// Memo and blob fields hold a block number in the record and not their contents, so the record has
// nothing to sort by.
bool CanIndexColumnType(TCvxColumnType ColumnType) {
  return ColumnType != ctMemo && ColumnType != ctBlob && ColumnType != ctRelation && ColumnType != ctWideMemo;
}

// ---------------------------------------------------------------------------
// Definitions

int16_t CalcIndexDefinition(TCvxRelation& Relation, const std::u16string& IndexSpecification, bool Unique,
                            std::unique_ptr<TCvxSortDef>& IndexDef) {
  // Emptied first and filled only on success, so after a failure the caller holds no definition at
  // all.
  IndexDef.reset();
  const bool Calculated = !IndexSpecification.empty() && IndexSpecification.front() == u'(';
  if (Calculated && (IndexSpecification.size() < 2 || IndexSpecification.back() != u')'))
    return Record(Relation, kErrInvalidSpecification, TkqFormatArgs{IndexSpecification});
  // Outer brackets mark an expression and are stripped: "(A + B)" is resolved as the calculation
  // "A + B", while "A,B" stays a column list.
  const std::u16string Source =
      Calculated ? IndexSpecification.substr(1, IndexSpecification.size() - 2) : IndexSpecification;
  auto Def = std::make_unique<TCvxSortDef>(std::u16string(), Source, Unique, Calculated);
  const int16_t Result = CalcIndexDefinition(Relation, *Def);
  if (Result < 0) return Result;
  IndexDef = std::move(Def);
  return Result;
}

int16_t CalcIndexDefinition(TCvxRelation& Relation, TCvxSortDef& IndexDef) {
  if (IndexDef.Source().empty()) return Record(Relation, kErrInvalidSpecification, TkqFormatArgs{u""});
  return IndexDef.IsCalculated ? ResolveCalculated(Relation, IndexDef) : ResolveColumns(Relation, IndexDef);
}

bool CheckIndexDefinition(TCvxRelation& Relation, const TCvxSortDef& IndexDefinition) {
  const TCvxSortDef& Def = IndexDefinition;
  if (Def.IsCalculated) {
    const TCvxCalculation* Calculation = Def.Calculation();
    const CvxData::TCvxDataType* Type = Calculation ? Calculation->ResultType() : nullptr;
    const TCvxSortLevel& L = Def.Items[0];
    // The stored level must equal what the calculation yields for this table now. A type or size
    // that has changed since would make new keys differ in layout from those in the file.
    if (!Type || L.ColumnType != Type->ColumnType() || L.FieldNo != 0 || L.Size != Type->DataSize()) {
      Record(Relation, kErrInvalidSpecification, TkqFormatArgs{Def.Name()});
      return false;
    }
  } else {
    if (Def.IsVarSize && Relation.Level() < 6) {
      Record(Relation, kErrLevelFeature, TkqFormatArgs{Def.Name(), u"Variable size"});
      return false;
    }
    for (int k = 0; k < Def.LevelCount; ++k)
      if (!CheckLevel(Relation, Def, k)) return false;
  }
  const int32_t Size = CalcIndexInfoSize(Def, Relation.Level());
  // The size includes 4 bytes that do not count as key here, so a size of 4 is refused and 5 is
  // the smallest accepted. The upper limit is 512 up to level 3 and 32767 above.
  if (Size - 4 > 0 && Size <= GetMaxIndSize(Relation)) return true;
  Record(Relation, kErrIndexTooLarge, TkqFormatArgs{CalcIndexSpecification(Relation, Def, true, false, 2, false)});
  return false;
}

std::u16string CalcIndexSpecification(TCvxRelation& Relation, const TCvxSortDef& IndexDef, bool Readable,
                                      bool FieldNumbers, int16_t WithSize, bool Reverse) {
  return IndexDef.CalcSpecification(Relation.ColumnDefs(), Readable, FieldNumbers, WithSize, Reverse);
}

std::u16string GetIndexSpecification(TCvxRelation& Relation, TCvxIndexNo IndexNo, bool Readable, bool FieldNumbers,
                                     int16_t WithSize, bool Reverse) {
  // Opens the index when necessary, since the definition is taken from its file object. An index
  // that cannot be opened gives an empty text.
  if (!CheckIndexOpen(Relation, IndexNo, true)) return std::u16string();
  return CalcIndexSpecification(Relation, *Relation.GetIndexFile(IndexNo)->IndexDef(), Readable, FieldNumbers, WithSize,
                                Reverse);
}

// A calculated key carries a null indicator exactly at level 6, so a type
// kept there is its nullable variant. Memo results and strings without a
// bound have no key layout of their own and are forced like long strings.
bool AdjustCalcIndexType(TCvxRelation& Relation, TCvxCalculation& Calculation) {
  const CvxData::TCvxDataType* Type = Calculation.ResultType();
  if (!Type) return false;
  const int16_t Level = Relation.Level();
  const bool Level6 = Level >= 6;
  const TCvxColumnType Code = Type->ColumnType();
  // Text bounded to 1 to 256 bytes keeps its own size from level 6 on. A size of 257, an unbounded
  // text or a memo is forced to the lengths 255 or 127 below.
  const bool KeptText = Level6 && IsTextType(Code) && Type->DataSize() > 0 && Type->DataSize() < 257;
  auto Force = [&](const CvxData::TCvxDataType* Forced) { Calculation.ForceResultType(Forced); };
  switch (Code) {
    case ctString:
    case ctMemo:
      Force(KeptText ? Type->GetNullableType(true)
                     : CvxData::TCvxDataType::GetStringType(ctString, Level6, 255, u"", Level));
      return true;
    case ctWideString:
    case ctWideMemo:
      Force(KeptText ? Type->GetNullableType(true)
                     : CvxData::TCvxDataType::GetStringType(ctWideString, Level6, 127, u"", Level));
      return true;
    case ctFloat:
      Force(CvxData::TCvxDataType::GetDataType(ctFloat, Level6, Level));
      return true;
    case ctByte:
    case ctLongInt:
    case ctInt64:
      // Below level 6 all three whole number types become ctInt64, so a ctByte result is keyed as
      // a 64-bit number there.
      Force(Level6 ? Type->GetNullableType(true) : CvxData::TCvxDataType::GetDataType(ctInt64, false, Level));
      return true;
    default:
      // ResolveCalculated reports this as an invalid specification.
      return false;
  }
}

// Leaves the calculation prepared on return, unlike ResolveCalculated. Engine errors pass through,
// so callers that answer with codes have to catch them.
void PrepareIndexCalculation(TCvxRelation& Relation, TCvxSortDef& IndexDef) {
  TCvxCalculation* Calculation = IndexDef.Calculation();
  if (!Calculation) return;
  Calculation->Prepare(Relation.RltnIdx(), 0);
  AdjustCalcIndexType(Relation, *Calculation);
}

// Supplies the engine's own definition for -2 (the id index), -1 (the record id) and 1 to 9 (the
// link columns). Other numbers, -3 for the primary index among them, and indexes the table has no
// column for give null.
std::unique_ptr<TCvxSortDef> CreateSysIndexDef(TCvxRelation& Relation, int16_t SysIndexNo) {
  std::unique_ptr<TCvxSortDef> Def;
  if (SysIndexNo == -2) {
    const std::u16string Spec = Relation.IdIndexExpression();
    if (!Spec.empty()) CalcIndexDefinition(Relation, Spec, Relation.IdUnique(), Def);
  } else if (SysIndexNo == -1 && Relation.RecordIdFieldNo() > 0) {
    Def = std::make_unique<TCvxSortDef>(CalcSysIndexName(Relation, -1));
    Def->LevelCount = 1;
    Def->Items[0] = TCvxSortLevel{static_cast<int8_t>(ctRecordId), 0, Relation.RecordIdFieldNo(), 4, false, 0};
  } else if (SysIndexNo >= 1 && SysIndexNo <= 9) {
    int Found = 0;
    for (int16_t No = 1; No <= Relation.ColumnCount() && !Def; ++No) {
      const TCvxColumnDef* C = Relation.GetColumnDef(No);
      // Found grows only for link columns without the unique id option, because the tests before
      // it end the condition early. With the columns link, string, link, number 2 therefore picks
      // column 3.
      if (C->ColumnType() != ctLink || (C->Options & CVX_COL_UNIQUE_ID_INFO) != 0 || ++Found != SysIndexNo) continue;
      Def = std::make_unique<TCvxSortDef>(CalcSysIndexName(Relation, SysIndexNo));
      Def->LevelCount = 1;
      Def->Items[0] = TCvxSortLevel{static_cast<int8_t>(ctLink), 0, No, 4, false, 0};
    }
  }
  if (Def) {
    // A definition resolved from the id expression arrives without a name; the other two branches
    // have set theirs.
    if (Def->Name().empty()) Def->SetName(CalcSysIndexName(Relation, SysIndexNo));
    Def->SetSize(CalcIndexInfoSize(*Def, Relation.Level()));
  }
  return Def;
}

// ---------------------------------------------------------------------------
// Names and kinds

TCvxIndexKind GetIndexKind(TCvxRelation& Relation, const std::u16string& IndexName) {
  const std::u16string Ext = ExtensionOf(IndexName);
  if (Relation.Level() >= 4) {
    if (!Ext.empty()) return tikUser;
    if (StartsWithNoCase(IndexName, u"sys_")) {
      // "Inr" must be tested before the "In" prefix. "sys_In3" is then tikAdl, while "sys_In0" and
      // "sys_Invoice" have no positive number after "In" and count as tikConstraint.
      const std::u16string_view Rest = std::u16string_view(IndexName).substr(4);
      if (SameName(Rest, u"Id") || SameName(Rest, u"Inr")) return tikAdl;
      if (StartsWithNoCase(Rest, u"In") && IsPositiveNumber(Rest.substr(2))) return tikAdl;
      return tikConstraint;
    }
    // This comparison minds upper and lower case, unlike those above: "tmp001" is temporary,
    // "Tmp001" is a user index.
    return IndexName.compare(0, 3, u"tmp") == 0 ? tikTemporary : tikUser;
  }
  if (Ext.empty() || SameName(Ext, CvxFileExt(TCvxFileKind::Index, 5)) ||
      SameName(Ext, CvxFileExt(TCvxFileKind::TemporaryIndex, 3)))
    return tikUser;
  // Matches the names CalcTempIndexName makes below level 4, such as an extension of ".$07".
  if (Ext.size() == 4 && Ext[1] == u'$') return tikTemporary;
  if (SameName(Ext, u".inr") || SameName(Ext, u".id")) return tikAdl;
  if (Ext.size() == 4 && SameName(Ext.substr(0, 3), u".in") && IsDigit1To9(Ext[3])) return tikAdl;
  return tikUnknown;
}

// From level 4 the file name is made of the table's and the index's name. Below that, an index
// name with an extension already is the file name, and one without gets the index extension, or
// the temporary one when the table's name starts with "~".
std::u16string TCvxRelation::CalcIndexFileName(const std::u16string& IndexName) {
  const std::u16string Dir = GetDirectory(GetIndexKind(*this, IndexName));
  if (Level() >= 4) return Dir + CvxTablePartFileName(Name(), IndexName, CvxFileExt(TCvxFileKind::Index, Level()));
  if (!ExtensionOf(IndexName).empty()) return Dir + IndexName;
  const bool Temporary = Name().compare(0, 1, u"~") == 0;
  return Dir + IndexName + CvxFileExt(Temporary ? TCvxFileKind::TemporaryIndex : TCvxFileKind::Index, Level());
}

// Below level 4 the system indexes differ by extension only: for a table file "orders", number 2
// gives "orders.in2" and -3 the bare "orders". From level 4 the same numbers give "sys_In2" and
// "sys_Primary". Numbers without a system index give an empty name.
std::u16string CalcSysIndexName(TCvxRelation& Relation, int16_t SysIndexNo) {
  const bool Named = Relation.Level() >= 4;
  const std::u16string Base = Named ? std::u16string() : SysIndexBaseName(Relation);
  switch (SysIndexNo) {
    case -3:
      return Named ? u"sys_Primary" : Base;
    case -2:
      return Named ? u"sys_Id" : Base + u".id";
    case -1:
      return Named ? u"sys_Inr" : Base + u".inr";
    default:
      if (SysIndexNo < 1 || SysIndexNo > 9) return std::u16string();
      return (Named ? u"sys_In" : Base + u".in") + std::u16string(1, static_cast<char16_t>(u'0' + SysIndexNo));
  }
}

std::u16string CalcTempIndexName(TCvxRelation& Relation, int32_t Number) {
  // Number 7 becomes "tmp007" here and ".$07" after the table's name below. CreateTempIndex stops
  // at 99, which keeps the older form at two digits.
  if (Relation.Level() >= 4) return kqFormat(u"tmp%.3d", {Number});
  return kqFormat(u"%s.$%.2d", {Relation.StdName(), Number});
}

// The way back from CalcSysIndexName, except that below level 4 the primary index has no extension
// to be known by and is not recognised.
int16_t SysIndexNoOfName(TCvxRelation& Relation, const std::u16string& IndexName) {
  if (Relation.Level() >= 4) {
    if (SameName(IndexName, u"sys_Primary")) return -3;
    if (SameName(IndexName, u"sys_Id")) return -2;
    if (SameName(IndexName, u"sys_Inr")) return -1;
    if (IndexName.size() == 7 && StartsWithNoCase(IndexName, u"sys_In") && IsDigit1To9(IndexName[6]))
      return static_cast<int16_t>(IndexName[6] - u'0');
    return -CVX_INTERNAL_EXCEPTION;
  }
  const std::u16string Ext = ExtensionOf(IndexName);
  if (SameName(Ext, u".id")) return -2;
  if (SameName(Ext, u".inr")) return -1;
  if (Ext.size() == 4 && SameName(Ext.substr(0, 3), u".in") && IsDigit1To9(Ext[3]))
    return static_cast<int16_t>(Ext[3] - u'0');
  return -CVX_INTERNAL_EXCEPTION;
}

int32_t TempIndexNoOfName(TCvxRelation& Relation, const std::u16string& IndexName) {
  // Skips "tmp" or ".$" and reads the digits behind it, so "tmp007" and "x.$07" both give 7. The
  // minimum keeps the start inside a short name, where substr would throw; a name without digits
  // gives 0.
  const std::u16string Digits =
      Relation.Level() >= 4 ? IndexName.substr(std::min<size_t>(3, IndexName.size()), 3)
                            : ExtensionOf(IndexName).substr(std::min<size_t>(2, ExtensionOf(IndexName).size()), 2);
  int64_t Number = 0;
  return TryStrToBigInt(Digits, Number) ? static_cast<int32_t>(Number) : 0;
}

// System names are answered from the numbers the relation keeps, other names by a search through
// the slots. A system index the table lacks has a negative number and ends as not found, like an
// unknown name.
int16_t GetIndexNo(TCvxRelation& Relation, const std::u16string& IndexName) {
  int16_t Found = -1;
  if (Relation.Level() >= 4 && SameName(IndexName, CalcSysIndexName(Relation, -3))) {
    Found = Relation.PrimIndexNo();
  } else if (SameName(IndexName, CalcSysIndexName(Relation, -2))) {
    Found = Relation.IdIndexNo();
  } else if (SameName(IndexName, CalcSysIndexName(Relation, -1))) {
    Found = Relation.InrIndexNo();
  } else {
    std::u16string Name = IndexName;
    // Up to level 3 a name may be given without its extension; it is completed before it is
    // compared with the registered names.
    if (Relation.Level() <= 3 && ExtensionOf(Name).empty()) Name += CvxFileExt(TCvxFileKind::Index, 3);
    for (int16_t No = Relation.FirstIndexNo(); No <= Relation.LastIndexNo() && Found < 0; ++No) {
      const TCvxIndexFile* File = Relation.GetIndexFile(static_cast<TCvxIndexNo>(No));
      if (File && File->IsSameName(Name)) Found = No;
    }
  }
  if (Found < 0) return Record(Relation, kErrIndexNotFound, TkqFormatArgs{IndexName});
  return Found;
}

int16_t FindFreeIndexSlot(TCvxRelation& Relation) {
  // That is 50 slots from level 4 and 15 below.
  const int16_t Last = Relation.Level() >= 4 ? 49 : 14;
  for (int16_t No = 0; No <= Last; ++No)
    if (!Relation.GetIndexFile(static_cast<TCvxIndexNo>(No))) return No;
  return NO_FREE_INDEX_SLOT;
}

// ---------------------------------------------------------------------------
// Opening

bool CheckIndexOpen(TCvxRelation& Relation, TCvxIndexNo IndexNo, bool /*CheckSize*/) {
  TCvxIndexFile* File = Relation.GetIndexFile(IndexNo);
  // An open file is the usual answer, found by one lookup (every index step
  // asks several times).
  if (File && File->IsOpen) return true;
  if (File) OpenIndex(Relation, IndexNo);
  // Looked up anew after OpenIndex, and the answer follows the state of the file, not the result
  // of that call.
  File = Relation.GetIndexFile(IndexNo);
  return File && File->IsOpen;
}

void CheckIndexOpen(TCvxRelation& Relation, TCvxIndexNo IndexNo) {
  if (!CheckIndexOpen(Relation, IndexNo, true)) throw TCvxRelation::RaiseEngineError(CVX_INTERNAL_EXCEPTION);
}

TCvxLongIndexInfo* TCvxRelation::GetIndexWorkInfo(TCvxSortNo AccessId, int32_t WorkInfoIndex) {
  // Refuses the numbers FindIndex uses for something other than a slot: -1 for no index and 100
  // for the native order.
  if (AccessId < 0 || AccessId > 50) throw RaiseEngineError(CVX_INTERNAL_EXCEPTION);
  const TCvxIndexNo IndexNo = static_cast<TCvxIndexNo>(AccessId);
  CheckIndexOpen(*this, IndexNo);
  return GetIndexFile(IndexNo)->GetWorkInfo(WorkInfoIndex);
}

// A rebuilt file is closed by its build and is opened once more here, so the
// caller finds it open.
int16_t OpenIndex(TCvxRelation& Relation, TCvxIndexNo IndexNo) {
  TCvxIndexFile* File = Relation.GetIndexFile(IndexNo);
  if (!File) return Record(Relation, kErrIndexNotFound, TkqFormatArgs{kqFormat(u"Index#%d", {IndexNo})});
  try {
    int16_t Result = OpenAndCheck(Relation, *File);
    if (Result < 0 && NeedsRebuild(*File, Result)) {
      Result = RebuildAutomatic(Relation, IndexNo, *File, Result);
      if (Result >= 0) {
        // CheckOpenedFile may have set the mark before the rebuild, and OpenFile refuses a file
        // that bears it. The second opening is not followed by another rebuild, so a file that
        // fails again cannot cause a loop.
        File->IsLost = false;
        Result = OpenAndCheck(Relation, *File);
      }
    }
    return Result < 0 ? Result : 0;
  } catch (const ECvxEngine& E) {
    File->Close(false);
    File->IsOpen = false;
    // An engine error raised while opening counts against the file, in contrast to the lack of
    // memory below, so later calls are refused without reading it again.
    File->IsLost = true;
    return Relation.Services()->SetLastError(E);
  } catch (const std::bad_alloc&) {
    // The file was not judged: it opens at the next call.
    File->Close(false);
    File->IsOpen = false;
    return Record(Relation, kErrNoMemory, TkqFormatArgs{});
  }
}

// ---------------------------------------------------------------------------
// Creating and building

int16_t CreateIndex(TCvxRelation& Relation, const std::u16string& IndexName, const std::u16string& Specification,
                    bool Unique, int32_t Capacity, const TCvxProgressFunc& ProgFun) {
  std::unique_ptr<TCvxSortDef> Def;
  const int16_t Defined = CalcIndexDefinition(Relation, Specification, Unique, Def);
  if (Defined < 0) return Defined;
  // The name has to be set before the other overload runs, because it takes the new index's name
  // from the definition.
  Def->SetName(IndexName);
  return CreateIndex(Relation, *Def, Capacity, ProgFun);
}

// Both limits are tested before NewIndex is called, so a definition that is too large creates
// nothing.
int16_t CreateIndex(TCvxRelation& Relation, TCvxSortDef& IndexDef, int32_t Capacity, const TCvxProgressFunc& ProgFun) {
  if (IndexDef.LevelCount > GetMaxIndLevelCount(Relation))
    return Record(Relation, kErrTooManyLevels,
                  TkqFormatArgs{CalcIndexSpecification(Relation, IndexDef, true, false, 2, false)});
  if (CalcIndexInfoSize(IndexDef, Relation.Level()) > GetMaxIndSize(Relation))
    return Record(Relation, kErrIndexTooLarge,
                  TkqFormatArgs{CalcIndexSpecification(Relation, IndexDef, true, false, 2, false)});
  return Relation.NewIndex(IndexDef.Name(), &IndexDef, Capacity, ProgFun);
}

// Tries the numbers 1 to 99 until the answer is something other than a taken name; success and any
// other failure both end the loop. The definition is freed on return, so NewIndex must not keep
// the pointer.
int16_t CreateTempIndex(TCvxRelation& Relation, std::unique_ptr<TCvxSortDef> IndexDef) {
  int16_t Result = -kErrIndexFileExists;
  for (int32_t Number = 1; Number <= 99; ++Number) {
    Result = Relation.NewIndex(CalcTempIndexName(Relation, Number), IndexDef.get(), Relation.GetCapacity(), nullptr);
    if (Result != -kErrIndexFileExists && Result != -kErrIndexAlreadyOpen) break;
  }
  return Result;
}

// Empties or recreates the file, then lets BulkInsert draw the keys of all records in sorted
// batches. The file is closed at the end, so a caller that wants to use the index must open it
// again.
int16_t ErzeugeIndexFile(TCvxRelation& Relation, TCvxIndexNo IndexNo, int32_t Capacity, bool Repair,
                         const TCvxProgressFunc& ProgFun) {
  TCvxIndexFile* File = Relation.GetIndexFile(IndexNo);
  if (!File) return -CVX_INTERNAL_EXCEPTION;
  // Other sessions read the index under their read locks: the file is
  // emptied and built under the write lock, whose end moves the lock file's
  // change count, so that they drop what they hold of the file at their next
  // lock.
  const TRelationLock Lock(Relation, TRelationLock::lkWriteInRead);
  if (!Lock.Held()) return Lock.Result();
  if (!Repair) {
    if (Capacity < 1) Capacity = Relation.GetCapacity();
    const int16_t Created =
        File->NewStorage(static_cast<uint16_t>(Relation.Level()), File->CalcPageSizeForCapacity(Capacity));
    if (Created < 0) return Created;
    if (!CheckIndexDefinition(Relation, *File->IndexDef())) return -CVX_INTERNAL_EXCEPTION;
  } else {
    // A repair works on the existing file and so needs it open, whereas the other branch starts
    // with new storage and checks the definition against the table.
    if (!CheckIndexOpen(Relation, IndexNo, false)) return -CVX_INTERNAL_EXCEPTION;
    File->Clear_Index();
  }
  TBulkInsertInfo Info;
  Info.IndexNo = IndexNo;
  Info.Sorter = std::make_unique<TCvxSorter>(nullptr);
  Info.Sorter->InitSort();
  Info.Sorter->InitSortVar(File->IndexDef());
  const int16_t Result = File->BulkInsert(
      &Info, Relation.RecordCount(),
      [&Relation](void* Param, void* Item, uint16_t& ItemSize, bool& Ordered) {
        return GetBulkIndexItem(Relation, Param, Item, ItemSize, Ordered);
      },
      ProgFun);
  Info.Sorter->ExitSort();
  // Flushed and closed even after a failed insertion, while the lock is still held. The
  // insertion's error takes precedence over that of the flush.
  const int16_t Flushed = File->Flush();
  File->Close(true);
  return Result < 0 ? Result : Flushed;
}

int16_t BuildAutomaticIndexFile(TCvxRelation& Relation, TCvxIndexNo IndexNo) {
  TCvxIndexFile* File = Relation.GetIndexFile(IndexNo);
  if (!File) return -CVX_INTERNAL_EXCEPTION;
  // The build's lock first: a lock refused, or one whose take raises, began
  // nothing, and the file stays as it is for the next call.
  std::optional<TRelationLock> Lock;
  int16_t Built = 0;
  try {
    Lock.emplace(Relation, TRelationLock::lkWriteInRead);
    // ErzeugeIndexFile takes a lock of the same kind inside this one; holding this one first lets
    // the code below tell a refused lock from a failed build.
    Built = Lock->Held() ? ErzeugeIndexFile(Relation, IndexNo, Relation.GetCapacity(), false, nullptr) : Lock->Result();
  } catch (const ECvxEngine& E) {
    Built = Relation.Services()->SetLastError(E);
  }
  if (!Lock || !Lock->Held()) {
    // Nothing was built, but clearing the mark lets the next OpenIndex try the file again instead
    // of refusing it.
    File->IsLost = false;
    return Built;
  }
  if (Built < 0) {
    // The build may have raised before its own Close, and the file must be closed before it can be
    // removed.
    File->Close(false);
    File->IsLost = !RemoveBegunFile(Relation, *File);
  }
  return Built;
}

// A batch goes on after the last record read into the one before: record
// numbers may have gaps (deleted records of a B+ tree file), so the count
// of items delivered says nothing about where the records stand.
bool GetBulkIndexItem(TCvxRelation& Relation, void* Param, void* Item, uint16_t& ItemSize, bool& Ordered) {
  // Called once per key. An empty sorter is filled with the next batch of records and sorted;
  // after that each call takes one key out of it.
  auto& Info = *static_cast<TBulkInsertInfo*>(Param);
  TCvxSorter& Sorter = *Info.Sorter;
  if (Sorter.SortEmpty()) {
    TCvxIndexFile* File = Relation.GetIndexFile(static_cast<TCvxIndexNo>(Info.IndexNo));
    TCvxSortDef& Def = *File->IndexDef();
    Sorter.ClearSort();
    Sorter.InitSortVar(&Def);
    TCvxLongIndexInfo& Work = *File->GetWorkInfo(0);
    int64_t KeyBytes = 0;
    // A LastRecNo of 0 means that nothing was read yet. The size is tested before each record, so
    // a batch can exceed the limit by part of one key: with keys of 100 bytes it ends after 419431
    // records.
    for (int32_t RecNo = Info.LastRecNo == 0 ? Relation.GetFirstRecordNo() : Relation.GetNextRecordNo(Info.LastRecNo);
         RecNo > 0 && KeyBytes < kBatchKeyBytes; RecNo = Relation.GetNextRecordNo(RecNo)) {
      Info.LastRecNo = RecNo;
      const int16_t Read = Relation.ReadRecord(RecNo, Relation.RecBuffer());
      if (Read != 0) throw TCvxRelation::RaiseEngineError(static_cast<int16_t>(std::abs(Read)), {Relation.Name()});
      const int16_t Length = CalcIndexInfo(Relation, Relation.RecBuffer(), Def, RecNo, Work);
      if (Length < 0) throw TCvxRelation::RaiseEngineError(CVX_INTERNAL_EXCEPTION);
      // The length answered by CalcIndexInfo leaves out 4 bytes of the work record that have to
      // travel with the key through the sort.
      Sorter.ToSort(&Work, static_cast<int16_t>(Length + 4));
      KeyBytes += Length;
    }
    Sorter.SortStart(SortKeyOrder(Relation), 0);
    // Batches are sorted singly, so the first key of a later batch may belong before keys already
    // delivered. Only the very first key, and those that follow within a batch, are reported as in
    // order.
    Ordered = Info.RecNo == 0;
  } else {
    Ordered = true;
  }
  // Still empty after a refill means that no record is left, which ends the bulk insertion.
  if (Sorter.SortEmpty()) return false;
  ItemSize = static_cast<uint16_t>(Sorter.FromSort(Item));
  ++Info.RecNo;
  return true;
}

// ---------------------------------------------------------------------------
// Finding

TCvxSortNo TCvxRelation::FindIndex(const TCvxSortDef& IndexDef, TCvxIndexFindOptions Options, bool& Reverse) {
  // Considers the native order alone, and only when tifoIncludeSpecial is given. The answer 100
  // lies outside the slot numbers, so it cannot be mistaken for an index.
  Reverse = false;
  if ((Options & tifoIncludeSpecial) == 0) return -1;
  const TCvxSortDef* Native = GetNativeSortDef();
  if (Native && Native->Covers(IndexDef, (Options & tifoNoReverse) == 0, Reverse)) return 100;
  // Covers may have changed the flag before it failed.
  Reverse = false;
  return -1;
}

TCvxSortNo FindIndex(TCvxRelation& Relation, const TCvxSortDef& IndexDef, TCvxIndexFindOptions Options) {
  // The direction is dropped here, so a caller of this form that depends on it should pass
  // tifoNoReverse.
  bool Reverse = false;
  return Relation.FindIndex(IndexDef, Options, Reverse);
}

int16_t FindIndex(TCvxRelation& Relation, const std::u16string& SortOrder, TCvxIndexFindOptions Options, bool /*Check*/,
                  bool& Reverse) {
  Reverse = false;
  std::unique_ptr<TCvxSortDef> Def;
  const int16_t Defined = CalcIndexDefinition(Relation, SortOrder, false, Def);
  if (Defined < 0) return Defined;
  try {
    // Necessary because resolving the sort order left the calculation unprepared.
    if (Def->IsCalculated) PrepareIndexCalculation(Relation, *Def);
  } catch (const ECvxEngine& E) {
    return Relation.Services()->SetLastError(E);
  }
  const TCvxSortNo Found = Relation.FindIndex(*Def, Options, Reverse);
  return Found == -1 ? -kErrNoSuitableIndex : Found;
}

TCvxSortNo FindIndex(TCvxRelation& Relation, const std::u16string& SortOrder, TCvxIndexFindOptions Options,
                     bool& Reverse) {
  const int16_t Found = FindIndex(Relation, SortOrder, Options, false, Reverse);
  // Folds every failure into -1, an invalid sort order as well as the absence of an index.
  return Found < 0 ? -1 : Found;
}

TCvxSortNo FindIndex(TCvxRelation& Relation, const std::u16string& SortOrder, TCvxIndexFindOptions Options) {
  bool Reverse = false;
  return FindIndex(Relation, SortOrder, Options, Reverse);
}

// ---------------------------------------------------------------------------
// Dropping

int16_t CheckIndexRemovable(TCvxRelation& Relation, TCvxIndexNo IndexNo) {
  // The codes are answered without being recorded, so a mere probe such as IsDroppable leaves the
  // last error as it was.
  const TCvxIndexFile* File = Relation.GetIndexFile(IndexNo);
  if (!File) return -kErrIndexNotFound;
  if (File->IsAutomatic()) return -kErrNoPermission;
  // Temporary indexes can go without the right to change indexes.
  if (File->Kind() != tikTemporary && (Relation.Rights() & kRightIndexes) == 0) return -kErrNoPermission;
  if (!Relation.Active()) return 0;
  bool Allowed = true;
  // All accessors are asked, and Allowed is handed from one to the next; a single objection has to
  // survive the rest of the round.
  for (int32_t i = 0; i < Relation.GetCountAccessors(); ++i) Relation.GetAccessor(i)->CanRemoveIndex(IndexNo, Allowed);
  return Allowed ? 0 : -kErrIndexInUse;
}

// Relaxed order makes the count itself atomic but orders no other memory, so the slots it tells of
// need their own synchronisation.
uint64_t IndexSlotEditCount() { return GIndexSlotEdits.load(std::memory_order_relaxed); }

void NoteIndexSlotEdit() { GIndexSlotEdits.fetch_add(1, std::memory_order_relaxed); }

// The file goes before the slot: a file that another handle holds open
// cannot be deleted, and its index then stays rather than leave behind a
// file no index owns, which would refuse an index made under its name.
bool DeleteIndexFile(TCvxRelation& Relation, TCvxIndexNo IndexNo) {
  TCvxIndexFile* File = Relation.GetIndexFile(IndexNo);
  // An empty slot counts as success, since there is nothing to delete.
  if (!File) return true;
  TkqFileSystem* FileSystem = Relation.GetIndexFileSystem(File->Kind());
  const std::u16string FileName = File->FileName();
  if (File->IsOpen) {
    File->Undo();
    File->Close(false);
  }
  // A file that does not exist is no obstacle, and the slot is still cleared. When deletion fails,
  // the index keeps its slot but has been closed.
  if (FileSystem && FileSystem->FileExists(FileName) && !FileSystem->DeleteFile(FileName)) return false;
  NoteIndexSlotEdit();
  Relation.RemoveInd(IndexNo);
  return true;
}

bool DropTemporaryIndexes(TCvxRelation& Relation) {
  bool Any = false;
  // A first look without exclusive access, so that a table with nothing to drop is not claimed for
  // it.
  for (int16_t No = Relation.FirstIndexNo(); No <= Relation.LastIndexNo() && !Any; ++No)
    Any = IsDroppable(Relation, static_cast<TCvxIndexNo>(No));
  if (!Any || Relation.BeginExclusive() < 0) return false;
  bool Dropped = false;
  // Each index is judged again now that access is exclusive, as things may have changed since the
  // first look. The walk uses fixed numbers and does not depend on LastIndexNo while slots are
  // being emptied.
  for (int16_t No = 50; No >= 0; --No) {
    const TCvxIndexNo IndexNo = static_cast<TCvxIndexNo>(No);
    if (!IsDroppable(Relation, IndexNo) || !DeleteIndexFile(Relation, IndexNo)) continue;
    Relation.IndexRemoved(IndexNo);
    Dropped = true;
  }
  Relation.EndExclusive();
  return Dropped;
}

// ---------------------------------------------------------------------------
// Registering

int16_t MakeIndexFile(TCvxRelation& Relation, const std::u16string& IndexName, const TCvxSortDef* IndexDef,
                      const std::function<std::unique_ptr<TCvxClientStorage>(TCvxIndexKind Kind)>& MakeStorage,
                      std::unique_ptr<TCvxIndexFile>& File) {
  TCvxServices& Services = *Relation.Services();
  std::unique_ptr<TCvxSortDef> Copy;
  if (IndexDef) {
    // Works on a copy, so adapting a calculated level to this table leaves the caller's definition
    // unchanged. A null IndexDef is allowed and gives a file object without a definition.
    Copy = std::make_unique<TCvxSortDef>(*IndexDef);
    try {
      if (Copy->IsCalculated) {
        PrepareIndexCalculation(Relation, *Copy);
        const CvxData::TCvxDataType* Result = Copy->Calculation()->ResultType();
        // Derived again from the prepared calculation, because the forced result type depends on
        // this table's level.
        Copy->Items[0] = TCvxSortLevel{static_cast<int8_t>(Result->ColumnType()), 0, 0, Result->DataSize(), false, 0};
      }
    } catch (const ECvxEngine& E) {
      return Services.SetLastError(E);
    }
    Copy->SetSize(CalcIndexInfoSize(*Copy, Relation.Level()));
  }
  // The slot is only looked up here; the caller must put File into it before asking for another,
  // or the same number comes out twice. Failures up to this point leave File untouched.
  const int16_t Slot = FindFreeIndexSlot(Relation);
  if (Slot == NO_FREE_INDEX_SLOT) return Services.SetLastError(67, TkqFormatArgs{});
  const TCvxIndexKind Kind = GetIndexKind(Relation, IndexName);
  File = std::make_unique<TCvxIndexFile>(Services, static_cast<uint16_t>(Relation.Level()), MakeStorage(Kind));
  File->SetName(IndexName);
  File->SetKind(Kind);
  File->SetFileName(Relation.CalcIndexFileName(IndexName));
  File->SetCompareFunction(IndexFileKeyOrder(Relation));
  File->SetRecordNoTies(true);
  // The handler holds Services by reference, so the file object must not outlive them.
  File->SetOnError([&Services](int16_t Code, const TkqFormatArgs& Args) { return Services.SetLastError(Code, Args); });
  if (Copy) File->SetIndexDefinition(std::move(Copy));
  NoteIndexSlotEdit();
  return Slot;
}
