// Test support for the tests that work through the local session the way an
// engine user does: a registered session over a temporary folder, tables made
// from column lists, rows appended and read back as text.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/CvxData.h"
#include "engine/tables/CvxLocSess.h"
#include "platform/text/Unicode.h"
#include "testing/TempFolder.h"

namespace CvxSessionTest {

using CvxData::TCvxDataType;

// Column lists built the way callers build them.
struct TColumns {
  TColumns& Id(const std::u16string& Name = u"Id", int16_t Level = 6) {
    Defs.Add(
        std::make_unique<TCvxRecordIdColumnDef>(Name, TCvxDataType::GetDataType(ctRecordId, false, Level), 0, u""));
    return *this;
  }
  TColumns& Text(const std::u16string& Name, int32_t Len, int16_t Level = 6, TCvxColumnType Type = ctWideString) {
    Defs.Add(std::make_unique<TCvxTextColumnDef>(Name, TCvxDataType::GetStringType(Type, false, Len, u"", Level), 0));
    return *this;
  }
  TColumns& Typed(const std::u16string& Name, TCvxColumnType Type, int16_t Level = 6, uint32_t Options = 0) {
    Defs.Add(std::make_unique<TCvxColumnDef>(Name, TCvxDataType::GetDataType(Type, false, Level), Options));
    return *this;
  }
  TColumns& Int(const std::u16string& Name, int16_t Level = 6) { return Typed(Name, ctLongInt, Level); }
  TColumns& Memo(const std::u16string& Name, int16_t Level = 6) {
    Defs.Add(std::make_unique<TCvxTextColumnDef>(Name, TCvxDataType::GetStringType(ctMemo, false, 0, u"", Level), 0));
    return *this;
  }
  TColumns& Relation(const std::u16string& Name, const std::u16string& Linked, int16_t Level = 6) {
    Defs.Add(std::make_unique<TCvxAdlColumnDef>(Name, TCvxDataType::GetDataType(ctRelation, false, Level), 0, Linked));
    return *this;
  }
  TCvxColumnDefs Defs;
};

// A local session registered in the process's registry, removed afterwards.
class TSession {
 public:
  TSession() {
    auto Owned = std::make_unique<TCvxLocalSession>();
    TCvxLocalSession* S = Owned.get();
    FHandle = SessionList().AddSession(std::move(Owned));
    EXPECT_GT(FHandle, 0);
    EXPECT_EQ(S->Initialize(static_cast<uint16_t>(FHandle)), 0);
  }
  ~TSession() { SessionList().DeleteSession(FHandle); }
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  TCvxLocalSession& operator*() const { return *GetLocalSession(FHandle); }
  TCvxLocalSession* operator->() const { return GetLocalSession(FHandle); }
  TCvxCatalog& Catalog() const { return *GetLocalSession(FHandle)->Catalog(); }
  int16_t Handle() const { return FHandle; }
  std::string Error() const { return Utf16ToUtf8((*this)->Services()->LastErrorMsg()); }

  int16_t Open(const std::u16string& Location, bool Exclusive = false) const {
    Catalog().SetLocation(Location);
    Catalog().SetExclusive(Exclusive);
    return (*this)->OpenDb();
  }
  int16_t Create(const std::u16string& Name, TColumns& Columns, int16_t Level = 6,
                 TCvxEncryptionMethod Method = temDefault, const std::u16string& Key = u"",
                 const TCvxNamedDefs* Keys = nullptr, const TCvxNamedDefs* ForeignKeys = nullptr,
                 const TCvxNamedDefs* Indexes = nullptr) const {
    return Catalog().CreateTable(Name, u"", Method, Key, Level, 100, &Columns.Defs, Keys, nullptr, ForeignKeys,
                                 Indexes, rfmAll, nullptr);
  }
  TCvxRltnIdx OpenTable(const std::u16string& Name, const std::u16string& Key = u"") const {
    return Catalog().TryOpenTable(Name, Key, 15, true, false);
  }
  // Appends one row of column texts (empty: left as initialised); the post's result.
  int16_t Append(TCvxRltnIdx Idx, const std::vector<std::u16string>& Values) const {
    TCvxAccessor A(Catalog().GetRelation(Idx), u"Append");
    if (const int16_t r = A.Append(); r < 0) return r;
    for (size_t c = 0; c < Values.size(); ++c)
      if (!Values[c].empty()) {
        const int32_t FieldNo = static_cast<int32_t>(c) + 1;
        const TCvxColumnType T = Catalog().GetRelation(Idx)->GetDataType(FieldNo);
        const int16_t r = T == ctMemo ? A.SetMemo(FieldNo, Utf16ToUtf8(Values[c]))
                                      : A.SetAsStringW(FieldNo, Values[c], false);
        if (r < 0) return r;
      }
    return A.Post();
  }
  // Every row in the access order (index number, or 100 for record order)
  // as its column texts joined by "|"; memos as their text.
  std::vector<std::string> Rows(TCvxRltnIdx Idx, TCvxSortNo Access = 100) const {
    std::vector<std::string> Result;
    TCvxRelation* R = Catalog().GetRelation(Idx);
    TCvxAccessor A(R, u"Rows");
    A.SetAccess(Access, false);
    for (int16_t r = A.First(); r == 0; r = A.Next()) {
      std::string Line;
      for (int32_t c = 1; c <= R->ColumnCount(); ++c) {
        std::string S;
        std::u16string W;
        if (R->GetDataType(c) == ctMemo)
          A.GetMemo(c, S, -1);  // the bytes Append wrote
        else
          S = A.GetAsString(c, W) == 0 ? "null" : Utf16ToUtf8(W);
        Line += (c > 1 ? "|" : "") + S;
      }
      Result.push_back(Line);
    }
    return Result;
  }

 private:
  int16_t FHandle = 0;
};

}  // namespace CvxSessionTest
