/*
 * Takes one MPEG source file through analysis and recording. Create copies the name, remembers the
 * file's size and identity, and feeds the content to a VobAnalyzer, which fills the data member.
 * Write depends on that result: it reopens the file, checks that it is still the same one, and
 * sends a range of packs to the sink. Program streams are copied in blocks with their navigation
 * packs replaced, while an elementary stream is wrapped into packs one at a time. No file stays
 * open between calls.
 */
#include "dvd/dvd_vob.h"

#include <cstring>

#include "base/charset.h"
#include "base/object_memory.h"
#include "base/owned.h"
#include "base/report.h"
#include "dvd/still_mux.h"
#include "dvd/vob_analyzer.h"
#include "platform/filelib.h"
#include "platform/message_ids.h"

namespace {

ResultCode Refuse(const char* text) {
    ReportErrorText(text, 0);
    return kBadProjectFile;
}

// Closes a source file, reporting a failure when asked to.
void CloseSource(DosFile* file, const char* name) {
    // A failed open leaves the handle null, and the SourceFile destructor still runs then.
    if (file == nullptr)
        return;
    const uint32_t error = DosCloseFile(file);
    if (error != 0)
        ReportFileMessage(MSG_FILE_CLOSE, name, error);
}

// Closes the file on whichever path the owning function returns. The name is borrowed and must
// outlive this object.
struct SourceFile {
    DosFile* file = nullptr;
    const char* name = nullptr;
    ~SourceFile() { CloseSource(file, name); }
};

// Reads up to `size` bytes; a short count means the end of the file.
ResultCode ReadSource(DosFile* file, const char* name, uint8_t* buffer, uint32_t size, uint32_t* count) {
    uint32_t got = 0;
    // One read may deliver less than was asked for, so reading goes on until the buffer is full or
    // a read returns nothing.
    while (got < size) {
        uint32_t piece = 0;
        const uint32_t error = DosReadFile(file, buffer + got, size - got, &piece);
        if (error != 0) {
            ReportFileMessage(MSG_FILE_READ, name, error);
            return kFileTooShort;
        }
        if (piece == 0)
            break;
        got += piece;
    }
    *count = got;
    return kSuccess;
}

}  // namespace

DvdVob::~DvdVob() {
    Reset();
}

void DvdVob::Reset() {
    if (name_ != nullptr)
        FreeMem(name_);
    name_ = nullptr;
    data.Reset();
    identity_ = SourceIdentity();
    sourceSize_ = 0;
}

ResultCode DvdVob::OpenSource(DosFile** file, bool check) {
    const uint32_t error = OpenFileExUtf8(file, name_, DOS_MODE_READ, 128);
    if (error != 0) {
        *file = nullptr;
        ReportFileMessage(MSG_FILE_OPEN, name_, error);
        return MapHostFileError(error);
    }
    (void)DosAdviseSequential(*file);
    if (!check)
        return kSuccess;
    uint64_t size = 0;
    // Size and identity must both match what Analyse recorded; otherwise the stored pack positions
    // could point into different content.
    if (DosGetOpenedSize(*file, &size) != 0 || size != sourceSize_ || !IsSameSource(*file, identity_))
        return ReportSourceChanged(name_);
    return kSuccess;
}

ResultCode DvdVob::Create(const char* fileName) {
    // The old name is freed here before the new one is copied, so fileName must not be this
    // object's own FileName().
    Reset();
    const size_t length = strlen(fileName);
    name_ = static_cast<char*>(AllocMem(length + 1));
    if (name_ == nullptr)
        return QN_OUT_OF_MEMORY();
    memcpy(name_, fileName, length + 1);
    const ResultCode status = Analyse();
    if (status != kSuccess)
        Reset();
    return status;
}

ResultCode DvdVob::Analyse() {
    SourceFile source;
    source.name = name_;
    ResultCode status = OpenSource(&source.file, false);
    if (status != kSuccess)
        return status;
    DosFileIdentity opened;
    // When the identity can't be queried, known keeps its reset value and the analysis still goes
    // on.
    if (DosGetOpenedIdentity(source.file, &opened) == 0) {
        identity_.volumeId = opened.volumeId;
        identity_.fileId = opened.fileId;
        identity_.writeTime = opened.writeTime;
        identity_.known = true;
    }
    (void)DosGetOpenedSize(source.file, &sourceSize_);
    Owned<uint8_t, ReleaseHeap> buffer(static_cast<uint8_t*>(AllocMem(kVobReadBlock)));
    if (!buffer)
        return QN_OUT_OF_MEMORY();
    uint32_t got = 0;
    status = ReadSource(source.file, name_, buffer.get(), kVobReadBlock, &got);
    if (status != kSuccess)
        return status;
    if (got < 4)
        return Refuse("File does not contain an MPEG stream");
    const uint8_t* b = buffer.get();
    // The first four bytes decide the kind: start code 0xBA opens a program stream pack, 0xB3 the
    // sequence header of a bare video stream.
    const bool program = b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0xBA;
    const bool elementary = b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0xB3;
    if (!program && !elementary)
        return Refuse("File does not contain a supported MPEG stream");
    VobAnalyzer analyzer(&data);
    uint64_t total = 0;
    bool ended = false;
    while (got != 0 && !ended) {
        total += got;
        if (elementary) {
            status = analyzer.ProcessElementary(b, got);
        } else {
            // The analyser gets one pack at a time and may set ended, which stops both loops. A
            // tail shorter than a pack is passed with its real size.
            for (uint32_t at = 0; at < got && !ended && status == kSuccess; at += kDvdPackSize) {
                const uint32_t size = got - at < kDvdPackSize ? got - at : uint32_t{kDvdPackSize};
                status = analyzer.ProcessPack(b + at, size, &ended);
            }
        }
        if (status != kSuccess)
            return status;
        // A block that isn't full was the last one, so no further read is needed.
        if (got < kVobReadBlock)
            break;
        status = ReadSource(source.file, name_, buffer.get(), kVobReadBlock, &got);
        if (status != kSuccess)
            return status;
    }
    return analyzer.Finish(total);
}

ResultCode DvdVob::Write(uint32_t first, uint32_t count, const NavContext& context, VobPackSink sink,
                         void* sinkContext) {
    // Added in 64 bits, so a large first plus count can't wrap round and pass the check.
    if (name_ == nullptr || uint64_t{first} + count > data.sizePacks) {
        ReportInternalError("Inconsistency encountered in VideoDvdVob::Write()");
        return kInternalError;
    }
    if (data.kind == VobStreamKind::kElementary)
        return WriteStill(first, count, context, sink, sinkContext);
    return WriteProgram(first, count, context, sink, sinkContext);
}

ResultCode DvdVob::WriteProgram(uint32_t first, uint32_t count, const NavContext& context, VobPackSink sink,
                                void* sinkContext) {
    SourceFile source;
    source.name = name_;
    ResultCode status = OpenSource(&source.file, true);
    if (status != kSuccess)
        return status;
    uint64_t reached = 0;
    if (DosSeekSetEx(source.file, uint64_t{first} * kDvdPackSize, &reached) != 0 ||
        reached != uint64_t{first} * kDvdPackSize) {
        ReportFileMessage(MSG_FILE_READ, name_, 0);
        return kFileTooShort;
    }
    Owned<uint8_t, ReleaseHeap> buffer(static_cast<uint8_t*>(AllocMem(kVobReadBlock)));
    if (!buffer)
        return QN_OUT_OF_MEMORY();
    // The VOBU that the next navigation pack opens.
    uint32_t unit = 0;
    // A range may begin inside a VOBU. That unit's navigation pack lies before the range, so the
    // first one to rewrite belongs to the next unit. With units at packs 0, 100 and 200 and first
    // = 150, unit becomes 2.
    while (unit < data.vobuCount && data.vobus[unit].firstPack < first)
        ++unit;
    uint32_t pack = first;
    uint32_t left = count;
    while (left != 0) {
        // A block of 0x40000 bytes holds 128 packs, so 300 packs go out as 128, 128 and 44.
        const uint32_t packs = left < kVobReadBlock / kDvdPackSize ? left : kVobReadBlock / kDvdPackSize;
        uint32_t got = 0;
        status = ReadSource(source.file, name_, buffer.get(), packs * kDvdPackSize, &got);
        if (status != kSuccess)
            return status;
        // The range was checked against the analysed size, so a short read means that the file has
        // shrunk since.
        if (got != packs * kDvdPackSize)
            return ReportSourceChanged(name_);
        for (uint32_t i = 0; i < packs; ++i, ++pack) {
            // Units are met in ascending order, so one running index is enough. The navigation
            // data is written into the buffer before the sink sees the block.
            if (unit < data.vobuCount && data.vobus[unit].firstPack == pack) {
                WriteNavData(data, unit, context, buffer.get() + i * kDvdPackSize);
                ++unit;
            }
        }
        status = sink(sinkContext, buffer.get(), packs);
        if (status != kSuccess)
            return status;
        left -= packs;
    }
    return kSuccess;
}

ResultCode DvdVob::WriteStill(uint32_t first, uint32_t count, const NavContext& context, VobPackSink sink,
                              void* sinkContext) {
    SourceFile source;
    source.name = name_;
    ResultCode status = OpenSource(&source.file, true);
    if (status != kSuccess)
        return status;
    Owned<uint8_t, ReleaseHeap> video(static_cast<uint8_t*>(AllocMem(kDvdPackSize)));
    Owned<uint8_t, ReleaseHeap> pack(static_cast<uint8_t*>(AllocMem(kDvdPackSize)));
    if (!video || !pack)
        return QN_OUT_OF_MEMORY();
    // The source is read sequentially, and some packs take no bytes from it. A range from pack 0
    // or 1 starts at the beginning of the file and needs no seek; one from pack 2 starts where
    // pack 3 reads.
    const uint64_t start = StillPackStreamOffset(first < 3 ? 3 : first);
    if (first > 1) {
        uint64_t reached = 0;
        if (DosSeekSetEx(source.file, start, &reached) != 0 || reached != start) {
            ReportFileMessage(MSG_FILE_READ, name_, 0);
            return kFileTooShort;
        }
    }
    for (uint32_t index = first; index < first + count; ++index) {
        uint32_t got = 0;
        // A pack without source payload leaves got at 0 and the file position unchanged.
        const uint32_t want = StillPackPayload(index);
        if (want != 0) {
            status = ReadSource(source.file, name_, video.get(), want, &got);
            if (status != kSuccess)
                return status;
            // The last video pack takes what is left; on a small still that is
            // pack 1, with the sub-picture pack still behind it.
            const uint64_t offset = StillPackStreamOffset(index);
            const uint64_t left = sourceSize_ > offset ? sourceSize_ - offset : 0;
            // With 700 bytes left and 2000 wanted, exactly 700 must arrive. An empty read or any
            // other count means that the source has changed.
            if (got == 0 || got != (left < want ? left : want))
                return ReportSourceChanged(name_);
        }
        WriteStillPack(data, index, video.get(), got, pack.get());
        // Pack 0 is the navigation pack of the still's first VOBU; its data goes in after the pack
        // has been built, as WriteStillPack fills the same buffer.
        if (index == 0)
            WriteNavData(data, 0, context, pack.get());
        status = sink(sinkContext, pack.get(), 1);
        if (status != kSuccess)
            return status;
    }
    return kSuccess;
}
