// Requests of the DVD-Audio volume through the public interface: which set a
// title and a file type reach, the files each set makes, the refusals of
// file types, sizes and damaged managers, and VIDEO_TS made and removed with
// the DVD-Video part.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dvd/audio_ts_folder.h"
#include "platform/fault.h"
#include "qnapi32.h"
#include "support/message_capture.h"
#include "support/scratch.h"

namespace {

constexpr uint32_t kSamgBytes = 0x20000;

// Gives each test fresh sources and its own volumes. SetUp writes the default file set and keeps
// path, type and title of each file in files_; the tests turn these into records, add them to a
// volume and look up the results by disc path. TearDown runs before the members are destroyed, so
// the volumes are gone before the scratch folder object is.
class AudioVolume : public ::testing::Test {
 protected:
    void SetUp() override {
        ASSERT_TRUE(WriteAudioTsSources(spec_, scratch_.path(), &files_));
    }
    void TearDown() override {
        for (MXVOLHANDLE volume : volumes_) {
            uint32_t status = 0;
            MxVolDestroy(nullptr, &status, volume);
        }
    }

    // Format 16 gives the audio volume, and word2 goes to Options[1], where 1 has the information
    // files recorded as they are. A failed creation is reported here and returns null, so a caller
    // must check the handle before using it.
    MXVOLHANDLE NewVolume(uint32_t format = 16, uint32_t word2 = 0) {
        mxVolOptions options;
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = format;
        options.Group.Dvd.VolumeSetSize = 1;
        options.Group.Dvd.VolumeSetSequence = 1;
        options.Group.Dvd.Options[1] = word2;
        strcpy(options.Group.Dvd.VolumeId, "CONCERT");
        uint32_t status = 99;
        MXVOLHANDLE volume = MxVolCreateFromOptions(nullptr, &status, &options, nullptr, 0);
        EXPECT_NE(volume, nullptr) << status;
        if (volume != nullptr)
            volumes_.push_back(volume);
        return volume;
    }

    // The name is the UTF-8 byte order mark followed by the path, so the path must leave room in
    // Name for three more bytes and the terminator.
    static mxFile Record(const std::string& path, uint32_t type) {
        mxFile file;
        memset(&file, 0, sizeof file);
        file.StructLength = MXFILE_SIZE;
        file.FileType = type;
        const std::string name = "\xEF\xBB\xBF" + path;
        strcpy(file.Name, name.c_str());
        return file;
    }

    // The records of the prepared files the title adds.
    std::vector<mxFile> RecordsOf(uint32_t title) const {
        std::vector<mxFile> records;
        for (const AudioTsFile& file : files_) {
            if (file.title == title)
                records.push_back(Record(file.path, file.fileType));
        }
        return records;
    }

    static uint32_t AddSet(MXVOLHANDLE volume, uint32_t title, const std::vector<mxFile>& records) {
        // Starts at 99 so that a call which leaves the status unset is not taken for a success.
        uint32_t status = 99;
        MxVolTitleAddFileSet(nullptr, &status, volume, title, static_cast<uint32_t>(records.size()), records.data());
        return status;
    }

    // A missing object is an expected answer here, so the status is dropped and the result of the
    // call alone decides.
    static bool Exists(MXVOLHANDLE volume, const char* path) {
        mxObjectInfo info;
        memset(&info, 0, sizeof info);
        info.StructLength = sizeof info;
        uint32_t status = 0;
        return MxVolGetObjectInfo(nullptr, &status, volume, path, &info) != 0;
    }

    AudioTsSpec spec_;
    ScratchDir scratch_;
    // The order is that of WriteAudioTsSources. With the default spec index 1 is AUDIO_TS.IFO, on
    // which EachSetRefusesTheTypesOfOthers relies.
    std::vector<AudioTsFile> files_;
    std::vector<MXVOLHANDLE> volumes_;
};

// The sources hold no .BUP files, so the backups looked for below are made by the volume itself.
// The simple manager is the one set that gets none.
TEST_F(AudioVolume, TitlesReachTheirSetsWithTheirFiles) {
    MXVOLHANDLE volume = NewVolume();
    ASSERT_NE(volume, nullptr);
    EXPECT_TRUE(Exists(volume, "\\AUDIO_TS"));
    EXPECT_FALSE(Exists(volume, "\\VIDEO_TS"));
    for (uint32_t title : {2001u, 2000u, 2002u, 101u, 102u})
        EXPECT_EQ(AddSet(volume, title, RecordsOf(title)), MXRC_SUCCESS) << title;
    const char* made[] = {"AUDIO_PP.IFO", "AUDIO_TS.IFO", "AUDIO_TS.VOB", "AUDIO_TS.BUP", "AUDIO_SV.IFO",
                          "AUDIO_SV.VOB", "AUDIO_SV.BUP", "ATS_01_0.IFO", "ATS_01_1.AOB", "ATS_01_0.BUP",
                          "ATS_02_0.IFO", "ATS_02_1.AOB", "ATS_02_0.BUP"};
    for (const char* name : made)
        EXPECT_TRUE(Exists(volume, ("\\AUDIO_TS\\" + std::string(name)).c_str())) << name;
    EXPECT_FALSE(Exists(volume, "\\AUDIO_TS\\AUDIO_PP.BUP"));
    EXPECT_FALSE(Exists(volume, "\\VIDEO_TS"));
}

// A single request with title 0 spreads its records over the simple manager, the manager and the
// still video set. Title set files are refused there, and their types 30300 and 30301 do not tell
// which set is meant.
TEST_F(AudioVolume, TitleZeroSortsTheRecordsByTheirTypes) {
    MXVOLHANDLE volume = NewVolume();
    ASSERT_NE(volume, nullptr);
    std::vector<mxFile> records;
    for (uint32_t title : {2001u, 2000u, 2002u}) {
        for (const mxFile& record : RecordsOf(title))
            records.push_back(record);
    }
    EXPECT_EQ(AddSet(volume, 0, records), MXRC_SUCCESS);
    for (const char* name : {"AUDIO_PP.IFO", "AUDIO_TS.VOB", "AUDIO_SV.BUP"})
        EXPECT_TRUE(Exists(volume, ("\\AUDIO_TS\\" + std::string(name)).c_str())) << name;
    MessageCapture capture;
    EXPECT_EQ(AddSet(volume, 0, RecordsOf(101)), MXRC_NOT_ALLOWED);
    EXPECT_TRUE(capture.Contains(1025, "Illegal file type for a DVD Audio volume"));
}

TEST_F(AudioVolume, EachSetRefusesTheTypesOfOthers) {
    // Each case uses this same sound AUDIO_TS.IFO, so the file type is the reason for the refusal
    // and not the content.
    const std::string ifo = files_[1].path;
    struct Case {
        uint32_t title, type;
        const char* message;
    } cases[] = {
        {2001, 30100, "Illegal file type for a Simple Audio Manager"},
        {2000, 30200, "Illegal file type for a DVD Audio Manager"},
        {2000, 30000, "Illegal file type for a DVD Audio Manager"},
        {2002, 30101, "Illegal file type for a DVD Audio Still Video Set"},
        {101, 30100, "Illegal file type for a DVD Audio Title Set"},
        {101, 10100, "Illegal file type for a DVD Audio Title Set"},
        {0, 30301, "Illegal file type for a DVD Audio volume"},
    };
    // One volume serves all the cases, so a set left over from any refused request would still be
    // there at the final checks.
    MXVOLHANDLE volume = NewVolume();
    ASSERT_NE(volume, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        MessageCapture capture;
        EXPECT_EQ(AddSet(volume, c.title, {Record(ifo, c.type)}), MXRC_NOT_ALLOWED);
        EXPECT_TRUE(capture.Contains(1025, c.message));
    }
    // A set made for a refused request goes again.
    EXPECT_FALSE(Exists(volume, "\\AUDIO_TS\\ATS_01_0.IFO"));
    EXPECT_FALSE(Exists(volume, "\\AUDIO_TS\\AUDIO_PP.IFO"));
}

TEST_F(AudioVolume, TheSimpleManagerNeedsItsFullSizeUnlessCopiedAsItIs) {
    const std::string small = scratch_.File("small.ifo");
    // 100000 bytes fall short of the 131072 that eight blocks of 16384 need. The same file is then
    // accepted by the volume with word 2 set, so the size rule belongs to the corrected form only.
    const std::vector<uint8_t> bytes = MakeSamgIfo(100000);
    ASSERT_TRUE(WriteWholeFile(small, std::string(bytes.begin(), bytes.end())));
    MXVOLHANDLE strict = NewVolume();
    ASSERT_NE(strict, nullptr);
    MessageCapture capture;
    EXPECT_EQ(AddSet(strict, 2001, {Record(small, 30000)}), MXRC_NOT_ALLOWED);
    EXPECT_TRUE(capture.Contains(1025, "Illegal file size for a Simple Audio Manager"));
    EXPECT_FALSE(Exists(strict, "\\AUDIO_TS\\AUDIO_PP.IFO"));
    MXVOLHANDLE asIs = NewVolume(16, 1);
    ASSERT_NE(asIs, nullptr);
    EXPECT_EQ(AddSet(asIs, 2001, {Record(small, 30000)}), MXRC_SUCCESS);
}

// A manager whose search table names title set 0 or one beyond 99 is refused
// when it is taken, not recorded with an index before the first set.
TEST_F(AudioVolume, DamagedManagersAreRefusedWhenTaken) {
    // The default spec puts tables 1 and 2 into sectors 1 and 2, so the table number also serves
    // as the sector. The case {2, 2, 0} changes byte 2 * 2048 + 4 + 14 * 2 + 8 = 4136.
    struct Case {
        uint32_t table, entry;
        uint8_t number;
    } cases[] = {{1, 0, 0}, {2, 2, 0}, {1, 1, 100}, {2, 0, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "table " << c.table << " set " << int{c.number});
        AmgSpec amg;
        amg.first = {{true, 1}, {true, 2}, {false, 1}};
        amg.second = {{true, 1}, {true, 2}, {true, 3}};
        std::vector<uint8_t> ifo = MakeAmgIfo(amg);
        ifo[c.table * 2048 + 4 + 14 * c.entry + 8] = c.number;
        const std::string path = scratch_.File("damaged.ifo");
        ASSERT_TRUE(WriteWholeFile(path, std::string(ifo.begin(), ifo.end())));
        MXVOLHANDLE volume = NewVolume();
        ASSERT_NE(volume, nullptr);
        MessageCapture capture;
        EXPECT_EQ(AddSet(volume, 2000, {Record(path, 30100)}), MXRC_BAD_PROJECT_FILE);
        EXPECT_TRUE(capture.Contains(1025, "Illegal title set number " + std::to_string(c.number) +
                                               " in a search table of the DVD Audio Manager"));
        EXPECT_FALSE(Exists(volume, "\\AUDIO_TS\\AUDIO_TS.IFO"));
    }
}

// A table beyond the part read when the manager is taken is checked when the
// tables are loaded before recording.
TEST_F(AudioVolume, ADamagedTableFarInTheManagerStopsTheRecording) {
    AmgSpec amg;
    amg.first = {{true, 1}};
    // The second entry names title set 0. Its table starts at byte 130 * 2048 = 266240, past the
    // first 262144, so adding the manager succeeds and the refusal comes from MxVolWriteToImage.
    amg.second = {{true, 1}, {false, 0}};
    amg.sectors = 131;
    amg.secondSector = 130;   // beyond the first 256 KiB
    const std::vector<uint8_t> ifo = MakeAmgIfo(amg);
    const std::string path = scratch_.File("far.ifo");
    ASSERT_TRUE(WriteWholeFile(path, std::string(ifo.begin(), ifo.end())));
    MXVOLHANDLE volume = NewVolume();
    ASSERT_NE(volume, nullptr);
    ASSERT_EQ(AddSet(volume, 2000, {Record(path, 30100)}), MXRC_SUCCESS);
    ASSERT_EQ(AddSet(volume, 101, RecordsOf(101)), MXRC_SUCCESS);
    const std::string image = scratch_.File("far.iso");
    mxImageOptions options = {sizeof(mxImageOptions), 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu};
    uint32_t status = 99;
    MessageCapture capture;
    EXPECT_FALSE(MxVolWriteToImage(nullptr, &status, volume, image.c_str(), &options));
    EXPECT_EQ(status, MXRC_BAD_PROJECT_FILE);
    EXPECT_TRUE(capture.Contains(1025, "Illegal title set number 0 in a search table of the DVD Audio Manager"));
}

// A backup beside the information file is the same file, or the set is damaged.
TEST_F(AudioVolume, ABackupDifferingFromItsIfoIsRefused) {
    const std::string ifo = scratch_.path() + "/AUDIO_TS/AUDIO_TS.IFO";
    std::string backup = ReadWholeFile(ifo);
    // Flips one bit in the sector field of the first table's first entry. The title set numbers
    // stay legal, so the difference from the IFO is what gets the set refused.
    backup[2048 + 4 + 10] ^= 1;
    ASSERT_TRUE(WriteWholeFile(scratch_.path() + "/AUDIO_TS/AUDIO_TS.BUP", backup));
    MXVOLHANDLE volume = NewVolume();
    ASSERT_NE(volume, nullptr);
    MessageCapture capture;
    // The records name only the IFO and the VOB, so the volume has to find the backup beside the
    // IFO on its own.
    EXPECT_EQ(AddSet(volume, 2000, RecordsOf(2000)), MXRC_BAD_PROJECT_FILE);
    EXPECT_TRUE(capture.Contains(1025, "Backup information file differs from its information file"));
    EXPECT_FALSE(Exists(volume, "\\AUDIO_TS\\AUDIO_TS.IFO"));
}

// With W2 set the information files are recorded as their sources hold them;
// without it the simple audio manager is cut to its eight copies.
TEST_F(AudioVolume, WordTwoDecidesWhetherTheIfosAreCorrected) {
    // The source is 131072 + 6000 = 137072 bytes long, so a cut file and one copied whole can be
    // told apart by their size.
    const std::string samg = scratch_.File("long_pp.ifo");
    const std::vector<uint8_t> bytes = MakeSamgIfo(kSamgBytes + 6000);
    ASSERT_TRUE(WriteWholeFile(samg, std::string(bytes.begin(), bytes.end())));
    for (uint32_t word2 : {0u, 1u}) {
        SCOPED_TRACE(word2);
        MXVOLHANDLE volume = NewVolume(16, word2);
        ASSERT_NE(volume, nullptr);
        // The simple manager is added before any title set, so the item count checked below cannot
        // have been known yet. It has to come from the sets present at recording.
        EXPECT_EQ(AddSet(volume, 2001, {Record(samg, 30000)}), MXRC_SUCCESS);
        for (uint32_t title : {2000u, 2002u, 101u, 102u})
            EXPECT_EQ(AddSet(volume, title, RecordsOf(title)), MXRC_SUCCESS) << title;
        const std::string image = scratch_.File("w" + std::to_string(word2) + ".iso");
        mxImageOptions options = {sizeof(mxImageOptions), 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu};
        uint32_t status = 99;
        ASSERT_TRUE(MxVolWriteToImage(nullptr, &status, volume, image.c_str(), &options)) << status;
        const std::string disc = ReadWholeFile(image);
        // Cuts a file out of the image by the start sector and size that the volume reports, at
        // 2048 bytes per sector. It depends on the image having been written and read into `disc`
        // first.
        auto recorded = [&](const char* name) {
            mxObjectInfo info;
            memset(&info, 0, sizeof info);
            info.StructLength = sizeof info;
            uint32_t got = 0;
            const std::string path = std::string("\\AUDIO_TS\\") + name;
            EXPECT_TRUE(MxVolGetObjectInfo(nullptr, &got, volume, path.c_str(), &info)) << name << got;
            return disc.substr(size_t{info.StartSector} * 2048, static_cast<size_t>(info.Size));
        };
        for (const char* name : {"AUDIO_TS.IFO", "AUDIO_SV.IFO", "ATS_01_0.IFO"}) {
            const std::string source = ReadWholeFile(scratch_.path() + "/AUDIO_TS/" + name);
            // A corrected file must differ from its source and an uncorrected one must equal it.
            // The size is the same either way, since the fields are overwritten in place.
            EXPECT_EQ(recorded(name) == source, word2 != 0) << name;
            EXPECT_EQ(recorded(name).size(), source.size()) << name;
        }
        const std::string simple = recorded("AUDIO_PP.IFO");
        if (word2 != 0) {
            EXPECT_TRUE(simple == std::string(bytes.begin(), bytes.end()));
        } else {
            ASSERT_EQ(simple.size(), kSamgBytes);
            for (uint32_t copy = 1; copy < 8; ++copy)
                EXPECT_TRUE(simple.compare(copy * 16384, 16384, simple, 0, 16384) == 0) << copy;
            // Byte 13 counts the title sets with objects, here those of titles 101 and 102. The
            // explicit length of 14 keeps the zero byte, at which the string would otherwise end.
            EXPECT_EQ(simple.substr(0, 14), std::string("DVDAUDIOSAPP\0\2", 14));
        }
    }
}

// Every allocation of an added set fails in turn: the request answers out of
// memory and leaves no part of the set behind, or succeeds whole.
TEST_F(AudioVolume, AFailedAllocationLeavesNoHalfSet) {
    struct Case {
        uint32_t title;
        const char* ifo;
        const char* where;
    } cases[] = {
        {2001, "\\AUDIO_TS\\AUDIO_PP.IFO", "RawAudioDvdVolume::TitleAddFileSet(SAMG)"},
        {2000, "\\AUDIO_TS\\AUDIO_TS.IFO", "RawAudioDvdVolume::TitleAddFileSet(AMG)"},
        {2002, "\\AUDIO_TS\\AUDIO_SV.IFO", "RawAudioDvdVolume::TitleAddFileSet(ASVS)"},
        {101, "\\AUDIO_TS\\ATS_01_0.IFO", "RawAudioDvdVolume::TitleAddFileSet(ATS)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        MXVOLHANDLE volume = NewVolume();
        ASSERT_NE(volume, nullptr);
        // Built before the countdown starts, so the allocations for the records themselves are not
        // counted.
        const std::vector<mxFile> records = RecordsOf(c.title);
        bool named = false;
        // Round nth lets the nth allocation fail, and the loop ends with the first round whose
        // countdown is not used up. The rounds share one volume, so each refusal must also leave
        // it fit for the next try.
        for (uint32_t nth = 1;; ++nth) {
            MessageCapture capture;
            FaultCountdown(nth, static_cast<uint32_t>(FaultKind::kMemory));
            const uint32_t status = AddSet(volume, c.title, records);
            const bool fired = FaultFired();
            // The status and the fired flag are taken first. The countdown is then ended before
            // the checks run, so that nothing they do falls under it.
            FaultReset();
            if (!fired) {
                EXPECT_EQ(status, MXRC_SUCCESS);
                break;
            }
            // Not every failure has to name the request in its message, but over all the rounds at
            // least one must.
            named = named || capture.Contains(1008, c.where);
            if (status == MXRC_SUCCESS) {
                // A failure the set got over: it is whole; take it out for the next round.
                EXPECT_TRUE(Exists(volume, c.ifo)) << nth;
                uint32_t deleted = 0;
                EXPECT_TRUE(MxVolTitleDeleteFileSet(nullptr, &deleted, volume, c.title)) << deleted;
                continue;
            }
            EXPECT_EQ(status, MXRC_OUT_OF_MEMORY) << nth;
            EXPECT_FALSE(Exists(volume, c.ifo)) << nth;
        }
        EXPECT_TRUE(named);
        EXPECT_TRUE(Exists(volume, c.ifo));
    }
}

TEST_F(AudioVolume, VideoTsComesAndGoesWithTheDvdVideoPart) {
    MXVOLHANDLE volume = NewVolume();
    ASSERT_NE(volume, nullptr);
    // Only a VOB is handed over, so the volume makes VIDEO_TS and VTS_01_0.IFO itself. Deleting
    // the only DVD-Video set must take the folder away again.
    const std::vector<uint8_t> vob = MakeObjectFile("VTS_01_1.VOB", 4);
    const std::string path = scratch_.File("title.vob");
    ASSERT_TRUE(WriteWholeFile(path, std::string(vob.begin(), vob.end())));
    uint32_t status = 99;
    EXPECT_EQ(AddSet(volume, 1, {Record(path, 10102)}), MXRC_SUCCESS);
    EXPECT_TRUE(Exists(volume, "\\VIDEO_TS\\VTS_01_1.VOB"));
    EXPECT_TRUE(Exists(volume, "\\VIDEO_TS\\VTS_01_0.IFO"));
    EXPECT_TRUE(MxVolTitleDeleteFileSet(nullptr, &status, volume, 1)) << status;
    EXPECT_FALSE(Exists(volume, "\\VIDEO_TS"));
    // A refused first DVD-Video set leaves no VIDEO_TS behind.
    MessageCapture capture;
    // Type 30301 is the audio object type, which a DVD-Video title does not take. VIDEO_TS was
    // removed just before, so a folder found afterwards would come from this request.
    EXPECT_EQ(AddSet(volume, 2, {Record(path, 30301)}), MXRC_NOT_ALLOWED);
    EXPECT_FALSE(Exists(volume, "\\VIDEO_TS"));
    // Audio title sets stay apart from the DVD-Video ones.
    EXPECT_EQ(AddSet(volume, 101, RecordsOf(101)), MXRC_SUCCESS);
    // Titles 1 and 101 both stand for set number 1, as VTS_01 and ATS_01, so a deletion that mixed
    // up the two kinds would show here. Deleting the same title again finds no set and gives
    // MXRC_NOT_ALLOWED.
    EXPECT_TRUE(MxVolTitleDeleteFileSet(nullptr, &status, volume, 101)) << status;
    EXPECT_FALSE(Exists(volume, "\\AUDIO_TS\\ATS_01_0.IFO"));
    EXPECT_FALSE(Exists(volume, "\\VIDEO_TS"));
    EXPECT_FALSE(MxVolTitleDeleteFileSet(nullptr, &status, volume, 101));
    EXPECT_EQ(status, MXRC_NOT_ALLOWED);
}

}  // namespace
