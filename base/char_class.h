// The character-class table that the ISO 9660 and UDF name rules read.
#pragma once

#include <cstdint>

enum : uint8_t {
    CHAR_A = 1,            // a-character
    CHAR_D = 2,            // d-character
    CHAR_CONTROL = 16,     // codes 0 to 31
    CHAR_BLANK = 32,       // NUL, TAB, space
    CHAR_NOT_HOST = 64,    // not allowed in host file names
    CHAR_EXCLUDED = 128,   // further characters the name rules exclude
};

void BuildCharClassTable();
uint8_t CharClassOf(uint8_t code);
