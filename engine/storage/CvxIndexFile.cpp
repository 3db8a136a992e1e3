/*
 * Keeps one index in a page file of its own: it creates, opens and closes the file and passes
 * inserts, deletes and searches on to the B-tree or B+ tree it holds. The version and the
 * definition pick the tree at creation, the magic number in page 0 picks it at opening. Page 0 is
 * shared between the tree's header and the index's own item count and definition, whose offsets
 * come from the tree, so SetHeaderPositions must run before either is touched. A change goes to
 * the tree first and moves the stored count afterwards. Item changes, navigation and flushes turn
 * exceptions into negative codes through Report.
 */
#include "CvxIndexFile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "engine/foundation/CvxCollation.h"
#include "engine/storage/CvxServices.h"
#include "engine/storage/CvxBPlusTree.h"
#include "engine/storage/CvxBTree.h"
#include "engine/storage/CvxFileNames.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqFileSystem.h"

namespace {

// Error codes are positive here. Report hands them to the error handler as they are and returns
// them negated, so kErrFileNotFound reaches a caller of Open as -37.
constexpr int16_t kErrOpen = 1;
constexpr int16_t kErrRead = 2;
constexpr int16_t kErrCannotInsert = 4;
constexpr int16_t kErrClosing = 10;
constexpr int16_t kErrItemTooLarge = 11;
constexpr int16_t kErrInconsistent = 28;
constexpr int16_t kErrFileNotFound = 37;
constexpr int16_t kErrUnknown = 52;
constexpr int16_t kErrTooManyLevels = 61;
constexpr int16_t kErrWriting = 90;
constexpr int16_t kErrReading = 91;
constexpr int16_t kErrCorrupt = 95;
constexpr int16_t kErrNoMemory = 99;

// Room in front of the tree header for the magic number (4 bytes at 0) and the version (2 bytes at
// 4).
constexpr int32_t kTreeOffset = 6;

// AsBPlusTree's rest, out of line: the records' comparison, which may
// compare their names, then the cast for any other type.
[[gnu::noinline]] TCvxBPlusTree* AsBPlusTreeByName(TCvxTreeBase* Tree, const std::type_info& Type) {
  if (Type == typeid(TCvxBPlusTree)) return static_cast<TCvxBPlusTree*>(Tree);
  if (Type == typeid(TCvxBTree)) return nullptr;
  // Reached only for a type other than the two exact ones, such as one derived from them, where
  // the cast has to decide.
  return dynamic_cast<TCvxBPlusTree*>(Tree);
}

// The tree as a B+ tree, or null. Each insert and delete asks, so the two
// exact types are told by their type first, in line: by the address of the
// type's record (one record is one type); any other address goes on to
// AsBPlusTreeByName.
inline TCvxBPlusTree* AsBPlusTree(TCvxTreeBase* Tree) {
  // Must come first: typeid of a dereferenced null pointer throws std::bad_typeid.
  if (!Tree) return nullptr;
  const std::type_info& Type = typeid(*Tree);
  if (&Type == &typeid(TCvxBPlusTree)) return static_cast<TCvxBPlusTree*>(Tree);
  if (&Type == &typeid(TCvxBTree)) return nullptr;
  return AsBPlusTreeByName(Tree, Type);
}
constexpr int32_t kLegacyHeaderSize = 14;
// Top bit of a stored field number, set for a descending level: field 3 descending is stored as
// 0x8003, field 3 ascending as 0x0003.
constexpr uint16_t kDescending = 0x8000;

bool SameText(std::u16string_view A, std::u16string_view B) { return CompareIdentifiers(A, B) == 0; }

// Null for a B+ tree and also for a null Tree, so callers need no check of their own before
// asking.
TCvxBTree* AsBTree(TCvxTreeBase* Tree) { return dynamic_cast<TCvxBTree*>(Tree); }

// Whether the older tree answered the navigation just made without an item
// because a page could not be loaded; the tree's error is taken back, so
// that a later navigation or flush does not meet it again.
[[gnu::noinline]] bool TakeLoadFailure(TCvxTreeBase* Tree) {
  TCvxBTree* Older = AsBTree(Tree);
  if (!Older || Older->TreeError() != TCvxBTree::TREE_LOAD_FAILED) return false;
  Older->SetTreeError(TCvxBTree::TREE_OK);
  return true;
}

}  // namespace

TCvxIndexFile::TCvxIndexFile(TCvxServices& Services, uint16_t Version, std::unique_ptr<TCvxClientStorage> Storage)
    : FServices(&Services), FVersion(Version), FStorage(std::move(Storage)) {}

// The new object's FStorage is filled before the body runs, so the clone is attached to the copy's
// storage and not to the source's. The error handler, the encryption and the work buffers are not
// taken over. IsOpen starts false and there is no page-0 cursor, so ItemCount gives 0 for the
// copy.
TCvxIndexFile::TCvxIndexFile(const TCvxIndexFile& IndexFile, std::unique_ptr<TCvxClientStorage> Storage)
    : FServices(IndexFile.FServices),
      FKind(IndexFile.FKind),
      FVersion(IndexFile.FVersion),
      FName(IndexFile.FName),
      FFileName(IndexFile.FFileName),
      FStorage(std::move(Storage)),
      FReadOnly(IndexFile.FReadOnly),
      FExclusive(IndexFile.FExclusive),
      FCompareFunction(IndexFile.FCompareFunction),
      FRecordNoTies(IndexFile.FRecordNoTies),
      FIsPrimary(IndexFile.FIsPrimary) {
  if (IndexFile.FIndexDef) FIndexDef = std::make_unique<TCvxSortDef>(*IndexFile.FIndexDef);
  if (IndexFile.BTree) BTree = IndexFile.BTree->Clone(*FStorage);
}

TCvxIndexFile::~TCvxIndexFile() {
  if (IsOpen) Close(false);
  // BTree is declared before FStorage, so left to the implicit member destruction it would go
  // after the storage it was built on. Resetting it and the cursor here keeps the storage alive
  // until both are gone.
  BTree.reset();
  FPageSite.reset();
}

int16_t TCvxIndexFile::SetIndexDefinition(std::unique_ptr<TCvxSortDef>&& IndexDef) {
  const int MaxLevels = FVersion < 4 ? 10 : 256;
  // Refused before the move, so the caller still owns the definition: with version 3, 10 levels
  // are taken and 11 give -61. The code is returned directly, without the error handler. A null
  // definition is accepted and clears the current one.
  if (IndexDef && IndexDef->LevelCount > MaxLevels) return -kErrTooManyLevels;
  FIndexDef = std::move(IndexDef);
  return 0;
}

void TCvxIndexFile::SetUnique() {
  // Does nothing without a definition. SetPrimary called that early still records FIsPrimary,
  // which MustBeUnique takes into account.
  if (FIndexDef) FIndexDef->IsUnique = true;
}

void TCvxIndexFile::SetPrimary() {
  FIsPrimary = true;
  SetUnique();
}

uint16_t TCvxIndexFile::Version() const { return BTree ? BTree->Version() : FVersion; }

int16_t TCvxIndexFile::Report(int16_t Code, const std::u16string& Argument) {
  if (FOnError) FOnError(Code, TkqFormatArgs{Argument});
  return static_cast<int16_t>(-Code);
}

// ---- page 0 -----------------------------------------------------------------

int32_t TCvxIndexFile::ItemCount() { return FPageSite ? FPageSite->ReadInt32(FItemCountOffset) : 0; }

void TCvxIndexFile::SetItemCount(int32_t Value) {
  // Comparing first spares page 0 a write when the count stays the same. Without a page-0 cursor
  // the count reads as 0, so only a non-zero Value needs the file to be open.
  if (ItemCount() != Value) FPageSite->WriteInt32(FItemCountOffset, Value);
}

void TCvxIndexFile::CountChange(int32_t Delta) {
  // Asked before page 0 is written, so the answer describes the tree as its own last change left
  // it. Only if the leaves held then are they carried over the write below.
  const bool Held = BTree->KeptLeavesHold();
  // The stored count read and written in place, its page asked once: a
  // change of it is always a write. Only page 0's bytes change, so the pages
  // sharing its tile keep their checked marks.
  if (Delta != 0) {
    uint8_t* Bytes = FPageSite->WriteSpanWithinPage(FItemCountOffset, 4);
    TkqMemory::WriteInt32(Bytes, 0, TkqMemory::ReadInt32(Bytes, 0) + Delta);
  }
  if (Held) BTree->KeepLeavesAfterOwnerWrite();
}

void TCvxIndexFile::SetHeaderPositions() {
  // Offset 0 is the layout without magic and version: the definition vector starts at byte 14, one
  // byte follows it, then come the 4-byte item count and the key size.
  if (BTree->Offset() == 0) {
    FIsUniqueOffset = kLegacyHeaderSize + CVX_SORT_VECTOR_SIZE;
    FItemCountOffset = FIsUniqueOffset + 1;
  } else {
    // Here the count follows the tree header directly. With a tree header of 20 bytes it would be
    // at 26, and the definition would begin at 30. The tree must therefore be created or opened
    // before this is called.
    FItemCountOffset = kTreeOffset + BTree->HeaderSize();
    FIsUniqueOffset = FItemCountOffset + 4;
  }
}

// Writes the definition behind the item count; a definition that does not
// fit page 0 is refused before anything is written.
void TCvxIndexFile::WriteDefinition() {
  const TCvxSortDef& Def = *FIndexDef;
  auto& Page = *FPageSite;
  if (BTree->Offset() == 0) {
    uint8_t Vector[CVX_SORT_VECTOR_SIZE];
    Def.GetVectorData(Vector);
    Page.CopyFrom(Vector, 0, kLegacyHeaderSize, CVX_SORT_VECTOR_SIZE);
    Page.WriteInt32(FItemCountOffset + 4, Def.Size());
    return;
  }
  // From B on: item count (4 bytes), a zero byte, the calculated flag, the unique flag, the level
  // count (2 bytes), the body at B + 9, and the key size in 2 bytes behind the body.
  // ReadDefinition relies on the same positions.
  const int32_t B = FItemCountOffset;
  std::u16string Source;
  if (Def.IsCalculated) Source = Def.Calculation() ? TCvxServices::GetCalculationDef(*Def.Calculation(), BTree->Version()) : Def.Source();
  // A calculated body is type (1), size (2), text length (2) and two bytes per character, so 10
  // characters take 25 bytes. Otherwise each level takes 5 bytes: field number (2), size (2) and
  // type (1).
  const int32_t BodySize = Def.IsCalculated ? 5 + 2 * static_cast<int32_t>(Source.size()) : 5 * Def.LevelCount;
  // The added 2 is the key size behind the body. Two plain levels give a body of 10 bytes, so B +
  // 21 must not exceed the page size. In NewStorage the exception ends as -4.
  if (Source.size() > 32767 || B + 9 + BodySize + 2 > Page.PageSize())
    throw std::length_error("index definition does not fit the file header");
  Page.WriteInt8(B + 4, 0);
  Page.WriteInt8(B + 5, Def.IsCalculated ? 1 : 0);
  Page.WriteInt8(B + 6, Def.IsUnique ? 1 : 0);
  Page.WriteInt16(B + 7, Def.LevelCount);
  int32_t Pos = B + 9;
  if (Def.IsCalculated) {
    Page.WriteInt8(Pos, static_cast<uint8_t>(Def.Items[0].ColumnType));
    Page.WriteInt16(Pos + 1, Def.Items[0].Size);
    Page.WriteWPWideString(Pos + 3, Source);
  } else {
    for (int Level = 0; Level < Def.LevelCount; ++Level, Pos += 5) {
      const TCvxSortLevel& Item = Def.Items[Level];
      const uint16_t FieldNo = static_cast<uint16_t>(Item.FieldNo) | (Item.Descending ? kDescending : 0);
      Page.WriteInt16(Pos, static_cast<int16_t>(FieldNo));
      Page.WriteInt16(Pos + 2, Item.Size);
      Page.WriteInt8(Pos + 4, static_cast<uint8_t>(Item.ColumnType));
    }
  }
  // The position depends on the body's length, so a reader has to step over the body before it
  // finds the key size.
  Page.WriteInt16(B + 9 + BodySize, static_cast<int16_t>(Def.Size()));
}

// Rebuilds FIndexDef from page 0, the counterpart of WriteDefinition. It needs the offsets from
// SetHeaderPositions and an opened tree, whose version is passed on when a calculation is created.
void TCvxIndexFile::ReadDefinition(bool VarSize) {
  auto& Page = *FPageSite;
  const int16_t TreeVersion = static_cast<int16_t>(BTree->Version());
  auto Calculation = [this](const std::u16string& Source, int16_t Level) {
    return FServices->CreateCalculation(Source, Level);
  };
  std::unique_ptr<TCvxSortDef> Def;
  if (BTree->Offset() == 0) {
    uint8_t Vector[CVX_SORT_VECTOR_SIZE];
    Page.CopyTo(kLegacyHeaderSize, Vector, 0, CVX_SORT_VECTOR_SIZE);
    Def = std::make_unique<TCvxSortDef>(FName);
    Def->SetVectorData(Vector, Calculation, TreeVersion);
    Def->SetSize(Page.ReadInt16(FItemCountOffset + 4));
  } else {
    const int32_t B = FItemCountOffset;
    const bool Calculated = Page.ReadInt8(B + 5) != 0;
    const int16_t LevelCount = Page.ReadInt16(B + 7);
    // Checked before the count is used to index Items. The exception makes Open treat the file as
    // damaged.
    if (LevelCount < 0 || LevelCount > CVX_MAX_SORT_LEVELS) throw std::runtime_error("damaged index definition");
    int32_t Pos = B + 9;
    if (Calculated) {
      const std::u16string Source = Page.ReadWPWideString(Pos + 3);
      Def = std::make_unique<TCvxSortDef>(FName, Source, false, true);
      Def->Items[0].ColumnType = static_cast<int8_t>(Page.ReadInt8(Pos));
      Def->Items[0].Size = Page.ReadInt16(Pos + 1);
      Def->SetCalculation(FServices->CreateCalculation(Source, TreeVersion));
      // Steps over type, size, text length and text, so that Pos stands on the key size, where the
      // loop over plain levels also leaves it.
      Pos += 5 + 2 * static_cast<int32_t>(Source.size());
    } else {
      Def = std::make_unique<TCvxSortDef>(FName);
      // Tests the whole body and the key size behind it at once: with 3 levels, Pos + 17 must lie
      // within the page.
      if (Pos + 5 * LevelCount + 2 > Page.PageSize()) throw std::runtime_error("damaged index definition");
      for (int Level = 0; Level < LevelCount; ++Level, Pos += 5) {
        TCvxSortLevel& Item = Def->Items[Level];
        const uint16_t FieldNo = static_cast<uint16_t>(Page.ReadInt16(Pos));
        // Undoes the packing of WriteDefinition: 0x8003 gives field 3 with Descending set.
        Item.FieldNo = static_cast<int16_t>(FieldNo & ~kDescending);
        Item.Descending = (FieldNo & kDescending) != 0;
        Item.Size = Page.ReadInt16(Pos + 2);
        Item.ColumnType = static_cast<int8_t>(Page.ReadInt8(Pos + 4));
      }
    }
    Def->IsCalculated = Calculated;
    Def->IsUnique = Page.ReadInt8(B + 6) != 0;
    Def->LevelCount = LevelCount;
    Def->SetSize(Page.ReadInt16(Pos));
  }
  // Not stored in the definition itself: Open derives it from the B+ tree magic, matching
  // NewStorage, which makes a B+ tree only for such definitions.
  if (VarSize) Def->IsVarSize = true;
  // Assigned only once everything has been read, so an exception above leaves the field as it was.
  // The tree was given the field's address and sees the new definition from here on.
  FIndexDef = std::move(Def);
}

// ---- lifecycle --------------------------------------------------------------

int32_t TCvxIndexFile::CalcPageSizeForCapacity(int32_t Capacity) {
  return TCvxBTree::PageSizeFor(FVersion, IndSize(), Capacity);
}

std::unique_ptr<TCvxTreeBase> TCvxIndexFile::NewBPlusTree(uint16_t Version) {
  auto Tree = std::make_unique<TCvxBPlusTree>(*FStorage, Version, kTreeOffset, FCompareFunction);
  Tree->SetRecordNoTies(FRecordNoTies);
  return Tree;
}

// Builds the file from page 0 outwards: zeroed page, magic and version, tree, then definition and
// a count of 0. It needs a definition set beforehand. Any standard exception on the way releases
// tree and storage and gives -4.
int16_t TCvxIndexFile::NewStorage(uint16_t Version, int32_t PageSize) {
  IsLost = false;
  try {
    if (!FIndexDef) throw std::logic_error("index file without definition");
    // Both conditions are needed: a version 6 index whose definition is not of variable size still
    // gets the older B-tree.
    const bool BPlus = Version > 5 && FIndexDef->IsVarSize;
    // The B+ tree's 16-bit item positions limit its pages to 64 KB.
    if (BPlus) PageSize = std::min(PageSize, TCvxBPlusTree::MAX_PAGE_SIZE);
    FStorage->SetName(FFileName);
    FStorage->SetPageSize(PageSize);
    FStorage->NewStorage();
    FPageSite = FStorage->CreatePageSite();
    FPageSite->InitPage(0);
    const std::vector<uint8_t> Zeros(static_cast<size_t>(PageSize), 0);
    FPageSite->CopyFrom(Zeros.data(), 0, 0, PageSize);
    if (BPlus) {
      FPageSite->WriteInt32(0, static_cast<int32_t>(BPLUS_MAGIC));
      FPageSite->WriteInt16(4, static_cast<int16_t>(Version));
      BTree = NewBPlusTree(Version);
    } else {
      // Up to version 3 nothing is written ahead of the tree header, which then starts at byte 0.
      // Open recognises such a file by finding neither magic number.
      const bool Magic = Version > 3;
      if (Magic) {
        FPageSite->WriteInt32(0, static_cast<int32_t>(BTREE_MAGIC));
        FPageSite->WriteInt16(4, static_cast<int16_t>(Version));
      }
      auto Tree = std::make_unique<TCvxBTree>(*FStorage, Version, Magic ? kTreeOffset : 0, FCompareFunction);
      // Set before New, because the items of this tree all have the key size of the definition.
      Tree->SetItemSize(IndSize());
      BTree = std::move(Tree);
    }
    BTree->New(PageSize, &FIndexDef);
    // The older tree can record a failure in its error state instead of throwing, so this is
    // raised here to reach the same cleanup.
    if (auto* Tree = AsBTree(BTree.get()); Tree && Tree->TreeError() != TCvxBTree::TREE_OK)
      throw std::runtime_error("B-tree could not be created");
    SetHeaderPositions();
    WriteDefinition();
    FPageSite->WriteInt32(FItemCountOffset, 0);
    IsOpen = true;
    return 0;
  } catch (const std::exception&) {
    CloseTree();
    return Report(kErrCannotInsert, FName);
  }
}

// Works in two stages. Failures while opening the storage never judge the content. In the second
// stage only damage sets IsLost, while a failed read or lack of memory leaves the flag alone so
// that a later open can succeed.
int16_t TCvxIndexFile::Open() {
  const auto Missing = [this] {
    IsLost = true;
    return Report(kErrFileNotFound, FFileName);
  };
  try {
    FStorage->SetName(FFileName);
    if (!FStorage->FileSystem().FileExists(FFileName)) return Missing();
    // Provisional, since the real page size is known only after the tree has read its header. It
    // is replaced below.
    FStorage->SetPageSize(HEADER_READ_PAGE_SIZE);
    FStorage->Open(FReadOnly, FExclusive);
  } catch (const ECvxPMStorageNotFound&) {
    // Removed since the check above.
    return Missing();
  } catch (const ECvxPMStorageAccessDenied&) {
    // Not opened this time (too many files open, or held by another): the
    // file was not read, and the next open tries again.
    return Report(kErrOpen, FFileName);
  } catch (const std::bad_alloc&) {
    return Report(kErrNoMemory, FFileName);
  }
  try {
    FPageSite = FStorage->CreatePageSite();
    FPageSite->LoadPage(0);
    // In a file without magic these bytes already belong to the tree header. Then StoredVersion
    // means nothing and is not used: the last branch opens the tree with version 1 at offset 0.
    const uint32_t Magic = static_cast<uint32_t>(FPageSite->ReadInt32(0));
    const uint16_t StoredVersion = static_cast<uint16_t>(FPageSite->ReadInt16(4));
    const bool BPlus = Magic == BPLUS_MAGIC;
    if (BPlus)
      BTree = NewBPlusTree(StoredVersion);
    else if (Magic == BTREE_MAGIC)
      BTree = std::make_unique<TCvxBTree>(*FStorage, StoredVersion, kTreeOffset, FCompareFunction);
    else
      BTree = std::make_unique<TCvxBTree>(*FStorage, 1, 0, FCompareFunction);
    // The definition has not been read yet. The tree gets the address of the field, which
    // ReadDefinition fills before any key is compared through this class.
    BTree->Open(&FIndexDef);
    if (auto* Tree = AsBTree(BTree.get()); Tree && Tree->TreeError() != TCvxBTree::TREE_OK)
      throw std::runtime_error("B-tree header is damaged");
    FStorage->SetPageSize(BTree->PageSize());
    // The order is fixed: the offsets need the opened tree's header size, and ReadDefinition needs
    // the offsets.
    SetHeaderPositions();
    ReadDefinition(BPlus);
    // The tree's items are the index's keys: a header that sizes them otherwise is damaged.
    if (auto* Tree = AsBTree(BTree.get()); Tree && Tree->KeySize() != IndSize())
      throw std::runtime_error("index key size does not match the tree");
    IsOpen = true;
    return 0;
  } catch (const ECvxPMReadFailed&) {
    // The file may be whole: the next open reads it again.
    CloseTree();
    return Report(kErrRead, FFileName);
  } catch (const std::bad_alloc&) {
    // As a failed read: the file was not judged.
    CloseTree();
    return Report(kErrNoMemory, FFileName);
  } catch (const std::exception&) {
    CloseTree();
    IsLost = true;
    return Report(kErrInconsistent, FFileName);
  }
}

// Releases the tree, the page-0 cursor and the storage after a failed
// NewStorage or Open.
void TCvxIndexFile::CloseTree() {
  // Runs inside the callers' handlers, so an exception here is swallowed: it would otherwise
  // replace the error they are about to report.
  try {
    if (BTree) BTree->Close();
    BTree.reset();
    FPageSite.reset();
    if (FStorage->IsOpen()) FStorage->Close();
  } catch (const std::exception&) {
    BTree.reset();
    FPageSite.reset();
  }
  IsOpen = false;
}

int16_t TCvxIndexFile::Close(bool /*Update*/) {
  if (!IsOpen) return 0;
  int16_t Result = 0;
  try {
    for (auto& Info : FWorkInfos) Info.reset();
    // From here IndSize gives 0. Open reads the definition back from page 0, but NewStorage on a
    // closed index needs SetIndexDefinition again.
    FIndexDef.reset();
    // Tree, page-0 cursor and storage are let go in this order because the first two work on the
    // storage.
    BTree->Close();
    BTree.reset();
    FPageSite->UnloadPage();
    FPageSite.reset();
    FStorage->Close();
  } catch (const std::exception&) {
    BTree.reset();
    FPageSite.reset();
    Result = Report(kErrClosing, FName);
  }
  IsOpen = false;
  return Result;
}

// ---- items ------------------------------------------------------------------

// The B+ tree admits equal items; an index holds each item once, as the
// B-tree does by refusing it.
int16_t TCvxIndexFile::Add_Index(const void* Item, uint16_t ItemSize) {
  try {
    if (auto* Plus = AsBPlusTree(BTree.get())) {
      // An item already held leaves the count alone and still returns 0, so the result does not
      // tell a caller whether anything was added.
      if (Plus->InsertUnlessHeld(Item, ItemSize)) CountChange(1);
      return 0;
    }
    if (BTree->Insert(Item, ItemSize)) CountChange(1);
    return 0;
  } catch (const ECvxTreeDamaged&) {
    return Report(kErrCorrupt, FName);
  } catch (const std::exception&) {
    return Report(kErrWriting, FName);
  }
}

int16_t TCvxIndexFile::Loesche_Index(void* Key, uint16_t ItemSize) {
  try {
    // Without a size, as by default, the delete goes through the common tree interface even for a
    // B+ tree. A key that is not found leaves the count unchanged and gives 0.
    auto* Plus = ItemSize > 0 ? AsBPlusTree(BTree.get()) : nullptr;
    if (Plus ? Plus->Delete(Key, ItemSize) : BTree->Delete(Key)) CountChange(-1);
    return 0;
  } catch (const ECvxTreeDamaged&) {
    return Report(kErrCorrupt, FName);
  } catch (const std::exception&) {
    return Report(kErrWriting, FName);
  }
}

int16_t TCvxIndexFile::Replace_Index(void* Key, const void* NewItem, uint16_t ItemSize, bool& Adding) {
  Adding = false;
  int32_t Delta = 0;
  // A B+ tree's delete leaves its own item count to the add after it.
  auto* Plus = AsBPlusTree(BTree.get());
  // A failed add leaves the counts the delete before it gave.
  const auto Fail = [&](int16_t Code) {
    // The tree's own count is settled even after a failure, because the delete may have left it
    // pending. A second exception is dropped so that the first one is reported.
    if (Plus) try {
        Plus->SettleItemCount();
      } catch (const std::exception&) {
      }
    // If the delete succeeded and the add threw, Delta is -1 and a stored count of 100 becomes 99.
    // If the delete itself threw, Adding is still false and the count is not touched.
    if (Adding && Delta != 0) try {
        CountChange(Delta);
      } catch (const std::exception&) {
      }
    return Report(Code, FName);
  };
  try {
    const TCvxTreeBase::TReplaced Done = Plus ? Plus->ReplaceOrDeleteBeforeInsert(Key, NewItem, ItemSize)
                                              : BTree->ReplaceOrDelete(Key, NewItem, ItemSize);
    if (Done == TCvxTreeBase::trReplaced) return 0;
    // Delta is the net change of the pair. Deleted and added gives -1 + 1 = 0 and no write.
    // Deleted with NewItem already held gives -1. Nothing deleted but NewItem added gives +1.
    if (Done == TCvxTreeBase::trDeleted) Delta = -1;
    // Set before the insert, so that a caller seeing a failure knows the step for Key was already
    // done.
    Adding = true;
    if (Plus ? Plus->InsertUnlessHeld(NewItem, ItemSize) : BTree->Insert(NewItem, ItemSize)) ++Delta;
    if (Plus) Plus->SettleItemCount();
    if (Delta != 0) CountChange(Delta);
    return 0;
  } catch (const ECvxTreeDamaged&) {
    return Fail(kErrCorrupt);
  } catch (const std::exception&) {
    return Fail(kErrWriting);
  }
}

// A page that could not be read fails the navigation; a damaged tree
// answers as its catch below and the tree's own checks do.
template <typename F>
int16_t TCvxIndexFile::Navigate(F&& Body) {
  try {
    const int16_t Result = Body();
    // A non-zero result is ambiguous for the older tree: 1 may mean the end of the index or a page
    // that did not load. In the second case the caller gets -91 instead of believing that the
    // items have run out.
    if (Result != 0 && TakeLoadFailure(BTree.get())) return Report(kErrReading, FName);
    return Result;
  } catch (const ECvxTreeDamaged&) {
    // The older tree raises a page it could not load as damage too.
    return Report(TakeLoadFailure(BTree.get()) ? kErrReading : kErrCorrupt, FName);
  } catch (const std::exception&) {
    return Report(kErrReading, FName);
  }
}

int32_t TCvxIndexFile::SkipEqualKeys(void* Key) {
  // Only a B+ tree whose order breaks ties by record number can have such a run to skip. In other
  // cases Key stays as it is and the result is 0.
  auto* Tree = FRecordNoTies ? dynamic_cast<TCvxBPlusTree*>(BTree.get()) : nullptr;
  return Tree ? Tree->SkipEqualRun(Key, Key, IndSize()) : 0;
}

int16_t TCvxIndexFile::Erster_Index(void* Key) {
  // Each non-zero answer of FindFirst becomes 1, so an index without a first item never looks like
  // a key that was not found.
  return Navigate([&] { return BTree->FindFirst(Key, IndSize()) == 0 ? int16_t{0} : int16_t{1}; });
}

int16_t TCvxIndexFile::Letzter_Index(void* Key) {
  return Navigate([&] { return BTree->FindLast(Key, IndSize()); });
}

int16_t TCvxIndexFile::Naechster_Index(void* Key) {
  // Key is both the starting point and the place for the result, so a loop can pass the same
  // buffer again and again. Vorheriger_Index and Suche_Index work the same way.
  return Navigate([&] { return BTree->FindNext(Key, Key, IndSize()); });
}

int16_t TCvxIndexFile::Vorheriger_Index(void* Key) {
  return Navigate([&] { return BTree->FindPrev(Key, Key, IndSize()); });
}

int16_t TCvxIndexFile::Suche_Index(void* Key) {
  return Navigate([&] { return BTree->Find(Key, Key, IndSize()); });
}

// Count serves only the progress display; the source's false ends the loop. Items go to Insert
// directly, without the check for held items that Add_Index makes on a B+ tree, so the source must
// not repeat one.
int16_t TCvxIndexFile::BulkInsert(void* Param, int32_t Count, const TCvxGetIndexItemFunction& GetIndexItemFunc,
                                  const TCvxProgressFunc& ProgressFunc) {
  std::vector<uint8_t> Buffer(std::max<size_t>(IndSize(), 4), 0);
  try {
    if (ProgressFunc) ProgressFunc(0, Count);
    int32_t Done = 0;
    uint16_t ItemSize = 0;
    bool Ordered = false;
    while (GetIndexItemFunc(Param, Buffer.data(), ItemSize, Ordered)) {
      if (ItemSize > Buffer.size()) throw ECvxEngine(kErrItemTooLarge, TkqFormatArgs{FName});
      // The stored count moves with each item, so after a failure halfway it still covers the
      // items that were inserted, which stay in the tree.
      if (BTree->Insert(Buffer.data(), ItemSize)) SetItemCount(ItemCount() + 1);
      // With a Count of 2500 the progress calls are 0, 1000, 2000 and, after the loop, 2500.
      if (++Done % 1000 == 0 && ProgressFunc) ProgressFunc(Done, Count);
    }
    if (ProgressFunc) ProgressFunc(Count, Count);
    return 0;
  } catch (const ECvxEngine& E) {
    return FServices->SetLastError(E);
  } catch (const std::exception& E) {
    return FServices->SetLastError(kErrUnknown, TkqFormatArgs{E.what()});
  }
}

void TCvxIndexFile::Clear_Index() {
  // Exceptions pass to the caller here. The count is zeroed only after the tree was cleared, so a
  // failed clear leaves it as it was.
  BTree->Clear();
  SetItemCount(0);
}

int16_t TCvxIndexFile::Flush() {
  if (FReadOnly) return 0;
  try {
    BTree->Flush();
    // The older tree may end a flush without throwing and keep the failure in its error state. It
    // is only read here, not reset as Navigate does for a failed load.
    if (auto* Tree = AsBTree(BTree.get()); Tree && Tree->TreeError() != TCvxBTree::TREE_OK)
      return Report(kErrWriting, FName);
    return 0;
  } catch (const std::exception&) {
    return Report(kErrWriting, FName);
  }
}

void TCvxIndexFile::StartSync() {
  if (!FReadOnly) FStorage->StartSync();
}

bool TCvxIndexFile::HasUnsyncedWrites() const { return !FReadOnly && FStorage->HasUnsyncedWrites(); }

void TCvxIndexFile::OpenForWriting() {
  // The storage is switched first: if it throws, FReadOnly keeps its value. On a closed index only
  // the flag changes, and the next Open passes it to the storage.
  if (IsOpen) FStorage->OpenForWriting();
  FReadOnly = false;
}

void TCvxIndexFile::Sync() {
  if (!FReadOnly) FStorage->Sync();
}

void TCvxIndexFile::Undo() { BTree->Undo(); }

void TCvxIndexFile::Update() { BTree->Update(); }

void TCvxIndexFile::UpdateDir() { FStorage->UpdateDir(); }

// ---- buffers and names ------------------------------------------------------

std::unique_ptr<uint8_t[]> TCvxIndexFile::CreateLongIndexInfo() const {
  // Zero-filled, and never smaller than 4 bytes, even when there is no definition and the key size
  // is 0.
  return std::make_unique<uint8_t[]>(std::max<size_t>(IndSize(), 4));
}

// Only the extension is taken off Name, not a directory, so a name with a path does not match a
// plain index name.
bool TCvxIndexFile::IsSameName(const std::u16string& Name) const { return SameText(StripIndexFileExt(Name), FName); }

std::u16string TCvxIndexFile::StripIndexFileExt(const std::u16string& FileName) {
  const size_t Dot = FileName.find_last_of(u'.');
  const size_t Delimiter = FileName.find_last_of(u"\\/");
  // A dot in front of the last delimiter belongs to a directory: "a.b/orders" comes back whole.
  if (Dot == std::u16string::npos || (Delimiter != std::u16string::npos && Dot < Delimiter)) return FileName;
  const std::u16string Ext = FileName.substr(Dot);
  // Just one known extension is removed: "orders.IND" gives "orders", "orders.ind.ind" gives
  // "orders.ind", and "orders.old" stays unchanged.
  if (SameText(Ext, CvxFileExt(TCvxFileKind::Index, 5)) || SameText(Ext, CvxFileExt(TCvxFileKind::Index, 6))) return FileName.substr(0, Dot);
  return FileName;
}
