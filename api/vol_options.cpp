/*
 * Sorts volume types into option layouts and turns a narrow option record into the wide one,
 * refusing values that do not fit. VolOptionsToWide works on a local copy of the record, picks the
 * layout by Format, runs the volume-set or catalogue checks and then widens the identifiers and
 * copies the other fields. A record refused by those checks leaves the group part of the target
 * untouched, although StructLength and Format are already written. A failed identifier conversion
 * can come later, with part of the group filled. No state is kept between calls.
 */
#include "api/vol_options.h"

#include <cstring>

#include "base/charset.h"
#include "base/report.h"

namespace {

// Reports the text and hands back 4 in one step, so that a failed check can return this call
// directly.
[[nodiscard]] ResultCode Refuse(const char* text) {
    ReportErrorText(text, 0);
    return kBadParameter;
}

// The limit is tested before the byte is read, so text[limit] is not touched and the field needs
// no terminator. A result equal to limit means that no zero was found within it.
size_t BoundedLength(const char* text, size_t limit) {
    size_t length = 0;
    while (length < limit && text[length] != 0)
        ++length;
    return length;
}

// An ANSI text of a record field into a wide field of `units` units: widened
// with the ANSI code page, bounded by the field and always terminated. A text
// that does not convert is no identifier a volume can hold: 505, with a
// message naming the field.
[[nodiscard]] ResultCode WidenField(const char* text, size_t fieldBytes, MXWCHAR* target, size_t units, const char* field) {
    // Both buffers hold 260 elements, so units must lie between 1 and 260: it bounds the reads
    // from wide, and the last write goes to target[units - 1].
    char bounded[260] = {};
    // At least one zero must stay behind the copied bytes, because the conversion gets no length
    // for its input. A field of 260 bytes or more is therefore cut at 259.
    const size_t length = BoundedLength(text, fieldBytes < sizeof bounded ? fieldBytes : sizeof bounded - 1);
    memcpy(bounded, text, length);
    char16_t wide[260] = {};
    const ResultCode rc = mx_mbtwc(bounded, wide, units);
    if (rc == kBadFileName) {
        ReportBadTextA(field, bounded, "cannot be converted from the ANSI code page");
        return kBadIdentifier;
    }
    // Failures other than kBadFileName do not stop the conversion: the field becomes an empty text
    // and the function still reports success.
    if (rc != kSuccess)
        wide[0] = 0;
    // With 17 units the loop fills 0 to 15 and the line behind it zeroes unit 16, so a text that
    // fills the field still ends inside it.
    for (size_t i = 0; i + 1 < units; ++i)
        target[i] = static_cast<MXWCHAR>(wide[i]);
    target[units - 1] = 0;
    return kSuccess;
}

// A catalogue text copied into its wide-record field: what the source field
// holds, the rest zero.
void CopyCatalogue(const char* source, size_t sourceBytes, char* target, size_t targetBytes) {
    // Clearing first also keeps bytes behind the source's terminator out of the target. A text as
    // long as the target leaves no terminating zero, so readers must bound it by the field size.
    memset(target, 0, targetBytes);
    const size_t length = BoundedLength(source, sourceBytes < targetBytes ? sourceBytes : targetBytes);
    memcpy(target, source, length);
}

}  // namespace

// Only the layout is decided here. Type 0 has a group of its own, but VolOptionsToWide has no
// layout for it and refuses it.
VolOptionsGroup GetVolOptionsGroup(uint32_t format) {
    switch (format) {
    case 0:
        return VOLOPT_PLAIN;
    case 1: case 2: case 3: case 7: case 8: case 10: case 11:
        return VOLOPT_VCD;
    case 4: case 5: case 6: case 9: case 16:
        return VOLOPT_DVD;
    case 12: case 14: case 21: case 22:
        return VOLOPT_DATA;
    case 13: case 15:
        return VOLOPT_TRACKS;
    case 17: case 18:
        return VOLOPT_SESSION;
    case 19: case 20:
        return VOLOPT_HDDVD;
    default:
        return VOLOPT_NONE;
    }
}

// Only these exact sizes count, not the range between them: 194 is refused. VolOptionsToWide
// relies on this when it derives from the length which fields are present.
bool IsAcceptedVolOptionsLength(uint32_t length) {
    return length == MXVOLOPTIONS_SIZE || length == MXVOLOPTIONS_SIZE_196 || length == MXVOLOPTIONS_SIZE_192 ||
           length == MXVOLOPTIONS_SIZE_188;
}

bool IsAcceptedVolOptionsWLength(uint32_t length) {
    return length == MXVOLOPTIONSW_SIZE || length == MXVOLOPTIONSW_SIZE_360;
}

// An absent, zero-sized or empty number passes, since the catalogue number is optional.
ResultCode CheckCatalogueNumber(const char* catalogue, size_t catalogueSize) {
    if (catalogue == nullptr || catalogueSize == 0 || catalogue[0] == 0)
        return kSuccess;
    // Stops at the first non-digit, after 13 digits or at the end of the field, whichever comes
    // first.
    size_t digits = 0;
    while (digits < 13 && digits < catalogueSize && catalogue[digits] >= '0' && catalogue[digits] <= '9')
        ++digits;
    // The character behind the digits; the end of the field counts as the end of the text.
    const char next = digits < catalogueSize ? catalogue[digits] : 0;
    // With 14 digits the scan stops at 13 and next is the 14th digit, which is refused here; a
    // letter behind fewer digits is refused here too.
    if (next != 0)
        return Refuse("Illegal parameter: catalogue number too long");
    // Here the text has ended, so only its length is left to check. Twelve digits fail, and so do
    // ten that fill a 10-byte field.
    if (digits < 13)
        return Refuse("Illegal parameter: illegal catalogue number specified");
    return kSuccess;
}

ResultCode CheckVolumeSetFields(uint32_t setSize, uint32_t setIdCapacity, uint32_t sequence, const char* setId,
                                const char* volumeId, uint32_t volumeIdCapacity, const char* catalogue,
                                size_t catalogueSize) {
    ResultCode result = kSuccess;
    // This failure is remembered instead of returned, so the later checks still run and may print
    // a message of their own.
    if (setSize > 65535)
        result = Refuse("Illegal parameter: volume set size out of range");
    // A sequence number may equal the set size but not exceed it: 2 of 2 passes, 3 of 2 fails, and
    // 0 of 0 passes.
    if (sequence > 65535 || sequence > setSize)
        return Refuse("Illegal parameter: volume set sequence number out of range");
    // Scanning one byte past the capacity tells a full identifier from one that is too long. With
    // capacity 128, a zero at index 128 gives length 128 and passes; 129 non-zero bytes fail.
    if (setId != nullptr && BoundedLength(setId, size_t{setIdCapacity} + 1) > setIdCapacity)
        return Refuse("Illegal parameter: volume set identifier too long");
    if (volumeId != nullptr && BoundedLength(volumeId, size_t{volumeIdCapacity} + 1) > volumeIdCapacity)
        return Refuse("Illegal parameter: volume identifier too long");
    // Runs last, and its success must not hide a set size refused above, hence the choice between
    // both results.
    const ResultCode catalogueResult = CheckCatalogueNumber(catalogue, catalogueSize);
    return catalogueResult != kSuccess ? catalogueResult : result;
}

ResultCode VolOptionsToWide(const mxVolOptions* ansi, uint32_t length, mxVolOptionsW* wide) {
    // A private copy of what the record holds: the fields of a shorter record
    // that lie past its end read as zeros, never as the caller's other memory.
    mxVolOptions record;
    memset(&record, 0, sizeof record);
    memcpy(&record, ansi, length < sizeof record ? length : sizeof record);

    wide->StructLength = kVolOptionsWSize;
    wide->Format = record.Format;
    ResultCode rc = kSuccess;
    // Format 0 is sent to the refusing default branch together with the types above 22.
    switch (record.Format >= 1 ? GetVolOptionsGroup(record.Format) : VOLOPT_NONE) {
    case VOLOPT_VCD: {
        const auto& in = record.Group.Vcd;
        auto& out = wide->Group.Vcd;
        // The capacities given to the check are one less than the unit counts given to WidenField
        // (128 and 129, 16 and 17), which leaves room for the terminator.
        rc = CheckVolumeSetFields(in.VolumeSetSize, 128, in.VolumeSetSequence, in.VolumeSetId, in.VolumeId, 16,
                                  in.CatalogueNumber, sizeof in.CatalogueNumber);
        if (rc != kSuccess)
            return rc;
        out.VolumeSetSize = in.VolumeSetSize;
        out.VolumeSetSequence = in.VolumeSetSequence;
        out.InfoOption1 = in.InfoOption1;
        out.InfoOption2 = in.InfoOption2;
        rc = WidenField(in.VolumeSetId, sizeof in.VolumeSetId, out.VolumeSetId, 129, "mxVolOptions::VolumeSetId");
        if (rc == kSuccess)
            rc = WidenField(in.VolumeId, sizeof in.VolumeId, out.VolumeId, 17, "mxVolOptions::VolumeId");
        if (rc != kSuccess)
            return rc;
        CopyCatalogue(in.CatalogueNumber, sizeof in.CatalogueNumber, out.CatalogueNumber, sizeof out.CatalogueNumber);
        // Joliet is taken from the 192-byte form upwards; a 188-byte record gives 0.
        out.Joliet = length >= MXVOLOPTIONS_SIZE_192 ? in.Joliet : 0;
        return kSuccess;
    }
    case VOLOPT_DVD: {
        const auto& in = record.Group.Dvd;
        auto& out = wide->Group.Dvd;
        rc = CheckVolumeSetFields(in.VolumeSetSize, 110, in.VolumeSetSequence, in.VolumeSetId, in.VolumeId, 16,
                                  in.CatalogueNumber, sizeof in.CatalogueNumber);
        if (rc != kSuccess)
            return rc;
        out.VolumeSetSize = in.VolumeSetSize;
        out.VolumeSetSequence = in.VolumeSetSequence;
        rc = WidenField(in.VolumeSetId, sizeof in.VolumeSetId, out.VolumeSetId, 111, "mxVolOptions::VolumeSetId");
        if (rc == kSuccess)
            rc = WidenField(in.VolumeId, sizeof in.VolumeId, out.VolumeId, 17, "mxVolOptions::VolumeId");
        if (rc != kSuccess)
            return rc;
        CopyCatalogue(in.CatalogueNumber, sizeof in.CatalogueNumber, out.CatalogueNumber, sizeof out.CatalogueNumber);
        // The four options follow the same length rule as Joliet in the VCD group.
        for (int i = 0; i < 4; ++i)
            out.Options[i] = length >= MXVOLOPTIONS_SIZE_192 ? in.Options[i] : 0;
        return kSuccess;
    }
    case VOLOPT_DATA: {
        const auto& in = record.Group.Data;
        auto& out = wide->Group.Data;
        // The catalogue number ends with the record: the 188- and 192-byte forms
        // hold only 6 and 10 of its 14 bytes.
        const uint32_t catalogueOffset = offsetof(mxVolOptions, Group.Data.CatalogueNumber);
        // The offset is 182, so 188 gives 6 bytes, 192 gives 10, and 196 or 200 the full 14. The
        // subtraction is unsigned and relies on length being an accepted one, which is above the
        // offset.
        const size_t catalogueBytes = length - catalogueOffset < sizeof in.CatalogueNumber
                                          ? length - catalogueOffset
                                          : sizeof in.CatalogueNumber;
        // With the shortened size, a 188- or 192-byte record passes only with an empty catalogue
        // number, because 6 or 10 bytes cannot hold 13 digits.
        rc = CheckVolumeSetFields(in.VolumeSetSize, 128, in.VolumeSetSequence, in.VolumeSetId, in.VolumeId, 32,
                                  in.CatalogueNumber, catalogueBytes);
        if (rc != kSuccess)
            return rc;
        out.FileSystems = in.FileSystems;
        out.VolumeSetSize = in.VolumeSetSize;
        out.VolumeSetSequence = in.VolumeSetSequence;
        // Only the full 200-byte form supplies DataMode; a 196-byte record holds the whole
        // catalogue number but still gives 0 here.
        out.DataMode = length == MXVOLOPTIONS_SIZE ? in.DataMode : 0;
        rc = WidenField(in.VolumeSetId, sizeof in.VolumeSetId, out.VolumeSetId, 129, "mxVolOptions::VolumeSetId");
        if (rc == kSuccess)
            rc = WidenField(in.VolumeId, sizeof in.VolumeId, out.VolumeId, 33, "mxVolOptions::VolumeId");
        if (rc != kSuccess)
            return rc;
        CopyCatalogue(in.CatalogueNumber, catalogueBytes, out.CatalogueNumber, sizeof out.CatalogueNumber);
        return kSuccess;
    }
    case VOLOPT_TRACKS: {
        const auto& in = record.Group.Tracks;
        // This layout carries no volume-set fields, so the catalogue check runs alone.
        rc = CheckCatalogueNumber(in.CatalogueNumber, sizeof in.CatalogueNumber);
        if (rc != kSuccess)
            return rc;
        CopyCatalogue(in.CatalogueNumber, sizeof in.CatalogueNumber, wide->Group.Tracks.CatalogueNumber,
                      sizeof wide->Group.Tracks.CatalogueNumber);
        return kSuccess;
    }
    case VOLOPT_SESSION:
        wide->Group.Session.SessionNumber = record.Group.Session.SessionNumber;
        wide->Group.Session.DvdExtension = record.Group.Session.DvdExtension;
        return kSuccess;
    case VOLOPT_HDDVD: {
        const auto& in = record.Group.HdDvd;
        auto& out = wide->Group.HdDvd;
        // This layout has no catalogue number; null and 0 make that last check pass at once.
        rc = CheckVolumeSetFields(in.VolumeSetSize, 110, in.VolumeSetSequence, in.VolumeSetId, in.VolumeId, 16,
                                  nullptr, 0);
        if (rc != kSuccess)
            return rc;
        out.VolumeSetSize = in.VolumeSetSize;
        out.VolumeSetSequence = in.VolumeSetSequence;
        rc = WidenField(in.VolumeSetId, sizeof in.VolumeSetId, out.VolumeSetId, 111, "mxVolOptions::VolumeSetId");
        if (rc == kSuccess)
            rc = WidenField(in.VolumeId, sizeof in.VolumeId, out.VolumeId, 17, "mxVolOptions::VolumeId");
        if (rc != kSuccess)
            return rc;
        // No length test is needed, since options past the end of a shorter record are already
        // zero in the local copy.
        for (int i = 0; i < 5; ++i)
            out.Options[i] = in.Options[i];
        return kSuccess;
    }
    default:
        ReportBadValue("mxVolOptionsW::Format");
        return kBadParameter;
    }
}
