/*
 * Brings up a private headless desktop for tests, either mutter with a session bus, PipeWire and
 * the GNOME portal, or sway alone, and takes it down again. Start makes a temporary folder and
 * spawns the programs in the order they depend on each other, with WaitFor polling for a socket or
 * a bus name where the next step needs it. Spawn gathers them in one process group, which Stop
 * signals as a whole. When the test runs as root, the desktop and the client helpers are forked
 * children that switch to the test user's ids.
 */
#include "WaylandStack.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "ProgramText.h"
#include "platform/gdi/wayland/DBusConnection.h"
#include "winlayer/display_backend.h"

namespace waylandtest {

namespace {

using winlayer::wayland::CDBusConnection;
using winlayer::wayland::MessagePtr;
using Clock = std::chrono::steady_clock;

// Full paths, because Spawn passes them to execve, which does not search PATH.
const char* const kPrograms[] = {"/usr/bin/dbus-daemon",
                                 "/usr/bin/pipewire",
                                 "/usr/bin/wireplumber",
                                 "/usr/bin/mutter",
                                 "/usr/libexec/at-spi-bus-launcher",
                                 "/usr/libexec/xdg-desktop-portal",
                                 "/usr/libexec/xdg-desktop-portal-gnome"};

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sends a method call without arguments and waits up to 5 s for the answer. Callers take a null
// reply as failure.
MessagePtr CallSimple(CDBusConnection& bus, const char* dest, const char* path, const char* iface,
                      const char* method, std::string* pError) {
  MessagePtr call(dbus_message_new_method_call(dest, path, iface, method));
  return bus.Call(call.get(), std::chrono::milliseconds(5000), pError);
}

// An accessible object on the accessibility bus.
struct Accessible {
  // The bus name of the application that owns the object, and the object's path there. Both are
  // needed to address it, since a tree can span several applications.
  std::string name, path;
};

// GetChildren answers with an array of (bus name, object path) pairs. A failed call gives an empty
// list, so an object that vanished during the walk looks like one without children.
std::vector<Accessible> Children(CDBusConnection& bus, const Accessible& a) {
  std::vector<Accessible> out;
  std::string error;
  MessagePtr reply = CallSimple(bus, a.name.c_str(), a.path.c_str(), "org.a11y.atspi.Accessible", "GetChildren", &error);
  DBusMessageIter it, arr;
  if (!reply || !dbus_message_iter_init(reply.get(), &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
    return out;
  dbus_message_iter_recurse(&it, &arr);
  while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT) {
    DBusMessageIter s;
    dbus_message_iter_recurse(&arr, &s);
    // These will point into the reply's memory; push_back copies them into strings before the
    // reply is freed.
    const char* name = nullptr;
    const char* path = nullptr;
    dbus_message_iter_get_basic(&s, &name);
    dbus_message_iter_next(&s);
    dbus_message_iter_get_basic(&s, &path);
    out.push_back({name, path});
    dbus_message_iter_next(&arr);
  }
  return out;
}

// The name is a property, not a method, so it is read through Properties.Get, which wraps the
// value in a variant. A failed call or a value that is not a string gives "".
std::string NameOf(CDBusConnection& bus, const Accessible& a) {
  MessagePtr call(dbus_message_new_method_call(a.name.c_str(), a.path.c_str(), "org.freedesktop.DBus.Properties", "Get"));
  const char* iface = "org.a11y.atspi.Accessible";
  const char* prop = "Name";
  dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
  std::string error;
  MessagePtr reply = bus.Call(call.get(), std::chrono::milliseconds(5000), &error);
  DBusMessageIter it;
  winlayer::wayland::DBusValue v;
  if (!reply || !dbus_message_iter_init(reply.get(), &it) || !winlayer::wayland::ReadVariant(&it, v) ||
      !std::holds_alternative<std::string>(v))
    return {};
  return std::get<std::string>(v);
}

std::string RoleOf(CDBusConnection& bus, const Accessible& a) {
  std::string error;
  MessagePtr reply = CallSimple(bus, a.name.c_str(), a.path.c_str(), "org.a11y.atspi.Accessible", "GetRoleName", &error);
  const char* role = nullptr;
  if (!reply || !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &role, DBUS_TYPE_INVALID)) return {};
  return role;
}

// The portal dialog's monitor list and its Share and Cancel buttons.
struct Dialog {
  // An empty path means not found yet. A dialog counts only when all three parts are there, so one
  // that is still being built is treated as absent.
  Accessible list, share, cancel;
  bool complete() const { return !list.path.empty() && !share.path.empty() && !cancel.path.empty(); }
};

// Walks the tree depth first and stops once all three parts are found or the depth passes 16. The
// first list met is kept, while a later matching button replaces an earlier one. Each object
// visited costs three bus calls: role, name and children.
void FindDialog(CDBusConnection& bus, const Accessible& a, int depth, Dialog& out) {
  if (depth > 16 || out.complete()) return;
  const std::string role = RoleOf(bus, a);
  const std::string name = NameOf(bus, a);
  if (role == "list" && out.list.path.empty()) out.list = a;
  // GTK names a button by its mnemonic label and its text: "_Share Share".
  if (role == "button" && name.find("Share") != std::string::npos) out.share = a;
  if (role == "button" && name.find("Cancel") != std::string::npos) out.cancel = a;
  for (const Accessible& c : Children(bus, a)) FindDialog(bus, c, depth + 1, out);
}

// In the child, as the desktop's user: the accessibility bus is theirs alone.
int AnswerAsUser(const std::string& busAddress, bool share, int timeoutMs) {
  std::string error;
  auto session = CDBusConnection::Open(busAddress, &error);
  // The codes become the exit status of AnswerDialog's child: 10 no session bus, 11 no
  // accessibility address, 12 no connection to that bus, 15 time ran out, 0 answered.
  if (!session) return 10;
  // The session bus only hands out the address; the accessible objects are reached over a second
  // connection.
  MessagePtr reply = CallSimple(*session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", &error);
  const char* address = nullptr;
  if (!reply || !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID)) {
    std::fprintf(stderr, "answer: no accessibility bus: %s\n", error.c_str());
    return 11;
  }
  auto a11y = CDBusConnection::Open(address, &error);
  if (!a11y) {
    std::fprintf(stderr, "answer: %s\n", error.c_str());
    return 12;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Searches from the registry's root on every round, because objects found earlier may be gone by
  // now. Only the portal back-end's own tree is walked, which spares calls into other
  // applications.
  auto find = [&] {
    Dialog dialog;
    for (const Accessible& app : Children(*a11y, {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"})) {
      if (NameOf(*a11y, app) == "xdg-desktop-portal-gnome") FindDialog(*a11y, app, 0, dialog);
    }
    return dialog;
  };
  // Both methods used here take one int32 index: 0 is the first child for SelectChild and the
  // first action for DoAction.
  auto call = [&](const Accessible& a, const char* iface, const char* method) {
    MessagePtr m(dbus_message_new_method_call(a.name.c_str(), a.path.c_str(), iface, method));
    int32_t index = 0;
    dbus_message_append_args(m.get(), DBUS_TYPE_INT32, &index, DBUS_TYPE_INVALID);
    return a11y->Call(m.get(), std::chrono::milliseconds(5000), &error) != nullptr;
  };
  bool pressed = false;
  while (Clock::now() < deadline) {
    const Dialog dialog = find();
    // Gone after a press: answered. The monitors fill the list after the
    // dialog shows, and Share does nothing until one is chosen, so a press
    // that left the dialog up is tried again.
    if (!dialog.complete()) {
      if (pressed) return 0;
      Sleep(50);
      continue;
    }
    // Sharing needs an entry in the list and a successful selection before the press. Cancelling
    // skips both.
    if (share && (Children(*a11y, dialog.list).empty() ||
                  !call(dialog.list, "org.a11y.atspi.Selection", "SelectChild"))) {
      Sleep(50);
      continue;
    }
    // Once a press has been accepted the flag stays true, so a failed call on a dialog that is
    // just closing does not undo it.
    pressed = call(share ? dialog.share : dialog.cancel, "org.a11y.atspi.Action", "DoAction") || pressed;
    // Gives the dialog time to close before the next search decides whether the press worked.
    Sleep(200);
  }
  std::fprintf(stderr, "answer: no dialog came\n");
  return 15;
}

}  // namespace

CWaylandStack::CWaylandStack() = default;
CWaylandStack::~CWaylandStack() { Stop(); }

// Sway() runs swaymsg, and sway uses swaybg to paint the solid backgrounds that StartSway
// configures. Returns the first program that cannot be executed, or "".
std::string CWaylandStack::MissingSway() {
  for (const char* p : {"/usr/bin/sway", "/usr/bin/swaymsg", "/usr/bin/swaybg"})
    if (access(p, X_OK) != 0) return p;
  return {};
}

std::string CWaylandStack::MissingProgram() {
  for (const char* p : kPrograms)
    if (access(p, X_OK) != 0) return p;
  return {};
}

// Forks and executes a program under the desktop's ids, with its output in a log of its own.
// Returns -1 only when the fork fails: a program that cannot be executed still yields a pid, and
// its child ends with status 127.
pid_t CWaylandStack::Spawn(const std::string& name, const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnv) {
  const std::string log = m_dir + "/" + name + ".log";
  // Listed before the start, so that Logs() also covers a program that fails at once.
  m_logs.push_back(log);
  // The whole environment is built here and nothing is inherited, so the display, bus and settings
  // of whoever runs the tests stay out of the private desktop.
  std::vector<std::string> env = {"HOME=" + m_home,
                                  "XDG_RUNTIME_DIR=" + m_runtime,
                                  "XDG_CONFIG_HOME=" + m_home + "/.config",
                                  "XDG_DATA_HOME=" + m_home + "/.local/share",
                                  "XDG_CACHE_HOME=" + m_home + "/.cache",
                                  "XDG_CURRENT_DESKTOP=GNOME",
                                  "XDG_SESSION_TYPE=wayland",
                                  "GSETTINGS_BACKEND=memory",
                                  "GDK_BACKEND=wayland",
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "LANG=C.UTF-8"};
  // Both are empty until Start has seen the bus or the display come up, so programs spawned
  // earlier do not get an address that leads nowhere yet.
  if (!m_bus.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_bus);
  if (!m_display.empty()) env.push_back("WAYLAND_DISPLAY=" + m_display);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The first program founds the group and later ones join it. Parent and child both call
    // setpgid, so the group is right whichever runs first: if the first pid is 500, m_group
    // becomes 500 and the second child joins 500.
    setpgid(0, m_group > 0 ? m_group : 0);
    const int in = open("/dev/null", O_RDONLY);
    // Opened before the ids change: under root, m_dir belongs to root and the test user could not
    // create a file in it.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // The order matters: groups and gid go first, because after setuid the process no longer has
    // the right to change them.
    if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(m_gid) != 0 || setuid(m_uid) != 0)) _exit(126);
    // A test that dies (a timeout) takes its desktop along; set after the id change, which clears it.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    // _exit rather than exit, so that the child neither flushes stdio buffers copied from the test
    // nor runs its exit handlers.
    _exit(127);
  }
  if (m_group <= 0) m_group = pid;
  setpgid(pid, m_group);
  m_pids.push_back(pid);
  return pid;
}

// Has the signature WaitFor expects of a readiness check, as do NameOwned, ScreenCastExported,
// SwaySockets and SwayConfigured.
bool CWaylandStack::PathExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Opens a new connection for each check. A bus that does not accept connections yet counts as not
// ready, and WaitFor tries again.
bool CWaylandStack::NameOwned(const std::string& name) {
  std::string error;
  auto bus = CDBusConnection::Open(m_bus, &error);
  return bus && bus->HasOwner(name.c_str());
}

// Reads a property of the interface as proof that it is exported; owning the bus name does not
// show that. Only the arrival of an answer counts, not the value.
bool CWaylandStack::ScreenCastExported(const std::string&) {
  std::string error;
  auto bus = CDBusConnection::Open(m_bus, &error);
  if (!bus) return false;
  MessagePtr call(dbus_message_new_method_call("org.freedesktop.impl.portal.desktop.gnome",
                                               "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties",
                                               "Get"));
  const char* iface = "org.freedesktop.impl.portal.ScreenCast";
  const char* prop = "AvailableSourceTypes";
  dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
  return bus->Call(call.get(), std::chrono::milliseconds(2000), &error) != nullptr;
}

// Checks before it sleeps, so something already up costs no delay, then looks again every 20 ms.
// On timeout the error takes in the logs at once, because Stop later clears the list of them.
// 15000 ms is reported as "15 s".
bool CWaylandStack::WaitFor(const std::string& what, int timeoutMs,
                            bool (CWaylandStack::*ready)(const std::string&), const std::string& arg) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    if ((this->*ready)(arg)) return true;
    Sleep(20);
  }
  m_error = what + " did not come up in " + std::to_string(timeoutMs / 1000) + " s\n" + Logs();
  return false;
}

// Begins with Stop, so the same object can be started again. Without config.compositor it ends
// after WirePlumber, without config.portal after mutter. When a step fails, the programs already
// started keep running until Stop, the next Start or the destructor.
bool CWaylandStack::Start(const Config& config) {
  Stop();
  m_error.clear();
  if (const std::string missing = config.sway ? MissingSway() : MissingProgram(); !missing.empty()) {
    m_error = missing + " is not installed";
    return false;
  }
  m_uid = getuid();
  m_gid = getgid();
  // Root hands the desktop to the test user; another user runs it under their own ids, and the
  // chown below then changes nothing.
  if (m_uid == 0) {
    const passwd* pw = getpwnam(kTestUser);
    if (!pw) {
      m_error = std::string("the user ") + kTestUser + " does not exist (scripts/setup creates it)";
      return false;
    }
    m_uid = pw->pw_uid;
    m_gid = pw->pw_gid;
  }
  char tmpl[] = "/tmp/radidido-wayland-XXXXXX";
  if (!mkdtemp(tmpl)) {
    m_error = "mkdtemp failed";
    return false;
  }
  m_dir = tmpl;
  // mkdtemp creates the folder with mode 0700. The test user must be able to pass through it to
  // reach run and home.
  chmod(m_dir.c_str(), 0755);
  m_runtime = m_dir + "/run";
  m_home = m_dir + "/home";
  for (const std::string& d : {m_runtime, m_home}) {
    // XDG_RUNTIME_DIR has to belong to its user with mode 0700.
    mkdir(d.c_str(), 0700);
    if (chown(d.c_str(), m_uid, m_gid) != 0) {
      m_error = "cannot hand " + d + " to the test user";
      return false;
    }
  }
  if (config.sway) return StartSway(config);
  // A session bus that also lets root in: the tests and the recorder run as root.
  const std::string busConfig = m_dir + "/bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // dbus-daemon reads it.
  std::ofstream(busConfig) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
                        << m_runtime
                        << "/bus</listen>\n  <auth>EXTERNAL</auth>\n  <standard_session_servicedirs/>\n"
                           "  <policy context=\"default\">\n    <allow user=\"*\"/>\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
  // --nofork keeps the daemon as the direct child, so the recorded pid is the one Stop has to wait
  // for.
  Spawn("dbus", {"/usr/bin/dbus-daemon", "--config-file=" + busConfig, "--nofork"});
  if (!WaitFor("dbus-daemon", 10000, &CWaylandStack::PathExists, m_runtime + "/bus")) return false;
  // Set as soon as the socket exists, because NameOwned connects through m_bus. The bus itself
  // owns org.freedesktop.DBus, so the next wait proves that it answers and not merely that the
  // file is there.
  m_bus = "unix:path=" + m_runtime + "/bus";
  if (!WaitFor("the session bus", 10000, &CWaylandStack::NameOwned, "org.freedesktop.DBus")) return false;

  Spawn("pipewire", {"/usr/bin/pipewire"});
  // WirePlumber connects to this socket as a client, so it is started only once the socket exists.
  if (!WaitFor("pipewire", 10000, &CWaylandStack::PathExists, m_runtime + "/pipewire-0")) return false;
  Spawn("wireplumber", {"/usr/bin/wireplumber"});
  if (!config.compositor) return true;

  const std::string size = std::to_string(config.width) + "x" + std::to_string(config.height);
  // A headless mutter has no monitor of its own, so one is added: width 1280 and height 720 give
  // "1280x720". The pid is kept for KillCompositor.
  m_compositor = Spawn("mutter", {"/usr/bin/mutter", "--headless", "--wayland", "--no-x11",
                                  "--wayland-display=radidido-wl", "--virtual-monitor", size});
  if (!WaitFor("mutter", 15000, &CWaylandStack::NameOwned, "org.gnome.Mutter.ScreenCast")) return false;
  if (!WaitFor("mutter's Wayland socket", 5000, &CWaylandStack::PathExists, m_runtime + "/radidido-wl")) return false;
  // From here on, Spawn passes WAYLAND_DISPLAY, which the portal's back-end needs to show its
  // dialog.
  m_display = "radidido-wl";
  if (!config.portal) return true;

  // The dialog of the portal's back-end is reached through the accessibility bus.
  Spawn("at-spi", {"/usr/libexec/at-spi-bus-launcher"});
  if (!WaitFor("the accessibility bus", 10000, &CWaylandStack::NameOwned, "org.a11y.Bus")) return false;
  Spawn("portal-gnome", {"/usr/libexec/xdg-desktop-portal-gnome"});
  if (!WaitFor("xdg-desktop-portal-gnome", 15000, &CWaylandStack::NameOwned,
               "org.freedesktop.impl.portal.desktop.gnome"))
    return false;
  // The back-end exports its ScreenCast once mutter's is found; the portal
  // reads it only at start.
  if (!WaitFor("the GNOME ScreenCast back-end", 15000, &CWaylandStack::ScreenCastExported, "")) return false;
  Spawn("portal", {"/usr/libexec/xdg-desktop-portal"});
  if (!WaitFor("xdg-desktop-portal", 15000, &CWaylandStack::NameOwned, "org.freedesktop.portal.Desktop")) return false;
  return true;
}

// Both of sway's sockets are there: its Wayland display and its IPC.
bool CWaylandStack::SwaySockets(const std::string&) {
  // Looks through the runtime folder because sway picks both names itself. The test for a dot
  // leaves out the lock file: "wayland-1" is taken, "wayland-1.lock" is not. The members are set
  // only when both sockets are found.
  std::string display, ipc;
  if (DIR* dir = opendir(m_runtime.c_str())) {
    while (const dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) display = name;
      if (name.rfind("sway-ipc.", 0) == 0) ipc = m_runtime + "/" + name;
    }
    closedir(dir);
  }
  if (display.empty() || ipc.empty()) return false;
  m_display = display;
  m_swaySocket = ipc;
  return true;
}

// Spaces and newlines are removed so that the match does not depend on how swaymsg lays out its
// JSON: "width": 1280, "height": 720 becomes "width":1280,"height":720, the form StartSway passes
// in.
bool CWaylandStack::SwayConfigured(const std::string& size) {
  std::string outputs;
  if (!Sway("-t get_outputs", &outputs)) return false;
  std::string packed;
  for (char c : outputs)
    if (c != ' ' && c != '\n') packed += c;
  return packed.find(size) != std::string::npos;
}

bool CWaylandStack::StartSway(const Config& config) {
  // Room for '#', six hex digits and the terminator.
  char colour[8];
  std::snprintf(colour, sizeof colour, "#%06x", kSecondColour);
  const std::string conf = m_dir + "/sway.conf";
  std::ofstream out(conf);
  out << "xwayland disable\ndefault_border none\nfocus_follows_mouse no\n"
      << "output HEADLESS-1 mode " << config.width << "x" << config.height << " pos 0 0 bg #203040 solid_color\n";
  // The second output starts where the first one ends: with a width of 1280 its left edge is at x
  // = 1280, so the two lie side by side without a gap.
  if (config.outputs > 1)
    out << "output HEADLESS-2 mode " << kSecondWidth << "x" << kSecondHeight << " pos " << config.width
        << " 0 bg " << colour << " solid_color\n";
  out.close();
  // sway reads this as the test user, whatever umask the test runs with.
  chmod(conf.c_str(), 0644);
  // wlroots reads these: outputs without hardware, drawing in software, no input devices required,
  // and as many outputs as configured, named HEADLESS-1, HEADLESS-2 and so on.
  m_compositor = Spawn("sway", {"/usr/bin/sway", "-c", conf},
                       {"WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1",
                        "WLR_HEADLESS_OUTPUTS=" + std::to_string(config.outputs)});
  if (!WaitFor("sway", 15000, &CWaylandStack::SwaySockets, "")) return false;
  // The sockets can be there before the configured mode is in force, so the reported size is
  // awaited as well.
  return WaitFor("sway's outputs", 10000, &CWaylandStack::SwayConfigured,
                 "\"width\":" + std::to_string(config.width) + ",\"height\":" + std::to_string(config.height));
}

// The command goes into a shell line as it stands, so the caller quotes it. The exit status is
// echoed as the last line and read from there: "status 0\n" is nine characters, and "status 10\n"
// does not match. pOutput receives that line too.
bool CWaylandStack::Sway(const std::string& command, std::string* pOutput) {
  const std::string out = Shell("/usr/bin/swaymsg -s '" + m_swaySocket + "' " + command + " 2>&1; echo \"status $?\"");
  if (pOutput) *pOutput = out;
  return out.size() >= 9 && out.compare(out.size() - 9, 9, "status 0\n") == 0;
}

// Asks the whole group to end, reaps the recorded children and then forgets the desktop's state.
// Before a Start, or when called twice, m_group is -1 and m_dir empty, so nothing is signalled or
// deleted.
void CWaylandStack::Stop() {
  if (m_group > 0) {
    kill(-m_group, SIGTERM);
    // One deadline for all the programs together, not 5 s for each. Past it, the group gets
    // SIGKILL and the waits that follow may block, since the children are ending.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (pid_t pid : m_pids) {
      int status = 0;
      while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
          kill(-m_group, SIGKILL);
          waitpid(pid, &status, 0);
          break;
        }
        Sleep(10);
      }
    }
    kill(-m_group, SIGKILL);  // whatever the programs started themselves
  }
  m_pids.clear();
  m_group = -1;
  m_compositor = -1;
  // Setting the variable, even to an empty value, keeps the folder with its logs for a look
  // afterwards.
  if (!m_dir.empty() && std::getenv("RADIDIDO_KEEP_WAYLAND") == nullptr)
    std::system(("rm -rf '" + m_dir + "'").c_str());
  m_dir.clear();
  m_bus.clear();
  m_display.clear();
  m_swaySocket.clear();
  m_logs.clear();
  m_pointerBus.reset();
}

// The empty DISPLAY is meant for SpawnAsUser, which removes such a variable, so that a client
// cannot fall back to an X server.
std::vector<std::string> CWaylandStack::ClientEnvironment() const {
  return {"DBUS_SESSION_BUS_ADDRESS=" + m_bus, "XDG_RUNTIME_DIR=" + m_runtime, "WAYLAND_DISPLAY=" + m_display,
          "DISPLAY="};
}

namespace {

// Does nothing unless the process is root. The change cannot be taken back, so it is called only
// in forked children.
bool BecomeUser(uid_t uid, gid_t gid) {
  if (getuid() != 0) return true;
  if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return false;
  // A process that changed its ids is not dumpable, and the portal could not
  // read its /proc entry to tell who asks.
  prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  return true;
}

}  // namespace

// Runs the body in a forked child, so what it changes in memory does not reach the test. Failed
// expectations do not cross over either; the exit status carries them back. A failure recorded
// before the fork counts too, because the child inherits it.
bool CWaylandStack::RunAsUser(const std::function<void()>& body) {
  // Text still in the buffer would be copied by the fork and printed twice.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (!BecomeUser(m_uid, m_gid)) _exit(126);
    body();
    // _exit does not flush, so the body's output would be lost without this.
    std::fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Unlike Spawn, this keeps the test's own environment and lays the client's variables and then env
// over it; for a name given twice the last one wins. The pid is not recorded and the child does
// not join the desktop's group, so the caller has to end and reap it.
pid_t CWaylandStack::SpawnAsUser(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                 const std::string& outFile, const std::string& errFile) {
  std::vector<std::string> all = ClientEnvironment();
  all.insert(all.end(), env.begin(), env.end());
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    // Opened before the ids change, so the output files may lie where only the test's own user can
    // write.
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!BecomeUser(m_uid, m_gid)) _exit(126);
    for (const std::string& e : all) {
      const size_t eq = e.find('=');
      // An entry with nothing after '=' removes the variable: "DISPLAY=" has eq = 7 and size 8, so
      // 7 + 1 == 8.
      if (eq + 1 == e.size())
        unsetenv(e.substr(0, eq).c_str());
      else
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv passes on the environment that setenv and unsetenv have just changed, and takes
    // argv[0] as a path without searching PATH.
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Returns at once while the child polls for the dialog, so it can be called before the request
// that opens the dialog. The pid belongs in AnswerResult, which reaps it.
pid_t CWaylandStack::AnswerDialog(bool share, int timeoutMs) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!BecomeUser(m_uid, m_gid)) _exit(126);
    _exit(AnswerAsUser(m_bus, share, timeoutMs));
  }
  return pid;
}

bool CWaylandStack::AnswerResult(pid_t pid) {
  // A failed fork gives -1, and waitpid(-1) would reap some other child, perhaps one of the
  // desktop's programs.
  if (pid <= 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Moves the pointer through a remote desktop session of mutter's. The connection is kept in a
// member because mutter ends the session when its client leaves the bus; a further call replaces
// it.
bool CWaylandStack::MovePointer(int x, int y) {
  std::string error;
  m_pointerBus = CDBusConnection::Open(m_bus, &error);
  CDBusConnection* bus = m_pointerBus.get();
  if (!bus) return false;
  MessagePtr reply = CallSimple(*bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                                "org.gnome.Mutter.RemoteDesktop", "CreateSession", &error);
  const char* path = nullptr;
  if (!reply || !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID))
    return false;
  const std::string session = path;
  if (!CallSimple(*bus, "org.gnome.Mutter.RemoteDesktop", session.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                  "Start", &error))
    return false;
  // Relative motion needs no stream: first into the top left corner, then out.
  auto move = [&](double dx, double dy) {
    MessagePtr call(dbus_message_new_method_call("org.gnome.Mutter.RemoteDesktop", session.c_str(),
                                                 "org.gnome.Mutter.RemoteDesktop.Session",
                                                 "NotifyPointerMotionRelative"));
    dbus_message_append_args(call.get(), DBUS_TYPE_DOUBLE, &dx, DBUS_TYPE_DOUBLE, &dy, DBUS_TYPE_INVALID);
    return bus->Call(call.get(), std::chrono::milliseconds(5000), &error) != nullptr;
  };
  // mutter keeps the pointer on the monitors, so the huge first step ends at (0, 0) wherever it
  // began. After that a relative step of (40, 50) lands at exactly (40, 50).
  return move(-100000, -100000) && move(x, y);
}

// Leaves the pid in m_pids for Stop to reap. Until then the ended process stays a zombie, so its
// pid cannot pass to another program.
void CWaylandStack::KillCompositor() {
  if (m_compositor > 0) kill(m_compositor, SIGKILL);
}

// Turns the bytes blue, green, red into 0xRRGGBB: 40 30 20 in hex gives 0x203040, the background
// of sway's first output. A failed read gives 0xffffffff, which no colour equals because the top
// byte is otherwise 0.
uint32_t PixelAt(winlayer::DisplayBackend& display, int x, int y) {
  uint8_t bgrx[4] = {};
  if (!display.ReadPixels(x, y, 1, 1, bgrx, 4, false)) return 0xffffffffu;
  return (uint32_t(bgrx[2]) << 16) | (uint32_t(bgrx[1]) << 8) | bgrx[0];
}

// Joins the logs in the order the programs were started, each under its path. After Stop the list
// is empty, and so is the result.
std::string CWaylandStack::Logs() const {
  std::string all;
  for (const std::string& log : m_logs) all += "--- " + log + "\n" + ReadAll(log);
  return all;
}

}  // namespace waylandtest
