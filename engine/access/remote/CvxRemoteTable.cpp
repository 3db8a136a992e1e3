// The remote session's table (cursor) requests, the blob transfers in
// chunks and the statement requests. Table and statement handles go to the
// server as its own index, the low byte of the client's handle.
#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/access/remote/CvxRemoteSession.h"
#include "engine/foundation/kqMemory.h"

using namespace CvxFlatApi;

namespace {

void ReadText(TCvxFormatter& F, TCvxChar* Buffer, int32_t MaxLen) {
  if (Buffer && MaxLen >= 0)
    F.ReadLPWideString(Buffer, MaxLen);
  else
    F.ReadWideString();
}

int64_t TextBytes(int32_t MaxLen) { return 2 * static_cast<int64_t>(std::max(MaxLen, 0)); }

// 2-byte column or 4-byte record numbers as one data field.
std::vector<uint8_t> Int16Image(const int16_t* Values, int32_t Count) {
  std::vector<uint8_t> Image(2 * static_cast<size_t>(std::max(Count, 0)));
  for (int32_t i = 0; Values && i < Count; ++i) TkqMemory::WriteInt16(Image.data(), 2 * i, Values[i]);
  return Image;
}

std::vector<uint8_t> Int32Image(const int32_t* Values, int32_t Count) {
  std::vector<uint8_t> Image(4 * static_cast<size_t>(std::max(Count, 0)));
  for (int32_t i = 0; Values && i < Count; ++i) TkqMemory::WriteInt32(Image.data(), 4 * i, Values[i]);
  return Image;
}

int16_t Saturated16(int32_t Value) {
  return static_cast<int16_t>(
      std::clamp<int32_t>(Value, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
}

}  // namespace

#define CVX_T F.WriteInt16(ServerTableHdl(TableHdl))

int16_t TCvxRemoteSession::TableText(int16_t Code, int16_t TableHdl, const TCvxChar* Text) {
  return Call16(Code, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteZTWideString(Text);
  });
}

int16_t TCvxRemoteSession::CvxTableCreate(int16_t RltnHdl, const TCvxChar* Name) noexcept {
  return Call<int16_t>(
      CvxRq::TableCreate,
      [&](TCvxFormatter& F) {
        F.WriteInt16(ServerRltnHdl(RltnHdl));
        F.WriteZTWideString(Name);
      },
      [&](TCvxFormatter& F) { return LocalTableHdl(F.ReadInt16()); });
}

int16_t TCvxRemoteSession::CvxTableDelete(int16_t TableHdl) noexcept {
  return CvxGenericInt16(CvxRq::TableDelete, TableHdl);
}

int32_t TCvxRemoteSession::CvxTableFindLinkedRecordId(int16_t TableHdl, int16_t FieldNo, const TCvxChar* IdInfo,
                                                      int16_t* MatchKind) noexcept {
  return Call<int32_t>(
      CvxRq::TableFindLinkedRecordId,
      [&](TCvxFormatter& F) {
        CVX_T;
        F.WriteInt16(FieldNo);
        F.WriteZTWideString(IdInfo);
      },
      [&](TCvxFormatter& F) {
        const int32_t r = F.ReadInt32();
        const int16_t Kind = F.ReadInt16();
        if (MatchKind) *MatchKind = Kind;
        return r;
      });
}

int16_t TCvxRemoteSession::CvxTableGetAccess(int16_t TableHdl, TCvxChar* AccessName, int16_t TextLen) noexcept {
  return Call<int16_t>(
      CvxRq::TableGetAccess, [&](TCvxFormatter& F) { CVX_T; },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        ReadText(F, AccessName, TextLen);
        return r;
      });
}

int16_t TCvxRemoteSession::CvxTableGetAccessIndex(int16_t TableHdl) noexcept {
  return CvxGenericInt16(CvxRq::TableGetAccessIndex, TableHdl);
}

int16_t TCvxRemoteSession::CvxTableGetNumFields(int16_t TableHdl) noexcept {
  return CvxGenericInt16(CvxRq::TableGetNumFields, TableHdl);
}

int32_t TCvxRemoteSession::CvxTableMoveBy(int16_t TableHdl, int32_t Delta) noexcept {
  return Call32(CvxRq::TableMoveBy, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt32(Delta);
  });
}

int32_t TCvxRemoteSession::CvxTableMark(int16_t TableHdl, const TCvxChar* Expression, int16_t Mode) noexcept {
  return Call32(CvxRq::TableMark, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteZTWideString(Expression);
    F.WriteInt16(Mode);
  });
}

int32_t TCvxRemoteSession::CvxTableSetRecNo(int16_t TableHdl, int32_t RecNo) noexcept {
  return Call32(CvxRq::TableSetRecNo, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt32(RecNo);
  });
}

int16_t TCvxRemoteSession::CvxTableGetFieldSpec(int16_t TableHdl, int16_t Index, TCvxFieldSpec* S) noexcept {
  if (!S) return kBufferTooSmall;
  return Call<int16_t>(
      CvxRq::TableGetFieldSpec,
      [&](TCvxFormatter& F) {
        CVX_T;
        F.WriteInt16(Index);
      },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        if (r < 0) return r;
        S->No = F.ReadInt16();
        F.ReadZTWideString(S->Name, 40);
        S->Options = F.ReadByte();
        F.ReadZTWideString(S->RangeOrFormula, 255);
        F.ReadZTWideString(S->SelectOrLink, 2000);
        S->FldType = F.ReadInt16();
        S->Param = F.ReadInt32();
        S->InternalPosition = F.ReadInt16();
        S->InternalSize = F.ReadInt16();
        return r;
      });
}

int16_t TCvxRemoteSession::CvxTableAppendWithIDInfo(int16_t TableHdl, const TCvxChar* IdInfo) noexcept {
  return TableText(CvxRq::TableAppendWithIDInfo, TableHdl, IdInfo);
}

int16_t TCvxRemoteSession::CvxTableAppendLinked(int16_t LinkedHdl, int16_t PrimaryHdl) noexcept {
  return Call16(CvxRq::TableAppendLinked, [&](TCvxFormatter& F) {
    F.WriteInt16(ServerTableHdl(LinkedHdl));
    F.WriteInt16(ServerTableHdl(PrimaryHdl));
  });
}

int16_t TCvxRemoteSession::CvxTableBatchMove(int16_t TableHdl, int16_t SourceTableHdl, const TCvxChar* Selection,
                                             const std::vector<int16_t>& Columns, int16_t Mode,
                                             uint16_t Transaction) noexcept {
  const std::vector<uint8_t> Image = Int16Image(Columns.data(), static_cast<int32_t>(Columns.size()));
  return Call16(CvxRq::TableBatchMove, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt16(ServerTableHdl(SourceTableHdl));
    F.WriteZTWideString(Selection);
    F.WriteInt32(static_cast<int32_t>(Columns.size()));
    F.WriteLPData(Image.data(), static_cast<int32_t>(Image.size()));
    F.WriteInt16(Mode);
    F.WriteWord(Transaction);
  });
}

int16_t TCvxRemoteSession::CvxTableRecalc(int16_t TableHdl) noexcept {
  return CvxGenericInt16(CvxRq::TableRecalc, TableHdl);
}

int16_t TCvxRemoteSession::CvxTableClearRange(int16_t TableHdl) noexcept {
  return CvxGenericInt16(CvxRq::TableClearRange, TableHdl);
}

int16_t TCvxRemoteSession::CvxTableClone(int16_t TableHdl) noexcept {
  return Call<int16_t>(
      CvxRq::TableClone, [&](TCvxFormatter& F) { CVX_T; },
      [&](TCvxFormatter& F) { return LocalTableHdl(F.ReadInt16()); });
}

int16_t TCvxRemoteSession::CvxTableCompareBookmarks(int16_t TableHdl, const TCvxChar* IndexName, int32_t Bookmark1,
                                                    int32_t Bookmark2) noexcept {
  return Call16(CvxRq::TableCompareBookmarks, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteZTWideString(IndexName);
    F.WriteInt32(Bookmark1);
    F.WriteInt32(Bookmark2);
  });
}

int16_t TCvxRemoteSession::CvxTableSetMarks(int16_t TableHdl, const int32_t* Marks, int32_t MarkCount) noexcept {
  const int32_t Count = Marks ? std::max(MarkCount, 0) : 0;
  const std::vector<uint8_t> Image = Int32Image(Marks, Count);
  return Call16(CvxRq::TableSetMarks, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteLPData(Image.data(), static_cast<int32_t>(Image.size()));
    F.WriteInt32(Count);
  });
}

int16_t TCvxRemoteSession::CvxTableSetRange(int16_t TableHdl, const uint8_t* RangeLower, const uint8_t* RangeUpper,
                                            int32_t BufferSize, int16_t FieldCountStart,
                                            int16_t FieldCountEnd) noexcept {
  const int32_t Size = std::max(BufferSize, 0);
  return Call16(CvxRq::TableSetRange, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt32(BufferSize);
    F.WriteLPData(RangeLower, RangeLower ? Size : 0);
    F.WriteLPData(RangeUpper, RangeUpper ? Size : 0);
    F.WriteInt16(FieldCountStart);
    F.WriteInt16(FieldCountEnd);
  });
}

// The whole text, whatever its length: a text cut off or left out would
// store something else than the caller gave.
int16_t TCvxRemoteSession::CvxTableSetWideBlob(int16_t TableHdl, int16_t FieldNo, const std::u16string& Text) noexcept {
  if (Text.size() > static_cast<size_t>(OS_PIPE_MAX_MESSAGE / 2)) return kBufferTooSmall;
  return Call16(CvxRq::TableSetWideBlob, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt16(FieldNo);
    F.WriteLPData(Text.data(), static_cast<int32_t>(2 * Text.size()));
  });
}

int16_t TCvxRemoteSession::CvxTableSetWordFilter(int16_t TableHdl, const TCvxChar* FulltextIndexName,
                                                 const TCvxChar* Words, int16_t Mode) noexcept {
  return Call16(CvxRq::TableSetWordFilter, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteZTWideString(FulltextIndexName);
    F.WriteZTWideString(Words);
    F.WriteInt16(Mode);
  });
}

// The request's data field holds the room the caller has (Int32 MaxCount);
// the reply's the record numbers, at most that many.
int32_t TCvxRemoteSession::CvxTableGetMarks(int16_t TableHdl, int32_t* Marks, int32_t MaxCount) noexcept {
  const int32_t Room = Marks ? std::max(MaxCount, 0) : 0;
  const std::vector<uint8_t> Request = Int32Image(&Room, 1);
  Reserve(4 * static_cast<int64_t>(Room));
  return Call<int32_t>(
      CvxRq::TableGetMarks,
      [&](TCvxFormatter& F) {
        CVX_T;
        F.WriteLPData(Request.data(), 4);
      },
      [&](TCvxFormatter& F) {
        const int32_t r = F.ReadInt32();
        if (r < 0) return r;
        std::vector<uint8_t> Image(4 * static_cast<size_t>(Room));
        const int32_t Got = F.ReadLPData(Image.data(), static_cast<int32_t>(Image.size()));
        for (int32_t i = 0; i < Got / 4; ++i) Marks[i] = TkqMemory::ReadInt32(Image.data(), 4 * i);
        return r;
      });
}

int16_t TCvxRemoteSession::CvxTableGetMaxStrLen(int16_t TableHdl, uint16_t Field) noexcept {
  return Call16(CvxRq::TableGetMaxStrLen, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteWord(Field);
  });
}

// The time-out field has 16 bits: a longer wait is sent as the longest one
// it holds, never as a wrapped-around number.
int16_t TCvxRemoteSession::CvxTableLock(int16_t TableHdl, int16_t LockType, int32_t TimeOut) noexcept {
  return Call16(CvxRq::TableLock, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt16(LockType);
    F.WriteInt16(Saturated16(TimeOut));
  });
}

int32_t TCvxRemoteSession::CvxTableGotoAutoNo(int16_t TableHdl, int32_t AutoNo) noexcept {
  return Call32(CvxRq::TableGotoAutoNo, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt32(AutoNo);
  });
}

int32_t TCvxRemoteSession::CvxTableGotoMark(int16_t TableHdl, int32_t Delta, TCvxBool Restart) noexcept {
  return Call32(CvxRq::TableGotoMark, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt32(Delta);
    F.WriteInt16(Restart);
  });
}

int32_t TCvxRemoteSession::CvxTableExportToCvx(int16_t TableHdl, const TCvxChar* PathName, const int16_t* TargetColumns,
                                               int16_t TargetCount, const TCvxChar* Condition) noexcept {
  const int32_t Count = TargetColumns ? std::max<int16_t>(TargetCount, 0) : 0;
  const std::vector<uint8_t> Image = Int16Image(TargetColumns, Count);
  return Call32(CvxRq::TableExportToCvx, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteZTWideString(PathName);
    F.WriteInt32(Count);
    F.WriteLPData(Image.data(), static_cast<int32_t>(Image.size()));
    F.WriteZTWideString(Condition);
  });
}

int16_t TCvxRemoteSession::CvxTableGetFieldName(int16_t TableHdl, int16_t FieldNo, TCvxChar* Name,
                                                int16_t MaxLen) noexcept {
  Reserve(TextBytes(MaxLen));
  return Call<int16_t>(
      CvxRq::TableGetFieldName,
      [&](TCvxFormatter& F) {
        CVX_T;
        F.WriteInt16(FieldNo);
        F.WriteInt16(MaxLen);
      },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        if (Name && MaxLen >= 0)
          F.ReadZTWideString(Name, MaxLen);
        else
          F.GetPWideChar();
        return r;
      });
}

int16_t TCvxRemoteSession::CvxTableGetBaseField(int16_t TableHdl, int16_t FieldNo, TCvxChar* TableName,
                                                int16_t TableNameMaxLen, TCvxChar* ColumnName,
                                                int16_t ColumnNameMaxLen) noexcept {
  Reserve(TextBytes(TableNameMaxLen) + TextBytes(ColumnNameMaxLen));
  return Call<int16_t>(
      CvxRq::TableGetBaseField,
      [&](TCvxFormatter& F) {
        CVX_T;
        F.WriteInt16(FieldNo);
        F.WriteInt16(TableNameMaxLen);
        F.WriteInt16(ColumnNameMaxLen);
      },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        ReadText(F, TableName, TableNameMaxLen);
        ReadText(F, ColumnName, ColumnNameMaxLen);
        return r;
      });
}

int16_t TCvxRemoteSession::CvxTableDeleteMarkedRecs(int16_t TableHdl, TCvxBool Transaction) noexcept {
  return Call16(CvxRq::TableDeleteMarkedRecs, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteWord(Transaction ? 1 : 0);
  });
}

int16_t TCvxRemoteSession::CvxTableSetAccess(int16_t TableHdl, const TCvxChar* Name, int16_t SwitchMarks) noexcept {
  return Call16(CvxRq::TableSetAccess, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteZTWideString(Name);
    F.WriteInt16(SwitchMarks);
  });
}

int32_t TCvxRemoteSession::CvxTableGetWideBlob(int16_t TableHdl, int16_t FieldNo, void* Text, int32_t MaxLen) noexcept {
  // The reply holds the result alone; the text follows in messages of its own.
  const int32_t r = Call<int32_t>(
      CvxRq::TableGetWideBlob,
      [&](TCvxFormatter& F) {
        CVX_T;
        F.WriteInt16(FieldNo);
        F.WriteInt32(MaxLen);
      },
      [](TCvxFormatter& F) { return F.ReadInt32(); }, 4);
  if (r < 0) return r;
  uint8_t Discarded[4];
  if (const int32_t Got = ReceiveRaw(Discarded, 4); Got < 0) return Got;
  if (const int32_t Got = ReceiveRaw(Text, Text ? std::max(MaxLen, 0) : 0); Got < 0) return Got;
  return r;
}

// The reply's relation handle is the server's: it is re-coded for the
// client like every relation handle in a reply.
int16_t TCvxRemoteSession::CvxTableGetRltnHdl(int16_t TableHdl) noexcept {
  return Call<int16_t>(
      CvxRq::TableGetRltnHdl, [&](TCvxFormatter& F) { CVX_T; },
      [&](TCvxFormatter& F) { return LocalRltnHdl(F.ReadInt16()); });
}

int16_t TCvxRemoteSession::CvxTableGetIdInfo(int16_t TableHdl, TCvxChar* IdInfo, int16_t AMaxLen) noexcept {
  Reserve(TextBytes(AMaxLen));
  return Call<int16_t>(
      CvxRq::TableGetIdInfo,
      [&](TCvxFormatter& F) {
        CVX_T;
        F.WriteInt16(AMaxLen);
      },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        ReadText(F, IdInfo, AMaxLen);
        return r;
      });
}

int32_t TCvxRemoteSession::CvxTableGetAutoNo(int16_t TableHdl) noexcept {
  return CvxGenericInt32(CvxRq::TableGetAutoNo, TableHdl);
}

int16_t TCvxRemoteSession::CvxTableCheckReplacement(int16_t TableHdl, const TCvxChar* Replacement) noexcept {
  return TableText(CvxRq::TableCheckReplacement, TableHdl, Replacement);
}

int32_t TCvxRemoteSession::CvxTableReplace(int16_t TableHdl, const TCvxChar* Selection, const TCvxChar* Replacement,
                                           TCvxBool Transaction) noexcept {
  return Call32(CvxRq::TableReplace, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteZTWideString(Selection);
    F.WriteZTWideString(Replacement);
    F.WriteInt16(Transaction);
  });
}

int32_t TCvxRemoteSession::CvxTableGetNumMarks(int16_t TableHdl) noexcept {
  return CvxGenericInt32(CvxRq::TableGetNumMarks, TableHdl);
}

int32_t TCvxRemoteSession::CvxTableLocateRec1(int16_t TableHdl, const TCvxChar* IndexName, const TCvxChar* IndexStr,
                                              int16_t IndexItemCount, int16_t* ExactMatch) noexcept {
  return Call<int32_t>(
      CvxRq::TableLocateRec1,
      [&](TCvxFormatter& F) {
        CVX_T;
        F.WriteZTWideString(IndexName);
        F.WriteZTWideString(IndexStr);
        F.WriteInt16(IndexItemCount);
      },
      [&](TCvxFormatter& F) {
        const int32_t r = F.ReadInt32();
        const int16_t Exact = F.ReadInt16();
        if (ExactMatch) *ExactMatch = Exact;
        return r;
      });
}

int32_t TCvxRemoteSession::CvxTableLocateRec2(int16_t TableHdl, const TCvxChar* IndexName, const uint8_t* RecordBuffer,
                                              int16_t IndexItemCount, TCvxBool* ExactMatch) noexcept {
  const int16_t Size = CvxGenericInt16(CvxRq::TableGetRecordSize, TableHdl);
  if (Size < 0) return Size;
  return Call<int32_t>(
      CvxRq::TableLocateRec2,
      [&](TCvxFormatter& F) {
        CVX_T;
        F.WriteZTWideString(IndexName);
        F.WriteInt32(Size);
        F.WriteLPData(RecordBuffer, RecordBuffer ? Size : 0);
        F.WriteInt16(IndexItemCount);
        F.WriteBool(ExactMatch && *ExactMatch);
      },
      [&](TCvxFormatter& F) {
        const int32_t r = F.ReadInt32();
        const bool Exact = F.ReadBool();
        if (ExactMatch) *ExactMatch = Exact ? 1 : 0;
        return r;
      });
}

int16_t TCvxRemoteSession::CvxTableGetUsage(int16_t TableHdl, TCvxTableUsage* TableUsage) noexcept {
  if (!TableUsage) return kBufferTooSmall;
  Reserve(sizeof(TCvxTableUsage) + 8);
  return Call<int16_t>(
      CvxRq::TableGetUsage, [&](TCvxFormatter& F) { CVX_T; },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        if (r < 0) return r;
        const int32_t Size = std::clamp<int32_t>(F.ReadInt32(), 0, sizeof(TCvxTableUsage));
        std::vector<uint8_t> Image(sizeof(TCvxTableUsage));
        CvxRemoteImage::Decode(Image.data(), F.ReadLPData(Image.data(), Size), *TableUsage);
        return r;
      });
}

int16_t TCvxRemoteSession::CvxTableToggleMark(int16_t TableHdl) noexcept {
  return CvxGenericInt16(CvxRq::TableToggleMark, TableHdl);
}

int16_t TCvxRemoteSession::CvxTableUnlock(int16_t TableHdl, int16_t LockType) noexcept {
  return Call16(CvxRq::TableUnlock, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt16(LockType);
  });
}

int16_t TCvxRemoteSession::CvxTableUnmark(int16_t TableHdl) noexcept {
  return CvxGenericInt16(CvxRq::TableUnmark, TableHdl);
}

int16_t TCvxRemoteSession::CvxTableGetRltnName(int16_t TableHdl, TCvxChar* RltnName, int16_t MaxLen,
                                               TCvxBool FullName) noexcept {
  Reserve(TextBytes(MaxLen));
  return Call<int16_t>(
      CvxRq::TableGetRltnName,
      [&](TCvxFormatter& F) {
        CVX_T;
        F.WriteInt16(MaxLen);
        F.WriteWord(FullName);
      },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        ReadText(F, RltnName, MaxLen);
        return r;
      });
}

int16_t TCvxRemoteSession::CvxTableIsMarked(int16_t TableHdl, int32_t RecNo) noexcept {
  return Call16(CvxRq::TableIsMarked, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt32(RecNo);
  });
}

int16_t TCvxRemoteSession::CvxTableGetFieldNo(int16_t TableHdl, const TCvxChar* Name) noexcept {
  return TableText(CvxRq::TableGetFieldNo, TableHdl, Name);
}

// Without a record buffer the server takes its cursor's current record: the
// data field is then empty.
int16_t TCvxRemoteSession::CvxTableCreateRelTable(int16_t TableHdl, const uint8_t* RecordBuf,
                                                  const TCvxChar* AFieldName) noexcept {
  const int16_t Size = CvxGenericInt16(CvxRq::TableGetRecordSize, TableHdl);
  if (Size < 0) return Size;
  return Call<int16_t>(
      CvxRq::TableCreateRelTable,
      [&](TCvxFormatter& F) {
        CVX_T;
        F.WriteInt32(Size);
        F.WriteLPData(RecordBuf, RecordBuf ? Size : 0);
        F.WriteZTWideString(AFieldName);
      },
      [&](TCvxFormatter& F) { return LocalTableHdl(F.ReadInt16()); });
}

int16_t TCvxRemoteSession::CvxTableCreateLinkedTable(int16_t TableHdl, int16_t RltnHdl, int16_t RecNo,
                                                     const TCvxChar* AStaticLink, const TCvxChar* ASortBy) noexcept {
  return Call<int16_t>(
      CvxRq::TableCreateLinkedTable,
      [&](TCvxFormatter& F) {
        CVX_T;
        F.WriteInt16(ServerRltnHdl(RltnHdl));
        F.WriteInt16(RecNo);
        F.WriteZTWideString(AStaticLink);
        F.WriteZTWideString(ASortBy);
      },
      [&](TCvxFormatter& F) { return LocalTableHdl(F.ReadInt16()); });
}

int16_t TCvxRemoteSession::CvxTableTokenize(int16_t TableHdl, const std::string& Tokens, const TCvxChar* Source,
                                            int32_t Size) noexcept {
  return Call16(CvxRq::TableTokenize, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteLPData(Tokens.data(), static_cast<int32_t>(Tokens.size()));
    F.WriteLPWideString(Source);
    F.WriteInt32(Size);
  });
}

int16_t TCvxRemoteSession::CvxTableChangeRelEntry(int16_t TableHdl, int32_t PrimAutoNo, int32_t OldAutoNo,
                                                  int32_t NewAutoNo) noexcept {
  return Call16(CvxRq::TableChangeRelEntry, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt32(PrimAutoNo);
    F.WriteInt32(OldAutoNo);
    F.WriteInt32(NewAutoNo);
  });
}

int32_t TCvxRemoteSession::CvxTableMarkDoubles(int16_t TableHdl) noexcept {
  return CvxGenericInt32(CvxRq::TableMarkDoubles, TableHdl);
}

int32_t TCvxRemoteSession::CvxTableMarkFullText(int16_t TableHdl, const TCvxFullTextSearch* Search,
                                                TCvxBool AndMarks) noexcept {
  if (!Search) return kBufferTooSmall;
  const std::vector<uint8_t> Image = CvxRemoteImage::Encode(*Search);
  return Call32(CvxRq::TableMarkFullText, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteLPData(Image.data(), static_cast<int32_t>(Image.size()));
    F.WriteWord(AndMarks ? 1 : 0);
  });
}

int16_t TCvxRemoteSession::CvxTableLink(int16_t TableHdl, int16_t MasterTableHdl, int32_t RecNo,
                                        const TCvxChar* AStaticLink, const TCvxChar* ASortBy) noexcept {
  return Call<int16_t>(
      CvxRq::TableLink,
      [&](TCvxFormatter& F) {
        CVX_T;
        F.WriteInt16(ServerTableHdl(MasterTableHdl));
        F.WriteInt32(RecNo);
        F.WriteZTWideString(AStaticLink);
        F.WriteZTWideString(ASortBy);
      },
      [&](TCvxFormatter& F) { return LocalTableHdl(F.ReadInt16()); });
}

int16_t TCvxRemoteSession::CvxTableSetNextRecordId(int16_t TableHdl, int16_t FieldNo, int32_t RecordId) noexcept {
  return Call16(CvxRq::TableSetNextRecordId, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt16(FieldNo);
    F.WriteInt32(RecordId);
  });
}

int16_t TCvxRemoteSession::CvxTableAppendDuplicate(int16_t TableHdl) noexcept {
  return CvxGenericInt16(CvxRq::TableAppendDuplicate, TableHdl);
}

int16_t TCvxRemoteSession::CvxTableGetRecord(int16_t TableHdl, uint8_t* Buffer, int32_t RecBufSize) noexcept {
  const int32_t Size = Buffer ? std::max(RecBufSize, 0) : 0;
  Reserve(Size);
  return Call<int16_t>(
      CvxRq::TableGetRecord,
      [&](TCvxFormatter& F) {
        CVX_T;
        F.WriteInt32(Size);
      },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        if (r >= 0) F.ReadLPData(Buffer, Size);
        return r;
      });
}

int16_t TCvxRemoteSession::CvxTableSetRecord(int16_t TableHdl, const uint8_t* Buffer, int32_t RecBufSize) noexcept {
  const int32_t Size = Buffer ? std::max(RecBufSize, 0) : 0;
  return Call16(CvxRq::TableSetRecord, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt32(Size);
    F.WriteLPData(Buffer, Size);
  });
}

int16_t TCvxRemoteSession::CvxTableEmpty(int16_t TableHdl) noexcept {
  return CvxGenericInt16(CvxRq::TableEmpty, TableHdl);
}

int16_t TCvxRemoteSession::CvxTableGetEnumValue(int16_t TableHdl, int16_t FieldNo, const TCvxChar* EnumStr) noexcept {
  return Call16(CvxRq::TableGetEnumValue, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt16(FieldNo);
    F.WriteZTWideString(EnumStr);
  });
}

int16_t TCvxRemoteSession::CvxTableGetDataType(int16_t TableHdl, int16_t FieldNo) noexcept {
  return Call16(CvxRq::TableGetDataType, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt16(FieldNo);
  });
}

int16_t TCvxRemoteSession::CvxTableSetAutoNo(int16_t TableHdl, int32_t AutoNo) noexcept {
  return Call16(CvxRq::TableSetAutoNo, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt32(AutoNo);
  });
}

int16_t TCvxRemoteSession::CvxTableActivateFilter(int16_t TableHdl, TCvxBool Active) noexcept {
  return Call16(CvxRq::TableActivateFilter, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt16(Active);
  });
}

int16_t TCvxRemoteSession::CvxTableSetIndex(int16_t TableHdl, const TCvxChar* IndexName, TCvxBool Reverse) noexcept {
  return Call16(CvxRq::TableSetIndex, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteZTWideString(IndexName);
    F.WriteInt16(Reverse);
  });
}

int16_t TCvxRemoteSession::CvxTableSetSQLFilter(int16_t TableHdl, const TCvxChar* SQLFilter, int16_t Mode,
                                                TCvxBool Background) noexcept {
  return Call16(CvxRq::TableSetSQLFilter, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteZTWideString(SQLFilter);
    F.WriteInt16(Mode);
    F.WriteInt16(Background);
  });
}

int32_t TCvxRemoteSession::CvxTableSetSequenceNo(int16_t TableHdl, int32_t SequenceNo) noexcept {
  return Call32(CvxRq::TableSetSequenceNo, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt32(SequenceNo);
  });
}

int16_t TCvxRemoteSession::CvxTableSortMarkedRecs(int16_t TableHdl, const TCvxChar* IndexDesc) noexcept {
  return Call16(CvxRq::TableSortMarkedRecs, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteLPWideString(IndexDesc);
  });
}

int16_t TCvxRemoteSession::CvxTableGetRltnVersion(int16_t TableHdl) noexcept {
  return CvxGenericInt16(CvxRq::TableGetRltnVersion, TableHdl);
}

int16_t TCvxRemoteSession::CvxTableGetLinkInfo1(int16_t TableHdl, int16_t FieldNo, int32_t RecordId, TCvxChar* LinkInfo,
                                                int16_t MaxLen) noexcept {
  Reserve(TextBytes(MaxLen));
  return Call<int16_t>(
      CvxRq::TableGetLinkInfo1,
      [&](TCvxFormatter& F) {
        CVX_T;
        F.WriteInt16(FieldNo);
        F.WriteInt32(RecordId);
        F.WriteInt16(MaxLen);
      },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        ReadText(F, LinkInfo, MaxLen);
        return r;
      });
}

int16_t TCvxRemoteSession::CvxTableRefresh(int16_t TableHdl, TCvxBool CheckNet) noexcept {
  return Call16(CvxRq::TableRefresh, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt16(CheckNet);
  });
}

int16_t TCvxRemoteSession::CvxTableLocateRec3(int16_t TableHdl, const TCvxChar* SearchCondition,
                                              int16_t Mode) noexcept {
  return Call16(CvxRq::TableLocateRec3, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteZTWideString(SearchCondition);
    F.WriteInt16(Mode);
  });
}

int16_t TCvxRemoteSession::CvxTableSetSortOrder(int16_t TableHdl, const TCvxChar* SortOrder) noexcept {
  return TableText(CvxRq::TableSetSortOrder, TableHdl, SortOrder);
}

// ---- Blob transfers

int32_t TCvxRemoteSession::CvxTableInitGetBlob(int16_t TableHdl, int16_t FieldNo, int32_t MaxSize,
                                               int16_t* BlobType) noexcept {
  return Call<int32_t>(
      CvxRq::TableInitGetBlob,
      [&](TCvxFormatter& F) {
        CVX_T;
        F.WriteInt16(FieldNo);
        F.WriteInt32(MaxSize);
      },
      [&](TCvxFormatter& F) {
        const int32_t r = F.ReadInt32();
        const uint16_t Type = F.ReadWord();
        if (BlobType) *BlobType = static_cast<int16_t>(Type);
        return r;
      });
}

// Chunks of at most 4096 bytes until the buffer is full or a chunk fails,
// then always the end request. A chunk reply must carry the whole chunk:
// a shorter one would leave part of the buffer unfilled.
int16_t TCvxRemoteSession::CvxTablePerformGetBlob(int16_t TableHdl, void* Blob, int32_t Size) noexcept {
  if (!Blob && Size > 0) return kBufferTooSmall;
  auto* Bytes = static_cast<uint8_t*>(Blob);
  const int32_t Total = Bytes ? std::max(Size, 0) : 0;
  int16_t Failed = 0;
  int32_t Offset = 0;
  do {
    const int32_t Chunk = std::min(CVX_REMOTE_GET_CHUNK, Total - Offset);
    Failed = Call<int16_t>(
        CvxRq::TableGetBlobChunk,
        [&](TCvxFormatter& F) {
          CVX_T;
          F.WriteInt32(Offset);
          F.WriteInt32(Chunk);
        },
        [&](TCvxFormatter& F) -> int16_t {
          const int16_t r = F.ReadInt16();
          if (r < 0) return r;
          if (F.Stream().GetSize() - F.Stream().Position() != Chunk) return CVX_REMOTE_BAD_REPLY;
          F.ReadData(Bytes + Offset, Chunk);
          return 0;
        },
        2 + Chunk);
    Offset += Chunk;
  } while (Failed >= 0 && Offset < Total);
  const int16_t Done = CvxGenericInt16(CvxRq::TableGetBlobDone, TableHdl);
  if (Failed < 0) return Failed;
  return Done < 0 ? Done : 0;
}

int16_t TCvxRemoteSession::CvxTableInitSetBlob(int16_t TableHdl, int16_t FieldNo, int32_t Size) noexcept {
  return Call16(CvxRq::TableInitSetBlob, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt16(FieldNo);
    F.WriteInt32(Size);
  });
}

int16_t TCvxRemoteSession::CvxTableSetBlobChunk(int16_t TableHdl, int32_t Start, const uint8_t* Chunk,
                                                int32_t ChunkSize) noexcept {
  return Call16(CvxRq::TableSetBlobChunk, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt32(Start);
    F.WriteLPData(Chunk, ChunkSize);
  });
}

int16_t TCvxRemoteSession::CvxTableDoneSetBlob(int16_t TableHdl) noexcept {
  return CvxGenericInt16(CvxRq::TableDoneSetBlob, TableHdl);
}

// A blob goes whole, whatever its length: announced, sent in chunks, ended.
int16_t TCvxRemoteSession::CvxTableSetBlob(int16_t TableHdl, int16_t FieldNo, const void* Blob, int32_t Size) noexcept {
  if (!Blob && Size > 0) return kBufferTooSmall;
  const int32_t Total = Blob ? Size : 0;
  const int16_t Init = CvxTableInitSetBlob(TableHdl, FieldNo, Total);
  if (Init < 0 || Total <= 0) return Init;
  const auto* Bytes = static_cast<const uint8_t*>(Blob);
  int16_t Last = 0;
  for (int32_t Start = 0; Start < Total && Last >= 0; Start += CVX_REMOTE_SET_CHUNK)
    Last = CvxTableSetBlobChunk(TableHdl, Start, Bytes + Start, std::min(CVX_REMOTE_SET_CHUNK, Total - Start));
  const int16_t Done = CvxTableDoneSetBlob(TableHdl);
  if (Last < 0) return Last;
  return Done < 0 ? Done : Last;
}

#undef CVX_T

// ---- Statement requests

#define CVX_T F.WriteInt16(ServerTableHdl(StmtHdl))

int16_t TCvxRemoteSession::CvxStmtGetErrorPos(int16_t StmtHdl, int32_t* Row, int32_t* Col) noexcept {
  return Call<int16_t>(
      CvxRq::StmtGetErrorPos, [&](TCvxFormatter& F) { CVX_T; },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        const int32_t R = F.ReadInt32();
        const int32_t C = F.ReadInt32();
        if (Row) *Row = R;
        if (Col) *Col = C;
        return r;
      });
}

int16_t TCvxRemoteSession::CvxStmtIsPrepared(int16_t StmtHdl) noexcept {
  return CvxGenericInt16(CvxRq::StmtIsPrepared, StmtHdl);
}

int16_t TCvxRemoteSession::CvxStmtSetCompat(int16_t StmtHdl, int16_t Compat) noexcept {
  return Call16(CvxRq::StmtSetCompat, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt16(Compat);
  });
}

int16_t TCvxRemoteSession::CvxStmtUnprepare(int16_t StmtHdl) noexcept {
  return CvxGenericInt16(CvxRq::StmtUnprepare, StmtHdl);
}

int16_t TCvxRemoteSession::CvxStmtSetSqlText(int16_t StmtHdl, const TCvxChar* SqlText) noexcept {
  return Call16(CvxRq::StmtSetSqlText, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteLPWideString(SqlText);
  });
}

// The parameter's size or precision goes with all its 32 bits: a 16-bit
// field would turn a size above 32767 into another one.
int16_t TCvxRemoteSession::CvxStmtAddParam(int16_t StmtHdl, const TCvxChar* ParamName, int16_t ParamType,
                                           int32_t ParamSpec) noexcept {
  return Call16(CvxRq::StmtAddParam, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteZTWideString(ParamName);
    F.WriteInt16(ParamType);
    F.WriteInt32(ParamSpec);
  });
}

int16_t TCvxRemoteSession::CvxStmtSetParam(int16_t StmtHdl, const TCvxChar* ParamName, const void* ParamValue,
                                           int32_t ParamSize) noexcept {
  return Call16(CvxRq::StmtSetParam, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteZTWideString(ParamName);
    F.WriteZTWideString(static_cast<const TCvxChar*>(ParamValue));
    F.WriteInt32(ParamSize);
  });
}

int16_t TCvxRemoteSession::CvxStmtPrepare(int16_t StmtHdl, int16_t CursorType) noexcept {
  return Call16(CvxRq::StmtPrepare, [&](TCvxFormatter& F) {
    CVX_T;
    F.WriteInt16(CursorType);
  });
}

int32_t TCvxRemoteSession::CvxStmtExecute(int16_t StmtHdl) noexcept {
  return CvxGenericInt32(CvxRq::StmtExecute, StmtHdl);
}

int16_t TCvxRemoteSession::CvxStmtCreateResultTableHdl(int16_t StmtHdl) noexcept {
  return Call<int16_t>(
      CvxRq::StmtCreateResultTableHdl, [&](TCvxFormatter& F) { CVX_T; },
      [&](TCvxFormatter& F) { return LocalTableHdl(F.ReadInt16()); });
}

int16_t TCvxRemoteSession::CvxStmtDelete(int16_t StmtHdl) noexcept {
  return CvxGenericInt16(CvxRq::StmtDelete, StmtHdl);
}

int16_t TCvxRemoteSession::CvxStmtClearParams(int16_t StmtHdl) noexcept {
  return CvxGenericInt16(CvxRq::StmtClearParams, StmtHdl);
}

#undef CVX_T
