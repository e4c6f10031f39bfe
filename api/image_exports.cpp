// The image device exports: a new image of a chosen medium (MxDevCreateImage)
// or an existing one (MxDevOpenImage), each behind a drive handle whose device
// is the image recorder.
#include <cstring>

#include "api/dev_handle.h"
#include "api/image_exports.h"
#include "api/vol_api.h"
#include "base/api_frame.h"
#include "base/api_names.h"
#include "base/charset.h"
#include "base/owned.h"
#include "base/report.h"
#include "device/virt_dev.h"
#include "platform/msglib.h"
#include "qnapi32.h"

namespace {

// Counts the text without its zero; buffers take kImageNameSize, which is one more.
constexpr size_t kNameLimit = 1024;
static_assert(kImageNameSize == kNameLimit + 1, "a name of the limit and its terminator");
constexpr ResultCode kBadImageName = kImageBadName;

bool HasWildcard(const char* name) {
    return strpbrk(name, "*?") != nullptr;
}

bool HasWildcard(const char16_t* name) {
    for (const char16_t* p = name; *p != 0; ++p) {
        if (*p == u'*' || *p == u'?')
            return true;
    }
    return false;
}

// Used after a device call has failed. A status that maps to success would hide that failure, so
// it becomes 8.
[[nodiscard]] ResultCode Mapped(DevStatus status) {
    const ResultCode result = FsMapError(status);
    return result != kSuccess ? result : 8;
}

void CopyText(char* target, const char* source, size_t size) {
    // With the field cleared and at most size - 1 bytes copied, the result is terminated even when
    // the source is cut.
    memset(target, 0, size);
    const size_t length = strnlen(source, size - 1);
    memcpy(target, source, length);
}

}  // namespace

// Fills the fixed identity first, then derives the read mask from the medium table, the write mask
// from the read mask, and the drive class from the read mask. A change to the table's image
// capacities can therefore change all three.
void FillImageRecorderEntry(DriveDescriptor* entry) {
    memset(entry, 0, sizeof *entry);
    entry->hostAdapter = 255;
    entry->target = 255;
    entry->lun = 255;
    entry->reserved3 = 0;
    CopyText(entry->deviceName, "ImageFile", sizeof entry->deviceName);
    CopyText(entry->vendor, "Tarvo", sizeof entry->vendor);
    CopyText(entry->product, "Image Recorder", sizeof entry->product);
    CopyText(entry->revision, "2.00", sizeof entry->revision);
    uint32_t count = 0;
    const MediumInfo* table = MediumTable(&count);
    uint32_t readMask = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // A medium counts as readable when the table gives it an image capacity.
        if (table[i].imageCapacity != 0)
            readMask |= MediumTypeToBit(table[i].code);
    }
    entry->readMask = readMask;
    // Bits 0, 4, 28 and 30 can be read but not written.
    entry->writeMask = readMask & ~(0x1u | 0x10u | 0x10000000u | 0x40000000u);
    uint8_t driveClass;
    // The tests go from the strongest class down, so their order matters. Any bit of 0xEFEF0 gives
    // 200, whatever else is set; 202 needs a bit of 0xFF00000 and none of the lowest four.
    // Otherwise the low bits decide: a mask of 0x7 gives 66, 0x3 gives 65 and 0x1 gives 64.
    if ((readMask & 0xEFEF0u) != 0) {
        driveClass = 200;
    } else if ((readMask & 0xFu) == 0 && (readMask & 0xFF00000u) != 0) {
        driveClass = 202;
    } else {
        driveClass = 66;
        if ((readMask & 0x4u) == 0) {
            driveClass = 65;
            if ((readMask & 0x2u) == 0)
                driveClass = 64;
        }
    }
    entry->driveClass = driveClass;
}

ResultCode CheckImageNameA(const char* name, char* path) {
    // Leaves an empty path on failure and supplies the terminator that the memcpy below does not
    // copy.
    memset(path, 0, kImageNameSize);
    if (ResIsBadStringPtrOrLen(name, kNameLimit) != 0)
        return kBadPointer;
    if (HasWildcard(name))
        return kBadImageName;
    // Passed on whole: a name the device cannot hold makes no device (6), never a cut name.
    memcpy(path, name, strlen(name));
    return kSuccess;
}

ResultCode CheckImageNameW(const char16_t* name, char* path) {
    memset(path, 0, kImageNameSize);
    if (ResIsBadStringPtrOrLenW(name, kNameLimit) != 0)
        return kBadPointer;
    const char16_t* tested = name;
    if (name[0] == u'\\' && name[1] == u'\\' && name[2] == u'?' && name[3] == u'\\')
        tested = name + 4;
    if (HasWildcard(tested))
        return kBadImageName;
    return WideToHostName(name, path, kNameLimit) == kSuccess ? ResultCode{0} : kBadImageName;
}

// Works in two locked phases with the slow device work between them. The first enters the API,
// checks the options and makes the handle record; the second, on failure, takes the lock again to
// destroy that record. On success the record takes over the device.
MXDEVHANDLE OpenImageDevice(MXHWND hWnd, uint32_t* pStatus, const char* apiName, ResultCode nameCheck,
                            const char* path, const void* options, bool create) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, apiName);
    const bool named = nameCheck == kSuccess;
    // The caller's own checks come first, so a bad caller is reported before a bad name; nameCheck
    // is looked at only when entering has succeeded.
    ResultCode rc = ApiEnter(&hWnd, &pStatus, &locks, nullptr, false, nullptr, false, named);
    if (rc == kSuccess && !named)
        rc = nameCheck;
    uint8_t checked[kImageOptionsSize] = {};
    if (rc == kSuccess) {
        if (create && options == nullptr) {
            ReportBadValue("mxImageOptions *");
            rc = kBadParameter;
        } else if (!create && options != nullptr) {
            ReportBadValue("mxImageOptions *");
            rc = kBadParameter;
        } else if (create) {
            rc = CheckImageOptions(options, checked);
        }
    }
    // Stays null until a handle record exists; the failure path relies on that to know whether
    // there is one to destroy.
    MxDevHandle* record = nullptr;
    if (rc == kSuccess)
        rc = CreateDevHandle(nullptr, &record);
    // Opening or creating the image may take long: other global requests need not wait.
    ApiExit(nullptr, kSuccess, &locks);

    Owned<VirtDev> device;
    if (rc == kSuccess) {
        DriveDescriptor entry;
        FillImageRecorderEntry(&entry);
        device.Reset(New<VirtDev>(hWnd, path, &entry));
        // A device without its descriptor is treated like a failed allocation.
        if (!device || device->descriptor == nullptr)
            rc = QN_OUT_OF_MEMORY();
    }
    if (rc == kSuccess) {
        DevStatus status = 0;
        if (create) {
            mxImageOptions copy;
            // The checked options are a plain byte array, so they are copied into a typed record
            // and not read through a cast pointer.
            memcpy(&copy, checked, sizeof copy);
            // CheckImageOptions has already accepted this medium through the same conversion.
            const DriveMediumType medium = ApiMediumToDriveMedium(copy.MediumType);
            if (!device->MakeFile(hWnd, medium, copy.BlockSize, copy.Capacity, &status))
                rc = Mapped(status);
        } else {
            device->stale = 1;
            // An open that reports success but leaves no configuration counts as a failure, and
            // Mapped makes sure it gets a nonzero code.
            if (!device->Open(hWnd, &status) || device->config == nullptr)
                rc = Mapped(status);
        }
    }
    if (rc == kSuccess) {
        // Ownership moves to the record here; without the Release the device would be deleted at
        // the end of this function while the handle still points to it.
        record->header.object = device.Release();
        ApiExit(pStatus, kSuccess, &locks);
        return reinterpret_cast<MXDEVHANDLE>(record);
    }
    // On this path the record was never given the device, so the device is dropped separately,
    // before the lock is taken.
    device.Reset();
    if (record != nullptr) {
        // The count of open handles is global state.
        (void)LockApiMutex(hWnd, &locks.apiMutexHeld);
        DestroyDevHandle(record);
    }
    ApiExit(pStatus, rc, &locks);
    return nullptr;
}

extern "C" {

MXEXPORT MXDEVHANDLE MXAPI MxDevCreateImage(MXHWND hWnd, uint32_t* pStatus, const char* FileName,
                                            const mxImageOptions* pOptions) {
    // The name is checked before the API is entered, and the result is passed along so that
    // OpenImageDevice can report it in its proper order.
    char path[kImageNameSize];
    const ResultCode check = CheckImageNameA(FileName, path);
    return OpenImageDevice(hWnd, pStatus, GetApiName(API_MxDevCreateImage), check, path, pOptions, true);
}

MXEXPORT MXDEVHANDLE MXAPI MxDevCreateImageW(MXHWND hWnd, uint32_t* pStatus, const MXWCHAR* FileName,
                                             const mxImageOptions* pOptions) {
    char path[kImageNameSize];
    const ResultCode check = CheckImageNameW(reinterpret_cast<const char16_t*>(FileName), path);
    return OpenImageDevice(hWnd, pStatus, GetApiNameW(API_MxDevCreateImage), check, path, pOptions, true);
}

MXEXPORT MXDEVHANDLE MXAPI MxDevOpenImage(MXHWND hWnd, uint32_t* pStatus, const char* FileName) {
    char path[kImageNameSize];
    const ResultCode check = CheckImageNameA(FileName, path);
    return OpenImageDevice(hWnd, pStatus, GetApiName(API_MxDevOpenImage), check, path, nullptr, false);
}

MXEXPORT MXDEVHANDLE MXAPI MxDevOpenImageW(MXHWND hWnd, uint32_t* pStatus, const MXWCHAR* FileName) {
    char path[kImageNameSize];
    const ResultCode check = CheckImageNameW(reinterpret_cast<const char16_t*>(FileName), path);
    return OpenImageDevice(hWnd, pStatus, GetApiNameW(API_MxDevOpenImage), check, path, nullptr, false);
}

}  // extern "C"
