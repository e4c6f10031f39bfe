// The volume options: the ANSI record turned into the wide one, the checks of
// its volume-set fields, and the record checks of the creating exports.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/vol_options.h"
#include "platform/charlib.h"
#include "qnapi32.h"
#include "support/message_capture.h"

namespace {

// Gathers the code units up to the terminator into a char16_t string, so that a wide field can be
// compared with a u"" literal and printed when it differs. Units are copied one by one without
// pairing surrogates, and the text has to be terminated.
std::u16string Wide(const MXWCHAR* text) {
    std::u16string out;
    for (; *text != 0; ++text)
        out += static_cast<char16_t>(*text);
    return out;
}

// Builds a data record that passes the checks: all file systems, volume 1 of a set of 1, and
// zeroed identifiers and catalogue number. The length is only written into StructLength, so a test
// can claim a length that the object does not have or copy just that many bytes out of it.
mxVolOptions DataOptions(uint32_t length = MXVOLOPTIONS_SIZE) {
    mxVolOptions o;
    memset(&o, 0, sizeof o);
    o.StructLength = length;
    o.Format = MXVOL_DATA;
    o.Group.Data.FileSystems = MXFS_ALL;
    o.Group.Data.VolumeSetSize = 1;
    o.Group.Data.VolumeSetSequence = 1;
    return o;
}

TEST(VolOptionsToWide, EveryGroupLandsAtItsWideOffsets) {
    // Shared by the blocks below and zeroed before each conversion, so that a value left by the
    // previous one cannot satisfy an expectation.
    mxVolOptionsW w;

    // Video CD: the Joliet word only from a 192-byte record on.
    mxVolOptions vcd;
    memset(&vcd, 0, sizeof vcd);
    // StructLength stays 0 in this record and the conversion still succeeds: the length that
    // counts is the argument.
    vcd.Format = 2;
    vcd.Group.Vcd.VolumeSetSize = 3;
    vcd.Group.Vcd.VolumeSetSequence = 2;
    strcpy(vcd.Group.Vcd.VolumeSetId, "SET");
    strcpy(vcd.Group.Vcd.VolumeId, "VCD");
    vcd.Group.Vcd.InfoOption1 = 0x11;
    vcd.Group.Vcd.InfoOption2 = 0x22;
    strcpy(vcd.Group.Vcd.CatalogueNumber, "1234567890123");
    vcd.Group.Vcd.Joliet = 1;
    for (uint32_t length : {MXVOLOPTIONS_SIZE_188, MXVOLOPTIONS_SIZE_192, MXVOLOPTIONS_SIZE}) {
        SCOPED_TRACE(length);
        memset(&w, 0, sizeof w);
        // ASSERT rather than EXPECT, since the fields mean nothing to compare after a refused
        // conversion.
        ASSERT_EQ(VolOptionsToWide(&vcd, length, &w), kSuccess);
        // The wide record gets its own length, 364, whichever of the ANSI lengths came in.
        EXPECT_EQ(w.StructLength, 364u);
        EXPECT_EQ(w.Format, 2u);
        EXPECT_EQ(w.Group.Vcd.VolumeSetSize, 3u);
        EXPECT_EQ(w.Group.Vcd.VolumeSetSequence, 2u);
        EXPECT_EQ(Wide(w.Group.Vcd.VolumeSetId), u"SET");
        EXPECT_EQ(Wide(w.Group.Vcd.VolumeId), u"VCD");
        EXPECT_EQ(w.Group.Vcd.InfoOption1, 0x11u);
        EXPECT_EQ(w.Group.Vcd.InfoOption2, 0x22u);
        EXPECT_STREQ(w.Group.Vcd.CatalogueNumber, "1234567890123");
        // The source word is 1 in each pass, so the 0 expected at 188 bytes can only come from the
        // length.
        EXPECT_EQ(w.Group.Vcd.Joliet, length >= 192 ? 1u : 0u);
    }

    // DVD: the four option words only from 192 bytes on.
    mxVolOptions dvd;
    memset(&dvd, 0, sizeof dvd);
    dvd.Format = 4;
    dvd.Group.Dvd.VolumeSetSize = 1;
    dvd.Group.Dvd.VolumeSetSequence = 1;
    strcpy(dvd.Group.Dvd.VolumeId, "DVD");
    for (int i = 0; i < 4; ++i)
        dvd.Group.Dvd.Options[i] = 10u + i;
    for (uint32_t length : {MXVOLOPTIONS_SIZE_188, MXVOLOPTIONS_SIZE_192}) {
        memset(&w, 0, sizeof w);
        ASSERT_EQ(VolOptionsToWide(&dvd, length, &w), kSuccess);
        EXPECT_EQ(Wide(w.Group.Dvd.VolumeId), u"DVD");
        // The source words are 10, 11, 12 and 13. The last one stands for the group: 13 at 192
        // bytes, and at 188 the 0 of the cleared wide record.
        EXPECT_EQ(w.Group.Dvd.Options[3], length >= 192 ? 13u : 0u);
    }

    // Data: the data mode only in the 200-byte form.
    mxVolOptions data = DataOptions();
    strcpy(data.Group.Data.VolumeSetId, "PHOTOS 2026");
    strcpy(data.Group.Data.VolumeId, "HOLIDAY");
    strcpy(data.Group.Data.CatalogueNumber, "4006381333931");
    data.Group.Data.DataMode = 3;
    for (uint32_t length : {MXVOLOPTIONS_SIZE_196, MXVOLOPTIONS_SIZE}) {
        memset(&w, 0, sizeof w);
        ASSERT_EQ(VolOptionsToWide(&data, length, &w), kSuccess);
        EXPECT_EQ(w.Group.Data.FileSystems, MXFS_ALL);
        EXPECT_EQ(Wide(w.Group.Data.VolumeSetId), u"PHOTOS 2026");
        EXPECT_EQ(Wide(w.Group.Data.VolumeId), u"HOLIDAY");
        // Compared by its thirteen digits, so the check does not lean on a terminator behind them.
        EXPECT_EQ(std::string(w.Group.Data.CatalogueNumber, 13), "4006381333931");
        // The source holds 3 both times: at 196 bytes the wide field stays 0, at 200 it becomes 3.
        EXPECT_EQ(w.Group.Data.DataMode, length == 200 ? 3u : 0u);
    }

    mxVolOptions tracks;
    memset(&tracks, 0, sizeof tracks);
    tracks.Format = MXVOL_TRACKS;
    // Leading zeros are digits like the others, so this text has the thirteen that the catalogue
    // check asks for.
    strcpy(tracks.Group.Tracks.CatalogueNumber, "0000000000017");
    memset(&w, 0, sizeof w);
    ASSERT_EQ(VolOptionsToWide(&tracks, 200, &w), kSuccess);
    EXPECT_EQ(std::string(w.Group.Tracks.CatalogueNumber), "0000000000017");

    mxVolOptions session;
    memset(&session, 0, sizeof session);
    session.Format = MXVOL_SESSION;
    // A session record carries two numbers and no text, so this block checks only that both words
    // arrive.
    session.Group.Session.SessionNumber = 2;
    session.Group.Session.DvdExtension = 1;
    memset(&w, 0, sizeof w);
    ASSERT_EQ(VolOptionsToWide(&session, 200, &w), kSuccess);
    EXPECT_EQ(w.Group.Session.SessionNumber, 2u);
    EXPECT_EQ(w.Group.Session.DvdExtension, 1u);

    mxVolOptions hd;
    memset(&hd, 0, sizeof hd);
    hd.Format = 19;
    strcpy(hd.Group.HdDvd.VolumeSetId, "HD");
    for (int i = 0; i < 5; ++i)
        hd.Group.HdDvd.Options[i] = 20u + i;
    memset(&w, 0, sizeof w);
    // Converted at 188 bytes, the shortest accepted length, and still all five option words are
    // expected: unlike the DVD group's, they do not depend on a longer record. The first and the
    // last, 20 and 24, mark both ends of the array.
    ASSERT_EQ(VolOptionsToWide(&hd, 188, &w), kSuccess);
    EXPECT_EQ(Wide(w.Group.HdDvd.VolumeSetId), u"HD");
    EXPECT_EQ(w.Group.HdDvd.Options[0], 20u);
    EXPECT_EQ(w.Group.HdDvd.Options[4], 24u);
}

TEST(VolOptionsToWide, AnsiTextsAreWidenedFromTheAnsiCodePage) {
    mxVolOptions data = DataOptions();
    // Five bytes: two characters of two bytes each around a plain t. Read as UTF-8 they give three
    // code units; read one byte to a character they give five, which is what the two branches
    // below expect.
    strcpy(data.Group.Data.VolumeId, "\xC3\xA9t\xC3\xA9");   // "été" in the UTF-8 locale
    mxVolOptionsW w;
    memset(&w, 0, sizeof w);
    ASSERT_EQ(VolOptionsToWide(&data, 200, &w), kSuccess);
#if !defined(_WIN32)
    EXPECT_EQ(Wide(w.Group.Data.VolumeId), u"\u00e9t\u00e9");
#else
    EXPECT_EQ(Wide(w.Group.Data.VolumeId).size(), 5u);   // five characters of the ANSI page
#endif
}

// An identifier that does not convert, or a wide one with a surrogate outside a
// pair, is refused with 505 and a message naming its field, never emptied.
TEST(VolOptionsToWide, IdentifiersThatDoNotConvertAreRefused) {
    // The bytes used here are malformed only as UTF-8. Under another code page they may be
    // ordinary characters, so this half is skipped there.
    if (CharAnsiIsUtf8() != 0) {
        mxVolOptions data = DataOptions();
        // 0xC0 cannot begin a valid UTF-8 sequence, so the A converts and the two bytes after it
        // do not. The message shows them escaped as \xC0\xAF.
        strcpy(data.Group.Data.VolumeId, "A\xC0\xAF");
        mxVolOptionsW w;
        memset(&w, 0, sizeof w);
        MessageCapture capture;
        EXPECT_EQ(VolOptionsToWide(&data, 200, &w), kBadIdentifier);
        EXPECT_TRUE(capture.Contains(1025, "\"A\\xC0\\xAF\" of mxVolOptions::VolumeId cannot be converted"));
        // The refusal is reported once in its own words: message 1005 must not appear beside the
        // 1025.
        EXPECT_EQ(capture.Count(1005), 0u);
    }
    // Pairs the place of a wide text with the name that its message must carry, so that one loop
    // body serves both identifiers.
    struct Case {
        size_t offset;   // of the text in the data group
        const char* field;
    };
    for (const Case& c : {Case{offsetof(mxVolOptionsW, Group.Data.VolumeId), "mxVolOptionsW::VolumeId"},
                          Case{offsetof(mxVolOptionsW, Group.Data.VolumeSetId), "mxVolOptionsW::VolumeSetId"}}) {
        mxVolOptionsW w;
        memset(&w, 0, sizeof w);
        // Length, format and volume-set numbers are all valid, which leaves the identifier as the
        // reason for the refusal.
        w.StructLength = MXVOLOPTIONSW_SIZE;
        w.Format = MXVOL_DATA;
        w.Group.Data.FileSystems = MXFS_ALL;
        w.Group.Data.VolumeSetSize = 1;
        w.Group.Data.VolumeSetSequence = 1;
        // 0xDFFF is a low surrogate, which is valid only right after a high one. Behind a V it
        // stands alone.
        const MXWCHAR text[] = {static_cast<MXWCHAR>('V'), static_cast<MXWCHAR>(0xDFFF), 0};
        // Written through the byte offset because the field differs from case to case. The size of
        // the array includes the terminating 0.
        memcpy(reinterpret_cast<uint8_t*>(&w) + c.offset, text, sizeof text);
        MessageCapture capture;
        uint32_t status = 0;
        // A wide text needs no widening, so the check is reached through the creating export,
        // which gives null and puts the code into status. Status starts at 0, so finding 505 there
        // shows that the export wrote it.
        EXPECT_EQ(MxVolCreateW(nullptr, &status, &w), nullptr) << c.field;
        EXPECT_EQ(status, kBadIdentifier) << c.field;
        EXPECT_TRUE(capture.Contains(1025, std::string("\"V\\uDFFF\" (") + c.field + ") holds a surrogate outside a pair"))
            << c.field;
        EXPECT_EQ(capture.Count(1005), 0u) << c.field;
    }
}

// Format 0 is reachable only through the wide record.
TEST(VolOptionsToWide, FormatZeroAndUnknownFormatsAreRefused) {
    // The bottom of the range, an unknown number and the largest 32-bit value, so that neither a
    // missing lower bound nor a signed comparison would go unnoticed.
    for (uint32_t format : {0u, 23u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(format);
        mxVolOptions o;
        memset(&o, 0, sizeof o);
        o.Format = format;
        mxVolOptionsW w;
        memset(&w, 0, sizeof w);
        MessageCapture capture;
        EXPECT_EQ(VolOptionsToWide(&o, 200, &w), kBadParameter);
        // The message names the wide record's field although an ANSI record came in.
        EXPECT_TRUE(capture.Contains(1025, "Value of parameter or field \"mxVolOptionsW::Format\" is bad"));
    }
}

// One row for the field checks. The identifiers are given as lengths and filled in by the loop,
// since only their length matters; the catalogue number is given as text, since its characters
// matter too.
struct SetFieldCase {
    const char* what;
    uint32_t size;
    uint32_t sequence;
    size_t setIdLength;
    size_t volumeIdLength;
    const char* catalogue;
    ResultCode result;
    const char* message;   // null: none
};

TEST(CheckVolumeSetFields, EachFieldItsMessage) {
    // The limits these rows fix: a size from 0 to 65535, a sequence number no larger than the
    // size, so 0 is the only one that goes with size 0, and identifiers of up to 128 and 32
    // characters. A catalogue number is empty or exactly thirteen digits. A text that ends too
    // early, such as twelve digits, is "illegal", while a fourteenth digit or a letter where a
    // digit or the end should be is "too long".
    const SetFieldCase cases[] = {
        {"valid", 1, 1, 128, 32, "", 0, nullptr},
        {"size 0 and sequence 0", 0, 0, 0, 0, "", 0, nullptr},
        {"size 0 with sequence 1", 0, 1, 0, 0, "", 4, "volume set sequence number out of range"},
        {"sequence above size", 3, 4, 0, 0, "", 4, "volume set sequence number out of range"},
        {"size 65535", 65535, 65535, 0, 0, "", 0, nullptr},
        {"size 65536", 65536, 1, 0, 0, "", 4, "volume set size out of range"},
        {"sequence 65536", 65536, 65536, 0, 0, "", 4, "volume set sequence number out of range"},
        {"set identifier 129", 1, 1, 129, 0, "", 4, "volume set identifier too long"},
        {"volume identifier 33", 1, 1, 0, 33, "", 4, "volume identifier too long"},
        {"13 digits", 1, 1, 0, 0, "1234567890123", 0, nullptr},
        {"12 digits", 1, 1, 0, 0, "123456789012", 4, "illegal catalogue number specified"},
        {"14 digits", 1, 1, 0, 0, "12345678901234", 4, "catalogue number too long"},
        {"letter at the twelfth place", 1, 1, 0, 0, "12345678901X3", 4, "catalogue number too long"},
        {"letter first", 1, 1, 0, 0, "X", 4, "catalogue number too long"},
    };
    for (const SetFieldCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Fields as large as the data group's, unterminated where the text fills them.
        std::vector<char> setId(129, 0), volumeId(33, 0), catalogue(14, 0);
        // Filling is capped at the buffer. A length of 128 leaves the last byte as terminator,
        // while 129 fills the field to its end, so the check has to find the excess without
        // running on for a zero. The volume identifier works the same way with 32 and 33.
        memset(setId.data(), 'S', c.setIdLength < 129 ? c.setIdLength : 129);
        memset(volumeId.data(), 'V', c.volumeIdLength < 33 ? c.volumeIdLength : 33);
        // Fourteen digits fill the buffer without a terminator; shorter texts are followed by the
        // zeros already there.
        memcpy(catalogue.data(), c.catalogue, strlen(c.catalogue) < 14 ? strlen(c.catalogue) : 14);
        MessageCapture capture;
        // The capacities 128 and 32 count characters without the terminator, while the catalogue
        // size is the whole field of 14 bytes.
        EXPECT_EQ(CheckVolumeSetFields(c.size, 128, c.sequence, setId.data(), volumeId.data(), 32, catalogue.data(),
                                       catalogue.size()),
                  c.result);
        // A valid row must stay silent as well as succeed, so the absence of message 1025 is
        // checked too.
        if (c.message == nullptr)
            EXPECT_EQ(capture.Count(1025), 0u);
        else
            EXPECT_TRUE(capture.Contains(1025, std::string("Illegal parameter: ") + c.message));
    }
}

TEST(CheckVolumeSetFields, SizeOutOfRangeStillChecksTheSequenceAndKeepsFour) {
    MessageCapture capture;
    // Sequence 1 and the thirteen digits are fine by themselves, yet the result stays the bad
    // parameter: a later check that passes must not overwrite an earlier failure.
    EXPECT_EQ(CheckVolumeSetFields(65536, 128, 1, "", "", 32, "1234567890123", 14), kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "volume set size out of range"));
    // Without this the size message of the first call would satisfy the second call's expectation.
    capture.Clear();
    // Two faults in one call give two messages, which shows that the checks go on after the first.
    // The catalogue is null with size 0, so there is nothing of it to read.
    EXPECT_EQ(CheckVolumeSetFields(65536, 128, 70000, "", "", 32, nullptr, 0), kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "volume set size out of range"));
    EXPECT_TRUE(capture.Contains(1025, "volume set sequence number out of range"));
}

TEST(VolOptionsToWide, DvdIdentifierCapacityIs110) {
    mxVolOptions dvd;
    memset(&dvd, 0, sizeof dvd);
    dvd.Format = 5;
    // The record was zeroed, so 110 characters leave one zero byte at the end of the field. The
    // limit belongs to this group: a data record's set identifier may have 128.
    memset(dvd.Group.Dvd.VolumeSetId, 'D', 110);
    mxVolOptionsW w;
    memset(&w, 0, sizeof w);
    EXPECT_EQ(VolOptionsToWide(&dvd, 200, &w), kSuccess);
    EXPECT_EQ(Wide(w.Group.Dvd.VolumeSetId).size(), 110u);
    memset(dvd.Group.Dvd.VolumeSetId, 'D', 111);   // fills the field: no terminator left
    MessageCapture capture;
    // Cleared again, so that the second conversion does not start from the identifier written by
    // the first.
    memset(&w, 0, sizeof w);
    EXPECT_EQ(VolOptionsToWide(&dvd, 200, &w), kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "Illegal parameter: volume set identifier too long"));
}

// The 188- and 192-byte data records end inside the catalogue field: only the
// bytes they hold are read. The record here is a heap block of exactly its
// length, so that a read past it is caught by the address sanitizer, and the
// bytes that a longer record would hold are digits in the caller's memory.
TEST(VolOptionsToWide, ShortDataRecordsReadOnlyTheCatalogueBytesTheyHold) {
    for (uint32_t length : {MXVOLOPTIONS_SIZE_188, MXVOLOPTIONS_SIZE_192}) {
        SCOPED_TRACE(length);
        // StructLength agrees with the size of the block allocated below, so the record is
        // consistent and merely short.
        mxVolOptions full = DataOptions(length);
        // Fourteen digits without a terminator. Were the bytes past the record's end read, the
        // message would be "catalogue number too long"; stopping at the end finds too few digits
        // and gives the "illegal" one expected below.
        memcpy(full.Group.Data.CatalogueNumber, "12345678901234", 14);
        // The block is smaller than the type it is viewed as, so it is filled by memcpy and must
        // not be assigned or copied as a whole structure.
        auto* record = static_cast<mxVolOptions*>(malloc(length));
        memcpy(record, &full, length);
        mxVolOptionsW w;
        memset(&w, 0, sizeof w);
        MessageCapture capture;
        // 6 or 10 digits and then the record's end: too few digits, never 14.
        EXPECT_EQ(VolOptionsToWide(record, length, &w), kBadParameter);
        EXPECT_TRUE(capture.Contains(1025, "Illegal parameter: illegal catalogue number specified"));
        // The checks before this are EXPECTs, which go on after a failure, so the block is freed
        // in either case.
        free(record);
    }
    // Without a catalogue number the short record is accepted and nothing of
    // the caller's memory behind it reaches the wide record.
    for (uint32_t length : {MXVOLOPTIONS_SIZE_188, MXVOLOPTIONS_SIZE_192}) {
        mxVolOptions full = DataOptions(length);
        // Again a block of exactly the record's length, now with zeros where the catalogue digits
        // would begin.
        auto* record = static_cast<mxVolOptions*>(malloc(length));
        memcpy(record, &full, length);
        mxVolOptionsW w;
        memset(&w, 0, sizeof w);
        EXPECT_EQ(VolOptionsToWide(record, length, &w), kSuccess);
        EXPECT_EQ(w.Group.Data.CatalogueNumber[0], 0);
        // The data mode lies beyond both short lengths, so the wide field has to keep its 0.
        EXPECT_EQ(w.Group.Data.DataMode, 0u);
        free(record);
    }
}

TEST(VolOptionsToWide, TrackCatalogueIsChecked) {
    mxVolOptions tracks;
    memset(&tracks, 0, sizeof tracks);
    tracks.Format = MXVOL_TRACKS_CD;
    // Two digits and then the terminator: the tracks group gives the same message as a data record
    // with too few digits.
    strcpy(tracks.Group.Tracks.CatalogueNumber, "12");
    mxVolOptionsW w;
    memset(&w, 0, sizeof w);
    MessageCapture capture;
    EXPECT_EQ(VolOptionsToWide(&tracks, 200, &w), kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "illegal catalogue number specified"));
}

// ---- the creating exports' record checks (nothing is created) ------------------------------

TEST(VolCreateRecordChecks, UnreadableRecordLengthAndFormat) {
    uint32_t status = 0;
    // A missing record is a bad pointer, told apart from a record that can be read but holds bad
    // values.
    EXPECT_EQ(MxVolCreate(nullptr, &status, nullptr), nullptr);
    EXPECT_EQ(status, kBadPointer);
    EXPECT_EQ(MxVolCreateW(nullptr, &status, nullptr), nullptr);
    EXPECT_EQ(status, kBadPointer);

    // Only the exact lengths 188, 192, 196 and 200 count, not a range: 187 and 189 lie on either
    // side of one, 201 is just past the longest, and 364 is the wide record's length. The rest of
    // the record is valid, so the length alone is refused.
    for (uint32_t length : {0u, 187u, 189u, 201u, 364u}) {
        SCOPED_TRACE(length);
        mxVolOptions o = DataOptions(length);
        MessageCapture capture;
        EXPECT_EQ(MxVolCreate(nullptr, &status, &o), nullptr);
        EXPECT_EQ(status, kBadParameter);
        EXPECT_TRUE(capture.Contains(1025, "\"mxVolOptions::StructLength\" is bad"));
    }
    // The wide record has a single length, 364. The ANSI length 200 is refused here just as 364 is
    // refused above.
    for (uint32_t length : {0u, 200u, 361u, 365u}) {
        SCOPED_TRACE(length);
        mxVolOptionsW w;
        memset(&w, 0, sizeof w);
        w.StructLength = length;
        // A valid format, so that the message about the length cannot be owed to the format.
        w.Format = MXVOL_DATA;
        MessageCapture capture;
        EXPECT_EQ(MxVolCreateW(nullptr, &status, &w), nullptr);
        EXPECT_EQ(status, kBadParameter);
        EXPECT_TRUE(capture.Contains(1025, "\"mxVolOptionsW::StructLength\" is bad"));
    }

    // Format 23 names the ANSI record's field through both exports.
    mxVolOptions o = DataOptions();
    // The length is valid from here on, so the check moves on to the format. Each export has a
    // capture of its own, because the two expected messages differ in the field they name.
    o.Format = 23;
    {
        MessageCapture capture;
        EXPECT_EQ(MxVolCreate(nullptr, &status, &o), nullptr);
        EXPECT_EQ(status, kBadParameter);
        EXPECT_TRUE(capture.Contains(1025, "\"mxVolOptionsW::Format\" is bad"));
    }
    mxVolOptionsW w;
    memset(&w, 0, sizeof w);
    w.StructLength = MXVOLOPTIONSW_SIZE;
    w.Format = 23;
    {
        MessageCapture capture;
        EXPECT_EQ(MxVolCreateW(nullptr, &status, &w), nullptr);
        EXPECT_EQ(status, kBadParameter);
        EXPECT_TRUE(capture.Contains(1025, "\"mxVolOptions::Format\" is bad"));
    }
}

TEST(VolCreateRecordChecks, TemporaryFolderMustBeAReadableText) {
    uint32_t status = 0;
    mxVolOptions o = DataOptions();
    // 261 characters and a terminator: the text is well formed and only its length makes it
    // unreadable to the export, hence the bad pointer and not a bad parameter.
    const std::string tooLong(261, 'd');
    EXPECT_EQ(MxVolCreateFromOptions(nullptr, &status, &o, tooLong.c_str(), 0), nullptr);
    EXPECT_EQ(status, kBadPointer);
    // 262 units of which the last becomes the terminator, so the wide text has the same 261
    // characters as the ANSI one.
    std::vector<MXWCHAR> wideTooLong(262, static_cast<MXWCHAR>('d'));
    wideTooLong.back() = 0;
    mxVolOptionsW w;
    memset(&w, 0, sizeof w);
    w.StructLength = MXVOLOPTIONSW_SIZE;
    // Length and format are valid, and volume-set size and sequence number are both 0, a pair that
    // the field checks accept.
    w.Format = MXVOL_DATA;
    EXPECT_EQ(MxVolCreateFromOptionsW(nullptr, &status, &w, wideTooLong.data(), 0), nullptr);
    EXPECT_EQ(status, kBadPointer);
}

}  // namespace
