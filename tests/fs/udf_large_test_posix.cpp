// A file of more than 4 GiB (from a sparse source, into a sparse image) and a
// directory of 10,000 entries, read back by 7-Zip, udfinfo and libudfread.
#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "support/scratch.h"
#include "udf_fixture.h"

using namespace udftest;

namespace {

// Writes volumes that strain the size limits and lets independent readers judge them. The tools
// run through this helper, which collects their output to the end and then stores the status from
// pclose, leaving it untouched if the pipe cannot be opened. libudfread is called directly through
// function pointers looked up at run time. Expected bytes come from the same content generator
// that filled the image, so multi-gigabyte data need not be held in memory.
std::string Shell(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = popen(("TZ=UTC " + command).c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[65536];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) != 0)
        out.append(buffer, count);
    *status = pclose(pipe);
    return out;
}

// Loads the library at run time, so the test program does not have to link to it. Get returns null
// if the library or the symbol is missing, and F must match the C signature exactly because the
// cast checks nothing.
struct Libudfread {
    void* library = dlopen("libudfread.so.0", RTLD_NOW);
    template <class F>
    F Get(const char* name) {
        return library != nullptr ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
    }
};

}  // namespace

TEST(UdfLarge, FileBeyondFourGibibytes) {
    ScratchDir scratch;
    const std::string path = scratch.File("large.img");
    ImageOptions options;
    options.revision = 0x0260;
    UdfImage image(options);
    ASSERT_EQ(image.udf.fileSet->SetVolumeId(u"LARGE"), kSuccess);
    // 4294979641 bytes, which no longer fits in 32 bits; a truncated size would come back as
    // 12345.
    const uint64_t size = (uint64_t{4} << 30) + 12345;
    FileData* big = image.Data(size, 7, true);
    image.File(nullptr, u"big.bin", big);
    image.File(nullptr, u"small.txt", image.Data(10, 8));
    auto sink = MakeFileSink(path);
    ASSERT_EQ(image.Build(sink.get()), kSuccess);
    // Destroying the sink closes its descriptor before other programs open the image.
    sink.reset();

    int exitCode = -1;
    const std::string info = Shell("udfinfo '" + path + "' 2>&1", &exitCode);
    EXPECT_EQ(exitCode, 0) << info;
    EXPECT_NE(info.find("label=LARGE"), std::string::npos) << info;
    const std::string list = Shell("7zz l -slt -tudf '" + path + "'", &exitCode);
    EXPECT_EQ(exitCode, 0);
    // Searching for the three lines as one string ties the size to this very file.
    EXPECT_NE(list.find("Path = big.bin\nFolder = -\nSize = " + std::to_string(size)), std::string::npos) << list;
    // The first and the last 64 KiB carry the pattern; 7-Zip extracts them in place.
    const std::string head = Shell("7zz e -so -tudf '" + path + "' big.bin | head -c 65536", &exitCode);
    // The status of a pipeline is that of its last command, here head or tail, so the comparison
    // of the bytes below is the real check of the extraction.
    const std::string tail = Shell("7zz e -so -tudf '" + path + "' big.bin | tail -c 65536", &exitCode);
    std::string expectedHead(65536, '\0'), expectedTail(65536, '\0');
    big->content.Fill(0, reinterpret_cast<uint8_t*>(&expectedHead[0]), 65536);
    big->content.Fill(size - 65536, reinterpret_cast<uint8_t*>(&expectedTail[0]), 65536);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 64 KiB of binary data.
    EXPECT_TRUE(head == expectedHead);
    EXPECT_TRUE(tail == expectedTail);

    Libudfread lib;
    // Has to stop the test here, since the pointers fetched below would be null and are called
    // without a further check.
    ASSERT_NE(lib.library, nullptr);
    auto init = lib.Get<void* (*)()>("udfread_init");
    auto open = lib.Get<int (*)(void*, const char*)>("udfread_open");
    auto fileOpen = lib.Get<void* (*)(void*, const char*)>("udfread_file_open");
    auto fileSize = lib.Get<int64_t (*)(void*)>("udfread_file_size");
    auto fileSeek = lib.Get<int64_t (*)(void*, int64_t, int)>("udfread_file_seek");
    auto fileRead = lib.Get<ssize_t (*)(void*, void*, size_t)>("udfread_file_read");
    auto fileClose = lib.Get<void (*)(void*)>("udfread_file_close");
    auto close = lib.Get<void (*)(void*)>("udfread_close");
    void* udf = init();
    ASSERT_EQ(open(udf, path.c_str()), 0);
    void* file = fileOpen(udf, "/big.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(static_cast<uint64_t>(fileSize(file)), size);
    // Across each extent boundary and at the end.
    for (uint64_t at : {uint64_t{0}, (uint64_t{1} << 30) - 2048 - 100, uint64_t{3} << 30, size - 5000}) {
        // An extent length has 30 bits, so the largest one in whole blocks is 2^30 - 2048 bytes.
        // The second offset lies 100 bytes before that mark, so its read takes 100 bytes from one
        // side and 4900 from the other. The last offset makes the read end exactly at the end of
        // the file.
        std::string bytes(5000, '\0'), expected(5000, '\0');
        ASSERT_EQ(fileSeek(file, static_cast<int64_t>(at), SEEK_SET), static_cast<int64_t>(at));
        ASSERT_EQ(fileRead(file, &bytes[0], bytes.size()), 5000);
        big->content.Fill(at, reinterpret_cast<uint8_t*>(&expected[0]), 5000);
        EXPECT_TRUE(bytes == expected) << at;
    }
    fileClose(file);
    close(udf);
}

TEST(UdfLarge, DirectoryOfTenThousandEntries) {
    for (uint16_t revision : {0x0102, 0x0260}) {
        // The trace shows the revision in decimal: 258 for 0x0102 and 608 for 0x0260.
        SCOPED_TRACE(revision);
        ScratchDir scratch;
        const std::string path = scratch.File("many.img");
        ImageOptions options;
        options.revision = revision;
        UdfImage image(options);
        UdfDirectory* dir = image.Dir(nullptr, u"many");
        // Sizes run from 0 to 4 in turn, which puts empty files among the others: entry 9999 has 4
        // bytes and entry 5000 has none, as the listing must show.
        for (int i = 0; i < 10000; ++i)
            image.File(dir, u"entry " + U16(std::to_string(i)) + u".txt", image.Data(i % 5, i));
        ASSERT_EQ(image.Build(), kSuccess);
        ASSERT_TRUE(image.Save(path));
        UdfReader reader(image.Bytes());
        std::string error;
        ASSERT_TRUE(reader.Open(&error)) << error;
        ASSERT_EQ(reader.Find(u"many")->children.size(), 10000u);
        EXPECT_EQ(reader.Contents(*reader.Find(u"many/entry 9999.txt")), image.files[9999]->content.Bytes());

        int exitCode = -1;
        const std::string list = Shell("7zz l -slt -tudf '" + path + "'", &exitCode);
        EXPECT_EQ(exitCode, 0);
        size_t count = 0;
        // The slash leaves out the line of the directory itself, so only its entries are counted.
        for (size_t at = list.find("Path = many/"); at != std::string::npos; at = list.find("Path = many/", at + 1))
            ++count;
        EXPECT_EQ(count, 10000u);
        EXPECT_NE(list.find("Path = many/entry 9999.txt\nFolder = -\nSize = 4\n"), std::string::npos);
        EXPECT_NE(list.find("Path = many/entry 5000.txt\nFolder = -\nSize = 0\n"), std::string::npos);
        const std::string info = Shell("udfinfo '" + path + "' 2>&1", &exitCode);
        EXPECT_NE(info.find("numfiles=10000"), std::string::npos) << info;
    }
}
