// Checks the export files share on the records their callers pass.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/report.h"
#include "base/result.h"

// The record's leading StructLength field; the record is known to be readable.
inline uint32_t StructLengthOf(const void* record) {
    uint32_t length = 0;
    memcpy(&length, record, sizeof length);
    return length;
}

// A parameter or record field the caller got wrong, reported by its name.
[[nodiscard]] inline ResultCode BadValue(const char* field) {
    ReportBadValue(field);
    return kBadParameter;
}
