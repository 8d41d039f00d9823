// A ScreenCast session of the desktop portal (org.freedesktop.portal.ScreenCast):
// CreateSession, SelectSources, Start and OpenPipeWireRemote, each answered by
// a Request::Response signal. The user may be asked in the portal's dialog, so
// Start waits as long as the caller allows.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/gdi/wayland/DBusConnection.h"

namespace winlayer::wayland {

struct PortalRequest {
  bool window = false;       // a window chosen in the portal's picker, else a monitor
  std::string restoreToken;  // from an earlier session, "" for none
  std::string busAddress;    // "" : $DBUS_SESSION_BUS_ADDRESS
  bool hideCursor = false;   // without metadata, the hidden mode rather than the cursor drawn in
  std::chrono::milliseconds callTimeout{10000};   // each step that needs no user
  std::chrono::milliseconds userTimeout{300000};  // Start, which may show a dialog
};

class CPortalScreenCast {
 public:
  // Null with one line saying why: no bus, no portal, refused, failed.
  static std::unique_ptr<CPortalScreenCast> Start(const PortalRequest& request, std::string* pError);
  ~CPortalScreenCast();

  // The PipeWire remote that the stream lives on; the caller owns it.
  int TakePipeWireFd();
  const PortalResponse::Stream& Stream() const { return m_stream; }
  // The token for the next session's request; "" when the portal gave none.
  const std::string& RestoreToken() const { return m_restoreToken; }
  // The cursor comes as stream metadata (else the compositor draws it in).
  bool CursorAsMetadata() const { return m_bCursorMetadata; }
  // The portal closed the session, or the bus went away.
  bool Closed();

 private:
  CPortalScreenCast() = default;
  bool Run(const PortalRequest& request, std::string* pError);
  // A method of the ScreenCast interface that answers through a Request.
  bool Ask(const char* method, const std::string& session, const DBusOptions& options,
           std::chrono::milliseconds timeout, PortalResponse& response, std::string* pError);
  bool ReadProperty(const char* name, uint32_t& value);

  std::unique_ptr<CDBusConnection> m_bus;
  std::mutex m_lock;  // m_bus after Start
  std::string m_session;
  PortalResponse::Stream m_stream;
  std::string m_restoreToken;
  bool m_bCursorMetadata = false;
  bool m_bClosed = false;
  int m_pwFd = -1;
  int m_nToken = 0;
};

}  // namespace winlayer::wayland
