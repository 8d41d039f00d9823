/*
 * Opens a Wayland screen and serves reads from it. OpenWaylandDisplay chooses between the
 * screencopy desktop and the portal desktop. The portal path first starts a session, with a token
 * kept from an earlier run if a file is named, and then opens the PipeWire stream on that
 * session's descriptor. After that, pixels, cursor and size come from the stream, with the
 * portal's size as fallback. The stream depends on the session, so it is opened second and dropped
 * first.
 */
#include "platform/gdi/wayland/WaylandDesktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/gdi/wayland/ScreencopyDesktop.h"

namespace winlayer::wayland {

namespace {

// A file that is missing or can't be read yields an empty token, the same as having none. Trailing
// spaces and carriage returns go, so "abc \r" gives "abc".
std::string ReadToken(const std::string& file) {
  std::ifstream in(file);
  std::string token;
  std::getline(in, token);
  // Only the characters a token is made of: the file may be stale or edited.
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  return token;
}

// The token grants screen access without asking: only its owner may read it,
// and it is written through a new file of our own beside it (never one that a
// link or another user put there), renamed into place whole.
bool WriteToken(const std::string& file, const std::string& token) {
  // The temporary file sits in the target's directory, because rename can't cross file systems.
  // mkostemp replaces the X's in place, so temp then holds the real name.
  std::string temp = file + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const std::string line = token + "\n";
  bool bOk = fchmod(fd, 0600) == 0;
  // write may take only part of the line: of 37 bytes it may accept 20, and the next pass sends
  // the other 17. An interrupted call is retried; a result of zero counts as failure.
  for (size_t done = 0; bOk && done < line.size();) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    bOk = n > 0;
    if (bOk) done += static_cast<size_t>(n);
  }
  const int saved = errno;
  if (close(fd) != 0 && bOk) bOk = false;
  if (bOk && std::rename(temp.c_str(), file.c_str()) == 0) return true;
  const int e = bOk ? errno : saved;
  // unlink can change errno, which Open puts into its message, so the value taken earlier is
  // restored afterwards.
  unlink(temp.c_str());
  errno = e;
  return false;
}

}  // namespace

std::shared_ptr<CWaylandDesktop> CWaylandDesktop::Open(const WaylandOptions& options, std::string* pError) {
  PortalRequest request;
  request.window = options.window;
  request.hideCursor = !options.cursor;
  request.busAddress = options.busAddress;
  request.userTimeout = std::chrono::milliseconds(options.userTimeoutMs);
  if (!options.restoreTokenFile.empty()) request.restoreToken = ReadToken(options.restoreTokenFile);

  std::shared_ptr<CWaylandDesktop> self(new CWaylandDesktop);
  self->m_portal = CPortalScreenCast::Start(request, pError);
  if (!self->m_portal) return nullptr;
  // The new token is stored before the stream is opened, so it survives a stream that fails to
  // open. If the portal returns no token, the old file stays as it is.
  if (!options.restoreTokenFile.empty() && !self->m_portal->RestoreToken().empty() &&
      !WriteToken(options.restoreTokenFile, self->m_portal->RestoreToken())) {
    *pError = "cannot write the restore token to " + options.restoreTokenFile + ": " + std::strerror(errno);
    return nullptr;
  }
  self->m_nWidth = self->m_portal->Stream().width;
  self->m_nHeight = self->m_portal->Stream().height;
  self->m_stream = CPipeWireStream::Open(self->m_portal->TakePipeWireFd(), self->m_portal->Stream().node,
                                         std::chrono::milliseconds(10000), pError);
  if (!self->m_stream) return nullptr;
  return self;
}

CWaylandDesktop::~CWaylandDesktop() {
  m_stream.reset();  // before the session it belongs to
  m_portal.reset();
}

DisplayMode CWaylandDesktop::GetMode() {
  DisplayMode mode;
  int w = 0, h = 0;
  m_stream->Size(w, h);
  // Each side falls back on its own: with a portal size of 1920x1080 and a stream reporting 0x0,
  // the mode is 1920x1080.
  mode.width = w > 0 ? w : m_nWidth;
  mode.height = h > 0 ? h : m_nHeight;
  mode.bitsPerPixel = 32;
  return mode;
}

bool CWaylandDesktop::ReadPixels(int x, int y, int width, int height, uint8_t* dst, size_t stride, bool) {
  return m_stream->Read(x, y, width, height, dst, stride);
}

bool CWaylandDesktop::GetCursorState(CursorState& out) {
  const CPipeWireStream::Cursor c = m_stream->GetCursor();
  // Without metadata the compositor drew the pointer into the picture.
  out.showing = c.known && c.showing && c.shapeId != 0;
  out.pos = POINT{c.x, c.y};
  out.shapeId = c.shapeId;
  return true;
}

bool CWaylandDesktop::GetCursorImage(uint32_t shapeId, CursorImage& out) {
  int hotX = 0, hotY = 0;
  if (!m_stream->GetCursorImage(shapeId, out.width, out.height, hotX, hotY, out.argb)) return false;
  out.hotspot = POINT{hotX, hotY};
  // The picture is in argb alone; clearing the masks keeps a reused CursorImage from carrying
  // those of an earlier shape.
  out.andMask.clear();
  out.xorColor.clear();
  return true;
}

void DesktopWindowInfo(const DisplayMode& mode, WindowInfo& out) {
  out = WindowInfo{};
  out.rect = RECT{0, 0, mode.width, mode.height};
  out.visible = true;
  out.className = u"#32769";
}

bool CWaylandDesktop::GetWindowInfo(WindowId id, WindowInfo& out) {
  if (id != kDesktop) return false;
  DesktopWindowInfo(GetMode(), out);
  return true;
}

std::string CWaylandDesktop::EndReason() {
  // The stream's own reason wins; the portal's closing is reported only when the stream gives
  // none.
  std::string reason = m_stream->EndReason();
  if (reason.empty() && m_portal->Closed()) reason = "the portal closed the screen cast session";
  return reason;
}

}  // namespace winlayer::wayland

namespace winlayer {

bool WaylandSupported() { return true; }

std::shared_ptr<DisplayBackend> OpenWaylandDisplay(const WaylandOptions& options, std::string* pError) {
  if (options.capture == "screencopy" && options.window) {
    *pError = "screencopy copies outputs, not windows: a window is picked in the portal's dialog (--wayland-capture portal)";
    return nullptr;
  }
  // A window request goes straight to the portal. Otherwise screencopy is tried first, and its
  // error stays in a local string, so falling through to the portal leaves pError untouched.
  if (options.capture != "portal" && !options.window) {
    wayland::ScreencopyOptions screencopy;
    screencopy.cursor = options.cursor;
    bool bOffered = false;
    std::string why;
    if (auto desktop = wayland::CScreencopyDesktop::Open(screencopy, &why, &bOffered)) return desktop;
    // A compositor that offers screencopy and fails it is not one the portal would serve better.
    if (options.capture == "screencopy" || bOffered) {
      *pError = why;
      return nullptr;
    }
  }
  return wayland::CWaylandDesktop::Open(options, pError);
}

std::string WaylandStreamEnded(DisplayBackend& display) {
  if (auto* desktop = dynamic_cast<wayland::CWaylandDesktop*>(&display)) return desktop->EndReason();
  if (auto* desktop = dynamic_cast<wayland::CScreencopyDesktop*>(&display)) return desktop->EndReason();
  return {};
}

// Both desktops return "wayland" from Name(), so only the concrete type tells them apart.
const char* WaylandCaptureOf(DisplayBackend& display) {
  if (dynamic_cast<wayland::CWaylandDesktop*>(&display)) return "portal";
  if (dynamic_cast<wayland::CScreencopyDesktop*>(&display)) return "screencopy";
  return "";
}

namespace {

std::shared_ptr<DisplayBackend> MakeWayland() {
  std::string error;
  return OpenWaylandDisplay(WaylandOptions{}, &error);
}

const bool g_registered = RegisterDisplayBackend("wayland", &MakeWayland);

}  // namespace

}  // namespace winlayer
