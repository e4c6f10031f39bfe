/*
 * Places the volume descriptors in the zone, fills them and sends them. Command serves the zone's
 * adopt, place and write calls for every descriptor type; on write it clears the buffer, skips a
 * subheader if the sector has one, and lets the virtual Fill store the fields. The identifier
 * fields are held as on-disc bytes: the setters convert text through StoreIdentifier, and Decode
 * turns the bytes back into text. The primary descriptor's Fill reads the path-table size, the
 * table addresses and the root's record, so those must be settled before the write.
 */
#include "fs/iso/iso_vol_descriptor.h"

#include <cstring>

#include "base/report.h"
#include "engine/volume.h"
#include "fs/iso/iso_bytes.h"
#include "fs/iso/iso_volume.h"

namespace {

size_t WideLength(const char16_t* text) {
    size_t length = 0;
    if (text != nullptr) {
        while (text[length] != 0)
            ++length;
    }
    return length;
}

bool IsPowerOfTwo(uint32_t value) {
    // Subtracting 1 flips the lowest set bit and those below it, so the AND is 0 for a single bit;
    // 0 itself would pass and is excluded first.
    return value != 0 && (value & (value - 1)) == 0;
}

}  // namespace

// ---- volume descriptors --------------------------------------------------------------

uint32_t IsoVolDescriptor::Unit() const {
    // Adoption stores the unit as the alignment; before that it is worked out here by the same
    // rule, with a floor of kIsoDescriptorSize.
    if (Alignment() != 0)
        return Alignment();
    const uint32_t sector = Zone() != nullptr ? Zone()->SectorSize() : kIsoDescriptorSize;
    return sector > kIsoDescriptorSize ? sector : kIsoDescriptorSize;
}

ResultCode IsoVolDescriptor::Command(void* ctx, uint32_t op) {
    FsVolumeZone* zone = Zone();
    switch (op) {
    case ZONE_DATA_ADOPT:
        if (zone == nullptr || zone->BlockSize() < 512 || !IsPowerOfTwo(zone->UserDataSize())) {
            ReportErrorText("Illegal block/sector size for an ISO 9660 volume", 0);
            return kNotAllowed;
        }
        SetAlignment(zone->SectorSize() > kIsoDescriptorSize ? zone->SectorSize() : kIsoDescriptorSize);
        return kSuccess;
    case ZONE_DATA_PLACE: {
        const uint64_t unit = Unit();
        // Raises an offset that lies too low and keeps a higher one. With a unit of 2048 the
        // lowest offset is 32768.
        if (Offset() < 16 * unit)
            SetOffset(16 * unit);
        SetSize(copies_ * unit);
        return kSuccess;
    }
    case ZONE_DATA_WRITE: {
        void* bufferPointer = nullptr;
        ResultCode result = zone->GetRecBuf(ctx, &bufferPointer);
        if (result != kSuccess)
            return result;
        auto* buffer = static_cast<uint8_t*>(bufferPointer);
        const uint32_t unit = Unit();
        // Fill stores only the bytes it sets, so reserved fields, and the rest of a sector larger
        // than the descriptor, depend on this clearing.
        memset(buffer, 0, unit);
        uint8_t* descriptor = buffer;
        if (zone->SectorSize() == kIsoXaSectorSize) {
            IsoPutSubheader(buffer, 0x89);
            descriptor += kIsoSubheaderSize;
        }
        Fill(descriptor);
        // The buffer is filled once and the same bytes go out for each copy.
        for (uint32_t copy = 0; copy < copies_; ++copy) {
            result = zone->SendRecData(ctx, buffer, unit);
            if (result != kSuccess)
                return result;
        }
        return kSuccess;
    }
    default:
        return kInternalError;
    }
}

void IsoVolDescTerminator::Fill(uint8_t* descriptor) {
    descriptor[0] = 255;
    memcpy(descriptor + 1, "CD001", 5);
    descriptor[6] = 1;
}

IsoPrimVolDescriptor::IsoPrimVolDescriptor(IsoFileSet* fileSet)
    : IsoVolDescriptor(fileSet->Owner(), 1), fileSet_(fileSet) {
    // Must run after fileSet_ is set, because Blank asks the file set for its type.
    BlankIdentifiers();
}

void IsoPrimVolDescriptor::Blank(uint8_t* field, uint32_t size) const {
    if (fileSet_->Type() == ISO_FS_JOLIET) {
        // A Joliet blank is the big-endian pair 00 20. A 37-byte field takes 18 pairs and ends in
        // a single zero byte.
        for (uint32_t i = 0; i + 1 < size; i += 2) {
            field[i] = 0x00;
            field[i + 1] = 0x20;
        }
        if (size % 2 != 0)
            field[size - 1] = 0x00;
    } else {
        memset(field, ' ', size);
    }
}

void IsoPrimVolDescriptor::BlankIdentifiers() {
    Blank(systemId, sizeof systemId);
    Blank(volumeId, sizeof volumeId);
    Blank(volumeSetId, sizeof volumeSetId);
    Blank(publisher, sizeof publisher);
    Blank(preparer, sizeof preparer);
    Blank(application, sizeof application);
    Blank(copyrightFile, sizeof copyrightFile);
    Blank(abstractFile, sizeof abstractFile);
    Blank(bibliographicFile, sizeof bibliographicFile);
}

ResultCode IsoPrimVolDescriptor::StoreIdentifier(uint8_t* field, uint32_t size, const char16_t* name, bool dChars) {
    // A null or empty name is no error: it blanks the field.
    if (name == nullptr || name[0] == 0 || size > kIsoIdMax) {
        Blank(field, size);
        return kSuccess;
    }
    // Converting into a local buffer leaves the field untouched when the name is refused below.
    uint8_t converted[kIsoIdMax];
    Blank(converted, size);
    bool altered = false;
    fileSet_->ConvertIdentifier(name, WideLength(name), converted, size, dChars, true, &altered);
    // A name that had to be altered is refused only in this mode; in the other modes the altered
    // form is stored.
    if (altered && fileSet_->rules.uniqueMode == ISO_UNIQUE_REFUSE)
        return kBadIdentifier;
    memcpy(field, converted, size);
    return kSuccess;
}

ResultCode IsoPrimVolDescriptor::SetSystemId(const char16_t* name) {
    return StoreIdentifier(systemId, sizeof systemId, name, false);
}

ResultCode IsoPrimVolDescriptor::SetVolumeId(const char16_t* name) {
    return StoreIdentifier(volumeId, sizeof volumeId, name, true);
}

namespace {

// A text field of an API record, terminated within its capacity.
struct RecordText {
    RecordText(const MXWCHAR* field, size_t capacity) {
        static_assert(sizeof(MXWCHAR) == sizeof(char16_t), "wide texts are UTF-16");
        size_t length = 0;
        // Stops one short of the capacity, so a record field that is full and has no terminator is
        // still read within its bounds: capacity 33 gives at most 32 characters.
        while (length + 1 < capacity && field[length] != 0) {
            text[length] = static_cast<char16_t>(field[length]);
            ++length;
        }
        text[length] = 0;
    }
    // Must hold the largest capacity passed in, which is 129 in SetIdentifiers.
    char16_t text[130];
};

}  // namespace

ResultCode IsoPrimVolDescriptor::SetIdentifiers(const mxIso9660OptW* options) {
    if (options == nullptr)
        return kBadParameter;
    struct Field {
        uint8_t* target;
        uint32_t size;
        const MXWCHAR* text;
        size_t capacity;
    };
    // Each capacity is one more than the on-disc size, for the terminator. The order matters: a
    // short record supplies just the first three entries.
    const Field fields[] = {
        {systemId, sizeof systemId, options->SystemId, 33},
        {publisher, sizeof publisher, options->Publisher, 129},
        {application, sizeof application, options->Application, 129},
        {preparer, sizeof preparer, options->DataPreparer, 129},
        {copyrightFile, sizeof copyrightFile, options->CopyrightFile, 38},
        {abstractFile, sizeof abstractFile, options->AbstractFile, 38},
        {bibliographicFile, sizeof bibliographicFile, options->BibliographicFile, 38},
    };
    constexpr size_t kFields = sizeof fields / sizeof fields[0];
    // Every field changes or none: the old fields come back on the first failure.
    uint8_t saved[kFields][kIsoIdMax];
    for (size_t i = 0; i < kFields; ++i)
        memcpy(saved[i], fields[i].target, fields[i].size);
    // The short form of the record ends before the later texts, so they must not be read; their
    // fields keep their values.
    const size_t count = options->StructLength == MXISO9660OPTW_SHORT ? 3 : kFields;
    for (size_t i = 0; i < count; ++i) {
        const RecordText text(fields[i].text, fields[i].capacity);
        const ResultCode result = StoreIdentifier(fields[i].target, fields[i].size, text.text, false);
        if (result != kSuccess) {
            // Restores all the fields, including those not yet reached, whose saved bytes equal
            // what they hold.
            for (size_t j = 0; j < kFields; ++j)
                memcpy(fields[j].target, saved[j], fields[j].size);
            return result;
        }
    }
    return kSuccess;
}

void IsoPrimVolDescriptor::Decode(const uint8_t* field, uint32_t size, char16_t* buffer, size_t characters) const {
    if (buffer == nullptr || characters == 0)
        return;
    char16_t decoded[kIsoIdMax + 1];
    size_t length = IsoDecodeIdentifier(field, size, fileSet_->Type(), decoded, kIsoIdMax + 1);
    // Trailing blanks go before the cut to the caller's buffer, so padding never takes the place
    // of text.
    while (length != 0 && decoded[length - 1] == u' ')
        --length;
    if (length > characters - 1)
        length = characters - 1;
    memcpy(buffer, decoded, length * sizeof(char16_t));
    buffer[length] = 0;
}

void IsoPrimVolDescriptor::GetVolumeId(char16_t* buffer, size_t characters) const {
    Decode(volumeId, sizeof volumeId, buffer, characters);
}

void IsoPrimVolDescriptor::GetVolumeSetId(char16_t* buffer, size_t characters) const {
    Decode(volumeSetId, sizeof volumeSetId, buffer, characters);
}

void IsoPrimVolDescriptor::Fill(uint8_t* d) {
    const bool joliet = fileSet_->Type() == ISO_FS_JOLIET;
    d[0] = joliet ? 2 : 1;
    memcpy(d + 1, "CD001", 5);
    d[6] = 1;
    memcpy(d + 8, systemId, sizeof systemId);
    memcpy(d + 40, volumeId, sizeof volumeId);
    // The volume ends where the volume's first zone ends.
    const FsVolumeZone* zone = Zone();
    // Falls back to the descriptor's own zone when there is no volume or no first zone; without
    // any zone the size is stored as 0.
    const FsVolumeZone* first = zone != nullptr && zone->Volume() != nullptr ? zone->Volume()->GetFirstZone() : zone;
    if (first == nullptr)
        first = zone;
    IsoPut32Both(d + 80, first != nullptr ? first->Start() + first->Length() : 0);
    // The escape sequence by which Joliet announces UCS-2 level 3 names.
    if (joliet) {
        d[88] = 0x25;
        d[89] = 0x2F;
        d[90] = 0x45;
    }
    IsoPut16Both(d + 120, volumeSetSize);
    IsoPut16Both(d + 124, volumeSequence);
    // The logical block size is stored as 2048 even when the zone's sectors are larger.
    IsoPut16Both(d + 128, 2048);
    IsoPut32Both(d + 132, fileSet_->PathTableSize());
    // The L table's address is stored in little-endian order and the M table's in big-endian
    // order, matching the records in each.
    IsoPut32Le(d + 140, fileSet_->PathTableL().GetSectorAddress());
    IsoPut32Be(d + 148, fileSet_->PathTableM().GetSectorAddress());
    uint8_t root[256];
    // The field holds exactly 34 bytes: 33 fixed ones and a one-byte identifier. StoreDirRecord
    // may give a longer record, so the copy is cut and its length byte set to 34. On failure the
    // field stays zero.
    if (fileSet_->Root()->StoreDirRecord(root) == kSuccess) {
        memcpy(d + 156, root, 34);
        d[156] = 34;
    }
    memcpy(d + 190, volumeSetId, sizeof volumeSetId);
    memcpy(d + 318, publisher, sizeof publisher);
    memcpy(d + 446, preparer, sizeof preparer);
    memcpy(d + 574, application, sizeof application);
    memcpy(d + 702, copyrightFile, sizeof copyrightFile);
    memcpy(d + 739, abstractFile, sizeof abstractFile);
    memcpy(d + 776, bibliographicFile, sizeof bibliographicFile);
    fileSet_->creationTime.StoreLong(d + 813);
    fileSet_->modificationTime.StoreLong(d + 830);
    fileSet_->expirationTime.StoreLong(d + 847);
    fileSet_->effectiveTime.StoreLong(d + 864);
    d[881] = 1;
    if (IsoIsXaZone(zone))
        memcpy(d + 1024, "CD-XA001", 8);
}
