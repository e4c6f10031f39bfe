// UDF images of every revision, alone and as an ISO 9660 + Joliet + UDF bridge,
// read back by readers nobody here wrote: udfinfo, 7-Zip (list and extract),
// libudfread (through a small reader of the tests' own) and, where it can,
// pycdlib. Names, sizes, times, nesting and bytes are compared with what the
// tests put in.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "base/cs.h"
#include "support/scratch.h"
#include "udf_fixture.h"

using namespace udftest;

namespace {

// Writes UDF images to disk and compares what independent readers report with what was put in.
// CheckCase does the work for one combination of revision, mode, flags and bridge: it builds and
// saves the image, runs the command-line tools through Execute, and walks the same file with
// libudfread, which is loaded at run time. The parsers turn the tools' text into maps keyed by
// path or field name, so that one loop over the expected tree can check the readers side by side.
// The image has to be saved first, as the outside readers get only its path. The two tests at the
// end supply the combinations.
struct Run {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a shell command and collects both output streams. A pipe from popen carries standard output
// only, so standard error goes through a file in the scratch folder, which the next call
// overwrites. The status stays -1 if the shell cannot be started, which no caller takes for
// success.
Run Execute(const std::string& command, const std::string& scratch) {
    Run run;
    const std::string errPath = scratch + "/stderr.txt";
    // TZ=UTC makes the tools print times that can be compared with TimeText on a machine in any
    // time zone. Paths are put in single quotes, so they must not contain one themselves.
    FILE* pipe = popen(("TZ=UTC " + command + " 2>'" + errPath + "'").c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[65536];
    size_t count;
    // Appending by count keeps zero bytes, and reading to the end before pclose keeps the command
    // from blocking on a full pipe.
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) != 0)
        run.out.append(buffer, count);
    // pclose waits for the command to end, so the error file is complete when it is read next.
    run.status = pclose(pipe);
    run.err = ReadWholeFile(errPath);
    return run;
}

// Gives a file time as 19 characters, such as 2021-06-01 12:00:00, the form in which 7-Zip's
// Modified field begins.
std::string TimeText(uint64_t fileTime) {
    CsSystemTime st = {};
    CsFileTimeToSystemTime(fileTime, &st);
    char text[64];
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{st.year}, unsigned{st.month},
             unsigned{st.day}, unsigned{st.hour}, unsigned{st.minute}, unsigned{st.second});
    return text;
}

// ---- libudfread, loaded by the test ---------------------------------------------------------
struct UdfRead {
    // The library fills this structure, so the order and types of its members must match the
    // library's own declaration.
    struct Dirent {
        unsigned int type;
        const char* name;
    };
    void* library = nullptr;
    // dlsym knows nothing of types, so a signature that differs from the library's would show up
    // only as a wrong call at run time.
    void* (*init)() = nullptr;
    int (*open)(void*, const char*) = nullptr;
    void (*close)(void*) = nullptr;
    const char* (*volumeId)(void*) = nullptr;
    void* (*opendir)(void*, const char*) = nullptr;
    void* (*opendirAt)(void*, const char*) = nullptr;
    Dirent* (*readdir)(void*, Dirent*) = nullptr;
    void (*closedir)(void*) = nullptr;
    void* (*fileOpenAt)(void*, const char*) = nullptr;
    int64_t (*fileSize)(void*) = nullptr;
    ssize_t (*fileRead)(void*, void*, size_t) = nullptr;
    void (*fileClose)(void*) = nullptr;

    bool Load() {
        library = dlopen("libudfread.so.0", RTLD_NOW);
        if (library == nullptr)
            return false;
        // Looks up one function and stores it with the type of the member passed in. The chain
        // below stops at the first name that is not found and makes Load return false.
        auto get = [&](auto& pointer, const char* name) {
            pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(dlsym(library, name));
            return pointer != nullptr;
        };
        return get(init, "udfread_init") && get(open, "udfread_open") && get(close, "udfread_close") &&
               get(volumeId, "udfread_get_volume_id") && get(opendir, "udfread_opendir") &&
               get(opendirAt, "udfread_opendir_at") && get(readdir, "udfread_readdir") &&
               get(closedir, "udfread_closedir") && get(fileOpenAt, "udfread_file_openat") &&
               get(fileSize, "udfread_file_size") && get(fileRead, "udfread_file_read") &&
               get(fileClose, "udfread_file_close");
    }
};

UdfRead& Libudfread() {
    // Both statics are initialised once, in this order, so the library is loaded a single time for
    // all cases. The expectation runs on each call, so a failed load is reported in every case
    // that asks for the library.
    static UdfRead read;
    static bool loaded = read.Load();
    EXPECT_TRUE(loaded) << "libudfread.so.0 not found";
    return read;
}

// Characters beyond the first plane as libudfread gives them: each surrogate
// encoded on its own (modified UTF-8).
std::string ModifiedUtf8(const std::u16string& text) {
    std::string out;
    // The units are taken one by one and surrogates are not joined, so 0xD83D becomes the three
    // bytes ED A0 BD instead of being part of a four-byte sequence.
    for (char16_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // For example, U+00C4 gives 0xC0 | 3 and 0x80 | 4, the bytes C3 84.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// The bytes stay empty for directories and for files too large to be read back; the size is
// recorded for files either way.
struct Walked {
    bool directory;
    uint64_t size;
    std::string bytes;
};

// Every entry below `dir`, by path, with the contents of files.
void WalkLibudfread(UdfRead& read, void* dir, const std::string& prefix, std::map<std::string, Walked>* out) {
    UdfRead::Dirent entry = {};
    // The names are collected first and opened afterwards, so the directory is read to its end
    // before the recursion starts. Each name is copied because the entry is reused by the next
    // readdir.
    std::vector<std::pair<std::string, unsigned int>> names;
    while (read.readdir(dir, &entry) != nullptr) {
        const std::string name = entry.name;
        // Following these two would lead the walk back into the same directories without end.
        if (name == "." || name == "..")
            continue;
        names.emplace_back(name, entry.type);
    }
    for (const auto& [name, type] : names) {
        const std::string path = prefix + name;
        if (type == 1) {
            (*out)[path] = {true, 0, {}};
            void* sub = read.opendirAt(dir, name.c_str());
            EXPECT_NE(sub, nullptr) << path;
            if (sub != nullptr) {
                // The handle of the parent stays open meanwhile, as its remaining names are opened
                // relative to it. The caller closes the handle it passed in.
                WalkLibudfread(read, sub, path + "/", out);
                read.closedir(sub);
            }
            continue;
        }
        void* file = read.fileOpenAt(dir, name.c_str());
        EXPECT_NE(file, nullptr) << path;
        if (file == nullptr)
            continue;
        Walked walked{false, static_cast<uint64_t>(read.fileSize(file)), {}};
        // Files above 64 MiB are not read into memory. A negative size from the library becomes a
        // huge unsigned number here and is skipped in the same way.
        if (walked.size <= 64 * 1024 * 1024) {
            walked.bytes.resize(static_cast<size_t>(walked.size));
            size_t done = 0;
            while (done < walked.bytes.size()) {
                // A call may deliver fewer bytes than asked for, so reading goes on from where the
                // last call stopped.
                const ssize_t got = read.fileRead(file, &walked.bytes[done], walked.bytes.size() - done);
                if (got <= 0)
                    break;
                done += static_cast<size_t>(got);
            }
            // After an error or an early end only the bytes really read remain, so the comparison
            // fails instead of accepting zero padding.
            walked.bytes.resize(done);
        }
        read.fileClose(file);
        (*out)[path] = walked;
    }
}

// 7-Zip's technical listing: path → fields.
std::map<std::string, std::map<std::string, std::string>> ParseSlt(const std::string& text) {
    std::map<std::string, std::map<std::string, std::string>> items;
    // The lines before the dashes describe the archive itself and have a Path of their own, which
    // would count as an additional entry. Without dashes the text is parsed from its start.
    std::istringstream lines(text.substr(text.find("----------") == std::string::npos ? 0 : text.find("----------")));
    std::map<std::string, std::string> current;
    std::string line;
    auto flush = [&]() {
        // A block without a Path, such as the empty one between two blank lines, is dropped.
        if (current.count("Path") != 0)
            items[current["Path"]] = current;
        current.clear();
    };
    while (std::getline(lines, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        // The split is at the first separator, so a value may contain " = " itself.
        const size_t eq = line.find(" = ");
        if (eq != std::string::npos)
            current[line.substr(0, eq)] = line.substr(eq + 3);
    }
    // The last block need not be followed by a blank line.
    flush();
    return items;
}

std::map<std::string, std::string> ParseUdfinfo(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        // The first line with a given name wins; later lines with the same name are ignored.
        if (eq != std::string::npos && fields.count(line.substr(0, eq)) == 0)
            fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

std::string RevisionText(uint16_t revision) {
    char text[8];
    // The revision holds its decimal digits as hexadecimal ones, so 0x0150 prints as 1.50 and
    // 0x0102 as 1.02.
    snprintf(text, sizeof text, "%x.%02x", revision >> 8, revision & 0xFF);
    return text;
}

struct Case {
    uint16_t revision;
    uint32_t mode;
    uint32_t flags;
    // When set, the image also carries ISO 9660 and Joliet, and the checks with pycdlib, xorriso
    // and isoinfo are run.
    bool bridge;
};

std::string CaseName(const Case& c) {
    char text[64];
    snprintf(text, sizeof text, "udf %s mode %u flags %u%s", RevisionText(c.revision).c_str(), c.mode, c.flags,
             c.bridge ? " bridge" : "");
    return text;
}

// Builds the standard tree for a case, writes it into the scratch folder and
// checks it with every reader.
void CheckCase(const Case& c) {
    SCOPED_TRACE(CaseName(c));
    ScratchDir scratch;
    ImageOptions options;
    options.revision = c.revision;
    options.mode = c.mode;
    options.flags = c.flags;
    options.bridge = c.bridge;
    UdfImage image(options);
    // The letter outside ASCII shows whether a reader decodes the label; in the UTF-8 output below
    // it must appear as C3 84.
    ASSERT_EQ(image.udf.fileSet->SetVolumeId(u"Quillon \u00c4 Label"), kSuccess);
    ASSERT_EQ(image.udf.fileSet->SetVolumeSet(u"Set Name", 1, 1, true), kSuccess);
    if (c.bridge) {
        EXPECT_EQ(image.iso.Primary()->Descriptor().SetVolumeId(u"QUILLON"), kSuccess);
        EXPECT_EQ(image.iso.Joliet()->Descriptor().SetVolumeId(u"Quillon"), kSuccess);
    }
    const std::vector<ExpectedEntry> tree = PopulateStandardTree(&image);
    ASSERT_EQ(image.Build(), kSuccess);
    const std::string path = scratch.File("image.iso");
    ASSERT_TRUE(image.Save(path));

    // The tests' own reader: structure, links, unique ids, metadata partition.
    UdfReader reader(image.Bytes());
    std::string error;
    ASSERT_TRUE(reader.Open(&error)) << error;
    // With revision 2.50 and mode 1 a metadata partition is expected, with 2.50 and mode 3 or with
    // 2.01 none.
    EXPECT_EQ(reader.metadata, (c.revision >= 0x0250 && c.mode != 3));

    // udfinfo: revision, label and identifiers, silent on its error output.
    const Run info = Execute("udfinfo '" + path + "'", scratch.path());
    EXPECT_EQ(info.status, 0) << info.err;
    // A warning fails the case even if udfinfo ends with status 0.
    EXPECT_EQ(info.err, "");
    auto fields = ParseUdfinfo(info.out);
    // One call to SetVolumeId has to reach all four places that udfinfo reads the label from.
    EXPECT_EQ(fields["label"], "Quillon \xc3\x84 Label");
    EXPECT_EQ(fields["lvid"], "Quillon \xc3\x84 Label");
    EXPECT_EQ(fields["vid"], "Quillon \xc3\x84 Label");
    EXPECT_EQ(fields["fsid"], "Quillon \xc3\x84 Label");
    // The full identifier has 16 characters in front of the name, which udfinfo leaves out of
    // vsid.
    EXPECT_EQ(fields["fullvsid"], "0123456789ABCDEFSet Name");
    EXPECT_EQ(fields["vsid"], "Set Name");
    EXPECT_EQ(fields["impid"], "*Tarvo UDF");
    EXPECT_EQ(fields["udfwriterev"], RevisionText(c.revision));
    // The revision needed for reading may differ from the one written, so it is taken from the
    // volume and not from the case.
    EXPECT_EQ(fields["udfrev"], RevisionText(image.udf.MinimumReadRevision()));
    EXPECT_EQ(fields["integrity"], "closed");
    EXPECT_EQ(fields["numdirs"], "6");
    EXPECT_EQ(fields["numfiles"], "11");

    // 7-Zip: the listing and the extracted bytes.
    const Run list = Execute("7zz l -slt -tudf '" + path + "'", scratch.path());
    EXPECT_EQ(list.status, 0) << list.err;
    auto items = ParseSlt(list.out);
    const std::string out = scratch.path() + "/x";
    // The type is forced to UDF because a bridge could be opened as ISO 9660 as well, and -y keeps
    // 7-Zip from waiting for an answer.
    const Run extract = Execute("7zz x -y -tudf '-o" + out + "' '" + path + "'", scratch.path());
    EXPECT_EQ(extract.status, 0) << extract.out << extract.err;

    // libudfread: the walk and every file read back.
    UdfRead& read = Libudfread();
    std::map<std::string, Walked> walked;
    if (read.library != nullptr) {
        void* udf = read.init();
        ASSERT_EQ(read.open(udf, path.c_str()), 0);
        EXPECT_STREQ(read.volumeId(udf), "Quillon \xc3\x84 Label");
        void* rootDir = read.opendir(udf, "/");
        ASSERT_NE(rootDir, nullptr);
        WalkLibudfread(read, rootDir, "", &walked);
        read.closedir(rootDir);
        read.close(udf);
    }

    // Equal counts, together with the search for each expected entry below, show that the readers
    // list nothing extra.
    EXPECT_EQ(items.size(), tree.size());
    EXPECT_EQ(walked.size(), tree.size());
    for (const ExpectedEntry& entry : tree) {
        const std::string name = Utf8(entry.path);
        SCOPED_TRACE(name);
        const ReadNode* node = reader.Find(entry.path);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->directory, entry.directory);
        auto item = items.find(name);
        ASSERT_NE(item, items.end());
        EXPECT_EQ(item->second["Folder"], entry.directory ? "+" : "-");
        // The two maps spell names beyond the first plane differently: 7-Zip's keys are plain
        // UTF-8, while libudfread encodes each surrogate separately.
        auto walk = walked.find(ModifiedUtf8(entry.path));
        if (read.library != nullptr) {
            ASSERT_NE(walk, walked.end());
            EXPECT_EQ(walk->second.directory, entry.directory);
        }
        if (entry.directory) {
            // Nineteen characters end at the seconds, so fractions that 7-Zip may print do not
            // matter.
            EXPECT_EQ(item->second["Modified"].substr(0, 19), "2021-06-01 12:00:00");
            struct stat st;
            EXPECT_EQ(stat((out + "/" + name).c_str(), &st), 0);
            continue;
        }
        const std::string bytes = entry.data->content.Bytes();
        EXPECT_EQ(item->second["Size"], std::to_string(bytes.size()));
        EXPECT_EQ(item->second["Modified"].substr(0, 19), TimeText(entry.data->write));
        // Comparing inside EXPECT_TRUE keeps the contents of large files out of the failure
        // message.
        EXPECT_TRUE(ReadWholeFile(out + "/" + name) == bytes) << "7-Zip extracted other bytes";
        EXPECT_TRUE(reader.Contents(*node) == bytes);
        if (read.library != nullptr) {
            EXPECT_TRUE(walk->second.bytes == bytes) << "libudfread read other bytes";
        }
    }

    // Both names of one file share its File Entry, with two links.
    const ReadNode* readme = reader.Find(u"readme.txt");
    const ReadNode* link = reader.Find(u"Dokumente/link to readme.txt");
    ASSERT_TRUE(readme != nullptr && link != nullptr);
    EXPECT_EQ(readme->linkCount, 2u);
    EXPECT_EQ(readme->uniqueId, link->uniqueId);
    // The File Identifier Descriptor has room for 32 bits of the unique id, so only the low half
    // is compared.
    EXPECT_EQ(readme->fidUniqueId, static_cast<uint32_t>(readme->uniqueId));

    if (c.bridge) {
        // pycdlib opens ISO 9660 images only, so it sees the bridges alone. The
        // version Debian ships reads File Entries (tag 261) only and refuses
        // the Extended File Entries of revisions 2.00 and later in
        // PyCdlib._parse_udf_file_entry; with a metadata partition it already
        // stops at the Logical Volume Descriptor, whose check of the second
        // map (UDFLogicalVolumeDescriptor.parse) measures the map's end against
        // the bytes left after its start, and it would then look for the File
        // Set Descriptor at block 0 of the physical partition. Those refusals
        // are accepted; any other failure, or a wrong walk once it opens, is not.
        const std::string script = scratch.File("walk.py");
        const std::string files = scratch.File("pycdlib");
        ASSERT_EQ(mkdir(files.c_str(), 0700), 0);
        // The script writes each file under a running number, which avoids creating folders and
        // odd names, and prints one line per file with path, size and number.
        WriteWholeFile(script,
                       "import pycdlib, sys\n"
                       "p = pycdlib.PyCdlib()\n"
                       "p.open(sys.argv[1])\n"
                       "n = 0\n"
                       "for top, dirs, files in p.walk(udf_path='/'):\n"
                       "    for f in files:\n"
                       "        path = (top.rstrip('/') + '/' + f)\n"
                       "        rec = p.get_record(udf_path=path)\n"
                       "        with open('%s/%d' % (sys.argv[2], n), 'wb') as out:\n"
                       "            p.get_file_from_iso_fp(out, udf_path=path)\n"
                       "        print(path[1:], rec.get_data_length(), n)\n"
                       "        n += 1\n"
                       "p.close()\n");
        const Run walk = Execute("/usr/bin/python3 '" + script + "' '" + path + "' '" + files + "'", scratch.path());
        // A refusal counts only with a failing status and one of the two known messages. The
        // message about the partition map is accepted only where a metadata partition exists.
        const bool refused = c.revision >= 0x0200 && walk.status != 0 &&
                             (walk.err.find("UDF File Entry Tag identifier not 261") != std::string::npos ||
                              (c.revision >= 0x0250 && c.mode != 3 &&
                               walk.err.find("Partition map goes beyond end of data") != std::string::npos));
        EXPECT_TRUE(refused || walk.status == 0) << walk.err;
        if (walk.status == 0) {
            std::map<std::string, std::pair<uint64_t, std::string>> listed;   // path → size, file
            std::istringstream lines(walk.out);
            std::string line;
            while (std::getline(lines, line)) {
                // Paths may contain spaces, so the line is split from its right end: the last
                // space precedes the number and the one before it the size. In "Dokumente/link to
                // readme.txt 12 3" the path keeps its own two spaces.
                const size_t index = line.rfind(' ');
                const size_t size = index == std::string::npos ? index : line.rfind(' ', index - 1);
                if (size == std::string::npos)
                    continue;
                listed[line.substr(0, size)] = {std::stoull(line.substr(size + 1, index - size - 1)),
                                                files + "/" + line.substr(index + 1)};
            }
            size_t expectedFiles = 0;
            for (const ExpectedEntry& entry : tree) {
                if (entry.directory)
                    continue;
                ++expectedFiles;
                auto found = listed.find(Utf8(entry.path));
                if (found == listed.end()) {
                    ADD_FAILURE() << "pycdlib did not list " << Utf8(entry.path) << "\n" << walk.out;
                    continue;
                }
                EXPECT_EQ(found->second.first, entry.data->content.size) << Utf8(entry.path);
                EXPECT_TRUE(ReadWholeFile(found->second.second) == entry.data->content.Bytes())
                    << "pycdlib read other bytes: " << Utf8(entry.path);
            }
            // Each expected file was looked up above, so an equal count rules out additional ones.
            EXPECT_EQ(listed.size(), expectedFiles) << walk.out;
        }
    }
    if (c.bridge) {
        // ISO 9660 and Joliet see the same files in the same sectors.
        const Run iso = Execute("xorriso -indev '" + path + "' -find / -exec lsdl", scratch.path());
        EXPECT_EQ(iso.status, 0) << iso.err;
        const Run isoinfo = Execute("isoinfo -d -i '" + path + "'", scratch.path());
        EXPECT_NE(isoinfo.out.find("Volume id: QUILLON"), std::string::npos) << isoinfo.out;
        for (const ExpectedEntry& entry : tree) {
            // An empty file has no data extent whose sector could be compared.
            if (entry.directory || entry.data->content.size == 0)
                continue;
            const ReadNode* node = reader.Find(entry.path);
            ASSERT_FALSE(node->extents.empty());
            // The extents of a node hold sectors counted from the start of the volume, so they
            // compare directly with GetSectorAddress.
            EXPECT_EQ(node->extents[0].first, entry.data->GetSectorAddress()) << Utf8(entry.path);
        }
        const Run joliet = Execute("isoinfo -l -J -i '" + path + "'", scratch.path());
        EXPECT_EQ(joliet.status, 0) << joliet.err;
        for (const char* name : {"three-mib.bin", "deep.txt", "readme.txt"}) {
            const std::string jolietName = name;
            EXPECT_NE(joliet.out.find(jolietName), std::string::npos) << name;
        }
        // The extents ISO 9660 records are the ones UDF records.
        const Run extents = Execute("xorriso -indev '" + path + "' -find / -type f -exec report_lba", scratch.path());
        const ReadNode* big = reader.Find(u"three-mib.bin");
        ASSERT_NE(big, nullptr);
        // The spaces around the number prevent a match inside a longer one, as 300 would otherwise
        // be found in 1300.
        EXPECT_NE(extents.out.find(" " + std::to_string(big->extents[0].first) + " "), std::string::npos)
            << extents.out;
    }
}

}  // namespace

// Mode 2 is tried at 1.50 only, and mode 3 at 2.50 and 2.60, where it does without the metadata
// partition. A failed assertion leaves CheckCase for that combination alone, and the loop goes on
// with the next.
TEST(UdfReaders, EveryRevisionAlone) {
    for (const Case& c : {Case{0x0102, 1, 0, false}, Case{0x0150, 1, 0, false}, Case{0x0150, 2, 0, false},
                          Case{0x0200, 1, 0, false}, Case{0x0201, 1, 0, false}, Case{0x0250, 1, 0, false},
                          Case{0x0250, 1, 16, false}, Case{0x0250, 3, 0, false}, Case{0x0260, 1, 0, false},
                          Case{0x0260, 1, 16, false}, Case{0x0260, 3, 0, false}})
        CheckCase(c);
}

// Repeats the eleven combinations with ISO 9660 and Joliet beside UDF, where the file systems have
// to agree on the sectors of the shared files.
TEST(UdfReaders, EveryRevisionAsBridge) {
    for (const Case& c : {Case{0x0102, 1, 0, true}, Case{0x0150, 1, 0, true}, Case{0x0150, 2, 0, true},
                          Case{0x0200, 1, 0, true}, Case{0x0201, 1, 0, true}, Case{0x0250, 1, 0, true},
                          Case{0x0250, 1, 16, true}, Case{0x0250, 3, 0, true}, Case{0x0260, 1, 0, true},
                          Case{0x0260, 1, 16, true}, Case{0x0260, 3, 0, true}})
        CheckCase(c);
}
