// Running outside readers from POSIX tests: a command's output, whether a tool
// is installed, and quoting a path for the shell.
#pragma once

#include <map>
#include <string>

// The command's standard output and error; its exit code when asked (-1: no exit).
std::string Shell(const std::string& command, int* exitCode = nullptr);
bool HaveTool(const char* tool);
// The text as one single-quoted shell word.
std::string Quote(const std::string& text);

// {relative path: contents} of the regular files and folders below a root,
// folders with a trailing "/" and no contents; symbolic links are left out.
using Tree = std::map<std::string, std::string>;
Tree ReadTree(const std::string& root);

// The build's bin folder, where the library and the programs lie side by side:
// where QN_LIBRARY (or, failing that, QN_TOOL) points, else ".".
std::string BinDir();
