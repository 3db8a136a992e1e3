/*
 * Reduces a requested name to its last path part, looks that up in one folder and starts the file
 * found there. Folders within the request are dropped, so it can't point elsewhere.
 */
#include "UiProgram.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>

#include "platform/os/OsPath.h"

namespace {

TUiProgramStarter& Starter() {
  static TUiProgramStarter starter;
  return starter;
}

// The existing executable file Name in Folder, in any case; empty if none.
QString FindProgram(const QString& Folder, const QString& Name) {
  const std::string resolved = OsResolvePath((Folder + "/" + Name).toStdString());
  const QFileInfo info(QString::fromStdString(resolved));
  // isFile follows links, so isSymLink has to be asked separately.
  if (!info.exists() || info.isSymLink() || !info.isFile() || !info.isExecutable()) return {};
  return info.absoluteFilePath();
}

}  // namespace

QString UiFileNamePart(const QString& Name) {
  // lastIndexOf gives -1 when nothing is found, so a plain name is kept whole; in "a/b\c.zip" the
  // cut is 3 and "c.zip" remains.
  const qsizetype cut = std::max(Name.lastIndexOf('/'), Name.lastIndexOf('\\'));
  return Name.mid(cut + 1);
}

bool UiStartProgramIn(const QString& Folder, const QString& FileName) {
  const QString name = UiFileNamePart(FileName);
  if (name.isEmpty() || name == "." || name == "..") return false;
  QString path = FindProgram(Folder, name);
  // The size test keeps a bare ".exe" from becoming an empty name.
  if (path.isEmpty() && name.endsWith(".exe", Qt::CaseInsensitive) && name.size() > 4)
    path = FindProgram(Folder, name.chopped(4));
  if (path.isEmpty()) return false;
  if (Starter()) return Starter()(path);
  return QProcess::startDetached(path, {}, QDir::currentPath());
}

TUiProgramStarter UiSetProgramStarter(TUiProgramStarter NewStarter) {
  return std::exchange(Starter(), std::move(NewStarter));
}
