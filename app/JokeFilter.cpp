#include "JokeFilter.h"

#include "JokeTables.h"

namespace {

// Whether a category Tip passes "TIP Operator Value"; Operator is one of
// the list.
bool Passes(const QString& Tip, const QString& Operator, const QString& Value) {
  const int order = QString::compare(Tip, Value, Qt::CaseSensitive);
  if (Operator == "=") return order == 0;
  if (Operator == "<") return order < 0;
  if (Operator == "<=") return order <= 0;
  if (Operator == ">") return order > 0;
  if (Operator == ">=") return order >= 0;
  return order != 0;
}

}  // namespace

const QStringList& JokeFilterOperators() {
  static const QStringList operators{"=", "<", "<=", ">", ">=", "<>"};
  return operators;
}

QString JokeFilterText(const QString& Operator, const QString& Category) {
  QString literal = Category.trimmed();
  literal.replace('\'', "''");
  return "TIP " + Operator.trimmed() + " '" + literal + "'";
}

void TJokeFilter::SwitchOn(const QString& Operator, const QString& Category) {
  const QString op = Operator.trimmed();
  if (!JokeFilterOperators().contains(op)) throw EDatabaseError("Invalid filter operator: " + op.toStdString());
  FTable.CheckBrowseMode();
  const bool wasOn = FTable.Filtered();
  const TFilterRecordEvent before = FTable.OnFilterRecord();
  try {
    Apply(op, Category.trimmed());
  } catch (...) {
    FTable.SetFiltered(false);
    FTable.SetOnFilterRecord(before);
    FTable.SetFiltered(wasOn);
    throw;
  }
}

// The table's own condition filter is not offered yet; until it is, the
// condition is evaluated here for each record the table fetches, with the
// same text the window builds.
void TJokeFilter::Apply(const QString& Operator, const QString& Category) {
  FTable.SetFiltered(false);
  FTable.SetOnFilterRecord([Operator, Category](TDataSet& Data, bool& Accept) {
    Accept = Passes(JokeTip(Data), Operator, Category);
  });
  FTable.SetFiltered(true);
}

void TJokeFilter::SwitchOff() {
  FTable.CheckBrowseMode();
  FTable.SetFiltered(false);
}
