// What the message library needs from the system: memory probes that fail
// instead of faulting, and dispatching the thread's window messages.
// msglib_posix.cpp and msglib_win32.cpp implement it.
#pragma once

#include <cstddef>

// True when every byte of the range can be read (written; executed).
bool MsgOsCanRead(const void* pointer, size_t size);
bool MsgOsCanWrite(void* pointer, size_t size);
bool MsgOsCanExecute(const void* pointer);
// Copies the range without faulting; false when part of it cannot be read.
bool MsgOsCopy(void* target, const void* source, size_t size);
size_t MsgOsPageSize();
// Dispatches the calling thread's pending window messages (nothing where
// there are no windows).
void MsgOsDispatchMessages();
