// The batch move: moves records in bulk between an engine data set and a file
// (through the engine's import and export functions) or another data set
// (record by record: append, update, append-or-update, copy, delete). It
// owns its mappings; the data sets are the caller's. Runs on the caller's
// thread; the batch move running there receives the engine's progress.
// Failures raise EDatabaseError (ECorvoDBError from engine results).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "CvxDataSet.h"

enum TCvxCharSet { tcsAnsi, tcsOem };
enum TBatchMoveDirection { bmdImport, bmdExport };
enum TCvxAdlBatchMode { tamIndication, tamRecordId };

class TCvxBatchMove {
 public:
  TCvxBatchMove() = default;
  TCvxBatchMove(const TCvxBatchMove&) = delete;
  TCvxBatchMove& operator=(const TCvxBatchMove&) = delete;

  std::string Name;
  TCvxDataSet* CvxDataSet = nullptr;
  std::u16string FileName;
  TCvxTableFormat FileType = tffDBase;
  TCvxCharSet CharSet = tcsAnsi;
  char Quote = 0, Separator = 0;
  TBatchMoveDirection Direction = bmdImport;
  bool RecalcAutoInc = true;
  bool ColumnNames = false;
  // Column assignments "target=source", one per line.
  std::vector<std::u16string> Mappings;
  TCvxBatchMode Mode = tbmAppend;
  TDataSet* DataSet = nullptr;
  TCvxAdlBatchMode AdlBatchMode = tamRecordId;
  // PercentDone 0..100; setting Stop ends the move.
  std::function<void(TCvxBatchMove& Sender, int32_t PercentDone, bool& Stop)> OnProgress;

  const std::u16string& Filter() const { return FFilter; }
  void SetFilter(const std::u16string& Value) { FFilter = Value; }
  const std::u16string& FilterW() const { return FFilter; }
  void SetFilterW(const std::u16string& Value) { FFilter = Value; }
  int32_t MovedCount() const { return FMovedCount; }
  int32_t ProblemCount() const { return FProblemCount; }

  void Execute();
  // A data set is going away: the references to it are dropped.
  void Notification(TDataSet* Removed);
  // The engine's progress of the file variant, reported to the batch move
  // that runs on this thread: 1 asks to stop.
  static int16_t FileProgress(int32_t Done, int32_t Total);

 private:
  void ExecuteFile();
  void ExportFile();
  void ImportFile();
  std::vector<int16_t> FileImportColumns();
  void ExecuteDataSets();
  void MoveRecords(TDataSet& Source, TDataSet& Target);
  std::vector<int32_t> DataSetColumnMap(TDataSet& Source, TDataSet& Target);
  void RecreateTarget(TDataSet& Source, TCvxTable& Target);
  TParamValue SourceValue(TDataSet& Source, TField& Field);
  void AssignTarget(TDataSet& Target, TField& Field, const TParamValue& Value);
  bool Progress(int32_t Percent);

  std::u16string FFilter;
  int32_t FMovedCount = 0;
  int32_t FProblemCount = 0;
};
