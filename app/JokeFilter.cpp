/*
 * Builds a category condition and puts it on the joke table, restoring the former filter if that
 * fails.
 */
#include "JokeFilter.h"

#include "JokeTables.h"

const QStringList& JokeFilterOperators() {
  static const QStringList operators{"=", "<", "<=", ">", ">=", "<>"};
  return operators;
}

QString JokeFilterText(const QString& Operator, const QString& Category) {
  QString literal = Category.trimmed();
  // Doubling keeps a quote from ending the literal early: a'b with = gives TIP = 'a''b'.
  literal.replace('\'', "''");
  return "TIP " + Operator.trimmed() + " '" + literal + "'";
}

void TJokeFilter::SwitchOn(const QString& Operator, const QString& Category) {
  const QString op = Operator.trimmed();
  // Refused before the table is touched, so there is nothing to restore.
  if (!JokeFilterOperators().contains(op)) throw EDatabaseError("Invalid filter operator: " + op.toStdString());
  FTable.CheckBrowseMode();
  const bool wasOn = FTable.Filtered();
  const std::u16string before = FTable.FilterW();
  try {
    FTable.SetFiltered(false);
    FTable.SetFilterW(U(JokeFilterText(op, Category)));
    FTable.SetFiltered(true);
  } catch (...) {
    // The table shows what it showed before.
    FTable.SetFiltered(false);
    // The old text goes back while the filter is off; wasOn then decides whether it applies.
    FTable.SetFilterW(before);
    FTable.SetFiltered(wasOn);
    throw;
  }
}

void TJokeFilter::SwitchOff() {
  FTable.CheckBrowseMode();
  FTable.SetFiltered(false);
}
