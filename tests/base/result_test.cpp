/*
 * Checks how error numbers from several sources turn into the program's result codes, by feeding
 * literal inputs to the mapping functions and comparing what comes back. The DOS, copy and
 * identity mappings are judged by their return value alone. FsMapError can also print a message,
 * so two of its tests create a MessageCapture before each call and look at what it collected. The
 * expected numbers are written out as literals, so a changed mapping has to be changed here too.
 */
#include <gtest/gtest.h>

#include "base/result.h"
#include "support/message_capture.h"

namespace {

struct MapCase {
    uint32_t input;
    ResultCode expected;
};

TEST(MapDosError, FollowsItsTable) {
    // Many inputs share one result. The last row holds the inputs that end at 8, up to the extreme
    // 0xFFFFFFFF.
    const MapCase cases[] = {
        {0, 0}, {1, 401}, {6, 401}, {13, 401}, {19, 401}, {30, 401}, {2, 400}, {20, 400},
        {34, 400}, {4, 7}, {5, 407}, {9, 2}, {11, 1}, {16, 1}, {12, 6}, {14, 3}, {22, 4},
        {24, 402}, {28, 408}, {3, 8}, {7, 8}, {17, 8}, {255, 8}, {0xFFFFFFFF, 8},
    };
    for (const MapCase& c : cases)
        EXPECT_EQ(MapDosError(c.input), c.expected) << "error " << c.input;
}

TEST(MapCopyError, FollowsItsTable) {
    // The position in the table is the copy error code: entry 9 is 210, so MapCopyError(9) must
    // give 210.
    const ResultCode table[] = {0, 1, 3, 4, 5, 6, 7, 8, 101, 210, 205, 409, 401, 406, 405,
                                407, 408, 8, 104, 207, 205, 8, 8};
    for (uint32_t code = 0; code < sizeof table / sizeof table[0]; ++code)
        EXPECT_EQ(MapCopyError(code), table[code]) << "code " << code;
    // 1000 lies far beyond the table, and such a code must come back as an internal error.
    EXPECT_EQ(MapCopyError(1000), kInternalError);
}

TEST(MapResult, IsTheIdentity) {
    for (ResultCode code : {0u, 1u, 206u, 510u, 608u})
        EXPECT_EQ(MapResult(code), code);
}

// Driver codes 0..39 as 0x0Fxx words; kPanic marks those that print message 1005.
constexpr ResultCode kPanic = 0xFFFFFFFF;

TEST(FsMapError, DriverCodes) {
    // Indexed by driver code. A kPanic entry is only a marker and is never compared with the
    // result; those codes must return kInternalError.
    const ResultCode table[40] = {
        0, 108, 400, kPanic, 7, 100, 5, kPanic, kPanic, 2,            // 0-9
        kPanic, 1, 6, 5, 3, kPanic, 1, kPanic, kPanic, 107,           // 10-19
        kPanic, kPanic, 4, kPanic, 1, kPanic, kPanic, kPanic, 203, kPanic,  // 20-29
        202, kPanic, kPanic, kPanic, kPanic, kPanic, kPanic, kPanic, kPanic, 106,  // 30-39
    };
    for (uint32_t code = 0; code < 40; ++code) {
        // A fresh capture for each code, so that a message printed for one cannot count for the
        // next.
        MessageCapture capture;
        const ResultCode rc = FsMapError(0x0F00u | code);
        if (code == 0) {
            EXPECT_EQ(rc, kSuccess);
            continue;  // 0x0F00 is a nonzero word whose driver code is 0
        }
        if (table[code] == kPanic) {
            EXPECT_EQ(rc, kInternalError) << "driver code " << code;
            EXPECT_TRUE(capture.Contains(1005, "Unknown error number detected in FsMapError()"))
                << "driver code " << code;
        } else {
            EXPECT_EQ(rc, table[code]) << "driver code " << code;
            // Only message 1005 is ruled out, because a mapped code may print another: code 22
            // gives 4 and prints 1025.
            EXPECT_EQ(capture.Count(1005), 0u) << "driver code " << code;
        }
    }
}

TEST(FsMapError, SpecialWords) {
    struct Case {
        DevStatus status;
        ResultCode expected;
        uint32_t messageId;     // 0: nothing printed
        const char* text;
    };
    // In the carried words the byte above 0xFF is the low part of the result and the lowest byte
    // the high part: 0x5CFF02 gives 0x025C, which is 604. In sense words the key is the high byte
    // and the ASC the low one: 0x0651 is key 6 with ASC 0x51.
    const Case cases[] = {
        {0, 0, 0, nullptr},
        {0x0FFF, 8, 0, nullptr},                        // failure without detail: silent
        {0x0F28, 8, 1005, "Unknown error number detected in FsMapError()"},
        {0x0FFE, 8, 1005, "Unknown error number detected in FsMapError()"},
        {0x0F16, 4, 1025, "Bad request: Bad driver parameter"},
        {0x0F05, 100, 0, nullptr},                      // driver code 5 ends at the sense key
        {0x5CFF02, 604, 0, nullptr},                    // carried result codes
        {0x08FF00, 8, 0, nullptr},
        {0x01FF00, 1, 0, nullptr},
        {DevStatusFromResult(kVerifyMismatch), 510, 0, nullptr},
        {0x0206, 202, 0, nullptr},                      // the ASC wins over the key
        {0x0204, 101, 0, nullptr},                      // ASC not listed: key 2
        {0x0500, 100, 0, nullptr},
        {0x003A, 102, 0, nullptr},
        {0x0344, 104, 0, nullptr},                      // ASC in 0x40..0x4C
        {0x0374, 205, 0, nullptr},                      // ASC 0x74 not listed: key 3
        {0x0400, 205, 0, nullptr},
        {0x0700, 202, 0, nullptr},
        {0x0800, 210, 0, nullptr},
        {0x0B00, 101, 0, nullptr},
        {0x0C00, 100, 0, nullptr},
        {0x0651, 206, 0, nullptr},
        {0x0630, 204, 0, nullptr},
        {0x0663, 205, 0, nullptr},
        {0x0605, 100, 0, nullptr},                      // ASC below 6 is not looked up
    };
    for (const Case& c : cases) {
        MessageCapture capture;
        EXPECT_EQ(FsMapError(c.status), c.expected) << std::hex << "status 0x" << c.status;
        if (c.messageId == 0) {
            EXPECT_TRUE(capture.Messages().empty()) << std::hex << "status 0x" << c.status;
        } else {
            // Exactly one message may appear. A wrong count ends the whole test, so the later
            // cases do not run.
            ASSERT_EQ(capture.Messages().size(), 1u) << std::hex << "status 0x" << c.status;
            EXPECT_TRUE(capture.Contains(c.messageId, c.text));
        }
    }
}

TEST(FsMapError, AscTable) {
    const std::pair<uint32_t, ResultCode> listed[] = {
        {0x06, 202}, {0x27, 202}, {0x32, 202}, {0x5D, 202}, {0x73, 202},
        {0x08, 104}, {0x1B, 104}, {0x3E, 104}, {0x40, 104}, {0x4C, 104}, {0x53, 104}, {0x65, 104},
        {0x0C, 206}, {0x50, 206}, {0x51, 206}, {0x72, 206},
        {0x21, 205}, {0x2E, 205}, {0x63, 205},
        {0x30, 204}, {0x31, 204}, {0x57, 204},
        {0x3A, 102}, {0x5A, 102},
    };
    // The key stays at 1 while the ASC varies, so differing results come from the ASC: 0x0100 with
    // 0x3A is 0x013A and gives 102.
    for (const auto& [asc, expected] : listed)
        EXPECT_EQ(FsMapError(0x0100u | asc), expected) << std::hex << "asc 0x" << asc;
}

}  // namespace
