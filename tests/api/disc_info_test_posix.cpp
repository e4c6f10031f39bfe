// The disc, track and volume information of recorded images, compared with
// what cd-info (BIN/CUE form), isoinfo -d and udfinfo (flat form) make of the
// same discs: data discs on CD-R, DVD-R and BD-R, an audio CD and a mixed CD.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/dev_handle.h"
#include "qnapi32.h"
#include "support/image_dump.h"
#include "support/outside_tool.h"
#include "support/scratch.h"
#include "support/shell.h"
#include "support/volume_options.h"

namespace {

// Records discs to images, reads them back through the information exports and holds the results
// against what outside tools print for the same disc. The fixture prepares a file tree, an ISO
// image and a tone; RecordData or RecordTracks builds a volume from them and hands it to Mount,
// which writes and closes the image. A test then reopens it in an Opened, dumps it in a form the
// tools read, and picks values from their output with ValueAfter and CdInfoTracks. Narrow keeps
// the low byte of each character, enough for the ASCII identifiers compared here.
std::string Narrow(const MXWCHAR* text) {
    std::string out;
    for (; *text != 0; ++text)
        out += static_cast<char>(*text);
    return out;
}

// The value behind "key" on a line of the tool's output, up to the line end.
std::string ValueAfter(const std::string& out, const std::string& key) {
    // The first match counts wherever it stands in a line, so callers put a line break in front of
    // short keys such as vid= to match at a line start only. A missing key yields a text naming
    // it, which then shows up in the failed comparison.
    const size_t at = out.find(key);
    if (at == std::string::npos)
        return "<missing " + key + ">";
    const size_t start = at + key.size();
    // If no line break follows, find gives npos; the count is then larger than what is left and
    // substr stops at the end of the output.
    std::string value = out.substr(start, out.find('\n', start) - start);
    while (!value.empty() && value.back() == ' ')
        value.pop_back();
    while (!value.empty() && value.front() == ' ')
        value.erase(0, 1);
    return value;
}

// cd-info's tracks: LSN by track number (170 the lead-out) and their kinds.
std::map<uint32_t, std::pair<uint32_t, std::string>> CdInfoTracks(const std::string& out) {
    std::map<uint32_t, std::pair<uint32_t, std::string>> tracks;
    std::istringstream lines(out);
    std::string line;
    bool inList = false;
    while (std::getline(lines, line)) {
        if (line.find("CD-ROM Track List") != std::string::npos) {
            inList = true;
            continue;
        }
        // Lines count only after the list's title, and the column heading is passed over.
        if (!inList || line.find("#:") != std::string::npos)
            continue;
        std::istringstream fields(line);
        std::string number, msf, lsn, type;
        if (!(fields >> number >> msf >> lsn >> type))
            break;
        // stoul stops at the first character that is no digit, so a number printed as "1:" gives
        // 1.
        const uint32_t n = static_cast<uint32_t>(std::stoul(number));
        tracks[n] = {static_cast<uint32_t>(std::stoul(lsn)), type};
        if (n == 170)
            break;
    }
    return tracks;
}

struct Source {
    std::string path;
    uint32_t mode;   // the track's data mode for MxVolAddTrack
};

class DiscInfo : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"sox", "cd-info", "genisoimage", "isoinfo", "udfinfo"}) {
            if (!HaveTool(tool))
                QN_SKIP_WITHOUT(std::string(tool) + " is not installed");
        }
        const std::string folder = scratch_.File("tree");
        Shell("mkdir -p " + Quote(folder + "/docs") + " && printf 'hello\\n' > " + Quote(folder + "/docs/a.txt") +
              " && head -c 200000 /dev/urandom > " + Quote(folder + "/blob.bin"));
        tree_ = folder;
        iso_ = scratch_.File("data.iso");
        // -J adds Joliet to ISO 9660 and no UDF is asked for, so the mixed disc is expected to
        // report exactly these two file systems.
        Shell("genisoimage -quiet -J -V TRACKDATA -o " + Quote(iso_) + " " + Quote(folder));
        tone_ = scratch_.File("tone.wav");
        // Half a second at 44100 Hz is 22050 samples. A CD sector holds 588 stereo samples, which
        // makes 37.5 sectors, so the tone does not end on a sector boundary.
        Shell("sox -n -r 44100 -c 2 -b 16 " + Quote(tone_) + " synth 0.5 sine 440 gain -3");
    }

    // A data volume of the tree on a new image of the public medium type.
    std::string RecordData(uint32_t medium) {
        const std::string image = scratch_.File("data-" + std::to_string(medium) + ".img");
        mxVolOptions options = DataVolumeOptions("INFODISC");
        strcpy(options.Group.Data.VolumeSetId, "INFOSET");
        uint32_t status = 0;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
        // EXPECT rather than ASSERT: ASSERT returns without a value and can only stand in a void
        // function.
        EXPECT_NE(volume, nullptr) << status;
        mxAddObject add;
        memset(&add, 0, sizeof add);
        add.StructLength = sizeof add;
        const std::string source = "\xEF\xBB\xBF" + tree_;
        add.Source = source.c_str();
        EXPECT_TRUE(MxVolAddDirSub(nullptr, &status, volume, &add)) << status;
        Mount(volume, image, medium);
        return image;
    }

    // A track disc (CD-R) of the sources.
    std::string RecordTracks(const std::string& name, const std::vector<Source>& sources) {
        const std::string image = scratch_.File(name + ".img");
        mxVolOptions options;
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = MXVOL_TRACKS_CD;
        uint32_t status = 0;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
        EXPECT_NE(volume, nullptr) << status;
        // Sources become tracks in the order given, which has to match the order of kinds in the
        // test's table.
        for (const Source& source : sources) {
            mxTrackParam param;
            memset(&param, 0, sizeof param);
            param.StructLength = MXTRACKPARAM_SIZE;
            param.DataMode = source.mode;
            EXPECT_TRUE(MxVolDetermineTrackParam(nullptr, &status, source.path.c_str(), &param)) << status;
            EXPECT_TRUE(MxVolAddTrack(nullptr, &status, volume, 0, source.path.c_str(), &param)) << status;
        }
        Mount(volume, image, 2);
        return image;
    }

    // Takes over the volume: it is written and destroyed, and the image is closed, so the volume
    // handle is dead afterwards and the caller reopens the image by its path.
    void Mount(MXVOLHANDLE volume, const std::string& image, uint32_t medium) {
        uint32_t status = 0;
        mxImageOptions imageOptions = {sizeof(mxImageOptions), 0, medium, 0xFFFFFFFFu, 0xFFFFFFFFu};
        MXDEVHANDLE device = MxDevCreateImage(nullptr, &status, image.c_str(), &imageOptions);
        ASSERT_NE(device, nullptr) << status;
        EXPECT_TRUE(MxVolMountDev(nullptr, &status, volume, device)) << status;
        // Closing the whole disc, not just the session, is why the CD test expects Appendable to
        // be 0.
        EXPECT_TRUE(MxVolWriteToDisc(nullptr, &status, volume, MXFINAL_CLOSE_DISC)) << status;
        EXPECT_TRUE(MxVolDestroy(nullptr, &status, volume)) << status;
        EXPECT_TRUE(MxDevClose(nullptr, &status, device)) << status;
    }

    ScratchDir scratch_;
    std::string tree_;
    std::string iso_;
    std::string tone_;
};

// Closes the device when it goes out of scope, also when an ASSERT leaves the test early. In the
// loops that happens at the end of each pass.
struct Opened {
    MXDEVHANDLE device = nullptr;
    ~Opened() {
        uint32_t status = 0;
        if (device != nullptr)
            MxDevClose(nullptr, &status, device);
    }
    // The public handle is a pointer to an MxDevHandle; the dump helpers need the device inside
    // it.
    DevBase* dev() const { return reinterpret_cast<MxDevHandle*>(device)->device(); }
};

TEST_F(DiscInfo, CdsAgreeWithCdInfo) {
    // kinds has one entry for each expected track, so its size also gives the last track number.
    // The rows copy tone_ and iso_, which are set in SetUp, so the table has to be built inside
    // the test.
    struct Disc {
        const char* name;
        bool data;   // a data volume rather than tracks
        std::vector<Source> sources;
        std::vector<uint32_t> kinds;
        const char* cdInfoKind;   // cd-info's word for the first track
    } discs[] = {
        {"data", true, {}, {MXTRACK_MODE1}, "data"},
        {"audio", false, {{tone_, 1}, {tone_, 1}}, {MXTRACK_AUDIO, MXTRACK_AUDIO}, "audio"},
        {"mixed", false, {{iso_, 0}, {tone_, 1}}, {MXTRACK_MODE1, MXTRACK_AUDIO}, "data"},
    };
    for (const Disc& disc : discs) {
        SCOPED_TRACE(disc.name);
        const std::string image = disc.data ? RecordData(2) : RecordTracks(disc.name, disc.sources);
        Opened opened;
        uint32_t status = 0;
        opened.device = MxDevOpenImage(nullptr, &status, image.c_str());
        ASSERT_NE(opened.device, nullptr) << status;
        const std::string bin = image + ".bin";
        const std::string cue = image + ".cue";
        ASSERT_TRUE(WriteBinCue(opened.dev(), bin, cue));
        const std::string out = Shell("cd-info --no-device-info --no-cddb -c " + Quote(cue));
        const auto listed = CdInfoTracks(out);

        mxDiscInfo info;
        memset(&info, 0, sizeof info);
        info.StructLength = sizeof info;
        ASSERT_TRUE(MxDevGetDiscInfo(nullptr, &status, opened.device, &info)) << status;
        EXPECT_EQ(info.MediumType, 2u);
        EXPECT_EQ(info.DiscState, 1u);
        EXPECT_EQ(info.FirstTrack, 1u);
        EXPECT_EQ(info.LastTrack, disc.kinds.size());
        EXPECT_EQ(info.LastSession, 1u);
        EXPECT_EQ(info.Appendable, 0u);
        ASSERT_EQ(listed.size(), disc.kinds.size() + 1) << out;
        for (uint32_t n = 1; n <= disc.kinds.size(); ++n) {
            SCOPED_TRACE(n);
            mxTrackInfo track;
            memset(&track, 0, sizeof track);
            track.StructLength = sizeof track;
            ASSERT_TRUE(MxDevGetTrackInfo(nullptr, &status, opened.device, n, &track)) << status;
            EXPECT_EQ(track.Kind, disc.kinds[n - 1]);
            EXPECT_EQ(track.State, 3u);   // closed
            EXPECT_EQ(track.Session, 1u);
            EXPECT_EQ(track.StartAddress, listed.at(n).first) << out;
            // A track is bounded by the start of the next one, the last track by the lead-out,
            // listed under 170. Its length may fall short of that bound but must not pass it.
            const uint32_t next = n < disc.kinds.size() ? listed.at(n + 1).first : listed.at(170).first;
            EXPECT_LE(track.StartAddress + track.Length, next);
            // Disc time runs 150 frames ahead of the sector address, at 75 frames a second. Track
            // 1 at address 0 gives 150 frames: 0 minutes, 2 seconds, 0 frames.
            const uint32_t frames = track.StartAddress + 150;
            EXPECT_EQ(track.Minutes * 60 * 75 + track.Seconds * 75 + track.Frames, frames);
            if (n == 1) {
                EXPECT_EQ(track.Minutes, 0u);
                EXPECT_EQ(track.Seconds, 2u);
                EXPECT_EQ(track.Frames, 0u);
            }
        }
        EXPECT_EQ(listed.at(1).second, disc.cdInfoKind) << out;
        // The CD family counts the end address (as its free blocks) from -150.
        EXPECT_EQ(listed.at(170).first + 150, info.EndAddress) << out;
        // The older form of the track record has no state.
        uint8_t old[40];
        // The 36-byte form goes into a 40-byte buffer, so 0xCC still standing at byte 36 shows
        // that the call kept to the length given.
        memset(old, 0xCC, sizeof old);
        const uint32_t oldLength = 36;
        memcpy(old, &oldLength, 4);
        ASSERT_TRUE(MxDevGetTrackInfo(nullptr, &status, opened.device, 1,
                                      reinterpret_cast<mxTrackInfo*>(old))) << status;
        uint32_t session = 0;
        uint32_t start = 0;
        memcpy(&session, old + 12, 4);
        memcpy(&start, old + 28, 4);
        EXPECT_EQ(session, 1u);
        EXPECT_EQ(start, listed.at(1).first);
        EXPECT_EQ(old[36], 0xCC);

        // The first track decides: the data disc and the mixed disc have a volume to describe,
        // while the audio disc has none and must be refused.
        if (disc.kinds[0] == MXTRACK_MODE1) {
            mxVolumeInfoW volume;
            memset(&volume, 0, sizeof volume);
            volume.StructLength = sizeof volume;
            ASSERT_TRUE(MxDevGetVolumeInfoW(nullptr, &status, opened.device, &volume)) << status;
            const std::string flat = image + ".iso";
            // Only the data track goes into the flat copy: from its start to that of the second
            // track, or to the lead-out when it is the only one. The mixed disc's audio stays out.
            ASSERT_TRUE(WriteFlatImage(opened.dev(), flat, listed.at(1).first,
                                       (disc.kinds.size() > 1 ? listed.at(2).first : listed.at(170).first) -
                                           listed.at(1).first));
            const std::string iso = Shell("isoinfo -d -i " + Quote(flat));
            if (disc.data) {
                const std::string udf = Shell("udfinfo " + Quote(flat));
                EXPECT_EQ(Narrow(volume.VolumeId), ValueAfter(udf, "\nvid=")) << udf;
                // The recorded set identifier has 16 characters in front of the part udfinfo
                // prints as vsid, so they are cut off before comparing. substr throws if the
                // identifier is shorter than that.
                EXPECT_EQ(Narrow(volume.VolumeSetId).substr(16), ValueAfter(udf, "\nvsid=")) << udf;
                EXPECT_EQ(volume.FileSystems, uint32_t{MXFS_ALL});
            } else {
                EXPECT_EQ(Narrow(volume.VolumeId), ValueAfter(iso, "Volume id:")) << iso;
                EXPECT_EQ(volume.FileSystems, uint32_t{MXFS_ISO9660 | MXFS_JOLIET});
            }
            EXPECT_EQ(std::to_string(volume.VolumeSetSize), ValueAfter(iso, "Volume set size is:")) << iso;
            EXPECT_EQ(std::to_string(volume.VolumeSetSequence), ValueAfter(iso, "Volume set sequence number is:"));
        } else {
            mxVolumeInfo volume;
            volume.StructLength = sizeof volume;
            EXPECT_FALSE(MxDevGetVolumeInfo(nullptr, &status, opened.device, &volume));
            EXPECT_EQ(status, MXRC_WRONG_MEDIUM);
        }
    }
}

TEST_F(DiscInfo, DvdAndBdDataDiscsAgreeWithIsoinfoAndUdfinfo) {
    for (uint32_t medium : {5u, 31u}) {
        SCOPED_TRACE(medium);
        const std::string image = RecordData(medium);
        Opened opened;
        uint32_t status = 0;
        opened.device = MxDevOpenImage(nullptr, &status, image.c_str());
        ASSERT_NE(opened.device, nullptr) << status;
        mxDiscInfo info;
        memset(&info, 0, sizeof info);
        info.StructLength = sizeof info;
        ASSERT_TRUE(MxDevGetDiscInfo(nullptr, &status, opened.device, &info)) << status;
        EXPECT_EQ(info.MediumType, medium);
        EXPECT_EQ(info.DiscState, 1u);
        EXPECT_EQ(info.LastTrack, 1u);
        EXPECT_EQ(info.Content, uint32_t{MXFS_ALL});
        mxTrackInfo track;
        memset(&track, 0, sizeof track);
        track.StructLength = sizeof track;
        ASSERT_TRUE(MxDevGetTrackInfo(nullptr, &status, opened.device, 1, &track)) << status;
        EXPECT_EQ(track.StartAddress, 0u);
        EXPECT_EQ(track.Minutes + track.Seconds + track.Frames, 0u);   // no time on these media

        const std::string flat = image + ".iso";
        ASSERT_TRUE(WriteFlatImage(opened.dev(), flat));
        const std::string iso = Shell("isoinfo -d -i " + Quote(flat));
        const std::string udf = Shell("udfinfo " + Quote(flat));
        // The track may be longer than the volume, so it is only required to be no shorter than
        // the size isoinfo reads. If that line is missing, stoul throws on the placeholder text
        // and the test fails.
        EXPECT_GE(track.Length, std::stoul(ValueAfter(iso, "Volume size is:"))) << iso;
        mxVolumeInfo volume;
        // The narrow record is compared here and the wide one in the CD test, so both forms are
        // held against the tools.
        memset(&volume, 0, sizeof volume);
        volume.StructLength = sizeof volume;
        ASSERT_TRUE(MxDevGetVolumeInfo(nullptr, &status, opened.device, &volume)) << status;
        EXPECT_EQ(std::string(volume.VolumeId), ValueAfter(udf, "\nvid=")) << udf;
        EXPECT_EQ(std::string(volume.VolumeSetId).substr(16), ValueAfter(udf, "\nvsid=")) << udf;
        EXPECT_EQ(std::to_string(volume.VolumeSetSequence), ValueAfter(iso, "Volume set sequence number is:"));
        EXPECT_EQ(volume.FileSystems, uint32_t{MXFS_ALL});
    }
}

}  // namespace
