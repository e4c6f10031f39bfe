// What the two system files of the wrappers share with the target-neutral one.
#pragma once

#include <cstdint>

#include "base/cs.h"

// The version flag word, set once by CsInit.
extern uint32_t g_csVersionFlags;

// The checks every CsMutexCreate starts with, and the record's name: 0 when the
// system object may be made now, else the result to give.
CsResult CsPrepareMutexRecord(CsMutex* mutex, const char* name, bool shared, bool* created);
