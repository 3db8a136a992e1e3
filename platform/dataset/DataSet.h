// The data-set framework that the engine components extend: a data set with
// its states, a window of record buffers around the active record, bookmarks,
// fields and field definitions, data sources and data links (master/detail
// too) and the database error. It knows nothing of the engine or of Qt; the
// subclasses fill buffers through the virtual hooks. One thread uses a data
// set and everything bound to it. Fields live in DataSetFields.h.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DataSetFields.h"

class TDataSet;
class TDataLink;
class TDataSource;

enum TDataSetState {
  dsInactive, dsBrowse, dsEdit, dsInsert, dsSetKey, dsCalcFields, dsFilter, dsNewValue, dsOldValue,
  dsCurValue, dsBlockRead, dsInternalCalc, dsOpening
};
enum TGetMode { gmCurrent, gmNext, gmPrior };
enum TGetResult { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag : uint8_t { bfCurrent = 0, bfBOF = 1, bfEOF = 2, bfInserted = 3 };
enum TDataEvent {
  deFieldChange, deRecordChange, deDataSetChange, deDataSetScroll, deLayoutChange, deUpdateRecord,
  deUpdateState, deCheckBrowseMode
};
enum TDataAction { daFail, daAbort, daRetry };

enum TFilterOption : uint8_t { foCaseInsensitive = 1, foNoPartialCompare = 2 };
using TFilterOptions = uint8_t;
enum TLocateOption : uint8_t { loCaseInsensitive = 1, loPartialKey = 2 };
using TLocateOptions = uint8_t;

using TRecordBuffer = uint8_t*;
using TBookmark = std::vector<uint8_t>;
using TDataSetNotifyEvent = std::function<void(TDataSet&)>;
using TFilterRecordEvent = std::function<void(TDataSet&, bool& Accept)>;

// A silent abort: the operation stops and nothing is shown.
class EAbort : public std::runtime_error {
 public:
  EAbort() : std::runtime_error("Operation aborted") {}
};

// Raises EDatabaseError with the message; when a component is named the
// message is "<name>: <message>".
[[noreturn]] void DatabaseError(const std::string& Message, const std::string& ComponentName = {});

// The data set. On failure its operations raise EDatabaseError (or a
// subclass's error); a failed Post or Edit leaves the state unchanged.
class TDataSet {
 public:
  TDataSet();
  virtual ~TDataSet();
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  std::string Name;

  // Opening and closing.
  void Open();
  void Close();
  bool Active() const { return FState != dsInactive; }
  void SetActive(bool Value) { Value ? Open() : Close(); }
  TDataSetState State() const { return FState; }

  // Navigation; MoveBy answers the distance moved.
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  int32_t MoveBy(int32_t Distance);
  bool Bof() const { return FBOF; }
  bool Eof() const { return FEOF; }
  bool IsEmpty() const { return FBOF && FEOF; }
  void Refresh();
  virtual int32_t RecordCount();
  virtual int32_t GetRecNo();
  virtual void SetRecNo(int32_t Value);
  virtual bool IsSequenced() { return true; }

  // Editing.
  void Edit();
  void Insert();
  void Append();
  virtual void Post();
  virtual void Cancel();
  void Delete();
  void CheckBrowseMode();
  bool CanModify() { return GetCanModify(); }
  void InsertRecord(const std::vector<std::u16string>& Values) { AddRecord(Values, false); }
  void AppendRecord(const std::vector<std::u16string>& Values) { AddRecord(Values, true); }

  // Bookmarks.
  TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& Bookmark);
  virtual bool BookmarkValid(const TBookmark& Bookmark);
  virtual int32_t CompareBookmarks(const TBookmark& B1, const TBookmark& B2);

  // Fields and field definitions.
  TFieldDefs& FieldDefs() { return FFieldDefs; }
  TFields& Fields() { return FFields; }
  TField* FindField(std::u16string_view Name) { return FFields.FindField(Name); }
  TField& FieldByName(std::u16string_view Name);
  bool DefaultFields() const { return FDefaultFields; }
  virtual bool GetFieldData(TField& Field, void* Buffer) = 0;
  virtual void SetFieldData(TField& Field, const void* Buffer) = 0;
  virtual std::unique_ptr<TBlobStream> CreateBlobStream(TField& Field, TBlobStreamMode Mode);

  // Filtering: a filter text that the subclass applies, its options, and
  // the handler.
  const std::u16string& Filter() const { return FFilterText; }
  virtual void SetFilterText(const std::u16string& Value) { FFilterText = Value; }
  TFilterOptions FilterOptions() const { return FFilterOptions; }
  virtual void SetFilterOptions(TFilterOptions Value) { FFilterOptions = Value; }
  // The record search: true when a record was found and made current.
  bool FindFirst() { return FindRecord(true, true); }
  bool FindLast() { return FindRecord(true, false); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  bool Found() const { return FFound; }
  bool Filtered() const { return FFiltered; }
  virtual void SetFiltered(bool Value);
  const TFilterRecordEvent& OnFilterRecord() const { return FOnFilterRecord; }
  virtual void SetOnFilterRecord(TFilterRecordEvent Handler);

  // The record-buffer window; links read rows by moving the active index.
  int32_t BufferCount() const { return static_cast<int32_t>(FBuffers.size()); }
  int32_t BufferedRecordCount() const { return FRecordCount; }
  int32_t ActiveRecord() const { return FActiveRecord; }
  void SetActiveRecordIndex(int32_t Index);
  TRecordBuffer ActiveBuffer() const;
  void UpdateBufferCount();
  void DataEvent(TDataEvent Event, intptr_t Info = 0);
  void DisableControls() { ++FDisableCount; }
  void EnableControls();
  bool ControlsDisabled() const { return FDisableCount > 0; }
  void UpdateRecord();

  // Events.
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert, BeforeEdit,
      AfterEdit, BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete, AfterDelete, BeforeScroll,
      AfterScroll, OnNewRecord, OnCalcFields;

 protected:
  // Hooks of the subclass.
  virtual TRecordBuffer AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(TRecordBuffer& Buffer) = 0;
  virtual void InternalInitRecord(TRecordBuffer Buffer) = 0;
  virtual TGetResult GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) = 0;
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalSetToRecord(TRecordBuffer Buffer) = 0;
  virtual void InternalGotoBookmark(const TBookmark& Bookmark) = 0;
  virtual void InternalRefresh() {}
  virtual void InternalInsert() {}
  virtual void InternalEdit() {}
  virtual void InternalPost() = 0;
  virtual void InternalCancel() {}
  virtual void InternalDelete() = 0;
  virtual void InternalAddRecord(TRecordBuffer Buffer, bool Append) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer Buffer) = 0;
  virtual void SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) = 0;
  virtual void GetBookmarkData(TRecordBuffer Buffer, uint8_t* Data) = 0;
  virtual void SetBookmarkData(TRecordBuffer Buffer, const uint8_t* Data) = 0;
  virtual bool GetCanModify() { return true; }
  virtual void ClearCalcFields(TRecordBuffer) {}
  virtual void DoOnNewRecord();
  virtual void InternalHandleException() {}
  virtual bool FindRecord(bool, bool) { return false; }
  void SetFound(bool Value) { FFound = Value; }

  void SetState(TDataSetState Value);
  // Changes the state without telling the links (filter and calculation).
  void SetStateQuiet(TDataSetState Value) { FState = Value; }
  void CheckActive() const;
  void CheckInactive() const;
  void CreateFields();
  void DestroyFields();
  // Lays out the fields the caller made before opening: blob fields are
  // numbered, calculated and lookup fields get their place (a flag byte and
  // the value) in the calculated-fields area.
  void CalculateFieldOffsets();
  bool HasCalculatedFields() const { return FCalcFieldsSize > 0; }
  void InitFieldDefs();
  virtual std::unique_ptr<TField> CreateField(TFieldType Type);
  int32_t BlobFieldCount() const;
  void ClearBuffers();
  void Resync(bool Centered);
  TRecordBuffer Buffer(int32_t Index) const { return FBuffers[Index]; }
  TRecordBuffer TempBuffer() const { return FTempBuffer; }
  int32_t CalcFieldsSize() const { return FCalcFieldsSize; }
  int32_t BookmarkSize = 0;
  bool FInternalOpening = false;

 private:
  friend class TField;
  friend class TDataSource;
  void SetBufferCount(int32_t Count);
  bool GetNextRecord();
  bool GetPriorRecord();
  void FillFrom(int32_t Centre);
  void MoveBuffer(int32_t From, int32_t To);
  void AddRecord(const std::vector<std::u16string>& Values, bool AtEnd);
  TRecordBuffer MakeRoomAt(int32_t Index);
  void BeginInsert(bool AtEnd);
  void InsertOrAppend(bool AtEnd);
  void NotifyLinks(TDataEvent Event, intptr_t Info);
  void Fire(const TDataSetNotifyEvent& Handler) { if (Handler) Handler(*this); }
  void AddDataSource(TDataSource* Source);
  void RemoveDataSource(TDataSource* Source);

  TDataSetState FState = dsInactive;
  std::vector<TRecordBuffer> FBuffers;
  TRecordBuffer FTempBuffer = nullptr;
  int32_t FRecordCount = 0;
  int32_t FActiveRecord = 0;
  bool FBOF = true, FEOF = true;
  bool FDefaultFields = false;
  bool FFiltered = false;
  bool FFound = false;
  std::u16string FFilterText;
  TFilterOptions FFilterOptions = 0;
  int32_t FDisableCount = 0;
  int32_t FCalcFieldsSize = 0;
  int32_t FWantedBuffers = 1;
  TFilterRecordEvent FOnFilterRecord;
  TFieldDefs FFieldDefs;
  TFields FFields;
  std::vector<TDataSource*> FDataSources;
};

// Binds data links to one data set.
class TDataSource {
 public:
  TDataSource() = default;
  ~TDataSource();
  TDataSource(const TDataSource&) = delete;
  TDataSource& operator=(const TDataSource&) = delete;
  TDataSet* DataSet() const { return FDataSet; }
  void SetDataSet(TDataSet* Value);
  TDataSetState State() const { return FDataSet ? FDataSet->State() : dsInactive; }
  bool Enabled = true;
  std::function<void(TDataSource&, TField*)> OnDataChange;
  std::function<void(TDataSource&)> OnStateChange;

 private:
  friend class TDataSet;
  friend class TDataLink;
  void Notify(TDataEvent Event, intptr_t Info);
  std::vector<TDataLink*> FLinks;
  TDataSet* FDataSet = nullptr;
};

// What a control or a detail data set sees of a data source. ActiveRecord
// is the link's own index into its rows of the buffer window.
class TDataLink {
 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;
  void SetDataSource(TDataSource* Value);
  TDataSource* DataSource() const { return FDataSource; }
  TDataSet* DataSet() const { return FDataSource ? FDataSource->DataSet() : nullptr; }
  bool Active() const { return DataSet() && DataSet()->Active(); }
  int32_t BufferCount() const { return FBufferCount; }
  void SetBufferCount(int32_t Value);
  bool Editing() const;
  bool Edit();
  void UpdateRecord();

 protected:
  virtual void ActiveChanged() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int32_t) { DataSetChanged(); }
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField*) {}
  virtual void EditingChanged() {}
  virtual void UpdateData() {}
  virtual void CheckBrowseMode() {}

 private:
  friend class TDataSource;
  void DataEvent(TDataEvent Event, intptr_t Info);
  TDataSource* FDataSource = nullptr;
  int32_t FBufferCount = 1;
  bool FUpdating = false;
  bool FWasActive = false;
  bool FWasEditing = false;
};

// The detail side of a master/detail link: calls OnMasterChange whenever
// the master's current record or state changes, and OnMasterDisable when
// the master closes.
class TMasterDataLink : public TDataLink {
 public:
  std::function<void()> OnMasterChange;
  std::function<void()> OnMasterDisable;
  std::u16string FieldNames;
  std::vector<TField*> Fields();

 protected:
  void ActiveChanged() override;
  void RecordChanged(TField* Field) override;
  void CheckBrowseMode() override {}
};

// The connection base of a database component: clients are the data sets
// that use it; DoConnect and DoDisconnect are the subclass's.
class TCustomConnection {
 public:
  virtual ~TCustomConnection() = default;
  bool Connected() { return GetConnected(); }
  void SetConnected(bool Value);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }
  std::string Name;
  std::function<void(TCustomConnection&)> BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;
  int32_t DataSetCount() const { return static_cast<int32_t>(FClients.size()); }
  TDataSet* DataSets(int32_t Index) const { return FClients[Index]; }
  virtual void RegisterClient(TDataSet* Client);
  virtual void UnRegisterClient(TDataSet* Client);

 protected:
  virtual void DoConnect() {}
  virtual void DoDisconnect() {}
  virtual bool GetConnected() = 0;
  bool FStreamedConnected = false;

 private:
  std::vector<TDataSet*> FClients;
};
