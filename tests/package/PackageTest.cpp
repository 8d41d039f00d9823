// The program as users get it: `cmake --install` into a prefix that is then
// moved, and the Debian package, installed into a scratch root (a Debian
// made with debootstrap where the mirror answers, else the package's files
// unpacked) and recording a second of a private Xvfb with the installed program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramText.h"
#include "Needs.h"
#include "XvfbServer.h"

namespace {

namespace fs = std::filesystem;

struct Ran {
  int rc = -1;
  std::string out;  // standard output and error
};

// Runs a shell command; its exit status and what it printed.
Ran RunShell(const std::string& command) {
  std::string out = Shell("{ " + command + "; } 2>&1; echo \"@rc=$?\"");
  Ran ran;
  const size_t at = out.rfind("@rc=");
  if (at == std::string::npos) return ran;
  ran.rc = std::stoi(out.substr(at + 4));
  ran.out = out.substr(0, at);
  return ran;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The first line of a text, "" for none.
std::string First(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// A folder of the test's own, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = ::testing::TempDir() + "radidido_package_XXXXXX";
    m_path = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!m_path.empty()) fs::remove_all(m_path, ignored);
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// The video stream's duration in seconds, -1 when the file has none.
double VideoSeconds(const std::string& path) {
  const std::string out = Shell("ffprobe -v error -select_streams v -show_entries stream=duration -of csv=p=0 " +
                                Quoted(path) + " 2>/dev/null");
  return out.empty() || out == "N/A\n" ? -1.0 : std::stod(out);
}

// Decode errors ffmpeg finds in the whole file.
std::string DecodeErrors(const std::string& path) {
  return Shell("ffmpeg -v error -nostdin -i " + Quoted(path) + " -f null - 2>&1");
}

// Checks a one-second recording: H.264 video about as long as asked.
void ExpectOneSecond(const std::string& path) {
  EXPECT_EQ(Shell("ffprobe -v error -select_streams v -show_entries stream=codec_name -of csv=p=0 " + Quoted(path) +
                  " 2>/dev/null"),
            "h264\n");
  const double seconds = VideoSeconds(path);
  EXPECT_GE(seconds, 0.6);
  EXPECT_LE(seconds, 1.6);
  EXPECT_EQ(DecodeErrors(path), "");
}

TEST(InstallTree, RunsFromACopiedPrefixWithEverythingInItsPlace) {
  RADIDIDO_NEED(testsupport::MissingPrograms({"ffprobe", "ffmpeg"}));
  TempFolder temp;
  const std::string first = temp.Path() + "/first", moved = temp.Path() + "/elsewhere/prefix";
  const Ran install = RunShell(std::string(CMAKE_COMMAND_FILE) + " --install " RADIDIDO_BUILD_DIR " --prefix " + first);
  ASSERT_EQ(install.rc, 0) << install.out;
  for (const char* file : {"bin/radidido", "lib/radidido/libRADidido.so", "lib/radidido/libwinlayer.so",
                           "share/man/man1/radidido.1.gz", "share/bash-completion/completions/radidido",
                           "share/zsh/vendor-completions/_radidido", "share/doc/radidido/README.md",
                           "share/doc/radidido/copyright"})
    EXPECT_TRUE(fs::is_regular_file(first + "/" + file)) << file;
  EXPECT_EQ(Shell("zcat " + Quoted(first + "/share/man/man1/radidido.1.gz") + " | head -c 4"), ".\\\" ");
#ifdef RADIDIDO_GUI_BUILT
  // The graphical host, with what the desktop's menus find it by.
  for (const char* file : {"bin/radidido-gui", "share/applications/radidido-gui.desktop",
                           "share/icons/hicolor/scalable/apps/radidido-gui.svg"})
    EXPECT_TRUE(fs::is_regular_file(first + "/" + file)) << file;
  EXPECT_NE(ReadAll(first + "/share/applications/radidido-gui.desktop").find("\nExec=radidido-gui\n"),
            std::string::npos);
#endif
  // Moved, not copied: nothing may still lean on the first place (or the build tree).
  fs::create_directories(fs::path(moved).parent_path());
  fs::rename(first, moved);
  const std::string program = moved + "/bin/radidido";
  const Ran libraries = RunShell("LD_TRACE_LOADED_OBJECTS=1 " + Quoted(program));
  EXPECT_NE(libraries.out.find("libwinlayer.so => " + moved + "/bin/../lib/radidido/libwinlayer.so"),
            std::string::npos)
      << libraries.out;
#ifdef RADIDIDO_GUI_BUILT
  const Ran guiLibraries = RunShell("LD_TRACE_LOADED_OBJECTS=1 " + Quoted(moved + "/bin/radidido-gui"));
  EXPECT_NE(guiLibraries.out.find("libwinlayer.so => " + moved + "/bin/../lib/radidido/libwinlayer.so"),
            std::string::npos)
      << guiLibraries.out;
#endif
  const Ran info = RunShell("cd / && env -u RADIDIDO_MODULE " + Quoted(program) + " info");
  EXPECT_EQ(info.rc, 0) << info.out;
  EXPECT_NE(info.out.find("module   " + moved + "/lib/radidido/libRADidido.so\n"), std::string::npos) << info.out;

  // --version: the project's version, then the FFmpeg and libx264 the program runs on.
  const Ran version = RunShell(Quoted(program) + " --version");
  EXPECT_EQ(version.rc, 0);
  const std::vector<std::string> lines = Lines(version.out);
  ASSERT_EQ(lines.size(), 3u) << version.out;
  EXPECT_EQ(lines[0], "radidido " RADIDIDO_VERSION);
  EXPECT_EQ(lines[1].rfind("FFmpeg ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("(libavcodec "), std::string::npos) << lines[1];
  const std::string x264 = Shell("LD_TRACE_LOADED_OBJECTS=1 " + Quoted(program) +
                                 " | sed -n 's/.*libx264\\.so\\.\\([0-9]*\\) .*/\\1/p' | head -1");
  ASSERT_FALSE(x264.empty());
  EXPECT_EQ(lines[2] + "\n", "libx264 " + x264);

  const std::string out = temp.Path() + "/take.mp4";
  const Ran record = RunShell("cd / && env -u DISPLAY -u WAYLAND_DISPLAY -u RADIDIDO_MODULE " + Quoted(program) +
                         " record --display virtual --audio none --seconds 1 -y " + Quoted(out));
  EXPECT_EQ(record.rc, 0) << record.out;
  ExpectOneSecond(out);
}

TEST(InstallTree, APrefixThatCannotBeMadeFailsWithCMakesMessage) {
  TempFolder temp;
  const std::string file = temp.Path() + "/a-file";
  std::ofstream(file) << "x";
  // Under a regular file no folder can be made, for root too.
  const Ran install = RunShell(std::string(CMAKE_COMMAND_FILE) + " --install " RADIDIDO_BUILD_DIR " --prefix " +
                          Quoted(file + "/prefix"));
  EXPECT_NE(install.rc, 0);
  EXPECT_NE(install.out.find("CMake Error"), std::string::npos) << install.out;
  EXPECT_FALSE(fs::exists(file + "/prefix"));
}

// A package that names only packages that exist, and every library its
// files need from one of them.
class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    RADIDIDO_NEED(
        testsupport::MissingPrograms({"dpkg-deb", "dpkg-shlibdeps", "readelf", "ffprobe", "ffmpeg", "Xvfb",
                                      "lintian"}));
    const Ran made = RunShell("cd " + Quoted(m_temp.Path()) + " && " + CPACK_COMMAND_FILE + " -G DEB --config " +
                         RADIDIDO_BUILD_DIR "/CPackConfig.cmake -B " + Quoted(m_temp.Path()));
    ASSERT_EQ(made.rc, 0) << made.out;
    for (const auto& entry : fs::directory_iterator(m_temp.Path()))
      if (entry.path().extension() == ".deb") m_deb = entry.path();
    ASSERT_FALSE(m_deb.empty()) << made.out;
  }

  // The packages that hold absolute paths, by path ("" for none), asked of
  // dpkg at once.
  static std::map<std::string, std::string> Owners(const std::set<std::string>& paths) {
    std::map<std::string, std::vector<std::string>> tries;
    std::string all;
    for (const std::string& path : paths) {
      std::vector<std::string>& names = tries[path];
      std::error_code ignored;
      names = {path, fs::canonical(path, ignored).string()};
      // Debian's merged /usr: a file may be listed under either name.
      for (const std::string& p : std::vector<std::string>(names))
        names.push_back(p.rfind("/usr/", 0) == 0 ? p.substr(4) : "/usr" + p);
      for (const std::string& name : names) all += " " + Quoted(name);
    }
    std::map<std::string, std::string> byName;  // "libc6:amd64: /lib/.../libc.so.6"
    for (const std::string& line : Lines(Shell("dpkg -S" + all + " 2>/dev/null"))) {
      const size_t colon = line.find(": /");
      const std::string package = line.substr(0, line.find(':'));
      if (colon != std::string::npos && package.find(',') == std::string::npos)
        byName[line.substr(colon + 2)] = package;
    }
    std::map<std::string, std::string> owners;
    for (const auto& [path, names] : tries)
      for (const std::string& name : names)
        if (owners[path].empty() && byName.count(name)) owners[path] = byName[name];
    return owners;
  }

  TempFolder m_temp;
  std::string m_deb;
};

TEST_F(Package, BuildsInstallsIntoAScratchRootAndRecords) {
  // The name: radidido_VERSION_amd64.deb, the version the project's with the
  // commit and "-dirty" when this tree has changes.
  const std::string version = First(Shell("dpkg-deb -f " + Quoted(m_deb) + " Version"));
  EXPECT_EQ(fs::path(m_deb).filename(), "radidido_" + version + "_amd64.deb");
  const bool bDirty = !Shell("git -C " RADIDIDO_SOURCE_DIR " status --porcelain --untracked-files=no").empty();
  if (bDirty) {
    const std::string commit = First(Shell("git -C " RADIDIDO_SOURCE_DIR " rev-parse --short HEAD"));
    EXPECT_EQ(version, RADIDIDO_VERSION "+git" + commit + "-dirty");
  } else {
    EXPECT_EQ(version, RADIDIDO_VERSION);
  }

  // Every library a file of the package links comes from a package in its
  // Depends; every library loaded at all, from some Debian package.
  const std::string depends = First(Shell("dpkg-deb -f " + Quoted(m_deb) + " Depends"));
  std::set<std::string> named;
  for (std::istringstream in(depends); in.good();) {
    std::string item;
    std::getline(in, item, ',');
    item.erase(0, item.find_first_not_of(' '));
    named.insert(item.substr(0, item.find(' ')));
  }
  EXPECT_TRUE(named.count("libavcodec59") && named.count("libc6") && named.count("libpulse0")) << depends;
  const std::string unpacked = m_temp.Path() + "/unpacked";
  ASSERT_EQ(RunShell("dpkg-deb -x " + Quoted(m_deb) + " " + Quoted(unpacked)).rc, 0);
  const std::vector<std::string> elves = Lines(
      Shell("find " + Quoted(unpacked) + " -type f -exec sh -c 'head -c 4 \"$1\" | grep -q ELF' _ {} \\; -print"));
  std::set<std::string> own;
  for (const std::string& elf : elves) own.insert(fs::path(elf).filename());
  for (const char* file : {"radidido", "libRADidido.so", "libwinlayer.so"}) EXPECT_TRUE(own.count(file)) << file;
  std::map<std::string, std::string> needed;  // library -> where the system has it
  std::set<std::string> loaded;
  for (const std::string& elf : elves) {
    SCOPED_TRACE(elf);
    for (const std::string& name :
         Lines(Shell("readelf -d " + Quoted(elf) + " | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p'")))
      if (!own.count(name))
        needed[name] = Shell("ldconfig -p | sed -n 's/^\\s*" + name + " (libc6,x86-64.*) => //p' | head -1");
    const Ran ldd = RunShell("ldd " + Quoted(elf));
    EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << ldd.out;
    for (const std::string& line : Lines(ldd.out)) {
      const size_t arrow = line.find(" => /");
      if (arrow != std::string::npos && line.find(unpacked) == std::string::npos)
        loaded.insert(line.substr(arrow + 4, line.find(" (", arrow) - arrow - 4));
    }
  }
  std::set<std::string> paths = loaded;
  for (auto& [name, where] : needed) {
    if (!where.empty() && where.back() == '\n') where.pop_back();
    paths.insert(where);
  }
  const std::map<std::string, std::string> owners = Owners(paths);
  for (const auto& [name, where] : needed)
    EXPECT_TRUE(named.count(owners.at(where)) > 0) << name << " (" << where << ") is in '" << owners.at(where)
                                               << "', not in " << depends;
  for (const std::string& path : loaded) EXPECT_NE(owners.at(path), "") << path << " is in no Debian package";

  const Ran lint = RunShell("lintian --fail-on error " + Quoted(m_deb));
  EXPECT_EQ(lint.rc, 0) << lint.out;
  std::printf("lintian:\n%s", lint.out.c_str());

  // The scratch root: a Debian of its own where the mirror answers (the
  // package installed there with dpkg and its dependencies), else the
  // unpacked files on this system.
  x11test::CXvfb xvfb;
  ASSERT_TRUE(xvfb.Start()) << xvfb.Error();
  std::string program = unpacked + "/usr/bin/radidido";
  std::string prefix, out = m_temp.Path() + "/take.mp4", where = out;
  if (geteuid() == 0) {
    RADIDIDO_NEED(testsupport::MissingPrograms({"debootstrap", "unshare", "chroot"}));
    const std::string root = RADIDIDO_BUILD_DIR "/tests/package/root";
    const std::string mirror = "http://deb.debian.org/debian";
    // The root's /proc comes from a mount namespace of its own, which a
    // container may refuse.
    bool bRoot = RunShell("unshare -m true").rc == 0;
    if (!bRoot) std::printf("no mount namespace here; the unpacked files stand in for a Debian root\n");
    if (bRoot && !fs::exists(root + "/.made")) {
      fs::remove_all(root);
      const Ran made = RunShell("timeout 240 debootstrap --variant=minbase bookworm " + Quoted(root) + " " +
                                mirror + " >" + Quoted(root + ".log") + " 2>&1");
      bRoot = made.rc == 0;
      if (bRoot)
        std::ofstream(root + "/.made") << "";
      else
        std::printf("no Debian root (%s); the unpacked files stand in for it\n", ReadAll(root + ".log").c_str());
    }
    if (bRoot) {
      // /proc for the program, gone with the namespace when it ends.
      prefix = "unshare -m sh -c 'mount -t proc proc " + root + "/proc && exec chroot " + root + " \"$@\"' _ ";
      fs::copy_file(m_deb, root + "/tmp/radidido.deb", fs::copy_options::overwrite_existing);
      // The package lists are fetched once, with the root; again only where they are out of date.
      const std::string install = "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "
                                  "/tmp/radidido.deb";
      const Ran installed = RunShell(prefix + "sh -c '" + install + " || { apt-get update -qq && " + install + "; }'");
      ASSERT_EQ(installed.rc, 0) << installed.out;
      EXPECT_EQ(Shell(prefix + "dpkg-query -W -f '${Status} ${Version}' radidido"),
                "install ok installed " + version);
      program = "/usr/bin/radidido";
      out = "/tmp/take.mp4";
      where = root + out;
    }
  }
  // The chroot reaches the server through its abstract socket.
  const Ran record = RunShell(prefix + "env -u WAYLAND_DISPLAY -u RADIDIDO_MODULE DISPLAY=" + xvfb.Name() + " " +
                              program + " record --seconds 1 -y " + out);
  EXPECT_EQ(record.rc, 0) << record.out;
  EXPECT_NE(record.out.find("recorded "), std::string::npos) << record.out;
  ExpectOneSecond(where);
  if (!prefix.empty()) RunShell(prefix + "dpkg --purge radidido; rm -f /tmp/radidido.deb " + out);
}

}  // namespace
