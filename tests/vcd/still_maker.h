// MPEG stills of the outside encoders, for the tests that build discs with menus.
#pragma once

#include <string>

#include "support/scratch.h"

// A still in `dir` under `name`: 352x288 for Video CD, 704x576 for Super Video
// CD (noise keeps it inside the encoder's size window for stills).
std::string MakeVcdStill(const ScratchDir& dir, const std::string& name, bool super);
