/*
 * Checks three types whose values don't behave like plain fields: the binary type, which keeps its
 * bytes in a separate block, the null type, which turns every tested operation into null, and the
 * relation type, which only marks a column. Values are made from a shared type object and then
 * changed or converted through that type.
 */
#include <gtest/gtest.h>

#include "testing/CvxDataTestUtil.h"
#include "engine/foundation/CvxDataBinary.h"

TEST(CvxBinaryType, BytesNullAndReuse) {
  TType B = Plain(ctBlob, true);
  TValue V(B);
  // The value is joined from two pieces, 3 bytes of the first and 2 of the second.
  B->SetBytes(V.V, "abc", "de", 3, 2);
  EXPECT_EQ(B->GetAnsiString(V.V), "abcde");
  EXPECT_EQ(B->GetSize(V.V), 5);
  EXPECT_FALSE(B->IsNull(V.V));
  const uint8_t* Block = V.V.BinaryValue.Blob;
  V.Null();
  EXPECT_TRUE(B->IsNull(V.V));
  EXPECT_EQ(B->GetSize(V.V), 0);
  B->SetAnsiString(V.V, "z");
  EXPECT_EQ(V.V.BinaryValue.Blob, Block);  // the block is kept and reused
  EXPECT_EQ(B->GetAnsiString(V.V), "z");
  B->SetAnsiString(V.V, "");
  EXPECT_TRUE(B->IsNull(V.V));  // an empty value is null
  EXPECT_EQ(PlainMessage([&] { B->GetBytes(V.V); }), "Is not a binary.");
}

TEST(CvxBinaryType, TypeAndCopies) {
  TType B = Plain(ctBlob, true);
  // The size is that of the fixed part, 4 bytes, however long the content in the block is.
  EXPECT_EQ(B->DataSize(), 4);
  EXPECT_FALSE(B->HasNullByte());
  EXPECT_EQ(B->SqlName(), u"LONGVARBINARY");
  EXPECT_EQ(B->CvpName(), u"Blob");
  EXPECT_EQ(TCvxDataType::GetSuperType(TCvxDataType::GetNullType(6), Plain(ctBlob)), B);

  TValue A(B), C(B);
  B->SetBytes(A.V, "12345", nullptr, 5, 0);
  B->CopyTo(A.V, C.V);
  EXPECT_NE(C.V.BinaryValue.Blob, A.V.BinaryValue.Blob);  // a copy owns its block
  EXPECT_EQ(B->GetAnsiString(C.V), "12345");
  // Both sources lie in the block being written: 4 bytes from offset 1 ("2345") and then 5 from
  // the start ("12345"). They must be read before the old content is overwritten or released.
  B->SetBytes(A.V, A.V.BinaryValue.Blob + 1, A.V.BinaryValue.Blob, 4, 5);  // from its own block
  EXPECT_EQ(B->GetAnsiString(A.V), "234512345");
  // Code 47 is raised because this type was created without allowing null.
  EXPECT_EQ(EngineCode([] {
              TValue V(Plain(ctBlob));
              V.Null();
            }),
            47);
}

TEST(CvxNullType, EveryOperationYieldsNull) {
  TType Null = TCvxDataType::GetNullType(6);
  TType Int = Plain(ctLongInt);
  // The null type wins on either side and whatever the other type is, so the result type needs no
  // further rules.
  EXPECT_EQ(TCvxDataType::GetResultDataType(dboPlus, Null, Int), Null);
  EXPECT_EQ(TCvxDataType::GetResultDataType(dboPlus, Int, Null), Null);
  EXPECT_EQ(TCvxDataType::GetResultDataType(dboMod, Str(10), Null), Null);
  EXPECT_EQ(Null->GetResultDataType(duoMinus), Null);
  TValue N(Null), Five(Int), R(Null);
  Null->SetNull(N.V);
  Five.Int(5);
  TCvxDataType::Calculate(dboPlus, N.V, Five.V, R.V, Null, Int, Null);
  EXPECT_TRUE(Null->IsValueOfType(R.V));
  EXPECT_TRUE(Null->IsNull(R.V));
  TCvxDataType::Calculate(dboPlus, Five.V, N.V, R.V, Int, Null, Null);
  EXPECT_TRUE(Null->IsNull(R.V));
  EXPECT_EQ(Null->DataSize(), 0);
  EXPECT_EQ(Null->SqlName(), u"<null type>");
  EXPECT_EQ(PlainMessage([&] { Null->SetReference(R.V, nullptr); }), "Null type cannot be a reference.");
  EXPECT_FALSE(TCvxDataType::IsReference(R.V));  // -1 is no reference although bit 15 is set
}

TEST(CvxNullType, NullMakesOtherTypesNull) {
  TType Null = TCvxDataType::GetNullType(6);
  TValue N(Null);
  Null->SetNull(N.V);
  // Each of these types is nullable but marks null in its own way, so the conversion has to go
  // through the target type.
  for (TType T : {Plain(ctInt16, true), Plain(ctFloat, true), Plain(ctDate, true), Str(5, true), WStr(5, true),
                  Plain(ctGuid, true), Plain(ctChar, true)}) {
    TValue V(T);
    TCvxDataType::Convert(N.V, V.V, Null, T, false);
    EXPECT_TRUE(T->IsNull(V.V)) << Utf16ToUtf8(T->SqlName());
  }
  TValue Long(Plain(ctLongInt));
  TCvxDataType::Convert(N.V, Long.V, Null, Long.Type, false);
  EXPECT_EQ(Long.Type->GetInteger(Long.V), 0);  // not nullable: the default
}

TEST(CvxRelationType, MarksTheColumnOnly) {
  TType R = Plain(ctRelation);
  TValue V(R);
  EXPECT_EQ(R->DataSize(), 0);
  EXPECT_EQ(R->SqlName(), u"Relation");
  // A relation value is not null even after it was created without content, and SetNull makes it
  // empty instead.
  EXPECT_FALSE(R->IsNull(V.V));
  R->SetNull(V.V);
  EXPECT_TRUE(TCvxDataType::IsEmpty(V.V));
  EXPECT_EQ(TCvxDataType::GetSuperType(R, R), nullptr);
}
