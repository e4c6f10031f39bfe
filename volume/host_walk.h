// The host side of adding files: what kind of object a host path names, its
// absolute form, and a directory walk that reports each entry with its kind and
// never follows a link. A volume takes only regular files and directories;
// links, FIFOs, devices and sockets are reported as "other" so that the caller
// skips them (a link could loop or pull in files from outside the tree, a FIFO
// would block the recording).
//
// Host paths are the library's 8-bit names (UTF-8 when they begin with the
// byte-order mark). Results are errno-style numbers, as the file library's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/charset.h"

enum HostObjectKind : uint32_t {
    HOST_OBJECT_FILE = 1,        // a regular file
    HOST_OBJECT_DIRECTORY = 2,
    HOST_OBJECT_OTHER = 3,       // a link, FIFO, device, socket or anything else
};

// The separator of host paths on this target.
char HostSeparator();

// True when the name cannot stand as one component of a host path: it holds a
// separator of either target ("/" or "\"), so that joining it to a directory
// could name something else.
bool HostNameHasSeparator(const char* name);

// The find record of the object a path names (a final link is followed: the
// application named it) and that object's kind.
uint32_t HostGetPathInfo(const char* path, HostFindData* data, uint32_t* kind);

// The size and kind of the object a path names now (a final link followed).
uint32_t HostGetFileSize(const char* path, uint64_t* size, uint32_t* kind);

// The absolute form of a path into `size` bytes. A relative path is taken from
// the current directory, so that the volume can reopen it later from
// anywhere. On Linux it keeps the path's own form (a marked path stays
// marked); on Windows it is always marked, so that everything below it goes
// through the wide calls whatever form the caller used.
uint32_t HostMakeAbsolute(const char* path, char* buffer, size_t size);

// A walk over the entries of one host directory, without "." and "..". The
// names come in the form of the directory's path: UTF-8 (code page 65001)
// when it is marked, else 8-bit as the host gives them.
struct HostDirWalk {
    void* state = nullptr;
};

uint32_t HostWalkOpen(HostDirWalk* walk, const char* directory);
// 0 with the next entry, DOS_NO_MORE_FILES at the end, else the failure.
uint32_t HostWalkNext(HostDirWalk* walk, HostFindData* data, uint32_t* kind);
void HostWalkClose(HostDirWalk* walk);

// Closes the walk when it leaves scope.
class HostDirWalkScope {
public:
    explicit HostDirWalkScope(HostDirWalk* walk) : walk_(walk) {}
    ~HostDirWalkScope() { HostWalkClose(walk_); }
    HostDirWalkScope(const HostDirWalkScope&) = delete;
    HostDirWalkScope& operator=(const HostDirWalkScope&) = delete;

private:
    HostDirWalk* walk_;
};
