// The volume exports: handles, the record checks of the object, write, mount
// and space exports, host paths in their two forms, threads, the project log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/dev_handle.h"
#include "api/vol_api.h"
#include "base/checksum.h"
#include "base/handles.h"
#include "platform/charlib.h"
#include "qnapi32.h"
#include "support/message_capture.h"
#include "support/scratch.h"
#include "support/scripted_drive.h"
#include "volume/mx_volume.h"

namespace {

// The returned vector owns the text and its closing 0, so it must outlive every record that keeps
// its data() pointer; the tests hold it in a local for that reason. An empty text gives a vector
// holding just the 0, not an empty vector.
std::vector<MXWCHAR> W(const std::u16string& text) {
    std::vector<MXWCHAR> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

// Each byte becomes one 16-bit unit, which is right for ASCII only: a two-byte UTF-8 letter would
// come out as two wrong units. Names with other letters go through the u16string form.
std::vector<MXWCHAR> W(const std::string& ascii) {
    return W(std::u16string(ascii.begin(), ascii.end()));
}

// These three bytes go in front of the whole host path, folder included, not in front of the file
// name.
const char* const kUtf8Mark = "\xEF\xBB\xBF";

// The memset has to come before the fields are set. It leaves every text that is not named here
// empty, and a test that wants more, such as a catalogue number, fills it in on the returned copy.
// Size 1 and sequence 1 describe a set of one volume.
mxVolOptions DataOptions(uint32_t fileSystems = MXFS_ALL) {
    mxVolOptions o;
    memset(&o, 0, sizeof o);
    o.StructLength = MXVOLOPTIONS_SIZE;
    o.Format = MXVOL_DATA;
    o.Group.Data.FileSystems = fileSystems;
    o.Group.Data.VolumeSetSize = 1;
    o.Group.Data.VolumeSetSequence = 1;
    strcpy(o.Group.Data.VolumeId, "TEST");
    return o;
}

// Wide twin of DataOptions with the same values, so that volumes made from either record can be
// compared field by field. The length differs, because the texts inside take two bytes a letter.
mxVolOptionsW DataOptionsW(uint32_t fileSystems = MXFS_ALL) {
    mxVolOptionsW o;
    memset(&o, 0, sizeof o);
    o.StructLength = MXVOLOPTIONSW_SIZE;
    o.Format = MXVOL_DATA;
    o.Group.Data.FileSystems = fileSystems;
    o.Group.Data.VolumeSetSize = 1;
    o.Group.Data.VolumeSetSequence = 1;
    const char16_t id[] = u"TEST";
    // Just the four letters are copied; the terminator behind them is the zero that memset left.
    // strcpy cannot be used here, as the field holds MXWCHAR units.
    for (size_t i = 0; i < 4; ++i)
        o.Group.Data.VolumeId[i] = static_cast<MXWCHAR>(id[i]);
    return o;
}

// Creating a volume builds the drive list when no request has yet: a failing
// drive library fails the creation (and leaves no handle); the next creation
// builds the list that the drive requests then answer from.
TEST(VolumeCreation, BuildsTheDriveList) {
    ScriptedDriveLibrary lib;
    lib.AddDrive(0, 1, 0);
    lib.AddDrive(0, 2, 0);
    // Taken before the first creation, so that the count afterwards shows whether the failed
    // attempt kept a handle.
    const uint32_t handlesBefore = OpenHandleCount();
    mxVolOptions o = DataOptions();
    // The failure applies to the first creation alone: the second one below is expected to succeed
    // although nothing clears the script in between.
    lib.Fail("DrvGetDevDescList", 0x0C02);
    uint32_t status = 0;
    {
        MessageCapture capture;
        EXPECT_EQ(MxVolCreate(nullptr, &status, &o), nullptr);
    }
    EXPECT_NE(status, kSuccess);
    EXPECT_EQ(OpenHandleCount(), handlesBefore);

    MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &o);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(status, kSuccess);
    lib.AddDrive(0, 3, 0);   // after the list was built: not in it
    // The array has room for four and three drives are scripted by now, so an answer of 2 can come
    // neither from a full buffer nor from a fresh look at the drives. It shows the list as it
    // stood at the successful creation.
    mxDevInfo list[4] = {};
    list[0].StructLength = sizeof(mxDevInfo);
    EXPECT_EQ(MxDevGetDevList(nullptr, &status, nullptr, list, 4), 2u);
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume));
}

// The record keeps the caller's pointers and copies no text. Strings passed here must live until
// the export has returned, which is why the tests keep the source path in a local instead of
// passing a temporary's c_str(). Fields without a parameter, Reserved among them, stay 0.
mxAddObject AddObject(const char* source, const char* destination = nullptr, const char* name = nullptr,
                      uint32_t action = MXADD_FAIL) {
    mxAddObject o;
    memset(&o, 0, sizeof o);
    o.StructLength = sizeof o;
    o.Source = source;
    o.Destination = destination;
    o.Name = name;
    o.Action = action;
    return o;
}

// Wide twin of AddObject without an action parameter: Action stays at the 0 of the memset unless a
// test sets it. The pointers are borrowed here as well.
mxAddObjectW AddObjectW(const MXWCHAR* source, const MXWCHAR* destination = nullptr, const MXWCHAR* name = nullptr) {
    mxAddObjectW o;
    memset(&o, 0, sizeof o);
    o.StructLength = sizeof o;
    o.Source = source;
    o.Destination = destination;
    o.Name = name;
    return o;
}

// A volume handle is the address of its MxVolHandle, so the cast opens the internals that some
// tests compare. It checks nothing: use it on a live handle only, and drop what was reached
// through it before the handle is destroyed.
MxVolHandle* RecordOf(MXVOLHANDLE handle) {
    return reinterpret_cast<MxVolHandle*>(handle);
}

// A host file with a name outside the ANSI code page, made through the wide
// file functions where the system has them.
bool WriteUnicodeFile(const std::string& folder, const std::u16string& name, const std::string& data) {
#if defined(_WIN32)
    // The folder is widened byte by byte, which holds for an ASCII scratch path. The name can be
    // appended unit by unit because wchar_t is a UTF-16 unit on Windows.
    std::wstring path(folder.begin(), folder.end());
    path += L'\\';
    path.append(name.begin(), name.end());
    FILE* file = _wfopen(path.c_str(), L"wb");
#else
    // Elsewhere the file name is handed over as UTF-8 bytes, so the UTF-16 name is encoded by
    // hand. One unit is one character here; surrogate pairs are not joined.
    std::string utf8;
    for (char16_t c : name) {   // the names here lie in the Basic Multilingual Plane
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two bytes carry 5 and 6 bits. For U+00E9 the upper part is 3 and the lower 0x29,
            // which gives C3 A9.
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Three bytes carry 4, 6 and 6 bits. For U+20AC the parts are 2, 2 and 0x2C, which
            // gives E2 82 AC.
            utf8 += static_cast<char>(0xE0 | (c >> 12));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    FILE* file = fopen((folder + "/" + utf8).c_str(), "wb");
#endif
    if (file == nullptr)
        return false;
    // The result of the write is kept aside and fclose stands first in the return, so the file is
    // closed even after a short write. A failure that shows up only when the buffer is flushed at
    // closing also counts.
    const bool ok = fwrite(data.data(), 1, data.size(), file) == data.size();
    return fclose(file) == 0 && ok;
}

// For ASCII only, like the narrow W. The result has no terminator unit inside it, so a separator
// and a name can still be appended before W closes the text.
std::u16string Widen(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

#if defined(_WIN32)
const char16_t kSeparator[] = u"\\";
#else
const char16_t kSeparator[] = u"/";
#endif

struct ImageOptionsRecord {   // mxImageOptions, by its documented layout
    // Five 32-bit words make 20 bytes, and the first word holds that length. The third is the
    // medium, 5 being DVD-R. Plain words let a test send a wrong length or an unknown medium
    // without any help from the real type.
    uint32_t words[5];
};

ImageOptionsRecord DvdImage() {
    return {{20, 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu}};
}

// Gives each test a scratch folder with two files and one data volume, and checks at the end that
// the count of open handles is back where it began. A test that destroys volume_ itself must set
// it to null, or TearDown would destroy it a second time and fail. Further volumes a test creates
// are its own to destroy.
class VolumeExports : public ::testing::Test {
protected:
    void SetUp() override {
        // Read before the volume is created, so the count to return to excludes the fixture's own
        // handle.
        handlesBefore_ = OpenHandleCount();
        // The sizes matter later: this file has 6 bytes, five letters and the line feed, and b.bin
        // has 5000, which fill three sectors of 2048.
        ASSERT_TRUE(WriteWholeFile(scratch_.File("a.txt"), "alpha\n"));
        ASSERT_TRUE(WriteWholeFile(scratch_.File("b.bin"), std::string(5000, 'b')));
        volume_ = Create();
        ASSERT_NE(volume_, nullptr);
    }
    void TearDown() override {
        // The volume is null when a test has destroyed it, and also when SetUp stopped early,
        // since TearDown runs in that case too.
        if (volume_ != nullptr) {
            uint32_t status = 0;
            EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume_));
        }
        EXPECT_EQ(OpenHandleCount(), handlesBefore_);
    }

    MXVOLHANDLE Create(uint32_t fileSystems = MXFS_ALL) {
        mxVolOptions o = DataOptions(fileSystems);
        // Status variables start at 99, a result no test expects. An export that left the status
        // unwritten would therefore fail the check and not pass as a success.
        uint32_t status = 99;
        MXVOLHANDLE handle = MxVolCreate(nullptr, &status, &o);
        EXPECT_EQ(status, kSuccess);
        return handle;
    }

    std::string Source(const std::string& name) const { return scratch_.File(name); }

    // Reports the status alone and drops the returned flag. It acts on the fixture's volume_, so
    // tests with a volume of their own call the export directly.
    [[nodiscard]] ResultCode AddFile(const char* source, const char* destination = nullptr, const char* name = nullptr) {
        mxAddObject o = AddObject(source, destination, name);
        uint32_t status = 99;
        MxVolAddFileSub(nullptr, &status, volume_, &o);
        return status;
    }

    // False stands for every failure, not just for an absent object; a test that needs the reason
    // calls the export and reads the status. A caller passing a record must have set its
    // StructLength, while null asks about existence alone.
    bool Exists(const char* path, mxObjectInfo* info = nullptr) {
        uint32_t status = 99;
        return MxVolGetObjectInfo(nullptr, &status, volume_, path, info) && status == 0;
    }

    ScratchDir scratch_;
    MXVOLHANDLE volume_ = nullptr;
    uint32_t handlesBefore_ = 0;
};

// ---- handles ----------------------------------------------------------------------------------

TEST_F(VolumeExports, CreateCountsAHandleAndDestroyedHandlesGiveTwo) {
    EXPECT_EQ(OpenHandleCount(), handlesBefore_ + 1);
    EXPECT_TRUE(IsLiveHandle(volume_, HANDLE_VOL));
    // The value is kept after the destroy to play the outdated handle, and volume_ is set to null
    // so that TearDown leaves it alone.
    MXVOLHANDLE stale = volume_;
    uint32_t status = 99;
    ASSERT_TRUE(MxVolDestroy(nullptr, &status, stale));
    volume_ = nullptr;
    EXPECT_EQ(OpenHandleCount(), handlesBefore_);

    const std::string source = Source("a.txt");
    mxAddObject add = AddObject(source.c_str());
    mxObjectInfo info = {};
    info.StructLength = sizeof info;
    mxRecOptions rec = {};
    rec.StructLength = sizeof rec;
    // The records and texts in these calls are well formed, so the handle alone can explain a
    // refusal. The lambdas share one status by reference, and the loop resets it to 99 before each
    // call so that no result is carried over from the one before.
    const std::vector<std::function<void()>> calls = {
        [&] { MxVolDestroy(nullptr, &status, stale); },
        [&] { MxVolAddFileSub(nullptr, &status, stale, &add); },
        [&] { MxVolAddDirSub(nullptr, &status, stale, &add); },
        [&] { MxVolCreateDirSub(nullptr, &status, stale, &add); },
        [&] { MxVolDeleteFile(nullptr, &status, stale, "a.txt"); },
        [&] { MxVolRenameDir(nullptr, &status, stale, "x", "y"); },
        [&] { MxVolGetObjectInfo(nullptr, &status, stale, "a.txt", &info); },
        [&] { MxVolSetRecOptions(nullptr, &status, stale, &rec); },
        [&] { MxVolSetTmpPath(nullptr, &status, stale, "/tmp"); },
        [&] { MxVolUnmountDev(nullptr, &status, stale); },
        [&] { EXPECT_EQ(MxVolGetUsedSpace(nullptr, &status, stale), 0u); },
        [&] { MxVolWriteToDisc(nullptr, &status, stale, 1); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        status = 99;
        calls[i]();
        EXPECT_EQ(status, kBadHandle);
    }
    // A foreign pointer is refused the same way, without being read.
    int foreign = 0;
    EXPECT_FALSE(MxVolDestroy(nullptr, &status, reinterpret_cast<MXVOLHANDLE>(&foreign)));
    EXPECT_EQ(status, kBadHandle);
}

// Both accepted lengths of the wide record are tried on one buffer. Only the declared length
// changes between the rounds, so the two volumes must agree in type and in file system mask.
TEST_F(VolumeExports, WideRecordOf360BytesCreatesTheSameVolume) {
    mxVolOptionsW w = DataOptionsW();
    uint32_t status = 99;
    for (uint32_t length : {MXVOLOPTIONSW_SIZE, MXVOLOPTIONSW_SIZE_360}) {
        SCOPED_TRACE(length);
        w.StructLength = length;
        w.Group.Data.DataMode = 0;
        MXVOLHANDLE handle = MxVolCreateW(nullptr, &status, &w);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(RecordOf(handle)->api()->volume->volumeType, MXVOL_DATA);
        EXPECT_EQ(RecordOf(handle)->api()->volume->fsMask, MXFS_ALL);
        EXPECT_TRUE(MxVolDestroy(nullptr, &status, handle));
    }
    // Format 0 exists only in the wide form: the plain volume.
    mxVolOptionsW plain;
    // Zeroing the record is what selects format 0, as no Format is assigned afterwards.
    memset(&plain, 0, sizeof plain);
    plain.StructLength = MXVOLOPTIONSW_SIZE;
    MXVOLHANDLE handle = MxVolCreateW(nullptr, &status, &plain);
    ASSERT_NE(handle, nullptr);
    const std::string source = Source("a.txt");
    mxAddObject add = AddObject(source.c_str());
    // The adding record is valid, so kNotAllowed comes from the kind of volume: the plain one
    // takes no files.
    EXPECT_FALSE(MxVolAddFileSub(nullptr, &status, handle, &add));
    EXPECT_EQ(status, kNotAllowed);
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, handle));
}

// ---- the adding records ---------------------------------------------------------------------

TEST_F(VolumeExports, AddObjectRecordChecks) {
    const std::string source = Source("a.txt");
    const std::string longPath(1025, 'p');
    const std::string longName(257, 'n');
    // One refused record. The record is built by a function so that each case starts from a fresh
    // one. A null message and an empty one are treated alike by the loop: no message 1025 may
    // appear.
    struct Case {
        const char* what;
        std::function<mxAddObject()> make;
        ResultCode result;
        const char* message;
    };
    // Each case spoils one thing in an otherwise good record. Missing, overlong and unreadable
    // texts give 3, while bad field values give 4. The unreadable source is address 8, which is
    // not null, so a mere null test would let it through; the export has to refuse it without
    // faulting.
    const std::vector<Case> cases = {
        {"length 0", [&] { auto o = AddObject(source.c_str()); o.StructLength = 0; return o; }, 4,
         "\"mxAddObject::StructLength\" is bad"},
        {"length 28", [&] { auto o = AddObject(source.c_str()); o.StructLength = 28; return o; }, 4,
         "\"mxAddObject::StructLength\" is bad"},
        {"no source", [&] { return AddObject(nullptr); }, 3, nullptr},
        {"action 3", [&] { return AddObject(source.c_str(), nullptr, nullptr, 3); }, 4,
         "\"mxAddObject::Action\" is bad"},
        {"reserved 1", [&] { auto o = AddObject(source.c_str()); o.Reserved = 1; return o; }, 4, ""},
        {"destination of 1025", [&] { return AddObject(source.c_str(), longPath.c_str()); }, 3, nullptr},
        {"name of 257", [&] { return AddObject(source.c_str(), nullptr, longName.c_str()); }, 3, nullptr},
        {"unreadable source", [&] { return AddObject(reinterpret_cast<const char*>(8)); }, 3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mxAddObject o = c.make();
        uint32_t status = 99;
        // A new capture for each case keeps the messages of earlier cases out of the count.
        MessageCapture capture;
        EXPECT_FALSE(MxVolAddFileSub(nullptr, &status, volume_, &o));
        EXPECT_EQ(status, c.result);
        if (c.message == nullptr || c.message[0] == 0)
            EXPECT_EQ(capture.Count(1025), 0u);
        else
            EXPECT_TRUE(capture.Contains(1025, c.message));
    }
    uint32_t status = 99;
    EXPECT_FALSE(MxVolAddFileSub(nullptr, &status, volume_, nullptr));
    EXPECT_EQ(status, kBadPointer);
    // The wide record names its own fields.
    auto wideSource = W(source);
    mxAddObjectW w = AddObjectW(wideSource.data());
    w.StructLength = 12;
    MessageCapture capture;
    EXPECT_FALSE(MxVolAddFileSubW(nullptr, &status, volume_, &w));
    EXPECT_EQ(status, kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "\"mxAddObjectW::StructLength\" is bad"));
    // The length is put right again, since the check of Action can only show once the record
    // passes the check of its length.
    w.StructLength = sizeof w;
    w.Action = 7;
    EXPECT_FALSE(MxVolAddFileSubW(nullptr, &status, volume_, &w));
    EXPECT_TRUE(capture.Contains(1025, "\"mxAddObjectW::Action\" is bad"));
    // None of the refused calls may have left the file in the volume.
    EXPECT_FALSE(Exists("a.txt"));
}

// The short record has no Name field and goes through the same export by a cast, so its
// StructLength is what tells the two forms apart. Without a name the object is called after the
// source file; with one, the name replaces it.
TEST_F(VolumeExports, ShortAndLongFormsNameTheObject) {
    const std::string source = Source("a.txt");
    mxAddObjectShort shortForm = {sizeof shortForm, source.c_str(), nullptr, MXADD_FAIL, 0};
    uint32_t status = 99;
    ASSERT_TRUE(MxVolAddFileSub(nullptr, &status, volume_, reinterpret_cast<const mxAddObject*>(&shortForm)));
    EXPECT_TRUE(Exists("a.txt"));
    EXPECT_EQ(AddFile(source.c_str(), "\\", "renamed.txt"), kSuccess);
    mxObjectInfo info = {};
    info.StructLength = sizeof info;
    ASSERT_TRUE(Exists("\\renamed.txt", &info));
    EXPECT_EQ(info.Size, 6u);
    // The short form must name a source.
    shortForm.Source = nullptr;
    EXPECT_FALSE(MxVolCreateDirSub(nullptr, &status, volume_, reinterpret_cast<const mxAddObject*>(&shortForm)));
    EXPECT_EQ(status, kBadPointer);
}

TEST_F(VolumeExports, CreateDirContentsAndSessionTakeTheirTexts) {
    uint32_t status = 99;
    // A folder can be named by Name or by Source, and giving both is refused as ambiguous input. A
    // Source here is merely text: no host folder called fromsource exists.
    mxAddObject named = AddObject(nullptr, nullptr, "made");
    ASSERT_TRUE(MxVolCreateDirSub(nullptr, &status, volume_, &named));
    mxObjectInfo info = {};
    info.StructLength = sizeof info;
    ASSERT_TRUE(Exists("made", &info));
    EXPECT_NE(info.Attributes & MXOBJ_DIRECTORY, 0u);
    mxAddObject fromSource = AddObject("fromsource", "made");
    ASSERT_TRUE(MxVolCreateDirSub(nullptr, &status, volume_, &fromSource));
    EXPECT_TRUE(Exists("made\\fromsource"));
    mxAddObject both = AddObject("x", nullptr, "y");
    EXPECT_FALSE(MxVolCreateDirSub(nullptr, &status, volume_, &both));
    EXPECT_EQ(status, kBadParameter);

    // Contents go into the destination itself and take no name.
    const std::string folder = scratch_.path();
    // The same record is sent twice. The first call is refused for its name, and clearing the name
    // alone makes the second succeed.
    mxAddObject contents = AddObject(folder.c_str(), "made", "name");
    EXPECT_FALSE(MxVolAddDirContentsSub(nullptr, &status, volume_, &contents));
    EXPECT_EQ(status, kBadParameter);
    contents.Name = nullptr;
    ASSERT_TRUE(MxVolAddDirContentsSub(nullptr, &status, volume_, &contents));
    EXPECT_TRUE(Exists("made\\a.txt"));
    EXPECT_TRUE(Exists("made\\b.bin"));

    // A session takes no texts; a data volume has no session to add.
    mxAddObject session = AddObject(nullptr);
    EXPECT_FALSE(MxVolAddSessionSub(nullptr, &status, volume_, 0, &session));
    EXPECT_EQ(status, kNotAllowed);
    // The texts are checked before the kind of volume: with a destination the result is
    // kBadParameter, though the same call without one was refused with kNotAllowed.
    mxAddObject sessionWithText = AddObject(nullptr, "made");
    EXPECT_FALSE(MxVolAddSessionSub(nullptr, &status, volume_, 0, &sessionWithText));
    EXPECT_EQ(status, kBadParameter);
    // The short form needs a source even here, where the long form must have none, so a session
    // cannot be asked for with it.
    mxAddObjectShort shortSession = {sizeof shortSession, nullptr, nullptr, 0, 0};
    EXPECT_FALSE(MxVolAddSessionSub(nullptr, &status, volume_, 0, reinterpret_cast<const mxAddObject*>(&shortSession)));
    EXPECT_EQ(status, kBadPointer);
}

TEST_F(VolumeExports, DeleteRenameAndObjectInfo) {
    ASSERT_EQ(AddFile(Source("a.txt").c_str()), kSuccess);
    uint32_t status = 99;
    // The two paths are written differently on purpose: with or without the leading backslash, a
    // path counts from the root, as the lookup of z.txt then shows.
    EXPECT_TRUE(MxVolRenameFile(nullptr, &status, volume_, "a.txt", "\\z.txt"));
    EXPECT_FALSE(Exists("a.txt"));
    EXPECT_TRUE(Exists("z.txt"));
    EXPECT_TRUE(MxVolDeleteFile(nullptr, &status, volume_, "nothing-here"));   // absent: success
    EXPECT_TRUE(MxVolDeleteFile(nullptr, &status, volume_, "z.txt"));
    EXPECT_FALSE(Exists("z.txt"));

    // The record is cleared, its times and start sector all ones, also on failure.
    mxObjectInfo info;
    // The fill with 0x5A makes untouched fields visible. With a zeroed record, a field that was
    // never cleared would look the same as one that was.
    memset(&info, 0x5A, sizeof info);
    info.StructLength = sizeof info;
    EXPECT_FALSE(MxVolGetObjectInfo(nullptr, &status, volume_, "z.txt", &info));
    EXPECT_EQ(status, kNotFound);
    EXPECT_EQ(info.Attributes, 0u);
    EXPECT_EQ(info.CreationTime, ~uint64_t{0});
    EXPECT_EQ(info.LastWriteTime, ~uint64_t{0});
    EXPECT_EQ(info.StartSector, 0xFFFFFFFFu);
    EXPECT_EQ(info.Size, 0u);
    info.StructLength = 44;
    MessageCapture capture;
    // The root exists in every data volume here, so the refusal can only be due to the length of
    // 44.
    EXPECT_FALSE(MxVolGetObjectInfo(nullptr, &status, volume_, "\\", &info));
    EXPECT_EQ(status, kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "\"mxObjectInfo::StructLength\" is bad"));
    EXPECT_TRUE(MxVolGetObjectInfo(nullptr, &status, volume_, "\\", nullptr));

    const std::string longPath(1025, 'p');
    // A path that is too long gives the same result as a missing one, kBadPointer, and not the
    // kNotFound of a path that is merely absent.
    EXPECT_FALSE(MxVolDeleteDir(nullptr, &status, volume_, longPath.c_str()));
    EXPECT_EQ(status, kBadPointer);
    EXPECT_FALSE(MxVolRenameDir(nullptr, &status, volume_, "x", nullptr));
    EXPECT_EQ(status, kBadPointer);
}

// The first part creates the file under its new name and each further part is appended by the path
// in the volume. The sizes add up: 6 bytes of a.txt and the 11 letters of part2 make 17.
TEST_F(VolumeExports, CompoundFilesTakeTheirParts) {
    ASSERT_TRUE(WriteWholeFile(Source("part2"), "second part"));
    const std::string first = Source("a.txt");
    mxAddObject o = AddObject(first.c_str(), nullptr, "whole.bin");
    uint32_t status = 99;
    ASSERT_TRUE(MxVolAddCompoundFile(nullptr, &status, volume_, &o));
    ASSERT_TRUE(MxVolAppendCompoundFile(nullptr, &status, volume_, "whole.bin", Source("part2").c_str()));
    mxObjectInfo info = {};
    info.StructLength = sizeof info;
    ASSERT_TRUE(Exists("whole.bin", &info));
    EXPECT_EQ(info.Size, 6u + 11u);
    EXPECT_FALSE(MxVolAppendCompoundFile(nullptr, &status, volume_, "whole.bin", nullptr));
    EXPECT_EQ(status, kBadPointer);
}

// ---- host paths in their two forms, and the wide exports ------------------------------------

TEST_F(VolumeExports, HostPathsWithAndWithoutTheUtf8Mark) {
    const std::u16string unicodeName = u"\u00e9t\u00e9 \u20ac.txt";   // outside every ANSI page together
    ASSERT_TRUE(WriteUnicodeFile(scratch_.path(), unicodeName, "summer"));
    // Unmarked ASCII paths are ANSI text.
    EXPECT_EQ(AddFile(Source("a.txt").c_str()), kSuccess);
    // A marked path is UTF-8 whatever the ANSI code page is.
    const std::string marked = std::string(kUtf8Mark) + Source("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt");
    // The escaped bytes C3 A9 and E2 82 AC are the same letters as U+00E9 and U+20AC in
    // unicodeName, so this path names the file written above.
    EXPECT_EQ(AddFile(marked.c_str()), kSuccess);
    auto wideName = W(unicodeName);
    uint32_t status = 99;
    mxObjectInfo info = {};
    info.StructLength = sizeof info;
    // The lookup uses the wide export and the original UTF-16 name. It succeeds only if the marked
    // path was decoded into the right letters, and the 6 bytes are those of "summer".
    ASSERT_TRUE(MxVolGetObjectInfoW(nullptr, &status, volume_, wideName.data(), &info));
    EXPECT_EQ(info.Size, 6u);

    // The wide export converts the source into the marked form itself.
    auto wideSource = W(Widen(scratch_.path()) + kSeparator + unicodeName);
    auto dest = W(u"copies");
    mxAddObject dir = AddObject(nullptr, nullptr, "copies");
    ASSERT_TRUE(MxVolCreateDirSub(nullptr, &status, volume_, &dir));
    // The copy goes into a folder of its own because the root already holds an object of this name
    // from the marked path.
    mxAddObjectW add = AddObjectW(wideSource.data(), dest.data());
    ASSERT_TRUE(MxVolAddFileSubW(nullptr, &status, volume_, &add));
    auto copied = W(u"copies\\" + unicodeName);
    EXPECT_TRUE(MxVolGetObjectInfoW(nullptr, &status, volume_, copied.data(), nullptr));

    // A wide source that does not fit 1024 bytes of UTF-8 gives 409.
    std::vector<MXWCHAR> huge(1000, static_cast<MXWCHAR>(0x20AC));   // three bytes each
    // A thousand units would fit a limit counted in letters, but they take 3000 bytes in UTF-8.
    // The case shows that the limit is counted after conversion.
    huge.push_back(0);
    mxAddObjectW tooLong = AddObjectW(huge.data());
    EXPECT_FALSE(MxVolAddFileSubW(nullptr, &status, volume_, &tooLong));
    EXPECT_EQ(status, kBadFileName);
}

// Texts that no conversion takes are the caller's bad input: 409 for host
// file names, 505 for names and paths of the volume, each with a message
// that names the field; none is an internal error.
TEST_F(VolumeExports, TextsThatDoNotConvertAreRefusedWithTheirField) {
    // 0xD800 is the first half of a surrogate pair and the terminator follows it directly, so the
    // pair is never completed. The x in front must appear unharmed in the message, with the bad
    // unit written as an escape.
    const std::vector<MXWCHAR> lone = {static_cast<MXWCHAR>('x'), static_cast<MXWCHAR>(0xD800), 0};
    auto source = W(Widen(Source("a.txt")));
    struct Case {
        const char* what;
        // Makes the request and passes its flag through; the status goes to the caller's variable,
        // so the loop can check each export in the same way.
        std::function<bool(uint32_t*)> call;
        ResultCode result;
        const char* text;
    };
    const Case cases[] = {
        {"wide name", [&](uint32_t* status) {
             mxAddObjectW o = AddObjectW(source.data(), nullptr, lone.data());
             return MxVolAddFileSubW(nullptr, status, volume_, &o);
         }, kBadIdentifier, "\"x\\uD800\" holds a surrogate outside a pair"},
        {"wide folder", [&](uint32_t* status) {
             mxAddObjectW o = AddObjectW(nullptr, nullptr, lone.data());
             return MxVolCreateDirSubW(nullptr, status, volume_, &o);
         }, kBadIdentifier, "\"x\\uD800\" holds a surrogate outside a pair"},
        {"wide source", [&](uint32_t* status) {
             mxAddObjectW o = AddObjectW(lone.data());
             return MxVolAddFileSubW(nullptr, status, volume_, &o);
         }, kBadFileName, "\"x\\uD800\" (mxAddObjectW::Source) is no UTF-16 text"},
    };
    for (const Case& c : cases) {
        MessageCapture capture;
        uint32_t status = 99;
        EXPECT_FALSE(c.call(&status)) << c.what;
        EXPECT_EQ(status, c.result) << c.what;
        EXPECT_TRUE(capture.Contains(1025, c.text)) << c.what;
        EXPECT_EQ(capture.Count(1005), 0u) << c.what;
    }
    // An ANSI text malformed in the ANSI code page (UTF-8 there: an overlong "/").
    if (CharAnsiIsUtf8() != 0) {
        MessageCapture capture;
        // C0 AF packs 0x2F, the slash, into two bytes although one is enough, and UTF-8 forbids
        // such long forms. The source is valid, so only the name can cause the refusal.
        EXPECT_EQ(AddFile(Source("a.txt").c_str(), nullptr, "a\xC0\xAF"), kBadIdentifier);
        EXPECT_TRUE(capture.Contains(1025, "The text \"a\\xC0\\xAF\" of mxAddObject::Name cannot be converted"));
        uint32_t status = 99;
        // The volume holds no a.txt at this point, yet the result is kBadIdentifier and not
        // kNotFound: the new path is converted before the old one is looked up.
        EXPECT_FALSE(MxVolRenameFile(nullptr, &status, volume_, "a.txt", "\xC0\xAF"));
        EXPECT_EQ(status, kBadIdentifier);
        EXPECT_TRUE(capture.Contains(1025, "of the new path cannot be converted"));
        EXPECT_EQ(capture.Count(1005), 0u);
    }
    EXPECT_FALSE(Exists("a.txt"));
}

// The same requests through the ANSI and the wide exports build the same volume.
TEST_F(VolumeExports, AnsiAndWideFormsBuildIdenticalVolumes) {
    // The folder now holds three files: a.txt, b.bin and this one. Both volumes take in all three,
    // then move the first and delete the second.
    ASSERT_TRUE(WriteUnicodeFile(scratch_.path(), u"\u00e9t\u00e9.txt", "summer"));
    mxVolOptions ansiOptions = DataOptions();
    strcpy(ansiOptions.Group.Data.VolumeSetId, "SET OF ONE");
    strcpy(ansiOptions.Group.Data.VolumeId, "SAME");
    strcpy(ansiOptions.Group.Data.CatalogueNumber, "1234567890123");
    mxVolOptionsW wideOptions = DataOptionsW();
    const std::u16string setId = u"SET OF ONE", volumeId = u"SAME";
    for (size_t i = 0; i < setId.size(); ++i)
        wideOptions.Group.Data.VolumeSetId[i] = static_cast<MXWCHAR>(setId[i]);
    // Five rounds for four letters: the fifth writes the terminator, so nothing of the earlier id
    // "TEST" could show behind the new one even if that were longer by a unit.
    for (size_t i = 0; i < 5; ++i)
        wideOptions.Group.Data.VolumeId[i] = static_cast<MXWCHAR>(i < volumeId.size() ? volumeId[i] : 0);
    // The catalogue number is one-byte text in the wide record too, so its 13 digits are copied as
    // bytes and not widened.
    memcpy(wideOptions.Group.Data.CatalogueNumber, "1234567890123", 13);
    uint32_t status = 99;
    MXVOLHANDLE ansi = MxVolCreate(nullptr, &status, &ansiOptions);
    MXVOLHANDLE wide = MxVolCreateW(nullptr, &status, &wideOptions);
    ASSERT_NE(ansi, nullptr);
    ASSERT_NE(wide, nullptr);

    const std::string folder = std::string(kUtf8Mark) + scratch_.path();
    mxAddObject contents = AddObject(folder.c_str(), nullptr, nullptr);
    ASSERT_TRUE(MxVolAddDirContentsSub(nullptr, &status, ansi, &contents)) << status;
    mxAddObject dir = AddObject(nullptr, nullptr, "folder");
    ASSERT_TRUE(MxVolCreateDirSub(nullptr, &status, ansi, &dir));
    ASSERT_TRUE(MxVolRenameFile(nullptr, &status, ansi, "a.txt", "folder\\moved.txt"));
    ASSERT_TRUE(MxVolDeleteFile(nullptr, &status, ansi, "b.bin"));

    auto wideFolder = W(Widen(scratch_.path()));
    mxAddObjectW wideContents = AddObjectW(wideFolder.data());
    ASSERT_TRUE(MxVolAddDirContentsSubW(nullptr, &status, wide, &wideContents)) << status;
    auto name = W(u"folder");
    mxAddObjectW wideDir = AddObjectW(nullptr, nullptr, name.data());
    ASSERT_TRUE(MxVolCreateDirSubW(nullptr, &status, wide, &wideDir));
    auto from = W(u"a.txt"), to = W(u"folder\\moved.txt"), gone = W(u"b.bin");
    ASSERT_TRUE(MxVolRenameFileW(nullptr, &status, wide, from.data(), to.data()));
    ASSERT_TRUE(MxVolDeleteFileW(nullptr, &status, wide, gone.data()));

    // These pointers lead into the two live handles and are good only until the destroys at the
    // end of the test.
    const MxVolume* a = RecordOf(ansi)->api()->volume;
    const MxVolume* b = RecordOf(wide)->api()->volume;
    EXPECT_EQ(a->volumeType, b->volumeType);
    EXPECT_EQ(a->fsMask, b->fsMask);
    EXPECT_EQ(std::u16string(a->volumeId), std::u16string(b->volumeId));
    EXPECT_EQ(std::u16string(a->volumeSetId), std::u16string(b->volumeSetId));
    EXPECT_STREQ(a->catalogue, b->catalogue);
    // b.bin was deleted from both volumes, so its lookups fail. Comparing the statuses with each
    // other, and not with success, lets the same loop cover objects that are present and one that
    // is gone.
    for (const char16_t* path : {u"\u00e9t\u00e9.txt", u"folder", u"folder\\moved.txt", u"b.bin"}) {
        auto text = W(std::u16string(path));
        mxObjectInfo infoA = {}, infoB = {};
        infoA.StructLength = infoB.StructLength = sizeof infoA;
        uint32_t statusA = 99, statusB = 99;
        MxVolGetObjectInfoW(nullptr, &statusA, ansi, text.data(), &infoA);
        MxVolGetObjectInfoW(nullptr, &statusB, wide, text.data(), &infoB);
        EXPECT_EQ(statusA, statusB);
        // Times may come from each volume's own creation time.
        EXPECT_EQ(infoA.Attributes, infoB.Attributes);
        EXPECT_EQ(infoA.Size, infoB.Size);
        EXPECT_EQ(infoA.StartSector, infoB.StartSector);
    }
    ImageOptionsRecord image = DvdImage();
    const auto* options = reinterpret_cast<const mxImageOptions*>(&image);
    // The answer is in sectors of 2048 bytes; multiplied out, it must equal the length of the file
    // written below.
    const uint32_t usedA = MxVolGetUsedImageSpace(nullptr, &status, ansi, options);
    EXPECT_EQ(MxVolGetUsedImageSpace(nullptr, &status, wide, options), usedA);
    const std::string imageA = scratch_.File("ansi.iso");
    auto imageB = W(Widen(scratch_.File("wide.iso")));
    ASSERT_TRUE(MxVolWriteToImage(nullptr, &status, ansi, imageA.c_str(), options)) << status;
    ASSERT_TRUE(MxVolWriteToImageW(nullptr, &status, wide, imageB.data(), options)) << status;
    // Only the sizes are compared, not the bytes, as the two volumes may carry different creation
    // times.
    EXPECT_EQ(ReadWholeFile(imageA).size(), ReadWholeFile(scratch_.File("wide.iso")).size());
    EXPECT_EQ(ReadWholeFile(imageA).size(), uint64_t{usedA} * 2048);
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, ansi));
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, wide));
}

// ---- write, mount and space -------------------------------------------------------------------

TEST_F(VolumeExports, SpaceRecordsInBothForms) {
    ASSERT_EQ(AddFile(Source("b.bin").c_str()), kSuccess);
    uint32_t status = 99;
    mxSpaceAndTimeInfo full;
    memset(&full, 0x5A, sizeof full);
    full.StructLength = sizeof full;
    // No medium: the volume answers as without one, and the record is cleared.
    EXPECT_FALSE(MxVolGetSpaceAndTimeInfo(nullptr, &status, volume_, &full));
    EXPECT_EQ(status, kNotMounted);
    // Clearing spares the length field, so the caller can use the same record again.
    EXPECT_EQ(full.StructLength, sizeof full);
    EXPECT_EQ(full.Capacity, 0u);
    EXPECT_EQ(full.EndAddress, 0u);
    EXPECT_EQ(full.RecordingTime, 0u);
    mxSpaceAndTimeInfo bad = {};
    bad.StructLength = 20;
    MessageCapture capture;
    EXPECT_FALSE(MxVolGetSpaceAndTimeInfo(nullptr, &status, volume_, &bad));
    EXPECT_EQ(status, kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "\"mxSpaceAndTimeInfo::StructLength\" is bad"));

    ImageOptionsRecord image = DvdImage();
    // The medium comes from the image options here, so the question can be answered although
    // nothing is mounted.
    const uint32_t used = MxVolGetUsedImageSpace(nullptr, &status, volume_,
                                                 reinterpret_cast<const mxImageOptions*>(&image));
    EXPECT_EQ(status, kSuccess);
    // ISO 9660 keeps the first 16 sectors, 32768 bytes, as its system area and puts the
    // descriptors behind them. A volume with that file system therefore takes more than 16
    // sectors.
    EXPECT_GT(used, 16u);
}

// The space an image would take is the size of the image then written, for
// volumes of each kind on media of each family.
TEST_F(VolumeExports, TheImageSpaceIsTheSizeOfTheImageWritten) {
    // 300000 bytes fill 146 sectors and part of a 147th, so this file, like b.bin, needs its last
    // sector rounded up.
    ASSERT_TRUE(WriteWholeFile(scratch_.File("big.bin"), std::string(300000, 'g')));
    // Kinds of volume to try. Where files is false the tree stays empty, so the size comes from
    // the structures of the file system alone.
    const struct {
        const char* what;
        uint32_t fileSystems;
        bool files;
    } volumes[] = {
        {"ISO 9660 without files", MXFS_ISO9660, false},
        {"ISO 9660 and Joliet", MXFS_ISO9660 | MXFS_JOLIET, true},
        {"UDF without files", MXFS_UDF, false},
        {"UDF", MXFS_UDF, true},
        {"all three", MXFS_ALL, true},
    };
    const uint32_t media[] = {2, 5, 11, 31};   // CD-R, DVD-R, DVD+R, BD-R
    for (const auto& v : volumes) {
        for (const uint32_t medium : media) {
            SCOPED_TRACE(std::string(v.what) + ", medium " + std::to_string(medium));
            // A new volume for each of the twenty rounds, five kinds on four media, so nothing
            // from one image can influence the next. The fixture's volume_ is not used here.
            MXVOLHANDLE volume = Create(v.fileSystems);
            ASSERT_NE(volume, nullptr);
            uint32_t status = 99;
            if (v.files) {
                for (const char* name : {"a.txt", "b.bin", "big.bin"}) {
                    const std::string source = Source(name);
                    mxAddObject add = AddObject(source.c_str());
                    EXPECT_TRUE(MxVolAddFileSub(nullptr, &status, volume, &add)) << status;
                }
            }
            const ImageOptionsRecord image = {{20, 0, medium, 0xFFFFFFFFu, 0xFFFFFFFFu}};
            const auto* options = reinterpret_cast<const mxImageOptions*>(&image);
            const uint32_t used = MxVolGetUsedImageSpace(nullptr, &status, volume, options);
            EXPECT_EQ(status, kSuccess);
            // All rounds write to the same path. A longer image left from the round before would
            // show in the size if it were not cut off.
            const std::string path = scratch_.File("space.iso");
            EXPECT_TRUE(MxVolWriteToImage(nullptr, &status, volume, path.c_str(), options)) << status;
            EXPECT_EQ(ReadWholeFile(path).size(), uint64_t{used} * 2048);
            EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume));
        }
    }
}

TEST_F(VolumeExports, WriteRecordChecks) {
    uint32_t status = 99;
    MessageCapture capture;
    EXPECT_FALSE(MxVolWriteToDisc(nullptr, &status, volume_, 3));
    EXPECT_EQ(status, kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "\"mxLiaLoaType\" is bad"));
    // The value 1 is accepted and the call gets as far as looking for a device. The value 3 was
    // refused before that, so the argument is checked first.
    EXPECT_FALSE(MxVolWriteToDisc(nullptr, &status, volume_, 1));
    EXPECT_EQ(status, kNotMounted);   // nothing mounted

    mxRecOptions rec = {};
    rec.StructLength = 20;
    EXPECT_FALSE(MxVolSetRecOptions(nullptr, &status, volume_, &rec));
    EXPECT_EQ(status, kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "\"mxRecOptions::StructLength\" is bad"));
    rec.StructLength = sizeof rec;
    rec.Mode = MXREC_VERIFY;
    EXPECT_TRUE(MxVolSetRecOptions(nullptr, &status, volume_, &rec));

    const std::string longFolder(261, 't');
    EXPECT_FALSE(MxVolSetTmpPath(nullptr, &status, volume_, longFolder.c_str()));
    EXPECT_EQ(status, kBadPointer);

    // Image options, then the path.
    struct ImageCase {
        // The options are held by value, so each case has its own copy to point at.
        ImageOptionsRecord options;
        const char* path;
        ResultCode result;
    };
    const std::string target = scratch_.File("out.iso");
    // Each case breaks one thing. In the options the first word is the length and the third the
    // medium: a length of 16 gives 4, and the media 0 and 999 give 204. With good options an empty
    // path gives 409 and a null one 3.
    const ImageCase cases[] = {
        {{{16, 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu}}, target.c_str(), 4},
        {{{20, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu}}, target.c_str(), 204},
        {{{20, 0, 999, 0xFFFFFFFFu, 0xFFFFFFFFu}}, target.c_str(), 204},
        {{{20, 2, 5, 0xFFFFFFFFu, 0xFFFFFFFFu}}, target.c_str(), 5},
        {DvdImage(), "", 409},
        {DvdImage(), nullptr, 3},
    };
    for (const ImageCase& c : cases) {
        status = 99;
        EXPECT_FALSE(MxVolWriteToImage(nullptr, &status, volume_, c.path,
                                       reinterpret_cast<const mxImageOptions*>(&c.options)));
        EXPECT_EQ(status, c.result);
    }
    EXPECT_FALSE(MxVolWriteToImage(nullptr, &status, volume_, target.c_str(), nullptr));
    EXPECT_EQ(status, kBadPointer);
    auto empty = W(u"");
    ImageOptionsRecord dvd = DvdImage();
    EXPECT_FALSE(MxVolWriteToImageW(nullptr, &status, volume_, empty.data(),
                                    reinterpret_cast<const mxImageOptions*>(&dvd)));
    EXPECT_EQ(status, kBadFileName);
    // No refused call may create the file: everything is checked before the target is touched.
    EXPECT_FALSE(PathExists(target));

    // Mounting needs a live drive handle.
    int foreign = 0;
    EXPECT_FALSE(MxVolMountDev(nullptr, &status, volume_, reinterpret_cast<MXDEVHANDLE>(&foreign)));
    EXPECT_EQ(status, kBadHandle);
    EXPECT_TRUE(MxVolUnmountDev(nullptr, &status, volume_));   // nothing mounted: nothing to do
}

// An image recorder stands in for a drive: the volume mounts it, reports its
// space, records onto it and unmounts; the drive handle cannot close under it.
TEST_F(VolumeExports, MountingAndRecordingOnAnImageRecorder) {
    ASSERT_EQ(AddFile(Source("b.bin").c_str()), kSuccess);
    // The same five values as in DvdImage, this time through the real type.
    mxImageOptions options = {sizeof(mxImageOptions), 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu};   // DVD-R
    uint32_t status = 99;
    const std::string image = scratch_.File("recorder.img");
    MXDEVHANDLE device = MxDevCreateImage(nullptr, &status, image.c_str(), &options);
    ASSERT_NE(device, nullptr) << status;
    ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume_, device)) << status;
    // Mounting the same device again is refused too, not taken as already done. The mount in place
    // is left alone, as the space queries that follow show.
    EXPECT_FALSE(MxVolMountDev(nullptr, &status, volume_, device));
    EXPECT_EQ(status, kAlreadyMounted);
    mxSpaceAndTimeInfo space = {};
    space.StructLength = sizeof space;
    ASSERT_TRUE(MxVolGetSpaceAndTimeInfo(nullptr, &status, volume_, &space)) << status;
    // Two million sectors of 2048 bytes are about 4.1 GB, a bound that a single-layer DVD-R
    // exceeds.
    EXPECT_GT(space.Capacity, 2000000u);
    EXPECT_GT(space.EndAddress, 0u);
    EXPECT_EQ(MxVolGetUsedSpace(nullptr, &status, volume_), space.EndAddress);
    // The short record goes through the same export by a cast and is known by its length. The
    // values it shares with the long one must agree, as nothing has changed between the two calls.
    mxSpaceAndTimeInfoShort brief = {};
    brief.StructLength = sizeof brief;
    ASSERT_TRUE(MxVolGetSpaceAndTimeInfo(nullptr, &status, volume_, reinterpret_cast<mxSpaceAndTimeInfo*>(&brief)));
    EXPECT_EQ(brief.EndAddress, space.EndAddress);
    EXPECT_EQ(brief.FreeSectors, space.FreeSectors);
    EXPECT_EQ(brief.RecordingTime, space.RecordingTime);

    // The refused close must leave the handle usable: the same device is unmounted, mounted again
    // and recorded on below.
    EXPECT_FALSE(MxDevClose(nullptr, &status, device));   // mounted
    EXPECT_EQ(status, kBusy);
    ASSERT_TRUE(MxVolUnmountDev(nullptr, &status, volume_));
    ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume_, device));
    EXPECT_TRUE(MxVolWriteToDisc(nullptr, &status, volume_, MXFINAL_CLOSE_DISC)) << status;
    // The recording unmounted the device: the handle closes now.
    EXPECT_FALSE(MxVolWriteToDisc(nullptr, &status, volume_, MXFINAL_CLOSE_DISC));
    EXPECT_EQ(status, kNotMounted);
    EXPECT_TRUE(MxDevClose(nullptr, &status, device)) << status;
}

TEST_F(VolumeExports, CopyRecordsOfTrackAndDiscCopies) {
    // Static, so that this large record does not lie on the stack. It is cleared on entry because
    // a static keeps its contents if the test is run again in the same process.
    static mxCopyDesc desc;   // 66 KB
    memset(&desc, 0, sizeof desc);
    uint32_t status = 99;
    MessageCapture capture;
    desc.StructLength = 66832;
    EXPECT_FALSE(MxVolWriteTracksToDisc(nullptr, &status, volume_, &desc));
    EXPECT_EQ(status, kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "\"mxCopyDesc::StructLength\" is bad"));
    desc.StructLength = sizeof desc;
    // Every byte of the field is filled, so no terminator is left to find and reading on would run
    // into the next field.
    memset(desc.Folder, 'f', sizeof desc.Folder);   // not terminated
    EXPECT_FALSE(MxVolWriteTracksToDisc(nullptr, &status, volume_, &desc));
    EXPECT_EQ(status, kBadParameter);
    memset(desc.Folder, 0, sizeof desc.Folder);
    // 1000 and 20 letters and the 8 make 1028, four more than fit.
    memset(desc.Folder, 'f', 1000);
    memset(desc.BaseName, 'b', 20);
    EXPECT_FALSE(MxVolWriteTracksToDisc(nullptr, &status, volume_, &desc));
    EXPECT_EQ(status, kBadFileName);   // folder, base name and 8 exceed 1024
    // With the folder empty again the name is short enough, so the next calls get past the texts
    // to the descriptor itself. BaseName keeps its 20 letters.
    memset(desc.Folder, 0, sizeof desc.Folder);
    // An all-zero packed descriptor carries a valid check sum but describes no
    // track; one changed byte fails the check sum. Both are bad values.
    capture.Clear();
    EXPECT_FALSE(MxVolWriteTracksToDisc(nullptr, &status, volume_, &desc));
    EXPECT_EQ(status, kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "number of tracks"));
    desc.Descriptor[100] = 1;
    capture.Clear();
    EXPECT_FALSE(MxVolWriteTracksToDisc(nullptr, &status, volume_, &desc));
    EXPECT_EQ(status, kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "check sum in copy descriptor is wrong"));
    // A descriptor of one track in one session.
    std::vector<uint8_t> kept(kCopyDescriptorSize, 0);
    // Entry 0 is left empty and track 1 sits in entry 1, which is why its offsets start one entry
    // size behind COPYDESC_ENTRIES.
    kept[COPYDESC_TRACKS] = 1;
    kept[COPYDESC_LAST_SESSION] = 1;
    kept[COPYDESC_ENTRIES + kCopyDescEntrySize + 8] = 1;    // session 1
    kept[COPYDESC_ENTRIES + kCopyDescEntrySize + 12] = 1;   // track 1
    // Packing writes over the spoilt descriptor and gives it a matching check sum. The next call
    // then gets past the descriptor and fails for another reason.
    ASSERT_TRUE(mx_cpy_export_desc(kept.data(), desc.Descriptor, sizeof desc.Descriptor));
    EXPECT_FALSE(MxVolWriteTracksToDisc(nullptr, &status, volume_, &desc));
    // Either result is accepted, so the test does not fix which of the two checks comes first.
    EXPECT_TRUE(status == 201 || status == 5) << status;   // nothing mounted, and no track volume

    mxCopyParam param = {};
    param.StructLength = 404;
    int foreign = 0;
    EXPECT_FALSE(MxVolWriteDiscToDisc(nullptr, &status, volume_, reinterpret_cast<MXDEVHANDLE>(&foreign), &param));
    EXPECT_EQ(status, kBadHandle);
}

// The exports that name a drive handle refuse a null one as a bad value, and
// the volume is free again afterwards.
TEST_F(VolumeExports, NullDriveHandleIsABadValue) {
    mxCopyParam param = {};
    param.StructLength = sizeof param;
    const struct {
        const char* name;
        std::function<MXBOOL(uint32_t*)> call;
    } cases[] = {
        {"MxVolMountDev", [&](uint32_t* status) { return MxVolMountDev(nullptr, status, volume_, nullptr); }},
        {"MxVolWriteDiscToDisc",
         [&](uint32_t* status) { return MxVolWriteDiscToDisc(nullptr, status, volume_, nullptr, &param); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t status = 99;
        MessageCapture capture;
        EXPECT_FALSE(c.call(&status));
        EXPECT_EQ(status, kBadParameter);
        EXPECT_TRUE(capture.Contains(1025, "Value of parameter or field \"MXDEVHANDLE\" is bad"));
        // Unmounting succeeds when nothing is mounted, so it serves as a harmless probe: it could
        // not succeed if the refused call had kept hold of the volume.
        EXPECT_TRUE(MxVolUnmountDev(nullptr, &status, volume_)) << status;
    }
}

// Builds a packed descriptor by hand, unpacks it and reads the fields back at their unpacked
// offsets. Packed entries take 16 bytes from offset 24, unpacked ones 24 bytes from offset 44, so
// track 1 moves from 40 to 68.
TEST(CopyDescriptor, UnpacksWhatItsCheckSumCovers) {
    std::vector<uint8_t> packed(2048, 0);
    packed[4] = 2;                          // medium type
    packed[12] = 3;                         // three tracks
    packed[14] = 1;                         // in one session
    packed[24 + 16 * 1 + 0] = 2;            // track 1: kind 2
    packed[24 + 16 * 1 + 4] = 1;            // track 1: session 1
    packed[24 + 16 * 1 + 6] = 1;            // track 1: number 1
    packed[17] = 3;                         // a CD-Text block and a catalogue number
    packed[1624] = 0;                       // no packs
    memcpy(&packed[1628], "1234567890123", 13);
    // The check sum covers all but the last two bytes, here 2046 of 2048, and is stored behind
    // them with the low byte first. It has to be computed last, since any later change to the data
    // would spoil it.
    const uint16_t crc = Crc16Compute(packed.data(), packed.size() - 2);
    packed[2046] = static_cast<uint8_t>(crc);
    packed[2047] = static_cast<uint8_t>(crc >> 8);
    // Filled with 0xEE so that a field the import does not write cannot pass for a zero.
    std::vector<uint8_t> descriptor(kCopyDescriptorSize, 0xEE);
    ASSERT_TRUE(mx_cpy_import_desc(packed.data(), static_cast<uint32_t>(packed.size()), descriptor.data()));
    uint32_t word;
    // Copied out with memcpy, as a byte buffer promises neither the alignment nor the type of a
    // 32-bit word.
    memcpy(&word, &descriptor[4], 4);
    EXPECT_EQ(word, 2u);
    memcpy(&word, &descriptor[12], 4);
    EXPECT_EQ(word, 3u);
    memcpy(&word, &descriptor[44 + 24], 4);
    EXPECT_EQ(word, 2u);
    memcpy(&word, &descriptor[44 + 24 + 12], 4);
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&descriptor[28]), 13), "1234567890123");
    // In the smallest buffer the catalogue number finds no room behind the pack count.
    std::vector<uint8_t> smallest(packed.begin(), packed.begin() + 1642);
    // The 13 digits start at 1628 and would end at 1641, but the check sum begins at 1640, so only
    // 12 bytes are left. The flags in byte 17 still announce a catalogue number; the import must
    // leave it out and still succeed.
    const uint16_t smallCrc = Crc16Compute(smallest.data(), 1640);
    smallest[1640] = static_cast<uint8_t>(smallCrc);
    smallest[1641] = static_cast<uint8_t>(smallCrc >> 8);
    ASSERT_TRUE(mx_cpy_import_desc(smallest.data(), 1642, descriptor.data()));
    memcpy(&word, &descriptor[12], 4);
    EXPECT_EQ(word, 3u);
    // The buffer still held the digits of the first import, so a zero here proves that the field
    // was cleared and not merely skipped.
    EXPECT_EQ(descriptor[28], 0);
    MessageCapture capture;
    // One byte below the smallest size of 1642 is refused by the length alone, though the data is
    // the good descriptor from above.
    EXPECT_FALSE(mx_cpy_import_desc(packed.data(), 1641, descriptor.data()));
    EXPECT_TRUE(capture.Contains(1005, "Bad buffer size in mx_cpy_import_desc()"));
}

// ---- threads and the status callback ---------------------------------------------------------

std::atomic<int> g_callbackCalls{0};
// Work for the hook to run. It is global because the callback is a plain function without a
// context argument, and it must be set before the write starts.
std::function<void()> g_inCallback;

// Runs g_inCallback on the first running report only. The counter moves on with every such report,
// even when no work is set, so it must be back at 0 before a write whose callback matters; SetUp
// sees to that.
MXBOOL MXAPI StatusHook(const mxStatus* status) {
    if (status->State == MXSTAT_RUNNING && g_callbackCalls++ == 0 && g_inCallback)
        g_inCallback();
    return 0;
}

// Extends the fixture with a file of 4194304 bytes in the volume and the status hook. The hook is
// registered after the file is added, so that request cannot use up the one call that the tests
// wait for.
class VolumeThreads : public VolumeExports {
protected:
    void SetUp() override {
        VolumeExports::SetUp();
        ASSERT_TRUE(WriteWholeFile(Source("big.bin"), std::string(4 << 20, 'x')));
        ASSERT_EQ(AddFile(Source("big.bin").c_str()), kSuccess);
        g_callbackCalls = 0;
        uint32_t status = 0;
        ASSERT_TRUE(MxRegisterStatCbFunc(nullptr, &status, StatusHook));
    }
    void TearDown() override {
        uint32_t status = 0;
        // The hook is unregistered before its work is emptied and the volume destroyed. The work
        // refers to locals of a test body that has already ended, so it must not run any more.
        MxRegisterStatCbFunc(nullptr, &status, nullptr);
        g_inCallback = nullptr;
        VolumeExports::TearDown();
    }
    // Writes the image on the calling thread and returns when it is complete. The work in
    // g_inCallback runs while this call is still in progress.
    [[nodiscard]] ResultCode WriteImage() {
        ImageOptionsRecord image = DvdImage();
        uint32_t status = 99;
        MxVolWriteToImage(nullptr, &status, volume_, scratch_.File("out.iso").c_str(),
                          reinterpret_cast<const mxImageOptions*>(&image));
        return status;
    }
};

TEST_F(VolumeThreads, ACallFromItsOwnStatusCallbackGivesOne) {
    std::vector<uint32_t> results;
    // Everything is captured by reference, which is sound because WriteImage returns before these
    // locals go out of scope.
    g_inCallback = [&] {
        uint32_t status = 99;
        const std::string source = Source("a.txt");
        mxAddObject add = AddObject(source.c_str());
        MxVolAddFileSub(nullptr, &status, volume_, &add);
        results.push_back(status);
        mxSpaceAndTimeInfoShort info;
        memset(&info, 0x5A, sizeof info);
        info.StructLength = sizeof info;
        // The record is cleared although the frame refuses the call.
        MxVolGetSpaceAndTimeInfo(nullptr, &status, volume_, reinterpret_cast<mxSpaceAndTimeInfo*>(&info));
        results.push_back(status);
        results.push_back(info.EndAddress == 0 && info.FreeSectors == 0 ? 0u : 1u);
        // This destroy is refused as well, so volume_ stays live, the write can finish and
        // TearDown still has a handle to destroy.
        MxVolDestroy(nullptr, &status, volume_);
        results.push_back(status);
    };
    ASSERT_EQ(WriteImage(), kSuccess);
    // In order: the add refused with 1, the space query refused with 1, 0 for a record found
    // cleared, and the destroy refused with 1.
    EXPECT_EQ(results, (std::vector<uint32_t>{1, 1, 0, 1}));
    EXPECT_FALSE(Exists("a.txt"));
}

TEST_F(VolumeThreads, TwoThreadsOnOneVolumeAreSerialised) {
    std::atomic<bool> addReturned{false};
    bool addReturnedDuringWrite = false;
    // Declared outside the callback because the thread must outlive it. Joining inside would lock
    // up: the add waits for the volume, the volume is held by the write, and the write waits for
    // the callback to return.
    std::thread other;
    g_inCallback = [&] {
        // Assigning to a thread object that is still joinable ends the program, so a second start
        // is ruled out here as well as by the hook's counter.
        if (other.joinable())
            return;
        other = std::thread([&] {
            uint32_t status = 99;
            const std::string source = Source("a.txt");
            mxAddObject add = AddObject(source.c_str());
            MxVolAddFileSub(nullptr, &status, volume_, &add);
            addReturned = true;
            EXPECT_EQ(status, kSuccess);
        });
        // The write holds the volume for as long as this callback runs: an add
        // that was not kept waiting would have returned well within this time.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        addReturnedDuringWrite = addReturned;
    };
    // The result is kept and checked only after the join. A failed assertion leaves the test at
    // once, and destroying a thread that is still joinable would end the whole program.
    const ResultCode written = WriteImage();
    ASSERT_TRUE(other.joinable());
    other.join();
    ASSERT_EQ(written, kSuccess);
    EXPECT_FALSE(addReturnedDuringWrite);
    EXPECT_TRUE(addReturned);
    EXPECT_TRUE(Exists("a.txt"));
}

// A call waiting for the mutex while the handle is destroyed gets 2, and the
// destroy does not close the mutex under it.
TEST_F(VolumeExports, CallsWaitingDuringDestroyGetTwo) {
    ApiLockRecord locks;
    void* window = nullptr;
    // Takes the volume on this thread as an export would on entry, so that the calls started below
    // have to wait for it.
    ASSERT_EQ(EnterVolumeCall(&window, nullptr, &locks, volume_, nullptr, true), kSuccess);
    MxVolHandle* record = reinterpret_cast<MxVolHandle*>(volume_);
    // One element for each waiter and a fixed size, so the threads write without sharing and no
    // element moves under them.
    std::vector<uint32_t> results(3, 99);
    std::vector<std::thread> waiters;
    for (size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run; the
        // rest is captured by reference and outlives the joins.
        waiters.emplace_back([&, i] {
            const std::string source = Source("a.txt");
        mxAddObject add = AddObject(source.c_str());
            MxVolAddFileSub(nullptr, &results[i], volume_, &add);
        });
    }
    // Waits until all three calls are counted as entering. A thread that came later would find the
    // handle already gone and also get 2, but without having waited through the destroy.
    while (record->header.entering != results.size())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CloseVolHandle(record, &locks);   // what MxVolDestroy does once it holds the handle
    // Keeps the global count right, as TearDown compares it even though this test closes the
    // handle by hand.
    CountClosedHandle();
    ApiExit(nullptr, kSuccess, &locks);
    // Joined only after the closing steps. While this thread held the handle the waiters could not
    // finish, and a join would hang.
    for (std::thread& t : waiters)
        t.join();
    EXPECT_EQ(results, (std::vector<uint32_t>{2, 2, 2}));
    volume_ = nullptr;
}

// Twenty rounds of four lookups against one destroy, all released by one flag so that they overlap
// as closely as possible. The order differs from run to run, so a lookup may give 0 when it came
// before the destroy and 2 when it came after; the destroy itself must succeed in either case.
TEST_F(VolumeExports, DestroyRacingWithCallsNeverFaults) {
    for (int round = 0; round < 20; ++round) {
        MXVOLHANDLE handle = Create();
        ASSERT_NE(handle, nullptr);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        std::vector<uint32_t> results(4, 99);
        for (size_t i = 0; i < results.size(); ++i) {
            threads.emplace_back([&, i] {
                // Spins without sleeping, so that the threads leave the loop nearly together once
                // the flag is set.
                while (!go) {
                }
                mxObjectInfo info = {};
                info.StructLength = sizeof info;
                MxVolGetObjectInfo(nullptr, &results[i], handle, "\\", &info);
            });
        }
        uint32_t destroyed = 99;
        std::thread destroyer([&] {
            while (!go) {
            }
            MxVolDestroy(nullptr, &destroyed, handle);
        });
        go = true;
        for (std::thread& t : threads)
            t.join();
        destroyer.join();
        EXPECT_EQ(destroyed, 0u);
        for (uint32_t r : results)
            EXPECT_TRUE(r == 0 || r == 2) << r;
    }
}

// ---- the project log --------------------------------------------------------------------------

uint32_t Le32(const std::string& data, size_t at) {
    // Each byte goes through uint8_t first: a plain char may be signed, and 0xFF would then spread
    // ones over the upper bytes. Putting the word together by shifts makes the result independent
    // of the host's byte order. The caller must make sure that four bytes are there.
    return static_cast<uint32_t>(static_cast<uint8_t>(data[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(data[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(data[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(data[at + 3])) << 24;
}

// One record of the log without its header: the code and the bytes that follow the header.
struct LogRecord {
    uint32_t code;
    std::string data;
};

// Splits the log at its 16-byte headers, which hold the mark, the code at 4 and the data size at
// 8; the last four bytes are not looked at. The next header follows the data directly, so a record
// with 12 bytes of data takes 28. Fewer than 16 bytes at the end are ignored.
std::vector<LogRecord> ReadLog(const std::string& log) {
    std::vector<LogRecord> records;
    for (size_t at = 0; at + 16 <= log.size();) {
        EXPECT_EQ(log.substr(at, 4), "MFLP");
        const uint32_t size = Le32(log, at + 8);
        records.push_back({Le32(log, at + 4), log.substr(at + 16, size)});
        at += 16 + size;
    }
    return records;
}

TEST_F(VolumeExports, LoggingKeepsEverySuccessfulRequest) {
    mxVolOptions o = DataOptions();
    uint32_t status = 99;
    MXVOLHANDLE logged = MxVolCreateFromOptions(nullptr, &status, &o, scratch_.path().c_str(), 1);
    ASSERT_NE(logged, nullptr);
    // Good only until the handle is destroyed; the log name is copied below for that reason.
    MxVolAPI* api = reinterpret_cast<MxVolHandle*>(logged)->api();
    ASSERT_NE(api->log.Name(), nullptr);
    const std::string source = Source("a.txt");
    mxAddObject add = AddObject(source.c_str(), nullptr, "x.txt");
    ASSERT_TRUE(MxVolAddFileSub(nullptr, &status, logged, &add));
    EXPECT_FALSE(MxVolAddFileSub(nullptr, &status, logged, &add));   // taken: not logged
    ASSERT_TRUE(MxVolRenameFile(nullptr, &status, logged, "x.txt", "y.txt"));
    ASSERT_TRUE(MxVolDeleteFile(nullptr, &status, logged, "y.txt"));
    // The fields have different values so that their order shows in the logged bytes: 1, then 7
    // and 8 as single bytes with two zeros, then 9, 10 and 11 as words. StructLength is not
    // logged.
    mxRecOptions rec = {sizeof(mxRecOptions), 1, {7, 8}, {0, 0}, 9, 10, 11};
    ASSERT_TRUE(MxVolSetRecOptions(nullptr, &status, logged, &rec));

    // The file is read back while the volume is still open, so records waiting in memory must be
    // written out first.
    ASSERT_EQ(api->log.Flush(), kSuccess);
    const std::vector<LogRecord> records = ReadLog(ReadWholeFile(api->log.Name()));
    std::vector<uint32_t> codes;
    for (const LogRecord& r : records)
        codes.push_back(r.code);
    // One opening record, then a pair for each of the five requests that succeeded: a request code
    // and a 0x400000 record with its data. That makes 1 + 5 * 2 = 11, and a logged refusal would
    // add another pair.
    EXPECT_EQ(codes, (std::vector<uint32_t>{0x100000, 0x200000, 0x400000, 0x200007, 0x400000, 0x20000d, 0x400000,
                                            0x20000c, 0x400000, 0x200002, 0x400000}));
    ASSERT_EQ(records.size(), 11u);
    EXPECT_EQ(records[0].data.size(), 64u);
    EXPECT_EQ(Le32(records[0].data, 0), 1u);
    EXPECT_EQ(std::string(records[0].data.c_str() + 4), "Tarvo Stackhold 4.0 Project File");
    // Creation: form B with the format, then 354 bytes of data-group options.
    EXPECT_EQ(records[1].data.size(), 12u);
    // The request record carries the size of the data record behind it: the 354 here is the length
    // of records[2].
    EXPECT_EQ(Le32(records[1].data, 4), 14u);
    EXPECT_EQ(Le32(records[1].data, 8), 354u);
    EXPECT_EQ(records[2].data.size(), 354u);
    EXPECT_EQ(Le32(records[2].data, 0), MXFS_ALL);
    // Adding a file: the source path, the destination, the name, action and flags.
    const std::string& object = records[4].data;
    // The length in front of a text counts its terminator. The source is stored with one byte a
    // letter, the destination and the name with two.
    EXPECT_EQ(Le32(object, 0), source.size() + 1);
    EXPECT_EQ(object.substr(4, source.size()), source);
    size_t at = 4 + source.size() + 1;
    EXPECT_EQ(Le32(object, at), 2u);                 // the root as an empty text
    // Steps over the length word and the two bytes of the lone terminator to the length of the
    // name.
    at += 4 + 2;
    EXPECT_EQ(Le32(object, at), 12u);                // "x.txt" and its terminator
    // The low byte comes first. The explicit length of 2 is needed because the string constructor
    // would otherwise stop at the zero.
    EXPECT_EQ(object.substr(at + 4, 2), std::string("x\0", 2));
    // Behind the 12 bytes of the name come two words of 4 bytes, and then the data must end.
    EXPECT_EQ(object.size(), at + 4 + 12 + 8);
    EXPECT_EQ(Le32(records[3].data, 4), 0xFFFFFFFFu);
    // Recording options: 20 bytes.
    EXPECT_EQ(records[10].data, std::string("\x01\0\0\0\x07\x08\0\0\x09\0\0\0\x0a\0\0\0\x0b\0\0\0", 20));
    // Copied into a string, since the name belongs to the volume and is gone after the destroy.
    const std::string logName = api->log.Name();
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, logged));
    EXPECT_FALSE(PathExists(logName));   // the log goes with the handle

    // Without logging there is no log file; the plain volume cannot be logged.
    EXPECT_EQ(reinterpret_cast<MxVolHandle*>(volume_)->api()->log.Name(), nullptr);
    // Zeroed like the plain volume created earlier, whose creation without logging succeeded. The
    // 1 that asks for a log is what makes this one fail, and no handle is left to destroy.
    mxVolOptionsW plain;
    memset(&plain, 0, sizeof plain);
    plain.StructLength = MXVOLOPTIONSW_SIZE;
    EXPECT_EQ(MxVolCreateFromOptionsW(nullptr, &status, &plain, nullptr, 1), nullptr);
    EXPECT_EQ(status, kNotAllowed);
}

}  // namespace
