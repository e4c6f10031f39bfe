/*
 * Exercises the Windows side of base/cs.h: waits that keep a window alive, message pumping, thread
 * priorities, and the names of shared mutexes. A helper window counts the test messages that reach
 * its window procedure and can set an event at a given count, which lets another thread learn how
 * far dispatching has come. Messages reach such a window only while its own thread dispatches
 * them, so a count shows directly whether the call under test pumped.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/cs.h"
#include "support/process.h"

namespace {

// Messages from WM_APP up to 0xBFFF are left to applications, so no system message is counted by
// mistake.
constexpr UINT kTestMessage = WM_APP + 7;

// A message-only window of the calling thread that counts the test messages it gets.
class CountingWindow {
public:
    CountingWindow() {
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = &CountingWindow::Procedure;
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.lpszClassName = "QnCsTestWindow";
        // The result is not looked at: for the second window of a process the class exists already
        // and registering fails, yet CreateWindowExA finds the earlier registration.
        RegisterClassA(&windowClass);
        window_ = CreateWindowExA(0, "QnCsTestWindow", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleA(nullptr), nullptr);
        // Set after creation, so the messages sent while the window is being created still find no
        // object; Procedure has to cope with that.
        SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    // Windows lets only the creating thread destroy a window, so the object must end on the thread
    // that made it.
    ~CountingWindow() { DestroyWindow(window_); }

    HWND handle() const { return window_; }
    int count() const { return count_.load(); }
    // Set once `target` messages have been dispatched.
    void NotifyAt(int target, CsEvent* event) {
        // Call this before messages are dispatched: the procedure compares for equality, so a
        // target that the count has already passed never sets the event. Both fields are plain,
        // being meant for the window's own thread.
        target_ = target;
        event_ = event;
    }

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        // Windows calls a plain function, so the object comes back through the window's user data,
        // which is null until the constructor has stored it.
        auto* self = reinterpret_cast<CountingWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
        if (message == kTestMessage && self != nullptr) {
            // Counts first and then compares, so the event is set once, at the message that
            // reaches the target. The default target 0 is never met, as the first count is 1.
            if (++self->count_ == self->target_ && self->event_ != nullptr)
                CsEventSet(self->event_);
            return 0;
        }
        // Creation depends on this: the default handling of WM_NCCREATE returns the TRUE without
        // which CreateWindowExA fails.
        return DefWindowProcA(window, message, wParam, lParam);
    }

    HWND window_ = nullptr;
    std::atomic<int> count_{0};
    int target_ = 0;
    CsEvent* event_ = nullptr;
};

TEST(CsWin32Test, ClassifiesTheSystemVersion) {
    const uint32_t flags = CsGetVersionFlags();
    EXPECT_NE(flags & 0xFFFFu, 0u);
    EXPECT_EQ(flags & CS_VER_UNSUPPORTED, 0u);
    EXPECT_EQ(CsGetSecurityAttributes(), nullptr);
    EXPECT_EQ(CsInit(), CS_OK);
}

// While another thread holds the mutex, a wait that names a window keeps
// dispatching the messages posted to that window meanwhile.
TEST(CsWin32Test, WaitWithAWindowDispatchesItsMessages) {
    CountingWindow window;
    ASSERT_NE(window.handle(), nullptr);
    CsMutex mutex;
    CsEvent locked;
    CsEvent dispatched;
    ASSERT_EQ(CsMutexCreate(&mutex, nullptr, false, false, nullptr), CS_OK);
    ASSERT_EQ(CsEventCreate(&locked, true, false), CS_OK);
    ASSERT_EQ(CsEventCreate(&dispatched, true, false), CS_OK);
    const int messages = 5;
    window.NotifyAt(messages, &dispatched);

    std::atomic<bool> sawDispatch{false};
    const HWND target = window.handle();
    // The holder gives up the mutex only after the fifth message was dispatched or 10 seconds
    // passed. A wait that does not dispatch therefore ends in a false sawDispatch and not in a
    // deadlock.
    std::thread holder([&] {
        CsMutexLock(&mutex, nullptr, CS_INFINITE);
        CsEventSet(&locked);
        for (int i = 0; i < messages; ++i) {
            // The pauses spread the messages over the time in which the main thread waits for the
            // mutex.
            Sleep(10);
            PostMessageA(target, kTestMessage, static_cast<WPARAM>(i), 0);
        }
        // The mutex stays held until the waiter has dispatched them all.
        sawDispatch = CsEventWait(&dispatched, nullptr, 10000) == CS_OK;
        CsMutexUnlock(&mutex);
    });
    // Without this the main thread could get the free mutex at once and would never have to wait.
    ASSERT_EQ(CsEventWait(&locked, nullptr, 10000), CS_OK);
    EXPECT_EQ(CsMutexLock(&mutex, window.handle(), CS_INFINITE), CS_OK);
    // The holder uses the mutex and both events through references, so it must be finished before
    // they are closed.
    holder.join();
    EXPECT_TRUE(sawDispatch.load());
    EXPECT_EQ(window.count(), messages);
    EXPECT_EQ(CsMutexUnlock(&mutex), CS_OK);
    CsMutexClose(&mutex);
    CsEventClose(&locked);
    CsEventClose(&dispatched);
}

TEST(CsWin32Test, WaitWithAWindowStillTimesOut) {
    CountingWindow window;
    CsEvent event;
    ASSERT_EQ(CsEventCreate(&event, true, false), CS_OK);
    // Posted before the wait begins. The wait has to dispatch it, giving a count of 1, without
    // taking it for the event.
    PostMessageA(window.handle(), kTestMessage, 0, 0);
    EXPECT_EQ(CsEventWait(&event, window.handle(), 50), CS_TIMEOUT);
    EXPECT_EQ(window.count(), 1);
    CsEventSet(&event);
    EXPECT_EQ(CsEventWait(&event, window.handle(), 0), CS_OK);
    CsEventClose(&event);
}

TEST(CsWin32Test, PumpMessages) {
    CountingWindow window;
    EXPECT_EQ(CsPumpMessage(window.handle()), 0);
    for (int i = 0; i < 3; ++i)
        PostMessageA(window.handle(), kTestMessage, 0, 0);
    // Three messages are queued, but without a window nothing is dispatched and they stay in the
    // queue.
    EXPECT_EQ(CsPumpMessage(nullptr), 0);
    EXPECT_EQ(window.count(), 0);
    EXPECT_EQ(CsPumpMessage(window.handle()), 1);
    EXPECT_EQ(window.count(), 1);
    // Two messages are left after the single pump: 1 + 2 = 3. The call also has to return once the
    // queue has run dry.
    PumpMessages(window.handle(), 5);
    EXPECT_EQ(window.count(), 3);
    EXPECT_TRUE(CsIsWindowOfThisProcess(window.handle()));
}

TEST(CsWin32Test, PriorityLevels) {
    struct Case {
        uint32_t percentage;
        int priority;
    };
    // The values sit at the edges of the steps: 25 is still below normal and 26 is normal, while
    // 60 and 75 both give above normal.
    const Case cases[] = {
        {0, THREAD_PRIORITY_LOWEST},        {10, THREAD_PRIORITY_BELOW_NORMAL},  {25, THREAD_PRIORITY_BELOW_NORMAL},
        {26, THREAD_PRIORITY_NORMAL},       {60, THREAD_PRIORITY_ABOVE_NORMAL},  {75, THREAD_PRIORITY_ABOVE_NORMAL},
        {100, THREAD_PRIORITY_TIME_CRITICAL},
    };
    // Runs in a thread of its own, so the runner's thread does not keep the time-critical priority
    // of the last case.
    std::thread thread([&] {
        for (const Case& c : cases) {
            EXPECT_EQ(CsThreadSetPriority(nullptr, c.percentage), CS_OK) << c.percentage;
            EXPECT_EQ(GetThreadPriority(GetCurrentThread()), c.priority) << c.percentage;
        }
    });
    thread.join();
}

TEST(CsWin32Test, SharedMutexIsNamedInTheSessionNamespace) {
    const uint32_t saved = CsGetVersionFlags();
    // Makes the library believe that terminal services are present. The flags are shared by the
    // whole process, so they are put back right after the create call.
    CsSetVersionFlagsForTesting(saved | CS_VER_TERMINAL_SERVICES);
    const std::string name = "qntest.session." + std::to_string(GetCurrentProcessId());
    CsMutex mutex;
    ASSERT_EQ(CsMutexCreate(&mutex, name.c_str(), true, false, nullptr), CS_OK);
    CsSetVersionFlagsForTesting(saved);
    EXPECT_EQ(std::string(mutex.name), name);
    // A name without prefix is looked up in the namespace of the session, so a mutex made under
    // "Global\" would not be found here.
    HANDLE opened = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    EXPECT_NE(opened, nullptr);
    if (opened != nullptr)
        CloseHandle(opened);
    CsMutexClose(&mutex);
}

TEST(CsWin32Test, HandleValidity) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(IsHandleValid(event));
    CloseHandle(event);
    // Uses a made-up value, since Windows may give the value of a closed handle to a new object.
    EXPECT_FALSE(IsHandleValid(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFFFFF0))));
}

}  // namespace
