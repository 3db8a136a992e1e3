// The category filter of the joke table: "TIP <operator> '<category>'" with
// one of the six operators of the filter window. Switching it on either
// shows the jokes that pass or, on failure, leaves the table showing what
// it showed before. Works on the GUI thread over a table the caller owns
// and keeps open; failures raise EDatabaseError.
#pragma once
#include <QString>
#include <QStringList>

#include "engine/components/CvxDataSet.h"

// The operators in the order the filter window offers them.
const QStringList& JokeFilterOperators();

// The filter text: "TIP ", the operator, " " and the category between
// single quotes with every single quote inside doubled. Both parts are
// trimmed.
QString JokeFilterText(const QString& Operator, const QString& Category);

class TJokeFilter {
 public:
  explicit TJokeFilter(TCvxTable& Table) : FTable(Table) {}
  TJokeFilter(const TJokeFilter&) = delete;
  TJokeFilter& operator=(const TJokeFilter&) = delete;

  // Sets the filter for Operator and Category and switches it on. An
  // operator outside the list, or a filter the table refuses, raises
  // EDatabaseError; the table then shows what it showed before.
  void SwitchOn(const QString& Operator, const QString& Category);
  void SwitchOff();
  bool On() const { return FTable.Filtered(); }

 private:
  void Apply(const QString& Operator, const QString& Category);
  TCvxTable& FTable;
};
