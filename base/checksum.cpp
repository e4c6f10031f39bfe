/*
 * Computes a table-driven 16-bit CRC and MD5 digests. The CRC half reads shared tables that
 * Crc16BuildTable must fill first; until then they are zero and every CRC comes out 0. The MD5
 * half keeps its state in the caller's DigestContext, which goes through DigestInit, any number of
 * DigestUpdate calls and one DigestFinal. Full 64-byte blocks reach Md5Block through the context's
 * block pointer.
 */
#include "base/checksum.h"

#include <cstring>

namespace {

// [0] is the byte table; [k] gives a byte's share after k more zero bytes, so
// that eight bytes are taken in one step.
uint16_t g_crcTable[8][256];
bool g_crcTableBuilt = false;

// ---- MD5 (RFC 1321) -------------------------------------------------------------

// T[i] = floor(2^32 * |sin(i + 1)|).
constexpr uint32_t kMd5Sine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts, four per round.
constexpr uint32_t kMd5Shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// The count must lie in 1 to 31, since 0 would shift by 32, which is undefined; kMd5Shift holds 4
// to 23.
uint32_t RotateLeft(uint32_t value, uint32_t count) {
    return (value << count) | (value >> (32 - count));
}

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters.
uint32_t LoadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void StoreLe32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

void Md5Block(DigestContext* context, const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = LoadLe32(block + 4 * i);
    uint32_t a = context->state[0];
    uint32_t b = context->state[1];
    uint32_t c = context->state[2];
    uint32_t d = context->state[3];
    for (uint32_t i = 0; i < 64; ++i) {
        const uint32_t round = i / 16;
        uint32_t f;
        uint32_t k;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            k = i;
            break;
        case 1:
            // Later rounds read the same 16 words in another order: i = 16 takes word 1, i = 17
            // word 6.
            f = (b & d) | (c & ~d);
            k = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            k = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            k = (7 * i) % 16;
            break;
        }
        // Taken before the registers move, because the next line overwrites a.
        const uint32_t sum = a + f + kMd5Sine[i] + x[k];
        a = d;
        d = c;
        c = b;
        b = b + RotateLeft(sum, kMd5Shift[round][i % 4]);
    }
    // Added to the old chaining values, not stored over them, so each block's result depends on
    // all blocks before it.
    context->state[0] += a;
    context->state[1] += b;
    context->state[2] += c;
    context->state[3] += d;
}

}  // namespace

void Crc16BuildTable() {
    if (g_crcTableBuilt)
        return;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 8;
        // Bits pushed above the low 16 are dropped by the cast below. For i = 1, seven shifts
        // bring 0x0100 to 0x8000 and the eighth applies the polynomial, giving 0x1021.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000u) != 0 ? (crc << 1) ^ 0x1021u : crc << 1;
        g_crcTable[0][i] = static_cast<uint16_t>(crc);
    }
    for (uint32_t k = 1; k < 8; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            const uint16_t before = g_crcTable[k - 1][i];
            // Advances the previous entry by one zero byte. For k = 1, i = 1: 0x1021 becomes
            // 0x2100 ^ table[0][0x10] = 0x2100 ^ 0x1231 = 0x3331.
            g_crcTable[k][i] = static_cast<uint16_t>((before << 8) ^ g_crcTable[0][before >> 8]);
        }
    }
    g_crcTableBuilt = true;
}

uint16_t Crc16Compute(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    const uint16_t (*table)[256] = g_crcTable;
    uint32_t crc = 0;
    for (; length >= 8; length -= 8, bytes += 8) {
        // The running CRC overlaps only the first two bytes. It stays within 16 bits, so crc >> 8
        // below is a valid index; byte 0 uses table 7 because seven bytes follow it.
        crc ^= uint32_t{bytes[0]} << 8 | bytes[1];
        crc = table[7][crc >> 8] ^ table[6][crc & 0xFFu] ^ table[5][bytes[2]] ^ table[4][bytes[3]] ^
              table[3][bytes[4]] ^ table[2][bytes[5]] ^ table[1][bytes[6]] ^ table[0][bytes[7]];
    }
    // Takes the up to seven bytes left over; an empty input skips both loops and gives 0.
    for (; length != 0; --length, ++bytes)
        crc = ((crc << 8) & 0xFFFFu) ^ table[0][((crc >> 8) ^ *bytes) & 0xFFu];
    return static_cast<uint16_t>(crc);
}

bool Crc16Check(const void* data, size_t length, uint16_t expected) {
    return Crc16Compute(data, length) == expected;
}

void DigestInit(DigestContext* context) {
    context->bitCount = 0;
    context->bufferFree = sizeof context->buffer;
    memset(context->buffer, 0, sizeof context->buffer);
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->block = Md5Block;
}

void DigestUpdate(DigestContext* context, const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Counted before buffering, modulo 2^64.
    context->bitCount += static_cast<uint64_t>(length) * 8;
    while (length > 0) {
        // Between calls bufferFree stays in 1 to 64, since a filled buffer is hashed at once. With
        // 10 bytes held and 100 arriving, 54 complete the block and 46 remain buffered.
        const size_t used = sizeof context->buffer - context->bufferFree;
        size_t take = context->bufferFree;
        if (take > length)
            take = length;
        if (used == 0 && length >= sizeof context->buffer) {
            // Whole blocks straight from the caller's data.
            context->block(context, bytes);
            take = sizeof context->buffer;
        } else {
            memcpy(context->buffer + used, bytes, take);
            context->bufferFree -= static_cast<uint32_t>(take);
            if (context->bufferFree == 0) {
                context->block(context, context->buffer);
                context->bufferFree = sizeof context->buffer;
            }
        }
        bytes += take;
        length -= take;
    }
}

void DigestFinal(DigestContext* context, uint8_t output[16]) {
    // Saved first, because the DigestUpdate calls below add the padding to bitCount as well.
    const uint64_t bits = context->bitCount;
    // Padding: 0x80, zeros up to 56 bytes in the last block, then the bit count.
    uint8_t padding[64 + 8] = {0x80};
    const size_t used = sizeof context->buffer - context->bufferFree;
    // Leaves exactly 8 bytes for the count. With 3 bytes used, 53 of padding reach 56; with 60
    // used, 60 more reach 120, closing a second block. The longest case, 56 used, needs 64.
    const size_t padLength = used < 56 ? 56 - used : 120 - used;
    uint8_t count[8];
    for (int i = 0; i < 8; ++i)
        count[i] = static_cast<uint8_t>(bits >> (8 * i));
    DigestUpdate(context, padding, padLength);
    DigestUpdate(context, count, sizeof count);
    for (int i = 0; i < 4; ++i)
        StoreLe32(output + 4 * i, context->state[i]);
    // This also clears the block pointer, so the context needs DigestInit before it can hash
    // again.
    memset(context, 0, sizeof *context);
}

void Md5Buffer(const void* data, size_t length, uint8_t output[16]) {
    DigestContext context;
    DigestInit(&context);
    DigestUpdate(&context, data, length);
    DigestFinal(&context, output);
}
