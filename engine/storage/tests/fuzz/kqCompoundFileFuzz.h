// The fuzz target for reading single-file containers (libFuzzer's entry
// LLVMFuzzerTestOneInput, in kqCompoundFileFuzz.cpp) and what it does with
// each input, which the storage tests also run on damaged containers and
// on the target's reproducers. Any thread, one container at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Everything a user does with a container: its folders walked and every
// file read, a file written, one deleted, the integrity check. Each step
// may fail with an engine error; none may crash, hang or take memory
// beyond a bound. Files: where the container lives (nil: the operating
// system's files); the tests pass one whose syncs only count.
class TkqFileSystem;
void UseCompoundFile(const std::u16string& FileName, TkqFileSystem* Files = nullptr);

// Writes Data as a container file (no journal beside it) and uses it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);
