/*
 * Claims an output path by opening the file without truncating it and locking it, and remembers
 * the file's identity and modification time so that giving up removes only what the claim made or
 * changed. A file written beside the output borrows the claim's open folder and is renamed over
 * the output when finished, so the claim must outlive it. Recovery looks for such files by the
 * pattern that BesideTemplate builds, and gives the playable ones a free name. Operations on names
 * mostly go through an open folder descriptor, so they stay in the same folder even if its path
 * changes meaning.
 */
#include "host/OutputFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "media/Codecs.h"
#include "media/Muxer.h"

namespace host {

namespace {

// Null for a regular file, else the reason that follows "cannot write 'x': ". A symbolic link is
// only seen here when the mode was read without following it.
const char* KindOf(mode_t mode) {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISDIR(mode)) return "it is a directory";
  if (S_ISLNK(mode)) return "it is a symbolic link";
  if (S_ISFIFO(mode)) return "it is a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
  if (S_ISSOCK(mode)) return "it is a socket";
  return "it is not a regular file";
}

}  // namespace

// Abandon comes first: it needs the folder descriptor, and the lock is held until m_fd is closed.
OutputFile::~OutputFile() {
  Abandon();
  if (m_fd >= 0) close(m_fd);
  if (m_dirFd >= 0) close(m_dirFd);
}

bool OutputFile::Claim(const std::string& path, std::string* error) {
  m_path = path;
  auto refuse = [&](const std::string& why) {
    *error = "cannot write '" + path + "': " + why;
    return false;
  };
  const size_t slash = path.find_last_of('/');
  // "clip.mp4" gives ".", "/clip.mp4" gives "/" and "out/clip.mp4" gives "out".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  m_leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path that ends in a slash leaves an empty name.
  if (m_leaf.empty() || m_leaf == "." || m_leaf == "..") return refuse("it is a directory");
  m_dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m_dirFd < 0) return refuse(std::strerror(errno));

  // Refused before any open: opening a FIFO would block, and a device may
  // act on an open alone.
  struct stat st {};
  if (fstatat(m_dirFd, m_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (const char* kind = KindOf(st.st_mode)) return refuse(kind);
    m_bExisted = true;
  }
  // There is no O_TRUNC, so a file that was there keeps its content through the claim. O_NONBLOCK
  // keeps the open from hanging on a FIFO that appeared after the look above.
  const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = m_bExisted ? -1 : openat(m_dirFd, m_leaf.c_str(), flags | O_CREAT | O_EXCL, 0666);
  // EEXIST means that someone created the file since the look; it is then opened as one that was
  // there, so that abandoning does not delete it untouched.
  if (fd < 0 && (m_bExisted || errno == EEXIST)) {
    m_bExisted = true;
    fd = openat(m_dirFd, m_leaf.c_str(), flags);
  }
  if (fd < 0) return refuse(errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
  m_fd = fd;
  // Whatever was put there between the look and the open is refused too.
  if (fstat(m_fd, &st) != 0) return refuse(std::strerror(errno));
  // Abandon compares against these to tell this file from a later one of the same name, and a
  // written file from an untouched one.
  m_dev = st.st_dev;
  m_ino = st.st_ino;
  m_mtime = st.st_mtim;
  if (const char* kind = KindOf(st.st_mode)) return refuse(kind);
  if (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because the calls in Abandon may overwrite errno.
    const int e = errno;
    Abandon();
    return refuse(e == EWOULDBLOCK ? "another recording is writing it" : std::strerror(e));
  }
  return true;
}

// Clearing m_bExisted makes Abandon remove the file even if nothing is written to it. The size is
// read again through the held descriptor, so a file that has gained content keeps its status.
void OutputFile::TakeOverEmpty() {
  struct stat st {};
  if (m_bExisted && m_fd >= 0 && fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) m_bExisted = false;
}

void OutputFile::Abandon() {
  if (m_bKeep || m_fd < 0) return;
  // Makes the removal a one-time step: the destructor's call after an explicit one does nothing.
  m_bKeep = true;
  // Only the file this claim holds: a rename may have put another there since.
  struct stat st {};
  if (fstatat(m_dirFd, m_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != m_dev || st.st_ino != m_ino)
    return;
  const bool bTouched = st.st_mtim.tv_sec != m_mtime.tv_sec || st.st_mtim.tv_nsec != m_mtime.tv_nsec;
  if (!m_bExisted || bTouched) unlinkat(m_dirFd, m_leaf.c_str(), 0);
}

bool BesideFile::Create(const OutputFile& output, const std::string& leaf, std::string* pError) {
  m_dirFd = output.DirFd();
  m_target = output.Path();
  m_targetLeaf = output.Leaf();
  const std::string prefix = m_target.substr(0, m_target.size() - m_targetLeaf.size());
  std::string name = FolderPathOf(leaf);
  int fd = -1;
  if (const size_t x = name.rfind("XXXXXX"); x != std::string::npos) {
    // mkostemps wants the length of what follows the pattern: 4 for ".clip.mp4.XXXXXX.mp4". It
    // writes the unique letters into name itself.
    fd = mkostemps(name.data(), static_cast<int>(name.size() - x - 6), O_CLOEXEC);
  } else {
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    *pError = "cannot write beside '" + m_target + "': " + std::strerror(errno);
    return false;
  }
  // The unique part is as long as the pattern, so the last leaf.size() characters are the name
  // really created.
  m_leaf = name.substr(name.size() - leaf.size());
  m_path = prefix + m_leaf;
  struct stat st {};
  mode_t mode = 0;
  if (output.Existed() && fstatat(m_dirFd, m_targetLeaf.c_str(), &st, 0) == 0) {
    mode = st.st_mode & 07777;
  } else {
    // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives
    // 0644.
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  // Set explicitly, as the file was created with narrower permissions. The descriptor is not kept;
  // writers open the file by its path.
  fchmod(fd, mode);
  close(fd);
  return true;
}

std::string BesideFile::FolderPathOf(const std::string& leaf) const {
  return "/proc/self/fd/" + std::to_string(m_dirFd) + "/" + leaf;
}

std::string BesideFile::FolderPath() const { return FolderPathOf(m_leaf); }

bool BesideFile::PutInPlace(std::string* pError) {
  if (renameat(m_dirFd, m_leaf.c_str(), m_dirFd, m_targetLeaf.c_str()) != 0) {
    *pError = "cannot write '" + m_target + "': " + std::strerror(errno);
    Remove();
    return false;
  }
  // The name now belongs to the output; an empty one keeps Remove and the destructor from deleting
  // anything.
  m_leaf.clear();
  return true;
}

void BesideFile::Remove() {
  if (m_dirFd >= 0 && !m_leaf.empty()) unlinkat(m_dirFd, m_leaf.c_str(), 0);
  m_leaf.clear();
}

// "clip.mp4" gives ".clip.mp4.XXXXXX.mp4" and "clip" gives ".clip.XXXXXX". A dot at the very start
// marks a hidden file, not an extension.
std::string BesideTemplate(const std::string& leaf) {
  const size_t dot = leaf.rfind('.');
  return "." + leaf + ".XXXXXX" + (dot == std::string::npos || dot == 0 ? "" : leaf.substr(dot));
}

std::vector<std::string> RecoverLeftovers(const std::string& path, bool bOutputThere) {
  std::vector<std::string> recovered;
  if (bOutputThere) media::RemoveRemuxLeftovers(path);
  const size_t slash = path.find_last_of('/');
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string leaf = path.substr(prefix.size());
  const std::string beside = BesideTemplate(leaf);
  const size_t x = beside.rfind("XXXXXX");
  // For "clip.mp4" the head is ".clip.mp4.", the extension ".mp4" and the stem "clip"; a leftover
  // must match head, extension and total length.
  const std::string head = beside.substr(0, x), ext = beside.substr(x + 6);
  const std::string stem = leaf.substr(0, leaf.size() - ext.size());
  media::Container container = media::Container::Mp4;
  if (!media::ContainerFromFileName(leaf, &container)) return recovered;
  DIR* pDir = opendir(prefix.empty() ? "." : prefix.c_str());
  if (!pDir) return recovered;
  // Names are collected first, so the folder is not changed while it is being read.
  std::vector<std::string> found;
  while (const dirent* pEntry = readdir(pDir)) {
    const std::string name = pEntry->d_name;
    if (name.size() != beside.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
      continue;
    struct stat st {};
    if (fstatat(dirfd(pDir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) found.push_back(name);
  }
  // Owned by pDir and closed by closedir, so it must not be closed here.
  const int fd = dirfd(pDir);
  // Readdir has no fixed order; sorting makes the numbering below follow the names.
  std::sort(found.begin(), found.end());
  for (const std::string& name : found) {
    media::RemoveRemuxLeftovers(prefix + name);
    if (!media::HoldsWholePacket(prefix + name, container)) {
      unlinkat(fd, name.c_str(), 0);
      continue;
    }
    // Moved, never over another file: a name that is taken gets the next number.
    for (int n = 1; n < 1000; ++n) {
      const std::string to = stem + ".recovered" + (n == 1 ? "" : "-" + std::to_string(n)) + ext;
      int rc = renameat2(fd, name.c_str(), fd, to.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the flag: a second link, then the first goes.
        rc = linkat(fd, name.c_str(), fd, to.c_str(), 0);
        if (rc == 0) unlinkat(fd, name.c_str(), 0);
      }
      if (rc == 0) {
        recovered.push_back(prefix + to);
        break;
      }
      // Only a taken name is worth another number. After any other error the file stays under its
      // hidden name and is not reported.
      if (errno != EEXIST) break;
    }
  }
  closedir(pDir);
  return recovered;
}

}  // namespace host
