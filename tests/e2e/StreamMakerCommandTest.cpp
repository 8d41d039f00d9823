// End to end: `radidido record` through the host's stream maker (the default)
// and `radidido repair`, their files checked with ffprobe and ffmpeg.
#include "tests/e2e/RecordSupport.h"

namespace {

using namespace e2e;

// Where the top-level boxes of an MP4 file start (-1: absent).
struct Boxes {
  // An offset of 0 is a real position, so -1 marks a box that was not found.
  long long moov = -1, mdat = -1, moof = -1;
};

// Hops from box to box: each header holds a 4-byte big-endian size and a 4-byte type, and the
// size, which counts the header too, leads to the next one. A first box with size bytes 00 00 00
// 20 therefore puts the second at offset 32. Boxes nested inside others are never seen, and the
// walk stops when fewer than 8 bytes are left.
Boxes TopLevelBoxes(const std::string& path) {
  Boxes boxes;
  const std::string data = ReadAll(path);
  size_t pos = 0;
  while (pos + 8 <= data.size()) {
    uint64_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(data[pos + i]);
    const std::string type = data.substr(pos + 4, 4);
    // A size of 1 means that the real size is a 64-bit number right after the type, as in a media
    // box over 4 GB.
    if (size == 1 && pos + 16 <= data.size()) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | static_cast<unsigned char>(data[pos + i]);
    }
    long long* slot = type == "moov" ? &boxes.moov : type == "mdat" ? &boxes.mdat : type == "moof" ? &boxes.moof : nullptr;
    // Only the first box of a type counts. A fragmented file has many moof boxes, and a later one
    // must not overwrite the position.
    if (slot && *slot < 0) *slot = static_cast<long long>(pos);
    // A size below 8 cannot cover its own header, and 0 would keep the loop on the same spot
    // forever. The box is recorded before this check, so a last box with size 0, meaning "to the
    // end of the file", still counts.
    if (size < 8) break;
    pos += size;
  }
  return boxes;
}

// An ordinary MP4: the index first, then the media, and no fragments.
void ExpectOrdinaryMp4(const std::string& path) {
  const Boxes b = TopLevelBoxes(path);
  EXPECT_GE(b.moov, 0) << path;
  // With moov known to be at 0 or later, this also fails when mdat is absent, because -1 is not
  // above it.
  EXPECT_LT(b.moov, b.mdat) << path;
  EXPECT_EQ(b.moof, -1) << path;
}

// The end of the last video packet, seconds.
double LastVideoTime(const std::string& path) {
  // ffprobe prints one presentation time per packet and line. Packets come in decoding order, so
  // with reordered frames the last line need not hold the latest time; hence the maximum below.
  // The result is -1 when no packet has a time.
  std::istringstream in(Shell("ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 '" + path +
                              "' 2>/dev/null"));
  double last = -1;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line != "N/A") last = std::max(last, std::stod(line));
  return last;
}

using StreamMaker = RecordCommand;

// Records one second for each row of the table and compares what ffprobe finds with the row. Rows
// that name no codec check the defaults, which depend on the container: h264 with aac for .mp4,
// vp9 with opus for .webm.
TEST_F(StreamMaker, EveryCodecAndContainerDecodesCleanly) {
  struct Case {
    const char* file;
    std::vector<std::string> args;
    const char* video;
    const char* audio;
    const char* pixFmt;
  } cases[] = {
      {"default.mp4", {}, "h264", "aac", "yuv420p"},
      {"h265.mov", {"--codec", "h265", "--preset", "ultrafast"}, "hevc", "aac", "yuv420p"},
      {"vp9.mkv", {"--codec", "vp9", "--preset", "realtime", "--audio-codec", "opus"}, "vp9", "opus", "yuv420p"},
      {"default.webm", {"--preset", "realtime"}, "vp9", "opus", "yuv420p"},
      {"av1.webm", {"--codec", "av1", "--preset", "12"}, "av1", "opus", "yuv420p"},
      {"av1.mp4", {"--codec", "av1", "--preset", "12", "--audio-codec", "opus"}, "av1", "opus", "yuv420p"},
      {"vp9.mp4", {"--codec", "vp9", "--preset", "realtime"}, "vp9", "aac", "yuv420p"},
      {"444.mkv", {"--pix-fmt", "yuv444p", "--preset", "ultrafast"}, "h264", "aac", "yuv444p"},
      {"rate.mp4", {"--bitrate", "300k", "--preset", "veryfast", "--audio-bitrate", "96k"}, "h264", "aac", "yuv420p"},
  };
  for (const Case& c : cases) {
    const std::string out = Path(c.file);
    // One second at 10 frames a second should give about 10 video packets; the check below accepts
    // 8 to 12.
    std::vector<std::string> rest{out, "--seconds", "1", "--fps", "10", "--virtual-screen", "320x240x32"};
    rest.insert(rest.end(), c.args.begin(), c.args.end());
    Program p(Args(rest), VirtualEnv(), m_dir);
    // Stops the whole test, since the checks that follow need a finished file.
    ASSERT_EQ(p.Wait(), 0) << c.file << ": " << p.Err();
    auto streams = Probe(out);
    ASSERT_EQ(streams.size(), 2u) << c.file;
    EXPECT_EQ(streams["video"]["codec_name"], c.video) << c.file;
    EXPECT_EQ(streams["audio"]["codec_name"], c.audio) << c.file;
    EXPECT_EQ(streams["video"]["pix_fmt"], c.pixFmt) << c.file;
    EXPECT_EQ(streams["video"]["width"], "320") << c.file;
    EXPECT_NEAR(Num(streams["video"], "nb_read_packets"), 10, 2) << c.file;
    EXPECT_EQ(DecodeErrors(out), "") << c.file;
    const std::string file = c.file;
    // Only the MP4 family is built from these boxes; Matroska and WebM files have another
    // structure.
    if (file.ends_with(".mp4") || file.ends_with(".mov")) ExpectOrdinaryMp4(out);
    // The summary says what was used.
    const std::string codecWord = std::string(c.video) == "hevc" ? "h265" : c.video;
    // ffprobe says hevc where the program's own summary and options say h265, hence the translated
    // word.
    EXPECT_NE(p.Out().find("  " + codecWord + " ("), std::string::npos) << p.Out();
    // SVT-AV1 starts its own log lines with this tag; none of them may reach the user's standard
    // error.
    EXPECT_EQ(p.Err().find("Svt["), std::string::npos) << p.Err();
  }
  // grep -c prints the number of matching lines, so "0" would mean that the summary never named
  // the bit rate. Only the rate.mp4 row asks for 300k, and it is the last one to run.
  EXPECT_NE(Shell("grep -c '300 kb/s' '" + Path("stdout.txt") + "'"), "0\n");
}

// x264 stores its settings as readable text inside the video stream. Searching the raw file for
// them shows what the encoder really used, not merely what the command line accepted.
TEST_F(StreamMaker, CrfAndPresetReachTheEncoder) {
  struct Case {
    std::vector<std::string> args;
    // Every text listed here must occur in the file. The last row expects qp=0 because x264 turns
    // crf 0 into lossless coding with a constant quantizer of 0 and no longer reports a crf.
    std::vector<std::string> settings;  // as x264 writes them into the stream
  } cases[] = {
      // A short look-ahead keeps what a crash loses under a second.
      {{}, {"crf=23.0", "rc_lookahead=6"}},
      {{"--crf", "31", "--preset", "veryfast"}, {"crf=31.0"}},
      {{"--crf", "0", "--preset", "ultrafast"}, {"qp=0"}},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Each case gets a file name of its own, so a setting found in it cannot come from an earlier
    // case.
    const std::string out = Path("crf" + std::to_string(i++) + ".mkv");
    std::vector<std::string> rest{out, "--seconds", "0.5", "--virtual-screen", "320x240x32", "--audio", "none"};
    rest.insert(rest.end(), c.args.begin(), c.args.end());
    Program p(Args(rest), VirtualEnv(), m_dir);
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    const std::string data = ReadAll(out);
    for (const std::string& setting : c.settings) EXPECT_NE(data.find(setting), std::string::npos) << setting;
  }
}

// SIGKILL cannot be caught, so the program gets no chance to finish the file: whatever is on disk
// at that moment must already play. The repair then works on the same path, which is why the file
// is probed both before and after it.
TEST_F(StreamMaker, KilledRecordingStaysPlayableAndRepairs) {
  for (const std::string ext : {".mp4", ".mkv"}) {
    const std::string out = Path("killed" + ext);
    Program p(Args({out, "--virtual-screen", "320x240x32", "--preset", "veryfast"}), VirtualEnv(), m_dir);
    // The clock starts once the file exists, so the time the program needs to start up is not
    // counted as recorded time.
    ASSERT_TRUE(WaitForFile(out));
    const Clock::time_point started = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    p.Signal(SIGKILL);
    const double killedAt = std::chrono::duration<double>(Clock::now() - started).count();
    // The exit status is of no interest after a kill, but the process must be gone before the file
    // is examined.
    p.Wait();
    EXPECT_EQ(DecodeErrors(out), "") << ext;
    // At most one second may be lost: after a kill at 3.0 seconds the last packet must be at 2.0
    // or later.
    EXPECT_GE(LastVideoTime(out), killedAt - 1.0) << ext;
    auto before = Probe(out);
    ASSERT_EQ(before.size(), 2u) << ext;

    // Shell returns only the output, so the exit status is appended to it as text, and standard
    // error is merged in.
    const std::string repair = Shell(std::string(RADIDIDO_PROGRAM_FILE) + " repair '" + out + "' 2>&1; echo rc=$?");
    EXPECT_NE(repair.find("repaired " + out + ": "), std::string::npos) << repair;
    EXPECT_NE(repair.find("rc=0"), std::string::npos) << repair;
    EXPECT_EQ(DecodeErrors(out), "") << ext;
    auto after = Probe(out);
    ASSERT_EQ(after.size(), 2u) << ext;
    // Repairing may rearrange the file but must not drop or add a video packet.
    EXPECT_EQ(after["video"]["nb_read_packets"], before["video"]["nb_read_packets"]) << ext;
    // After the repair the fragments must be gone and the index must come before the media.
    if (ext == ".mp4") ExpectOrdinaryMp4(out);
  }
  // Nothing to repair in a file that is no recording.
  {
    // The inner block closes the stream, so the text is on disk before the repair command reads
    // it.
    std::ofstream(Path("notes.mp4")) << "not a video";
  }
  const std::string bad = Shell(std::string(RADIDIDO_PROGRAM_FILE) + " repair '" + Path("notes.mp4") + "' 2>&1; echo rc=$?");
  EXPECT_NE(bad.find("radidido repair: cannot read"), std::string::npos) << bad;
  EXPECT_NE(bad.find("rc=1"), std::string::npos) << bad;
  // A refused repair must leave the file byte for byte as it was.
  EXPECT_EQ(ReadAll(Path("notes.mp4")), "not a video");
}

// The recording shares standard output with nothing else: a summary line written there would end
// up inside the video data. The messages are therefore looked for on standard error.
TEST_F(StreamMaker, StandardOutputCarriesOnlyTheRecording) {
  // These runs go through a shell pipeline and not through Program, so the display variables of
  // the calling session are removed here.
  const std::string program = std::string("env -u DISPLAY -u RADIDIDO_DISPLAY ") + RADIDIDO_PROGRAM_FILE +
                              " record - --seconds 1 --virtual-screen 320x240x32 --preset veryfast";
  // Matroska by default, read as it streams.
  const std::string probed = Shell(program + " 2>'" + Path("err.txt") +
                                   "' | ffprobe -v error -show_entries stream=codec_name -of csv=p=0 -");
  // The order matters too: the video stream comes first, then the audio.
  EXPECT_EQ(probed, "h264\naac\n");
  const std::string err = ReadAll(Path("err.txt"));
  EXPECT_NE(err.find("recorded standard output: "), std::string::npos) << err;
  EXPECT_NE(err.find("; mkv"), std::string::npos) << err;
  // MP4 on a pipe is fragmented and still whole.
  const std::string mp4 = Path("piped.mp4");
  Shell(program + " --format mp4 2>/dev/null >'" + mp4 + "'");
  EXPECT_EQ(DecodeErrors(mp4), "");
  // A pipe cannot be rewound to put an index in front of the media, so at least one fragment must
  // be present.
  EXPECT_GE(TopLevelBoxes(mp4).moof, 0);
  EXPECT_EQ(Probe(mp4).size(), 2u);
  // A reader that stops reading ends the recording like any failed write.
  Shell("(" + program + " --seconds 30 2>'" + Path("gone.txt") + "'; echo $? >'" + Path("rc.txt") +
        "') | head -c 1000 >/dev/null");
  // head leaves after 1000 bytes, and a later write fails. The status must be 1: a program killed
  // by SIGPIPE would make the shell report 141. It is saved inside the parentheses because the
  // pipeline itself returns the status of head.
  EXPECT_EQ(ReadAll(Path("rc.txt")), "1\n");
  EXPECT_NE(ReadAll(Path("gone.txt")).find("radidido record: cannot write standard output: Broken pipe"),
            std::string::npos)
      << ReadAll(Path("gone.txt"));
}

// Status 2 stands for a choice refused on the command line, while a recording that fails later
// ends with 1. Each refusal must come before the output file is created. The c.webm row names no
// codec, so its preset is judged by the webm default, vp9.
TEST_F(StreamMaker, BadChoicesGetOneLineExitTwoAndNoFile) {
  struct Case {
    std::vector<std::string> args;
    // Searched for anywhere in standard error, so a row may give just the beginning of a message,
    // as the --scale row does.
    std::string message;
  } cases[] = {
      {{Path("a.mp4"), "--codec", "mpeg2"}, "bad --codec 'mpeg2' (h264, h265, vp9 or av1)"},
      {{Path("b.mp4"), "--preset", "speedy"}, "unknown --preset 'speedy' for h264"},
      {{Path("c.webm"), "--preset", "medium"}, "unknown --preset 'medium' for vp9 (realtime, good or best)"},
      {{Path("d.mp4"), "--crf", "52"}, "bad --crf '52' (0 to 51 for h264)"},
      {{Path("e.mkv"), "--codec", "vp9", "--crf", "-1"}, "bad --crf '-1' (0 to 63 for vp9)"},
      {{Path("f.mp4"), "--crf", "20", "--bitrate", "2M"}, "choose --crf or --bitrate, not both"},
      {{Path("g.webm"), "--codec", "h265"}, "h265 cannot go into a webm file"},
      {{Path("h.webm"), "--audio-codec", "aac"}, "aac cannot go into a webm file"},
      {{Path("i.mp4"), "--codec", "av1", "--pix-fmt", "yuv444p"}, "av1 (libsvtav1) cannot encode yuv444p"},
      {{Path("o.txt")}, "unknown container for '" + Path("o.txt") + "' (use .mp4, .mov, .mkv or .webm)"},
      {{Path("o.txt"), "--builtin-mp4"}, "unknown container for '" + Path("o.txt") + "'"},
      {{Path("j.mp4"), "--builtin-mp4", "--crf", "20"}, "--crf cannot be used with --builtin-mp4"},
      {{"-", "--builtin-mp4"}, "--builtin-mp4 cannot write to standard output"},
      {{Path("k.mp4"), "--scale", "640"}, "bad --scale '640' (WxH"},
      {{Path("l.mp4"), "--format", "avi"}, "bad --format 'avi' (mp4, mov, mkv or webm)"},
      {{Path("m.mp4"), "--bitrate", "fast"}, "bad --bitrate 'fast'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> rest = c.args;
    // Should a bad choice be accepted after all, the recording still ends after a second and the
    // test fails without hanging.
    rest.insert(rest.end(), {"--virtual-screen", "320x240x32", "--seconds", "1"});
    Program p(Args(rest), VirtualEnv(), m_dir);
    EXPECT_EQ(p.Wait(), 2) << c.message;
    const std::string err = p.Err();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // Exactly one newline means exactly one line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(p.Out(), "") << c.message;
    // A dash means standard output, so there is no path to look for.
    if (c.args[0] != "-") {
      EXPECT_FALSE(fs::exists(c.args[0])) << c.args[0];
    }
  }
}

// The options are well formed and fail only when the encoder is opened, hence status 1 and not 2.
// No file may be left behind.
TEST_F(StreamMaker, AnEncoderThatWillNotOpenStopsTheStartWithOneLine) {
  // SVT-AV1 takes nothing smaller than 64 x 64.
  const std::string out = Path("tiny.mkv");
  Program p(Args({out, "--codec", "av1", "--scale", "16x16", "--seconds", "1", "--virtual-screen", "320x240x32"}),
            VirtualEnv(), m_dir);
  EXPECT_EQ(p.Wait(), 1);
  const std::string err = p.Err();
  // Searching backwards from position 0 can match only at the very start, so nothing may be
  // printed before this message.
  EXPECT_EQ(err.rfind("radidido record: the recording did not start (E_FAIL (0x80004005)): cannot open libsvtav1 at 16x16", 0),
            0u)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_FALSE(fs::exists(out));
}

// A small file system that fills up while recording, in a mount namespace of
// our own (unprivileged where the kernel allows it).
class FullDisk : public RecordCommand {
 protected:
  // Runs `script` with $SMALL a tmpfs of `size` and the program as $RADIDIDO;
  // false when no namespace can be had here.
  bool RunOnSmallDisk(const std::string& size, const std::string& script) {
    // The small disk is mounted over this directory inside the namespace only. From outside it
    // stays empty, so a script must copy whatever the test wants to see to $OUT before it ends.
    const std::string small = Path("small");
    fs::create_directories(small);
    // Tries a tiny mount first, in a namespace that vanishes with its shell. Error text is merged
    // into the output, so anything but a plain "ok" counts as not possible here.
    const std::string probe = Shell("unshare -rm sh -c 'mount -t tmpfs -o size=16k tmpfs " + small + " && echo ok' 2>&1");
    if (probe != "ok\n") return false;
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before the shell below runs it.
    std::ofstream(Path("script.sh")) << "set -u\nmount -t tmpfs -o size=" << size << " tmpfs \"$SMALL\"\n" << script;
    Shell("env -u DISPLAY -u RADIDIDO_DISPLAY SMALL='" + small + "' RADIDIDO='" + RADIDIDO_PROGRAM_FILE +
          "' OUT='" + m_dir + "' unshare -rm sh '" + Path("script.sh") + "' >/dev/null 2>&1");
    // True says only that the script was run. Its own exit status is dropped, so the tests read
    // the statuses that the script wrote to files.
    return true;
  }
};

// No --seconds is given: the recording goes on until the disk is full, and lossless video fills
// 256 KB quickly. The script empties the disk between the two formats, so that the second one
// starts with all the space.
TEST_F(FullDisk, EndsWithAnErrorAndLeavesAPlayableFile) {
  const bool bRan = RunOnSmallDisk("256k",
      "for ext in mp4 mkv; do\n"
      "  \"$RADIDIDO\" record \"$SMALL/full.$ext\" --virtual-screen 320x240x32 --preset ultrafast --crf 0 "
      "    >\"$OUT/out.$ext.txt\" 2>\"$OUT/err.$ext.txt\"\n"
      "  echo $? >\"$OUT/rc.$ext.txt\"\n"
      "  cp \"$SMALL/full.$ext\" \"$OUT/full.$ext\"; rm -f \"$SMALL\"/*\n"
      "done\n");
  // Namespaces can be forbidden by the system, which says nothing about the program, so the test
  // is skipped and not failed.
  if (!bRan) GTEST_SKIP() << "no mount namespace for a small tmpfs here";
  for (const std::string ext : {"mp4", "mkv"}) {
    EXPECT_EQ(ReadAll(Path("rc." + ext + ".txt")), "1\n") << ext;
    const std::string err = ReadAll(Path("err." + ext + ".txt"));
    EXPECT_NE(err.find("radidido record: cannot write '" + Path("small/full." + ext) + "': No space left on device"),
              std::string::npos)
        << err;
    EXPECT_EQ(ReadAll(Path("out." + ext + ".txt")), "");
    const std::string file = Path("full." + ext);
    EXPECT_EQ(DecodeErrors(file), "") << ext;
    // A file holding just headers would decode without errors as well, so real packets are
    // required.
    EXPECT_GT(Num(Probe(file)["video"], "nb_read_packets"), 5) << ext;
  }
}

// The earlier file takes 60000 of the 163840 bytes, which leaves roughly 100 KB for the new
// recording. When that runs out, the old content must still be in place.
TEST_F(FullDisk, BuiltinSinkKeepsTheEarlierFile) {
  const bool bRan = RunOnSmallDisk("160k",
      "head -c 60000 /dev/zero >\"$SMALL/kept.mp4\"\n"
      "\"$RADIDIDO\" record \"$SMALL/kept.mp4\" --builtin-mp4 --virtual-screen 320x240x32 2>\"$OUT/err.txt\"\n"
      "echo $? >\"$OUT/rc.txt\"\n"
      "ls -A \"$SMALL\" >\"$OUT/left.txt\"; cp \"$SMALL/kept.mp4\" \"$OUT/kept.mp4\"\n");
  if (!bRan) GTEST_SKIP() << "no mount namespace for a small tmpfs here";
  EXPECT_EQ(ReadAll(Path("rc.txt")), "1\n");
  const std::string err = ReadAll(Path("err.txt"));
  EXPECT_NE(err.find("No space left on device (the file that was there is kept)"), std::string::npos) << err;
  EXPECT_EQ(ReadAll(Path("kept.mp4")), std::string(60000, '\0'));
  // ls -A also lists names that start with a dot, so a hidden partial file left on the disk would
  // show up here.
  EXPECT_EQ(ReadAll(Path("left.txt")), "kept.mp4\n");
}

class LargeScreen : public XvfbRecord {
 protected:
  // Larger than the 1920x1080 limit used below, so that --max-size has something to shrink.
  x11test::CXvfb::Config ServerConfig() const override {
    x11test::CXvfb::Config config;
    config.width = 2560;
    config.height = 1440;
    return config;
  }
};

// Limiting 2560x1440 to 1920x1080 scales both sides by 0.75, so the shape is kept. The --scale row
// asks for 641x360 and expects 640x360: the odd width goes down to the next even number.
TEST_F(LargeScreen, RecordsAtTheScreensOwnSizeUnlessAskedOtherwise) {
  struct Case {
    std::vector<std::string> args;
    const char* width;
    const char* height;
    // Text the summary must contain, or null when the row makes no demand on it.
    const char* note;
  } cases[] = {
      {{}, "2560", "1440", nullptr},
      {{"--max-size", "1920x1080"}, "1920", "1080", "the 2560x1440 capture is scaled to 1920x1080"},
      {{"--scale", "641x360"}, "640", "360", "scaled to 640x360"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string out = Path("large" + std::to_string(i++) + ".mp4");
    std::vector<std::string> rest{out, "--seconds", "1", "--fps", "5", "--preset", "ultrafast"};
    rest.insert(rest.end(), c.args.begin(), c.args.end());
    Program p(Args(rest), XEnv(), m_dir);
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    auto streams = Probe(out);
    EXPECT_EQ(streams["video"]["width"], c.width);
    EXPECT_EQ(streams["video"]["height"], c.height);
    EXPECT_EQ(DecodeErrors(out), "");
    if (c.note) {
      EXPECT_NE(p.Out().find(c.note), std::string::npos) << p.Out();
    }
  }
}

}  // namespace
