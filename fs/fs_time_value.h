// The time value that the ISO 9660 and the UDF builders share, and its three
// on-disc forms: the 17-byte and 7-byte dates of ECMA-119 (IsoTimeStamp) and
// the 12-byte timestamp of ECMA-167 (TIMESTAMP). Both names stand for the same
// value with the same rules; only the forms and the texts of their messages
// differ.
//
//   IsoTimeStamp created;          // not set
//   created.Set(fileTime);         // local time with the present offset
//   created.StoreLong(pvd + 813);
#pragma once

#include <cstdint>

#include "base/result.h"

enum : uint16_t {
    TIME_KIND_UTC = 0,
    TIME_KIND_LOCAL = 1,          // local time with an offset from UTC
    TIME_KIND_NOT_SET = 0xFFFF,
};

constexpr int16_t kTimeOffsetUnspecified = -2047;   // 0xF801
constexpr int16_t kTimeOffsetLimit = 1440;          // minutes either side of UTC
constexpr uint32_t kTimeZoneLocal = 0xF000;         // SetTimeZone: take the system's offset
constexpr uint64_t kNoFileTime = ~uint64_t{0};

// Kind, offset (minutes east of UTC) and a file time in UTC (100 ns units
// since 1601-01-01).
struct FsTimeValue {
    uint16_t kind;
    int16_t offset;
    uint64_t time;

    FsTimeValue() { Init(); }

    // Not set: kind 0xFFFF, offset 0xFFFF, no time.
    void Init();
    bool IsSet() const { return kind != TIME_KIND_NOT_SET; }
    // kTimeZoneLocal asks for the offset in force now; any other value is the offset.
    void SetTimeZone(uint32_t value);
    // A value that is not set becomes local time with the present offset first.
    void Set(uint64_t fileTime);
    void SetNow();
    // The file time of the value, kNoFileTime when it is not set.
    uint64_t FileTime() const { return IsSet() ? time : kNoFileTime; }
};

struct IsoTimeStamp : FsTimeValue {
    IsoTimeStamp() = default;
    explicit IsoTimeStamp(const FsTimeValue& value) : FsTimeValue(value) {}

    // 0, or 2 with a warning for a bad offset or a time with all bits set.
    [[nodiscard]] ResultCode Check() const;
    void LoadLong(const uint8_t* form);      // 17 bytes, ECMA-119 8.4.26.1
    void StoreLong(uint8_t* form) const;
    void LoadShort(const uint8_t* form);     // 7 bytes, ECMA-119 9.1.5
    void StoreShort(uint8_t* form) const;
};

struct TIMESTAMP : FsTimeValue {
    TIMESTAMP() = default;
    explicit TIMESTAMP(const FsTimeValue& value) : FsTimeValue(value) {}

    // As IsoTimeStamp::Check, and 1 for a kind other than 0 and 1.
    [[nodiscard]] ResultCode Check() const;
    void Load(const uint8_t* form);          // 12 bytes, ECMA-167 1/7.3
    void Store(uint8_t* form) const;
};

// The system's offset of local time from UTC now, in minutes east; kTimeOffsetUnspecified
// when it lies beyond a day.
int16_t LocalTimeOffsetNow();
