/*
 * Runs the helper program as a child process on POSIX. StartTool hands out the pid as the handle,
 * and WaitTool reaps that pid, so a handle is good for one successful wait.
 */
#include "support/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

intptr_t StartTool(const std::vector<std::string>& args) {
    const char* tool = getenv("QN_TOOL");
    if (tool == nullptr)
        return 0;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    // posix_spawn finds the end of the arguments by this null. The pointers before it borrow from
    // args and the environment, which outlive the call.
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, tool, nullptr, nullptr, argv.data(), environ) != 0)
        return 0;
    return pid;
}

int WaitTool(intptr_t process) {
    int status = 0;
    if (waitpid(static_cast<pid_t>(process), &status, 0) != static_cast<pid_t>(process))
        return -1;
    // A child ended by a signal has no exit code and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint32_t ThisProcessId() {
    return static_cast<uint32_t>(getpid());
}

bool FileExists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

