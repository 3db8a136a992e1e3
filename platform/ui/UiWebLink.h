// Opening an advertisement's link in the user's web browser: only web
// addresses (http or https, or a host name whose first label is www, which
// gets "http://") are opened, through xdg-open started without a shell.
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
