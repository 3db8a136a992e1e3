// A table of the advertisement server, read into the client row by row: open,
// filter, refresh, record count, first, move by, field access, edit and post
// of counter changes, blob stream, and a detail link that follows the current
// row of a master table. Failures are EMyError exceptions. Owned by the one
// thread that uses its connection; a detail must not outlive its master.
//
// The filter is an SQL condition that the server evaluates on refresh, so
// the server decides how its column types compare with the literals; it is
// built by the program itself, never from outside input.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MyConnection.h"

// One field of the current row: its text as the server sent it, or null.
class TMyField {
 public:
  TMyField() = default;
  explicit TMyField(std::optional<std::string> Value) : FValue(std::move(Value)) {}
  bool IsNull() const { return !FValue; }
  const std::string& AsString() const;
  long long AsInteger() const;
  // Numbers other than 0 and the text "true" are true.
  bool AsBoolean() const;

 private:
  std::optional<std::string> FValue;
};

class TMyTable {
 public:
  // Table and KeyField are names of the server; rows come ordered by KeyField.
  TMyTable(TMyConnection& Connection, std::string TableName, std::string KeyField);
  ~TMyTable();
  TMyTable(const TMyTable&) = delete;
  TMyTable& operator=(const TMyTable&) = delete;

  // The detail shows the rows whose DetailField equals the master's
  // MasterField in its current row, and follows the master when it moves.
  void SetMaster(TMyTable* Master, std::string MasterField, std::string DetailField);

  void Open();
  void Close();
  bool Active() const { return FActive; }

  void SetFilter(std::string Condition) { FFilter = std::move(Condition); }
  void SetFiltered(bool Filtered) { FFiltered = Filtered; }
  // Reads the rows again (under the filter when it is on).
  void Refresh();

  int RecordCount() const { return static_cast<int>(FRows.size()); }
  // 1-based position of the current row; 0 when the table holds none.
  int RecNo() const { return FRows.empty() ? 0 : FCurrent + 1; }
  void First();
  // Moves Distance rows, stopping at the first or last row; answers the
  // distance moved.
  int MoveBy(int Distance);

  // The field of the current row; throws when the table has no row or no
  // such field (names compare without regard to case).
  TMyField FieldByName(const std::string& Name) const;
  // The bytes of a blob field of the current row.
  std::string BlobStream(const std::string& Name) const { return FieldByName(Name).AsString(); }

  // Edit state: changes are counter steps, applied by Post in one statement
  // on the server, so that concurrent clients never lose a count. A counter
  // with a floor of 0 never goes below it.
  void Edit();
  void AddToField(const std::string& Name, long long Delta, bool FloorAtZero = false);
  void Post();
  void Cancel() { FEdits.clear(); FEditing = false; }
  bool Editing() const { return FEditing; }

  // The same counter steps on the row whose key is Key, without moving.
  void AddToRow(const std::string& Key, const std::map<std::string, std::pair<long long, bool>>& Steps);

 private:
  using TRow = std::vector<std::optional<std::string>>;
  void Load(const std::string& Where);
  void LoadDetails();
  void RefreshCurrent();
  int FieldIndex(const std::string& Name) const;
  std::string Name(const std::string& Identifier) const;

  TMyConnection& FConnection;
  std::string FTableName;
  std::string FKeyField;
  TMyTable* FMaster = nullptr;
  std::string FMasterField;
  std::string FDetailField;
  std::vector<TMyTable*> FDetails;
  std::string FFilter;
  bool FFiltered = false;
  bool FActive = false;
  std::vector<std::string> FFieldNames;
  std::vector<TRow> FRows;
  int FCurrent = 0;
  bool FEditing = false;
  std::map<std::string, std::pair<long long, bool>> FEdits;
};
