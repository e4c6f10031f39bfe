// The message library: texts and formatting, delivery to the thread's or the
// process's routine, progress bars and memory probes.
#include "platform/msglib.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "guarded_pages.h"
#include "platform/charlib.h"
#include "support/message_capture.h"

namespace {

// Brings UTF-16 text into the form in which the capture keeps messages. One unit needs at most 3
// bytes, and a surrogate pair takes 4 for its two units, so three bytes per unit and one for the
// terminator suffice.
std::string Utf8(const std::u16string& text) {
    std::string result(text.size() * 3 + 1, '\0');
    // The length -1 means up to and including the terminator, so the result counts it too. Three
    // Cyrillic letters give 7, of which 6 remain; a failed conversion gives an empty string.
    const int written = ConvertUtf16ToUtf8(text.c_str(), -1, &result[0], result.size(), 0);
    result.resize(written > 0 ? static_cast<size_t>(written - 1) : 0);
    return result;
}

// ---- texts and formatting ---------------------------------------------------------

TEST(MsgTextsTest, EveryPrintedIdHasAText) {
    const uint32_t ids[] = {1001, 1005, 1008, 1012, 1025, 1030, 1031, 1032, 1033, 1200, 1202, 1204,
                            1206, 1208, 1210, 1212, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 1259,
                            1300, 2153, 2155, 2400, 2402, 2404, 3110, 3111, 3274, 7000, 7001, 7002,
                            7003, 7004, 7005, 7010};
    for (uint32_t id : ids) {
        char text[256];
        EXPECT_GT(MsgLoad(id, text, sizeof text), 0u) << id;
    }
    // Both ends of the range are included. Text 1342 from it fills the first place of message 1300
    // in a later test.
    for (uint32_t id = 1340; id <= 1382; ++id) {
        char text[64];
        EXPECT_GT(MsgLoad(id, text, sizeof text), 0u) << id;
    }
    char text[16];
    // This text is a bare placeholder, so the caller supplies the whole message. MsgLoad returns
    // it unfilled, and the result counts characters without the terminator.
    EXPECT_EQ(MsgLoad(1005, text, sizeof text), 2u);
    EXPECT_STREQ(text, "%s");
    EXPECT_EQ(MsgLoad(1025, text, sizeof text), 2u);
    EXPECT_STREQ(text, "%s");
    // An unknown id gives 0 and an empty text. The buffer still held "%s", so the call must have
    // cleared it.
    EXPECT_EQ(MsgLoad(9999, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");

    char16_t wide[16];
    // The size of a wide buffer is given in units, not in bytes.
    EXPECT_EQ(MsgLoadW(3111, wide, 16), 4u);
    EXPECT_EQ(std::u16string(wide), u"file");
    // A short buffer gets a terminated beginning.
    EXPECT_EQ(MsgLoad(3110, text, 4), 3u);
    // Four bytes hold three characters and the terminator, and the result counts the characters
    // stored.
    EXPECT_STREQ(text, "dir");
}

// The formatter against the C library on the conversions both know.
TEST(MsgFormatTest, AgreesWithPrintf) {
    struct Case {
        const char* format;
        unsigned value;
    };
    // Includes the odd cases: a zero with precision 0 prints nothing, and a zero under "%#X" gets
    // no prefix.
    const Case numbers[] = {
        {"%u", 0},       {"%u", 4294967295u}, {"%5u|", 42},   {"%-5u|", 42}, {"%05u", 42},
        {"%.3u", 7},     {"%.0u", 0},         {"%x", 0xBEEF}, {"%X", 0xBEEF}, {"%#x", 0x1F},
        {"%#X", 0},      {"%8.4X|", 0xAB},    {"%2.2u", 5},   {"%3.3u", 12},  {"%-#8x|", 255},
    };
    for (const Case& c : numbers) {
        char expected[64];
        char actual[64];
        // The C library supplies the expected text, so each format here must be one it defines as
        // well.
        snprintf(expected, sizeof expected, c.format, c.value);
        EXPECT_EQ(MsgFormat(actual, sizeof actual, c.format, c.value), strlen(expected)) << c.format;
        EXPECT_STREQ(actual, expected) << c.format;
    }
    // The smallest int is written as a difference because 2147483648 does not fit an int. It has
    // no positive counterpart, so a formatter that simply negates the value would overflow.
    const int signedValues[] = {0, 7, -7, 2147483647, -2147483647 - 1};
    const char* signedFormats[] = {"%d", "%+d", "% d", "%6d|", "%-6d|", "%06d", "%.4d"};
    for (int value : signedValues) {
        for (const char* format : signedFormats) {
            char expected[64];
            char actual[64];
            snprintf(expected, sizeof expected, format, value);
            MsgFormat(actual, sizeof actual, format, value);
            EXPECT_STREQ(actual, expected) << format << " " << value;
        }
    }
    // Precision cuts the text before the width pads it: "[%6.3s]" gives "[   abc]".
    const char* textFormats[] = {"%s", "[%8s]", "[%-8s]", "[%.2s]", "[%6.3s]", "%s%%"};
    for (const char* format : textFormats) {
        char expected[64];
        char actual[64];
        snprintf(expected, sizeof expected, format, "abcde");
        MsgFormat(actual, sizeof actual, format, "abcde");
        EXPECT_STREQ(actual, expected) << format;
    }
    char actual[64];
    MsgFormat(actual, sizeof actual, "%c%c|%3c|%-3c|", 'a', 'b', 'c', 'd');
    EXPECT_STREQ(actual, "ab|  c|d  |");
    // A star takes its number from the arguments, ahead of the value it applies to: 4 and then 1
    // give "[   1]".
    MsgFormat(actual, sizeof actual, "[%*u][%-*u][%.*s]", 4, 1u, 4, 2u, 2, "xyz");
    EXPECT_STREQ(actual, "[   1][2   ][xy]");
    // The C library leaves a null text undefined, so the expected result is written out here.
    MsgFormat(actual, sizeof actual, "%s", static_cast<const char*>(nullptr));
    EXPECT_STREQ(actual, "(null)");
    // Not a conversion of ours: kept as written.
    MsgFormat(actual, sizeof actual, "100%q done");
    EXPECT_STREQ(actual, "100%q done");
}

TEST(MsgFormatTest, ShortBufferIsCutAndTerminated) {
    char buffer[6];
    // The filling shows that the terminator comes from the call and was not there before.
    memset(buffer, 'x', sizeof buffer);
    // The full text "abcdef-12" has 9 characters. Five of them and the terminator fit, and the
    // result is the full length, as with snprintf, so a caller can tell that the text was cut.
    EXPECT_EQ(MsgFormat(buffer, sizeof buffer, "%s-%u", "abcdef", 12u), 9u);
    EXPECT_STREQ(buffer, "abcde");
    // A null buffer of size 0 only measures the text.
    EXPECT_EQ(MsgFormat(nullptr, 0, "%u", 12345u), 5u);
}

TEST(MsgFormatTest, WideFormatTakesWideTexts) {
    char16_t buffer[64];
    // In the wide form "%s" takes UTF-16 texts, and widths and precisions count units. The single
    // character is passed as an int, as the promotion of variable arguments would turn it into one
    // anyway.
    MsgFormatW(buffer, 64, "[%s|%-6s|%.1s] %u %c", u"Жук", u"ab", u"Юг", 42u, static_cast<int>(u'Ω'));
    EXPECT_EQ(std::u16string(buffer), u"[Жук|ab    |Ю] 42 Ω");
    // A surrogate pair counts as two units, as in every UTF-16 text.
    MsgFormatW(buffer, 64, "%s", u"\U0001F600!");
    EXPECT_EQ(std::u16string(buffer), u"\U0001F600!");
}

// ---- printing and routing ------------------------------------------------------------

TEST(MsgPrintTest, FillsTheTextOfTheIdWithItsArguments) {
    // The capture must exist before the first print, as it takes the messages of this thread only
    // while it lives.
    MessageCapture capture;
    // The first two arguments arrive as the level and the id; those from the fourth on fill the
    // text's placeholders in order.
    MsgPrint(2, 1202, 1, "data.bin", 2u);
    MsgPrint(3, 1005, 1, "Inconsistency detected in FsVolumeZoneSeparator::Command()");
    MsgPrint(0, 1025, 1, "Value of parameter or field \"mxSpeedAndMode::BookType\" is bad");
    MsgPrint(2, 7001, 1, "a.iso", "b.iso");
    MsgPrint(2, 1032, 1, "QNAPI.VOL", 87u);
    MsgPrintW(0, 7010, 1, u"C:\\Фото\\a.jpg", u"file", u"\\Pictures");
    const std::vector<MessageCapture::Entry> messages = capture.Messages();
    ASSERT_EQ(messages.size(), 6u);

    EXPECT_EQ(messages[0].level, 2u);
    EXPECT_EQ(messages[0].id, 1202u);
    EXPECT_FALSE(messages[0].wide);
    EXPECT_EQ(messages[0].text, "The file data.bin could not be opened (error 2).");
    EXPECT_EQ(messages[1].level, 3u);
    EXPECT_EQ(messages[1].text, "Inconsistency detected in FsVolumeZoneSeparator::Command()");
    EXPECT_EQ(messages[2].text, "Value of parameter or field \"mxSpeedAndMode::BookType\" is bad");
    // For this and the next message the arguments alone are looked for, so the wording around them
    // may change.
    EXPECT_NE(messages[3].text.find("a.iso"), std::string::npos);
    EXPECT_NE(messages[3].text.find("b.iso"), std::string::npos);
    EXPECT_NE(messages[4].text.find("QNAPI.VOL"), std::string::npos);
    EXPECT_NE(messages[4].text.find("87"), std::string::npos);
    EXPECT_TRUE(messages[5].wide);
    EXPECT_EQ(messages[5].id, 7010u);
    // Wide messages are kept as UTF-8, so the expected text is converted the same way.
    EXPECT_EQ(messages[5].text, Utf8(u"C:\\Фото\\a.jpg added as file to \\Pictures"));
    EXPECT_EQ(capture.Count(1025), 1u);
    EXPECT_TRUE(capture.Contains(1005, "FsVolumeZoneSeparator"));
    // The search covers just the messages with the given id: the same words are in the capture,
    // but under 1005.
    EXPECT_FALSE(capture.Contains(1025, "FsVolumeZoneSeparator"));
}

TEST(MsgPrintTest, ImageRecorderMessageTakesALoadedOperationText) {
    MessageCapture capture;
    char operation[64];
    // The operation text is loaded first and handed over as an ordinary argument. The expected
    // message is built from the same loaded text, so its wording can change without breaking the
    // test.
    MsgLoad(1342, operation, sizeof operation);
    MsgPrint(2, 1300, 2, operation, "Medium not present");
    ASSERT_EQ(capture.Messages().size(), 1u);
    EXPECT_EQ(capture.Messages()[0].text,
              std::string("The image recorder failed while ") + operation + ": Medium not present");
}

// Copies each record as the routine sees it.
struct RawRecord {
    uint32_t level = 0;
    uint32_t id = 0;
    std::vector<std::string> lines;
    std::vector<uint32_t> lengths;
    // Set when a wide form of the message was available while the routine ran.
    bool lastWide = false;
};

// The routines are plain functions without a context argument, so they leave their results in
// globals, which the fixture empties before each test.
std::vector<RawRecord> g_processRecords;
std::vector<std::u16string> g_processWideLines;
// Written on the printing thread and read after that thread has been joined.
std::thread::id g_processThread;

// Copies everything while it runs, because the id and the wide form can be asked for only during
// the call.
int ProcessRoutine(const mxMessage* message) {
    RawRecord record;
    record.level = message->Level;
    record.id = MsgLastId();
    record.lastWide = MsgLastWideMessage() != nullptr;
    for (int32_t i = 0; i < message->LineCount; ++i) {
        record.lines.push_back(message->Lines[i].Text);
        record.lengths.push_back(message->Lines[i].Length);
    }
    g_processRecords.push_back(record);
    g_processThread = std::this_thread::get_id();
    return 1;
}

// Joins the lines into one text and leaves the record's own lines empty. It adds to both lists, so
// a count of the records covers calls of either routine.
int ProcessRoutineW(const mxMessageW* message) {
    RawRecord record;
    record.level = message->Level;
    record.id = MsgLastId();
    std::u16string joined;
    for (int32_t i = 0; i < message->LineCount; ++i) {
        joined += reinterpret_cast<const char16_t*>(message->Lines[i].Text);
        record.lengths.push_back(message->Lines[i].Length);
    }
    g_processWideLines.push_back(joined);
    g_processRecords.push_back(record);
    return 1;
}

class MsgRoutingTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_processRecords.clear();
        g_processWideLines.clear();
    }
    // The registration belongs to the process and would otherwise outlive the test and take the
    // messages of later ones.
    void TearDown() override { MsgRegisterMsgCbFunc(nullptr, nullptr); }
};

TEST_F(MsgRoutingTest, TextIsSplitBehindEachLineFeed) {
    ASSERT_NE(MsgRegisterMsgCbFunc(ProcessRoutine, "test"), 0);
    MsgPrint(1, 1025, 1, "first\nsecond\n third");
    MsgPrint(1, 1025, 1, "only\n");
    MsgPrint(1, 1025, 1, "");
    ASSERT_EQ(g_processRecords.size(), 3u);
    EXPECT_EQ(g_processRecords[0].id, 1025u);
    // The line feed stays with the line it ends and counts in its length, so "first\n" has 6
    // characters, and the space before "third" is kept.
    EXPECT_EQ(g_processRecords[0].lines, (std::vector<std::string>{"first\n", "second\n", " third"}));
    EXPECT_EQ(g_processRecords[0].lengths, (std::vector<uint32_t>{6, 7, 6}));
    // A line feed at the very end does not open another, empty line.
    EXPECT_EQ(g_processRecords[1].lines, (std::vector<std::string>{"only\n"}));
    // An empty text still arrives, as one empty line.
    EXPECT_EQ(g_processRecords[2].lines, (std::vector<std::string>{""}));
    EXPECT_EQ(MsgLastId(), 0u);   // only while a routine runs
}

TEST_F(MsgRoutingTest, ThreadRoutineWinsOverProcessRoutine) {
    ASSERT_NE(MsgRegisterMsgCbFunc(ProcessRoutine, "test"), 0);
    {
        MessageCapture capture;
        MsgPrint(2, 1204, 1, "here.txt", 5u);
        // Another thread has no routine of its own: the process's takes its message.
        std::thread([] { MsgPrint(2, 1204, 1, "there.txt", 5u); }).join();
        EXPECT_EQ(capture.Count(1204), 1u);
        EXPECT_TRUE(capture.Contains(1204, "here.txt"));
        // The process routine has seen the other thread's message but not this thread's, which
        // went to the capture.
        ASSERT_EQ(g_processRecords.size(), 1u);
        EXPECT_NE(g_processRecords[0].lines[0].find("there.txt"), std::string::npos);
        // The routine runs on the thread that prints and is not called back on the one that
        // registered it.
        EXPECT_NE(g_processThread, std::this_thread::get_id());
    }
    // Without the thread routine the process routine takes the thread's messages.
    MsgPrint(2, 1204, 1, "later.txt", 5u);
    ASSERT_EQ(g_processRecords.size(), 2u);
    EXPECT_NE(g_processRecords[1].lines[0].find("later.txt"), std::string::npos);
}

TEST_F(MsgRoutingTest, NestedCapturesTakeTurns) {
    // The inner capture takes over while it lives and hands the thread back to the outer one when
    // its block ends, so the outer one sees "one" and "three".
    MessageCapture outer;
    MsgPrint(0, 1025, 1, "one");
    {
        MessageCapture inner;
        MsgPrint(0, 1025, 1, "two");
        EXPECT_EQ(inner.Count(1025), 1u);
    }
    MsgPrint(0, 1025, 1, "three");
    EXPECT_EQ(outer.Count(1025), 2u);
    EXPECT_FALSE(outer.Contains(1025, "two"));
}

TEST_F(MsgRoutingTest, RegisteringOneKindRemovesTheOther) {
    ASSERT_NE(MsgRegisterMsgCbFunc(ProcessRoutine, "test"), 0);
    ASSERT_NE(MsgRegisterMsgCbFuncW(ProcessRoutineW, u"test"), 0);
    MsgPrint(0, 1025, 1, "wide only");
    // A single record means a single call. Had the 8-bit routine stayed registered, there would be
    // two.
    ASSERT_EQ(g_processRecords.size(), 1u);
    ASSERT_EQ(g_processWideLines.size(), 1u);
    MsgRegisterMsgCbFuncW(nullptr, nullptr);
    MsgPrint(0, 1025, 1, "nobody");
    // With the wide routine removed the earlier one does not come back, and the print has no
    // receiver.
    EXPECT_EQ(g_processRecords.size(), 1u);
}

TEST_F(MsgRoutingTest, EightBitPrintReachesTheWideRoutineConverted) {
    ASSERT_NE(MsgRegisterMsgCbFuncW(ProcessRoutineW, u"test"), 0);
    char ansi[64];
    ASSERT_GT(ConvertUtf16ToMb(u"Café", ansi, sizeof ansi), 0);
    // The argument is in the ANSI code page. The text is filled and then reaches the wide routine
    // with the accented letter intact.
    MsgPrint(2, 1202, 1, ansi, 13u);
    ASSERT_EQ(g_processWideLines.size(), 1u);
    EXPECT_EQ(g_processWideLines[0], u"The file Café could not be opened (error 13).");
    EXPECT_EQ(g_processRecords[0].id, 1202u);
    EXPECT_EQ(g_processRecords[0].level, 2u);
}

TEST_F(MsgRoutingTest, WidePrintReachesTheEightBitRoutineConverted) {
    ASSERT_NE(MsgRegisterMsgCbFunc(ProcessRoutine, "test"), 0);
    MsgPrintW(2, 7000, 1, u"Привет.txt");
    ASSERT_EQ(g_processRecords.size(), 1u);
    // The 8-bit routine can still get at the wide message while it runs, which matters for
    // characters the code page cannot hold.
    EXPECT_TRUE(g_processRecords[0].lastWide);
    EXPECT_EQ(g_processRecords[0].id, 7000u);
    // The ANSI form of the text, with '?' for what the code page lacks.
    char expected[64];
    // The expected text goes through the same conversion, so the test holds under any ANSI code
    // page.
    ASSERT_GT(ConvertUtf16ToMb(u"File: Привет.txt", expected, sizeof expected), 0);
    EXPECT_EQ(g_processRecords[0].lines[0], expected);
}

TEST_F(MsgRoutingTest, WidePrintToTheCaptureKeepsEveryCharacter) {
    MessageCapture capture;
    // The letter Ё and the surrogate pair could be lost on a detour through the ANSI form, so the
    // comparison shows that the capture gets the wide text.
    MsgPrintW(2, 1252, 1, u"Ёлка\U0001F384.wav", 2u);
    ASSERT_EQ(capture.Messages().size(), 1u);
    EXPECT_TRUE(capture.Messages()[0].wide);
    EXPECT_EQ(capture.Messages()[0].text, Utf8(u"The source file Ёлка\U0001F384.wav was not found (error 2)."));
}

// ---- progress bars -----------------------------------------------------------------------

std::vector<MsgStatusEvent> g_events;
// The default is meant to match no event code, so StatusRoutine lets every bar go on until a test
// picks a code.
uint32_t g_cancelOnCode = 0xFFFFFFFFu;

// Keeps a copy of each event, as the tests compare them after the bar is gone. Returning nonzero
// asks the bar to cancel.
uint32_t StatusRoutine(const MsgStatusEvent* event) {
    g_events.push_back(*event);
    return event->code == g_cancelOnCode ? 1 : 0;
}

class MsgBarTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_events.clear();
        g_cancelOnCode = 0xFFFFFFFFu;
        // The status routine belongs to the thread, so it must be registered on the one that runs
        // the test body.
        MsgRegisterThreadStatFunc(StatusRoutine);
    }
    void TearDown() override { MsgRegisterThreadStatFunc(nullptr); }
};

TEST_F(MsgBarTest, EveryChangeSendsAnEvent) {
    // The number 6 comes back as the bar kind in every event.
    MsgBar* bar = MsgBarCreateEx(nullptr, 6);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(MsgBarGetHandle(bar), nullptr);
    MsgBarEnableCancelling(bar, 1);
    MsgBarSetText1(bar, "Writing track 1");
    MsgBarSetText2(bar, "");
    MsgBarSetRange(bar, 1000);
    MsgBarSetPos(bar, 10);
    MsgBarAddPos(bar, 5);
    // A position above the range is held at the total, so this arrives as 1000.
    MsgBarSetPos(bar, 0xFFFFFFFFu);
    // Sends no event of its own: the list below goes straight from the last position to the end.
    MsgBarPeekAndDispatch(bar);
    EXPECT_EQ(MsgBarHasBeenCancelled(bar), 0);
    MsgBarDestroy(bar);

    struct Expected {
        uint32_t code;
        uint32_t total;
        uint32_t position;
        const char* text;
    };
    // Each event carries the state after the change, so the ADDPOS event shows 10 + 5 = 15 and not
    // the step of 5. The text is filled only in events that set one.
    const Expected expected[] = {
        {MSG_EVENT_BEGIN, 0, 0, ""},        {MSG_EVENT_TEXT1, 0, 0, "Writing track 1"},
        {MSG_EVENT_TEXT2, 0, 0, ""},        {MSG_EVENT_RANGE, 1000, 0, ""},
        {MSG_EVENT_SETPOS, 1000, 10, ""},   {MSG_EVENT_ADDPOS, 1000, 15, ""},
        {MSG_EVENT_SETPOS, 1000, 1000, ""}, {MSG_EVENT_END, 1000, 1000, ""},
    };
    // Stops on a wrong number of events, since the loop would otherwise index past the expected
    // list.
    ASSERT_EQ(g_events.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < g_events.size(); ++i) {
        EXPECT_EQ(g_events[i].code, expected[i].code) << i;
        EXPECT_EQ(g_events[i].total, expected[i].total) << i;
        EXPECT_EQ(g_events[i].position, expected[i].position) << i;
        EXPECT_STREQ(g_events[i].text, expected[i].text) << i;
        EXPECT_EQ(g_events[i].barKind, 6u) << i;
    }
}

TEST_F(MsgBarTest, NonzeroResultOfTheStatusRoutineCancels) {
    // Only the MsgBarAddPos call below meets this code, so the range and position events before it
    // must leave the bar uncancelled.
    g_cancelOnCode = MSG_EVENT_ADDPOS;
    MsgBar* bar = MsgBarCreateEx(nullptr, 7);
    ASSERT_NE(bar, nullptr);
    MsgBarEnableCancelling(bar, 1);
    MsgBarSetRange(bar, 10);
    MsgBarSetPos(bar, 1);
    EXPECT_EQ(MsgBarHasBeenCancelled(bar), 0);
    MsgBarAddPos(bar, 1);
    EXPECT_NE(MsgBarHasBeenCancelled(bar), 0);
    MsgBarSetPos(bar, 3);   // stays cancelled
    EXPECT_NE(MsgBarHasBeenCancelled(bar), 0);
    MsgBarDestroy(bar);

    // A new bar starts uncancelled.
    g_cancelOnCode = 0xFFFFFFFFu;
    // The cancelled state belongs to the bar and not to the thread or its routine.
    bar = MsgBarCreateEx(nullptr, 7);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(MsgBarHasBeenCancelled(bar), 0);
    MsgBarDestroy(bar);
}

TEST_F(MsgBarTest, LongTextIsShortenedToTheBarLine) {
    const std::string longText = "C:\\a very long folder name\\another long folder name\\and a file name.iso";
    MsgBar* bar = MsgBarCreateEx(nullptr, 6);
    ASSERT_NE(bar, nullptr);
    MsgBarSetText1(bar, longText.c_str());
    MsgBarDestroy(bar);
    // The events are begin, text and end, so the text is at index 1.
    ASSERT_EQ(g_events.size(), 3u);
    const std::string shown = g_events[1].text;
    // The 71 characters are shortened to 63, dots included. Beginning and end are kept and the
    // middle gives way, so both the drive and the file name stay readable.
    EXPECT_EQ(shown.size(), 63u);
    EXPECT_NE(shown.find("..."), std::string::npos);
    EXPECT_EQ(shown.substr(0, 10), longText.substr(0, 10));
    EXPECT_EQ(shown.substr(shown.size() - 10), longText.substr(longText.size() - 10));

    char small[8];
    // Five letters and the terminator fit into 8 bytes, so the text stays as it is.
    MsgTruncate("short", small, sizeof small);
    EXPECT_STREQ(small, "short");
}

TEST_F(MsgBarTest, ThreadWithoutStatusRoutineGetsNoEvents) {
    // The fixture's routine belongs to the test's thread, so this one has none. Its bar must still
    // be created and accept changes, without reporting a cancel.
    std::thread([] {
        MsgBar* bar = MsgBarCreateEx(nullptr, 6);
        ASSERT_NE(bar, nullptr);
        MsgBarSetRange(bar, 5);
        MsgBarSetPos(bar, 5);
        EXPECT_EQ(MsgBarHasBeenCancelled(bar), 0);
        MsgBarDestroy(bar);
    }).join();
    EXPECT_TRUE(g_events.empty());
}

// ---- probes ------------------------------------------------------------------------------

void SomeCode() {}

TEST(MsgProbeTest, NullIsAlwaysBad) {
    EXPECT_NE(ResIsBadReadPtr(nullptr, 4), 0);
    EXPECT_NE(ResIsBadWritePtr(nullptr, 4, 0), 0);
    EXPECT_NE(ResIsBadCodePtr(nullptr), 0);
    EXPECT_NE(ResIsBadStringPtrOrLen(nullptr, 10), 0);
    EXPECT_NE(ResIsBadStringPtrOrLenW(nullptr, 10), 0);
    EXPECT_NE(ResIsBadStructLenReadPtr(nullptr, 4), 0);
    EXPECT_NE(ResIsBadStructLenWritePtr(nullptr, 4), 0);
}

TEST(MsgProbeTest, ValidBuffersAndCode) {
    // Larger than two pages of 4 KiB, so the probes have to step across page borders.
    std::vector<unsigned char> heap(10000, 0x5A);
    unsigned char stack[64] = {};
    EXPECT_EQ(ResIsBadReadPtr(heap.data(), heap.size()), 0);
    EXPECT_EQ(ResIsBadWritePtr(heap.data(), heap.size(), 0), 0);
    EXPECT_EQ(ResIsBadWritePtr(stack, sizeof stack, 1), 0);
    EXPECT_EQ(ResIsBadCodePtr(reinterpret_cast<const void*>(&SomeCode)), 0);
    EXPECT_NE(ResIsBadCodePtr(heap.data()), 0);   // data is not code
    // The limit counts characters without the terminator: three letters pass a limit of 3, four do
    // not, and an empty text passes a limit of 0.
    EXPECT_EQ(ResIsBadStringPtrOrLen("abc", 3), 0);
    EXPECT_NE(ResIsBadStringPtrOrLen("abcd", 3), 0);
    EXPECT_EQ(ResIsBadStringPtrOrLen("", 0), 0);
    EXPECT_EQ(ResIsBadStringPtrOrLenW(u"abc", 1024), 0);
    EXPECT_NE(ResIsBadStringPtrOrLenW(u"abc", 2), 0);
    // The write probe leaves every byte as it was.
    EXPECT_EQ(std::vector<unsigned char>(10000, 0x5A), heap);
}

TEST(MsgProbeTest, ProtectedPagesAnswerInsteadOfFaulting) {
    GuardedPages pages(3);
    ASSERT_NE(pages.Page(0), nullptr);
    const size_t page = pages.PageSize();
    // The pages are filled first, as they cannot be written once the protection is set. Page 0
    // stays writable, page 1 becomes readable and page 2 gives no access.
    memset(pages.Page(0), 0x11, page);
    memset(pages.Page(1), 0x22, page);
    pages.Protect(1, PageAccess::Read);
    pages.Protect(2, PageAccess::None);

    EXPECT_EQ(ResIsBadReadPtr(pages.Page(1), page), 0);
    EXPECT_NE(ResIsBadWritePtr(pages.Page(1), 1, 0), 0);
    EXPECT_NE(ResIsBadReadPtr(pages.Page(2), 1), 0);
    EXPECT_NE(ResIsBadWritePtr(pages.Page(2), 1, 0), 0);
    // Ranges that reach into a worse page.
    EXPECT_NE(ResIsBadWritePtr(pages.Page(1) - 16, 32, 0), 0);
    // These 16 bytes end exactly at the border, so a probe that looked one byte too far would
    // touch the read-only page and answer wrongly.
    EXPECT_EQ(ResIsBadWritePtr(pages.Page(1) - 16, 16, 0), 0);
    // The first byte is readable and the second is not: one bad byte spoils the range.
    EXPECT_NE(ResIsBadReadPtr(pages.Page(2) - 1, 2), 0);
    EXPECT_EQ(ResIsBadReadPtr(pages.Page(0), 2 * page), 0);
    EXPECT_NE(ResIsBadCodePtr(pages.Page(2)), 0);
    // Nothing changed where the write probe passed.
    for (size_t i = 0; i < page; ++i)
        ASSERT_EQ(pages.Page(0)[i], 0x11);

    // Texts that end at the last byte before the guard page, or run into it.
    unsigned char* end = pages.Page(2);
    // Page 1 must be writable again so that texts can be placed at its very end.
    pages.Protect(1, PageAccess::ReadWrite);
    // Three letters and the terminator fill the last 4 bytes before the guard page. The probe must
    // stop at the terminator, although the limit of 1024 would let it run on.
    memcpy(end - 4, "abc", 4);
    EXPECT_EQ(ResIsBadStringPtrOrLen(reinterpret_cast<const char*>(end - 4), 1024), 0);
    // Copies the letters without their terminator, so the search for it runs into the guard page.
    memcpy(end - 4, "abcd", 4);
    EXPECT_NE(ResIsBadStringPtrOrLen(reinterpret_cast<const char*>(end - 4), 1024), 0);
    const char16_t wide[] = u"xy";
    // Two characters and the terminator take 6 bytes, again ending right at the border.
    memcpy(end - sizeof wide, wide, sizeof wide);
    EXPECT_EQ(ResIsBadStringPtrOrLenW(reinterpret_cast<const char16_t*>(end - sizeof wide), 260), 0);
    memcpy(end - 4, u"zz", 4);
    EXPECT_NE(ResIsBadStringPtrOrLenW(reinterpret_cast<const char16_t*>(end - 4), 260), 0);
}

TEST(MsgProbeTest, RecordsAreProbedOverTheirStructLength) {
    GuardedPages pages(2);
    ASSERT_NE(pages.Page(0), nullptr);
    const size_t page = pages.PageSize();
    pages.Protect(1, PageAccess::None);
    // Leaves room for exactly 16 bytes before the guard page, so a record of that length fits and
    // a longer one does not.
    unsigned char* record = pages.Page(1) - 16;
    uint32_t length = 16;
    // A record carries its own length in its first 4 bytes, and the probes take the range to check
    // from there.
    memcpy(record, &length, 4);
    // The filling makes it visible which bytes are cleared afterwards.
    memset(record + 4, 0xEE, 12);
    EXPECT_EQ(ResIsBadStructLenReadPtr(record, 4), 0);
    EXPECT_EQ(ResIsBadStructLenWritePtr(record, 4), 0);
    // Clears the 12 bytes behind the length field and keeps the field itself, so the record can
    // still be probed by its length.
    ResClearStructLen(record, 4);
    memcpy(&length, record, 4);
    EXPECT_EQ(length, 16u);
    for (int i = 4; i < 16; ++i)
        EXPECT_EQ(record[i], 0) << i;

    length = 17;   // one byte into the guard page
    memcpy(record, &length, 4);
    EXPECT_NE(ResIsBadStructLenReadPtr(record, 4), 0);
    EXPECT_NE(ResIsBadStructLenWritePtr(record, 4), 0);

    pages.Protect(0, PageAccess::Read);
    // The length field can be read here, but the page is read-only, so the write probe must refuse
    // the record.
    EXPECT_NE(ResIsBadStructLenWritePtr(pages.Page(0), 4), 0);
    // This spot, 32 bytes before the guard page, was never written. Fresh pages are zeroed, so the
    // record's length reads as 0, and the read probe accepts it.
    EXPECT_EQ(ResIsBadStructLenReadPtr(pages.Page(0) + page - 16 - 16, 4), 0);
}

}  // namespace
