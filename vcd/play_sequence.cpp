/*
 * Links menu pages and title play lists into one ordered chain of descriptors and writes that
 * chain out as big-endian fields. Build sets the links between descriptors, queues them in list_,
 * then gives each its list ID and its offset in 8-byte units; WritePsd and WriteLot only read
 * these results. FinishPlayLists fills in play items, wait times and loops, and belongs between
 * Build and the writers, because Build sets the same next links and some of the items itself.
 * Descriptors are linked in, not copied, so they must stay alive while the sequence is used.
 */
#include "vcd/play_sequence.h"

#include <cstring>

#include "base/byte_order.h"
#include "base/report.h"

namespace {

constexpr uint32_t kUnitsPerSector = 256;   // 2048 bytes in 8-byte units

}  // namespace

// Packs seconds into one byte: up to 60 as they are, above that in steps of ten rounded up, so 61
// to 70 give 61 and 1999 gives 194 + 60 = 254. The all-ones value is tested first, or the cap at
// 2000 would turn it into 254 instead of 255.
uint8_t EncodeWaitTime(uint32_t seconds) {
    if (seconds == 0xFFFFFFFFu)
        return 255;
    if (seconds >= 2000)
        return 254;
    if (seconds <= 60)
        return static_cast<uint8_t>(seconds);
    return static_cast<uint8_t>((seconds - 51) / 10 + 60);
}

void VideoCdPsdDescriptor::WriteLinks(uint8_t* out) const {
    PutBe16(out, lid_);
    PutBe16(out + 2, Reference(prev));
    PutBe16(out + 4, Reference(next));
    PutBe16(out + 6, Reference(ret));
}

void VideoCdPlayList::Write(uint8_t* out) const {
    out[0] = PSD_PLAY_LIST;
    // A list without items still writes a count of 1, since the item field at byte 14 is written
    // in either case.
    out[1] = static_cast<uint8_t>(items_ == 0 ? 1 : items_);
    WriteLinks(out + 2);
    out[12] = wait;
    out[13] = autoWait;
    PutBe16(out + 14, item_);
}

void VideoCdSelectionList::SetRange(uint32_t base, uint32_t count) {
    if (base == 0)
        base = 1;
    if (base > kMaxSelections)
        base = kMaxSelections;
    // Keeps the highest selection number at 99: base 95 with count 10 is cut to 5, which covers 95
    // to 99.
    if (base + count > 100)
        count = 100 - base;
    base_ = base;
    count_ = count;
    // Targets past the new count are dropped, while those below it stay until SetTarget replaces
    // them.
    for (uint32_t i = count; i < kMaxSelections; ++i)
        targets_[i] = nullptr;
    // 20 fixed bytes plus 2 per selection, rounded up because offsets count 8-byte units: 3
    // selections need 26 bytes and take 32.
    size_ = static_cast<uint16_t>((20 + 2 * count + 7) / 8 * 8);
}

void VideoCdSelectionList::Clear() {
    playItem = 0;
    defaultTarget = timeout = nullptr;
    prev = next = ret = nullptr;
    wait = 0xFF;
    loop = 0;
    SetRange(1, 0);
}

void VideoCdSelectionList::Write(uint8_t* out) const {
    out[0] = PSD_SELECTION_LIST;
    out[1] = 0;
    out[2] = static_cast<uint8_t>(count_);
    out[3] = static_cast<uint8_t>(base_);
    PutBe16(out + 4, lid_);
    PutBe16(out + 6, Reference(prev));
    PutBe16(out + 8, Reference(next));
    PutBe16(out + 10, Reference(ret));
    PutBe16(out + 12, Reference(defaultTarget));
    PutBe16(out + 14, Reference(timeout));
    out[16] = wait;
    out[17] = loop;
    PutBe16(out + 18, playItem);
    for (uint32_t i = 0; i < count_; ++i)
        PutBe16(out + 20 + 2 * i, Reference(targets_[i]));
}

void VideoCdEndList::Write(uint8_t* out) const {
    out[0] = PSD_END_LIST;
    out[1] = nextVolume;
}

// Nodes are unlinked but not freed, which lets Build queue the same descriptors again.
void VideoCdPlaySequence::Empty() {
    while (!list_.IsEmpty())
        list_.First()->node.Unlink();
}

uint32_t VideoCdPlaySequence::PsdSize() const {
    const VideoCdPsdDescriptor* last = Last();
    return last != nullptr ? last->Offset() * 8u + last->Size() : 0;
}

ResultCode VideoCdPlaySequence::Build(const PsdTitle* titles, uint32_t titleCount, const PsdPage* pages,
                                      uint32_t pageCount, uint32_t volumeSequence, uint32_t volumeSetSize) {
    Empty();
    // Without menu pages the chain stays empty and PsdSize gives 0, yet this counts as success.
    if (pageCount == 0)
        return kSuccess;
    if (titleCount > kMaxPsdTitles)
        titleCount = kMaxPsdTitles;
    // A volume before the last names its successor, so 1 of 2 gives 2; the last one gives 0.
    end_.nextVolume = static_cast<uint8_t>(volumeSequence < volumeSetSize ? volumeSequence + 1 : 0);
    end_.prev = end_.next = end_.ret = nullptr;

    auto firstPage = [&](uint32_t menu) -> VideoCdSelectionList* {
        for (uint32_t i = 0; i < pageCount; ++i) {
            if (pages[i].menu == menu)
                return pages[i].list;
        }
        return nullptr;
    };
    VideoCdSelectionList* rootPage = firstPage(0);
    // Without a root menu page the volume's own root list takes its place, so
    // that the title menus stay reachable from the first descriptor.
    VideoCdSelectionList* root = rootPage != nullptr ? rootPage : &root_;
    // Drops targets and links of an earlier Build. The list is filled further down, but title
    // pages take its address as their return before that.
    if (rootPage == nullptr)
        root_.Clear();

    // Selection t leads to the first menu page of title t, or straight to its first play list if
    // it has no page.
    auto fillRoot = [&](VideoCdSelectionList* list) {
        list->SetRange(1, titleCount < kMaxSelections ? titleCount : kMaxSelections);
        for (uint32_t t = 1; t <= titleCount && t <= kMaxSelections; ++t) {
            VideoCdPsdDescriptor* target = firstPage(t);
            if (target == nullptr)
                target = titles[t - 1].lists[0];
            list->SetTarget(t - 1, target);
        }
    };

    for (uint32_t m = 0; m <= titleCount; ++m) {
        VideoCdSelectionList* previous = nullptr;
        for (uint32_t i = 0; i < pageCount; ++i) {
            if (pages[i].menu != m)
                continue;
            VideoCdSelectionList* page = pages[i].list;
            page->playItem = static_cast<uint16_t>(pages[i].firstItem + 999);
            // 72 is the byte EncodeWaitTime gives for 180 seconds: (180 - 51) / 10 + 60.
            page->wait = 72;
            page->loop = 0x81;
            if (m >= 1) {
                const PsdTitle& title = titles[m - 1];
                const uint32_t n = title.hasFile ? title.entries : 0;
                page->SetRange(1, n < kMaxSelections ? n : kMaxSelections);
                // Runs downwards because each step clears its own prev and then sets that of the
                // following list. Upwards, step k + 1 would wipe the link that step k had just
                // made.
                for (uint32_t k = n; k >= 1; --k) {
                    VideoCdPlayList* list = k <= kMaxSelections ? title.lists[k - 1] : nullptr;
                    if (list != nullptr) {
                        list->prev = nullptr;
                        list->next = list->ret = page;
                        if (k < kMaxSelections && title.lists[k] != nullptr)
                            title.lists[k]->prev = list;
                    }
                    if (k - 1 < page->Count())
                        page->SetTarget(k - 1, list);
                }
                page->ret = root;
            } else {
                fillRoot(page);
                page->ret = &end_;
            }
            page->prev = previous;
            if (previous != nullptr)
                previous->next = page;
            page->next = nullptr;
            page->defaultTarget = page->Count() > 0 ? page->Target(0) : nullptr;
            page->timeout = page->ret;
            previous = page;
        }
    }

    // Titles without a menu page are entered from the root and return there. Their item here is
    // the title number plus one, so title 1 gets 2, until FinishPlayLists replaces it.
    for (uint32_t t = 1; t <= titleCount; ++t) {
        const PsdTitle& title = titles[t - 1];
        if (!title.hasFile || firstPage(t) != nullptr || title.lists[0] == nullptr)
            continue;
        VideoCdPlayList* list = title.lists[0];
        list->prev = nullptr;
        list->next = list->ret = root;
        list->SetItem(static_cast<uint16_t>(t + 1));
    }

    ResultCode result = kSuccess;
    if (rootPage == nullptr) {
        fillRoot(&root_);
        root_.defaultTarget = root_.Count() > 0 ? root_.Target(0) : nullptr;
        root_.prev = root_.next = root_.ret = &end_;
    }
    list_.PushBack(root);
    for (uint32_t t = 1; t <= titleCount; ++t) {
        VideoCdPsdDescriptor* d = firstPage(t);
        if (d == nullptr)
            d = titles[t - 1].hasFile ? titles[t - 1].lists[0] : nullptr;
        if (d == nullptr) {
            ReportText(LEVEL_ERROR, "No play list for track in VideoCdVolume::UpdatePsd()");
            result = kBadParameter;
            break;
        }
        list_.PushBack(d);
    }
    // Queues the continuation pages. The first page of each menu is already in the chain, and a
    // node must not be linked in twice.
    for (uint32_t m = 0; m <= titleCount; ++m) {
        bool first = true;
        for (uint32_t i = 0; i < pageCount; ++i) {
            if (pages[i].menu != m)
                continue;
            if (!first)
                list_.PushBack(pages[i].list);
            first = false;
        }
    }
    // Only titles with a menu page are handled here, since the others had their single play list
    // queued above.
    for (uint32_t t = 1; t <= titleCount; ++t) {
        const PsdTitle& title = titles[t - 1];
        if (firstPage(t) == nullptr || !title.hasFile)
            continue;
        for (uint32_t k = 0; k < title.entries && k < kMaxSelections; ++k) {
            if (title.lists[k] != nullptr)
                list_.PushBack(title.lists[k]);
        }
    }
    list_.PushBack(&end_);

    uint32_t lid = 1;
    uint32_t offset = 0;
    // Numbers follow queue order, so the root has list ID 1.
    for (VideoCdPsdDescriptor* d = First(); d != nullptr; d = Next(d)) {
        d->lid_ = static_cast<uint16_t>(lid++);
        const uint32_t units = d->size_ / 8u;
        // A descriptor must not straddle a 2048-byte sector. At offset 250, 8 units would end in
        // unit 257, so it moves to 256; at 248 they end in unit 255 and it stays.
        if (units != 0 && offset / kUnitsPerSector != (offset + units - 1) / kUnitsPerSector)
            offset = (offset / kUnitsPerSector + 1) * kUnitsPerSector;
        d->offset_ = static_cast<uint16_t>(offset);
        offset += units;
    }
    // After a missing play list the chain is emptied, so the writers find nothing to write.
    if (result != kSuccess)
        Empty();
    return result;
}

void VideoCdPlaySequence::FinishPlayLists(const PsdTitle* titles, uint32_t titleCount) {
    uint32_t earlier = 0;
    for (uint32_t t = 1; t <= titleCount && t <= kMaxPsdTitles; ++t) {
        const PsdTitle& title = titles[t - 1];
        for (uint32_t k = 1; k <= kMaxSelections; ++k) {
            VideoCdPlayList* list = title.lists[k - 1];
            if (list == nullptr)
                continue;
            uint16_t item = 0;
            // Items count entries across titles from 100: with 3 entries in title 1, the second
            // list of title 2 gets 100 + 3 + 2 - 1 = 104. Lists beyond the last entry share its
            // item.
            if (title.hasFile && title.entries != 0)
                item = static_cast<uint16_t>(100 + earlier + (k <= title.entries ? k : title.entries) - 1);
            list->SetItem(item);
            list->wait = EncodeWaitTime(title.waitSeconds);
            // Replaces the link back to the menu that Build made, so the title starts over from
            // its first list.
            if (title.loop)
                list->next = title.lists[0];
        }
        earlier += title.hasFile ? title.entries : 0;
    }
}

// Bytes skipped by the sector alignment are not written and keep what the buffer held.
void VideoCdPlaySequence::WritePsd(uint8_t* out) const {
    for (const VideoCdPsdDescriptor* d = First(); d != nullptr; d = Next(d))
        d->Write(out + d->Offset() * 8u);
}

void VideoCdPlaySequence::WriteLot(uint8_t* out) const {
    memset(out, 0xFF, 65536);
    out[0] = out[1] = 0;
    uint32_t lid = 1;
    // Counts in the same order as Build, so slot and list ID agree. The bound keeps the last slot,
    // 32767, inside the 65536 bytes; unused slots stay 0xFFFF.
    for (const VideoCdPsdDescriptor* d = First(); d != nullptr && lid < 32768; d = Next(d), ++lid)
        PutBe16(out + 2 * lid, d->Offset());
}
