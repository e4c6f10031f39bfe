// The hard-drive exports list the block devices of this machine as lsblk
// shows them, with equal sizes, kinds and device numbers.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "qnapi32.h"
#include "support/outside_tool.h"
#include "support/shell.h"

namespace {

// What lsblk says about one device, kept to compare with the records of the exports.
struct Listed {
    uint64_t size;
    bool rotational;
    bool removable;
};

// KEY="value" pairs of one lsblk line.
std::map<std::string, std::string> Pairs(const std::string& line) {
    std::map<std::string, std::string> pairs;
    size_t at = 0;
    while (at < line.size()) {
        // For NAME="sda" SIZE="10" the first search stops at position 4, giving key NAME and value
        // sda. The next key then starts with the separating space, which is stripped below.
        const size_t eq = line.find("=\"", at);
        if (eq == std::string::npos)
            break;
        const size_t end = line.find('"', eq + 2);
        std::string key = line.substr(at, eq - at);
        while (!key.empty() && key.front() == ' ')
            key.erase(0, 1);
        pairs[key] = line.substr(eq + 2, end - eq - 2);
        at = end + 1;
    }
    return pairs;
}

TEST(HdExportsOnThisMachine, ListTheBlockDevicesLsblkShows) {
    if (!HaveTool("lsblk"))
        QN_SKIP_WITHOUT("lsblk is not installed");
    int exitCode = -1;
    // The options ask for sizes in bytes, whole devices without their partitions, no heading, and
    // KEY="value" pairs. Bytes matter: stoull below would read only the digits of a size such as
    // 1.5G.
    const std::string out = Shell("lsblk -b -d -n -P -o NAME,SIZE,ROTA,RM,MODEL,MAJ:MIN", &exitCode);
    ASSERT_EQ(exitCode, 0) << out;
    std::map<std::string, Listed> expected;   // by "major:minor"
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        auto pairs = Pairs(line);
        if (pairs.count("MAJ:MIN") == 0)
            continue;
        expected[pairs["MAJ:MIN"]] = {std::stoull(pairs["SIZE"]), pairs["ROTA"] == "1", pairs["RM"] == "1"};
    }

    uint32_t status = 0;
    uint32_t count = 0;
    ASSERT_TRUE(MxHdGetNoOfDrives(nullptr, &status, &count)) << status;
    EXPECT_EQ(count, expected.size()) << out;
    for (uint32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        mxHardDriveInfo drive;
        drive.StructLength = sizeof drive;
        ASSERT_TRUE(MxHdGetDriveInfo(nullptr, &status, i, &drive)) << status;
        const std::string numbers = std::to_string(drive.Major) + ":" + std::to_string(drive.Minor);
        // Must come before the lookup below, because operator[] would quietly add an empty entry
        // for an unknown device.
        ASSERT_EQ(expected.count(numbers), 1u) << numbers << "\n" << out;
        const Listed& listed = expected[numbers];
        // The size is split into two 32-bit halves. The high one is widened before the shift,
        // which would otherwise lose it.
        EXPECT_EQ((uint64_t{drive.SizeHigh} << 32) | drive.SizeLow, listed.size);
        EXPECT_EQ((drive.Kind & MXHD_ROTATIONAL) != 0, listed.rotational);
        EXPECT_EQ((drive.Kind & MXHD_REMOVABLE) != 0, listed.removable);
        mxHardDiskInfo disk;
        disk.StructLength = sizeof disk;
        ASSERT_TRUE(MxHdGetDiskInfo(nullptr, &status, i, &disk)) << status;
        EXPECT_EQ(disk.Rotational != 0, listed.rotational);
        // Rounds by way of tenths of a MiB. 1,600,000 bytes give 15 tenths, and (15 + 5) / 10 is
        // 2; 1,500,000 bytes give 14 tenths, which end as 1.
        EXPECT_EQ(uint64_t{disk.CapacityMiB}, (listed.size * 10 / (1024 * 1024) + 5) / 10);
        // Removing each match makes a device reported twice fail the lookup, and leaves behind
        // whatever the exports missed.
        expected.erase(numbers);
    }
    EXPECT_TRUE(expected.empty());
    mxHardDriveInfo beyond;
    beyond.StructLength = sizeof beyond;
    // Indexes run from 0 to count - 1, so count itself is the first one refused.
    EXPECT_FALSE(MxHdGetDriveInfo(nullptr, &status, count, &beyond));
    EXPECT_EQ(status, MXRC_BAD_VALUE);
}

}  // namespace
