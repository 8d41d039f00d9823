/* Moving content for the recording benchmark, like a busy desktop: a still
 * upper half of coloured bars, and boxes that move across the lower half every
 * 20 ms (or every MS given as the first argument), on a full-screen window of
 * the X server in $DISPLAY, until killed. With "clock" as the second argument,
 * each drawing also shows the milliseconds since the start as 24 squares of
 * 40x40 pixels along the top left (most significant first, white for a one),
 * so that a recording's pictures can be timed and told apart. */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define BOXES 8

int main(int argc, char** argv) {
  const long ms = argc > 1 ? atol(argv[1]) : 20;
  const int clock = argc > 2 && strcmp(argv[2], "clock") == 0;
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "animator: cannot open display\n");
    return 1;
  }
  int s = DefaultScreen(d);
  int w = DisplayWidth(d, s), h = DisplayHeight(d, s);
  const unsigned long background = 0x203040;
  Window win = XCreateSimpleWindow(d, RootWindow(d, s), 0, 0, (unsigned)w, (unsigned)h, 0, 0, background);
  XMapWindow(d, win);
  GC gc = XCreateGC(d, win, 0, NULL);
  XSync(d, False);
  for (int i = 0; i < 16; ++i) {
    XSetForeground(d, gc, 0x0F0F0Ful * (unsigned long)(i + 1) ^ (0x2100ul * (unsigned long)i));
    XFillRectangle(d, win, gc, i * w / 16, 0, (unsigned)(w / 16), (unsigned)(h / 2));
  }
  int x[BOXES], y[BOXES], dx[BOXES], dy[BOXES];
  for (int i = 0; i < BOXES; ++i) {
    x[i] = 40 + i * 200;
    y[i] = h / 2 + 20 + i * 40;
    dx[i] = 3 + i;
    dy[i] = 2 + i % 3;
  }
  const struct timespec tick = {ms / 1000, ms % 1000 * 1000 * 1000};
  /* The squares go up in one copy, so that no capture sees half a time. */
  Pixmap code = XCreatePixmap(d, win, 24 * 40, 40, (unsigned)DefaultDepth(d, s));
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (unsigned long t = 0;; ++t) {
    if (clock) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const unsigned long since = (unsigned long)((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
      for (int bit = 0; bit < 24; ++bit) {
        XSetForeground(d, gc, since >> (23 - bit) & 1 ? 0xFFFFFFul : 0x000000ul);
        XFillRectangle(d, code, gc, bit * 40, 0, 40, 40);
      }
      XCopyArea(d, code, win, gc, 0, 0, 24 * 40, 40, 0, 0);
    }
    for (int i = 0; i < BOXES; ++i) {
      XSetForeground(d, gc, background);
      XFillRectangle(d, win, gc, x[i], y[i], 120, 90);
      x[i] += dx[i];
      y[i] += dy[i];
      if (x[i] < 0 || x[i] > w - 120) dx[i] = -dx[i], x[i] += 2 * dx[i];
      if (y[i] < h / 2 || y[i] > h - 90) dy[i] = -dy[i], y[i] += 2 * dy[i];
      XSetForeground(d, gc, 0xFF0000ul >> (i % 3 * 8) | (unsigned long)((t * 7 + (unsigned long)i * 40) % 0x100));
      XFillRectangle(d, win, gc, x[i], y[i], 120, 90);
    }
    XFlush(d);
    nanosleep(&tick, NULL);
  }
}
