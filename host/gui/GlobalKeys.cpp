/*
 * Grabs two key combinations on the X root window and turns their presses into Qt signals. Grab
 * finds the keycodes, asks for each under several lock states, and keeps its connection only if
 * every request succeeded; that pointer then also serves as the grabbed state. From there a socket
 * notifier calls ReadEvents from the Qt event loop. Release drops notifier and connection
 * together, and runs before a new Grab, on destruction and when the connection is lost.
 */
#include "host/gui/GlobalKeys.h"

#include <xcb/xcb.h>

#include <QSocketNotifier>
#include <cstdlib>

namespace host::gui {

namespace {

constexpr uint32_t kKeysymR = 0x72, kKeysymP = 0x70;  // XK_r, XK_p
constexpr uint16_t kModifiers = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
// Caps Lock and Num Lock (Mod2 on common layouts) must not stop the keys working.
constexpr uint16_t kIgnored[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

uint8_t KeycodeOf(xcb_connection_t* pConnection, uint32_t keysym) {
  const xcb_setup_t* pSetup = xcb_get_setup(pConnection);
  // Both ends are inclusive: keycodes 8 to 255 give 248, which still fits the uint8_t the request
  // takes.
  const int count = pSetup->max_keycode - pSetup->min_keycode + 1;
  xcb_get_keyboard_mapping_reply_t* pReply = xcb_get_keyboard_mapping_reply(
      pConnection, xcb_get_keyboard_mapping(pConnection, pSetup->min_keycode, static_cast<uint8_t>(count)), nullptr);
  if (!pReply) return 0;
  const xcb_keysym_t* pSyms = xcb_get_keyboard_mapping_keysyms(pReply);
  const int perCode = pReply->keysyms_per_keycode;
  uint8_t code = 0;
  // The reply is one flat table with perCode keysyms for each keycode. With a minimum of 8 and 7
  // per code, a match at index 133 is i = 19, so keycode 27. The lowest matching keycode wins; 0
  // means none, since X keycodes start at 8.
  for (int i = 0; i < count && !code; ++i)
    for (int k = 0; k < perCode; ++k)
      if (pSyms[i * perCode + k] == keysym) {
        code = static_cast<uint8_t>(pSetup->min_keycode + i);
        break;
      }
  std::free(pReply);
  return code;
}

}  // namespace

GlobalKeys::GlobalKeys(QObject* pParent) : QObject(pParent) {}

GlobalKeys::~GlobalKeys() { Release(); }

bool GlobalKeys::Grab(QString* pError) {
  // An earlier grab belongs to another connection, so to the server it is another client's and
  // would make the new one fail.
  Release();
  const char* pDisplay = std::getenv("DISPLAY");
  if (!pDisplay || !*pDisplay) {
    *pError = QStringLiteral("global shortcuts need an X11 session (Wayland lets no program grab keys): "
                             "use Ctrl+R in the window, or the desktop's own shortcut settings");
    return false;
  }
  int screen = 0;
  xcb_connection_t* pConnection = xcb_connect(pDisplay, &screen);
  if (xcb_connection_has_error(pConnection)) {
    // xcb_connect returns an object even when it fails, and that has to be released too.
    xcb_disconnect(pConnection);
    *pError = QStringLiteral("global shortcuts: cannot open the display %1").arg(pDisplay);
    return false;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(pConnection));
  for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
  const uint32_t root = it.data->root;
  const uint8_t startKey = KeycodeOf(pConnection, kKeysymR), pauseKey = KeycodeOf(pConnection, kKeysymP);
  QString taken;
  if (!startKey || !pauseKey) {
    taken = QStringLiteral("the keyboard has no R or P key");
  } else {
    // X matches the modifier state exactly, so each key needs one grab per lock combination: eight
    // requests, each waited for so that its error can be tied to its key.
    for (uint8_t key : {startKey, pauseKey})
      for (uint16_t ignored : kIgnored) {
        xcb_generic_error_t* pErr = xcb_request_check(
            pConnection, xcb_grab_key_checked(pConnection, 1, root, kModifiers | ignored, key, XCB_GRAB_MODE_ASYNC,
                                              XCB_GRAB_MODE_ASYNC));
        if (pErr) {
          // BadAccess: another client holds the combination.
          if (taken.isEmpty())
            taken = QStringLiteral("Ctrl+Alt+%1 is taken by another program").arg(key == startKey ? 'R' : 'P');
          std::free(pErr);
        }
      }
  }
  if (!taken.isEmpty()) {
    xcb_disconnect(pConnection);  // ends every grab of this connection
    *pError = QStringLiteral("global shortcuts are off: ") + taken;
    return false;
  }
  m_pConnection = pConnection;
  m_startKey = startKey;
  m_pauseKey = pauseKey;
  m_pNotifier = new QSocketNotifier(xcb_get_file_descriptor(pConnection), QSocketNotifier::Read, this);
  connect(m_pNotifier, &QSocketNotifier::activated, this, &GlobalKeys::ReadEvents);
  xcb_flush(pConnection);
  return true;
}

void GlobalKeys::Release() {
  // The notifier goes first, as disconnecting closes the descriptor it watches.
  delete m_pNotifier;
  m_pNotifier = nullptr;
  if (m_pConnection) xcb_disconnect(m_pConnection);
  m_pConnection = nullptr;
}

void GlobalKeys::ReadEvents() {
  // Drains the queue, because one wake-up may bring several events. The pointer is tested each
  // round since a slot may have called Release.
  while (m_pConnection) {
    xcb_generic_event_t* pEvent = xcb_poll_for_event(m_pConnection);
    if (!pEvent) break;
    if ((pEvent->response_type & 0x7f) == XCB_KEY_PRESS) {
      const auto* pKey = reinterpret_cast<const xcb_key_press_event_t*>(pEvent);
      if (pKey->detail == m_startKey) Q_EMIT startStopPressed();
      if (pKey->detail == m_pauseKey) Q_EMIT pausePressed();
    }
    std::free(pEvent);
  }
  // A dead socket stays readable and would wake the notifier again and again.
  if (m_pConnection && xcb_connection_has_error(m_pConnection)) Release();
}

}  // namespace host::gui
