// Window messages of the calling thread, and handle checks.
#include <windows.h>

#include "base/cs.h"
#include "base/cs_internal_win32.h"

bool CsDispatchOneMessage(HWND window) {
    MSG message;
    // With a null filter this serves all windows of the calling thread; messages of other threads
    // are never seen here.
    if (!PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
        return false;
    // A message accepted by IsDialogMessageA is already dispatched and must not be dispatched
    // again.
    if (window == nullptr || !IsDialogMessageA(window, &message)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return true;
}

int CsPumpMessage(void* dialogWindow) {
    if (dialogWindow == nullptr)
        return 0;
    return CsDispatchOneMessage(static_cast<HWND>(dialogWindow)) ? 1 : 0;
}

void PumpMessages(void* window, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        // An empty queue, or a null window, ends the loop before the count is reached.
        if (CsPumpMessage(window) == 0)
            break;
    }
}

bool CsIsWindowOfThisProcess(void* window) {
    // An invalid window leaves this at 0, which the test below rejects.
    DWORD process = 0;
    GetWindowThreadProcessId(static_cast<HWND>(window), &process);
    return process != 0 && process == GetCurrentProcessId();
}

bool IsHandleValid(void* handle) {
    using GetHandleInformationFn = BOOL(WINAPI*)(HANDLE, LPDWORD);
    // The static keeps the result, so the lookup is done once.
    static const auto getHandleInformation = CsLookUp<GetHandleInformationFn>("KERNEL32", "GetHandleInformation");
    if (getHandleInformation == nullptr)
        return false;
    DWORD flags = 0;
    return getHandleInformation(static_cast<HANDLE>(handle), &flags) != FALSE;
}
