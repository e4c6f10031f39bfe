// Prepared DVD-Audio file sets for the tests: information files with the
// identifiers, search tables and sector fields the volume corrects, object
// files whose every sector names its file and place, and an AUDIO_TS folder
// holding them as an application hands them over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A search table entry: an audio title set (bit 7 of byte 0) or a video one, by number.
struct AudioSrptEntrySpec {
    bool audio;
    uint8_t titleSet;
};

struct AmgSpec {
    std::vector<AudioSrptEntrySpec> first, second;
    uint32_t firstSector = 1, secondSector = 2;   // 0: the table is absent
    uint32_t sectors = 3;
};

// Sector fields the sources carry before they are corrected: none of them is right.
enum : uint32_t { kStaleField = 0x5EC70000 };

std::vector<uint8_t> MakeAmgIfo(const AmgSpec& spec);
// An information file of `sectors` sectors starting with the 12-byte identifier.
std::vector<uint8_t> MakeAudioSetIfo(const char* identifier, uint32_t sectors);
// The simple audio manager: kSamgFileSize bytes unless told otherwise.
std::vector<uint8_t> MakeSamgIfo(uint32_t bytes = 0x20000);
// Object sectors, each starting with its tag and sector number.
std::vector<uint8_t> MakeObjectFile(const std::string& tag, uint32_t sectors);

struct AudioTsSpec {
    AmgSpec amg;
    bool simpleManager = true;
    uint32_t managerMenuSectors = 2;      // AUDIO_TS.VOB, 0: none
    uint32_t stillSectors = 3;            // AUDIO_SV.IFO and .VOB, 0: no still video set
    std::vector<uint32_t> titleSetSectors = {5, 4};   // AOB sectors of audio title set n (index n - 1)
};

// One prepared file: its path, its file type and the title that adds it.
struct AudioTsFile {
    std::string path;
    uint32_t fileType;
    uint32_t title;
};

// Writes root/AUDIO_TS/... (the sources' own names); false when a file fails.
bool WriteAudioTsSources(const AudioTsSpec& spec, const std::string& root, std::vector<AudioTsFile>* files);
