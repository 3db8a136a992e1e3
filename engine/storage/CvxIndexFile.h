// One index of a table in a file of its own: a B-tree or a B+ tree on one
// page file, and in page 0 around the tree header the file's magic, version,
// item count and stored index definition. Owned by its base table, which
// gives it the key order; used by one thread at a time under the table's
// locks, while several cursors share it through the work buffers.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/foundation/CvxDefinitions.h"
#include "engine/storage/CvxTreeBase.h"

class TCvxServices;
class TCvxEncryption;
class TCvxStoragePageSite;
class TCvxBPlusTree;

// What made an index: the user, a temporary order, or the engine itself
// (record-id and link indexes, key constraints).
enum TCvxIndexKind : uint8_t { tikUnknown, tikUser, tikTemporary, tikAdl, tikConstraint };

// Reports an error code with the index or file name as its one argument; the
// result is not used.
using TCvxErrorFunction = std::function<int16_t(int16_t Code, const TkqFormatArgs& Params)>;
// The item source of BulkInsert: fills Item and ItemSize, false when exhausted.
using TCvxGetIndexItemFunction = std::function<bool(void* Param, void* Item, uint16_t& ItemSize, bool& Ordered)>;
using TCvxProgressFunc = std::function<void(int32_t Current, int32_t Total)>;

class TCvxIndexFile {
 public:
  static constexpr uint32_t BTREE_MAGIC = 0x00E537AF;
  static constexpr uint32_t BPLUS_MAGIC = 0xA66678C9;
  static constexpr int WORK_INFO_COUNT = 5;
  // Page size at which page 0 is first read.
  static constexpr int32_t HEADER_READ_PAGE_SIZE = 4096;

  // Create: no definition and no tree yet; owns Storage.
  TCvxIndexFile(TCvxServices& Services, uint16_t Version, std::unique_ptr<TCvxClientStorage> Storage);
  // CreateCopy: the definition copied, the tree cloned on Storage, name, file name and modes.
  TCvxIndexFile(const TCvxIndexFile& IndexFile, std::unique_ptr<TCvxClientStorage> Storage);
  TCvxIndexFile& operator=(const TCvxIndexFile&) = delete;
  // Destroy: closes when open, frees the definition and the storage.
  ~TCvxIndexFile();

  // The definition behind a tree's compare parameter (the address of the
  // file's definition field, so that the order always sees the current one).
  static const TCvxSortDef* CompareParamIndexDef(const void* CompareParam) {
    return static_cast<const std::unique_ptr<TCvxSortDef>*>(CompareParam)->get();
  }

  // Takes IndexDef (0), or leaves it with the caller when it has too many
  // levels for the version (-61).
  int16_t SetIndexDefinition(std::unique_ptr<TCvxSortDef>&& IndexDef);
  void SetName(const std::u16string& Name) { FName = Name; }
  void SetKind(TCvxIndexKind Kind) { FKind = Kind; }
  void SetUnique();
  void SetPrimary();
  void SetFileName(const std::u16string& FileName) { FFileName = FileName; }
  void SetReadOnly(bool Value) { FReadOnly = Value; }
  void SetExclusive(bool Value) { FExclusive = Value; }
  void SetOnError(TCvxErrorFunction Value) { FOnError = std::move(Value); }
  void SetCompareFunction(TVglFun Value) { FCompareFunction = std::move(Value); }
  // The order sorts items of the same key bytes by their record numbers (see
  // TCvxBPlusTree::SetRecordNoTies); set before the file is created or opened.
  void SetRecordNoTies(bool Value) { FRecordNoTies = Value; }
  void SetEncryption(TCvxEncryption* Value) { FEncryption = Value; }

  TCvxIndexKind Kind() const { return FKind; }
  const std::u16string& Name() const { return FName; }
  TCvxSortDef* IndexDef() const { return FIndexDef.get(); }
  bool MustBeUnique() const { return Unique() || FIsPrimary; }
  const std::u16string& FileName() const { return FFileName; }
  bool ReadOnly() const { return FReadOnly; }
  bool Exclusive() const { return FExclusive; }
  bool Calculated() const { return IsOpen && FIndexDef && FIndexDef->IsCalculated; }
  // The tree's version; the file's version before a tree exists.
  uint16_t Version() const;
  bool Unique() const { return FIndexDef && FIndexDef->IsUnique; }
  bool IsPrimaryKey() const { return FIsPrimary; }
  bool IsAutomatic() const { return FKind == tikAdl || FKind == tikConstraint; }
  // Key size of the definition: the size of every item of the tree.
  uint16_t IndSize() const { return FIndexDef ? static_cast<uint16_t>(FIndexDef->Size()) : 0; }
  const TVglFun& CompareFunction() const { return FCompareFunction; }
  TCvxEncryption* Encryption() const { return FEncryption; }
  const TCvxErrorFunction& OnError() const { return FOnError; }

  // The stored item count; written only when it changes.
  int32_t ItemCount();
  void SetItemCount(int32_t Value);
  // The count moved by Delta after a change of the tree, keeping the leaves
  // the tree keeps for its next changes.
  void CountChange(int32_t Delta);

  // TCvxBTree's page size for this file's version and key size.
  int32_t CalcPageSizeForCapacity(int32_t Capacity);
  // Creates the file: 0, or -4 after OnError.
  int16_t NewStorage(uint16_t Version, int32_t PageSize);
  // Opens the file: 0, -37 when it is missing, -28 when it is unreadable.
  int16_t Open();
  // 0, or -10 when closing failed; the file is closed afterwards either way.
  int16_t Close(bool Update);

  // Results: 0 or positive on success, -code after OnError on failure.
  int16_t Add_Index(const void* Item, uint16_t ItemSize);
  // ItemSize, where the caller knows Key's size, lets a tree with
  // record-number ties find a leaf it keeps by the key's value.
  int16_t Loesche_Index(void* Key, uint16_t ItemSize = 0);
  // Writes NewItem over item Key where NewItem sorts in its place, else
  // deletes Key as Loesche_Index does (one search either way) and adds
  // NewItem as Add_Index does. The stored item count is written once for
  // the pair, and not at all where it stays, as it does for a moved record's
  // key. 0, or -code on failure, with Adding telling whether the add failed.
  int16_t Replace_Index(void* Key, const void* NewItem, uint16_t ItemSize, bool& Adding);
  // Navigation: 0 when Key received an item, 1 when there is none, -1 when
  // the given key is not in the tree.
  int16_t Erster_Index(void* Key);
  int16_t Letzter_Index(void* Key);
  int16_t Naechster_Index(void* Key);
  int16_t Vorheriger_Index(void* Key);
  int16_t Suche_Index(void* Key);
  // From Key, the item the last navigation gave: steps over the items after
  // it of the same key bytes that a B+ tree with record-number ties holds in
  // the same leaf, and leaves the last in Key; how many (0: none stepped).
  int32_t SkipEqualKeys(void* Key);
  // Inserts every item of the source; failures go to the session's last error.
  int16_t BulkInsert(void* Param, int32_t Count, const TCvxGetIndexItemFunction& GetIndexItemFunc,
                     const TCvxProgressFunc& ProgressFunc);
  void Clear_Index();
  int16_t Flush();
  // Starts writing the flushed pages to the disk, for a Sync beside others'.
  void StartSync();
  // Whether pages were written since the last Sync.
  bool HasUnsyncedWrites() const;
  // Waits until the flushed pages are on the disk; raises when it fails.
  void Sync();
  void Undo();
  void Update();
  void UpdateDir();
  // Writes from now on, for a reader that must repair the table; raises
  // ECvxPMStorageAccessDenied when the open file does not open for writing.
  void OpenForWriting();

  // A new buffer of key-size bytes; the caller owns it.
  std::unique_ptr<uint8_t[]> CreateLongIndexInfo() const;
  // The work buffer of a cursor role (0..4), allocated on first use; Close frees them.
  // In line: every written row's key is made in one.
  TCvxLongIndexInfo* GetWorkInfo(int Index) {
    auto& Info = FWorkInfos.at(static_cast<size_t>(Index));
    if (!Info) Info = CreateLongIndexInfo();
    return reinterpret_cast<TCvxLongIndexInfo*>(Info.get());
  }
  // StripIndexFileExt (Name) equals the index name, ignoring case.
  bool IsSameName(const std::u16string& Name) const;
  // FileName without an extension ".ind" or ".cvxi" (in any case).
  static std::u16string StripIndexFileExt(const std::u16string& FileName);

  // The tree (owned); cursors may walk it directly.
  std::unique_ptr<TCvxTreeBase> BTree;
  bool IsOpen = false;
  // The file was missing or unreadable at the last Open.
  bool IsLost = false;

 private:
  void SetHeaderPositions();
  void WriteDefinition();
  void ReadDefinition(bool VarSize);
  int16_t Report(int16_t Code, const std::u16string& Argument);
  void CloseTree();
  template <typename F>
  int16_t Navigate(F&& Body);
  std::unique_ptr<TCvxTreeBase> NewBPlusTree(uint16_t Version);

  TCvxServices* FServices;
  TCvxIndexKind FKind = tikUnknown;
  uint16_t FVersion;
  std::unique_ptr<TCvxSortDef> FIndexDef;
  std::array<std::unique_ptr<uint8_t[]>, WORK_INFO_COUNT> FWorkInfos;
  int32_t FIsUniqueOffset = 0;
  int32_t FItemCountOffset = 0;
  std::u16string FName;
  std::u16string FFileName;
  std::unique_ptr<TCvxClientStorage> FStorage;
  std::unique_ptr<TCvxStoragePageSite> FPageSite;
  bool FReadOnly = false;
  bool FExclusive = false;
  TCvxErrorFunction FOnError;
  TVglFun FCompareFunction;
  bool FRecordNoTies = false;
  TCvxEncryption* FEncryption = nullptr;
  bool FIsPrimary = false;
};
