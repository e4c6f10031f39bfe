// Writes small valid inputs for each fuzz target into FOLDER/<target>/: image
// tables made by the image recorder itself (through the tests' recording
// helper), WAVE files of both byte orders, request sequences for the
// temporary store and MP3 streams of silence. Usage: make_seeds FOLDER
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/copy_desc.h"
#include "base/checksum.h"
#include "device/virt_fixtures.h"
#include "dvd/audio_ts_folder.h"
#include "dvd/dvd_audio_ifo.h"
#include "dvd/stream_maker.h"
#include "fuzz_support.h"
#include "image_toc_input.h"
#include "qnapi32.h"
#include "vcd/mpeg_builder.h"
#include "volume/dr_info.h"
#include "volume/wave_source.h"

namespace {

bool Save(const std::string& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
    mkdir(folder.c_str(), 0700);
    return FuzzWriteFile(folder + "/" + name, bytes.data(), bytes.size());
}

struct ImageSeed {
    const char* name;
    DriveMediumType medium;
    std::vector<TrackSpec> tracks;
    uint8_t closing;
};

bool ImageSeeds(const std::string& folder) {
    const ImageSeed seeds[] = {
        {"cd-blank", 1, {}, 0},
        {"dvd-blank", 11, {}, 0},
        {"bd-blank", 41, {}, 0},
        {"cd-two-tracks-open", 1, {{30, 1, 1}, {30, 1, 2}}, SESSION_LEAVE_OPEN},
        {"cd-mixed-closed", 1, {{30, 1, 1}, {301, 16, 2}}, SESSION_CLOSE_DISC},
        {"cdrw-mode2", 2, {{30, 2, 4}}, SESSION_CLOSE_SESSION},
        {"dvd-track-open", 11, {{64, 34, 5}}, SESSION_LEAVE_OPEN},
        {"dvd-two-tracks-closed", 11, {{32, 34, 6}, {16, 34, 7}}, SESSION_CLOSE_DISC},
    };
    const std::string image = FuzzScratchPath("seed.img");
    bool ok = true;
    for (const ImageSeed& seed : seeds) {
        remove(image.c_str());
        {
            DevStatus status = 0;
            auto dev = CreateImage(image, seed.medium, 100000, &status);
            if (status == 0 && !seed.tracks.empty())
                status = RecordSession(dev.get(), seed.tracks, seed.closing);
            if (status != 0) {
                fprintf(stderr, "image seed %s: status %#x\n", seed.name, static_cast<unsigned>(status));
                ok = false;
                continue;
            }
        }
        // Images without a CD-EXT block may end before its place.
        std::string data = ReadWholeFile(image);
        if (data.size() < kImageCopy2Offset) {
            ok = false;
            continue;
        }
        data.resize(kImageCdExtOffset + kImageCdExtSize, '\0');
        const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
        // The table's digest tells its size: the large block is taken when it fits.
        uint8_t digest[16];
        Md5Buffer(bytes + kImageCopy1Offset + TOC_HASHED_FROM, kImageTocSize - TOC_HASHED_FROM, digest);
        const bool small = memcmp(digest, bytes + kImageCopy1Offset + TOC_MD5, 16) == 0;
        const uint8_t choices = small ? 0 : kTocInputLargeBlock;
        const bool cd = seed.medium == 1 || seed.medium == 2;
        ok = Save(folder, seed.name,
                  ImageTocInputOf(choices, bytes + kImageCopy1Offset, small ? kImageTocSize : kImageTocLargeSize,
                                  cd ? bytes + kImageCdExtOffset : nullptr)) &&
             ok;
    }
    remove(image.c_str());
    return ok;
}

void Put32(std::vector<uint8_t>* out, uint32_t value, bool big) {
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(big ? value >> (24 - 8 * i) : value >> (8 * i)));
}

void Put16(std::vector<uint8_t>* out, uint16_t value, bool big) {
    out->push_back(static_cast<uint8_t>(big ? value >> 8 : value));
    out->push_back(static_cast<uint8_t>(big ? value : value >> 8));
}

void Chunk(std::vector<uint8_t>* out, const char* id, const std::vector<uint8_t>& body, bool big) {
    out->insert(out->end(), id, id + 4);
    Put32(out, static_cast<uint32_t>(body.size()), big);
    out->insert(out->end(), body.begin(), body.end());
    if (body.size() % 2 != 0)
        out->push_back(0);
}

std::vector<uint8_t> Wave(bool big, uint32_t rate, uint32_t frames, bool trackRecord, bool extraChunk) {
    std::vector<uint8_t> format;
    Put16(&format, 1, big);
    Put16(&format, 2, big);
    Put32(&format, rate, big);
    Put32(&format, rate * 4, big);
    Put16(&format, 4, big);
    Put16(&format, 16, big);
    std::vector<uint8_t> body;
    body.insert(body.end(), {'W', 'A', 'V', 'E'});
    if (extraChunk)
        Chunk(&body, "LIST", {'I', 'N', 'F', 'O', 'x'}, big);
    Chunk(&body, "fmt ", format, big);
    if (trackRecord)
        Chunk(&body, "cdti", std::vector<uint8_t>(kTrackRecordSize, 0x41), big);
    std::vector<uint8_t> samples(size_t{frames} * 4);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<uint8_t>(i * 7);
    Chunk(&body, "data", samples, big);
    std::vector<uint8_t> file(big ? std::vector<uint8_t>{'R', 'I', 'F', 'X'} : std::vector<uint8_t>{'R', 'I', 'F', 'F'});
    Put32(&file, static_cast<uint32_t>(body.size()), big);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

bool WaveSeeds(const std::string& folder) {
    return Save(folder, "riff", Wave(false, 44100, 16, false, false)) &&
           Save(folder, "rifx", Wave(true, 44100, 16, false, false)) &&
           Save(folder, "riff-cdti-list", Wave(false, 44100, 8, true, true)) &&
           Save(folder, "rifx-cdti", Wave(true, 44100, 8, true, false)) &&
           Save(folder, "riff-48k", Wave(false, 48000, 8, false, false));
}

// AIFF (big-endian samples) and AIFF-C with little-endian ones.
std::vector<uint8_t> Aiff(bool sowt, uint32_t frames) {
    std::vector<uint8_t> comm;
    Put16(&comm, 2, true);
    Put32(&comm, frames, true);
    Put16(&comm, 16, true);
    comm.insert(comm.end(), {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0});
    if (sowt)
        comm.insert(comm.end(), {'s', 'o', 'w', 't', 0, 0});
    std::vector<uint8_t> sound(8, 0);
    for (uint32_t i = 0; i < frames * 4; ++i)
        sound.push_back(static_cast<uint8_t>(i * 5));
    std::vector<uint8_t> body(sowt ? std::vector<uint8_t>{'A', 'I', 'F', 'C'} : std::vector<uint8_t>{'A', 'I', 'F', 'F'});
    Chunk(&body, "COMM", comm, true);
    Chunk(&body, "SSND", sound, true);
    std::vector<uint8_t> file{'F', 'O', 'R', 'M'};
    Put32(&file, static_cast<uint32_t>(body.size()), true);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

bool AudioSeeds(const std::string& folder) {
    return Save(folder, "riff", Wave(false, 44100, 16, false, false)) &&
           Save(folder, "rifx-cdti", Wave(true, 44100, 8, true, false)) &&
           Save(folder, "aiff", Aiff(false, 12)) && Save(folder, "aifc-sowt", Aiff(true, 12));
}

// A small disc image: a primary descriptor at sector 16, a UDF recognition
// sequence, a terminator; in 2048-byte sectors or raw 2352-byte ones.
std::vector<uint8_t> DiscImage(uint32_t sectorSize, uint32_t sectors) {
    std::vector<uint8_t> plain(size_t{sectors} * 2048, 0);
    auto descriptor = [&](uint32_t sector, uint8_t type, const char* id) {
        uint8_t* d = plain.data() + size_t{sector} * 2048;
        d[0] = type;
        memcpy(d + 1, id, 5);
        d[6] = 1;
        if (type == 1) {
            memcpy(d + 40, "SEED", 4);
            d[128] = 0x00;
            d[129] = 0x08;
        }
    };
    descriptor(16, 1, "CD001");
    descriptor(17, 255, "CD001");
    descriptor(18, 0, "BEA01");
    descriptor(19, 0, "NSR02");
    descriptor(20, 0, "TEA01");
    if (sectorSize == 2048)
        return plain;
    std::vector<uint8_t> raw;
    for (uint32_t s = 0; s < sectors; ++s) {
        std::vector<uint8_t> sector(2352, 0);
        for (int i = 1; i < 11; ++i)
            sector[i] = 0xFF;
        sector[15] = 1;
        memcpy(sector.data() + 16, plain.data() + size_t{s} * 2048, 2048);
        raw.insert(raw.end(), sector.begin(), sector.end());
    }
    return raw;
}

bool DiscImageSeeds(const std::string& folder) {
    std::vector<uint8_t> trailer = DiscImage(2048, 24);
    const uint32_t at = static_cast<uint32_t>(trailer.size());
    trailer.insert(trailer.end(), {'C', 'U', 'E', 'X', 0, 0, 0, 4, 1, 2, 3, 4, 'N', 'E', 'R', '5', 0, 0, 0, 0});
    Put32(&trailer, at, true);
    std::vector<uint8_t> riff(1024, 0);
    memcpy(riff.data(), "RIFF", 4);
    memcpy(riff.data() + 8, "imgh", 4);
    memcpy(riff.data() + 12, "cdti", 4);
    riff[16] = kTrackRecordSize & 0xFF;
    riff[17] = kTrackRecordSize >> 8;
    riff[20 + 16] = 1;    // 2048-byte sectors
    riff[20 + 22] = 2;    // copy permitted
    const std::vector<uint8_t> data = DiscImage(2048, 24);
    riff.insert(riff.end(), data.begin(), data.end());
    return Save(folder, "iso-2048", DiscImage(2048, 24)) && Save(folder, "raw-2352", DiscImage(2352, 24)) &&
           Save(folder, "trailer", trailer) && Save(folder, "riff-imgh", riff);
}

// Requests of 6 bytes: kind, record, offset, length (2), fill byte.
std::vector<uint8_t> Requests(uint8_t sizeChoice, const std::vector<std::vector<uint8_t>>& requests) {
    std::vector<uint8_t> out(1, sizeChoice);
    for (const auto& r : requests)
        out.insert(out.end(), r.begin(), r.end());
    return out;
}

bool TempStoreSeeds(const std::string& folder) {
    // Fixed records of 128 bytes: 300 of them move the window; free the last, read back.
    const auto fixed = Requests(3, {{0, 63, 0, 0, 0, 0}, {0, 63, 0, 0, 0, 0}, {0, 63, 0, 0, 0, 0},
                                    {0, 63, 0, 0, 0, 0}, {0, 63, 0, 0, 0, 0}, {1, 5, 0, 128, 0, 9},
                                    {1, 255, 0, 100, 0, 3}, {2, 5, 0, 128, 0, 0}, {3, 255, 0, 0, 0, 0},
                                    {0, 1, 0, 0, 0, 0}, {2, 255, 0, 128, 0, 0}, {4, 0, 0, 0, 0, 0}});
    // Variable records: short writes held back, a large record, reads across them.
    const auto variable = Requests(0, {{0, 0, 0, 0x00, 0x10, 0x00}, {0, 0, 0, 0x40, 0x00, 0x80},
                                       {1, 0, 0, 0x20, 0x00, 0x11}, {1, 0, 9, 0x00, 0x01, 0x22},
                                       {2, 0, 0, 0xFF, 0x0F, 0}, {1, 1, 3, 0x00, 0x20, 0x33},
                                       {4, 0, 0, 0, 0, 0}, {2, 1, 0, 0xFF, 0xFF, 0}, {3, 1, 0, 0, 0, 0},
                                       {2, 0, 0, 0x00, 0x10, 0}});
    return Save(folder, "fixed-window", fixed) && Save(folder, "variable-held", variable) &&
           Save(folder, "fixed-tiny", Requests(1, {{0, 63, 0, 0, 0, 0}, {1, 3, 0, 1, 0, 7}, {2, 3, 0, 1, 0, 0}}));
}

// MPEG-1 Layer III frames of silence at 128 kbit/s, 44.1 kHz, stereo (417
// bytes each: the header and zero side information decode as silence); with
// `info`, the first frame is an information frame stating the frame count,
// with an encoder extension giving delay and padding.
std::vector<uint8_t> Mp3(uint32_t frames, bool info, bool mono) {
    constexpr size_t kFrameBytes = 417;
    const uint8_t header[4] = {0xFF, 0xFB, 0x90, static_cast<uint8_t>(mono ? 0xC0 : 0x00)};
    const size_t sideInfo = mono ? 17 : 32;
    std::vector<uint8_t> out;
    for (uint32_t n = 0; n < frames + (info ? 1 : 0); ++n) {
        std::vector<uint8_t> frame(kFrameBytes, 0);
        memcpy(frame.data(), header, 4);
        if (info && n == 0) {
            uint8_t* tag = frame.data() + 4 + sideInfo;
            memcpy(tag, "Info", 4);
            tag[7] = 0x01;   // the frame count follows
            tag[11] = static_cast<uint8_t>(frames);
            memcpy(tag + 12, "LAME3.100", 9);
            // Delay 576 and padding 1000 samples, 12 bits each.
            tag[12 + 21] = 576 >> 4;
            tag[12 + 22] = static_cast<uint8_t>(((576 & 15) << 4) | (1000 >> 8));
            tag[12 + 23] = 1000 & 0xFF;
        }
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

bool Mp3Seeds(const std::string& folder) {
    return Save(folder, "frames", Mp3(6, false, false)) && Save(folder, "info-frame", Mp3(6, true, false)) &&
           Save(folder, "mono", Mp3(4, false, true));
}

// Direct recording information sectors written by the library: one section
// (version 1), several (version 2), one with a write that broke off.
bool DrInfoSeeds(const std::string& folder) {
    bool ok = true;
    for (uint32_t sections : {1u, 3u, 50u}) {
        DrInfo info;
        info.Clear();
        info.valid = true;
        info.mediumType = 15;
        info.areaSize = 16;
        info.sectorSize = 2048;
        info.reserveAhead = 48;
        info.reserveBehind = 16;
        info.freeSectors = 100000;
        info.unfinished = sections == 3 ? 1 : 0;
        for (uint32_t i = 0; i < sections; ++i)
            info.sections[i] = {i + 1, kDrFileTypeData, 1024 + 4096 * i, 1000 + 7 * i};
        info.sectionCount = sections;
        std::vector<uint8_t> sector(2048);
        ok = info.Write(sector.data(), sector.size(), nullptr) == kSuccess &&
             Save(folder, ("sections-" + std::to_string(sections)).c_str(), sector) && ok;
    }
    return ok;
}

// Information files of each prepared kind, led by the byte that names the
// kind: a manager with a title search table of three title sets, a title set.
bool RawIfoSeeds(const std::string& folder) {
    struct Kind {
        uint8_t kind;
        const char* identifier;
        uint32_t entrySize;
    };
    const Kind kinds[] = {{0, "DVDVIDEO-VMG", 12}, {1, "DVDVIDEO-VTS", 0}, {2, "HVDVD-VMG100", 16}, {3, "STANDARD-VTS", 0}};
    bool ok = true;
    for (const Kind& k : kinds) {
        std::vector<uint8_t> file(1 + 3 * 2048, 0);
        file[0] = k.kind;
        uint8_t* ifo = file.data() + 1;
        memcpy(ifo, k.identifier, 12);
        ifo[31] = 2;     // the IFO's last sector
        if (k.entrySize != 0) {
            ifo[199] = 1;   // the title search table in sector 1
            uint8_t* table = ifo + 2048;
            table[1] = 3;
            table[7] = static_cast<uint8_t>(8 + 3 * k.entrySize - 1);
            for (uint32_t i = 0; i < 3; ++i)
                table[8 + k.entrySize * i + (k.entrySize == 12 ? 6 : 9)] = static_cast<uint8_t>(i + 1);
        }
        ok = Save(folder, k.identifier, file) && ok;
    }
    return ok;
}

// Projects saved by the library itself: a creation, every attribute type of a
// data volume, folders made, renamed and deleted, a file and a boot image added
// (their sources are gone when the fuzzer runs: the replay stops there),
// options and comments.
bool ProjectSeeds(const std::string& folder) {
    mkdir(folder.c_str(), 0700);
    bool ok = true;
    for (int variant = 0; variant < 3; ++variant) {
        mxVolOptions options;
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = MXVOL_DATA;
        options.Group.Data.FileSystems = variant == 2 ? MXFS_UDF : MXFS_ALL;
        options.Group.Data.VolumeSetSize = 1;
        options.Group.Data.VolumeSetSequence = 1;
        strcpy(options.Group.Data.VolumeId, "SEED");
        uint32_t status = 0;
        MXVOLHANDLE volume = MxVolCreateFromOptions(nullptr, &status, &options, nullptr, 1);
        if (volume == nullptr)
            return false;
        mxVolumeTimes times = {sizeof times, 132647584890000000ull, 0, 0, 0};
        mxVolumeAttr id = {sizeof id, "SEED_LABEL"};
        mxVolumeSetAttr set = {sizeof set, 2, 1, "SEED SET"};
        mxFileTimes fileTimes = {sizeof fileTimes, 1, 0};
        mxIso9660Rules iso = {};
        iso.StructLength = sizeof iso;
        iso.Level = 2;
        iso.Flags = MXISO_UNIQUE_NAMES;
        mxIso9660Opt ids = {};
        ids.StructLength = variant == 1 ? MXISO9660OPT_SHORT : sizeof ids;
        strcpy(ids.Publisher, "PUBLISHER");
        mxJolietRules joliet = {sizeof joliet, 0, MXISO_UNIQUE_NAMES};
        mxUdfRules udf = {variant == 1 ? MXUDFRULES_REVISION : (uint32_t)sizeof udf, MXUDF_CASE_SENSITIVE, 250, 0, 0, 0};
        mxUdfOpt udfIds = {};
        udfIds.StructLength = sizeof udfIds;
        strcpy(udfIds.ImplementationUse, "USE");
        const std::pair<uint32_t, const void*> attributes[] = {
            {MXATTR_VOLUME_TIMES, &times}, {MXATTR_VOLUME, &id},         {MXATTR_VOLUME_SET, &set},
            {MXATTR_FILE_TIMES, &fileTimes}, {MXATTR_ISO9660_RULES, &iso}, {MXATTR_ISO9660_IDS, &ids},
            {MXATTR_JOLIET_RULES, &joliet}, {MXATTR_JOLIET_IDS, &ids},    {MXATTR_UDF_RULES, &udf},
            {MXATTR_UDF_IDS, &udfIds}};
        for (const auto& [type, data] : attributes) {
            mxAttribute attribute = {sizeof attribute, type, data};
            // A volume without ISO 9660 and Joliet refuses their attributes.
            (void)MxVolSetVolAttribute(nullptr, &status, volume, &attribute);
        }
        mxAddObject dir = {sizeof dir, nullptr, nullptr, "made", MXADD_FAIL, 0};
        ok = MxVolCreateDirSub(nullptr, &status, volume, &dir) && ok;
        mxAddObject inner = {sizeof inner, nullptr, "made", "inner", MXADD_FAIL, 0};
        ok = MxVolCreateDirSub(nullptr, &status, volume, &inner) && ok;
        ok = MxVolRenameDir(nullptr, &status, volume, "made\\inner", "moved") && ok;
        ok = MxVolDeleteDir(nullptr, &status, volume, "made") && ok;
        mxRecOptions rec = {sizeof rec, MXREC_VERIFY, {1, 0}, {0, 0}, 0, 1, 0};
        ok = MxVolSetRecOptions(nullptr, &status, volume, &rec) && ok;
        mxSetComment comment = {sizeof comment, MXCOMMENT_1000, "a comment", 9};
        ok = MxVolSetFileComment(nullptr, &status, volume, &comment) && ok;
        if (variant == 0) {
            const std::string source = FuzzScratchPath("seed-source.txt");
            ok = FuzzWriteFile(source, reinterpret_cast<const uint8_t*>("data\n"), 5) && ok;
            mxAddObject file = {sizeof file, source.c_str(), "moved", "file.txt", MXADD_FAIL, 0};
            ok = MxVolAddFileSub(nullptr, &status, volume, &file) && ok;
            ok = MxVolRenameFile(nullptr, &status, volume, "moved\\file.txt", "file.txt") && ok;
        }
        if (variant == 1) {
            // A boot image record: its image is gone when the fuzzer runs, as the file's source.
            const std::string image = FuzzScratchPath("seed-boot.img");
            ok = FuzzWriteFile(image, reinterpret_cast<const uint8_t*>("boot"), 4) && ok;
            mxBootImageParam boot = {};
            boot.StructLength = sizeof boot;
            boot.Bootable = 1;
            boot.MediaType = MXBOOT_HARD_DISK;
            boot.SectorCount = 1;
            ok = MxVolAddBootDefaultImage(nullptr, &status, volume, image.c_str(), &boot) && ok;
        }
        const std::string path = folder + "/project-" + std::to_string(variant);
        ok = MxVolSaveToFile(nullptr, &status, volume, path.c_str()) && ok;
        ok = MxVolDestroy(nullptr, &status, volume) && ok;
    }
    return ok;
}

// A track volume's project: an audio track with a text and index points, and
// a data track (their sources are gone when the fuzzer runs, after the
// track records have been read).
bool TrackProjectSeed(const std::string& folder) {
    mxVolOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = MXVOL_TRACKS_CD;
    uint32_t status = 0;
    MXVOLHANDLE volume = MxVolCreateFromOptions(nullptr, &status, &options, nullptr, 1);
    if (volume == nullptr)
        return false;
    const std::string wave = FuzzScratchPath("seed-track.wav");
    const std::string data = FuzzScratchPath("seed-track.bin");
    std::vector<uint8_t> bytes = {'R', 'I', 'F', 'F', 0x54, 0x09, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                  16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0,
                                  'd', 'a', 't', 'a', 0x30, 9, 0, 0};
    bytes.resize(44 + 2352, 0);
    bool ok = FuzzWriteFile(wave, bytes.data(), bytes.size());
    const std::vector<uint8_t> sectors(2048 * 300, 0);
    ok = FuzzWriteFile(data, sectors.data(), sectors.size()) && ok;
    mxTrackParam audio = {};
    audio.StructLength = MXTRACKPARAM_SIZE;
    audio.DataMode = 1;
    ok = MxVolDetermineTrackParam(nullptr, &status, wave.c_str(), &audio) && ok;
    memcpy(reinterpret_cast<uint8_t*>(&audio) + 60, "TRACK TEXT", 11);
    audio.IndexCount = 2;
    audio.IndexValues[0] = 1;
    audio.IndexValues[1] = 2;
    ok = MxVolAddTrack(nullptr, &status, volume, 1, wave.c_str(), &audio) && ok;
    mxTrackParam image = {};
    image.StructLength = MXTRACKPARAM_SIZE;
    image.Valid = 1;
    image.DataMode = 2;
    image.SectorSize = 2048;
    image.PreGap = 150;
    image.TrackLength = 0xFFFFFFFFu;
    image.DataSectors = 300;
    ok = MxVolAddTrack(nullptr, &status, volume, 0, data.c_str(), &image) && ok;
    ok = MxVolSaveToFile(nullptr, &status, volume, (folder + "/project-tracks").c_str()) && ok;
    ok = MxVolDestroy(nullptr, &status, volume) && ok;
    return ok;
}

// Packed copy descriptors: a CD of two tracks with CD-Text and a catalogue
// number, in the smallest stream and in the one the reading exports write.
bool CopyDescSeeds(const std::string& folder) {
    mkdir(folder.c_str(), 0700);
    std::vector<uint8_t> descriptor(kCopyDescriptorSize, 0);
    descriptor[COPYDESC_MEDIUM] = 2;
    descriptor[COPYDESC_TRACKS] = 2;
    descriptor[COPYDESC_LAST_SESSION] = 1;
    memcpy(&descriptor[COPYDESC_CATALOGUE], "0123456789012", 13);
    for (uint32_t n = 1; n <= 2; ++n) {
        uint8_t* entry = &descriptor[COPYDESC_ENTRIES + n * kCopyDescEntrySize];
        entry[0] = static_cast<uint8_t>(n == 1 ? 2 : 1);
        entry[8] = 1;
        entry[12] = static_cast<uint8_t>(n);
        entry[16] = static_cast<uint8_t>(n * 30);
    }
    descriptor[COPYDESC_PACK_COUNT] = 4;
    for (uint32_t i = 0; i < 4 * 18; ++i)
        descriptor[COPYDESC_PACKS + i] = static_cast<uint8_t>(0x80 + i);
    bool ok = true;
    for (uint32_t size : {kPackedDescMinSize, 2048u, 65536u}) {
        std::vector<uint8_t> packed(size);
        ok = mx_cpy_export_desc(descriptor.data(), packed.data(), size) && ok;
        const std::string path = folder + "/packed-" + std::to_string(size);
        ok = FuzzWriteFile(path, packed.data(), packed.size()) && ok;
    }
    return ok;
}

// Video CD streams: a program stream of each MPEG version and a still of each,
// behind the byte that picks the volume type (and, with 0x80, a menu page).
bool MpegSeeds(const std::string& folder) {
    StreamSpec vcd;
    StreamSpec svcd;
    svcd.version = 2;
    svcd.width = 480;
    svcd.height = 576;
    svcd.firstScr = 0;
    const struct {
        const char* name;
        uint8_t type;
        Bytes stream;
    } seeds[] = {
        {"vcd.mpg", 1, ProgramStream(vcd)},
        {"svcd.mpg", 2, ProgramStream(svcd)},
        {"still1.m1v", 0x81, Still(352, 288, 3000)},
        {"still2.m2v", 0x82, Still(704, 576, 3000, 1, true)},
    };
    bool ok = true;
    for (const auto& seed : seeds) {
        Bytes bytes = {seed.type};
        Append(bytes, seed.stream);
        ok = Save(folder, seed.name, bytes) && ok;
    }
    return ok;
}

// Raw Video CD inputs behind the byte that picks their reader: sectors in each
// form (a RIFF/CDXA file with an odd chunk, bare 2336-byte and raw 2352-byte
// sectors ending in two empty ones), an INFO and an ENTRIES file.
bool RawVideoCdSeeds(const std::string& folder) {
    auto le32 = [](Bytes& out, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    Bytes bare, raw;
    for (uint32_t i = 0; i < 4; ++i) {
        const bool pad = i >= 2;
        Bytes sector(2336, pad ? 0 : static_cast<uint8_t>('a' + i));
        const uint8_t sub[4] = {1, 1, static_cast<uint8_t>(pad ? 0x20 : 0x62), static_cast<uint8_t>(pad ? 0 : 0x80)};
        memcpy(sector.data(), sub, 4);
        memcpy(sector.data() + 4, sub, 4);
        Append(bare, sector);
        const uint8_t header[16] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0, 2};
        raw.insert(raw.end(), header, header + 16);
        Append(raw, sector);
    }
    Bytes riff = {'R', 'I', 'F', 'F'};
    le32(riff, static_cast<uint32_t>(4 + 12 + 8 + raw.size()));
    for (const char* text : {"CDXA", "LIST"})
        riff.insert(riff.end(), text, text + 4);
    le32(riff, 3);
    riff.insert(riff.end(), {'a', 'b', 'c', 0, 'd', 'a', 't', 'a'});
    le32(riff, static_cast<uint32_t>(raw.size()));
    Append(riff, raw);
    Bytes info(2048, 0), entries(2048, 0);
    memcpy(info.data(), "VIDEO_CD\x02\x00", 10);
    info[48] = 0x00, info[49] = 0x04, info[50] = 0x50, info[55] = 2;
    memcpy(entries.data(), "ENTRYVCD\x02\x00\x00\x02\x02\x00\x04\x00\x03\x01\x00\x00", 20);
    const struct {
        const char* name;
        uint8_t reader;
        const Bytes& bytes;
    } seeds[] = {{"riff", 0, riff}, {"bare", 0, bare}, {"raw", 0, raw}, {"info", 1, info}, {"entries", 2, entries}};
    bool ok = true;
    for (const auto& seed : seeds) {
        Bytes bytes = {seed.reader};
        Append(bytes, seed.bytes);
        ok = Save(folder, seed.name, bytes) && ok;
    }
    return ok;
}

// ---- disc images of other tools, for the file-system importers ----------------

// The first `sectors` sectors of an image: descriptors and directories lie
// there, the file data behind them don't matter to the importers.
bool SaveHead(const std::string& folder, const std::string& name, const std::string& image, size_t sectors) {
    std::string data = ReadWholeFile(image);
    if (data.empty())
        return false;
    if (data.size() > sectors * 2048)
        data.resize(sectors * 2048);
    return Save(folder, name, std::vector<uint8_t>(data.begin(), data.end()));
}

// Images that genisoimage, xorriso and mkudffs make of a small tree; a tool
// that is missing is passed over with a note (the fuzz targets also start
// from an empty input).
bool DiscSeeds(const std::string& isoFolder, const std::string& udfFolder) {
    mkdir(isoFolder.c_str(), 0700);
    mkdir(udfFolder.c_str(), 0700);
    const std::string tree = FuzzScratchPath("seed-tree");
    const std::string image = FuzzScratchPath("seed.iso");
    const std::string setup = "mkdir -p '" + tree + "/dir/sub' && printf 'abc' > '" + tree + "/a.txt' && printf '' > '" +
                              tree + "/dir/empty' && printf 'xyz' > '" + tree + "/dir/sub/Long File Name.data'";
    if (system(setup.c_str()) != 0)
        return false;
    struct Maker {
        const char* name;
        const char* command;   // the image's path follows, then the tree's for the ISO makers
        bool iso;
        bool udf;
        size_t sectors;
    };
    const Maker makers[] = {
        {"genisoimage-joliet-udf", "genisoimage -quiet -J -udf -o", true, true, 600},
        {"xorriso-joliet", "xorriso -as mkisofs -quiet -J -o", true, false, 64},
        {"mkudffs-102", "mkudffs --media-type=hd --read-only --udfrev=1.02 --blocksize=2048", false, true, 600},
        {"mkudffs-150", "mkudffs --media-type=hd --read-only --udfrev=1.50 --blocksize=2048", false, true, 600},
        {"mkudffs-201", "mkudffs --media-type=hd --read-only --udfrev=2.01 --blocksize=2048", false, true, 600},
    };
    for (const Maker& maker : makers) {
        remove(image.c_str());
        std::string command = maker.command;
        if (maker.iso)
            command += " '" + image + "' '" + tree + "'";
        else
            command = "truncate -s 2M '" + image + "' && " + command + " '" + image + "'";
        command += " >/dev/null 2>&1";
        if (system(command.c_str()) != 0) {
            fprintf(stderr, "disc seed %s: its tool is missing or failed\n", maker.name);
            continue;
        }
        if (maker.iso && !SaveHead(isoFolder, maker.name, image, maker.sectors))
            return false;
        if (maker.udf && !SaveHead(udfFolder, maker.name, image, maker.sectors))
            return false;
    }
    return true;
}

}  // namespace

// Program streams with navigation packs, audio of each kind and a still picture.
bool VobSeeds(const std::string& folder) {
    DvdStreamSpec plain;
    plain.vobus = 2;
    plain.framesPerVobu = 3;
    DvdStreamSpec mixed = plain;
    DvdAudioSpec mpeg;
    DvdAudioSpec ac3;
    ac3.kind = DvdAudioKind::kAc3;
    ac3.number = 1;
    DvdAudioSpec lpcm;
    lpcm.kind = DvdAudioKind::kLpcm;
    lpcm.number = 2;
    mixed.audio = {mpeg, ac3, lpcm};
    DvdStreamSpec cells = plain;
    cells.vobus = 4;
    cells.newCellEvery = 1;
    cells.navData = false;
    const std::string streams[4] = {MakeProgramStream(plain), MakeProgramStream(mixed), MakeProgramStream(cells),
                                    MakeElementaryStill(plain)};
    const char* names[4] = {"plain", "three-audio", "cells", "still"};
    bool ok = true;
    for (int i = 0; i < 4; ++i)
        ok = Save(folder, names[i], std::vector<uint8_t>(streams[i].begin(), streams[i].end())) && ok;
    return ok;
}

// DVD-Audio manager IFOs with search tables, and the other set kinds' IFOs.
bool AudioIfoSeeds(const std::string& folder) {
    AmgSpec paired;
    paired.first = {{true, 1}, {false, 1}, {true, 2}};
    paired.second = {{true, 1}, {true, 3}, {true, 2}};
    AmgSpec swapped = paired;
    swapped.firstSector = 2;
    swapped.secondSector = 1;
    bool ok = Save(folder, "manager", MakeAmgIfo(paired));
    ok = Save(folder, "swapped-tables", MakeAmgIfo(swapped)) && ok;
    ok = Save(folder, "title-set", MakeAudioSetIfo("DVDAUDIO-ATS", 1)) && ok;
    ok = Save(folder, "simple-manager", MakeSamgIfo(kSamgBlock)) && ok;
    return ok;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    FuzzStartLibrary();
    const std::string folder = argv[1];
    mkdir(folder.c_str(), 0700);
    // One line per target: each seed maker writes the folder of its target.
    bool ok = true;
    ok = ImageSeeds(folder + "/image_toc") && ok;
    ok = WaveSeeds(folder + "/wave_source") && ok;
    ok = TempStoreSeeds(folder + "/temp_store") && ok;
    ok = Mp3Seeds(folder + "/mp3_decoder") && ok;
    ok = ProjectSeeds(folder + "/project_file") && ok;
    ok = TrackProjectSeed(folder + "/project_file") && ok;
    ok = DiscSeeds(folder + "/iso_import", folder + "/udf_import") && ok;
    ok = DrInfoSeeds(folder + "/dr_info") && ok;
    ok = AudioSeeds(folder + "/audio_source") && ok;
    ok = DiscImageSeeds(folder + "/disc_image") && ok;
    ok = CopyDescSeeds(folder + "/copy_desc") && ok;
    ok = MpegSeeds(folder + "/mpeg_stream") && ok;
    ok = VobSeeds(folder + "/vob_analysis") && ok;
    ok = RawIfoSeeds(folder + "/raw_ifo") && ok;
    ok = AudioIfoSeeds(folder + "/audio_ifo") && ok;
    ok = RawVideoCdSeeds(folder + "/raw_video_cd") && ok;
    return ok ? 0 : 1;
}
