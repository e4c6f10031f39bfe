// Reading the tracks of recorded images into files: a mixed CD whose tracks
// must equal their sources (the ISO image genisoimage made, the samples sox
// made), and a DVD-R data disc that isoinfo reads from its track file; the
// copy descriptor that comes with them describes the disc.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/copy_desc.h"
#include "qnapi32.h"
#include "support/outside_tool.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace {

// Fixture that makes its own source material, records it to disc images and hands tests an open
// device to read back. SetUp builds a folder, an ISO image of it and a tone in WAV and raw form.
// RecordMixedCd() and RecordDvd() each fill a volume, pass it to Record() to be written and
// closed, and return the image path for Open(). The sources stay in the scratch folder, so tests
// can compare what they read with what went in.
class ReadTracks : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"sox", "genisoimage", "isoinfo", "cmp"}) {
            if (!HaveTool(tool))
                QN_SKIP_WITHOUT(std::string(tool) + " is not installed");
        }
        tree_ = scratch_.File("tree");
        // The 300000 random bytes of blob.bin do not fill a whole number of 2048-byte sectors
        // (about 146.5), so reading it back also exercises a partly used last sector. Random
        // content also means a misplaced sector cannot match by repetition.
        Shell("mkdir -p " + Quote(tree_ + "/docs") + " && printf 'hello\\n' > " + Quote(tree_ + "/docs/a.txt") +
              " && head -c 300000 /dev/urandom > " + Quote(tree_ + "/blob.bin"));
        iso_ = scratch_.File("data.iso");
        Shell("genisoimage -quiet -J -V READBACK -o " + Quote(iso_) + " " + Quote(tree_));
        tone_ = scratch_.File("tone.wav");
        // 0.7 s at 44100 Hz is 30870 stereo frames of 4 bytes, or 123480 bytes. That is 52.5 audio
        // sectors of 2352 bytes, so the recorded track must be padded.
        Shell("sox -n -r 44100 -c 2 -b 16 " + Quote(tone_) + " synth 0.7 sine 523 gain -3");
        const std::string raw = scratch_.File("tone.raw");
        // The raw samples come from the WAV file itself, not from a second synthesis, so they are
        // the very samples that get recorded. Signed 16-bit little-endian is the byte order in
        // which the track file is later compared.
        Shell("sox " + Quote(tone_) + " -t raw -e signed-integer -b 16 -L " + Quote(raw));
        pcm_ = ReadWholeFile(raw);
    }

    void TearDown() override {
        uint32_t status = 0;
        // Stays null when Open() was not reached or failed, and in the disc-copy test, which
        // closes its own handles.
        if (device_ != nullptr)
            MxDevClose(nullptr, &status, device_);
    }

    void Open(const std::string& image) {
        uint32_t status = 0;
        device_ = MxDevOpenImage(nullptr, &status, image.c_str());
        // A fatal assertion leaves only this function, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_NE(device_, nullptr) << status;
    }

    // Returns a string, and ASSERT_ macros need a void function, so the checks here are EXPECT_
    // and the fatal one sits in Record().
    std::string RecordMixedCd() {
        const std::string image = scratch_.File("mixed.img");
        mxVolOptions options;
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = MXVOL_TRACKS_CD;
        uint32_t status = 0;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
        EXPECT_NE(volume, nullptr);
        // The order fixes the track numbers the tests rely on: the ISO image becomes track 1
        // (".01.iso") and the tone track 2 (".02.pcm"). The second member of each pair is the
        // DataMode for that source.
        for (const auto& source : {std::make_pair(iso_, 0u), std::make_pair(tone_, 1u)}) {
            mxTrackParam param;
            memset(&param, 0, sizeof param);
            param.StructLength = MXTRACKPARAM_SIZE;
            param.DataMode = source.second;
            // The same param goes through both calls, so the track is added with whatever was
            // determined for its file. It is cleared for each source, so nothing carries over from
            // the ISO image to the tone.
            EXPECT_TRUE(MxVolDetermineTrackParam(nullptr, &status, source.first.c_str(), &param)) << status;
            EXPECT_TRUE(MxVolAddTrack(nullptr, &status, volume, 0, source.first.c_str(), &param)) << status;
        }
        Record(volume, image, 2);
        return image;
    }

    std::string RecordDvd() {
        const std::string image = scratch_.File("dvd.img");
        mxVolOptions options;
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = MXVOL_DATA;
        options.Group.Data.FileSystems = MXFS_ISO9660 | MXFS_JOLIET;
        options.Group.Data.VolumeSetSize = 1;
        options.Group.Data.VolumeSetSequence = 1;
        // The DVD test looks for this volume id in isoinfo's output.
        strcpy(options.Group.Data.VolumeId, "DVDREAD");
        uint32_t status = 0;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
        EXPECT_NE(volume, nullptr);
        mxAddObject add;
        memset(&add, 0, sizeof add);
        add.StructLength = sizeof add;
        // The path is preceded by the three bytes of the UTF-8 byte order mark. The string is a
        // named local because add.Source only points into it and must stay valid through
        // MxVolAddDirSub.
        const std::string source = "\xEF\xBB\xBF" + tree_;
        add.Source = source.c_str();
        EXPECT_TRUE(MxVolAddDirSub(nullptr, &status, volume, &add)) << status;
        Record(volume, image, 5);
        return image;
    }

    // Writes the volume to a new image and ends both handles. The volume has to be mounted on the
    // device before it is written, and the device is closed last so that the finished image can be
    // opened for reading. The medium number given here (2 for the CD, 5 for the DVD) is the one
    // tests expect back as MediumType.
    void Record(MXVOLHANDLE volume, const std::string& image, uint32_t medium) {
        uint32_t status = 0;
        mxImageOptions imageOptions = {sizeof(mxImageOptions), 0, medium, 0xFFFFFFFFu, 0xFFFFFFFFu};
        MXDEVHANDLE device = MxDevCreateImage(nullptr, &status, image.c_str(), &imageOptions);
        ASSERT_NE(device, nullptr) << status;
        EXPECT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
        EXPECT_TRUE(MxVolWriteToDisc(nullptr, &status, volume, MXFINAL_CLOSE_DISC)) << status;
        EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume)) << status;
        EXPECT_TRUE(MxDevClose(nullptr, &status, device)) << status;
    }

    // Leaves the Tracks table zero and sets UseDescriptor, which reads every track of the discs
    // used here. With the flag also zero, the same empty table selects nothing, as the track table
    // test shows. The flag works with a null descriptor argument too.
    static mxCopyParam AllTracks() {
        mxCopyParam param;
        memset(&param, 0, sizeof param);
        param.StructLength = sizeof param;
        param.UseDescriptor = 1;
        return param;
    }

    ScratchDir scratch_;
    std::string tree_;
    std::string iso_;
    std::string tone_;
    // Contents of the raw tone file, the expected start of the audio track.
    std::string pcm_;
    MXDEVHANDLE device_ = nullptr;
};

TEST_F(ReadTracks, AMixedCdsTracksEqualTheirSources) {
    ASSERT_NO_FATAL_FAILURE(Open(RecordMixedCd()));
    uint32_t status = 0;
    ASSERT_TRUE(MxDevBeginReadTracks(nullptr, &status, device_, nullptr)) << status;
    const std::string folder = scratch_.File("out");
    ASSERT_TRUE(MakeFolder(folder));
    // The three-character extension is dropped to form the base name: "disc.img" gives
    // "disc.01.iso" and "disc.02.pcm".
    const std::string name = folder + "/disc.img";
    const mxCopyParam param = AllTracks();
    std::vector<uint8_t> record(sizeof(mxCopyDesc), 0);
    auto* desc = reinterpret_cast<mxCopyDesc*>(record.data());
    desc->StructLength = sizeof(mxCopyDesc);
    ASSERT_TRUE(MxDevReadTracks(nullptr, &status, device_, name.c_str(), &param, desc, 0, 0)) << status;
    EXPECT_TRUE(MxDevEndReadTracks(nullptr, &status, device_));

    int code = -1;
    const std::string data = ReadWholeFile(iso_);
    // The comparison is limited to the ISO image's size, so extra sectors after it in the track
    // file are accepted. A track file that is too short still fails, because cmp reports the early
    // end.
    Shell("cmp -n " + std::to_string(data.size()) + " " + Quote(folder + "/disc.01.iso") + " " + Quote(iso_), &code);
    EXPECT_EQ(code, 0) << "track 1 is not the ISO image";
    const std::string audio = ReadWholeFile(folder + "/disc.02.pcm");
    // Must be fatal: if the file were shorter than the samples, the search for non-zero padding
    // below would start past its end, find nothing and pass.
    ASSERT_GE(audio.size(), pcm_.size());
    // Audio is read in whole 2352-byte sectors. The tone's 123480 bytes need at least 53 of them,
    // 124656 bytes, and the last 1176 or more must be zero.
    EXPECT_EQ(audio.size() % 2352, 0u);
    EXPECT_TRUE(audio.compare(0, pcm_.size(), pcm_) == 0) << "track 2 is not the source's samples";
    EXPECT_EQ(audio.find_first_not_of('\0', pcm_.size()), std::string::npos);

    // The copy descriptor: where the files are, and the disc they came from.
    EXPECT_STREQ(desc->Folder, (folder + "/").c_str());
    EXPECT_STREQ(desc->BaseName, "disc");
    EXPECT_EQ(desc->MediumType, 2u);
    EXPECT_EQ(desc->TrackCount, 2u);
    EXPECT_EQ(desc->LastSession, 1u);
    std::vector<uint8_t> kept(kCopyDescriptorSize);
    // Turns the exported form in the record into the layout whose entries are read below.
    ASSERT_TRUE(mx_cpy_import_desc(desc->Descriptor, sizeof desc->Descriptor, kept.data()));
    for (uint32_t n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        mxTrackInfo track;
        track.StructLength = sizeof track;
        ASSERT_TRUE(MxDevGetTrackInfo(nullptr, &status, device_, n, &track)) << status;
        uint32_t words[6];
        // Entries are indexed by the track number itself, so track 1 is at index 1, not 0. The
        // words are copied out because the buffer is plain bytes.
        memcpy(words, &kept[COPYDESC_ENTRIES + n * kCopyDescEntrySize], sizeof words);
        EXPECT_EQ(words[0], track.Kind);
        // Both tracks are in session 1, in line with LastSession above.
        EXPECT_EQ(words[2], 1u);
        EXPECT_EQ(words[3], n);
        EXPECT_EQ(words[4], track.StartAddress);
        EXPECT_EQ(words[5], track.Length);
    }
    // Exporting the imported descriptor must give back the original bytes. This covers all 65536
    // of them, including parts the entry checks above do not look at.
    std::vector<uint8_t> again(65536);
    ASSERT_TRUE(mx_cpy_export_desc(kept.data(), again.data(), static_cast<uint32_t>(again.size())));
    EXPECT_EQ(memcmp(again.data(), desc->Descriptor, again.size()), 0);
}

TEST_F(ReadTracks, ADvdDataTrackIsAnImageIsoinfoReads) {
    ASSERT_NO_FATAL_FAILURE(Open(RecordDvd()));
    uint32_t status = 0;
    ASSERT_TRUE(MxDevBeginReadTracks(nullptr, &status, device_, nullptr)) << status;
    const std::string name = scratch_.File("dvd.backup");
    const mxCopyParam param = AllTracks();
    std::vector<uint8_t> record(sizeof(mxCopyDescW), 0);
    auto* desc = reinterpret_cast<mxCopyDescW*>(record.data());
    desc->StructLength = sizeof(mxCopyDescW);
    // The wide name is made by widening each byte, which is right for ASCII paths. The vector has
    // no terminator of its own, so one is appended.
    std::vector<MXWCHAR> wideName(name.begin(), name.end());
    wideName.push_back(0);
    ASSERT_TRUE(MxDevReadTracksW(nullptr, &status, device_, wideName.data(), &param, desc, 0, 0)) << status;
    // An extension of more than three characters stays in the base name.
    std::string base;
    for (const MXWCHAR* c = desc->BaseName; *c != 0; ++c)
        base += static_cast<char>(*c);
    // "backup" has six characters, so the track file is "dvd.backup.01.iso", whereas "disc.img" in
    // the CD test loses its extension.
    EXPECT_EQ(base, "dvd.backup");
    EXPECT_EQ(desc->MediumType, 5u);
    EXPECT_EQ(desc->TrackCount, 1u);
    const std::string out = Shell("isoinfo -d -i " + Quote(name + ".01.iso"));
    EXPECT_NE(out.find("Volume id: DVDREAD"), std::string::npos) << out;
    const std::string listing = Shell("isoinfo -l -J -i " + Quote(name + ".01.iso"));
    EXPECT_NE(listing.find("blob.bin"), std::string::npos) << listing;
    int code = -1;
    // The volume's Joliet names keep their version suffix.
    const std::string compared =
        Shell("isoinfo -J -i " + Quote(name + ".01.iso") + " -x '/tree/blob.bin;1' | cmp - " + Quote(tree_ + "/blob.bin"), &code);
    // The pipeline's exit code is that of cmp, its last command. If isoinfo extracts nothing or
    // too little, cmp sees an early end and the code is not 0. The path starts with /tree because
    // the folder was added under its own name.
    EXPECT_EQ(code, 0) << compared << listing;
}

TEST_F(ReadTracks, TheTrackTableSelectsAndTheSessionMustBeOpen) {
    ASSERT_NO_FATAL_FAILURE(Open(RecordMixedCd()));
    const std::string folder = scratch_.File("sel");
    ASSERT_TRUE(MakeFolder(folder));
    const std::string name = folder + "/part";
    mxCopyParam param;
    memset(&param, 0, sizeof param);
    param.StructLength = sizeof param;
    // The table is indexed from 0, so track n is selected by Tracks[n - 1].
    param.Tracks[1] = 1;   // track 2 only
    uint32_t status = 0;
    // Has to run before MxDevBeginReadTracks: the arguments are the same as in the successful call
    // below, so the missing session is the only reason to refuse.
    EXPECT_FALSE(MxDevReadTracks(nullptr, &status, device_, name.c_str(), &param, nullptr, 0, 0));
    EXPECT_EQ(status, MXRC_NOT_ALLOWED);
    ASSERT_TRUE(MxDevBeginReadTracks(nullptr, &status, device_, nullptr)) << status;
    ASSERT_TRUE(MxDevReadTracks(nullptr, &status, device_, name.c_str(), &param, nullptr, 0, 0)) << status;
    EXPECT_FALSE(PathExists(name + ".01.iso"));
    // The file keeps the track's number on the disc, 02, although it is the only one read.
    EXPECT_TRUE(PathExists(name + ".02.pcm"));
    // An empty table reads nothing and succeeds.
    param.Tracks[1] = 0;
    // A fresh name is needed, since "part.02.pcm" already exists from the read above.
    const std::string other = folder + "/none";
    ASSERT_TRUE(MxDevReadTracks(nullptr, &status, device_, other.c_str(), &param, nullptr, 0, 0)) << status;
    EXPECT_FALSE(PathExists(other + ".02.pcm"));

    // Only a copy gets the wrong length, so param stays valid for the calls that follow. The table
    // is empty by now, which shows that arguments are checked even when there is nothing to read.
    mxCopyParam shortParam = param;
    shortParam.StructLength = 404;
    EXPECT_FALSE(MxDevReadTracks(nullptr, &status, device_, name.c_str(), &shortParam, nullptr, 0, 0));
    EXPECT_EQ(status, MXRC_BAD_VALUE);
    std::vector<uint8_t> record(sizeof(mxCopyDesc), 0);
    auto* desc = reinterpret_cast<mxCopyDesc*>(record.data());
    // The wide record's size is not accepted by the narrow call.
    desc->StructLength = sizeof(mxCopyDescW);
    EXPECT_FALSE(MxDevReadTracks(nullptr, &status, device_, name.c_str(), &param, desc, 0, 0));
    EXPECT_EQ(status, MXRC_BAD_VALUE);
    // The right length is restored so that the next refusal can only come from the name, which
    // ends in a slash and leaves no base name.
    desc->StructLength = sizeof(mxCopyDesc);
    const std::string folderOnly = folder + "/";
    EXPECT_FALSE(MxDevReadTracks(nullptr, &status, device_, folderOnly.c_str(), &param, desc, 0, 0));
    EXPECT_EQ(status, MXRC_BAD_FILE_NAME);
}

// A recorded disc copied to a second image recorder through the disc-copy
// export: every track read back from the copy equals the original's, and the
// copy describes the same tracks.
TEST_F(ReadTracks, ADiscCopiedToASecondRecorderHasTheSameTracks) {
    struct Case {
        const char* name;
        bool cd;
        uint32_t medium;
        uint32_t format;
        std::vector<std::string> tracks;   // the track files read out, by suffix
    };
    // The DVD is recorded as MXVOL_DATA by RecordDvd() but copied with MXVOL_TRACKS, while the CD
    // uses MXVOL_TRACKS_CD both times.
    const Case cases[] = {
        {"mixed CD", true, 2, MXVOL_TRACKS_CD, {".01.iso", ".02.pcm"}},
        {"DVD-R", false, 5, MXVOL_TRACKS, {".01.iso"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string original = c.cd ? RecordMixedCd() : RecordDvd();
        uint32_t status = 0;
        // Source, target and copy are held in local handles rather than device_, so each round
        // closes them itself.
        MXDEVHANDLE source = MxDevOpenImage(nullptr, &status, original.c_str());
        ASSERT_NE(source, nullptr) << status;
        const std::string copyImage = scratch_.File(std::string("copy-") + (c.cd ? "cd" : "dvd") + ".img");
        mxImageOptions imageOptions = {sizeof(mxImageOptions), 0, c.medium, 0xFFFFFFFFu, 0xFFFFFFFFu};
        MXDEVHANDLE target = MxDevCreateImage(nullptr, &status, copyImage.c_str(), &imageOptions);
        ASSERT_NE(target, nullptr) << status;
        mxVolOptions options;
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = c.format;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
        ASSERT_NE(volume, nullptr) << status;
        EXPECT_TRUE(MxVolMountDev(nullptr, &status, volume, target)) << status;
        mxCopyParam copyParam;
        // All zero apart from the length, and still the whole disc is copied. In MxDevReadTracks
        // the same parameters would select no track.
        memset(&copyParam, 0, sizeof copyParam);
        copyParam.StructLength = sizeof copyParam;
        EXPECT_TRUE(MxVolWriteDiscToDisc(nullptr, &status, volume, source, &copyParam)) << status;
        // The copy session opened for the call is closed again: reading still needs its own.
        const mxCopyParam none = AllTracks();
        EXPECT_FALSE(MxDevReadTracks(nullptr, &status, source, scratch_.File("unread").c_str(), &none, nullptr, 0, 0));
        EXPECT_EQ(status, MXRC_NOT_ALLOWED);
        EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume)) << status;
        // The target is closed before its image is opened again for reading. The source stays
        // open, as it is compared with the copy below.
        EXPECT_TRUE(MxDevClose(nullptr, &status, target)) << status;

        MXDEVHANDLE copied = MxDevOpenImage(nullptr, &status, copyImage.c_str());
        ASSERT_NE(copied, nullptr) << status;
        mxDiscInfo before;
        mxDiscInfo after;
        before.StructLength = after.StructLength = sizeof before;
        ASSERT_TRUE(MxDevGetDiscInfo(nullptr, &status, source, &before)) << status;
        ASSERT_TRUE(MxDevGetDiscInfo(nullptr, &status, copied, &after)) << status;
        EXPECT_EQ(after.FirstTrack, before.FirstTrack);
        EXPECT_EQ(after.LastTrack, before.LastTrack);
        EXPECT_EQ(after.LastSession, before.LastSession);
        // Equal start addresses and lengths show that the copy keeps the disc's layout, not just
        // its contents.
        for (uint32_t n = before.FirstTrack; n <= before.LastTrack; ++n) {
            SCOPED_TRACE(n);
            mxTrackInfo a;
            mxTrackInfo b;
            a.StructLength = b.StructLength = sizeof a;
            ASSERT_TRUE(MxDevGetTrackInfo(nullptr, &status, source, n, &a)) << status;
            ASSERT_TRUE(MxDevGetTrackInfo(nullptr, &status, copied, n, &b)) << status;
            EXPECT_EQ(b.Kind, a.Kind);
            EXPECT_EQ(b.StartAddress, a.StartAddress);
            EXPECT_EQ(b.Length, a.Length);
        }

        const std::string folder = scratch_.File(std::string("cmp-") + (c.cd ? "cd" : "dvd"));
        ASSERT_TRUE(MakeFolder(folder));
        const mxCopyParam all = AllTracks();
        // Each device gets its own read session. The two base names share a folder, so files of
        // the same track differ only in "/original" and "/copy".
        for (auto [device, base] : {std::make_pair(source, std::string("/original")), std::make_pair(copied, std::string("/copy"))}) {
            const std::string name = folder + base;
            ASSERT_TRUE(MxDevBeginReadTracks(nullptr, &status, device, nullptr)) << status;
            EXPECT_TRUE(MxDevReadTracks(nullptr, &status, device, name.c_str(), &all, nullptr, 0, 0)) << status;
            EXPECT_TRUE(MxDevEndReadTracks(nullptr, &status, device)) << status;
        }
        for (const std::string& suffix : c.tracks) {
            int code = -1;
            // No length limit here, unlike the comparison with the ISO image: the files must match
            // to the last byte, padding included.
            const std::string out = Shell("cmp " + Quote(folder + "/original" + suffix) + " " + Quote(folder + "/copy" + suffix), &code);
            EXPECT_EQ(code, 0) << suffix << ": " << out;
        }
        if (c.cd) {
            // The copy's data track is still the image it started as.
            int code = -1;
            // Comparing the two read-outs only shows that they agree with each other. This ties
            // the copy back to the source file.
            Shell("cmp -n " + std::to_string(ReadWholeFile(iso_).size()) + " " + Quote(folder + "/copy.01.iso") + " " +
                  Quote(iso_), &code);
            EXPECT_EQ(code, 0) << "the copy's track 1 is not the ISO image";
        }
        EXPECT_TRUE(MxDevClose(nullptr, &status, copied)) << status;
        EXPECT_TRUE(MxDevClose(nullptr, &status, source)) << status;
    }
}

}  // namespace
