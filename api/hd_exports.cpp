// The hard-drive exports: the machine's hard drives and measurements of their
// disks, through the hard-drive information library.
#include <cstring>

#include "api/dev_frame.h"
#include "base/api_names.h"
#include "base/object_memory.h"
#include "base/report.h"
#include "platform/disklib.h"
#include "platform/message_ids.h"
#include "platform/msglib.h"
#include "qnapi32.h"

namespace {

constexpr const char* kDiskLibraryName = "QNDISK32.DLL";

// The library for the length of one export; its unload hook runs at the end.
class DiskInfoLib {
public:
    // Disks() may give null, which Load reports; nothing is called on the library before that.
    explicit DiskInfoLib(void* task) : task_(task), library_(Disks()) {}
    // Runs on each return after construction, including those where Load failed, which is why both
    // pointers are tested again.
    ~DiskInfoLib() {
        if (library_ != nullptr && library_->ProfPrepareForUnload != nullptr)
            library_->ProfPrepareForUnload(task_);
    }
    // A copy would run the unload hook a second time for the same task.
    DiskInfoLib(const DiskInfoLib&) = delete;
    DiskInfoLib& operator=(const DiskInfoLib&) = delete;

    // True when the library and all four entry points are there.
    bool Load() {
        if (library_ == nullptr) {
            // The library is linked in: only a test takes it away.
            MsgPrint(LEVEL_ERROR, MSG_LIBRARY_LOAD_FAILED, 1, kDiskLibraryName, 2u);
            return false;
        }
        // All four pointers are tested up front, so the exports call them without tests of their
        // own once Load has returned true.
        if (library_->ProfGenerateData == nullptr || library_->ProfGetNextDrive == nullptr ||
            library_->ProfGetDataEx == nullptr || library_->ProfPrepareForUnload == nullptr) {
            MsgPrint(LEVEL_ERROR, MSG_LIBRARY_NOT_LOADED, 1, kDiskLibraryName);
            // Forgetting an incomplete library keeps the destructor from calling its unload hook.
            library_ = nullptr;
            return false;
        }
        return true;
    }
    // Neither operator tests for null, so they may be used only after Load has returned true.
    const DiskLibrary& operator*() const { return *library_; }
    const DiskLibrary* operator->() const { return library_; }

private:
    void* task_;
    const DiskLibrary* library_;
};

// A timing word as a rate: 5,000,000 divided by it, 0 for 0.
uint32_t RateOf(uint32_t timing) {
    // The division drops the fraction: a timing of 300 gives 16,666.
    return timing == 0 ? 0 : 5000000u / timing;
}

}  // namespace

extern "C" {

MXEXPORT MXBOOL MXAPI MxHdGetNoOfDrives(MXHWND hWnd, uint32_t* pStatus, uint32_t* pCount) {
    return OnApi(hWnd, pStatus, GetApiName(API_MxHdGetNoOfDrives), false, [&](void* task) {
        if (ResIsBadWritePtr(pCount, sizeof *pCount, 0) != 0)
            return ResultCode{kBadPointer};
        DiskInfoLib library(task);
        if (!library.Load())
            return ResultCode{kNotAllowed};
        // Any open handle makes the call end with kBusy before the library generates its data. The
        // library object already exists, so its unload hook still runs on this path.
        if (OpenHandleCount() != 0)
            return ResultCode{kBusy};
        const uint32_t generated = library->ProfGenerateData(task, 0);
        if (generated != 0)
            return MapDosError(generated);
        uint32_t found = 0;
        // The upper bound is included, so 129 adapter numbers are tried, 0 to 128.
        for (uint32_t adapter = 0; adapter <= 128; ++adapter) {
            uint32_t start = 0;
            uint32_t device = 0;
            // An adapter is finished when the search returns nonzero, when it answers
            // kDiskNoDevice, or when start has reached that mark. The failure of one adapter does
            // not end the count; the next one is still tried.
            while (start < kDiskNoDevice && library->ProfGetNextDrive(task, start, adapter, &device, 0) == 0 &&
                   device != kDiskNoDevice) {
                ++found;
                // The next search begins behind the device just found, or the same one would be
                // found forever. With devices 0 and 2 the searches start at 0, 1 and 3, and found
                // grows by 2.
                start = device + 1;
            }
        }
        *pCount += found;
        return ResultCode{kSuccess};
    });
}

MXEXPORT MXBOOL MXAPI MxHdGetDriveInfo(MXHWND hWnd, uint32_t* pStatus, uint32_t Index, mxHardDriveInfo* pInfo) {
    return OnApi(hWnd, pStatus, GetApiName(API_MxHdGetDriveInfo), false, [&](void* task) {
        // With a null pInfo the call still looks the drive up, so its result tells whether Index
        // names a present drive.
        if (pInfo != nullptr) {
            // The record has to pass this check before the clearing below writes to its full size.
            const ResultCode rc = DevCheckRecord(pInfo, true, sizeof *pInfo, "mxHardDriveInfo::StructLength");
            if (rc != kSuccess)
                return rc;
            DevClearRecord(pInfo, sizeof *pInfo);
        }
        if (Index >= kDiskMaxDrives)
            return DevBadValue("Index");
        DiskInfoLib library(task);
        if (!library.Load())
            return ResultCode{kNotAllowed};
        // From here to ObjectFree the code keeps failures in rc and does not return, since an
        // early return would leak the table.
        auto* table = static_cast<DiskDriveEntry*>(ObjectAlloc(sizeof(DiskDriveEntry) * kDiskMaxDrives));
        if (table == nullptr)
            return QN_OUT_OF_MEMORY();
        uint32_t status = 0;
        // Asks for all kDiskMaxDrives entries in one call; the two detail records are passed as
        // null because the table alone is needed.
        const uint32_t failed = library->ProfGetDataEx(task, 0, 0, kDiskMaxDrives, nullptr, nullptr, table, 0, &status);
        ResultCode rc = failed != 0 ? MapDosError(failed) : kSuccess;
        const DiskDriveEntry* found = nullptr;
        // Index counts present drives, not table slots: with slots 0, 2 and 5 present, Index 1
        // gives slot 2. The flag is tested first, so seen does not grow for an empty slot.
        for (uint32_t i = 0, seen = 0; rc == kSuccess && i < kDiskMaxDrives && found == nullptr; ++i) {
            if ((table[i].flags & DISK_PRESENT) != 0 && seen++ == Index)
                found = &table[i];
        }
        if (rc == kSuccess && found == nullptr)
            rc = DevBadValue("Index");
        if (rc == kSuccess && pInfo != nullptr) {
            // found points into the table, so the fields must be copied before the table is freed.
            pInfo->Adapter = found->adapter;
            pInfo->Device = found->device;
            pInfo->Flags = found->flags;
            pInfo->Major = found->major;
            pInfo->Minor = found->minor;
            pInfo->SizeLow = found->sizeLow;
            pInfo->SizeHigh = found->sizeHigh;
            pInfo->Kind = found->kind;
            pInfo->LogicalBlockSize = found->logicalBlock;
            pInfo->PhysicalBlockSize = found->physicalBlock;
        }
        ObjectFree(table);
        return rc;
    });
}

MXEXPORT MXBOOL MXAPI MxHdGetDiskInfo(MXHWND hWnd, uint32_t* pStatus, uint32_t Index, mxHardDiskInfo* pInfo) {
    return OnApi(hWnd, pStatus, GetApiName(API_MxHdGetDiskInfo), false, [&](void* task) {
        if (pInfo != nullptr) {
            const ResultCode rc = DevCheckRecord(pInfo, true, sizeof *pInfo, "mxHardDiskInfo::StructLength");
            if (rc != kSuccess)
                return rc;
            DevClearRecord(pInfo, sizeof *pInfo);
        }
        if (Index >= kDiskMaxDrives)
            return DevBadValue("Index");
        DiskInfoLib library(task);
        if (!library.Load())
            return ResultCode{kNotAllowed};
        // Neither record is cleared here, so they may be read only after the library call has
        // returned 0.
        DiskInformation info;
        DiskData data;
        uint32_t status = 0;
        // Index goes to the library as it is, with a count of one; present drives are not counted
        // here as they are in MxHdGetDriveInfo.
        const uint32_t failed = library->ProfGetDataEx(task, 0, Index, 1, &info, &data, nullptr, 0, &status);
        if (failed != 0)
            return DevMapped(failed);
        if ((data.flags & DISK_PRESENT) == 0)
            return DevBadValue("Index");
        if (pInfo != nullptr) {
            pInfo->Rotational = (data.flags & DISK_ROTATIONAL) != 0 ? 1 : 0;
            pInfo->ReadRate = RateOf(data.readTiming);
            pInfo->WriteRate = RateOf(data.writeTiming);
            // Rounds tenths to the nearest whole: 12,345 gives 1,235. The sum is made in 64 bits
            // so that adding 5 cannot wrap.
            pInfo->CapacityMiB = static_cast<uint32_t>((uint64_t{data.tenthsMiB} + 5) / 10);
            // Weights the two timings one to two, then rounds tenths to whole units: 90 and 150
            // give 390 / 3 = 130, and (130 + 5) / 10 = 13.
            pInfo->AccessTime = static_cast<uint32_t>(((uint64_t{data.seekD} + 2 * uint64_t{data.seekE}) / 3 + 5) / 10);
            pInfo->TransferRate = RateOf(info.accessTiming);
        }
        return ResultCode{kSuccess};
    });
}

}  // extern "C"
