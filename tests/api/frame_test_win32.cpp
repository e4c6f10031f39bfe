// The call frame with a window: waits keep the caller's messages flowing, and a
// window that is not the caller's is refused.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>

#include "base/api_frame.h"
#include "support/fake_handle.h"

namespace {

constexpr UINT kPing = WM_APP + 11;
// Atomic because the window procedure raises it on the waiting thread while the holder thread
// polls it.
std::atomic<int> g_pings{0};

// Posted messages get here only when the thread that created the window dispatches them, so
// g_pings counts what ApiEnter dispatched while it waited.
LRESULT CALLBACK PingProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == kPing) {
        ++g_pings;
        return 0;
    }
    return DefWindowProcA(window, message, w, l);
}

// The window belongs to the calling thread, and HWND_MESSAGE keeps it off the screen. The result
// of RegisterClassA is not looked at: if the class is already registered, that call fails but the
// window can still be created.
HWND MakeMessageWindow() {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = PingProcedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "QnFrameTestWindow";
    RegisterClassA(&windowClass);
    return CreateWindowExA(0, "QnFrameTestWindow", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

TEST(FrameWin32, WaitingForAHeldHandleDispatchesTheCallersMessages) {
    HWND window = MakeMessageWindow();
    ASSERT_NE(window, nullptr);
    FakeHandle* vol = FakeHandle::Create(HANDLE_VOL);
    g_pings = 0;
    const int pings = 4;
    std::atomic<bool> held{false};
    std::thread holder([&] {
        ApiLockRecord locks;
        void* none = nullptr;
        uint32_t* status = nullptr;
        ApiCallContext context(none, "Holder");
        EXPECT_EQ(ApiEnter(&none, &status, &locks, nullptr, false, vol, true, false), kSuccess);
        held = true;
        // The pauses spread the pings over the wait. The polling loop that follows ends after
        // about five seconds (1000 times 5 ms), so a wait that dispatches nothing fails the count
        // below instead of hanging.
        for (int i = 0; i < pings; ++i) {
            Sleep(10);
            PostMessageA(window, kPing, 0, 0);
        }
        // Let go only once the waiting caller has dispatched every message.
        for (int i = 0; i < 1000 && g_pings.load() < pings; ++i)
            Sleep(5);
        ApiExit(status, kSuccess, &locks);
    });
    // The holder must own vol first, or ApiEnter below would have nothing to wait for. Sleep
    // dispatches nothing, so pings posted this early stay queued.
    while (!held.load())
        Sleep(1);
    ApiLockRecord locks;
    void* wnd = window;
    uint32_t status = 99;
    uint32_t* statusPtr = &status;
    ApiCallContext context(wnd, "Waiter");
    EXPECT_EQ(ApiEnter(&wnd, &statusPtr, &locks, nullptr, false, vol, true, false), kSuccess);
    EXPECT_EQ(g_pings.load(), pings);
    EXPECT_TRUE(ApiExit(statusPtr, 0, &locks));
    // The holder uses vol and window, so it has to end before either is destroyed.
    holder.join();
    FakeHandle::Destroy(vol);
    DestroyWindow(window);
}

TEST(FrameWin32, WindowThatIsNotTheCallersGivesTwoAndIsDropped) {
    void* notOurs = reinterpret_cast<void*>(static_cast<uintptr_t>(0x7FFF0));
    uint32_t status = 0;
    uint32_t* statusPtr = &status;
    EXPECT_EQ(CheckApiCaller(&notOurs, &statusPtr, false), kBadHandle);
    EXPECT_EQ(notOurs, nullptr);
}

}  // namespace
