// Win32 kernel, multimedia-timer, registry, COM-apartment and text-conversion
// calls of the platform layer, with the names, parameter lists and documented
// results of the system they stand in for.
#pragma once

#include "winlayer/wintypes.h"

// ---------------------------------------------------------------------------
// Error codes
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_READY 21L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_SIGNAL_REFCOUNT_EXCEEDED 156L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
// This is a wait result as well as an error code. It lies clear of the index ranges a wait can
// return (0 to 63 signalled, 128 to 191 abandoned), so a caller can tell it apart by value alone.
#define WAIT_TIMEOUT 258L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NOT_OWNER 288L
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_INVALID_ADDRESS 487L
#define ERROR_NOACCESS 998L
#define ERROR_ARITHMETIC_OVERFLOW 534L
#define ERROR_TIMEOUT 1460L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_FILE_INVALID 1006L
#define ERROR_BADKEY 1010L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_KEY_DELETED 1018L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_MAPPED_ALIGNMENT 1132L
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#define ERROR_DIRECTORY 267L
#define ERROR_INVALID_THREAD_ID 1444L
#define ERROR_NOT_FOUND 1168L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_COMMITMENT_LIMIT 1455L

// The top bit is set, so as a signed HRESULT this is negative and failure tests catch it.
// CoInitializeEx gives it when the thread already has a different concurrency model; that failed
// call adds no depth and must not be paired with CoUninitialize.
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0L)

// ---------------------------------------------------------------------------
// Handles, waits
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
// All bits set means no deadline, so a computed time-out must not reach this value by accident.
// The longest finite time-out is 0xFFFFFFFE ms.
#define INFINITE 0xFFFFFFFFu
// The limit keeps signalled results (0 to 63) below the abandoned range, which starts at 128. The
// message-queue waits need one further position for input, so they take at most 63 handles.
#define MAXIMUM_WAIT_OBJECTS 64
#define STATUS_WAIT_0 ((DWORD)0x00000000L)
#define STATUS_ABANDONED_WAIT_0 ((DWORD)0x00000080L)
#define WAIT_OBJECT_0 ((DWORD)0x00000000L)
#define WAIT_ABANDONED ((DWORD)0x00000080L)
// Base of a range: the index of the abandoned mutex is added to it, so 0x83 means handle 3. The
// waiter does own that mutex and must release it, but the state it guarded may be half updated.
#define WAIT_ABANDONED_0 ((DWORD)0x00000080L)
#define WAIT_IO_COMPLETION ((DWORD)0x000000C0L)
// Test for this before subtracting WAIT_OBJECT_0 from a result, or the failure becomes a huge
// handle index.
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
// A thread that itself returns 259 looks as if it were still running. Wait on the handle to learn
// whether a thread has ended, and read the exit code afterwards.
#define STILL_ACTIVE 259u
#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002

#define SYNCHRONIZE 0x00100000L
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS 0x1F0003
#define MUTEX_ALL_ACCESS 0x1F0001
#define SEMAPHORE_ALL_ACCESS 0x1F0003
#define CREATE_EVENT_MANUAL_RESET 0x00000001
#define CREATE_EVENT_INITIAL_SET 0x00000002

// The value belongs to the calling thread and later calls may overwrite it, so read it straight
// after the failure and before any cleanup such as CloseHandle.
WINLAYER_API DWORD GetLastError(void);
WINLAYER_API void SetLastError(DWORD dwErrCode);
WINLAYER_API BOOL CloseHandle(HANDLE hObject);
// Duplicating the result of GetCurrentThread gives a real handle that other threads can use, and
// that handle then needs its own CloseHandle.
WINLAYER_API BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                                  LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle,
                                  DWORD dwOptions);

// If the name already exists, the call succeeds with a handle to the existing event, sets
// ERROR_ALREADY_EXISTS and ignores both the reset mode and the initial state. Failure is a null
// handle, not INVALID_HANDLE_VALUE.
WINLAYER_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                 LPCWSTR lpName);
WINLAYER_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                 LPCSTR lpName);
// Here the name comes second, and the two BOOLs of CreateEventW become the CREATE_EVENT_* bits.
// With dwFlags 0 the event is auto-reset and starts unsignalled.
WINLAYER_API HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName, DWORD dwFlags,
                                   DWORD dwDesiredAccess);
WINLAYER_API HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
WINLAYER_API HANDLE OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
// Signals do not add up: two calls before anyone waits on an auto-reset event release one wait,
// not two. Use a semaphore where each signal must count.
WINLAYER_API BOOL SetEvent(HANDLE hEvent);
WINLAYER_API BOOL ResetEvent(HANDLE hEvent);
// Releases just the threads waiting at this moment and leaves the event unsignalled, so a thread
// that starts its wait a moment later misses the pulse.
WINLAYER_API BOOL PulseEvent(HANDLE hEvent);

WINLAYER_API HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
WINLAYER_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName);
// Only the owning thread may release; others get ERROR_NOT_OWNER. Ownership nests, so a thread
// that has waited successfully twice must release twice before another thread can take the mutex.
WINLAYER_API BOOL ReleaseMutex(HANDLE hMutex);
WINLAYER_API HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                                     LONG lMaximumCount, LPCWSTR lpName);
WINLAYER_API HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                                     LONG lMaximumCount, LPCSTR lpName);
// A release that would pass the maximum fails and changes nothing: with a count of 3 and a maximum
// of 4, releasing 2 leaves the count at 3.
WINLAYER_API BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

// Waitable timers: due times in 100-ns units, negative relative to now,
// positive absolute system time; every timer has high resolution. No
// completion routines (ERROR_NOT_SUPPORTED).
#define CREATE_WAITABLE_TIMER_MANUAL_RESET 0x00000001
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
typedef void(WINAPI* PTIMERAPCROUTINE)(LPVOID lpArgToCompletionRoutine, DWORD dwTimerLowValue,
                                       DWORD dwTimerHighValue);
WINLAYER_API HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES lpTimerAttributes, BOOL bManualReset,
                                         LPCWSTR lpTimerName);
WINLAYER_API HANDLE CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES lpTimerAttributes, LPCWSTR lpTimerName,
                                           DWORD dwFlags, DWORD dwDesiredAccess);
// The two times use different units: lpDueTime counts 100 ns steps and lPeriod counts
// milliseconds. A first expiry 5 ms from now is -50000, while a 5 ms repeat is lPeriod 5; a period
// of 0 fires once.
WINLAYER_API BOOL SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                                   PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID lpArgToCompletionRoutine,
                                   BOOL fResume);
// Stops a pending expiry but does not change the signalled state, so a timer that has already
// fired still satisfies a wait.
WINLAYER_API BOOL CancelWaitableTimer(HANDLE hTimer);

// A time-out of 0 tests the object and returns at once. A successful wait also changes some
// objects: it resets an auto-reset event, takes one from a semaphore's count, or acquires a mutex.
// Under the manual clock, a finite wait needs a clock advance or a signal to end.
WINLAYER_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// With bWaitAll false the result gives the lowest signalled index, so a busy early handle can
// starve later ones. With it true, no object's state is altered until all of them are signalled
// together.
WINLAYER_API DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                          DWORD dwMilliseconds);
WINLAYER_API DWORD SignalObjectAndWait(HANDLE hObjectToSignal, HANDLE hObjectToWaitOn, DWORD dwMilliseconds,
                                       BOOL bAlertable);

// ---------------------------------------------------------------------------
// Critical sections and slim reader/writer locks
struct RTL_CRITICAL_SECTION_DEBUG;
// Callers allocate this record themselves, so its size and field order are part of the binary
// interface. The LockCount values noted below differ from those Windows uses; code that inspects
// the field must follow these.
struct RTL_CRITICAL_SECTION {
  RTL_CRITICAL_SECTION_DEBUG* DebugInfo;
  LONG LockCount;       // 0 free, 1 held, 2 held with waiters
  LONG RecursionCount;  // holds by the owner
  HANDLE OwningThread;  // owner's thread identifier
  HANDLE LockSemaphore;
  ULONG_PTR SpinCount;
};
typedef RTL_CRITICAL_SECTION CRITICAL_SECTION;
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;
typedef CRITICAL_SECTION* PCRITICAL_SECTION;
// On 32 bits this is six 4-byte fields, 24 bytes. On 64 bits it is 8 + 4 + 4 + 8 + 8 + 8 = 40,
// with the two LONGs sharing one 8-byte slot.
static_assert(sizeof(CRITICAL_SECTION) == (sizeof(void*) == 4 ? 24 : 40));

// Must run once before first use. The lock is tied to its address afterwards, so the record must
// not be copied or moved.
WINLAYER_API void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINLAYER_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
WINLAYER_API BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount,
                                              DWORD Flags);
WINLAYER_API void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// The owner may enter again without blocking, and each entry needs its own LeaveCriticalSection;
// another thread gets in only after the last one.
WINLAYER_API void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINLAYER_API void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINLAYER_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// A single pointer-sized word, so there is no record of an owner or a nesting depth. A thread that
// takes the lock exclusively twice deadlocks itself. There is no matching delete call.
struct RTL_SRWLOCK {
  PVOID Ptr;
};
typedef RTL_SRWLOCK SRWLOCK;
typedef SRWLOCK* PSRWLOCK;
static_assert(sizeof(SRWLOCK) == sizeof(void*));
#define SRWLOCK_INIT {0}

WINLAYER_API void InitializeSRWLock(PSRWLOCK SRWLock);
WINLAYER_API void AcquireSRWLockExclusive(PSRWLOCK SRWLock);
WINLAYER_API void ReleaseSRWLockExclusive(PSRWLOCK SRWLock);
// A shared hold cannot be upgraded: asking for the exclusive lock while holding it shared waits
// for oneself. Release with the call that matches the mode acquired.
WINLAYER_API void AcquireSRWLockShared(PSRWLOCK SRWLock);
WINLAYER_API void ReleaseSRWLockShared(PSRWLOCK SRWLock);
WINLAYER_API BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK SRWLock);
WINLAYER_API BOOLEAN TryAcquireSRWLockShared(PSRWLOCK SRWLock);

// ---------------------------------------------------------------------------
// Interlocked operations (full barriers, as on the system)
WINLAYER_API LONG InterlockedIncrement(LONG volatile* Addend);
// Returns the new value, so the caller that sees 0 is the one that dropped the last reference.
// Reading the variable again instead would race with other threads.
WINLAYER_API LONG InterlockedDecrement(LONG volatile* Addend);
WINLAYER_API LONG InterlockedExchange(LONG volatile* Target, LONG Value);
// Unlike increment and decrement, this returns the value from before the addition: with 5 stored
// and 3 added it returns 5 and leaves 8.
WINLAYER_API LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value);
// The new value comes before the expected one. The return is the value found, and the swap took
// place exactly when that equals Comperand: with 1 stored, (&x, 2, 1) returns 1 and stores 2,
// while (&x, 2, 0) returns 1 and stores nothing.
WINLAYER_API LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand);
WINLAYER_API PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value);
WINLAYER_API PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comperand);
// A sequentially consistent fence also keeps an earlier store from passing a later load, which
// acquire and release ordering alone do not.
inline void MemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// ---------------------------------------------------------------------------
// Threads and processes
typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;
// The thread starts with a suspend count of 1, so its handle and identifier can be stored before
// it runs. One ResumeThread call then starts it.
#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000
#define MAXIMUM_SUSPEND_COUNT 0x7F

#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_IDLE (-15)
// Ordinary priorities include negative numbers, so failure needs this out-of-range value; testing
// for a result below 0 would mistake THREAD_PRIORITY_LOWEST for an error.
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF
#define THREAD_MODE_BACKGROUND_BEGIN 0x00010000
#define THREAD_MODE_BACKGROUND_END 0x00020000

// The C runtime's thread start: returns the thread handle, 0 on failure (errno
// and the last error are set).
WINLAYER_API uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned(WINAPI* start_address)(void*),
                                      void* arglist, unsigned initflag, unsigned* thrdaddr);
// Ends the calling thread but does not close the handle that _beginthreadex returned; its holder
// must still call CloseHandle.
WINLAYER_API void _endthreadex(unsigned retval);
WINLAYER_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                 LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                                 LPDWORD lpThreadId);
WINLAYER_API DWORD GetCurrentThreadId(void);
WINLAYER_API DWORD GetCurrentProcessId(void);
// It means whichever thread uses it. Stored and used by a second thread, it refers to that second
// thread; make a real handle with DuplicateHandle before sharing it.
WINLAYER_API HANDLE GetCurrentThread(void);   // pseudo handle (HANDLE)-2
WINLAYER_API HANDLE GetCurrentProcess(void);  // pseudo handle (HANDLE)-1
WINLAYER_API DWORD GetThreadId(HANDLE Thread);
// Returns the count from before the call, or (DWORD)-1 on failure. The target may be stopped while
// holding a lock, so taking that same lock before resuming it deadlocks.
WINLAYER_API DWORD SuspendThread(HANDLE hThread);
// Also returns the previous count: 1 means the thread now runs, 2 means one suspension remains, 0
// means it was not suspended.
WINLAYER_API DWORD ResumeThread(HANDLE hThread);
WINLAYER_API BOOL SetThreadPriority(HANDLE hThread, int nPriority);
WINLAYER_API int GetThreadPriority(HANDLE hThread);
WINLAYER_API BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
WINLAYER_API void Sleep(DWORD dwMilliseconds);
WINLAYER_API DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable);
WINLAYER_API BOOL SwitchToThread(void);

// ---------------------------------------------------------------------------
// Time
struct FILETIME {
  // The two halves form a 64-bit count of 100 ns units since 1601. Combine them by shifting rather
  // than by casting the pointer, since this record is aligned for a DWORD only.
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
typedef FILETIME* LPFILETIME;
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
typedef SYSTEMTIME* LPSYSTEMTIME;
typedef UINT MMRESULT;
#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97

// Wraps after 2^32 ms, about 49.7 days. Subtract as DWORDs instead of comparing times: from
// 0xFFFFFFF0 to 0x10 the difference is 0x20, or 32 ms, across the wrap.
WINLAYER_API DWORD timeGetTime(void);
// Every successful call needs a timeEndPeriod with the same value.
WINLAYER_API MMRESULT timeBeginPeriod(UINT uPeriod);
WINLAYER_API MMRESULT timeEndPeriod(UINT uPeriod);
WINLAYER_API DWORD GetTickCount(void);
WINLAYER_API ULONGLONG GetTickCount64(void);
WINLAYER_API BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
WINLAYER_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
WINLAYER_API void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
WINLAYER_API void GetSystemTime(LPSYSTEMTIME lpSystemTime);
WINLAYER_API void GetLocalTime(LPSYSTEMTIME lpSystemTime);

// ---------------------------------------------------------------------------
// Thread message queues
#define WM_NULL 0x0000
#define WM_QUIT 0x0012
#define WM_TIMER 0x0113
#define WM_USER 0x0400
#define WM_APP 0x8000
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define PM_NOYIELD 0x0002

#define QS_KEY 0x0001
#define QS_MOUSEMOVE 0x0002
#define QS_MOUSEBUTTON 0x0004
#define QS_POSTMESSAGE 0x0008
#define QS_TIMER 0x0010
#define QS_PAINT 0x0020
#define QS_SENDMESSAGE 0x0040
#define QS_HOTKEY 0x0080
#define QS_ALLPOSTMESSAGE 0x0100
#define QS_RAWINPUT 0x0400
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
// Works out to 0x0006 | 0x0001 | 0x0400 = 0x407.
#define QS_INPUT (QS_MOUSE | QS_KEY | QS_RAWINPUT)
// Adding 0x08, 0x10, 0x20 and 0x80 to 0x407 gives the 0x4BF asserted below. QS_SENDMESSAGE is left
// out, and adding it makes QS_ALLINPUT 0x4FF.
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY | QS_SENDMESSAGE)
static_assert(QS_ALLEVENTS == 0x4BF);
#define MWMO_WAITALL 0x0001
#define MWMO_ALERTABLE 0x0002
// Without this flag, the wait ignores input that an earlier PeekMessage or GetQueueStatus already
// saw but left in the queue, and can block while messages are pending.
#define MWMO_INPUTAVAILABLE 0x0004

// PeekMessageW/GetMessageW create the calling thread's queue. Thread messages
// have a null hwnd; an hwnd filter of (HWND)-1 takes thread messages only.
WINLAYER_API BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
WINLAYER_API BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// The result has three cases: 0 for WM_QUIT, -1 for an error, other non-zero values for a message.
// A loop that tests only for non-zero keeps running on errors.
WINLAYER_API BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
// Fails with ERROR_INVALID_THREAD_ID until the target has a queue. A new thread should peek once
// and then signal that it is ready, before anyone posts to it.
WINLAYER_API BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
WINLAYER_API BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
WINLAYER_API void PostQuitMessage(int nExitCode);
// The high word tells which kinds are in the queue now, the low word which arrived since the last
// check. Calling it clears the latter, which affects a later message wait.
WINLAYER_API DWORD GetQueueStatus(UINT flags);
// Input is reported as WAIT_OBJECT_0 + nCount, one past the last handle. With fWaitAll true, input
// must arrive as well as all the handles being signalled.
WINLAYER_API DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                             DWORD dwMilliseconds, DWORD dwWakeMask);
WINLAYER_API DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                               DWORD dwWakeMask, DWORD dwFlags);

// ---------------------------------------------------------------------------
// Modules
WINLAYER_API HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
WINLAYER_API HMODULE LoadLibraryA(LPCSTR lpLibFileName);
// Finds a module already loaded without adding a reference, so its result must not be passed to
// FreeLibrary.
WINLAYER_API HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
WINLAYER_API HMODULE GetModuleHandleA(LPCSTR lpModuleName);
// The export name is case-sensitive and is narrow text even for wide callers. Cast the result to
// the exact signature and calling convention before calling it.
WINLAYER_API FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
WINLAYER_API BOOL FreeLibrary(HMODULE hLibModule);

// ---------------------------------------------------------------------------
// Version and processor
#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 0x0000001
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER 0x0000003
#define VER_SUITE_SINGLEUSERTS 0x00000100

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};
struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOA) == 148);
static_assert(sizeof(OSVERSIONINFOEXA) == 156);
// Five DWORDs take 20 bytes and 128 two-byte characters take 256, giving 276; the EX fields add 8.
// A four-byte WCHAR would break these sizes, and with them the size-based choice of record.
static_assert(sizeof(OSVERSIONINFOW) == 276);
static_assert(sizeof(OSVERSIONINFOEXW) == 284);
typedef OSVERSIONINFOA* LPOSVERSIONINFOA;
typedef OSVERSIONINFOW* LPOSVERSIONINFOW;
typedef OSVERSIONINFOEXA* LPOSVERSIONINFOEXA;
typedef OSVERSIONINFOEXW* LPOSVERSIONINFOEXW;

// Accept OSVERSIONINFO(W|A) or the EX record, told apart by dwOSVersionInfoSize;
// any other size fails with ERROR_INSUFFICIENT_BUFFER.
WINLAYER_API BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);
WINLAYER_API BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);
// Packs the major version in the lowest byte, the minor in the next and the build in the high
// word: 6.1 build 7601 is 0x1DB10106. Compare the parts separately, since the raw number does not
// sort by version.
WINLAYER_API DWORD GetVersion(void);

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_IA64 6
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFF
#define PROCESSOR_INTEL_386 386
#define PROCESSOR_INTEL_486 486
#define PROCESSOR_INTEL_PENTIUM 586
#define PROCESSOR_INTEL_IA64 2200
#define PROCESSOR_AMD_X8664 8664

struct SYSTEM_INFO {
  union {
    DWORD dwOemId;
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    };
  };
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
typedef SYSTEM_INFO* LPSYSTEM_INFO;
// On 64 bits the union and page size fill 8 bytes, three pointer-sized fields take 24 and the rest
// 16, making 48. With 4-byte pointers the total is 36.
static_assert(sizeof(SYSTEM_INFO) == (sizeof(void*) == 4 ? 36 : 48));

// GetSystemInfo describes the machine as this process sees it (a 32-bit
// process on a 64-bit system sees x86); GetNativeSystemInfo the machine itself.
WINLAYER_API void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);
WINLAYER_API void GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo);
WINLAYER_API BOOL IsWow64Process(HANDLE hProcess, BOOL* Wow64Process);

// ---------------------------------------------------------------------------
// Files and file mappings. "c:\..." (either slash, any case) lives under the
// configured drive root; other paths are POSIX paths with '\' read as '/'.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000
#define FILE_FLAG_NO_BUFFERING 0x20000000
#define FILE_FLAG_RANDOM_ACCESS 0x10000000
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000
// All bits are set, so a missing path would pass a test for FILE_ATTRIBUTE_DIRECTORY. Compare with
// this value before masking.
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
// Can also be the valid low half of a large offset. Clear the last error beforehand and treat this
// result as failure only if GetLastError is then non-zero.
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#define MAX_PATH 260
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_WRITECOPY 0x08
#define SEC_COMMIT 0x08000000
#define FILE_MAP_COPY 0x0001
#define FILE_MAP_WRITE 0x0002
#define FILE_MAP_READ 0x0004
#define FILE_MAP_ALL_ACCESS 0x000F001F

struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

WINLAYER_API HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// Failure is INVALID_HANDLE_VALUE, not null, so a null check misses it. CREATE_ALWAYS and
// OPEN_ALWAYS set ERROR_ALREADY_EXISTS even on success when the file was there.
WINLAYER_API HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// At the end of a file this succeeds with 0 bytes read, so a read loop must check the count as
// well as the result.
WINLAYER_API BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                           LPOVERLAPPED lpOverlapped);
WINLAYER_API BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                            LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
WINLAYER_API DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LPLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
WINLAYER_API BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, LARGE_INTEGER* lpNewFilePointer,
                                   DWORD dwMoveMethod);
// Cuts or extends the file at the current file pointer, so position it first.
WINLAYER_API BOOL SetEndOfFile(HANDLE hFile);
WINLAYER_API DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
WINLAYER_API BOOL GetFileSizeEx(HANDLE hFile, LARGE_INTEGER* lpFileSize);
WINLAYER_API BOOL FlushFileBuffers(HANDLE hFile);
WINLAYER_API BOOL DeleteFileA(LPCSTR lpFileName);
WINLAYER_API BOOL DeleteFileW(LPCWSTR lpFileName);
WINLAYER_API DWORD GetFileAttributesA(LPCSTR lpFileName);
WINLAYER_API DWORD GetFileAttributesW(LPCWSTR lpFileName);
WINLAYER_API BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
WINLAYER_API BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
WINLAYER_API BOOL RemoveDirectoryA(LPCSTR lpPathName);
WINLAYER_API BOOL RemoveDirectoryW(LPCWSTR lpPathName);

WINLAYER_API HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes, DWORD flProtect,
                                       DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCSTR lpName);
// Failure is null, unlike CreateFileW. Both size halves 0 means the current size of the file,
// which fails with ERROR_FILE_INVALID for an empty one. INVALID_HANDLE_VALUE as hFile asks for
// memory without a file and then needs an explicit size.
WINLAYER_API HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes, DWORD flProtect,
                                       DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCWSTR lpName);
WINLAYER_API HANDLE OpenFileMappingA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
WINLAYER_API HANDLE OpenFileMappingW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// The offset is split into halves and must be a multiple of dwAllocationGranularity, otherwise
// ERROR_MAPPED_ALIGNMENT results. A length of 0 maps from the offset to the end.
WINLAYER_API LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                                  DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap);
WINLAYER_API BOOL UnmapViewOfFile(LPCVOID lpBaseAddress);
WINLAYER_API BOOL FlushViewOfFile(LPCVOID lpBaseAddress, SIZE_T dwNumberOfBytesToFlush);

// ---------------------------------------------------------------------------
// Registry (in memory; the control face reads and sets it)
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
// The cast through LONG sign-extends the constant on 64 bits, giving 0xFFFFFFFF80000001. Dropping
// it would yield a different handle value there.
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))
#define HKEY_PERFORMANCE_DATA ((HKEY)(ULONG_PTR)((LONG)0x80000004))
#define HKEY_CURRENT_CONFIG ((HKEY)(ULONG_PTR)((LONG)0x80000005))
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_MULTI_SZ 7
#define REG_QWORD 11
#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_OPTION_VOLATILE 0x00000001
#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
typedef DWORD REGSAM;

WINLAYER_API LSTATUS RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
WINLAYER_API LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                                     REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                                     LPDWORD lpdwDisposition);
WINLAYER_API LSTATUS RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
WINLAYER_API LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                   PHKEY phkResult);
// For text types cbData counts the terminating null, so "abc" is 4 bytes. The status is the return
// value itself, not the last error.
WINLAYER_API LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                                    DWORD cbData);
// On entry *lpcbData holds the buffer size, on return the data size, so reset it before each
// reuse. A null lpData asks for the size only; a short buffer gives ERROR_MORE_DATA. Stored text
// may lack a terminator.
WINLAYER_API LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                      LPBYTE lpData, LPDWORD lpcbData);
WINLAYER_API LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
WINLAYER_API LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
WINLAYER_API LSTATUS RegCloseKey(HKEY hKey);

// ---------------------------------------------------------------------------
// COM apartments (counted per thread)
#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_DISABLE_OLE1DDE 0x4
#define COINIT_SPEED_OVER_MEMORY 0x8
// A repeated call in the same mode returns S_FALSE, which is still a success and adds one to the
// depth. Each success needs one CoUninitialize on the same thread.
WINLAYER_API HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
WINLAYER_API HRESULT CoInitialize(LPVOID pvReserved);
WINLAYER_API void CoUninitialize(void);

// ---------------------------------------------------------------------------
// Text conversion: CP_ACP (and the OEM and thread code pages) are UTF-8 here.
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF7 65000
#define CP_UTF8 65001
#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_COMPOSITECHECK 0x00000200
#define WC_DEFAULTCHAR 0x00000040
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define WC_ERR_INVALID_CHARS 0x00000080

// With cbMultiByte -1 the terminator is converted and counted; with an explicit length none is
// added. A cchWideChar of 0 returns the size needed: the UTF-8 text "é" is two bytes plus a null
// and needs 2 wide characters. A result of 0 means failure.
WINLAYER_API int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                     LPWSTR lpWideCharStr, int cchWideChar);
// The output size is in bytes and can exceed the character count: the euro sign is one wide
// character but three bytes in UTF-8. Ask for the size with cbMultiByte 0 first.
WINLAYER_API int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                     LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                     LPBOOL lpUsedDefaultChar);
WINLAYER_API int lstrlenW(LPCWSTR lpString);
WINLAYER_API int lstrlenA(LPCSTR lpString);

// ---------------------------------------------------------------------------
// Memory helpers
#define ZeroMemory(dst, len) __builtin_memset((dst), 0, (len))
// The length comes before the fill value here, the reverse of memset; swapped arguments still
// compile.
#define FillMemory(dst, len, fill) __builtin_memset((dst), (fill), (len))
// The two ranges must not overlap; use MoveMemory when they might.
#define CopyMemory(dst, src, len) __builtin_memcpy((dst), (src), (len))
#define MoveMemory(dst, src, len) __builtin_memmove((dst), (src), (len))
// Diagnostics, written to stderr when RADIDIDO_DEBUG_OUTPUT is set.
WINLAYER_API void OutputDebugStringA(LPCSTR lpOutputString);
WINLAYER_API void OutputDebugStringW(LPCWSTR lpOutputString);
