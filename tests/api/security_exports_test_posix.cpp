// Drive security on Linux: after every check the requests are refused as not
// supported, and nothing reaches the driver library.
#include <gtest/gtest.h>

#include <cstring>

#include "qnapi32.h"
#include "support/message_capture.h"
#include "support/scripted_drive.h"
#include "support/security_desc.h"

namespace {

// Sends set, get and token requests that are valid in form to a scripted driver library with one
// drive, and expects the same refusal for all of them. One table drives three exports: request
// picks the call, while devNo and removing shape the record. The library's call counts then show
// that no security function of the driver was reached.
TEST(SecurityExportsOnLinux, EveryRequestThatPassesItsChecksIsNotSupported) {
    ScriptedDriveLibrary lib;
    lib.AddDrive(0, 1, 0);
    const sd::Bytes restrictive = sd::Restrictive();
    uint8_t buffer[256];
    struct Case {
        const char* what;
        int request;   // 0 set, 1 get, 2 token
        uint32_t devNo;
        bool removing;
    } cases[] = {
        {"classes", 0, 0xFFFFFFFFu, false},
        {"classes, removing", 0, 0xFFFFFFFFu, true},
        {"one drive", 0, 0, false},
        {"one drive, removing", 0, 0, true},
        {"reading a drive's", 1, 0, false},
        {"access token", 2, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mxSecurityInfo info;
        memset(&info, 0, sizeof info);
        info.StructLength = sizeof info;
        info.Classes = MXSECURITY_OPTICAL | MXSECURITY_DISK;
        // A read needs a buffer to fill. A removal keeps the null pDesc and zero nDesc of the
        // memset: a set request without a descriptor asks for removal.
        if (c.request == 1) {
            info.pDesc = buffer;
            info.nDesc = sizeof buffer;
        } else if (!c.removing) {
            info.pDesc = const_cast<uint8_t*>(restrictive.data());
            info.nDesc = static_cast<uint32_t>(restrictive.size());
        }
        // Drops the calls of earlier rows, so the counts below belong to this row.
        lib.ClearCalls();
        MessageCapture capture;
        uint32_t status = 0;
        const MXBOOL ok = c.request == 0   ? MxDevSetSecurityInfo(nullptr, &status, c.devNo, &info)
                          : c.request == 1 ? MxDevGetSecurityInfo(nullptr, &status, c.devNo, &info)
                                           : MxDevSetAccessToken(nullptr, &status, nullptr);
        EXPECT_FALSE(ok);
        EXPECT_EQ(status, MXRC_NOT_ALLOWED);
        EXPECT_TRUE(capture.Contains(1025, "not supported on this system"));
        // Counts cannot be negative, so a zero sum means that each of the three is zero.
        EXPECT_EQ(lib.CountOf("DrvSetSecurityDesc") + lib.CountOf("DrvGetSecurityDesc") +
                      lib.CountOf("DrvSetAccessToken"),
                  0u);
    }
}

}  // namespace
