// A private scratch folder for a test and small file helpers.
#pragma once

#include <string>
#include <vector>

class ScratchDir {
public:
    ScratchDir();    // a new empty folder under the system's temporary folder
    ~ScratchDir();   // removes it with everything in it
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }   // without a trailing separator
    std::string File(const std::string& name) const;

private:
    std::string path_;
};

std::string ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const std::string& data);
bool PathExists(const std::string& path);
// A new folder (its parent must exist); true when made.
bool MakeFolder(const std::string& path);
// The names in a folder (without "." and ".."), sorted.
std::vector<std::string> FolderEntries(const std::string& path);
// Sets (null: removes) a variable of the process's environment.
void SetEnvironment(const char* name, const char* value);
