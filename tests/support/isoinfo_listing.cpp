/*
 * Goes through the listing line by line, keeping the folder of the latest directory header and
 * storing the entries that follow under it. Lines without the extent column are passed over.
 */
#include "support/isoinfo_listing.h"

#include <sstream>

std::vector<IsoinfoEntry> ParseIsoinfoListing(const std::string& listing) {
    std::vector<IsoinfoEntry> entries;
    std::istringstream lines(listing);
    std::string line;
    std::string folder;
    const std::string header = "Directory listing of ";
    while (std::getline(lines, line)) {
        if (line.compare(0, header.size(), header) == 0) {
            folder = line.substr(header.size() + 1);   // "sub/"
            continue;
        }
        // The name follows the "]" of the extent column and two blanks.
        const size_t close = line.find("]  ");
        if (close == std::string::npos || line.size() < 11)
            continue;
        std::string name = line.substr(close + 3);
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        if (name == "." || name == ".." || name.empty())
            continue;
        if (name.size() > 2 && name.compare(name.size() - 2, 2, ";1") == 0)
            name.resize(name.size() - 2);
        // Skips the ten mode characters, which the length check above guarantees, then reads past
        // three number columns to reach the size.
        std::istringstream fields(line.substr(10));
        uint64_t a, b, c, size;
        fields >> a >> b >> c >> size;
        entries.push_back({folder, name, line[0] == 'd', size});
    }
    return entries;
}
