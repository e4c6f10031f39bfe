// The input form of the image table target, shared with its seed maker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum : uint8_t {
    kTocInputLargeBlock = 1,    // the table's digest covers 32,768 bytes, not 8,192
    kTocInputTornCdExt = 2,     // the CD-EXT digest is left wrong
    kTocInputFirstSpoilt = 4,   // the first copy's name is wrong: the second copy serves
};

// The two table copies and the CD-EXT block as they lie in the file, from the
// input (choices byte, table bytes from the hashed part, CD-EXT bytes from the
// hashed part); false for an empty input.
bool BuildImageTocBlocks(const uint8_t* data, size_t size, std::vector<uint8_t>* first, std::vector<uint8_t>* second,
                         std::vector<uint8_t>* cdExt);
// The input that gives these blocks (the reverse, trailing zeros dropped).
std::vector<uint8_t> ImageTocInputOf(uint8_t choices, const uint8_t* toc, uint32_t tocSize, const uint8_t* cdExt);
