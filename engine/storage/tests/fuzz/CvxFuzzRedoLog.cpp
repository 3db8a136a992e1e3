// libFuzzer entry of the redo-log target.
#include "engine/storage/tests/CvxStorageFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) { return cvxfuzz::FuzzRedoLog(Data, Size); }
