// Two helpers that turn a disc recorded by a device (the image recorder, as a
// rule) into files that readers nobody here wrote understand:
//
//   WriteFlatImage: the disc's sectors by address, 2,048 bytes of user data
//   each (a track cut out with its first address and count), for isoinfo,
//   xorriso, 7zz and udfinfo;
//   WriteBinCue: a CD as one BIN of raw 2,352-byte sectors from address 0 and a
//   CUE sheet, MODE1/2352 or MODE2/2352 with sync, header and EDC/ECC (form 1),
//   AUDIO for audio tracks, for cd-info and vcd-info, and the disc's CD-Text
//   packs in a file of their own beside them.
//
// Sectors the device cannot read are written as zeros. Test code, not a
// library feature.
#pragma once

#include <cstdint>
#include <string>

class DevBase;

// From `first` for `count` sectors (0xFFFFFFFF: up to the end of the last track).
bool WriteFlatImage(DevBase* dev, const std::string& path, uint32_t first = 0, uint32_t count = 0xFFFFFFFFu);
// With `cdTextPath`, a disc with CD-Text gets its packs written there, named
// by the sheet's CDTEXTFILE line.
bool WriteBinCue(DevBase* dev, const std::string& binPath, const std::string& cuePath,
                 const std::string& cdTextPath = "");

// The raw sector of a CD address: sync, header, user data, EDC and ECC.
// mode 1: 2,048 bytes of data; mode 2 form 1: the 8-byte subheader and 2,048
// bytes; mode 2 form 2: the subheader and 2,324 bytes.
void MakeMode1Sector(uint32_t address, const uint8_t* data, uint8_t* sector);
void MakeMode2Sector(uint32_t address, const uint8_t* subheaderAndData, uint8_t* sector);
