/*
 * Builds the contents of the INFO, ENTRIES, TRACKS and SEARCH files from a disc layout, and wraps
 * system data into Mode 2 sectors. The builders copy track, segment and stream positions into BCD
 * addresses, so the layout must be settled beforehand. BuildInfo, BuildEntries and BuildTracks
 * clear a buffer of kSystemDataSize bytes themselves, while BuildSearch fills one whose size
 * follows from CountScanPositions.
 */
#include "vcd/system_files.h"

#include <cstring>

#include "base/byte_order.h"
#include "base/report.h"
#include "vcd/av_stream.h"

namespace {

void PutIdentification(const VcdDiscLayout& disc, uint8_t* out) {
    out[8] = disc.type == 2 || disc.type == 7 ? 2 : 1;
    out[9] = disc.type == 1 ? 1 : 0;
}

uint32_t TitleScanPositions(const VcdTitleLayout& title) {
    // Durations count 90000 units per second, so there is one position per half second: 900000
    // units give 20. A null stream gives 0, which keeps BuildSearch from using that pointer.
    return title.stream != nullptr ? title.stream->Duration() / 45000u : 0;
}

}  // namespace

void PutMsfAddress(uint8_t* out, uint32_t sector) {
    // Sector 0 lies 150 frames into the disc and is stored as 00:02:00; ReadMsfAddress takes the
    // 150 off again.
    const uint32_t a = sector + 150;
    out[0] = ToBcd(a / 4500);
    out[1] = ToBcd((a % 4500) / 75);
    out[2] = ToBcd(a % 75);
}

void PutPlayingTime(uint8_t* out, uint32_t frames) {
    out[0] = ToBcd(frames / 4500);
    out[1] = ToBcd((frames % 4500) / 75);
    out[2] = ToBcd(frames % 75);
}

void BuildInfo(const VcdDiscLayout& disc, uint8_t* out) {
    memset(out, 0, kSystemDataSize);
    const bool super = IsSuperVideoCdType(disc.type);
    memcpy(out, super ? "SUPERVCD" : "VIDEO_CD", 8);
    PutIdentification(disc, out);
    memcpy(out + 10, disc.album, 16);
    PutBe16(out + 26, disc.setSize);
    PutBe16(out + 28, disc.sequence);
    if (disc.type != 1) {
        for (uint32_t i = 0; i < disc.titleCount && i < 98; ++i) {
            const VideoCdAvStream* s = disc.titles[i].stream;
            // One bit per title, lowest first: title 9 has i = 8 and sets bit 0 of byte 31. The
            // limit of 98 titles ends at byte 42, just before the option flags.
            if (s != nullptr && (s->Content() & 0x10) != 0)
                out[30 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        }
        out[43] = static_cast<uint8_t>((disc.option1 != 0 ? 0x20 : 0) | (disc.option2 != 0 ? 0x40 : 0));
    }
    if (disc.psdSize != 0) {
        PutBe32(out + 44, disc.psdSize);
        PutBe16(out + 52, disc.highestLid);
    }
    if (super || disc.psdSize != 0)
        out[51] = 8;
    uint32_t items = 0;
    for (uint32_t i = 0; i < disc.segmentCount; ++i) {
        const VcdSegmentLayout& seg = disc.segments[i];
        for (uint32_t k = 0; k < seg.items; ++k) {
            const uint32_t item = seg.firstItem + k;
            if (item >= 1 && item <= kMaxSegmentItems) {
                // Item numbers start at 1: a segment with firstItem 3 and two items fills bytes 58
                // and 59, and 0x20 marks the second as a continuation.
                out[56 + item - 1] = static_cast<uint8_t>(seg.content + (k != 0 ? 0x20 : 0));
                if (item > items)
                    items = item;
            }
        }
    }
    if (items != 0) {
        PutMsfAddress(out + 48, disc.segments[0].start);
        PutBe16(out + 54, items);
    }
}

ResultCode BuildEntries(const VcdDiscLayout& disc, uint8_t* out) {
    memset(out, 0, kSystemDataSize);
    memcpy(out, "ENTRYVCD", 8);
    PutIdentification(disc, out);
    uint32_t n = 0;
    for (uint32_t t = 0; t < disc.titleCount; ++t) {
        const VcdTitleLayout& title = disc.titles[t];
        if (title.stream == nullptr)
            continue;
        const VideoCdAvStream& s = *title.stream;
        for (uint32_t i = 0; i < s.AccessUnitCount(); ++i) {
            if ((s.AccessUnits()[i].flags & VCD_AU_ENTRY) == 0)
                continue;
            if (n >= kMaxDiscEntries) {
                ReportInternalError("Inconsistency detected in VideoCdEntriesFile::Command()");
                return kInternalError;
            }
            uint8_t* e = out + 12 + 4 * n;
            // Track 1 holds the disc's file system, so titles begin at track 2. Going through them
            // in order gives the rising numbers RawEntriesTrackAddress relies on.
            e[0] = ToBcd(t + 2);
            const bool first = i == 0;
            PutMsfAddress(e + 1, first ? title.trackStart
                                       : title.fileStart + s.LeadingPads() + s.AccessUnits()[i].sector);
            ++n;
        }
    }
    PutBe16(out + 10, n);
    return kSuccess;
}

void BuildTracks(const VcdDiscLayout& disc, uint8_t* out) {
    memset(out, 0, kSystemDataSize);
    memcpy(out, "TRACKSVD", 8);
    out[8] = 1;
    const uint32_t t = disc.titleCount;
    out[10] = static_cast<uint8_t>(t);
    for (uint32_t i = 0; i < t; ++i) {
        const VideoCdAvStream* s = disc.titles[i].stream;
        if (s == nullptr)
            continue;
        // Rounds up to 1/75 second, so 1201 units count as 2 frames. The content bytes follow all
        // the times: two titles have times at 11 and 14, contents at 17 and 18.
        PutPlayingTime(out + 11 + 3 * i, (s->Duration() + 1199) / 1200);
        out[11 + 3 * t + i] = s->Content();
    }
}

uint32_t CountScanPositions(const VcdDiscLayout& disc) {
    uint32_t n = 0;
    for (uint32_t t = 0; t < disc.titleCount; ++t)
        n += TitleScanPositions(disc.titles[t]);
    return n;
}

void BuildSearch(const VcdDiscLayout& disc, uint8_t* out) {
    const uint32_t n = CountScanPositions(disc);
    memcpy(out, "SEARCHSV", 8);
    out[8] = 1;
    out[9] = 0;
    PutBe16(out + 10, n);
    out[12] = 1;
    uint8_t* p = out + 13;
    for (uint32_t t = 0; t < disc.titleCount; ++t) {
        const VcdTitleLayout& title = disc.titles[t];
        const uint32_t positions = TitleScanPositions(title);
        const VideoCdAvStream* s = title.stream;
        uint32_t at = 0;
        for (uint32_t j = 0; j < positions; ++j, p += 3) {
            if (s->AccessUnitCount() == 0) {
                PutMsfAddress(p, title.trackStart);
                continue;
            }
            const VcdAccessUnit* u = s->AccessUnits();
            const uint64_t target = static_cast<uint64_t>(u[0].time) + static_cast<uint64_t>(j) * 45000u;
            auto distance = [&](uint32_t i) {
                return u[i].time > target ? u[i].time - target : target - u[i].time;
            };
            // Targets rise with j, so the search goes on from the last hit. With times 0, 30000
            // and 60000, target 45000 stops at 30000, because a tie keeps the earlier unit.
            while (at + 1 < s->AccessUnitCount() && distance(at + 1) < distance(at))
                ++at;
            PutMsfAddress(p, title.fileStart + s->LeadingPads() + u[at].sector);
        }
    }
}

void FormSystemSector(uint8_t* sector, const uint8_t* data, bool last, bool superVideoCd) {
    // 0x08 marks data and 0x80 the end of the file; the end of record bit 0x01 is left out for
    // Super Video CDs.
    const uint8_t submode = last ? (superVideoCd ? 0x88 : 0x89) : 0x08;
    memset(sector, 0, kVcdSectorSize);
    sector[2] = sector[6] = submode;
    memcpy(sector + 8, data, kSystemDataSize);
}
