// Conversions checked against converters nobody here wrote: glibc's iconv
// program and Python's codecs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "base/charset.h"
#include "platform/charlib.h"
#include "support/scratch.h"

namespace {

const char* const kPython = "/usr/bin/python3";

bool ToolPresent(const char* path) {
    return access(path, X_OK) == 0;
}

// Runs a shell command; its standard output, or an empty text with ok false.
std::string RunCommand(const std::string& command, bool* ok) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *ok = false;
        return output;
    }
    char piece[4096];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, pipe)) != 0)
        output.append(piece, got);
    const int status = pclose(pipe);
    *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return output;
}

std::string Bytes(const char16_t* wide, size_t units) {
    return std::string(reinterpret_cast<const char*>(wide), units * sizeof(char16_t));
}

class OutsideConverters : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ToolPresent("/usr/bin/iconv")) << "iconv (glibc) is missing: run scripts/setup.sh";
        ASSERT_TRUE(ToolPresent(kPython)) << kPython << " is missing: run scripts/setup.sh";
    }
    ScratchDir dir_;
};

// Every byte of code page 1252 decodes as iconv and Python decode it, and back.
TEST_F(OutsideConverters, CodePage1252AgainstIconvAndPython) {
    std::string all;
    for (int i = 1; i < 256; ++i)
        all += static_cast<char>(i);
    // The five bytes 1252 leaves undefined are kept apart: the system's own
    // conversion maps them to the C1 controls of the same number.
    const std::string undefined = "\x81\x8D\x8F\x90\x9D";
    std::string defined;
    for (char c : all) {
        if (undefined.find(c) == std::string::npos)
            defined += c;
    }
    const std::string input = dir_.File("cp1252.bin");
    ASSERT_TRUE(WriteWholeFile(input, defined));

    char16_t wide[256];
    const int units = ConvertCodePageToUtf16(CHAR_CP_WESTERN, defined.c_str(), static_cast<int>(defined.size()), wide, 256);
    ASSERT_EQ(units, static_cast<int>(defined.size()) + 1);
    const std::string ours = Bytes(wide, defined.size());

    bool ok = false;
    const std::string iconvOut = RunCommand("iconv -f CP1252 -t UTF-16LE '" + input + "'", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ours, iconvOut);
    const std::string pythonOut = RunCommand(std::string(kPython) + " -c \"import sys; sys.stdout.buffer.write(open('" + input +
                                          "','rb').read().decode('cp1252').encode('utf-16-le'))\"",
                                      &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ours, pythonOut);

    char back[256];
    ASSERT_EQ(ConvertUtf16ToCodePage(CHAR_CP_WESTERN, wide, units - 1, back, sizeof back, 0, 0, nullptr), units);
    EXPECT_EQ(std::string(back, defined.size()), defined);

    char16_t c1[8];
    ASSERT_EQ(ConvertCodePageToUtf16(CHAR_CP_WESTERN, undefined.c_str(), 5, c1, 8), 6);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(c1[i], static_cast<unsigned char>(undefined[i]));
}

// The OEM page of this system (437) decoded by CharSetHelp as iconv does.
TEST_F(OutsideConverters, OemPageAgainstIconv) {
    ASSERT_EQ(CharOemCodePage(), static_cast<uint32_t>(CHAR_CP_OEM_US));
    std::string all;
    for (int i = 0x20; i < 256; ++i)
        all += static_cast<char>(i);
    const std::string input = dir_.File("cp437.bin");
    ASSERT_TRUE(WriteWholeFile(input, all));
    char16_t wide[300];
    ASSERT_EQ(CharSetHelp::ConvertFromOem(all.c_str(), -1, wide, 300), all.size());
    bool ok = false;
    const std::string iconvOut = RunCommand("iconv -f CP437 -t UTF-16LE '" + input + "'", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(Bytes(wide, all.size()), iconvOut);
    char back[300];
    ASSERT_EQ(CharSetHelp::ConvertToOem(wide, -1, back, sizeof back, '?', nullptr), all.size());
    EXPECT_EQ(std::string(back), all);
}

// UTF-16 with surrogate pairs: the marked host-name form is Python's UTF-8, and
// the names come back as Python's UTF-16.
TEST_F(OutsideConverters, Utf16WithSurrogatePairsAgainstPython) {
    // Latin, Cyrillic, CJK, and characters beyond the BMP (U+1F600, U+10348, U+10FFFD).
    const char* const text = "A\xC3\xA9\xD0\x96\xE4\xB8\xAD\xF0\x9F\x98\x80\xF0\x90\x8D\x88\xF4\x8F\xBF\xBDz";
    const std::string input = dir_.File("text.utf8");
    ASSERT_TRUE(WriteWholeFile(input, text));
    bool ok = false;
    const std::string pythonWide = RunCommand(std::string(kPython) + " -c \"import sys; sys.stdout.buffer.write(open('" +
                                           input + "','rb').read().decode('utf-8').encode('utf-16-le'))\"",
                                       &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(pythonWide.size() % 2, 0u);

    const std::string marked = std::string("\xEF\xBB\xBF") + text;
    char16_t wide[64];
    ASSERT_EQ(HostNameToWide(marked.c_str(), wide, 64), kSuccess);
    size_t units = 0;
    while (wide[units] != 0)
        ++units;
    EXPECT_EQ(Bytes(wide, units), pythonWide);
    const std::string iconvWide = RunCommand("iconv -f UTF-8 -t UTF-16LE '" + input + "'", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(Bytes(wide, units), iconvWide);

    char back[128];
    ASSERT_EQ(WideToHostName(wide, back, sizeof back), kSuccess);
    EXPECT_EQ(std::string(back), marked);
    // The ANSI form of this system is UTF-8 as well.
    if (CharAnsiIsUtf8() != 0) {
        char16_t fromAnsi[64];
        ASSERT_EQ(mx_mbtwc(text, fromAnsi, 64), kSuccess);
        EXPECT_EQ(Bytes(fromAnsi, units), pythonWide);
        char ansi[128];
        ASSERT_EQ(mx_wctmb(fromAnsi, ansi, sizeof ansi), kSuccess);
        EXPECT_STREQ(ansi, text);
    }
}

// Python refuses the same malformed UTF-8 that the host names refuse.
TEST_F(OutsideConverters, MalformedUtf8IsRefusedAsByPython) {
    const char* const bad[] = {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
    for (const char* sample : bad) {
        const std::string input = dir_.File("bad.bin");
        ASSERT_TRUE(WriteWholeFile(input, sample));
        bool ok = true;
        RunCommand(std::string(kPython) + " -c \"open('" + input + "','rb').read().decode('utf-8')\" 2>/dev/null", &ok);
        EXPECT_FALSE(ok);
        char16_t wide[16];
        EXPECT_EQ(HostNameToWide((std::string("\xEF\xBB\xBF") + sample).c_str(), wide, 16), kBadFileName);
    }
}

}  // namespace
