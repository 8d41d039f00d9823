// Damage-aware screen copies: a capture that keeps its bitmap and re-reads
// only what changed must give, frame by frame, what a capture with a fresh
// bitmap (a whole read) gives at the same moment, byte for byte.
// gtest before Xlib, whose None and Bool macros clash with gtest's names.
#include <gtest/gtest.h>
#include <X11/Xutil.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "XvfbServer.h"
#include "platform/gdi/x11/X11Desktop.h"
#include "screen_capture/GDIScreenCapture.h"
#include "windows.h"
#include "winlayer/display_control.h"

using screen_capture_lib::CGDIScreenCapture;
using winlayer::x11::CX11Desktop;
using x11test::CXClient;
using x11test::CXvfb;
using x11test::Rgb;

namespace {

constexpr int kScreenW = 640, kScreenH = 480;

// Pairs one long-lived capture with the windows it looks at. A case changes the screen and calls
// Check after each step, and the counters collected there let the tests judge how much was
// re-read. The capture is given no desktop, so the display backend has to be set before a scene is
// built.
class CScene {
 public:
  CScene(CXClient& client, CX11Desktop& desktop, RECT rect)
      : m_client(client), m_desktop(desktop), m_x(rect.left), m_y(rect.top),
        m_w(rect.right - rect.left), m_h(rect.bottom - rect.top) {
    // ASSERT macros cannot be used in a constructor, so the outcome is kept and Check asserts it.
    m_bInit = m_tracked.Init(m_w, m_h) == 1;
  }

  CXClient& Client() { return m_client; }
  ::Display* Display() { return m_client.Display(); }

  Window Make(int x, int y, int w, int h, Rgb colour) {
    CXClient::WindowDesc desc;
    desc.x = x;
    desc.y = y;
    desc.width = w;
    desc.height = h;
    desc.colour = colour;
    return m_client.CreateWindow(desc);
  }

  // Draws a filled rectangle into a window, as an application repainting.
  void Fill(Window window, int x, int y, int w, int h, Rgb colour) {
    // Coordinates are relative to the window. Nothing is flushed here; Check syncs before it
    // captures.
    GC gc = XCreateGC(Display(), window, 0, nullptr);
    XSetForeground(Display(), gc, m_client.Pixel(colour));
    XFillRectangle(Display(), window, gc, x, y, unsigned(w), unsigned(h));
    XFreeGC(Display(), gc);
  }

  // Moves the origin alone. The size stays as given to the constructor, since the kept capture was
  // initialised with it.
  void MoveCapture(int x, int y) {
    m_x = x;
    m_y = y;
  }

  // One frame through the kept bitmap against one through a fresh one.
  void Check(const std::string& when) {
    ASSERT_TRUE(m_bInit);
    // Drawing requests may still sit in the client's queue, and the desktop reads over another
    // connection, so they must reach the server first.
    m_client.Sync();
    const uint32_t size = m_tracked.GetFormat()->biSizeImage;
    std::vector<uint8_t> tracked(size), whole(size);
    // The counter runs on across frames, so the difference is this frame's cost. It is taken
    // before the fresh capture below, whose whole read would otherwise be added.
    const uint64_t before = m_desktop.PixelsRead();
    ASSERT_GT(m_tracked.Capture(m_x, m_y, tracked.data(), size), 0) << when;
    m_lastRead = m_desktop.PixelsRead() - before;
    {
      // A new capture has no earlier pixels to reuse, so it serves as the reference. Nothing is
      // drawn between the two captures, so they must agree.
      CGDIScreenCapture fresh;
      ASSERT_EQ(fresh.Init(m_w, m_h), 1);
      ASSERT_GT(fresh.Capture(m_x, m_y, whole.data(), size), 0) << when;
    }
    ++m_frames;
    if (m_lastRead < uint64_t(m_w) * m_h) ++m_partialFrames;
    size_t differing = 0, first = 0;
    // The post-increment lets the first mismatch alone set the position, while all mismatches are
    // counted.
    for (size_t i = 0; i < size; ++i)
      if (tracked[i] != whole[i] && !differing++) first = i;
    // Rows run bottom-up with three bytes a pixel. At 640 by 480 the stride is 1920, so a first
    // difference at byte 1926 is row 1, column 6 / 3 = 2, reported as (2, 478).
    const size_t stride = size / size_t(m_h);
    EXPECT_EQ(differing, 0u) << when << ": first at (" << first % stride / 3 << ", "
                             << (m_h - 1 - long(first / stride)) << ")";
  }

  uint64_t LastRead() const { return m_lastRead; }
  int PartialFrames() const { return m_partialFrames; }
  int Frames() const { return m_frames; }
  int Area() const { return m_w * m_h; }

 private:
  CXClient& m_client;
  CX11Desktop& m_desktop;
  CGDIScreenCapture m_tracked;
  bool m_bInit = false;
  int m_x, m_y, m_w, m_h;
  uint64_t m_lastRead = 0;
  int m_frames = 0, m_partialFrames = 0;
};

// The name becomes part of the test's name, so it must be unique and hold just letters, digits or
// underscores. Right and bottom of the rectangle are exclusive.
struct DamageCase {
  const char* name;
  RECT rect;  // the capture rectangle
  std::function<void(CScene&)> play;
};

// Found by gtest through the argument's namespace, so a failure shows the name and not the raw
// bytes of the struct.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// Eight by eight, so the cursor's square is 64 pixels, the allowance used in the still-screen
// test.
const std::vector<std::string> kArrow = {"#.......", "##......", "#O#.....", "#OO#....", "#OOO#...",
                                         "#OOOO#..", "#OO###..", "###....."};
const std::vector<std::string> kBlock = {"######", "#OOOO#", "#O##O#", "#O##O#", "#OOOO#", "######"};

const DamageCase kCases[] = {
    {"WindowsMoveOverEachOther", {0, 0, kScreenW, kScreenH},
     [](CScene& s) {
       // Created first, so it lies below the second window. From step 4, at 220,152, its far
       // corner reaches 340,242 and slides under that window, which starts at 300,200.
       const Window a = s.Make(20, 20, 120, 90, 0xC03020);
       s.Make(300, 200, 80, 60, 0x20C030);
       s.Client().WarpPointer(600, 440);
       s.Check("start");
       for (int i = 1; i <= 6; ++i) {
         s.Client().Move(a, 20 + i * 50, 20 + i * 33);
         s.Check("move " + std::to_string(i));
       }
       // Of the 120 by 90 window, 60 by 50 pixels stay visible in the corner, so the changed area
       // has to be clipped to the screen.
       s.Client().Move(a, -60, -40);  // partly off the screen
       s.Check("off the edge");
     }},
    {"ApplicationsDrawIntoTheirWindows", {0, 0, kScreenW, kScreenH},
     [](CScene& s) {
       const Window w = s.Make(100, 100, 300, 200, 0x404040);
       s.Client().WarpPointer(630, 470);
       s.Check("start");
       for (int i = 0; i < 5; ++i) {
         // Small, separate patches. The factor stops at 5, giving 0x50A0F0, so no colour byte
         // carries into the next.
         s.Fill(w, 10 + i * 37, 5 + i * 29, 17, 11, Rgb(0x102030 * (i + 1)));
         s.Check("fill " + std::to_string(i));
       }
       s.Fill(w, 0, 0, 300, 200, 0xFFFFFF);
       s.Check("the whole window");
     }},
    {"WindowsMappedUnmappedDestroyed", {0, 0, kScreenW, kScreenH},
     [](CScene& s) {
       const Window a = s.Make(50, 60, 200, 150, 0x3050A0);
       // Overlaps the first window by 100 by 110 pixels, so unmapping, raising and destroying each
       // change what shows in the shared part.
       const Window b = s.Make(150, 100, 200, 150, 0xA05030);
       s.Check("start");
       s.Client().Unmap(b);
       s.Check("unmapped");
       s.Client().Map(b);
       s.Check("mapped again");
       s.Client().Raise(a);
       s.Check("raised");
       s.Client().Destroy(a);
       s.Check("destroyed");
       s.Make(0, 0, kScreenW, kScreenH, 0x0A0B0C);
       s.Check("a window over the whole screen");
     }},
    {"CursorMovesAndLeaves", {0, 0, kScreenW, kScreenH},
     [](CScene& s) {
       s.Make(0, 0, 320, 240, 0x806040);
       const Cursor arrow = s.Client().MakeCursor(kArrow, 0, 0, 0xFFFFFF, 0x000000);
       s.Client().DefineCursor(s.Client().Root(), arrow);
       // One step of a single pixel makes the old and new cursor squares overlap. 319,239 and
       // 320,240 lie on either side of the window's corner, and 639,479 leaves most of the arrow
       // outside the screen.
       const std::pair<int, int> places[] = {{100, 100}, {101, 100}, {319, 239}, {320, 240},
                                             {0, 0},     {639, 479}, {5, 470},   {300, 10}};
       for (auto [x, y] : places) {
         s.Client().WarpPointer(x, y);
         s.Check("pointer at " + std::to_string(x) + "," + std::to_string(y));
       }
     }},
    {"CursorChangesShape", {0, 0, kScreenW, kScreenH},
     [](CScene& s) {
       const Window w = s.Make(200, 150, 200, 150, 0x2080F0);
       const Cursor arrow = s.Client().MakeCursor(kArrow, 0, 0, 0xFFFFFF, 0x000000);
       const Cursor block = s.Client().MakeCursor(kBlock, 3, 3, 0xFF0000, 0x00FF00);
       s.Client().DefineCursor(s.Client().Root(), arrow);
       s.Client().DefineCursor(w, block);
       s.Client().WarpPointer(150, 120);
       s.Check("arrow");
       s.Client().WarpPointer(250, 200);  // over the window: its shape
       s.Check("block");
       // The pointer does not move here, so a capture that compared cursor positions alone would
       // keep the old shape.
       s.Client().DefineCursor(w, arrow);
       s.Check("the window's shape changed, the pointer still");
       s.Client().WarpPointer(100, 100);
       s.Check("back over the root");
     }},
    {"RectangleOfTheScreen", {96, 72, 96 + 200, 72 + 160},
     [](CScene& s) {
       const Window a = s.Make(0, 0, 100, 100, 0xF0F000);
       s.Client().WarpPointer(150, 150);
       s.Check("start");
       // The rectangle covers 96 to 296 across and 72 to 232 down. The window crosses its top left
       // corner, lies inside, crosses the bottom right, leaves it, and finally covers the top left
       // corner from one pixel outside.
       const std::pair<int, int> places[] = {{50, 50}, {150, 100}, {250, 190}, {400, 300}, {95, 71}};
       for (auto [x, y] : places) {
         s.Client().Move(a, x, y);
         s.Client().WarpPointer(x + 3, y + 3);
         s.Check("window and pointer at " + std::to_string(x) + "," + std::to_string(y));
       }
     }},
    {"CaptureOriginMoves", {0, 0, 256, 192},
     [](CScene& s) {
       s.Make(100, 80, 200, 150, 0x60A0E0);
       s.Client().WarpPointer(150, 150);
       s.Check("start");
       // The first shifts overlap the previous rectangle, so stale pixels would show up displaced.
       // 384,288 plus 256 by 192 ends exactly at 640,480. The second check at each origin captures
       // an unchanged screen.
       const std::pair<int, int> origins[] = {{8, 0}, {8, 8}, {200, 100}, {384, 288}, {0, 0}};
       for (auto [x, y] : origins) {
         s.MoveCapture(x, y);
         s.Check("origin " + std::to_string(x) + "," + std::to_string(y));
         s.Check("again at " + std::to_string(x) + "," + std::to_string(y));
       }
     }},
};

// Also used by plain TEST_F tests, which have no parameter and so must not call GetParam.
class X11DamageTest : public ::testing::TestWithParam<DamageCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_xvfb.Start()) << m_xvfb.Error();
    m_client = std::make_unique<CXClient>(m_xvfb.Name());
    ASSERT_TRUE(m_client->Ok());
    m_desktop = CX11Desktop::Open({m_xvfb.Name(), true});
    ASSERT_TRUE(m_desktop);
    winlayer::SetDisplayBackend(m_desktop);
  }

  void TearDown() override {
    winlayer::SetDisplayBackend(nullptr);
    m_desktop.reset();
    m_client.reset();
    m_xvfb.Stop();
  }

  CXvfb m_xvfb;
  std::unique_ptr<CXClient> m_client;
  std::shared_ptr<CX11Desktop> m_desktop;
};

TEST_P(X11DamageTest, KeptBitmapEqualsAWholeRead) {
  // Being local, the scene and its capture are gone before TearDown clears the backend and closes
  // the desktop.
  CScene scene(*m_client, *m_desktop, GetParam().rect);
  GetParam().play(scene);
  // The kept bitmap did re-read only parts; otherwise the case proves nothing.
  EXPECT_GT(scene.PartialFrames(), 0);
}

// A still screen costs the cursor's square, and a change its own area.
TEST_F(X11DamageTest, StillScreenRereadsOnlyWhatWasDrawn) {
  CScene scene(*m_client, *m_desktop, {0, 0, kScreenW, kScreenH});
  const Window w = scene.Make(100, 100, 200, 100, 0x445566);
  m_client->DefineCursor(m_client->Root(), m_client->MakeCursor(kArrow, 0, 0, 0xFFFFFF, 0));
  m_client->WarpPointer(400, 300);
  scene.Check("first");
  // Nothing has been kept yet, so the first frame costs all 307200 pixels.
  EXPECT_EQ(scene.LastRead(), uint64_t(scene.Area()));
  scene.Check("still");
  EXPECT_LE(scene.LastRead(), uint64_t(kArrow.size() * kArrow[0].size()));
  scene.Fill(w, 10, 10, 30, 20, 0xFFFFFF);
  scene.Check("a small change");
  // 600 pixels for the fill plus 64 for the cursor, so at most 664. The lower bound makes sure the
  // change was read at all.
  EXPECT_LE(scene.LastRead(), uint64_t(30 * 20 + kArrow.size() * kArrow[0].size()));
  EXPECT_GT(scene.LastRead(), 0u);
}

// Without damage tracking every frame is a whole read.
TEST_F(X11DamageTest, WithoutTrackingEveryReadIsWhole) {
  m_desktop = CX11Desktop::Open({m_xvfb.Name(), true, false});
  ASSERT_TRUE(m_desktop);
  // SetUp installed the desktop that was just replaced, so the new one has to be installed before
  // the scene is built.
  winlayer::SetDisplayBackend(m_desktop);
  EXPECT_EQ(m_desktop->TrackDamage(), nullptr);
  CScene scene(*m_client, *m_desktop, {0, 0, kScreenW, kScreenH});
  scene.Check("first");
  scene.Check("second");
  // The first frame is whole with tracking too, so it is the second one that shows the difference.
  EXPECT_EQ(scene.LastRead(), uint64_t(scene.Area()));
}

INSTANTIATE_TEST_SUITE_P(Scenes, X11DamageTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
