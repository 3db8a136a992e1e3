// Data-aware controls over a data source: a navigator (a row of buttons
// with hints and a before-action hook), an edit and a memo bound to one
// field, and a grid whose model serves the data set's window of record
// buffers and moves the data set as the view scrolls, so it never reads the
// whole table. GUI thread only; the controls do not own their data source.
#pragma once
#include <QAbstractTableModel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableView>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "platform/dataset/DataSet.h"

// A data link bound to one field by name, calling back into its control.
class TFieldDataLink : public TDataLink {
 public:
  std::u16string FieldName;
  TField* Field() const { return Active() ? DataSet()->FindField(FieldName) : nullptr; }
  std::function<void()> OnDataChange;  // show the field's value
  std::function<void()> OnUpdateData;  // write the control's value
  std::function<void()> OnEditingChange;
  bool Modified = false;

 protected:
  void ActiveChanged() override { if (OnDataChange) OnDataChange(); }
  void RecordChanged(TField* F) override {
    if ((F == nullptr || F == Field()) && OnDataChange) OnDataChange();
  }
  void EditingChanged() override { if (OnEditingChange) OnEditingChange(); }
  void UpdateData() override {
    if (Modified && OnUpdateData) OnUpdateData();
    Modified = false;
  }
};

class TDBEdit : public QLineEdit {
 public:
  explicit TDBEdit(QWidget* Parent = nullptr);
  void SetDataSource(TDataSource* Source) { FLink.SetDataSource(Source); }
  void SetDataField(const std::u16string& Name);
  TFieldDataLink& Link() { return FLink; }
  bool ReadOnly = false;  // read-only also where the field could be changed

 private:
  void Show();
  TFieldDataLink FLink;
  bool FShowing = false;
};

class TDBMemo : public QPlainTextEdit {
 public:
  explicit TDBMemo(QWidget* Parent = nullptr);
  void SetDataSource(TDataSource* Source) { FLink.SetDataSource(Source); }
  void SetDataField(const std::u16string& Name);
  TFieldDataLink& Link() { return FLink; }
  bool ReadOnly = false;  // read-only also where the field could be changed

 private:
  void Show();
  void ShowReadOnly();
  TFieldDataLink FLink;
  bool FShowing = false;
};

enum TNavigateBtn { nbFirst, nbPrior, nbNext, nbLast, nbInsert, nbDelete, nbEdit, nbPost, nbCancel, nbRefresh };

// The ten buttons in this order; VisibleButtons picks some. BeforeAction
// runs before the data set acts; an EAbort from it stops the action. A
// failed action shows the error box; an aborted one shows nothing.
class TDBNavigator : public QWidget {
 public:
  explicit TDBNavigator(QWidget* Parent = nullptr);
  ~TDBNavigator() override;
  void SetDataSource(TDataSource* Source);
  void SetVisibleButtons(const std::vector<TNavigateBtn>& Buttons);
  QToolButton* Button(TNavigateBtn Btn) const { return FButtons[Btn]; }
  void BtnClick(TNavigateBtn Btn);
  std::function<void(TNavigateBtn)> BeforeAction;
  std::function<bool()> ConfirmDelete;  // nullptr: delete without asking

 private:
  class TNavLink;
  void UpdateButtons();
  QToolButton* FButtons[10] = {};
  std::unique_ptr<TNavLink> FLink;
};

class TDBGridModel;

class TDBGrid : public QTableView {
 public:
  explicit TDBGrid(QWidget* Parent = nullptr);
  ~TDBGrid() override;
  void SetDataSource(TDataSource* Source);
  TDBGridModel& Model() { return *FModel; }

 protected:
  void resizeEvent(QResizeEvent* Event) override;

 private:
  void FollowScroll(int Value);
  void FollowCurrent(const QModelIndex& Current);
  std::unique_ptr<TDBGridModel> FModel;
  bool FSyncing = false;
  friend class TDBGridModel;
};

// Serves the rows held in the data set's buffer window; a row outside it
// shows empty until the grid has moved the data set there.
class TDBGridModel : public QAbstractTableModel {
 public:
  explicit TDBGridModel(TDBGrid& Grid);
  ~TDBGridModel() override;
  int rowCount(const QModelIndex& Parent = {}) const override;
  int columnCount(const QModelIndex& Parent = {}) const override;
  QVariant data(const QModelIndex& Index, int Role) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;
  Qt::ItemFlags flags(const QModelIndex& Index) const override;
  bool setData(const QModelIndex& Index, const QVariant& Value, int Role) override;
  void SetDataSource(TDataSource* Source);
  void SetBufferCount(int32_t Count);
  // Row of the data set's first buffered record; -1 when unknown.
  int32_t TopRow() const;
  int32_t CurrentRow() const;
  TDataSet* DataSet() const;
  int32_t RowsServed = 0;  // rows read from buffers, for tests
  // Tells the view what changed; Reset when rows or columns may differ.
  void Changed(bool Reset);

 private:
  class TGridLink;
  friend class TGridLink;
  TDBGrid& FGrid;
  std::unique_ptr<TGridLink> FLink;
  int FRows = 0, FColumns = 0;
};
