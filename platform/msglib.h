// The message library: message texts by id, printing through a registered
// message routine (process-wide or per thread), per-thread status routines fed
// by progress bars with cancelling, and probes of caller memory.
//
// The library never formats a message of its own for the application: it prints
// a level, an id and the id's arguments, and this layer turns them into lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qnapi32.h"

// Message routines receive the built record and return 1.
using MsgRoutine = int (*)(const mxMessage* message);
using MsgRoutineW = int (*)(const mxMessageW* message);

// Event codes of a progress bar, passed to the thread's status routine.
enum : uint32_t {
    MSG_EVENT_BEGIN = 0,     // the bar was created
    MSG_EVENT_END = 1,       // the bar was destroyed
    MSG_EVENT_TEXT1 = 4,
    MSG_EVENT_TEXT2 = 5,
    MSG_EVENT_RANGE = 6,
    MSG_EVENT_SETPOS = 7,
    MSG_EVENT_ADDPOS = 8,
};

struct MsgStatusEvent {
    uint32_t code;           // MSG_EVENT_*
    uint32_t word;           // unused, 0
    uint32_t total;          // the bar's range
    uint32_t position;       // the bar's position
    char text[64];           // for the text events
    uint32_t barKind;        // the kind the bar was created with
};

// Nonzero result: the user cancelled the bar.
using MsgStatusRoutine = uint32_t (*)(const MsgStatusEvent* event);

// ---- printing ---------------------------------------------------------------
// The arguments follow the id's text: %s takes const char* (8-bit texts) in
// MsgPrint and const char16_t* in MsgPrintW; numbers are unsigned int.
// The message goes to the calling thread's routine, else the process-wide one.
void MsgPrint(uint32_t level, uint32_t id, uint32_t word, ...);
void MsgPrintW(uint32_t level, uint32_t id, uint32_t word, ...);

// The formatter the message texts go through: conversions s, u, d, x, X, c and
// %, flags - + space # 0, width and precision (digits or *). Writes at most
// size-1 units and a terminator; gives the length of the whole result. %s takes
// const char* in MsgFormat and const char16_t* in MsgFormatW.
size_t MsgFormat(char* buffer, size_t size, const char* format, ...);
size_t MsgFormatW(char16_t* buffer, size_t size, const char* format, ...);

// The message that the calling thread's routine is receiving (valid inside a
// message routine; 0 and null elsewhere). The record carries no id, so routines
// that need it ask here.
uint32_t MsgLastId();
// When that message was printed wide: its wide record, also while an 8-bit
// routine receives its ANSI conversion; null for messages printed 8-bit.
const mxMessageW* MsgLastWideMessage();

// Process-wide routine: registering one kind removes the other; (null, null)
// removes it. Nonzero when registered.
int MsgRegisterMsgCbFunc(MsgRoutine routine, const char* caption);
int MsgRegisterMsgCbFuncW(MsgRoutineW routine, const char16_t* caption);
// The calling thread's own routine (8-bit records); null removes it.
int MsgRegisterThreadCbFunc(MsgRoutine routine, const char* caption);
// The calling thread's status routine; null removes it.
void MsgRegisterThreadStatFunc(MsgStatusRoutine routine);

// The text of an id (its format, unfilled); gives the length copied.
size_t MsgLoad(uint32_t id, char* buffer, size_t size);
size_t MsgLoadW(uint32_t id, char16_t* buffer, size_t size);
// A text shortened to fit a bar line ("..." in the middle when too long).
void MsgTruncate(const char* text, char* buffer, size_t size);

// ---- progress bars ------------------------------------------------------------
struct MsgBar;

MsgBar* MsgBarCreateEx(void* parentWindow, uint32_t barKind);   // null on failure
void MsgBarSetText1(MsgBar* bar, const char* text);
void MsgBarSetText2(MsgBar* bar, const char* text);
void MsgBarSetRange(MsgBar* bar, uint32_t total);
void MsgBarEnableCancelling(MsgBar* bar, int enable);
void MsgBarSetPos(MsgBar* bar, uint32_t position);   // 0xFFFFFFFF: full
void MsgBarAddPos(MsgBar* bar, uint32_t step);
void MsgBarPeekAndDispatch(MsgBar* bar);
int MsgBarHasBeenCancelled(MsgBar* bar);
void* MsgBarGetHandle(MsgBar* bar);                  // the bar's window, null: none
void MsgBarDestroy(MsgBar* bar);

// ---- probes: nonzero when the memory cannot be used ----------------------------
int ResIsBadReadPtr(const void* pointer, size_t size);
int ResIsBadWritePtr(void* pointer, size_t size, int flag);
int ResIsBadCodePtr(const void* pointer);
int ResIsBadStringPtrOrLen(const char* text, size_t maxLength);
int ResIsBadStringPtrOrLenW(const char16_t* text, size_t maxLength);
// The record's leading 32-bit StructLength must be readable (writable) over the
// probe size, then the whole record over StructLength.
int ResIsBadStructLenReadPtr(const void* record, size_t probeSize);
int ResIsBadStructLenWritePtr(void* record, size_t probeSize);
// Zeroes an output record behind its StructLength field.
void ResClearStructLen(void* record, size_t probeSize);
