/*
 * Runs the helper program as a child process on Windows. StartTool hands out the process handle,
 * which the caller owns until WaitTool closes it.
 */
#include "support/process.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

intptr_t StartTool(const std::vector<std::string>& args) {
    const char* tool = getenv("QN_TOOL");
    if (tool == nullptr)
        return 0;
    // The quotes keep a program path with spaces together as the first argument.
    std::string commandLine = std::string("\"") + tool + "\"";
    for (const std::string& arg : args)
        commandLine += " \"" + arg + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(tool, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return 0;
    // Closing the thread handle does not stop the child; the process handle is enough to wait on.
    CloseHandle(process.hThread);
    return reinterpret_cast<intptr_t>(process.hProcess);
}

int WaitTool(intptr_t process) {
    HANDLE handle = reinterpret_cast<HANDLE>(process);
    DWORD code = 0;
    // The wait ends after 60 seconds; a timeout gives -1 and leaves the child running. The handle
    // is closed in either case.
    const bool ended = WaitForSingleObject(handle, 60000) == WAIT_OBJECT_0 && GetExitCodeProcess(handle, &code);
    CloseHandle(handle);
    return ended ? static_cast<int>(code) : -1;
}

uint32_t ThisProcessId() {
    return GetCurrentProcessId();
}

bool FileExists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

