// The shared time value and its 17-, 7- and 12-byte forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/fs_time_value.h"
#include "iso_fixture.h"
#include "support/message_capture.h"

namespace {

using namespace isotest;

// The instant most cases share, in units of 100 ns and in UTC. Its 780 ms appear as 78 hundredths
// in the forms that have a fraction.
const uint64_t kTime = FileTimeOf(2021, 6, 1, 12, 34, 56, 780);

// Sets the fields directly instead of calling Set, so kinds and offsets that are not valid can be
// built too.
FsTimeValue Value(uint16_t kind, int16_t offset, uint64_t time) {
    FsTimeValue value;
    value.kind = kind;
    value.offset = offset;
    value.time = time;
    return value;
}

// Returns the 16 digits and hands out the offset byte separately. The buffer is filled with 0xEE
// first, so a byte the store leaves out shows up as a difference instead of passing as zero.
std::string LongForm(const FsTimeValue& value, uint8_t* offsetByte) {
    uint8_t form[17];
    memset(form, 0xEE, sizeof form);
    IsoTimeStamp(value).StoreLong(form);
    *offsetByte = form[16];
    return std::string(reinterpret_cast<char*>(form), 16);
}

std::vector<uint8_t> ShortForm(const FsTimeValue& value) {
    uint8_t form[7];
    memset(form, 0xEE, sizeof form);
    IsoTimeStamp(value).StoreShort(form);
    return std::vector<uint8_t>(form, form + 7);
}

std::vector<uint8_t> UdfForm(const FsTimeValue& value) {
    uint8_t form[12];
    memset(form, 0xEE, sizeof form);
    TIMESTAMP(value).Store(form);
    return std::vector<uint8_t>(form, form + 12);
}

// One value with the result expected from both ISO forms. The offset byte counts quarter hours
// with a sign: 345 minutes give 23, and -720 give -48, which the short form shows as 0xD0.
struct StoreCase {
    const char* what;
    uint16_t kind;
    int16_t offset;
    uint64_t time;
    const char* longDigits;
    int8_t offsetByte;
    std::vector<uint8_t> shortForm;
    const char* warning;   // text of the one warning, or null
};

// The stored fields are local time, the UTC instant shifted by the offset: 12:34 with 5:45 east
// becomes 18:19. The byte accepts -48 to 52 quarter hours; 840 minutes would be 56 and -750 would
// be -50, so both are stored as UTC with offset 0 and without a warning. An offset of 20 minutes
// is cut to one quarter hour, and the digits move by the same 15 minutes, so the pair still names
// the right instant.
TEST(IsoTimeStamp, StoresBothEcmaFormsAsTheirReadersExpect) {
    const StoreCase cases[] = {
        {"UTC offset", TIME_KIND_LOCAL, 0, kTime, "2021060112345678", 0, {121, 6, 1, 12, 34, 56, 0}, nullptr},
        {"one hour east", TIME_KIND_LOCAL, 60, kTime, "2021060113345678", 4, {121, 6, 1, 13, 34, 56, 4}, nullptr},
        {"13 hours east: the last quarter hour the byte has", TIME_KIND_LOCAL, 780, kTime, "2021060201345678", 52,
         {121, 6, 2, 1, 34, 56, 52}, nullptr},
        {"14 hours east: stored as UTC", TIME_KIND_LOCAL, 840, kTime, "2021060112345678", 0,
         {121, 6, 1, 12, 34, 56, 0}, nullptr},
        {"12 hours west", TIME_KIND_LOCAL, -720, kTime, "2021060100345678", -48, {121, 6, 1, 0, 34, 56, 0xD0}, nullptr},
        {"12:30 west: stored as UTC", TIME_KIND_LOCAL, -750, kTime, "2021060112345678", 0,
         {121, 6, 1, 12, 34, 56, 0}, nullptr},
        {"5:45 east", TIME_KIND_LOCAL, 345, kTime, "2021060118195678", 23, {121, 6, 1, 18, 19, 56, 23}, nullptr},
        {"an offset of no whole quarter hour shifts by the quarter hours", TIME_KIND_LOCAL, 20, kTime,
         "2021060112495678", 1, {121, 6, 1, 12, 49, 56, 1}, nullptr},
        {"unspecified offset", TIME_KIND_LOCAL, kTimeOffsetUnspecified, kTime, "2021060112345678", 0,
         {121, 6, 1, 12, 34, 56, 0}, nullptr},
        {"UTC kind with an offset: the fields are UTC", TIME_KIND_UTC, 60, kTime, "2021060112345678", 0,
         {121, 6, 1, 12, 34, 56, 0}, nullptr},
        {"bad offset", TIME_KIND_LOCAL, 1500, kTime, "2021060112345678", 0, {121, 6, 1, 12, 34, 56, 0},
         "Illegal time zone offset in IsoTimeStamp::Store"},
        {"bad kind", 7, 60, kTime, "2021060112345678", 0, {121, 6, 1, 12, 34, 56, 0},
         "Illegal time zone type in IsoTimeStamp::Store"},
        {"before 1900: the first date of the short form", TIME_KIND_LOCAL, 60, FileTimeOf(1850, 7, 4, 10, 0, 0),
         "1850070411000000", 4, {0, 1, 1, 0, 0, 0, 4}, nullptr},
        {"after 2155: the last date of the short form", TIME_KIND_LOCAL, 0, FileTimeOf(2200, 1, 2, 3, 4, 5),
         "2200010203040500", 0, {255, 12, 31, 23, 59, 59, 0}, nullptr},
        {"not set", TIME_KIND_NOT_SET, -1, kNoFileTime, "0000000000000000", 0, {0, 0, 0, 0, 0, 0, 0}, nullptr},
    };
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so the message counts cover just the two stores below.
        MessageCapture capture;
        uint8_t offsetByte = 0;
        EXPECT_EQ(LongForm(Value(c.kind, c.offset, c.time), &offsetByte), c.longDigits);
        EXPECT_EQ(static_cast<int8_t>(offsetByte), c.offsetByte);
        // The short form keeps the year as a count from 1900 in one byte: 2021 is 121. Years
        // outside 1900 to 2155 become the first or last date that fits, while the offset byte is
        // kept.
        EXPECT_EQ(ShortForm(Value(c.kind, c.offset, c.time)), c.shortForm);
        if (c.warning != nullptr) {
            EXPECT_EQ(capture.Messages().size(), 2u);   // once per form
            EXPECT_TRUE(capture.Contains(1025, c.warning));
        } else {
            EXPECT_TRUE(capture.Messages().empty());
        }
    }
}

// Loading turns local fields back into UTC: 13:34 with offset byte 4 is 12:34. Each field is
// clamped by itself, so in 1500139925996199 the year 1500 becomes 1601, month 13 becomes 12, day
// 99 becomes 31, hour 25 becomes 23, and minute 99 and second 61 become 59. Letters count as 0, so
// month AB is raised to 1; sixteen letters look the same as sixteen zeros and mean not set.
TEST(IsoTimeStamp, LoadsTheLongForm) {
    struct Case {
        const char* what;
        const char* digits;
        int8_t offsetByte;
        bool set;
        uint64_t time;
        int16_t offset;
    } cases[] = {
        {"local time one hour east", "2021060113345678", 4, true, kTime, 60},
        {"letters read as zero digits", "2021AB0112345678", 0, true, FileTimeOf(2021, 1, 1, 12, 34, 56, 780), 0},
        {"fields out of range are clamped", "1500139925996199", 0, true, FileTimeOf(1601, 12, 31, 23, 59, 59, 990), 0},
        {"all zero digits mean not set", "0000000000000000", 0, false, kNoFileTime, 0},
        {"letters only mean not set", "ABCDEFGHIJKLMNOP", 0, false, kNoFileTime, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t form[17];
        memcpy(form, c.digits, 16);
        form[16] = static_cast<uint8_t>(c.offsetByte);
        IsoTimeStamp value;
        value.LoadLong(form);
        EXPECT_EQ(value.IsSet(), c.set);
        // For a value that is not set, only IsSet is checked; its other fields are left open.
        if (!c.set)
            continue;
        EXPECT_EQ(value.kind, TIME_KIND_LOCAL);
        EXPECT_EQ(value.offset, c.offset);
        EXPECT_EQ(value.time, c.time);
    }
    // What loads as not set stores back as the empty shape.
    IsoTimeStamp empty;
    // The explicit \0 supplies the 17th byte, the offset, which LoadLong reads behind the digits.
    empty.LoadLong(reinterpret_cast<const uint8_t*>("0000000000000000\0"));
    // Starts at 1 so that the 0 expected below has to come from the store.
    uint8_t offsetByte = 1;
    EXPECT_EQ(LongForm(empty, &offsetByte), "0000000000000000");
    EXPECT_EQ(offsetByte, 0);
}

// One object is reused for all loads, so each load must replace everything the one before it left,
// down to the zeros that turn a set value into one not set.
TEST(IsoTimeStamp, LoadsTheShortForm) {
    IsoTimeStamp value;
    const uint8_t local[7] = {121, 6, 1, 13, 34, 56, 4};
    value.LoadShort(local);
    EXPECT_EQ(value.kind, TIME_KIND_LOCAL);
    EXPECT_EQ(value.offset, 60);
    EXPECT_EQ(value.time, FileTimeOf(2021, 6, 1, 12, 34, 56));

    // Midnight at 12 hours west is noon UTC on the same day.
    const uint8_t west[7] = {121, 6, 1, 0, 0, 0, 0xD0};   // -48 quarter hours
    value.LoadShort(west);
    EXPECT_EQ(value.offset, -720);
    EXPECT_EQ(value.time, FileTimeOf(2021, 6, 1, 12, 0, 0));

    // The highest year the byte can hold: 1900 + 255.
    const uint8_t lastYear[7] = {255, 1, 1, 0, 0, 0, 0};
    value.LoadShort(lastYear);
    EXPECT_EQ(value.time, FileTimeOf(2155, 1, 1, 0, 0, 0));

    const uint8_t zeros[7] = {};
    value.LoadShort(zeros);
    EXPECT_FALSE(value.IsSet());
}

TEST(IsoTimeStamp, ADateThatDoesNotExistLoadsAsNotSet) {
    MessageCapture capture;
    IsoTimeStamp value;
    // 31 February has a month and a day that are each within range, so clamping does not change
    // them. The date fails only when it is converted, and that failure is reported and leaves the
    // value not set.
    value.LoadLong(reinterpret_cast<const uint8_t*>("2021023100000000\0"));
    EXPECT_FALSE(value.IsSet());
    EXPECT_TRUE(capture.Contains(1005, "CsSystemTimeToFileTime() failed"));
}

// The first two bytes are one little-endian word: the type in the upper 4 bits and the offset in
// minutes, signed, in the lower 12. 60 minutes with type 1 give 0x103C, -60 give 0x1FC4, and the
// unspecified offset gives 0x1801. The last three bytes are hundredths, hundreds of microseconds
// and microseconds: the 12345 units added to the first case are 1234.5 microseconds, stored as 12
// and 34, and the half is lost.
TEST(TimeStamp, StoresTheEcma167Form) {
    struct Case {
        const char* what;
        uint16_t kind;
        int16_t offset;
        uint64_t time;
        std::vector<uint8_t> form;
    } cases[] = {
        {"local time one hour east", TIME_KIND_LOCAL, 60, kTime + 12345,
         {0x3C, 0x10, 0xE5, 0x07, 6, 1, 13, 34, 56, 78, 12, 34}},
        {"west", TIME_KIND_LOCAL, -60, kTime, {0xC4, 0x1F, 0xE5, 0x07, 6, 1, 11, 34, 56, 78, 0, 0}},
        {"unspecified offset", TIME_KIND_LOCAL, kTimeOffsetUnspecified, kTime,
         {0x01, 0x18, 0xE5, 0x07, 6, 1, 12, 34, 56, 78, 0, 0}},
        {"UTC kind: type 1 with offset 0", TIME_KIND_UTC, 90, kTime, {0x00, 0x10, 0xE5, 0x07, 6, 1, 12, 34, 56, 78, 0, 0}},
        {"not set", TIME_KIND_NOT_SET, -1, kNoFileTime, std::vector<uint8_t>(12, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(UdfForm(Value(c.kind, c.offset, c.time)), c.form);
    }
}

// The reverse direction. The fraction comes back as 12340 units, without the half microsecond the
// form cannot hold. 0x17FF holds an offset of 2047 minutes, more than a day, and is read as
// unspecified. Fraction bytes of 150 are clamped to 99 each, which together make 9999990 units;
// year 10000 becomes 9999.
TEST(TimeStamp, LoadsTheEcma167Form) {
    struct Case {
        const char* what;
        std::vector<uint8_t> form;
        bool set;
        uint16_t kind;
        int16_t offset;
        uint64_t time;
    } cases[] = {
        {"local time with its fraction", {0x3C, 0x10, 0xE5, 0x07, 6, 1, 13, 34, 56, 78, 12, 34}, true, TIME_KIND_LOCAL,
         60, kTime + 12340},
        {"type 0 is UTC", {0x00, 0x00, 0xE5, 0x07, 6, 1, 12, 34, 56, 0, 0, 0}, true, TIME_KIND_UTC, 0,
         FileTimeOf(2021, 6, 1, 12, 34, 56)},
        {"an offset beyond a day is unspecified", {0xFF, 0x17, 0xE5, 0x07, 6, 1, 12, 0, 0, 0, 0, 0}, true,
         TIME_KIND_LOCAL, kTimeOffsetUnspecified, FileTimeOf(2021, 6, 1, 12, 0, 0)},
        {"years and fraction fields are clamped", {0x00, 0x10, 0x10, 0x27, 13, 0, 24, 60, 60, 150, 150, 150}, true,
         TIME_KIND_LOCAL, 0, FileTimeOf(9999, 12, 1, 23, 59, 59) + 9999990},
        {"twelve zero bytes mean not set", std::vector<uint8_t>(12, 0), false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TIMESTAMP value;
        value.Load(c.form.data());
        EXPECT_EQ(value.IsSet(), c.set);
        if (!c.set)
            continue;
        EXPECT_EQ(value.kind, c.kind);
        EXPECT_EQ(value.offset, c.offset);
        EXPECT_EQ(value.time, c.time);
    }
    // A UTC time is written back with type 1, the same instant.
    TIMESTAMP utc;
    const uint8_t typeZero[12] = {0x00, 0x00, 0xE5, 0x07, 6, 1, 12, 34, 56, 0, 0, 0};
    utc.Load(typeZero);
    EXPECT_EQ(UdfForm(utc), (std::vector<uint8_t>{0x00, 0x10, 0xE5, 0x07, 6, 1, 12, 34, 56, 0, 0, 0}));
}

// The offsets are whole quarter hours between -48 and 52, and the 450 ms are whole hundredths;
// otherwise the ISO forms could not give the same value back.
TEST(TimeValue, RoundTripsThroughEveryForm) {
    for (int16_t offset : {int16_t{0}, int16_t{60}, int16_t{-300}, int16_t{345}, int16_t{780}}) {
        SCOPED_TRACE(offset);
        const FsTimeValue value = Value(TIME_KIND_LOCAL, offset, FileTimeOf(2009, 3, 15, 10, 20, 30, 450));
        // Sized for the longest form and reused for the shorter ones, which read only their own 7
        // or 12 bytes.
        uint8_t form[17];
        IsoTimeStamp(value).StoreLong(form);
        IsoTimeStamp back;
        back.LoadLong(form);
        EXPECT_EQ(back.offset, offset);
        EXPECT_EQ(back.time, value.time);
        IsoTimeStamp(value).StoreShort(form);
        back.LoadShort(form);
        // 450 ms are 4500000 units of 100 ns.
        EXPECT_EQ(back.time, value.time - 4500000);   // no fraction in the short form
        TIMESTAMP(value).Store(form);
        TIMESTAMP udf;
        udf.Load(form);
        EXPECT_EQ(udf.offset, offset);
        EXPECT_EQ(udf.time, value.time);
    }
}

// An offset may reach a full day either way: -1440 passes and 1441 does not. The two checks differ
// for an unknown kind, which the ISO check lets pass with 0 and the UDF check reports with 1.
TEST(TimeValue, ChecksWarnAboutBadValues) {
    struct Case {
        const char* what;
        FsTimeValue value;
        ResultCode iso;
        ResultCode udf;
        // Text that ends in "in" leaves out the function name, so it fits the message of either
        // check.
        const char* text;
    } cases[] = {
        {"not set passes", FsTimeValue(), 0, 0, nullptr},
        {"local time", Value(TIME_KIND_LOCAL, -1440, kTime), 0, 0, nullptr},
        {"unspecified offset", Value(TIME_KIND_UTC, kTimeOffsetUnspecified, kTime), 0, 0, nullptr},
        {"offset beyond a day", Value(TIME_KIND_LOCAL, 1441, kTime), 2, 2, "Illegal time zone offset in"},
        {"no time", Value(TIME_KIND_LOCAL, 0, kNoFileTime), 2, 2, "Illegal time in"},
        {"unknown kind", Value(3, 0, kTime), 0, 1, "Illegal time zone type in TIMESTAMP::Check()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Covers both checks, so a case without a text requires silence from each of them.
        MessageCapture capture;
        EXPECT_EQ(IsoTimeStamp(c.value).Check(), c.iso);
        EXPECT_EQ(TIMESTAMP(c.value).Check(), c.udf);
        if (c.text == nullptr) {
            EXPECT_TRUE(capture.Messages().empty());
        } else {
            EXPECT_TRUE(capture.Contains(1025, c.text));
            // Every message must be of level 1, even where the check returns 2.
            for (const auto& message : capture.Messages())
                EXPECT_EQ(message.level, 1u) << message.text;
        }
    }
}

TEST(TimeValue, SetGivesAValueNotSetTheLocalOffset) {
    FsTimeValue value;
    EXPECT_FALSE(value.IsSet());
    value.Set(kTime);
    EXPECT_EQ(value.kind, TIME_KIND_LOCAL);
    // Asked for at run time, since the expected offset depends on the time zone of the machine
    // running the test.
    EXPECT_EQ(value.offset, LocalTimeOffsetNow());
    EXPECT_EQ(value.time, kTime);
    // A value that is set keeps its kind and offset.
    FsTimeValue utc = Value(TIME_KIND_UTC, 120, 0);
    utc.Set(kTime);
    EXPECT_EQ(utc.kind, TIME_KIND_UTC);
    EXPECT_EQ(utc.offset, 120);
    // Replaces the offset of a value that is already set, which Set leaves alone.
    utc.SetTimeZone(-90);
    EXPECT_EQ(utc.offset, -90);
    // This argument is not stored as an offset but stands for the machine's current one.
    utc.SetTimeZone(kTimeZoneLocal);
    EXPECT_EQ(utc.offset, LocalTimeOffsetNow());
}

}  // namespace
