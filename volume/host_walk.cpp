// The target-neutral part of the host walk.
#include "volume/host_walk.h"

#include <cstring>

bool HostNameHasSeparator(const char* name) {
    return name != nullptr && (strchr(name, '/') != nullptr || strchr(name, '\\') != nullptr);
}
