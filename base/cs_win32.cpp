// The operating-system wrappers over the Win32 kernel and user services. Waits
// that are given a window keep that thread's window messages flowing.
#include <windows.h>
#include <process.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "base/cs.h"
#include "base/cs_internal.h"
#include "base/message_ids.h"
#include "platform/msglib.h"

namespace {

constexpr const char kUnnamedEvent[] = "_unnamed_event_";
constexpr const char kUnnamedThread[] = "_unnamed_thread_";

bool g_initialised = false;
// How long CsThreadTerminate waits for a thread to end by itself: one minute, unless
// CsSetThreadTerminateWaitForTesting changes it.
uint32_t g_terminateWaitMs = 60000;

// Functions looked up at run time, so that the library loads where they are missing.
template <class Function>
Function LookUp(const char* module, const char* name) {
    // Finds only modules already loaded in the process and takes no reference on them, so nothing
    // has to be freed. A null result covers both a missing module and a missing function.
    HMODULE handle = GetModuleHandleA(module);
    if (handle == nullptr)
        return nullptr;
    FARPROC address = GetProcAddress(handle, name);
    return reinterpret_cast<Function>(reinterpret_cast<void (*)(void)>(address));
}

// ---- version classification -------------------------------------------------------------

struct VersionInfo {
    uint32_t platform = 0;
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint32_t productType = 0;
    bool extendedOk = false;
};

// RtlGetVersion reports the real version; GetVersionEx answers what the
// executable's manifest declares. The latter serves where the former is missing.
VersionInfo QueryVersion() {
    VersionInfo info;
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
    if (auto rtlGetVersion = LookUp<RtlGetVersionFn>("NTDLL.DLL", "RtlGetVersion")) {
        OSVERSIONINFOEXW ex{};
        ex.dwOSVersionInfoSize = sizeof ex;
        if (rtlGetVersion(&ex) == 0) {
            info.platform = ex.dwPlatformId;
            info.major = ex.dwMajorVersion;
            info.minor = ex.dwMinorVersion;
            info.build = ex.dwBuildNumber;
            info.productType = ex.wProductType;
            info.extendedOk = true;
            return info;
        }
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    OSVERSIONINFOA basic{};
    basic.dwOSVersionInfoSize = sizeof basic;
    if (!GetVersionExA(&basic))
        return info;
    info.platform = basic.dwPlatformId;
    info.major = basic.dwMajorVersion;
    info.minor = basic.dwMinorVersion;
    info.build = basic.dwBuildNumber;
    if (info.platform == VER_PLATFORM_WIN32_NT && info.major >= 5) {
        OSVERSIONINFOEXA ex{};
        ex.dwOSVersionInfoSize = sizeof ex;
        if (GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&ex))) {
            info.productType = ex.wProductType;
            info.extendedOk = true;
        }
    }
#pragma GCC diagnostic pop
    return info;
}

// NT 4: the product suite in the registry lists exactly "Terminal Server".
bool ProductSuiteListsTerminalServer() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\ProductOptions", 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS)
        return false;
    char suites[1024] = {};
    DWORD type = 0;
    // Two bytes of the zero-filled buffer are held back, so at most 1022 are written and the list
    // ends in two zeros even when the stored value lacks its terminators. A longer value fails the
    // query and counts as not listed.
    DWORD size = sizeof suites - 2;
    const LONG result = RegQueryValueExA(key, "ProductSuite", nullptr, &type, reinterpret_cast<BYTE*>(suites), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || type != REG_MULTI_SZ)
        return false;
    // The value is a run of zero-terminated strings closed by an empty one. Each step skips a
    // string and its terminator: 15 + 1 = 16 bytes for "Terminal Server".
    for (const char* entry = suites; *entry != 0; entry += strlen(entry) + 1) {
        if (strcmp(entry, "Terminal Server") == 0)
            return true;
    }
    return false;
}

// Windows 2000 and later: the system's own version check of the terminal suite.
bool VersionCheckConfirmsTerminalSuite() {
    using VerifyFn = BOOL(WINAPI*)(OSVERSIONINFOEXA*, DWORD, DWORDLONG);
    using ConditionFn = ULONGLONG(WINAPI*)(ULONGLONG, DWORD, BYTE);
    auto verify = LookUp<VerifyFn>("KERNEL32.DLL", "VerifyVersionInfoA");
    auto condition = LookUp<ConditionFn>("NTDLL.DLL", "VerSetConditionMask");
    if (verify == nullptr || condition == nullptr)
        return false;
    OSVERSIONINFOEXA info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.wSuiteMask = VER_SUITE_TERMINAL;
    // With VER_AND every suite bit set in wSuiteMask must be present on the system; other
    // installed suites do not matter.
    const ULONGLONG mask = condition(0, VER_SUITENAME, VER_AND);
    return verify(&info, VER_SUITENAME, mask) != FALSE;
}

// The second byte of the flags holds the NT family. When it is empty or NT 3 the answer is 0
// without asking the system; NT 4 is answered from the registry, later versions by the system's
// version check.
uint32_t TerminalServicesFlag(uint32_t flags) {
    const uint32_t nt = flags & 0xFF00u;
    if (nt == 0 || nt == CS_VER_NT3)
        return 0;
    if (nt == CS_VER_NT4)
        return ProductSuiteListsTerminalServer() ? uint32_t{CS_VER_TERMINAL_SERVICES} : 0u;
    return VersionCheckConfirmsTerminalSuite() ? uint32_t{CS_VER_TERMINAL_SERVICES} : 0u;
}

// ---- waiting -------------------------------------------------------------------------

// One pending message of the calling thread, through the dialog's handling when it is its.
bool DispatchOneMessage(HWND window) {
    MSG message;
    // The null filter takes messages for any window of the calling thread, not just the one given.
    if (!PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
        return false;
    // IsDialogMessageA has already dispatched a message that it accepts, so handling it here as
    // well would process it twice.
    if (window == nullptr || !IsDialogMessageA(window, &message)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return true;
}

// The waiting algorithm shared by mutexes, events and threads: with a window,
// every wait also ends when input arrives, and that input is dispatched first.
CsResult WaitForObject(HANDLE handle, HWND window, DWORD timeout, const char* name, bool* abandoned) {
    *abandoned = false;
    // While this is true the loop only polls the object and then handles one message. It turns
    // false when the queue is empty, and only then does the loop block for the object or new
    // input.
    bool firstWait = true;
    for (;;) {
        DWORD result;
        if (firstWait) {
            // With a window this is a poll of 0 ms, so an object already signalled wins over
            // pending messages. Without one it is the whole wait, and the loop does not come round
            // again.
            result = WaitForSingleObject(handle, window != nullptr ? 0 : timeout);
            if (result == WAIT_TIMEOUT && window == nullptr) {
                if (timeout != INFINITE)
                    return CS_TIMEOUT;
                MsgPrint(LEVEL_ERROR, MSG_WAIT_TIMEOUT, 1, name);
                return CS_WAITFAIL;
            }
        } else {
            result = MsgWaitForMultipleObjects(1, &handle, FALSE, timeout, QS_ALLINPUT);
            // A time-out is a time-out here too, not a failed wait.
            if (result == WAIT_TIMEOUT)
                return CS_TIMEOUT;
        }
        if (result == WAIT_OBJECT_0)
            return CS_OK;
        // The wait has acquired an abandoned mutex all the same; its earlier owner ended without
        // releasing it. The result is therefore success, and the flag lets the caller correct its
        // own record.
        if (result == WAIT_ABANDONED_0) {
            *abandoned = true;
            return CS_OK;
        }
        // With one handle, WAIT_OBJECT_0 + 1 means that input arrived. A poll that timed out goes
        // the same way, as messages may already be queued.
        const bool input = (firstWait && result == WAIT_TIMEOUT) || (!firstWait && result == WAIT_OBJECT_0 + 1);
        if (!input) {
            MsgPrint(LEVEL_ERROR, MSG_WAIT_FAILED, 1, name, static_cast<unsigned>(GetLastError()));
            return CS_WAITFAIL;
        }
        // The queue is drained before the loop blocks, because MsgWaitForMultipleObjects wakes for
        // new input and not for messages that an earlier look at the queue has already seen.
        firstWait = DispatchOneMessage(window);
    }
}

// ---- objects ---------------------------------------------------------------------------

struct WinCritSec {
    CRITICAL_SECTION section;
};

// Carries the routine and its argument to the new thread. CsThreadCreate allocates it; ThreadStart
// frees it once the thread runs, and CsThreadCreate does so if the start fails.
struct ThreadStartBlock {
    CsThreadRoutine routine;
    void* argument;
};

unsigned __stdcall ThreadStart(void* argument) {
    // Copied out first, so that the block is gone before the routine runs, however that ends. The
    // routine's return value becomes the exit code that CsThreadWait hands on.
    const ThreadStartBlock start = *static_cast<ThreadStartBlock*>(argument);
    free(argument);
    return start.routine(start.argument);
}

void ReportThreadCreateFailure(unsigned code) {
    char text[64];
    snprintf(text, sizeof text, "Failed to create thread (code %u).", code);
    MsgPrint(LEVEL_ERROR, MSG_INTERNAL, 1, text);
}

}  // namespace

// ---- system check -------------------------------------------------------------------------

CsResult CsInit() {
    if (g_initialised)
        return CS_OK;
    const VersionInfo info = QueryVersion();
    uint32_t flags = CsClassifyWindowsVersion(info.platform, info.major, info.minor, info.build, info.productType,
                                              info.extendedOk);
    // The low 16 bits hold the version family, the low byte for 9x and the next for NT; with none
    // of them set there is no family to work with.
    if ((flags & CS_VER_UNSUPPORTED) != 0 || (flags & 0xFFFFu) == 0)
        return CS_SYSCHECK;
    flags |= TerminalServicesFlag(flags);
    // Kernel objects keep the default security: no empty access list.
    g_csVersionFlags = flags;
    g_initialised = true;
    return CS_OK;
}

void CsExit() {
    g_initialised = false;
}

// ---- mutexes ----------------------------------------------------------------------------

CsResult CsMutexCreate(CsMutex* mutex, const char* name, bool shared, bool owned, bool* created) {
    const CsResult prepared = CsPrepareMutexRecord(mutex, name, shared, created);
    if (prepared != CS_OK)
        return prepared;
    // Only a shared mutex with a name can be opened by others under that name; any other is
    // created unnamed and is reached through its handle.
    HANDLE handle = CreateMutexA(static_cast<SECURITY_ATTRIBUTES*>(CsGetSecurityAttributes()), owned ? TRUE : FALSE,
                                 name != nullptr && shared ? mutex->name : nullptr);
    if (handle == nullptr)
        return CS_INVALID;
    // Has to be read before another system call can replace the error code. For a name already in
    // use CreateMutexA still succeeds, returns a handle to the existing mutex and ignores the
    // request to own it.
    const bool isNew = GetLastError() != ERROR_ALREADY_EXISTS;
    mutex->handle = handle;
    // An existing mutex is not taken by creating it.
    mutex->held = owned && isNew ? 1 : 0;
    if (created != nullptr)
        *created = isNew;
    return CS_OK;
}

CsResult CsMutexLock(CsMutex* mutex, void* window, uint32_t timeoutMs) {
    if (mutex == nullptr || mutex->handle == nullptr)
        return CS_INVALID;
    HANDLE handle = static_cast<HANDLE>(mutex->handle);
    bool abandoned = false;
    const CsResult result = WaitForObject(handle, static_cast<HWND>(window), timeoutMs, mutex->name, &abandoned);
    if (result != CS_OK)
        return result;
    // The wait did take the mutex, but the mark may be left over from the thread that ended. If it
    // stayed, the next test would take this for a second lock and answer CS_BUSY.
    if (abandoned) {
        MsgPrint(LEVEL_WARNING, MSG_ABANDONED, 1, mutex->name);
        mutex->held = 0;
    }
    // A Win32 mutex counts the locks of its owner, so a second lock succeeds and raises the count
    // from 1 to 2. The release below brings it back to 1, and one CsMutexUnlock still frees it.
    if (mutex->held != 0) {
        // Already held by the calling thread: give back this extra acquisition.
        if (!ReleaseMutex(handle))
            MsgPrint(LEVEL_WARNING, MSG_RELEASE_FAILED, 1, mutex->name, static_cast<unsigned>(GetLastError()));
        return CS_BUSY;
    }
    mutex->held = 1;
    return CS_OK;
}

CsResult CsMutexUnlock(CsMutex* mutex) {
    if (mutex == nullptr || mutex->handle == nullptr)
        return CS_INVALID;
    HANDLE handle = static_cast<HANDLE>(mutex->handle);
    // Probe: only a holder (or anyone, when it is free) gets it at once.
    const DWORD probe = WaitForSingleObject(handle, 0);
    // The probe added one to the holder's count, so two releases are due: one for the probe and
    // one for the lock itself.
    if (probe == WAIT_OBJECT_0 && mutex->held != 0) {
        if (!ReleaseMutex(handle)) {
            MsgPrint(LEVEL_WARNING, MSG_RELEASE_FAILED, 1, mutex->name, static_cast<unsigned>(GetLastError()));
            return CS_WAITFAIL;
        }
        // Cleared between the releases, while this thread still owns the mutex. After the second
        // one another thread may lock it and set the mark, which a later write here would wipe
        // out.
        mutex->held = 0;
        if (!ReleaseMutex(handle)) {
            MsgPrint(LEVEL_WARNING, MSG_RELEASE_FAILED, 1, mutex->name, static_cast<unsigned>(GetLastError()));
            return CS_WAITFAIL;
        }
        return CS_OK;
    }
    if (probe == WAIT_OBJECT_0 || probe == WAIT_ABANDONED) {
        // It was free, or its holder ended: the caller did not hold it.
        if (probe == WAIT_ABANDONED) {
            MsgPrint(LEVEL_WARNING, MSG_ABANDONED, 1, mutex->name);
            mutex->held = 0;
        }
        // Gives back only what the probe acquired, so the mutex is free again, though the call
        // still ends in CS_INVALID.
        if (!ReleaseMutex(handle)) {
            MsgPrint(LEVEL_WARNING, MSG_RELEASE_FAILED, 1, mutex->name, static_cast<unsigned>(GetLastError()));
            return CS_WAITFAIL;
        }
    }
    MsgPrint(LEVEL_WARNING, MSG_RELEASE_FAILED, 1, mutex->name, static_cast<unsigned>(ERROR_NOT_OWNER));
    return CS_INVALID;
}

CsResult CsMutexClose(CsMutex* mutex) {
    if (mutex == nullptr || mutex->handle == nullptr)
        return CS_INVALID;
    HANDLE handle = static_cast<HANDLE>(mutex->handle);
    // A mutex closed by its holder is released first.
    if (mutex->held != 0 && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) {
        // The wait showed that the closing thread can own the mutex and added one to its count;
        // the two releases undo the probe and the lock. While another thread holds it, only the
        // handle is closed.
        ReleaseMutex(handle);
        ReleaseMutex(handle);
    }
    CloseHandle(handle);
    mutex->handle = nullptr;
    mutex->held = 0;
    return CS_OK;
}

// ---- events -----------------------------------------------------------------------------

CsResult CsEventCreate(CsEvent* event, bool manualReset, bool initiallySet) {
    if (event == nullptr)
        return CS_INVALID;
    // The record must start with a null handle; creating over an open one would lose the only
    // reference kept here.
    if (event->handle != nullptr)
        return CS_BUSY;
    // A manual-reset event stays set for its waiters until CsEventReset; otherwise a successful
    // wait clears it and lets just one waiter through.
    HANDLE handle = CreateEventA(static_cast<SECURITY_ATTRIBUTES*>(CsGetSecurityAttributes()),
                                 manualReset ? TRUE : FALSE, initiallySet ? TRUE : FALSE, nullptr);
    if (handle == nullptr)
        return CS_INVALID;
    event->handle = handle;
    return CS_OK;
}

CsResult CsEventWait(CsEvent* event, void* window, uint32_t timeoutMs) {
    if (event == nullptr || event->handle == nullptr)
        return CS_INVALID;
    bool abandoned = false;
    const CsResult result =
        WaitForObject(static_cast<HANDLE>(event->handle), static_cast<HWND>(window), timeoutMs, kUnnamedEvent, &abandoned);
    if (result == CS_OK && abandoned)
        MsgPrint(LEVEL_WARNING, MSG_ABANDONED, 1, kUnnamedEvent);
    return result;
}

CsResult CsEventSet(CsEvent* event) {
    if (event == nullptr || event->handle == nullptr || !SetEvent(static_cast<HANDLE>(event->handle))) {
        MsgPrint(LEVEL_ERROR, MSG_INTERNAL, 1, "Failed to set event.");
        return CS_INVALID;
    }
    return CS_OK;
}

CsResult CsEventReset(CsEvent* event) {
    if (event == nullptr || event->handle == nullptr || !ResetEvent(static_cast<HANDLE>(event->handle))) {
        MsgPrint(LEVEL_ERROR, MSG_INTERNAL, 1, "Failed to reset event.");
        return CS_INVALID;
    }
    return CS_OK;
}

CsResult CsEventClose(CsEvent* event) {
    if (event == nullptr || event->handle == nullptr)
        return CS_INVALID;
    CloseHandle(static_cast<HANDLE>(event->handle));
    event->handle = nullptr;
    return CS_OK;
}

// ---- critical sections ------------------------------------------------------------------

CsResult CsCritSecInit(CsCritSec* cs) {
    if (cs == nullptr)
        return CS_INVALID;
    // A non-zero mark means that impl is in use, so a record has to be zeroed before its first
    // use. CsCritSecDelete clears it again for another round.
    if (cs->initialised != 0)
        return CS_BUSY;
    auto* wc = static_cast<WinCritSec*>(calloc(1, sizeof(WinCritSec)));
    if (wc == nullptr)
        return CS_SYSCALL;
    InitializeCriticalSection(&wc->section);
    cs->impl = wc;
    cs->entries = 0;
    cs->initialised = 1;
    return CS_OK;
}

CsResult CsCritSecEnter(CsCritSec* cs) {
    if (cs == nullptr || cs->initialised == 0)
        return CS_INVALID;
    EnterCriticalSection(&static_cast<WinCritSec*>(cs->impl)->section);
    // Changed only inside the section, which thereby guards the count. A holder may enter again:
    // two enters give 2 and need two leaves.
    ++cs->entries;
    return CS_OK;
}

CsResult CsCritSecLeave(CsCritSec* cs) {
    if (cs == nullptr || cs->initialised == 0)
        return CS_INVALID;
    CRITICAL_SECTION* section = &static_cast<WinCritSec*>(cs->impl)->section;
    // Only its holder (or anyone, when it is free) enters again at once; leaving
    // a section another thread holds would break it.
    if (!TryEnterCriticalSection(section))
        return CS_INVALID;
    if (cs->entries == 0) {
        LeaveCriticalSection(section);
        return CS_INVALID;
    }
    --cs->entries;
    // One leave for the try above and one for the caller's own enter. The count is lowered before
    // them, while the section is still held.
    LeaveCriticalSection(section);
    LeaveCriticalSection(section);
    return CS_OK;
}

void CsCritSecDelete(CsCritSec* cs) {
    if (cs == nullptr || cs->initialised == 0)
        return;
    auto* wc = static_cast<WinCritSec*>(cs->impl);
    // No thread may be inside the section or waiting for it at this point; Windows leaves the
    // outcome undefined otherwise.
    DeleteCriticalSection(&wc->section);
    free(wc);
    cs->impl = nullptr;
    cs->entries = 0;
    cs->initialised = 0;
}

// ---- threads ----------------------------------------------------------------------------

CsResult CsThreadCreate(CsThread* thread, bool detached, CsThreadRoutine routine, void* argument) {
    if (thread == nullptr || routine == nullptr)
        return CS_INVALID;
    if (thread->handle != nullptr)
        return CS_BUSY;
    // Reset before the thread exists, so that it cannot see a stop request left from an earlier
    // use of the record.
    thread->stopRequested.store(0);
    auto* start = static_cast<ThreadStartBlock*>(malloc(sizeof(ThreadStartBlock)));
    if (start == nullptr) {
        ReportThreadCreateFailure(ERROR_NOT_ENOUGH_MEMORY);
        return CS_INVALID;
    }
    start->routine = routine;
    start->argument = argument;
    // Through the C runtime's thread start, so that the runtime is set up for the thread.
    unsigned id = 0;
    const uintptr_t handle = _beginthreadex(nullptr, 0, ThreadStart, start, 0, &id);
    if (handle == 0) {
        // Saved before the call to free, which may change errno.
        const unsigned code = static_cast<unsigned>(errno);
        free(start);
        ReportThreadCreateFailure(code);
        return CS_INVALID;
    }
    if (detached) {
        // Closing the handle does not stop the thread. The record keeps no trace of it, so
        // CsThreadWait and CsThreadTerminate answer CS_INVALID for a detached thread.
        CloseHandle(reinterpret_cast<HANDLE>(handle));
        thread->handle = nullptr;
        thread->joinable = 0;
        return CS_OK;
    }
    thread->handle = reinterpret_cast<HANDLE>(handle);
    thread->joinable = 1;
    return CS_OK;
}

CsResult CsThreadWait(CsThread* thread, void* window, uint32_t timeoutMs, uint32_t* exitCode) {
    if (thread == nullptr || thread->handle == nullptr || thread->joinable == 0)
        return CS_INVALID;
    HANDLE handle = static_cast<HANDLE>(thread->handle);
    bool abandoned = false;
    const CsResult result = WaitForObject(handle, static_cast<HWND>(window), timeoutMs, kUnnamedThread, &abandoned);
    // A time-out or failure leaves the handle in place, so the caller can wait again. After a
    // success the record is cleared and can start another thread.
    if (result != CS_OK)
        return result;
    DWORD code = 0;
    if (!GetExitCodeThread(handle, &code))
        code = GetLastError();
    CloseHandle(handle);
    thread->handle = nullptr;
    thread->joinable = 0;
    if (exitCode != nullptr)
        *exitCode = code;
    return CS_OK;
}

CsResult CsThreadTerminate(CsThread* thread) {
    if (thread == nullptr || thread->handle == nullptr || thread->joinable == 0)
        return CS_INVALID;
    // This is only a request: the thread has to look at CsThreadStopRequested and return by itself
    // within g_terminateWaitMs.
    thread->stopRequested.store(1);
    if (CsThreadWait(thread, nullptr, g_terminateWaitMs, nullptr) == CS_OK)
        return CS_OK;
    // Killing a thread would leave its locks held for good: give it up instead.
    MsgPrint(LEVEL_ERROR, MSG_INTERNAL, 1, "Failed to terminate thread.");
    CloseHandle(static_cast<HANDLE>(thread->handle));
    thread->handle = nullptr;
    thread->joinable = 0;
    return CS_SYSCALL;
}

void CsSetThreadTerminateWaitForTesting(uint32_t milliseconds) {
    g_terminateWaitMs = milliseconds;
}

bool CsThreadStopRequested(const CsThread* thread) {
    return thread != nullptr && thread->stopRequested.load() != 0;
}

CsResult CsThreadSetPriority(CsThread* thread, uint32_t percentage) {
    (void)thread;   // always the calling thread
    if (percentage > 100)
        return CS_INVALID;
    int priority;
    // Each upper bound belongs to the lower step: 25 is below normal, 26 to 50 normal, 51 to 75
    // above normal, and from 76 the top step applies, which is one notch lower in a real-time
    // process.
    if (percentage == 0)
        priority = THREAD_PRIORITY_LOWEST;
    else if (percentage <= 25)
        priority = THREAD_PRIORITY_BELOW_NORMAL;
    else if (percentage <= 50)
        priority = THREAD_PRIORITY_NORMAL;
    else if (percentage <= 75)
        priority = THREAD_PRIORITY_ABOVE_NORMAL;
    else
        priority = GetPriorityClass(GetCurrentProcess()) == REALTIME_PRIORITY_CLASS ? THREAD_PRIORITY_HIGHEST
                                                                                     : THREAD_PRIORITY_TIME_CRITICAL;
    return SetThreadPriority(GetCurrentThread(), priority) ? CS_OK : CS_INVALID;
}

uint32_t CsGetCurrentThreadId() {
    return GetCurrentThreadId();
}

bool CsThreadIdEqual(uint32_t a, uint32_t b) {
    return a == b;
}

CsResult CsGetModuleFileName(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return CS_TOOSMALL;
    const DWORD length = GetModuleFileNameA(nullptr, buffer, static_cast<DWORD>(size));
    if (length == 0) {
        buffer[0] = 0;
        return CS_SYSCALL;
    }
    // A path that does not fit is cut, and the length returned equals the buffer size: 20
    // characters into 10 bytes give 10. Emptying the buffer keeps a cut path from being used.
    if (length >= size) {
        buffer[0] = 0;
        return CS_TOOSMALL;
    }
    return CS_OK;
}

// ---- times ------------------------------------------------------------------------------

uint64_t CsGetSystemTimeAsFileTime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

void CsGetLocalTime(CsSystemTime* st) {
    if (st == nullptr)
        return;
    SYSTEMTIME local;
    GetLocalTime(&local);
    st->year = local.wYear;
    st->month = local.wMonth;
    st->dayOfWeek = local.wDayOfWeek;
    st->day = local.wDay;
    st->hour = local.wHour;
    st->minute = local.wMinute;
    st->second = local.wSecond;
    st->milliseconds = local.wMilliseconds;
}

int32_t CsGetLocalOffsetMinutes(uint64_t fileTime) {
    FILETIME utcFile;
    utcFile.dwLowDateTime = static_cast<DWORD>(fileTime);
    utcFile.dwHighDateTime = static_cast<DWORD>(fileTime >> 32);
    SYSTEMTIME utc;
    SYSTEMTIME local;
    FILETIME localFile;
    // The time is turned into local calendar fields and back into a file time, so that the two can
    // be subtracted. If any step fails the answer is 0, which cannot be told from UTC.
    if (!FileTimeToSystemTime(&utcFile, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
        !SystemTimeToFileTime(&local, &localFile))
        return 0;
    const uint64_t localTime = static_cast<uint64_t>(localFile.dwHighDateTime) << 32 | localFile.dwLowDateTime;
    const int64_t difference = static_cast<int64_t>(localTime) - static_cast<int64_t>(fileTime);
    return static_cast<int32_t>(difference / 600000000LL);
}

uint64_t CsGetTickCount64() {
    return GetTickCount64();
}

// ---- texts, temporary names -------------------------------------------------------------

void CsStrUpperW(char16_t* text) {
    if (text == nullptr)
        return;
    if ((g_csVersionFlags & 0xFFu) != 0 && (g_csVersionFlags & 0xFF00u) == 0) {
        // The 9x family has no wide upper-casing of its own.
        for (char16_t* p = text; *p != 0; ++p)
            *p = static_cast<char16_t>(towupper(*p));
        return;
    }
    CharUpperW(reinterpret_cast<LPWSTR>(text));
}

CsResult CsGetTempPath(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return CS_TOOSMALL;
    const DWORD length = GetTempPathA(static_cast<DWORD>(size), buffer);
    if (length == 0) {
        buffer[0] = 0;
        return CS_SYSCALL;
    }
    // GetTempPathA reports the size it needs, terminator included, when the buffer is too small:
    // 20 characters into 10 bytes give 21. A path that fits gives its length without the
    // terminator, which is below size.
    if (length >= size) {
        buffer[0] = 0;
        return CS_TOOSMALL;
    }
    return CS_OK;
}

CsResult CsGetTempFileName(const char* directory, const char* prefix, char* buffer, size_t size) {
    if (buffer != nullptr && size > 0)
        buffer[0] = 0;
    if (directory == nullptr)
        return CS_INVALID;
    // Checked before the system call, because that creates a file. A directory of 20 characters
    // needs a buffer of at least 33 bytes.
    if (buffer == nullptr || strlen(directory) + 13 > size)
        return CS_TOOSMALL;
    char name[MAX_PATH + 16];
    // With 0 as the unique number the system picks a free name and creates an empty file under it,
    // so after a success the caller has a file to delete.
    if (GetTempFileNameA(directory, prefix != nullptr ? prefix : "", 0, name) == 0)
        return CS_SYSCALL;
    const size_t length = strlen(name);
    if (length >= size) {
        // The file exists by now; without this it would stay behind and the caller would not know
        // its name.
        DeleteFileA(name);
        return CS_TOOSMALL;
    }
    memcpy(buffer, name, length + 1);
    return CS_OK;
}

// ---- window messages --------------------------------------------------------------------

int CsPumpMessage(void* dialogWindow) {
    if (dialogWindow == nullptr)
        return 0;
    return DispatchOneMessage(static_cast<HWND>(dialogWindow)) ? 1 : 0;
}

void PumpMessages(void* window, uint32_t count) {
    // Ends early once the queue is empty; the count keeps a steady flow of messages from holding
    // the caller.
    for (uint32_t i = 0; i < count; ++i) {
        if (CsPumpMessage(window) == 0)
            break;
    }
}

bool CsIsWindowOfThisProcess(void* window) {
    // Stays 0 when the window handle is invalid, so such a window counts as foreign.
    DWORD process = 0;
    GetWindowThreadProcessId(static_cast<HWND>(window), &process);
    return process != 0 && process == GetCurrentProcessId();
}

bool IsHandleValid(void* handle) {
    using GetHandleInformationFn = BOOL(WINAPI*)(HANDLE, LPDWORD);
    // Looked up on the first call and kept. Where the function is missing, every handle is
    // reported as invalid.
    static const auto getHandleInformation = LookUp<GetHandleInformationFn>("KERNEL32", "GetHandleInformation");
    if (getHandleInformation == nullptr)
        return false;
    DWORD flags = 0;
    return getHandleInformation(static_cast<HANDLE>(handle), &flags) != FALSE;
}

// ---- virtual memory -----------------------------------------------------------------------

void* CsVirtualAlloc(size_t size) {
    if (size == 0)
        return nullptr;
    return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void CsVirtualFree(void* block, size_t size) {
    (void)size;
    // MEM_RELEASE needs size 0 and the exact address that CsVirtualAlloc returned; it gives back
    // the whole block, so the caller's size is not needed.
    if (block != nullptr)
        VirtualFree(block, 0, MEM_RELEASE);
}
