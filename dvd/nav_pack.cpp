/*
 * Builds the two data packets of a navigation pack from the records of one VOBU and the placement
 * of its VOB. WriteNavData lays down the fixed packet headers and has FillPci and FillDsi fill the
 * data behind them. Each of the two zeroes its block first and then stores big-endian fields, so
 * whatever it skips reads as zero. They share no state, and the results depend only on the VOB
 * records and the NavContext.
 */
#include "dvd/nav_pack.h"

#include <cstring>

#include "base/byte_order.h"

namespace {

// Steps of the search table in half-seconds, forward from the farthest.
const uint32_t kSteps[19] = {240, 120, 60, 20, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// The low 30 bits hold a distance in sectors and the top two bits are flags. kNone is all distance
// bits set without flags; kNoVideo is the same with kExists added.
enum : uint32_t { kNone = 0x3FFFFFFF, kNoVideo = 0xBFFFFFFF, kExists = 0x80000000, kFar = 0x40000000 };

}  // namespace

void FillPci(const VobData& vob, uint32_t unit, const NavContext& context, uint8_t* pci) {
    memset(pci, 0, kPciDataSize);
    const VobuRecord& u = vob.vobus[unit];
    PutBe32(pci + 0, context.vobStart + u.firstPack);
    PutBe32(pci + 12, u.startTime);
    PutBe32(pci + 16, u.endTime);
    PutBe32(pci + 20, u.seqEndTime);
    PutBe32(pci + 24, u.elapsed);
    if (vob.kind != VobStreamKind::kElementary || vob.menu.buttons == 0)
        return;
    uint8_t* hl = pci + 96;
    PutBe16(hl + 0, 0x0001);
    PutBe32(hl + 2, vob.firstStartTime);
    PutBe32(hl + 6, 0xFFFFFFFF);
    PutBe32(hl + 10, 0xFFFFFFFF);
    PutBe16(hl + 14, vob.aspectCode == 3 ? 0x1700 : 0x1000);
    hl[16] = vob.menu.firstTitle;
    hl[17] = vob.menu.buttons;
    hl[18] = vob.menu.buttons;
    hl[20] = 1;     // forcedly selected
    hl[21] = 63;    // none forcedly activated
    for (uint32_t g = 0; g < 3; ++g) {
        // Three 8-byte groups fill bytes 118 to 141, right up to the button table at 142. Both
        // halves of a group are equal, so a button looks the same selected and activated.
        uint8_t* colours = pci + 118 + 8 * g;
        const uint8_t kColour[4] = {0x32, 0x10, 0x00, 0x00};
        memcpy(colours, kColour, 4);
        memcpy(colours + 4, kColour, 4);
    }
    for (uint32_t b = 0; b < vob.menu.buttons && b < 36; ++b) {
        uint8_t* button = pci + 142 + 18 * b;
        // x start and end (10 bits each) hold the index, y start and end 2.
        const uint32_t x = b;
        // The 10-bit values straddle bytes: b = 35 gives 0x02, 0x30, 0x23.
        button[0] = static_cast<uint8_t>(x >> 4);
        button[1] = static_cast<uint8_t>(((x & 0x0F) << 4) | (x >> 8));
        button[2] = static_cast<uint8_t>(x);
        button[3] = 0;
        // The high nibble carries the low four bits of y start, so 0x20 means 2.
        button[4] = 0x20 | 0;
        button[5] = 2;
        const uint8_t own = static_cast<uint8_t>(b + 1);
        // All four direction neighbours name the button itself, so the arrow keys do not move the
        // selection.
        button[6] = button[7] = button[8] = button[9] = own;
        // With firstTitle 36, the third button (b = 2) gets number 39.
        const uint8_t tt = static_cast<uint8_t>(vob.menu.firstTitle + b + 1);
        uint8_t* cmd = button + 10;
        uint16_t kind = context.buttonKind;
        if (kind == kButtonKindOpen) {
            const uint32_t index = tt - 1u;
            // A missing array or an index past titleSets falls back to the plain title jump.
            const bool menus = context.titleSetHasMenus != nullptr && index < context.titleSets &&
                               context.titleSetHasMenus[index];
            kind = menus ? uint16_t{kButtonJumpTitleSetMenu} : uint16_t{kButtonJumpTitle};
        }
        if (kind == kButtonJumpChapter) {
            // Here tt is a chapter number, within title 1 of the title set.
            const uint8_t c[8] = {0x30, 0x05, 0x00, tt, 0x00, 0x01, 0x00, 0x00};
            memcpy(cmd, c, 8);
        } else if (kind == kButtonJumpTitleSetMenu) {
            const uint8_t c[8] = {0x30, 0x06, 0x00, 0x01, tt, 0x87, 0x00, 0x00};
            memcpy(cmd, c, 8);
        } else {
            const uint8_t c[8] = {0x30, 0x02, 0x00, 0x00, 0x00, tt, 0x00, 0x00};
            memcpy(cmd, c, 8);
        }
    }
}

void FillDsi(const VobData& vob, uint32_t unit, const NavContext& context, uint8_t* dsi) {
    memset(dsi, 0, kDsiDataSize);
    const VobuRecord& u = vob.vobus[unit];
    PutBe32(dsi + 0, u.scr);
    PutBe32(dsi + 4, context.vobStart + u.firstPack);
    // Offset of the VOBU's last sector from its first, so length must be at least 1.
    PutBe32(dsi + 8, u.length - 1);
    for (uint32_t k = 0; k < 3; ++k)
        PutBe32(dsi + 12 + 4 * k, u.refEnd[k]);
    PutBe16(dsi + 24, context.vobId);
    dsi[27] = static_cast<uint8_t>(u.cell + 1);
    PutBe32(dsi + 28, u.elapsed);
    PutBe32(dsi + 44, vob.firstStartTime);
    PutBe32(dsi + 48, vob.lastEndTime);

    const VobCell& cell = vob.cells[u.cell];
    // Forward: from the nearest step outwards, each search going on from the last find.
    if (unit < cell.lastVobu) {
        // Searches stay within the cell, so its last VOBU takes the other branch even if the VOB
        // continues.
        const uint32_t next = (vob.vobus[unit + 1].firstPack - u.firstPack) | kExists;
        PutBe32(dsi + 234, next);
        PutBe32(dsi + 314, next);
        uint32_t found = unit + 1;
        uint32_t previousFind = unit;
        bool none = false;
        // The farthest step is stored first, so the loop runs backwards to meet the nearest first.
        // Targets then only grow, which lets each scan resume at the last find, and once one runs
        // off the cell all farther ones do too.
        for (int j = 18; j >= 0; --j) {
            uint8_t* entry = dsi + 238 + 4 * j;
            if (none) {
                PutBe32(entry, kNone);
                continue;
            }
            // Times tick at 90 kHz, so 45000 is half a second; step 20 adds 900000. The 64-bit sum
            // cannot wrap. The scan stops at the first VOBU that ends after the target.
            const uint64_t target = uint64_t{u.startTime} + uint64_t{kSteps[j]} * 45000;
            uint32_t i = found;
            while (i <= cell.lastVobu && vob.vobus[i].endTime <= target)
                ++i;
            if (i > cell.lastVobu) {
                none = true;
                PutBe32(entry, kNone);
                continue;
            }
            found = i;
            uint32_t value = (vob.vobus[i].firstPack - u.firstPack) | kExists;
            // Flags that VOBUs were skipped since the nearer find: from 10, a find at 12 is
            // flagged, one at 11 or a repeated 10 is not.
            if (i > previousFind + 1)
                value |= kFar;
            previousFind = i;
            PutBe32(entry, value);
        }
    } else {
        PutBe32(dsi + 234, kNoVideo);
        PutBe32(dsi + 314, kNone);
        for (uint32_t j = 0; j < 19; ++j)
            PutBe32(dsi + 238 + 4 * j, kNone);
    }
    // Backward likewise; the table runs from the nearest step (1) to the farthest (240).
    if (unit > cell.firstVobu) {
        const uint32_t previous = (u.firstPack - vob.vobus[unit - 1].firstPack) | kExists;
        PutBe32(dsi + 318, previous);
        PutBe32(dsi + 398, previous);
        uint32_t found = unit - 1;
        uint32_t previousFind = unit;
        bool none = false;
        for (uint32_t j = 0; j < 19; ++j) {
            uint8_t* entry = dsi + 322 + 4 * j;
            const uint32_t step = kSteps[18 - j];
            const uint64_t span = uint64_t{step} * 45000;
            // A target before time zero would wrap in the subtraction below; larger steps fail as
            // well, so the flag stays set.
            if (none || span > u.startTime) {
                none = true;
                PutBe32(entry, kNone);
                continue;
            }
            const uint32_t target = static_cast<uint32_t>(u.startTime - span);
            // Signed, so that stepping below VOBU 0 gives -1 and ends the loop instead of
            // wrapping.
            int64_t i = found;
            while (i >= cell.firstVobu && vob.vobus[i].startTime > target)
                --i;
            if (i < cell.firstVobu) {
                none = true;
                PutBe32(entry, kNone);
                continue;
            }
            found = static_cast<uint32_t>(i);
            // Backward distances are stored as positive magnitudes.
            uint32_t value = (u.firstPack - vob.vobus[found].firstPack) | kExists;
            if (found + 1 < previousFind)
                value |= kFar;
            previousFind = found;
            PutBe32(entry, value);
        }
    } else {
        // The order mirrors the forward table: the kNoVideo slot is the outermost one, here at the
        // end.
        PutBe32(dsi + 318, kNone);
        PutBe32(dsi + 398, kNoVideo);
        for (uint32_t j = 0; j < 19; ++j)
            PutBe32(dsi + 322 + 4 * j, kNone);
    }
    for (uint32_t k = 0; k < vob.audioCount && k < kMaxAudioStreams; ++k) {
        // k is the slot in the table, while the result indexes the VOB's own sync values; a
        // negative result leaves the slot zero.
        const int stream = PresentAudioStream(vob, k);
        if (stream >= 0)
            PutBe16(dsi + 402 + 2 * k, u.audioSync[stream]);
    }
    if (vob.kind == VobStreamKind::kElementary)
        PutBe32(dsi + 418, 0x7FFFFFFF);
}

void WriteNavData(const VobData& vob, uint32_t unit, const NavContext& context, uint8_t* pack) {
    // The length counts the substream byte that ends the header: 0x03D4 is 980, 1 + kPciDataSize,
    // and 0x03FA below is 1018, 1 + kDsiDataSize. From byte 38 the packets fill the sector
    // exactly: 38 + 7 + 979 = 1024 and 1024 + 7 + 1017 = 2048. Bytes 0 to 37 are left as the
    // caller set them.
    static const uint8_t kPci[7] = {0, 0, 1, 0xBF, 0x03, 0xD4, 0x00};
    static const uint8_t kDsi[7] = {0, 0, 1, 0xBF, 0x03, 0xFA, 0x01};
    memcpy(pack + 38, kPci, 7);
    FillPci(vob, unit, context, pack + kPciDataOffset);
    memcpy(pack + 1024, kDsi, 7);
    FillDsi(vob, unit, context, pack + kDsiDataOffset);
}
