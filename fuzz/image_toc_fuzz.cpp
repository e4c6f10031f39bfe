// The image recorder's reading of an image file: its two binary tables of
// contents and the CD-EXT block, then what the device makes of them (layout,
// disc and track information, CD-Text, reads, the next session).
//
// Input: one byte of choices, then the table's bytes from its hashed part on,
// then the CD-EXT block's from its hashed part on (both padded with zeros).
// The names and MD5 digests are made to fit here, so that mutations reach the
// checks behind the digest, as a forger who computes an MD5 would.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "api/image_exports.h"
#include "base/checksum.h"
#include "device/image_file.h"
#include "device/virt_dev.h"
#include "fuzz_support.h"
#include "image_toc_input.h"

namespace {

constexpr uint64_t kFileSize = kImageDataOffsetV2 + (4u << 20);

std::string g_path;

bool PutAt(int fd, uint64_t offset, const std::vector<uint8_t>& bytes) {
    return pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes.size());
}

bool WriteImage(const uint8_t* data, size_t size) {
    std::vector<uint8_t> toc;
    std::vector<uint8_t> cdExt;
    std::vector<uint8_t> second;
    if (!BuildImageTocBlocks(data, size, &toc, &second, &cdExt))
        return false;
    const int fd = open(g_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    const bool ok = ftruncate(fd, static_cast<off_t>(kFileSize)) == 0 && PutAt(fd, kImageCopy1Offset, toc) &&
                    PutAt(fd, kImageCopy2Offset, second) && PutAt(fd, kImageCdExtOffset, cdExt);
    return close(fd) == 0 && ok;
}

void Exercise(VirtDev* dev) {
    VirtCopyAccess access(dev);
    std::vector<uint8_t> buffer(4 + kCopyCdTextBytes + 64);
    access.GetDiscInfo(nullptr, buffer.data());
    access.GetCdText(nullptr, buffer.data());
    const DriveConfig& conf = dev->Emulated();
    for (uint32_t n = conf.firstTrack; n != 0 && n <= conf.lastTrack; ++n) {
        access.GetTrackInfo(nullptr, n, buffer.data());
        access.GetPacketInfo(nullptr, n, buffer.data());
        // The first block of the track, read as the disc-reading requests do.
        DevReadRequest request = {};
        request.length = sizeof request;
        request.address = dev->Toc().entries[n].start;
        request.count = 1;
        request.buffer = buffer.data();
        uint32_t done = 0;
        DevStatus status = 0;
        dev->ReadQuiet(nullptr, &request, &done, &status);
    }
    std::unique_ptr<SessionBlock> next(new SessionBlock);
    DevStatus status = 0;
    dev->WrGetSession(nullptr, next.get(), &status);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartLibrary();
    ImageRetryTimes none;
    none.accessDenied = none.accessStep = none.copy1 = none.cdExt = none.blockStep = 0;
    SetImageRetryTimesForTesting(none);
    g_path = FuzzScratchPath("image");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!WriteImage(data, size))
        return 0;
    DriveDescriptor entry;
    FillImageRecorderEntry(&entry);
    std::unique_ptr<VirtDev> dev(new VirtDev(nullptr, g_path.c_str(), &entry));
    DevStatus status = 0;
    if (dev->Open(nullptr, &status))
        Exercise(dev.get());
    dev.reset();
    return 0;
}
