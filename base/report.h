// Failure reports: the small functions through which most code prints. Each
// prints at most one message; the caller returns its own ResultCode.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "platform/message_ids.h"

void ReportOutOfMemory(const char* function);              // 1008, error
void ReportInternalError(const char* text);                // 1005, panic
void ReportErrorText(const char* text, uint32_t flags);    // 1025, warning with flag 2
void ReportBadValue(const char* field);                    // 1025 "Value of parameter or field ..."
void ReportBadRequest(const char* text);                   // 1025 "Bad request: %s"
void ReportMessageW(uint32_t id, const char16_t* text, uint32_t second);
void ReportFileNamesW(const char16_t* first, const char16_t* second);
void ReportFileMessage(uint32_t id, const char* fileName, uint32_t number);
void ReportFileNames(const char* first, const char* second);

// The out-of-memory report of every allocation that fails: message 1008 naming
// the method of `signature` (a compiler's function signature, shown as
// "Class::Method()"); gives kOutOfMemory for the caller to return.
ResultCode ReportNoMemory(const char* signature);
#define QN_OUT_OF_MEMORY() ReportNoMemory(__PRETTY_FUNCTION__)
// The same report for the device layer, which answers with a status word.
DevStatus ReportNoMemoryDev(const char* signature);
#define QN_DEVICE_OUT_OF_MEMORY() ReportNoMemoryDev(__PRETTY_FUNCTION__)

// Prints message 1025 with a free text at the given level.
void ReportText(uint32_t level, const char* text);

// Refusals of an object, message 1025 at level error in wide text: the object
// in double quotes, then the rule ("is deeper than 8 levels, the ISO 9660
// limit"); a clash names the other object and the rule in parentheses. A lone
// surrogate of a name is shown as \uXXXX, so that the text stays printable.
void ReportRefusedW(const char16_t* object, const char* rule);
void ReportClashW(const char16_t* object, const char16_t* other, const char* rule);
// The same for an 8-bit text that may not convert (a byte outside ASCII is
// shown as \xXX); the field names what the text was given as.
void ReportBadTextA(const char* field, const char* text, const char* rule);

// Names of the exports by API function id; "Unknown API function" beyond the table.
const char* GetApiName(uint32_t id);
const char* GetApiNameW(uint32_t id);
