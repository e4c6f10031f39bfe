// The library's two checksums: the CRC-16 of the UDF descriptor tags (polynomial
// 0x1021, MSB first, initial value 0, no inversion: CRC-16/XMODEM), also used for
// name hashes and record checks, and MD5 (RFC 1321) for the image recorder's
// description blocks.
#pragma once

#include <cstddef>
#include <cstdint>

// Builds the 256-entry table once at start-up; later calls do nothing.
void Crc16BuildTable();
uint16_t Crc16Compute(const void* data, size_t length);
bool Crc16Check(const void* data, size_t length, uint16_t expected);

struct DigestContext;
using DigestBlockRoutine = void (*)(DigestContext* context, const uint8_t* block);

struct DigestContext {
    uint64_t bitCount;          // bits hashed so far
    uint32_t bufferFree;        // bytes still free in the block buffer
    uint8_t buffer[64];
    uint32_t state[4];          // the chaining values
    DigestBlockRoutine block;
};

void DigestInit(DigestContext* context);
void DigestUpdate(DigestContext* context, const void* data, size_t length);
// Writes the 16-byte digest and wipes the context.
void DigestFinal(DigestContext* context, uint8_t output[16]);
void Md5Buffer(const void* data, size_t length, uint8_t output[16]);
