// The blob stream over the data set's blob cache of the current record, with
// the 2-byte header of blob columns, and the components' field classes.
#include <cstring>

#include "CvxComponentText.h"
#include "CvxDataSet.h"

using namespace CvxDataSet;

namespace {
// A field without an engine column definition does not count as a blob column, so its cached bytes
// are taken as they are, with no header.
bool IsBlobColumn(TCvxDataSet& D, TField& F) {
  TCvxFieldDef* Def = D.FieldDefOf(F);
  return Def && Def->DataTypeCvx() == dtBlob;
}
}  // namespace

std::unique_ptr<TBlobStream> TCvxDataSet::CreateBlobStream(TField& Field, TBlobStreamMode Mode) {
  if (Mode != bmRead) {
    switch (State()) {
      // This gate is wider than the stream's own: where a record buffer exists, the TCvxBlobStream
      // constructor goes on to refuse writing in states other than dsEdit and dsInsert.
      case dsEdit: case dsInsert: case dsSetKey: case dsCalcFields: case dsFilter: case dsNewValue:
      case dsInternalCalc: break;
      default: DatabaseError("Dataset not in edit or insert mode", Name);
    }
  }
  return std::make_unique<TCvxBlobStream>(Field, Mode);
}

TCvxBlobStream::TCvxBlobStream(TField& Field, TBlobStreamMode Mode)
    : FDataSet(static_cast<TCvxDataSet*>(Field.DataSet())), FField(Field), FBuffer(FDataSet->ActiveRecordBuffer()) {
  // Without a record buffer the stream stays unopened: reads and writes return 0 and the
  // destructor reports no change.
  if (!FBuffer) return;
  if (Mode != bmRead) {
    // Refusals come before the cached value is reset, so a refused write
    // leaves the value as it was.
    if (Field.ReadOnly) throw EDatabaseError(FormatText("Field '%s' cannot be modified", U8(Field.DisplayName())));
    if (FDataSet->State() != dsEdit && FDataSet->State() != dsInsert)
      throw EDatabaseError("Dataset not in edit or insert mode");
    FEmbedded = true;
    FFormat = tbfUnknown;
    // A mode other than bmRead starts from an empty value, so opening the stream and writing
    // nothing clears the field. FModified is set below for that reason: the destructor must report
    // the clearing too.
    FDataSet->StoreBlob(Field, FBuffer, std::string());
    FReadOnly = false;
    FModified = true;
  } else {
    const std::string V = FDataSet->GetBlobData(Field, FBuffer);
    if (IsBlobColumn(*FDataSet, Field) && V.size() >= 2) {
      // The header word, low byte first, holds 2 * format - 1, plus 1 when embedded. It is read as
      // signed because format 0 without embedding gives -1. A word of 6 gives format (6 + 1) / 2 =
      // 3 and remainder 1, so embedded.
      const int32_t H = static_cast<int16_t>(static_cast<uint8_t>(V[0]) | (static_cast<uint8_t>(V[1]) << 8));
      FFormat = static_cast<TCvxBlobFormat>((H + 1) / 2);
      FEmbedded = (H + 1) % 2 != 0;
      if (FEmbedded) {
        FStartPos = 2;
      } else {
        const uint16_t L = V.size() >= 4 ? static_cast<uint8_t>(V[2]) | (static_cast<uint8_t>(V[3]) << 8) : 0;
        // A value that is not embedded carries a 2-byte length and that many bytes before its
        // data: a length of 10 puts the data at 14.
        FStartPos = 4 + L;
      }
    }
    FPosition = FStartPos;
  }
  FOpened = true;
}

TCvxBlobStream::~TCvxBlobStream() {
  if (!FOpened || !FModified) return;
  FField.Modified = true;
  try {
    // Change handlers run once, when the stream is released, and not on each Write.
    FDataSet->FieldChanged(FField);
  } catch (...) {
    // A handler's failure must not stop the stream's release.
  }
  FDataSet->SetBlobModified(FField, FBuffer);
}

int64_t TCvxBlobStream::ValueSize() {
  return FOpened ? static_cast<int64_t>(FDataSet->GetBlobData(FField, FBuffer).size()) : 0;
}

int32_t TCvxBlobStream::Read(void* Buffer, int32_t Count) {
  if (!FOpened || Count <= 0) return 0;
  const std::string V = FDataSet->GetBlobData(FField, FBuffer);
  const int64_t Left = static_cast<int64_t>(V.size()) - FPosition;
  // A position beyond the end makes Left negative; the clamp turns that into a read of 0 bytes.
  const int32_t N = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(Count, Left)));
  if (N > 0) std::memcpy(Buffer, V.data() + FPosition, N);
  FPosition += N;
  return N;
}

int32_t TCvxBlobStream::Write(const void* Buffer, int32_t Count) {
  if (!FOpened || FReadOnly || Count < 0) return 0;
  // The first write to a blob column puts the header in front, so the data starts at byte 2. The
  // formula is the inverse of the one in the constructor.
  if (FPosition == 0 && IsBlobColumn(*FDataSet, FField)) {
    const int16_t H = static_cast<int16_t>(2 * static_cast<int32_t>(FFormat) - 1 + (FEmbedded ? 1 : 0));
    const uint8_t Header[2] = {static_cast<uint8_t>(H & 0xFF), static_cast<uint8_t>((H >> 8) & 0xFF)};
    FDataSet->WriteBlobCache(FField, FBuffer, 2, Header, 0);
    FPosition = 2;
    FStartPos = 2;
  }
  FDataSet->WriteBlobCache(FField, FBuffer, Count, Buffer, FPosition);
  FPosition += Count;
  FModified = true;
  FField.Modified = true;
  return Count;
}

// Positions count from the data, not from the header, while FPosition counts from the first cached
// byte. In a 20-byte value with FStartPos 2, seeking to the end sets FPosition to 20 and returns
// 18.
int64_t TCvxBlobStream::Seek(int64_t Offset, int Origin) {
  switch (Origin) {
    case 0: FPosition = FStartPos + Offset; break;
    case 1: FPosition += Offset; break;
    default: FPosition = ValueSize() + Offset; break;
  }
  return FPosition - FStartPos;
}

int32_t TCvxBlobStream::ReadWideString(std::u16string& Buffer, int32_t Count) {
  const std::string V = FOpened ? FDataSet->GetBlobData(FField, FBuffer) : std::string();
  const int32_t N = std::max(0, std::min<int32_t>(Count, static_cast<int32_t>(V.size())));
  // Count is in bytes and the result in UTF-16 units, rounded up: 5 bytes give 3 units, the last
  // one padded with zero.
  Buffer.assign((N + 1) / 2, u'\0');
  std::memcpy(Buffer.data(), V.data(), N);
  return static_cast<int32_t>(Buffer.size());
}

int64_t TCvxStringField::AsLargeInt() {
  auto* D = static_cast<TCvxDataSet*>(FDataSet);
  TCvxFieldDef* Def = D->FieldDefOf(*this);
  // A link column shows text as a string field, but its integer value is the link number kept by
  // the data set.
  if (Def && Def->DataTypeCvx() == dtLink) return D->GetLinkData(*this);
  return TField::AsLargeInt();
}

void TCvxStringField::SetAsLargeInt(int64_t Value) {
  auto* D = static_cast<TCvxDataSet*>(FDataSet);
  TCvxFieldDef* Def = D->FieldDefOf(*this);
  if (Def && Def->DataTypeCvx() == dtLink) D->SetLinkData(*this, static_cast<int32_t>(Value));
  else TField::SetAsLargeInt(Value);
}

int64_t TCvxWideStringField::AsLargeInt() {
  auto* D = static_cast<TCvxDataSet*>(FDataSet);
  TCvxFieldDef* Def = D->FieldDefOf(*this);
  if (Def && Def->DataTypeCvx() == dtLink) return D->GetLinkData(*this);
  return TField::AsLargeInt();
}

void TCvxWideStringField::SetAsLargeInt(int64_t Value) {
  auto* D = static_cast<TCvxDataSet*>(FDataSet);
  TCvxFieldDef* Def = D->FieldDefOf(*this);
  if (Def && Def->DataTypeCvx() == dtLink) D->SetLinkData(*this, static_cast<int32_t>(Value));
  else TField::SetAsLargeInt(Value);
}

// The text is the cached bytes taken as UTF-16, without conversion.
std::u16string TCvxBlobField::AsWideString() {
  TCvxBlobStream S(*this, bmRead);
  std::u16string Out;
  S.ReadWideString(Out, static_cast<int32_t>(S.Size()));
  return Out;
}

void TCvxBlobField::SetAsWideString(std::u16string_view Value) {
  TCvxBlobStream S(*this, bmWrite);
  std::string Bytes;
  for (char16_t C : Value) {
    // The low byte goes first whatever the platform: U+20AC is stored as AC 20. An empty text
    // writes nothing, and opening the stream has already cleared the value.
    Bytes += static_cast<char>(C & 0xFF);
    Bytes += static_cast<char>(C >> 8);
  }
  if (!Bytes.empty()) S.Write(Bytes.data(), static_cast<int32_t>(Bytes.size()));
}
