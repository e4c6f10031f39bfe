// The attributes of a volume: the record checks of the attribute exports, the
// ANSI records turned into the wide ones the volume takes, and the size of the
// wide record of each type. The project-file replay runs the same checks on the
// records it rebuilds, so that a record from a file reaches the volume only as
// an application's record would.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "qnapi32.h"

constexpr uint32_t kVolumeAttrSize = 40;
constexpr uint32_t kVolumeAttrWSize = 72;
constexpr uint32_t kVolumeSetAttrSize = 144;
constexpr uint32_t kVolumeSetAttrWSize = 272;
constexpr uint32_t kVolumeTimesSize = 36;
constexpr uint32_t kFileTimesSize = 16;
constexpr uint32_t kIso9660RulesSize = 48;
constexpr uint32_t kIso9660OptSize = 540;
constexpr uint32_t kIso9660OptShortSize = MXISO9660OPT_SHORT;     // 296
constexpr uint32_t kIso9660OptWSize = 1072;
constexpr uint32_t kIso9660OptWShortSize = MXISO9660OPTW_SHORT;   // 588
constexpr uint32_t kJolietRulesSize = 12;
constexpr uint32_t kUdfOptSize = 196;
constexpr uint32_t kUdfOptWSize = 384;
constexpr uint32_t kPlayListTextChars = 1024;

// True for the types the volume's file sets take (the others go to the volume's
// own SetAttribute with the title number).
bool IsFsAttributeType(uint32_t type);

// The checks both forms share: the attribute record, its type, the title number
// and the records that are the same in both forms. 3 or 4, with the messages.
[[nodiscard]] ResultCode CheckAttributeRecord(const mxAttribute* attribute, uint32_t title);
// The shared checks, then those of the ANSI or the wide records.
[[nodiscard]] ResultCode CheckVolAttribute(uint32_t title, const mxAttribute* attribute);
[[nodiscard]] ResultCode CheckVolAttributeW(uint32_t title, const mxAttribute* attribute);

// A checked attribute in the form the volume takes: the ANSI records of types
// 0, 1, 101, 201 and 301 widened into a record of their own, a wide play-list
// text narrowed to the 8-bit text the volume reads. Owns what it made.
class VolAttribute {
public:
    VolAttribute() = default;
    ~VolAttribute();
    VolAttribute(const VolAttribute&) = delete;
    VolAttribute& operator=(const VolAttribute&) = delete;

    // From a checked ANSI attribute (6 when the wide record cannot be had).
    [[nodiscard]] ResultCode FromAnsi(const mxAttribute* attribute);
    // From a checked wide attribute (the play-list text: 409 when it cannot be narrowed).
    [[nodiscard]] ResultCode FromWide(const mxAttribute* attribute);

    uint32_t Type() const { return type_; }
    const void* Data() const { return data_; }

private:
    uint32_t type_ = 0;
    const void* data_ = nullptr;
    void* owned_ = nullptr;
};
