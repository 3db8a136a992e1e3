// The base table's indexes: registering, creating, dropping, renaming and
// rebuilding index files, finding an index for a definition, the system
// index names, and the full-text indexes with their upkeep and search.
#include <algorithm>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/kqStrUtils.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxAccessor.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxFTIndex.h"
#include "engine/tables/CvxFulltextResult.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"
#include "engine/tables/CvxFullText.h"
#include "engine/tables/CvxRelationLocks.h"
#include "platform/rtl/Unicode.h"

namespace {

// Ends a lock when the scope is left.
class TEndScope {
 public:
  // The lock must already be held when the guard is made, because the destructor calls End on each
  // way out. The end is a member pointer so that one class serves both EndWrite and EndExclusive;
  // its answer is dropped.
  TEndScope(TCvxRelation& Relation, int16_t (TCvxRelation::*End)()) : FRelation(Relation), FEnd(End) {}
  ~TEndScope() { (FRelation.*FEnd)(); }
  TEndScope(const TEndScope&) = delete;
  TEndScope& operator=(const TEndScope&) = delete;

 private:
  TCvxRelation& FRelation;
  int16_t (TCvxRelation::*FEnd)();
};

// A number outside 1..ColumnCount adds no name, but its comma stays once a name stands before it:
// with two columns A and B, {1, 9, 2} gives "A,,B". The text serves error messages and the field
// names of a full-text entry.
std::u16string JoinColumns(TCvxRelation& R, const TCvxColumnNoList& Columns) {
  std::u16string Text;
  for (int16_t No : Columns) {
    if (!Text.empty()) Text += u",";
    if (No >= 1 && No <= R.ColumnCount()) Text += R.GetFieldName(No);
  }
  return Text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Registering and creating

int16_t TCvxBaseTable::InitIndex(const std::u16string& IndexName, TCvxSortDef* IndexDef) {
  // Registers an index without building its file. Slots run from -1 to 50 and are stored one place
  // higher, so slot 0 lies in FIndexFiles[1]; a negative answer of MakeIndexFile is passed on
  // before anything is stored.
  std::unique_ptr<TCvxIndexFile> File;
  const int16_t Slot = MakeIndexFile(
      *this, IndexName, IndexDef,
      [&](TCvxIndexKind Kind) {
        // A kind that has no file system yet gets one determined from its directory. From level 6
        // on the storage is also given the table's cryptor.
        TkqFileSystem* FS = GetIndexFileSystem(Kind);
        if (!FS) FS = FServices->DetermineFileSystem(GetDirectory(Kind));
        return NewClientStorage(*FS, CalcIndexFileName(IndexName), FLevel >= 6 ? &FCryptor : nullptr);
      },
      File);
  if (Slot < 0) return Slot;
  // A temporary index stays writable on a read-only table, so that sorting and searching there can
  // still build one.
  File->SetReadOnly(ReadOnly() && File->Kind() != tikTemporary);
  File->SetExclusive(Exclusive());
  FIndexFiles[static_cast<size_t>(Slot + 1)] = std::move(File);
  // FLastIndexNo is the highest slot in use, not a count: slots below it may be empty, so loops up
  // to it must test for null.
  FLastIndexNo = std::max<int16_t>(FLastIndexNo, Slot);
  return Slot;
}

// The checks that can refuse come before the write lock and before InitIndex, so a refused call
// registers nothing. After that the index is registered first and built second, and a failed build
// has to take the registration back.
int16_t TCvxBaseTable::NewIndex(const std::u16string& IndexName, TCvxSortDef* IndexDef, int32_t Capacity,
                                const TCvxProgressFunc& ProgFun) {
  if (!IsPlainFileNamePart(IndexName)) return FServices->SetLastError(58, TkqFormatArgs{IndexName});
  const TCvxIndexKind Kind = GetIndexKind(*this, IndexName);
  if (Kind != tikTemporary && (FRights & tarIndex) == 0) return FServices->SetLastError(149, TkqFormatArgs{});
  // With no free slot, the temporary indexes are given up to make room; 67 is answered only when
  // that fails too.
  if (FindFreeIndexSlot(*this) == NO_FREE_INDEX_SLOT && !DropTemporaryIndexes(*this))
    return FServices->SetLastError(67, TkqFormatArgs{});
  if (IndexDef && !CheckIndexDefinition(*this, *IndexDef)) return -CVX_INTERNAL_EXCEPTION;
  for (auto& File : FIndexFiles)
    if (File && File->IsSameName(IndexName)) return FServices->SetLastError(23, TkqFormatArgs{IndexName});
  // Ordinary and full-text indexes share one set of names, so both lists are searched. Full-text
  // numbers start at 1, and 0 means no such name.
  if (GetFullTextIndexNo(IndexName) > 0) return FServices->SetLastError(23, TkqFormatArgs{IndexName});
  const std::u16string FileName = CalcIndexFileName(IndexName);
  TkqFileSystem* FS = GetIndexFileSystem(Kind);
  if (FS && FS->FileExists(FileName)) return FServices->SetLastError(22, TkqFormatArgs{FileName});
  if (int16_t R = WaitWrite(*this); R < 0) return R;
  // Declared before the slot is filled, so the lock is still held while a failed build is cleaned
  // up and while IndexAdded stores the names.
  TEndScope Lock(*this, &TCvxRelation::EndWrite);
  const int16_t Slot = InitIndex(IndexName, IndexDef);
  if (Slot < 0) return Slot;
  const TCvxIndexNo No = static_cast<TCvxIndexNo>(Slot);
  // The flag is set between registering and building, so the build already works on an index
  // marked unique.
  if (IndexDef && IndexDef->IsUnique) GetIndexFile(No)->SetUnique();
  const int16_t Built = ErzeugeIndexFile(*this, No, Capacity, false, ProgFun);
  if (Built < 0) {
    // The index never was: its slot goes even when its file cannot.
    if (!DeleteIndexFile(*this, No)) {
      // NoteIndexSlotEdit comes before the slot changes, here as in MoveIndex and
      // CreateFastRelIndex; keep that order wherever slots are edited.
      NoteIndexSlotEdit();
      RemoveInd(No);
    }
    return Built;
  }
  IndexAdded();
  return Slot;
}

// A new index is no part of a transaction either (see DeleteIndex): a
// rollback could not take it back. While one runs the creation answers 183
// and changes nothing.
int16_t TCvxBaseTable::CreateUserIndex(const std::u16string& IndexName, const std::u16string& IndexSpec, bool Unique,
                                       int32_t Capacity, const TCvxProgressFunc& ProgFun) {
  if (InTransaction()) return FServices->SetLastError(183, TkqFormatArgs{});
  return MakeUserIndex(IndexName, IndexSpec, Unique, Capacity, ProgFun);
}

// Does not test for a running transaction itself: CreateUserIndex does so before it calls this.
// The extension is stripped first, so the kind is judged by the bare name, and a name of the
// system, constraint or temporary kind answers 176.
int16_t TCvxBaseTable::MakeUserIndex(const std::u16string& IndexName, const std::u16string& IndexSpec, bool Unique,
                                     int32_t Capacity, const TCvxProgressFunc& ProgFun) {
  const std::u16string Name = TCvxIndexFile::StripIndexFileExt(IndexName);
  if (GetIndexKind(*this, Name) != tikUser) return FServices->SetLastError(176, TkqFormatArgs{Name});
  return CreateIndex(*this, Name, IndexSpec, Unique, Capacity, ProgFun);
}

void TCvxBaseTable::RemoveInd(TCvxIndexNo IndexNo) {
  if (IndexNo < -1 || IndexNo > 50) return;
  // Destroys the index object, so pointers got from GetIndexFile for this slot end here. Other
  // indexes keep their numbers; only empty slots at the end are given up. With slots 0, 1 and 3 in
  // use, removing 3 lowers FLastIndexNo to 1, while removing 1 leaves it at 3.
  FIndexFiles[static_cast<size_t>(IndexNo + 1)].reset();
  while (FLastIndexNo >= 0 && !GetIndexFile(static_cast<TCvxIndexNo>(FLastIndexNo))) --FLastIndexNo;
}

void TCvxBaseTable::IndexAdded() {
  TCvxRelation::IndexAdded();
  if (ReadOnly()) return;
  WriteIndNames(false);
  // The count is taken from the data file's names after WriteIndNames has run, so these two steps
  // must stay in this order.
  if (FLockFile && FDataFile) FLockFile->WriteIndexCount(static_cast<int16_t>(FDataFile->IndexNames().size()));
}

void TCvxBaseTable::IndexRemoved(TCvxIndexNo IndexNo) {
  if (!ReadOnly()) WriteIndNames(false);
  // The accessors are told on a read-only table too, where no names are written. DeleteIndex calls
  // this while it still holds the exclusive lock.
  for (IRelationListener* Listener : FClientAccessors) Listener->IndexRemoved(IndexNo);
}

// A drop is no part of a transaction: a rollback could not bring the index
// back, and the index's file would go before the commit. While one runs the
// drop answers 183 and changes nothing, as the SQL definitions do.
// The index's file goes first: a file that another handle holds open cannot
// be deleted, and the index then stays registered (closed, opened again when
// next used) and the drop is refused, rather than leaving behind a file no
// index owns, which would refuse an index made again under the same name.
int16_t TCvxBaseTable::DeleteIndex(TCvxIndexNo IndexNo) {
  if (InTransaction()) return FServices->SetLastError(183, TkqFormatArgs{});
  // A refusal comes back as a negative code and is turned round for SetLastError: -36 is recorded
  // as error 36. The slot may be empty at that point, hence the test of File before its name is
  // used.
  const int16_t Removable = CheckIndexRemovable(*this, IndexNo);
  if (Removable < 0) {
    TCvxIndexFile* File = GetIndexFile(IndexNo);
    return FServices->SetLastError(static_cast<int16_t>(-Removable), TkqFormatArgs{File ? File->Name() : u""});
  }
  if (int16_t R = BeginExclusive(); R < 0) return R;
  // The file name is copied while the index object is sure to exist, since the error text needs it
  // after DeleteIndexFile.
  const std::u16string FileName = GetIndexFile(IndexNo)->FileName();
  if (!DeleteIndexFile(*this, IndexNo)) {
    // The lock is ended by hand before the error is recorded, so 155 is the last error this method
    // sets.
    EndExclusive();
    return FServices->SetLastError(155, TkqFormatArgs{FileName});
  }
  IndexRemoved(IndexNo);
  EndExclusive();
  return 0;
}

int16_t TCvxBaseTable::RenameIndex(TCvxIndexNo IndexNo, const std::u16string& NewName) {
  TCvxIndexFile* File = GetIndexFile(IndexNo);
  if (!File) return FServices->SetLastError(36, TkqFormatArgs{NewName});
  if (!IsPlainFileNamePart(NewName)) return FServices->SetLastError(58, TkqFormatArgs{NewName});
  if (int16_t R = BeginExclusive(); R < 0) return R;
  TEndScope Lock(*this, &TCvxRelation::EndExclusive);
  // The file is closed for the rename and not opened again here; CheckIndexOpen does that when the
  // index is next needed.
  if (File->IsOpen) File->Close(true);
  const std::u16string NewFileName = CalcIndexFileName(NewName);
  // The object takes its new names only after the file has its own, so a failed rename leaves the
  // two agreeing under the old name, with the index closed.
  if (!GetIndexFileSystem(File->Kind())->RenameFile(File->FileName(), NewFileName)) return -3;
  File->SetName(NewName);
  File->SetFileName(NewFileName);
  WriteIndNames(false);
  return 0;
}

int16_t TCvxBaseTable::RegenIndex(const TCvxProgressFunc& ProgFun) {
  // Without the index right nothing is rebuilt, and the answer is still 0, as for success.
  if ((FRights & tarIndex) == 0) return 0;
  for (int16_t No = 0; No < IndexCount(); ++No) {
    if (!GetIndexFile(static_cast<TCvxIndexNo>(No))) continue;
    // The fourth argument is true where an existing index is rebuilt with its definition
    // unchanged, and false where the file is new or its definition has changed. The first answer
    // other than 0 ends the loop; the indexes before it are already rebuilt.
    if (int16_t R = ErzeugeIndexFile(*this, static_cast<TCvxIndexNo>(No), 0, true, ProgFun); R != 0) return R;
  }
  return 0;
}

// Extends index 0 or 1 of a table to two or three sort levels and rebuilds it. The first level is
// kept; the second gets 2 as its third value for index 0 and 1 for index 1. MaskNr only decides
// whether the third level is there, its value is not used.
int16_t TCvxBaseTable::CreateFastRelIndex(TCvxIndexNo IndexNo, uint16_t MaskNr) {
  TCvxIndexFile* File = GetIndexFile(IndexNo);
  if (IndexNo != 0 && IndexNo != 1) return FServices->SetLastError(13, TkqFormatArgs{File ? File->Name() : u""});
  if (!File || !CheckIndexOpen(*this, IndexNo, true)) return -CVX_INTERNAL_EXCEPTION;
  // The levels are changed in a copy, so the index keeps its own definition for the comparison
  // below. The index was opened just before, and its definition is read only after that.
  auto Copy = std::make_unique<TCvxSortDef>(*File->IndexDef());
  Copy->Items[1] = TCvxSortLevel{25, 0, static_cast<int16_t>(IndexNo == 0 ? 2 : 1), 4, false, 0};
  Copy->LevelCount = 2;
  if (MaskNr != 0) {
    Copy->Items[2] = TCvxSortLevel{ctInt16, 0, -1, 2, false, 0};
    Copy->LevelCount = 3;
  }
  // The size depends on the levels, so it is worked out after the last of them is set.
  Copy->SetSize(CalcIndexInfoSize(*Copy, FLevel));
  bool Reverse = false;
  if (Copy->Equals(*File->IndexDef(), false, Reverse)) return ErzeugeIndexFile(*this, IndexNo, 0, true, nullptr);
  // The file is closed under the old definition before the new one takes its place; the build then
  // runs with the new levels.
  File->Close(true);
  NoteIndexSlotEdit();
  File->SetIndexDefinition(std::move(Copy));
  return ErzeugeIndexFile(*this, IndexNo, 0, false, nullptr);
}

// Unloads the indexes from memory; no file is deleted. The full-text list keeps its length with
// empty entries, so code that walks it must test for null, and AddFullTextIndexObject fills such
// entries again.
void TCvxBaseTable::EntladeIndex() {
  for (int16_t No = -1; No <= 50; ++No) {
    auto& File = FIndexFiles[static_cast<size_t>(No + 1)];
    if (!File) continue;
    if (File->IsOpen) File->Close(true);
    File.reset();
  }
  FLastIndexNo = -1;
  for (auto& Entry : FFullTextIndexes) {
    if (Entry && Entry->Index && Entry->Index->IsOpen()) Entry->Index->Close();
    Entry.reset();
  }
}

void TCvxBaseTable::MoveIndex(TCvxIndexNo IndexNoFrom, TCvxIndexNo IndexNoTo) {
  if (IndexNoFrom < -1 || IndexNoFrom > 50 || IndexNoTo < -1 || IndexNoTo > 50) return;
  // Moving an index shifts those between the two slots by one, as the array is rotated one place
  // higher than the slot numbers. Moving 1 to 3 rotates places 2 to 4: the old 2 becomes 1 and the
  // old 3 becomes 2. Moving 3 to 1 does the reverse. Index numbers held elsewhere may then mean
  // another index.
  NoteIndexSlotEdit();
  auto Begin = FIndexFiles.begin();
  if (IndexNoFrom < IndexNoTo)
    std::rotate(Begin + IndexNoFrom + 1, Begin + IndexNoFrom + 2, Begin + IndexNoTo + 2);
  else if (IndexNoFrom > IndexNoTo)
    std::rotate(Begin + IndexNoTo + 1, Begin + IndexNoFrom + 1, Begin + IndexNoFrom + 2);
}

// ---------------------------------------------------------------------------
// Finding

TCvxSortNo TCvxBaseTable::FindIndex(const TCvxSortDef& IndexDef, TCvxIndexFindOptions Options, bool& Reverse) {
  // The relation's own search goes first; the index files are tried only when it finds nothing,
  // and the first match by number wins.
  const TCvxSortNo Native = TCvxRelation::FindIndex(IndexDef, Options, Reverse);
  if (Native >= 0) return Native;
  for (int16_t No = 0; No <= FLastIndexNo; ++No) {
    const TCvxIndexNo IndexNo = static_cast<TCvxIndexNo>(No);
    TCvxIndexFile* File = GetIndexFile(IndexNo);
    if (!File) continue;
    // The answer is not looked at: an index that could not be opened is still judged if it has a
    // definition, and passed over if it has none. With tifoNoOpen a closed index is treated the
    // same way.
    if ((Options & tifoNoOpen) == 0) CheckIndexOpen(*this, IndexNo, true);
    if (!File->IndexDef()) continue;
    const bool AllowReverse = (Options & tifoNoReverse) == 0;
    // Each try has its own flag, so a definition that does not match cannot change the caller's
    // Reverse.
    bool R = false;
    const bool Match = (Options & tifoExact) ? File->IndexDef()->Equals(IndexDef, AllowReverse, R)
                                              : File->IndexDef()->Covers(IndexDef, AllowReverse, R);
    if (Match) {
      Reverse = R;
      return No;
    }
  }
  // The last resort is a temporary index made for exactly this definition. Any failure to make it
  // becomes -1, the same answer as nothing found; the reason is not in the return value.
  if ((Options & tifoCreate) && !ReadOnly()) {
    const int16_t Slot = CreateTempIndex(*this, std::make_unique<TCvxSortDef>(IndexDef));
    return Slot < 0 ? -1 : Slot;
  }
  return -1;
}

// Turns a system or primary key name into the name of the index that serves it, or into an empty
// string when there is none. Other names come back as given, without a check that such an index
// exists.
std::u16string TCvxBaseTable::GetRealIndexName(const std::u16string& IndexName) {
  const TCvxIndexKind Kind = GetIndexKind(*this, IndexName);
  TCvxIndexNo Slot = -1;
  if (Kind == tikAdl) {
    if (CompareIdentifiers(IndexName, u"sys_Primary") == 0) Slot = FPrimIndexNo;
    else if (CompareIdentifiers(IndexName, u"sys_Id") == 0) Slot = FIdIndexNo;
    else if (CompareIdentifiers(IndexName, u"sys_Inr") == 0) Slot = FInrIndexNo;
    else if (const int16_t n = SysIndexNoOfName(*this, IndexName); n >= 1 && n <= 9) {
      // The numbered system names have no slot of their own. Their definition is built and matched
      // against the indexes there are, without a reverse match and without making a new one.
      if (auto Def = CreateSysIndexDef(*this, n)) {
        bool Reverse = false;
        Slot = static_cast<TCvxIndexNo>(FindIndex(*Def, tifoNoReverse, Reverse));
      }
    }
  } else if (Kind == tikConstraint) {
    for (int32_t i = 0; i < FKeyDefs.Count(); ++i)
      if (GetCandidateKeyDef(i)->IsPrimaryKey() && CompareIdentifiers(GetCandidateKeyDef(i)->Name(), IndexName) == 0)
        Slot = FPrimIndexNo;
  } else {
    return IndexName;
  }
  TCvxIndexFile* File = GetIndexFile(Slot);
  // Slot is tested as well as File, because -1 here means not found although -1 is also a valid
  // slot number.
  return Slot >= 0 && File ? File->Name() : std::u16string();
}

// ---------------------------------------------------------------------------
// Full-text indexes

ICvxFulltextIndex* TCvxBaseTable::OpenFullText(int16_t IndexNo) {
  TCvxFulltextIndexEntry* Entry = GetFullTextIndex(IndexNo);
  // Never opens anything: a closed index gives null. CheckFullTextIndexOpen is the one that opens
  // on demand. The entry keeps ownership of the index.
  return Entry && Entry->Index && Entry->Index->IsOpen() ? Entry->Index.get() : nullptr;
}

int16_t TCvxBaseTable::AddFullTextIndexObject(const std::u16string& Name) {
  auto Entry = std::make_unique<TCvxFulltextIndexEntry>();
  Entry->Name = Name;
  Entry->FileName = FullTextFileName(Name);
  const TCvxFulltextIndexFactory& Factory = FFulltextIndexFactory ? FFulltextIndexFactory : CreateFulltextIndex;
  // Without a file system the entry is still added, but with no Index, so callers have to test for
  // that.
  if (FileSystem()) {
    Entry->Index = Factory(Name, FLevel,
                           NewClientStorage(*FileSystem(), Entry->FileName, FLevel >= 6 ? &FCryptor : nullptr),
                           FServices);
    Entry->Index->SetOpenModes(ReadOnly(), Exclusive());
  }
  // An empty entry is used again before the list grows. The number is the place plus one: with A,
  // an empty entry and C, the new index becomes number 2 and C stays 3.
  auto Free = std::find(FFullTextIndexes.begin(), FFullTextIndexes.end(), nullptr);
  if (Free != FFullTextIndexes.end()) {
    *Free = std::move(Entry);
    return static_cast<int16_t>(Free - FFullTextIndexes.begin() + 1);
  }
  FFullTextIndexes.push_back(std::move(Entry));
  return FullTextIndexCount();
}

int16_t TCvxBaseTable::OpenFullTextIndex(int16_t IndexNo) {
  TCvxFulltextIndexEntry* Entry = GetFullTextIndex(IndexNo);
  if (!Entry || !Entry->Index) return FServices->SetLastError(6, TkqFormatArgs{Entry ? Entry->Name : u""});
  try {
    if (int16_t R = Entry->Index->Open(); R < 0) return R;
    // The file may name a column the table does not have. The index is closed again before the
    // throw, which the catch below turns into error 28.
    for (int16_t Col : Entry->Index->Columns())
      if (Col > ColumnCount()) {
        Entry->Index->Close();
        throw ECvxEngine(28, TkqFormatArgs{Entry->Name});
      }
    Entry->FieldNames = JoinColumns(*this, Entry->Index->Columns());
    Entry->DictionaryName = Entry->Index->DictionaryName();
    Entry->Separators = Entry->Index->Separators();
    // An index without its dictionary must not stay open, since CheckFullTextIndexOpen looks only
    // at the open state and would take it as ready.
    if (int16_t R = OpenDictionaryAccessor(IndexNo); R < 0) {
      Entry->Index->Close();
      return R;
    }
    return 0;
  } catch (const ECvxEngine& E) {
    return FServices->SetLastError(E);
  }
}

// A write keeps every full-text index of the table, so one not open yet (a
// table just opened, in a session or a process that has not searched) is
// opened by the first write; a table without them opens nothing.
int16_t TCvxBaseTable::OpenFullTextIndexes() {
  for (int16_t No = 1; No <= FullTextIndexCount(); ++No) {
    TCvxFulltextIndexEntry* Entry = GetFullTextIndex(No);
    if (!Entry || !Entry->Index || Entry->Index->IsOpen()) continue;
    if (const int16_t R = OpenFullTextIndex(No); R < 0) return R;
    // Covers an open that reports no error and yet leaves the index closed: the write is refused
    // rather than run past an index it should keep up.
    if (!Entry->Index->IsOpen()) return FServices->SetLastError(28, TkqFormatArgs{Entry->Name});
  }
  return 0;
}

// The dictionary is looked up among the session's open relations and opened
// through the catalog when it is not open yet.
int16_t TCvxBaseTable::OpenDictionaryAccessor(int16_t IndexNo) {
  TCvxFulltextIndexEntry* Entry = GetFullTextIndex(IndexNo);
  TCvxRltnIdx RltnIdx = FServices->FindRltnIdx(Entry->DictionaryName);
  if (RltnIdx <= 0 && FCatalog && !Entry->DictionaryName.empty())
    if (RltnIdx = FCatalog->OpenTable(Entry->DictionaryName, u"", 15, true, false, false); RltnIdx < 0) return RltnIdx;
  TCvxRelation* Dictionary = RltnIdx > 0 ? RelationList.GetRelation(FServices->CalcRltnHdl(RltnIdx)) : nullptr;
  if (!Dictionary) return FServices->SetLastError(88, TkqFormatArgs{Entry->DictionaryName});
  try {
    Entry->Index->SetDictionaryAccessor(std::make_unique<TCvxAccessor>(Dictionary, u"Dictionary_Accessor"));
    return 0;
  } catch (const ECvxEngine& E) {
    return FServices->SetLastError(E);
  } catch (const std::exception& E) {
    // Exceptions of other types end here as well, as error 28 with their text, so the caller sees
    // only codes.
    return FServices->SetLastError(ECvxEngine::CreateMsg(28, Utf8ToUtf16(E.what())));
  }
}

int16_t TCvxBaseTable::ResolveFullTextColumns(int16_t IndexNo) {
  TCvxFulltextIndexEntry* Entry = GetFullTextIndex(IndexNo);
  TCvxColumnNoList Columns;
  std::u16string Item;
  int Pos = 1;
  while (ExtractListItem(Entry->FieldNames, u',', 0, Item, Pos)) {
    const int16_t No = FindColumn(Item, FServices->CaseSensitive());
    if (No < 1) return FServices->SetLastError(14, TkqFormatArgs{Item});
    // The order of the names is kept. It matters later: SearchFullText4 picks columns by their
    // position in this list.
    Columns.push_back(No);
  }
  try {
    if (Entry->Index) Entry->Index->SetColumns(Columns);
  } catch (const ECvxEngine& E) {
    return FServices->SetLastError(E);
  }
  return 0;
}

bool TCvxBaseTable::CheckFullTextIndexOpen(int16_t IndexNo) {
  TCvxFulltextIndexEntry* Entry = GetFullTextIndex(IndexNo);
  if (!Entry || !Entry->Index) return false;
  // The answer is dropped because the open state says enough; the error recorded by the failed
  // open stays for the caller to read.
  if (!Entry->Index->IsOpen()) OpenFullTextIndex(IndexNo);
  return Entry->Index->IsOpen();
}

int16_t TCvxBaseTable::GetFullTextIndexNo(const std::u16string& IndexName) {
  for (int16_t No = 1; No <= FullTextIndexCount(); ++No)
    if (TCvxFulltextIndexEntry* Entry = GetFullTextIndex(No); Entry && CompareIdentifiers(Entry->Name, IndexName) == 0)
      return No;
  return 0;
}

int16_t TCvxBaseTable::FindFtIndexNo(const TCvxColumnNoList& ColumnNos) {
  for (int16_t No = 1; No <= FullTextIndexCount(); ++No) {
    if (!GetFullTextIndex(No)) continue;
    // An index that cannot be opened ends the search, even if a later one would serve.
    if (!CheckFullTextIndexOpen(No)) return -CVX_INTERNAL_EXCEPTION;
    const TCvxColumnNoList& Has = GetFullTextIndex(No)->Index->Columns();
    // The index may hold more columns than asked for, in any order: {5, 2} is served by an index
    // over {2, 5, 7}. An empty request would match the first index.
    if (std::all_of(ColumnNos.begin(), ColumnNos.end(),
                    [&Has](int16_t Col) { return std::find(Has.begin(), Has.end(), Col) != Has.end(); }))
      return No;
  }
  return -1;
}

int16_t TCvxBaseTable::NewFullTextIndex(const std::u16string& Name, const std::u16string& Fields,
                                        const std::u16string& Dictionary, const std::u16string& Separators,
                                        const TCvxProgressFunc& ProgFun, int32_t /*ProgressParam*/) {
  // As CreateUserIndex: no new index inside a transaction.
  if (InTransaction()) return FServices->SetLastError(183, TkqFormatArgs{});
  if (!IsPlainFileNamePart(Name)) return FServices->SetLastError(58, TkqFormatArgs{Name});
  const std::u16string FileName = FullTextFileName(Name);
  // A file already under this name refuses the call, so the deletions further down concern the
  // file made here.
  if (FileSystem() && FileSystem()->FileExists(FileName)) return FServices->SetLastError(22, TkqFormatArgs{FileName});
  for (auto& File : FIndexFiles)
    if (File && File->IsSameName(Name)) return FServices->SetLastError(23, TkqFormatArgs{Name});
  if (GetFullTextIndexNo(Name) > 0) return FServices->SetLastError(23, TkqFormatArgs{Name});
  if (Dictionary.empty() || (FServices->FindRltnIdx(Dictionary) <= 0 &&
                             (!FCatalog || FCatalog->TryOpenTable(Dictionary, u"", 15, true, true) <= 0)))
    return FServices->SetLastError(88, TkqFormatArgs{Dictionary});
  if (int16_t R = BeginWrite(true); R < 0) return R;
  // FillFullTextIndex begins a write of its own while this one is held, so the write lock has to
  // nest.
  TEndScope Lock(*this, &TCvxRelation::EndWrite);
  const int16_t No = AddFullTextIndexObject(Name);
  // The pointer stays good until the entry is reset below. Result carries the first failure past
  // the later steps, so all failures from here on meet in the one cleanup at the end.
  TCvxFulltextIndexEntry* Entry = GetFullTextIndex(No);
  Entry->FieldNames = Fields;
  Entry->DictionaryName = Dictionary;
  if (!Separators.empty()) Entry->Separators = Separators;
  int16_t Result = ResolveFullTextColumns(No);
  if (Result >= 0 && !Entry->Index) Result = FServices->SetLastError(6, TkqFormatArgs{Fields});
  if (Result >= 0) {
    try {
      Entry->Index->SetDictionaryName(Dictionary);
      if (!Separators.empty()) Entry->Index->SetSeparators(Separators);
      Result = Entry->Index->NewFile();
    } catch (const ECvxEngine& E) {
      Result = FServices->SetLastError(E);
    }
  }
  if (Result >= 0) {
    Result = OpenDictionaryAccessor(No);
    // From NewFile on there is a file on disk, so a failing step has to close the index and delete
    // it before the entry goes.
    if (Result < 0) {
      Entry->Index->Close();
      FileSystem()->DeleteFile(FileName);
    }
  }
  if (Result >= 0) {
    Result = FillFullTextIndex(No, ProgFun);
    if (Result < 0) {
      Entry->Index->Close();
      FileSystem()->DeleteFile(FileName);
    }
  }
  if (Result < 0) {
    // The failed entry goes; so do free slots it leaves at the end, which
    // keeps the count what it was before.
    FFullTextIndexes[static_cast<size_t>(No - 1)].reset();
    while (!FFullTextIndexes.empty() && !FFullTextIndexes.back()) FFullTextIndexes.pop_back();
    return Result;
  }
  IndexAdded();
  return No;
}

int16_t TCvxBaseTable::CreateFullTextIndex(const std::u16string& Name, const std::u16string& Fields,
                                           const std::u16string& Dictionary, const std::u16string& Separators,
                                           const TCvxProgressFunc& ProgFun, int32_t ProgressParam) {
  const int16_t No = NewFullTextIndex(Name, Fields, Dictionary, Separators, ProgFun, ProgressParam);
  // Any failure becomes -18, whatever its cause; the particular reason is the last error
  // NewFullTextIndex recorded. -32 means the index was made but is not open.
  if (No < 1) return -18;
  return CheckFullTextIndexOpen(No) ? 0 : -32;
}

// Refused inside a transaction, and the file goes first, as in DeleteIndex:
// an index whose file cannot be deleted stays, opened again as it was, and
// the drop answers 155.
int16_t TCvxBaseTable::DeleteFulltextIndex(int16_t IndexNo) {
  if (InTransaction()) return FServices->SetLastError(183, TkqFormatArgs{});
  TCvxFulltextIndexEntry* Entry = GetFullTextIndex(IndexNo);
  if (!Entry) return 0;
  if (int16_t R = BeginExclusive(); R < 0) return R;
  const bool WasOpen = Entry->Index && Entry->Index->IsOpen();
  if (WasOpen) Entry->Index->Close();
  TkqFileSystem* FS = GetIndexFileSystem(GetIndexKind(*this, Entry->Name));
  // A file that is already missing counts as deleted, so its entry can still be removed.
  if (FS && FS->FileExists(Entry->FileName) && !FS->DeleteFile(Entry->FileName)) {
    if (WasOpen) OpenFullTextIndex(IndexNo);
    EndExclusive();
    return FServices->SetLastError(155, TkqFormatArgs{Entry->FileName});
  }
  // The entry leaves the list: the later indexes move up one number, so the
  // count and the stored names hold only indexes that are there.
  FFullTextIndexes.erase(FFullTextIndexes.begin() + (IndexNo - 1));
  WriteIndNames(false);
  EndExclusive();
  return 0;
}

// The refreshed file is written outside the transaction's log, and a
// rollback could not take it back: as the definitions, a refresh is refused
// while one runs.
int16_t TCvxBaseTable::RefreshFullTextIndex(int16_t IndexNo, const TCvxProgressFunc& ProgFun,
                                            int32_t /*ProgressParam*/) {
  if (InTransaction()) return FServices->SetLastError(183, TkqFormatArgs{});
  return FillFullTextIndex(IndexNo, ProgFun);
}

// A record or value that cannot be read fails the refresh with the read's
// error: an index short of its words must not pass for whole. The words
// collected go; the next refresh builds the index anew. The dictionary keeps
// its words and their ids: other full-text indexes, of this table or of
// another, may use it, and their items hold those ids.
int16_t TCvxBaseTable::FillFullTextIndex(int16_t IndexNo, const TCvxProgressFunc& ProgFun) {
  if (!CheckFullTextIndexOpen(IndexNo)) return FServices->SetLastError(CVX_INTERNAL_EXCEPTION, TkqFormatArgs{});
  if (int16_t R = BeginWrite(true); R < 0) return R;
  TEndScope Lock(*this, &TCvxRelation::EndWrite);
  ICvxFulltextIndex& Index = *GetFullTextIndex(IndexNo)->Index;
  // A read's answer other than 0 as the refresh's: recorded with the table's
  // name when the read recorded no error of its own.
  const auto Failed = [&](int32_t Read) -> int16_t {
    // Starting a new scan throws away the words collected so far, so none of them reach the index
    // after a failure.
    Index.StartScan();
    // The sign is dropped and the size held to int16: -5 becomes 5, and -40000 becomes 32767.
    const int16_t Code = static_cast<int16_t>(std::min<int32_t>(std::abs(Read), INT16_MAX));
    if (FServices->LastErrorCode() != Code) return FServices->SetLastError(Code, TkqFormatArgs{FStdName});
    return static_cast<int16_t>(-Code);
  };
  try {
    Index.Clear();
    Index.StartScan();
    const int32_t Total = RecordCount();
    if (ProgFun) ProgFun(0, Total);
    bool Eliminated = false;
    int32_t BatchStart = 1;
    std::vector<uint8_t> Record(static_cast<size_t>(RecordSize()));
    TCvxBlobDataList Values;
    int32_t RecNo = FDataFile->GetFirstRecordNo();
    for (; RecNo > 0; RecNo = FDataFile->GetNextRecordNo(RecNo)) {
      if (const int16_t Read = FDataFile->ReadRecord(RecNo, Record.data()); Read != 0) return Failed(Read);
      if (const int16_t Read = CollectBlobData(Record.data(), true, nullptr, Values); Read < 0) return Failed(Read);
      // Words from the record itself and from its blob values go into the same scan under the same
      // record number.
      Index.InsertStrings(CollectFullTextStrings(Record.data()), RecNo);
      Index.InsertStrings(Values, RecNo);
      if (Index.ScanWordCount() <= CVX_FULLTEXT_SCAN_WORDS) continue;
      // Frequent words are dropped once in a run, judged by the first full batch. A table too
      // small to fill a batch has this done after the loop instead.
      if (!Eliminated) Index.EliminateFrequentWords(RecNo);
      Eliminated = true;
      Index.ApplyScan(ProgFun, BatchStart, RecNo, Total);
      Index.Flush();
      // Batches join without a gap: if the first is applied at record 500, it covers 1 to 500 and
      // the next starts at 501.
      BatchStart = RecNo + 1;
    }
    // The loop ends on any number not above 0, and only CVX_RECORD_NOT_FOUND means the end of the
    // table. Other values are read errors and must not pass as a finished refresh.
    if (RecNo != CVX_RECORD_NOT_FOUND) return Failed(RecNo);
    if (!Eliminated) Index.EliminateFrequentWords(Total);
    Index.ApplyScan(ProgFun, BatchStart, Total, Total);
    Index.Flush();
  } catch (const ECvxEngine& E) {
    Index.StartScan();
    return FServices->SetLastError(E);
  }
  return 0;
}

void TCvxBaseTable::RefreshAllFulltextIndexes() {
  if (BeginRead(true) < 0) return;
  // The read lock only tests that the table can be used; it is given up at once because each
  // refresh takes the write lock itself. A failed refresh does not keep the next index from its
  // turn.
  EndRead();
  for (int16_t No = 1; No <= FullTextIndexCount(); ++No)
    if (GetFullTextIndex(No)) FillFullTextIndex(No, nullptr);
}

int16_t TCvxBaseTable::SearchFullText(const TCvxColumnNoList& Columns, const std::u16string& SearchExpression,
                                      TCvxFulltextResult* FulltextResult, int16_t Mode,
                                      const TCvxProgressFunc& /*ProgressFun*/) {
  if (FLevel > 3) return SearchFullText4(Columns, SearchExpression, FulltextResult);
  // Up to level 3 the first Relation column decides where the search goes, and Columns serves only
  // the error text.
  for (int32_t No = 1; No <= ColumnCount(); ++No)
    if (GetDataType(No) == ctRelation) return SearchFullText3(GetFieldName(No), SearchExpression, FulltextResult, Mode);
  return FServices->SetLastError(6, TkqFormatArgs{JoinColumns(*this, Columns)});
}

int16_t TCvxBaseTable::SearchFullText4(const TCvxColumnNoList& Columns, const std::u16string& SearchExpression,
                                       TCvxFulltextResult* FulltextResult) {
  int16_t No = Columns.empty() ? (FullTextIndexCount() > 0 ? 1 : -1) : FindFtIndexNo(Columns);
  // The failed open has already recorded its error, so the code is passed on rather than replaced
  // by 6.
  if (No == -CVX_INTERNAL_EXCEPTION) return No;
  if (No < 1 || !GetFullTextIndex(No)) return FServices->SetLastError(6, TkqFormatArgs{JoinColumns(*this, Columns)});
  if (!Columns.empty() && FLevel < 6)
    return FServices->SetLastError(117, TkqFormatArgs{u"full-text search", u"column-sensitivity"});
  if (!CheckFullTextIndexOpen(No)) return -CVX_INTERNAL_EXCEPTION;
  // The result is sized by the highest record number, not the record count, as matches are marked
  // by number. FulltextResult must not be null here, unlike in SearchFullText3.
  FulltextResult->SetMaxRecordCount(HighestRecordNo());
  // No columns: every indexed column is searched.
  uint64_t Mask = Columns.empty() ? ~uint64_t{0} : 0;
  const TCvxColumnNoList& Has = GetFullTextIndex(No)->Index->Columns();
  for (int16_t Col : Columns) {
    const auto Pos = std::find(Has.begin(), Has.end(), Col);
    // A bit stands for the column's position in the index, not its number: with the index over {2,
    // 5, 7}, a search in 5 and 7 sets bits 1 and 2, a mask of 6. The test against 64 keeps the
    // shift within the mask.
    if (Pos != Has.end() && Pos - Has.begin() < 64) Mask |= uint64_t{1} << (Pos - Has.begin());
  }
  return GetFullTextIndex(No)->Index->Search(SearchExpression, *FulltextResult, Mask);
}

// Levels 1 to 3 search through the Relation column's link table and its
// keyword table.
int16_t TCvxBaseTable::SearchFullText3(const std::u16string& RelationName, const std::u16string& SearchExpression,
                                       TCvxFulltextResult* FulltextResult, int16_t Mode) {
  const int16_t No = FindColumn(RelationName, false);
  auto* Col = No > 0 && GetDataType(No) == ctRelation ? dynamic_cast<TCvxAdlColumnDef*>(GetColumnDef(No)) : nullptr;
  if (!Col || Col->LinkedRltnIdx <= 0 || Col->RelatedRltnIdx <= 0)
    return FServices->SetLastError(6, TkqFormatArgs{RelationName});
  TRelFiles RelFiles{};
  RelFiles[0] = FServices->CalcRltnHdl(Col->LinkedRltnIdx);
  // One more bit than there are records, since record numbers start at 1 and bit 0 stands for
  // none.
  TCvxBitArray Marks(RecordCount() + 1, false);
  const int32_t Found = SearchFullTextLinkTables(FServices->CalcRltnHdl(FRltnIdx), Col->RelatedRltnIdx,
                                                 SearchExpression, u"_0123456789", u"", RelFiles, 0, Marks);
  // Found is wider than the answer, so an error below the int16 range is held at INT16_MIN instead
  // of wrapping to another value.
  if (Found < 0) return static_cast<int16_t>(std::max<int32_t>(Found, INT16_MIN));
  // Mode 6 narrows the result the caller already has, and mode 1 replaces it. Any other mode
  // leaves it as it was, and the answer is still 0.
  if (FulltextResult && Mode == 6) FulltextResult->IntersectWithBitArray(Marks);
  if (FulltextResult && Mode == 1) FulltextResult->CopyFromBitArray(Marks);
  return 0;
}
