// An in-memory registry, readable and settable through the control face.
#include <cstring>
#include <map>
#include <unordered_map>

#include "platform/kernel/Internal.h"

using namespace winlayer::kern;
using winlayer::control::RegValue;

namespace {

struct Value {
  std::string name;  // as first written
  RegValue v;
};

// The lower-case map key makes value names case-insensitive, while Value::name keeps the spelling
// used by the first write.
struct Key {
  std::map<std::string, Value> values;  // by lower-case name
};

// `open` maps a handle to a path, not to a Key, so deleting a key leaves no dangling pointer:
// later calls look the path up again and find it gone. `mx` guards the other fields.
struct Registry {
  std::mutex mx;
  std::map<std::string, Key> keys;  // by lower-case full path, "hkey_local_machine\\system\\..."
  std::unordered_map<uintptr_t, std::string> open;
  uintptr_t next = 0x2000;
};
Registry& Reg() {
  static auto* r = new Registry;
  return *r;
}

const char* RootName(HKEY k) {
  switch (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(k))) {
    case 0x80000000u:
      return "hkey_classes_root";
    case 0x80000001u:
      return "hkey_current_user";
    case 0x80000002u:
      return "hkey_local_machine";
    case 0x80000003u:
      return "hkey_users";
    case 0x80000005u:
      return "hkey_current_config";
    default:
      return nullptr;
  }
}

// On 64-bit builds the predefined roots are sign-extended 32-bit values, so the upper half must be
// all ones: 0xFFFFFFFF80000002 is a root, 0x0000000080000002 is not. RootName looks at the low
// half only, hence the extra test.
bool IsRoot(HKEY k) {
  return sizeof(uintptr_t) == 4 ? RootName(k) != nullptr
                                : (reinterpret_cast<uintptr_t>(k) >> 32) == 0xFFFFFFFFu && RootName(k) != nullptr;
}

// Path of an open key, under the lock; empty when the handle is unknown.
std::string PathOf(Registry& r, HKEY k) {
  if (IsRoot(k)) return RootName(k);
  auto it = r.open.find(reinterpret_cast<uintptr_t>(k));
  return it == r.open.end() ? std::string() : it->second;
}

// Appends a sub-key to a path; false for a malformed one.
bool Join(const std::string& base, const char* sub, std::string& out) {
  // A null or empty sub-key names the base itself. `out` already holds the base when a leading
  // backslash is rejected, so callers must check the result before using it.
  out = base;
  if (!sub || !*sub) return true;
  if (sub[0] == '\\') return false;
  std::string part;
  // The terminating zero is handled like a separator so that the last part is flushed too. Empty
  // parts are dropped: "Soft\\Foo\" (doubled and trailing backslashes) under hkey_users gives
  // "hkey_users\soft\foo".
  for (const char* p = sub;; ++p) {
    if (*p == '\\' || *p == 0) {
      if (!part.empty()) {
        out += '\\';
        out += Lower(part);
      }
      part.clear();
      if (*p == 0) break;
    } else {
      part += *p;
    }
  }
  return true;
}

// Each call gives a new value, 0x2000, then 0x2004 and so on, even for a path that is already
// open. Each handle therefore needs its own RegCloseKey. The caller holds the lock.
HKEY NewHandle(Registry& r, const std::string& path) {
  const uintptr_t v = r.next;
  r.next += 4;
  r.open[v] = path;
  return reinterpret_cast<HKEY>(v);
}

void CreatePath(Registry& r, const std::string& path) {
  // Makes an entry for each ancestor before the key itself: "hkey_users\a\b" adds "hkey_users",
  // then "hkey_users\a", then the full path. operator[] leaves the values of existing keys as they
  // are.
  size_t pos = 0;
  while ((pos = path.find('\\', pos + 1)) != std::string::npos) r.keys[path.substr(0, pos)];
  r.keys[path];
}

// A path without a backslash is a bare root, which counts as present even when it has no entry in
// `keys`, as after a reset.
bool Exists(Registry& r, const std::string& path) {
  return path.find('\\') == std::string::npos || r.keys.count(path) != 0;
}

// Registry calls return their error code directly, so a triggered fault is turned into one: the
// last error if it is non-zero, otherwise ERROR_ACCESS_DENIED. Zero means the caller carries on.
LSTATUS Fault(const char* name) {
  if (!winlayer::FaultHit(name)) return ERROR_SUCCESS;
  const DWORD e = GetLastError();
  return e ? static_cast<LSTATUS>(e) : ERROR_ACCESS_DENIED;
}

LSTATUS CreateKey(const char* callName, HKEY hKey, LPCSTR sub, PHKEY out, LPDWORD disposition) {
  if (LSTATUS f = Fault(callName)) return f;
  if (!out) return ERROR_INVALID_PARAMETER;
  Registry& r = Reg();
  Locked l(r.mx);
  const std::string base = PathOf(r, hKey);
  if (base.empty()) return ERROR_INVALID_HANDLE;
  // A handle can outlive its key. Without this test CreatePath would silently bring the deleted
  // base back as an ancestor of the new key.
  if (!Exists(r, base)) return ERROR_KEY_DELETED;
  std::string path;
  if (!Join(base, sub, path)) return ERROR_BAD_PATHNAME;
  // Must be read before CreatePath, after which the path always exists and the disposition could
  // not tell a new key from an old one.
  const bool existed = Exists(r, path);
  CreatePath(r, path);
  *out = NewHandle(r, path);
  if (disposition) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  return ERROR_SUCCESS;
}

LSTATUS OpenKey(const char* callName, HKEY hKey, LPCSTR sub, PHKEY out) {
  if (LSTATUS f = Fault(callName)) return f;
  if (!out) return ERROR_INVALID_PARAMETER;
  Registry& r = Reg();
  Locked l(r.mx);
  const std::string base = PathOf(r, hKey);
  if (base.empty()) return ERROR_INVALID_HANDLE;
  std::string path;
  if (!Join(base, sub, path)) return ERROR_BAD_PATHNAME;
  if (!Exists(r, path)) return ERROR_FILE_NOT_FOUND;
  *out = NewHandle(r, path);
  return ERROR_SUCCESS;
}

// Turns the control face's spelling into a stored path. "HKLM/Software/Foo" has its slashes
// turned, its root expanded and the rest lower-cased by Join, giving
// "hkey_local_machine\software\foo". Root names without a short form here are just lower-cased.
std::string ControlPath(const std::string& key) {
  std::string k = key;
  for (char& c : k)
    if (c == '/') c = '\\';
  const size_t slash = k.find('\\');
  std::string root = Lower(k.substr(0, slash));
  if (root == "hklm") root = "hkey_local_machine";
  if (root == "hkcu") root = "hkey_current_user";
  if (root == "hkcr") root = "hkey_classes_root";
  if (root == "hku") root = "hkey_users";
  if (root == "hkcc") root = "hkey_current_config";
  std::string out;
  Join(root, slash == std::string::npos ? "" : k.c_str() + slash + 1, out);
  return out;
}

}  // namespace

namespace winlayer::kern {
void ResetRegistry() {
  Registry& r = Reg();
  Locked l(r.mx);
  // Open handles are kept. One that refers to a sub-key then fails with ERROR_KEY_DELETED on reads
  // and writes until that path is created again, and still has to be closed.
  r.keys.clear();
}
}  // namespace winlayer::kern

LSTATUS WINAPI RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  return CreateKey("RegCreateKeyA", hKey, lpSubKey, phkResult, nullptr);
}

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR, DWORD, REGSAM,
                               LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  // Tested before CreateKey, so a call rejected here never reaches the fault check.
  if (Reserved) return ERROR_INVALID_PARAMETER;
  return CreateKey("RegCreateKeyExA", hKey, lpSubKey, phkResult, lpdwDisposition);
}

LSTATUS WINAPI RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  return OpenKey("RegOpenKeyA", hKey, lpSubKey, phkResult);
}

// The access mask is ignored, because an open handle records nothing but its path.
LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
  return OpenKey("RegOpenKeyExA", hKey, lpSubKey, phkResult);
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                              DWORD cbData) {
  if (LSTATUS f = Fault("RegSetValueExA")) return f;
  if (Reserved || (!lpData && cbData)) return ERROR_INVALID_PARAMETER;
  if (dwType == REG_DWORD && cbData != 4 && cbData != 0) return ERROR_INVALID_PARAMETER;
  Registry& r = Reg();
  Locked l(r.mx);
  const std::string path = PathOf(r, hKey);
  if (path.empty()) return ERROR_INVALID_HANDLE;
  if (!Exists(r, path)) return ERROR_KEY_DELETED;
  const std::string name = lpValueName ? lpValueName : "";
  // Exists has already passed, so operator[] can add a missing entry only for a root, never for a
  // deleted key.
  Value& v = r.keys[path].values[Lower(name)];
  if (v.name.empty()) v.name = name;
  v.v.type = dwType;
  v.v.data.assign(lpData, lpData + cbData);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
  if (LSTATUS f = Fault("RegQueryValueExA")) return f;
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  Registry& r = Reg();
  Locked l(r.mx);
  const std::string path = PathOf(r, hKey);
  if (path.empty()) return ERROR_INVALID_HANDLE;
  auto k = r.keys.find(path);
  // A root may have no entry and simply holds no values, which is reported as a missing value; any
  // other absent path means the key was deleted.
  if (k == r.keys.end()) return Exists(r, path) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  auto it = k->second.values.find(Lower(lpValueName ? lpValueName : ""));
  if (it == k->second.values.end()) return ERROR_FILE_NOT_FOUND;
  const RegValue& v = it->second.v;
  // Set before the size checks, so the caller learns the type even from a size query or an
  // ERROR_MORE_DATA result.
  if (lpType) *lpType = v.type;
  const DWORD size = static_cast<DWORD>(v.data.size());
  if (!lpcbData) return ERROR_SUCCESS;
  if (!lpData) {
    *lpcbData = size;
    return ERROR_SUCCESS;
  }
  // The needed size is reported and the buffer left untouched. A 4-byte value read into a 2-byte
  // buffer sets the count to 4, and the caller can retry with that much room.
  if (*lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (size) memcpy(lpData, v.data.data(), size);
  *lpcbData = size;
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  Registry& r = Reg();
  Locked l(r.mx);
  const std::string path = PathOf(r, hKey);
  if (path.empty()) return ERROR_INVALID_HANDLE;
  auto k = r.keys.find(path);
  if (k == r.keys.end()) return ERROR_FILE_NOT_FOUND;
  return k->second.values.erase(Lower(lpValueName ? lpValueName : "")) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  Registry& r = Reg();
  Locked l(r.mx);
  const std::string base = PathOf(r, hKey);
  if (base.empty()) return ERROR_INVALID_HANDLE;
  std::string path;
  if (!Join(base, lpSubKey, path)) return ERROR_BAD_PATHNAME;
  // An empty name would denote the key behind the handle itself, which is refused.
  if (path == base && !*lpSubKey) return ERROR_ACCESS_DENIED;
  auto k = r.keys.find(path);
  if (k == r.keys.end()) return ERROR_FILE_NOT_FOUND;
  auto next = std::next(k);
  if (next != r.keys.end() && next->first.compare(0, path.size() + 1, path + "\\") == 0) return ERROR_ACCESS_DENIED;
  r.keys.erase(k);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  // Roots are never entered in `open`, so closing one succeeds and changes nothing.
  if (IsRoot(hKey)) return ERROR_SUCCESS;
  Registry& r = Reg();
  Locked l(r.mx);
  return r.open.erase(reinterpret_cast<uintptr_t>(hKey)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace winlayer::control {

// Returns a copy, so the result stays usable after the lock is released and the registry changes.
std::optional<RegValue> ReadRegValue(const std::string& key, const std::string& name) {
  Registry& r = Reg();
  Locked l(r.mx);
  auto k = r.keys.find(ControlPath(key));
  if (k == r.keys.end()) return std::nullopt;
  auto it = k->second.values.find(Lower(name));
  if (it == k->second.values.end()) return std::nullopt;
  return it->second.v;
}

std::optional<DWORD> ReadRegDword(const std::string& key, const std::string& name) {
  auto v = ReadRegValue(key, name);
  // A value stored under another type, or as a REG_DWORD with no data, gives nullopt rather than a
  // partial number.
  if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
  DWORD d;
  memcpy(&d, v->data.data(), 4);
  return d;
}

// Shared by the control writers. It skips the fault checks of the Reg* calls and creates missing
// keys on the way, so a value can be set up without opening anything.
static void Write(const std::string& key, const std::string& name, DWORD type, const void* data, size_t n) {
  Registry& r = Reg();
  Locked l(r.mx);
  const std::string path = ControlPath(key);
  CreatePath(r, path);
  Value& v = r.keys[path].values[Lower(name)];
  if (v.name.empty()) v.name = name;
  v.v.type = type;
  const auto* b = static_cast<const BYTE*>(data);
  v.v.data.assign(b, b + n);
}

void WriteRegDword(const std::string& key, const std::string& name, DWORD value) {
  Write(key, name, REG_DWORD, &value, 4);
}

void WriteRegString(const std::string& key, const std::string& name, const std::string& value) {
  // The extra byte stores the terminating zero as part of the data, so "abc" occupies 4 bytes and
  // a query reports 4.
  Write(key, name, REG_SZ, value.c_str(), value.size() + 1);
}

bool RegKeyExists(const std::string& key) {
  Registry& r = Reg();
  Locked l(r.mx);
  return Exists(r, ControlPath(key));
}

void ClearRegistry() { ResetRegistry(); }

}  // namespace winlayer::control
