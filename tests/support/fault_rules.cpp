/*
 * Keeps one device rule for the whole process and installs an adapter in the fault seam that
 * passes it device sites, answering 0 otherwise.
 */
#include "support/fault_rules.h"

#include <atomic>

namespace {

std::atomic<DeviceFaultRule> g_deviceRule{nullptr};

uint32_t OnDevicePoint(const FaultSite& site) {
    const DeviceFaultRule rule = g_deviceRule.load();
    if (site.kind != FaultKind::kDevice || rule == nullptr)
        return 0;
    return rule(site.operation, site.offset, site.count);
}

}  // namespace

void SetDeviceFaultRule(DeviceFaultRule rule) {
    g_deviceRule.store(rule);
    FaultSetRule(rule != nullptr ? OnDevicePoint : nullptr);
}
