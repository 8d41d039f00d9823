// The audio pipeline of the record command without a server: the sink's
// formats, conversion, the mixer's alignment and the pump's timing, driven
// by hand on a made-up clock.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <vector>

#include "PulseServer.h"
#include "host/audio/AudioConverter.h"
#include "host/audio/AudioFifo.h"
#include "host/audio/AudioMixer.h"
#include "host/audio/AudioPump.h"

namespace {

using host::AudioFormat;

constexpr int64_t kMs = 1000000;

// A live source whose frames the test hands in; each frame's first sample
// carries a value, so what comes out shows where it came from. Frames may
// carry their capture instants, as a sound server reports them.
class FakeLive final : public host::LiveAudioSource {
 public:
  explicit FakeLive(AudioFormat format) : m_format(format) {}
  AudioFormat Format() const override { return m_format; }
  void Begin(int64_t) override { ++begun; }
  size_t Available() override { return m_frames.size(); }
  size_t Take(int16_t* p, size_t maxFrames) override {
    size_t n = 0;
    for (; n < maxFrames && !m_frames.empty(); ++n) {
      for (int c = 0; c < m_format.channels; ++c) p[n * m_format.channels + c] = m_frames.front().first;
      m_frames.pop_front();
    }
    return n;
  }
  int64_t FrontCaptureNs() override { return m_frames.empty() ? host::kNoCaptureTime : m_frames.front().second; }
  int64_t LatenessNs() override { return lateness; }
  void Wait(std::chrono::milliseconds) override {}
  std::string Failure() override { return failure; }
  void Deliver(size_t frames, int16_t value) { Deliver(frames, value, host::kNoCaptureTime); }
  // Frames captured one after another from captureNs on.
  void Deliver(size_t frames, int16_t value, int64_t captureNs) {
    for (size_t i = 0; i < frames; ++i)
      m_frames.emplace_back(value, captureNs == host::kNoCaptureTime
                                       ? captureNs
                                       : captureNs + static_cast<int64_t>(i) * 1000000000 / m_format.rate);
  }
  std::string failure;
  int64_t lateness = 0;
  int begun = 0;

 private:
  AudioFormat m_format;
  std::deque<std::pair<int16_t, int64_t>> m_frames;
};

// What the pump hands on.
struct Sink {
  std::vector<int16_t> samples;
  host::AudioPump::Consumer Consumer() {
    return [this](const uint8_t* p, uint32_t n) {
      const auto* s = reinterpret_cast<const int16_t*>(p);
      samples.insert(samples.end(), s, s + n / 2);
    };
  }
  size_t Count(int16_t value) const { return static_cast<size_t>(std::count(samples.begin(), samples.end(), value)); }
};

TEST(Mp4SinkAudioFormat, TakesAacRatesAndUpToEightChannels) {
  struct Case {
    AudioFormat wanted, taken;
  } cases[] = {
      {{48000, 2}, {48000, 2}}, {{44100, 1}, {44100, 1}}, {{7350, 8}, {7350, 8}},  {{44000, 2}, {44100, 2}},
      {{192000, 2}, {96000, 2}}, {{1000, 0}, {7350, 1}},  {{22050, 12}, {22050, 8}},
  };
  for (const Case& c : cases) {
    const AudioFormat got = host::Mp4SinkAudioFormat(c.wanted);
    EXPECT_EQ(got, c.taken) << c.wanted.rate << "/" << c.wanted.channels;
    EXPECT_EQ(host::Mp4SinkTakes(c.wanted), c.wanted == c.taken);
  }
}

TEST(AudioFifo, KeepsOrderAcrossTheWrapAndDropsTheOldestWhenFull) {
  host::AudioFifo fifo(2, 4);
  const int16_t a[] = {1, 1, 2, 2, 3, 3};
  EXPECT_EQ(fifo.Push(a, 3), 0u);
  int16_t out[8] = {};
  EXPECT_EQ(fifo.Pop(out, 2), 2u);
  const int16_t b[] = {4, 4, 5, 5, 6, 6};
  EXPECT_EQ(fifo.Push(b, 3), 0u);  // wraps
  EXPECT_EQ(fifo.Push(nullptr, 1), 1u);  // full: frame 3 goes
  EXPECT_EQ(fifo.Pop(out, 8), 4u);
  const int16_t want[] = {4, 4, 5, 5, 6, 6, 0, 0};
  EXPECT_TRUE(std::equal(out, out + 8, want));
}

TEST(AudioConverter, MixesDownAndResamplesKeepingThePitch) {
  const int inRate = 44100, outRate = 48000;
  std::vector<int16_t> stereo(inRate * 2);
  for (int i = 0; i < inRate; ++i)
    stereo[2 * i] = stereo[2 * i + 1] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 500.0 * i / inRate));
  host::AudioConverter converter({inRate, 2}, {outRate, 1});
  ASSERT_TRUE(converter.Ok());
  std::vector<int16_t> mono;
  for (int at = 0; at < inRate; at += 882) {  // 20 ms buffers
    size_t n = 0;
    const int16_t* p = converter.Convert(stereo.data() + 2 * at, 882, &n);
    mono.insert(mono.end(), p, p + n);
  }
  // All but the resampler's filter delay comes out, at the new rate.
  EXPECT_NEAR(static_cast<double>(mono.size()), outRate, 100);
  EXPECT_GT(audiotest::ToneShare(mono.data() + 1000, 24000, outRate, 500.0), 0.9);

  host::AudioConverter same({outRate, 1}, {outRate, 1});
  size_t n = 0;
  EXPECT_EQ(same.Convert(mono.data(), 10, &n), mono.data());
  EXPECT_EQ(n, 10u);
}

class MixerTest : public ::testing::Test {
 protected:
  static constexpr AudioFormat kFormat{1000, 1};  // a frame a millisecond
  MixerTest() : a(kFormat), b(kFormat), mixer({&a, &b}, kFormat, 100, [this] { return now; }) { mixer.Begin(0); }
  size_t Take(std::vector<int16_t>* pOut) {
    pOut->assign(4000, -1);
    const size_t n = mixer.Take(pOut->data(), pOut->size());
    pOut->resize(n);
    return n;
  }
  int64_t now = 0;
  FakeLive a, b;
  host::AudioMixer mixer;
};

TEST_F(MixerTest, MixesWhatBothHaveAndWaitsForTheOtherWithinTheBound) {
  EXPECT_EQ(a.begun + b.begun, 2);
  std::vector<int16_t> out;
  a.Deliver(50, 100);
  b.Deliver(30, 20);
  now = 50 * kMs;
  ASSERT_EQ(Take(&out), 30u);
  EXPECT_EQ(std::count(out.begin(), out.end(), 120), 30);
  // b is 80 ms behind a's frames but within the bound of the wall clock.
  now = 110 * kMs;
  EXPECT_EQ(mixer.Available(), 0u);
  EXPECT_EQ(Take(&out), 0u);
}

TEST_F(MixerTest, FillsALateInputWithSilencePastTheBound) {
  std::vector<int16_t> out;
  a.Deliver(400, 100);
  now = 400 * kMs;
  // Up to 100 ms behind the wall clock may wait for b; the rest is a alone.
  ASSERT_EQ(Take(&out), 300u);
  EXPECT_EQ(std::count(out.begin(), out.end(), 100), 300);
  // b comes back: its sound follows from here, mixed with a's.
  b.Deliver(100, 20);
  now = 420 * kMs;
  ASSERT_EQ(Take(&out), 100u);
  EXPECT_EQ(std::count(out.begin(), out.end(), 120), 100);
}

TEST_F(MixerTest, ASourceAheadOfTheClockWaitsForTheOtherAndNothingComesFromNothing) {
  std::vector<int16_t> out;
  a.Deliver(2000, 100);  // renders two seconds at once
  now = 20 * kMs;
  b.Deliver(20, 20);
  ASSERT_EQ(Take(&out), 20u);
  EXPECT_EQ(std::count(out.begin(), out.end(), 120), 20);
  // Saturates rather than wraps.
  FakeLive loud1(kFormat), loud2(kFormat);
  host::AudioMixer loud({&loud1, &loud2}, kFormat, 100, [] { return int64_t{0}; });
  loud.Begin(0);
  loud1.Deliver(5, 30000);
  loud2.Deliver(5, 30000);
  int16_t mixed[5];
  ASSERT_EQ(loud.Take(mixed, 5), 5u);
  EXPECT_EQ(mixed[4], 32767);
  // All inputs empty: nothing, whatever the clock; gaps are the pump's.
  FakeLive c(kFormat), d(kFormat);
  host::AudioMixer idle({&c, &d}, kFormat, 100, [] { return 10000 * kMs; });
  idle.Begin(0);
  EXPECT_EQ(idle.Available(), 0u);
}

class PumpTest : public ::testing::Test {
 protected:
  static constexpr AudioFormat kFormat{1000, 1};
  host::AudioPump::Options Options(uint64_t maxFrames = 0) {
    host::AudioPump::Options options;
    options.target = kFormat;
    options.maxFrames = maxFrames;
    return options;
  }
  FakeLive live{kFormat};
  Sink sink;
};

TEST_F(PumpTest, PushesLiveSoundAsItArrivesAndFillsAStallWithSilence) {
  host::AudioPump pump(&live, sink.Consumer(), Options());
  pump.Begin(0);
  EXPECT_EQ(live.begun, 1);
  for (int t = 20; t <= 1000; t += 20) {
    live.Deliver(20, 7);
    pump.Step(t * kMs);
  }
  EXPECT_EQ(sink.Count(7), 1000u);
  EXPECT_EQ(pump.SilenceFrames(), 0u);
  // Nothing for 500 ms: after the 300 ms bound, silence for the whole gap.
  for (int t = 1020; t <= 1500; t += 20) pump.Step(t * kMs);
  EXPECT_EQ(pump.SilenceFrames(), 500u);
  EXPECT_EQ(sink.Count(0), 500u);
  // It comes back with what it held: the silence stood for that.
  live.Deliver(500, 8);
  pump.Step(1520 * kMs);
  EXPECT_EQ(sink.Count(8), 20u);
  EXPECT_EQ(pump.DroppedFrames(), 480u);
  EXPECT_EQ(pump.FramesPushed(), 1520u);
}

TEST_F(PumpTest, ASourceThatLeadsOrLagsTheWallClockGetsNoSilence) {
  struct Case {
    const char* what;
    int framesPer100Ms;  // of 100 due
  } cases[] = {{"slower", 99}, {"faster", 101}};
  for (const Case& c : cases) {
    FakeLive source(kFormat);
    Sink out;
    host::AudioPump pump(&source, out.Consumer(), Options());
    pump.Begin(0);
    for (int t = 100; t <= 60000; t += 100) {
      source.Deliver(static_cast<size_t>(c.framesPer100Ms), 5);
      pump.Step(t * kMs);
    }
    EXPECT_EQ(pump.SilenceFrames(), 0u) << c.what;
    EXPECT_EQ(pump.FramesPushed(), static_cast<uint64_t>(c.framesPer100Ms) * 600) << c.what;
  }
  // Two seconds at once, then nothing until they are due: not a stall, and
  // the burst goes out as it falls due (the recorder's audio clock times the
  // pictures), within a margin and one buffer.
  FakeLive ahead(kFormat);
  Sink out;
  host::AudioPump pump(&ahead, out.Consumer(), Options());
  pump.Begin(0);
  ahead.Deliver(2000, 5);
  for (int t = 0; t <= 2100; t += 20) {
    pump.Step(t * kMs);
    EXPECT_LE(pump.FramesPushed(), static_cast<uint64_t>(t + 25 + 20)) << t;
    EXPECT_GE(pump.FramesPushed(), static_cast<uint64_t>(std::min(t, 2000))) << t;
  }
  EXPECT_EQ(pump.SilenceFrames(), 0u);
  EXPECT_EQ(pump.FramesPushed(), 2000u);
}

// Sound that says when it was captured goes where it belongs: late or in
// bursts it keeps its place and gets no silence; a gap in the source's own
// timeline becomes silence of the gap's length; sound from a time that a
// stall's silence already filled is dropped, so the source resumes at once.
TEST_F(PumpTest, PlacesTimedSoundByItsCaptureInstants) {
  constexpr int64_t kNone = -1;
  struct Delivery {
    int at;          // ms of the round it arrives before
    int frames;
    int capturedAt;  // ms of its first frame; kNone: not told
    int16_t value;
  };
  struct Case {
    const char* what;
    std::vector<Delivery> deliveries;
    int64_t lateness;  // what the source says of its lateness, ms
    int until;         // ms of the last round
    uint64_t silence;  // ± 25 frames
    uint64_t dropped;  // ± 25 frames
    std::vector<std::pair<int, int16_t>> expect;  // (track ms, value) ± 25 ms around each
    std::pair<int, int> held{-1, -1};              // ms when the pump itself ran no rounds
  };
  std::vector<Case> cases;
  auto onTime = [](int from, int to, int16_t value, std::vector<Delivery>* p) {
    for (int t = from; t < to; t += 20) p->push_back({t + 20, 20, t, value});
  };
  {
    Case c{"bursty, two seconds a delivery, on time", {}, 2000, 6000, 0, 0, {{500, 1}, {2500, 2}, {4500, 3}}};
    for (int b = 0; b < 3; ++b) c.deliveries.push_back({2000 * (b + 1), 2000, 2000 * b, static_cast<int16_t>(b + 1)});
    cases.push_back(c);
  }
  {
    Case c{"late by 1.2 s from the start, then steady", {}, 1200, 3000, 0, 0, {{100, 1}, {1500, 1}}};
    c.deliveries.push_back({1200, 1200, 0, 1});
    for (int t = 1200; t < 1800; t += 20) c.deliveries.push_back({t + 1220, 20, t, 1});
    cases.push_back(c);
  }
  {
    Case c{"suspended for 600 ms", {}, 0, 2000, 600, 0, {{900, 1}, {1300, 0}, {1700, 2}}};
    onTime(0, 1000, 1, &c.deliveries);
    onTime(1600, 1980, 2, &c.deliveries);
    cases.push_back(c);
  }
  {
    // Silence fills the stall once the source is 500 ms overdue; what it
    // then brings from that time is dropped and its sound goes on at once.
    Case c{"frozen for a second, then catching up", {}, 0, 2400, 1000, 1000, {{900, 1}, {1200, 0}, {2100, 2}}};
    onTime(0, 1000, 1, &c.deliveries);
    c.deliveries.push_back({2000, 1000, 1000, 2});
    onTime(2000, 2380, 2, &c.deliveries);
    cases.push_back(c);
  }
  {
    // Back from the stall a quarter second late for good: the track still
    // keeps to the wall clock (it times the pictures).
    Case c{"frozen, then late", {}, 300, 3000, 1000, 1000, {{900, 1}, {1200, 0}, {2500, 2}}};
    onTime(0, 1000, 1, &c.deliveries);
    for (int t = 1000; t < 2730; t += 20) c.deliveries.push_back({std::max(t + 270, 2000), 20, t, 2});
    cases.push_back(c);
  }
  {
    // The server's instants step back a quarter second, so that much more
    // waits than is due: it stays held rather than leading the wall clock.
    Case c{"instants a quarter second behind the count", {}, 0, 3500, 0, 0, {{500, 1}, {3000, 2}}};
    onTime(0, 1000, 1, &c.deliveries);
    c.deliveries.push_back({1000, 250, 750, 2});
    for (int t = 1000; t < 3480; t += 20) c.deliveries.push_back({t + 20, 20, t, 2});
    cases.push_back(c);
  }
  {
    Case c{"captured before the start: placed from 0", {}, 300, 1000, 0, 0, {{25, 1}, {900, 1}}};
    for (int t = -300; t < 700; t += 20) c.deliveries.push_back({t + 320, 20, t, 1});
    cases.push_back(c);
  }
  {
    // Instants hours ahead, then hours behind: judged by arrival and count.
    Case c{"nonsense instants", {}, 0, 2000, 0, 0, {{500, 1}, {1500, 2}}};
    for (int t = 0; t < 1000; t += 20) c.deliveries.push_back({t + 20, 20, t + 3 * 3600 * 1000, 1});
    for (int t = 1000; t < 1980; t += 20) c.deliveries.push_back({t + 20, 20, t - 3 * 3600 * 1000, 2});
    cases.push_back(c);
  }
  {
    // What was captured meanwhile reaches it only after its first round.
    Case c{"the pump itself held up for three seconds", {}, 0, 5000, 0, 0, {{900, 1}, {2500, 1}, {4500, 1}}};
    onTime(0, 4980, 1, &c.deliveries);
    for (Delivery& d : c.deliveries) d.at = d.at > 1000 && d.at <= 4000 ? 4020 : d.at;
    c.held = {1000, 4000};
    cases.push_back(c);
  }
  {
    Case c{"jittering by 8 ms", {}, 0, 2000, 0, 0, {{500, 1}, {1500, 1}}};
    for (int t = 0; t < 1980; t += 20) c.deliveries.push_back({t + 20, 20, t + ((t / 20) % 2 ? 8 : -8), 1});
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    FakeLive source(kFormat);
    source.lateness = c.lateness * kMs;
    Sink out;
    host::AudioPump pump(&source, out.Consumer(), Options());
    pump.Begin(0);
    size_t next = 0;
    for (int t = 0; t <= c.until; t += 20) {
      for (; next < c.deliveries.size() && c.deliveries[next].at <= t; ++next) {
        const Delivery& d = c.deliveries[next];
        source.Deliver(static_cast<size_t>(d.frames), d.value,
                       d.capturedAt == kNone ? host::kNoCaptureTime : d.capturedAt * kMs);
      }
      if (t <= c.held.first || t >= c.held.second) pump.Step(t * kMs);
      // Never ahead of the wall clock by more than the margin and a buffer.
      ASSERT_LE(pump.FramesPushed(), static_cast<uint64_t>(std::max(t, 0) + 45)) << c.what << " at " << t;
    }
    EXPECT_NEAR(static_cast<double>(pump.SilenceFrames()), static_cast<double>(c.silence), 25) << c.what;
    EXPECT_NEAR(static_cast<double>(pump.DroppedFrames()), static_cast<double>(c.dropped), 25) << c.what;
    for (const auto& [ms, value] : c.expect) {
      ASSERT_LT(static_cast<size_t>(ms + 25), out.samples.size()) << c.what << " at " << ms;
      const auto from = out.samples.begin() + ms - 25;
      EXPECT_EQ(std::count(from, from + 51, value), 51) << c.what << " at " << ms << " ms";
    }
  }
}

TEST_F(PumpTest, StopsAtTheLimitAndWarnsOnceOfAFailure) {
  host::AudioPump pump(&live, sink.Consumer(), Options(300));
  pump.Begin(0);
  live.Deliver(250, 3);
  pump.Step(250 * kMs);
  live.failure = "lost the server";
  // Nothing more comes: silence up to the limit, not beyond.
  for (int t = 260; t <= 2000; t += 20) pump.Step(t * kMs);
  EXPECT_EQ(pump.FramesPushed(), 300u);
  EXPECT_EQ(pump.TakeWarning(), "lost the server");
  EXPECT_EQ(pump.TakeWarning(), "");
}

TEST(AudioPumpGenerated, PacesByTheClockInWholeBuffersAndFinishesWithWhatIsDue) {
  class Counter final : public host::AudioSource {
   public:
    AudioFormat Format() const override { return {1000, 2}; }
    void Read(int16_t* p, size_t n) override {
      for (size_t i = 0; i < 2 * n; ++i) p[i] = 1;
    }
  } counter;
  Sink sink;
  host::AudioPump::Options options;
  options.target = {2000, 1};  // converted on the way
  host::AudioPump pump(&counter, sink.Consumer(), options);
  pump.Begin(0);
  pump.Step(55 * kMs);  // two whole 20 ms buffers
  pump.Finish(1055 * kMs);
  // 1055 ms of input at twice the rate, less the resampler's delay.
  EXPECT_NEAR(static_cast<double>(pump.FramesPushed()), 2110, 40);
  EXPECT_EQ(pump.SilenceFrames(), 0u);
}

}  // namespace
