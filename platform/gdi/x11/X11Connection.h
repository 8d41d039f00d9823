// One connection to an X server, made safe to use from the platform layer:
// every use holds the connection's lock, protocol errors are caught by a trap
// instead of ending the process, and a lost connection marks it dead so that
// later calls fail instead of exiting.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace winlayer::x11 {

class CX11Connection {
 public:
  // Opens `displayName` (null: $DISPLAY). Null when the server can't be reached.
  static std::unique_ptr<CX11Connection> Open(const char* displayName);
  ~CX11Connection();

  CX11Connection(const CX11Connection&) = delete;
  CX11Connection& operator=(const CX11Connection&) = delete;

  // Hold this around every use of Display(); it's recursive.
  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(m_mutex); }

  ::Display* Display() const { return m_pDisplay; }
  // The connection broke (server gone): every call must fail without touching Xlib.
  bool IsDead() const { return m_bDead.load(std::memory_order_acquire); }
  const std::string& Name() const { return m_strName; }
  // The bits of a resource id that a client allocates itself; the rest is the
  // client's base, the same for every window one client creates.
  XID ResourceMask() const { return m_resourceMask; }

  // Protocol errors seen by the process-wide handler, for traps (below).
  struct ErrorRecord {
    unsigned long serial = 0;
    unsigned char errorCode = 0;
    unsigned char requestCode = 0;
  };

 private:
  friend class CX11ErrorTrap;
  friend struct ConnectionRegistry;
  CX11Connection() = default;

  ::Display* m_pDisplay = nullptr;
  std::string m_strName;
  XID m_resourceMask = 0;
  std::recursive_mutex m_mutex;
  std::atomic<bool> m_bDead{false};
  // Guarded by the registry lock: the first error at or after m_trapSerial.
  bool m_bTrapActive = false;
  unsigned long m_trapSerial = 0;
  bool m_bTrapHit = false;
  ErrorRecord m_trapError;
};

// Catches the protocol errors of the requests made while it lives. Use it with
// the connection's lock held. Traps nest: an inner trap takes the errors of
// its own requests, and the enclosing one resumes after it. Failed() waits for the server (XSync) when the
// trapped requests have no reply of their own, then tells whether any failed.
class CX11ErrorTrap {
 public:
  explicit CX11ErrorTrap(CX11Connection& connection);
  ~CX11ErrorTrap();
  CX11ErrorTrap(const CX11ErrorTrap&) = delete;
  CX11ErrorTrap& operator=(const CX11ErrorTrap&) = delete;

  // sync: round-trip first so that errors of one-way requests have arrived.
  bool Failed(bool sync = true);
  unsigned char ErrorCode() const { return m_errorCode; }

 private:
  CX11Connection& m_connection;
  unsigned char m_errorCode = 0;
  // An enclosing trap on the same connection, restored when this one ends.
  bool m_bOuterActive = false;
  unsigned long m_outerSerial = 0;
  bool m_bOuterHit = false;
  CX11Connection::ErrorRecord m_outerError;
};

// Number of protocol errors on the layer's connections that arrived outside
// any trap (logged and otherwise ignored). For diagnostics and tests.
unsigned long StrayErrorCount();

}  // namespace winlayer::x11
