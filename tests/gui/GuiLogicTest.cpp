// The graphical recorder's logic with QTest: settings kept between runs,
// profiles turned into encode options, output names and folders, sound levels
// from a real PulseAudio server, global keys on a private Xvfb.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "host/gui/GlobalKeys.h"
#include "host/gui/GuiProfiles.h"
#include "host/gui/GuiSettings.h"
#include "host/gui/OutputPlan.h"
#include "host/gui/SoundLevels.h"
#include "GuiTestMain.h"
// After the host's headers and GoogleTest's: Xlib's macros (None) would break them.
#include "ChildProcess.h"
#include "PulseServer.h"
#include "XvfbServer.h"

using namespace host::gui;

namespace {

// Runs the recorder's settings, naming, encoding, meter and key code directly, without its main
// window. Each suite is a QObject whose private slots QTest calls one after another, and main
// hands the suites to RunGuiTests. Tests that write files use a temporary folder of their own, but
// the process environment is shared, so variables such as DISPLAY are set before the code that
// depends on them runs. This function supplies settings for the round trips: a field left at its
// default here would compare equal even if it were never saved, so a new field needs an unusual
// value too.
GuiSettings Unusual() {
  GuiSettings s;
  s.target = TargetKind::Area;
  s.monitor = "DP-2";
  s.windowTitle = "Editor — notes.txt";
  s.areaX = 10, s.areaY = 20, s.areaWidth = 300, s.areaHeight = 200;
  s.bAppOnly = true;
  s.bMic = true;
  s.micSource = "alsa_input.usb";
  s.bDesktop = true;
  s.desktopSource = "alsa_output.hdmi";
  s.profile = "web";
  s.fps = 50;  // above the old start record's 25
  s.bCursor = false;
  s.codec = "av1";
  s.quality = QualityMode::Bitrate;
  s.crf = 40;
  s.bitrate = "2500k";
  s.preset = "8";
  s.folder = "/tmp/recordings here";
  s.pattern = "talk %H.%M";
  s.countdown = 5;
  s.bHideWhileRecording = true;
  s.bGlobalShortcuts = true;
  return s;
}

}  // namespace

class SettingsTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void everyFieldSurvivesARestart() {
    QTemporaryDir dir;
    const QString path = dir.filePath("radidido-gui.conf");
    const GuiSettings saved = Unusual();
    {
      // QSettings writes pending changes out when it is destroyed, so this block has to close
      // before the same path is opened again for loading.
      QSettings store(path, QSettings::IniFormat);
      SaveSettings(saved, store);
    }
    QSettings store(path, QSettings::IniFormat);
    QVERIFY(LoadSettings(store) == saved);
    // Nothing written yet: the defaults.
    QSettings empty(dir.filePath("none.conf"), QSettings::IniFormat);
    QVERIFY(LoadSettings(empty) == GuiSettings{});
  }

  // All five bad values sit in one store, so a bad one must not stop the others from being
  // checked. They differ in kind: numbers too high, a negative mode, text where a number belongs
  // and an empty pattern.
  void valuesOutOfRangeKeepTheirDefaults() {
    QTemporaryDir dir;
    QSettings store(dir.filePath("bad.conf"), QSettings::IniFormat);
    store.setValue("source/target", 9);
    store.setValue("quality/fps", 121);  // above the grown record's 120
    store.setValue("quality/mode", -1);
    store.setValue("recording/countdown", "soon");
    store.setValue("output/pattern", "");
    const GuiSettings s = LoadSettings(store);
    const GuiSettings d;
    // Cast to int so that a failed comparison prints the two numbers.
    QCOMPARE(static_cast<int>(s.target), static_cast<int>(d.target));
    QCOMPARE(s.fps, d.fps);
    QCOMPARE(static_cast<int>(s.quality), static_cast<int>(d.quality));
    QCOMPARE(s.countdown, d.countdown);
    QCOMPARE(s.pattern, d.pattern);
  }

  void theProgramKeepsThemUnderTheConfigFolder() {
    QTemporaryDir home;
    // Set before the store is built, because on Unix Qt finds the user's settings folder through
    // this variable. Native format then adds organization and application, giving
    // radidido/radidido-gui.conf below it.
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    {
      QSettings store(QSettings::NativeFormat, QSettings::UserScope, "radidido", "radidido-gui");
      SaveSettings(Unusual(), store);
    }
    QVERIFY(QFile::exists(home.filePath("radidido/radidido-gui.conf")));
  }
};

class ProfilesTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void profilesBecomeEncodeOptions() {
    struct Case {
      const char* profile;
      const char* codec;  // the advanced box's, "" the profile's
      QualityMode quality;
      const char* bitrate;
      int crf;
      const char* preset;
      // expected
      const char* error;  // part of the refusal, "" when it goes
      const char* videoCodec;
      const char* audioCodec;
      int64_t videoBitrate;
      // Stays -1 unless the quality mode is Crf: the Bitrate rows pass crf 0 and still expect -1.
      // In the same way videoBitrate is 0 unless the mode is Bitrate, where "2500k" becomes
      // 2500000.
      int expectCrf;
    } cases[] = {
        {"standard", "", QualityMode::Profile, "", 0, "", "", "h264", "aac", 0, -1},
        {"small", "", QualityMode::Profile, "", 0, "", "", "h265", "aac", 0, -1},
        {"web", "", QualityMode::Profile, "", 0, "", "", "vp9", "opus", 0, -1},
        {"editing", "", QualityMode::Crf, "", 18, "veryfast", "", "h264", "aac", 0, 18},
        {"standard", "", QualityMode::Bitrate, "4M", 0, "", "", "h264", "aac", 4000000, -1},
        {"standard", "", QualityMode::Bitrate, "2500k", 0, "", "", "h264", "aac", 2500000, -1},
        {"web", "av1", QualityMode::Crf, "", 50, "8", "", "av1", "opus", 0, 50},
        {"standard", "", QualityMode::Bitrate, "fast", 0, "", "bad bit rate 'fast'", "", "", 0, 0},
        {"standard", "", QualityMode::Crf, "", 60, "", "0 to 51 for h264", "", "", 0, 0},
        {"small", "", QualityMode::Profile, "", 0, "good", "unknown --preset 'good' for h265", "", "", 0, 0},
        {"web", "h265", QualityMode::Profile, "", 0, "", "webm", "", "", 0, 0},
    };
    for (const Case& c : cases) {
      GuiSettings s;
      s.profile = c.profile;
      s.codec = c.codec;
      s.quality = c.quality;
      s.bitrate = c.bitrate;
      s.crf = c.crf;
      s.preset = c.preset;
      // The extension comes from the profile alone, whatever codec the row sets. That is how web
      // with h265 reaches the refusal that mentions webm, while web with av1 passes and keeps the
      // profile's opus sound.
      const std::string output = std::string("/tmp/out") + FindProfile(s.profile).extension;
      host::EncodeOptions options;
      std::string error;
      const bool bOk = EncodeFor(s, output, &options, &error);
      // Built after the call so that a failure message carries the error EncodeFor gave.
      const QString what = QString("%1 %2 %3").arg(c.profile, c.codec, error.c_str());
      // An empty error column means the row must succeed, so its first character is the
      // terminating zero.
      QVERIFY2(bOk == (*c.error == 0), qPrintable(what));
      if (!bOk) {
        QVERIFY2(error.find(c.error) != std::string::npos, qPrintable(what));
        // A refused row ends here; its remaining expected columns are fillers that nothing
        // compares.
        continue;
      }
      QCOMPARE(options.settings.videoCodec, std::string(c.videoCodec));
      QCOMPARE(options.settings.audioCodec, std::string(c.audioCodec));
      QCOMPARE(options.settings.videoBitrate, c.videoBitrate);
      QCOMPARE(options.settings.crf, c.expectCrf);
      QCOMPARE(options.settings.preset, std::string(c.preset));
    }
  }

  // An unknown id still yields a usable profile, so callers can read its fields without checking,
  // as the table test does with extension.
  void anUnknownProfileIsTheStandardOne() { QCOMPARE(std::string(FindProfile("gone").id), std::string("standard")); }
};

class OutputTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void namesFollowThePatternAndReplaceNothing() {
    QTemporaryDir dir;
    std::tm when{};
    // tm_year counts from 1900 and tm_mon from 0, so month 2 is March and appears as 03 in the
    // name.
    when.tm_year = 2026 - 1900, when.tm_mon = 2, when.tm_mday = 4, when.tm_hour = 5, when.tm_min = 6, when.tm_sec = 7;
    // Minus one lets mktime work out daylight saving itself, so hour 5 is still 05 when the time
    // is formatted as local time.
    when.tm_isdst = -1;
    const std::time_t t = std::mktime(&when);
    QString error;
    const QString first = OutputPath(dir.path(), "rec-%Y-%m-%d_%H-%M-%S", ".mp4", t, &error);
    QCOMPARE(first, dir.filePath("rec-2026-03-04_05-06-07.mp4"));
    // Opening for writing creates the file, and the temporary object closes it at once. The name
    // is now taken, so the same pattern and time must give the "-2" name.
    QFile(first).open(QIODevice::WriteOnly);
    QCOMPARE(OutputPath(dir.path(), "rec-%Y-%m-%d_%H-%M-%S", ".mp4", t, &error), dir.filePath("rec-2026-03-04_05-06-07-2.mp4"));
    QCOMPARE(OutputPath(dir.path(), "talk", ".webm", t, &error), dir.filePath("talk.webm"));
    for (const char* bad : {"", "  ", "..", "a/b"}) {
      // Cleared on each round, so a message from the previous pattern cannot satisfy the check
      // below.
      error.clear();
      QVERIFY2(OutputPath(dir.path(), bad, ".mp4", t, &error).isEmpty(), bad);
      QVERIFY2(error.contains("pattern"), qPrintable(error));
    }
  }

  void foldersThatCannotTakeARecordingSayWhy() {
    QTemporaryDir dir;
    QVERIFY(FolderProblem(dir.path()).isEmpty());
    QVERIFY(FolderProblem(dir.filePath("missing")).contains("does not exist"));
    QFile file(dir.filePath("file"));
    file.open(QIODevice::WriteOnly);
    QVERIFY(FolderProblem(file.fileName()).contains("is not a folder"));
    // Read-only: as root (whom permissions do not stop) a mount of its own,
    // made in a child in a mount namespace of its own.
    const QString ro = dir.filePath("ro");
    QDir().mkpath(ro);
    // Encoded before the fork, so the child has the bytes ready for chmod and mount.
    const QByteArray roPath = QFile::encodeName(ro);
    // The child reports by exit status: 0 for the right message, 1 for a wrong one, 2 when no
    // read-only folder could be made. It leaves with _exit, which skips destructors and exit
    // handlers, so the temporary folder and the test run stay the parent's.
    const pid_t child = fork();
    if (child == 0) {
      bool bReadOnly = false;
      // Root needs the mount instead of chmod. Making every mount private first keeps the tmpfs
      // from spreading back to the parent's namespace.
      if (geteuid() != 0)
        bReadOnly = chmod(roPath.constData(), 0555) == 0;
      else if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        bReadOnly = mount("tmpfs", roPath.constData(), "tmpfs", MS_RDONLY, nullptr) == 0;
      if (!bReadOnly) _exit(2);
      _exit(FolderProblem(ro) == QStringLiteral("the folder %1 is read-only").arg(ro) ? 0 : 1);
    }
    const int status = testsupport::WaitProgram(child);
    REQUIRE_SERVER(status != 2, "read-only folder to try (no mount namespace)");
    QCOMPARE(status, 0);
  }
};

class LevelsTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // The peak is the largest magnitude in either direction, and the meter spans the top 60 dB.
  // 16384 is half of full scale, -6.02 dBFS, so the fraction is (60 - 6.02) / 60 = 0.8997; at
  // -70.3 it stops at 0. The -32768 row matters because its magnitude does not fit in 16 bits.
  void peaksInDecibels() {
    struct Case {
      std::vector<int16_t> samples;
      double dbfs;
      double fraction;
    } cases[] = {
        {{0, 0, 0}, -std::numeric_limits<double>::infinity(), 0.0},
        {{100, -32767, 5}, 0.0, 1.0},
        {{-32768}, 0.0, 1.0},
        {{16384, -200}, -6.02, 0.8997},
        {{33}, -59.9, 0.0017},
        {{10}, -70.3, 0.0},
    };
    for (const Case& c : cases) {
      const double dbfs = PeakDbfs(c.samples.data(), c.samples.size());
      // Infinity minus infinity is not a number and would fail any tolerance check, so silence is
      // tested separately.
      if (std::isinf(c.dbfs))
        QVERIFY(std::isinf(dbfs) && dbfs < 0);
      else
        QVERIFY2(std::abs(dbfs - c.dbfs) < 0.05, qPrintable(QString::number(dbfs)));
      QVERIFY2(std::abs(MeterFraction(dbfs) - c.fraction) < 0.002, qPrintable(QString::number(MeterFraction(dbfs))));
    }
  }

  void metersShowWhatTheServerDelivers() {
    audiotest::CPulseServer server;
    REQUIRE_SERVER(server.Start({"module-null-sink sink_name=speakers",
                                 "module-sine-source source_name=voice frequency=440 rate=48000"}),
                   "PulseAudio server: " + QString::fromStdString(server.Error()));
    server.Export();
    SoundServer sound;
    QVERIFY2(sound.Ok(), sound.Choices().failure.c_str());
    // The monitor of the speakers is an output's, not a microphone.
    QCOMPARE(sound.Choices().microphones.size(), size_t(1));
    QCOMPARE(sound.Choices().microphones[0].name, std::string("voice"));
    QCOMPARE(sound.Choices().outputs.size(), size_t(1));
    std::string error;
    // An empty name asks for the default source; voice is the only microphone here.
    LevelReader voice(sound.OpenMeter(false, "", &error));
    LevelReader speakers(sound.OpenMeter(true, "speakers", &error));
    // Both start at values that would fail below, so real readings are needed to pass. The loop
    // waits up to 40 times 50 ms, about 2 s, for the tone to show; at -6 dBFS it should read (60 -
    // 6) / 60 = 0.9.
    double loud = 0, quiet = 1;
    for (int i = 0; i < 40 && loud < 0.5; ++i) {
      QTest::qWait(50);
      loud = voice.Read();
      quiet = speakers.Read();
    }
    // The sine source plays at half of full scale (-6 dBFS), the silent speakers at nothing.
    QVERIFY2(loud > 0.85 && loud < 0.95, qPrintable(QString::number(loud)));
    QCOMPARE(quiet, 0.0);
    QCOMPARE(SoundServer::Choice(false, ""), std::string("mic"));
    QCOMPARE(SoundServer::Choice(true, ""), std::string("desktop"));
    QCOMPARE(SoundServer::Choice(true, "speakers"), std::string("pulse:speakers"));
  }

  void noServerSaysWhy() {
    qputenv("PULSE_SERVER", "unix:/nonexistent/pulse/native");
    SoundServer sound;
    QVERIFY(!sound.Ok());
    QVERIFY2(sound.Choices().failure.find("/nonexistent/pulse/native") != std::string::npos, sound.Choices().failure.c_str());
    std::string error;
    // Opening a meter without a connection must return null and fill in the error.
    QVERIFY(sound.OpenMeter(false, "", &error) == nullptr);
    QVERIFY(!error.empty());
    qunsetenv("PULSE_SERVER");
  }
};

class KeysTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void grabbedKeysArriveAndTakenOnesSaySo() {
    x11test::CXvfb xvfb;
    REQUIRE_SERVER(xvfb.Start(), "Xvfb: " + QString::fromStdString(xvfb.Error()));
    const QByteArray saved = qgetenv("DISPLAY");
    qputenv("DISPLAY", xvfb.Name().c_str());
    GlobalKeys keys;
    QString error;
    QVERIFY2(keys.Grab(&error), qPrintable(error));
    QSignalSpy startStop(&keys, &GlobalKeys::startStopPressed);
    QSignalSpy pause(&keys, &GlobalKeys::pausePressed);
    const std::string to = "DISPLAY=" + xvfb.Name() + " xdotool ";
    testsupport::Shell(to + "key ctrl+alt+r");
    // Runs the event loop until the signal arrives, or gives up after 3 s.
    QVERIFY(startStop.wait(3000));
    testsupport::Shell(to + "key ctrl+alt+p; " + to + "key ctrl+alt+p");
    QTRY_COMPARE_WITH_TIMEOUT(pause.count(), 2, 3000);
    // The pause keys must not have counted as start or stop as well.
    QCOMPARE(startStop.count(), 1);
    // Num Lock on: the keys still work.
    testsupport::Shell(to + "key Num_Lock; " + to + "key ctrl+alt+r; " + to + "key Num_Lock");
    // X11 counts Num Lock as a modifier and matches a grab's modifiers exactly, so a grab for
    // Ctrl+Alt+R alone would miss this press. The second Num_Lock switches it off again.
    QTRY_COMPARE_WITH_TIMEOUT(startStop.count(), 2, 3000);

    // X11 lets only one client grab a given key combination, so this fails while the first object
    // holds it. After the failure it must not report itself as grabbed, and once the first
    // releases, the same object can try again and succeed.
    GlobalKeys second;
    QVERIFY(!second.Grab(&error));
    QVERIFY2(error.contains("Ctrl+Alt+R is taken by another program"), qPrintable(error));
    QVERIFY(!second.Grabbed());
    keys.Release();
    QVERIFY2(second.Grab(&error), qPrintable(error));

    qunsetenv("DISPLAY");
    QVERIFY(!keys.Grab(&error));
    QVERIFY2(error.contains("X11"), qPrintable(error));
    qputenv("DISPLAY", saved);
  }
};

// A suite runs only if it is in this list, so a new test class has to be added here.
int main(int argc, char** argv) {
  return RunGuiTests(argc, argv, {new SettingsTest, new ProfilesTest, new OutputTest, new LevelsTest, new KeysTest});
}

#include "GuiLogicTest.moc"
