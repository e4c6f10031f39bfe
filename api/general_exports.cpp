// The general exports: message and status callbacks, module information.
#include <cstring>

#include "base/api_frame.h"
#include "base/api_names.h"
#include "base/charset.h"
#include "base/library.h"
#include "base/msg_routing.h"
#include "base/report.h"
#include "platform/msglib.h"
#include "qnapi32.h"

namespace {

// A callback pointer the code probe rejects is replaced by null and gives 3.
template <typename Callback>
ResultCode ProbeCallback(Callback* callback) {
    // A null callback skips the probe and counts as success, so registering null is the ordinary
    // way to take a callback away.
    if (*callback != nullptr && ResIsBadCodePtr(reinterpret_cast<const void*>(*callback)) != 0) {
        *callback = nullptr;
        return kBadPointer;
    }
    return kSuccess;
}

// The body of the three registering exports: a rejected pointer gives 3 and
// removes the callback that was set.
template <typename Callback>
MXBOOL RegisterCallback(const char* apiName, MXHWND hWnd, uint32_t* pStatus, Callback callback,
                        void (*store)(Callback)) {
    ApiCallContext context(hWnd, apiName);
    // The check gets the addresses of both arguments, so the ApiExit below works with whatever it
    // left in pStatus.
    ResultCode rc = CheckApiCaller(&hWnd, &pStatus, false);
    if (rc == kSuccess) {
        rc = ProbeCallback(&callback);
        // The probe runs before the lock is taken, the store under it. The store is not tied to
        // the probe's result: after a rejected pointer, callback is null here, and storing that
        // null removes the earlier one while rc stays 3.
        CsCritSecLock lock(GetCallLock());
        store(callback);
    }
    return ApiExit(pStatus, rc, nullptr);
}

// The module texts are converted with the ANSI code page; they fit their fields.
void WidenText(const char* text, MXWCHAR* target, size_t size) {
    // The loop below reads size units from this array, so size must not exceed 64; the callers
    // pass 64 and 32. Starting from zeros makes the rest of the field zero behind a shorter text.
    char16_t wide[64] = {};
    (void)mx_mbtwc(text, wide, size < 64 ? size : 64);
    for (size_t i = 0; i < size; ++i)
        target[i] = static_cast<MXWCHAR>(wide[i]);
    // The last unit is given up for the terminator, so a field of 32 holds at most 31 units of
    // text.
    target[size - 1] = 0;
}

}  // namespace

extern "C" {

MXEXPORT MXBOOL MXAPI MxRegisterMsgCbFunc(MXHWND hWnd, uint32_t* pStatus, MXMSGCBFUNC Func) {
    return RegisterCallback(GetApiName(API_MxRegisterMsgCbFunc), hWnd, pStatus, Func, SetAppMessageCallback);
}

MXEXPORT MXBOOL MXAPI MxRegisterMsgCbFuncW(MXHWND hWnd, uint32_t* pStatus, MXMSGCBFUNCW Func) {
    return RegisterCallback(GetApiNameW(API_MxRegisterMsgCbFunc), hWnd, pStatus, Func, SetAppMessageCallbackW);
}

MXEXPORT MXBOOL MXAPI MxRegisterStatCbFunc(MXHWND hWnd, uint32_t* pStatus, MXSTATCBFUNC Func) {
    return RegisterCallback(GetApiName(API_MxRegisterStatCbFunc), hWnd, pStatus, Func, SetAppStatusCallback);
}

MXEXPORT MXBOOL MXAPI MxGetModuleInfo(MXHWND hWnd, uint32_t* pStatus, mxModuleInfo* pInfo) {
    static_assert(sizeof(mxModuleInfo) == 177, "module information is 177 bytes");
    ApiCallContext context(hWnd, GetApiName(API_MxGetModuleInfo));
    ResultCode rc = CheckApiCaller(&hWnd, &pStatus, false);
    // A null pInfo is accepted: the call then just checks the caller and succeeds.
    if (rc == kSuccess && pInfo != nullptr) {
        if (ResIsBadWritePtr(pInfo, sizeof *pInfo, 0) != 0) {
            rc = kBadPointer;
        } else {
            const ModuleTexts& texts = GetModuleTexts();
            memset(pInfo, 0, sizeof *pInfo);
            // Copies the full width of the field and does not stop at the zero, so each source
            // text must be at least as large as its field.
            memcpy(pInfo->Notice, texts.notice, sizeof pInfo->Notice);
            memcpy(pInfo->Product, texts.product, sizeof pInfo->Product);
            memcpy(pInfo->Version, texts.version, sizeof pInfo->Version);
        }
    }
    return ApiExit(pStatus, rc, nullptr);
}

MXEXPORT MXBOOL MXAPI MxGetModuleInfoW(MXHWND hWnd, uint32_t* pStatus, mxModuleInfoW* pInfo) {
    static_assert(sizeof(mxModuleInfoW) == 354, "wide module information is 354 bytes");
    ApiCallContext context(hWnd, GetApiNameW(API_MxGetModuleInfo));
    ResultCode rc = CheckApiCaller(&hWnd, &pStatus, false);
    if (rc == kSuccess && pInfo != nullptr) {
        if (ResIsBadWritePtr(pInfo, sizeof *pInfo, 0) != 0) {
            rc = kBadPointer;
        } else {
            const ModuleTexts& texts = GetModuleTexts();
            // Clearing the whole record first leaves zeros wherever the three texts do not reach.
            memset(pInfo, 0, sizeof *pInfo);
            // The sizes here count units, not bytes, and must match the lengths of the fields.
            WidenText(texts.notice, pInfo->Notice, 64);
            WidenText(texts.product, pInfo->Product, 64);
            WidenText(texts.version, pInfo->Version, 32);
        }
    }
    return ApiExit(pStatus, rc, nullptr);
}

}  // extern "C"
