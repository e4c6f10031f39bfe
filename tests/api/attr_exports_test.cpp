// The attribute exports: every type with a good record reaches the volume; each
// refused record gives its result and message and changes nothing; the ANSI and
// the wide forms build the same volume.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/vol_api.h"
#include "base/result.h"
#include "fs/iso/iso_volume.h"
#include "fs/udf/udf_directory.h"
#include "fs/udf/udf_volume.h"
#include "qnapi32.h"
#include "support/message_capture.h"
#include "support/scratch.h"
#include "support/volume_options.h"
#include "volume/mx_volume.h"

namespace {

// 2026-01-02 03:04:05 UTC as a file time.
constexpr uint64_t kFixedTime = 134118926450000000ull;

// A text shorter than N ends in the zeros left by the memset. One of N or more characters fills
// the field and leaves no terminator. Each char is widened by value, which is right for the ASCII
// texts used here.
template <size_t N>
void SetWide(MXWCHAR (&field)[N], const char* text) {
    memset(field, 0, sizeof field);
    for (size_t i = 0; text[i] != 0 && i < N; ++i)
        field[i] = static_cast<MXWCHAR>(text[i]);
}

// As in SetWide, a text of N or more characters leaves the field without a terminator, because
// strncpy adds none when it reaches its limit.
template <size_t N>
void SetAnsi(char (&field)[N], const char* text) {
    memset(field, 0, sizeof field);
    strncpy(field, text, N);
}

// One record of every type, ANSI and wide, filled with good values.
struct Records {
    // The braces zero each record, so a field the constructor leaves alone is 0 or an empty text.
    mxVolumeAttr volume{};
    mxVolumeAttrW volumeW{};
    mxVolumeSetAttr set{};
    mxVolumeSetAttrW setW{};
    mxVolumeTimes times{};
    mxFileTimes fileTimes{};
    mxIso9660Rules iso{};
    mxIso9660Opt isoIds{};
    mxIso9660OptW isoIdsW{};
    mxJolietRules joliet{};
    mxUdfRules udf{};
    mxUdfOpt udfIds{};
    mxUdfOptW udfIdsW{};
    // Stands in as data for types that have no record here: For gives its address in the default
    // case.
    uint32_t value = 7;

    // The records must all be acceptable as built, because the refusal test spoils a fresh set per
    // case and takes the result as the answer to that one change.
    Records() {
        volume.StructLength = sizeof volume;
        SetAnsi(volume.VolumeId, "ATTRIBUTE_LABEL");
        volumeW.StructLength = sizeof volumeW;
        SetWide(volumeW.VolumeId, "ATTRIBUTE_LABEL");
        set.StructLength = sizeof set;
        // Sequence 2 lies within a set of 3. The two numbers differ, so the checks on the volume
        // would notice if they were swapped.
        set.VolumeSetSize = 3;
        set.VolumeSetSequence = 2;
        SetAnsi(set.VolumeSetId, "THE SET");
        setW.StructLength = sizeof setW;
        setW.VolumeSetSize = 3;
        setW.VolumeSetSequence = 2;
        SetWide(setW.VolumeSetId, "THE SET");
        times.StructLength = sizeof times;
        times.CreationTime = kFixedTime;
        // File times count units of 100 nanoseconds, so 10000000 is one second: creation is
        // 03:04:05, modification 03:04:06, expiration 03:04:07 and effective 03:04:08. Four
        // different values keep the fields distinguishable.
        times.ModificationTime = kFixedTime + 10000000;
        times.ExpirationTime = kFixedTime + 20000000;
        times.EffectiveTime = kFixedTime + 30000000;
        fileTimes.StructLength = sizeof fileTimes;
        // This mode needs a nonzero Time: the refusal table clears Time while leaving the mode at
        // 3 and expects kBadParameter.
        fileTimes.Mode = 3;
        fileTimes.Time = kFixedTime;
        iso.StructLength = sizeof iso;
        iso.Level = 2;
        iso.Flags = MXISO_UNIQUE_NAMES;
        // All bits set means no depth limit. The volume's rules must then hold kIsoNoLimit, which
        // the first test checks.
        iso.MaxDepth = 0xFFFFFFFFu;
        isoIds.StructLength = sizeof isoIds;
        SetAnsi(isoIds.SystemId, "SYSTEM");
        SetAnsi(isoIds.Publisher, "PUBLISHER");
        SetAnsi(isoIds.Application, "APPLICATION");
        SetAnsi(isoIds.DataPreparer, "PREPARER");
        SetAnsi(isoIds.CopyrightFile, "COPYRIGHT.TXT");
        isoIdsW.StructLength = sizeof isoIdsW;
        SetWide(isoIdsW.SystemId, "SYSTEM");
        SetWide(isoIdsW.Publisher, "PUBLISHER");
        SetWide(isoIdsW.Application, "APPLICATION");
        SetWide(isoIdsW.DataPreparer, "PREPARER");
        SetWide(isoIdsW.CopyrightFile, "COPYRIGHT.TXT");
        joliet.StructLength = sizeof joliet;
        joliet.Flags = MXISO_UNIQUE_NAMES;
        udf.StructLength = sizeof udf;
        udf.Flags = MXUDF_CASE_SENSITIVE;
        udf.Revision = 250;
        udfIds.StructLength = sizeof udfIds;
        SetAnsi(udfIds.ImplementationUse, "IMPLEMENTATION");
        SetAnsi(udfIds.CopyrightFile, "COPYRIGHT");
        udfIdsW.StructLength = sizeof udfIdsW;
        SetWide(udfIdsW.ImplementationUse, "IMPLEMENTATION");
        SetWide(udfIdsW.CopyrightFile, "COPYRIGHT");
    }

    // The type's record in the given form.
    const void* For(uint32_t type, bool wide) const {
        // Only the records that hold texts have two forms. The times and rules records are the
        // same for both, so those cases ignore the wide flag.
        switch (type) {
        // The two records are unrelated types, so the conditional needs one side cast to const
        // void*; the other then converts by itself.
        case MXATTR_VOLUME: return wide ? static_cast<const void*>(&volumeW) : &volume;
        case MXATTR_VOLUME_SET: return wide ? static_cast<const void*>(&setW) : &set;
        case MXATTR_VOLUME_TIMES: return &times;
        case MXATTR_FILE_TIMES: return &fileTimes;
        case MXATTR_ISO9660_RULES: return &iso;
        // ISO 9660 and Joliet identifiers share one record layout, so both types get the same
        // object.
        case MXATTR_ISO9660_IDS:
        case MXATTR_JOLIET_IDS: return wide ? static_cast<const void*>(&isoIdsW) : &isoIds;
        case MXATTR_JOLIET_RULES: return &joliet;
        case MXATTR_UDF_RULES: return &udf;
        case MXATTR_UDF_IDS: return wide ? static_cast<const void*>(&udfIdsW) : &udfIds;
        // Reached by the title and menu types and by the unknown type 3. They need a pointer that
        // is not null, or the call could answer kBadPointer instead of the result under test.
        default: return &value;
        }
    }
};

// The types a data volume accepts. The first test sends each of them in both forms, and
// Records::For has a record for each.
const uint32_t kFsTypes[] = {MXATTR_VOLUME, MXATTR_VOLUME_SET, MXATTR_VOLUME_TIMES, MXATTR_FILE_TIMES,
                             MXATTR_ISO9660_RULES, MXATTR_ISO9660_IDS, MXATTR_JOLIET_RULES, MXATTR_JOLIET_IDS,
                             MXATTR_UDF_RULES, MXATTR_UDF_IDS};

// The fixture creates a data volume before each test and destroys it afterwards. Googletest builds
// a new fixture object per test, so attributes set in one test cannot reach the next. Set sends an
// attribute through the exported calls, while Volume looks behind the handle at the internal
// object, so that tests can check what was stored.
class AttributeExports : public ::testing::Test {
protected:
    void SetUp() override {
        mxVolOptions o = DataVolumeOptions("TEST");
        // Starts at a value other than success, so that a call which never writes its status is
        // not taken for a good one.
        uint32_t status = 99;
        volume_ = MxVolCreate(nullptr, &status, &o);
        ASSERT_NE(volume_, nullptr);
    }
    void TearDown() override {
        uint32_t status = 0;
        EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume_));
    }

    // Wraps the data in an attribute record of the right length and picks one of four exports: a
    // nonzero title selects the title call, 0 the volume call, and wide selects the W form. A
    // title call with title 0 therefore cannot be made through here.
    uint32_t Set(uint32_t type, const void* data, bool wide, uint32_t title = 0) {
        mxAttribute attribute = {sizeof(mxAttribute), type, data};
        uint32_t status = 99;
        MXBOOL ok;
        if (title != 0)
            ok = wide ? MxVolSetTitleAttributeW(nullptr, &status, volume_, title, &attribute)
                      : MxVolSetTitleAttribute(nullptr, &status, volume_, title, &attribute);
        else
            ok = wide ? MxVolSetVolAttributeW(nullptr, &status, volume_, &attribute)
                      : MxVolSetVolAttribute(nullptr, &status, volume_, &attribute);
        // The return value and the status must agree: nonzero exactly when the status is kSuccess.
        // The check runs for every call made through Set, refused ones included.
        EXPECT_EQ(ok != 0, status == kSuccess);
        return status;
    }

    // Casts the opaque handle to its implementation to reach the volume. The pointer is borrowed
    // and must not be used after TearDown has destroyed the handle.
    MxVolume* Volume() const { return reinterpret_cast<MxVolHandle*>(volume_)->api()->volume; }

    MXVOLHANDLE volume_ = nullptr;
};

TEST_F(AttributeExports, EveryFileSystemTypeReachesTheFileSets) {
    Records r;
    // Both passes write to the same volume, ANSI first, so the checks after the loops see the
    // values the wide pass left.
    for (bool wide : {false, true}) {
        for (uint32_t type : kFsTypes) {
            SCOPED_TRACE(testing::Message() << "type " << type << (wide ? " wide" : " ANSI"));
            EXPECT_EQ(Set(type, r.For(type, wide), wide), kSuccess);
        }
    }
    MxVolume* v = Volume();
    EXPECT_EQ(std::u16string(v->volumeId), u"ATTRIBUTE_LABEL");
    // Looks for the text anywhere in the stored identifier, so other characters may stand around
    // it.
    EXPECT_EQ(std::u16string(v->volumeSetId).find(u"THE SET") != std::u16string::npos, true);
    EXPECT_EQ(v->volumeSetSize, 3u);
    EXPECT_EQ(v->volumeSequence, 2u);
    EXPECT_EQ(v->isoFileSet->rules.maxDepth, kIsoNoLimit);
    EXPECT_TRUE(v->udfFileSet->caseSensitive);

    // The title, menu and editing types belong to Video CD and DVD volumes.
    for (uint32_t type : {MXATTR_TITLE_1000, MXATTR_TITLE_1001, MXATTR_MENU_BUTTONS, MXATTR_PLAY_LIST_TEXT}) {
        SCOPED_TRACE(type);
        MessageCapture capture;
        // The play list type takes a plain text and the others fall to the default value in For.
        // The data must not be null: the refusal table shows that null data for a title type gives
        // kBadPointer even on this data volume.
        const void* data = type == MXATTR_PLAY_LIST_TEXT ? static_cast<const void*>("list") : r.For(type, false);
        EXPECT_EQ(Set(type, data, false, 1), kNotAllowed);
        EXPECT_TRUE(capture.Contains(1025, "not allowed for this format"));
    }
    MessageCapture capture;
    // Null data still gives kNotAllowed here, so for the editing type the format is refused before
    // the data reference matters. Title 0 selects the volume call, which is the name the message
    // must carry.
    EXPECT_EQ(Set(MXATTR_EDITING, nullptr, false), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1025, "MxVolSetVolAttribute not allowed for this format"));
}

// Each refusal: its result and its message (empty: none), in both forms where
// the record is the same.
struct Refusal {
    // One row of the table. The spoil function alters a good set of records, then the record for
    // the type and form is sent. The message is a part of the text expected under id 1025, and an
    // empty one means that no message at all may be printed. The last two members have defaults,
    // so most rows can omit them.
    const char* what;
    uint32_t type;
    bool wide;
    std::function<void(Records&)> spoil;
    ResultCode result;
    const char* message;
    uint32_t title = 0;
    bool nullData = false;
};

TEST_F(AttributeExports, RefusedRecordsGiveTheirResultAndMessage) {
    // Each row changes one thing, so the expected result has a single cause. For example,
    // "sequence above size" sets sequence 4 while the set size stays 3. Rows with an empty spoil
    // function are refused for another input: the title number, the type or the null data. The
    // "full" rows overwrite a text up to its last unit, which removes the terminator.
    const std::vector<Refusal> cases = {
        // wrong StructLength of each record
        {"volume", MXATTR_VOLUME, false, [](Records& r) { r.volume.StructLength = 72; }, kBadParameter,
         "mxVolumeAttr::StructLength"},
        {"volume W", MXATTR_VOLUME, true, [](Records& r) { r.volumeW.StructLength = 40; }, kBadParameter,
         "mxVolumeAttrW::StructLength"},
        {"set", MXATTR_VOLUME_SET, false, [](Records& r) { r.set.StructLength = 272; }, kBadParameter,
         "mxVolumeSetAttr::StructLength"},
        {"set W", MXATTR_VOLUME_SET, true, [](Records& r) { r.setW.StructLength = 144; }, kBadParameter,
         "mxVolumeSetAttrW::StructLength"},
        {"times", MXATTR_VOLUME_TIMES, false, [](Records& r) { r.times.StructLength = 32; }, kBadParameter,
         "mxVolumeTimes::StructLength"},
        {"file times", MXATTR_FILE_TIMES, true, [](Records& r) { r.fileTimes.StructLength = 12; }, kBadParameter,
         "mxFileTimes::StructLength"},
        {"iso rules", MXATTR_ISO9660_RULES, false, [](Records& r) { r.iso.StructLength = 44; }, kBadParameter,
         "mxIso9660Rules::StructLength"},
        {"iso ids", MXATTR_ISO9660_IDS, false, [](Records& r) { r.isoIds.StructLength = 588; }, kBadParameter,
         "mxIso9660Opt::StructLength"},
        {"iso ids W", MXATTR_JOLIET_IDS, true, [](Records& r) { r.isoIdsW.StructLength = 540; }, kBadParameter,
         "mxIso9660OptW::StructLength"},
        {"joliet rules", MXATTR_JOLIET_RULES, true, [](Records& r) { r.joliet.StructLength = 8; }, kBadParameter,
         "mxJolietRules::StructLength"},
        {"udf rules", MXATTR_UDF_RULES, false, [](Records& r) { r.udf.StructLength = 16; }, kBadParameter,
         "mxUdfRules::StructLength"},
        {"udf ids", MXATTR_UDF_IDS, false, [](Records& r) { r.udfIds.StructLength = 384; }, kBadParameter,
         "mxUdfOpt::StructLength"},
        {"udf ids W", MXATTR_UDF_IDS, true, [](Records& r) { r.udfIdsW.StructLength = 196; }, kBadParameter,
         "mxUdfOptW::StructLength"},
        // a text without its terminator
        {"volume id full", MXATTR_VOLUME, false, [](Records& r) { memset(r.volume.VolumeId, 'A', 33); },
         kBadParameter, "Illegal parameter: volume identifier too long"},
        {"volume id W full", MXATTR_VOLUME, true,
         [](Records& r) { for (auto& c : r.volumeW.VolumeId) c = 'A'; }, kBadParameter, ""},
        {"set id full", MXATTR_VOLUME_SET, false, [](Records& r) { memset(r.set.VolumeSetId, 'S', 129); },
         kBadParameter, "Illegal parameter: volume set identifier too long"},
        {"set id W full", MXATTR_VOLUME_SET, true,
         [](Records& r) { for (auto& c : r.setW.VolumeSetId) c = 'S'; }, kBadParameter, ""},
        {"system id full", MXATTR_ISO9660_IDS, false, [](Records& r) { memset(r.isoIds.SystemId, 'Y', 33); },
         kBadParameter, ""},
        {"bibliographic W full", MXATTR_JOLIET_IDS, true,
         [](Records& r) { for (auto& c : r.isoIdsW.BibliographicFile) c = 'B'; }, kBadParameter, ""},
        {"udf abstract full", MXATTR_UDF_IDS, false, [](Records& r) { memset(r.udfIds.AbstractFile, 'Z', 31); },
         kBadParameter, ""},
        {"udf impl W full", MXATTR_UDF_IDS, true,
         [](Records& r) { for (auto& c : r.udfIdsW.ImplementationUse) c = 'I'; }, kBadParameter, ""},
        // out-of-range fields
        {"creation time 0", MXATTR_VOLUME_TIMES, true, [](Records& r) { r.times.CreationTime = 0; }, kBadParameter,
         "mxVolumeTimes::CreationTime"},
        {"file time mode 4", MXATTR_FILE_TIMES, false, [](Records& r) { r.fileTimes.Mode = 4; }, kBadParameter,
         "mxFileTimes::Mode"},
        {"fixed file time 0", MXATTR_FILE_TIMES, false, [](Records& r) { r.fileTimes.Time = 0; }, kBadParameter,
         "mxFileTimes::Time"},
        {"udf revision 251", MXATTR_UDF_RULES, false, [](Records& r) { r.udf.Revision = 251; }, kBadParameter, ""},
        {"udf option mode 4", MXATTR_UDF_RULES, true, [](Records& r) { r.udf.OptionMode = 4; }, kBadParameter, ""},
        {"set size 65536", MXATTR_VOLUME_SET, false, [](Records& r) { r.set.VolumeSetSize = 65536; }, kBadParameter,
         "Illegal parameter: volume set size out of range"},
        {"sequence above size", MXATTR_VOLUME_SET, true, [](Records& r) { r.setW.VolumeSetSequence = 4; },
         kBadParameter, "Illegal parameter: volume set sequence number out of range"},
        {"title number for a volume type", MXATTR_ISO9660_RULES, false, [](Records&) {}, kBadParameter, "TitleNo",
         2},
        {"unknown type", 3, false, [](Records&) {}, kBadParameter, "mxAttribute::Type"},
        // null data references
        {"null volume", MXATTR_VOLUME, false, [](Records&) {}, kBadPointer, "", 0, true},
        {"null udf rules", MXATTR_UDF_RULES, true, [](Records&) {}, kBadPointer, "", 0, true},
        {"null times", MXATTR_VOLUME_TIMES, false, [](Records&) {}, kBadPointer, "", 0, true},
        {"null title value", MXATTR_TITLE_1000, false, [](Records&) {}, kBadPointer, "", 1, true},
        {"null play list", MXATTR_PLAY_LIST_TEXT, true, [](Records&) {}, kBadPointer, "", 0, true},
    };
    MxVolume* v = Volume();
    // Copied into a string of its own, so that the comparison after the loop is with the earlier
    // text and not with the volume's live field.
    const std::u16string idBefore = v->volumeId;
    const uint32_t depthBefore = v->isoFileSet->rules.maxDepth;
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so that one spoiled field does not carry over into the next
        // row.
        Records r;
        c.spoil(r);
        // Lives for one case only, so the check for zero messages does not count those of earlier
        // rows.
        MessageCapture capture;
        // With nullData the attribute record itself is still valid and only its data reference is
        // null. A null attribute pointer is tried separately after the loop.
        EXPECT_EQ(Set(c.type, c.nullData ? nullptr : r.For(c.type, c.wide), c.wide, c.title), c.result);
        if (c.message[0] != 0)
            EXPECT_TRUE(capture.Contains(1025, c.message)) << c.message;
        else
            EXPECT_EQ(capture.Messages().size(), 0u);
    }
    // Nothing of the refused records reached the volume.
    EXPECT_EQ(std::u16string(v->volumeId), idBefore);
    // Together with the identifier this samples the volume after all the refusals: a record stored
    // before its checks had finished could show up here.
    EXPECT_EQ(v->isoFileSet->rules.maxDepth, depthBefore);

    // The attribute record itself, and a title number of 0 for a title.
    Records r;
    // The attribute is four bytes too long while the volume record behind it is good, so the
    // message must name mxAttribute and not the inner record.
    mxAttribute attribute = {sizeof(mxAttribute) + 4, MXATTR_VOLUME, &r.volume};
    uint32_t status = 99;
    {
        MessageCapture capture;
        EXPECT_FALSE(MxVolSetVolAttribute(nullptr, &status, volume_, &attribute));
        EXPECT_EQ(status, kBadParameter);
        EXPECT_TRUE(capture.Contains(1025, "mxAttribute::StructLength"));
    }
    EXPECT_FALSE(MxVolSetVolAttribute(nullptr, &status, volume_, nullptr));
    EXPECT_EQ(status, kBadPointer);
    // Restores the right length, leaving the title number as the only reason for the next refusal.
    attribute.StructLength = sizeof attribute;
    MessageCapture capture;
    // Called directly because Set treats title 0 as a request for the volume call. This refusal
    // prints nothing, unlike title 2 with a volume type, whose message names TitleNo.
    EXPECT_FALSE(MxVolSetTitleAttribute(nullptr, &status, volume_, 0, &attribute));
    EXPECT_EQ(status, kBadParameter);
    EXPECT_EQ(capture.Messages().size(), 0u);
}

// The short forms: a 296-byte ANSI identifier record reaches the volume as a
// long wide record with empty last texts; the 8- and 12-byte UDF rules pass.
TEST_F(AttributeExports, ShortRecordForms) {
    Records r;
    r.isoIds.StructLength = MXISO9660OPT_SHORT;
    // Fills the field to its last byte, with no terminator. The table shows unterminated
    // identifier texts being refused, so success here means the short length kept the call from
    // looking at this one.
    memset(r.isoIds.DataPreparer, 'X', sizeof r.isoIds.DataPreparer);   // past the record's end: never read
    EXPECT_EQ(Set(MXATTR_ISO9660_IDS, &r.isoIds, false), kSuccess);
    r.isoIdsW.StructLength = MXISO9660OPTW_SHORT;
    EXPECT_EQ(Set(MXATTR_JOLIET_IDS, &r.isoIdsW, true), kSuccess);
    for (uint32_t length : {MXUDFRULES_SHORT, MXUDFRULES_REVISION}) {
        SCOPED_TRACE(length);
        // The same record is sent with a smaller stated length each time. Only StructLength tells
        // the call where the record ends, although the memory behind it is larger.
        r.udf.StructLength = length;
        // The table has mode 4 refused in a full record, so a mode of 9 would be expected to fail
        // if it were read. Success at both lengths shows that it is ignored.
        r.udf.OptionMode = 9;   // not part of the shorter records
        EXPECT_EQ(Set(MXATTR_UDF_RULES, &r.udf, false), kSuccess);
    }
}

}  // namespace
