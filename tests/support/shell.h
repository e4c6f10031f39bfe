// Running outside readers from POSIX tests: a command's output, whether a tool
// is installed, and quoting a path for the shell.
#pragma once

#include <string>

// The command's standard output and error; its exit code when asked (-1: no exit).
std::string Shell(const std::string& command, int* exitCode = nullptr);
bool HaveTool(const char* tool);
// The text as one single-quoted shell word.
std::string Quote(const std::string& text);
