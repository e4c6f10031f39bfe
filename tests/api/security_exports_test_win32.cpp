// Drive security on Windows: a restrictive descriptor reaches the setup
// library (a table of the test's own, so that the machine stays unchanged)
// for every device of the classes asked; a permissive one reaches nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <ios>
#include <string>
#include <vector>

#include "base/cs.h"
#include "device/setup_api_win32.h"
#include "qnapi32.h"
#include "support/message_capture.h"
#include "support/security_desc.h"

namespace {

// Replaces the Windows setup functions by fakes that write down their calls in g_seen, then sends
// class-wide security requests through the export and compares the recorded sequence. The fixture
// clears g_seen and installs the table before each test and takes it out afterwards; SetClasses
// builds the record and hands back the status. The devices field says how many devices the fake
// enumeration yields, so it decides how often a property is set.
struct Observed {
    std::vector<std::string> calls;
    std::vector<std::vector<uint8_t>> descriptors;
    DWORD devices = 2;
} g_seen;

// The fakes pass this value along without dereferencing it, so it need not point at anything.
HDEVINFO const kSet = reinterpret_cast<HDEVINFO>(0x1234);

HDEVINFO WINAPI CreateList(const GUID*, HWND, PCSTR, PVOID) {
    g_seen.calls.push_back("create");
    return kSet;
}
// Returns the list it was given, as the real function does when it adds a class to an existing
// list; two classes thus give two calls on one list.
HDEVINFO WINAPI ClassDevs(const GUID*, PCSTR, HWND, DWORD, HDEVINFO set, PCSTR, PVOID) {
    g_seen.calls.push_back("classdevs");
    return set;
}
BOOL WINAPI DestroyList(HDEVINFO) {
    g_seen.calls.push_back("destroy");
    return TRUE;
}
// Ends as the real enumeration does: with devices at 2, indexes 0 and 1 succeed and 2 fails with
// ERROR_NO_MORE_ITEMS. It records nothing, so no enumeration appears in the expected call lists.
BOOL WINAPI Enum(HDEVINFO, DWORD index, PSP_DEVINFO_DATA) {
    if (index >= g_seen.devices) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    return TRUE;
}
BOOL WINAPI SetProperty(HDEVINFO, PSP_DEVINFO_DATA, DWORD property, const BYTE* data, DWORD size) {
    g_seen.calls.push_back("set " + std::to_string(property));
    g_seen.descriptors.emplace_back(data, data + size);
    return TRUE;
}
BOOL WINAPI GetProperty(HDEVINFO, PSP_DEVINFO_DATA, DWORD, PDWORD, PBYTE, DWORD, PDWORD) {
    return FALSE;
}
BOOL WINAPI InstanceId(HDEVINFO, PSP_DEVINFO_DATA, PSTR, DWORD, PDWORD) {
    return FALSE;
}

const SetupApiFunctions kObserver = {CreateList, ClassDevs, DestroyList, Enum, SetProperty, GetProperty, InstanceId};

class SecurityExportsOnWindows : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen = Observed();
        SetSetupApiForTesting(&kObserver);
    }
    void TearDown() override { SetSetupApiForTesting(nullptr); }

    uint32_t SetClasses(const sd::Bytes& descriptor, uint32_t classes) {
        mxSecurityInfo info;
        memset(&info, 0, sizeof info);
        info.StructLength = sizeof info;
        info.Classes = classes;
        info.pDesc = const_cast<uint8_t*>(descriptor.data());
        info.nDesc = static_cast<uint32_t>(descriptor.size());
        uint32_t status = 0;
        MxDevSetSecurityInfo(nullptr, &status, 0xFFFFFFFFu, &info);
        return status;
    }
};

TEST_F(SecurityExportsOnWindows, ARestrictiveDescriptorGoesToEveryDeviceOfTheClasses) {
    const sd::Bytes restrictive = sd::Restrictive();
    ASSERT_EQ(SetClasses(restrictive, MXSECURITY_OPTICAL | MXSECURITY_DISK), MXRC_SUCCESS);
    // Two classes give two classdevs entries, two devices give two set entries, and the single
    // list is destroyed last.
    const std::vector<std::string> expected = {"create", "classdevs", "classdevs", "set 23", "set 23", "destroy"};
    EXPECT_EQ(g_seen.calls, expected);
    ASSERT_EQ(g_seen.descriptors.size(), 2u);
    EXPECT_EQ(g_seen.descriptors[0], restrictive);
}

TEST_F(SecurityExportsOnWindows, APermissiveDescriptorIsRefusedAndNothingChanges) {
    const sd::Bytes everyone = sd::Descriptor(true, {{0, 0, sd::kGenericAll, sd::Everyone()}});
    const sd::Bytes nullDacl = sd::Descriptor(true, {}, true);
    for (const sd::Bytes* descriptor : {&everyone, &nullDacl}) {
        MessageCapture capture;
        EXPECT_EQ(SetClasses(*descriptor, MXSECURITY_OPTICAL | MXSECURITY_SCSI | MXSECURITY_IDE), MXRC_BAD_VALUE);
        EXPECT_TRUE(capture.Contains(1025, "everyone"));
    }
    // g_seen is not cleared between the two descriptors, so one check covers both: not even a list
    // was created.
    EXPECT_TRUE(g_seen.calls.empty());
}

TEST_F(SecurityExportsOnWindows, ADeviceThatRefusesEndsTheRequest) {
    struct Refuser {
        static BOOL WINAPI Set(HDEVINFO, PSP_DEVINFO_DATA, DWORD, const BYTE*, DWORD) {
            g_seen.calls.push_back("refused");
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    };
    // kObserver is const and shared, so the one entry is exchanged in a copy.
    SetupApiFunctions refusing = kObserver;
    refusing.SetDeviceRegistryPropertyA = Refuser::Set;
    SetSetupApiForTesting(&refusing);
    MessageCapture capture;
    EXPECT_EQ(SetClasses(sd::Restrictive(), MXSECURITY_OPTICAL), MXRC_DRIVER_FAILURE);
    // System error 5 is ERROR_ACCESS_DENIED, the value the fake passed to SetLastError.
    EXPECT_TRUE(capture.Contains(1025, "Failed to set new device security descriptor due to system error 5"));
    // Two devices are on offer but refused appears once: the request stops at the first failure
    // and still destroys its list.
    const std::vector<std::string> expected = {"create", "classdevs", "refused", "destroy"};
    EXPECT_EQ(g_seen.calls, expected);
}

TEST_F(SecurityExportsOnWindows, SystemsBeforeWindows2000AreRefused) {
    struct Case {
        uint32_t flags;
        uint32_t status;
    };
    // The row with an extra high bit expects success as well: a bit beside the version flag must
    // not turn a supported system into a refused one.
    const Case cases[] = {{CS_VER_WIN98, MXRC_NOT_ALLOWED},       {CS_VER_WINME, MXRC_NOT_ALLOWED},
                          {CS_VER_NT4, MXRC_NOT_ALLOWED},         {CS_VER_WIN2000, MXRC_SUCCESS},
                          {CS_VER_XP | 0x10000000u, MXRC_SUCCESS}, {CS_VER_VISTA, MXRC_SUCCESS}};
    // The version flags outlive this test, so they are put back after the loop. The loop uses
    // EXPECT checks, which do not return early, so the restoring call is reached after a failed
    // row too.
    const uint32_t saved = CsGetVersionFlags();
    for (const Case& c : cases) {
        // SetUp ran once for the whole test, so the calls of the row before have to be cleared
        // here.
        g_seen = Observed();
        CsSetVersionFlagsForTesting(c.flags);
        MessageCapture capture;
        EXPECT_EQ(SetClasses(sd::Restrictive(), MXSECURITY_OPTICAL), c.status) << std::hex << c.flags;
        if (c.status == MXRC_NOT_ALLOWED) {
            EXPECT_TRUE(capture.Contains(1025, "OS not supported"));
            EXPECT_TRUE(g_seen.calls.empty());
        } else {
            EXPECT_FALSE(g_seen.calls.empty());
        }
    }
    CsSetVersionFlagsForTesting(saved);
}

}  // namespace
