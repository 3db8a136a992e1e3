/*
 * Implements the set operations on a search's hits and turns the resulting set into bookmark
 * changes. Record numbers count from 1 and bits from 0, so record N is kept at bit N - 1, and the
 * calls for a single record check the range before touching a bit. The combining calls change this
 * result in place and leave the other operand as it is. ApplyToBookmarks only reads the hits, so
 * one result can be applied to several lists.
 */
#include "CvxFulltextResult.h"

#include "engine/foundation/CvxBookmarkList.h"

TCvxFulltextResult::TCvxFulltextResult(int32_t MaxRecordCount)
    : FHitList(std::make_unique<TCvxBitArray>(MaxRecordCount, false)) {}

TCvxFulltextResult::TCvxFulltextResult(const TCvxColumnArray& Columns, const std::u16string& SearchExpression,
                                       int32_t MaxRecordCount)
    : FColumns(Columns), FSearchText(SearchExpression),
      FHitList(std::make_unique<TCvxBitArray>(MaxRecordCount, false)) {}

std::unique_ptr<TCvxFulltextResult> TCvxFulltextResult::CreateCopy(const TCvxFulltextResult& Source) {
  auto Copy = std::make_unique<TCvxFulltextResult>(Source.FColumns, Source.FSearchText, 0);
  // The clone brings its own length, so the list made with length 0 above is only a placeholder
  // and MaxRecordCount follows Source.
  Copy->FHitList = Source.FHitList->Clone();
  return Copy;
}

int32_t TCvxFulltextResult::AppendReference(int32_t RecordNo, int8_t /*Relevance*/) {
  if (InRange(RecordNo)) FHitList->SetBit(RecordNo - 1);
  return 0;
}

void TCvxFulltextResult::RemoveReference(int32_t RecordNo) {
  if (InRange(RecordNo)) FHitList->ResetBit(RecordNo - 1);
}

// A shortened hit list may still hold bits beyond its length; they do not count.
bool TCvxFulltextResult::IsIncluded(int32_t RecordNo) const {
  return InRange(RecordNo) && FHitList->TestBit(RecordNo - 1);
}

void TCvxFulltextResult::AndFTResult(const TCvxFulltextResult& FulltextResult) {
  TCvxBitArray::AndBitArray(*FHitList, *FulltextResult.FHitList);
}

void TCvxFulltextResult::OrFTResult(const TCvxFulltextResult& FulltextResult) {
  TCvxBitArray::OrBitArray(*FHitList, *FulltextResult.FHitList);
}

void TCvxFulltextResult::OrNotFTResult(const TCvxFulltextResult& FulltextResult) {
  TCvxBitArray::OrNotBitArray(*FHitList, *FulltextResult.FHitList);
}

void TCvxFulltextResult::IntersectWithBitArray(const TCvxBitArray& BitArray) {
  TCvxBitArray::AndBitArray(*FHitList, BitArray);
}

void TCvxFulltextResult::CopyFromBitArray(const TCvxBitArray& BitArray) {
  TCvxBitArray::AssignBitArray(*FHitList, BitArray);
}

void TCvxFulltextResult::ApplyToBookmarks(TCvxBookmarkList& Bookmarks, int16_t Mode) const {
  if (Mode == 1) Bookmarks.Clear();
  const int32_t Count = MaxRecordCount();
  for (int32_t RecNo = 1; RecNo <= Count; ++RecNo) {
    // With Count 3 and hits 1 and 3, mode 2 flips bookmarks 1 and 3, while mode 6 deletes only 2;
    // records above Count are not visited.
    const bool Hit = IsIncluded(RecNo);
    if (Hit && Mode == 1)
      Bookmarks.Append(RecNo);
    else if (Hit && Mode == 2)
      Bookmarks.Flip(RecNo);
    else if (Hit && Mode == 3)
      Bookmarks.Delete(RecNo);
    else if (!Hit && Mode == 6)
      Bookmarks.Delete(RecNo);
  }
}
