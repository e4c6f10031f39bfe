// Operating-system wrappers: mutexes, events, critical sections, threads, waits
// that keep the caller's window messages flowing, times, temporary names and the
// system classification taken once at load time.
//
// Results are small errno-style numbers (CsResult), never Windows or POSIX codes;
// the wrappers print their own failure messages. The cs_*_posix.cpp and
// cs_*_win32.cpp files implement this header, one file per service; nothing
// above it asks which system it runs on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

using CsResult = uint32_t;

enum : CsResult {
    CS_OK = 0,
    CS_TIMEOUT = 11,       // time-out
    CS_SYSCHECK = 12,      // the start-up system check failed
    CS_SYSCALL = 13,       // a system call failed
    CS_WAITFAIL = 14,      // a wait or a release failed
    CS_BUSY = 16,          // exists, already initialised, or already held by the caller
    CS_INVALID = 22,       // no object, not initialised, not held, bad name
    CS_TOOSMALL = 38,      // buffer too small
};

constexpr uint32_t CS_INFINITE = 0xFFFFFFFFu;

// Version flag word (see CsGetVersionFlags).
enum : uint32_t {
    CS_VER_WIN95 = 0x1,
    CS_VER_WIN95B = 0x2,
    CS_VER_WIN98 = 0x6,
    CS_VER_WINME = 0x16,
    CS_VER_NT3 = 0x100,
    CS_VER_NT4 = 0x200,
    CS_VER_WIN2000 = 0x400,
    CS_VER_XP = 0xC00,
    CS_VER_VISTA = 0x1C00,
    CS_VER_WIN7 = 0x3C00,
    CS_VER_SERVER = 0x10000000,
    CS_VER_NEWER = 0x40000000,
    CS_VER_UNSUPPORTED = 0x80000000,
    CS_VER_TERMINAL_SERVICES = 0x00010000,  // set when object names may take "Global\"
};

// A mutex: unnamed (this process) or named and shared between processes.
struct CsMutex {
    void* handle = nullptr;   // the system object, null when none
    uint32_t held = 0;        // set while a thread of this process holds it through this record
    char name[64] = {};       // for messages; "_unnamed_mutex_" when none was given
};

struct CsEvent {
    void* handle = nullptr;
};

// Recursive for its thread; the entry count guards against leaving too often.
struct CsCritSec {
    void* impl = nullptr;
    uint32_t initialised = 0;
    uint32_t entries = 0;
};

using CsThreadRoutine = uint32_t (*)(void* argument);

struct CsThread {
    uint32_t joinable = 0;                 // 0 for a detached thread
    void* handle = nullptr;
    std::atomic<uint32_t> stopRequested{0};  // set by CsThreadTerminate; the routine polls it
};

// ---- system check, done once per load -------------------------------------
CsResult CsInit();
void CsExit();
uint32_t CsGetVersionFlags();
// Test hook: make the library believe it runs on another system version.
void CsSetVersionFlagsForTesting(uint32_t flags);
// The security attributes every kernel object is created with (null: the defaults).
void* CsGetSecurityAttributes();
CsResult CsMakeObjectName(char* buffer, const char* name, size_t size, bool global);
// The version flag word of a Windows version as the system reports it (platform
// 1: 9x family, 2: NT family; productType 1 is a workstation). extendedOk tells
// whether the extended query (product type) succeeded; it matters from NT 5 on.
uint32_t CsClassifyWindowsVersion(uint32_t platform, uint32_t major, uint32_t minor, uint32_t build,
                                  uint32_t productType, bool extendedOk);

// ---- mutexes, events, critical sections -----------------------------------
CsResult CsMutexCreate(CsMutex* mutex, const char* name, bool shared, bool owned, bool* created);
CsResult CsMutexLock(CsMutex* mutex, void* window, uint32_t timeoutMs);
CsResult CsMutexUnlock(CsMutex* mutex);
CsResult CsMutexClose(CsMutex* mutex);

CsResult CsEventCreate(CsEvent* event, bool manualReset, bool initiallySet);
CsResult CsEventWait(CsEvent* event, void* window, uint32_t timeoutMs);
CsResult CsEventSet(CsEvent* event);
CsResult CsEventReset(CsEvent* event);
CsResult CsEventClose(CsEvent* event);

CsResult CsCritSecInit(CsCritSec* cs);
CsResult CsCritSecEnter(CsCritSec* cs);
CsResult CsCritSecLeave(CsCritSec* cs);
void CsCritSecDelete(CsCritSec* cs);

// Holds a critical section for the lifetime of the object.
class CsCritSecLock {
public:
    explicit CsCritSecLock(CsCritSec* cs) : cs_(cs) { CsCritSecEnter(cs_); }
    ~CsCritSecLock() { CsCritSecLeave(cs_); }
    CsCritSecLock(const CsCritSecLock&) = delete;
    CsCritSecLock& operator=(const CsCritSecLock&) = delete;

private:
    CsCritSec* cs_;
};

// ---- threads ----------------------------------------------------------------
CsResult CsThreadCreate(CsThread* thread, bool detached, CsThreadRoutine routine, void* argument);
// Once the thread has ended, stores its exit code and releases the handle: the
// record is then not joinable and may start another thread.
CsResult CsThreadWait(CsThread* thread, void* window, uint32_t timeoutMs, uint32_t* exitCode);
// Asks the thread to stop (stopRequested), waits up to 60 s, and gives it up
// (detaches it, message "Failed to terminate thread.", 13) when it does not end.
CsResult CsThreadTerminate(CsThread* thread);
// Test hook: how long CsThreadTerminate waits (60000 ms unless changed).
void CsSetThreadTerminateWaitForTesting(uint32_t milliseconds);
// True once CsThreadTerminate asked the thread to stop.
bool CsThreadStopRequested(const CsThread* thread);
CsResult CsThreadSetPriority(CsThread* thread, uint32_t percentage);
uint32_t CsGetCurrentThreadId();
bool CsThreadIdEqual(uint32_t a, uint32_t b);
// The path of the process's executable (not of this library).
CsResult CsGetModuleFileName(char* buffer, size_t size);

// ---- times ------------------------------------------------------------------
struct CsSystemTime {
    uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};

uint64_t CsGetSystemTimeAsFileTime();                   // UTC, 100 ns units since 1601
bool CsSystemTimeToFileTime(const CsSystemTime* st, uint64_t* fileTime);
bool CsFileTimeToSystemTime(uint64_t fileTime, CsSystemTime* st);
void CsGetLocalTime(CsSystemTime* st);
// Offset of local time from UTC in minutes east, at the given UTC file time.
int32_t CsGetLocalOffsetMinutes(uint64_t fileTime);
uint64_t CsGetTickCount64();                            // monotonic milliseconds
int CompareFileTimesToSecond(uint64_t a, uint64_t b);

// ---- texts, temporary names -------------------------------------------------
void CsStrUpperW(char16_t* text);
CsResult CsGetTempPath(char* buffer, size_t size);
CsResult CsGetTempFileName(const char* directory, const char* prefix, char* buffer, size_t size);

// ---- window messages (Windows only; elsewhere nothing is ever pending) -------
int CsPumpMessage(void* dialogWindow);
void PumpMessages(void* window, uint32_t count);
// True when the window belongs to the calling process (always true where
// windows are only context values).
bool CsIsWindowOfThisProcess(void* window);
bool IsHandleValid(void* handle);

// ---- virtual memory (pool pages, unbuffered-I/O buffers) ----------------------
// Committed, zeroed, read/write memory aligned to the system page; null on failure.
void* CsVirtualAlloc(size_t size);
// Releases a block of CsVirtualAlloc; size is the size it was allocated with.
void CsVirtualFree(void* block, size_t size);
