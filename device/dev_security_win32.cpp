// Security descriptors on whole classes of devices through the system's setup
// library, which is loaded from the system folder by its full path at the
// first request and kept until the library is unloaded.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/cs.h"
#include "base/report.h"
#include "device/dev_security.h"
#include "device/setup_api_win32.h"

namespace {

constexpr DWORD kSecurityProperty = 0x17;   // the device's security descriptor
constexpr DWORD kInterfaceFlag = 0x10;      // the set is one of a device interface class

const GUID kOpticalInterface = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID kDiskInterface = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID kWriteOnceInterface = {0x53F5630C, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID kScsiInterface = {0x2ACCFE60, 0xC130, 0x11D2, {0xB0, 0x82, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID kScsiSetupClass = {0x4D36E97B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const GUID kIdeSetupClass = {0x4D36E96A, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Held for the whole of a class request, of an unload and of a test change, so the library cannot
// be freed while a request still calls into it.
std::mutex g_lock;
HMODULE g_module = nullptr;
SetupApiFunctions g_loaded = {};
// Not owned: the table must outlive its use here. While it is set, it wins over the loaded
// library.
const SetupApiFunctions* g_testing = nullptr;

void ReportSystemError(const char* text, DWORD error) {
    char message[160];
    snprintf(message, sizeof message, "%s due to system error %lu", text, static_cast<unsigned long>(error));
    ReportErrorText(message, 0);
}

// The entry points, loading the library at the first call; null when it cannot be.
const SetupApiFunctions* Functions() {
    if (g_testing != nullptr)
        return g_testing;
    if (g_module != nullptr)
        return &g_loaded;
    // The longest folder accepted below has MAX_PATH - 1 characters. The appended name adds 13 and
    // the terminator 1, which makes MAX_PATH + 13 and fits.
    char path[MAX_PATH + 20];
    const UINT length = GetSystemDirectoryA(path, MAX_PATH);
    // The call answers 0 on failure and the size it needs when the buffer is too small. In both
    // cases the path was not filled in.
    if (length == 0 || length >= MAX_PATH) {
        ReportInternalError("Failed to load SETUPAPI.DLL");
        return nullptr;
    }
    strcpy(path + length, "\\SETUPAPI.DLL");
    g_module = LoadLibraryA(path);
    if (g_module == nullptr) {
        ReportInternalError("Failed to load SETUPAPI.DLL");
        return nullptr;
    }
    auto find = [](const char* name) { return GetProcAddress(g_module, name); };
    // The positions matter: the copies below take the addresses by index, so a new name needs its
    // copy at the same index.
    FARPROC procs[7] = {find("SetupDiCreateDeviceInfoListExA"), find("SetupDiGetClassDevsExA"),
                        find("SetupDiDestroyDeviceInfoList"),   find("SetupDiEnumDeviceInfo"),
                        find("SetupDiSetDeviceRegistryPropertyA"), find("SetupDiGetDeviceRegistryPropertyA"),
                        find("SetupDiGetDeviceInstanceIdA")};
    // One missing function gives the whole library up. With g_module back at null the next request
    // loads afresh instead of finding a half-filled table.
    for (FARPROC proc : procs) {
        if (proc == nullptr) {
            ReportInternalError("Failed to load a function from SETUPAPI.DLL");
            FreeLibrary(g_module);
            g_module = nullptr;
            return nullptr;
        }
    }
    // FARPROC differs in type from the table's function pointers, so the pointer's bytes are
    // copied instead of being converted by a cast.
    memcpy(&g_loaded.CreateDeviceInfoListExA, &procs[0], sizeof procs[0]);
    memcpy(&g_loaded.GetClassDevsExA, &procs[1], sizeof procs[1]);
    memcpy(&g_loaded.DestroyDeviceInfoList, &procs[2], sizeof procs[2]);
    memcpy(&g_loaded.EnumDeviceInfo, &procs[3], sizeof procs[3]);
    memcpy(&g_loaded.SetDeviceRegistryPropertyA, &procs[4], sizeof procs[4]);
    memcpy(&g_loaded.GetDeviceRegistryPropertyA, &procs[5], sizeof procs[5]);
    memcpy(&g_loaded.GetDeviceInstanceIdA, &procs[6], sizeof procs[6]);
    return &g_loaded;
}

// The device set of a group of classes, INVALID_HANDLE_VALUE on failure.
HDEVINFO GetDeviceList(const SetupApiFunctions& api, uint32_t classes) {
    // Starts as an empty set, to which the device classes asked for are added one after another.
    // On success the caller must destroy it.
    HDEVINFO set = api.CreateDeviceInfoListExA(nullptr, nullptr, nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE) {
        ReportSystemError("Failed to get device information list", GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    static const struct {
        uint32_t flag;
        const GUID* guid;
        DWORD flags;
        const char* text;
    } kGroups[] = {
        {DEV_CLASS_OPTICAL, &kOpticalInterface, kInterfaceFlag, "Failed to get devices of class CdRom"},
        {DEV_CLASS_DISK, &kDiskInterface, kInterfaceFlag, "Failed to get devices of class (optical) disk"},
        {DEV_CLASS_WRITE_ONCE, &kWriteOnceInterface, kInterfaceFlag, "Failed to get devices of class write-once disk"},
        {DEV_CLASS_SCSI, &kScsiInterface, kInterfaceFlag, "Failed to get devices of class SCSI HBA"},
        {DEV_CLASS_IDE, &kIdeSetupClass, 0, "Failed to get devices of class ATAPI HBA"},
    };
    for (const auto& group : kGroups) {
        // The IDE class joins a set only when it was asked for alone: 0x20000 passes, while
        // 0x20001 would skip it. The caller sends it alone, because Matches filters by the exact
        // value.
        if ((classes & group.flag) == 0 || (group.flag == DEV_CLASS_IDE && classes != DEV_CLASS_IDE))
            continue;
        // When given an existing set, the call adds to it and returns the same handle. A different
        // answer is therefore a failure, and the partly filled set is destroyed.
        if (api.GetClassDevsExA(group.guid, nullptr, nullptr, group.flags, set, nullptr, nullptr) != set) {
            ReportSystemError(group.text, GetLastError());
            api.DestroyDeviceInfoList(set);
            return INVALID_HANDLE_VALUE;
        }
    }
    return set;
}

// Narrows the set to the devices meant. The comparisons are with the exact value, so they work
// because SCSI and IDE arrive as single classes; for the optical, disk and write-once group every
// device of the set counts.
bool Matches(const SetupApiFunctions& api, HDEVINFO set, SP_DEVINFO_DATA* device, uint32_t classes) {
    if (classes == DEV_CLASS_SCSI)
        return memcmp(&device->ClassGuid, &kScsiSetupClass, sizeof(GUID)) == 0;
    if (classes == DEV_CLASS_IDE) {
        char id[256] = {};
        // A device whose identifier cannot be read, or does not fit the buffer, is passed over and
        // does not fail the request.
        if (!api.GetDeviceInstanceIdA(set, device, id, sizeof id, nullptr))
            return false;
        // 18 is the length of the prefix: 6 + 1 + 10 + 1 characters. What follows it differs from
        // channel to channel.
        return strncmp(id, "PCIIDE\\IDECHANNEL\\", 18) == 0;
    }
    return true;
}

// Walks the set until the system reports its end. The first refusal stops the walk, and devices
// already changed keep the new descriptor because nothing is rolled back.
bool SetDeviceSecurity(const SetupApiFunctions& api, HDEVINFO set, uint32_t classes, const void* descriptor,
                       uint32_t size) {
    const bool removing = descriptor == nullptr && size == 0;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device;
        memset(&device, 0, sizeof device);
        // The setup library rejects the structure unless its size is filled in before the call.
        device.cbSize = sizeof device;
        if (!api.EnumDeviceInfo(set, index, &device)) {
            const DWORD error = GetLastError();
            if (error == ERROR_NO_MORE_ITEMS)
                return true;
            ReportSystemError("Failed to set new device security descriptor", error);
            return false;
        }
        if (!Matches(api, set, &device, classes))
            continue;
        if (api.SetDeviceRegistryPropertyA(set, &device, kSecurityProperty, static_cast<const BYTE*>(descriptor),
                                           size))
            continue;
        // Saved at once, since the query below sets the thread's last error anew and the report
        // must name the first one.
        const DWORD error = GetLastError();
        if (removing && error == ERROR_INVALID_DATA) {
            // Nothing to remove where the device has no descriptor.
            DWORD needed = 0;
            // The refusal is forgiven only when a query confirms it: the read fails too, with the
            // same error, and no bytes are wanted.
            if (!api.GetDeviceRegistryPropertyA(set, &device, kSecurityProperty, nullptr, nullptr, 0, &needed) &&
                GetLastError() == ERROR_INVALID_DATA && needed == 0)
                continue;
        }
        ReportSystemError("Failed to set new device security descriptor", error);
        return false;
    }
}

}  // namespace

ResultCode SetDeviceClassSecurity(void*, uint32_t classes, const void* descriptor, uint32_t size) {
    // Device security descriptors are a Windows 2000 feature; the 9x family and older NT releases lack it.
    if ((CsGetVersionFlags() & CS_VER_WIN2000) == 0) {
        ReportBadRequest("OS not supported");
        return kNotAllowed;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    const SetupApiFunctions* api = Functions();
    if (api == nullptr)
        return kNotAllowed;
    // The first three classes share one device set, the other two get their own. For example,
    // classes 0x10003 gives a pass with 0x3, a pass with 0x10000, and none for IDE. A failing
    // group ends the request, but groups before it stay changed.
    static const uint32_t kGroups[] = {DEV_CLASS_OPTICAL | DEV_CLASS_DISK | DEV_CLASS_WRITE_ONCE, DEV_CLASS_SCSI,
                                       DEV_CLASS_IDE};
    for (uint32_t group : kGroups) {
        const uint32_t present = classes & group;
        if (present == 0)
            continue;
        HDEVINFO set = GetDeviceList(*api, present);
        if (set == INVALID_HANDLE_VALUE)
            return kOutOfMemory;
        // The result is kept so that the set is destroyed on success and on failure alike.
        const bool set_ok = SetDeviceSecurity(*api, set, present, descriptor, size);
        api->DestroyDeviceInfoList(set);
        if (!set_ok)
            return kDriverFailure;
    }
    return kSuccess;
}

// Leaves the state as before the first load, so a later request would load the library again. The
// test table is not touched.
void UnloadSetupApi() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_module != nullptr)
        FreeLibrary(g_module);
    g_module = nullptr;
    memset(&g_loaded, 0, sizeof g_loaded);
}

// Passing null goes back to the system's library.
void SetSetupApiForTesting(const SetupApiFunctions* functions) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_testing = functions;
}
