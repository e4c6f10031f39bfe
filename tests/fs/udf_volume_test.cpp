// The UDF volume builder: where each structure lies for each revision, the
// partition limits, the anchors, identifiers and the integrity descriptor.
#include <cstring>
#include <string>

#include "support/message_capture.h"
#include "udf_fixture.h"

using namespace udftest;

namespace {

// Byte 0 of a descriptor is its type and the five bytes after it the identifier. These have no
// terminating zero, so the length is given.
std::string Ident(const uint8_t* sector) {
    return std::string(reinterpret_cast<const char*>(sector) + 1, 5);
}

TEST(UdfVolumeLayout, BridgeOfRevision102) {
    ImageOptions options;
    options.revision = 0x0102;
    options.bridge = true;
    UdfImage image(options);
    // The Joliet set has to go before Build. Without its descriptor the ISO part is just type 1 at
    // sector 16 and the terminator, type 255, at 17, so BEA01 falls on sector 18.
    EXPECT_EQ(image.iso.DestroySupplFileSet(nullptr, ISO_FS_JOLIET), kSuccess);
    // The fixture's entry for the root still holds a second directory pointer after the set is
    // destroyed. It is cleared so that nothing reaches it later.
    image.isoDirs[&image.udf.fileSet->root].second = nullptr;
    ASSERT_EQ(image.Build(), kSuccess);
    const std::vector<uint8_t>& bytes = image.Bytes();
    const uint8_t* at16 = bytes.data() + 16 * 2048;
    EXPECT_EQ(at16[0], 1);
    EXPECT_EQ(bytes[17 * 2048], 255);
    EXPECT_EQ(Ident(bytes.data() + 18 * 2048), "BEA01");
    EXPECT_EQ(Ident(bytes.data() + 19 * 2048), "NSR02");
    EXPECT_EQ(Ident(bytes.data() + 20 * 2048), "TEA01");
    // The two descriptor sequences and the integrity sequence start 16 sectors apart: 32, 48 and
    // 64. Sector 256 is one of the places the standard fixes for an anchor.
    EXPECT_EQ(image.udf.mainSequence.GetSectorAddress(), 32u);
    EXPECT_EQ(image.udf.reserveSequence.GetSectorAddress(), 48u);
    EXPECT_EQ(image.udf.integrity.GetSectorAddress(), 64u);
    EXPECT_EQ(image.udf.firstAnchor.GetSectorAddress(), 256u);
    UdfReader reader(bytes);
    std::string error;
    ASSERT_TRUE(reader.Open(&error)) << error;
    EXPECT_EQ(reader.descriptorVersion, 2u);
    EXPECT_EQ(reader.root.tag, UDF_TAG_FE);
    EXPECT_EQ(reader.minRead, 0x0102u);
}

TEST(UdfVolumeLayout, RevisionsPlaceTheirStructures) {
    // One row per revision and option mode: whether a zero sector follows TEA01, the tag of file
    // and directory entries, the lowest revision a reader needs, and whether the reserve sequence
    // lies behind the partition.
    struct Case {
        uint16_t revision;
        uint32_t mode;
        bool zeroSector;
        uint16_t tag;
        uint16_t minRead;
        bool reserveLate;
    } cases[] = {
        {0x0102, 1, false, UDF_TAG_FE, 0x0102, false},
        {0x0150, 1, false, UDF_TAG_FE, 0x0102, false},
        {0x0150, 2, false, UDF_TAG_FE, 0x0150, false},
        {0x0200, 1, false, UDF_TAG_EFE, 0x0200, false},
        {0x0201, 1, true, UDF_TAG_EFE, 0x0200, false},
        {0x0250, 3, true, UDF_TAG_EFE, 0x0200, true},
        {0x0260, 3, true, UDF_TAG_EFE, 0x0200, true},
    };
    for (const Case& c : cases) {
        // Each row builds its own image, so the trace names the revision, printed in decimal:
        // 0x0102 shows as 258.
        SCOPED_TRACE(c.revision);
        ImageOptions options;
        options.revision = c.revision;
        options.mode = c.mode;
        UdfImage image(options);
        image.File(nullptr, u"file", image.Data(3000, 1));
        ASSERT_EQ(image.Build(), kSuccess);
        UdfReader reader(image.Bytes());
        std::string error;
        ASSERT_TRUE(reader.Open(&error)) << error;
        // The structure belongs to a zone only when the layout has placed it, so a null zone means
        // the sector was left out.
        EXPECT_EQ(image.udf.zeroSector.Zone() != nullptr, c.zeroSector);
        EXPECT_EQ(reader.root.tag, c.tag);
        EXPECT_EQ(reader.Find(u"file")->tag, c.tag);
        EXPECT_EQ(reader.descriptorVersion, c.revision >= 0x0200 ? 3u : 2u);
        // The read revision can be lower than the one written: 1.50 in mode 1 asks for 1.02 but in
        // mode 2 for 1.50, while 2.01, 2.50 and 2.60 ask for 2.00. Both write revisions always
        // equal the image's own.
        EXPECT_EQ(reader.minRead, c.minRead);
        EXPECT_EQ(reader.minWrite, c.revision);
        EXPECT_EQ(reader.maxWrite, c.revision);
        EXPECT_EQ(reader.maps, 1u);
        EXPECT_EQ(reader.files, 1u);
        // The root counts as a directory, so an image with one file in the root gives one of each.
        EXPECT_EQ(reader.directories, 1u);
        // This is 16, where the recognition sequence starts without a bridge: BEA01 in 16, NSR in
        // 17, TEA01 in 18. The zero sector, when present, is therefore tea + 3 = 19.
        const uint32_t tea = 18 - 2;
        EXPECT_EQ(Ident(image.Bytes().data() + (tea + 2) * 2048), "TEA01");
        if (c.zeroSector) {
            const uint8_t* zero = image.Bytes().data() + (tea + 3) * 2048;
            // Both strings get an explicit length of 2048, since a string built from the pointer
            // alone would end at the first zero and compare nothing.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(zero), 2048), std::string(2048, '\0'));
        }
        // From 2.50 the reserve sequence lies behind the partition, before the last anchor.
        const uint32_t reserve = image.udf.reserveSequence.GetSectorAddress();
        if (c.reserveLate) {
            EXPECT_GE(reserve, reader.partitionStart + reader.partitionLength);
            EXPECT_LT(reserve, reader.lastAnchor);
        } else {
            EXPECT_EQ(reserve, 48u);
        }
        // The anchor takes the very last sector of the image, so its address plus one is the image
        // size in sectors.
        EXPECT_EQ(reader.lastAnchor + 1, image.Bytes().size() / 2048);
        EXPECT_EQ(reader.reserveSequence, reserve);
    }
}

TEST(UdfVolumeLayout, LastAnchorFollowsTheMedium) {
    // An end of 0 means that the size of the medium is not known. The anchor is then checked
    // against the alignment unit, otherwise against the end itself.
    struct Case {
        DriveMediumType medium;
        uint32_t end;
        uint32_t lastAnchorAtLeast;
        uint32_t unit;
    } cases[] = {
        {1, 0, 299, 1},        // CD: not before block 299
        {11, 0, 0, 16},        // DVD-R: the end of an alignment unit
        {11, 5000, 4999, 16},  // the end of the medium when it is known
    };
    for (const Case& c : cases) {
        ImageOptions options;
        options.medium = c.medium;
        options.endAddress = c.end;
        UdfImage image(options);
        image.File(nullptr, u"file", image.Data(100, 1));
        ASSERT_EQ(image.Build(), kSuccess);
        const uint32_t last = image.udf.lastAnchor.GetSectorAddress();
        EXPECT_GE(last, c.lastAnchorAtLeast);
        if (c.end == 0) {
            // With a unit of 16 the anchor may be sector 15, 31, 47 and so on. For the CD the unit
            // is 1 and the remainder is 0 for any address, so there the lower bound does the
            // checking.
            EXPECT_EQ((last + 1) % c.unit, 0u);
        } else {
            // An end of 5000 puts the anchor in sector 4999. The partition stops at 4999 / 16 * 16
            // = 4992, so sectors 4992 to 4998 lie between the two.
            EXPECT_EQ(last, c.end - 1);
            // The partition fills the medium up to the last alignment unit before the anchor.
            EXPECT_EQ(image.udf.partitionStart + image.udf.partitionLength, (c.end - 1) / c.unit * c.unit);
        }
        UdfReader reader(image.Bytes());
        std::string error;
        ASSERT_TRUE(reader.Open(&error)) << error;
        EXPECT_EQ(reader.lastAnchor, last);
    }
}

TEST(UdfVolumeLayout, OtherSectorSizes) {
    for (uint8_t mode : {uint8_t{3}, uint8_t{32}}) {
        SCOPED_TRACE(mode);
        ImageOptions options;
        options.zoneMode = mode;
        options.medium = 1;
        UdfImage image(options);
        image.File(nullptr, u"data.bin", image.Data(5000, 1));
        ASSERT_EQ(image.Build(), kSuccess);
        // The sequence is expected 16 sectors in, counting a sector as at least 2048 bytes: 16 *
        // 2048 = 32768 for sectors up to 2048, and 16 * 2336 = 37376 for 2336.
        const uint32_t sector = image.zone.SectorSize();
        // The recognition sequence begins at byte 32768 whatever the sector size.
        EXPECT_EQ(image.udf.bea.Offset(), 32768u / 2048 * (sector > 2048 ? sector : 2048));
        if (sector == 2336) {
            // The stored sector starts with the eight-byte subheader and the user data comes after
            // it. The reader must be given 2336 as well, or it would look for each sector at the
            // wrong offset.
            EXPECT_EQ(memcmp(image.Bytes().data() + 256 * 2336, kUdfSubheader, 8), 0);
            UdfReader reader(image.Bytes(), 2336);
            std::string error;
            ASSERT_TRUE(reader.Open(&error)) << error;
            EXPECT_EQ(reader.Contents(*reader.Find(u"data.bin")), image.files[0]->content.Bytes());
        }
    }
    // Sizes UDF cannot use are refused.
    ImageOptions options;
    UdfImage image(options);
    FsVolumeZone odd(9, 2336, 2336, 2336, false);
    UdfVolume other(&image.volume);
    // The capture must exist before Create is called, since the refusal is checked by its message
    // as well as by its result.
    MessageCapture capture;
    EXPECT_EQ(other.Create(nullptr, &odd, nullptr), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1025, "Illegal block/sector size for a UDF volume"));
}

TEST(UdfVolumeIdentifiers, SettersAndTheirRefusals) {
    ImageOptions options;
    UdfImage image(options);
    UdfFileSet* fileSet = image.udf.fileSet;
    MessageCapture capture;
    EXPECT_EQ(fileSet->SetVolumeId(u""), kNotAllowed);
    EXPECT_EQ(fileSet->SetVolumeSetId(u""), kNotAllowed);
    // The second argument is the highest sequence number and the third the volume's own, so volume
    // 3 of 2 is refused. Further down 3 and 2 are accepted.
    EXPECT_EQ(fileSet->SetVolumeSet(u"x", 2, 3, true), kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "An empty volume identifier is not allowed on a UDF volume"));
    // Defaults: the owner's date text and unique text.
    char16_t text[257];
    // The defaults are read after the refused calls, so they also show that a refusal leaves the
    // identifiers as they were.
    image.udf.logicalVolumeId.GetText(text, 257);
    EXPECT_EQ(std::u16string(text), u"2021/06/01 12:00");
    image.udf.volumeSetId.GetText(text, 257);
    EXPECT_EQ(std::u16string(text), u"0123456789ABCDEF");

    ASSERT_EQ(fileSet->SetVolumeId(u"A volume identifier longer than thirty-one"), kSuccess);
    // One call sets two identifiers of different room. The 42 characters stay whole in the logical
    // volume identifier, while the volume identifier keeps the first 30.
    image.udf.volumeId.GetText(text, 257);
    EXPECT_EQ(std::u16string(text), u"A volume identifier longer tha");
    image.udf.logicalVolumeId.GetText(text, 257);
    EXPECT_EQ(std::u16string(text), u"A volume identifier longer than thirty-one");
    ASSERT_EQ(fileSet->SetVolumeSet(u"Set", 3, 2, true), kSuccess);
    EXPECT_EQ(image.udf.maxVolumeSequenceNumber, 3u);
    fileSet->GetVolumeSetId(text, 257);
    EXPECT_EQ(std::u16string(text), u"Set");

    mxUdfOptW opt = {};
    opt.StructLength = sizeof opt;
    const char16_t use[] = u"use text";
    const char16_t copyright[] = u"COPY.TXT";
    // The sizes of the arrays include the terminating zero, which ends the text inside the fixed
    // field.
    memcpy(opt.ImplementationUse, use, sizeof use);
    memcpy(opt.CopyrightFile, copyright, sizeof copyright);
    ASSERT_EQ(fileSet->SetIdentifiers(&opt), kSuccess);
    fileSet->copyrightId.GetText(text, 257);
    EXPECT_EQ(std::u16string(text), u"COPY.TXT");
    // With this mode at 0 the forbidden character makes the call fail, so it is set before the bad
    // name is tried.
    fileSet->uniqueNameMode = 0;
    const char16_t bad[] = u"a:b";   // a character host names forbid
    // Only four units are overwritten, 'a', ':', 'b' and the zero. The rest of the old name stays
    // behind the zero and is not part of the text.
    memcpy(opt.CopyrightFile, bad, sizeof bad);
    EXPECT_EQ(fileSet->SetIdentifiers(&opt), kBadIdentifier);
    fileSet->copyrightId.GetText(text, 257);
    EXPECT_EQ(std::u16string(text), u"COPY.TXT");
}

TEST(UdfVolumeRules, RecordsChooseRevisionModeAndNames) {
    ImageOptions options;
    UdfImage image(options);
    mxUdfRules rules = {};
    rules.StructLength = sizeof rules;
    rules.Flags = MXUDF_UNIQUE_NAMES | MXUDF_HASH_SUFFIX | MXUDF_UPPER_CASE;
    // The record gives the revision in decimal digits, 250, and the volume keeps it as 0x0250.
    rules.Revision = 250;
    rules.OptionMode = 3;
    ASSERT_EQ(image.udf.ApplyRules(nullptr, &rules), kSuccess);
    EXPECT_EQ(image.udf.revision, 0x0250u);
    EXPECT_EQ(image.udf.descriptorVersion, 3u);
    EXPECT_EQ(image.udf.optionMode, 3u);
    EXPECT_EQ(image.udf.fileSet->uniqueNameMode, 2u);
    EXPECT_EQ(image.udf.fileSet->nameFlags & 0x100, 0u);
    // Revision 2.50 in mode 3 does not by itself give the volume metadata.
    EXPECT_FALSE(image.udf.HasMetaData());
    // The second record is declared shorter and asks for an unknown revision. That is no error
    // here: the volume goes to 1.02 and mode 1, although OptionMode still holds 3.
    rules.StructLength = MXUDFRULES_REVISION;
    rules.Flags = MXUDF_CASE_SENSITIVE | MXUDF_UPPER_CASE;
    rules.Revision = 7;
    ASSERT_EQ(image.udf.ApplyRules(nullptr, &rules), kSuccess);
    EXPECT_EQ(image.udf.revision, 0x0102u);
    EXPECT_EQ(image.udf.optionMode, 1u);
    EXPECT_EQ(image.udf.fileSet->nameFlags & 0x100, 0x100u);
    EXPECT_TRUE(image.udf.fileSet->caseSensitive);
    // Unlike the record, the direct call refuses a revision it does not know.
    EXPECT_EQ(image.udf.SetRevisionAndOptions(nullptr, 0x0300, 1, 0, 0), kBadParameter);
    // Mode 2 needs revision 1.50 or later.
    ASSERT_EQ(image.udf.SetRevisionAndOptions(nullptr, 0x0102, 2, 0, 5), kSuccess);
    // The call succeeds with the mode lowered to 1, and the last argument, 5, is dropped with it.
    EXPECT_EQ(image.udf.optionMode, 1u);
    EXPECT_EQ(image.udf.optionWord3, 0u);
}

TEST(UdfVolumeIdentifiers, EntitySuffixes) {
    ImageOptions options;
    options.revision = 0x0201;
    UdfImage image(options);
    UdfEntityId id;
    image.udf.MakeEntityId(UDF_EID_FSD_DOMAIN, &id);
    // A domain suffix starts with the revision in little-endian order, here the bytes 01 02.
    EXPECT_EQ(Le16(id.suffix), 0x0201u);
    image.udf.MakeEntityId(UDF_EID_LV_INFO, &id);
    EXPECT_EQ(Le16(id.suffix), 0x0201u);
    EXPECT_EQ(id.suffix[2], 6) << "Windows NT class";
    // An implementation suffix carries no revision: the system class is in byte 0, where the other
    // two kinds hold the low byte of the revision.
    image.udf.MakeEntityId(UDF_EID_PVD_IMPLEMENTATION, &id);
    EXPECT_EQ(id.suffix[0], 6);
    EXPECT_EQ(id.suffix[2], 'M');
    EXPECT_EQ(id.suffix[3], 'X');
    // The class depends on the revision of the volume, so the same identifier made again after the
    // change has 1 in place of 6.
    ASSERT_EQ(image.udf.SetRevisionAndOptions(nullptr, 0x0102, 1, 0, 0), kSuccess);
    image.udf.MakeEntityId(UDF_EID_PVD_IMPLEMENTATION, &id);
    EXPECT_EQ(id.suffix[0], 1) << "DOS class for 1.02";
}

}  // namespace

namespace {

TEST(UdfVolumeTimes, FileTimeModesChooseTheTimesOfFileEntries) {
    const uint64_t given = FileTime(2010, 5, 6, 7, 8, 9);
    // Either the file entry takes the write time of its data, or it takes volumeTime, where 0
    // stands for the creation time of the volume.
    struct Case {
        uint32_t mode;
        bool fromData;
        uint64_t volumeTime;
    } cases[] = {{0, true, 0}, {1, false, 0}, {2, true, 0}, {3, false, given}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ImageOptions options;
        options.revision = 0x0201;
        UdfImage image(options);
        mxVolumeTimes times = {};
        times.StructLength = sizeof times;
        times.CreationTime = FileTime(2022, 2, 2, 2, 2, 2);
        image.udf.SetTimes(&times);
        mxFileTimes fileTimes = {};
        fileTimes.StructLength = sizeof fileTimes;
        fileTimes.Mode = c.mode;
        // The time is filled in for every mode, so the rows 0 to 2 show that it is used by mode 3
        // alone.
        fileTimes.Time = given;
        image.udf.SetFileTimeMode(&fileTimes);
        FileData* data = image.Data(10, 1);
        image.File(nullptr, u"file", data);
        ASSERT_EQ(image.Build(), kSuccess);
        UdfReader reader(image.Bytes());
        std::string error;
        ASSERT_TRUE(reader.Open(&error)) << error;
        // EXPECT_EQ takes its arguments by reference, which cannot be bound to a packed member,
        // hence the copy.
        const uint64_t created = times.CreationTime;   // the record is packed
        const uint64_t expected = c.fromData ? data->write : c.volumeTime != 0 ? c.volumeTime : created;
        EXPECT_EQ(reader.Find(u"file")->modification, expected);
        // The root has no data to take a time from: it gets the creation time of the volume in
        // modes 0 to 2 and the given time in mode 3.
        EXPECT_EQ(reader.root.modification, c.mode == 3 ? given : created);
    }
}

}  // namespace
