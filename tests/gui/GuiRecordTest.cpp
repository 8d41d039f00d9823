// The recording as the window drives it, through the real session, module and
// stream maker on the layer's virtual desktop: start, pause, resume and stop
// with the file read back by ffprobe; the countdown and its cancel; a followed
// window that closes; a start that is refused.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <sstream>

#include "host/gui/RecordController.h"
#include "winlayer/display_control.h"
#include "ChildProcess.h"
#include "GuiTestMain.h"

using namespace host::gui;
using State = RecordController::State;

namespace {

// Asks ffprobe for the duration of the stream picked by `stream` ("v" or "a") and reads back the
// bare number it prints. Its error output is thrown away, so a failed probe shows up only in the
// value returned.
double StreamSeconds(const QString& path, const char* stream) {
  std::istringstream in(testsupport::Shell(std::string("ffprobe -v error -select_streams ") + stream +
                                           " -show_entries stream=duration -of csv=p=0 '" + path.toStdString() +
                                           "' 2>/dev/null"));
  // With no output the extraction stores nothing and -1 remains; text that is not a number stores
  // 0. Both values fail the duration checks made on a video stream below.
  double seconds = -1;
  in >> seconds;
  return seconds;
}

}  // namespace

// The tests share just the temporary directory, so each recording needs a file name of its own.
// Controllers and virtual desktops are made afresh inside the tests.
class ControllerTest : public QObject {
  Q_OBJECT
 private:
  QTemporaryDir m_dir;

  // Opens a new virtual desktop on each call. A failure to open is logged and the display is
  // returned as it stands, so look for this warning first when a later Begin fails.
  host::OpenedDisplay Display() {
    host::DisplayChoice choice;
    choice.name = "virtual";
    choice.virtualScreen = "320x240x32";
    host::OpenedDisplay display;
    std::string error;
    if (!host::OpenSessionDisplay(choice, {}, 10, &display, &error)) qWarning("%s", error.c_str());
    return display;
  }
  // At 10 frames a second one frame lasts 0.1 s, which is the scale of the tolerances below. The
  // "tone" source gives the file the audio stream that startPauseResumeStop measures.
  host::RecordSettings Settings(const QString& name) {
    host::RecordSettings s;
    s.output = m_dir.filePath(name).toStdString();
    s.fps = 10;
    s.audio.choice = "tone";
    return s;
  }
  // Removes the first signal from the spy as it reads it, so check the count before calling this.
  // The spy must not be empty: callers count or wait first.
  static RecordingEnd Ended(QSignalSpy& spy) { return spy.takeFirst().at(0).value<RecordingEnd>(); }

 private Q_SLOTS:
  void startPauseResumeStop() {
    RecordController controller;
    // The spies are connected before Begin, because the change to Recording is part of the
    // expected list and has already happened when Begin returns.
    QSignalSpy states(&controller, &RecordController::stateChanged);
    QSignalSpy progress(&controller, &RecordController::progressed);
    QSignalSpy ended(&controller, &RecordController::ended);
    QString error;
    QVERIFY2(controller.Begin(Settings("paused.mp4"), Display(), 0, &error), qPrintable(error));
    QCOMPARE(controller.CurrentState(), State::Recording);
    QTest::qWait(1500);
    controller.TogglePause();
    QCOMPARE(controller.CurrentState(), State::Paused);
    // The wait runs the event loop, so progress reports made after the pause can arrive. The last
    // one must then carry the paused state.
    QTest::qWait(1000);
    QVERIFY(!progress.isEmpty());
    QVERIFY(progress.last().at(0).value<host::ProgressState>().bPaused);
    QVERIFY(progress.last().at(0).value<host::ProgressState>().fileBytes > 0);
    controller.TogglePause();
    QTest::qWait(1000);
    controller.Stop();
    // Stop is expected to finish the file before it returns: the state and the ended signal are
    // checked at once, with no event loop in between.
    QCOMPARE(controller.CurrentState(), State::Idle);
    QCOMPARE(ended.count(), 1);
    const RecordingEnd end = Ended(ended);
    QVERIFY2(end.bRecorded, qPrintable(end.failure));
    QVERIFY2(end.failure.isEmpty(), qPrintable(end.failure));
    QCOMPARE(end.path, m_dir.filePath("paused.mp4"));
    QCOMPARE(end.bytes, static_cast<uint64_t>(QFileInfo(end.path).size()));
    // 2.5 s recorded: the paused second is not in the file.
    const double video = StreamSeconds(end.path, "v"), audio = StreamSeconds(end.path, "a");
    // 1.5 s before the pause and 1 s after it make 2.5 s, so 2.1 to 2.9 passes. Had the pause been
    // recorded, the length would be near 3.5 s.
    QVERIFY2(std::abs(video - 2.5) < 0.4, qPrintable(QString::number(video)));
    QVERIFY2(std::abs(audio - video) < 0.3, qPrintable(QString::number(audio)));
    // The length reported by the controller has to agree with the file, not with the time that
    // passed on the clock.
    QVERIFY2(std::abs(end.seconds - video) < 0.3, qPrintable(QString::number(end.seconds)));
    QList<State> seen;
    for (const QList<QVariant>& s : states) seen << s.at(0).value<State>();
    // Comparing the whole list also catches a state that is signalled twice or in the wrong order.
    QCOMPARE(seen, (QList<State>{State::Recording, State::Paused, State::Recording, State::Idle}));
  }

  void theCountdownCountsAndCanBeCancelled() {
    RecordController controller;
    QSignalSpy ticks(&controller, &RecordController::countdownTick);
    QSignalSpy ended(&controller, &RecordController::ended);
    QString error;
    QVERIFY2(controller.Begin(Settings("cancelled.mp4"), Display(), 3, &error), qPrintable(error));
    QCOMPARE(controller.CurrentState(), State::CountingDown);
    // The ticks carry the seconds left, 3 and then 2. The count is polled, so the test goes on as
    // soon as the second tick arrives and cancels while the countdown still runs.
    QTRY_COMPARE_WITH_TIMEOUT(ticks.count(), 2, 2500);
    QCOMPARE(ticks.at(0).at(0).toInt(), 3);
    QCOMPARE(ticks.at(1).at(0).toInt(), 2);
    controller.Stop();
    QCOMPARE(controller.CurrentState(), State::Idle);
    // A cancelled countdown never became a recording, so it reports no end and leaves no file. The
    // count of 1 further down relies on this, as the same spy is used for both runs.
    QCOMPARE(ended.count(), 0);
    QVERIFY(!QFile::exists(m_dir.filePath("cancelled.mp4")));
    // Run out, it starts.
    QVERIFY2(controller.Begin(Settings("counted.mp4"), Display(), 1, &error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(controller.CurrentState(), State::Recording, 2500);
    QTest::qWait(500);
    controller.Stop();
    QCOMPARE(ended.count(), 1);
    QVERIFY(Ended(ended).bRecorded);
  }

  void aClosedWindowEndsTheRecordingAndKeepsTheFile() {
    host::OpenedDisplay display = Display();
    winlayer::VirtualWindow editor;
    editor.rect = {20, 20, 220, 180};
    editor.title = u"editor";
    // The window must exist before Begin, since the settings name it by its handle. The test keeps
    // `display` so that it can later destroy the window on the desktop being recorded.
    const HWND hwnd = display.desktop->CreateWindow(editor);
    host::RecordSettings settings = Settings("closed.mp4");
    settings.target = host::RecordSettings::Target::Window;
    // The settings hold the handle as 32 bits, so the pointer-sized HWND goes through uintptr_t
    // before it is narrowed.
    settings.hwnd = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hwnd));
    RecordController controller;
    QSignalSpy ended(&controller, &RecordController::ended);
    QString error;
    QVERIFY2(controller.Begin(settings, display, 0, &error), qPrintable(error));
    QTest::qWait(1000);
    display.desktop->DestroyWindow(hwnd);
    // The spy waits for a signal that arrives after this call. The end is thus expected from the
    // event loop, not from inside DestroyWindow.
    QVERIFY(ended.wait(5000));
    QCOMPARE(controller.CurrentState(), State::Idle);
    const RecordingEnd end = Ended(ended);
    // This end carries both a reason and a recording: `failure` says why it stopped, while
    // `bRecorded` says that the file is kept.
    QVERIFY2(end.failure.contains("was closed"), qPrintable(end.failure));
    QVERIFY(end.bRecorded);
    QVERIFY(StreamSeconds(end.path, "v") > 0.7);
  }

  void aStartThatCannotBeGivesOneLineAndStartsNothing() {
    RecordController controller;
    QSignalSpy states(&controller, &RecordController::stateChanged);
    QString error;
    // The folder "missing" is not there, and Begin is expected to refuse rather than create it.
    host::RecordSettings settings = Settings("missing/out.mp4");
    QVERIFY(!controller.Begin(settings, Display(), 0, &error));
    QVERIFY2(!error.isEmpty() && !error.contains('\n'), qPrintable(error));
    QCOMPARE(states.count(), 0);
    settings = Settings("window.mp4");
    settings.target = host::RecordSettings::Target::Window;
    // The test creates no window on this desktop, so the handle names nothing. The refusal has to
    // come before the output file is opened, as the check for the file shows.
    settings.hwnd = 0x7777;
    QVERIFY(!controller.Begin(settings, Display(), 0, &error));
    QVERIFY2(error.contains("no window"), qPrintable(error));
    QVERIFY(!QFile::exists(m_dir.filePath("window.mp4")));
    // One at a time.
    QVERIFY2(controller.Begin(Settings("one.mp4"), Display(), 0, &error), qPrintable(error));
    // The first recording is still running here. The refused second one must not leave a file of
    // its own behind.
    QVERIFY(!controller.Begin(Settings("two.mp4"), Display(), 0, &error));
    QVERIFY2(error.contains("already"), qPrintable(error));
    controller.Stop();
    QVERIFY(!QFile::exists(m_dir.filePath("two.mp4")));
  }
};

// The test object is built before RunGuiTests makes the QApplication, so its members must not need
// one. RunGuiTests takes ownership and deletes it.
int main(int argc, char** argv) { return RunGuiTests(argc, argv, {new ControllerTest}); }

#include "GuiRecordTest.moc"
