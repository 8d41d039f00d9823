// Control face of the kernel side of the platform layer: the settings that the
// real system would decide. Tests and the host use it; module code never does.
//
// Environment settings read once at load (and again by Reset()):
//   RADIDIDO_DRIVE_C=DIR           directory that "c:\" maps to
//   RADIDIDO_OS_VERSION=MAJ.MIN[.BUILD[.SP]]  reported Windows version
//   RADIDIDO_OS_PRODUCT=workstation|server
//   RADIDIDO_CPU_ARCH=x86|amd64|ia64
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "winlayer/wintypes.h"

namespace winlayer {

// Called by every part of the layer at the top of a call that can be made to
// fail: returns true when `callName` is set to fail now, after setting the
// configured last error. A "once" fault is consumed by the hit.
__attribute__((visibility("default"))) bool FaultHit(const char* callName);

// Appends a message to a thread's queue (the USER side posts window messages
// through it). False, with ERROR_INVALID_THREAD_ID, when the thread has none.
__attribute__((visibility("default"))) bool PostToQueue(DWORD threadId, HWND hwnd, UINT msg, WPARAM wParam,
                                                        LPARAM lParam);

namespace control {
// (The layer is built with default visibility, so these are exported too.)

// Restores every default: real clock, OS version, processor, export table,
// faults, drive root (from the environment), registry contents. Open
// handles, running threads and their queues are left as they are.
void Reset();

// ---- Clock ---------------------------------------------------------------
// With the manual clock, timeGetTime, GetTickCount(64) and
// QueryPerformanceCounter report the set time. Timed waits (WaitFor*,
// MsgWaitForMultipleObjects with a finite, non-zero time-out) then end when
// the manual clock reaches their deadline, not after real time, and Sleep(n)
// advances the manual clock by n and returns. So a test that runs a timed
// wait must advance the clock (or signal the object) for it to end.
void UseManualClock(uint64_t startMs = 0);
void SetClock(uint64_t ms);
void AdvanceClock(uint64_t ms);
void UseRealClock();
bool IsManualClock();
uint64_t ClockMs();
// Number of threads currently blocked in a timed wait (deadline pending);
// lets a test know a wait has begun before it advances the manual clock.
int TimedWaiters();

// ---- OS version and processor --------------------------------------------
struct OsVersion {
  DWORD major = 6;
  DWORD minor = 1;
  DWORD build = 7601;
  WORD servicePackMajor = 1;
  WORD servicePackMinor = 0;
  BYTE productType = 1;  // VER_NT_WORKSTATION
};
void SetOsVersion(const OsVersion& v);
OsVersion GetOsVersion();
// PROCESSOR_ARCHITECTURE_INTEL, _AMD64 or _IA64: what GetNativeSystemInfo
// reports. GetSystemInfo reports the process's own view (x86 on an i386
// build, as under WOW64).
void SetProcessorArchitecture(WORD arch);
WORD GetProcessorArchitecture();
void SetProcessorCount(DWORD n);

// ---- Export table of LoadLibrary/GetProcAddress ---------------------------
// Removes (or restores) an export of a module such as "Kernel32.dll".
void RemoveExport(const std::string& module, const std::string& proc);
void RestoreExport(const std::string& module, const std::string& proc);
// Makes LoadLibrary of a module fail with ERROR_MOD_NOT_FOUND (or succeed again).
void SetModuleAvailable(const std::string& module, bool available);
// How many LoadLibrary calls have succeeded since the last Reset().
int LoadLibraryCount();

// ---- Fault injection --------------------------------------------------------
// `callName` is the Windows name of the call ("_beginthreadex", "SetEvent",
// "CreateFileA", "BitBlt", ...). `times` < 0 fails always, 0 clears the
// fault, otherwise the next `times` calls fail; `skip` calls succeed first.
// A failed call returns its documented failure value with `lastError` as the
// last error (registry calls return it as their status; CoInitializeEx
// returns it as an HRESULT). Kernel calls that honour faults: _beginthreadex,
// CreateThread, CloseHandle, CreateEventW (both forms), SetEvent, ResetEvent,
// CreateMutexW, CreateSemaphoreW (both forms), WaitForSingleObject,
// WaitForMultipleObjects, MsgWaitForMultipleObjects(Ex), PostThreadMessageW,
// SuspendThread, ResumeThread, SetThreadPriority, LoadLibraryA/W,
// GetProcAddress, GetVersionExA/W, CreateFileA/W, ReadFile, WriteFile,
// DeleteFileA/W, CreateFileMappingA/W, OpenFileMappingA/W, MapViewOfFile,
// UnmapViewOfFile, RegCreateKeyA, RegCreateKeyExA, RegOpenKeyA,
// RegOpenKeyExA, RegSetValueExA, RegQueryValueExA, CoInitializeEx.
void SetFault(const std::string& callName, DWORD lastError, int times = 1, int skip = 0);
void ClearFault(const std::string& callName);
void ClearFaults();
// How often the named call has been failed by injection since the last Reset().
int FaultHits(const std::string& callName);

// ---- Drive c:\ ---------------------------------------------------------------
// An empty `dir` restores the default. The directory is created on first use.
void SetDriveRoot(const std::string& dir);
std::string GetDriveRoot();
// Maps a Windows path to the POSIX path the layer uses for it.
std::string MapPath(const std::string& windowsPath);

// ---- Registry --------------------------------------------------------------
// Keys are written "HKEY_LOCAL_MACHINE\\SYSTEM\\..." (case-insensitive).
struct RegValue {
  DWORD type = 0;
  std::vector<BYTE> data;
};
std::optional<RegValue> ReadRegValue(const std::string& key, const std::string& name);
std::optional<DWORD> ReadRegDword(const std::string& key, const std::string& name);
void WriteRegDword(const std::string& key, const std::string& name, DWORD value);
void WriteRegString(const std::string& key, const std::string& name, const std::string& value);
bool RegKeyExists(const std::string& key);
void ClearRegistry();

// ---- Threads -----------------------------------------------------------------
// Suspend count of a live thread by identifier, -1 when unknown.
int ThreadSuspendCount(DWORD threadId);
// Number of open kernel handles (events, threads, files, mappings).
int OpenHandleCount();
// COM apartment depth of the calling thread (CoInitialize calls not yet undone).
int ComInitDepth();

// ---- Standard descriptors ----------------------------------------------------
// When the layer loads, a closed descriptor 0, 1 or 2 is opened onto /dev/null,
// so that no connection or file opened later (the X server's socket, an output)
// takes its number and receives what is meant for a terminal. True when `fd`
// was one of them.
bool StandardDescriptorWasClosed(int fd);

}  // namespace control
}  // namespace winlayer
