// Opening links, files and e-mail addresses with the user's programs, always
// through xdg-open started without a shell. Of an advertisement's link only a
// web address is opened (http or https, or a host name whose first label is
// www, which gets "http://").
// Tests replace the final start with a recorder. GUI thread only.
#pragma once
#include <QString>

#include <functional>

using TUiLinkOpener = std::function<bool(const QString& Url)>;

// The address to open for Text, or an empty text when Text is no web address.
QString UiWebAddress(const QString& Text);

// Opens Text when it is a web address; answers whether it was started.
bool UiOpenWebLink(const QString& Text);

// Replaces the start of xdg-open (an empty Opener restores it); answers the
// opener that was set before.
TUiLinkOpener UiSetLinkOpener(TUiLinkOpener Opener);

// Opens the file Path with the user's default program through xdg-open
// (no shell); answers false when the file does not exist or nothing starts.
bool UiOpenFile(const QString& Path);
// Opens a new e-mail to Address through xdg-open ("mailto:" address);
// answers false for an empty or malformed address.
bool UiOpenMailTo(const QString& Address);
