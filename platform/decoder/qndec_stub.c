/*
 * A decoder module for the loader's tests: the five operations, which decode
 * nothing (a stream of silence of a fixed length). Built without
 * QNDEC_STUB_READ it lacks its fifth entry point, as a damaged module would.
 */
#include <string.h>

#include "platform/decoder/qndec.h"

#if defined(_WIN32)
#  define QNDEC_EXPORT           /* exported through the module definition file */
#else
#  define QNDEC_EXPORT __attribute__((visibility("default")))
#endif

/* Counted in 16-bit values over both channels: 4410 of them are 8820 bytes, or 2205 stereo pairs. */
#define STUB_SAMPLES 4410u

struct AdSessionRec {
    /* Samples already handed out, from 0 to STUB_SAMPLES. */
    uint32_t position;
};

/* The only session there is. Every open returns its address and rewinds it, so two opens share one
   position. The other calls recognise a session by comparing with this address. */
static struct AdSessionRec g_session;

static void SetStatus(uint32_t *status, uint32_t value)
{
    if (status != NULL)
        *status = value;
}

QNDEC_EXPORT MXBOOL MXAPI AdGetModuleInfo(MXHWND hWnd, uint32_t *pStatus, AdModuleInfo *pInfo)
{
    (void)hWnd;
    if (pInfo == NULL || pInfo->StructLength != sizeof *pInfo) {
        SetStatus(pStatus, AD_STATUS_BAD_VALUE);
        return 0;
    }
    /* Clears from Notice to the end of the record, which relies on Notice following StructLength
       directly. The caller's StructLength stays as it was. */
    memset(pInfo->Notice, 0, sizeof *pInfo - sizeof pInfo->StructLength);
    strcpy(pInfo->Product, "decoder stub");
    SetStatus(pStatus, AD_STATUS_OK);
    return 1;
}

QNDEC_EXPORT AdSession MXAPI AdOpenSession(MXHWND hWnd, uint32_t *pStatus, AdReadRoutine read, void *context)
{
    (void)hWnd;
    (void)context;
    /* The routine is required as in a real decoder, but it is neither stored nor called. */
    if (read == NULL) {
        SetStatus(pStatus, AD_STATUS_BAD_POINTER);
        return NULL;
    }
    g_session.position = 0;
    SetStatus(pStatus, AD_STATUS_OK);
    return &g_session;
}

/* Nothing is allocated, so closing only checks the address and leaves the position alone. */
QNDEC_EXPORT MXBOOL MXAPI AdCloseSession(MXHWND hWnd, uint32_t *pStatus, AdSession session)
{
    (void)hWnd;
    SetStatus(pStatus, session == &g_session ? AD_STATUS_OK : AD_STATUS_BAD_VALUE);
    return session == &g_session;
}

QNDEC_EXPORT MXBOOL MXAPI AdGetAudioInfo(MXHWND hWnd, uint32_t *pStatus, AdSession session, AdAudioInfo *pInfo)
{
    (void)hWnd;
    if (session != &g_session || pInfo == NULL || pInfo->StructLength != sizeof *pInfo) {
        SetStatus(pStatus, AD_STATUS_BAD_VALUE);
        return 0;
    }
    pInfo->SampleRate = 44100;
    pInfo->Channels = 2;
    pInfo->BitsPerSample = 16;
    pInfo->SampleCount = STUB_SAMPLES;
    pInfo->Flags = AD_FLAG_CHANNEL_ORDER;
    SetStatus(pStatus, AD_STATUS_OK);
    return 1;
}

#if defined(QNDEC_STUB_READ)
QNDEC_EXPORT uint32_t MXAPI AdReadAudioSamples(MXHWND hWnd, uint32_t *pStatus, AdSession session, void *buffer,
                                               uint32_t count)
{
    uint32_t left;
    (void)hWnd;
    if (session != &g_session || (buffer == NULL && count != 0)) {
        SetStatus(pStatus, AD_STATUS_BAD_VALUE);
        return 0;
    }
    /* Cannot wrap, because position grows only by counts already cut to what is left. At position
       4000, 410 remain: a request for 1000 returns 410, and the next one returns 0 with
       AD_STATUS_OK. */
    left = STUB_SAMPLES - g_session.position;
    if (count > left)
        count = left;
    memset(buffer, 0, (size_t)count * 2);
    g_session.position += count;
    SetStatus(pStatus, AD_STATUS_OK);
    return count;
}
#endif
