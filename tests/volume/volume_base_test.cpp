// The volume base class and factory: types, refusals, the temporary path,
// volume set identification, attributes and handle objects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/handles.h"
#include "support/message_capture.h"
#include "fs/iso/iso_volume.h"
#include "fs/udf/udf_volume.h"
#include "volume/handle_objects.h"
#include "volume/host_walk.h"
#include "volume_fixture.h"

namespace {

// Drives one volume at a time through its public requests and checks the result code, the message
// reported and the state left behind. Most tests call Make with a type and a file system mask,
// then work on the shared `volume`; calling Make again moves the test on to a volume of another
// kind. The factory and option tests call CreateVolume themselves and must delete what it returns.
// Within a test the order of steps matters, because one volume carries its folder, records, mounts
// and handles from each check to the next.
class VolumeBaseTest : public VolumeTest {};

// Runs a table of type numbers through the factory. A success must yield an object that reports
// the requested type, so type 14 gives volumeType 14; a refusal must give back a null pointer.
TEST_F(VolumeBaseTest, FactoryMakesTheClassOfTheType) {
    struct Case {
        uint32_t type;
        ResultCode result;
    };
    // Video CD, DVD and HD DVD types wait for their subsystems; 23 and above do not exist.
    const Case cases[] = {{0, 0},  {1, 5},  {2, 5},  {3, 5},  {4, 5},  {5, 5},   {6, 5},   {7, 5},  {8, 5},
                          {9, 5},  {10, 5}, {11, 5}, {12, 0}, {13, 0}, {14, 0},  {15, 0},  {16, 5}, {17, 0},
                          {18, 0}, {19, 5}, {20, 5}, {21, 0}, {22, 0}, {23, 4},  {100, 4}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> options = DataOptions(c.type, FS_ALL);
        // Starts as a bogus non-null address, so the null check on refusal passes only if the
        // factory itself clears the output. The address is never dereferenced.
        MxVolume* made = reinterpret_cast<MxVolume*>(1);
        MessageCapture capture;
        EXPECT_EQ(MxVolume::CreateVolume(nullptr, &made, options.data(), scratch.path().c_str()), c.result) << c.type;
        if (c.result == kSuccess) {
            // Has to stop the test, since the next line reads through the pointer.
            ASSERT_NE(made, nullptr);
            EXPECT_EQ(made->volumeType, static_cast<int32_t>(c.type));
            // The caller owns a volume made by the factory, and no fixture cleans this one up.
            delete made;
        } else {
            EXPECT_EQ(made, nullptr) << c.type;
        }
    }
}

// A type 0 volume must refuse by format before it looks at arguments: most of them are null here,
// and the answer expected is still kNotAllowed, not a parameter error.
TEST_F(VolumeBaseTest, PlainVolumeRefusesEveryRequest) {
    Make(0);
    MessageCapture capture;
    EXPECT_EQ(volume->MountDev(nullptr, nullptr, nullptr), kNotAllowed);
    // The message names the refused request, so each entry point has to report under its own name;
    // the direct recording check below does the same.
    EXPECT_TRUE(capture.Contains(1025, "Bad request: MxVolMountDev not allowed for this format"));
    EXPECT_EQ(volume->WriteToDisc(nullptr, 1), kNotAllowed);
    EXPECT_EQ(volume->WriteToImage(nullptr, "x.iso", nullptr), kNotAllowed);
    EXPECT_EQ(volume->TitleAddFile(nullptr, nullptr, 1, nullptr), kNotAllowed);
    EXPECT_EQ(volume->MenuCreatePlayList(nullptr, nullptr, 1, nullptr), kNotAllowed);
    EXPECT_EQ(volume->AddTrack(nullptr, 1, "x", nullptr), kNotAllowed);
    EXPECT_EQ(volume->AddSessionSub(nullptr, 0, u"", u"", 0, 0), kNotAllowed);
    EXPECT_EQ(volume->BeginDirectAccess(nullptr, nullptr), kNotAllowed);
    EXPECT_EQ(volume->DirectRecBegin(nullptr, 0, nullptr, nullptr), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1025, "Bad request: MxVolDirectRecBegin not allowed for this format"));
    // Without file systems every directory request answers 5.
    EXPECT_EQ(volume->CreateDirSub(nullptr, u"x", u"\\", 0, 0), kNotAllowed);
    EXPECT_EQ(volume->AddFileSub(nullptr, "x", u"\\", nullptr, 0, 0, 0), kNotAllowed);
    EXPECT_EQ(volume->DeleteFile(nullptr, u"\\x", 0), kNotAllowed);
    EXPECT_EQ(volume->GetObjectInfo(nullptr, u"\\x", nullptr, 0), kNotAllowed);
    EXPECT_EQ(volume->RenameFile(nullptr, u"\\x", u"\\y", 0), kNotAllowed);
    EXPECT_EQ(volume->AppendFile(nullptr, u"\\x", "y"), kNotAllowed);
    DirListing listing;
    EXPECT_EQ(volume->FindFirst(nullptr, &listing, u"\\*", 0), kNotAllowed);
    uint8_t info[340] = {};
    EXPECT_EQ(volume->GetVolumeInfo(nullptr, info), kNotAllowed);
    // The free function takes no volume and returns the refusal code itself, with a message that
    // names no particular request.
    EXPECT_EQ(ReportNotAllowedForFormat(nullptr), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1025, "Bad request: API call not allowed for this format"));
}

// The folder may change freely until the first file is added. From then on only the folder already
// in use is accepted.
TEST_F(VolumeBaseTest, TemporaryPathIsFixedOnceRecordsExist) {
    Make(14, FS_ALL);
    const std::string tmp = scratch.File("tmp");
    std::filesystem::create_directories(U8Path(scratch.File("other")));
    const std::string other = scratch.File("other");
    EXPECT_EQ(volume->SetTmpPath(nullptr, tmp.c_str()), kSuccess);
    EXPECT_EQ(volume->SetTmpPath(nullptr, other.c_str()), kSuccess);
    MakeFile("f.txt", "x");
    // This is the step that pins the folder: the same call with another path succeeded just before
    // it and gives kBusy after it.
    ASSERT_EQ(AddFile("f.txt"), kSuccess);
    // The same folder, with or without its separator, is accepted; another is not.
    EXPECT_EQ(volume->SetTmpPath(nullptr, other.c_str()), kSuccess);
    EXPECT_EQ(volume->SetTmpPath(nullptr, (other + std::string(1, HostSeparator())).c_str()), kSuccess);
    EXPECT_EQ(volume->SetTmpPath(nullptr, tmp.c_str()), kBusy);
    // The stored path ends in the host separator, after calls that gave the folder both without
    // and with one.
    EXPECT_EQ(volume->tmpPath[strlen(volume->tmpPath) - 1], HostSeparator());
    // Longer than a path may be. The records are still there, yet the answer is kBadFileName and
    // not kBusy, so the length is judged first.
    const std::string tooLong(300, 'p');
    EXPECT_EQ(volume->SetTmpPath(nullptr, tooLong.c_str()), kBadFileName);
}

// A folder that cannot hold the temporary files fails with what is wrong with
// it, and the volume keeps working in the folder it had.
TEST_F(VolumeBaseTest, ATemporaryFolderThatIsNoneGivesItsOwnError) {
    Make(14, FS_ALL);
    MakeFile("plain.txt", "x");
    const struct {
        const char* what;
        std::string folder;
        ResultCode result;
    } cases[] = {
        {"a missing folder", scratch.File("missing"), kFileNotFound},
        {"a file", scratch.File("plain.txt"), kFileNotFound},
    };
    // Copied into a string so that the comparison in the loop is by content and cannot follow
    // later changes to the volume's own buffer.
    const std::string before = volume->tmpPath;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MessageCapture capture;
        EXPECT_EQ(volume->SetTmpPath(nullptr, c.folder.c_str()), c.result);
        // Either message number will do, but it must name the offending folder.
        EXPECT_TRUE(capture.Contains(1200, c.folder) || capture.Contains(7005, c.folder)) << c.folder;
        EXPECT_EQ(volume->tmpPath, before);
    }
    // Adding a file after the refusals shows that the earlier folder is still usable, not merely
    // still recorded.
    ASSERT_EQ(AddFile("plain.txt"), kSuccess);
    EXPECT_TRUE(Exists(u"\\plain.txt"));
}

// All rows run against the same volume, so the stored values expected in a row also depend on the
// rows before it.
TEST_F(VolumeBaseTest, VolumeSetChecks) {
    Make(0);
    struct Case {
        uint32_t size, sequence;
        const char* catalogue;
        ResultCode result;
        const char* message;
        uint16_t storedSize, storedSequence;
    };
    // Zero means a default only where the other value allows it: size 0 with sequence 0 is stored
    // as 1 and 1, and size 5 with sequence 0 as 5 and 1. Size 0 with sequence 1 is refused, as is
    // 4 of 3. Size 65536 is one more than 16 bits hold. A catalogue number needs exactly 13
    // digits.
    const Case cases[] = {
        {0, 0, nullptr, 0, nullptr, 1, 1},
        {0, 1, nullptr, 4, "volume set sequence number out of range", 1, 1},
        {3, 4, nullptr, 4, "volume set sequence number out of range", 1, 1},
        {65536, 1, nullptr, 4, "volume set size out of range", 1, 1},
        {5, 0, nullptr, 0, nullptr, 5, 1},
        {5, 3, nullptr, 0, nullptr, 5, 3},
        {1, 1, "1234567890123", 0, nullptr, 1, 1},
        {1, 1, "123456789012", 4, "illegal catalogue number specified", 1, 1},
        {1, 1, "12345678901234", 4, "catalogue number too long", 1, 1},
        {1, 1, "12345678901a3", 4, "illegal catalogue number specified", 1, 1},
    };
    for (const Case& c : cases) {
        MessageCapture capture;
        EXPECT_EQ(volume->SetVolumeSet(c.size, c.sequence, u"SET", 129, u"VOL", 33, c.catalogue), c.result)
            << c.size << " " << c.sequence;
        if (c.message != nullptr) {
            EXPECT_TRUE(capture.Contains(1025, c.message)) << c.message;
        }
        // Checked for refused rows too: they must leave 1 and 1 in place.
        EXPECT_EQ(volume->volumeSetSize, c.storedSize);
        EXPECT_EQ(volume->volumeSequence, c.storedSequence);
    }
    // The row with 13 digits was accepted earlier, but the refused ones after it leave the field
    // empty, so a bad catalogue number does not preserve the previous one.
    EXPECT_STREQ(volume->catalogue, "");
    EXPECT_EQ(volume->SetVolumeSet(1, 1, nullptr, 0, nullptr, 0, "1234567890123"), kSuccess);
    EXPECT_STREQ(volume->catalogue, "1234567890123");
    // At most 128 and 32 characters.
    std::u16string set(128, u's');
    std::u16string id(32, u'v');
    // The lengths passed count the terminator: 129 for 128 characters and 33 for 32. This is the
    // largest pair accepted.
    EXPECT_EQ(volume->SetVolumeSet(1, 1, set.c_str(), 129, id.c_str(), 33, nullptr), kSuccess);
    set += u's';
    // Only the set name is one character too long here; the identifier is still at its limit.
    EXPECT_EQ(volume->SetVolumeSet(1, 1, set.c_str(), 130, id.c_str(), 33, nullptr), kBadParameter);
    id += u'v';
    // A null set name leaves the overlong identifier as the only reason to refuse.
    EXPECT_EQ(volume->SetVolumeSet(1, 1, nullptr, 0, id.c_str(), 34, nullptr), kBadParameter);
}

// Walks the data options from an empty file system mask through an illegal data mode to the modes
// that are accepted.
TEST_F(VolumeBaseTest, DataVolumeOptionsAreChecked) {
    MessageCapture capture;
    std::vector<uint8_t> options = DataOptions(14, 0);
    MxVolume* made = nullptr;
    EXPECT_EQ(MxVolume::CreateVolume(nullptr, &made, options.data(), scratch.path().c_str()), kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "Illegal or no file system selected"));
    // A valid mask again, so that the next refusal can only come from the data mode.
    options = DataOptions(14, FS_UDF);
    options[VOLOPT_DATA_MODE] = 9;
    EXPECT_EQ(MxVolume::CreateVolume(nullptr, &made, options.data(), scratch.path().c_str()), kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "Illegal data mode specified for data track"));
    EXPECT_EQ(made, nullptr);
    for (uint8_t mode : {0, 2, 3, 4, 8}) {
        options[VOLOPT_DATA_MODE] = mode;
        ASSERT_EQ(MxVolume::CreateVolume(nullptr, &made, options.data(), scratch.path().c_str()), kSuccess) << int{mode};
        delete made;
        // Cleared so that the deleted address is not carried into the next creation.
        made = nullptr;
    }
}

TEST_F(VolumeBaseTest, VolumeInformationAndMasks) {
    Make(14, FS_UDF | FS_ISO9660);
    EXPECT_EQ(volume->fsMask, FS_UDF | FS_ISO9660);
    // The mask limits the choice and UDF ranks before ISO 9660. A file system that was asked for
    // but is not on the volume is skipped, and if none remains the answer is 0.
    EXPECT_EQ(volume->GetPrimaryFileSystem(FS_ALL), FS_UDF);
    EXPECT_EQ(volume->GetPrimaryFileSystem(FS_JOLIET | FS_ISO9660), FS_ISO9660);
    EXPECT_EQ(volume->GetPrimaryFileSystem(FS_JOLIET), 0u);
    IsoFileSet* iso = nullptr;
    // Non-null on purpose: GetFileSets must overwrite the pointer with null for a file set that
    // does not exist.
    IsoFileSet* joliet = reinterpret_cast<IsoFileSet*>(1);
    UdfFileSet* udf = nullptr;
    volume->GetFileSets(&iso, &joliet, &udf, FS_ALL);
    EXPECT_NE(iso, nullptr);
    EXPECT_EQ(joliet, nullptr);
    EXPECT_NE(udf, nullptr);

    uint8_t info[340] = {};
    ASSERT_EQ(volume->GetVolumeInfo(nullptr, info), kSuccess);
    EXPECT_EQ(RecordWord(info, 4), 1u);
    EXPECT_EQ(RecordWord(info, 8), 1u);
    char16_t id[33];
    // The 33 UTF-16 units, terminator included, take 66 bytes, so text starting at 270 ends just
    // where the mask word at 336 begins.
    RecordText(info, 270, id, 33);
    EXPECT_EQ(std::u16string(id), u"TESTVOL");
    EXPECT_EQ(RecordWord(info, 336), FS_UDF | FS_ISO9660);
}

TEST_F(VolumeBaseTest, FileSystemAttributes) {
    Make(14, FS_ALL);
    // A volume identifier goes to every file set.
    uint8_t volumeAttr[72] = {};
    // The record starts with its own length, and the text follows from byte 4.
    volumeAttr[0] = 72;
    const char16_t name[] = u"NEWNAME";
    // Writes the low byte of each UTF-16 unit; the high bytes are already zero, which suits ASCII
    // names only. The second letter, for example, goes to offset 6.
    for (size_t i = 0; name[i] != 0; ++i)
        volumeAttr[4 + 2 * i] = static_cast<uint8_t>(name[i]);
    ASSERT_EQ(volume->SetFsAttribute(nullptr, 0, volumeAttr), kSuccess);
    EXPECT_EQ(std::u16string(volume->volumeId), u"NEWNAME");
    char16_t text[33];
    volume->isoFileSet->Descriptor().GetVolumeId(text, 33);
    EXPECT_EQ(std::u16string(text), u"NEWNAME");
    volume->jolietFileSet->Descriptor().GetVolumeId(text, 33);
    EXPECT_EQ(std::u16string(text), u"NEWNAME");
    // The UDF rules: unique-name mode and case.
    uint8_t udfRules[8] = {8, 0, 0, 0, 0x0B, 0, 0, 0};   // bits 0x01, 0x02, 0x08
    ASSERT_EQ(volume->SetFsAttribute(nullptr, 300, udfRules), kSuccess);
    EXPECT_EQ(volume->udfFileSet->uniqueNameMode, 1u);
    EXPECT_TRUE(volume->udfFileSet->caseSensitive);
    EXPECT_EQ(volume->udfFileSet->nameFlags, 0x100u);
    uint8_t udfRevision[12] = {12, 0, 0, 0, 0, 0, 0, 0, 250, 0, 0, 0};
    // The longer 12-byte form of the same record carries a revision at byte 8. It is given as
    // decimal 250 and stored with the same digits in hexadecimal, 0x0250.
    ASSERT_EQ(volume->SetFsAttribute(nullptr, 300, udfRevision), kSuccess);
    EXPECT_EQ(volume->udfFileSet->Volume()->revision, 0x0250);
    // An unknown type changes nothing.
    EXPECT_EQ(volume->SetFsAttribute(nullptr, 999, nullptr), kSuccess);

    // A volume with UDF alone, so that the Joliet and ISO 9660 rules have no file set to go to and
    // must be refused.
    Make(14, FS_UDF);
    MessageCapture capture;
    mxJolietRules joliet{12, 0, 0};
    EXPECT_EQ(volume->SetFsAttribute(nullptr, 200, &joliet), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1025, "Joliet file set not present"));
    mxIso9660Rules rules{};
    rules.StructLength = 48;
    EXPECT_EQ(volume->SetFsAttribute(nullptr, 100, &rules), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1025, "ISO 9660 file set not present"));
}

TEST_F(VolumeBaseTest, ImageMountsFollowTheVolumeType) {
    // Builds a 20-byte options record of five 32-bit words, the first its length and the third the
    // medium type.
    const auto options = [](uint32_t mediumType) {
        std::vector<uint8_t> record(20, 0);
        const uint32_t words[5] = {20, 0, mediumType, 0xFFFFFFFFu, 0xFFFFFFFFu};
        memcpy(record.data(), words, sizeof words);
        return record;
    };
    const std::vector<uint8_t> cd = options(2);
    const std::vector<uint8_t> dvd = options(5);
    MessageCapture capture;
    Make(13);
    // Type 13 refuses the image mount as such, whatever the medium.
    EXPECT_EQ(volume->MountMedium(nullptr, nullptr, cd.data()), kNotAllowed);
    EXPECT_TRUE(capture.Contains(1025, "ISO images are not supported for this type of volume"));
    // A track volume without tracks has nothing to record.
    EXPECT_EQ(volume->WriteToImage(nullptr, scratch.File("t.iso").c_str(), cd.data()), kNotAllowed);
    Make(12);
    // Type 12 gets past that check but rejects the DVD medium, and the failed mount must leave no
    // medium behind. Type 14 accepts the same options below.
    EXPECT_EQ(volume->MountMedium(nullptr, nullptr, dvd.data()), kMediumOrImageUnusable);
    EXPECT_EQ(volume->Medium(), nullptr);
    Make(14);
    ASSERT_EQ(volume->MountMedium(nullptr, nullptr, dvd.data()), kSuccess);
    // The first mount must still be in place for this refusal, so the unmount comes after it.
    EXPECT_EQ(volume->MountMedium(nullptr, nullptr, dvd.data()), kAlreadyMounted);
    EXPECT_TRUE(capture.Contains(1025, "Medium has already been mounted"));
    EXPECT_EQ(volume->UnmountDev(nullptr), kSuccess);
    EXPECT_EQ(volume->Medium(), nullptr);
    EXPECT_EQ(volume->CheckMedium(nullptr), kNotMounted);

    // The space an image would take, without writing one.
    MakeFile("f.bin", std::string(100000, 'f'));
    ASSERT_EQ(AddFile("f.bin"), kSuccess);
    FsSpaceInfo space{};
    space.wantEnd = 1;
    space.wantFree = 1;
    ASSERT_EQ(volume->GetUsedImageSpace(nullptr, cd.data(), &space), kSuccess);
    // The file alone needs more than 48 whole sectors, as 100000 / 2048 is 48 in integer division.
    // The upper bound leaves room for the file system structures without fixing their exact size.
    EXPECT_GT(space.endAddress, 100000u / 2048);
    EXPECT_LT(space.endAddress, 1000u);
    EXPECT_EQ(space.capacity, 359999u);
    // Measuring the space must not leave a medium mounted.
    EXPECT_EQ(volume->Medium(), nullptr);
}

// A handle made with a volume joins that volume's list and leaves it when deleted; whatever
// remains is deleted with the volume.
TEST_F(VolumeBaseTest, HandleObjectsBelongToTheirVolume) {
    Make(0);
    MxHandleObject* file = new MxFileHandle(volume);
    MxHandleObject* list = new MxListHandle(volume);
    MxHandleObject* nav = new MxNavHandle(volume);
    EXPECT_EQ(volume->handleObjects.Count(), 3u);
    // The tag lies right behind the virtual-table pointer, where the handle check reads it.
    EXPECT_EQ(reinterpret_cast<const char*>(file) + sizeof(void*), file->tag);
    EXPECT_TRUE(IsLiveHandle(file, HANDLE_FILE));
    EXPECT_TRUE(IsLiveHandle(list, HANDLE_LIST));
    EXPECT_TRUE(IsLiveHandle(nav, HANDLE_NAV));
    EXPECT_STREQ(nav->tag, GetHandleTag(HANDLE_NAV));
    delete list;
    EXPECT_EQ(volume->handleObjects.Count(), 2u);
    // The object is gone by now, so the check must answer no for an address that no longer holds a
    // handle.
    EXPECT_FALSE(IsLiveHandle(list, HANDLE_LIST));
    // The volume deletes what is left.
    const size_t before = LiveHandleCount(HANDLE_FILE);
    // The file and navigation handles are still linked here, so the test must not delete them
    // itself.
    Destroy();
    // Compared with the earlier count, not with zero, so file handles that live elsewhere do not
    // disturb the check.
    EXPECT_EQ(LiveHandleCount(HANDLE_FILE), before - 1);
    EXPECT_FALSE(IsLiveHandle(file, HANDLE_FILE));
    // Without an owner the object stands alone.
    MxHandleObject* alone = new MxFileHandle(nullptr);
    // Not being in a volume's list, it has to be deleted by whoever created it.
    EXPECT_FALSE(alone->IsLinked());
    delete alone;
}

}  // namespace
