#include "volume/host_walk_ahead.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/filelib.h"

namespace {

// Directories deeper than this below the root are left to the adding walk.
constexpr uint32_t kDeepest = 256;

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
    uint32_t openError = 0;
    uint32_t endError = DOS_NO_MORE_FILES;   // what the walk gives after the last entry
    uint8_t* bytes = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    size_t position = 0;                     // the adding walk's place in the bytes

    ~HostListing() { free(bytes); }

    // False when the entry would take the listing past what may be held.
    bool Append(const HostFindData& data, uint32_t kind) {
        const size_t nameLength = strnlen(data.name, sizeof data.name);
        const size_t shortLength = strnlen(data.shortName, sizeof data.shortName);
        const size_t size = Padded(sizeof(PackedEntry) + nameLength + shortLength);
        if (used + size > HostWalkAhead::kBytesAhead)
            return false;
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

bool HostWalkAhead::Walk(const char* directory, uint32_t depth) {
    if (depth > kDeepest)
        return false;
    HostListing* listing = ReadListing(directory);
    if (listing == nullptr)
        return false;
    const bool complete = listing->openError == 0 && listing->endError == DOS_NO_MORE_FILES;

    // The names of the subdirectories, copied before the listing goes to the
    // walk: the walk frees it when it is done with it. They fit in the
    // listing's own size.
    char* names = listing->used != 0 ? static_cast<char*>(malloc(listing->used)) : nullptr;
    if (listing->used != 0 && names == nullptr) {
        delete listing;
        return false;
    }
    size_t namesLength = 0;
    for (size_t offset = 0; offset < listing->used;) {
        const char* name = nullptr;
        const PackedEntry* entry = listing->EntryAt(offset, &name);
        if (entry->kind == HOST_OBJECT_DIRECTORY) {
            memcpy(names + namesLength, name, entry->nameLength);
            names[namesLength + entry->nameLength] = 0;
            namesLength += entry->nameLength + 1u;
        }
        offset += HostListing::EntrySize(entry);
    }
    if (!Publish(listing)) {
        free(names);
        return false;
    }

    // The subdirectories in the walk's order; a name the walk passes over is
    // passed over here, a path that doesn't fit ends the walk there.
    char* child = namesLength != 0 ? static_cast<char*>(malloc(kPathSize)) : nullptr;
    bool going = namesLength == 0 || child != nullptr;
    for (size_t offset = 0; going && offset < namesLength; offset += strlen(names + offset) + 1) {
        const char* name = names + offset;
        if (HostNameHasSeparator(name))
            continue;
        if (!JoinHostPath(directory, name, child, kPathSize)) {
            going = false;
            break;
        }
        going = Walk(child, depth + 1);
    }
    free(child);
    free(names);
    // After a failure of the listing the walk goes no further.
    return going && complete;
}

HostListing* HostWalkAhead::ReadListing(const char* directory) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (stop_)
            return nullptr;
    }
    auto* listing = new HostListing;
    if (listing == nullptr)
        return nullptr;
    strcpy(listing->path, directory);   // it fits: every path here was checked against kPathSize
    HostDirWalk walk;
    listing->openError = HostWalkOpen(&walk, directory);
    if (listing->openError != 0)
        return listing;
    HostDirWalkScope scope(&walk);
    HostFindData* data = static_cast<HostFindData*>(malloc(sizeof(HostFindData)));
    if (data == nullptr) {
        delete listing;
        return nullptr;
    }
    for (;;) {
        uint32_t kind = 0;
        const uint32_t error = HostWalkNext(&walk, data, &kind);
        if (error != 0) {
            listing->endError = error;
            break;
        }
        if (!listing->Append(*data, kind)) {
            // Too large to hold: the walk lists this directory itself.
            free(data);
            delete listing;
            return nullptr;
        }
    }
    free(data);
    return listing;
}

bool HostWalkAhead::Publish(HostListing* listing) {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [this, listing] {
        return stop_ || first_ == nullptr ||
               (held_ < kListingsAhead && heldBytes_ + listing->used <= kBytesAhead);
    });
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

HostListing* HostWalkAhead::Take(const char* directory) {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        // The walk wants the directories in the helper's order, passing over
        // some: what lies before the one it wants now it will never want.
        while (HostListing* listing = first_) {
            first_ = listing->next;
            if (first_ == nullptr)
                last_ = nullptr;
            --held_;
            heldBytes_ -= listing->used;
            listing->next = nullptr;
            if (strcmp(listing->path, directory) == 0) {
                lock.unlock();
                changed_.notify_all();
                return listing;
            }
            delete listing;
        }
        changed_.notify_all();
        if (ended_ || stop_)
            return nullptr;
        changed_.wait(lock);
    }
}

void HostWalkAhead::Release(HostListing* listing) {
    delete listing;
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
    listing_ = ahead != nullptr ? ahead->Take(directory) : nullptr;
    if (listing_ != nullptr)
        return HostWalkAhead::OpenError(listing_);
    const uint32_t error = HostWalkOpen(&walk_, directory);
    open_ = error == 0;
    return error;
}

uint32_t SourceDirWalk::Next(HostFindData* data, uint32_t* kind) {
    if (listing_ != nullptr)
        return HostWalkAhead::Next(listing_, data, kind);
    return HostWalkNext(&walk_, data, kind);
}
