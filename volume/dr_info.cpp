/*
 * Converts the direct recording structure between its little-endian sector form and a DrInfo, and
 * checks that its file sections fit the disc. Read recognises the identifier, checks version and
 * checksum, decodes the fields and marks the object valid only after Validate has passed. Write
 * and GetRecInfo depend on that mark: without it Write fails and GetRecInfo fills in nothing but
 * the record size. Sector offsets are shared by Read and Write, so a changed offset must suit
 * both.
 */
#include "volume/dr_info.h"

#include <cstdio>
#include <cstring>

#include "base/checksum.h"
#include "base/cs.h"
#include "base/report.h"

const char kDrIdentifier[45] = "Tarvo Direct Recording Information Structure";

namespace {

// Offsets of the sector.
enum : uint32_t {
    DR_VERSION = 0,
    DR_IDENTIFIER = 4,
    DR_TIME = 56,
    DR_MEDIUM = 128,
    DR_AREA = 132,
    DR_V1_TITLE = 160,
    DR_V1_TYPE = 164,
    DR_PRIORITY = 168,
    DR_UNFINISHED = 172,
    DR_COUNT = 176,
    DR_SECTOR_SIZE = 192,
    DR_V1_START = 196,
    DR_V1_LENGTH = 200,
    DR_FREE = 204,
    DR_RESERVE_AHEAD = 208,
    DR_RESERVE_BEHIND = 212,
    DR_SECTIONS = 256,
};

// Bytes 4 to 51: the identifier and four zero bytes.
constexpr uint32_t kComparedBytes = 48;
// Up to 24 of the 48 bytes may differ, so a damaged identifier still counts as this structure and
// goes on to the checksum. An all-zero sector differs in the 44 text bytes and is therefore taken
// as holding no structure.
constexpr uint32_t kMostDifferingBytes = 24;

// Each byte is widened before its shift, since a top byte of 0x80 or more would otherwise be
// shifted into the sign bit of an int. The bytes 78 56 34 12 (hex) give 0x12345678 on a host of
// either byte order.
uint32_t Get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void Put32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t Get64(const uint8_t* p) {
    return uint64_t{Get32(p)} | uint64_t{Get32(p + 4)} << 32;
}

void Put64(uint8_t* p, uint64_t value) {
    Put32(p, static_cast<uint32_t>(value));
    Put32(p + 4, static_cast<uint32_t>(value >> 32));
}

// Reports the reason and hands back the result code, so that a failed check can do both in one
// return statement.
ResultCode Refuse(const char* text) {
    char message[200];
    snprintf(message, sizeof message, "Direct recording information refused: %s", text);
    ReportText(LEVEL_ERROR, message);
    return kBadStructure;
}

}  // namespace

void DrInfo::Clear() {
    *this = DrInfo();
    // Copies the 44 characters without the terminating zero.
    memcpy(identifier, kDrIdentifier, 44);
    timeStamp = CsGetSystemTimeAsFileTime();
}

// kNotFound means that no structure was recognised and nothing is reported; kBadStructure means
// that one was recognised but cannot be used. After either result the object holds none of the
// sector's fields.
ResultCode DrInfo::Read(const uint8_t* sector, size_t bytes, uint64_t capacity, uint32_t blockSize) {
    Clear();
    if (sector == nullptr || bytes < kDrVersion1Bytes)
        return kNotFound;
    uint8_t expected[kComparedBytes] = {};
    memcpy(expected, kDrIdentifier, 44);
    uint32_t differing = 0;
    for (uint32_t i = 0; i < kComparedBytes; ++i)
        differing += sector[DR_IDENTIFIER + i] != expected[i] ? 1 : 0;
    if (differing > kMostDifferingBytes)
        return kNotFound;
    const uint32_t readVersion = Get32(sector + DR_VERSION);
    const uint32_t size = readVersion == 2 ? kDrVersion2Bytes : kDrVersion1Bytes;
    // The order matters: the length is tested before the checksum, which would otherwise read past
    // a buffer too short for version 2. The checksum covers all but the last two bytes of the
    // structure, which hold it low byte first.
    if ((readVersion != 1 && readVersion != 2) || bytes < size ||
        Crc16Compute(sector, size - 2) != (sector[size - 2] | sector[size - 1] << 8)) {
        ReportErrorText("Check sum or version of direct recording information is wrong", 0);
        return kBadStructure;
    }
    version = readVersion;
    // Keeps the bytes as found, including tolerated differences, and Write puts them back
    // unchanged.
    memcpy(identifier, sector + DR_IDENTIFIER, 44);
    timeStamp = Get64(sector + DR_TIME);
    mediumType = sector[DR_MEDIUM];
    areaSize = Get32(sector + DR_AREA);
    dataPriority = Get32(sector + DR_PRIORITY);
    unfinished = sector[DR_UNFINISHED];
    sectorSize = Get32(sector + DR_SECTOR_SIZE);
    freeSectors = Get32(sector + DR_FREE);
    reserveAhead = Get32(sector + DR_RESERVE_AHEAD);
    reserveBehind = Get32(sector + DR_RESERVE_BEHIND);
    // Version 1 keeps its single section in separate header fields; it becomes sections[0], so
    // later code need not tell the versions apart.
    if (version == 1) {
        sectionCount = 1;
        sections[0] = {Get32(sector + DR_V1_TITLE), Get32(sector + DR_V1_TYPE), Get32(sector + DR_V1_START),
                       Get32(sector + DR_V1_LENGTH)};
    } else {
        const uint32_t count = Get32(sector + DR_COUNT);
        // More sections than a disc can carry is a damaged count, not a
        // structure to cut down: what lies behind section 50 would be lost.
        if (count == 0 || count > kDrMaxSections) {
            Clear();
            ReportInternalError("Number of file sections in direct recording information is illegal");
            return kBadStructure;
        }
        sectionCount = count;
        for (uint32_t i = 0; i < count; ++i) {
            // Entries are 16 bytes long, so the third one (i = 2) lies at 256 + 32 = 288.
            const uint8_t* p = sector + DR_SECTIONS + 16 * i;
            sections[i] = {Get32(p), Get32(p + 4), Get32(p + 8), Get32(p + 12)};
        }
    }
    ResultCode result = kSuccess;
    // A block size of 0 skips this comparison. After a mismatch Validate is not run, so only one
    // reason is reported.
    if (blockSize != 0 && sectorSize != blockSize)
        result = Refuse("its sector size is not the disc's");
    if (result == kSuccess)
        result = Validate(capacity);
    if (result != kSuccess) {
        Clear();
        return result;
    }
    valid = true;
    // Section numbers count from 1: with three sections present the next is 4.
    nextSection = sectionCount + 1;
    return kSuccess;
}

ResultCode DrInfo::Validate(uint64_t capacity) const {
    // Without a known capacity the places must at least stay within the
    // 32-bit sector numbers the structure holds.
    const uint64_t limit = capacity != 0 ? capacity : uint64_t{0xFFFFFFFFu};
    if (sectionCount == 0 || sectionCount > kDrMaxSections)
        return Refuse("illegal number of file sections");
    if (areaSize == 0 || areaSize > limit)
        return Refuse("illegal size of the information area");
    if (reserveAhead > sections[0].start)
        return Refuse("the reserve ahead reaches into the first file");
    uint64_t end = 0;
    for (uint32_t i = 0; i < sectionCount; ++i) {
        const DrSection& section = sections[i];
        if (section.start < areaSize)
            return Refuse("a file section starts inside the information area");
        // Sections must be in ascending order but may touch. One starting at 100 with length 50
        // ends at 150, so the next may start at 150 but not at 149.
        if (section.start < end)
            return Refuse("file sections overlap");
        // The sum needs 64 bits: start 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits and
        // pass the limit check.
        end = uint64_t{section.start} + section.length;
        if (end > limit)
            return Refuse("a file section reaches beyond the disc");
    }
    if (end + freeSectors + reserveBehind > limit)
        return Refuse("the free sectors reach beyond the disc");
    return kSuccess;
}

ResultCode DrInfo::Write(uint8_t* buffer, size_t bytes, uint16_t* crc) const {
    // The version follows from the section count, not from the version read, so a version 2
    // structure with one section is written as version 1.
    const uint32_t writtenVersion = sectionCount > 1 ? 2 : 1;
    const uint32_t size = writtenVersion == 2 ? kDrVersion2Bytes : kDrVersion1Bytes;
    if (!valid || buffer == nullptr || bytes < size || sectionCount > kDrMaxSections) {
        ReportInternalError("Direct recording information cannot be written in DrInfo::Write()");
        return kInternalError;
    }
    // Clears the whole buffer, also behind the structure, so bytes without a field enter the
    // checksum as zero.
    memset(buffer, 0, bytes);
    Put32(buffer + DR_VERSION, writtenVersion);
    memcpy(buffer + DR_IDENTIFIER, identifier, 44);
    Put64(buffer + DR_TIME, timeStamp);
    buffer[DR_MEDIUM] = mediumType;
    Put32(buffer + DR_AREA, areaSize);
    Put32(buffer + DR_PRIORITY, dataPriority);
    buffer[DR_UNFINISHED] = unfinished != 0 ? 1 : 0;
    Put32(buffer + DR_SECTOR_SIZE, sectorSize);
    Put32(buffer + DR_FREE, freeSectors);
    Put32(buffer + DR_RESERVE_AHEAD, reserveAhead);
    Put32(buffer + DR_RESERVE_BEHIND, reserveBehind);
    if (writtenVersion == 1) {
        const DrSection& section = sections[0];
        Put32(buffer + DR_V1_TITLE, section.title);
        Put32(buffer + DR_V1_TYPE, section.fileType);
        Put32(buffer + DR_V1_START, section.start);
        Put32(buffer + DR_V1_LENGTH, section.length);
    } else {
        Put32(buffer + DR_COUNT, sectionCount);
        for (uint32_t i = 0; i < sectionCount; ++i) {
            uint8_t* p = buffer + DR_SECTIONS + 16 * i;
            Put32(p, sections[i].title);
            Put32(p + 4, sections[i].fileType);
            Put32(p + 8, sections[i].start);
            Put32(p + 12, sections[i].length);
        }
    }
    // Must come after all fields are stored, since it covers them; the two bytes it fills lie
    // outside the summed range.
    const uint16_t sum = Crc16Compute(buffer, size - 2);
    buffer[size - 2] = static_cast<uint8_t>(sum);
    buffer[size - 1] = static_cast<uint8_t>(sum >> 8);
    if (crc != nullptr)
        *crc = sum;
    return kSuccess;
}

// The record must have room for kDrRecInfoSize bytes. Section 0 gives the object's own title,
// type, start and length together with nextSection; numbers from 1 give a recorded section.
void DrInfo::GetRecInfo(uint8_t* record, uint32_t section) const {
    memset(record, 0, kDrRecInfoSize);
    Put32(record, kDrRecInfoSize);
    if (!valid || section > sectionCount)
        return;
    if (section == 0) {
        Put32(record + 4, title);
        Put32(record + 8, nextSection);
        Put32(record + 12, sectionCount);
        Put32(record + 16, fileType);
        Put32(record + 20, unfinished);
        Put32(record + 24, sectorSize);
        Put32(record + 28, start);
        Put32(record + 32, length);
        Put32(record + 36, freeSectors);
        return;
    }
    const DrSection& chosen = sections[section - 1];
    Put32(record + 4, chosen.title);
    Put32(record + 8, section);
    Put32(record + 12, sectionCount);
    Put32(record + 16, chosen.fileType);
    // Only the last section can be reported as unfinished; with three sections, 1 and 2 give 0.
    Put32(record + 20, section == sectionCount ? unfinished : 0);
    Put32(record + 24, sectorSize);
    Put32(record + 28, chosen.start);
    Put32(record + 32, chosen.length);
}

// Maps 40001 and up to sections from 1, so 40003 gives 3, while 40000 itself also gives 1. The
// result 0 means no section here, whereas GetRecInfo takes 0 as a request of its own.
uint32_t DrFileNumber(uint32_t fileNumber) {
    if (fileNumber == 40000)
        return 1;
    if (fileNumber >= 40001 && fileNumber <= 40000 + kDrMaxSections)
        return fileNumber - 40000;
    return 0;
}
