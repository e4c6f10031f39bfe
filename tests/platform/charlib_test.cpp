// The character library: UTF-8 and UTF-16 both ways, refused malformed input,
// the ANSI code page and the fixed code pages.
#include "platform/charlib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string ToUtf8(const std::u16string& text, int* result = nullptr) {
    // A UTF-16 unit needs at most three bytes, and a pair four for its two units, so the text
    // always fits with its zero. The filler is not zero, so a missing terminator would show up in
    // the returned text.
    std::string buffer(text.size() * 3 + 8, '\x7F');
    const int written = ConvertUtf16ToUtf8(text.data(), static_cast<int>(text.size()), &buffer[0], buffer.size(), 0);
    if (result != nullptr)
        *result = written;
    // The text is cut at the first zero and loses its padding. The count the converter returned
    // goes out through result instead.
    return buffer.c_str();
}

std::u16string ToUtf16(const std::string& text, int* result = nullptr) {
    // UTF-8 never gives more units than it has bytes, so the size of the input plus some room for
    // the zero is enough.
    std::u16string buffer(text.size() + 8, u'\x7F');
    const int written = ConvertUtf8ToUtf16(text.data(), static_cast<int>(text.size()), &buffer[0], buffer.size());
    if (result != nullptr)
        *result = written;
    return buffer.c_str();
}

struct UtfPair {
    std::string utf8;
    std::u16string utf16;
};

TEST(CharUtfTest, WellFormedTextsConvertBothWays) {
    // The rows stand on the borders where the length of a sequence changes: 7F and 80, 7FF and
    // 800, FFFF and 10000, and the last code point 10FFFF. U+E000 is the first one after the
    // surrogates.
    const UtfPair pairs[] = {
        {"", u""},
        {"plain ASCII", u"plain ASCII"},
        {"\x7F", u"\x7F"},
        {"\xC2\x80", u"\u0080"},
        {"\xDF\xBF", u"\u07FF"},
        {"\xE0\xA0\x80", u"\u0800"},
        {"Caf\xC3\xA9", u"Café"},
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", u"Привет"},
        {"\xE6\xBC\xA2\xE5\xAD\x97", u"漢字"},
        {"\xEF\xBF\xBF", u"\uFFFF"},
        {"\xEE\x80\x80", u"\uE000"},
        {"\xF0\x90\x80\x80", u"\U00010000"},
        {"a\xF0\x9F\x98\x80z", u"a\U0001F600z"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    for (const UtfPair& pair : pairs) {
        int result = 0;
        EXPECT_EQ(ToUtf16(pair.utf8, &result), pair.utf16) << pair.utf8;
        // The count includes the terminating zero: "Café" has four units and gives 5, and its five
        // bytes give 6 the other way. Empty text gives 1, which leaves 0 free to mean failure.
        EXPECT_EQ(result, static_cast<int>(pair.utf16.size()) + 1) << pair.utf8;
        EXPECT_EQ(ToUtf8(pair.utf16, &result), pair.utf8) << pair.utf8;
        EXPECT_EQ(result, static_cast<int>(pair.utf8.size()) + 1) << pair.utf8;
        // Zero-terminated input and measuring give the same sizes.
        EXPECT_EQ(ConvertUtf8ToUtf16(pair.utf8.c_str(), -1, nullptr, 0), static_cast<int>(pair.utf16.size()) + 1);
        EXPECT_EQ(ConvertUtf16ToUtf8(pair.utf16.c_str(), -1, nullptr, 0, 0), static_cast<int>(pair.utf8.size()) + 1);
    }
    // The pair halves of U+1F600.
    const std::u16string emoji = u"\U0001F600";
    ASSERT_EQ(emoji.size(), 2u);
    // 1F600 less 10000 is F600. Its upper ten bits, 3D, are added to D800 and its lower ten, 200,
    // to DC00.
    EXPECT_EQ(emoji[0], 0xD83D);
    EXPECT_EQ(emoji[1], 0xDE00);
}

TEST(CharUtfTest, MalformedUtf8IsRefused) {
    const char* malformed[] = {
        "\x80",              // continuation byte alone
        "a\xBFz",            //
        "\xC0\x80",          // overlong NUL
        "\xC1\xBF",          // overlong
        "\xE0\x80\xAF",      // overlong '/'
        "\xF0\x80\x80\x80",  // overlong
        "\xED\xA0\x80",      // encoded high surrogate
        "\xED\xBF\xBF",      // encoded low surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xF5\x80\x80\x80",  //
        "\xFF",              //
        "\xE2\x82",          // cut short at the end
        "\xE2\x82z",         // cut short by the next character
        "\xC3",              //
    };
    for (const char* text : malformed) {
        char16_t buffer[16];
        // The mark in the first unit shows that a failed call writes the terminator itself.
        buffer[0] = u'x';
        EXPECT_EQ(ConvertUtf8ToUtf16(text, -1, buffer, 16), 0) << text;
        EXPECT_EQ(buffer[0], 0) << text;   // empty, not a half conversion
        // Measuring checks the text too, so a caller that asks for the size first learns of the
        // error before it allocates.
        EXPECT_EQ(ConvertUtf8ToUtf16(text, -1, nullptr, 0), 0) << text;
    }
    // A length that cuts a sequence is malformed too.
    char16_t buffer[8];
    // The literal holds both bytes of é, but a length of 1 leaves the lead byte alone.
    EXPECT_EQ(ConvertUtf8ToUtf16("\xC3\xA9", 1, buffer, 8), 0);
    EXPECT_EQ(ConvertUtf8ToUtf16(nullptr, -1, buffer, 8), 0);
}

TEST(CharUtfTest, MalformedUtf16IsRefused) {
    const std::u16string malformed[] = {
        std::u16string(1, char16_t(0xD800)),
        std::u16string{u'a', char16_t(0xD83D), u'b'},
        std::u16string{char16_t(0xDE00)},
        std::u16string{char16_t(0xDE00), char16_t(0xD83D)},   // the halves in the wrong order
        std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
    };
    for (const std::u16string& text : malformed) {
        char buffer[16];
        buffer[0] = 'x';
        // The zero-terminated form and the explicit length below must both refuse. The second call
        // also asks for the byte order mark, which must not turn the failure into a count.
        EXPECT_EQ(ConvertUtf16ToUtf8(text.c_str(), -1, buffer, sizeof buffer, 0), 0);
        EXPECT_EQ(buffer[0], 0);
        EXPECT_EQ(ConvertUtf16ToUtf8(text.data(), static_cast<int>(text.size()), buffer, sizeof buffer, 1), 0);
    }
    // A length that splits a pair is malformed.
    char buffer[16];
    EXPECT_EQ(ConvertUtf16ToUtf8(u"\U0001F600", 1, buffer, sizeof buffer, 0), 0);
}

TEST(CharUtfTest, ByteOrderMark) {
    EXPECT_NE(IsUtf8BOM("\xEF\xBB\xBFname"), 0);
    EXPECT_NE(IsUtf8BOM("\xEF\xBB\xBF"), 0);
    // Two of the three bytes are not a mark, and neither a short text nor a null pointer may be
    // read beyond its end.
    EXPECT_EQ(IsUtf8BOM("\xEF\xBB"), 0);
    EXPECT_EQ(IsUtf8BOM("name"), 0);
    EXPECT_EQ(IsUtf8BOM(""), 0);
    EXPECT_EQ(IsUtf8BOM(nullptr), 0);

    // The mark is not converted.
    char16_t wide[32];
    // Five characters and the zero make 6, so the three bytes of the mark add nothing to the
    // count.
    EXPECT_EQ(ConvertUtf8ToUtf16("\xEF\xBB\xBF\xD0\xAF.txt", -1, wide, 32), 6);
    EXPECT_EQ(std::u16string(wide), u"Я.txt");

    char narrow[32];
    // Three bytes of mark, two for Я, four for ".txt" and the zero make 10.
    EXPECT_EQ(ConvertUtf16ToUtf8(u"Я.txt", -1, narrow, sizeof narrow, 1), 10);
    EXPECT_EQ(std::string(narrow), "\xEF\xBB\xBF\xD0\xAF.txt");
    // With the mark asked for, a null text gives the mark alone: three bytes and the zero. Without
    // it a null text is a failure, as the 0 below shows.
    EXPECT_EQ(ConvertUtf16ToUtf8(nullptr, -1, narrow, sizeof narrow, 1), 4);
    EXPECT_EQ(std::string(narrow), "\xEF\xBB\xBF");
    EXPECT_EQ(ConvertUtf16ToUtf8(nullptr, -1, narrow, sizeof narrow, 0), 0);
    // The mark needs its room as well.
    EXPECT_EQ(ConvertUtf16ToUtf8(u"a", -1, narrow, 4, 1), 0);
    // Three bytes of mark, the letter and the zero need exactly 5, so a buffer of 4 is refused.
    EXPECT_EQ(ConvertUtf16ToUtf8(u"a", -1, narrow, 5, 1), 5);
}

TEST(CharUtfTest, ShortBufferGetsWholeCharactersAndFails) {
    char16_t wide[8];
    // Room for four units holds three letters and the zero. The result is still 0, so a caller
    // can't take the shortened text for a whole one.
    EXPECT_EQ(ConvertUtf8ToUtf16("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", -1, wide, 4), 0);
    EXPECT_EQ(std::u16string(wide), u"При");
    // A pair that would not fit whole is left out.
    EXPECT_EQ(ConvertUtf8ToUtf16("ab\xF0\x9F\x98\x80", -1, wide, 4), 0);
    EXPECT_EQ(std::u16string(wide), u"ab");
    // Two letters, the pair and the zero fill 5 units. In the 4 of the call before, one unit was
    // left for the pair and stayed unused.
    EXPECT_EQ(ConvertUtf8ToUtf16("ab\xF0\x9F\x98\x80", -1, wide, 5), 5);

    char narrow[8];
    // The whole text needs 1 + 2 + 2 + 1 = 6 bytes. With 5, the second Ж would leave no byte for
    // the zero, so it is left out entirely.
    EXPECT_EQ(ConvertUtf16ToUtf8(u"aЖЖ", -1, narrow, 5, 0), 0);
    EXPECT_EQ(std::string(narrow), "a\xD0\x96");
    EXPECT_EQ(ConvertUtf16ToUtf8(u"aЖЖ", -1, narrow, 6, 0), 6);
    // A buffer of one byte has room for the terminator alone.
    EXPECT_EQ(ConvertUtf16ToUtf8(u"abc", -1, narrow, 1, 0), 0);
    EXPECT_EQ(narrow[0], 0);
}

TEST(CharUtfTest, ExplicitLengthTakesThatManyUnits) {
    char16_t wide[8];
    // The terminator is added and counted although the source does not end after three bytes.
    EXPECT_EQ(ConvertUtf8ToUtf16("abcdef", 3, wide, 8), 4);
    EXPECT_EQ(std::u16string(wide), u"abc");
    // A length of 0 is empty text and succeeds with 1. Only -1 means that the text ends at its
    // zero.
    EXPECT_EQ(ConvertUtf8ToUtf16("abc", 0, wide, 8), 1);
    EXPECT_EQ(wide[0], 0);
    char narrow[8];
    EXPECT_EQ(ConvertUtf16ToUtf8(u"abcdef", 2, narrow, 8, 0), 3);
    EXPECT_EQ(std::string(narrow), "ab");
    // An explicit length converts a zero among the units as a character.
    EXPECT_EQ(ConvertUtf16ToUtf8(u"a\0b", 3, narrow, 8, 0), 4);
    // The third byte is looked at directly, as a string made from the buffer would end at the zero
    // in the middle.
    EXPECT_EQ(narrow[2], 'b');
}

// High halves run from D800 to DBFF and low halves from DC00 to DFFF. Both ends of each range and
// their neighbours outside are tried.
TEST(CharUtfTest, Surrogates) {
    EXPECT_NE(IsUtf16HighSurrogate(0xD800), 0);
    EXPECT_NE(IsUtf16HighSurrogate(0xDBFF), 0);
    EXPECT_EQ(IsUtf16HighSurrogate(0xDC00), 0);
    EXPECT_EQ(IsUtf16HighSurrogate(0xD7FF), 0);
    EXPECT_EQ(IsUtf16HighSurrogate(u'A'), 0);
    EXPECT_NE(IsUtf16LowSurrogate(0xDC00), 0);
    EXPECT_NE(IsUtf16LowSurrogate(0xDFFF), 0);
    EXPECT_EQ(IsUtf16LowSurrogate(0xDBFF), 0);
    EXPECT_EQ(IsUtf16LowSurrogate(0xE000), 0);
}

// ---- code pages -----------------------------------------------------------------------------

TEST(CharAnsiTest, RoundTripThroughTheAnsiCodePage) {
    char narrow[64];
    char16_t wide[64];
    ASSERT_GT(ConvertUtf16ToMb(u"plain name.iso", narrow, sizeof narrow), 0);
    EXPECT_EQ(std::string(narrow), "plain name.iso");
    ASSERT_EQ(ConvertMbToUtf16(narrow, wide, 64), 15);
    EXPECT_EQ(std::u16string(wide), u"plain name.iso");

    // é is in every ANSI code page these targets use.
    ASSERT_GT(ConvertUtf16ToMb(u"Café", narrow, sizeof narrow), 0);
    ASSERT_GT(ConvertMbToUtf16(narrow, wide, 64), 0);
    EXPECT_EQ(std::u16string(wide), u"Café");

    // This conversion succeeds on either kind of page. Where the letters do not exist each becomes
    // a question mark, so the original is compared only for UTF-8.
    ASSERT_GT(ConvertUtf16ToMb(u"Жук", narrow, sizeof narrow), 0);
    ASSERT_GT(ConvertMbToUtf16(narrow, wide, 64), 0);
    if (CharAnsiIsUtf8() != 0) {
        EXPECT_EQ(std::string(narrow), "\xD0\x96\xD1\x83\xD0\xBA");
        EXPECT_EQ(std::u16string(wide), u"Жук");
        // Malformed input of a UTF-8 code page is refused.
        EXPECT_EQ(ConvertMbToUtf16("\xC3", wide, 64), 0);
        const char16_t lone[] = {0xD800, 0};
        EXPECT_EQ(ConvertUtf16ToMb(lone, narrow, sizeof narrow), 0);
    } else {
        EXPECT_EQ(std::string(narrow), "???");   // not in a Western code page
    }
    EXPECT_EQ(ConvertMbToUtf16(nullptr, wide, 64), 0);
}

// Malformed text fails on every ANSI code page, never converted into another
// name: a lone surrogate has no form in any page, a lead byte without its
// trail byte none in a multibyte page.
TEST(CharAnsiTest, MalformedTextFailsWhateverThePage) {
    char narrow[16] = "x";
    // The stray half stands last, first and between two letters, so the check has to hold at the
    // end of the text as well as before another character.
    const char16_t highLast[] = {u'a', 0xD800, 0};
    const char16_t lowFirst[] = {0xDC00, u'b', 0};
    const char16_t highInside[] = {u'a', 0xD800, u'b', 0};
    for (const char16_t* lone : {highLast, lowFirst, highInside}) {
        EXPECT_EQ(ConvertUtf16ToMb(lone, narrow, sizeof narrow), 0);
        EXPECT_STREQ(narrow, "");
    }
    char16_t wide[16];
    // Page 932 need not be there on every system. In it 0x81 is a lead byte: alone it fails, and
    // with 0x40 it is the ideographic space.
    if (CharIsCodePageAvailable(932) != 0) {
        EXPECT_EQ(ConvertCodePageToUtf16(932, "a\x81", -1, wide, 16), 0);
        EXPECT_GT(ConvertCodePageToUtf16(932, "a\x81\x40", -1, wide, 16), 0);
    }
}

// One byte of a page and the unit it stands for, checked in both directions.
struct CodePageCase {
    uint32_t codePage;
    unsigned char byte;
    char16_t unit;
};

TEST(CharCodePageTest, KnownCharacters) {
    // Byte 0x81 has no character in page 1252 and is expected as the control U+0081, so that it
    // still converts back.
    const CodePageCase cases[] = {
        {1252, 0x80, 0x20AC}, {1252, 0x9F, 0x0178}, {1252, 0xE9, 0x00E9}, {1252, 0x41, 0x0041},
        {1252, 0x81, 0x0081}, {1252, 0xFF, 0x00FF}, {437, 0x82, 0x00E9},  {437, 0xE1, 0x00DF},
        {437, 0xB0, 0x2591},  {437, 0x9C, 0x00A3},  {850, 0x82, 0x00E9},  {850, 0xD5, 0x0131},
        {850, 0x9D, 0x00D8},
    };
    for (const CodePageCase& c : cases) {
        ASSERT_NE(CharIsCodePageAvailable(c.codePage), 0) << c.codePage;
        const char text[2] = {static_cast<char>(c.byte), 0};
        char16_t wide[4] = {};
        EXPECT_EQ(ConvertCodePageToUtf16(c.codePage, text, -1, wide, 4), 2) << c.codePage << " " << int(c.byte);
        EXPECT_EQ(wide[0], c.unit) << c.codePage << " " << int(c.byte);
        const char16_t unit[2] = {c.unit, 0};
        char narrow[4] = {};
        // The flag starts at 1, so the 0 expected below proves that the call cleared it.
        int defaultUsed = 1;
        EXPECT_EQ(ConvertUtf16ToCodePage(c.codePage, unit, -1, narrow, 4, 0, '_', &defaultUsed), 2);
        // Plain char may be signed, and a byte such as 0x80 would then compare as a negative
        // number.
        EXPECT_EQ(static_cast<unsigned char>(narrow[0]), c.byte) << c.codePage << " " << int(c.byte);
        EXPECT_EQ(defaultUsed, 0);
    }
    EXPECT_EQ(CharIsCodePageAvailable(12345), 0);
    char16_t wide[4];
    EXPECT_EQ(ConvertCodePageToUtf16(12345, "a", -1, wide, 4), 0);
    EXPECT_NE(CharIsCodePageAvailable(CHAR_CP_UTF8), 0);
    const uint32_t oem = CharOemCodePage();
    EXPECT_TRUE(oem == 437 || oem == 850 || CharIsCodePageAvailable(oem) != 0) << oem;
}

TEST(CharCodePageTest, EveryByteOfTheSingleBytePagesRoundTrips) {
    for (uint32_t codePage : {1252u, 437u, 850u}) {
        std::string all;
        // Zero is left out because the comparison below ends at the first zero. The 255 bytes that
        // remain give 256 with the terminator.
        for (int byte = 1; byte < 256; ++byte)
            all.push_back(static_cast<char>(byte));
        std::u16string wide(300, u'\0');
        ASSERT_EQ(ConvertCodePageToUtf16(codePage, all.data(), static_cast<int>(all.size()), &wide[0], wide.size()),
                  256)
            << codePage;
        // No default character is given, so a unit missing from the page would fail the conversion
        // instead of being replaced unnoticed.
        std::string back(300, '\0');
        ASSERT_EQ(ConvertUtf16ToCodePage(codePage, wide.c_str(), 255, &back[0], back.size(), 0, 0, nullptr), 256)
            << codePage;
        EXPECT_EQ(back.c_str(), all) << codePage;
    }
}

TEST(CharCodePageTest, MissingCharactersTakeTheDefault) {
    char narrow[16];
    int defaultUsed = 0;
    // Three bytes and the zero: Ж is not in page 437 and takes the underscore, which the flag
    // reports.
    EXPECT_EQ(ConvertUtf16ToCodePage(437, u"aЖb", -1, narrow, sizeof narrow, 0, '_', &defaultUsed), 4);
    EXPECT_EQ(std::string(narrow), "a_b");
    EXPECT_EQ(defaultUsed, 1);
    // A pair is one character, replaced once.
    EXPECT_EQ(ConvertUtf16ToCodePage(1252, u"x\U0001F600y", -1, narrow, sizeof narrow, 0, '_', &defaultUsed), 4);
    EXPECT_EQ(std::string(narrow), "x_y");
    // Without a default character the conversion fails.
    EXPECT_EQ(ConvertUtf16ToCodePage(437, u"aЖb", -1, narrow, sizeof narrow, 0, 0, nullptr), 0);
    // Malformed UTF-16 fails whatever the default.
    const char16_t lone[] = {u'a', 0xDC00, 0};
    // The default is for characters the page lacks. Half a pair is no character, so it is refused
    // even with one given.
    EXPECT_EQ(ConvertUtf16ToCodePage(1252, lone, -1, narrow, sizeof narrow, 0, '_', &defaultUsed), 0);
}

TEST(CharCodePageTest, CompositeCheckComposesBaseAndMark) {
    char narrow[16];
    int defaultUsed = 0;
    // Page 437 has é at 0x82 but no combining accent. Base and mark become one character before
    // the lookup, so four units give three bytes and the zero, the same byte as for the ready-made
    // é, and no default is used.
    EXPECT_EQ(ConvertUtf16ToCodePage(437, u"e\u0301t\u00E9", -1, narrow, sizeof narrow, CHAR_COMPOSITE_CHECK, '_',
                                     &defaultUsed),
              4);
    EXPECT_EQ(std::string(narrow), "\x82t\x82");
    EXPECT_EQ(defaultUsed, 0);
    // A with the ring above composes to U+00C5, which is byte 0xC5 in page 1252.
    EXPECT_EQ(ConvertUtf16ToCodePage(1252, u"A\u030A", -1, narrow, sizeof narrow, CHAR_COMPOSITE_CHECK, '_',
                                     &defaultUsed),
              2);
    EXPECT_EQ(std::string(narrow), "\xC5");
}

}  // namespace
