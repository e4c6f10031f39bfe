// DirListing: walking one directory of a volume's trees.
#include "volume/dir_listing.h"

#include <cstring>

#include "base/charset.h"
#include "base/cs.h"
#include "fs/iso/iso_volume.h"
#include "fs/udf/udf_volume.h"
#include "volume/mx_volume.h"
#include "volume/vol_dir_entry.h"

namespace {

// Copies at most units - 1 characters and terminates the copy even when the text is cut, so
// `units` must be at least 1. With 260, a name of 300 characters keeps its first 259.
void WideCopy(char16_t* out, const char16_t* text, size_t units) {
    size_t i = 0;
    for (; text[i] != 0 && i + 1 < units; ++i)
        out[i] = text[i];
    out[i] = 0;
}

}  // namespace

DirListing::DirListing() {
    Reset();
}

// Also takes the listing out of the list it is linked in. Since the pattern and the detail level
// are cleared here, a caller sets both after Reset and before Start.
void DirListing::Reset() {
    node.Unlink();
    memset(&record, 0, sizeof record);
    pattern[0] = 0;
    detail = 0;
    fs_ = 0;
    directory_ = nullptr;
    current_ = nullptr;
    index_ = 0;
    generation_ = 0;
    caseSensitive_ = false;
    path_[0] = 0;
}

// Joliet and ISO 9660 share the IsoDirectory type, so just UDF needs a cast of its own.
// `directory_` is untyped: it must be set and must belong to `fs_`.
void* DirListing::FirstChild() const {
    if (fs_ == FS_UDF)
        return static_cast<UdfDirectory*>(directory_)->FirstChild();
    return static_cast<IsoDirectory*>(directory_)->FirstChild();
}

void* DirListing::NextChild(void* child) const {
    if (fs_ == FS_UDF)
        return static_cast<UdfDirectory*>(directory_)->NextChild(static_cast<UdfDirEntry*>(child));
    return static_cast<IsoDirectory*>(directory_)->NextChild(static_cast<IsoDirEntry*>(child));
}

// Takes a file system only when both the directory and the volume have it in their masks and the
// directory object exists. The pattern must be in place beforehand, because it is raised to upper
// case here once, while Fill raises each name. Only the UDF branch sets `caseSensitive_`; the
// others rely on the false that Reset left.
ResultCode DirListing::Start(MxVolume* volume, VolDirEntry* directory, const char16_t* path) {
    const FsMask both = directory->GetFsMask() & volume->fsMask;
    if ((both & FS_UDF) != 0 && directory->UdfDir() != nullptr) {
        fs_ = FS_UDF;
        directory_ = directory->UdfDir();
        caseSensitive_ = directory->UdfDir()->fileSet->caseSensitive;
    } else if ((both & FS_JOLIET) != 0 && directory->JolietDir() != nullptr) {
        fs_ = FS_JOLIET;
        directory_ = directory->JolietDir();
    } else if ((both & FS_ISO9660) != 0 && directory->IsoDir() != nullptr) {
        fs_ = FS_ISO9660;
        directory_ = directory->IsoDir();
    } else {
        return kNotFound;
    }
    WideCopy(path_, path, kDirListingPathChars);
    if (!caseSensitive_)
        CsStrUpperW(pattern);
    current_ = FirstChild();
    index_ = 0;
    generation_ = VolTreeGeneration();
    return kSuccess;
}

// Looks the path up in the file system being walked, so a listing never changes over to another
// one midway. Clearing `directory_` on failure makes later calls of Next end at their first check.
ResultCode DirListing::Revalidate(MxVolume* volume) {
    VolDirEntry* directory = nullptr;
    if (volume->VolFsFindPath(nullptr, path_, fs_, &directory) != kSuccess || !directory->IsDirectory()) {
        directory_ = nullptr;
        current_ = nullptr;
        return kNotFound;
    }
    void* now = fs_ == FS_UDF ? static_cast<void*>(directory->UdfDir())
                : fs_ == FS_JOLIET ? static_cast<void*>(directory->JolietDir())
                                   : static_cast<void*>(directory->IsoDir());
    // Another directory at the path (the one walked was moved or deleted) ends
    // the listing. Only the addresses are compared: the old one may be gone.
    if (now == nullptr || now != directory_) {
        directory_ = nullptr;
        current_ = nullptr;
        return kNotFound;
    }
    directory_ = now;
    // The current entry, when it is still a child; else the one now at its place.
    void* found = nullptr;
    void* atIndex = nullptr;
    uint32_t position = 0;
    // A match by address wins over the place. If the entry at place 3 was deleted, the child now
    // at 3 is its former successor and comes next; if an earlier sibling left, the entry is found
    // at 2 and `index_` follows. A listing that had reached its end after 5 children goes on with
    // a sixth added at place 5.
    for (void* child = FirstChild(); child != nullptr; child = NextChild(child), ++position) {
        if (position == index_)
            atIndex = child;
        if (current_ != nullptr && child == current_) {
            found = child;
            index_ = position;
            break;
        }
    }
    current_ = found != nullptr ? found : atIndex;
    generation_ = VolTreeGeneration();
    return kSuccess;
}

// Answers kNotFound for an entry that the detail level or the pattern rejects, which Next takes as
// a sign to try the following one. Other errors go back to the caller.
ResultCode DirListing::Fill(void* entry, char* sourcePath) {
    memset(&record, 0, sizeof record);
    bool isDirectory;
    char16_t name[260];
    name[0] = 0;
    ResultCode named;
    if (fs_ == FS_UDF) {
        UdfDirEntry* udf = static_cast<UdfDirEntry*>(entry);
        isDirectory = udf->IsDirectory();
        named = udf->GetName(name, 260);
    } else {
        IsoDirEntry* iso = static_cast<IsoDirEntry*>(entry);
        isDirectory = iso->IsDirectory();
        named = iso->GetName(name, 260);
    }
    if (named != kSuccess)
        return named;
    // A level above 5 rejects every entry, so such a listing runs to its end without a result.
    if (detail > DIR_DETAIL_LAST || ((detail == 2 || detail == 3) && isDirectory) ||
        ((detail == 4 || detail == 5) && !isDirectory))
        return kNotFound;
    if (pattern[0] != 0) {
        // The comparison works on a copy, so the record keeps the name's own case: "Readme.txt" is
        // matched as "README.TXT" but returned unchanged.
        char16_t compared[260];
        WideCopy(compared, name, 260);
        if (!caseSensitive_)
            CsStrUpperW(compared);
        if (!MatchWildcardW(compared, pattern))
            return kNotFound;
    }
    WideCopy(record.name, name, 260);
    // Even levels get just the name and the directory bit, with times and size left at zero. A
    // source path buffer forces the full query at any level.
    if ((detail & 1u) == 0 && sourcePath == nullptr) {
        record.attributes = isDirectory ? 0x10u : 0u;
        return kSuccess;
    }
    mxObjectInfo info;
    memset(&info, 0, sizeof info);
    info.StructLength = sizeof info;
    if (sourcePath != nullptr)
        sourcePath[0] = 0;   // a directory or a file without source has none
    const ResultCode result = fs_ == FS_UDF
                                  ? VolDirEntry::GetUdfObjectInfo(static_cast<UdfDirEntry*>(entry), &info, sourcePath)
                                  : VolDirEntry::GetIsoObjectInfo(static_cast<IsoDirEntry*>(entry), &info, sourcePath);
    // The name is already in the record at this point, so it is cleared again to leave no
    // half-filled result.
    if (result != kSuccess) {
        memset(&record, 0, sizeof record);
        return result;
    }
    record.attributes = info.Attributes;
    record.creationTime = info.CreationTime;
    record.accessTime = info.LastAccessTime;
    record.writeTime = info.LastWriteTime;
    // A size of 5,000,000,000 bytes becomes high 1 and low 705,032,704.
    record.sizeHigh = static_cast<uint32_t>(info.Size >> 32);
    record.sizeLow = static_cast<uint32_t>(info.Size);
    return kSuccess;
}

ResultCode DirListing::Next(MxVolume* volume, char* sourcePath) {
    if (fs_ == 0 || directory_ == nullptr)
        return kNotFound;
    // This must come before `current_` is used, since a change of the tree may have freed the
    // entry it points to.
    if (generation_ != VolTreeGeneration()) {
        const ResultCode result = Revalidate(volume);
        if (result != kSuccess)
            return result;
    }
    while (current_ != nullptr) {
        void* entry = current_;
        // The position moves on before the entry is examined, so a call after a failed entry
        // continues with the next one. `index_` moves with it, as Revalidate depends on the two
        // agreeing.
        current_ = NextChild(entry);
        ++index_;
        const ResultCode result = Fill(entry, sourcePath);
        if (result == kSuccess)
            return kSuccess;
        if (result != kNotFound)
            return result;
    }
    memset(&record, 0, sizeof record);
    return kNotFound;
}
