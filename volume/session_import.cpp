/*
 * Takes the file systems recorded in a session of the mounted disc, or in one zone of the volume,
 * into the volume's own directory tree. ImportSession and ImportFromZone pick the kind of
 * importer, and ImportFileSystems runs UDF, then Joliet, then ISO 9660 through one
 * VolSessionImport. Every directory entry read goes to CreateNewObject, which adds it to a record
 * that another file system already made or gives it a new one. Files with data are matched through
 * an index from start sector to data container, which is why the file systems of one import must
 * share that object. Directories and empty files have no sector to match and go by name, first
 * while reading and again in LinkTrees, which has to run after all the trees are in. The first
 * failure ends the import.
 */
#include "volume/session_import.h"

#include <cstring>
#include <utility>

#include "base/object_memory.h"
#include "base/owned.h"
#include "base/report.h"
#include "fs/iso/el_torito.h"
#include "fs/iso/iso_directory.h"
#include "fs/iso/iso_file_set.h"
#include "fs/iso/iso_import.h"
#include "fs/iso/iso_volume.h"
#include "fs/udf/udf_directory.h"
#include "fs/udf/udf_import.h"
#include "fs/udf/udf_volume.h"
#include "volume/data_container.h"
#include "volume/vol_dir_entry.h"

namespace {

// Deeper trees than any file system allows; a bound for damaged discs whose
// directories nest without end through distinct extents.
constexpr uint32_t kImportDepthLimit = 1024;

// Multiplicative hash: the product wraps at 32 bits, and since >> binds tighter than &, it is
// shifted first and masked afterwards. The mask must be a power of two less one. Key 1 in a table
// of 1024 gives 2654435761 >> 7 = 20737779, and & 1023 leaves slot 755.
uint32_t SlotOf(uint32_t key, uint32_t mask) {
    return (key * 2654435761u) >> 7 & mask;
}

// Compares without regard to case for a to z alone; any other character, accented letters
// included, must be equal unit for unit.
bool SameName(const char16_t* a, uint32_t aLength, const char16_t* b, uint32_t bLength) {
    if (aLength != bLength)
        return false;
    for (uint32_t i = 0; i < aLength; ++i) {
        char16_t x = a[i];
        char16_t y = b[i];
        if (x >= u'a' && x <= u'z')
            x = static_cast<char16_t>(x - 32);
        if (y >= u'a' && y <= u'z')
            y = static_cast<char16_t>(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

// The decoded name of a record's entry in one file system, into `out`
// (kObjectNameChars units).
bool EntryName(const VolDirEntry* record, FsMask bit, char16_t* out, uint32_t* length) {
    // Starts as a failure, so a record that has no entry in the wanted file system answers false
    // just as a name that cannot be read does.
    ResultCode result = kNotFound;
    if (bit == FS_UDF && record->udf != nullptr) {
        result = record->udf->GetName(out, kObjectNameChars);
    } else {
        const IsoDirEntry* entry = bit == FS_JOLIET ? record->joliet : bit == FS_ISO9660 ? record->iso : nullptr;
        if (entry != nullptr)
            result = entry->GetName(out, kObjectNameChars);
    }
    if (result != kSuccess)
        return false;
    // The count stops at the buffer's end even when no NUL turns up.
    uint32_t count = 0;
    while (count < kObjectNameChars && out[count] != 0)
        ++count;
    *length = count;
    return true;
}

// The name the new object carries in the file system being imported.
void NewName(const VolFsObjectName* names, FsMask bit, const char16_t** name, uint32_t* length) {
    // Hands out a pointer into `names` instead of a copy, with the length beside it. It is valid
    // only as long as `names` keeps its contents.
    if (bit == FS_UDF) {
        *name = names->udf.decoded;
        *length = names->udf.decodedLength;
    } else if (bit == FS_JOLIET) {
        *name = names->joliet.decoded;
        *length = names->joliet.decodedLength;
    } else {
        *name = names->iso.decoded;
        *length = names->iso.decodedLength;
    }
}

}  // namespace

VolSessionImport::VolSessionImport(MxVolume* volume, FsVolumeZone* zone) : volume_(volume), zone_(zone) {}

// Frees the table alone. The containers in it belong to the records of the volume and outlive the
// import.
VolSessionImport::~VolSessionImport() {
    if (slots_ != nullptr)
        FreeMem(slots_);
}

// ---- the location index ------------------------------------------------------------------

DataContainer* VolSessionImport::FindContainer(uint32_t sector) const {
    if (slots_ == nullptr)
        return nullptr;
    // Keys are the sector plus one, because 0 marks an empty slot and sector 0 must stay usable.
    // The probe ends at the first empty slot, which exists because IndexContainer keeps the table
    // at most half full. Sector 0xFFFFFFFF wraps to key 0, which no filled slot carries, so it is
    // not found.
    const uint32_t key = sector + 1;
    for (uint32_t slot = SlotOf(key, mask_); slots_[slot].sector != 0; slot = (slot + 1) & mask_) {
        if (slots_[slot].sector == key)
            return slots_[slot].container;
    }
    return nullptr;
}

ResultCode VolSessionImport::IndexContainer(uint32_t sector, DataContainer* container) {
    // This sector's key would wrap to 0, the mark of an empty slot, so it is left out of the
    // index. That counts as success; its data is merely not shared by location.
    if (sector == 0xFFFFFFFFu)
        return kSuccess;
    // Grows before the insertion would fill more than half. With 1024 slots and 512 entries, 513 >
    // 512 doubles the table to 2048. The test does not look whether the sector is already present,
    // so replacing an entry can also trigger the growth.
    if (slots_ == nullptr || count_ + 1 > (mask_ + 1) / 2) {
        const uint32_t size = slots_ == nullptr ? 1024 : 2 * (mask_ + 1);
        auto* table = static_cast<Slot*>(AllocMem(size_t{size} * sizeof(Slot)));
        if (table == nullptr)
            return QN_OUT_OF_MEMORY();
        memset(table, 0, size_t{size} * sizeof(Slot));
        // A slot depends on the table size, so each entry is placed anew. The stored value is
        // already the key, plus one included, and must not be raised again. The old table is freed
        // after this copy, and a failed allocation above leaves it in use unchanged.
        for (uint32_t i = 0; slots_ != nullptr && i <= mask_; ++i) {
            if (slots_[i].sector == 0)
                continue;
            uint32_t slot = SlotOf(slots_[i].sector, size - 1);
            while (table[slot].sector != 0)
                slot = (slot + 1) & (size - 1);
            table[slot] = slots_[i];
        }
        if (slots_ != nullptr)
            FreeMem(slots_);
        slots_ = table;
        mask_ = size - 1;
    }
    const uint32_t key = sector + 1;
    uint32_t slot = SlotOf(key, mask_);
    // Stops at the sector's own slot or at the first empty one. A sector indexed a second time
    // gets the new container in place of the old, and the count stays as it was.
    while (slots_[slot].sector != 0 && slots_[slot].sector != key)
        slot = (slot + 1) & mask_;
    if (slots_[slot].sector == 0)
        ++count_;
    slots_[slot].sector = key;
    slots_[slot].container = container;
    return kSuccess;
}

// ---- zones ---------------------------------------------------------------------------

FsVolumeZone* VolSessionImport::ZoneOf(uint32_t sector) {
    // An import from a zone answers with that zone for any sector, without looking whether it lies
    // inside. CreateNewObject relies on its own checks of the start and the end for that.
    if (zone_ != nullptr)
        return zone_;
    if (FsVolumeZone* zone = volume_->FindZoneByAddress(sector))
        return zone;
    // Data of sessions before the last: their track becomes a protected zone
    // too, in address order, so that the files stay where they are.
    const DriveConfig* config = volume_->GetMediumDiscInfo();
    const DevTrackTable* toc = volume_->GetMediumTrackInfo();
    if (config == nullptr || toc == nullptr)
        return nullptr;
    for (uint32_t track = 1; track <= config->lastTrack && track < kTrackTableEntries; ++track) {
        const DevTrackEntry& entry = toc->entries[track];
        // A track covers its start up to but not including start plus length: 1000 with length 200
        // holds 1000 to 1199. The sum is taken in 64 bits so that a large length cannot wrap it
        // round to a small end.
        if (sector < entry.start || uint64_t{sector} >= uint64_t{entry.start} + entry.length)
            continue;
        FsVolumeZone* made = nullptr;
        if (volume_->GetCompatibleZone(&entry, &made) != kSuccess)
            return nullptr;
        // Finds the first zone that starts behind the new one, which then goes directly ahead of
        // it; without such a zone it goes to the end. With zones at 0 and 50000, a track at 20000
        // lands between them.
        FsVolumeZone* before = nullptr;
        for (FsVolumeZone* zone = volume_->GetFirstZone(); zone != nullptr; zone = volume_->NextZone(zone)) {
            if (zone->Start() > entry.start) {
                before = zone;
                break;
            }
        }
        if (before != nullptr)
            ListNode::MoveAfter(&made->node, before->node.prev);
        else
            volume_->zones.PushBack(made);
        made->SetVolume(volume_);
        return made;
    }
    // The sector lies in no track of the disc. The caller treats the null as a damaged structure
    // and ends the import.
    return nullptr;
}

// ---- objects ---------------------------------------------------------------------------

VolDirEntry* VolSessionImport::NamesakeLacking(VolDirEntry* parent, const VolFsObjectName* names, FsMask bit,
                                               bool directory) const {
    // Finds the partner of an object that has no data location to go by. The answer is a record of
    // the same parent that has this name in another file system but no entry yet in `bit`; null
    // makes the caller create a record of its own.
    const char16_t* name = nullptr;
    uint32_t length = 0;
    NewName(names, bit, &name, &length);
    if (length == 0)
        return nullptr;
    // The lookups take a text without a length, so the name is copied to give it a NUL. It has to
    // be shorter than kObjectNameChars for that NUL to fit.
    char16_t text[kObjectNameChars];
    memcpy(text, name, length * sizeof(char16_t));
    text[length] = 0;
    // Each other file system of the parent, looked up by the name.
    for (FsMask other : {FS_UDF, FS_JOLIET, FS_ISO9660}) {
        if (other == bit)
            continue;
        VolDirEntry* found = nullptr;
        if (other == FS_UDF && parent->UdfDir() != nullptr) {
            UdfDirEntry* entry = nullptr;
            // A lookup that answers the directory itself has found no child, so it does not count.
            if (parent->UdfDir()->FindEntryByName(text, &entry) == kSuccess && entry != parent->UdfDir())
                found = entry->volDirEntry;
        } else if (other != FS_UDF) {
            IsoDirectory* dir = other == FS_JOLIET ? parent->JolietDir() : parent->IsoDir();
            IsoDirEntry* entry = nullptr;
            if (dir != nullptr && dir->FindEntryByName(text, &entry) == kSuccess && entry != dir)
                found = entry->VolEntry();
        }
        // A file and a directory of one name are different objects. A record that already has an
        // entry in `bit` is taken by another object of the same file system and cannot hold a
        // second one there.
        if (found == nullptr || found->IsDirectory() != directory || (found->GetFsMask() & bit) != 0)
            continue;
        // The entry's own name is read back and compared, so that whatever rule the lookup matched
        // by, the names differ at most in the case of ASCII letters.
        char16_t theirs[kObjectNameChars];
        uint32_t theirLength = 0;
        if (!EntryName(found, other, theirs, &theirLength) || !SameName(name, length, theirs, theirLength))
            continue;
        // Files join this way only while they hold no data: others join by location.
        if (!directory && found->container != nullptr && found->container->GetDataLength() != 0)
            continue;
        return found;
    }
    return nullptr;
}

ResultCode VolSessionImport::CreateNewObject(void* ctx, const mxObjectInfo& info, VolFsObjectName* names,
                                             VolDirEntry** parent, VolDirEntry** created, FsMask bit) {
    *created = nullptr;
    // `parent` goes in and comes out: joining two directories can put another record in its place,
    // and the caller must go on with the one left there. On failure `created` stays null.
    const bool directory = (info.Attributes & MXOBJ_DIRECTORY) != 0;
    FsVolumeZone* zone = nullptr;
    uint64_t offset = 0;
    // Directories and empty files skip the address checks, since they own no file data whose
    // sectors could be checked.
    const bool hasData = !directory && info.Size != 0;
    if (hasData) {
        zone = ZoneOf(info.StartSector);
        if (zone == nullptr || info.StartSector < zone->Start()) {
            ReportText(LEVEL_ERROR, "Bad object address detected in MxVolume::VolFsImportCreateNewObject()");
            return kBadStructure;
        }
        const uint32_t sectorSize = zone->UserDataSize() != 0 ? zone->UserDataSize() : 2048;
        // The first sector behind the data, with the size rounded up to whole sectors. 5000 bytes
        // in sectors of 2048 take (5000 + 2047) / 2048 = 3, so a file at 1100 ends before 1103.
        // The 64-bit sum keeps an address from a damaged directory from wrapping past the check
        // against the zone's end.
        const uint64_t last = uint64_t{info.StartSector} + (info.Size + sectorSize - 1) / sectorSize;
        if (last > uint64_t{zone->Start()} + zone->Length()) {
            ReportText(LEVEL_ERROR, "Illegal object size in MxVolume::VolFsImportCreateNewObject()");
            return kBadStructure;
        }
        // Place in the zone in bytes, counted in the zone's full sector size, while the check
        // above used the user data size. Sector 1100 in a zone that starts at 1000 with sectors of
        // 2048 bytes gives 100 * 2048 = 204800. The check that the start is not below the zone's
        // keeps the subtraction from going under zero.
        offset = uint64_t{info.StartSector - zone->Start()} * zone->SectorSize();
    }

    // The same object in another file system: by its data, or for empty
    // files and directories by its name in this directory.
    VolDirEntry* record = nullptr;
    DataContainer* shared = nullptr;
    if (hasData) {
        // The start sector alone does not make two files the same: length, zone and offset must
        // agree too. A file that fails this gets a container of its own.
        DataContainer* container = FindContainer(info.StartSector);
        if (container != nullptr && container->GetDataLength() == info.Size && container->Zone() == zone &&
            container->Offset() == offset) {
            // Kept even if no record can be joined below. The new record then hangs on the same
            // container, so that data reached by several names is held once.
            shared = container;
            // Prefer a record of this directory, then any that lacks this file system.
            for (VolDirEntry* candidate = container->first; candidate != nullptr; candidate = candidate->next) {
                // A candidate with an entry in this file system is another name of the same data
                // here, such as a hard link, and each such name needs its own record.
                if ((candidate->GetFsMask() & bit) != 0)
                    continue;
                VolDirEntry* candidateParent = nullptr;
                if (candidate->GetParent(&candidateParent) == kSuccess && candidateParent == *parent) {
                    record = candidate;
                    break;
                }
                if (record == nullptr)
                    record = candidate;
            }
            if (record != nullptr) {
                // The match may lie under another directory record, as when ISO 9660 shortened a
                // directory's name so that it found no namesake. A data file the two share proves
                // they are one directory, so they are merged here and `parent` takes the merged
                // record.
                VolDirEntry* candidateParent = nullptr;
                if (record->GetParent(&candidateParent) != kSuccess)
                    record = nullptr;
                else if (candidateParent != *parent &&
                         volume_->VolFsMergeEntries(ctx, parent, candidateParent) != kSuccess)
                    record = nullptr;   // the trees disagree: this name keeps a record of its own
            }
        }
    } else {
        record = NamesakeLacking(*parent, names, bit, directory);
    }

    // Remembers whether this call made the record. A later failure destroys only such a record,
    // because a joined one already carries entries of other file systems.
    bool made = false;
    if (record == nullptr) {
        ResultCode result = volume_->VolFsGetNewVolDirEntry(&record);
        if (result != kSuccess)
            return result;
        made = true;
        if (!directory) {
            DataContainer* container = shared;
            // The container gets no source path, since its data is already on the medium. With
            // data it is tied to the recorded offset and marked fixed and recorded; an empty file
            // has no place to keep, so both marks are cleared and it is attached without a zone.
            if (container == nullptr) {
                mxObjectInfo source = info;
                source.Attributes &= ~uint32_t{MXOBJ_DIRECTORY};
                result = volume_->VolFsMakeNewFileContainer(nullptr, &source, &container, false);
                if (result == kSuccess && hasData) {
                    container->SetOffset(offset);
                    container->SetFlags(ZD_FIXED | ZD_RECORDED);
                } else if (result == kSuccess) {
                    container->ClearFlags(ZD_FIXED | ZD_RECORDED);
                }
            }
            if (result == kSuccess)
                result = record->AttachContainer(container, hasData ? zone : nullptr);
            if (result != kSuccess) {
                // Deletes the container only if this call made it and no record took it over. A
                // shared one still serves other records, and an attached one is left to its
                // record.
                if (container != nullptr && container != shared && !container->HasRecords())
                    delete container;
                VolDirEntry::Destroy(record);
                return result;
            }
            // Indexed so that the file systems imported later, and further names in this one, find
            // the same data. A shared container is in the index already.
            if (shared == nullptr && hasData) {
                result = IndexContainer(info.StartSector, container);
                if (result != kSuccess) {
                    VolDirEntry::Destroy(record);
                    return result;
                }
            }
        }
    }
    // Adds entries for the file system being imported alone; those the record has in others are
    // left as they are.
    const ResultCode result = VolDirEntry::CreateEntries(ctx, volume_, names, *parent, record, bit, directory);
    if (result != kSuccess) {
        if (made)
            VolDirEntry::Destroy(record);
        return result;
    }
    record->SetAttributes(info.Attributes & 3u);
    ++objects_;
    *created = record;
    return kSuccess;
}

// ---- UDF -------------------------------------------------------------------------------

ResultCode VolSessionImport::ImportUdf(void* ctx, UdfVolumeImport* importer, bool continuing) {
    // The volume must already have its UDF file set and its root record, since the import fills
    // existing trees and creates neither.
    UdfFileSet* fileSet = volume_->udfFileSet;
    VolDirEntry* root = volume_->RootEntry();
    if (fileSet == nullptr || root == nullptr)
        return kInternalError;
    ResultCode result = importer->Create(ctx);
    // The identification and the next unique id are taken over before the walk below creates its
    // first entry.
    if (result == kSuccess)
        result = UdfAdoptImportedVolume(ctx, fileSet->Volume(), *importer, continuing);
    mxObjectInfo info;
    UdfExtentList extents;
    if (result == kSuccess)
        result = importer->GetRootInfo(&info, &extents);
    if (result == kSuccess)
        result = ImportUdfDirectory(ctx, importer, info, &extents, root, 0);
    return result;
}

ResultCode VolSessionImport::ImportUdfDirectory(void* ctx, UdfVolumeImport* importer, const mxObjectInfo& info,
                                                UdfExtentList* extents, VolDirEntry* parent, uint32_t depth) {
    // The root counts as depth 0, so directories down to depth 1024 are read and one at 1025 fails
    // the whole import. Each level is a recursive call, so this also bounds the stack.
    if (depth > kImportDepthLimit) {
        ReportText(LEVEL_ERROR, "Directories nest too deeply in UDF volume");
        return kBadStructure;
    }
    UdfDirImport* reader = nullptr;
    ResultCode result = importer->OpenDirectory(ctx, &info, extents, &reader);
    if (result != kSuccess)
        return result;
    UdfFileSet* fileSet = volume_->udfFileSet;
    VolFsObjectName names;
    mxObjectInfo entry;
    UdfExtentList found;
    for (;;) {
        // The identifiers are cleared for each entry, so that none left by the previous one is
        // taken for this one.
        names.ClearIds();
        result = reader->ReadNext(ctx, &names.udf, &entry, &found);
        if (result != kSuccess)
            break;
        fileSet->CompleteId(&names.udf);
        memcpy(names.name, names.udf.decoded, sizeof(char16_t) * names.udf.decodedLength);
        names.name[names.udf.decodedLength] = 0;
        // A copy goes in because CreateNewObject may exchange the directory's record. The result
        // is taken over at the end of the round, so the remaining entries go under the record that
        // is still valid.
        VolDirEntry* current = parent;
        VolDirEntry* created = nullptr;
        result = CreateNewObject(ctx, entry, &names, &current, &created, FS_UDF);
        // A subdirectory is read completely before the next entry of this one, with this reader
        // still open, so open readers grow with the depth.
        if (result == kSuccess && (entry.Attributes & MXOBJ_DIRECTORY) != 0)
            result = ImportUdfDirectory(ctx, importer, entry, &found, created, depth + 1);
        if (result != kSuccess)
            break;
        parent = current;
    }
    delete reader;
    // The reader answers kNotFound at the end of the directory, so that is the normal way out of
    // the loop.
    return result == kNotFound ? kSuccess : result;
}

// ---- ISO 9660 and Joliet ----------------------------------------------------------------

ResultCode VolSessionImport::ImportIso(void* ctx, IsoVolumeImport* importer, IsoFileSet* fileSet, FsMask bit) {
    VolDirEntry* root = volume_->RootEntry();
    if (fileSet == nullptr || root == nullptr)
        return kInternalError;
    // The same importer class reads both trees; the kind given here decides which descriptor, and
    // so which root directory, it starts from.
    ResultCode result = importer->Create(ctx, bit == FS_JOLIET ? ISO_FS_JOLIET : ISO_FS_PRIMARY);
    if (result == kSuccess)
        fileSet->ImportDescriptor(importer->Descriptor());
    mxObjectInfo info;
    if (result == kSuccess)
        result = importer->GetRootInfo(&info);
    if (result == kSuccess)
        result = ImportIsoDirectory(ctx, importer, info, root, bit, 0);
    // The session's boot record goes on into the next one, pointing at the
    // image where it is recorded; one the volume has already is kept.
    IsoVolume* owner = fileSet->Owner();
    // Joliet and ISO 9660 of one session both come through here, so the flag makes the first
    // successful pass look for the boot record and the second leave it alone. It is set before
    // reading, so a failed read is not tried again.
    if (result == kSuccess && !bootTaken_ && owner != nullptr && owner->BootRecord() == nullptr) {
        bootTaken_ = true;
        uint32_t block = 0;
        uint64_t size = 0;
        uint8_t param[kEtParamSize];
        const ResultCode boot = importer->ReadBootEntry(ctx, &block, &size, param);
        // A disc extended in place keeps only what its files hold.
        if (boot == kSuccess && zone_ != nullptr && FindContainer(block) == nullptr)
            ReportText(LEVEL_WARNING,
                       "Boot image of the imported session is held by no file: it is not carried into the new session");
        else if (boot == kSuccess)
            result = owner->AddRecordedBootImage(block, size, param);
        else if (boot != kNotFound && boot != kBadStructure)
            result = boot;
    }
    return result;
}

ResultCode VolSessionImport::ImportIsoDirectory(void* ctx, IsoVolumeImport* importer, const mxObjectInfo& info,
                                                VolDirEntry* parent, FsMask bit, uint32_t depth) {
    if (depth > kImportDepthLimit) {
        ReportText(LEVEL_ERROR, "Directories nest too deeply in ISO volume");
        return kBadStructure;
    }
    IsoDirImport* reader = nullptr;
    ResultCode result = importer->OpenDirectory(ctx, &info, &reader);
    if (result != kSuccess)
        return result;
    VolFsObjectName names;
    mxObjectInfo entry;
    IsoObjectId raw;
    for (;;) {
        names.ClearIds();
        result = reader->ReadEntry(ctx, &raw, &entry);
        if (result != kSuccess)
            break;
        IsoObjectId& id = bit == FS_JOLIET ? names.joliet : names.iso;
        // Sets the identifier in the slot of the file system being read and leaves the others
        // empty. This comes before the copy below because the object's name is taken from the
        // decoded form.
        id.SetRaw(raw.raw, raw.rawLength, bit == FS_JOLIET ? ISO_FS_JOLIET : ISO_FS_PRIMARY);
        memcpy(names.name, id.decoded, sizeof(char16_t) * id.decodedLength);
        names.name[id.decodedLength] = 0;
        VolDirEntry* current = parent;
        VolDirEntry* created = nullptr;
        result = CreateNewObject(ctx, entry, &names, &current, &created, bit);
        if (result == kSuccess && (entry.Attributes & MXOBJ_DIRECTORY) != 0)
            result = ImportIsoDirectory(ctx, importer, entry, created, bit, depth + 1);
        if (result != kSuccess)
            break;
        parent = current;
    }
    delete reader;
    return result == kNotFound ? kSuccess : result;
}

// ---- linking ---------------------------------------------------------------------------

ResultCode VolSessionImport::LinkTrees(void* ctx) {
    VolDirEntry* root = volume_->RootEntry();
    return root == nullptr ? kSuccess : LinkDirectory(ctx, root, 0);
}

// Children of one directory that are the same object under the same name in
// file systems imported apart (directories and empty files) join one record.
ResultCode VolSessionImport::LinkDirectory(void* ctx, VolDirEntry* directory, uint32_t depth) {
    // Unlike the readers, this only stops descending: the trees below stay unlinked, which is no
    // error.
    if (depth > kImportDepthLimit)
        return kSuccess;
    // The UDF children, then the Joliet ones, take in their namesakes of the
    // file systems they lack.
    for (FsMask bit : {FS_UDF, FS_JOLIET}) {
        // In each pass at most one of the two pointers is set, and it tells which type the untyped
        // `child` has. The casts in the loop must follow the same test.
        UdfDirectory* udfDir = bit == FS_UDF ? directory->UdfDir() : nullptr;
        IsoDirectory* jolietDir = bit == FS_JOLIET ? directory->JolietDir() : nullptr;
        if (udfDir == nullptr && jolietDir == nullptr)
            continue;
        void* child = udfDir != nullptr ? static_cast<void*>(udfDir->FirstChild())
                                        : static_cast<void*>(jolietDir->FirstChild());
        while (child != nullptr) {
            VolDirEntry* record = udfDir != nullptr ? static_cast<UdfDirEntry*>(child)->volDirEntry
                                                    : static_cast<IsoDirEntry*>(child)->VolEntry();
            // The next child is fetched before this one is worked on, since a merge may change the
            // entries of its record.
            child = udfDir != nullptr ? static_cast<void*>(udfDir->NextChild(static_cast<UdfDirEntry*>(child)))
                                      : static_cast<void*>(jolietDir->NextChild(static_cast<IsoDirEntry*>(child)));
            if (record == nullptr)
                continue;
            const bool isDirectory = record->IsDirectory();
            // Files with data were already matched by location in CreateNewObject; a common name
            // proves nothing about them.
            if (!isDirectory && record->container != nullptr && record->container->GetDataLength() != 0)
                continue;
            char16_t name[kObjectNameChars];
            uint32_t length = 0;
            if (!EntryName(record, bit, name, &length))
                continue;
            for (FsMask other : {FS_JOLIET, FS_ISO9660}) {
                if (other == bit || (record->GetFsMask() & other) != 0 || (volume_->fsMask & other) == 0)
                    continue;
                IsoDirectory* dir = other == FS_JOLIET ? directory->JolietDir() : directory->IsoDir();
                IsoFileSet* fileSet = other == FS_JOLIET ? volume_->jolietFileSet : volume_->isoFileSet;
                if (dir == nullptr || fileSet == nullptr)
                    continue;
                char16_t text[kObjectNameChars];
                memcpy(text, name, length * sizeof(char16_t));
                text[length] = 0;
                // The same name, or exactly the identifier the file system's
                // rules make of it (ISO 9660 names are shortened and upper-cased).
                IsoDirEntry* entry = nullptr;
                bool same = dir->FindEntryByName(text, &entry) == kSuccess && entry != dir;
                VolDirEntry* holder = same ? entry->VolEntry() : nullptr;
                char16_t theirs[kObjectNameChars];
                uint32_t theirLength = 0;
                same = holder != nullptr && EntryName(holder, other, theirs, &theirLength) &&
                       SameName(name, length, theirs, theirLength);
                // Second try, through the identifier. The name is turned into what this file
                // system would record for it, and an entry counts only if its raw bytes equal that
                // identifier in full. Each failure goes on to the next file system and leaves the
                // record as it is.
                if (!same) {
                    IsoObjectId made;
                    IsoObjectId recorded;
                    entry = nullptr;
                    if (fileSet->MakeIdFromObjectName(isDirectory ? ISO_ENTRY_DIRECTORY : ISO_ENTRY_FILE, text, &made,
                                                      false) != kSuccess ||
                        made.decodedLength == 0)
                        continue;
                    if (dir->FindEntryByName(made.decoded, &entry) != kSuccess || entry == dir ||
                        entry->GetObjectId(&recorded) != kSuccess || recorded.rawLength != made.rawLength ||
                        memcmp(recorded.raw, made.raw, made.rawLength) != 0)
                        continue;
                    holder = entry->VolEntry();
                }
                if (holder == nullptr || holder == record || holder->IsDirectory() != isDirectory)
                    continue;
                // Two records that share a file system are two objects there and cannot become
                // one. A record in UDF and Joliet (12) and a holder in Joliet and ISO 9660 (6)
                // have 4 in common and stay apart; with a holder in ISO 9660 alone (2) nothing
                // overlaps and they may merge.
                if ((holder->GetFsMask() & record->GetFsMask()) != 0)
                    continue;
                if (!isDirectory && holder->container != nullptr && holder->container->GetDataLength() != 0)
                    continue;
                VolDirEntry* moved = holder;
                // kNotAllowed means that the two cannot be joined, and they stay separate. The
                // loop goes on using `record` for the next file system, so the merge has to leave
                // that one standing.
                const ResultCode result = volume_->VolFsMergeEntries(ctx, &moved, record);
                if (result != kSuccess && result != kNotAllowed)
                    return result;
            }
        }
    }
    // Descends only after the children here are joined. A joined subdirectory has its UDF, Joliet
    // and ISO 9660 sides in one record, and without that its children in the different trees would
    // not meet in the call for it.
    for (FsMask bit : {FS_UDF, FS_JOLIET, FS_ISO9660}) {
        if (bit == FS_UDF && directory->UdfDir() != nullptr) {
            for (UdfDirEntry* e = directory->UdfDir()->FirstChild(); e != nullptr; e = directory->UdfDir()->NextChild(e)) {
                // Follows an entry only if it is the one its record points back to, so a directory
                // record is not entered through any other entry.
                if (e->volDirEntry != nullptr && e->volDirEntry->IsDirectory() && e->volDirEntry->udf == e) {
                    const ResultCode result = LinkDirectory(ctx, e->volDirEntry, depth + 1);
                    if (result != kSuccess)
                        return result;
                }
            }
        } else if (bit != FS_UDF) {
            IsoDirectory* dir = bit == FS_JOLIET ? directory->JolietDir() : directory->IsoDir();
            if (dir == nullptr)
                continue;
            for (IsoDirEntry* e = dir->FirstChild(); e != nullptr; e = dir->NextChild(e)) {
                VolDirEntry* record = e->VolEntry();
                // A record is walked once: through its first file system.
                if (record == nullptr || !record->IsDirectory() || record->udf != nullptr ||
                    (bit == FS_ISO9660 && record->joliet != nullptr))
                    continue;
                const ResultCode result = LinkDirectory(ctx, record, depth + 1);
                if (result != kSuccess)
                    return result;
            }
        }
    }
    return kSuccess;
}

// ---- adopting the UDF volume ---------------------------------------------------------------

ResultCode UdfAdoptImportedVolume(void* ctx, UdfVolume* volume, const UdfVolumeImport& importer, bool continuing) {
    const uint8_t* pvd = importer.Pvd();
    const uint8_t* lvd = importer.Lvd();
    if (volume == nullptr || pvd == nullptr || lvd == nullptr)
        return kNotAllowed;
    // Matters only when a disc is continued; an import from a zone accepts two partition
    // descriptors.
    if (continuing && importer.PartitionDescriptorCount() == 2) {
        ReportText(LEVEL_ERROR, "Unsupported number of partitions on UDF Volume");
        return kBadStructure;
    }
    volume->volumeId.Load(pvd + 24, 32);
    volume->volumeSetId.Load(pvd + 72, 128);
    volume->recordingTime.Load(pvd + 376);
    volume->logicalVolumeId.Load(lvd + 84, 128);
    // Addresses inside a partition count from its start, so a continued disc must keep the
    // recorded start for the old addresses to stay right. An import from a zone leaves the
    // volume's own setting.
    if (continuing && importer.Pd(0) != nullptr)
        volume->fixedPartitionStart = UdfGet32(importer.Pd(0) + 188);
    // Unique ids go on above those the volume gave out.
    if (const uint8_t* lvid = importer.Lvid()) {
        const uint64_t next = UdfGet64(lvid + 40);
        // The counter is only ever raised, so an id given out by either volume is not used twice.
        // A value of 2 to the power of 62 or more is ignored as implausible, and the counter stays
        // where it was.
        if (next > volume->nextUniqueId && next < (uint64_t{1} << 62))
            volume->nextUniqueId = next;
    }
    uint32_t revision = 0, mode = 0, flags = 0, third = 0;
    importer.CheckRevision(&revision, &mode, &flags, &third);
    return volume->SetRevisionAndOptions(ctx, static_cast<uint16_t>(revision), mode, flags, third);
}

// ---- the volume's requests ---------------------------------------------------------------

namespace {

// Imports each file system of `wanted` through importers of the kind the
// maker gives, then unifies the trees.
template <typename MakeUdf, typename MakeIso>
ResultCode ImportFileSystems(void* ctx, MxVolume* volume, FsVolumeZone* zone, FsMask wanted, bool continuing,
                             MakeUdf makeUdf, MakeIso makeIso) {
    // One object for all file systems of the request: its index is what lets a Joliet or ISO 9660
    // file find the record that UDF made for the same data.
    VolSessionImport import(volume, zone);
    ResultCode result = kSuccess;
    if ((wanted & FS_UDF) != 0 && volume->udfFileSet != nullptr) {
        UdfVolumeImport* importer = makeUdf();
        if (importer == nullptr)
            return QN_OUT_OF_MEMORY();
        result = import.ImportUdf(ctx, importer, continuing);
        delete importer;
    }
    const std::pair<FsMask, IsoFileSet*> iso[] = {{FS_JOLIET, volume->jolietFileSet}, {FS_ISO9660, volume->isoFileSet}};
    for (const auto& [bit, fileSet] : iso) {
        // After a failure the remaining file systems are passed over, and the trees are not linked
        // either.
        if (result != kSuccess || (wanted & bit) == 0 || fileSet == nullptr)
            continue;
        IsoVolumeImport* importer = makeIso();
        if (importer == nullptr)
            return QN_OUT_OF_MEMORY();
        result = import.ImportIso(ctx, importer, fileSet, bit);
        delete importer;
    }
    if (result == kSuccess)
        result = import.LinkTrees(ctx);
    return result;
}

}  // namespace

ResultCode MxVolume::ImportSession(void* ctx, uint32_t session, FsMask mask) {
    ResultCode result = CheckMedium(ctx);
    if (result != kSuccess)
        return result;
    const DriveConfig* config = GetMediumDiscInfo();
    const DevTrackTable* toc = GetMediumTrackInfo();
    // The disc's last session number must lie beyond the session of its last track. With the last
    // track in session 2, a last session of 3 goes on and one of 2 is refused as the wrong medium.
    // The check on lastTrack also keeps the table accesses below in range.
    if (config == nullptr || toc == nullptr || config->lastTrack == 0 || config->lastTrack >= kTrackTableEntries ||
        config->lastSession <= toc->entries[config->lastTrack].session)
        return kWrongMedium;
    // Session 0 stands for the session of the last track.
    const uint32_t wanted = session != 0 ? session : toc->entries[config->lastTrack].session;
    const DevTrackEntry* first = nullptr;
    for (uint32_t track = 1; track <= config->lastTrack; ++track) {
        if (toc->entries[track].session == wanted) {
            first = &toc->entries[track];
            break;
        }
    }
    if (first == nullptr) {
        ReportBadRequest("Addressed session does not exist");
        return kNotAllowed;
    }
    const uint8_t mode = first->blockMode;
    if (!(mode == 1 || mode == 2 || mode == 3 || mode == 6 || (mode >= 32 && mode <= 36))) {
        ReportBadRequest("First track in addressed session is not a data track");
        return kNotAllowed;
    }
    DevBase* device = GetMediumDevice();
    const uint32_t start = first->start;
    // File systems the volume was not created with drop out of the mask without an error. No zone
    // is given, so ZoneOf looks up or makes one for each file's track. The makers capture by
    // reference, which holds because they are called before this returns.
    return ImportFileSystems(
        ctx, this, nullptr, mask & fsMask, true, [&]() -> UdfVolumeImport* { return New<UdfVolumeImportMedium>(ctx, device, start); },
        [&]() -> IsoVolumeImport* { return New<IsoVolumeImportMedium>(ctx, device, start); });
}

ResultCode MxVolume::ImportFromZone(void* ctx, FsVolumeZone* zone, FsMask mask) {
    if (zone == nullptr)
        return kInternalError;
    // Here every file must lie inside the given zone, and the volume keeps its own partition start
    // because nothing recorded on a disc is being continued.
    return ImportFileSystems(
        ctx, this, zone, mask & fsMask, false, [&]() -> UdfVolumeImport* { return New<UdfVolumeImportZone>(zone); },
        [&]() -> IsoVolumeImport* { return New<IsoVolumeImportZone>(zone); });
}
