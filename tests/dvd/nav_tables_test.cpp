// Navigation data, program chains and information files built from records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "dvd/analysis_helpers.h"
#include "dvd/dvd_time.h"
#include "dvd/ifo_tables.h"
#include "dvd/nav_pack.h"
#include "dvd/still_mux.h"
#include "dvd/stream_maker.h"
#include "dvd/vob_data.h"
#include "support/message_capture.h"

namespace {

// A VOB of `vobus` units of 12 frames (0.48 s) each.
void MakeVob(uint32_t vobus, VobData* vob, std::vector<DvdAudioSpec> audio = {}) {
    DvdStreamSpec spec;
    spec.vobus = vobus;
    spec.audio = audio;
    // ASSERT returns from this helper alone, so a failed analysis is reported here while the
    // calling test carries on with the VOB as it stands.
    ASSERT_EQ(AnalyseProgram(MakeProgramStream(spec), vob), kSuccess);
}

// Unit 1 of four is described because it has one unit before it and two behind it, so near and far
// search entries are covered at once. Without DefineVobCells the VOB forms a single cell, whose
// number in the DSI is 1.
TEST(NavPack, PciAndDsiDescribeTheUnit) {
    VobData vob;
    MakeVob(4, &vob);
    // The 100 is the sector where the VOB begins and the 7 its id. Pack numbers get the sector
    // added, and the id comes back at dsi + 24.
    const NavContext context = {100, 7, kButtonJumpTitle, nullptr, 0};
    uint8_t pci[kPciDataSize];
    uint8_t dsi[kDsiDataSize];
    FillPci(vob, 1, context, pci);
    FillDsi(vob, 1, context, dsi);
    const VobuRecord& unit = vob.vobus[1];
    EXPECT_EQ(Be32At(pci + 0), 100 + unit.firstPack);
    EXPECT_EQ(Be32At(pci + 12), unit.startTime);
    EXPECT_EQ(Be32At(pci + 16), unit.endTime);
    EXPECT_EQ(Be32At(pci + 24), unit.elapsed);
    EXPECT_EQ(Be32At(dsi + 4), 100 + unit.firstPack);
    // The end is counted from the unit's own first pack, so a unit of n packs ends at n - 1.
    EXPECT_EQ(Be32At(dsi + 8), unit.length - 1);
    EXPECT_EQ(Be32At(dsi + 12), unit.refEnd[0]);
    EXPECT_EQ(Be16At(dsi + 24), 7u);
    EXPECT_EQ(dsi[27], 1);
    EXPECT_EQ(Be32At(dsi + 44), vob.firstStartTime);
    EXPECT_EQ(Be32At(dsi + 48), vob.lastEndTime);
    // Search entries hold a distance in packs from this unit, not a sector, with bit 31 set when a
    // unit is found.
    const uint32_t toNext = (vob.vobus[2].firstPack - unit.firstPack) | 0x80000000u;
    const uint32_t toPrevious = (unit.firstPack - vob.vobus[0].firstPack) | 0x80000000u;
    EXPECT_EQ(Be32At(dsi + 234), toNext);             // next video
    EXPECT_EQ(Be32At(dsi + 314), toNext);             // next VOBU
    // Backward distances are stored as positive numbers. Unit 1 starts at 0.48 s, so a step of 0.5
    // s back would land at -0.02 s, while the neighbouring unit can still be named.
    EXPECT_EQ(Be32At(dsi + 318), toPrevious);         // previous VOBU
    EXPECT_EQ(Be32At(dsi + 398), toPrevious);         // previous video
    // One half-second ahead (0.5 s from a unit of 0.48 s) lies in the unit after next.
    EXPECT_EQ(Be32At(dsi + 238 + 4 * 18), toNext);
    // Unit 1 starts at 0.48 s. Half a second on, 0.98 s falls in unit 2 (0.96 to 1.44 s), which is
    // entry 18. A whole second on, 1.48 s falls in unit 3 (1.44 to 1.92 s), which is entry 17.
    // Lower indexes mean larger steps.
    EXPECT_EQ(Be32At(dsi + 238 + 4 * 17), (vob.vobus[3].firstPack - unit.firstPack) | 0x80000000u);
    // Beyond the last unit nothing is found, at every larger step too.
    for (uint32_t j = 0; j < 16; ++j)
        EXPECT_EQ(Be32At(dsi + 238 + 4 * j), 0x3FFFFFFFu) << j;
    // One half-second back is before the start of the cell.
    EXPECT_EQ(Be32At(dsi + 322), 0x3FFFFFFFu);
}

// With two units, unit 0 lacks a predecessor and unit 1 a successor. The neighbour fields then
// hold 0x3FFFFFFF, while the video fields keep bit 31 as well and hold 0xBFFFFFFF, so the two
// kinds of field must not share one constant.
TEST(NavPack, EndsOfTheCellHaveNoNeighbours) {
    VobData vob;
    MakeVob(2, &vob);
    const NavContext context = {0, 1, kButtonJumpTitle, nullptr, 0};
    uint8_t dsi[kDsiDataSize];
    FillDsi(vob, 0, context, dsi);
    EXPECT_EQ(Be32At(dsi + 318), 0x3FFFFFFFu);
    EXPECT_EQ(Be32At(dsi + 398), 0xBFFFFFFFu);
    FillDsi(vob, 1, context, dsi);
    EXPECT_EQ(Be32At(dsi + 234), 0xBFFFFFFFu);
    EXPECT_EQ(Be32At(dsi + 314), 0x3FFFFFFFu);
}

TEST(NavPack, MenuButtonsCarryTheirCommands) {
    DvdStreamSpec spec;
    VobData vob;
    ASSERT_EQ(AnalyseStill(MakeElementaryStill(spec), &vob), kSuccess);
    // The page starts at offset 3 and has two buttons, which lead to numbers 4 and 5. Its kind is
    // left open, so the kind in the NavContext decides the command.
    vob.menu = {3, 2, kButtonKindOpen};
    struct Case {
        uint16_t kind;
        uint8_t command[8];
    } const cases[] = {
        {kButtonJumpTitle, {0x30, 0x02, 0, 0, 0, 4, 0, 0}},
        {kButtonJumpChapter, {0x30, 0x05, 0, 4, 0, 1, 0, 0}},
        {kButtonJumpTitleSetMenu, {0x30, 0x06, 0, 1, 4, 0x87, 0, 0}},
    };
    for (const Case& c : cases) {
        uint8_t pci[kPciDataSize];
        FillPci(vob, 0, NavContext{0, 1, c.kind, nullptr, 0}, pci);
        EXPECT_EQ(Be16At(pci + 96), 1u);
        EXPECT_EQ(pci[96 + 16], 3);   // button offset: the page's first title
        EXPECT_EQ(pci[96 + 17], 2);
        // Buttons start at byte 142 and take 18 bytes each. The command is the last 8 of them,
        // hence the + 10.
        EXPECT_EQ(memcmp(pci + 142 + 10, c.command, 8), 0) << c.kind;
        // The second button differs from the first in its target, 5 instead of 4. The target sits
        // in byte 5 for a title, byte 3 for a chapter and byte 4 for a title set menu.
        EXPECT_EQ(pci[142 + 18 + 10 + (c.kind == kButtonJumpTitle ? 5 : c.kind == kButtonJumpChapter ? 3 : 4)], 5);
    }
}

// A manager's page leads each button to its title set's menu where that set has one, else to the title.
TEST(NavPack, OpenButtonKindIsDecidedPerButton) {
    DvdStreamSpec spec;
    VobData vob;
    ASSERT_EQ(AnalyseStill(MakeElementaryStill(spec), &vob), kSuccess);
    vob.menu = {3, 2, kButtonKindOpen};
    // Indexed from 0, so the true at index 3 stands for title set 4, the first button's target.
    // The second button's title set 5 is at index 4 and has no menu, so its command jumps to title
    // 5.
    const bool menus[5] = {false, false, false, true, false};
    uint8_t pci[kPciDataSize];
    FillPci(vob, 0, NavContext{0, 1, kButtonKindOpen, menus, 5}, pci);
    const uint8_t toMenu[8] = {0x30, 0x06, 0, 1, 4, 0x87, 0, 0};
    const uint8_t toTitle[8] = {0x30, 0x02, 0, 0, 0, 5, 0, 0};
    EXPECT_EQ(memcmp(pci + 142 + 10, toMenu, 8), 0);
    EXPECT_EQ(memcmp(pci + 142 + 18 + 10, toTitle, 8), 0);
}

// Entries are 90 kHz times from the start of the VOB, and each opens a cell at the unit that
// contains it. A unit lasts 43200 ticks, so 45000 falls in unit 1, and 43200 itself already
// belongs to unit 1. Entry 0 adds no cell because the first one begins there anyway.
TEST(VobCells, EntryTimesCutTheVobIntoCells) {
    struct Case {
        std::vector<uint32_t> entries;
        std::vector<uint16_t> firstUnits;
    } const cases[] = {
        {{}, {0}},
        {{0}, {0}},
        {{45000}, {0, 1}},                 // 0.5 s ends inside unit 1
        {{45000, 45000 + 1}, {0, 1}},      // the same unit twice: one cell
        {{43200, 86400, 129600}, {0, 1, 2, 3}},
        {{10 * 90000}, {0}},               // past the end
        {{0xFFFFFFFFu}, {0}},              // an overflowing sum counts as the largest time
    };
    for (const Case& c : cases) {
        VobData vob;
        // Each case needs a new VOB, since DefineVobCells stores its cells in the one it is given.
        MakeVob(5, &vob);
        ASSERT_EQ(DefineVobCells(&vob, c.entries.data(), static_cast<uint32_t>(c.entries.size())), kSuccess);
        ASSERT_EQ(vob.cellCount, c.firstUnits.size());
        for (size_t i = 0; i < c.firstUnits.size(); ++i) {
            EXPECT_EQ(vob.cells[i].firstVobu, c.firstUnits[i]);
            // Cells leave no gap: each ends one unit before the next begins, and the last ends at
            // unit 4. For the entry 45000 that gives units 0 to 0 and 1 to 4.
            const uint16_t last = i + 1 < c.firstUnits.size() ? c.firstUnits[i + 1] - 1 : 4;
            EXPECT_EQ(vob.cells[i].lastVobu, last);
        }
    }
}

// One frame lasts 3600 ticks, so entry i falls exactly on unit i. Entry 0 makes no cut and the
// other 255 would make 256 cells. The surplus is dropped and the call still succeeds.
TEST(VobCells, AtMost255Cells) {
    DvdStreamSpec spec;
    spec.vobus = 300;
    spec.framesPerVobu = 1;
    spec.videoPadBytes = 16;
    VobData vob;
    ASSERT_EQ(AnalyseProgram(MakeProgramStream(spec), &vob), kSuccess);
    std::vector<uint32_t> entries;
    for (uint32_t i = 0; i < 256; ++i)
        entries.push_back(i * 3600);
    ASSERT_EQ(DefineVobCells(&vob, entries.data(), 256), kSuccess);
    EXPECT_EQ(vob.cellCount, 255u);
}

// ---- program chains and tables ------------------------------------------------------------

DvdPgc TitlePgc(const VobData& vob) {
    DvdPgc pgc = {};
    for (uint32_t c = 0; c < vob.cellCount; ++c) {
        // The VOB id 1 has to match the id in the DvdVobEntry of the tests. The cell index counts
        // from 0 here, while the stored cell id counts from 1.
        pgc.cells[c] = {1, static_cast<uint8_t>(c), 0};
        // Every cell starts a program of its own, and programs name their first cell counting from
        // 1.
        pgc.programs[c] = static_cast<uint8_t>(c + 1);
    }
    pgc.cellCount = static_cast<uint16_t>(vob.cellCount);
    pgc.programCount = static_cast<uint16_t>(vob.cellCount);
    pgc.userOps = 0x00020000;
    return pgc;
}

TEST(ProgramChain, CellsAndProgramsOfATitle) {
    VobData vob;
    MakeVob(6, &vob, {DvdAudioSpec()});
    // The cuts at units 1 and 3 give cells of units 0, 1 to 2 and 3 to 5, so the middle cell has a
    // last unit that differs from its first.
    const uint32_t entries[2] = {43200, 3 * 43200};
    ASSERT_EQ(DefineVobCells(&vob, entries, 2), kSuccess);
    ASSERT_EQ(vob.cellCount, 3u);
    const DvdVobEntry entry = {&vob, 1, 10};
    const DvdVobSetView set = {&entry, 1};
    DvdPgc pgc = TitlePgc(vob);
    pgc.post = 0x2006000000000001ull;
    const uint32_t size = PgcSize(pgc);
    // The header of 236 bytes and a command table of 8 + 8 bytes end at 252. Three program bytes
    // are padded to 4, then come 24 bytes of playback data and 4 bytes of position data for each
    // cell, 340 in all.
    EXPECT_EQ(size, 252u + 4 + 24 * 3 + 4 * 3);
    std::vector<uint8_t> out(size);
    ASSERT_EQ(StorePgc(pgc, set, out.data()), kSuccess);
    EXPECT_EQ(out[2], 3);
    EXPECT_EQ(out[3], 3);
    // Six units of 12 frames make the 72 frames of playing time.
    EXPECT_EQ(Be32At(&out[4]), FramesToDvdTime(3, 72));
    EXPECT_EQ(Be32At(&out[8]), 0x00020000u);
    EXPECT_EQ(out[12], 0x80);
    EXPECT_EQ(Be16At(&out[228]), 236u);
    EXPECT_EQ(Be16At(&out[230]), 252u);
    EXPECT_EQ(Be16At(&out[232]), 256u);
    EXPECT_EQ(Be16At(&out[234]), 256u + 72);
    EXPECT_EQ(Be16At(&out[236 + 2]), 1u);    // one post command
    EXPECT_EQ(Be32At(&out[236 + 8]), 0x20060000u);
    EXPECT_EQ(out[252], 1);
    EXPECT_EQ(out[254], 3);
    const uint8_t* cell1 = &out[256 + 24];
    EXPECT_EQ(cell1[0], 0x08);   // same VOB as the cell before, which has no still time
    // Sectors in the cell entry include the VOB's start sector 10. The cell spans units 1 and 2,
    // so its last unit begins with unit 2, and its last sector is that unit's last pack.
    EXPECT_EQ(Be32At(cell1 + 8), 10 + vob.vobus[1].firstPack);
    EXPECT_EQ(Be32At(cell1 + 16), 10 + vob.vobus[2].firstPack);
    EXPECT_EQ(Be32At(cell1 + 20), 10 + vob.vobus[2].firstPack + vob.vobus[2].length - 1);
    EXPECT_EQ(out[256 + 72 + 4 + 3], 2);   // cell id of the second cell
}

TEST(ProgramChain, MissingCellIsReportedAndTheRestWritten) {
    VobData vob;
    MakeVob(2, &vob);
    const DvdVobEntry entry = {&vob, 1, 0};
    const DvdVobSetView set = {&entry, 1};
    DvdPgc pgc = TitlePgc(vob);
    // No VOB of the set has id 9, so the cell can't be resolved. The error comes back only after
    // the counts are in place, which the cell count in out[3] shows.
    pgc.cells[0].vobId = 9;
    std::vector<uint8_t> out(PgcSize(pgc));
    EXPECT_EQ(StorePgc(pgc, set, out.data()), kInternalError);
    EXPECT_EQ(out[3], 1);
}

// Logical audio stream k is the k-th present stream in the program chain and in the attributes alike.
TEST(ProgramChain, AudioStreamsWithAGapInTheirNumbers) {
    DvdAudioSpec first;
    DvdAudioSpec third;
    third.number = 2;
    third.mpegMode = 3;
    VobData vob;
    MakeVob(2, &vob, {first, third});
    ASSERT_EQ(vob.audioCount, 2u);
    const DvdVobEntry entry = {&vob, 1, 0};
    const DvdVobSetView set = {&entry, 1};
    DvdPgc pgc = TitlePgc(vob);
    std::vector<uint8_t> out(PgcSize(pgc));
    ASSERT_EQ(StorePgc(pgc, set, out.data()), kSuccess);
    EXPECT_EQ(out[12], 0x80);
    // Each logical stream has two bytes, so out[14] is logical stream 1. Its low bits hold the
    // real stream number 2, and bit 7 marks it as present.
    EXPECT_EQ(out[14], 0x82);
    EXPECT_EQ(out[16], 0);

    VtsIfoInput in = {};
    in.titleVobs = set;
    in.titlePgc = &pgc;
    in.ifoFirst = 0;
    IfoLayout layout;
    uint32_t admap = 0;
    // Placing comes first because it yields the size of the IFO, from which the sectors of the
    // VOBs and the backup follow. StoreVtsiMat then reads all of them.
    ASSERT_EQ(PlaceVtsIfo(in, &layout, &admap), kSuccess);
    in.titleVobFirst = layout.size / 2048;
    in.bupFirst = in.titleVobFirst + vob.sizePacks;
    in.bupSectors = layout.size / 2048;
    uint8_t mat[2048];
    StoreVtsiMat(in, layout, admap, mat);
    EXPECT_EQ(Be16At(mat + 514), 2u);
    EXPECT_EQ(Be16At(mat + 516), 0x4001u);
    EXPECT_EQ(Be16At(mat + 524), 0x4000u);   // the mono stream 2 is logical stream 1
    EXPECT_EQ(Be16At(mat + 596), 0u);        // a program stream carries no sub-picture
}

TEST(InformationFiles, StillTitlesCountTheirSubPicture) {
    DvdStreamSpec spec;
    VobData vob;
    ASSERT_EQ(AnalyseStill(MakeElementaryStill(spec), &vob), kSuccess);
    const DvdVobEntry entry = {&vob, 1, 0};
    DvdPgc pgc = TitlePgc(vob);
    VtsIfoInput in = {};
    in.titleVobs = {&entry, 1};
    in.titlePgc = &pgc;
    IfoLayout layout;
    uint32_t admap = 0;
    ASSERT_EQ(PlaceVtsIfo(in, &layout, &admap), kSuccess);
    in.titleVobFirst = layout.size / 2048;
    in.bupFirst = in.titleVobFirst + vob.sizePacks;
    in.bupSectors = layout.size / 2048;
    uint8_t mat[2048];
    StoreVtsiMat(in, layout, admap, mat);
    EXPECT_EQ(Be16At(mat + 596), 1u);
    std::vector<uint8_t> out(PgcSize(pgc));
    ASSERT_EQ(StorePgc(pgc, in.titleVobs, out.data()), kSuccess);
    // The control word of the first sub-picture stream has bit 31 set, agreeing with the count of
    // 1 in the attributes.
    EXPECT_EQ(Be32At(&out[28]), 0x80000000u);
}

TEST(InformationFiles, TitleSetLayout) {
    VobData vob;
    MakeVob(6, &vob);
    const uint32_t entries[2] = {43200, 3 * 43200};
    ASSERT_EQ(DefineVobCells(&vob, entries, 2), kSuccess);
    const DvdVobEntry entry = {&vob, 1, 0};
    DvdPgc pgc = TitlePgc(vob);
    VtsIfoInput in = {};
    in.titleVobs = {&entry, 1};
    in.titlePgc = &pgc;
    in.ifoFirst = 500;
    IfoLayout layout;
    uint32_t admap = 0;
    ASSERT_EQ(PlaceVtsIfo(in, &layout, &admap), kSuccess);
    // VTSI_MAT, PTT_SRPT, PGCIT, TMAPT, C_ADT, VOBU_ADMAP: a sector each.
    EXPECT_EQ(layout.size, 6u * 2048);
    // Offset 0 is where VTSI_MAT lies, so it can stand for a table that isn't there, here the menu
    // table of a set without menus.
    EXPECT_EQ(layout.offsets[kVtsmPgciUt], 0u);
    in.titleVobFirst = 500 + 6;
    in.bupFirst = in.titleVobFirst + vob.sizePacks;
    in.bupSectors = 6;
    std::vector<uint8_t> ifo(layout.size);
    ASSERT_EQ(WriteVtsIfo(in, layout, admap, ifo.data()), kSuccess);
    EXPECT_EQ(memcmp(ifo.data(), "DVDVIDEO-VTS", 12), 0);
    // Sectors in the IFO count from its own start, not from sector 500. The set is 6 sectors of
    // IFO, the VOB and 6 of backup, and the field names the last of them. The title VOBs
    // accordingly start at 6, not 506.
    EXPECT_EQ(Be32At(&ifo[12]), 6 + vob.sizePacks + 6 - 1);
    EXPECT_EQ(Be32At(&ifo[28]), 5u);
    EXPECT_EQ(Be32At(&ifo[196]), 6u);
    EXPECT_EQ(Be32At(&ifo[208]), 0u);
    const uint8_t* cadt = &ifo[layout.offsets[kVtsCadtTable]];
    EXPECT_EQ(Be16At(cadt), 1u);
    // End addresses name the last byte of a table: 8 bytes of header and three cells of 12 bytes
    // end at byte 43.
    EXPECT_EQ(Be32At(cadt + 4), 8u + 36 - 1);
    EXPECT_EQ(cadt[8 + 12 + 2], 2);
    const uint8_t* map = &ifo[admap];
    EXPECT_EQ(Be32At(map), 4u + 4 * 6 - 1);
    EXPECT_EQ(Be32At(map + 4 + 4 * 5), vob.vobus[5].firstPack);
    const uint8_t* ptt = &ifo[layout.offsets[kVtsPttSrpt]];
    // The chapter table has 8 bytes of header, one 4-byte offset and three chapters of 4 bytes, so
    // its last byte is 23. The third chapter leads to program 3.
    EXPECT_EQ(Be32At(ptt + 4), 4u * 3 + 11);
    EXPECT_EQ(Be16At(ptt + 12 + 8 + 2), 3u);
}

// Players look for a first-play program chain and a menu table even on a disc without menus.
TEST(InformationFiles, ManagerAlwaysHasFirstPlayAndMenuTable) {
    for (bool menus : {false, true}) {
        VobData menu;
        DvdStreamSpec spec;
        ASSERT_EQ(AnalyseStill(MakeElementaryStill(spec), &menu), kSuccess);
        const DvdVobEntry menuEntry = {&menu, 1, 0};
        DvdPgc titleMenu = {};
        titleMenu.menuType = kMenuTitle;
        titleMenu.cells[0] = {1, 0, 255};
        titleMenu.cellCount = 1;
        titleMenu.programs[0] = 1;
        titleMenu.programCount = 1;
        const DvdPgc* menuPgcs[1] = {&titleMenu};
        uint8_t vtsi[2048] = {};
        const VmgTitle title = {1, false, 40, vtsi};
        VmgIfoInput in = {};
        in.volumes = in.volumeNumber = 1;
        in.titles = &title;
        in.titleCount = 1;
        // Without menus these fields stay zero, and the writer has to make up the menu table
        // itself.
        if (menus) {
            in.menuVobs = {&menuEntry, 1};
            in.menuPgcs = menuPgcs;
            in.menuPgcCount = 1;
        }
        IfoLayout layout;
        ASSERT_EQ(PlaceVmgIfo(in, &layout), kSuccess);
        in.menuVobFirst = layout.size / 2048;
        in.bupFirst = in.menuVobFirst + (menus ? menu.sizePacks : 0);
        in.bupSectors = layout.size / 2048;
        std::vector<uint8_t> ifo(layout.size);
        ASSERT_EQ(WriteVmgIfo(in, layout, ifo.data()), kSuccess);
        EXPECT_EQ(Be32At(&ifo[132]), 1024u);
        // The first-play chain is 236 bytes of header and 16 of commands, directly behind the
        // first 1024 bytes, so the last byte used is 1275.
        EXPECT_EQ(Be32At(&ifo[128]), 1023u + 252);
        const uint64_t post = (uint64_t{Be32At(&ifo[1024 + 236 + 8])} << 32) | Be32At(&ifo[1024 + 236 + 12]);
        // Without a menu the command has the form of a title button's and jumps to title 1. With a
        // menu it goes there instead.
        EXPECT_EQ(post, menus ? 0x3006000000420000ull : 0x3002000000010000ull);
        const uint32_t ut = Be32At(&ifo[200]) * 2048;
        ASSERT_NE(ut, 0u);
        EXPECT_EQ(Be16At(&ifo[ut]), 1u);
        EXPECT_EQ(ifo[ut + 11], 0x80);           // a title menu exists
        EXPECT_EQ(ifo[ut + 16 + 8], 0x82);       // entry PGC, title menu
        EXPECT_EQ(Be16At(&ifo[340]), menus ? 1u : 0u);
        EXPECT_EQ(Be32At(&ifo[192]), menus ? layout.size / 2048 : 0u);
        const uint8_t* tt = &ifo[Be32At(&ifo[196]) * 2048];
        EXPECT_EQ(Be16At(tt), 1u);
        EXPECT_EQ(tt[8], 0x01);
        EXPECT_EQ(Be32At(tt + 16), 40u);
    }
}

}  // namespace

namespace {

// The clock of a still's packs is computed in 64 bits: far into a long
// stream it still counts 2048 bytes at 10.08 Mbit/s per pack.
TEST(StillPacks, ClockOfPacksFarIntoTheStream) {
    // Pack 3000000 starts at byte 6144000000, beyond 32 bits, so a narrower product would wrap
    // there. Pack 3 gives 6144 bytes, 131657 ticks at 27 MHz and a base of 438 at 90 kHz.
    DvdStreamSpec spec;
    VobData vob;
    ASSERT_EQ(AnalyseStill(MakeElementaryStill(spec), &vob), kSuccess);
    for (uint32_t index : {3u, 1000u, 3000000u}) {
        uint8_t pack[2048];
        uint8_t video[2025] = {};
        WriteStillPack(vob, index, video, sizeof video, pack);
        // The 33 bits of the base are spread over bytes 4 to 8 with marker bits between them. The
        // shifts skip the markers, and the extension below the base is left out.
        const uint64_t base = (uint64_t{(pack[4] >> 3) & 7u} << 30) | (uint64_t{pack[4] & 3u} << 28) |
                              (uint64_t{pack[5]} << 20) | (uint64_t{(pack[6] >> 3) & 0x1Fu} << 15) |
                              (uint64_t{pack[6] & 3u} << 13) | (uint64_t{pack[7]} << 5) | (pack[8] >> 3);
        const uint64_t expected = uint64_t{index} * 2048 * 216000000 / 10080000 / 300;
        EXPECT_EQ(base, expected) << index;
    }
}

// A still's VOB is a program stream that the analysis takes again as it was made.
TEST(StillPacks, MultiplexedStillIsAProgramStream) {
    DvdStreamSpec spec;
    // The padding makes the picture larger than one pack, so the loop has to continue it across
    // packs.
    spec.videoPadBytes = 7000;
    const std::string es = MakeElementaryStill(spec);
    VobData still;
    ASSERT_EQ(AnalyseStill(es, &still), kSuccess);
    std::string stream;
    for (uint32_t i = 0; i < still.sizePacks; ++i) {
        uint8_t pack[2048];
        const uint64_t offset = StillPackStreamOffset(i);
        const uint32_t want = StillPackPayload(i);
        // Past the end of the picture data nothing is taken, and the last pack with data gets just
        // the remainder. The pack is written either way, so the stream keeps its sizePacks packs.
        const uint32_t take = offset >= es.size() ? 0 : static_cast<uint32_t>(std::min<uint64_t>(want, es.size() - offset));
        WriteStillPack(still, i, reinterpret_cast<const uint8_t*>(es.data()) + offset, take, pack);
        // WriteStillPack lays out the pack first, then the navigation data is filled into it.
        if (i == 0)
            WriteNavData(still, 0, NavContext{0, 1, kButtonJumpTitle, nullptr, 0}, pack);
        stream.append(reinterpret_cast<const char*>(pack), sizeof pack);
    }
    // The made VOB carries the sub-picture a title may not: analysed as a menu stream it is refused only for that.
    VobData again;
    MessageCapture capture;
    EXPECT_EQ(AnalyseProgram(stream, &again), kBadProjectFile);
    EXPECT_TRUE(capture.Contains(1025, "Sub-picture stream found in video object"));
    // Without the sub-picture pack it is a program stream of one unit with the same picture.
    std::string withoutSubPicture = stream.substr(0, 2048 * 2) + stream.substr(2048 * 3);
    // Cutting bytes 4096 to 6143 removes the third pack, which holds the sub-picture.
    VobData plain;
    ASSERT_EQ(AnalyseProgram(withoutSubPicture, &plain), kSuccess);
    EXPECT_EQ(plain.vobuCount, 1u);
    EXPECT_EQ(plain.width, still.width);
    EXPECT_EQ(plain.vobus[0].startTime, still.vobus[0].startTime);
}

}  // namespace
