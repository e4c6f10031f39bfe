/*
 * Runs progress bars and text reports inside ApiCallContext scopes and checks what the registered
 * callbacks receive. In the first half RunOperation drives a bar, RecordStatus copies each status
 * record into g_records, and the tests examine the sequence. In the second half OnMessage and
 * OnMessageW flatten messages into g_deliveries, which the tests read through a locked copy. The
 * callbacks are plain functions, so their results live in globals that each fixture clears in
 * SetUp. Callbacks are registered before the call scope opens, except where a test is about
 * changing them during a call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/api_frame.h"
#include "base/msg_routing.h"
#include "base/report.h"
#include "logging_fixture.h"
#include "platform/msglib.h"
#include "qnapi32.h"

namespace {

// The offsets leave 64 bytes for each text: 16 + 64 = 80, and 80 + 64 = 144, the full size.
static_assert(sizeof(mxStatus) == 144, "the status record is 144 bytes");
static_assert(offsetof(mxStatus, Total) == 8 && offsetof(mxStatus, Position) == 12, "status layout");
static_assert(offsetof(mxStatus, Text1) == 16 && offsetof(mxStatus, Text2) == 80, "status layout");

// Has no lock, unlike g_deliveries, so status records must not arrive from several threads at
// once.
std::vector<mxStatus> g_records;
uint32_t g_cancelAt = 0;   // the record number whose answer is nonzero (0: never)

MXBOOL MXAPI RecordStatus(const mxStatus* status) {
    g_records.push_back(*status);
    // The record is stored first, so counting starts at 1 and a g_cancelAt of 0 never matches.
    // Only that one record is answered with nonzero; later ones get 0 again.
    return g_records.size() == g_cancelAt ? 1 : 0;
}

class StatusCallback : public LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        g_records.clear();
        g_cancelAt = 0;
        uint32_t status = 0;
        ASSERT_TRUE(MxRegisterStatCbFunc(nullptr, &status, RecordStatus));
    }
};

// What a recording does with its bar: text, range, steps, polls for cancel.
uint32_t RunOperation(uint32_t barKind, uint32_t steps) {
    MsgBar* bar = MsgBarCreateEx(nullptr, barKind);
    if (bar == nullptr)
        return 6;
    // Cancelling is enabled before the first step, since the loop polls for it after every step.
    MsgBarEnableCancelling(bar, 1);
    MsgBarSetText1(bar, "Writing track 1");
    MsgBarSetText2(bar, "Lead-in");
    // The range comes after both texts, so an operation that is reported as begun here already
    // carries them.
    MsgBarSetRange(bar, steps);
    uint32_t result = 0;
    for (uint32_t i = 0; i < steps; ++i) {
        MsgBarAddPos(bar, 1);
        if (MsgBarHasBeenCancelled(bar) != 0) {
            result = 7;
            // Leaves the loop instead of returning, so a cancelled bar is destroyed too.
            break;
        }
    }
    MsgBarDestroy(bar);
    return result;
}

TEST_F(StatusCallback, SeesBegunRunningAndEnded) {
    {
        ApiCallContext call(nullptr, "MxVolWriteToDisc");
        EXPECT_EQ(RunOperation(6, 4), 0u);
    }
    // Three records guarantee that the loop over the middle ones runs at least once.
    ASSERT_GE(g_records.size(), 3u);
    EXPECT_EQ(g_records.front().State, MXSTAT_BEGUN);
    EXPECT_EQ(g_records.back().State, MXSTAT_ENDED);
    for (size_t i = 1; i + 1 < g_records.size(); ++i)
        EXPECT_EQ(g_records[i].State, MXSTAT_RUNNING) << i;
    // Positions may repeat but must not go backwards.
    uint32_t last = 0;
    for (const mxStatus& record : g_records) {
        EXPECT_EQ(record.Kind, 1u);   // bar kind 6: recording a volume
        EXPECT_EQ(record.Total, 4u);
        EXPECT_LE(record.Position, record.Total);
        EXPECT_GE(record.Position, last);
        last = record.Position;
        EXPECT_STREQ(record.Text1, "Writing track 1");
        EXPECT_STREQ(record.Text2, "Lead-in");
    }
    EXPECT_EQ(g_records.back().Position, 4u);
}

TEST_F(StatusCallback, KindsFollowTheBarKinds) {
    // Each pair is the bar kind passed in and the Kind expected in its records.
    const uint32_t kinds[][2] = {{6, 1}, {10, 2}, {8, 3}, {2, 4}, {9, 5}, {7, 6}, {5, 7}};
    for (const auto& kind : kinds) {
        // Without this, records of the previous bar kind would fail the check below.
        g_records.clear();
        {
            ApiCallContext call(nullptr, "Call");
            RunOperation(kind[0], 2);
        }
        ASSERT_FALSE(g_records.empty()) << "bar kind " << kind[0];
        for (const mxStatus& record : g_records)
            EXPECT_EQ(record.Kind, kind[1]);
    }
    g_records.clear();
    {
        ApiCallContext call(nullptr, "Call");
        RunOperation(3, 2);   // no kind of its own: not reported
    }
    EXPECT_TRUE(g_records.empty());
}

TEST_F(StatusCallback, ANonzeroAnswerCancelsWithSeven) {
    // The second record is answered with nonzero, RunOperation then sees the bar as cancelled and
    // returns 7 long before its 100 steps are done.
    g_cancelAt = 2;
    uint32_t result = 0;
    {
        ApiCallContext call(nullptr, "MxVolWriteToDisc");
        result = RunOperation(6, 100);
    }
    EXPECT_EQ(result, kCancelled);
    EXPECT_LT(g_records.size(), 10u);
    EXPECT_EQ(g_records.back().State, MXSTAT_ENDED);
}

TEST_F(StatusCallback, AnotherKindEndsTheOpenOperationFirst) {
    {
        ApiCallContext call(nullptr, "Call");
        MsgBar* recording = MsgBarCreateEx(nullptr, 6);
        MsgBarSetRange(recording, 10);
        MsgBarSetPos(recording, 3);
        // Creating the second bar must add exactly one record, the end of the first operation. The
        // new operation is reported as begun only once its range is set.
        const size_t before = g_records.size();
        MsgBar* verifying = MsgBarCreateEx(nullptr, 7);
        ASSERT_EQ(g_records.size(), before + 1);
        EXPECT_EQ(g_records.back().Kind, 1u);
        EXPECT_EQ(g_records.back().State, MXSTAT_ENDED);
        // The bar stood at 3 of 10, yet the end record shows the full total.
        EXPECT_EQ(g_records.back().Position, 10u);
        MsgBarSetRange(verifying, 5);
        EXPECT_EQ(g_records.back().Kind, 6u);
        EXPECT_EQ(g_records.back().State, MXSTAT_BEGUN);
        MsgBarDestroy(verifying);
        MsgBarDestroy(recording);
    }
}

TEST_F(StatusCallback, CallsKeepTheCallbackTheyBeganWith) {
    ApiCallContext call(nullptr, "Call");
    uint32_t status = 0;
    // Removes the callback while the call is open; the call still reports to RecordStatus, which
    // it took over when it began.
    ASSERT_TRUE(MxRegisterStatCbFunc(nullptr, &status, nullptr));
    RunOperation(6, 2);
    EXPECT_FALSE(g_records.empty());
}

// ---- message routing ---------------------------------------------------------------

struct Delivery {
    MXHWND context;
    std::string text;
    bool wide;
};

std::mutex g_deliveriesLock;
std::vector<Delivery> g_deliveries;

void MXAPI OnMessage(MXHWND context, const mxMessage* message) {
    std::string text;
    // Lines are joined without a separator, and a message with no lines gives an empty text.
    for (int32_t i = 0; i < message->LineCount; ++i)
        text += message->Lines[i].Text;
    std::lock_guard<std::mutex> lock(g_deliveriesLock);
    g_deliveries.push_back({context, text, false});
}

void MXAPI OnMessageW(MXHWND context, const mxMessageW* message) {
    std::string text;
    for (int32_t i = 0; i < message->LineCount; ++i) {
        for (const MXWCHAR* p = message->Lines[i].Text; *p != 0; ++p)
            text += static_cast<char>(*p);
    }
    std::lock_guard<std::mutex> lock(g_deliveriesLock);
    g_deliveries.push_back({context, text, true});
}

class MessageRouting : public LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        std::lock_guard<std::mutex> lock(g_deliveriesLock);
        g_deliveries.clear();
    }
    // Returns a copy, so tests can examine it without holding the lock.
    std::vector<Delivery> Deliveries() {
        std::lock_guard<std::mutex> lock(g_deliveriesLock);
        return g_deliveries;
    }
};

TEST_F(MessageRouting, AThreadWithoutACallGivesContextZero) {
    uint32_t status = 0;
    ASSERT_TRUE(MxRegisterMsgCbFunc(nullptr, &status, OnMessage));
    // Its address merely serves as a distinct non-null context to compare with.
    int window = 0;
    MXHWND context = reinterpret_cast<MXHWND>(&window);
    {
        ApiCallContext call(context, "Call");
        ReportText(LEVEL_INFO, "from the call");
        std::thread other([] { ReportText(LEVEL_INFO, "from another thread"); });
        // Joining inside the scope keeps the call active while the thread reports, and fixes the
        // order of the two deliveries.
        other.join();
    }
    const std::vector<Delivery> seen = Deliveries();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text, "from the call");
    EXPECT_EQ(seen[0].context, context);
    EXPECT_EQ(seen[1].text, "from another thread");
    EXPECT_EQ(seen[1].context, nullptr);
}

TEST_F(MessageRouting, OneKindOfCallbackReplacesTheOther) {
    uint32_t status = 0;
    ASSERT_TRUE(MxRegisterMsgCbFunc(nullptr, &status, OnMessage));
    {
        ApiCallContext call(nullptr, "Call");
        ReportText(LEVEL_INFO, "ansi");
        // Registered while a call is active: the routine changes at once.
        ASSERT_TRUE(MxRegisterMsgCbFuncW(nullptr, &status, OnMessageW));
        ReportText(LEVEL_INFO, "wide");
    }
    const std::vector<Delivery> seen = Deliveries();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].wide);
    EXPECT_EQ(seen[0].text, "ansi");
    EXPECT_TRUE(seen[1].wide);
    EXPECT_EQ(seen[1].text, "wide");
}

TEST_F(MessageRouting, ARejectedCallbackLeavesNone) {
    uint32_t status = 0;
    ASSERT_TRUE(MxRegisterMsgCbFunc(nullptr, &status, OnMessage));
    // A non-null address that cannot be a routine: registration must fail, and it also drops the
    // OnMessage registered just before.
    EXPECT_FALSE(MxRegisterMsgCbFuncW(nullptr, &status, reinterpret_cast<MXMSGCBFUNCW>(static_cast<uintptr_t>(0x10))));
    EXPECT_EQ(status, kBadPointer);
    {
        ApiCallContext call(nullptr, "Call");
        ReportText(LEVEL_INFO, "to the log");
    }
    EXPECT_TRUE(Deliveries().empty());
    // With no callback left the text goes to the log, as a line of its own.
    EXPECT_NE(Log().find("\r\nto the log\r\n"), std::string::npos);
}

TEST_F(MessageRouting, NoMessageRoutineOutsideCalls) {
    uint32_t status = 0;
    ASSERT_TRUE(MxRegisterMsgCbFunc(nullptr, &status, OnMessage));
    // No ApiCallContext exists here, so the registered routine is not used.
    ReportText(LEVEL_INFO, "nobody listens");
    EXPECT_TRUE(Deliveries().empty());
}

}  // namespace
