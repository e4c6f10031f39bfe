// The File Set Descriptor, the identifier rules of OSTA compressed Unicode, the
// volume's identifier setters, registration and the BDMV arrangement.
#include <cstring>
#include <initializer_list>

#include "base/char_class.h"
#include "base/checksum.h"
#include "base/cs.h"
#include "base/report.h"
#include "engine/volume.h"
#include "fs/udf/udf_directory.h"
#include "fs/udf/udf_metadata.h"
#include "fs/udf/udf_volume.h"
#include "platform/charlib.h"
#include "platform/message_ids.h"
#include "qnapi32.h"

namespace {

// A null text counts as empty, which lets the setters below treat both alike.
uint32_t WideLength(const char16_t* text) {
    uint32_t length = 0;
    while (text != nullptr && text[length] != 0)
        ++length;
    return length;
}

// Stores `count` characters as compression id and characters into a field of
// `fieldSize` bytes; compression 0 chooses. Gives the bytes written (0 when no
// character fits) and the characters stored.
uint32_t EncodeIdentifier(const char16_t* kept, uint32_t count, uint8_t* field, uint32_t fieldSize,
                          uint8_t compression, uint32_t* storedOut) {
    *storedOut = 0;
    // One 16-bit character forces two bytes on the whole text. In a 31-byte field that leaves room
    // for 15 characters, so if the first wide one stands at index 20, the 20 characters before it
    // are kept in 8-bit form; if it stands at index 5, 16-bit form is chosen.
    if (compression == 0) {
        uint32_t firstWide = count;
        for (uint32_t i = 0; i < count; ++i) {
            if (kept[i] > 0xFF) {
                firstWide = i;
                break;
            }
        }
        if (firstWide == count) {
            compression = 8;
        } else if ((fieldSize - 1) / 2 <= firstWide) {
            // 16-bit characters would hold no more than the 8-bit part before them.
            count = firstWide;
            compression = 8;
        } else {
            compression = 16;
        }
    }
    uint32_t stored = 0;
    // Byte 0 is kept for the compression id, which is filled in once the form is known to be
    // supported.
    uint32_t at = 1;
    if (compression == 8 || compression == 254) {
        for (; stored < count && at < fieldSize; ++stored)
            field[at++] = static_cast<uint8_t>(kept[stored]);
    } else if (compression == 16 || compression == 255) {
        uint32_t fits = (fieldSize - 1) / 2;
        if (fits > count)
            fits = count;
        // When the text is cut, a high surrogate must not end up last without its partner, so the
        // whole pair is left out.
        if (fits > 0 && fits < count && IsUtf16HighSurrogate(kept[fits - 1]) != 0)
            --fits;
        for (; stored < fits; ++stored) {
            field[at++] = static_cast<uint8_t>(kept[stored] >> 8);
            field[at++] = static_cast<uint8_t>(kept[stored]);
        }
    } else {
        ReportText(LEVEL_ERROR, "Unsupported compression ID in UdfFileSet::MakeIdFromString()");
        return 0;
    }
    field[0] = compression;
    *storedOut = stored;
    // The id alone is not an identifier: with no character stored the length is 0, although
    // field[0] has been set.
    return stored == 0 ? 0 : at;
}

}  // namespace

UdfFileSet::UdfFileSet(UdfVolume* volume) : FsVolumeZoneData(false), volume(volume), root(this, true), store(256) {
    SetFlags(ZD_METADATA);
    (void)SetDataPriority(UDF_PRIORITY_FILE_SET);
    // The three 32-byte fields match their places in the File Set Descriptor at 304, 336 and 368.
    fileSetId.Init(32);
    copyrightId.Init(32);
    abstractId.Init(32);
}

UdfFileSet::~UdfFileSet() {
    Destroy();
}

// The children go first, while the store is still open, then the record of the root, then the
// store. Resetting the record number keeps a second call, such as the one from the destructor,
// from freeing it twice.
void UdfFileSet::Destroy() {
    root.DeleteChildren();
    // The root outlives the store it keeps its (empty) identifier in.
    if (root.record != kUdfNoRecord) {
        (void)store.FreeFixedRecord(root.record);
        root.record = kUdfNoRecord;
    }
    (void)store.Close(true);
}

// Names the temporary store, gives the root its empty identifier and adds three items to the zone
// of the volume: this descriptor, the ICB of the root and the directory data of the root. A store
// that already has a name means Create has run, hence kBusy.
ResultCode UdfFileSet::Create(void* /*ctx*/, const char* tempDirectory) {
    if (store.Name() != nullptr)
        return kBusy;
    ResultCode result = store.AssignTempDirAndPrefix(tempDirectory, "UFN");
    if (result != kSuccess)
        return result;
    UdfObjectId empty;
    empty.Clear();
    result = root.CheckObjectId(&empty);
    FsVolumeZone* zone = volume->zone;
    if (result == kSuccess)
        result = zone->AddData(this);
    if (result == kSuccess)
        result = zone->AddData(&root.ownIcb);
    if (result == kSuccess)
        result = zone->AddData(&root.part);
    // Whichever step failed, all three items are detached and the store is closed, so none of them
    // stays registered.
    if (result != kSuccess) {
        Detach();
        root.ownIcb.Detach();
        root.part.Detach();
        (void)store.Close(true);
    }
    return result;
}

// ---- identifiers ----------------------------------------------------------------------

uint32_t UdfFileSet::MakeIdFromString(const char16_t* text, uint32_t length, uint8_t* field, uint32_t fieldSize,
                                      bool dField, uint8_t compression, bool* altered) const {
    // Filters the text, raises it to upper case unless flag 0x100 is set, and encodes it into
    // `field`. The result is the number of bytes used, compression id included, or 0 when nothing
    // was stored.
    if (altered != nullptr)
        *altered = false;
    if (field == nullptr || fieldSize == 0)
        return 0;
    field[0] = 0;
    // The length as passed in, before the limit applies, so that characters lost to the limit also
    // count as an alteration.
    const uint32_t given = length;
    if (length > kUdfMaxIdentifier)
        length = kUdfMaxIdentifier;
    char16_t kept[256];
    uint32_t count = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const char16_t c = text[i];
        if (c < 256) {
            const uint8_t cls = CharClassOf(static_cast<uint8_t>(c));
            // Control characters are dropped unless flag 0x400 is set. With dField, characters
            // marked CHAR_NOT_HOST go too unless flag 0x4000 is set. Characters from 256 upwards
            // pass unfiltered.
            if ((cls & CHAR_CONTROL) != 0 && (nameFlags & 0x400) == 0)
                continue;
            if (dField && (cls & CHAR_NOT_HOST) != 0 && (nameFlags & 0x4000) == 0)
                continue;
        }
        kept[count++] = c;
    }
    kept[count] = 0;
    if ((nameFlags & 0x100) == 0)
        CsStrUpperW(kept);
    uint32_t stored = 0;
    const uint32_t written = EncodeIdentifier(kept, count, field, fieldSize, compression, &stored);
    // Only the number of characters is compared, so a change of case alone is no alteration. 40
    // Latin characters in a 31-byte field store 30 and do count as altered.
    if (altered != nullptr)
        *altered = stored != given;
    return written;
}

// The reverse of EncodeIdentifier. `out` needs room for kUdfMaxIdentifier characters and the
// terminator. An unsupported compression id leaves it empty and returns 0.
uint32_t UdfFileSet::GetStringFromId(const uint8_t* raw, uint32_t length, char16_t* out) const {
    out[0] = 0;
    if (length == 0)
        return 0;
    uint32_t count = 0;
    switch (raw[0]) {
    case 8:
    case 254:
        for (uint32_t i = 1; i < length && count < kUdfMaxIdentifier; ++i)
            out[count++] = raw[i];
        break;
    case 16:
    case 255:
        // Characters are stored high byte first. An odd byte at the end is no full character and
        // is ignored.
        for (uint32_t i = 1; i + 1 < length && count < kUdfMaxIdentifier; i += 2)
            out[count++] = static_cast<char16_t>((raw[i] << 8) | raw[i + 1]);
        break;
    default:
        ReportText(LEVEL_ERROR, "Unsupported compression ID in UdfFileSet::GetStringFromId()");
        return 0;
    }
    out[count] = 0;
    return count;
}

// Returns a CRC over the name and, on request, a second 16-bit value computed another way, so two
// names with equal CRCs can still be told apart in most cases. Unless the file set is case
// sensitive, names differing only in case give the same pair.
uint16_t UdfFileSet::HashName(const char16_t* name, uint32_t length, uint16_t* print) const {
    char16_t copy[256];
    if (length > kUdfMaxIdentifier)
        length = kUdfMaxIdentifier;
    memcpy(copy, name, length * sizeof(char16_t));
    copy[length] = 0;
    if (!caseSensitive)
        CsStrUpperW(copy);
    uint8_t bytes[512];
    // The FNV-1a start value and prime, applied to 16-bit characters instead of bytes. The upper
    // half is folded into the lower when `print` is stored.
    uint32_t mixed = 2166136261u;
    for (uint32_t i = 0; i < length; ++i) {
        // The byte order is fixed here, low byte first, so the CRC does not depend on the host.
        bytes[2 * i] = static_cast<uint8_t>(copy[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(copy[i] >> 8);
        mixed = (mixed ^ copy[i]) * 16777619u;
    }
    if (print != nullptr)
        *print = static_cast<uint16_t>(mixed ^ (mixed >> 16));
    return Crc16Compute(bytes, length * 2);
}

// Derives the decoded text and both hashes from the raw bytes, so they describe the identifier as
// stored and not the name it was made from. The raw bytes and their length must be set before.
void UdfFileSet::CompleteId(UdfObjectId* id) const {
    const uint32_t count = GetStringFromId(id->raw, id->rawLength, id->decoded);
    id->decodedLength = static_cast<uint8_t>(count);
    id->hash = HashName(id->decoded, count, &id->print);
}

// Makes an identifier within the limits for files or directories. The first attempt uses the
// suffix of the caller. If that had none and the result is altered, uniqueNameMode 2 builds again
// with a hash suffix, mode 0 refuses when `strict` is set, and the remaining cases accept the
// altered identifier.
ResultCode UdfFileSet::MakeIdFromObjectName(uint32_t kind, const char16_t* name, UdfObjectId* id, bool strict,
                                            uint32_t suffixValue, uint32_t suffixDigits, bool* alteredOut) const {
    id->Clear();
    if (alteredOut != nullptr)
        *alteredOut = false;
    const uint32_t nameLength = WideLength(name);
    if (nameLength == 0) {
        ReportText(LEVEL_ERROR, "Empty name specified in UdfFileSet::MakeIdFromObjectName()");
        return kBadIdentifier;
    }
    if (uniqueNameMode != 0)
        strict = false;

    const bool directory = kind == UDF_KIND_DIRECTORY;
    uint32_t maxName = directory ? dirNamePart : fileNamePart;
    uint32_t maxExtension = directory ? dirExtensionPart : fileExtensionPart;
    uint32_t maxIdentifier = directory ? dirIdentifier : fileIdentifier;

    // The core: name part, optional suffix, extension (with its dot).
    auto build = [&](uint32_t value, uint32_t digits, bool* altered) -> ResultCode {
        *altered = false;
        // The extension starts at the last dot and includes it: "archive.tar.gz" splits into
        // "archive.tar" and ".gz". Without a dot, or where no extension is allowed, the whole name
        // is the base.
        uint32_t split = nameLength;
        if (maxExtension != 0) {
            for (uint32_t i = nameLength; i > 0; --i) {
                if (name[i - 1] == u'.') {
                    split = i - 1;
                    break;
                }
            }
        }
        char16_t base[256];
        char16_t extension[256];
        uint32_t baseLength = 0;
        uint32_t extensionLength = 0;
        bool wide = false;
        {
            // Each part is encoded and decoded again. This applies the filter and the case rule
            // before lengths are measured, and the compression id shows whether the part has wide
            // characters.
            uint8_t field[256];
            bool partAltered = false;
            uint32_t bytes = MakeIdFromString(name, split, field, 255, true, 0, &partAltered);
            *altered |= partAltered;
            baseLength = GetStringFromId(field, bytes, base);
            wide |= bytes != 0 && field[0] == 16;
            if (split < nameLength) {
                bytes = MakeIdFromString(name + split, nameLength - split, field, 255, true, 0, &partAltered);
                *altered |= partAltered;
                extensionLength = GetStringFromId(field, bytes, extension);
                wide |= bytes != 0 && field[0] == 16;
            }
        }
        uint32_t nameRoom = maxName;
        uint32_t extensionRoom = maxExtension;
        uint32_t identifierRoom = maxIdentifier;
        // A wide character in either part makes the whole identifier 16-bit, so each limit holds
        // half as many characters.
        if (wide) {
            nameRoom /= 2;
            extensionRoom /= 2;
            identifierRoom /= 2;
        }
        // A 32-bit value has no more than eight hexadecimal digits.
        if (digits > 8)
            digits = 8;
        // One more than the digits, for the tilde. The suffix is charged to the name part, never
        // to the extension.
        const uint32_t suffixLength = digits != 0 ? digits + 1 : 0;
        nameRoom = nameRoom > suffixLength ? nameRoom - suffixLength : 0;
        identifierRoom = identifierRoom > suffixLength ? identifierRoom - suffixLength : 0;

        auto cut = [&](char16_t* text, uint32_t* length, uint32_t limit) {
            if (*length <= limit)
                return;
            *length = limit;
            if (*length > 0 && IsUtf16HighSurrogate(text[*length - 1]) != 0) {
                --*length;
                *altered = true;
            }
        };
        // The extension is served first and the base gets what remains. With limits of 8, 3 and
        // 12, "LONGFILENAME.HTML" becomes "LONGFILE.HTM"; with the four-digit suffix 1A2B the base
        // has 8 - 5 = 3 characters left, giving "LON~1A2B.HTM".
        cut(extension, &extensionLength, extensionRoom + 1 < identifierRoom ? extensionRoom + 1 : identifierRoom);
        identifierRoom -= extensionLength;
        cut(base, &baseLength, nameRoom < identifierRoom ? nameRoom : identifierRoom);

        char16_t whole[600];
        uint32_t total = 0;
        memcpy(whole, base, baseLength * sizeof(char16_t));
        total += baseLength;
        if (digits != 0) {
            static const char kHex[] = "0123456789ABCDEF";
            whole[total++] = u'~';
            // Highest digit first. With fewer than eight digits the upper part of the value is
            // left out.
            for (uint32_t i = digits; i > 0; --i)
                whole[total++] = static_cast<char16_t>(kHex[(value >> (4 * (i - 1))) & 0xF]);
            *altered = true;
        }
        memcpy(whole + total, extension, extensionLength * sizeof(char16_t));
        total += extensionLength;
        if (total > kUdfMaxIdentifier) {
            ReportInternalError("Illegal length of identifier in UdfFileSet::MakeIdFromObjectName()");
            return kInternalError;
        }
        if (total == 0)
            return kBadIdentifier;
        // The parts are already filtered and cased.
        uint32_t stored = 0;
        // A wide identifier lets the encoder choose again, because its wide characters may have
        // been cut off and 8-bit form may do. The field size of 255 keeps the byte count within
        // the 8-bit rawLength.
        const uint32_t bytes = EncodeIdentifier(whole, total, id->raw, 255, wide ? 0 : 8, &stored);
        if (bytes == 0)
            return kBadIdentifier;
        id->rawLength = static_cast<uint8_t>(bytes);
        CompleteId(id);
        return kSuccess;
    };

    bool altered = false;
    ResultCode result = build(suffixValue, suffixDigits, &altered);
    if (result != kSuccess)
        return result;
    if (altered && suffixDigits == 0) {
        if (uniqueNameMode == 2) {
            // The hash has 16 bits, so four digits show it in full. A short name part gives up no
            // more than half its length to digits: with a limit of 6 there are 3.
            uint32_t digits = maxName / 2;
            if (digits > 4)
                digits = 4;
            // The hash is taken from the name as given, so long names that begin alike usually get
            // different suffixes.
            result = build(HashName(name, nameLength), digits, &altered);
            if (result != kSuccess)
                return result;
        } else if (uniqueNameMode == 0 && strict) {
            return kBadIdentifier;
        }
    }
    if (alteredOut != nullptr)
        *alteredOut = altered;
    return kSuccess;
}

// ---- identifier setters ---------------------------------------------------------------------

namespace {

// A d-string field from a text; false when the conversion altered the text.
bool StoreDString(const UdfFileSet* fileSet, DSTRING* field, const char16_t* text, uint32_t length, bool dField) {
    uint8_t bytes[256] = {};
    bool altered = false;
    // The last byte of a d-string field holds the used length, so one byte less is offered to the
    // text.
    const uint32_t written = fileSet->MakeIdFromString(text, length, bytes, field->fieldLength - 1, dField, 0, &altered);
    field->SetBytes(bytes, written);
    return !altered;
}

}  // namespace

ResultCode UdfFileSet::SetVolumeId(const char16_t* name) {
    const uint32_t length = WideLength(name);
    if (length == 0) {
        ReportText(LEVEL_ERROR, "An empty volume identifier is not allowed on a UDF volume");
        return kNotAllowed;
    }
    // One name fills three fields. The return values are ignored, so a name that had to be
    // shortened or filtered is still accepted.
    StoreDString(this, &volume->logicalVolumeId, name, length, false);
    StoreDString(this, &fileSetId, name, length, false);
    StoreDString(this, &volume->volumeId, name, length, false);
    return kSuccess;
}

ResultCode UdfFileSet::SetVolumeSetId(const char16_t* name) {
    const uint32_t length = WideLength(name);
    if (length == 0) {
        ReportText(LEVEL_ERROR, "An empty volume set identifier is not allowed on a UDF volume");
        return kNotAllowed;
    }
    StoreDString(this, &volume->volumeSetId, name, length, false);
    return kSuccess;
}

// Size and sequence number are left alone when both are 0, and a null name leaves the identifier
// alone, so either half can be set by itself. The numbers are stored before the name is looked at.
ResultCode UdfFileSet::SetVolumeSet(const char16_t* name, uint32_t size, uint32_t sequence, bool prefix) {
    if (size != 0 || sequence != 0) {
        if (sequence > size || size > 0xFFFF) {
            ReportText(LEVEL_ERROR, "Illegal parameter: volume set sequence number out of range");
            return kBadParameter;
        }
        volume->maxVolumeSequenceNumber = static_cast<uint16_t>(size);
        volume->volumeSequenceNumber = static_cast<uint16_t>(sequence);
    }
    if (name == nullptr)
        return kSuccess;
    char16_t text[256];
    uint32_t length = 0;
    if (prefix) {
        const FsVolume* owner = volume->Owner();
        // Takes up to 16 characters from the unique text of the owning volume; without an owner
        // the name goes in without a prefix.
        for (uint32_t i = 0; owner != nullptr && i < 16 && owner->uniqueText[i] != 0; ++i)
            text[length++] = owner->uniqueText[i];
    }
    uint32_t nameLength = WideLength(name);
    // 16 prefix characters and 239 of the name make 255, which stays inside text[256].
    const uint32_t limit = prefix ? 239 : 255;
    if (nameLength > limit)
        nameLength = limit;
    memcpy(text + length, name, nameLength * sizeof(char16_t));
    length += nameLength;
    if (length == 0)
        return kSuccess;
    StoreDString(this, &volume->volumeSetId, text, length, false);
    return kSuccess;
}

// Leaves out the 16 characters that SetVolumeSet can put in front. The test is on length alone: 20
// characters return the last 4, while 16 or fewer return in full. `capacity` counts the terminator
// and must be at least 1.
uint32_t UdfFileSet::GetVolumeSetId(char16_t* out, uint32_t capacity) const {
    char16_t text[257];
    const uint32_t count = volume->volumeSetId.GetText(text, 257);
    const uint32_t skip = count > 16 ? 16 : 0;
    uint32_t copied = count - skip < capacity - 1 ? count - skip : capacity - 1;
    memcpy(out, text + skip, copied * sizeof(char16_t));
    out[copied] = 0;
    return copied;
}

ResultCode UdfFileSet::SetIdentifiers(const mxUdfOptW* options) {
    // Stops at the field size, so a text that fills its option field needs no terminator.
    auto length = [](const MXWCHAR* text, uint32_t units) {
        uint32_t count = 0;
        while (count < units && text[count] != 0)
            ++count;
        return count;
    };
    static_assert(sizeof(MXWCHAR) == sizeof(char16_t), "wide texts are UTF-16");
    const auto* use = reinterpret_cast<const char16_t*>(options->ImplementationUse);
    const auto* copyright = reinterpret_cast<const char16_t*>(options->CopyrightFile);
    const auto* abstract = reinterpret_cast<const char16_t*>(options->AbstractFile);
    // The conversions work on copies. If uniqueNameMode is 0 and one of the texts is altered, the
    // call fails with the present identifiers untouched; in other modes the altered texts are
    // taken over.
    DSTRING newUse = volume->implementationUse;
    DSTRING newCopyright = copyrightId;
    DSTRING newAbstract = abstractId;
    bool exact = StoreDString(this, &newUse, use, length(options->ImplementationUse, 127), false);
    exact &= StoreDString(this, &newCopyright, copyright, length(options->CopyrightFile, 31), true);
    exact &= StoreDString(this, &newAbstract, abstract, length(options->AbstractFile, 31), true);
    if (!exact && uniqueNameMode == 0)
        return kBadIdentifier;
    volume->implementationUse = newUse;
    copyrightId = newCopyright;
    abstractId = newAbstract;
    return kSuccess;
}

// ---- lookups -----------------------------------------------------------------------------

ResultCode UdfFileSet::FindPath(const char16_t* path, UdfDirEntry** entry) {
    *entry = nullptr;
    // Walks down from the root one component at a time. A null path, an empty one or one of
    // backslashes alone gives the root itself. On failure the result stays null.
    UdfDirEntry* at = &root;
    uint32_t i = 0;
    while (path != nullptr && path[i] != 0) {
        // Leading, doubled and trailing backslashes are skipped, so they do not produce empty
        // components.
        while (path[i] == u'\\')
            ++i;
        if (path[i] == 0)
            break;
        char16_t component[256];
        uint32_t length = 0;
        while (path[i] != 0 && path[i] != u'\\') {
            // Characters beyond the limit are read but not kept, and the lookup uses the shortened
            // component.
            if (length < kUdfMaxIdentifier)
                component[length++] = path[i];
            ++i;
        }
        component[length] = 0;
        // A file in the middle of a path ends the search, and the cast below relies on this test.
        if (!at->IsDirectory())
            return kNotFound;
        UdfDirEntry* next = nullptr;
        const ResultCode result = static_cast<UdfDirectory*>(at)->FindEntryByObjectName(component, &next);
        if (result != kSuccess)
            return result;
        at = next;
    }
    *entry = at;
    return kSuccess;
}

// ---- registration and the BDMV order ----------------------------------------------------------

namespace {

// Sets the priority and hands the data to its zone again. Data without a zone just keeps the new
// priority.
[[nodiscard]] ResultCode ReAdd(FsVolumeZoneData* data, uint32_t priority) {
    const ResultCode result = data->SetDataPriority(priority);
    if (result != kSuccess)
        return result;
    return data->Zone() != nullptr ? data->Zone()->AddData(data) : kSuccess;
}

// Goes depth first: the ICB of a child, then, for a directory, its data and everything below it,
// before the next sibling. The order of the child lists thus becomes the order of registration.
// The first failure stops the walk.
[[nodiscard]] ResultCode RegisterBelow(UdfDirectory* directory, uint32_t priority) {
    for (UdfDirEntry* child = directory->FirstChild(); child != nullptr; child = directory->NextChild(child)) {
        if (child->icb != nullptr) {
            const ResultCode result = ReAdd(child->icb, priority);
            if (result != kSuccess)
                return result;
        }
        if (child->IsDirectory()) {
            auto* sub = static_cast<UdfDirectory*>(child);
            ResultCode result = ReAdd(&sub->part, priority);
            if (result == kSuccess)
                result = RegisterBelow(sub, priority);
            if (result != kSuccess)
                return result;
        }
    }
    return kSuccess;
}

}  // namespace

ResultCode UdfFileSet::RegisterDirectories(uint32_t priority, bool includeFiles) {
    ResultCode result = kSuccess;
    if (bdmv) {
        // Must run before the registration below, which follows the order of the child lists.
        result = ArrangeBdmv();
        if (result != kSuccess)
            return result;
    }
    // Priority 0 selects the defaults, one for the root and another for what lies below it; any
    // other value applies to both.
    const uint32_t rootPriority = priority != 0 ? priority : UDF_PRIORITY_ROOT;
    result = ReAdd(&root.ownIcb, rootPriority);
    if (result == kSuccess)
        result = ReAdd(&root.part, rootPriority);
    if (result == kSuccess)
        result = RegisterBelow(&root, priority != 0 ? priority : UDF_PRIORITY_ENTRY);
    // Covers the files directly in the root, not those in subdirectories. Data without a zone or
    // already recorded is passed over.
    if (result == kSuccess && includeFiles) {
        for (UdfDirEntry* child = root.FirstChild(); child != nullptr && result == kSuccess; child = root.NextChild(child)) {
            if (child->IsDirectory() || child->icb == nullptr || child->icb->data == nullptr)
                continue;
            FsVolumeZoneData* data = child->icb->data;
            if (data->Zone() != nullptr && (data->Flags() & ZD_RECORDED) == 0)
                result = data->Zone()->AddData(data);
        }
    }
    if (result == kSuccess && volume->metaData != nullptr)
        result = volume->metaData->SetPriorities(priority);
    return result;
}

// Puts BDMV first in the root with CERTIFICATE behind it, then orders their contents. If either
// name is missing, or BDMV is no directory, the result is kNotFound and RegisterDirectories fails
// with it.
ResultCode UdfFileSet::ArrangeBdmv() {
    UdfDirEntry* bdmvDir = nullptr;
    UdfDirEntry* certificate = nullptr;
    if (root.FindEntryByName(u"BDMV", &bdmvDir) != kSuccess || !bdmvDir->IsDirectory() ||
        root.FindEntryByName(u"CERTIFICATE", &certificate) != kSuccess)
        return kNotFound;
    ResultCode result = root.MoveEntry(bdmvDir, nullptr);
    if (result == kSuccess && certificate->IsDirectory())
        result = root.MoveEntry(certificate, bdmvDir);
    if (result != kSuccess)
        return result;

    auto* bdmvDirectory = static_cast<UdfDirectory*>(bdmvDir);
    // The entry placed most recently; the next one found is moved behind it. Missing names are
    // skipped without breaking the chain: without MovieObject.bdmv, PLAYLIST follows index.bdmv.
    UdfDirEntry* last = nullptr;
    for (const char16_t* name : {u"index.bdmv", u"MovieObject.bdmv"}) {
        UdfDirEntry* found = nullptr;
        if (bdmvDirectory->FindEntryByName(name, &found) == kSuccess) {
            result = bdmvDirectory->MoveEntry(found, last);
            if (result != kSuccess)
                return result;
            last = found;
        }
    }
    for (const char16_t* name :
         {u"PLAYLIST", u"CLIPINF", u"STREAM", u"AUXDATA", u"META", u"BDJO", u"JAR", u"BACKUP"}) {
        UdfDirEntry* found = nullptr;
        if (bdmvDirectory->FindEntryByName(name, &found) == kSuccess && found->IsDirectory()) {
            result = bdmvDirectory->MoveEntry(found, last);
            if (result != kSuccess)
                return result;
            last = found;
        }
    }
    UdfDirEntry* stream = nullptr;
    if (bdmvDirectory->FindEntryByName(u"STREAM", &stream) == kSuccess && stream->IsDirectory()) {
        auto* streamDirectory = static_cast<UdfDirectory*>(stream);
        // Files directly in STREAM become realtime files, which changes the file type in their
        // File Entry, and their data is flagged for medium alignment. Subdirectories are left as
        // they are.
        for (UdfDirEntry* file = streamDirectory->FirstChild(); file != nullptr;
             file = streamDirectory->NextChild(file)) {
            if (file->IsDirectory() || file->icb == nullptr)
                continue;
            file->icb->ChangeObjectType(UDF_OBJECT_REALTIME);
            if (file->icb->data != nullptr)
                file->icb->data->SetFlags(ZD_MEDIUM_ALIGNED);
        }
    }
    if (certificate->IsDirectory()) {
        auto* certificateDirectory = static_cast<UdfDirectory*>(certificate);
        UdfDirEntry* backup = nullptr;
        if (certificateDirectory->FindEntryByName(u"BACKUP", &backup) == kSuccess) {
            UdfDirEntry* tail = ListLast<UdfDirEntry>(certificateDirectory->children);
            // An entry that is already last must not be moved behind itself.
            if (tail != backup) {
                result = certificateDirectory->MoveEntry(backup, tail);
                if (result != kSuccess)
                    return result;
            }
        }
    }
    return kSuccess;
}

// ---- the File Set Descriptor ---------------------------------------------------------------

ResultCode UdfFileSet::Command(void* ctx, uint32_t op) {
    FsVolumeZone* zone = Zone();
    switch (op) {
    case ZONE_DATA_ADOPT:
        // Where a sector holds several blocks, the descriptor has to start on a sector boundary.
        SetAlignment(zone->BlockSize() < zone->SectorSize() ? zone->SectorSize() : 0);
        SetSize(2 * uint64_t{zone->SectorSize()});
        return kSuccess;
    case ZONE_DATA_PLACE:
        // Two sectors leave room for the descriptor block and the terminator block behind it.
        SetSize(2 * uint64_t{zone->SectorSize()});
        // Placing can happen more than once, so the counts start afresh. The 1 stands for the root
        // directory.
        volume->numberOfFiles = 0;
        volume->numberOfDirectories = 1;
        return kSuccess;
    case ZONE_DATA_WRITE: {
        const uint32_t block = volume->BlockSize();
        uint8_t data[2 * 8192] = {};
        // The buffer holds two blocks of up to 8192 bytes; a larger block would overrun it.
        if (block > 8192)
            return kInternalError;
        UdfLongAd here;
        // The tags record the block they are written to, so the own address is needed before they
        // can be made.
        ResultCode result = volume->MapLsn2Lba(&here, this, 0);
        if (result != kSuccess)
            return result;
        uint8_t* fsd = data;
        volume->recordingTime.Store(fsd + 16);
        UdfPut16(fsd + 28, 3);
        UdfPut16(fsd + 30, 3);
        UdfPut32(fsd + 32, 1);
        UdfPut32(fsd + 36, 1);
        volume->charset.Store(fsd + 48);
        volume->logicalVolumeId.Store(fsd + 112);
        volume->charset.Store(fsd + 240);
        fileSetId.Store(fsd + 304);
        copyrightId.Store(fsd + 336);
        abstractId.Store(fsd + 368);
        // The way into the directory tree: a reader finds the ICB of the root through this
        // address, so the root must have its place before this descriptor is written.
        root.ownIcb.Location().Store(fsd + 400);
        UdfEntityId domain;
        volume->MakeEntityId(UDF_EID_FSD_DOMAIN, &domain);
        domain.suffix[2] = 3;   // hard and soft write protect
        domain.Store(fsd + 416);
        // Made after the fields above are stored, since the tag covers the 512 bytes of the
        // descriptor.
        volume->MakeTag(fsd, UDF_TAG_FSD, here.location.block, 512);
        // The terminator fills the next block, hence the address plus one. Apart from its tag it
        // stays zero.
        volume->MakeTag(data + block, UDF_TAG_TERMINATOR, here.location.block + 1, 512);
        return UdfSendUserData(ctx, zone, data, 2 * uint64_t{block});
    }
    default:
        return kInternalError;
    }
}
