// The graphical recorder's window with QTest, on Qt's offscreen platform
// over the layer's virtual desktop: every control named and lettered, the
// window list, why Start cannot start, no sound server, a recording whose
// window closes shown in a dialog with the file kept.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QFileInfo>
#include <QApplication>

#include "host/gui/MainWindow.h"
#include "host/gui/Mnemonics.h"
#include "winlayer/display_control.h"
#include "GuiTestMain.h"

using namespace host::gui;

// The tests share one virtual desktop, opened by initTestCase, and one home folder. Windows
// created there stay for the later tests, while each test builds its own MainWindow from its own
// settings.
class WindowTest : public QObject {
  Q_OBJECT
 private:
  host::OpenedDisplay m_display;
  QTemporaryDir m_home;

  // Writes the settings to an ini file and hands that store to the window, so a test sets up the
  // controls through saved settings. The file is the same for each window and is cleared first, so
  // nothing carries over from an earlier test. The opener captures `this`, so the window must not
  // outlive the test object.
  std::unique_ptr<MainWindow> MakeWindow(const GuiSettings& settings) {
    auto store = std::make_unique<QSettings>(m_home.filePath("gui.conf"), QSettings::IniFormat);
    store->clear();
    SaveSettings(settings, *store);
    // Recordings see the same virtual desktop, through a display that counts their frames.
    auto opener = [this](host::OpenedDisplay* pDisplay, std::string*) {
      // Sharing the desktop is what lets a test destroy a window through m_display and have the
      // running recording notice. The display around it is new for each opening and is made the
      // current backend.
      pDisplay->desktop = m_display.desktop;
      pDisplay->display = std::make_shared<host::CountingDisplay>(m_display.desktop);
      winlayer::SetDisplayBackend(pDisplay->display);
      return true;
    };
    return std::make_unique<MainWindow>(m_display, std::move(store), opener);
  }
  // Finds a control by its accessible name, the same text that assistive tools read, and returns
  // the first match or null. Renaming a control therefore means changing the tests too.
  template <typename T>
  static T* Named(QWidget* pWindow, const QString& name) {
    for (T* p : pWindow->findChildren<T*>())
      if (p->accessibleName() == name) return p;
    return nullptr;
  }

 private Q_SLOTS:
  // QTest runs this once, before the other slots, so what it sets up holds for the whole class.
  void initTestCase() {
    // Must be set before a window looks for a sound server. The path does not exist, so no server
    // is found, and the last test looks for this same path in the tooltips.
    qputenv("PULSE_SERVER", "unix:/nonexistent/pulse/native");
    std::string error;
    host::DisplayChoice choice;
    choice.name = "virtual";
    choice.virtualScreen = "1280x720x32";
    QVERIFY2(host::OpenRecordDisplay(choice, &m_display, &error), error.c_str());
    winlayer::VirtualWindow editor;
    editor.rect = {100, 100, 500, 400};
    editor.title = u"notes.txt - Editor";
    editor.className = u"Editor";
    editor.processId = 4242;
    m_display.desktop->CreateWindow(editor);
    // Copied from the visible window so that title and visibility are the only differences: if it
    // is absent from the list, visibility is the reason.
    winlayer::VirtualWindow hidden = editor;
    hidden.title = u"hidden";
    hidden.visible = false;
    m_display.desktop->CreateWindow(hidden);
  }

  void everyControlHasANameAndItsOwnLetter() {
    GuiSettings s;
    s.folder = m_home.path();
    auto window = MakeWindow(s);
    window->show();
    QSet<QChar> letters;
    int lettered = 0;
    for (QWidget* pWidget : window->findChildren<QWidget*>()) {
      // A name is required of widgets that can take the focus and are shown in this window. The
      // other conditions leave out parts that Qt builds inside its own controls, such as a combo
      // box's popup, scroll bars, and the line edit within a spin box.
      if (pWidget->focusPolicy() != Qt::NoFocus && !pWidget->inherits("QComboBoxPrivateContainer") &&
          pWidget->window() == window.get() && pWidget->isVisibleTo(window.get()) &&
          !pWidget->inherits("QAbstractItemView") && !pWidget->inherits("QScrollBar") &&
          pWidget->parentWidget() && !pWidget->parentWidget()->inherits("QAbstractSpinBox") &&
          !pWidget->parentWidget()->inherits("QComboBox"))
        QVERIFY2(!pWidget->accessibleName().isEmpty(), pWidget->metaObject()->className());
      // Letters are collected from all child widgets, also those exempt from the name check above,
      // because two controls with the same Alt letter would clash wherever they sit.
      const QChar letter = MnemonicOf(pWidget);
      if (letter.isNull()) continue;
      ++lettered;
      QVERIFY2(!letters.contains(letter), qPrintable(QString("Alt+%1 twice").arg(letter)));
      letters.insert(letter);
    }
    // Start, pause and stop come first.
    for (const char* name : {"Start", "Pause", "Stop"}) {
      // Without this flag a missing button would pass unnoticed, since the loop would simply match
      // nothing.
      bool bFound = false;
      for (QPushButton* p : window->findChildren<QPushButton*>())
        if (p->accessibleName() == name) {
          bFound = true;
          QVERIFY2(!MnemonicOf(p).isNull(), name);
        }
      QVERIFY2(bFound, name);
    }
    // Guards the uniqueness check: if MnemonicOf found no letters at all, there would be no
    // duplicates and the loop above would prove nothing.
    QVERIFY(lettered > 20);
  }

  void theWindowListShowsTitlesAndApplications() {
    GuiSettings s;
    s.folder = m_home.path();
    s.target = TargetKind::Window;
    // Together with the Window target this must come out as Target::AppWindow in the session
    // settings.
    s.bAppOnly = true;
    s.fps = 60;
    s.bCursor = false;
    auto window = MakeWindow(s);
    QComboBox* pList = nullptr;
    for (QComboBox* p : window->findChildren<QComboBox*>())
      if (p->accessibleName() == "Window list") pList = p;
    QVERIFY(pList);
    QStringList items;
    for (int i = 0; i < pList->count(); ++i) items << pList->itemText(i);
    // An entry is the title, a dash and then "Editor", which is the class name given in
    // initTestCase. Checking that it is present also keeps the indexOf below from returning -1.
    QVERIFY2(items.contains(QString::fromUtf8("notes.txt - Editor \u2014 Editor")), qPrintable(items.join("|")));
    QVERIFY2(!items.join("|").contains("hidden"), qPrintable(items.join("|")));
    pList->setCurrentIndex(static_cast<int>(items.indexOf(QString::fromUtf8("notes.txt - Editor \u2014 Editor"))));
    host::RecordSettings settings;
    QString why;
    // Turns the state of the controls into the settings that a recording takes, or returns false
    // with the reason in `why`.
    QVERIFY2(window->SessionSettings(&settings, &why), qPrintable(why));
    QCOMPARE(static_cast<int>(settings.target), static_cast<int>(host::RecordSettings::Target::AppWindow));
    winlayer::WindowInfo info;
    // Looks the chosen handle up on the desktop, which proves that the selected row leads to the
    // right window and not merely to some window.
    QVERIFY(m_display.display->Inner().GetWindowInfo(settings.hwnd, info));
    QCOMPARE(info.title, std::u16string(u"notes.txt - Editor"));
    QCOMPARE(settings.audio.choice, std::string("none"));
    QCOMPARE(settings.fps, 60);
    QCOMPARE(settings.bCursor, false);
    // The middle part of the default file name is left unchecked; just the folder, the prefix and
    // the extension are fixed.
    QVERIFY(QString::fromStdString(settings.output).startsWith(m_home.path() + "/recording-"));
    QVERIFY(QString::fromStdString(settings.output).endsWith(".mp4"));
  }

  void startSaysWhyBeforeAnythingStarts() {
    // Each of the first three rows spoils one thing in the valid last row: the folder, the target
    // or the file name. An empty `why` means that Start must be enabled.
    struct Case {
      QString folder;
      TargetKind target;
      QString pattern;
      const char* why;
    } cases[] = {
        {m_home.filePath("missing"), TargetKind::Screen, "rec", "the folder"},
        {m_home.path(), TargetKind::Area, "rec", "no area is chosen"},
        {m_home.path(), TargetKind::Screen, "a/b", "must not contain '/'"},
        {m_home.path(), TargetKind::Screen, "rec", ""},
    };
    for (const Case& c : cases) {
      GuiSettings s;
      s.folder = c.folder;
      s.target = c.target;
      s.pattern = c.pattern;
      auto window = MakeWindow(s);
      QPushButton* pStart = nullptr;
      QLabel* pReady = nullptr;
      for (QPushButton* p : window->findChildren<QPushButton*>())
        if (p->accessibleName() == "Start") pStart = p;
      for (QLabel* p : window->findChildren<QLabel*>())
        if (p->accessibleName() == "Why the recording cannot start") pReady = p;
      QVERIFY(pStart && pReady);
      // `*c.why == 0` is true for the empty string, so the button is expected to be enabled in the
      // last row and disabled in the others.
      QCOMPARE(pStart->isEnabled(), *c.why == 0);
      if (*c.why) {
        QVERIFY2(pReady->text().contains(c.why), qPrintable(pReady->text()));
        // The reason is shown twice, in the label and as the tooltip of the disabled button, and
        // both must contain it.
        QVERIFY2(pStart->toolTip().contains(c.why), qPrintable(pStart->toolTip()));
      }
    }
  }

  void aWindowThatClosesIsShownWithTheFileKept() {
    winlayer::VirtualWindow doomed;
    doomed.rect = {600, 300, 900, 500};
    doomed.title = u"doomed";
    // Created before MakeWindow, because the saved setting names the window by title and the new
    // MainWindow has to find it.
    const HWND hwnd = m_display.desktop->CreateWindow(doomed);
    GuiSettings s;
    s.folder = m_home.path();
    s.pattern = "lost";
    s.target = TargetKind::Window;
    s.windowTitle = "doomed";
    auto window = MakeWindow(s);
    window->show();
    QString shown;
    // The dialog runs its own loop: a timer reads it and answers it.
    QTimer answer;
    connect(&answer, &QTimer::timeout, [&] {
      // Most ticks find no dialog open and do nothing. When there is one, its text is saved before
      // accept() closes it and lets the dialog's loop return.
      if (auto* pBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        shown = pBox->text();
        pBox->accept();
      }
    });
    answer.start(50);
    Named<QPushButton>(window.get(), "Start")->click();
    // Polled rather than checked once, so the start may take some turns of the event loop.
    QTRY_COMPARE_WITH_TIMEOUT(window->Controller().CurrentState(), RecordController::State::Recording, 5000);
    // Leaves time for some frames to be written, so that there is a file worth keeping when the
    // window goes.
    QTest::qWait(800);
    m_display.desktop->DestroyWindow(hwnd);
    QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), 5000);
    QVERIFY2(shown.contains("was closed"), qPrintable(shown));
    // The pattern "lost" holds nothing to fill in, so the file name is the pattern with the
    // extension added.
    const QString file = m_home.filePath("lost.mp4");
    QVERIFY2(shown.contains("The file was kept: " + file), qPrintable(shown));
    QVERIFY(QFileInfo(file).size() > 0);
    QVERIFY2(Named<QLabel>(window.get(), "Last recording")->text().startsWith("Recorded lost.mp4: "),
             qPrintable(Named<QLabel>(window.get(), "Last recording")->text()));
    QVERIFY(Named<QPushButton>(window.get(), "Play the recording")->isEnabled());
  }

  void closingWhileRecordingAsksAndFinishesTheFile() {
    GuiSettings s;
    s.folder = m_home.path();
    s.pattern = "closed";
    auto window = MakeWindow(s);
    window->show();
    QStringList answers;
    QString question;
    QTimer answer;
    // First Cancel (the recording goes on), then Stop.
    connect(&answer, &QTimer::timeout, [&] {
      auto* pBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!pBox) return;
      question = pBox->text();
      QStringList buttons;
      // Button texts carry '&' before their Alt letter. It is removed here and in the comparison
      // below, so the expected texts stay the same when a letter moves.
      for (QAbstractButton* pButton : pBox->buttons()) buttons << pButton->text().remove('&');
      answers << buttons.join("|");
      // The answer was appended just above, so the size is 1 at the first question and 2 at the
      // second: Cancel first, then Stop.
      const QString wanted = answers.size() == 1 ? "Cancel" : "Stop and finish the file";
      for (QAbstractButton* pButton : pBox->buttons())
        if (pButton->text().remove('&') == wanted) pButton->click();
    });
    answer.start(50);
    Named<QPushButton>(window.get(), "Start")->click();
    QTRY_COMPARE_WITH_TIMEOUT(window->Controller().CurrentState(), RecordController::State::Recording, 5000);
    QTest::qWait(600);
    // close() returns after the question has been answered, since the dialog runs inside it and
    // the timer clicks the button. False means that the window refused to close.
    QVERIFY(!window->close());
    QCOMPARE(window->Controller().CurrentState(), RecordController::State::Recording);
    QVERIFY(window->isVisible());
    QTest::qWait(400);
    QVERIFY(window->close());
    // Checked with no wait: the second close() must have finished the recording before it
    // returned.
    QCOMPARE(window->Controller().CurrentState(), RecordController::State::Idle);
    QCOMPARE(question, QString("Stop the recording and finish the file?"));
    // Exactly one question for each close(); a further dialog would have added an entry.
    QCOMPARE(answers.size(), 2);
    // No tray here: keeping it running in the tray is not offered.
    QVERIFY2(!answers[0].contains("tray"), qPrintable(answers[0]));
    const QString file = m_home.filePath("closed.mp4");
    QVERIFY(QFileInfo(file).size() > 0);
  }

  void withoutASoundServerTheSwitchesAreOffAndSayWhy() {
    GuiSettings s;
    s.folder = m_home.path();
    // Both switches are saved as on, so finding them off shows that the missing server overrides
    // the settings.
    s.bMic = true;
    s.bDesktop = true;
    auto window = MakeWindow(s);
    for (QCheckBox* p : window->findChildren<QCheckBox*>())
      if (p->accessibleName() == "Microphone" || p->accessibleName() == "Desktop sound") {
        QVERIFY(!p->isEnabled());
        QVERIFY(!p->isChecked());
        QVERIFY2(p->toolTip().contains("/nonexistent/pulse/native"), qPrintable(p->toolTip()));
      }
    host::RecordSettings settings;
    QString why;
    // Missing sound is no reason to refuse: the settings are still valid, with "none" as the audio
    // source.
    QVERIFY2(window->SessionSettings(&settings, &why), qPrintable(why));
    QCOMPARE(settings.audio.choice, std::string("none"));
  }
};

int main(int argc, char** argv) { return RunGuiTests(argc, argv, {new WindowTest}); }

#include "GuiWindowTest.moc"
