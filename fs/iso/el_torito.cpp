/*
 * Puts one bootable image on an ISO 9660 volume as a chain of three objects: a descriptor that
 * points to a catalogue, which in turn points to the image. The two volume requests at the end
 * build the chain, either from a host file or around an image that a recorded session holds, and
 * hand its parts to the zone. The zone drives catalogue and image through Command to adopt, place
 * and write them. Descriptor and catalogue store block addresses of the next link, so placing has
 * to be finished before these two are written.
 */
#include "fs/iso/el_torito.h"

#include <cstring>

#include "base/charset.h"
#include "base/report.h"
#include "engine/file_sender.h"
#include "fs/iso/iso_bytes.h"
#include "fs/iso/iso_file_set.h"
#include "fs/iso/iso_volume.h"
#include "platform/filelib.h"
#include "platform/message_ids.h"

namespace {

constexpr uint32_t kEntrySize = 32;
constexpr uint32_t kMbrSize = 512;
constexpr uint32_t kMbrPartitionType = 450;   // the type byte of the first partition entry

}  // namespace

// ---- the image ------------------------------------------------------------------------------

EtBootImage::EtBootImage() : FsVolumeZoneData(false) {
    (void)SetDataPriority(ET_PRIORITY_IMAGE);
    SetFlags(ZD_USER_DATA_SIZE);
}

// Both setters start from this state, and SetImage comes back to it on failure, so a file that
// could not be read leaves neither path nor size behind.
void EtBootImage::Clear() {
    path_[0] = 0;
    imageSize_ = 0;
    localDisk_ = false;
    memset(param_, 0, sizeof param_);
    recorded_ = false;
    recordedBlock_ = 0;
}

// `param` must point to at least 52 readable bytes, since the whole block is copied. The path
// stays empty: only the block number is needed to point the catalogue at the image.
void EtBootImage::SetRecorded(uint32_t block, uint64_t size, const void* param) {
    Clear();
    memcpy(param_, param, kEtParamSize);
    imageSize_ = size;
    recorded_ = true;
    recordedBlock_ = block;
}

ResultCode EtBootImage::SetImage(void* ctx, const char* path, const void* param) {
    (void)ctx;
    Clear();
    const size_t length = strlen(path);
    // The terminating zero needs its place too: 1023 bytes is the longest path kept, 1024 is
    // refused.
    if (length >= kEtPathSize) {
        ReportErrorText("Illegal parameter: path name of image is too long", 0);
        return kBadParameter;
    }
    memcpy(path_, path, length + 1);
    localDisk_ = IsLocalDiskPath(path);
    memcpy(param_, param, kEtParamSize);

    DosFile* file = nullptr;
    uint32_t error = OpenFileExUtf8(&file, path_, DOS_MODE_READ, DOS_ATTR_NORMAL);
    if (error != 0) {
        ReportFileMessage(MSG_FILE_OPEN, path_, error);
        Clear();
        return MapDosError(error);
    }
    DosFileInfo info{};
    error = DosGetFileInformation(file, &info);
    if (error != 0)
        ReportFileMessage(MSG_FILE_READ, path_, error);
    else
        imageSize_ = info.size;
    // A hard-disk image names its system type in its master boot record.
    if (error == 0 && param_[17] == kEtHardDiskEmulation && param_[18] == 0) {
        uint8_t mbr[kMbrSize];
        uint32_t count = 0;
        // An image shorter than 512 bytes, or one without the 55 AA signature, is no error: the
        // system type then stays 0. The type byte lies at 450 because the partition table starts
        // at 446 and an entry holds its type at offset 4.
        error = DosReadFile(file, mbr, kMbrSize, &count);
        if (error != 0)
            ReportFileMessage(MSG_FILE_READ, path_, error);
        else if (count == kMbrSize && mbr[510] == 0x55 && mbr[511] == 0xAA)
            param_[18] = mbr[kMbrPartitionType];
    }
    const uint32_t closeError = DosCloseFile(file);
    // The first error is the one returned. A failed close counts only when the reads went well,
    // but then it fails the whole call.
    if (error == 0 && closeError != 0) {
        ReportFileMessage(MSG_FILE_CLOSE, path_, closeError);
        error = closeError;
    }
    if (error != 0) {
        Clear();
        return MapDosError(error);
    }
    return kSuccess;
}

ResultCode EtBootImage::Command(void* ctx, uint32_t op) {
    switch (op) {
    case ZONE_DATA_ADOPT:
        return kSuccess;
    case ZONE_DATA_PLACE:
        SetSize(imageSize_);
        return kSuccess;
    case ZONE_DATA_WRITE:
        if ((Flags() & ZD_RECORDED) != 0) {
            ReportInternalError("Writing requested for recorded object in EtBootImage::Command()");
            return kInternalError;
        }
        // An empty image was placed with size 0, so nothing is sent and the file is not opened.
        if (imageSize_ == 0)
            return kSuccess;
        // The size is checked again on the opened file: a changed image is refused.
        return SendRecDataFromFile(this, ctx, path_, localDisk_, false, 0, imageSize_);
    default:
        return kInternalError;
    }
}

// ---- the catalogue ---------------------------------------------------------------------------

EtBootCatalog::EtBootCatalog(EtBootRecord* record) : FsVolumeZoneData(false), record_(record) {
    (void)SetDataPriority(ET_PRIORITY_CATALOG);
}

// `entries` must have room for 64 bytes. They are cleared first, so the bytes not set below are
// zero.
void EtBootCatalog::FillEntries(uint8_t* entries) const {
    const uint8_t* param = image.Param();
    memset(entries, 0, 2 * kEntrySize);
    // Validation entry: header, platform, identifier, check sum, key bytes.
    uint8_t* validation = entries;
    validation[0] = 1;
    validation[1] = param[16];
    memcpy(validation + 4, param + 24, 24);
    validation[30] = 0x55;
    validation[31] = 0xAA;
    // The check sum makes the sixteen little-endian words of the entry add up to 0 modulo 65536.
    // It is computed last, while bytes 28 and 29 are still zero. With platform 0 and an identifier
    // of zero bytes the words 0x0001 and 0xAA55 give 0xAA56, and 0x10000 - 0xAA56 = 0x55AA is
    // stored. The outer mask turns 0x10000 into 0 when the sum is already 0.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kEntrySize; i += 2)
        sum += IsoGet16Le(validation + i);
    const uint32_t check = (0x10000 - (sum & 0xFFFF)) & 0xFFFF;
    validation[28] = static_cast<uint8_t>(check);
    validation[29] = static_cast<uint8_t>(check >> 8);
    // Default entry.
    uint8_t* initial = entries + kEntrySize;
    const bool bootable = (param[4] | param[5] | param[6] | param[7]) != 0;
    initial[0] = bootable ? 0x88 : 0x00;
    initial[1] = param[17];
    initial[2] = param[20];
    initial[3] = param[21];
    initial[4] = param[18];
    initial[6] = param[22];
    initial[7] = param[23];
    // A recorded image is not placed by the zone, so its block is the one given to SetRecorded.
    const uint32_t block = image.IsRecorded() ? image.RecordedBlock() : image.GetBlockAddress();
    initial[8] = static_cast<uint8_t>(block);
    initial[9] = static_cast<uint8_t>(block >> 8);
    initial[10] = static_cast<uint8_t>(block >> 16);
    initial[11] = static_cast<uint8_t>(block >> 24);
}

ResultCode EtBootCatalog::Command(void* ctx, uint32_t op) {
    FsVolumeZone* zone = Zone();
    switch (op) {
    case ZONE_DATA_ADOPT:
        // One sector, but at least 2048 bytes: 512-byte sectors give 2048, 2336-byte sectors give
        // 2336. Placing uses this value as the size and writing sends as many bytes, so the three
        // must stay in step.
        SetAlignment(zone->SectorSize() > kIsoDescriptorSize ? zone->SectorSize() : kIsoDescriptorSize);
        return kSuccess;
    case ZONE_DATA_PLACE:
        SetSize(Alignment());
        return kSuccess;
    case ZONE_DATA_WRITE: {
        void* bufferPointer = nullptr;
        ResultCode result = zone->GetRecBuf(ctx, &bufferPointer);
        if (result != kSuccess)
            return result;
        auto* buffer = static_cast<uint8_t*>(bufferPointer);
        const uint32_t unit = Alignment();
        memset(buffer, 0, unit);
        uint8_t* entries = buffer;
        // In 2336-byte sectors the entries start behind the 8-byte subheader.
        if (zone->SectorSize() == kIsoXaSectorSize) {
            IsoPutSubheader(buffer, 0x09);
            entries += kIsoSubheaderSize;
        }
        FillEntries(entries);
        return zone->SendRecData(ctx, buffer, unit);
    }
    default:
        return kInternalError;
    }
}

// ---- the boot record ----------------------------------------------------------------------------

EtBootRecord::EtBootRecord(IsoVolume* owner) : IsoVolDescriptor(owner, 1), catalog(this) {
    (void)SetDataPriority(ISO_PRIORITY_BOOT_RECORD);
}

void EtBootRecord::Fill(uint8_t* descriptor) {
    descriptor[0] = 0;
    memcpy(descriptor + 1, "CD001", 5);
    descriptor[6] = 1;
    static const char kSystem[] = "EL TORITO SPECIFICATION";
    memset(descriptor + 7, 0, 32);
    memcpy(descriptor + 7, kSystem, sizeof kSystem - 1);
    // The catalogue must have its place by now. The block is stored little-endian: 0x123 becomes
    // 23 01 00 00.
    const uint32_t block = catalog.GetBlockAddress();
    descriptor[71] = static_cast<uint8_t>(block);
    descriptor[72] = static_cast<uint8_t>(block >> 8);
    descriptor[73] = static_cast<uint8_t>(block >> 16);
    descriptor[74] = static_cast<uint8_t>(block >> 24);
}

// ---- the volume's request --------------------------------------------------------------------

ResultCode IsoVolume::AddBootImage(void* ctx, const char* path, const void* param) {
    if (zone_ == nullptr)
        return kNotAllowed;
    // The new image is made beside the old one, which stays when it fails.
    auto* record = new EtBootRecord(this);
    if (record == nullptr) {
        ReportOutOfMemory("IsoVolume::AddBootImage()");
        return kOutOfMemory;
    }
    // The file is examined before the zone gets anything, so an unreadable image leaves the zone
    // untouched. Catalogue and image are members of the record, so one delete releases all three.
    ResultCode result = record->catalog.image.SetImage(ctx, path, param);
    if (result == kSuccess)
        result = zone_->AddData(&record->catalog);
    if (result == kSuccess)
        result = zone_->AddData(&record->catalog.image);
    if (result == kSuccess)
        result = zone_->AddData(record);
    if (result != kSuccess) {
        delete record;
        return result;
    }
    SetBootRecord(record);
    return kSuccess;
}

ResultCode IsoVolume::AddRecordedBootImage(uint32_t block, uint64_t size, const void* param) {
    if (zone_ == nullptr)
        return kNotAllowed;
    auto* record = new EtBootRecord(this);
    if (record == nullptr) {
        ReportOutOfMemory("IsoVolume::AddRecordedBootImage()");
        return kOutOfMemory;
    }
    // Only the catalogue and the record are new: the image is not in the zone.
    record->catalog.image.SetRecorded(block, size, param);
    // Adding the image as well would have it placed and written a second time, and it has no path
    // to read from.
    ResultCode result = zone_->AddData(&record->catalog);
    if (result == kSuccess)
        result = zone_->AddData(record);
    if (result != kSuccess) {
        delete record;
        return result;
    }
    SetBootRecord(record);
    return kSuccess;
}
