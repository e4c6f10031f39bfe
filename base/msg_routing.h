// Message and status routing between the message library and the application's
// callbacks, the log file "QNAPI32.LOG" and the logging settings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qnapi32.h"

// Reads the logging settings once per process (call under the call lock).
void LoadLogSettings();
bool DebugMessagesOn();
// Whether new log entries are written in UTF-8 (else in the ANSI code page).
bool LogInUtf8();
// One setting: the DWORD of the settings store, else the integer of the ini
// file's section named like the subkey, else the default; a value that was not
// in the store is written back into it.
uint32_t ReadSetting(const char* iniFile, const char* subkey, const char* name, uint32_t defaultValue);

// Appends one entry with the header of the level to the log file (call under the
// call lock). The text is in the log's encoding.
void WriteLogFile(uint32_t level, const char* text);

// The lines of a message as one text: line feeds become CR LF, the output is cut
// to fit and always terminated. Sizes count characters.
void JoinMessageLines(const mxMessage* message, char* buffer, size_t size);
void JoinMessageLinesW(const mxMessageW* message, char16_t* buffer, size_t size);

// The library's two message routines: each logs the message when the application
// has no callback of its kind or debug messages are on, then hands it to that
// callback with the context value of the calling thread's newest call (0 when
// the thread has none). Both return 1.
int MessageCallback(const mxMessage* message);
int MessageCallbackW(const mxMessageW* message);

// Registers the library's message routine with the message library: the wide one
// when a wide callback is set, or none is set and the log is in UTF-8; else the
// ANSI one (call under the call lock).
void RegisterMessageRoutine();
void UnregisterMessageRoutines();

// The application's callbacks (call under the call lock).
MXSTATCBFUNC GetAppStatusCallback();
void SetAppMessageCallback(MXMSGCBFUNC callback);
void SetAppMessageCallbackW(MXMSGCBFUNCW callback);
void SetAppStatusCallback(MXSTATCBFUNC callback);

// The status routine registered per thread while a call with a status callback
// runs: turns progress events into status records for the application.
uint32_t StatusRoutine(const struct MsgStatusEvent* event);

// Forgets the callbacks and settings (shut-down, and tests); the next call reads
// the settings again.
void ResetMessageRouting();

// Tests: write the log to another file, and show another executable in the
// header (null restores the module's own).
void SetLogFilePathForTesting(const char* path);
void SetExecutablePathForTesting(const char* path);
// The log file in use.
const char* LogFilePath();
