// The requests of an authored disc: title sets, entries, menus, buttons and
// title attributes, on small streams written to files.
#include <gtest/gtest.h>

#include <string>

#include "base/owned.h"
#include "dvd/dvd_authoring.h"
#include "dvd/nav_pack.h"
#include "dvd/stream_maker.h"
#include "support/message_capture.h"
#include "support/scratch.h"

namespace {

// Each test gets a fresh fixture and with it a fresh scratch folder. The helpers write a stream
// there and return its path, because DvdAuthoring is given its sources as file names.
class Authoring : public ::testing::Test {
 protected:
    // A failed write is recorded with EXPECT rather than ASSERT, since a fatal assertion cannot
    // leave a function that returns a value; the path comes back either way.
    std::string File(const std::string& name, const std::string& bytes) {
        const std::string path = scratch_.File(name);
        EXPECT_TRUE(WriteWholeFile(path, bytes));
        return path;
    }

    // The file name carries the VOBU count: Title() writes title2.mpg and Title(4) writes
    // title4.mpg beside it, while a repeated count writes the same path again.
    std::string Title(uint32_t vobus = 2) {
        DvdStreamSpec spec;
        spec.vobus = vobus;
        spec.framesPerVobu = 2;
        spec.videoPadBytes = 32;
        return File("title" + std::to_string(vobus) + ".mpg", MakeProgramStream(spec));
    }

    std::string Still() {
        DvdStreamSpec spec;
        return File("still.m2v", MakeElementaryStill(spec));
    }

    ScratchDir scratch_;
};

TEST_F(Authoring, TitleSetsAreAddedInAscendingOrder) {
    DvdAuthoring disc;
    const std::string title = Title();
    MessageCapture capture;
    // On an empty disc only number 1 is in order, so a disc that starts with set 2 is refused.
    EXPECT_EQ(disc.TitleAddFile(2, title.c_str()), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1025, "Title sets must be added in ascending order"));
    EXPECT_EQ(disc.TitleAddFile(1, title.c_str()), kSuccess);
    // Repeating the number of the newest set appends a second VOB to it instead of making another
    // set. Number 3 below would leave a gap at 2 and is refused, so the disc still counts one set,
    // with two titles' VOBs in it.
    EXPECT_EQ(disc.TitleAddFile(1, title.c_str()), kSuccess);
    EXPECT_EQ(disc.TitleAddFile(3, title.c_str()), kNotAllowed);
    EXPECT_EQ(disc.TitleSets(), 1u);
    EXPECT_EQ(disc.TitleSet(1)->titles.Count(), 2u);
    // The second VOB's cell follows the first's in the title.
    EXPECT_EQ(disc.TitleSet(1)->titlePgc.cellCount, 2u);
    // VOB ids count from 1 while the array counts from 0, so cells[1] belongs to VOB 2.
    EXPECT_EQ(disc.TitleSet(1)->titlePgc.cells[1].vobId, 2u);
    // The appended VOB brings a cell but no program: both cells lie in the one program of the
    // title.
    EXPECT_EQ(disc.TitleSet(1)->titlePgc.programCount, 1u);
}

TEST_F(Authoring, AFailedFirstVobLeavesNoTitleSet) {
    DvdAuthoring disc;
    // A run of 'x' bytes holds no MPEG start code, so the file opens and reads but cannot be taken
    // as a video object.
    const std::string junk = File("junk.mpg", std::string(4096, 'x'));
    MessageCapture capture;
    EXPECT_EQ(disc.TitleAddFile(1, junk.c_str()), kBadProjectFile);
    EXPECT_EQ(disc.TitleSets(), 0u);
    EXPECT_EQ(disc.TitleAddFile(1, Title().c_str()), kSuccess);
    EXPECT_EQ(disc.TitleSets(), 1u);
}

TEST_F(Authoring, AtMost98TitleSets) {
    DvdAuthoring disc;
    const std::string title = Title();
    // ASSERT stops the loop at the first refusal; going on would only add failures, as the numbers
    // after it would no longer be in ascending order.
    for (uint32_t n = 1; n <= 98; ++n)
        ASSERT_EQ(disc.TitleAddFile(n, title.c_str()), kSuccess) << n;
    MessageCapture capture;
    // 99 is the next number in order, so the ascending rule is met and the refusal comes from the
    // limit, which the message confirms.
    EXPECT_EQ(disc.TitleAddFile(99, title.c_str()), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1025, "Too many title sets"));
}

TEST_F(Authoring, VobsOfATitleSetMustAgree) {
    DvdStreamSpec wide;
    // Title() leaves the aspect at its default, so this stream differs from the set's first VOB in
    // an attribute that all VOBs of the set must share.
    wide.aspect = 3;
    wide.vobus = 2;
    const std::string other = File("wide.mpg", MakeProgramStream(wide));
    DvdAuthoring disc;
    ASSERT_EQ(disc.TitleAddFile(1, Title().c_str()), kSuccess);
    MessageCapture capture;
    EXPECT_EQ(disc.TitleAddFile(1, other.c_str()), kBadProjectFile);
    EXPECT_TRUE(capture.Contains(1025, "Video objects of a title set differ in their stream attributes"));
    EXPECT_EQ(disc.TitleSet(1)->titles.Count(), 1u);
}

TEST_F(Authoring, AtMost255CellsInATitle) {
    DvdStreamSpec spec;
    spec.vobus = 200;
    // A new cell at each VOBU gives 200 cells from 200 VOBUs. One such file fits the limit of 255;
    // a second would bring the title to 400.
    spec.newCellEvery = 1;
    spec.framesPerVobu = 1;
    spec.videoPadBytes = 16;
    const std::string many = File("cells.mpg", MakeProgramStream(spec));
    DvdAuthoring disc;
    ASSERT_EQ(disc.TitleAddFile(1, many.c_str()), kSuccess);
    MessageCapture capture;
    EXPECT_EQ(disc.TitleAddFile(1, many.c_str()), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1025, "Total number of cells in VOBs exceeds 255"));
    EXPECT_EQ(disc.TitleSet(1)->titles.Count(), 1u);
    // The refused VOB is left out whole: the count stays at 200 and is not filled up to 255.
    EXPECT_EQ(disc.TitleSet(1)->titlePgc.cellCount, 200u);
}

TEST_F(Authoring, EntryCounts) {
    // The rows show that the start of the title counts as a chapter. 99 entries beginning at 0
    // pass, and 99 beginning at 1 fail, but 98 beginning at 1 pass, since with the start they make
    // 99. No entries at all are accepted too.
    struct Case {
        uint32_t count;
        uint32_t first;
        ResultCode result;
    } const cases[] = {{99, 0, kSuccess}, {99, 1, kNotAllowed}, {98, 1, kSuccess}, {0, 0, kSuccess}};
    for (const Case& c : cases) {
        DvdAuthoring disc;
        // Four VOBUs are far fewer than 99 entries, so success here means that the list was
        // accepted, not that each entry got a cell of its own.
        ASSERT_EQ(disc.TitleAddFile(1, Title(4).c_str()), kSuccess);
        std::vector<uint32_t> entries;
        for (uint32_t i = 0; i < c.count; ++i)
            entries.push_back(c.first + i * 3600);
        MessageCapture capture;
        EXPECT_EQ(disc.TitleDefineEntries(1, entries.data(), c.count), c.result) << c.count << " from " << c.first;
        if (c.result != kSuccess) {
            EXPECT_TRUE(capture.Contains(1025, "Illegal number of entries"));
        }
    }
}

TEST_F(Authoring, EntriesMakeChapters) {
    DvdAuthoring disc;
    ASSERT_EQ(disc.TitleAddFile(1, Title(4).c_str()), kSuccess);
    const uint32_t entries[2] = {0, 2 * 3600};
    ASSERT_EQ(disc.TitleDefineEntries(1, entries, 2), kSuccess);
    // This refers to the chain inside the disc and is not a copy, so it shows the chain as the
    // entries left it; it is read before further sets are added.
    const DvdPgc& pgc = disc.TitleSet(1)->titlePgc;
    EXPECT_EQ(pgc.cellCount, 2u);
    EXPECT_EQ(pgc.programCount, 2u);
    // Programs name their first cell, counted from 1: the second entry starts program 2 at cell 2.
    EXPECT_EQ(pgc.programs[1], 2u);
    // Entries of a title of two VOBs are refused.
    ASSERT_EQ(disc.TitleAddFile(2, Title().c_str()), kSuccess);
    ASSERT_EQ(disc.TitleAddFile(2, Title().c_str()), kSuccess);
    MessageCapture capture;
    EXPECT_EQ(disc.TitleDefineEntries(2, entries, 2), kNotAllowed);
    // Set 2 exists but has two VOBs, while set 3 was never added; the message checked next is the
    // one for the missing set.
    EXPECT_EQ(disc.TitleDefineEntries(3, entries, 2), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1025, "Addressed title set does not exist"));
}

TEST_F(Authoring, ButtonsAreDealtOverTheMenuPages) {
    DvdAuthoring disc;
    const std::string title = Title();
    for (uint32_t n = 1; n <= 10; ++n)
        ASSERT_EQ(disc.TitleAddFile(n, title.c_str()), kSuccess);
    const std::string still = Still();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(disc.MenuAddFile(0, still.c_str()), kSuccess);
    ASSERT_EQ(disc.SetButtonsPerMenu(0, 4), kSuccess);
    // Ten titles at four buttons a page: the pages start at titles 0, 4 and 8, counted from 0, and
    // the last page keeps 10 - 8 = 2 buttons.
    const uint8_t first[3] = {0, 4, 8};
    const uint8_t buttons[3] = {4, 4, 2};
    int page = 0;
    for (const DvdVob* vob : ListItems<DvdVob>(disc.ManagerMenus().Vobs())) {
        EXPECT_EQ(vob->data.menu.firstTitle, first[page]) << page;
        EXPECT_EQ(vob->data.menu.buttons, buttons[page]) << page;
        ++page;
    }
    // Without this count an empty list of menus would pass, as the checks in the loop would never
    // run.
    EXPECT_EQ(page, 3);
    MessageCapture capture;
    // 37 and 0 lie just outside the 1 to 36 buttons a DVD menu can have.
    EXPECT_EQ(disc.SetButtonsPerMenu(0, 37), kBadParameter);
    EXPECT_EQ(disc.SetButtonsPerMenu(0, 0), kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "Number of buttons is illegal"));
}

TEST_F(Authoring, MenusTakeOneAudioStreamAtMost) {
    DvdStreamSpec spec;
    spec.vobus = 2;
    spec.audio = {DvdAudioSpec(), DvdAudioSpec()};
    // The second stream needs a number of its own to count as a separate audio stream beside the
    // first.
    spec.audio[1].number = 1;
    const std::string twoAudio = File("two.mpg", MakeProgramStream(spec));
    DvdAuthoring disc;
    ASSERT_EQ(disc.TitleAddFile(1, Title().c_str()), kSuccess);
    MessageCapture capture;
    EXPECT_EQ(disc.MenuAddFile(0, twoAudio.c_str()), kBadProjectFile);
    EXPECT_TRUE(capture.Contains(1025, "Illegal number of audio streams in video object for menu"));
    EXPECT_EQ(disc.ManagerMenus().Count(), 0u);
    EXPECT_FALSE(disc.ManagerHasMenus());
}

// A menu refused for its cells leaves the menu VOB set as it was.
TEST_F(Authoring, MenuOfTooManyCellsIsNotKept) {
    DvdStreamSpec spec;
    // One cell for each VOBU makes 100 cells, one more than a menu may have.
    spec.vobus = 100;
    spec.newCellEvery = 1;
    spec.framesPerVobu = 1;
    spec.videoPadBytes = 16;
    const std::string many = File("menu-cells.mpg", MakeProgramStream(spec));
    DvdAuthoring disc;
    ASSERT_EQ(disc.TitleAddFile(1, Title().c_str()), kSuccess);
    MessageCapture capture;
    EXPECT_EQ(disc.MenuAddFile(0, many.c_str()), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1025, "Total number of cells in VOBs of menu exceeds 99"));
    EXPECT_EQ(disc.ManagerMenus().Count(), 0u);
    EXPECT_FALSE(disc.ManagerHasMenus());
}

// The end of a title: its still time, then where it goes on.
TEST_F(Authoring, TitleEndsAsItsAttributesSay) {
    // A still of 10 is kept as it is, 300 is cut to 254, and 0xFFFFFFFF becomes 255, the cell
    // value that players hold without end. The post command is compared as one 64-bit number, zero
    // when nothing follows the title. The last row asks for a loop and both menus and expects the
    // loop's command.
    struct Case {
        const char* name;
        uint32_t still;
        bool loop;
        bool managerMenu;
        bool titleMenu;
        uint8_t lastStill;
        uint64_t post;
    } const cases[] = {
        {"plain", 0, false, false, false, 0, 0},
        {"still 300 s", 300, false, false, false, 254, 0},
        {"still for ever", 0xFFFFFFFFu, false, false, false, 255, 0},
        {"still 10 s", 10, false, false, false, 10, 0},
        {"manager menu", 0, false, true, false, 0, 0x3008000001420000ull},
        {"title set menu", 0, false, false, true, 0, 0x3008000001870000ull},
        {"loop beats the menus", 0, true, true, true, 0, 0x2006000000000001ull},
    };
    for (const Case& c : cases) {
        DvdAuthoring disc;
        ASSERT_EQ(disc.TitleAddFile(1, Title().c_str()), kSuccess);
        // Rows without a still never make the request, so they show the value a title has by
        // default.
        if (c.still != 0) {
            ASSERT_EQ(disc.SetStillTime(1, c.still), kSuccess);
        }
        ASSERT_EQ(disc.SetLoop(1, c.loop), kSuccess);
        if (c.managerMenu) {
            ASSERT_EQ(disc.MenuAddFile(0, Still().c_str()), kSuccess);
        }
        if (c.titleMenu) {
            ASSERT_EQ(disc.MenuAddFile(1, Still().c_str()), kSuccess);
        }
        // The chain is read only after Prepare, when all requests are in, including menus added
        // later than the title they follow.
        ASSERT_EQ(disc.Prepare(), kSuccess);
        const DvdPgc& pgc = disc.TitleSet(1)->titlePgc;
        EXPECT_EQ(pgc.cells[pgc.cellCount - 1].still, c.lastStill) << c.name;
        EXPECT_EQ(pgc.post, c.post) << c.name;
        EXPECT_EQ(pgc.userOps, 0x00020000u) << c.name;
    }
}

TEST_F(Authoring, ADiscNeedsATitle) {
    DvdAuthoring disc;
    MessageCapture capture;
    EXPECT_EQ(disc.Prepare(), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1025, "DVD Video volume must contain at least one video title"));
    EXPECT_EQ(disc.MenuAddFile(1, Still().c_str()), kNotAllowed);
    EXPECT_EQ(disc.SetStillTime(0, 5), kNotAllowed);
    // Title 0 may be answered as a missing title or as the volume itself, so either message will
    // do.
    EXPECT_TRUE(capture.Contains(1025, "Addressed title does not exist") ||
                capture.Contains(1025, "This attribute is not supported on volume level"));
}

}  // namespace

namespace {

// Sizes of a VOB set are summed in 64 bits: two VOBs of nearly 2^32 sectors
// must not wrap to a small set.
ResultCode AppendPacks(void* context, const uint8_t* data, uint32_t packs) {
    // The context is the string whose address the caller gave to Write. The pack count is widened
    // before the multiplication, so the byte count is not formed in 32 bits.
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size_t{packs} * kDvdPackSize);
    return kSuccess;
}

// A still is written in full whatever its size: one that fits the first
// video pack as well as one of several packs.
TEST(StillVobs, EveryStillIsWrittenWhole) {
    ScratchDir scratch;
    for (uint32_t pad : {32u, 600u, 3000u, 9000u}) {
        SCOPED_TRACE(pad);
        DvdStreamSpec spec;
        spec.videoPadBytes = pad;
        const std::string path = scratch.File("still" + std::to_string(pad) + ".m2v");
        ASSERT_TRUE(WriteWholeFile(path, MakeElementaryStill(spec)));
        DvdVob vob;
        ASSERT_EQ(vob.Create(path.c_str()), kSuccess);
        std::string packs;
        // Create has set sizePacks from the file, and Write is asked for just that many packs from
        // pack 0. A Write that reported success but left packs out would show as a shorter string.
        EXPECT_EQ(vob.Write(0, vob.data.sizePacks, NavContext{0, 1, kButtonJumpTitle, nullptr, 0}, AppendPacks, &packs),
                  kSuccess);
        EXPECT_EQ(packs.size(), size_t{vob.data.sizePacks} * kDvdPackSize);
    }
}

TEST(VobSets, SizeLimitHoldsForHugeVobs) {
    DvdVobSet set(kTitleVobFiles);
    DvdVob* first = New<DvdVob>();
    DvdVob* second = New<DvdVob>();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The sizes are set by hand, so no huge files are needed. In 32 bits the sum would wrap to 4 *
    // kVobFileSectors - 16, less than the first VOB alone, and the second would be let in.
    first->data.sizePacks = 4 * kVobFileSectors;
    second->data.sizePacks = 0xFFFFFFF0u;
    ASSERT_EQ(set.AddVob(first), kSuccess);
    MessageCapture capture;
    EXPECT_EQ(set.AddVob(second), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1025, "Size of video object set exceeds limit of 9437166 KB"));
    EXPECT_EQ(set.Count(), 1u);
    EXPECT_EQ(set.Sectors(), 4u * kVobFileSectors);
    // The set did not take the refused VOB, so it is freed here; the accepted one is left to the
    // set.
    delete second;
}

TEST(VobSets, PartsOfTheSet) {
    DvdVobSet set(kTitleVobFiles);
    DvdVob* vob = New<DvdVob>();
    ASSERT_NE(vob, nullptr);
    // One and a half parts: part 0 is full, part 1 holds the half that is left, and part 2 reads
    // as empty instead of failing.
    vob->data.sizePacks = kVobFileSectors + kVobFileSectors / 2;
    ASSERT_EQ(set.AddVob(vob), kSuccess);
    EXPECT_EQ(set.PartSectors(0), uint32_t{kVobFileSectors});
    EXPECT_EQ(set.PartSectors(1), kVobFileSectors / 2);
    EXPECT_EQ(set.PartSectors(2), 0u);
    EXPECT_EQ(set.PartsWithData(), 2u);
    const DvdVobSetView view = set.View();
    ASSERT_EQ(view.count, 1u);
    EXPECT_EQ(view.vobs[0].id, 1u);
}

}  // namespace
