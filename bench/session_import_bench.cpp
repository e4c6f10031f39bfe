// Taking a recorded session of many files into a session volume must cost
// time in proportion to the number of files: 25,000, 50,000 and 100,000
// files in folders of 50, recorded with ISO 9660 and Joliet trees that share
// every file's data, as session 1 on an image recorder DVD-R. Each run
// reports the microseconds per file of mounting the disc and importing it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api/image_exports.h"
#include "base/api_frame.h"
#include "base/library.h"
#include "device/session_params.h"
#include "device/virt_dev.h"
#include "qnapi32.h"

namespace {

constexpr uint32_t kBlock = 2048;
// File counts must be multiples of this: MakeImage divides by it and drops a remainder, while the
// reported counter uses the full count.
constexpr uint32_t kFilesPerFolder = 50;

// The process id in the mutex name keeps concurrent runs apart; the name is set before LibStartup
// is called.
struct Library {
    Library() {
        FrameSetApiMutexNameForTesting(("QNAPI.OPEN.bench." + std::to_string(getpid())).c_str());
        started = LibStartup();
    }
    bool started;
};

// Writes the value little-endian and then big-endian, 8 bytes in all: 2048 becomes 00 08 00 00 00
// 00 08 00.
void Put32Both(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
        p[7 - i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void Put16Both(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

struct Rec {
    std::string id;
    uint32_t extent;
    uint32_t size;
    uint8_t flags;
};

// 33 fixed bytes plus the identifier, rounded up to an even length: a 1-byte identifier gives 34,
// "D00000" gives 40. The result must stay below 256 because PutRecord stores it in one byte; the
// longest identifier here, 40 bytes of Joliet name, gives 74.
uint32_t RecordLength(const Rec& rec) {
    return static_cast<uint32_t>((33 + rec.id.size() + 1) & ~size_t{1});
}

// Writes just the fields that are set, so the target must already be zero; MakeImage allocates the
// image zero-filled.
void PutRecord(uint8_t* at, const Rec& rec) {
    const uint32_t length = RecordLength(rec);
    at[0] = static_cast<uint8_t>(length);
    Put32Both(at + 2, rec.extent);
    Put32Both(at + 10, rec.size);
    // Years count from 1900, so this is 2 January 2024, 03:04:05, with no offset from GMT.
    const uint8_t date[7] = {124, 1, 2, 3, 4, 5, 0};
    memcpy(at + 18, date, 7);
    at[25] = rec.flags;
    Put16Both(at + 28, 1);
    at[32] = static_cast<uint8_t>(rec.id.size());
    memcpy(at + 33, rec.id.data(), rec.id.size());
}

// The blocks a directory of these records takes (no record crosses a block).
uint32_t DirectoryBlocks(const std::vector<Rec>& records) {
    uint32_t blocks = 1;
    // The first block starts with the directory's own record and its parent's, 34 bytes each.
    uint32_t used = 68;
    for (const Rec& rec : records) {
        // For an ISO folder of 50 records of 42 bytes, 47 fit after the first 68 bytes (68 + 47 *
        // 42 = 2042) and 3 go to a second block. Just identifier lengths count, so this can run
        // before the extents are known.
        if (used + RecordLength(rec) > kBlock) {
            ++blocks;
            used = 0;
        }
        used += RecordLength(rec);
    }
    return blocks;
}

void PutDirectory(std::vector<uint8_t>* image, uint32_t extent, uint32_t blocks, uint32_t parent,
                  uint32_t parentBlocks, const std::vector<Rec>& records) {
    uint8_t* at = image->data() + size_t{extent} * kBlock;
    // The one-byte identifiers 0 and 1 stand for the directory itself and its parent. The
    // count-and-character constructor is needed because a "\0" literal would give an empty string.
    PutRecord(at, Rec{std::string(1, '\0'), extent, blocks * kBlock, 2});
    PutRecord(at + 34, Rec{std::string(1, '\1'), parent, parentBlocks * kBlock, 2});
    uint32_t block = 0;
    uint32_t used = 68;
    for (const Rec& rec : records) {
        // This must break blocks exactly as DirectoryBlocks does, or records would run past the
        // extent reserved for the directory. The unused tail of a block stays zero, which ends the
        // records of that block.
        if (used + RecordLength(rec) > kBlock) {
            ++block;
            used = 0;
        }
        PutRecord(image->data() + size_t{extent + block} * kBlock + used, rec);
        used += RecordLength(rec);
    }
}

// Big-endian two-byte characters, as Joliet stores them: "D" becomes 00 44. The zero high byte is
// right for ASCII input alone.
std::string Ucs2(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back('\0');
        out.push_back(c);
    }
    return out;
}

// ISO 9660 and Joliet trees of `files` one-sector files in folders of 50.
std::vector<uint8_t> MakeImage(uint32_t files) {
    const uint32_t folders = files / kFilesPerFolder;
    std::vector<std::vector<Rec>> iso(folders), joliet(folders);
    std::vector<Rec> isoRoot, jolietRoot;
    for (uint32_t d = 0; d < folders; ++d) {
        char name[16];
        snprintf(name, sizeof name, "D%05u", d);
        // Extent and size are placeholders until the directories have been sized and placed below.
        isoRoot.push_back(Rec{name, 0, 0, 2});
        jolietRoot.push_back(Rec{Ucs2(std::string("folder ") + name), 0, 0, 2});
        for (uint32_t f = 0; f < kFilesPerFolder; ++f) {
            char file[32];
            snprintf(file, sizeof file, "F%02u.TXT;1", f);
            iso[d].push_back(Rec{file, 0, 5, 0});
            snprintf(file, sizeof file, "file number %02u.txt;1", f);
            joliet[d].push_back(Rec{Ucs2(file), 0, 5, 0});
        }
    }
    // Blocks 16 to 18 hold the volume descriptors, so the trees start after them. For 25,000 files
    // the ISO root takes blocks 20 to 29, the Joliet root 30 to 44, the 500 folders four blocks
    // each from 45, and the file data starts at 2045.
    uint32_t next = 20;
    const uint32_t isoRootBlocks = DirectoryBlocks(isoRoot);
    const uint32_t isoRootAt = next;
    next += isoRootBlocks;
    const uint32_t jolietRootBlocks = DirectoryBlocks(jolietRoot);
    const uint32_t jolietRootAt = next;
    next += jolietRootBlocks;
    std::vector<uint32_t> isoAt(folders), jolietAt(folders), isoBlocks(folders), jolietBlocks(folders);
    for (uint32_t d = 0; d < folders; ++d) {
        isoBlocks[d] = DirectoryBlocks(iso[d]);
        isoAt[d] = next;
        next += isoBlocks[d];
        jolietBlocks[d] = DirectoryBlocks(joliet[d]);
        jolietAt[d] = next;
        next += jolietBlocks[d];
        isoRoot[d].extent = isoAt[d];
        isoRoot[d].size = isoBlocks[d] * kBlock;
        jolietRoot[d].extent = jolietAt[d];
        jolietRoot[d].size = jolietBlocks[d] * kBlock;
    }
    for (uint32_t d = 0; d < folders; ++d) {
        for (uint32_t f = 0; f < kFilesPerFolder; ++f) {
            // Both trees point at the same block, and `next` advances once per file; this is what
            // makes them share the data.
            iso[d][f].extent = next;
            joliet[d][f].extent = next;
            ++next;
        }
    }
    std::vector<uint8_t> image(size_t{next} * kBlock, 0);
    for (uint32_t type : {1u, 2u}) {
        uint8_t* d = image.data() + size_t{15 + type} * kBlock;
        d[0] = static_cast<uint8_t>(type);
        memcpy(d + 1, "CD001", 5);
        d[6] = 1;
        memcpy(d + 40, "IMPORT", 6);
        // `next` has passed the last file by now, so it is the volume's size in blocks.
        Put32Both(d + 80, next);
        // The escape sequence goes into the second descriptor alone and marks its tree as Joliet.
        if (type == 2)
            memcpy(d + 88, "\x25\x2F\x45", 3);
        Put16Both(d + 120, 1);
        Put16Both(d + 124, 1);
        Put16Both(d + 128, kBlock);
        const bool primary = type == 1;
        PutRecord(d + 156, Rec{std::string(1, '\0'), primary ? isoRootAt : jolietRootAt,
                               (primary ? isoRootBlocks : jolietRootBlocks) * kBlock, 2});
        d[881] = 1;
    }
    uint8_t* terminator = image.data() + size_t{18} * kBlock;
    terminator[0] = 255;
    memcpy(terminator + 1, "CD001", 5);
    terminator[6] = 1;
    // A root directory is its own parent.
    PutDirectory(&image, isoRootAt, isoRootBlocks, isoRootAt, isoRootBlocks, isoRoot);
    PutDirectory(&image, jolietRootAt, jolietRootBlocks, jolietRootAt, jolietRootBlocks, jolietRoot);
    for (uint32_t d = 0; d < folders; ++d) {
        PutDirectory(&image, isoAt[d], isoBlocks[d], isoRootAt, isoRootBlocks, iso[d]);
        PutDirectory(&image, jolietAt[d], jolietBlocks[d], jolietRootAt, jolietRootBlocks, joliet[d]);
    }
    return image;
}

// The image as session 1 (closed) of a new image recorder DVD-R.
bool Record(const std::string& path, const std::vector<uint8_t>& data) {
    DriveDescriptor entry;
    FillImageRecorderEntry(&entry);
    VirtDev dev(nullptr, path.c_str(), &entry);
    DevStatus status = 0;
    dev.MakeFile(nullptr, 11, 0xFFFFFFFFu, 0xFFFFFFFFu, &status);
    if (status != 0 || !dev.Open(nullptr, &status) || !dev.LockForRecording(nullptr, &status))
        return false;
    SessionBlock* block = new SessionBlock;
    bool ok = dev.WrGetSession(nullptr, block, &status);
    // Kept from the block the device filled in, because FinaliseSession needs it after the
    // writing.
    const uint8_t format = block->format;
    block->discAtOnce = 0;
    block->closing = SESSION_LEAVE_OPEN;
    block->trackCount = 1;
    memset(&block->tracks[0], 0, sizeof block->tracks[0]);
    // The track length is in blocks and must match the data written below, so `data` has to be a
    // whole number of blocks.
    block->tracks[0].length = static_cast<uint32_t>(data.size() / kBlock);
    block->tracks[0].modeWord = 34 | TRACK_COPY_PROHIBITED;
    ok = ok && dev.WrSetSession(nullptr, block, &status);
    // Writes 64 blocks (131,072 bytes) at a time and the remainder last: 27,045 blocks make 422
    // full writes and one of 37 blocks. A short write ends the loop with `ok` false.
    for (size_t at = 0; ok && at < data.size(); at += 64 * kBlock) {
        const uint32_t count = static_cast<uint32_t>(data.size() - at < 64 * kBlock ? data.size() - at : 64 * kBlock);
        ok = dev.WrData(nullptr, data.data() + at, count, &status) == count;
    }
    // The session is written, ended, finalised and unlocked in that order; the first failure skips
    // the steps after it.
    ok = ok && dev.WrEnd(nullptr, &status) && dev.FinaliseSession(nullptr, format, 1, nullptr, &status) &&
         dev.UnlockFromRecording(nullptr, &status);
    delete block;
    return ok;
}

// The discs made, removed at exit.
struct Discs {
    ~Discs() {
        for (const auto& disc : paths)
            remove(disc.second.c_str());
    }
    std::map<uint32_t, std::string> paths;
};

const std::string& Disc(uint32_t files) {
    // Static, so each image is made once per file count and removed when the process exits
    // normally. The returned reference stays valid as other counts are added, because std::map
    // does not move its elements.
    static Discs discs;
    std::string& path = discs.paths[files];
    if (path.empty()) {
        path = "/tmp/qn-import-bench-" + std::to_string(getpid()) + "-" + std::to_string(files) + ".img";
        remove(path.c_str());
        // An empty path tells the caller that recording failed, and lets a later call try again.
        if (!Record(path, MakeImage(files)))
            path = "";
    }
    return path;
}

void BM_ImportSession(benchmark::State& state) {
    static Library library;
    const uint32_t files = static_cast<uint32_t>(state.range(0));
    // Building the image happens before the timed loop, after the library has been started by the
    // static above.
    const std::string& disc = Disc(files);
    if (!library.started || disc.empty()) {
        state.SkipWithError("no disc");
        return;
    }
    for (auto _ : state) {
        mxVolOptions options;
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = MXVOL_SESSION;
        uint32_t status = 0;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
        MXDEVHANDLE device = MxDevOpenImage(nullptr, &status, disc.c_str());
        mxAddObject session;
        memset(&session, 0, sizeof session);
        session.StructLength = sizeof session;
        // Evaluation stops at the first failure, so a null handle is never passed to the mount,
        // and nothing is imported unless the mount succeeded.
        if (volume == nullptr || device == nullptr || !MxVolMountDev(nullptr, &status, volume, device) ||
            !MxVolAddSessionSub(nullptr, &status, volume, 0, &session)) {
            state.SkipWithError(("import failed: " + std::to_string(status)).c_str());
            break;
        }
        // Destroying the volume and closing the device are left out of the time; creating,
        // opening, mounting and importing are in it. The volume goes before the device mounted in
        // it.
        state.PauseTiming();
        MxVolDestroy(nullptr, &status, volume);
        MxDevClose(nullptr, &status, device);
        state.ResumeTiming();
    }
    // The inverted rate is time / (files * 1e-6 * iterations), which is microseconds per file:
    // 100,000 files at 2 s an iteration give 2 / 0.1 = 20. The time is CPU time, since UseRealTime
    // is not set.
    state.counters["us_per_file"] =
        benchmark::Counter(static_cast<double>(files) * 1e-6, benchmark::Counter::kIsIterationInvariantRate |
                                                                  benchmark::Counter::kInvert);
}

// The count doubles at each step, so an import in linear time shows about the same us_per_file for
// all three.
BENCHMARK(BM_ImportSession)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
