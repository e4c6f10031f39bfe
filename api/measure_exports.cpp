// Opening a drive for reading, and the two measurements of how well its disc
// reads: the error-rate scan (the drive's error counters, stretch by stretch)
// and the quality scan (the copy library's verification, run by run).
#include <cstring>

#include "api/dev_frame.h"
#include "base/api_names.h"
#include "base/report.h"
#include "device/copy_verify.h"
#include "platform/msglib.h"
#include "qnapi32.h"

namespace {

// The parameter block of a reading session: words 0, 2, 4 and 7 the first read
// flag, words 5 and 6 one.
void ReadSessionBlock(const MxDevHandle& record, uint32_t* block) {
    memset(block, 0, sizeof(uint32_t) * kCopyParamWords);
    block[0] = block[2] = block[4] = block[7] = record.readOptions.firstFlag;
    block[5] = block[6] = 1;
}

// The disc as the copy library describes it, with the drive opened for it.
[[nodiscard]] ResultCode OpenedDisc(void* task, DevBase* device, DevCopyDiscInfo* info) {
    // Opens without a parameter block, unlike MxDevBeginReadTracks. When opening fails, info is
    // left untouched, so callers must not read it after a nonzero result.
    ResultCode rc = MapCopyError(device->CopyOpen(task, nullptr));
    if (rc != kSuccess)
        return rc;
    memset(info, 0, sizeof *info);
    return MapCopyError(device->CopyGetDiscInfo(task, info));
}

// One track as a half-open range of blocks: start belongs to it, end does not.
struct TrackSpan {
    uint32_t number;
    uint32_t session;
    uint32_t start;
    uint32_t end;   // behind the last block
};

// The tracks of the disc from the copy library: 0 or the mapped failure.
[[nodiscard]] ResultCode ReadTrackSpans(void* task, DevBase* device, const DevCopyDiscInfo& disc, TrackSpan* spans,
                                        uint32_t* count) {
    *count = 0;
    // The bound of 100 keeps the count within the callers' arrays of 100 spans, whatever last
    // track the disc reports.
    for (uint32_t n = disc.firstTrack; n <= disc.lastTrack && n < 100; ++n) {
        DevCopyTrackInfo track = {};
        DevCopyPacketInfo packet = {};
        ResultCode rc = MapCopyError(device->CopyGetTrackInfo(task, n, &track));
        if (rc == kSuccess)
            rc = MapCopyError(device->CopyGetPacketInfo(task, n, &packet));
        if (rc != kSuccess)
            return rc;
        // A track that starts at 1,000 with 500 blocks gets the end 1,500, which equals the start
        // of a track directly behind it; the joining in Walk depends on that.
        spans[(*count)++] = {n, track.session, track.start, track.start + track.blocks};
    }
    return kSuccess;
}

// ---- the error-rate scan ---------------------------------------------------------------------

struct ScanSetting {
    // How many blocks one measurement covers at most.
    uint32_t stretch;
    // One limit for each of the two counters; a stretch is counted when its value is above it.
    uint32_t limits[2];
    // Added to the block address in requests to the drive, but not in reports to the caller.
    uint32_t offset;
};

// False means that there is no address offset for this medium; the export turns that into
// kWrongMedium.
bool ScanSettingOf(DriveMediumType medium, ScanSetting* setting) {
    if (!ErrorScanAddressOffset(medium, &setting->offset))
        return false;
    // Medium codes up to 2 are measured in stretches of 75 blocks, the others in stretches of 128.
    // A second limit of 0 means that any nonzero value of that counter is above it.
    if (medium <= 2) {
        setting->stretch = 75;
        setting->limits[0] = 220;
        setting->limits[1] = 0;
    } else {
        setting->stretch = 128;
        setting->limits[0] = 280;
        setting->limits[1] = 32;
    }
    return true;
}

// Keeps one running report for the whole scan. Walk splits the disc into spans, WalkSpan into
// stretches, and each gap or measured stretch ends in one call of the callback. The first nonzero
// code, from the drive or from a cancelling callback, is passed straight up and ends the scan.
class ErrorRateWalk {
public:
    ErrorRateWalk(void* task, DevBase* device, MXERRORRATECBFUNC callback, const ScanSetting& setting)
        : task_(task), device_(device), callback_(callback), setting_(setting) {
        // The statistics start at zero and are carried from stretch to stretch, so the limits need
        // setting only once.
        memset(&report_, 0, sizeof report_);
        for (int i = 0; i < 2; ++i)
            report_.Counters[i].Limit = setting.limits[i];
    }

    // Walks the spans (joining a following track of the same session that
    // begins where the last ends), then reports what lies behind them up to
    // `end` as a gap.
    [[nodiscard]] ResultCode Walk(const TrackSpan* spans, uint32_t count, uint32_t end) {
        for (uint32_t i = 0; i < count;) {
            uint32_t stop = spans[i].end;
            uint32_t j = i + 1;
            // Joined tracks are measured as one range, so a stretch may cross a track border:
            // tracks 0 to 1,000 and 1,000 to 1,500 become 0 to 1,500, and with stretches of 75 the
            // one at 975 runs to 1,050.
            while (j < count && spans[j].session == spans[i].session && spans[j].start == stop)
                stop = spans[j++].end;
            const ResultCode rc = WalkSpan(spans[i].start, stop);
            if (rc != kSuccess)
                return rc;
            // Continues behind the last track that was joined, so none is measured twice.
            i = j;
        }
        if (end > position_)
            return ReportGap(end - position_);
        return kSuccess;
    }

private:
    [[nodiscard]] ResultCode WalkSpan(uint32_t start, uint32_t end) {
        // Blocks between the last report and this span are reported as a gap before the first
        // measurement, which keeps the reports in disc order.
        if (start > position_) {
            const ResultCode rc = ReportGap(start - position_);
            if (rc != kSuccess)
                return rc;
        }
        for (uint32_t at = start; at < end;) {
            // The last stretch takes what is left: 160 blocks in stretches of 75 give 75, 75 and
            // 10. Subtracting first avoids the overflow that at + stretch could have.
            const uint32_t length = end - at < setting_.stretch ? end - at : setting_.stretch;
            const ResultCode rc = Measure(at, length);
            if (rc != kSuccess)
                return rc;
            at += length;
        }
        if (end > position_)
            position_ = end;
        return kSuccess;
    }

    // Changes just the place and the gap mark. The counters and the number of stretches keep their
    // values from the last measurement, so a gap does not affect the statistics.
    [[nodiscard]] ResultCode ReportGap(uint32_t length) {
        report_.Start = position_;
        report_.Length = length;
        report_.Gap = 1;
        position_ += length;
        return Call();
    }

    // The range is sent to the drive first and the counters are fetched with a second call, so the
    // two must stay in this order. A failure of either leaves the statistics unchanged and makes
    // no report.
    [[nodiscard]] ResultCode Measure(uint32_t start, uint32_t length) {
        DevErrorRateRequest request = {start + setting_.offset, length, setting_.stretch, 0};
        DevStatus status = 0;
        if (!device_->SetDmdi(task_, DMDI_ERROR_RATE, &request, sizeof request, 0, 0, &status))
            return Failed(status);
        DevErrorRateAnswer answer = {};
        if (!device_->GetDmdi(task_, DMDI_ERROR_RATE, &answer, sizeof answer, 0, 0, &status))
            return Failed(status);
        // Counted only after both device calls have worked, and before the averages, which divide
        // by it.
        ++measured_;
        report_.Stretches = measured_;
        report_.Start = start;
        report_.Length = length;
        report_.Gap = 0;
        for (int i = 0; i < 2; ++i) {
            mxErrorCounter& counter = report_.Counters[i];
            const uint32_t value = answer.counters[i];
            counter.Value = value;
            // A value equal to the limit does not count: with a limit of 280, 280 passes and 281
            // is counted.
            if (value > counter.Limit)
                ++counter.AboveLimit;
            // The first stretch always sets the minimum; compared with the initial zero, no value
            // could ever be lower.
            if (measured_ == 1 || value < counter.Minimum)
                counter.Minimum = value;
            if (value > counter.Maximum)
                counter.Maximum = value;
            sums_[i] += value;
            // The average is per stretch, whatever its length, and drops the fraction: values of 3
            // and 4 give 3.
            counter.Average = static_cast<uint32_t>(sums_[i] / measured_);
        }
        if (start + length > position_)
            position_ = start + length;
        return Call();
    }

    // The export gives kNotAllowed when no reading session is open, so the same code coming from
    // the drive is turned into kDriveError to keep the two apart.
    [[nodiscard]] static ResultCode Failed(DevStatus status) {
        const ResultCode rc = DevMapped(status);
        return rc == kNotAllowed ? kDriveError : rc;
    }

    [[nodiscard]] ResultCode Call() {
        // The callback gets a copy, so nothing it writes there can disturb the running statistics.
        mxErrorRateStatus copy = report_;
        return callback_(&copy) != 0 ? kCancelled : kSuccess;
    }

    void* task_;
    DevBase* device_;
    MXERRORRATECBFUNC callback_;
    ScanSetting setting_;
    mxErrorRateStatus report_;
    // The first block not yet covered by a report. Starting at 0 makes blocks before the first
    // track appear as a gap.
    uint32_t position_ = 0;
    uint32_t measured_ = 0;
    // Kept in 64 bits because they add up over the whole disc; the average is worked out from them
    // anew each time.
    uint64_t sums_[2] = {0, 0};
};

// ---- the quality scan -------------------------------------------------------------------------

// The step routine's state, reached through the call-back record's context.
struct QualityScan {
    MXQUALITYCBFUNC callback;
    uint32_t track = 0;
    uint32_t runStart = 0;
    uint32_t runLength = 0;
    // Once set it stays set, and the export then returns kCancelled whatever the verification
    // itself returned.
    bool cancelled = false;

    // False tells the caller to stop; a nonzero answer from the callback is what sets that off.
    bool Report(uint32_t state, uint32_t number, uint32_t start, uint32_t length) {
        const mxQualityStatus status = {state, number, start, length};
        if (callback(&status) != 0)
            cancelled = true;
        return !cancelled;
    }
    // The good run gathered so far, if any.
    bool Flush() {
        if (runLength == 0)
            return true;
        const uint32_t length = runLength;
        // Emptied before the report, so the same run cannot be reported again by a later flush.
        runLength = 0;
        return Report(MXQUALITY_GOOD, track, runStart, length);
    }
};

// Called for each block record of the verification. Good blocks are gathered into one run, which
// is reported when the track changes, a bad block comes or the addresses stop following each
// other; bad blocks are reported at once. A cancelling callback is passed on as
// COPY_VERIFY_CANCELLED.
uint32_t QualityScanStep(CopyVerifyBlock* block, uint32_t* /*endMark*/) {
    auto* scan = static_cast<QualityScan*>(block->context);
    // The run is flushed before the track number changes, because Flush reports it under the
    // number stored in scan.
    if (block->track != scan->track) {
        if (!scan->Flush())
            return COPY_VERIFY_CANCELLED;
        scan->track = block->track;
    }
    if (block->status != 0) {
        // The good run goes out before the bad block behind it, so the callback sees them in the
        // order they were read.
        if (!scan->Flush())
            return COPY_VERIFY_CANCELLED;
        // Two statuses have states of their own; any other nonzero status counts as a read error.
        const uint32_t state = block->status == 8 ? MXQUALITY_NO_DEVICE
                               : block->status == COPY_BLOCK_UNREADABLE ? MXQUALITY_UNREADABLE
                                                                       : MXQUALITY_READ_ERROR;
        return scan->Report(state, block->track, block->address, block->sectors) ? COPY_VERIFY_GO_ON
                                                                                : COPY_VERIFY_CANCELLED;
    }
    // Good blocks that follow the run lengthen it.
    if (scan->runLength != 0 && scan->runStart + scan->runLength != block->address && !scan->Flush())
        return COPY_VERIFY_CANCELLED;
    // Zero here means that no run is open, either at the start or after a flush. Blocks of 16
    // sectors at 100 and 116 form one run of 32 from 100; a block at 140 then flushes it and
    // starts a new run.
    if (scan->runLength == 0)
        scan->runStart = block->address;
    scan->runLength += block->sectors;
    return COPY_VERIFY_GO_ON;
}

}  // namespace

extern "C" {

MXEXPORT MXBOOL MXAPI MxDevBeginReadTracks(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev,
                                           const mxReadOptions* pOptions) {
    return OnDevHandle(hWnd, pStatus, hDev, GetApiName(API_MxDevBeginReadTracks), [&](void* task, MxDevHandle* record) {
        DevBase* device = record->device();
        // Without options the session uses those already stored in the handle record.
        if (pOptions != nullptr) {
            const ResultCode rc = DevCheckRecord(pOptions, false, sizeof *pOptions, "mxReadOptions::StructLength");
            if (rc != kSuccess)
                return rc;
            // Must be compared before the memcpy below overwrites the stored flag.
            const bool changed = pOptions->FirstFlag != record->readOptions.firstFlag;
            // The new options stay stored even if the closing or opening that follows fails.
            memcpy(&record->readOptions, pOptions, sizeof record->readOptions);
            // A session opened with the other flag is closed first.
            if (changed) {
                const ResultCode closed = MapCopyError(device->CopyClose(task));
                if (closed != kSuccess)
                    return closed;
            }
        }
        uint32_t block[kCopyParamWords];
        // Built after the options have been stored, so that the block carries the new flag.
        ReadSessionBlock(*record, block);
        const ResultCode rc = MapCopyError(device->CopyOpen(task, block));
        if (rc == kSuccess)
            ++record->readNesting;
        return rc;
    });
}

MXEXPORT MXBOOL MXAPI MxDevEndReadTracks(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev) {
    return OnDevHandle(hWnd, pStatus, hDev, GetApiName(API_MxDevEndReadTracks), [&](void* task, MxDevHandle* record) {
        // The close goes to the device even when no session is counted, and its result is
        // returned.
        const ResultCode rc = MapCopyError(record->device()->CopyClose(task));
        // The test for zero keeps an extra call from wrapping the count, which the two scans use
        // to tell whether a session is open.
        if (rc == kSuccess && record->readNesting > 0)
            --record->readNesting;
        return rc;
    });
}

MXEXPORT MXBOOL MXAPI MxDevReadDetermineErrorRate(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev,
                                                  MXERRORRATECBFUNC Func, const mxErrorRateParam* pParam) {
    return OnDevHandle(hWnd, pStatus, hDev, GetApiName(API_MxDevReadDetermineErrorRate),
                       [&](void* task, MxDevHandle* record) {
        if (ResIsBadCodePtr(reinterpret_cast<const void*>(Func)) != 0)
            return ResultCode{kBadPointer};
        ResultCode rc = DevCheckRecord(pParam, false, sizeof *pParam, "mxErrorRateParam::StructLength");
        if (rc != kSuccess)
            return rc;
        // Mode 0 is the one accepted value.
        if (pParam->Mode != 0)
            return DevBadValue("mxErrorRateParam::Mode");
        DevBase* device = record->device();
        DevStatus status = 0;
        const DriveConfig* config = DevRefresh(device, task, &status);
        if (config == nullptr)
            return DevMapped(status);
        // The end of the disc from the refreshed configuration; Walk reports what lies between the
        // last track and this address as a gap.
        const uint32_t end = config->endAddress;
        // Both scans need a session from MxDevBeginReadTracks that has not been ended.
        if (record->readNesting == 0)
            return ResultCode{kNotAllowed};
        DevCopyDiscInfo disc;
        rc = OpenedDisc(task, device, &disc);
        if (rc != kSuccess)
            return rc;
        // A last track of 0 means there is nothing to measure.
        if (disc.lastTrack == 0)
            return ResultCode{kBlankMedium};
        ScanSetting setting;
        if (!ScanSettingOf(disc.medium, &setting))
            return ResultCode{kWrongMedium};
        TrackSpan spans[100];
        uint32_t count = 0;
        rc = ReadTrackSpans(task, device, disc, spans, &count);
        if (rc != kSuccess)
            return rc;
        // Made anew for each call, so the statistics of one scan do not run into the next.
        ErrorRateWalk walk(task, device, Func, setting);
        return walk.Walk(spans, count, end);
    });
}

MXEXPORT MXBOOL MXAPI MxDevReadCheckQuality(MXHWND hWnd, uint32_t* pStatus, MXDEVHANDLE hDev, MXQUALITYCBFUNC Func,
                                            const mxQualityParam* pParam) {
    return OnDevHandle(hWnd, pStatus, hDev, GetApiName(API_MxDevReadCheckQuality), [&](void* task, MxDevHandle* record) {
        if (ResIsBadCodePtr(reinterpret_cast<const void*>(Func)) != 0)
            return ResultCode{kBadPointer};
        ResultCode rc = DevCheckRecord(pParam, false, sizeof *pParam, "mxQualityParam::StructLength");
        if (rc != kSuccess)
            return rc;
        if (record->readNesting == 0)
            return ResultCode{kNotAllowed};
        DevBase* device = record->device();
        DevCopyDiscInfo disc;
        rc = OpenedDisc(task, device, &disc);
        if (rc != kSuccess)
            return rc;
        TrackSpan spans[100];
        uint32_t count = 0;
        rc = ReadTrackSpans(task, device, disc, spans, &count);
        if (rc != kSuccess)
            return rc;
        uint8_t block[kCopyParamsSize];
        device->InitCopyParams(block);
        CopyVerifyParams params;
        // The defaults are written into a raw byte block and then copied into the typed record, so
        // CopyVerifyParams must not be larger than kCopyParamsSize. The words below have to be set
        // after this copy, or it would overwrite them.
        memcpy(&params, block, sizeof params);
        params.words[0] = 1;   // every track
        params.words[COPY_VERIFY_SCAN] = 1;
        params.words[COPY_VERIFY_SCAN_WORD_1] = pParam->Param1;
        params.words[COPY_VERIFY_SCAN_WORD_2] = pParam->Param2;
        // Lives on this stack frame and is reached through callback.context, so it is valid only
        // while this call runs.
        QualityScan scan{Func};
        CopyVerifyBlock callback;
        // Clears the members that are not set below before the verification sees the record.
        memset(&callback, 0, sizeof callback);
        callback.length = sizeof callback;
        callback.context = &scan;
        callback.function = QualityScanStep;
        rc = MapCopyError(device->VerifyTracks(task, &params, &callback));
        // Tested before rc, so a scan the callback stopped gives kCancelled and not whatever the
        // verification made of it.
        if (scan.cancelled)
            return ResultCode{kCancelled};
        // No further block comes to push out the last good run, so it is reported here. After a
        // failed verification the gathered run is not reported.
        if (rc == kSuccess && !scan.Flush())
            return ResultCode{kCancelled};
        return rc;
    });
}

}  // extern "C"
