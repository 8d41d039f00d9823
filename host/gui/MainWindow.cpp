/*
 * Builds the recorder's window and turns what its widgets show into a recording. The widgets hold
 * the current choices: Apply fills them from the stored settings, Settings reads them back, and
 * SessionSettings checks them and makes the record settings that StartOrStop hands to the
 * controller. The controller reports back by signals, which set the status line, the tray and the
 * result row. UpdateControls is the one place that fits the widgets to the state, and it ends in
 * CheckReady. Timers drive the preview, the meters and the lists; a pointer choice waits on a
 * thread of its own and returns to the GUI thread through PickDone.
 */
#include "host/gui/MainWindow.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>

#include "host/gui/GuiProfiles.h"
#include "host/gui/Mnemonics.h"
#include "host/gui/OutputPlan.h"
#include "host/gui/Preview.h"
#include "host/record/GrownStartRecord.h"
#include "media/Codecs.h"

namespace host::gui {

namespace {

// The three timers' periods in milliseconds: the preview, the level meters, and the window list
// together with the readiness check.
constexpr int kPreviewMs = 250;  // four pictures a second
constexpr int kMeterMs = 100;
constexpr int kListMs = 2000;
const QSize kPreviewSize(320, 180);

// The recorder's mark: a dot, red while recording, with bars while paused.
QIcon StateIcon(RecordController::State state) {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(40, 40, 40), 4));
  const bool bRunning = state == RecordController::State::Recording;
  const bool bPaused = state == RecordController::State::Paused;
  p.setBrush(bRunning ? QColor(220, 30, 30) : bPaused ? QColor(230, 150, 20) : QColor(150, 60, 60));
  p.drawEllipse(QRectF(6, 6, 52, 52));
  if (bPaused) {
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // The bars cover 22 to 29 and 35 to 42 across and 20 to 44 down, so they lie evenly around the
    // centre at 32,32.
    p.drawRect(QRectF(22, 20, 7, 24));
    p.drawRect(QRectF(35, 20, 7, 24));
  }
  return QIcon(pixmap);
}

QString SizeText(uint64_t bytes) { return QString::fromStdString(FormatSize(bytes)); }

// Negative seconds become 0 first, because converting a negative double to an unsigned integer is
// undefined.
QString ClockText(double seconds) {
  return QString::fromStdString(FormatClock(static_cast<uint64_t>(seconds < 0 ? 0 : seconds)));
}

// Gives a widget the name and description that screen readers speak. An empty description leaves
// an earlier one in place, so calling this again with only a name does not clear it.
void Name(QWidget* pWidget, const QString& name, const QString& description = {}) {
  pWidget->setAccessibleName(name);
  if (!description.isEmpty()) pWidget->setAccessibleDescription(description);
}

}  // namespace

// The order of the steps matters: BuildUi reads the sound server's devices, the Refresh calls fill
// lists that BuildUi made, and Apply selects entries that must already be in those lists. BuildUi
// also connects the widgets' signals, so Apply sets off the same updates as a user's changes.
MainWindow::MainWindow(OpenedDisplay display, std::unique_ptr<QSettings> store, DisplayOpener opener,
                       QWidget* pParent)
    : QMainWindow(pParent), m_display(std::move(display)), m_store(std::move(store)), m_opener(std::move(opener)) {
  // Without an opener from the caller, each recording opens the session's display with the default
  // choices.
  if (!m_opener)
    m_opener = [](OpenedDisplay* pDisplay, std::string* pError) {
      return OpenSessionDisplay(DisplayChoice{}, MirrorOptions{}, 25, pDisplay, pError);
    };
  setWindowTitle(QStringLiteral("RADidido recorder"));
  setWindowIcon(StateIcon(RecordController::State::Idle));
  m_sound = std::make_unique<SoundServer>();
  BuildUi();
  RefreshMonitors();
  RefreshWindows();
  Apply(LoadSettings(*m_store));
  // Apply's signals come only from boxes that change, so the meters are opened here once whatever
  // was stored.
  OpenMeters();

  connect(&m_controller, &RecordController::stateChanged, this, &MainWindow::OnStateChanged);
  connect(&m_controller, &RecordController::progressed, this, &MainWindow::OnProgress);
  connect(&m_controller, &RecordController::ended, this, &MainWindow::OnEnded);
  connect(&m_controller, &RecordController::countdownTick, this, [this](int left) {
    m_pStatus->setText(QStringLiteral("Starting in %1 s…").arg(left));
  });
  connect(&m_controller, &RecordController::warning, this,
          [this](const QString& text) { m_pStatus->setText(QStringLiteral("Warning: %1; recording on with silence").arg(text)); });
  connect(&m_controller, &RecordController::note, this, [this](const QString& text) { m_pStatus->setText(text); });
  // The global keys lead to the same slots as the buttons, so they follow the same checks.
  connect(&m_keys, &GlobalKeys::startStopPressed, this, &MainWindow::StartOrStop);
  connect(&m_keys, &GlobalKeys::pausePressed, &m_controller, &RecordController::TogglePause);

  auto* pPreview = new QTimer(this);
  connect(pPreview, &QTimer::timeout, this, &MainWindow::UpdatePreview);
  pPreview->start(kPreviewMs);
  auto* pMeters = new QTimer(this);
  connect(pMeters, &QTimer::timeout, this, &MainWindow::UpdateMeters);
  pMeters->start(kMeterMs);
  auto* pLists = new QTimer(this);
  connect(pLists, &QTimer::timeout, this, [this] {
    // Refilling the list while its popup is open would change the entries under the user's
    // pointer, so that round is left out. CheckReady still runs, as the folder or the next file
    // name can change without any widget changing.
    if (!m_pWindowList->view()->isVisible()) RefreshWindows();
    CheckReady();
  });
  pLists->start(kListMs);
  UpdatePreview();
  UpdateControls();
}

// The picking thread uses this object, and destroying a std::thread that is still joinable ends
// the program. The flag is what the thread's cancelled hook reports, so it is set before the join;
// the join then waits until the pick returns.
MainWindow::~MainWindow() {
  m_bPickCancelled = true;
  if (m_picker.joinable()) m_picker.join();
}

// Makes the widgets, names them for screen readers, sets the letters and the tab order, connects
// the signals and adds the tray icon where the desktop has one. No stored choice is shown yet;
// that is left to Apply. The signals are connected after the lists here have been filled, so the
// filling does not run the slots.
void MainWindow::BuildUi() {
  auto* pCentral = new QWidget(this);
  auto* pColumns = new QHBoxLayout;
  auto* pLeft = new QVBoxLayout;
  auto* pRight = new QVBoxLayout;
  pColumns->addLayout(pLeft, 1);
  pColumns->addLayout(pRight, 1);

  // What to record, and what it looks like now.
  auto* pSource = new QGroupBox(QStringLiteral("What to record"));
  auto* pGrid = new QGridLayout(pSource);
  m_pTargets = new QButtonGroup(this);
  m_pScreen = new QRadioButton(QStringLiteral("Whole screen"));
  m_pMonitor = new QRadioButton(QStringLiteral("Monitor"));
  m_pWindow = new QRadioButton(QStringLiteral("&Window"));
  m_pArea = new QRadioButton(QStringLiteral("Area"));
  // The button ids are the TargetKind values, so checkedId() can be cast back to the enum wherever
  // the target is read.
  m_pTargets->addButton(m_pScreen, static_cast<int>(TargetKind::Screen));
  m_pTargets->addButton(m_pMonitor, static_cast<int>(TargetKind::Monitor));
  m_pTargets->addButton(m_pWindow, static_cast<int>(TargetKind::Window));
  m_pTargets->addButton(m_pArea, static_cast<int>(TargetKind::Area));
  m_pMonitorList = new QComboBox;
  m_pWindowList = new QComboBox;
  // Sizes the box for 24 characters instead of its longest entry, so a long window title does not
  // widen the whole window.
  m_pWindowList->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  m_pWindowList->setMinimumContentsLength(24);
  m_pRefresh = new QPushButton(QStringLiteral("Refresh"));
  m_pClick = new QPushButton(QStringLiteral("Clic&k a window…"));
  m_pDrag = new QPushButton(QStringLiteral("&Drag an area…"));
  m_pAreaText = new QLabel(QStringLiteral("none dragged yet"));
  m_pAppOnly = new QCheckBox(QStringLiteral("Only this window's application"));
  pGrid->addWidget(m_pScreen, 0, 0);
  pGrid->addWidget(m_pMonitor, 1, 0);
  pGrid->addWidget(m_pMonitorList, 1, 1, 1, 2);
  pGrid->addWidget(m_pWindow, 2, 0);
  pGrid->addWidget(m_pWindowList, 2, 1, 1, 2);
  pGrid->addWidget(m_pRefresh, 3, 1);
  pGrid->addWidget(m_pClick, 3, 2);
  pGrid->addWidget(m_pAppOnly, 4, 1, 1, 2);
  pGrid->addWidget(m_pArea, 5, 0);
  pGrid->addWidget(m_pAreaText, 5, 1);
  pGrid->addWidget(m_pDrag, 5, 2);
  pGrid->setColumnStretch(1, 1);
  m_pPreview = new QLabel;
  m_pPreview->setFixedSize(kPreviewSize);
  m_pPreview->setAlignment(Qt::AlignCenter);
  m_pPreview->setFrameShape(QFrame::StyledPanel);
  m_pPreview->setStyleSheet(QStringLiteral("background: #202020; color: #d0d0d0"));
  pGrid->addWidget(m_pPreview, 6, 0, 1, 3, Qt::AlignHCenter);
  pLeft->addWidget(pSource);
  Name(m_pScreen, "Whole screen");
  Name(m_pMonitor, "Monitor");
  Name(m_pMonitorList, "Monitor list");
  Name(m_pWindow, "Window");
  Name(m_pWindowList, "Window list", "the windows by title and application");
  Name(m_pRefresh, "Refresh the window list");
  Name(m_pClick, "Click a window", "hides this window until you click the window to record");
  Name(m_pDrag, "Drag an area", "hides this window until you drag the area to record");
  Name(m_pAreaText, "Area chosen");
  Name(m_pArea, "Area");
  Name(m_pAppOnly, "Only this window's application", "records the application's windows, everything else masked");
  Name(m_pPreview, "Preview", "what will be recorded, a few times a second");

  // Sound
  auto* pSound = new QGroupBox(QStringLiteral("Sound"));
  auto* pSoundGrid = new QGridLayout(pSound);
  m_pMic = new QCheckBox(QStringLiteral("Microphone"));
  m_pDesktop = new QCheckBox(QStringLiteral("Desktop sound"));
  m_pMicList = new QComboBox;
  m_pDesktopList = new QComboBox;
  m_pMicMeter = new QProgressBar;
  m_pDesktopMeter = new QProgressBar;
  for (QProgressBar* pMeter : {m_pMicMeter, m_pDesktopMeter}) {
    pMeter->setRange(0, 100);
    pMeter->setTextVisible(false);
    pMeter->setFixedHeight(10);
    pMeter->setFocusPolicy(Qt::NoFocus);
  }
  m_pSoundNote = new QLabel;
  m_pSoundNote->setWordWrap(true);
  m_pSoundNote->setVisible(false);
  pSoundGrid->addWidget(m_pMic, 0, 0);
  pSoundGrid->addWidget(m_pMicList, 0, 1);
  pSoundGrid->addWidget(m_pMicMeter, 1, 1);
  pSoundGrid->addWidget(m_pDesktop, 2, 0);
  pSoundGrid->addWidget(m_pDesktopList, 2, 1);
  pSoundGrid->addWidget(m_pDesktopMeter, 3, 1);
  pSoundGrid->addWidget(m_pSoundNote, 4, 0, 1, 2);
  pSoundGrid->setColumnStretch(1, 1);
  pLeft->addWidget(pSound);
  pLeft->addStretch(1);
  Name(m_pMic, "Microphone");
  Name(m_pMicList, "Microphone source");
  Name(m_pMicMeter, "Microphone level");
  Name(m_pDesktop, "Desktop sound");
  Name(m_pDesktopList, "Desktop sound output", "the output whose sound is recorded");
  Name(m_pDesktopMeter, "Desktop sound level");
  Name(m_pSoundNote, "Sound note");
  // The empty data means the server's default, the same as an empty micSource in the settings. The
  // entries after it carry the source's name as data and show its description, or the name where
  // there is no description.
  m_pMicList->addItem(QStringLiteral("Default microphone"), QString());
  for (const PulseDevice& d : m_sound->Choices().microphones)
    m_pMicList->addItem(QString::fromStdString(d.description.empty() ? d.name : d.description),
                        QString::fromStdString(d.name));
  m_pDesktopList->addItem(QStringLiteral("Default output"), QString());
  for (const PulseDevice& d : m_sound->Choices().outputs)
    m_pDesktopList->addItem(QString::fromStdString(d.description.empty() ? d.name : d.description),
                            QString::fromStdString(d.name));
  // OpenMeters leaves this note alone while the server is not Ok, and UpdateControls uses its text
  // as the tool tip of the disabled sound boxes.
  if (!m_sound->Ok()) {
    m_pSoundNote->setText(QStringLiteral("No sound: %1. Recording without sound still works.")
                              .arg(QString::fromStdString(m_sound->Choices().failure)));
    m_pSoundNote->setVisible(true);
  }

  // Quality
  auto* pQuality = new QGroupBox(QStringLiteral("Quality"));
  auto* pForm = new QFormLayout(pQuality);
  m_pProfile = new QComboBox;
  // The id is kept as the entry's data, so the label can be reworded without losing stored
  // choices.
  for (const Profile& p : Profiles()) m_pProfile->addItem(QString::fromUtf8(p.label), QString::fromUtf8(p.id));
  m_pFps = new QSpinBox;
  m_pFps->setRange(1, kMaxGrownFps);
  m_pFps->setSuffix(QStringLiteral(" fps"));
  auto* pProfileLabel = new QLabel(QStringLiteral("Profile"));
  auto* pFpsLabel = new QLabel(QStringLiteral("Frame rate"));
  pProfileLabel->setBuddy(m_pProfile);
  pFpsLabel->setBuddy(m_pFps);
  pForm->addRow(pProfileLabel, m_pProfile);
  pForm->addRow(pFpsLabel, m_pFps);
  m_pCursor = new QCheckBox(QStringLiteral("Show the mouse cursor"));
  pForm->addRow(m_pCursor);
  m_pAdvanced = new QGroupBox(QStringLiteral("Advanced"));
  m_pAdvanced->setCheckable(true);
  auto* pAdvanced = new QFormLayout(m_pAdvanced);
  m_pCodec = new QComboBox;
  // Empty data stands for the profile's codec, as an empty codec does in the settings;
  // UpdateControls and Settings both rely on it.
  m_pCodec->addItem(QStringLiteral("The profile's"), QString());
  for (const media::VideoCodecInfo& c : media::VideoCodecs())
    m_pCodec->addItem(QString::fromUtf8(c.name.data(), static_cast<qsizetype>(c.name.size())),
                      QString::fromUtf8(c.name.data(), static_cast<qsizetype>(c.name.size())));
  m_pQuality = new QComboBox;
  // These entries must stay in the order of QualityMode, because the current index is cast to it
  // and back.
  m_pQuality->addItem(QStringLiteral("The codec's default"));
  m_pQuality->addItem(QStringLiteral("Constant quality (crf)"));
  m_pQuality->addItem(QStringLiteral("Bit rate"));
  m_pCrf = new QSpinBox;
  // Only a starting range; UpdateControls sets the codec's own limits.
  m_pCrf->setRange(0, 63);
  m_pBitrate = new QLineEdit;
  m_pBitrate->setPlaceholderText(QStringLiteral("e.g. 4M or 2500k"));
  // Stays empty here, since the presets depend on the codec; UpdateControls fills it.
  m_pPreset = new QComboBox;
  auto* pCodecLabel = new QLabel(QStringLiteral("Codec"));
  auto* pQualityLabel = new QLabel(QStringLiteral("Quality"));
  auto* pCrfLabel = new QLabel(QStringLiteral("crf"));
  auto* pBitrateLabel = new QLabel(QStringLiteral("Bit rate"));
  auto* pPresetLabel = new QLabel(QStringLiteral("Preset"));
  pCodecLabel->setBuddy(m_pCodec);
  pQualityLabel->setBuddy(m_pQuality);
  pCrfLabel->setBuddy(m_pCrf);
  pBitrateLabel->setBuddy(m_pBitrate);
  pPresetLabel->setBuddy(m_pPreset);
  pAdvanced->addRow(pCodecLabel, m_pCodec);
  pAdvanced->addRow(pQualityLabel, m_pQuality);
  pAdvanced->addRow(pCrfLabel, m_pCrf);
  pAdvanced->addRow(pBitrateLabel, m_pBitrate);
  pAdvanced->addRow(pPresetLabel, m_pPreset);
  pForm->addRow(m_pAdvanced);
  pRight->addWidget(pQuality);
  Name(m_pProfile, "Profile");
  Name(m_pFps, "Frame rate");
  Name(m_pAdvanced, "Advanced");
  Name(m_pCodec, "Codec");
  Name(m_pQuality, "Quality");
  Name(m_pCrf, "crf", "constant quality: lower is better and larger");
  Name(m_pBitrate, "Bit rate");
  Name(m_pPreset, "Preset", "the encoder's speed against size");

  // Output
  auto* pOutput = new QGroupBox(QStringLiteral("Output"));
  auto* pOutForm = new QFormLayout(pOutput);
  m_pFolder = new QLineEdit;
  m_pBrowse = new QPushButton(QStringLiteral("Browse…"));
  auto* pFolderRow = new QHBoxLayout;
  pFolderRow->addWidget(m_pFolder, 1);
  pFolderRow->addWidget(m_pBrowse);
  m_pPattern = new QLineEdit;
  m_pNextName = new QLabel;
  m_pNextName->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* pFolderLabel = new QLabel(QStringLiteral("Folder"));
  auto* pPatternLabel = new QLabel(QStringLiteral("File name"));
  pFolderLabel->setBuddy(m_pFolder);
  pPatternLabel->setBuddy(m_pPattern);
  pOutForm->addRow(pFolderLabel, pFolderRow);
  pOutForm->addRow(pPatternLabel, m_pPattern);
  pOutForm->addRow(QString(), m_pNextName);
  pRight->addWidget(pOutput);
  Name(m_pFolder, "Output folder");
  Name(m_pBrowse, "Browse for the output folder");
  Name(m_pPattern, "File name pattern", "strftime fields: %Y year, %m month, %d day, %H hour, %M minute, %S second");
  Name(m_pNextName, "Next file name");

  // Recording
  auto* pRecording = new QGroupBox(QStringLiteral("Recording"));
  auto* pRecForm = new QFormLayout(pRecording);
  m_pDelay = new QSpinBox;
  m_pDelay->setRange(0, 60);
  m_pDelay->setSuffix(QStringLiteral(" s"));
  // Shown in place of the lowest value, so a countdown of 0 reads "none".
  m_pDelay->setSpecialValueText(QStringLiteral("none"));
  auto* pDelayLabel = new QLabel(QStringLiteral("Countdown"));
  pDelayLabel->setBuddy(m_pDelay);
  m_pHide = new QCheckBox(QStringLiteral("Hide the window while recording"));
  m_pGlobal = new QCheckBox(QStringLiteral("Global shortcuts: Ctrl+Alt+R start/stop, Ctrl+Alt+P pause"));
  m_pGlobalNote = new QLabel;
  m_pGlobalNote->setWordWrap(true);
  // Appears only when the shortcuts could not be taken, with the reason.
  m_pGlobalNote->setVisible(false);
  pRecForm->addRow(pDelayLabel, m_pDelay);
  pRecForm->addRow(m_pHide);
  pRecForm->addRow(m_pGlobal);
  pRecForm->addRow(m_pGlobalNote);
  pRight->addWidget(pRecording);
  pRight->addStretch(1);
  Name(m_pDelay, "Countdown", "seconds before the recording starts");
  Name(m_pHide, "Hide the window while recording");
  Name(m_pCursor, "Show the mouse cursor");
  Name(m_pGlobal, "Global shortcuts");
  Name(m_pGlobalNote, "Global shortcuts note");

  // The controls, the progress and the end.
  m_pStart = new QPushButton(QStringLiteral("&Start"));
  // Held down while paused: one letter and one name for both ways.
  m_pPause = new QPushButton(QStringLiteral("&Pause"));
  // Checkable so that the button can stay down while paused; UpdateControls sets it from the
  // controller's state.
  m_pPause->setCheckable(true);
  m_pStop = new QPushButton(QStringLiteral("S&top"));
  m_pStart->setDefault(true);
  m_pStart->setToolTip(QStringLiteral("Start recording (Ctrl+R)"));
  m_pPause->setToolTip(QStringLiteral("Pause or resume (Ctrl+P)"));
  m_pStop->setToolTip(QStringLiteral("Stop and finish the file (Ctrl+R)"));
  m_pStatus = new QLabel(QStringLiteral("Ready"));
  m_pReady = new QLabel;
  m_pReady->setWordWrap(true);
  m_pReady->setStyleSheet(QStringLiteral("color: #b00000"));
  auto* pButtons = new QHBoxLayout;
  pButtons->addWidget(m_pStart);
  pButtons->addWidget(m_pPause);
  pButtons->addWidget(m_pStop);
  pButtons->addSpacing(12);
  pButtons->addWidget(m_pStatus, 1);
  Name(m_pStart, "Start", "start recording (Ctrl+R)");
  Name(m_pPause, "Pause", "pause or resume (Ctrl+P)");
  Name(m_pStop, "Stop", "stop and finish the file (Ctrl+R)");
  Name(m_pStatus, "Recording status");
  Name(m_pReady, "Why the recording cannot start");

  m_pEnd = new QFrame;
  m_pEnd->setFrameShape(QFrame::StyledPanel);
  auto* pEnd = new QHBoxLayout(m_pEnd);
  m_pEndText = new QLabel;
  m_pEndText->setWordWrap(true);
  m_pEndText->setTextInteractionFlags(Qt::TextSelectableByMouse);
  m_pOpenFolder = new QPushButton(QStringLiteral("Open folder"));
  m_pPlay = new QPushButton(QStringLiteral("Play"));
  pEnd->addWidget(m_pEndText, 1);
  pEnd->addWidget(m_pOpenFolder);
  pEnd->addWidget(m_pPlay);
  m_pEnd->setVisible(false);
  Name(m_pEnd, "Last recording");
  Name(m_pEndText, "Last recording");
  Name(m_pOpenFolder, "Open the recording's folder");
  Name(m_pPlay, "Play the recording");

  auto* pMain = new QVBoxLayout(pCentral);
  pMain->addLayout(pColumns, 1);
  pMain->addWidget(m_pReady);
  pMain->addWidget(m_pEnd);
  pMain->addLayout(pButtons);
  setCentralWidget(pCentral);

  // The fields of the forms are given by their labels, since a label's letter moves the focus to
  // its buddy. A new labelled control needs both its buddy and an entry here. The list is built
  // from finished widgets, so the call comes after all of them are made.
  AssignMnemonics({m_pStart, m_pPause, m_pStop, m_pScreen, m_pMonitor, m_pWindow, m_pArea, m_pClick, m_pDrag, m_pAppOnly, m_pRefresh, m_pMic,
                   m_pDesktop, pProfileLabel, pFpsLabel, m_pAdvanced, pCodecLabel, pQualityLabel, pCrfLabel,
                   pBitrateLabel, pPresetLabel, pFolderLabel, m_pBrowse, pPatternLabel, pDelayLabel, m_pHide, m_pCursor,
                   m_pGlobal, m_pOpenFolder, m_pPlay});

  // Ctrl+R is the window's start and stop; Ctrl+P its pause.
  auto* pStartStop = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), this);
  connect(pStartStop, &QShortcut::activated, this, &MainWindow::StartOrStop);
  auto* pQuit = new QShortcut(QKeySequence::Quit, this);
  // Goes through close(), so quitting by the keyboard meets the same question as closing the
  // window.
  connect(pQuit, &QShortcut::activated, this, &MainWindow::close);
  auto* pPauseKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_P), this);
  connect(pPauseKey, &QShortcut::activated, &m_controller, &RecordController::TogglePause);

  connect(m_pStart, &QPushButton::clicked, this, &MainWindow::StartOrStop);
  connect(m_pStop, &QPushButton::clicked, &m_controller, &RecordController::Stop);
  // The button shows the state; a click asks for the change.
  connect(m_pPause, &QPushButton::clicked, this, [this] {
    // The click has already flipped the button by itself. UpdateControls sets it back to the
    // controller's real state, so it does not stay down when the pause was not carried out.
    m_controller.TogglePause();
    UpdateControls();
  });
  connect(m_pRefresh, &QPushButton::clicked, this, [this] {
    RefreshWindows();
    RefreshMonitors();
  });
  connect(m_pClick, &QPushButton::clicked, this, [this] { Pick(true); });
  connect(m_pDrag, &QPushButton::clicked, this, [this] { Pick(false); });
  connect(m_pBrowse, &QPushButton::clicked, this, [this] {
    const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Output folder"), m_pFolder->text());
    // Cancelling the dialog gives an empty name, which must not wipe the folder already entered.
    if (!folder.isEmpty()) m_pFolder->setText(folder);
  });
  connect(m_pOpenFolder, &QPushButton::clicked, this, [this] {
    // Both buttons use the file of the last end reported; OnEnded disables them when nothing was
    // recorded.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(m_lastFile).absolutePath()));
  });
  connect(m_pPlay, &QPushButton::clicked, this, [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(m_lastFile)); });
  // Connected to toggled and not to clicked, so that Apply's setChecked takes the stored shortcuts
  // at startup too.
  connect(m_pGlobal, &QCheckBox::toggled, this, &MainWindow::SetGlobalShortcuts);
  // Any change of a sound box or its device reopens both meters, as OpenMeters starts from nothing
  // each time.
  connect(m_pMic, &QCheckBox::toggled, this, &MainWindow::OpenMeters);
  connect(m_pDesktop, &QCheckBox::toggled, this, &MainWindow::OpenMeters);
  connect(m_pMicList, &QComboBox::currentIndexChanged, this, &MainWindow::OpenMeters);
  connect(m_pDesktopList, &QComboBox::currentIndexChanged, this, &MainWindow::OpenMeters);
  connect(m_pCodec, &QComboBox::currentIndexChanged, this, [this] { UpdateControls(); });
  connect(m_pProfile, &QComboBox::currentIndexChanged, this, [this] { UpdateControls(); });
  // Every change is checked at once, so that Start says why before it is pressed.
  for (QComboBox* pBox : {m_pMonitorList, m_pWindowList, m_pProfile, m_pCodec, m_pQuality, m_pPreset})
    connect(pBox, &QComboBox::currentIndexChanged, this, [this] { UpdateControls(); });
  // Typing here enables or disables no other control, so checking readiness is enough and the
  // preset list is not rebuilt at every key.
  for (QLineEdit* pEdit : {m_pFolder, m_pPattern, m_pBitrate})
    connect(pEdit, &QLineEdit::textChanged, this, [this] { CheckReady(); });
  connect(m_pCrf, &QSpinBox::valueChanged, this, [this] { CheckReady(); });
  connect(m_pTargets, &QButtonGroup::idToggled, this, [this](int, bool bOn) {
    // A change of target reports twice, once for the button going off and once for the one going
    // on; only the second is acted on.
    if (bOn) UpdateControls();
  });
  // Choosing a monitor or a window goes on to its list.
  connect(m_pTargets, &QButtonGroup::idClicked, this, [this](int id) {
    // idClicked comes from the user alone, not from setChecked, so Apply and PickDone do not move
    // the focus to a list.
    if (id == static_cast<int>(TargetKind::Monitor)) m_pMonitorList->setFocus(Qt::ShortcutFocusReason);
    if (id == static_cast<int>(TargetKind::Window)) m_pWindowList->setFocus(Qt::ShortcutFocusReason);
  });
  const QList<QWidget*> order = {m_pScreen, m_pMonitor, m_pMonitorList, m_pWindow, m_pWindowList,
                                 m_pRefresh,  m_pClick,   m_pAppOnly,     m_pArea,   m_pDrag};
  // Chains each widget to the one before it, pair by pair, so the focus follows this list and not
  // the order in which the widgets were made.
  for (qsizetype i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
  connect(m_pAdvanced, &QGroupBox::toggled, this, [this] { UpdateControls(); });

  // Without a tray the tray pointers are not set here; the code that uses them later tests for
  // that, and the window minimises instead of hiding.
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    m_pTray = new QSystemTrayIcon(StateIcon(RecordController::State::Idle), this);
    m_pTrayMenu = new QMenu(this);
    m_pTrayShow = m_pTrayMenu->addAction(QStringLiteral("Show the window"));
    m_pTrayStart = m_pTrayMenu->addAction(QStringLiteral("Start"));
    m_pTrayPause = m_pTrayMenu->addAction(QStringLiteral("Pause"));
    m_pTrayStop = m_pTrayMenu->addAction(QStringLiteral("Stop"));
    m_pTrayMenu->addSeparator();
    QAction* pQuit = m_pTrayMenu->addAction(QStringLiteral("Quit"));
    connect(m_pTrayShow, &QAction::triggered, this, [this] {
      showNormal();
      raise();
      activateWindow();
    });
    connect(m_pTrayStart, &QAction::triggered, this, &MainWindow::StartOrStop);
    connect(m_pTrayPause, &QAction::triggered, &m_controller, &RecordController::TogglePause);
    connect(m_pTrayStop, &QAction::triggered, &m_controller, &RecordController::Stop);
    connect(pQuit, &QAction::triggered, this, [this] {
      // Quitting from the tray finishes a running recording without asking.
      m_bQuitting = true;
      // The flag has to be set before this and before close(): closeEvent asks its question only
      // without it, and OnEnded uses it to keep the window and the message box away.
      m_controller.Stop();
      close();
    });
    connect(m_pTray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      // A plain click shows or hides the window; the context menu comes by its own way.
      if (reason == QSystemTrayIcon::Trigger) {
        setVisible(!isVisible());
        if (isVisible()) activateWindow();
      }
    });
    m_pTray->setContextMenu(m_pTrayMenu);
    m_pTray->show();
  }
}

// Shows stored settings in the widgets, falling back where a stored monitor, window, device or
// codec is no longer there. The signals are live meanwhile, so UpdateControls can run several
// times on a half-filled window; the calls at the end settle the result.
void MainWindow::Apply(const GuiSettings& s) {
  if (QAbstractButton* pButton = m_pTargets->button(static_cast<int>(s.target))) pButton->setChecked(true);
  // An unknown monitor name matches nothing and leaves the selection that RefreshMonitors made.
  for (int i = 0; i < m_pMonitorList->count(); ++i)
    if (m_pMonitorList->itemData(i).toString() == s.monitor) m_pMonitorList->setCurrentIndex(i);
  // Entry i of the list is m_windows[i]. Window ids do not last between runs, so the title
  // decides; with equal titles the last one is taken.
  for (int i = 0; i < m_pWindowList->count(); ++i)
    if (QString::fromStdString(m_windows[static_cast<size_t>(i)].title) == s.windowTitle)
      m_pWindowList->setCurrentIndex(i);
  // right and bottom lie just past the area: x 100 with width 640 gives right 740, and Settings
  // takes 740 - 100 to get 640 back. A size of 0 leaves no area chosen.
  if (s.areaWidth > 0 && s.areaHeight > 0) m_area = RECT{s.areaX, s.areaY, s.areaX + s.areaWidth, s.areaY + s.areaHeight};
  m_pAppOnly->setChecked(s.bAppOnly);
  // Without a sound server both boxes stay off, so SessionSettings asks for a recording without
  // sound.
  const bool bSound = m_sound->Ok();
  m_pMic->setChecked(bSound && s.bMic);
  m_pDesktop->setChecked(bSound && s.bDesktop);
  // findData gives -1 for a device that is gone, which becomes 0, the default entry.
  m_pMicList->setCurrentIndex(std::max(0, m_pMicList->findData(s.micSource)));
  m_pDesktopList->setCurrentIndex(std::max(0, m_pDesktopList->findData(s.desktopSource)));
  // FindProfile turns an unknown id into the first profile, so the search is made with an id that
  // exists.
  m_pProfile->setCurrentIndex(std::max(0, m_pProfile->findData(FindProfile(s.profile).id)));
  m_pFps->setValue(s.fps);
  m_pCursor->setChecked(s.bCursor);
  // The box opens only when something in it departs from the profile. A stored crf or bit rate
  // alone does not open it, as those are kept even when unused.
  m_pAdvanced->setChecked(!s.codec.isEmpty() || s.quality != QualityMode::Profile || !s.preset.isEmpty());
  m_pCodec->setCurrentIndex(std::max(0, m_pCodec->findData(s.codec)));
  m_pQuality->setCurrentIndex(static_cast<int>(s.quality));
  // Setting a value outside the spin box's range clamps it: with a codec whose range ends at 51, a
  // stored 60 becomes 51.
  m_pCrf->setValue(s.crf);
  m_pBitrate->setText(s.bitrate);
  // Fills the preset list for the codec just chosen. The stored preset can be found only after
  // this, so the order must stay.
  UpdateControls();
  m_pPreset->setCurrentIndex(std::max(0, m_pPreset->findData(s.preset)));
  m_pFolder->setText(s.folder.isEmpty() ? DefaultFolder() : s.folder);
  m_pPattern->setText(s.pattern);
  m_pDelay->setValue(s.countdown);
  m_pHide->setChecked(s.bHideWhileRecording);
  m_pGlobal->setChecked(s.bGlobalShortcuts);
  CheckReady();
}

// Reads the widgets back into the form that is stored, without checking whether it can be
// recorded. The window's title and the area come from m_windows and m_area, the rest from the
// widgets.
GuiSettings MainWindow::Settings() const {
  GuiSettings s;
  // checkedId() is -1 when no button is checked, which is read as the whole screen.
  s.target = static_cast<TargetKind>(std::max(0, m_pTargets->checkedId()));
  s.monitor = m_pMonitorList->currentData().toString();
  const int window = m_pWindowList->currentIndex();
  if (window >= 0 && static_cast<size_t>(window) < m_windows.size())
    s.windowTitle = QString::fromStdString(m_windows[static_cast<size_t>(window)].title);
  // Without an area the four numbers keep their 0, which Apply reads as none dragged yet.
  if (m_area.right > m_area.left) {
    s.areaX = m_area.left;
    s.areaY = m_area.top;
    s.areaWidth = m_area.right - m_area.left;
    s.areaHeight = m_area.bottom - m_area.top;
  }
  s.bAppOnly = m_pAppOnly->isChecked();
  s.bMic = m_pMic->isChecked();
  s.micSource = m_pMicList->currentData().toString();
  s.bDesktop = m_pDesktop->isChecked();
  s.desktopSource = m_pDesktopList->currentData().toString();
  s.profile = m_pProfile->currentData().toString();
  s.fps = m_pFps->value();
  s.bCursor = m_pCursor->isChecked();
  // With the box off, codec and preset stay empty and quality stays Profile, which together mean
  // the profile's own choices. The crf and bit rate are read below in either case, so their
  // numbers are remembered.
  if (m_pAdvanced->isChecked()) {
    s.codec = m_pCodec->currentData().toString();
    s.quality = static_cast<QualityMode>(m_pQuality->currentIndex());
    s.preset = m_pPreset->currentData().toString();
  }
  s.crf = m_pCrf->value();
  s.bitrate = m_pBitrate->text();
  s.folder = m_pFolder->text();
  s.pattern = m_pPattern->text();
  s.countdown = m_pDelay->value();
  s.bHideWhileRecording = m_pHide->isChecked();
  s.bGlobalShortcuts = m_pGlobal->isChecked();
  return s;
}

// Turns the widgets' choices into the settings of one recording, or returns false with one line
// for the user. CheckReady runs it after changes and StartOrStop runs it again at the press, so
// both judge by the same rules. The result is built in a local and moved out at the end, so on
// false *pSettings is untouched.
bool MainWindow::SessionSettings(RecordSettings* pSettings, QString* pError) const {
  const GuiSettings s = Settings();
  RecordSettings out;
  if (const QString problem = FolderProblem(s.folder); !problem.isEmpty()) {
    *pError = problem;
    return false;
  }
  switch (s.target) {
    case TargetKind::Screen: out.target = RecordSettings::Target::Screen; break;
    // A monitor is recorded as a fixed rectangle of the screen, just like a dragged area; only the
    // message for a missing choice differs.
    case TargetKind::Monitor:
    case TargetKind::Area: {
      RECT rc{0, 0, 0, 0};
      if (!CurrentArea(&rc)) {
        *pError = s.target == TargetKind::Monitor ? QStringLiteral("no monitor is chosen")
                                                   : QStringLiteral("no area is chosen: drag one first");
        return false;
      }
      out.target = RecordSettings::Target::Region;
      out.x = rc.left;
      out.y = rc.top;
      out.w = rc.right - rc.left;
      out.h = rc.bottom - rc.top;
      break;
    }
    case TargetKind::Window: {
      const int index = m_pWindowList->currentIndex();
      if (index < 0 || static_cast<size_t>(index) >= m_windows.size()) {
        *pError = QStringLiteral("no window is chosen: pick one from the list or click it");
        return false;
      }
      // A window is given by its id and not by its rectangle, unlike the monitor and area targets.
      out.hwnd = m_windows[static_cast<size_t>(index)].id;
      out.target = s.bAppOnly ? RecordSettings::Target::AppWindow : RecordSettings::Target::Window;
      break;
    }
  }
  out.fps = s.fps;
  out.bCursor = s.bCursor;
  const std::string mic = SoundServer::Choice(false, s.micSource.toStdString());
  const std::string desktop = SoundServer::Choice(true, s.desktopSource.toStdString());
  // With both boxes on, the two choices are joined by a plus sign, microphone first; with one on,
  // that choice stands alone; with neither, the word is "none".
  out.audio.choice = s.bMic && s.bDesktop ? mic + "+" + desktop : s.bMic ? mic : s.bDesktop ? desktop : "none";
  QString error;
  // The extension comes from the profile even when the advanced box names another codec; EncodeFor
  // below then refuses a codec that this container cannot hold. The time fields are filled with
  // the moment of this call, so a later call can give another name.
  const QString path = OutputPath(s.folder, s.pattern, QString::fromUtf8(FindProfile(s.profile).extension),
                                  std::time(nullptr), &error);
  if (path.isEmpty()) {
    *pError = error;
    return false;
  }
  // Qt's text becomes the bytes that the system's file functions expect; CheckReady turns them
  // back to show the name.
  out.output = QFile::encodeName(path).toStdString();
  EncodeOptions encode;
  std::string why;
  if (!EncodeFor(s, out.output, &encode, &why)) {
    *pError = QString::fromStdString(why);
    return false;
  }
  out.encode = encode.settings;
  *pSettings = std::move(out);
  return true;
}

// Gives the rectangle the current target covers now, for the preview and, with a monitor or an
// area, for the recording. False means there is nothing to show; *pArea may have been written even
// so.
bool MainWindow::CurrentArea(RECT* pArea) const {
  winlayer::DisplayBackend& screen = m_display.display->Inner();
  switch (static_cast<TargetKind>(m_pTargets->checkedId())) {
    case TargetKind::Screen: *pArea = screen.VirtualScreen(); return true;
    case TargetKind::Monitor: {
      const int index = m_pMonitorList->currentIndex();
      if (index < 0 || static_cast<size_t>(index) >= m_monitors.size()) return false;
      *pArea = m_monitors[static_cast<size_t>(index)].rect;
      return true;
    }
    // The window is asked for its rectangle at every call, so the preview follows one that moves
    // or changes size. A window that has closed since the last refresh gives false.
    case TargetKind::Window: {
      const int index = m_pWindowList->currentIndex();
      winlayer::WindowInfo info;
      if (index < 0 || static_cast<size_t>(index) >= m_windows.size() ||
          !screen.GetWindowInfo(m_windows[static_cast<size_t>(index)].id, info))
        return false;
      *pArea = info.rect;
      return true;
    }
    case TargetKind::Area:
      *pArea = m_area;
      return m_area.right > m_area.left && m_area.bottom > m_area.top;
  }
  // Reached when no target button is checked, since -1 matches none of the cases.
  return false;
}

// Brings the window list up to date while keeping the user's choice. m_windows and the list's
// entries must stay parallel, because the list's index is used to look into m_windows everywhere
// else.
void MainWindow::RefreshWindows() {
  // Remembered by id, since both the place in the list and the title may change.
  const winlayer::WindowId current =
      m_pWindowList->currentIndex() >= 0 && static_cast<size_t>(m_pWindowList->currentIndex()) < m_windows.size()
          ? m_windows[static_cast<size_t>(m_pWindowList->currentIndex())].id
          : 0;
  // The recorder's own windows are left out. internalWinId() is used because winId() would create
  // a native window for a widget that has none yet.
  std::vector<winlayer::WindowId> own;
  for (QWidget* pTop : QApplication::topLevelWidgets())
    if (pTop->isWindow() && pTop->internalWinId()) own.push_back(static_cast<winlayer::WindowId>(pTop->internalWinId()));
  std::vector<WindowEntry> windows = ListWindows(m_display.display->Inner(), own);
  // The timer calls this every two seconds, so an unchanged list is left as it is; a new title
  // alone counts as a change.
  bool bSame = windows.size() == m_windows.size();
  for (size_t i = 0; bSame && i < windows.size(); ++i)
    bSame = windows[i].id == m_windows[i].id && windows[i].title == m_windows[i].title;
  if (bSame) return;
  m_windows = std::move(windows);
  // Clearing and refilling would otherwise send index changes and run UpdateControls on a
  // half-filled list. It is called once below instead.
  const QSignalBlocker block(m_pWindowList);
  m_pWindowList->clear();
  int select = -1;
  for (size_t i = 0; i < m_windows.size(); ++i) {
    m_pWindowList->addItem(QString::fromStdString(WindowLabel(m_windows[i])));
    if (m_windows[i].id == current) select = static_cast<int>(i);
  }
  // The same window is chosen again at its new place: if it was entry 2 and the two before it
  // closed, it is now entry 0. If it is gone the first entry is taken, and an empty list gets -1.
  m_pWindowList->setCurrentIndex(select >= 0 ? select : m_windows.empty() ? -1 : 0);
  if (m_windows.empty()) m_pWindowList->setPlaceholderText(QStringLiteral("no windows"));
  UpdateControls();
}

void MainWindow::RefreshMonitors() {
  m_monitors = m_display.display->Inner().Monitors();
  // Has to be read before the list is cleared; afterwards the monitor is found again by name, or
  // the first one is taken.
  const QString current = m_pMonitorList->currentData().toString();
  const QSignalBlocker block(m_pMonitorList);
  m_pMonitorList->clear();
  for (const winlayer::MonitorInfo& m : m_monitors)
    m_pMonitorList->addItem(QString::fromStdString(MonitorLabel(m)), QString::fromStdString(m.name));
  m_pMonitorList->setCurrentIndex(std::max(0, m_pMonitorList->findData(current)));
}

// Runs from the timer and after a pointer choice. A hidden or minimised window skips the grab, as
// nobody would see the picture.
void MainWindow::UpdatePreview() {
  if (!isVisible() || isMinimized()) return;
  RECT area{0, 0, 0, 0};
  QImage image;
  if (CurrentArea(&area)) image = GrabPreview(m_display.display->Inner(), area, kPreviewSize);
  // The image is null both when there is no area and when the grab gave nothing, so the two cases
  // share one text.
  if (image.isNull()) {
    m_pPreview->setPixmap(QPixmap());
    m_pPreview->setText(QStringLiteral("nothing to show"));
  } else {
    m_pPreview->setPixmap(QPixmap::fromImage(image));
  }
}

// Opens a level reader for each ticked sound box and closes those that were open. It also brings
// the meters back after a recording, as StartOrStop closes them before it begins.
void MainWindow::OpenMeters() {
  // The old readers go first, so that a device is not held by two of the meters' streams at once.
  m_micLevel.reset();
  m_desktopLevel.reset();
  std::string error;
  if (m_pMic->isChecked()) {
    // A meter that cannot be opened leaves its reader empty; UpdateMeters then shows 0, and the
    // reason goes into the note.
    if (auto pSource = m_sound->OpenMeter(false, m_pMicList->currentData().toString().toStdString(), &error))
      m_micLevel = std::make_unique<LevelReader>(std::move(pSource));
  }
  if (m_pDesktop->isChecked()) {
    if (auto pSource = m_sound->OpenMeter(true, m_pDesktopList->currentData().toString().toStdString(), &error))
      m_desktopLevel = std::make_unique<LevelReader>(std::move(pSource));
  }
  // Without a sound server neither branch runs, which keeps the message that BuildUi put there.
  if (!error.empty() && m_sound->Ok()) {
    m_pSoundNote->setText(QStringLiteral("Level meter: %1").arg(QString::fromStdString(error)));
    m_pSoundNote->setVisible(true);
  } else if (m_sound->Ok()) {
    m_pSoundNote->setVisible(false);
  }
  UpdateControls();
}

void MainWindow::UpdateMeters() {
  // The fraction becomes a percentage and is cut, not rounded: 0.256 shows as 25. No reader shows
  // as 0.
  m_pMicMeter->setValue(m_micLevel ? static_cast<int>(m_micLevel->Read() * 100) : 0);
  m_pDesktopMeter->setValue(m_desktopLevel ? static_cast<int>(m_desktopLevel->Read() * 100) : 0);
}

// Fits every control to the controller's state and to the choices made. It works from the current
// values alone, so it may be called at any time and any number of times; a new control whose use
// depends on the state belongs here.
void MainWindow::UpdateControls() {
  const RecordController::State state = m_controller.CurrentState();
  const bool bIdle = state == RecordController::State::Idle;
  const TargetKind target = static_cast<TargetKind>(std::max(0, m_pTargets->checkedId()));
  // Everything that shapes a recording is locked unless idle, the countdown included. The casts
  // give the list's members one common type, which the braces need.
  for (QWidget* pWidget : {static_cast<QWidget*>(m_pScreen), static_cast<QWidget*>(m_pMonitor),
                           static_cast<QWidget*>(m_pWindow), static_cast<QWidget*>(m_pArea),
                           static_cast<QWidget*>(m_pClick), static_cast<QWidget*>(m_pDrag),
                           static_cast<QWidget*>(m_pRefresh), static_cast<QWidget*>(m_pProfile),
                           static_cast<QWidget*>(m_pFps), static_cast<QWidget*>(m_pAdvanced),
                           static_cast<QWidget*>(m_pFolder), static_cast<QWidget*>(m_pBrowse),
                           static_cast<QWidget*>(m_pPattern), static_cast<QWidget*>(m_pDelay)})
    pWidget->setEnabled(bIdle);
  // These need their own target as well, so they are set apart from the loop above.
  m_pMonitorList->setEnabled(bIdle && target == TargetKind::Monitor);
  m_pWindowList->setEnabled(bIdle && target == TargetKind::Window);
  m_pAppOnly->setEnabled(bIdle && target == TargetKind::Window);
  const bool bSound = m_sound->Ok() && bIdle;
  m_pMic->setEnabled(bSound);
  m_pDesktop->setEnabled(bSound);
  m_pMicList->setEnabled(bSound && m_pMic->isChecked());
  m_pDesktopList->setEnabled(bSound && m_pDesktop->isChecked());
  if (!m_sound->Ok()) {
    m_pMic->setToolTip(m_pSoundNote->text());
    m_pDesktop->setToolTip(m_pSoundNote->text());
  }
  if (m_area.right > m_area.left)
    m_pAreaText->setText(QStringLiteral("%1×%2 at %3,%4")
                             .arg(m_area.right - m_area.left)
                             .arg(m_area.bottom - m_area.top)
                             .arg(m_area.left)
                             .arg(m_area.top));

  // The advanced box offers what the chosen codec has.
  const QString codec = m_pCodec->currentData().toString().isEmpty()
                            ? QString::fromUtf8(FindProfile(m_pProfile->currentData().toString()).videoCodec)
                            : m_pCodec->currentData().toString();
  if (const media::VideoCodecInfo* pInfo = media::FindVideoCodec(codec.toStdString())) {
    // Kept over the rebuild, so a preset that the new codec also has stays chosen; otherwise the
    // encoder's default is taken.
    const QString preset = m_pPreset->currentData().toString();
    // The preset list's index change is connected to this very method, so refilling it unblocked
    // would call it again from within.
    const QSignalBlocker block(m_pPreset);
    m_pPreset->clear();
    m_pPreset->addItem(QStringLiteral("The encoder's default"), QString());
    for (std::string_view p : pInfo->presets) {
      const QString name = QString::fromUtf8(p.data(), static_cast<qsizetype>(p.size()));
      m_pPreset->addItem(name, name);
    }
    m_pPreset->setCurrentIndex(std::max(0, m_pPreset->findData(preset)));
    // A crf outside the new limits is moved to the nearest one by the spin box, and its
    // valueChanged signal then runs CheckReady.
    m_pCrf->setRange(pInfo->crfMin, pInfo->crfMax);
  }
  const int quality = m_pQuality->currentIndex();
  m_pCrf->setEnabled(quality == static_cast<int>(QualityMode::Crf));
  m_pBitrate->setEnabled(quality == static_cast<int>(QualityMode::Bitrate));

  const bool bRunning = state == RecordController::State::Recording || state == RecordController::State::Paused;
  m_pPause->setEnabled(bRunning);
  // setChecked does not send clicked, so showing the state does not toggle the pause again.
  m_pPause->setChecked(state == RecordController::State::Paused);
  // Stop also works during the countdown, when there is nothing yet to pause.
  m_pStop->setEnabled(!bIdle);
  // Comes last because it reads the preset and crf that were just settled.
  CheckReady();
  UpdateTray();
}

// Tries the settings exactly as a start would and shows the first problem next to the buttons, in
// Start's tool tip and in its description for screen readers. While the controller is busy nothing
// is tried and Start is simply off.
void MainWindow::CheckReady() {
  if (!m_controller.Busy()) {
    RecordSettings settings;
    QString why;
    const bool bReady = SessionSettings(&settings, &why);
    m_pStart->setEnabled(bReady);
    m_pReady->setText(bReady ? QString() : QStringLiteral("Cannot start: %1").arg(why));
    m_pReady->setVisible(!bReady);
    m_pStart->setToolTip(bReady ? QStringLiteral("Start recording (Ctrl+R)") : QStringLiteral("Cannot start: %1").arg(why));
    Name(m_pStart, "Start", bReady ? QStringLiteral("start recording (Ctrl+R)") : m_pReady->text());
    // When the settings are not ready there is no valid name, so the last one shown stays.
    if (bReady)
      m_pNextName->setText(QStringLiteral("Next: %1").arg(QFileInfo(QFile::decodeName(settings.output.c_str())).fileName()));
  } else {
    m_pStart->setEnabled(false);
    m_pReady->setVisible(false);
  }
  // Also called where there is no tray, so the action may be null.
  if (m_pTrayStart) m_pTrayStart->setEnabled(m_pStart->isEnabled());
}

// Lets the user click a window or drag an area with this window out of the way. It returns at
// once; the result comes later through PickDone, which shows the window again.
void MainWindow::Pick(bool bWindow) {
  // The thread stays joinable until PickDone joins it, so a second pick cannot start before the
  // first is done.
  if (m_picker.joinable()) return;
  hide();
  m_bPickCancelled = false;
  // A shared copy, so the display lives at least as long as the thread that uses it.
  std::shared_ptr<CountingDisplay> display = m_display.display;
  // The pointer grab waits for the user: off the GUI's thread.
  m_picker = std::thread([this, display, bWindow] {
    winlayer::PickHooks hooks;
    // Called from the picking side while the GUI thread may set the flag, in closeEvent or the
    // destructor, hence the atomic load.
    hooks.cancelled = [this] { return m_bPickCancelled.load(); };
    hooks.ready = [bWindow] {
      // The window is hidden at this moment, so the hint goes to the terminal.
      std::fprintf(stderr, "radidido-gui: %s (Esc cancels)\n",
                   bWindow ? "click the window to record" : "drag the area to record");
      std::fflush(stderr);
    };
    winlayer::WindowId id = 0;
    RECT rect{0, 0, 0, 0};
    // A click on the bare desktop gives the desktop's own window, which counts as no choice.
    const bool bOk = bWindow ? display->Inner().PickWindow(id, hooks) && id != display->Inner().DesktopWindow()
                             : display->Inner().PickRegion(rect, hooks);
    // Widgets may be touched only on the GUI thread, so the result is queued to it instead of
    // calling PickDone directly.
    QMetaObject::invokeMethod(this, [this, bWindow, bOk, id, rect] { PickDone(bWindow, bOk, id, rect); },
                              Qt::QueuedConnection);
  });
}

// Runs on the GUI thread when the pick is over, whether it gave a result or not, and brings the
// window back first in both cases.
void MainWindow::PickDone(bool bWindow, bool bOk, winlayer::WindowId id, RECT rect) {
  // The thread has already posted its result, so this waits only for its last steps. Joining also
  // makes m_picker free for the next pick.
  if (m_picker.joinable()) m_picker.join();
  show();
  raise();
  activateWindow();
  const QString backend = QString::fromUtf8(m_display.display->Inner().Name());
  if (!bOk) {
    m_pStatus->setText(bWindow ? QStringLiteral("No window was chosen") : QStringLiteral("No area was chosen"));
    if (backend != "x11") m_pStatus->setText(m_pStatus->text() + QStringLiteral(" (the %1 display offers no pointer choice)").arg(backend));
    return;
  }
  if (bWindow) {
    // The window clicked may have opened since the last refresh, so the list is renewed before its
    // id is looked up.
    RefreshWindows();
    for (size_t i = 0; i < m_windows.size(); ++i)
      if (m_windows[i].id == id) m_pWindowList->setCurrentIndex(static_cast<int>(i));
    m_pWindow->setChecked(true);
  } else {
    m_area = rect;
    m_pArea->setChecked(true);
  }
  m_pStatus->setText(QStringLiteral("Ready"));
  // Needed even though checking a button updates the controls: when Area was already chosen
  // nothing toggles, and the new size would not be shown.
  UpdateControls();
  UpdatePreview();
}

// One slot for the button, Ctrl+R, the global key and the tray. Busy covers the countdown too, so
// a second press then calls the start off.
void MainWindow::StartOrStop() {
  if (m_controller.Busy()) {
    m_controller.Stop();
    return;
  }
  RecordSettings settings;
  QString why;
  // Built anew here, so the file name carries the time of this press. The shortcut works even
  // while the button is disabled, so the reason has to be reported here as well.
  if (!SessionSettings(&settings, &why)) {
    m_pStatus->setText(QStringLiteral("Cannot start: %1").arg(why));
    return;
  }
  // Stored before the attempt, so the choices are remembered even if the recording fails to begin.
  Save();
  // The recording gets a display of its own from the opener, while m_display goes on serving the
  // preview and the lists.
  OpenedDisplay display;
  std::string error;
  if (!m_opener(&display, &error)) {
    QMessageBox::warning(this, QStringLiteral("Cannot record"), QString::fromStdString(error));
    return;
  }
  m_pEnd->setVisible(false);
  // The meters rest while recording: a second stream on a source can starve
  // the recording's own of sound.
  m_micLevel.reset();
  m_desktopLevel.reset();
  if (!m_controller.Begin(settings, display, m_pDelay->value(), &why)) {
    QMessageBox::warning(this, QStringLiteral("Cannot record"), why);
    m_pStatus->setText(QStringLiteral("Cannot start: %1").arg(why));
    // The meters were closed above for a recording that did not begin, so they are opened again
    // here.
    OpenMeters();
  }
}

// Follows the controller into each new state: the status line, the terminal, the window's
// visibility, the icon and then the controls. m_lastState still holds the state before during the
// switch, which tells a resume from a start.
void MainWindow::OnStateChanged(RecordController::State state) {
  using State = RecordController::State;
  switch (state) {
    case State::CountingDown: m_pStatus->setText(QStringLiteral("Starting…")); break;
    case State::Recording:
      // Progress follows within half a second; until then the state alone.
      m_pStatus->setText(QStringLiteral("Recording"));
      // A terminal that started the program follows along.
      if (m_lastState == State::Paused)
        std::fprintf(stderr, "radidido-gui: resumed\n");
      else
        std::fprintf(stderr, "radidido-gui: recording %s\n", QFile::encodeName(m_controller.OutputPath()).constData());
      std::fflush(stderr);
      // Hidden once, at the start: a window shown again while paused stays.
      if (m_pHide->isChecked() && isVisible() && m_lastState != State::Paused) {
        // Without a tray icon there would be nothing to bring a hidden window back with, so it is
        // only minimised.
        if (m_pTray) hide();
        else showMinimized();
      }
      break;
    case State::Paused:
      m_pStatus->setText(QStringLiteral("Paused"));
      std::fprintf(stderr, "radidido-gui: paused\n");
      std::fflush(stderr);
      break;
    case State::Idle:
      // Both "Starting…" and "Starting in 3 s…" begin this way. The text is still there only if no
      // recording followed the countdown, so it tells a cancelled start from a finished recording.
      if (m_pStatus->text().startsWith("Starting")) m_pStatus->setText(QStringLiteral("Countdown cancelled"));
      OpenMeters();
      break;
  }
  // Must come after the switch, which compares with the earlier state.
  m_lastState = state;
  setWindowIcon(StateIcon(state));
  UpdateControls();
}

void MainWindow::OnProgress(const ProgressState& p) {
  // The three texts are put in by one call, so a percent sign within one of them is not taken for
  // a place to fill.
  const QString text = QStringLiteral("%1  %2  %3  %4 dropped")
                           .arg(p.bPaused ? QStringLiteral("Paused") : QStringLiteral("Recording"),
                                ClockText(static_cast<double>(p.recordSeconds)), SizeText(p.fileBytes))
                           .arg(p.Drops());
  m_pStatus->setText(text);
  if (m_pTray) m_pTray->setToolTip(QStringLiteral("RADidido: ") + text);
}

// Shows how a recording ended, in the window and on the terminal. A failure and a kept file can
// come together: a recording that broke off may still have left a file, so bRecorded and failure
// are looked at separately.
void MainWindow::OnEnded(const RecordingEnd& end) {
  OpenMeters();
  // Read later by the Open folder and Play buttons.
  m_lastFile = end.path;
  const QString name = QFileInfo(end.path).fileName();
  if (end.bRecorded) {
    m_pEndText->setText(QStringLiteral("Recorded %1: %2, %3").arg(name, ClockText(end.seconds), SizeText(end.bytes)));
    m_pEndText->setToolTip(end.path);
    m_pStatus->setText(QStringLiteral("Finished"));
    std::fprintf(stderr, "radidido-gui: recorded %s: %.1f s, %s\n", QFile::encodeName(end.path).constData(), end.seconds,
                 FormatSize(end.bytes).c_str());
  } else {
    m_pEndText->setText(QStringLiteral("Nothing was recorded."));
    m_pStatus->setText(QStringLiteral("Not recorded"));
  }
  m_pOpenFolder->setEnabled(end.bRecorded);
  m_pPlay->setEnabled(end.bRecorded);
  m_pEnd->setVisible(true);
  // The window may have been hidden when the recording started; it comes back to show the result,
  // unless the program is on its way out.
  if (!isVisible() && !m_bQuitting) showNormal();
  if (!end.failure.isEmpty()) {
    std::fprintf(stderr, "radidido-gui: %s\n", end.failure.toUtf8().constData());
    const QString kept = end.bRecorded ? QStringLiteral("\n\nThe file was kept: %1").arg(end.path)
                                       : QStringLiteral("\n\nNo file was kept.");
    // Waits for the user, so it is left out when quitting; the terminal has the reason in any
    // case.
    if (!m_bQuitting) QMessageBox::warning(this, QStringLiteral("The recording ended"), end.failure + kept);
  }
  std::fflush(stderr);
}

// Takes or releases the global keys as the box is toggled. If they cannot be taken, the box goes
// back to off with the reason below it, so it does not claim shortcuts that are not there.
void MainWindow::SetGlobalShortcuts(bool bOn) {
  if (!bOn) {
    m_keys.Release();
    m_pGlobalNote->setVisible(false);
    return;
  }
  QString why;
  if (!m_keys.Grab(&why)) {
    m_pGlobalNote->setText(why);
    m_pGlobalNote->setVisible(true);
    // Unticking the box unblocked would call this method again with false, which would hide the
    // note that was just shown.
    const QSignalBlocker block(m_pGlobal);
    m_pGlobal->setChecked(false);
    return;
  }
  m_pGlobalNote->setVisible(false);
}

// Shows only the menu entries that fit the state: Start when idle, Stop alone during the
// countdown, and Pause or Resume with Stop while a recording runs.
void MainWindow::UpdateTray() {
  if (!m_pTray) return;
  using State = RecordController::State;
  const State state = m_controller.CurrentState();
  m_pTray->setIcon(StateIcon(state));
  m_pTrayStart->setVisible(state == State::Idle);
  m_pTrayPause->setVisible(state == State::Recording || state == State::Paused);
  m_pTrayPause->setText(state == State::Paused ? QStringLiteral("Resume") : QStringLiteral("Pause"));
  m_pTrayStop->setVisible(state != State::Idle);
  // OnProgress writes the tool tip during a recording, so the plain one is put back only when
  // idle.
  if (state == State::Idle) m_pTray->setToolTip(QStringLiteral("RADidido recorder"));
}

// Called before each start and on closing, so changes are kept without a button of their own.
void MainWindow::Save() {
  SaveSettings(Settings(), *m_store);
}

// Asks before closing while the controller is busy, with three ways out: stop and close, hide and
// go on recording, or stay as it was. The last two ignore the event, so neither the save nor the
// closed signal is reached.
void MainWindow::closeEvent(QCloseEvent* pEvent) {
  if (m_controller.Busy() && !m_bQuitting) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("A recording is running"),
                    QStringLiteral("Stop the recording and finish the file?"), QMessageBox::NoButton, this);
    QPushButton* pStop = box.addButton(QStringLiteral("Stop and finish the file"), QMessageBox::AcceptRole);
    // Offered only with a tray icon, as the hidden window is reached again from there.
    QPushButton* pKeep = m_pTray ? box.addButton(QStringLiteral("Keep recording in the tray"), QMessageBox::RejectRole)
                                 : nullptr;
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(pStop);
    Name(&box, QStringLiteral("A recording is running"));
    box.exec();
    // pKeep is null without a tray, and clickedButton() may be null as well; the second test keeps
    // those two from matching and hiding the window.
    if (box.clickedButton() == pKeep && pKeep) {
      hide();
      pEvent->ignore();
      return;
    }
    // Cancel and dismissing the box with Escape both end here, and nothing changes.
    if (box.clickedButton() != pStop) {
      pEvent->ignore();
      return;
    }
    // Stopping finishes the file before the program ends; its end is only reported.
    m_bQuitting = true;
    m_controller.Stop();
  }
  Save();
  // A pick still waiting for the user is told to give up, so that the destructor's join can come
  // to an end.
  m_bPickCancelled = true;
  pEvent->accept();
  // Sent after the event is accepted and the settings are stored, so a listener can rely on both.
  Q_EMIT closed();
}

}  // namespace host::gui
