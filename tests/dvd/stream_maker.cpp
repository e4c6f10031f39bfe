/*
 * Builds MPEG program streams in memory as a run of 2048-byte packs, driven by a DvdStreamSpec.
 * MakeProgramStream goes through the VOBUs: it puts a navigation pack in front, cuts the output of
 * MakeVideoStream into video packs, mixes audio packs in between and ends the unit with one more
 * packet per audio stream. One running counter gives successive packs their clock, so packs have
 * to be made in output order.
 */
#include "dvd/stream_maker.h"

namespace {

void Add(std::string* s, std::initializer_list<int> bytes) {
    for (int b : bytes)
        s->push_back(static_cast<char>(b));
}

// Spreads a 33-bit time over five bytes as 3, 15 and 15 bits, each group closed by a marker bit of
// 1. 90000 with prefix 2 becomes 21 00 05 BF 21 in hex.
void AddTime(std::string* s, int prefix, uint64_t t) {
    Add(s, {static_cast<int>((prefix << 4) | ((t >> 29) & 0x0E) | 1), static_cast<int>((t >> 22) & 0xFF),
            static_cast<int>(((t >> 14) & 0xFE) | 1), static_cast<int>((t >> 7) & 0xFF),
            static_cast<int>(((t << 1) & 0xFE) | 1)});
}

// The result is 14 bytes long; NavPack's fixed sizes, the room worked out in MakeProgramStream and
// the byte patches in the tests count on that.
std::string PackHeader(uint64_t scrBase) {
    std::string s;
    Add(&s, {0, 0, 1, 0xBA});
    Add(&s, {static_cast<int>(0x44 | ((scrBase >> 27) & 0x38) | ((scrBase >> 28) & 3)),
             static_cast<int>((scrBase >> 20) & 0xFF), static_cast<int>(((scrBase >> 12) & 0xF8) | 4 | ((scrBase >> 13) & 3)),
             static_cast<int>((scrBase >> 5) & 0xFF), static_cast<int>(((scrBase << 3) & 0xF8) | 4), 0x01});
    Add(&s, {0x01, 0x89, 0xC3, 0xF8});
    return s;
}

// `bytes` is the size of the whole packet, header included, and must be at least 6, or the
// unsigned subtraction wraps.
void AddPadding(std::string* s, size_t bytes) {
    Add(s, {0, 0, 1, 0xBE, static_cast<int>((bytes - 6) >> 8), static_cast<int>((bytes - 6) & 0xFF)});
    s->append(bytes - 6, static_cast<char>(0xFF));
}

// One pack with one PES packet of `id` (sub-stream byte first when given),
// the rest of the pack padded.
std::string PesPack(uint64_t scr, int id, bool pts, uint64_t ptsValue, const std::string& payload) {
    std::string s = PackHeader(scr);
    const size_t header = 9 + (pts ? 5 : 0);
    const size_t room = 2048 - s.size() - header;
    // Payload beyond the room is dropped without notice, so a caller with more data passes the
    // rest again.
    const size_t take = payload.size() < room ? payload.size() : room;
    size_t gap = room - take;
    // A small gap is filled inside the PES header, because a padding packet takes 6 bytes for its
    // own header alone. With a PTS, a gap of 5 gives a header data length of 10.
    const size_t stuffing = gap < 8 ? gap : 0;
    // Counts the bytes behind the length field: a 204-byte payload with a PTS and no stuffing
    // gives 3 + 5 + 204 = 212.
    const size_t length = 3 + (pts ? 5 : 0) + stuffing + take;
    Add(&s, {0, 0, 1, id, static_cast<int>(length >> 8), static_cast<int>(length & 0xFF), 0x81, pts ? 0x80 : 0,
             static_cast<int>((pts ? 5 : 0) + stuffing)});
    if (pts)
        AddTime(&s, 2, ptsValue);
    s.append(stuffing, static_cast<char>(0xFF));
    s.append(payload, 0, take);
    if (gap >= 8)
        AddPadding(&s, gap);
    return s;
}

// Collects bits, highest first, and passes them to `out` in whole bytes. Bits left over at the end
// do not reach `out`, so filler has to follow the last field that matters.
class BitWriter {
 public:
    void Put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            acc_ = (acc_ << 1) | ((value >> i) & 1);
            if (++count_ == 8) {
                out.push_back(static_cast<char>(acc_));
                acc_ = 0;
                count_ = 0;
            }
        }
    }
    std::string out;

 private:
    uint32_t acc_ = 0;
    int count_ = 0;
};

std::string AudioPayload(const DvdAudioSpec& a) {
    std::string s;
    switch (a.kind) {
    case DvdAudioKind::kMpeg:
        Add(&s, {0xFF, 0xF9 | (a.mpegLayerBits << 1), 0x80 | (a.mpegFrequency << 2), (a.mpegMode << 6) | 4});
        break;
    case DvdAudioKind::kAc3: {
        Add(&s, {0x80 + a.number, 1, 0, 1, 0x0B, 0x77, 0x12, 0x34, 0x1C, 0x40});
        BitWriter bits;
        bits.Put(a.ac3Mode, 3);
        // The mode decides which two-bit fields precede the LFE bit, and so where that bit lies:
        // modes 3, 5 and 7 have the first, 4 to 7 the second, 2 the third.
        if ((a.ac3Mode & 1) != 0 && a.ac3Mode != 1)
            bits.Put(1, 2);
        if ((a.ac3Mode & 4) != 0)
            bits.Put(1, 2);
        if (a.ac3Mode == 2)
            bits.Put(0, 2);
        bits.Put(a.ac3Lfe ? 1 : 0, 1);
        // Filler that completes the byte holding the LFE bit. Mode 2 without LFE gives 010 00 0
        // plus two filler bits, 0x41; the other six are dropped.
        bits.Put(0x55, 8);
        s += bits.out;
        break;
    }
    case DvdAudioKind::kDts: {
        Add(&s, {0x88 + a.number, 1, 0, 1, 0x7F, 0xFE, 0x80, 0x01});
        BitWriter bits;
        bits.Put(1, 1);
        bits.Put(31, 5);
        bits.Put(0, 1);
        bits.Put(15, 7);
        bits.Put(2000, 14);
        bits.Put(9, 6);    // five channels
        bits.Put(13, 4);   // 48 kHz
        bits.Put(0, 15);
        bits.Put(1, 2);    // LFE
        // The fields so far make 55 bits, so one bit of this filler completes the seventh byte.
        bits.Put(0, 7);
        s += bits.out;
        break;
    }
    case DvdAudioKind::kLpcm:
        Add(&s, {0xA0 + a.number, 1, 0, 1, 0x80, a.lpcmByte, 0x80});
        break;
    }
    s.append(200, static_cast<char>(0x5A));
    return s;
}

int AudioStreamId(const DvdAudioSpec& a) {
    return a.kind == DvdAudioKind::kMpeg ? 0xC0 + a.number : 0xBD;
}

// The sizes add up to one pack: 14 bytes of pack header, 24 of system header, 986 of PCI packet
// and 1024 of DSI packet.
std::string NavPack(const DvdStreamSpec& spec, uint64_t scr, uint8_t cellId) {
    std::string s = PackHeader(scr);
    const int bound = spec.systemAudioBound >= 0 ? spec.systemAudioBound : static_cast<int>(spec.audio.size());
    Add(&s, {0, 0, 1, 0xBB, 0, 18, 0x80, 0xC4, 0xE1, bound << 2, 0xE1, 0x7F, 0xB9, 0xE0, 0xE8, 0xB8, 0xC0, 0x20, 0xBD,
             0xE0, 0x3A, 0xBF, 0xE0, 0x02});
    if (!spec.navData) {
        AddPadding(&s, 2048 - s.size());
        return s;
    }
    Add(&s, {0, 0, 1, 0xBF, 0x03, 0xD4, 0x00});
    s.append(979, '\0');
    Add(&s, {0, 0, 1, 0xBF, 0x03, 0xFA, 0x01});
    std::string dsi(1017, '\0');
    dsi[27] = static_cast<char>(cellId);
    s += dsi;
    return s;
}

}  // namespace

uint32_t SpecFrameTicks(const DvdStreamSpec& spec) {
    return spec.frameRate == 4 ? 3003 : spec.frameRate == 1 ? 3754 : 3600;
}

std::string MakeVideoStream(const DvdStreamSpec& spec, uint32_t frames, bool withSequenceHeader) {
    std::string es;
    if (withSequenceHeader) {
        Add(&es, {0, 0, 1, 0xB3, spec.width >> 4, ((spec.width & 0xF) << 4) | (spec.height >> 8), spec.height & 0xFF,
                  (spec.aspect << 4) | spec.frameRate, 0x12, 0x34, 0x56, 0x78});
        if (spec.mpeg2)
            Add(&es, {0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00});
    }
    Add(&es, {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40});
    for (uint32_t f = 0; f < frames; ++f) {
        const int type = f == 0 ? 1 : 2;
        // The picture number takes ten bits across two bytes: picture 5, a P picture, gives 0x01
        // and 0x57.
        Add(&es, {0, 0, 1, 0x00, static_cast<int>(f >> 2), static_cast<int>(((f & 3) << 6) | (type << 3) | 7), 0xFF, 0xF8});
        if (spec.mpeg2)
            Add(&es, {0, 0, 1, 0xB5, 0x8F, 0xFF, 0xF3, 0x80});
        Add(&es, {0, 0, 1, 0x01});
        es.append(spec.videoPadBytes, static_cast<char>(0xAA));
    }
    return es;
}

std::string MakeProgramStream(const DvdStreamSpec& spec) {
    std::string out;
    uint64_t pack = 0;
    const uint32_t tick = SpecFrameTicks(spec);
    for (uint32_t v = 0; v < spec.vobus; ++v) {
        const uint64_t start = kFirstPts + uint64_t{v} * spec.framesPerVobu * tick;
        // The id wraps in a byte: with a new cell per VOBU, the 256th VOBU gets id 0.
        const uint8_t cell = static_cast<uint8_t>(spec.newCellEvery == 0 ? 1 : 1 + v / spec.newCellEvery);
        if (spec.navPacks)
            out += NavPack(spec, 1000 * pack++, cell);
        std::string es = MakeVideoStream(spec, spec.framesPerVobu, true);
        if (spec.sequenceEnd && v + 1 == spec.vobus)
            Add(&es, {0, 0, 1, 0xB7});
        bool first = true;
        size_t at = 0;
        while (at < es.size()) {
            const std::string piece = PesPack(1000 * pack++, 0xE0, first, start, es.substr(at));
            // Must match the header size PesPack uses, 28 bytes with a PTS and 23 without, or
            // video bytes are lost or repeated between packs.
            const size_t header = 14 + 9 + (first ? 5 : 0);
            const size_t room = 2048 - header;
            at += es.size() - at < room ? es.size() - at : room;
            out += piece;
            first = false;
            if (at < es.size() && out.size() / 2048 % 3 == 0) {
                for (const DvdAudioSpec& a : spec.audio)
                    out += PesPack(1000 * pack++, AudioStreamId(a), true, start, AudioPayload(a));
            }
        }
        // Gives a VOBU its audio even when its video was too short for the interleaving above to
        // happen.
        for (const DvdAudioSpec& a : spec.audio)
            out += PesPack(1000 * pack++, AudioStreamId(a), true, start + tick, AudioPayload(a));
        if (spec.subPicture && v == 0) {
            std::string sp;
            Add(&sp, {0x20, 0, 8, 0, 4, 0xFF, 0, 0});
            out += PesPack(1000 * pack++, 0xBD, true, start, sp);
        }
    }
    return out;
}

std::string MakeElementaryStill(const DvdStreamSpec& spec) {
    std::string es = MakeVideoStream(spec, 1, true);
    Add(&es, {0, 0, 1, 0xB7});
    return es;
}
