// Packing and unpacking the copy descriptor. The packed stream is read byte by
// byte: it comes from the application and is trusted in nothing.
#include "api/copy_desc.h"

#include <cstring>

#include "base/checksum.h"
#include "base/report.h"
#include "platform/msglib.h"

namespace {

// Assembles a little-endian number of up to 4 bytes whatever the host's byte order: 34 12 with
// count 2 gives 0x1234. It checks no bounds, so the caller must know that `at + count` lies inside
// the stream.
uint32_t Read(const uint8_t* bytes, uint32_t at, uint32_t count) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; ++i)
        value |= uint32_t{bytes[at + i]} << (8 * i);
    return value;
}

// Offsets of the packed stream.
enum : uint32_t {
    PACKED_TRACKS = 12,
    PACKED_LAST_SESSION = 14,
    PACKED_APPENDABLE = 16,
    PACKED_CONTENT = 17,
    PACKED_ENTRIES = 24,       // 100 entries of 16 bytes
    PACKED_PACK_COUNT = 1624,
    PACKED_PACKS = 1628,
};
// The entries fill bytes 24 to 1623 (24 + 100 * 16 = 1624), which is where the pack count begins.
constexpr uint32_t kPackedEntrySize = 16;

// Why a stream with a right check sum cannot be a disc's description, or null
// when it can: every count is bounded by the tables it counts, and every
// length by the bytes that hold it.
const char* RefusalOf(const uint8_t* bytes, uint32_t dataSize) {
    const uint32_t tracks = Read(bytes, PACKED_TRACKS, 2);
    const uint32_t lastSession = Read(bytes, PACKED_LAST_SESSION, 2);
    if (tracks == 0 || tracks > 99)
        return "Illegal parameter: number of tracks in copy descriptor is out of range";
    if (lastSession == 0 || lastSession > 99)
        return "Illegal parameter: last session in copy descriptor is out of range";
    // In the content byte, bit 0 announces the CD-Text packs and bit 1 the catalogue number, so 3
    // is the largest value.
    if (bytes[PACKED_APPENDABLE] > 1 || bytes[PACKED_CONTENT] > 3)
        return "Illegal parameter: flags in copy descriptor are out of range";
    uint32_t first = 0;
    uint32_t used = 0;
    for (uint32_t n = 0; n < 100; ++n) {
        const uint8_t* entry = bytes + PACKED_ENTRIES + n * kPackedEntrySize;
        bool empty = true;
        for (uint32_t i = 0; i < kPackedEntrySize; ++i)
            empty = empty && entry[i] == 0;
        if (empty)
            continue;
        const uint32_t session = Read(entry, 4, 2);
        // Entry 0 must be blank, and a filled entry has to name its own place: entry 5 must hold
        // track number 5. Its session must lie between 1 and the last session.
        if (n == 0 || Read(entry, 6, 2) != n || session == 0 || session > lastSession)
            return "Illegal parameter: track entry in copy descriptor is inconsistent";
        if (first == 0)
            first = n;
        ++used;
    }
    // Gaps are allowed, since the filled entries need only not outnumber the tracks. The range
    // must end by track 99: with 10 tracks, a first entry of 90 ends at 99 and passes, and 91
    // would end at 100.
    if (used > tracks || (first != 0 && first + tracks - 1 > 99))
        return "Illegal parameter: tracks in copy descriptor do not fit the track table";
    // The subtraction cannot wrap because the importer has already refused anything under 1,642
    // bytes, which leaves `dataSize` at 1,640 or more.
    if ((bytes[PACKED_CONTENT] & 1) != 0 && dataSize - PACKED_PACK_COUNT >= 4) {
        const uint32_t packs = Read(bytes, PACKED_PACK_COUNT, 4);
        // The product is taken in 64 bits so that a huge count cannot wrap and pass. A stream of
        // the smallest size has 12 bytes after the count, less than one pack of 18, so it can
        // announce none.
        if (packs > kCopyDescMaxPacks || uint64_t{packs} * 18 > dataSize - PACKED_PACKS)
            return "Illegal parameter: CD-Text in copy descriptor is longer than the descriptor";
    }
    return nullptr;
}

void PutWord(uint8_t* descriptor, uint32_t offset, uint32_t value) {
    memcpy(descriptor + offset, &value, sizeof value);
}

}  // namespace

bool mx_cpy_import_desc(const void* buffer, uint32_t size, void* descriptorOut) {
    auto* descriptor = static_cast<uint8_t*>(descriptorOut);
    // Cleared before the first check, and filled only after the last one, so a refused stream
    // leaves zeros and not half a description.
    memset(descriptor, 0, kCopyDescriptorSize);
    if (size < kPackedDescMinSize) {
        ReportInternalError("Bad buffer size in mx_cpy_import_desc()");
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    const uint16_t stored = static_cast<uint16_t>(bytes[size - 2] | (bytes[size - 1] << 8));
    if (!Crc16Check(bytes, size - 2, stored)) {
        ReportText(LEVEL_ERROR, "Illegal parameter: check sum in copy descriptor is wrong");
        return false;
    }
    // A check sum is no protection against a stream made to pass it.
    const uint32_t dataSize = size - 2;
    if (const char* refusal = RefusalOf(bytes, dataSize)) {
        ReportText(LEVEL_ERROR, refusal);
        return false;
    }
    PutWord(descriptor, 0, Read(bytes, 0, 4));
    PutWord(descriptor, COPYDESC_MEDIUM, Read(bytes, 4, 4));
    PutWord(descriptor, COPYDESC_STATE, Read(bytes, 8, 4));
    PutWord(descriptor, COPYDESC_TRACKS, Read(bytes, PACKED_TRACKS, 2));
    PutWord(descriptor, COPYDESC_LAST_SESSION, Read(bytes, PACKED_LAST_SESSION, 2));
    PutWord(descriptor, COPYDESC_APPENDABLE, bytes[PACKED_APPENDABLE]);
    PutWord(descriptor, COPYDESC_END, Read(bytes, 20, 4));
    // Each packed entry of 16 bytes becomes six words of 4. Its bytes 2 and 3 are filler and are
    // skipped.
    for (uint32_t n = 0; n < 100; ++n) {
        const uint8_t* entry = bytes + PACKED_ENTRIES + n * kPackedEntrySize;
        const uint32_t at = COPYDESC_ENTRIES + n * kCopyDescEntrySize;
        PutWord(descriptor, at, entry[0]);
        PutWord(descriptor, at + 4, entry[1]);
        PutWord(descriptor, at + 8, Read(entry, 4, 2));
        PutWord(descriptor, at + 12, Read(entry, 6, 2));
        PutWord(descriptor, at + 16, Read(entry, 8, 4));
        PutWord(descriptor, at + 20, Read(entry, 12, 4));
    }
    const uint32_t content = bytes[PACKED_CONTENT];
    uint32_t at = PACKED_PACK_COUNT;
    if ((content & 1) != 0 && dataSize - at >= 4) {
        const uint32_t packs = Read(bytes, at, 4);
        PutWord(descriptor, COPYDESC_PACK_COUNT, packs);
        memcpy(descriptor + COPYDESC_PACKS, bytes + PACKED_PACKS, size_t{packs} * 18);
        // The catalogue number follows the packs directly, so its place depends on their count:
        // with 2 packs it starts at 1628 + 36 = 1664, and without the pack section at 1624.
        at = PACKED_PACKS + packs * 18;
    }
    if ((content & 2) != 0 && dataSize - at >= 16)
        memcpy(descriptor + COPYDESC_CATALOGUE, bytes + at, 16);
    return true;
}

namespace {

// A write position moving through the buffer. It does no bounds check of its own: the fixed part
// of 1,624 bytes fits by the minimum size, and for the rest the caller asks `Left()` first.
class Packer {
public:
    Packer(uint8_t* data, uint32_t size) : data_(data), size_(size) {}
    uint32_t Left() const { return size_ - at_; }
    void Bytes(uint32_t value, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i)
            data_[at_ + i] = static_cast<uint8_t>(value >> (8 * i));
        at_ += count;
    }
    void Copy(const void* source, uint32_t count) {
        memcpy(data_ + at_, source, count);
        at_ += count;
    }
    uint32_t At() const { return at_; }

private:
    uint8_t* data_;
    uint32_t size_;
    uint32_t at_ = 0;
};

uint32_t GetWord(const uint8_t* descriptor, uint32_t offset) {
    uint32_t value = 0;
    memcpy(&value, descriptor + offset, sizeof value);
    return value;
}

}  // namespace

bool mx_cpy_export_desc(const void* descriptorIn, void* buffer, uint32_t size) {
    if (size < kPackedDescMinSize) {
        ReportInternalError("Bad buffer size in mx_cpy_export_desc()");
        return false;
    }
    const auto* descriptor = static_cast<const uint8_t*>(descriptorIn);
    auto* bytes = static_cast<uint8_t*>(buffer);
    memset(bytes, 0, size);
    // A catalogue number counts as present when its first byte is not zero.
    const bool catalogue = descriptor[COPYDESC_CATALOGUE] != 0;
    const uint32_t content = catalogue ? 3 : 1;
    // The last two bytes are kept out of the packer's reach for the check sum.
    Packer out(bytes, size - 2);
    out.Bytes(GetWord(descriptor, 0), 4);
    out.Bytes(GetWord(descriptor, COPYDESC_MEDIUM), 4);
    out.Bytes(GetWord(descriptor, COPYDESC_STATE), 4);
    out.Bytes(GetWord(descriptor, COPYDESC_TRACKS), 2);
    out.Bytes(GetWord(descriptor, COPYDESC_LAST_SESSION), 2);
    out.Bytes(GetWord(descriptor, COPYDESC_APPENDABLE), 1);
    out.Bytes(content, 1);
    // Filler for bytes 18 and 19, which puts the next word at offset 20, where the importer reads
    // it.
    out.Bytes(0, 2);
    out.Bytes(GetWord(descriptor, COPYDESC_END), 4);
    for (uint32_t track = 0; track < 100; ++track) {
        const uint32_t at = COPYDESC_ENTRIES + track * kCopyDescEntrySize;
        out.Bytes(GetWord(descriptor, at), 1);
        out.Bytes(GetWord(descriptor, at + 4), 1);
        out.Bytes(0, 2);
        out.Bytes(GetWord(descriptor, at + 8), 2);
        out.Bytes(GetWord(descriptor, at + 12), 2);
        out.Bytes(GetWord(descriptor, at + 16), 4);
        out.Bytes(GetWord(descriptor, at + 20), 4);
    }
    if (out.Left() >= 4) {
        uint32_t packs = GetWord(descriptor, COPYDESC_PACK_COUNT);
        // The packs go in whole or not at all. In a buffer of 1,642 bytes 16 are left, and a
        // single pack needs 4 + 18 = 22, so the count is written as 0 and the stream stays
        // consistent.
        if (packs > kCopyDescMaxPacks || 4 + uint64_t{packs} * 18 > out.Left())
            packs = 0;
        out.Bytes(packs, 4);
        out.Copy(descriptor + COPYDESC_PACKS, packs * 18);
    }
    if (catalogue && out.Left() >= 16)
        out.Copy(descriptor + COPYDESC_CATALOGUE, 16);
    // Has to come last, since it covers everything before it, including the zeroed bytes after the
    // last field.
    const uint16_t crc = Crc16Compute(bytes, size - 2);
    bytes[size - 2] = static_cast<uint8_t>(crc);
    bytes[size - 1] = static_cast<uint8_t>(crc >> 8);
    return true;
}
