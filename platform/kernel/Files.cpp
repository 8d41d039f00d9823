// Files and file mappings. "c:\..." lives under a configurable directory;
// other paths are POSIX paths with '\' read as '/'.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <map>
#include <unordered_map>

#include "platform/kernel/Internal.h"

using namespace winlayer::kern;

namespace {

// Implements Windows file, directory and file-mapping calls on POSIX descriptors, translating
// paths on the way in and errno values on the way out. Opened files and mappings become
// reference-counted objects in the handle table, and each operation looks its object up again and
// holds it for the length of the call. One mutex guards the drive root, the mapping names and the
// list of mapped views. Names refer to mappings weakly while views own them, so a mapping lasts
// until its last handle and its last view are gone. That mutex must not be held when a mapping's
// last reference is dropped, because the destructor takes it.
struct FileObj : Object {
  FileObj(int f, bool r, bool w) : Object(ObjType::File), fd(f), canRead(r), canWrite(w) {}
  // Runs when the last handle is closed and no call still uses the object, so delete-on-close
  // waits for duplicated handles too.
  ~FileObj() override {
    if (fd >= 0) close(fd);
    if (deleteOnClose) unlink(path.c_str());
  }
  int fd;
  // The access the caller asked for, which can be narrower than the mode of the descriptor; see
  // the O_TRUNC case in OpenFile. Checks must use these flags.
  bool canRead, canWrite;
  bool deleteOnClose = false;
  // The translated POSIX path, used for delete-on-close and for choosing error codes.
  std::string path;
};

struct MappingObj : Object {
  MappingObj() : Object(ObjType::Mapping) {}
  ~MappingObj() override;
  int fd = -1;  // its own descriptor, so the file handle may be closed first
  // Fixed at creation. MapViewOfFile checks offsets and lengths against it and not against the
  // file's current size.
  uint64_t size = 0;
  // Whether shared writable views may be mapped; copy-on-write views do not need it.
  bool writable = false;
  std::string name;
};

// Owns a share of the mapping, so the view stays usable after the mapping's handles are closed.
// The length is kept because UnmapViewOfFile receives only an address, while munmap needs both.
struct View {
  size_t length;
  std::shared_ptr<MappingObj> mapping;
};

struct FileState {
  std::mutex mx;
  std::string driveRoot;
  // Weak, so that a name alone does not keep a mapping alive.
  std::unordered_map<std::string, std::weak_ptr<MappingObj>> mappingNames;
  // Keyed by base address and ordered, which lets FlushViewOfFile find the view around an inner
  // address.
  std::map<uintptr_t, View> views;
};
FileState& Files() {
  static auto* s = new FileState;
  return *s;
}

MappingObj::~MappingObj() {
  if (fd >= 0) close(fd);
  // Unnamed mappings, and those dropped halfway through creation, have no entry and skip the lock.
  if (name.empty()) return;
  FileState& s = Files();
  Locked l(s.mx);
  auto it = s.mappingNames.find(name);
  // A new mapping may have taken the name since this one's count reached zero. Its weak pointer is
  // then live and the entry must stay.
  if (it != s.mappingNames.end() && it->second.expired()) s.mappingNames.erase(it);
}

// A variable that is set but empty counts as unset. The fallback contains the user id, so users on
// one machine get separate directories.
std::string DefaultDriveRoot() {
  if (const char* e = getenv("RADIDIDO_DRIVE_C"); e && *e) return e;
  return "/tmp/radidido-" + std::to_string(static_cast<unsigned long>(getuid())) + "/c";
}

// Creates each level from the top: "/a/b" gives "/a", then "/a/b", with the empty piece before the
// first slash skipped. Results are ignored, as existing levels fail normally; a real failure shows
// when the path is used.
void MakeDirs(const std::string& dir) {
  std::string cur;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    cur = dir.substr(0, next);
    if (!cur.empty()) mkdir(cur.c_str(), 0700);
    pos = next + 1;
  }
}

// Picks the default on first use. Returns a copy, since SetDriveRoot may change the string once
// the lock is released.
std::string DriveRoot() {
  FileState& s = Files();
  Locked l(s.mx);
  if (s.driveRoot.empty()) s.driveRoot = DefaultDriveRoot();
  return s.driveRoot;
}

// Empty result: a drive other than c:.
std::string Map(const std::string& win) {
  std::string p = win;
  for (char& c : p)
    if (c == '\\') c = '/';
  // "C:\dir\a.txt" becomes the drive root plus "/dir/a.txt". There is no current directory per
  // drive, so "c:a.txt" is taken from the root as well.
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
    if (p[0] != 'c' && p[0] != 'C') return {};
    std::string rest = p.substr(2);
    if (rest.empty() || rest[0] != '/') rest = "/" + rest;
    std::string root = DriveRoot();
    // Repeated for each c: path, so the root is there again after it was changed or removed.
    MakeDirs(root);
    return root + rest;
  }
  return p;
}

// `e` is passed by value because the stat below may overwrite errno.
DWORD ErrnoToError(int e, const std::string& path) {
  switch (e) {
    case ENOENT: {
      const size_t slash = path.find_last_of('/');
      // Windows tells a missing file from a missing directory, and ENOENT covers both. For
      // "/x/y/a.txt" the parent "/x/y" decides: if it cannot be examined, the path is at fault,
      // otherwise the file. A path with no directory part, or directly under "/", reports the
      // file.
      if (slash != std::string::npos && slash > 0) {
        struct stat st;
        if (stat(path.substr(0, slash).c_str(), &st) != 0) return ERROR_PATH_NOT_FOUND;
      }
      return ERROR_FILE_NOT_FOUND;
    }
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Shared by both CreateFile variants; callName lets fault injection fail each of them separately.
// Each failure returns INVALID_HANDLE_VALUE, not null.
HANDLE OpenFile(const char* callName, const std::string& winPath, DWORD access, DWORD disposition, DWORD flags) {
  if (winlayer::FaultHit(callName)) return INVALID_HANDLE_VALUE;
  const std::string path = Map(winPath);
  if (path.empty()) {
    SetError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const bool r = (access & (GENERIC_READ | GENERIC_ALL)) != 0;
  const bool w = (access & (GENERIC_WRITE | GENERIC_ALL)) != 0;
  // Access without read or write opens read-only, as POSIX has no mode for neither. Both flags
  // stay false, so ReadFile and WriteFile refuse while size queries work.
  int oflags = O_CLOEXEC | (r && w ? O_RDWR : w ? O_WRONLY : O_RDONLY);
  struct stat st;
  // Taken before the open, which does not tell whether O_CREAT made the file. The final error code
  // depends on it.
  const bool existed = stat(path.c_str(), &st) == 0;
  // A read-only open of a directory would succeed on POSIX, so it is refused here.
  if (existed && S_ISDIR(st.st_mode)) {
    SetError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  switch (disposition) {
    case CREATE_NEW:
      oflags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      oflags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      oflags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      if (!w) {
        SetError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      oflags |= O_TRUNC;
      break;
    default:
      SetError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  // Truncating through a read-only descriptor is unspecified in POSIX. Only CREATE_ALWAYS without
  // write access gets here; the descriptor becomes read-write, but canWrite stays false and
  // WriteFile still refuses.
  if ((oflags & O_TRUNC) && !w) oflags = (oflags & ~O_ACCMODE) | O_RDWR;
  // Matters only when the open creates the file, and the umask still applies.
  const mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  const int fd = open(path.c_str(), oflags, mode);
  if (fd < 0) {
    SetError(ErrnoToError(errno, path));
    return INVALID_HANDLE_VALUE;
  }
  auto f = std::make_shared<FileObj>(fd, r, w);
  f->path = path;
  f->deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  HANDLE h = AddHandle(std::move(f));
  // The last error is set on success too, after the handle exists: OPEN_ALWAYS on an existing file
  // returns a valid handle together with ERROR_ALREADY_EXISTS.
  SetError((existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)) ? ERROR_ALREADY_EXISTS
                                                                                       : ERROR_SUCCESS);
  return h;
}

std::shared_ptr<FileObj> FileOrFail(HANDLE h) {
  auto f = LookupAs<FileObj>(h, ObjType::File);
  if (!f) SetError(ERROR_INVALID_HANDLE);
  return f;
}

// A null path becomes an empty one, which the callers report as ERROR_PATH_NOT_FOUND, just like a
// foreign drive letter.
std::string MapOrEmpty(LPCSTR p) { return p ? Map(p) : std::string(); }

}  // namespace

namespace winlayer::kern {
// Chooses the default root anew, so a changed environment variable takes effect. Open files, named
// mappings and views are left alone.
void ResetFiles() {
  FileState& s = Files();
  Locked l(s.mx);
  s.driveRoot = DefaultDriveRoot();
}
}  // namespace winlayer::kern

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
  if (!lpFileName || !*lpFileName) {
    SetError(!lpFileName ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return OpenFile("CreateFileA", lpFileName, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
}

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
  if (!lpFileName || !*lpFileName) {
    SetError(!lpFileName ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return OpenFile("CreateFileW", Narrow(lpFileName), dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
  // Cleared before the first check, so the count is defined on each failure path.
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  if (winlayer::FaultHit("ReadFile")) return FALSE;
  auto f = FileOrFail(hFile);
  if (!f) return FALSE;
  // Overlapped operation is refused, not carried out synchronously. A null buffer is accepted for
  // zero bytes only.
  if (lpOverlapped || (!lpBuffer && nNumberOfBytesToRead)) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!f->canRead) {
    SetError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD done = 0;
  auto* p = static_cast<char*>(lpBuffer);
  // A short read does not end the loop; only a full buffer, end of file or an error does.
  while (done < nNumberOfBytesToRead) {
    const ssize_t n = read(f->fd, p + done, nNumberOfBytesToRead - done);
    if (n < 0) {
      // A signal that arrived before any data is no failure, so the read is repeated.
      if (errno == EINTR) continue;
      if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
      SetError(ErrnoToError(errno, f->path));
      return FALSE;
    }
    if (n == 0) break;  // end of file: success with fewer bytes
    done += static_cast<DWORD>(n);
  }
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
  return TRUE;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  if (winlayer::FaultHit("WriteFile")) return FALSE;
  auto f = FileOrFail(hFile);
  if (!f) return FALSE;
  if (lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite)) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!f->canWrite) {
    SetError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD done = 0;
  const auto* p = static_cast<const char*>(lpBuffer);
  // Repeats until everything is written, as one write may take only a part. On an error the caller
  // still learns how many bytes went out.
  while (done < nNumberOfBytesToWrite) {
    const ssize_t n = write(f->fd, p + done, nNumberOfBytesToWrite - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
      SetError(ErrnoToError(errno, f->path));
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
  return TRUE;
}

BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, LARGE_INTEGER* lpNewFilePointer,
                             DWORD dwMoveMethod) {
  auto f = FileOrFail(hFile);
  if (!f) return FALSE;
  int whence;
  switch (dwMoveMethod) {
    case FILE_BEGIN:
      whence = SEEK_SET;
      break;
    case FILE_CURRENT:
      whence = SEEK_CUR;
      break;
    case FILE_END:
      whence = SEEK_END;
      break;
    default:
      SetError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  // Compute the target first: a seek before the start fails and leaves the
  // position where it was.
  const off_t cur = lseek(f->fd, 0, SEEK_CUR);
  struct stat st;
  fstat(f->fd, &st);
  // With a size of 100, FILE_END and a distance of -10, the target is 90. A target past the end is
  // allowed and does not grow the file by itself.
  const long long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? cur : st.st_size;
  const long long target = base + liDistanceToMove.QuadPart;
  if (target < 0) {
    SetError(ERROR_NEGATIVE_SEEK);
    return FALSE;
  }
  if (lseek(f->fd, static_cast<off_t>(target), SEEK_SET) < 0) {
    SetError(ErrnoToError(errno, f->path));
    return FALSE;
  }
  if (lpNewFilePointer) lpNewFilePointer->QuadPart = target;
  return TRUE;
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  LARGE_INTEGER d;
  // With a high part, both halves form one signed 64-bit distance. The low half goes through
  // uint32_t so its sign bit does not spill upward: high -1 and low -10 give -10. Without a high
  // part, the low value is itself signed.
  d.QuadPart = lpDistanceToMoveHigh
                   ? static_cast<LONGLONG>((static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                                           static_cast<uint32_t>(lDistanceToMove))
                   : static_cast<LONGLONG>(lDistanceToMove);
  LARGE_INTEGER out{};
  if (!SetFilePointerEx(hFile, d, &out, dwMoveMethod)) return INVALID_SET_FILE_POINTER;
  if (lpDistanceToMoveHigh) {
    *lpDistanceToMoveHigh = out.u.HighPart;
  } else if (out.QuadPart > 0xFFFFFFFFll) {
    SetError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // The low part of a valid position can equal INVALID_SET_FILE_POINTER. Clearing the error lets
  // callers tell the two apart with GetLastError.
  SetError(ERROR_SUCCESS);
  return out.u.LowPart;
}

// Cuts or extends the file to the current position; an extension reads as zeros.
BOOL WINAPI SetEndOfFile(HANDLE hFile) {
  auto f = FileOrFail(hFile);
  if (!f) return FALSE;
  const off_t cur = lseek(f->fd, 0, SEEK_CUR);
  if (!f->canWrite || ftruncate(f->fd, cur) != 0) {
    // Without write access ftruncate was not called, so errno means nothing and must not be used.
    SetError(f->canWrite ? ErrnoToError(errno, f->path) : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI GetFileSizeEx(HANDLE hFile, LARGE_INTEGER* lpFileSize) {
  auto f = FileOrFail(hFile);
  if (!f) return FALSE;
  if (!lpFileSize) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st;
  if (fstat(f->fd, &st) != 0) {
    SetError(ErrnoToError(errno, f->path));
    return FALSE;
  }
  lpFileSize->QuadPart = st.st_size;
  return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  LARGE_INTEGER s{};
  if (!GetFileSizeEx(hFile, &s)) return INVALID_FILE_SIZE;
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(s.u.HighPart);
  // Cleared because a low half of 0xFFFFFFFF is a possible size and equals INVALID_FILE_SIZE. For
  // 5 GiB the high half is 1 and the low half 0x40000000.
  SetError(ERROR_SUCCESS);
  return s.u.LowPart;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  auto f = FileOrFail(hFile);
  if (!f) return FALSE;
  if (!f->canWrite) {
    SetError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // EINVAL means the descriptor is of a kind that cannot be synchronised, and counts as success.
  if (fsync(f->fd) != 0 && errno != EINVAL) {
    SetError(ErrnoToError(errno, f->path));
    return FALSE;
  }
  return TRUE;
}

static BOOL DeleteCommon(const std::string& path) {
  if (path.empty()) {
    SetError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    SetError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Removes the name at once. Handles still open on the file keep working, unlike on Windows,
  // where the name can linger until they close.
  if (unlink(path.c_str()) != 0) {
    SetError(ErrnoToError(errno, path));
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI DeleteFileA(LPCSTR lpFileName) {
  if (winlayer::FaultHit("DeleteFileA")) return FALSE;
  return DeleteCommon(MapOrEmpty(lpFileName));
}
BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
  if (winlayer::FaultHit("DeleteFileW")) return FALSE;
  return DeleteCommon(lpFileName ? Map(Narrow(lpFileName)) : std::string());
}

static DWORD AttributesCommon(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) {
    SetError(path.empty() ? ERROR_PATH_NOT_FOUND : ErrnoToError(errno, path));
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  DWORD a = 0;
  // Read-only means that this process may not write the file, so the answer depends on the user as
  // well as on the mode bits.
  if (access(path.c_str(), W_OK) != 0) a |= FILE_ATTRIBUTE_READONLY;
  // A plain writable file reports the archive attribute, so the result is not 0.
  return a ? a : FILE_ATTRIBUTE_ARCHIVE;
}

DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName) { return AttributesCommon(MapOrEmpty(lpFileName)); }
DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
  return AttributesCommon(lpFileName ? Map(Narrow(lpFileName)) : std::string());
}

// ---- File mappings -----------------------------------------------------------------
static HANDLE CreateMapping(const char* callName, HANDLE hFile, DWORD flProtect, DWORD sizeHigh, DWORD sizeLow,
                            const std::string* name) {
  if (winlayer::FaultHit(callName)) return nullptr;
  // Only the low byte holds the page protection; section flags above it are ignored.
  const DWORD prot = flProtect & 0xFF;
  if (prot != PAGE_READONLY && prot != PAGE_READWRITE && prot != PAGE_WRITECOPY) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  FileState& s = Files();
  // An existing name wins: the caller gets another handle to that mapping with
  // ERROR_ALREADY_EXISTS, and its own file and size are not looked at.
  if (name && !name->empty()) {
    std::shared_ptr<MappingObj> existing;
    {
      Locked l(s.mx);
      auto it = s.mappingNames.find(*name);
      // Gives null if the mapping is already being destroyed; a new one is then created under the
      // name.
      if (it != s.mappingNames.end()) existing = it->second.lock();
    }
    if (existing) {
      HANDLE h = AddHandle(std::move(existing));
      SetError(ERROR_ALREADY_EXISTS);
      return h;
    }
  }
  const uint64_t want = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
  auto m = std::make_shared<MappingObj>();
  m->writable = prot == PAGE_READWRITE;
  // No file: the mapping is backed by anonymous memory, which starts zeroed and has no length to
  // borrow, so a size is required.
  if (hFile == INVALID_HANDLE_VALUE) {
    if (want == 0) {
      SetError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    const int fd = memfd_create("winlayer-mapping", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(want)) != 0) {
      if (fd >= 0) close(fd);
      SetError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    m->fd = fd;
    m->size = want;
    // Replaces the value derived from the protection: memory mappings take writable views under
    // all three protections.
    m->writable = true;
  } else {
    auto f = FileOrFail(hFile);
    if (!f) return nullptr;
    // Read access is needed even for a writable mapping, because each view is mapped readable and
    // mmap requires a readable descriptor for that.
    if (!f->canRead || (prot == PAGE_READWRITE && !f->canWrite)) {
      SetError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    struct stat st;
    fstat(f->fd, &st);
    const uint64_t have = static_cast<uint64_t>(st.st_size);
    if (want == 0 && have == 0) {
      SetError(ERROR_FILE_INVALID);
      return nullptr;
    }
    // Only a read-write mapping may grow its file: a 100-byte file mapped with 4096 is extended
    // with zeros, while a read-only request fails. A smaller size limits the views and leaves the
    // file as it is.
    if (want > have) {
      if (prot != PAGE_READWRITE) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
      if (ftruncate(f->fd, static_cast<off_t>(want)) != 0) {
        SetError(ErrnoToError(errno, f->path));
        return nullptr;
      }
    }
    // Unlike plain dup, this keeps the copy from being inherited across exec.
    m->fd = fcntl(f->fd, F_DUPFD_CLOEXEC, 0);
    if (m->fd < 0) {
      SetError(ERROR_TOO_MANY_OPEN_FILES);
      return nullptr;
    }
    m->size = want ? want : have;
  }
  // Registered only once descriptor and size are set, so OpenMapping cannot find a half-built
  // mapping.
  if (name && !name->empty()) {
    m->name = *name;
    Locked l(s.mx);
    s.mappingNames[*name] = m;
  }
  HANDLE h = AddHandle(std::move(m));
  SetError(ERROR_SUCCESS);
  return h;
}

HANDLE WINAPI CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect, DWORD dwMaximumSizeHigh,
                                 DWORD dwMaximumSizeLow, LPCSTR lpName) {
  const std::string n = lpName ? lpName : "";
  return CreateMapping("CreateFileMappingA", hFile, flProtect, dwMaximumSizeHigh, dwMaximumSizeLow, &n);
}

HANDLE WINAPI CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect, DWORD dwMaximumSizeHigh,
                                 DWORD dwMaximumSizeLow, LPCWSTR lpName) {
  const std::string n = Narrow(lpName);
  return CreateMapping("CreateFileMappingW", hFile, flProtect, dwMaximumSizeHigh, dwMaximumSizeLow, &n);
}

// Finds a mapping as long as a handle or a view holds it, even if its creator has closed the
// handle. Names must match exactly, and both variants search the same table.
static HANDLE OpenMapping(const std::string& name) {
  if (name.empty()) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<MappingObj> m;
  {
    FileState& s = Files();
    Locked l(s.mx);
    auto it = s.mappingNames.find(name);
    if (it != s.mappingNames.end()) m = it->second.lock();
  }
  if (!m) {
    SetError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return AddHandle(std::move(m));
}

HANDLE WINAPI OpenFileMappingA(DWORD, BOOL, LPCSTR lpName) {
  if (winlayer::FaultHit("OpenFileMappingA")) return nullptr;
  return OpenMapping(lpName ? lpName : "");
}

HANDLE WINAPI OpenFileMappingW(DWORD, BOOL, LPCWSTR lpName) {
  if (winlayer::FaultHit("OpenFileMappingW")) return nullptr;
  return OpenMapping(Narrow(lpName));
}

LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                            DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap) {
  if (winlayer::FaultHit("MapViewOfFile")) return nullptr;
  auto m = LookupAs<MappingObj>(hFileMappingObject, ObjType::Mapping);
  if (!m) {
    SetError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const uint64_t off = (static_cast<uint64_t>(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
  // Offsets follow the 64 KiB granularity of Windows, which also satisfies the page alignment that
  // mmap demands.
  if (off % 65536 != 0) {
    SetError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  const bool wantWrite = (dwDesiredAccess & FILE_MAP_WRITE) != 0;
  // Write wins when both bits are set, as in FILE_MAP_ALL_ACCESS, which contains the copy bit too.
  // A copy view is private: its changes do not reach the file or other views.
  const bool copy = (dwDesiredAccess & FILE_MAP_COPY) != 0 && !wantWrite;
  if (wantWrite && !m->writable) {
    SetError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // An offset at the end leaves nothing to map. The check also keeps the subtractions below from
  // wrapping.
  if (off > m->size || (off == m->size)) {
    SetError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const uint64_t len = dwNumberOfBytesToMap ? dwNumberOfBytesToMap : m->size - off;
  // Compared with the remainder, since offset plus length could overflow. With a size of 100000
  // and an offset of 65536, 34464 bytes remain and a request for 40000 is refused.
  if (len > m->size - off) {
    SetError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const int prot = PROT_READ | ((wantWrite || copy) ? PROT_WRITE : 0);
  void* p = mmap(nullptr, static_cast<size_t>(len), prot, copy ? MAP_PRIVATE : MAP_SHARED, m->fd,
                 static_cast<off_t>(off));
  if (p == MAP_FAILED) {
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  FileState& s = Files();
  Locked l(s.mx);
  s.views[reinterpret_cast<uintptr_t>(p)] = View{static_cast<size_t>(len), std::move(m)};
  return p;
}

BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress) {
  if (winlayer::FaultHit("UnmapViewOfFile")) return FALSE;
  View v{};
  {
    FileState& s = Files();
    Locked l(s.mx);
    // Only the exact address returned by MapViewOfFile matches, not one inside the view.
    auto it = s.views.find(reinterpret_cast<uintptr_t>(lpBaseAddress));
    if (it == s.views.end()) {
      SetError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    // The entry goes before munmap: once unmapped, the address may be handed to another thread's
    // MapViewOfFile, whose new entry must not be erased. Moving the view out also delays the
    // mapping's destructor until the lock is free.
    v = std::move(it->second);
    s.views.erase(it);
  }
  munmap(const_cast<void*>(lpBaseAddress), v.length);
  return TRUE;  // the mapping object goes with `v` if no handle holds it
}

namespace winlayer::control {

// An empty string restores the default. The directory is created when a c: path is next
// translated; files already open are not affected.
void SetDriveRoot(const std::string& dir) {
  FileState& s = Files();
  Locked l(s.mx);
  s.driveRoot = dir.empty() ? DefaultDriveRoot() : dir;
}

std::string GetDriveRoot() { return DriveRoot(); }

// Translating a c: path also creates the drive root on disk.
std::string MapPath(const std::string& windowsPath) { return Map(windowsPath); }

}  // namespace winlayer::control

static BOOL CreateDir(const std::string& path) {
  if (path.empty()) {
    SetError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (mkdir(path.c_str(), 0777) != 0) {
    // These two differ from ErrnoToError: an existing directory is ERROR_ALREADY_EXISTS, not
    // ERROR_FILE_EXISTS, and ENOENT can only mean a missing parent, as just the last level is
    // created.
    SetError(errno == EEXIST ? ERROR_ALREADY_EXISTS : errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrnoToError(errno, path));
    return FALSE;
  }
  return TRUE;
}

static BOOL RemoveDir(const std::string& path) {
  if (path.empty()) {
    SetError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (rmdir(path.c_str()) != 0) {
    // POSIX allows either code for a directory that still has entries.
    SetError(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY
             : errno == ENOTDIR                    ? ERROR_DIRECTORY
                                                   : ErrnoToError(errno, path));
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES) { return CreateDir(MapOrEmpty(lpPathName)); }
BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
  return CreateDir(lpPathName ? Map(Narrow(lpPathName)) : std::string());
}
BOOL WINAPI RemoveDirectoryA(LPCSTR lpPathName) { return RemoveDir(MapOrEmpty(lpPathName)); }
BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
  return RemoveDir(lpPathName ? Map(Narrow(lpPathName)) : std::string());
}

// Accepts an address inside a view. The lock covers only the lookup, so a slow write to disk does
// not hold up other file calls.
BOOL WINAPI FlushViewOfFile(LPCVOID lpBaseAddress, SIZE_T dwNumberOfBytesToFlush) {
  const auto addr = reinterpret_cast<uintptr_t>(lpBaseAddress);
  uintptr_t base = 0;
  size_t len = 0;
  {
    FileState& s = Files();
    Locked l(s.mx);
    // The first view beginning above the address; the one before it is the only view that can
    // contain it, and the length test confirms that.
    auto it = s.views.upper_bound(addr);
    if (it != s.views.begin()) {
      --it;
      if (addr < it->first + it->second.length) {
        base = it->first;
        len = it->second.length;
      }
    }
  }
  if (!base) {
    SetError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  // msync needs a page-aligned start, so 0x12345 is rounded down to 0x12000. The view's base is
  // page-aligned itself, so rounding does not leave the view.
  const uintptr_t start = addr & ~static_cast<uintptr_t>(4095);
  // Zero bytes means up to the end of the view; a longer request is cut there.
  const uintptr_t end = dwNumberOfBytesToFlush ? std::min(addr + dwNumberOfBytesToFlush, base + len) : base + len;
  if (msync(reinterpret_cast<void*>(start), end - start, MS_SYNC) != 0) {
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}
