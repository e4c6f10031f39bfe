/*
 * Converts between a UTC tick count with a separate offset and packed on-disc dates. A store first
 * writes the form of a value that is not set, warns about odd kinds or offsets without stopping,
 * then packs the shifted calendar fields it gets from ToCalendar. A load resets the value, returns
 * early on an empty form, and otherwise hands the unpacked fields to FromCalendar, which clamps
 * them and takes the offset off again. Neither path calls Check, so a caller who wants a verdict
 * on a loaded value has to ask for it.
 */
#include "fs/fs_time_value.h"

#include <cstdio>
#include <cstring>

#include "base/cs.h"
#include "base/report.h"

namespace {

// The 64-bit type matters: a shift of 1440 minutes is 864000000000 ticks, far beyond 32 bits.
constexpr int64_t kTicksPerMinute = 600000000;
constexpr uint64_t kTicksPerSecond = 10000000;
// The offsets an ECMA-119 date can carry: -48 to +52 quarter hours.
constexpr int32_t kIsoOffsetMin = -720;
constexpr int32_t kIsoOffsetMax = 780;

bool OffsetValid(int16_t offset) {
    return offset == kTimeOffsetUnspecified || (offset >= -kTimeOffsetLimit && offset <= kTimeOffsetLimit);
}

void Warn(const char* text) {
    ReportErrorText(text, 2);
}

// Only reports: the store goes on, and ToCalendar then treats an illegal offset or an unknown kind
// as UTC.
void WarnStore(const FsTimeValue& value, const char* where) {
    char text[96];
    if (!OffsetValid(value.offset)) {
        snprintf(text, sizeof text, "Illegal time zone offset in %s", where);
        Warn(text);
    }
    if (value.kind != TIME_KIND_UTC && value.kind != TIME_KIND_LOCAL) {
        snprintf(text, sizeof text, "Illegal time zone type in %s", where);
        Warn(text);
    }
}

// The calendar fields a store writes and the offset they lie east of UTC.
struct Calendar {
    CsSystemTime fields;
    uint32_t fraction;   // 100 ns units within the second
    int32_t offset;      // 0 when the fields are UTC
};

// Only local time with a usable offset is shifted; everything else is written
// as UTC with offset 0, so that a reader always finds the right instant.
// The ECMA-119 forms count quarter hours: their fields are shifted by the
// offset the offset byte can say.
bool ToCalendar(const FsTimeValue& value, int32_t minOffset, int32_t maxOffset, bool quarterHours,
                const char* failure, Calendar* out) {
    int32_t offset = 0;
    // The division drops towards zero, so 100 minutes become 90 and -100 become -90. Shifting by
    // the reduced offset keeps the fields and the offset byte in agreement.
    if (value.kind == TIME_KIND_LOCAL && value.offset != kTimeOffsetUnspecified && value.offset >= minOffset &&
        value.offset <= maxOffset)
        offset = quarterHours ? value.offset / 15 * 15 : value.offset;
    const int64_t shift = offset * kTicksPerMinute;
    // Times with the top bit set, kNoFileTime among them, do not fit the signed sum. A negative
    // shift can also lead to before 1601-01-01, which the test on local rejects.
    bool ok = value.time < 0x8000000000000000ull;
    int64_t local = 0;
    if (ok) {
        local = static_cast<int64_t>(value.time) + shift;
        ok = local >= 0;
    }
    if (ok)
        ok = CsFileTimeToSystemTime(static_cast<uint64_t>(local), &out->fields);
    if (!ok) {
        ReportInternalError(failure);
        return false;
    }
    out->fraction = static_cast<uint32_t>(static_cast<uint64_t>(local) % kTicksPerSecond);
    out->offset = offset;
    return true;
}

void Clamp(uint16_t* field, uint16_t low, uint16_t high) {
    if (*field < low)
        *field = low;
    if (*field > high)
        *field = high;
}

// Clamps the fields, converts them and takes the offset off; the value stays not
// set when the fields do not convert.
void FromCalendar(FsTimeValue* value, CsSystemTime fields, uint16_t maxYear, uint64_t fraction, uint16_t kind,
                  int16_t offset) {
    value->Init();
    Clamp(&fields.year, 1601, maxYear);
    Clamp(&fields.month, 1, 12);
    Clamp(&fields.day, 1, 31);
    Clamp(&fields.hour, 0, 23);
    Clamp(&fields.minute, 0, 59);
    Clamp(&fields.second, 0, 59);
    fields.milliseconds = 0;
    fields.dayOfWeek = 0;
    uint64_t local = 0;
    if (!CsSystemTimeToFileTime(&fields, &local)) {
        ReportInternalError("CsSystemTimeToFileTime() failed");
        return;
    }
    local += fraction;
    // The offset is east of UTC, so it is subtracted: 12:00 at +60 becomes 11:00. Other kinds and
    // an unspecified offset leave the fields to stand as UTC. A result before 1601 is held at 0
    // instead of wrapping to a huge time.
    if (kind == TIME_KIND_LOCAL && offset != kTimeOffsetUnspecified) {
        const int64_t shifted = static_cast<int64_t>(local) - offset * kTicksPerMinute;
        local = shifted > 0 ? static_cast<uint64_t>(shifted) : 0;
    }
    value->kind = kind;
    value->offset = offset;
    value->time = local;
}

void PutDigits(uint8_t* out, uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        out[i] = static_cast<uint8_t>('0' + value % 10);
        value /= 10;
    }
}

uint16_t GetDigits(const uint8_t* in, int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        // Anything but a digit counts as 0, so a '1' and a blank read as 10. Callers ask for at
        // most 4 digits, which fits 16 bits.
        const uint8_t digit = in[i] >= '0' && in[i] <= '9' ? static_cast<uint8_t>(in[i] - '0') : 0;
        value = value * 10 + digit;
    }
    return static_cast<uint16_t>(value);
}

uint8_t IsoOffsetByte(const Calendar& calendar) {
    return static_cast<uint8_t>(static_cast<int8_t>(calendar.offset / 15));
}

[[nodiscard]] ResultCode CheckValue(const FsTimeValue& value, const char* cls) {
    // A value that is not set passes without a look at its offset and time, which hold filler.
    if (!value.IsSet())
        return kSuccess;
    char text[96];
    if (!OffsetValid(value.offset)) {
        snprintf(text, sizeof text, "Illegal time zone offset in %s::Check()", cls);
        Warn(text);
        return kBadHandle;
    }
    if (value.time == kNoFileTime) {
        snprintf(text, sizeof text, "Illegal time in %s::Check()", cls);
        Warn(text);
        return kBadHandle;
    }
    return kSuccess;
}

}  // namespace

int16_t LocalTimeOffsetNow() {
    const int32_t offset = CsGetLocalOffsetMinutes(CsGetSystemTimeAsFileTime());
    if (offset < -kTimeOffsetLimit || offset > kTimeOffsetLimit)
        return kTimeOffsetUnspecified;
    return static_cast<int16_t>(offset);
}

// ---- the value ----------------------------------------------------------------------

void FsTimeValue::Init() {
    kind = TIME_KIND_NOT_SET;
    // As a signed number this is -1, which OffsetValid would accept; kind alone tells whether a
    // value is set.
    offset = static_cast<int16_t>(0xFFFF);
    time = kNoFileTime;
}

void FsTimeValue::SetTimeZone(uint32_t value) {
    // As an int16_t kTimeZoneLocal would be -4096, outside the limits, so it hides no usable
    // offset. Negative offsets may come as 16-bit patterns: 0xFFC4 gives -60. The kind and the
    // time stay as they are.
    if (value == kTimeZoneLocal)
        offset = LocalTimeOffsetNow();
    else
        offset = static_cast<int16_t>(value);
}

void FsTimeValue::Set(uint64_t fileTime) {
    // A value already set keeps its kind and offset; only the instant is replaced.
    if (!IsSet()) {
        kind = TIME_KIND_LOCAL;
        SetTimeZone(kTimeZoneLocal);
    }
    time = fileTime;
}

void FsTimeValue::SetNow() {
    Set(CsGetSystemTimeAsFileTime());
}

// ---- ECMA-119 forms ------------------------------------------------------------------

ResultCode IsoTimeStamp::Check() const {
    return CheckValue(*this, "IsoTimeStamp");
}

void IsoTimeStamp::StoreLong(uint8_t* form) const {
    // Sixteen '0' characters and a zero byte are the not-set form, which also remains when the
    // conversion fails.
    memset(form, '0', 16);
    form[16] = 0;
    if (!IsSet())
        return;
    WarnStore(*this, "IsoTimeStamp::StoreLong()");
    Calendar calendar;
    if (!ToCalendar(*this, kIsoOffsetMin, kIsoOffsetMax, true,
                    "CsFileTimeToSystemTime() failed in IsoTimeStamp::StoreLong()", &calendar))
        return;
    PutDigits(form, calendar.fields.year % 10000u, 4);
    PutDigits(form + 4, calendar.fields.month, 2);
    PutDigits(form + 6, calendar.fields.day, 2);
    PutDigits(form + 8, calendar.fields.hour, 2);
    PutDigits(form + 10, calendar.fields.minute, 2);
    PutDigits(form + 12, calendar.fields.second, 2);
    PutDigits(form + 14, calendar.fraction / 100000u, 2);
    form[16] = IsoOffsetByte(calendar);
}

void IsoTimeStamp::LoadLong(const uint8_t* form) {
    Init();
    bool allZero = true;
    // Blanks and NULs count as zero too, and the offset byte is ignored, so a padded field also
    // loads as not set.
    for (int i = 0; i < 16; ++i)
        allZero = allZero && (form[i] < '1' || form[i] > '9');
    if (allZero)
        return;
    CsSystemTime fields{};
    fields.year = GetDigits(form, 4);
    fields.month = GetDigits(form + 4, 2);
    fields.day = GetDigits(form + 6, 2);
    fields.hour = GetDigits(form + 8, 2);
    fields.minute = GetDigits(form + 10, 2);
    fields.second = GetDigits(form + 12, 2);
    const uint64_t fraction = uint64_t{GetDigits(form + 14, 2)} * 10 * 10000;   // hundredths as milliseconds
    // The signed byte spans -1920 to 1905 minutes, so it cannot collide with
    // kTimeOffsetUnspecified. Offsets beyond a day are kept, and Check reports them.
    const auto offset = static_cast<int16_t>(static_cast<int8_t>(form[16]) * 15);
    FromCalendar(this, fields, 0xFFFF, fraction, TIME_KIND_LOCAL, offset);
}

void IsoTimeStamp::StoreShort(uint8_t* form) const {
    memset(form, 0, 7);
    if (!IsSet())
        return;
    WarnStore(*this, "IsoTimeStamp::StoreShort()");
    Calendar calendar;
    if (!ToCalendar(*this, kIsoOffsetMin, kIsoOffsetMax, true,
                    "CsFileTimeToSystemTime() failed in IsoTimeStamp::StoreShort()", &calendar))
        return;
    CsSystemTime& fields = calendar.fields;
    // One byte of years since 1900: dates outside 1900-2155 are held at the
    // nearest date the form has instead of wrapping round.
    if (fields.year < 1900) {
        fields.year = 1900;
        fields.month = fields.day = 1;
        fields.hour = fields.minute = fields.second = 0;
    } else if (fields.year > 2155) {
        fields.year = 2155;
        fields.month = 12;
        fields.day = 31;
        fields.hour = 23;
        fields.minute = fields.second = 59;
    }
    form[0] = static_cast<uint8_t>(fields.year - 1900);
    form[1] = static_cast<uint8_t>(fields.month);
    form[2] = static_cast<uint8_t>(fields.day);
    form[3] = static_cast<uint8_t>(fields.hour);
    form[4] = static_cast<uint8_t>(fields.minute);
    form[5] = static_cast<uint8_t>(fields.second);
    form[6] = IsoOffsetByte(calendar);
}

void IsoTimeStamp::LoadShort(const uint8_t* form) {
    Init();
    bool allZero = true;
    // Here the offset byte counts too. A stored date cannot be mistaken for this form, as its
    // month is at least 1.
    for (int i = 0; i < 7; ++i)
        allZero = allZero && form[i] == 0;
    if (allZero)
        return;
    CsSystemTime fields{};
    fields.year = static_cast<uint16_t>(form[0] + 1900);
    fields.month = form[1];
    fields.day = form[2];
    fields.hour = form[3];
    fields.minute = form[4];
    fields.second = form[5];
    const auto offset = static_cast<int16_t>(static_cast<int8_t>(form[6]) * 15);
    FromCalendar(this, fields, 0xFFFF, 0, TIME_KIND_LOCAL, offset);
}

// ---- ECMA-167 form -------------------------------------------------------------------

ResultCode TIMESTAMP::Check() const {
    if (IsSet() && kind != TIME_KIND_UTC && kind != TIME_KIND_LOCAL) {
        Warn("Illegal time zone type in TIMESTAMP::Check()");
        return kBusy;
    }
    return CheckValue(*this, "TIMESTAMP");
}

void TIMESTAMP::Store(uint8_t* form) const {
    memset(form, 0, 12);
    if (!IsSet())
        return;
    WarnStore(*this, "TIMESTAMP::Store()");
    Calendar calendar;
    if (!ToCalendar(*this, -kTimeOffsetLimit, kTimeOffsetLimit, false, "CsFileTimeToSystemTime() failed", &calendar))
        return;
    // ToCalendar gives offset 0 for an unspecified zone. Putting the mark back keeps a reader from
    // taking it for a known zone of 0.
    int32_t zone = calendar.offset;
    if (kind == TIME_KIND_LOCAL && offset == kTimeOffsetUnspecified)
        zone = kTimeOffsetUnspecified;
    // Type 1 goes into the top four bits and the zone below it in 12-bit two's complement: -60
    // becomes 0xFC4, the word 0x1FC4 and the bytes C4 1F. UTC values also get type 1, with zone 0,
    // so they load back as local time at the same instant.
    const auto typeAndZone = static_cast<uint16_t>(0x1000u | (static_cast<uint32_t>(zone) & 0x0FFFu));
    form[0] = static_cast<uint8_t>(typeAndZone);
    form[1] = static_cast<uint8_t>(typeAndZone >> 8);
    form[2] = static_cast<uint8_t>(calendar.fields.year);
    form[3] = static_cast<uint8_t>(calendar.fields.year >> 8);
    form[4] = static_cast<uint8_t>(calendar.fields.month);
    form[5] = static_cast<uint8_t>(calendar.fields.day);
    form[6] = static_cast<uint8_t>(calendar.fields.hour);
    form[7] = static_cast<uint8_t>(calendar.fields.minute);
    form[8] = static_cast<uint8_t>(calendar.fields.second);
    // The ticks are split into three two-digit groups: 1234567 gives 12, 34 and 56, and the last
    // digit is lost.
    const uint32_t f = calendar.fraction;
    form[9] = static_cast<uint8_t>(f / 100000u);
    form[10] = static_cast<uint8_t>(f / 1000u % 100u);
    form[11] = static_cast<uint8_t>(f / 10u % 100u);
}

void TIMESTAMP::Load(const uint8_t* form) {
    Init();
    bool allZero = true;
    for (int i = 0; i < 12; ++i)
        allZero = allZero && form[i] == 0;
    if (allZero)
        return;
    const uint16_t typeAndZone = static_cast<uint16_t>(form[0] | form[1] << 8);
    // At most 15, so it cannot equal TIME_KIND_NOT_SET. Unknown kinds are kept, and Check reports
    // them.
    const auto loadedKind = static_cast<uint16_t>(typeAndZone >> 12);
    int32_t zone = typeAndZone & 0x0FFF;
    // Extends the 12-bit sign: 0xFC4 is 4036, and less 4096 that is -60. A zone beyond a day then
    // counts as unspecified, so the fields are read as UTC.
    if (zone >= 0x800)
        zone -= 0x1000;
    if (zone < -kTimeOffsetLimit || zone > kTimeOffsetLimit)
        zone = kTimeOffsetUnspecified;
    CsSystemTime fields{};
    fields.year = static_cast<uint16_t>(form[2] | form[3] << 8);
    fields.month = form[4];
    fields.day = form[5];
    fields.hour = form[6];
    fields.minute = form[7];
    fields.second = form[8];
    // Each part is held at 99 so that the sum stays below one second: 12, 34 and 56 give 1234560
    // ticks, three 99s give 9999990.
    const uint64_t centiseconds = form[9] > 99 ? 99 : form[9];
    const uint64_t hundredsOfMicro = form[10] > 99 ? 99 : form[10];
    const uint64_t micro = form[11] > 99 ? 99 : form[11];
    const uint64_t fraction = ((centiseconds * 100 + hundredsOfMicro) * 100 + micro) * 10;
    FromCalendar(this, fields, 9999, fraction, loadedKind, static_cast<int16_t>(zone));
}
