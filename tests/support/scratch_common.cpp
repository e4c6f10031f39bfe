/*
 * Reads and writes whole files in binary mode, so line ends stay unchanged on every platform.
 */
#include "support/scratch.h"

#include <cstdio>

std::string ReadWholeFile(const std::string& path) {
    std::string data;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return data;
    char piece[65536];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, file)) != 0)
        data.append(piece, got);
    fclose(file);
    return data;
}

bool WriteWholeFile(const std::string& path, const std::string& data) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool ok = fwrite(data.data(), 1, data.size(), file) == data.size();
    // fclose comes first so that the file is closed even after a short write; buffered data may
    // also fail only here.
    return fclose(file) == 0 && ok;
}
