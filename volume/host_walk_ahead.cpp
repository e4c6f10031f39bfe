#include "volume/host_walk_ahead.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/owned.h"
#include "platform/filelib.h"

namespace {

// Directories deeper than this below the root are left to the adding walk.
constexpr uint32_t kDeepest = 256;
// What the walk gives when the part of a listing it waits for never came (ENOMEM).
constexpr uint32_t kNoMemoryForListing = 12;

// An entry in a listing's bytes: this header, the name and the short name
// (without their NULs), padded to 8 bytes.
struct PackedEntry {
    uint64_t volumeId;
    uint64_t fileId;
    uint64_t creationTime;
    uint64_t accessTime;
    uint64_t writeTime;
    uint32_t kind;
    uint32_t attributes;
    uint32_t sizeHigh;
    uint32_t sizeLow;
    uint32_t codePage;
    uint16_t nameLength;
    uint16_t shortLength;
};

size_t Padded(size_t length) {
    return (length + 7) & ~size_t{7};
}

}  // namespace

struct HostListing : public MemObject {
    HostListing* next = nullptr;
    char path[HostWalkAhead::kPathSize] = {};
    uint32_t part = 0;                       // 0: the first part of the directory's listing
    bool more = false;                       // another part of the directory follows
    uint32_t openError = 0;
    uint32_t endError = DOS_NO_MORE_FILES;   // what the walk gives after the last entry
    uint8_t* bytes = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    size_t position = 0;                     // the adding walk's place in the bytes

    ~HostListing() { free(bytes); }

    static size_t SizeOf(const HostFindData& data) {
        return Padded(sizeof(PackedEntry) + strnlen(data.name, sizeof data.name) +
                      strnlen(data.shortName, sizeof data.shortName));
    }

    // False when there is no memory for the entry.
    bool Append(const HostFindData& data, uint32_t kind) {
        const size_t nameLength = strnlen(data.name, sizeof data.name);
        const size_t shortLength = strnlen(data.shortName, sizeof data.shortName);
        const size_t size = Padded(sizeof(PackedEntry) + nameLength + shortLength);
        if (used + size > capacity) {
            size_t grown = capacity != 0 ? capacity * 2 : 4096;
            while (grown < used + size)
                grown *= 2;
            auto* larger = static_cast<uint8_t*>(realloc(bytes, grown));
            if (larger == nullptr)
                return false;
            bytes = larger;
            capacity = grown;
        }
        PackedEntry header;
        header.volumeId = data.volumeId;
        header.fileId = data.fileId;
        header.creationTime = data.creationTime;
        header.accessTime = data.accessTime;
        header.writeTime = data.writeTime;
        header.kind = kind;
        header.attributes = data.attributes;
        header.sizeHigh = data.sizeHigh;
        header.sizeLow = data.sizeLow;
        header.codePage = data.codePage;
        header.nameLength = static_cast<uint16_t>(nameLength);
        header.shortLength = static_cast<uint16_t>(shortLength);
        uint8_t* place = bytes + used;
        memcpy(place, &header, sizeof header);
        memcpy(place + sizeof header, data.name, nameLength);
        memcpy(place + sizeof header + nameLength, data.shortName, shortLength);
        used += size;
        return true;
    }

    // The entry at `offset`; its name stays in the bytes.
    const PackedEntry* EntryAt(size_t offset, const char** name) const {
        const PackedEntry* entry = reinterpret_cast<const PackedEntry*>(bytes + offset);
        *name = reinterpret_cast<const char*>(bytes + offset + sizeof(PackedEntry));
        return entry;
    }
    static size_t EntrySize(const PackedEntry* entry) {
        return Padded(sizeof(PackedEntry) + entry->nameLength + entry->shortLength);
    }
};

bool JoinHostPath(const char* directory, const char* name, char* buffer, size_t size) {
    const size_t length = strlen(directory);
    const bool endsInSeparator = length > 0 && directory[length - 1] == HostSeparator();
    const int written = snprintf(buffer, size, "%s%s%s", directory,
                                 endsInSeparator ? "" : (HostSeparator() == '/' ? "/" : "\\"), name);
    return written >= 0 && static_cast<size_t>(written) < size;
}

// ---- HostWalkAhead ------------------------------------------------------------------------

HostWalkAhead::~HostWalkAhead() {
    if (started_) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        uint32_t exitCode = 0;
        CsThreadWait(&thread_, nullptr, CS_INFINITE, &exitCode);
    }
    while (HostListing* listing = first_) {
        first_ = listing->next;
        delete listing;
    }
}

bool HostWalkAhead::Start(const char* root) {
    if (started_ || root == nullptr || strlen(root) >= sizeof root_)
        return false;
    strcpy(root_, root);
    started_ = CsThreadCreate(&thread_, false, HelperMain, this) == CS_OK;
    return started_;
}

uint32_t HostWalkAhead::HelperMain(void* argument) {
    auto* self = static_cast<HostWalkAhead*>(argument);
    self->Walk(self->root_, 0);
    {
        std::lock_guard<std::mutex> hold(self->lock_);
        self->ended_ = true;
    }
    self->changed_.notify_all();
    return 0;
}

namespace {

// The names of a directory's subdirectories, each with its NUL, gathered while
// its listing goes to the walk part by part.
struct SubdirectoryNames {
    char* bytes = nullptr;
    size_t length = 0;
    size_t capacity = 0;

    ~SubdirectoryNames() { free(bytes); }

    bool Add(const char* name) {
        const size_t size = strlen(name) + 1;
        if (length + size > capacity) {
            size_t grown = capacity != 0 ? capacity * 2 : 1024;
            while (grown < length + size)
                grown *= 2;
            auto* larger = static_cast<char*>(realloc(bytes, grown));
            if (larger == nullptr)
                return false;
            bytes = larger;
            capacity = grown;
        }
        memcpy(bytes + length, name, size);
        length += size;
        return true;
    }
};

}  // namespace

HostWalkAhead::HostWalkAhead(size_t bytesAhead)
    : bytesAhead_(bytesAhead), partBytes_(bytesAhead / kListingsAhead) {}

HostListing* HostWalkAhead::NewListing(const char* directory, uint32_t part) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (stop_)
            return nullptr;
    }
    auto* listing = new HostListing;
    if (listing == nullptr)
        return nullptr;
    strcpy(listing->path, directory);   // it fits: every path here was checked against kPathSize
    listing->part = part;
    return listing;
}

bool HostWalkAhead::Walk(const char* directory, uint32_t depth) {
    if (depth > kDeepest)
        return false;
    HostListing* listing = NewListing(directory, 0);
    if (listing == nullptr)
        return false;
    HostDirWalk walk;
    listing->openError = HostWalkOpen(&walk, directory);
    if (listing->openError != 0) {
        (void)Publish(listing);
        return false;   // after a failure of the listing the walk goes no further
    }
    HostDirWalkScope scope(&walk);
    Owned<HostFindData, ReleaseHeap> data(static_cast<HostFindData*>(AllocMem(sizeof(HostFindData))));
    if (!data) {
        delete listing;
        return false;
    }
    // The names of the subdirectories, kept beside the listing: the walk frees
    // each part when it is done with it.
    SubdirectoryNames names;
    uint32_t part = 0;
    for (;;) {
        uint32_t kind = 0;
        const uint32_t error = HostWalkNext(&walk, data.get(), &kind);
        if (error != 0) {
            listing->endError = error;
            break;
        }
        if (listing->used != 0 && listing->used + HostListing::SizeOf(*data) > partBytes_) {
            // This part is full: the walk takes it while the next is read.
            listing->more = true;
            if (!Publish(listing))
                return false;
            listing = NewListing(directory, ++part);
            if (listing == nullptr)
                return false;   // the walk finds no part behind the last and fails there
        }
        if (!listing->Append(*data, kind) || (kind == HOST_OBJECT_DIRECTORY && !names.Add(data->name))) {
            // Without memory for the first part the walk lists this directory
            // itself; later parts end the walk's listing where they stop.
            delete listing;
            return false;
        }
    }
    const bool complete = listing->endError == DOS_NO_MORE_FILES;
    if (!Publish(listing))
        return false;

    // The subdirectories in the walk's order; a name the walk passes over is
    // passed over here, a path that doesn't fit ends the walk there.
    char* child = names.length != 0 ? static_cast<char*>(malloc(kPathSize)) : nullptr;
    bool going = names.length == 0 || child != nullptr;
    for (size_t offset = 0; going && offset < names.length; offset += strlen(names.bytes + offset) + 1) {
        const char* name = names.bytes + offset;
        if (HostNameHasSeparator(name))
            continue;
        if (!JoinHostPath(directory, name, child, kPathSize)) {
            going = false;
            break;
        }
        going = Walk(child, depth + 1);
    }
    free(child);
    // After a failure of the listing the walk goes no further.
    return going && complete;
}

bool HostWalkAhead::MayPublish(size_t bytes) const {
    return stop_ || first_ == nullptr || waitingForMore_ ||
           (held_ < kListingsAhead && heldBytes_ + bytes <= bytesAhead_);
}

bool HostWalkAhead::Publish(HostListing* listing) {
    std::unique_lock<std::mutex> lock(lock_);
    if (!MayPublish(listing->used)) {
        publishing_ = true;
        publishingBytes_ = listing->used;
        changed_.notify_all();   // a walk waiting for a listing behind this one lists it itself
        changed_.wait(lock, [this, listing] { return MayPublish(listing->used); });
        publishing_ = false;
    }
    if (stop_) {
        delete listing;
        return false;
    }
    if (last_ != nullptr)
        last_->next = listing;
    else
        first_ = listing;
    last_ = listing;
    ++held_;
    heldBytes_ += listing->used;
    lock.unlock();
    changed_.notify_all();
    return true;
}

namespace {

// True when the listing is a later part of a directory that `directory` lies
// in: the walk comes back to it when it is done with `directory`.
bool ContinuesAnOuterDirectory(const HostListing* listing, const char* directory) {
    if (listing->part == 0)
        return false;
    const size_t length = strlen(listing->path);
    return length != 0 && strncmp(directory, listing->path, length) == 0 &&
           (listing->path[length - 1] == HostSeparator() || directory[length] == HostSeparator());
}

}  // namespace

void HostWalkAhead::Unlink(HostListing* listing, HostListing* before) {
    if (before != nullptr)
        before->next = listing->next;
    else
        first_ = listing->next;
    if (last_ == listing)
        last_ = before;
    --held_;
    heldBytes_ -= listing->used;
    listing->next = nullptr;
}

HostListing* HostWalkAhead::Take(const char* directory) {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        // The walk wants the directories in the helper's order, passing over
        // some: what lies before the one it wants now it will never want, but
        // the later parts of the directories it is inside of.
        HostListing* before = nullptr;
        for (HostListing* listing = first_; listing != nullptr;) {
            HostListing* next = listing->next;
            if (listing->part == 0 && strcmp(listing->path, directory) == 0) {
                Unlink(listing, before);
                lock.unlock();
                changed_.notify_all();
                return listing;
            }
            if (ContinuesAnOuterDirectory(listing, directory)) {
                before = listing;
            } else {
                Unlink(listing, before);
                delete listing;
            }
            listing = next;
        }
        changed_.notify_all();
        // The helper can't reach the directory while the parts the walk comes
        // back to fill what may be held: the walk lists it itself.
        if (ended_ || stop_ || (publishing_ && !MayPublish(publishingBytes_)))
            return nullptr;
        changed_.wait(lock);
    }
}

void HostWalkAhead::Release(HostListing* listing) {
    delete listing;
}

bool HostWalkAhead::HasMore(const HostListing* listing) {
    return listing->more;
}

HostListing* HostWalkAhead::TakeMore(HostListing* listing) {
    const uint32_t part = listing->part + 1;
    char path[kPathSize];
    strcpy(path, listing->path);
    delete listing;
    std::unique_lock<std::mutex> lock(lock_);
    // The helper's next listing is this part: it may go beyond what is held
    // ahead, the walk takes it at once.
    waitingForMore_ = true;
    changed_.notify_all();
    HostListing* found = nullptr;
    while (found == nullptr) {
        HostListing* before = nullptr;
        for (HostListing* candidate = first_; candidate != nullptr; candidate = candidate->next) {
            if (candidate->part == part && strcmp(candidate->path, path) == 0) {
                Unlink(candidate, before);
                found = candidate;
                break;
            }
            before = candidate;
        }
        if (found != nullptr || ended_ || stop_)
            break;
        changed_.wait(lock);
    }
    waitingForMore_ = false;
    lock.unlock();
    changed_.notify_all();
    return found;
}

uint32_t HostWalkAhead::OpenError(const HostListing* listing) {
    return listing->openError;
}

uint32_t HostWalkAhead::Next(HostListing* listing, HostFindData* data, uint32_t* kind) {
    if (listing->position >= listing->used)
        return listing->endError;
    const char* name = nullptr;
    const PackedEntry* entry = listing->EntryAt(listing->position, &name);
    memset(data, 0, sizeof *data);
    data->attributes = entry->attributes;
    data->volumeId = entry->volumeId;
    data->fileId = entry->fileId;
    data->creationTime = entry->creationTime;
    data->accessTime = entry->accessTime;
    data->writeTime = entry->writeTime;
    data->sizeHigh = entry->sizeHigh;
    data->sizeLow = entry->sizeLow;
    data->codePage = entry->codePage;
    memcpy(data->name, name, entry->nameLength);
    memcpy(data->shortName, name + entry->nameLength, entry->shortLength);
    *kind = entry->kind;
    listing->position += HostListing::EntrySize(entry);
    return 0;
}

// ---- SourceDirWalk ------------------------------------------------------------------------

SourceDirWalk::~SourceDirWalk() {
    if (listing_ != nullptr)
        HostWalkAhead::Release(listing_);
    if (open_)
        HostWalkClose(&walk_);
}

uint32_t SourceDirWalk::Open(HostWalkAhead* ahead, const char* directory) {
    ahead_ = ahead;
    listing_ = ahead != nullptr ? ahead->Take(directory) : nullptr;
    if (listing_ != nullptr)
        return HostWalkAhead::OpenError(listing_);
    const uint32_t error = HostWalkOpen(&walk_, directory);
    open_ = error == 0;
    return error;
}

uint32_t SourceDirWalk::Next(HostFindData* data, uint32_t* kind) {
    if (listing_ != nullptr) {
        const uint32_t error = HostWalkAhead::Next(listing_, data, kind);
        if (error == 0 || !HostWalkAhead::HasMore(listing_))
            return error;
        listing_ = ahead_->TakeMore(listing_);
        if (listing_ == nullptr)
            return kNoMemoryForListing;   // the helper could not read on
        return HostWalkAhead::Next(listing_, data, kind);
    }
    return HostWalkNext(&walk_, data, kind);
}
