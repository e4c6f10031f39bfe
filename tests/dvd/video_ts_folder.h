// Writes the files of an authored disc into a VIDEO_TS folder, laid out one
// behind the other as on a disc, so that the readers can open the folder.
#pragma once

#include <string>

#include "dvd/dvd_authoring.h"

// Lays out and writes `root`/VIDEO_TS/...; false (with a reason) on failure.
bool WriteVideoTsFolder(DvdAuthoring* authoring, const std::string& root, std::string* why);
