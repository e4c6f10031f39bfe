/*
 * Converts between 90 kHz ticks, frame counts and the packed BCD time code of DVD-Video. Tick
 * conversions go through TicksPerFrame, while the time code counts whole frames at a nominal 25 or
 * 30 per second. The functions share no state and can be called in any order. Frame-rate codes
 * without a case of their own are treated as 25 frames per second.
 */
#include "dvd/dvd_time.h"

namespace {

bool IsThirtyFrameCode(uint8_t code) {
    return code == 4 || code == 5 || code == 7 || code == 8;
}

uint32_t Bcd(uint32_t value) {
    return ((value / 10) << 4) | (value % 10);
}

uint32_t FromBcd(uint32_t byte) {
    return (byte >> 4) * 10 + (byte & 0x0F);
}

// Half a frame in ticks, for rounding to the nearest frame.
uint32_t HalfFrame(uint8_t code) {
    switch (code) {
    case 4: return 1501;
    case 5: return 1500;
    case 6: return 900;
    case 7: return 750;
    case 8: return 750;
    default: return 1800;
    }
}

}  // namespace

// For example 0x000102C5 is 1 minute 2 seconds; the top bits of 0xC5 select 30 frames per second
// and the rest gives 5 frames, so the result is 62 * 30 + 5 = 1865.
uint32_t DvdTimeToFrames(uint32_t dvdTime) {
    const uint32_t hours = FromBcd(dvdTime >> 24);
    const uint32_t minutes = FromBcd((dvdTime >> 16) & 0xFF);
    const uint32_t seconds = FromBcd((dvdTime >> 8) & 0xFF);
    const uint32_t frameByte = dvdTime & 0xFF;
    const uint32_t rate = (frameByte & 0xC0) == 0xC0 ? 30 : 25;
    const uint32_t frames = ((frameByte >> 4) & 3) * 10 + (frameByte & 0x0F);
    return (hours * 3600 + minutes * 60 + seconds) * rate + frames;
}

uint32_t FramesToDvdTime(uint8_t frameRateCode, uint32_t frames) {
    const bool thirty = IsThirtyFrameCode(frameRateCode);
    const uint32_t rate = thirty ? 30 : 25;
    const uint32_t totalSeconds = frames / rate;
    const uint32_t hours = (totalSeconds / 3600) % 60;
    const uint32_t minutes = (totalSeconds / 60) % 60;
    const uint32_t seconds = totalSeconds % 60;
    return (Bcd(hours) << 24) | (Bcd(minutes) << 16) | (Bcd(seconds) << 8) | (thirty ? 0xC0u : 0x40u) |
           Bcd(frames % rate);
}

uint32_t TicksPerFrame(uint8_t frameRateCode) {
    switch (frameRateCode) {
    case 4: return 3003;
    case 5: return 3000;
    case 6: return 1800;
    case 7: return 1501;
    case 8: return 1500;
    default: return 3600;
    }
}

uint32_t FramesToTicks(uint8_t frameRateCode, uint32_t frames) {
    // Multiplied in 64 bits, so that an overflow can be seen and clamped.
    const uint64_t ticks = uint64_t{frames} * TicksPerFrame(frameRateCode);
    return ticks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(ticks);
}

uint32_t TicksToFrames(uint8_t frameRateCode, uint64_t ticks) {
    // At code 3, 5400 ticks give (5400 + 1800) / 3600 = 2 frames, and 5399 give 1.
    const uint64_t frames = (ticks + HalfFrame(frameRateCode)) / TicksPerFrame(frameRateCode);
    return frames > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(frames);
}
