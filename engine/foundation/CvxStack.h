// The session's save stack: nested engine operations park copies of memory
// blocks and strings here and take them back in reverse order, or unwind to
// a position they marked. Owned by the session's services object; not
// thread-safe (one session, one thread at a time).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

// One parked block: a heap copy of the pushed bytes and the entry below.
struct TStackEntry {
  std::unique_ptr<uint8_t[]> VarMem;
  int32_t NBytes = 0;
  std::unique_ptr<TStackEntry> Next;
};

class TCvxStack {
 public:
  TCvxStack() = default;
  ~TCvxStack();
  TCvxStack(const TCvxStack&) = delete;
  TCvxStack& operator=(const TCvxStack&) = delete;

  // Pushes a copy of Size bytes at V.
  void Push(const void* V, int32_t Size);
  // Push a string as int32 length + characters (1 byte each for ANSI, 2 for UTF-16).
  void PushAnsiStr(const std::string& S);
  void PushStringW(const std::u16string& S);
  // Drops the top entry; nothing on an empty stack.
  void Pop();
  // Copies Size bytes of the top entry (no more than it holds) into V and drops it.
  void Pop(void* V, int32_t Size);
  // Rebuild a string pushed by PushAnsiStr / PushStringW and drop its entry;
  // an empty stack gives an empty string.
  void PopString(std::string& S);
  void PopString(std::u16string& S);
  // NBytes of the top entry, 0 when the stack is empty.
  int32_t StackGetTopSize() const;
  // The top entry as a mark for UnwindStack (nullptr for an empty stack).
  const TStackEntry* GetStackPosition() const { return UsStack.get(); }
  // Drops entries until the top is Position or the stack is empty.
  void UnwindStack(const TStackEntry* Position);

 private:
  void PushString(const void* Chars, int32_t Length, int32_t CharSize);
  // The characters of the top entry as pushed by PushString.
  const uint8_t* TopChars(int32_t CharSize, int32_t& Length) const;

  std::unique_ptr<TStackEntry> UsStack;
};
