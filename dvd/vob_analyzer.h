// Analysis of an MPEG file into a video object: the packs of a program stream
// with navigation packs, or the bytes of a video elementary stream (a still
// picture), checked against the DVD-Video rules. Every read of a header is
// bounded by its packet and its pack before it is made.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "dvd/vob_data.h"

class VobAnalyzer {
 public:
    explicit VobAnalyzer(VobData* vob);

    // One pack of a program stream (`size` is short only at the end of the
    // file). Sets *ended when the stream ends with this pack or before it.
    [[nodiscard]] ResultCode ProcessPack(const uint8_t* pack, uint32_t size, bool* ended);
    // The next bytes of a video elementary stream.
    [[nodiscard]] ResultCode ProcessElementary(const uint8_t* data, uint32_t size);
    // End of the stream: completes the last picture, checks the stream as a
    // whole and computes sizes and times.
    [[nodiscard]] ResultCode Finish(uint64_t elementaryBytes);

 private:
    ResultCode ProcessNavPack(const uint8_t* pack, uint32_t size, uint32_t systemHeader);
    ResultCode ProcessVideo(const uint8_t* packet, uint32_t length);
    ResultCode ProcessMpegAudio(const uint8_t* packet, uint32_t length);
    ResultCode ProcessPrivate1(const uint8_t* packet, uint32_t length);
    ResultCode ProcessPrivate2(const uint8_t* packet, uint32_t length);
    ResultCode VideoData(const uint8_t* data, uint32_t size);
    ResultCode StartCode(uint8_t code, int64_t firstByteOffset);
    ResultCode InterpretObject();
    void CompletePicture(uint8_t code);
    void ResetPictureParser();
    void AudioSync(int stream, bool hasPts, uint32_t pts);

    VobData* vob_;
    uint32_t packs_ = 0;           // packs seen so far; the current pack's index while in it
    bool programEnd_ = false;
    bool anyPack_ = false;
    // Picture parser.
    uint32_t window_ = 0xFFFFFF;   // last three bytes of the elementary stream
    uint8_t code_ = 0xFF;          // start code of the current object
    uint8_t previousCode_ = 0xFF;  // of the object before it (extensions and user data aside)
    uint8_t object_[16] = {};      // first bytes of the current object
    uint32_t objectLength_ = 0;
    bool capturing_ = false;
    uint8_t codingType_ = 0;
    uint8_t fields_ = 0;           // 1 top, 2 bottom, 3 both or frame
    uint8_t firstFieldType_ = 0;
    uint8_t secondFieldType_ = 0;
    uint32_t frames_ = 0;          // in the current VOBU
    uint32_t videoPack_ = 0;       // pack of the current video payload
    uint32_t previousVideoPack_ = 0;
    uint32_t refPack_ = 0;         // pack of the last byte of the picture that just ended
    VobuRecord* Unit() { return vob_->vobuCount == 0 ? nullptr : &vob_->vobus[vob_->vobuCount - 1]; }
    bool sizeSeen_ = false;
};
