// The random view window: the jokes of the current random selection, in the
// order they were drawn. Closing it empties the selection table. GUI thread
// only; owned by the main window, which owns the selection table.
#pragma once
#include "JokeBrowser.h"

class TCvxTable;

class TForm10 : public TJokeBrowser {
  Q_OBJECT
 public:
  TForm10(TCvxTable& Table, TDataSource& Source, QWidget* Parent = nullptr);

 protected:
  void showEvent(QShowEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

 private:
  TCvxTable& FTable;
};
