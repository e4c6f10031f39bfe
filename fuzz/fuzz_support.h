// What the fuzz targets share: the library started once with its messages
// dropped, and a scratch file private to the fuzzing process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Starts the library (once); messages printed afterwards on any thread go nowhere.
void FuzzStartLibrary();
// Drops the messages of the calling thread.
void FuzzQuietThread();
// A folder private to this process (made at the first call, removed at exit),
// and a path in it.
const std::string& FuzzScratchFolder();
std::string FuzzScratchPath(const char* name);
// Replaces the file's contents by the bytes; false when it cannot.
bool FuzzWriteFile(const std::string& path, const uint8_t* data, size_t size);
