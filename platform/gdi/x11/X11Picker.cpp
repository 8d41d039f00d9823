// Choosing what to record with the pointer, as xwininfo and the screenshot
// tools do: a click names a window, a drag a rectangle. The grab runs on a
// connection of its own, so window queries of other threads go on meanwhile.
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>

#include "platform/gdi/x11/X11Desktop.h"

namespace winlayer::x11 {

namespace {

constexpr int kPollMs = 100;  // how often a waiting grab looks at `cancelled`

}  // namespace

bool CX11Desktop::RunPointerGrab(const PickHooks& hooks,
                                 const std::function<bool(CX11Connection&, const XEvent&)>& step) {
  std::unique_ptr<CX11Connection> grab = CX11Connection::Open(m_query->Name().c_str());
  if (!grab) return false;
  auto lock = grab->Lock();
  ::Display* display = grab->Display();
  const Window root = DefaultRootWindow(display);
  const Cursor cursor = XCreateFontCursor(display, XC_crosshair);
  const unsigned mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
  const bool grabbed =
      XGrabPointer(display, root, False, mask, GrabModeAsync, GrabModeAsync, None, cursor, CurrentTime) == GrabSuccess;
  bool ok = false;
  if (grabbed) {
    // Escape cancels; without the keyboard (another client holds it) a click still works.
    const bool keyboard = XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    XSync(display, False);
    if (hooks.ready) hooks.ready();
    for (bool going = true; going && !grab->IsDead();) {
      if (XPending(display) == 0) {
        if (hooks.cancelled && hooks.cancelled()) break;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        lock.unlock();
        poll(&fd, 1, kPollMs);
        lock.lock();
        continue;
      }
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == KeyPress && XLookupKeysym(&event.xkey, 0) == XK_Escape) break;
      going = step(*grab, event);
      ok = !going;
    }
    if (!ok) {
      XEvent ending{};  // type 0: the grab ends unfinished; the step tidies up
      step(*grab, ending);
    }
    if (keyboard) XUngrabKeyboard(display, CurrentTime);
    XUngrabPointer(display, CurrentTime);
  }
  XFreeCursor(display, cursor);
  XSync(display, False);
  return grabbed && ok;
}

bool CX11Desktop::PickWindow(WindowId& out, const PickHooks& hooks) {
  Window picked = 0;
  bool pressed = false;
  const bool done = RunPointerGrab(hooks, [&](CX11Connection&, const XEvent& event) {
    if (event.type == 0) return false;
    if (event.type == ButtonPress && event.xbutton.button == Button1) {
      pressed = true;
      picked = event.xbutton.subwindow;  // the root's child under the pointer: a frame or a window
    }
    return !(pressed && event.type == ButtonRelease && event.xbutton.button == Button1);
  });
  if (!done || !picked) return false;
  auto lock = m_query->Lock();
  if (m_query->IsDead()) return false;
  CX11ErrorTrap trap(*m_query);
  // A managed window's frame belongs to the window manager: the handle is the client inside.
  const Window client = FindClient(picked, 2);  // frame, then perhaps a decoration window
  if (trap.Failed(false)) return false;
  out = WindowId(client ? client : picked);
  return true;
}

bool CX11Desktop::PickRegion(RECT& out, const PickHooks& hooks) {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool pressed = false, drawn = false;
  GC gc = nullptr;
  auto rubberBand = [&](CX11Connection& connection) {
    ::Display* display = connection.Display();
    XDrawRectangle(display, DefaultRootWindow(display), gc, std::min(x0, x1), std::min(y0, y1),
                   unsigned(std::abs(x1 - x0)), unsigned(std::abs(y1 - y0)));
    XFlush(display);
  };
  const bool done = RunPointerGrab(hooks, [&](CX11Connection& connection, const XEvent& event) {
    ::Display* display = connection.Display();
    if (event.type == 0) {
      if (drawn) rubberBand(connection);
      return false;
    }
    if (!gc) {
      // XOR over the windows: drawing the band twice leaves the screen as it was.
      XGCValues values{};
      values.function = GXxor;
      values.foreground = 0xFFFFFF;
      values.subwindow_mode = IncludeInferiors;
      values.line_width = 1;
      gc = XCreateGC(display, DefaultRootWindow(display), GCFunction | GCForeground | GCSubwindowMode | GCLineWidth,
                     &values);
    }
    switch (event.type) {
      case ButtonPress:
        if (event.xbutton.button != Button1) return true;
        pressed = true;
        x0 = x1 = event.xbutton.x_root;
        y0 = y1 = event.xbutton.y_root;
        return true;
      case MotionNotify:
        if (!pressed) return true;
        if (drawn) rubberBand(connection);
        x1 = event.xmotion.x_root;
        y1 = event.xmotion.y_root;
        rubberBand(connection);
        drawn = true;
        return true;
      case ButtonRelease:
        if (!pressed || event.xbutton.button != Button1) return true;
        if (drawn) rubberBand(connection);
        drawn = false;
        x1 = event.xbutton.x_root;
        y1 = event.xbutton.y_root;
        XFreeGC(display, gc);
        gc = nullptr;
        return false;
      default:
        return true;
    }
  });
  if (!done || x0 == x1 || y0 == y1) return false;  // a click is no rectangle
  out = RECT{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
  return true;
}

}  // namespace winlayer::x11
