// Where a recording goes: the output folder, checked before anything starts,
// and the file name made from the user's pattern.
#pragma once

#include <QString>
#include <ctime>

namespace host::gui {

// Why recordings cannot go into `folder` (missing, not a folder, read-only);
// empty when they can.
QString FolderProblem(const QString& folder);

// The pattern's strftime fields (%Y, %m, %d, %H, %M, %S...) filled in with
// the local time, the extension added. A name taken in the folder gets "-2",
// "-3"... so that no recording replaces another. Empty with *pError for a
// pattern that names no file or reaches into another folder.
QString OutputPath(const QString& folder, const QString& pattern, const QString& extension, std::time_t now,
                   QString* pError);

}  // namespace host::gui
