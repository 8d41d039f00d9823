#include "platform/gdi/wayland/PortalScreenCast.h"

#include <unistd.h>

#include <cstring>

namespace winlayer::wayland {

namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kScreenCast[] = "org.freedesktop.portal.ScreenCast";
constexpr char kRequest[] = "org.freedesktop.portal.Request";
constexpr char kSession[] = "org.freedesktop.portal.Session";

// Source types and cursor modes, as bit masks.
constexpr uint32_t kSourceMonitor = 1, kSourceWindow = 2;
constexpr uint32_t kCursorHidden = 1, kCursorEmbedded = 2, kCursorMetadata = 4;
constexpr uint32_t kPersistUntilRevoked = 2;

}  // namespace

// When Run fails halfway, destroying self closes a session that was already created.
std::unique_ptr<CPortalScreenCast> CPortalScreenCast::Start(const PortalRequest& request, std::string* pError) {
  std::unique_ptr<CPortalScreenCast> self(new CPortalScreenCast);
  if (!self->Run(request, pError)) return nullptr;
  return self;
}

CPortalScreenCast::~CPortalScreenCast() {
  // Still set only if nobody took the descriptor with TakePipeWireFd.
  if (m_pwFd >= 0) close(m_pwFd);
  // Skipped when no session was made or when Closed saw it end. The reply doesn't matter, and the
  // 2 s limit keeps the destructor from hanging on a stuck portal.
  if (m_bus && !m_session.empty() && !m_bClosed) {
    MessagePtr call(dbus_message_new_method_call(kPortal, m_session.c_str(), kSession, "Close"));
    std::string ignored;
    if (call) m_bus->Call(call.get(), std::chrono::milliseconds(2000), &ignored);
  }
}

// On failure value keeps what the caller put in, so a default of 0 stands for an absent property.
bool CPortalScreenCast::ReadProperty(const char* name, uint32_t& value) {
  MessagePtr call(dbus_message_new_method_call(kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get"));
  const char* iface = kScreenCast;
  dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  std::string error;
  MessagePtr reply = m_bus->Call(call.get(), std::chrono::milliseconds(10000), &error);
  if (!reply) return false;
  DBusMessageIter it;
  DBusValue v;
  if (!dbus_message_iter_init(reply.get(), &it) || !ReadVariant(&it, v) || !std::holds_alternative<uint32_t>(v))
    return false;
  value = std::get<uint32_t>(v);
  return true;
}

bool CPortalScreenCast::Ask(const char* method, const std::string& session, const DBusOptions& options,
                            std::chrono::milliseconds timeout, PortalResponse& response, std::string* pError) {
  // The request path is known before the call, so its Response can't be missed.
  const std::string token = "radidido" + std::to_string(getpid()) + "_" + std::to_string(++m_nToken);
  // For bus name :1.42, process 1234 and the first request this gives
  // /org/freedesktop/portal/desktop/request/1_42/radidido1234_1. The counter in the token keeps
  // the paths of later requests apart.
  const std::string path = std::string(kPortalPath) + "/request/" + m_bus->SenderToken() + "/" + token;
  m_bus->Watch(path, kRequest, "Response");
  DBusOptions opts = options;
  // The portal builds its request path from this token, so it must be the one in the path watched
  // above.
  opts["handle_token"] = token;

  MessagePtr call(dbus_message_new_method_call(kPortal, kPortalPath, kScreenCast, method));
  DBusMessageIter it;
  dbus_message_iter_init_append(call.get(), &it);
  // Argument order is fixed by the portal: CreateSession takes only options, SelectSources the
  // session first, and Start the session, a parent window string and then options.
  if (!session.empty()) {
    const char* s = session.c_str();
    dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &s);
  }
  if (std::strcmp(method, "Start") == 0) {
    const char* parent = "";
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &parent);
  }
  AppendOptions(&it, opts);
  std::string error;
  // This reply only says that the request was accepted. It has its own 10 s limit, while timeout
  // applies to the Response that follows.
  if (!m_bus->Call(call.get(), std::chrono::milliseconds(10000), &error)) {
    *pError = std::string("the ScreenCast portal failed ") + method + ": " + error;
    return false;
  }
  // The Response may have arrived during Call already; it is then waiting in the connection's
  // queue.
  MessagePtr signal = m_bus->WaitSignal(path, kRequest, "Response", timeout);
  if (!signal || !ParseResponse(signal.get(), response)) {
    *pError = std::string("the ScreenCast portal did not answer ") + method;
    return false;
  }
  // Code 1 is the user's refusal and gets its own text, so it isn't mistaken for a technical
  // failure.
  if (response.code == 1) {
    *pError = "the ScreenCast portal refused: the user did not allow the screen to be shared";
    return false;
  }
  if (response.code != 0) {
    *pError = std::string("the ScreenCast portal could not ") +
              (std::strcmp(method, "Start") == 0 ? "start the screen cast" : "set up the session") + " (" + method +
              " failed)";
    return false;
  }
  return true;
}

bool CPortalScreenCast::Run(const PortalRequest& request, std::string* pError) {
  dbus_threads_init_default();
  m_bus = CDBusConnection::Open(request.busAddress, pError);
  if (!m_bus) return false;
  uint32_t sources = 0, cursors = 0, version = 0;
  if (!m_bus->HasOwner(kPortal) || !ReadProperty("AvailableSourceTypes", sources)) {
    *pError = "no ScreenCast portal on the session D-Bus (is xdg-desktop-portal running with a back-end for this "
              "compositor?)";
    return false;
  }
  ReadProperty("AvailableCursorModes", cursors);
  ReadProperty("version", version);
  const uint32_t wanted = request.window ? kSourceWindow : kSourceMonitor;
  if (!(sources & wanted)) {
    *pError = std::string("the ScreenCast portal offers no ") + (request.window ? "window" : "monitor") + " sources";
    return false;
  }

  PortalResponse created;
  DBusOptions opts;
  opts["session_handle_token"] = "radidido" + std::to_string(getpid());
  if (!Ask("CreateSession", "", opts, request.callTimeout, created, pError)) return false;
  auto handle = created.results.find("session_handle");
  if (handle == created.results.end() || !std::holds_alternative<std::string>(handle->second)) {
    *pError = "the ScreenCast portal gave no session";
    return false;
  }
  m_session = std::get<std::string>(handle->second);
  m_bus->Watch(m_session, kSession, "Closed");

  DBusOptions select;
  select["types"] = wanted;
  select["multiple"] = false;
  m_bCursorMetadata = (cursors & kCursorMetadata) != 0;
  // With metadata the capture draws the cursor or leaves it out itself.
  if (m_bCursorMetadata)
    select["cursor_mode"] = kCursorMetadata;
  else if (request.hideCursor && (cursors & kCursorHidden))
    select["cursor_mode"] = kCursorHidden;
  else if (cursors & kCursorEmbedded)
    select["cursor_mode"] = kCursorEmbedded;
  if (version >= 4) {
    select["persist_mode"] = kPersistUntilRevoked;
    if (!request.restoreToken.empty()) select["restore_token"] = request.restoreToken;
  }
  PortalResponse selected;
  if (!Ask("SelectSources", m_session, select, request.callTimeout, selected, pError)) return false;

  PortalResponse started;
  if (!Ask("Start", m_session, {}, request.userTimeout, started, pError)) return false;
  if (started.streams.empty()) {
    *pError = "the ScreenCast portal started no stream";
    return false;
  }
  m_stream = started.streams.front();
  auto restore = started.results.find("restore_token");
  if (restore != started.results.end() && std::holds_alternative<std::string>(restore->second))
    m_restoreToken = std::get<std::string>(restore->second);

  MessagePtr call(dbus_message_new_method_call(kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote"));
  DBusMessageIter it;
  dbus_message_iter_init_append(call.get(), &it);
  const char* s = m_session.c_str();
  dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &s);
  AppendOptions(&it, {});
  std::string error;
  MessagePtr reply = m_bus->Call(call.get(), request.callTimeout, &error);
  int fd = -1;
  if (!reply || !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID) || fd < 0) {
    *pError = "the ScreenCast portal gave no PipeWire remote" + (error.empty() ? std::string() : ": " + error);
    return false;
  }
  m_pwFd = fd;
  return true;
}

// Passes ownership to the caller. The -1 left behind keeps the destructor from closing it, and a
// second call returns -1.
int CPortalScreenCast::TakePipeWireFd() {
  const int fd = m_pwFd;
  m_pwFd = -1;
  return fd;
}

bool CPortalScreenCast::Closed() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_bClosed) return true;
  // Alive reads the socket first, so the wait with timeout 0 can find a Closed signal that has
  // just arrived. The result sticks: once true, the bus is no longer asked and the destructor
  // sends no Close.
  if (!m_bus->Alive() || m_bus->WaitSignal(m_session, kSession, "Closed", std::chrono::milliseconds(0)))
    m_bClosed = true;
  return m_bClosed;
}

}  // namespace winlayer::wayland
