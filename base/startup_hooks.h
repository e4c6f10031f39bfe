// What start-up and shut-down ask of the subsystems built on the runtime core.
#pragma once

#include <cstdint>

// Target-specific preparation of the process (error mode on Windows).
void PlatformStartupHook();
// Frees the drive list and unloads the device-security library, when made.
void ShutdownDeviceLayer();

// Test hook: makes start-up step `step` fail (0: none).
void LibSetStartupFailureForTesting(uint32_t step);
