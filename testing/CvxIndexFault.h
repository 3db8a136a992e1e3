// Test support: what is wrong with a base table's indexes, for tests that
// fail reads and writes and then check that every index still agrees with
// the records.
#pragma once
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/CvxIndexFile.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"

namespace cvxtest {

// What is wrong with the table's indexes under a read lock: each must hold
// one key per record, the key its record gives, and store that count. Empty
// when nothing is.
inline std::string IndexFault(TCvxBaseTable& T) {
  if (T.BeginRead(true) != 0) return "no read lock";
  std::string Fault;
  const int32_t Records = T.RecordCount();
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  auto Walked = std::make_unique<TCvxLongIndexInfo>();
  auto Made = std::make_unique<TCvxLongIndexInfo>();
  for (int16_t No = 0; No < T.IndexCount() && Fault.empty(); ++No) {
    const TCvxIndexNo IndexNo = static_cast<TCvxIndexNo>(No);
    if (!T.GetIndexFile(IndexNo)) continue;
    const std::string Index = "index " + std::to_string(No) + ": ";
    if (!CheckIndexOpen(T, IndexNo, true)) {
      Fault = Index + "does not open";
      break;
    }
    TCvxIndexFile& File = *T.GetIndexFile(IndexNo);
    if (File.ItemCount() != Records) {
      Fault = Index + "count " + std::to_string(File.ItemCount()) + " for " + std::to_string(Records) + " records";
      break;
    }
    std::vector<int> Keys(static_cast<size_t>(Records) + 1, 0);
    for (int16_t R = File.Erster_Index(Walked.get()); R == 0 && Fault.empty(); R = File.Naechster_Index(Walked.get())) {
      const int32_t RecNo = Walked->DateiVerweis;
      if (RecNo < 1 || RecNo > Records || ++Keys[static_cast<size_t>(RecNo)] > 1) {
        Fault = Index + "a key of record " + std::to_string(RecNo);
      } else if (T.ReadRecord(RecNo, Rec.data()) != 0) {
        Fault = Index + "record " + std::to_string(RecNo) + " unreadable";
      } else {
        const int16_t Size = CalcIndexInfo(T, Rec.data(), *File.IndexDef(), RecNo, *Made);
        if (Size < 0 || std::memcmp(Walked.get(), Made.get(), sizeof(int32_t) + static_cast<size_t>(Size)) != 0)
          Fault = Index + "the key of record " + std::to_string(RecNo) + " is not its record's";
      }
    }
    for (int32_t RecNo = 1; RecNo <= Records && Fault.empty(); ++RecNo)
      if (Keys[static_cast<size_t>(RecNo)] != 1) Fault = Index + "no key of record " + std::to_string(RecNo);
  }
  T.EndRead();
  return Fault;
}

}  // namespace cvxtest
