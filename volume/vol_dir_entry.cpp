// VolDirEntry: the record of one object across its file systems, and the
// call-backs of the builders into it.
#include "volume/vol_dir_entry.h"

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "base/report.h"
#include "fs/iso/iso_volume.h"
#include "fs/udf/udf_volume.h"
#include "volume/data_container.h"

namespace {

// SetAttributes and SyncAttributes let only these two bits through, so a host value such as 0x23
// reaches the entries as 0x03.
constexpr uint8_t kAttributeBits = 0x03;   // read-only and hidden

void CopyText(char16_t* out, const char16_t* text) {
    size_t i = 0;
    for (; text[i] != 0 && i + 1 < kVolumePathChars; ++i)
        out[i] = text[i];
    out[i] = 0;
}

// Takes an entry out of its record and deletes it without a call-back.
template <typename Entry>
void DropUdf(Entry*& slot) {
    // The slot and the back link are cleared before the delete. With the link still set, the
    // entry's end could come back through OnUdfDEDestroyed, which deletes a record left empty
    // while the caller still works on it.
    Entry* entry = slot;
    if (entry == nullptr)
        return;
    slot = nullptr;
    entry->volDirEntry = nullptr;
    delete entry;
    VolTreeChanged();
}

void DropIso(IsoDirEntry*& slot) {
    IsoDirEntry* entry = slot;
    if (entry == nullptr)
        return;
    slot = nullptr;
    entry->SetVolEntry(nullptr);
    delete entry;
    VolTreeChanged();
}

// Shared by the volumes of the process and therefore atomic. It starts at 1, and 0 comes up only
// after the 32-bit count wraps round, so readers should test for a different value and not for a
// greater one.
std::atomic<uint32_t> g_treeGeneration{1};

}  // namespace

uint32_t VolTreeGeneration() {
    return g_treeGeneration.load();
}

void VolTreeChanged() {
    g_treeGeneration.fetch_add(1);
}

FsMask VolDirEntry::GetFsMask() const {
    return (udf != nullptr ? FS_UDF : 0u) | (joliet != nullptr ? FS_JOLIET : 0u) |
           (iso != nullptr ? FS_ISO9660 : 0u);
}

ResultCode VolDirEntry::RequireFs(FsMask mask, bool quiet) const {
    if (mask == FS_NOTHING_REQUIRED || (GetFsMask() & mask) == mask)
        return kSuccess;
    if (!quiet)
        ReportBadRequest("Required destination file system not present");
    return kNotAllowed;
}

bool VolDirEntry::IsDirectory() const {
    if (udf != nullptr)
        return udf->IsDirectory();
    if (iso != nullptr)
        return iso->IsDirectory();
    if (joliet != nullptr)
        return joliet->IsDirectory();
    return false;
}

// A root is its own parent in the trees, so the test compares an entry with its parent. The final
// line may use `iso` unchecked: IsDirectory was true, so some entry exists, and the other two were
// null.
bool VolDirEntry::IsRoot() const {
    if (!IsDirectory())
        return false;
    if (udf != nullptr)
        return udf->parent == udf;
    if (joliet != nullptr)
        return joliet->Parent() == joliet;
    return iso->Parent() == iso;
}

// One entry is followed, the first that has a parent in the order UDF, Joliet, ISO 9660. For a
// root this gives the root itself, so a loop upwards must test IsRoot as well. 508 comes back when
// no entry has a parent or the parent has no record.
ResultCode VolDirEntry::GetParent(VolDirEntry** parent) const {
    *parent = nullptr;
    if (udf != nullptr && udf->parent != nullptr)
        *parent = udf->parent->volDirEntry;
    else if (joliet != nullptr && joliet->Parent() != nullptr)
        *parent = joliet->Parent()->VolEntry();
    else if (iso != nullptr && iso->Parent() != nullptr)
        *parent = iso->Parent()->VolEntry();
    return *parent != nullptr ? 0 : 508;
}

void VolDirEntry::GetPath(char16_t* path) const {
    path[0] = 0;
    // An empty record has to leave here, as the last branch below uses `iso` without a test.
    if (IsEmpty()) {
        CopyText(path, u"n.a.");
        return;
    }
    if (IsRoot()) {
        CopyText(path, u"\\");
        return;
    }
    if (udf != nullptr)
        udf->GetPath(path);
    else if (joliet != nullptr)
        joliet->GetPath(path);
    else
        iso->GetPath(path);
}

UdfDirectory* VolDirEntry::UdfDir() const {
    return udf != nullptr && udf->IsDirectory() ? static_cast<UdfDirectory*>(udf) : nullptr;
}

IsoDirectory* VolDirEntry::JolietDir() const {
    return joliet != nullptr && joliet->IsDirectory() ? static_cast<IsoDirectory*>(joliet) : nullptr;
}

IsoDirectory* VolDirEntry::IsoDir() const {
    return iso != nullptr && iso->IsDirectory() ? static_cast<IsoDirectory*>(iso) : nullptr;
}

void VolDirEntry::SetAttributes(uint32_t hostAttributes) {
    const uint8_t bits = static_cast<uint8_t>(hostAttributes & kAttributeBits);
    if (udf != nullptr)
        udf->attributes = bits;
    if (joliet != nullptr)
        joliet->SetAttributes(bits);
    if (iso != nullptr)
        iso->SetAttributes(bits);
}

// Joins the bits of the entries and writes the union back: a UDF entry with 0x01 and a Joliet
// entry with 0x02 both end with 0x03. Attaching an entry can thus add one of the two bits but not
// clear one.
void VolDirEntry::SyncAttributes() {
    uint8_t bits = 0;
    if (udf != nullptr)
        bits |= udf->attributes & kAttributeBits;
    if (joliet != nullptr)
        bits |= joliet->Attributes() & kAttributeBits;
    if (iso != nullptr)
        bits |= iso->Attributes() & kAttributeBits;
    SetAttributes(bits);
}

// Takes over an entry: the old one in the slot is deleted, the entry leaves the record it pointed
// to, and both directions of the link are set before the attributes are joined. If the record has
// a container, the entry then gets the container's File Entry, which MakeContainerICB must have
// made first. On failure the links stay set, so the caller has to undo them, as CreateEntries
// does.
ResultCode VolDirEntry::AttachUdfDE(UdfDirEntry* entry) {
    if (entry == udf)
        return kSuccess;
    DropUdf(udf);
    if (entry->volDirEntry != nullptr && entry->volDirEntry != this)
        entry->volDirEntry->udf = nullptr;
    entry->volDirEntry = this;
    udf = entry;
    SyncAttributes();
    if (container == nullptr)
        return kSuccess;
    ResultCode result = container->MakeContainerICB(entry);
    if (result == kSuccess)
        result = entry->AttachIcb(container->icb);
    if (result != kSuccess)
        return result;
    return container->AttachEntry(this, nullptr);
}

namespace {

// Common body of the Joliet and ISO 9660 attach. `slot` is the field of the record to fill and
// `type` the file set the entry must come from, so that a Joliet entry cannot land in the ISO 9660
// field; a mismatch is refused before anything changes.
[[nodiscard]] ResultCode AttachIsoEntry(VolDirEntry* record, IsoDirEntry*& slot, IsoDirEntry* entry, uint32_t type,
                          const char* where) {
    if (entry->FileSet() == nullptr || entry->FileSet()->Type() != type) {
        ReportInternalError(where);
        return kInternalError;
    }
    if (entry == slot)
        return kSuccess;
    DropIso(slot);
    VolDirEntry* other = entry->VolEntry();
    if (other != nullptr && other != record) {
        if (other->iso == entry)
            other->iso = nullptr;
        if (other->joliet == entry)
            other->joliet = nullptr;
    }
    entry->SetVolEntry(record);
    slot = entry;
    record->SyncAttributes();
    // The record may have got its container before its entries, as in VolFsAddFile. A file entry
    // is then joined to it here; directories are passed over.
    if (record->container != nullptr && !entry->IsDirectory()) {
        entry->SetKind(ISO_ENTRY_DATA_FILE);
        return entry->SetDataObject(record->container);
    }
    return kSuccess;
}

}  // namespace

ResultCode VolDirEntry::AttachJolietDE(IsoDirEntry* entry) {
    return AttachIsoEntry(this, joliet, entry, ISO_FS_JOLIET, "Illegal directory entry in VolDirEntry::AttachJolietDE()");
}

ResultCode VolDirEntry::AttachIsoDE(IsoDirEntry* entry) {
    return AttachIsoEntry(this, iso, entry, ISO_FS_PRIMARY, "Illegal directory entry in VolDirEntry::AttachIsoDE()");
}

ResultCode VolDirEntry::AttachContainer(DataContainer* newContainer, FsVolumeZone* zone) {
    if (udf != nullptr) {
        // The File Entry must exist before the UDF entry can be linked to `icb`. A failure of
        // either step takes the link off again, and the container has not yet been told of the
        // record.
        ResultCode result = newContainer->MakeContainerICB(udf);
        if (result == kSuccess)
            result = udf->AttachIcb(newContainer->icb);
        if (result != kSuccess) {
            (void)udf->AttachIcb(nullptr);
            return result;
        }
    }
    const ResultCode result = newContainer->AttachEntry(this, zone);
    if (result != kSuccess)
        return result;
    for (IsoDirEntry* entry : {joliet, iso}) {
        if (entry != nullptr && !entry->IsDirectory()) {
            entry->SetKind(ISO_ENTRY_DATA_FILE);
            const ResultCode joined = entry->SetDataObject(newContainer);
            if (joined != kSuccess)
                return joined;
        }
    }
    return kSuccess;
}

void VolDirEntry::DetachContainer(bool deleteContainer) {
    if (container != nullptr)
        container->DetachEntry(this, deleteContainer);
}

// Works through UDF, Joliet and ISO 9660 in that order and stops at the first failure. A file
// system is passed over when the mask or the volume lacks it, when the parent has no directory
// there, or when the record already has an entry. Each entry is created, attached to the record
// and only then added to the directory.
ResultCode VolDirEntry::CreateEntries(void* /*ctx*/, MxVolume* volume, VolFsObjectName* names, VolDirEntry* directory,
                                      VolDirEntry* record, FsMask mask, bool isDirectory) {
    const FsMask wanted = mask & volume->fsMask;
    UdfDirEntry* newUdf = nullptr;
    IsoDirEntry* newJoliet = nullptr;
    IsoDirEntry* newIso = nullptr;
    ResultCode result = kSuccess;

    UdfDirectory* udfDir = directory->UdfDir();
    if ((wanted & FS_UDF) != 0 && udfDir != nullptr && record->udf == nullptr) {
        result = udfDir->CreateEntry(isDirectory ? UDF_KIND_DIRECTORY : UDF_KIND_FILE, &names->udf, &newUdf, false);
        if (result == kSuccess)
            result = record->AttachUdfDE(newUdf);
        if (result == kSuccess)
            result = udfDir->AddEntry(newUdf);
    }
    VolTreeChanged();
    IsoDirectory* jolietDir = directory->JolietDir();
    if (result == kSuccess && (wanted & FS_JOLIET) != 0 && jolietDir != nullptr && record->joliet == nullptr) {
        result = jolietDir->CreateEntry(isDirectory ? ISO_ENTRY_DIRECTORY : ISO_ENTRY_FILE, names->joliet,
                                        &newJoliet, false);
        if (result == kSuccess)
            result = record->AttachJolietDE(newJoliet);
        if (result == kSuccess)
            result = jolietDir->AddEntry(newJoliet);
    }
    IsoDirectory* isoDir = directory->IsoDir();
    if (result == kSuccess && (wanted & FS_ISO9660) != 0 && isoDir != nullptr && record->iso == nullptr) {
        result = isoDir->CreateEntry(isDirectory ? ISO_ENTRY_DIRECTORY : ISO_ENTRY_FILE, names->iso, &newIso, false);
        if (result == kSuccess)
            result = record->AttachIsoDE(newIso);
        if (result == kSuccess)
            result = isoDir->AddEntry(newIso);
    }
    if (result == kSuccess)
        return kSuccess;
    // Every entry made here goes again; the record is as it was.
    if (newUdf != nullptr) {
        // The record's field and the entry's back link are both cut before the delete, so that the
        // end of the entry cannot call back and free a record that the caller still owns.
        if (record->udf == newUdf)
            record->udf = nullptr;
        newUdf->volDirEntry = nullptr;
        delete newUdf;
    }
    for (IsoDirEntry* entry : {newJoliet, newIso}) {
        if (entry == nullptr)
            continue;
        if (record->joliet == entry)
            record->joliet = nullptr;
        if (record->iso == entry)
            record->iso = nullptr;
        entry->SetVolEntry(nullptr);
        delete entry;
    }
    return result;
}

// The entries go first and without call-backs, so the record survives until the container is
// detached. Destroy relies on this and frees the record itself afterwards.
void VolDirEntry::Clear() {
    DropUdf(udf);
    DropIso(joliet);
    DropIso(iso);
    DetachContainer(true);
}

void VolDirEntry::Destroy(VolDirEntry* record) {
    if (record == nullptr)
        return;
    record->Clear();
    delete record;
}

void VolDirEntry::DeleteIfEmpty(VolDirEntry* record) {
    if (record != nullptr && record->IsEmpty())
        Destroy(record);
}

// A record that keeps an entry outside the mask stays alive with its container. Otherwise
// DeleteIfEmpty frees it, so the caller must not use `record` after this call unless it knows that
// an entry is left.
void VolDirEntry::RemoveEntries(void* /*ctx*/, VolDirEntry* record, FsMask mask) {
    if (record == nullptr)
        return;
    if ((mask & FS_UDF) != 0)
        DropUdf(record->udf);
    if ((mask & FS_JOLIET) != 0)
        DropIso(record->joliet);
    if ((mask & FS_ISO9660) != 0)
        DropIso(record->iso);
    DeleteIfEmpty(record);
}

void VolDirEntry::DetachIsoDE(IsoDirEntry* entry) {
    if (entry == nullptr)
        return;
    if (iso == entry)
        iso = nullptr;
    if (joliet == entry)
        joliet = nullptr;
    entry->SetVolEntry(nullptr);
}

void VolDirEntry::CompleteObjectInfo(mxObjectInfo* info, uint32_t fileTimeMode, char* sourcePath) const {
    if (container == nullptr)
        return;
    mxObjectInfo source;
    memset(&source, 0, sizeof source);
    if (container->GetInfo(sourcePath, sourcePath != nullptr ? kHostPathSize : 0, &source) != kSuccess)
        return;
    // The mask leaves out 0x01 and 0x02, so read-only and hidden stay as the file system's entry
    // gives them, and only other bits are added from the source.
    info->Attributes |= source.Attributes & 0x80001034u;
    // Mode 0 takes the write time alone and mode 2 the three times; with another mode the times of
    // the file system stand.
    if (fileTimeMode == 0) {
        info->LastWriteTime = source.LastWriteTime;
    } else if (fileTimeMode == 2) {
        info->CreationTime = source.CreationTime;
        info->LastAccessTime = source.LastAccessTime;
        info->LastWriteTime = source.LastWriteTime;
    }
}

ResultCode VolDirEntry::GetObjectInfo(mxObjectInfo* info, char* sourcePath) const {
    if (sourcePath != nullptr)
        sourcePath[0] = 0;
    if (udf != nullptr)
        return GetUdfObjectInfo(udf, info, sourcePath);
    if (joliet != nullptr)
        return GetIsoObjectInfo(joliet, info, sourcePath);
    if (iso != nullptr)
        return GetIsoObjectInfo(iso, info, sourcePath);
    return kNotFound;
}

ResultCode VolDirEntry::GetIsoObjectInfo(IsoDirEntry* entry, mxObjectInfo* info, char* sourcePath) {
    const ResultCode result = entry->GetInfo(info);
    if (result != kSuccess)
        return result;
    const VolDirEntry* record = entry->VolEntry();
    if (record != nullptr)
        record->CompleteObjectInfo(info, entry->FileSet()->fileTimeMode, sourcePath);
    return kSuccess;
}

ResultCode VolDirEntry::GetUdfObjectInfo(UdfDirEntry* entry, mxObjectInfo* info, char* sourcePath) {
    const ResultCode result = entry->GetObjectInfo(info);
    if (result != kSuccess)
        return result;
    const VolDirEntry* record = entry->volDirEntry;
    if (record != nullptr)
        record->CompleteObjectInfo(info, entry->fileSet->volume->fileTimeMode, sourcePath);
    return kSuccess;
}

// For an entry that ends while it still belongs to a record. The link is cut on both sides, and a
// record whose last entry this was is freed, so nothing may use the record after this call.
void VolDirEntry::OnIsoDEDestroyed(IsoDirEntry* entry, VolDirEntry* record) {
    VolTreeChanged();
    if (record == nullptr)
        record = entry->VolEntry();
    if (record == nullptr)
        return;
    if (record->iso == entry)
        record->iso = nullptr;
    if (record->joliet == entry)
        record->joliet = nullptr;
    entry->SetVolEntry(nullptr);
    DeleteIfEmpty(record);
}

void VolDirEntry::OnUdfDEDestroyed(UdfDirEntry* entry) {
    VolTreeChanged();
    VolDirEntry* record = entry->volDirEntry;
    if (record == nullptr)
        return;
    if (record->udf == entry)
        record->udf = nullptr;
    entry->volDirEntry = nullptr;
    DeleteIfEmpty(record);
}

// ---- call-backs ------------------------------------------------------------------------

ResultCode VolDirTreeCallbacks::GetIsoObjectInfo(VolDirEntry*, IsoDirEntry* entry, mxObjectInfo* info,
                                                 char* sourcePath) {
    return VolDirEntry::GetIsoObjectInfo(entry, info, sourcePath);
}

void VolDirTreeCallbacks::OnIsoDEDestroyed(VolDirEntry* record, IsoDirEntry* entry) {
    // The entry has already dropped its back link: the record comes with the call.
    VolDirEntry::OnIsoDEDestroyed(entry, record);
}

ResultCode VolDirTreeCallbacks::GetUdfObjectInfo(UdfDirEntry* entry, mxObjectInfo* info, char* buffer) {
    return VolDirEntry::GetUdfObjectInfo(entry, info, buffer);
}

void VolDirTreeCallbacks::OnUdfDEDestroyed(UdfDirEntry* entry) {
    VolDirEntry::OnUdfDEDestroyed(entry);
}

VolDirTreeCallbacks* VolDirTreeCallbacks::Instance() {
    static VolDirTreeCallbacks callbacks;
    return &callbacks;
}
