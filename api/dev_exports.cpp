// The drive exports: listing, opening and closing drives, their description,
// speeds, cache and defects, speed and recording mode, erasing, finalising,
// the compatibility check, rescans and control requests.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "api/dev_frame.h"
#include "api/dev_handle.h"
#include "base/api_frame.h"
#include "base/api_names.h"
#include "base/library.h"
#include "base/object_memory.h"
#include "base/owned.h"
#include "base/report.h"
#include "device/dev_list.h"
#include "device/dev_security.h"
#include "device/phys_dev.h"
#include "platform/charlib.h"
#include "platform/msglib.h"
#include "qnapi32.h"

// ---- record sizes -----------------------------------------------------------------
static_assert(sizeof(mxDevInfo) == 48, "mxDevInfo is 48 bytes");
// Applications are built against these offsets, so a field that moves must break the build. The
// gaps are the text sizes: Vendor has 9 bytes (9 to 17), Product 17 (18 to 34) and Revision 5 (35
// to 39), terminators included.
static_assert(offsetof(mxDevInfo, Vendor) == 9 && offsetof(mxDevInfo, Product) == 18, "mxDevInfo layout");
static_assert(offsetof(mxDevInfo, Revision) == 35 && offsetof(mxDevInfo, Present) == 40, "mxDevInfo layout");
static_assert(offsetof(mxDevInfo, Capabilities) == 44, "mxDevInfo layout");
static_assert(sizeof(mxDevInfoW) == 80, "mxDevInfoW is 80 bytes");
// The same texts in 2-byte units: Vendor runs from 10 to 27, Product from 28 to 61 and Revision
// from 62 to 71, which gives 9, 17 and 5 units as in `FillDevInfoW`.
static_assert(offsetof(mxDevInfoW, HostAdapter) == 6 && offsetof(mxDevInfoW, Vendor) == 10, "mxDevInfoW layout");
static_assert(offsetof(mxDevInfoW, Product) == 28 && offsetof(mxDevInfoW, Revision) == 62, "mxDevInfoW layout");
static_assert(offsetof(mxDevInfoW, Present) == 72 && offsetof(mxDevInfoW, Capabilities) == 76, "mxDevInfoW layout");
static_assert(sizeof(mxSpeed) == 20, "mxSpeed is 20 bytes");
// The size is a head of 16 bytes and 16 speeds of 20 bytes: 16 + 320 = 336.
static_assert(sizeof(mxSpeeds) == 336 && offsetof(mxSpeeds, Speeds) == 16, "mxSpeeds is 336 bytes");
static_assert(sizeof(mxCacheInfo) == 16, "mxCacheInfo is 16 bytes");
static_assert(sizeof(mxCacheOptions) == 8, "mxCacheOptions is 8 bytes");
static_assert(sizeof(mxDefectsInfo) == 20, "mxDefectsInfo is 20 bytes");
static_assert(sizeof(mxCheckData) == 8, "mxCheckData is 8 bytes");
static_assert(sizeof(mxCtrlData) == 8, "mxCtrlData is 8 bytes");
static_assert(sizeof(mxSpeedAndModeShort) == 20, "short mxSpeedAndMode is 20 bytes");
#if defined(_WIN32) && !defined(_WIN64)
// These records contain pointers, so their sizes hold for 32-bit Windows and are checked there
// alone.
static_assert(sizeof(mxSpeedAndMode) == 40, "long mxSpeedAndMode is 40 bytes");
static_assert(offsetof(mxSpeedAndMode, Simulate) == 8 && offsetof(mxSpeedAndMode, FormatDisc) == 24,
              "mxSpeedAndMode layout");
static_assert(MXSPEEDANDMODE_LONG_A == 28 && MXSPEEDANDMODE_LONG_B == 32, "mxSpeedAndMode forms");
static_assert(sizeof(mxSecurityInfo) == 16 && offsetof(mxSecurityInfo, pDesc) == 8 &&
                  offsetof(mxSecurityInfo, nDesc) == 12,
              "mxSecurityInfo is 16 bytes");
#endif

namespace {

constexpr uint32_t kDevInfoSize = sizeof(mxDevInfo);
constexpr uint32_t kDevInfoWSize = sizeof(mxDevInfoW);

// ---- process-wide state ---------------------------------------------------------------
std::atomic<uint32_t> g_openHandles{0};

// The API drive list: the drives of the drive list that read or write any
// medium; the count is -1 while it is not built.
mxDevInfo* g_apiDevList = nullptr;
// Zero means that drives were found but none reads or writes a medium; the list pointer is then
// null. Code using the count has to treat -1 and 0 alike as an empty list.
int32_t g_apiDevCount = -1;

// ---- small helpers ------------------------------------------------------------------------
MxDevHandle* RecordOf(MXDEVHANDLE handle) {
    return DevRecordOf(handle);
}

[[nodiscard]] ResultCode Mapped(DevStatus status) {
    return DevMapped(status);
}

[[nodiscard]] ResultCode BadValue(const char* field) {
    return DevBadValue(field);
}

[[nodiscard]] ResultCode CheckRecord(const void* record, bool write, uint32_t size, const char* field) {
    return DevCheckRecord(record, write, size, field);
}

void ClearRecord(void* record, uint32_t size) {
    DevClearRecord(record, size);
}

// Copies at most `size - 1` characters and fills the rest with zeros, so the target is terminated
// and carries no old bytes. With size 5, "ABCDEF" becomes "ABCD" and a zero.
void CopyText(char* target, const char* source, size_t size) {
    size_t length = 0;
    while (length + 1 < size && source[length] != 0)
        ++length;
    memcpy(target, source, length);
    memset(target + length, 0, size - length);
}

// An ANSI text into a wide field of `size` units (mx_mbtwc).
void WidenText(const char* text, MXWCHAR* target, size_t size) {
    // The loop below reads `size` units from this buffer, so `size` must not exceed 80; the
    // largest used here is 64. A larger field would need a larger buffer.
    char16_t wide[80] = {};
    ConvertMbToUtf16(text, wide, size < 80 ? size : 80);
    for (size_t i = 0; i < size; ++i)
        target[i] = static_cast<MXWCHAR>(wide[i]);
    target[size - 1] = 0;
}

void FillModuleInfo(mxModuleInfo* info) {
    const ModuleTexts& texts = GetModuleTexts();
    memset(info, 0, sizeof *info);
    // The whole field is copied, not just its text, so the arrays in `ModuleTexts` must be at
    // least as large as the fields of the record.
    memcpy(info->Notice, texts.notice, sizeof info->Notice);
    memcpy(info->Product, texts.product, sizeof info->Product);
    memcpy(info->Version, texts.version, sizeof info->Version);
}

void FillModuleInfoW(mxModuleInfoW* info) {
    const ModuleTexts& texts = GetModuleTexts();
    memset(info, 0, sizeof *info);
    WidenText(texts.notice, info->Notice, 64);
    WidenText(texts.product, info->Product, 64);
    WidenText(texts.version, info->Version, 32);
}

// The capability bits of the media a drive writes.
uint32_t WriteCapabilities(uint32_t writeMask) {
    static const struct {
        DriveMediumType medium;
        uint32_t bit;
    } kBits[] = {
        {1, MXDEVCAP_WRITES_MT2},    {2, MXDEVCAP_WRITES_MT3},    {11, MXDEVCAP_WRITES_MT5},
        {12, MXDEVCAP_WRITES_MT6},   {13, MXDEVCAP_WRITES_MT12},  {14, MXDEVCAP_WRITES_MT11},
        {15, MXDEVCAP_WRITES_MT13},  {17, MXDEVCAP_WRITES_MT18},  {18, MXDEVCAP_WRITES_MT20},
        {20, MXDEVCAP_WRITES_MT7},   {21, MXDEVCAP_WRITES_MT8},   {30, MXDEVCAP_WRITES_MT10},
        {31, MXDEVCAP_WRITES_MT9},   {41, MXDEVCAP_WRITES_MT31},  {43, MXDEVCAP_WRITES_MT33},
    };
    uint32_t bits = 0;
    for (const auto& row : kBits) {
        // The mask has one bit for each medium type, and a type that has no row in the table adds
        // nothing to the result. A newly supported medium therefore needs a row here before
        // applications can see it.
        if ((writeMask & MediumTypeToBit(row.medium)) != 0)
            bits |= row.bit;
    }
    return bits;
}

// Describes a drive from its descriptor alone, without opening it. The capabilities are those of
// the write mask; what depends on the open drive and its medium is added by `FillOpenDevInfo`.
void FillDevInfo(const DriveDescriptor& drive, mxDevInfo* info) {
    memset(info, 0, sizeof *info);
    info->StructLength = kDevInfoSize;
    info->DevChar = static_cast<char>(drive.reserved3);
    info->HostAdapter = drive.hostAdapter;
    info->Target = drive.target;
    info->Lun = drive.lun;
    info->Reserved = 0;
    CopyText(info->Vendor, drive.vendor, sizeof info->Vendor);
    CopyText(info->Product, drive.product, sizeof info->Product);
    CopyText(info->Revision, drive.revision, sizeof info->Revision);
    info->Present = 1;
    info->Capabilities = WriteCapabilities(drive.writeMask);
}

// Built from the finished ANSI record and not from the drive, so the two forms of an export cannot
// report different things.
void FillDevInfoW(const mxDevInfo& info, mxDevInfoW* wide) {
    memset(wide, 0, sizeof *wide);
    wide->StructLength = kDevInfoWSize;
    // A single character is widened as a text of one character. It takes two units because
    // `WidenText` puts a zero in the last one, which would otherwise erase the character itself.
    const char devChar[2] = {info.DevChar, 0};
    MXWCHAR devCharWide[2] = {};
    WidenText(devChar, devCharWide, 2);
    wide->DevChar = devCharWide[0];
    wide->HostAdapter = info.HostAdapter;
    wide->Target = info.Target;
    wide->Lun = info.Lun;
    wide->Reserved = info.Reserved;
    WidenText(info.Vendor, wide->Vendor, 9);
    WidenText(info.Product, wide->Product, 17);
    WidenText(info.Revision, wide->Revision, 5);
    wide->Present = info.Present;
    wide->Capabilities = info.Capabilities;
}

const DriveConfig* RefreshDevice(DevBase* device, void* task, DevStatus* status) {
    return DevRefresh(device, task, status);
}

// The low capability bits of an open drive and its medium.
uint32_t OpenDriveCapabilities(const DevBase& device, const DriveConfig& config, uint32_t writeBits) {
    // `writeBits` are the capabilities `WriteCapabilities` found for the drive. The bits added
    // below for the medium require that the drive can write that kind, so a loaded disc alone does
    // not set them.
    uint32_t bits = 0;
    if ((config.capabilities & CAPABILITY_SIMULATION) != 0)
        bits |= MXDEVCAP_SIMULATION;
    if ((config.capabilities & CAPABILITY_SPEED) != 0)
        bits |= MXDEVCAP_SPEED_SELECTABLE;
    if ((config.features & FEATURE_UNDERRUN_PROTECTION) != 0)
        bits |= MXDEVCAP_UNDERRUN_PROTECTION;
    if ((config.features & FEATURE_80000) != 0)
        bits |= 0x40;
    const bool spareFormatted = (config.mediumBits & MEDIUM_BIT_SPARE_AREAS) != 0;
    if (spareFormatted)
        bits |= 0x80;
    const bool formatDisc = device.GetFormatDisc() != 0;
    const bool spareArea = device.GetAddrOption() != 0;
    switch (config.mediumType) {
    case 2:
        if ((writeBits & 0x200) != 0)
            bits |= 0x10;
        break;
    case 12:
    case 15:
        // The two tests add up: 0x30 contains 0x10, so a drive with the second capability gets
        // both bits whether or not it has the first.
        if ((writeBits & 0x800) != 0)
            bits |= 0x10;
        if ((writeBits & 0x40000) != 0)
            bits |= 0x30;
        break;
    case 13:
        if ((writeBits & 0x20000) != 0)
            bits |= 0x30;
        break;
    case 20:
        if ((writeBits & 0x2000) != 0)
            bits |= 0x30;
        break;
    case 31:
        if ((writeBits & 0x8000) != 0)
            bits |= 0x30;
        break;
    case 41:
        // For this medium the disc state must be 0 and the spare areas not yet formatted. Then
        // 0x80 is added only if the device is set both to format the disc and to use a spare area.
        if ((writeBits & 0x10000000) != 0 && config.discState == 0 && !spareFormatted) {
            bits |= 0x60;
            if (formatDisc && spareArea)
                bits |= 0x80;
        }
        break;
    case 43:
        if ((writeBits & 0x40000000) != 0) {
            bits |= 0x30;
            // Reads the other way round from medium 41: 0x80 is left out in a single case, when
            // the disc state is 0 and the device is set to format without a spare area.
            if (config.discState != 0 || !(formatDisc && !spareArea))
                bits |= 0x80;
        }
        break;
    default:
        break;
    }
    return bits;
}

[[nodiscard]] ResultCode FillOpenDevInfo(DevBase* device, void* task, mxDevInfo* info) {
    memset(info, 0, sizeof *info);
    if (device->descriptor == nullptr)
        return kDriveNotReady;
    FillDevInfo(*device->descriptor, info);
    DevStatus status = 0;
    const DriveConfig* config = RefreshDevice(device, task, &status);
    if (config == nullptr)
        return Mapped(status);
    // The write bits set by `FillDevInfo` go in as an argument and stay set in the result, so
    // `FillDevInfo` has to run first.
    info->Capabilities |= OpenDriveCapabilities(*device, *config, info->Capabilities);
    return kSuccess;
}

// The drive's speed-factor mask: bit n-1 set when factor n can be selected.
uint32_t SpeedFactorMask(const DriveConfig& config) {
    return config.word100;
}

// A last track of 0 or a first track of 255 means that the disc has no track.
bool HasTrack(const DriveConfig& config) {
    return config.lastTrack != 0 && config.firstTrack != 255;
}

// Keeps the low four bits and lets 1, 2, 5 and 6 through; the rest become 0. So 0x15 gives 5, and
// 3 gives 0. `SetSpeedAndModeLong` also uses it as a check, accepting a value only if it comes
// back unchanged.
uint32_t RotationControl(uint32_t word) {
    const uint32_t value = word & 0xFu;
    return value == 1 || value == 2 || value == 5 || value == 6 ? value : 0;
}

// Drops the API's own list and marks it as not built, so the next `BuildApiDevList` makes a new
// one. The drive list underneath stays; `FreeApiDevList` frees that as well.
void FreeApiList() {
    ObjectFree(g_apiDevList);
    g_apiDevList = nullptr;
    g_apiDevCount = -1;
}

// Decides whether a drive may be opened with what is in it: no medium is reported as not ready,
// and a type not listed here as the wrong medium. A new medium type has to be added before
// `MxDevOpen` will accept it.
[[nodiscard]] ResultCode CheckMediumKind(DriveMediumType medium) {
    switch (medium) {
    case MEDIUM_NONE:
        return kDriveNotReady;
    case 0: case 1: case 2: case 10: case 11: case 12: case 13: case 14: case 15: case 17: case 18:
    case 19: case 20: case 21: case 40: case 41: case 42: case 43: case 50: case 51: case 54:
        return kSuccess;
    default:
        return kWrongMedium;
    }
}

template <typename Body>
MXBOOL OnDrive(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev, const char* name, Body body) {
    return OnDevHandle(hWnd, pStatus, hDev, name, body);
}

template <typename Body>
MXBOOL Global(MXHWND hWnd, uint32_t* pStatus, const char* name, Body body) {
    // The bodies are lambdas without a stated return type, so their return statements must agree
    // on one type. This is why they write `ResultCode{0}` or `ResultCode{3}` next to calls that
    // return a `ResultCode`.
    return OnApi(hWnd, pStatus, name, true, body);
}

// ---- bodies shared by the ANSI and wide forms --------------------------------------------------

template <typename Info, typename ModuleInfo, typename Fill, typename FillModule>
uint32_t GetDevListBody(MXHWND hWnd, uint32_t* pStatus, ModuleInfo* moduleInfo, Info* list, uint32_t entries,
                        const char* name, const char* lengthField, Fill fill, FillModule fillModule) {
    // The same steps serve both widths; the record types, the conversion and the module texts come
    // in as parameters. The caller's memory is checked before the drives are looked up, so a bad
    // pointer is reported without a search.
    ApiLockRecord locks;
    ApiCallContext context(hWnd, name);
    ResultCode rc = ApiEnter(&hWnd, &pStatus, &locks, nullptr, false, nullptr, false, true);
    uint32_t copied = 0;
    if (rc == kSuccess && moduleInfo != nullptr && ResIsBadWritePtr(moduleInfo, sizeof *moduleInfo, 0) != 0)
        rc = kBadPointer;
    // A null list asks for the number of drives, so no limit applies. With 3 drives, a null list
    // returns 3 and an array of 2 entries returns 2.
    const uint32_t limit = list != nullptr ? entries : 0xFFFFFFFFu;
    if (rc == kSuccess && list != nullptr && entries > 0) {
        // The division guards the multiplication after it: an entry count whose byte size would
        // wrap is refused as a bad pointer. The length word is looked at in the first entry alone,
        // and then the whole array is cleared.
        if (entries > SIZE_MAX / sizeof(Info) || ResIsBadWritePtr(list, sizeof(Info) * size_t{entries}, 0) != 0)
            rc = kBadPointer;
        else if (list[0].StructLength != sizeof(Info))
            rc = BadValue(lengthField);
        else
            memset(static_cast<void*>(list), 0, sizeof(Info) * size_t{entries});
    }
    if (rc == kSuccess)
        rc = BuildApiDevList(hWnd);
    if (rc == kSuccess) {
        // The count is still -1 when the system has no drives, and that is returned as 0.
        const uint32_t drives = g_apiDevCount > 0 ? static_cast<uint32_t>(g_apiDevCount) : 0;
        copied = limit < drives ? limit : drives;
        if (list != nullptr) {
            for (uint32_t i = 0; i < copied; ++i)
                fill(g_apiDevList[i], &list[i]);
        }
        if (moduleInfo != nullptr)
            fillModule(moduleInfo);
    }
    ApiExit(pStatus, rc, &locks);
    // A return of 0 can mean no drives or a failure; the status tells which.
    return rc == kSuccess ? copied : 0;
}

template <typename Info, typename Convert>
ResultCode GetDevInfoBody(MXHWND hWnd, MxDevHandle* record, Info* target, const char* lengthField, Convert convert) {
    // The record is optional. Without it the drive is still refreshed and its state returned. With
    // it, the record is checked and cleared before the drive is touched, so after a drive error it
    // holds its length and zeros.
    if (target != nullptr) {
        const ResultCode rc = CheckRecord(target, true, sizeof(Info), lengthField);
        if (rc != kSuccess)
            return rc;
        ClearRecord(target, sizeof(Info));
    }
    mxDevInfo info;
    const ResultCode rc = FillOpenDevInfo(record->device(), hWnd, &info);
    if (rc == kSuccess && target != nullptr)
        convert(info, target);
    return rc;
}

void CopyDevInfo(const mxDevInfo& info, mxDevInfo* target) {
    *target = info;
}

}  // namespace

ResultCode DevMapped(DevStatus status) {
    const ResultCode result = FsMapError(status);
    // Called after an operation has failed, so it must not return success. A failure whose status
    // maps to `kSuccess` becomes an internal error.
    return result != kSuccess ? result : kInternalError;
}

ResultCode DevBadValue(const char* field) {
    ReportBadValue(field);
    return kBadParameter;
}

// The length must match exactly, unlike in records with several forms. The first 4 bytes are
// probed before they are read and the rest once the length is known to be right. `write` selects
// whether the memory must be writable or readable.
ResultCode DevCheckRecord(const void* record, bool write, uint32_t size, const char* field) {
    void* writable = const_cast<void*>(record);
    if (write ? ResIsBadWritePtr(writable, 4, 0) != 0 : ResIsBadReadPtr(record, 4) != 0)
        return kBadPointer;
    uint32_t length = 0;
    // Copied as bytes, so the record need not be aligned for a 32-bit read.
    memcpy(&length, record, sizeof length);
    if (length != size)
        return DevBadValue(field);
    if (write ? ResIsBadWritePtr(writable, size, 0) != 0 : ResIsBadReadPtr(record, size) != 0)
        return kBadPointer;
    return kSuccess;
}

void DevClearRecord(void* record, uint32_t size) {
    // The first 4 bytes are the caller's length word and are kept, so the same record can be
    // passed again.
    memset(static_cast<uint8_t*>(record) + 4, 0, size - 4);
}

const DriveConfig* DevRefresh(DevBase* device, void* task, DevStatus* status) {
    // Marked before `Open` so that the call works with the drive's present state. Null is returned
    // if `Open` fails, with the reason in `status`; the callers here pass that to `Mapped`.
    device->stale = 1;
    if (!device->Open(task, status))
        return nullptr;
    return device->config;
}

// `devNo` is a place in the API list, which leaves out drives that neither read nor write. The
// entry is copied out, so the caller can go on using it after the list has been freed or rebuilt.
ResultCode FindApiDrive(void* task, uint32_t devNo, mxDevInfo* entry) {
    const ResultCode rc = BuildApiDevList(task);
    if (rc != kSuccess)
        return rc;
    if (g_apiDevCount <= 0 || devNo >= static_cast<uint32_t>(g_apiDevCount))
        return DevBadValue("DevNo");
    *entry = g_apiDevList[devNo];
    return kSuccess;
}

ResultCode BuildApiDevList(void* task) {
    // Once built, the list is kept until `FreeApiList` resets the count, so the device numbers
    // stay the same between calls.
    if (g_apiDevCount != -1)
        return kSuccess;
    // Registered before anything is allocated, so the lists are released at shutdown even if
    // building stops halfway.
    LibSetShutdownHook(FreeApiDevList);
    FreeApiList();
    DevStatus status = 0;
    if (!PhysDevInit::Init(task, &status))
        return Mapped(status);
    const uint32_t drives = PhysDevInit::GetDevCount();
    // The count stays at -1 here, so the next call searches again and can find a drive that has
    // been connected since.
    if (drives == 0)
        return kSuccess;
    auto* list = static_cast<mxDevInfo*>(ObjectAlloc(sizeof(mxDevInfo) * size_t{drives}));
    if (list == nullptr)
        return QN_OUT_OF_MEMORY();
    int32_t filled = 0;
    for (uint32_t i = 0; i < drives; ++i) {
        const DriveDescriptor* drive = PhysDevInit::GetDevEntry(static_cast<int32_t>(i));
        // The list has room for every drive, but drives without a read or write mask are passed
        // over and the others move up. If the second of three drives is such a one, the numbers 0
        // and 1 stand for the first and the third.
        if (drive != nullptr && (drive->readMask != 0 || drive->writeMask != 0))
            FillDevInfo(*drive, &list[filled++]);
    }
    // The global count and pointer change only now, when the list is complete. An empty one is
    // freed at once, and the pointer stays null from `FreeApiList`.
    g_apiDevCount = filled;
    if (filled == 0)
        ObjectFree(list);
    else
        g_apiDevList = list;
    return kSuccess;
}

// ---- handle records ---------------------------------------------------------------------------

void CountOpenHandle() {
    ++g_openHandles;
}

void CountClosedHandle() {
    uint32_t count = g_openHandles.load();
    // Does not go below zero: a plain decrement at 0 would wrap to the largest number, and
    // `MxDevUpdateDevList` would then refuse every request. A failed exchange reloads `count`, so
    // the loop tests the new value.
    while (count > 0 && !g_openHandles.compare_exchange_weak(count, count - 1)) {
    }
}

uint32_t OpenHandleCount() {
    return g_openHandles.load();
}

// Makes the record without a device; the opener stores that in `header.object` afterwards. A null
// `entry` is allowed and merely changes the mutex name. Each step that fails undoes the earlier
// ones, so on an error there is nothing for the caller to free and `handle` is not written.
ResultCode CreateDevHandle(const mxDevInfo* entry, MxDevHandle** handle) {
    void* memory = ObjectAlloc(sizeof(MxDevHandle));
    if (memory == nullptr)
        return QN_OUT_OF_MEMORY();
    memset(memory, 0, sizeof(MxDevHandle));
    auto* record = new (memory) MxDevHandle();
    if (CsMutexCreate(&record->header.mutex, nullptr, false, false, nullptr) != CS_OK) {
        ReportInternalError("Creation of MUTEX object failed");
        record->~MxDevHandle();
        ObjectFree(memory);
        return kOutOfMemory;
    }
    // The name only appears in messages about the mutex.
    if (entry != nullptr)
        snprintf(record->header.mutex.name, sizeof record->header.mutex.name, "QNAPI.DEV.%u.%u.%u",
                 unsigned{entry->HostAdapter}, unsigned{entry->Target}, unsigned{entry->Lun});
    else
        snprintf(record->header.mutex.name, sizeof record->header.mutex.name, "QNAPI.IMG.%8.8x.%8.8x",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(record)),
                 static_cast<unsigned>(CsGetTickCount64()));
    WriteHandleTag(record->header.tag, HANDLE_DEV);
    record->readNesting = 0;
    record->readOptions = {sizeof(DevReadOptions), 1, 1, {0, 0}, {0, 0}};
    // Registration comes after the mutex and the tag, so the handle cannot be found before it is
    // complete. The open count goes up after this last step that can fail, which pairs it with the
    // decrement in `DestroyDevHandle`.
    if (!RegisterLiveHandle(record, HANDLE_DEV, sizeof *record)) {
        CsMutexClose(&record->header.mutex);
        record->~MxDevHandle();
        ObjectFree(memory);
        return QN_OUT_OF_MEMORY();
    }
    CountOpenHandle();
    *handle = record;
    return kSuccess;
}

// Accepts null. It does not delete the device in `header.object`, so the owner has to close and
// delete that first. It also lowers the open count, which is why the callers here take the API
// mutex before calling it.
void DestroyDevHandle(MxDevHandle* handle) {
    if (handle == nullptr)
        return;
    // The handle is withdrawn before its mutex and memory go, so no new call can find a record
    // that is being taken apart.
    UnregisterLiveHandle(handle);
    if (handle->header.mutex.handle != nullptr)
        CsMutexClose(&handle->header.mutex);
    handle->~MxDevHandle();
    // Clears the record, its tag included, before the memory goes back.
    memset(static_cast<void*>(handle), 0, sizeof *handle);
    ObjectFree(handle);
    CountClosedHandle();
}

ResultCode LockMountedDevHandle(void** window, ApiLockRecord* locks, MxDevHandle* handle) {
    return ApiEnter(window, nullptr, locks, handle, true, nullptr, false, false);
}

// The full teardown, registered as the shutdown hook: the API list first, then the drive list it
// was made from, then the setup library.
void FreeApiDevList() {
    FreeApiList();
    PhysDevInit::FreeDevList();
    UnloadSetupApi();
}

// ---- the exports ----------------------------------------------------------------------------

extern "C" {

MXEXPORT uint32_t MXAPI MxDevGetDevList(MXHWND hWnd, uint32_t* pStatus, mxModuleInfo* pModuleInfo,
                                        mxDevInfo* pDevInfo, uint32_t nDevInfo) {
    return GetDevListBody(hWnd, pStatus, pModuleInfo, pDevInfo, nDevInfo, GetApiName(API_MxDevGetDevList),
                          "mxDevInfo::StructLength", CopyDevInfo, FillModuleInfo);
}

MXEXPORT uint32_t MXAPI MxDevGetDevListW(MXHWND hWnd, uint32_t* pStatus, mxModuleInfoW* pModuleInfo,
                                         mxDevInfoW* pDevInfo, uint32_t nDevInfo) {
    return GetDevListBody(hWnd, pStatus, pModuleInfo, pDevInfo, nDevInfo, GetApiNameW(API_MxDevGetDevList),
                          "mxDevInfoW::StructLength", FillDevInfoW, FillModuleInfoW);
}

// Works in two stages. The drive is looked up and the handle record made while the global lock is
// held; then the lock is released and the drive itself is opened. On success the handle is the
// record's address, on failure it is null with the reason in `pStatus`.
MXEXPORT MXDEVHANDLE MXAPI MxDevOpen(MXHWND hWnd, uint32_t* pStatus, uint32_t DevNo) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, GetApiName(API_MxDevOpen));
    ResultCode rc = ApiEnter(&hWnd, &pStatus, &locks, nullptr, false, nullptr, false, true);
    mxDevInfo entry = {};
    MxDevHandle* record = nullptr;
    if (rc == kSuccess)
        rc = FindApiDrive(hWnd, DevNo, &entry);
    if (rc == kSuccess)
        rc = CreateDevHandle(&entry, &record);
    // Opening a drive may take long: other global requests need not wait for it.
    ApiExit(nullptr, kSuccess, &locks);

    // Owns the device until the handle takes it over, so every failure in between deletes it.
    Owned<PhysDev> device;
    if (rc == kSuccess) {
        device.Reset(New<PhysDev>(hWnd, entry.HostAdapter, entry.Target, entry.Lun));
        if (!device)
            rc = QN_OUT_OF_MEMORY();
    }
    if (rc == kSuccess) {
        DevStatus status = 0;
        const DriveConfig* config = nullptr;
        // If either the opening or the refresh fails, `config` stays null and the status is
        // mapped. Otherwise the medium decides, so a drive without a disc is not opened.
        if (device->Open(hWnd, &status))
            config = RefreshDevice(device.get(), hWnd, &status);
        rc = config != nullptr ? CheckMediumKind(config->mediumType) : Mapped(status);
    }
    if (rc == kSuccess) {
        // Ownership passes to the handle record here, and `MxDevClose` deletes the device from
        // then on.
        record->header.object = device.Release();
        ApiExit(pStatus, kSuccess, &locks);
        return reinterpret_cast<MXDEVHANDLE>(record);
    }
    // The device goes before the lock is taken again, so closing a slow drive does not hold up
    // other global calls.
    device.Reset();
    if (record != nullptr) {
        // The count of open handles is global state.
        (void)LockApiMutex(hWnd, &locks.apiMutexHeld);
        DestroyDevHandle(record);
    }
    ApiExit(pStatus, rc, &locks);
    return nullptr;
}

MXEXPORT MXBOOL MXAPI MxDevClose(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev) {
    ApiLockRecord locks;
    ApiCallContext context(hWnd, GetApiName(API_MxDevClose));
    ResultCode rc = ApiEnter(&hWnd, &pStatus, &locks, hDev, true, nullptr, false, false);
    MxDevHandle* record = RecordOf(hDev);
    if (rc == kSuccess && record->mounts.Count() != 0) {
        // The volume that mounted the device still drives it.
        ReportBadRequest("the device is mounted by a volume");
        rc = kBusy;
    }
    if (rc == kSuccess) {
        // No further call finds the handle; those waiting for it leave with 2
        // before the device and the record go.
        DevBase* device = record->device();
        // Cleared after the pointer has been saved, so the record no longer leads to the device
        // that is about to be deleted.
        record->header.object = nullptr;
        CloseHandleRecord(&record->header, &locks);
        if (device != nullptr) {
            // Closing gets no status pointer, so an error from the drive is not reported; the
            // handle is gone either way.
            device->Close(hWnd, nullptr);
            delete device;
        }
        // `CloseHandleRecord` has ended the hold on the handle, so the call enters again, this
        // time for the global state that `DestroyDevHandle` changes. The result of this entry
        // becomes the result of the close.
        rc = ApiEnter(&hWnd, nullptr, &locks, nullptr, false, nullptr, false, true);
        DestroyDevHandle(record);
    }
    return ApiExit(pStatus, rc, &locks);
}

MXEXPORT MXBOOL MXAPI MxDevGetDevInfo(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev, mxDevInfo* pDevInfo) {
    return OnDrive(hWnd, pStatus, hDev, GetApiName(API_MxDevGetDevInfo), [&](void* task, MxDevHandle* record) {
        return GetDevInfoBody(task, record, pDevInfo, "mxDevInfo::StructLength", CopyDevInfo);
    });
}

MXEXPORT MXBOOL MXAPI MxDevGetDevInfoW(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev, mxDevInfoW* pDevInfo) {
    return OnDrive(hWnd, pStatus, hDev, GetApiNameW(API_MxDevGetDevInfo), [&](void* task, MxDevHandle* record) {
        return GetDevInfoBody(task, record, pDevInfo, "mxDevInfoW::StructLength", FillDevInfoW);
    });
}

MXEXPORT MXBOOL MXAPI MxDevGetSpeeds(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev, mxSpeeds* pSpeeds) {
    return OnDrive(hWnd, pStatus, hDev, GetApiName(API_MxDevGetSpeeds), [&](void* task, MxDevHandle* record) {
        if (pSpeeds != nullptr) {
            const ResultCode rc = CheckRecord(pSpeeds, true, sizeof *pSpeeds, "mxSpeeds::StructLength");
            if (rc != kSuccess)
                return rc;
            ClearRecord(pSpeeds, sizeof *pSpeeds);
        }
        DevBase* device = record->device();
        DevStatus status = 0;
        const bool opened = device->Open(task, &status);
        // A missing speed list with an error status is a failure. Without an error it means that
        // the drive offers no list, which is reported below as a success with `Count` 0 and
        // `Current` 0xFFFFFFFF.
        if (!opened || (device->speedList == nullptr && status != 0))
            return Mapped(status);
        if (pSpeeds == nullptr)
            return ResultCode{0};
        const DevSpeedList* list = device->speedList;
        if (list == nullptr) {
            pSpeeds->Current = 0xFFFFFFFFu;
            return ResultCode{0};
        }
        const uint32_t available = list->count < kSpeedListEntries ? list->count : kSpeedListEntries;
        // The list's own count is limited to the entries it can hold, and the current index is
        // tested against that before it is used to read one.
        if (list->current < available)
            pSpeeds->RotCtrl = RotationControl(list->entries[list->current].words[2]);
        // Copied as the drive gives it, while `Count` is limited to `MXSPEEDS_MAX`. An application
        // must therefore compare `Current` with `Count` before using it as an index into `Speeds`.
        pSpeeds->Current = list->current;
        pSpeeds->Count = available < MXSPEEDS_MAX ? available : MXSPEEDS_MAX;
        for (uint32_t i = 0; i < pSpeeds->Count; ++i) {
            mxSpeed& speed = pSpeeds->Speeds[i];
            speed.StructLength = sizeof speed;
            speed.Speed = list->entries[i].speed;
            speed.Param1 = list->entries[i].words[0];
            speed.Param2 = list->entries[i].words[1];
            speed.RotCtrl = RotationControl(list->entries[i].words[2]);
        }
        return ResultCode{0};
    });
}

MXEXPORT MXBOOL MXAPI MxDevGetCacheInfo(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev, mxCacheInfo* pInfo) {
    return OnDrive(hWnd, pStatus, hDev, GetApiName(API_MxDevGetCacheInfo), [&](void* task, MxDevHandle* record) {
        if (pInfo != nullptr) {
            const ResultCode rc = CheckRecord(pInfo, true, sizeof *pInfo, "mxCacheInfo::StructLength");
            if (rc != kSuccess)
                return rc;
            ClearRecord(pInfo, sizeof *pInfo);
        }
        DevBase* device = record->device();
        DevStatus status = 0;
        // Missing cache data is a failure even if the drive reports no error, since `Mapped` does
        // not return success.
        if (!device->Open(task, &status) || device->confCache == nullptr)
            return Mapped(status);
        if (pInfo != nullptr)
            memcpy(pInfo->Values, device->confCache, sizeof pInfo->Values);
        return ResultCode{0};
    });
}

MXEXPORT MXBOOL MXAPI MxDevSetCacheOptions(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev,
                                           const mxCacheOptions* pOptions) {
    return OnDrive(hWnd, pStatus, hDev, GetApiName(API_MxDevSetCacheOptions), [&](void* task, MxDevHandle* record) {
        ResultCode rc = CheckRecord(pOptions, false, sizeof *pOptions, "mxCacheOptions::StructLength");
        if (rc != kSuccess)
            return rc;
        // The largest size accepted is 0x7FFFFFFF; anything with the top bit set is refused by
        // name before the drive is asked.
        if (pOptions->CacheSize >= 0x80000000u)
            return BadValue("mxCacheOptions::CacheSize");
        DevIoParms parms = {sizeof(DevIoParms), pOptions->CacheSize, 2};
        DevStatus status = 0;
        if (!record->device()->SetIoParms(task, &parms, &status))
            rc = Mapped(status);
        return rc;
    });
}

MXEXPORT MXBOOL MXAPI MxDevGetDefectsInfo(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev, mxDefectsInfo* pInfo) {
    return OnDrive(hWnd, pStatus, hDev, GetApiName(API_MxDevGetDefectsInfo), [&](void* task, MxDevHandle* record) {
        if (pInfo != nullptr) {
            const ResultCode rc = CheckRecord(pInfo, true, sizeof *pInfo, "mxDefectsInfo::StructLength");
            if (rc != kSuccess)
                return rc;
            ClearRecord(pInfo, sizeof *pInfo);
        }
        DevDefects defects = {};
        DevStatus status = 0;
        // The defects are read even when no record was passed, so a null `pInfo` tests whether the
        // drive can supply them.
        if (!record->device()->ReadDefects(task, &defects, &status))
            return Mapped(status);
        if (pInfo != nullptr) {
            pInfo->Reserved = 0xFFFFFFFFu;
            pInfo->Total = defects.count1 + defects.count2;
            pInfo->Count1 = defects.count1;
            pInfo->Count2 = defects.count2;
        }
        return ResultCode{0};
    });
}

namespace {

// Handles the older record with plain speed factors. The request is checked against the refreshed
// capabilities, the drive is set, and only then are the device's recording options changed.
[[nodiscard]] ResultCode SetSpeedAndModeShort(void* task, DevBase* device, const mxSpeedAndModeShort& request) {
    DevStatus status = 0;
    const DriveConfig* config = RefreshDevice(device, task, &status);
    if (config == nullptr)
        return Mapped(status);
    const uint32_t capabilities = config->capabilities;
    if (request.Simulate != 0 && (capabilities & CAPABILITY_SIMULATION) == 0)
        return BadValue("mxSpeedAndMode::Simulate");
    // Zero and anything above 32 ask for the fastest speed. The limit of 32 also keeps the shift
    // below within the mask, which has one bit for each factor.
    uint32_t factor = request.Speed == 0 || request.Speed > 32 ? 32 : request.Speed;
    const uint32_t mask = SpeedFactorMask(*config);
    // Takes the highest selectable factor that does not exceed the request. With mask 0x8F the
    // drive offers 1, 2, 3, 4 and 8: a request for 6 passes over 6 and 5 and settles on 4, while 0
    // starts at 32 and ends at 8.
    while (factor > 0 && (mask & (1u << (factor - 1))) == 0)
        --factor;
    // Reached when the drive offers nothing as slow as the request or slower.
    if (factor == 0)
        return BadValue("mxSpeedAndMode::Speed");
    // A drive that can neither change its speed nor simulate is not sent the command, and the
    // options below are stored all the same.
    if ((capabilities & (CAPABILITY_SPEED | CAPABILITY_SIMULATION)) != 0 &&
        !device->SetSpeed(task, factor, request.Simulate != 0 ? 1 : 0, &status))
        return Mapped(status);
    device->recOption1 = request.RecOption1;
    device->bufferUnderrunProtection = request.BufferUnderrunProtection;
    // The short record has no fields for these settings, so they return to the values a long
    // record of zeros gives: no formatting, a spare area, book type 0. Nothing set by an earlier
    // long request is left over.
    device->recOption3 = 0;
    device->recOption4 = 0;
    device->SetFormatDisc(0);
    device->SetAddrOption(1);
    device->bookType = 0;
    return kSuccess;
}

[[nodiscard]] ResultCode SetSpeedAndModeLong(void* task, DevBase* device, const mxSpeedAndMode& request) {
    DevStatus status = 0;
    const DriveConfig* config = RefreshDevice(device, task, &status);
    if (config == nullptr)
        return Mapped(status);
    const uint32_t capabilities = config->capabilities;
    if (request.Simulate != 0 && (capabilities & CAPABILITY_SIMULATION) == 0)
        return BadValue("mxSpeedAndMode::Simulate");
    // A simulated recording cannot be combined with formatting the disc, so the two are refused
    // together.
    if (request.Simulate != 0 && request.FormatDisc != 0)
        return BadValue("mxSpeedAndMode::FormatDisc");
    DevSpeedEntry entry = {};
    const DevSpeedEntry* chosen = nullptr;
    // Without a speed record, `chosen` stays null and `SetSpeedEx` gets no speed to set, while the
    // simulation flag is still passed.
    if (request.pSpeed != nullptr) {
        if (ResIsBadReadPtr(request.pSpeed, sizeof(mxSpeed)) != 0)
            return ResultCode{3};
        mxSpeed speed;
        memcpy(&speed, request.pSpeed, sizeof speed);
        if (speed.StructLength != sizeof speed)
            return BadValue("mxSpeedAndMode::StructLength");
        // Refuses a value with unknown bits instead of trimming it: 5 comes back as 5 and passes,
        // while 3 comes back as 0 and 0x15 as 5, so both are refused.
        if (RotationControl(speed.RotCtrl) != speed.RotCtrl)
            return BadValue("mxSpeedAndMode::pSpeed->RotCtrl");
        // The record has been checked by now even if the drive cannot select speeds; in that case
        // it is ignored rather than refused.
        if ((capabilities & CAPABILITY_SPEED) != 0) {
            entry.speed = speed.Speed;
            entry.words[0] = speed.Param1;
            entry.words[1] = speed.Param2;
            // Only the value 1 is passed on; 0, 2, 5 and 6 all reach the drive as 0.
            entry.words[2] = speed.RotCtrl == 1 ? 1 : 0;
            chosen = &entry;
        }
    }
    // Checked before anything changes on the drive.
    if (request.BookType > 3)
        return BadValue("mxSpeedAndMode::BookType");
    const DriveMediumType medium = config->mediumType;
    if ((capabilities & (CAPABILITY_SPEED | CAPABILITY_SIMULATION)) != 0 &&
        !device->SetSpeedEx(task, chosen, request.Simulate != 0 ? 1 : 0, &status))
        return Mapped(status);
    uint32_t bookType = 0;
    // The book type takes effect for this medium alone, and only if the drive answers the query.
    // The content of the answer is not used. Otherwise the setting becomes 0 and the call still
    // succeeds.
    if (medium == 17) {
        uint8_t answer[12] = {};
        if (device->GetDmdi(task, DMDI_BOOK_TYPE, answer, sizeof answer, 0, 0, nullptr))
            bookType = request.BookType;
    }
    device->bookType = bookType;
    device->recOption1 = request.RecOption1;
    device->bufferUnderrunProtection = request.BufferUnderrunProtection;
    // The third option depends on the first and is dropped when that is off.
    device->recOption3 = request.RecOption1 != 0 ? request.RecOption3 : 0;
    device->recOption4 = request.RecOption4;
    device->SetFormatDisc(request.FormatDisc);
    // The record asks for no spare area while the device stores whether to use one, so the value
    // is turned round: 0 in the record gives 1.
    device->SetAddrOption(request.NoSpareArea != 0 ? 0 : 1);
    return kSuccess;
}

}  // namespace

MXEXPORT MXBOOL MXAPI MxDevSetSpeedAndMode(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev,
                                           const mxSpeedAndMode* pSpeedAndMode) {
    return OnDrive(hWnd, pStatus, hDev, GetApiName(API_MxDevSetSpeedAndMode), [&](void* task, MxDevHandle* record) {
        if (ResIsBadReadPtr(pSpeedAndMode, 4) != 0)
            return ResultCode{3};
        // The short form is aligned for its words only: the length is read
        // as bytes, never through the long form's type.
        uint32_t length = 0;
        memcpy(&length, pSpeedAndMode, sizeof length);
        if (length == MXSPEEDANDMODE_SHORT) {
            if (ResIsBadReadPtr(pSpeedAndMode, length) != 0)
                return ResultCode{3};
            mxSpeedAndModeShort request;
            memcpy(&request, pSpeedAndMode, sizeof request);
            return SetSpeedAndModeShort(task, record->device(), request);
        }
        // Two shorter lengths of the long record are accepted beside the full one; in a 32-bit
        // build they are 28, 32 and 40 bytes.
        if (length == MXSPEEDANDMODE_LONG_A || length == MXSPEEDANDMODE_LONG_B || length == MXSPEEDANDMODE_LONG) {
            if (ResIsBadReadPtr(pSpeedAndMode, length) != 0)
                return ResultCode{3};
            mxSpeedAndMode request;
            // Fields past a shorter length have to read as zero, so the request is cleared before
            // `length` bytes are copied.
            memset(static_cast<void*>(&request), 0, sizeof request);
            memcpy(static_cast<void*>(&request), pSpeedAndMode, length);
            return SetSpeedAndModeLong(task, record->device(), request);
        }
        return BadValue("mxSpeedAndMode::StructLength");
    });
}

// The disc is judged before the mode: a medium that cannot be erased gives 202 even if `EraseMode`
// is out of range. The drive is locked only when both have passed.
MXEXPORT MXBOOL MXAPI MxDevErase(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev, uint32_t EraseMode) {
    return OnDrive(hWnd, pStatus, hDev, GetApiName(API_MxDevErase), [&](void* task, MxDevHandle* record) {
        DevBase* device = record->device();
        DevStatus status = 0;
        const DriveConfig* config = RefreshDevice(device, task, &status);
        if (config == nullptr)
            return Mapped(status);
        if ((config->mediumBits & MEDIUM_BIT_ERASABLE) == 0)
            return ResultCode{202};
        if (EraseMode > 1)
            return BadValue("mxEraseMode");
        if (!device->LockForRecording(task, &status))
            return Mapped(status);
        if (!device->Erase(task, EraseMode, 0, &status)) {
            // The unlock gets no status pointer, so `status` still holds the reason why the
            // erasing failed.
            device->UnlockFromRecording(task, nullptr);
            return Mapped(status);
        }
        // After a successful erase the unlock can still make the call fail, so an error here does
        // not mean that the disc is unchanged.
        if (!device->UnlockFromRecording(task, &status))
            return Mapped(status);
        return ResultCode{0};
    });
}

MXEXPORT MXBOOL MXAPI MxDevFinalise(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev, uint32_t LiaLoaType) {
    return OnDrive(hWnd, pStatus, hDev, GetApiName(API_MxDevFinalise), [&](void* task, MxDevHandle* record) {
        // Checked before the drive is refreshed, so a wrong type is reported whatever the disc.
        if (LiaLoaType > 2)
            return BadValue("mxLiaLoaType");
        DevBase* device = record->device();
        DevStatus status = 0;
        const DriveConfig* config = RefreshDevice(device, task, &status);
        if (config == nullptr)
            return Mapped(status);
        if ((config->discStatus & DISC_NOT_WRITABLE) != 0)
            return ResultCode{202};
        // A closed disc has nothing left to finalise.
        if (config->blankOrAppendable == 0 || LiaLoaType == 0)
            return ResultCode{0};
        if (!device->LockForRecording(task, &status))
            return Mapped(status);
        // Type 0 has already returned with success, so 1 and 2 remain, and they reach the drive as
        // 0 and 1.
        if (!device->FinaliseSession(task, 240, LiaLoaType == 1 ? 0 : 1, nullptr, &status)) {
            // As in `MxDevErase`, the lock is released without touching the status of the failed
            // step.
            device->UnlockFromRecording(task, nullptr);
            return Mapped(status);
        }
        if (!device->UnlockFromRecording(task, &status))
            return Mapped(status);
        return ResultCode{0};
    });
}

// A series of refusals from the general to the particular: whether the disc can be written, what
// it holds, the mode, its tracks, the medium. The drive is asked about the session last. A disc
// that fails an early test is refused before the mode is checked.
MXEXPORT MXBOOL MXAPI MxDevCheckCompatibility(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev,
                                              mxCheckData* pCheckData) {
    return OnDrive(hWnd, pStatus, hDev, GetApiName(API_MxDevCheckCompatibility), [&](void* task, MxDevHandle* record) {
        ResultCode rc = CheckRecord(pCheckData, true, sizeof *pCheckData, "mxCheckData::StructLength");
        if (rc != kSuccess)
            return rc;
        DevBase* device = record->device();
        DevStatus status = 0;
        const DriveConfig* config = RefreshDevice(device, task, &status);
        if (config == nullptr)
            return Mapped(status);
        if ((config->discStatus & DISC_NOT_WRITABLE) != 0)
            return ResultCode{202};
        // 0xFFFF: the drive does not know what the disc holds.
        if (config->contentBits != 0 && config->contentBits != 0xFFFF)
            return ResultCode{204};
        const int32_t mode = pCheckData->Mode;
        if (mode != 0 && mode != 1 && mode != 2 && mode != 100)
            return BadValue("mxCheckData::Mode");
        // Tracks already on the disc are accepted in mode 100 alone.
        if (mode != 100 && HasTrack(*config))
            return ResultCode{204};
        const DriveMediumType medium = config->mediumType;
        // Medium 18 fits mode 0 only; the other types listed fit every accepted mode.
        const bool mediumFits = medium == 0 || medium == 1 || medium == 2 || medium == 11 || medium == 12 ||
                                medium == 14 || medium == 17 || medium == 41 || (medium == 18 && mode == 0);
        if (!mediumFits)
            return ResultCode{204};
        // Mode 0 asks for data, 1 for audio, 2 for both, and 100 for data in a multisession
        // recording.
        const bool multisession = mode == 100;
        const bool data = mode != 1;
        const bool audio = mode == 1 || mode == 2;
        if (!device->CheckSessionParams(task, multisession, data, audio, &status))
            rc = Mapped(status);
        return rc;
    });
}

MXEXPORT MXBOOL MXAPI MxDevUpdateDevList(MXHWND hWnd, uint32_t* pStatus) {
    return Global(hWnd, pStatus, GetApiName(API_MxDevUpdateDevList), [&](void* task) {
        // Refused while a device handle is open, because the update replaces the drive list that
        // open drives were found in.
        if (OpenHandleCount() != 0)
            return ResultCode{1};
        DevStatus status = 0;
        const bool updated = PhysDevInit::UpdateDevList(task, &status);
        // The API list is dropped whether or not the update worked, so the next call builds it
        // from the drive list as it is then. Device numbers from before the update may stand for
        // other drives afterwards.
        FreeApiList();
        return updated ? ResultCode{0} : Mapped(status);
    });
}

// ---- drive security ---------------------------------------------------------------------------

namespace {

#if defined(_WIN32)
// Tested with an ordinary `if`, so both branches are compiled on every system and stay correct
// together.
constexpr bool kDriveSecurity = true;
#else
// Device permissions belong to the system's administrator: after their checks
// the security requests are refused.
constexpr bool kDriveSecurity = false;
#endif

[[nodiscard]] ResultCode NotSupportedHere() {
    ReportBadRequest("not supported on this system");
    return kNotAllowed;
}

}  // namespace

MXEXPORT MXBOOL MXAPI MxDevSetAccessToken(MXHWND hWnd, uint32_t* pStatus, void* Token) {
    return Global(hWnd, pStatus, GetApiName(API_MxDevSetAccessToken), [&](void* task) {
        // The token can be changed only while no device handle is open, so the drives in use were
        // opened under the same one. This is tested before the system is, so the answer `kBusy` is
        // the same everywhere.
        if (OpenHandleCount() != 0)
            return ResultCode{kBusy};
        if (!kDriveSecurity)
            return NotSupportedHere();
        return SetDriverAccessToken(task, Token) ? ResultCode{kSuccess} : ResultCode{kBadHandle};
    });
}

MXEXPORT MXBOOL MXAPI MxDevSetSecurityInfo(MXHWND hWnd, uint32_t* pStatus, uint32_t DevNo,
                                           const mxSecurityInfo* pInfo) {
    return Global(hWnd, pStatus, GetApiName(API_MxDevSetSecurityInfo), [&](void* task) {
        ResultCode rc = CheckRecord(pInfo, false, sizeof *pInfo, "mxSecurityInfo::StructLength");
        if (rc != kSuccess)
            return rc;
        // Taken as one copy, so the checks below and the final call work with the same pointer and
        // size.
        const mxSecurityInfo request = *pInfo;
        // A null descriptor of size 0 removes the device's own descriptor.
        const bool removing = request.pDesc == nullptr && request.nDesc == 0;
        if (!removing) {
            if (ResIsBadReadPtr(request.pDesc, request.nDesc) != 0)
                return ResultCode{kBadPointer};
            // The size is passed with the pointer, so the check can tell whether the descriptor
            // fits the memory just probed. A malformed one is reported by its field name.
            if (!IsValidSecurityDescriptor(request.pDesc, request.nDesc))
                return BadValue("mxSecurityInfo::pDesc");
            // A descriptor that opens the devices to everyone is never applied.
            if (IsPermissiveSecurityDescriptor(request.pDesc, request.nDesc)) {
                ReportBadRequest("the security descriptor lets everyone write to the devices");
                return ResultCode{kBadParameter};
            }
        }
        if (OpenHandleCount() != 0)
            return ResultCode{kBusy};
        // This number addresses whole classes of devices instead of one drive. `Classes` is used
        // in this case alone, and the drive list is not consulted.
        if (DevNo == 0xFFFFFFFFu)
            return kDriveSecurity ? SetDeviceClassSecurity(task, request.Classes, request.pDesc, request.nDesc)
                                  : NotSupportedHere();
        mxDevInfo entry = {};
        rc = FindApiDrive(task, DevNo, &entry);
        if (rc != kSuccess)
            return rc;
        if (!kDriveSecurity)
            return NotSupportedHere();
        DevStatus status = 0;
        if (!PhysDevInit::SetSecurityInfo(task, entry.HostAdapter, entry.Target, entry.Lun, request.pDesc,
                                          request.nDesc, &status))
            return MapDosError(status);
        return ResultCode{kSuccess};
    });
}

MXEXPORT MXBOOL MXAPI MxDevGetSecurityInfo(MXHWND hWnd, uint32_t* pStatus, uint32_t DevNo, mxSecurityInfo* pInfo) {
    return Global(hWnd, pStatus, GetApiName(API_MxDevGetSecurityInfo), [&](void* task) {
        ResultCode rc = CheckRecord(pInfo, true, sizeof *pInfo, "mxSecurityInfo::StructLength");
        if (rc != kSuccess)
            return rc;
        // On entry `nDesc` is the size of the caller's buffer and on return the size of the
        // descriptor, so it has to be set again before the record is reused. Zero is refused.
        if (pInfo->nDesc == 0)
            return BadValue("mxSecurityInfo::nDesc");
        if (ResIsBadWritePtr(pInfo->pDesc, pInfo->nDesc, 0) != 0)
            return ResultCode{kBadPointer};
        mxDevInfo entry = {};
        rc = FindApiDrive(task, DevNo, &entry);
        if (rc != kSuccess)
            return rc;
        if (!kDriveSecurity)
            return NotSupportedHere();
        uint32_t size = pInfo->nDesc;
        DevStatus status = 0;
        if (!PhysDevInit::GetSecurityInfo(task, entry.HostAdapter, entry.Target, entry.Lun, pInfo->pDesc, &size,
                                          &status)) {
            // Set to 0 so that the caller does not take the buffer size it passed in for the
            // length of a descriptor.
            pInfo->nDesc = 0;
            return MapDosError(status);
        }
        pInfo->nDesc = size;
        return ResultCode{kSuccess};
    });
}

MXEXPORT MXBOOL MXAPI MxDevControl(MXHWND hWnd, uint32_t* pStatus, uint32_t DevNo, uint32_t Code,
                                   mxCtrlData* pCtrlData) {
    return Global(hWnd, pStatus, GetApiName(API_MxDevControl), [&](void* task) {
        if (pCtrlData != nullptr) {
            const ResultCode rc = CheckRecord(pCtrlData, true, sizeof *pCtrlData, "mxCtrlData::StructLength");
            if (rc != kSuccess)
                return rc;
            // Cleared before the code and the drive are checked, so a call refused later leaves a
            // result of 0.
            ClearRecord(pCtrlData, sizeof *pCtrlData);
        }
        if (Code > 4)
            return BadValue("Code");
        mxDevInfo entry = {};
        ResultCode rc = FindApiDrive(task, DevNo, &entry);
        if (rc != kSuccess)
            return rc;
        // The API and the drive layer number the requests differently: codes 1 and 2 change
        // places, and 0, 3 and 4 stay as they are. The test for codes above 4 has to come first,
        // as it keeps the index inside this table.
        static const uint32_t kDriveCodes[5] = {0, 2, 1, 3, 4};
        DevControlRequest request = {sizeof(DevControlRequest), kDriveCodes[Code], 0};
        DevStatus status = 0;
        // A failed request that still brought a result gives 5, and one without gives 101.
        if (!PhysDevInit::DevControl(task, entry.HostAdapter, entry.Target, entry.Lun, &request, &status))
            rc = request.result > 0 ? 5 : 101;
        // The result is delivered even if the request failed. Only the four bits named here are
        // passed on: 0x8013 arrives as 0x8003.
        if (pCtrlData != nullptr)
            pCtrlData->Result = request.result & (0x1u | 0x2u | 0x4u | 0x8000u);
        return rc;
    });
}

}  // extern "C"
