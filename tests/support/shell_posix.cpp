/*
 * Runs command lines through popen and collects their output; the tool check and the folder
 * listing are built on that same call. The listing quotes its root for the shell, then reads each
 * regular file found into memory.
 */
#include "support/shell.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/scratch.h"

std::string Shell(const std::string& command, int* exitCode) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return out;
    char piece[4096];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, pipe)) != 0)
        out.append(piece, got);
    const int status = pclose(pipe);
    if (exitCode != nullptr)
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

bool HaveTool(const char* tool) {
    int code = 0;
    Shell(std::string("command -v ") + tool, &code);
    return code == 0;
}

std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
        // quote added and the word reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

Tree ReadTree(const std::string& root) {
    Tree tree;
    std::istringstream lines(
        Shell("cd " + Quote(root) + " && find . -mindepth 1 \\( -type f -o -type d \\) -printf '%y %P\\n'"));
    std::string line;
    while (std::getline(lines, line)) {
        // A valid line is a type letter, a space and at least one character of path.
        if (line.size() < 3)
            continue;
        const std::string path = line.substr(2);
        if (line[0] == 'd')
            tree[path + "/"] = "";
        else
            tree[path] = ReadWholeFile(root + "/" + path);
    }
    return tree;
}

std::string BinDir() {
    for (const char* variable : {"QN_LIBRARY", "QN_TOOL"}) {
        const char* path = getenv(variable);
        // A bare name without a slash is passed over, as strrchr would return null for it.
        if (path != nullptr && strchr(path, '/') != nullptr)
            return std::string(path, strrchr(path, '/'));
    }
    return ".";
}
