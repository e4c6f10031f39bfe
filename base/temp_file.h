// A temporary host file of records, for tables too large to keep in memory:
// fixed-size records (the identifier stores of the file systems), read and
// written through a write-back window of up to 32 KB, or variable-size records
// addressed by their byte offset (work data, the project log). Reads are served
// from cached pages of the file (1 MB of them), which writes keep up to date.
// Short variable-record writes are held back and go to the file together
// (Flush); other writes go to the file at once.
//
//   TempFile store(128);
//   store.AssignTempDirAndPrefix(nullptr, "ISO");
//   uint32_t at;
//   store.AllocFixedRecord(&at);
//   store.WriteFixedRecord(at, 128, record);
//
// The file is created exclusively (private to the user, never through a link)
// when the directory is assigned and stays open until it is deleted, so that no
// one can put another file in its place between two uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/object_memory.h"
#include "base/owned.h"
#include "base/result.h"

struct TempReadBlock;

class TempFile : public MemObject {
public:
    static constexpr uint32_t kVariableRecords = 0xFFFFFFFFu;   // record size of variable records
    static constexpr uint32_t kNoOffset = 0xFFFFFFFFu;          // offset out of a failed allocation

    explicit TempFile(uint32_t recordSize);
    virtual ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // 1 while records are allocated; otherwise drops any earlier file and creates
    // a new empty one in the directory (null: the system's temporary directory)
    // whose name begins with the prefix (cut to 3 characters; null: "TMP").
    [[nodiscard]] ResultCode AssignTempDirAndPrefix(const char* directory, const char* prefix);
    // Frees all records; with deleteFile the file is closed and deleted and the
    // name forgotten, otherwise the file stays for the next allocation.
    [[nodiscard]] ResultCode Close(bool deleteFile);

    [[nodiscard]] ResultCode AllocFixedRecord(uint32_t* offset);
    [[nodiscard]] ResultCode ReadFixedRecord(uint32_t offset, uint32_t length, void* buffer);
    [[nodiscard]] ResultCode WriteFixedRecord(uint32_t offset, uint32_t length, const void* buffer);
    [[nodiscard]] ResultCode FreeFixedRecord(uint32_t offset);

    [[nodiscard]] ResultCode AllocVariableRecord(uint32_t* offset, uint32_t length);
    [[nodiscard]] ResultCode ReadVariableRecord(uint32_t offset, uint32_t length, void* buffer);
    [[nodiscard]] ResultCode WriteVariableRecord(uint32_t offset, uint32_t length, const void* buffer);
    [[nodiscard]] ResultCode FreeVariableRecord(uint32_t offset, uint32_t length);

    // Copies the data of all variable records into a new file (8-bit host name).
    [[nodiscard]] ResultCode CreateCopyOfFile(const char* target);

    // Positioned access to the file, used by the above.
    [[nodiscard]] ResultCode ReadAt(uint32_t offset, uint32_t length, void* buffer);
    [[nodiscard]] ResultCode WriteAt(uint32_t offset, uint32_t length, const void* buffer);
    // Writes out the variable records still held back (see WriteVariableRecord),
    // so that the file holds everything written; reading does this by itself.
    [[nodiscard]] ResultCode Flush();

    const char* Name() const { return name_; }
    uint32_t UsedSize() const { return usedSize_; }
    uint32_t CacheSize() const { return cacheSize_; }
    bool InUse() const { return inUse_; }

private:
    [[nodiscard]] ResultCode Allocate(bool fixed, uint32_t length, uint32_t* offset, const char* operation);
    [[nodiscard]] ResultCode Check(bool fixed, uint32_t offset, uint32_t length, const char* operation) const;
    [[nodiscard]] ResultCode WritePartOfRecord(uint32_t offset, uint32_t length, const void* buffer);
    void Forget();
    void ClearWindow();
    // The read cache: the block holding `start` (loaded when missing), null
    // with the result when it can't be read.
    [[nodiscard]] ResultCode CachedBlock(uint32_t start, TempReadBlock** block);
    // The one place in the cache for the page at `start`.
    TempReadBlock* PlaceOf(uint32_t start);
    // The bytes of the cached block that the file holds now.
    uint32_t ValidBytes(const TempReadBlock& block) const;
    void UpdateCachedBlocks(uint32_t offset, uint32_t length, const void* buffer);
    void DropReadCache(bool release);
    [[nodiscard]] ResultCode ReadDirect(uint32_t offset, uint32_t length, void* buffer);
    [[nodiscard]] ResultCode SeekTo(uint32_t offset);
    // Reads up to `length` bytes at `offset`: `count` of them, fewer at the end.
    [[nodiscard]] ResultCode ReadFromFile(uint32_t offset, void* buffer, uint32_t length, uint32_t* count);
    // Takes a short variable-record write into the held-back run (`held`), which
    // goes out first when the write neither continues it nor lies within it.
    [[nodiscard]] ResultCode HoldBack(uint32_t offset, uint32_t length, const void* buffer, bool* held);

    char* name_ = nullptr;
    char prefix_[4] = "TMP";
    intptr_t file_ = -1;            // the open file, -1 when none
    bool inUse_ = false;            // records are allocated (the file has been emptied for them)
    uint32_t usedSize_ = 0;
    uint32_t position_ = 0;
    bool positionKnown_ = false;
    uint32_t recordSize_;
    uint8_t* cache_ = nullptr;
    uint32_t windowStart_ = 0;
    uint32_t cacheSize_ = 0;
    uint32_t dirtyLength_ = 0;
    Owned<TempReadBlock[]> blocks_;   // kReadBlocks of them, made on the first read
    uint32_t writtenEnd_ = 0;         // the end of the furthest write since the file was emptied
    // Where the last read of the file for the cache ended: a miss that starts
    // there reads a run of blocks at once, through `run_`.
    uint32_t missEnd_ = TempFile::kNoOffset;
    Owned<uint8_t, ReleaseHeap> run_;
    // Variable records are mostly written once, one after the other: short
    // writes gather here and go to the file as one.
    Owned<uint8_t, ReleaseHeap> held_;
    uint32_t heldStart_ = 0;
    uint32_t heldLength_ = 0;
};

// One cached block of a temporary file: `valid` bytes from `start` are the
// file's, the rest of the block reads as zeros. Blocks are one system page:
// the stores are read in another order than they were written (directories
// in name order), so a miss must cost one page, never a long run of them.
struct TempReadBlock {
    static constexpr uint32_t kBytes = 4096;
    uint32_t start = 0;
    uint32_t valid = 0;
    uint32_t used = 0;   // 0: empty
    uint8_t data[kBytes];
};

// ---- system part (temp_file_posix.cpp, temp_file_win32.cpp) --------------------------
// Errno-style results, as the file library's. The name is the library's 8-bit host
// name (a directory with the UTF-8 mark gives a marked name).
//
// Creates a new file of a unique name in the directory, exclusively (an existing
// file or link of that name is never opened), readable by the user alone.
uint32_t TempFileCreateExclusive(const char* directory, const char* prefix, char* name, size_t size,
                                 intptr_t* file);
uint32_t TempFileSeek(intptr_t file, uint32_t offset);
uint32_t TempFileRead(intptr_t file, void* buffer, uint32_t size, uint32_t* count);
uint32_t TempFileWrite(intptr_t file, const void* buffer, uint32_t size, uint32_t* count);
// The file ends at the current position.
uint32_t TempFileTruncate(intptr_t file);
uint32_t TempFileClose(intptr_t file);
