/* Moving content for the recording benchmark: a full-screen window on the X
 * server in $DISPLAY with bars and boxes that move every 20 ms, until killed. */
#include <X11/Xlib.h>
#include <stdio.h>
#include <time.h>

int main(void) {
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "animator: cannot open display\n");
    return 1;
  }
  int s = DefaultScreen(d);
  int w = DisplayWidth(d, s), h = DisplayHeight(d, s);
  Window win = XCreateSimpleWindow(d, RootWindow(d, s), 0, 0, (unsigned)w, (unsigned)h, 0, 0, 0x202020);
  XMapWindow(d, win);
  GC gc = XCreateGC(d, win, 0, NULL);
  const struct timespec tick = {0, 20 * 1000 * 1000};
  for (unsigned long t = 0;; ++t) {
    /* Vertical bars scroll sideways; boxes bounce across the screen. */
    for (int i = 0; i < 16; ++i) {
      XSetForeground(d, gc, (0x101010ul * (unsigned long)((i * 7 + t) % 16)) ^ (0x3000ul * (unsigned long)i));
      int x = (int)((i * w / 16 + t * 6) % (unsigned long)w);
      XFillRectangle(d, win, gc, x, 0, (unsigned)(w / 16), (unsigned)(h / 2));
    }
    for (int i = 0; i < 12; ++i) {
      XSetForeground(d, gc, 0xFF0000ul >> (i % 3 * 8) | (unsigned long)(t * 1237 % 0x100));
      int x = (int)((t * (unsigned long)(5 + i * 3) + (unsigned long)i * 150) % (unsigned long)(w - 160));
      int y = h / 2 + (int)((t * (unsigned long)(2 + i) + (unsigned long)i * 40) % (unsigned long)(h / 2 - 120));
      XFillRectangle(d, win, gc, x, y, 160, 120);
    }
    XFlush(d);
    nanosleep(&tick, NULL);
  }
}
