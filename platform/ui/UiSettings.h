// Settings of a program kept in an INI file under the user's configuration
// folder. The file and its folder are readable by the user only, since they
// may hold passwords; missing settings are written with their defaults so
// that the user finds every setting in the file. One object per thread.
#pragma once
#include <QString>

#include <memory>
#include <utility>
#include <vector>

class QSettings;

class TUiSettings {
 public:
  using TDefaults = std::vector<std::pair<QString, QString>>;

  // Opens the INI file at Path, creating it and its folder when missing, and
  // adds every default the file lacks. Throws std::runtime_error when the
  // file can't be created or written.
  TUiSettings(const QString& Path, const TDefaults& Defaults);
  ~TUiSettings();
  TUiSettings(const TUiSettings&) = delete;
  TUiSettings& operator=(const TUiSettings&) = delete;

  // The path of FileName in the programs' folder of the user's configuration
  // folder ($XDG_CONFIG_HOME or ~/.config, then "mirthel").
  static QString UserFile(const QString& FileName);

  // The value of Key; empty when the file has none.
  QString Value(const QString& Key) const;

 private:
  std::unique_ptr<QSettings> FSettings;
};
