/*
 * Turns the compact fuzz input into the image's table and CD-EXT blocks and back; names and
 * digests are computed rather than carried, so both directions must split the bytes at the same
 * place.
 */
#include "image_toc_input.h"

#include <cstring>

#include "base/checksum.h"
#include "device/image_file.h"

namespace {

// Fills `block` behind its hashed part from the input; gives the bytes taken.
size_t Take(const uint8_t* data, size_t size, uint32_t from, std::vector<uint8_t>* block, uint32_t limit) {
    const size_t room = limit - from;
    const size_t taken = size < room ? size : room;
    if (taken != 0)
        memcpy(block->data() + from, data, taken);
    return taken;
}

}  // namespace

bool BuildImageTocBlocks(const uint8_t* data, size_t size, std::vector<uint8_t>* first, std::vector<uint8_t>* second,
                         std::vector<uint8_t>* cdExt) {
    if (size == 0)
        return false;
    const uint8_t choices = data[0];
    ++data;
    --size;
    const uint32_t tocSize = (choices & kTocInputLargeBlock) != 0 ? kImageTocLargeSize : kImageTocSize;
    // The block has the large size either way; for a small table the input stops at tocSize and
    // the rest stays zero.
    first->assign(kImageTocLargeSize, 0);
    memcpy(first->data() + TOC_NAME, kImageTocName, sizeof kImageTocName);
    const size_t taken = Take(data, size, TOC_HASHED_FROM, first, tocSize);
    data += taken;
    size -= taken;
    Md5Buffer(first->data() + TOC_HASHED_FROM, tocSize - TOC_HASHED_FROM, first->data() + TOC_MD5);
    *second = *first;
    // Spoilt only after the copy is made, so the second copy keeps the right name.
    if ((choices & kTocInputFirstSpoilt) != 0)
        (*first)[TOC_NAME] ^= 0xFF;

    cdExt->assign(kImageCdExtSize, 0);
    memcpy(cdExt->data() + CDEXT_NAME, kImageCdExtName, sizeof kImageCdExtName);
    Take(data, size, CDEXT_HASHED_FROM, cdExt, kImageCdExtSize);
    Md5Buffer(cdExt->data() + CDEXT_HASHED_FROM, kImageCdExtSize - CDEXT_HASHED_FROM, cdExt->data() + CDEXT_MD5);
    if ((choices & kTocInputTornCdExt) != 0)
        (*cdExt)[CDEXT_MD5] ^= 0xFF;
    return true;
}

// tocSize must agree with the large-block bit in choices, or the builder splits off the CD-EXT
// bytes at the wrong place.
std::vector<uint8_t> ImageTocInputOf(uint8_t choices, const uint8_t* toc, uint32_t tocSize, const uint8_t* cdExt) {
    std::vector<uint8_t> input(1, choices);
    input.insert(input.end(), toc + TOC_HASHED_FROM, toc + tocSize);
    if (cdExt != nullptr)
        input.insert(input.end(), cdExt + CDEXT_HASHED_FROM, cdExt + kImageCdExtSize);
    // The builder pads with zeros, so these can go; the choices byte stays even when 0, as an
    // empty input is refused.
    while (input.size() > 1 && input.back() == 0)
        input.pop_back();
    return input;
}
