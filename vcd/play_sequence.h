// The play sequence of a Video CD with menus: play lists (one per entry of a
// title), selection lists (one per menu page, and the volume's own root list
// when no root menu page exists) and the end list, linked into the order of
// their LIDs, numbered, and written as the PSD file's bytes.
#pragma once

#include <cstdint>

#include "base/list.h"
#include "base/result.h"

constexpr uint32_t kMaxPsdTitles = 98;
constexpr uint32_t kMaxSelections = 99;
constexpr uint16_t kNoReference = 0xFFFF;

enum : uint8_t { PSD_PLAY_LIST = 0x10, PSD_SELECTION_LIST = 0x18, PSD_END_LIST = 0x1F };

class VideoCdPsdDescriptor : public ListItem {
public:
    explicit VideoCdPsdDescriptor(uint8_t type, uint16_t size) : type_(type), size_(size) {}
    // Fills a zeroed buffer of Size() bytes.
    virtual void Write(uint8_t* out) const = 0;

    uint8_t Type() const { return type_; }
    uint16_t Lid() const { return lid_; }
    uint16_t Size() const { return size_; }
    uint16_t Offset() const { return offset_; }

    VideoCdPsdDescriptor* prev = nullptr;
    VideoCdPsdDescriptor* next = nullptr;
    VideoCdPsdDescriptor* ret = nullptr;

protected:
    friend class VideoCdPlaySequence;
    static uint16_t Reference(const VideoCdPsdDescriptor* d) { return d != nullptr ? d->offset_ : kNoReference; }
    void WriteLinks(uint8_t* out) const;   // LID, prev, next, return at out
    uint8_t type_;
    uint16_t lid_ = 0xFFFF;
    uint16_t size_;
    uint16_t offset_ = 0;
};

class VideoCdPlayList final : public VideoCdPsdDescriptor {
public:
    VideoCdPlayList() : VideoCdPsdDescriptor(PSD_PLAY_LIST, 16) {}
    void Write(uint8_t* out) const override;
    // One item, as every play list the volume builds has.
    void SetItem(uint16_t item) {
        items_ = 1;
        item_ = item;
        size_ = 16;
    }
    uint16_t Item() const { return item_; }
    uint8_t wait = 0;
    uint8_t autoWait = 0;

private:
    uint32_t items_ = 0;
    uint16_t item_ = 0;
};

class VideoCdSelectionList final : public VideoCdPsdDescriptor {
public:
    VideoCdSelectionList() : VideoCdPsdDescriptor(PSD_SELECTION_LIST, 24) {}
    void Write(uint8_t* out) const override;
    // Base 0 becomes 1, above 99 99; the count is cut to what fits below 100.
    void SetRange(uint32_t base, uint32_t count);
    void Clear();   // the initial state
    uint32_t Count() const { return count_; }
    uint32_t Base() const { return base_; }
    VideoCdPsdDescriptor* Target(uint32_t i) const { return i < kMaxSelections ? targets_[i] : nullptr; }
    void SetTarget(uint32_t i, VideoCdPsdDescriptor* d) {
        if (i < count_)
            targets_[i] = d;
    }
    uint16_t playItem = 0;
    VideoCdPsdDescriptor* defaultTarget = nullptr;
    VideoCdPsdDescriptor* timeout = nullptr;
    uint8_t wait = 0xFF;
    uint8_t loop = 0;

private:
    uint32_t base_ = 1;
    uint32_t count_ = 0;
    VideoCdPsdDescriptor* targets_[kMaxSelections] = {};
};

class VideoCdEndList final : public VideoCdPsdDescriptor {
public:
    VideoCdEndList() : VideoCdPsdDescriptor(PSD_END_LIST, 8) {}
    void Write(uint8_t* out) const override;
    uint8_t nextVolume = 0;
};

// What the build needs of a title: whether it has its file, its entries and
// the play lists of its entries (entry 1 first; null where none exists).
struct PsdTitle {
    bool hasFile = false;
    uint32_t entries = 0;
    VideoCdPlayList* lists[kMaxSelections] = {};
    uint32_t waitSeconds = 0;   // the title's wait attribute
    bool loop = false;
};

// A menu page: its menu (0 the root menu, t the menu of title t), its first
// segment item and its selection list.
struct PsdPage {
    uint32_t menu = 0;
    uint32_t firstItem = 0;
    VideoCdSelectionList* list = nullptr;
};

// The wait byte of a play list for a wait time in seconds.
uint8_t EncodeWaitTime(uint32_t seconds);

class VideoCdPlaySequence {
public:
    VideoCdPlaySequence() = default;
    ~VideoCdPlaySequence() { Empty(); }
    VideoCdPlaySequence(const VideoCdPlaySequence&) = delete;
    VideoCdPlaySequence& operator=(const VideoCdPlaySequence&) = delete;

    // Rebuilds the sequence; `titles` from title 1, `pages` in the order of
    // their segment items. Gives kBadParameter (with its message) when a
    // title has no file; the list is then left empty. No pages: no sequence.
    [[nodiscard]] ResultCode Build(const PsdTitle* titles, uint32_t titleCount, const PsdPage* pages,
                                   uint32_t pageCount, uint32_t volumeSequence, uint32_t volumeSetSize);
    // The items, waits and loop links of the title play lists, which the
    // titles' positions decide (called at layout).
    static void FinishPlayLists(const PsdTitle* titles, uint32_t titleCount);

    void Empty();
    bool Exists() const { return !list_.IsEmpty() && PsdSize() != 0; }
    VideoCdPsdDescriptor* First() const { return ListFirst<VideoCdPsdDescriptor>(list_); }
    VideoCdPsdDescriptor* Last() const { return ListLast<VideoCdPsdDescriptor>(list_); }
    VideoCdPsdDescriptor* Next(const VideoCdPsdDescriptor* d) const { return ListNext(list_, d); }
    uint32_t PsdSize() const;
    uint16_t HighestLid() const { return Last() != nullptr ? Last()->Lid() : 0; }
    // The descriptors at their offsets in a zeroed buffer of PsdSize() bytes.
    void WritePsd(uint8_t* out) const;
    // The 32768 big-endian words of the LOT.
    void WriteLot(uint8_t* out) const;

    VideoCdSelectionList& RootList() { return root_; }
    VideoCdEndList& EndList() { return end_; }

private:
    ListHead list_;
    VideoCdSelectionList root_;
    VideoCdEndList end_;
};
