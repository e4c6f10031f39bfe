/*
 * Builds DVD-Video and HD DVD volumes from prepared file sets and registers the makers for five
 * volume types. Creation attaches the data zone, makes the file systems and the directory for the
 * sets; after that, records are added to a manager slot or to numbered title set slots, each slot
 * being made when first used. The volume owns the sets while the directory trees own their files,
 * so a set's files leave the trees before the set is deleted. Preparing a recording first puts the
 * files' priorities right and places two separators in the data zone; a successful unmount takes
 * these out again, and the next recording places them anew.
 */
#include "dvd/raw_dvd_volume.h"

#include <cstdio>
#include <cstring>

#include "base/charset.h"
#include "base/object_memory.h"
#include "base/owned.h"
#include "base/report.h"
#include "device/medium_codes.h"
#include "dvd/dvd_arrange.h"
#include "engine/media.h"
#include "fs/udf/udf_volume.h"
#include "volume/dr_info.h"
#include "volume/vol_dir_entry.h"

namespace {

// Offsets of the DVD and HD DVD groups of the wide creation options.
enum : uint32_t {
    // Text fields are counted in 16-bit units, which fixes the offsets that follow: 16 + 111 * 2 =
    // 238 and 238 + 17 * 2 = 272.
    kOptSetSize = 8,
    kOptSequence = 12,
    kOptSetId = 16,        // 111 units
    kOptVolumeId = 238,    // 17 units
    kOptCatalogue = 272,   // 16 bytes, DVD only
    kOptDvdWords = 288,    // W1 to W4
    // HD DVD options carry no catalogue, so their words start at the offset where DVD options keep
    // it. The same bytes mean different things in the two layouts, and only the volume type tells
    // which one applies.
    kOptHdWords = 272,     // W1, W2, W5, W6, W7
};

// Reports the text and hands back the code, so that a caller can refuse in a single return
// statement.
ResultCode Refuse(const char* text, ResultCode code = kNotAllowed) {
    ReportErrorText(text, 0);
    return code;
}

// The same for requests that don't fit the volume's present state or format; they go through the
// other reporting call.
ResultCode BadRequest(const char* text, ResultCode code = kNotAllowed) {
    ReportBadRequest(text);
    return code;
}

// The manager can be addressed by two numbers. Callers test this before they use a title number as
// a slot index.
bool IsManagerTitle(uint32_t title) {
    return title == 0 || title == kRawManagerTitle;
}

}  // namespace

// ---- creation -------------------------------------------------------------------------------

RawAvDvdVolume::RawAvDvdVolume() : separators_{FsVolumeZoneSeparator(false), FsVolumeZoneSeparator(false)} {}

RawAvDvdVolume::~RawAvDvdVolume() {
    // The separators are members of this object, and C++ destroys members before the base classes.
    // They leave the zone first so that it keeps no pointers to them.
    RemoveSeparators();
    // The files belong to the trees, which the base classes destroy.
    delete manager_;
    manager_ = nullptr;
    for (RawDvdFileSet*& set : titleSets_) {
        delete set;
        set = nullptr;
    }
}

ResultCode RawAvDvdVolume::Create(void* ctx, const void* options) {
    // An existing zone marks a volume that has already been created; a second creation is refused
    // before anything changes.
    if (GetFirstZone() != nullptr)
        return kBusy;
    // CreateDvd also handles types 16 and 20, but this entry accepts only 6 and 19.
    const uint32_t type = RecordWord(options, VOLOPT_FORMAT);
    if (type != 6 && type != 19)
        return kBadParameter;
    return CreateDvd(ctx, options, type);
}

// Sets up the volume in a fixed order: the options are read into members first, then the base
// volume, the zone, the file systems and finally the directories. A failing step ends the creation
// with its result, and nothing is undone here.
ResultCode RawAvDvdVolume::CreateDvd(void* ctx, const void* options, uint32_t type) {
    if (GetFirstZone() != nullptr)
        return kBusy;
    if (dataZone == nullptr)
        return QN_OUT_OF_MEMORY();
    hd_ = type == 19 || type == 20;
    slots_ = hd_ ? kRawHdSlots : kRawVideoSlots;
    // Both buffers are one unit longer than their option fields (111 and 17).
    char16_t setId[112];
    char16_t newVolumeId[18];
    RecordText(options, kOptSetId, setId, 112);
    RecordText(options, kOptVolumeId, newVolumeId, 18);
    char newCatalogue[17] = {};
    // The field is 16 bytes long, but only the first 13 characters count: the zero at index 13
    // ends the string whatever follows. An HD DVD volume passes an empty catalogue.
    if (!hd_) {
        memcpy(newCatalogue, static_cast<const uint8_t*>(options) + kOptCatalogue, 16);
        newCatalogue[13] = 0;
    }
    ResultCode result = SetVolumeSet(RecordWord(options, kOptSetSize), RecordWord(options, kOptSequence), setId, 112,
                                     newVolumeId, 18, newCatalogue);
    if (result != kSuccess)
        return result;
    // HD DVD options hold W1, W2, W5, W6 and W7 without gaps, while words_ is indexed by word
    // number less one. The third stored word, at offset 272 + 8 = 280, therefore goes to
    // words_[4], and words_[2] and words_[3] aren't set here.
    if (hd_) {
        words_[0] = RecordWord(options, kOptHdWords);
        words_[1] = RecordWord(options, kOptHdWords + 4);
        words_[4] = RecordWord(options, kOptHdWords + 8);
        words_[5] = RecordWord(options, kOptHdWords + 12);
        words_[6] = RecordWord(options, kOptHdWords + 16);
    } else {
        for (uint32_t i = 0; i < 4; ++i)
            words_[i] = RecordWord(options, kOptDvdWords + 4 * i);
        words_[6] = 1;
    }
    volumeType = static_cast<int32_t>(type);
    result = MxVolume::Create(ctx, options);
    if (result == kSuccess)
        result = AttachZone(dataZone, nullptr);
    if (result != kSuccess)
        return result;
    SetDataPriorities();
    // HD DVD gets UDF alone. DVD gets UDF and ISO 9660, with Joliet added when W3 is not zero.
    const FsMask mask = hd_ ? FS_UDF : FS_UDF | FS_ISO9660 | (words_[2] != 0 ? FS_JOLIET : 0u);
    result = CreateFileSystems(ctx, mask);
    if (result == kSuccess && udfVolume != nullptr) {
        // Players read UDF 1.02 on DVD; HD DVD asks for 2.50 unless told otherwise.
        if (!hd_)
            result = udfVolume->SetRevision(0x0102);
        else if (words_[6] == 0)
            result = udfVolume->SetRevisionAndOptions(ctx, 0x0250, 0, 16, 0);
    }
    // Both separators may lie anywhere at first; PlaceSeparators narrows the second one when the
    // medium calls for it.
    separators_[0].SetBounds(0, ~uint64_t{0});
    separators_[1].SetBounds(0, ~uint64_t{0});
    if (result != kSuccess)
        return result;
    HandDvdCopyInfo(ctx, this, type);
    // This type starts with AUDIO_TS alone. videoTs_ stays null, and VIDEO_TS is found or made by
    // FillSet once the first set arrives.
    if (type == 16)
        return CreateDirSub(ctx, u"AUDIO_TS", u"\\", ADD_ACTION_FAIL, 0);
    if (hd_) {
        result = CreateDirSub(ctx, u"HVDVD_TS", u"\\", ADD_ACTION_FAIL, 0);
        if (result == kSuccess)
            result = ResolveDestination(ctx, u"\\HVDVD_TS", &videoTs_);
        // ADV_OBJ is made only when W6 is not zero.
        if (result == kSuccess && words_[5] != 0) {
            result = CreateDirSub(ctx, u"ADV_OBJ", u"\\", ADD_ACTION_FAIL, 0);
            if (result == kSuccess)
                result = ResolveDestination(ctx, u"\\ADV_OBJ", &advObj_);
        }
        return result;
    }
    return EnsureVideoDirectory(ctx);
}

// Finds or creates the directory that takes the sets' files. The lookup comes first because the
// creation is asked to fail on an existing name.
ResultCode RawAvDvdVolume::EnsureVideoDirectory(void* ctx) {
    // On HD DVD videoTs_ already points to HVDVD_TS, so this early return also keeps FillSet from
    // adding a VIDEO_TS to such a volume.
    if (videoTs_ != nullptr)
        return kSuccess;
    ResultCode result = ResolveDestination(ctx, u"\\VIDEO_TS", &videoTs_);
    if (result == kSuccess)
        return kSuccess;
    // A failed lookup must not leave a value behind that the test above would later take for a
    // found directory.
    videoTs_ = nullptr;
    result = CreateDirSub(ctx, u"VIDEO_TS", u"\\", ADD_ACTION_FAIL, 0);
    if (result == kSuccess)
        result = ResolveDestination(ctx, u"\\VIDEO_TS", &videoTs_);
    return result;
}

// ---- the files of the sets -------------------------------------------------------------------

ResultCode RawAvDvdVolume::MakeSetFile(void* ctx, VolDirEntry* directory, RawDvdFileSet* set, const char* name,
                                       uint32_t priority, RawAvDvdObjSet* objects, uint32_t index, RawDvdFile** made) {
    *made = nullptr;
    if (directory == nullptr)
        return kInternalError;
    RawDvdFile* container = New<RawDvdFile>(this, set, objects, index);
    char16_t wide[32];
    WidenBytes(name, wide, 32);
    ResultCode result = AddMadeFile(ctx, container, directory, wide);
    if (result != kSuccess)
        return result;
    result = container->SetDataPriority(priority);
    // The file is already in the trees by now, so a refused priority has to take it out again.
    // `made` stays null on every failure.
    if (result != kSuccess) {
        RemoveSetFile(ctx, container);
        return result;
    }
    *made = container;
    return kSuccess;
}

// Removes the file's entries one at a time from the head of its list. The loop stops while one
// entry is left: removing that one destroys the file, and testing file->first again would then
// read freed memory.
void RawAvDvdVolume::RemoveSetFile(void* ctx, RawDvdFile* file) {
    if (file == nullptr)
        return;
    // The last entry takes the file with it.
    while (file->first != nullptr && file->first->next != nullptr)
        VolDirEntry::RemoveEntries(ctx, file->first, fsMask);
    if (file->first != nullptr)
        VolDirEntry::RemoveEntries(ctx, file->first, fsMask);
}

// ---- files recorded directly ----------------------------------------------------------------

void RawAvDvdVolume::AdoptRecordedSection(uint32_t index) {
    // Marks a recorded section as used by a set. The gap that kept its sectors occupied is
    // detached and deleted, which frees the range for the real data; ReleaseRecordedSections does
    // the reverse.
    if (index >= kDrMaxSections)
        return;
    FsVolumeZoneData* placeholder = placeholders[index];
    placeholders[index] = nullptr;
    if (placeholder != nullptr) {
        if (placeholder->Zone() != nullptr)
            placeholder->Detach();
        delete placeholder;
    }
    sectionInUse[index] = true;
}

// Gives back the recorded sections that a set's menu and title objects used. It reads the set's
// object lists, so it has to run before the set is deleted. Sections are matched by their start
// sector, and each gets a gap so that later data stay off its sectors.
void RawAvDvdVolume::ReleaseRecordedSections(RawDvdFileSet* set) {
    if (set == nullptr || dataZone == nullptr || dataZone->SectorSize() == 0)
        return;
    for (RawAvDvdObjSet* objects : {set->Menus(), set->Titles()}) {
        if (objects == nullptr)
            continue;
        const ListHead& objs = objects->Objs();
        for (RawAvDvdObj* obj = ListFirst<RawAvDvdObj>(objs); obj != nullptr; obj = ListNext(objs, obj)) {
            if (obj->recordedSector == kRawNoSector)
                continue;
            for (uint32_t i = 0; i < drInfo.sectionCount && i < kDrMaxSections; ++i) {
                const DrSection& section = drInfo.sections[i];
                // A section that starts before the zone is skipped, as the subtraction for its
                // offset below would wrap.
                if (!sectionInUse[i] || section.start != obj->recordedSector || section.start < dataZone->Start())
                    continue;
                sectionInUse[i] = false;
                // The section counts as unused from here on, even if it already has a placeholder
                // or is empty and needs no gap.
                if (placeholders[i] != nullptr || section.length == 0)
                    continue;
                // Recorded sectors the layout keeps off, never written.
                auto* gap = New<FsVolumeZoneGap>(false);
                if (gap == nullptr) {
                    ReportOutOfMemory("RawAvDvdVolume::ReleaseRecordedSections()");
                    continue;
                }
                // The offset is in bytes from the start of the zone: a section at sector 1000 in a
                // zone starting at 200, with 2048-byte sectors, gives 800 * 2048 = 1638400. The
                // product is 64 bits wide because 2097152 such sectors already exceed 32 bits.
                const uint64_t offset = uint64_t{section.start - dataZone->Start()} * dataZone->SectorSize();
                (void)gap->SetDataPriority(drInfo.dataPriority);
                // Equal lower and upper bounds leave the gap a single possible position, the one
                // where the sectors were recorded.
                gap->SetBounds(offset, offset);
                gap->SetOffset(offset);
                gap->SetSize(uint64_t{section.length} * dataZone->SectorSize());
                gap->SetFlags(ZD_FIXED | ZD_RECORDED);
                // A gap becomes a placeholder only once the zone has taken it; until then it is
                // still this function's to delete.
                if (dataZone->AddData(gap) != kSuccess) {
                    delete gap;
                    continue;
                }
                placeholders[i] = gap;
            }
        }
    }
}

// ---- the title sets -------------------------------------------------------------------------

ResultCode RawAvDvdVolume::CheckTitleSlot(void*, uint32_t title, bool quiet) {
    // Decides whether a title number can be addressed. With `quiet` set, an occupied slot is
    // acceptable, which suits adding records to an existing set; without it, an occupied slot is
    // refused. A number above slots_ is refused either way.
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    if (IsManagerTitle(title)) {
        if (manager_ != nullptr && !quiet)
            return BadRequest("Video Manager already exists in volume");
        return kSuccess;
    }
    if (title > slots_)
        return Refuse("Illegal title number");
    if (titleSets_[title - 1] != nullptr && !quiet)
        return BadRequest("Addressed title set already exists in volume");
    return kSuccess;
}

// Makes a manager object only when the slot is empty. `fresh` is null both for an occupied slot
// and when memory runs out; FillSet tells the two apart by looking at the slot.
ResultCode RawAvDvdVolume::AddToManager(void* ctx, uint32_t count, const mxFile* records) {
    RawDvdFileSet* fresh = nullptr;
    if (manager_ == nullptr)
        fresh = hd_ ? static_cast<RawDvdFileSet*>(New<RawHdDvdVmg>(this))
                    : static_cast<RawDvdFileSet*>(New<RawVideoDvdVmg>(this));
    return FillSet(ctx, &manager_, fresh, 0, count, records);
}

ResultCode RawAvDvdVolume::AddToTitleSet(void* ctx, uint32_t title, uint32_t count, const mxFile* records) {
    // Title numbers start at 1 and the array at 0, so title 0 would index in front of the array.
    if (title == 0 || title > slots_)
        return Refuse("Illegal title number");
    RawDvdFileSet** slot = &titleSets_[title - 1];
    RawDvdFileSet* fresh = nullptr;
    if (*slot == nullptr)
        fresh = hd_ ? static_cast<RawDvdFileSet*>(New<RawHdDvdVts>(this, title))
                    : static_cast<RawDvdFileSet*>(New<RawVideoDvdVts>(this, title));
    return FillSet(ctx, slot, fresh, title, count, records);
}

// Adds records to the set in `slot`, putting `fresh` there first if the slot is empty. `fresh`
// belongs to this function from the call on: it ends up in the slot or is deleted. If the records
// fail, a set made by this same call is removed again, while a set that was there before stays.
ResultCode RawAvDvdVolume::FillSet(void* ctx, RawDvdFileSet** slot, RawDvdFileSet* fresh, uint32_t title,
                                   uint32_t count, const mxFile* records) {
    bool made = false;
    if (*slot == nullptr) {
        if (fresh == nullptr) {
            char text[64];
            if (title == 0)
                snprintf(text, sizeof text, "RawAvDvdVolume::TitleAddFileSet(VMG)");
            else
                snprintf(text, sizeof text, "RawAvDvdVolume::TitleAddFileSet(%u)", title);
            ReportOutOfMemory(text);
            return kOutOfMemory;
        }
        ResultCode result = EnsureVideoDirectory(ctx);
        if (result == kSuccess)
            result = fresh->AddFiles(ctx, videoTs_);
        // The set isn't in its slot yet, so the files it managed to create are removed here and
        // the slot stays empty.
        if (result != kSuccess) {
            fresh->RemoveFiles(ctx);
            delete fresh;
            return result;
        }
        *slot = fresh;
        made = true;
    }
    const ResultCode result = (*slot)->AddRecords(ctx, count, records);
    // The recorded sections are released while the set still lists its objects; then its files
    // leave the trees, and the set itself goes last.
    if (result != kSuccess && made) {
        if (title != 0)
            ReleaseRecordedSections(*slot);
        (*slot)->RemoveFiles(ctx);
        delete *slot;
        *slot = nullptr;
    }
    return result;
}

ResultCode RawAvDvdVolume::TitleAddFileSet(void* ctx, uint32_t title, uint32_t count, const void* files) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    ResultCode result = IsLocked();
    if (result != kSuccess)
        return result;
    // Passing true lets an occupied slot through, so repeated calls can add further records to the
    // same set.
    result = CheckTitleSlot(ctx, title, true);
    if (result != kSuccess)
        return result;
    const auto* records = static_cast<const mxFile*>(files);
    if (IsManagerTitle(title))
        return AddToManager(ctx, count, records);
    return AddToTitleSet(ctx, title, count, records);
}

ResultCode RawAvDvdVolume::TitleDeleteFileSet(void* ctx, uint32_t title) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    ResultCode result = IsLocked();
    if (result != kSuccess)
        return result;
    // A pointer to the slot lets the manager and the title sets share the steps below, including
    // the clearing of the slot. Title 0 has been caught by the first test, so title - 1 cannot
    // wrap.
    RawDvdFileSet** slot = nullptr;
    if (IsManagerTitle(title))
        slot = &manager_;
    else if (title <= slots_)
        slot = &titleSets_[title - 1];
    else
        return Refuse("Illegal title number");
    if (*slot == nullptr)
        return BadRequest("Addressed title set does not exist");
    // This order matters: releasing needs the object lists, and removing the files needs the set.
    ReleaseRecordedSections(*slot);
    (*slot)->RemoveFiles(ctx);
    delete *slot;
    *slot = nullptr;
    return kSuccess;
}

// Unlike the title functions, this takes an index from 0: index 0 is title set 1. An index out of
// range or an empty slot gives kRawNoSector.
uint32_t RawAvDvdVolume::GetIfoStartSector(uint32_t index) {
    if (index >= slots_ || titleSets_[index] == nullptr)
        return kRawNoSector;
    return titleSets_[index]->IfoSector();
}

// Gives the first sector of the set's first title file, with the same zero-based index. A set
// without title objects, or without a title file that holds data, gives kRawNoSector.
uint32_t RawAvDvdVolume::GetVobStartSector(uint32_t index) {
    if (index >= slots_ || titleSets_[index] == nullptr || titleSets_[index]->Titles() == nullptr)
        return kRawNoSector;
    const RawDvdFile* first = titleSets_[index]->Titles()->FirstFile();
    return first != nullptr ? first->FirstSector() : kRawNoSector;
}

// Returns the highest title set number in use, not a count: with only sets 1 and 4 present the
// result is 4.
uint32_t RawAvDvdVolume::GetNumberOfTitleSets() {
    for (uint32_t n = slots_; n > 0; --n) {
        if (titleSets_[n - 1] != nullptr)
            return n;
    }
    return 0;
}

// Only the editing attribute is taken, and only for the whole volume (title 0). Null data counts
// as the value 0, and any other value than 0 is stored as 1.
ResultCode RawAvDvdVolume::SetAttribute(void*, uint32_t title, uint32_t type, const void* data) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    if (type != kRawAttrEditing)
        return BadRequest("This attribute is not supported for this format");
    if (title != 0)
        return BadRequest("This attribute is not supported on title level");
    uint32_t value = 0;
    if (data != nullptr)
        memcpy(&value, data, 4);
    editingSet_ = true;
    editingValue_ = value != 0 ? 1 : 0;
    return kSuccess;
}

// ---- recording ------------------------------------------------------------------------------

uint64_t RawAvDvdVolume::ClosingOffset(void* ctx) {
    // What stays behind the data on a medium written in order: the lead-out
    // links of a CD and the 608 sectors a DVD-R or sequential DVD-RW closes with.
    const DriveMediumType medium = GetMediumType();
    // Works out the byte offset within the zone at which the data behind the second separator must
    // start to end at the end of the medium. kRawNoOffset means that no fixed place can be given.
    if (!IsErasableMedium(medium) || Medium() == nullptr)
        return kRawNoOffset;
    uint64_t capacity = Medium()->GetWritableCapacity(ctx);
    if (capacity == 0xFFFFFFFFu || capacity == 0)
        return kRawNoOffset;
    const bool random = Medium()->GetFormatDisc() != 0;
    // Only a medium of type 12 depends on its format here: it loses the 608 sectors unless it is
    // formatted for random writing.
    const uint64_t less = (medium == 1 || medium == 2) ? 2 : (medium == 11 || (medium == 12 && !random)) ? 608 : 0;
    capacity = capacity > less ? capacity - less : 0;
    uint64_t closingBytes = 0;
    // The walk starts at the second separator, so that one must already be in the zone;
    // PlaceSeparators adds it before asking for the offset.
    for (FsVolumeZoneData* data = dataZone->NextData(&separators_[1]); data != nullptr; data = dataZone->NextData(data))
        closingBytes += data->GetDataLength();
    // Dividing by the smaller of the two sizes gives the higher sector count, so the reserved room
    // is not too small when they differ.
    const uint32_t divisor = dataZone->BlockSize() < dataZone->UserDataSize() ? dataZone->BlockSize()
                                                                              : dataZone->UserDataSize();
    // Rounds up twice, to whole sectors and then to the medium's writing unit: 80000 bytes at 2048
    // per sector make 40 sectors, and a unit of 16 turns these into 48.
    uint64_t closingSectors = divisor != 0 ? (closingBytes + divisor - 1) / divisor : 0;
    const uint32_t unit = Medium()->Alignment();
    if (unit > 1)
        closingSectors = (closingSectors + unit - 1) / unit * unit;
    // Without this test the unsigned subtraction below would wrap when the closing data don't fit.
    if (capacity < closingSectors + dataZone->Start())
        return kRawNoOffset;
    // With a capacity of 10000 sectors, 48 closing sectors, a zone starting at 0 and 2048-byte
    // sectors, the offset is 9952 * 2048 = 20381696.
    return (capacity - closingSectors - dataZone->Start()) * dataZone->SectorSize();
}

ResultCode RawAvDvdVolume::PlaceSeparators(void* ctx) {
    // The separators stay in place until they are removed, so preparing again doesn't add them to
    // the zone a second time.
    if (separatorsPlaced_ || dataZone == nullptr)
        return kSuccess;
    // The first one right behind the manager's files, the second behind all.
    ResultCode result = separators_[0].SetDataPriority(2004);
    if (result == kSuccess)
        result = separators_[1].SetDataPriority(0xFFFFFFFCu);
    if (result == kSuccess)
        result = dataZone->AddData(&separators_[0]);
    if (result == kSuccess)
        result = dataZone->AddData(&separators_[1]);
    if (result != kSuccess) {
        // The first separator may already be in the zone when the second is refused; this detaches
        // whichever got in.
        RemoveSeparators();
        return result;
    }
    // On rewritable media the closing structures go to the end of the
    // medium: the room between the last title set and them stays free for
    // title objects recorded directly later. Elsewhere they follow the data.
    const uint64_t closing = ClosingOffset(ctx);
    if (closing != kRawNoOffset) {
        // Equal bounds together with the fixed flag pin the separator to this one offset.
        separators_[1].SetBounds(closing, closing);
        separators_[1].SetOffset(closing);
        separators_[1].SetFlags(ZD_FIXED);
    } else {
        // Undoes a fixed position that an earlier recording on another medium may have left.
        separators_[1].ClearFlags(ZD_FIXED);
        separators_[1].SetBounds(0, ~uint64_t{0});
    }
    separatorsPlaced_ = true;
    return kSuccess;
}

// Gives the files of every title set that holds directly recorded title objects their regular
// priorities again. Sets without such objects are left alone.
void RawAvDvdVolume::RestoreRecordedSetPriorities() {
    for (uint32_t n = 1; n <= slots_; ++n) {
        RawDvdFileSet* set = titleSets_[n - 1];
        if (set == nullptr || set->Titles() == nullptr)
            continue;
        // Title objects alone decide whether a set is handled, but its menu files are then
        // restored as well.
        bool holdsRecorded = false;
        const ListHead& objs = set->Titles()->Objs();
        for (RawAvDvdObj* obj = ListFirst<RawAvDvdObj>(objs); obj != nullptr; obj = ListNext(objs, obj))
            holdsRecorded = holdsRecorded || obj->recordedSector != kRawNoSector;
        if (!holdsRecorded)
            continue;
        // Adopting a recorded file gave it the recording's priority; the set's
        // files go back to their places in the set order.
        if (set->Ifo() != nullptr)
            (void)set->Ifo()->SetDataPriority(2006 + 4 * n);
        // Set 1 has 2010 for its information file and 2013 for the backup, set 2 has 2014 and
        // 2017. Two values stay free between the pair, and the sets follow each other in number
        // order behind the first separator at 2004.
        if (set->Bup() != nullptr)
            (void)set->Bup()->SetDataPriority(2009 + 4 * n);
        for (RawAvDvdObjSet* objects : {set->Menus(), set->Titles()}) {
            if (objects == nullptr)
                continue;
            for (uint32_t k = 0; k < objects->FileCount(); ++k)
                (void)objects->File(k)->SetDataPriority(objects->Shape().priority);
        }
    }
}

// Detaches only the separators that are in a zone, so it can be called at any time, even after a
// placement that got only halfway. Clearing the flag makes the next recording work out the closing
// offset again.
void RawAvDvdVolume::RemoveSeparators() {
    for (FsVolumeZoneSeparator& separator : separators_) {
        if (separator.Zone() != nullptr)
            separator.Detach();
    }
    separatorsPlaced_ = false;
}

ResultCode RawAvDvdVolume::PrepareRecording(void* ctx, bool check, FsSpaceInfo* info) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    // Priorities and separators must be settled before the base class prepares the recording, as
    // they determine the order of the files.
    RestoreRecordedSetPriorities();
    ResultCode result = PlaceSeparators(ctx);
    if (result == kSuccess)
        result = DataVolume::PrepareRecording(ctx, check, info);
    return result;
}

ResultCode RawAvDvdVolume::ArrangeDvdFiles() {
    // The highest set number is passed rather than a count, so that sets behind an empty slot are
    // covered too.
    return ArrangeDvdVideoFiles(this, videoTs_, nullptr, GetNumberOfTitleSets(), 0);
}

ResultCode RawAvDvdVolume::ArrangeRegisteredFiles() {
    return hd_ ? ArrangeHdDvdFiles() : ArrangeDvdFiles();
}

// Value 1 is accepted on every medium, value 2 only on the medium types listed, and other values
// are refused before the base class sees them.
ResultCode RawAvDvdVolume::SetFinalisation(void* ctx, uint32_t value) {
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

// The separators go only after a successful unmount. The closing offset depends on the medium, so
// it must not be carried over to the next one.
ResultCode RawAvDvdVolume::UnmountDev(void* ctx) {
    const ResultCode result = DataVolume::UnmountDev(ctx);
    if (result == kSuccess)
        RemoveSeparators();
    return result;
}

// ---- type 5 ---------------------------------------------------------------------------------

ResultCode PlainDvdVolume::Create(void* ctx, const void* options) {
    // Here the work buffer marks a volume that has already been created, where the class above
    // tests for a first zone. No directories are made by this function itself.
    if (workBuffer != nullptr)
        return kBusy;
    if (RecordWord(options, VOLOPT_FORMAT) != 5)
        return kBadParameter;
    volumeType = 5;
    return MxVolume::Create(ctx, options);
}

// ---- the factory ----------------------------------------------------------------------------

namespace {

// Types 9 and 20 get the editing class, and 5 the plain one. An unknown type gives null.
MxVolume* MakeRawDvdVolume(uint32_t type) {
    switch (type) {
    case 5: return New<PlainDvdVolume>();
    case 6: case 19: return New<RawAvDvdVolume>();
    case 9: case 20: return New<RawAvDvdEditVolume>();
    default: return nullptr;
    }
}

}  // namespace

// Each number in this list needs a case in MakeRawDvdVolume; a type registered without one would
// get a null volume.
void RegisterRawDvdVolumeTypes() {
    for (uint32_t type : {5u, 6u, 9u, 19u, 20u})
        SetVolumeMaker(type, MakeRawDvdVolume);
}
