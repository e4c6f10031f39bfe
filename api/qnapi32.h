/*
 * Tarvo Quillon: the public interface of the disc authoring and recording library.
 *
 * Every export takes the caller's window (or context value) and a pointer to the
 * caller's 32-bit status variable first; it stores a result code there (MXRC_*)
 * and returns true exactly when that code is 0, or returns the new handle (null
 * on failure) where it creates one.
 *
 * This header compiles as C and as C++.
 */
#ifndef QNAPI32_H
#define QNAPI32_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- calling convention and export marks ---------------------------------- */

#if defined(_WIN32)
#  define MXAPI __stdcall
#  define MXEXPORT            /* exported through the module definition file */
#else
#  define MXAPI
#  if defined(QNAPI_BUILD)
#    define MXEXPORT __attribute__((visibility("default")))
#  else
#    define MXEXPORT
#  endif
#endif

/* ---- basic types ---------------------------------------------------------- */

/* One UTF-16 code unit of a wide text. */
#if defined(_WIN32)
typedef wchar_t MXWCHAR;
#elif defined(__cplusplus)
typedef char16_t MXWCHAR;
#else
typedef uint16_t MXWCHAR;
#endif

typedef int32_t MXBOOL;

/* The caller's window handle on Windows; an opaque context value elsewhere that
 * the library only hands back to the message callback. */
typedef void *MXHWND;

/* Handles: addresses of records owned by the library. */
typedef struct mxDevHandleRec *MXDEVHANDLE;
typedef struct mxVolHandleRec *MXVOLHANDLE;
typedef struct mxDirHandleRec *MXDIRHANDLE;
typedef struct mxAccHandleRec *MXACCHANDLE;
typedef struct mxRecHandleRec *MXRECHANDLE;
typedef struct mxFileHandleRec *MXFILEHANDLE;
typedef struct mxListHandleRec *MXLISTHANDLE;
typedef struct mxNavHandleRec *MXNAVHANDLE;

/* ---- result codes --------------------------------------------------------- */

#define MXRC_SUCCESS              0u
#define MXRC_BUSY                 1u   /* handle held by the calling thread, or handles open */
#define MXRC_BAD_HANDLE           2u   /* bad handle or window of another process */
#define MXRC_BAD_POINTER          3u
#define MXRC_BAD_VALUE            4u
#define MXRC_NOT_ALLOWED          5u   /* not allowed for this format or in this state */
#define MXRC_OUT_OF_MEMORY        6u
#define MXRC_CANCELLED            7u
#define MXRC_INTERNAL             8u

#define MXRC_DRIVE_ERROR          100u
#define MXRC_DRIVE_NOT_READY      101u
#define MXRC_MEDIUM_NOT_PRESENT   102u
#define MXRC_CANNOT_WRITE_MEDIUM  103u
#define MXRC_DRIVE_HARDWARE       104u
#define MXRC_DRIVER_FAILURE_39    106u
#define MXRC_UNKNOWN_DRIVE        107u
#define MXRC_DRIVER_FAILURE       108u

#define MXRC_ALREADY_MOUNTED      200u
#define MXRC_NOT_MOUNTED          201u
#define MXRC_MEDIUM_PROTECTED     202u
#define MXRC_DOES_NOT_FIT         203u
#define MXRC_WRONG_MEDIUM         204u
#define MXRC_READ_ERROR           205u
#define MXRC_WRITE_ERROR          206u
#define MXRC_MEDIUM_FAILURE       207u
#define MXRC_MEDIUM_UNUSABLE      208u
#define MXRC_MEDIUM_OR_IMAGE_UNUSABLE 209u
#define MXRC_BLANK_MEDIUM         210u
#define MXRC_NO_TRACK             211u

#define MXRC_FILE_NOT_FOUND       400u
#define MXRC_ACCESS_DENIED        401u
#define MXRC_TOO_MANY_FILES       402u
#define MXRC_BAD_PROJECT_FILE     404u
#define MXRC_FILE_TOO_SHORT       405u
#define MXRC_COPY_FILE_FAILURE    406u
#define MXRC_IO_ERROR             407u
#define MXRC_DISK_FULL            408u
#define MXRC_BAD_FILE_NAME        409u

#define MXRC_NAME_TAKEN           503u
#define MXRC_NOT_FOUND            504u
#define MXRC_BAD_IDENTIFIER       505u
#define MXRC_PATH_TOO_LONG        506u
#define MXRC_TOO_DEEP             507u
#define MXRC_NO_VOLUME_OBJECT     508u
#define MXRC_BAD_STRUCTURE        509u
#define MXRC_VERIFY_MISMATCH      510u

#define MXRC_IMAGE_NOT_MADE       600u
#define MXRC_IMAGE_NOT_FOUND      601u
#define MXRC_IMAGE_BAD_NAME       602u
#define MXRC_IMAGE_ACCESS_DENIED  603u
#define MXRC_IMAGE_NOT_OURS       604u
#define MXRC_IMAGE_BAD_VERSION    605u
#define MXRC_IMAGE_TOO_MANY_FILES 606u
#define MXRC_IMAGE_DISK_FULL      607u
#define MXRC_IMAGE_OTHER          608u

/* ---- messages ------------------------------------------------------------- */

#define MXMSG_INFO    0u
#define MXMSG_WARNING 1u
#define MXMSG_ERROR   2u
#define MXMSG_PANIC   3u

/* One line of a message: its length in characters and its text. */
typedef struct mxMsgLine {
    uint32_t Length;
    const char *Text;
} mxMsgLine;

typedef struct mxMsgLineW {
    uint32_t Length;
    const MXWCHAR *Text;
} mxMsgLineW;

/* A message as the library hands it to the message callback. */
typedef struct mxMessage {
    uint32_t Level;            /* MXMSG_* */
    int32_t LineCount;
    const mxMsgLine *Lines;
} mxMessage;

typedef struct mxMessageW {
    uint32_t Level;
    int32_t LineCount;
    const mxMsgLineW *Lines;
} mxMessageW;

/* The status record handed to the status callback (144 bytes). */
#define MXSTAT_NONE    0u
#define MXSTAT_BEGUN   1u
#define MXSTAT_RUNNING 2u
#define MXSTAT_ENDED   3u

typedef struct mxStatus {
    uint32_t State;            /* MXSTAT_* */
    uint32_t Kind;             /* 1 recording, 2 DVD stream, 5 erasing, 6 verifying, 7 Video CD stream */
    uint32_t Total;
    uint32_t Position;
    char Text1[64];
    char Text2[64];
} mxStatus;

typedef void (MXAPI *MXMSGCBFUNC)(MXHWND Context, const mxMessage *Message);
typedef void (MXAPI *MXMSGCBFUNCW)(MXHWND Context, const mxMessageW *Message);
typedef MXBOOL (MXAPI *MXSTATCBFUNC)(const mxStatus *Status);

/* ---- general exports ------------------------------------------------------ */

/* Module information: 177 bytes, or 354 in the wide form. */
typedef struct mxModuleInfo {
    char Notice[64];
    char Product[64];
    char Version[32];
    char Reserved[17];
} mxModuleInfo;

typedef struct mxModuleInfoW {
    MXWCHAR Notice[64];
    MXWCHAR Product[64];
    MXWCHAR Version[32];
    MXWCHAR Reserved[17];
} mxModuleInfoW;

MXEXPORT MXBOOL MXAPI MxRegisterMsgCbFunc(MXHWND hWnd, uint32_t *pStatus, MXMSGCBFUNC Func);
MXEXPORT MXBOOL MXAPI MxRegisterMsgCbFuncW(MXHWND hWnd, uint32_t *pStatus, MXMSGCBFUNCW Func);
MXEXPORT MXBOOL MXAPI MxRegisterStatCbFunc(MXHWND hWnd, uint32_t *pStatus, MXSTATCBFUNC Func);
MXEXPORT MXBOOL MXAPI MxGetModuleInfo(MXHWND hWnd, uint32_t *pStatus, mxModuleInfo *pInfo);
MXEXPORT MXBOOL MXAPI MxGetModuleInfoW(MXHWND hWnd, uint32_t *pStatus, mxModuleInfoW *pInfo);

/* ---- drives ---------------------------------------------------------------- */

/* Capability bits of mxDevInfo. For an open drive (MxDevGetDevInfo) the low
 * bits describe the drive and the medium in it. */
#define MXDEVCAP_SIMULATION        0x1u   /* test writes possible */
#define MXDEVCAP_SPEED_SELECTABLE  0x2u
#define MXDEVCAP_UNDERRUN_PROTECTION 0x4u
#define MXDEVCAP_MEDIUM_10         0x10u  /* the medium in the drive: see the documentation */
#define MXDEVCAP_MEDIUM_20         0x20u
#define MXDEVCAP_MEDIUM_40         0x40u
#define MXDEVCAP_SPARE_AREAS       0x80u  /* formatted, or to be formatted, with spare areas */
/* The media the drive writes, by public medium type. */
#define MXDEVCAP_WRITES_MT2        0x100u
#define MXDEVCAP_WRITES_MT3        0x200u
#define MXDEVCAP_WRITES_MT5        0x400u
#define MXDEVCAP_WRITES_MT6        0x800u
#define MXDEVCAP_WRITES_MT8        0x1000u
#define MXDEVCAP_WRITES_MT7        0x2000u
#define MXDEVCAP_WRITES_MT10       0x4000u
#define MXDEVCAP_WRITES_MT9        0x8000u
#define MXDEVCAP_WRITES_MT11       0x10000u
#define MXDEVCAP_WRITES_MT12       0x20000u
#define MXDEVCAP_WRITES_MT13       0x40000u
#define MXDEVCAP_WRITES_MT20       0x80000u
#define MXDEVCAP_WRITES_MT18       0x200000u
#define MXDEVCAP_WRITES_MT31       0x10000000u
#define MXDEVCAP_WRITES_MT33       0x40000000u

/* One drive of the drive list, or an open drive (48 bytes; 80 in the wide form). */
typedef struct mxDevInfo {
    uint32_t StructLength;     /* 48 */
    char DevChar;              /* the drive's character */
    uint8_t HostAdapter;
    uint8_t Target;
    uint8_t Lun;
    uint8_t Reserved;          /* 0 */
    char Vendor[9];
    char Product[17];
    char Revision[5];
    uint32_t Present;          /* 1 */
    uint32_t Capabilities;     /* MXDEVCAP_* */
} mxDevInfo;

typedef struct mxDevInfoW {
    uint32_t StructLength;     /* 80 */
    MXWCHAR DevChar;
    uint8_t HostAdapter;
    uint8_t Target;
    uint8_t Lun;
    uint8_t Reserved;
    MXWCHAR Vendor[9];
    MXWCHAR Product[17];
    MXWCHAR Revision[5];
    uint32_t Present;
    uint32_t Capabilities;
} mxDevInfoW;

/* One speed of a drive (20 bytes). */
typedef struct mxSpeed {
    uint32_t StructLength;     /* 20 */
    uint32_t Speed;            /* as the drive numbers its speeds */
    uint32_t Param1;           /* further words of the drive's speed entry */
    uint32_t Param2;
    uint32_t RotCtrl;          /* 0, 1, 2, 5 or 6 */
} mxSpeed;

#define MXSPEEDS_MAX 16u

/* The speeds a drive offers for the medium in it (336 bytes). */
typedef struct mxSpeeds {
    uint32_t StructLength;     /* 336 */
    uint32_t RotCtrl;          /* of the current speed */
    uint32_t Current;          /* index of the current speed, 0xFFFFFFFF: the drive lists none */
    uint32_t Count;            /* at most MXSPEEDS_MAX */
    mxSpeed Speeds[16];
} mxSpeeds;

/* The drive's cache information (16 bytes); the words are the drive's own. */
typedef struct mxCacheInfo {
    uint32_t StructLength;     /* 16 */
    uint32_t Values[3];
} mxCacheInfo;

typedef struct mxCacheOptions {
    uint32_t StructLength;     /* 8 */
    uint32_t CacheSize;        /* below 0x80000000 */
} mxCacheOptions;

typedef struct mxDefectsInfo {
    uint32_t StructLength;     /* 20 */
    uint32_t Reserved;         /* 0xFFFFFFFF */
    uint32_t Total;            /* Count1 + Count2 */
    uint32_t Count1;
    uint32_t Count2;
} mxDefectsInfo;

/* Modes of mxCheckData. */
#define MXCHECK_DATA          0
#define MXCHECK_AUDIO         1
#define MXCHECK_MIXED         2
#define MXCHECK_MULTISESSION  100

typedef struct mxCheckData {
    uint32_t StructLength;     /* 8 */
    int32_t Mode;              /* MXCHECK_* */
} mxCheckData;

/* Speed and recording mode, short form (20 bytes). */
typedef struct mxSpeedAndModeShort {
    uint32_t StructLength;     /* MXSPEEDANDMODE_SHORT */
    uint32_t Speed;            /* speed factor 1 to 32; 0 or above 32: the highest */
    uint32_t Simulate;
    uint32_t RecOption1;
    uint32_t BufferUnderrunProtection;
} mxSpeedAndModeShort;

/* Speed and recording mode, long form; a shorter StructLength (see below)
 * leaves the missing tail at 0. */
typedef struct mxSpeedAndMode {
    uint32_t StructLength;
    const mxSpeed *pSpeed;     /* null: the speed stays */
    uint32_t Simulate;
    uint32_t RecOption1;
    uint32_t BufferUnderrunProtection;
    uint32_t RecOption3;       /* taken only with RecOption1 */
    uint32_t FormatDisc;
    uint32_t BookType;         /* 0 to 3 */
    uint32_t RecOption4;
    uint32_t NoSpareArea;
} mxSpeedAndMode;

/* The accepted StructLength values of the two forms (28, 32 and 40 bytes on
 * 32-bit Windows). */
#define MXSPEEDANDMODE_SHORT   ((uint32_t)sizeof(mxSpeedAndModeShort))
#define MXSPEEDANDMODE_LONG_A  ((uint32_t)offsetof(mxSpeedAndMode, BookType))
#define MXSPEEDANDMODE_LONG_B  ((uint32_t)offsetof(mxSpeedAndMode, RecOption4))
#define MXSPEEDANDMODE_LONG    ((uint32_t)sizeof(mxSpeedAndMode))

/* Erase modes. */
#define MXERASE_COMPLETE 0u
#define MXERASE_QUICK    1u

/* A drive's security descriptor (16 bytes on 32-bit Windows). */
typedef struct mxSecurityInfo {
    uint32_t StructLength;     /* sizeof(mxSecurityInfo) */
    uint32_t Reserved;
    void *pDesc;               /* self-relative security descriptor */
    uint32_t nDesc;            /* its size; for reading the buffer size in, the size out */
} mxSecurityInfo;

/* Result bits of a drive control request (8 bytes). */
typedef struct mxCtrlData {
    uint32_t StructLength;     /* 8 */
    uint32_t Result;
} mxCtrlData;

/* Lists the drives: returns how many were copied (without an array: how many
 * there are), 0 on failure. The module information may be null. */
MXEXPORT uint32_t MXAPI MxDevGetDevList(MXHWND hWnd, uint32_t *pStatus, mxModuleInfo *pModuleInfo,
                                        mxDevInfo *pDevInfo, uint32_t nDevInfo);
MXEXPORT uint32_t MXAPI MxDevGetDevListW(MXHWND hWnd, uint32_t *pStatus, mxModuleInfoW *pModuleInfo,
                                         mxDevInfoW *pDevInfo, uint32_t nDevInfo);
/* Opens drive DevNo of the list; null on failure. */
MXEXPORT MXDEVHANDLE MXAPI MxDevOpen(MXHWND hWnd, uint32_t *pStatus, uint32_t DevNo);
MXEXPORT MXBOOL MXAPI MxDevClose(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev);
MXEXPORT MXBOOL MXAPI MxDevGetDevInfo(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev, mxDevInfo *pDevInfo);
MXEXPORT MXBOOL MXAPI MxDevGetDevInfoW(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev, mxDevInfoW *pDevInfo);
MXEXPORT MXBOOL MXAPI MxDevGetSpeeds(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev, mxSpeeds *pSpeeds);
MXEXPORT MXBOOL MXAPI MxDevGetCacheInfo(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev, mxCacheInfo *pInfo);
MXEXPORT MXBOOL MXAPI MxDevSetCacheOptions(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev,
                                           const mxCacheOptions *pOptions);
MXEXPORT MXBOOL MXAPI MxDevGetDefectsInfo(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev, mxDefectsInfo *pInfo);
/* Takes an mxSpeedAndMode or an mxSpeedAndModeShort (by its StructLength). */
MXEXPORT MXBOOL MXAPI MxDevSetSpeedAndMode(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev,
                                           const mxSpeedAndMode *pSpeedAndMode);
MXEXPORT MXBOOL MXAPI MxDevErase(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev, uint32_t EraseMode);
MXEXPORT MXBOOL MXAPI MxDevFinalise(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev, uint32_t LiaLoaType);
MXEXPORT MXBOOL MXAPI MxDevCheckCompatibility(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev,
                                              mxCheckData *pCheckData);
/* Rescans the drives; refused (1) while handles are open. */
MXEXPORT MXBOOL MXAPI MxDevUpdateDevList(MXHWND hWnd, uint32_t *pStatus);
MXEXPORT MXBOOL MXAPI MxDevSetAccessToken(MXHWND hWnd, uint32_t *pStatus, void *Token);
/* DevNo 0xFFFFFFFF: the security of the device classes. */
MXEXPORT MXBOOL MXAPI MxDevSetSecurityInfo(MXHWND hWnd, uint32_t *pStatus, uint32_t DevNo,
                                           const mxSecurityInfo *pInfo);
MXEXPORT MXBOOL MXAPI MxDevGetSecurityInfo(MXHWND hWnd, uint32_t *pStatus, uint32_t DevNo, mxSecurityInfo *pInfo);
/* Control codes 0 to 4; the record may be null. */
MXEXPORT MXBOOL MXAPI MxDevControl(MXHWND hWnd, uint32_t *pStatus, uint32_t DevNo, uint32_t Code,
                                   mxCtrlData *pCtrlData);

#ifdef __cplusplus
}
#endif

#endif /* QNAPI32_H */
