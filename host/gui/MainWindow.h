// The graphical recorder's window: what to record with its live preview, the
// sound with level meters, quality and output, and the recording's controls,
// progress and end; a tray icon while a recording runs.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QSettings>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "host/gui/GlobalKeys.h"
#include "host/gui/GuiSettings.h"
#include "host/gui/RecordController.h"
#include "host/gui/SoundLevels.h"
#include "host/gui/SourceLists.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QSystemTrayIcon;
class QAction;
class QFrame;
class QMenu;

namespace host::gui {

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // Each recording opens a display of its own, which counts that recording's frames.
  using DisplayOpener = std::function<bool(OpenedDisplay* pDisplay, std::string* pError)>;
  // `display` serves the lists and the preview; `opener` (the default
  // display when null) the recordings.
  MainWindow(OpenedDisplay display, std::unique_ptr<QSettings> store, DisplayOpener opener = nullptr,
             QWidget* pParent = nullptr);
  ~MainWindow() override;

  // The choices as the controls hold them.
  GuiSettings Settings() const;
  // The session's settings for a recording now, or false with the reason the
  // Start button shows.
  bool SessionSettings(RecordSettings* pSettings, QString* pError) const;
  RecordController& Controller() { return m_controller; }

 Q_SIGNALS:
  // The window was closed for good (not hidden to the tray): the program ends.
  void closed();

 protected:
  void closeEvent(QCloseEvent* pEvent) override;

 private:
  void BuildUi();
  void Apply(const GuiSettings& settings);
  void RefreshWindows();
  void RefreshMonitors();
  void UpdatePreview();
  void UpdateMeters();
  void OpenMeters();
  void UpdateControls();
  void CheckReady();
  void Pick(bool bWindow);
  void PickDone(bool bWindow, bool bOk, winlayer::WindowId id, RECT rect);
  void StartOrStop();
  void OnStateChanged(RecordController::State state);
  void OnProgress(const ProgressState& state);
  void OnEnded(const RecordingEnd& end);
  void SetGlobalShortcuts(bool bOn);
  void UpdateTray();
  bool CurrentArea(RECT* pArea) const;
  void Save();

  OpenedDisplay m_display;
  std::unique_ptr<QSettings> m_store;
  DisplayOpener m_opener;
  RecordController m_controller;
  std::unique_ptr<SoundServer> m_sound;
  std::unique_ptr<LevelReader> m_micLevel, m_desktopLevel;
  std::vector<WindowEntry> m_windows;
  std::vector<winlayer::MonitorInfo> m_monitors;
  RECT m_area{0, 0, 0, 0};
  GlobalKeys m_keys;
  std::thread m_picker;
  std::atomic<bool> m_bPickCancelled{false};
  bool m_bQuitting = false;
  RecordController::State m_lastState = RecordController::State::Idle;

  // What to record
  QButtonGroup* m_pTargets = nullptr;
  QRadioButton *m_pScreen = nullptr, *m_pMonitor = nullptr, *m_pWindow = nullptr, *m_pArea = nullptr;
  QComboBox *m_pMonitorList = nullptr, *m_pWindowList = nullptr;
  QPushButton *m_pRefresh = nullptr, *m_pClick = nullptr, *m_pDrag = nullptr;
  QLabel* m_pAreaText = nullptr;
  QCheckBox* m_pAppOnly = nullptr;
  QLabel* m_pPreview = nullptr;
  // Sound
  QCheckBox *m_pMic = nullptr, *m_pDesktop = nullptr;
  QComboBox *m_pMicList = nullptr, *m_pDesktopList = nullptr;
  QProgressBar *m_pMicMeter = nullptr, *m_pDesktopMeter = nullptr;
  QLabel* m_pSoundNote = nullptr;
  // Quality and output
  QComboBox* m_pProfile = nullptr;
  QSpinBox* m_pFps = nullptr;
  QCheckBox* m_pCursor = nullptr;
  QGroupBox* m_pAdvanced = nullptr;
  QComboBox *m_pCodec = nullptr, *m_pQuality = nullptr, *m_pPreset = nullptr;
  QSpinBox* m_pCrf = nullptr;
  QLineEdit* m_pBitrate = nullptr;
  QLineEdit *m_pFolder = nullptr, *m_pPattern = nullptr;
  QPushButton* m_pBrowse = nullptr;
  QLabel* m_pNextName = nullptr;
  // Recording
  QSpinBox* m_pDelay = nullptr;
  QCheckBox *m_pHide = nullptr, *m_pGlobal = nullptr;
  QLabel* m_pGlobalNote = nullptr;
  QPushButton *m_pStart = nullptr, *m_pPause = nullptr, *m_pStop = nullptr;
  QLabel* m_pStatus = nullptr;
  QLabel* m_pReady = nullptr;
  // The end of the last recording
  QFrame* m_pEnd = nullptr;
  QLabel* m_pEndText = nullptr;
  QPushButton *m_pOpenFolder = nullptr, *m_pPlay = nullptr;
  QString m_lastFile;
  // Tray
  QSystemTrayIcon* m_pTray = nullptr;
  QMenu* m_pTrayMenu = nullptr;
  QAction *m_pTrayShow = nullptr, *m_pTrayStart = nullptr, *m_pTrayPause = nullptr, *m_pTrayStop = nullptr;
};

}  // namespace host::gui
