// The temporary path and the user's private directory, the place of session
// logs and temporary tables. The private directory is a folder of this user
// alone (mode 0700) under $XDG_RUNTIME_DIR, or under the temporary path when
// that is not set; a folder of that name that is a link, belongs to another
// user or cannot be made private is refused. Files in it are created with
// OsCreateNewFile (OsDir.h). Safe from any thread.
#pragma once
#include <string>

// $TMPDIR when it names a folder, else "/tmp"; with a trailing "/".
std::string OsTempPath();

// The private directory with a trailing "/", created when missing; empty
// (last error 5) when it cannot be made safe.
std::string OsPrivateDirectory();
