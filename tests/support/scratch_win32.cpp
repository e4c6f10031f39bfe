/*
 * Makes and removes scratch folders on Windows, with the path, listing and environment helpers the
 * tests use beside them. An empty path_ marks a folder that could not be made, and the destructor
 * then removes nothing.
 */
#include "support/scratch.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

namespace {

// Deletes depth first, because RemoveDirectoryA only removes an empty folder. Failed deletions are
// not reported.
void RemoveTree(const std::string& path) {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((path + "\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = data.cFileName;
            // Without this the recursion would go into the folder itself and its parent. The
            // continue still runs FindNextFileA in the loop condition.
            if (name == "." || name == "..")
                continue;
            const std::string full = path + "\\" + name;
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                RemoveTree(full);
            else
                DeleteFileA(full.c_str());
        } while (FindNextFileA(find, &data));
        // The search handle keeps the folder in use, so it is closed before the folder is removed.
        FindClose(find);
    }
    RemoveDirectoryA(path.c_str());
}

}  // namespace

ScratchDir::ScratchDir() {
    char base[MAX_PATH];
    if (GetTempPathA(sizeof base, base) == 0)
        return;
    static LONG counter = 0;
    // The process id separates concurrent processes and the counter separates folders within one.
    // A name left over from an earlier run makes CreateDirectoryA fail, and the next attempt takes
    // the next number.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[MAX_PATH + 40];
        // GetTempPathA returns a path ending in a backslash, so none is added here.
        snprintf(name, sizeof name, "%sqn-test-%lu-%ld", base, GetCurrentProcessId(), InterlockedIncrement(&counter));
        if (CreateDirectoryA(name, nullptr)) {
            path_ = name;
            return;
        }
    }
}

ScratchDir::~ScratchDir() {
    if (!path_.empty())
        RemoveTree(path_);
}

std::string ScratchDir::File(const std::string& name) const {
    return path_ + "\\" + name;
}

bool PathExists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool MakeFolder(const std::string& path) {
    return CreateDirectoryA(path.c_str(), nullptr) != 0;
}

std::vector<std::string> FolderEntries(const std::string& path) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((path + "\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::string name = data.cFileName;
        if (name != "." && name != "..")
            names.push_back(name);
    } while (FindNextFileA(find, &data));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

void SetEnvironment(const char* name, const char* value) {
    // A null value removes the variable, as SetEnvironmentVariableA defines it.
    SetEnvironmentVariableA(name, value);
}
