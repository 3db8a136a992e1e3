#include "RandomSelection.h"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>

#include "JokeTables.h"
#include "engine/components/CvxDataSet.h"

namespace {

struct TJoke {
  QString Tip, Text;
};

// Keeps a data set's controls from following every move and post.
class TControlsDisabled {
 public:
  explicit TControlsDisabled(TDataSet& Data) : FData(Data) { FData.DisableControls(); }
  ~TControlsDisabled() { FData.EnableControls(); }
  TControlsDisabled(const TControlsDisabled&) = delete;
  TControlsDisabled& operator=(const TControlsDisabled&) = delete;

 private:
  TDataSet& FData;
};

// Goes to Position of Source, whose current record is at Current (0 before
// the first move). A table in index order without a filter goes there
// directly; otherwise Source moves forward from where it stands.
void MoveTo(TDataSet& Source, int32_t Position, int32_t Current) {
  auto* table = dynamic_cast<TCvxDataSet*>(&Source);
  if (table != nullptr && !Source.Filtered() && table->IsSequenced()) {
    Source.SetRecNo(Position);
    return;
  }
  if (Current == 0) {
    Source.First();
    Current = 1;
  }
  if (Source.MoveBy(Position - Current) != Position - Current)
    throw EDatabaseError("Position " + std::to_string(Position) + " is past the end of the table");
}

// Writes what a data set of the engine posts while it lives as one
// transaction of its database, unless one is running already: one commit for
// the whole selection instead of one per joke. Ends without a commit (a
// rollback) when left by an exception.
class TSelectionTransaction {
 public:
  explicit TSelectionTransaction(TDataSet& Target) {
    auto* table = dynamic_cast<TCvxDataSet*>(&Target);
    TCvxDatabase* database = table != nullptr ? table->Database() : nullptr;
    if (database == nullptr || database->InTransaction()) return;
    database->StartTransaction();
    FDatabase = database;
  }
  ~TSelectionTransaction() {
    if (FDatabase == nullptr) return;
    try {
      FDatabase->Rollback();
    } catch (const std::exception&) {
      // The failure that left the scope is the one to report.
    }
  }
  void Commit() {
    if (FDatabase != nullptr) std::exchange(FDatabase, nullptr)->Commit();
  }
  TSelectionTransaction(const TSelectionTransaction&) = delete;
  TSelectionTransaction& operator=(const TSelectionTransaction&) = delete;

 private:
  TCvxDatabase* FDatabase = nullptr;
};

}  // namespace

QString CheckSelection(const QString& Text, int32_t Available, int32_t& Count) {
  const QString text = Text.trimmed();
  if (text.isEmpty()) return QStringLiteral("Nincs megadva a kívánt adatmennyiség !!!");
  bool number = false;
  Count = text.toInt(&number);
  if (!number || Count < 0) return QStringLiteral("Nincs megadva a kívánt adatmennyiség !!!");
  if (Count == 0) return QStringLiteral("Nem lehet nulla a kívánt adatmennyiség !!!");
  if (Count > MAX_SELECTION) return QStringLiteral("Max. 500 lehet a kívánt adatmennyiség !!!");
  if (Available <= Count + 10) return QStringLiteral("Nincs elég adatrekord !!!");
  return {};
}

std::vector<int32_t> DrawPositions(std::mt19937& Random, int32_t Count, int32_t Available) {
  std::uniform_int_distribution<int32_t> pick(1, Available);
  std::unordered_set<int32_t> drawn;
  std::vector<int32_t> positions;
  while (static_cast<int32_t>(positions.size()) < Count) {
    const int32_t p = pick(Random);
    if (drawn.insert(p).second) positions.push_back(p);
  }
  return positions;
}

void CopySelection(TDataSet& Source, TDataSet& Target, const std::vector<int32_t>& Positions,
                   const std::function<void(int32_t)>& Progress) {
  const TControlsDisabled quietSource(Source), quietTarget(Target);
  std::vector<int32_t> ascending(Positions);
  std::sort(ascending.begin(), ascending.end());
  std::map<int32_t, TJoke> jokes;
  int32_t current = 0;
  for (const int32_t p : ascending) {
    MoveTo(Source, p, current);
    current = p;
    jokes[p] = {JokeTip(Source), JokeText(Source)};
  }
  TSelectionTransaction transaction(Target);
  // The old selection goes in the same transaction: one commit in all.
  if (Target.RecordCount() > 0) {
    if (auto* table = dynamic_cast<TCvxTable*>(&Target)) table->EmptyTable();
  }
  for (size_t i = 0; i < Positions.size(); ++i) {
    const TJoke& joke = jokes.at(Positions[i]);
    AppendJoke(Target, joke.Tip, joke.Text);
    if (Progress) Progress(static_cast<int32_t>(i + 1));
  }
  transaction.Commit();
}
