/*
 * Creates, resets and takes apart the ISO 9660 side of a volume. Create binds the zone, adds the
 * terminator and makes the primary file set; a Joliet set can be added only after that. The volume
 * owns both file sets and the boot record, while the terminator is a member and is merely
 * detached. Every failure path of Create leaves the object unbound, so it can be called again.
 */
#include "fs/iso/iso_volume.h"

#include "base/report.h"

bool IsoIsXaZone(const FsVolumeZone* zone) {
    // Null is accepted, so a descriptor that is in no zone can ask as well.
    if (zone == nullptr)
        return false;
    const uint8_t mode = zone->Mode();
    return mode == 2 || mode == 3 || mode == 6;
}

// ---- the volume --------------------------------------------------------------------

IsoVolume::IsoVolume() : terminator_(this) {
    (void)terminator_.SetDataPriority(ISO_PRIORITY_TERMINATOR);
}

IsoVolume::~IsoVolume() {
    Destroy();
}

ResultCode IsoVolume::Create(void* ctx, FsVolumeZone* zone, const char* tempDirectory) {
    if (zone_ != nullptr)
        return kBusy;
    if (zone == nullptr) {
        ReportInternalError("Missing zone in IsoVolume::Create()");
        return kInternalError;
    }
    zone_ = zone;
    ResultCode result = zone->AddData(&terminator_);
    if (result != kSuccess) {
        // Only the binding has to be undone, as nothing else exists yet.
        zone_ = nullptr;
        return result;
    }
    primary_ = new IsoFileSet(this, ISO_FS_PRIMARY);
    if (primary_ == nullptr) {
        Destroy();
        return QN_OUT_OF_MEMORY();
    }
    result = primary_->Create(ctx, tempDirectory);
    if (result != kSuccess) {
        Destroy();
        return result;
    }
    return kSuccess;
}

void IsoVolume::Destroy() {
    // The trees go with their file sets; nothing here asks the zone, which may
    // already be gone when the volume is taken apart.
    SetBootRecord(nullptr);
    delete joliet_;
    joliet_ = nullptr;
    delete primary_;
    primary_ = nullptr;
    // The terminator outlives this call, so it has to leave the old zone before a later Create can
    // add it to another.
    terminator_.Detach();
    zone_ = nullptr;
}

void IsoVolume::Reset() {
    if (primary_ != nullptr && primary_->IsCreated())
        primary_->Reset();
    if (joliet_ != nullptr && joliet_->IsCreated())
        joliet_->Reset();
    SetBootRecord(nullptr);
}

ResultCode IsoVolume::CreateSupplFileSet(void* ctx, uint32_t type, const char* tempDirectory) {
    if (zone_ == nullptr)
        return kNotAllowed;
    if (type != ISO_FS_JOLIET) {
        ReportInternalError("Illegal type of file set in IsoVolume::CreateSupplFileSet()");
        return kInternalError;
    }
    if (joliet_ != nullptr)
        return kBusy;
    joliet_ = new IsoFileSet(this, ISO_FS_JOLIET);
    if (joliet_ == nullptr)
        return QN_OUT_OF_MEMORY();
    const ResultCode result = joliet_->Create(ctx, tempDirectory);
    if (result != kSuccess) {
        // Without this, the half-made set would make the next attempt return kBusy.
        delete joliet_;
        joliet_ = nullptr;
    }
    return result;
}

ResultCode IsoVolume::DestroySupplFileSet(void* ctx, uint32_t type) {
    (void)ctx;
    if (type != ISO_FS_JOLIET) {
        ReportInternalError("Illegal type of file set in IsoVolume::DestroySupplFileSet()");
        return kInternalError;
    }
    // Deleting null does nothing, so the call also succeeds when there is no Joliet set.
    delete joliet_;
    joliet_ = nullptr;
    return kSuccess;
}

void IsoVolume::SetCopyInfo(void* ctx, const FsCopyInfo* info) {
    (void)ctx;
    if (info == nullptr || info->kind == 0)
        copyInfo_.Init(0);
    else
        copyInfo_ = *info;
}

void IsoVolume::SetBootRecord(IsoVolDescriptor* record) {
    // Setting the current record again must not delete it.
    if (record == bootRecord_)
        return;
    IsoVolDescriptor* old = bootRecord_;
    // The member changes before the delete, so it does not point at the old record while that is
    // being destroyed.
    bootRecord_ = record;
    delete old;
}
