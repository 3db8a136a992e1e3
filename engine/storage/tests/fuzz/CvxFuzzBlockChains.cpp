// libFuzzer entry of the memo and blob block-chain target.
#include "engine/storage/tests/CvxStorageFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) { return cvxfuzz::FuzzBlockChains(Data, Size); }
