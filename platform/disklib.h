// The hard-drive information library: the machine's hard drives, each with its
// adapter and device numbers, its size and kind, and measurements of its disk.
// The project's own, linked into the library (never loaded by name): on Linux
// it reads sysfs and the block devices' sizes, on Windows the disk control
// codes of the physical drives.
//
// The exports reach it through one table of functions, so that tests can
// install another (or none, for a machine without it).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kDiskMaxDrives = 128;
constexpr uint32_t kDiskNoDevice = 255;   // the device byte ProfGetNextDrive ends with

// Flags of a drive entry and of a disk's data.
enum : uint32_t {
    DISK_PRESENT = 0x1000,      // the entry describes a drive
    DISK_ROTATIONAL = 0x8000,   // data flags: the disk spins
};

// Kind bits of a drive entry.
enum : uint32_t {
    DISK_KIND_ROTATIONAL = 0x1,
    DISK_KIND_REMOVABLE = 0x2,
};

// One drive of the drive table (124 bytes).
struct DiskDriveEntry {
    uint32_t adapter;
    uint32_t device;
    uint32_t flags;           // DISK_PRESENT
    uint32_t major;           // the system's device number, 0 where there is none
    uint32_t minor;
    uint32_t sizeLow;         // bytes
    uint32_t sizeHigh;
    uint32_t kind;            // DISK_KIND_*
    uint32_t logicalBlock;
    uint32_t physicalBlock;
    char name[32];            // the system's name of the drive
    char model[52];
};

// The information record of one disk (48 bytes).
struct DiskInformation {
    uint32_t length;          // 48
    uint32_t accessTiming;    // 0: not timed
    uint32_t reserved[10];
};

// The data record of one disk (236 bytes).
struct DiskData {
    uint32_t flags;           // DISK_PRESENT, DISK_ROTATIONAL
    uint32_t readTiming;      // 0: not timed
    uint32_t writeTiming;
    uint32_t tenthsMiB;       // the size in tenths of a MiB
    uint32_t seekD;           // two seek times, 0: not timed
    uint32_t seekE;
    uint32_t reserved[53];
};

static_assert(sizeof(DiskDriveEntry) == 124, "drive entry is 124 bytes");
static_assert(sizeof(DiskInformation) == 48, "disk information is 48 bytes");
static_assert(sizeof(DiskData) == 236, "disk data is 236 bytes");

struct DiskLibrary {
    // Takes a fresh survey of the drives; 0 or a file-library error number.
    uint32_t (*ProfGenerateData)(void* task, uint32_t reserved);
    // The first drive on `adapter` whose device byte is `start` or more: 0 and
    // its device byte, else nonzero (device kDiskNoDevice).
    uint32_t (*ProfGetNextDrive)(void* task, uint32_t start, uint32_t adapter, uint32_t* device, uint32_t reserved);
    // With a table: `count` drive entries from drive `first` into it. With
    // information and data records: those of drive `first`. 0 or an error
    // number, also into *status.
    uint32_t (*ProfGetDataEx)(void* task, uint32_t reserved1, uint32_t first, uint32_t count, DiskInformation* info,
                              DiskData* data, DiskDriveEntry* table, uint32_t reserved2, uint32_t* status);
    void (*ProfPrepareForUnload)(void* task);
};

// The library the exports use: the machine's own unless a test installed
// another; null stands for a machine without it.
const DiskLibrary* Disks();
// Tests only: installs a table (null: none) and gives the one it replaces.
const DiskLibrary* SetDiskLibrary(const DiskLibrary* library);
// The machine's own table.
const DiskLibrary& MachineDiskLibrary();

// ---- the system's side (disklib_posix.cpp, disklib_win32.cpp) ------------------------
// Fills up to kDiskMaxDrives entries (adapter 0, device numbers in order) and
// gives their number.
uint32_t SurveyDisks(DiskDriveEntry* entries);
