// Reading host directories ahead of the tree walk that adds them.
//
// Adding a folder walks its tree depth first: each directory is listed, each
// entry examined (its kind, size and times), and every subdirectory is walked
// the moment it turns up. The listing and the examining are system work that
// holds up the making of the volume's records. A helper thread walks the same
// tree in the same order a few directories ahead, and the adding walk takes
// each directory's entries from it as they were read.
//
// Nothing here reports: a failure to list a directory, or to examine one of its
// entries, is kept in its place in the listing and reported by the adding walk
// when it gets there, as if it had met it itself. Where the adding walk turns
// elsewhere than the helper went (it passes over a subtree), the helper stops
// and the walk lists the rest itself. A directory too large to hold at once is
// handed over in parts, each taken as the walk reaches it, so that a folder of
// any size is read ahead within the same bytes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/cs.h"
#include "base/object_memory.h"
#include "volume/host_walk.h"

// Joins a directory's host path and one entry's name into `buffer` (`size`
// bytes) with the host separator; false when it doesn't fit.
bool JoinHostPath(const char* directory, const char* name, char* buffer, size_t size);

// The entries of one directory as the helper read them.
struct HostListing;

class HostWalkAhead : public MemObject {
public:
    static constexpr uint32_t kListingsAhead = 16;          // directories read ahead at most
    static constexpr size_t kBytesAhead = 4u << 20;         // bytes of listings held ahead at most
    static constexpr size_t kPathSize = 1024;               // host paths with their NUL

    // `bytesAhead`: the bytes of listings held ahead at most (tests make it small).
    explicit HostWalkAhead(size_t bytesAhead = kBytesAhead);
    // Stops the helper and frees every listing.
    ~HostWalkAhead();
    HostWalkAhead(const HostWalkAhead&) = delete;
    HostWalkAhead& operator=(const HostWalkAhead&) = delete;

    // Starts the helper on the tree below `root`; false (nothing started) when
    // the path doesn't fit or no thread can start.
    bool Start(const char* root);
    // The listing of `directory` when the helper read it, waiting while it is
    // being read; null when the walk must list the directory itself (and from
    // then on every directory). Listings the walk passed over are dropped.
    HostListing* Take(const char* directory);
    // The walk is done with a listing that Take handed out.
    static void Release(HostListing* listing);
    // True when another part of the listing's directory follows it.
    static bool HasMore(const HostListing* listing);
    // The part that follows `listing` (which is released), waiting while it is
    // being read; null when the helper ended without it.
    HostListing* TakeMore(HostListing* listing);

    // A listing's open failure (0 when the directory was opened).
    static uint32_t OpenError(const HostListing* listing);
    // The listing's entry at `*position` into `data` and `kind`, stepping on: 0,
    // or what the host walk gave there (DOS_NO_MORE_FILES at the end).
    static uint32_t Next(HostListing* listing, HostFindData* data, uint32_t* kind);

private:
    static uint32_t HelperMain(void* argument);
    // Reads `directory` (`depth` levels below the root) and, depth first, the
    // subdirectories the adding walk will enter; false once the helper must stop.
    bool Walk(const char* directory, uint32_t depth);
    // A new, empty part of the listing of `directory`; null when the helper must stop.
    HostListing* NewListing(const char* directory, uint32_t part);
    // Hands a listing to the walk, waiting while enough is held ahead; false
    // when the helper must stop.
    bool Publish(HostListing* listing);
    // Under the lock: a listing of `bytes` may join those held ahead.
    bool MayPublish(size_t bytes) const;
    // Under the lock: takes the listing (behind `before`, null: the first) out of the held ones.
    void Unlink(HostListing* listing, HostListing* before);

    const size_t bytesAhead_;
    const size_t partBytes_;               // the bytes of one part of a listing
    CsThread thread_{};
    bool started_ = false;
    char root_[kPathSize] = {};

    std::mutex lock_;
    std::condition_variable changed_;
    HostListing* first_ = nullptr;         // listings ready, in the walk's order
    HostListing* last_ = nullptr;
    uint32_t held_ = 0;
    size_t heldBytes_ = 0;
    bool stop_ = false;                    // the walk asks the helper to stop
    bool waitingForMore_ = false;          // the walk waits for the next part of its directory
    bool publishing_ = false;              // the helper waits to publish a listing of publishingBytes_
    size_t publishingBytes_ = 0;
    bool ended_ = false;                   // the helper has nothing more to give
};

// One directory's walk: from the listing read ahead when there is one, else
// straight from the host.
class SourceDirWalk {
public:
    SourceDirWalk() = default;
    ~SourceDirWalk();
    SourceDirWalk(const SourceDirWalk&) = delete;
    SourceDirWalk& operator=(const SourceDirWalk&) = delete;

    // As HostWalkOpen; `ahead` may be null.
    uint32_t Open(HostWalkAhead* ahead, const char* directory);
    // As HostWalkNext.
    uint32_t Next(HostFindData* data, uint32_t* kind);
    // True when the entries come from a listing read ahead.
    bool ReadAhead() const { return listing_ != nullptr; }

private:
    HostWalkAhead* ahead_ = nullptr;
    HostListing* listing_ = nullptr;
    HostDirWalk walk_;
    bool open_ = false;
};
