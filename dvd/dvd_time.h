// Time values of DVD-Video: 90 kHz presentation ticks, frames, and the BCD
// time code (hours, minutes, seconds, frames; the frame byte's top bits give
// the rate) that navigation packs and program chains carry.
#pragma once

#include <cstdint>

// The MPEG-2 frame-rate codes a DVD-Video stream may use.
enum : uint8_t { kFrameRate25 = 3, kFrameRate2997 = 4 };

uint32_t DvdTimeToFrames(uint32_t dvdTime);
uint32_t FramesToDvdTime(uint8_t frameRateCode, uint32_t frames);
uint32_t TicksPerFrame(uint8_t frameRateCode);
// Saturates at the largest 32-bit tick count rather than wrapping.
uint32_t FramesToTicks(uint8_t frameRateCode, uint32_t frames);
uint32_t TicksToFrames(uint8_t frameRateCode, uint64_t ticks);
