/*
 * Exercises the untyped containers and the buffered file stream. Array, stack and list hold items
 * of a fixed byte size given at construction and hand out raw pointers, so the helpers here cast
 * them to int32 and turn contents into vectors that can be compared. The list also carries a
 * current position, on which insert, delete and reading depend. The stream tests work on real
 * files in a temporary folder and compare what passes through the stream with what plain file
 * access sees.
 */
#include "kqClasses.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/os/OsFile.h"
#include "platform/os/RtlException.h"
#include "platform/rtl/Unicode.h"
#include "testing/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// Compares instead of subtracting, because a - b could overflow for values far apart.
int32_t CompareInts(const void* A, const void* B) {
  int32_t a = *static_cast<const int32_t*>(A), b = *static_cast<const int32_t*>(B);
  return a < b ? -1 : a > b ? 1 : 0;
}

std::vector<int32_t> Items(const TDynArray& A) {
  std::vector<int32_t> v(A.Count());
  for (int32_t i = 0; i < A.Count(); ++i) A.GetItem(i, &v[i]);
  return v;
}

void Fill(TDynArray& A, std::initializer_list<int32_t> Values) {
  // Append only makes a slot and returns its index; the value is then written in place. This goes
  // round the duplicate check of Insert, so values for a sorted array must be given in order.
  for (int32_t v : Values) *static_cast<int32_t*>(A.GetItemAddr(A.Append())) = v;
}

// Moves the list's current position and leaves it behind the last node, where Data is null.
std::vector<int32_t> Items(TDoubleLinkedList& L) {
  std::vector<int32_t> v;
  for (L.First(); L.Data(); L.Next()) v.push_back(*static_cast<int32_t*>(L.Data()));
  return v;
}

}  // namespace

TEST(DynArray, GrowsByDoublingFromZero) {
  TDynArray a(0, sizeof(int32_t));
  EXPECT_TRUE(a.AutoSize());
  EXPECT_EQ(a.List(), nullptr);
  std::vector<int32_t> capacities;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(a.Append(), i);
    capacities.push_back(a.Capacity());
  }
  // Capacity doubles only when the array is full: the fourth item still fits into 4, the fifth
  // makes it 8.
  EXPECT_EQ(capacities, (std::vector<int32_t>{1, 2, 4, 4, 8}));
  // A capacity below the count cuts items off, here from five to two.
  a.SetCapacity(2);
  EXPECT_EQ(a.Count(), 2);
  // Clear drops the items but keeps the storage; only capacity 0 gives it up.
  a.Clear();
  EXPECT_EQ(a.Capacity(), 2);
  a.SetCapacity(0);
  EXPECT_EQ(a.List(), nullptr);
}

TEST(DynArray, InsertsDeletesAndCopiesItems) {
  TDynArray a(2, sizeof(int32_t));
  Fill(a, {1, 2, 3});
  int32_t v = 9;
  a.InsertAt(1, &v);
  // An index equal to the count appends: the array holds four items at this point.
  a.InsertAt(4, &v);
  EXPECT_EQ(Items(a), (std::vector<int32_t>{1, 9, 2, 3, 9}));
  a.Delete(0);
  a.Delete(3);
  v = 7;
  a.PutItem(2, &v);
  EXPECT_EQ(Items(a), (std::vector<int32_t>{9, 2, 7}));
  // An item of the array itself stays intact while the array grows.
  a.SetCapacity(3);
  // The array is full, so this insert has to grow it and shift the items while the source pointer
  // still aims into the old storage.
  a.InsertAt(0, a.GetItemAddr(2));
  EXPECT_EQ(Items(a), (std::vector<int32_t>{7, 9, 2, 7}));
  // Items lie next to each other, so item 1 starts one int32 after the list's start.
  EXPECT_EQ(static_cast<int32_t*>(a.GetItemAddr(1)), reinterpret_cast<int32_t*>(a.List()) + 1);
}

TEST(DynArray, BadIndexesRaiseListErrors) {
  TDynArray a(4, sizeof(int32_t));
  Fill(a, {1});
  int32_t v = 0;
  EXPECT_THROW(a.GetItemAddr(1), EListError);
  EXPECT_THROW(a.GetItem(-1, &v), EListError);
  EXPECT_THROW(a.PutItem(1, &v), EListError);
  EXPECT_THROW(a.Delete(1), EListError);
  // With one item, 1 would still be a legal place to insert, so 2 is the first bad index.
  EXPECT_THROW(a.InsertAt(2, &v), EListError);
  EXPECT_THROW(a.SetCapacity(-1), EListError);
  EXPECT_EQ(Items(a), (std::vector<int32_t>{1}));
}

TEST(DynArray, FindItemUnsortedAndSorted) {
  TDynArray a(0, sizeof(int32_t));
  a.SetCompareProc(CompareInts);
  Fill(a, {10, 30, 20});
  int32_t index = -5, x = 20;
  EXPECT_TRUE(a.FindItem(index, &x));
  EXPECT_EQ(index, 2);
  x = 25;
  EXPECT_FALSE(a.FindItem(index, &x));
  // A miss in an unsorted array gives the count as index.
  EXPECT_EQ(index, 3);
  EXPECT_EQ(a.IndexOf(&x), -1);

  TDynArray s(0, sizeof(int32_t));
  s.SetCompareProc(CompareInts);
  // Setting the order does not sort anything; it tells FindItem what to rely on, so the values are
  // filled in ascending.
  s.SetSortOrder(dasoAscending);
  Fill(s, {10, 20, 30, 40, 50});
  // After a miss the index is not always the insertion point: 35 gives 3, where it belongs, but 99
  // gives 4, the last item, and not 5.
  struct Case {
    int32_t Value;
    bool Found;
    int32_t Index;
  } cases[] = {{30, true, 2}, {50, true, 4}, {10, true, 0}, {35, false, 3}, {5, false, 0}, {99, false, 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(s.FindItem(index, &c.Value), c.Found) << c.Value;
    EXPECT_EQ(index, c.Index) << c.Value;
  }
}

TEST(DynArray, SortedInsertRefusesDuplicatesUnlessAllowed) {
  TDynArray s(0, sizeof(int32_t));
  s.SetCompareProc(CompareInts);
  s.SetSortOrder(dasoAscending);
  int32_t v[] = {10, 20, 5};
  for (int32_t x : v) s.Insert(&x);
  EXPECT_EQ(Items(s), (std::vector<int32_t>{10, 20, 5}));  // appended, not ordered
  try {
    s.Insert(&v[0]);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), u"Duplicates not allowed.");
  }
  EXPECT_EQ(s.Count(), 3);
  s.SetDuplicates(true);
  s.Insert(&v[0]);
  EXPECT_EQ(s.Count(), 4);
  // Without a sort order duplicates are accepted even though they are not allowed.
  s.SetSortOrder(dasoNone);
  s.SetDuplicates(false);
  s.Insert(&v[0]);
  EXPECT_EQ(s.Count(), 5);
}

TEST(DynArray, WithoutCompareProcItemsCompareByBytes) {
  // Items are 3 bytes long, so the terminator of the literals is not stored.
  TDynArray a(0, 3);
  a.InsertAt(0, "abc");
  a.InsertAt(1, "abd");
  EXPECT_EQ(a.IndexOf("abd"), 1);
  EXPECT_EQ(a.IndexOf("abe"), -1);
}

TEST(Stack, PushTopPop) {
  TkqStack s(0, sizeof(int32_t));
  EXPECT_EQ(s.Top(), nullptr);
  for (int32_t i = 1; i <= 3; ++i) {
    // Push only makes room; the caller fills the new item through Top.
    s.Push();
    *static_cast<int32_t*>(s.Top()) = i;
  }
  EXPECT_EQ(*static_cast<int32_t*>(s.Top()), 3);
  s.Pop();
  EXPECT_EQ(*static_cast<int32_t*>(s.Top()), 2);
  s.Pop();
  s.Pop();
  EXPECT_EQ(s.Top(), nullptr);
  EXPECT_THROW(s.Pop(), EListError);
  EXPECT_EQ(s.Count(), 0);
}

TEST(LinkedList, InsertWithoutCurrentAppendsAndThePositionWalks) {
  TDoubleLinkedList l(sizeof(int32_t));
  EXPECT_TRUE(l.Empty());
  // With no current node an insert appends and leaves the position behind the end, so the next one
  // appends too.
  for (int32_t v : {1, 2, 3}) l.Insert(&v);
  EXPECT_EQ(l.Position(), 3);
  EXPECT_EQ(l.Data(), nullptr);
  // Positions form a ring of 0 to Count, with Count as the place behind the end: Next from there
  // leads to the first node, Previous to the last, and Previous from the first leads back there.
  l.Next();
  EXPECT_EQ(l.Position(), 0);
  EXPECT_EQ(*static_cast<int32_t*>(l.Data()), 1);
  l.SetPosition(1);
  EXPECT_EQ(*static_cast<int32_t*>(l.Data()), 2);
  l.SetPosition(3);
  EXPECT_EQ(l.Data(), nullptr);
  l.Previous();
  EXPECT_EQ(*static_cast<int32_t*>(l.Data()), 3);
  l.SetPosition(0);
  l.Previous();
  EXPECT_EQ(l.Position(), 3);
  EXPECT_EQ(l.Data(), nullptr);
  EXPECT_THROW(l.SetPosition(4), EListError);
  EXPECT_EQ(Items(l), (std::vector<int32_t>{1, 2, 3}));
}

TEST(LinkedList, InsertBeforeAndDeleteTheCurrentNode) {
  TDoubleLinkedList l(sizeof(int32_t));
  for (int32_t v : {1, 3}) l.Insert(&v);
  l.SetPosition(1);
  int32_t two = 2, zero = 0;
  // The new node goes before the current one, which stays current, so its position rises from 1 to
  // 2.
  l.Insert(&two);
  EXPECT_EQ(l.Position(), 2);
  EXPECT_EQ(*static_cast<int32_t*>(l.Data()), 3);
  l.First();
  l.Insert(&zero);
  EXPECT_EQ(Items(l), (std::vector<int32_t>{0, 1, 2, 3}));

  l.SetPosition(1);
  // The node after the deleted one becomes current, so the position number stays the same.
  l.Delete();
  EXPECT_EQ(l.Position(), 1);
  EXPECT_EQ(*static_cast<int32_t*>(l.Data()), 2);
  l.Last();
  l.Delete();
  EXPECT_EQ(l.Position(), 2);
  EXPECT_EQ(l.Data(), nullptr);
  // Nothing is current after deleting the last node, so this call changes nothing.
  l.Delete();
  l.First();
  l.Delete();
  EXPECT_EQ(Items(l), (std::vector<int32_t>{2}));
  l.Last();
  int32_t four = 4;
  // Stepping past the last node is what makes the insert append; from the node itself, 4 would
  // land before 2.
  l.Next();
  l.Insert(&four);
  l.Previous();
  EXPECT_EQ(*static_cast<int32_t*>(l.Data()), 4);
  EXPECT_EQ(l.Count(), 2);
  l.Clear();
  EXPECT_TRUE(l.Empty());
  EXPECT_EQ(l.Position(), 0);
}

TEST(LinkedList, SortIsStableAndAscending) {
  struct TPair {
    int32_t Key, Seq;
  };
  TDoubleLinkedList l(sizeof(TPair));
  // Seq is the order of insertion, so equal keys must come out with rising Seq.
  const TPair pairs[] = {{3, 0}, {1, 1}, {2, 2}, {1, 3}, {3, 4}, {0, 5}, {2, 6}};
  for (const TPair& p : pairs) l.Insert(&p);
  int calls = 0;
  // The callback answers whether A belongs after B, not a three-way result. Equal keys must give
  // false to keep their order.
  l.Sort([&](const void* A, const void* B) {
    ++calls;
    return static_cast<const TPair*>(A)->Key > static_cast<const TPair*>(B)->Key;
  });
  EXPECT_GT(calls, 0);
  EXPECT_EQ(l.Position(), 0);
  std::vector<std::pair<int32_t, int32_t>> got;
  for (l.First(); l.Data(); l.Next()) got.emplace_back(static_cast<TPair*>(l.Data())->Key, static_cast<TPair*>(l.Data())->Seq);
  EXPECT_EQ(got, (std::vector<std::pair<int32_t, int32_t>>{{0, 5}, {1, 1}, {1, 3}, {2, 2}, {2, 6}, {3, 0}, {3, 4}}));
  // The back links are right too.
  l.Last();
  EXPECT_EQ(static_cast<TPair*>(l.Data())->Seq, 4);
  l.Previous();
  EXPECT_EQ(static_cast<TPair*>(l.Data())->Seq, 0);
}

TEST(LinkedList, SortOfThreeAndLongLists) {
  TDoubleLinkedList l(sizeof(int32_t));
  for (int32_t v : {3, 1, 2}) l.Insert(&v);
  auto greater = [](const void* A, const void* B) { return *static_cast<const int32_t*>(A) > *static_cast<const int32_t*>(B); };
  l.Sort(greater);
  EXPECT_EQ(*static_cast<int32_t*>(l.Data()), 1);
  EXPECT_EQ(Items(l), (std::vector<int32_t>{1, 2, 3}));

  // Long chains are sorted and freed without deep recursion.
  TDoubleLinkedList big(sizeof(int32_t));
  // Inserted from largest to smallest, so the sort has to turn the whole chain round.
  for (int32_t i = 200000; i > 0; --i) big.Insert(&i);
  big.Sort(greater);
  EXPECT_EQ(*static_cast<int32_t*>(big.Data()), 1);
  big.Last();
  EXPECT_EQ(*static_cast<int32_t*>(big.Data()), 200000);
}

namespace {

class BufferedFileStream : public ::testing::Test {
 protected:
  void SetUp() override {
    root = FTemp.Path();
  }
  std::u16string P(const std::string& name) const { return Utf8ToUtf16((root / name).string()); }

  TTempFolder FTemp{"kqclasses"};
  fs::path root;
};

}  // namespace

TEST_F(BufferedFileStream, ReadsAFileInPiecesUnchanged) {
  std::string content(100000, '\0');
  // Seven times the index alone repeats every 256 bytes, and a lost or doubled block of that size
  // would go unnoticed. The i / 251 part shifts the pattern.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(root / "big.bin", std::ios::binary) << content;

  TkqBufferedFileStream s(P("big.bin"), OS_OPEN_READ | OS_SHARE_DENY_WRITE, 64);
  EXPECT_EQ(s.GetSize(), 100000);
  std::string read;
  char piece[1000];
  int32_t n;
  while ((n = s.Read(piece, sizeof piece)) == 1000) read.append(piece, n);
  // The size is a multiple of 1000, so the loop ends on an empty read; a shorter last piece would
  // not be appended.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(read, content);
  EXPECT_EQ(s.Position(), 100000);

  EXPECT_EQ(s.Seek(-10, soFromEnd), 99990);
  EXPECT_EQ(s.Read(piece, 4), 4);
  EXPECT_EQ(std::string(piece, 4), content.substr(99990, 4));
  // The read moved the position from 99990 to 99994; five more leaves a single byte.
  EXPECT_EQ(s.Seek(5, soFromCurrent), 99999);
  EXPECT_EQ(s.Read(piece, 4), 1);
  // A target before the start returns -1 and puts the position at 0, not back where it was.
  EXPECT_EQ(s.Seek(-1, soFromBeginning), -1);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Read(piece, 3), 3);
  EXPECT_EQ(std::string(piece, 3), content.substr(0, 3));
}

TEST_F(BufferedFileStream, WritesStraightToTheFile) {
  {
    TkqBufferedFileStream s(P("out.txt"), fmCreate, 4);
    EXPECT_EQ(s.Write("line 1\r\n", 8), 8);
    EXPECT_EQ(s.Write("line 2\r\n", 8), 8);
    // Writes do not move the stream's position.
    EXPECT_EQ(s.Position(), 0);
    EXPECT_GE(s.Handle(), 0);
  }
  std::ifstream in(root / "out.txt", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "line 1\r\nline 2\r\n");

  TkqBufferedFileStream reader(P("out.txt"), OS_OPEN_READ | OS_SHARE_DENY_NONE, 1);
  // Writing to a stream opened for reading returns 0 and raises nothing.
  EXPECT_EQ(reader.Write("x", 1), 0);
}

TEST_F(BufferedFileStream, FailuresNameTheExpandedFile) {
  try {
    TkqBufferedFileStream s(P("none.txt"), OS_OPEN_READ, 4);
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), u"Cannot open file stream " + P("none.txt") + u": The system cannot find the file specified..");
  }
  try {
    // Creation fails with another exception class than opening, and the missing folder gives the
    // path error instead of the file error.
    TkqBufferedFileStream s(P("nofolder/x.txt"), fmCreate, 4);
    FAIL();
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), u"Cannot create file stream " + P("nofolder/x.txt") + u": The system cannot find the path specified..");
  }
}
