/*
 * Builds and serves a 256-entry table with one set of class bits per 8-bit code.
 * BuildCharClassTable must run before the first lookup; until then every class is 0.
 */
#include "base/char_class.h"

#include <cstring>

namespace {

uint8_t g_classes[256];

void Mark(const char* characters, uint8_t bit) {
    for (const char* c = characters; *c != 0; ++c)
        g_classes[static_cast<uint8_t>(*c)] |= bit;
}

}  // namespace

void BuildCharClassTable() {
    memset(g_classes, 0, sizeof g_classes);
    static const char kDigitsLetters[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
    Mark(kDigitsLetters, CHAR_A | CHAR_D);
    Mark(" !\"%&'()*+,-./:;<=>?", CHAR_A);
    for (int code = 0; code < 32; ++code)
        g_classes[code] |= CHAR_CONTROL;
    // Classes add up: code 0 ends with CHAR_CONTROL and CHAR_BLANK, 48 in all. Codes above 127
    // keep 0.
    g_classes[0] |= CHAR_BLANK;
    g_classes[static_cast<uint8_t>('\t')] |= CHAR_BLANK;
    g_classes[static_cast<uint8_t>(' ')] |= CHAR_BLANK;
    Mark("\"*/:<>?\\|", CHAR_NOT_HOST);
    Mark("\"+:;<=>@[]`{|}~", CHAR_EXCLUDED);
    g_classes[127] |= CHAR_EXCLUDED;
}

uint8_t CharClassOf(uint8_t code) {
    return g_classes[code];
}
