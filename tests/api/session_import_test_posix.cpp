// A disc extended session by session through the public interface: a data
// volume records session 1 on the image recorder, then session volumes take
// the last session in, add, replace, rename and delete files, and record the
// next. Readers nobody here wrote (xorriso at each session's address, 7-Zip
// and udfinfo on the last session's UDF) see the expected tree with its bytes,
// and the files carried over keep their recorded addresses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "api/dev_handle.h"
#include "api/image_exports.h"
#include "device/image_file.h"
#include "device/virt_dev.h"
#include "qnapi32.h"
#include "support/image_dump.h"
#include "support/message_capture.h"
#include "support/outside_tool.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace {

// Runs cycles of recording, rereading and comparing. RecordFirst and RecordNext write a session to
// a recorder image, Flatten turns that image into a plain sector file plus the start of its last
// track, and outside tools read the file from that sector. The map expected_ is the model of the
// disc: Put, AddFile and Change alter it along with the tree or volume, so a check belongs right
// after the session it describes. RecordImageAsFirstSession goes beneath the public interface to
// give a disc a first session made elsewhere. Source paths carry a UTF-8 byte order mark in front.
std::string Marked(const std::string& path) {
    return "\xEF\xBB\xBF" + path;
}

// Helpers that return a string give an empty one on success and otherwise name the step that
// failed, mostly with its status. They cannot use gtest's ASSERT macros, which need a function
// returning void, so the tests compare the result with an empty string.
class SessionImport : public ::testing::Test {
protected:
    // Tests that loop over tools or media also call this by hand, to fill expected_ again for the
    // next round. On such a repeat the mkdir calls fail because the directories exist; their
    // results are not looked at, and Put writes the same contents once more.
    void SetUp() override {
        for (const char* tool : {"xorriso", "7zz", "udfinfo"}) {
            if (!HaveTool(tool))
                QN_SKIP_WITHOUT(std::string(tool) + " is not installed");
        }
        source_ = scratch_.File("source");
        mkdir(source_.c_str(), 0755);
        mkdir((source_ + "/docs").c_str(), 0755);
        mkdir((source_ + "/docs/deeper").c_str(), 0755);
        // No file lies in here, so no path in expected_ implies this directory; ExpectedTree has
        // to add it by name.
        mkdir((source_ + "/empty dir").c_str(), 0755);
        Put("readme.txt", "read me\n");
        Put("empty.dat", "");
        Put("docs/deeper/bottom.txt", "at the bottom\n");
        // The product stays within int: at most 99999 * 7919 = 791892081. The cast keeps the low
        // eight bits, so i = 1 gives 7919 >> 3 = 989, stored as 0xDD. The length is no multiple of
        // the sector size: 100000 bytes are 48 full sectors of 2048 and 1696 bytes in a 49th.
        std::string pattern;
        for (int i = 0; i < 100000; ++i)
            pattern += static_cast<char>((i * 7919) >> 3);
        Put("docs/data.bin", pattern);
        Put("docs/Mixed Case Name.text", "mixed\n");
        // A second empty file: other tools give empty files one shared
        // address, which must not make them one object.
        Put("docs/zero.bin", "");
    }

    // The path is relative to the source tree and uses forward slashes, the form ExpectedTree
    // splits into directories. When writing fails, ASSERT_TRUE leaves just this function, before
    // the model learns of the file.
    void Put(const std::string& path, const std::string& contents) {
        ASSERT_TRUE(WriteWholeFile(source_ + "/" + path, contents));
        expected_[path] = contents;
    }

    // The first call for a path creates the image, a later one opens it, and the medium then plays
    // no part. This is how RecordNext comes to extend the disc that RecordFirst made. The caller
    // closes the handle; a null result means failure, and its status stays in here.
    MXDEVHANDLE OpenImage(const std::string& image, uint32_t medium) {
        uint32_t status = 0;
        if (PathExists(image))
            return MxDevOpenImage(nullptr, &status, image.c_str());
        // Rewritable media hold one track over the whole disc: a small one here.
        const uint32_t capacity = medium == 12 ? 60000 : 0xFFFFFFFFu;
        mxImageOptions options = {sizeof(mxImageOptions), 0, medium, 0xFFFFFFFFu, capacity};
        return MxDevCreateImage(nullptr, &status, image.c_str(), &options);
    }

    // Session 1: the source tree as a data volume, with a boot image when given.
    std::string RecordFirst(const std::string& image, uint32_t medium, const std::string& bootImage = "") {
        mxVolOptions options;
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = MXVOL_DATA;
        options.Group.Data.FileSystems = MXFS_ALL;
        options.Group.Data.VolumeSetSize = 1;
        options.Group.Data.VolumeSetSequence = 1;
        // CheckUdf looks for this label in every session it reads. The outside images are labelled
        // the same for that reason.
        strcpy(options.Group.Data.VolumeId, "SESSIONS");
        // A value to recognise: 99 in a failure text means that the call failed without writing a
        // status.
        uint32_t status = 99;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
        if (volume == nullptr)
            return "MxVolCreate " + std::to_string(status);
        mxAddObject add;
        memset(&add, 0, sizeof add);
        add.StructLength = sizeof add;
        // add.Source points into this string, so it has to live until the files have been added. A
        // temporary passed straight from Marked would be gone by then.
        const std::string source = Marked(source_);
        add.Source = source.c_str();
        std::string failure;
        MXDEVHANDLE device = OpenImage(image, medium);
        mxBootImageParam boot;
        memset(&boot, 0, sizeof boot);
        boot.StructLength = sizeof boot;
        boot.Bootable = 1;
        boot.SectorCount = 4;
        // The first step that fails sets the text and the rest of the chain is skipped, but the
        // clean-up below runs either way. The files are added before the volume is mounted; a
        // session volume needs the opposite order, see RecordNext.
        if (!MxVolAddDirContentsSub(nullptr, &status, volume, &add))
            failure = "MxVolAddDirContentsSub " + std::to_string(status);
        else if (!bootImage.empty() && !MxVolAddBootDefaultImage(nullptr, &status, volume, bootImage.c_str(), &boot))
            failure = "MxVolAddBootDefaultImage " + std::to_string(status);
        else if (device == nullptr)
            failure = "image";
        else if (!MxVolMountDev(nullptr, &status, volume, device))
            failure = "MxVolMountDev " + std::to_string(status);
        else if (!MxVolWriteToDisc(nullptr, &status, volume, MXFINAL_CLOSE_SESSION))
            failure = "MxVolWriteToDisc " + std::to_string(status);
        // The volume goes first, as the device is mounted on it. Destroying it does not close the
        // device: ProjectReplayTakesTheSessionInAgain goes on using its device after destroying
        // the volume, so the handle needs its own MxDevClose.
        MxVolDestroy(nullptr, &status, volume);
        if (device != nullptr)
            MxDevClose(nullptr, &status, device);
        return failure;
    }

    // A further session: the last one taken in, then the changes of step `step`.
    std::string RecordNext(const std::string& image, uint32_t medium, int step) {
        // No file systems, set numbers or label are filled in here, unlike in RecordFirst. The
        // label SESSIONS that CheckUdf demands afterwards therefore has to come from the session
        // taken in.
        mxVolOptions options;
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = MXVOL_SESSION;
        uint32_t status = 99;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
        if (volume == nullptr)
            return "MxVolCreate " + std::to_string(status);
        MXDEVHANDLE device = OpenImage(image, medium);
        std::string failure;
        mxAddObject session;
        memset(&session, 0, sizeof session);
        session.StructLength = sizeof session;
        // The device is mounted before the session is asked for, because the session is read from
        // the mounted disc. The changes come after that, since they replace, rename and delete
        // files which exist in the volume only once the session is in.
        if (device == nullptr)
            failure = "image";
        else if (!MxVolMountDev(nullptr, &status, volume, device))
            failure = "MxVolMountDev " + std::to_string(status);
        else if (!MxVolAddSessionSub(nullptr, &status, volume, 0, &session))
            failure = "MxVolAddSessionSub " + std::to_string(status);
        if (failure.empty())
            failure = Change(volume, step);
        if (failure.empty() && !MxVolWriteToDisc(nullptr, &status, volume, MXFINAL_CLOSE_SESSION))
            failure = "MxVolWriteToDisc " + std::to_string(status);
        MxVolDestroy(nullptr, &status, volume);
        if (device != nullptr)
            MxDevClose(nullptr, &status, device);
        return failure;
    }

    // Puts the contents into a host file of its own and adds it under another name, so the name on
    // the disc comes from add.Name and not from the host path. The model changes only when the
    // call succeeded; a replaced file overwrites its entry because the key is the same.
    std::string AddFile(MXVOLHANDLE volume, const std::string& name, const std::string& destination,
                        const std::string& contents, uint32_t action) {
        // The running number keeps host files apart, even when two of them get the same name on
        // the disc or in different rounds of a loop.
        const std::string host = scratch_.File("new-" + std::to_string(++made_));
        WriteWholeFile(host, contents);
        const std::string source = Marked(host);
        mxAddObject add;
        memset(&add, 0, sizeof add);
        add.StructLength = sizeof add;
        add.Source = source.c_str();
        // An empty destination becomes a null pointer and means the root: readme.txt then has the
        // key "readme.txt", while a file sent to docs gets "docs/" in front.
        add.Destination = destination.empty() ? nullptr : destination.c_str();
        add.Name = name.c_str();
        add.Action = action;
        uint32_t status = 0;
        if (!MxVolAddFileSub(nullptr, &status, volume, &add))
            return "MxVolAddFileSub " + name + " " + std::to_string(status);
        expected_[(destination.empty() ? "" : destination + "/") + name] = contents;
        return "";
    }

    // Applies the edits of one step to the volume and the model together. Step 2 adds, replaces
    // and renames, step 4 adds one file to a volume that had none, and another number (the tests
    // pass 3) adds to the empty directory and deletes. The interface takes backslashes in paths,
    // the model forward slashes.
    std::string Change(MXVOLHANDLE volume, int step) {
        uint32_t status = 0;
        std::string failure;
        if (step == 2) {
            // MXADD_FAIL goes with names that must be new; readme.txt is there from the session
            // before, so it needs MXADD_REPLACE.
            failure = AddFile(volume, "added in two.txt", "docs", "second session\n", MXADD_FAIL);
            if (failure.empty())
                failure = AddFile(volume, "readme.txt", "", "read me again\n", MXADD_REPLACE);
            if (failure.empty() && !MxVolRenameFile(nullptr, &status, volume, "docs\\deeper\\bottom.txt",
                                                    "docs\\deeper\\renamed.txt"))
                failure = "MxVolRenameFile " + std::to_string(status);
            // A rename moves the contents to a new key. The old entry has to be read before it is
            // erased, or the new one would be empty.
            expected_["docs/deeper/renamed.txt"] = expected_["docs/deeper/bottom.txt"];
            expected_.erase("docs/deeper/bottom.txt");
        } else if (step == 4) {
            failure = AddFile(volume, "onto formatted.txt", "", "first files\n", MXADD_FAIL);
        } else {
            // 5000 bytes take two full sectors and 904 bytes of a third. The directory was empty
            // until now, so this also checks that an imported empty directory can be filled.
            failure = AddFile(volume, "third.bin", "empty dir", std::string(5000, 't'), MXADD_FAIL);
            if (failure.empty() && !MxVolDeleteFile(nullptr, &status, volume, "docs\\data.bin"))
                failure = "MxVolDeleteFile " + std::to_string(status);
            expected_.erase("docs/data.bin");
        }
        return failure;
    }

    // Turns the flat map into the form ReadTree gives: files with their contents, directories with
    // a trailing slash and an empty text. Pass false for withEmptyDir when the disc did not start
    // from the source tree, as with the formatted volumes.
    Tree ExpectedTree(bool withEmptyDir = true) const {
        Tree tree;
        for (const auto& [path, contents] : expected_) {
            tree[path] = contents;
            // Every slash yields one parent: "docs/deeper/renamed.txt" adds "docs/" and then
            // "docs/deeper/". Files that share a parent set the same entry again, which changes
            // nothing.
            for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
                tree[path.substr(0, slash) + "/"] = "";
        }
        if (withEmptyDir)
            tree["empty dir/"] = "";
        return tree;
    }

    // The flat image of the disc and the start of its last session.
    uint32_t Flatten(const std::string& image, const std::string& flat) {
        // Reads the image through a device object of its own, so the tests call this after the
        // recording handle has been closed.
        DriveDescriptor entry;
        FillImageRecorderEntry(&entry);
        VirtDev dev(nullptr, image.c_str(), &entry);
        DevStatus status = 0;
        EXPECT_TRUE(dev.Open(nullptr, &status)) << std::hex << status;
        EXPECT_TRUE(WriteFlatImage(&dev, flat));
        // lastTrack indexes the table directly. The start of the last track serves as the address
        // of the last session, which the readers get as their load sector.
        const uint32_t last = dev.config->lastTrack;
        return dev.trackTable->entries[last].start;
    }

    // {path: data sector} of the ISO 9660 tree at the session's address.
    std::map<std::string, std::string> Addresses(const std::string& flat, uint32_t start) {
        // Stays empty when xorriso fails or lists no file, as the exit code is not passed on.
        // Tests therefore assert that the first map is not empty, or use at(), which throws for a
        // path that is missing.
        std::map<std::string, std::string> addresses;
        int code = 0;
        const std::string text = Shell("xorriso -abort_on FAILURE -load sbsector " + std::to_string(start) +
                                           " -indev " + Quote(flat) + " -find / -type f -exec report_lba --",
                                       &code);
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            // "File data lba:  0 ,     LBA ,   blocks ,   size , 'path'"
            if (line.rfind("File data lba:", 0) != 0)
                continue;
            // The label before the colon is 14 characters long, so the fields start after it: the
            // first up to a comma is the extent number, the second the address.
            std::istringstream fields(line.substr(14));
            std::string extentNo, lba;
            std::getline(fields, extentNo, ',');
            std::getline(fields, lba, ',');
            // The path is what stands between the first quote and the closing one at the line's
            // end. With the quote at 50 in a line of 60 characters, 60 - 50 - 2 = 8 characters are
            // taken from 51 on.
            const size_t quote = line.find('\'');
            addresses[line.substr(quote + 1, line.size() - quote - 2)] =
                lba.substr(lba.find_first_not_of(' '));
        }
        return addresses;
    }

    // Compares the whole tree with the model, once through ISO 9660 and, unless udf is false, once
    // through UDF. The tag names the output directories, so two checks in one test need different
    // tags or the second would extract over the first.
    void CheckSession(const std::string& flat, uint32_t start, const std::string& tag, bool udf = true) {
        SCOPED_TRACE(tag);
        const Tree expected = ExpectedTree();
        int code = 0;
        const std::string joliet = scratch_.File("joliet-" + tag);
        // osirrox is xorriso under the name that lets it copy files out to the host's disk. The
        // load sector selects the session, so an older tree in the same file is not the one read.
        const std::string out = Shell("osirrox -abort_on FAILURE -load sbsector " + std::to_string(start) +
                                          " -indev " + Quote(flat) + " -extract / " + Quote(joliet),
                                      &code);
        EXPECT_EQ(code, 0) << out;
        // Extracted directories may come without write permission, and their contents could then
        // not be removed when the test is done.
        Shell("chmod -R u+w " + Quote(joliet));
        EXPECT_EQ(ReadTree(joliet), expected);
        if (udf)
            CheckUdf(flat, start, tag, expected);
    }

    // Works on a changed copy: the flat file itself stays as recorded, because tests read
    // addresses from it after this check. The volume's other descriptors keep their places, since
    // one sector is overwritten and none is inserted.
    void CheckUdf(const std::string& flat, uint32_t start, const std::string& tag, const Tree& expected) {
        int code = 0;
        // A drive finds the last session's anchor through the session's start;
        // the flat image gets it at 256, where readers of files look.
        std::string bytes = ReadWholeFile(flat);
        // The anchor lies 256 sectors into the session. For a session at sector 1000 that is
        // sector 1256, byte 2572288. The size check that follows keeps substr within the file and
        // makes sure of a whole sector.
        const size_t from = (size_t{start} + 256) * 2048;
        ASSERT_GE(bytes.size(), from + 2048);
        std::string anchor = bytes.substr(from, 2048);
        anchor[12] = 0;
        anchor[13] = 1;
        anchor[14] = 0;
        anchor[15] = 0;   // tag location 256
        // The tag's check sum is the sum modulo 256 of its 16 bytes without byte 4, where the sum
        // itself is stored. The new location changes bytes 12 to 15, so a reader would reject the
        // anchor with the old sum. The tag's CRC covers the bytes after the tag and stays right.
        uint8_t sum = 0;
        for (int i = 0; i < 16; ++i)
            if (i != 4)
                sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(anchor[i]));
        anchor[4] = static_cast<char>(sum);
        bytes.replace(size_t{256} * 2048, 2048, anchor);
        const std::string udfFlat = scratch_.File("udf-" + tag + ".flat");
        ASSERT_TRUE(WriteWholeFile(udfFlat, bytes));
        const std::string udf = scratch_.File("udf-" + tag);
        const std::string sevenZip = Shell("7zz x -tudf -y -o" + Quote(udf) + " " + Quote(udfFlat), &code);
        EXPECT_EQ(ReadTree(udf), expected) << sevenZip;
        const std::string info = Shell("udfinfo " + Quote(udfFlat), &code);
        EXPECT_EQ(code, 0) << info;
        // The label shows that the volume descriptors reached from the moved anchor are those of
        // the expected volume, not just that some UDF was found.
        EXPECT_NE(info.find("label=SESSIONS"), std::string::npos) << info;
    }

    ScratchDir scratch_;
    std::string source_;
    std::map<std::string, std::string> expected_;
    int made_ = 0;
};

// Records an image file's sectors as session 1 (one data track, the session
// closed) on a new image recorder DVD-R, as a drive would have it after
// another program recorded the image.
std::string RecordImageAsFirstSession(const std::string& recorder, const std::string& bytes) {
    // The order is fixed: the file is made, opened and locked before anything is written, and
    // unlocked last. The two early returns come before the session block is allocated, so there is
    // nothing to free on them.
    DriveDescriptor entry;
    FillImageRecorderEntry(&entry);
    VirtDev dev(nullptr, recorder.c_str(), &entry);
    DevStatus status = 0;
    dev.MakeFile(nullptr, 11, 0xFFFFFFFFu, 0xFFFFFFFFu, &status);
    if (status != 0)
        return "MakeFile";
    if (!dev.Open(nullptr, &status) || !dev.LockForRecording(nullptr, &status))
        return "lock";
    SessionBlock* block = new SessionBlock;
    std::string failure;
    // Rounds up to whole sectors: 4096 bytes give 2, 4097 give 3.
    const uint32_t blocks = static_cast<uint32_t>((bytes.size() + 2047) / 2048);
    // Fills the block with the device's own settings, and the code below overrides what this
    // recording needs. The call has to come first, or it would overwrite those changes.
    if (!dev.WrGetSession(nullptr, block, &status)) {
        failure = "WrGetSession";
    } else {
        // Kept for FinaliseSession at the end, which needs the disc's format as the device
        // reported it.
        const uint8_t format = block->format;
        block->discAtOnce = 0;
        // The session stays open when the data ends; the separate FinaliseSession call below
        // closes it.
        block->closing = SESSION_LEAVE_OPEN;
        block->trackCount = 1;
        memset(&block->tracks[0], 0, sizeof block->tracks[0]);
        block->tracks[0].length = blocks;
        block->tracks[0].modeWord = 34 | TRACK_COPY_PROHIBITED;
        std::string data = bytes;
        // Pads the last sector with zero bytes, so the data has exactly the length the track was
        // announced with.
        data.resize(size_t{blocks} * 2048);
        // Session, data, end, finalise, unlock: each step needs the one before, so the chain stops
        // at the first failure. WrData returns how many bytes it took, and a short count is a
        // failure too.
        if (!dev.WrSetSession(nullptr, block, &status))
            failure = "WrSetSession";
        else if (dev.WrData(nullptr, data.data(), static_cast<uint32_t>(data.size()), &status) != data.size())
            failure = "WrData";
        else if (!dev.WrEnd(nullptr, &status))
            failure = "WrEnd";
        else if (!dev.FinaliseSession(nullptr, format, 1, nullptr, &status))
            failure = "FinaliseSession";
        else if (!dev.UnlockFromRecording(nullptr, &status))
            failure = "unlock";
    }
    delete block;
    return failure;
}

// Images of other tools, recorded as session 1: the next session takes their
// tree in, changes it and records it; the old files keep their addresses.
TEST_F(SessionImport, ImagesOfOtherToolsAreExtended) {
    // The second command asks for no UDF, so its row sets udf to false and CheckSession leaves
    // CheckUdf out.
    const struct {
        const char* tool;
        const char* command;   // the image, then the source tree
        bool udf;
    } makers[] = {
        {"genisoimage", "genisoimage -quiet -J -udf -V SESSIONS -o %s %s", true},
        {"xorriso", "xorriso -as mkisofs -quiet -J -V SESSIONS -o %s %s", false},
    };
    for (const auto& maker : makers) {
        SCOPED_TRACE(maker.tool);
        if (!HaveTool(maker.tool))
            QN_SKIP_WITHOUT(std::string(maker.tool) + " is missing");
        // gtest has called this once already; the call matters from the second round on, when
        // expected_ was cleared and has to describe the unchanged source tree again.
        SetUp();
        const std::string iso = scratch_.File(std::string(maker.tool) + ".iso");
        char command[1024];
        snprintf(command, sizeof command, maker.command, Quote(iso).c_str(), Quote(source_).c_str());
        int code = 0;
        const std::string made = Shell(command, &code);
        ASSERT_EQ(code, 0) << made;
        const std::string recorder = scratch_.File(std::string(maker.tool) + ".img");
        ASSERT_EQ(RecordImageAsFirstSession(recorder, ReadWholeFile(iso)), "");
        // Read from the tool's own file, not from the recorder. The image is recorded from the
        // start of the disc, so its sector numbers are the disc's and compare directly with those
        // of the second session.
        const auto first = Addresses(iso, 0);
        ASSERT_FALSE(first.empty());

        ASSERT_EQ(RecordNext(recorder, 5, 2), "");
        const std::string flat = scratch_.File(std::string(maker.tool) + "-2.flat");
        const uint32_t start = Flatten(recorder, flat);
        EXPECT_GT(start, 0u);
        CheckSession(flat, start, std::string(maker.tool) + "-2", maker.udf);
        const auto second = Addresses(flat, start);
        EXPECT_EQ(second.at("/docs/data.bin"), first.at("/docs/data.bin"));
        // A rename changes the directory only: the new name must point at the sector where the old
        // one's data lies. With data.bin, which step 2 leaves alone, this shows that nothing was
        // copied.
        EXPECT_EQ(second.at("/docs/deeper/renamed.txt"), first.at("/docs/deeper/bottom.txt"));
        // SetUp overwrites its own entries but removes none. Without this, "added in two.txt" and
        // the renamed file would be expected on the next tool's disc.
        expected_.clear();
    }
}

// A volume mkudffs formatted (read-only access, as a recorded session has it)
// takes files in a second session.
TEST_F(SessionImport, FormattedUdfVolumesTakeFiles) {
    if (!HaveTool("mkudffs"))
        QN_SKIP_WITHOUT("mkudffs is missing (Debian package udftools)");
    for (const char* revision : {"1.02", "1.50", "2.01"}) {
        SCOPED_TRACE(revision);
        const std::string udfImage = scratch_.File(std::string("formatted-") + revision + ".udf");
        int code = 0;
        // 4M are 2048 blocks of 2048 bytes, so the anchor at 256 and a further one near the end
        // both have room.
        const std::string made = Shell("truncate -s 4M " + Quote(udfImage) +
                                           " && mkudffs --media-type=hd --read-only --blocksize=2048 --udfrev=" +
                                           revision + " --label=SESSIONS " + Quote(udfImage),
                                       &code);
        ASSERT_EQ(code, 0) << made;
        const std::string recorder = scratch_.File(std::string("formatted-") + revision + ".img");
        ASSERT_EQ(RecordImageAsFirstSession(recorder, ReadWholeFile(udfImage)), "");
        // The formatted volume holds no files, so the entries from SetUp and from the revision
        // before must go. After step 4 the model holds one file.
        expected_.clear();
        mkdir((source_ + "/docs").c_str(), 0755);
        ASSERT_EQ(RecordNext(recorder, 5, 4), "");
        const std::string flat = scratch_.File(std::string("formatted-") + revision + ".flat");
        const uint32_t start = Flatten(recorder, flat);
        // Only the UDF is checked, and without "empty dir": neither the source tree nor an ISO
        // 9660 volume was recorded in session 1.
        CheckUdf(flat, start, std::string("formatted-") + revision, ExpectedTree(false));
    }
}

// A session whose tree is damaged is refused with the importer's result and
// message, soon, and the volume is left without file systems.
TEST_F(SessionImport, DamagedSessionsAreRefused) {
    if (!HaveTool("genisoimage"))
        QN_SKIP_WITHOUT("genisoimage is missing");
    const std::string iso = scratch_.File("damaged.iso");
    int code = 0;
    const std::string made =
        Shell("genisoimage -quiet -J -udf -V SESSIONS -o " + Quote(iso) + " " + Quote(source_), &code);
    ASSERT_EQ(code, 0) << made;
    std::string bytes = ReadWholeFile(iso);
    // The Joliet root's extent moves far past the disc's end.
    for (uint32_t sector = 16; sector < 32; ++sector) {
        // Volume descriptors start at sector 16. Type 2 with the identifier CD001 is a
        // supplementary descriptor, the kind that carries the Joliet tree.
        char* d = &bytes[size_t{sector} * 2048];
        if (d[0] == 2 && memcmp(d + 1, "CD001", 5) == 0) {
            const uint32_t far = 0x00F00000u;
            for (int i = 0; i < 4; ++i) {
                // The root directory record starts at byte 156 and holds its extent twice: low
                // byte first at offset 2, high byte first at offset 6. Both copies get the new
                // value, so they still agree and the address is the only thing wrong. 0x00F00000
                // becomes 00 00 F0 00 and 00 F0 00 00.
                d[156 + 2 + i] = static_cast<char>(far >> (8 * i));
                d[156 + 9 - i] = static_cast<char>(far >> (8 * i));
            }
        }
    }
    const std::string recorder = scratch_.File("damaged.img");
    ASSERT_EQ(RecordImageAsFirstSession(recorder, bytes), "");
    mxVolOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = MXVOL_SESSION;
    uint32_t status = 0;
    MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
    ASSERT_NE(volume, nullptr);
    MXDEVHANDLE device = MxDevOpenImage(nullptr, &status, recorder.c_str());
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
    mxAddObject session;
    memset(&session, 0, sizeof session);
    session.StructLength = sizeof session;
    {
        // The capture covers just the import, so the message has to come from this call and not
        // from the refused file further down.
        MessageCapture capture;
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(MxVolAddSessionSub(nullptr, &status, volume, 0, &session));
        EXPECT_EQ(status, MXRC_BAD_STRUCTURE);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
        EXPECT_TRUE(capture.Contains(1025, "Illegal address found in Directory Record in ISO volume"));
    }
    // Without file systems the volume takes no files.
    const std::string host = scratch_.File("late.txt");
    // The host file is there and readable, so the refusal below comes from the volume's state and
    // not from a bad source.
    WriteWholeFile(host, "late\n");
    const std::string source = Marked(host);
    mxAddObject add;
    memset(&add, 0, sizeof add);
    add.StructLength = sizeof add;
    add.Source = source.c_str();
    EXPECT_FALSE(MxVolAddFileSub(nullptr, &status, volume, &add));
    MxVolDestroy(nullptr, &status, volume);
    MxDevClose(nullptr, &status, device);
}

// A session volume's project log holds the session request: replayed with the
// drive, the new volume takes the disc's session in again, then the files
// added after it.
TEST_F(SessionImport, ProjectReplayTakesTheSessionInAgain) {
    const std::string image = scratch_.File("replay.img");
    // The one recording in this test. Nothing is written to the disc later, so it still holds
    // session 1 alone when the project is replayed.
    ASSERT_EQ(RecordFirst(image, 5), "");
    mxVolOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = MXVOL_SESSION;
    uint32_t status = 0;
    MXVOLHANDLE volume = MxVolCreateFromOptions(nullptr, &status, &options, nullptr, 1);
    ASSERT_NE(volume, nullptr) << status;
    MXDEVHANDLE device = MxDevOpenImage(nullptr, &status, image.c_str());
    ASSERT_NE(device, nullptr) << status;
    ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
    mxAddObject session;
    memset(&session, 0, sizeof session);
    session.StructLength = sizeof session;
    ASSERT_TRUE(MxVolAddSessionSub(nullptr, &status, volume, 0, &session)) << status;
    ASSERT_EQ(AddFile(volume, "after.txt", "docs", "after the session\n", MXADD_FAIL), "");
    const std::string project = scratch_.File("session.prj");
    ASSERT_TRUE(MxVolSaveToFile(nullptr, &status, volume, project.c_str())) << status;
    // The volume is destroyed but the device stays open: the replay gets the same handle to take
    // the session in from.
    ASSERT_TRUE(MxVolDestroy(nullptr, &status, volume));

    MXVOLHANDLE replayed = MxVolCreateFromFile(nullptr, &status, project.c_str(), nullptr, 0, device);
    ASSERT_NE(replayed, nullptr) << status;
    // The first and last path come from the session on the disc, after.txt from the logged request
    // that followed it. Finding all three shows that both requests were replayed.
    for (const char* path : {"docs\\data.bin", "docs\\after.txt", "readme.txt"}) {
        SCOPED_TRACE(path);
        mxObjectInfo info;
        memset(&info, 0, sizeof info);
        info.StructLength = sizeof info;
        EXPECT_TRUE(MxVolGetObjectInfo(nullptr, &status, replayed, path, &info)) << status;
    }
    // A second session request is refused: the session is in already.
    EXPECT_FALSE(MxVolAddSessionSub(nullptr, &status, replayed, 0, &session));
    EXPECT_EQ(status, MXRC_NOT_ALLOWED);
    MxVolDestroy(nullptr, &status, replayed);
    MxDevClose(nullptr, &status, device);
}

// The line of a report that begins with `label`, empty when none.
std::string ReportLine(const std::string& report, const std::string& label) {
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        // A backward search from position 0 can match at the line's start only, so this is a
        // prefix test that does not scan the line.
        if (line.rfind(label, 0) == 0)
            return line;
    }
    return "";
}

// The last number of a line ("... LBA"), or the first after the colon.
uint64_t LastNumber(const std::string& line) {
    // For "img 4 535" the end is the index of the last 5 and begin the blank before 535, so three
    // digits are converted. When the line starts with the number, begin is npos; begin + 1 then
    // wraps to 0 and the length is still right. A line without digits gives 0.
    const size_t end = line.find_last_of("0123456789");
    if (end == std::string::npos)
        return 0;
    const size_t begin = line.find_last_not_of("0123456789", end);
    return std::stoull(line.substr(begin + 1, end - begin));
}

// Takes the first number because others may follow: "El Torito catalog : 33 1" gives 33. stoull
// skips the blanks after the colon and stops at the first character that is no digit. A line
// without a colon, such as the empty one for a missing label, gives 0.
uint64_t FirstNumberAfterColon(const std::string& line) {
    const size_t colon = line.find(':');
    return colon == std::string::npos ? 0 : std::stoull(line.substr(colon + 1));
}

// The boot record of an imported session goes on into the next one: a new
// catalogue whose default entry points at the image where session 1 holds it.
// An image of the application's own replaces it; a damaged catalogue costs
// the boot record (with a warning), never the session.
TEST_F(SessionImport, TheBootRecordGoesOnIntoTheNextSession) {
    if (!HaveTool("genisoimage"))
        QN_SKIP_WITHOUT("genisoimage is missing");
    std::string bootImage;
    for (int i = 0; i < 6144; ++i)
        bootImage += static_cast<char>((i * 131) >> 2);
    // Placed in the source tree, so the boot image is also a file of the volume. That is what lets
    // its sectors be carried over, and the model expects it as a file.
    Put("boot.img", bootImage);
    const std::string iso = scratch_.File("boot.iso");
    int code = 0;
    const std::string made = Shell("genisoimage -quiet -J -udf -V SESSIONS -b boot.img -no-emul-boot -o " +
                                       Quote(iso) + " " + Quote(source_),
                                   &code);
    ASSERT_EQ(code, 0) << made;
    const std::string original = ReadWholeFile(iso);
    // Reads the boot record of the session at the given sector, as text for ReportLine to search.
    const auto report = [](const std::string& image, uint32_t start) {
        int status = 0;
        return Shell("xorriso -abort_on FAILURE -load sbsector " + std::to_string(start) + " -indev " + Quote(image) +
                         " -report_el_torito plain",
                     &status);
    };
    const std::string before = report(iso, 0);
    const std::string entry = ReportLine(before, "El Torito boot img");
    ASSERT_NE(entry, "") << before;
    const uint64_t catalogue = FirstNumberAfterColon(ReportLine(before, "El Torito catalog "));
    // Sector 16 holds the first volume descriptor, so a catalogue must lie behind it. The check
    // also catches a missing report line, which gives 0, before the number is used as an offset.
    ASSERT_GT(catalogue, 16u) << before;
    const std::string ownImage = scratch_.File("own.img");
    ASSERT_TRUE(WriteWholeFile(ownImage, std::string(2048, 'o')));

    enum Kind { kCarried, kReplaced, kDamaged };
    const struct {
        Kind kind;
        const char* name;
    } cases[] = {{kCarried, "carried"}, {kReplaced, "replaced by the application"}, {kDamaged, "damaged catalogue"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so the damage does not reach another one. The catalogue's
        // sector becomes a byte offset: sector 40 would put the changed byte at 40 * 2048 + 4 =
        // 81924. XOR with a nonzero value is sure to change it.
        std::string bytes = original;
        // A changed identifier byte breaks the validation entry's check sum.
        if (c.kind == kDamaged)
            bytes[catalogue * 2048 + 4] ^= 0x5A;
        const std::string recorder = scratch_.File(std::string("boot-") + std::to_string(c.kind) + ".img");
        ASSERT_EQ(RecordImageAsFirstSession(recorder, bytes), "");
        const auto first = Addresses(iso, 0);

        mxVolOptions options;
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = MXVOL_SESSION;
        uint32_t status = 0;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
        ASSERT_NE(volume, nullptr);
        MXDEVHANDLE device = MxDevOpenImage(nullptr, &status, recorder.c_str());
        ASSERT_NE(device, nullptr);
        ASSERT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
        mxAddObject session;
        memset(&session, 0, sizeof session);
        session.StructLength = sizeof session;
        MessageCapture capture;
        EXPECT_TRUE(MxVolAddSessionSub(nullptr, &status, volume, 0, &session)) << status;
        // Checks both directions: the warning must appear for the damaged catalogue and must not
        // appear for the two good ones. The import itself succeeds in all three cases.
        EXPECT_EQ(capture.Contains(1025, "Bad validation entry in boot catalogue"), c.kind == kDamaged);
        EXPECT_EQ(AddFile(volume, "added.txt", "", "added in session 2\n", MXADD_FAIL), "");
        // Set after the import, so the application's image meets a boot record that is already
        // there and has to take its place.
        if (c.kind == kReplaced) {
            mxBootImageParam param;
            memset(&param, 0, sizeof param);
            param.StructLength = sizeof param;
            param.Bootable = 1;
            param.MediaType = MXBOOT_NO_EMULATION;
            param.SectorCount = 4;
            EXPECT_TRUE(MxVolAddBootDefaultImage(nullptr, &status, volume, ownImage.c_str(), &param)) << status;
        }
        EXPECT_TRUE(MxVolWriteToDisc(nullptr, &status, volume, MXFINAL_CLOSE_SESSION)) << status;
        MxVolDestroy(nullptr, &status, volume);
        MxDevClose(nullptr, &status, device);

        const std::string flat = scratch_.File(std::string("boot-") + std::to_string(c.kind) + ".flat");
        const uint32_t start = Flatten(recorder, flat);
        ASSERT_GT(start, 0u);
        const auto second = Addresses(flat, start);
        EXPECT_EQ(second.count("/added.txt"), 1u);
        // The file keeps its address in all three cases: replacing or losing the boot record does
        // not touch the file it pointed at.
        EXPECT_EQ(second.at("/boot.img"), first.at("/boot.img"));
        const std::string after = report(flat, start);
        const std::string carried = ReportLine(after, "El Torito boot img");
        switch (c.kind) {
        case kCarried: {
            // The whole line is compared, address included, so the entry must boot from the sector
            // in session 1 and keep its other values.
            EXPECT_EQ(carried, entry) << after;
            EXPECT_EQ(ReportLine(after, "El Torito img path"), ReportLine(before, "El Torito img path")) << after;
            // The catalogue is the new session's own; the image is not copied.
            EXPECT_GE(FirstNumberAfterColon(ReportLine(after, "El Torito catalog ")), start) << after;
            // Reads the image at the address the boot record gives: cmp skips that many bytes in
            // the flat file and none in the original, and compares the 6144 bytes of the image.
            const std::string compared =
                Shell("cmp -n " + std::to_string(bootImage.size()) + " -i " +
                          std::to_string(LastNumber(carried) * 2048) + ":0 " + Quote(flat) + " " +
                          Quote(source_ + "/boot.img"),
                      &code);
            EXPECT_EQ(code, 0) << compared;
            break;
        }
        case kReplaced: {
            ASSERT_NE(carried, "") << after;
            // The application's image is new data, so it has to lie in the session just recorded
            // and not at an older address.
            EXPECT_GE(LastNumber(carried), start) << after;
            const std::string compared = Shell("cmp -n 2048 -i " + std::to_string(LastNumber(carried) * 2048) +
                                                   ":0 " + Quote(flat) + " " + Quote(ownImage),
                                               &code);
            EXPECT_EQ(code, 0) << compared;
            break;
        }
        case kDamaged:
            // ReportLine gives an empty text when the line is missing, so this asks for a session
            // without a boot image.
            EXPECT_EQ(carried, "") << after;
            break;
        }
    }
}

// A rewritable disc holds one session over the whole disc: the next volume
// takes it in from its own data zone and records it again in place.
TEST_F(SessionImport, RewritableDiscsAreExtendedInPlace) {
    const std::string image = scratch_.File("rewritable.img");
    ASSERT_EQ(RecordFirst(image, 12), "");
    const std::string flat1 = scratch_.File("rewritable-1.flat");
    const uint32_t start1 = Flatten(image, flat1);
    const auto first = Addresses(flat1, start1);
    ASSERT_EQ(RecordNext(image, 12, 2), "");
    const std::string flat2 = scratch_.File("rewritable-2.flat");
    const uint32_t start2 = Flatten(image, flat2);
    // The second recording starts at the same sector instead of after the first, unlike on the
    // write-once media. The flat file of the first recording was made before it, as the image is
    // written over.
    EXPECT_EQ(start2, start1);
    CheckSession(flat2, start2, "rewritable-2");
    const auto second = Addresses(flat2, start2);
    EXPECT_EQ(second.at("/docs/data.bin"), first.at("/docs/data.bin"));
}

// A disc extended in place reuses what no file holds: a boot image outside
// the tree would be overwritten, so its boot record stays behind, with a warning.
TEST_F(SessionImport, ARewritableDiscLeavesABootImageNoFileHoldsBehind) {
    // Lies beside the source tree and not in it, so it reaches the disc through the boot record
    // alone and no directory entry names its sectors.
    const std::string bootImage = scratch_.File("outside.img");
    ASSERT_TRUE(WriteWholeFile(bootImage, std::string(2048, 'x')));
    const std::string image = scratch_.File("rewritable-boot.img");
    ASSERT_EQ(RecordFirst(image, 12, bootImage), "");
    const std::string flat1 = scratch_.File("rewritable-boot-1.flat");
    const uint32_t start1 = Flatten(image, flat1);
    int code = 0;
    const auto report = [&](const std::string& flat, uint32_t start) {
        return Shell("xorriso -abort_on FAILURE -load sbsector " + std::to_string(start) + " -indev " + Quote(flat) +
                         " -report_el_torito plain",
                     &code);
    };
    // Makes sure that the first recording has a boot image; without this the last check would also
    // pass on a disc that never had one.
    ASSERT_NE(ReportLine(report(flat1, start1), "El Torito boot img"), "");
    MessageCapture capture;
    ASSERT_EQ(RecordNext(image, 12, 2), "");
    EXPECT_TRUE(capture.Contains(
        1025, "Boot image of the imported session is held by no file: it is not carried into the new session"));
    const std::string flat2 = scratch_.File("rewritable-boot-2.flat");
    const uint32_t start2 = Flatten(image, flat2);
    // The files must come through whole although the boot record is dropped.
    CheckSession(flat2, start2, "rewritable-boot-2");
    const std::string after = report(flat2, start2);
    EXPECT_EQ(ReportLine(after, "El Torito boot img"), "") << after;
}

// Runs steps 2 and 3 on a disc of each kind and compares addresses across all three sessions. Each
// session must start behind the one before, and flat files are kept per session so that their
// addresses can be compared later.
TEST_F(SessionImport, ThreeSessionsOnEachWriteOnceFamily) {
    const struct {
        uint32_t api;
        const char* name;
    } media[] = {{2, "CD-R"}, {5, "DVD-R"}, {31, "BD-R"}};
    for (const auto& m : media) {
        SCOPED_TRACE(m.name);
        // Fills the model for this medium, since the round before changed and then cleared it.
        SetUp();
        const std::string image = scratch_.File(std::string(m.name) + ".img");
        ASSERT_EQ(RecordFirst(image, m.api), "");
        const std::string flat1 = scratch_.File(std::string(m.name) + "-1.flat");
        const uint32_t start1 = Flatten(image, flat1);
        const auto first = Addresses(flat1, start1);
        ASSERT_FALSE(first.empty());

        ASSERT_EQ(RecordNext(image, m.api, 2), "");
        const std::string flat2 = scratch_.File(std::string(m.name) + "-2.flat");
        const uint32_t start2 = Flatten(image, flat2);
        EXPECT_GT(start2, start1);
        CheckSession(flat2, start2, std::string(m.name) + "-2");
        const auto second = Addresses(flat2, start2);
        // Files carried over lie where session 1 put them.
        EXPECT_EQ(second.at("/docs/data.bin"), first.at("/docs/data.bin"));
        EXPECT_EQ(second.at("/empty.dat").empty(), false);
        // readme.txt was replaced in step 2, so its data must lie elsewhere. Equal addresses would
        // mean that the old file is still the one shown.
        EXPECT_NE(second.at("/readme.txt"), first.at("/readme.txt"));

        ASSERT_EQ(RecordNext(image, m.api, 3), "");
        const std::string flat3 = scratch_.File(std::string(m.name) + "-3.flat");
        const uint32_t start3 = Flatten(image, flat3);
        EXPECT_GT(start3, start2);
        CheckSession(flat3, start3, std::string(m.name) + "-3");
        const auto third = Addresses(flat3, start3);
        // Carried through two imports: the address from session 1 must survive being taken in and
        // recorded twice, the first time under a new name.
        EXPECT_EQ(third.at("/docs/deeper/renamed.txt"), first.at("/docs/deeper/bottom.txt"));
        // The address to keep is the one from session 2, where the file was replaced, not the one
        // from session 1.
        EXPECT_EQ(third.at("/readme.txt"), second.at("/readme.txt"));
        // Deleting takes the name out of the new tree. The data itself stays on the write-once
        // disc, where sessions 1 and 2 still refer to it.
        EXPECT_EQ(third.count("/docs/data.bin"), 0u);
        expected_.clear();
    }
}

}  // namespace
