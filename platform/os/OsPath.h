// Path spelling of the engine on Linux: "\" and "/" both separate, paths are
// built with "/", and names compare without regard to case, so an existing
// file is found whatever case the engine names it in. Pure functions over the
// file system's current state; safe from any thread.
#pragma once
#include <string>

// Replaces every "\" with "/".
std::string OsNormalizePath(const std::string& Path);

// True when two file names are equal ignoring case (ASCII and Latin letters).
bool OsSameFileName(const std::string& A, const std::string& B);

// The path of an existing file or folder whose components equal Path's
// ignoring case, preferring an exact match in each folder; where a
// component has no match, it and the rest are kept as given (so a new file
// is created with the name as given). Separators are normalised.
std::string OsResolvePath(const std::string& Path);

// Path as an absolute path: relative paths are taken from the current
// folder; "." and ".." components are folded away. Separators are normalised.
std::string OsExpandFileName(const std::string& Path);
