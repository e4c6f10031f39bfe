// DirListing: the state of a directory search of a volume (the object behind a
// find handle). It walks the children of one directory of the first file
// system, in the order UDF, Joliet, ISO 9660, that the directory has, and
// fills a find record in the layout of the wide find-data record for each
// entry that passes its detail level and pattern.
//
// The listing never trusts a pointer into the tree across a change of it:
// when any tree has changed since the last step, it finds its directory again
// by path and its place among the children again (an entry that left is
// stepped over, and a directory that went, or another one in its place, ends
// the listing with 504).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/list.h"
#include "base/result.h"

class IsoDirEntry;
class IsoDirectory;
class MxVolume;
class UdfDirEntry;
class UdfDirectory;
struct VolDirEntry;

constexpr size_t kDirListingPatternChars = 256;
constexpr size_t kDirListingPathChars = 1024;

// The wide find-data record: attributes, three file times, size high and low,
// two reserved words, the name and the alternate name.
#pragma pack(push, 4)
struct DirFindRecord {
    uint32_t attributes;
    uint64_t creationTime;
    uint64_t accessTime;
    uint64_t writeTime;
    uint32_t sizeHigh;
    uint32_t sizeLow;
    uint32_t reserved0;
    uint32_t reserved1;
    char16_t name[260];
    char16_t alternate[14];
};
#pragma pack(pop)

static_assert(sizeof(DirFindRecord) == 592, "the wide find-data record is 592 bytes");

// Detail levels (mxDirDetail): 0 and 1 every entry, 2 and 3 files only, 4 and 5
// directories only; odd levels ask for full information.
enum : uint32_t { DIR_DETAIL_LAST = 5 };

struct DirListing : public ListItem {
    DirListing();
    // Clears the record, the pattern, the detail level and the position.
    void Reset();
    // Starts on a directory of the volume (its path is kept to find it again).
    [[nodiscard]] ResultCode Start(MxVolume* volume, VolDirEntry* directory, const char16_t* path);
    // The next entry that passes into the record, with its source path when a
    // buffer is given; 504 at the end.
    [[nodiscard]] ResultCode Next(MxVolume* volume, char* sourcePath);

    DirFindRecord record;
    char16_t pattern[kDirListingPatternChars];
    uint32_t detail = 0;

private:
    // Finds the directory and the place again after the tree changed.
    [[nodiscard]] ResultCode Revalidate(MxVolume* volume);
    [[nodiscard]] ResultCode Fill(void* entry, char* sourcePath);
    void* FirstChild() const;
    void* NextChild(void* child) const;

    uint32_t fs_ = 0;                    // FS_UDF, FS_JOLIET or FS_ISO9660; 0 when not started
    void* directory_ = nullptr;          // UdfDirectory* or IsoDirectory*
    void* current_ = nullptr;            // the entry the next step looks at, null at the end
    uint32_t index_ = 0;                 // its place among the children
    uint32_t generation_ = 0;
    bool caseSensitive_ = false;
    char16_t path_[kDirListingPathChars];
};
