// Test support for the table data files: expression stand-ins that keep
// their source, and a fixture holding a session's services, a cryptor and
// the five definition lists a data file stores and fills.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CvxFileTestSupport.h"
#include "engine/foundation/CvxData.h"
#include "engine/foundation/CvxDefinitions.h"
#include "engine/storage/CvxServices.h"
#include "engine/storage/CvxDataFile.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqCrypt.h"

namespace cvxfiletest {

// Carries a syntax kind and a source text through storing and reopening without any parser. Both
// Calculate overloads leave their arguments untouched, so no test may expect a computed value from
// it.
class TSourceCalculation : public TCvxCalculation {
 public:
  TSourceCalculation(TCvxExpressionSyntax Kind, const std::u16string& Source) : TCvxCalculation(Source), FKind(Kind) {}
  TCvxExpressionSyntax Kind() const override { return FKind; }
  std::unique_ptr<TCvxCalculation> Clone() const override {
    return std::make_unique<TSourceCalculation>(FKind, FSource);
  }
  void Prepare(TCvxRltnIdx, TCvxPrepareOptions) override {}
  void Unprepare() override {}
  // Compares the text alone: two calculations with the same source but different syntax kinds
  // count as the same.
  bool IsSame(const TCvxCalculation& Other) const override { return Other.Source() == FSource; }
  void Calculate(TCvxDataValue&) override {}
  void Calculate(TCvxRltnIdx, uint8_t*, TCvxDataValue&) override {}

 private:
  TCvxExpressionSyntax FKind;
};

// The counterpart for check conditions. Both Evaluate overloads accept whatever record they get,
// so a check built on it rejects nothing.
class TSourceCondition : public TCvxCondition {
 public:
  TSourceCondition(TCvxExpressionSyntax Kind, const std::u16string& Source) : TCvxCondition(Source), FKind(Kind) {}
  TCvxExpressionSyntax Syntax() const override { return FKind; }
  std::unique_ptr<TCvxCondition> Clone() const override { return std::make_unique<TSourceCondition>(FKind, FSource); }
  void Prepare(const TCvxRltnIdxSet&, TCvxRltnIdx, TCvxPrepareOptions) override {}
  void Unprepare() override {}
  bool Evaluate(TCvxRltnIdxSet&) override { return true; }
  bool Evaluate(TCvxRltnIdx, uint8_t*) override { return true; }
  // Returns -1 and leaves both bounds unset, so a caller must not read them.
  TCvxIndexNo FindBestIndexAndBounds(TCvxRltnIdx, TCvxLongIndexInfo*, TCvxLongIndexInfo*) override { return -1; }

 private:
  TCvxExpressionSyntax FKind;
};

// The definitions a data file reads back.
struct TSchema {
  // Starts at 0, while Create stores 1000, so a capacity that was not read is recognisable.
  int32_t Capacity = 0;
  std::u16string CollationName;
  TCvxNamedDefs Types;
  TCvxColumnDefs Columns;
  TCvxNamedDefs Checks;
  TCvxNamedDefs Keys;
  TCvxNamedDefs ForeignKeys;
};

// Holds one set of definition lists for writing. Reading fills a separate TSchema, so a test can
// compare what went in with what came out.
class TDataFileFixture : public ::testing::Test {
 protected:
  // Opening a file needs these callbacks to turn stored expressions back into objects. They are
  // set in the constructor, so they are in place before a test body runs.
  TDataFileFixture() {
    Services.SetOnCreateCalculation(
        [](TCvxExpressionSyntax Kind, const std::u16string& Source) -> std::unique_ptr<TCvxCalculation> {
          return std::make_unique<TSourceCalculation>(Kind, Source);
        });
    Services.SetOnCreateCondition(
        [](TCvxExpressionSyntax Kind, const std::u16string& Source) -> std::unique_ptr<TCvxCondition> {
          return std::make_unique<TSourceCondition>(Kind, Source);
        });
  }

  // The level comes before the nullable flag here but after it in GetDataType. Both convert to
  // each other silently, so the order matters in calls.
  static const CvxData::TCvxDataType* Type(TCvxColumnType ColumnType, int16_t Level = 6, bool Nullable = false) {
    return CvxData::TCvxDataType::GetDataType(ColumnType, Nullable, Level);
  }
  static const TCvxStringType* StringType(TCvxColumnType ColumnType, int32_t Length, int16_t Level = 6,
                                          bool Nullable = false) {
    return CvxData::TCvxDataType::GetStringType(ColumnType, Nullable, Length, u"", Level);
  }
  // The level belongs to the column's data type. A test that creates a file of another level
  // passes the same level here and to Create.
  void AddRecordId(const std::u16string& Name = u"_XXX", int16_t Level = 6) {
    Columns.Add(std::make_unique<TCvxRecordIdColumnDef>(Name, Type(ctRecordId, Level), 0, u""));
  }
  void AddString(const std::u16string& Name, int32_t Length, int16_t Level = 6) {
    Columns.Add(TCvxColumnDef::CreateStringColumnDef(Name, StringType(ctString, Length, Level), 0, u""));
  }

  // Creates the file with the fixture's definitions through File.
  template <class TFile>
  std::unique_ptr<TFile> Create(const std::u16string& Name, int16_t Level = 6, int16_t* Result = nullptr) {
    auto File = std::make_unique<TFile>(Services, Folder.MakeStorage(Name));
    // Capacity 1000 and an empty collation are fixed here, and tests that look at the stored bytes
    // rely on both.
    int16_t R = File->NewFile(Level, &Cryptor, 1000, u"", Types, Columns, Checks, Keys, ForeignKeys);
    // The file object is returned even when NewFile has failed, so a caller that cares must pass
    // Result and look at it.
    if (Result) *Result = R;
    return File;
  }
  // Opens an existing file into Schema with OpenCryptor.
  template <class TFile>
  std::unique_ptr<TFile> OpenFile(const std::u16string& Name, TSchema& Schema, TkqCryptor& OpenCryptor) {
    auto Storage = Folder.MakeStorage(Name);
    // The storage is opened before the file object takes it over, since std::move leaves this
    // pointer empty.
    Storage->Open(false, false);
    auto File = std::make_unique<TFile>(Services, std::move(Storage));
    File->Open(false, false, &OpenCryptor, Schema.Capacity, Schema.CollationName, Schema.Types, Schema.Columns,
               Schema.Checks, Schema.Keys, Schema.ForeignKeys);
    return File;
  }
  template <class TFile>
  std::unique_ptr<TFile> OpenFile(const std::u16string& Name, TSchema& Schema) {
    // Uses the cryptor the file was written with. Tests of keys pass one of their own instead.
    return OpenFile<TFile>(Name, Schema, Cryptor);
  }

  TTestFolder Folder;
  TCvxServices Services{1};
  TkqCryptor Cryptor;
  TCvxNamedDefs Types;
  TCvxColumnDefs Columns;
  TCvxNamedDefs Checks;
  TCvxNamedDefs Keys;
  TCvxNamedDefs ForeignKeys;
};

// The engine code of an exception raised by F, 0 when none is.
template <class F>
int EngineErrorOf(F&& Function) {
  // Catches engine errors alone. Another exception passes through and makes gtest fail the test,
  // so it cannot be mistaken for 0.
  try {
    Function();
  } catch (const ECvxEngine& E) {
    return E.Code();
  }
  return 0;
}

}  // namespace cvxfiletest
