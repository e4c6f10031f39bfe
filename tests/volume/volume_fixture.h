// What the volume tests share: data volumes made through the factory over a
// private scratch folder, host trees written into it, and the volume's view
// of an object (its information, the names of a directory).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "volume/data_volume.h"
#include "volume/dir_listing.h"
#include "volume/mx_volume.h"
#include "volume/vol_dir_entry.h"

// A wide options record of a data volume.
inline std::vector<uint8_t> DataOptions(uint32_t type, uint32_t mask, const char16_t* volumeId = u"TESTVOL") {
    // Zero-filled, so a field not set below reads as 0, and the volume identifier copied without
    // its terminator still ends in a zero unit.
    std::vector<uint8_t> record(VOLOPT_SIZE, 0);
    // Stores the value low byte first, whatever the byte order of the host: 14 becomes 0E 00 00
    // 00.
    const auto put32 = [&](uint32_t offset, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            record[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put32(0, VOLOPT_SIZE);
    put32(VOLOPT_FORMAT, type);
    // For a type outside this list the record holds just its size and format, and mask and
    // volumeId have no effect.
    if (type == 12 || type == 14 || type == 21 || type == 22) {
        put32(VOLOPT_DATA_FS_MASK, mask);
        put32(VOLOPT_DATA_SET_SIZE, 1);
        put32(VOLOPT_DATA_SEQUENCE, 1);
        for (size_t i = 0; volumeId[i] != 0; ++i) {
            // The identifier goes in as UTF-16, low byte first: 'T' becomes 54 00.
            record[VOLOPT_DATA_VOLUME_ID + 2 * i] = static_cast<uint8_t>(volumeId[i]);
            record[VOLOPT_DATA_VOLUME_ID + 2 * i + 1] = static_cast<uint8_t>(volumeId[i] >> 8);
        }
    }
    return record;
}

// On Windows a path built straight from a narrow string would go through the ANSI code page;
// u8path takes the bytes as UTF-8.
inline std::filesystem::path U8Path(const std::string& text) {
    return std::filesystem::u8path(text);
}

// The library's host name of a UTF-8 path: marked, so both targets read it as UTF-8.
inline std::string HostName(const std::string& utf8) {
    return "\xEF\xBB\xBF" + utf8;
}

inline std::string Utf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
            // A surrogate pair becomes one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. A high surrogate that ends the text has no partner and is encoded alone, in
            // three bytes.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        // The size of the code point picks one to four bytes. U+00E9 takes two: 0xC0 | 3 and 0x80
        // | 0x29, so C3 A9.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Owns one volume at a time. Make has to run before the helpers that add or look up objects, since
// they use the volume pointer unchecked.
class VolumeTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the volume goes while its scratch folder object
    // still exists.
    void TearDown() override { Destroy(); }

    // A volume of the type and file systems, its temporary files in the scratch folder.
    MxVolume* Make(uint32_t type = 14, uint32_t mask = FS_ALL) {
        // A test may call Make again; the earlier volume is deleted first, and pointers to it
        // become invalid.
        Destroy();
        std::filesystem::create_directories(U8Path(scratch.File("tmp")));
        const std::vector<uint8_t> options = DataOptions(type, mask);
        const ResultCode result = MxVolume::CreateVolume(nullptr, &volume, options.data(), scratch.File("tmp").c_str());
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. The fixture keeps ownership of the pointer returned.
        EXPECT_EQ(result, kSuccess);
        return volume;
    }

    void Destroy() {
        delete volume;
        // Cleared so that TearDown after an explicit Destroy deletes a null pointer, which does
        // nothing.
        volume = nullptr;
    }

    // A host file or folder below the scratch folder (UTF-8 relative path).
    std::string Host(const std::string& relative) const { return scratch.File(relative); }
    void MakeFolder(const std::string& relative) const {
        std::filesystem::create_directories(U8Path(Host(relative)));
    }
    // The fatal assertions leave just this helper; the calling test goes on unless it checks for
    // the failure itself.
    void MakeFile(const std::string& relative, const std::string& data) const {
        const std::filesystem::path path = U8Path(Host(relative));
        std::filesystem::create_directories(path.parent_path());
        std::FILE* file = nullptr;
#ifdef _WIN32
        // Windows needs the wide call for names outside the ANSI code page, and binary mode keeps
        // line feeds from being expanded.
        file = _wfopen(path.wstring().c_str(), L"wb");
#else
        file = std::fopen(path.c_str(), "wb");
#endif
        ASSERT_NE(file, nullptr) << relative;
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
        std::fclose(file);
    }

    [[nodiscard]] ResultCode AddFile(const std::string& relative, const char16_t* destination = u"\\", const char16_t* name = nullptr,
                       uint32_t action = ADD_ACTION_FAIL, uint32_t compound = 0) {
        // The temporary strings live until the call returns, so the pointers from c_str() stay
        // valid throughout it.
        return volume->AddFileSub(nullptr, HostName(Host(relative)).c_str(), destination, name, action, 0, compound);
    }
    [[nodiscard]] ResultCode AddDir(const std::string& relative, const char16_t* destination = u"\\", const char16_t* name = nullptr,
                      bool contents = false, uint32_t action = ADD_ACTION_FAIL) {
        return volume->AddDirSub(nullptr, HostName(Host(relative)).c_str(), destination, name, contents ? 1 : 0,
                                 action, 0);
    }

    // Any result other than success counts as absent, so this cannot tell a missing object from a
    // failed lookup.
    bool Exists(const char16_t* path, uint32_t kind = OBJECT_KIND_ANY) {
        mxObjectInfo info;
        return volume->GetObjectInfo(nullptr, path, &info, kind) == kSuccess;
    }
    uint64_t SizeOf(const char16_t* path) {
        // Zeroed because the expectation does not stop the function: a failed lookup then does not
        // return an uninitialised size.
        mxObjectInfo info{};
        EXPECT_EQ(volume->GetObjectInfo(nullptr, path, &info, OBJECT_KIND_ANY), kSuccess) << Utf8(path);
        return info.Size;
    }

    // The names of a directory of the volume, through a find listing.
    std::set<std::u16string> Names(const char16_t* directory) {
        std::u16string pattern = directory;
        // Adds the separator where it is missing: "\" gives "\*", and "\dir" gives "\dir\*".
        if (pattern.empty() || pattern.back() != u'\\')
            pattern += u'\\';
        pattern += u'*';
        DirListing listing;
        std::set<std::u16string> names;
        // A listing that cannot be opened gives an empty set, the same as one without names, and
        // is not closed.
        if (volume->FindFirst(nullptr, &listing, pattern.c_str(), 0) != kSuccess)
            return names;
        // Names come from the FindNext calls, not from FindFirst itself. The set drops their
        // order, so tests can compare without relying on it.
        while (volume->FindNext(nullptr, &listing, nullptr) == kSuccess)
            names.insert(listing.record.name);
        (void)volume->FindClose(nullptr, &listing);
        return names;
    }

    ScratchDir scratch;
    MxVolume* volume = nullptr;
};
