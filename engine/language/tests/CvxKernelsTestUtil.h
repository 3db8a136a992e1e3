// Test helpers for the kernels and the built-in data functions: argument
// values built from short descriptions, calls of a kernel with them, and the
// result as text ("null" for a null result).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/CvxDateTime.h"
#include "testing/CvxDataTestUtil.h"

// A typed argument: its type and how to fill its value.
struct TArgSpec {
  TType Type;
  std::function<void(TType, TCvxDataValue&)> Fill;
};

inline TType Int64N() { return TCvxDataType::GetCorvoPLDataType(ctInt64); }
inline TType FloatN() { return Plain(ctFloat, true); }
inline TType WideN() { return TCvxDataType::GetCorvoPLDataType(ctWideString); }
inline TType AnsiN() { return Str(100, true); }

inline TArgSpec I(int64_t X) {
  return {Int64N(), [X](TType T, TCvxDataValue& V) { T->SetInteger(V, X); }};
}
inline TArgSpec F(double X) {
  return {FloatN(), [X](TType T, TCvxDataValue& V) { T->SetDouble(V, X); }};
}
inline TArgSpec W(std::u16string S) {
  return {WideN(), [S](TType T, TCvxDataValue& V) { T->SetWideString(V, S); }};
}
inline TArgSpec A(std::string S) {
  return {AnsiN(), [S](TType T, TCvxDataValue& V) { T->SetAnsiString(V, S); }};
}
inline TArgSpec D(int Y, int M, int Day) {
  return {Plain(ctDate, true), [=](TType T, TCvxDataValue& V) { T->SetDate(V, EncodePackedDate(Y, M, Day)); }};
}
inline TArgSpec Tm(int H, int N, int S, int Ms) {
  return {Plain(ctTime, true),
          [=](TType T, TCvxDataValue& V) { T->SetTime(V, MsToTicks(EncodeTimeMsChecked(H, N, S, Ms))); }};
}
inline TArgSpec Ts(int Y, int M, int Day, int H, int N, int S, int Ms) {
  return {Plain(ctDateTime, true), [=](TType T, TCvxDataValue& V) {
            T->SetTimeStamp(V, MakeTimeStamp(EncodePackedDate(Y, M, Day), EncodeTimeMsChecked(H, N, S, Ms)));
          }};
}
// A null value of a nullable type.
inline TArgSpec Null(TType Type) {
  return {Type, [](TType T, TCvxDataValue& V) { T->SetNull(V); }};
}

// The argument values of one call, released with it.
class TCall {
 public:
  explicit TCall(const std::vector<TArgSpec>& Specs) {
    for (const TArgSpec& Spec : Specs) {
      FValues.push_back(std::make_unique<TValue>(Spec.Type));
      Spec.Fill(Spec.Type, FValues.back()->V);
    }
  }
  TCvxDataValue& V(size_t Index) { return FValues[Index]->V; }
  TType T(size_t Index) const { return FValues[Index]->Type; }
  size_t Count() const { return FValues.size(); }

 private:
  std::vector<std::unique_ptr<TValue>> FValues;
};

inline std::u16string Show(const TValue& R) {
  if (!R.V.Assigned) return u"<unassigned>";
  if (R.Type->IsNull(R.V)) return u"null";
  return R.Str();
}

template <typename TKernel, size_t... Index>
void ApplyKernel(TKernel Kernel, TValue& R, TCall& Call, std::index_sequence<Index...>) {
  Kernel(R.V, Call.V(Index)..., R.Type, Call.T(Index)...);
}

// Kernel (Result, arguments..., ResultType, argument types...) on the
// arguments; the result as text.
template <typename TKernel, typename... TSpecs>
std::u16string Apply(TKernel Kernel, TType ResultType, TSpecs... Specs) {
  TCall Call({Specs...});
  TValue R(ResultType);
  ApplyKernel(Kernel, R, Call, std::index_sequence_for<TSpecs...>{});
  return Show(R);
}

// The message of the engine error Fn raises, prefixed with its code.
template <typename TFn>
std::string EngineError(TFn Fn) {
  try {
    Fn();
  } catch (const ECvxEngine& E) {
    return std::to_string(E.Code()) + " " + E.what();
  }
  return "none";
}
