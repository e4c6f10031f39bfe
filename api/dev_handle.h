// MxDevHandle: the record behind a drive or image-device handle (the handle is
// its address), the process-wide count of open handles, and what the volume
// exports need of a drive handle they mount.
//
// A record is registered as a live handle when made and unregistered, zeroed
// and freed when closed, so that a stale handle gives 2 without being read.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/api_frame.h"
#include "base/handles.h"
#include "base/result.h"
#include "device/dev_base.h"
#include "device/dev_mount.h"

// The read options of the disc-reading exports, as their record holds them.
struct DevReadOptions {
    uint32_t length;       // 16
    uint32_t firstFlag;    // 1
    uint32_t secondFlag;   // 1
    uint8_t options[2];    // 0, 0
    uint8_t reserved[2];
};

static_assert(sizeof(DevReadOptions) == 16, "read options are 16 bytes");

struct MxDevHandle {
    HandleRecordHeader header;     // tag, device (a PhysDev or the image recorder), mutex
    uint32_t readNesting;          // open track-reading sessions
    DevReadOptions readOptions;
    // Volumes that have the device mounted: the handle is not closed under them.
    DevMounts mounts{this};

    DevBase* device() const { return static_cast<DevBase*>(header.object); }
};

// Makes a record for a drive of the API drive list (its message name carries
// the drive's address) or, with a null entry, for an image device; counts one
// more open handle. 0 or 6.
[[nodiscard]] ResultCode CreateDevHandle(const mxDevInfo* entry, MxDevHandle** handle);
// Closes the mutex, unregisters, zeroes and frees a record, and counts one
// handle less; the device must already be gone.
void DestroyDevHandle(MxDevHandle* handle);

// The count of open drive, image-device and volume handles. While it is above 0
// the requests that change the drive list refuse with 1.
void CountOpenHandle();
void CountClosedHandle();
uint32_t OpenHandleCount();

// Recording a volume drives the mounted device: the recording export takes the
// drive handle's mutex too (after the volume's, with the same lock record), so
// that drive requests on the handle from other threads (erase, finalise) wait
// until the recording ends and the exit step releases it. 0, 1, 2 or 8.
[[nodiscard]] ResultCode LockMountedDevHandle(void** window, ApiLockRecord* locks, MxDevHandle* handle);

// The API drive list: built once, when a drive request or a new volume first
// needs it (a failure gives its result code, and the next call tries again);
// freed at unloading (and marked not built).
[[nodiscard]] ResultCode BuildApiDevList(void* task);
void FreeApiDevList();
