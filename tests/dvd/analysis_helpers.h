// Runs the analysis over streams held in memory.
#pragma once

#include <string>

#include "base/result.h"
#include "dvd/vob_analyzer.h"
#include "dvd/vob_data.h"

// Feeds a byte string to a fresh VobAnalyzer tied to the caller's VobData, in 2048-byte packs or
// as one elementary stream, and returns the first failing status, else that of Finish. The
// big-endian readers leave bounds to the caller.
inline ResultCode AnalyseProgram(const std::string& bytes, VobData* vob) {
    VobAnalyzer analyzer(vob);
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
    bool ended = false;
    for (size_t at = 0; at < bytes.size() && !ended; at += 2048) {
        // The last pack may be short: 5000 bytes go in as 2048, 2048 and 904.
        const uint32_t size = static_cast<uint32_t>(bytes.size() - at < 2048 ? bytes.size() - at : 2048);
        const ResultCode status = analyzer.ProcessPack(data + at, size, &ended);
        if (status != kSuccess)
            return status;
    }
    // Also reached when the analyzer sets ended early or bytes is empty.
    return analyzer.Finish(0);
}

inline ResultCode AnalyseStill(const std::string& bytes, VobData* vob) {
    VobAnalyzer analyzer(vob);
    const ResultCode status =
        analyzer.ProcessElementary(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    if (status != kSuccess)
        return status;
    return analyzer.Finish(bytes.size());
}

inline uint32_t Be32At(const std::string& s, size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + at;
    // Widening before the shift keeps a first byte of 0x80 or more out of int's sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline uint32_t Be32At(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline uint32_t Be16At(const uint8_t* p) {
    // Bytes 0x12 0x34 give 0x1234.
    return (uint32_t{p[0]} << 8) | p[1];
}
