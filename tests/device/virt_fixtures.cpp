/*
 * Drives a device through the calls of a recording and reads blocks back, so that the tests need
 * not repeat the sequence. Writing goes in a fixed order: lock, fetch the session block, fill in
 * the tracks, hand it back for layout, then send data. A call that fails ends the helper with its
 * status, and no failure path unlocks the device. Reading takes its block size from the track
 * table.
 */
#include "virt_fixtures.h"

// On success the track is still open and the device still locked; sending data, ending the track
// and unlocking are left to the caller. Pass false for `lock` when the device is locked already.
DevStatus BeginDataTrack(DevBase* dev, uint32_t blocks, bool lock) {
    DevStatus status = 0;
    if (lock && !dev->LockForRecording(nullptr, &status))
        return status;
    std::unique_ptr<SessionBlock> block(new SessionBlock);
    if (!dev->WrGetSession(nullptr, block.get(), &status))
        return status;
    block->closing = SESSION_LEAVE_OPEN;
    block->tracks[0].length = blocks;
    block->tracks[0].modeWord = 34;
    if (!dev->WrSetSession(nullptr, block.get(), &status))
        return status;
    return DEV_OK;
}

DevStatus RecordSession(DevBase* dev, const std::vector<TrackSpec>& tracks, uint8_t closing, SessionBlock* laidOut,
                        uint32_t stopAfterBytes) {
    DevStatus status = 0;
    if (!dev->Open(nullptr, &status) || !dev->LockForRecording(nullptr, &status))
        return status;
    std::unique_ptr<SessionBlock> block(new SessionBlock);
    if (!dev->WrGetSession(nullptr, block.get(), &status))
        return status;
    const uint8_t format = block->format;
    block->discAtOnce = 0;
    block->closing = SESSION_LEAVE_OPEN;
    block->trackCount = static_cast<uint8_t>(tracks.size());
    const bool cd = IsCdMedium(dev->MediumType());
    for (size_t i = 0; i < tracks.size(); ++i) {
        SessionTrack& track = block->tracks[i];
        memset(&track, 0, sizeof track);
        track.length = tracks[i].blocks;
        track.preGap = cd ? 150 : 0;
        track.modeWord = tracks[i].mode | TRACK_COPY_PROHIBITED;
    }
    if (!dev->WrSetSession(nullptr, block.get(), &status))
        return status;
    // Copied before any data goes out, so the caller has the layout even when a later write fails
    // or stops early.
    if (laidOut != nullptr)
        *laidOut = *block;
    uint64_t sent = 0;
    for (size_t i = 0; i < tracks.size(); ++i) {
        const uint32_t size = BlockModeOf(tracks[i].mode).size;
        // The whole track as laid out: the data, then zeros up to its length.
        const std::vector<uint8_t> data = Pattern(tracks[i].blocks, size, tracks[i].seed);
        const uint32_t piece = 64 * size;
        for (size_t at = 0; at < data.size(); at += piece) {
            const uint32_t count = static_cast<uint32_t>(data.size() - at < piece ? data.size() - at : piece);
            // Checked before the write, so the data sent never exceed the limit; the track is left
            // unended and the device locked. Zeros sent as padding are not counted.
            if (sent + count > stopAfterBytes)
                return 0xFFFFFFFFu;   // the caller stops here, as a writer that dies would
            if (dev->WrData(nullptr, data.data() + at, count, &status) != count)
                return status;
            sent += count;
        }
        // The layout may make a track longer than its data: 33 blocks laid out as 64 with no
        // post-gap leave 31 blocks of zeros to send.
        const uint64_t laid = uint64_t{block->tracks[i].length} + block->tracks[i].postGap;
        if (laid > tracks[i].blocks && dev->WrData(nullptr, nullptr, static_cast<uint32_t>((laid - tracks[i].blocks) * size),
                                                   &status) == 0xFFFFFFFFu)
            return status;
        if (!dev->WrEnd(nullptr, &status))
            return status;
    }
    if (closing != SESSION_LEAVE_OPEN &&
        !dev->FinaliseSession(nullptr, format, closing == SESSION_CLOSE_SESSION ? 1 : 0, nullptr, &status))
        return status;
    if (!dev->UnlockFromRecording(nullptr, &status))
        return status;
    return DEV_OK;
}

DevStatus ReadAt(DevBase* dev, uint32_t address, uint32_t count, std::vector<uint8_t>* data, uint32_t* read) {
    DevStatus status = 0;
    if (!dev->Open(nullptr, &status))
        return status;
    uint32_t size = 2048;
    // The last track starting at or before the address decides the block size; with no track it
    // stays 2048.
    for (uint32_t n = dev->config->firstTrack; n != 0 && n <= dev->config->lastTrack; ++n) {
        if (dev->trackTable->entries[n].start <= address)
            size = BlockModeOf(dev->trackTable->entries[n].blockMode).size;
    }
    data->assign(size_t{count} * size, 0);
    DevReadRequest request = {};
    request.length = sizeof request;
    request.address = address;
    request.count = count;
    request.buffer = data->data();
    uint32_t done = 0;
    dev->ReadQuiet(nullptr, &request, &done, &status);
    if (read != nullptr)
        *read = done;
    return status;
}
