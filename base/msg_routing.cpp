/*
 * Takes messages and progress events from the message library and hands them to the application's
 * callbacks. Messages without a callback go to the log file, and with debug messages on they go to
 * both. The message paths hold the call lock while they use the shared text buffers and look up
 * the callback and context, then release it before calling out. Progress events are turned into a
 * small state machine kept in the calling thread's call record. LoadLogSettings has to run before
 * the logging choices in g_routing mean anything.
 */
#include "base/msg_routing.h"

#include <cstdio>
#include <cstring>

#include "base/api_frame.h"
#include "base/library.h"
#include "base/log_file.h"
#include "base/settings.h"
#include "platform/baselib.h"
#include "platform/charlib.h"
#include "platform/filelib.h"
#include "platform/msglib.h"

namespace {

constexpr const char* kCaption = "Tarvo Quillon";
constexpr const char16_t* kCaptionW = u"Tarvo Quillon";
constexpr const char* kLoggingSubkey = "Logging";
constexpr const char kUtf8Mark[] = "\xEF\xBB\xBF";

constexpr size_t kTextSize = 4096;      // the 8-bit text buffer, bytes
constexpr size_t kTextSizeW = 1024;     // the wide text buffer, characters
constexpr size_t kHeaderSize = 128;

struct RoutingState {
    MXMSGCBFUNC messageCallback = nullptr;
    MXMSGCBFUNCW messageCallbackW = nullptr;
    MXSTATCBFUNC statusCallback = nullptr;
    // At most one of the two routine flags is true at a time.
    bool ansiRoutineRegistered = false;
    bool wideRoutineRegistered = false;
    bool settingsLoaded = false;
    bool debugMessages = false;
    bool keepLogFile = false;
    bool logInUtf8 = false;
};

RoutingState g_routing;

// Guarded by the call lock, like the routing state.
char g_text[kTextSize];
char16_t g_textW[kTextSizeW];
// Holds the longest entry WriteLogFile can build: up to 127 header bytes, 4096 of text and the
// closing CR LF.
char g_entry[kHeaderSize + kTextSize + 2];
char g_logPathOverride[4096];
char g_executablePath[4096];
bool g_executablePathKnown = false;

const char* ExecutablePath() {
    if (!g_executablePathKnown) {
        if (CsGetModuleFileName(g_executablePath, sizeof g_executablePath) != CS_OK)
            g_executablePath[0] = 0;
        // A failed lookup is remembered as well, as an empty path, and is not tried again.
        g_executablePathKnown = true;
    }
    return g_executablePath;
}

// The context value of the calling thread's newest call, or null.
void* ContextOfThisThread() {
    ApiCallContext* call = FindCallOfThisThread();
    return call != nullptr ? call->contextValue : nullptr;
}

// A high surrogate cut off from its partner at the end of a joined text would
// make the whole text unconvertible: drop it.
void DropCutSurrogate(char16_t* text) {
    size_t length = 0;
    while (text[length] != 0)
        ++length;
    if (length != 0 && IsUtf16HighSurrogate(text[length - 1]) != 0)
        text[length - 1] = 0;
}

// Joins an 8-bit message into the text buffer and converts it to the log's
// encoding in place; a text that does not convert is logged as it stands.
void LogMessage(const mxMessage* message) {
    JoinMessageLines(message, g_text, sizeof g_text);
    if (g_routing.logInUtf8 && CharAnsiIsUtf8() == 0) {
        ConvertMbToUtf16(g_text, g_textW, kTextSizeW);
        DropCutSurrogate(g_textW);
        // An empty wide text from a non-empty message is taken as a failed conversion, and g_text
        // is then left as it was.
        if (g_textW[0] != 0 || g_text[0] == 0) {
            char converted[kTextSize];
            ConvertUtf16ToUtf8(g_textW, -1, converted, sizeof converted, 0);
            memcpy(g_text, converted, sizeof g_text);
        }
    }
    WriteLogFile(message->Level, g_text);
}

void LogMessageW(const mxMessageW* message) {
    JoinMessageLinesW(message, g_textW, kTextSizeW);
    DropCutSurrogate(g_textW);
    // A UTF-16 unit needs at most three bytes in UTF-8, so the 1023 units that fit here take at
    // most 3069 of the 4096 bytes.
    if (g_routing.logInUtf8)
        ConvertUtf16ToUtf8(g_textW, -1, g_text, sizeof g_text, 0);
    else
        ConvertUtf16ToMb(g_textW, g_text, sizeof g_text);
    WriteLogFile(message->Level, g_text);
}

// Zero stands for a bar that is not reported to the application.
uint32_t StatusKindOfBar(uint32_t barKind) {
    switch (barKind) {
    case 6: return 1;
    case 10: return 2;
    case 8: return 3;
    case 2: return 4;
    case 9: return 5;
    case 7: return 6;
    case 5: return 7;
    default: return 0;
    }
}

template <typename Char, typename Message>
void JoinLines(const Message* message, Char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return;
    size_t used = 0;
    const size_t limit = size - 1;   // the last place is the terminator's
    if (message != nullptr && message->Lines != nullptr) {
        // Nothing is put between the lines, so breaks come only from the '\n' characters in the
        // texts themselves.
        for (int32_t i = 0; i < message->LineCount && used < limit; ++i) {
            const auto* text = reinterpret_cast<const Char*>(message->Lines[i].Text);
            if (text == nullptr)
                continue;
            for (; *text != 0 && used < limit; ++text) {
                // Each '\n' grows to CR LF. With size 4 the limit is 3, and "ab\n" finds one place
                // left after "ab", so the 'b' gives way and the result is "a\r\n".
                if (*text != Char('\n')) {
                    buffer[used++] = *text;
                } else if (used + 2 <= limit) {
                    buffer[used++] = Char('\r');
                    buffer[used++] = Char('\n');
                } else {
                    // One place left: the line still ends in CR LF.
                    if (used != 0)
                        buffer[used - 1] = Char('\r');
                    buffer[used++] = Char('\n');
                }
            }
        }
    }
    buffer[used] = 0;
}

}  // namespace

void LoadLogSettings() {
    if (g_routing.settingsLoaded)
        return;
    // Set before the work, so later calls return at once until ResetMessageRouting clears it.
    g_routing.settingsLoaded = true;
    SettingsCreateKey(kLoggingSubkey);
    const char* ini = TrvGetIniOfTask(nullptr, nullptr);
    g_routing.debugMessages = ReadSetting(ini, kLoggingSubkey, "DisplayDebugMessages", 0) != 0;
    g_routing.keepLogFile = ReadSetting(ini, kLoggingSubkey, "KeepLogFile", 0) != 0;
    g_routing.logInUtf8 = ReadSetting(ini, kLoggingSubkey, "LogFileInUtf8", 0) != 0;
    if (!g_routing.keepLogFile) {
        // When the log is not to be kept, whatever an earlier run left is deleted here, once per
        // load.
        DosDeleteFile(LogFilePath());
        return;
    }
    // A kept log goes on in the encoding it began with.
    DosFile* file = nullptr;
    if (DosOpenFile(&file, LogFilePath(), DOS_MODE_READ) != 0)
        return;
    // One byte more than is read, so the zeroed array stays terminated.
    char head[17] = {};
    uint32_t count = 0;
    DosReadFile(file, head, 16, &count);
    DosCloseFile(file);
    // The file's own start overrides the LogFileInUtf8 setting, so that one file does not mix two
    // encodings.
    g_routing.logInUtf8 = IsUtf8BOM(head) != 0;
}

bool DebugMessagesOn() {
    return g_routing.debugMessages;
}

bool LogInUtf8() {
    return g_routing.logInUtf8;
}

// Looks in the settings store first, then in the INI file, then takes the default. The outcome is
// written to the store, so once that write has succeeded a later change in the INI file has no
// effect.
uint32_t ReadSetting(const char* iniFile, const char* subkey, const char* name, uint32_t defaultValue) {
    uint32_t value = 0;
    if (SettingsReadDword(subkey, name, &value))
        return value;
    value = iniFile != nullptr ? TrvGetPrivateProfileInt(subkey, name, defaultValue, iniFile) : defaultValue;
    SettingsWriteDword(subkey, name, value);
    return value;
}

void WriteLogFile(uint32_t level, const char* text) {
    CsSystemTime now{};
    CsGetLocalTime(&now);
    size_t used = FormatLogHeader(g_entry, kHeaderSize, level, ExecutablePath(), CsGetCurrentThreadId(), now);
    if (g_routing.logInUtf8 && CharAnsiIsUtf8() == 0) {
        // Only the executable's name can be other than ASCII.
        char16_t wide[kHeaderSize];
        char converted[kHeaderSize * 3];
        // Both conversions must succeed, or the header stays as it was formatted.
        if (ConvertMbToUtf16(g_entry, wide, kHeaderSize) != 0 &&
            ConvertUtf16ToUtf8(wide, -1, converted, sizeof converted, 0) != 0) {
            // Conversion can lengthen the header, so it is held to 127 bytes to keep the room
            // reckoned for it in g_entry.
            used = strlen(converted) < kHeaderSize ? strlen(converted) : kHeaderSize - 1;
            memcpy(g_entry, converted, used);
        }
    }
    size_t length = text != nullptr ? strnlen(text, kTextSize) : 0;
    memcpy(g_entry + used, text, length);
    used += length;
    // The entry carries no terminating zero, and its length goes to LogFileAppend in used.
    g_entry[used++] = '\r';
    g_entry[used++] = '\n';
    LogFileAppend(LogFilePath(), g_routing.logInUtf8 ? kUtf8Mark : nullptr, g_entry, used);
}

void JoinMessageLines(const mxMessage* message, char* buffer, size_t size) {
    JoinLines<char>(message, buffer, size);
}

void JoinMessageLinesW(const mxMessageW* message, char16_t* buffer, size_t size) {
    JoinLines<char16_t>(message, buffer, size);
}

int MessageCallback(const mxMessage* message) {
    CsCritSec* lock = GetCallLock();
    CsCritSecEnter(lock);
    // Copied under the lock, so a callback replaced by another thread meanwhile cannot change
    // between the test and the call.
    MXMSGCBFUNC callback = g_routing.messageCallback;
    if (message != nullptr && (callback == nullptr || g_routing.debugMessages))
        LogMessage(message);
    if (callback == nullptr) {
        CsCritSecLeave(lock);
        return 1;
    }
    void* context = ContextOfThisThread();
    // The lock is released before the application's code runs, so a slow callback does not hold up
    // other threads that need it. The context had to be fetched before this.
    CsCritSecLeave(lock);
    callback(context, message);
    return 1;
}

int MessageCallbackW(const mxMessageW* message) {
    CsCritSec* lock = GetCallLock();
    CsCritSecEnter(lock);
    MXMSGCBFUNCW callback = g_routing.messageCallbackW;
    if (message != nullptr && (callback == nullptr || g_routing.debugMessages))
        LogMessageW(message);
    // With no callback set the message has just been logged, and nothing remains to be called.
    if (callback == nullptr) {
        CsCritSecLeave(lock);
        return 1;
    }
    void* context = ContextOfThisThread();
    CsCritSecLeave(lock);
    callback(context, message);
    return 1;
}

void RegisterMessageRoutine() {
    // The wide routine also serves when there is no callback and the log is in UTF-8, since the
    // texts then reach the log without a detour through the 8-bit code page.
    const bool wide = g_routing.messageCallbackW != nullptr ||
                      (g_routing.messageCallback == nullptr && g_routing.logInUtf8);
    if (wide) {
        g_routing.wideRoutineRegistered = MsgRegisterMsgCbFuncW(MessageCallbackW, kCaptionW) != 0;
        g_routing.ansiRoutineRegistered = false;
    } else {
        g_routing.ansiRoutineRegistered = MsgRegisterMsgCbFunc(MessageCallback, kCaption) != 0;
        g_routing.wideRoutineRegistered = false;
    }
}

void UnregisterMessageRoutines() {
    if (g_routing.ansiRoutineRegistered)
        MsgRegisterMsgCbFunc(nullptr, nullptr);
    if (g_routing.wideRoutineRegistered)
        MsgRegisterMsgCbFuncW(nullptr, nullptr);
    g_routing.ansiRoutineRegistered = false;
    g_routing.wideRoutineRegistered = false;
}

MXSTATCBFUNC GetAppStatusCallback() {
    return g_routing.statusCallback;
}

// The old routine is unregistered first, because the choice of the new one depends on which
// callback is set. Setting this callback clears the wide one, even when null is passed, and
// messages then go to the log. With no call active nothing is registered here.
void SetAppMessageCallback(MXMSGCBFUNC callback) {
    UnregisterMessageRoutines();
    g_routing.messageCallback = callback;
    g_routing.messageCallbackW = nullptr;
    if (ActiveCallCountLocked() != 0)
        RegisterMessageRoutine();
}

void SetAppMessageCallbackW(MXMSGCBFUNCW callback) {
    UnregisterMessageRoutines();
    g_routing.messageCallbackW = callback;
    g_routing.messageCallback = nullptr;
    if (ActiveCallCountLocked() != 0)
        RegisterMessageRoutine();
}

void SetAppStatusCallback(MXSTATCBFUNC callback) {
    g_routing.statusCallback = callback;
}

// The result is the cancel flag of the calling thread's call, or 0 when there is no call, no
// callback or no event. The lock covers only the lookup, so the status callback runs outside it.
uint32_t StatusRoutine(const MsgStatusEvent* event) {
    CsCritSec* lock = GetCallLock();
    CsCritSecEnter(lock);
    ApiCallContext* call = FindCallOfThisThread();
    CsCritSecLeave(lock);
    if (call == nullptr || call->statusCallback == nullptr || event == nullptr)
        return 0;

    mxStatus& status = call->status;
    const uint32_t kind = StatusKindOfBar(event->barKind);
    // Reached also when kind is 0, so a bar that is not reported still closes the operation before
    // it.
    if (kind != status.Kind) {
        // Another kind of operation begins: the one still open ends first.
        if (status.Kind != 0 && (status.State == MXSTAT_BEGUN || status.State == MXSTAT_RUNNING)) {
            status.State = MXSTAT_ENDED;
            status.Position = status.Total;
            call->statusCallback(&status);
        }
        memset(&status, 0, sizeof status);
    }
    if (kind == 0)
        return 0;

    switch (event->code) {
    case MSG_EVENT_BEGIN:
        // On a fresh status the state stays MXSTAT_NONE, so the application hears nothing until
        // the first range or position event.
        status.Kind = kind;
        call->cancel = 0;
        break;
    case MSG_EVENT_END:
        // An operation that never had a range or position ends without a report.
        if (status.State != MXSTAT_NONE) {
            status.Position = status.Total;
            status.State = MXSTAT_ENDED;
        }
        break;
    case MSG_EVENT_TEXT1:
        memcpy(status.Text1, event->text, sizeof status.Text1);
        break;
    case MSG_EVENT_TEXT2:
        memcpy(status.Text2, event->text, sizeof status.Text2);
        break;
    case MSG_EVENT_RANGE:
    case MSG_EVENT_SETPOS:
    case MSG_EVENT_ADDPOS:
        status.Total = event->total;
        // Keeps the position within the total: 120 of 100 is reported as 100.
        status.Position = event->position < event->total ? event->position : event->total;
        if (status.State == MXSTAT_NONE)
            status.State = MXSTAT_BEGUN;
        break;
    default:
        return call->cancel;
    }
    // For example, a range of 100 is reported as begun and the state moves to running, position 40
    // is reported as running, and the end is reported as ended at 100, after which the status is
    // zeroed for the next operation.
    if (status.State != MXSTAT_NONE) {
        // A cancel wish holds for later events of the call until MSG_EVENT_BEGIN clears it.
        if (call->statusCallback(&status) != 0)
            call->cancel = 1;
        if (status.State == MXSTAT_BEGUN)
            status.State = MXSTAT_RUNNING;
        else if (status.State == MXSTAT_ENDED)
            memset(&status, 0, sizeof status);
    }
    return call->cancel;
}

void ResetMessageRouting() {
    // Clears the settingsLoaded flag too, so the next start reads the settings anew. The log path
    // override and the cached executable path lie outside this structure and survive.
    g_routing = RoutingState{};
}

void SetLogFilePathForTesting(const char* path) {
    snprintf(g_logPathOverride, sizeof g_logPathOverride, "%s", path != nullptr ? path : "");
}

void SetExecutablePathForTesting(const char* path) {
    if (path == nullptr) {
        // Null drops the set path, and the next ExecutablePath asks the system again.
        g_executablePathKnown = false;
        return;
    }
    snprintf(g_executablePath, sizeof g_executablePath, "%s", path);
    g_executablePathKnown = true;
}

const char* LogFilePath() {
    // Without an override the path comes from the module texts, which InitModuleInfo must have
    // filled.
    return g_logPathOverride[0] != 0 ? g_logPathOverride : GetModuleTexts().logFilePath;
}
