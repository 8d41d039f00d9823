// Files and mappings on the drive root, and the in-memory registry.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "KernelTestSupport.h"

using namespace kerneltest;
namespace ctl = winlayer::control;

namespace {

class KernelFileTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // mkdtemp replaces the X's in place, so this has to be a writable array and root_ can only be
    // set after the call.
    char tmpl[] = "/tmp/winlayer-drive-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ctl::SetDriveRoot(root_);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    KernelTest::TearDown();
  }
  std::string root_;
};

class KernelRegistryTest : public KernelTest {};

// Goes through CreateFileA, the entry point whose name the fault test arms. Nothing runs after
// that call, so the caller can read GetLastError straight away.
HANDLE Create(const char* path, DWORD disposition, DWORD access = GENERIC_READ | GENERIC_WRITE) {
  return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, 0, nullptr);
}

}  // namespace

TEST_F(KernelFileTest, DriveCMapsToTheRootInAnySpelling) {
  // The drive letter matches in either case and both slash kinds separate. A path that already
  // starts at the host root keeps its place and only has its backslashes turned.
  EXPECT_EQ(ctl::MapPath("c:\\video0.dat"), root_ + "/video0.dat");
  EXPECT_EQ(ctl::MapPath("C:/dir\\x.bin"), root_ + "/dir/x.bin");
  EXPECT_EQ(ctl::MapPath("/tmp\\a"), "/tmp/a");
  HANDLE h = Create("c:\\video0.dat", CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // Asks the host directly, so the check does not depend on the layer's own path mapping.
  struct stat st;
  EXPECT_EQ(stat((root_ + "/video0.dat").c_str(), &st), 0);
  EXPECT_EQ(Create("d:\\x", OPEN_ALWAYS), INVALID_HANDLE_VALUE) << "only drive c: exists";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(KernelFileTest, DispositionsAndTheirErrors) {
  // Each row gives a starting state, a disposition and the expected outcome. The last error counts
  // on success too: CREATE_ALWAYS and OPEN_ALWAYS succeed over an existing file yet report
  // ERROR_ALREADY_EXISTS.
  struct Case {
    const char* what;
    bool exists;
    DWORD disposition;
    bool ok;
    DWORD error;
  } cases[] = {
      {"open missing", false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
      {"open existing", true, OPEN_EXISTING, true, ERROR_SUCCESS},
      {"new over existing", true, CREATE_NEW, false, ERROR_FILE_EXISTS},
      {"new", false, CREATE_NEW, true, ERROR_SUCCESS},
      {"always over existing", true, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS},
      {"always", false, CREATE_ALWAYS, true, ERROR_SUCCESS},
      {"open-always existing", true, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS},
      {"truncate missing", false, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND},
      {"bad disposition", true, 77, false, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Removes what the previous row left. In rows where there is nothing to delete the call fails,
    // which does no harm because the last error is overwritten below.
    DeleteFileA("c:\\f.bin");
    // The temporary stream is destroyed at the end of the statement, so the bytes are written and
    // the file closed before Create runs.
    if (c.exists) std::ofstream(root_ + "/f.bin") << "xyz";
    // A nonzero marker, so the rows that expect ERROR_SUCCESS prove that the call clears the last
    // error rather than leaving it alone.
    SetLastError(0xBAD);
    HANDLE h = Create("c:\\f.bin", c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // A missing parent directory is told apart from a missing file, which gave ERROR_FILE_NOT_FOUND
  // in the table.
  EXPECT_EQ(Create("c:\\no\\such\\dir\\f", CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(KernelFileTest, ReadWriteSeekAndSize) {
  HANDLE h = Create("c:\\data.bin", CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  // Starts nonzero so that the check below proves the high half is written.
  DWORD high = 9;
  EXPECT_EQ(GetFileSize(h, &high), 11u);
  EXPECT_EQ(high, 0u);
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  char buf[16] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  // From offset 6 of 11 only 5 bytes remain, so a request for 16 is cut short. The zeroed buffer
  // supplies the terminator for the string compare.
  EXPECT_EQ(n, 5u);
  EXPECT_STREQ(buf, "world");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u) << "end of file reads nothing and succeeds";
  // The position is 11 after the reads, so moving back 20 would land at -9.
  EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  LARGE_INTEGER pos{}, to{};
  to.QuadPart = -3;
  // Three back from the end of 11 bytes is 8. SetEndOfFile then cuts the file at that position,
  // which is why the size becomes 8.
  ASSERT_TRUE(SetFilePointerEx(h, to, &pos, FILE_END));
  EXPECT_EQ(pos.QuadPart, 8);
  ASSERT_TRUE(SetEndOfFile(h));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 8);
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);

  HANDLE ro = Create("c:\\data.bin", OPEN_EXISTING, GENERIC_READ);
  EXPECT_FALSE(WriteFile(ro, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(ro);
  // The variable still holds the old value after the close; using it must give an error, not reach
  // some other file.
  EXPECT_FALSE(ReadFile(ro, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(KernelFileTest, AttributesAndDelete) {
  EXPECT_EQ(GetFileAttributesA("c:\\missing"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesW(u"c:\\"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  CloseHandle(Create("c:\\gone.txt", CREATE_NEW));
  EXPECT_NE(GetFileAttributesW(u"c:\\gone.txt") & FILE_ATTRIBUTE_ARCHIVE, 0u);
  EXPECT_TRUE(DeleteFileW(u"c:\\gone.txt"));
  EXPECT_FALSE(DeleteFileA("c:\\gone.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(CreateDirectoryA("c:\\sub", nullptr));
  EXPECT_FALSE(CreateDirectoryA("c:\\sub", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(RemoveDirectoryW(u"c:\\sub"));
}

TEST_F(KernelFileTest, MappingShowsTheFileAndOutlivesItsHandles) {
  HANDLE h = Create("c:\\video0.dat", CREATE_ALWAYS);
  // 100000 bytes are 24 pages of 4096 plus 1696, so the view also has to get a partly filled last
  // page right.
  char content[100000];
  for (size_t i = 0; i < sizeof content; ++i) content[i] = static_cast<char>(i * 7);
  DWORD n;
  ASSERT_TRUE(WriteFile(h, content, sizeof content, &n, nullptr));
  HANDLE m = CreateFileMappingW(h, nullptr, PAGE_READWRITE, 0, GetFileSize(h, nullptr), nullptr);
  ASSERT_NE(m, nullptr);
  // A length of zero maps everything from the offset to the end of the mapping.
  auto* view = static_cast<const char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  // Both handles go before the first read, so from here the view alone keeps the contents
  // reachable.
  CloseHandle(m);
  CloseHandle(h);
  EXPECT_EQ(0, memcmp(view, content, sizeof content));
  // Writes through another handle show in the shared view.
  HANDLE w = Create("c:\\video0.dat", OPEN_EXISTING);
  ASSERT_TRUE(WriteFile(w, "ZZ", 2, &n, nullptr));
  CloseHandle(w);
  // The first byte was written as 0 * 7 = 0, so a 'Z' here can only have come through the second
  // handle.
  EXPECT_EQ(view[0], 'Z');
  EXPECT_TRUE(FlushViewOfFile(view, 0));
  EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_FALSE(UnmapViewOfFile(view));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
}

TEST_F(KernelFileTest, MappingErrors) {
  HANDLE empty = Create("c:\\empty.dat", CREATE_ALWAYS);
  // A size of zero means the file's own size, and this file has none, so there is nothing to map.
  EXPECT_EQ(CreateFileMappingA(empty, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_INVALID));
  HANDLE m = CreateFileMappingA(empty, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  ASSERT_NE(m, nullptr) << "a writable mapping grows the file";
  EXPECT_EQ(GetFileSize(empty, nullptr), 4096u);
  // View offsets must be multiples of the 64 KiB allocation granularity, not merely of the page
  // size. 4096 is also the end of this mapping, so the expected error shows that alignment is
  // reported first.
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 4096, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MAPPED_ALIGNMENT));
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 8192), nullptr) << "view beyond the mapping";
  CloseHandle(m);
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(empty);
  // The file is 4096 bytes long by now, so the refusal below comes from the read-only handle and
  // not from an empty file.
  HANDLE ro = Create("c:\\empty.dat", OPEN_EXISTING, GENERIC_READ);
  EXPECT_EQ(CreateFileMappingA(ro, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(ro);
}

TEST_F(KernelFileTest, NamedPagefileMappingIsSharedByName) {
  // INVALID_HANDLE_VALUE in place of a file asks for plain shared memory, so the size has to be
  // given here.
  HANDLE a = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, "winlayer-test-map");
  ASSERT_NE(a, nullptr);
  HANDLE b = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "winlayer-test-map");
  ASSERT_NE(b, nullptr);
  auto* pa = static_cast<char*>(MapViewOfFile(a, FILE_MAP_WRITE, 0, 0, 0));
  auto* pb = static_cast<char*>(MapViewOfFile(b, FILE_MAP_READ, 0, 0, 0));
  ASSERT_TRUE(pa && pb);
  strcpy(pa, "shared");
  EXPECT_STREQ(pb, "shared");
  UnmapViewOfFile(pa);
  UnmapViewOfFile(pb);
  CloseHandle(a);
  CloseHandle(b);
  // The name lasts only as long as something holds the mapping; with both views and both handles
  // gone it cannot be opened.
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "winlayer-test-map"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(KernelFileTest, InjectedFaultsFailFileCalls) {
  // The count of 1 makes the fault hit a single call: the same Create succeeds straight
  // afterwards.
  ctl::SetFault("CreateFileA", ERROR_SHARING_VIOLATION, 1);
  EXPECT_EQ(Create("c:\\f", CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  HANDLE h = Create("c:\\f", CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ctl::SetFault("WriteFile", ERROR_DISK_FULL, 1);
  // Starts at 5 to prove that a failed write sets the count to zero.
  DWORD n = 5;
  EXPECT_FALSE(WriteFile(h, "abc", 3, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  CloseHandle(h);
}

TEST_F(KernelRegistryTest, CreateSetQueryAndReadBack) {
  const char* path = "SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Services\\mv2";
  HKEY svc = nullptr, dev = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, path, &svc), ERROR_SUCCESS);
  DWORD disp = 0;
  ASSERT_EQ(RegCreateKeyExA(svc, "DEVICE0", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &dev, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  const DWORD one = 1;
  ASSERT_EQ(RegSetValueExA(dev, "Attach.ToDesktop", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_SUCCESS);
  // Reads back by full path instead of through the handle, with the key and value names in another
  // case, so it checks the stored path and the case-blind lookup together.
  EXPECT_EQ(ctl::ReadRegDword(std::string("HKEY_LOCAL_MACHINE\\") + path + "\\Device0", "attach.todesktop"), 1u);

  DWORD type = 0, value = 0, size = sizeof value;
  ASSERT_EQ(RegQueryValueExA(dev, "Attach.ToDesktop", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(size, 4u);
  BYTE tiny[2];
  size = sizeof tiny;
  // The size goes in as the capacity, 2, and comes back as the 4 bytes needed, so a caller can
  // retry with a larger buffer.
  EXPECT_EQ(RegQueryValueExA(dev, "Attach.ToDesktop", nullptr, nullptr, tiny, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(RegQueryValueExA(dev, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(dev), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(dev), ERROR_INVALID_HANDLE);

  HKEY again = nullptr;
  // Closing dev released only the handle. The key is still there, so the same call now reports it
  // as opened, again under a different case.
  ASSERT_EQ(RegCreateKeyExA(svc, "Device0", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &again, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(again);
  RegCloseKey(svc);
}

TEST_F(KernelRegistryTest, OpenMissingKeyAndBadHandles) {
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nope", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  // This value is neither a predefined root nor a key that was opened, so the handle is rejected
  // before the path matters.
  EXPECT_EQ(RegOpenKeyExA(reinterpret_cast<HKEY>(0x1234), "x", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
  const DWORD v = 3;
  EXPECT_EQ(RegSetValueExA(reinterpret_cast<HKEY>(0x1234), "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "\\leading", &k), ERROR_BAD_PATHNAME);
  // The short root name used here and the long one used below reach the same key.
  ctl::WriteRegString("HKLM\\SOFTWARE\\Vendor", "Name", "abc");
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\VENDOR", 0, KEY_READ, &k), ERROR_SUCCESS);
  char buf[8];
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(RegQueryValueExA(k, "name", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // buf is never cleared, so this compare relies on the query returning the terminator along with
  // the text.
  EXPECT_STREQ(buf, "abc");
  ctl::ClearRegistry();
  EXPECT_FALSE(ctl::RegKeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor"));
  // k is still an open handle whose key has gone, hence ERROR_KEY_DELETED and not
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(RegSetValueExA(k, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_KEY_DELETED);
  RegCloseKey(k);
}

TEST_F(KernelRegistryTest, InjectedFaultIsTheReturnedStatus) {
  ctl::SetFault("RegCreateKeyA", ERROR_ACCESS_DENIED, 1);
  HKEY k = nullptr;
  // Registry calls return their status directly, so the injected error is checked in the result
  // and not through GetLastError.
  EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\x", &k), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\x", &k), ERROR_SUCCESS);
  RegCloseKey(k);
}
