/*
 * Holds the parked blocks as a chain of owning entries, each owning the one below it, with UsStack
 * at the top. Strings go through the same Push as raw blocks, with a 4-byte length in front. Pops
 * must mirror the pushes in order and kind, since an entry does not record what it holds.
 */
#include "CvxStack.h"

#include <algorithm>
#include <cstring>

TCvxStack::~TCvxStack() {
  // Iteratively, so that a deep stack does not recurse through its entries.
  while (UsStack) Pop();
}

void TCvxStack::Push(const void* V, int32_t Size) {
  auto Entry = std::make_unique<TStackEntry>();
  // A negative size counts as 0, and an empty block still makes an entry, so every push has its
  // pop.
  Entry->NBytes = std::max<int32_t>(Size, 0);
  Entry->VarMem = std::make_unique<uint8_t[]>(Entry->NBytes);
  if (Entry->NBytes > 0) std::memcpy(Entry->VarMem.get(), V, Entry->NBytes);
  Entry->Next = std::move(UsStack);
  UsStack = std::move(Entry);
}

void TCvxStack::PushString(const void* Chars, int32_t Length, int32_t CharSize) {
  const int32_t Bytes = Length * CharSize;
  auto Buffer = std::make_unique<uint8_t[]>(4 + Bytes);
  std::memcpy(Buffer.get(), &Length, 4);
  if (Bytes > 0) std::memcpy(Buffer.get() + 4, Chars, Bytes);
  Push(Buffer.get(), 4 + Bytes);
}

void TCvxStack::PushAnsiStr(const std::string& S) { PushString(S.data(), static_cast<int32_t>(S.size()), 1); }

void TCvxStack::PushStringW(const std::u16string& S) { PushString(S.data(), static_cast<int32_t>(S.size()), 2); }

void TCvxStack::Pop() {
  if (!UsStack) return;
  // Detaches the lower entries first, so that only the top one is freed.
  std::unique_ptr<TStackEntry> Below = std::move(UsStack->Next);
  UsStack = std::move(Below);
}

void TCvxStack::Pop(void* V, int32_t Size) {
  if (!UsStack) return;
  // An entry is dropped whole even when Size is smaller; bytes of V beyond the entry's stay as
  // they were.
  const int32_t Count = std::min(Size, UsStack->NBytes);
  if (Count > 0) std::memcpy(V, UsStack->VarMem.get(), Count);
  Pop();
}

const uint8_t* TCvxStack::TopChars(int32_t CharSize, int32_t& Length) const {
  Length = 0;
  if (!UsStack || UsStack->NBytes < 4) return nullptr;
  // Taken from the entry's byte count, not from the stored length: 10 bytes give 6 ANSI or 3
  // UTF-16 characters. The returned pointer lasts only until the entry is popped.
  Length = (UsStack->NBytes - 4) / CharSize;
  return UsStack->VarMem.get() + 4;
}

void TCvxStack::PopString(std::string& S) {
  int32_t Length;
  const uint8_t* Chars = TopChars(1, Length);
  if (Chars)
    S.assign(reinterpret_cast<const char*>(Chars), Length);
  else
    S.clear();
  Pop();
}

void TCvxStack::PopString(std::u16string& S) {
  int32_t Length;
  const uint8_t* Chars = TopChars(2, Length);
  S.resize(Chars ? Length : 0);
  if (!S.empty()) std::memcpy(S.data(), Chars, S.size() * 2);
  Pop();
}

int32_t TCvxStack::StackGetTopSize() const { return UsStack ? UsStack->NBytes : 0; }

// Position is compared by address only and stays on the stack; nullptr empties the stack.
void TCvxStack::UnwindStack(const TStackEntry* Position) {
  while (UsStack && UsStack.get() != Position) Pop();
}
