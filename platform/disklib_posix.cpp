// The disks of a Linux machine from sysfs: every block device as the system
// lists it, without RAM disks and without loop devices that hold no file.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/disklib.h"

namespace {

// The first line of a sysfs file, without its line end; empty when missing.
std::string ReadLine(const std::string& path) {
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr)
        return std::string();
    char line[256] = {};
    const bool read = fgets(line, sizeof line, file) != nullptr;
    fclose(file);
    if (!read)
        return std::string();
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

uint64_t ReadNumber(const std::string& path) {
    const std::string text = ReadLine(path);
    return text.empty() ? 0 : strtoull(text.c_str(), nullptr, 10);
}

void CopyText(char* target, size_t size, const std::string& text) {
    const size_t length = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(target, text.data(), length);
    target[length] = 0;
}

}  // namespace

uint32_t SurveyDisks(DiskDriveEntry* entries) {
    std::vector<std::string> names;
    if (DIR* dir = opendir("/sys/block")) {
        while (const dirent* item = readdir(dir)) {
            if (item->d_name[0] != '.')
                names.push_back(item->d_name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    uint32_t count = 0;
    for (const std::string& name : names) {
        if (count == kDiskMaxDrives)
            break;
        const std::string base = "/sys/block/" + name + "/";
        const std::string numbers = ReadLine(base + "dev");
        unsigned major = 0;
        unsigned minor = 0;
        if (sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2)
            continue;
        // The size file counts 512-byte sectors whatever the block size.
        const uint64_t size = ReadNumber(base + "size") * 512;
        if (major == 1)
            continue;   // a RAM disk
        if (name.compare(0, 4, "loop") == 0 && size == 0)
            continue;   // a loop device without a file
        DiskDriveEntry& entry = entries[count];
        memset(&entry, 0, sizeof entry);
        entry.adapter = 0;
        entry.device = count;
        entry.flags = DISK_PRESENT;
        entry.major = major;
        entry.minor = minor;
        entry.sizeLow = static_cast<uint32_t>(size);
        entry.sizeHigh = static_cast<uint32_t>(size >> 32);
        if (ReadNumber(base + "queue/rotational") != 0)
            entry.kind |= DISK_KIND_ROTATIONAL;
        if (ReadNumber(base + "removable") != 0)
            entry.kind |= DISK_KIND_REMOVABLE;
        entry.logicalBlock = static_cast<uint32_t>(ReadNumber(base + "queue/logical_block_size"));
        entry.physicalBlock = static_cast<uint32_t>(ReadNumber(base + "queue/physical_block_size"));
        CopyText(entry.name, sizeof entry.name, name);
        CopyText(entry.model, sizeof entry.model, ReadLine(base + "device/model"));
        ++count;
    }
    return count;
}
