// The records a full-text search matched: a hit list of one bit per record
// number, with the searched columns and the search text kept beside it. The
// full-text index fills a result; the SQL layer, the table cursor and the
// accessors combine results and apply them to bookmark lists. Each result
// belongs to one accessor or statement and has no lock.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/CvxBitArray.h"

class TCvxBookmarkList;

// Column numbers (1-based) of a relation.
using TCvxColumnArray = std::vector<int16_t>;

class TCvxFulltextResult {
 public:
  // No columns, no search text, MaxRecordCount clear hits.
  explicit TCvxFulltextResult(int32_t MaxRecordCount);
  TCvxFulltextResult(const TCvxColumnArray& Columns, const std::u16string& SearchExpression,
                     int32_t MaxRecordCount);
  // The columns, the search text and a copy of the hits of Source.
  static std::unique_ptr<TCvxFulltextResult> CreateCopy(const TCvxFulltextResult& Source);
  std::unique_ptr<TCvxFulltextResult> Clone() const { return CreateCopy(*this); }
  TCvxFulltextResult(const TCvxFulltextResult&) = delete;
  TCvxFulltextResult& operator=(const TCvxFulltextResult&) = delete;

  TCvxColumnArray Columns() const { return FColumns; }
  const std::u16string& SearchExpression() const { return FSearchText; }
  int32_t MaxRecordCount() const { return FHitList->Length(); }
  void SetMaxRecordCount(int32_t Value) { FHitList->SetLength(Value); }
  const TCvxBitArray& HitList() const { return *FHitList; }

  // Marks no record / every record up to MaxRecordCount.
  void Clear() { FHitList->Clear(); }
  void Fill() { FHitList->Fill(); }
  // Marks RecordNo when it lies in 1..MaxRecordCount; answers 0. The
  // relevance is not kept.
  int32_t AppendReference(int32_t RecordNo, int8_t Relevance);
  // Unmarks RecordNo when it lies in 1..MaxRecordCount.
  void RemoveReference(int32_t RecordNo);
  bool IsIncluded(int32_t RecordNo) const;
  int8_t GetRelevance(int32_t /*Index*/) const { return 0; }

  // This result's hits combined with the other's, over the bytes both have.
  void AndFTResult(const TCvxFulltextResult& FulltextResult);
  void OrFTResult(const TCvxFulltextResult& FulltextResult);
  void OrNotFTResult(const TCvxFulltextResult& FulltextResult);
  void IntersectWithBitArray(const TCvxBitArray& BitArray);
  void CopyFromBitArray(const TCvxBitArray& BitArray);

  // Applies the hits to a bookmark list in ascending record order: Mode 1
  // makes the list the hits, 2 flips each hit, 3 deletes each hit, 6 deletes
  // every record that is no hit; other modes change nothing.
  void ApplyToBookmarks(TCvxBookmarkList& Bookmarks, int16_t Mode) const;

 private:
  bool InRange(int32_t RecordNo) const { return RecordNo >= 1 && RecordNo <= MaxRecordCount(); }

  TCvxColumnArray FColumns;
  std::u16string FSearchText;
  std::unique_ptr<TCvxBitArray> FHitList;
};
