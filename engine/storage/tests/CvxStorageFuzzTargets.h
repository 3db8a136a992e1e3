// Fuzz targets of two storage readers: the memo and blob block chains, and
// the redo log that recovery and rollback read. Each takes one input as a
// selector byte and the bytes of a file, opens that file and reads all it
// can; a damaged file must give an error code, never a crash, a hang or a
// read out of bounds (the sanitizer build checks the last). Plain functions
// on a process-wide scratch folder, so libFuzzer (tests/fuzz/) and
// the tests (CvxStorageFuzzTest.cpp, over the reproducers and a seeded
// mutation pass) call the same code. Not for concurrent use.
#pragma once
#include <cstddef>
#include <cstdint>

namespace cvxfuzz {

// Selector bit 0: a blob file (else a memo file), bits 1..: the piece size.
// Every value the file's header and first blocks lead to is read whole and
// in pieces (which must agree), its length taken, the block list and the
// free list walked, and a new value written and read back.
int FuzzBlockChains(const uint8_t* Data, size_t Size);

// Selector bit 0: a log of an enciphered table, bits 1..: the record size.
// The log is opened (an incomplete last entry cut off) and read back entry
// by entry to its start, as a rollback reads it.
int FuzzRedoLog(const uint8_t* Data, size_t Size);

}  // namespace cvxfuzz
