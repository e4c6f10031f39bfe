#include "vcd/video_parser.h"

#include <cstring>

#include "base/report.h"

VideoCdVideoParser::VideoCdVideoParser(bool relaxed, uint8_t* sequenceHeader)
    : relaxed_(relaxed), sequenceHeader_(sequenceHeader) {}

namespace {

// The offset of the first 00 00 01 at or after `from`, or `size`. Eight bytes
// without a zero byte hold no prefix start, so most of a payload is passed a
// word at a time.
size_t FindStartCodePrefix(const uint8_t* d, size_t from, size_t size) {
    size_t p = from;
    while (p + 2 < size) {
        const void* zero = memchr(d + p, 0, size - p - 2);
        if (zero == nullptr)
            break;
        const size_t k = static_cast<const uint8_t*>(zero) - d;
        if (d[k + 1] == 0 && d[k + 2] == 1)
            return k;
        p = k + 1;
    }
    return size;
}

}  // namespace

ResultCode VideoCdVideoParser::Parse(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (length_ >= kHeadSize && current_ != 0xB2 && (shift_ & 0xFFu) != 0 &&
            (shift_ & 0x00FFFFFFu) != 0x000001u) {
            // Inside the body of a unit only the next start code matters: skip
            // to its prefix at once. The register ends in no zero byte and no
            // prefix here, so no start code began before this byte.
            const size_t next = FindStartCodePrefix(data, i, size);
            const size_t skip = next - i;
            if (skip != 0) {
                if (length_ + skip > kVideoUnitLimit) {
                    ReportInternalError("Size of object in video stream exceeds limits of this implementation");
                    return kInternalError;
                }
                for (size_t k = skip > 4 ? skip - 4 : 0; k < skip; ++k)
                    shift_ = (shift_ << 8) | data[i + k];
                length_ += static_cast<uint32_t>(skip);
                i += skip;
                if (i == size)
                    break;
            }
        }
        if (length_ >= kVideoUnitLimit) {
            ReportInternalError("Size of object in video stream exceeds limits of this implementation");
            return kInternalError;
        }
        const uint8_t byte = data[i];
        if (length_ < kHeadSize)
            head_[length_] = byte;
        ++length_;
        if (current_ == 0xB2)
            UserDataByte(byte);
        shift_ = (shift_ << 8) | byte;
        if ((shift_ & 0xFFFFFF00u) == 0x00000100u)
            StartCode(byte);
    }
    return kSuccess;
}

// Records of a tag byte and a length byte that counts the whole record. The
// chain is followed as the bytes come; a record only counts once the unit
// surely holds it, since the last three bytes may yet turn out to be the next
// start code, which is not part of the unit.
void VideoCdVideoParser::UserDataByte(uint8_t byte) {
    const uint32_t offset = length_ - 1;
    if (!userStopped_) {
        if (offset == userNext_) {
            userTag_ = byte;
        } else if (offset == userNext_ + 1) {
            if (byte == 0) {
                userStopped_ = true;   // a zero length would never advance
            } else {
                const uint32_t end = userNext_ + byte;
                const uint32_t need = end > userNext_ + 2 ? end : userNext_ + 2;
                if (pendingCount_ < kPendingLimit)
                    pending_[pendingCount_++] = {userTag_, need};
                userNext_ = end;
                if (end == offset)
                    userTag_ = byte;   // a record of one byte: this byte is the next tag
            }
        }
    }
    TakeUserRecords(length_ >= 3 ? length_ - 3 : 0);
}

void VideoCdVideoParser::TakeUserRecords(uint32_t held) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < pendingCount_; ++i) {
        if (pending_[i].need <= held) {
            if (pending_[i].tag == 0x10)
                flags_ |= VP_SCAN_INFO;
            else if (pending_[i].tag == 0x11)
                flags_ |= VP_USER_TAG_11;
        } else {
            pending_[kept++] = pending_[i];
        }
    }
    pendingCount_ = kept;
}

void VideoCdVideoParser::StartCode(uint8_t code) {
    length_ = length_ >= 4 ? length_ - 4 : 0;
    if (code == 0x00) {
        if (fieldState_ == 3) {
            ++pictures_;
            fieldState_ = firstType_ = secondType_ = 0;
        }
    } else if (code == 0xB3 || code == 0xB4 || code == 0xB7 || code == 0xB8) {
        if (fieldState_ == 3)
            ++pictures_;
        fieldState_ = firstType_ = secondType_ = 0;
    }
    FinishUnit();
    if (current_ != 0xB2 && current_ != 0xB5)
        previous_ = current_;
    current_ = code;
    length_ = 4;
    head_[0] = head_[1] = 0;
    head_[2] = 1;
    head_[3] = code;
    userNext_ = 4;
    userStopped_ = false;
    pendingCount_ = 0;
    if (code == 0x00 && (flags_ & VP_GOP) != 0)
        flags_ |= VP_PICTURE_AFTER_GOP;
    if (code == 0xB3)
        flags_ |= VP_SEQUENCE;
}

void VideoCdVideoParser::FinishUnit() {
    switch (current_) {
    case 0x00:
        if (length_ >= 6) {
            pictureType_ = (head_[5] >> 3) & 7u;
            if (version_ == 1) {
                fieldState_ = 3;
                firstType_ = secondType_ = pictureType_;
            }
        }
        break;
    case 0xB2:
        TakeUserRecords(length_);
        break;
    case 0xB3:
        if (sequenceHeader_[3] != 0xB3 && length_ >= 12) {
            const uint32_t rate = head_[7] & 0x0Fu;
            if (!relaxed_ && rate != 3 && rate != 4 && !frameRateRefused_) {
                ReportText(LEVEL_ERROR, "Frame rate of video stream is illegal for (Super) Video CDs");
                frameRateRefused_ = true;
            }
            memcpy(sequenceHeader_, head_, 12);
            version_ = 1;
        }
        break;
    case 0xB5:
        if (previous_ == 0xB3) {
            version_ = 2;
        } else if (previous_ == 0x00 && version_ == 2 && length_ >= 7 && (head_[4] >> 4) == 8) {
            // Only the picture coding extension carries the picture structure;
            // the other extensions behind a picture header leave the fields alone.
            uint32_t structure = head_[6] & 3u;
            if (structure == 0)
                structure = fieldState_ ^ 3u;
            if ((structure & 1u) != 0) {
                fieldState_ |= 1;
                firstType_ = pictureType_;
            }
            if ((structure & 2u) != 0) {
                fieldState_ |= 2;
                secondType_ = pictureType_;
            }
        }
        break;
    case 0xB8:
        flags_ |= VP_GOP;
        break;
    default:
        break;
    }
}
