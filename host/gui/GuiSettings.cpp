/*
 * Carries the recorder's choices to and from a QSettings store and finds a folder for recordings
 * when none was chosen. Loading checks the enums and numbers against their ranges and falls back
 * to a default, so an edited or damaged store still gives values the window can show. Strings are
 * taken as stored, so a device or profile that is gone has to be handled where its name is used.
 * Loading and saving share their key names: a key changed in one must change in the other.
 */
#include "host/gui/GuiSettings.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

#include "host/record/GrownStartRecord.h"

namespace host::gui {

namespace {

// `count` is the number of enumerators, so 0 to count - 1 is valid: with 4 targets a stored 3 is
// Area and a stored 4 gives the fallback. A missing key, or text that is no number, leaves bOk
// false and gives the fallback as well.
template <typename Enum>
Enum ReadEnum(QSettings& store, const char* key, Enum fallback, int count) {
  bool bOk = false;
  const int value = store.value(key).toInt(&bOk);
  return bOk && value >= 0 && value < count ? static_cast<Enum>(value) : fallback;
}

// Both ends are allowed. A value outside is replaced, not clamped: a stored fps of 0 loads as 25,
// not as 1.
int ReadInt(QSettings& store, const char* key, int fallback, int low, int high) {
  bool bOk = false;
  const int value = store.value(key).toInt(&bOk);
  return bOk && value >= low && value <= high ? value : fallback;
}

}  // namespace

QString DefaultFolder() {
  // Qt only names this folder and does not create it, hence the test that it exists.
  const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
  if (!videos.isEmpty() && QDir(videos).exists()) return videos;
  return QDir::homePath();
}

GuiSettings LoadSettings(QSettings& store) {
  GuiSettings s;
  const GuiSettings d;
  s.target = ReadEnum(store, "source/target", d.target, 4);
  s.monitor = store.value("source/monitor", d.monitor).toString();
  s.windowTitle = store.value("source/window", d.windowTitle).toString();
  s.areaX = ReadInt(store, "source/areaX", 0, 0, 1 << 20);
  s.areaY = ReadInt(store, "source/areaY", 0, 0, 1 << 20);
  s.areaWidth = ReadInt(store, "source/areaWidth", 0, 0, 1 << 20);
  s.areaHeight = ReadInt(store, "source/areaHeight", 0, 0, 1 << 20);
  s.bAppOnly = store.value("source/appOnly", d.bAppOnly).toBool();
  s.bMic = store.value("sound/mic", d.bMic).toBool();
  s.micSource = store.value("sound/micSource", d.micSource).toString();
  s.bDesktop = store.value("sound/desktop", d.bDesktop).toBool();
  s.desktopSource = store.value("sound/desktopSource", d.desktopSource).toString();
  s.profile = store.value("quality/profile", d.profile).toString();
  s.fps = ReadInt(store, "quality/fps", d.fps, 1, kMaxGrownFps);
  s.bCursor = store.value("quality/cursor", d.bCursor).toBool();
  s.codec = store.value("quality/codec", d.codec).toString();
  s.quality = ReadEnum(store, "quality/mode", d.quality, 3);
  // Wide enough for any codec offered; the window narrows it to the chosen codec's range.
  s.crf = ReadInt(store, "quality/crf", d.crf, 0, 63);
  s.bitrate = store.value("quality/bitrate", d.bitrate).toString();
  s.preset = store.value("quality/preset", d.preset).toString();
  s.folder = store.value("output/folder", d.folder).toString();
  s.pattern = store.value("output/pattern", d.pattern).toString();
  // An empty pattern goes back to the default, while an empty folder stays empty because that
  // stands for the default folder.
  if (s.pattern.isEmpty()) s.pattern = d.pattern;
  s.countdown = ReadInt(store, "recording/countdown", d.countdown, 0, 60);
  s.bHideWhileRecording = store.value("recording/hide", d.bHideWhileRecording).toBool();
  s.bGlobalShortcuts = store.value("recording/globalShortcuts", d.bGlobalShortcuts).toBool();
  return s;
}

void SaveSettings(const GuiSettings& s, QSettings& store) {
  // Enums are kept as their numbers, so reordering the enumerators changes what existing stores
  // mean.
  store.setValue("source/target", static_cast<int>(s.target));
  store.setValue("source/monitor", s.monitor);
  store.setValue("source/window", s.windowTitle);
  store.setValue("source/areaX", s.areaX);
  store.setValue("source/areaY", s.areaY);
  store.setValue("source/areaWidth", s.areaWidth);
  store.setValue("source/areaHeight", s.areaHeight);
  store.setValue("source/appOnly", s.bAppOnly);
  store.setValue("sound/mic", s.bMic);
  store.setValue("sound/micSource", s.micSource);
  store.setValue("sound/desktop", s.bDesktop);
  store.setValue("sound/desktopSource", s.desktopSource);
  store.setValue("quality/profile", s.profile);
  store.setValue("quality/fps", s.fps);
  store.setValue("quality/cursor", s.bCursor);
  store.setValue("quality/codec", s.codec);
  store.setValue("quality/mode", static_cast<int>(s.quality));
  store.setValue("quality/crf", s.crf);
  store.setValue("quality/bitrate", s.bitrate);
  store.setValue("quality/preset", s.preset);
  store.setValue("output/folder", s.folder);
  store.setValue("output/pattern", s.pattern);
  store.setValue("recording/countdown", s.countdown);
  store.setValue("recording/hide", s.bHideWhileRecording);
  store.setValue("recording/globalShortcuts", s.bGlobalShortcuts);
  store.sync();
}

}  // namespace host::gui
