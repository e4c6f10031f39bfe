// The title, menu, CD-i and boot-image exports: every refused record gives its
// result and message before the volume is touched; a data volume refuses the
// title and menu requests; the records reach the volume converted (older forms,
// wide names as UTF-8 with the mark); handle objects come back also when the
// project log cannot record their request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/vol_api.h"
#include "base/result.h"
#include "qnapi32.h"
#include "support/message_capture.h"
#include "support/scratch.h"
#include "support/volume_options.h"
#include "volume/handle_objects.h"
#include "volume/mx_volume.h"

namespace {

// The UTF-8 byte order mark. The tests expect it in front of each path that came in through a wide
// export; a path given as plain char arrives without it.
const char kMark[] = "\xEF\xBB\xBF";

mxVolOptions DataOptions() {
    return DataVolumeOptions("TEST");
}

// Taking the array by reference gives N, so the copy cannot run past the field. A text of N or
// more units fills the field without a terminator; the clearing beforehand supplies the terminator
// for shorter ones.
template <size_t N>
void SetWide(MXWCHAR (&field)[N], const std::u16string& text) {
    memset(field, 0, sizeof field);
    for (size_t i = 0; i < text.size() && i < N; ++i)
        field[i] = static_cast<MXWCHAR>(text[i]);
}

// A volume that takes every title and menu request and remembers what it got.
class RecordingVolume : public MxVolume {
public:
    // The object is made with plain new and put behind an existing handle, so no create export
    // fills these base fields. The buffer starts zeroed and its size is set along with it.
    RecordingVolume() {
        workBuffer = static_cast<uint8_t*>(calloc(1, kWorkBufferSize));
        workBufferSize = kWorkBufferSize;
    }

    // A null second path is kept as "(none)", because a std::string cannot be built from null and
    // because the test must tell an absent path from an empty one.
    ResultCode AddCdiApplication(void*, const char* first, const char* second) override {
        calls.push_back("cdi");
        texts.push_back(first);
        texts.push_back(second != nullptr ? second : "(none)");
        return kSuccess;
    }
    ResultCode TitleAddFile(void*, MxHandleObject** handle, uint32_t title, const void* file) override {
        return File("title", handle, title, file);
    }
    ResultCode MenuAddFile(void*, MxHandleObject** handle, uint32_t menu, const void* file) override {
        return File("menu", handle, menu, file);
    }
    // The record's own first word decides how many bytes are copied, so the size of the copy shows
    // which length the export wrote there. The caller's memory must hold at least that many bytes.
    ResultCode TitleAddFileByHandle(void*, MxHandleObject** handle, uint32_t title, const void* record) override {
        calls.push_back("byhandle");
        number = title;
        const uint32_t length = RecordWord(record, 0);
        // The parameter hides the member of the same name, hence this->.
        this->record.assign(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + length);
        *handle = new MxFileHandle(this);
        return kSuccess;
    }
    ResultCode TitleAddFileSet(void*, uint32_t title, uint32_t count, const void* files) override {
        return Set("addset", title, count, files);
    }
    ResultCode TitleReplaceFileSet(void*, uint32_t title, uint32_t count, const void* files) override {
        return Set("replaceset", title, count, files);
    }
    ResultCode TitleDeleteFileSet(void*, uint32_t title) override {
        calls.push_back("deleteset");
        number = title;
        return kSuccess;
    }
    // The words are copied, because the caller's array need not outlive the call.
    ResultCode TitleDefineEntries(void*, uint32_t title, const uint32_t* entries, uint32_t count) override {
        calls.push_back("entries");
        number = title;
        this->entries.assign(entries, entries + count);
        return kSuccess;
    }
    ResultCode MenuCreatePlayList(void*, MxHandleObject** handle, uint32_t value, const void*) override {
        calls.push_back("playlist");
        number = value;
        *handle = new MxListHandle(this);
        return kSuccess;
    }
    ResultCode MenuCreateNavigationObject(void*, MxHandleObject** handle, uint32_t value, const void*) override {
        calls.push_back("nav");
        number = value;
        *handle = new MxNavHandle(this);
        return kSuccess;
    }
    // Copies a fixed 52 bytes, whatever the record's length word says. BootImageRecordChecks later
    // compares sizeof(mxBootImageParam) bytes against this copy, so the number has to cover the
    // whole struct if that ever grows.
    ResultCode AddBootDefaultImage(void*, const char* path, const void* param) override {
        calls.push_back("boot");
        texts.push_back(path);
        record.assign(static_cast<const uint8_t*>(param), static_cast<const uint8_t*>(param) + 52);
        return kSuccess;
    }

    // One entry per request taken, in order of arrival. An empty list is how the refusal tests
    // prove that nothing got through.
    std::vector<std::string> calls;
    // Texts and types pile up over all requests until a test clears them, so the expected lists
    // depend on the calls made since the last clear.
    std::vector<std::string> texts;
    std::vector<uint32_t> types;
    std::vector<uint32_t> entries;
    // Holds the last by-handle or boot record alone; each assign replaces the one before.
    std::vector<uint8_t> record;
    // The title, menu or other value of the latest request that carries one. The CD-i and boot
    // requests leave it as it was.
    uint32_t number = 0;

private:
    // Serves both single-file requests. Whatever form the caller passed, the record must arrive in
    // the current layout: length at 0, file type at 4, name at 8 with its terminator. The length
    // test is an EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
    ResultCode File(const char* what, MxHandleObject** handle, uint32_t value, const void* file) {
        calls.push_back(what);
        number = value;
        EXPECT_EQ(RecordWord(file, 0), MXFILE_SIZE);
        types.push_back(RecordWord(file, 4));
        texts.push_back(static_cast<const char*>(file) + 8);
        *handle = new MxFileHandle(this);
        return kSuccess;
    }
    // Steps through the array with the size of mxFile, so wide records that had been passed on
    // unconverted would give wrong types and names from the second one on.
    ResultCode Set(const char* what, uint32_t title, uint32_t count, const void* files) {
        calls.push_back(what);
        number = title;
        const mxFile* set = static_cast<const mxFile*>(files);
        for (uint32_t i = 0; i < count; ++i) {
            types.push_back(set[i].FileType);
            texts.push_back(set[i].Name);
        }
        return kSuccess;
    }
};

// The data record that follows the saved project's request record of `code`.
std::string LoggedData(const std::string& project, uint32_t code) {
    // A request record begins with the tag MFLP and the 4-byte code in memory order. Looking for
    // both together avoids matching the code's bytes somewhere in a payload; the first such record
    // in the file is the one used.
    std::string request("MFLP", 4);
    request.append(reinterpret_cast<const char*>(&code), 4);
    const size_t at = project.find(request);
    if (at == std::string::npos)
        return "(no record)";
    // The search starts 4 bytes on, behind the request's own tag, as it would otherwise find the
    // same record again.
    const size_t data = project.find("MFLP", at + 4);
    // The 16 header bytes must be present before the size is read. A header that ends exactly at
    // the end of the file passes, since substr accepts a start equal to the length.
    if (data == std::string::npos || data + 16 > project.size())
        return "(no data)";
    // The payload size lies 8 bytes into the data record and the payload 16 bytes in: for a tag at
    // 100 the size is read at 108 and the payload starts at 116.
    uint32_t size = 0;
    memcpy(&size, project.data() + data + 8, 4);
    return project.substr(data + 16, size);
}

// Each test gets a fresh data volume behind a real handle. Tests that need title requests accepted
// call Record(), which swaps the volume behind the handle while handle and API object stay the
// same.
class TitleExports : public ::testing::Test {
protected:
    void SetUp() override { Open(0); }
    void TearDown() override { Close(); }

    // A failed ASSERT leaves just this function; volume_ is then null, which Close() copes with.
    void Open(uint32_t logging) {
        mxVolOptions o = DataOptions();
        uint32_t status = 99;
        volume_ = MxVolCreateFromOptions(nullptr, &status, &o, nullptr, logging);
        ASSERT_NE(volume_, nullptr);
    }
    // Can run twice in one test, as the logging test does through its own call and TearDown,
    // because both pointers are reset to null.
    void Close() {
        if (recording_ != nullptr) {
            // The created volume goes back in place before the handle is destroyed, so that
            // MxVolDestroy meets the volume it was opened with and not the recorder, which is
            // deleted here.
            Api()->volume = original_;
            delete recording_;
            recording_ = nullptr;
        }
        uint32_t status = 0;
        if (volume_ != nullptr) {
            EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume_));
        }
        volume_ = nullptr;
    }
    // Puts a recording volume in the data volume's place.
    RecordingVolume* Record() {
        // Call this once per Open(): a second call would save the recorder as the original, and
        // the data volume's pointer would be lost. The fixture owns the recorder, so the returned
        // pointer ends with Close().
        original_ = Api()->volume;
        recording_ = new RecordingVolume;
        Api()->volume = recording_;
        return recording_;
    }
    // The public handle is a pointer to an MxVolHandle, so this works while volume_ is open and
    // not after it was destroyed.
    MxVolAPI* Api() const { return reinterpret_cast<MxVolHandle*>(volume_)->api(); }

    MXVOLHANDLE volume_ = nullptr;
    MxVolume* original_ = nullptr;
    RecordingVolume* recording_ = nullptr;
};

// One good record of every kind.
struct Records {
    // Everything is zeroed first, so the fields that the constructor leaves out are 0 and the
    // names end after their text.
    mxFile file{};
    mxFileW fileW{};
    mxFile set[2]{};
    mxFileW setW[2]{};
    // Has room for the older, longer form although the constructor writes the current length into
    // it; an export that took it for the older form would still read inside the array.
    uint8_t byHandle[MXFILEBYHANDLE_OLD_SIZE]{};
    uint32_t entries[3] = {10, 20, 30};
    mxPlayList playList{};
    mxNavObject nav{};
    mxBootImageParam boot{};

    Records() {
        file.StructLength = MXFILE_SIZE;
        file.FileType = 3;
        strcpy(file.Name, "/tmp/a.mpg");
        fileW.StructLength = MXFILEW_SIZE;
        fileW.FileType = 4;
        SetWide(fileW.Name, u"/tmp/\u00e9.mpg");
        for (int i = 0; i < 2; ++i) {
            set[i] = file;
            set[i].FileType = static_cast<uint32_t>(i + 1);
            // Index 5 is the letter after "/tmp/", so the two names become /tmp/x.mpg and
            // /tmp/y.mpg. The wide pair keeps one name and differs by file type alone.
            set[i].Name[5] = static_cast<char>('x' + i);
            setW[i] = fileW;
            setW[i].FileType = static_cast<uint32_t>(i + 1);
        }
        const uint32_t byHandleLength = MXFILEBYHANDLE_SIZE;
        // The record is a plain byte array, so its length word is copied in and not assigned
        // through a cast pointer.
        memcpy(byHandle, &byHandleLength, 4);
        playList.StructLength = sizeof playList;
        nav.StructLength = sizeof nav;
        boot.StructLength = sizeof boot;
        boot.Bootable = 1;
        boot.MediaType = MXBOOT_NO_EMULATION;
        // A record with these values is accepted by both boot-image exports; the refusal cases
        // spoil one field of it at a time.
        boot.SectorCount = 4;
    }
};

// Each export, called with the records; gives the status, and whether a
// handle came back for the handle-making ones (false for the others).
using Call = std::function<uint32_t(MXVOLHANDLE, Records&, bool* handle)>;

// Takes the status after the call: arguments have no order of evaluation.
template <typename H>
uint32_t Handle(H h, const uint32_t* status, bool* handle) {
    *handle = h != nullptr;
    // Read through the pointer, the status is the one the export left. Passed by value, it could
    // have been taken while it was still 99.
    return *status;
}

// The name is used for SCOPED_TRACE, so that a failure inside a loop tells which export it belongs
// to.
struct Export {
    const char* name;
    Call call;
};

// The order matters: RefusedRecordsNeverReachTheVolume picks entries by position,
// MxVolTitleAddFile being 0 and MxVolMenuCreateNavigationObject 12. Add new exports at the end, or
// change the enum there as well. The boot-image exports are not in the table and have a test of
// their own.
const std::vector<Export>& AllExports() {
    static const std::vector<Export> exports = {
        {"MxVolTitleAddFile", [](MXVOLHANDLE v, Records& r, bool* h) {
             // Starting at 99 makes a status that the export does not write stand out. The same
             // holds for the other entries.
             uint32_t s = 99;
             return Handle(MxVolTitleAddFile(nullptr, &s, v, 1, &r.file), &s, h);
         }},
        {"MxVolTitleAddFileW", [](MXVOLHANDLE v, Records& r, bool* h) {
             uint32_t s = 99;
             return Handle(MxVolTitleAddFileW(nullptr, &s, v, 1, &r.fileW), &s, h);
         }},
        {"MxVolMenuAddFile", [](MXVOLHANDLE v, Records& r, bool* h) {
             uint32_t s = 99;
             return Handle(MxVolMenuAddFile(nullptr, &s, v, 2, &r.file), &s, h);
         }},
        {"MxVolMenuAddFileW", [](MXVOLHANDLE v, Records& r, bool* h) {
             uint32_t s = 99;
             return Handle(MxVolMenuAddFileW(nullptr, &s, v, 2, &r.fileW), &s, h);
         }},
        {"MxVolTitleAddFileByHandle", [](MXVOLHANDLE v, Records& r, bool* h) {
             uint32_t s = 99;
             return Handle(MxVolTitleAddFileByHandle(nullptr, &s, v, 1, r.byHandle), &s, h);
         }},
        {"MxVolTitleDefineEntries", [](MXVOLHANDLE v, Records& r, bool* h) {
             uint32_t s = 99;
             *h = false;
             // The count 3 has to match the length of Records::entries.
             MxVolTitleDefineEntries(nullptr, &s, v, 1, r.entries, 3);
             return s;
         }},
        {"MxVolTitleAddFileSet", [](MXVOLHANDLE v, Records& r, bool* h) {
             uint32_t s = 99;
             *h = false;
             // The count 2 has to match the length of Records::set, as it does for setW in the
             // wide variants.
             MxVolTitleAddFileSet(nullptr, &s, v, 1, 2, r.set);
             return s;
         }},
        {"MxVolTitleAddFileSetW", [](MXVOLHANDLE v, Records& r, bool* h) {
             uint32_t s = 99;
             *h = false;
             MxVolTitleAddFileSetW(nullptr, &s, v, 1, 2, r.setW);
             return s;
         }},
        {"MxVolTitleReplaceFileSet", [](MXVOLHANDLE v, Records& r, bool* h) {
             uint32_t s = 99;
             *h = false;
             MxVolTitleReplaceFileSet(nullptr, &s, v, 1, 2, r.set);
             return s;
         }},
        {"MxVolTitleReplaceFileSetW", [](MXVOLHANDLE v, Records& r, bool* h) {
             uint32_t s = 99;
             *h = false;
             MxVolTitleReplaceFileSetW(nullptr, &s, v, 1, 2, r.setW);
             return s;
         }},
        {"MxVolTitleDeleteFileSet", [](MXVOLHANDLE v, Records&, bool* h) {
             uint32_t s = 99;
             *h = false;
             MxVolTitleDeleteFileSet(nullptr, &s, v, 1);
             return s;
         }},
        {"MxVolMenuCreatePlayList", [](MXVOLHANDLE v, Records& r, bool* h) {
             uint32_t s = 99;
             return Handle(MxVolMenuCreatePlayList(nullptr, &s, v, 5, &r.playList), &s, h);
         }},
        {"MxVolMenuCreateNavigationObject", [](MXVOLHANDLE v, Records& r, bool* h) {
             uint32_t s = 99;
             return Handle(MxVolMenuCreateNavigationObject(nullptr, &s, v, 6, &r.nav), &s, h);
         }},
        {"MxVolAddCdiApplication", [](MXVOLHANDLE v, Records&, bool* h) {
             uint32_t s = 99;
             *h = false;
             // The second path is left null here, while the wide entry below passes both, so the
             // two entries cover both ways of calling.
             MxVolAddCdiApplication(nullptr, &s, v, "/tmp/cdi.app", nullptr);
             return s;
         }},
        {"MxVolAddCdiApplicationW", [](MXVOLHANDLE v, Records&, bool* h) {
             uint32_t s = 99;
             *h = false;
             const MXWCHAR first[] = {'/', 'a', 0};
             const MXWCHAR second[] = {'/', 'b', 0};
             MxVolAddCdiApplicationW(nullptr, &s, v, first, second);
             return s;
         }},
    };
    return exports;
}

TEST_F(TitleExports, ADataVolumeRefusesEveryTitleMenuAndCdiRequest) {
    for (const Export& e : AllExports()) {
        SCOPED_TRACE(e.name);
        Records r;
        MessageCapture capture;
        // Starts as true, so the check for false also shows that the table entry wrote it.
        bool handle = true;
        EXPECT_EQ(e.call(volume_, r, &handle), kNotAllowed);
        EXPECT_FALSE(handle);
        EXPECT_TRUE(capture.Contains(1025, "not allowed for this format"));
    }
}

// The table's valid records leave the handle as the one thing that can be refused.
TEST_F(TitleExports, EveryExportGivesTwoForAStaleHandle) {
    MXVOLHANDLE stale = volume_;
    uint32_t status = 0;
    ASSERT_TRUE(MxVolDestroy(nullptr, &status, volume_));
    // The volume is gone already; without this, TearDown would destroy it a second time. The old
    // value lives on in stale.
    volume_ = nullptr;
    for (const Export& e : AllExports()) {
        SCOPED_TRACE(e.name);
        Records r;
        bool handle = true;
        EXPECT_EQ(e.call(stale, r, &handle), kBadHandle);
        EXPECT_FALSE(handle);
    }
}

// A refused record: what spoils it, the export, the result and the message
// ("" for none). Nothing reaches the volume.
struct Refusal {
    const char* what;
    size_t exportIndex;   // into AllExports()
    std::function<void(Records&)> spoil;
    ResultCode result;
    const char* message;
};

TEST_F(TitleExports, RefusedRecordsNeverReachTheVolume) {
    // These values are positions in AllExports() and must follow its order, so entries without a
    // case, such as ENTRIES and DELETE_SET, still need their place.
    enum : size_t { TITLE, TITLE_W, MENU, MENU_W, BY_HANDLE, ENTRIES, ADD_SET, ADD_SET_W, REPLACE_SET, REPLACE_SET_W,
                    DELETE_SET, PLAY_LIST, NAV };
    // Bad lengths are reported with the field's name, except for the by-handle record; names
    // without an end are refused silently, and names that do not convert give kBadFileName. The
    // by-handle case changes just the low byte: 1032 is 0x408, and with 40 (0x28) there it reads
    // 0x428, or 1064, which is neither form's length. The 1088 in the file set is the older form's
    // length, which the single-file export accepts but a set refuses.
    const std::vector<Refusal> cases = {
        {"file length", TITLE, [](Records& r) { r.file.StructLength = 1036; }, kBadParameter,
         "Value of parameter or field \"mxFile::StructLength\" is bad"},
        {"file given the wide length", MENU, [](Records& r) { r.file.StructLength = MXFILEW_SIZE; }, kBadParameter,
         "mxFile::StructLength"},
        {"wide file given the ANSI length", MENU_W, [](Records& r) { r.fileW.StructLength = MXFILE_SIZE; },
         kBadParameter, "Value of parameter or field \"mxFileW::StructLength\" is bad"},
        {"file name without its end", TITLE, [](Records& r) { memset(r.file.Name, 'a', sizeof r.file.Name); },
         kBadParameter, ""},
        {"wide name with a lone surrogate", TITLE_W, [](Records& r) { r.fileW.Name[2] = 0xD800; }, kBadFileName,
         "mxFileW::Name"},
        {"by-handle length", BY_HANDLE, [](Records& r) { r.byHandle[0] = 40; }, kBadParameter, ""},
        {"file set length of the first", ADD_SET, [](Records& r) { r.set[0].StructLength = 1088; }, kBadParameter,
         "mxFile::StructLength"},
        {"file set name without its end", REPLACE_SET,
         [](Records& r) { memset(r.set[1].Name, 'b', sizeof r.set[1].Name); }, kBadParameter, ""},
        {"wide file set length", ADD_SET_W, [](Records& r) { r.setW[0].StructLength = 2052; }, kBadParameter,
         "mxFileW::StructLength"},
        {"wide file set name without its end", REPLACE_SET_W,
         [](Records& r) { for (auto& c : r.setW[1].Name) c = 'c'; }, kBadParameter, ""},
        {"wide file set name that does not convert", ADD_SET_W, [](Records& r) { r.setW[1].Name[0] = 0xDC00; },
         kBadFileName, "mxFileW::Name"},
        {"play list length", PLAY_LIST, [](Records& r) { r.playList.StructLength = 140; }, kBadParameter,
         "mxPlayList::StructLength"},
        {"navigation object length", NAV, [](Records& r) { r.nav.StructLength = 80; }, kBadParameter,
         "mxNavObject::StructLength"},
    };
    // With the recorder in place a request that slipped through would succeed and be listed. On
    // the data volume it would be refused anyway, and the test would prove little.
    RecordingVolume* volume = Record();
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        Records r;
        c.spoil(r);
        // Made anew for each case, so a message from an earlier case cannot satisfy or spoil this
        // one.
        MessageCapture capture;
        bool handle = true;
        EXPECT_EQ(AllExports()[c.exportIndex].call(volume_, r, &handle), c.result);
        EXPECT_FALSE(handle);
        if (c.message[0] != 0) {
            EXPECT_TRUE(capture.Contains(1025, c.message)) << c.message;
        } else {
            // An empty message in the table means that silence is required, not that messages are
            // ignored.
            EXPECT_TRUE(capture.Messages().empty());
        }
    }
    // The list is not cleared between cases, so this one check covers them all.
    EXPECT_TRUE(volume->calls.empty());
    (void)DELETE_SET;
    (void)ENTRIES;
}

TEST_F(TitleExports, PointersAndCountsThatCannotBeRead) {
    RecordingVolume* volume = Record();
    Records r;
    uint32_t s = 99;
    // One capture spans the whole test: bad pointers and counts are answered by the status alone,
    // which the check for no messages at the end confirms.
    MessageCapture capture;
    EXPECT_EQ(MxVolTitleAddFile(nullptr, &s, volume_, 1, nullptr), nullptr);
    EXPECT_EQ(s, kBadPointer);
    EXPECT_EQ(MxVolMenuAddFileW(nullptr, &s, volume_, 1, nullptr), nullptr);
    EXPECT_EQ(s, kBadPointer);
    EXPECT_EQ(MxVolTitleAddFileByHandle(nullptr, &s, volume_, 1, nullptr), nullptr);
    EXPECT_EQ(s, kBadPointer);
    EXPECT_FALSE(MxVolTitleAddFileSet(nullptr, &s, volume_, 1, 1, nullptr));
    EXPECT_EQ(s, kBadPointer);
    EXPECT_EQ(MxVolMenuCreatePlayList(nullptr, &s, volume_, 1, nullptr), nullptr);
    EXPECT_EQ(s, kBadPointer);
    EXPECT_EQ(MxVolMenuCreateNavigationObject(nullptr, &s, volume_, 1, nullptr), nullptr);
    EXPECT_EQ(s, kBadPointer);
    // A count whose byte size does not fit 32 bits, before the array is looked at.
    EXPECT_FALSE(MxVolTitleDefineEntries(nullptr, &s, volume_, 1, r.entries, 0x40000000u));
    // 0x40000000 entries of 4 bytes make 0x100000000 bytes, which would wrap to 0 in 32 bits. The
    // array is valid here, so the refusal comes from the count.
    EXPECT_EQ(s, kBadParameter);
    // Now the count is fine and the array is missing, so the answer changes to kBadPointer.
    EXPECT_FALSE(MxVolTitleDefineEntries(nullptr, &s, volume_, 1, nullptr, 2));
    EXPECT_EQ(s, kBadPointer);
    // 4,161,794 records of 1032 bytes overflow 32 bits.
    EXPECT_FALSE(MxVolTitleAddFileSet(nullptr, &s, volume_, 1, 4161794u, r.set));
    // 4,161,794 times 1032 is 4,294,971,408, which is 4112 more than 2 to the 32nd. Cut to 32 bits
    // it would look like a small array of 4112 bytes.
    EXPECT_EQ(s, kBadParameter);
    EXPECT_FALSE(MxVolAddCdiApplication(nullptr, &s, volume_, nullptr, nullptr));
    EXPECT_EQ(s, kBadPointer);
    // An overlong path is answered as a bad pointer, not as a bad file name. The first path is
    // good, so it is the second one that is refused.
    std::string tooLong(1100, 'p');
    EXPECT_FALSE(MxVolAddCdiApplication(nullptr, &s, volume_, "/a", tooLong.c_str()));
    EXPECT_EQ(s, kBadPointer);
    EXPECT_FALSE(MxVolAddCdiApplicationW(nullptr, &s, volume_, nullptr, nullptr));
    EXPECT_EQ(s, kBadPointer);
    EXPECT_TRUE(capture.Messages().empty());
    EXPECT_TRUE(volume->calls.empty());
}

TEST_F(TitleExports, BootImageRecordChecks) {
    RecordingVolume* volume = Record();
    // wide chooses between the two exports and nullPath drops the path, so one loop can run all
    // combinations.
    struct Case {
        const char* what;
        std::function<void(Records&)> spoil;
        bool wide;
        bool nullPath;
        ResultCode result;
        const char* message;
    };
    // The lengths 48 and 56 lie 4 bytes to either side of the 52 that the recorder copies. The
    // last two cases leave the record intact, so the missing path is the one fault.
    const std::vector<Case> cases = {
        {"length 48", [](Records& r) { r.boot.StructLength = 48; }, false, false, kBadParameter,
         "Value of parameter or field \"mxBootImageParam::StructLength\" is bad"},
        {"length 56 wide", [](Records& r) { r.boot.StructLength = 56; }, true, false, kBadParameter,
         "mxBootImageParam::StructLength"},
        {"no path", [](Records&) {}, false, true, kBadPointer, ""},
        {"no wide path", [](Records&) {}, true, true, kBadPointer, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Records r;
        c.spoil(r);
        MessageCapture capture;
        uint32_t s = 99;
        const MXWCHAR widePath[] = {'/', 'b', 0};
        const MXBOOL ok = c.wide
                              ? MxVolAddBootDefaultImageW(nullptr, &s, volume_, c.nullPath ? nullptr : widePath, &r.boot)
                              : MxVolAddBootDefaultImage(nullptr, &s, volume_, c.nullPath ? nullptr : "/b", &r.boot);
        EXPECT_FALSE(ok);
        EXPECT_EQ(s, c.result);
        // Unlike in RefusedRecordsNeverReachTheVolume, an empty message here means no check is
        // made; it does not demand silence.
        if (c.message[0] != 0) {
            EXPECT_TRUE(capture.Contains(1025, c.message));
        }
    }
    uint32_t s = 99;
    EXPECT_FALSE(MxVolAddBootDefaultImage(nullptr, &s, volume_, "/b", nullptr));
    EXPECT_EQ(s, kBadPointer);
    // Has to stay ahead of the good request below, which adds an entry to the list.
    EXPECT_TRUE(volume->calls.empty());

    // A good record reaches the volume as it was; the wide path as UTF-8 with the mark.
    Records r;
    r.boot.LoadSegment = 0x7C0;
    memcpy(r.boot.IdString, "IDENT", 5);
    // U+00E9 lies outside ASCII and becomes the two bytes C3 A9, so the check fails if units are
    // merely narrowed to bytes.
    const MXWCHAR widePath[] = {'/', 0x00e9, 0};
    EXPECT_TRUE(MxVolAddBootDefaultImageW(nullptr, &s, volume_, widePath, &r.boot));
    EXPECT_EQ(s, kSuccess);
    ASSERT_EQ(volume->texts.size(), 1u);
    EXPECT_EQ(volume->texts[0], std::string(kMark) + "/\xC3\xA9");
    // Compares the whole struct, including fields that were left at 0, so the export may not
    // change a single byte of it.
    EXPECT_EQ(memcmp(volume->record.data(), &r.boot, sizeof r.boot), 0);
}

TEST_F(TitleExports, RecordsReachTheVolumeConverted) {
    RecordingVolume* volume = Record();
    Records r;
    uint32_t s = 99;

    // The older 1088-byte form: its name at +4, file type 0.
    uint8_t old[MXFILE_OLD_SIZE];
    memset(old, 0, sizeof old);
    const uint32_t oldLength = MXFILE_OLD_SIZE;
    memcpy(old, &oldLength, 4);
    // The older form has no type word, so its name begins where the current one keeps the file
    // type. The recorder finds the name at +8, which shows that it was moved.
    strcpy(reinterpret_cast<char*>(old) + 4, "/old/name.dat");
    MXFILEHANDLE handle = MxVolTitleAddFile(nullptr, &s, volume_, 7, reinterpret_cast<const mxFile*>(old));
    EXPECT_EQ(s, kSuccess);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(volume->number, 7u);
    handle = MxVolMenuAddFileW(nullptr, &s, volume_, 8, &r.fileW);
    EXPECT_EQ(s, kSuccess);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(volume->number, 8u);
    // One text from each of the two calls; the ASSERT protects the indexing below.
    ASSERT_EQ(volume->texts.size(), 2u);
    EXPECT_EQ(volume->texts[0], "/old/name.dat");
    EXPECT_EQ(volume->texts[1], std::string(kMark) + "/tmp/\xC3\xA9.mpg");
    // 0 was filled in for the older record, which has no type of its own; 4 is the type set in
    // Records::fileW.
    EXPECT_EQ(volume->types, (std::vector<uint32_t>{0, 4}));

    // The wide file set as mxFile records; a second record's length is not examined.
    volume->texts.clear();
    volume->types.clear();
    r.setW[1].StructLength = 12;
    EXPECT_TRUE(MxVolTitleReplaceFileSetW(nullptr, &s, volume_, 3, 2, r.setW));
    EXPECT_EQ(s, kSuccess);
    EXPECT_EQ(volume->calls.back(), "replaceset");
    // The recorder reads the set as mxFile records, so finding type 2 in second place shows that
    // the wide records were converted into an array with the narrow spacing.
    EXPECT_EQ(volume->types, (std::vector<uint32_t>{1, 2}));
    ASSERT_EQ(volume->texts.size(), 2u);
    EXPECT_EQ(volume->texts[1], std::string(kMark) + "/tmp/\xC3\xA9.mpg");

    EXPECT_TRUE(MxVolTitleDefineEntries(nullptr, &s, volume_, 4, r.entries, 3));
    EXPECT_EQ(volume->entries, (std::vector<uint32_t>{10, 20, 30}));
    EXPECT_TRUE(MxVolTitleDeleteFileSet(nullptr, &s, volume_, 9));
    EXPECT_EQ(volume->number, 9u);

    // The older by-handle form of 1096 bytes becomes 1040 bytes: the name behind
    // a file type of 0, the two words behind the name.
    uint8_t byHandle[MXFILEBYHANDLE_OLD_SIZE];
    memset(byHandle, 0, sizeof byHandle);
    const uint32_t byLength = MXFILEBYHANDLE_OLD_SIZE;
    memcpy(byHandle, &byLength, 4);
    strcpy(reinterpret_cast<char*>(byHandle) + 4, "/h");
    const uint32_t first = 0x11223344, second = 0x55667788;
    // Between the two forms the parts move in opposite directions: the name goes up from 4 to 8 to
    // make room for the type, while the two words come down from 1036 and 1040 to 1032 and 1036.
    // Distinct values show whether they were swapped.
    memcpy(byHandle + 1036, &first, 4);
    memcpy(byHandle + 1040, &second, 4);
    EXPECT_NE(MxVolTitleAddFileByHandle(nullptr, &s, volume_, 2, byHandle), nullptr);
    // The recorder took this size from the record's own length word, so it proves that 1040 was
    // written there. The ASSERT also guards the reads up to offset 1039 below.
    ASSERT_EQ(volume->record.size(), 1040u);
    EXPECT_EQ(RecordWord(volume->record.data(), 4), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(volume->record.data()) + 8, "/h");
    EXPECT_EQ(RecordWord(volume->record.data(), 1032), first);
    EXPECT_EQ(RecordWord(volume->record.data(), 1036), second);
    // The current 1032-byte form passes unchanged.
    EXPECT_NE(MxVolTitleAddFileByHandle(nullptr, &s, volume_, 2, r.byHandle), nullptr);
    // The recorder replaced the 1040 bytes of the previous request, so this size belongs to the
    // current form.
    EXPECT_EQ(volume->record.size(), 1032u);

    // CD-i: both wide paths converted; an absent second stays absent.
    volume->texts.clear();
    const MXWCHAR a[] = {'/', 'a', 0};
    EXPECT_TRUE(MxVolAddCdiApplicationW(nullptr, &s, volume_, a, nullptr));
    EXPECT_TRUE(MxVolAddCdiApplication(nullptr, &s, volume_, "/x", "/y"));
    // Two texts from each call: the wide path carries the mark, the narrow ones do not, and the
    // null reached the volume as null.
    EXPECT_EQ(volume->texts, (std::vector<std::string>{std::string(kMark) + "/a", "(none)", "/x", "/y"}));
}

// With logging on: the request records of files and entries are written; the
// requests a project file cannot hold end in 8 after taking effect, and their
// handle comes back all the same.
TEST_F(TitleExports, LoggingWritesTheLoggableAndRefusesTheRest) {
    // SetUp opened the volume without logging, and the setting is given at creation, so the volume
    // has to be made again.
    Close();
    Open(1);
    // Needed because a data volume would refuse these requests. The API object behind the handle
    // stays, and the project saved below still holds the requests.
    Record();
    Records r;
    uint32_t s = 99;
    EXPECT_NE(MxVolTitleAddFile(nullptr, &s, volume_, 1, &r.file), nullptr);
    EXPECT_EQ(s, kSuccess);
    EXPECT_TRUE(MxVolTitleAddFileSet(nullptr, &s, volume_, 1, 2, r.set));
    EXPECT_TRUE(MxVolTitleDefineEntries(nullptr, &s, volume_, 1, r.entries, 3));
    EXPECT_TRUE(MxVolTitleDeleteFileSet(nullptr, &s, volume_, 1));
    // The fields get values that differ from each other, so a swapped, missing or wrongly sized
    // field shows in the saved bytes. Flags2 is 9 to show that a flag is stored as 1, and the
    // 16-bit values have unequal halves to show the byte order: 0x1234 is saved as 34 12.
    r.boot.Flags2 = 9;
    r.boot.PlatformId = 0xEF;
    r.boot.MediaType = MXBOOT_HARD_DISK;
    r.boot.SystemType = 6;
    r.boot.LoadSegment = 0x1234;
    r.boot.SectorCount = 0x5678;
    memcpy(r.boot.IdString, "IDENTIFIER", 10);
    r.boot.Extra = 0x42;
    EXPECT_TRUE(MxVolAddBootDefaultImage(nullptr, &s, volume_, "/boot.img", &r.boot));
    ScratchDir scratch;
    ASSERT_TRUE(MxVolSaveToFile(nullptr, &s, volume_, scratch.File("p.prj").c_str()));
    const std::string project = ReadWholeFile(scratch.File("p.prj"));
    // The file's type word and its name with the terminator.
    EXPECT_EQ(LoggedData(project, 0x200010), std::string("\x03\0\0\0/tmp/a.mpg\0", 15));
    // The entries 10, 20 and 30 as 4-byte words, low byte first. No count stands in front: 3
    // entries make exactly 12 bytes.
    EXPECT_EQ(LoggedData(project, 0x200013), std::string("\x0a\0\0\0\x14\0\0\0\x1e\0\0\0", 12));
    // The path as text8, the three flags as 0 or 1, the single bytes, the identifier, the last byte.
    std::string boot("\x0a\0\0\0/boot.img\0" "\x01\x00\x01" "\xEF\x04\x06\x34\x12\x78\x56", 24);
    // The whole 24-byte field is saved, not just the text: the 10 letters of IDENTIFIER and 14
    // zeros. With the 24 bytes before it and the last byte, the payload comes to 49.
    boot.append(r.boot.IdString, 24);
    boot.push_back('\x42');
    EXPECT_EQ(LoggedData(project, 0x200003), boot);

    struct Refused {
        const char* code;
        // Returns true when the export's return value is the expected one. That is FALSE for the
        // CD-i request, but a handle for the three others, even though their status is an error
        // too.
        std::function<bool(uint32_t*)> call;
    };
    const std::vector<Refused> refused = {
        {"0x00200017", [&](uint32_t* st) { return MxVolAddCdiApplication(nullptr, st, volume_, "/a", nullptr) == 0; }},
        {"0x00200011",
         [&](uint32_t* st) { return MxVolTitleAddFileByHandle(nullptr, st, volume_, 1, r.byHandle) != nullptr; }},
        {"0x00200018",
         [&](uint32_t* st) { return MxVolMenuCreatePlayList(nullptr, st, volume_, 1, &r.playList) != nullptr; }},
        {"0x00200019",
         [&](uint32_t* st) { return MxVolMenuCreateNavigationObject(nullptr, st, volume_, 1, &r.nav) != nullptr; }},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.code);
        MessageCapture capture;
        uint32_t status = 99;
        EXPECT_TRUE(c.call(&status));
        // The status reports the failed logging, not a failed request, so a caller who gets this
        // code from a handle-making export still has a handle to deal with.
        EXPECT_EQ(status, kInternalError);
        EXPECT_TRUE(capture.Contains(1005, std::string("Logging of ") + c.code + " not yet implemented"));
    }
}

}  // namespace
