// radidido-gui: the graphical recorder.
#include <xcb/xcb.h>

#include <QApplication>
#include <QSettings>
#include <QStyleFactory>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host/gui/MainWindow.h"
#include "host/record/RecordDisplay.h"

namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Qt aborts without a display; users get one line and status 2 instead.
bool DisplayReachable() {
  if (Set("DISPLAY")) {
    xcb_connection_t* pConnection = xcb_connect(nullptr, nullptr);
    const bool bOk = !xcb_connection_has_error(pConnection);
    xcb_disconnect(pConnection);
    if (!bOk) std::fprintf(stderr, "radidido-gui: cannot open the display %s\n", std::getenv("DISPLAY"));
    return bOk;
  }
  // The window lists, the pointer choices and the preview are X11's; a
  // Wayland desktop serves them through XWayland's DISPLAY.
  if (Set("WAYLAND_DISPLAY"))
    std::fprintf(stderr, "radidido-gui: no X11 display: DISPLAY is not set (on Wayland, XWayland's is needed)\n");
  else
    std::fprintf(stderr, "radidido-gui: no display: neither DISPLAY nor WAYLAND_DISPLAY is set\n");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!DisplayReachable()) return 2;
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("radidido-gui"));
  QApplication::setOrganizationName(QStringLiteral("radidido"));
  QApplication::setDesktopFileName(QStringLiteral("radidido-gui"));
  // Fusion draws a clear focus frame on every control.
  if (!std::getenv("QT_STYLE_OVERRIDE")) QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  // The window stays open without its window while a recording runs in the tray.
  QApplication::setQuitOnLastWindowClosed(false);

  host::OpenedDisplay display;
  std::string error;
  if (!host::OpenRecordDisplay(host::DisplayChoice{}, &display, &error)) {
    std::fprintf(stderr, "radidido-gui: %s\n", error.c_str());
    return 2;
  }
  // ~/.config/radidido/radidido-gui.conf
  auto store = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("radidido"),
                                           QStringLiteral("radidido-gui"));
  host::gui::MainWindow window(display, std::move(store));
  QObject::connect(&window, &host::gui::MainWindow::closed, &app, &QApplication::quit, Qt::QueuedConnection);
  window.show();
  return app.exec();
}
