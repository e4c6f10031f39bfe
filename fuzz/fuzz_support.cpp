#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/api_frame.h"
#include "base/library.h"
#include "platform/msglib.h"

namespace {

int Drop(const mxMessage*) {
    return 1;
}

}  // namespace

void FuzzQuietThread() {
    MsgRegisterThreadCbFunc(Drop, "fuzz");
}

void FuzzStartLibrary() {
    static bool started = false;
    if (started)
        return;
    // A mutex name of the process's own: fuzzing never waits on a library user.
    const std::string name = "QNAPI.OPEN.fuzz." + std::to_string(getpid());
    FrameSetApiMutexNameForTesting(name.c_str());
    if (!LibStartup()) {
        fprintf(stderr, "library start-up failed\n");
        abort();
    }
    FuzzQuietThread();
    started = true;
}

namespace {

std::string g_scratch;

// The folder holds only the targets' own flat files.
void RemoveScratch() {
    if (DIR* dir = opendir(g_scratch.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                unlinkat(dirfd(dir), entry->d_name, 0);
        }
        closedir(dir);
    }
    rmdir(g_scratch.c_str());
}

}  // namespace

// Files are rewritten at every run: a folder in memory (when there is one)
// keeps the runs a hundred times faster than one on disk. scripts/fuzz.sh
// gives one in QN_FUZZ_SCRATCH and removes it, also after a crash.
const std::string& FuzzScratchFolder() {
    static std::string given;
    if (!given.empty())
        return given;
    if (!g_scratch.empty())
        return g_scratch;
    const char* folder = getenv("QN_FUZZ_SCRATCH");
    if (folder != nullptr && folder[0] == '/') {
        given = folder;
        return given;
    }
    const char* bases[] = {getenv("XDG_RUNTIME_DIR"), "/dev/shm", getenv("TMPDIR"), "/tmp"};
    for (const char* base : bases) {
        if (base == nullptr || base[0] != '/' || access(base, W_OK) != 0)
            continue;
        std::string pattern = std::string(base) + "/qnfuzz-XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr) {
            g_scratch = pattern;
            atexit(RemoveScratch);
            break;
        }
    }
    if (g_scratch.empty()) {
        fprintf(stderr, "no scratch folder\n");
        abort();
    }
    return g_scratch;
}

std::string FuzzScratchPath(const char* name) {
    return FuzzScratchFolder() + "/" + name;
}

bool FuzzWriteFile(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool ok = true;
    while (size != 0) {
        const ssize_t put = write(fd, data, size);
        if (put <= 0) {
            ok = false;
            break;
        }
        data += put;
        size -= static_cast<size_t>(put);
    }
    return close(fd) == 0 && ok;
}
