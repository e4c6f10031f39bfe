// VirtLayout: the image recorder's layouts. The disc layout is recomputed
// after every change of the table of contents (data offsets, extents, states,
// end address, next writable address, free blocks); the session layouts of the
// CD, DVD and BD families are applied to a session block; and the first
// track's content is recognised from its volume descriptors.
#pragma once

#include <cstdint>

#include "device/dev_base.h"
#include "device/session_params.h"
#include "device/virt_disc.h"

// Reads blocks of the disc for the content recognition: a status word, the
// blocks read in `done`.
struct VirtBlockReader {
    DevStatus (*read)(void* context, uint32_t address, uint32_t count, uint8_t* buffer, uint32_t* done);
    void* context;
};

class VirtLayout {
public:
    explicit VirtLayout(VirtDisc& disc) : disc_(disc) {}
    VirtLayout(const VirtLayout&) = delete;
    VirtLayout& operator=(const VirtLayout&) = delete;

    // The run-in, run-out and link-gap counts of the disc's medium.
    void TakeMedium();
    uint8_t RunIn() const { return runIn_; }
    uint8_t RunOut() const { return runOut_; }
    uint8_t LinkGap() const { return linkGap_; }
    // The first address a new track may start at (kNoAddress: none).
    uint32_t NextWritable() const { return nextWritable_; }
    // Forgets what the last disc layout derived.
    void Clear() {
        nextWritable_ = kNoAddress;
        areaEnd_ = 0;
    }

    void LayoutDisc();
    // The data offset and length of every track in the image file.
    void ComputeDataOffsets();
    // Lays out the block on the medium's family (a continuation of an
    // existing track drops the disc-at-once flag, `discAtOnceDropped`).
    DevStatus LayoutSession(SessionBlock* block, bool* discAtOnceDropped) const;
    // The content bits and disc states of what the first track holds.
    void DetectContent(const VirtBlockReader& reader);

private:
    // ---- the disc layout
    void ComputeExtents();
    void SetDiscStatus();
    uint32_t EndAddress(uint32_t lastEnd);
    int64_t NextWritableAddress(uint32_t lastEnd) const;
    void SetWritableArea(uint32_t end, int64_t writable);
    // ---- the session layouts
    bool Continues(const SessionBlock* block) const;
    DevStatus LayoutDvd(SessionBlock* block) const;
    DevStatus PlaceDvdTracks(SessionBlock* block, bool dao, bool narrow, uint64_t* sessionEnd) const;
    void SetDvdLeadInOut(SessionBlock* block, uint64_t sessionEnd, bool dao, bool narrow) const;
    DevStatus LayoutBd(SessionBlock* block) const;
    DevStatus LayoutCd(SessionBlock* block) const;
    void TrackAtOnceGaps(SessionBlock* block, uint8_t discClass) const;
    void PostGapCounts(SessionBlock* block, bool dao) const;
    void FoldPostGaps(SessionBlock* block, bool continuation) const;
    void KeepContinuedRoom(const SessionBlock* block, SessionTrack& track) const;
    void PreGapRules(SessionBlock* block, bool dao, bool lastInSession, uint8_t discClass) const;
    void BoundPostGaps(SessionBlock* block) const;
    void ResolveSessionFormat(SessionBlock* block, bool lastInSession) const;
    int ScanDiscTracks(uint32_t from, uint8_t firstClass, uint8_t decided2) const;
    DevStatus PlaceCdTracks(SessionBlock* block, bool continuation) const;
    // ---- the content
    bool ExamineDescriptor(const uint8_t* sector, uint32_t address, bool* udf);
    bool FindUdfTag(const VirtBlockReader& reader, uint32_t payload);
    void RecogniseFirstTrack(const VirtBlockReader& reader);

    VirtDisc& disc_;
    uint8_t runIn_ = 0;
    uint8_t runOut_ = 0;
    uint8_t linkGap_ = 0;
    uint32_t nextWritable_ = kNoAddress;
    uint32_t areaEnd_ = 0;                // the end of the writable area
};
