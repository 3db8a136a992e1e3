// TCvxRelation: storing the text of a Link or Relation column, which finds
// (or appends) the named records of the linked table through its index over
// the record-id specification.
#include <cstring>
#include <memory>

#include "engine/foundation/kqStrUtils.h"
#include "engine/tables/CvxRelation.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"

namespace {

constexpr TCvxIndexNo kPairIndexNo = 3;

TCvxAdlColumnDef& AdlColumn(TCvxRelation& Relation, int32_t FieldNo) {
  return dynamic_cast<TCvxAdlColumnDef&>(*Relation.GetColumnDef(FieldNo));
}

TCvxRelation* SessionRelation(const TCvxRelation& Owner, TCvxRltnIdx RltnIdx) {
  return RelationList.GetSessionRelation(static_cast<int16_t>(Owner.Services()->SessionHdl()), RltnIdx);
}

// Appends a record whose key columns of the record-id specification index
// hold Text; its record id, or a negative result.
int32_t AppendIdRecord(TCvxRelation& Linked, const std::u16string& Text, bool Preset) {
  uint8_t* Buffer = Linked.RecBuffer();
  auto Key = std::make_unique<TCvxLongIndexInfo>();
  const int16_t Keyed = StringToIndex(Linked, Linked.IdIndexNo(), Text, 1, u',', *Key);
  if (Keyed < 0) return Keyed;
  if (Preset) {
    const int16_t Init = Linked.InitRecord(Buffer, true);
    if (Init < 0) return Init;
  } else {
    std::memset(Buffer, 0, static_cast<size_t>(Linked.RecordSize()));
  }
  WriteIndexInfo(Linked, Linked.IdIndexNo(), *Key, Buffer);
  if (!Preset) {
    const int16_t Auto = Linked.SetAutoNum(Buffer);
    if (Auto < 0) return Auto;
  }
  int32_t RecordId = 0;
  Linked.GetRecordId(Buffer, RecordId);
  const int32_t RecNo = Linked.AppendRecord(Buffer, TCvxBlobDataList());
  return RecNo < 0 ? RecNo : RecordId;
}

// The id of the related record named by Item, appended when there is none.
int32_t RelatedRecordId(TCvxRelation& Related, const std::u16string& Item) {
  auto Key = std::make_unique<TCvxLongIndexInfo>();
  auto Found = std::make_unique<TCvxLongIndexInfo>();
  const int16_t Keyed = StringToIndex(Related, Related.IdIndexNo(), Item, 1, u',', *Key);
  if (Keyed < 0) return Keyed;
  constexpr int16_t kSameKey = 3;
  if (Related.FindSortInfo(Related.IdIndexNo(), *Key, *Found) == kSameKey)
    return Related.ReadRecordId(Found->DateiVerweis);
  return AppendIdRecord(Related, Item, false);
}

// Whether the link table's pair index already holds the pair in the record buffer.
bool PairExists(TCvxRelation& LinkTable, const TCvxSortDef& PairDef) {
  auto Key = std::make_unique<TCvxLongIndexInfo>();
  auto Found = std::make_unique<TCvxLongIndexInfo>();
  CalcIndexInfo(LinkTable, LinkTable.RecBuffer(), PairDef, 1, *Key);
  constexpr int16_t kSameKey = 3;
  return LinkTable.FindSortInfo(kPairIndexNo, *Key, *Found) == kSameKey;
}

// Appends the pair (OwnId, RelId) to the link table unless its pair index
// says it is there; false when the pair index cannot be opened.
int16_t AppendPair(TCvxRelation& LinkTable, int32_t OwnId, int32_t RelId, bool& Stop) {
  const TCvxSortDef* PairDef = nullptr;
  if (LinkTable.IndexCount() > kPairIndexNo) {
    if (!CheckIndexOpen(LinkTable, kPairIndexNo, true)) {
      Stop = true;
      return 0;
    }
    const TCvxSortDef* Def = LinkTable.GetIndexFile(kPairIndexNo)->IndexDef();
    if (Def->LevelCount >= 3 && Def->Items[1].FieldNo == 1 && Def->Items[2].FieldNo == 2) PairDef = Def;
  }
  uint8_t* Buffer = LinkTable.RecBuffer();
  std::memset(Buffer, 0, static_cast<size_t>(LinkTable.RecordSize()));
  TkqMemory::WriteInt32(Buffer, 0, OwnId);
  TkqMemory::WriteInt32(Buffer, 4, RelId);
  if (PairDef && PairExists(LinkTable, *PairDef)) return 0;
  const int32_t RecNo = LinkTable.AppendRecord(Buffer, TCvxBlobDataList());
  return RecNo < 0 ? static_cast<int16_t>(RecNo) : 0;
}

}  // namespace

int32_t TCvxRelation::SetLinkByText(uint8_t* Buffer, int32_t FieldNo, const std::u16string& Text) {
  TCvxAdlColumnDef& Col = AdlColumn(*this, FieldNo);
  TCvxRelation* Linked = Col.LinkedRltnIdx < 1 ? nullptr : SessionRelation(*this, Col.LinkedRltnIdx);
  if (!Linked) return FServices->SetLastError(88, TkqFormatArgs{Col.LinkedTable});
  if (Text.empty()) {
    SetLink(Buffer, FieldNo, 0, true);
    return 0;
  }
  int16_t MatchKind;
  int32_t RecordId = FindIdInfo(*Linked, Text, MatchKind);
  // No key at or after the text: the linked table gets a record of that name.
  if (RecordId == 0) RecordId = AppendIdRecord(*Linked, Text, true);
  SetLink(Buffer, FieldNo, RecordId, RecordId <= 0);
  return RecordId;
}

int16_t TCvxRelation::SetRelationByText(uint8_t* Buffer, int32_t FieldNo, const std::u16string& Text) {
  TCvxAdlColumnDef& Col = AdlColumn(*this, FieldNo);
  if (Col.LinkedRltnIdx == 0 || Col.RelatedRltnIdx == 0) return 0;
  TCvxRelation* LinkTable = SessionRelation(*this, Col.LinkedRltnIdx);
  TCvxRelation* Related = SessionRelation(*this, Col.RelatedRltnIdx);
  if (!LinkTable || !Related) return FServices->SetLastError(88, TkqFormatArgs{Col.LinkedTable});
  int32_t OwnId = 0;
  GetRecordId(Buffer, OwnId);
  std::u16string Item;
  int Pos = 1;
  while (ExtractListItem(Text, u'/', 0, Item, Pos) && !Item.empty()) {
    const int32_t RelId = RelatedRecordId(*Related, Item);
    if (RelId < 0) return static_cast<int16_t>(RelId);
    bool Stop = false;
    const int16_t Appended = AppendPair(*LinkTable, OwnId, RelId, Stop);
    if (Appended < 0) return Appended;
    if (Stop) break;
  }
  return 0;
}
