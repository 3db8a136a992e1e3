// The index operations of TCvxRelation that rest on the index machinery
// (key building, index opening, index lookups). Until that machinery is in
// place they answer the internal error.
#include "engine/tables/CvxRelation.h"

namespace {
[[noreturn]] void NoIndexMachinery() { RaiseEngineError(CVX_INTERNAL_EXCEPTION, std::u16string()); }
}  // namespace

std::u16string TCvxRelation::CalcIndexFileName(const std::u16string&) { NoIndexMachinery(); }

TCvxLongIndexInfo* TCvxRelation::GetIndexWorkInfo(TCvxSortNo, int32_t) { NoIndexMachinery(); }

int16_t TCvxRelation::FindFirstIndexInfo(TCvxIndexNo, TCvxLongIndexInfo&) { NoIndexMachinery(); }

int16_t TCvxRelation::FindSortInfo(TCvxSortNo, const TCvxLongIndexInfo&, TCvxLongIndexInfo&) { NoIndexMachinery(); }

int16_t TCvxRelation::FindNextIndexInfo(TCvxIndexNo, TCvxLongIndexInfo&) { NoIndexMachinery(); }

int16_t TCvxRelation::FindLastIndexInfo(TCvxIndexNo, TCvxLongIndexInfo&) { NoIndexMachinery(); }

int16_t TCvxRelation::FindPrevIndexInfo(TCvxIndexNo, TCvxLongIndexInfo&) { NoIndexMachinery(); }

TCvxSortNo TCvxRelation::FindIndex(const TCvxSortDef&, TCvxIndexFindOptions, bool&) { NoIndexMachinery(); }
