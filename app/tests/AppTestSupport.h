// What the joke program's tests share: a recorder that answers every box
// and question, a temporary folder made the current folder for a test's
// scope (the program keeps its tables in the current folder), and jokes
// written into the tables of such a folder.
#pragma once
#include <QDir>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include <utility>
#include <vector>

#include "app/JokeTables.h"
#include "app/Unit1.h"
#include "platform/ui/UiMessages.h"
#include "testing/TempFolder.h"

// Records every box and answers every question with Answer.
struct TBoxes {
  TBoxes() {
    FMessages = UiSetMessageSink([this](const QString& T, const QString& C) { Shown << C + " " + T; });
    FQuestions = UiSetQuestionSink([this](const QString& T, const QString& C) {
      Asked << C + " " + T;
      return Answer;
    });
  }
  ~TBoxes() {
    UiSetMessageSink(FMessages);
    UiSetQuestionSink(FQuestions);
  }
  TBoxes(const TBoxes&) = delete;
  TBoxes& operator=(const TBoxes&) = delete;
  QStringList Shown, Asked;
  bool Answer = false;
  TUiMessageSink FMessages;
  TUiQuestionSink FQuestions;
};

// A fresh folder that is the current folder while the object lives.
class TWorkFolder {
 public:
  TWorkFolder() : FBefore(QDir::currentPath()) { QDir::setCurrent(QString::fromStdString(Folder.Str())); }
  ~TWorkFolder() { QDir::setCurrent(FBefore); }
  TWorkFolder(const TWorkFolder&) = delete;
  TWorkFolder& operator=(const TWorkFolder&) = delete;
  TTempFolder Folder{"mirthel"};

 private:
  QString FBefore;
};

using TJokeList = std::vector<std::pair<QString, QString>>;

// Count jokes "<Tip> <i>" of category Tip.
inline void AddJokes(TJokeList& Jokes, const QString& Tip, int Count) {
  for (int i = 1; i <= Count; ++i) Jokes.emplace_back(Tip, Tip + " " + QString::number(i));
}

// Writes Jokes into the joke table of the database in Folder, making the
// tables when they are missing.
inline void WriteJokes(const std::u16string& Folder, const TJokeList& Jokes) {
  TCvxDatabase database;
  database.SetDatabaseName(u"TestJokes");
  database.SetLocation(Folder);
  database.Open();
  EnsureJokeTables(database);
  TCvxTable table;
  SetUpJokeTable(table, database.DatabaseName(), JOKE_TABLE);
  table.Open();
  // One transaction: each append alone would be a durable commit of its own.
  database.StartTransaction();
  for (const auto& [tip, text] : Jokes) AppendJoke(table, tip, text);
  database.Commit();
  table.Close();
  database.Close();
}

// The main window over a joke table of Jokes in a fresh current folder,
// shown, with the advertisements of Settings (none by default); boxes and
// questions go to Boxes.
struct TJokeProgram {
  explicit TJokeProgram(const TJokeList& Jokes, TAdSettings Settings = {},
                        const std::function<void(TForm1&)>& BeforeShow = {}) {
    WriteJokes(Work.Folder.Dir(), Jokes);
    Form = std::make_unique<TForm1>(std::move(Settings));
    if (BeforeShow) BeforeShow(*Form);
    Form->show();
  }
  TWorkFolder Work;
  TBoxes Boxes;
  std::unique_ptr<TForm1> Form;
  TCvxTable& Table1() { return *Form->Table1; }
};
