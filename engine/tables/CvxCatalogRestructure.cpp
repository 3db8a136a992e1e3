// The catalog's operations on whole tables and on the whole database:
// restructuring a table by building a new one and copying its rows, copying
// rows between relations, cloning a structure, renaming, backing up,
// compacting a single-file database and checking tables.
//
// A restructure never leaves a table half replaced: the new table is built
// complete under a "~" name; then a replacement journal beside the table's
// lock file names every file to delete and every file to rename, and only
// then are the old files replaced. Whoever opens the table next while a
// journal is there finishes the replacement first, so a kill at any moment
// leaves one complete table under the old name.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/CvxData.h"
#include "engine/foundation/CvxUtils.h"
#include "engine/foundation/kqDelCompat.h"
#include "engine/foundation/kqStrUtils.h"
#include "engine/foundation/CvpScanner.h"
#include "engine/storage/kqCompoundFile.h"
#include "engine/storage/kqCompoundFormat.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxCatalog.h"
#include "engine/tables/CvxCatalogImpl.h"
#include "engine/tables/CvxFullText.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationLocks.h"
#include "platform/os/OsDir.h"
#include "platform/os/OsFile.h"
#include "platform/os/OsTime.h"
#include "platform/os/RtlException.h"
#include "platform/rtl/Unicode.h"

using namespace CvxCatalogImpl;

namespace {

constexpr uint16_t kRestructureRights = tarAppend | tarEdit | tarIndex;
constexpr int32_t kFlushEvery = 100;
constexpr int32_t kCopyBlock = 65536;
constexpr int16_t kEngineFailure = -100;
constexpr char16_t kJournalExt[] = u".cvxj";
// How long a replacement waits for files that another user holds open.
constexpr int32_t kReplaceAttempts = 50;
constexpr uint32_t kReplaceWaitMs = 20;

std::u16string BaseNameOf(const std::u16string& Path) { return ExtractFileBaseName(Path); }

// Notifications of a relation switched off for the guard's life.
class TQuiet {
 public:
  explicit TQuiet(TCvxRelation& R) : FRelation(R) { R.EnableNotifications(false); }
  ~TQuiet() { FRelation.EnableNotifications(true); }
  TQuiet(const TQuiet&) = delete;
  TQuiet& operator=(const TQuiet&) = delete;

 private:
  TCvxRelation& FRelation;
};

// ---- The replacement journal: "D\t<file>" lines (delete) followed by
// "R\t<from>\t<to>" lines (rename), UTF-8, every path in the table's file
// system. A rename replaces its target, which is never also deleted, and a
// rename whose source is gone is done; so applying a journal again after an
// interruption finishes it without harm.

struct TReplacement {
  std::vector<std::u16string> Deletes;
  std::vector<std::pair<std::u16string, std::u16string>> Renames;
};

std::string EncodeJournal(const TReplacement& J) {
  std::string Text;
  for (const auto& D : J.Deletes) Text += "D\t" + Utf16ToUtf8(D) + "\n";
  for (const auto& [From, To] : J.Renames) Text += "R\t" + Utf16ToUtf8(From) + "\t" + Utf16ToUtf8(To) + "\n";
  return Text;
}

// A journal names files of the database, never a path that climbs out of it.
bool IsDatabasePath(const std::u16string& Path) {
  if (Path.empty() || IsAbsolutePath(Path)) return false;
  for (size_t Pos = 0; Pos <= Path.size();) {
    size_t End = Pos;
    while (End < Path.size() && !IsDelimiter(Path[End])) ++End;
    if (Path.compare(Pos, End - Pos, u"..") == 0) return false;
    Pos = End + 1;
  }
  return true;
}

// False for a text that is not a journal (a damaged one is left alone).
bool DecodeJournal(const std::string& Text, TReplacement& J) {
  size_t Pos = 0;
  while (Pos < Text.size()) {
    const size_t End = Text.find('\n', Pos);
    if (End == std::string::npos) return false;
    const std::string Line = Text.substr(Pos, End - Pos);
    Pos = End + 1;
    if (Line.size() < 3 || Line[1] != '\t') return false;
    const std::string Rest = Line.substr(2);
    if (Line[0] == 'D') {
      J.Deletes.push_back(Utf8ToUtf16(Rest));
      if (!IsDatabasePath(J.Deletes.back())) return false;
    } else if (Line[0] == 'R') {
      const size_t Tab = Rest.find('\t');
      if (Tab == std::string::npos) return false;
      J.Renames.emplace_back(Utf8ToUtf16(Rest.substr(0, Tab)), Utf8ToUtf16(Rest.substr(Tab + 1)));
      if (!IsDatabasePath(J.Renames.back().first) || !IsDatabasePath(J.Renames.back().second)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool WriteWholeFile(TkqFileSystem& Fs, const std::u16string& Name, const std::string& Text) {
  const int32_t Handle = Fs.CreateFile(Name);
  if (!TkqFileSystem::IsValidHandle(Handle)) return false;
  const bool Ok = Fs.FileWrite(Handle, 0, Text.data(), static_cast<int32_t>(Text.size())) ==
                  static_cast<int32_t>(Text.size());
  Fs.CloseFile(Handle);
  return Ok;
}

bool ReadWholeFile(TkqFileSystem& Fs, const std::u16string& Name, std::string& Text) {
  const int32_t Handle = Fs.OpenFile(Name, OS_OPEN_READ | OS_SHARE_DENY_NONE);
  if (!TkqFileSystem::IsValidHandle(Handle)) return false;
  const int64_t Size = Fs.GetFileSize(Handle);
  // A journal names a few dozen files; anything far larger is no journal.
  if (Size < 0 || Size > (1 << 20)) {
    Fs.CloseFile(Handle);
    return false;
  }
  Text.resize(static_cast<size_t>(Size));
  const bool Ok = Fs.FileRead(Handle, 0, Text.data(), static_cast<int32_t>(Size)) == static_cast<int32_t>(Size);
  Fs.CloseFile(Handle);
  return Ok;
}

// The first file that could not be deleted or renamed (another user may
// hold it open), empty when the whole journal is applied.
std::u16string ApplyReplacement(TkqFileSystem& Fs, const TReplacement& J) {
  for (const auto& D : J.Deletes)
    if (Fs.FileExists(D) && !Fs.DeleteFile(D)) return D;
  for (const auto& [From, To] : J.Renames)
    if (Fs.FileExists(From)) {
      if (Fs.FileExists(To) && !Fs.DeleteFile(To)) return To;
      if (!Fs.RenameFile(From, To)) return From;
    }
  return {};
}

// A file of the "~" table under its final name: the part "~Base" at the
// start of its name becomes "Base", and a user index of levels 1 to 3, which
// a "~" table names ".$$i" instead of ".ind", gets its usual extension;
// other files keep their names.
std::u16string FinalFileName(const std::u16string& File, const std::u16string& Base) {
  const std::u16string Dir = DirectoryPart(File);
  const std::u16string Name = FileNamePart(File);
  if (SameText(ExtensionPart(Name), u".$$i")) return Dir + Name.substr(0, Name.size() - 4) + u".ind";
  const std::u16string Temp = u"~" + Base;
  if (Name.size() <= Temp.size() || !SameText(Name.substr(0, Temp.size()), Temp)) return File;
  const char16_t Next = Name[Temp.size()];
  if (Next != u'.' && Next != u'!') return File;
  return Dir + Base + Name.substr(Temp.size());
}

// The level's extension of a table file.
std::u16string TableExtension(int16_t Level, bool RelationTable) {
  if (Level >= 6) return u".cvxt";
  return RelationTable ? u".rel" : u".dat";
}

// Old column names that differ from their new names, over the pairs.
std::vector<std::pair<std::u16string, std::u16string>> ColumnRenames(TCvxRelation& Old,
                                                                     const TCvxColumnDefs* NewColumns,
                                                                     const TCvxTransferVector& Transfer) {
  std::vector<std::pair<std::u16string, std::u16string>> Renames;
  if (!NewColumns) return Renames;
  const int32_t Count = std::clamp<int32_t>(Transfer.Size, 0, TCvxTransferVector::MAX_PAIRS);
  for (int32_t k = 0; k < Count; ++k) {
    const int16_t From = Transfer.FieldNos[0][static_cast<size_t>(k)];
    const int16_t To = Transfer.FieldNos[1][static_cast<size_t>(k)];
    if (From < 1 || From > Old.ColumnCount() || To < 1 || To > NewColumns->Count()) continue;
    const std::u16string& OldName = Old.GetColumnDef(From)->Name;
    const std::u16string& NewName = NewColumns->GetColumnDef(To - 1)->Name;
    if (!SameText(OldName, NewName)) Renames.emplace_back(OldName, NewName);
  }
  return Renames;
}

std::u16string RenameColumns(std::u16string Text,
                             const std::vector<std::pair<std::u16string, std::u16string>>& Renames) {
  for (const auto& [From, To] : Renames) Text = TCvpScanner::ReplaceIdentifier(Text, From, To);
  return Text;
}

// A comma list of column names with the renames applied item by item.
std::u16string RenameFieldList(const std::u16string& Fields,
                               const std::vector<std::pair<std::u16string, std::u16string>>& Renames) {
  std::u16string Result;
  size_t Pos = 0;
  while (Pos <= Fields.size()) {
    size_t End = Fields.find(u',', Pos);
    if (End == std::u16string::npos) End = Fields.size();
    std::u16string Item = Trim(Fields.substr(Pos, End - Pos));
    for (const auto& [From, To] : Renames)
      if (SameText(Item, From)) Item = To;
    Result += (Result.empty() && Pos == 0 ? u"" : u",") + Item;
    Pos = End + 1;
  }
  return Result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Replacement journals

std::u16string TCvxCatalog::JournalName(const std::u16string& TableName) const {
  if (!IsSingleFile()) return BaseNameOf(TableName) + kJournalExt;
  return BaseNameOf(FLocation) + u"!" + BaseNameOf(TableName) + kJournalExt;
}

void TCvxCatalog::FinishReplacement(const std::u16string& TableName) {
  TkqFileSystem* Journals = FServices->LockFileSystem();
  TkqFileSystem* Data = FServices->DataFileSystem();
  if (!Journals || !Data) return;
  const std::u16string Name = JournalName(TableName);
  if (!Journals->FileExists(Name)) return;
  std::string Text;
  TReplacement J;
  if (!ReadWholeFile(*Journals, Name, Text) || !DecodeJournal(Text, J)) return;
  // A journal that cannot be finished now stays for the next opener.
  if (ApplyReplacement(*Data, J).empty()) Journals->DeleteFile(Name);
}

// ---------------------------------------------------------------------------
// Copying rows

bool TCvxCatalog::CanTransferField(TCvxRltnIdx SrcRltnIdx, int16_t SrcFieldNo, TCvxRltnIdx TgtRltnIdx,
                                   int16_t TgtFieldNo) const {
  TCvxRelation* Src = GetRelation(SrcRltnIdx);
  TCvxRelation* Tgt = GetRelation(TgtRltnIdx);
  if (!Src || !Tgt || SrcFieldNo < 1 || SrcFieldNo > Src->ColumnCount() || TgtFieldNo < 1 ||
      TgtFieldNo > Tgt->ColumnCount())
    return false;
  return CvxData::TCvxDataType::CanConvert(Src->GetColumnDef(SrcFieldNo)->DataType,
                                           Tgt->GetColumnDef(TgtFieldNo)->DataType, true);
}

void TCvxCatalog::GetTakeOver(TCvxRltnIdx Von, TCvxRltnIdx Nach, TCvxTransferVector& Vector,
                              bool TransferRecordId) const {
  Vector = TCvxTransferVector{};
  TCvxRelation* From = GetRelation(Von);
  TCvxRelation* To = GetRelation(Nach);
  if (!From || !To) return;
  for (int16_t c = 1; c <= To->ColumnCount() && Vector.Size < TCvxTransferVector::MAX_PAIRS; ++c) {
    if (To->GetDataType(c) == ctRecordId && !TransferRecordId) continue;
    const int16_t Source = From->FindColumn(To->GetColumnDef(c)->Name, false);
    if (Source < 1 || !CanTransferField(Von, Source, Nach, c)) continue;
    Vector.FieldNos[0][static_cast<size_t>(Vector.Size)] = Source;
    Vector.FieldNos[1][static_cast<size_t>(Vector.Size)] = c;
    ++Vector.Size;
  }
}

int32_t TCvxCatalog::TransferRelation(TCvxRltnIdx Von, TCvxRltnIdx Nach, const TCvxTransferVector& Vector,
                                      TCvxCondition* Filter, bool IgnoreDuplicates, const TCvxStopProgressFunc& ProgFun) {
  bool Stopped = false;
  return TransferRows(Von, Nach, Vector, Filter, IgnoreDuplicates, ProgFun, Stopped);
}

// The link rows of each Relation column of the target, keyed by the owning
// record id of the source: column c of Nach is filled from Von's column c.
struct TCvxCatalog::TLinkRows {
  TCvxRltnIdx Target = 0;
  std::multimap<int32_t, int32_t> Rows;
};

std::vector<TCvxCatalog::TLinkRows> TCvxCatalog::CollectLinkRows(TCvxRelation& From, TCvxRelation& To) {
  std::vector<TLinkRows> Result;
  for (int16_t c = 1; c <= To.ColumnCount() && c <= From.ColumnCount(); ++c) {
    if (To.GetDataType(c) != ctRelation || From.GetDataType(c) != ctRelation) continue;
    auto* FromCol = dynamic_cast<TCvxAdlColumnDef*>(From.GetColumnDef(c));
    auto* ToCol = dynamic_cast<TCvxAdlColumnDef*>(To.GetColumnDef(c));
    if (!FromCol || !ToCol || FromCol->LinkedRltnIdx <= 0 || ToCol->LinkedRltnIdx <= 0) continue;
    // Both share one relation table: its rows stay where they are.
    if (FromCol->LinkedRltnIdx == ToCol->LinkedRltnIdx) continue;
    TCvxRelation* Source = GetRelation(FromCol->LinkedRltnIdx);
    if (!Source) continue;
    TLinkRows Links;
    Links.Target = ToCol->LinkedRltnIdx;
    TCvxAccessor A(Source, u"Transfer");
    for (int16_t r = A.First(); r == 0; r = A.Next()) {
      int32_t Owner = 0, Related = 0;
      if (A.ReadInt32(1, Owner) && A.ReadInt32(2, Related)) Links.Rows.emplace(Owner, Related);
    }
    Result.push_back(std::move(Links));
  }
  return Result;
}

int16_t TCvxCatalog::CopyLinkRows(const std::vector<TLinkRows>& Links, int32_t SourceId, int32_t NewId) {
  for (const TLinkRows& L : Links) {
    TCvxAccessor A(GetRelation(L.Target), u"Transfer");
    const auto [Begin, End] = L.Rows.equal_range(SourceId);
    for (auto It = Begin; It != End; ++It) {
      int16_t r = A.InitRecord(false);
      if (r >= 0) {
        A.WriteInt32(1, NewId, false);
        A.WriteInt32(2, It->second, false);
        r = A.AppendRecord();
      }
      if (r < 0) return r;
    }
  }
  return 0;
}

int32_t TCvxCatalog::TransferRows(TCvxRltnIdx Von, TCvxRltnIdx Nach, const TCvxTransferVector& Vector,
                                  TCvxCondition* Filter, bool IgnoreDuplicates, const TCvxStopProgressFunc& ProgFun,
                                  bool& Stopped) {
  Stopped = false;
  TCvxRelation* From = GetRelation(Von);
  TCvxRelation* To = GetRelation(Nach);
  TCvxAccessor* FromA = GetAccessor(Von);
  TCvxAccessor* ToA = GetAccessor(Nach);
  if (!From || !To || !FromA || !ToA) return FServices->SetLastError(87, TkqFormatArgs{});
  bool CarryIds = false;
  for (int32_t k = 0; k < std::clamp<int32_t>(Vector.Size, 0, TCvxTransferVector::MAX_PAIRS); ++k)
    if (To->HasRecordId() && Vector.FieldNos[1][static_cast<size_t>(k)] == To->RecordIdFieldNo()) CarryIds = true;

  TQuiet Quiet(*To);
  const TRelationLock Read(*From, TRelationLock::lkRead);
  if (!Read.Held()) return Read.Result();
  const TRelationLock Write(*To, TRelationLock::lkWrite);
  if (!Write.Held()) return Write.Result();
  auto* ToTable = dynamic_cast<TCvxBaseTable*>(To);
  if (CarryIds && ToTable && ToTable->ReadNextRecordId() < From->ReadNextRecordId())
    ToTable->SetNextRecordId(From->ReadNextRecordId());
  const std::vector<TLinkRows> Links = CollectLinkRows(*From, *To);

  const int32_t Count = From->RecordCount();
  const int32_t Step = PercentStep(Count);
  if (ProgFun) ProgFun(0, Count);
  int32_t Copied = 0, Row = 0;
  int32_t Failure = 0;
  int16_t r = FromA->First();
  for (; r == 0; r = FromA->Next()) {
    ++Row;
    int16_t Done = ToA->InitRecord(!CarryIds);
    if (Done >= 0) Done = ToA->TransferRecordFrom(*FromA, Vector);
    if (Done >= 0 && (!Filter || Filter->Evaluate(Von, FromA->RecordPtr()))) {
      if (CarryIds) To->AdjustRecordId(ToA->RecordPtr());
      Done = ToA->AppendRecord();
      if (Done == -30 && IgnoreDuplicates) {
        Done = 0;  // skipped: no row, no link rows
      } else if (Done >= 0) {
        Done = CopyLinkRows(Links, FromA->GetRecordId(), ToA->GetRecordId());
        if (Done >= 0 && ++Copied % kFlushEvery == 0) To->Flush(false);
      }
    }
    if (Done < 0) {
      Failure = Done;
      break;
    }
    if (Step > 0 && Row % Step == 0 && ProgFun && ProgFun(Row, Count) == 1) {
      Stopped = true;
      break;
    }
  }
  if (Failure == 0 && !Stopped && r != -19) Failure = r;
  To->Flush(true);
  if (Failure < 0) return Failure;
  if (Stopped) return 0;
  if (ProgFun) ProgFun(Count, Count);
  return Copied;
}

// ---------------------------------------------------------------------------
// Restructuring

int16_t TCvxCatalog::AlterTable(TCvxRltnIdx RltnIdx, const std::u16string& Language,
                                TCvxEncryptionMethod NewEncryptionMethod, const std::u16string& NewKey,
                                int16_t NewLevel, int32_t Capacity, const TCvxColumnDefs* ColumnDefs,
                                const TCvxNamedDefs* KeyDefs, const TCvxNamedDefs* CheckDefs,
                                const TCvxNamedDefs* ForeignKeyDefs, const TCvxTransferVector& Transfer,
                                const TCvxStopProgressFunc& ProgFun) {
  // No rollback could take back a table rebuilt inside a transaction: every
  // caller (a statement, the flat interface, a component) is refused here
  // before a row is copied or a file made.
  if (FServices->IsolationLevel() != tilNone) return FServices->SetLastError(183, TkqFormatArgs{});
  TCvxRelation* R = GetRelation(RltnIdx);
  auto* Old = dynamic_cast<TCvxBaseTable*>(R);
  if (!Old || (Old->Rights() & kRestructureRights) != kRestructureRights)
    return FServices->SetLastError(66, {R ? R->Name() : std::u16string()});
  if (RelationCount() + 2 > CVX_MAX_RLTN_IDX) return FServices->SetLastError(94, TkqFormatArgs{});
  if (const int16_t r = Old->BeginExclusive(); r < 0) return r;
  Old->EndExclusive();
  // Another accessor on the table (a cursor of this session) would lose its
  // table under it.
  if (InUse(RltnIdx) != 0) {
    CloseUnneededTables(true, false);
    if (InUse(RltnIdx) != 0) return FServices->SetLastError(175, {Old->Name()});
  }
  if (NewLevel < 1 || NewLevel > 6) NewLevel = 6;

  TAlterPlan Plan;
  Plan.OldPath = Old->FileName();
  Plan.OldRights = Old->Rights();
  Plan.Base = BaseNameOf(Plan.OldPath);
  Plan.Method = NewEncryptionMethod == temDefault ? Old->EncryptionMethod() : NewEncryptionMethod;
  // An encrypted table keeps its pass phrase unless a new one is given.
  Plan.Key = Plan.Method == temNone ? NewKey : (NewKey.empty() ? Old->Key() : NewKey);
  Plan.NewPath = DirectoryPart(Plan.OldPath) + u"~" + Plan.Base + TableExtension(NewLevel, Old->IsRelFile);
  Plan.FinalPath = DirectoryPart(Plan.OldPath) + Plan.Base + TableExtension(NewLevel, Old->IsRelFile);
  Plan.Level = NewLevel;
  const auto Renames = ColumnRenames(*Old, ColumnDefs, Transfer);
  TCvxNamedDefs IndexDefs;
  CollectIndexDefs(*Old, Renames, NewLevel, IndexDefs);
  CollectFullTextDefs(*Old, Renames, NewLevel, Plan);
  TCvxColumnDefs Columns;
  for (int32_t i = 0; ColumnDefs && i < ColumnDefs->Count(); ++i) {
    std::unique_ptr<TCvxColumnDef> Col = ColumnDefs->GetColumnDef(i)->Clone();
    // A column taken from the opened table does not keep the first value of
    // its id counter, as in CloneRelation.
    if (auto* Id = dynamic_cast<TCvxRecordIdColumnDef*>(Col.get())) {
      Id->IndexSpec = RenameColumns(Id->IndexSpec, Renames);
      Id->StartValue = std::max(Id->StartValue, 1);
    }
    Columns.Add(std::move(Col));
  }

  // The old table, reopened with every right, is the source of the copy.
  FAccessorSet->DeleteAccessor(RltnIdx);
  int16_t r = TryCloseRelation(RltnIdx, true, false);
  if (r == -175) {
    CloseUnneededTables(false, false);
    r = TryCloseRelation(RltnIdx, true, false);
  }
  if (r < 0) return RestoreAfterAlter(RltnIdx, Plan.OldRights, r);
  Old->SetRights(15);
  if ((r = ReopenRelation(RltnIdx, false, true)) < 0) return RestoreAfterAlter(RltnIdx, Plan.OldRights, r);
  OpenRelTables(RltnIdx);

  r = DeleteTable(Plan.NewPath, Plan.Key, rfmAll, {});
  if (r == -37) r = 0;
  if (r >= 0)
    r = CreateTable(Plan.NewPath, Language, Plan.Method, Plan.Key, NewLevel, Capacity, &Columns, KeyDefs, CheckDefs,
                    ForeignKeyDefs, &IndexDefs, rfmList, Old);
  if (r < 0) return RestoreAfterAlter(RltnIdx, Plan.OldRights, r);
  const TCvxRltnIdx NewIdx = OpenTable(Plan.NewPath, Plan.Key, 15, true, false, false);
  if (NewIdx < 0) return DropNewTable(RltnIdx, -1, Plan, NewIdx);
  r = CopyIntoNewTable(RltnIdx, NewIdx, Transfer, ProgFun, Plan);
  if (r < 0) return DropNewTable(RltnIdx, NewIdx, Plan, r);
  return ReplaceOldTable(RltnIdx, NewIdx, Plan);
}

void TCvxCatalog::CollectIndexDefs(TCvxBaseTable& Old,
                                   const std::vector<std::pair<std::u16string, std::u16string>>& Renames,
                                   int16_t NewLevel, TCvxNamedDefs& IndexDefs) {
  for (int16_t No = Old.FirstIndexNo(); No >= 0 && No <= Old.LastIndexNo(); ++No) {
    TCvxIndexFile* File = Old.GetIndexFile(static_cast<TCvxIndexNo>(No));
    if (!File || File->Kind() != tikUser || !CheckIndexOpen(Old, static_cast<TCvxIndexNo>(No), false)) continue;
    const TCvxSortDef& Def = *File->IndexDef();
    const std::u16string Spec =
        RenameColumns(GetIndexSpecification(Old, static_cast<TCvxIndexNo>(No), true, false, 0, false), Renames);
    if (Def.IsCalculated && Def.Calculation() && Spec.size() >= 2) {
      std::unique_ptr<TCvxCalculation> Calc =
          FServices->CreateCalculation(Def.Calculation()->Kind(), Spec.substr(1, Spec.size() - 2));
      if (Calc) {
        IndexDefs.Add(std::make_unique<TCvxSortDef>(File->Name(), std::move(Calc), Def.IsUnique));
        continue;
      }
    }
    (void)NewLevel;
    IndexDefs.Add(std::make_unique<TCvxSortDef>(File->Name(), Spec, Def.IsUnique, false));
  }
}

void TCvxCatalog::CollectFullTextDefs(TCvxBaseTable& Old,
                                      const std::vector<std::pair<std::u16string, std::u16string>>& Renames,
                                      int16_t NewLevel, TAlterPlan& Plan) {
  // Levels 1 to 3 keep their full text in keyword and link tables.
  if (NewLevel <= 3) return;
  for (int16_t No = 1; No <= Old.FullTextIndexCount(); ++No) {
    TCvxFulltextIndexEntry* Entry = Old.GetFullTextIndex(No);
    if (!Entry || !Entry->Index || !Entry->Index->IsOpen()) continue;
    Plan.FullText.push_back({Entry->Name, RenameFieldList(Entry->FieldNames, Renames), Entry->DictionaryName,
                             NewLevel == 6 ? Entry->Separators : std::u16string()});
  }
}

int16_t TCvxCatalog::CopyIntoNewTable(TCvxRltnIdx RltnIdx, TCvxRltnIdx NewIdx, const TCvxTransferVector& Transfer,
                                      const TCvxStopProgressFunc& ProgFun, const TAlterPlan& Plan) {
  if (TCvxAccessor* A = GetAccessor(RltnIdx)) A->SetAccess(100, false);
  bool Stopped = false;
  const int32_t Copied = TransferRows(RltnIdx, NewIdx, Transfer, nullptr, false, ProgFun, Stopped);
  if (Copied < 0) return static_cast<int16_t>(std::max<int32_t>(Copied, INT16_MIN));
  // A copy stopped by the caller is no restructure: the old table stays.
  if (Stopped) return FServices->SetLastError(114, TkqFormatArgs{});
  auto* New = dynamic_cast<TCvxBaseTable*>(GetRelation(NewIdx));
  for (const TFullTextDef& F : Plan.FullText)
    if (const int16_t r = New->CreateFullTextIndex(F.Name, F.Fields, F.Dictionary, F.Separators, nullptr, 0); r < 0)
      return r;
  return 0;
}

// The old table's rights back and the table reopened as it was; Failure
// stays the last error and the result.
int16_t TCvxCatalog::RestoreAfterAlter(TCvxRltnIdx RltnIdx, uint16_t OldRights, int16_t Failure) {
  const std::unique_ptr<ECvxEngine> Saved = FServices->CreateLastErrorExc();
  TCvxRelation* R = GetRelation(RltnIdx);
  if (R) {
    if (R->Active()) CloseRelation(RltnIdx, true, false);
    R->SetRights(OldRights);
    if (!FAccessorSet->GetAccessor(RltnIdx)) AddDefaultAccessor(*R, u"Session_Default");
    ReopenRelation(RltnIdx, true, false);
    OpenRelTables(RltnIdx);
  }
  if (Saved) FServices->SetLastError(*Saved);
  return Failure;
}

int16_t TCvxCatalog::DropNewTable(TCvxRltnIdx RltnIdx, TCvxRltnIdx NewIdx, const TAlterPlan& Plan, int16_t Failure) {
  const std::unique_ptr<ECvxEngine> Saved = FServices->CreateLastErrorExc();
  if (NewIdx > 0) DeleteTable(NewIdx, rfmAll, {}, true);
  else DeleteTable(Plan.NewPath, Plan.Key, rfmAll, {});
  if (Saved) FServices->SetLastError(*Saved);
  return RestoreAfterAlter(RltnIdx, Plan.OldRights, Failure);
}

// The files of a table and of those of its relation tables that the
// predicate selects.
template <typename F>
static void TableFiles(TCvxCatalog& Catalog, TCvxBaseTable& Table, F&& TakeRelTable,
                       std::vector<std::u16string>& Files) {
  Table.GetFileNames(Files);
  for (int16_t c = 1; c <= Table.ColumnCount(); ++c) {
    if (Table.GetDataType(c) != ctRelation) continue;
    auto* Col = dynamic_cast<TCvxAdlColumnDef*>(Table.GetColumnDef(c));
    auto* Rel = Col ? dynamic_cast<TCvxBaseTable*>(Catalog.GetRelation(Col->LinkedRltnIdx)) : nullptr;
    if (Rel && TakeRelTable(*Rel)) Rel->GetFileNames(Files);
  }
}

int16_t TCvxCatalog::ReplaceOldTable(TCvxRltnIdx RltnIdx, TCvxRltnIdx NewIdx, const TAlterPlan& Plan) {
  auto* Old = dynamic_cast<TCvxBaseTable*>(GetRelation(RltnIdx));
  auto* New = dynamic_cast<TCvxBaseTable*>(GetRelation(NewIdx));
  const std::u16string TempBase = u"~" + Plan.Base;
  New->Flush(true);
  std::vector<std::u16string> NewFiles, OldFiles;
  TableFiles(*this, *New, [&](TCvxBaseTable& Rel) { return StartsWithText(BaseNameOf(Rel.FileName()), TempBase); },
             NewFiles);
  // Relation tables that both tables share stay.
  TableFiles(*this, *Old, [&](TCvxBaseTable& Rel) { return !New->HasRelTable(FileNamePart(Rel.FileName())); },
             OldFiles);
  TReplacement J;
  for (const auto& F : NewFiles)
    if (const std::u16string To = FinalFileName(F, Plan.Base); To != F) J.Renames.emplace_back(F, To);
  // An old file that a new one replaces goes with the rename, so that a
  // replay never deletes a file already in place.
  const auto Replaced = [&](const std::u16string& F) {
    return std::any_of(J.Renames.begin(), J.Renames.end(), [&](const auto& R) { return SameText(R.second, F); });
  };
  for (const auto& F : OldFiles)
    if (std::find(NewFiles.begin(), NewFiles.end(), F) == NewFiles.end() && !Replaced(F)) J.Deletes.push_back(F);

  // Nobody else may hold the old table while its files are replaced.
  if (Old->BeginExclusive() < 0) {
    FServices->SetLastError(103, {Old->Name()});
    return DropNewTable(RltnIdx, NewIdx, Plan, -103);
  }
  Old->EndExclusive();
  if (int16_t r = TryCloseRelation(NewIdx, true, true); r < 0) return DropNewTable(RltnIdx, NewIdx, Plan, r);
  CloseRelation(RltnIdx, true, false);
  TkqFileSystem* Journals = FServices->LockFileSystem();
  TkqFileSystem* Data = FServices->DataFileSystem();
  const std::u16string Journal = JournalName(Plan.Base);
  if (!Journals || !Data || !WriteWholeFile(*Journals, Journal, EncodeJournal(J))) {
    FServices->SetLastError(3, {Journal});
    DeleteTable(Plan.NewPath, Plan.Key, rfmAll, {});
    return RestoreAfterAlter(RltnIdx, Plan.OldRights, -3);
  }
  // From here on the new table is the table: whoever opens it next
  // finishes what a kill interrupts, or what a file still held open by
  // another user keeps from being finished now.
  std::u16string Blocked = ApplyReplacement(*Data, J);
  for (int32_t Attempt = 0; !Blocked.empty() && Attempt < kReplaceAttempts; ++Attempt) {
    OsSleep(kReplaceWaitMs);
    Blocked = ApplyReplacement(*Data, J);
  }
  if (!Blocked.empty()) return FServices->SetLastError(155, {Blocked});
  Journals->DeleteFile(Journal);

  FAccessorSet->DeleteAccessor(RltnIdx);
  Old->SetFileName(Plan.FinalPath);
  Old->SetRights(Plan.OldRights);
  Old->SetKey(Plan.Key);
  const int16_t r = ReopenRelation(RltnIdx, false, false);
  OpenRelTables(RltnIdx);
  CheckFiles(1);
  return r < 0 ? r : 0;
}

int16_t TCvxCatalog::CloneRelation(TCvxRltnIdx R, const std::u16string& FN, int32_t /*StartAuto*/, int16_t Version) {
  TCvxRelation* Source = GetRelation(R);
  if (!Source) return FServices->SetLastError(87, TkqFormatArgs{});
  TCvxColumnDefs Columns;
  for (int16_t c = 1; c <= Source->ColumnCount(); ++c) {
    std::unique_ptr<TCvxColumnDef> Col = Source->GetColumnDef(c)->Clone();
    // An opened table does not keep the first value of its id counter.
    if (auto* Id = dynamic_cast<TCvxRecordIdColumnDef*>(Col.get())) Id->StartValue = std::max(Id->StartValue, 1);
    Columns.Add(std::move(Col));
  }
  const int16_t Level = std::min<int16_t>(Version > 0 ? Version : Source->Level(), 6);
  auto* Table = dynamic_cast<TCvxBaseTable*>(Source);
  const std::u16string Collation = Table ? Table->GetCollationName() : u"*";
  const int32_t Capacity = Table ? Table->GetCapacity() : 1000000;
  return CreateTable(FN, Collation, temNone, GetKey(), Level, Capacity, &Columns, nullptr, nullptr, nullptr, nullptr,
                     rfmAll, nullptr);
}

// ---------------------------------------------------------------------------
// Renaming

int16_t TCvxCatalog::RenameTable(const std::u16string& OldName, const std::u16string& NewName,
                                 const std::u16string& Key) {
  // As a restructure: no renamed files inside a transaction.
  if (FServices->IsolationLevel() != tilNone) return FServices->SetLastError(183, TkqFormatArgs{});
  if (FindRltnIdx(NewName) != 0) return FServices->SetLastError(35, {NewName});
  // Renaming onto a stored table would mix the two tables' files.
  if (ExistsTable(NewName)) return FServices->SetLastError(72, {NewName});
  TCvxRltnIdx Idx = FindRltnIdx(OldName);
  bool Reopen = false;
  uint16_t Rights = 15;
  if (Idx > 0 && (GetRelation(Idx)->Rights() & CVX_RIGHTS_EXCLUSIVE) == 0) {
    Rights = GetRelation(Idx)->Rights();
    if (const int16_t r = TryCloseRelation(Idx, true, true); r < 0) return r;
    Reopen = true;
    Idx = 0;
  }
  if (Idx == 0 && (Idx = OpenTable(OldName, Key, 15, true, false, false)) < 0) return Idx;
  auto* Table = dynamic_cast<TCvxBaseTable*>(GetRelation(Idx));
  if (!Table) return FServices->SetLastError(155, {OldName});
  const std::u16string OldStd = Table->StdName();
  const std::u16string Dir = DirectoryPart(Table->FileName());
  const std::u16string NewBase = BaseNameOf(NewName);
  for (int16_t c = 1; c <= Table->ColumnCount(); ++c) {
    if (Table->GetDataType(c) != ctRelation) continue;
    auto* Col = dynamic_cast<TCvxAdlColumnDef*>(Table->GetColumnDef(c));
    auto* Rel = Col ? dynamic_cast<TCvxBaseTable*>(GetRelation(Col->LinkedRltnIdx)) : nullptr;
    if (!Rel) continue;
    // The relation table's name for the new table name at the table's level.
    TCvxBaseTable Named(FServices);
    Named.SetLevel(Table->Level());
    Named.SetFileName(Dir + NewBase + ExtensionPart(Table->FileName()));
    if (const int16_t r = Rel->Rename(Dir + Named.CalcRelTableFileName(Col->Name)); r < 0) return r;
  }
  Table->Flush(true);
  if (const int16_t r = Table->Rename(Dir + NewBase + ExtensionPart(Table->FileName())); r < 0) return r;
  RenameTableRows(OldStd, TCvxRelation::CalcStdTableName(NewBase));
  const std::u16string NewPath = Table->FileName();
  if (const int16_t r = TryCloseRelation(Idx, true, true); r < 0) return r;
  if (!Reopen) return 0;
  const TCvxRltnIdx Again = OpenTable(NewPath, Key, Rights, true, false, true);
  return Again > 0 ? 0 : Again;
}

// ---------------------------------------------------------------------------
// Database maintenance

void TCvxCatalog::BackupDatabase(CvxServices::TCvxDatabaseType DatabaseType, const std::u16string& BackupFilePath) {
  if (FManagementLevel != tmlManaged) OpenAllTables();
  const TCvxRltnIdxVector Vector = FAccessorSet->RltnIdxVector();
  if (AcquireReadLocks(Vector) < 0) throw TCvxRelation::RaiseEngineError(9999);
  std::unique_ptr<TkqFileSystem> Target;
  try {
    if (DatabaseType == CvxServices::dbtSingleFile) {
      const std::u16string Name = ExtensionPart(BackupFilePath).empty() ? BackupFilePath + u".cvxd" : BackupFilePath;
      if (OsFileExists(Utf16ToUtf8(Name)) || IsDirectory(Name)) throw TCvxRelation::RaiseEngineError(72, {Name});
      if (!CreateDirectoryChain(DirectoryOfPath(Name))) throw TCvxRelation::RaiseEngineError(3, {Name});
      auto Container = std::make_unique<TkqCompoundFileIntf>();
      Container->SetFileName(Name);
      Container->NewFile();
      Target = std::move(Container);
    } else {
      if (IsDirectory(BackupFilePath) || OsFileExists(Utf16ToUtf8(BackupFilePath)))
        throw TCvxRelation::RaiseEngineError(72, {BackupFilePath});
      if (!CreateDirectoryChain(BackupFilePath)) throw TCvxRelation::RaiseEngineError(3, {BackupFilePath});
      auto Os = std::make_unique<TkqOSFileSystem>();
      Os->SetBaseDirectory(BackupFilePath);
      Target = std::move(Os);
    }
    Target->Open();
    CopyTablesInto(*Target);
  } catch (...) {
    ReleaseReadLocks(Vector);
    if (Target) Target->Close();
    throw;
  }
  ReleaseReadLocks(Vector);
  Target->Close();
}

void TCvxCatalog::CopyTablesInto(TkqFileSystem& Target) {
  TkqFileSystem* Source = FServices->DataFileSystem();
  std::vector<char> Buffer(kCopyBlock);
  for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i) {
    auto* Table = dynamic_cast<TCvxBaseTable*>(GetRelation(i));
    if (!Table || !Table->Active() || Table->Temporary) continue;
    Table->Flush(true);
    std::vector<std::u16string> Files;
    Table->GetFileNames(Files);
    for (const std::u16string& File : Files) {
      const std::u16string Name = FileNamePart(File);
      const int32_t Out = Target.CreateFile(Name);
      if (!TkqFileSystem::IsValidHandle(Out)) throw TCvxRelation::RaiseEngineError(3, {Name});
      const int32_t In = Source ? Source->OpenFile(File, OS_OPEN_READ | OS_SHARE_DENY_NONE) : -1;
      if (!TkqFileSystem::IsValidHandle(In)) {
        Target.CloseFile(Out);
        throw TCvxRelation::RaiseEngineError(2, {Name});
      }
      int64_t Pos = 0;
      for (int32_t Got; (Got = Source->FileRead(In, Pos, Buffer.data(), kCopyBlock)) > 0; Pos += Got)
        if (Target.FileWrite(Out, Pos, Buffer.data(), Got) != Got) {
          Source->CloseFile(In);
          Target.CloseFile(Out);
          throw TCvxRelation::RaiseEngineError(3, {Name});
        }
      Source->CloseFile(In);
      Target.CloseFile(Out);
    }
  }
}

int16_t TCvxCatalog::CompressDatabase() {
  auto* Container = dynamic_cast<TkqCompoundFileIntf*>(FServices->DataFileSystem());
  if (!Container) return 0;
  // The copy replaces the container outside any log: refused inside a transaction.
  if (FServices->IsolationLevel() != tilNone) return FServices->SetLastError(183, TkqFormatArgs{});
  CloseUnneededTables(false, true);
  int16_t Result = 0;
  try {
    Container->Compress();
  } catch (const ECvxEngine& E) {
    FServices->SetLastError(E);
    Result = kEngineFailure;
  } catch (const EInOutError&) {
    FServices->SetLastError(3, {Container->FileName()});
    Result = kEngineFailure;
  } catch (const EkqCompoundFileError&) {
    FServices->SetLastError(3, {Container->FileName()});
    Result = kEngineFailure;
  }
  // A managed database keeps its catalog tables open.
  if (FManagementLevel == tmlManaged) {
    TryOpenTable(u"sys_UserTables", FKey, 15, true, false);
    TryOpenTable(u"sys_UserColumns", GetKey(), 15, true, false);
  }
  return Result;
}

int16_t TCvxCatalog::CheckTable(TCvxRltnIdx RltnIdx, const TCvxProgressFunc& ProgFun) {
  if (RltnIdx != 0 && !IsActiveRltnIdx(RltnIdx)) return 0;
  TCvxColumnDefs Defs;
  CheckResultColumns(Defs);
  const TCvxRltnIdx Result = CreateAndOpenTempTable(u"CheckResults", Defs);
  if (Result < 0) return Result;
  TCvxRelation* Report = GetRelation(Result);
  if (RltnIdx != 0) {
    const int16_t r = GetRelation(RltnIdx)->Check(Report, ProgFun);
    return r < 0 ? r : Result;
  }
  int16_t Failed = 0;
  for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i)
    if (IsActiveRltnIdx(i))
      if (const int16_t r = GetRelation(i)->Check(Report, ProgFun); r < 0) Failed = r;
  return Failed < 0 ? Failed : Result;
}

// ---------------------------------------------------------------------------
// Legacy full text

int16_t TCvxCatalog::CreateFullTextIndex(TCvxRltnIdx RltnIdx, const std::u16string& RelationFieldName,
                                         const std::u16string& Fields, const std::u16string& ExtendedCharSet,
                                         int16_t /*MaskFieldNo*/, int32_t Cut, const std::u16string& ContraIndex,
                                         uint16_t Mode, int32_t Step,
                                         const std::function<void(int32_t, int32_t)>& ProgressFunc,
                                         int32_t& SizeRelTable, int32_t& SizeIndexTable, int32_t& CountRecordsRead) {
  // The build empties the link table and writes both tables outside any
  // log: as a restructure, it is refused inside a transaction.
  if (FServices->IsolationLevel() != tilNone) return FServices->SetLastError(183, TkqFormatArgs{});
  const std::unique_ptr<TCvxStopWordList> StopWords = LoadStopWordList(ContraIndex);
  return BuildFullTextLinkTable(Handle(), RltnIdx, RelationFieldName, Fields, ExtendedCharSet, StopWords.get(), Cut,
                                Mode, Step, ProgressFunc, SizeRelTable, SizeIndexTable, CountRecordsRead);
}
