// The entries of an `isoinfo -l` listing, for the tests that hold the images
// they record against what the outside reader sees.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct IsoinfoEntry {
    std::string folder;   // "" at the root, else "sub/" (no leading "/")
    std::string name;     // without "." and "..", and without a ";1" version
    bool directory;
    uint64_t size;        // as listed (a directory's own extent size)
};

// Every entry of the listing in the order printed.
std::vector<IsoinfoEntry> ParseIsoinfoListing(const std::string& listing);
