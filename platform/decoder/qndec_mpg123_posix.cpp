// The audio decoder module on Linux: MPEG audio (MP3) through libmpg123, fed
// from the caller's read routine. Output is signed 16-bit native (little-endian)
// samples at the stream's own rate and channel count; the encoder's delay and
// padding are removed where the stream's information frame gives them.
#include <mpg123.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/decoder/qndec.h"

// Decodes an MP3 stream on demand, pulling compressed bytes from the caller's read routine and
// pushing them into libmpg123 in feed mode. AdOpenSession feeds a new handle until the format is
// known and settles the sample count, by a second full decode if need be. AdReadAudioSamples then
// alternates between draining the decoder and calling Feed, carrying on from the offset where
// probing stopped. Each session owns its handle and input buffer and has no lock, so one session
// must not be used by two threads at once. AdCloseSession ends it.
#define QNDEC_EXPORT extern "C" __attribute__((visibility("default")))

struct AdSessionRec {
    mpg123_handle* handle = nullptr;
    AdReadRoutine read = nullptr;
    void* context = nullptr;
    uint64_t inputOffset = 0;     // where the next read of the source begins
    // Set when the read routine delivers zero bytes. The decoder may still hold fed data then, so
    // streamEnded is kept separately and is set only once nothing more comes out.
    bool inputEnded = false;
    bool streamEnded = false;
    long rate = 0;
    int channels = 0;
    // Counts 16-bit values over all channels, not per channel, and stops at UINT32_MAX.
    uint32_t sampleCount = 0;
    // Staging buffer for Feed. CountSamples borrows it too, which works because libmpg123 keeps
    // its own copy of the bytes it is fed.
    unsigned char input[16384];
};

namespace {

constexpr size_t kMaxProbeBytes = 1u << 20;   // no stream found within this: not audio

void SetStatus(uint32_t* status, uint32_t value) {
    if (status != nullptr)
        *status = value;
}

// The result of the one initialisation is kept for the process, so a failure is final and every
// later open fails as well. Threads arriving together wait in call_once until the result is set.
bool LibraryReady() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        // Since 1.27 this is a no-op, earlier it must run once per process.
        ready = mpg123_init() == MPG123_OK;
    });
    return ready;
}

// Gives a handle ready for mpg123_feed, or null with nothing left to release. The caller owns it
// and must pass it to mpg123_delete.
mpg123_handle* NewHandle() {
    int error = MPG123_OK;
    mpg123_handle* handle = mpg123_new(nullptr, &error);
    if (handle == nullptr)
        return nullptr;
    // MPG123_ADD_FLAGS adds to the handle's default flags instead of replacing them.
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0.0);
    // Every rate and channel count, 16-bit signed only.
    mpg123_format_none(handle);
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i)
        mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_open_feed(handle) != MPG123_OK) {
        mpg123_delete(handle);
        return nullptr;
    }
    return handle;
}

// Feeds the next piece of the source; false on a read error.
bool Feed(AdSessionRec* session, mpg123_handle* handle, uint64_t* offset, bool* ended) {
    // Preset to zero, so a routine that succeeds without setting it counts as the end of the
    // source.
    uint32_t got = 0;
    // A failed read returns before the offset moves, so a later call asks for the same bytes
    // again.
    if (!session->read(session->context, *offset, session->input, sizeof session->input, &got))
        return false;
    if (got == 0) {
        *ended = true;
        return true;
    }
    *offset += got;
    return mpg123_feed(handle, session->input, got) == MPG123_OK;
}

// Decodes the whole stream once on a second handle to count its samples, for
// streams without an information frame that states their length.
uint32_t CountSamples(AdSessionRec* session, uint32_t* status) {
    mpg123_handle* handle = NewHandle();
    if (handle == nullptr) {
        *status = AD_STATUS_NO_MEMORY;
        return 0;
    }
    // Own offset and end flag start the source again from byte 0 and leave the session's position
    // untouched. The read routine must therefore accept offsets that go backwards.
    uint64_t offset = 0;
    bool ended = false;
    uint64_t bytes = 0;
    unsigned char output[16384];
    for (;;) {
        size_t done = 0;
        const int rc = mpg123_read(handle, output, sizeof output, &done);
        // Added before rc is looked at, since a call can deliver bytes together with
        // MPG123_NEED_MORE.
        bytes += done;
        // At the end of the source Feed only sets ended. The decoder is then read once more, and
        // the next MPG123_NEED_MORE leaves the loop.
        if (rc == MPG123_NEED_MORE) {
            if (ended)
                break;
            if (!Feed(session, handle, &offset, &ended)) {
                *status = AD_STATUS_READ_ERROR;
                break;
            }
        } else if (rc == MPG123_DONE) {
            break;
        } else if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT) {
            *status = AD_STATUS_NOT_AUDIO;
            break;
        }
    }
    mpg123_delete(handle);
    const uint64_t samples = bytes / 2;
    return samples > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(samples);
}

}  // namespace

QNDEC_EXPORT MXBOOL AdGetModuleInfo(MXHWND hWnd, uint32_t* pStatus, AdModuleInfo* pInfo) {
    (void)hWnd;
    if (pInfo == nullptr) {
        SetStatus(pStatus, AD_STATUS_BAD_POINTER);
        return 0;
    }
    // The caller must fill in StructLength beforehand. It is the only input field, and the
    // clearing below steps over it.
    if (pInfo->StructLength != sizeof *pInfo) {
        SetStatus(pStatus, AD_STATUS_BAD_VALUE);
        return 0;
    }
    memset(reinterpret_cast<char*>(pInfo) + sizeof pInfo->StructLength, 0, sizeof *pInfo - sizeof pInfo->StructLength);
    snprintf(pInfo->Notice, sizeof pInfo->Notice, "Copyright (C) 2026 Tarvo. All rights reserved.");
    snprintf(pInfo->Product, sizeof pInfo->Product, "Tarvo Quillon MPEG audio decoder");
    snprintf(pInfo->Version, sizeof pInfo->Version, "Version 1.0");
    SetStatus(pStatus, AD_STATUS_OK);
    return 1;
}

QNDEC_EXPORT AdSession AdOpenSession(MXHWND hWnd, uint32_t* pStatus, AdReadRoutine read, void* context) {
    (void)hWnd;
    if (read == nullptr) {
        SetStatus(pStatus, AD_STATUS_BAD_POINTER);
        return nullptr;
    }
    if (!LibraryReady()) {
        SetStatus(pStatus, AD_STATUS_NOT_AUDIO);
        return nullptr;
    }
    AdSessionRec* session = new (std::nothrow) AdSessionRec;
    // Handles both failures: deleting a null session does nothing, and a session whose handle
    // could not be made owns nothing else.
    if (session == nullptr || (session->handle = NewHandle()) == nullptr) {
        delete session;
        SetStatus(pStatus, AD_STATUS_NO_MEMORY);
        return nullptr;
    }
    session->read = read;
    session->context = context;
    // Feed until the stream's format is known.
    uint32_t status = AD_STATUS_NOT_AUDIO;
    for (;;) {
        size_t done = 0;
        // A zero-length read makes the decoder parse up to the first header without handing out
        // samples, so no audio is lost to the probe.
        const int rc = mpg123_read(session->handle, nullptr, 0, &done);
        if (rc == MPG123_NEW_FORMAT) {
            int encoding = 0;
            mpg123_getformat(session->handle, &session->rate, &session->channels, &encoding);
            status = encoding == MPG123_ENC_SIGNED_16 && session->channels > 0 ? AD_STATUS_OK : AD_STATUS_NOT_AUDIO;
            break;
        }
        if (rc != MPG123_NEED_MORE && rc != MPG123_OK)
            break;
        // Checked before each feed. With full pieces of 16384 bytes the offset is exactly 1048576
        // after 64 of them, which still passes. The 65th brings it to 1064960 and the probe gives
        // up.
        if (session->inputEnded || session->inputOffset > kMaxProbeBytes)
            break;
        if (!Feed(session, session->handle, &session->inputOffset, &session->inputEnded)) {
            status = AD_STATUS_READ_ERROR;
            break;
        }
    }
    if (status == AD_STATUS_OK) {
        // The information frame states the length; without one the stream is counted.
        const off_t length = mpg123_length(session->handle);
        if (length > 0) {
            // mpg123_length counts per channel, so 44100 in stereo becomes 88200, the same unit
            // CountSamples returns.
            const uint64_t samples = static_cast<uint64_t>(length) * static_cast<uint64_t>(session->channels);
            session->sampleCount = samples > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(samples);
        } else {
            session->sampleCount = CountSamples(session, &status);
        }
    }
    if (status != AD_STATUS_OK) {
        // The caller gets null and has nothing to close, so the handle and the record are both
        // released here.
        mpg123_delete(session->handle);
        delete session;
        SetStatus(pStatus, status);
        return nullptr;
    }
    SetStatus(pStatus, AD_STATUS_OK);
    return session;
}

QNDEC_EXPORT MXBOOL AdCloseSession(MXHWND hWnd, uint32_t* pStatus, AdSession session) {
    (void)hWnd;
    if (session == nullptr) {
        SetStatus(pStatus, AD_STATUS_BAD_VALUE);
        return 0;
    }
    mpg123_delete(session->handle);
    delete session;
    SetStatus(pStatus, AD_STATUS_OK);
    return 1;
}

QNDEC_EXPORT MXBOOL AdGetAudioInfo(MXHWND hWnd, uint32_t* pStatus, AdSession session, AdAudioInfo* pInfo) {
    (void)hWnd;
    if (session == nullptr || pInfo == nullptr) {
        SetStatus(pStatus, session == nullptr ? AD_STATUS_BAD_VALUE : AD_STATUS_BAD_POINTER);
        return 0;
    }
    if (pInfo->StructLength != sizeof *pInfo) {
        SetStatus(pStatus, AD_STATUS_BAD_VALUE);
        return 0;
    }
    pInfo->SampleRate = static_cast<uint32_t>(session->rate);
    pInfo->Channels = static_cast<uint32_t>(session->channels);
    pInfo->BitsPerSample = 16;
    pInfo->SampleCount = session->sampleCount;
    pInfo->Flags = AD_FLAG_CHANNEL_ORDER;   // little-endian samples, left channel first
    SetStatus(pStatus, AD_STATUS_OK);
    return 1;
}

// Count and result are in 16-bit values over all channels, so 1000 asks for 2000 bytes, or 500
// stereo pairs. A short result comes with AD_STATUS_OK at the end of the stream. After an error
// the samples already decoded are still counted in the result.
QNDEC_EXPORT uint32_t AdReadAudioSamples(MXHWND hWnd, uint32_t* pStatus, AdSession session, void* buffer,
                                         uint32_t count) {
    (void)hWnd;
    if (session == nullptr || (buffer == nullptr && count != 0)) {
        SetStatus(pStatus, session == nullptr ? AD_STATUS_BAD_VALUE : AD_STATUS_BAD_POINTER);
        return 0;
    }
    unsigned char* out = static_cast<unsigned char*>(buffer);
    // Widened before doubling: in 32 bits a count of 0x80000000 would wrap to 0.
    const size_t wanted = static_cast<size_t>(count) * 2;
    size_t filled = 0;
    uint32_t status = AD_STATUS_OK;
    while (filled < wanted && !session->streamEnded) {
        size_t done = 0;
        const int rc = mpg123_read(session->handle, out + filled, wanted - filled, &done);
        filled += done;
        if (rc == MPG123_OK || rc == MPG123_NEW_FORMAT)
            continue;
        if (rc == MPG123_DONE) {
            session->streamEnded = true;
        } else if (rc == MPG123_NEED_MORE) {
            if (session->inputEnded) {
                // Remembered in the session, so later calls return 0 with AD_STATUS_OK without
                // asking the decoder or the source again.
                session->streamEnded = true;
            } else if (!Feed(session, session->handle, &session->inputOffset, &session->inputEnded)) {
                status = AD_STATUS_READ_ERROR;
                break;
            }
        } else {
            status = AD_STATUS_NOT_AUDIO;
            break;
        }
    }
    SetStatus(pStatus, status);
    return static_cast<uint32_t>(filled / 2);
}
