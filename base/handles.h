// Handle records: what stands behind the handles the application holds.
//
// A handle is the address of a record owned by the library, but it is never
// trusted as such: every live record is entered in a process-wide set, and a
// handle is looked up there before a byte of it is read, so that a stale or
// foreign pointer is refused without touching freed memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/cs.h"

enum HandleKind : uint32_t {
    HANDLE_DEV = 0,    // drive and image-device handles
    HANDLE_VOL,
    HANDLE_FILE,
    HANDLE_DIR,
    HANDLE_LIST,
    HANDLE_NAV,
    HANDLE_ACC,
    HANDLE_REC,
    HANDLE_KIND_COUNT,
};

constexpr size_t kHandleTagSize = 16;

// The first fields of drive and volume handle records, on which the call frame relies.
struct HandleRecordHeader {
    char tag[kHandleTagSize];   // the tag text of the kind, zero-padded
    void* object;               // the device object or the volume API object
    CsMutex mutex;              // the handle's own unnamed mutex
    // Calls between the live-handle check and holding the mutex. Closing the
    // handle bars new ones and waits for these to leave before the mutex is
    // closed and the record freed.
    std::atomic<uint32_t> entering;
    std::atomic<uint32_t> closing;
};

// Builds the eight tag texts from the library version ("MxDev  8.0", ...).
void BuildHandleTags();
const char* GetHandleTag(HandleKind kind);
// Writes the kind's tag into a record's tag field.
void WriteHandleTag(char* tagField, HandleKind kind);
// True when the tag field equals the kind's tag up to and including its zero.
bool HandleTagMatches(const char* tagField, HandleKind kind);

// The set of live handle records.
bool RegisterLiveHandle(const void* record, HandleKind kind, size_t size);
void UnregisterLiveHandle(const void* record);
// True when the record is live, of this kind, and its tag is the kind's tag.
bool IsLiveHandle(const void* record, HandleKind kind);
size_t LiveHandleCount(HandleKind kind);
// Counts a call as entering the record when it is live, of this kind and not
// closing; false otherwise. EndHandleEntry ends the count.
bool BeginHandleEntry(HandleRecordHeader* record, HandleKind kind);
void EndHandleEntry(HandleRecordHeader* record);
// Marks the record closing and takes it out of the live set, in one step
// against BeginHandleEntry.
void BarHandleEntry(HandleRecordHeader* record);
void InitLiveHandles();
void ExitLiveHandles();
