/*
 * Finds a volume descriptor in a recorded ISO 9660 or Joliet session and walks its directories one
 * Directory Record at a time. Create searches the descriptor sequence and checks the root record;
 * GetRootInfo hands that root to the caller for OpenDirectory, and the entries its reader yields
 * can open further directories. Importer and readers are linked both ways: a reader fetches blocks
 * and checks records through its importer, and the importer detaches its readers on Reset so that
 * none keeps a dead pointer. The El Torito lookup stands apart, with its own buffer and search,
 * and needs no earlier Create.
 */
#include "fs/iso/iso_import.h"

#include <cstring>

#include "base/cs.h"
#include "base/object_memory.h"
#include "base/owned.h"
#include "base/report.h"
#include "device/dev_base.h"
#include "engine/import_source.h"
#include "engine/zone.h"
#include "fs/fs_time_value.h"
#include "fs/iso/el_torito.h"
#include "fs/iso/iso_bytes.h"

namespace {

// 33 fixed bytes plus an identifier of at least one byte.
constexpr uint32_t kMinRecordLength = 34;
constexpr uint8_t kFlagExistence = 0x01;
constexpr uint8_t kFlagDirectory = 0x02;
constexpr uint8_t kFlagsUnsupported = 0x80 | 0x08 | 0x04;   // multi-extent, record format, associated file

// Assembled byte by byte because fields such as the one at offset 71 are unaligned. The casts come
// before the shifts so that a top byte of 0x80 or more is not shifted into the sign bit of an int.
uint32_t Get32Le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

ResultCode StructureFault(const char* text) {
    ReportText(LEVEL_ERROR, text);
    return kBadStructure;
}

// A damaged boot catalogue costs the boot record, not the session.
ResultCode BootFault(const char* text) {
    ReportText(LEVEL_WARNING, text);
    return kBadStructure;
}

// Type 2 descriptors are not all Joliet; the escape sequence for UCS-2 level 1, 2 or 3 is what
// tells them apart.
bool IsJolietEscape(const uint8_t* escape) {
    return escape[0] == 0x25 && escape[1] == 0x2F && (escape[2] == 0x40 || escape[2] == 0x43 || escape[2] == 0x45);
}

void FreeIfAny(void* block) {
    if (block != nullptr)
        FreeMem(block);
}

uint64_t NowFileTime() {
    FsTimeValue now;
    now.SetNow();
    return now.FileTime();
}

// Cuts a version suffix: a final ';' followed only by digits (in the
// identifier's own characters).
uint32_t WithoutVersion(const uint8_t* id, uint32_t length, uint32_t type) {
    const uint32_t unit = type == ISO_FS_JOLIET ? 2 : 1;
    uint32_t end = length - length % unit;
    uint32_t i = end;
    // Walks back from the end: "A.TXT;12" passes '2' and '1', meets ';' and gives 5. "FILE12"
    // stops at 'E' and an all-digit name runs off the front; both keep their full length.
    while (i >= unit) {
        const uint8_t* c = id + i - unit;
        // Joliet characters are stored high byte first.
        const uint32_t ch = unit == 2 ? static_cast<uint32_t>(c[0] << 8 | c[1]) : c[0];
        if (ch == ';')
            return i - unit;
        if (ch < '0' || ch > '9')
            return length;
        i -= unit;
    }
    return length;
}

}  // namespace

// ---- IsoVolumeImport --------------------------------------------------------------------

IsoVolumeImport::~IsoVolumeImport() {
    Reset();
}

void IsoVolumeImport::Reset() {
    // Readers belong to whoever opened them, so they are only detached and unlinked here, not
    // deleted. A detached reader answers ReadEntry with kInternalError.
    while (!readers_.IsEmpty()) {
        auto* reader = static_cast<IsoDirImport*>(readers_.First());
        reader->Detach();
        reader->node.Unlink();
    }
    FreeIfAny(descriptor_);
    descriptor_ = nullptr;
    visited_.Clear();
    found_ = false;
    hasBootRecord_ = false;
    bootCatalog_ = 0;
    volumeSpaceSize_ = 0;
    root_ = mxObjectInfo{};
}

// The end is exclusive and computed in 64 bits, so sector 0xFFFFFFFF with one block passes and
// with two is refused instead of wrapping to a low address. With an unknown disc size only that
// 32-bit limit applies.
bool IsoVolumeImport::ExtentOnDisc(uint32_t sector, uint64_t blocks) const {
    const uint64_t end = uint64_t{sector} + blocks;
    if (end > 0xFFFFFFFFull + 1)
        return false;
    return discSectors_ == 0 || end <= discSectors_;
}

// A bad type is refused before Reset and leaves an earlier volume usable; after that point the old
// state is gone, and a failed search leaves the importer empty.
ResultCode IsoVolumeImport::Create(void* ctx, uint32_t type) {
    if (type != ISO_FS_PRIMARY && type != ISO_FS_JOLIET)
        return kBadParameter;
    Reset();
    if (blockSize_ == 0)
        return kInternalError;
    descriptor_ = static_cast<uint8_t*>(AllocMem(blockSize_));
    if (descriptor_ == nullptr) {
        ReportOutOfMemory("IsoVolumeImport::Create()");
        return kOutOfMemory;
    }
    const ResultCode result = FindDescriptor(ctx, type);
    if (result != kSuccess)
        Reset();
    return result;
}

// The three outputs are written only on success. `param` must have room for kEtParamSize bytes.
ResultCode IsoVolumeImport::ReadBootEntry(void* ctx, uint32_t* block, uint64_t* size, uint8_t* param) {
    if (blockSize_ < kIsoDescriptorSize)
        return kInternalError;
    auto* buffer = static_cast<uint8_t*>(AllocMem(blockSize_));
    if (buffer == nullptr) {
        ReportOutOfMemory("IsoVolumeImport::ReadBootEntry()");
        return kOutOfMemory;
    }
    static const char kSystem[] = "EL TORITO SPECIFICATION";
    // The whole sequence is searched: the boot record may follow the
    // descriptor an import stopped at.
    ResultCode result = kNotFound;
    uint32_t catalog = 0;
    // The result stays kNotFound while nothing matches, so reaching the disc's end, the terminator
    // or a foreign sector simply means there is no boot record. Only a failed read replaces it
    // with an error.
    for (uint32_t index = 0; index < kIsoDescriptorSearchLimit && result == kNotFound; ++index) {
        const uint64_t sector = uint64_t{start_} + 16 + index;
        if (sector > 0xFFFFFFFFull || !ExtentOnDisc(static_cast<uint32_t>(sector), 1))
            break;
        const ResultCode read = ReadSectors(ctx, static_cast<uint32_t>(sector), buffer);
        if (read != kSuccess) {
            result = read;
            break;
        }
        if (memcmp(buffer + 1, "CD001", 5) != 0 || buffer[0] == 255)
            break;
        // The comparison leaves out the literal's terminating zero.
        if (buffer[0] == 0 && buffer[6] == 1 && memcmp(buffer + 7, kSystem, sizeof kSystem - 1) == 0) {
            catalog = Get32Le(buffer + 71);
            result = kSuccess;
        }
    }
    if (result == kSuccess && !ExtentOnDisc(catalog, 1))
        result = BootFault("Boot catalogue lies beyond the end of the disc");
    // The catalogue address is used as an absolute sector, without adding start_. The read reuses
    // the buffer, so the boot record is overwritten and everything needed from it must already be
    // in `catalog`.
    if (result == kSuccess)
        result = ReadSectors(ctx, catalog, buffer);
    const uint8_t* validation = buffer;
    const uint8_t* initial = buffer + 32;
    if (result == kSuccess) {
        // The sixteen little-endian words must add up to 0 modulo 65536. With only the header word
        // 0x0001 and the key word 0xAA55 set, the checksum word has to be 0x55AA, as 0x0001 +
        // 0xAA55 + 0x55AA = 0x10000.
        uint32_t sum = 0;
        for (uint32_t i = 0; i < 32; i += 2)
            sum += IsoGet16Le(validation + i);
        if (validation[0] != 1 || validation[30] != 0x55 || validation[31] != 0xAA || (sum & 0xFFFF) != 0)
            result = BootFault("Bad validation entry in boot catalogue");
    }
    const uint8_t media = initial[1] & 0x0F;
    // 0x88 marks a bootable entry and 0 one that is not; both are accepted, and param[4] keeps the
    // difference.
    if (result == kSuccess && ((initial[0] != 0x88 && initial[0] != 0) || media > kEtHardDiskEmulation))
        result = BootFault("Bad default entry in boot catalogue");
    if (result == kSuccess) {
        // Emulated floppies have their size by type; the others load what the
        // entry counts in 512-byte sectors.
        static const uint64_t kFloppy[] = {0, 1200 * 1024, 1440 * 1024, 2880 * 1024};
        const uint32_t count = IsoGet16Le(initial + 6);
        // Media type 2 gives 1474560 bytes whatever the count says. Without emulation a count of 4
        // gives 2048 bytes, and a count of 0 is taken as 1, giving 512, so the image is never
        // empty.
        const uint64_t bytes = media >= 1 && media <= 3 ? kFloppy[media] : uint64_t{count != 0 ? count : 1} * 512;
        const uint32_t start = Get32Le(initial + 8);
        if (!ExtentOnDisc(start, (bytes + blockSize_ - 1) / blockSize_)) {
            result = BootFault("Boot image lies beyond the end of the disc");
        } else {
            *block = start;
            *size = bytes;
            // Cleared first, so that the bytes not set below are zero. The 24 bytes copied last
            // are the catalogue's identifier field; the checksum and key bytes after it are left
            // out.
            memset(param, 0, kEtParamSize);
            param[4] = initial[0] == 0x88 ? 1 : 0;
            param[16] = validation[1];
            param[17] = initial[1];
            param[18] = initial[4];
            param[20] = initial[2];
            param[21] = initial[3];
            param[22] = initial[6];
            param[23] = initial[7];
            memcpy(param + 24, validation + 4, 24);
        }
    }
    FreeMem(buffer);
    return result;
}

// Leaves the matching descriptor in descriptor_, since the loop stops before another sector is
// read over it. On failure members may be half filled; Create clears them with Reset.
ResultCode IsoVolumeImport::FindDescriptor(void* ctx, uint32_t type) {
    type_ = type;
    const uint8_t wanted = type == ISO_FS_PRIMARY ? 1 : 2;
    bool found = false;
    for (uint32_t index = 0; index < kIsoDescriptorSearchLimit && !found; ++index) {
        const uint64_t sector = uint64_t{start_} + 16 + index;
        if (sector > 0xFFFFFFFFull || !ExtentOnDisc(static_cast<uint32_t>(sector), 1))
            return StructureFault("Primary Volume Descriptor not found in ISO volume");
        const ResultCode result = ReadSectors(ctx, static_cast<uint32_t>(sector), descriptor_);
        if (result != kSuccess)
            return result;
        // The block size is tested first because the fixed offsets used below, up to 881, need a
        // whole descriptor in the buffer.
        if (blockSize_ < kIsoDescriptorSize || memcmp(descriptor_ + 1, "CD001", 5) != 0)
            return StructureFault("Bad descriptor found in Volume Descriptor Sequence in ISO volume");
        const uint8_t kind = descriptor_[0];
        if (kind == 255)
            return StructureFault("Primary Volume Descriptor not found in ISO volume");
        // Descriptors of later editions (a version other than 1, such as the
        // enhanced descriptor) are not ours to read: they are passed over.
        if (descriptor_[6] != 1)
            continue;
        // The first boot record wins. One that follows the wanted descriptor is not seen here,
        // because the search has stopped by then.
        if (kind == 0 && !hasBootRecord_) {
            hasBootRecord_ = true;
            bootCatalog_ = Get32Le(descriptor_ + 71);
        }
        if (kind == wanted && (type == ISO_FS_PRIMARY || IsJolietEscape(descriptor_ + 88)))
            found = true;
    }
    if (!found)
        return StructureFault("Primary Volume Descriptor not found in ISO volume");
    if (descriptor_[881] != 1)
        return StructureFault("Illegal file structure version in ISO Primary Volume Descriptor");
    // Extents are passed to ReadSectors as sector numbers, so a logical block must be exactly one
    // sector; any other size would make every address wrong.
    if (IsoGet16Le(descriptor_ + 128) != blockSize_)
        return StructureFault("Illegal logical block size in ISO Primary Volume Descriptor");
    volumeSpaceSize_ = Get32Le(descriptor_ + 80);
    mxObjectInfo root = {};
    // With 34 bytes allowed and 34 the minimum, the root record must be exactly that long, which
    // limits its identifier to one byte.
    const ResultCode result = CheckRecord(descriptor_ + 156, 34, &root);
    if (result != kSuccess)
        return result;
    if ((root.Attributes & MXOBJ_DIRECTORY) == 0)
        return StructureFault("Illegal directory record found in ISO volume");
    root_ = root;
    // Set last: Descriptor, GetRootInfo and OpenDirectory all rely on this flag to know that the
    // descriptor and root passed every check.
    found_ = true;
    return kSuccess;
}

// `left` must be at least 1, as the length byte is read before any test. `info` is written only
// when the whole record is accepted.
ResultCode IsoVolumeImport::CheckRecord(const uint8_t* record, uint32_t left, mxObjectInfo* info) const {
    const uint32_t length = record[0];
    // This must come before any other field is read: it proves that the 33 fixed bytes lie inside
    // the caller's block. Records are padded to an even length, so an odd one is damage.
    if (length < kMinRecordLength || (length & 1) != 0 || length > left)
        return StructureFault("Illegal directory record found in ISO volume");
    // A 12-byte identifier needs 33 + 12 = 45 bytes, so its padded record has 46.
    if (length < 33u + record[32])
        return StructureFault("Illegal length specified for Directory Record in ISO volume");
    // Extended attribute records and interleaved files are refused, because an entry is described
    // as one contiguous run of data starting at its extent.
    if (record[1] != 0 || record[26] != 0 || record[27] != 0)
        return StructureFault("Illegal attributes specified in Directory Record in ISO volume");
    const uint32_t extent = Get32Le(record + 2);
    const uint32_t size = Get32Le(record + 10);
    // Rounds up in 64 bits: with 2048-byte blocks 2049 bytes take 2 blocks, and a size of 0 takes
    // none.
    const uint64_t blocks = (uint64_t{size} + blockSize_ - 1) / blockSize_;
    if (!ExtentOnDisc(extent, blocks))
        return StructureFault("Illegal address found in Directory Record in ISO volume");
    const uint8_t flags = record[25];
    IsoTimeStamp date;
    date.LoadShort(record + 18);
    // An unusable date does not cost the entry; the current time stands in for it.
    uint64_t time = date.Check() == kSuccess ? date.FileTime() : kNoFileTime;
    if (time == kNoFileTime)
        time = NowFileTime();
    *info = mxObjectInfo{};
    info->StructLength = sizeof(mxObjectInfo);
    info->Attributes = MXOBJ_RECORDED;
    if ((flags & kFlagDirectory) != 0)
        info->Attributes |= MXOBJ_DIRECTORY;
    if ((flags & kFlagExistence) != 0)
        info->Attributes |= MXOBJ_HIDDEN;
    info->CreationTime = info->LastAccessTime = info->LastWriteTime = time;
    info->StartSector = extent;
    info->Size = size;
    return kSuccess;
}

ResultCode IsoVolumeImport::GetRootInfo(mxObjectInfo* info) const {
    if (info == nullptr)
        return kBadParameter;
    if (!found_ || root_.StructLength == 0)
        return kBadStructure;
    *info = root_;
    return kSuccess;
}

// Extents stay noted after their reader is deleted, until Reset, so reading a directory again
// needs a Reset and a new Create.
ResultCode IsoVolumeImport::MarkDirectory(uint32_t extent) {
    const ResultCode result = visited_.Insert(extent);
    if (result == kNameTaken)
        return StructureFault("Directory linked more than once found in ISO volume");
    return result;
}

ResultCode IsoVolumeImport::OpenDirectory(void* ctx, const mxObjectInfo* info, IsoDirImport** reader) {
    if (reader == nullptr)
        return kBadParameter;
    *reader = nullptr;
    if (!found_)
        return kInternalError;
    auto* made = New<IsoDirImport>(this);
    if (made == nullptr) {
        ReportOutOfMemory("IsoVolumeImport::OpenDirectory()");
        return kOutOfMemory;
    }
    ResultCode result = made->Create(ctx, info);
    // Marked only after the reader was created, so a refused `info` leaves no trace in the set.
    // Create has also refused a null `info` by now, which makes the access valid.
    if (result == kSuccess)
        result = MarkDirectory(info->StartSector);
    if (result != kSuccess) {
        delete made;
        return result;
    }
    readers_.PushBack(made);
    *reader = made;
    return kSuccess;
}

uint32_t IsoVolumeImport::DecodeIdentifier(const uint8_t* bytes, uint32_t length, char16_t* out, uint32_t size,
                                           bool trim) const {
    uint32_t count = IsoDecodeIdentifier(bytes, length, type_, out, size);
    if (trim) {
        while (count > 0 && out[count - 1] == u' ')
            --count;
        // The count is at most size - 1, so the terminator fits. Trimming cuts trailing blanks
        // only; a field of nothing but blanks gives 0.
        if (size != 0)
            out[count] = 0;
    }
    return count;
}

// ---- the two kinds ----------------------------------------------------------------------

IsoVolumeImportZone::IsoVolumeImportZone(FsVolumeZone* zone) : zone_(zone) {
    Use(ImportSourceOfZone(zone, "IsoVolumeImportZone::IsoVolumeImportZone()"));
}

ResultCode IsoVolumeImportZone::ReadSectors(void* ctx, uint32_t sector, void* buffer) {
    return zone_->ReadSector(ctx, sector, buffer);
}

// The device is borrowed in the same way. `start` only places the descriptor search; reads take
// absolute sectors.
IsoVolumeImportMedium::IsoVolumeImportMedium(void* ctx, DevBase* device, uint32_t start) : device_(device) {
    Use(ImportSourceOfDevice(ctx, device, start, "IsoVolumeImportMedium::IsoVolumeImportMedium()"));
}

ResultCode IsoVolumeImportMedium::ReadSectors(void* ctx, uint32_t sector, void* buffer) {
    return ReadDeviceSector(ctx, device_, sector, buffer);
}

// ---- IsoDirImport ---------------------------------------------------------------------

IsoDirImport::~IsoDirImport() {
    FreeIfAny(block_);
}

ResultCode IsoDirImport::Create(void*, const mxObjectInfo* info) {
    // A StructLength of 0 marks a structure that was never filled in.
    if (info == nullptr || info->StructLength == 0 || (info->Attributes & MXOBJ_DIRECTORY) == 0) {
        ReportInternalError("Bad information structure given in IsoDirImport::Create()");
        return kBadStructure;
    }
    const uint32_t blockSize = importer_->BlockSize();
    const uint64_t blocks = (info->Size + blockSize - 1) / blockSize;
    // Checked again although CheckRecord did so, since `info` comes from the caller. The 32-bit
    // limit is what makes the narrowing to size_ below lossless.
    if (info->Size > 0xFFFFFFFFull || !importer_->ExtentOnDisc(info->StartSector, blocks))
        return StructureFault("Illegal address found in Directory Record in ISO volume");
    block_ = static_cast<uint8_t*>(AllocMem(blockSize));
    if (block_ == nullptr) {
        ReportOutOfMemory("IsoDirImport::Create()");
        return kOutOfMemory;
    }
    start_ = info->StartSector;
    size_ = static_cast<uint32_t>(info->Size);
    return kSuccess;
}

// Each pass either skips padding, loads the next block or takes one record. A damaged record ends
// the reader without setting failed_, so its error is given once and later calls return kNotFound;
// a failed read is repeated as kReadError.
ResultCode IsoDirImport::ReadEntry(void* ctx, IsoObjectId* id, mxObjectInfo* info) {
    if (importer_ == nullptr || block_ == nullptr)
        return kInternalError;
    const uint32_t blockSize = importer_->BlockSize();
    for (;;) {
        if (ended_)
            return failed_ ? kReadError : kNotFound;
        // Zero bytes are the empty end of a block; records never cross a block,
        // so the next one begins in the next block.
        while (position_ < fill_ && block_[position_] == 0)
            ++position_;
        // Also true on the first call, when both are 0, which loads the first block. An empty
        // directory ends here without a read.
        if (position_ >= fill_) {
            if (read_ >= size_) {
                ended_ = true;
                continue;
            }
            // read_ is a multiple of the block size here, since only the last block can be filled
            // partly. The sum can't overflow because Create checked the extent.
            const uint32_t sector = start_ + read_ / blockSize;
            if (importer_->ReadSectors(ctx, sector, block_) != kSuccess) {
                failed_ = true;
                ended_ = true;
                continue;
            }
            // A directory of 5000 bytes in 2048-byte blocks fills 2048, 2048 and then 904, so
            // bytes behind its end are not taken for records.
            fill_ = size_ - read_ < blockSize ? size_ - read_ : blockSize;
            read_ += fill_;
            position_ = 0;
            continue;
        }
        const uint8_t* record = block_ + position_;
        mxObjectInfo entry = {};
        const ResultCode result = importer_->CheckRecord(record, fill_ - position_, &entry);
        if (result != kSuccess) {
            ended_ = true;
            return result;
        }
        // Moved on before the entry is judged, so that skipping it below can't meet the same
        // record again.
        position_ += record[0];
        const uint8_t idLength = record[32];
        const uint8_t* identifier = record + 33;
        // Identifiers 0 and 1 stand for the directory itself and its parent; handing them out
        // would lead a walk back to where it came from.
        if ((record[25] & kFlagDirectory) != 0 && idLength == 1 && (identifier[0] == 0 || identifier[0] == 1))
            continue;
        // An entry carries a single start and size, which can't describe a file of several
        // extents.
        if ((record[25] & kFlagsUnsupported) != 0) {
            ended_ = true;
            return StructureFault("Unsupported file flags found in Directory Record in ISO volume");
        }
        uint32_t length = idLength;
        if ((record[25] & kFlagDirectory) == 0)
            length = WithoutVersion(identifier, length, importer_->Type());
        // Tested after the version is cut, so 130 bytes ending in ";1" still pass. SetRaw would
        // silently shorten anything longer, which could make two names equal.
        if (length > kIsoIdMax) {
            ended_ = true;
            return StructureFault("Illegal identifier found in Directory Record in ISO volume");
        }
        if (id != nullptr)
            id->SetRaw(identifier, length, importer_->Type());
        if (info != nullptr)
            *info = entry;
        return kSuccess;
    }
}
