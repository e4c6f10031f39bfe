#include "support/shell.h"

#include <sys/wait.h>

#include <cstdio>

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
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}
