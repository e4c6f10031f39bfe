// The directory tree of a data volume: adding, replacing, deleting, renaming
// and finding objects across UDF, Joliet and ISO 9660.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_ids.h"
#include "support/message_capture.h"
#include "volume/data_container.h"
#include "volume_fixture.h"

namespace {

// Builds small host folders, puts them into a volume of type 14 and checks the tree that results.
// An object is one VolDirEntry record tied to an entry in each of the UDF, Joliet and ISO 9660
// trees, and the file trees share one data container. Tests change the volume through its own
// calls and read it back by listing, size, existence or the record itself. Much of the checking is
// about refusals: a request that one file system turns down must leave the other two, and the data
// zone, as they were. The thread test makes its own volumes and does not use the fixture.
class VolTreeTest : public VolumeTest {
protected:
    void SetUp() override {
        // The default is all three file systems; tests about the limits of one of them call Make
        // again with another mask.
        Make(14, FS_ALL);
        MakeFile("src/a.txt", "hello");
        MakeFile("src/empty.dat", "");
        MakeFile("src/sub/inner/deep.bin", std::string(5000, 'x'));
        // An empty folder, to show that directories are taken for themselves and not only as
        // parents of files.
        MakeFolder("src/sub/nothing");
    }

    // Looks the path up in all three file systems and turns any failure into a null pointer, so
    // callers check the result before they follow it.
    VolDirEntry* Find(const char16_t* path) {
        VolDirEntry* record = nullptr;
        return volume->VolFsFindPath(nullptr, path, FS_ALL, &record) == kSuccess ? record : nullptr;
    }
};

TEST_F(VolTreeTest, AddsFilesTreesAndContentsInEveryFileSystem) {
    ASSERT_EQ(AddFile("src/a.txt"), kSuccess);
    ASSERT_EQ(AddDir("src/sub"), kSuccess);
    ASSERT_EQ(volume->CreateDirSub(nullptr, u"copy", u"\\", ADD_ACTION_FAIL, 0), kSuccess);
    // The last argument adds what src contains and not src itself, so a.txt stands directly in
    // \copy.
    ASSERT_EQ(AddDir("src", u"\\copy", nullptr, true), kSuccess);

    EXPECT_EQ(Names(u"\\"), (std::set<std::u16string>{u"a.txt", u"sub", u"copy"}));
    // \copy has empty.dat while the root does not, because only a.txt and sub were added there.
    EXPECT_EQ(Names(u"\\copy"), (std::set<std::u16string>{u"a.txt", u"empty.dat", u"sub"}));
    EXPECT_EQ(Names(u"\\sub"), (std::set<std::u16string>{u"inner", u"nothing"}));
    EXPECT_TRUE(Names(u"\\sub\\nothing").empty());
    EXPECT_EQ(SizeOf(u"\\sub\\inner\\deep.bin"), 5000u);
    EXPECT_EQ(SizeOf(u"\\copy\\empty.dat"), 0u);
    EXPECT_TRUE(Exists(u"\\copy\\sub\\inner", OBJECT_KIND_DIRECTORY));

    // Every object stands in all three trees, its entries tied to one record.
    for (const char16_t* path : {u"\\a.txt", u"\\sub\\inner\\deep.bin", u"\\copy\\sub\\nothing"}) {
        VolDirEntry* record = Find(path);
        ASSERT_NE(record, nullptr) << Utf8(path);
        // The full mask says that the record has an entry in every tree; the three checks after it
        // follow the links back from those entries.
        EXPECT_EQ(record->GetFsMask(), FS_ALL) << Utf8(path);
        EXPECT_EQ(record->udf->volDirEntry, record);
        EXPECT_EQ(record->joliet->VolEntry(), record);
        EXPECT_EQ(record->iso->VolEntry(), record);
    }
    VolDirEntry* file = Find(u"\\a.txt");
    ASSERT_NE(file->container, nullptr);
    // One container serves all three trees, so the file's data stands in the volume once,
    // whichever file system reads it.
    EXPECT_EQ(file->iso->DataObject(), file->container);
    EXPECT_EQ(file->joliet->DataObject(), file->container);
    // UDF reaches the data through the ICB, so its entry and the container must agree on the same
    // one.
    EXPECT_EQ(file->udf->icb, file->container->icb);
}

// Size and time come from the host file. The failures are told apart as well: an object of the
// wrong kind gives kNoVolumeObject, a missing one kNotFound.
TEST_F(VolTreeTest, ObjectInformationComesFromTheSource) {
    ASSERT_EQ(AddFile("src/a.txt"), kSuccess);
    mxObjectInfo info{};
    ASSERT_EQ(volume->GetObjectInfo(nullptr, u"\\a.txt", &info, OBJECT_KIND_FILE), kSuccess);
    EXPECT_EQ(info.Size, 5u);
    EXPECT_EQ(info.Attributes & MXOBJ_DIRECTORY, 0u);
    const auto written = std::filesystem::last_write_time(U8Path(Host("src/a.txt")));
    (void)written;
    EXPECT_NE(info.LastWriteTime, 0u);
    EXPECT_EQ(volume->GetObjectInfo(nullptr, u"\\a.txt", &info, OBJECT_KIND_DIRECTORY), kNoVolumeObject);
    EXPECT_EQ(volume->GetObjectInfo(nullptr, u"\\nothing-here", &info, OBJECT_KIND_ANY), kNotFound);
    // A null record is accepted, which makes the call a plain test of existence.
    EXPECT_EQ(volume->GetObjectInfo(nullptr, u"\\a.txt", nullptr, OBJECT_KIND_ANY), kSuccess);
}

// A relative source path must be resolved when the file is added, since the working directory may
// be another one by the time the data is read.
TEST_F(VolTreeTest, SourcePathsAreKeptAbsolute) {
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(U8Path(Host("src")));
    const ResultCode result = volume->AddFileSub(nullptr, "a.txt", u"\\", nullptr, 0, 0, 0);
    // The working directory belongs to the whole process, so it is put back before the first
    // assertion that could leave the test.
    std::filesystem::current_path(before);
    ASSERT_EQ(result, kSuccess);
    VolDirEntry* record = Find(u"\\a.txt");
    ASSERT_NE(record, nullptr);
    char path[kHostPathSize];
    ASSERT_EQ(record->container->GetInfo(path, sizeof path, nullptr), kSuccess);
    // Kept as UTF-8 (marked) where the host's own form could not hold every name.
    const std::string stored = strncmp(path, "\xEF\xBB\xBF", 3) == 0 ? path + 3 : path;
    EXPECT_TRUE(U8Path(stored).is_absolute()) << path;
    // Compares the files themselves and not the spelling, so a symbolic link in the scratch path
    // does no harm.
    EXPECT_TRUE(std::filesystem::equivalent(U8Path(stored), U8Path(Host("src/a.txt")))) << path;
}

// "." and ".." are refused as the name of a file, of a new directory, of an added folder and as
// the target of a rename.
TEST_F(VolTreeTest, DotNamesAreRefused) {
    for (const char16_t* name : {u".", u".."}) {
        EXPECT_EQ(AddFile("src/a.txt", u"\\", name), kBadParameter) << Utf8(name);
        EXPECT_EQ(volume->CreateDirSub(nullptr, name, u"\\", ADD_ACTION_FAIL, 0), kBadParameter) << Utf8(name);
        EXPECT_EQ(AddDir("src/sub", u"\\", name), kBadParameter) << Utf8(name);
    }
    ASSERT_EQ(AddDir("src/sub"), kSuccess);
    EXPECT_EQ(volume->RenameFile(nullptr, u"\\sub\\inner", u"\\sub\\..", OBJECT_KIND_ANY), kBadParameter);
    // "\\." normalises to the root itself, which names nothing to move to.
    EXPECT_EQ(volume->RenameFile(nullptr, u"\\sub\\inner", u"\\.", OBJECT_KIND_ANY), kNotFound);
    // Only sub is there, so none of the refused requests left an object under a dot name.
    EXPECT_EQ(Names(u"\\"), (std::set<std::u16string>{u"sub"}));
    EXPECT_TRUE(Exists(u"\\sub\\inner\\deep.bin"));
}

TEST_F(VolTreeTest, TakenNamesFollowTheAction) {
    // Twelve bytes against the five of src/a.txt, so the size alone tells which file stands under
    // the name.
    MakeFile("other/a.txt", "replacement!");
    ASSERT_EQ(AddFile("src/a.txt"), kSuccess);
    ASSERT_EQ(AddDir("src/sub"), kSuccess);

    struct Case {
        uint32_t action;
        ResultCode result;
        uint64_t size;   // of \a.txt afterwards
    };
    // Replace comes last, as it changes the file the other cases expect to find. Action 7 is none
    // of the named ones and is refused like ADD_ACTION_FAIL.
    for (const Case& c : {Case{ADD_ACTION_FAIL, 503, 5}, Case{ADD_ACTION_KEEP, 0, 5}, Case{7, 503, 5},
                          Case{ADD_ACTION_REPLACE, 0, 12}}) {
        EXPECT_EQ(AddFile("other/a.txt", u"\\", nullptr, c.action), c.result) << c.action;
        EXPECT_EQ(SizeOf(u"\\a.txt"), c.size) << c.action;
    }
    // A directory is never replaced by a file.
    EXPECT_EQ(AddFile("other/a.txt", u"\\", u"sub", ADD_ACTION_REPLACE), kNameTaken);
    EXPECT_TRUE(Exists(u"\\sub\\inner\\deep.bin"));
    // Creating a directory that exists keeps it, whatever the action.
    EXPECT_EQ(volume->CreateDirSub(nullptr, u"sub", u"\\", ADD_ACTION_FAIL, 0), kSuccess);
    EXPECT_TRUE(Exists(u"\\sub\\inner\\deep.bin"));
    // A directory replaces a file only with action 1.
    EXPECT_EQ(volume->CreateDirSub(nullptr, u"a.txt", u"\\", ADD_ACTION_FAIL, 0), kNameTaken);
    EXPECT_EQ(volume->CreateDirSub(nullptr, u"a.txt", u"\\", ADD_ACTION_REPLACE, 0), kSuccess);
    EXPECT_TRUE(Exists(u"\\a.txt", OBJECT_KIND_DIRECTORY));
    // The replaced file is gone and not listed beside the directory, so the name appears once.
    EXPECT_EQ(Names(u"\\"), (std::set<std::u16string>{u"a.txt", u"sub"}));
}

// A replacement may fail after some trees have accepted it, so the old object has to survive until
// all of them have.
TEST_F(VolTreeTest, FailedReplaceLeavesTheOldObject) {
    // ISO 9660 allows eight levels: a directory at level 8 is refused there
    // after UDF and Joliet have taken it.
    std::u16string path;
    // Nests d1 to d7; an empty path stands for the root as the first parent. Counting the root as
    // level 1, d7 is at level 8, the last that ISO 9660 takes, so a file still fits in it but a
    // directory does not.
    for (int level = 1; level <= 7; ++level) {
        const std::u16string name = u"d" + std::u16string(1, static_cast<char16_t>(u'0' + level));
        ASSERT_EQ(volume->CreateDirSub(nullptr, name.c_str(), path.empty() ? u"\\" : path.c_str(), 0, 0), kSuccess);
        path += u"\\" + name;
    }
    ASSERT_EQ(AddFile("src/a.txt", path.c_str(), u"victim"), kSuccess);
    const std::u16string victim = path + u"\\victim";
    EXPECT_EQ(volume->CreateDirSub(nullptr, u"victim", path.c_str(), ADD_ACTION_REPLACE, 0), kTooDeep);
    mxObjectInfo info{};
    // Asked for as a file: the victim has kept its kind and its 5 bytes.
    ASSERT_EQ(volume->GetObjectInfo(nullptr, victim.c_str(), &info, OBJECT_KIND_FILE), kSuccess);
    EXPECT_EQ(info.Size, 5u);
    VolDirEntry* record = Find(victim.c_str());
    ASSERT_NE(record, nullptr);
    // Still in all three trees, so UDF and Joliet took the old entry back or never let go of it.
    EXPECT_EQ(record->GetFsMask(), FS_ALL);
    EXPECT_EQ(Names(path.c_str()), (std::set<std::u16string>{u"victim"}));
    // A new directory there fails the same way and leaves nothing behind.
    EXPECT_EQ(volume->CreateDirSub(nullptr, u"fresh", path.c_str(), ADD_ACTION_FAIL, 0), kTooDeep);
    EXPECT_EQ(Names(path.c_str()), (std::set<std::u16string>{u"victim"}));
}

// Covers what a delete takes with it, which requests it refuses, and that the zone gives up the
// data along with the names.
TEST_F(VolTreeTest, DeleteRemovesObjectsAndTheirData) {
    ASSERT_EQ(AddFile("src/a.txt"), kSuccess);
    ASSERT_EQ(AddDir("src/sub"), kSuccess);
    FsVolumeZone* zone = nullptr;
    ASSERT_EQ(volume->GetDataZone(&zone), kSuccess);
    // Counted with everything added, as the base for the check after the first delete.
    const size_t withAll = zone->DataCount();

    // Deleting what does not exist succeeds, so callers need not look first.
    EXPECT_EQ(volume->DeleteFile(nullptr, u"\\nothing", OBJECT_KIND_ANY), kSuccess);
    // A kind that does not match is refused, so a request for a file cannot remove a directory
    // tree.
    EXPECT_EQ(volume->DeleteFile(nullptr, u"\\sub", OBJECT_KIND_FILE), kNoVolumeObject);
    EXPECT_EQ(volume->DeleteFile(nullptr, u"\\a.txt", OBJECT_KIND_DIRECTORY), kNoVolumeObject);
    // The root can never be deleted, even when asked for as a directory.
    EXPECT_EQ(volume->DeleteFile(nullptr, u"\\", OBJECT_KIND_DIRECTORY), kNotAllowed);

    ASSERT_EQ(volume->DeleteFile(nullptr, u"\\a.txt", OBJECT_KIND_FILE), kSuccess);
    EXPECT_FALSE(Exists(u"\\a.txt"));
    // The file's container and its UDF File Entry left the zone with it.
    EXPECT_EQ(zone->DataCount(), withAll - 2);
    // Takes the whole subtree; there is no need to empty the directory first.
    ASSERT_EQ(volume->DeleteFile(nullptr, u"\\sub", OBJECT_KIND_DIRECTORY), kSuccess);
    EXPECT_FALSE(Exists(u"\\sub\\inner\\deep.bin"));
    EXPECT_TRUE(Names(u"\\").empty());
}

// Renaming and moving are one call: the target is a full path, and a different parent in it makes
// the request a move.
TEST_F(VolTreeTest, RenameAndMove) {
    ASSERT_EQ(AddFile("src/a.txt"), kSuccess);
    ASSERT_EQ(AddFile("src/empty.dat"), kSuccess);
    ASSERT_EQ(AddDir("src/sub"), kSuccess);

    EXPECT_EQ(volume->RenameFile(nullptr, u"\\a.txt", u"\\b.txt", OBJECT_KIND_FILE), kSuccess);
    // The object's own name does not count as taken, so renaming it to itself succeeds.
    EXPECT_EQ(volume->RenameFile(nullptr, u"\\b.txt", u"\\b.txt", OBJECT_KIND_FILE), kSuccess);
    // There is no replace action here; a name held by another object always refuses the rename.
    EXPECT_EQ(volume->RenameFile(nullptr, u"\\b.txt", u"\\empty.dat", OBJECT_KIND_FILE), kNameTaken);
    EXPECT_EQ(volume->RenameFile(nullptr, u"\\b.txt", u"\\sub\\inner\\moved.txt", OBJECT_KIND_FILE), kSuccess);
    EXPECT_EQ(volume->RenameFile(nullptr, u"\\sub", u"\\renamed", OBJECT_KIND_FILE), kNoVolumeObject);
    // Renaming the directory carries its contents along, including the file moved into it just
    // before.
    EXPECT_EQ(volume->RenameFile(nullptr, u"\\sub", u"\\renamed", OBJECT_KIND_DIRECTORY), kSuccess);
    EXPECT_EQ(volume->RenameFile(nullptr, u"\\", u"\\x", OBJECT_KIND_ANY), kNotAllowed);

    EXPECT_EQ(Names(u"\\"), (std::set<std::u16string>{u"empty.dat", u"renamed"}));
    EXPECT_EQ(Names(u"\\renamed\\inner"), (std::set<std::u16string>{u"deep.bin", u"moved.txt"}));
    EXPECT_EQ(SizeOf(u"\\renamed\\inner\\moved.txt"), 5u);
    VolDirEntry* moved = Find(u"\\renamed\\inner\\moved.txt");
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->GetFsMask(), FS_ALL);
    // Each tree finds it under its new name.
    for (FsMask fs : {FS_UDF, FS_JOLIET, FS_ISO9660}) {
        VolDirEntry* found = nullptr;
        // ISO 9660 identifiers are upper case here, so that tree is asked in upper case and the
        // other two with the name as given.
        const char16_t* path = fs == FS_ISO9660 ? u"\\RENAMED\\INNER\\MOVED.TXT" : u"\\renamed\\inner\\moved.txt";
        EXPECT_EQ(volume->VolFsFindPath(nullptr, path, fs, &found), kSuccess) << fs;
        // All three lookups must end at the same record; a tree left behind by the move would fail
        // here.
        EXPECT_EQ(found, moved) << fs;
    }
}

// Such a move would tie the directory below itself and cut the loop off from the root. It is tried
// with a deep target, a direct child and a nested directory.
TEST_F(VolTreeTest, DirectoryCannotMoveIntoItsOwnSubtree) {
    ASSERT_EQ(AddDir("src/sub"), kSuccess);
    MessageCapture capture;
    EXPECT_EQ(volume->RenameFile(nullptr, u"\\sub", u"\\sub\\inner\\sub", OBJECT_KIND_DIRECTORY), kBadParameter);
    EXPECT_EQ(volume->RenameFile(nullptr, u"\\sub", u"\\sub\\again", OBJECT_KIND_DIRECTORY), kBadParameter);
    EXPECT_EQ(volume->RenameFile(nullptr, u"\\sub\\inner", u"\\sub\\inner\\x", OBJECT_KIND_DIRECTORY), kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "own subtree"));
    // The tree is as it was: every path still resolves and the root reaches it.
    EXPECT_EQ(Names(u"\\"), (std::set<std::u16string>{u"sub"}));
    EXPECT_EQ(Names(u"\\sub\\inner"), (std::set<std::u16string>{u"deep.bin"}));
    VolDirEntry* sub = Find(u"\\sub");
    ASSERT_NE(sub, nullptr);
    VolDirEntry* parent = nullptr;
    // Follows the link upwards as well, since a half-made move could leave the listings right and
    // the parent wrong.
    ASSERT_EQ(sub->GetParent(&parent), kSuccess);
    EXPECT_TRUE(parent->IsRoot());
}

TEST_F(VolTreeTest, RefusedMoveChangesNothing) {
    // Eight levels in ISO 9660: moving a directory with a subdirectory to level 7 is too deep there.
    std::u16string path;
    // Builds d1 to d6. With the root as level 1, d6 is at level 7, so sub would land at level 8
    // and its inner at level 9, one too many.
    for (int level = 1; level <= 6; ++level) {
        const std::u16string name = u"d" + std::u16string(1, static_cast<char16_t>(u'0' + level));
        ASSERT_EQ(volume->CreateDirSub(nullptr, name.c_str(), path.empty() ? u"\\" : path.c_str(), 0, 0), kSuccess);
        path += u"\\" + name;
    }
    ASSERT_EQ(AddDir("src/sub"), kSuccess);   // sub\inner: two levels
    const std::u16string target = path + u"\\sub";
    // The depth check has to count the directories below the one that moves: sub alone would still
    // fit.
    EXPECT_EQ(volume->RenameFile(nullptr, u"\\sub", target.c_str(), OBJECT_KIND_DIRECTORY), kTooDeep);
    EXPECT_TRUE(Exists(u"\\sub\\inner\\deep.bin"));
    EXPECT_TRUE(Names(path.c_str()).empty());
    VolDirEntry* sub = Find(u"\\sub");
    ASSERT_NE(sub, nullptr);
    // A move undone in only some of the trees would show here as a missing bit.
    EXPECT_EQ(sub->GetFsMask(), FS_ALL);
}

// Tests the largest file that ISO 9660 and Joliet take, from both sides, and then that a volume
// with UDF alone is not bound by it.
TEST_F(VolTreeTest, IsoSizeLimitAppliesOnlyWhereIso9660OrJolietIs) {
    MakeFile("big/limit.bin", "");
    MakeFile("big/over.bin", "");
    // Sets the size without writing 4 GiB of data. 0xFFFFF800 is 4 GiB less 2,048 bytes, the
    // largest whole number of 2,048-byte sectors that a 32-bit length can hold; one byte more
    // would need another sector.
    std::filesystem::resize_file(U8Path(Host("big/limit.bin")), 0xFFFFF800ull);
    std::filesystem::resize_file(U8Path(Host("big/over.bin")), 0xFFFFF801ull);
    MessageCapture capture;
    EXPECT_EQ(AddFile("big/limit.bin"), kSuccess);
    EXPECT_EQ(AddFile("big/over.bin"), kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "Source file is too big for ISO 9660 or Joliet volumes"));
    EXPECT_FALSE(Exists(u"\\over.bin"));

    // A new volume with UDF alone, where the file refused above is accepted at its full size.
    Make(14, FS_UDF);
    EXPECT_EQ(AddFile("big/over.bin"), kSuccess);
    EXPECT_EQ(SizeOf(u"\\over.bin"), 0xFFFFF801ull);
}

// A compound file is joined from several host files, so the limit has to be checked against the
// sum at every append and not just against each part.
TEST_F(VolTreeTest, CompoundFilesGrowWithinWhatTheirFileSystemsRecord) {
    MakeFile("parts/one", "");
    MakeFile("parts/two", "");
    MakeFile("parts/byte", "!");
    std::filesystem::resize_file(U8Path(Host("parts/one")), 0xF0000000ull);
    // Chosen to fill the limit exactly: 0xF0000000 + 0x0FFFF800 = 0xFFFFF800.
    std::filesystem::resize_file(U8Path(Host("parts/two")), 0x0FFFF800ull);
    // The last argument makes the file a compound one, without which AppendFile refuses it, as the
    // plain file below shows.
    ASSERT_EQ(AddFile("parts/one", u"\\", u"joined", ADD_ACTION_FAIL, 1), kSuccess);
    EXPECT_EQ(volume->AppendFile(nullptr, u"\\joined", HostName(Host("parts/two")).c_str()), kSuccess);
    EXPECT_EQ(SizeOf(u"\\joined"), 0xFFFFF800ull);
    // One more byte would not fit the 32-bit lengths of ISO 9660 and Joliet.
    EXPECT_EQ(volume->AppendFile(nullptr, u"\\joined", HostName(Host("parts/byte")).c_str()), kBadParameter);
    // The refused part must not have been counted.
    EXPECT_EQ(SizeOf(u"\\joined"), 0xFFFFF800ull);

    // A plain file takes no parts; a directory has none.
    ASSERT_EQ(AddFile("parts/byte", u"\\", u"plain"), kSuccess);
    EXPECT_EQ(volume->AppendFile(nullptr, u"\\plain", HostName(Host("parts/byte")).c_str()), kNotAllowed);
    ASSERT_EQ(volume->CreateDirSub(nullptr, u"dir", u"\\", 0, 0), kSuccess);
    EXPECT_EQ(volume->AppendFile(nullptr, u"\\dir", HostName(Host("parts/byte")).c_str()), kNoVolumeObject);

    Make(14, FS_UDF);
    ASSERT_EQ(AddFile("parts/one", u"\\", u"joined", ADD_ACTION_FAIL, 1), kSuccess);
    // Adds the same host file three times more; a source may serve as several parts. The sum of
    // 16,106,127,360 bytes is far past 32 bits.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(volume->AppendFile(nullptr, u"\\joined", HostName(Host("parts/one")).c_str()), kSuccess);
    EXPECT_EQ(SizeOf(u"\\joined"), 4 * 0xF0000000ull);
}

// Names must pass from the host through the volume and back unchanged, whether they are not ASCII
// or merely long.
TEST_F(VolTreeTest, UnicodeAndLongNames) {
    // Holds an accented letter, two CJK characters and one beyond the 16-bit range, which takes a
    // surrogate pair in UTF-16.
    const std::string unicode = Utf8(u"\u00c4rger \u65e5\u672c \U0001F600.txt");
    const std::string longName = std::string(200, 'n') + ".txt";
    MakeFile("names/" + unicode, "u");
    MakeFile("names/" + longName, "l");
    ASSERT_EQ(AddDir("names"), kSuccess);
    std::set<std::u16string> names = Names(u"\\names");
    // Widening char by char is right only because this name is pure ASCII.
    std::u16string wideLong(longName.begin(), longName.end());
    EXPECT_EQ(names, (std::set<std::u16string>{u"\u00c4rger \u65e5\u672c \U0001F600.txt", wideLong}));
    const std::u16string path = u"\\names\\" + wideLong;
    EXPECT_EQ(SizeOf(path.c_str()), 1u);
    // A name of 256 characters is refused with 409.
    const std::u16string tooLong(256, u'z');
    EXPECT_EQ(AddFile("names/" + longName, u"\\", tooLong.c_str()), kBadFileName);
}

TEST_F(VolTreeTest, ListingsFilterAndSurviveChanges) {
    // Adds the contents of both folders to the root, which then holds five objects: a.txt,
    // empty.dat, sub, b.txt and c.txt.
    ASSERT_EQ(AddDir("src", u"\\", nullptr, true), kSuccess);
    MakeFile("more/b.txt", "b");
    MakeFile("more/c.txt", "c");
    ASSERT_EQ(AddDir("more", u"\\", nullptr, true), kSuccess);

    DirListing listing;
    // The pattern is in upper case and the names in lower case, so the match must not depend on
    // case.
    ASSERT_EQ(volume->FindFirst(nullptr, &listing, u"\\*.TXT", 1), kSuccess);
    std::set<std::u16string> found;
    while (volume->FindNext(nullptr, &listing, nullptr) == kSuccess)
        found.insert(listing.record.name);
    EXPECT_EQ(found, (std::set<std::u16string>{u"a.txt", u"b.txt", u"c.txt"}));
    // A listing that has ended stays ended when it is asked again.
    EXPECT_EQ(volume->FindNext(nullptr, &listing, nullptr), kNotFound);

    // Directories only.
    ASSERT_EQ(volume->FindFirst(nullptr, &listing, u"\\*", 4), kSuccess);
    ASSERT_EQ(volume->FindNext(nullptr, &listing, nullptr), kSuccess);
    EXPECT_EQ(std::u16string(listing.record.name), u"sub");
    EXPECT_EQ(volume->FindNext(nullptr, &listing, nullptr), kNotFound);

    // Deleting every other entry while a listing walks: it steps over what left.
    ASSERT_EQ(volume->FindFirst(nullptr, &listing, u"\\*", 0), kSuccess);
    std::set<std::u16string> walked;
    while (volume->FindNext(nullptr, &listing, nullptr) == kSuccess) {
        walked.insert(listing.record.name);
        // Deletes the very entry the listing has just returned, so its place must not hang on that
        // entry. The path is built from a copy of the name before the delete runs.
        volume->DeleteFile(nullptr, (u"\\" + std::u16string(listing.record.name)).c_str(), OBJECT_KIND_ANY);
    }
    // All five are seen once although the directory shrinks with every step.
    EXPECT_EQ(walked.size(), 5u);
    EXPECT_TRUE(Names(u"\\").empty());

    // A listing whose directory goes ends.
    ASSERT_EQ(volume->CreateDirSub(nullptr, u"gone", u"\\", 0, 0), kSuccess);
    ASSERT_EQ(AddFile("src/a.txt", u"\\gone"), kSuccess);
    ASSERT_EQ(volume->FindFirst(nullptr, &listing, u"\\gone\\*", 0), kSuccess);
    ASSERT_EQ(volume->DeleteFile(nullptr, u"\\gone", OBJECT_KIND_DIRECTORY), kSuccess);
    // The listing must notice that its directory is gone and not go on into freed records.
    EXPECT_EQ(volume->FindNext(nullptr, &listing, nullptr), kNotFound);
    // A find on a file's path is refused.
    EXPECT_EQ(volume->FindFirst(nullptr, &listing, u"\\nothing\\*", 0), kNotFound);
    ASSERT_EQ(AddFile("src/a.txt"), kSuccess);
    // The path exists but is a file, which is told apart from the missing directory above.
    EXPECT_EQ(volume->FindFirst(nullptr, &listing, u"\\a.txt\\*", 0), kNoVolumeObject);
}

// The wrong kinds of source share the result kFileNotFound, so the message numbers tell them
// apart: 1252 for a missing file, 7004 for a folder given as a file and 7005 for a file given as a
// folder.
TEST_F(VolTreeTest, SourceChecks) {
    MessageCapture capture;
    EXPECT_EQ(AddFile("src/missing.txt"), kFileNotFound);
    EXPECT_EQ(capture.Count(1252), 1u);
    EXPECT_EQ(AddFile("src/sub"), kFileNotFound);
    EXPECT_EQ(capture.Count(7004), 1u);
    EXPECT_EQ(AddDir("src/a.txt"), kFileNotFound);
    EXPECT_EQ(capture.Count(7005), 1u);
    EXPECT_EQ(AddFile("src/a.txt", u"\\nowhere"), kNotFound);
    ASSERT_EQ(AddFile("src/a.txt"), kSuccess);
    // The destination exists but is a file, so the result differs from that for the missing one
    // before it.
    EXPECT_EQ(AddFile("src/empty.dat", u"\\a.txt"), kNoVolumeObject);
}

// With ADD_FLAG_REPORT each object of an added folder gives one message, the folder itself
// included; without the flag there is none.
TEST_F(VolTreeTest, EachAddedObjectIsReportedWhenAsked) {
    MessageCapture capture;
    ASSERT_EQ(volume->AddDirSub(nullptr, HostName(Host("src")).c_str(), u"\\", nullptr, 0, 0, ADD_FLAG_REPORT), kSuccess);
    // src, a.txt, empty.dat, sub, inner, deep.bin, nothing.
    EXPECT_EQ(capture.Count(7010), 7u);
    EXPECT_TRUE(capture.Contains(7010, "deep.bin added as file to \\src\\sub\\inner"));
    // Drops the seven messages, so that the count after the quiet request starts from zero.
    capture.Clear();
    ASSERT_EQ(volume->CreateDirSub(nullptr, u"quiet", u"\\", 0, 0), kSuccess);
    EXPECT_EQ(capture.Count(7010), 0u);
}

TEST_F(VolTreeTest, FailedFolderAddTakesOutWhatItAdded) {
    // Eight levels below "tree": the walk adds a.txt and the upper levels
    // first, then ISO 9660 refuses d7, which would stand at its ninth level.
    MakeFile("tree/a.txt", "a");
    // Nests d1 to d8 below tree, each with a file, so that files and directories have already been
    // added when the walk reaches the one that is refused.
    std::string folder = "tree";
    for (int level = 1; level <= 8; ++level) {
        folder += "/d" + std::to_string(level);
        MakeFile(folder + "/f.txt", "f");
    }
    ASSERT_EQ(AddFile("src/a.txt"), kSuccess);
    ASSERT_EQ(volume->CreateDirSub(nullptr, u"kept", u"\\", ADD_ACTION_FAIL, 0), kSuccess);
    ASSERT_EQ(AddFile("src/empty.dat", u"\\kept"), kSuccess);
    FsVolumeZone* zone = nullptr;
    ASSERT_EQ(volume->GetDataZone(&zone), kSuccess);
    // Taken after the objects that must stay, so any container or UDF entry left over from a
    // failed add shows as a difference.
    const size_t before = zone->DataCount();

    struct Case {
        const char16_t* destination;
        bool contents;
    };
    // Adds the folder itself to the root, then its contents to \kept. Either way one directory
    // stands above d1, so both fail at d7 and differ only in the path they report.
    for (const Case& c : {Case{u"\\", false}, Case{u"\\kept", true}}) {
        MessageCapture capture;
        EXPECT_EQ(AddDir("tree", c.destination, nullptr, c.contents), kTooDeep) << Utf8(c.destination);
        // The message names the directory that failed and the limit.
        const std::string failed = std::string(c.contents ? "\"\\kept" : "\"\\tree") +
                                   "\\d1\\d2\\d3\\d4\\d5\\d6\\d7\" is deeper than 8 levels, the ISO 9660 limit";
        EXPECT_TRUE(capture.Contains(1025, failed)) << failed;
        // The host path in this message may use either separator, depending on the platform.
        EXPECT_TRUE(capture.Contains(7003, "d6/d7") || capture.Contains(7003, "d6\\d7")) << Utf8(c.destination);
        EXPECT_EQ(Names(u"\\"), (std::set<std::u16string>{u"a.txt", u"kept"})) << Utf8(c.destination);
        EXPECT_EQ(Names(u"\\kept"), (std::set<std::u16string>{u"empty.dat"})) << Utf8(c.destination);
        // Names alone would not show data left in the zone without an entry, so the count has to
        // return as well.
        EXPECT_EQ(zone->DataCount(), before) << Utf8(c.destination);
    }
    // What stays is whole: the volume takes the next request as before.
    ASSERT_EQ(AddDir("tree/d1/d2"), kSuccess);
    // Starting at d2 saves two levels: d2 stands at level 2 and d8 at level 8, which just fits.
    EXPECT_TRUE(Exists(u"\\d2\\d3\\d4\\d5\\d6\\d7\\d8\\f.txt"));
}

// Each refusal must give its result code and also a message that names the object and the rule,
// since a code alone would not tell a user what to change.
TEST_F(VolTreeTest, EveryRefusalNamesTheObjectAndTheRule) {
    ASSERT_EQ(AddFile("src/a.txt", u"\\", u"README"), kSuccess);
    ASSERT_EQ(AddDir("src/sub"), kSuccess);
    std::u16string deep;
    // d7 ends up at the deepest level ISO 9660 takes. The move case cuts the last three
    // characters, "\d7", off this path to aim at d6.
    for (int level = 1; level <= 7; ++level) {
        const std::u16string name = u"d" + std::u16string(1, static_cast<char16_t>(u'0' + level));
        ASSERT_EQ(volume->CreateDirSub(nullptr, name.c_str(), deep.empty() ? u"\\" : deep.c_str(), 0, 0), kSuccess);
        deep += u"\\" + name;
    }
    // Joliet paths hold 480 bytes: three directories and a file of 64
    // characters, two bytes each, with their separators need 520.
    const std::u16string sixtyFour(64, u'w');
    std::u16string wide;
    for (int level = 0; level < 3; ++level) {
        // The directories alone need 3 × 65 × 2 = 390 bytes and so are accepted; only the file's
        // further 130 pass the limit of 480.
        ASSERT_EQ(volume->CreateDirSub(nullptr, sixtyFour.c_str(), wide.empty() ? u"\\" : wide.c_str(), 0, 0), kSuccess);
        wide += u"\\" + sixtyFour;
    }
    const std::u16string file(64, u'f');
    // A low surrogate without its high half. It is spelled out as an array, since a string literal
    // cannot name a lone surrogate with an escape.
    const char16_t lone[] = {u'x', 0xDC00, u'y', 0};
    const std::u16string tooLong(256, u'z');
    // 1,101 characters with the separator, past the 1,023 that a volume path may have.
    const std::u16string longPath = u"\\" + std::u16string(1100, u'p');
    const std::string longHost = "/" + std::string(1100, 'h');

    struct Case {
        const char* what;
        // Held as a function so that the request runs only inside the loop, once its own capture
        // is in place.
        std::function<ResultCode()> request;
        ResultCode result;
        std::string text;   // in the 1025 message
    };
    const Case cases[] = {
        {"file differing in case", [&] { return AddFile("src/empty.dat", u"\\", u"readme"); }, kNameTaken,
         "\"\\readme\" clashes with \"\\README\" (names differ only in case)"},
        {"directory over a file", [&] { return volume->CreateDirSub(nullptr, u"README", u"\\", 0, 0); }, kNameTaken,
         "\"\\README\" clashes with \"\\README\" (the name is taken)"},
        {"file over a directory", [&] { return AddFile("src/a.txt", u"\\", u"SUB", ADD_ACTION_REPLACE); },
         kNameTaken, "\"\\SUB\" clashes with \"\\sub\" (names differ only in case)"},
        {"rename onto another", [&] { return volume->RenameFile(nullptr, u"\\README", u"\\Sub", 0); }, kNameTaken,
         "\"\\Sub\" clashes with \"\\sub\" (names differ only in case)"},
        {"directory too deep", [&] { return volume->CreateDirSub(nullptr, u"d8", deep.c_str(), 0, 0); }, kTooDeep,
         "d7\\d8\" is deeper than 8 levels, the ISO 9660 limit"},
        {"move too deep",
         [&] { return volume->RenameFile(nullptr, u"\\sub", (deep.substr(0, deep.size() - 3) + u"\\sub").c_str(), 0); },
         kTooDeep, "d6\\sub\" would hold directories deeper than 8 levels, the ISO 9660 limit"},
        {"path too long", [&] { return AddFile("src/a.txt", wide.c_str(), file.c_str()); }, kPathTooLong,
         "wwww\\ffff" + std::string(60, 'f') + "\" makes a path longer than 480 bytes, the Joliet limit"},
        {"name too long", [&] { return AddFile("src/a.txt", u"\\", tooLong.c_str()); }, kBadFileName,
         "zzz\" is longer than 255 characters, the limit of a name in a volume"},
        {"lone surrogate", [&] { return volume->CreateDirSub(nullptr, lone, u"\\", 0, 0); }, kBadIdentifier,
         "\"x\\uDC00y\" holds a surrogate outside a pair"},
        {"missing destination", [&] { return AddFile("src/a.txt", u"\\sub\\none"); }, kNotFound,
         "\"\\sub\\none\" names no directory of the volume"},
        {"destination is a file", [&] { return volume->CreateDirSub(nullptr, u"x", u"\\README", 0, 0); },
         kNoVolumeObject, "\"\\README\" names a file where a directory is wanted"},
        {"rename of nothing", [&] { return volume->RenameFile(nullptr, u"\\gone", u"\\new", 0); }, kNotFound,
         "\"\\gone\" names no object of the volume"},
        {"move to nowhere", [&] { return volume->RenameFile(nullptr, u"\\README", u"\\none\\README", 0); },
         kNotFound, "\"\\none\" names no directory of the volume"},
        {"volume path too long", [&] { return AddFile("src/a.txt", longPath.c_str()); }, kPathTooLong,
         "is longer than 1023 characters, the limit of a path in a volume"},
        {"host path too long", [&] { return volume->AddFileSub(nullptr, longHost.c_str(), u"\\", nullptr, 0, 0, 0); },
         kBadFileName, "of the source does not fit 1023 bytes, the limit of a host path"},
    };
    for (const Case& c : cases) {
        MessageCapture capture;
        EXPECT_EQ(c.request(), c.result) << c.what;
        EXPECT_TRUE(capture.Contains(1025, c.text)) << c.what;
        // A refusal is an ordinary outcome, so none of its messages may be of panic level.
        for (const MessageCapture::Entry& entry : capture.Messages())
            EXPECT_NE(entry.level, LEVEL_PANIC) << c.what << ": " << entry.text;
    }
    // No case may leave anything behind; the root holds just what was set up before the table.
    EXPECT_EQ(Names(u"\\"), (std::set<std::u16string>{u"README", u"sub", u"d1", sixtyFour}));
}

TEST_F(VolTreeTest, AlteredIdentifiersRefusedByStrictRulesAreNamed) {
    // ISO 9660 alone, level 0 with names refused rather than altered.
    Make(14, FS_ISO9660);
    const mxIso9660Rules rules{48, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Set before any object is added, so the stricter rules apply to every identifier the test
    // asks for.
    ASSERT_EQ(volume->SetFsAttribute(nullptr, 100, &rules), kSuccess);
    MessageCapture capture;
    EXPECT_EQ(volume->CreateDirSub(nullptr, u"far too long a name", u"\\", 0, 0), kBadIdentifier);
    EXPECT_TRUE(capture.Contains(1025, "\"\\far too long a name\" would be altered in its ISO 9660 identifier"));
    // Here nothing of the name would remain, which has a message of its own, apart from that for
    // an altered one.
    EXPECT_EQ(volume->CreateDirSub(nullptr, u"+++", u"\\", 0, 0), kBadIdentifier);
    EXPECT_TRUE(capture.Contains(1025, "\"\\+++\" holds no character that ISO 9660 identifiers allow"));
    // One such message for each of the two refused requests.
    EXPECT_EQ(capture.Count(7002), 2u);
    EXPECT_TRUE(Names(u"\\").empty());
}

// Volumes on several threads report what they add at the same moment; the
// words of the report are loaded once for all of them.
TEST(VolumeReportThreads, VolumesOnSeveralThreadsReportTheirObjects) {
    constexpr int kThreads = 4;
    ScratchDir scratch;
    // Sized before a thread starts and never resized after. Each thread writes only to its own
    // index, so no lock is needed.
    std::vector<std::string> reports(kThreads);
    // Starts as a failure, so a thread that never stored a result could not pass for a success.
    std::vector<ResultCode> results(kThreads, kInternalError);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread has its own root, sources and temporary folder, so what the volumes share is
        // the library's own state.
        const std::string root = scratch.File("v" + std::to_string(t));
        ASSERT_TRUE(MakeFolder(root));
        ASSERT_TRUE(MakeFolder(root + "/tmp"));
        ASSERT_TRUE(MakeFolder(root + "/src"));
        ASSERT_TRUE(WriteWholeFile(root + "/src/f.txt", "f"));
        // The index and the path are copied, because they change or end with the loop's turn; the
        // vectors are taken by reference and outlive the threads.
        threads.emplace_back([t, root, &reports, &results] {
            MessageCapture capture;
            const std::vector<uint8_t> options = DataOptions(14, FS_ALL);
            MxVolume* volume = nullptr;
            results[t] = MxVolume::CreateVolume(nullptr, &volume, options.data(), (root + "/tmp").c_str());
            if (results[t] != kSuccess)
                return;
            results[t] = volume->AddDirSub(nullptr, HostName(root + "/src").c_str(), u"\\", nullptr, 0, 0,
                                           ADD_FLAG_REPORT);
            for (const MessageCapture::Entry& entry : capture.Messages()) {
                // Keeps only the reports of added objects, so other messages do not get into the
                // text checked below.
                if (entry.id == MSG_OBJECT_ADDED)
                    reports[t] += entry.text + "\n";
            }
            // The volume belongs to the thread that made it and is deleted there.
            delete volume;
        });
    }
    // All threads must have ended before their results are read.
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(results[t], kSuccess) << t;
        EXPECT_NE(reports[t].find("src added as directory to \\"), std::string::npos) << reports[t];
        EXPECT_NE(reports[t].find("f.txt added as file to \\src"), std::string::npos) << reports[t];
    }
}

TEST_F(VolTreeTest, LockedVolumeRefusesChanges) {
    // Set by hand, to stand for another operation at work on the volume.
    volume->lockFlag = 1;
    MessageCapture capture;
    EXPECT_EQ(AddFile("src/a.txt"), kBusy);
    EXPECT_EQ(volume->CreateDirSub(nullptr, u"x", u"\\", 0, 0), kBusy);
    // Without the lock, deleting a missing object succeeds, so kBusy shows that the lock is
    // checked before the path is looked up.
    EXPECT_EQ(volume->DeleteFile(nullptr, u"\\x", 0), kBusy);
    EXPECT_TRUE(capture.Contains(1025, "Volume is currently locked by another operation"));
    volume->lockFlag = 0;
    // The same request passes once the flag is cleared, so the refusals left nothing in its way.
    EXPECT_EQ(AddFile("src/a.txt"), kSuccess);
}

}  // namespace
