/*
 * Builds a DVD-Audio disc from ready-made file sets. TitleAddFileSet picks a slot by title number,
 * makes the file set there if the slot is empty, lets it create its entries in AUDIO_TS and hands
 * it the source records; titles outside the audio numbers go to the DVD-Video base class.
 * PrepareRecording then loads the audio manager's search tables into the volume. During recording
 * the sets' UpdateIfo methods ask the volume for its Layout and correct the information files from
 * it, so placement and table loading must both come first.
 */
#include "dvd/raw_audio_dvd_volume.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/owned.h"
#include "base/report.h"
#include "dvd/dvd_arrange.h"
#include "engine/file_sender.h"
#include "fs/udf/udf_directory.h"
#include "fs/udf/udf_volume.h"
#include "volume/vol_dir_entry.h"

namespace {

ResultCode Refuse(const char* text) {
    ReportErrorText(text, 0);
    return kNotAllowed;
}

ResultCode NoMemory(const char* where) {
    ReportOutOfMemory(where);
    return kOutOfMemory;
}

// The last sector of an object set's last file holding data, or kNoSector.
uint32_t LastObjectSector(const RawAvDvdObjSet* objects) {
    // A later file overwrites the result of an earlier one, so the answer follows the order of the
    // files in the set, not the highest address. With files at sector 1000 (50 sectors) and 1050
    // (20 sectors) it is 1050 + 20 - 1 = 1069. Files without a place are passed over.
    uint32_t last = kNoSector;
    for (uint32_t k = 0; objects != nullptr && k < objects->FileCount(); ++k) {
        const RawDvdFile* file = objects->File(k);
        if (file != nullptr && file->FirstSector() != kRawNoSector)
            last = file->FirstSector() + file->Sectors() - 1;
    }
    return last;
}

uint32_t FirstObjectSector(const RawAvDvdObjSet* objects) {
    const RawDvdFile* first = objects != nullptr ? objects->FirstFile() : nullptr;
    return first != nullptr ? first->FirstSector() : kNoSector;
}

}  // namespace

// ---- the simple audio manager ---------------------------------------------------------------

RawAudioDvdSimpleMgr::RawAudioDvdSimpleMgr(RawAudioDvdVolume* volume) : RawDvdFileSet(volume, 0), audio_(volume) {}

ResultCode RawAudioDvdSimpleMgr::AddFiles(void* ctx, VolDirEntry* directory) {
    return MakeFile(ctx, directory, "AUDIO_PP.IFO", 1000, nullptr, 0, &ifo_);
}

// Looks at the size alone. A longer source passes, since AddRecords can cut the recorded file down
// to kSamgFileSize.
ResultCode RawAudioDvdSimpleMgr::CheckIfoSource(const uint8_t*, uint32_t, uint64_t fileSize) {
    if (fileSize < kSamgFileSize)
        return Refuse("Illegal file size for a Simple Audio Manager");
    return kSuccess;
}

ResultCode RawAudioDvdSimpleMgr::AddRecords(void*, uint32_t count, const mxFile* records) {
    for (uint32_t i = 0; i < count; ++i) {
        if (records[i].FileType != kRawAudioSimpleMgr)
            return Refuse("Illegal file type for a Simple Audio Manager");
        const ResultCode result = SetIfoSource(&records[i]);
        if (result != kSuccess)
            return result;
        // Players read the manager's eight copies; the rest of the source is not recorded.
        if (volume_->Word(2) == 0 && ifo_ != nullptr)
            ifo_->SetSize(kSamgFileSize);
    }
    return kSuccess;
}

// Takes the positions at the moment of the call and the tables from the volume, so the files must
// be placed and PreLoadSrpt must have run before.
void RawAudioDvdSimpleMgr::UpdateSappt(uint8_t* block) {
    AudioDiscLayout at;
    audio_->Layout(&at);
    RebuildSappt(block, at, audio_->SearchTables());
}

// The first block is rebuilt before the fill, because the fill makes the copies from that block;
// the other way round they would keep the source's old play items.
void RawAudioDvdSimpleMgr::UpdateIfo(uint8_t* piece, uint32_t length) {
    // The transfer is the whole file; the fill reports any other and leaves it as it is.
    if (length == kSamgFileSize)
        UpdateSappt(piece);
    (void)FillSamgTransfer(piece, length);
}

// ---- the audio manager ----------------------------------------------------------------------

RawAudioDvdMgr::RawAudioDvdMgr(RawAudioDvdVolume* volume) : RawDvdFileSet(volume, 0), audio_(volume) {}

// An error can leave the IFO and BUP made with no object set. Nothing is undone here: the caller,
// AddToAudioSet, answers an error with RemoveFiles. The numbers 1010, 1011 and 1012 run in the
// order IFO, VOB, BUP.
ResultCode RawAudioDvdMgr::AddFiles(void* ctx, VolDirEntry* directory) {
    ResultCode result = MakeIfoAndBup(ctx, directory, "AUDIO_TS.IFO", 1010, "AUDIO_TS.BUP", 1012);
    if (result == kSuccess) {
        menus_ = NewObjSet(RawObjSetShape{"AUDIO_TS.VOB", 0, 0, 1, 1011, false});
        if (menus_ == nullptr)
            result = kOutOfMemory;
    }
    return result;
}

// Pairs a file type with the object set that takes it; the information file has no object set and
// so a null one. menus_ is set by AddFiles, which must have run before.
ResultCode RawAudioDvdMgr::AddRecords(void* ctx, uint32_t count, const mxFile* records) {
    const RawRecordPlace places[] = {{kRawAudioMgrIfo, nullptr}, {kRawAudioMgrMenu, menus_}};
    return SortRecords(ctx, count, records, places, std::size(places), 0, "Illegal file type for a DVD Audio Manager");
}

ResultCode RawAudioDvdMgr::CheckIfoSource(const uint8_t* head, uint32_t length, uint64_t fileSize) {
    return CheckAmgIfo(head, length, fileSize);
}

void RawAudioDvdMgr::UpdateIfo(uint8_t* piece, uint32_t length) {
    AudioDiscLayout at;
    audio_->Layout(&at);
    // A damaged table was refused when the set was taken; one damaged since stays as it is.
    (void)UpdateAmgIfo(piece, length, at);
}

// ---- the still video set --------------------------------------------------------------------

RawAudioDvdStillVideoSet::RawAudioDvdStillVideoSet(RawAudioDvdVolume* volume)
    : RawDvdFileSet(volume, 0), audio_(volume) {}

ResultCode RawAudioDvdStillVideoSet::AddFiles(void* ctx, VolDirEntry* directory) {
    ResultCode result = MakeIfoAndBup(ctx, directory, "AUDIO_SV.IFO", 1020, "AUDIO_SV.BUP", 1022);
    if (result == kSuccess) {
        menus_ = NewObjSet(RawObjSetShape{"AUDIO_SV.VOB", 0, 0, 1, 1021, false});
        if (menus_ == nullptr)
            result = kOutOfMemory;
    }
    return result;
}

ResultCode RawAudioDvdStillVideoSet::AddRecords(void* ctx, uint32_t count, const mxFile* records) {
    const RawRecordPlace places[] = {{kRawAudioStillIfo, nullptr}, {kRawAudioStillObjects, menus_}};
    return SortRecords(ctx, count, records, places, std::size(places), 0, "Illegal file type for a DVD Audio Still Video Set");
}

void RawAudioDvdStillVideoSet::UpdateIfo(uint8_t* piece, uint32_t length) {
    AudioDiscLayout at;
    audio_->Layout(&at);
    (void)UpdateAsvsIfo(piece, length, at);
}

// ---- the audio title sets -------------------------------------------------------------------

RawAudioDvdTitleSet::RawAudioDvdTitleSet(RawAudioDvdVolume* volume, uint32_t number)
    : RawDvdFileSet(volume, number), audio_(volume) {}

ResultCode RawAudioDvdTitleSet::AddFiles(void* ctx, VolDirEntry* directory) {
    // Sixteen bytes hold the twelve characters of a name such as ATS_07_0.IFO and its terminator.
    // The title range in AudioSlot keeps number_ to two digits.
    char ifo[16];
    char bup[16];
    snprintf(ifo, sizeof ifo, "ATS_%2.2u_%1.1u.IFO", number_, 0u);
    snprintf(bup, sizeof bup, "ATS_%2.2u_%1.1u.BUP", number_, 0u);
    // The three numbers of a set are consecutive and follow those of the set before: set 1 gets
    // 1030, 1031 and 1032 for IFO, AOB files and BUP, set 2 gets 1033 to 1035.
    ResultCode result = MakeIfoAndBup(ctx, directory, ifo, 1027 + 3 * number_, bup, 1029 + 3 * number_);
    if (result == kSuccess) {
        titles_ = NewObjSet(RawObjSetShape{"ATS_%2.2u_%1.1u.AOB", number_, 1, 9, 1028 + 3 * number_, false});
        if (titles_ == nullptr)
            result = kOutOfMemory;
    }
    return result;
}

ResultCode RawAudioDvdTitleSet::AddRecords(void* ctx, uint32_t count, const mxFile* records) {
    const RawRecordPlace places[] = {{kRawAudioTsIfo, nullptr}, {kRawAudioTsObjects, titles_}};
    return SortRecords(ctx, count, records, places, std::size(places), 0, "Illegal file type for a DVD Audio Title Set");
}

void RawAudioDvdTitleSet::UpdateIfo(uint8_t* piece, uint32_t length) {
    AudioDiscLayout at;
    audio_->Layout(&at);
    // The tables were checked when they were loaded.
    (void)UpdateAtsIfo(piece, length, number_, at, audio_->SearchTables());
}

// ---- the volume -----------------------------------------------------------------------------

RawAudioDvdVolume::~RawAudioDvdVolume() {
    delete simpleMgr_;
    delete audioMgr_;
    delete stillVideo_;
    for (RawDvdFileSet*& set : audioSets_) {
        delete set;
        set = nullptr;
    }
}

// A volume that has a zone is already created and is refused. AUDIO_TS is resolved right here, so
// audioTs_ is set before a set is added, while VIDEO_TS waits for the first video set.
ResultCode RawAudioDvdVolume::Create(void* ctx, const void* options) {
    if (GetFirstZone() != nullptr)
        return kBusy;
    if (RecordWord(options, VOLOPT_FORMAT) != 16)
        return kBadParameter;
    ResultCode result = CreateDvd(ctx, options, 16);
    if (result == kSuccess)
        result = ResolveDestination(ctx, u"\\AUDIO_TS", &audioTs_);
    return result;
}

// Returns the address of the slot, so callers can fill or clear it. A null return means that the
// title is no audio title, which TitleAddFileSet and TitleDeleteFileSet use to choose between the
// audio sets and the base class. Title 103 gives audioSets_[2], 199 gives the last slot and 200
// gives null.
RawDvdFileSet** RawAudioDvdVolume::AudioSlot(uint32_t title) {
    switch (title) {
    case kAudioTitleSimpleMgr: return &simpleMgr_;
    case kAudioTitleMgr: return &audioMgr_;
    case kAudioTitleStillVideo: return &stillVideo_;
    default: break;
    }
    if (title >= kAudioTitleFirstSet && title < kAudioTitleFirstSet + kAudioTitleSets)
        return &audioSets_[title - kAudioTitleFirstSet];
    return nullptr;
}

// Finds or makes the set and then adds the records. If the set was made in this call, an error
// takes it away again with its files. A set that was there before stays, along with whatever it
// took before the error.
ResultCode RawAudioDvdVolume::AddToAudioSet(void* ctx, uint32_t title, uint32_t count, const mxFile* records) {
    RawDvdFileSet** slot = AudioSlot(title);
    if (slot == nullptr)
        return kInternalError;
    bool made = false;
    if (*slot == nullptr) {
        RawDvdFileSet* set = nullptr;
        const char* where = "RawAudioDvdVolume::TitleAddFileSet(ATS)";
        switch (title) {
        case kAudioTitleSimpleMgr:
            set = New<RawAudioDvdSimpleMgr>(this);
            where = "RawAudioDvdVolume::TitleAddFileSet(SAMG)";
            break;
        case kAudioTitleMgr:
            set = New<RawAudioDvdMgr>(this);
            where = "RawAudioDvdVolume::TitleAddFileSet(AMG)";
            break;
        case kAudioTitleStillVideo:
            set = New<RawAudioDvdStillVideoSet>(this);
            where = "RawAudioDvdVolume::TitleAddFileSet(ASVS)";
            break;
        default:
            set = New<RawAudioDvdTitleSet>(this, title - kAudioTitleFirstSet + 1);
            break;
        }
        if (set == nullptr)
            return NoMemory(where);
        const ResultCode result = set->AddFiles(ctx, audioTs_);
        if (result != kSuccess) {
            // AddFiles may have stopped halfway with some entries already in AUDIO_TS, so they are
            // removed while the set still knows them.
            set->RemoveFiles(ctx);
            delete set;
            return result;
        }
        *slot = set;
        made = true;
    }
    const ResultCode result = (*slot)->AddRecords(ctx, count, records);
    if (result != kSuccess && made) {
        (*slot)->RemoveFiles(ctx);
        delete *slot;
        *slot = nullptr;
    }
    return result;
}

// Used for title 0, where the type of a record decides its set. Records go in one at a time and
// the first error ends the loop. Sets made for earlier records stay: if an audio manager IFO is
// accepted and its menu file then refused, the manager remains.
ResultCode RawAudioDvdVolume::AddByFileTypes(void* ctx, uint32_t count, const mxFile* records) {
    for (uint32_t i = 0; i < count; ++i) {
        const mxFile* record = &records[i];
        ResultCode result = kSuccess;
        switch (record->FileType) {
        case kRawAudioSimpleMgr:
            result = AddToAudioSet(ctx, kAudioTitleSimpleMgr, 1, record);
            break;
        case kRawAudioMgrIfo:
        case kRawAudioMgrMenu:
            result = AddToAudioSet(ctx, kAudioTitleMgr, 1, record);
            break;
        case kRawAudioStillIfo:
        case kRawAudioStillObjects:
            result = AddToAudioSet(ctx, kAudioTitleStillVideo, 1, record);
            break;
        case kRawVmgIfo:
        case kRawVmgMenu:
            result = AddToManager(ctx, 1, record);
            if (result != kSuccess)
                DropVideoDirectoryWhenUnused(ctx);
            break;
        default:
            result = Refuse("Illegal file type for a DVD Audio volume");
            break;
        }
        if (result != kSuccess)
            return result;
    }
    return kSuccess;
}

ResultCode RawAudioDvdVolume::TitleAddFileSet(void* ctx, uint32_t title, uint32_t count, const void* files) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    ResultCode result = IsLocked();
    if (result != kSuccess)
        return result;
    const auto* records = static_cast<const mxFile*>(files);
    if (title == 0)
        return AddByFileTypes(ctx, count, records);
    if (AudioSlot(title) != nullptr)
        return AddToAudioSet(ctx, title, count, records);
    // Any other title is a DVD-Video set, whose VIDEO_TS comes with the first of them.
    result = RawAvDvdVolume::TitleAddFileSet(ctx, title, count, files);
    if (result != kSuccess)
        DropVideoDirectoryWhenUnused(ctx);
    return result;
}

ResultCode RawAudioDvdVolume::TitleDeleteFileSet(void* ctx, uint32_t title) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    ResultCode result = IsLocked();
    if (result != kSuccess)
        return result;
    RawDvdFileSet** slot = AudioSlot(title);
    if (slot == nullptr) {
        result = RawAvDvdVolume::TitleDeleteFileSet(ctx, title);
        DropVideoDirectoryWhenUnused(ctx);
        return result;
    }
    if (*slot == nullptr) {
        ReportBadRequest("Addressed title set does not exist");
        return kNotAllowed;
    }
    (*slot)->RemoveFiles(ctx);
    delete *slot;
    *slot = nullptr;
    return kSuccess;
}

// The pointer is cleared once the entries are removed; otherwise it would refer to an entry that
// is gone and pass the first test on the next call.
void RawAudioDvdVolume::DropVideoDirectoryWhenUnused(void* ctx) {
    if (videoTs_ == nullptr || Manager() != nullptr || GetNumberOfTitleSets() != 0)
        return;
    VolDirEntry::RemoveEntries(ctx, videoTs_, fsMask);
    videoTs_ = nullptr;
}

// Searches from the top, so gaps count: with sets 1 and 4 in use the answer is 4, not 2.
uint32_t RawAudioDvdVolume::GetNumberOfAudioTitleSets() const {
    for (uint32_t n = kAudioTitleSets; n > 0; --n) {
        if (audioSets_[n - 1] != nullptr)
            return n;
    }
    return 0;
}

uint32_t RawAudioDvdVolume::GetAmgIfoStartSector() {
    return audioMgr_ != nullptr ? audioMgr_->IfoSector() : kNoSector;
}

uint32_t RawAudioDvdVolume::GetAtsIfoStartSector(uint32_t index) {
    return index < kAudioTitleSets && audioSets_[index] != nullptr ? audioSets_[index]->IfoSector() : kNoSector;
}

// Tells two kinds of absence apart: kNoSector for a missing set, 0 for a set without object files.
// Layout turns the 0 back into kNoSector, so the IFO corrections see one marker for both.
uint32_t RawAudioDvdVolume::GetAobStartSector(uint32_t index) {
    if (index >= kAudioTitleSets || audioSets_[index] == nullptr)
        return kNoSector;
    const uint32_t first = FirstObjectSector(audioSets_[index]->Titles());
    return first != kNoSector ? first : 0;
}

uint32_t RawAudioDvdVolume::GetAsvsIfoStartSector() {
    return stillVideo_ != nullptr ? stillVideo_->IfoSector() : kNoSector;
}

void RawAudioDvdVolume::Layout(AudioDiscLayout* at) {
    // Clearing comes first because the fields of absent sets are skipped below and must hold the
    // cleared value, not that of an earlier call.
    ClearAudioDiscLayout(at);
    at->amgIfo = GetAmgIfoStartSector();
    if (audioMgr_ != nullptr) {
        at->amgMenu = FirstObjectSector(audioMgr_->Menus());
        at->amgBupLast = audioMgr_->BupLastSector();
    }
    at->asvsIfo = GetAsvsIfoStartSector();
    if (stillVideo_ != nullptr) {
        at->asvsObjects = FirstObjectSector(stillVideo_->Menus());
        at->asvsBupLast = stillVideo_->BupLastSector();
    }
    for (uint32_t i = 0; i < kAudioTitleSets; ++i) {
        at->atsIfo[i] = GetAtsIfoStartSector(i);
        const uint32_t aob = GetAobStartSector(i);
        at->atsObjects[i] = aob == 0 ? kNoSector : aob;
        if (audioSets_[i] != nullptr) {
            at->atsObjectsLast[i] = LastObjectSector(audioSets_[i]->Titles());
            at->atsBupLast[i] = audioSets_[i]->BupLastSector();
        }
    }
    for (uint32_t i = 0; i < kAudioVideoTitleSets; ++i) {
        at->vtsIfo[i] = GetIfoStartSector(i);
        at->vtsObjects[i] = GetVobStartSector(i);
    }
}

namespace {

ResultCode ReadSource(void* context, uint64_t offset, uint8_t* out, uint32_t size) {
    auto* source = static_cast<FileAccess*>(context);
    ResultCode result = source->Seek(offset);
    uint32_t got = 0;
    if (result == kSuccess)
        result = source->Read(out, size, size, &got);
    return result;
}

}  // namespace

ResultCode RawAudioDvdVolume::PreLoadSrpt(void*) {
    // Old tables go first, so an audio manager that was removed or replaced leaves nothing behind.
    // Without a manager, or without a source for its IFO, the call succeeds with empty tables.
    memset(&tables_, 0, sizeof tables_);
    if (audioMgr_ == nullptr || !audioMgr_->HasIfoSource())
        return kSuccess;
    FileAccess source;
    ResultCode result = source.SetName(audioMgr_->IfoSourceName());
    if (result == kSuccess)
        result = source.Open(0x30C0, 0);
    if (result != kSuccess)
        return result;
    result = LoadAudioSearchTables(ReadSource, &source, source.Size(), &tables_);
    // The file is closed before the load result is looked at, so that an error while reading still
    // releases it. The read error takes precedence; a close error is returned when the read went
    // well.
    const ResultCode closed = source.Close();
    return result != kSuccess ? result : closed;
}

ResultCode RawAudioDvdVolume::ArrangeDvdFiles() {
    return ArrangeDvdVideoFiles(this, videoTs_, audioTs_, GetNumberOfTitleSets(), GetNumberOfAudioTitleSets());
}

// A load error ends the call before the base class starts. With Word(2) other than 0 no tables are
// loaded, and the simple manager's AddRecords likewise leaves the file size alone.
ResultCode RawAudioDvdVolume::PrepareRecording(void* ctx, bool check, FsSpaceInfo* info) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    ResultCode result = kSuccess;
    // The title sets' corrections read the tables while the files are recorded.
    if (Word(2) == 0)
        result = PreLoadSrpt(ctx);
    if (result != kSuccess)
        return result;
    return RawAvDvdVolume::PrepareRecording(ctx, check, info);
}

// ---- the factory ----------------------------------------------------------------------------

namespace {

MxVolume* MakeRawAudioDvdVolume(uint32_t) {
    return New<RawAudioDvdVolume>();
}

}  // namespace

// Has to run before the factory is asked for a volume of type 16.
void RegisterRawAudioDvdVolumeType() {
    SetVolumeMaker(16, MakeRawAudioDvdVolume);
}
