/*
 * The interface of the audio decoder modules ("QNDEC132.DLL" on Windows,
 * "libqndec132.so" on Linux): five operations which, like the library's own
 * exports, take a window handle (0) and a status pointer first. The records
 * they fill begin with their StructLength. Decoded samples are signed 16-bit,
 * interleaved by channel, in the byte order the information's flags give.
 *
 * This header compiles as C and as C++.
 */
#ifndef QNDEC_H
#define QNDEC_H

#include <stdint.h>

#include "qnapi32.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes a decoder stores. */
#define AD_STATUS_OK          0u
#define AD_STATUS_BAD_POINTER 3u
#define AD_STATUS_BAD_VALUE   4u    /* bad session or record */
#define AD_STATUS_NO_MEMORY   6u
#define AD_STATUS_NOT_AUDIO   8u    /* no decodable stream, or a decoding error */
#define AD_STATUS_READ_ERROR  100u  /* the read routine failed */

typedef struct AdModuleInfo {
    uint32_t StructLength;
    char Notice[64];
    char Product[64];
    char Version[32];
} AdModuleInfo;

#define AD_FLAG_BIG_ENDIAN    0x1u  /* samples are stored big-endian */
#define AD_FLAG_CHANNEL_ORDER 0x2u  /* channels in the usual order (left first) */

typedef struct AdAudioInfo {
    uint32_t StructLength;
    uint32_t SampleRate;     /* per second */
    uint32_t Channels;
    uint32_t BitsPerSample;  /* 16 */
    uint32_t SampleCount;    /* samples of all channels together */
    uint32_t Flags;          /* AD_FLAG_* */
} AdAudioInfo;

/* Reads up to `size` bytes of the source at `offset`; *count gets the bytes read,
 * fewer only at the end. Returns false on a read error. */
typedef MXBOOL (MXAPI *AdReadRoutine)(void *context, uint64_t offset, void *buffer, uint32_t size,
                                      uint32_t *count);

typedef struct AdSessionRec *AdSession;

typedef MXBOOL (MXAPI *AdGetModuleInfoFunc)(MXHWND hWnd, uint32_t *pStatus, AdModuleInfo *pInfo);
typedef AdSession (MXAPI *AdOpenSessionFunc)(MXHWND hWnd, uint32_t *pStatus, AdReadRoutine read,
                                             void *context);
typedef MXBOOL (MXAPI *AdCloseSessionFunc)(MXHWND hWnd, uint32_t *pStatus, AdSession session);
typedef MXBOOL (MXAPI *AdGetAudioInfoFunc)(MXHWND hWnd, uint32_t *pStatus, AdSession session,
                                           AdAudioInfo *pInfo);
/* Reads up to `count` samples (all channels counted) into the buffer; gives the
 * samples read, fewer at the end of the stream. */
typedef uint32_t (MXAPI *AdReadAudioSamplesFunc)(MXHWND hWnd, uint32_t *pStatus, AdSession session,
                                                 void *buffer, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif /* QNDEC_H */
