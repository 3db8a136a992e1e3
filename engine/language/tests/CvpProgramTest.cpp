/*
 * Exercises the program's code buffer, from single operands up to literals, save points and whole
 * token streams, and then its list of units. Positions in the code count from 1, and the `Extract`
 * calls take the position by reference and move it behind what they read, so most tests append
 * code, walk it with one `Pos` and compare where it ends. Byte layouts are pinned against literal
 * strings, so a change of the format shows up here. `PlainError` turns an exception into its
 * message for the failure tests, and `TValue` holds a value cell and releases it when it leaves
 * its scope.
 */
#include "CvpProgram.h"

#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxDateTime.h"

using CvxData::TCvxDataType;

namespace {

// Runs Action and answers the message of the plain exception it raised.
std::u16string PlainError(const std::function<void()>& Action) {
  // Only `ERtlException` and what derives from it is caught; an exception of another type passes
  // through to the test framework and fails the test there.
  try {
    Action();
  } catch (const ERtlException& E) {
    return E.Message();
  }
  // This text equals none of the expected messages, so an action that raises nothing shows up as a
  // failed comparison.
  return u"(no exception)";
}

// A value cell released at the end of the test.
struct TValue {
  // `V` is initialised before a test can set it, and `T` is kept because the destructor releases
  // the cell through the same type.
  explicit TValue(const TCvxDataType* T) : Type(T) { TCvxDataType::InitValue(V); }
  ~TValue() { Type->DoneValue(V); }
  const TCvxDataType* Type;
  TCvxDataValue V;
};

}  // namespace

// A displacement counts from the byte behind its own four bytes, which is where `Pos` stands after
// `ExtractLongInt`. `AppendJump` returns the position of the displacement, not of the opcode, and
// that is what `UpdateJump` expects.
TEST(CvpProgram, JumpsReachTheirTargets) {
  TCvpProgram P;
  // A jump to the byte right behind its displacement has displacement 0.
  int32_t A = P.AppendJump(pcJump, 7);
  // The opcode fills bytes 1 and 2 and the displacement bytes 3 to 6, so target 7 is the next byte
  // and 7 - 7 gives 0.
  EXPECT_EQ(A, 3);
  int32_t Pos = A;
  EXPECT_EQ(P.ExtractLongInt(Pos), 0);

  // Forward jump, patched to the next opcode to be appended.
  const int32_t Forward = P.AppendJump(pcJumpFalsePop, 0);
  P.AppendPCode(pcPushEmpty);
  P.UpdateJump(Forward, P.Size() + 1);
  const int32_t Target = P.Size() + 1;
  P.AppendPCode(pcReturn);
  Pos = Forward;
  const int32_t Displacement = P.ExtractLongInt(Pos);
  EXPECT_EQ(Pos + Displacement, Target);
  EXPECT_EQ(P.PeekPCode(Pos + Displacement), pcReturn);

  // Backward jump to the first opcode.
  const int32_t Back = P.AppendJump(pcJump, 1);
  Pos = Back;
  const int32_t BackDisplacement = P.ExtractLongInt(Pos);
  EXPECT_EQ(Pos + BackDisplacement, 1);
  // The opcode is two bytes wide, so it starts two before the displacement.
  Pos = Back - 2;
  EXPECT_EQ(P.ExtractPCode(Pos), pcJump);
}

TEST(CvpProgram, OperandsAreLittleEndianAndOverwritable) {
  TCvpProgram P;
  P.AppendPCode(pcLocalRef);
  P.AppendWord(0xBEEF);
  P.AppendLongInt(-2);
  P.AppendTypeCode(ctNull);
  // Two bytes each for the opcode and the word, four for -2 in two's complement, and two for the
  // type code, where `ctNull` is stored as 0xFFFF.
  EXPECT_EQ(P.GetTokenStream(), std::string("\x03\x00\xEF\xBE\xFE\xFF\xFF\xFF\xFF\xFF", 10));

  int32_t Pos = 1;
  // `ReplacePCode` moves `Pos` behind the opcode, from 1 to 3, while `ReplaceWord` and
  // `SetLongInt` are given fixed positions.
  P.ReplacePCode(Pos, pcLocalValue);
  EXPECT_EQ(Pos, 3);
  P.ReplaceWord(3, 7);
  P.SetLongInt(5, 123456);
  Pos = 1;
  EXPECT_EQ(P.ExtractPCode(Pos), pcLocalValue);
  EXPECT_EQ(P.ExtractWord(Pos), 7);
  EXPECT_EQ(P.ExtractLongInt(Pos), 123456);
  EXPECT_EQ(P.ExtractLiteralType(Pos), 0xFFFF);
  // After the type code at 9 and 10 `Pos` is 11; `RetractPCode` steps back by the width of one
  // opcode, to 9.
  P.RetractPCode(Pos);
  EXPECT_EQ(Pos, 9);
}

TEST(CvpProgram, StatementMarkerLayout) {
  TCvpProgram P;
  P.AppendPCode(pcStatement);
  P.AppendWord(2);
  P.AppendLongInt(17);
  // Both bytes of this opcode are the same, so the marker reads alike in either byte order. The
  // word and the four-byte number follow without padding, eight bytes in all.
  EXPECT_EQ(P.GetTokenStream(), std::string("\xEF\xEF\x02\x00\x11\x00\x00\x00", 8));
}

TEST(CvpProgram, InlineStringsRoundTrip) {
  TCvpProgram P;
  P.AppendString(u"Grüße");
  P.AppendString(u"");
  // The length prefix takes four bytes and counts UTF-16 units, not bytes: "Grüße" has 5 units,
  // hence 4 + 10, and the empty string is a bare prefix of 4.
  EXPECT_EQ(P.Size(), 4 + 10 + 4);
  EXPECT_EQ(P.GetTokenStream().substr(0, 6), std::string("\x05\x00\x00\x00G\x00", 6));
  int32_t Pos = 1;
  EXPECT_EQ(P.ExtractString(Pos), u"Grüße");
  EXPECT_EQ(P.ExtractString(Pos), u"");
  EXPECT_EQ(Pos, P.Size() + 1);
}

TEST(CvpProgram, IntegerAndStringLiteralLayouts) {
  TCvpProgram P;
  P.AppendInt64Value(TCvxDataType::GetCorvoPLDataType(ctInt64), true, -5);
  // Opcode, type code, one byte that tells whether a value is present, then the integer in eight
  // bytes: 2 + 2 + 1 + 8 = 13.
  EXPECT_EQ(P.GetTokenStream(), std::string("\x01\x00\x14\x00\x01\xFB\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 13));

  TCvpProgram S;
  S.AppendStringLiteral(TCvxDataType::GetCorvoPLDataType(ctWideString), u"ab", true);
  // Inside a literal the length has only two bytes, unlike the four of `AppendString`.
  EXPECT_EQ(S.GetTokenStream(), std::string("\x01\x00\x12\x00\x01\x02\x00" "a\x00" "b\x00", 11));

  TCvpProgram N;
  N.AppendStringLiteral(TCvxDataType::GetCorvoPLDataType(ctWideString), u"ignored", false);
  // Without a value the flag and the length are both 0 and the text is dropped, so the reader
  // still finds a complete literal of 7 bytes.
  EXPECT_EQ(N.GetTokenStream(), std::string("\x01\x00\x12\x00\x00\x00\x00", 7));
}

TEST(CvpProgram, LiteralsReadBackInTheLanguageTypeOfTheirCode) {
  const TCvxTimeStamp Stamp{EncodePackedDate(2024, 2, 29), 3723004};
  struct TCase {
    const char* Name;
    TCvxColumnType Code;
    const TCvxDataType* Type;
    std::function<void(const TCvxDataType*, TCvxDataValue&)> Set;
    // The count includes the presence byte, so 9 is 1 + 8 for numbers, also for a null Float and
    // for the Int16 column, which is stored in eight bytes. -1 skips the check.
    int32_t LiteralBytes;  // behind opcode and type code
  };
  const TCase Cases[] = {
      {"Int64", ctInt64, TCvxDataType::GetCorvoPLDataType(ctInt64),
       [](auto T, auto& V) { T->SetInteger(V, INT64_MIN); }, 9},
      {"Int16 column", ctInt16, TCvxDataType::GetDataType(ctInt16, false, 6),
       [](auto T, auto& V) { T->SetInteger(V, -300); }, 9},
      {"Float", ctFloat, TCvxDataType::GetCorvoPLDataType(ctFloat), [](auto T, auto& V) { T->SetDouble(V, 2.5); }, 9},
      {"Boolean", ctBoolean, TCvxDataType::GetCorvoPLDataType(ctBoolean),
       [](auto T, auto& V) { T->SetInteger(V, 1); }, -1},
      {"Date", ctDate, TCvxDataType::GetCorvoPLDataType(ctDate),
       [&](auto T, auto& V) { T->SetDate(V, Stamp.Date); }, -1},
      {"Time", ctTime, TCvxDataType::GetCorvoPLDataType(ctTime),
       [](auto T, auto& V) { T->SetTime(V, 37230040000); }, -1},
      {"DateTime", ctDateTime, TCvxDataType::GetCorvoPLDataType(ctDateTime),
       [&](auto T, auto& V) { T->SetTimeStamp(V, Stamp); }, -1},
      {"String", ctWideString, TCvxDataType::GetCorvoPLDataType(ctWideString),
       [](auto T, auto& V) { T->SetWideString(V, u"Zoë"); }, 1 + 2 + 6},
      {"null Float", ctFloat, TCvxDataType::GetCorvoPLDataType(ctFloat), [](auto T, auto& V) { T->SetNull(V); }, 9},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TValue Source(C.Type);
    C.Set(C.Type, Source.V);
    TCvpProgram P;
    // An opcode before and after the literal shows that reading starts at the given position, here
    // 3, and stops exactly at the following opcode.
    P.AppendPCode(pcReturn);
    P.AppendLiteralValue(C.Type, Source.V);
    P.AppendPCode(pcReturn);

    int32_t Pos = 3;
    EXPECT_EQ(P.ExtractPCode(Pos), pcLiteral);
    const auto Code = static_cast<TCvxColumnType>(P.ExtractLiteralType(Pos));
    EXPECT_EQ(Code, C.Code);
    const TCvxDataType* ReadType = TCvxDataType::GetCorvoPLDataType(Code);
    // `Read` is declared after `P` and is therefore released first; the value it receives is a
    // reference and not a copy of its own.
    TValue Read(ReadType);
    const int32_t Start = Pos;
    P.ExtractLiteral(Pos, ReadType, Read.V);
    EXPECT_TRUE(TCvxDataType::IsReference(Read.V));
    if (C.LiteralBytes >= 0) {
      EXPECT_EQ(Pos - Start, C.LiteralBytes);
    }
    // The closing opcode occupies the last two bytes, so it starts at `Size() - 1`.
    EXPECT_EQ(Pos, P.Size() - 1);
    EXPECT_EQ(P.PeekPCode(Pos), pcReturn);
    if (C.Type->IsNull(Source.V))
      EXPECT_TRUE(ReadType->IsNull(Read.V));
    else
      EXPECT_EQ(TCvxDataType::Compare(Read.V, Source.V, ReadType, C.Type, {}), CVX_CMP_EQUAL);
  }
}

TEST(CvpProgram, IntegerLiteralWrittenEitherWayIsTheSame) {
  const TCvxDataType* T = TCvxDataType::GetCorvoPLDataType(ctInt64);
  TValue V(T);
  T->SetInteger(V.V, 77);
  TCvpProgram A;
  A.AppendLiteralValue(T, V.V);
  TCvpProgram B;
  B.AppendInt64Value(T, true, 77);
  EXPECT_EQ(A.GetTokenStream(), B.GetTokenStream());
}

TEST(CvpProgram, LiteralWithoutLanguageTypeIsRefused) {
  const TCvxDataType* T = TCvxDataType::GetDataType(ctGuid, true, 6);
  TValue V(T);
  T->SetNull(V.V);
  TCvpProgram P;
  try {
    P.AppendLiteralValue(T, V.V);
    FAIL() << "no exception";
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 187);
  }
  // The refusal must leave nothing behind, not even the opcode, or the code would hold half a
  // literal.
  EXPECT_EQ(P.Size(), 0);
}

TEST(CvpProgram, ReadingPastTheCodeFails) {
  TCvpProgram P;
  P.AppendWord(1);
  P.AppendWord(2);  // size 4
  int32_t Pos = 3;
  EXPECT_EQ(P.ExtractWord(Pos), 2);  // ends exactly at the used size
  const std::u16string End = u"Unexpected end of program.";
  // A word at 4 needs bytes 4 and 5, but only four are used.
  EXPECT_EQ(PlainError([&] {
              int32_t At = 4;
              P.ExtractWord(At);
            }),
            End);
  EXPECT_EQ(PlainError([&] {
              int32_t At = 2;
              P.ExtractLongInt(At);
            }),
            End);
  EXPECT_EQ(PlainError([&] { P.PeekPCode(4); }), u"Unexpected end of program reached..");
  // Position 0 lies before the first byte and is refused like one behind the end.
  EXPECT_EQ(PlainError([&] { P.PeekPCode(0); }), u"Unexpected end of program reached..");
  EXPECT_EQ(PlainError([&] {
              int32_t At = 1;
              P.ExtractCodePtr(At, 5);
            }),
            End);
  // The capacity behind the used size does not count as code.
  EXPECT_EQ(PlainError([&] { P.GetCodePtr(5); }), End);
}

TEST(CvpProgram, DamagedLengthsDoNotReachPastTheCode) {
  TCvpProgram Str;
  Str.AppendString(u"abcd");
  // The whole string takes 4 + 8 = 12 bytes. Cut to 9, the prefix still promises four units but
  // only two and a half are there.
  const std::string Cut = Str.GetTokenStream().substr(0, 9);
  TCvpProgram Short(Cut);
  int32_t Pos = 1;
  EXPECT_EQ(PlainError([&] { Short.ExtractString(Pos); }), u"Unexpected end of program.");
  // A failed read must not move the position.
  EXPECT_EQ(Pos, 1);

  TCvpProgram Lit;
  Lit.AppendStringLiteral(nullptr, u"abcdef", true);
  const std::string Token = Lit.GetTokenStream();
  const TCvxDataType* T = TCvxDataType::GetCorvoPLDataType(ctWideString);
  // The literal has 19 bytes. Keeping 5 leaves the flag without a length, 6 leaves half the
  // length, and 18 takes one byte off the last character.
  for (size_t Keep : {size_t{5}, size_t{6}, Token.size() - 1}) {
    SCOPED_TRACE(Keep);
    TCvpProgram Damaged(Token.substr(0, Keep));
    TValue V(T);
    int32_t At = 5;
    EXPECT_EQ(PlainError([&] { Damaged.ExtractLiteral(At, T, V.V); }), u"Unexpected end of program.");
    // The value stays unassigned, so a caller never sees part of a text.
    EXPECT_FALSE(V.V.Assigned);
  }
}

// Save points form a stack of code sizes. `RestoreState` cuts the code back to the latest one,
// `ClearState` drops that one and keeps the code, and with none left both raise `EListError`.
TEST(CvpProgram, SavedStatesRestoreInReverseOrder) {
  TCvpProgram P;
  P.AppendWord(1);
  P.SaveState();
  P.AppendWord(2);
  P.SaveState();
  P.AppendLongInt(3);
  P.RestoreState();
  EXPECT_EQ(P.Size(), 4);
  P.RestoreState();
  EXPECT_EQ(P.Size(), 2);
  P.AppendWord(9);  // overwrites the dropped bytes
  EXPECT_EQ(P.GetTokenStream(), std::string("\x01\x00\x09\x00", 4));

  P.SaveState();
  P.AppendWord(4);
  P.ClearState();  // keeps the code
  EXPECT_EQ(P.Size(), 6);
  EXPECT_THROW(P.RestoreState(), EListError);
  EXPECT_THROW(P.ClearState(), EListError);

  // Many nested save points.
  for (int i = 0; i < 25; ++i) {
    P.SaveState();
    P.AppendWord(static_cast<uint16_t>(i));
  }
  for (int i = 24; i >= 0; --i) {
    P.RestoreState();
    // Round `i` saved at size 6 + 2 * i before adding its word, so undoing round 24 gives 54 and
    // undoing round 0 gives 6.
    EXPECT_EQ(P.Size(), 6 + 2 * i);
  }

  P.CutCode(2);
  EXPECT_EQ(P.GetTokenStream(), std::string("\x01\x00", 2));
  // Cutting can only shorten: 3 is more than the 2 bytes left.
  EXPECT_THROW(P.CutCode(3), EkqPreconditionFailed);
}

TEST(CvpProgram, LargeProgramsKeepTheirCode) {
  TCvpProgram P;
  for (int i = 0; i < 5000; ++i) P.AppendWord(static_cast<uint16_t>(i));
  P.AppendStringLiteral(nullptr, u"end", true);
  int32_t Pos = 1;
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(P.ExtractWord(Pos), i);
  EXPECT_EQ(P.ExtractPCode(Pos), pcLiteral);
  EXPECT_EQ(P.GetTokenStream().size(), 10000u + 13u);  // 2 + 2 + 1 + 2 + 2n bytes
}

TEST(CvpProgram, TokenStreamsTravelBetweenPrograms) {
  TCvpProgram Block;
  Block.AppendInt64Value(nullptr, true, 1);
  Block.AppendPCode(pcPop);
  Block.AppendWord(1);
  const std::string Tokens = Block.TokenStream();

  TCvpProgram Session;
  Session.AppendPCode(pcReturn);
  // `AppendCode` answers the position where the block starts, here 3 behind the two-byte opcode.
  // For an empty block that is the next free position, and the size stays the same.
  const int32_t At = Session.AppendCode(Tokens);
  EXPECT_EQ(At, 3);
  EXPECT_EQ(Session.PeekPCode(At), pcLiteral);
  EXPECT_EQ(Session.AppendCode(""), Session.Size() + 1);
  // Cutting to the byte before the block removes all of it, so the session is back at its own 2
  // bytes.
  Session.CutCode(At - 1);
  EXPECT_EQ(Session.Size(), 2);

  TCvpProgram Run(Tokens);
  EXPECT_EQ(Run.Size(), static_cast<int32_t>(Tokens.size()));
  EXPECT_EQ(Run.UnitCount(), 0);
  EXPECT_EQ(Run.FindUnit(u"A"), -1);
  EXPECT_EQ(Run.ActiveModule(), nullptr);
  // The integer literal fills the first 13 bytes.
  int32_t Pos = 14;
  EXPECT_EQ(Run.ExtractPCode(Pos), pcPop);
  EXPECT_EQ(Run.ExtractWord(Pos), 1);
  EXPECT_EQ(Run.GetTokenStream(), Tokens);
}

// The active unit is the last one added, and it counts only for its own kind: once the job is
// added, `ActiveModule` and `ActiveProcedure` answer null although the module is still in the
// list.
TEST(CvpProgram, UnitsAndTheActiveOnes) {
  TCvpProgram P;
  EXPECT_EQ(P.ActiveModule(), nullptr);
  EXPECT_EQ(P.ActiveJob(), nullptr);

  P.AddUnit(std::make_unique<TCvpModule>(u"Tools", u"tools.cvp"));
  EXPECT_NE(P.ActiveModule(), nullptr);
  EXPECT_EQ(P.ActiveProcedure(), nullptr);  // a module without procedures
  EXPECT_EQ(P.ActiveJob(), nullptr);
  P.ActiveModule()->AddProcedure(std::make_unique<TCvpProcedure>(0, u"First", nullptr, TCvpProcedureAttributes{}, u""));
  P.ActiveModule()->AddProcedure(std::make_unique<TCvpProcedure>(1, u"Second", nullptr, TCvpProcedureAttributes{}, u""));
  EXPECT_EQ(P.ActiveProcedure()->Name(), u"Second");

  auto Job = std::make_unique<TCvpJob>(u"Report", u"report.job");
  // The program takes over the job, so this plain pointer is only for comparing and for adding
  // bands while the program keeps the unit.
  TCvpJob* JobPtr = Job.get();
  P.AddUnit(std::move(Job));
  EXPECT_EQ(P.ActiveModule(), nullptr);
  EXPECT_EQ(P.ActiveProcedure(), nullptr);
  EXPECT_EQ(P.ActiveJob(), JobPtr);
  EXPECT_EQ(P.ActiveArea(), nullptr);
  JobPtr->AddBand(std::make_unique<TCvpBand>(takPrologue));
  JobPtr->AddBand(std::make_unique<TCvpBand>(takPageFooter));
  EXPECT_EQ(P.ActiveArea()->AreaKind(), takPageFooter);

  EXPECT_EQ(P.UnitCount(), 2);
  // Names are found regardless of case, and -1 stands for an unknown name because 0 is a valid
  // index.
  EXPECT_EQ(P.FindUnit(u"tOOLS"), 0);
  EXPECT_EQ(P.FindUnit(u"REPORT"), 1);
  EXPECT_EQ(P.FindUnit(u"Missing"), -1);
  EXPECT_EQ(P.GetModule(0)->Name(), u"Tools");
  EXPECT_EQ(P.Units(1), JobPtr);
  // Unit 1 exists but is a job, so the cast fails; index 2 is outside the list and raises a
  // different exception.
  EXPECT_THROW(P.GetModule(1), std::bad_cast);
  EXPECT_THROW(P.GetUnit(2), EListError);

  P.AppendPCode(pcReturn);
  P.Clear();
  EXPECT_EQ(P.UnitCount(), 0);
  EXPECT_EQ(P.Size(), 0);
}
