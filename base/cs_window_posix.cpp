// Window messages: none on this target, where windows are only context values.
#include <fcntl.h>

#include <cstdint>

#include "base/cs.h"

int CsPumpMessage(void* dialogWindow) {
    (void)dialogWindow;
    return 0;
}

void PumpMessages(void* window, uint32_t count) {
    (void)window;
    (void)count;
}

bool CsIsWindowOfThisProcess(void* window) {
    (void)window;
    return true;
}

// Handles of this target are file descriptors.
bool IsHandleValid(void* handle) {
    const auto fd = static_cast<int>(reinterpret_cast<intptr_t>(handle));
    return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}
