// The disks of a Windows machine: the physical drives that open, with their
// size and media kind from the disk control codes.
#include <windows.h>
#include <winioctl.h>

#include <cstdio>
#include <cstring>

#include "platform/disklib.h"

// Probes the drive numbers 0 to 127 by opening each physical drive and asking for its geometry,
// and fills one entry for each that answers both. Entries are packed without gaps, and the number
// of entries is returned. The caller's array must have room for kDiskMaxDrives of them.
uint32_t SurveyDisks(DiskDriveEntry* entries) {
    uint32_t count = 0;
    for (uint32_t n = 0; n < kDiskMaxDrives && count < kDiskMaxDrives; ++n) {
        char name[32];
        snprintf(name, sizeof name, "\\\\.\\PhysicalDrive%u", n);
        HANDLE drive = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
        // Numbers can have gaps, so a drive that does not open is skipped and the search goes on.
        if (drive == INVALID_HANDLE_VALUE)
            continue;
        DISK_GEOMETRY_EX geometry;
        DWORD returned = 0;
        memset(&geometry, 0, sizeof geometry);
        const BOOL known = DeviceIoControl(drive, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry,
                                           sizeof geometry, &returned, nullptr);
        // Closed before the result is tested, so that skipping the drive leaks no handle.
        CloseHandle(drive);
        if (!known)
            continue;
        DiskDriveEntry& entry = entries[count];
        memset(&entry, 0, sizeof entry);
        // Device numbers stay dense while minor keeps the system's number: if only drives 0 and 2
        // answer, their devices are 0 and 1 and their minors 0 and 2.
        entry.device = count;
        entry.flags = DISK_PRESENT;
        entry.minor = n;
        const uint64_t size = static_cast<uint64_t>(geometry.DiskSize.QuadPart);
        entry.sizeLow = static_cast<uint32_t>(size);
        entry.sizeHigh = static_cast<uint32_t>(size >> 32);
        if (geometry.Geometry.MediaType == RemovableMedia)
            entry.kind |= DISK_KIND_REMOVABLE;
        entry.logicalBlock = geometry.Geometry.BytesPerSector;
        entry.physicalBlock = geometry.Geometry.BytesPerSector;
        snprintf(entry.name, sizeof entry.name, "PhysicalDrive%u", n);
        ++count;
    }
    return count;
}
