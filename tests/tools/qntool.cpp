// A second process for the tests: each subcommand does one thing that a test
// needs another process for, and ends with an exit code the test checks.
//
//   qntool hold-mutex NAME MS          lock the shared mutex NAME, hold it MS ms, unlock
//   qntool die-holding NAME            lock the shared mutex NAME and exit without unlocking
//   qntool count-under-mutex NAME FILE TIMES
//                                      TIMES times: lock NAME, add 1 to the number in FILE, unlock
//
// Exit codes: 0 done, 2 bad command line, 3 the mutex could not be made, 4 a
// lock or unlock failed, 5 the file could not be used.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/cs.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitMutex = 3;
constexpr int kExitLock = 4;
constexpr int kExitFile = 5;

int HoldMutex(char** args) {
    CsMutex mutex;
    if (CsMutexCreate(&mutex, args[0], true, false, nullptr) != CS_OK)
        return kExitMutex;
    if (CsMutexLock(&mutex, nullptr, CS_INFINITE) != CS_OK)
        return kExitLock;
    std::this_thread::sleep_for(std::chrono::milliseconds(strtoul(args[1], nullptr, 10)));
    const int code = CsMutexUnlock(&mutex) == CS_OK ? 0 : kExitLock;
    CsMutexClose(&mutex);
    return code;
}

int DieHolding(char** args) {
    CsMutex mutex;
    if (CsMutexCreate(&mutex, args[0], true, false, nullptr) != CS_OK)
        return kExitMutex;
    if (CsMutexLock(&mutex, nullptr, CS_INFINITE) != CS_OK)
        return kExitLock;
    fflush(nullptr);
    std::_Exit(0);   // no unlock, no clean-up: the holder just ends
}

int CountUnderMutex(char** args) {
    CsMutex mutex;
    if (CsMutexCreate(&mutex, args[0], true, false, nullptr) != CS_OK)
        return kExitMutex;
    const unsigned long times = strtoul(args[2], nullptr, 10);
    int code = 0;
    for (unsigned long i = 0; i < times && code == 0; ++i) {
        if (CsMutexLock(&mutex, nullptr, CS_INFINITE) != CS_OK) {
            code = kExitLock;
            break;
        }
        unsigned long value = 0;
        if (FILE* in = fopen(args[1], "rb")) {
            if (fscanf(in, "%lu", &value) != 1)
                value = 0;
            fclose(in);
        }
        if (FILE* out = fopen(args[1], "wb")) {
            fprintf(out, "%lu\n", value + 1);
            fclose(out);
        } else {
            code = kExitFile;
        }
        if (CsMutexUnlock(&mutex) != CS_OK && code == 0)
            code = kExitLock;
    }
    CsMutexClose(&mutex);
    return code;
}

struct Command {
    const char* name;
    int argumentCount;
    int (*run)(char** args);
};

const Command kCommands[] = {
    {"hold-mutex", 2, HoldMutex},
    {"die-holding", 1, DieHolding},
    {"count-under-mutex", 3, CountUnderMutex},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return kExitUsage;
    if (CsInit() != CS_OK)
        return kExitUsage;
    for (const Command& command : kCommands) {
        if (strcmp(argv[1], command.name) == 0) {
            if (argc - 2 != command.argumentCount)
                return kExitUsage;
            return command.run(argv + 2);
        }
    }
    fprintf(stderr, "qntool: unknown command %s\n", argv[1]);
    return kExitUsage;
}
