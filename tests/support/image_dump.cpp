/*
 * Reads a disc block by block through a DevBase and writes it either as 2,048-byte user sectors or
 * as raw 2,352-byte sectors with a cue sheet. Both writers first call TracksOf, which opens the
 * device and copies its track table, and the block mode found there decides where the data lies in
 * a block. Blocks stored without a raw frame get one from the sector builders, which lay down
 * header and data before the checksums that cover them. A failed write ends the loop and makes the
 * writer return false.
 */
#include "support/image_dump.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "device/dev_base.h"
#include "device/virt_dev.h"

namespace {

// ---- EDC and ECC of CD-ROM sectors (ECMA-130) ----------------------------------------

struct Tables {
    uint32_t edc[256];
    // Doubles a value in the 256-element field with polynomial 0x11D: 0x80 becomes 0x100 ^ 0x11D =
    // 0x1D.
    uint8_t forward[256];
    // Undoes multiplication by three, since i ^ f is a value plus its double: backward[3] is 1.
    // The products are distinct, so the whole table gets filled.
    uint8_t backward[256];
    Tables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t value = i;
            for (int j = 0; j < 8; ++j)
                value = (value >> 1) ^ ((value & 1) != 0 ? 0xD8018001u : 0u);
            edc[i] = value;
            const uint32_t f = (i << 1) ^ ((i & 0x80) != 0 ? 0x11Du : 0u);
            forward[i] = static_cast<uint8_t>(f);
            backward[i ^ f] = static_cast<uint8_t>(i);
        }
    }
};

const Tables& T() {
    static const Tables tables;
    return tables;
}

uint32_t Edc(const uint8_t* data, size_t size) {
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i)
        value = (value >> 8) ^ T().edc[(value ^ data[i]) & 0xFF];
    return value;
}

void PutEdc(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
}

// Makes two parity bytes for each of majorCount interleaved codewords. After the loop b is the
// plain XOR of the codeword, and a is the sum in which a byte is doubled once more than the one
// after it. The last lookups solve for the pair that brings both sums to zero; the second bytes
// are stored majorCount behind the first.
void EccBlock(const uint8_t* source, uint32_t majorCount, uint32_t minorCount, uint32_t majorMult,
              uint32_t minorInc, uint8_t* target) {
    const uint32_t size = majorCount * minorCount;
    for (uint32_t major = 0; major < majorCount; ++major) {
        uint32_t index = (major >> 1) * majorMult + (major & 1);
        uint8_t a = 0;
        uint8_t b = 0;
        for (uint32_t minor = 0; minor < minorCount; ++minor) {
            const uint8_t value = source[index];
            index += minorInc;
            // The increment is smaller than size in both passes, so one subtraction is enough: in
            // the Q pass 2,200 + 88 = 2,288 wraps to 52.
            if (index >= size)
                index -= size;
            a ^= value;
            b ^= value;
            a = T().forward[a];
        }
        a = T().backward[T().forward[a] ^ b];
        target[major] = a;
        target[major + majorCount] = a ^ b;
    }
}

// P and Q parity over header and data; mode 2 computes it with a zero header.
void Ecc(uint8_t* sector, bool zeroHeader) {
    uint8_t header[4];
    memcpy(header, sector + 12, 4);
    if (zeroHeader)
        memset(sector + 12, 0, 4);
    // P covers 86 * 24 = 2,064 bytes from the header on. Q covers 52 * 43 = 2,236, which takes in
    // the 172 P bytes just written, so P has to come first.
    EccBlock(sector + 12, 86, 24, 2, 86, sector + 0x81C);
    EccBlock(sector + 12, 52, 43, 86, 88, sector + 0x8C8);
    memcpy(sector + 12, header, 4);
}

uint8_t Bcd(uint32_t value) {
    return static_cast<uint8_t>((value / 10) << 4 | (value % 10));
}

void Header(uint32_t address, uint8_t mode, uint8_t* sector) {
    static const uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    memcpy(sector, kSync, 12);
    // Header times begin 150 blocks, or two seconds, before address 0: address 16 gives 166 and
    // the bytes 00 02 16.
    const uint32_t value = address + 150;
    sector[12] = Bcd(value / 4500);
    sector[13] = Bcd(value / 75 % 60);
    sector[14] = Bcd(value % 75);
    sector[15] = mode;
}

// No 150 is added here, because cue sheet times count from the start of the BIN: address 1150
// prints as 00:15:25.
void Msf(uint32_t address, char* text, size_t size) {
    snprintf(text, size, "%02u:%02u:%02u", address / 4500, address / 75 % 60, address % 75);
}

struct Track {
    uint32_t number;
    uint32_t start;
    uint32_t blocks;    // readable blocks from start
    uint32_t mode;
    uint32_t session;
};

// Leaves the device open for the reads that follow. A failed open, a missing table or a first
// track of 0 gives an empty list.
std::vector<Track> TracksOf(DevBase* dev) {
    std::vector<Track> tracks;
    DevStatus status = 0;
    if (!dev->Open(nullptr, &status) || dev->config == nullptr || dev->trackTable == nullptr)
        return tracks;
    for (uint32_t n = dev->config->firstTrack; n != 0 && n <= dev->config->lastTrack; ++n) {
        const DevTrackEntry& entry = dev->trackTable->entries[n];
        tracks.push_back({n, entry.start, entry.length, entry.blockMode, entry.session});
    }
    return tracks;
}

// Reads one block of a track through the device; false when it cannot.
bool ReadBlock(DevBase* dev, uint32_t address, std::vector<uint8_t>* block) {
    DevReadRequest request = {};
    request.length = sizeof request;
    request.address = address;
    request.count = 1;
    request.buffer = block->data();
    uint32_t read = 0;
    DevStatus status = 0;
    return dev->ReadQuiet(nullptr, &request, &read, &status) && read == 1;
}

// The 2,048 bytes of user data of a stored block.
void UserData(uint32_t mode, const uint8_t* block, uint8_t* data) {
    const uint32_t size = BlockModeOf(mode).size;
    uint32_t offset = 0;
    // These sizes begin with the 8-byte subheader. Raw blocks have 12 bytes of sync and 4 of
    // header in front, hence 24 in mode 2 and 16 otherwise; other sizes are taken to begin with
    // the data.
    if (size == 2336 || size == 2332)
        offset = 8;
    else if (size == 2352 || size == 2448)
        offset = BlockModeOf(mode).modeClass == 2 ? 24 : 16;
    memcpy(data, block + offset, 2048);
}

}  // namespace

void MakeMode1Sector(uint32_t address, const uint8_t* data, uint8_t* sector) {
    memset(sector, 0, 2352);
    Header(address, 1, sector);
    memcpy(sector + 16, data, 2048);
    // The EDC covers the first 2,064 bytes, sync included, and must be in place before Ecc runs,
    // as the parity reads it. The 8 bytes behind it stay zero from the memset.
    PutEdc(sector + 0x810, Edc(sector, 0x810));
    Ecc(sector, false);
}

void MakeMode2Sector(uint32_t address, const uint8_t* subheaderAndData, uint8_t* sector) {
    memset(sector, 0, 2352);
    Header(address, 2, sector);
    // Bit 0x20 of the third subheader byte selects form 2, which has no ECC here; its EDC fills
    // the last four bytes of the sector.
    const bool form2 = (subheaderAndData[2] & 0x20) != 0;
    if (form2) {
        memcpy(sector + 16, subheaderAndData, 8 + 2324);
        PutEdc(sector + 0x92C, Edc(sector + 16, 0x91C));
    } else {
        memcpy(sector + 16, subheaderAndData, 8 + 2048);
        // The EDC starts at the subheader and Ecc sees a zero header, so neither depends on the
        // address.
        PutEdc(sector + 0x818, Edc(sector + 16, 0x808));
        Ecc(sector, true);
    }
}

bool WriteFlatImage(DevBase* dev, const std::string& path, uint32_t first, uint32_t count) {
    const std::vector<Track> tracks = TracksOf(dev);
    uint32_t end = 0;
    for (const Track& track : tracks)
        end = track.start + track.blocks > end ? track.start + track.blocks : end;
    // A start at or past the end gives a count of 0 instead of a wrapped subtraction.
    if (count == 0xFFFFFFFFu)
        count = end > first ? end - first : 0;
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    std::vector<uint8_t> block(8192 * 2);
    std::vector<uint8_t> data(2048);
    bool ok = true;
    bool zeros = false;
    for (uint32_t address = first; ok && address < first + count; ++address) {
        uint32_t mode = 0;
        for (const Track& track : tracks) {
            // The last match wins, so a block in a gap takes the mode of the track before it. This
            // relies on the tracks being in rising address order.
            if (track.start <= address)
                mode = track.mode;
        }
        std::fill(data.begin(), data.end(), 0);
        if (mode != 0 && BlockModeOf(mode).size >= 2048 && BlockModeOf(mode).modeClass != 0 &&
            ReadBlock(dev, address, &block))
            UserData(mode, block.data(), data.data());
        // Outlives the loop to tell the final step whether the last sector was a hole.
        zeros = true;
        for (size_t i = 0; i < data.size() && zeros; ++i)
            zeros = data[i] == 0;
        // Zero sectors stay holes: a random-access disc is mostly unwritten.
        if (zeros)
            ok = fseek(file, 2048, SEEK_CUR) == 0;
        else
            ok = fwrite(data.data(), 1, data.size(), file) == data.size();
    }
    // A hole at the end still counts: its last byte makes the size.
    if (ok && zeros && count != 0)
        ok = fseek(file, -1, SEEK_CUR) == 0 && fputc(0, file) != EOF;
    return fclose(file) == 0 && ok;
}

// The disc's CD-Text packs as the copy access reports them (none: empty).
static std::vector<uint8_t> CdTextOf(DevBase* dev) {
    std::vector<uint8_t> buffer(4 + kCopyCdTextBytes, 0);
    const bool wasOpen = dev->copyOpen != 0;
    if (dev->CopyOpen(nullptr, nullptr) != 0 || dev->CopyGetCdText(nullptr, buffer.data()) != 0)
        return {};
    if (!wasOpen)
        dev->CopyClose(nullptr);
    uint32_t count = 0;
    memcpy(&count, buffer.data(), 4);
    if (count > kCdTextMaxPacks)
        return {};
    return std::vector<uint8_t>(buffer.begin() + 4, buffer.begin() + 4 + count * kCdTextPackSize);
}

bool WriteBinCue(DevBase* dev, const std::string& binPath, const std::string& cuePath,
                 const std::string& cdTextPath) {
    const std::vector<Track> tracks = TracksOf(dev);
    if (tracks.empty())
        return false;
    FILE* bin = fopen(binPath.c_str(), "wb");
    FILE* cue = fopen(cuePath.c_str(), "w");
    if (bin == nullptr || cue == nullptr) {
        if (bin != nullptr)
            fclose(bin);
        if (cue != nullptr)
            fclose(cue);
        return false;
    }
    auto baseName = [](std::string path) {
        const size_t slash = path.find_last_of("/\\");
        return slash != std::string::npos ? path.substr(slash + 1) : path;
    };
    const std::string name = baseName(binPath);
    bool ok = true;
    const std::vector<uint8_t> cdText = cdTextPath.empty() ? std::vector<uint8_t>() : CdTextOf(dev);
    if (!cdText.empty()) {
        FILE* packs = fopen(cdTextPath.c_str(), "wb");
        ok = packs != nullptr && fwrite(cdText.data(), 1, cdText.size(), packs) == cdText.size();
        if (packs != nullptr)
            ok = fclose(packs) == 0 && ok;
        fprintf(cue, "CDTEXTFILE \"%s\"\n", baseName(cdTextPath).c_str());
    }
    fprintf(cue, "FILE \"%s\" BINARY\n", name.c_str());
    std::vector<uint8_t> block(8192 * 2);
    std::vector<uint8_t> sector(2352);
    std::vector<uint8_t> payload(2336);
    // Runs on from track to track without a reset, so the BIN holds the sectors from address 0
    // without a break and cue times match file positions.
    uint32_t address = 0;
    uint32_t session = tracks.front().session;
    for (size_t i = 0; i < tracks.size() && ok; ++i) {
        const Track& track = tracks[i];
        const BlockModeInfo info = BlockModeOf(track.mode);
        const char* kind = info.modeClass == 0 ? "AUDIO" : info.modeClass == 1 ? "MODE1/2352" : "MODE2/2352";
        if (track.session != session) {
            session = track.session;
            fprintf(cue, "REM SESSION %02u\n", session);
        }
        char msf[16];
        fprintf(cue, "  TRACK %02u %s\n", track.number, kind);
        // Control bits: 2 digital copy permitted, 1 pre-emphasis on audio.
        const uint8_t control = dev->trackTable->entries[track.number].control;
        if ((control & 2) != 0 || (info.modeClass == 0 && (control & 1) != 0))
            fprintf(cue, "    FLAGS%s%s\n", (control & 2) != 0 ? " DCP" : "",
                    info.modeClass == 0 && (control & 1) != 0 ? " PRE" : "");
        // The gap before a track belongs to that track: if the previous one ends at 1000 and this
        // one starts at 1150, INDEX 00 is 00:13:25 and INDEX 01 is 00:15:25.
        if (track.start > address) {
            Msf(address, msf, sizeof msf);
            fprintf(cue, "    INDEX 00 %s\n", msf);
        }
        Msf(track.start, msf, sizeof msf);
        fprintf(cue, "    INDEX 01 %s\n", msf);
        const uint32_t end = track.start + track.blocks;
        for (; ok && address < end; ++address) {
            std::fill(sector.begin(), sector.end(), 0);
            // Gap blocks are not asked of the device but written as empty sectors of the track's
            // kind.
            const bool inTrack = address >= track.start;
            const bool read = inTrack && ReadBlock(dev, address, &block);
            if (info.modeClass == 0) {
                if (read)
                    memcpy(sector.data(), block.data(), 2352);
            } else if (info.size == 2352) {
                if (read)
                    memcpy(sector.data(), block.data(), 2352);
                else
                    Header(address, info.modeClass == 1 ? 1 : 2, sector.data());
            } else if (info.modeClass == 1) {
                std::vector<uint8_t> data(2048, 0);
                if (read)
                    UserData(track.mode, block.data(), data.data());
                MakeMode1Sector(address, data.data(), sector.data());
            } else {
                std::fill(payload.begin(), payload.end(), 0);
                if (read && info.size >= 2332)
                    memcpy(payload.data(), block.data(), info.size);
                else if (read)
                    memcpy(payload.data() + 8, block.data(), 2048);
                // Bytes 2 and 6 are the same field in the two halves of the subheader. Bit 0x20
                // stays clear, so MakeMode2Sector takes its form 1 path.
                if (!read || info.size < 2332) {
                    // Form-1 data without a subheader of their own.
                    payload[2] = payload[6] = 0x08;
                }
                MakeMode2Sector(address, payload.data(), sector.data());
            }
            ok = fwrite(sector.data(), 1, sector.size(), bin) == sector.size();
        }
    }
    // Both files get closed whatever failed before: the cue's fclose stands first in the return,
    // where && cannot skip it.
    const bool closed = fclose(bin) == 0;
    return fclose(cue) == 0 && closed && ok;
}
