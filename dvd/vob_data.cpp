/*
 * Keeps the array of VOBU records of an analysed stream and derives cells, lengths and times from
 * it. Records are appended one by one and get their first packs and start times from the caller;
 * DefineVobCells then groups consecutive records into cells and hands over to UpdateVobTimes for
 * the values that depend on neighbours. The split reads firstStartTime and the end times before
 * they are recomputed, so these must already be set, as must sizePacks.
 */
#include "dvd/vob_data.h"

#include <cstring>

#include "base/object_memory.h"
#include "base/report.h"
#include "dvd/dvd_time.h"

VobData::~VobData() {
    Clear();
}

// Cells hold indexes into the VOBU array, so their count drops to zero together with it. The null
// pointer and zero capacity allow a second call and let AppendVobu start afresh.
void VobData::Clear() {
    if (vobus != nullptr)
        FreeMem(vobus);
    vobus = nullptr;
    vobuCount = 0;
    vobuCapacity = 0;
    cellCount = 0;
}

// Growing moves the records to a new block, so a pointer from an earlier call may dangle after
// this one. A failed allocation leaves the old array and its count as they were.
ResultCode VobData::AppendVobu(VobuRecord** record) {
    if (vobuCount >= kMaxVobus) {
        ReportErrorText("Number of VOBUs in video object exceeds 65535", 0);
        return kBadProjectFile;
    }
    // The cap stops the last doubling at the limit: 32768 is more than 65535 / 2, so the next
    // capacity is 65535, not 65536.
    if (vobuCount == vobuCapacity) {
        // Doubling keeps a long stream's analysis linear.
        const uint32_t capacity = vobuCapacity < 128 ? 128 : (vobuCapacity > kMaxVobus / 2 ? kMaxVobus : vobuCapacity * 2);
        auto* grown = static_cast<VobuRecord*>(AllocMem(sizeof(VobuRecord) * capacity));
        if (grown == nullptr)
            return QN_OUT_OF_MEMORY();
        if (vobus != nullptr) {
            memcpy(grown, vobus, sizeof(VobuRecord) * vobuCount);
            FreeMem(vobus);
        }
        vobus = grown;
        vobuCapacity = capacity;
    }
    VobuRecord* fresh = &vobus[vobuCount++];
    memset(fresh, 0, sizeof *fresh);
    *record = fresh;
    return kSuccess;
}

void VobData::Reset() {
    Clear();
    kind = VobStreamKind::kProgram;
    sequenceKind = 0;
    videoSeen = false;
    width = height = 0;
    frameRateCode = aspectCode = 0;
    systemAudioStreams = audioCount = subPictureStreams = 0;
    memset(audio, 0, sizeof audio);
    sizePacks = firstStartTime = lastEndTime = 0;
    memset(cells, 0, sizeof cells);
    menu = {0, 0, kButtonKindOpen};
}

// With streams 0 and 2 present, logical 1 passes over number 1 and returns 2, and logical 2
// returns -1.
int PresentAudioStream(const VobData& vob, uint32_t logical) {
    uint32_t seen = 0;
    for (int i = 0; i < static_cast<int>(kMaxAudioStreams); ++i) {
        if (!vob.audio[i].present)
            continue;
        if (seen++ == logical)
            return i;
    }
    return -1;
}

ResultCode UpdateVobTimes(VobData* vob) {
    if (vob->cellCount == 0 || vob->vobuCount == 0) {
        ReportInternalError("Inconsistency detected in VideoDvdVob::UpdateTimes()");
        return kInternalError;
    }
    for (uint32_t i = 0; i < vob->vobuCount; ++i) {
        VobuRecord& unit = vob->vobus[i];
        if (i + 1 < vob->vobuCount) {
            unit.length = vob->vobus[i + 1].firstPack - unit.firstPack;
            unit.endTime = vob->vobus[i + 1].startTime;
        } else {
            // The last unit has no successor: its length runs to sizePacks and its endTime stays
            // as it was set before the call.
            unit.length = vob->sizePacks - unit.firstPack;
        }
    }
    for (uint32_t c = 0; c < vob->cellCount; ++c) {
        VobCell& cell = vob->cells[c];
        uint64_t sum = 0;
        for (uint32_t i = cell.firstVobu; i <= cell.lastVobu; ++i) {
            VobuRecord& unit = vob->vobus[i];
            unit.cell = static_cast<uint8_t>(c);
            // The sum still excludes this unit, so the first unit of a cell gets zero ticks.
            // Converting the running sum each time keeps rounding from adding up.
            unit.elapsed = FramesToDvdTime(vob->frameRateCode, TicksToFrames(vob->frameRateCode, sum));
            sum += unit.endTime - unit.startTime;
        }
        cell.startTime = vob->vobus[cell.firstVobu].startTime;
        cell.playbackTime = FramesToDvdTime(vob->frameRateCode, TicksToFrames(vob->frameRateCode, sum));
    }
    vob->firstStartTime = vob->vobus[0].startTime;
    vob->lastEndTime = vob->vobus[vob->vobuCount - 1].endTime;
    return kSuccess;
}

ResultCode DefineVobCells(VobData* vob, const uint32_t* entries, uint32_t count) {
    if (vob->vobuCount == 0) {
        ReportInternalError("Inconsistency detected in VideoDvdVob::DefineCells()");
        return kInternalError;
    }
    vob->cellCount = 1;
    vob->cells[0].firstVobu = 0;
    vob->cells[0].lastVobu = static_cast<uint16_t>(vob->vobuCount - 1);
    uint32_t position = 0;
    for (uint32_t e = 0; e < count && vob->cellCount < kMaxVobCells; ++e) {
        const uint64_t sum = uint64_t{vob->firstStartTime} + entries[e];
        const uint32_t target = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
        // An entry equal to an end time belongs to the next unit. With units ending at 100, 200
        // and 300 and a first start of 0, entry 150 stops at unit 1 and entry 200 at unit 2. The
        // position never moves back, so entries are expected in rising order.
        while (position < vob->vobuCount && vob->vobus[position].endTime <= target)
            ++position;
        if (position >= vob->vobuCount)
            break;
        VobCell& last = vob->cells[vob->cellCount - 1];
        // An entry in the unit that already opens the current cell, such as entry 0 or a
        // duplicate, would leave an empty cell and is dropped.
        if (last.firstVobu == position)
            continue;
        last.lastVobu = static_cast<uint16_t>(position - 1);
        VobCell& fresh = vob->cells[vob->cellCount++];
        fresh.firstVobu = static_cast<uint16_t>(position);
        fresh.lastVobu = static_cast<uint16_t>(vob->vobuCount - 1);
    }
    const ResultCode status = UpdateVobTimes(vob);
    if (status != kSuccess) {
        vob->cellCount = 1;
        vob->cells[0].firstVobu = 0;
        vob->cells[0].lastVobu = static_cast<uint16_t>(vob->vobuCount - 1);
        (void)UpdateVobTimes(vob);
    }
    return status;
}
