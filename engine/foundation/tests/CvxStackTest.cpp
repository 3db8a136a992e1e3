/*
 * Checks a stack whose entries remember their own byte size and hold strings and raw blocks alike.
 * Values come back in reverse order, and a position taken earlier serves as a mark to unwind to; a
 * null position stands for the empty stack.
 */
#include "CvxStack.h"

#include <gtest/gtest.h>

TEST(CvxStack, StringsComeBackWithTheirSize) {
  TCvxStack S;
  S.PushStringW(u"ab");
  // Two characters of 2 bytes and 4 bytes on top; the ANSI string below takes 3 + 4 = 7.
  EXPECT_EQ(S.StackGetTopSize(), 8);
  S.PushAnsiStr("xyz");
  EXPECT_EQ(S.StackGetTopSize(), 7);
  std::string A;
  S.PopString(A);
  EXPECT_EQ(A, "xyz");
  std::u16string W;
  S.PopString(W);
  EXPECT_EQ(W, u"ab");
  EXPECT_EQ(S.GetStackPosition(), nullptr);
  S.PushStringW(u"");
  EXPECT_EQ(S.StackGetTopSize(), 4);
  S.PopString(W);
  EXPECT_EQ(W, u"");
}

TEST(CvxStack, BlocksPopInReverseOrder) {
  TCvxStack S;
  const int32_t A = 0x11223344;
  const int16_t B = 0x5566;
  S.Push(&A, 4);
  S.Push(&B, 2);
  int16_t B2 = 0;
  S.Pop(&B2, 2);
  EXPECT_EQ(B2, B);
  int32_t A2 = 0;
  S.Pop(&A2, 8);  // asks for more than the entry holds: only its 4 bytes come back
  EXPECT_EQ(A2, A);
  S.Pop(&A2, 4);  // empty stack: nothing happens
  EXPECT_EQ(A2, A);
}

TEST(CvxStack, UnwindDropsExactlyTheEntriesAboveTheMark) {
  TCvxStack S;
  const char x = 'x';
  S.Push(&x, 1);
  const TStackEntry* Mark = S.GetStackPosition();
  S.PushAnsiStr("1");
  S.PushAnsiStr("22");
  S.PushStringW(u"333");
  S.UnwindStack(Mark);
  EXPECT_EQ(S.GetStackPosition(), Mark);
  EXPECT_EQ(S.StackGetTopSize(), 1);
  // A null mark empties the stack.
  S.UnwindStack(nullptr);
  EXPECT_EQ(S.StackGetTopSize(), 0);
}
