// What a title track and a menu page of each Video CD variant may hold, on
// top of the stream walk's own checks, and the length rules of both: a title
// track is at least 300 sectors, a segment file a whole number of 150-sector
// segment items.
#pragma once

#include <cstdint>

#include "base/result.h"

class VideoCdAvStream;

constexpr uint32_t kMinTitleSectors = 300;
constexpr uint32_t kSegmentItemSectors = 150;

// Both print their refusal at level error and give 404; on success they set
// the trailing pad sectors of the length rule.
[[nodiscard]] ResultCode CheckTitleStream(VideoCdAvStream& stream, uint32_t volumeType);
[[nodiscard]] ResultCode CheckSegmentStream(VideoCdAvStream& stream, uint32_t volumeType);
