// Parameters of the data-set framework: a parameter with its name, field
// type and value, the parameter list that finds ":name" parameters in an SQL
// text, and the string list that holds SQL lines and reports changes. One
// thread uses them; a list owns its parameters. Lookups that miss raise
// EDatabaseError.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "DataSetFields.h"

enum TParamType { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

// A date and time value: Date in the framework's day count (1 = 1.1.0001;
// 0: no date part), Time in milliseconds of the day.
struct TDateTimeValue {
  int32_t Date = 0;
  int32_t Time = 0;
};
// Bytes of a binary value, apart from a text.
struct TBytesValue {
  std::string Bytes;
};

// The value kinds a parameter holds: null, integer, float, Boolean, text,
// bytes, date and time.
using TParamValue = std::variant<std::monostate, int64_t, double, bool, std::u16string, TBytesValue, TDateTimeValue>;

class TParam {
 public:
  TParam(std::u16string AName, TParamType AType) : Name(std::move(AName)), ParamType(AType) {}
  std::u16string Name;
  TFieldType DataType = ftUnknown;
  TParamType ParamType = ptUnknown;
  int32_t Size = 0;
  bool Bound = false;
  TParamValue Value;

  bool IsNull() const { return std::holds_alternative<std::monostate>(Value); }
  void Clear() { Value = std::monostate{}; }
  // The setters set the value and, while it is unknown, the field type.
  void SetAsString(std::u16string_view V) { Set(std::u16string(V), ftString); }
  void SetAsWideString(std::u16string_view V) { Set(std::u16string(V), ftWideString); }
  void SetAsInteger(int32_t V) { Set(int64_t{V}, ftInteger); }
  void SetAsSmallInt(int16_t V) { Set(int64_t{V}, ftSmallint); }
  void SetAsLargeInt(int64_t V) { Set(V, ftLargeint); }
  void SetAsFloat(double V) { Set(V, ftFloat); }
  void SetAsCurrency(double V) { Set(V, ftCurrency); }
  void SetAsBoolean(bool V) { Set(V, ftBoolean); }
  void SetAsDate(int32_t Date) { Set(TDateTimeValue{Date, 0}, ftDate); }
  void SetAsTime(int32_t Milliseconds) { Set(TDateTimeValue{0, Milliseconds}, ftTime); }
  void SetAsDateTime(TDateTimeValue V) { Set(V, ftDateTime); }
  void SetAsBlob(std::string_view Bytes) { Set(TBytesValue{std::string(Bytes)}, ftBlob); }
  void SetAsMemo(std::u16string_view V) { Set(std::u16string(V), ftMemo); }
  // The value as text: empty for null.
  std::u16string AsString() const;
  // Takes the value of a field of the current record (null when empty).
  void AssignField(TField& Field);
  // Writes the value into Field of its data set's current record.
  void AssignToField(TField& Field) const;
  void Assign(const TParam& Source);

 private:
  void Set(TParamValue V, TFieldType Type) {
    Value = std::move(V);
    if (DataType == ftUnknown) DataType = Type;
    Bound = true;
  }
};

class TParams {
 public:
  TParams() = default;
  TParams(const TParams&) = delete;
  TParams& operator=(const TParams&) = delete;
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  TParam& Items(int32_t Index) const { return *FItems.at(Index); }
  TParam& operator[](int32_t Index) const { return Items(Index); }
  TParam& CreateParam(TFieldType Type, std::u16string_view Name, TParamType ParamType);
  TParam* FindParam(std::u16string_view Name) const;
  // Raises EDatabaseError "Parameter '<name>' not found" when missing.
  TParam& ParamByName(std::u16string_view Name) const;
  void Clear() { FItems.clear(); }
  // Copies the values of Source's parameters into the ones of the same name.
  void AssignValues(const TParams& Source);
  // Copies every parameter of Source (names, types and values).
  void Assign(const TParams& Source);
  // Moves the parameters of Source to the end of this list.
  void TakeItems(TParams& Source);
  // Finds the ":name" parameters of SQL outside quoted literals and names
  // (once per name, in order of appearance, when DoCreate) and answers the
  // text with each of them replaced by "?"; "::" stands for one colon.
  std::u16string ParseSQL(std::u16string_view SQL, bool DoCreate);

 private:
  std::vector<std::unique_ptr<TParam>> FItems;
};

// Replaces each "?" of SQL outside quoted literals and names, from the start,
// by ":" Prefix and its 0-based number; Count receives how many there were.
std::u16string NumberPlaceholders(std::u16string_view SQL, std::u16string_view Prefix, int32_t& Count);

// Lines of text with a change event that fires after every change outside
// a BeginUpdate/EndUpdate pair and once at the outermost EndUpdate.
class TStringList {
 public:
  int32_t Count() const { return static_cast<int32_t>(FLines.size()); }
  const std::u16string& operator[](int32_t Index) const { return FLines.at(Index); }
  const std::vector<std::u16string>& Lines() const { return FLines; }
  void Add(std::u16string_view Line);
  void Clear();
  void Assign(const std::vector<std::u16string>& Lines);
  // The lines, each followed by a line break.
  std::u16string Text() const;
  // Splits Value at line breaks (CR LF, LF or CR).
  void SetText(std::u16string_view Value);
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate();
  std::function<void()> OnChange;

 private:
  void Changed();
  std::vector<std::u16string> FLines;
  int32_t FUpdateCount = 0;
  bool FChangedInUpdate = false;
};
