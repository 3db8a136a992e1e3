// The remote session's relation requests. Six of them name the relation by
// its index alone (the server knows the session by its pipe); the others
// send the server's whole relation handle.
#include <algorithm>

#include "engine/access/remote/CvxRemoteSession.h"

using namespace CvxFlatApi;

namespace {

// Reads a length-prefixed text and moves past it even when the caller gave no buffer. Were the
// field left unread, the next read would start in the middle of it.
void ReadText(TCvxFormatter& F, TCvxChar* Buffer, int32_t MaxLen) {
  // A MaxLen of 0 still takes the first branch and stores a terminator, so Buffer must hold MaxLen
  // + 1 units.
  if (Buffer && MaxLen >= 0)
    F.ReadLPWideString(Buffer, MaxLen);
  else
    F.ReadWideString();
}

// The same for a text that ends with a zero instead of starting with its length: without a buffer
// the text is read and dropped, so that the position still ends after its terminator.
void ReadZT(TCvxFormatter& F, TCvxChar* Buffer, int32_t MaxLen) {
  if (Buffer && MaxLen >= 0)
    F.ReadZTWideString(Buffer, MaxLen);
  else
    F.GetPWideChar();
}

// The names of a full-text field list (each ended by a zero, the list by a
// second one, all within the field) separated by commas.
std::u16string FullTextFieldsText(const TCvxChar (&List)[256]) {
  // With a, b, 0, c, 0, 0 in List the inner loop takes "ab", the step skips its zero, a comma and
  // "c" follow, and the empty name at the end stops the outer loop: "ab,c".
  std::u16string Names;
  size_t i = 0;
  while (i < 256 && List[i] != 0) {
    if (!Names.empty()) Names += u',';
    while (i < 256 && List[i] != 0) Names += List[i++];
    // Steps over the zero that ended the name. When the name ran to the end of the array instead,
    // i becomes 257 and the outer loop's bound still stops it.
    ++i;
  }
  return Names;
}

// Bytes that MaxLen UTF-16 units take in a reply, for Reserve: 100 units give 200, a negative
// length gives 0. Widening before the product keeps a large MaxLen from overflowing.
int64_t TextBytes(int32_t MaxLen) { return 2 * static_cast<int64_t>(std::max(MaxLen, 0)); }

}  // namespace

// Both macros expect a formatter F and a parameter RltnHdl in scope. CVX_R sends the handle with
// the server's session coded into it, CVX_I the index within the session. Which of the two a
// request takes is part of its layout, and as both are an Int16, a mix-up would not show as a
// wrong length.
#define CVX_R F.WriteInt16(ServerRltnHdl(RltnHdl))
#define CVX_I F.WriteInt16(ServerTableHdl(RltnHdl))

int16_t TCvxRemoteSession::CvxRltnGetName(int16_t RltnHdl, TCvxChar* Name, int16_t TextLen,
                                          TCvxBool FullName) noexcept {
  // Makes room for the longest text the caller accepts before the request goes out, because
  // ReceiveReply refuses a reply that is longer than the buffer size.
  Reserve(TextBytes(TextLen));
  return Call<int16_t>(
      CvxRq::RltnGetName,
      [&](TCvxFormatter& F) {
        CVX_I;
        F.WriteInt16(TextLen);
        F.WriteWord(FullName);
      },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        // The text is read whatever the result says, so a reply to a failed request must carry the
        // field too, if just an empty one.
        ReadText(F, Name, TextLen);
        return r;
      });
}

// The result is the parent's relation handle, re-coded like every handle
// in a reply.
int16_t TCvxRemoteSession::CvxRltnGetParentRltn(int16_t RltnHdl, TCvxChar* ParentFields, TCvxChar* ChildFields,
                                                int16_t ParentMaxLen, int16_t ChildMaxLen) noexcept {
  // Both texts come in the same reply, so their sizes add up.
  Reserve(TextBytes(ParentMaxLen) + TextBytes(ChildMaxLen));
  return Call<int16_t>(
      CvxRq::RltnGetParentRltn,
      [&](TCvxFormatter& F) {
        CVX_I;
        F.WriteInt16(ParentMaxLen);
        F.WriteInt16(ChildMaxLen);
      },
      [&](TCvxFormatter& F) -> int16_t {
        const int16_t r = F.ReadInt16();
        // Zero or an error ends the reply's useful part: the names are not read and the caller's
        // buffers stay as they were.
        if (r <= 0) return r;
        ReadZT(F, ParentFields, ParentMaxLen);
        ReadZT(F, ChildFields, ChildMaxLen);
        // The server's handle names its own session. A reply of 517 becomes 261 when the local
        // session is 2: index 5 is kept and the session part becomes (2 - 1) * 256.
        return LocalRltnHdl(r);
      });
}

int16_t TCvxRemoteSession::CvxRltnRestructure(int16_t RltnHdl, const TCvxTableInfo* TableInfo, const TCvxChar* NewKey,
                                              const TCvxFieldSpec* FieldSpecs, int16_t FieldCount,
                                              const TCvxKeySpec* KeySpecs, int16_t KeyCount,
                                              const TCvxCheckSpec* CheckSpecs, int16_t CheckCount,
                                              const TCvxIntegrityRuleSpec* RuleSpecs, int16_t RuleCount) noexcept {
  // Refused before anything is sent, since the fields below are taken from this record.
  if (!TableInfo) return kInvalidRelation;
  return Call16(CvxRq::RltnRestructure, [&](TCvxFormatter& F) {
    CVX_R;
    // The fields carry no names or tags. The server can tell them apart by order and width alone,
    // so a write that is moved or widened here shifts the meaning of everything after it.
    F.WriteZTWideString(FieldText(TableInfo->FileName).c_str());
    F.WriteInt16(TableInfo->Level);
    F.WriteZTWideString(FieldText(TableInfo->Language).c_str());
    F.WriteByte(TableInfo->EncryptionMethod);
    F.WriteInt32(TableInfo->Capacity);
    F.WriteZTWideString(NewKey);
    // The four spec lists close the request, after the fields of the table itself.
    WriteSpecLists(FieldSpecs, FieldCount, KeySpecs, KeyCount, CheckSpecs, CheckCount, RuleSpecs, RuleCount);
  });
}

int16_t TCvxRemoteSession::CvxRltnGetCheckCount(int16_t RltnHdl) noexcept {
  return Call16(CvxRq::RltnGetCheckCount, [&](TCvxFormatter& F) { CVX_R; });
}

int16_t TCvxRemoteSession::CvxRltnGetCheckSpec(int16_t RltnHdl, int16_t Index, TCvxCheckSpec* CheckSpec) noexcept {
  // Without a record to fill there is nothing to ask for, so no request is sent.
  if (!CheckSpec) return kBufferTooSmall;
  return Call<int16_t>(
      CvxRq::RltnGetCheckSpec,
      [&](TCvxFormatter& F) {
        CVX_R;
        F.WriteInt16(Index);
      },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        // On an error the record stays untouched and no image is expected.
        if (r < 0) return r;
        // The kind of constraint stays as the caller had it.
        const int16_t Kind = CheckSpec->ConstraintType;
        uint8_t Image[sizeof(TCvxCheckSpec)];
        // ReadLPData answers how many bytes it stored, and Decode is bounded by that count. A
        // server with a shorter record therefore sets the fields that arrived whole, the others
        // keep the caller's values, and the unfilled end of Image is not looked at.
        CvxRemoteImage::Decode(Image, F.ReadLPData(Image, sizeof Image), *CheckSpec);
        CheckSpec->ConstraintType = Kind;
        return r;
      });
}

int16_t TCvxRemoteSession::CvxRltnGetFullTextIndexCount(int16_t RltnHdl) noexcept {
  return Call16(CvxRq::RltnGetFullTextIndexCount, [&](TCvxFormatter& F) { CVX_R; });
}

int16_t TCvxRemoteSession::CvxRltnGetFulltextIndexSpec(int16_t RltnHdl, int16_t IndexNo,
                                                       TCvxFullTextIndexSpec* Spec) noexcept {
  if (!Spec) return kBufferTooSmall;
  return Call<int16_t>(
      CvxRq::RltnGetFulltextIndexSpec,
      [&](TCvxFormatter& F) {
        CVX_R;
        F.WriteInt16(IndexNo);
      },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        if (r < 0) return r;
        // Each limit leaves out the terminator: Name must hold 41 units, Fields and Separators
        // 1024 each. A longer text is cut, yet the position moves past all of it, so the next
        // field is still read from its start.
        F.ReadZTWideString(Spec->Name, 40);
        F.ReadZTWideString(Spec->Fields, 1023);
        F.ReadZTWideString(Spec->Separators, 1023);
        F.ReadZTWideString(Spec->Dictionary, 40);
        return r;
      });
}

int16_t TCvxRemoteSession::CvxRltnGetIndexNames(int16_t RltnHdl, TCvxChar* Names, int16_t MaxLen) noexcept {
  Reserve(TextBytes(MaxLen));
  return Call<int16_t>(
      CvxRq::RltnGetIndexNames,
      [&](TCvxFormatter& F) {
        CVX_R;
        F.WriteInt16(MaxLen);
      },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        // Read for a negative result as well, as in CvxRltnGetName.
        ReadText(F, Names, MaxLen);
        return r;
      });
}

// The list holds zero characters between its names, so it is copied as it
// came (at most MaxLen units) rather than cut at its first zero.
int16_t TCvxRemoteSession::CvxRltnFullTextIndexGetIndexNames(int16_t RltnHdl, TCvxChar* Names,
                                                             int16_t MaxLen) noexcept {
  Reserve(TextBytes(MaxLen));
  return Call<int16_t>(
      CvxRq::RltnFullTextIndexGetIndexNames,
      [&](TCvxFormatter& F) {
        CVX_R;
        F.WriteInt16(MaxLen);
      },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        // The length prefix, not a zero, ends this field, so the zeros between the names come
        // through in the string.
        const std::u16string List = F.ReadWideString();
        // The field has been consumed by now, so a missing buffer or a MaxLen of 0 merely skips
        // the copy.
        if (Names && MaxLen > 0) {
          // A list of 12 units with a MaxLen of 8 yields its first 8 units, which may end inside a
          // name.
          const size_t N = std::min(List.size(), static_cast<size_t>(MaxLen));
          std::copy_n(List.data(), N, Names);
        }
        return r;
      });
}

int16_t TCvxRemoteSession::CvxRltnGetIndexDesc(int16_t RltnHdl, const TCvxChar* Name, TCvxChar* Desc, int16_t MaxLen,
                                               TCvxBool Readable, TCvxBool IncludeLen) noexcept {
  Reserve(TextBytes(MaxLen));
  return Call<int16_t>(
      CvxRq::RltnGetIndexDesc,
      [&](TCvxFormatter& F) {
        CVX_R;
        F.WriteZTWideString(Name);
        F.WriteInt16(MaxLen);
        // Both flags travel as an Int16 of two bytes, while CvxRltnActivateEditLocks sends its
        // flag as one byte. The width belongs to the request and cannot be unified on this side
        // alone.
        F.WriteInt16(Readable);
        F.WriteInt16(IncludeLen);
      },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        ReadText(F, Desc, MaxLen);
        return r;
      });
}

int16_t TCvxRemoteSession::CvxRltnCreateIndex(int16_t RltnHdl, const TCvxChar* Name, const TCvxChar* Desc,
                                              TCvxBool MustBeUnique) noexcept {
  return Call16(CvxRq::RltnCreateIndex, [&](TCvxFormatter& F) {
    CVX_R;
    F.WriteZTWideString(Name);
    // The description follows the name directly; the terminator of each text is what separates
    // them.
    F.WriteZTWideString(Desc);
    F.WriteInt16(MustBeUnique);
  });
}

int16_t TCvxRemoteSession::CvxRltnDeleteIndex(int16_t RltnHdl, const TCvxChar* Name) noexcept {
  return Call16(CvxRq::RltnDeleteIndex, [&](TCvxFormatter& F) {
    CVX_R;
    F.WriteZTWideString(Name);
  });
}

int16_t TCvxRemoteSession::CvxRltnGetTableInfo(int16_t RltnHdl, TCvxTableInfo* TableInfo) noexcept {
  // The record is both the reason for the request and its target, so a null one is answered
  // locally.
  if (!TableInfo) return kBufferTooSmall;
  return Call<int16_t>(
      CvxRq::RltnGetTableInfo, [&](TCvxFormatter& F) { CVX_I; },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        if (r < 0) return r;
        // The fields arrive in the order in which CvxRltnRestructure sends them and go straight
        // into the record. If the reply ends early, the fields read up to then have already been
        // replaced.
        F.ReadZTWideString(TableInfo->FileName, 255);
        TableInfo->Level = F.ReadInt16();
        F.ReadZTWideString(TableInfo->Language, 40);
        TableInfo->EncryptionMethod = F.ReadByte();
        TableInfo->Capacity = F.ReadInt32();
        return r;
      });
}

int16_t TCvxRemoteSession::CvxRltnDeleteFulltextIndex(int16_t RltnHdl, const TCvxChar* IndexName) noexcept {
  return Call16(CvxRq::RltnDeleteFulltextIndex, [&](TCvxFormatter& F) {
    CVX_R;
    F.WriteZTWideString(IndexName);
  });
}

int16_t TCvxRemoteSession::CvxRltnGetIntegrityRuleCount(int16_t RltnHdl) noexcept {
  return Call16(CvxRq::RltnGetIntegrityRuleCount, [&](TCvxFormatter& F) { CVX_R; });
}

int16_t TCvxRemoteSession::CvxRltnGetIntegrityRuleSpec(int16_t RltnHdl, int16_t Index,
                                                       TCvxIntegrityRuleSpec* Spec) noexcept {
  if (!Spec) return kBufferTooSmall;
  return Call<int16_t>(
      CvxRq::RltnGetIntegrityRuleSpec,
      [&](TCvxFormatter& F) {
        CVX_R;
        F.WriteInt16(Index);
      },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        if (r < 0) return r;
        // This record comes field by field and not as an image, so its layout in memory plays no
        // part. The limits again exclude the terminator, which makes 41, 45, 256 and 256 units the
        // least the four arrays must hold.
        F.ReadZTWideString(Spec->Name, 40);
        F.ReadZTWideString(Spec->MasterTable, 44);
        F.ReadZTWideString(Spec->MasterIndexSpec, 255);
        F.ReadZTWideString(Spec->IndexSpec, 255);
        // The three actions follow the texts as Int16 values, in the order insert, update, delete.
        Spec->InsertAction = F.ReadInt16();
        Spec->UpdateAction = F.ReadInt16();
        Spec->DeleteAction = F.ReadInt16();
        return r;
      });
}

int16_t TCvxRemoteSession::CvxRltnGetMasterLink(int16_t RltnHdl, int16_t MasterRltnHdl, TCvxChar* ParentIndexDesc,
                                                TCvxChar* ChildIndexDesc, int16_t ParentMaxLen,
                                                int16_t ChildMaxLen) noexcept {
  Reserve(TextBytes(ParentMaxLen) + TextBytes(ChildMaxLen));
  return Call<int16_t>(
      CvxRq::RltnGetMasterLink,
      [&](TCvxFormatter& F) {
        CVX_R;
        // The master's handle is re-coded with this session's server handle, and its own session
        // part is lost on the way. Both relations must therefore belong to this session, or the
        // index would name another relation.
        F.WriteInt16(ServerRltnHdl(MasterRltnHdl));
        F.WriteInt16(ParentMaxLen);
        F.WriteInt16(ChildMaxLen);
      },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        // Parent before child, as the lengths were sent. Each text is consumed even if its buffer
        // is missing, so the child's text is found in any case.
        ReadText(F, ParentIndexDesc, ParentMaxLen);
        ReadText(F, ChildIndexDesc, ChildMaxLen);
        return r;
      });
}

int16_t TCvxRemoteSession::CvxRltnRefreshIndex(int16_t RltnHdl, const TCvxChar* IndexName) noexcept {
  return Call16(CvxRq::RltnRefreshIndex, [&](TCvxFormatter& F) {
    // Goes by the index alone, unlike the requests that create or delete an index, which send the
    // whole handle.
    CVX_I;
    F.WriteZTWideString(IndexName);
  });
}

int16_t TCvxRemoteSession::CvxRltnIsAdlRltn(int16_t RltnHdl) noexcept {
  return Call16(CvxRq::RltnIsAdlRltn, [&](TCvxFormatter& F) { CVX_I; });
}

int16_t TCvxRemoteSession::CvxRltnCreateFullTextIndex(int16_t RltnHdl, TCvxFullTextDefinition* D) noexcept {
  // D is read for the request and filled from the reply, so it is needed on both ways.
  if (!D) return kBufferTooSmall;
  return Call<int16_t>(
      CvxRq::RltnCreateFullTextIndex,
      [&](TCvxFormatter& F) {
        CVX_R;
        F.WriteZTWideString(FieldText(D->IndexTable).c_str());
        F.WriteZTWideString(FieldText(D->Relation).c_str());
        // The field list holds its names each followed by a zero; as one
        // zero-terminated text it goes with commas between them.
        F.WriteZTWideString(FullTextFieldsText(D->FieldList).c_str());
        F.WriteZTWideString(FieldText(D->ExtendedCharSet).c_str());
        F.WriteZTWideString(FieldText(D->ContraIndex).c_str());
        // The comparison turns a flag of any nonzero value into the byte 1.
        F.WriteBool(D->ContraIndexIsAnsi != 0);
        F.WriteZTWideString(FieldText(D->MaskField).c_str());
        F.WriteInt32(D->MaxReference);
        F.WriteInt32(D->WorkStep);
        F.WriteBool(D->UseExistingIndexTable != 0);
        F.WriteBool(D->IncludeNewWords != 0);
        F.WriteBool(D->ScanHtml != 0);
        F.WriteBool(D->ScanRTF != 0);
        F.WriteBool(D->MinimalMode != 0);
        // The three counters go out with the caller's values; the image in the reply then replaces
        // them.
        F.WriteInt32(D->RecordsRead);
        F.WriteInt32(D->SizeOfIndexTable);
        F.WriteInt32(D->SizeOfRelTable);
      },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        uint8_t Image[sizeof(TCvxFullTextDefinition)];
        // There is no early return for a negative result here: the record's image is expected in
        // every reply and is decoded over D. FieldList comes back as the raw array, with zeros
        // between its names and not the commas of the request.
        CvxRemoteImage::Decode(Image, F.ReadLPData(Image, sizeof Image), *D);
        return r;
      });
}

int16_t TCvxRemoteSession::CvxRltnCreateFullTextIndex2(int16_t RltnHdl, const TCvxChar* Name, const TCvxChar* Fields,
                                                       const TCvxChar* Dictionary, const TCvxChar* Separators,
                                                       TCvxProgressFunc2 ProgressFunc, void* ProgressParam) noexcept {
  // Builds its request by hand, since progress reports may arrive before the reply and need
  // TransmitWithProgress. A failure in this block means that nothing has been sent yet.
  try {
    BeginRequest(CvxRq::RltnCreateFullTextIndex2);
    TCvxFormatter& F = *FFormatter;
    CVX_R;
    F.WriteZTWideString(Name);
    F.WriteZTWideString(Fields);
    F.WriteZTWideString(Dictionary);
    F.WriteZTWideString(Separators);
  } catch (...) {
    return kGeneralError;
  }
  // A zero says that the final reply is in the stream with its frame already read, so the next
  // read finds the result. Anything else is an error to pass on.
  if (const int16_t t = TransmitWithProgress(ProgressFunc, ProgressParam); t != 0) return t;
  try {
    return FFormatter->ReadInt16();
  } catch (...) {
    // The method is noexcept, so a reply too short for its result has to be turned into a code
    // here.
    return CVX_REMOTE_BAD_REPLY;
  }
}

int16_t TCvxRemoteSession::CvxRltnRefreshFullTextIndex(int16_t RltnHdl, const TCvxChar* IndexName,
                                                       TCvxProgressFunc2 ProgressFunc, void* ProgressParam) noexcept {
  // Takes the same three steps as CvxRltnCreateFullTextIndex2: build, transmit with progress, read
  // the result. ReceiveReply accepts progress reports for these two request codes and treats them
  // as a bad reply for others.
  try {
    BeginRequest(CvxRq::RltnRefreshFullTextIndex);
    TCvxFormatter& F = *FFormatter;
    CVX_R;
    F.WriteZTWideString(IndexName);
  } catch (...) {
    return kGeneralError;
  }
  if (const int16_t t = TransmitWithProgress(ProgressFunc, ProgressParam); t != 0) return t;
  try {
    return FFormatter->ReadInt16();
  } catch (...) {
    return CVX_REMOTE_BAD_REPLY;
  }
}

int32_t TCvxRemoteSession::CvxRltnRecordCount(int16_t RltnHdl) noexcept {
  // Uses the 32-bit form of the call, as a record count may exceed the 32767 of an Int16 result.
  return Call32(CvxRq::RltnRecordCount, [&](TCvxFormatter& F) { CVX_R; });
}

// The zero-terminated names are those of one relation column at most.
int16_t TCvxRemoteSession::CvxRltnFullTextIndexGetRelationNames(int16_t RltnHdl, int16_t IndexHdl, TCvxChar* Names,
                                                                int16_t MaxLen) noexcept {
  Reserve(TextBytes(MaxLen));
  return Call<int16_t>(
      CvxRq::RltnFullTextIndexGetRelationNames,
      [&](TCvxFormatter& F) {
        CVX_R;
        // The index is itself addressed by a relation handle, so it needs the same re-coding as
        // RltnHdl.
        F.WriteInt16(ServerRltnHdl(IndexHdl));
        F.WriteInt16(MaxLen);
      },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        // This field ends at its first zero, unlike the list of index names, which has a length
        // prefix and may contain zeros.
        ReadZT(F, Names, MaxLen);
        return r;
      });
}

int16_t TCvxRemoteSession::CvxRltnGetInfo(int16_t RltnHdl, TCvxRltnInfo* Info) noexcept {
  if (!Info) return kBufferTooSmall;
  return Call<int16_t>(
      CvxRq::RltnGetInfo, [&](TCvxFormatter& F) { CVX_R; },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        uint8_t Image[sizeof(TCvxRltnInfo)];
        // The image is read for any result, and an empty one leaves Info as it was.
        CvxRemoteImage::Decode(Image, F.ReadLPData(Image, sizeof Image), *Info);
        return r;
      });
}

int16_t TCvxRemoteSession::CvxRltnClose(int16_t RltnHdl) noexcept {
  return Call16(CvxRq::RltnClose, [&](TCvxFormatter& F) { CVX_R; });
}

int16_t TCvxRemoteSession::CvxRltnGetRelationTableName(int16_t RltnHdl, const TCvxChar* FieldName, TCvxChar* TableName,
                                                       int16_t MaxLen) noexcept {
  Reserve(TextBytes(MaxLen));
  return Call<int16_t>(
      CvxRq::RltnGetRelationTableName,
      [&](TCvxFormatter& F) {
        CVX_I;
        // The field's name goes before the length here, whereas most length-only requests put
        // MaxLen right after the handle.
        F.WriteZTWideString(FieldName);
        F.WriteInt16(MaxLen);
      },
      [&](TCvxFormatter& F) {
        const int16_t r = F.ReadInt16();
        ReadText(F, TableName, MaxLen);
        return r;
      });
}

int16_t TCvxRemoteSession::CvxRltnActivateEditLocks(int16_t RltnHdl, TCvxBool Value) noexcept {
  return Call16(CvxRq::RltnActivateEditLocks, [&](TCvxFormatter& F) {
    CVX_R;
    // One byte, not the Int16 that the index requests use for their flags.
    F.WriteByte(Value);
  });
}

#undef CVX_R
#undef CVX_I
