/*
 * Converts small UDF structures between memory and their disc form and sends descriptor data to a
 * zone in whole blocks. The Store and Load pairs work at fixed byte offsets and check no buffer
 * length, so the caller must supply the full size of the structure. Text goes through DSTRING,
 * which keeps the last byte of its field for the used length and leaves encoding to PutDChars and
 * decoding to GetDChars. A tag is finished in a fixed order: crcLength set, descriptor body
 * written, CalculateCrc, then TAG::Store, because the checksum also covers the CRC fields. Input
 * that cannot be used yields a fallback value or an error code, often with a warning.
 */
#include "fs/udf/udf_primitives.h"

#include <cstring>

#include "base/checksum.h"
#include "base/report.h"
#include "engine/volume.h"
#include "engine/zone.h"
#include "platform/charlib.h"
#include "platform/message_ids.h"

namespace {

void Warning(const char* text) {
    ReportText(LEVEL_WARNING, text);
}

// With its terminator the array has 24 bytes. Default copies 23 of them into a zeroed field, while
// Copy compares all 24, so there the text must also end where expected.
const char kOstaInformation[] = "OSTA Compressed Unicode";

}  // namespace

// ---- TAG ---------------------------------------------------------------------------

uint8_t TAG::Checksum(const uint8_t* tagBytes) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kSize; ++i) {
        // Byte 4 holds the checksum itself. Leaving it out gives the same sum before and after it
        // is stored, which lets Load run this over a finished tag.
        if (i != 4)
            sum += tagBytes[i];
    }
    // The sum is kept modulo 256: 300 becomes 44.
    return static_cast<uint8_t>(sum);
}

// Not const, because the checksum and the cleared reserved byte are written back into the object.
// The CRC must be final before this call.
void TAG::Store(uint8_t* out) {
    UdfPut16(out, identifier);
    UdfPut16(out + 2, version);
    out[4] = 0;
    out[5] = 0;
    UdfPut16(out + 6, serial);
    UdfPut16(out + 8, crc);
    UdfPut16(out + 10, crcLength);
    UdfPut32(out + 12, location);
    reserved = 0;
    // Has to follow all the other fields, since it sums the bytes already placed in out.
    checksum = Checksum(out);
    out[4] = checksum;
}

void TAG::Load(const uint8_t* in) {
    // A mismatch resets the whole tag, so callers see identifier 0 and never half-read fields.
    // Sixteen zero bytes pass the test, as their sum is 0, and give the same zero tag.
    if (Checksum(in) != in[4]) {
        *this = TAG();
        return;
    }
    identifier = UdfGet16(in);
    version = UdfGet16(in + 2);
    checksum = in[4];
    reserved = in[5];
    serial = UdfGet16(in + 6);
    crc = UdfGet16(in + 8);
    crcLength = UdfGet16(in + 10);
    location = UdfGet32(in + 12);
}

// Uses the crcLength already set in the tag. For a descriptor of 512 bytes it may be at most 496,
// the bytes behind the 16-byte tag.
void TAG::CalculateCrc(const uint8_t* descriptor, uint32_t descriptorLength) {
    // The size test comes first, because descriptorLength - kSize would wrap for a descriptor
    // shorter than a tag.
    if (descriptorLength < kSize || crcLength > descriptorLength - kSize) {
        Warning("Illegal CRC length in TAG::CalculateCrc()");
        crc = 0;
        crcLength = 0;
        return;
    }
    crc = Crc16Compute(descriptor + kSize, crcLength);
}

// The result true means no mismatch was found, which includes a CRC length that cannot be checked
// within blockSize. Callers that need a verified CRC must test the length themselves.
bool TAG::CheckCrc(const TAG& tag, const uint8_t* descriptor, uint32_t blockSize) {
    if (blockSize < kSize || tag.crcLength > blockSize - kSize)
        return true;
    return Crc16Compute(descriptor + kSize, tag.crcLength) == tag.crc;
}

// ---- entity identifiers --------------------------------------------------------------

void UdfEntityId::Store(uint8_t* out) const {
    // Wire layout: flags at 0, 23 identifier bytes at 1, 8 suffix bytes at 24, 32 bytes together.
    out[0] = flags;
    memcpy(out + 1, identifier, sizeof identifier);
    memcpy(out + 24, suffix, sizeof suffix);
}

void UdfEntityId::Load(const uint8_t* in) {
    flags = in[0];
    memcpy(identifier, in + 1, sizeof identifier);
    memcpy(suffix, in + 24, sizeof suffix);
    // The selector is not part of the wire form, so it cannot be recovered from the bytes.
    selector = 0;
}

// A null text does not imply that there is no suffix: selectors 30, 31, 1000 and 2000 give null
// together with a suffix kind. An unlisted selector gives null and None. The suffix pointer may be
// null when just the text is wanted.
const char* UdfEntityIdText(uint32_t selector, uint16_t descriptorVersion, UdfSuffixKind* suffix) {
    UdfSuffixKind kind = UdfSuffixKind::None;
    const char* text = nullptr;
    switch (selector) {
    case UDF_EID_PVD_APPLICATION:
        break;
    case 3: case 5: case 7: case 9: case 16: case 18: case 19: case 21: case 22:
        text = "*Tarvo UDF";
        kind = UdfSuffixKind::Implementation;
        break;
    case UDF_EID_LV_INFO:
        text = "*UDF LV Info";
        kind = UdfSuffixKind::Udf;
        break;
    case UDF_EID_PARTITION_CONTENTS:
        // Version 2 selects the older text and any other value the newer one. The kind stays None,
        // so this identifier carries no suffix.
        text = descriptorVersion == 2 ? "+NSR02" : "+NSR03";
        break;
    case UDF_EID_LVD_DOMAIN:
    case UDF_EID_FSD_DOMAIN:
        text = "*OSTA UDF Compliant";
        kind = UdfSuffixKind::Domain;
        break;
    case UDF_EID_VIRTUAL_PARTITION:
        text = "*UDF Virtual Partition";
        kind = UdfSuffixKind::Udf;
        break;
    case UDF_EID_VIRTUAL_ALLOC_TABLE:
        text = "*UDF Virtual Alloc Tbl";
        kind = UdfSuffixKind::Udf;
        break;
    case UDF_EID_SPARABLE_PARTITION:
        text = "*UDF Sparable Partition";
        kind = UdfSuffixKind::Udf;
        break;
    case UDF_EID_SPARING_TABLE:
        text = "*UDF Sparing Table";
        kind = UdfSuffixKind::Udf;
        break;
    case UDF_EID_METADATA_PARTITION:
        text = "*UDF Metadata Partition";
        kind = UdfSuffixKind::Udf;
        break;
    case 30:
    case 31:
        kind = UdfSuffixKind::Implementation;
        break;
    case 1000:
    case 2000:
        kind = UdfSuffixKind::Udf;
        break;
    case UDF_EID_FREE_EA_SPACE:
        text = "*UDF FreeEASpace";
        kind = UdfSuffixKind::Udf;
        break;
    case UDF_EID_DVD_CGMS:
        text = "*UDF DVD CGMS Info";
        kind = UdfSuffixKind::Udf;
        break;
    case UDF_EID_FREE_APP_EA_SPACE:
        text = "*UDF FreeAppEASpace";
        kind = UdfSuffixKind::Udf;
        break;
    default:
        break;
    }
    if (suffix != nullptr)
        *suffix = kind;
    return text;
}

namespace {

// Compares the full 23-byte field: the text must match and the rest must be zero, so "+NSR02"
// followed by another character is refused. The text may fill the field completely, as "*UDF
// Metadata Partition" does with 23 characters, and then no zero is required.
bool IdentifierIs(const uint8_t* identifier, const char* text) {
    const size_t length = strlen(text);
    if (memcmp(identifier, text, length) != 0)
        return false;
    for (size_t i = length; i < 23; ++i) {
        if (identifier[i] != 0)
            return false;
    }
    return true;
}

}  // namespace

uint32_t UdfCompareEntityId(uint32_t selector, const uint8_t* regid, bool quiet) {
    // Stays 1 when no case below knows the selector.
    uint32_t result = 1;
    const uint8_t* identifier = regid + 1;
    switch (selector) {
    // These selectors are accepted without looking at the identifier, among them the
    // implementation identifiers, which differ with the program that wrote the disc.
    case 0: case 1: case 2: case 3: case 7: case 9:
    case 16: case 17: case 18: case 19: case 20: case 21: case 22:
    case 30: case 31: case 32: case 1000: case 2000:
        result = 0;
        break;
    case 6:
        // Both versions are accepted here whatever the descriptor version, so this selector does
        // not go through UdfEntityIdText.
        result = IdentifierIs(identifier, "+NSR02") || IdentifierIs(identifier, "+NSR03") ? 0 : 2;
        break;
    case 4: case 8: case 15: case 10: case 11: case 12: case 13: case 14:
    case 1001: case 1002: case 2001:
        // Each selector of this case has a non-null text, which IdentifierIs needs for strlen. A
        // selector added here must get its text in UdfEntityIdText too. The version argument
        // affects selector 6 alone and has no influence here.
        result = IdentifierIs(identifier, UdfEntityIdText(selector, 3, nullptr)) ? 0 : 2;
        break;
    default:
        break;
    }
    if (!quiet) {
        // Unexpected flags lead to a warning but leave the result at 0. Selector 6 is exempt from
        // the flags test.
        if (result != 0)
            Warning("Illegal Entity Identifier");
        else if (regid[0] != 0 && selector != 6)
            Warning("Unexpected Flags in Entity Identifier");
    }
    return result;
}

// ---- character sets ---------------------------------------------------------------------

UdfCharSpec UdfCharSpec::Default() {
    UdfCharSpec spec;
    memcpy(spec.information, kOstaInformation, sizeof kOstaInformation - 1);
    return spec;
}

void UdfCharSpec::Copy(const uint8_t* in) {
    if (in == nullptr) {
        *this = Default();
        return;
    }
    type = in[0];
    memcpy(information, in + 1, sizeof information);
    // The comparison includes the terminator but not the bytes after it. IsOsta is stricter and
    // compares all 63 bytes, so a field with other bytes behind the text becomes type 0 here and
    // still fails IsOsta.
    if (memcmp(information, kOstaInformation, sizeof kOstaInformation) == 0)
        type = 0;
}

void UdfCharSpec::Store(uint8_t* out) const {
    out[0] = type;
    memcpy(out + 1, information, sizeof information);
}

bool UdfCharSpec::IsOsta() const {
    const UdfCharSpec osta = Default();
    return type == osta.type && memcmp(information, osta.information, sizeof information) == 0;
}

// ---- d-characters --------------------------------------------------------------------------

uint32_t GetDChars(const UdfCharSpec& charset, const uint8_t* bytes, uint32_t length, char16_t* out,
                   uint32_t capacity, uint8_t* compression) {
    // Reports the first byte as it stands, before any check, and also for character sets that have
    // no compression ID.
    if (compression != nullptr)
        *compression = length != 0 ? bytes[0] : 0;
    if (out == nullptr || capacity == 0)
        return 0;
    out[0] = 0;
    if (length == 0)
        return 0;
    // One unit is kept for the terminator: capacity 257 leaves room for 256 characters.
    const uint32_t room = capacity - 1;
    bool failed = false;
    if (charset.type == 0) {
        if (!charset.IsOsta()) {
            Warning("Unsupported character set CS0 in GetDChars()");
            failed = true;
        } else if (bytes[0] == 8 || bytes[0] == 254 || bytes[0] == 16 || bytes[0] == 255) {
            // IDs 16 and 255 mean two bytes per character with the high byte first, unlike the
            // little-endian integers elsewhere. IDs 8 and 254 mean one byte per character.
            const bool wide = bytes[0] == 16 || bytes[0] == 255;
            // The compression ID is not a character. Five bytes in wide form give (5 - 1) / 2 = 2
            // characters; an odd byte left at the end is dropped.
            const uint32_t available = wide ? (length - 1) / 2 : length - 1;
            const uint32_t count = available < room ? available : room;
            for (uint32_t i = 0; i < count; ++i)
                out[i] = wide ? static_cast<char16_t>((bytes[1 + 2 * i] << 8) | bytes[2 + 2 * i])
                              : static_cast<char16_t>(bytes[1 + i]);
            out[count] = 0;
            if (available > count)
                Warning("Source string too long in GetDChars()");
            return count;
        } else {
            Warning("Unsupported compression ID in GetDChars()");
            failed = true;
        }
    } else if (charset.type <= 5 || charset.type == 8) {
        // These sets have no compression ID, so conversion starts at the first byte.
        if (CharIsCodePageAvailable(CHAR_CP_WESTERN) == 0) {
            ReportInternalError("Code page 1252 not installed in GetDChars()");
            failed = true;
        } else {
            // Every byte of code page 1252 converts; the input may be longer than room.
            const uint32_t taken = length < room ? length : room;
            const int written = ConvertCodePageToUtf16(CHAR_CP_WESTERN, reinterpret_cast<const char*>(bytes),
                                                       static_cast<int>(taken), out, capacity);
            if (written <= 0) {
                ReportInternalError("MultiByteToWideChar() failed in GetDChars()");
                failed = true;
            } else {
                if (length > taken)
                    Warning("Source string too long in GetDChars()");
                // The converter's count is taken to include the terminator, which is not part of
                // the returned length.
                return static_cast<uint32_t>(written - 1);
            }
        }
    } else {
        Warning("Unsupported character set in GetDChars()");
        failed = true;
    }
    // The fallback needs four hex digits and a terminator, so at least five units. With less room
    // the result is an empty string.
    if (!failed || capacity <= 4) {
        out[0] = 0;
        return 0;
    }

    // What cannot be read still gets a name: its printable bytes and a CRC.
    const uint32_t examined = length < capacity - 5 ? length : capacity - 5;
    uint32_t count = 0;
    bool inRun = false;
    // A run of unprintable bytes becomes a single underscore: 41 00 01 42 in hex gives "A_B", to
    // which four CRC digits are added, 7 characters in all.
    for (uint32_t i = 0; i < examined; ++i) {
        if (bytes[i] >= 32 && bytes[i] <= 127) {
            out[count++] = bytes[i];
            inRun = false;
        } else if (!inRun) {
            out[count++] = u'_';
            inRun = true;
        }
    }
    static const char kHex[] = "0123456789ABCDEF";
    // Covers all input bytes, not just the examined ones, so long names that differ only near the
    // end normally still get different digits.
    const uint16_t crc = Crc16Compute(bytes, length);
    for (int shift = 12; shift >= 0; shift -= 4)
        out[count++] = static_cast<char16_t>(kHex[(crc >> shift) & 0xF]);
    out[count] = 0;
    if (length > examined)
        Warning("Source string too long in GetDChars()");
    return count;
}

uint32_t PutDChars(const char16_t* text, uint32_t length, const UdfCharSpec& charset, uint8_t* field,
                   uint32_t fieldSize, uint8_t compression) {
    // Three bytes are the smallest field that holds a compression ID and one wide character.
    if (field == nullptr || fieldSize < 3)
        return 0;
    if (charset.type != 0) {
        Warning("Unsupported character set in PutDChars()");
        return 0;
    }
    if (!charset.IsOsta()) {
        Warning("Unsupported character set CS0 in PutDChars()");
        return 0;
    }
    if (text == nullptr || length == 0) {
        // Empty text is written as a lone ID byte for 254 and 255; with other IDs nothing is
        // written and the field is left untouched.
        if (compression == 254 || compression == 255) {
            field[0] = compression;
            return 1;
        }
        return 0;
    }
    // One character above 0xFF makes the whole string wide, as the ID applies to all of it. Text
    // up to 0xFF takes half the space.
    if (compression == 0) {
        compression = 8;
        for (uint32_t i = 0; i < length; ++i) {
            if (text[i] > 0xFF) {
                compression = 16;
                break;
            }
        }
    }
    field[0] = compression;
    uint32_t at = 1;
    if (compression == 8 || compression == 254) {
        // Text that does not fit is cut without a warning. When the caller asks for ID 8 or 254,
        // characters above 0xFF lose their high byte.
        for (uint32_t i = 0; i < length && at < fieldSize; ++i)
            field[at++] = static_cast<uint8_t>(text[i]);
    } else {
        // Whole characters only: a field of 31 bytes holds (31 - 1) / 2 = 15 of them, and 31 is
        // returned.
        uint32_t count = (fieldSize - 1) / 2;
        if (count > length)
            count = length;
        // A high surrogate without its partner would be malformed UTF-16.
        if (count > 0 && count < length && IsUtf16HighSurrogate(text[count - 1]) != 0)
            --count;
        for (uint32_t i = 0; i < count; ++i) {
            field[at++] = static_cast<uint8_t>(text[i] >> 8);
            field[at++] = static_cast<uint8_t>(text[i]);
        }
    }
    return at;
}

// ---- d-strings -------------------------------------------------------------------------------

uint32_t UdfDStringUsedLength(const uint8_t* field, uint32_t length) {
    if (field == nullptr || length < 2)
        return 0;
    // The stored length counts every character, also one whose last byte is 0.
    uint32_t used = field[length - 1];
    if (used > length - 1)
        used = length - 1;
    if (used == 0)
        return 0;
    // The used length includes the ID byte, so wide text has an odd one. A stored 6 is cut to 5,
    // the ID and two characters. An unknown ID gives 0, and the string then reads as empty.
    switch (field[0]) {
    case 8:
    case 254:
        return used;
    case 16:
    case 255:
        return (used & 1) != 0 ? used : used - 1;
    default:
        return 0;
    }
}

// Must run before SetBytes or SetText, which do nothing useful while fieldLength is 0. Lengths
// above 256 are cut to the size of the array.
void DSTRING::Init(uint32_t length) {
    charset = UdfCharSpec::Default();
    memset(field, 0, sizeof field);
    fieldLength = length <= sizeof field ? length : uint32_t{sizeof field};
    usedLength = 0;
    valid = fieldLength >= 2;
}

// The field keeps the bytes as read, including the stored length byte; corrections go into
// usedLength alone. Store therefore writes back the original bytes.
void DSTRING::Load(const uint8_t* in, uint32_t length) {
    Init(length);
    if (in == nullptr)
        return;
    memcpy(field, in, fieldLength);
    usedLength = charset.IsOsta() ? UdfDStringUsedLength(field, fieldLength) : field[fieldLength - 1];
    if (usedLength > fieldLength - 1)
        usedLength = fieldLength - 1;
}

void DSTRING::SetBytes(const uint8_t* bytes, uint32_t length) {
    if (fieldLength < 2)
        return;
    const uint32_t room = fieldLength - 1;
    const uint32_t taken = length < room ? length : room;
    // Clearing first removes the rest of a longer earlier value, so the unused bytes are zero on
    // disc.
    memset(field, 0, fieldLength);
    if (bytes != nullptr && taken != 0)
        memcpy(field, bytes, taken);
    usedLength = bytes != nullptr ? taken : 0;
    // Fits in one byte, because a field of at most 256 bytes leaves at most 255 for data.
    field[fieldLength - 1] = static_cast<uint8_t>(usedLength);
}

void DSTRING::SetText(const char16_t* text, uint32_t length) {
    uint8_t data[256] = {};
    // The encoder is given one byte less than the field, which keeps the length byte free. It
    // needs three bytes, so a field shorter than four ends up empty.
    const uint32_t written = fieldLength >= 2 ? PutDChars(text, length, charset, data, fieldLength - 1, 0) : 0;
    SetBytes(data, written);
}

void DSTRING::Store(uint8_t* out) const {
    memcpy(out, field, fieldLength);
}

uint32_t DSTRING::CharacterCount() const {
    if (usedLength == 0)
        return 0;
    switch (field[0]) {
    case 8:
    case 254:
        return usedLength - 1;
    case 16:
    case 255:
        // The used length is odd here and the division drops the ID byte: 5 / 2 = 2.
        return usedLength / 2;
    default:
        return 0;
    }
}

uint32_t DSTRING::GetText(char16_t* out, uint32_t capacity) const {
    // Passes usedLength rather than fieldLength, so padding and the length byte are not decoded as
    // characters.
    return GetDChars(charset, field, usedLength, out, capacity, nullptr);
}

uint32_t DStringToWide(const uint8_t* field, uint32_t fieldLength, char16_t* out) {
    DSTRING value;
    value.Load(field, fieldLength);
    // The buffer size is not passed in, so out must have room for 257 units.
    return value.GetText(out, 257);
}

// ---- extents and allocation descriptors ----------------------------------------------------------

ResultCode EXTENT::Check() const {
    // The top two bits hold an extent type in allocation descriptors. Here they must be clear,
    // which limits the length to 0x3FFFFFFF.
    if ((length & 0xC0000000u) != 0) {
        Warning("Illegal length in EXTENT::Check()");
        return kBadHandle;
    }
    // An empty extent is valid only with location 0.
    if (length == 0 && location != 0) {
        Warning("Illegal location in EXTENT::Check()");
        return kBadHandle;
    }
    if (uint64_t{location} + length > 0xFFFFFFFFu) {
        Warning("Arithmetic overflow in EXTENT::Check()");
        return kBadParameter;
    }
    return kSuccess;
}

void EXTENT::Store(uint8_t* out) const {
    UdfPut32(out, length);
    UdfPut32(out + 4, location);
}

void EXTENT::Load(const uint8_t* in) {
    length = UdfGet32(in);
    location = UdfGet32(in + 4);
}

uint32_t UdfSetExtentLength(uint32_t word, uint64_t length) {
    // Zero clears the type bits too, since an all-zero word stands for no extent. A word of
    // 0x40000800 set to 4096 becomes 0x40001000, but set to 0 it becomes 0.
    if (length == 0 || length > UDF_EXTENT_LENGTH_MASK)
        return 0;
    return (word & ~UDF_EXTENT_LENGTH_MASK) | static_cast<uint32_t>(length);
}

void UdfLbAddr::Store(uint8_t* out) const {
    UdfPut32(out, block);
    UdfPut16(out + 4, partition);
}

void UdfLbAddr::Load(const uint8_t* in) {
    block = UdfGet32(in);
    partition = UdfGet16(in + 4);
}

void UdfShortAd::Store(uint8_t* out) const {
    UdfPut32(out, extentLength);
    UdfPut32(out + 4, position);
}

void UdfShortAd::Load(const uint8_t* in) {
    extentLength = UdfGet32(in);
    position = UdfGet32(in + 4);
}

void UdfLongAd::Store(uint8_t* out) const {
    UdfPut32(out, extentLength);
    location.Store(out + 4);
    // The address takes 6 bytes at offset 4, so the implementation bytes start at 10 and end at
    // 16.
    memcpy(out + 10, implementationUse, sizeof implementationUse);
}

void UdfLongAd::Load(const uint8_t* in) {
    extentLength = UdfGet32(in);
    location.Load(in + 4);
    memcpy(implementationUse, in + 10, sizeof implementationUse);
}

void UdfIcbTag::Store(uint8_t* out) const {
    UdfPut32(out, priorRecorded);
    UdfPut16(out + 4, strategyType);
    UdfPut16(out + 6, strategyParameter);
    UdfPut16(out + 8, maxEntries);
    out[10] = reserved;
    out[11] = fileType;
    // The parent address occupies bytes 12 to 17, which puts the flags at 18.
    parent.Store(out + 12);
    UdfPut16(out + 18, flags);
}

void UdfIcbTag::Load(const uint8_t* in) {
    priorRecorded = UdfGet32(in);
    strategyType = UdfGet16(in + 4);
    strategyParameter = UdfGet16(in + 6);
    maxEntries = UdfGet16(in + 8);
    reserved = in[10];
    fileType = in[11];
    parent.Load(in + 12);
    flags = UdfGet16(in + 18);
}

// ---- sectors ------------------------------------------------------------------------------------

const uint8_t kUdfSubheader[8] = {0, 0, 8, 0, 0, 0, 8, 0};

uint32_t UdfUserBytesPerBlock(const FsVolumeZone* zone) {
    // The smaller of the two sizes: a block of 2336 bytes with 2048 of user data carries 2048.
    return zone->BlockSize() > zone->UserDataSize() ? zone->UserDataSize() : zone->BlockSize();
}

ResultCode UdfSendUserData(void* ctx, FsVolumeZone* zone, const uint8_t* data, uint64_t userBytes) {
    const uint32_t block = zone->BlockSize();
    const uint32_t user = UdfUserBytesPerBlock(zone);
    const bool subheader = zone->SectorSize() == 2336 && block > user;
    const uint32_t skip = subheader ? 8 : 0;
    if (block == 0 || user == 0)
        return kInternalError;
    // Rounds up to whole blocks: 5000 bytes at 2048 per block take 3. With userBytes 0 nothing is
    // sent and the result is success.
    uint64_t blocks = (userBytes + user - 1) / user;
    // Zeros without a subheader need no buffer contents, so null is passed on in pieces of whole
    // blocks. Where a subheader is due, zeros must take the buffer path below.
    if (data == nullptr && !subheader) {
        while (blocks != 0) {
            const uint64_t count = blocks < kRecBufferSize / block ? blocks : kRecBufferSize / block;
            const ResultCode result = zone->SendRecData(ctx, nullptr, static_cast<uint32_t>(count * block));
            if (result != kSuccess)
                return result;
            blocks -= count;
        }
        return kSuccess;
    }
    void* buffer = nullptr;
    ResultCode result = zone->GetRecBuf(ctx, &buffer);
    if (result != kSuccess)
        return result;
    auto* out = static_cast<uint8_t*>(buffer);
    const uint32_t perPiece = kRecBufferSize / block;
    uint64_t done = 0;
    while (blocks != 0) {
        const uint32_t count = blocks < perPiece ? static_cast<uint32_t>(blocks) : perPiece;
        // The buffer is fetched once and reused for each piece. Clearing it removes the previous
        // piece and zero-fills the end of a short last block and the space behind the user data.
        memset(out, 0, size_t{count} * block);
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t* sector = out + size_t{i} * block;
            if (subheader)
                memcpy(sector, kUdfSubheader, sizeof kUdfSubheader);
            if (data != nullptr && done < userBytes) {
                const uint64_t left = userBytes - done;
                // The last block copies just what is left, so data is not read past userBytes: of
                // 5000 bytes the third block takes 904.
                memcpy(sector + skip, data + done, static_cast<size_t>(left < user ? left : user));
            }
            done += user;
        }
        result = zone->SendRecData(ctx, out, count * block);
        if (result != kSuccess)
            return result;
        blocks -= count;
    }
    return kSuccess;
}
