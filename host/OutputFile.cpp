/*
 * Claims an output path by opening and locking the file without changing what an existing one
 * holds. Claim opens the folder first and reaches the file through that descriptor, so later steps
 * stay in the same folder even if its path is renamed. The device and inode noted there let
 * Abandon recognise the file again before it removes it.
 */
#include "host/OutputFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

namespace {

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

OutputFile::~OutputFile() {
  // Runs before the descriptors close, because it looks the file up through m_dirFd. Closing m_fd
  // then gives up the lock.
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
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  m_leaf = slash == std::string::npos ? path : path.substr(slash + 1);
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
  const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // O_EXCL makes success mean that this call created the file. On EEXIST another process got there
  // first, so the file is treated as existing and Abandon will leave it alone.
  int fd = m_bExisted ? -1 : openat(m_dirFd, m_leaf.c_str(), flags | O_CREAT | O_EXCL, 0666);
  if (fd < 0 && (m_bExisted || errno == EEXIST)) {
    m_bExisted = true;
    fd = openat(m_dirFd, m_leaf.c_str(), flags);
  }
  if (fd < 0) return refuse(errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
  m_fd = fd;
  // Whatever was put there between the look and the open is refused too.
  if (fstat(m_fd, &st) != 0) return refuse(std::strerror(errno));
  m_dev = st.st_dev;
  m_ino = st.st_ino;
  if (const char* kind = KindOf(st.st_mode)) return refuse(kind);
  if (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because the calls inside Abandon can overwrite errno.
    const int e = errno;
    Abandon();
    return refuse(e == EWOULDBLOCK ? "another recording is writing it" : std::strerror(e));
  }
  return true;
}

void OutputFile::Abandon() {
  if (m_bExisted || m_bKeep || m_fd < 0) return;
  // Only the file this claim made: a rename may have put another there since.
  struct stat st {};
  if (fstatat(m_dirFd, m_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == m_dev && st.st_ino == m_ino)
    unlinkat(m_dirFd, m_leaf.c_str(), 0);
  // Makes a second call, such as the destructor's, do nothing.
  m_bKeep = true;
}

}  // namespace host
