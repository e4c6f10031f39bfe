// The small value types of ECMA-167 and the OSTA UDF specification that the UDF
// builder writes and the importer reads: descriptor tags with checksum and CRC,
// entity identifiers, character-set specifications, d-strings in OSTA
// compressed Unicode, extents, allocation descriptors and ICB tags. Each keeps
// its fields in memory and has Store and Load for its little-endian wire form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"

class FsVolumeZone;

// ---- little-endian fields ------------------------------------------------------
inline void UdfPut16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}
inline void UdfPut32(uint8_t* at, uint32_t value) {
    UdfPut16(at, static_cast<uint16_t>(value));
    UdfPut16(at + 2, static_cast<uint16_t>(value >> 16));
}
inline void UdfPut64(uint8_t* at, uint64_t value) {
    UdfPut32(at, static_cast<uint32_t>(value));
    UdfPut32(at + 4, static_cast<uint32_t>(value >> 32));
}
inline uint16_t UdfGet16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}
inline uint32_t UdfGet32(const uint8_t* at) {
    return UdfGet16(at) | (uint32_t{UdfGet16(at + 2)} << 16);
}
inline uint64_t UdfGet64(const uint8_t* at) {
    return UdfGet32(at) | (uint64_t{UdfGet32(at + 4)} << 32);
}

// Tag identifiers of the descriptors the builder writes.
enum : uint16_t {
    UDF_TAG_PVD = 1,
    UDF_TAG_ANCHOR = 2,
    UDF_TAG_VDP = 3,
    UDF_TAG_IUVD = 4,
    UDF_TAG_PD = 5,
    UDF_TAG_LVD = 6,
    UDF_TAG_USD = 7,
    UDF_TAG_TERMINATOR = 8,
    UDF_TAG_LVID = 9,
    UDF_TAG_FSD = 256,
    UDF_TAG_FID = 257,
    UDF_TAG_AED = 258,
    UDF_TAG_FE = 261,
    UDF_TAG_EAHD = 262,
    UDF_TAG_EFE = 266,
};

// ---- descriptor tag ----------------------------------------------------------------
struct TAG {
    uint16_t identifier = 0;
    uint16_t version = 0;
    uint8_t checksum = 0;
    uint8_t reserved = 0;
    uint16_t serial = 0;
    uint16_t crc = 0;
    uint16_t crcLength = 0;
    uint32_t location = 0;

    static constexpr uint32_t kSize = 16;

    // Writes the 16 bytes with their checksum (the reserved byte is 0).
    void Store(uint8_t* out);
    // A tag whose checksum does not match reads as all zero.
    void Load(const uint8_t* in);
    // The CRC over the crcLength bytes behind the tag of a descriptor of
    // `descriptorLength` bytes; a CRC length beyond it clears CRC and length.
    void CalculateCrc(const uint8_t* descriptor, uint32_t descriptorLength);
    // True when the CRC matches; a CRC length running past the block passes.
    static bool CheckCrc(const TAG& tag, const uint8_t* descriptor, uint32_t blockSize);
    static uint8_t Checksum(const uint8_t* tagBytes);
};

// ---- entity identifier --------------------------------------------------------------
// Selectors of UdfVolume::MakeEntityId: which identifier and which suffix.
enum : uint32_t {
    UDF_EID_PVD_APPLICATION = 2,
    UDF_EID_PVD_IMPLEMENTATION = 3,
    UDF_EID_LV_INFO = 4,
    UDF_EID_LV_INFO_IMPLEMENTATION = 5,
    UDF_EID_PARTITION_CONTENTS = 6,
    UDF_EID_PD_IMPLEMENTATION = 7,
    UDF_EID_LVD_DOMAIN = 8,
    UDF_EID_LVD_IMPLEMENTATION = 9,
    UDF_EID_VIRTUAL_PARTITION = 10,
    UDF_EID_VIRTUAL_ALLOC_TABLE = 11,
    UDF_EID_SPARABLE_PARTITION = 12,
    UDF_EID_SPARING_TABLE = 13,
    UDF_EID_METADATA_PARTITION = 14,
    UDF_EID_FSD_DOMAIN = 15,
    UDF_EID_FE_IMPLEMENTATION = 16,
    UDF_EID_EFE_IMPLEMENTATION = 18,
    UDF_EID_LVID_IMPLEMENTATION = 19,
    UDF_EID_FREE_EA_SPACE = 1001,
    UDF_EID_DVD_CGMS = 1002,
    UDF_EID_FREE_APP_EA_SPACE = 2001,
};

// Which of the volume's three suffixes an identifier carries.
enum class UdfSuffixKind : uint8_t { None, Implementation, Domain, Udf };

struct UdfEntityId {
    uint8_t flags = 0;
    uint8_t identifier[23] = {};
    uint8_t suffix[8] = {};
    uint32_t selector = 0;   // the selector that produced it

    static constexpr uint32_t kSize = 32;
    void Store(uint8_t* out) const;
    void Load(const uint8_t* in);
};

// The identifier text of a selector (null: zero-filled) and its suffix kind.
// `descriptorVersion` picks "+NSR02" or "+NSR03" for the partition contents.
const char* UdfEntityIdText(uint32_t selector, uint16_t descriptorVersion, UdfSuffixKind* suffix);
// The importer's comparison of an identifier read from disc: 0 accepted,
// 1 unknown selector, 2 wrong identifier; reports unless quiet.
uint32_t UdfCompareEntityId(uint32_t selector, const uint8_t* regid, bool quiet);

// ---- character-set specification ----------------------------------------------------
struct UdfCharSpec {
    uint8_t type = 0;
    uint8_t information[63] = {};

    static constexpr uint32_t kSize = 64;
    // CS0, "OSTA Compressed Unicode".
    static UdfCharSpec Default();
    // All 64 bytes; the OSTA information makes it CS0 whatever its type byte,
    // a missing one (null) the default.
    void Copy(const uint8_t* in);
    void Store(uint8_t* out) const;
    bool IsOsta() const;
};

// ---- d-strings and d-characters ----------------------------------------------------------
// Reads OSTA compressed Unicode (or, through code page 1252, CS1 to CS5 and CS8)
// into `capacity` UTF-16 units with a terminator; gives the characters written.
// Data it cannot read becomes printable characters and the CRC of the bytes.
uint32_t GetDChars(const UdfCharSpec& charset, const uint8_t* bytes, uint32_t length, char16_t* out,
                   uint32_t capacity, uint8_t* compression);
// Writes `length` UTF-16 units as OSTA compressed Unicode into a field of
// `fieldSize` bytes (compression 0 chooses 8 or 16); gives the bytes written.
uint32_t PutDChars(const char16_t* text, uint32_t length, const UdfCharSpec& charset, uint8_t* field,
                   uint32_t fieldSize, uint8_t compression);

// A d-string value: the field of n bytes holds n - 1 bytes of data (compression
// id and characters) and the used length in its last byte.
struct DSTRING {
    UdfCharSpec charset = UdfCharSpec::Default();
    uint8_t field[256] = {};
    uint32_t fieldLength = 0;
    uint32_t usedLength = 0;
    bool valid = false;

    void Init(uint32_t length);
    // A field as read from disc: the used length is the stored length byte.
    void Load(const uint8_t* in, uint32_t length);
    // Copies at most the field's data bytes, clears the rest, and writes the
    // used length into the last byte.
    void SetBytes(const uint8_t* bytes, uint32_t length);
    // The text as OSTA compressed Unicode (compression chosen).
    void SetText(const char16_t* text, uint32_t length);
    void Store(uint8_t* out) const;
    uint32_t CharacterCount() const;
    // Decoded into `capacity` units with a terminator; gives the characters.
    uint32_t GetText(char16_t* out, uint32_t capacity) const;
};

// The used length of a d-string field of `length` bytes as read: the stored
// length byte (cut to the field's data bytes), whole characters only.
uint32_t UdfDStringUsedLength(const uint8_t* field, uint32_t length);

// A d-string field under the default character set decoded to at most 256
// characters (the buffer holds 257 units); gives the characters.
uint32_t DStringToWide(const uint8_t* field, uint32_t fieldLength, char16_t* out);

// ---- extents and allocation descriptors ------------------------------------------------
enum : uint32_t {
    UDF_EXTENT_RECORDED = 0,
    UDF_EXTENT_NOT_RECORDED = 1,
    UDF_EXTENT_NOT_ALLOCATED = 2,
    UDF_EXTENT_NEXT = 3,   // the next extent of allocation descriptors
    UDF_EXTENT_LENGTH_MASK = 0x3FFFFFFFu,
};

// extent_ad: length in bytes, location in sectors.
struct EXTENT {
    uint32_t length = 0;
    uint32_t location = 0;

    static constexpr uint32_t kSize = 8;
    // 0, or 2 (length with type bits or location without length) or 4 (wraps).
    [[nodiscard]] ResultCode Check() const;
    void Store(uint8_t* out) const;
    void Load(const uint8_t* in);
};

// The extent-length word of an allocation descriptor: the type bits stay; a
// length of 0 or of 2^30 and more clears the whole word.
uint32_t UdfSetExtentLength(uint32_t word, uint64_t length);
inline uint32_t UdfExtentLength(uint32_t word) { return word & UDF_EXTENT_LENGTH_MASK; }
inline uint32_t UdfExtentType(uint32_t word) { return word >> 30; }

struct UdfLbAddr {
    uint32_t block = 0;
    uint16_t partition = 0;

    static constexpr uint32_t kSize = 6;
    void Store(uint8_t* out) const;
    void Load(const uint8_t* in);
};

struct UdfShortAd {
    uint32_t extentLength = 0;
    uint32_t position = 0;

    static constexpr uint32_t kSize = 8;
    void Store(uint8_t* out) const;
    void Load(const uint8_t* in);
};

struct UdfLongAd {
    uint32_t extentLength = 0;
    UdfLbAddr location;
    uint8_t implementationUse[6] = {};

    static constexpr uint32_t kSize = 16;
    void Store(uint8_t* out) const;
    void Load(const uint8_t* in);
};

// ICB file types and flags the builder writes.
enum : uint8_t {
    UDF_FILE_TYPE_DIRECTORY = 4,
    UDF_FILE_TYPE_FILE = 5,
    UDF_FILE_TYPE_REALTIME = 249,
    UDF_FILE_TYPE_METADATA = 250,
    UDF_FILE_TYPE_METADATA_MIRROR = 251,
    UDF_FILE_TYPE_METADATA_BITMAP = 252,
};

enum : uint16_t {
    UDF_ICB_SHORT_AD = 0,
    UDF_ICB_LONG_AD = 1,
    UDF_ICB_ARCHIVE = 0x20,
    UDF_ICB_CONTIGUOUS = 0x200,
    UDF_ICB_SYSTEM = 0x400,
    UDF_ICB_NON_RELOCATABLE = 0x10,
};

struct UdfIcbTag {
    uint32_t priorRecorded = 0;
    uint16_t strategyType = 0;
    uint16_t strategyParameter = 0;
    uint16_t maxEntries = 0;
    uint8_t reserved = 0;
    uint8_t fileType = 0;
    UdfLbAddr parent;
    uint16_t flags = 0;

    static constexpr uint32_t kSize = 20;
    void Store(uint8_t* out) const;
    void Load(const uint8_t* in);
};

// ---- sectors ------------------------------------------------------------------------------
// The subheader of every 2336-byte sector the UDF builder writes.
extern const uint8_t kUdfSubheader[8];

// Sends `userBytes` bytes of `data` (null: zeros) as whole blocks of the zone:
// in zones whose blocks are larger than their user data each block gets the
// subheader and carries one block of user data. Uses the zone's recording buffer.
[[nodiscard]] ResultCode UdfSendUserData(void* ctx, FsVolumeZone* zone, const uint8_t* data, uint64_t userBytes);
// The bytes one block of the zone carries (its user-data size).
uint32_t UdfUserBytesPerBlock(const FsVolumeZone* zone);
