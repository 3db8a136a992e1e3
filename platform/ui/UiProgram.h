// Starting another program from a window: the program is a file in a given
// folder, started directly (no shell, no arguments) in the current folder.
// Tests replace the final start with a recorder. GUI thread only.
#pragma once
#include <QString>

#include <functional>

using TUiProgramStarter = std::function<bool(const QString& Path)>;

// The part of Name after its last "/" or "\".
QString UiFileNamePart(const QString& Name);

// Starts the program named by the file-name part of FileName in Folder. The
// name is matched exactly, then regardless of case, then without a trailing
// ".exe" (the names of Windows builds); the match must be an executable
// regular file, not a symbolic link. Returns false when nothing was started.
bool UiStartProgramIn(const QString& Folder, const QString& FileName);

// Replaces the start of a found program (an empty Starter restores the real
// one). Returns the starter that was set before.
TUiProgramStarter UiSetProgramStarter(TUiProgramStarter Starter);
