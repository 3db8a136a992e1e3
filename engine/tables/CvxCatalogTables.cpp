// The catalog's opening and closing of tables and virtual relations, and the
// closing of unneeded tables when slots run out.
#include "engine/foundation/CvxData.h"
#include "engine/storage/CvxFileNames.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxAliasRelation.h"
#include "engine/tables/CvxCatalog.h"
#include "engine/tables/CvxCatalogImpl.h"

using namespace CvxCatalogImpl;

namespace {

// The rights that change a table; clearing them as a group is how the functions below turn an open
// into a read-only one.
constexpr uint16_t kAccessRights = tarAppend | tarEdit | tarDelete | tarIndex;
// Counts the closing zero, which leaves at most 255 units for the password itself.
constexpr int32_t kPasswordBufferUnits = 256;


std::u16string WithoutTrailingDelimiter(std::u16string Dir) {
  // Only one delimiter is removed, and the empty test has to come first because back() on an empty
  // string is undefined.
  if (!Dir.empty() && IsDelimiter(Dir.back())) Dir.pop_back();
  return Dir;
}

// The Relation columns' linked relation indexes.
std::vector<TCvxRltnIdx> LinkedRelationTables(TCvxRelation& R) {
  std::vector<TCvxRltnIdx> Linked;
  // Columns count from 1. A relation column with no positive linked index adds nothing, so the
  // result may be empty.
  for (int32_t c = 1; c <= R.ColumnCount(); ++c)
    if (R.GetDataType(c) == ctRelation)
      if (auto* Col = dynamic_cast<TCvxAdlColumnDef*>(R.GetColumnDef(c)); Col && Col->LinkedRltnIdx > 0)
        Linked.push_back(Col->LinkedRltnIdx);
  return Linked;
}

}  // namespace

uint16_t TCvxCatalog::ApplyDatabaseRights(uint16_t Rights) const {
  // The read-only step comes first because the shared-read-only test below looks at what is left:
  // a read-only, shared-read-only database drops the write rights and then gains
  // CVX_RIGHTS_SHARED_READ_ONLY.
  if (FReadOnly) Rights &= static_cast<uint16_t>(~kAccessRights);
  if (FExclusive) Rights |= CVX_RIGHTS_EXCLUSIVE;
  if (FSharedReadOnly && (Rights & kAccessRights) == 0)
    Rights |= CVX_RIGHTS_SHARED_READ_ONLY;
  else
    Rights &= static_cast<uint16_t>(~CVX_RIGHTS_SHARED_READ_ONLY);
  return Rights;
}

void TCvxCatalog::CloseNewRelations(const TCvxRltnIdxSet& OpenBefore) {
  // Rolls back a failed open: subtracting the indexes in OpenBefore leaves the slots filled since
  // that snapshot, linked tables included.
  TCvxRltnIdxSet New = GetCurrentRltnSet();
  for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i)
    if (RltnIdxInSet(OpenBefore, i)) ExcludeRltnIdx(New, i);
  CloseRelations(New);
}

TCvxRltnIdx TCvxCatalog::OpenTable(const std::u16string& StoragePath, const std::u16string& Key, uint16_t Rights,
                                   bool WithRelTables, bool Force, bool Internal) {
  const TCvxRltnIdxSet OpenBefore = GetCurrentRltnSet();
  TCvxRltnIdx Idx = GetFreeRltnIdx();
  // With no free slot, tables of any kind except the sys_ ones may be closed if nothing uses them;
  // error 94 follows only if that frees none.
  if (Idx == 0) {
    CloseUnneededTables(false, false);
    Idx = GetFreeRltnIdx();
  }
  if (Idx == 0) return FServices->SetLastError(94, TkqFormatArgs{});
  std::u16string TableName = FileNamePart(StoragePath);
  TableName = TableName.substr(0, TableName.size() - ExtensionPart(TableName).size());
  if (FindRltnIdx(TableName) != 0) return FServices->SetLastError(35, {TableName});
  FinishReplacement(TableName);

  TkqFileSystem* Fs = FServices->DetermineFileSystem(WithoutTrailingDelimiter(DirectoryPart(StoragePath)));
  std::u16string FileName;
  // A path with an extension is tried exactly as given. Without one, the two table extensions are
  // tried in turn and the first existing file wins.
  if (Fs && !ExtensionPart(StoragePath).empty()) {
    if (Fs->FileExists(StoragePath)) FileName = StoragePath;
  } else if (Fs) {
    for (const char16_t* Ext : {CvxFileExt(TCvxFileKind::Table, 5), CvxFileExt(TCvxFileKind::Table, 6)})
      if (FileName.empty() && Fs->FileExists(StoragePath + Ext)) FileName = StoragePath + Ext;
  }
  if (!FileName.empty())
    return OpenFoundTable(Idx, FileName, Key, Rights, WithRelTables, Force, Internal, OpenBefore);

  // The prefix is tested on the whole path, so a name behind a directory does not qualify. A
  // nonzero answer, failures included, is final; 0 falls through to error 37.
  if (StartsWithText(StoragePath, u"sys_") && FManagementLevel != tmlManaged)
    if (const TCvxRltnIdx r = OpenInformationTable(StoragePath); r != 0) return r;
  return FServices->SetLastError(37, {TableName});
}

int16_t TCvxCatalog::OpenFoundTable(TCvxRltnIdx RltnIdx, const std::u16string& FileName, const std::u16string& Key,
                                    uint16_t Rights, bool WithRelTables, bool Force, bool Internal,
                                    const TCvxRltnIdxSet& OpenBefore) {
  auto Owned = std::make_unique<TCvxBaseTable>(FServices);
  TCvxBaseTable& Table = *Owned;
  Table.SetCatalog(this);
  BindIntegrity(Table);
  // The table takes its slot before it is opened, because OpenRelTables looks it up by index and
  // tables linking back to it must find it. The reference taken above stays valid after the move.
  PlaceRelation(RltnIdx, std::move(Owned));
  if (!Internal) Rights = ApplyDatabaseRights(Rights);
  Table.SetRights(Rights);
  Table.SetFileName(FileName);
  Table.SetKey(Key.empty() ? GetKey() : Key);
  int16_t r = Table.Open(Force);
  // Result -115 gets one second attempt without the write rights; a request that had none is not
  // repeated.
  if (r == -115 && (Rights & kAccessRights) != 0) {
    Table.SetRights(static_cast<uint16_t>(Rights & ~kAccessRights));
    r = Table.Open(Force);
  }
  // No linked table has been opened yet, so freeing this one slot undoes everything. Later
  // failures need CloseNewRelations instead.
  if (r < 0) {
    FreeRelation(RltnIdx);
    return r;
  }
  if (WithRelTables) {
    r = OpenRelTables(RltnIdx);
    // Force accepts a failure here and in Setup, and the table stays open; otherwise the table and
    // whatever it brought in are closed again.
    if (r < 0 && !Force) {
      CloseNewRelations(OpenBefore);
      return r;
    }
  }
  auto Accessor = std::make_unique<TCvxAccessor>(&Table, u"Session_Default");
  Accessor->First();
  FAccessorSet->AddAccessor(std::move(Accessor));
  r = Table.Setup(Force);
  if (r < 0 && !Force) {
    CloseNewRelations(OpenBefore);
    return r;
  }
  CheckFiles(1);
  return RltnIdx;
}

TCvxRltnIdx TCvxCatalog::TryOpenTable(const std::u16string& TableName, const std::u16string& Key, uint16_t Rights,
                                      bool WithRelTables, bool MustBeWritable) {
  if (const TCvxRltnIdx Open = FindRltnIdx(TableName); Open != 0) return Open;
  if (FDeepFlush) Rights |= CVX_RIGHTS_FLUSH_REOPEN;
  TCvxRltnIdx r = OpenTable(TableName, Key, Rights, WithRelTables, false, false);
  if (r == -37 && !MustBeWritable) {
    Rights &= static_cast<uint16_t>(~kAccessRights);
    r = OpenTable(TableName, Key, Rights, WithRelTables, false, false);
  }
  // Asks again after each -38 and ends when the open gives another result or the callback answers
  // nonzero, in which case -38 is returned.
  while (r == -38 && FServices->PasswordCallback()) {
    std::vector<char16_t> Buffer(kPasswordBufferUnits, static_cast<char16_t>(0x5858));
    // Ends the string even if the callback fills the units before it without writing a zero of its
    // own.
    Buffer.back() = 0;
    if (FServices->PasswordCallback()(Handle(), TableName.c_str(), Buffer.data()) != 0) break;
    r = OpenTable(TableName, std::u16string(Buffer.data()), Rights, WithRelTables, false, false);
  }
  return r;
}

TCvxRltnIdx TCvxCatalog::AddTable(const std::u16string& TableFileName, const std::u16string& Key, uint16_t Rights,
                                  bool Force) {
  const TCvxRltnIdx r = OpenTable(TableFileName, Key, Rights, true, Force, false);
  if (r > 0 && FManagementLevel == tmlManaged)
    if (auto* Table = dynamic_cast<TCvxBaseTable*>(GetRelation(r))) EnterTable(*Table);
  return r;
}

int16_t TCvxCatalog::OpenRelTables(TCvxRltnIdx RltnIdx) {
  auto* Table = dynamic_cast<TCvxBaseTable*>(GetRelation(RltnIdx));
  if (!Table) return 0;
  const std::u16string Dir = DirectoryPart(Table->FileName());
  // Read from the table rather than passed in, so a table that fell back to read-only asks for its
  // linked tables without write rights too.
  const uint16_t Rights = Table->Rights();
  for (int32_t c = 1; c <= Table->ColumnCount(); ++c) {
    // A linked table that fails to open is passed over, while a failing relation column ends the
    // loop with its error. Skipping open names also stops cycles: if A links to B and B to A, B
    // finds A already in its slot.
    if (Table->GetDataType(c) == ctLink) {
      const std::u16string Linked = Table->GetLinkedTableName(c);
      // "@" names the table itself.
      if (!Linked.empty() && Linked != u"@" && FindRltnIdx(Linked) == 0)
        OpenTable(Dir + Linked, u"", Rights, true, false, false);
    } else if (Table->GetDataType(c) == ctRelation) {
      const std::u16string RelTable = Table->CalcRelTableFileName(Table->GetFieldName(c));
      if (FindRltnIdx(RelTable) != 0) continue;
      if (const TCvxRltnIdx r = OpenTable(Dir + RelTable, u"", Rights, true, false, false); r < 0) return r;
    }
  }
  return 0;
}

int16_t TCvxCatalog::ReopenRelation(TCvxRltnIdx RltnIdx, bool NoAccessor, bool Force) {
  const TCvxRltnIdxSet OpenBefore = GetCurrentRltnSet();
  TCvxRelation* R = GetRelation(RltnIdx);
  if (!R) return 0;
  int16_t r = R->Open(Force);
  if (r >= 0) {
    if (!NoAccessor) AddDefaultAccessor(*R, u"Catalog");
    r = R->Setup(Force);
  }
  // Reopens the tables behind the relation columns recursively, skipping inactive indexes; the
  // first failure stops the loop and is handled below.
  if (r >= 0)
    for (const TCvxRltnIdx Linked : LinkedRelationTables(*R))
      if (IsActiveRltnIdx(Linked) && (r = ReopenRelation(Linked, NoAccessor, Force)) < 0) break;
  if (r < 0) {
    CloseNewRelations(OpenBefore);
    return r;
  }
  CheckFiles(1);
  return 0;
}

TCvxRltnIdx TCvxCatalog::OpenVirtualRelation(const std::u16string& Name, TCvxRelation* Base) {
  const TCvxRltnIdx Idx = GetFreeRltnIdx();
  if (Idx == 0) return FServices->SetLastError(94, TkqFormatArgs{});
  auto Virtual = std::make_unique<TCvxVirtualRelation>(FServices, Name, Base);
  BindIntegrity(*Virtual);
  // Opened before it is given a slot, so on failure the unique_ptr destroys it and no slot needs
  // freeing.
  if (const int16_t r = Virtual->Open(false); r < 0) return r;
  // Taken before the move, after which Virtual is empty.
  TCvxRelation& R = *Virtual;
  PlaceRelation(Idx, std::move(Virtual));
  AddDefaultAccessor(R, u"Session_Default");
  CheckFiles(1);
  return Idx;
}

int16_t TCvxCatalog::InUse(TCvxRltnIdx RltnIdx) const {
  TCvxRelation* R = GetRelation(RltnIdx);
  if (!R) return 0;
  // A single accessor does not count as use, since opening a relation gives it a default one.
  if (R->GetCountAccessors() >= 2 || CountVirtualRelations(RltnIdx) > 0) return -175;
  for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i)
    if (TCvxRelation* Other = GetRelation(i); Other && Other->Active())
      for (const TCvxRltnIdx Linked : LinkedRelationTables(*Other))
        if (Linked == RltnIdx) return -175;
  return 0;
}

int16_t TCvxCatalog::CloseRelation(TCvxRltnIdx RltnIdx, bool WithRelFields, bool Remove) {
  TCvxRelation* R = GetRelation(RltnIdx);
  if (!R) return 0;
  // A temporary base table is deleted rather than closed, whatever Remove says.
  if (R->Temporary && dynamic_cast<TCvxBaseTable*>(R))
    return DeleteTable(RltnIdx, WithRelFields ? rfmAll : rfmNone, {}, true);
  // Closing frees the columns, so the linked tables are noted first.
  const std::vector<TCvxRltnIdx> Linked = LinkedRelationTables(*R);
  // Must precede the InUse checks below, or this relation's own columns would still count as users
  // of its linked tables.
  R->Close();
  if (WithRelFields)
    for (const TCvxRltnIdx L : Linked)
      if (GetRelation(L) && InUse(L) == 0) TryCloseRelation(L, WithRelFields, true);
  if (Remove) FreeRelation(RltnIdx);
  CheckFiles(1);
  return 0;
}

int16_t TCvxCatalog::TryCloseRelation(TCvxRltnIdx RltnIdx, bool WithRelFields, bool Remove) {
  if (InUse(RltnIdx) != 0) {
    // Unused temporary relations may be what holds this one, so they are closed before the test is
    // repeated. The nested call passes only relations not in use and so does not come back here.
    CloseUnneededTables(true, false);
    if (InUse(RltnIdx) != 0) return FServices->SetLastError(175, {GetRelation(RltnIdx)->Name()});
  }
  return CloseRelation(RltnIdx, WithRelFields, Remove);
}

void TCvxCatalog::CloseRelations(const TCvxRltnIdxSet& Relations) {
  TCvxRltnIdxSet Left = Relations;
  // Several passes let users close before what they use. If slot 5 links to slot 3, pass 1 refuses
  // 3 and closes 5, pass 2 closes 3, and pass 3 finds it empty. The pass limit ends the loop when
  // something stays in use.
  for (int32_t Pass = 0; Pass < CVX_MAX_RLTN_IDX && !IsEmptyRltnIdxSet(Left); ++Pass)
    for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i) {
      if (!RltnIdxInSet(Left, i)) continue;
      if (!GetRelation(i))
        ExcludeRltnIdx(Left, i);
      else
        TryCloseRelation(i, false, true);
    }
  FAdlModel->DropClosedStaticLinks();
}

void TCvxCatalog::CloseUnneededTables(bool TemporaryOnly, bool IncludeSystem) {
  // Closing one relation can release another, so sweeps repeat until one closes nothing. With a
  // virtual relation in slot 7 based on slot 2, the first sweep closes 7 and the second closes 2.
  for (bool Closed = true; Closed;) {
    Closed = false;
    for (TCvxRltnIdx i = 1; i <= CVX_MAX_RLTN_IDX; ++i) {
      TCvxRelation* R = GetRelation(i);
      if (!R || (TemporaryOnly && !R->Temporary) || (!IncludeSystem && StartsWithText(R->Name(), u"sys_")))
        continue;
      // Only a slot that is really empty afterwards counts as progress, so each further sweep has
      // at least one relation fewer and the loop must end.
      if (InUse(i) == 0 && TryCloseRelation(i, true, true) >= 0 && !GetRelation(i)) Closed = true;
    }
  }
}
