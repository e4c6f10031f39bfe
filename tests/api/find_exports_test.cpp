// The find and volume-information exports: listings in both forms, the record
// and handle checks, find handles ending with their volume, and the volume's
// identification in the current and the older record forms.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api/vol_api.h"
#include "base/charset.h"
#include "base/handles.h"
#include "base/result.h"
#include "qnapi32.h"
#include "support/message_capture.h"
#include "support/scratch.h"

namespace {

// These three bytes are the UTF-8 byte order mark. Put in front of a source path, they mark the
// text behind them as UTF-8 rather than code page text.
const char kMark[] = "\xEF\xBB\xBF";

// The memset leaves null or 0 in the fields not set here. Set size 3, sequence 2 and the two ids
// are read back by the volume information test, so a change here needs the same change there.
mxVolOptions DataOptions(uint32_t fileSystems) {
    mxVolOptions o;
    memset(&o, 0, sizeof o);
    o.StructLength = MXVOLOPTIONS_SIZE;
    o.Format = MXVOL_DATA;
    o.Group.Data.FileSystems = fileSystems;
    o.Group.Data.VolumeSetSize = 3;
    o.Group.Data.VolumeSetSequence = 2;
    strcpy(o.Group.Data.VolumeSetId, "THE SET");
    strcpy(o.Group.Data.VolumeId, "FINDING");
    return o;
}

// Each char is widened on its own, which is right for ASCII text but would not decode UTF-8. The
// iterators leave out the string's terminator, so a 0 is pushed for the exports. The vector has to
// stay alive as long as its data() is in use.
std::vector<MXWCHAR> W(const std::string& ascii) {
    std::vector<MXWCHAR> out(ascii.begin(), ascii.end());
    out.push_back(0);
    return out;
}

// A character from 0x80 up turns into '?', so an unexpected letter shows up as a mismatch instead
// of being cut to its low byte and passing for an ASCII one.
std::string Narrow(const MXWCHAR* text) {
    std::string out;
    for (; *text != 0; ++text)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

struct Entry {
    uint64_t size;
    bool directory;
    // Comparing two Listing maps needs equality of their values, so the EXPECT_EQ on whole
    // listings rests on this operator.
    bool operator==(const Entry& o) const { return size == o.size && directory == o.directory; }
};

// Lets a failed comparison print an entry readably, such as "file 5000" or "dir 0".
std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << (e.directory ? "dir " : "file ") << e.size;
}

using Listing = std::map<std::string, Entry>;

// Each test gets a fresh volume with both a flat and a nested part, filled from three scratch
// files. The listing helpers walk a directory through one character form and return the same map
// type, so ANSI and wide results can be compared with one expected value. A test that makes
// further volumes has to destroy them itself.
class FindExports : public ::testing::Test {
protected:
    void SetUp() override {
        // Counted before the first volume exists, so the later checks compare against a difference
        // and not against zero.
        dirsBefore_ = LiveHandleCount(HANDLE_DIR);
        // The sizes matter to the expected listings: "alpha\n" is 6 bytes. The 70000 bytes of
        // c.bin do not fit 16 bits, so a size cut to that width would show as 4464.
        ASSERT_TRUE(WriteWholeFile(scratch_.File("a.txt"), "alpha\n"));
        ASSERT_TRUE(WriteWholeFile(scratch_.File("B.TXT"), std::string(5000, 'b')));
        ASSERT_TRUE(WriteWholeFile(scratch_.File("c.bin"), std::string(70000, 'c')));
        volume_ = Create(MXFS_ALL);
        // A fatal failure here leaves SetUp before Fill could use a null volume. GoogleTest then
        // skips the test body but still runs TearDown, which is why that one checks for null.
        ASSERT_NE(volume_, nullptr);
        Fill(volume_);
    }
    void TearDown() override {
        uint32_t status = 0;
        // A test that destroys volume_ itself has to set it to null, or it would be destroyed a
        // second time here.
        if (volume_ != nullptr) {
            EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume_));
        }
        // Compared after the destroy, which ends find handles a failed test may have left open on
        // volume_. A difference therefore means that a handle outlived its volume.
        EXPECT_EQ(LiveHandleCount(HANDLE_DIR), dirsBefore_);
    }

    // The status starts at 99, here and in other calls, so that an export that succeeds without
    // storing a status fails the check. The caller owns the handle returned.
    MXVOLHANDLE Create(uint32_t fileSystems) {
        mxVolOptions o = DataOptions(fileSystems);
        uint32_t status = 99;
        MXVOLHANDLE handle = MxVolCreate(nullptr, &status, &o);
        EXPECT_EQ(status, kSuccess);
        return handle;
    }

    // A null destination puts the file in the root. Name stays null from the memset, and the entry
    // takes the file name of its source, as the listings show. The source text has to live through
    // the call, since the record holds just a pointer to it.
    void AddFile(MXVOLHANDLE volume, const std::string& source, const char* destination) {
        mxAddObject o;
        memset(&o, 0, sizeof o);
        o.StructLength = sizeof o;
        o.Source = source.c_str();
        o.Destination = destination;
        uint32_t status = 99;
        EXPECT_TRUE(MxVolAddFileSub(nullptr, &status, volume, &o)) << source << " " << status;
    }

    // The counterpart of AddFile for directories: Name carries the new directory and Source stays
    // null. Without a destination the directory is made in the root.
    void CreateDir(MXVOLHANDLE volume, const char* name, const char* destination = nullptr) {
        mxAddObject o;
        memset(&o, 0, sizeof o);
        o.StructLength = sizeof o;
        o.Name = name;
        o.Destination = destination;
        uint32_t status = 99;
        EXPECT_TRUE(MxVolCreateDirSub(nullptr, &status, volume, &o)) << name << " " << status;
    }

    // Root: a.txt, B.TXT, c.bin, sub\ (with a.txt), empty\.
    void Fill(MXVOLHANDLE volume) {
        AddFile(volume, scratch_.File("a.txt"), nullptr);
        AddFile(volume, scratch_.File("B.TXT"), nullptr);
        AddFile(volume, scratch_.File("c.bin"), nullptr);
        CreateDir(volume, "sub");
        CreateDir(volume, "empty");
        // The same source file is in the root and in sub, so a listing of one directory that
        // strayed into the other could not be told by name alone; the tests compare the whole set
        // of entries.
        AddFile(volume, scratch_.File("a.txt"), "sub");
    }

    // Every entry of a directory through the ANSI exports.
    Listing ListAnsi(MXVOLHANDLE volume, const char* path, uint32_t detail, uint32_t* status) {
        // The map is ordered by name, so the order in which the volume gives its entries plays no
        // part in the comparisons.
        Listing out;
        mxFindData data;
        // Filled with a pattern so that a size the export does not write reads as a huge number.
        // The names-only cases expect 0 and thereby prove that the export stores it.
        memset(&data, 0xAA, sizeof data);
        MXDIRHANDLE find = MxVolFindFirst(nullptr, status, volume, path, detail, &data, nullptr);
        // A failed first call returns an empty listing, with the reason in status and no handle to
        // close.
        if (find == nullptr)
            return out;
        // The first call has already delivered an entry, so the body runs before the first step to
        // the next one.
        do {
            // The high half is widened before the shift, since shifting a 32-bit value by 32 bits
            // is undefined. High 1 and low 5 give 4294967301.
            const uint64_t size = (uint64_t{data.SizeHigh} << 32) | data.SizeLow;
            out[data.Name] = {size, (data.Attributes & MXOBJ_DIRECTORY) != 0};
        } while (MxVolFindNext(nullptr, status, find, &data, nullptr));
        // The loop stops at any failure, and this check tells the regular end from an error.
        // Reaching the end does not close the handle, so the close below must still succeed.
        EXPECT_EQ(*status, kNotFound);
        uint32_t closed = 99;
        EXPECT_TRUE(MxVolFindClose(nullptr, &closed, find));
        return out;
    }

    // Walks like ListAnsi, but with a wide record and path. The path must be ASCII and not null,
    // because it passes through a std::string and W.
    Listing ListWide(MXVOLHANDLE volume, const char* path, uint32_t detail, uint32_t* status) {
        Listing out;
        mxFindDataW data;
        auto wide = W(path);
        MXDIRHANDLE find = MxVolFindFirstW(nullptr, status, volume, wide.data(), detail, &data, nullptr);
        if (find == nullptr)
            return out;
        do {
            const uint64_t size = (uint64_t{data.SizeHigh} << 32) | data.SizeLow;
            out[Narrow(data.Name)] = {size, (data.Attributes & MXOBJ_DIRECTORY) != 0};
        } while (MxVolFindNextW(nullptr, status, find, &data, nullptr));
        EXPECT_EQ(*status, kNotFound);
        uint32_t closed = 99;
        EXPECT_TRUE(MxVolFindClose(nullptr, &closed, find));
        return out;
    }

    ScratchDir scratch_;
    MXVOLHANDLE volume_ = nullptr;
    size_t dirsBefore_ = 0;
};

TEST_F(FindExports, ListingsInBothFormsShowTheVolumesEntries) {
    // The root listing does not descend: the a.txt inside sub adds nothing here. Directories are
    // listed with size 0 in the full forms too.
    const Listing all = {{"a.txt", {6, false}}, {"B.TXT", {5000, false}}, {"c.bin", {70000, false}},
                         {"sub", {0, true}},    {"empty", {0, true}}};
    struct Case {
        const char* path;
        uint32_t detail;
        Listing expected;
    };
    // The first two rows show that a leading backslash changes nothing, and that "*" also matches
    // names without a dot, such as sub. Detail selects files, directories or both, each with or
    // without sizes.
    const std::vector<Case> cases = {
        {"*", MXDIR_ALL, all},
        {"\\*", MXDIR_ALL, all},
        {"*", MXDIR_FILES, {{"a.txt", {6, false}}, {"B.TXT", {5000, false}}, {"c.bin", {70000, false}}}},
        {"*", MXDIR_DIRS, {{"sub", {0, true}}, {"empty", {0, true}}}},
        // Names only: sizes stay 0, the directory attribute is kept.
        {"*", MXDIR_ALL_NAMES,
         {{"a.txt", {0, false}}, {"B.TXT", {0, false}}, {"c.bin", {0, false}}, {"sub", {0, true}}, {"empty", {0, true}}}},
        {"*", MXDIR_FILE_NAMES, {{"a.txt", {0, false}}, {"B.TXT", {0, false}}, {"c.bin", {0, false}}}},
        {"*", MXDIR_DIR_NAMES, {{"sub", {0, true}}, {"empty", {0, true}}}},
        {"sub\\*", MXDIR_ALL, {{"a.txt", {6, false}}}},
        {"\\sub\\*", MXDIR_FILES, {{"a.txt", {6, false}}}},
        // UDF names of this volume compare without case.
        {"*.bin", MXDIR_ALL, {{"c.bin", {70000, false}}}},
        {"?.txt", MXDIR_ALL, {{"a.txt", {6, false}}, {"B.TXT", {5000, false}}}},
        {"a*", MXDIR_ALL, {{"a.txt", {6, false}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << " detail " << c.detail);
        uint32_t status = 99;
        EXPECT_EQ(ListAnsi(volume_, c.path, c.detail, &status), c.expected);
        // Reset so that the wide listing cannot pass on the status left by the ANSI one.
        status = 99;
        EXPECT_EQ(ListWide(volume_, c.path, c.detail, &status), c.expected);
    }
}

TEST_F(FindExports, AnIsoOnlyVolumeMatchesPatternsWithoutCase) {
    MXVOLHANDLE iso = Create(MXFS_ISO9660);
    ASSERT_NE(iso, nullptr);
    Fill(iso);
    uint32_t status = 99;
    // The names of this volume are not compared literally. Two matches are expected, a.txt and
    // B.TXT of the root, and the loop looks at their endings alone.
    const Listing txt = ListAnsi(iso, "*.txt", MXDIR_ALL, &status);
    EXPECT_EQ(txt.size(), 2u);
    // Both sides are upper-cased: the pattern matches .txt and .TXT alike.
    for (const auto& [name, entry] : txt) {
        SCOPED_TRACE(name);
        // Guards the subtraction below: for a name of 3 characters, size() - 4 would wrap to a
        // huge position and substr would throw.
        ASSERT_GE(name.size(), 4u);
        std::string end = name.substr(name.size() - 4);
        // toupper is defined for unsigned char values and EOF, hence the cast to unsigned char
        // before the call.
        for (char& ch : end)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(end, ".TXT");
        EXPECT_FALSE(entry.directory);
    }
    status = 99;
    // Changes both the case of the pattern and the character form, and must still give the
    // identical listing.
    EXPECT_EQ(ListWide(iso, "*.TXT", MXDIR_ALL, &status), txt);
    EXPECT_TRUE(MxVolDestroy(nullptr, &status, iso));
}

TEST_F(FindExports, FailedFirstCallsLeaveNoHandle) {
    // An empty message means that no text is looked for, not that none may be reported.
    struct Case {
        const char* what;
        const char* path;
        uint32_t detail;
        ResultCode result;
        const char* message;
    };
    // A missing directory and one without matches both give kNotFound, while a file used as a
    // directory gives kNoVolumeObject. A null path is answered with kBadHandle, not with
    // kBadParameter.
    const std::vector<Case> cases = {
        {"empty directory", "empty\\*", MXDIR_ALL, kNotFound, ""},
        {"no match", "*.none", MXDIR_ALL, kNotFound, ""},
        {"detail 6", "*", 6, kBadParameter, "Value of parameter or field \"mxDirDetail\" is bad"},
        {"null path", nullptr, MXDIR_ALL, kBadHandle, ""},
        {"no such directory", "none\\*", MXDIR_ALL, kNotFound, ""},
        {"a file for a directory", "a.txt\\*", MXDIR_ALL, kNoVolumeObject, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MessageCapture capture;
        uint32_t status = 99;
        mxFindData data;
        EXPECT_EQ(MxVolFindFirst(nullptr, &status, volume_, c.path, c.detail, &data, nullptr), nullptr);
        EXPECT_EQ(status, c.result);
        status = 99;
        mxFindDataW wideData;
        // A std::string cannot be built from null, so W gets an empty text for that case and the
        // call below passes null instead of the converted path.
        auto wide = W(c.path != nullptr ? c.path : "");
        EXPECT_EQ(MxVolFindFirstW(nullptr, &status, volume_, c.path != nullptr ? wide.data() : nullptr, c.detail,
                                  &wideData, nullptr),
                  nullptr);
        EXPECT_EQ(status, c.result);
        if (c.message[0] != 0) {
            EXPECT_TRUE(capture.Contains(1025, c.message));
        }
        // Checked after both forms have failed, so a handle left behind by either of them is
        // noticed.
        EXPECT_EQ(LiveHandleCount(HANDLE_DIR), dirsBefore_);
    }
}

TEST_F(FindExports, HandleAndBufferChecks) {
    uint32_t status = 99;
    char source[1024];
    // The record is null from the first call on, while the source buffer is given: each of the two
    // is optional by itself.
    MXDIRHANDLE find = MxVolFindFirst(nullptr, &status, volume_, "*", MXDIR_ALL, nullptr, source);
    ASSERT_NE(find, nullptr);
    // A handle whose tag was overwritten is no find handle.
    char* tag = reinterpret_cast<char*>(find);
    // The tag begins at the first byte of the handle. That byte has to be put back after the two
    // refused calls, or the valid calls further down would be refused as well.
    const char saved = tag[0];
    tag[0] = 'X';
    mxFindData data;
    EXPECT_FALSE(MxVolFindNext(nullptr, &status, find, &data, nullptr));
    EXPECT_EQ(status, kBadHandle);
    // The refused close must not free the handle either, since the same handle is stepped and
    // closed again below.
    EXPECT_FALSE(MxVolFindClose(nullptr, &status, find));
    EXPECT_EQ(status, kBadHandle);
    tag[0] = saved;
    // A volume handle is no find handle either, nor is null.
    EXPECT_FALSE(MxVolFindNext(nullptr, &status, reinterpret_cast<MXDIRHANDLE>(volume_), &data, nullptr));
    EXPECT_EQ(status, kBadHandle);
    EXPECT_FALSE(MxVolFindNext(nullptr, &status, nullptr, &data, nullptr));
    EXPECT_EQ(status, kBadHandle);
    // The handle still works, without record and buffer too.
    EXPECT_TRUE(MxVolFindNext(nullptr, &status, find, nullptr, nullptr));
    // The root has five matching entries and two have been taken, so this closes a listing before
    // its end.
    EXPECT_TRUE(MxVolFindClose(nullptr, &status, find));
    // A closed handle gives 2.
    EXPECT_FALSE(MxVolFindNext(nullptr, &status, find, &data, nullptr));
    EXPECT_EQ(status, kBadHandle);
    EXPECT_FALSE(MxVolFindClose(nullptr, &status, find));
    EXPECT_EQ(status, kBadHandle);
}

// Destroying the volume ends its find handles: they give 2, also when a new
// volume handle takes the old one's place, and nothing of them is left.
TEST_F(FindExports, FindHandlesEndWithTheirVolume) {
    uint32_t status = 99;
    mxFindData data;
    // Two handles on different directories, so that ending just one of them, or just those on the
    // root, would not be enough.
    MXDIRHANDLE first = MxVolFindFirst(nullptr, &status, volume_, "*", MXDIR_ALL, &data, nullptr);
    MXDIRHANDLE second = MxVolFindFirst(nullptr, &status, volume_, "sub\\*", MXDIR_ALL, &data, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Proves that open find handles are counted. Without it the check after the destroy could pass
    // for a counter that never moves.
    EXPECT_EQ(LiveHandleCount(HANDLE_DIR), dirsBefore_ + 2);
    ASSERT_TRUE(MxVolDestroy(nullptr, &status, volume_));
    // Keeps TearDown from destroying the volume again.
    volume_ = nullptr;
    EXPECT_EQ(LiveHandleCount(HANDLE_DIR), dirsBefore_);
    // New volumes, maybe at the old address, with other trees.
    std::vector<MXVOLHANDLE> others;
    // Several volumes raise the chance that one gets the old address. A stale find handle that was
    // tied to its volume by address alone could then seem valid again.
    for (int i = 0; i < 4; ++i) {
        others.push_back(Create(MXFS_ALL));
        CreateDir(others.back(), "other");
    }
    mxFindDataW wideData;
    EXPECT_FALSE(MxVolFindNext(nullptr, &status, first, &data, nullptr));
    EXPECT_EQ(status, kBadHandle);
    EXPECT_FALSE(MxVolFindNextW(nullptr, &status, second, &wideData, nullptr));
    EXPECT_EQ(status, kBadHandle);
    EXPECT_FALSE(MxVolFindClose(nullptr, &status, first));
    EXPECT_EQ(status, kBadHandle);
    for (MXVOLHANDLE other : others) {
        EXPECT_TRUE(MxVolDestroy(nullptr, &status, other));
    }
}

// A listing follows changes of its directory: an entry deleted before it is
// reached is stepped over, a directory moved away ends the listing.
TEST_F(FindExports, ListingsFollowChangesOfTheirDirectory) {
    uint32_t status = 99;
    mxFindData data;
    // The order of a listing is not assumed anywhere: a first full walk records it, and the second
    // walk is measured against that record.
    std::vector<std::string> order;
    MXDIRHANDLE find = MxVolFindFirst(nullptr, &status, volume_, "*", MXDIR_ALL, &data, nullptr);
    ASSERT_NE(find, nullptr);
    do
        order.push_back(data.Name);
    while (MxVolFindNext(nullptr, &status, find, &data, nullptr));
    EXPECT_TRUE(MxVolFindClose(nullptr, &status, find));
    // Fatal on a mismatch, because order[1] and order[2] are read below.
    ASSERT_EQ(order.size(), 5u);

    find = MxVolFindFirst(nullptr, &status, volume_, "*", MXDIR_ALL, &data, nullptr);
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(std::string(data.Name), order[0]);
    // Files and directories have separate delete exports, and which kind comes second depends on
    // the order found. If it is sub, the directory is deleted along with the a.txt in it.
    const bool isDir = order[1] == "sub" || order[1] == "empty";
    if (isDir) {
        EXPECT_TRUE(MxVolDeleteDir(nullptr, &status, volume_, order[1].c_str())) << status;
    } else {
        EXPECT_TRUE(MxVolDeleteFile(nullptr, &status, volume_, order[1].c_str())) << status;
    }
    // The handle stands on order[0] and order[1] is gone, so the next entry has to be order[2].
    ASSERT_TRUE(MxVolFindNext(nullptr, &status, find, &data, nullptr));
    EXPECT_EQ(std::string(data.Name), order[2]);
    EXPECT_TRUE(MxVolFindClose(nullptr, &status, find));

    // The directory walked is renamed away: the listing ends, the handle stays to be closed.
    CreateDir(volume_, "moving");
    AddFile(volume_, scratch_.File("a.txt"), "moving");
    AddFile(volume_, scratch_.File("c.bin"), "moving");
    find = MxVolFindFirst(nullptr, &status, volume_, "moving\\*", MXDIR_ALL, &data, nullptr);
    ASSERT_NE(find, nullptr);
    // One of the two files is still to come at this point, so the end reported below is caused by
    // the rename and not by a listing that had run out.
    EXPECT_TRUE(MxVolRenameDir(nullptr, &status, volume_, "moving", "moved")) << status;
    // A new directory in its place is not the one the listing walked.
    CreateDir(volume_, "moving");
    AddFile(volume_, scratch_.File("a.txt"), "moving");
    // A listing that looked up its directory by path again would find this new one and could go on
    // with its files.
    AddFile(volume_, scratch_.File("B.TXT"), "moving");
    EXPECT_FALSE(MxVolFindNext(nullptr, &status, find, &data, nullptr)) << data.Name;
    EXPECT_EQ(status, kNotFound);
    EXPECT_TRUE(MxVolFindClose(nullptr, &status, find));
}

// The name holds one letter outside ASCII, whose bytes differ between the code page, UTF-8 and
// UTF-16. This shows in which form each export takes and returns a path.
TEST_F(FindExports, SourcePathsInTheCallersForm) {
    // The file is made by its ANSI name, and added by its UTF-8 one.
    char ansiName[16];
    // The bytes of the ANSI name depend on the code page in use, so they are computed here and
    // compared later, not written out.
    ASSERT_EQ(mx_wctmb(u"caf\u00e9.txt", ansiName, sizeof ansiName), kSuccess);
    ASSERT_TRUE(WriteWholeFile(scratch_.File(ansiName), "coffee"));
    // Added through a UTF-8-marked path.
    CreateDir(volume_, "marked");
    // C3 A9 is the UTF-8 form of U+00E9. The mark has to stand at the very start, in front of the
    // folder.
    AddFile(volume_, std::string(kMark) + scratch_.File("caf\xC3\xA9.txt"), "marked");
    uint32_t status = 99;
    char ansi[1024];
    // With the buffer full of 'x', a terminator found later must have been written by the export.
    memset(ansi, 'x', sizeof ansi);
    mxFindData data;
    MXDIRHANDLE find = MxVolFindFirst(nullptr, &status, volume_, "marked\\*", MXDIR_ALL_NAMES, &data, ansi);
    ASSERT_NE(find, nullptr);
    // The ANSI caller gets ANSI text: no mark, the letter in the code page.
    EXPECT_EQ(std::string(data.Name), ansiName);
    const std::string expectedAnsi = scratch_.File(ansiName);
    EXPECT_EQ(std::string(ansi), expectedAnsi);
    // The end of the listing empties the buffer.
    EXPECT_FALSE(MxVolFindNext(nullptr, &status, find, &data, ansi));
    // The directory holds a single file, so the very first step reaches the end.
    EXPECT_EQ(status, kNotFound);
    EXPECT_EQ(ansi[0], 0);
    EXPECT_TRUE(MxVolFindClose(nullptr, &status, find));

    MXWCHAR wide[1024];
    mxFindDataW wideData;
    auto path = W("marked\\*");
    find = MxVolFindFirstW(nullptr, &status, volume_, path.data(), MXDIR_ALL_NAMES, &wideData, wide);
    ASSERT_NE(find, nullptr);
    // Index 3 is the letter after "caf", which must arrive as one UTF-16 unit.
    EXPECT_EQ(wideData.Name[3], 0xE9);
    std::u16string widePath;
    for (const MXWCHAR* p = wide; *p != 0; ++p)
        widePath += static_cast<char16_t>(*p);
    const std::string folder = scratch_.path();
    // The folder is widened byte by byte, which matches the export's text as long as the scratch
    // path is ASCII.
    EXPECT_EQ(widePath.substr(0, folder.size()), std::u16string(folder.begin(), folder.end()));
    // The last 8 characters are the whole file name: four letters, the dot and three more.
    EXPECT_EQ(widePath.substr(widePath.size() - 8), u"caf\u00e9.txt");
    EXPECT_TRUE(MxVolFindClose(nullptr, &status, find));

    // A directory has no source.
    memset(ansi, 'x', sizeof ansi);
    // With directories alone selected, the first entry is sub or empty, and either has to clear
    // the buffer filled with 'x' above.
    find = MxVolFindFirst(nullptr, &status, volume_, "*", MXDIR_DIRS, &data, ansi);
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(ansi[0], 0);
    EXPECT_TRUE(MxVolFindClose(nullptr, &status, find));
}

TEST_F(FindExports, VolumeInformationInEveryRecordForm) {
    struct Case {
        uint32_t length;
        bool wide;
        bool hasMask;
    };
    // The length in the record selects its form. The older forms, narrow and wide, have no file
    // system mask, so hasMask is false for them.
    for (const Case& c : {Case{MXVOLUMEINFO_SIZE, false, true}, Case{MXVOLUMEINFO_OLD_SIZE, false, false},
                          Case{MXVOLUMEINFOW_SIZE, true, true}, Case{MXVOLUMEINFOW_OLD_SIZE, true, false}}) {
        SCOPED_TRACE(testing::Message() << c.length);
        uint32_t status = 99;
        if (c.wide) {
            mxVolumeInfoW info;
            // The pattern shows what the call leaves alone: with an old length the mask still
            // reads 0x5A5A5A5A, so nothing was written behind the record the caller declared. The
            // length is set afterwards, as the fill would overwrite it.
            memset(&info, 0x5A, sizeof info);
            info.StructLength = c.length;
            ASSERT_TRUE(MxVolGetVolumeInfoW(nullptr, &status, volume_, &info));
            EXPECT_EQ(info.StructLength, c.length);
            EXPECT_EQ(info.VolumeSetSize, 3u);
            EXPECT_EQ(info.VolumeSetSequence, 2u);
            EXPECT_EQ(Narrow(info.VolumeId), "FINDING");
            // The set id is searched for the given text and not compared as a whole, so it may
            // hold more than that.
            EXPECT_NE(Narrow(info.VolumeSetId).find("THE SET"), std::string::npos);
            EXPECT_EQ(info.FileSystems, c.hasMask ? MXFS_ALL : 0x5A5A5A5Au);
        } else {
            mxVolumeInfo info;
            memset(&info, 0x5A, sizeof info);
            info.StructLength = c.length;
            ASSERT_TRUE(MxVolGetVolumeInfo(nullptr, &status, volume_, &info));
            EXPECT_EQ(info.StructLength, c.length);
            EXPECT_EQ(info.VolumeSetSize, 3u);
            EXPECT_EQ(info.VolumeSetSequence, 2u);
            EXPECT_STREQ(info.VolumeId, "FINDING");
            EXPECT_NE(std::string(info.VolumeSetId).find("THE SET"), std::string::npos);
            EXPECT_EQ(info.FileSystems, c.hasMask ? MXFS_ALL : 0x5A5A5A5Au);
        }
    }
    // Wrong lengths, with their field; the record of a stale handle is still examined.
    struct Bad {
        uint32_t length;
        bool wide;
        const char* message;
    };
    // Each form is given the length that is right for the other one, and the message has to name
    // the record type of the export called.
    for (const Bad& b : {Bad{MXVOLUMEINFOW_SIZE, false, "mxVolumeInfo::StructLength"},
                         Bad{MXVOLUMEINFO_SIZE, true, "mxVolumeInfoW::StructLength"}}) {
        SCOPED_TRACE(b.message);
        MessageCapture capture;
        uint32_t status = 99;
        // Sized for the wide record, so the storage covers either length. The length goes into the
        // first four bytes, where both records keep it.
        uint8_t record[MXVOLUMEINFOW_SIZE] = {};
        memcpy(record, &b.length, 4);
        const MXBOOL ok = b.wide ? MxVolGetVolumeInfoW(nullptr, &status, volume_, reinterpret_cast<mxVolumeInfoW*>(record))
                                 : MxVolGetVolumeInfo(nullptr, &status, volume_, reinterpret_cast<mxVolumeInfo*>(record));
        EXPECT_FALSE(ok);
        EXPECT_EQ(status, kBadParameter);
        EXPECT_TRUE(capture.Contains(1025, b.message));
    }
    uint32_t status = 99;
    // A null record is accepted: the call succeeds and fills nothing.
    EXPECT_TRUE(MxVolGetVolumeInfo(nullptr, &status, volume_, nullptr));
    mxVolumeInfo info;
    memset(&info, 0x5A, sizeof info);
    info.StructLength = MXVOLUMEINFO_SIZE;
    // The length is valid and the volume handle null, so the call fails on the handle. The 0 found
    // below, in place of the 0x5A fill, shows that the record was cleared all the same.
    EXPECT_FALSE(MxVolGetVolumeInfo(nullptr, &status, nullptr, &info));
    EXPECT_EQ(status, kBadHandle);
    EXPECT_EQ(info.VolumeSetSize, 0u);   // cleared behind its length
}

}  // namespace
