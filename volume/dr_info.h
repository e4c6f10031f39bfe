// DrInfo: the sector that describes the files recorded directly onto a disc
// without a file system (their title numbers, types, places and lengths, the
// room still free), in memory and on disc. The volume reads it when it mounts
// such a disc and writes it before and after each recorded file.
//
// A structure read from a disc is checked against the disc before anything
// trusts it: a section that reaches past the disc, sections that overlap or a
// free count larger than the room left would make the next file start inside
// recorded data.
//
//   DrInfo info;
//   if (info.Read(sector, 2048, capacity, 2048) == kSuccess) ...
//   info.Write(sector, 2048, nullptr);
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"

constexpr uint32_t kDrMaxSections = 50;
constexpr uint32_t kDrVersion1Bytes = 256;
constexpr uint32_t kDrVersion2Bytes = 2048;
constexpr uint32_t kDrRecInfoSize = 40;
constexpr uint32_t kDrRecInfoOldSize = 32;
constexpr uint32_t kDrFileTypeData = 100;
constexpr uint32_t kDrDataPriority = 0x80000000u;
// The identifier at offset 4 (44 characters, no NUL).
extern const char kDrIdentifier[45];

struct DrSection {
    uint32_t title;
    uint32_t fileType;
    uint32_t start;
    uint32_t length;   // sectors
};

struct DrInfo {
    uint32_t version = 1;
    uint8_t identifier[48] = {};
    uint64_t timeStamp = 0;
    bool valid = false;              // the structure exists on the medium
    uint8_t mediumType = 0;
    uint32_t areaSize = 0;           // information area, sectors
    uint32_t sectorSize = 0;
    uint32_t freeSectors = 0;
    uint32_t reserveAhead = 0;
    uint32_t reserveBehind = 0;
    uint32_t nextSection = 1;        // the number of sections + 1
    // The section being recorded.
    uint32_t title = 0;
    uint32_t fileType = 0;
    uint32_t start = 0;
    uint32_t length = 0;
    uint32_t unfinished = 0;         // a write of the last file broke off
    uint32_t dataPriority = kDrDataPriority;
    DrSection sections[kDrMaxSections] = {};
    uint32_t sectionCount = 0;

    // Version 1, the identifier, no sections, not valid, stamped now.
    void Clear();
    // Parses a sector. kNotFound without a message when it is no structure (too
    // short, another identifier); kBadStructure with a message when it claims
    // to be one but its check sum, version or contents are wrong. `capacity` is
    // the number of sectors of the disc (0: not known) and `blockSize` the
    // medium's sector size (0: not known); every place is checked against
    // them. A refused sector leaves the structure cleared.
    [[nodiscard]] ResultCode Read(const uint8_t* sector, size_t length, uint64_t capacity, uint32_t blockSize);
    // Checks the places of the sections and the free room against a disc of
    // `capacity` sectors, in 64-bit arithmetic; prints what is wrong.
    [[nodiscard]] ResultCode Validate(uint64_t capacity) const;
    // Builds the sector (version 2 with more than one section, else 1). A
    // structure that is not valid, or a buffer too short for it, writes nothing
    // and gives kInternalError: a caller must never send a stale buffer on.
    [[nodiscard]] ResultCode Write(uint8_t* buffer, size_t length, uint16_t* crc) const;
    // The 40-byte mxDirectRecInfo of section n (0: the section being recorded).
    void GetRecInfo(uint8_t* record, uint32_t section) const;
};

// The section of a file number of a directly recorded disc: 1 for 40000,
// n - 40000 for 40001 to 40050, 0 for any other.
uint32_t DrFileNumber(uint32_t fileNumber);
