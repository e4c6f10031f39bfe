// The file library: plain and buffered files with 8-bit and wide names, large
// sparse files, directory search and volume information.
#include "platform/filelib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/charlib.h"

namespace fs = std::filesystem;

namespace {

// The tests compare against these literal numbers, so a call that reports the same failure with
// another nonzero code fails the test. A result of 0 stands for success throughout.
constexpr uint32_t kNoSuchFile = 2;
constexpr uint32_t kErrnoAccessDenied = 13;
constexpr uint32_t kErrnoExists = 17;
// Expected when a file position does not fit the 32-bit result of the short seek form.
constexpr uint32_t kOverflow = 75;

// A fresh folder under the system's temporary folder, removed afterwards.
class FileLibTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Static, so the count goes on from test to test in one process and two folders get
        // different names even when the clock reads the same twice.
        static int serial = 0;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        const unsigned salt = std::random_device()();   // test processes run side by side
        dir_ = fs::temp_directory_path() /
               ("qn-filelib-" + std::to_string(now) + "-" + std::to_string(salt) + "-" + std::to_string(++serial));
        // This form throws on failure, and GoogleTest turns the exception into a fatal failure, so
        // a test body does not run without its folder.
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a folder that cannot be removed, for
        // instance because a failed test left a file open on Windows, does not add a second
        // failure.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Joined as bytes: a path object would convert the 8-bit name on its own.
    std::string Path(const std::string& name) const {
        // The name is appended as it stands, so it may contain a folder of its own, as in
        // "no-folder/x.bin".
        return dir_.string() + static_cast<char>(fs::path::preferred_separator) + name;
    }
    // Unlike Path, this may go through a path object: UTF-16 has one fixed meaning, so a
    // well-formed name comes back unchanged. Text with a lone surrogate must not take this way.
    std::u16string WidePath(const std::u16string& name) const { return (dir_ / fs::path(name)).u16string(); }
    std::string Dir() const { return dir_.string(); }

    // Uses the standard library instead of the calls under test, so the starting files do not
    // depend on them. The temporary stream is closed at the end of the statement, and the file is
    // complete when the test goes on.
    void MakeFile(const std::string& name, const std::string& content) const {
        std::ofstream(dir_ / name, std::ios::binary) << content;
    }

    fs::path dir_;
};

// Makes a single read from the current position and cuts the string to the reported count, so a
// short read shows up as a shorter string and a read at the end as an empty one. It checks with
// EXPECT since ASSERT needs a function that returns void.
std::string ReadWhole(DosFile* file, uint32_t size) {
    std::string data(size, '\0');
    uint32_t count = 0;
    EXPECT_EQ(DosReadFile(file, &data[0], size, &count), 0u);
    data.resize(count);
    return data;
}

// Takes one file through its whole life: create, write, seek and read on the same handle, then
// reopen for reading, query, create again and delete.
TEST_F(FileLibTest, PlainFileRoundTrip) {
    const std::string name = Path("plain.bin");
    DosFile* file = nullptr;
    ASSERT_EQ(DosCreateFileEx(&file, name.c_str(), DOS_MODE_WRITE, DOS_ATTR_NORMAL), 0u);
    ASSERT_NE(file, nullptr);
    const std::string content = "0123456789abcdefghij";
    uint32_t count = 0;
    ASSERT_EQ(DosWriteFile(file, content.data(), static_cast<uint32_t>(content.size()), &count), 0u);
    EXPECT_EQ(count, content.size());
    // Write access of this mode reads as well.
    uint32_t position = 99;
    // After the write the position is 20, so without this seek the read would start at the end.
    // Bytes 10 to 13 of the content are "abcd". The start value 99 shows that the call stores the
    // new position itself.
    ASSERT_EQ(DosSeekSet(file, 10, &position), 0u);
    EXPECT_EQ(position, 10u);
    EXPECT_EQ(ReadWhole(file, 4), "abcd");
    ASSERT_EQ(DosCommitFile(file), 0u);
    ASSERT_EQ(DosCloseFile(file), 0u);

    ASSERT_EQ(DosOpenFile(&file, name.c_str(), DOS_MODE_READ), 0u);
    EXPECT_EQ(ReadWhole(file, 100), content);   // short count at the end
    // Reading at the end is a success with a count of 0, not an error; ReadWhole would report any
    // other result.
    EXPECT_EQ(ReadWhole(file, 10), "");
    // The offset counts from the end: 20 - 5 = 15, and the five bytes behind it are "fghij".
    ASSERT_EQ(DosSeekEnd(file, -5, &position), 0u);
    EXPECT_EQ(position, 15u);
    EXPECT_EQ(ReadWhole(file, 5), "fghij");
    DosFileInfo info{};
    ASSERT_EQ(DosGetFileInformation(file, &info), 0u);
    EXPECT_EQ(info.size, content.size());
    EXPECT_EQ(info.attributes & DOS_ATTR_DIRECTORY, 0u);
    // File times are 100 ns units since 1601: the file was written just now.
    const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count() +
                                               11644473600ll) *
                         10000000ull;
    // One hour is 3600 * 10,000,000 = 36,000,000,000 units. That leaves room for file systems with
    // coarse time stamps, while a time in another unit or from another epoch falls far outside.
    const uint64_t hour = 3600ull * 10000000ull;
    EXPECT_LT(info.writeTime, now + hour);
    EXPECT_GT(info.writeTime, now - hour);
    EXPECT_GT(info.creationTime, now - hour);
    EXPECT_GT(info.accessTime, now - hour);
    intptr_t handle = 0;
    // Success is all that is checked, as the number of the handle is up to the system.
    EXPECT_EQ(DosGetFileSysHandle(file, &handle), 0u);
    ASSERT_EQ(DosCloseFile(file), 0u);

    // Creating again empties the file.
    ASSERT_EQ(DosCreateFile(&file, name.c_str(), DOS_MODE_WRITE), 0u);
    ASSERT_EQ(DosGetFileInformation(file, &info), 0u);
    EXPECT_EQ(info.size, 0u);
    ASSERT_EQ(DosCloseFile(file), 0u);
    ASSERT_EQ(DosDeleteFile(name.c_str()), 0u);
    // Asks the standard library, so the deletion is confirmed independently of the calls under
    // test.
    EXPECT_FALSE(fs::exists(name));
}

// DosSetEndOfFile takes the current position as the new end, so each call needs a seek before it.
// The file goes from 8 bytes to 3 and then to 6.
TEST_F(FileLibTest, SetEndOfFileCutsAndExtends) {
    const std::string name = Path("end.bin");
    DosFile* file = nullptr;
    ASSERT_EQ(DosCreateFile(&file, name.c_str(), DOS_MODE_WRITE), 0u);
    uint32_t count = 0;
    ASSERT_EQ(DosWriteFile(file, "abcdefgh", 8, &count), 0u);
    // The new position is optional: null may be passed when the caller does not want it.
    ASSERT_EQ(DosSeekSet(file, 3, nullptr), 0u);
    ASSERT_EQ(DosSetEndOfFile(file), 0u);
    ASSERT_EQ(DosSeekSet(file, 6, nullptr), 0u);
    ASSERT_EQ(DosSetEndOfFile(file), 0u);
    ASSERT_EQ(DosSeekSet(file, 0, nullptr), 0u);
    // Bytes 3 to 5 read as zeros and not as the "def" that was cut away. The explicit length 6 is
    // needed because a string built from the bare literal would end behind "abc".
    EXPECT_EQ(ReadWhole(file, 10), std::string("abc\0\0\0", 6));
    ASSERT_EQ(DosCloseFile(file), 0u);
}

TEST_F(FileLibTest, ErrorNumbers) {
    // The invalid start value shows that a failed open stores null itself, so a caller cannot
    // mistake an old pointer for an open file.
    DosFile* file = reinterpret_cast<DosFile*>(1);
    EXPECT_EQ(DosOpenFile(&file, Path("missing.bin").c_str(), DOS_MODE_READ), kNoSuchFile);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(DosOpenFileExW(&file, WidePath(u"нет.bin").c_str(), DOS_MODE_READ, DOS_ATTR_NORMAL), kNoSuchFile);
    // A missing folder gives the same number as a missing file, although Windows itself has
    // separate error codes for the two.
    EXPECT_EQ(DosCreateFile(&file, Path("no-folder/x.bin").c_str(), DOS_MODE_WRITE), kNoSuchFile);
    EXPECT_EQ(DosDeleteFile(Path("missing.bin").c_str()), kNoSuchFile);

    // A directory opened as a file: access denied, for reading and for writing.
    fs::create_directory(dir_ / "folder");
    // On POSIX a plain open() of a directory succeeds for reading and gives EISDIR for writing, so
    // the same denial in both cases is a rule of this interface, not the raw answer of the system.
    EXPECT_EQ(DosOpenFile(&file, Path("folder").c_str(), DOS_MODE_READ), kErrnoAccessDenied);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(DosOpenFile(&file, Path("folder").c_str(), DOS_MODE_WRITE), kErrnoAccessDenied);
    EXPECT_EQ(DosCreateFile(&file, Path("folder").c_str(), DOS_MODE_WRITE), kErrnoAccessDenied);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(DosDeleteFile(Path("folder").c_str()), kErrnoAccessDenied);
    // The refused create and delete must leave the folder in place.
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));

    // A file opened for reading cannot be written.
    MakeFile("ro.bin", "x");
    ASSERT_EQ(DosOpenFile(&file, Path("ro.bin").c_str(), DOS_MODE_READ), 0u);
    // Preset to 7 to show that a failed write resets the count to 0 and does not leave the
    // caller's old value.
    uint32_t count = 7;
    // Any nonzero result will do here; the exact number is left open.
    EXPECT_NE(DosWriteFile(file, "y", 1, &count), 0u);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(DosCloseFile(file), 0u);
}

// A file written under a name of its own and renamed over its target; the
// identity of an open file stays with it under its new name.
TEST_F(FileLibTest, NewFilesAreExclusiveAndRenamesReplace) {
    MakeFile("target.bin", "old");
    DosFile* file = reinterpret_cast<DosFile*>(1);
    // Unlike DosCreateFile, which empties an existing file, this form refuses the name and opens
    // nothing.
    EXPECT_EQ(DosCreateNewFileEx(&file, Path("target.bin").c_str(), DOS_MODE_WRITE, DOS_ATTR_NORMAL), kErrnoExists);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(DosCreateNewFileEx(&file, Path("no-folder/x.bin").c_str(), DOS_MODE_WRITE, DOS_ATTR_NORMAL),
              kNoSuchFile);
    const std::u16string wide = WidePath(u"новый.bin");
    ASSERT_EQ(DosCreateNewFileExW(&file, wide.c_str(), DOS_MODE_WRITE, DOS_ATTR_NORMAL), 0u);
    uint32_t count = 0;
    ASSERT_EQ(DosWriteFile(file, "new", 3, &count), 0u);
    DosFileInfo before{};
    // The identity has to be taken while the file still has its first name, so that it can be
    // compared after the rename.
    ASSERT_EQ(DosGetFileInformation(file, &before), 0u);
    EXPECT_NE(before.fileId, 0u);
    ASSERT_EQ(DosCloseFile(file), 0u);
    // The name is taken now that the file exists, even though no handle to it is open any more.
    EXPECT_EQ(DosCreateNewFileExW(&file, wide.c_str(), DOS_MODE_WRITE, DOS_ATTR_NORMAL), kErrnoExists);

    // The target already exists and must be replaced. POSIX rename() does so by itself, while on
    // Windows a move has to ask for it.
    ASSERT_EQ(DosRenameFileW(wide.c_str(), WidePath(u"target.bin").c_str()), 0u);
    EXPECT_FALSE(fs::exists(fs::path(wide)));
    ASSERT_EQ(DosOpenFile(&file, Path("target.bin").c_str(), DOS_MODE_READ), 0u);
    // The text "new" shows that the renamed file stands under the target's name and the content
    // "old" is gone.
    EXPECT_EQ(ReadWhole(file, 10), "new");
    DosFileInfo after{};
    ASSERT_EQ(DosGetFileInformation(file, &after), 0u);
    // A file is identified by volume and file number together, so both must survive the rename.
    EXPECT_EQ(after.volumeId, before.volumeId);
    EXPECT_EQ(after.fileId, before.fileId);
    ASSERT_EQ(DosCloseFile(file), 0u);
    MakeFile("other.bin", "other");
    ASSERT_EQ(DosOpenFile(&file, Path("other.bin").c_str(), DOS_MODE_READ), 0u);
    ASSERT_EQ(DosGetFileInformation(file, &after), 0u);
    // Both files exist at this moment, so their numbers must differ. Comparing with a deleted file
    // would prove nothing, as a file system may give its number out again.
    EXPECT_NE(after.fileId, before.fileId);
    ASSERT_EQ(DosCloseFile(file), 0u);
    ASSERT_EQ(DosRenameFile(Path("other.bin").c_str(), Path("target.bin").c_str()), 0u);
    // The first rename took the source away, so repeating it finds no file.
    EXPECT_EQ(DosRenameFile(Path("other.bin").c_str(), Path("target.bin").c_str()), kNoSuchFile);
}

// The name mixes Cyrillic, the numero sign and a character outside the basic plane, which takes a
// surrogate pair in UTF-16. Each wide call, from create to delete, has to arrive at the same file.
TEST_F(FileLibTest, WideNamesRoundTrip) {
    const std::u16string name = WidePath(u"Отчёт №5 \U0001F4BF.txt");
    DosFile* file = nullptr;
    ASSERT_EQ(DosCreateFileExW(&file, name.c_str(), DOS_MODE_WRITE, DOS_ATTR_NORMAL), 0u);
    uint32_t count = 0;
    ASSERT_EQ(DosWriteFile(file, "wide", 4, &count), 0u);
    ASSERT_EQ(DosCloseFile(file), 0u);
    // The system knows the file under the same name.
    EXPECT_TRUE(fs::exists(fs::path(name)));
    EXPECT_EQ(fs::file_size(fs::path(name)), 4u);

    ASSERT_EQ(DosOpenFileExW(&file, name.c_str(), DOS_MODE_READ, DOS_ATTR_NORMAL), 0u);
    EXPECT_EQ(ReadWhole(file, 10), "wide");
    ASSERT_EQ(DosCloseFile(file), 0u);

    DosFindDataW data{};
    ASSERT_EQ(DosDirGetFileInformationW(name.c_str(), &data), 0u);
    // The name comes back as the last component alone, without the folder that was passed in.
    EXPECT_EQ(std::u16string(data.name), u"Отчёт №5 \U0001F4BF.txt");
    EXPECT_EQ(data.sizeLow, 4u);

    DosFileBuf* buffered = nullptr;
    ASSERT_EQ(DosOpenFileBufW(&buffered, name.c_str(), DOS_MODE_READ), 0u);
    char text[8] = {};
    // Asks for 8 bytes of a 4-byte file: the buffered read succeeds with a short count just as the
    // plain one does.
    ASSERT_EQ(DosReadFileBuf(buffered, text, 8, &count), 0u);
    EXPECT_EQ(count, 4u);
    ASSERT_EQ(DosCloseFileBuf(buffered), 0u);

    ASSERT_EQ(DosDeleteFileW(name.c_str()), 0u);
    EXPECT_FALSE(fs::exists(fs::path(name)));

    // A lone surrogate names no file.
    const char16_t broken[] = {u'a', 0xD800, u'b', 0};
    // The unit 0xD800 opens a pair that the letter behind it cannot complete, so the text has no
    // UTF-8 form and creation must fail.
    EXPECT_NE(DosCreateFileExW(&file, broken, DOS_MODE_WRITE, DOS_ATTR_NORMAL), 0u);
}

// An 8-bit name is in the ANSI code page: the wide form names the same file.
TEST_F(FileLibTest, EightBitNamesAreAnsi) {
    char ansi[64];
    // Without a converted name the rest would test nothing, so a result of 0 or less ends the
    // test. The two accented letters are what tells an ANSI name from a UTF-8 one.
    ASSERT_GT(ConvertUtf16ToMb(u"Café crème.txt", ansi, sizeof ansi), 0);
    DosFile* file = nullptr;
    ASSERT_EQ(DosCreateFile(&file, Path(ansi).c_str(), DOS_MODE_WRITE), 0u);
    uint32_t count = 0;
    ASSERT_EQ(DosWriteFile(file, "ansi", 4, &count), 0u);
    ASSERT_EQ(DosCloseFile(file), 0u);
    // Opening by the wide name finds the file only if the 8-bit name was converted from the code
    // page when the file was made.
    ASSERT_EQ(DosOpenFileExW(&file, WidePath(u"Café crème.txt").c_str(), DOS_MODE_READ, DOS_ATTR_NORMAL), 0u);
    EXPECT_EQ(ReadWhole(file, 10), "ansi");
    ASSERT_EQ(DosCloseFile(file), 0u);

    DosDir* search = nullptr;
    DosFindData data{};
    // The pattern stops before the first accented letter, so matching does not depend on the code
    // page. The reported name must still be the ANSI bytes that created the file.
    ASSERT_EQ(DosDirFirst(&search, Dir().c_str(), "Caf*", 0, &data), 0u);
    EXPECT_STREQ(data.name, ansi);
    // The folder holds this one file, so the search ends right behind it.
    EXPECT_EQ(DosDirNext(search, &data), DOS_NO_MORE_FILES);
    EXPECT_EQ(DosDirClose(search), 0u);
    EXPECT_EQ(DosDeleteFile(Path(ansi).c_str()), 0u);
}

TEST_F(FileLibTest, LargeSparseFile) {
    const std::string name = Path("large.bin");
    DosFile* file = nullptr;
    ASSERT_EQ(DosCreateFile(&file, name.c_str(), DOS_MODE_WRITE), 0u);
    // That is 5,368,709,120, above the 4,294,967,296 values of a 32-bit number, so a position cut
    // to 32 bits anywhere on the way shows up. Only a few bytes are written, and a file system
    // with sparse files stores little for the gap.
    const uint64_t far = 5ull << 30;   // 5 GiB
    uint64_t position = 0;
    // Moves past the end of a still empty file; the write that follows makes it grow.
    ASSERT_EQ(DosSeekSetEx(file, far, &position), 0u);
    EXPECT_EQ(position, far);
    uint32_t count = 0;
    ASSERT_EQ(DosWriteFile(file, "TAIL", 4, &count), 0u);
    ASSERT_EQ(DosSeekEndEx(file, 0, &position), 0u);
    EXPECT_EQ(position, far + 4);
    DosFileInfo info{};
    ASSERT_EQ(DosGetFileInformation(file, &info), 0u);
    EXPECT_EQ(info.size, far + 4);

    // The 32-bit form cannot tell a position that far and leaves the file put.
    ASSERT_EQ(DosSeekSetEx(file, 100, &position), 0u);
    uint32_t shortPosition = 7;
    // The end lies at 5,368,709,124; cut to 32 bits that would be 1,073,741,828, a believable but
    // wrong position. The call reports the overflow instead and leaves the caller's variable at 7.
    EXPECT_EQ(DosSeekEnd(file, 0, &shortPosition), kOverflow);
    EXPECT_EQ(shortPosition, 7u);
    ASSERT_EQ(DosSeekEndEx(file, -4, &position), 0u);
    EXPECT_EQ(position, far);
    EXPECT_EQ(ReadWhole(file, 8), "TAIL");
    // Starts two bytes before the written text, so the read crosses from the gap, which reads as
    // zeros, into "TA".
    ASSERT_EQ(DosSeekSetEx(file, far - 2, &position), 0u);
    EXPECT_EQ(ReadWhole(file, 4), std::string("\0\0TA", 4));

    // This size is 1 * 2^32 + 10, so its two 32-bit halves, 1 and 10, are easy to tell apart in
    // the directory data below.
    ASSERT_EQ(DosSeekSetEx(file, (4ull << 30) + 10, &position), 0u);
    ASSERT_EQ(DosSetEndOfFile(file), 0u);
    ASSERT_EQ(DosGetFileInformation(file, &info), 0u);
    EXPECT_EQ(info.size, (4ull << 30) + 10);

    DosFindData data{};
    // The file is closed before the directory is asked, since on Windows the entry of an open file
    // may still show an old size.
    ASSERT_EQ(DosCloseFile(file), 0u);
    ASSERT_EQ(DosDirGetFileInformation(name.c_str(), &data), 0u);
    EXPECT_EQ(data.sizeHigh, 1u);
    EXPECT_EQ(data.sizeLow, 10u);

    // The buffered form reaches as far.
    DosFileBuf* buffered = nullptr;
    ASSERT_EQ(DosOpenFileBuf(&buffered, name.c_str(), DOS_MODE_WRITE), 0u);
    // The position lies 1 GiB less 10 bytes behind the present end, so the buffered write has to
    // extend the file again.
    ASSERT_EQ(DosSeekSetFileBufEx(buffered, far, &position), 0u);
    ASSERT_EQ(DosWriteFileBuf(buffered, "MORE", 4, &count), 0u);
    // No commit stands between the write and this seek, so the read must also see bytes that may
    // still wait in the buffer. From one byte before the text, 1 zero and 4 letters are left,
    // hence 5 of the 6 bytes asked for.
    ASSERT_EQ(DosSeekSetFileBufEx(buffered, far - 1, &position), 0u);
    char text[6] = {};
    ASSERT_EQ(DosReadFileBuf(buffered, text, 6, &count), 0u);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::string(text, 5), std::string("\0MORE", 5));
    ASSERT_EQ(DosCloseFileBuf(buffered), 0u);
    ASSERT_EQ(DosDeleteFile(name.c_str()), 0u);
}

// Random reads, writes and seeks through a small buffer, against a model of the file.
TEST_F(FileLibTest, BufferedFileMatchesAModel) {
    const std::string name = Path("buffered.bin");
    DosFileBuf* file = nullptr;
    ASSERT_EQ(DosCreateFileBuf(&file, name.c_str(), DOS_MODE_WRITE), 0u);
    DosFileBuf* bufferedReader = nullptr;
    // The model holds the bytes the file should have, and position holds where its pointer should
    // be. Each step changes the file and these two in the same way and compares the results.
    std::vector<unsigned char> model;
    // May lie beyond the end of the model after a seek.
    uint64_t position = 0;
    // With a fixed seed the generator gives the same sequence on every platform, so a failing step
    // can be repeated.
    std::mt19937 random(1234);
    for (int step = 0; step < 3000; ++step) {
        // Values 0 to 3 write, 4 to 7 read, 8 seeks with 64 bits, and 9 sets the end of the file
        // or seeks with 32 bits.
        const int action = static_cast<int>(random() % 10);
        // Small pieces mostly, now and then more than the whole buffer.
        const uint32_t size = random() % 20 == 0 ? 70000 + random() % 70000 : random() % 3000;
        if (action < 4) {
            std::vector<unsigned char> data(size);
            for (auto& byte : data)
                byte = static_cast<unsigned char>(random());
            uint32_t count = 0;
            ASSERT_EQ(DosWriteFileBuf(file, data.data(), size, &count), 0u);
            ASSERT_EQ(count, size);
            // Writing behind the end leaves a gap of zeros, which resize adds to the model too.
            // With 100 bytes, position 150 and size 20 the model grows to 170, and bytes 100 to
            // 149 are zero.
            if (model.size() < position + size)
                model.resize(position + size);
            std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(position));
            position += size;
        } else if (action < 8) {
            std::vector<unsigned char> data(size);
            uint32_t count = 0;
            ASSERT_EQ(DosReadFileBuf(file, data.data(), size, &count), 0u);
            // The comparison comes first because the sizes are unsigned: behind the end, the bare
            // subtraction would wrap to a huge number.
            const uint64_t available = model.size() > position ? model.size() - position : 0;
            ASSERT_EQ(count, std::min<uint64_t>(size, available)) << step;
            ASSERT_TRUE(std::equal(data.begin(), data.begin() + count,
                                   model.begin() + static_cast<std::ptrdiff_t>(position)))
                << step;
            // Moves by what was read, not by what was asked for, since a read at the end comes
            // back short.
            position += count;
        } else if (action == 8) {
            // Reaches up to 99 bytes behind the end, so that later writes have gaps to fill and
            // later reads start past the data.
            const uint64_t target = model.empty() ? 0 : random() % (model.size() + 100);
            uint64_t reached = 0;
            ASSERT_EQ(DosSeekSetFileBufEx(file, target, &reached), 0u);
            ASSERT_EQ(reached, target);
            position = target;
        } else if (step % 50 == 9) {
            // Of the steps with action 9, those numbered 9, 59, 109 and so on come here, which
            // leaves the file room to grow between cuts.
            ASSERT_EQ(DosSetEndOfFileBuf(file), 0u);
            // Cuts or extends, depending on which side of the old end the position lies; the
            // position itself stays.
            model.resize(position);
        } else {
            uint32_t reached = 0;
            // The added 1 allows the end itself as a target and avoids a remainder by zero while
            // the model is empty. The cast loses nothing: 3000 steps of less than 140,000 bytes
            // stay below 2^32.
            const uint32_t target = static_cast<uint32_t>(random() % (model.size() + 1));
            ASSERT_EQ(DosSeekSetFileBuf(file, target, &reached), 0u);
            ASSERT_EQ(reached, target);
            position = target;
        }
    }
    ASSERT_EQ(DosCommitFileBuf(file), 0u);
    ASSERT_EQ(DosCloseFileBuf(file), 0u);

    // What reached the disk is the model, read with a buffer of another size.
    ASSERT_EQ(DosOpenFileBufEx(&bufferedReader, name.c_str(), DOS_MODE_READ, 1000), 0u);
    // The 10 spare bytes would reveal a file longer than the model, as the count would then exceed
    // the model's size.
    std::vector<unsigned char> data(model.size() + 10);
    uint32_t count = 0;
    ASSERT_EQ(DosReadFileBuf(bufferedReader, data.data(), static_cast<uint32_t>(data.size()), &count), 0u);
    ASSERT_EQ(count, model.size());
    data.resize(count);
    EXPECT_TRUE(data == model);
    ASSERT_EQ(DosCloseFileBuf(bufferedReader), 0u);
}

TEST_F(FileLibTest, BufferedErrors) {
    DosFileBuf* file = reinterpret_cast<DosFileBuf*>(1);
    EXPECT_EQ(DosOpenFileBuf(&file, Path("missing").c_str(), DOS_MODE_READ), kNoSuchFile);
    EXPECT_EQ(file, nullptr);
    // Closing null must come back as an error instead of crashing.
    EXPECT_NE(DosCloseFileBuf(nullptr), 0u);
    EXPECT_NE(DosCloseFile(nullptr), 0u);
}

// ---- directory search -------------------------------------------------------------------------

class DirSearchTest : public FileLibTest {
protected:
    // The base folder must exist before MakeFile can use it. The entries are chosen for the
    // patterns: two with the same extension, one with another, one without any and one directory.
    void SetUp() override {
        FileLibTest::SetUp();
        MakeFile("a.txt", "aa");
        MakeFile("b.txt", "bbbb");
        MakeFile("c.dat", "c");
        MakeFile("ab", "");
        fs::create_directory(dir_ / "sub");
    }

    // Every name the search reports, and the result that ended it.
    std::multiset<std::string> Find(const std::string& pattern, uint32_t attributes, uint32_t* first = nullptr) {
        // A multiset keeps duplicates, so an entry reported twice makes the comparison fail.
        std::multiset<std::string> names;
        // An invalid start value, to show that a search that finds nothing stores null.
        DosDir* search = reinterpret_cast<DosDir*>(1);
        DosFindData data{};
        const uint32_t error = DosDirFirst(&search, Dir().c_str(), pattern.c_str(), attributes, &data);
        if (first != nullptr)
            *first = error;
        // A failed start leaves no search to close, so the helper returns at once with an empty
        // set.
        if (error != 0) {
            EXPECT_EQ(search, nullptr);
            return names;
        }
        uint32_t next = 0;
        // DosDirFirst has already delivered the first match, so the name is taken before the
        // search moves on.
        do {
            names.insert(data.name);
            if (names.count(data.name) == 1 && std::string(data.name) == "b.txt") {
                EXPECT_EQ(data.sizeLow, 4u);
                EXPECT_EQ(data.sizeHigh, 0u);
                EXPECT_EQ(data.attributes & DOS_ATTR_DIRECTORY, 0u);
            }
            if (std::string(data.name) == "sub") {
                EXPECT_NE(data.attributes & DOS_ATTR_DIRECTORY, 0u);
            }
        } while ((next = DosDirNext(search, &data)) == 0);
        // Makes sure the loop ended because the names ran out and not through some other error.
        EXPECT_EQ(next, DOS_NO_MORE_FILES);
        // Asking again behind the end must give the same answer.
        EXPECT_EQ(DosDirNext(search, &data), DOS_NO_MORE_FILES);
        EXPECT_EQ(DosDirClose(search), 0u);
        return names;
    }
};

TEST_F(DirSearchTest, PatternsAndAttributes) {
    using Names = std::multiset<std::string>;
    // The directory attribute adds directories to the files instead of asking for directories
    // alone, and it brings in the entries "." and ".." as well.
    EXPECT_EQ(Find("*", DOS_ATTR_DIRECTORY), (Names{".", "..", "a.txt", "ab", "b.txt", "c.dat", "sub"}));
    EXPECT_EQ(Find("*", 0), (Names{"a.txt", "ab", "b.txt", "c.dat"}));
    // By the DOS rule this pattern also finds "ab", which has no dot.
    EXPECT_EQ(Find("*.*", 0), (Names{"a.txt", "ab", "b.txt", "c.dat"}));
    EXPECT_EQ(Find("*.txt", 0), (Names{"a.txt", "b.txt"}));
    EXPECT_EQ(Find("?.txt", 0), (Names{"a.txt", "b.txt"}));
    EXPECT_EQ(Find("a*", 0), (Names{"a.txt", "ab"}));
    EXPECT_EQ(Find("?b", 0), (Names{"ab"}));
    EXPECT_EQ(Find("s?b", DOS_ATTR_DIRECTORY), (Names{"sub"}));
    // The star runs across the dot, so "c.dat" matches by its last letter.
    EXPECT_EQ(Find("*t", 0), (Names{"a.txt", "b.txt", "c.dat"}));
    EXPECT_EQ(Find("*x*", 0), (Names{"a.txt", "b.txt"}));
    EXPECT_EQ(Find("c.dat", 0), (Names{"c.dat"}));

    uint32_t first = 0;
    EXPECT_TRUE(Find("x*", 0, &first).empty());
    // An existing folder without a match ends the search at once with this result, unlike a folder
    // that is missing.
    EXPECT_EQ(first, DOS_NO_MORE_FILES);
    EXPECT_TRUE(Find("sub", 0, &first).empty());   // a directory when only files are asked for
    EXPECT_EQ(first, DOS_NO_MORE_FILES);
}

TEST_F(DirSearchTest, MissingFolder) {
    DosDir* search = reinterpret_cast<DosDir*>(1);
    DosFindData data{};
    // The folder itself is missing, which must be told apart from a folder in which nothing
    // matches.
    EXPECT_EQ(DosDirFirst(&search, Path("none").c_str(), "*", DOS_ATTR_DIRECTORY, &data), kNoSuchFile);
    EXPECT_EQ(search, nullptr);
}

TEST_F(DirSearchTest, WideSearchWithCyrillicNames) {
    DosFile* file = nullptr;
    ASSERT_EQ(DosCreateFileExW(&file, WidePath(u"Привет.txt").c_str(), DOS_MODE_WRITE, DOS_ATTR_NORMAL), 0u);
    ASSERT_EQ(DosCloseFile(file), 0u);
    ASSERT_EQ(DosCreateFileExW(&file, WidePath(u"Пока.dat").c_str(), DOS_MODE_WRITE, DOS_ATTR_NORMAL), 0u);
    ASSERT_EQ(DosCloseFile(file), 0u);

    std::set<std::u16string> names;
    DosDir* search = nullptr;
    DosFindDataW data{};
    const std::u16string dir = dir_.u16string();
    // The pattern begins with a letter that takes two bytes in UTF-8. Attribute 0 asks for files
    // alone.
    ASSERT_EQ(DosDirFirstW(&search, dir.c_str(), u"П*", 0, &data), 0u);
    do
        names.insert(data.name);
    while (DosDirNextW(search, &data) == 0);
    EXPECT_EQ(DosDirClose(search), 0u);
    EXPECT_EQ(names, (std::set<std::u16string>{u"Привет.txt", u"Пока.dat"}));

    names.clear();
    // Five question marks stand for the first five of the six letters of the longer name, so each
    // takes one character. A match over UTF-8 bytes would need two for each of them.
    ASSERT_EQ(DosDirFirstW(&search, dir.c_str(), u"?????т.txt", 0, &data), 0u);
    do
        names.insert(data.name);
    while (DosDirNextW(search, &data) == 0);
    EXPECT_EQ(DosDirClose(search), 0u);
    EXPECT_EQ(names, (std::set<std::u16string>{u"Привет.txt"}));
}

// Asks about a file, a directory and a missing path directly, without opening a search.
TEST_F(DirSearchTest, InformationOfOnePath) {
    DosFindData data{};
    ASSERT_EQ(DosDirGetFileInformation(Path("b.txt").c_str(), &data), 0u);
    EXPECT_STREQ(data.name, "b.txt");
    EXPECT_EQ(data.sizeLow, 4u);
    EXPECT_EQ(data.attributes & DOS_ATTR_DIRECTORY, 0u);
    ASSERT_EQ(DosDirGetFileInformation(Path("sub").c_str(), &data), 0u);
    EXPECT_STREQ(data.name, "sub");
    EXPECT_NE(data.attributes & DOS_ATTR_DIRECTORY, 0u);
    EXPECT_EQ(DosDirGetFileInformation(Path("none").c_str(), &data), kNoSuchFile);

    // The same times as the open file reports.
    DosFile* file = nullptr;
    ASSERT_EQ(DosOpenFile(&file, Path("b.txt").c_str(), DOS_MODE_READ), 0u);
    DosFileInfo info{};
    ASSERT_EQ(DosGetFileInformation(file, &info), 0u);
    ASSERT_EQ(DosCloseFile(file), 0u);
    ASSERT_EQ(DosDirGetFileInformation(Path("b.txt").c_str(), &data), 0u);
    // Both calls must describe the file with the same times. The access time is left out, as
    // opening or reading a file may change it.
    EXPECT_EQ(data.writeTime, info.writeTime);
    EXPECT_EQ(data.creationTime, info.creationTime);
}

// ---- volumes -------------------------------------------------------------------------------------

TEST_F(FileLibTest, VolumeOfTheTemporaryFolder) {
    DosVolumeInfo info{};
    ASSERT_EQ(DosGetVolumeInfoEx(Dir().c_str(), &info), 0u);
    EXPECT_GE(info.sectorSize, 512u);
    // A number and its predecessor share no bit only when it is a power of two: 4096 & 4095 is 0,
    // while 1536 & 1535 is 1024. The check above rules out 0, which would pass as well.
    EXPECT_EQ(info.sectorSize & (info.sectorSize - 1), 0u);
    EXPECT_GT(info.totalBytes, 0u);
    EXPECT_LE(info.freeBytes, info.totalBytes);
    EXPECT_GT(info.maxComponentLength, 0u);

    // A file still to be made lies on the volume of its folder.
    DosVolumeInfo later{};
    // Neither the file nor its folder exists, so the lookup has to climb to the nearest folder
    // that does.
    ASSERT_EQ(DosGetVolumeInfoEx(Path("not-yet/made.iso").c_str(), &later), 0u);
    EXPECT_EQ(later.serialNumber, info.serialNumber);
    EXPECT_EQ(later.sectorSize, info.sectorSize);
    ASSERT_EQ(DosGetVolumeInfoExW(WidePath(u"образ.iso").c_str(), &later), 0u);
    EXPECT_EQ(later.sectorSize, info.sectorSize);

    // The system's temporary folder therefore has to lie on a drive that counts as fixed.
    EXPECT_EQ(DosGetDriveTypeOfVolume(Dir().c_str()), DOS_DRIVE_FIXED);
    EXPECT_EQ(DosGetDriveTypeOfVolumeW(WidePath(u"файл").c_str()), DOS_DRIVE_FIXED);
}

}  // namespace
