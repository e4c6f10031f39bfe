/*
 * Checks a stream against the rules of DVD-Video as it is fed in, and records in a VobData where
 * cells, units, audio streams and reference pictures lie and when they play. ProcessPack splits a
 * pack into packets: a navigation pack opens a new unit, the other packets add to the current one.
 * Video payload runs through VideoData, StartCode and InterpretObject, whose state outlives a
 * packet, so a header may be split between two. ProcessElementary feeds bare video into the same
 * parser under a single unit. Finish has to come last: it closes the final picture, judges the
 * stream as a whole and settles the times.
 */
#include "dvd/vob_analyzer.h"

#include <cstring>

#include "base/report.h"
#include "dvd/dvd_time.h"
#include "dvd/still_mux.h"

namespace {

// For findings that end the analysis: callers return the code at once. Warn reports with another
// level and lets the analysis go on.
ResultCode Refuse(const char* text) {
    ReportErrorText(text, 0);
    return kBadProjectFile;
}

void Warn(const char* text) {
    ReportErrorText(text, 2);
}

uint32_t Be16(const uint8_t* p) {
    return (uint32_t{p[0]} << 8) | p[1];
}

uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool IsStartPrefix(const uint8_t* p) {
    return p[0] == 0 && p[1] == 0 && p[2] == 1;
}

// The payload of an MPEG-2 PES packet and its presentation time.
struct Pes {
    // Points into the caller's pack rather than at a copy, so it lasts no longer than that buffer.
    const uint8_t* payload;
    uint32_t payloadLength;
    bool hasPts;
    uint32_t pts;   // low 32 bits of the 33-bit value
};

bool ParsePes(const uint8_t* packet, uint32_t length, Pes* pes) {
    // The fixed part of the header is 9 bytes, counted from the start code, and the top bits 10 in
    // byte 6 tell an MPEG-2 packet from an MPEG-1 one.
    if (length < 9 || (packet[6] & 0xC0) != 0x80)
        return false;
    const uint32_t headerLength = packet[8];
    // The optional header fields must end inside the packet. With a length of 2034 and 5 header
    // bytes, the payload starts at 14 and has 2020 bytes.
    if (9 + headerLength > length)
        return false;
    pes->payload = packet + 9 + headerLength;
    pes->payloadLength = length - 9 - headerLength;
    pes->hasPts = (packet[7] & 0x80) != 0;
    pes->pts = 0;
    if (pes->hasPts) {
        if (headerLength < 5)
            return false;
        const uint8_t* t = packet + 9;
        // The five bytes carry 3 + 8 + 7 + 8 + 7 = 33 bits, with marker bits in between that the
        // shifts drop. The cast below loses the top bit, so times wrap after 2^32 ticks, about 13
        // hours at 90 kHz.
        const uint64_t value = (uint64_t{(t[0] >> 1) & 7u} << 30) | (uint64_t{t[1]} << 22) |
                               (uint64_t{t[2]} >> 1 << 15) | (uint64_t{t[3]} << 7) | (t[4] >> 1);
        pes->pts = static_cast<uint32_t>(value);
    }
    return true;
}

// Bits of a header, read from the most significant on.
class BitReader {
 public:
    BitReader(const uint8_t* data, uint32_t size) : data_(data), size_(size) {}
    // On running out of data it returns false and leaves the value as it was, but the position has
    // moved, so a reader is of no use after a failed read.
    bool Read(uint32_t count, uint32_t* value) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < count; ++i) {
            if (bit_ / 8 >= size_)
                return false;
            v = (v << 1) | ((data_[bit_ / 8] >> (7 - bit_ % 8)) & 1u);
            ++bit_;
        }
        *value = v;
        return true;
    }

 private:
    const uint8_t* data_;
    uint32_t size_;
    uint32_t bit_ = 0;
};

// Channels of an AC-3 sync frame at `frame` (0B 77 ...), 0 when it does not fit.
uint8_t Ac3Channels(const uint8_t* frame, uint32_t size, bool* at48k) {
    if (size < 8)
        return 0;
    *at48k = (frame[4] >> 6) == 0;
    // Byte 6 begins with the channel mode. Up to two mix fields of 2 bits follow, depending on
    // that mode, and they have to be skipped to reach the bit of the low-frequency channel.
    BitReader bits(frame + 6, size - 6);
    uint32_t acmod = 0, skip = 0, lfe = 0;
    if (!bits.Read(3, &acmod))
        return 0;
    if ((acmod & 1) != 0 && acmod != 1 && !bits.Read(2, &skip))
        return 0;
    if ((acmod & 4) != 0 && !bits.Read(2, &skip))
        return 0;
    if (acmod == 2 && !bits.Read(2, &skip))
        return 0;
    if (!bits.Read(1, &lfe))
        return 0;
    // Mode 7 skips two fields, and with the low-frequency bit set gives 5 + 1 = 6 channels.
    static const uint8_t kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
    return static_cast<uint8_t>(kChannels[acmod] + lfe);
}

// Channels of a DTS core frame at `frame` (7F FE 80 01 ...), 0 when it does not fit.
uint8_t DtsChannels(const uint8_t* frame, uint32_t size, bool* at48k) {
    // The fields wanted lie 28 bits behind the sync word and need 55 bits in all, so a frame with
    // fewer than 11 bytes in this packet yields 0.
    BitReader bits(frame + 4, size - 4);
    uint32_t skip = 0, amode = 0, sfreq = 0, lff = 0;
    if (!bits.Read(28, &skip) || !bits.Read(6, &amode) || !bits.Read(4, &sfreq) || !bits.Read(15, &skip) ||
        !bits.Read(2, &lff))
        return 0;
    *at48k = sfreq == 13;
    // Arrangement 9 stands for 5 channels, and a nonzero low-frequency field makes it 6. The mask
    // keeps the 6-bit arrangement inside the table.
    static const uint8_t kChannels[16] = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5, 6, 6, 6, 7, 8, 8};
    return static_cast<uint8_t>(kChannels[amode & 15] + (lff != 0 ? 1 : 0));
}

}  // namespace

VobAnalyzer::VobAnalyzer(VobData* vob) : vob_(vob) {}

// ---- program stream -------------------------------------------------------------------------

ResultCode VobAnalyzer::ProcessPack(const uint8_t* pack, uint32_t size, bool* ended) {
    *ended = false;
    // Data without a pack header ends the stream quietly once a pack has been seen, and so does
    // anything after a program end code. As the very first data it is refused.
    if (programEnd_ || size < 4 || pack[0] != 0 || pack[1] != 0 || pack[2] != 1 || pack[3] != 0xBA) {
        *ended = true;
        if (!anyPack_)
            return Refuse("File does not contain a supported MPEG program stream");
        return kSuccess;
    }
    if (size < 14)
        return Refuse("Incomplete pack found in video object");
    if (!anyPack_) {
        // The bits 01 at the top of byte 4 mark an MPEG-2 pack, and the others are marker bits
        // between the clock fields. The test is made on the first pack alone.
        const bool markers = (pack[4] & 0xC0) == 0x40 && (pack[4] & 4) != 0 && (pack[6] & 4) != 0 &&
                             (pack[8] & 4) != 0 && (pack[9] & 1) != 0 && (pack[12] & 3) == 3;
        if (!markers)
            return Refuse("File contains an MPEG program stream of an unsupported version");
        anyPack_ = true;
    }
    // The low three bits of byte 13 count stuffing bytes, so the first packet starts somewhere
    // from 14 to 21.
    uint32_t pos = 14 + (pack[13] & 7u);
    bool first = true;
    ResultCode status = kSuccess;
    // The packets must fill the pack exactly. Each break leaves the position short of the pack's
    // end, and the check after the loop turns that into a refusal.
    while (pos < kDvdPackSize) {
        if (pos + 4 > size || !IsStartPrefix(pack + pos))
            break;
        const uint8_t id = pack[pos + 3];
        if (id == 0xBA)
            break;
        // The end code has no length field, so it takes 4 bytes. The rest of this pack is still
        // parsed; the caller hears of the end when the pack is done.
        if (id == 0xB9) {
            Warn("Program End Code found in video object for DVD Video");
            programEnd_ = true;
            pos += 4;
            first = false;
            continue;
        }
        if (pos + 6 > size)
            break;
        // The length field counts the bytes behind itself: a packet at 14 with a length of 2028
        // ends at 14 + 6 + 2028 = 2048.
        const uint32_t end = pos + 6 + Be16(pack + pos + 4);
        if (end > kDvdPackSize || end > size)
            break;
        // A system header marks a navigation pack and may only come first. ProcessNavPack checks
        // the rest of the pack itself, hence the early return.
        if (id == 0xBB) {
            if (!first)
                return Refuse("Found system header at illegal pack offset in video object");
            status = ProcessNavPack(pack, size, pos);
            if (status == kSuccess)
                ++packs_;
            *ended = programEnd_;
            return status;
        }
        // The handlers below write to the current unit, which exists only after a navigation pack.
        // Padding touches no unit and may pass here, but a pack of nothing else is refused after
        // the loop.
        if (vob_->vobuCount == 0 && id != 0xBE)
            return Refuse("First pack of video object does not contain a NV_PCK");
        const uint32_t length = end - pos;
        if (id >= 0xE0 && id <= 0xEF)
            status = ProcessVideo(pack + pos, length);
        else if (id >= 0xC0 && id <= 0xDF)
            status = ProcessMpegAudio(pack + pos, length);
        else if (id == 0xBD)
            status = ProcessPrivate1(pack + pos, length);
        else if (id == 0xBF)
            status = ProcessPrivate2(pack + pos, length);
        else if (id != 0xBE)
            status = Refuse("Unexpected packet ID found in video object");
        if (status != kSuccess)
            return status;
        pos = end;
        first = false;
    }
    if (pos != kDvdPackSize)
        return Refuse("Incomplete pack found in video object");
    if (vob_->vobuCount == 0)
        return Refuse("First pack of video object does not contain a NV_PCK");
    // Counted after the packets are handled, so that packs_ is the index of the current pack while
    // they run.
    ++packs_;
    *ended = programEnd_;
    return kSuccess;
}

ResultCode VobAnalyzer::ProcessNavPack(const uint8_t* pack, uint32_t size, uint32_t systemHeader) {
    if (size != kDvdPackSize)
        return Refuse("Incomplete navigation pack found in video object");
    // The 33-bit base of the pack's clock, gathered around its marker bits. It serves as the
    // unit's time when the navigation data gives none.
    const uint64_t scr = (uint64_t{(pack[4] >> 3) & 7u} << 30) | (uint64_t{pack[4] & 3u} << 28) |
                         (uint64_t{pack[5]} << 20) | (uint64_t{(pack[6] >> 3) & 0x1Fu} << 15) |
                         (uint64_t{pack[6] & 3u} << 13) | (uint64_t{pack[7]} << 5) | (pack[8] >> 3);
    const uint8_t* header = pack + systemHeader;
    const uint32_t headerLength = Be16(header + 4);
    if (headerLength < 6)
        return Refuse("Incomplete navigation pack found in video object");
    // The verdict on the stream counts is held back until the packets have been looked at, so a
    // pack that is wrong in both ways gets both reports.
    ResultCode check = kSuccess;
    if (vob_->cellCount > 0 || packs_ == 0) {
        const uint32_t videoBound = header[10] & 0x1Fu;
        const uint32_t audioBound = header[9] >> 2;
        if (videoBound != 1)
            check = Refuse("Illegal number of video streams in video object");
        else if (audioBound > kMaxAudioStreams)
            check = Refuse("Illegal number of audio streams in video object");
        else if (audioBound > vob_->systemAudioStreams)
            vob_->systemAudioStreams = audioBound;
    } else {
        return Refuse("First pack of video object does not contain a NV_PCK");
    }
    // The navigation data must sit where players read it: PCI at 38, DSI at 1024.
    const uint32_t at = systemHeader + 6 + headerLength;
    // The patterns include the length fields, which pin the layout down: 38 + 6 + 0x3D4 = 1024 is
    // where the DSI begins, and 1024 + 6 + 0x3FA = 2048 is the end of the pack.
    static const uint8_t kPci[7] = {0, 0, 1, 0xBF, 0x03, 0xD4, 0x00};
    static const uint8_t kDsi[7] = {0, 0, 1, 0xBF, 0x03, 0xFA, 0x01};
    uint8_t dsiCell = 1;
    uint32_t dsiScr = 0;
    if (at != 38)
        return Refuse("Unexpected packet found in NV_PCK of video object");
    const bool pci = memcmp(pack + at, kPci, 7) == 0;
    const bool dsi = memcmp(pack + 1024, kDsi, 7) == 0;
    if (pci && !dsi)
        return Refuse("DSI packet not found in NV_PCK of video object");
    if (!pci && memcmp(pack + at, kDsi, 7) == 0)
        return Refuse("PCI packet not found in NV_PCK of video object");
    if (pci) {
        // Byte 27 of the DSI data numbers the cell from 1, and its first four bytes hold the clock
        // of the pack.
        dsiCell = pack[1031 + 27];
        dsiScr = Be32(pack + 1031);
    } else {
        // A navigation pack without navigation data is accepted if its place is held by padding or
        // zeros. The cell number then stays 1, so it opens no cell beyond the first.
        const bool padding = IsStartPrefix(pack + at) && pack[at + 3] == 0xBE;
        bool zeros = true;
        for (uint32_t i = at; i < kDvdPackSize && zeros; ++i)
            zeros = pack[i] == 0;
        if (!padding && !zeros)
            return Refuse("Unexpected packet found in NV_PCK of video object");
    }
    if (check != kSuccess)
        return check;

    // The last picture of the unit that ends here belongs to it.
    if (fields_ == 3)
        CompletePicture(0x00);
    // A cell begins when the number is one above the cells counted so far; another number leaves
    // the unit in the current cell.
    if (vob_->cellCount == 0 || dsiCell == vob_->cellCount + 1) {
        if (vob_->cellCount == kMaxVobCells)
            return Refuse("Number of cells in video object exceeds 255");
        VobCell& cell = vob_->cells[vob_->cellCount++];
        // The unit is appended further down, so the count before that is its index: with 40 units
        // so far, the new one is unit 40.
        cell.firstVobu = static_cast<uint16_t>(vob_->vobuCount);
    }
    VobuRecord* unit = nullptr;
    const ResultCode status = vob_->AppendVobu(&unit);
    if (status != kSuccess)
        return status;
    unit->cell = static_cast<uint8_t>(vob_->cellCount - 1);
    unit->firstPack = packs_;
    unit->scr = dsiScr != 0 ? dsiScr : static_cast<uint32_t>(scr);
    vob_->cells[vob_->cellCount - 1].lastVobu = static_cast<uint16_t>(vob_->vobuCount - 1);
    // The frame count starts again for the new unit. This has to follow CompletePicture above,
    // which still needs the old picture's state.
    ResetPictureParser();
    return kSuccess;
}

ResultCode VobAnalyzer::ProcessVideo(const uint8_t* packet, uint32_t length) {
    if (packet[3] != 0xE0)
        return Refuse("Illegal video stream ID found in video object");
    Pes pes;
    if (!ParsePes(packet, length, &pes))
        return Refuse("Incomplete video packet found in video object");
    VobuRecord* unit = Unit();
    // The first timed video packet sets the start of the unit; later ones do not move it.
    if (pes.hasPts && !unit->hasStart) {
        unit->hasStart = true;
        unit->startTime = pes.pts;
    }
    if (pes.payloadLength == 0)
        return kSuccess;
    // Both indexes are kept because a start code can show that the picture before it ended in the
    // earlier packet. Packets without payload do not count.
    previousVideoPack_ = videoPack_;
    videoPack_ = packs_;
    return VideoData(pes.payload, pes.payloadLength);
}

void VobAnalyzer::AudioSync(int stream, bool hasPts, uint32_t pts) {
    VobuRecord* unit = Unit();
    // The value 0 means none found yet. It cannot be a real offset, as pack 0 of a unit is the
    // navigation pack.
    if (!hasPts || unit->audioSync[stream] != 0)
        return;
    // The first audio packet of the stream that plays at or after the unit's start.
    if (unit->hasStart && static_cast<int32_t>(pts - unit->startTime) < 0)
        return;
    const uint32_t offset = packs_ - unit->firstPack;
    unit->audioSync[stream] = static_cast<uint16_t>(offset > 32767 ? 32767 : offset);
}

ResultCode VobAnalyzer::ProcessMpegAudio(const uint8_t* packet, uint32_t length) {
    const uint8_t id = packet[3];
    if ((id & 0x0F) > 7)
        return Refuse("Illegal audio stream ID found in video object");
    const int n = id & 7;
    VobAudioStream& slot = vob_->audio[n];
    // Extension packets never open a slot. They change the id of a stream already seen, and the
    // base packets that follow are still accepted under the new id by the check below.
    if (id >= 0xD0) {
        if (slot.present && slot.id != 0xC0 + n && slot.id != id)
            return Refuse("Extension found for stream which is not an MPEG audio stream");
        if (slot.present)
            slot.id = id;
        return kSuccess;
    }
    if (slot.present && slot.id != id && slot.id != 0xD0 + n)
        return Refuse("Audio stream number assigned more than once in video object");
    Pes pes;
    if (!ParsePes(packet, length, &pes))
        return Refuse("Incomplete audio packet found in video object");
    AudioSync(n, pes.hasPts, pes.pts);
    if (!slot.present) {
        slot.present = true;
        slot.id = id;
    }
    if (slot.headerKnown)
        return kSuccess;
    // A header is taken only if its 4 bytes lie within this packet. Otherwise the slot stays
    // without one and the next packet of the stream is searched.
    for (uint32_t i = 0; i + 4 <= pes.payloadLength; ++i) {
        const uint8_t* h = pes.payload + i;
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0)
            continue;
        const uint32_t layer = (h[1] >> 1) & 3u;
        if (layer != 2)
            return Refuse("Illegal audio layer used in MPEG audio stream");
        // MPEG-1 at 48 kHz is the only rate DVD-Video allows.
        if ((h[1] & 8) == 0 || ((h[2] >> 2) & 3) != 1)
            return Refuse("Illegal sampling frequency used in MPEG audio stream");
        memcpy(slot.header, h, 4);
        slot.headerKnown = true;
        // Mode 3 is single channel; the other modes carry two.
        slot.channels = (h[3] >> 6) == 3 ? 1 : 2;
        break;
    }
    return kSuccess;
}

ResultCode VobAnalyzer::ProcessPrivate1(const uint8_t* packet, uint32_t length) {
    Pes pes;
    if (!ParsePes(packet, length, &pes) || pes.payloadLength == 0)
        return Refuse("Incomplete private stream 1 packet found in video object");
    const uint8_t sub = pes.payload[0];
    if (sub >= 0x20 && sub <= 0x3F)
        return Refuse("Sub-picture stream found in video object");
    if (sub >= 0x60 && sub <= 0x7F)
        return Refuse("Sub-picture extension stream found in video object");
    if (sub == 0xFF)
        return kSuccess;
    const bool lpcm = sub >= 0xA0 && sub <= 0xA7;
    if (!(sub >= 0x80 && sub <= 0x97) && !lpcm)
        return Refuse("Illegal private stream 1 ID found in video object");
    if (pes.payloadLength < 4)
        return Refuse("Incomplete private stream 1 packet found in video object");
    // The number is shared by the audio formats, MPEG audio included, so AC-3 stream 0x81 and PCM
    // stream 0xA1 would claim the same slot and the second is refused.
    const int n = sub & 7;
    VobAudioStream& slot = vob_->audio[n];
    if (slot.present && slot.id != sub)
        return Refuse("Audio stream number assigned more than once in video object");
    if (!slot.present) {
        if (lpcm && pes.payloadLength < 7)
            return Refuse("Incomplete linear PCM audio packet found in video object");
        slot.present = true;
        slot.id = sub;
        if (lpcm) {
            // PCM has its parameters at fixed places behind the stream id, so no search is needed:
            // bytes 1 to 4 go to the header and 5 and 6 to the tail.
            memcpy(slot.header, pes.payload + 1, 4);
            slot.lpcmTail = static_cast<uint16_t>(Be16(pes.payload + 5));
            slot.headerKnown = true;
            // The low three bits hold the channels less one, so 1 means stereo.
            slot.channels = static_cast<uint8_t>((pes.payload[5] & 7) + 1);
            if (((pes.payload[5] >> 4) & 3) > 1)
                return Refuse("Illegal sampling frequency used in linear PCM audio stream");
        }
    }
    AudioSync(n, pes.hasPts, pes.pts);
    // Ids from 0x90 to 0x97 are entered as streams, but no header is read for them.
    if (slot.headerKnown || sub >= 0x90)
        return kSuccess;
    const bool dts = sub >= 0x88;
    // Starts at 4 to step over the stream id and the three bytes behind it, which precede the
    // audio frames.
    for (uint32_t i = 4; i + 4 <= pes.payloadLength; ++i) {
        const uint8_t* h = pes.payload + i;
        const uint32_t rest = pes.payloadLength - i;
        bool at48k = true;
        uint8_t channels = 0;
        if (!dts && h[0] == 0x0B && h[1] == 0x77)
            channels = Ac3Channels(h, rest, &at48k);
        else if (dts && h[0] == 0x7F && h[1] == 0xFE && h[2] == 0x80 && h[3] == 0x01)
            channels = DtsChannels(h, rest, &at48k);
        else
            continue;
        if (channels == 0)
            break;   // the header runs on into the next packet: taken from a later one
        if (!at48k)
            return Refuse(dts ? "Illegal sampling frequency used in DTS audio stream"
                              : "Illegal sampling frequency used in AC-3 audio stream");
        memcpy(slot.header, h, 4);
        slot.headerKnown = true;
        slot.channels = channels;
        break;
    }
    return kSuccess;
}

ResultCode VobAnalyzer::ProcessPrivate2(const uint8_t* packet, uint32_t length) {
    if (length < 7)
        return Refuse("Incomplete private stream 2 packet found in video object");
    // PCI and DSI belong in navigation packs, and those never get here, since ProcessPack returns
    // as soon as it has handled one.
    const uint8_t sub = packet[6];
    if (sub == 0)
        return Refuse("Found PCI packet outside a NV_PCK in video object");
    if (sub == 1)
        return Refuse("Found DSI packet outside a NV_PCK in video object");
    if (sub != 0xFF)
        return Refuse("Illegal private stream 2 ID found in video object");
    return kSuccess;
}

// ---- picture parser -------------------------------------------------------------------------

void VobAnalyzer::ResetPictureParser() {
    window_ = 0xFFFFFF;
    code_ = 0xFF;
    previousCode_ = 0xFF;
    objectLength_ = 0;
    capturing_ = false;
    codingType_ = fields_ = firstFieldType_ = secondFieldType_ = 0;
    frames_ = 0;
}

// The window holds the last three bytes and lasts from call to call, so a prefix that begins in
// one packet and ends in the next is found.
ResultCode VobAnalyzer::VideoData(const uint8_t* data, uint32_t size) {
    uint32_t i = 0;
    while (i < size) {
        if (!capturing_ && window_ != 0x000001) {
            // Skip to the next byte that can end a start-code prefix.
            const void* one = memchr(data + i, 1, size - i);
            const uint32_t j = one != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(one) - data) : size;
            // Of the bytes skipped, at most the last three can still matter to the window. The
            // byte 1 itself goes through the normal path below.
            for (uint32_t k = (j - i > 3 ? j - 3 : i); k < j; ++k)
                window_ = ((window_ << 8) | data[k]) & 0xFFFFFF;
            i = j;
            if (i == size)
                break;
        }
        const uint8_t b = data[i];
        if (window_ == 0x000001) {
            window_ = ((window_ << 8) | b) & 0xFFFFFF;
            // The prefix began three bytes before the code. With 00 00 at the end of one packet
            // and 01 B3 at the start of the next, i is 1 and the offset -2.
            const ResultCode status = StartCode(b, static_cast<int64_t>(i) - 3);
            if (status != kSuccess)
                return status;
        } else {
            window_ = ((window_ << 8) | b) & 0xFFFFFF;
            if (capturing_) {
                // Captured bytes are collected until the next start code or until the buffer is
                // full; the fields needed lie at the start.
                object_[objectLength_++] = b;
                if (objectLength_ == sizeof object_)
                    capturing_ = false;
            }
        }
        ++i;
    }
    return kSuccess;
}

void VobAnalyzer::CompletePicture(uint8_t code) {
    VobuRecord* unit = Unit();
    if (unit == nullptr)
        return;
    ++frames_;
    // Type 1 is an intra picture and 2 a predicted one. A purely predicted picture counts only
    // when the unit already has a reference picture before it.
    const bool reference = (firstFieldType_ == 1 && (secondFieldType_ == 1 || secondFieldType_ == 2)) ||
                           (firstFieldType_ == 2 && secondFieldType_ == 1) ||
                           (firstFieldType_ == 2 && secondFieldType_ == 2 && unit->refEnd[0] != 0);
    if (reference) {
        const uint32_t end = refPack_ >= unit->firstPack ? refPack_ - unit->firstPack : 0;
        // Keeps the ends of up to three reference pictures as offsets in the unit: one ending in
        // pack 112 of a unit that starts at 100 gives 12. As 0 marks a free entry, an end of 0 is
        // not stored, nor one equal to the entry before.
        for (uint32_t k = 0; k < 3; ++k) {
            if (unit->refEnd[k] == 0) {
                if (end != 0 && (k == 0 || unit->refEnd[k - 1] != end))
                    unit->refEnd[k] = end;
                break;
            }
        }
    }
    // Worked out from the whole frame count, not added up per picture, so rounding cannot build
    // up. At 25 frames a second, 15 frames are 54000 ticks.
    unit->endTime = unit->startTime + FramesToTicks(vob_->frameRateCode, frames_);
    if (code == 0xB7)
        unit->seqEndTime = unit->endTime;
    codingType_ = fields_ = firstFieldType_ = secondFieldType_ = 0;
}

ResultCode VobAnalyzer::StartCode(uint8_t code, int64_t firstByteOffset) {
    // The picture before the code ends in the pack of its last byte.
    refPack_ = firstByteOffset > 0 ? videoPack_ : previousVideoPack_;
    // Slice codes are missing here because they lie inside a picture. One field alone leaves
    // fields_ at 1 or 2, so a field picture is completed after its partner.
    if (fields_ == 3 && (code == 0x00 || code == 0xB3 || code == 0xB4 || code == 0xB7 || code == 0xB8))
        CompletePicture(code);
    // The bytes captured belong to the code before this one, so they are read before code_ and
    // previousCode_ move on.
    const ResultCode status = InterpretObject();
    if (status != kSuccess)
        return status;
    // User data and extensions are passed over, so each of several extensions in a row still sees
    // the header it belongs to.
    if (code_ != 0xB2 && code_ != 0xB5)
        previousCode_ = code_;
    code_ = code;
    objectLength_ = 0;
    capturing_ = code == 0x00 || code == 0xB3 || code == 0xB5;
    return kSuccess;
}

ResultCode VobAnalyzer::InterpretObject() {
    const uint8_t* o = object_;
    if (code_ == 0xB3 && !sizeSeen_ && objectLength_ >= 8) {
        sizeSeen_ = true;
        vob_->videoSeen = true;
        vob_->sequenceKind = 1;
        // Two 12-bit numbers share three bytes: 2D 02 40 gives 0x2D0 = 720 by 0x240 = 576. Only
        // the first sequence header is read.
        vob_->width = static_cast<uint16_t>((o[0] << 4) | (o[1] >> 4));
        vob_->height = static_cast<uint16_t>(((o[1] & 0x0F) << 8) | o[2]);
        vob_->aspectCode = o[3] >> 4;
        vob_->frameRateCode = o[3] & 0x0F;
        const uint32_t w = vob_->width, h = vob_->height;
        const bool full = (w == 720 || w == 704) && (h == 480 || h == 576);
        const bool half = w == 352 && (h == 480 || h == 576 || h == 240 || h == 288);
        if (!full && !half)
            return Refuse("Picture size of video stream is illegal for DVD Video");
    } else if (code_ == 0xB5 && objectLength_ >= 3) {
        const uint8_t extension = o[0] >> 4;
        // The kind starts as 1, for MPEG-1, and an extension right after the sequence header
        // raises it to 2.
        if (previousCode_ == 0xB3 && sizeSeen_ && vob_->sequenceKind == 1)
            vob_->sequenceKind = 2;
        if (previousCode_ == 0x00 && extension == 8) {
            // The structure is 1 or 2 for a single field and 3 for a whole frame, so fields can be
            // combined with OR: 1 | 2 = 3 means complete. A value of 0 is taken as a frame.
            const uint8_t structure = o[2] & 3;
            if (structure == 3 || structure == 0)
                fields_ = 3;
            else
                fields_ |= structure;
            if (fields_ == 3 && structure == 3)
                secondFieldType_ = firstFieldType_;
        }
    } else if (code_ == 0x00 && objectLength_ >= 2) {
        codingType_ = (o[1] >> 3) & 7;
        if (fields_ == 0)
            firstFieldType_ = codingType_;
        else
            secondFieldType_ = codingType_;
        // MPEG-1 has no picture extension to name the fields, so the header alone makes the
        // picture a complete frame.
        if (vob_->sequenceKind == 1) {
            fields_ = 3;
            secondFieldType_ = firstFieldType_;
        }
    }
    return kSuccess;
}

// ---- elementary stream ----------------------------------------------------------------------

ResultCode VobAnalyzer::ProcessElementary(const uint8_t* data, uint32_t size) {
    // The first call sets up the one cell and the one unit that CompletePicture writes to.
    if (vob_->vobuCount == 0) {
        vob_->kind = VobStreamKind::kElementary;
        vob_->cellCount = 1;
        VobuRecord* unit = nullptr;
        const ResultCode status = vob_->AppendVobu(&unit);
        if (status != kSuccess)
            return status;
    }
    return VideoData(data, size);
}

// ---- end of stream --------------------------------------------------------------------------

ResultCode VobAnalyzer::Finish(uint64_t elementaryBytes) {
    // No start code follows the last picture, so it is closed here.
    if (fields_ == 3)
        CompletePicture(0x00);
    if (!vob_->videoSeen)
        return Refuse("File does not contain a video stream");
    if (vob_->frameRateCode != kFrameRate25 && vob_->frameRateCode != kFrameRate2997)
        return Refuse("Frame rate of video stream is illegal for DVD Video");
    const bool thirty = vob_->frameRateCode == kFrameRate2997;
    // 480 and 240 lines go with 29.97 frames a second, 576 and 288 with 25; either mismatch is
    // refused.
    if ((vob_->height == 480 || vob_->height == 240) != thirty)
        return Refuse("Picture height of video stream does not match its frame rate");
    if (vob_->sequenceKind == 1 && vob_->width != 352)
        return Refuse("Picture size of MPEG-1 video stream is illegal for DVD Video");
    // Returns before the pack and audio counts, which come from a program stream; FinishStill sets
    // the sizes and times instead.
    if (vob_->kind == VobStreamKind::kElementary)
        return FinishStill(vob_, elementaryBytes);
    vob_->audioCount = 0;
    for (const VobAudioStream& slot : vob_->audio)
        vob_->audioCount += slot.present ? 1 : 0;
    // What was found in the packets wins over what the system headers claim.
    if (vob_->audioCount != vob_->systemAudioStreams) {
        Warn("Wrong number of audio streams reported by system header");
        vob_->systemAudioStreams = vob_->audioCount;
    }
    vob_->sizePacks = packs_;
    // A unit without a timed video packet starts where the one before it ends.
    for (uint32_t i = 0; i < vob_->vobuCount; ++i) {
        // Going upwards lets several untimed units in a row build on each other. If the unit
        // before ends at 90000 and this one lasts 43200 ticks, it runs from 90000 to 133200.
        VobuRecord& unit = vob_->vobus[i];
        if (!unit.hasStart && i > 0) {
            const uint32_t duration = unit.endTime;   // counted from a start of 0
            unit.startTime = vob_->vobus[i - 1].endTime;
            unit.endTime = unit.startTime + duration;
        }
    }
    return UpdateVobTimes(vob_);
}
