/*
 * Checks how messages travel from the reporting functions to the log file and to a registered
 * callback. The tests set up the store, the ini file or an old log, make a first call so that the
 * settings are read, then report inside an ApiCallContext and compare the log text. Further tests
 * append from several threads at once and check the helpers that shorten the program name and join
 * message lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/api_frame.h"
#include "base/log_file.h"
#include "base/msg_routing.h"
#include "base/report.h"
#include "base/settings.h"
#include "logging_fixture.h"
#include "platform/msglib.h"
#include "qnapi32.h"

namespace {

// The UTF-8 byte order mark, which a log in that encoding carries once, at its very beginning.
const std::string kMark = "\xEF\xBB\xBF";

// Guards g_seen, which the callback fills. Seen hands out a copy, so tests can search it without
// holding the lock.
std::mutex g_seenLock;
std::vector<std::string> g_seen;

// Joins the lines of a message without any separator and stores them as one entry, so the number
// of entries equals the number of messages delivered.
void MXAPI Collect(MXHWND, const mxMessage* message) {
    std::string text;
    for (int32_t i = 0; i < message->LineCount; ++i)
        text += message->Lines[i].Text;
    std::lock_guard<std::mutex> lock(g_seenLock);
    g_seen.push_back(text);
}

std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(g_seenLock);
    return g_seen;
}

void ClearSeen() {
    std::lock_guard<std::mutex> lock(g_seenLock);
    g_seen.clear();
}

size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    // The search goes on one character after each hit, so overlapping matches count as well: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Checks "dddd/dd/dd dd:dd:dd:ddd)\r\n" at the start of the text; gives its length.
size_t TimeLength(const std::string& text) {
    // Each # stands for one digit and everything else must match literally. A full match gives 26,
    // while 0 means that the text is too short or differs.
    const char* shape = "####/##/## ##:##:##:###)\r\n";
    size_t i = 0;
    for (; shape[i] != 0; ++i) {
        if (i >= text.size())
            return 0;
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == '#' ? !digit : text[i] != shape[i])
            return 0;
    }
    return i;
}

std::string Two(unsigned value) {
    char text[8];
    snprintf(text, sizeof text, "%2.2u", value);
    return text;
}

class LogFile : public LoggingTest {};

TEST_F(LogFile, TheHeaderHasItsExactForm) {
    struct Case {
        const char* path;
        const char* shown;
    };
    const Case cases[] = {
        {"/opt/app/short", "short"},
        {"C:\\Apps\\tool.exe", "tool.exe"},
        {"D:name.exe", "name.exe"},
        {"/x/abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz012345"},          // 32: whole
        {"/x/abcdefghijklmnopqrstuvwxyz0123456", "abcdefghijklmnopqrstuvwxyz0123..."},        // 33: cut
        {"C:\\Apps\\abcdefghijklmnopqrstuvwxyz0123456789.exe", "abcdefghijklmnopqrstuvwxyz0123..."},
    };
    // The first call reads the settings and settles what happens to an old log, so it has to come
    // before the entries that are compared.
    FirstCall();
    for (const Case& c : cases) {
        // Removing the log for each case puts the header under test at the very start of the file.
        remove(logPath_.c_str());
        SetExecutablePathForTesting(c.path);
        CsSystemTime before{};
        CsGetLocalTime(&before);
        {
            ApiCallContext call(nullptr, "HeaderTest");
            ReportText(LEVEL_WARNING, "line one\nline two");
        }
        const std::string log = Log();
        const std::string head = std::string("##WARNING: ('") + c.shown + "', Thread " +
                                 std::to_string(CsGetCurrentThreadId()) + ", Time ";
        ASSERT_EQ(log.compare(0, head.size(), head), 0) << log;
        const std::string rest = log.substr(head.size());
        const size_t time = TimeLength(rest);
        ASSERT_NE(time, 0u) << rest;
        // Only the date, the first ten characters, is compared with the clock, because the time
        // moves on between taking it and writing the entry.
        EXPECT_EQ(rest.substr(0, 10), std::to_string(before.year) + "/" + Two(before.month) + "/" + Two(before.day));
        // The line break inside the text is written as CR LF, and the last line gets one although
        // the text has none.
        EXPECT_EQ(rest.substr(time), "line one\r\nline two\r\n");
    }
}

TEST_F(LogFile, LevelsHaveTheirLabels) {
    FirstCall();
    {
        ApiCallContext call(nullptr, "LevelTest");
        // Levels 0 to 3 have labels of their own; 4, the first value beyond them, and the distant
        // 200 both fall back to the unknown one.
        for (uint32_t level : {0u, 1u, 2u, 3u, 4u, 200u})
            MsgPrint(level, 1025, 1, "text");
    }
    const std::string log = Log();
    std::vector<std::string> labels;
    // A label runs from its two marks to the next colon. Stepping on by two keeps the same marks
    // from being found again.
    for (size_t at = 0; (at = log.find("##", at)) != std::string::npos; at += 2)
        labels.push_back(log.substr(at, log.find(':', at) - at));
    const std::vector<std::string> expected = {"##INFO", "##WARNING", "##ERROR", "##PANIC", "##Unknown Code",
                                               "##Unknown Code"};
    EXPECT_EQ(labels, expected);
}

TEST_F(LogFile, NoCallbackMeansEveryMessageIsLogged) {
    FirstCall();
    {
        ApiCallContext call(nullptr, "Call");
        ReportText(LEVEL_ERROR, "first");
        ReportInternalError("second");
    }
    // The header ends with a line break, so the pattern matches the message only as a complete
    // line of its own, and the count shows that it was written once.
    EXPECT_EQ(CountOf(Log(), "\r\nfirst\r\n"), 1u);
    EXPECT_EQ(CountOf(Log(), "\r\nsecond\r\n"), 1u);
    EXPECT_EQ(Log().compare(0, 7, "##ERROR"), 0);   // ANSI: no mark
}

TEST_F(LogFile, Utf8LogsBeginWithOneMark) {
    StoreSetting("LogFileInUtf8", 1);
    FirstCall();
    EXPECT_TRUE(LogInUtf8());
    {
        ApiCallContext call(nullptr, "Call");
        // The two characters, U+0416 and U+00E9, each take two bytes in UTF-8: D0 96 and C3 A9.
        MsgPrintW(LEVEL_INFO, 1025, 1, u"\u0416\u00E9 wide");
        ReportText(LEVEL_INFO, "narrow");
    }
    const std::string log = Log();
    ASSERT_EQ(log.compare(0, 3, kMark), 0);
    // Two entries were written, one from wide and one from narrow text, yet the mark appears once
    // because only the start of the file gets it.
    EXPECT_EQ(CountOf(log, kMark), 1u);
    EXPECT_NE(log.find("\r\n\xD0\x96\xC3\xA9 wide\r\n"), std::string::npos);
    EXPECT_NE(log.find("\r\nnarrow\r\n"), std::string::npos);
}

TEST_F(LogFile, AKeptLogStaysInTheEncodingItBeganWith) {
    // Began in UTF-8: stays so, although the setting says ANSI.
    StoreSetting("KeepLogFile", 1);
    StoreSetting("LogFileInUtf8", 0);
    // The old log has to be in place before the first call, since that is when its encoding is
    // looked up.
    ASSERT_TRUE(WriteWholeFile(logPath_, kMark + "old\r\n"));
    FirstCall();
    EXPECT_TRUE(LogInUtf8());
    {
        ApiCallContext call(nullptr, "Call");
        ReportText(LEVEL_INFO, "new");
    }
    std::string log = Log();
    EXPECT_EQ(log.compare(0, 8, kMark + "old\r\n"), 0);
    EXPECT_EQ(CountOf(log, kMark), 1u);
    EXPECT_NE(log.find("\r\nnew\r\n"), std::string::npos);
}

TEST_F(LogFile, AKeptEmptyLogIsWrittenInAnsi) {
    StoreSetting("KeepLogFile", 1);
    StoreSetting("LogFileInUtf8", 1);
    ASSERT_TRUE(WriteWholeFile(logPath_, ""));
    FirstCall();
    // An existing file without a mark counts as ANSI even when it is empty, so the UTF-8 setting
    // has no effect here. The next test shows the difference when the file is missing.
    EXPECT_FALSE(LogInUtf8());
    {
        ApiCallContext call(nullptr, "Call");
        ReportText(LEVEL_INFO, "new");
    }
    EXPECT_EQ(Log().compare(0, 6, "##INFO"), 0);
}

TEST_F(LogFile, AKeptLogThatIsMissingTakesTheSetting) {
    StoreSetting("KeepLogFile", 1);
    StoreSetting("LogFileInUtf8", 1);
    FirstCall();
    EXPECT_TRUE(LogInUtf8());
    {
        ApiCallContext call(nullptr, "Call");
        ReportText(LEVEL_INFO, "new");
    }
    // Nine bytes are compared: three of the mark and six of the label. With no old file to follow,
    // the setting decides and the first entry brings the mark.
    EXPECT_EQ(Log().compare(0, 9, kMark + "##INFO"), 0);
}

TEST_F(LogFile, WithoutKeepLogFileTheOldLogIsDeleted) {
    ASSERT_TRUE(WriteWholeFile(logPath_, "old entries\r\n"));
    FirstCall();
    // The old log goes as soon as the settings are read, before any message is reported.
    EXPECT_FALSE(PathExists(logPath_));
    {
        ApiCallContext call(nullptr, "Call");
        ReportText(LEVEL_INFO, "new");
    }
    EXPECT_EQ(Log().find("old entries"), std::string::npos);
}

// A value stored as text counts as missing: the ini's value is taken and stored
// back as a DWORD in its place.
TEST_F(LogFile, ANonDwordSettingIsReplaced) {
    WriteStringSetting("Logging", "KeepLogFile", "1");
    uint32_t value = 99;
    // The text value is there but is not returned as a DWORD, which is what sends the library to
    // the ini file.
    EXPECT_FALSE(SettingsReadDword("Logging", "KeepLogFile", &value));
    IniSetting("KeepLogFile", "1");
    ASSERT_TRUE(WriteWholeFile(logPath_, "old\r\n"));
    FirstCall();
    EXPECT_EQ(Log(), "old\r\n");   // kept
    ASSERT_TRUE(SettingsReadDword("Logging", "KeepLogFile", &value));
    EXPECT_EQ(value, 1u);
}

TEST_F(LogFile, ANonDwordSettingWithoutIniIsZero) {
    WriteStringSetting("Logging", "KeepLogFile", "1");
    // Without an ini file there is nothing to fall back on, so the setting becomes 0 and the old
    // log is deleted.
    SetEnvironment("QN_TASK_INI", nullptr);
    ASSERT_TRUE(WriteWholeFile(logPath_, "old\r\n"));
    FirstCall();
    EXPECT_FALSE(PathExists(logPath_));
    uint32_t value = 99;
    ASSERT_TRUE(SettingsReadDword("Logging", "KeepLogFile", &value));
    EXPECT_EQ(value, 0u);
}

TEST_F(LogFile, TheIniSectionServesWhenTheStoreHasNoValue) {
    IniSetting("DisplayDebugMessages", "1");
    IniSetting("LogFileInUtf8", "0");
    FirstCall();
    EXPECT_TRUE(DebugMessagesOn());
    uint32_t value = 99;
    // The value taken from the ini file is also written to the store, where later reads find it
    // first.
    ASSERT_TRUE(SettingsReadDword("Logging", "DisplayDebugMessages", &value));
    EXPECT_EQ(value, 1u);
    ASSERT_TRUE(SettingsReadDword("Logging", "KeepLogFile", &value));   // missing in both: 0, stored
    EXPECT_EQ(value, 0u);
}

TEST_F(LogFile, TheStoreWinsOverTheIni) {
    // A stored 0 is a value like any other and does not count as missing, so the ini line is not
    // consulted.
    StoreSetting("DisplayDebugMessages", 0);
    IniSetting("DisplayDebugMessages", "1");
    FirstCall();
    EXPECT_FALSE(DebugMessagesOn());
}

TEST_F(LogFile, DebugMessagesLogEveryCall) {
    StoreSetting("DisplayDebugMessages", 7);   // any nonzero value is on
    ClearSeen();
    uint32_t status = 0;
    // Registering the callback is the first call of this test and so also reads the settings; no
    // separate FirstCall is needed.
    ASSERT_TRUE(MxRegisterMsgCbFunc(nullptr, &status, Collect));
    mxModuleInfo info;
    ASSERT_TRUE(MxGetModuleInfo(nullptr, &status, &info));
    const std::vector<std::string> seen = Seen();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Entering MxGetModuleInfo."), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Leaving MxGetModuleInfo."), seen.end());
    // With debug messages the log has them too, although a callback is set.
    EXPECT_NE(Log().find("\r\nEntering MxGetModuleInfo.\r\n"), std::string::npos);
    EXPECT_NE(Log().find("\r\nLeaving MxGetModuleInfo.\r\n"), std::string::npos);
}

TEST_F(LogFile, WithACallbackAndNoDebugMessagesOnlyTheCallbackSees) {
    ClearSeen();
    uint32_t status = 0;
    ASSERT_TRUE(MxRegisterMsgCbFunc(nullptr, &status, Collect));
    mxModuleInfo info;
    ASSERT_TRUE(MxGetModuleInfo(nullptr, &status, &info));
    {
        ApiCallContext call(nullptr, "Call");
        ReportText(LEVEL_ERROR, "for the callback");
    }
    const std::vector<std::string> seen = Seen();
    // Exactly one message arrives: with debug messages off, MxGetModuleInfo reports neither its
    // entering nor its leaving.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "for the callback");
    EXPECT_EQ(Log(), "");
}

// Entries are appended whole, even when several writers append at once.
TEST_F(LogFile, ConcurrentEntriesInterleaveWhole) {
    constexpr int kThreads = 8;
    constexpr int kEntries = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int n = 0; n < kEntries; ++n) {
                std::string entry = "T" + std::to_string(t) + "-" + std::to_string(n) + ":";
                // The length depends on thread and entry number and lies between 1 and 900. Thread
                // 2, entry 30 gives 1 + 1112 % 900 = 213 letters "c", so the reader below can
                // recompute it from the key alone.
                entry += std::string(static_cast<size_t>(1 + (n * 37 + t) % 900), static_cast<char>('a' + t));
                entry += "\r\n";
                // The append function is called directly, without the call lock, so nothing but
                // the append itself keeps the entries apart.
                LogFileAppend(logPath_.c_str(), nullptr, entry.data(), entry.size());
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const std::string log = Log();
    std::set<std::string> keys;
    size_t at = 0;
    while (at < log.size()) {
        const size_t end = log.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = log.substr(at, end - at);
        const size_t colon = line.find(':');
        ASSERT_NE(colon, std::string::npos) << line.substr(0, 40);
        // The thread number is read as a single digit, which limits kThreads to ten.
        const int t = line[1] - '0';
        const int n = std::stoi(line.substr(line.find('-') + 1));
        ASSERT_EQ(line.size() - colon - 1, static_cast<size_t>(1 + (n * 37 + t) % 900));
        // A foreign letter would mean that another thread's entry got into this one, even if the
        // length happened to match.
        ASSERT_EQ(line.find_first_not_of(static_cast<char>('a' + t), colon + 1), std::string::npos);
        // The insertion fails for a key already seen, so an entry written twice is noticed; the
        // final count of 2400 shows that none was lost.
        EXPECT_TRUE(keys.insert(line.substr(0, colon)).second);
        at = end + 2;
    }
    EXPECT_EQ(keys.size(), static_cast<size_t>(kThreads * kEntries));
}

TEST(LogExecutableName, CutsLongNames) {
    char name[40];
    LogExecutableName("C:\\Apps\\abcdefghijklmnopqrstuvwxyz0123456789.exe", name, sizeof name);
    // A name of more than 32 characters keeps its first 30 and gets three dots, 33 in all, which
    // fits the buffer with its terminator.
    EXPECT_STREQ(name, "abcdefghijklmnopqrstuvwxyz0123...");
    LogExecutableName("plain", name, sizeof name);
    EXPECT_STREQ(name, "plain");
    LogExecutableName("dir/", name, sizeof name);
    // The name is what follows the last separator, so a path that ends in one gives an empty
    // string.
    EXPECT_STREQ(name, "");
}

TEST(JoinMessageLines, Table) {
    struct Case {
        std::vector<const char*> lines;
        size_t size;
        const char* joined;
    };
    // The size includes the terminator, so size 4 leaves room for "abc". A line break needs two
    // places: "abc" and a break at size 5 lose the c to make room for the CR. A lone break at size
    // 2 has no character to give up and stays a plain LF.
    const Case cases[] = {
        {{"one\n", "two"}, 64, "one\r\ntwo"},
        {{"a", "b", "c"}, 64, "abc"},
        {{"abcdef"}, 4, "abc"},
        {{"ab\n"}, 5, "ab\r\n"},
        {{"abc\n"}, 5, "ab\r\n"},   // one place left: CR takes the last character's place
        {{"\n"}, 2, "\n"},
        {{"x"}, 1, ""},
        {{}, 8, ""},
    };
    for (const Case& c : cases) {
        std::vector<mxMsgLine> lines;
        for (const char* text : c.lines)
            lines.push_back(mxMsgLine{static_cast<uint32_t>(strlen(text)), text});
        const mxMessage message{0, static_cast<int32_t>(lines.size()), lines.data()};
        char buffer[64];
        // The buffer is filled with a visible character first, so a missing terminator makes the
        // comparison fail instead of passing by chance on a zero byte.
        memset(buffer, '#', sizeof buffer);
        JoinMessageLines(&message, buffer, c.size);
        EXPECT_STREQ(buffer, c.joined) << "size " << c.size;

        // All wide strings are created before any pointer to them is taken. A growing vector moves
        // its strings, and short ones may hold their characters inside the object, so earlier
        // pointers would dangle.
        std::vector<std::u16string> wideTexts;
        for (const char* text : c.lines)
            wideTexts.emplace_back(text, text + strlen(text));
        std::vector<mxMsgLineW> wideLines;
        for (const std::u16string& text : wideTexts)
            wideLines.push_back(mxMsgLineW{static_cast<uint32_t>(text.size()),
                                           reinterpret_cast<const MXWCHAR*>(text.c_str())});
        const mxMessageW wide{0, static_cast<int32_t>(wideLines.size()), wideLines.data()};
        char16_t wideBuffer[64];
        // The wide version gets the same size, counted in characters and not bytes, and has to cut
        // and expand at the same places.
        JoinMessageLinesW(&wide, wideBuffer, c.size);
        const std::string expected = c.joined;
        EXPECT_EQ(std::u16string(wideBuffer), std::u16string(expected.begin(), expected.end()));
    }
}

}  // namespace
