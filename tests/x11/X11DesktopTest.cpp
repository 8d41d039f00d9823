// The X11 display back-end against a real (virtual-framebuffer) X server.
// gtest before Xlib, whose None and Bool macros clash with gtest's names.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "XvfbServer.h"
#include "platform/gdi/x11/X11Desktop.h"
#include "winlayer/display_control.h"

using winlayer::CursorImage;
using winlayer::CursorState;
using winlayer::DisplayMode;
using winlayer::WindowId;
using winlayer::WindowInfo;
using winlayer::x11::CX11Desktop;
using x11test::CXClient;
using x11test::CXvfb;
using x11test::Rgb;

namespace {

// A screen read as B, G, R, X bytes, with lookups by pixel.
struct Frame {
  // Sizes are in pixels but stride is in bytes, and it exceeds width * 4 when the read asked for
  // row padding.
  int width = 0, height = 0;
  size_t stride = 0;
  std::vector<uint8_t> bytes;
  // Packs the pixel as 0xRRGGBB and drops the X byte: bytes CC 66 33 00 come back as 0x3366CC.
  // Nothing is range-checked, so x and y must lie inside the rectangle last read, counted from its
  // own corner and not the screen's.
  Rgb At(int x, int y) const {
    const uint8_t* p = bytes.data() + size_t(y) * stride + size_t(x) * 4;
    return Rgb(p[2]) << 16 | Rgb(p[1]) << 8 | p[0];
  }
};

// Sizes the frame and fills it with 0xEE before the call, so a byte the back-end leaves alone can
// be told from one it wrote. The tests on padding and on the X byte rely on that. A width of 160
// with padding 12 gives a stride of 652 bytes. The frame is resized and refilled even when the
// read then fails.
bool Read(winlayer::DisplayBackend& backend, int x, int y, int w, int h, Frame& frame, size_t padding = 0) {
  frame.width = w;
  frame.height = h;
  frame.stride = size_t(w) * 4 + padding;
  frame.bytes.assign(frame.stride * size_t(h), 0xEE);
  return backend.ReadPixels(x, y, w, h, frame.bytes.data(), frame.stride, false);
}

// Keeps the order of list, not of wanted, so comparing the result checks stacking order. Ids the
// test did not ask about drop out, and a wanted window missing from list is missing from the
// result too.
std::vector<WindowId> Only(const std::vector<WindowId>& list, std::initializer_list<Window> wanted) {
  std::vector<WindowId> out;
  for (WindowId id : list)
    if (std::find(wanted.begin(), wanted.end(), Window(id)) != wanted.end()) out.push_back(id);
  return out;
}

// Gives each test its own X server, a test client that plays the other applications, and the
// desktop under test on a separate connection. Derived fixtures change the server or the desktop
// through the two virtual functions.
class X11DesktopTest : public ::testing::Test {
 protected:
  // Both hooks are called from SetUp and not from a constructor, so overrides in derived fixtures
  // take effect and may use GetParam().
  virtual CXvfb::Config ServerConfig() { return {}; }
  virtual CX11Desktop::Options DesktopOptions() { return {}; }

  // The server has to run before either connection opens. A failed ASSERT here makes gtest skip
  // the test body but still run TearDown, which copes with pointers that were never set.
  void SetUp() override {
    ASSERT_TRUE(m_xvfb.Start(ServerConfig())) << m_xvfb.Error();
    m_client = std::make_unique<CXClient>(m_xvfb.Name());
    ASSERT_TRUE(m_client->Ok());
    CX11Desktop::Options options = DesktopOptions();
    // Set after DesktopOptions() returns, so whatever display name an override puts there is
    // replaced by the running server's.
    options.displayName = m_xvfb.Name();
    m_desktop = CX11Desktop::Open(options);
    ASSERT_TRUE(m_desktop);
  }
  // Both connections close while the server is still up, because Xlib by default ends the process
  // when it finds a connection broken. Tests that already reset a pointer themselves are fine, as
  // a second reset does nothing.
  void TearDown() override {
    m_desktop.reset();
    m_client.reset();
    m_xvfb.Stop();
  }

  // Creates the window through the test client, so to the desktop it belongs to another
  // application. The defaults, pid 0 and an empty class, serve as a window that names neither its
  // process nor its class.
  Window Make(int x, int y, int w, int h, Rgb colour, uint32_t pid = 0, const std::string& cls = "") {
    CXClient::WindowDesc desc = CXClient::Desc(x, y, w, h, colour, pid);
    desc.className = cls;
    return m_client->CreateWindow(desc);
  }

  // Declared in this order so that destruction, which runs backwards, would also drop the desktop
  // first and the server last.
  CXvfb m_xvfb;
  std::unique_ptr<CXClient> m_client;
  std::shared_ptr<CX11Desktop> m_desktop;
};

// ---- Choosing the back-end ----------------------------------------------

TEST(X11Selection, UnreachableDisplayGivesNoBackend) {
  // Failure to connect has to come back as an empty pointer. The two spellings cover the plain
  // display number and the explicit unix transport.
  EXPECT_FALSE(CX11Desktop::Open({":1999", true}));
  EXPECT_FALSE(CX11Desktop::Open({"unix:1999", true}));
}

// DISPLAY belongs to the whole process and is left unset at the end. The fixture tests don't
// depend on it, since they pass the server's name explicitly.
TEST(X11Selection, FactoryFollowsDisplayVariable) {
  CXvfb xvfb;
  ASSERT_TRUE(xvfb.Start()) << xvfb.Error();

  setenv("DISPLAY", xvfb.Name().c_str(), 1);
  auto x11 = winlayer::MakeDisplayBackend("x11");
  ASSERT_TRUE(x11);
  EXPECT_STREQ(x11->Name(), "x11");
  auto chosen = winlayer::MakeDisplayBackend("auto");
  ASSERT_TRUE(chosen);
  EXPECT_STREQ(chosen->Name(), "x11");

  setenv("DISPLAY", ":1999", 1);  // nothing listens there
  // Asking for "x11" by name is strict and gives null when the display can't be reached, whereas
  // "auto" falls back to the virtual back-end.
  EXPECT_FALSE(winlayer::MakeDisplayBackend("x11"));
  chosen = winlayer::MakeDisplayBackend("auto");
  ASSERT_TRUE(chosen);
  EXPECT_STREQ(chosen->Name(), "virtual");

  unsetenv("DISPLAY");
  EXPECT_FALSE(winlayer::MakeDisplayBackend("x11"));
}

// ---- Display mode and pixels at each depth --------------------------------

struct DepthCase {
  // Depth counts the bits that carry colour and bitsPerPixel the storage GetMode() reports: a
  // depth of 24 is expected as 32, while 16 and 8 are the same in both.
  int depth;
  int bitsPerPixel;
};
// gtest uses this to print the parameter in failure messages; without it the struct would appear
// as raw bytes.
std::ostream& operator<<(std::ostream& os, const DepthCase& c) { return os << "depth " << c.depth; }

class X11DepthTest : public X11DesktopTest, public ::testing::WithParamInterface<DepthCase> {
 protected:
  // A screen smaller than the default also shows that the reported size comes from the server and
  // is not a constant.
  CXvfb::Config ServerConfig() override {
    CXvfb::Config config;
    config.width = 320;
    config.height = 200;
    config.depth = GetParam().depth;
    return config;
  }
};

TEST_P(X11DepthTest, ModeAndPrimaryColours) {
  const DisplayMode mode = m_desktop->GetMode();
  EXPECT_EQ(mode.width, 320);
  EXPECT_EQ(mode.height, 200);
  EXPECT_EQ(mode.bitsPerPixel, GetParam().bitsPerPixel);
  EXPECT_GT(mode.refreshHz, 0);
  // The right and bottom edges are exclusive, so with the origin at 0 they equal the width and
  // height.
  const RECT screen = m_desktop->VirtualScreen();
  EXPECT_EQ(screen.right, 320);
  EXPECT_EQ(screen.bottom, 200);

  // Colours whose channels are all 0 or 255 survive every depth exactly.
  const Rgb colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFFFFFF};
  // Window i covers x from 10 + 60i to 59 + 60i and y from 20 to 59, leaving 10 pixels of
  // background between neighbours. The last one ends at x 299, inside the 320-pixel screen.
  for (int i = 0; i < 5; ++i) Make(10 + i * 60, 20, 50, 40, colours[i]);
  Frame frame;
  ASSERT_TRUE(Read(*m_desktop, 0, 0, 320, 200, frame));
  for (int i = 0; i < 5; ++i) {
    // The two corners inside the window and the pixel diagonally past the second pin down position
    // and size to the pixel. For window 0 these are (10, 20), (59, 59) and (60, 60).
    EXPECT_EQ(frame.At(10 + i * 60, 20), colours[i]) << "window " << i;
    EXPECT_EQ(frame.At(59 + i * 60, 59), colours[i]) << "window " << i;
    EXPECT_EQ(frame.At(60 + i * 60, 60), 0u) << "background right of window " << i;
  }
  // Stepping by 4 from byte 3 meets only X bytes because this read has no row padding. The buffer
  // started as 0xEE, so a 0 here was written by the conversion.
  for (size_t i = 3; i < frame.bytes.size(); i += 4) ASSERT_EQ(frame.bytes[i], 0) << "X byte at " << i;
}

// The lambda turns each depth into a test name suffix such as Depth16. gtest wants these suffixes
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Depths, X11DepthTest,
                         ::testing::Values(DepthCase{24, 32}, DepthCase{16, 16}, DepthCase{8, 8}),
                         [](const auto& info) { return "Depth" + std::to_string(info.param.depth); });

// ---- Pixel paths: shared memory, refused shared memory, plain reads -------

struct PathCase {
  // The name doubles as the test name suffix, so it can't hold spaces or punctuation. Shared
  // memory is expected only when the server offers it and the options allow it; either one missing
  // must lead to a plain read with the same pixels.
  const char* name;
  bool serverHasShm;
  bool allowShm;
  bool expectShm;
};
std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.name; }

class X11PixelPathTest : public X11DesktopTest, public ::testing::WithParamInterface<PathCase> {
 protected:
  CXvfb::Config ServerConfig() override {
    CXvfb::Config config;
    // Starts the server with its shared memory extension switched off, so the desktop has to find
    // out for itself that it can't use it.
    if (!GetParam().serverHasShm) config.extraArgs = {"-extension", "MIT-SHM"};
    return config;
  }
  CX11Desktop::Options DesktopOptions() override { return {"", GetParam().allowShm}; }
};

TEST_P(X11PixelPathTest, RectangleLandsAtStride) {
  Make(100, 80, 120, 90, 0x3366CC);
  Make(180, 120, 60, 60, 0xCC6633);  // overlaps the first, on top
  Frame frame;
  const size_t padding = 12;
  // Frame coordinates are screen coordinates minus (90, 70). The stride is 160 * 4 + 12 = 652
  // bytes, so code that assumed tightly packed rows would shift every row after the first.
  ASSERT_TRUE(Read(*m_desktop, 90, 70, 160, 120, frame, padding));
  // This tells about the most recent read, so it has to be checked before another one is made.
  EXPECT_EQ(m_desktop->LastReadUsedShm(), GetParam().expectShm);
  EXPECT_EQ(frame.At(0, 0), 0u);                  // (90, 70): background
  EXPECT_EQ(frame.At(10, 10), 0x3366CCu);         // (100, 80): first window's corner
  EXPECT_EQ(frame.At(89, 49), 0x3366CCu);         // (179, 119)
  EXPECT_EQ(frame.At(90, 50), 0xCC6633u);         // (180, 120): second window over the first
  EXPECT_EQ(frame.At(149, 109), 0xCC6633u);       // (239, 179)
  EXPECT_EQ(frame.At(150, 110), 0u);              // (240, 180): background again
  for (int row = 0; row < frame.height; ++row)
    for (size_t i = 0; i < padding; ++i)
      ASSERT_EQ(frame.bytes[size_t(row) * frame.stride + size_t(frame.width) * 4 + i], 0xEE)
          << "padding of row " << row << " overwritten";

  // The next frame shows what changed in between.
  m_client->Destroy(Make(90, 70, 20, 20, 0x00FF00));
  // Sits at the corner of the captured rectangle, so frame pixel (0, 0) shows it. That pixel was
  // background in the first read and a green window has come and gone since, so only a fresh
  // capture gives magenta.
  Window moved = Make(90, 70, 20, 20, 0xFF00FF);
  ASSERT_TRUE(Read(*m_desktop, 90, 70, 160, 120, frame, padding));
  EXPECT_EQ(frame.At(0, 0), 0xFF00FFu);
  // The new place lies outside the captured area, which ends at (249, 189), so the corner must
  // turn back to background.
  m_client->Move(moved, 300, 300);
  ASSERT_TRUE(Read(*m_desktop, 90, 70, 160, 120, frame, padding));
  EXPECT_EQ(frame.At(0, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, X11PixelPathTest,
                         ::testing::Values(PathCase{"Shm", true, true, true},
                                           PathCase{"ServerWithoutShm", false, true, false},
                                           PathCase{"ShmNotAllowed", true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(X11DesktopTest, OneSegmentPerCaptureSize) {
  // Counted against a starting value, so segments the process already holds don't matter.
  const int before = x11test::OwnShmSegments();
  Frame frame;
  // Five positions but one size, so a single segment has to serve all of them.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Read(*m_desktop, i, i, 200, 100, frame));
  EXPECT_EQ(x11test::OwnShmSegments(), before + 1);
  ASSERT_TRUE(Read(*m_desktop, 0, 0, 64, 64, frame));
  // Going back to 200 by 100 after another size must reuse the segment kept from before: two
  // sizes, two segments, although the size changed twice.
  ASSERT_TRUE(Read(*m_desktop, 10, 10, 200, 100, frame));
  EXPECT_EQ(x11test::OwnShmSegments(), before + 2);
  // Sizes beyond the few kept recently give their segments back.
  for (int w = 16; w <= 160; w += 16) ASSERT_TRUE(Read(*m_desktop, 0, 0, w, 16, frame));
  // Ten more widths, 16 to 160, have gone by. The bound is an upper limit and not an exact count,
  // so it leaves some room in how many sizes are kept.
  EXPECT_LE(x11test::OwnShmSegments(), before + 4);
  // Closing the desktop must give back the kept segments too, which brings the count to where it
  // started.
  m_desktop.reset();
  EXPECT_EQ(x11test::OwnShmSegments(), before);
}

TEST_F(X11DesktopTest, RectanglesOffScreenFailCleanly) {
  Frame frame;
  const struct {
    int x, y, w, h;
  } cases[] = {{600, 0, 100, 10}, {0, 470, 10, 20}, {-5, 0, 10, 10}, {0, -1, 10, 10}, {700, 500, 8, 8}};
  // The count is compared at the end, so each refusal below must also leave no X error behind that
  // nobody was waiting for.
  const unsigned long strays = winlayer::x11::StrayErrorCount();
  for (const auto& c : cases) {
    // On the 640 by 480 screen the cases run past the right edge (600 + 100), past the bottom (470
    // + 20), start left of it, start above it, and lie wholly outside. A partly visible rectangle
    // fails as a whole and is not clipped.
    EXPECT_FALSE(Read(*m_desktop, c.x, c.y, c.w, c.h, frame)) << c.x << "," << c.y;
  }
  // The refused arguments are a width of zero, a null buffer, and a stride of 39, one byte short
  // of ten 4-byte pixels.
  EXPECT_FALSE(m_desktop->ReadPixels(0, 0, 0, 10, frame.bytes.data(), 40, false));
  EXPECT_FALSE(m_desktop->ReadPixels(0, 0, 10, 10, nullptr, 40, false));
  EXPECT_FALSE(m_desktop->ReadPixels(0, 0, 10, 10, frame.bytes.data(), 39, false));
  EXPECT_EQ(winlayer::x11::StrayErrorCount(), strays);
  // The connection is still good afterwards.
  ASSERT_TRUE(Read(*m_desktop, 630, 470, 10, 10, frame));
  EXPECT_TRUE(m_desktop->IsConnected());
}

// ---- Windows ---------------------------------------------------------------

TEST_F(X11DesktopTest, WithoutWindowManagerRootChildrenTopmostFirst) {
  // X puts a new window on top of its siblings, so creating a, b, c leaves c topmost and the list
  // reads c, b, a.
  const Window a = Make(10, 10, 50, 50, 0xFF0000);
  const Window b = Make(20, 20, 50, 50, 0x00FF00);
  const Window c = Make(30, 30, 50, 50, 0x0000FF);
  EXPECT_EQ(Only(m_desktop->TopLevelWindows(), {a, b, c}), (std::vector<WindowId>{WindowId(c), WindowId(b), WindowId(a)}));
  m_client->Raise(a);
  EXPECT_EQ(Only(m_desktop->TopLevelWindows(), {a, b, c}), (std::vector<WindowId>{WindowId(a), WindowId(c), WindowId(b)}));
  EXPECT_EQ(m_desktop->DesktopWindow(), WindowId(m_client->Root()));
  // The root is the parent of the listed windows and must not show up among them.
  for (WindowId id : m_desktop->TopLevelWindows()) EXPECT_NE(id, m_desktop->DesktopWindow());
}

TEST_F(X11DesktopTest, SetForegroundRaisesAndFocuses) {
  const Window a = Make(10, 10, 50, 50, 0xFF0000);
  const Window b = Make(20, 20, 50, 50, 0x00FF00);
  ASSERT_TRUE(m_desktop->SetForeground(WindowId(a)));
  EXPECT_EQ(Only(m_desktop->TopLevelWindows(), {a, b}), (std::vector<WindowId>{WindowId(a), WindowId(b)}));
  Window focus = 0;
  int revert = 0;
  // Asked over the test client's connection, so the answer proves that the focus request reached
  // the server and was not just queued on the desktop's side.
  XGetInputFocus(m_client->Display(), &focus, &revert);
  EXPECT_EQ(focus, a);
  Frame frame;
  // The point (25, 25) lies in both windows, a covering 10 to 59 and b 20 to 69, so its colour
  // tells which one is on top.
  ASSERT_TRUE(Read(*m_desktop, 25, 25, 8, 8, frame));
  EXPECT_EQ(frame.At(0, 0), 0xFF0000u);  // a now covers b
}

TEST_F(X11DesktopTest, FakeWindowManagerStackingListIsUsed) {
  const Window a = Make(10, 10, 50, 50, 0xFF0000);
  const Window b = Make(20, 20, 50, 50, 0x00FF00);
  const Window c = Make(30, 30, 50, 50, 0x0000FF);
  // The manager's order (a top, then c, then b) differs from the server's.
  const Window check = m_client->StartFakeWindowManager({b, c, a});
  // The manager's list runs from bottom to top, so {b, c, a} comes back reversed. It is compared
  // without Only, so nothing outside the manager's list may appear.
  EXPECT_EQ(m_desktop->TopLevelWindows(), (std::vector<WindowId>{WindowId(a), WindowId(c), WindowId(b)}));
  // A manager that died leaves a stale check window: its list is not trusted.
  m_client->Destroy(check);
  // With the manager gone the answer falls back to the server's own stacking of the root's
  // children, where c was created last.
  EXPECT_EQ(Only(m_desktop->TopLevelWindows(), {a, b, c}), (std::vector<WindowId>{WindowId(c), WindowId(b), WindowId(a)}));
}

TEST_F(X11DesktopTest, ReparentedClientHasItsFrameRectangle) {
  CXClient::WindowDesc frameSpec;
  frameSpec.x = 100;
  frameSpec.y = 50;
  frameSpec.width = 210;
  frameSpec.height = 130;
  frameSpec.border = 1;
  frameSpec.colour = 0x202020;
  // The frame plays the decoration a window manager puts around an application: a child of the
  // root, with no pid or class of its own.
  const Window frame = m_client->CreateWindow(frameSpec);
  CXClient::WindowDesc clientSpec;
  clientSpec.parent = frame;
  clientSpec.x = 5;
  clientSpec.y = 25;
  clientSpec.width = 200;
  clientSpec.height = 100;
  clientSpec.colour = 0x00FFFF;
  clientSpec.pid = 4242;
  clientSpec.className = "Editor";
  const Window client = m_client->CreateWindow(clientSpec);
  // Window managers put WM_STATE on the application windows they manage. With no stacking list to
  // read, this is what tells the client from the frame around it.
  m_client->SetWmState(client, NormalState);
  m_client->StartFakeWindowManager({}, false);  // a manager without the stacking list

  const std::vector<WindowId> list = m_desktop->TopLevelWindows();
  // The client is listed in place of its frame, even though only the frame is a direct child of
  // the root.
  EXPECT_NE(std::find(list.begin(), list.end(), WindowId(client)), list.end());
  EXPECT_EQ(std::find(list.begin(), list.end(), WindowId(frame)), list.end());
  WindowInfo info;
  ASSERT_TRUE(m_desktop->GetWindowInfo(WindowId(client), info));
  EXPECT_EQ(info.rect.left, 100);  // the frame's outer edge, border included
  EXPECT_EQ(info.rect.top, 50);
  // An X border lies outside the width and is there on both sides: 210 + 2 * 1 = 212, so the right
  // edge is at 312.
  EXPECT_EQ(info.rect.right, 100 + 210 + 2);
  EXPECT_EQ(info.rect.bottom, 50 + 130 + 2);
  EXPECT_EQ(info.processId, 4242u);
  EXPECT_EQ(info.className, u"Editor");

  // An unmanaged child window reports its own place on the screen.
  CXClient::WindowDesc innerSpec;
  innerSpec.parent = client;
  innerSpec.x = 10;
  innerSpec.y = 20;
  innerSpec.width = 30;
  innerSpec.height = 40;
  const Window inner = m_client->CreateWindow(innerSpec);
  ASSERT_TRUE(m_desktop->GetWindowInfo(WindowId(inner), info));
  // The offsets add up through the parents: frame position 100, frame border 1, client offset 5
  // and own offset 10 give 116. This window has no WM_STATE, so it isn't widened to the frame as
  // the client was.
  EXPECT_EQ(info.rect.left, 100 + 1 + 5 + 10);
  EXPECT_EQ(info.rect.top, 50 + 1 + 25 + 20);
  EXPECT_EQ(info.rect.right, 100 + 1 + 5 + 10 + 30);
  EXPECT_EQ(info.rect.bottom, 50 + 1 + 25 + 20 + 40);
}

TEST_F(X11DesktopTest, WindowInfoOwnerClassAndGeometry) {
  CXClient::WindowDesc desc;
  desc.x = 40;
  desc.y = 30;
  desc.width = 100;
  desc.height = 60;
  desc.border = 3;
  desc.pid = 31337;
  desc.className = "Calc";
  const Window w = m_client->CreateWindow(desc);
  WindowInfo info;
  ASSERT_TRUE(m_desktop->GetWindowInfo(WindowId(w), info));
  EXPECT_EQ(info.rect.left, 40);
  EXPECT_EQ(info.rect.top, 30);
  // The position names the outer corner of the border, so left stays 40, while the size grows by 3
  // on each side: 100 + 6.
  EXPECT_EQ(info.rect.right, 40 + 100 + 6);
  EXPECT_EQ(info.rect.bottom, 30 + 60 + 6);
  EXPECT_TRUE(info.visible);
  EXPECT_FALSE(info.minimised);
  EXPECT_EQ(info.processId, 31337u);
  // X has no notion of a window's thread, so the process id is reported for both.
  EXPECT_EQ(info.threadId, 31337u);
  EXPECT_EQ(info.className, u"Calc");

  // Windows that name no process: one application per X client, never a shared 0.
  const Window bare = Make(0, 0, 10, 10, 0);
  const Window bare2 = Make(20, 0, 10, 10, 0);
  CXClient other(m_xvfb.Name());
  ASSERT_TRUE(other.Ok());
  // Made over a second connection, so the server sees a different client. It has to stay open
  // until the query below, since closing it would normally destroy the window.
  const Window foreign = other.CreateWindow(CXClient::WindowDesc{});
  WindowInfo info2, info3;
  ASSERT_TRUE(m_desktop->GetWindowInfo(WindowId(bare), info));
  ASSERT_TRUE(m_desktop->GetWindowInfo(WindowId(bare2), info2));
  ASSERT_TRUE(m_desktop->GetWindowInfo(WindowId(foreign), info3));
  EXPECT_NE(info.processId, 0u);
  // The first window's pid must not spread to this one just because the same client made both.
  EXPECT_NE(info.processId, 31337u);
  EXPECT_EQ(info.processId, info2.processId) << "same client";
  EXPECT_NE(info.processId, info3.processId) << "another client";
  EXPECT_NE(info3.processId, 0u);
  // info still held "Calc" from the first query, so this also checks that a missing class clears
  // the old text.
  EXPECT_EQ(info.className, u"");

  ASSERT_TRUE(m_desktop->GetWindowInfo(m_desktop->DesktopWindow(), info));
  EXPECT_EQ(info.rect.right, 640);
  EXPECT_EQ(info.rect.bottom, 480);
  EXPECT_TRUE(info.visible);
}

TEST_F(X11DesktopTest, ClassNamesDecodeUtf8OrLatin1) {
  // The literals are split before "e" and "Cam" because a hex escape takes in as many hex digits
  // as follow, and those letters would count. Expected names are UTF-16: the character beyond the
  // BMP takes two units, and the lone C3 byte, a UTF-8 lead with nothing after it, becomes U+00C3.
  const struct {
    const char* raw;
    std::u16string expected;
  } cases[] = {
      {"Plain", u"Plain"},
      {"Gr\xC3\xBC\xC3\x9F" "e", u"Grüße"},             // UTF-8
      {"Gr\xFC\xDF" "e", u"Grüße"},                     // Latin-1
      {"\xF0\x9F\x93\xB9" "Cam", u"\U0001F4F9Cam"},     // beyond the BMP
      {"cut\xC3", u"cut\u00C3"},                        // truncated sequence: Latin-1
  };
  for (const auto& c : cases) {
    const Window w = Make(0, 0, 10, 10, 0, 0, c.raw);
    WindowInfo info;
    ASSERT_TRUE(m_desktop->GetWindowInfo(WindowId(w), info));
    EXPECT_EQ(info.className, c.expected) << c.raw;
  }
}

TEST_F(X11DesktopTest, VisibilityAndMinimisedStates) {
  // An iconic window counts as both visible and minimised although it is unmapped, which matches
  // Windows, where a minimised window keeps its visible style. A window that is merely unmapped
  // counts as neither, so the two can't be told apart by the map state alone.
  enum Hint { kNone, kNormal, kIconic, kNetHidden };
  const struct {
    const char* name;
    bool mapped;
    Hint hint;
    bool visible;
    bool minimised;
  } cases[] = {
      {"mapped", true, kNone, true, false},
      {"unmapped", false, kNone, false, false},
      {"normal state", true, kNormal, true, false},
      {"iconic, unmapped as ICCCM says", false, kIconic, true, true},
      {"_NET_WM_STATE_HIDDEN", true, kNetHidden, true, true},
  };
  for (const auto& c : cases) {
    CXClient::WindowDesc desc;
    desc.map = c.mapped;
    const Window w = m_client->CreateWindow(desc);
    if (c.hint == kNormal) m_client->SetWmState(w, NormalState);
    if (c.hint == kIconic) m_client->SetWmState(w, IconicState);
    if (c.hint == kNetHidden) m_client->SetNetWmHidden(w);
    WindowInfo info;
    ASSERT_TRUE(m_desktop->GetWindowInfo(WindowId(w), info)) << c.name;
    EXPECT_EQ(info.visible, c.visible) << c.name;
    EXPECT_EQ(info.minimised, c.minimised) << c.name;
  }
  // Input-only windows draw nothing, so they don't count as visible.
  const Window inputOnly = XCreateWindow(m_client->Display(), m_client->Root(), 0, 0, 50, 50, 0, 0, InputOnly,
                                         CopyFromParent, 0, nullptr);
  // Mapped on purpose, so that only its input-only class can be the reason it counts as not
  // visible.
  m_client->Map(inputOnly);
  WindowInfo info;
  ASSERT_TRUE(m_desktop->GetWindowInfo(WindowId(inputOnly), info));
  EXPECT_FALSE(info.visible);
}

TEST_F(X11DesktopTest, DeadAndBogusWindowsFailWithoutXErrors) {
  const Window w = Make(10, 10, 50, 50, 0xFF0000, 77, "Gone");
  WindowInfo info;
  // Asking while the window is alive gives the desktop the chance to keep an answer, which it must
  // not hand out once the window is destroyed.
  ASSERT_TRUE(m_desktop->GetWindowInfo(WindowId(w), info));
  m_client->Destroy(w);
  const unsigned long strays = winlayer::x11::StrayErrorCount();
  // A destroyed window, the null id, and ids no client here has made. X resource ids use only the
  // low 29 bits, so 0x1FFFFFFF is the largest possible and 0xFFFFFFFF can't be one at all.
  const WindowId bogus[] = {WindowId(w), 0, 0x7FFFFFF, 0x1FFFFFFF, 0xFFFFFFFF};
  for (WindowId id : bogus) {
    EXPECT_FALSE(m_desktop->GetWindowInfo(id, info)) << std::hex << id;
    EXPECT_FALSE(m_desktop->SetForeground(id)) << std::hex << id;
  }
  // An id that names a pixmap, not a window.
  const Pixmap pixmap = XCreatePixmap(m_client->Display(), m_client->Root(), 4, 4, 24);
  // The two connections have no order between them, so the pixmap must exist on the server before
  // the desktop asks about it.
  m_client->Sync();
  EXPECT_FALSE(m_desktop->GetWindowInfo(WindowId(pixmap), info));
  // The root is a real window, but it can't be brought to the foreground, so this must be refused.
  EXPECT_FALSE(m_desktop->SetForeground(m_desktop->DesktopWindow()));
  EXPECT_EQ(winlayer::x11::StrayErrorCount(), strays);
  EXPECT_TRUE(m_desktop->IsConnected());
}

TEST_F(X11DesktopTest, WindowsDyingDuringQueriesNeverKillTheProcess) {
  // Another client creates and destroys windows as fast as it can while we
  // list and query them: every answer is either complete or a clean failure.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    // The thread opens its own connection, so no Xlib display is shared between the threads.
    CXClient other(m_xvfb.Name());
    while (!stop) {
      CXClient::WindowDesc desc;
      desc.pid = 99;
      desc.className = "Churn";
      const Window w = other.CreateWindow(desc);
      other.Destroy(w);
    }
  });
  for (int i = 0; i < 300; ++i) {
    for (WindowId id : m_desktop->TopLevelWindows()) {
      WindowInfo info;
      if (m_desktop->GetWindowInfo(id, info)) {
        // Geometry comes with the window's creation, so a complete answer has it.
        EXPECT_EQ(info.rect.right - info.rect.left, 100);
        EXPECT_EQ(info.rect.bottom - info.rect.top, 100);
      }
    }
  }
  stop = true;
  // The thread uses stop and the fixture by reference, so it has to finish before either goes
  // away.
  churn.join();
  EXPECT_TRUE(m_desktop->IsConnected());
  EXPECT_EQ(winlayer::x11::StrayErrorCount(), 0u);
}

TEST_F(X11DesktopTest, AnswersFollowChangesMadeByOtherClients) {
  // Each case asks once (so the answer may be kept), lets another client
  // change the window, and asks again at once.
  struct Case {
    const char* name;
    std::function<void(Window)> change;
    // The checks are void lambdas, so a failed ASSERT inside one leaves only that lambda and the
    // loop goes on to the next case.
    std::function<void(bool, const WindowInfo&)> check;
  };
  CXClient& c = *m_client;
  const Case cases[] = {
      {"move", [&](Window w) { c.Move(w, 200, 210); },
       [](bool ok, const WindowInfo& i) { ASSERT_TRUE(ok); EXPECT_EQ(i.rect.left, 200); EXPECT_EQ(i.rect.top, 210); }},
      {"resize", [&](Window w) { XResizeWindow(c.Display(), w, 33, 44); c.Sync(); },
       [](bool ok, const WindowInfo& i) { ASSERT_TRUE(ok); EXPECT_EQ(i.rect.right - i.rect.left, 33); EXPECT_EQ(i.rect.bottom - i.rect.top, 44); }},
      {"unmap", [&](Window w) { c.Unmap(w); },
       [](bool ok, const WindowInfo& i) { ASSERT_TRUE(ok); EXPECT_FALSE(i.visible); }},
      {"owner", [&](Window w) { c.SetPid(w, 555); },
       [](bool ok, const WindowInfo& i) { ASSERT_TRUE(ok); EXPECT_EQ(i.processId, 555u); }},
      {"class", [&](Window w) {
         // XClassHint wants non-const pointers, hence the casts; XSetClassHint only reads them. Of
         // the two strings, instance and class, the desktop must report the second.
         XClassHint hint{const_cast<char*>("i"), const_cast<char*>("Renamed")};
         XSetClassHint(c.Display(), w, &hint);
         // A direct Xlib call stays in this connection's buffer until it is flushed. Without the
         // sync the desktop could ask before the change had reached the server.
         c.Sync();
       },
       [](bool ok, const WindowInfo& i) { ASSERT_TRUE(ok); EXPECT_EQ(i.className, u"Renamed"); }},
      {"hidden", [&](Window w) { c.SetNetWmHidden(w); },
       [](bool ok, const WindowInfo& i) { ASSERT_TRUE(ok); EXPECT_TRUE(i.minimised); }},
      {"iconic", [&](Window w) { c.SetWmState(w, IconicState); c.Unmap(w); },
       [](bool ok, const WindowInfo& i) { ASSERT_TRUE(ok); EXPECT_TRUE(i.minimised); EXPECT_TRUE(i.visible); }},
      {"destroy", [&](Window w) { c.Destroy(w); },
       [](bool ok, const WindowInfo&) { EXPECT_FALSE(ok); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Window w = Make(10, 20, 50, 60, 0x123456, 1, "Before");
    WindowInfo info;
    ASSERT_TRUE(m_desktop->GetWindowInfo(WindowId(w), info));
    // The second question can be answered from what the first one left behind, which is the state
    // the change must then invalidate.
    ASSERT_TRUE(m_desktop->GetWindowInfo(WindowId(w), info));
    test.change(w);
    // A fresh struct, so values left from the earlier answers can't make a check pass.
    WindowInfo after;
    const bool ok = m_desktop->GetWindowInfo(WindowId(w), after);
    test.check(ok, after);
  }

  // A client two levels inside its frame moves with the frame and with the
  // level between them.
  CXClient::WindowDesc desc;
  desc.x = 100;
  desc.y = 100;
  desc.width = 200;
  desc.height = 200;
  const Window frame = c.CreateWindow(desc);
  desc.parent = frame;
  desc.x = 10;
  desc.y = 10;
  desc.width = 150;
  desc.height = 150;
  const Window middle = c.CreateWindow(desc);
  desc.parent = middle;
  desc.x = 5;
  desc.y = 5;
  desc.width = 100;
  desc.height = 100;
  const Window client = c.CreateWindow(desc);
  c.SetWmState(client, NormalState);
  WindowInfo info;
  ASSERT_TRUE(m_desktop->GetWindowInfo(WindowId(client), info));
  // The frame's edge, not the client's own place, which would be 100 + 10 + 5 = 115.
  EXPECT_EQ(info.rect.left, 100);
  c.Move(frame, 150, 100);
  ASSERT_TRUE(m_desktop->GetWindowInfo(WindowId(client), info));
  EXPECT_EQ(info.rect.left, 150);
  // The width is the frame's 200, so moving it to 150 puts the right edge at 350. The client
  // itself never got a new position relative to its parent, so an answer kept for it has to depend
  // on its ancestors as well.
  EXPECT_EQ(info.rect.right, 350);
  XResizeWindow(c.Display(), frame, 300, 200);
  c.Sync();
  ASSERT_TRUE(m_desktop->GetWindowInfo(WindowId(client), info));
  // Only the frame grew, to 300 wide, and the client's answer must follow: 150 + 300 = 450.
  EXPECT_EQ(info.rect.right, 450);

  // The manager's stacking list, changed between two questions.
  const Window a = Make(0, 0, 10, 10, 0), b = Make(0, 0, 10, 10, 0);
  c.StartFakeWindowManager({a, b});
  EXPECT_EQ(m_desktop->TopLevelWindows(), (std::vector<WindowId>{WindowId(b), WindowId(a)}));
  // The same windows in the other order, so a kept list can't be recognised as stale by its length
  // or its members.
  c.SetStackingList({b, a});
  EXPECT_EQ(m_desktop->TopLevelWindows(), (std::vector<WindowId>{WindowId(a), WindowId(b)}));
}

// ---- Cursor ----------------------------------------------------------------

TEST_F(X11DesktopTest, CursorShapeHotspotAndPosition) {
  // One character per pixel: '#' is the foreground colour, '.' the background colour and a space
  // is transparent. The last row tests transparency on both sides of the shape.
  const std::vector<std::string> arrow = {
      "#.....",
      "##....",
      "###...",
      "####..",
      "  ##  ",
  };
  const Cursor shape = m_client->MakeCursor(arrow, 1, 2, 0xFF0000, 0x0000FF);
  // Windows without a cursor of their own take their parent's, so setting it on the root covers
  // the empty screen.
  m_client->DefineCursor(m_client->Root(), shape);
  m_client->WarpPointer(200, 150);

  CursorState state;
  ASSERT_TRUE(m_desktop->GetCursorState(state));
  EXPECT_TRUE(state.showing);
  EXPECT_EQ(state.pos.x, 200);
  EXPECT_EQ(state.pos.y, 150);
  EXPECT_NE(state.shapeId, 0u);
  CursorImage image;
  // State and image are fetched separately: the state carries only an id, and this call turns the
  // id into pixels.
  ASSERT_TRUE(m_desktop->GetCursorImage(state.shapeId, image));
  ASSERT_EQ(image.width, 6);
  ASSERT_EQ(image.height, 5);
  EXPECT_EQ(image.hotspot.x, 1);
  EXPECT_EQ(image.hotspot.y, 2);
  ASSERT_EQ(image.argb.size(), 30u);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) {
      const char c = arrow[size_t(y)][size_t(x)];
      // Solid pixels get full alpha above their 0xRRGGBB colour and transparent ones are 0
      // throughout. At (2, 1) the row "##...." has '.', so element 1 * 6 + 2 = 8 must be
      // 0xFF0000FF.
      const uint32_t expected = c == '#' ? 0xFFFF0000u : c == '.' ? 0xFF0000FFu : 0u;
      EXPECT_EQ(image.argb[size_t(y * 6 + x)], expected) << x << "," << y;
    }

  // The same shape keeps its id as the pointer moves; another shape gets a new one.
  m_client->WarpPointer(5, 6);
  CursorState moved;
  ASSERT_TRUE(m_desktop->GetCursorState(moved));
  EXPECT_EQ(moved.pos.x, 5);
  EXPECT_EQ(moved.pos.y, 6);
  EXPECT_EQ(moved.shapeId, state.shapeId);
  const Cursor other = m_client->MakeCursor({"##", "##"}, 0, 0, 0x00FF00, 0);
  m_client->DefineCursor(m_client->Root(), other);
  CursorState changed;
  ASSERT_TRUE(m_desktop->GetCursorState(changed));
  EXPECT_NE(changed.shapeId, state.shapeId);
  ASSERT_TRUE(m_desktop->GetCursorImage(changed.shapeId, image));
  EXPECT_EQ(image.width, 2);
  EXPECT_EQ(image.argb[0], 0xFF00FF00u);
  // The earlier shape is still known for a frame that asked before the change.
  ASSERT_TRUE(m_desktop->GetCursorImage(state.shapeId, image));
  EXPECT_EQ(image.width, 6);
  // An id that was never handed out must fail and not give the current shape instead.
  EXPECT_FALSE(m_desktop->GetCursorImage(0x12345u, image));

  // A window's own cursor shows while the pointer is over it.
  const Window w = Make(300, 300, 50, 50, 0x808080);
  m_client->DefineCursor(w, shape);
  m_client->WarpPointer(320, 320);
  ASSERT_TRUE(m_desktop->GetCursorState(moved));
  // The pointer is now over a window that uses the first shape. Its old id must come back although
  // another shape was shown in between, so ids follow the shape and not the order of changes.
  EXPECT_EQ(moved.shapeId, state.shapeId);
}

TEST_F(X11DesktopTest, BlankCursorIsNotShowing) {
  // Nothing but transparent pixels. The server still has a cursor here, so the query succeeds and
  // it is the showing flag that says there is nothing to draw.
  const Cursor blank = m_client->MakeCursor({"    ", "    "}, 0, 0, 0, 0);
  m_client->DefineCursor(m_client->Root(), blank);
  CursorState state;
  ASSERT_TRUE(m_desktop->GetCursorState(state));
  EXPECT_FALSE(state.showing);
}

// ---- A server that goes away -----------------------------------------------

TEST_F(X11DesktopTest, LostServerFailsCallsAndKeepsTheProcess) {
  const Window w = Make(10, 10, 50, 50, 0xFF0000);
  Frame frame;
  // Read once while all is well, so the loss hits a desktop with its capture already set up.
  ASSERT_TRUE(Read(*m_desktop, 0, 0, 64, 64, frame));
  EXPECT_FALSE(m_desktop->IsLost());
  const DisplayMode before = m_desktop->GetMode();
  // Writing to the dead socket must not raise SIGPIPE either.
  m_client.reset();
  m_xvfb.Kill();

  EXPECT_FALSE(Read(*m_desktop, 0, 0, 64, 64, frame));
  EXPECT_FALSE(m_desktop->IsConnected());
  EXPECT_TRUE(m_desktop->IsLost()) << "a recording of it must be able to tell";
  WindowInfo info;
  EXPECT_FALSE(m_desktop->GetWindowInfo(WindowId(w), info));
  EXPECT_FALSE(m_desktop->SetForeground(WindowId(w)));
  EXPECT_TRUE(m_desktop->TopLevelWindows().empty());
  CursorState state;
  EXPECT_FALSE(m_desktop->GetCursorState(state));
  // The mode can no longer be asked of the server, so the size known before the loss has to be
  // reported still.
  const DisplayMode after = m_desktop->GetMode();
  EXPECT_EQ(after.width, before.width);
  EXPECT_EQ(after.height, before.height);
  // This size was not read before, so no earlier capture of the same size can be reused.
  EXPECT_FALSE(Read(*m_desktop, 0, 0, 32, 32, frame));  // a new size after the loss
  m_desktop.reset();  // closing the dead connections is safe too
}

// ---- Threads ---------------------------------------------------------------

TEST_F(X11DesktopTest, CaptureThreadAndQueriesRunTogether) {
  // Covers exactly the rectangle the other thread captures and never changes, so any other colour
  // at (10, 10) means a bad frame.
  const Window w = Make(0, 0, 64, 64, 0x112233, 5, "Busy");
  std::atomic<bool> stop{false};
  std::atomic<int> badFrames{0}, frames{0};
  std::thread capture([&] {
    // The buffer is local to the capture thread; the threads share only the desktop and the
    // atomics.
    Frame frame;
    while (!stop) {
      if (!Read(*m_desktop, 0, 0, 64, 64, frame) || frame.At(10, 10) != 0x112233u) ++badFrames;
      ++frames;
    }
  });
  for (int i = 0; i < 200; ++i) {
    WindowInfo info;
    ASSERT_TRUE(m_desktop->GetWindowInfo(WindowId(w), info));
    ASSERT_EQ(info.processId, 5u);
    CursorState state;
    ASSERT_TRUE(m_desktop->GetCursorState(state));
    ASSERT_FALSE(m_desktop->TopLevelWindows().empty());
  }
  while (frames < 10) std::this_thread::yield();
  // Reached only after at least ten frames, so that fast queries can't end the test before the
  // capture thread has done real work.
  stop = true;
  capture.join();
  EXPECT_EQ(badFrames, 0);
}

// ---- Pixel formats the server may hand over --------------------------------

TEST(X11PixelFormat, RowsConvertToBgrx) {
  const struct {
    const char* name;
    int bitsPerPixel;
    int byteOrder;
    // Channels are found by mask and brought to 0 to 255 whatever their width. The 565 word 0x0FF0
    // has r 1, g 63 and b 16, which become 8, 255 and 132; a plain shift would give 128 for the
    // blue and never reach 255. At 10 bits, 512 becomes 128 and 4 becomes 1.
    unsigned long red, green, blue;
    std::vector<uint8_t> raw;      // two pixels
    std::vector<uint8_t> expected; // B, G, R, X for each
  } cases[] = {
      {"32 BGRX", 32, LSBFirst, 0xFF0000, 0xFF00, 0xFF, {1, 2, 3, 9, 4, 5, 6, 9}, {1, 2, 3, 0, 4, 5, 6, 0}},
      {"32 RGBX", 32, LSBFirst, 0xFF, 0xFF00, 0xFF0000, {1, 2, 3, 9, 4, 5, 6, 9}, {3, 2, 1, 0, 6, 5, 4, 0}},
      {"32 big-endian", 32, MSBFirst, 0xFF0000, 0xFF00, 0xFF, {9, 3, 2, 1, 9, 6, 5, 4}, {1, 2, 3, 0, 4, 5, 6, 0}},
      {"30-bit", 32, LSBFirst, 0x3FF00000, 0xFFC00, 0x3FF,
       // (1023, 0, 512) and (0, 1023, 4)
       {0x00, 0x02, 0xF0, 0x3F, 0x04, 0xFC, 0x0F, 0x00}, {128, 0, 255, 0, 1, 255, 0, 0}},
      {"24 packed", 24, LSBFirst, 0xFF0000, 0xFF00, 0xFF, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 0, 4, 5, 6, 0}},
      {"16 565", 16, LSBFirst, 0xF800, 0x7E0, 0x1F,
       // pure red, then (r 1, g 63, b 16)
       {0x00, 0xF8, 0xF0, 0x0F}, {0, 0, 255, 0, 132, 255, 8, 0}},
      {"16 565 big-endian", 16, MSBFirst, 0xF800, 0x7E0, 0x1F, {0xF8, 0x00, 0x0F, 0xF0}, {0, 0, 255, 0, 132, 255, 8, 0}},
      {"15 555", 16, LSBFirst, 0x7C00, 0x3E0, 0x1F, {0x1F, 0x00, 0xE0, 0x03}, {255, 0, 0, 0, 0, 255, 0, 0}},
  };
  for (const auto& c : cases) {
    // XImage takes a writable pointer and the cases are const, so each runs on a copy.
    std::vector<uint8_t> data = c.raw;
    // Filled in by hand with no server involved. The fields not set below stay zero, including
    // Xlib's pixel access functions, so the conversion has to work from the raw bytes, masks and
    // byte order.
    XImage image{};
    image.width = 2;
    image.height = 1;
    image.format = ZPixmap;
    image.data = reinterpret_cast<char*>(data.data());
    image.byte_order = c.byteOrder;
    image.bits_per_pixel = c.bitsPerPixel;
    image.bytes_per_line = int(data.size());
    image.red_mask = c.red;
    image.green_mask = c.green;
    image.blue_mask = c.blue;
    // Starts as 0xEE so that the X bytes have to be written as 0; in the BGRX case the source
    // holds 9 there, which must not be copied.
    std::vector<uint8_t> out(8, 0xEE);
    winlayer::x11::ConvertRow(image, 0, nullptr, out.data());
    EXPECT_EQ(out, c.expected) << c.name;
  }

  // A palette screen looks each index up.
  std::vector<uint8_t> indices = {2, 0};
  // The masks stay zero here, as the colours have to come from the palette alone.
  XImage image{};
  image.width = 2;
  image.height = 1;
  image.data = reinterpret_cast<char*>(indices.data());
  image.bits_per_pixel = 8;
  image.bytes_per_line = 2;
  const uint32_t palette[3] = {0x000000, 0x112233, 0xAABBCC};
  std::vector<uint8_t> out(8, 0xEE);
  winlayer::x11::ConvertRow(image, 0, palette, out.data());
  // Index 2 picks 0xAABBCC, stored as CC BB AA 00, and index 0 picks black. Palette entries are
  // therefore 0xRRGGBB values and not bytes in output order.
  EXPECT_EQ(out, (std::vector<uint8_t>{0xCC, 0xBB, 0xAA, 0, 0, 0, 0, 0}));
}

}  // namespace
