/*
 * Keeps one process-wide, reference-counted copy of the decoder module and hands out its five
 * entry points. Load builds the path, loads the module when none is present, fetches the entries
 * through the system part and takes a reference; Release gives one back and unloads at zero. One
 * lock guards all of this state. A caller must pair each successful Load with a Release and stop
 * using entry pointers before that Release.
 */
#include "base/audio_decoder.h"

#include <cstdio>
#include <cstring>

#include "base/cs.h"
#include "platform/message_ids.h"
#include "platform/msglib.h"

namespace {

// The decoder lock, made on first use (thread-safe static initialisation) and
// deleted when the process ends.
class DecoderLock {
public:
    DecoderLock() { CsCritSecInit(&cs_); }
    ~DecoderLock() { CsCritSecDelete(&cs_); }
    CsCritSec* get() { return &cs_; }

private:
    CsCritSec cs_;
};

CsCritSec* Lock() {
    static DecoderLock lock;
    return lock.get();
}

// A module without references exists only inside Load, under the lock, so a null module means that
// the count is zero as well.
struct DecoderState {
    void* module = nullptr;
    uint32_t references = 0;
    // Counts each time the system loaded the module, including a load that is undone because an
    // entry was missing; it never goes down.
    uint32_t loads = 0;
    void* entries[5] = {};
};

DecoderState g_decoder;
char g_directoryOverride[1024];

// Forgets the entry points and unloads the module (under the lock).
void Unload() {
    for (void*& entry : g_decoder.entries)
        entry = nullptr;
    if (g_decoder.module != nullptr) {
        AdUnloadModule(g_decoder.module);
        g_decoder.module = nullptr;
    }
}

bool ModulePath(char* path, size_t size) {
    char directory[1024];
    if (g_directoryOverride[0] != 0) {
        const size_t length = strlen(g_directoryOverride);
        const char last = g_directoryOverride[length - 1];
        const bool separator = last == '/' || last == '\\';
        // Leaves room for an added separator and the terminator: the longest accepted override has
        // 1022 characters.
        if (length + 2 > sizeof directory)
            return false;
        memcpy(directory, g_directoryOverride, length);
        directory[length] = separator ? 0 : '/';
        directory[length + 1] = 0;
    } else if (!AdLibraryDirectory(directory, sizeof directory)) {
        return false;
    }
    char name[64];
    AdModuleFileName(name, sizeof name);
    const int n = snprintf(path, size, "%s%s", directory, name);
    return n > 0 && static_cast<size_t>(n) < size;
}

template <typename Function>
Function Entry(uint32_t index) {
    // The lock covers only the read of the pointer. What keeps the code behind it mapped
    // afterwards is the caller's reference.
    CsCritSecLock lock(Lock());
    return reinterpret_cast<Function>(g_decoder.entries[index]);
}

}  // namespace

bool AudioDecoder::Load() {
    char path[1100];
    {
        CsCritSecLock lock(Lock());
        // Later calls skip the whole block and only raise the count, so the path is built and the
        // entries are looked up once per load.
        if (g_decoder.module == nullptr) {
            if (!ModulePath(path, sizeof path))
                return false;
            g_decoder.module = AdLoadModule(path);
            if (g_decoder.module == nullptr)
                return false;
            ++g_decoder.loads;
            bool complete = true;
            for (uint32_t i = 0; i < 5; ++i) {
                g_decoder.entries[i] = AdFindEntry(g_decoder.module, i);
                complete = complete && g_decoder.entries[i] != nullptr;
            }
            // Release takes the lock again on the same thread, so the lock must allow nested
            // entry.
            if (!complete)
                Release();   // no reference is held: this unloads
        }
        if (g_decoder.module != nullptr) {
            ++g_decoder.references;
            return true;
        }
    }
    // Printed outside the lock: the message may reach the application.
    MsgPrint(LEVEL_ERROR, MSG_LIBRARY_NOT_LOADED, 2, path);
    return false;
}

void AudioDecoder::Release() {
    CsCritSecLock lock(Lock());
    // A count of 2 drops to 1 and returns; 1 drops to 0 and unloads. A count of 0 is not
    // decremented, so it cannot wrap.
    if (g_decoder.references > 0 && --g_decoder.references > 0)
        return;
    Unload();
}

AdGetModuleInfoFunc AudioDecoder::GetModuleInfo() {
    return Entry<AdGetModuleInfoFunc>(0);
}

AdOpenSessionFunc AudioDecoder::OpenSession() {
    return Entry<AdOpenSessionFunc>(1);
}

AdCloseSessionFunc AudioDecoder::CloseSession() {
    return Entry<AdCloseSessionFunc>(2);
}

AdGetAudioInfoFunc AudioDecoder::GetAudioInfo() {
    return Entry<AdGetAudioInfoFunc>(3);
}

AdReadAudioSamplesFunc AudioDecoder::ReadAudioSamples() {
    return Entry<AdReadAudioSamplesFunc>(4);
}

bool AudioDecoder::IsLoaded() {
    CsCritSecLock lock(Lock());
    return g_decoder.module != nullptr;
}

uint32_t AudioDecoder::ReferenceCount() {
    CsCritSecLock lock(Lock());
    return g_decoder.references;
}

uint32_t AudioDecoder::LoadCount() {
    CsCritSecLock lock(Lock());
    return g_decoder.loads;
}

void AudioDecoder::SetDirectoryForTesting(const char* directory) {
    CsCritSecLock lock(Lock());
    snprintf(g_directoryOverride, sizeof g_directoryOverride, "%s", directory != nullptr ? directory : "");
}
