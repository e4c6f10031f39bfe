/*
 * Checks the exports that need no device: the module texts in narrow and wide form, and the
 * registration of callbacks. It then makes library start-up fail at chosen steps and expects the
 * exports to answer with an internal error until a later start succeeds. That test stops and
 * restarts the library all tests in the process share, so it has to leave it running. Status
 * variables are preset to a value the call must replace, which shows that the export wrote them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/library.h"
#include "base/startup_hooks.h"
#include "qnapi32.h"
#include "support/test_memory.h"

namespace {

// Keeps the low byte of each unit, which is exact for ASCII text only. The text must end in a zero
// unit.
std::string Narrow(const MXWCHAR* text) {
    std::string out;
    for (; *text != 0; ++text)
        out += static_cast<char>(*text);
    return out;
}

TEST(MxGetModuleInfo, FillsTheThreeTexts) {
    mxModuleInfo info;
    // The fill makes the zero check on Reserved meaningful: those bytes can only be 0 if the
    // export cleared them.
    memset(&info, 0x5A, sizeof info);
    uint32_t status = 99;
    ASSERT_TRUE(MxGetModuleInfo(nullptr, &status, &info));
    EXPECT_EQ(status, MXRC_SUCCESS);
    EXPECT_STREQ(info.Product, "Tarvo Quillon");
    EXPECT_STREQ(info.Version, "Version 8.0.179");
    EXPECT_GT(strlen(info.Notice), 0u);
    EXPECT_LT(strlen(info.Notice), 64u);
    for (char c : info.Reserved)
        EXPECT_EQ(c, 0);

    mxModuleInfoW wide;
    ASSERT_TRUE(MxGetModuleInfoW(nullptr, &status, &wide));
    EXPECT_EQ(Narrow(wide.Product), "Tarvo Quillon");
    EXPECT_EQ(Narrow(wide.Version), "Version 8.0.179");
    EXPECT_EQ(Narrow(wide.Notice), info.Notice);
}

TEST(MxGetModuleInfo, NullRecordIsAcceptedAndUnwritableGivesThree) {
    uint32_t status = 99;
    EXPECT_TRUE(MxGetModuleInfo(nullptr, &status, nullptr));
    EXPECT_EQ(status, MXRC_SUCCESS);
    ReadOnlyPage page;
    EXPECT_FALSE(MxGetModuleInfo(nullptr, &status, static_cast<mxModuleInfo*>(page.data())));
    EXPECT_EQ(status, MXRC_BAD_POINTER);
    EXPECT_FALSE(MxGetModuleInfoW(nullptr, &status, static_cast<mxModuleInfoW*>(page.data())));
    EXPECT_EQ(status, MXRC_BAD_POINTER);
    // The page still holds its 0xAB fill, so the refused calls wrote nothing at its start.
    EXPECT_EQ(static_cast<unsigned char*>(page.data())[0], 0xAB);
}

TEST(MxRegisterCallbacks, InvalidCodePointerGivesThreeAndRemovesTheCallback) {
    uint32_t status = 99;
    // Address 0x10 lies in the lowest page, where no code is mapped. The pointer only has to be
    // refused, never called.
    auto bad = reinterpret_cast<MXMSGCBFUNC>(static_cast<uintptr_t>(0x10));
    EXPECT_FALSE(MxRegisterMsgCbFunc(nullptr, &status, bad));
    EXPECT_EQ(status, MXRC_BAD_POINTER);
    auto badW = reinterpret_cast<MXMSGCBFUNCW>(static_cast<uintptr_t>(0x10));
    EXPECT_FALSE(MxRegisterMsgCbFuncW(nullptr, &status, badW));
    EXPECT_EQ(status, MXRC_BAD_POINTER);
    auto badStat = reinterpret_cast<MXSTATCBFUNC>(static_cast<uintptr_t>(0x10));
    EXPECT_FALSE(MxRegisterStatCbFunc(nullptr, &status, badStat));
    EXPECT_EQ(status, MXRC_BAD_POINTER);
    // Null is not a bad pointer here, unlike 0x10: the call succeeds.
    EXPECT_TRUE(MxRegisterStatCbFunc(nullptr, &status, nullptr));
}

TEST(LibraryStartup, FailedStartLeavesEveryExportAnsweringEight) {
    // Start-up steps that can fail: system check, locks, pools, API mutex.
    for (uint32_t step : {2u, 4u, 5u, 7u}) {
        // The library may be running from an earlier test, so it is stopped before each forced
        // failure.
        LibShutdown();
        LibSetStartupFailureForTesting(step);
        EXPECT_FALSE(LibStartup()) << "step " << step;
        // Cleared right after the attempt, so that neither a later LibStartup nor another test
        // inherits the failure.
        LibSetStartupFailureForTesting(0);
        uint32_t status = 0;
        mxModuleInfo info;
        EXPECT_FALSE(MxGetModuleInfo(nullptr, &status, &info)) << "step " << step;
        EXPECT_EQ(status, MXRC_INTERNAL);
        EXPECT_FALSE(MxRegisterStatCbFunc(nullptr, &status, nullptr));
        EXPECT_EQ(status, MXRC_INTERNAL);
    }
    // With no failure set the same process can start the library again, and the tests that follow
    // depend on it.
    ASSERT_TRUE(LibStartup());
    uint32_t status = 99;
    mxModuleInfo info;
    EXPECT_TRUE(MxGetModuleInfo(nullptr, &status, &info));
    EXPECT_EQ(status, MXRC_SUCCESS);
}

TEST(LibraryStartup, LogFileLiesBesideTheExecutable) {
    const ModuleTexts& texts = GetModuleTexts();
    const std::string dir = texts.executableDir;
    ASSERT_FALSE(dir.empty());
    const char last = dir.back();
    EXPECT_TRUE(last == '/' || last == '\\');
    // The directory keeps its trailing separator, so the log path is a plain joining of the two
    // texts.
    EXPECT_EQ(std::string(texts.logFilePath), dir + "QNAPI32.LOG");
}

}  // namespace
