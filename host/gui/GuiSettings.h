// Everything the graphical recorder remembers between runs: what to record,
// the sound, the quality, where the file goes and how the window behaves.
// Kept with QSettings under ~/.config/radidido/.
#pragma once

#include <QString>

class QSettings;

namespace host::gui {

enum class TargetKind { Screen, Monitor, Window, Area };

// Advanced quality: the profile's own, a constant quality or a bit rate.
enum class QualityMode { Profile, Crf, Bitrate };

struct GuiSettings {
  TargetKind target = TargetKind::Screen;
  QString monitor;      // the monitor's name
  QString windowTitle;  // the window last chosen, found again by its title
  int areaX = 0, areaY = 0, areaWidth = 0, areaHeight = 0;  // 0 size: none dragged yet
  bool bAppOnly = false;  // a window choice records its whole application

  bool bMic = false;
  QString micSource;      // a source's name; empty: the server's default
  bool bDesktop = false;
  QString desktopSource;  // a sink's name (its monitor is recorded); empty: the default sink

  QString profile = QStringLiteral("standard");
  int fps = 25;
  bool bCursor = true;    // the mouse cursor drawn into the pictures
  QString codec;          // empty: the profile's
  QualityMode quality = QualityMode::Profile;
  int crf = 23;
  QString bitrate = QStringLiteral("4M");
  QString preset;         // empty: the encoder's default

  QString folder;         // empty: the default folder
  QString pattern = QStringLiteral("recording-%Y-%m-%d_%H-%M-%S");
  int countdown = 0;      // seconds
  bool bHideWhileRecording = false;
  bool bGlobalShortcuts = false;

  bool operator==(const GuiSettings&) const = default;
};

// The folder recordings go to when none was chosen: the desktop's videos
// folder where it exists, else the home folder.
QString DefaultFolder();

// Reads what Save wrote; values that are missing or out of range keep their defaults.
GuiSettings LoadSettings(QSettings& store);
void SaveSettings(const GuiSettings& settings, QSettings& store);

}  // namespace host::gui
