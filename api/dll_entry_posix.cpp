// The shared library's load and unload hooks.
#include "base/library.h"

namespace {

__attribute__((constructor)) void OnLibraryLoad() {
    LibStartup();
}

__attribute__((destructor)) void OnLibraryUnload() {
    LibShutdown();
}

}  // namespace
