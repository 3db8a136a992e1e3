/*
 * Holds the rows of one table in memory, ordered by key, and walks them by index. Refreshing or
 * moving a master table reads its open detail tables again with the value of the new current row,
 * and so on down the chain. Changes are collected as increments between Edit and Post and sent as
 * one UPDATE, after which the current row is read again. Master and details point at each other
 * without ownership, so linking and destruction must keep both sides in step.
 */
#include "MyTable.h"

#include <mysql.h>
#include <strings.h>

#include <algorithm>
#include <memory>

namespace {

// Frees the result also when an exception leaves Load halfway through.
struct TResultCloser {
  void operator()(MYSQL_RES* Result) const { mysql_free_result(Result); }
};

}  // namespace

const std::string& TMyField::AsString() const {
  // Static because a reference is returned; null and an empty text look alike here.
  static const std::string empty;
  return FValue ? *FValue : empty;
}

long long TMyField::AsInteger() const {
  if (!FValue || FValue->empty()) return 0;
  try {
    // std::stoll stops at the first character that is no digit, so "12.7" gives 12. Text without a
    // leading number and values out of range end in the handler.
    return std::stoll(*FValue);
  } catch (const std::exception&) {
    throw EMyError("Field value is not a number: " + *FValue);
  }
}

bool TMyField::AsBoolean() const {
  if (!FValue) return false;
  if (strcasecmp(FValue->c_str(), "true") == 0) return true;
  // A BIT(1) value arrives as one raw byte 0 or 1, unlike the digit "1", which has code 0x31 and
  // falls through to AsInteger.
  if (FValue->size() == 1 && static_cast<unsigned char>((*FValue)[0]) <= 1) return (*FValue)[0] == 1;  // BIT(1)
  return AsInteger() != 0;
}

TMyTable::TMyTable(TMyConnection& Connection, std::string TableName, std::string KeyField)
    : FConnection(Connection), FTableName(std::move(TableName)), FKeyField(std::move(KeyField)) {}

TMyTable::~TMyTable() {
  if (FMaster != nullptr) std::erase(FMaster->FDetails, this);
  // A detail that outlives its master keeps its rows; its next Refresh reads without the master's
  // condition.
  for (TMyTable* detail : FDetails) detail->FMaster = nullptr;
}

void TMyTable::SetMaster(TMyTable* Master, std::string MasterField, std::string DetailField) {
  // Leaving the old master first keeps a table in at most one detail list. A null Master just
  // unlinks. Rows are not reloaded here, so the new link takes effect at the next Refresh.
  if (FMaster != nullptr) std::erase(FMaster->FDetails, this);
  FMaster = Master;
  FMasterField = std::move(MasterField);
  FDetailField = std::move(DetailField);
  if (FMaster != nullptr) FMaster->FDetails.push_back(this);
}

std::string TMyTable::Name(const std::string& Identifier) const {
  std::string quoted = "`";
  // A backtick inside the name is doubled, so it cannot end the quoted identifier.
  for (char c : Identifier) quoted += c == '`' ? std::string("``") : std::string(1, c);
  return quoted + "`";
}

void TMyTable::Open() {
  if (FActive) return;
  Refresh();
  // Set after the read, so a failing Refresh leaves the table closed.
  FActive = true;
}

void TMyTable::Close() {
  FActive = false;
  FRows.clear();
  FFieldNames.clear();
  FEdits.clear();
  FEditing = false;
  FCurrent = 0;
}

void TMyTable::Refresh() {
  std::string where;
  if (FMaster != nullptr) {
    // An empty master has no value to match. The condition 0 selects no rows but still delivers
    // the field names.
    if (FMaster->FRows.empty()) where = "0";
    else where = Name(FDetailField) + " = " + FConnection.Quote(FMaster->FieldByName(FMasterField).AsString());
  }
  // The parentheses keep an "or" inside the filter from loosening the master's condition.
  if (FFiltered && !FFilter.empty()) where = where.empty() ? "(" + FFilter + ")" : where + " and (" + FFilter + ")";
  Load(where);
  FCurrent = 0;
  FEditing = false;
  FEdits.clear();
  LoadDetails();
}

void TMyTable::Load(const std::string& Where) {
  std::string sql = "SELECT * FROM " + Name(FTableName);
  if (!Where.empty()) sql += " WHERE " + Where;
  sql += " ORDER BY " + Name(FKeyField);
  MYSQL* handle = FConnection.Handle();
  if (mysql_real_query(handle, sql.data(), sql.size()) != 0) FConnection.Fail("Reading " + FTableName);
  // Fetches the whole result at once, which leaves the shared connection free for the queries of
  // the detail tables.
  std::unique_ptr<MYSQL_RES, TResultCloser> result(mysql_store_result(handle));
  if (!result) FConnection.Fail("Reading " + FTableName);
  const unsigned count = mysql_num_fields(result.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(result.get());
  std::vector<std::string> names;
  for (unsigned i = 0; i < count; ++i) names.emplace_back(fields[i].name);
  std::vector<TRow> rows;
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    // The lengths are needed because values may contain zero bytes. A null column keeps its empty
    // optional.
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    TRow values(count);
    for (unsigned i = 0; i < count; ++i)
      if (row[i] != nullptr) values[i] = std::string(row[i], lengths[i]);
    rows.push_back(std::move(values));
  }
  // Names and rows are replaced after the read is complete, so an error before this point leaves
  // the old ones in place. FCurrent is left to the caller.
  FFieldNames = std::move(names);
  FRows = std::move(rows);
}

void TMyTable::LoadDetails() {
  for (TMyTable* detail : FDetails)
    if (detail->FActive) detail->Refresh();
}

void TMyTable::First() {
  FCurrent = 0;
  FEditing = false;
  LoadDetails();
}

int TMyTable::MoveBy(int Distance) {
  // An empty table gives 0 here, so the move answers 0 instead of clamping to -1.
  const int last = std::max(0, RecordCount() - 1);
  // With 5 rows and row 3 current, a Distance of 4 is clamped from 7 to 4, and 1 is answered.
  const int target = std::clamp(FCurrent + Distance, 0, last);
  const int moved = target - FCurrent;
  FCurrent = target;
  FEditing = false;
  if (moved != 0) LoadDetails();
  return moved;
}

int TMyTable::FieldIndex(const std::string& FieldName) const {
  for (size_t i = 0; i < FFieldNames.size(); ++i)
    if (strcasecmp(FFieldNames[i].c_str(), FieldName.c_str()) == 0) return static_cast<int>(i);
  throw EMyError(FTableName + ": field not found: " + FieldName);
}

TMyField TMyTable::FieldByName(const std::string& FieldName) const {
  const int index = FieldIndex(FieldName);
  if (FRows.empty()) throw EMyError(FTableName + ": no current row");
  return TMyField(FRows[FCurrent][index]);
}

void TMyTable::Edit() {
  if (FRows.empty()) throw EMyError(FTableName + ": no current row to edit");
  // Brings the row up to date from the server before the caller looks at its values.
  RefreshCurrent();
  FEdits.clear();
  FEditing = true;
}

void TMyTable::AddToField(const std::string& FieldName, long long Delta, bool FloorAtZero) {
  if (!FEditing) throw EMyError(FTableName + ": not in edit state");
  // Called for its exception alone, so an unknown field is refused now and not at Post.
  FieldIndex(FieldName);
  auto& step = FEdits[FieldName];
  // Steps on the same field add up, +5 and -2 to +3. Once a step asks for the floor, it holds for
  // the whole sum.
  step.first += Delta;
  step.second = step.second || FloorAtZero;
}

void TMyTable::Post() {
  if (!FEditing) throw EMyError(FTableName + ": not in edit state");
  // The edit state ends before the UPDATE is sent, so after a failure the caller has to start
  // again with Edit.
  const auto steps = std::move(FEdits);
  FEdits.clear();
  FEditing = false;
  if (steps.empty()) return;
  AddToRow(FieldByName(FKeyField).AsString(), steps);
  RefreshCurrent();
}

// The server computes the new value from its own current one, so increments from other sessions
// are not overwritten. A delta of -3 with the floor turns 10 into 7 and 2 into 0.
void TMyTable::AddToRow(const std::string& Key, const std::map<std::string, std::pair<long long, bool>>& Steps) {
  std::string set;
  for (const auto& [field, step] : Steps) {
    const std::string column = Name(field);
    const auto [delta, floor] = step;
    std::string value;
    // Written so that an unsigned column never computes a value below 0.
    if (delta >= 0) value = column + " + " + std::to_string(delta);
    else if (floor) value = "IF(" + column + " > " + std::to_string(-delta) + ", " + column + " - " + std::to_string(-delta) + ", 0)";
    else value = column + " - " + std::to_string(-delta);
    set += (set.empty() ? "" : ", ") + column + " = " + value;
  }
  FConnection.Execute("UPDATE " + Name(FTableName) + " SET " + set + " WHERE " + Name(FKeyField) + " = " + FConnection.Quote(Key));
}

void TMyTable::RefreshCurrent() {
  const std::string key = FieldByName(FKeyField).AsString();
  // Load replaces FRows, so the full list is set aside, one row is exchanged in it, and it is put
  // back. Position and order stay as they were, and a row that no longer exists on the server
  // keeps its old values.
  auto rows = std::move(FRows);
  Load(Name(FKeyField) + " = " + FConnection.Quote(key));
  if (!FRows.empty()) rows[FCurrent] = std::move(FRows.front());
  FRows = std::move(rows);
}
