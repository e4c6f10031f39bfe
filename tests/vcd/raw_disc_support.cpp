/*
 * Records a Video CD volume into an image file and reads the image back for tests to examine. A
 * volume from NewVideoCdVolume goes to RecordVideoCd, which writes the image and destroys the
 * volume. DumpVideoCd then opens that image as a virtual device and returns its raw sectors and
 * track table in a DiscDump, whose methods cut out sectors by address.
 */
#include "raw_disc_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "api/image_exports.h"
#include "device/virt_dev.h"
#include "support/image_dump.h"
#include "support/message_capture.h"
#include "support/scratch.h"

namespace {
// A raw sector: 12 sync bytes, 4 header bytes and 2336 bytes behind them.
constexpr uint32_t kRaw = 2352;
}  // namespace

// The record is cleared first and the copy stops one byte short of the field, so the name always
// ends in a zero. A longer path is cut.
mxFile RawFileRecord(uint32_t type, const std::string& path) {
    mxFile file;
    memset(&file, 0, sizeof file);
    file.StructLength = MXFILE_SIZE;
    file.FileType = type;
    strncpy(file.Name, path.c_str(), sizeof file.Name - 1);
    return file;
}

MXVOLHANDLE NewVideoCdVolume(uint32_t format, const char* label) {
    mxVolOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = format;
    options.Group.Vcd.VolumeSetSize = 1;
    options.Group.Vcd.VolumeSetSequence = 1;
    strcpy(options.Group.Vcd.VolumeId, label);
    uint32_t status = 99;
    MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
    EXPECT_NE(volume, nullptr) << status;
    return volume;
}

// Returns an empty string on success. The first step to fail sets the text and the later ones are
// skipped, but the volume is destroyed in either case, so the caller must not use it again.
std::string RecordVideoCd(MXVOLHANDLE volume, const std::string& image, uint32_t capacity, bool discAtOnce) {
    MessageCapture capture;
    uint32_t status = 99;
    std::string failure;
    remove(image.c_str());
    mxImageOptions imageOptions = {sizeof(mxImageOptions), 0, 2, 0xFFFFFFFFu, capacity};
    MXDEVHANDLE device = MxDevCreateImage(nullptr, &status, image.c_str(), &imageOptions);
    if (device == nullptr)
        failure = "image " + std::to_string(status);
    mxSpeedAndModeShort mode = {MXSPEEDANDMODE_SHORT, 0, 0, 1, 0};
    if (failure.empty() && discAtOnce && !MxDevSetSpeedAndMode(nullptr, &status, device, reinterpret_cast<const mxSpeedAndMode*>(&mode)))
        failure = "MxDevSetSpeedAndMode " + std::to_string(status);
    if (failure.empty() && !MxVolMountDev(nullptr, &status, volume, device))
        failure = "MxVolMountDev " + std::to_string(status);
    if (failure.empty() && !MxVolWriteToDisc(nullptr, &status, volume, MXFINAL_CLOSE_DISC))
        failure = "MxVolWriteToDisc " + std::to_string(status);
    MxVolDestroy(nullptr, &status, volume);
    // The device is closed after the volume is gone. An error here is reported only if nothing
    // failed earlier.
    if (device != nullptr && !MxDevClose(nullptr, &status, device) && failure.empty())
        failure = "MxDevClose " + std::to_string(status);
    for (const MessageCapture::Entry& message : capture.Messages()) {
        if (!failure.empty())
            failure += "; " + message.text;
    }
    return failure;
}

uint32_t DiscDump::DataLength(size_t index) const {
    // Leaves out the last 2 sectors of a track, and 150 more (two seconds) when another track
    // follows. A length of 600 gives 448, or 598 for the last track.
    return tracks[index].length - 2 - (index + 1 < tracks.size() ? 150 : 0);
}

std::string DiscDump::Sectors(uint32_t first, uint32_t count) const {
    return bin.substr(size_t{first} * kRaw, size_t{count} * kRaw);
}

std::string DiscDump::Sector2336(uint32_t address) const {
    return bin.substr(size_t{address} * kRaw + 16, kRaw - 16);
}

DiscDump DumpVideoCd(const std::string& image, const std::string& base) {
    DiscDump dump;
    DriveDescriptor entry;
    FillImageRecorderEntry(&entry);
    VirtDev dev(nullptr, image.c_str(), &entry);
    DevStatus status = 0;
    EXPECT_TRUE(dev.Open(nullptr, &status)) << std::hex << status;
    dump.cue = base + ".cue";
    EXPECT_TRUE(WriteBinCue(&dev, base + ".bin", dump.cue));
    dump.bin = ReadWholeFile(base + ".bin");
    if (dev.config != nullptr && dev.trackTable != nullptr) {
        // Track numbers index the device's table directly, while dump.tracks counts from 0. A
        // first track of 0 adds no tracks.
        for (uint32_t n = dev.config->firstTrack; n != 0 && n <= dev.config->lastTrack; ++n)
            dump.tracks.push_back({dev.trackTable->entries[n].start, dev.trackTable->entries[n].length});
    }
    // Track 1 by its user data, for the ISO 9660 readers.
    EXPECT_TRUE(WriteFlatImage(&dev, base + ".iso", 0, dump.tracks.empty() ? 0 : dump.tracks[0].length));
    return dump;
}
