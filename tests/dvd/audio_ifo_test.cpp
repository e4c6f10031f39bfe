// The corrections of prepared DVD-Audio information files: the manager's
// search tables as read, the sector fields of each set kind, refusals of
// damaged tables, and the simple audio manager's rebuilt play items.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dvd/audio_ts_folder.h"
#include "dvd/dvd_audio_ifo.h"
#include "support/message_capture.h"

namespace {

// Stores the value with its highest byte first, so 0x01020304 becomes the bytes 01 02 03 04.
void Put32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// Plays the part of an open file: Read has the signature the loader calls back, and the context
// pointer carries the source to it. The vector is borrowed and must outlive the load.
struct MemorySource {
    const std::vector<uint8_t>* bytes;
    bool fail = false;
    static ResultCode Read(void* context, uint64_t offset, uint8_t* out, uint32_t size) {
        auto* source = static_cast<MemorySource*>(context);
        if (source->fail || offset + size > source->bytes->size())
            return kFileTooShort;
        memcpy(out, source->bytes->data() + offset, size);
        return kSuccess;
    }
};

// With `fail` set the first read already returns kFileTooShort, although the size passed to the
// loader is right.
ResultCode Load(const std::vector<uint8_t>& ifo, AudioSearchTables* tables, bool fail = false) {
    MemorySource source{&ifo, fail};
    return LoadAudioSearchTables(MemorySource::Read, &source, ifo.size(), tables);
}

// Audio title sets 1 and 2 with objects, 3 without; video title sets 1 and 2.
AudioDiscLayout SampleLayout() {
    // The distances expected in the tests follow from these disc sectors: the manager's backup
    // ends at 1030 - 1000 = 30 and its menu starts at 1010 - 1000 = 10. The arrays are indexed by
    // title set number minus one.
    AudioDiscLayout at;
    ClearAudioDiscLayout(&at);
    at.amgIfo = 1000;
    at.amgMenu = 1010;
    at.amgBupLast = 1030;
    at.asvsIfo = 1100;
    at.asvsObjects = 1110;
    at.asvsBupLast = 1120;
    for (uint32_t i = 0; i < 3; ++i) {
        at.atsIfo[i] = 2000 + 1000 * i;
        at.atsBupLast[i] = 2900 + 1000 * i;
    }
    at.atsObjects[0] = 2016;
    at.atsObjectsLast[0] = 2899;
    at.atsObjects[1] = 3016;
    at.atsObjectsLast[1] = 3899;
    at.vtsIfo[0] = 6000;
    at.vtsObjects[0] = 6020;
    at.vtsIfo[1] = 7000;
    at.vtsObjects[1] = 7050;
    return at;
}

// The tables differ only at index 2, video title set 1 against 2, so the expected value there also
// shows which of the two tables was used.
AmgSpec SampleAmg() {
    AmgSpec spec;
    spec.first = {{true, 1}, {true, 2}, {false, 1}, {true, 3}};
    spec.second = {{true, 1}, {true, 2}, {false, 2}, {true, 3}};
    return spec;
}

// A table is a 4-byte head followed by 14-byte entries. Within an entry, byte 8 is the title set
// number and bytes 10 to 13 are the sector field.
uint8_t* EntryOf(std::vector<uint8_t>* ifo, uint32_t sector, uint32_t index) {
    return ifo->data() + sector * 2048 + 4 + 14 * index;
}

// The first table is placed behind the second, so a loader that assumed fixed sectors instead of
// following the manager's fields would return them exchanged.
TEST(AudioSearchTables, AreReadFromTheSectorsTheManagerNames) {
    AmgSpec spec = SampleAmg();
    spec.firstSector = 2;
    spec.secondSector = 1;
    std::vector<uint8_t> ifo = MakeAmgIfo(spec);
    AudioSearchTables tables;
    ASSERT_EQ(Load(ifo, &tables), kSuccess);
    EXPECT_EQ(memcmp(tables.table[0].bytes, ifo.data() + 2 * 2048, kAudioSrptSize), 0);
    EXPECT_EQ(memcmp(tables.table[1].bytes, ifo.data() + 1 * 2048, kAudioSrptSize), 0);
    EXPECT_EQ(tables.table[0].UsableEntries(), 4u);
    EXPECT_EQ(tables.table[1].Entry(2)[8], 2u);
}

// A table sector of 0 means that the table is absent, which is a success with no entries rather
// than an error.
TEST(AudioSearchTables, AbsentOrForeignHeadsGiveEmptyTables) {
    AmgSpec spec = SampleAmg();
    spec.secondSector = 0;
    std::vector<uint8_t> ifo = MakeAmgIfo(spec);
    AudioSearchTables tables;
    ASSERT_EQ(Load(ifo, &tables), kSuccess);
    EXPECT_EQ(tables.table[0].UsableEntries(), 4u);
    EXPECT_EQ(tables.table[1].UsableEntries(), 0u);
    // Without its identifier the file is no manager. The tables object still holds four entries
    // from the load before, so a count of 0 shows that it was emptied.
    ifo[0] = 'X';
    ASSERT_EQ(Load(ifo, &tables), kSuccess);
    EXPECT_EQ(tables.table[0].UsableEntries(), 0u);
}

TEST(AudioSearchTables, AnEndAddressBeyondTheTableIsCutAtItsLastByte) {
    AmgSpec spec = SampleAmg();
    // The head below claims 0x0104 = 260 entries and the end address 0xFF3B, which lies past this
    // 8192-byte file. The load must still succeed, so the end has to be cut to the table size
    // before it is compared with the file size.
    spec.sectors = 4;
    std::vector<uint8_t> ifo = MakeAmgIfo(spec);
    ifo[2 * 2048 + 2] = 0xFF;   // end address 0xFF..
    ifo[2 * 2048 + 0] = 0x01;   // and 0x1xx entries claimed
    // Behind the four real entries lies filler, whose number bytes could be 0 or above 99 and get
    // the table refused. Number 1 keeps that check out of this test.
    for (uint32_t i = 0; i < 99; ++i)
        EntryOf(&ifo, 2, i)[8] = 1;
    AudioSearchTables tables;
    ASSERT_EQ(Load(ifo, &tables), kSuccess);
    EXPECT_EQ(tables.table[1].End(), kAudioSrptSize - 1);
    EXPECT_EQ(tables.table[1].UsableEntries(), (kAudioSrptSize - 4) / kAudioSrptEntry);
}

// Damaged managers: each is refused, and no table is left half read.
TEST(AudioSearchTables, DamagedManagersAreRefused) {
    // Bytes 196 and 200 hold the sectors of the two tables. In the second case 2 bytes are left
    // for a 4-byte head; in the third the table ends at byte 4 + 4 * 14 - 1 = 59, but 20 bytes of
    // it remain.
    struct Case {
        const char* what;
        void (*damage)(std::vector<uint8_t>*);
        ResultCode status;
        const char* message;
    } cases[] = {
        {"first table past the file", [](std::vector<uint8_t>* ifo) { Put32(ifo->data() + 196, 40); },
         kBadProjectFile, "Search table lies outside"},
        {"table head cut by the file's end",
         [](std::vector<uint8_t>* ifo) { Put32(ifo->data() + 200, 3); ifo->resize(3 * 2048 + 2); },
         kBadProjectFile, "Search table lies outside"},
        {"end address past the file",
         [](std::vector<uint8_t>* ifo) { ifo->resize(2 * 2048 + 20); }, kBadProjectFile,
         "Search table lies outside"},
        {"truncated head", [](std::vector<uint8_t>* ifo) { ifo->resize(300); }, kFileTooShort,
         "too short"},
        {"entry naming title set 0", [](std::vector<uint8_t>* ifo) { (*ifo)[2048 + 4 + 14 + 8] = 0; },
         kBadProjectFile, "Illegal title set number 0 in a search table of the DVD Audio Manager"},
        {"entry naming title set 100", [](std::vector<uint8_t>* ifo) { (*ifo)[2 * 2048 + 4 + 3 * 14 + 8] = 100; },
         kBadProjectFile, "Illegal title set number 100 in a search table of the DVD Audio Manager"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> ifo = MakeAmgIfo(SampleAmg());
        c.damage(&ifo);
        AudioSearchTables tables;
        MessageCapture capture;
        EXPECT_EQ(Load(ifo, &tables), c.status);
        EXPECT_TRUE(capture.Contains(1025, c.message));
        // Both tables must be empty even when just one is damaged: an error in the second also
        // drops the first, which was sound.
        EXPECT_EQ(tables.table[0].UsableEntries(), 0u);
        EXPECT_EQ(tables.table[1].UsableEntries(), 0u);
        // The check when the set is added finds the same on the file's head.
        capture.Clear();
        EXPECT_EQ(CheckAmgIfo(ifo.data(), static_cast<uint32_t>(ifo.size()), ifo.size()), c.status);
        EXPECT_TRUE(capture.Contains(1025, c.message));
    }
}

// Only a piece with the manager's identifier is examined. Eight bytes cannot hold the 12-byte
// identifier and pass, whereas the 300-byte manager above is recognised and refused as too short.
TEST(AudioSearchTables, HeadsOfOtherFilesPassTheCheck) {
    const std::vector<uint8_t> ifo = MakeAudioSetIfo("DVDAUDIO-ATS", 1);
    EXPECT_EQ(CheckAmgIfo(ifo.data(), static_cast<uint32_t>(ifo.size()), ifo.size()), kSuccess);
    EXPECT_EQ(CheckAmgIfo(ifo.data(), 8, 8), kSuccess);
}

// A table beyond the head read when the set is added is checked when it is loaded.
TEST(AudioSearchTables, TablesBeyondTheHeadAreLeftToTheLoad) {
    // The check gets sectors 0 to 2, while the second table with its bad entry lies in sector 3.
    // It must pass over that table instead of refusing it for lying outside the head.
    AmgSpec spec = SampleAmg();
    spec.sectors = 4;
    spec.secondSector = 3;
    std::vector<uint8_t> ifo = MakeAmgIfo(spec);
    EntryOf(&ifo, 3, 1)[8] = 0;
    EXPECT_EQ(CheckAmgIfo(ifo.data(), 3 * 2048, ifo.size()), kSuccess);
    AudioSearchTables tables;
    MessageCapture capture;
    EXPECT_EQ(Load(ifo, &tables), kBadProjectFile);
    EXPECT_TRUE(capture.Contains(1025, "Illegal title set number 0"));
}

TEST(AudioSearchTables, AFailedReadClearsBothTables) {
    std::vector<uint8_t> ifo = MakeAmgIfo(SampleAmg());
    AudioSearchTables tables;
    // Filling with 0x55 makes both counts 0x5555, so the zeros below can only come from the loader
    // clearing the tables.
    memset(&tables, 0x55, sizeof tables);
    EXPECT_EQ(Load(ifo, &tables, true), kFileTooShort);
    EXPECT_EQ(tables.table[0].Count(), 0u);
    EXPECT_EQ(tables.table[1].Count(), 0u);
}

TEST(AudioManagerIfo, SectorFieldsNameTheFilesRelativeToTheIfo) {
    std::vector<uint8_t> ifo = MakeAmgIfo(SampleAmg());
    // The copy gets just the fields that should change, so the final comparison also proves that
    // every other byte was kept.
    std::vector<uint8_t> expected = ifo;
    ASSERT_EQ(UpdateAmgIfo(ifo.data(), static_cast<uint32_t>(ifo.size()), SampleLayout()), kSuccess);
    Put32(&expected[12], 30);
    Put32(&expected[48], 100);
    Put32(&expected[192], 10);
    // Audio entries name audio title sets, the others video title sets; audio
    // title set 3 has no objects but an IFO.
    const uint32_t first[4] = {1000, 2000, 5000, 3000};
    const uint32_t second[4] = {1000, 2000, 6000, 3000};
    for (uint32_t i = 0; i < 4; ++i) {
        Put32(EntryOf(&expected, 1, i) + 10, first[i]);
        Put32(EntryOf(&expected, 2, i) + 10, second[i]);
    }
    EXPECT_EQ(ifo, expected);
}

// Missing files are treated in two ways: the manager's own fields at 48 and 192 become 0, while an
// entry that names a missing title set keeps the value it had.
TEST(AudioManagerIfo, FilesThatDoNotExistGiveZeroAndEntriesStay) {
    std::vector<uint8_t> ifo = MakeAmgIfo(SampleAmg());
    std::vector<uint8_t> expected = ifo;
    AudioDiscLayout at = SampleLayout();
    at.amgMenu = at.asvsIfo = kNoSector;
    at.atsIfo[1] = kNoSector;
    at.vtsIfo[0] = kNoSector;
    ASSERT_EQ(UpdateAmgIfo(ifo.data(), static_cast<uint32_t>(ifo.size()), at), kSuccess);
    Put32(&expected[12], 30);
    Put32(&expected[48], 0);
    Put32(&expected[192], 0);
    // Entry 1 is left out because audio set 2 is missing. At index 2 the first table names the
    // missing video set 1 and stays, but the second names video set 2 and is corrected below.
    for (uint32_t table = 1; table <= 2; ++table) {
        Put32(EntryOf(&expected, table, 0) + 10, 1000);
        Put32(EntryOf(&expected, table, 3) + 10, 3000);
    }
    Put32(EntryOf(&expected, 2, 2) + 10, 6000);
    EXPECT_EQ(ifo, expected);
}

// Only entries within the count, the end address and the piece are touched.
TEST(AudioManagerIfo, EntriesOutsideTheTableOrThePieceStay) {
    // The smallest of three limits decides. The end address 4 + 3 * 14 - 1 = 45 covers three
    // entries although the count says four, and a piece of 2048 + 4 + 2 * 14 + 5 bytes cuts the
    // third entry before its sector field.
    struct Case {
        const char* what;
        uint16_t count, end;
        uint32_t pieceBytes;
        uint32_t patched;     // entries of the first table corrected
    } cases[] = {
        {"count below the end address", 2, 4 + 4 * 14 - 1, 3 * 2048, 2},
        {"end address below the count", 4, 4 + 3 * 14 - 1, 3 * 2048, 3},
        {"piece ends inside the table", 4, 4 + 4 * 14 - 1, 2048 + 4 + 2 * 14 + 5, 2},
        {"piece ends before the table", 4, 4 + 4 * 14 - 1, 2048 + 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AmgSpec spec = SampleAmg();
        spec.secondSector = 0;
        std::vector<uint8_t> ifo = MakeAmgIfo(spec);
        ifo[2048] = static_cast<uint8_t>(c.count >> 8);
        ifo[2049] = static_cast<uint8_t>(c.count);
        ifo[2050] = static_cast<uint8_t>(c.end >> 8);
        ifo[2051] = static_cast<uint8_t>(c.end);
        ifo.resize(c.pieceBytes);
        std::vector<uint8_t> expected = ifo;
        ASSERT_EQ(UpdateAmgIfo(ifo.data(), c.pieceBytes, SampleLayout()), kSuccess);
        // The fields in the first sector are corrected in every case. A table cut by the end of
        // the piece is no error here, unlike in the load.
        Put32(&expected[12], 30);
        Put32(&expected[48], 100);
        Put32(&expected[192], 10);
        const uint32_t fields[4] = {1000, 2000, 5000, 3000};
        for (uint32_t i = 0; i < c.patched; ++i)
            Put32(EntryOf(&expected, 1, i) + 10, fields[i]);
        EXPECT_EQ(ifo, expected);
    }
}

// An entry naming title set 0 or one beyond 99 refuses the whole piece.
TEST(AudioManagerIfo, EntriesNamingNoTitleSetAreRefused) {
    // Both tables must be checked before the first byte is written. Otherwise a bad number in the
    // second table would be found after entries of the first had already changed, and the
    // comparison with `source` would fail.
    struct Case {
        uint32_t table, index;
        uint8_t number;
    } cases[] = {{1, 0, 0}, {1, 3, 100}, {2, 1, 0}, {2, 2, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "table " << c.table << " number " << int{c.number});
        std::vector<uint8_t> ifo = MakeAmgIfo(SampleAmg());
        EntryOf(&ifo, c.table, c.index)[8] = c.number;
        const std::vector<uint8_t> source = ifo;
        MessageCapture capture;
        EXPECT_EQ(UpdateAmgIfo(ifo.data(), static_cast<uint32_t>(ifo.size()), SampleLayout()), kBadProjectFile);
        EXPECT_TRUE(capture.Contains(1025, "Illegal title set number " + std::to_string(c.number) +
                                               " in a search table of the DVD Audio Manager"));
        EXPECT_EQ(ifo, source);
    }
}

// Short pieces and pieces of another kind are recorded as the source has them.
TEST(AudioSetIfos, ShortOrForeignPiecesStayUnchanged) {
    // Title set 1 and the other files have real sectors in this layout, so a function that took a
    // wrong piece would alter it. The first three cases have a right identifier but only half a
    // sector; the others are whole sectors of a foreign kind.
    const AudioDiscLayout at = SampleLayout();
    AudioSearchTables tables = {};
    struct Case {
        const char* identifier;
        uint32_t bytes;
    } cases[] = {
        {"DVDAUDIO-AMG", 1024}, {"DVDAUDIOASVS", 1024}, {"DVDAUDIO-ATS", 1024},
        {"DVDAUDIO-ATX", 2048}, {"DVDVIDEO-VTS", 2048}, {"DVDAUDIOSAPQ", 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        std::vector<uint8_t> ifo = MakeAudioSetIfo(c.identifier, 1);
        ifo.resize(c.bytes);
        const std::vector<uint8_t> source = ifo;
        EXPECT_EQ(UpdateAmgIfo(ifo.data(), c.bytes, at), kSuccess);
        EXPECT_EQ(UpdateAsvsIfo(ifo.data(), c.bytes, at), kSuccess);
        EXPECT_EQ(UpdateAtsIfo(ifo.data(), c.bytes, 1, at, tables), kSuccess);
        EXPECT_EQ(ifo, source);
    }
}

// Byte 16 holds the distance from the set's IFO to its objects, 1110 - 1100 = 10. The second
// update runs on the corrected buffer, so 0 must be written over the 10 and not merely left out.
TEST(AudioSetIfos, TheStillVideoSetNamesItsObjects) {
    std::vector<uint8_t> ifo = MakeAudioSetIfo("DVDAUDIOASVS", 1);
    std::vector<uint8_t> expected = ifo;
    AudioDiscLayout at = SampleLayout();
    ASSERT_EQ(UpdateAsvsIfo(ifo.data(), 2048, at), kSuccess);
    Put32(&expected[16], 10);
    EXPECT_EQ(ifo, expected);
    at.asvsObjects = kNoSector;
    ASSERT_EQ(UpdateAsvsIfo(ifo.data(), 2048, at), kSuccess);
    Put32(&expected[16], 0);
    EXPECT_EQ(ifo, expected);
}

// A set with its own objects needs no lookup, so empty tables suffice. From its IFO at 3000 the
// backup ends at 3900, giving 900, and the objects start at 3016, giving 16.
TEST(AudioSetIfos, ATitleSetWithObjectsNamesItsFirstAob) {
    std::vector<uint8_t> ifo = MakeAudioSetIfo("DVDAUDIO-ATS", 1);
    std::vector<uint8_t> expected = ifo;
    AudioSearchTables tables = {};
    ASSERT_EQ(UpdateAtsIfo(ifo.data(), 2048, 2, SampleLayout(), tables), kSuccess);
    Put32(&expected[12], 900);
    Put32(&expected[192], 0);
    Put32(&expected[196], 16);
    EXPECT_EQ(ifo, expected);
}

// A title set without objects plays those of the video title set that the
// manager's first table names at the index where its second names the set.
TEST(AudioSetIfos, ATitleSetWithoutObjectsNamesItsVideoTitleSet) {
    // The two fields count from different places. For video set 2 the IFO field is 7000 - 1000 =
    // 6000, from the manager's IFO, and the objects field is 7050 - 7000 = 50, from the video
    // set's own IFO. A pair whose video set is absent writes 0 to both, while no pair leaves both
    // as they were.
    struct Case {
        const char* what;
        std::vector<AudioSrptEntrySpec> first, second;
        bool videoKnown;
        bool changed;
        uint32_t ifoField, objectsField;
    } cases[] = {
        {"paired with video set 2", {{true, 1}, {false, 2}}, {{true, 1}, {true, 3}}, true, true, 7000 - 1000, 50},
        {"the first match counts", {{false, 1}, {false, 2}}, {{true, 3}, {true, 3}}, true, true, 6000 - 1000, 20},
        {"an entry without bit 7 is no match", {{false, 2}}, {{false, 3}}, true, false, 0, 0},
        {"video set absent", {{true, 1}, {false, 2}}, {{true, 1}, {true, 3}}, false, true, 0, 0},
        {"no pair in the first table", {{false, 2}}, {{true, 1}, {true, 3}}, true, false, 0, 0},
        {"no entry for the set", {{false, 2}}, {{true, 2}}, true, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AmgSpec spec;
        spec.first = c.first;
        spec.second = c.second;
        AudioSearchTables tables;
        ASSERT_EQ(Load(MakeAmgIfo(spec), &tables), kSuccess);
        AudioDiscLayout at = SampleLayout();
        // Only the objects' sector is taken away. The video set's IFO stays at 7000, yet both
        // fields must become 0.
        if (!c.videoKnown)
            at.vtsObjects[1] = kNoSector;
        std::vector<uint8_t> ifo = MakeAudioSetIfo("DVDAUDIO-ATS", 1);
        std::vector<uint8_t> expected = ifo;
        ASSERT_EQ(UpdateAtsIfo(ifo.data(), 2048, 3, at, tables), kSuccess);
        Put32(&expected[12], 900);
        if (c.changed) {
            Put32(&expected[192], c.ifoField);
            Put32(&expected[196], c.objectsField);
        }
        EXPECT_EQ(ifo, expected);
    }
}

// The loader refuses such numbers itself, so the tables are loaded intact and changed afterwards.
// The piece must stay wholly unchanged, which means the pair is looked up before even the backup
// field at 12 is written.
TEST(AudioSetIfos, APairedEntryNamingNoVideoTitleSetIsRefused) {
    for (uint8_t number : {uint8_t{0}, uint8_t{100}}) {
        SCOPED_TRACE(int{number});
        AmgSpec spec;
        spec.first = {{true, 1}, {false, 1}};
        spec.second = {{true, 1}, {true, 3}};
        AudioSearchTables tables;
        ASSERT_EQ(Load(MakeAmgIfo(spec), &tables), kSuccess);
        tables.table[0].bytes[4 + 14 + 8] = number;   // tables that were never checked
        std::vector<uint8_t> ifo = MakeAudioSetIfo("DVDAUDIO-ATS", 1);
        const std::vector<uint8_t> source = ifo;
        MessageCapture capture;
        EXPECT_EQ(UpdateAtsIfo(ifo.data(), 2048, 3, SampleLayout(), tables), kBadProjectFile);
        EXPECT_TRUE(capture.Contains(1025, "Illegal title set number " + std::to_string(number)));
        EXPECT_EQ(ifo, source);
    }
}

TEST(SimpleAudioManager, PlayItemsPointToTheTitleSetsWithObjects) {
    std::vector<uint8_t> block = MakeSamgIfo(kSamgBlock);
    AudioSearchTables tables;
    ASSERT_EQ(Load(MakeAmgIfo(SampleAmg()), &tables), kSuccess);
    AudioDiscLayout at = SampleLayout();
    at.atsIfo[5] = 9000;         // set 6 with objects, named by no entry
    at.atsObjects[5] = 9010;
    at.atsObjectsLast[5] = 9020;
    RebuildSappt(block.data(), at, tables);
    // The block arrives full of filler and must end up zero apart from the identifier, the item
    // count in byte 13 and the items.
    std::vector<uint8_t> expected(kSamgBlock);
    memcpy(expected.data(), "DVDAUDIOSAPP", 12);
    expected[13] = 3;
    // These are disc sectors as the layout holds them, not distances: the IFO, the first and the
    // last object sector. Set 3 gets no item because it has no objects. The second value is 1 for
    // the sets that the tables name and 0 for set 6, which they do not.
    const uint32_t items[3][5] = {{1, 1, 2000, 2016, 2899}, {2, 1, 3000, 3016, 3899}, {6, 0, 9000, 9010, 9020}};
    for (uint32_t i = 0; i < 3; ++i) {
        uint8_t* item = expected.data() + kSamgItemsAt + i * kSamgItem;
        item[0] = static_cast<uint8_t>(items[i][0]);
        item[1] = static_cast<uint8_t>(items[i][1]);
        Put32(item + 4, items[i][2]);
        Put32(item + 8, items[i][3]);
        Put32(item + 12, items[i][4]);
    }
    EXPECT_EQ(block, expected);
    std::vector<uint8_t> foreign = MakeSamgIfo(kSamgBlock);
    foreign[11] = 'Q';
    const std::vector<uint8_t> source = foreign;
    RebuildSappt(foreign.data(), at, tables);
    EXPECT_EQ(foreign, source);
}

TEST(SimpleAudioManager, TheTransferHoldsEightCopiesOfTheBlock) {
    const std::vector<uint8_t> block = MakeSamgIfo(kSamgBlock);
    // The buffer is one sector longer than a valid transfer, so the too large size tried below
    // still lies within it.
    std::vector<uint8_t> out = MakeSamgIfo(kSamgFileSize + 2048);
    memcpy(out.data(), block.data(), kSamgBlock);
    ASSERT_EQ(FillSamgTransfer(out.data(), kSamgFileSize), kSuccess);
    for (uint32_t copy = 0; copy < 8; ++copy)
        EXPECT_EQ(memcmp(out.data() + copy * kSamgBlock, block.data(), kSamgBlock), 0) << copy;
    // The size must match exactly: one sector less and one sector more are both refused.
    for (uint32_t size : {kSamgFileSize - 2048, kSamgFileSize + 2048}) {
        MessageCapture capture;
        EXPECT_EQ(FillSamgTransfer(out.data(), size), kInternalError);
        EXPECT_TRUE(capture.Contains(1005, "Illegal transfer parameters in RawAudioDvdSimpleMgr::UpdateIfoFile()"));
    }
}

}  // namespace
