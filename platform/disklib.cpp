// The hard-drive information library over the system's survey of its disks.
#include "platform/disklib.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Guards the cached drive table, its count and the surveyed flag. The table functions below take
// it first and then work on the cache, which is filled on first use and renewed only by
// GenerateData.
std::mutex g_surveyLock;
DiskDriveEntry g_drives[kDiskMaxDrives];
uint32_t g_driveCount = 0;
bool g_surveyed = false;

// The caller must hold g_surveyLock. A survey that finds no drives also counts as done and is not
// repeated.
void EnsureSurvey() {
    if (!g_surveyed) {
        g_driveCount = SurveyDisks(g_drives);
        g_surveyed = true;
    }
}

uint32_t GenerateData(void*, uint32_t) {
    std::lock_guard<std::mutex> guard(g_surveyLock);
    // Cleared first so that no entries of an earlier, longer survey remain behind the new count.
    memset(g_drives, 0, sizeof g_drives);
    g_driveCount = SurveyDisks(g_drives);
    g_surveyed = true;
    return 0;
}

// To walk an adapter, the caller passes the last device plus one as start. With devices 0, 1 and
// 2, start 1 gives 1, while start 3 gives error 18 and leaves kDiskNoDevice in *device.
uint32_t GetNextDrive(void*, uint32_t start, uint32_t adapter, uint32_t* device, uint32_t) {
    std::lock_guard<std::mutex> guard(g_surveyLock);
    EnsureSurvey();
    *device = kDiskNoDevice;
    for (uint32_t i = 0; i < g_driveCount; ++i) {
        if (g_drives[i].adapter == adapter && g_drives[i].device >= start) {
            *device = g_drives[i].device;
            return 0;
        }
    }
    return 18;   // no more files
}

uint32_t GetDataEx(void*, uint32_t, uint32_t first, uint32_t count, DiskInformation* info, DiskData* data,
                   DiskDriveEntry* table, uint32_t, uint32_t* status) {
    std::lock_guard<std::mutex> guard(g_surveyLock);
    EnsureSurvey();
    uint32_t result = 0;
    if (table != nullptr) {
        const uint32_t limit = count < kDiskMaxDrives ? count : kDiskMaxDrives;
        // Clears all count entries, even beyond kDiskMaxDrives, so the caller's table must really
        // hold that many. With three drives, first 1 and count 4, two entries are filled and two
        // stay zero, without DISK_PRESENT.
        memset(table, 0, sizeof(DiskDriveEntry) * size_t{count});
        for (uint32_t i = 0; first + i < g_driveCount && i < limit; ++i)
            table[i] = g_drives[first + i];
    } else if (info != nullptr && data != nullptr) {
        memset(info, 0, sizeof *info);
        memset(data, 0, sizeof *data);
        info->length = sizeof *info;
        // A drive number past the end is no error: the result is 0 and the missing DISK_PRESENT
        // tells the caller.
        if (first < g_driveCount) {
            const DiskDriveEntry& drive = g_drives[first];
            const uint64_t size = (uint64_t{drive.sizeHigh} << 32) | drive.sizeLow;
            data->flags = DISK_PRESENT | ((drive.kind & DISK_KIND_ROTATIONAL) != 0 ? uint32_t{DISK_ROTATIONAL} : 0u);
            // Tenths of a MiB, kept within the word.
            const uint64_t tenths = size * 10 / (1024 * 1024);
            data->tenthsMiB = tenths > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<uint32_t>(tenths);
        }
    } else {
        result = 87;   // invalid parameter
    }
    if (status != nullptr)
        *status = result;
    return result;
}

void PrepareForUnload(void*) {}

const DiskLibrary kMachine = {GenerateData, GetNextDrive, GetDataEx, PrepareForUnload};
std::atomic<const DiskLibrary*> g_library{&kMachine};

}  // namespace

const DiskLibrary* Disks() {
    return g_library.load();
}

const DiskLibrary* SetDiskLibrary(const DiskLibrary* library) {
    // Swaps in one atomic step and returns the old table, which a test can pass back to restore
    // it.
    return g_library.exchange(library);
}

const DiskLibrary& MachineDiskLibrary() {
    return kMachine;
}
