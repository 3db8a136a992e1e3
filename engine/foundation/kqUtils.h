// The engine's smallest building blocks: the re-entrant critical section, the
// object list that may own its objects and its lock-guarded variant, the
// memory stream that can take over or hand out its block, the object base
// without reference counting, GUID order, float comparison, ticks, regional
// settings and length-prefixed strings in streams. Only TkqCriticalSection
// and TkqSynchronizedObjectList are thread-safe; the rest is used by one
// thread at a time.
#pragma once
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/OsGuid.h"
#include "platform/os/OsSync.h"
#include "platform/os/RtlException.h"
#include "platform/os/Stream.h"

// Raised by CheckPrecondition.
class EkqPreconditionFailed : public ERtlException {
 public:
  using ERtlException::ERtlException;
};

// Raises EkqPreconditionFailed (Msg) when Condition is false.
void CheckPrecondition(bool Condition, const std::u16string& Msg);
// The engine's assertions are not enforced at run time: does nothing.
inline void DebugAssert(bool /*Condition*/, const std::u16string& /*Msg*/) {}

// Re-entrant critical section. ForWriting is kept for callers written for
// reader/writer locks and ignored: readers and writers exclude each other.
class TkqCriticalSection {
 public:
  TkqCriticalSection() = default;
  TkqCriticalSection(const TkqCriticalSection&) = delete;
  TkqCriticalSection& operator=(const TkqCriticalSection&) = delete;

  void Enter(bool /*ForWriting*/ = true) { FCriticalSection.lock(); }
  void Leave(bool /*ForWriting*/ = true) { FCriticalSection.unlock(); }
  // True when entered without waiting.
  bool TryEnter(bool /*ForWriting*/ = true) { return FCriticalSection.try_lock(); }

  // So that std::lock_guard and std::unique_lock can hold it.
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  std::recursive_mutex FCriticalSection;
};

// A list of object pointers. An owning list frees an object when its slot is
// replaced, deleted or cleared and when the list is destroyed; a list that
// does not own its objects only forgets them. Extracting never frees: the
// extracted object of an owning list belongs to the caller afterwards.
// Objects are given to an owning list as std::unique_ptr; a plain pointer is
// accepted only by a list that does not own, or as nil, or as the object
// already in the slot. An index outside the list raises EListError.
template <class T>
class TkqObjectList {
 public:
  explicit TkqObjectList(bool AOwnsObjects = true) : FOwnsObjects(AOwnsObjects) {}
  TkqObjectList(const TkqObjectList&) = delete;
  TkqObjectList& operator=(const TkqObjectList&) = delete;
  // Destroy: an owning list frees every object.
  ~TkqObjectList() = default;

  int32_t Add(std::unique_ptr<T> Item) { return AddSlot(Given(std::move(Item))); }
  int32_t Add(T* Item) { return AddSlot(Referenced(Item)); }
  int32_t Add(std::nullptr_t) { return AddSlot(TSlot()); }

  // Inserts before Index (Index = Count appends).
  void Insert(int32_t Index, std::unique_ptr<T> AObject) { InsertSlot(Index, Given(std::move(AObject))); }
  void Insert(int32_t Index, T* AObject) { InsertSlot(Index, Referenced(AObject)); }
  void Insert(int32_t Index, std::nullptr_t) { InsertSlot(Index, TSlot()); }

  T* GetItem(int32_t Index) const { return FList[Check(Index)].get(); }

  // Replaces a slot; an owning list frees the old object unless it is the new one.
  void SetItem(int32_t Index, std::unique_ptr<T> Item) { FList[Check(Index)] = Given(std::move(Item)); }
  void SetItem(int32_t Index, T* Item) {
    if (Item && GetItem(Index) == Item) return;
    FList[Check(Index)] = Referenced(Item);
  }
  void SetItem(int32_t Index, std::nullptr_t) { FList[Check(Index)].reset(); }

  void Delete(int32_t Index) {
    SetItem(Index, nullptr);
    FList.erase(FList.begin() + Index);
  }

  // Deletes the first slot holding Item; returns its former index or -1.
  int32_t Remove(const T* Item) {
    int32_t i = IndexOf(Item);
    if (i >= 0) Delete(i);
    return i;
  }

  // Removes the first slot holding Item without freeing it; returns Item,
  // also when it is not in the list.
  T* Extract(T* Item) {
    int32_t i = IndexOf(Item);
    if (i >= 0) ExtractAt(i);
    return Item;
  }

  // Removes a slot without freeing its object and returns the object.
  T* ExtractAt(int32_t Index) {
    T* item = FList[Check(Index)].release();
    FList.erase(FList.begin() + Index);
    return item;
  }

  void Exchange(int32_t Index1, int32_t Index2) { std::swap(FList[Check(Index1)], FList[Check(Index2)]); }

  int32_t IndexOf(const T* Item) const {
    for (size_t i = 0; i < FList.size(); ++i)
      if (FList[i].get() == Item) return static_cast<int32_t>(i);
    return -1;
  }

  int32_t Count() const { return static_cast<int32_t>(FList.size()); }
  // Appends nil slots or deletes slots from the end until Count = Value.
  void SetCount(int32_t Value) {
    if (Value < 0) RaiseListCountError(Value);
    FList.resize(Value);
  }

  int32_t Capacity() const { return static_cast<int32_t>(FList.capacity()); }
  // Reserves room for Value slots; below Count it raises EListError.
  void SetCapacity(int32_t Value) {
    if (Value < Count()) RaiseListCapacityError(Value);
    FList.reserve(Value);
  }

  bool OwnsObjects() const { return FOwnsObjects; }
  // Applies to the objects already in the list as well.
  void SetOwnsObjects(bool Value) {
    FOwnsObjects = Value;
    for (TSlot& slot : FList) slot.get_deleter().Owns = Value;
  }

  // Sets every slot to nil (freeing owned objects), then empties the list.
  void Clear() { FList.clear(); }

 private:
  // A slot frees its object only while the list owns its objects, so an
  // object referenced by a list that does not own is never freed by it.
  struct TSlotDeleter {
    bool Owns = true;
    void operator()(T* Item) const {
      if (Owns) delete Item;
    }
  };
  using TSlot = std::unique_ptr<T, TSlotDeleter>;

  TSlot Given(std::unique_ptr<T> Item) const {
    assert(FOwnsObjects || !Item);
    return TSlot(Item.release(), TSlotDeleter{FOwnsObjects});
  }
  // A plain pointer: nil, or a reference of a list that does not own.
  TSlot Referenced(T* Item) const {
    assert(!FOwnsObjects || !Item);
    return TSlot(Item, TSlotDeleter{FOwnsObjects});
  }
  int32_t AddSlot(TSlot Item) {
    FList.push_back(std::move(Item));
    return Count() - 1;
  }
  void InsertSlot(int32_t Index, TSlot Item) {
    if (Index < 0 || Index > Count()) RaiseListIndexError(Index);
    FList.insert(FList.begin() + Index, std::move(Item));
  }
  int32_t Check(int32_t Index) const {
    if (Index < 0 || Index >= Count()) RaiseListIndexError(Index);
    return Index;
  }

  std::vector<TSlot> FList;
  bool FOwnsObjects;
};

// An owning object list behind its own re-entrant critical section. Each
// operation takes the lock; callers hold it across several calls (a walk
// over Items) with Acquire and Release.
template <class T>
class TkqSynchronizedObjectList : public TSynchroObject {
 public:
  TkqSynchronizedObjectList() {
    TLock lock(*this);
    FObjectList = std::make_unique<TkqObjectList<T>>(true);
  }

  void Acquire() override {
    TSynchroObject::Acquire();
    FCriticalSection.Enter();
  }
  void Release() override {
    FCriticalSection.Leave();
    TSynchroObject::Release();
  }

  int32_t Add(std::unique_ptr<T> Item) { return Locked([&] { return FObjectList->Add(std::move(Item)); }); }
  int32_t Add(T* Item) { return Locked([&] { return FObjectList->Add(Item); }); }
  void Insert(int32_t Index, std::unique_ptr<T> AObject) {
    Locked([&] { FObjectList->Insert(Index, std::move(AObject)); });
  }
  void Insert(int32_t Index, T* AObject) { Locked([&] { FObjectList->Insert(Index, AObject); }); }
  void Delete(int32_t Index) { Locked([&] { FObjectList->Delete(Index); }); }
  int32_t Remove(const T* Item) { return Locked([&] { return FObjectList->Remove(Item); }); }
  T* Extract(T* Item) { return Locked([&] { return FObjectList->Extract(Item); }); }
  int32_t IndexOf(const T* Item) { return Locked([&] { return FObjectList->IndexOf(Item); }); }
  T* GetItem(int32_t Index) { return Locked([&] { return FObjectList->GetItem(Index); }); }
  void SetItem(int32_t Index, std::unique_ptr<T> Item) {
    Locked([&] { FObjectList->SetItem(Index, std::move(Item)); });
  }
  void SetItem(int32_t Index, T* Item) { Locked([&] { FObjectList->SetItem(Index, Item); }); }
  int32_t Count() { return Locked([&] { return FObjectList->Count(); }); }
  bool OwnsObjects() { return Locked([&] { return FObjectList->OwnsObjects(); }); }
  void SetOwnsObjects(bool Value) { Locked([&] { FObjectList->SetOwnsObjects(Value); }); }

 private:
  // Holds Acquire .. Release for a scope, also when the scope raises.
  class TLock {
   public:
    explicit TLock(TkqSynchronizedObjectList& AList) : FList(AList) { FList.Acquire(); }
    ~TLock() { FList.Release(); }
    TLock(const TLock&) = delete;
    TLock& operator=(const TLock&) = delete;

   private:
    TkqSynchronizedObjectList& FList;
  };
  template <class F>
  auto Locked(F Operation) {
    TLock lock(*this);
    return Operation();
  }

  // Declared first: Destroy frees the inner list (and its objects) before the lock.
  TkqCriticalSection FCriticalSection;
  std::unique_ptr<TkqObjectList<T>> FObjectList;
};

// Implements the interface protocol without reference counting: an object of
// this kind is freed explicitly by its owner, never by its interface users.
class TkqObjectWithInterfaces {
 public:
  TkqObjectWithInterfaces() = default;
  TkqObjectWithInterfaces(const TkqObjectWithInterfaces&) = delete;
  TkqObjectWithInterfaces& operator=(const TkqObjectWithInterfaces&) = delete;
  virtual ~TkqObjectWithInterfaces() = default;

  // The interface I of this object, or nil when it does not implement it.
  template <class I>
  I* QueryInterface() {
    return dynamic_cast<I*>(this);
  }
  // Reference counting is off: both answer -1 and change nothing.
  int32_t _AddRef() { return -1; }
  int32_t _Release() { return -1; }
};

// A memory block of the engine's memory manager (std::malloc), freed with std::free.
struct TkqFreeMemory {
  void operator()(uint8_t* Memory) const { std::free(Memory); }
};
using TkqMemoryBlock = std::unique_ptr<uint8_t, TkqFreeMemory>;

// A stream over one memory block that it owns. The capacity grows only, in
// steps of 4096 bytes. Positions are 32-bit; a position outside the block
// reads and writes nothing.
class TkqMemoryStream : public TStream {
 public:
  // Empty, without a block.
  TkqMemoryStream() = default;
  // Works on Memory, which holds Size bytes: Capacity = Size = the block size.
  TkqMemoryStream(TkqMemoryBlock Memory, int32_t Size);

  int64_t GetSize() override { return FSize; }
  // Grows the capacity when needed, sets Size and clamps Position to it.
  void SetSize(int64_t NewSize) override;
  // Copies min(Count, Size - Position) bytes from Position.
  int32_t Read(void* Buffer, int32_t Count) override;
  // Copies Count bytes to Position, growing the block; Size covers the end.
  int32_t Write(const void* Buffer, int32_t Count) override;
  // Origin 0, 1 or 2; another origin leaves the position. No clamping.
  int64_t Seek(int64_t Offset, uint16_t Origin) override;

  uint8_t* Memory() const { return FMemory.get(); }
  int32_t Capacity() const { return FCapacity; }
  // Grows the block to the next multiple of 4096 bytes covering Value.
  void SetCapacity(int32_t Value);
  // Hands the block to the caller; Size, Position and Capacity become 0.
  [[nodiscard]] TkqMemoryBlock DetachMemory();

 private:
  TkqMemoryBlock FMemory;
  int32_t FPosition = 0;
  int32_t FSize = 0;
  int32_t FCapacity = 0;
};

// Value when negative (an engine error result), else 0.
inline int32_t NegativeOrZero(int32_t Value) { return Value < 0 ? Value : 0; }
// True when A and B agree to Digits decimal digits (relative to their size).
bool SameFloatDigits(int16_t Digits, double A, double B);

void SetNullGuid(TGUID& G);
void SetMaxGuid(TGUID& G);
// -1, 0 or 1 in the engine's GUID order (see kqUtils.cpp).
int CompareGuids(const TGUID& A, const TGUID& B);

// CRC-32 (the reflected polynomial 0xEDB88320) of Size bytes, continued
// from Crc (0 to start).
uint32_t Crc32(uint32_t Crc, const uint8_t* Data, size_t Size);

// Milliseconds since system start (wraps after 49 days).
uint32_t GetTickCountMs();
// Suspends the calling thread.
void SleepMs(uint32_t Milliseconds);

// The user's regional settings as read at first use; fixed afterwards.
char16_t SystemDecimalSeparator();
// Day 1..7 with Sunday = 1; empty for another day.
std::u16string SystemLongDayName(int Day);
std::u16string SystemShortDateFormat();
std::u16string SystemLongTimeFormat();
std::u16string SystemShortTimeFormat();

// Length-prefixed UTF-16 strings in streams, little-endian. The string forms
// raise EReadError / EWriteError on a short transfer.
// int32 character count, then the characters.
void WriteStreamStr(TStream& Stream, const std::u16string& S);
std::u16string ReadStreamStr(TStream& Stream);
// uint16 character count (the length modulo 65536), then that many characters.
void WriteStreamStr16(TStream& Stream, const std::u16string& S);
std::u16string ReadStreamStr16(TStream& Stream);
// The Str16 form padded with zero characters to 2 + 2N bytes.
void WriteStreamFixedStr16(TStream& Stream, const std::u16string& S, int32_t N);
std::u16string ReadStreamFixedStr16(TStream& Stream, int32_t N);
// Single values, little-endian, written and read without checking the count.
void WriteStreamUInt8(TStream& Stream, uint8_t Value);
void WriteStreamInt16(TStream& Stream, int16_t Value);
void WriteStreamInt32(TStream& Stream, int32_t Value);
uint16_t ReadStreamUInt16(TStream& Stream);
