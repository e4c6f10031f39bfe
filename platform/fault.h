// The fault seam: the one place through which tests make the library's memory
// allocations, file calls and device calls fail. A test arms a countdown (the
// Nth point passed fails once) or sets a rule that picks its own calls; every
// point of the armed kinds is counted. While nothing is armed a point costs one
// relaxed load and a branch taken the same way every time.
//
// Header only, in the lowest layer: the file layer calls it as the base services do.
#pragma once

#include <atomic>
#include <cstdint>

enum class FaultKind : uint32_t {
    kMemory = 1,   // an allocation gives null
    kFile = 2,     // a host file call fails with an errno-style error
    kDevice = 4,   // a device call (the image recorder's file access) fails likewise
};
constexpr uint32_t kFaultAllKinds = 7;
// The error a countdown gives a file or device call: EIO on both targets.
constexpr uint32_t kFaultDefaultError = 5;

// A point as a rule sees it: the operation ("alloc", "open", "write", ...) and,
// where the call has them, the file offset and the byte count.
struct FaultSite {
    FaultKind kind;
    const char* operation;
    uint64_t offset;
    uint32_t count;
};
// A test's rule: the error to inject at the site, or 0 to let the call run.
using FaultRule = uint32_t (*)(const FaultSite& site);

namespace fault {

struct State {
    std::atomic<uint32_t> active{0};      // nonzero while a countdown, a count or a rule is set
    std::atomic<uint32_t> kinds{0};       // the kinds the countdown counts
    std::atomic<uint32_t> countdown{0};   // points left to the failing one; 0: count only
    std::atomic<uint32_t> passed{0};      // points of the counted kinds passed since arming
    std::atomic<uint32_t> fired{0};       // the countdown has failed its point
    std::atomic<const char*> firedAt{nullptr};   // the operation of that point
    std::atomic<FaultRule> rule{nullptr};
};
inline State g_state;

inline uint32_t Decide(const FaultSite& site) noexcept {
    const FaultRule rule = g_state.rule.load(std::memory_order_acquire);
    if (rule != nullptr) {
        const uint32_t error = rule(site);
        if (error != 0)
            return error;
    }
    if ((g_state.kinds.load(std::memory_order_relaxed) & static_cast<uint32_t>(site.kind)) == 0)
        return 0;
    g_state.passed.fetch_add(1, std::memory_order_relaxed);
    uint32_t left = g_state.countdown.load(std::memory_order_relaxed);
    while (left != 0) {
        if (g_state.countdown.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) {
            if (left != 1)
                return 0;
            g_state.firedAt.store(site.operation, std::memory_order_relaxed);
            g_state.fired.store(1, std::memory_order_release);
            return site.kind == FaultKind::kMemory ? 1 : kFaultDefaultError;
        }
    }
    return 0;
}

}  // namespace fault

// 0: the call goes ahead; else the error it must answer with (for an
// allocation, any nonzero value means: give null).
inline uint32_t FaultAt(FaultKind kind, const char* operation, uint64_t offset = 0, uint32_t count = 0) noexcept {
    if (__builtin_expect(fault::g_state.active.load(std::memory_order_relaxed) == 0, 1))
        return 0;
    return fault::Decide(FaultSite{kind, operation, offset, count});
}

// ---- for tests -----------------------------------------------------------------------------

// Counts the points of `kinds` from now on and fails the `nth` of them (1 the
// next one) once; with nth 0 the points are only counted.
inline void FaultCountdown(uint32_t nth, uint32_t kinds = kFaultAllKinds) {
    fault::g_state.passed.store(0);
    fault::g_state.fired.store(0);
    fault::g_state.firedAt.store(nullptr);
    fault::g_state.countdown.store(nth);
    fault::g_state.kinds.store(kinds);
    fault::g_state.active.store(1);
}

// A rule consulted at every point before the countdown (null removes it).
inline void FaultSetRule(FaultRule rule) {
    fault::g_state.rule.store(rule, std::memory_order_release);
    fault::g_state.active.store(rule != nullptr || fault::g_state.kinds.load() != 0 ? 1 : 0);
}

// Disarms everything: no rule, no countdown, no counting, nothing fired.
inline void FaultReset() {
    fault::g_state.active.store(0);
    fault::g_state.rule.store(nullptr);
    fault::g_state.kinds.store(0);
    fault::g_state.countdown.store(0);
    fault::g_state.fired.store(0);
    fault::g_state.firedAt.store(nullptr);
}

inline uint32_t FaultPointsPassed() {
    return fault::g_state.passed.load();
}

inline bool FaultFired() {
    return fault::g_state.fired.load() != 0;
}

// The operation of the point the countdown failed ("alloc", "delete", ...), or null.
inline const char* FaultFiredAt() {
    return FaultFired() ? fault::g_state.firedAt.load() : nullptr;
}
