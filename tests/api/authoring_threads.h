// Several threads, each authoring a volume of its own through the public
// exports and writing its image at the same time. The exports come as a table,
// so that the same run goes through the library linked into the test or
// through the shared library as an application loads it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qnapi32.h"
#include "support/scratch.h"
#include "support/volume_options.h"

struct AuthoringExports {
    MXVOLHANDLE(MXAPI* volCreate)(MXHWND, uint32_t*, const mxVolOptions*);
    MXBOOL(MXAPI* volAddDirContentsSub)(MXHWND, uint32_t*, MXVOLHANDLE, const mxAddObject*);
    MXBOOL(MXAPI* volCreateDirSub)(MXHWND, uint32_t*, MXVOLHANDLE, const mxAddObject*);
    uint32_t(MXAPI* volGetUsedImageSpace)(MXHWND, uint32_t*, MXVOLHANDLE, const mxImageOptions*);
    MXBOOL(MXAPI* volWriteToImage)(MXHWND, uint32_t*, MXVOLHANDLE, const char*, const mxImageOptions*);
    MXBOOL(MXAPI* volDestroy)(MXHWND, uint32_t*, MXVOLHANDLE);
};

#if defined(_WIN32)
constexpr const char* kAuthoringSeparator = "\\";
#else
constexpr const char* kAuthoringSeparator = "/";
#endif

// The contents of one file of one author: no two files alike.
inline std::string AuthoredFileContents(int author, int file) {
    std::string data = "author " + std::to_string(author) + " file " + std::to_string(file) + ":";
    const size_t size = 3000 + 1500 * static_cast<size_t>(file % 5);
    for (size_t i = 0; data.size() < size; ++i)
        data += static_cast<char>('a' + (i * 7 + static_cast<size_t>(author) * 3 + static_cast<size_t>(file)) % 26);
    return data;
}

struct AuthoredVolume {
    std::string source;            // the folder its contents come from
    std::string image;             // the image file written
    std::vector<std::string> files;
    uint32_t createStatus = 99;
    uint32_t addStatus = 99;
    uint32_t folderStatus = 99;
    uint32_t writeStatus = 99;
    uint32_t destroyStatus = 99;
    uint32_t usedSectors = 0;
};

// A tree of folders and files for every author, then all of them authoring at
// once; each image must hold every one of its own files' contents.
inline void AuthorVolumesOnThreads(const AuthoringExports& exports, int authors) {
    constexpr int kFolders = 6;
    constexpr int kFilesPerFolder = 8;
    ScratchDir scratch;
    std::vector<AuthoredVolume> volumes(static_cast<size_t>(authors));
    for (int a = 0; a < authors; ++a) {
        AuthoredVolume& v = volumes[static_cast<size_t>(a)];
        v.source = scratch.File("source" + std::to_string(a));
        v.image = scratch.File("image" + std::to_string(a) + ".iso");
        ASSERT_TRUE(MakeFolder(v.source));
        v.files.push_back(AuthoredFileContents(a, 0));
        ASSERT_TRUE(WriteWholeFile(v.source + kAuthoringSeparator + "top.txt", v.files.back()));
        for (int d = 0; d < kFolders; ++d) {
            const std::string folder = v.source + kAuthoringSeparator + "folder " + std::to_string(d);
            ASSERT_TRUE(MakeFolder(folder));
            for (int f = 0; f < kFilesPerFolder; ++f) {
                const int number = 1 + d * kFilesPerFolder + f;
                v.files.push_back(AuthoredFileContents(a, number));
                ASSERT_TRUE(WriteWholeFile(folder + kAuthoringSeparator + "file " + std::to_string(f) + ".dat", v.files.back()));
            }
        }
    }

    std::vector<std::thread> threads;
    for (int a = 0; a < authors; ++a) {
        threads.emplace_back([&exports, &volume = volumes[static_cast<size_t>(a)], a] {
            mxVolOptions options = DataVolumeOptions(("AUTHOR_" + std::to_string(a)).c_str());
            MXVOLHANDLE handle = exports.volCreate(nullptr, &volume.createStatus, &options);
            if (handle == nullptr)
                return;
            const std::string source = "\xEF\xBB\xBF" + volume.source;
            mxAddObject add;
            memset(&add, 0, sizeof add);
            add.StructLength = sizeof add;
            add.Source = source.c_str();
            exports.volAddDirContentsSub(nullptr, &volume.addStatus, handle, &add);
            mxAddObject folder;
            memset(&folder, 0, sizeof folder);
            folder.StructLength = sizeof folder;
            folder.Source = "empty";
            exports.volCreateDirSub(nullptr, &volume.folderStatus, handle, &folder);
            const uint32_t image[5] = {20, 0, 5, 0xFFFFFFFFu, 0xFFFFFFFFu};
            const auto* imageOptions = reinterpret_cast<const mxImageOptions*>(image);
            uint32_t spaceStatus = 99;
            volume.usedSectors = exports.volGetUsedImageSpace(nullptr, &spaceStatus, handle, imageOptions);
            exports.volWriteToImage(nullptr, &volume.writeStatus, handle, volume.image.c_str(), imageOptions);
            exports.volDestroy(nullptr, &volume.destroyStatus, handle);
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    for (const AuthoredVolume& v : volumes) {
        SCOPED_TRACE(v.image);
        EXPECT_EQ(v.createStatus, uint32_t{MXRC_SUCCESS});
        EXPECT_EQ(v.addStatus, uint32_t{MXRC_SUCCESS});
        EXPECT_EQ(v.folderStatus, uint32_t{MXRC_SUCCESS});
        EXPECT_EQ(v.writeStatus, uint32_t{MXRC_SUCCESS});
        EXPECT_EQ(v.destroyStatus, uint32_t{MXRC_SUCCESS});
        const std::string image = ReadWholeFile(v.image);
        EXPECT_EQ(image.size(), uint64_t{v.usedSectors} * 2048);
        for (size_t f = 0; f < v.files.size(); ++f)
            EXPECT_NE(image.find(v.files[f]), std::string::npos) << "file " << f;
    }
}
