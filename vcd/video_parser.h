// The video syntax walk of a Video CD stream: finds the start codes of an MPEG
// video elementary stream, counts pictures (a field picture once both fields
// are seen), keeps the first sequence header and tells the packet walk which
// syntax units a packet carried, so that it can find the access units.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/object_memory.h"
#include "base/result.h"

// Flags of the current packet.
enum : uint32_t {
    VP_SEQUENCE = 1,        // a sequence header start code was met
    VP_GOP = 2,             // a GOP header was met
    VP_PICTURE_AFTER_GOP = 4,
    VP_SCAN_INFO = 0x10,    // user data with tag 0x10
    VP_USER_TAG_11 = 0x20,  // user data with tag 0x11
};

constexpr uint32_t kVideoUnitLimit = 262144;

class VideoCdVideoParser : public MemObject {
public:
    // `relaxed` skips the frame-rate test; `sequenceHeader` (12 bytes) receives
    // the first sequence header while its byte 3 is not yet 0xB3.
    VideoCdVideoParser(bool relaxed, uint8_t* sequenceHeader);

    // Feeds one payload. A frame-rate refusal is remembered (FrameRateRefused)
    // and the walk goes on; an oversized syntax unit fails with kInternalError.
    [[nodiscard]] ResultCode Parse(const uint8_t* data, size_t size);

    void ClearPacketFlags() { flags_ = 0; }
    uint32_t PacketFlags() const { return flags_; }
    uint32_t Pictures() const { return pictures_; }
    uint32_t SyntaxVersion() const { return version_; }
    bool FrameRateRefused() const { return frameRateRefused_; }

private:
    void StartCode(uint8_t code);
    void FinishUnit();
    void UserDataByte(uint8_t byte);
    void TakeUserRecords(uint32_t held);

    bool relaxed_;
    uint8_t* sequenceHeader_;
    uint32_t version_ = 0;
    uint32_t shift_ = 0xFFFFFFFFu;
    int32_t previous_ = -1;
    int32_t current_ = -1;
    uint32_t length_ = 0;       // bytes of the current unit, start code included
    uint32_t pictures_ = 0;
    uint32_t fieldState_ = 0;
    uint32_t pictureType_ = 0;
    uint32_t firstType_ = 0;
    uint32_t secondType_ = 0;
    uint32_t flags_ = 0;
    bool frameRateRefused_ = false;
    // Only user data are walked past their first bytes; of every other unit
    // the head is all that is evaluated.
    static constexpr uint32_t kHeadSize = 16;
    uint8_t head_[kHeadSize] = {};
    uint8_t userTag_ = 0;       // user-data record walk: state across calls
    uint32_t userNext_ = 4;     // unit offset of the next record
    bool userStopped_ = false;
    // Records read but not yet surely inside the unit: their tag and the unit
    // length that holds them.
    struct PendingRecord {
        uint8_t tag;
        uint32_t need;
    };
    static constexpr uint32_t kPendingLimit = 8;
    PendingRecord pending_[kPendingLimit] = {};
    uint32_t pendingCount_ = 0;
};
