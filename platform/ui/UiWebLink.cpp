/*
 * Turns a text, a file path or a mail address into a URL and hands it to one shared opener hook,
 * or to xdg-open when none is set. Each kind has its own check first, and a text that fails it
 * starts nothing.
 */
#include "UiWebLink.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QUrl>

namespace {

TUiLinkOpener& Opener() {
  static TUiLinkOpener opener;
  return opener;
}

}  // namespace

QString UiWebAddress(const QString& Text) {
  QString text = Text.trimmed();
  if (text.isEmpty()) return {};
  const bool hasScheme = text.contains("://");
  if (!hasScheme) {
    if (!text.startsWith("www.", Qt::CaseInsensitive)) return {};
    text = "http://" + text;
  }
  // Strict parsing makes a stray character, such as a space in the host, invalidate the address
  // instead of being repaired.
  const QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty()) return {};
  if (!hasScheme && !url.host().startsWith("www.", Qt::CaseInsensitive)) return {};
  return url.toString(QUrl::FullyEncoded);
}

bool UiOpenWebLink(const QString& Text) {
  const QString address = UiWebAddress(Text);
  if (address.isEmpty()) return false;
  if (Opener()) return Opener()(address);
  // The address is one argument of the program; no shell sees it.
  return QProcess::startDetached("xdg-open", {address});
}

TUiLinkOpener UiSetLinkOpener(TUiLinkOpener NewOpener) { return std::exchange(Opener(), std::move(NewOpener)); }

bool UiOpenFile(const QString& Path) {
  const QFileInfo info(Path);
  if (!info.isFile()) return false;
  const QString url = QUrl::fromLocalFile(info.absoluteFilePath()).toString(QUrl::FullyEncoded);
  if (Opener()) return Opener()(url);
  return QProcess::startDetached("xdg-open", {url});
}

bool UiOpenMailTo(const QString& Address) {
  const QString address = Address.trimmed();
  // Excluding "?" keeps header fields such as "?subject=" out of the mailto URL, and a second "@"
  // is refused.
  static const QRegularExpression shape(QStringLiteral("^[^\\s@:/?]+@[^\\s@:/?]+$"));
  if (!shape.match(address).hasMatch()) return false;
  const QString url = "mailto:" + address;
  if (Opener()) return Opener()(url);
  return QProcess::startDetached("xdg-open", {url});
}
