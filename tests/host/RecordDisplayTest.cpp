// The record command's screen wrapper on a real X server: it must pass damage
// tracking through (or every frame is a whole read and pack), and count each
// captured frame once whether the frame read the screen whole, in parts or
// not at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ScreenGrab.h"
#include "XvfbServer.h"
#include "host/record/RecordDisplay.h"
#include "winlayer/display_control.h"

namespace {

using x11test::CXClient;
using x11test::CXvfb;

constexpr int kW = 320, kH = 240;

class RecordDisplayTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_xvfb.Start({kW, kH, 24, {}})) << m_xvfb.Error();
    m_client = std::make_unique<CXClient>(m_xvfb.Name());
    ASSERT_TRUE(m_client->Ok());
    const char* display = std::getenv("DISPLAY");
    m_savedDisplay = display ? display : "";
    m_bHadDisplay = display != nullptr;
    setenv("DISPLAY", m_xvfb.Name().c_str(), 1);
    if (GetParam())
      unsetenv("RADIDIDO_X11_DAMAGE");
    else
      setenv("RADIDIDO_X11_DAMAGE", "off", 1);
    auto inner = winlayer::MakeDisplayBackend("x11");
    ASSERT_TRUE(inner);
    m_display = std::make_shared<host::CountingDisplay>(inner);
    winlayer::SetDisplayBackend(m_display);
  }
  void TearDown() override {
    winlayer::SetDisplayBackend(nullptr);
    m_display.reset();
    unsetenv("RADIDIDO_X11_DAMAGE");
    if (m_bHadDisplay)
      setenv("DISPLAY", m_savedDisplay.c_str(), 1);
    else
      unsetenv("DISPLAY");
    m_client.reset();
    m_xvfb.Stop();
  }

  CXvfb m_xvfb;
  std::unique_ptr<CXClient> m_client;
  std::shared_ptr<host::CountingDisplay> m_display;
  std::string m_savedDisplay;
  bool m_bHadDisplay = false;
};

TEST_P(RecordDisplayTest, TracksDamageThroughAndCountsEachFrameOnce) {
  const bool bDamage = GetParam();
  EXPECT_EQ(m_display->TrackDamage() != nullptr, bDamage);
  const Window window = m_client->CreateWindow(CXClient::Desc(40, 50, 100, 60, 0x336699));
  m_client->Sync();
  testsupport::CScreenGrab capture(kW, kH, 24);
  ASSERT_TRUE(capture.Ok());
  ASSERT_TRUE(capture.Frame());  // not counted: counting is off
  m_display->SetCounting(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(capture.Frame()) << i;
  // The still screen: with damage tracking the layer knows nothing changed.
  const winlayer::DibChangeInfo still = capture.Changes();
  EXPECT_EQ(still.change, bDamage ? winlayer::DibChange::Lines : winlayer::DibChange::All);
  EXPECT_TRUE(still.lines.empty());

  GC gc = XCreateGC(m_client->Display(), window, 0, nullptr);
  XSetForeground(m_client->Display(), gc, m_client->Pixel(0xFFFFFF));
  XFillRectangle(m_client->Display(), window, gc, 10, 20, 30, 10);
  XFreeGC(m_client->Display(), gc);
  m_client->Sync();
  ASSERT_TRUE(capture.Frame());
  const winlayer::DibChangeInfo changed = capture.Changes();
  if (bDamage) {
    // Screen rows 70..79, bottom-up lines kH-80..kH-70.
    ASSERT_EQ(changed.change, winlayer::DibChange::Lines);
    ASSERT_EQ(changed.lines.size(), 1u);
    EXPECT_EQ(changed.lines[0].first, kH - 80);
    EXPECT_EQ(changed.lines[0].end, kH - 70);
  } else {
    EXPECT_EQ(changed.change, winlayer::DibChange::All);
  }
  EXPECT_EQ(m_display->Reads(), 4u);
  m_display->SetCounting(false);
  ASSERT_TRUE(capture.Frame());
  EXPECT_EQ(m_display->Reads(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Damage, RecordDisplayTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("On") : std::string("Off"); });

}  // namespace
