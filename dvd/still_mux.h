// A video elementary stream (a still picture for a menu) multiplexed into a
// video object of its own: a navigation pack, the video packs at 10.08 Mbit/s
// and one sub-picture unit that the menu's button highlights draw on.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "dvd/vob_data.h"

// The packs of the VOB made from `esBytes` bytes of video stream.
uint32_t StillPackCount(uint64_t esBytes);
// Where the video bytes of pack `index` begin in the stream, and how many it takes.
uint64_t StillPackStreamOffset(uint32_t index);
uint32_t StillPackPayload(uint32_t index);
// Time the first `packs` packs need at 10.08 Mbit/s: 27 MHz and 90 kHz clocks.
uint64_t StillClock27(uint64_t packs);
uint64_t StillTicks(uint64_t packs);

// Sizes and times of an analysed still: one cell, one VOBU over all packs.
[[nodiscard]] ResultCode FinishStill(VobData* vob, uint64_t esBytes);
// Pack `index` of the VOB; `video` holds the stream bytes the pack takes (at
// most StillPackPayload(index), fewer in the last video pack). The navigation
// pack gets its headers only: its PCI and DSI are written with WriteNavData.
void WriteStillPack(const VobData& vob, uint32_t index, const uint8_t* video, uint32_t videoBytes, uint8_t* pack);
