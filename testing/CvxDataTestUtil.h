// Test helpers for the data types: a value that its type releases, and short
// names for the cached types the tests use.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "engine/foundation/CvxCommon.h"
#include "engine/foundation/CvxData.h"
#include "engine/foundation/CvxDataBinary.h"
#include "engine/foundation/CvxDataDateTime.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/CvxDataString.h"
#include "platform/rtl/Unicode.h"

using CvxData::TCvxDataType;
using TType = const TCvxDataType*;

// A value record released by the type that holds it.
class TValue {
 public:
  explicit TValue(TType AType) : Type(AType) { TCvxDataType::InitValue(V); }
  ~TValue() { Type->DoneValue(V); }
  TValue(const TValue&) = delete;
  TValue& operator=(const TValue&) = delete;

  TValue& Int(int64_t X) {
    Type->SetInteger(V, X);
    return *this;
  }
  TValue& Dbl(double X) {
    Type->SetDouble(V, X);
    return *this;
  }
  TValue& Text(const std::u16string& S) {
    Type->ConvertFromString(V, S);
    return *this;
  }
  TValue& Null() {
    Type->SetNull(V);
    return *this;
  }
  std::u16string Str() const {
    std::u16string S;
    Type->ConvertToString(V, S);
    return S;
  }

  TType Type;
  TCvxDataValue V;
};

inline TType Plain(TCvxColumnType Code, bool Nullable = false, int16_t Level = 6) {
  return TCvxDataType::GetDataType(Code, Nullable, Level);
}
inline TType Str(int32_t MaxLength, bool Nullable = false, int16_t Level = 6, const std::u16string& Collation = u"") {
  return TCvxDataType::GetStringType(ctString, Nullable, MaxLength, Collation, Level);
}
inline TType WStr(int32_t MaxLength, bool Nullable = false, int16_t Level = 6) {
  return TCvxDataType::GetStringType(ctWideString, Nullable, MaxLength, u"", Level);
}
inline TType EnumAB(bool Nullable = false) {
  return TCvxDataType::GetEnumType(Nullable, false, {{u"A", 1}, {u"B", 2}}, 6);
}

// The engine code of what Fn raises, or 0 when it raises nothing.
template <typename TFn>
int EngineCode(TFn Fn) {
  try {
    Fn();
  } catch (const ECvxEngine& E) {
    return E.Code();
  }
  return 0;
}

// The message of a plain exception Fn raises, or empty.
template <typename TFn>
std::string PlainMessage(TFn Fn) {
  try {
    Fn();
  } catch (const ECvxEngine&) {
    return "engine error";
  } catch (const std::exception& E) {
    return E.what();
  }
  return {};
}
