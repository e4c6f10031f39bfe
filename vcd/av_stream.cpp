/*
 * Turns an MPEG file into the sectors of a Video CD track, in two walks over the same source.
 * Analyse finds the kind of stream, counts its sectors, collects stream headers and access units
 * and checks them against the volume type; Write repeats the walk and hands finished sectors to a
 * sink. Both go through ProcessFile, which calls StillStep for a bare video stream and ProcessPack
 * for a program stream. The Walk tells the passes apart: a parser means analysis, an output buffer
 * means writing. Write relies on the counts and version of a successful Analyse, and DefineEntries
 * belongs between the two.
 */
#include "vcd/av_stream.h"

#include <cstring>

#include "base/report.h"
#include "platform/msglib.h"
#include "vcd/video_parser.h"

namespace {

constexpr ResultCode kBadStream = kBadProjectFile;   // 404: the stream is not one a Video CD takes
constexpr uint32_t kUnitGrowth = 128;
constexpr uint32_t kMpeg1VideoPayloadLimit = 2294;
const char kChangedText[] = "Source file has changed since it was added to the volume";

// Reports the text and returns the common error code, so that a caller can refuse a stream in a
// single return statement.
ResultCode StreamFailure(const char* text) {
    ReportText(LEVEL_ERROR, text);
    return kBadStream;
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// A 33-bit time stamp in the layout of pack SCRs and PTS fields.
uint64_t TimeStamp(const uint8_t* p) {
    // Joins 3 + 8 + 7 + 8 + 7 bits. The lowest bits of bytes 0, 2 and 4 are markers and are
    // shifted out.
    return (static_cast<uint64_t>((p[0] >> 1) & 7u) << 30) | (static_cast<uint64_t>(p[1]) << 22) |
           (static_cast<uint64_t>(p[2] >> 1) << 15) | (static_cast<uint64_t>(p[3]) << 7) | (p[4] >> 1);
}

// The inverse of TimeStamp, with the prefix in the upper four bits and the marker bits set. Prefix
// 2 with value 1200 gives 21 00 01 09 61; reading back, 9 * 128 + 48 is 1200.
void PutTimeStamp(uint8_t* p, uint32_t prefix, uint64_t value) {
    p[0] = static_cast<uint8_t>((prefix << 4) | ((value >> 29) & 0x0Eu) | 1u);
    p[1] = static_cast<uint8_t>(value >> 22);
    p[2] = static_cast<uint8_t>(((value >> 14) & 0xFEu) | 1u);
    p[3] = static_cast<uint8_t>(value >> 7);
    p[4] = static_cast<uint8_t>(((value << 1) & 0xFEu) | 1u);
}

// The MPEG-1 packet header of the packet at `packet` (6 + `length` bytes):
// stuffing, STD buffer field, then a PTS, a PTS and a DTS, or 0x0F. Gives the
// payload offset (never beyond the packet) and the PTS when there is one.
uint32_t Mpeg1PayloadOffset(const uint8_t* packet, uint32_t length, bool* hasPts, uint64_t* pts) {
    // The length field does not count the 6 bytes of start code and length, so they are added to
    // find the end.
    const uint32_t end = 6 + length;
    uint32_t i = 6;
    *hasPts = false;
    while (i < end && packet[i] == 0xFF)
        ++i;
    if (i < end && (packet[i] & 0xC0u) == 0x40u)
        i += 2;
    if (i < end) {
        const uint32_t nibble = packet[i] >> 4;
        // A lone PTS takes 5 bytes, a PTS with a DTS 10. Both must lie wholly inside the packet,
        // or neither is read and `pts` keeps the caller's value.
        if ((nibble == 2 && i + 5 <= end) || (nibble == 3 && i + 10 <= end)) {
            *hasPts = true;
            *pts = TimeStamp(packet + i);
            i += nibble == 2 ? 5 : 10;
        } else if (packet[i] == 0x0F) {
            ++i;
            while (i < end && packet[i] == 0xFF)
                ++i;
        }
    }
    // The two-byte buffer field may have carried i past the end of a short packet; the clamp keeps
    // end minus offset from wrapping around in the callers.
    return i < end ? i : end;
}

// The payload offset of an MPEG-2 PES packet, never beyond the packet.
uint32_t Mpeg2PayloadOffset(const uint8_t* packet, uint32_t length, bool* hasPts, uint64_t* pts) {
    const uint32_t end = 6 + length;
    *hasPts = false;
    // The header length sits in byte 8, so a shorter packet cannot be asked for it and counts as
    // having no payload.
    if (end < 9)
        return end;
    // Nine fixed bytes, then as many as byte 8 announces. Stuffing is part of that number and
    // needs no separate skipping.
    const uint32_t offset = 9u + packet[8];
    if (offset > end)
        return end;
    // The flag alone is not enough: an offset of 14 or more shows that the header has room for the
    // 5 bytes of the stamp.
    if ((packet[7] & 0x80u) != 0 && offset >= 14) {
        *hasPts = true;
        *pts = TimeStamp(packet + 9);
    }
    return offset;
}

// The four bytes are stored twice in a row, as CD-ROM XA sectors have them. The sector buffer
// starts with them, so the stream data follows at offset 8.
void PutSubheader(uint8_t* sector, uint8_t file, uint8_t channel, uint8_t submode, uint8_t coding) {
    sector[0] = sector[4] = file;
    sector[1] = sector[5] = channel;
    sector[2] = sector[6] = submode;
    sector[3] = sector[7] = coding;
}

// Fills 12 bytes, of which just the time stamp varies. The payload sizes in StillCapacity count on
// this length.
void PutMpeg1PackHeader(uint8_t* p, uint64_t scr) {
    p[0] = p[1] = 0;
    p[2] = 1;
    p[3] = 0xBA;
    PutTimeStamp(p + 4, 2, scr);
    p[9] = 0x80;
    p[10] = 0x1B;
    p[11] = 0x91;
}

// Fills 14 bytes. The 33 bits of the base are spread over bytes 4 to 8 around marker bits: 600
// gives 44 00 04 12 C4, where 0x12 * 32 + 24 is 600.
void PutMpeg2PackHeader(uint8_t* p, uint64_t base) {
    p[0] = p[1] = 0;
    p[2] = 1;
    p[3] = 0xBA;
    p[4] = static_cast<uint8_t>(0x40u | ((base >> 27) & 0x38u) | 0x04u | ((base >> 28) & 0x03u));
    p[5] = static_cast<uint8_t>(base >> 20);
    p[6] = static_cast<uint8_t>(((base >> 12) & 0xF8u) | 0x04u | ((base >> 13) & 0x03u));
    p[7] = static_cast<uint8_t>(base >> 5);
    p[8] = static_cast<uint8_t>(((base << 3) & 0xF8u) | 0x04u);   // extension 0
    p[9] = 0x01;
    p[10] = 0x00;
    p[11] = 0x6C;
    p[12] = 0xF3;
    p[13] = 0xF8;
}

void PutStartCode(uint8_t* p, uint8_t id) {
    p[0] = p[1] = 0;
    p[2] = 1;
    p[3] = id;
}

void PutBe16(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

// Bytes one data sector of a still takes from the input.
uint32_t StillCapacity(uint32_t version, uint32_t index) {
    // Sector 0 carries headers and padding but no input. For the others the sizes are what the
    // headers of StillStep leave of 2324 bytes. Version 1 has 12 + 6 + 12 + 2294 in sector 1 and
    // 12 + 6 + 1 + 2305 after it; version 2 has 14 + 9 + 13 + 2288 and 14 + 9 + 2301. A change to
    // those headers has to be matched here.
    if (index == 0)
        return 0;
    if (version == 2)
        return index == 1 ? 2288 : 2301;
    return index == 1 ? 2294 : 2305;
}

}  // namespace

// Picture length on the 90 kHz clock by MPEG frame rate code: code 3 is 25 pictures a second, so
// 90000 / 25 = 3600. Code 0, unknown codes and the 0xFF of a missing stream are treated as 3600
// too.
uint32_t TicksPerPicture(uint32_t code) {
    static const uint32_t kTicks[9] = {3600, 3753, 3750, 3600, 3003, 3000, 1800, 1501, 1500};
    return code >= 1 && code <= 8 ? kTicks[code] : 3600;
}

// The state of one pass over the source. The first `have` bytes of the buffer are read but not yet
// used, and a step sets `end` to stop the walk even when input remains.
struct VideoCdAvStream::Walk {
    uint8_t buffer[kVcdSectorSize];
    uint32_t have = 0;
    bool end = false;
    uint64_t consumed = 0;
    uint8_t* out = nullptr;                  // the sector in write mode
    VideoCdVideoParser* parser = nullptr;   // analysis only
    VcdSectorSink* sink = nullptr;
    void* ctx = nullptr;
};

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kBarFileSize = 20 * kMiB;   // files from this size show their analysis
constexpr uint32_t kAnalysisBarKind = 5;

// The progress of an analysis, one step per MiB read.
class AnalysisBar {
public:
    // Without a bar, because none was asked for or none could be made, bar_ stays null and the
    // other methods do nothing.
    AnalysisBar(bool shown, const MpegSource& source) {
        if (!shown)
            return;
        bar_ = MsgBarCreateEx(nullptr, kAnalysisBarKind);
        if (bar_ == nullptr)
            return;
        MsgBarSetText1(bar_, "Processing MPEG program stream");
        char name[64];
        MsgTruncate(source.Name(), name, sizeof name);
        MsgBarSetText2(bar_, name);
        // Rounded up, so a started MiB counts as a step: 20.5 MiB give a range of 21.
        const uint64_t range = (source.Size() + kMiB - 1) / kMiB;
        // Kept below 0xFFFFFFFF, the position that the destructor sends at the end.
        MsgBarSetRange(bar_, range > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(range));
        MsgBarEnableCancelling(bar_, 1);
    }
    ~AnalysisBar() {
        if (bar_ == nullptr)
            return;
        MsgBarSetPos(bar_, 0xFFFFFFFFu);
        MsgBarDestroy(bar_);
    }
    // A copy would destroy the same bar a second time.
    AnalysisBar(const AnalysisBar&) = delete;
    AnalysisBar& operator=(const AnalysisBar&) = delete;
    // False once the bar, moved to the bytes consumed, has been cancelled.
    bool Advance(uint64_t consumed) {
        // Messages are dispatched and the cancel state is asked just when another whole MiB has
        // been passed, so a cancel takes effect at the next such step.
        if (bar_ == nullptr || consumed / kMiB <= position_)
            return true;
        position_ = consumed / kMiB;
        MsgBarSetPos(bar_, position_ > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(position_));
        MsgBarPeekAndDispatch(bar_);
        return MsgBarHasBeenCancelled(bar_) == 0;
    }

private:
    MsgBar* bar_ = nullptr;
    uint64_t position_ = 0;
};

}  // namespace

VideoCdAvStream::~VideoCdAvStream() { Reset(); }

// Frees the unit table and clears the results of an analysis. The pointer is nulled, so the
// destructor may run this again after a failed Analyse. File number and segment flag are left
// alone.
void VideoCdAvStream::Reset() {
    if (units_ != nullptr)
        FreeMem(units_);
    units_ = nullptr;
    unitCount_ = unitCapacity_ = 0;
    volumeType_ = 0;
    version_ = 0;
    leadingPads_ = trailingPads_ = sectorCounter_ = dataSectors_ = 0;
    elementary_ = endCode_ = false;
    packs_ = 0;
    memset(videoHeaders_, 0, sizeof videoHeaders_);
    memset(audioHeaders_, 0, sizeof audioHeaders_);
    content_ = 0;
    duration_ = 0;
}

uint32_t VideoCdAvStream::Width(uint32_t index) const {
    // The stored header begins with its start code, so the 12-bit width and height begin at byte
    // 4. Bytes 16 01 20 give 0x160 = 352 wide and 0x120 = 288 high.
    const uint8_t* h = videoHeaders_[index];
    return HasVideo(index) ? (static_cast<uint32_t>(h[4]) << 4) | (h[5] >> 4) : 0;
}

uint32_t VideoCdAvStream::Height(uint32_t index) const {
    const uint8_t* h = videoHeaders_[index];
    return HasVideo(index) ? (static_cast<uint32_t>(h[5] & 0x0Fu) << 8) | h[6] : 0;
}

// Returns 0xFF for a missing stream, which no real code can be, since a code has four bits.
// Callers use that to fall back to stream 1.
uint32_t VideoCdAvStream::FrameRateCode(uint32_t index) const {
    return HasVideo(index) ? videoHeaders_[index][7] & 0x0Fu : 0xFFu;
}

uint32_t VideoCdAvStream::EntryCount() const {
    uint32_t count = 0;
    for (uint32_t i = 0; i < unitCount_; ++i)
        count += (units_[i].flags & VCD_AU_ENTRY) != 0 ? 1 : 0;
    return count;
}

// Units must be added in stream order, because DefineEntries stops its search at the first later
// time.
ResultCode VideoCdAvStream::AddAccessUnit(uint32_t sector, uint32_t time) {
    if (unitCount_ == unitCapacity_) {
        const uint32_t capacity = unitCapacity_ + kUnitGrowth;
        auto* grown = static_cast<VcdAccessUnit*>(AllocMem(sizeof(VcdAccessUnit) * capacity));
        // The old table is untouched until the new one is there, so running out of memory loses no
        // units.
        if (grown == nullptr)
            return ReportNoMemory("VideoCdAvObject::ProcessVideoPacket()");
        if (unitCount_ != 0)
            memcpy(grown, units_, sizeof(VcdAccessUnit) * unitCount_);
        if (units_ != nullptr)
            FreeMem(units_);
        units_ = grown;
        unitCapacity_ = capacity;
    }
    units_[unitCount_++] = {sector, time, 0};
    return kSuccess;
}

// The order matters: the walk fills the headers and counts, the audio check needs the headers, and
// the size check needs the pads settled after the walk. A failure at any point after the walk ends
// in the same clean-up at the bottom.
ResultCode VideoCdAvStream::Analyse(void* ctx, MpegSource& source, uint32_t volumeType) {
    const uint8_t fileNumber = fileNumber_;
    const bool segment = segment_;
    Reset();
    fileNumber_ = fileNumber;
    segment_ = segment;
    volumeType_ = volumeType;

    ResultCode result = source.Open();
    if (result != kSuccess)
        return result;
    uint8_t magic[4];
    uint32_t got = 0;
    uint32_t count = 0;
    // Read may deliver fewer bytes than asked for, so the loop goes on until four are there or a
    // read gives none.
    while (result == kSuccess && got < 4) {
        result = source.Read(magic + got, 4 - got, &count);
        if (count == 0)
            break;
        got += count;
    }
    // Closed again because ProcessFile opens the source itself and walks it from the start.
    source.Close();
    if (result != kSuccess)
        return result;
    if (got < 4)
        return StreamFailure("File does not contain an MPEG stream");
    // A pack start code means a program stream, a sequence header a bare video stream.
    const bool pack = magic[0] == 0 && magic[1] == 0 && magic[2] == 1 && magic[3] == 0xBA;
    const bool sequence = magic[0] == 0 && magic[1] == 0 && magic[2] == 1 && magic[3] == 0xB3;
    if (!pack && !sequence)
        return StreamFailure("File does not contain a supported MPEG stream");
    elementary_ = sequence;
    // A bare stream takes its version from the volume type; for a program stream ProcessPack finds
    // it in the first pack.
    if (elementary_)
        version_ = IsSuperVideoCdType(volumeType) ? 2 : 1;

    // The parser is handed the slot for the sequence header of stream 0E0, the one whose payload
    // it sees in a program stream.
    auto* parser = new VideoCdVideoParser(IsRelaxedVideoCdType(volumeType), videoHeaders_[0]);
    if (parser == nullptr)
        return ReportNoMemory("VideoCdAvObject::Create()");
    Walk walk;
    walk.parser = parser;
    walk.ctx = ctx;
    result = ProcessFile(ctx, source, walk);
    if (result == kSuccess && parser->FrameRateRefused())
        result = kBadStream;
    if (result == kSuccess) {
        // Kept apart from the running counter, which Write starts again at zero and compares with
        // this number.
        dataSectors_ = sectorCounter_;
        if (elementary_) {
            // A bare video stream is taken as a still, so it must hold exactly one picture. Its
            // access unit is at sector 1, since sector 0 has no picture data.
            if (parser->Pictures() != 1)
                result = StreamFailure("Video streams for motion video must be packetised");
            else
                result = AddAccessUnit(1, dataSectors_ * 1200u);
        }
    }
    if (result == kSuccess) {
        uint32_t rate = FrameRateCode(0);
        if (rate == 0xFF)
            rate = FrameRateCode(1);
        // Multiplied in 64 bits and capped: at 3600 ticks, 1500 pictures make 5400000 ticks or one
        // minute, and from 1193047 pictures on the result stays at 0xFFFFFFFF.
        duration_ = static_cast<uint32_t>(
            static_cast<uint64_t>(TicksPerPicture(rate)) * parser->Pictures() > 0xFFFFFFFFu
                ? 0xFFFFFFFFu
                : static_cast<uint64_t>(TicksPerPicture(rate)) * parser->Pictures());
    }
    delete parser;
    if (result == kSuccess)
        result = CheckAudio();
    if (result == kSuccess) {
        ComputeContent();
        // Write makes an end sector when pads exist and endCode_ is false. A still gets one
        // trailing sector for that purpose; a program stream is marked as ended, so that it gets
        // none.
        if (!endCode_) {
            if (elementary_) {
                if (trailingPads_ == 0)
                    trailingPads_ = 1;
            } else {
                endCode_ = true;   // no end sector for a program stream
            }
        }
        // Summed in 64 bits because the leading pads come from a time stamp in the file and can be
        // huge.
        const uint64_t total = static_cast<uint64_t>(leadingPads_) + dataSectors_ + trailingPads_;
        if (total > kLargestCdSectors) {
            if (leadingPads_ > dataSectors_)
                result = StreamFailure(
                    "The first SCR of the MPEG program stream asks for more pad sectors in front of the stream "
                    "than a CD holds");
            else
                result = StreamFailure("MPEG stream needs more sectors than a CD holds");
        }
    }
    if (result == kSuccess) {
        ResetEntries();
        if (unitCount_ == 0 && !elementary_) {
            // A stream without access units still starts somewhere: at its first sector.
            result = AddAccessUnit(0, 0);
            if (result == kSuccess)
                ResetEntries();
        }
    }
    // Partial results are dropped, so a failed analysis leaves an object that looks as if none had
    // been made.
    if (result != kSuccess) {
        Reset();
        fileNumber_ = fileNumber;
        segment_ = segment;
    }
    return result;
}

// Leaves the first unit as the sole entry, so a stream with units has at least one entry point.
void VideoCdAvStream::ResetEntries() {
    for (uint32_t i = 0; i < unitCount_; ++i)
        units_[i].flags &= ~VCD_AU_ENTRY;
    if (unitCount_ != 0)
        units_[0].flags |= VCD_AU_ENTRY;
}

// One turn of the loop fills the buffer, lets a step use its front and counts the sector made from
// it. Analysis and writing share this loop so that they cut the file at the same places.
ResultCode VideoCdAvStream::ProcessFile(void* ctx, MpegSource& source, Walk& walk) {
    sectorCounter_ = 0;
    ResultCode result = source.Open();
    if (result != kSuccess)
        return result;
    // An analysis shows its progress to a call without window, and for a large file.
    AnalysisBar bar(walk.parser != nullptr && (ctx == nullptr || source.Size() >= kBarFileSize), source);
    for (;;) {
        uint32_t fresh = 0;
        // Short reads are topped up. After this a partly filled buffer without an error means that
        // the source has run out.
        while (walk.have < kVcdSectorSize) {
            uint32_t count = 0;
            result = source.Read(walk.buffer + walk.have, kVcdSectorSize - walk.have, &count);
            if (result != kSuccess || count == 0)
                break;
            walk.have += count;
            fresh += count;
        }
        if (result != kSuccess)
            break;
        if (fresh == 0 && walk.have == 0)
            break;
        // The parser gets just the bytes read in this turn. Those carried over from the last turn
        // were parsed then, and would otherwise be counted twice.
        if (elementary_ && walk.parser != nullptr) {
            result = walk.parser->Parse(walk.buffer + walk.have - fresh, fresh);
            if (result != kSuccess)
                break;
        }
        uint32_t used = 0;
        bool sector = true;
        if (elementary_) {
            result = StillStep(walk, &used, &sector);
        } else {
            result = ProcessPack(walk, &used, &sector);
        }
        if (result != kSuccess)
            break;
        // Raised after the step, so a step sees the number of its own sector in sectorCounter_.
        if (sector)
            ++sectorCounter_;
        if (used > walk.have)
            used = walk.have;
        // The unused rest moves to the front for the next turn; source and target may overlap,
        // hence memmove.
        memmove(walk.buffer, walk.buffer + used, walk.have - used);
        walk.have -= used;
        walk.consumed += used;
        if (walk.end)
            break;
        if (!bar.Advance(walk.consumed)) {
            result = kCancelled;
            break;
        }
    }
    source.Close();
    return result;
}

// Makes one sector of a still. Version 1 and 2 share the scheme: sector 0 holds system header and
// padding, sector 1 the time stamps and first picture data, later ones more data.
ResultCode VideoCdAvStream::StillStep(Walk& walk, uint32_t* used, bool* sector) {
    const uint32_t index = sectorCounter_;
    const uint32_t capacity = StillCapacity(version_, index);
    const uint32_t take = walk.have < capacity ? walk.have : capacity;
    *used = take;
    *sector = true;
    if (index > 0 && take == 0) {
        // Nothing left for a data sector: the walk is over, and no sector is made.
        walk.end = true;
        *sector = false;
        return kSuccess;
    }
    // Analysis needs no more than the bytes taken and the fact of a sector, worked out above by
    // the same rule as in writing.
    if (walk.out == nullptr)
        return kSuccess;
    // The file has grown since the analysis; stopping here keeps the sink from getting more
    // sectors than were counted.
    if (index >= dataSectors_) {
        ReportText(LEVEL_ERROR, kChangedText);
        return kFileTooShort;
    }
    uint8_t* s = walk.out;
    memset(s, 0, kVcdSectorSize);
    const bool last = index + 1 == dataSectors_;
    // The picture is due when the last data sector has arrived, so its stamp is the number of the
    // sector after that. A sector lasts 90000 / 75 = 1200 ticks in version 1 and 600 at the double
    // speed of version 2.
    const uint32_t stamp = leadingPads_ + dataSectors_;
    if (version_ == 2) {
        PutSubheader(s, fileNumber_, 1, last ? 0x63 : 0x62, 0x80);
        PutMpeg2PackHeader(s + 8, static_cast<uint64_t>(leadingPads_ + index) * 600u);
        uint8_t* p = s + 22;
        if (index == 0) {
            static const uint8_t kSystem[15] = {0, 0, 1, 0xBB, 0x00, 0x09, 0x80, 0x36, 0x79, 0x00, 0xE1, 0x7F, 0xE1, 0xE0, 0xE6};
            memcpy(p, kSystem, sizeof kSystem);
            p += sizeof kSystem;
            PutStartCode(p, 0xBE);
            // 14 bytes of pack header, 15 of system header, 6 of packet head and 2289 of padding
            // fill the 2324 bytes.
            PutBe16(p + 4, 2289);
            memset(p + 6, 0xFF, 2289);
        } else {
            // The 13 bytes are PTS and DTS of 5 bytes each and a 3-byte extension, written below
            // at p + 9 to p + 21.
            uint32_t headerLength = index == 1 ? 13 : 0;
            // Not zero just when the input has run out, as the buffer otherwise holds more than a
            // sector takes.
            const uint32_t shortfall = capacity - take;
            PutStartCode(p, 0xE1);
            p[6] = 0x81;
            p[7] = index == 1 ? 0xC1 : 0x00;
            if (index == 1) {
                const uint64_t dts = static_cast<uint64_t>(stamp) * 600u;
                uint32_t rate = FrameRateCode(0);
                if (rate == 0xFF)
                    rate = FrameRateCode(1);
                // The picture is shown one picture length after it is decoded.
                PutTimeStamp(p + 9, 3, dts + TicksPerPicture(rate));
                PutTimeStamp(p + 14, 1, dts);
                p[19] = 0x1E;
                p[20] = 0x60;
                p[21] = 0xE6;
            }
            // A few missing bytes become stuffing in the header, as a padding packet needs 6 bytes
            // for its head alone. With 2296 of 2301 bytes, five 0xFF go in here; a larger gap is
            // closed by the padding packet below.
            if (shortfall >= 1 && shortfall <= 7) {
                memset(p + 9 + headerLength, 0xFF, shortfall);
                headerLength += shortfall;
            }
            // Written after the stuffing is added, since a reader finds the payload by this
            // length.
            p[8] = static_cast<uint8_t>(headerLength);
            memcpy(p + 9 + headerLength, walk.buffer, take);
            const uint32_t packet = 9 + headerLength + take;
            // The length field leaves out its own 6-byte head: a full later sector has a packet of
            // 9 + 2301 = 2310 bytes and stores 2304.
            PutBe16(p + 4, packet - 6);
            if (shortfall > 7) {
                uint8_t* pad = p + packet;
                PutStartCode(pad, 0xBE);
                PutBe16(pad + 4, shortfall - 6);
                memset(pad + 6, 0xFF, shortfall - 6);
            }
        }
    } else {
        PutSubheader(s, fileNumber_, 2, last ? 0x63 : 0x62, 0x1F);
        PutMpeg1PackHeader(s + 8, static_cast<uint64_t>(leadingPads_ + index) * 1200u);
        uint8_t* p = s + 20;
        if (index == 0) {
            static const uint8_t kSystem[15] = {0, 0, 1, 0xBB, 0x00, 0x09, 0x80, 0x1B, 0x91, 0x00, 0xE1, 0x7F, 0xE1, 0xE0, 0x2E};
            memcpy(p, kSystem, sizeof kSystem);
            p += sizeof kSystem;
            PutStartCode(p, 0xBE);
            // 12 bytes of pack header, 15 of system header, 6 of packet head and 2291 of padding
            // again make 2324.
            PutBe16(p + 4, 2291);
            p[6] = 0x0F;
            memset(p + 7, 0xFF, 2290);
        } else {
            const uint32_t shortfall = capacity - take;
            PutStartCode(p, 0xE1);
            uint32_t at = 6;
            // Up to five missing bytes are stuffed ahead of the packet's other header fields; from
            // six on the padding packet at the end takes them.
            if (shortfall >= 1 && shortfall <= 5) {
                memset(p + at, 0xFF, shortfall);
                at += shortfall;
            }
            if (index == 1) {
                // Two bytes of buffer field and two stamps of 5 bytes make the 12 added to `at`.
                // Decoding and presentation time are equal here.
                p[at] = 0x60;
                p[at + 1] = 0x2E;
                const uint64_t stampTicks = static_cast<uint64_t>(stamp) * 1200u;
                PutTimeStamp(p + at + 2, 3, stampTicks);
                PutTimeStamp(p + at + 7, 1, stampTicks);
                at += 12;
            } else {
                // Marks a packet without time stamps; the payload follows at once.
                p[at++] = 0x0F;
            }
            memcpy(p + at, walk.buffer, take);
            at += take;
            PutBe16(p + 4, at - 6);
            if (shortfall >= 6) {
                // The padding packet fills exactly the bytes the packet left:
                // its 6-byte head, then 0x0F and 0xFF bytes when it has room.
                uint8_t* pad = p + at;
                PutStartCode(pad, 0xBE);
                PutBe16(pad + 4, shortfall - 6);
                if (shortfall > 6) {
                    pad[6] = 0x0F;
                    memset(pad + 7, 0xFF, shortfall - 7);
                }
            }
        }
    }
    return walk.sink->SendSector(walk.ctx, s);
}

// Turns the pack at the front of the buffer into one sector. In analysis its packets are checked
// and their headers collected; in writing they decide the subheader, and the pack itself is copied
// unchanged.
ResultCode VideoCdAvStream::ProcessPack(Walk& walk, uint32_t* used, bool* sector) {
    const uint8_t* b = walk.buffer;
    const uint32_t have = walk.have;
    const bool writing = walk.out != nullptr;
    *used = 0;
    *sector = true;
    // Anything other than a pack start ends the walk without a sector. After at least one pack
    // such bytes are ignored; without one, the file is refused.
    if (have < 4 || b[0] != 0 || b[1] != 0 || b[2] != 1 || b[3] != 0xBA) {
        *used = have;
        *sector = false;
        walk.end = true;
        if (packs_ == 0)
            return writing ? (ReportText(LEVEL_ERROR, kChangedText), kFileTooShort)
                           : StreamFailure("File does not contain a supported MPEG program stream");
        return kSuccess;
    }
    // Decided once, on the first pack of the analysis, by the leading bits and the marker bits of
    // the two header layouts. Writing keeps the version found then.
    if (packs_ == 0 && !writing) {
        if (have > 12 && (b[4] & 0xE0u) == 0x20u && (b[4] & 1u) && (b[6] & 1u) && (b[8] & 1u) &&
            (b[11] & 1u) && (b[9] & 0x80u)) {
            version_ = 1;
            // The pads fill the time before the first pack is due: an SCR of 36000 asks for 36000
            // / 1200 = 30 sectors.
            leadingPads_ = static_cast<uint32_t>(TimeStamp(b + 4) & 0xFFFFFFFFu) / 1200u;
            trailingPads_ = 45;
        } else if (have > 14 && (b[4] & 0xC0u) == 0x40u && (b[4] & 4u) && (b[6] & 4u) && (b[8] & 4u) &&
                   (b[9] & 1u) && (b[12] & 3u) == 3u) {
            version_ = 2;
        } else {
            return StreamFailure("File contains an MPEG program stream of an unsupported version");
        }
    }
    ++packs_;
    // An MPEG-2 pack header ends in up to seven stuffing bytes, whose number is in the low three
    // bits of byte 13.
    uint32_t pos = version_ == 1 ? 12 : 14 + (have > 13 ? (b[13] & 7u) : 0);
    if (pos > have)
        pos = have;

    // Starting values for the subheader. For version 2 they stay as they are apart from the end
    // mark; for version 1 the packets found add submode bits and may replace channel and coding.
    uint8_t channel = 1;
    uint8_t submode = version_ == 2 ? 0x62 : 0x60;
    uint8_t coding = version_ == 2 ? 0x80 : 0x00;
    if (pos + 4 <= have) {
        for (;;) {
            if (pos + 4 > have)
                break;
            if (b[pos] != 0 || b[pos + 1] != 0)
                break;
            if (b[pos + 2] == 0) {
                // Zeros may stand in front of a start code. For 00 00 00 00 01 BA, z stops four
                // bytes on and pos moves by two, so that the next pack begins exactly at its start
                // code.
                uint32_t z = pos + 2;
                while (z < have && b[z] == 0)
                    ++z;
                if (z < have && b[z] == 1)
                    pos = z - 2;   // the extra zeros stay with this pack
                break;
            }
            if (b[pos + 2] != 1)
                break;
            const uint8_t id = b[pos + 3];
            if (id == 0xBA)
                break;
            // The end code is kept in this sector and stops the walk, so bytes after it are not
            // looked at.
            if (id == 0xB9) {
                endCode_ = true;
                walk.end = true;
                pos += 4;
                if (version_ == 2)
                    submode |= 0x80;
                else
                    submode |= 0x01;
                break;
            }
            // The length is read just when the packet head lies in the buffer. A packet that
            // reaches past the buffer counts as incomplete, because the buffer holds one sector.
            if (pos + 6 > have || pos + 6 + Be16(b + pos + 4) > have) {
                if (writing)
                    return ReportText(LEVEL_ERROR, kChangedText), kFileTooShort;
                return StreamFailure("Incomplete packet found in MPEG program stream");
            }
            const uint32_t length = Be16(b + pos + 4);
            const uint8_t* packet = b + pos;
            if (id == 0xBB) {
                // Version 1 asks for the 6 fixed bytes and at least one 3-byte stream entry,
                // version 2 for the fixed part alone.
                if (length < (version_ == 1 ? 9u : 6u)) {
                    if (writing)
                        return ReportText(LEVEL_ERROR, kChangedText), kFileTooShort;
                    return StreamFailure("Incomplete system header found in MPEG program stream");
                }
                // Byte 12 is the first stream number listed, present from length 7 on. It gives a
                // pack with nothing but a system header the marks of the stream it announces.
                if (writing && version_ == 1 && length >= 7) {
                    const uint8_t first = packet[12];
                    if (first >= 0xC0 && first <= 0xDF) {
                        submode |= 0x04;
                        coding = 0x7F;
                    } else if (first == 0xE1 || first == 0xE2) {
                        channel = 2;
                        submode |= 0x02;
                        coding = 0x1F;
                    } else {
                        submode |= 0x02;
                        coding = 0x0F;
                    }
                }
            } else if (id >= 0xC0 && id <= 0xDF) {
                if (writing) {
                    if (version_ == 1) {
                        submode |= 0x04;
                        coding = 0x7F;
                    }
                } else {
                    const ResultCode result = AudioStep(packet, length);
                    if (result != kSuccess)
                        return result;
                }
            } else if (id >= 0xE0 && id <= 0xEF) {
                if (writing) {
                    if (version_ == 1) {
                        submode |= 0x02;
                        // Streams E0, E1 and E2 go to channels 1, 2 and 3. The values for E1 are
                        // those StillStep gives a version 1 still.
                        if (id == 0xE1) {
                            channel = 2;
                            coding = 0x1F;
                        } else if (id == 0xE2) {
                            channel = 3;
                            coding = 0x3F;
                        } else {
                            coding = 0x0F;
                        }
                    }
                } else {
                    const ResultCode result = VideoPacket(walk, packet, length);
                    if (result != kSuccess)
                        return result;
                }
            } else if (id == 0xBE) {
                if (writing && version_ == 1) {
                    // Padding has no stream number, so its length tells the kind of sector. 12 + 6
                    // + 2306 = 2324 fills a video sector, and 2302 leaves four bytes for an end
                    // code; 2286 and 2282 are the same with 20 bytes less, for audio.
                    if (length == 2282 || length == 2286) {
                        submode |= 0x04;
                        coding = 0x7F;
                    } else if (length == 2302 || length == 2306) {
                        submode |= 0x02;
                        if (segment_) {
                            channel = 0;
                            coding = 0x1F;
                        } else {
                            coding = 0x0F;
                        }
                    }
                }
            } else if (!writing && !IsRelaxedVideoCdType(volumeType_)) {
                if (id == 0xBD)
                    return StreamFailure("OGT and other data streams are not supported");
                return StreamFailure(version_ == 1 ? "Unknown packet ID found in MPEG program stream"
                                                   : "Unexpected packet ID found in MPEG program stream");
            }
            pos += 6 + length;
        }
    }
    *used = pos;
    // A pack is not split over sectors, so one larger than the data area cannot be stored.
    if (pos > kForm2DataSize) {
        if (writing)
            return ReportText(LEVEL_ERROR, kChangedText), kFileTooShort;
        return StreamFailure("File contains pack of unsupported size in MPEG program stream");
    }
    if (!writing)
        return kSuccess;
    if (sectorCounter_ >= dataSectors_) {
        ReportText(LEVEL_ERROR, kChangedText);
        return kFileTooShort;
    }
    uint8_t* s = walk.out;
    PutSubheader(s, fileNumber_, channel, submode, coding);
    // The pack goes behind the 8 subheader bytes. Clearing the rest matters because the caller's
    // buffer still holds the previous sector.
    memcpy(s + 8, b, pos);
    memset(s + 8 + pos, 0, kVcdSectorSize - 8 - pos);
    return walk.sink->SendSector(walk.ctx, s);
}

ResultCode VideoCdAvStream::AudioStep(const uint8_t* packet, uint32_t length) {
    const uint8_t id = packet[3];
    if (id < 0xC0 || id > 0xC2)
        return StreamFailure("Illegal audio stream ID found in MPEG program stream");
    uint8_t* header = audioHeaders_[id - 0xC0];
    // One frame header per stream is enough: once it is stored, its 0xFF shows that later packets
    // need no search.
    if (header[0] == 0xFF)
        return kSuccess;
    bool hasPts = false;
    uint64_t pts = 0;
    uint32_t i = version_ == 2 ? Mpeg2PayloadOffset(packet, length, &hasPts, &pts)
                               : Mpeg1PayloadOffset(packet, length, &hasPts, &pts);
    const uint32_t end = 6 + length;
    // Looks for twelve set bits within this packet. If none are found the slot stays empty and the
    // next packet of the stream is searched.
    for (; i + 4 <= end; ++i) {
        if (packet[i] == 0xFF && (packet[i + 1] & 0xF0u) == 0xF0u) {
            // The layer bits must say Layer II: for FF FD, (0xFD >> 1) & 3 is 2.
            if (((packet[i + 1] >> 1) & 3u) != 2u)
                return StreamFailure("Illegal audio layer used in MPEG program stream");
            memcpy(header, packet + i, 4);
            break;
        }
    }
    return kSuccess;
}

ResultCode VideoCdAvStream::VideoPacket(Walk& walk, const uint8_t* packet, uint32_t length) {
    const uint8_t id = packet[3];
    if (id < 0xE0 || id > 0xE2)
        return StreamFailure("Illegal video stream ID found in MPEG program stream");
    // For E1 and E2 just the sequence header is wanted, so their packets are skipped once it is
    // known.
    if (id != 0xE0 && HasVideo(id - 0xE0u))
        return kSuccess;
    bool hasPts = false;
    uint64_t pts = 0;
    uint32_t start;
    uint32_t end = 6 + length;
    if (version_ == 2) {
        start = Mpeg2PayloadOffset(packet, length, &hasPts, &pts);
    } else {
        start = Mpeg1PayloadOffset(packet, length, &hasPts, &pts);
        if (end - start > kMpeg1VideoPayloadLimit)
            end = start + kMpeg1VideoPayloadLimit;
    }
    const uint8_t* payload = packet + start;
    const uint32_t size = end - start;
    if (id != 0xE0) {
        // The whole 12-byte header must lie in this payload; one cut by the packet's end is not
        // taken.
        for (uint32_t i = 0; i + 12 <= size; ++i) {
            if (payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 1 && payload[i + 3] == 0xB3) {
                const uint32_t rate = payload[i + 7] & 0x0Fu;
                // Codes 3 and 4 are 25 and 29.97 pictures a second. The relaxed types take other
                // rates as well.
                if (!IsRelaxedVideoCdType(volumeType_) && rate != 3 && rate != 4)
                    return StreamFailure("Frame rate of video stream is illegal for (Super) Video CDs");
                memcpy(videoHeaders_[id - 0xE0u], payload + i, 12);
                break;
            }
        }
        return kSuccess;
    }
    VideoCdVideoParser* parser = walk.parser;
    // Cleared first, so that the flags read below describe this packet and not an earlier one.
    parser->ClearPacketFlags();
    const ResultCode result = parser->Parse(payload, size);
    if (result != kSuccess)
        return result;
    // An access unit needs a time, so a packet without a PTS has been parsed but makes none.
    if (!hasPts)
        return kSuccess;
    const uint32_t flags = parser->PacketFlags();
    // Type 3, and MPEG-2 on a relaxed type, want sequence header, group and picture all reported
    // for one packet. Elsewhere the sequence header is enough. Missing scan information brings a
    // warning, but the unit is still added.
    const uint32_t full = VP_SEQUENCE | VP_GOP | VP_PICTURE_AFTER_GOP;
    if (unitCount_ == 0 && (flags & VP_SEQUENCE) != 0) {
        // The first sequence header always starts an access unit.
    } else if (volumeType_ == 3 || (IsRelaxedVideoCdType(volumeType_) && version_ == 2)) {
        if ((flags & full) != full)
            return kSuccess;
        if (volumeType_ == 3 && (flags & VP_SCAN_INFO) == 0)
            ReportText(LEVEL_WARNING, "No scan information encoded at access point");
    } else if ((flags & VP_SEQUENCE) == 0) {
        return kSuccess;
    }
    return AddAccessUnit(sectorCounter_, static_cast<uint32_t>(pts & 0xFFFFFFFFu));
}

ResultCode VideoCdAvStream::CheckAudio() const {
    const bool c0 = HasAudio(0);
    const bool c1 = HasAudio(1);
    const bool c2 = HasAudio(2);
    // Leaves no audio, C0 alone, C0 with C1, or C0 with C2.
    if (((c1 || c2) && !c0) || (c1 && c2))
        return StreamFailure("File contains an illegal combination of audio streams");
    if (IsRelaxedVideoCdType(volumeType_))
        return kSuccess;
    if (volumeType_ == 3) {
        for (uint32_t i = 0; i < 2; ++i) {
            // The two bits are the sampling frequency of the MPEG audio header; zero is 44.1 kHz.
            if (HasAudio(i) && ((audioHeaders_[i][2] >> 2) & 3u) != 0)
                return StreamFailure("Audio stream encoding parameters are not allowed for Super Video CD");
        }
        if (version_ != 2)
            return StreamFailure("MPEG-1 streams are not allowed for Super Video CD");
        return kSuccess;
    }
    if (c1 || c2)
        return StreamFailure("Multiple audio streams are not allowed for Video CD");
    if (c0) {
        const uint8_t* h = audioHeaders_[0];
        // Refuses mono, a sampling rate other than 44.1 kHz and a bit rate index other than 11,
        // which is 224 kbit/s in Layer II. A third byte of B0 passes.
        if ((h[3] >> 6) == 3 || ((h[2] >> 2) & 3u) != 0 || (h[2] >> 4) != 0x0B)
            return StreamFailure("Audio stream encoding parameters are not allowed for Video CD");
    }
    if (version_ != 1)
        return StreamFailure("MPEG-2 streams are not allowed for Video CD");
    return kSuccess;
}

// Packs audio into the low two bits and video into the bits above. An MPEG-1 film at 25 pictures a
// second with stereo sound gives 0x02 | 0x1C = 0x1E.
void VideoCdAvStream::ComputeContent() {
    const bool super = IsSuperVideoCdType(volumeType_);
    uint8_t content = 0;
    if (super) {
        content = HasAudio(2) ? 3 : HasAudio(1) ? 2 : HasAudio(0) ? 1 : 0;
    } else if (HasAudio(0)) {
        const uint32_t mode = audioHeaders_[0][3] >> 6;
        // Channel mode 2 is dual channel and gives 3, mode 3 is mono and gives 1; both stereo
        // modes give 2.
        content = mode == 2 ? 3 : mode == 3 ? 1 : 2;
    }
    auto ntscLike = [](uint32_t code) { return code == 4 || code == 5 || code == 7 || code == 8; };
    if (HasVideo(0)) {
        uint8_t video = ntscLike(FrameRateCode(0)) ? 0x0C : 0x1C;
        // Clearing bit 3 turns 0x0C into 0x04 and 0x1C into 0x14, the values a packetised stream
        // E1 gets below.
        if (elementary_)
            video &= static_cast<uint8_t>(~0x08u);
        content |= video;
    } else if (HasVideo(1)) {
        const bool ntsc = ntscLike(FrameRateCode(1));
        if (super)
            content |= ntsc ? 0x04 : 0x14;
        else if (ntsc)
            content |= HasVideo(2) ? 0x08 : 0x04;
        else
            content |= HasVideo(2) ? 0x18 : 0x14;
    }
    content_ = content;
}

// Offsets count from the time of the first unit. An offset marks the last unit not later than its
// target: with units at 1000, 4600 and 8200, offset 5000 means 6000 and marks the one at 4600.
ResultCode VideoCdAvStream::DefineEntries(const uint32_t* offsets, uint32_t count) {
    ResetEntries();
    if (unitCount_ == 0) {
        ReportInternalError("No entry in VideoCdVideoFile::DefineEntries()");
        return kInternalError;
    }
    const uint64_t first = units_[0].time;
    for (uint32_t k = 0; k < count; ++k) {
        uint64_t target = first + offsets[k];
        if (target > 0xFFFFFFFFu)
            target = 0xFFFFFFFFu;
        uint32_t chosen = 0;
        for (uint32_t i = 1; i < unitCount_; ++i) {
            if (units_[i].time > target)
                break;
            chosen = i;
        }
        units_[chosen].flags |= VCD_AU_ENTRY;
    }
    // Counts the marked units, not the offsets, as several offsets may fall on one unit. Too many
    // takes back the marks made here, except for the first unit.
    if (EntryCount() > kMaxTitleEntries) {
        ResetEntries();
        ReportBadRequest("Number of entries exceeds 99");
        return kNotAllowed;
    }
    return kSuccess;
}

// An empty sector with nothing but a subheader. On the super types a trailing pad carries file
// number 0, while a leading one keeps the stream's own.
void VideoCdAvStream::WritePad(uint8_t* sector, bool leading) const {
    memset(sector, 0, kVcdSectorSize);
    const bool super = IsSuperVideoCdType(volumeType_);
    if (leading)
        PutSubheader(sector, fileNumber_, 0, super ? 0x20 : 0x60, 0);
    else if (super)
        PutSubheader(sector, 0, 0, 0x20, 0);
    else
        PutSubheader(sector, fileNumber_, 0, 0x60, 0);
}

void VideoCdAvStream::WriteStillEnd(uint8_t* s) const {
    memset(s, 0, kVcdSectorSize);
    // The time slot right after the last data sector, the same value StillStep uses for the
    // picture's stamp.
    const uint32_t stamp = leadingPads_ + dataSectors_;
    if (version_ == 2) {
        PutSubheader(s, fileNumber_, 1, 0xE2, 0x80);
        PutMpeg2PackHeader(s + 8, static_cast<uint64_t>(stamp) * 600u);
        PutStartCode(s + 22, 0xBE);
        PutBe16(s + 26, 2300);
        memset(s + 28, 0xFF, 2300);
    } else {
        PutSubheader(s, fileNumber_, 2, 0xE2, 0x1F);
        PutMpeg1PackHeader(s + 8, static_cast<uint64_t>(stamp) * 1200u);
        PutStartCode(s + 20, 0xBE);
        PutBe16(s + 24, 2302);
        s[26] = 0x0F;
        memset(s + 27, 0xFF, 2301);
    }
    // Pack header and padding packet take 2320 bytes in both versions, 14 + 6 + 2300 or 12 + 6 +
    // 2302. The end code thus lands at 8 + 2320 and closes the 2324 bytes.
    PutStartCode(s + 2328, 0xB9);
}

// Sends leading pads, data sectors, the end sector of a still and trailing pads, in that order and
// in the number the analysis counted. Sectors already sent are not taken back when a later step
// fails.
ResultCode VideoCdAvStream::Write(void* ctx, MpegSource& source, VcdSectorSink& sink, uint8_t* sector) {
    ResultCode result = kSuccess;
    for (uint32_t i = 0; i < leadingPads_ && result == kSuccess; ++i) {
        WritePad(sector, true);
        result = sink.SendSector(ctx, sector);
    }
    if (result != kSuccess)
        return result;
    Walk walk;
    walk.out = sector;
    walk.sink = &sink;
    walk.ctx = ctx;
    // The walk changes both members. They are restored whatever its result, so that the analysis
    // results survive; packs_ starts at zero because ProcessPack uses it to notice a file without
    // any pack.
    const bool endCode = endCode_;
    const uint32_t packs = packs_;
    packs_ = 0;
    result = ProcessFile(ctx, source, walk);
    packs_ = packs;
    endCode_ = endCode;
    // The steps catch a file that yields too many sectors; this catches one that yields too few.
    if (result == kSuccess && sectorCounter_ != dataSectors_) {
        ReportText(LEVEL_ERROR, kChangedText);
        result = kFileTooShort;
    }
    if (result != kSuccess)
        return result;
    uint32_t pads = trailingPads_;
    // The end sector takes the place of one trailing pad, so the total stays as counted.
    if (pads != 0 && !endCode_) {
        WriteStillEnd(sector);
        result = sink.SendSector(ctx, sector);
        --pads;
    }
    for (uint32_t i = 0; i < pads && result == kSuccess; ++i) {
        WritePad(sector, false);
        result = sink.SendSector(ctx, sector);
    }
    return result;
}
