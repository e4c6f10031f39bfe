// Second processes for the tests: the helper program qntool (its path comes in
// the environment variable QN_TOOL) started with arguments, and waited for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

intptr_t StartTool(const std::vector<std::string>& args);   // 0 when it cannot start
int WaitTool(intptr_t process);                               // exit code, -1 on failure
uint32_t ThisProcessId();
bool FileExists(const std::string& path);
