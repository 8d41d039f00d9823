// The Wayland back-end against a real headless desktop: mutter, the
// ScreenCast portal with its GNOME back-end, PipeWire and WirePlumber.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/gdi/wayland/WaylandDesktop.h"
#include "Needs.h"
#include "WaylandStack.h"
#include "winlayer/wayland_control.h"

namespace {

using namespace waylandtest;
using winlayer::wayland::CWaylandDesktop;

// Starts a fresh desktop for each test, has Open ask the portal for its screen cast while a helper
// answers the dialog, and then checks what the returned desktop reads. Opening and reading run
// inside RunAsUser, whose result each test expects to be true. An ASSERT in such a lambda leaves
// the lambda alone, not the test around it. The token file links successive openings: one left
// from an earlier opening lets the next go without a dialog.
class WaylandDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    RADIDIDO_NEED(CWaylandStack::MissingProgram());
    ASSERT_TRUE(m_stack.Start()) << m_stack.Error();
    m_token = m_stack.RuntimeDir() + "/token";
  }

  // Opens the portal's stream while the "user" answers the dialog.
  std::shared_ptr<CWaylandDesktop> Open(bool share, std::string* pError, bool dialog = true) {
    winlayer::WaylandOptions options;
    options.busAddress = m_stack.BusAddress();
    options.restoreTokenFile = m_token;
    options.userTimeoutMs = 20000;
    // The helper has to be running before the call below, because that call waits for the dialog's
    // answer. A caller that expects no dialog passes false, and then no helper is started or
    // waited for.
    const pid_t answer = dialog ? m_stack.AnswerDialog(share, 15000) : -1;
    auto desktop = CWaylandDesktop::Open(options, pError);
    if (dialog) {
      // True means that a dialog came up and was answered, whichever way: a refusal counts too, so
      // TheUserSaysNo passes here as well.
      EXPECT_TRUE(CWaylandStack::AnswerResult(answer)) << "no portal dialog to answer\n" << m_stack.Logs();
    }
    return desktop;
  }

  // Kept out of the test's lambda as a void member, since the ASSERT macros return from their
  // function without a value.
  void Colours();

  CWaylandStack m_stack;
  std::string m_token;
};

TEST_F(WaylandDesktop, RecordsTheOutputItsColoursAndTheCursor) {
  CColourClient client;
  ASSERT_TRUE(client.Start(m_stack)) << client.Error() << "\n" << m_stack.Logs();
  EXPECT_TRUE(m_stack.RunAsUser([&] { Colours(); }));
}

void WaylandDesktop::Colours() {
  std::string error;
  auto desktop = Open(true, &error);
  ASSERT_TRUE(desktop) << error << "\n" << m_stack.Logs();
  EXPECT_STREQ(desktop->Name(), "wayland");
  const winlayer::DisplayMode mode = desktop->GetMode();
  EXPECT_EQ(mode.width, 640);
  EXPECT_EQ(mode.height, 480);
  EXPECT_EQ(mode.bitsPerPixel, 32);

  struct Spot {
    int x, y;
    uint32_t colour;
  };
  // The picture's middle is at (320,240), so the pairs 319/320 and 239/240 sit on both sides of
  // the quadrants' edges. A picture shifted by one pixel there would show the wrong colour.
  const Spot spots[] = {{10, 10, kTopLeft},     {319, 239, kTopLeft},     {320, 10, kTopRight},
                        {629, 239, kTopRight},  {10, 240, kBottomLeft},   {319, 470, kBottomLeft},
                        {320, 240, kBottomRight}, {639, 479, kBottomRight}};
  EXPECT_TRUE(Eventually([&] {
    for (const Spot& s : spots)
      if (PixelAt(*desktop, s.x, s.y) != s.colour) return false;
    return true;
  })) << "top left reads " << std::hex << PixelAt(*desktop, 10, 10);
  // A rectangle across the middle keeps rows and columns where they belong.
  std::vector<uint8_t> rect(4 * 4 * 2);
  // Four pixels of four bytes make the stride of 16. Bytes run blue, green, red, so index 16 + 3 *
  // 4 + 1 is the green of the second row's last pixel, (321,240).
  ASSERT_TRUE(desktop->ReadPixels(318, 239, 4, 2, rect.data(), 16, false));
  EXPECT_EQ(rect[0 * 4 + 2], 0xff);                       // (318,239) red
  EXPECT_EQ(rect[3 * 4 + 1], 0xff);                       // (321,239) green
  EXPECT_EQ(rect[16 + 0 * 4 + 0], 0xff);                  // (318,240) blue
  EXPECT_EQ(rect[16 + 3 * 4 + 1] & rect[16 + 3 * 4 + 2], 0xff);  // (321,240) yellow
  // Nothing outside the picture.
  uint8_t pixel[4];
  // Column 640 is one past the last. The second read starts inside, on row 479, but its two rows
  // reach 480: a rectangle partly outside is refused, not clipped.
  EXPECT_FALSE(desktop->ReadPixels(640, 0, 1, 1, pixel, 4, false));
  EXPECT_FALSE(desktop->ReadPixels(0, 479, 1, 2, pixel, 4, false));

  // The pointer moves only after the colours are checked, so its move cannot disturb them.
  ASSERT_TRUE(m_stack.MovePointer(100, 50));
  winlayer::CursorState cursor;
  EXPECT_TRUE(Eventually([&] {
    return desktop->GetCursorState(cursor) && cursor.showing && cursor.pos.x == 100 && cursor.pos.y == 50;
  })) << "cursor at " << cursor.pos.x << "," << cursor.pos.y << (cursor.showing ? "" : " (hidden)");
  winlayer::CursorImage image;
  ASSERT_TRUE(desktop->GetCursorImage(cursor.shapeId, image));
  EXPECT_EQ(image.width, kCursorSize);
  EXPECT_EQ(image.height, kCursorSize);
  EXPECT_EQ(image.hotspot.x, kCursorHotX);
  EXPECT_EQ(image.hotspot.y, kCursorHotY);
  // Must stop the function on a mismatch, as back() on an empty vector is undefined.
  ASSERT_EQ(image.argb.size(), size_t(kCursorSize) * kCursorSize);
  EXPECT_EQ(image.argb[0], 0xff000000u | kCursorColour);
  EXPECT_EQ(image.argb.back(), 0xff000000u | kCursorColour);
  // An id other than the current shape's gives no image, rather than the current one.
  EXPECT_FALSE(desktop->GetCursorImage(cursor.shapeId + 1, image));

  // There is no window list on Wayland: the desktop alone.
  EXPECT_TRUE(desktop->TopLevelWindows().empty());
  winlayer::WindowInfo info;
  EXPECT_TRUE(desktop->GetWindowInfo(desktop->DesktopWindow(), info));
  EXPECT_EQ(info.rect.right, 640);
  EXPECT_FALSE(desktop->GetWindowInfo(desktop->DesktopWindow() + 1, info));
  EXPECT_EQ(desktop->EndReason(), "");
}

// No new picture is no change; a new one's damage metadata says where.
TEST_F(WaylandDesktop, AStillStreamChangesNothingAndAMovingOneIsSeen) {
  constexpr int kW = 640, kH = 480;
  for (const bool bMoving : {false, true}) {
    SCOPED_TRACE(bMoving ? "moving" : "still");
    CColourClient client;
    ASSERT_TRUE(client.Start(m_stack, bMoving)) << client.Error() << "\n" << m_stack.Logs();
    // The first pass leaves a token behind. With it the portal would show no dialog, and Open's
    // check of the helper would fail. On the first pass there is no file to remove, and that
    // failure is ignored.
    std::remove(m_token.c_str());  // the dialog again, which the helper answers
    EXPECT_TRUE(m_stack.RunAsUser([&] {
      std::string error;
      auto desktop = Open(true, &error);
      ASSERT_TRUE(desktop) << error << "\n" << m_stack.Logs();
      auto damage = desktop->TrackDamage();
      ASSERT_TRUE(damage);
      std::vector<uint8_t> all(size_t(kW) * kH * 4);
      std::vector<RECT> rects;
      // Let the first pictures of the stream settle.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Drops whatever changes gathered while the stream settled; the answer itself does not
      // matter. Counting starts after this and the read below.
      damage->Take(rects);
      ASSERT_TRUE(desktop->ReadPixels(0, 0, kW, kH, all.data(), size_t(kW) * 4, false));
      const uint64_t frames = desktop->Stream().Frames();
      int changed = 0, unknown = 0;
      const int top = kH / 2 - kBlockSize / 2;
      for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        // False means that the change is not known, so the rectangles say nothing and the look is
        // counted apart from the known changes.
        if (!damage->Take(rects)) {
          ++unknown;
          continue;
        }
        if (!rects.empty()) ++changed;
        for (const RECT& r : rects) {
          // The block is centred on row 240, so its damage may reach at most 16 rows above or
          // below it.
          EXPECT_GE(r.top, top - 16) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
          EXPECT_LE(r.bottom, top + kBlockSize + 16) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
        }
      }
      // mutter 43 sends no damage metadata: a new picture's change is not known.
      if (bMoving) {
        // Half of the 20 looks must see something, known or not, which leaves room for looks that
        // fall between two pictures.
        EXPECT_GE(changed + unknown, 10);
        EXPECT_GT(desktop->Stream().Frames(), frames);
      } else {
        // Unknown counts as a failure here too: a still screen has to be reported as known and
        // unchanged, with no new frame at all.
        EXPECT_EQ(changed + unknown, 0);
        EXPECT_EQ(desktop->Stream().Frames(), frames);
      }
    }));
  }
}

TEST_F(WaylandDesktop, TheRestoreTokenSkipsTheDialogNextTime) {
  EXPECT_TRUE(m_stack.RunAsUser([&] {
    std::string error;
    {
      // The inner braces release the first desktop before the second is opened, so the second
      // relies on the saved token and not on a session still running.
      auto first = Open(true, &error);
      ASSERT_TRUE(first) << error << "\n" << m_stack.Logs();
    }
    std::string token;
    // A missing file leaves the string empty, so the check below covers both no file and an empty
    // one.
    std::getline(std::ifstream(m_token), token);
    ASSERT_FALSE(token.empty());
    // Nobody answers now: the portal must not ask.
    auto second = Open(true, &error, false);
    ASSERT_TRUE(second) << error;
    EXPECT_EQ(second->GetMode().width, 640);
    std::string again;
    // The token may differ from the first, so the two are not compared; a usable file just has to
    // remain for a third time.
    std::getline(std::ifstream(m_token), again);
    EXPECT_FALSE(again.empty());
  }));
}

TEST_F(WaylandDesktop, TheUserSaysNo) {
  EXPECT_TRUE(m_stack.RunAsUser([&] {
    std::string error;
    auto desktop = Open(false, &error);
    EXPECT_FALSE(desktop);
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    // Nothing to restore after a refusal.
    EXPECT_FALSE(std::ifstream(m_token).good());
  }));
}

TEST_F(WaylandDesktop, TheStreamEndsWithTheCompositor) {
  EXPECT_TRUE(m_stack.RunAsUser([&] {
    std::string error;
    auto desktop = Open(true, &error);
    ASSERT_TRUE(desktop) << error << "\n" << m_stack.Logs();
    EXPECT_EQ(desktop->EndReason(), "");
    EXPECT_FALSE(desktop->IsLost());
    m_stack.KillCompositor();
    // An empty reason stands for a stream that still runs, so the wait is for any text at all.
    EXPECT_TRUE(Eventually([&] { return !desktop->EndReason().empty(); })) << m_stack.Logs();
    EXPECT_EQ(desktop->EndReason().find('\n'), std::string::npos);
    EXPECT_EQ(winlayer::WaylandStreamEnded(*desktop), desktop->EndReason());
    EXPECT_TRUE(desktop->IsLost());
  }));
}

TEST(WaylandPortal, NoPortalNoBus) {
  RADIDIDO_NEED(CWaylandStack::MissingProgram());
  CWaylandStack stack;
  CWaylandStack::Config config;
  config.portal = false;
  ASSERT_TRUE(stack.Start(config)) << stack.Error();
  struct Case {
    std::string bus;
    const char* expected;
  };
  // The two cases fail at different steps: a bus that answers but has no portal on it, and a path
  // where no bus listens.
  const Case cases[] = {{stack.BusAddress(), "no ScreenCast portal"},
                        {"unix:path=" + stack.Dir() + "/nobus", "cannot reach the session D-Bus"}};
  for (const Case& c : cases) {
    winlayer::WaylandOptions options;
    options.busAddress = c.bus;
    std::string error;
    EXPECT_FALSE(winlayer::OpenWaylandDisplay(options, &error));
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

}  // namespace
