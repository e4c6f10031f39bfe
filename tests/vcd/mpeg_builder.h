// Small MPEG program streams and video elementary streams built byte by byte,
// so that a test can put exactly the fault it is about into a stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Spreads a 33-bit time stamp over five bytes: the 4-bit prefix with bits 32 to 30, then bits 29
// to 22, 21 to 15, 14 to 7 and 6 to 0. The first, third and fifth byte end in a marker bit of 1.
// For example, prefix 2 and 9000 give 21 00 01 46 51 in hexadecimal.
inline void PutStamp(Bytes& out, uint32_t prefix, uint64_t v) {
    out.push_back(static_cast<uint8_t>((prefix << 4) | ((v >> 29) & 0x0E) | 1));
    out.push_back(static_cast<uint8_t>(v >> 22));
    out.push_back(static_cast<uint8_t>(((v >> 14) & 0xFE) | 1));
    out.push_back(static_cast<uint8_t>(v >> 7));
    out.push_back(static_cast<uint8_t>(((v << 1) & 0xFE) | 1));
}

// Video syntax units.
inline Bytes SequenceHeader(uint32_t width, uint32_t height, uint32_t rateCode) {
    // Width and height take 12 bits each and share the middle one of three bytes: 352 by 288 gives
    // 16 01 20 in hexadecimal. The rate code fills the low half of the next byte, so both sizes
    // must stay below 4096 and the code below 16.
    return {0, 0, 1, 0xB3, static_cast<uint8_t>(width >> 4),
            static_cast<uint8_t>(((width & 15) << 4) | (height >> 8)), static_cast<uint8_t>(height),
            static_cast<uint8_t>(0x10 | rateCode), 0x04, 0x4D, 0x20, 0x40};
}
inline Bytes SequenceExtension() { return {0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00}; }
inline Bytes Gop() { return {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40}; }
// The type sits three bits up in its byte, so 1 (intra) becomes 0x08 and 2 (predicted) becomes
// 0x10. The temporal reference is 0 in each picture.
inline Bytes Picture(uint32_t type) { return {0, 0, 1, 0x00, 0x00, static_cast<uint8_t>(type << 3), 0xFF, 0xF8}; }
// A picture coding extension with the given picture structure (1 top, 2 bottom, 3 frame).
inline Bytes PictureCodingExtension(uint32_t structure) {
    return {0, 0, 1, 0xB5, 0x8F, 0xFF, static_cast<uint8_t>(0xF0 | structure), 0x80, 0x80};
}
inline Bytes Slice(size_t size = 40) {
    Bytes b = {0, 0, 1, 0x01};
    // The filler runs from 0x11 to 0xD8 and then repeats. It never holds a zero byte, so no start
    // code can appear inside the slice.
    for (size_t i = 0; i < size; ++i)
        b.push_back(static_cast<uint8_t>(0x11 + (i % 200)));
    return b;
}
inline Bytes UserData(const Bytes& records) {
    Bytes b = {0, 0, 1, 0xB2};
    Append(b, records);
    return b;
}
inline Bytes SequenceEnd() { return {0, 0, 1, 0xB7}; }

// An MPEG-1 Layer II frame header: bit-rate index, sampling-frequency bits, mode.
inline Bytes AudioFrame(uint32_t bitrate = 11, uint32_t frequency = 0, uint32_t mode = 0, uint32_t layer = 2) {
    // The layer is stored in reverse: 2 for Layer II, 1 for Layer III and 3 for Layer I. The
    // defaults give the header FF FD B0 00.
    Bytes b = {0xFF, static_cast<uint8_t>(0xF8 | ((layer == 2 ? 2 : layer == 3 ? 1 : 3) << 1) | 1),
               static_cast<uint8_t>((bitrate << 4) | (frequency << 2)), static_cast<uint8_t>(mode << 6)};
    // The body is 60 bytes whatever bit rate the header states. It has no 0xFF, so no second sync
    // word turns up in it.
    for (int i = 0; i < 60; ++i)
        b.push_back(0x55);
    return b;
}

// What goes into one packet. A dts counts only together with pts, and Mpeg2Packet uses neither dts
// nor stuffing.
struct PacketSpec {
    uint8_t id;
    Bytes payload;
    bool pts = false;
    uint64_t ptsValue = 0;
    bool dts = false;
    uint64_t dtsValue = 0;
    uint32_t stuffing = 0;
};

// An MPEG-1 packet with its header as the systems standard lays it out.
inline Bytes Mpeg1Packet(const PacketSpec& spec) {
    Bytes body;
    // Stuffing has to come first, ahead of the buffer field and the stamps.
    for (uint32_t i = 0; i < spec.stuffing; ++i)
        body.push_back(0xFF);
    // Audio and video ids start at 0xC0. Lower ids, such as private stream 1 or padding, get no
    // buffer field. Scale 1 counts in units of 1024 bytes, so 0x2E states 46 KB.
    if (spec.id >= 0xC0) {
        body.push_back(0x40 | 0x20);   // STD buffer field, scale 1
        body.push_back(0x2E);
    }
    // The prefix tells the reader what follows: 3 for a PTS with a DTS behind it, 1 for that DTS,
    // 2 for a PTS alone. The single byte 0x0F stands for no stamp at all.
    if (spec.pts && spec.dts) {
        PutStamp(body, 3, spec.ptsValue);
        PutStamp(body, 1, spec.dtsValue);
    } else if (spec.pts) {
        PutStamp(body, 2, spec.ptsValue);
    } else {
        body.push_back(0x0F);
    }
    Append(body, spec.payload);
    // The length counts what follows the length field itself, so the six bytes here are not in it.
    // It has 16 bits, which limits the body to 65535 bytes.
    Bytes b = {0, 0, 1, spec.id, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    Append(b, body);
    return b;
}

// An MPEG-2 PES packet.
inline Bytes Mpeg2Packet(const PacketSpec& spec) {
    // The stamp is built first because its size goes into the third body byte: 5 with a PTS, 0
    // without.
    Bytes header;
    if (spec.pts)
        PutStamp(header, 2, spec.ptsValue);
    Bytes body = {0x81, static_cast<uint8_t>(spec.pts ? 0x80 : 0x00), static_cast<uint8_t>(header.size())};
    Append(body, header);
    Append(body, spec.payload);
    Bytes b = {0, 0, 1, spec.id, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    Append(b, body);
    return b;
}

// The SCR has the same layout as a PTS with prefix 2, so PutStamp serves for both. The header is
// 12 bytes long.
inline Bytes Mpeg1PackHeader(uint64_t scr) {
    Bytes b = {0, 0, 1, 0xBA};
    PutStamp(b, 2, scr);
    b.push_back(0x80);
    b.push_back(0x1B);
    b.push_back(0x91);
    return b;
}

// Here the SCR is split otherwise than in MPEG-1, with marker bits between its parts, and the
// header takes 14 bytes. An SCR of 1200 gives 44 00 04 25 84 in hexadecimal. The low three bits of
// the last byte are 0, so no stuffing follows.
inline Bytes Mpeg2PackHeader(uint64_t scr) {
    Bytes b = {0, 0, 1, 0xBA,
               static_cast<uint8_t>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 3)),
               static_cast<uint8_t>(scr >> 20),
               static_cast<uint8_t>(((scr >> 12) & 0xF8) | 4 | ((scr >> 13) & 3)),
               static_cast<uint8_t>(scr >> 5),
               static_cast<uint8_t>(((scr << 3) & 0xF8) | 4),
               0x01, 0x00, 0x6C, 0xF3, 0xF8};
    return b;
}

// The size asked for includes the 6 header bytes, so it must be at least 6. A total of 2212 yields
// a length field of 2206.
inline Bytes PaddingPacket(size_t total) {
    Bytes b = {0, 0, 1, 0xBE, static_cast<uint8_t>((total - 6) >> 8), static_cast<uint8_t>(total - 6)};
    b.resize(total, 0xFF);
    return b;
}

inline Bytes SystemHeader(uint8_t firstStream) {
    return {0, 0, 1, 0xBB, 0x00, 0x0C, 0x80, 0x1B, 0x91, 0x04, 0xE1, 0xFF, firstStream, 0xE0, 0x2E, 0xC0, 0x20, 0x20};
}

// A pack of `packets` behind a pack header, padded to `packSize` bytes when
// that is larger than what the packets take (0: no padding).
inline Bytes Pack(uint32_t version, uint64_t scr, const std::vector<Bytes>& packets, size_t packSize = 2324) {
    Bytes b = version == 2 ? Mpeg2PackHeader(scr) : Mpeg1PackHeader(scr);
    for (const Bytes& p : packets)
        Append(b, p);
    // A padding packet needs 6 bytes for its own header. A pack with a smaller gap, or one already
    // too long, is left as it is, so its size can differ from packSize.
    if (packSize != 0 && b.size() + 6 <= packSize)
        Append(b, PaddingPacket(packSize - b.size()));
    return b;
}

// Describes a small program stream: `gops` access units, each a pack with a
// sequence header, GOP and pictures in one video packet with a PTS, and an
// audio pack behind it.
struct StreamSpec {
    uint32_t version = 1;
    uint32_t width = 352, height = 288, rate = 3;
    uint32_t gops = 3;
    uint32_t picturesPerGop = 2;
    uint64_t firstScr = 0;
    bool audio = true;
    uint32_t bitrate = 11, frequency = 0, mode = 0, layer = 2;
    std::vector<uint8_t> extraAudioIds;   // further audio streams
    bool endCode = true;
    bool scanInfo = true;
};

// Two clocks run side by side: scr moves on with each pack, pts with the pictures shown. Every
// access unit starts a new pack, and its audio follows in a pack of its own with the same PTS.
inline Bytes ProgramStream(const StreamSpec& s) {
    Bytes out;
    uint64_t scr = s.firstScr;
    // Length of a picture in 90 kHz ticks: 3600 at 25 pictures a second, 3003 at 29.97, and 3753
    // at 23.976, where the fraction of 3753.75 is dropped.
    const uint32_t ticks = s.rate == 4 ? 3003 : s.rate == 1 ? 3753 : 3600;
    uint64_t pts = s.firstScr + 9000;
    auto packet = [&](const PacketSpec& p) { return s.version == 2 ? Mpeg2Packet(p) : Mpeg1Packet(p); };
    for (uint32_t g = 0; g < s.gops; ++g) {
        Bytes video = SequenceHeader(s.width, s.height, s.rate);
        // In MPEG-2 the extension must directly follow the sequence header. Without it the stream
        // would read as MPEG-1 video.
        if (s.version == 2)
            Append(video, SequenceExtension());
        Append(video, Gop());
        for (uint32_t p = 0; p < s.picturesPerGop; ++p) {
            Append(video, Picture(p == 0 ? 1 : 2));
            if (s.version == 2)
                Append(video, PictureCodingExtension(3));
            if (p == 0 && s.scanInfo)
                Append(video, UserData({0x10, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
            Append(video, Slice());
        }
        if (g + 1 == s.gops)
            Append(video, SequenceEnd());
        PacketSpec vp{0xE0, video, true, pts};
        std::vector<Bytes> packets = {packet(vp)};
        // The system header belongs in the first pack only, between the pack header and the video
        // packet.
        if (g == 0)
            packets.insert(packets.begin(), SystemHeader(0xE0));
        out.insert(out.end(), 0, 0);
        Append(out, Pack(s.version, scr, packets));
        // One pack fills one sector, and 90000 / 75 gives 1200 ticks for each.
        scr += 1200;
        if (s.audio) {
            std::vector<Bytes> audio = {packet({0xC0, AudioFrame(s.bitrate, s.frequency, s.mode, s.layer), true, pts})};
            for (uint8_t id : s.extraAudioIds)
                audio.push_back(packet({id, AudioFrame(s.bitrate, s.frequency, s.mode, s.layer), true, pts}));
            Append(out, Pack(s.version, scr, audio));
            scr += 1200;
        }
        pts += static_cast<uint64_t>(ticks) * s.picturesPerGop;
    }
    if (s.endCode) {
        // A pack size of 0 leaves a bare pack header, so the end code follows it directly and this
        // last pack stays short.
        Bytes last = Pack(s.version, scr, {}, 0);
        Append(last, {0, 0, 1, 0xB9});
        Append(out, last);
    }
    return out;
}

// A video elementary stream of one still picture with `slice` bytes of slice data.
inline Bytes Still(uint32_t width, uint32_t height, size_t slice, uint32_t pictures = 1, bool mpeg2 = false) {
    Bytes b = SequenceHeader(width, height, 3);
    if (mpeg2)
        Append(b, SequenceExtension());
    // Each picture gets its own GOP and is intra coded, so a count above 1 makes a stream of
    // several complete stills.
    for (uint32_t i = 0; i < pictures; ++i) {
        Append(b, Gop());
        Append(b, Picture(1));
        if (mpeg2)
            Append(b, PictureCodingExtension(3));
        Append(b, Slice(slice));
    }
    Append(b, SequenceEnd());
    return b;
}
