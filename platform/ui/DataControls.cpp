// The data-aware controls.
#include "DataControls.h"

#include "UiMessages.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QScrollBar>

namespace {
QString Q(const std::u16string& S) { return QString::fromStdU16String(S); }
std::u16string U(const QString& S) { return S.toStdU16String(); }
// A null data set counts as not editing; an insert counts as editing.
bool Editing(TDataSet* D) { return D && (D->State() == dsEdit || D->State() == dsInsert); }

struct TNavInfo { const char* Text; const char* Hint; };
// The row order must match TNavigateBtn: a row's index picks both the button that shows its text
// and the action that BtnClick runs.
constexpr TNavInfo NavInfo[10] = {
    {"|<", "Első rekord|Első rekord !"},           {"<", "Előző rekord|Előző rekord !"},
    {">", "Következő rekord|Következő rekord !"},  {">|", "Utolsó rekord|Utolsó rekord !"},
    {"+", "Új rekord|Új rekord !"},                {"-", "Rekord törlése|Rekord törlése !"},
    {"^", "Rekord szerkesztése|Rekord szerkesztése !"}, {"✓", "Rekord tárolása|Rekord tárolása !"},
    {"x", "Elvetés|Elvetés !"},                    {"↻", "Frissítés|Frissítés !"},
};

// The short hint is the part before "|".
QString ShortHint(const char* Hint) { return QString::fromUtf8(Hint).section('|', 0, 0); }
}  // namespace

// ---- Edit and memo

TDBEdit::TDBEdit(QWidget* Parent) : QLineEdit(Parent) {
  // Stored values reach the box through Show. Typed text goes the other way: textEdited enters the
  // edit state and sets Modified, and OnUpdateData later writes the text to the field.
  FLink.OnDataChange = [this] { Show(); };
  FLink.OnEditingChange = [this] { Show(); };
  FLink.OnUpdateData = [this] {
    if (TField* F = FLink.Field()) F->SetAsString(U(text()));
  };
  connect(this, &QLineEdit::textEdited, this, [this] {
    if (FShowing || !FLink.Field()) return;
    // Entering the edit state must not put the stored value back over
    // what was just typed.
    FShowing = true;
    // Kept because handlers that run inside Edit may set the text themselves; it is compared and
    // put back afterwards.
    const QString Typed = text();
    try {
      FLink.Edit();
    } catch (const std::exception& Error) {
      // The record cannot be edited (locked elsewhere, say): the stored
      // value comes back and the error box tells why.
      FShowing = false;
      // FShowing has to be cleared before this call, as Show returns at once while it is set.
      Show();
      UiShowException(Error);
      return;
    }
    FShowing = false;
    if (text() != Typed) setText(Typed);
    FLink.Modified = true;
  });
  // Comes with Return or the loss of focus. Text that was not typed, or whose edit state has
  // already ended, is not written.
  connect(this, &QLineEdit::editingFinished, this, [this] {
    if (FLink.Modified && FLink.Editing()) FLink.UpdateRecord();
  });
}

void TDBEdit::SetDataField(const std::u16string& Name) {
  FLink.FieldName = Name;
  Show();
}

void TDBEdit::Show() {
  if (FShowing) return;
  FShowing = true;
  TField* F = FLink.Field();
  setText(F ? Q(F->AsString()) : QString());
  // The order of the tests matters: without a field the expression ends at !F, before the field or
  // the data set is used.
  setReadOnly(ReadOnly || !F || F->ReadOnly || !FLink.DataSet()->CanModify());
  FShowing = false;
}

TDBMemo::TDBMemo(QWidget* Parent) : QPlainTextEdit(Parent) {
  FLink.OnDataChange = [this] { Show(); };
  // While the data set's controls are disabled (a loop appending records,
  // say) only the read-only state follows an editing change: the text is
  // shown again when the controls are enabled, and loading it at every
  // append would cost more than the append.
  FLink.OnEditingChange = [this] {
    if (FLink.DataSet() && FLink.DataSet()->ControlsDisabled()) return ShowReadOnly();
    Show();
  };
  FLink.OnUpdateData = [this] {
    if (TField* F = FLink.Field()) F->SetAsString(U(toPlainText()));
  };
  // Unlike textEdited, textChanged also fires for setPlainText, so FShowing is what tells a load
  // by Show from typing.
  connect(this, &QPlainTextEdit::textChanged, this, [this] {
    if (FShowing || !FLink.Field()) return;
    FLink.Modified = true;  // keeps Show from replacing the typed text
    try {
      FLink.Edit();
    } catch (const std::exception& Error) {
      // Cleared first so that Show cannot take the refused text for an edit in progress and keep
      // it.
      FLink.Modified = false;
      Show();
      UiShowException(Error);
    }
  });
}

void TDBMemo::SetDataField(const std::u16string& Name) {
  FLink.FieldName = Name;
  Show();
}

void TDBMemo::Show() {
  // Both conditions are needed: once the edit state has ended, after a cancel for example, the
  // stored text replaces the typed one.
  if (FLink.Modified && FLink.Editing()) return;  // keep what is being typed
  FShowing = true;
  TField* F = FLink.Field();
  setPlainText(F ? Q(F->AsString()) : QString());
  ShowReadOnly();
  FShowing = false;
}

void TDBMemo::ShowReadOnly() {
  const TField* F = FLink.Field();
  setReadOnly(ReadOnly || !F || F->ReadOnly || !FLink.DataSet()->CanModify());
}

// ---- Navigator

class TDBNavigator::TNavLink : public TDataLink {
 public:
  explicit TNavLink(TDBNavigator& N) : FNav(N) {}

 protected:
  void ActiveChanged() override { FNav.UpdateButtons(); }
  void DataSetChanged() override { FNav.UpdateButtons(); }
  void EditingChanged() override { FNav.UpdateButtons(); }

 private:
  TDBNavigator& FNav;
};

TDBNavigator::TDBNavigator(QWidget* Parent) : QWidget(Parent), FLink(std::make_unique<TNavLink>(*this)) {
  auto* Row = new QHBoxLayout(this);
  Row->setContentsMargins(0, 0, 0, 0);
  Row->setSpacing(0);
  for (int i = 0; i < 10; ++i) {
    FButtons[i] = new QToolButton(this);
    FButtons[i]->setText(QString::fromUtf8(NavInfo[i].Text));
    FButtons[i]->setToolTip(ShortHint(NavInfo[i].Hint));
    FButtons[i]->setStatusTip(QString::fromUtf8(NavInfo[i].Hint).section('|', 1));
    Row->addWidget(FButtons[i]);
    connect(FButtons[i], &QToolButton::clicked, this, [this, i] { BtnClick(static_cast<TNavigateBtn>(i)); });
  }
  UpdateButtons();
}

// Detached while the buttons and FLink still exist, because a notification sent on the way would
// run UpdateButtons.
TDBNavigator::~TDBNavigator() { FLink->SetDataSource(nullptr); }

void TDBNavigator::SetDataSource(TDataSource* Source) {
  FLink->SetDataSource(Source);
  UpdateButtons();
}

void TDBNavigator::SetVisibleButtons(const std::vector<TNavigateBtn>& Buttons) {
  // Everything is hidden first, so Buttons is the complete set. Its order has no effect: the
  // buttons keep their places in the row.
  for (int i = 0; i < 10; ++i) FButtons[i]->setVisible(false);
  for (TNavigateBtn B : Buttons) FButtons[B]->setVisible(true);
}

// D is used only behind Active, so a missing or closed data set disables every button. In an edit
// or insert state only Insert (if the data set can be modified), Post and Cancel are enabled.
void TDBNavigator::UpdateButtons() {
  TDataSet* D = FLink->DataSet();
  const bool Active = FLink->Active();
  const bool Edit = Editing(D);
  const bool Browse = Active && !Edit;
  const bool CanModify = Active && D->CanModify();
  FButtons[nbFirst]->setEnabled(Browse && !D->Bof());
  FButtons[nbPrior]->setEnabled(Browse && !D->Bof());
  FButtons[nbNext]->setEnabled(Browse && !D->Eof());
  FButtons[nbLast]->setEnabled(Browse && !D->Eof());
  FButtons[nbInsert]->setEnabled(CanModify);
  FButtons[nbDelete]->setEnabled(CanModify && Browse && !D->IsEmpty());
  FButtons[nbEdit]->setEnabled(CanModify && Browse);
  FButtons[nbPost]->setEnabled(Edit);
  FButtons[nbCancel]->setEnabled(Edit);
  FButtons[nbRefresh]->setEnabled(Browse);
}

void TDBNavigator::BtnClick(TNavigateBtn Btn) {
  TDataSet* D = FLink->DataSet();
  if (!D || !D->Active()) return;
  // A click ends here: an abort (the hook's or a handler's "no") silently,
  // any other failure in the error box; nothing leaves the click.
  try {
    if (BeforeAction) BeforeAction(Btn);
    switch (Btn) {
      case nbFirst: D->First(); break;
      case nbPrior: D->Prior(); break;
      case nbNext: D->Next(); break;
      case nbLast: D->Last(); break;
      case nbInsert: D->Insert(); break;
      // Without a ConfirmDelete hook the record is deleted with no question.
      case nbDelete: if (!ConfirmDelete || ConfirmDelete()) D->Delete(); break;
      case nbEdit: D->Edit(); break;
      case nbPost: D->Post(); break;
      case nbCancel: D->Cancel(); break;
      case nbRefresh: D->Refresh(); break;
    }
  } catch (const EAbort&) {
  } catch (const std::exception& Error) {
    UiShowException(Error);
  }
  // Also reached after a failure, since both handlers fall through, so the buttons match whatever
  // state the action left.
  UpdateButtons();
}

// ---- Grid

class TDBGridModel::TGridLink : public TDataLink {
 public:
  explicit TGridLink(TDBGridModel& M) : FModel(M) {}

 protected:
  // Events that may alter the set of rows or columns ask for a full reset; a scroll or a changed
  // record asks only for a repaint.
  void ActiveChanged() override { FModel.Changed(true); }
  void DataSetChanged() override { FModel.Changed(true); }
  void LayoutChanged() override { FModel.Changed(true); }
  void DataSetScrolled(int32_t) override { FModel.Changed(false); }
  void RecordChanged(TField*) override { FModel.Changed(false); }

 private:
  TDBGridModel& FModel;
};

TDBGridModel::TDBGridModel(TDBGrid& Grid) : FGrid(Grid), FLink(std::make_unique<TGridLink>(*this)) {}

TDBGridModel::~TDBGridModel() { FLink->SetDataSource(nullptr); }

void TDBGridModel::SetDataSource(TDataSource* Source) {
  FLink->SetDataSource(Source);
  Changed(true);
}

void TDBGridModel::SetBufferCount(int32_t Count) { FLink->SetBufferCount(Count); }

// Null for a closed data set too, so one null check in the callers covers both cases.
TDataSet* TDBGridModel::DataSet() const { return FLink->Active() ? FLink->DataSet() : nullptr; }

// Record numbers count from 1 and rows from 0, so record 5 is row 4; -1 means no row. During an
// insert the row comes from the window instead: top row 10 and active record 3 give row 13.
int32_t TDBGridModel::CurrentRow() const {
  TDataSet* D = DataSet();
  if (!D || D->IsEmpty()) return -1;
  if (D->State() == dsInsert) return std::max(0, TopRow() + D->ActiveRecord());
  return D->GetRecNo() - 1;
}

int32_t TDBGridModel::TopRow() const {
  TDataSet* D = DataSet();
  if (!D || D->IsEmpty()) return -1;
  if (D->State() == dsInsert) {
    // Rows before the inserted one keep their numbers.
    const int32_t Keep = D->ActiveRecord();
    // Any buffered record other than the inserted one can locate the window. If the new record is
    // in slot 0 and record 6 in slot 1, the top row is 6 - 1 - 1 + 1 = 5; the last 1 makes up for
    // the slot the new record takes. With no other record, Top stays -1 and the result is 0.
    int32_t Top = -1;
    for (int32_t i = 0; i < D->BufferedRecordCount() && Top < 0; ++i) {
      if (i == Keep) continue;
      D->SetActiveRecordIndex(i);
      Top = D->GetRecNo() - 1 - i + (i > Keep ? 1 : 0);
    }
    // The loop borrowed the active index; left elsewhere, field reads would come from the wrong
    // record.
    D->SetActiveRecordIndex(Keep);
    return std::max(0, Top);
  }
  // Record 8 in slot 2 puts row 8 - 1 - 2 = 5 at the top.
  return D->GetRecNo() - 1 - D->ActiveRecord();
}

void TDBGridModel::Changed(bool Reset) {
  TDataSet* D = DataSet();
  // The record being inserted gets a row of its own: 20 records show as 21 rows.
  const int Rows = D ? D->RecordCount() + (D->State() == dsInsert ? 1 : 0) : 0;
  const int Columns = D ? D->Fields().Count() : 0;
  // A new size forces a reset even when none was asked for, because dataChanged can only announce
  // cells that already exist.
  if (Reset || Rows != FRows || Columns != FColumns) {
    beginResetModel();
    FRows = Rows;
    FColumns = Columns;
    endResetModel();
  } else if (FRows > 0 && FColumns > 0) {
    emit dataChanged(index(0, 0), index(FRows - 1, FColumns - 1));
  }
  const int32_t Current = CurrentRow();
  // FSyncing stops FollowCurrent and FollowScroll from moving the data set in answer to this.
  // After a reset the view has no current column (-1), so column 0 is taken.
  if (Current >= 0 && !FGrid.FSyncing) {
    FGrid.FSyncing = true;
    FGrid.setCurrentIndex(index(Current, std::max(0, FGrid.currentIndex().column())));
    FGrid.FSyncing = false;
  }
}

int TDBGridModel::rowCount(const QModelIndex& Parent) const { return Parent.isValid() ? 0 : FRows; }
int TDBGridModel::columnCount(const QModelIndex& Parent) const { return Parent.isValid() ? 0 : FColumns; }

QVariant TDBGridModel::data(const QModelIndex& Index, int Role) const {
  TDataSet* D = DataSet();
  if (!D || (Role != Qt::DisplayRole && Role != Qt::EditRole) || Index.column() >= D->Fields().Count()) return {};
  // Only rows inside the data set's window can be read: with top row 10, row 12 is slot 2. Rows
  // outside it give an empty value until the window moves over them.
  const int32_t Slot = Index.row() - TopRow();
  if (Slot < 0 || Slot >= D->BufferedRecordCount()) return {};
  const int32_t Keep = D->ActiveRecord();
  D->SetActiveRecordIndex(Slot);
  QVariant V;
  // A field that fails to convert leaves its cell empty; catching here also makes sure that the
  // active record is put back below.
  try {
    V = Q(D->Fields().Items(Index.column()).AsString());
  } catch (const std::exception&) {
  }
  D->SetActiveRecordIndex(Keep);
  // Goes up once for each cell read, not once per row; the cast is needed because data is const.
  const_cast<TDBGridModel*>(this)->RowsServed++;
  return V;
}

QVariant TDBGridModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  TDataSet* D = DataSet();
  if (Role != Qt::DisplayRole || !D) return {};
  if (Orientation == Qt::Vertical) return Section + 1;
  return Section < D->Fields().Count() ? Q(D->Fields().Items(Section).DisplayName()) : QVariant();
}

Qt::ItemFlags TDBGridModel::flags(const QModelIndex& Index) const {
  Qt::ItemFlags F = QAbstractTableModel::flags(Index);
  TDataSet* D = DataSet();
  // The row is not looked at here; setData turns away edits outside the current row.
  if (D && D->CanModify() && Index.column() < D->Fields().Count() && !D->Fields().Items(Index.column()).ReadOnly)
    F |= Qt::ItemIsEditable;
  return F;
}

bool TDBGridModel::setData(const QModelIndex& Index, const QVariant& Value, int Role) {
  TDataSet* D = DataSet();
  // Edit works on the current record, so a value for another row would land in the wrong one.
  if (!D || Role != Qt::EditRole || Index.row() != CurrentRow()) return false;
  D->Edit();
  D->Fields().Items(Index.column()).SetAsString(U(Value.toString()));
  return true;
}

TDBGrid::TDBGrid(QWidget* Parent) : QTableView(Parent), FModel(std::make_unique<TDBGridModel>(*this)) {
  setModel(FModel.get());
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  // Makes the scroll bar's value a row number, which FollowScroll relies on.
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int V) { FollowScroll(V); });
  // Must come after setModel, which creates the selection model connected here.
  connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& Current, const QModelIndex&) { FollowCurrent(Current); });
}

// FModel is destroyed before the QTableView base, so the view has to let go of it first.
TDBGrid::~TDBGrid() { setModel(nullptr); }

void TDBGrid::SetDataSource(TDataSource* Source) {
  FModel->SetDataSource(Source);
  // The extra row covers one that is partly visible: a height of 305 with rows of 30 gives 10 + 1
  // = 11. The inner max guards against division by zero.
  FModel->SetBufferCount(std::max(1, viewport()->height() / std::max(1, verticalHeader()->defaultSectionSize()) + 1));
}

void TDBGrid::resizeEvent(QResizeEvent* Event) {
  QTableView::resizeEvent(Event);
  FModel->SetBufferCount(std::max(1, viewport()->height() / std::max(1, verticalHeader()->defaultSectionSize()) + 1));
}

// The view shows rows from Value on: move the data set so its window covers
// them (the current record follows the view, as in a scrolled grid).
void TDBGrid::FollowScroll(int Value) {
  TDataSet* D = FModel->DataSet();
  // During an edit or insert the data set stays put, since moving would leave the record being
  // worked on.
  if (FSyncing || !D || Editing(D)) return;
  const int32_t Top = FModel->TopRow();
  const int32_t Count = D->BufferedRecordCount();
  // When the window is full, this holds only if Value is already its top row.
  if (Value >= Top && Value + D->BufferCount() <= Top + Count) return;
  FSyncing = true;
  D->MoveBy(Value - FModel->CurrentRow());
  // Moving down may bring Value in only at the bottom of the window. Going on to the last row
  // wanted pulls the window along, and coming back leaves Value on top. With 11 slots and Value
  // 20, the top may be 10 after the first move; going to row 30 makes it 20, and the return to row
  // 20 keeps it.
  if (FModel->TopRow() < Value) {
    const int32_t Last = std::min<int32_t>(Value + D->BufferCount() - 1, FModel->rowCount() - 1);
    D->MoveBy(Last - FModel->CurrentRow());
    D->MoveBy(Value - FModel->CurrentRow());
  }
  FSyncing = false;
  // FSyncing is cleared before this, or Changed would not move the view's current cell to the new
  // record.
  FModel->Changed(false);
}

void TDBGrid::FollowCurrent(const QModelIndex& Current) {
  TDataSet* D = FModel->DataSet();
  if (FSyncing || !D || !Current.isValid()) return;
  const int32_t Row = FModel->CurrentRow();
  // A move between columns of the same row needs nothing from the data set.
  if (Current.row() == Row) return;
  FSyncing = true;
  try {
    D->MoveBy(Current.row() - Row);
  } catch (...) {
    // Left set, the flag would make the grid ignore every later scroll and selection.
    FSyncing = false;
    throw;
  }
  FSyncing = false;
}
