// The loader of the audio decoder module, which decodes compressed audio (MP3)
// for track sources. The module is loaded on the first reference and unloaded
// when the last one is dropped; it is found by its full path in this library's
// own folder, never through the system's search path.
//
//   if (AudioDecoder::Load()) {
//       AdSession session = AudioDecoder::OpenSession()(0, &status, Read, &file);
//       ...
//       AudioDecoder::Release();
//   }
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/decoder/qndec.h"

class AudioDecoder {
public:
    // True when the decoder is available; a reference was then taken. A module
    // that is missing gives false silently; one that lacks an entry point prints
    // message 1001 with its file name and is unloaded again.
    static bool Load();
    // Drops one reference (when one is held); unloads at zero.
    static void Release();

    // The entry points; null while the module is not loaded. Callers hold a
    // reference while they use them.
    static AdGetModuleInfoFunc GetModuleInfo();
    static AdOpenSessionFunc OpenSession();
    static AdCloseSessionFunc CloseSession();
    static AdGetAudioInfoFunc GetAudioInfo();
    static AdReadAudioSamplesFunc ReadAudioSamples();

    static bool IsLoaded();
    static uint32_t ReferenceCount();
    // How often the module has been loaded in this process (tests).
    static uint32_t LoadCount();

    // Tests: look for the module in this folder instead of the library's own
    // (null restores it).
    static void SetDirectoryForTesting(const char* directory);
};

// ---- system part (audio_decoder_posix.cpp, audio_decoder_win32.cpp) ----------------
// The folder of the module that holds this code, with its trailing separator.
bool AdLibraryDirectory(char* buffer, size_t size);
// The module's file name, formed from its pattern with the number 1.
void AdModuleFileName(char* buffer, size_t size);
void* AdLoadModule(const char* path);   // by full path; null when it cannot be loaded
// The entry point of the table index (0 AdGetModuleInfo ... 4 AdReadAudioSamples)
// by its exported name on this system.
void* AdFindEntry(void* module, uint32_t index);
void AdUnloadModule(void* module);
