// The system check of this target and the path of the executable.
#include <unistd.h>

#include "base/cs.h"
#include "base/cs_internal.h"
#include "base/cs_internal_posix.h"

namespace {

bool g_initialised = false;

}  // namespace

CsResult CsInit() {
    if (g_initialised)
        return CS_OK;
    // Nothing is refused here: the library behaves as on a supported workstation.
    g_csVersionFlags = CS_VER_WIN7;
    CsOpenTextLocale();
    g_initialised = true;
    return CS_OK;
}

void CsExit() {
    CsCloseTextLocale();
    g_initialised = false;
}

CsResult CsGetModuleFileName(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return CS_TOOSMALL;
    const ssize_t length = readlink("/proc/self/exe", buffer, size);
    if (length < 0) {
        buffer[0] = 0;
        return CS_SYSCALL;
    }
    if (static_cast<size_t>(length) >= size) {
        buffer[0] = 0;
        return CS_TOOSMALL;
    }
    buffer[length] = 0;
    return CS_OK;
}
