/*
 * Decides whether an MPEG stream may serve as a title track or a menu segment, refusing with a
 * message at the first broken rule. An accepted stream gets the trailing pad sectors its length
 * rule asks for, so a successful check can change the stream. Relaxed types skip some of the
 * content and picture size tests.
 */
#include "vcd/stream_rules.h"

#include "base/report.h"
#include "vcd/av_stream.h"

namespace {

ResultCode Refuse(const char* text) {
    ReportText(LEVEL_ERROR, text);
    return kBadProjectFile;
}

}  // namespace

ResultCode CheckTitleStream(VideoCdAvStream& stream, uint32_t type) {
    if (stream.Elementary())
        return Refuse("Video streams for video tracks must be packetised");
    const bool relaxed = IsRelaxedVideoCdType(type);
    if (!relaxed) {
        if (!stream.HasVideo(0))
            return Refuse("File does not contain a video stream");
        if (stream.HasVideo(1) || stream.HasVideo(2))
            return Refuse("File contains still pictures");
    }
    const uint32_t w = stream.Width(0);
    const uint32_t h = stream.Height(0);
    if (type == 3) {
        if (w != 480 || (h != 480 && h != 576))
            return Refuse("Picture size is illegal for Super Video CD");
    } else if (!relaxed) {
        if (w != 352 || (h != 240 && h != 288))
            return Refuse("Picture size is illegal for Video CD");
    }
    const uint32_t total = stream.TotalSectors();
    // The pads add to those already set: a total of 250 sectors adds 50, while 300 or more changes
    // nothing.
    if (total < kMinTitleSectors)
        stream.SetTrailingPads(stream.TrailingPads() + kMinTitleSectors - total);
    return kSuccess;
}

ResultCode CheckSegmentStream(VideoCdAvStream& stream, uint32_t type) {
    const bool relaxed = IsRelaxedVideoCdType(type);
    if (!stream.Elementary()) {
        if (!stream.HasVideo(0)) {
            if (type == 3 && stream.HasVideo(2))
                return Refuse("Stream ID E2 is illegal for Super Video CDs");
            if (type != 3 && !relaxed && stream.HasVideo(2) && !stream.HasVideo(1))
                return Refuse("High resolution only still pictures are not allowed");
        } else if (stream.HasVideo(1) || stream.HasVideo(2)) {
            return Refuse("Motion video must not contain additional still pictures");
        }
    }
    // Without motion video the size comes from still stream 1; the strict types have already
    // refused a packetised stream with stills in stream 2 alone.
    const uint32_t index = stream.HasVideo(0) ? 0 : 1;
    const uint32_t w = stream.Width(index);
    const uint32_t h = stream.Height(index);
    if (type == 3) {
        if ((w != 480 && w != 704) || (h != 480 && h != 576))
            return Refuse("Picture size is illegal for Super Video CD");
    } else if (!relaxed) {
        if (w != 352 || (h != 240 && h != 288))
            return Refuse("Picture size is illegal for Video CD");
    }
    const uint32_t rest = stream.TotalSectors() % kSegmentItemSectors;
    // A total of 310 leaves 10, so 140 pads complete the third item; an exact multiple, zero
    // included, gets none.
    if (rest != 0)
        stream.SetTrailingPads(stream.TrailingPads() + kSegmentItemSectors - rest);
    return kSuccess;
}
