#include "engine/sql/CvxStatement.h"

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvpScanner.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxDataString.h"
#include "engine/foundation/CvxUtils.h"
#include "engine/language/CvxExpression.h"
#include "engine/sql/CvxQueryCommand.h"
#include "engine/sql/CvxSqlAdapters.h"
#include "engine/sql/CvxSqlParser.h"
#include "engine/sql/CvxSqlQueryNodes.h"
#include "engine/sql/CvxSqlSubQuery.h"
#include "platform/rtl/Unicode.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <typeinfo>

namespace {

constexpr int16_t TYPE_MISMATCH = 44;
constexpr int16_t UNKNOWN_IDENTIFIER = 50;
constexpr int16_t UNKNOWN_ERROR = 52;
constexpr int32_t MAX_STRING_PARAM = 32764;
constexpr int32_t MAX_WIDE_PARAM = 16382;
constexpr int32_t DEFAULT_STRING_LENGTH = 255;

const CvxData::TCvxDataType* ParameterType(int8_t ParamType, int32_t ParamSpec) {
  using CvxData::TCvxDataType;
  switch (ParamType) {
    case 0:
    case CVX_VARIABLE_UNTYPED: return nullptr;
    case ctString:
      if (ParamSpec > MAX_STRING_PARAM) return TCvxDataType::GetDataType(ctMemo, true, 6);
      return TCvxDataType::GetStringType(ctString, true, ParamSpec <= 0 ? DEFAULT_STRING_LENGTH : ParamSpec, u"", 6);
    case ctMemo: return TCvxDataType::GetStringType(ctString, true, 0, u"", 6);
    case ctBlob:
    case ctBinary: return TCvxDataType::GetCorvoPLDataType(ctBlob);
    case ctWideString:
      if (ParamSpec > MAX_WIDE_PARAM) return TCvxDataType::GetDataType(ctWideMemo, true, 6);
      return TCvxDataType::GetStringType(ctWideString, true, ParamSpec <= 0 ? DEFAULT_STRING_LENGTH : ParamSpec, u"",
                                         6);
    case ctWideMemo: return TCvxDataType::GetStringType(ctWideString, true, 0, u"", 6);
    default: return TCvxDataType::GetDataType(ParamType, true, 6);
  }
}

// False for a text longer than the string type Type holds; true for an
// unbounded one (a memo) and for every other type.
// The type as a string type, or nil: only a string type joins the string
// family.
const TCvxStringType* AsStringType(const CvxData::TCvxDataType* Type) {
  return CvxData::IsStringType(Type) ? static_cast<const TCvxStringType*>(Type) : nullptr;
}

// Four code units of a name as one word.
uint64_t FourUnits(const char16_t* P) {
  uint64_t Word;
  std::memcpy(&Word, P, sizeof Word);
  return Word;
}

// Whether two names are spelt alike, code unit for code unit: the string
// comparison's answer. A parameter's name is short, so it is compared here
// rather than through a call: four units at a time, the last four again
// where the length is no multiple of four; a shorter name unit by unit.
bool SameSpelling(std::u16string_view A, std::u16string_view B) {
  const size_t Size = A.size();
  if (Size != B.size()) return false;
  if (Size < 4) {
    for (size_t I = 0; I < Size; ++I)
      if (A[I] != B[I]) return false;
    return true;
  }
  for (size_t I = 0; I + 4 <= Size; I += 4)
    if (FourUnits(A.data() + I) != FourUnits(B.data() + I)) return false;
  return FourUnits(A.data() + Size - 4) == FourUnits(B.data() + Size - 4);
}

// A text of these types is read as the same literal type whatever it says.
bool IsIntegerTextType(int8_t Type) {
  return Type == ctInt16 || Type == ctByte || Type == ctRecordId || Type == ctLink || Type == ctLongInt ||
         Type == ctInt64;
}

bool TextFits(std::u16string_view Text, const TCvxStringType* Str) {
  return !Str || Text.size() <= static_cast<size_t>(Str->MaxLength());
}
bool TextFits(std::u16string_view Text, const CvxData::TCvxDataType* Type) {
  return TextFits(Text, AsStringType(Type));
}

std::u16string MismatchText(std::u16string_view Text, const CvxData::TCvxDataType* Type) {
  return u"\"" + std::u16string(Text) + u"\"->" + Type->GetSqlName();
}

// IN sub-queries are ordered by their first column with the SELECT
// command's sort item.
void InstallSortItemFactory() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    SetSqlSortItemFactory([](int32_t Position) -> std::unique_ptr<ICvxSqlSortSpecification> {
      const std::string Digits = std::to_string(Position);
      return std::make_unique<TCvxSqlSortSpecification>(std::u16string(Digits.begin(), Digits.end()), true);
    });
  });
}

}  // namespace

TCvxStatement::TCvxStatement(TCvxCatalog* ACatalog)
    : Catalog(ACatalog),
      Parameters(std::make_unique<TCvxSqlVariableList>()),
      Commands(std::make_unique<TCvxCommandList>()),
      FView(ACatalog) {
  InstallSortItemFactory();
  RegisterSqlExpressionFactories();
}

TCvxStatement::~TCvxStatement() {
  Commands.reset();
  Parameters.reset();
}

int16_t TCvxStatement::SetCompat(int16_t Value) {
  Compat = Value;
  return 0;
}

int16_t TCvxStatement::SetText(const std::u16string& Text) {
  // New commands are prepared afresh: the old ones, and their preparation, go.
  Unprepare();
  Commands->Clear();
  TSqlParser Parser;
  Parser.IsOdbcCompatible = Compat > 0;
  Parser.AllowLocalFormats = false;
  Parser.StatementText = Text;
  try {
    for (auto Tree = Parser.ParseFirstStatement(&FView); Tree; Tree = Parser.ParseNextStatement(&FView)) {
      Tree->Optimize();
      Commands->AddSqlCommand(Catalog, std::move(Tree));
    }
    return 0;
  } catch (const ESqlParser& E) {
    LastErrorRow = E.ErrorLineNo();
    LastErrorCol = E.ErrorCharNo();
    Catalog->Services()->SetLastCompilerError(E);
  } catch (const ECvxEngine& E) {
    LastErrorRow = Parser.LastTokenRow();
    LastErrorCol = Parser.LastTokenColumn();
    Catalog->Services()->SetLastError(E);
  } catch (const std::exception& E) {
    LastErrorRow = Parser.LastTokenRow();
    LastErrorCol = Parser.LastTokenColumn();
    Catalog->Services()->SetLastError(UNKNOWN_ERROR, TkqFormatArgs{std::string(E.what())});
  }
  // A batch that does not parse runs no part of itself.
  Commands->Clear();
  return -59;
}

int16_t TCvxStatement::SetSqlCommand(std::unique_ptr<TCvxSqlCommand> SqlCommand) {
  Unprepare();
  Commands->Clear();
  Commands->AddSqlCommand(Catalog, std::move(SqlCommand));
  return 0;
}

TCvxSqlVariable* TCvxStatement::FindParameter(const std::u16string& Name) const {
  // Names are unique under the identifier comparison, so a name spelt as
  // added is that parameter; a program sets its parameters so per row, most
  // often in one order, so the look starts after the one found last.
  const int32_t Count = Parameters->Count();
  const auto After = [Count](int32_t I) { return I + 1 < Count ? I + 1 : 0; };
  for (int32_t K = 0, I = FNextParameter < Count ? FNextParameter : 0; K < Count; ++K, I = After(I))
    if (SameSpelling(Parameters->GetVariable(I)->Name(), Name)) {
      FNextParameter = After(I);
      return Parameters->GetVariable(I);
    }
  for (int32_t I = 0; I < Parameters->Count(); ++I)
    if (CompareIdentifiers(Parameters->GetVariable(I)->Name(), Name) == 0) return Parameters->GetVariable(I);
  return nullptr;
}

int16_t TCvxStatement::AddParameter(const std::u16string& ParamName, int8_t ParamType, int32_t ParamSpec) {
  if (FindParameter(ParamName)) return -71;
  Parameters->AddVariable(std::make_unique<TCvxSqlVariable>(ParamName, ParameterType(ParamType, ParamSpec)));
  return 0;
}

void TCvxStatement::ClearParams() {
  for (int32_t I = 0; I < Parameters->Count(); ++I) Parameters->GetVariable(I)->Clear();
}

int16_t TCvxStatement::SetParamValue(const std::u16string& Name, const TCvxDataValue& DataValue,
                                     const CvxData::TCvxDataType* DataType) {
  TCvxSqlVariable* Variable = FindParameter(Name);
  if (!Variable) return Catalog->Services()->SetLastError(UNKNOWN_IDENTIFIER, TkqFormatArgs{Name});
  try {
    Variable->SetValue(DataValue, DataType);
    return 0;
  } catch (const ECvxEngine& E) {
    Catalog->Services()->SetLastError(E);
    return -100;
  } catch (const std::exception&) {
    Catalog->Services()->SetLastError(
        TYPE_MISMATCH, TkqFormatArgs{(DataType ? DataType->GetSqlName() : u"?") + u"->" +
                                     (Variable->DataType() ? Variable->DataType()->GetSqlName() : u"?")});
    return -43;
  }
}

int16_t TCvxStatement::SetParamValue(const std::u16string& Name, const void* ParamValue, int32_t ParamSize) {
  TCvxSqlVariable* Variable = FindParameter(Name);
  if (!Variable) {
    Catalog->Services()->SetLastError(UNKNOWN_IDENTIFIER, TkqFormatArgs{Name});
    return -43;
  }
  // A value the parameter cannot take is refused with the reason recorded;
  // the parameter takes the next value as before.
  try {
    return SetParamText(*Variable, ParamValue, ParamSize);
  } catch (const ECvxEngine& E) {
    Catalog->Services()->SetLastError(E);
    return -100;
  } catch (const std::exception&) {
    const auto* Chars = static_cast<const char16_t*>(ParamValue);
    const std::u16string_view View =
        ParamSize >= 0 && Chars && Variable->ColumnType() != ctBlob && Variable->ColumnType() != ctBinary
            ? std::u16string_view(Chars, Utf16Length(Chars))
            : std::u16string_view();
    Catalog->Services()->SetLastError(
        TYPE_MISMATCH, TkqFormatArgs{Variable->DataType() ? MismatchText(View, Variable->DataType()) : Name});
    return -43;
  }
}

int16_t TCvxStatement::SetParamText(TCvxSqlVariable& Param, const void* ParamValue, int32_t ParamSize) {
  using CvxData::TCvxDataType;
  TCvxSqlVariable* Variable = &Param;
  const int8_t Type = Variable->ColumnType();
  if (Type == ctBlob || Type == ctBinary) {
    if (ParamSize > 0 && ParamValue) {
      TCvxDataValue Value;
      TCvxDataType::InitValue(Value);
      Variable->DataType()->SetBytes(Value, ParamValue, nullptr, ParamSize, 0);
      Variable->SetValue(Value, Variable->DataType());
      Variable->DataType()->DoneValue(Value);
    } else {
      Variable->SetNull();
    }
    return 0;
  }
  if (ParamSize == -1) {
    if (!Variable->DataType()) Variable->SetDataType(TCvxDataType::GetNullType(6));
    Variable->SetNull();
    return 0;
  }
  // Read in place where the text goes straight into the parameter's value;
  // else copied into a buffer the statement keeps from one value to the
  // next, a large one given back.
  const auto* Chars = static_cast<const char16_t*>(ParamValue);
  const std::u16string_view View = Chars ? std::u16string_view(Chars, Utf16Length(Chars)) : std::u16string_view();
  struct TGiveBackLarge {
    std::u16string& Text;
    ~TGiveBackLarge() {
      if (Text.capacity() > 65536) std::u16string().swap(Text);
    }
  } GiveBack{FParamText};
  const auto Copied = [this, View]() -> const std::u16string& { return FParamText.assign(View); };
  TCvxDataValue Value;
  TCvxDataType::InitValue(Value);
  const TCvxDataType* ValueType = nullptr;
  if (!Variable->DataType() || Type == CVX_VARIABLE_UNTYPED) {
    const std::u16string& Text = Copied();
    const TCvxDataType* Target = nullptr;
    try {
      LiteralToValue(Text, Value, ValueType);
      Target = ValueType;
    } catch (...) {
      ReleaseValueCell(Value);
      TCvxDataType::InitValue(Value);
      ValueType = nullptr;
      Target = TCvxDataType::GetCorvoPLDataType(ctWideString);
      if (!TextFits(Text, Target)) throw ECvxEngine(TYPE_MISMATCH, TkqFormatArgs{MismatchText(Text, Target)});
      ValueType = Target;
      TextToValue(Text, ctWideString, Value, false, ValueType);
    }
    Variable->SetDataType(Target);
    Variable->SetValue(Value, ValueType);
    ValueType->DoneValue(Value);
    return 0;
  }
  // A text is refused rather than cut: it goes into the parameter's own
  // type, where a memo holds it whole.
  const TCvxStringType* StringType = AsStringType(Variable->DataType());
  if (!TextFits(View, StringType)) {
    Catalog->Services()->SetLastError(TYPE_MISMATCH, TkqFormatArgs{MismatchText(View, Variable->DataType())});
    return -43;
  }
  // A text of the parameter's own string type goes straight into its value,
  // whose buffer a parameter set again and again keeps.
  const bool OwnType = StringType != nullptr;
  if (OwnType) ValueType = Variable->DataType();
  try {
    if (OwnType) {
      // An ANSI text converted from the caller's text, as TextToValue
      // converts it through the type's SetWideString.
      if ((Type == ctString || Type == ctMemo) && typeid(*StringType) == typeid(TCvxAnsiStringType)) {
        static_cast<const TCvxAnsiStringType*>(StringType)->SetWideText(Variable->Value(), View);
        return 0;
      }
      TextToValue(Copied(), Type, Variable->Value(), false, ValueType);
      return 0;
    }
    // A short number into a plain 32- or 64-bit integer parameter is set as
    // the parse and the assignment below would set it, without the value between.
    if (int64_t Number; (Type == ctLongInt || Type == ctInt64) && TryPlainDecimal(View, 9, Number)) {
      const TCvxDataType* Own = Variable->DataType();
      if (typeid(*Own) == typeid(TCvxIntegerType) && Own->ColumnType() == Type) {
        static_cast<const TCvxIntegerType*>(Own)->SetInteger(Variable->Value(), Number);
        return 0;
      }
    }
    const std::u16string& Text = Copied();
    const bool Memo = IsIntegerTextType(Type) && static_cast<uint8_t>(Type) < FIntegerTextTypes.size();
    if (Memo) ValueType = FIntegerTextTypes[static_cast<uint8_t>(Type)];
    TextToValue(Text, Type, Value, false, ValueType);
    if (Memo) FIntegerTextTypes[static_cast<uint8_t>(Type)] = ValueType;
    Variable->SetValue(Value, ValueType);
    if (ValueType) ValueType->DoneValue(Value);
    return 0;
  } catch (const ECvxEngine& E) {
    ReleaseValueCell(Value);
    Catalog->Services()->SetLastError(E);
    return -100;
  } catch (const std::exception&) {
    ReleaseValueCell(Value);
    Catalog->Services()->SetLastError(TYPE_MISMATCH, TkqFormatArgs{MismatchText(View, Variable->DataType())});
    return -43;
  }
}

int16_t TCvxStatement::Prepare() {
  for (auto& Command : Commands->Commands)
    if (auto* Query = dynamic_cast<CvxStatement::TCvxQuery*>(Command.get()))
      Query->RequestedCursorType = RequestedCursorType;
  int16_t Result = Commands->SplitCommands();
  if (Result >= 0) Result = Commands->SetupTables(Parameters.get());
  if (Result >= 0) Result = Commands->InitExecution();
  if (Result < 0) {
    Commands->Unprepare();
    Prepared = false;
    return Result;
  }
  Prepared = true;
  return 0;
}

void TCvxStatement::Unprepare() {
  Commands->Unprepare();
  Prepared = false;
}

int32_t TCvxStatement::Execute() {
  if (!Prepared) return -46;
  // The kept lists are blank as a new one is, and are blanked again when the
  // run ends however it ends.
  const bool Kept = !FTouchedInUse;
  std::unique_ptr<TCvxTouchedRelations> Own;
  if (!Kept) Own = std::make_unique<TCvxTouchedRelations>();
  TCvxTouchedRelations& Touched = Kept ? FTouched : *Own;
  struct TBlankAfter {
    TCvxStatement& Statement;
    bool Kept;
    ~TBlankAfter() {
      if (!Kept) return;
      Statement.FTouched.Reset();
      Statement.FTouchedInUse = false;
    }
  } BlankAfter{*this, Kept};
  if (Kept) FTouchedInUse = true;
  Commands->GetTouchedRelations(Touched);
  // The relations a DDL command manages are locked by the command itself.
  for (int32_t M = 0; M < CVX_MAX_RLTN_IDX && Touched.ManagedRelations[M] >= 0; ++M) {
    const TCvxRltnIdx Managed = Touched.ManagedRelations[M];
    if (Managed == 0) continue;
    for (TCvxRltnIdxVector* Set : {&Touched.ReadRelations, &Touched.WriteRelations})
      for (TCvxRltnIdx& Entry : *Set) {
        if (Entry < 0) break;
        if (Entry == Managed) Entry = 0;
      }
  }
  // A statement that writes is its own transaction unless one runs.
  std::optional<TCvxCallTransaction> Transaction;
  for (int32_t W = 0; W < CVX_MAX_RLTN_IDX && Touched.WriteRelations[W] >= 0 && !Transaction; ++W)
    if (Touched.WriteRelations[W] > 0) Transaction.emplace(*Catalog);
  // The locks the run takes go on every way out, a failure raised while
  // they are taken among them, and before the own transaction ends.
  struct TRunLocks {
    TCvxCatalog& Catalog;
    const TCvxTouchedRelations& Touched;
    bool Write = false;
    bool Read = false;
    void Release() {
      if (Read) Catalog.ReleaseReadLocks(Touched.ReadRelations);
      if (Write) Catalog.ReleaseWriteLocks(Touched.WriteRelations);
      Read = Write = false;
    }
    ~TRunLocks() { Release(); }
  } Locks{*Catalog, Touched};
  int32_t Result;
  try {
    if (Catalog->AcquireWriteLocks(Touched.WriteRelations) < 0) return -47;
    Locks.Write = true;
    if (Catalog->AcquireReadLocks(Touched.ReadRelations) < 0) return -47;
    Locks.Read = true;
    Commands->UpdateParameterValues(Parameters.get());
    Result = Commands->Execute();
  } catch (const ECvxEngine& E) {
    Catalog->Services()->SetLastError(E);
    Result = -60;
  } catch (const std::exception& E) {
    Catalog->Services()->SetLastError(UNKNOWN_ERROR, TkqFormatArgs{std::string(E.what())});
    Result = -60;
  }
  Locks.Release();
  if (Result >= 0 && Transaction && Transaction->Commit() < 0) Result = -60;
  return Result < 0 ? -60 : Result;
}

namespace {

// The command as a query, or nil: told by its exact type first, as a caller
// asks after every run; any other type still takes the cast.
CvxStatement::TCvxQuery* QueryOf(TCvxCommand* Command) {
  if (Command && typeid(*Command) == typeid(CvxStatement::TCvxQuery))
    return static_cast<CvxStatement::TCvxQuery*>(Command);
  return dynamic_cast<CvxStatement::TCvxQuery*>(Command);
}

}  // namespace

TCvxRltnIdx TCvxStatement::ResultRltnIdx() const {
  for (int32_t I = Commands->CommandCount() - 1; I >= 0; --I)
    if (auto* Query = QueryOf(Commands->GetCommand(I))) return Query->ResultRltnIdx();
  return 0;
}

uint8_t TCvxStatement::ResultIndexNo() const {
  for (int32_t I = Commands->CommandCount() - 1; I >= 0; --I)
    if (auto* Query = QueryOf(Commands->GetCommand(I))) return Query->GetLiveResultIndexNo();
  return 0;
}
