// TCvxRelation::GetRecordField: one field of a record buffer copied into a
// caller's buffer in the representation the caller asks for.
#include <algorithm>
#include <cstring>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxUtils.h"
#include "engine/tables/CvxRelation.h"
#include "platform/text/CodePage.h"

namespace {

// Answered both when a type lacks the requested representation and when the buffer cannot take the
// value; the caller cannot tell the two apart.
constexpr int16_t kNotOffered = -14;

// The order carries meaning: the ctRelation case tests the range gtAnsiText to gtWideText, so a
// value placed between those two would count as a text form there.
enum TGenericType : int16_t {
  gtNative = 0,
  gtInteger = 1,
  gtDouble = 2,
  gtAnsiText = 3,
  gtShortString = 4,
  gtWideText = 5,
  gtNative64 = 6,
};

// Writes into the caller's buffer, never beyond its length; every writer
// answers false, and leaves the buffer as it was, when the value does not fit.
class TFieldSink {
 public:
  TFieldSink(void* Buffer, int32_t BufferLength) : FBuffer(static_cast<uint8_t*>(Buffer)), FLength(BufferLength) {}

  // Copies all Count bytes or none, so a caller finds no half-written value. With a Count of 0
  // memcpy is skipped.
  bool Bytes(const void* Source, int32_t Count) {
    if (Count > FLength) return false;
    if (Count > 0) std::memcpy(FBuffer, Source, static_cast<size_t>(Count));
    return true;
  }
  bool Int32(int32_t V) { return Bytes(&V, 4); }
  bool Double(double V) { return Bytes(&V, 8); }
  // Characters and a zero byte; cut to the buffer.
  bool AnsiText(std::string_view S) {
    if (FLength < 1) return false;
    // One byte is held back for the zero: in a buffer of 4 bytes "Memo" becomes "Mem" and a zero,
    // and the answer is still true.
    const size_t N = std::min<size_t>(S.size(), static_cast<size_t>(FLength - 1));
    std::memcpy(FBuffer, S.data(), N);
    FBuffer[N] = 0;
    return true;
  }
  // A length byte and at most 255 characters; cut to the buffer.
  bool ShortString(std::string_view S) {
    if (FLength < 1) return false;
    // The length byte takes one place and can count no further than 255. A text of 300 characters
    // is cut to 99 in a 100-byte buffer and to 255 in a 400-byte one.
    const size_t N = std::min<size_t>({S.size(), static_cast<size_t>(FLength - 1), 255});
    FBuffer[0] = static_cast<uint8_t>(N);
    std::memcpy(FBuffer + 1, S.data(), N);
    return true;
  }
  // At most MaxChars UTF-16 characters and a zero character.
  bool WideText(std::u16string_view S, int32_t MaxChars) {
    // Room is demanded for all of MaxChars and the zero character, even when S is shorter:
    // MaxChars 10 needs 22 bytes for a text of 2 characters too.
    if (MaxChars < 0 || (MaxChars + 1) * 2 > FLength) return false;
    const size_t N = std::min<size_t>(S.size(), static_cast<size_t>(MaxChars));
    std::memcpy(FBuffer, S.data(), N * 2);
    std::memset(FBuffer + N * 2, 0, 2);
    return true;
  }
  // A 10-byte buffer gives 10 / 2 - 1 = 4 characters and the zero character. A buffer of 0 or 1
  // byte gives -1, which the other overload refuses.
  bool WideText(std::u16string_view S) { return WideText(S, FLength / 2 - 1); }
  int32_t Length() const { return FLength; }

 private:
  uint8_t* FBuffer;
  int32_t FLength;
};

// No code page is involved. Characters up to U+00FF keep their code, while higher ones fold onto
// an unrelated byte: U+0141 becomes 0x41, an "A".
std::string LowBytes(std::u16string_view S) {
  std::string R(S.size(), '\0');
  std::transform(S.begin(), S.end(), R.begin(), [](char16_t C) { return static_cast<char>(C & 0xFF); });
  return R;
}

std::string OemToAnsi(std::string S) {
  for (char& C : S) C = static_cast<char>(OemToAnsiChar(static_cast<uint8_t>(C)));
  return S;
}

// Decimal text in the two text representations.
bool DecimalText(TFieldSink& Sink, int16_t GenericType, int64_t N) {
  const std::string S = std::to_string(N);
  if (GenericType == gtAnsiText) return Sink.AnsiText(S);
  if (GenericType == gtShortString) return Sink.ShortString(S);
  return false;
}

// Codes other than the two byte text forms get false. The cases in GetRecordField rely on this to
// refuse gtWideText, or gtDouble for an enum, without testing for them.
bool Text(TFieldSink& Sink, int16_t GenericType, const std::string& S) {
  if (GenericType == gtAnsiText) return Sink.AnsiText(S);
  if (GenericType == gtShortString) return Sink.ShortString(S);
  return false;
}

// A whole number in the integer, double and text representations.
bool Number(TFieldSink& Sink, int16_t GenericType, int64_t N, bool WithDouble = true) {
  if (GenericType == gtInteger) return Sink.Int32(static_cast<int32_t>(N));
  // WithDouble is false for ctInt64, ctLink and ctLongInt, which therefore offer no double form.
  if (GenericType == gtDouble) return WithDouble && Sink.Double(static_cast<double>(N));
  return DecimalText(Sink, GenericType, N);
}

}  // namespace

// Works out where the value lies, converts it by column type and writes it through the sink.
// Indicator is set on success and on refusal alike, 1 for a value and 0 for null. A null does not
// stop the conversion, so a caller must consult Indicator before using the buffer.
int16_t TCvxRelation::GetRecordField(const uint8_t* ARecordPtr, int32_t FieldNo, int16_t GenericType, void* Buffer,
                                     int32_t BufferLength, int32_t& Indicator) {
  TFieldAccess F = FieldAccess(FieldNo);
  // The null byte stands before the value above level 5 and behind it up to level 5. With Pos 10
  // and Size 5 the value starts at 11 and the null byte is at 10 for level 6; for level 5 they are
  // at 10 and 14. ValueSize is 4 both times.
  const int32_t ValuePos = F.Pos + (F.HasNullByte && F.Level > 5 ? 1 : 0);
  const int32_t ValueSize = F.Size - (F.HasNullByte ? 1 : 0);
  const uint8_t* Value = ARecordPtr + ValuePos;
  bool Null = F.HasNullByte && ARecordPtr[F.Level > 5 ? F.Pos : F.Pos + F.Size - 1] == 0;
  TFieldSink Sink(Buffer, BufferLength);
  const TCvxColumnType T = F.Col->ColumnType();
  bool Ok = false;

  // Indicator comes from the null byte alone on this path; the cases that derive a null from the
  // value, such as block 0, are not reached.
  if (GenericType == gtNative64 && T != ctInt64) {
    Indicator = Null ? 0 : 1;
    return kNotOffered;
  }
  switch (T) {
    case ctChar: {
      const uint8_t Ch = Value[0];
      if (GenericType == gtNative) {
        Ok = Sink.Bytes(&Ch, 1);
      } else if (GenericType == gtInteger || GenericType == gtDouble) {
        Ok = Number(Sink, GenericType, Ch);
      } else if (GenericType == gtAnsiText) {
        // Two bytes are demanded because AnsiText would accept a single one and write just the
        // zero, losing the character. A stored zero gives an empty text.
        Ok = BufferLength >= 2 && Sink.AnsiText(std::string(Ch ? 1 : 0, static_cast<char>(Ch)));
      } else if (GenericType == gtShortString) {
        const uint8_t Shown = F.Level == 1 ? OemToAnsiChar(Ch) : Ch;
        Ok = BufferLength >= 2 && Sink.ShortString(std::string(Ch ? 1 : 0, static_cast<char>(Shown)));
      } else if (GenericType == gtWideText) {
        // In the wide form a zero character counts as null, even in a column without a null byte.
        if (Ch == 0) Null = true;
        const std::u16string W(Ch ? 1 : 0, CodePageCharToUtf16(Ch, EngineAnsiCodePage()));
        Ok = BufferLength >= 4 && Sink.WideText(W);
      }
      break;
    }
    case ctString: {
      const char* Chars = "";
      int32_t Len = 0;
      ReadFieldAnsiChars(ARecordPtr, F.Pos, F.Size, F.HasNullByte, F.Level, Chars, Len);
      std::string S(Chars, static_cast<size_t>(Len));
      // Short columns of level 1 hold their text in code page 850.
      if (F.Level == 1 && ValueSize <= 256) S = OemToAnsi(S);
      // The native form takes the characters as stored, the text forms take S after its code page
      // conversion.
      if (GenericType == gtNative) Ok = Sink.ShortString(std::string(Chars, static_cast<size_t>(Len)));
      else Ok = Text(Sink, GenericType, S);
      break;
    }
    case ctInt16: {
      const int16_t V = TkqMemory::ReadInt16(Value, 0);
      Ok = GenericType == gtNative ? Sink.Bytes(Value, 2) : Number(Sink, GenericType, V);
      break;
    }
    case ctFloat: {
      // ValueSize leaves out the null byte, so a level 1 field of 7 bytes with an indicator is
      // read as a Real48 as well.
      const double V = F.Level == 1 && ValueSize == 6 ? TkqMemory::ReadReal48(Value, 0) : TkqMemory::ReadDouble(Value, 0);
      if (GenericType == gtNative || GenericType == gtDouble) {
        Ok = Sink.Double(V);
      } else if (GenericType == gtAnsiText) {
        if (BufferLength >= 1) {
          // Writes straight into the caller's buffer instead of through the sink, with one byte
          // held back from the length it passes.
          FloatToAnsiBuf(static_cast<char*>(Buffer), BufferLength - 1, V);
          Ok = true;
        }
      } else if (GenericType == gtShortString) {
        // Within this branch the variable hides the function Number. Columns of another definition
        // class pass -1 in place of a scale.
        const auto* Number = dynamic_cast<const TCvxNumberColumnDef*>(F.Col);
        Ok = Sink.ShortString(FloatToAnsiStr(Number ? Number->Scale() : -1, V));
      }
      break;
    }
    case ctByte:
    case ctBoolean: {
      const uint8_t V = Value[0];
      // Any byte but 0 is "True" as text, while the number forms hand out the byte itself: a
      // stored 2 gives "True" or 2.
      if (GenericType == gtNative) Ok = Sink.Bytes(Value, 1);
      else if (T == ctBoolean && (GenericType == gtAnsiText || GenericType == gtShortString))
        Ok = Text(Sink, GenericType, V ? "True" : "False");
      else Ok = Number(Sink, GenericType, V);
      break;
    }
    case ctDate: {
      const int32_t P = TkqMemory::ReadInt32(Value, 0);
      if (GenericType == gtNative || GenericType == gtInteger) {
        Ok = Sink.Int32(P);
      } else if (GenericType == gtDouble) {
        int32_t Y, M, D;
        DecodePackedDate(P, Y, M, D);
        if (P == 0) {
          Null = true;
          Ok = Sink.Double(0);
        } else if (EncodePackedDateChecked(Y, M, D) != -1) {
          // Reached only when the decoded year, month and day encode again; a stored number that
          // forms no date leaves Ok false.
          Ok = Sink.Double(TimeStampToPlatformDateTime(MakeTimeStamp(P, 0)));
        }
      } else {
        Ok = Text(Sink, GenericType, Utf16ToAnsi(PackedDateToDMY(P)));
      }
      break;
    }
    case ctMemo:
    case ctWideMemo:
    case ctBlob: {
      // The field holds a block number, not the contents, so the text forms are mere placeholders.
      // Block 0 means no contents and makes the field null whatever its null byte says.
      const int32_t Block = TkqMemory::ReadInt32(Value, 0);
      if (Block == 0) Null = true;
      if (GenericType == gtNative || GenericType == gtInteger) Ok = Sink.Int32(Block);
      else if (T == ctBlob) Ok = Text(Sink, GenericType, Block == 0 ? "(Blob)" : "(BLOB)");
      else Ok = Text(Sink, GenericType, Block == 0 ? "" : "Memo");
      break;
    }
    case ctEnum: {
      // GetEnumString gives an empty text for 0 and for values beyond the type's items, so such a
      // field exports as "" instead of failing.
      const uint8_t V = Value[0];
      if (GenericType == gtNative) Ok = Sink.Bytes(Value, 1);
      else if (GenericType == gtInteger) Ok = Sink.Int32(V);
      else Ok = Text(Sink, GenericType, Utf16ToAnsi(GetEnumString(FieldNo, V)));
      break;
    }
    case ctRecordId:
    case ctLink:
    case ctLongInt: {
      // The double form is offered for ctRecordId alone. Zero-terminated text is refused for
      // ctRecordId, which still has the short string form.
      const int32_t V = TkqMemory::ReadInt32(Value, 0);
      if (GenericType == gtNative) Ok = Sink.Int32(V);
      else if (T == ctRecordId && GenericType == gtAnsiText) Ok = false;
      else Ok = Number(Sink, GenericType, V, T == ctRecordId);
      break;
    }
    case ctRelation:
      // Nothing is read from the record: the native form succeeds with the buffer untouched, and
      // the text forms write an empty text.
      Ok = GenericType == gtNative || (GenericType >= gtAnsiText && GenericType <= gtWideText &&
                                       (GenericType == gtWideText ? Sink.WideText(u"") : Text(Sink, GenericType, "")));
      break;
    case ctTime: {
      if (GenericType == gtNative) {
        // Copies the whole field from F.Pos, null byte included, not just the value.
        Ok = Sink.Bytes(ARecordPtr + F.Pos, F.Size);
        break;
      }
      int64_t Ticks = 0;
      // The reader's answer replaces the null found from the indicator byte above.
      Null = !ReadFieldTicks(ARecordPtr, F.Pos, F.Size, F.HasNullByte, F.Level, Ticks);
      if (GenericType == gtInteger) Ok = Sink.Int32(TicksToMs(Ticks));
      else if (GenericType == gtDouble) Ok = Sink.Double(static_cast<double>(Ticks) / static_cast<double>(TicksPerDay));
      else Ok = Text(Sink, GenericType, Utf16ToAnsi(FormatTicks(4, Ticks)));
      break;
    }
    case ctDateTime: {
      const TCvxTimeStamp Stamp = MakeTimeStamp(TkqMemory::ReadInt32(Value, 0), TkqMemory::ReadInt32(Value, 4));
      if (GenericType == gtNative) {
        Ok = Sink.Bytes(Value, 8);
      } else if (GenericType == gtDouble) {
        // Dates before the platform's first day have no date-time value.
        const bool Representable = Stamp.Date != 0 && PackedDateYear(Stamp.Date) >= 1;
        if (!Representable) Null = true;
        Ok = Sink.Double(Representable ? TimeStampToPlatformDateTime(Stamp) : 0.0);
      } else if (GenericType == gtAnsiText || GenericType == gtShortString) {
        Ok = Text(Sink, GenericType, Utf16ToAnsi(FormatTimeStampFixed(Stamp, 2)));
      }
      break;
    }
    case ctWideString: {
      std::u16string W;
      ReadFieldWideString(ARecordPtr, F.Pos, F.Size, F.HasNullByte, F.Level, W);
      if (GenericType == gtNative) {
        // Two bytes go to the leading count and two more stay free: a 20-byte buffer takes 20 / 2
        // - 2 = 8 characters, written as 18 bytes. Below 4 bytes the limit is negative and the
        // form is refused.
        const int32_t MaxChars = BufferLength / 2 - 2;
        if (MaxChars >= 0) {
          const auto N = static_cast<uint16_t>(std::min<size_t>(W.size(), static_cast<size_t>(MaxChars)));
          std::vector<uint8_t> Bytes(2 + N * 2u);
          TkqMemory::WriteInt16(Bytes.data(), 0, static_cast<int16_t>(N));
          std::memcpy(Bytes.data() + 2, W.data(), N * 2u);
          Ok = Sink.Bytes(Bytes.data(), static_cast<int32_t>(Bytes.size()));
        }
      } else if (GenericType == gtWideText) {
        Ok = Sink.WideText(W, BufferLength / 2 - 2);
      } else {
        Ok = Text(Sink, GenericType, LowBytes(W));
      }
      break;
    }
    case ctInt64: {
      const int64_t V = TkqMemory::ReadInt64(Value, 0);
      if (GenericType == gtNative || GenericType == gtNative64) Ok = Sink.Bytes(Value, 8);
      else Ok = Number(Sink, GenericType, V, false);
      break;
    }
    case ctGuid: {
      if (GenericType == gtNative) {
        Ok = Sink.Bytes(Value, 16);
        break;
      }
      std::u16string S;
      // A null skips the conversion, so it exports as an empty text and not as the text of
      // whatever bytes the field holds.
      if (!Null) GetAsStringW(ARecordPtr, FieldNo, S);
      Ok = GenericType == gtWideText ? Sink.WideText(S) : Text(Sink, GenericType, Utf16ToAnsi(S));
      break;
    }
    default: break;
  }
  // Set last, because several cases above change Null after looking at the value.
  Indicator = Null ? 0 : 1;
  return Ok ? 0 : kNotOffered;
}
