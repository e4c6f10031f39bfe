// The image recorder's layouts: the disc layout recomputed after every change
// of the table of contents (data offsets, extents, states, end address, next
// writable address, free blocks), the session layouts of the CD, DVD and BD
// families applied to a session block, the next session's default block, and
// the recognition of what the first track holds.
#include <cstring>

#include "device/virt_dev.h"

namespace {

uint64_t RoundUp(uint64_t value, uint64_t unit) {
    return unit > 1 ? (value + unit - 1) / unit * unit : value;
}

uint32_t Clamp32(int64_t value) {
    return value < 0 ? 0 : value > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

uint32_t PostGapCount(const SessionTrack& track) {
    return (track.modeWord & TRACK_POSTGAP_COUNT_MASK) >> TRACK_POSTGAP_COUNT_SHIFT;
}

void SetPostGapCount(SessionTrack& track, uint32_t count) {
    track.modeWord = (track.modeWord & ~uint32_t{TRACK_POSTGAP_COUNT_MASK}) | (count << TRACK_POSTGAP_COUNT_SHIFT);
}

uint8_t ClassOf(uint32_t mode) {
    return BlockModeOf(mode).modeClass;
}

bool DecidesMode2(uint32_t mode) {
    return mode == 2 || mode == 3 || mode == 5 || mode == 6 || mode == 8 || mode == 12;
}

bool DecidesMode1(uint32_t mode) {
    return mode == 9 || mode == 10 || mode == 13 || ClassOf(mode) == 0;
}

uint32_t ModeOfBlockSize(uint32_t size) {
    switch (size) {
    case 512: return 32;
    case 1024: return 33;
    case 4096: return 35;
    case 8192: return 36;
    default: return 34;
    }
}

// DVD and BD tracks have no pause and no pre-gap (adjustment bit 4 says one
// was asked for and dropped); a post-gap given as a count joins the blocks.
void ClearCdGaps(SessionTrack& track) {
    if (track.pause != 0 || track.preGap != 0) {
        track.pause = 0;
        track.preGap = 0;
        track.adjustment |= 4;
    }
    track.postGap += PostGapCount(track);
    SetPostGapCount(track, 0);
    track.modeWord &= ~uint32_t{TRACK_PREGAP_IN_DATA};
}

// An empty track takes one block, from its post-gap when it has one.
void TakeAtLeastOneBlock(SessionTrack& track) {
    if (track.length == 0) {
        track.length = 1;
        if (track.postGap > 0)
            --track.postGap;
    }
}

}  // namespace

// ---- the disc layout --------------------------------------------------------------------

void VirtDev::ComputeDataOffsets() {
    uint64_t offset = DataOffset();
    for (uint32_t n = conf_.firstTrack; n != 0 && n <= conf_.lastTrack && n < kImageTrackNumbers; ++n) {
        VirtTrack& record = tracks_[n];
        const BlockModeInfo mode = BlockModeOf(toc_.entries[n].blockMode);
        const uint64_t blocks =
            uint64_t{record.length} + ((record.flags & VTRACK_PREGAP_IN_DATA) != 0 ? record.preGap : 0);
        record.dataOffset = RoundUp(offset, kImageTrackAlignment);
        record.dataLength = blocks * mode.size;
        offset = record.dataOffset + record.dataLength;
    }
}

void VirtDev::LayoutDisc() {
    const DriveMediumType medium = conf_.mediumType;
    const MediumInfo* info = FindMediumInfo(medium);
    // 1. Erasable bit and the counts of the medium.
    conf_.mediumBits &= ~uint8_t{MEDIUM_BIT_ERASABLE};
    if ((conf_.features & 0x10000) != 0 && MediumIn(medium, {2, 12, 13, 15, 20, 31, 33, 35, 37, 43}))
        conf_.mediumBits |= MEDIUM_BIT_ERASABLE;
    // 2. Data offsets.
    ComputeDataOffsets();
    // 3. Extents.
    const uint8_t first = conf_.firstTrack;
    const uint8_t last = conf_.lastTrack;
    const bool hasTrack = last != 0 && first != 0;
    for (uint32_t n = first; hasTrack && n <= last; ++n) {
        DevTrackEntry& entry = toc_.entries[n];
        const VirtTrack& record = tracks_[n];
        if (n < last && toc_.entries[n + 1].session == entry.session && toc_.entries[n + 1].start >= entry.start)
            entry.length = toc_.entries[n + 1].start - entry.start;
        else
            entry.length = Clamp32(int64_t{record.length} + ((record.flags & VTRACK_RUNOUT) != 0 ? runOut_ : 0));
    }
    toc_.entries[0].track = last;
    // 4. Disc state.
    if (conf_.discState == 0 && hasTrack)
        conf_.discState = conf_.lastSession > 1 ? 2 : 1;
    else if (conf_.discState == 1 && conf_.lastSession > 1)
        conf_.discState = 2;
    // 5. Status bits. A closed write-once disc takes nothing more: it is not writable.
    const bool erasable = Erasable();
    conf_.discStatus = appendable_ ? 0x37 : 0x27;
    if (!appendable_ && !erasable && info != nullptr && info->kind == MediumKind::Sequential)
        conf_.discStatus |= DISC_NOT_WRITABLE;
    conf_.blankOrAppendable = appendable_ ? 1 : 0;
    // 6. End address.
    const uint32_t lastEnd = hasTrack ? Clamp32(int64_t{toc_.entries[last].start} + toc_.entries[last].length) : 0;
    uint32_t end = capacity_;
    if (!appendable_ && !erasable && hasTrack) {
        end = lastEnd;
    } else if ((medium == 11 || medium == 12) && hasTrack) {
        end = capacity_ >= 608 ? capacity_ - 592 : 0;
    } else if (medium == 15) {
        end = capacity_ >= 608 ? capacity_ - 608 : 0;
    }
    if (medium == 41 || medium == 43) {
        const uint32_t c = capacity_;
        const bool formatted = c <= 3673216 || (c >= 3804289 && c <= 7346432) || (c >= 7608577 && c <= 11826176) ||
                               (c >= 12219393 && c <= 23652352);
        if (formatted)
            conf_.mediumBits |= MEDIUM_BIT_SPARE_AREAS;
        else
            conf_.mediumBits &= ~uint8_t{MEDIUM_BIT_SPARE_AREAS};
    }
    // 7. Next writable address.
    int64_t writable;
    if (!appendable_ && !erasable) {
        writable = -1;
    } else if (!hasTrack) {
        writable = 0;
    } else {
        writable = lastEnd;
        if (appendable_) {
            const bool sessionEmpty = toc_.entries[last].session < conf_.lastSession;
            if (MediumIn(medium, {1, 2, 11, 12, 18, 19}) && sessionEmpty)
                writable += conf_.lastSession == 2 ? 11250 : 6750;
            else if (medium == 14 || medium == 17)
                writable += sessionEmpty ? 2048 : 16;
        }
    }
    // 8. End of the writable area and free blocks.
    const bool cd = IsCdMedium(medium);
    if (cd && writable == 0)
        writable = -150;
    int64_t area = end;
    if (writable >= 0 && writable > area)
        area = writable;
    if (writable == -1) {
        nextWritable_ = kNoAddress;
        conf_.freeBlocks = 0;
    } else {
        nextWritable_ = static_cast<uint32_t>(writable);
        conf_.freeBlocks = Clamp32(area - writable);
    }
    areaEnd_ = Clamp32(area);
    // 9. The CD family counts from -150.
    conf_.endAddress = cd ? Clamp32(int64_t{end} + 150) : end;
    // 10. Content, and the incremental record of an open track.
    DetectContent();
    if (incTrackOpen != 0)
        BuildIncParams();
}

// ---- session layouts ----------------------------------------------------------------------

DevStatus VirtDev::LayoutSession(SessionBlock* block, bool* discAtOnceDropped) const {
    const DriveMediumType medium = conf_.mediumType;
    const uint8_t last = conf_.lastTrack;
    const bool continuation = last != 0 && block->firstTrack >= conf_.firstTrack && block->firstTrack <= last;
    if (continuation) {
        if (block->discAtOnce != 0)
            *discAtOnceDropped = true;
        block->discAtOnce = 0;
        if (block->trackCount != 1)
            return DEV_NOT_SUPPORTED;
    }
    block->freeBlocks = conf_.freeBlocks;
    if (medium <= 2)
        return LayoutCd(block);
    if (MediumIn(medium, {10, 11, 12, 14, 17, 18, 19}))
        return LayoutDvd(block);
    if (medium == 41)
        return LayoutBd(block);
    return DEV_OK;
}

DevStatus VirtDev::LayoutDvd(SessionBlock* block) const {
    const DriveMediumType medium = conf_.mediumType;
    const bool narrow = medium == 14 || medium == 17;
    if (narrow)
        block->discAtOnce = 0;
    const bool dao = block->discAtOnce != 0;
    const uint8_t last = conf_.lastTrack;
    const bool continuation = last != 0 && block->firstTrack >= conf_.firstTrack && block->firstTrack <= last;
    uint64_t address = nextWritable_ != kNoAddress ? nextWritable_ : 0;
    uint64_t firstStart = address;
    for (uint32_t i = 0; i < block->trackCount; ++i) {
        SessionTrack& track = block->tracks[i];
        ClearCdGaps(track);
        if (continuation) {
            track.start = toc_.entries[block->firstTrack].start;
            firstStart = track.start;
            address = uint64_t{track.start} + track.length;
            continue;
        }
        TakeAtLeastOneBlock(track);
        track.postGap = static_cast<uint32_t>(RoundUp(uint64_t{track.length} + track.postGap, 16) - track.length);
        if (!dao && track.postGap >= 16)
            track.postGap -= 16;
        track.length += track.postGap / 16 * 16;
        track.postGap = 0;
        track.start = static_cast<uint32_t>(address);
        if (i == 0)
            firstStart = address;
        address = uint64_t{track.start} + track.length;
        if (!dao && !(narrow && i + 1 == block->trackCount))
            address += 16;
        address = RoundUp(address, 16);
    }
    if (address > 0xFFFFFFFFu)
        return DEV_DOES_NOT_FIT;
    block->sessionLength = static_cast<uint32_t>(address - firstStart);
    block->freeBlocks = conf_.freeBlocks;
    const bool firstSession = conf_.lastSession <= 1 && last == 0;
    const uint64_t sessionEnd = address;
    const bool closesDisc = block->closing == SESSION_CLOSE_DISC || block->closing == SESSION_CLOSE_DISC_VARIANT;
    if (narrow) {
        block->leadIn = firstSession ? 53120 : 1024;
        block->leadOut = closesDisc ? 5120 : 1024;
    } else if (dao) {
        block->leadIn = 53344;
        const int64_t rest = 534016 - static_cast<int64_t>(sessionEnd);
        block->leadOut = static_cast<uint32_t>((rest > 0 ? rest : 0) + (sessionEnd >= 1267456 ? 0x2E000 : 0x25000));
    } else {
        if (last == 0)
            block->freeBlocks = block->freeBlocks >= 592 ? block->freeBlocks - 592 : 0;
        block->leadIn = firstSession ? 53344 : 96;
        uint32_t leadOut;
        if (firstSession)
            leadOut = sessionEnd < 534016 ? 28672 : sessionEnd < 1267456 ? 37888 : 47104;
        else
            leadOut = sessionEnd < 534016 ? 6144 : sessionEnd < 1267456 ? 7680 : 9728;
        if (!closesDisc)
            leadOut -= 96;
        else
            leadOut *= firstSession ? 4 : 20;
        if (sessionEnd < 65280)
            leadOut += static_cast<uint32_t>(65280 - sessionEnd);
        block->leadOut = leadOut;
    }
    return DEV_OK;
}

DevStatus VirtDev::LayoutBd(SessionBlock* block) const {
    block->discAtOnce = 0;
    if ((conf_.mediumBits & 16) != 0 && block->closing != SESSION_LEAVE_OPEN)
        block->closing = SESSION_CLOSE_DISC;
    block->leadIn = 0;
    block->leadOut = 0;
    block->freeBlocks = conf_.freeBlocks;
    if (block->trackCount == 0) {
        block->sessionLength = 0;
        return DEV_OK;
    }
    const uint8_t last = conf_.lastTrack;
    const bool continuation = last != 0 && block->firstTrack >= conf_.firstTrack && block->firstTrack <= last;
    uint64_t address = nextWritable_ != kNoAddress ? nextWritable_ : 0;
    uint64_t firstStart = address;
    for (uint32_t i = 0; i < block->trackCount; ++i) {
        SessionTrack& track = block->tracks[i];
        ClearCdGaps(track);
        if (continuation) {
            track.start = toc_.entries[block->firstTrack].start;
            firstStart = track.start;
            address = uint64_t{track.start} + track.length;
            continue;
        }
        TakeAtLeastOneBlock(track);
        track.postGap = static_cast<uint32_t>(RoundUp(uint64_t{track.length} + track.postGap, 32) - track.length);
        track.length += track.postGap;
        track.postGap = 0;
        track.start = static_cast<uint32_t>(address);
        if (i == 0)
            firstStart = address;
        address = RoundUp(uint64_t{track.start} + track.length, 32);
    }
    if (address > 0xFFFFFFFFu)
        return DEV_DOES_NOT_FIT;
    block->sessionLength = static_cast<uint32_t>(address - firstStart);
    return DEV_OK;
}

DevStatus VirtDev::LayoutCd(SessionBlock* block) const {
    const bool dao = block->discAtOnce != 0;
    const uint32_t caps = conf_.capabilities;
    const uint32_t features = conf_.features;
    const uint8_t last = conf_.lastTrack;
    const bool continuation = last != 0 && block->firstTrack >= conf_.firstTrack && block->firstTrack <= last;
    const uint32_t count = block->trackCount;
    // The class of the track before the session: the disc's last track when it
    // belongs to the last session.
    const bool lastInSession = last != 0 && toc_.entries[last].session == conf_.lastSession;
    const uint8_t discClass = lastInSession ? ClassOf(toc_.entries[last].blockMode) : kModeClassNone;

    if (!continuation) {
        // 1. Track-at-once: audio tracks take their pause into the pre-gap and
        // two post-gap blocks into the count; data tracks get their 150.
        if (!dao) {
            uint8_t previous = discClass;
            for (uint32_t i = 0; i < count; ++i) {
                SessionTrack& track = block->tracks[i];
                const uint8_t cls = ClassOf(track.BlockMode());
                if (cls == 0) {
                    track.preGap += track.pause;
                    track.pause = 0;
                    if (PostGapCount(track) != 2) {
                        track.postGap += PostGapCount(track);
                        SetPostGapCount(track, 2);
                        if (track.postGap < 2) {
                            track.postGap = 0;
                            track.adjustment |= 8;
                        } else {
                            track.postGap -= 2;
                        }
                    }
                } else {
                    if (track.preGap != 150) {
                        track.preGap = 150;
                        track.adjustment |= 4;
                    }
                    if (cls != previous && track.pause != 0) {
                        track.pause = 0;
                        track.adjustment |= 2;
                    }
                }
                previous = cls;
            }
        }
        // 2. Pre-gaps written with the data, the post-gap count.
        for (uint32_t i = 0; i < count; ++i) {
            SessionTrack& track = block->tracks[i];
            if (dao) {
                if ((features & 0x10) == 0)
                    track.modeWord &= ~uint32_t{TRACK_PREGAP_IN_DATA};
                const uint32_t extra = PostGapCount(track);
                if (extra != 0) {
                    if (track.postGap != 0)
                        track.postGap += extra;
                    else
                        track.length += extra;
                    track.adjustment |= 8;
                    SetPostGapCount(track, 0);
                }
            } else {
                if ((features & 0x20) == 0)
                    track.modeWord &= ~uint32_t{TRACK_PREGAP_IN_DATA};
                if ((caps & 0x20) == 0 && track.preGap != 150) {
                    track.preGap = 150;
                    track.adjustment |= 4;
                }
                if (PostGapCount(track) != 2) {
                    track.postGap += PostGapCount(track);
                    SetPostGapCount(track, 2);
                    if (track.postGap < 2) {
                        track.postGap = 0;
                        track.adjustment |= 8;
                    } else {
                        track.postGap -= 2;
                    }
                }
            }
        }
    }
    // 3. Post-gaps into the length; the 300-block minimum; an existing track keeps its room.
    for (uint32_t i = 0; i < count; ++i) {
        SessionTrack& track = block->tracks[i];
        if ((caps & 0x2000) == 0 || (track.modeWord & TRACK_RESERVED_OPEN) != 0) {
            track.length += track.postGap;
            track.postGap = 0;
        }
        if (continuation) {
            const uint32_t number = block->firstTrack;
            int64_t room = toc_.entries[number].length;
            if (number < last && toc_.entries[number + 1].session == toc_.entries[number].session)
                room -= int64_t{tracks_[number + 1].pause} + tracks_[number + 1].preGap;
            if (room < 0)
                room = 0;
            const uint32_t extra = PostGapCount(track);
            if (int64_t{track.postGap} + extra > room) {
                track.postGap = static_cast<uint32_t>(room > extra ? room - extra : 0);
                track.adjustment |= 16;
            }
            const int64_t length = room - track.postGap - extra;
            const uint32_t newLength = static_cast<uint32_t>(length > 0 ? length : 0);
            if (newLength != track.length)
                track.adjustment |= 1;
            track.length = newLength;
        } else if (uint64_t{track.length} + track.postGap < 300) {
            track.length = 300 > track.postGap ? 300 - track.postGap : 0;
            track.adjustment |= 1;
        }
    }
    if (!continuation) {
        // 4. and 5. Pre-gap rules.
        if (dao || (caps & 0x20) != 0) {
            uint8_t previous = discClass;
            uint32_t previousMode = lastInSession ? toc_.entries[last].blockMode : 0;
            for (uint32_t i = 0; i < count; ++i) {
                SessionTrack& track = block->tracks[i];
                const uint32_t mode = track.BlockMode();
                const uint8_t cls = ClassOf(mode);
                const bool first = previous == kModeClassNone;
                if (cls == 0) {
                    // An audio track after a data track, or the first one: 150 at least,
                    // and as the disc's first track no more than 225.
                    if (previous != 0) {
                        if (track.preGap < 150) {
                            track.preGap = 150;
                            track.adjustment |= 4;
                        }
                        if (first && track.preGap > 225 && (track.modeWord & TRACK_PREGAP_IN_DATA) == 0) {
                            track.preGap = 225;
                            track.adjustment |= 4;
                        }
                    } else if (previousMode != mode) {
                        // Audio tracks of different modes keep a pause between them.
                        if (track.pause < 75) {
                            const uint32_t moved = 75 - track.pause;
                            track.pause = 75;
                            track.preGap = track.preGap > moved ? track.preGap - moved : 0;
                            track.adjustment |= 2;
                        }
                        if (uint64_t{track.pause} + track.preGap < 150) {
                            track.preGap = 150 - track.pause;
                            track.adjustment |= 4;
                        }
                    }
                } else if (first) {
                    if (track.pause != 0 || track.preGap != 150) {
                        if (track.pause != 0)
                            track.adjustment |= 2;
                        if (track.preGap != 150)
                            track.adjustment |= 4;
                        track.pause = 0;
                        track.preGap = 150;
                    }
                } else if (previous != cls) {
                    if (dao) {
                        const uint64_t total = uint64_t{track.pause} + track.preGap;
                        if (track.pause < 75) {
                            track.pause = 75;
                            track.adjustment |= 2;
                        }
                        const uint64_t wanted = total > 225 ? total - track.pause : 150;
                        if (track.preGap < 150 || track.preGap != wanted) {
                            track.preGap = static_cast<uint32_t>(wanted < 150 ? 150 : wanted);
                            track.adjustment |= 4;
                        }
                    }
                } else if (track.pause != 0) {
                    track.preGap += track.pause;
                    track.pause = 0;
                    track.adjustment |= 2;
                }
                previous = cls;
                previousMode = mode;
            }
        }
        // 6. Post-gaps between 150 and 225 where the device keeps them apart.
        if ((caps & 0x2000) != 0) {
            for (uint32_t i = 0; i < count; ++i) {
                SessionTrack& track = block->tracks[i];
                const uint32_t extra = PostGapCount(track);
                const uint64_t gap = uint64_t{track.postGap} + extra;
                if (gap == 0)
                    continue;
                if (gap < 150) {
                    track.length += track.postGap;
                    track.postGap = 0;
                    track.adjustment |= 16;
                } else if (gap > 225) {
                    track.length += static_cast<uint32_t>(gap - 225);
                    track.postGap = 225 > extra ? 225 - extra : 0;
                    track.adjustment |= 16;
                }
            }
        }
        // 7. Bit 26 only for the mode-2 family.
        for (uint32_t i = 0; i < count; ++i) {
            SessionTrack& track = block->tracks[i];
            if (ClassOf(track.BlockMode()) != 2)
                track.modeWord &= ~uint32_t{TRACK_FORM2_FAMILY};
        }
        // 8. The session format from the mode classes.
        if (block->format == kSessionFormatAuto) {
            const bool sessionOnDisc = lastInSession;
            uint32_t firstMode;
            uint32_t discFrom = 0;
            if (sessionOnDisc) {
                uint32_t f = last;
                while (f > conf_.firstTrack && toc_.entries[f - 1].session == conf_.lastSession)
                    --f;
                firstMode = toc_.entries[f].blockMode;
                discFrom = f;
            } else {
                firstMode = count != 0 ? block->tracks[0].BlockMode() : 1;
            }
            const uint8_t firstClass = ClassOf(firstMode);
            const uint8_t decided2 = firstClass == 1 ? 2 : conf_.discState == 4 ? 4 : 3;
            int format = -1;
            if (firstClass == 0) {
                format = 0;
            } else {
                if (sessionOnDisc) {
                    for (uint32_t n = firstClass == 1 ? discFrom + 1 : discFrom; n <= last && format < 0; ++n) {
                        const uint32_t mode = toc_.entries[n].blockMode;
                        if (DecidesMode2(mode))
                            format = decided2;
                        else if (DecidesMode1(mode))
                            format = 1;
                        else if (firstClass == 2 && ClassOf(mode) == 1)
                            break;
                    }
                }
                if (format < 0) {
                    format = 1;
                    for (uint32_t i = 0; i < count; ++i) {
                        const uint32_t mode = block->tracks[i].BlockMode();
                        if (DecidesMode2(mode)) {
                            format = decided2;
                            break;
                        }
                        if (DecidesMode1(mode) || (firstClass == 2 && ClassOf(mode) == 1))
                            break;
                    }
                }
            }
            block->format = static_cast<uint8_t>(format);
        }
    }
    // 9. Start addresses.
    const int64_t from = nextWritable_ != kNoAddress ? static_cast<int32_t>(nextWritable_) : 0;
    int64_t address = from;
    int64_t firstStart = from;
    for (uint32_t i = 0; i < count; ++i) {
        SessionTrack& track = block->tracks[i];
        if (continuation) {
            track.start = toc_.entries[block->firstTrack].start;
            firstStart = int64_t{track.start} - tracks_[block->firstTrack].pause - tracks_[block->firstTrack].preGap;
            address = int64_t{track.start} + track.length + track.postGap + PostGapCount(track);
            continue;
        }
        address += int64_t{track.pause} + track.preGap;
        if (address < 0 || address > 0xFFFFFFFFll)
            return DEV_DOES_NOT_FIT;
        track.start = static_cast<uint32_t>(address);
        address += int64_t{track.length} + track.postGap + PostGapCount(track);
    }
    if (address > 0xFFFFFFFFll)
        return DEV_DOES_NOT_FIT;
    block->sessionLength = Clamp32(address - firstStart);
    // 10. Free blocks, closing and the next session.
    block->freeBlocks = conf_.freeBlocks;
    if (block->closing == SESSION_CLOSE_SESSION && uint64_t{block->sessionLength} + 7202 >= block->freeBlocks)
        block->closing = SESSION_CLOSE_DISC;
    if (block->closing == SESSION_CLOSE_SESSION)
        block->nextSession = Clamp32(address + block->leadOut + 4500);
    else
        block->nextSession = 0xFFFFFFFFu;
    return DEV_OK;
}

// ---- the next session's block ----------------------------------------------------------------

DevStatus VirtDev::ResetNextSession(const VirtTrackRequest* request) {
    memset(&next_, 0, sizeof next_);
    sessionSet_ = false;
    next_.format = kSessionFormatAuto;
    next_.closing = SESSION_LEAVE_OPEN;
    next_.trackCount = 1;
    next_.nextSession = 0xFFFFFFFFu;
    const DriveMediumType medium = conf_.mediumType;
    const uint8_t last = conf_.lastTrack;
    SessionTrack& track = next_.tracks[0];
    if (request != nullptr) {
        next_.firstTrack = request->track != 0 ? request->track : static_cast<uint8_t>(last + 1);
        track.SetBlockMode(request->blockMode);
        track.length = request->length;
        track.preGap = request->preGap;
        track.trackNumber = next_.firstTrack;
        const uint8_t number = next_.firstTrack;
        if (request->track != 0 && number <= last && number >= conf_.firstTrack &&
            (toc_.entries[number].state == TRACK_PACKET_FORMATTED || toc_.entries[number].state == TRACK_INVISIBLE)) {
            track.modeWord |= TRACK_RESERVED_OPEN;
            if (!appendable_)
                next_.closing = SESSION_CLOSE_DISC;
        }
        bool dropped = false;
        const DevStatus status = LayoutSession(&next_, &dropped);
        if (status != 0) {
            memset(&next_, 0, sizeof next_);
            sessionValid_ = false;
            return status;
        }
        sessionValid_ = true;
        return DEV_OK;
    }
    if (last != 0 && toc_.entries[last].state == TRACK_INVISIBLE) {
        next_.firstTrack = last;
        next_.closing = SESSION_CLOSE_SESSION;
        track.SetBlockMode(toc_.entries[last].blockMode);
        track.modeWord |= TRACK_RESERVED_OPEN;
        track.length = tracks_[last].length;
        track.trackNumber = last;
    } else {
        next_.firstTrack = static_cast<uint8_t>(last + 1);
        uint32_t mode;
        uint32_t lastData = 0;
        for (uint32_t n = last; n >= 1 && n >= conf_.firstTrack && lastData == 0; --n) {
            if (ClassOf(toc_.entries[n].blockMode) == 1 || ClassOf(toc_.entries[n].blockMode) == 2)
                lastData = n;
        }
        if (lastData != 0 && ClassOf(toc_.entries[lastData].blockMode) == 2)
            mode = 6;
        else if (IsCdMedium(medium))
            mode = 1;
        else
            mode = ModeOfBlockSize(conf_.blockSize);
        track.SetBlockMode(static_cast<uint8_t>(mode));
        track.trackNumber = next_.firstTrack;
    }
    bool dropped = false;
    if (next_.firstTrack != 0 && next_.firstTrack < 100 && Appendable())
        LayoutSession(&next_, &dropped);
    sessionValid_ = false;
    return DEV_OK;
}

// ---- the incremental record --------------------------------------------------------------------

void VirtDev::BuildIncParams() {
    const DriveMediumType medium = conf_.mediumType;
    memset(&incParams_, 0, sizeof incParams_);
    incParams_.length = sizeof incParams_;
    const uint8_t number = incTrack_;
    incParams_.track = number;
    const bool inTable = number != kNoTrackIndex && number >= conf_.firstTrack && number <= conf_.lastTrack &&
                         conf_.lastTrack != 0 && number < kImageTrackNumbers;
    const SessionTrack* sessionTrack =
        sessionTrack_ != kNoTrackIndex && sessionTrack_ < next_.trackCount ? &next_.tracks[sessionTrack_] : nullptr;
    if (inTable) {
        const DevTrackEntry& entry = toc_.entries[number];
        const VirtTrack& record = tracks_[number];
        incParams_.blockMode = entry.blockMode;
        incParams_.trackLength = record.length;
        incParams_.packetSize = record.packetSize;
        incParams_.trackStart = entry.start;
        const bool complete = record.writtenEnd == kWrittenComplete;
        const uint32_t written = complete ? record.length : record.writtenEnd;
        if (incDataWritten != 0 && writeTrack_ == number)
            incParams_.nextWritable = entry.start + writeBlock_;
        else if (complete && !Erasable() && appendOnly_)
            incParams_.nextWritable = kNoAddress;
        else if (complete || written >= record.length)
            incParams_.nextWritable = Erasable() || !appendOnly_ ? entry.start : kNoAddress;
        else
            incParams_.nextWritable = entry.start + written;
        incParams_.freeBlocks = complete ? 0 : record.length - written;
    } else if (sessionTrack != nullptr) {
        incParams_.blockMode = sessionTrack->BlockMode();
        incParams_.trackLength = sessionTrack->length + sessionTrack->postGap;
        incParams_.packetSize = (sessionTrack->modeWord & TRACK_RESERVED_OPEN) != 0 ? 0xFFFFFFFFu : 0;
        incParams_.trackStart = sessionTrack->start;
        incParams_.nextWritable = sessionTrack->start;
        incParams_.freeBlocks = conf_.freeBlocks;
    }
    if (incParams_.blockMode == 3 || incParams_.blockMode == 6)
        incParams_.blockMode = 2;
    incParams_.blockSize = BlockModeOf(incParams_.blockMode).size;
    if (IsCdMedium(medium)) {
        incParams_.packetGranularity = 1;
        incParams_.startOffset = 150;
    } else if (MediumIn(medium, {10, 11, 12, 13, 15, 18, 19, 20, 21})) {
        incParams_.packetGranularity = 16;
    } else if (medium == 14 || medium == 17) {
        incParams_.packetGranularity = 16;
        incParams_.startOffset = 16;
    } else if (medium == 32 || medium == 33) {
        incParams_.packetGranularity = conf_.blockSize != 0 ? 0x10000 / conf_.blockSize : 1;
    } else if (medium >= 40 && medium <= 43) {
        incParams_.packetGranularity = 32;
    } else {
        incParams_.packetGranularity = 1;
    }
    if (packetAdopted_ && incParams_.packetSize != 0 && incParams_.packetSize != 0xFFFFFFFFu)
        incParams_.packetGranularity = incParams_.packetSize;
    incParams_.linkBlocks = linkGap_;
    incParams_.writeParams = writeParams_;
}

// ---- content recognition -----------------------------------------------------------------------

void VirtDev::DetectContent() {
    conf_.volumeSelect[0] = conf_.volumeSelect[1] = 0;
    conf_.volumeSelectWord = 0;
    conf_.contentBits = 0;
    conf_.mediumBits &= ~uint8_t{8};
    const DriveMediumType medium = conf_.mediumType;
    const uint8_t first = conf_.firstTrack;
    if (first != 0 && conf_.lastTrack != 0 && first < kImageTrackNumbers) {
        const DevTrackEntry& entry = toc_.entries[first];
        const VirtTrack& record = tracks_[first];
        const BlockModeInfo mode = BlockModeOf(entry.blockMode);
        const uint32_t size = mode.size;
        // The logical sectors of 2,048 bytes sit at an offset inside larger blocks.
        uint32_t payload = 0;
        if (size == 2336 || size == 2332)
            payload = 8;
        else if (size == 2352 || size == 2448)
            payload = mode.modeClass == 2 ? 24 : 16;
        const uint32_t logical = size > 2048 ? 2048 : size;
        const uint32_t d = size != 0 ? (32768 + logical - 1) / logical : 0;
        uint32_t p = size != 0 ? (2048 + logical - 1) / logical : 1;
        if (p == 0)
            p = 1;
        const bool written = entry.state != 0 && entry.state != 0xFF;
        const uint64_t end = record.writtenEnd == kWrittenComplete ? record.length : record.writtenEnd;
        uint8_t block[4 * 2448];
        uint8_t sector[2048];
        bool udf = false;
        if (size != 0 && written && uint64_t{d} + p <= end && p * size <= sizeof block) {
            bool stop = false;
            for (uint32_t at = d; at <= 255 && !stop; at += p) {
                uint32_t done = 0;
                if (ReadBlocks(entry.start + at, p, block, &done) != 0)
                    break;
                if (payload != 0)
                    memcpy(sector, block + payload, 2048);
                else
                    memcpy(sector, block, 2048);
                const uint8_t type = sector[0];
                if (memcmp(sector + 1, "CD001", 5) == 0) {
                    if (type == 1) {
                        conf_.contentBits |= 2;
                        if (memcmp(sector + 446, "MTR ", 4) == 0) {
                            conf_.discState = 5;
                        } else if (memcmp(sector + 1024, "CD-XA001", 8) == 0) {
                            conf_.discState = memcmp(sector + 8, "CD-RTOS CD-BRIDGE", 17) == 0 ? 3 : 6;
                        } else if (medium == 0 && conf_.firstSession == 2 && conf_.firstTrack == conf_.lastTrack) {
                            uint32_t word = 0;
                            memcpy(&word, sector + 80, sizeof word);
                            if (memcmp(sector + 40, "AUDIO           ", 16) == 0 && word == 409600)
                                conf_.mediumBits |= 8;
                        }
                    } else if (type == 2) {
                        if (sector[88] == 0x25 && sector[89] == 0x2F &&
                            (sector[90] == 0x40 || sector[90] == 0x43 || sector[90] == 0x45)) {
                            conf_.contentBits |= 4;
                            if (conf_.discState == 6)
                                conf_.discState = 3;
                        }
                    } else if (type == 255) {
                        stop = true;
                    }
                } else if (memcmp(sector + 1, "CD-I ", 5) == 0) {
                    conf_.contentBits |= 2;
                    conf_.discState = 4;
                } else if (memcmp(sector + 9, "CDROM", 5) == 0 && [&]() {
                               uint32_t own = 0;
                               memcpy(&own, sector, sizeof own);
                               return own == entry.start + at;
                           }()) {
                    if (sector[8] == 1)
                        conf_.contentBits |= 1;
                    else if (sector[8] == 255)
                        stop = true;
                } else {
                    if (memcmp(sector + 1, "BEA01", 5) == 0)
                        udf = true;
                    stop = true;
                }
            }
        }
        if (udf)
            conf_.contentBits |= 8;
        if (!udf && size != 0) {
            uint32_t done = 0;
            DevStatus status = ReadBlocks(256, 1, block, &done);
            const uint32_t key = (status >> 8) & 0xFF;
            if (status != 0 && (key == 8 || key == 5))
                status = ReadBlocks(512, 1, block, &done);
            if (status == 0) {
                const uint8_t* tag = block + payload;
                const uint16_t identifier = static_cast<uint16_t>(tag[0] | (tag[1] << 8));
                uint8_t sum = 0;
                for (int i = 0; i < 16; ++i) {
                    if (i != 4)
                        sum = static_cast<uint8_t>(sum + tag[i]);
                }
                if ((identifier == 2 || identifier == 0xFF02) && sum == tag[4])
                    conf_.contentBits |= 8;
            }
        }
    }
    if (conf_.contentBits == 0 && MediumIn(medium, {30, 31, 32, 33, 34, 35, 36, 37, 42, 43}))
        conf_.contentBits = 0x8000;
}
