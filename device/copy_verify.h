// The records of the copy library's track verification: the parameters of a
// verification and the call-back record through which a reader of the disc
// (the copy library, the image recorder's copy access, the ISO image) hands
// every block it read back to the verifier.
#pragma once

#include <cstddef>
#include <cstdint>

// The 460-byte verification parameters: u32 words, the track selection first.
struct CopyVerifyParams {
    uint32_t words[115];
};

// Word indexes of CopyVerifyParams (byte offset / 4).
enum : uint32_t {
    COPY_VERIFY_TRACK_WORDS = 100,   // words 1 to 99 select tracks; word 0 selects all when nonzero
    COPY_VERIFY_RAW_FORM2 = 102,     // 408: the track holds form-2 or raw 2336-byte sectors
    COPY_VERIFY_WORD_412 = 103,
    COPY_VERIFY_RAW_FLAGS = 104,     // 416: bit 0 reads 2352-byte raw sectors
    COPY_VERIFY_WORD_420 = 105,
    COPY_VERIFY_SCAN = 106,          // 424: nonzero hands every unreadable block over as such and reads on
    COPY_VERIFY_SCAN_WORD_1 = 107,   // 428, 432: the quality scan's two words
    COPY_VERIFY_SCAN_WORD_2 = 108,
    COPY_VERIFY_WORD_440 = 110,
    COPY_VERIFY_OPTIONS = 111,       // 444: the recording options' two option bytes in its low bytes
    COPY_VERIFY_WORD_448 = 112,
};

static_assert(sizeof(CopyVerifyParams) == 460, "verification parameters are 460 bytes");

struct CopyVerifyBlock;

// Called on the reading thread for every block read back. endMark: in, nonzero
// for the last block; out, nonzero asks the reader to stop. Answers 0 to go on,
// 1 when the data are wrong (the reader stops with 510), 3 for cancelled (7);
// anything else stops it with 8.
using CopyVerifyFunc = uint32_t (*)(CopyVerifyBlock* block, uint32_t* endMark);

// The call-back record (420 bytes on the 32-bit target; its length word is
// sizeof(CopyVerifyBlock)). The reader fills the block fields; the callee gets a copy.
struct CopyVerifyBlock {
    uint32_t length;
    void* context;            // 4: the caller's, passed back unchanged
    CopyVerifyFunc function;  // 8
    uint16_t track;           // 12
    uint16_t reserved14;
    uint32_t address;         // 16: first sector of the block
    void* buffer;             // 20
    uint32_t sectors;         // 24
    uint32_t bytes;           // 28
    uint32_t status;          // 32: nonzero when the block could not be read
    uint8_t reserved36[384];
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(CopyVerifyBlock) == 420, "call-back record is 420 bytes on the 32-bit target");
static_assert(offsetof(CopyVerifyBlock, address) == 16, "call-back record layout");
static_assert(offsetof(CopyVerifyBlock, status) == 32, "call-back record layout");
#endif

// Copy answers of CopyVerifyFunc.
enum : uint32_t {
    COPY_VERIFY_GO_ON = 0,
    COPY_VERIFY_WRONG_DATA = 1,
    COPY_VERIFY_CANCELLED = 3,
};

// The status of a block handed over in a scan that could not be read (class 1).
constexpr uint32_t COPY_BLOCK_UNREADABLE = 1;
