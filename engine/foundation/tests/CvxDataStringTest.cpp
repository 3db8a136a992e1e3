/*
 * Checks how the engine's string and single-character column types store, convert, compare and
 * combine values. A test usually takes a type from Str, WStr or Plain, wraps a value record in
 * TValue, calls the type's methods on that record and then looks at the text, the raw bytes or the
 * error raised. Later tests write a record field with the field codec and read it by several
 * routes, which must agree with each other and with the code page conversion. The engine's ANSI
 * code page is state shared by the tests, so the one that changes it puts the old one back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "testing/CvxDataTestUtil.h"
#include "engine/foundation/CvxDataString.h"
#include "engine/foundation/CvxFieldCodec.h"
#include "platform/text/CodePage.h"

namespace {

// Yields null when the type is not a string type. Callers dereference the result directly, so pass
// only types known to be strings.
const TCvxStringType* AsStr(TType T) { return dynamic_cast<const TCvxStringType*>(T); }

std::string Ansi(TType T, const TCvxDataValue& V) { return T->GetAnsiString(V); }

}  // namespace

// The expected DataSize is the length prefix, plus the room times the character width, plus one
// indicator byte if nullable. VARCHAR(255) needs 1 + 255 = 256, VARCHAR(256) moves to a two-byte
// prefix and needs 258, and the nullable VARWCHAR(20) needs 2 + 40 + 1 = 43. The memo types count
// only their 4 bytes, not their text.
TEST(CvxStringType, LayoutBySizeAndLevel) {
  struct Case {
    TType Type;
    int32_t SizeByteCount;
    int16_t DataSize;
    const char16_t* SqlName;
  } Cases[] = {
      {Str(255), 1, 256, u"VARCHAR(255)"},
      {Str(256), 2, 258, u"VARCHAR(256)"},
      {Str(255, true), 1, 257, u"VARCHAR(255)"},
      {Str(20, false, 6, u"German_CS"), 1, 21, u"VARCHAR(20) COLLATE German_CS"},
      {WStr(20, true), 2, 43, u"VARWCHAR(20)"},
      {Plain(ctMemo), 4, 4, u"LONGVARCHAR"},
      {Plain(ctWideMemo), 4, 4, u"LONGVARWCHAR"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(AsStr(C.Type)->SizeByteCount(), C.SizeByteCount) << Utf16ToUtf8(C.SqlName);
    EXPECT_EQ(C.Type->DataSize(), C.DataSize) << Utf16ToUtf8(C.SqlName);
    EXPECT_EQ(C.Type->SqlName(), C.SqlName);
    EXPECT_EQ(C.Type->CvpName(), u"String");
  }
  // The value buffer is the record field: indicator first at level 6, last below.
  TValue L6(Str(3, true, 6)), L5(Str(3, true, 5));
  L6.Text(u"ab");
  L5.Text(u"ab");
  const uint8_t Field6[] = {1, 2, 'a', 'b'};
  // The column has room for three characters, so at level 5 the unused third one is a zero byte
  // and the indicator sits at offset 4, after the full room rather than straight after the text.
  const uint8_t Field5[] = {2, 'a', 'b', 0, 1};
  EXPECT_EQ(std::memcmp(L6.V.AnsiValue.YStr, Field6, sizeof(Field6)), 0);
  EXPECT_EQ(std::memcmp(L5.V.AnsiValue.YStr, Field5, sizeof(Field5)), 0);
  // GetSize counts what is in use: length byte, indicator and two characters, 4 in all, although
  // the field takes 5 bytes.
  EXPECT_EQ(L5.Type->GetSize(L5.V), 1 + 1 + 2);
}

// The wide limit is half the ANSI one, 16382 against 32764, because each character takes two
// bytes. The wide case asks for just one character too many, which pins the edge of the range.
TEST(CvxStringType, DeclarationErrors) {
  struct Case {
    TCvxColumnType Code;
    int32_t MaxLength;
    const char16_t* Message;
  } Cases[] = {
      {ctString, 40000, u"String type has a length of 40000, which is outside the allowed range of 1 to 32764"},
      {ctWideString, 16383, u"String type has a length of 16383, which is outside the allowed range of 1 to 16382"},
  };
  for (const auto& C : Cases) {
    try {
      TCvxDataType::GetStringType(C.Code, false, C.MaxLength, u"", 6);
      // Records the failure without leaving the test, so the remaining cases still run; the
      // message names the length that was accepted.
      ADD_FAILURE() << C.MaxLength;
    } catch (const ECvxEngine& E) {
      EXPECT_EQ(E.Code(), 189);
      EXPECT_EQ(E.Message(), C.Message);
    }
  }
  try {
    Str(10, false, 6, u"Klingon_CI");
    FAIL();
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Message(), u"Collation \"Klingon_CI\" does not exist");
  }
  EXPECT_TRUE(TCvxStringType::IsSupportedCollation(u"CorvoDB_CI"));
  EXPECT_FALSE(TCvxStringType::IsSupportedCollation(u"Klingon"));
  EXPECT_NE(TCvxDataType::GetStringType(ctMemo, false, 40000, u"", 6), nullptr);  // unbounded, no limit
}

TEST(CvxStringType, StoresCutsAndNulls) {
  // Text longer than the room is cut without an error: "abcdef" in a room of 4 is stored as
  // "abcd".
  TValue S(Str(4, true));
  S.Text(u"abcdef");
  EXPECT_EQ(Ansi(S.Type, S.V), "abcd");
  EXPECT_EQ(AsStr(S.Type)->GetLength(S.V), 4);
  S.Null();
  EXPECT_TRUE(S.Type->IsNull(S.V));
  EXPECT_EQ(Ansi(S.Type, S.V), "abcd");  // the characters stay behind the indicator
  // The default of a nullable string is the empty text, not null, so GetDefault has to set the
  // indicator again as well as clear the length.
  S.Type->GetDefault(S.V);
  EXPECT_FALSE(S.Type->IsNull(S.V));
  EXPECT_EQ(Ansi(S.Type, S.V), "");

  TValue Max(Str(5));
  Max.Type->GetMaximum(Max.V);
  // The maximum is a single character of code zero. The string is built from a count because a
  // "\0" literal would convert to an empty one.
  EXPECT_EQ(Ansi(Max.Type, Max.V), std::string(1, '\0'));

  TValue Memo(Plain(ctMemo, true));
  Memo.Text(std::u16string(300, u'x'));
  EXPECT_EQ(AsStr(Memo.Type)->GetLength(Memo.V), 300);
  // Setting null on a column declared without nulls must raise engine error 47 rather than be
  // ignored.
  EXPECT_EQ(EngineCode([] {
              TValue V(Str(3));
              V.Null();
            }),
            47);
}

TEST(CvxStringType, CodePages) {
  TValue S(Str(10)), W(WStr(10));
  S.Text(u"tűz ő");  // the engine's ANSI code page holds ő and ű
  EXPECT_EQ(S.Str(), u"tűz ő");
  // This local pointer hides the Ansi helper function for the rest of the test, which is why the
  // last check calls GetAnsiString directly.
  const auto* Ansi = dynamic_cast<const TCvxAnsiStringType*>(S.Type);
  Ansi->SetAsWideString(S.V, u"tűz ő");  // the built-in collation's code page does not
  // Each character the target code page lacks becomes one '?', so the length stays at five.
  // Reading back cannot restore the lost letters.
  EXPECT_EQ(S.Str(), u"t?z ?");
  W.Text(u"Ωmega");
  EXPECT_EQ(W.Str(), u"Ωmega");
  EXPECT_EQ(W.Type->GetAnsiString(W.V), "?mega");
}

// A reference value works on the caller's memory, so Record has to outlive each value that points
// into it. The 0xEE fill makes a write outside the field visible.
TEST(CvxStringType, ReferenceWritesInPlace) {
  uint8_t Record[16];
  std::memset(Record, 0xEE, sizeof(Record));
  TType T = Str(5, true, 6);
  TValue Ref(T), Copy(T);
  // The field starts at offset 4 to leave bytes in front of it; Record[3] is checked below to
  // prove that the write did not start too early.
  T->SetReference(Ref.V, Record + 4);
  T->SetAnsiString(Ref.V, "hey");
  const uint8_t Field[] = {1, 3, 'h', 'e', 'y'};
  EXPECT_EQ(std::memcmp(Record + 4, Field, sizeof(Field)), 0);
  EXPECT_EQ(Record[3], 0xEE);
  // The cast picks the overload that reads a raw field instead of a value record.
  EXPECT_EQ(AsStr(T)->GetLength(static_cast<const void*>(Record + 4)), 3);
  T->CopyTo(Ref.V, Copy.V);
  // CopyTo hands on the reference, so the copy still points into Record. Assign, used below, gives
  // the target its own characters, which is the call to use when the value must outlive the
  // record.
  EXPECT_TRUE(TCvxDataType::IsReference(Copy.V));
  TValue Owned(T);
  T->Assign(Owned.V, Ref.V, T);
  EXPECT_FALSE(TCvxDataType::IsReference(Owned.V));
  EXPECT_EQ(Ansi(T, Owned.V), "hey");
}

// Types are compared by address, so this also requires equal declarations to yield one shared type
// object. Lengths add up and stop at the limit: 10 + 20 gives 30, while 30000 + 30000 gives 32764.
// One wide operand makes the result wide, one nullable operand makes it nullable, and a pair that
// cannot be joined gives null instead of an error.
TEST(CvxStringType, ResultTypes) {
  struct Case {
    TType A, B, Expected;
  } Cases[] = {
      {Str(10), Str(20), Str(30)},
      {Str(30000), Str(30000), Str(32764)},
      {Str(10), Plain(ctMemo), Plain(ctMemo)},
      {Plain(ctMemo), Str(10, true), Plain(ctMemo, true)},
      {WStr(10), Str(20), WStr(30)},
      {Str(20), WStr(10), WStr(30)},
      {WStr(10), Plain(ctMemo), WStr(16382)},
      {WStr(10), Plain(ctWideMemo), Plain(ctWideMemo)},
      {Str(10), Plain(ctChar), nullptr},
      {Str(10), Plain(ctInt16), nullptr},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(TCvxDataType::GetResultDataType(dboPlus, C.A, C.B), C.Expected)
        << Utf16ToUtf8(C.A->SqlName()) << " + " << Utf16ToUtf8(C.B->SqlName());
  EXPECT_EQ(TCvxDataType::GetResultDataType(dboMinus, Str(10), Str(10)), nullptr);
  EXPECT_EQ(Str(10)->GetResultDataType(duoStringUpper), Str(10));
  EXPECT_EQ(Str(10)->GetResultDataType(duoMinus), nullptr);
}

// A null operand makes the whole result null, while an empty one adds nothing. With mixed widths
// the ANSI operand is widened through its code page first, so "ő" arrives intact next to wide
// text.
TEST(CvxStringType, Concatenation) {
  struct Case {
    TType A;
    const char16_t* X;
    bool XNull;
    TType B;
    const char16_t* Y;
    bool YNull;
    const char16_t* Expected;  // nullptr: the result is null
  } Cases[] = {
      {Str(10, true), u"ab", false, Str(10, true), u"", true, nullptr},
      {Str(10), u"ab", false, Str(10), u"", false, u"ab"},
      {Str(10), u"ab", false, Plain(ctMemo), u"cd", false, u"abcd"},
      {WStr(10), u"ab", false, Str(10), u"ő", false, u"abő"},
      {Str(10), u"ő", false, WStr(10), u"Ω", false, u"őΩ"},
  };
  for (const auto& C : Cases) {
    TValue A(C.A), B(C.B);
    C.XNull ? A.Null() : A.Text(C.X);
    C.YNull ? B.Null() : B.Text(C.Y);
    TType R = TCvxDataType::GetResultDataType(dboPlus, C.A, C.B);
    ASSERT_NE(R, nullptr);
    TValue Result(R);
    TCvxDataType::Calculate(dboPlus, A.V, B.V, Result.V, C.A, C.B, R);
    if (C.Expected)
      EXPECT_EQ(Result.Str(), C.Expected) << Utf16ToUtf8(C.X);
    else
      EXPECT_TRUE(R->IsNull(Result.V)) << Utf16ToUtf8(C.X);
  }
  // The result may be an operand's own record.
  TValue A(Plain(ctMemo));
  A.Text(u"ab");
  // The same record is left operand, right operand and result, so both inputs must be read before
  // the target is overwritten or its buffer replaced.
  TCvxDataType::Calculate(dboPlus, A.V, A.V, A.V, A.Type, A.Type, A.Type);
  EXPECT_EQ(A.Str(), u"abab");
}

TEST(CvxStringType, CaseMapping) {
  TValue S(Str(10)), Up(Str(10)), W(WStr(10));
  S.Text(u"café");
  Up.Type->CalculateWith(duoStringUpper, Up.V, S.V, S.Type);
  EXPECT_EQ(Up.Str(), u"CAFÉ");
  // Source and target are one record here, so the mapping must cope with reading and writing the
  // same characters. The accented letter checks that it goes beyond ASCII.
  Up.Type->CalculateWith(duoStringLower, Up.V, Up.V, Up.Type);
  EXPECT_EQ(Up.Str(), u"café");
  W.Text(u"Ab");
  W.Type->CalculateWith(duoStringUpper, W.V, W.V, W.Type);
  EXPECT_EQ(W.Str(), u"AB");
}

// Without options case is ignored, also between ANSI and wide operands: "a" sorts below "B"
// although its code, 0x61, is above 0x42. A text that is a prefix of the other is the lesser one.
TEST(CvxStringType, Comparison) {
  struct Case {
    TType A;
    const char16_t* X;
    TType B;
    const char16_t* Y;
    TStrCmpOptions Options;
    int32_t Expected;
  } Cases[] = {
      {Str(10), u"abc", Str(10), u"ABD", {}, CVX_CMP_LESS},
      {Str(10), u"abc", Str(10), u"ABC", {}, CVX_CMP_EQUAL},
      {Str(10), u"abc", Str(10), u"ABC", {scoCaseSensitive}, CVX_CMP_GREATER},
      {Str(10), u"b", WStr(10), u"A", {}, CVX_CMP_GREATER},
      {WStr(10), u"a", Str(10), u"B", {}, CVX_CMP_LESS},
      {Plain(ctMemo), u"ab", Str(10), u"abc", {}, CVX_CMP_LESS},
  };
  for (const auto& C : Cases) {
    TValue A(C.A), B(C.B);
    A.Text(C.X);
    B.Text(C.Y);
    EXPECT_EQ(TCvxDataType::Compare(A.V, B.V, C.A, C.B, C.Options), C.Expected) << Utf16ToUtf8(C.X);
  }
}

// Case handling follows the collation: "h*" finds "Hello" under the default one but not under
// German_CS. An escaped star stands for itself, so a\*c takes "a*c" and refuses "abc".
TEST(CvxStringType, Matches) {
  struct Case {
    TType Type;
    const char16_t* Text;
    const char16_t* Pattern;
    bool Expected;
  } Cases[] = {
      {Str(10), u"Hello", u"h*", true},
      {Str(10, false, 6, u"German_CS"), u"Hello", u"h*", false},
      {Str(10, false, 6, u"German_CS"), u"Hello", u"H?llo", true},
      {WStr(10), u"abc", u"a?c", true},
      {WStr(10), u"abc", u"*c", true},
      {Str(10), u"a", u"a**", false},
      {Str(10), u"a*c", u"a\\*c", true},
      {Str(10), u"abc", u"a\\*c", false},
  };
  for (const auto& C : Cases) {
    TValue V(C.Type), P(C.Type);
    V.Text(C.Text);
    P.Text(C.Pattern);
    EXPECT_EQ(AsStr(C.Type)->Matches(V.V, P.V, C.Type, u'*', u'?', u'\\'), C.Expected)
        << Utf16ToUtf8(C.Text) << " ~ " << Utf16ToUtf8(C.Pattern);
  }
  TValue V(Str(10)), Null(Str(10, true));
  V.Text(u"x");
  Null.Null();
  // A null pattern matches nothing, and the answer is a plain false rather than an error.
  EXPECT_FALSE(AsStr(V.Type)->Matches(V.V, Null.V, Null.Type, u'*', u'?', 0));
}

// Works on a bare TCvxDataValue, so InitValue must come before first use and DoneValue after each
// round.
TEST(CvxStringType, ConvertsInPlace) {
  TType W = WStr(10), S = Str(10);
  TCvxDataValue V;
  TCvxDataType::InitValue(V);
  W->SetWideString(V, u"ő12");
  TCvxDataType::Convert(V, W, S, true);
  EXPECT_TRUE(S->IsValueOfType(V));
  EXPECT_EQ(S->GetWideString(V), u"ő12");
  // After the conversion the record holds a value of S, so S releases it and not W. Only then may
  // the record take a new wide text.
  S->DoneValue(V);
  // The same record as source and target of an ANSI conversion.
  W->SetWideString(V, u"xyz");
  S->ConvertFrom(V, V, W);
  EXPECT_TRUE(S->IsValueOfType(V));
  EXPECT_EQ(S->GetAnsiString(V), "xyz");
  S->DoneValue(V);
}

// A char value keeps its character in the record, so this checks that the marks telling an
// assigned value from an empty one travel with it through CopyTo, Assign and a conversion to its
// own type.
TEST(CvxCharType, ValueSurvivesAssignmentAndCopy) {
  TType C = Plain(ctChar);
  TValue A(C), B(C), D(C);
  A.Text(u"A");
  EXPECT_FALSE(TCvxDataType::IsEmpty(A.V));
  EXPECT_FALSE(C->IsNull(A.V));
  EXPECT_TRUE(C->IsValueOfType(A.V));
  C->CopyTo(A.V, B.V);
  EXPECT_EQ(Ansi(C, B.V), "A");
  C->Assign(D.V, A.V, C);
  EXPECT_EQ(Ansi(C, D.V), "A");
  TCvxDataType::Convert(A.V, C, C, false);
  EXPECT_EQ(Ansi(C, A.V), "A");

  TValue Empty(C), Target(C);
  Target.Text(u"Z");
  C->CopyTo(Empty.V, Target.V);  // copying an unassigned value empties the target
  EXPECT_TRUE(TCvxDataType::IsEmpty(Target.V));
  EXPECT_FALSE(C->IsValueOfType(Empty.V));
}

// One character is the whole room, and unlike the longer string types a second one raises an error
// instead of being cut. Empty text becomes null in a nullable column, and so does the default.
TEST(CvxCharType, TextAndLimits) {
  TType C = Plain(ctChar, true);
  TValue V(C);
  V.Text(u"ő");
  EXPECT_EQ(V.Str(), u"ő");
  try {
    V.Text(u"AB");
    FAIL();
  } catch (const EkqConvertError& E) {
    EXPECT_EQ(E.Message(), u"String too long");
  }
  V.Text(u"");
  EXPECT_TRUE(C->IsNull(V.V));
  C->GetMaximum(V.V);
  // The cast to unsigned is needed because plain char may be signed, and 254 would then read as
  // -2.
  EXPECT_EQ(static_cast<uint8_t>(Ansi(C, V.V)[0]), 254);
  C->GetDefault(V.V);
  EXPECT_TRUE(C->IsNull(V.V));
  EXPECT_EQ(C->SqlName(), u"CHAR(1)");
  EXPECT_EQ(C->DataSize(), 2);

  TValue Low(Plain(ctChar)), High(Plain(ctChar));
  Low.Text(u"a");
  High.Text(u"é");
  // "é" is stored as a byte above 0x7F, so a comparison of signed chars would wrongly put it below
  // "a".
  EXPECT_EQ(TCvxDataType::Compare(Low.V, High.V, Low.Type, High.Type, {}), CVX_CMP_LESS);

  TValue Level1(Plain(ctChar, true, 1));
  Level1.Text(u"é");  // kept in code page 850 at level 1
  // The letter is 0x82 in code page 850 but 0xE9 in the Windows ones, so the raw byte proves which
  // page was used and Str must convert back from the same one.
  EXPECT_EQ(Level1.V.CharValue1.Value, 0x82);
  EXPECT_EQ(Level1.V.CharValue1.NotNull, 1);
  EXPECT_EQ(Level1.Str(), u"é");
}

// A text taken from the value's own buffer, overlapping where it goes.
TEST(CvxStringType, TextFromItsOwnBuffer) {
  for (TType T : {Str(20), Plain(ctMemo)}) {
    TValue V(T);
    V.Text(u"abcdef");
    const char* Own = reinterpret_cast<const char*>(AsStr(T)->CharsOf(V.V));
    // The source covers characters 2 to 5 and the target 0 to 3 of one buffer, so they overlap by
    // two. The store must move the bytes safely and must not release the buffer before reading it.
    T->SetAnsiString(V.V, Own + 2, 4);
    EXPECT_EQ(Ansi(T, V.V), "cdef") << Utf16ToUtf8(T->SqlName());
    // The address is fetched again because the previous store may have replaced the buffer.
    T->SetAnsiString(V.V, reinterpret_cast<const char*>(AsStr(T)->CharsOf(V.V)), 2);
    EXPECT_EQ(Ansi(T, V.V), "cd") << Utf16ToUtf8(T->SqlName());
  }
}

// A caller's text goes into an ANSI value as its converted bytes go in: the
// same buffer byte for byte (length, indicators and what lies behind the
// length), over every start a parameter's value can have.
TEST(CvxStringType, WideTextStoresItsConvertedBytes) {
  // The 12 and 40 character texts exceed the room of 10 and test the cut, while the 100 and 101
  // character ones fit the larger types. The combining accent and the surrogate pair check that
  // both routes agree where code units and visible characters differ.
  const std::u16string Long(100, u'q');
  const std::u16string Texts[] = {u"",       u"abc",           std::u16string(40, u'k'), u"abcde\u0301",
                                  u"tűz ő",  u"ab\xD83D\xDE00", Long,                     Long + u"ő",
                                  u"abcdefghijkl"};
  const std::u16string Before[] = {u"", u"zzzzzzzzzz", std::u16string(120, u'z')};
  for (TType T : {Str(10, true), Str(10, true, 5), Str(300), Plain(ctMemo, true)}) {
    const auto* Ansi = dynamic_cast<const TCvxAnsiStringType*>(T);
    ASSERT_NE(Ansi, nullptr);
    for (const std::u16string& Old : Before)
      for (const std::u16string& Text : Texts) {
        const std::string Where = Utf16ToUtf8(T->SqlName() + u" " + Old.substr(0, 12) + u" <- " + Text);
        TValue Direct(T), Converted(T);
        for (TValue* V : {&Direct, &Converted}) {
          if (!Old.empty()) V->Text(Old.substr(0, static_cast<size_t>(Ansi->MaxLength())));
          // Nulling after the old text leaves its characters behind the indicator, so the store
          // that follows has to mark the value as not null again.
          if (T->Nullable()) V->Null();
        }
        Ansi->SetWideText(Direct.V, Text);
        Ansi->SetAnsiString(Converted.V, Utf16ToAnsi(Text, EngineAnsiCodePage()));
        // Must stop the test on a mismatch: the comparison below reads YSize bytes from both
        // buffers and would run past the shorter one.
        ASSERT_EQ(Direct.V.AnsiValue.YSize, Converted.V.AnsiValue.YSize) << Where;
        EXPECT_EQ(std::memcmp(Direct.V.AnsiValue.YStr, Converted.V.AnsiValue.YStr,
                              static_cast<size_t>(Direct.V.AnsiValue.YSize)),
                  0)
            << Where;
        EXPECT_FALSE(T->IsNull(Direct.V)) << Where;
      }
  }
  // Into a reference the bytes land in the record, as the converted ones do.
  uint8_t Direct[16], Converted[16];
  std::memset(Direct, 0xEE, sizeof Direct);
  std::memset(Converted, 0xEE, sizeof Converted);
  TType T = Str(5, true, 6);
  const auto* Ansi = dynamic_cast<const TCvxAnsiStringType*>(T);
  TValue A(T), B(T);
  T->SetReference(A.V, Direct + 4);
  T->SetReference(B.V, Converted + 4);
  Ansi->SetWideText(A.V, u"hey");
  Ansi->SetAnsiString(B.V, "hey");
  // Compares all 16 bytes, so a difference before or behind the field counts too.
  EXPECT_EQ(std::memcmp(Direct, Converted, sizeof Direct), 0);
}

// The wide text of a field read in place and of a value, of every length up
// to the column's room (short and long, on both sides of the room a short
// text is widened in), with bytes above ASCII anywhere and last, under each
// ANSI code page the engine takes: as the code page converts the bytes.
TEST(CvxStringType, WideTextOfEveryLengthAndCodePage) {
  // The same byte reads as different letters in the two code pages, which lets the loops below
  // notice a conversion that still uses the previous page.
  EXPECT_EQ(AnsiToUtf16("\xF5\xE9", CP_WINDOWS_1250), u"őé");
  EXPECT_EQ(AnsiToUtf16("\xF5\xE9", CP_WINDOWS_1252), u"õé");
  // Restored at the end, since other tests depend on it, such as the one expecting "ő" to survive
  // in an ANSI column.
  const uint32_t Saved = EngineAnsiCodePage();
  for (const uint32_t CodePage : {CP_WINDOWS_1250, CP_WINDOWS_1252, CP_OEM_850}) {
    ASSERT_TRUE(SetEngineAnsiCodePage(CodePage));
    // 255 and 300 lie on either side of the change from a one-byte to a two-byte length.
    for (const int32_t Room : {1, 20, 63, 64, 65, 255, 300})
      for (const int16_t Level : {int16_t{5}, int16_t{6}})
        for (const bool Nullable : {false, true}) {
          TType T = Str(Room, Nullable, Level);
          const auto* Ansi = dynamic_cast<const TCvxAnsiStringType*>(T);
          ASSERT_NE(Ansi, nullptr);
          std::vector<uint8_t> Field(static_cast<size_t>(T->DataSize()) + 4);
          for (int32_t Length = 0; Length <= Room; ++Length)
            for (const bool AboveAsciiLast : {false, true}) {
              SCOPED_TRACE(testing::Message() << "code page " << CodePage << " room " << Room << " level " << Level
                                              << " nullable " << Nullable << " length " << Length
                                              << (AboveAsciiLast ? " above ASCII last" : ""));
              // ASCII letters and now and then a byte above ASCII, or all
              // ASCII but the last.
              std::string Bytes;
              // With the flag set, length 3 gives 'a', 'b', 0x82. Otherwise each index that leaves
              // 3 when divided by 7 is above ASCII, so index 3 gives 0x80 + 111 = 0xEF, and the
              // rest run through 0x20 to 0x7E.
              for (int32_t I = 0; I < Length; ++I)
                Bytes += AboveAsciiLast ? static_cast<char>(I + 1 == Length ? 0x80 + I % 128 : 'a' + I % 26)
                                        : static_cast<char>(I % 7 == 3 ? 0x80 + (I * 37) % 128 : ' ' + I % 95);
              const std::u16string Expected = AnsiToUtf16(Bytes, CodePage);
              // These code pages use one byte per character, so a differing size would mean the
              // expectation itself is unusable.
              ASSERT_EQ(Expected.size(), Bytes.size());
              std::fill(Field.begin(), Field.end(), uint8_t{0xA5});
              WriteFieldAnsiString(Field.data(), 0, T->DataSize(), T->HasNullByte(), Level, Bytes, false);
              // A longer text before, whose room the new one reuses.
              std::u16string InPlace(Room + 10, u'z'), General = InPlace, Owned = InPlace;
              // Three routes must agree: straight from the field bytes, through a reference to the
              // field, and from a value holding its own copy.
              Ansi->FieldWideString(Field.data(), InPlace);
              EXPECT_EQ(InPlace, Expected);
              TValue Ref(T), Value(T);
              T->SetReference(Ref.V, Field.data());
              T->GetWideString(Ref.V, General);
              EXPECT_EQ(General, Expected);
              T->SetAnsiString(Value.V, Bytes);
              T->GetWideString(Value.V, Owned);
              EXPECT_EQ(Owned, Expected);
            }
        }
  }
  ASSERT_TRUE(SetEngineAnsiCodePage(Saved));
}

// A field read by the type's layout reads as the type reads it: null where
// IsNull says so, else the length GetLength gives and the characters where
// CharsOf finds them; for ANSI and wide texts of every width of length,
// nullable or not, at the levels with the indicator first and last, empty,
// short and at the room.
TEST(CvxStringType, FieldLayoutReadsAsTheTypeReadsTheField) {
  for (const bool Wide : {false, true})
    for (const int32_t Room : {1, 20, 255, 256, 300})
      for (const int16_t Level : {int16_t{3}, int16_t{5}, int16_t{6}})
        for (const bool Nullable : {false, true}) {
          TType T = Wide ? WStr(Room, Nullable, Level) : Str(Room, Nullable, Level);
          const TCvxStringType::TFieldLayout Layout = AsStr(T)->FieldLayout();
          std::vector<uint8_t> Field(static_cast<size_t>(T->DataSize()) + 4);
          // For a room of 1 the half is 0, so that length simply runs twice.
          for (const int32_t Length : {-1, 0, 1, Room / 2, Room}) {  // -1: null
            if (Length < 0 && !Nullable) continue;
            SCOPED_TRACE(testing::Message() << (Wide ? "wide" : "ANSI") << " room " << Room << " level " << Level
                                            << " nullable " << Nullable << " length " << Length);
            std::fill(Field.begin(), Field.end(), uint8_t{0xA5});
            // The clamp matters because -1 turned into size_t would ask for an enormous string.
            const std::string Bytes(static_cast<size_t>(std::max(Length, 0)), 'k');
            if (Wide)
              WriteFieldWideString(Field.data(), 0, T->DataSize(), T->HasNullByte(), Level, Utf8ToUtf16(Bytes),
                                   Length < 0);
            else
              WriteFieldAnsiString(Field.data(), 0, T->DataSize(), T->HasNullByte(), Level, Bytes, Length < 0);
            TValue Ref(T);
            T->SetReference(Ref.V, Field.data());
            // A negative IndicatorAt means the field has no indicator and cannot be null, so it
            // must be tested before it is used as an index. Otherwise a zero byte means null.
            const bool Null = Layout.IndicatorAt >= 0 && Field[static_cast<size_t>(Layout.IndicatorAt)] == 0;
            EXPECT_EQ(Null, T->IsNull(Ref.V));
            EXPECT_EQ(Null, Length < 0);
            if (Null) continue;
            int64_t Read = 0;
            // The length is stored low byte first, so the loop starts at the highest: 300 lies as
            // 0x2C, 0x01 and builds up as 1, then 1 * 256 + 44. For wide fields it counts
            // characters, not bytes.
            for (int32_t Byte = Layout.LengthBytes - 1; Byte >= 0; --Byte)
              Read = Read << 8 | Field[static_cast<size_t>(Layout.LengthAt + Byte)];
            EXPECT_EQ(Read, AsStr(T)->GetLength(Ref.V));
            EXPECT_EQ(Read, Length);
            // Equal addresses show that CharsOf on a reference points into the field itself and
            // not at a copy.
            EXPECT_EQ(Field.data() + Layout.CharsAt, AsStr(T)->CharsOf(Ref.V));
          }
        }
}

// One string taking the wide text of field after field, as a reader reusing
// its string does: texts of every length up to and past the room a short
// text is widened in, each after one longer, shorter or as long (across the
// room a short string keeps in itself too), with and without a byte above
// ASCII: each reads as the code page converts its bytes.
TEST(CvxStringType, WideTextOfFieldAfterFieldInOneString) {
  TType T = Str(100, true);
  const auto* Ansi = dynamic_cast<const TCvxAnsiStringType*>(T);
  ASSERT_NE(Ansi, nullptr);
  std::vector<std::string> Texts;
  for (size_t Length = 0; Length <= 70; ++Length) {
    std::string Bytes;
    for (size_t I = 0; I < Length; ++I) Bytes += static_cast<char>('a' + I % 26);
    Texts.push_back(Bytes);
    if (Length > 0) Texts.push_back(Bytes.substr(0, Length - 1) + "\xE9");
  }
  const size_t Count = Texts.size();
  // Repeats the 141 texts in jumps. As 37 and 141 share no factor, each comes up once more, with
  // lengths going 0, 19, 37, 56, 4 and so on. Count is taken beforehand because the list grows
  // inside the loop.
  for (size_t I = 0; I < Count; ++I) Texts.push_back(Texts[(I * 37) % Count]);
  std::vector<uint8_t> Field(static_cast<size_t>(T->DataSize()));
  std::u16string Text, General;
  for (const std::string& Bytes : Texts) {
    SCOPED_TRACE(testing::Message() << "length " << Bytes.size() << " after " << Text.size());
    // The level given here has to match the one T was declared with, or the field would be written
    // in one layout and read in another.
    WriteFieldAnsiString(Field.data(), 0, T->DataSize(), T->HasNullByte(), 6, Bytes, false);
    TValue Ref(T);
    T->SetReference(Ref.V, Field.data());
    // Text is deliberately not cleared between rounds; whatever the previous field left in it must
    // not show in the new result.
    Ansi->FieldWideString(Field.data(), Text);
    T->GetWideString(Ref.V, General);
    EXPECT_EQ(Text, AnsiToUtf16(Bytes, EngineAnsiCodePage()));
    EXPECT_EQ(General, Text);
  }
}
