/*
 * Checks the output folder and turns a name pattern into a free path in it. Both functions only
 * look at the file system and create nothing; problems come back as text for the user.
 */
#include "host/gui/OutputPlan.h"

#include <unistd.h>

#include <QDir>
#include <QFileInfo>

namespace host::gui {

// The tests go from general to specific so that the message names the actual cause. Creating a
// file in a folder takes both write and search permission, hence the two access flags.
QString FolderProblem(const QString& folder) {
  if (folder.isEmpty()) return QStringLiteral("no output folder is chosen");
  const QFileInfo info(folder);
  if (!info.exists()) return QStringLiteral("the folder %1 does not exist").arg(folder);
  if (!info.isDir()) return QStringLiteral("%1 is not a folder").arg(folder);
  // access() asks the kernel, which knows read-only mounts and ACLs as well.
  if (access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
    return QStringLiteral("the folder %1 is read-only").arg(folder);
  return {};
}

QString OutputPath(const QString& folder, const QString& pattern, const QString& extension, std::time_t now,
                   QString* pError) {
  std::tm local{};
  localtime_r(&now, &local);
  char name[512];
  const QByteArray format = pattern.trimmed().toUtf8();
  // strftime returns 0 when the result does not fit the buffer, so an overlong name ends in the
  // same error as an empty one.
  const size_t n = format.isEmpty() ? 0 : std::strftime(name, sizeof name, format.constData(), &local);
  const QString base = QString::fromUtf8(name, static_cast<qsizetype>(n));
  if (base.isEmpty() || base == "." || base == "..") {
    *pError = QStringLiteral("the file name pattern '%1' gives no name").arg(pattern);
    return {};
  }
  // Tested after the expansion, since a field can bring in slashes itself: %D becomes
  // month/day/year.
  if (base.contains('/')) {
    *pError = QStringLiteral("the file name pattern '%1' must not contain '/'").arg(pattern);
    return {};
  }
  const QDir dir(folder);
  QString path = dir.filePath(base + extension);
  // With "take.mp4" and "take-2.mp4" present, the loop stops at "take-3.mp4".
  for (int k = 2; QFileInfo::exists(path); ++k) path = dir.filePath(base + "-" + QString::number(k) + extension);
  return path;
}

}  // namespace host::gui
