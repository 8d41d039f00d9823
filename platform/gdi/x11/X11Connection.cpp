#include "platform/gdi/x11/X11Connection.h"

#include <algorithm>
#include <vector>

// Last: for the resource-id mask, which Xlib keeps only in its private record;
// its min/max macros must not reach code below.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace winlayer::x11 {

// Xlib's error handlers are process-wide, so one pair is installed once and
// dispatches on the Display: errors on our connections go to the active trap,
// errors on anyone else's go to whatever handler was there before.
struct ConnectionRegistry {
  std::mutex mutex;
  std::vector<CX11Connection*> connections;
  std::vector<::Display*> deadDisplays;  // lost connections, never closed
  XErrorHandler previousError = nullptr;
  XIOErrorHandler previousIOError = nullptr;
  unsigned long strayErrors = 0;

  static ConnectionRegistry& Get() {
    static ConnectionRegistry* registry = new ConnectionRegistry;  // outlives static destructors
    return *registry;
  }

  CX11Connection* Find(::Display* display) {
    auto it = std::find_if(connections.begin(), connections.end(),
                           [display](CX11Connection* c) { return c->m_pDisplay == display; });
    return it == connections.end() ? nullptr : *it;
  }

  static int OnError(::Display* display, XErrorEvent* event) {
    ConnectionRegistry& self = Get();
    XErrorHandler previous;
    {
      std::lock_guard guard(self.mutex);
      CX11Connection* connection = self.Find(display);
      if (connection) {
        if (connection->m_bTrapActive && event->serial >= connection->m_trapSerial) {
          if (!connection->m_bTrapHit) {
            connection->m_bTrapHit = true;
            connection->m_trapError = {event->serial, event->error_code, event->request_code};
          }
        } else {
          ++self.strayErrors;
        }
        return 0;
      }
      previous = self.previousError;
    }
    return previous ? previous(display, event) : 0;
  }

  static int OnIOError(::Display* display) {
    ConnectionRegistry& self = Get();
    XIOErrorHandler previous;
    {
      std::lock_guard guard(self.mutex);
      CX11Connection* connection = self.Find(display);
      if (connection) {
        connection->m_bDead.store(true, std::memory_order_release);
        return 0;  // our exit handler (a no-op) runs next, and the process lives on
      }
      previous = self.previousIOError;
    }
    return previous ? previous(display) : 0;
  }

  static void OnIOErrorExit(::Display*, void*) {}
};

namespace {

void InitXlibOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Before the first connection: the capture thread and the client's
    // threads reach Xlib concurrently.
    XInitThreads();
    ConnectionRegistry& registry = ConnectionRegistry::Get();
    std::lock_guard guard(registry.mutex);
    registry.previousError = XSetErrorHandler(&ConnectionRegistry::OnError);
    registry.previousIOError = XSetIOErrorHandler(&ConnectionRegistry::OnIOError);
  });
}

}  // namespace

std::unique_ptr<CX11Connection> CX11Connection::Open(const char* displayName) {
  InitXlibOnce();
  ::Display* display = XOpenDisplay(displayName);
  if (!display) return nullptr;
  std::unique_ptr<CX11Connection> connection(new CX11Connection);
  connection->m_pDisplay = display;
  connection->m_strName = DisplayString(display);
  connection->m_resourceMask = display->resource_mask;
  XSetIOErrorExitHandler(display, &ConnectionRegistry::OnIOErrorExit, nullptr);
  ConnectionRegistry& registry = ConnectionRegistry::Get();
  std::lock_guard guard(registry.mutex);
  registry.connections.push_back(connection.get());
  return connection;
}

CX11Connection::~CX11Connection() {
  ConnectionRegistry& registry = ConnectionRegistry::Get();
  {
    std::lock_guard lock(m_mutex);
    if (m_pDisplay && !IsDead()) {
      XCloseDisplay(m_pDisplay);
    } else if (m_pDisplay) {
      // Xlib can't close a connection whose I/O failed: a thread that met the
      // failure may have left the display's lock waiting for a reply that
      // never comes, and XCloseDisplay would block on it for ever. The
      // structure is parked instead (the socket is dead anyway).
      std::lock_guard guard(registry.mutex);
      registry.deadDisplays.push_back(m_pDisplay);
    }
  }
  std::lock_guard guard(registry.mutex);
  std::erase(registry.connections, this);
  m_pDisplay = nullptr;
}

CX11ErrorTrap::CX11ErrorTrap(CX11Connection& connection) : m_connection(connection) {
  ConnectionRegistry& registry = ConnectionRegistry::Get();
  std::lock_guard guard(registry.mutex);
  m_bOuterActive = connection.m_bTrapActive;
  m_outerSerial = connection.m_trapSerial;
  m_bOuterHit = connection.m_bTrapHit;
  m_outerError = connection.m_trapError;
  connection.m_bTrapActive = true;
  connection.m_bTrapHit = false;
  connection.m_trapSerial = NextRequest(connection.m_pDisplay);
}

CX11ErrorTrap::~CX11ErrorTrap() {
  ConnectionRegistry& registry = ConnectionRegistry::Get();
  std::lock_guard guard(registry.mutex);
  m_connection.m_bTrapActive = m_bOuterActive;
  m_connection.m_trapSerial = m_outerSerial;
  m_connection.m_bTrapHit = m_bOuterHit;
  m_connection.m_trapError = m_outerError;
}

bool CX11ErrorTrap::Failed(bool sync) {
  if (m_connection.IsDead()) return true;
  if (sync) XSync(m_connection.m_pDisplay, False);
  if (m_connection.IsDead()) return true;
  ConnectionRegistry& registry = ConnectionRegistry::Get();
  std::lock_guard guard(registry.mutex);
  if (m_connection.m_bTrapHit) m_errorCode = m_connection.m_trapError.errorCode;
  return m_connection.m_bTrapHit;
}

unsigned long StrayErrorCount() {
  ConnectionRegistry& registry = ConnectionRegistry::Get();
  std::lock_guard guard(registry.mutex);
  return registry.strayErrors;
}

}  // namespace winlayer::x11
