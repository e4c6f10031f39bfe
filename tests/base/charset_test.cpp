/*
 * Exercises the text handling under file names: conversion between narrow and UTF-16 text, number
 * formatting, name comparison, wildcards, path clean-up and the host file calls. The host name
 * tests turn on one convention: a name that starts with kMark is UTF-8, and one without it is in
 * the system's ANSI page. Several failing calls are checked for what they leave in the output as
 * well as for their code, and a MessageCapture made before the calls shows whether they raised a
 * message. Checks whose bytes depend on the system's ANSI or OEM page run only where that page is
 * in use.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/charset.h"
#include "platform/charlib.h"
#include "support/scratch.h"
#include "support/message_capture.h"

namespace {

// Makes a string of a terminated buffer, so that EXPECT_EQ compares the text and not the
// addresses.
std::u16string U(const char16_t* text) {
    return text;
}

// One UTF-16 unit needs at most three UTF-8 bytes, so four per unit and a terminator are enough.
// The length -1 makes the count include the terminator: four Cyrillic letters give n = 9 and a
// text of 8 bytes. A failed conversion gives an empty text.
std::string Utf8(const std::u16string& text) {
    std::string out(text.size() * 4 + 1, '\0');
    const int n = ConvertUtf16ToUtf8(text.c_str(), -1, &out[0], out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
    return out;
}

const std::string kMark = "\xEF\xBB\xBF";

TEST(MxMbtwc, ConvertsWhatFitsAndRefusesWhatDoesNot) {
    char16_t buffer[4];
    // Three characters and the terminator fill the four places exactly, the longest text that
    // still passes.
    EXPECT_EQ(mx_mbtwc("abc", buffer, 4), kSuccess);
    EXPECT_EQ(U(buffer), u"abc");
    // Ten characters into four: refused with an empty output, never cut.
    buffer[0] = u'x';
    EXPECT_EQ(mx_mbtwc("0123456789", buffer, 4), kPathTooLong);
    EXPECT_EQ(buffer[0], 0);
    // A null source counts as an empty text and succeeds.
    EXPECT_EQ(mx_mbtwc(nullptr, buffer, 4), kSuccess);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(mx_mbtwc("", buffer, 4), kSuccess);

    char narrow[4];
    EXPECT_EQ(mx_wctmb(u"abc", narrow, 4), kSuccess);
    EXPECT_STREQ(narrow, "abc");
    // Four characters need a fifth place for the terminator. This direction reports a text that is
    // too long as kBadFileName, where mx_mbtwc gives kPathTooLong, so a caller cannot treat the
    // two codes alike.
    EXPECT_EQ(mx_wctmb(u"abcd", narrow, 4), kBadFileName);
    EXPECT_STREQ(narrow, "");
}

// A text that does not convert is the caller's bad input: 409 and an empty
// output, and no message (the caller names the text).
TEST(MxMbtwc, AnUnconvertibleTextIsTheCallersToReport) {
    MessageCapture capture;
    // 0xD800 is a high surrogate with no low one after it, which no valid text contains. The
    // output starts as "x", so finding it empty proves that the failing call cleared it.
    const char16_t lone[] = {u'a', 0xD800, 0};
    char narrow[16] = "x";
    EXPECT_EQ(mx_wctmb(lone, narrow, sizeof narrow), kBadFileName);
    EXPECT_STREQ(narrow, "");
    // These two bytes are malformed only when read as UTF-8; another ANSI page may give them
    // characters.
    if (CharAnsiIsUtf8() != 0) {
        char16_t wide[16] = {u'x'};
        EXPECT_EQ(mx_mbtwc("\xC0\xAF", wide, 16), kBadFileName);   // an overlong "/"
        EXPECT_EQ(wide[0], 0);
    }
    EXPECT_TRUE(capture.Messages().empty());
}

TEST(MxPrintfWU, FormatsIntoTheGivenSizeOnly) {
    char16_t out[16];
    // The precision in %2.2u pads 7 to "07", which makes a name of 12 characters.
    EXPECT_EQ(mx_printfW1U(out, 16, u"VTS_%2.2u_0.VOB", 7), kSuccess);
    EXPECT_EQ(U(out), u"VTS_07_0.VOB");
    EXPECT_EQ(mx_printfW2U(out, 16, u"%u-%04X", 12, 0xBEEF), kSuccess);
    EXPECT_EQ(U(out), u"12-BEEF");

    MessageCapture capture;
    // The result needs 12 characters and a terminator: 12 places are too few.
    char16_t small[13];
    // All 13 places are filled but the call is told of 12, so small[12] is a guard: it keeps its
    // '#' only if nothing is written past the given size.
    for (char16_t& c : small)
        c = u'#';
    EXPECT_EQ(mx_printfW1U(small, 12, u"VTS_%2.2u_0.VOB", 7), kInternalError);
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(small[12], u'#');
    EXPECT_TRUE(capture.Contains(1005, "buffer overflow in mx_printfW1U()"));

    // The format holds no number at all, yet its own 256 characters are already more than the 16
    // places.
    std::u16string longFormat(256, u'a');
    EXPECT_EQ(mx_printfW2U(out, 16, longFormat.c_str(), 1, 2), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "buffer overflow in mx_printfW2U()"));
    // Only numbers can be formatted, and no more of them than are given.
    EXPECT_EQ(mx_printfW1U(out, 16, u"%s", 1), kInternalError);
    EXPECT_EQ(mx_printfW1U(out, 16, u"%u %u", 1), kInternalError);
    EXPECT_EQ(mx_printfW1U(out, 16, u"100%%", 1), kSuccess);
    EXPECT_EQ(U(out), u"100%");
}

TEST(CharSetHelp, OemConversionsCutAndCompose) {
    char16_t wide[4];
    // Unlike mx_mbtwc, this conversion cuts: four places take "ABC" and the terminator, and the
    // result 3 leaves the terminator out. A length in place of -1 limits what is read, so 2 gives
    // "AB".
    EXPECT_EQ(CharSetHelp::ConvertFromOem("ABCDEF", -1, wide, 4), 3u);
    EXPECT_EQ(U(wide), u"ABC");
    EXPECT_EQ(CharSetHelp::ConvertFromOem("ABCDEF", 2, wide, 4), 2u);
    EXPECT_EQ(U(wide), u"AB");

    // The expected bytes hold for code page 437 alone, where 0x82 is the e with an acute accent.
    if (CharOemCodePage() == CHAR_CP_OEM_US) {
        char16_t accented[4];
        EXPECT_EQ(CharSetHelp::ConvertFromOem("\x82", -1, accented, 4), 1u);
        EXPECT_EQ(accented[0], 0x00E9);
        char oem[8];
        int defaultUsed = 0;
        // e with a combining acute accent becomes the one precomposed letter.
        const char16_t composed[] = {u'e', 0x0301, u'x', 0};
        EXPECT_EQ(CharSetHelp::ConvertToOem(composed, -1, oem, sizeof oem, '_', &defaultUsed), 2u);
        EXPECT_EQ(std::string(oem), "\x82x");
        EXPECT_EQ(defaultUsed, 0);
        // U+0416, a Cyrillic letter, has no place in page 437, so the given '_' stands in for it
        // and the flag turns from 0 to 1.
        EXPECT_EQ(CharSetHelp::ConvertToOem(u"\u0416a", -1, oem, sizeof oem, '_', &defaultUsed), 2u);
        EXPECT_EQ(std::string(oem), "_a");
        EXPECT_EQ(defaultUsed, 1);
    }
    MessageCapture capture;
    char tiny[2];
    // Towards OEM a text that does not fit is not cut: "abc" needs four bytes, two are given, and
    // the result is 0 with a message.
    EXPECT_EQ(CharSetHelp::ConvertToOem(u"abc", -1, tiny, sizeof tiny, '_', nullptr), 0u);
    EXPECT_TRUE(capture.Contains(1005, "WideCharToMultiByte() failed in CharSetHelp::ConvertToOem()"));
}

TEST(CodePage1252, EveryByteRoundTrips) {
    ASSERT_NE(CharIsCodePageAvailable(CHAR_CP_WESTERN), 0);
    char bytes[256];
    // Byte value i is stored at index i - 1, since zero would end the text; hence the "- 1" in the
    // look-ups below.
    for (int i = 1; i < 256; ++i)
        bytes[i - 1] = static_cast<char>(i);
    bytes[255] = 0;
    char16_t wide[256];
    // 255 characters go in and 256 are counted, because the result includes the terminator. The
    // way back counts alike.
    ASSERT_EQ(ConvertCodePageToUtf16(CHAR_CP_WESTERN, bytes, 255, wide, 256), 256);
    EXPECT_EQ(wide[0x80 - 1], 0x20AC);   // the euro sign
    EXPECT_EQ(wide[0x9F - 1], 0x0178);
    char back[256];
    ASSERT_EQ(ConvertUtf16ToCodePage(CHAR_CP_WESTERN, wide, 255, back, 256, 0, 0, nullptr), 256);
    EXPECT_EQ(memcmp(bytes, back, 255), 0);
}

TEST(HexToWide, GivesEightUpperCaseDigits) {
    char16_t out[9] = {};
    // 6699 is 0x1A2B (4096 + 2560 + 32 + 11), padded with zeros on the left to eight digits. The
    // buffer needs a ninth place for the terminator.
    HexToWide(6699, out);
    EXPECT_EQ(U(out), u"00001A2B");
    HexToWide(0xFFFFFFFFu, out);
    EXPECT_EQ(U(out), u"FFFFFFFF");
}

// The last argument says whether case counts. The result is -1, 0 or 1, and a name that is the
// beginning of another sorts before it.
TEST(CompareNamesW, IgnoresCaseOnlyWhenAsked) {
    EXPECT_EQ(CompareNamesW(u"file", u"FILE", false), 0);
    EXPECT_NE(CompareNamesW(u"file", u"FILE", true), 0);
    EXPECT_EQ(CompareNamesW(u"file", u"file", true), 0);
    EXPECT_EQ(CompareNamesW(u"a", u"b", false), -1);
    EXPECT_EQ(CompareNamesW(u"b", u"a", true), 1);
    EXPECT_EQ(CompareNamesW(u"ab", u"a", false), 1);
    EXPECT_EQ(CompareNamesW(u"\u00E9t\u00E9", u"\u00C9T\u00C9", false), 0);
    // Full-width letters are the same name.
    EXPECT_EQ(CompareNamesW(u"\uFF21\uFF22", u"AB", true), 0);
}

TEST(MatchWildcardW, Table) {
    struct Case {
        const char16_t* name;
        const char16_t* pattern;
        bool match;
    };
    // A match must use up the whole name and the whole pattern. In "ABCABD" with "*ABD" the first
    // try fits "AB" and fails at "C", so the "*" has to be stretched over "ABC" before the rest
    // fits. "?*?" asks for at least two characters.
    const Case cases[] = {
        {u"ABC", u"a*", false},       // case counts
        {u"ABC", u"A?C", true},
        {u"AB", u"A?C", false},
        {u"AB", u"AB?", false},       // "?" does not match the end
        {u"ABC", u"*", true},
        {u"", u"*", true},
        {u"", u"", true},
        {u"", u"?", false},
        {u"ABC", u"", false},
        {u"ABC", u"A**C", true},      // a run of "*" is one
        {u"ABC", u"***", true},
        {u"ABCABD", u"*ABD", true},   // the "*" must give back what it took
        {u"ABCABC", u"*ABD", false},
        {u"A.TXT", u"*.TXT", true},
        {u"A.TXT.BAK", u"*.TXT", false},
        {u"ABC", u"?*?", true},
        {u"A", u"?*?", false},
        {u"\u00E9X", u"?X", true},
        {u"AXBXC", u"A*B*C", true},
        {u"AXBXD", u"A*B*C", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchWildcardW(c.name, c.pattern), c.match) << Utf8(c.name) << " ~ " << Utf8(c.pattern);
}

TEST(PathNormalise, DropsEmptyAndDotParts) {
    struct Case {
        const char16_t* source;
        const char16_t* target;
    };
    // Leading separators go, but one after the last part stays, as in "a\b\". A dropped "." takes
    // its separator along, so "a\." becomes "a". A ".." is kept and not resolved, and ".b" is an
    // ordinary name.
    const Case cases[] = {
        {u".\\.\\a\\\\b\\.\\c", u"a\\b\\c"},
        {u"\\", u""},
        {u".\\", u""},
        {u".", u""},
        {u"\\\\a", u"a"},
        {u"a\\.", u"a"},
        {u"a\\.b\\..\\c", u"a\\.b\\..\\c"},
        {u"a\\b\\", u"a\\b\\"},
        {u"a\\\\\\b", u"a\\b"},
    };
    for (const Case& c : cases) {
        char16_t out[64];
        EXPECT_EQ(PathNormalise(c.source, out), kSuccess) << Utf8(c.source);
        EXPECT_EQ(U(out), U(c.target)) << Utf8(c.source);
        char16_t inPlace[64];
        // The copy takes the terminator too. Source and target may be the same buffer, as the
        // result is never longer than the source.
        memcpy(inPlace, c.source, (std::u16string(c.source).size() + 1) * sizeof(char16_t));
        EXPECT_EQ(PathNormalise(inPlace, inPlace), kSuccess);
        EXPECT_EQ(U(inPlace), U(c.target));
    }
    std::u16string longPath(1030, u'x');
    char16_t out[1100];
    // The function is not told the size of the output. At 1030 characters it fails but leaves 1023
    // of them there, so the code must be checked before the path is used.
    EXPECT_EQ(PathNormalise(longPath.c_str(), out), kPathTooLong);
    EXPECT_EQ(std::u16string(out).size(), 1023u);
}

TEST(PathSplitLast, CutsAtTheLastSeparator) {
    char16_t path[] = u"a\\b";
    char16_t* last = nullptr;
    // The split happens in place: the path ends where the separator stood, and last points at the
    // text behind it.
    EXPECT_EQ(PathSplitLast(path, &last), kSuccess);
    EXPECT_EQ(U(path), u"a");
    EXPECT_EQ(U(last), u"b");
    char16_t single[] = u"name";
    EXPECT_EQ(PathSplitLast(single, &last), kSuccess);
    EXPECT_EQ(last, single);
    char16_t trailing[] = u"a\\";
    // Nothing follows the separator, so there is no last part and the pointer is set to null.
    EXPECT_EQ(PathSplitLast(trailing, &last), kNotFound);
    EXPECT_EQ(last, nullptr);
    char16_t empty[] = u"";
    EXPECT_EQ(PathSplitLast(empty, &last), kNotFound);
}

// Encodings that decode leniently to a separator or a surrogate must not pass.
TEST(HostNames, MalformedUtf8IsRefused) {
    const char* const bad[] = {
        "\xC0\xAF",           // overlong "/"
        "\xE0\x80\xAF",       // overlong "/" in three bytes
        "\xC1\x9C",           // overlong "\"
        "\xED\xA0\x80",       // an encoded high surrogate
        "\xED\xBF\xBF",       // an encoded low surrogate
        "\xF4\x90\x80\x80",   // above U+10FFFF
        "\x80",               // a lone continuation byte
        "\xE2\x82",           // cut short
    };
    for (const char* tail : bad) {
        // The bad bytes stand between good ones, so the sequence cut short is followed by "x" and
        // not by the end of the name.
        const std::string name = kMark + "dir" + tail + "x";
        char16_t wide[64];
        EXPECT_EQ(HostNameToWide(name.c_str(), wide, 64), kBadFileName);
        // The pointer starts as a value that is not null, so that null afterwards shows the failed
        // open has reset it.
        DosFile* file = reinterpret_cast<DosFile*>(1);
        const uint32_t error = OpenFileExUtf8(&file, name.c_str(), DOS_MODE_READ, 0);
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(MapHostFileError(error), kBadFileName);
    }
    char16_t wide[64];
    EXPECT_EQ(HostNameToWide(kMark.c_str(), wide, 64), kBadFileName);   // empty after the mark
    EXPECT_EQ(HostNameToWide("", wide, 64), kBadFileName);
}

TEST(HostNames, TooLongNamesAreRefusedNotCut) {
    ScratchDir dir;
    const std::string name = dir.File(std::string(200, 'n'));
    ASSERT_TRUE(WriteWholeFile(name, "x"));
    // The marked form of a name does not fit 1024 characters: no file is touched,
    // least of all the one its first 1024 characters would name.
    const std::string longName = kMark + name + std::string(1100, 'z');
    char16_t wide[1024];
    EXPECT_EQ(HostNameToWide(longName.c_str(), wide, 1024), kBadFileName);
    EXPECT_EQ(MapHostFileError(DeleteFileUtf8(longName.c_str())), kBadFileName);
    DosFile* file = nullptr;
    EXPECT_EQ(MapHostFileError(CreateFileExUtf8(&file, longName.c_str(), DOS_MODE_WRITE, DOS_ATTR_NORMAL)), kBadFileName);
    EXPECT_TRUE(PathExists(name));
    EXPECT_EQ(ReadWholeFile(name), "x");
}

TEST(HostNames, MarkedNamesGoThroughTheWideOperations) {
    ScratchDir dir;
    const std::u16string cyrillic = u"\u0424\u0430\u0439\u043B";   // "Файл"
    std::u16string widePath;
    // Widening byte by byte is right for an ASCII folder path. The cast to unsigned char keeps a
    // byte above 0x7F from being sign-extended.
    for (char c : dir.File(""))
        widePath += static_cast<char16_t>(static_cast<unsigned char>(c));
    widePath += cyrillic;
    DosFile* file = nullptr;
    ASSERT_EQ(DosCreateFileExW(&file, widePath.c_str(), DOS_MODE_WRITE, DOS_ATTR_NORMAL), 0u);
    ASSERT_EQ(DosCloseFile(file), 0u);

    char marked[1024];
    // The file was made through its wide name; opening it through the marked one shows that both
    // forms reach the same file.
    ASSERT_EQ(WideToHostName(widePath.c_str(), marked, sizeof marked), kSuccess);
    EXPECT_EQ(std::string(marked, 3), kMark);
    ASSERT_EQ(OpenFileExUtf8(&file, marked, DOS_MODE_READ, 0), 0u);
    DosCloseFile(file);

    // The same bytes without the mark are ANSI: where that is not UTF-8 they name
    // another (missing) file.
    if (CharAnsiIsUtf8() == 0) {
        EXPECT_EQ(MapHostFileError(OpenFileExUtf8(&file, marked + 3, DOS_MODE_READ, 0)), kFileNotFound);
    }

    HostFindData found;
    ASSERT_EQ(DirGetFileInformationUtf8(marked, &found), 0u);
    EXPECT_EQ(found.codePage, 65001u);
    EXPECT_EQ(std::string(found.name), Utf8(cyrillic));

    // A search over the marked folder lists the name in UTF-8 without the mark.
    const std::string folder = kMark + dir.path();
    HostDirSearch search;
    // The first call already delivers an entry, so the loop looks at found before it asks for the
    // next. Only DOS_NO_MORE_FILES is a proper end; another code would mean the search broke off.
    ASSERT_EQ(DirFirstUtf8(&search, folder.c_str(), "*", 0, &found), 0u);
    EXPECT_TRUE(search.wide);
    bool seen = false;
    uint32_t error = 0;
    do {
        EXPECT_EQ(found.codePage, 65001u);
        seen = seen || std::string(found.name) == Utf8(cyrillic);
        error = DirNextUtf8(&search, &found);
    } while (error == 0);
    EXPECT_EQ(error, DOS_NO_MORE_FILES);
    EXPECT_TRUE(seen);
    // The same search object serves the ANSI search below, so it is closed first.
    DirCloseUtf8(&search);

    // An ANSI search gives ANSI names.
    ASSERT_TRUE(WriteWholeFile(dir.File("plain.txt"), "p"));
    ASSERT_EQ(DirFirstUtf8(&search, dir.path().c_str(), "plain.*", 0, &found), 0u);
    EXPECT_FALSE(search.wide);
    EXPECT_EQ(found.codePage, 0u);
    EXPECT_STREQ(found.name, "plain.txt");
    EXPECT_EQ(found.sizeLow, 1u);
    DirCloseUtf8(&search);

    ASSERT_EQ(DeleteFileUtf8(marked), 0u);
    EXPECT_NE(DirGetFileInformationUtf8(marked, &found), 0u);
}

TEST(HostNames, SurrogatePairsSurviveTheMarkedForm) {
    const char16_t name[] = {u'a', 0xD83D, 0xDE00, u'b', 0};   // U+1F600
    char marked[32];
    ASSERT_EQ(WideToHostName(name, marked, sizeof marked), kSuccess);
    // The literal is split before "b" because a hex escape takes in all hex digits that follow,
    // and "b" is one. The surrogate pair becomes a single four-byte sequence, not two of three
    // bytes.
    EXPECT_EQ(std::string(marked), kMark + "a\xF0\x9F\x98\x80" "b");
    char16_t back[16];
    ASSERT_EQ(HostNameToWide(marked, back, 16), kSuccess);
    EXPECT_EQ(U(back), U(name));
    const char16_t lone[] = {u'a', 0xD83D, u'b', 0};
    EXPECT_EQ(WideToHostName(lone, marked, sizeof marked), kBadFileName);
}

TEST(IsLocalDiskPath, MissingOrUnconvertibleNamesAreNotLocalDisks) {
    // With no usable name the answer is false, so a caller sees no error apart from "not local".
    EXPECT_FALSE(IsLocalDiskPath(nullptr));
    EXPECT_FALSE(IsLocalDiskPath((kMark + "\xC0\xAF").c_str()));
}

}  // namespace
