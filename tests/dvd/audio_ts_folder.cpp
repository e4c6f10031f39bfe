/*
 * Builds made-up DVD-Audio files in memory and writes them to an AUDIO_TS folder. Information
 * files start as an identifier, wrong sector fields and filler; the manager is such a file with
 * its search tables laid over the filler. The contents depend on the arguments alone, so a test
 * can build the same bytes again to compare with. The folder writer hands back path, type and
 * title of each file in the order written, and tests pick files from that list by title or by
 * position.
 */
#include "dvd/audio_ts_folder.h"

#include <cstdio>
#include <cstring>

#include "support/scratch.h"

namespace {

void Put32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// The head holds the entry count and the offset of the table's last byte, so four entries give 4 +
// 14 * 4 - 1 = 59. The table must fit in the file behind its sector.
void PutTable(std::vector<uint8_t>* ifo, uint32_t sector, const std::vector<AudioSrptEntrySpec>& entries) {
    uint8_t* table = ifo->data() + size_t{sector} * 2048;
    const uint32_t end = 4 + 14 * static_cast<uint32_t>(entries.size()) - 1;
    table[0] = static_cast<uint8_t>(entries.size() >> 8);
    table[1] = static_cast<uint8_t>(entries.size());
    table[2] = static_cast<uint8_t>(end >> 8);
    table[3] = static_cast<uint8_t>(end);
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t* entry = table + 4 + 14 * i;
        entry[0] = static_cast<uint8_t>((entries[i].audio ? 0x80 : 0) | (i + 1));
        entry[8] = entries[i].titleSet;
        // Starting at 0x100 keeps these values apart from the header fields, whose offsets reach
        // only 196, so a value left in the wrong place can be recognised.
        Put32(entry + 10, kStaleField + 0x100 + static_cast<uint32_t>(i));
    }
}

bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
    return WriteWholeFile(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace

// Exactly 12 bytes of the identifier are copied, without a terminator, so it must not be shorter.
std::vector<uint8_t> MakeAudioSetIfo(const char* identifier, uint32_t sectors) {
    std::vector<uint8_t> ifo(size_t{sectors} * 2048);
    memcpy(ifo.data(), identifier, 12);
    for (uint32_t field : {12u, 16u, 48u, 192u, 196u})
        Put32(ifo.data() + field, kStaleField + field);
    // Bytes the corrections must keep.
    for (size_t i = 256; i < ifo.size(); ++i)
        ifo[i] = static_cast<uint8_t>(i * 7 + 3);
    return ifo;
}

std::vector<uint8_t> MakeAmgIfo(const AmgSpec& spec) {
    std::vector<uint8_t> ifo = MakeAudioSetIfo("DVDAUDIO-AMG", spec.sectors);
    // Replaces the wrong value that MakeAudioSetIfo put at 196. A sector of 0 is still written
    // here, but then no table is laid down.
    Put32(ifo.data() + 196, spec.firstSector);
    Put32(ifo.data() + 200, spec.secondSector);
    if (spec.firstSector != 0)
        PutTable(&ifo, spec.firstSector, spec.first);
    if (spec.secondSector != 0)
        PutTable(&ifo, spec.secondSector, spec.second);
    return ifo;
}

std::vector<uint8_t> MakeSamgIfo(uint32_t bytes) {
    std::vector<uint8_t> ifo(bytes);
    for (size_t i = 12; i < ifo.size(); ++i)
        ifo[i] = static_cast<uint8_t>(i * 5 + 1);
    memcpy(ifo.data(), "DVDAUDIOSAPP", 12);
    return ifo;
}

std::vector<uint8_t> MakeObjectFile(const std::string& tag, uint32_t sectors) {
    std::vector<uint8_t> bytes(size_t{sectors} * 2048);
    for (uint32_t s = 0; s < sectors; ++s) {
        char head[64];
        const int length = snprintf(head, sizeof head, "%s sector %u", tag.c_str(), s);
        // The length comes from snprintf, so tag and number together must fit in the 64-byte
        // buffer. The rest of those 64 bytes stays zero.
        memcpy(bytes.data() + size_t{s} * 2048, head, static_cast<size_t>(length));
        for (size_t i = 64; i < 2048; ++i)
            bytes[size_t{s} * 2048 + i] = static_cast<uint8_t>(s + i);
    }
    return bytes;
}

bool WriteAudioTsSources(const AudioTsSpec& spec, const std::string& root, std::vector<AudioTsFile>* files) {
    const std::string folder = root + "/AUDIO_TS";
    if (!PathExists(folder) && !MakeFolder(folder))
        return false;
    bool ok = true;
    auto add = [&](const std::string& name, const std::vector<uint8_t>& bytes, uint32_t type, uint32_t title) {
        const std::string path = folder + "/" + name;
        // Write comes first in the condition, so the remaining files are still written after one
        // has failed.
        ok = Write(path, bytes) && ok;
        files->push_back({path, type, title});
    };
    if (spec.simpleManager)
        add("AUDIO_PP.IFO", MakeSamgIfo(), 30000, 2001);
    add("AUDIO_TS.IFO", MakeAmgIfo(spec.amg), 30100, 2000);
    if (spec.managerMenuSectors != 0)
        add("AUDIO_TS.VOB", MakeObjectFile("AUDIO_TS.VOB", spec.managerMenuSectors), 30101, 2000);
    if (spec.stillSectors != 0) {
        add("AUDIO_SV.IFO", MakeAudioSetIfo("DVDAUDIOASVS", 1), 30200, 2002);
        add("AUDIO_SV.VOB", MakeObjectFile("AUDIO_SV.VOB", spec.stillSectors), 30201, 2002);
    }
    for (size_t i = 0; i < spec.titleSetSectors.size(); ++i) {
        const uint32_t n = static_cast<uint32_t>(i + 1);
        char name[16];
        snprintf(name, sizeof name, "ATS_%02u_0.IFO", n);
        add(name, MakeAudioSetIfo("DVDAUDIO-ATS", 1), 30300, 100 + n);
        // A title set of 0 sectors gets its IFO but no AOB, which makes it a set without objects.
        if (spec.titleSetSectors[i] != 0) {
            snprintf(name, sizeof name, "ATS_%02u_1.AOB", n);
            add(name, MakeObjectFile(name, spec.titleSetSectors[i]), 30301, 100 + n);
        }
    }
    return ok;
}
