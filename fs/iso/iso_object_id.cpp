/*
 * Turns stored identifier bytes into UTF-16 and a name hash that ignores case. SetRaw clears the
 * object, copies the bytes and calls DecodeName, which fills the decoded form and hashes it, so
 * the three stay in step.
 */
#include "fs/iso/iso_object_id.h"

#include <cstring>

#include "base/charset.h"
#include "base/checksum.h"
#include "base/cs.h"

uint32_t IsoDecodeIdentifier(const uint8_t* bytes, uint32_t length, uint32_t type, char16_t* out, size_t size) {
    if (out == nullptr || size == 0)
        return 0;
    out[0] = 0;
    if (bytes == nullptr || length == 0)
        return 0;
    if (type == ISO_FS_JOLIET) {
        size_t count = 0;
        // Two bytes make one character; an odd last byte is dropped, so 5 bytes give 2 characters.
        // The size test keeps room for the terminator.
        for (uint32_t i = 0; i + 1 < length && count + 1 < size; i += 2)
            out[count++] = static_cast<char16_t>(bytes[i] << 8 | bytes[i + 1]);
        out[count] = 0;
        return static_cast<uint32_t>(count);
    }
    return CharSetHelp::ConvertFromOem(reinterpret_cast<const char*>(bytes), static_cast<int>(length), out, size);
}

void IsoObjectId::Clear() {
    memset(raw, 0, sizeof raw);
    hash = 0;
    rawLength = 0;
    decodedLength = 0;
    memset(decoded, 0, sizeof decoded);
}

void IsoObjectId::SetRaw(const uint8_t* bytes, uint32_t length, uint32_t type) {
    Clear();
    if (length > kIsoIdMax)
        length = kIsoIdMax;
    if (length != 0)
        memcpy(raw, bytes, length);
    rawLength = static_cast<uint8_t>(length);
    DecodeName(type);
}

void IsoObjectId::DecodeName(uint32_t type) {
    const uint32_t count = IsoDecodeIdentifier(raw, rawLength, type, decoded, kIsoIdMax + 1);
    // At most kIsoIdMax characters come back, so the count fits in a byte.
    decodedLength = static_cast<uint8_t>(count);
    hash = HashName(decoded, count);
}

uint16_t IsoObjectId::HashName(const char16_t* name, size_t length) {
    if (name == nullptr)
        return Crc16Compute(nullptr, 0);
    // Protects the fixed buffers below; longer names that share their first 128 characters hash
    // alike.
    if (length > kIsoIdMax)
        length = kIsoIdMax;
    char16_t upper[kIsoIdMax + 1];
    memcpy(upper, name, length * sizeof(char16_t));
    upper[length] = 0;
    CsStrUpperW(upper);
    uint8_t bytes[2 * kIsoIdMax];
    // Split by hand so that the hash doesn't depend on the machine's byte order.
    for (size_t i = 0; i < length; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(upper[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(upper[i] >> 8);
    }
    return Crc16Compute(bytes, 2 * length);
}
