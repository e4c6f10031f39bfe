// The play-sequence build: which descriptors a disc gets in which LID order,
// how they link, and the bytes of the PSD and LOT.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/message_capture.h"
#include "vcd/play_sequence.h"

namespace {

// Numbers in the PSD and LOT are stored with the high byte first.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Titles with their entry play lists, and menu pages with their selection lists.
struct Disc {
    // Each number in entries makes one title with that many entry points. The descriptors are held
    // by unique_ptr, so the plain pointers in titles and pages stay valid while the vectors grow.
    explicit Disc(std::vector<uint32_t> entries) : titles(entries.size()) {
        lists.resize(entries.size());
        for (size_t t = 0; t < entries.size(); ++t) {
            titles[t].hasFile = true;
            titles[t].entries = entries[t];
            for (uint32_t k = 0; k < entries[t]; ++k) {
                lists[t].emplace_back(new VideoCdPlayList);
                titles[t].lists[k] = lists[t][k].get();
            }
        }
    }
    // Menu 0 is a root page, and menu n belongs to the nth title. Pages take segment items from 1
    // upwards in the order they are added. Call it before Build, which is handed the pages as an
    // array.
    void AddPage(uint32_t menu) {
        pageLists.emplace_back(new VideoCdSelectionList);
        PsdPage page;
        page.menu = menu;
        page.firstItem = static_cast<uint32_t>(pages.size()) + 1;
        page.list = pageLists.back().get();
        pages.push_back(page);
    }
    // The play lists are finished even after a failed build, but the result returned is that of
    // the build itself.
    ResultCode Build(uint32_t sequence = 1, uint32_t setSize = 1) {
        const ResultCode r = sequence_.Build(titles.data(), static_cast<uint32_t>(titles.size()), pages.data(),
                                             static_cast<uint32_t>(pages.size()), sequence, setSize);
        VideoCdPlaySequence::FinishPlayLists(titles.data(), static_cast<uint32_t>(titles.size()));
        return r;
    }
    // Follows the chain from First() to its null end, which gives the descriptors in LID order.
    std::vector<const VideoCdPsdDescriptor*> Order() const {
        std::vector<const VideoCdPsdDescriptor*> out;
        for (const VideoCdPsdDescriptor* d = sequence_.First(); d != nullptr; d = sequence_.Next(d))
            out.push_back(d);
        return out;
    }
    std::vector<PsdTitle> titles;
    std::vector<std::vector<std::unique_ptr<VideoCdPlayList>>> lists;
    std::vector<std::unique_ptr<VideoCdSelectionList>> pageLists;
    std::vector<PsdPage> pages;
    // Declared last and therefore destroyed first, while the descriptors it was built from still
    // exist.
    VideoCdPlaySequence sequence_;
};

TEST(VideoCdPlaySequence, NoMenuPageMeansNoPlaySequence) {
    Disc disc({1, 2});
    ASSERT_EQ(disc.Build(), kSuccess);
    EXPECT_FALSE(disc.sequence_.Exists());
    EXPECT_EQ(disc.sequence_.PsdSize(), 0u);
}

TEST(VideoCdPlaySequence, ARootPageSelectsTheTitlesWhichReturnToIt) {
    Disc disc({1, 1});
    disc.AddPage(0);
    // Volume 1 of a set of 2, so the end list can name a next volume. That shows as the 2 in byte
    // 57 of the PSD.
    ASSERT_EQ(disc.Build(1, 2), kSuccess);
    const auto order = disc.Order();
    ASSERT_EQ(order.size(), 4u);
    VideoCdSelectionList* root = disc.pages[0].list;
    EXPECT_EQ(order[0], root);
    EXPECT_EQ(order[1], disc.lists[0][0].get());
    EXPECT_EQ(order[2], disc.lists[1][0].get());
    EXPECT_EQ(order[3]->Type(), PSD_END_LIST);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(order[i]->Lid(), i + 1);
    // One selection for each title, and the return key on the root page leads to the end list.
    EXPECT_EQ(root->Count(), 2u);
    EXPECT_EQ(root->Target(0), disc.lists[0][0].get());
    EXPECT_EQ(root->Target(1), disc.lists[1][0].get());
    EXPECT_EQ(root->ret, order[3]);
    for (uint32_t t = 0; t < 2; ++t) {
        EXPECT_EQ(disc.lists[t][0]->next, root);
        EXPECT_EQ(disc.lists[t][0]->ret, root);
        // Entries are numbered from 100 through the whole disc. The first title has a single
        // entry, so the second starts at 101.
        EXPECT_EQ(disc.lists[t][0]->Item(), 100 + t) << "plays from the title's first entry";
    }
    // The bytes: the root page at offset 0, its size 24, the play lists behind it.
    std::vector<uint8_t> psd(disc.sequence_.PsdSize());
    // The root page takes 20 fixed bytes and 2 for each of its two selections, 24 in all. Two play
    // lists of 16 bytes and an end list of 8 bring the PSD to 64.
    EXPECT_EQ(psd.size(), 24u + 16 + 16 + 8);
    disc.sequence_.WritePsd(psd.data());
    EXPECT_EQ(psd[0], 0x18);
    EXPECT_EQ(psd[2], 2);   // selections
    EXPECT_EQ(psd[3], 1);   // base
    EXPECT_EQ(Be16(&psd[4]), 1);
    // Offsets count in units of 8 bytes. The play lists at bytes 24 and 40 are units 3 and 5, and
    // the end list at byte 56 is unit 7.
    EXPECT_EQ(Be16(&psd[10]), 7) << "return: the end list at unit 7";
    EXPECT_EQ(psd[16], 72);
    EXPECT_EQ(psd[17], 0x81);
    EXPECT_EQ(Be16(&psd[18]), 1000) << "segment item 1";
    EXPECT_EQ(Be16(&psd[20]), 3);
    EXPECT_EQ(Be16(&psd[22]), 5);
    EXPECT_EQ(psd[24], 0x10);
    EXPECT_EQ(Be16(&psd[24 + 6]), 0) << "next: the root page";
    EXPECT_EQ(psd[56], 0x1F);
    EXPECT_EQ(psd[57], 2) << "the next volume of the album";
    // The LOT fills 32 sectors of 2048 bytes. The offset for a LID stands at byte 2 * LID: LID 2
    // at byte 4 and LID 4 at byte 8. LID 5 is not in use and reads 0xFFFF.
    std::vector<uint8_t> lot(65536);
    disc.sequence_.WriteLot(lot.data());
    EXPECT_EQ(Be16(&lot[0]), 0);
    EXPECT_EQ(Be16(&lot[2]), 0);
    EXPECT_EQ(Be16(&lot[4]), 3);
    EXPECT_EQ(Be16(&lot[8]), 7);
    EXPECT_EQ(Be16(&lot[10]), 0xFFFF);
}

// A title menu without a root menu page: the first descriptor must still
// lead to it, or no selection of the disc ever reaches the menu.
TEST(VideoCdPlaySequence, TitleMenusAreReachableWithoutARootPage) {
    // The first title has three entries and a menu page, the second has one entry and no menu. No
    // root page is added, so the sequence has to supply its own root list.
    Disc disc({3, 1});
    disc.AddPage(1);
    ASSERT_EQ(disc.Build(), kSuccess);
    const auto order = disc.Order();
    VideoCdSelectionList* page = disc.pages[0].list;
    VideoCdSelectionList& root = disc.sequence_.RootList();
    // The root list, its two targets, the three entries of the first title and the end list make
    // seven.
    ASSERT_EQ(order.size(), 1u + 2 + 3 + 1);
    EXPECT_EQ(order[0], &root);
    EXPECT_EQ(order[1], page);
    EXPECT_EQ(order[2], disc.lists[1][0].get());
    EXPECT_EQ(order[3], disc.lists[0][0].get());
    EXPECT_EQ(order[5], disc.lists[0][2].get());
    ASSERT_EQ(root.Count(), 2u);
    // A title with a menu is selected through its page, a title without one through its first play
    // list.
    EXPECT_EQ(root.Target(0), page);
    EXPECT_EQ(root.Target(1), disc.lists[1][0].get());
    EXPECT_EQ(root.defaultTarget, page);
    EXPECT_EQ(page->ret, &root);
    EXPECT_EQ(page->Count(), 3u);
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(page->Target(k), disc.lists[0][k].get());
        EXPECT_EQ(disc.lists[0][k]->ret, page);
        EXPECT_EQ(disc.lists[0][k]->Item(), 100 + k);
    }
    EXPECT_EQ(disc.lists[0][1]->prev, disc.lists[0][0].get());
    // The entries of the first title took 100 to 102, so numbering goes on at 103 although this
    // play list has a lower LID.
    EXPECT_EQ(disc.lists[1][0]->Item(), 103);
    // Every descriptor but the root list is some selection's target or a play list's neighbour.
    for (const VideoCdPsdDescriptor* d : order) {
        // These two are exempt: the root list is where play begins, and the end list is reached by
        // return.
        if (d == &root || d->Type() == PSD_END_LIST)
            continue;
        bool reached = false;
        // Compares each descriptor with every target of every selection list. Default targets and
        // the prev, next and ret links do not count here.
        for (const VideoCdPsdDescriptor* from : order) {
            if (from->Type() == PSD_SELECTION_LIST) {
                auto* s = static_cast<const VideoCdSelectionList*>(from);
                for (uint32_t i = 0; i < s->Count(); ++i)
                    reached |= s->Target(i) == d;
            }
        }
        EXPECT_TRUE(reached) << "LID " << d->Lid();
    }
}

TEST(VideoCdPlaySequence, ATitleWithoutItsFileStopsTheBuild) {
    Disc disc({1, 1});
    disc.titles[1].hasFile = false;
    // The page is needed to get this far: without one the build succeeds and makes no sequence.
    disc.AddPage(0);
    MessageCapture capture;
    EXPECT_EQ(disc.Build(), kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "No play list for track in VideoCdVolume::UpdatePsd()"));
    EXPECT_FALSE(disc.sequence_.Exists());
}

TEST(VideoCdPlaySequence, DescriptorsNeverCrossAPsdSector) {
    // 98 selections make 216-byte root pages; the third would cross byte 2048.
    Disc disc(std::vector<uint32_t>(98, 1));
    for (int i = 0; i < 10; ++i)
        disc.AddPage(0);
    ASSERT_EQ(disc.Build(), kSuccess);
    for (const VideoCdPsdDescriptor* d : disc.Order()) {
        // A sector holds 256 units of 8 bytes. The last unit is offset plus length minus 1, so the
        // second page covers 223 + 27 - 1 = 249 and stays in sector 0.
        const uint32_t first = d->Offset() / 256u;
        const uint32_t last = (d->Offset() + d->Size() / 8u - 1) / 256u;
        EXPECT_EQ(first, last) << "LID " << d->Lid();
    }
    EXPECT_EQ(disc.pages[0].list->Size(), 216u);
    // Root page (units 0 to 26), 98 play lists (27 to 222), the second page
    // (223 to 249); the third starts at unit 256.
    EXPECT_EQ(disc.pages[1].list->Offset(), 223u);
    // Starting at 250 the third page would run to unit 276 and cross the border at 256, so it
    // moves to the next sector and six units stay free.
    EXPECT_EQ(disc.pages[2].list->Offset(), 256u);
    std::vector<uint8_t> psd(disc.sequence_.PsdSize());
    disc.sequence_.WritePsd(psd.data());
    EXPECT_EQ(psd[256 * 8], 0x18);
    EXPECT_EQ(psd[250 * 8], 0) << "the rest of the first sector stays zero";

    // A title menu of 99 entries: 99 selections, 218 bytes taken to 224.
    Disc entries({99});
    entries.AddPage(1);
    ASSERT_EQ(entries.Build(), kSuccess);
    EXPECT_EQ(entries.pages[0].list->Count(), 99u);
    EXPECT_EQ(entries.pages[0].list->Size(), 224u);
}

// Up to 60 seconds the code equals the time. Beyond that each code stands for ten seconds, rounded
// up: 71 gives 60 + 2 = 62, and 1999 gives 60 + 194 = 254. The largest value, 0xFFFFFFFF, becomes
// 255.
TEST(VideoCdPlaySequence, WaitTimesAreEncodedAsPlayersRead) {
    const struct {
        uint32_t seconds;
        uint8_t code;
    } cases[] = {{0, 0}, {60, 60}, {61, 61}, {70, 61}, {71, 62}, {1999, 254}, {2000, 254}, {0xFFFFFFFF, 255}};
    for (const auto& c : cases)
        EXPECT_EQ(EncodeWaitTime(c.seconds), c.code) << c.seconds;
}

}  // namespace
