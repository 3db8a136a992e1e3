// A test relation with real index files: the in-memory relation of the
// relation tests, plus index slots whose files live in a temporary folder,
// counted table locks, a native order and a calculation factory whose
// calculations yield one column's value. Index slots are registered and
// created the way a base table does it, so the relation's index machinery
// runs unchanged.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/CvxDataString.h"
#include "testing/CvxTreeTestStorage.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"
#include "testing/CvxTestRelation.h"

namespace cvxtest {

using CvxData::TCvxDataType;

inline const TCvxDataType* StringType(int32_t Len, bool Nullable, int16_t Level) {
  return TCvxDataType::GetStringType(ctString, Nullable, Len, u"", Level);
}
inline const TCvxDataType* WideType(int32_t Len, bool Nullable, int16_t Level) {
  return TCvxDataType::GetStringType(ctWideString, Nullable, Len, u"", Level);
}
inline const TCvxDataType* PlainType(TCvxColumnType Code, bool Nullable, int16_t Level) {
  return TCvxDataType::GetDataType(Code, Nullable, Level);
}

// A calculation whose value is the column named by its source, of that
// column's type; a source naming no column fails to prepare.
class TColumnCalculation : public TCvxCalculation {
 public:
  TColumnCalculation(TCvxRelation& Relation, std::u16string Source)
      : TCvxCalculation(std::move(Source)), FRelation(Relation) {}
  TCvxExpressionSyntax Kind() const override { return tesCorvoSQL; }
  std::unique_ptr<TCvxCalculation> Clone() const override {
    return std::make_unique<TColumnCalculation>(FRelation, FSource);
  }
  void Prepare(TCvxRltnIdx, TCvxPrepareOptions) override {
    std::u16string Name = FSource;
    TrimLeftChar(Name, u' ');
    TrimRightChar(Name, u' ');
    FFieldNo = FRelation.FindColumn(Name, false);
    if (FFieldNo < 1) throw ECvxEngine(98, TkqFormatArgs{FSource});
    FResultType = FRelation.GetColumnDef(FFieldNo)->DataType;
  }
  void Unprepare() override { FResultType = nullptr; }
  bool IsSame(const TCvxCalculation& Other) const override { return Other.Source() == FSource; }
  void Calculate(TCvxDataValue&) override {}
  void Calculate(TCvxRltnIdx, uint8_t* RecBuffer, TCvxDataValue& CalcResult) override {
    FRelation.GetValue(RecBuffer, FFieldNo, CalcResult, FResultType);
  }

 private:
  TCvxRelation& FRelation;
  int16_t FFieldNo = 0;
};

class TIndexedRelation : public TTestRelation {
 public:
  TIndexedRelation(TCvxServices* Services, std::u16string FullName, int16_t Level, TTestFolder& Folder)
      : TTestRelation(Services, std::move(FullName), Level), FFolder(Folder) {
    Services->SetOnCreateCalculation([this](TCvxExpressionSyntax, const std::u16string& Source) {
      return std::unique_ptr<TCvxCalculation>(std::make_unique<TColumnCalculation>(*this, Source));
    });
    SetRights(15);
  }
  ~TIndexedRelation() override {
    for (auto& Slot : Slots) Slot.reset();
  }

  // ---- what the tests steer and watch
  int32_t WriteLocks = 0;
  int32_t ExclusiveLocks = 0;
  int16_t BeginExclusiveResult = 0;
  std::unique_ptr<TCvxSortDef> NativeDef;
  std::array<std::unique_ptr<TCvxIndexFile>, 51> Slots;
  std::vector<TCvxIndexNo> RemovedIndexes;
  std::u16string Directory;

  void SetSystemIndexes(TCvxIndexNo Inr, TCvxIndexNo Id, TCvxIndexNo Prim) {
    FInrIndexNo = Inr;
    FIdIndexNo = Id;
    FPrimIndexNo = Prim;
  }
  // Appends a record built by Fill on a zeroed buffer; answers its number.
  template <typename F>
  int32_t Add(F&& Fill) {
    auto Buffer = NewBuffer();
    Fill(Buffer.data());
    return AppendRecord(Buffer.data(), {});
  }

  TCvxIndexFile* GetIndexFile(TCvxIndexNo Index) override {
    return Index >= 0 && Index <= 50 ? Slots[static_cast<size_t>(Index)].get() : nullptr;
  }
  // Registers the index in the first free slot through the base table's own code.
  int16_t InitIndex(const std::u16string& IndexName, TCvxSortDef* IndexDef) override {
    std::unique_ptr<TCvxIndexFile> File;
    const int16_t Slot = MakeIndexFile(
        *this, IndexName, IndexDef, [&](TCvxIndexKind) { return FFolder.MakeStorage(CalcIndexFileName(IndexName)); },
        File);
    if (Slot < 0) return Slot;
    Slots[static_cast<size_t>(Slot)] = std::move(File);
    FLastIndexNo = std::max<int16_t>(FLastIndexNo, Slot);
    return Slot;
  }
  int16_t NewIndex(const std::u16string& IndexName, TCvxSortDef* IndexDef, int32_t Capacity,
                   const TCvxProgressFunc& ProgFun) override {
    for (auto& Slot : Slots)
      if (Slot && Slot->IsSameName(IndexName)) return FServices->SetLastError(23, TkqFormatArgs{IndexName});
    if (FFolder.FileSystem.FileExists(CalcIndexFileName(IndexName)))
      return FServices->SetLastError(22, TkqFormatArgs{CalcIndexFileName(IndexName)});
    const int16_t Slot = InitIndex(IndexName, IndexDef);
    if (Slot < 0) return Slot;
    const TCvxIndexNo No = static_cast<TCvxIndexNo>(Slot);
    const int16_t Built = ErzeugeIndexFile(*this, No, Capacity, false, ProgFun);
    if (Built < 0) {
      DeleteIndexFile(*this, No);
      return Built;
    }
    return Slot;
  }
  void RemoveInd(TCvxIndexNo IndexNo) override {
    Slots[static_cast<size_t>(IndexNo)].reset();
    while (FLastIndexNo >= 0 && !Slots[static_cast<size_t>(FLastIndexNo)]) --FLastIndexNo;
  }
  void IndexRemoved(TCvxIndexNo IndexNo) override { RemovedIndexes.push_back(IndexNo); }
  TkqFileSystem* GetIndexFileSystem(TCvxIndexKind) override { return &FFolder.FileSystem; }
  std::u16string GetDirectory(TCvxIndexKind) override { return Directory; }
  TCvxSortDef* GetNativeSortDef() override { return NativeDef.get(); }
  int32_t GetCapacity() override { return 100; }
  int16_t BeginWrite(bool) override {
    ++WriteLocks;
    return 0;
  }
  int16_t EndWrite() override {
    --WriteLocks;
    return 0;
  }
  int16_t BeginExclusive() override {
    if (BeginExclusiveResult < 0) return BeginExclusiveResult;
    ++ExclusiveLocks;
    return 0;
  }
  int16_t EndExclusive() override {
    --ExclusiveLocks;
    return 0;
  }

 private:
  TTestFolder& FFolder;
};

// Services, a temporary folder and one indexed relation of a level.
class IndexedRelationTest : public ::testing::Test {
 protected:
  explicit IndexedRelationTest(int16_t Level = 6) : Rel(&Services, u"Kunden", Level, Folder) {}

  // Opens the relation and creates an index over Specification.
  TCvxIndexNo Index(const std::u16string& Name, const std::u16string& Specification, bool Unique = false) {
    const int16_t No = CreateIndex(Rel, Name, Specification, Unique, 0, nullptr);
    EXPECT_GE(No, 0) << "index " << std::string(Name.begin(), Name.end());
    return static_cast<TCvxIndexNo>(No);
  }
  void Open() { ASSERT_EQ(Rel.Open(false), 0); }
  // The definition of an index, opened (a build leaves its file closed).
  const TCvxSortDef& DefOf(TCvxIndexNo No) {
    CheckIndexOpen(Rel, No);
    return *Rel.GetIndexFile(No)->IndexDef();
  }

  TCvxServices Services{1};
  TTestFolder Folder;
  TIndexedRelation Rel;
};

}  // namespace cvxtest
