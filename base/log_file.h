// The log file "QNAPI32.LOG": the header of an entry, and appending an entry.
//
// Every entry goes out in one write to a file opened for appending, so that the
// entries of several processes interleave whole and none overwrites another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cs.h"

// The header line of an entry: "##INFO: ('name', Thread 12, Time 2026/01/05
// 09:04:03:007)\r\n". The executable path is cut to its file name, which is cut
// to 30 characters and "..." when longer than 32. Gives the length written
// (the buffer is always terminated).
size_t FormatLogHeader(char* buffer, size_t size, uint32_t level, const char* executablePath, uint32_t thread,
                       const CsSystemTime& time);

// The executable's file name as the header shows it: the part after the last
// backslash, slash or colon, cut as above.
void LogExecutableName(const char* executablePath, char* buffer, size_t size);

// Appends the entry to the file, creating it when missing; with `mark` given, a
// file that is still empty first gets those bytes (the same single write).
// False when the file cannot be opened or written.
bool LogFileAppend(const char* path, const char* mark, const char* entry, size_t size);
