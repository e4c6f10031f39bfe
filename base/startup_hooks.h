// The target-specific steps of start-up.
#pragma once

#include <cstdint>

// Target-specific preparation of the process (error mode on Windows).
void PlatformStartupHook();

// Test hook: makes start-up step `step` fail (0: none).
void LibSetStartupFailureForTesting(uint32_t step);
