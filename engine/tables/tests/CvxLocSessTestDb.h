// Column lists for the tests that work through the local session the way an
// engine user does (the session itself is testing/TestSession.h).
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/CvxData.h"
#include "engine/language/CvxLocSess.h"
#include "platform/rtl/Unicode.h"
#include "testing/TempFolder.h"
#include "testing/TestSession.h"

namespace CvxSessionTest {

using CvxData::TCvxDataType;
using TSession = TTestSession;

// A path in the folder as the engine takes it.
inline std::u16string U16(const TTempFolder& Folder, const std::string& Name = "") {
  return Utf8ToUtf16((Name.empty() ? Folder.Path() : Folder / Name).string());
}

// Column lists built the way callers build them.
struct TColumns {
  TColumns& Id(const std::u16string& Name = u"Id", int16_t Level = 6, const std::u16string& IndexSpec = u"") {
    Defs.Add(std::make_unique<TCvxRecordIdColumnDef>(Name, TCvxDataType::GetDataType(ctRecordId, false, Level), 0,
                                                     IndexSpec));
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

}  // namespace CvxSessionTest

