/*
 * Turns authoring requests into the files of a DVD-Video volume: titles, menus and attributes are
 * handed to the authoring content, and containers standing for the IFO, BUP and VOB files are hung
 * into the directory tree. Create has to succeed first, because it builds the file systems and the
 * VIDEO_TS entry the files belong to. PrepareRecording then lets the content settle its sizes,
 * makes or resizes the containers and lays the volume out. During recording a container delivers
 * its bytes through Command; the information files also need the sector addresses from Positions,
 * so they depend on a finished layout.
 */
#include "dvd/video_dvd_volume.h"

#include "dvd/raw_audio_dvd_volume.h"
#include "dvd/raw_dvd_volume.h"

#include <cstdio>
#include <cstring>

#include "base/charset.h"
#include "base/object_memory.h"
#include "base/owned.h"
#include "base/report.h"
#include "dvd/dvd_arrange.h"
#include "fs/udf/udf_volume.h"
#include "volume/data_container.h"
#include "volume/handle_objects.h"
#include "volume/vol_dir_entry.h"

namespace {

enum : uint32_t { kFileIfo, kFileBup, kFileMenuVob, kFileTitleVob, kFilePlayList };

// Attribute types of DVD-Video titles.
enum : uint32_t { kAttrStillTime = 1000, kAttrLoop = 1001, kAttrPlayListText = 1000000, kAttrButtons = 1000001 };

// Offsets of the DVD group of the wide creation options.
enum : uint32_t {
    // Byte offsets into the option record. The texts hold two-byte units and follow each other
    // without a gap: 16 + 111 * 2 = 238, and 238 + 17 * 2 = 272.
    kOptSetSize = 8,
    kOptSequence = 12,
    kOptSetId = 16,        // 111 units
    kOptVolumeId = 238,    // 17 units
    kOptCatalogue = 272,   // 16 bytes
    kOptWords = 288,       // four words
};

ResultCode BadRequest(const char* text, ResultCode code = kNotAllowed) {
    ReportBadRequest(text);
    return code;
}

}  // namespace

// One DVD file: its length is set before each layout, its bytes come from the authoring content.
class DvdFileContainer : public DataContainer {
 public:
    // The part counts from 0 while the file name counts from 1, so part 0 of title set 1 is
    // VTS_01_1.VOB. It matters for title VOBs alone; the other kinds pass 0.
    DvdFileContainer(VideoDvdVolume* volume, uint32_t kind, uint32_t titleSet, uint32_t part)
        : DataContainer(volume), volume_(volume), kind_(kind), titleSet_(titleSet), part_(part) {}

    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;
    // A length of 0 is a valid state: the container stays in the directory, writes nothing, and
    // Positions treats it as absent.
    void SetLength(uint64_t bytes) { SetSize(bytes); }
    uint32_t Kind() const { return kind_; }

 private:
    // Static with an untyped context because the authoring content calls it back for VOB data, as
    // often as it has packs ready.
    static ResultCode Send(void* context, const uint8_t* data, uint32_t packs);

    VideoDvdVolume* volume_;
    uint32_t kind_;
    uint32_t titleSet_;
    uint32_t part_;
};

// Lives on the stack of Command for one write, so the pointer given to the content is valid just
// until that call returns.
struct SendContext {
    DvdFileContainer* file;
    void* ctx;
};

ResultCode DvdFileContainer::Send(void* context, const uint8_t* data, uint32_t packs) {
    auto* send = static_cast<SendContext*>(context);
    FsVolumeZone* zone = send->file->Zone();
    // The zone takes at most its record buffer's size in one request.
    uint64_t left = uint64_t{packs} * kDvdPackSize;
    // 0x40000 bytes are 128 packs of 2048, so 300 packs go out as pieces of 128, 128 and 44. The
    // first failing piece ends the transfer and its code travels back through the content to
    // Command.
    while (left != 0) {
        const uint32_t piece = left < 0x40000 ? static_cast<uint32_t>(left) : 0x40000u;
        const ResultCode status = zone->SendRecData(send->ctx, data, piece);
        if (status != kSuccess)
            return status;
        data += piece;
        left -= piece;
    }
    return kSuccess;
}

ResultCode DvdFileContainer::Command(void* ctx, uint32_t op) {
    switch (op) {
    case ZONE_DATA_ADOPT: {
        FsVolumeZone* zone = Zone();
        // Pack counts and sector addresses are used as the same unit throughout, which holds only
        // if sector, user data and block are 2048 bytes each. Without a zone there is nothing to
        // compare yet.
        if (zone != nullptr && (zone->SectorSize() != 2048 || zone->UserDataSize() != 2048 || zone->BlockSize() != 2048)) {
            ReportErrorText("Illegal block/sector size for a DVD Video volume", 0);
            return kNotAllowed;
        }
        SetAlignment(0);
        return kSuccess;
    }
    case ZONE_DATA_PLACE: {
        // Information files and the start of each VOB set begin an alignment
        // unit of the medium (an ECC block of DVD), unless the options say not to.
        const bool starts = kind_ == kFileIfo || kind_ == kFileBup || kind_ == kFileMenuVob ||
                            (kind_ == kFileTitleVob && part_ == 0);
        const uint32_t unit = GetMediaAlignment();
        if (starts && volume_->optionWords[0] == 0 && unit > 1) {
            const uint32_t sector = GetSectorAddress();
            // Rounds up to the next multiple of the unit and leaves an aligned sector where it is:
            // with a unit of 16, sector 100 becomes (100 + 15) / 16 * 16 = 112 and the offset
            // grows by 12 packs, while sector 112 stays.
            const uint32_t aligned = (sector + unit - 1) / unit * unit;
            SetOffset(Offset() + uint64_t{aligned - sector} * kDvdPackSize);
        }
        return kSuccess;
    }
    case ZONE_DATA_WRITE: {
        // Covers a file made for an earlier layout that has no content any more.
        if (GetDataLength() == 0)
            return kSuccess;
        SendContext send = {this, ctx};
        const DvdAuthoring& authoring = volume_->Authoring();
        switch (kind_) {
        case kFileIfo:
        case kFileBup: {
            DvdFilePositions at;
            // Asked for at write time, since the addresses exist only once the layout has placed
            // the files. IFO and BUP share this path and pass the same arguments to WriteIfo, so
            // the backup is written from the same data as the original.
            ResultCode status = volume_->Positions(&at);
            if (status != kSuccess)
                return status;
            const uint32_t sectors = static_cast<uint32_t>(GetDataLength() / kDvdPackSize);
            Owned<uint8_t, ReleaseHeap> bytes(static_cast<uint8_t*>(AllocMem(size_t{sectors} * kDvdPackSize)));
            if (!bytes)
                return QN_OUT_OF_MEMORY();
            status = authoring.WriteIfo(titleSet_, at, bytes.get());
            if (status != kSuccess)
                return status;
            return Send(&send, bytes.get(), sectors);
        }
        case kFileMenuVob:
            return authoring.WriteMenuVobs(titleSet_, Send, &send);
        case kFileTitleVob:
            return authoring.WriteTitleVobs(titleSet_, part_, Send, &send);
        case kFilePlayList: {
            const uint64_t size = GetDataLength();
            // The text need not fill its last pack: 2100 bytes take 2 sectors, and the remaining
            // 1996 bytes stay zero from the memset below.
            const uint32_t sectors = static_cast<uint32_t>((size + kDvdPackSize - 1) / kDvdPackSize);
            Owned<uint8_t, ReleaseHeap> bytes(static_cast<uint8_t*>(AllocMem(size_t{sectors} * kDvdPackSize)));
            if (!bytes)
                return QN_OUT_OF_MEMORY();
            memset(bytes.get(), 0, size_t{sectors} * kDvdPackSize);
            uint64_t used = 0;
            char line[600];
            auto put = [&](const char* text) {
                const size_t length = strlen(text);
                // Text that would overrun the length is not copied but still counted. The buffer
                // stays intact and the comparison after the loop notices the mismatch.
                if (used + length <= size)
                    memcpy(bytes.get() + used, text, length);
                used += length;
            };
            put("[DISK]\r\n");
            if (volume_->PlayListText(0) != nullptr)
                put(volume_->PlayListText(0));
            for (uint32_t n = 1; n <= authoring.TitleSets(); ++n) {
                snprintf(line, sizeof line, "\r\n[Track_%u]\r\n", n);
                put(line);
                if (volume_->PlayListText(n) != nullptr)
                    put(volume_->PlayListText(n));
                // The part digit gives way to '?' when more than one part has data. Both forms are
                // one character long, which is why PlayListSize can count with '1'.
                const bool several = authoring.TitleSet(n)->titles.PartsWithData() > 1;
                snprintf(line, sizeof line, "Path=?:\\VIDEO_TS\\VTS_%2.2u_%c.VOB\r\n", n, several ? '?' : '1');
                put(line);
            }
            // The length was fixed by PlayListSize at layout time and the file's space with it, so
            // the text must come to exactly that many bytes. A change to the wording here has to
            // be made there too.
            if (used != size) {
                ReportInternalError("Inconsistency detected in VideoDvdPlvFile::Command()");
                return kInternalError;
            }
            return Send(&send, bytes.get(), sectors);
        }
        default:
            return kInternalError;
        }
    }
    default:
        return kInternalError;
    }
}

// ---- the volume -----------------------------------------------------------------------------

VideoDvdVolume::~VideoDvdVolume() {
    // These texts are heap copies the volume owns; SetAttribute allocates them.
    for (char*& text : playList_) {
        if (text != nullptr)
            FreeMem(text);
        text = nullptr;
    }
}

ResultCode VideoDvdVolume::Create(void* ctx, const void* options) {
    // The first zone doubles as the mark of a created volume: Create refuses to run on top of one,
    // and the title, menu and attribute methods refuse to run without one.
    if (GetFirstZone() != nullptr)
        return kBusy;
    if (dataZone == nullptr)
        return QN_OUT_OF_MEMORY();
    if (RecordWord(options, VOLOPT_FORMAT) != 4)
        return kBadParameter;
    char16_t setId[112];
    char16_t newVolumeId[18];
    // The buffers are one unit longer than the fields, 112 for 111 and 18 for 17, which leaves
    // room for a terminating zero.
    RecordText(options, kOptSetId, setId, 112);
    RecordText(options, kOptVolumeId, newVolumeId, 18);
    char catalogue[17] = {};
    memcpy(catalogue, static_cast<const uint8_t*>(options) + kOptCatalogue, 16);
    // The record has 16 bytes for the catalogue number, of which at most 13 characters are kept,
    // the length of a media catalogue number.
    catalogue[13] = 0;
    ResultCode result = SetVolumeSet(RecordWord(options, kOptSetSize), RecordWord(options, kOptSequence), setId, 112,
                                     newVolumeId, 18, catalogue);
    if (result != kSuccess)
        return result;
    // Copied before the file systems are made, because word 2 decides there whether Joliet is
    // added. Word 0 is read later, when files are placed: any value but 0 turns the alignment off.
    for (uint32_t i = 0; i < kOptionWords; ++i)
        optionWords[i] = RecordWord(options, kOptWords + 4 * i);
    volumeType = 4;
    result = MxVolume::Create(ctx, options);
    if (result == kSuccess)
        result = AttachZone(dataZone, nullptr);
    if (result != kSuccess)
        return result;
    SetDataPriorities();
    result = CreateFileSystems(ctx, FS_UDF | FS_ISO9660 | (optionWords[2] != 0 ? FS_JOLIET : 0u));
    // Players read UDF 1.02.
    if (result == kSuccess && udfVolume != nullptr)
        result = udfVolume->SetRevision(0x0102);
    if (result == kSuccess)
        HandDvdCopyInfo(ctx, this, 4);
    if (result == kSuccess)
        result = CreateDirSub(ctx, u"VIDEO_TS", u"\\", ADD_ACTION_FAIL, 0);
    // The entry is kept in videoTs_ for later calls: MakeFiles puts the DVD files under it and
    // ArrangeRegisteredFiles starts from it.
    if (result == kSuccess)
        result = ResolveDestination(ctx, u"\\VIDEO_TS", &videoTs_);
    return result;
}

ResultCode VideoDvdVolume::HandleFor(MxHandleObject** handle) {
    // A null pointer means the caller wants no handle, which is not an error.
    if (handle == nullptr)
        return kSuccess;
    MxFileHandle* made = New<MxFileHandle>(this);
    if (made == nullptr)
        return QN_OUT_OF_MEMORY();
    *handle = made;
    return kSuccess;
}

ResultCode VideoDvdVolume::TitleAddFile(void*, MxHandleObject** handle, uint32_t title, const void* file) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    ResultCode result = IsLocked();
    if (result == kSuccess)
        result = authoring_.TitleAddFile(title, static_cast<const mxFile*>(file)->Name);
    // The handle is made after the content has taken the file, so a refused file leaves the
    // caller's handle untouched.
    if (result == kSuccess)
        result = HandleFor(handle);
    return result;
}

ResultCode VideoDvdVolume::TitleDefineEntries(void*, uint32_t title, const uint32_t* entries, uint32_t count) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    ResultCode result = IsLocked();
    return result == kSuccess ? authoring_.TitleDefineEntries(title, entries, count) : result;
}

ResultCode VideoDvdVolume::MenuAddFile(void*, MxHandleObject** handle, uint32_t menu, const void* file) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    ResultCode result = IsLocked();
    if (result == kSuccess)
        result = authoring_.MenuAddFile(menu, static_cast<const mxFile*>(file)->Name);
    if (result == kSuccess)
        result = HandleFor(handle);
    return result;
}

ResultCode VideoDvdVolume::SetAttribute(void*, uint32_t title, uint32_t type, const void* data) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    // Title 0 addresses the volume as a whole, 1 and up the title sets, so a title must have been
    // added before it can get attributes.
    if (title > authoring_.TitleSets())
        return BadRequest("Addressed title does not exist");
    // Four numbers pass: 1000, 1001, 1000000 and 1000001. The default branch of the switch below
    // relies on this, as it can then be reached by the play list text alone.
    if (type > kAttrButtons || (type < kAttrPlayListText && type != kAttrStillTime && type != kAttrLoop))
        return BadRequest("This attribute is not supported for this format");
    if ((type == kAttrStillTime || type == kAttrLoop) && title == 0)
        return BadRequest("This attribute is not supported on volume level");
    uint32_t value = 0;
    // The play list text is a string that may be shorter than four bytes, so it is not read as a
    // number. Without data the value stays 0.
    if (data != nullptr && type != kAttrPlayListText)
        memcpy(&value, data, 4);
    switch (type) {
    case kAttrStillTime:
        return authoring_.SetStillTime(title, value);
    case kAttrLoop:
        // Missing data switches the loop on; a given value of 0 switches it off.
        return authoring_.SetLoop(title, data == nullptr || value != 0);
    case kAttrButtons:
        return authoring_.SetButtonsPerMenu(title, value);
    default: {
        // Releasing the old text first makes a second call replace it, and a null or empty text
        // simply remove it. What is stored is a copy, so the caller's string may go away
        // afterwards.
        if (playList_[title] != nullptr)
            FreeMem(playList_[title]);
        playList_[title] = nullptr;
        const char* text = static_cast<const char*>(data);
        if (text == nullptr || text[0] == 0)
            return kSuccess;
        const size_t length = strlen(text);
        playList_[title] = static_cast<char*>(AllocMem(length + 1));
        if (playList_[title] == nullptr)
            return QN_OUT_OF_MEMORY();
        memcpy(playList_[title], text, length + 1);
        return kSuccess;
    }
    }
}

// Adds up, piece by piece, the text that Command writes for the play list file. Only lengths
// matter here, so snprintf serves for its return value.
uint64_t VideoDvdVolume::PlayListSize() const {
    uint64_t size = strlen("[DISK]\r\n") + (playList_[0] != nullptr ? strlen(playList_[0]) : 0);
    char line[600];
    for (uint32_t n = 1; n <= authoring_.TitleSets(); ++n) {
        size += static_cast<uint64_t>(snprintf(line, sizeof line, "\r\n[Track_%u]\r\n", n));
        size += playList_[n] != nullptr ? strlen(playList_[n]) : 0;
        size += static_cast<uint64_t>(snprintf(line, sizeof line, "Path=?:\\VIDEO_TS\\VTS_%2.2u_%c.VOB\r\n", n, '1'));
    }
    return size;
}

ResultCode VideoDvdVolume::AddDvdFile(void* ctx, VolDirEntry* directory, const char16_t* name, uint32_t kind,
                                      uint32_t titleSet, uint32_t part, uint32_t priority, DvdFileContainer** made) {
    DvdFileContainer* container = New<DvdFileContainer>(this, kind, titleSet, part);
    ResultCode result = AddMadeFile(ctx, container, directory, name);
    if (result != kSuccess)
        return result;
    result = container->SetDataPriority(priority);
    if (result == kSuccess)
        *made = container;
    return result;
}

// Runs before each layout and may run again on the same volume: the slots remember the containers
// made so far, and a later run changes their lengths instead of adding the files twice.
ResultCode VideoDvdVolume::MakeFiles(void* ctx) {
    char16_t name[16];
    auto wide = [&](const char* text) {
        WidenBytes(text, name, 16);
        return name;
    };
    char text[16];
    ResultCode result = kSuccess;
    // Makes a file when it first has bytes and otherwise just updates its length, down to 0 if the
    // content is gone. After a failure the remaining calls do nothing, so result keeps the first
    // error.
    auto ensure = [&](DvdFileContainer** slot, const char* fileName, uint32_t kind, uint32_t owner, uint32_t part,
                      uint32_t priority, uint64_t bytes) {
        if (result != kSuccess)
            return;
        if (*slot == nullptr && bytes != 0)
            result = AddDvdFile(ctx, videoTs_, wide(fileName), kind, owner, part, priority, slot);
        if (result == kSuccess && *slot != nullptr)
            (*slot)->SetLength(bytes);
    };
    uint32_t sectors = 0;
    result = authoring_.IfoSectors(0, &sectors);
    // Priorities rise in the order IFO, menu, titles, BUP. The manager takes 2000, 2002 and 2003;
    // title set 1 takes 2010 to 2013 and title set 2 goes on at 2014. The parts of one title set
    // share a priority.
    ensure(&ifo_[0], "VIDEO_TS.IFO", kFileIfo, 0, 0, 2000, uint64_t{sectors} * kDvdPackSize);
    ensure(&menuVob_[0], "VIDEO_TS.VOB", kFileMenuVob, 0, 0, 2002, authoring_.ManagerMenus().Sectors() * kDvdPackSize);
    ensure(&bup_[0], "VIDEO_TS.BUP", kFileBup, 0, 0, 2003, uint64_t{sectors} * kDvdPackSize);
    for (uint32_t n = 1; n <= authoring_.TitleSets() && result == kSuccess; ++n) {
        const DvdTitleSet* set = authoring_.TitleSet(n);
        result = authoring_.IfoSectors(n, &sectors);
        snprintf(text, sizeof text, "VTS_%2.2u_%1.1u.IFO", n, 0u);
        ensure(&ifo_[n], text, kFileIfo, n, 0, 2006 + 4 * n, uint64_t{sectors} * kDvdPackSize);
        snprintf(text, sizeof text, "VTS_%2.2u_%1.1u.VOB", n, 0u);
        ensure(&menuVob_[n], text, kFileMenuVob, n, 0, 2007 + 4 * n, set->menus.Sectors() * kDvdPackSize);
        for (uint32_t part = 0; part < kTitleVobFiles; ++part) {
            snprintf(text, sizeof text, "VTS_%2.2u_%1.1u.VOB", n, part + 1);
            ensure(&titleVob_[n][part], text, kFileTitleVob, n, part, 2008 + 4 * n,
                   uint64_t{set->titles.PartSectors(part)} * kDvdPackSize);
        }
        snprintf(text, sizeof text, "VTS_%2.2u_%1.1u.BUP", n, 0u);
        ensure(&bup_[n], text, kFileBup, n, 0, 2009 + 4 * n, uint64_t{sectors} * kDvdPackSize);
    }
    bool anyText = false;
    for (const char* entry : playList_)
        anyText = anyText || entry != nullptr;
    if (result == kSuccess && anyText) {
        VolDirEntry* root = nullptr;
        result = ResolveDestination(ctx, u"\\", &root);
        if (result == kSuccess && playListFile_ == nullptr)
            result = AddDvdFile(ctx, root, u"CONTENT.PLV", kFilePlayList, 0, 0, kDefaultDataPriority, &playListFile_);
        if (result == kSuccess)
            playListFile_->SetLength(PlayListSize());
    }
    return result;
}

ResultCode VideoDvdVolume::Positions(DvdFilePositions* at) const {
    *at = DvdFilePositions{};
    // A file that was never made or has length 0 has no address of its own, so the caller's
    // fallback stands in for it.
    auto sector = [](const DvdFileContainer* file, uint32_t fallback) {
        return file != nullptr && file->GetDataLength() != 0 ? file->GetSectorAddress() : fallback;
    };
    at->vmgIfo = sector(ifo_[0], 0);
    at->vmgBup = sector(bup_[0], 0);
    at->vmgMenu = sector(menuVob_[0], at->vmgBup);
    for (uint32_t n = 1; n <= authoring_.TitleSets(); ++n) {
        at->vtsIfo[n - 1] = sector(ifo_[n], 0);
        at->vtsBup[n - 1] = sector(bup_[n], 0);
        // The order of these assignments matters, as each fallback is the address found just
        // before: without title VOBs the title address is that of the BUP, and without a menu VOB
        // the menu address is that of the titles.
        at->vtsTitle[n - 1] = sector(titleVob_[n][0], at->vtsBup[n - 1]);
        at->vtsMenu[n - 1] = sector(menuVob_[n], at->vtsTitle[n - 1]);
    }
    return kSuccess;
}

ResultCode VideoDvdVolume::PrepareRecording(void* ctx, bool check, FsSpaceInfo* info) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    // The content is prepared first because MakeFiles takes the sector counts from it, and the
    // base class comes last because it lays out files whose lengths must be final.
    ResultCode result = authoring_.Prepare(check);
    if (result == kSuccess)
        result = MakeFiles(ctx);
    if (result == kSuccess)
        result = DataVolume::PrepareRecording(ctx, check, info);
    return result;
}

ResultCode VideoDvdVolume::ArrangeRegisteredFiles() {
    return ArrangeDvdVideoFiles(this, videoTs_, nullptr, authoring_.TitleSets(), 0);
}

ResultCode VideoDvdVolume::SetFinalisation(void* ctx, uint32_t value) {
    // Closing only the session is allowed where the medium can take more sessions.
    bool allowed = value == 1;
    if (value == 2) {
        switch (GetMediumType()) {
        case 11: case 12: case 14: case 15: case 17: case 41: case 51: allowed = true; break;
        default: break;
        }
    }
    if (!allowed)
        return BadRequest("Type of finalisation not allowed for DVD Video volumes", kBadParameter);
    return DataVolume::SetFinalisation(ctx, value);
}

// ---- the factory ----------------------------------------------------------------------------

namespace {

MxVolume* MakeVideoDvdVolume(uint32_t) {
    return New<VideoDvdVolume>();
}

}  // namespace

void RegisterDvdVolumeTypes() {
    // The same number that Create demands as the format in the options.
    SetVolumeMaker(4, MakeVideoDvdVolume);
    RegisterRawDvdVolumeTypes();
    RegisterRawAudioDvdVolumeType();
}
