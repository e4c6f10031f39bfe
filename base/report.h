// Failure reports: the small functions through which most code prints. Each
// prints at most one message; the caller returns its own ResultCode.
#pragma once

#include <cstdint>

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

// Prints message 1025 with a free text at the given level.
void ReportText(uint32_t level, const char* text);

// Names of the exports by API function id; "Unknown API function" beyond the table.
const char* GetApiName(uint32_t id);
const char* GetApiNameW(uint32_t id);
