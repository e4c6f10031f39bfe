/*
 * Meets the start-up hook's interface with a step that does nothing.
 */
#include "base/startup_hooks.h"

void PlatformStartupHook() {}
