/*
 * Builds the DVD program stream packs of a still picture, one 2048-byte pack per call. Pack 0
 * holds only the pack and system headers, pack 1 the start of the video, pack 2 an empty
 * subpicture, and packs from 3 on the rest of the video. The count, offset and payload functions
 * describe that split and must agree with the packet writers. FinishStill must run before
 * WriteStillPack, because the time stamps are derived from the pack count it stores in the
 * VobData.
 */
#include "dvd/still_mux.h"

#include <cstring>

#include "dvd/dvd_time.h"

namespace {

// Pack and packet headers take 14 and 9 bytes; the first video packet gives 13 more to its times
// and buffer field, leaving 2012 bytes against 2025.
enum : uint32_t { kFirstVideoPayload = 2048 - 14 - 9 - 13, kVideoPayload = 2048 - 14 - 9 };

// Splits the 27 MHz clock into a 90 kHz base and a remainder of 0 to 299, spread around the marker
// bits that must stay set.
void PutPackHeader(uint8_t* p, uint64_t clock27) {
    const uint64_t base = clock27 / 300;
    const uint32_t ext = static_cast<uint32_t>(clock27 % 300);
    p[0] = 0;
    p[1] = 0;
    p[2] = 1;
    p[3] = 0xBA;
    p[4] = static_cast<uint8_t>(0x44 | ((base >> 27) & 0x38) | ((base >> 28) & 3));
    p[5] = static_cast<uint8_t>(base >> 20);
    p[6] = static_cast<uint8_t>(((base >> 12) & 0xF8) | 0x04 | ((base >> 13) & 3));
    p[7] = static_cast<uint8_t>(base >> 5);
    p[8] = static_cast<uint8_t>(((base << 3) & 0xF8) | 0x04 | ((ext >> 7) & 3));
    p[9] = static_cast<uint8_t>(((ext << 1) & 0xFE) | 1);
    p[10] = 0x01;
    p[11] = 0x89;
    p[12] = 0xC3;
    p[13] = 0xF8;
}

// Spreads a 33-bit time over five bytes, each group closed by a marker bit. Prefix 2 marks a lone
// presentation time, 3 one followed by a decoding time, 1 that decoding time.
void PutTime(uint8_t* p, uint32_t prefix, uint64_t t) {
    p[0] = static_cast<uint8_t>((prefix << 4) | ((t >> 29) & 0x0E) | 1);
    p[1] = static_cast<uint8_t>(t >> 22);
    p[2] = static_cast<uint8_t>(((t >> 14) & 0xFE) | 1);
    p[3] = static_cast<uint8_t>(t >> 7);
    p[4] = static_cast<uint8_t>(((t << 1) & 0xFE) | 1);
}

// `bytes` counts the whole packet including its 6-byte header, so it must be at least 6 or the
// subtraction wraps.
void PutPadding(uint8_t* p, uint32_t bytes, uint8_t fill) {
    p[0] = 0;
    p[1] = 0;
    p[2] = 1;
    p[3] = 0xBE;
    p[4] = static_cast<uint8_t>((bytes - 6) >> 8);
    p[5] = static_cast<uint8_t>(bytes - 6);
    memset(p + 6, fill, bytes - 6);
}

// A video packet at `at` holding `videoBytes` of stream in `room` bytes of
// payload space: a gap up to 7 bytes is stuffed in the header, a larger one
// becomes a padding packet behind it.
void PutVideoPacket(uint8_t* pack, uint32_t at, const uint8_t* header, uint32_t headerBytes, uint32_t room,
                    const uint8_t* video, uint32_t videoBytes) {
    // `videoBytes` must not exceed `room`. With 2012 bytes of room, 2007 of video leave 5 stuffing
    // bytes, while 2000 leave a padding packet of 12.
    const uint32_t gap = room - videoBytes;
    const uint32_t stuffing = gap <= 7 ? gap : 0;
    const uint32_t length = 3 + headerBytes + stuffing + videoBytes;
    uint8_t* p = pack + at;
    p[0] = 0;
    p[1] = 0;
    p[2] = 1;
    p[3] = 0xE0;
    p[4] = static_cast<uint8_t>(length >> 8);
    p[5] = static_cast<uint8_t>(length);
    p[6] = 0x81;
    p[7] = headerBytes != 0 ? 0xC1 : 0x00;
    p[8] = static_cast<uint8_t>(headerBytes + stuffing);
    if (headerBytes != 0)
        memcpy(p + 9, header, headerBytes);
    memset(p + 9 + headerBytes, 0xFF, stuffing);
    if (videoBytes != 0)
        memcpy(p + 9 + headerBytes + stuffing, video, videoBytes);
    if (gap > 7)
        PutPadding(p + 6 + length, gap, 0xFF);
}

uint32_t LastLine(const VobData& vob) {
    return vob.frameRateCode == 4 || vob.frameRateCode == 5 || vob.frameRateCode == 7 || vob.frameRateCode == 8
               ? 479
               : 575;
}

}  // namespace

// Packs 0 to 2 exist even for an empty stream: 2012 bytes need 3 packs, 2013 need 4 and 4038 need
// 5. Larger counts saturate at 32 bits.
uint32_t StillPackCount(uint64_t esBytes) {
    if (esBytes <= kFirstVideoPayload)
        return 3;
    const uint64_t rest = esBytes - kFirstVideoPayload;
    const uint64_t packs = 3 + (rest + kVideoPayload - 1) / kVideoPayload;
    return packs > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(packs);
}

// Packs 0 and 2 carry no video, so their 0 means nothing; pack 3 starts at 2012, pack 4 at 4037.
uint64_t StillPackStreamOffset(uint32_t index) {
    if (index < 3)
        return 0;
    return kFirstVideoPayload + uint64_t{index - 3} * kVideoPayload;
}

uint32_t StillPackPayload(uint32_t index) {
    if (index == 1)
        return kFirstVideoPayload;
    return index >= 3 ? uint32_t{kVideoPayload} : 0u;
}

uint64_t StillClock27(uint64_t packs) {
    return packs * 2048 * 216000000ull / 10080000ull;
}

// The 90 kHz time that many packs take at 10.08 Mbit/s. Multiplying first keeps rounding from
// adding up: 7 packs give exactly 1024, not 7 times 146.
uint64_t StillTicks(uint64_t packs) {
    return packs * 2048 * 720000ull / 10080000ull;
}

ResultCode FinishStill(VobData* vob, uint64_t esBytes) {
    vob->sizePacks = StillPackCount(esBytes);
    vob->audioCount = 0;
    vob->subPictureStreams = 1;
    vob->cellCount = 1;
    vob->cells[0].firstVobu = 0;
    vob->cells[0].lastVobu = 0;
    VobuRecord& unit = vob->vobus[0];
    const uint32_t frame = TicksPerFrame(vob->frameRateCode);
    // The picture is decoded once its last pack has arrived and shown one frame later.
    const uint32_t delivery = static_cast<uint32_t>(StillTicks(vob->sizePacks));
    memset(&unit, 0, sizeof unit);
    unit.hasStart = true;
    unit.refEnd[0] = vob->sizePacks - 1;
    unit.startTime = delivery + frame;
    unit.seqEndTime = delivery + 2 * frame;
    // Only whole frames count: at 3600 ticks a frame, 45000 / 3600 gives 12.
    unit.endTime = delivery + FramesToTicks(vob->frameRateCode, 45000 / frame);
    return UpdateVobTimes(vob);
}

void WriteStillPack(const VobData& vob, uint32_t index, const uint8_t* video, uint32_t videoBytes, uint8_t* pack) {
    memset(pack, 0, kDvdPackSize);
    PutPackHeader(pack, StillClock27(index));
    const uint64_t delivery = StillTicks(vob.sizePacks);
    const uint64_t frame = TicksPerFrame(vob.frameRateCode);
    if (index == 0) {
        static const uint8_t kSystemHeader[24] = {0, 0, 1, 0xBB, 0, 18, 0x80, 0xC4, 0xE1, 0x00, 0xE1, 0x7F,
                                                  0xB9, 0xE0, 0xE8, 0xB8, 0xC0, 0x20, 0xBD, 0xE0, 0x3A, 0xBF, 0xE0, 0x02};
        memcpy(pack + 14, kSystemHeader, sizeof kSystemHeader);
        return;
    }
    if (index == 2) {
        uint8_t* p = pack + 14;
        const uint32_t lines = LastLine(vob) - 2 + 1;
        // Two bytes for each line of one field, after 6 bytes of offsets: 478 lines give 484. The
        // cleared pack already supplies the zero line codes.
        const uint32_t pixels = 6 + 2 * ((lines + 1) / 2);   // both fields share one run of empty lines
        const uint32_t sequence = pixels;
        const uint32_t unitSize = sequence + 23;
        const uint32_t length = 3 + 5 + 1 + unitSize;
        p[0] = 0;
        p[1] = 0;
        p[2] = 1;
        p[3] = 0xBD;
        p[4] = static_cast<uint8_t>(length >> 8);
        p[5] = static_cast<uint8_t>(length);
        p[6] = 0x81;
        p[7] = 0x80;
        p[8] = 5;
        PutTime(p + 9, 2, delivery + frame);
        p[14] = 0x20;
        uint8_t* u = p + 15;
        u[0] = static_cast<uint8_t>(unitSize >> 8);
        u[1] = static_cast<uint8_t>(unitSize);
        u[2] = static_cast<uint8_t>(sequence >> 8);
        u[3] = static_cast<uint8_t>(sequence);
        uint8_t* s = u + sequence;
        s[0] = 0;
        s[1] = 0;
        // The control sequence names itself as its successor, which marks it as the last.
        s[2] = static_cast<uint8_t>(sequence >> 8);
        s[3] = static_cast<uint8_t>(sequence);
        const uint32_t last = LastLine(vob);
        const uint8_t commands[19] = {0x03, 0x32, 0x10, 0x04, 0x00, 0x00, 0x05, 0x00, 0x02, 0xCF,
                                      0x00, static_cast<uint8_t>(0x20 | (last >> 8)), static_cast<uint8_t>(last),
                                      0x06, 0x00, 0x06, 0x00, 0x06, 0xFF};
        memcpy(s + 4, commands, sizeof commands);
        const uint32_t used = 14 + 6 + length;
        PutPadding(pack + used, kDvdPackSize - used, 0xFF);
        return;
    }
    if (index == 1) {
        uint8_t header[13];
        PutTime(header, 3, delivery + frame);
        PutTime(header + 5, 1, delivery);
        header[10] = 0x1E;
        const uint32_t buffer = vob.sequenceKind == 1 ? 46 : 232;
        // The buffer size counts units of 1024 bytes.
        header[11] = static_cast<uint8_t>(0x60 | (buffer >> 8));
        header[12] = static_cast<uint8_t>(buffer);
        PutVideoPacket(pack, 14, header, sizeof header, kFirstVideoPayload, video, videoBytes);
        return;
    }
    PutVideoPacket(pack, 14, nullptr, 0, kVideoPayload, video, videoBytes);
}
