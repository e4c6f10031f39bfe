/*
 * Keeps a volume together with an optional log of the requests that built it, which can be saved
 * as a project file. A request that changes the volume goes to the volume first; only if that
 * succeeds and logging is on are its arguments packed little-endian into the volume's work buffer
 * and appended to a temporary log. CreateFromOptions starts the log and makes the volume, and the
 * other requests answer kBadHandle until a volume exists. The functions at the end wrap such an
 * object in a registered handle record with a mutex and take it apart again.
 */
#include "api/vol_api.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "api/vol_attributes.h"
#include "api/vol_options.h"
#include "base/audio_decoder.h"
#include "base/report.h"
#include "dvd/video_dvd_volume.h"
#include "engine/zone_copy.h"
#include "vcd/video_cd_raw_volume.h"
#include "vcd/video_cd_volume.h"
#include "volume/mx_volume.h"

// The terminator is part of the signature in the log: StartLog writes sizeof, 33 bytes, not just
// the 32 characters.
const char kPrjSignature[] = "Tarvo Stackhold 4.0 Project File";

namespace {

// ---- little-endian packing ------------------------------------------------------------------
class Packer {
public:
    Packer(uint8_t* buffer, uint32_t capacity) : buffer_(buffer), capacity_(capacity) {}

    void Word(uint32_t value) {
        uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        Bytes(bytes, 4);
    }
    void Quad(uint64_t value) {
        Word(static_cast<uint32_t>(value));
        Word(static_cast<uint32_t>(value >> 32));
    }
    void Bytes(const void* data, uint32_t size) {
        // An item that does not fit is dropped whole and overflow_ stays set, so that no smaller
        // item can slip in after it. used_ never exceeds capacity_, which keeps the subtraction
        // from wrapping: with 12 of 16 bytes used, an item of 8 fails against the remaining 4.
        if (size > capacity_ - used_ || overflow_) {
            overflow_ = true;
            return;
        }
        if (size != 0)
            memcpy(buffer_ + used_, data, size);
        used_ += size;
    }
    void Zeros(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i)
            Bytes("", 1);
    }
    // n UTF-16 units as little-endian pairs.
    void Wide(const char16_t* text, uint32_t units) {
        for (uint32_t i = 0; i < units; ++i) {
            const uint16_t unit = text != nullptr ? static_cast<uint16_t>(text[i]) : 0;
            uint8_t bytes[2] = {static_cast<uint8_t>(unit), static_cast<uint8_t>(unit >> 8)};
            Bytes(bytes, 2);
        }
    }
    // text8: its length with the terminator (0 when absent), then its bytes.
    void Text8(const char* text) {
        if (text == nullptr) {
            Word(0);
            return;
        }
        // The length tells an empty text from an absent one: empty gives the word 1 and one byte,
        // absent gives 0 and nothing more. A text of three characters gives 4 and four bytes.
        const uint32_t length = static_cast<uint32_t>(strlen(text)) + 1;
        Word(length);
        Bytes(text, length);
    }
    // text16: its length in bytes with the terminator (0 when absent), then the units.
    void Text16(const char16_t* text) {
        if (text == nullptr) {
            Word(0);
            return;
        }
        uint32_t units = 0;
        while (text[units] != 0)
            ++units;
        // The length counts bytes, not units: two characters give (2 + 1) * 2 = 6, followed by
        // three units.
        Word((units + 1) * 2);
        Wide(text, units + 1);
    }

    // Callers that pack text of unknown length test this before logging, since Used() after an
    // overflow counts only the items before the first one that failed.
    bool Overflow() const { return overflow_; }
    uint32_t Used() const { return used_; }

private:
    uint8_t* buffer_;
    uint32_t capacity_;
    uint32_t used_ = 0;
    bool overflow_ = false;
};

// A wide field of the options record as units (the record is MXWCHAR).
template <size_t N>
void PackField(Packer& packer, const MXWCHAR (&field)[N]) {
    char16_t units[N];
    // All N units are packed, including whatever stands after the terminator, so the fields that
    // follow keep a fixed offset in the record. The cast keeps the low 16 bits if MXWCHAR is
    // wider.
    for (size_t i = 0; i < N; ++i)
        units[i] = static_cast<char16_t>(field[i]);
    packer.Wide(units, static_cast<uint32_t>(N));
}

// The options data of a creation record, by the group of Format.
void PackOptions(Packer& p, const mxVolOptionsW& o) {
    // The groups have different layouts and nothing in the packed data names the group. A reader
    // needs the Format value, which CreateFromOptions logs in the request entry, to tell them
    // apart.
    switch (GetVolOptionsGroup(o.Format)) {
    case VOLOPT_VCD: {
        const auto& g = o.Group.Vcd;
        p.Word(g.VolumeSetSize);
        p.Word(g.VolumeSetSequence);
        PackField(p, g.VolumeSetId);
        PackField(p, g.VolumeId);
        p.Word(g.InfoOption1);
        p.Word(g.InfoOption2);
        p.Bytes(g.CatalogueNumber, 14);
        p.Word(g.Joliet);
        break;
    }
    case VOLOPT_DVD: {
        const auto& g = o.Group.Dvd;
        p.Word(g.VolumeSetSize);
        p.Word(g.VolumeSetSequence);
        PackField(p, g.VolumeSetId);
        PackField(p, g.VolumeId);
        p.Bytes(g.CatalogueNumber, 14);
        uint8_t flags = 0;
        // The options become bits, the first one lowest: options 0 and 2 set give 1 + 4 = 5. With
        // the three zeros after it the flag byte fills four bytes.
        for (int i = 0; i < 4; ++i)
            flags |= g.Options[i] != 0 ? static_cast<uint8_t>(1u << i) : 0;
        p.Bytes(&flags, 1);
        p.Zeros(3);
        break;
    }
    case VOLOPT_DATA: {
        const auto& g = o.Group.Data;
        p.Word(g.FileSystems);
        p.Word(g.VolumeSetSize);
        p.Word(g.VolumeSetSequence);
        PackField(p, g.VolumeSetId);
        PackField(p, g.VolumeId);
        p.Bytes(g.CatalogueNumber, 14);
        p.Word(g.DataMode);
        break;
    }
    case VOLOPT_TRACKS:
        p.Bytes(o.Group.Tracks.CatalogueNumber, 14);
        break;
    case VOLOPT_SESSION:
        p.Word(o.Group.Session.SessionNumber);
        p.Word(o.Group.Session.DvdExtension);
        p.Zeros(4);
        break;
    case VOLOPT_HDDVD: {
        const auto& g = o.Group.HdDvd;
        p.Word(g.VolumeSetSize);
        p.Word(g.VolumeSetSequence);
        PackField(p, g.VolumeSetId);
        PackField(p, g.VolumeId);
        uint8_t flags = 0;
        for (int i = 0; i < 5; ++i)
            flags |= g.Options[i] != 0 ? static_cast<uint8_t>(1u << i) : 0;
        p.Bytes(&flags, 1);
        p.Zeros(3);
        break;
    }
    default:
        break;
    }
}

}  // namespace

// ---- MxVolAPI ---------------------------------------------------------------------------------

MxVolAPI::MxVolAPI(uint32_t logging_) : log(TempFile::kVariableRecords), logging(logging_) {}

MxVolAPI::~MxVolAPI() {
    Reset();
    logging = 0;
    (void)log.Close(true);
}

void MxVolAPI::Reset() {
    // Both kinds of handle are dropped before the volume is deleted, and the pointers are nulled
    // so that a second Reset, as from the destructor, frees nothing twice. The log stays open
    // here; StartLog or the destructor closes it.
    CloseFindHandles();
    DestroyDirectHandles();
    delete volume;
    volume = nullptr;
    ObjectFree(comment0);
    comment0 = nullptr;
    comment0Size = 0;
    ObjectFree(comment1000);
    comment1000 = nullptr;
    comment1000Size = 0;
}

ResultCode MxVolAPI::StartLog(void* ctx, const char* tmpPath) {
    (void)ctx;
    (void)log.Close(true);
    if (logging == 0)
        return kSuccess;
    ResultCode rc = log.AssignTempDirAndPrefix(tmpPath, "PRJ");
    if (rc == kSuccess) {
        // The record is zeroed first: the word and the 33-byte signature take 37 bytes, and
        // whatever is left up to kPrjFirstRecordSize stays 0.
        uint8_t first[kPrjFirstRecordSize] = {};
        Packer packer(first, sizeof first);
        packer.Word(1);
        packer.Bytes(kPrjSignature, sizeof kPrjSignature);
        rc = WriteLogEntry(ctx, PRJ_FIRST_RECORD, first, sizeof first);
    }
    if (rc != kSuccess)
        (void)log.Close(true);
    return rc;
}

ResultCode MxVolAPI::WriteLogEntry(void* ctx, uint32_t code, const void* data, uint32_t size) {
    (void)ctx;
    if (logging == 0)
        return kNotAllowed;
    uint32_t offset = TempFile::kNoOffset;
    // Header and data share one record, allocated in one piece, so the data starts kPrjHeaderSize
    // bytes after the start of its header.
    ResultCode rc = log.AllocVariableRecord(&offset, kPrjHeaderSize + size);
    if (rc != kSuccess)
        return rc;
    uint8_t header[kPrjHeaderSize];
    Packer packer(header, sizeof header);
    packer.Bytes("MFLP", 4);
    packer.Word(code);
    packer.Word(size);
    packer.Word(0);
    rc = log.WriteVariableRecord(offset, kPrjHeaderSize, header);
    if (rc == kSuccess && size != 0)
        rc = log.WriteVariableRecord(offset + kPrjHeaderSize, size, data);
    // The record is given back with the same total size it was allocated with, so that a
    // half-written entry does not stay allocated.
    if (rc != kSuccess)
        (void)log.FreeVariableRecord(offset, kPrjHeaderSize + size);
    return rc;
}

ResultCode MxVolAPI::LogRequest(void* ctx, uint32_t code, const uint32_t* values, uint32_t valueCount,
                                const void* data, uint32_t size) {
    // Sixteen bytes hold the leading 1, up to two values and the data size: 4 + 2 * 4 + 4. With a
    // third value the size would no longer fit and Packer would drop it silently, so this array
    // has to grow with valueCount.
    uint8_t request[16];
    Packer packer(request, sizeof request);
    packer.Word(1);
    for (uint32_t i = 0; i < valueCount; ++i)
        packer.Word(values[i]);
    packer.Word(size);
    ResultCode rc = WriteLogEntry(ctx, code, request, packer.Used());
    // The packed arguments follow as an entry of their own, and only if there are any; the size in
    // the request tells a reader whether to expect one.
    if (rc == kSuccess && size != 0)
        rc = WriteLogEntry(ctx, PRJ_DATA_RECORD, data, size);
    return rc;
}

uint8_t* MxVolAPI::WorkBuffer(uint32_t size, const char* operation) {
    // Callers that do not know their length ask for 0 bytes, take what the volume has and use
    // Packer's limit instead. The buffer belongs to the volume, so it must not be used after
    // Reset. A missing volume is reported as lack of memory too.
    if (volume == nullptr || volume->WorkBuffer() == nullptr || size > volume->WorkBufferSize()) {
        ReportOutOfMemory(operation);
        return nullptr;
    }
    return volume->WorkBuffer();
}

ResultCode MxVolAPI::WriteLogEntryAddFDS(void* ctx, uint32_t code, const char* source, const char16_t* first,
                                         const char16_t* second, uint32_t word1, uint32_t word2, uint32_t value) {
    const char* operation = "MxVolAPI::WriteLogEntry(AddFDS)";
    uint8_t* buffer = WorkBuffer(0, operation);
    if (buffer == nullptr)
        return kOutOfMemory;
    Packer packer(buffer, volume->WorkBufferSize());
    // The field order is fixed: source, first, second, then the two words. Callers put the
    // destination or volume path in first and the name in second, and pass null for a text they do
    // not have, which is logged as length 0.
    packer.Text8(source);
    packer.Text16(first);
    packer.Text16(second);
    packer.Word(word1);
    packer.Word(word2);
    if (packer.Overflow()) {
        ReportOutOfMemory(operation);
        return kOutOfMemory;
    }
    return LogRequest(ctx, code, &value, 1, buffer, packer.Used());
}

ResultCode MxVolAPI::CreateFromOptions(void* ctx, const mxVolOptionsW* options, const char* tmpPath) {
    Reset();
    // The log comes first, so that one that cannot be started stops the call before a new volume
    // is made. The previous volume is gone by then.
    ResultCode rc = StartLog(ctx, tmpPath);
    if (rc != kSuccess)
        return rc;
    // The DVD volume types are made by their own layer.
    static const bool dvdTypes = (RegisterDvdVolumeTypes(), true);
    (void)dvdTypes;
    // A function-local static is initialised once per process, even with several threads, so the
    // registration runs at the first creation only. It has to stay ahead of CreateVolume, which
    // may need the types.
    static const bool videoCdTypes = (RegisterVideoCdVolumeTypes(), true);
    (void)videoCdTypes;
    static const bool rawVideoCdTypes = (RegisterVideoCdRawVolumeTypes(), true);
    (void)rawVideoCdTypes;
    rc = MxVolume::CreateVolume(ctx, &volume, options, tmpPath);
    if (rc != kSuccess || logging == 0)
        return rc;
    // This is only reached with logging on; without it the plain volume has already been returned
    // above. Here the volume just made is deleted again.
    if (options->Format == 0) {
        // The plain volume has no options record to log.
        Reset();
        return kNotAllowed;
    }
    const char* operation = "OptApi::CreateFromOptions()";
    uint8_t* buffer = WorkBuffer(0, operation);
    if (buffer == nullptr) {
        Reset();
        return kOutOfMemory;
    }
    Packer packer(buffer, volume->WorkBufferSize());
    PackOptions(packer, *options);
    const uint32_t format = options->Format;
    rc = LogRequest(ctx, PRJ_CREATE_FROM_OPTIONS, &format, 1, buffer, packer.Used());
    if (rc != kSuccess)
        Reset();
    return rc;
}

// ---- forwarded requests -----------------------------------------------------------------------

ResultCode MxVolAPI::SetTmpPath(void* ctx, const char* path) {
    // The calls from here to WriteToImage pass straight through to the volume and write nothing to
    // the log, whether logging is on or not.
    if (volume == nullptr)
        return kBadHandle;
    return volume->SetTmpPath(ctx, path);
}

ResultCode MxVolAPI::MountDev(void* ctx, DevBase* device, MxDevHandle* handle) {
    if (volume == nullptr)
        return kBadHandle;
    return volume->MountDev(ctx, device, handle != nullptr ? &handle->mounts : nullptr);
}

ResultCode MxVolAPI::UnmountDev(void* ctx) {
    if (volume == nullptr)
        return kBadHandle;
    return volume->UnmountDev(ctx);
}

ResultCode MxVolAPI::GetSpaceAndTimeInfo(void* ctx, FsSpaceInfo* info) {
    if (volume == nullptr)
        return kBadHandle;
    return volume->GetSpaceAndTimeInfo(ctx, info);
}

ResultCode MxVolAPI::WriteToDisc(void* ctx, uint32_t finalisation) {
    if (volume == nullptr)
        return kBadHandle;
    return volume->WriteToDisc(ctx, finalisation);
}

ResultCode MxVolAPI::WriteTracksToDisc(void* ctx, const char* path, const void* descriptor) {
    if (volume == nullptr)
        return kBadHandle;
    return volume->WriteTracksToDisc(ctx, path, descriptor);
}

ResultCode MxVolAPI::WriteDiscToDisc(void* ctx, DevBase* source, const void* descriptor, const void* copyBlock) {
    if (volume == nullptr)
        return kBadHandle;
    return volume->WriteDiscToDisc(ctx, source, descriptor, copyBlock);
}

ResultCode MxVolAPI::GetUsedImageSpace(void* ctx, const void* options, FsSpaceInfo* info) {
    if (volume == nullptr)
        return kBadHandle;
    return volume->GetUsedImageSpace(ctx, options, info);
}

ResultCode MxVolAPI::WriteToImage(void* ctx, const char* path, const void* options) {
    if (volume == nullptr)
        return kBadHandle;
    return volume->WriteToImage(ctx, path, options);
}

ResultCode MxVolAPI::CreateDirSub(void* ctx, const char16_t* name, const char16_t* destination, uint32_t action,
                                  uint32_t flags) {
    if (volume == nullptr)
        return kBadHandle;
    // Changes to the volume's contents keep this order: the volume acts first and only its success
    // is logged, so a refused request never gets into the project. An error from the logging step
    // itself comes back although the volume has already changed.
    const ResultCode rc = volume->CreateDirSub(ctx, name, destination, action, flags);
    if (rc != kSuccess || logging == 0)
        return rc;
    return WriteLogEntryAddFDS(ctx, PRJ_CREATE_DIR, nullptr, destination, name, action, flags, 0xFFFFFFFFu);
}

ResultCode MxVolAPI::AddDirSub(void* ctx, const char* source, const char16_t* destination, const char16_t* name,
                               uint32_t contentsOnly, uint32_t action, uint32_t flags) {
    if (volume == nullptr)
        return kBadHandle;
    const ResultCode rc = volume->AddDirSub(ctx, source, destination, name, contentsOnly, action, flags);
    if (rc != kSuccess || logging == 0)
        return rc;
    // contentsOnly is not written as a word; the entry code carries it. The last argument,
    // 0xFFFFFFFF, fills the slot in which only AddSessionSub passes on a value of its caller.
    return WriteLogEntryAddFDS(ctx, contentsOnly != 0 ? PRJ_ADD_DIR_CONTENTS : PRJ_ADD_DIR, source, destination,
                               name, action, flags, 0xFFFFFFFFu);
}

ResultCode MxVolAPI::AddFileSub(void* ctx, const char* source, const char16_t* destination, const char16_t* name,
                                uint32_t action, uint32_t flags, uint32_t compound) {
    if (volume == nullptr)
        return kBadHandle;
    const ResultCode rc = volume->AddFileSub(ctx, source, destination, name, action, flags, compound);
    if (rc != kSuccess || logging == 0)
        return rc;
    return WriteLogEntryAddFDS(ctx, compound != 0 ? PRJ_ADD_COMPOUND_FILE : PRJ_ADD_FILE, source, destination, name,
                               action, flags, 0xFFFFFFFFu);
}

ResultCode MxVolAPI::AddTrack(void* ctx, uint32_t track, const char* path, const void* trackParam) {
    if (volume == nullptr)
        return kBadHandle;
    const ResultCode rc = volume->AddTrack(ctx, track, path, trackParam);
    if (rc != kSuccess || logging == 0)
        return rc;
    const char* operation = "MxVolAPI::AddTrack()";
    uint8_t* buffer = WorkBuffer(0, operation);
    if (buffer == nullptr)
        return kOutOfMemory;
    // trackParam has to be the current form, since its fields are read by name here. The AddTrack
    // export converts the older form before the call.
    const auto& param = *static_cast<const TrackParam*>(trackParam);
    Packer packer(buffer, volume->WorkBufferSize());
    packer.Text8(path);
    packer.Word(param.valid);
    packer.Word(param.dataOffset);
    packer.Word(param.dataMode);
    packer.Bytes(param.isrc, sizeof param.isrc);
    packer.Word(param.sectorSize);
    packer.Word(param.preGap);
    packer.Word(param.preGapIncluded);
    packer.Word(param.trackLength);
    packer.Word(param.trailing);
    // The copy-prohibited word and the recorder's flag are not part of the record.
    if (param.dataMode == 1) {
        // An audio track keeps a text of up to 63 characters where a data track
        // keeps its sector words.
        char text[kTrackTextBytes] = {};
        // One byte less than the array is copied, so the last one stays 0 and Text8 finds an end
        // even if all 63 bytes are used.
        memcpy(text, reinterpret_cast<const uint8_t*>(&param) + kTrackTextOffset, kTrackTextBytes - 1);
        packer.Text8(text);
        for (uint32_t word : {param.preEmphasis, param.bigEndian, param.channelOrder, param.frames[0],
                              param.frames[1], param.frames[2], param.frames[3]})
            packer.Word(word);
        // A count the record cannot hold brings no index points to the disc,
        // as none at all does.
        const uint32_t count = param.indexCount <= kTrackIndexValues ? param.indexCount : 0;
        packer.Word(count);
        for (uint32_t i = 0; i < count; ++i)
            packer.Word(param.indexValues[i]);
        packer.Word(param.sourceKind);
    } else {
        packer.Word(param.fileSystems);
        packer.Word(param.firstSector);
        packer.Word(param.dataSectors);
        packer.Word(param.furtherSectors);
    }
    if (packer.Overflow()) {
        ReportOutOfMemory(operation);
        return kOutOfMemory;
    }
    return LogRequest(ctx, PRJ_ADD_TRACK, &track, 1, buffer, packer.Used());
}

ResultCode MxVolAPI::AppendCompoundFile(void* ctx, const char16_t* volumePath, const char* source) {
    if (volume == nullptr)
        return kBadHandle;
    const ResultCode rc = volume->AppendFile(ctx, volumePath, source);
    if (rc != kSuccess || logging == 0)
        return rc;
    return WriteLogEntryAddFDS(ctx, PRJ_APPEND_COMPOUND_FILE, source, volumePath, nullptr, 0, 0, 0xFFFFFFFFu);
}

ResultCode MxVolAPI::DeleteFileDir(void* ctx, const char16_t* path, uint32_t kind) {
    if (volume == nullptr)
        return kBadHandle;
    const ResultCode rc = volume->DeleteFile(ctx, path, kind);
    if (rc != kSuccess || logging == 0)
        return rc;
    const char16_t* const paths[] = {path};
    return LogKindAndPaths(ctx, PRJ_DELETE, kind, paths, 1, "MxVolAPI::DeleteFileDir()");
}

ResultCode MxVolAPI::LogKindAndPaths(void* ctx, uint32_t code, uint32_t kind, const char16_t* const* paths,
                                     uint32_t count, const char* operation) {
    uint8_t* buffer = WorkBuffer(0, operation);
    if (buffer == nullptr)
        return kOutOfMemory;
    Packer packer(buffer, volume->WorkBufferSize());
    packer.Word(kind);
    for (uint32_t i = 0; i < count; ++i)
        packer.Text16(paths[i]);
    if (packer.Overflow()) {
        ReportOutOfMemory(operation);
        return kOutOfMemory;
    }
    // No values go into the request entry, which is then just 8 bytes long: the leading 1 and the
    // size. The kind stands in the data instead, ahead of the paths.
    return LogRequest(ctx, code, nullptr, 0, buffer, packer.Used());
}

ResultCode MxVolAPI::GetObjectInfo(void* ctx, const char16_t* path, mxObjectInfo* info, uint32_t kind) {
    if (volume == nullptr)
        return kBadHandle;
    return volume->GetObjectInfo(ctx, path, info, kind);
}

ResultCode MxVolAPI::RenameFileDir(void* ctx, const char16_t* oldPath, const char16_t* newPath, uint32_t kind) {
    if (volume == nullptr)
        return kBadHandle;
    const ResultCode rc = volume->RenameFile(ctx, oldPath, newPath, kind);
    if (rc != kSuccess || logging == 0)
        return rc;
    // The order matters to a reader: the old path first, then the new one. Nothing in the entry
    // marks which is which.
    const char16_t* const paths[] = {oldPath, newPath};
    return LogKindAndPaths(ctx, PRJ_RENAME, kind, paths, 2, "MxVolAPI::RenameFileDir()");
}

ResultCode MxVolAPI::AddSessionSub(void* ctx, uint32_t value, const char16_t* name, const char16_t* destination,
                                   uint32_t action, uint32_t flags) {
    if (volume == nullptr)
        return kBadHandle;
    const ResultCode rc = volume->AddSessionSub(ctx, value, name, destination, action, flags);
    if (rc != kSuccess || logging == 0)
        return rc;
    return WriteLogEntryAddFDS(ctx, PRJ_ADD_SESSION, nullptr, destination, name, action, flags, value);
}

ResultCode MxVolAPI::SetRecOptions(void* ctx, const mxRecOptions* options) {
    if (volume == nullptr)
        return kBadHandle;
    FsRecOptions record;
    static_assert(sizeof record == sizeof *options, "recording options share their layout");
    memcpy(&record, options, sizeof record);
    const ResultCode rc = volume->SetRecOptions(ctx, &record);
    if (rc != kSuccess || logging == 0)
        return rc;
    const char* operation = "MxVolAPI::SetRecOptions()";
    uint8_t* buffer = WorkBuffer(20, operation);
    if (buffer == nullptr)
        return kOutOfMemory;
    // The fields take 4 + 2 + 2 + 4 + 4 + 4 = 20 bytes, exactly the capacity, so no overflow test
    // follows. A further field needs both 20s raised.
    Packer packer(buffer, 20);
    packer.Word(options->Mode);
    packer.Bytes(options->VerifyOptions, 2);
    packer.Zeros(2);
    packer.Word(options->SkipAudioVerify);
    packer.Word(options->SkipForm2Compare);
    packer.Word(options->SourceOpenMode);
    return LogRequest(ctx, PRJ_SET_REC_OPTIONS, nullptr, 0, buffer, packer.Used());
}

ResultCode MxVolAPI::SetAttribute(void* ctx, uint32_t title, uint32_t type, const void* data) {
    if (volume == nullptr)
        return kBadHandle;
    // The title plays no part in setting a file-system attribute, but it is still written to the
    // log entry below.
    const ResultCode rc = IsFsAttributeType(type) ? volume->SetFsAttribute(ctx, type, data)
                                                  : volume->SetAttribute(ctx, title, type, data);
    if (rc != kSuccess || logging == 0)
        return rc;
    const char* operation = "MxVolAPI::SetAttribute()";
    uint8_t* buffer = WorkBuffer(0, operation);
    if (buffer == nullptr)
        return kOutOfMemory;
    Packer p(buffer, volume->WorkBufferSize());
    switch (type) {
    case MXATTR_VOLUME: {
        mxVolumeAttrW record;
        memcpy(&record, data, sizeof record);
        PackField(p, record.VolumeId);
        break;
    }
    case MXATTR_VOLUME_SET: {
        mxVolumeSetAttrW record;
        memcpy(&record, data, sizeof record);
        p.Word(record.VolumeSetSize);
        p.Word(record.VolumeSetSequence);
        PackField(p, record.VolumeSetId);
        break;
    }
    case MXATTR_VOLUME_TIMES: {
        mxVolumeTimes record;
        memcpy(&record, data, sizeof record);
        for (uint64_t time : {record.CreationTime, record.ModificationTime, record.ExpirationTime,
                              record.EffectiveTime})
            p.Quad(time);
        break;
    }
    case MXATTR_FILE_TIMES: {
        mxFileTimes record;
        memcpy(&record, data, sizeof record);
        p.Word(record.Mode);
        p.Quad(record.Time);
        break;
    }
    case MXATTR_ISO9660_RULES: {
        uint32_t words[12];
        memcpy(words, data, sizeof words);
        // The loop starts at 1: word 0 stays out of the log and the other 11 words, 44 bytes, go
        // in.
        for (uint32_t i = 1; i < 12; ++i)
            p.Word(words[i]);
        break;
    }
    case MXATTR_ISO9660_IDS:
    case MXATTR_JOLIET_IDS: {
        mxIso9660OptW record;
        memset(&record, 0, sizeof record);
        // The record states its own length in word 0. Copying the smaller of that and sizeof over
        // a zeroed record keeps a short form from being read past its end and a longer one from
        // overrunning the local.
        memcpy(&record, data, RecordWord(data, 0) < sizeof record ? RecordWord(data, 0) : sizeof record);
        PackField(p, record.SystemId);
        PackField(p, record.Publisher);
        PackField(p, record.Application);
        // The four later fields are logged only for the longer form. The entry therefore has two
        // possible sizes, and the data size in the request is what tells them apart.
        if (record.StructLength > MXISO9660OPTW_SHORT) {
            PackField(p, record.DataPreparer);
            PackField(p, record.CopyrightFile);
            PackField(p, record.AbstractFile);
            PackField(p, record.BibliographicFile);
        }
        break;
    }
    case MXATTR_JOLIET_RULES: {
        mxJolietRules record;
        memcpy(&record, data, sizeof record);
        p.Word(record.MaxPathLength);
        p.Word(record.Flags);
        break;
    }
    case MXATTR_UDF_RULES: {
        // Always 24 bytes; what the shorter records lack is written as zeros.
        mxUdfRules record;
        memset(&record, 0, sizeof record);
        const uint32_t length = RecordWord(data, 0);
        memcpy(&record, data, length < sizeof record ? length : sizeof record);
        p.Word(record.StructLength);
        p.Word(record.Flags);
        p.Word(length >= MXUDFRULES_REVISION ? record.Revision : 0);
        // The option words count only at the exact full length, the revision from
        // MXUDFRULES_REVISION on. A record between the two logs its revision and three zeros.
        const bool full = length == sizeof(mxUdfRules);
        p.Word(full ? record.OptionMode : 0);
        p.Word(full ? record.OptionFlags : 0);
        p.Word(full ? record.OptionWord3 : 0);
        break;
    }
    case MXATTR_UDF_IDS: {
        mxUdfOptW record;
        memcpy(&record, data, sizeof record);
        PackField(p, record.ImplementationUse);
        PackField(p, record.CopyrightFile);
        PackField(p, record.AbstractFile);
        break;
    }
    case MXATTR_TITLE_1000:
    case MXATTR_TITLE_1001:
    case MXATTR_MENU_BUTTONS:
    case MXATTR_EDITING:
        // A null data pointer is logged as 0, so in the log it looks the same as a record whose
        // first word is 0.
        p.Word(data != nullptr ? RecordWord(data, 0) : 0);
        break;
    case MXATTR_PLAY_LIST_TEXT:
        p.Bytes(data, static_cast<uint32_t>(strlen(static_cast<const char*>(data))) + 1);
        break;
    default:
        ReportInternalError("Logging of 0x00200001 not yet implemented");
        return kInternalError;
    }
    if (p.Overflow()) {
        ReportOutOfMemory(operation);
        return kOutOfMemory;
    }
    const uint32_t values[2] = {title, type};
    return LogRequest(ctx, PRJ_SET_ATTRIBUTE, values, 2, buffer, p.Used());
}

// ---- comments and saving ----------------------------------------------------------------------

ResultCode MxVolAPI::SetComment(void* ctx, uint32_t type, const void* data, uint32_t size) {
    if (volume == nullptr)
        return kBadHandle;
    if (size > kMaxCommentSize || (type != MXCOMMENT_0 && type != MXCOMMENT_1000))
        return kBadParameter;
    void** stored = type == MXCOMMENT_0 ? &comment0 : &comment1000;
    uint32_t* storedSize = type == MXCOMMENT_0 ? &comment0Size : &comment1000Size;
    // The old comment goes before the new one is allocated. Size 0 therefore deletes a comment,
    // and a failed allocation leaves none.
    ObjectFree(*stored);
    *stored = nullptr;
    *storedSize = 0;
    if (size != 0) {
        void* copy = ObjectAlloc(size);
        if (copy == nullptr) {
            ReportOutOfMemory("MxVolAPI::SetComment()");
            return kOutOfMemory;
        }
        memcpy(copy, data, size);
        *stored = copy;
        *storedSize = size;
    }
    if (logging == 0)
        return kSuccess;
    // The stored copy is what gets logged. After a deletion it is null with size 0, and LogRequest
    // writes the request entry alone.
    return LogRequest(ctx, PRJ_SET_COMMENT, &type, 1, *stored, size);
}

ResultCode MxVolAPI::GetComment(void*, uint32_t type, void* buffer, uint32_t* size) {
    if (volume == nullptr)
        return kBadHandle;
    if (type != MXCOMMENT_0 && type != MXCOMMENT_1000)
        return kBadParameter;
    const void* stored = type == MXCOMMENT_0 ? comment0 : comment1000;
    const uint32_t storedSize = type == MXCOMMENT_0 ? comment0Size : comment1000Size;
    // *size is the room on entry and the length on return. It has to cover the stored length even
    // when buffer is null.
    if (*size < storedSize)
        return kBadParameter;
    if (stored == nullptr) {
        *size = 0;
        return kSuccess;
    }
    if (buffer != nullptr)
        memcpy(buffer, stored, storedSize);
    *size = storedSize;
    return kSuccess;
}

ResultCode MxVolAPI::SaveToFile(void*, const char* fileName) {
    if (volume == nullptr)
        return kBadHandle;
    if (logging == 0) {
        ReportBadRequest("Logging has not been enabled");
        return kNotAllowed;
    }
    // The project file is the log itself, copied as it stands, so it holds the requests logged up
    // to this call.
    return log.CreateCopyOfFile(fileName);
}

// ---- handle records ---------------------------------------------------------------------------

ResultCode CreateVolHandle(uint32_t logging, MxVolHandle** handle) {
    *handle = nullptr;
    // ObjectAlloc with placement new means that the record must be taken down by an explicit
    // destructor call and ObjectFree, as in DestroyVolHandle, not by delete.
    void* memory = ObjectAlloc(sizeof(MxVolHandle));
    if (memory == nullptr)
        return QN_OUT_OF_MEMORY();
    memset(memory, 0, sizeof(MxVolHandle));
    auto* record = new (memory) MxVolHandle();
    WriteHandleTag(record->header.tag, HANDLE_VOL);
    record->header.entering = 0;
    record->header.closing = 0;
    if (!RegisterLiveHandle(record, HANDLE_VOL, sizeof *record)) {
        record->~MxVolHandle();
        memset(memory, 0, sizeof(MxVolHandle));
        ObjectFree(memory);
        return QN_OUT_OF_MEMORY();
    }
    *handle = record;
    // *handle is already set, so a failure from here on leaves the caller with a registered
    // record. DestroyVolHandle can take it apart in that state: it closes the mutex and releases
    // the decoder only where the record says so.
    if (CsMutexCreate(&record->header.mutex, nullptr, false, false, nullptr) != CS_OK) {
        ReportInternalError("Creation of MUTEX object failed");
        return kOutOfMemory;
    }
    // The name only appears in messages about the mutex.
    snprintf(record->header.mutex.name, sizeof record->header.mutex.name, "%s", "QNAPI.VOL");
    auto* api = new MxVolAPI(logging);
    if (api == nullptr)
        return QN_OUT_OF_MEMORY();
    record->header.object = api;
    // A decoder that does not load is no error. The result is remembered so that Release is called
    // only for a Load that succeeded.
    record->decoderReference = AudioDecoder::Load() ? 1 : 0;
    return kSuccess;
}

void DestroyVolHandle(MxVolHandle* handle) {
    if (handle == nullptr)
        return;
    // The record is unregistered first, so that it no longer counts as a live handle while its
    // parts are being taken down.
    UnregisterLiveHandle(handle);
    if (handle->decoderReference != 0)
        AudioDecoder::Release();
    if (handle->header.mutex.handle != nullptr)
        CsMutexClose(&handle->header.mutex);
    delete handle->api();
    handle->header.object = nullptr;
    handle->~MxVolHandle();
    memset(static_cast<void*>(handle), 0, sizeof *handle);
    ObjectFree(handle);
}

ResultCode EnterVolumeCall(void** window, uint32_t** status, ApiLockRecord* locks, void* volumeHandle,
                           void* driveHandle, bool global) {
    // The two handles change places: ApiEnter takes the drive before the volume. The flag after
    // the volume is true in every case, the one after the drive only when a drive handle is given.
    return ApiEnter(window, status, locks, driveHandle, driveHandle != nullptr, volumeHandle, true, global);
}

void CloseVolHandle(MxVolHandle* handle, ApiLockRecord* locks) {
    // The record must still exist while CloseHandleRecord works on its header and the locks, so it
    // is freed only afterwards.
    CloseHandleRecord(&handle->header, locks);
    DestroyVolHandle(handle);
}
