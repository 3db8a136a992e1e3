/*
 * Google Test cases pin down how the foundation helpers behave: object lists, the critical
 * section, the memory stream, GUIDs, number helpers, strings in streams, regional settings and
 * CRC-32. The list tests share a fixture whose counter goes up and down with the tracked objects,
 * so ownership is checked by reading the counter after a step. The stream tests write values, move
 * the position back and read them again, checking sizes and raw bytes on the way. The CRC tests
 * hold the fast function against known values and a slow bitwise calculation.
 */
#include "kqUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

// An object that counts the living instances of its kind.
struct TTracked {
  explicit TTracked(int& AAlive) : Alive(AAlive) { ++Alive; }
  ~TTracked() { --Alive; }
  // Refers to the fixture's counter, so a tracked object must not outlive the test that made it.
  int& Alive;
};

struct ObjectList : ::testing::Test {
  // Google Test builds a new fixture for each test, so the count starts at 0 every time.
  int alive = 0;
  std::unique_ptr<TTracked> Make() { return std::make_unique<TTracked>(alive); }
};

}  // namespace

// The list lives in an inner block, so the last check also sees what its destructor frees.
TEST_F(ObjectList, OwningListFreesReplacedDeletedAndClearedObjects) {
  {
    TkqObjectList<TTracked> list(true);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(list.Add(Make()), i);
    EXPECT_EQ(alive, 4);
    // The new object is built before the old one goes: the count climbs to 5 and falls back to 4.
    list.SetItem(0, Make());
    EXPECT_EQ(alive, 4);
    list.Delete(1);
    EXPECT_EQ(alive, 3);
    EXPECT_EQ(list.Count(), 3);
    // Cutting the count from 3 to 1 frees the two objects past the end. Growing it to 3 again
    // creates no objects, just null slots.
    list.SetCount(1);
    EXPECT_EQ(alive, 1);
    list.SetCount(3);
    EXPECT_EQ(list.GetItem(2), nullptr);
    list.Clear();
    EXPECT_EQ(alive, 0);
    list.Add(Make());
  }
  EXPECT_EQ(alive, 0);
}

TEST_F(ObjectList, SettingTheSameObjectKeepsItAlive) {
  TkqObjectList<TTracked> list(true);
  list.Add(Make());
  TTracked* item = list.GetItem(0);
  // Slot 0 is given the pointer it already holds. Freeing the old item without comparing first
  // would leave the slot pointing at a dead object.
  list.SetItem(0, item);
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(list.GetItem(0), item);
}

TEST_F(ObjectList, RemoveAndExtractOfAbsentObjects) {
  TkqObjectList<TTracked> list(true);
  list.Add(Make());
  // Lives on the stack, so a list that freed it would destroy it twice. The count of 2 below is
  // this object and the owned one.
  TTracked outside(alive);
  EXPECT_EQ(list.Remove(&outside), -1);
  // Extract gives its argument back even when the list does not hold it, so the result is no proof
  // of membership; Remove's -1 is.
  EXPECT_EQ(list.Extract(&outside), &outside);
  EXPECT_EQ(alive, 2);
  EXPECT_EQ(list.Count(), 1);
}

TEST_F(ObjectList, ExtractHandsTheObjectOver) {
  TkqObjectList<TTracked> list(true);
  list.Add(Make());
  list.Add(Make());
  TTracked* second = list.GetItem(1);
  // From here the caller owns the object, and the unique_ptr frees it at the end of the test. Both
  // extracted objects are still alive when the count is read.
  std::unique_ptr<TTracked> taken(list.Extract(second));
  EXPECT_EQ(taken.get(), second);
  std::unique_ptr<TTracked> first(list.ExtractAt(0));
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(alive, 2);
  EXPECT_EQ(list.Remove(first.get()), -1);
}

TEST_F(ObjectList, InsertExchangeIndexOf) {
  TkqObjectList<TTracked> list(true);
  list.Add(Make());
  list.Insert(0, Make());
  // An index equal to the count is allowed and appends. The object added first now sits in the
  // middle, between the two inserted ones.
  list.Insert(2, Make());
  TTracked* a = list.GetItem(0);
  TTracked* c = list.GetItem(2);
  list.Exchange(0, 2);
  EXPECT_EQ(list.IndexOf(a), 2);
  EXPECT_EQ(list.IndexOf(c), 0);
  EXPECT_EQ(list.Remove(a), 2);
  EXPECT_EQ(alive, 2);
}

TEST_F(ObjectList, NonOwningListNeverFrees) {
  TTracked a(alive), b(alive);
  {
    TkqObjectList<TTracked> list(false);
    list.Add(&a);
    list.Add(&b);
    // Puts b into the slot of a, so b is held twice. Neither the replacement nor the delete that
    // follows may touch the stack objects.
    list.SetItem(0, &b);
    list.Delete(1);
    list.Clear();
    list.Add(&a);
  }
  EXPECT_EQ(alive, 2);
}

TEST_F(ObjectList, BadIndexesRaiseListErrors) {
  TkqObjectList<TTracked> list(true);
  list.Add(Make());
  EXPECT_THROW(list.GetItem(1), EListError);
  EXPECT_THROW(list.GetItem(-1), EListError);
  EXPECT_THROW(list.Delete(1), EListError);
  // With one item the highest index for inserting is 1. The object made for this call must still
  // be freed, or the final count would be 2.
  EXPECT_THROW(list.Insert(2, Make()), EListError);
  EXPECT_THROW(list.SetCount(-1), EListError);
  // The capacity may not fall below the count, which is 1 here.
  EXPECT_THROW(list.SetCapacity(0), EListError);
  try {
    list.ExtractAt(5);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), u"List index out of bounds (5)");
  }
  EXPECT_EQ(alive, 1);
}

namespace {
// Counts how often the lock is taken and given back.
struct TCountingList : TkqSynchronizedObjectList<TTracked> {
  // Counts and then passes the call on to the base, so the real lock is still taken.
  void Acquire() override {
    ++Acquired;
    TkqSynchronizedObjectList::Acquire();
  }
  void Release() override {
    ++Released;
    TkqSynchronizedObjectList::Release();
  }
  int Acquired = 0;
  int Released = 0;
};
}  // namespace

TEST_F(ObjectList, SynchronizedListReleasesItsLockWhenAnOperationRaises) {
  TCountingList list;
  list.Add(Make());
  EXPECT_THROW(list.GetItem(3), EListError);
  EXPECT_THROW(list.Delete(3), EListError);
  // A lock left held by one of the two raising calls would put Acquired ahead of Released.
  EXPECT_EQ(list.Acquired, list.Released);
  EXPECT_EQ(list.Count(), 1);
}

TEST_F(ObjectList, SynchronizedListOwnsUntilToldOtherwise) {
  TTracked outside(alive);
  {
    TkqSynchronizedObjectList<TTracked> list;
    EXPECT_TRUE(list.OwnsObjects());
    list.Add(Make());
    list.Delete(0);
    EXPECT_EQ(alive, 1);
    // Must come before the stack object is added, since an owning list would delete it in its
    // destructor. It is added again after the extract so that the destructor meets it.
    list.SetOwnsObjects(false);
    list.Add(&outside);
    EXPECT_EQ(list.IndexOf(&outside), 0);
    EXPECT_EQ(list.Extract(&outside), &outside);
    list.Add(&outside);
  }
  EXPECT_EQ(alive, 1);
}

TEST_F(ObjectList, SynchronizedListTakesConcurrentAdds) {
  TkqSynchronizedObjectList<TTracked> list;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        list.Acquire();  // the counter is shared, so construction is guarded too
        // Runs with the lock already held by this thread, so any locking done inside Add relies on
        // the lock being reentrant.
        list.Add(std::make_unique<TTracked>(alive));
        list.Release();
      }
    });
  // All threads must end before the list is read or destroyed. Four threads with 500 adds each
  // give 2000; a lost add would show as a lower count.
  for (auto& t : threads) t.join();
  EXPECT_EQ(list.Count(), 2000);
}

TEST(CriticalSection, IsReentrantAndExcludesOtherThreads) {
  TkqCriticalSection cs;
  cs.Enter(false);
  EXPECT_TRUE(cs.TryEnter(true));
  bool other = true;
  // The attempt needs a second thread, because the owning one would get in again. The flag starts
  // as true, so false can only come from TryEnter.
  std::thread([&] { other = cs.TryEnter(); }).join();
  EXPECT_FALSE(other);
  // One Leave for Enter and one for the successful TryEnter; after just the first, the section
  // would still be closed to others.
  cs.Leave();
  cs.Leave();
  std::thread([&] {
    other = cs.TryEnter();
    if (other) cs.Leave();
  }).join();
  EXPECT_TRUE(other);
}

TEST(MemoryStream, WriteAfterSeekGrowsInWholePages) {
  TkqMemoryStream s;
  // Seeking past the end is allowed and changes only the position; the write that follows extends
  // the size to 10010.
  EXPECT_EQ(s.Seek(10000, soFromBeginning), 10000);
  EXPECT_EQ(s.Write("0123456789", 10), 10);
  // 10010 bytes need three pages of 4096, which is 12288.
  EXPECT_EQ(s.Capacity(), 12288);
  EXPECT_EQ(s.GetSize(), 10010);
  char buf[4];
  EXPECT_EQ(s.Read(buf, 4), 0);
  s.SetPosition(10008);
  EXPECT_EQ(s.Read(buf, 4), 2);
  EXPECT_EQ(std::memcmp(buf, "89", 2), 0);
  // A capacity below the size is not taken over, so the data stays whole.
  s.SetCapacity(100);
  EXPECT_EQ(s.Capacity(), 12288);
}

TEST(MemoryStream, SeekOriginsAndSize) {
  TkqMemoryStream s;
  s.Write("abcdef", 6);
  EXPECT_EQ(s.Seek(-2, soFromEnd), 4);
  EXPECT_EQ(s.Seek(-1, soFromCurrent), 3);
  // An unknown origin leaves the position where it was, at 3.
  EXPECT_EQ(s.Seek(100, 7), 3);
  EXPECT_EQ(s.Seek(20, soFromBeginning), 20);
  // Shrinking pulls the position back from 20 to the new end at 2, while the capacity stays at one
  // page.
  s.SetSize(2);
  EXPECT_EQ(s.Position(), 2);
  EXPECT_EQ(s.GetSize(), 2);
  EXPECT_EQ(s.Capacity(), 4096);
  // A position before the block reads and writes nothing.
  s.Seek(-5, soFromBeginning);
  char c;
  EXPECT_EQ(s.Write("x", 1), 0);
  EXPECT_EQ(s.Read(&c, 1), 0);
  EXPECT_EQ(s.GetSize(), 2);
}

TEST(MemoryStream, TakesOverAndHandsOutItsBlock) {
  TkqMemoryBlock block(static_cast<uint8_t*>(std::malloc(3)));
  std::memcpy(block.get(), "xyz", 3);
  // Kept because the move empties the block variable. Finding the same address in the stream shows
  // that it took the block over without copying.
  uint8_t* raw = block.get();
  TkqMemoryStream s(std::move(block), 3);
  EXPECT_EQ(s.Capacity(), 3);
  EXPECT_EQ(s.GetSize(), 3);
  char buf[3];
  EXPECT_EQ(s.Read(buf, 3), 3);
  EXPECT_EQ(s.Memory(), raw);
  // The position is 3 after the read, so this appends a fourth byte and the exact 3-byte block has
  // to grow to a full page.
  s.Write("!", 1);
  EXPECT_EQ(s.Capacity(), 4096);
  TkqMemoryBlock out = s.DetachMemory();
  EXPECT_EQ(std::memcmp(out.get(), "xyz!", 4), 0);
  EXPECT_EQ(s.Memory(), nullptr);
  EXPECT_EQ(s.GetSize() + s.Position() + s.Capacity(), 0);
}

TEST(Guids, CompareInTheStoredOrder) {
  TGUID zero, ones;
  SetNullGuid(zero);
  SetMaxGuid(ones);
  EXPECT_EQ(CompareGuids(zero, ones), -1);
  EXPECT_EQ(CompareGuids(ones, zero), 1);
  EXPECT_EQ(CompareGuids(ones, ones), 0);
  // Each row: the byte that differs (with the other GUID all zero) beats
  // every byte that comes later in the order.
  struct Case {
    int HighByte;  // index into the 16 bytes
    int LowByte;
  } cases[] = {{3, 0}, {0, 5}, {5, 4}, {7, 6}, {9, 8}, {8, 15}, {15, 14}, {11, 10}};
  // A 1 in the stronger byte must beat 0xFF in the weaker one. In the first row a plain comparison
  // from byte 0 upwards would give -1 instead.
  for (const Case& c : cases) {
    TGUID a, b;
    SetNullGuid(a);
    SetNullGuid(b);
    reinterpret_cast<uint8_t*>(&a)[c.HighByte] = 1;
    reinterpret_cast<uint8_t*>(&b)[c.LowByte] = 0xFF;
    EXPECT_EQ(CompareGuids(a, b), 1) << c.HighByte << " over " << c.LowByte;
  }
}

TEST(Numbers, SameFloatDigitsAndNegativeOrZero) {
  struct Case {
    int16_t Digits;
    double A, B;
    bool Same;
  } cases[] = {{2, 100.0, 100.5, true}, {3, 100.0, 100.5, false}, {2, 0.0, 0.001, true},
               {2, 0.0, 0.5, false},    {6, 1e-7, -1e-7, true},    {0, 1.0, -1.0, true}};
  // A gap of 0.5 at two digits counts as equal beside 100 but not beside 0, so the allowance
  // depends on the size of the numbers as well as on Digits.
  for (const Case& c : cases) EXPECT_EQ(SameFloatDigits(c.Digits, c.A, c.B), c.Same) << c.A << " " << c.B;
  EXPECT_EQ(NegativeOrZero(-19), -19);
  EXPECT_EQ(NegativeOrZero(5), 0);
}

TEST(Precondition, RaisesWithTheMessage) {
  EXPECT_NO_THROW(CheckPrecondition(true, u"x"));
  try {
    CheckPrecondition(false, u"Index not open");
    FAIL();
  } catch (const EkqPreconditionFailed& e) {
    EXPECT_EQ(e.Message(), u"Index not open");
  }
  // A false condition has to return normally here; an exception leaving the test body would fail
  // it.
  DebugAssert(false, u"ignored");
}

TEST(StreamStrings, FixedStr16IsPaddedToItsField) {
  TkqMemoryStream s;
  WriteStreamFixedStr16(s, u"ab", 5);
  // Two bytes for the count and five characters of two bytes make 12, although just two characters
  // are used.
  ASSERT_EQ(s.GetSize(), 12);
  const uint8_t expected[12] = {2, 0, 'a', 0, 'b', 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(s.Memory(), expected, 12), 0);
  WriteStreamFixedStr16(s, u"ő", 1);
  s.SetPosition(0);
  EXPECT_EQ(ReadStreamFixedStr16(s, 5), u"ab");
  // The read skips the padding as well; otherwise the next string would start inside it.
  EXPECT_EQ(s.Position(), 12);
  EXPECT_EQ(ReadStreamFixedStr16(s, 1), u"ő");
}

TEST(StreamStrings, RoundTripsAndForms) {
  TkqMemoryStream s;
  WriteStreamStr(s, u"Leírás");
  WriteStreamStr(s, u"");
  WriteStreamStr16(s, u"xy");
  WriteStreamUInt8(s, 0xAB);
  WriteStreamInt16(s, -2);
  WriteStreamInt32(s, 0x01020304);
  // In order: a 4-byte count with six 2-byte characters, the count of the empty string, a 2-byte
  // count with two characters, then the three integers.
  EXPECT_EQ(s.GetSize(), 4 + 12 + 4 + 2 + 4 + 1 + 2 + 4);
  s.SetPosition(0);
  EXPECT_EQ(ReadStreamStr(s), u"Leírás");
  EXPECT_EQ(ReadStreamStr(s), u"");
  EXPECT_EQ(ReadStreamStr16(s), u"xy");
  uint8_t tail[7];
  s.ReadBuffer(tail, 7);
  // Integers are stored low byte first, so -2 (0xFFFE) becomes FE FF.
  const uint8_t expected[7] = {0xAB, 0xFE, 0xFF, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(tail, expected, 7), 0);
}

TEST(StreamStrings, NegativeCountsReadEmptyAndShortStreamsRaise) {
  TkqMemoryStream s;
  WriteStreamInt32(s, -3);
  WriteStreamInt32(s, 1000000000);  // a damaged count far beyond the stream
  WriteStreamInt16(s, 4);
  s.Write(u"ab", 4);
  s.SetPosition(0);
  EXPECT_EQ(ReadStreamStr(s), u"");
  EXPECT_THROW(ReadStreamStr(s), EReadError);
  // Byte 8 holds the 16-bit count 4, which asks for 8 bytes where only 4 follow.
  s.SetPosition(8);
  EXPECT_THROW(ReadStreamStr16(s), EReadError);
  s.SetPosition(s.GetSize());
  // At the end of the stream this read gives 0 instead of raising, unlike the string reads above.
  EXPECT_EQ(ReadStreamUInt16(s), 0);
}

TEST(StreamStrings, Str16KeepsOnlyTheCountedCharacters) {
  TkqMemoryStream s;
  WriteStreamStr16(s, std::u16string(65536 + 3, u'z'));
  // The count has 16 bits: 65539 characters leave a count of 3, and only those 3 are written.
  EXPECT_EQ(s.GetSize(), 2 + 6);
  s.SetPosition(0);
  EXPECT_EQ(ReadStreamStr16(s), u"zzz");
}

TEST(Regional, SettingsAreFilled) {
  EXPECT_NE(SystemDecimalSeparator(), u'\0');
  EXPECT_FALSE(SystemLongDayName(1).empty());
  // Days run from 1 to 7; a number past them gives an empty name.
  EXPECT_TRUE(SystemLongDayName(8).empty());
  EXPECT_FALSE(SystemShortDateFormat().empty());
  EXPECT_NE(SystemLongTimeFormat().find(u"ss"), std::u16string::npos);
  EXPECT_EQ(SystemShortTimeFormat().find(u"ss"), std::u16string::npos);
}

// The check values are stored in the engine's files: they must stay those of
// the standard CRC-32, whole or taken in pieces of any size and alignment.
TEST(Crc32, KnownValuesWholeAndInPieces) {
  const char* Digits = "123456789";
  EXPECT_EQ(Crc32(0, reinterpret_cast<const uint8_t*>(Digits), 9), 0xCBF43926u);
  EXPECT_EQ(Crc32(0, nullptr, 0), 0u);
  std::vector<uint8_t> Bytes(1000);
  for (size_t No = 0; No < Bytes.size(); ++No) Bytes[No] = static_cast<uint8_t>(No * 131 + No / 7);
  const uint32_t Whole = Crc32(0, Bytes.data(), Bytes.size());
  EXPECT_EQ(Whole, 0xDA384431u);
  for (const size_t Cut : {1u, 3u, 7u, 8u, 9u, 500u, 999u}) {
    SCOPED_TRACE(Cut);
    // The result of the first piece is the starting value of the second, which is how callers
    // check data in parts.
    EXPECT_EQ(Crc32(Crc32(0, Bytes.data(), Cut), Bytes.data() + Cut, Bytes.size() - Cut), Whole);
  }
}

namespace {

// The check value one bit at a time, as the polynomial defines it.
uint32_t OneByteAStep(uint32_t Crc, const uint8_t* Data, size_t Size) {
  // Inverting on entry undoes the inversion on return, so a finished value can be passed in to
  // continue.
  Crc = ~Crc;
  for (size_t i = 0; i < Size; ++i) {
    Crc ^= Data[i];
    for (int k = 0; k < 8; ++k) Crc = (Crc & 1) ? 0xEDB88320u ^ (Crc >> 1) : Crc >> 1;
  }
  return ~Crc;
}

}  // namespace

// The table-per-byte-position steps give the remainder of one byte a step:
// every length around the eight-byte steps, at every alignment, continued.
TEST(Crc32, AgreesWithOneByteAStep) {
  const uint8_t Check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Crc32(0, Check, sizeof Check), 0xCBF43926u);
  std::vector<uint8_t> Bytes(80);
  for (size_t i = 0; i < Bytes.size(); ++i) Bytes[i] = static_cast<uint8_t>(i * 151 + 7);
  for (size_t Start = 0; Start < 8; ++Start)
    for (size_t Size = 0; Start + Size <= Bytes.size(); ++Size) {
      ASSERT_EQ(Crc32(0, Bytes.data() + Start, Size), OneByteAStep(0, Bytes.data() + Start, Size)) << Start << " " << Size;
      ASSERT_EQ(Crc32(0x12345678u, Bytes.data() + Start, Size), OneByteAStep(0x12345678u, Bytes.data() + Start, Size));
    }
}

// Longer runs, folded 64 and 16 bytes at a time where the processor can:
// random bytes, every length up to a few runs past the 64-byte steps and
// random longer ones, at every offset within 16 bytes, from random values,
// and continued from a cut at any place.
TEST(Crc32, LongRunsAgreeWithOneByteAStep) {
  // The fixed seed makes every run test the same bytes, lengths and cuts.
  std::mt19937 Random(16201);
  std::vector<uint8_t> Bytes(4200);
  for (uint8_t& B : Bytes) B = static_cast<uint8_t>(Random());
  std::vector<size_t> Sizes;
  for (size_t Size = 0; Size <= 300; ++Size) Sizes.push_back(Size);
  // Lengths reach 4180 at most; with the highest start of 15 that is 4195, within the 4200 bytes.
  for (int No = 0; No < 60; ++No) Sizes.push_back(301 + Random() % 3880);
  for (const size_t Size : Sizes)
    for (size_t Start = 0; Start < 16; ++Start) {
      const uint8_t* Data = Bytes.data() + Start;
      const uint32_t From = Start == 0 ? 0 : static_cast<uint32_t>(Random());
      const uint32_t Whole = OneByteAStep(From, Data, Size);
      ASSERT_EQ(Crc32(From, Data, Size), Whole) << Start << " " << Size;
      // The + 1 lets the cut fall at the very end too, so either piece may be empty.
      const size_t Cut = Size == 0 ? 0 : Random() % (Size + 1);
      ASSERT_EQ(Crc32(Crc32(From, Data, Cut), Data + Cut, Size - Cut), Whole) << Start << " " << Size << " " << Cut;
    }
}
