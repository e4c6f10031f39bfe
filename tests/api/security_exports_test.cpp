// The drive-security exports: the checks every request passes on every
// system, before anything reaches a drive or a class of devices.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/dev_handle.h"
#include "device/dev_list.h"
#include "qnapi32.h"
#include "support/message_capture.h"
#include "support/scratch.h"
#include "support/security_desc.h"

namespace {

// Calls the exported security functions with requests that must fail, and checks the status and,
// where one is expected, the text of message 1025. Two tests walk a table of spoiled records with
// the drive list emptied first; the third sends a sound request while an image handle is open and
// expects the busy status. Which check answers first matters here, since several rows are wrong in
// more than one way.
TEST(SecurityExports, RecordChecksOfSetSecurityInfo) {
    // With the list empty, drives 0 and 3 are both unknown. The row that pairs a permissive
    // descriptor with drive 0 still expects the text about everyone, so the descriptor has to be
    // checked before the drive is looked up.
    FreeApiDevList();
    const sd::Bytes restrictive = sd::Restrictive();
    const sd::Bytes everyone = sd::Descriptor(true, {{0, 0, sd::kGenericAll, sd::Everyone()}});
    const sd::Bytes guests = sd::Descriptor(true, {{0, 0, sd::kGenericWrite, sd::Guests()}});
    // A null access list is not an empty one: on Windows null grants access to everybody, while
    // empty grants it to nobody.
    const sd::Bytes nullDacl = sd::Descriptor(true, {}, true);
    // Spoils a copy, so restrictive stays usable in the other rows. Byte 0 of a security
    // descriptor is its revision, which is 1 in a valid one.
    sd::Bytes broken = restrictive;
    broken[0] = 7;
    struct Case {
        const char* what;
        bool nullRecord;
        uint32_t length;
        const sd::Bytes* desc;
        // 0xFFFFFFFF addresses the request to the classes named in the record, another number to
        // that one drive.
        uint32_t devNo;
        uint32_t expected;
        const char* message;   // a text of message 1025, or null
    } cases[] = {
        {"no record", true, 0, nullptr, 0xFFFFFFFFu, MXRC_BAD_POINTER, nullptr},
        {"short record", false, sizeof(mxSecurityInfo) - 4, &restrictive, 0xFFFFFFFFu, MXRC_BAD_VALUE,
         "mxSecurityInfo::StructLength"},
        {"not a descriptor", false, sizeof(mxSecurityInfo), &broken, 0xFFFFFFFFu, MXRC_BAD_VALUE,
         "mxSecurityInfo::pDesc"},
        {"everyone has full access", false, sizeof(mxSecurityInfo), &everyone, 0xFFFFFFFFu, MXRC_BAD_VALUE,
         "everyone"},
        {"guests may write", false, sizeof(mxSecurityInfo), &guests, 0xFFFFFFFFu, MXRC_BAD_VALUE, "everyone"},
        {"null access list", false, sizeof(mxSecurityInfo), &nullDacl, 0xFFFFFFFFu, MXRC_BAD_VALUE, "everyone"},
        {"permissive for one drive", false, sizeof(mxSecurityInfo), &everyone, 0, MXRC_BAD_VALUE, "everyone"},
        {"no such drive", false, sizeof(mxSecurityInfo), &restrictive, 3, MXRC_BAD_VALUE, "DevNo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mxSecurityInfo info;
        memset(&info, 0, sizeof info);
        info.StructLength = c.length;
        info.Classes = MXSECURITY_OPTICAL;
        if (c.desc != nullptr) {
            info.pDesc = const_cast<uint8_t*>(c.desc->data());
            info.nDesc = static_cast<uint32_t>(c.desc->size());
        }
        // Created anew per row, so a text from an earlier row cannot satisfy this one.
        MessageCapture capture;
        uint32_t status = 0;
        EXPECT_FALSE(MxDevSetSecurityInfo(nullptr, &status, c.devNo, c.nullRecord ? nullptr : &info));
        EXPECT_EQ(status, c.expected);
        if (c.message != nullptr) {
            EXPECT_TRUE(capture.Contains(1025, c.message));
        }
    }
}

// Drive 0 is unknown in these rows too, yet the first two expect the complaint about the length or
// the room: the drive is looked up last.
TEST(SecurityExports, RecordChecksOfGetSecurityInfo) {
    FreeApiDevList();
    uint8_t buffer[256];
    struct Case {
        const char* what;
        uint32_t length;
        uint32_t size;
        uint32_t devNo;
        uint32_t expected;
        const char* message;
    } cases[] = {
        {"short record", sizeof(mxSecurityInfo) - 4, sizeof buffer, 0, MXRC_BAD_VALUE, "mxSecurityInfo::StructLength"},
        {"no room", sizeof(mxSecurityInfo), 0, 0, MXRC_BAD_VALUE, "mxSecurityInfo::nDesc"},
        {"no such drive", sizeof(mxSecurityInfo), sizeof buffer, 0, MXRC_BAD_VALUE, "DevNo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mxSecurityInfo info;
        memset(&info, 0, sizeof info);
        info.StructLength = c.length;
        info.pDesc = buffer;
        info.nDesc = c.size;
        MessageCapture capture;
        uint32_t status = 0;
        EXPECT_FALSE(MxDevGetSecurityInfo(nullptr, &status, c.devNo, &info));
        EXPECT_EQ(status, c.expected);
        EXPECT_TRUE(capture.Contains(1025, c.message));
    }
}

TEST(SecurityExports, OpenHandlesRefuseTheChangingRequests) {
    ScratchDir scratch;
    const std::string image = scratch.File("blank.img");
    uint32_t status = 0;
    mxImageOptions options = {sizeof(mxImageOptions), 0, 5, 0xFFFFFFFFu, 20000};
    MXDEVHANDLE device = MxDevCreateImage(nullptr, &status, image.c_str(), &options);
    ASSERT_NE(device, nullptr) << status;
    const sd::Bytes restrictive = sd::Restrictive();
    // Nothing is wrong with this record, so the open image handle is what MXRC_BUSY has to come
    // from.
    mxSecurityInfo info;
    memset(&info, 0, sizeof info);
    info.StructLength = sizeof info;
    info.Classes = MXSECURITY_OPTICAL;
    info.pDesc = const_cast<uint8_t*>(restrictive.data());
    info.nDesc = static_cast<uint32_t>(restrictive.size());
    EXPECT_FALSE(MxDevSetSecurityInfo(nullptr, &status, 0xFFFFFFFFu, &info));
    EXPECT_EQ(status, MXRC_BUSY);
    EXPECT_FALSE(MxDevSetAccessToken(nullptr, &status, nullptr));
    EXPECT_EQ(status, MXRC_BUSY);
    // Left open, the handle would make security requests in later tests of this process fail as
    // busy too.
    EXPECT_TRUE(MxDevClose(nullptr, &status, device));
}

}  // namespace
