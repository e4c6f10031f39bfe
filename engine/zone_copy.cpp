// Copied tracks from image and audio files.
#include "engine/zone_copy.h"

#include <cstring>

#include "base/audio_decoder.h"
#include "base/charset.h"
#include "base/report.h"
#include "engine/volume.h"
#include "platform/message_ids.h"

namespace {

[[nodiscard]] ResultCode Internal(const char* text) {
    ReportInternalError(text);
    return kInternalError;
}

// Put in front of the data when a 2048-byte source feeds a 2336-byte sector, which has to begin
// with a subheader.
constexpr uint8_t kSubheader[8] = {0, 0, 8, 0, 0, 0, 8, 0};
constexpr uint32_t kMaxConvertedSector = 2352;

}  // namespace

// Pre-emphasis changes the zone mode of audio alone. An unknown data mode gives {0, 0}, and
// callers test for that zero instead of an error code.
TrackZoneMode ZoneModeOfTrack(uint32_t dataMode, uint32_t preEmphasis) {
    switch (dataMode) {
    case 1: return {static_cast<uint8_t>(preEmphasis != 0 ? 17 : 16), 2352};
    case 2: return {1, 2048};
    case 3: return {6, 2336};
    case 4: return {34, 2048};
    case 5: return {32, 512};
    case 6: return {33, 1024};
    case 7: return {35, 4096};
    case 8: return {36, 8192};
    default: return {0, 0};
    }
}

// The sizes listed for modes 2 and 3 are those CheckAndAdoptZoneMode can cut or pad to the track's
// sector, so a size added here needs a case there too. An unknown mode fails on both paths, since
// its own size is 0.
bool IsAcceptedSourceSectorSize(uint32_t dataMode, uint32_t sectorSize) {
    if (sectorSize == 0)
        return ZoneModeOfTrack(dataMode, 0).sectorSize != 0;
    switch (dataMode) {
    case 2:
        return sectorSize == 2048 || sectorSize == 2336 || sectorSize == 2352;
    case 3:
        return sectorSize == 2048 || sectorSize == 2056 || sectorSize == 2332 || sectorSize == 2336 ||
               sectorSize == 2352;
    default:
        return sectorSize == ZoneModeOfTrack(dataMode, 0).sectorSize;
    }
}

// ---- FsVolumeZoneCopy ------------------------------------------------------------------------

FsVolumeZoneCopy::FsVolumeZoneCopy() : FsVolumeZoneData(true) {}
FsVolumeZoneCopy::~FsVolumeZoneCopy() = default;

void FsVolumeZoneCopy::Reset() {
    memset(&param_, 0, sizeof param_);
    hasParam_ = false;
    sourcePreGap = false;
    sizePreGap = false;
}

uint32_t FsVolumeZoneCopy::SourceSectorSize() const {
    if (param_.sectorSize != 0)
        return param_.sectorSize;
    // Without a size the mode's own; a Mode 2 track's sectors then carry their subheader.
    return param_.dataMode == 3 ? 2336 : ZoneModeOfTrack(param_.dataMode, 0).sectorSize;
}

ResultCode FsVolumeZoneCopy::GetCompatibleZoneMode(uint8_t* mode, uint32_t* sectorSize) const {
    const TrackZoneMode zone = ZoneModeOfTrack(param_.dataMode, param_.preEmphasis);
    if (!hasParam_ || zone.zoneMode == 0) {
        ReportInternalError("FsVolumeZoneCopy::GetCompatibleZoneMode()");
        return kBadParameter;
    }
    *mode = zone.zoneMode;
    *sectorSize = zone.sectorSize;
    return kSuccess;
}

ResultCode FsVolumeZoneCopy::SetZoneMode(FsVolumeZone* zone) const {
    uint8_t mode = 0;
    uint32_t size = 0;
    const ResultCode result = GetCompatibleZoneMode(&mode, &size);
    if (result != kSuccess)
        return result;
    // The object's size is counted in recorded bytes, whole sectors of the track.
    return zone->ChangeMode(mode, size, size, size);
}

// The record is stored and hasParam_ set before the checks run, so a rejected record stays in the
// object. A caller has to reset on failure, as SetSource does.
ResultCode FsVolumeZoneCopy::SetTrackParam(const TrackParam* param) {
    if (param == nullptr)
        return kNotAllowed;
    memcpy(&param_, param, sizeof param_);
    hasParam_ = true;
    if (param_.dataMode < 1 || param_.dataMode > 8) {
        ReportBadRequest("Illegal data mode in track parameters");
        return kBadParameter;
    }
    if (param_.dataMode == 1 && param_.sourceKind == kSourceKindDecoded && AudioDecoder::OpenSession() == nullptr) {
        ReportBadRequest("Required audio decoder not present");
        return kNotAllowed;
    }
    if (!IsAcceptedSourceSectorSize(param_.dataMode, param_.sectorSize)) {
        ReportBadRequest("Illegal sector size (or mode) in track parameters");
        return kBadParameter;
    }
    return kSuccess;
}

// Checks the track length against the sectors the source holds, or derives it. SetTransferRange
// has to run first: it replaces a to-the-end marker in the record with a real count, and this sum
// would otherwise take 0xFFFFFFFF as a count.
ResultCode FsVolumeZoneCopy::CheckTrackLength() {
    uint64_t sectors = 0;
    if (param_.dataMode == 1) {
        const uint64_t bytes = (uint64_t{param_.frames[2]} + param_.frames[3]) * 4;
        // Audio may end inside a sector, so the count rounds up: 1000 sample frames are 4000 bytes
        // and take 2 sectors, while 588 frames are exactly 1.
        sectors = (bytes + 2351) / 2352;
    } else {
        sectors = uint64_t{param_.dataSectors} + param_.furtherSectors;
    }
    if (sectors >= kAllOfSource) {
        ReportBadRequest("Illegal track length specified in track parameters");
        return kBadParameter;
    }
    if (param_.trackLength == kAllOfSource) {
        // Trailing sectors are counted in the data but stay off the track: 300 sectors with 2
        // trailing give a length of 298. With more trailing than data the length is 0 instead of
        // wrapping.
        param_.trackLength = sectors > param_.trailing ? static_cast<uint32_t>(sectors - param_.trailing) : 0;
        return kSuccess;
    }
    // A given length may exceed the source, and the writer fills the rest with zeros, but it must
    // not cut data off: length 100 with 2 trailing accepts up to 102 sectors and refuses 103.
    if (uint64_t{param_.trackLength} + param_.trailing < sectors) {
        ReportBadRequest("Illegal track length specified in track parameters");
        return kBadParameter;
    }
    return kSuccess;
}

ResultCode FsVolumeZoneCopy::Command(void* ctx, uint32_t op) {
    switch (op) {
    case ZONE_DATA_ADOPT:
        return CheckAndAdoptZoneMode(Zone());
    case ZONE_DATA_PLACE: {
        // The adopt step runs again on each PLACE, which also refreshes the conversion settings
        // WRITE depends on. Both overrides refuse a null zone, so Zone() can be used below once it
        // succeeds.
        const ResultCode result = CheckAndAdoptZoneMode(Zone());
        if (result != kSuccess)
            return result;
        uint64_t sectors = param_.trackLength;
        if (sizePreGap)
            sectors += param_.preGap;
        ClearFlags(ZD_USER_DATA_SIZE);
        SetSize(sectors * Zone()->SectorSize());
        return kSuccess;
    }
    case ZONE_DATA_WRITE:
        return WriteTrack(ctx);
    default:
        return kInternalError;
    }
}

// ---- FsVolumeZoneImage -----------------------------------------------------------------------

FsVolumeZoneImage::FsVolumeZoneImage() = default;

FsVolumeZoneImage::~FsVolumeZoneImage() {
    if (file_.IsOpen())
        (void)file_.Close();
}

void FsVolumeZoneImage::Reset() {
    FsVolumeZoneCopy::Reset();
    if (file_.IsOpen())
        (void)file_.Close();
    transferOffset_ = 0;
    transferLength_ = 0;
    convert_ = false;
    dropBefore_ = 0;
    dropAfter_ = 0;
    addSubheader_ = false;
    pad_ = false;
}

// The file is opened here to learn its size and closed again; the write opens it anew through
// file_. The steps build on each other: the record, then the transfer range measured against the
// size, then the track length from the counts the range settled. A failure resets the object, so
// no half-set source remains.
ResultCode FsVolumeZoneImage::SetSource(void* /*ctx*/, const char* fileName, const TrackParam* param) {
    Reset();
    if (fileName == nullptr || param == nullptr)
        return kNotAllowed;
    ResultCode result = file_.SetName(fileName);
    uint64_t fileSize = 0;
    if (result == kSuccess) {
        DosFile* file = nullptr;
        const uint32_t error = OpenFileExUtf8(&file, fileName, DOS_MODE_READ, 0);
        if (error != 0) {
            ReportFileMessage(MSG_FILE_OPEN, fileName, error);
            result = MapDosError(error);
        } else {
            DosFileInfo facts = {};
            if (DosGetFileInformation(file, &facts) != 0) {
                ReportFileMessage(MSG_FILE_READ, fileName, 0);
                result = kFileTooShort;
            } else if ((facts.attributes & DOS_ATTR_DIRECTORY) != 0) {
                result = kFileNotFound;
            }
            fileSize = facts.size;
            DosCloseFile(file);
        }
    }
    if (result == kSuccess)
        result = SetTrackParam(param);
    if (result == kSuccess)
        result = SetTransferRange(fileSize);
    if (result == kSuccess)
        result = CheckTrackLength();
    if (result != kSuccess) {
        Reset();
        return result;
    }
    (void)file_.SetName(fileName);   // Reset forgot it
    return kSuccess;
}

// Turns the record's start and count into a byte range of the file, counting audio in 4-byte
// sample frames and other data in source sectors. With 2048-byte sectors, an included pre-gap of
// 150, 450 data sectors, first sector 0 and data offset 0, the start is 150 and the count 300, so
// the transfer begins at byte 307200 and is 614400 bytes long.
ResultCode FsVolumeZoneImage::SetTransferRange(uint64_t fileSize) {
    const bool audio = param_.dataMode == 1;
    const bool decoded = param_.sourceKind == kSourceKindDecoded;
    const uint64_t unit = audio ? 4 : SourceSectorSize();
    uint64_t count = audio ? param_.frames[2] : param_.dataSectors;
    const bool toEnd = count == kAllOfSource;
    uint64_t start = 0;
    if (param_.preGapIncluded != 0) {
        const uint64_t preGap = audio ? uint64_t{param_.preGap} * 2352 / 4 : param_.preGap;
        // A to-the-end count is still the marker here, so nothing is subtracted; it is later taken
        // from the bytes behind the offset, which leaves the pre-gap out already.
        if (!toEnd) {
            if (count < preGap) {
                ReportBadRequest("Illegal transfer length specified in track parameters");
                return kBadParameter;
            }
            count -= preGap;
        }
        start = preGap;
    }
    start += audio ? param_.frames[1] : param_.firstSector;
    // For decoded audio the start counts decoded sample frames, which give no byte position in the
    // compressed file, so such a source has to be used from its beginning. Other nonzero source
    // kinds are held to the same rule.
    if (param_.sourceKind != 0 && start != 0) {
        ReportBadRequest("Illegal transfer offset specified in track parameters");
        return kBadParameter;
    }
    const uint64_t offset = start * unit + param_.dataOffset;
    if (!decoded && offset >= fileSize) {
        ReportBadRequest("Illegal transfer offset specified in track parameters");
        return kBadParameter;
    }
    uint64_t available = 0;
    if (decoded)
        available = param_.frames[2] == kAllOfSource ? 0 : uint64_t{param_.frames[2]} * 4;
    else
        available = fileSize - offset;
    // Rounds down, so a partial unit at the end of the file is left out: 10000 bytes behind the
    // offset are 4 sectors of 2048, and 1808 bytes stay unread.
    const uint64_t availableCount = available / unit;
    if (toEnd) {
        count = availableCount;
    } else if (availableCount < count) {
        ReportBadRequest("Illegal transfer length specified in track parameters");
        return kBadParameter;
    }
    if (count >= kAllOfSource) {
        ReportBadRequest("Illegal transfer length specified in track parameters");
        return kBadParameter;
    }
    // CheckTrackLength reads the resolved count from the record, with the pre-gap taken off and
    // the marker replaced.
    if (audio)
        param_.frames[2] = static_cast<uint32_t>(count);
    else
        param_.dataSectors = static_cast<uint32_t>(count);
    // The range starts behind an included pre-gap; the send methods step back over it when
    // sourcePreGap is set.
    transferOffset_ = offset;
    transferLength_ = count * unit;
    return kSuccess;
}

// Works out how a source sector becomes a track sector and keeps the answer in the drop,
// subheader, pad and convert fields. They are cleared first, so repeated calls do not add up.
ResultCode FsVolumeZoneImage::CheckAndAdoptZoneMode(FsVolumeZone* zone) {
    uint8_t mode = 0;
    uint32_t size = 0;
    ResultCode result = GetCompatibleZoneMode(&mode, &size);
    if (result != kSuccess)
        return result;
    if (zone == nullptr || zone->Mode() != mode || zone->SectorSize() != size) {
        ReportBadRequest("Incompatible mode in FsVolumeZoneImage::CheckAndAdoptZoneMode()");
        return kNotAllowed;
    }
    const uint32_t source = SourceSectorSize();
    convert_ = false;
    dropBefore_ = dropAfter_ = 0;
    addSubheader_ = pad_ = false;
    bool fits = true;
    switch (param_.dataMode) {
    case 1:
        fits = source == 2352;
        // Disc order is little-endian with the left channel first, so samples stored that way in a
        // plain file go out unchanged; anything else, decoded audio included, takes the converting
        // path.
        convert_ = !(param_.bigEndian == 0 && param_.channelOrder != 0 && param_.sourceKind == 0);
        break;
    case 2:
        if (source == 2336) {
            // A Mode 2 form 1 sector without sync and header: subheader, data, EDC and ECC.
            dropBefore_ = 8;
            dropAfter_ = 280;
        } else if (source == 2352) {
            // Here 16 bytes of sync and header are cut in front and 288 bytes behind the data,
            // which leaves 2352 - 16 - 288 = 2048.
            dropBefore_ = 16;
            dropAfter_ = 288;
        } else {
            fits = source == 2048;
        }
        break;
    case 3:
        // The target sector is 2336 bytes. A 2048-byte source gets 8 bytes of subheader and 280
        // zeros, 2056 bytes get 280 zeros, 2332 bytes get 4, and 2352 bytes lose 16 in front.
        if (source == 2048)
            addSubheader_ = pad_ = true;
        else if (source == 2056 || source == 2332)
            pad_ = true;
        else if (source == 2352)
            dropBefore_ = 16;
        else
            fits = source == 2336;
        break;
    default:
        fits = source == size;
        break;
    }
    if (!fits) {
        ReportBadRequest("Incompatible sector size in FsVolumeZoneImage::CheckAndAdoptZoneMode()");
        return kNotAllowed;
    }
    if (dropBefore_ != 0 || dropAfter_ != 0 || addSubheader_ || pad_)
        convert_ = true;
    return kSuccess;
}

// The choice rests on convert_ from the last ADOPT or PLACE, so one of them has to come first.
ResultCode FsVolumeZoneImage::WriteTrack(void* ctx) {
    if (Zone() == nullptr || !hasParam_)
        return Internal("Inconsistency detected in FsVolumeZoneImage::Command()");
    return convert_ ? SendFileConverted(ctx) : SendFileUnchanged(ctx);
}

ResultCode FsVolumeZoneImage::SendZeros(void* ctx, uint64_t length) {
    while (length != 0) {
        // Full pieces are cut to whole blocks; a last, shorter one goes out as it is. The block
        // size must not exceed kSendPieceSize, or the piece would round to 0 and the loop would
        // not advance.
        const uint64_t piece = length < kSendPieceSize ? length : kSendPieceSize / Zone()->BlockSize() * Zone()->BlockSize();
        const ResultCode result = Zone()->SendRecGap(ctx, piece);
        if (result != kSuccess)
            return result;
        length -= piece;
    }
    return kSuccess;
}

ResultCode FsVolumeZoneImage::SendFileUnchanged(void* ctx) {
    const uint64_t recorded = GetRecLength();
    const uint32_t sector = Zone()->SectorSize();
    uint64_t offset = transferOffset_;
    uint64_t data = transferLength_ < recorded ? transferLength_ : recorded;
    if (sourcePreGap) {
        const uint64_t preGap = uint64_t{param_.preGap} * SourceSectorSize();
        // Offsets are unsigned, so stepping back further than the offset would wrap to a huge
        // position. Offset 307200 with 150 pre-gap sectors of 2048 bytes goes to 0, and a length
        // of 614400 grows to 921600.
        if (offset < preGap)
            return Internal("Inconsistency detected in FsVolumeZoneImage::SendFileUnchanged()");
        offset -= preGap;
        data += preGap;
        if (data > recorded)
            data = recorded;
    }
    uint8_t* buffer = nullptr;
    ResultCode result = Zone()->GetRecBuf(ctx, reinterpret_cast<void**>(&buffer));
    if (result != kSuccess)
        return result;
    result = file_.Open(GetFileOpenMode(), 0);
    if (result != kSuccess)
        return result;
    result = file_.Seek(offset);
    // Whole sectors per piece, so just the last one can end inside a sector, and padding it up
    // still stays within the buffer.
    const uint64_t piece = kRecBufferSize / sector * sector;
    uint64_t sent = 0;
    while (result == kSuccess && sent < data) {
        const uint64_t left = data - sent;
        const uint32_t want = static_cast<uint32_t>(left < piece ? left : piece);
        // A short read is a source that lost data since it was evaluated: it fails.
        result = file_.Read(buffer, want, want, nullptr);
        if (result != kSuccess)
            break;
        uint32_t length = want;
        // Audio lengths count in 4-byte sample frames and can stop mid-sector: 592 bytes left over
        // are padded with 1760 zeros to 2352. Without the zeros, old buffer contents would be
        // recorded.
        if (length % sector != 0) {
            const uint32_t whole = (length / sector + 1) * sector;
            memset(buffer + length, 0, whole - length);
            length = whole;
        }
        result = Zone()->SendRecData(ctx, buffer, length);
        sent += length;
    }
    const ResultCode closed = file_.Close();
    if (result == kSuccess)
        result = closed;
    if (result == kSuccess && sent < recorded)
        result = SendZeros(ctx, recorded - sent);
    return result;
}

namespace {

// Shared between SendFileConverted and its read callback. `failed` lets the sender recognise a
// file error even when the decoder's status does not show it.
struct DecoderSource {
    FileAccess* file;
    uint64_t base;
    bool failed;
};

// Offsets from the decoder are relative to its stream, so the base is added here. The size
// ReadPart leaves in `got` is handed on as the count.
MXBOOL MXAPI ReadForDecoder(void* context, uint64_t offset, void* buffer, uint32_t size, uint32_t* count) {
    auto* source = static_cast<DecoderSource*>(context);
    *count = 0;
    if (source->file->Seek(source->base + offset) != kSuccess) {
        source->failed = true;
        return 0;
    }
    uint32_t got = size;
    if (source->file->ReadPart(buffer, &got) != kSuccess) {
        source->failed = true;
        return 0;
    }
    *count = got;
    return 1;
}

}  // namespace

// Makes one track sector from each source sector: cut front and back, put the subheader in front,
// pad with zeros, reorder audio samples. Finished sectors gather in the record buffer and go out
// in batches. Once the file is open, errors travel through `result` instead of returning early, so
// the session and the file still get closed.
ResultCode FsVolumeZoneImage::SendFileConverted(void* ctx) {
    const uint32_t source = SourceSectorSize();
    const uint32_t sector = Zone()->SectorSize();
    const uint32_t payload = source - dropBefore_ - dropAfter_;
    if (source > kMaxConvertedSector || dropBefore_ + dropAfter_ >= source ||
        payload + (addSubheader_ ? 8u : 0u) > sector)
        return Internal("Inconsistency detected in FsVolumeZoneImage::SendFileConverted()");
    const uint64_t recorded = GetRecLength();
    uint64_t offset = transferOffset_;
    uint64_t data = transferLength_;
    if (sourcePreGap) {
        const uint64_t preGap = uint64_t{param_.preGap} * source;
        if (offset < preGap)
            return Internal("Inconsistency detected in FsVolumeZoneImage::SendFileConverted()");
        offset -= preGap;
        data += preGap;
    }
    // Rounds a partial last sector up, so 10000 bytes of audio make 5 sectors of 2352, then caps
    // the number at what the track records.
    uint64_t sectors = (data + source - 1) / source;
    if (sectors > recorded / sector)
        sectors = recorded / sector;

    uint8_t* buffer = nullptr;
    ResultCode result = Zone()->GetRecBuf(ctx, reinterpret_cast<void**>(&buffer));
    if (result != kSuccess)
        return result;
    result = file_.Open(GetFileOpenMode(), kSendPieceSize);
    if (result != kSuccess)
        return result;
    const bool decoded = param_.sourceKind == kSourceKindDecoded;
    // The session may read through this local until it is closed, which has to happen before the
    // method returns.
    DecoderSource input = {&file_, offset, false};
    AdSession session = nullptr;
    if (decoded) {
        const AdOpenSessionFunc open = AudioDecoder::OpenSession();
        uint32_t status = AD_STATUS_OK;
        session = open != nullptr ? open(nullptr, &status, ReadForDecoder, &input) : nullptr;
        if (session == nullptr) {
            if (status == AD_STATUS_NO_MEMORY) {
                result = kOutOfMemory;
            } else if (status == AD_STATUS_READ_ERROR || input.failed) {
                result = kFileTooShort;
            } else {
                ReportText(LEVEL_ERROR, "Audio decoder initialisation error, transfer aborted");
                result = kNotAllowed;
            }
        }
    } else {
        result = file_.Seek(offset);
    }

    const AdReadAudioSamplesFunc readSamples = AudioDecoder::ReadAudioSamples();
    const uint32_t perBatch = kRecBufferSize / sector;
    uint32_t batched = 0;
    uint64_t taken = 0;   // source bytes consumed
    uint8_t in[kMaxConvertedSector];
    for (uint64_t n = 0; result == kSuccess && n < sectors; ++n) {
        const uint64_t left = data - taken;
        const uint32_t want = static_cast<uint32_t>(left < source ? left : source);
        uint32_t got = 0;
        if (decoded) {
            uint32_t status = AD_STATUS_OK;
            const uint32_t samples = readSamples != nullptr ? readSamples(nullptr, &status, session, in, want / 2) : 0;
            got = samples * 2;
            if (status == AD_STATUS_READ_ERROR || input.failed) {
                result = kFileTooShort;
                break;
            }
            if (status != AD_STATUS_OK || readSamples == nullptr) {
                ReportText(LEVEL_ERROR, "Audio decoder error, transfer aborted");
                result = kNotAllowed;
                break;
            }
            if (got < want) {
                // The stream ended before the samples it was evaluated with.
                ReportFileMessage(MSG_FILE_READ, file_.Name(), 0);
                result = kFileTooShort;
                break;
            }
        } else {
            result = file_.Read(in, want, want, &got);
            if (result != kSuccess)
                break;
        }
        // `in` is reused for each sector; without the zeros a short last one would carry bytes of
        // the sector before.
        if (got < source)
            memset(in + got, 0, source - got);
        taken += want;
        uint8_t* out = buffer + uint64_t{batched} * sector;
        uint32_t at = 0;
        if (addSubheader_) {
            memcpy(out, kSubheader, sizeof kSubheader);
            at = sizeof kSubheader;
        }
        memcpy(out + at, in + dropBefore_, payload);
        at += payload;
        if (at < sector)
            memset(out + at, 0, sector - at);
        if (param_.dataMode == 1)
            ReorderSamples(out, sector);
        if (++batched == perBatch) {
            result = Zone()->SendRecData(ctx, buffer, batched * sector);
            batched = 0;
        }
    }
    if (result == kSuccess && batched != 0)
        result = Zone()->SendRecData(ctx, buffer, batched * sector);
    if (session != nullptr) {
        uint32_t status = AD_STATUS_OK;
        const AdCloseSessionFunc close = AudioDecoder::CloseSession();
        if (close != nullptr)
            (void)close(nullptr, &status, session);
    }
    const ResultCode closed = file_.Close();
    if (result == kSuccess)
        result = closed;
    // Computed from the planned sectors, which holds when the loop ended without error, so the
    // result is tested first.
    const uint64_t sent = sectors * sector;
    if (result == kSuccess && sent < recorded)
        result = SendZeros(ctx, recorded - sent);
    return result;
}

// CD audio is 16-bit little-endian, left channel first.
void FsVolumeZoneImage::ReorderSamples(uint8_t* data, uint32_t length) const {
    const bool swapBytes = param_.bigEndian != 0;
    const bool swapChannels = param_.channelOrder == 0;
    if (!swapBytes && !swapChannels)
        return;
    // Each pass takes one sample frame. With both swaps, big-endian right-first bytes R1 R0 L1 L0
    // become L1 L0 R1 R0 and then L0 L1 R0 R1, where 1 is the high byte.
    for (uint32_t i = 0; i + 4 <= length; i += 4) {
        uint8_t* frame = data + i;
        if (swapChannels) {
            uint8_t left[2] = {frame[0], frame[1]};
            frame[0] = frame[2];
            frame[1] = frame[3];
            frame[2] = left[0];
            frame[3] = left[1];
        }
        if (swapBytes) {
            uint8_t t = frame[0];
            frame[0] = frame[1];
            frame[1] = t;
            t = frame[2];
            frame[2] = frame[3];
            frame[3] = t;
        }
    }
}
