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
    uint32_t Classes;          /* MXSECURITY_* device classes of DevNo 0xFFFFFFFF */
    void *pDesc;               /* self-relative security descriptor */
    uint32_t nDesc;            /* its size; for reading the buffer size in, the size out */
} mxSecurityInfo;

/* Device classes of mxSecurityInfo (on Windows; elsewhere the security
 * requests answer MXRC_NOT_ALLOWED after their checks). */
#define MXSECURITY_OPTICAL     0x00001u
#define MXSECURITY_DISK        0x00002u
#define MXSECURITY_WRITE_ONCE  0x00004u
#define MXSECURITY_SCSI        0x10000u
#define MXSECURITY_IDE         0x20000u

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

/* ---- image devices ----------------------------------------------------------- */

/* The image recorder: a device that records into an image file as a drive
 * records onto a disc. Its handle is a drive handle: every drive export and
 * every volume works on it as on a drive; MxDevClose ends it. */

/* Image kinds of mxImageOptions. */
#define MXIMAGE_KIND_0 0u
#define MXIMAGE_KIND_1 1u

/* The options of a new image (20 bytes). */
typedef struct mxImageOptions {
    uint32_t StructLength;     /* 20 */
    uint32_t ImageKind;        /* 0 or 1 */
    uint32_t MediumType;       /* the public medium type */
    uint32_t BlockSize;        /* bytes; 0xFFFFFFFF: the medium's default */
    uint32_t Capacity;         /* blocks; 0xFFFFFFFF: the medium's default */
} mxImageOptions;

/* Creates a new, empty image of the medium (the file must not exist or must be
 * empty) and opens it; null on failure. */
MXEXPORT MXDEVHANDLE MXAPI MxDevCreateImage(MXHWND hWnd, uint32_t *pStatus, const char *FileName,
                                            const mxImageOptions *pOptions);
MXEXPORT MXDEVHANDLE MXAPI MxDevCreateImageW(MXHWND hWnd, uint32_t *pStatus, const MXWCHAR *FileName,
                                             const mxImageOptions *pOptions);
/* Opens an existing image; null on failure. */
MXEXPORT MXDEVHANDLE MXAPI MxDevOpenImage(MXHWND hWnd, uint32_t *pStatus, const char *FileName);
MXEXPORT MXDEVHANDLE MXAPI MxDevOpenImageW(MXHWND hWnd, uint32_t *pStatus, const MXWCHAR *FileName);

#ifdef __cplusplus
static_assert(sizeof(mxImageOptions) == 20, "mxImageOptions is 20 bytes");
#endif

/* ---- the disc in a drive ------------------------------------------------------ */

/* The disc as a whole (60 bytes; 48 and 52 are shorter forms that end early). */
typedef struct mxDiscInfo {
    uint32_t StructLength;     /* 48, 52 or 60 */
    uint32_t MediumType;       /* public medium type */
    uint32_t DiscState;        /* 0 blank, 1 one session, 2 two or more */
    uint32_t FirstTrack;
    uint32_t LastTrack;
    uint32_t LastSession;
    uint32_t Appendable;       /* 1 when blank or appendable */
    uint32_t FreeBlocks;
    uint32_t EndAddress;       /* for a blank disc the next writable address */
    uint32_t SpeedMask;        /* bit n-1: speed factor n */
    uint32_t TopSpeed;         /* blocks per second / 75 */
    uint32_t Simulation;
    uint32_t Content;          /* 52 bytes on: MXFS_ISO9660, MXFS_JOLIET, MXFS_UDF */
    uint32_t CopyProtected;    /* 60 bytes: */
    uint32_t ClosingState;     /* 1 for closing states 3 and 6, 2 for 4 */
} mxDiscInfo;

/* Track kinds of mxTrackInfo. */
#define MXTRACK_AUDIO      1u
#define MXTRACK_MODE1      2u
#define MXTRACK_MODE2      3u
#define MXTRACK_DATA       4u

/* One track (40 bytes; the older 36-byte form lacks State and shifts the rest). */
typedef struct mxTrackInfo {
    uint32_t StructLength;     /* 40 or 36 */
    uint32_t Kind;             /* MXTRACK_*, 0 unknown */
    uint32_t State;            /* 1 reserved, 2 packet-formatted, 3 closed, 4 invisible */
    uint32_t Control;          /* low four bits */
    uint32_t Session;
    uint32_t Minutes;          /* CD: the start address plus 150 as minutes, seconds, frames */
    uint32_t Seconds;
    uint32_t Frames;
    uint32_t StartAddress;
    uint32_t Length;           /* blocks */
} mxTrackInfo;

/* A disc-structure record of the drive (20 bytes on 32-bit Windows); pInfo
 * points to the type's result record, which begins with its own length. */
typedef struct mxSpecialInfo {
    uint32_t StructLength;     /* sizeof(mxSpecialInfo) */
    uint32_t Type;             /* 1, 2, 3, 50, 100, 200, 300, 500, 600 */
    uint32_t Param0;           /* type 3: the track number */
    uint32_t Param1;
    void *pInfo;
} mxSpecialInfo;

/* The identification of a volume, or of the file-system volume recorded on a
 * disc: 180 bytes (the older 176 have no FileSystems). */
typedef struct mxVolumeInfo {
    uint32_t StructLength;
    uint32_t VolumeSetSize;
    uint32_t VolumeSetSequence;
    char VolumeSetId[129];
    char VolumeId[33];
    uint32_t FileSystems;      /* MXFS_* */
} mxVolumeInfo;

typedef struct mxVolumeInfoW {
    uint32_t StructLength;     /* 340 (the older 336 have no FileSystems) */
    uint32_t VolumeSetSize;
    uint32_t VolumeSetSequence;
    MXWCHAR VolumeSetId[129];
    MXWCHAR VolumeId[33];
    uint32_t FileSystems;
} mxVolumeInfoW;

#define MXVOLUMEINFO_SIZE        180u
#define MXVOLUMEINFO_OLD_SIZE    176u
#define MXVOLUMEINFOW_SIZE       340u
#define MXVOLUMEINFOW_OLD_SIZE   336u

MXEXPORT MXBOOL MXAPI MxDevGetDiscInfo(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev, mxDiscInfo *pInfo);
MXEXPORT MXBOOL MXAPI MxDevGetTrackInfo(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev, uint32_t TrackNo,
                                        mxTrackInfo *pInfo);
MXEXPORT MXBOOL MXAPI MxDevGetSpecialInfo(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev, mxSpecialInfo *pInfo);
MXEXPORT MXBOOL MXAPI MxDevGetVolumeInfo(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev, mxVolumeInfo *pInfo);
MXEXPORT MXBOOL MXAPI MxDevGetVolumeInfoW(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev, mxVolumeInfoW *pInfo);

#ifdef __cplusplus
static_assert(sizeof(mxDiscInfo) == 60 && offsetof(mxDiscInfo, Content) == 48, "mxDiscInfo is 60 bytes");
static_assert(sizeof(mxTrackInfo) == 40 && offsetof(mxTrackInfo, StartAddress) == 32, "mxTrackInfo is 40 bytes");
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(mxSpecialInfo) == 20 && offsetof(mxSpecialInfo, pInfo) == 16, "mxSpecialInfo is 20 bytes");
#endif
#endif

/* ---- reading discs, measuring them, hard drives ------------------------------ */

/* The options of a reading session (16 bytes); null takes 16, 1, 1, 0, 0. */
typedef struct mxReadOptions {
    uint32_t StructLength;     /* 16 */
    uint32_t FirstFlag;
    uint32_t SecondFlag;
    uint8_t Options[2];
    uint8_t Reserved[2];
} mxReadOptions;

/* Opens the drive for reading (nests); the measurements and MxDevReadTracks
 * need it. MxDevEndReadTracks closes one level. */
MXEXPORT MXBOOL MXAPI MxDevBeginReadTracks(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev,
                                           const mxReadOptions *pOptions);
MXEXPORT MXBOOL MXAPI MxDevEndReadTracks(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev);
/* Reads the tracks into files named after ImagePath (an extension of up to
 * three characters dropped, then ".NN.iso", ".NN.pcm" or ".NN.raw"), those the
 * track table of the request selects or, with a copy descriptor (or
 * UseDescriptor set), all; the descriptor receives the folder, the base name
 * and the packed description of the disc. The track table's 99 words end where
 * CopyOption begins: its last row has four words. */
struct mxCopyParam;   /* the records of the volumes' section */
struct mxCopyDesc;
struct mxCopyDescW;
MXEXPORT MXBOOL MXAPI MxDevReadTracks(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev, const char *ImagePath,
                                      const struct mxCopyParam *pCopyParam, struct mxCopyDesc *pCopyDesc,
                                      uint32_t Param1, uint32_t Param2);
MXEXPORT MXBOOL MXAPI MxDevReadTracksW(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev, const MXWCHAR *ImagePath,
                                       const struct mxCopyParam *pCopyParam, struct mxCopyDescW *pCopyDesc,
                                       uint32_t Param1, uint32_t Param2);

/* The error-rate scan (16 bytes): Mode must be 0. */
typedef struct mxErrorRateParam {
    uint32_t StructLength;     /* 16 */
    uint32_t Mode;
    uint32_t Param1;
    uint32_t Param2;
} mxErrorRateParam;

/* One counter of a measured stretch. */
typedef struct mxErrorCounter {
    uint32_t Value;            /* this stretch's count */
    uint32_t Limit;
    uint32_t AboveLimit;       /* stretches so far whose count exceeded the limit */
    uint32_t Minimum;
    uint32_t Average;          /* sum over the stretches so far divided by their number */
    uint32_t Maximum;
} mxErrorCounter;

/* What the error-rate callback gets for every stretch (and once for every
 * gap between tracks, which is not measured). On the image recorder the first
 * counter is the number of the stretch's sectors that cannot be read, the
 * second is 0. */
typedef struct mxErrorRateStatus {
    uint32_t Stretches;        /* stretches measured so far */
    uint32_t Start;
    uint32_t Length;
    uint32_t Gap;              /* 1: a gap, not measured; 0: a measured stretch */
    mxErrorCounter Counters[2];
} mxErrorRateStatus;

/* The quality scan (12 bytes): two words handed to the verification. */
typedef struct mxQualityParam {
    uint32_t StructLength;     /* 12 */
    uint32_t Param1;
    uint32_t Param2;
} mxQualityParam;

/* States of mxQualityStatus. */
#define MXQUALITY_GOOD          1u   /* a run of good sectors */
#define MXQUALITY_UNREADABLE    2u   /* one unreadable sector (or a read error of that class) */
#define MXQUALITY_READ_ERROR    3u
#define MXQUALITY_NO_DEVICE     4u

typedef struct mxQualityStatus {
    uint32_t State;            /* MXQUALITY_* */
    uint32_t Track;
    uint32_t Start;
    uint32_t Length;
} mxQualityStatus;

/* The measurement callbacks: nonzero stops the measurement, which then ends
 * with MXRC_CANCELLED. */
typedef MXBOOL (MXAPI *MXERRORRATECBFUNC)(const mxErrorRateStatus *pStatus);
typedef MXBOOL (MXAPI *MXQUALITYCBFUNC)(const mxQualityStatus *pStatus);

MXEXPORT MXBOOL MXAPI MxDevReadDetermineErrorRate(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev,
                                                  MXERRORRATECBFUNC Func, const mxErrorRateParam *pParam);
MXEXPORT MXBOOL MXAPI MxDevReadCheckQuality(MXHWND hWnd, uint32_t *pStatus, MXDEVHANDLE hDev, MXQUALITYCBFUNC Func,
                                            const mxQualityParam *pParam);

/* A hard drive of the machine (44 bytes). */
#define MXHD_PRESENT     0x1000u   /* Flags: the entry describes a drive */
#define MXHD_ROTATIONAL  0x0001u   /* Kind */
#define MXHD_REMOVABLE   0x0002u   /* Kind */

typedef struct mxHardDriveInfo {
    uint32_t StructLength;     /* 44 */
    uint32_t Adapter;
    uint32_t Device;
    uint32_t Flags;            /* MXHD_PRESENT */
    uint32_t Major;            /* the system's device number (0 where it has none) */
    uint32_t Minor;
    uint32_t SizeLow;          /* size in bytes */
    uint32_t SizeHigh;
    uint32_t Kind;             /* MXHD_ROTATIONAL, MXHD_REMOVABLE */
    uint32_t LogicalBlockSize;
    uint32_t PhysicalBlockSize;
} mxHardDriveInfo;

/* Measurements of a hard disk (28 bytes); 0 where the disk was not timed. */
typedef struct mxHardDiskInfo {
    uint32_t StructLength;     /* 28 */
    uint32_t Rotational;       /* 0 or 1 */
    uint32_t ReadRate;
    uint32_t WriteRate;
    uint32_t CapacityMiB;
    uint32_t AccessTime;
    uint32_t TransferRate;
} mxHardDiskInfo;

/* Adds the number of hard drives to *pCount; refused (1) while handles are open. */
MXEXPORT MXBOOL MXAPI MxHdGetNoOfDrives(MXHWND hWnd, uint32_t *pStatus, uint32_t *pCount);
MXEXPORT MXBOOL MXAPI MxHdGetDriveInfo(MXHWND hWnd, uint32_t *pStatus, uint32_t Index, mxHardDriveInfo *pInfo);
MXEXPORT MXBOOL MXAPI MxHdGetDiskInfo(MXHWND hWnd, uint32_t *pStatus, uint32_t Index, mxHardDiskInfo *pInfo);

#ifdef __cplusplus
static_assert(sizeof(mxReadOptions) == 16, "mxReadOptions is 16 bytes");
static_assert(sizeof(mxErrorRateParam) == 16 && sizeof(mxQualityParam) == 12, "measurement records");
static_assert(sizeof(mxErrorRateStatus) == 64 && sizeof(mxQualityStatus) == 16, "measurement status records");
static_assert(sizeof(mxHardDriveInfo) == 44 && offsetof(mxHardDriveInfo, LogicalBlockSize) == 36,
              "mxHardDriveInfo is 44 bytes");
static_assert(sizeof(mxHardDiskInfo) == 28, "mxHardDiskInfo is 28 bytes");
#endif

/* ---- ISO 9660 and Joliet attributes, object information ------------------- */

/* Information on an object of a volume (48 bytes). */
#define MXOBJ_READ_ONLY     0x01u
#define MXOBJ_HIDDEN        0x02u
#define MXOBJ_SYSTEM        0x04u
#define MXOBJ_DIRECTORY     0x10u
#define MXOBJ_ARCHIVE       0x20u
#define MXOBJ_NOT_LOCAL     0x1000u      /* the source is not on a local fixed disk */
#define MXOBJ_RECORDED      0x80000000u  /* the data lie at a fixed place on the medium */

typedef struct mxObjectInfo {
    uint32_t StructLength;     /* 48 */
    uint32_t Attributes;       /* MXOBJ_* */
    uint64_t CreationTime;     /* file times: 100 ns units since 1601, UTC */
    uint64_t LastAccessTime;
    uint64_t LastWriteTime;
    uint32_t StartSector;      /* 0xFFFFFFFF without data */
    uint32_t Reserved;
    uint64_t Size;             /* bytes */
} mxObjectInfo;

/* ISO 9660 naming rules (attribute type 100, 48 bytes). */
#define MXISO_UNIQUE_NAMES   0x01u   /* make taken names unique (decimal suffix) */
#define MXISO_HASH_SUFFIX    0x04u   /* with MXISO_UNIQUE_NAMES: a hash suffix instead */
#define MXISO_UPPER_CASE     0x08u   /* upper-case names even with the relaxed characters */
#define MXISO_NO_SEPARATOR   0x10u   /* no dot after a file name without extension */
#define MXISO_NO_VERSION     0x20u   /* no ";1" after file identifiers */
#define MXISO_ALTERNATE_NAME 0x40u   /* identifiers from the objects' alternate names */
#define MXISO_LEVEL_LENGTHS  0xFFFFFFFFu   /* Level: the six lengths of the record */

typedef struct mxIso9660Rules {
    uint32_t StructLength;     /* 48 */
    uint32_t Level;            /* 0: 8.3 names; 1, 2: 31 characters; MXISO_LEVEL_LENGTHS */
    int32_t Characters;        /* level 0: nonzero gives directories extensions; 1 relaxed
                                  characters, 2 nearly all characters kept, case kept */
    uint32_t MaxDepth;         /* 0: 8 */
    uint32_t MaxPathLength;    /* bytes; 0: 255 */
    uint32_t Flags;            /* MXISO_* */
    uint32_t FileNameLength;   /* with MXISO_LEVEL_LENGTHS */
    uint32_t FileExtLength;
    uint32_t FileIdLength;
    uint32_t DirNameLength;
    uint32_t DirExtLength;
    uint32_t DirIdLength;
} mxIso9660Rules;

/* Joliet naming rules (attribute type 200, 12 bytes). */
typedef struct mxJolietRules {
    uint32_t StructLength;     /* 12 */
    uint32_t MaxPathLength;    /* characters; 0: 240 */
    uint32_t Flags;            /* MXISO_UNIQUE_NAMES, MXISO_HASH_SUFFIX, MXISO_UPPER_CASE,
                                  MXISO_ALTERNATE_NAME */
} mxJolietRules;

/* Identifiers of the ISO 9660 or Joliet descriptor (attribute types 101 and 201):
 * 540 bytes, or the older 296 without the last four texts. */
typedef struct mxIso9660Opt {
    uint32_t StructLength;
    char SystemId[33];
    char Publisher[129];
    char Application[129];
    char DataPreparer[129];
    char CopyrightFile[38];
    char AbstractFile[38];
    char BibliographicFile[38];
} mxIso9660Opt;

typedef struct mxIso9660OptW {
    uint32_t StructLength;     /* 1072, or the older 588 */
    MXWCHAR SystemId[33];
    MXWCHAR Publisher[129];
    MXWCHAR Application[129];
    MXWCHAR DataPreparer[129];
    MXWCHAR CopyrightFile[38];
    MXWCHAR AbstractFile[38];
    MXWCHAR BibliographicFile[38];
} mxIso9660OptW;

#define MXISO9660OPT_SHORT   296u
#define MXISO9660OPTW_SHORT  588u

/* Times of the volume descriptors (attribute type 2, 36 bytes): file times, 0 for
 * none; the creation time is required. The unique start of the UDF volume set
 * identifier is made anew from a creation time given here: set the times before
 * the volume set. */
#pragma pack(push, 4)
typedef struct mxVolumeTimes {
    uint32_t StructLength;     /* 36 */
    uint64_t CreationTime;
    uint64_t ModificationTime;
    uint64_t ExpirationTime;
    uint64_t EffectiveTime;
} mxVolumeTimes;
#pragma pack(pop)

/* Dates of the directory records (attribute type 10, 16 bytes). Mode 0: each
 * file's last-write time; 1: the volume's creation time; 2: all times of the
 * source; 3: Time. */
typedef struct mxFileTimes {
    uint32_t StructLength;     /* 16 */
    uint32_t Mode;
    uint64_t Time;
} mxFileTimes;

#ifdef __cplusplus
static_assert(sizeof(mxObjectInfo) == 48, "mxObjectInfo is 48 bytes");
static_assert(sizeof(mxIso9660Rules) == 48, "mxIso9660Rules is 48 bytes");
static_assert(sizeof(mxJolietRules) == 12, "mxJolietRules is 12 bytes");
static_assert(sizeof(mxIso9660Opt) == 540 && offsetof(mxIso9660Opt, DataPreparer) == 295, "mxIso9660Opt layout");
static_assert(offsetof(mxIso9660Opt, CopyrightFile) == 424 && offsetof(mxIso9660Opt, BibliographicFile) == 500,
              "mxIso9660Opt layout");
static_assert(sizeof(mxIso9660OptW) == 1072 && offsetof(mxIso9660OptW, Publisher) == 70, "mxIso9660OptW layout");
static_assert(offsetof(mxIso9660OptW, DataPreparer) == 586 && offsetof(mxIso9660OptW, BibliographicFile) == 996,
              "mxIso9660OptW layout");
static_assert(sizeof(mxVolumeTimes) == 36 && offsetof(mxVolumeTimes, EffectiveTime) == 28, "mxVolumeTimes layout");
static_assert(sizeof(mxFileTimes) == 16 && offsetof(mxFileTimes, Time) == 8, "mxFileTimes layout");
#endif

/* ---- volumes ---------------------------------------------------------------- */

/* A volume is built through a volume handle: created from an options record
 * (MxVolCreate), filled with files and folders (MxVolAddFileSub, MxVolAddDirSub,
 * ...), then written to an image file (MxVolWriteToImage) or recorded on a
 * mounted drive (MxVolMountDev, MxVolWriteToDisc), and destroyed (MxVolDestroy).
 *
 * Paths inside a volume use "\" as separator ("" or "\" is the root). Host paths
 * are 8-bit: ANSI, or UTF-8 when they begin with the UTF-8 byte-order mark
 * (EF BB BF); the wide exports take UTF-16 and convert host paths to UTF-8. */

/* Volume types (mxVolOptions Format); other values name Video CD (1, 2, 3, 7, 8,
 * 10, 11), DVD (4, 5, 6, 9, 16) and HD DVD (19, 20) volumes. */
#define MXVOL_PLAIN            0u    /* no file system; wide options only */
#define MXVOL_DATA_CD          12u   /* ISO 9660 / Joliet / UDF data disc on recordable CD */
#define MXVOL_TRACKS_CD        13u   /* tracks from image and audio files, recordable CD */
#define MXVOL_DATA             14u   /* data disc on any writable medium, and ISO images */
#define MXVOL_TRACKS           15u
#define MXVOL_SESSION_CD       17u   /* takes over the last session of a disc, adds one */
#define MXVOL_SESSION          18u
#define MXVOL_DATA_CD_NO_REC   21u   /* as 12 and 14, refusing discs with a directly */
#define MXVOL_DATA_NO_REC      22u   /* recorded file */
/* Video CD volumes: recorded through a device onto a blank recordable CD. */
#define MXVOL_VCD11            1u    /* Video CD 1.1 */
#define MXVOL_VCD20            2u    /* Video CD 2.0 */
#define MXVOL_SVCD             3u    /* Super Video CD */
#define MXVOL_VCD20_RELAXED    7u    /* Video CD 2.0 with relaxed stream checks */
#define MXVOL_SVCD_RELAXED     8u    /* Super Video CD with relaxed stream checks */

/* File systems of a data volume (mxVolOptions Data.FileSystems). */
#define MXFS_ISO9660  0x2u
#define MXFS_JOLIET   0x4u
#define MXFS_UDF      0x8u
#define MXFS_ALL      0xEu

/* Creation options, ANSI form: 200 bytes (older forms of 196, 192 and 188 bytes
 * end earlier). The fields after Format depend on its group. Texts end with a
 * zero inside their field; a catalogue number is empty or 13 decimal digits. */
typedef struct mxVolOptions {
    uint32_t StructLength;     /* MXVOLOPTIONS_SIZE */
    uint32_t Format;           /* volume type, 1 to 22 */
    union {
        struct {               /* Video CD: 1, 2, 3, 7, 8, 10, 11 */
            uint32_t VolumeSetSize;
            uint32_t VolumeSetSequence;
            char VolumeSetId[129];
            char VolumeId[17];
            uint32_t InfoOption1;
            uint32_t InfoOption2;
            char CatalogueNumber[16];
            uint32_t Joliet;   /* records of at least 192 bytes */
        } Vcd;
        struct {               /* DVD: 4, 5, 6, 9, 16 */
            uint32_t VolumeSetSize;
            uint32_t VolumeSetSequence;
            char VolumeSetId[111];
            char VolumeId[17];
            char CatalogueNumber[16];
            uint32_t Options[4];   /* records of at least 192 bytes */
        } Dvd;
        struct {               /* data: 12, 14, 21, 22 */
            uint32_t FileSystems;  /* MXFS_* */
            uint32_t VolumeSetSize;     /* 1 to 65535 (0 counts as 1) */
            uint32_t VolumeSetSequence; /* 1 to VolumeSetSize */
            char VolumeSetId[129];
            char VolumeId[33];
            char CatalogueNumber[14];
            uint32_t DataMode;     /* 0, 2 (Mode 1) or 3 (Mode 2 form 1); 200-byte records */
        } Data;
        struct {               /* track images: 13, 15 */
            char CatalogueNumber[14];
        } Tracks;
        struct {               /* session: 17, 18 */
            uint32_t SessionNumber;    /* 0: the last complete session */
            uint32_t DvdExtension;
        } Session;
        struct {               /* HD DVD: 19, 20 */
            uint32_t VolumeSetSize;
            uint32_t VolumeSetSequence;
            char VolumeSetId[111];
            char VolumeId[17];
            uint32_t Options[5];
        } HdDvd;
    } Group;
} mxVolOptions;

/* Creation options, wide form: 364 bytes (the older 360 ends before DataMode). */
typedef struct mxVolOptionsW {
    uint32_t StructLength;     /* MXVOLOPTIONSW_SIZE */
    uint32_t Format;           /* volume type, 0 to 22 */
    union {
        struct {
            uint32_t VolumeSetSize;
            uint32_t VolumeSetSequence;
            MXWCHAR VolumeSetId[129];
            MXWCHAR VolumeId[17];
            uint32_t InfoOption1;
            uint32_t InfoOption2;
            char CatalogueNumber[16];
            uint32_t Joliet;
        } Vcd;
        struct {
            uint32_t VolumeSetSize;
            uint32_t VolumeSetSequence;
            MXWCHAR VolumeSetId[111];
            MXWCHAR VolumeId[17];
            char CatalogueNumber[16];
            uint32_t Options[4];
        } Dvd;
        struct {
            uint32_t FileSystems;
            uint32_t VolumeSetSize;
            uint32_t VolumeSetSequence;
            MXWCHAR VolumeSetId[129];
            MXWCHAR VolumeId[33];
            char CatalogueNumber[14];
            uint32_t DataMode;
        } Data;
        struct {
            char CatalogueNumber[14];
        } Tracks;
        struct {
            uint32_t SessionNumber;
            uint32_t DvdExtension;
        } Session;
        struct {
            uint32_t VolumeSetSize;
            uint32_t VolumeSetSequence;
            MXWCHAR VolumeSetId[111];
            MXWCHAR VolumeId[17];
            uint32_t Options[5];
        } HdDvd;
    } Group;
} mxVolOptionsW;

#define MXVOLOPTIONS_SIZE       200u
#define MXVOLOPTIONS_SIZE_196   196u
#define MXVOLOPTIONS_SIZE_192   192u
#define MXVOLOPTIONS_SIZE_188   188u
#define MXVOLOPTIONSW_SIZE      364u
#define MXVOLOPTIONSW_SIZE_360  360u

/* What an adding export does when the name is taken. */
#define MXADD_FAIL     0u   /* result 503 */
#define MXADD_REPLACE  1u   /* replace a file (a folder is never replaced: 503) */
#define MXADD_KEEP     2u   /* keep the existing object, add nothing, succeed */

/* The request of the adding exports. Destination: a folder of the volume (null:
 * the root). Name: the object's name in the volume (null: the source's own name).
 * The short form has no Name field; its StructLength is sizeof(mxAddObjectShort). */
typedef struct mxAddObject {
    uint32_t StructLength;     /* sizeof(mxAddObject) (24 on 32-bit Windows) */
    const char *Source;        /* host path; for MxVolCreateDirSub the folder's name */
    const char *Destination;
    const char *Name;
    uint32_t Action;           /* MXADD_* */
    uint32_t Reserved;         /* 0 */
} mxAddObject;

typedef struct mxAddObjectShort {
    uint32_t StructLength;     /* sizeof(mxAddObjectShort) (20 on 32-bit Windows) */
    const char *Source;
    const char *Destination;
    uint32_t Action;
    uint32_t Reserved;
} mxAddObjectShort;

typedef struct mxAddObjectW {
    uint32_t StructLength;     /* sizeof(mxAddObjectW) */
    const MXWCHAR *Source;
    const MXWCHAR *Destination;
    const MXWCHAR *Name;
    uint32_t Action;
    uint32_t Reserved;
} mxAddObjectW;

typedef struct mxAddObjectShortW {
    uint32_t StructLength;     /* sizeof(mxAddObjectShortW) */
    const MXWCHAR *Source;
    const MXWCHAR *Destination;
    uint32_t Action;
    uint32_t Reserved;
} mxAddObjectShortW;

/* Recording options (24 bytes). */
#define MXREC_NO_VERIFY    0u
#define MXREC_VERIFY_READ  1u   /* check that the recorded sectors can be read */
#define MXREC_VERIFY       2u   /* read back and compare */

typedef struct mxRecOptions {
    uint32_t StructLength;     /* 24 */
    uint32_t Mode;             /* MXREC_* */
    uint8_t VerifyOptions[2];  /* verification options of the copy library */
    uint8_t Reserved[2];
    uint32_t SkipAudioVerify;
    uint32_t SkipForm2Compare;
    uint32_t SourceOpenMode;
} mxRecOptions;

/* Space and time of a volume on its medium, in sectors and seconds: 24 bytes, or
 * the short form of 16 bytes. */
typedef struct mxSpaceAndTimeInfo {
    uint32_t StructLength;     /* 24 */
    uint32_t Capacity;         /* writable capacity of the medium */
    uint32_t EndAddress;       /* end of the volume */
    uint32_t SectorsToWrite;
    uint32_t FreeSectors;
    uint32_t RecordingTime;
} mxSpaceAndTimeInfo;

typedef struct mxSpaceAndTimeInfoShort {
    uint32_t StructLength;     /* 16 */
    uint32_t EndAddress;
    uint32_t FreeSectors;
    uint32_t RecordingTime;
} mxSpaceAndTimeInfoShort;

/* Finalisation of MxVolWriteToDisc (mxLiaLoaType). */
#define MXFINAL_LEAVE_OPEN     0u   /* the session stays open */
#define MXFINAL_CLOSE_DISC     1u   /* the disc is closed (the default) */
#define MXFINAL_CLOSE_SESSION  2u   /* the session is closed, the disc stays appendable */

/* A disc read into track files (MxDevReadTracks): their folder and base name and
 * the packed copy descriptor (66,836 bytes; 68,116 in the wide form). */
typedef struct mxCopyDesc {
    uint32_t StructLength;     /* 66836 */
    char Folder[1024];
    char BaseName[256];
    uint32_t MediumType;
    uint32_t EndAddress;
    uint32_t TrackCount;
    uint32_t LastSession;
    uint8_t Descriptor[65536];
} mxCopyDesc;

typedef struct mxCopyDescW {
    uint32_t StructLength;     /* 68116 */
    MXWCHAR Folder[1024];
    MXWCHAR BaseName[256];
    uint32_t MediumType;
    uint32_t EndAddress;
    uint32_t TrackCount;
    uint32_t LastSession;
    uint8_t Descriptor[65536];
} mxCopyDescW;

/* A copy request (408 bytes). */
typedef struct mxCopyParam {
    uint32_t StructLength;     /* 408 */
    uint32_t UseDescriptor;
    uint32_t Tracks[99];       /* the copy library's track table */
    uint32_t CopyOption;       /* passed into the copy parameters */
} mxCopyParam;

/* Creating and destroying volume handles. MxVolCreate(W) is
 * MxVolCreateFromOptions(W) without a temporary folder and without logging.
 * TmpPath: folder for the volume's temporary files (null: the system's).
 * Logging nonzero: the volume's requests are kept in a project log. */
MXEXPORT MXVOLHANDLE MXAPI MxVolCreate(MXHWND hWnd, uint32_t *pStatus, const mxVolOptions *pOptions);
MXEXPORT MXVOLHANDLE MXAPI MxVolCreateW(MXHWND hWnd, uint32_t *pStatus, const mxVolOptionsW *pOptions);
MXEXPORT MXVOLHANDLE MXAPI MxVolCreateFromOptions(MXHWND hWnd, uint32_t *pStatus, const mxVolOptions *pOptions,
                                                  const char *TmpPath, uint32_t Logging);
MXEXPORT MXVOLHANDLE MXAPI MxVolCreateFromOptionsW(MXHWND hWnd, uint32_t *pStatus, const mxVolOptionsW *pOptions,
                                                   const MXWCHAR *TmpPath, uint32_t Logging);
/* Closes the handle; the volume and its temporary files go with it. */
MXEXPORT MXBOOL MXAPI MxVolDestroy(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol);

/* Objects. Adding: a host file (MxVolAddFileSub), a compound file whose parts are
 * appended later (MxVolAddCompoundFile, MxVolAppendCompoundFile), a host folder
 * with its tree (MxVolAddDirSub) or only its contents (MxVolAddDirContentsSub, no
 * Name), an empty folder (MxVolCreateDirSub: the name is Source or Name), the
 * last session of the mounted disc (MxVolAddSessionSub, no texts). The record is
 * an mxAddObject or an mxAddObjectShort (by StructLength). */
MXEXPORT MXBOOL MXAPI MxVolAddFileSub(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const mxAddObject *pObject);
MXEXPORT MXBOOL MXAPI MxVolAddFileSubW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                       const mxAddObjectW *pObject);
MXEXPORT MXBOOL MXAPI MxVolAddCompoundFile(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                           const mxAddObject *pObject);
MXEXPORT MXBOOL MXAPI MxVolAddCompoundFileW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                            const mxAddObjectW *pObject);
MXEXPORT MXBOOL MXAPI MxVolAddDirSub(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const mxAddObject *pObject);
MXEXPORT MXBOOL MXAPI MxVolAddDirSubW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const mxAddObjectW *pObject);
MXEXPORT MXBOOL MXAPI MxVolAddDirContentsSub(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                             const mxAddObject *pObject);
MXEXPORT MXBOOL MXAPI MxVolAddDirContentsSubW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                              const mxAddObjectW *pObject);
MXEXPORT MXBOOL MXAPI MxVolCreateDirSub(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const mxAddObject *pObject);
MXEXPORT MXBOOL MXAPI MxVolCreateDirSubW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                         const mxAddObjectW *pObject);
MXEXPORT MXBOOL MXAPI MxVolAddSessionSub(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, uint32_t Value,
                                         const mxAddObject *pObject);
MXEXPORT MXBOOL MXAPI MxVolAddSessionSubW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, uint32_t Value,
                                          const mxAddObjectW *pObject);
/* Appends a host file to a compound file of the volume. */
MXEXPORT MXBOOL MXAPI MxVolAppendCompoundFile(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                              const char *VolumePath, const char *Source);
MXEXPORT MXBOOL MXAPI MxVolAppendCompoundFileW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                               const MXWCHAR *VolumePath, const MXWCHAR *Source);
/* Deleting a path that does not exist succeeds; a folder goes with its tree. */
MXEXPORT MXBOOL MXAPI MxVolDeleteFile(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const char *Path);
MXEXPORT MXBOOL MXAPI MxVolDeleteFileW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const MXWCHAR *Path);
MXEXPORT MXBOOL MXAPI MxVolDeleteDir(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const char *Path);
MXEXPORT MXBOOL MXAPI MxVolDeleteDirW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const MXWCHAR *Path);
/* Renames or moves an object: NewPath is its new folder and name. */
MXEXPORT MXBOOL MXAPI MxVolRenameFile(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const char *OldPath,
                                      const char *NewPath);
MXEXPORT MXBOOL MXAPI MxVolRenameFileW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const MXWCHAR *OldPath,
                                       const MXWCHAR *NewPath);
MXEXPORT MXBOOL MXAPI MxVolRenameDir(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const char *OldPath,
                                     const char *NewPath);
MXEXPORT MXBOOL MXAPI MxVolRenameDirW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const MXWCHAR *OldPath,
                                      const MXWCHAR *NewPath);
/* Information on a file or folder; the record may be null (existence check). */
MXEXPORT MXBOOL MXAPI MxVolGetObjectInfo(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const char *Path,
                                         mxObjectInfo *pInfo);
MXEXPORT MXBOOL MXAPI MxVolGetObjectInfoW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const MXWCHAR *Path,
                                          mxObjectInfo *pInfo);

/* Recording. MxVolGetUsedSpace and MxVolGetUsedImageSpace return the volume's end
 * address in sectors (0 on failure; the result is in the status); an image that
 * MxVolWriteToImage writes with the same image options has that many sectors
 * (each medium type lays the volume out in its own way). The volume is
 * unmounted after every recording (MxVolWriteToDisc, MxVolWriteToImage). The
 * status callback sees the progress of a recording. An image is written under
 * a temporary name beside its target and takes the target's name only when it
 * is complete: a failed or cancelled recording leaves an existing file as it was.
 * A source file replaced or written since it was added fails the recording
 * (MXRC_FILE_TOO_SHORT). */
/* The folder of the volume's temporary files; it can change only while the
 * volume holds no file yet (1 otherwise). */
MXEXPORT MXBOOL MXAPI MxVolSetTmpPath(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const char *TmpPath);
/* Verification after recording and the other recording options. */
MXEXPORT MXBOOL MXAPI MxVolSetRecOptions(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                         const mxRecOptions *pOptions);
/* Mounts the medium of a drive or image recorder handle (200: one is mounted);
 * the drive handle cannot be closed while it is mounted. */
MXEXPORT MXBOOL MXAPI MxVolMountDev(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, MXDEVHANDLE hDev);
MXEXPORT MXBOOL MXAPI MxVolUnmountDev(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol);
MXEXPORT uint32_t MXAPI MxVolGetUsedSpace(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol);
/* Takes an mxSpaceAndTimeInfo or an mxSpaceAndTimeInfoShort (by StructLength), or null. */
MXEXPORT MXBOOL MXAPI MxVolGetSpaceAndTimeInfo(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                               mxSpaceAndTimeInfo *pInfo);
/* Records the volume on the mounted medium (201: none), finalised as
 * LiaLoaType says (MXFINAL_*). */
MXEXPORT MXBOOL MXAPI MxVolWriteToDisc(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, uint32_t LiaLoaType);
MXEXPORT uint32_t MXAPI MxVolGetUsedImageSpace(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                               const mxImageOptions *pOptions);
/* Writes the volume into an ISO image file (created anew; an existing file is
 * replaced only when the recording succeeds). */
MXEXPORT MXBOOL MXAPI MxVolWriteToImage(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const char *ImagePath,
                                        const mxImageOptions *pOptions);
MXEXPORT MXBOOL MXAPI MxVolWriteToImageW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const MXWCHAR *ImagePath,
                                         const mxImageOptions *pOptions);
/* Track volumes: records the track files a disc was read into (MxDevReadTracks),
 * or copies the disc of a source drive, onto the mounted medium. */
MXEXPORT MXBOOL MXAPI MxVolWriteTracksToDisc(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                             const mxCopyDesc *pCopyDesc);
MXEXPORT MXBOOL MXAPI MxVolWriteTracksToDiscW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                              const mxCopyDescW *pCopyDesc);
MXEXPORT MXBOOL MXAPI MxVolWriteDiscToDisc(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, MXDEVHANDLE hSourceDev,
                                           const mxCopyParam *pCopyParam);

#ifdef __cplusplus
static_assert(sizeof(mxVolOptions) == 200 && offsetof(mxVolOptions, Group) == 8, "mxVolOptions is 200 bytes");
static_assert(offsetof(mxVolOptions, Group.Vcd.VolumeId) == 145 && offsetof(mxVolOptions, Group.Vcd.InfoOption1) == 164,
              "mxVolOptions Video CD layout");
static_assert(offsetof(mxVolOptions, Group.Vcd.CatalogueNumber) == 172 && offsetof(mxVolOptions, Group.Vcd.Joliet) == 188,
              "mxVolOptions Video CD layout");
static_assert(offsetof(mxVolOptions, Group.Dvd.VolumeId) == 127 && offsetof(mxVolOptions, Group.Dvd.Options) == 160,
              "mxVolOptions DVD layout");
static_assert(offsetof(mxVolOptions, Group.Data.VolumeSetId) == 20 && offsetof(mxVolOptions, Group.Data.VolumeId) == 149,
              "mxVolOptions data layout");
static_assert(offsetof(mxVolOptions, Group.Data.CatalogueNumber) == 182 && offsetof(mxVolOptions, Group.Data.DataMode) == 196,
              "mxVolOptions data layout");
static_assert(offsetof(mxVolOptions, Group.HdDvd.Options) == 144, "mxVolOptions HD DVD layout");
static_assert(sizeof(mxVolOptionsW) == 364, "mxVolOptionsW is 364 bytes");
static_assert(offsetof(mxVolOptionsW, Group.Vcd.VolumeId) == 274 && offsetof(mxVolOptionsW, Group.Vcd.InfoOption1) == 308,
              "mxVolOptionsW Video CD layout");
static_assert(offsetof(mxVolOptionsW, Group.Vcd.CatalogueNumber) == 316 && offsetof(mxVolOptionsW, Group.Vcd.Joliet) == 332,
              "mxVolOptionsW Video CD layout");
static_assert(offsetof(mxVolOptionsW, Group.Dvd.VolumeId) == 238 && offsetof(mxVolOptionsW, Group.Dvd.CatalogueNumber) == 272,
              "mxVolOptionsW DVD layout");
static_assert(offsetof(mxVolOptionsW, Group.Dvd.Options) == 288, "mxVolOptionsW DVD layout");
static_assert(offsetof(mxVolOptionsW, Group.Data.VolumeId) == 278 && offsetof(mxVolOptionsW, Group.Data.CatalogueNumber) == 344,
              "mxVolOptionsW data layout");
static_assert(offsetof(mxVolOptionsW, Group.Data.DataMode) == 360, "mxVolOptionsW data layout");
static_assert(offsetof(mxVolOptionsW, Group.HdDvd.Options) == 272, "mxVolOptionsW HD DVD layout");
static_assert(sizeof(mxRecOptions) == 24 && offsetof(mxRecOptions, SkipAudioVerify) == 12, "mxRecOptions is 24 bytes");
static_assert(sizeof(mxSpaceAndTimeInfo) == 24 && sizeof(mxSpaceAndTimeInfoShort) == 16, "mxSpaceAndTimeInfo forms");
static_assert(sizeof(mxCopyDesc) == 66836 && offsetof(mxCopyDesc, Descriptor) == 1300, "mxCopyDesc layout");
static_assert(sizeof(mxCopyDescW) == 68116 && offsetof(mxCopyDescW, MediumType) == 2564, "mxCopyDescW layout");
static_assert(offsetof(mxCopyDescW, Descriptor) == 2580, "mxCopyDescW layout");
static_assert(sizeof(mxCopyParam) == 408 && offsetof(mxCopyParam, CopyOption) == 404, "mxCopyParam layout");
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(mxAddObject) == 24 && sizeof(mxAddObjectShort) == 20, "mxAddObject forms");
static_assert(offsetof(mxAddObject, Action) == 16 && offsetof(mxAddObjectShort, Action) == 12, "mxAddObject layout");
static_assert(sizeof(mxAddObjectW) == 24 && sizeof(mxAddObjectShortW) == 20, "mxAddObjectW forms");
#endif
#endif

/* ---- UDF attributes ------------------------------------------------------- */

/* Flags of mxUdfRules. */
#define MXUDF_UNIQUE_NAMES     0x001u   /* make taken names unique (decimal suffix) */
#define MXUDF_CASE_SENSITIVE   0x002u   /* names compare with their case */
#define MXUDF_HASH_SUFFIX      0x004u   /* with MXUDF_UNIQUE_NAMES: a hash suffix instead */
#define MXUDF_UPPER_CASE       0x008u   /* upper-case names (unless MXUDF_CASE_SENSITIVE) */
#define MXUDF_ALTERNATE_NAME   0x040u   /* identifiers from the objects' alternate names */
#define MXUDF_BDMV_ORDER       0x100u   /* arrange the tree in Blu-ray (BDMV) order */

/* Option flags of the 24-byte mxUdfRules. */
#define MXUDF_DUPLICATE_METADATA 0x10u  /* revisions 2.50 and 2.60: a metadata mirror */

/* UDF rules (attribute type 300): 8 bytes, 12 with a revision, 24 with the options. */
typedef struct mxUdfRules {
    uint32_t StructLength;     /* 8, 12 or 24 */
    uint32_t Flags;            /* MXUDF_* */
    uint32_t Revision;         /* 0, 102, 150, 200, 201, 250 or 260 */
    uint32_t OptionMode;       /* 0 to 3; 3 leaves out the metadata partition */
    uint32_t OptionFlags;      /* MXUDF_DUPLICATE_METADATA */
    uint32_t OptionWord3;
} mxUdfRules;

#define MXUDFRULES_SHORT        8u
#define MXUDFRULES_REVISION    12u

/* UDF identifiers (attribute type 301). */
typedef struct mxUdfOpt {
    uint32_t StructLength;     /* 196 */
    char ImplementationUse[127];
    char CopyrightFile[31];
    char AbstractFile[31];
} mxUdfOpt;

typedef struct mxUdfOptW {
    uint32_t StructLength;     /* 384 */
    MXWCHAR ImplementationUse[127];
    MXWCHAR CopyrightFile[31];
    MXWCHAR AbstractFile[31];
} mxUdfOptW;

/* ---- attributes ------------------------------------------------------------ */

/* Attribute types (mxAttribute Type) and the record each one points to. */
#define MXATTR_VOLUME            0u         /* mxVolumeAttr, wide mxVolumeAttrW */
#define MXATTR_VOLUME_SET        1u         /* mxVolumeSetAttr, wide mxVolumeSetAttrW */
#define MXATTR_VOLUME_TIMES      2u         /* mxVolumeTimes (both forms) */
#define MXATTR_FILE_TIMES        10u        /* mxFileTimes (both forms) */
#define MXATTR_ISO9660_RULES     100u       /* mxIso9660Rules (both forms) */
#define MXATTR_ISO9660_IDS       101u       /* mxIso9660Opt, wide mxIso9660OptW */
#define MXATTR_JOLIET_RULES      200u       /* mxJolietRules (both forms) */
#define MXATTR_JOLIET_IDS        201u       /* mxIso9660Opt, wide mxIso9660OptW */
#define MXATTR_UDF_RULES         300u       /* mxUdfRules (both forms) */
#define MXATTR_UDF_IDS           301u       /* mxUdfOpt, wide mxUdfOptW */
#define MXATTR_TITLE_1000        1000u      /* title level: a 32-bit value */
#define MXATTR_TITLE_1001        1001u      /* title level: a 32-bit value or null */
#define MXATTR_PLAY_LIST_TEXT    1000000u   /* a zero-terminated text */
#define MXATTR_MENU_BUTTONS      1000001u   /* a 32-bit value: buttons per menu page */
#define MXATTR_EDITING           2000u      /* a 32-bit value or null */

/* One attribute: its type and a reference to its record, value or text. */
typedef struct mxAttribute {
    uint32_t StructLength;     /* sizeof(mxAttribute) (12 on 32-bit Windows) */
    uint32_t Type;             /* MXATTR_* */
    const void *Data;
} mxAttribute;

/* The volume identifier (type 0). */
typedef struct mxVolumeAttr {
    uint32_t StructLength;     /* 40 */
    char VolumeId[33];
} mxVolumeAttr;

typedef struct mxVolumeAttrW {
    uint32_t StructLength;     /* 72 */
    MXWCHAR VolumeId[33];
} mxVolumeAttrW;

/* The volume set (type 1). */
typedef struct mxVolumeSetAttr {
    uint32_t StructLength;     /* 144 */
    uint32_t VolumeSetSize;    /* 1 to 65535 */
    uint32_t VolumeSetSequence;/* 1 to VolumeSetSize */
    char VolumeSetId[129];
} mxVolumeSetAttr;

typedef struct mxVolumeSetAttrW {
    uint32_t StructLength;     /* 272 */
    uint32_t VolumeSetSize;
    uint32_t VolumeSetSequence;
    MXWCHAR VolumeSetId[129];
} mxVolumeSetAttrW;

/* Sets one attribute of the volume (title number 0), or of a title (a title
 * number of 1 or more; the title types only). Every record is checked before the
 * volume sees it; a refused attribute changes nothing. Data volumes take the
 * file-system types (0 to 301) and answer the title, menu and editing types with
 * 5 ("not allowed for this format"). */
MXEXPORT MXBOOL MXAPI MxVolSetVolAttribute(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                           const mxAttribute *pAttribute);
MXEXPORT MXBOOL MXAPI MxVolSetVolAttributeW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                            const mxAttribute *pAttribute);
MXEXPORT MXBOOL MXAPI MxVolSetTitleAttribute(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, uint32_t TitleNo,
                                             const mxAttribute *pAttribute);
MXEXPORT MXBOOL MXAPI MxVolSetTitleAttributeW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, uint32_t TitleNo,
                                              const mxAttribute *pAttribute);

/* ---- project files ------------------------------------------------------------ */

/* A volume created with logging on keeps a project log of its successful
 * requests; MxVolSaveToFile writes it into a project file, and
 * MxVolCreateFromFile replays such a file on a new volume (with the source files
 * as they are at replay time). Two comments of up to 32,768 bytes (types 0 and
 * 1000) travel with the project. */
#define MXCOMMENT_0       0u
#define MXCOMMENT_1000    1000u
#define MXCOMMENT_MAX     32768u

typedef struct mxSetComment {
    uint32_t StructLength;     /* sizeof(mxSetComment) (16 on 32-bit Windows) */
    uint32_t Type;             /* MXCOMMENT_0 or MXCOMMENT_1000 */
    const void *Data;          /* Size bytes; Size 0 deletes the comment */
    uint32_t Size;
} mxSetComment;

typedef struct mxGetComment {
    uint32_t StructLength;     /* sizeof(mxGetComment) (16 on 32-bit Windows) */
    uint32_t Type;
    void *Buffer;              /* null: only the size is asked for */
    uint32_t Size;             /* the buffer's size in, the comment's size out */
} mxGetComment;

/* 5 when the volume was created with logging off. */
MXEXPORT MXBOOL MXAPI MxVolSaveToFile(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const char *FileName);
MXEXPORT MXBOOL MXAPI MxVolSaveToFileW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const MXWCHAR *FileName);
MXEXPORT MXBOOL MXAPI MxVolSetFileComment(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                          const mxSetComment *pComment);
/* A buffer smaller than the comment gives 4. */
MXEXPORT MXBOOL MXAPI MxVolGetFileComment(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, mxGetComment *pComment);

/* Creates a volume by replaying a project file; Logging and TmpPath as for
 * MxVolCreateFromOptions; hDev (or null) is a drive whose disc a session volume
 * continues. Every record passes the checks of the export it stands for; a
 * malformed or refused record ends the replay (404, with a message naming the
 * record's offset) and no handle is made.
 *
 * A project file is trusted input, like a script: it names host files and
 * folders that the volume reads (any path the caller could name), and the
 * replay does what its requests say. Replay only project files of a source
 * you would let run requests on your behalf. */
MXEXPORT MXVOLHANDLE MXAPI MxVolCreateFromFile(MXHWND hWnd, uint32_t *pStatus, const char *FileName,
                                               const char *TmpPath, uint32_t Logging, MXDEVHANDLE hDev);
MXEXPORT MXVOLHANDLE MXAPI MxVolCreateFromFileW(MXHWND hWnd, uint32_t *pStatus, const MXWCHAR *FileName,
                                                const MXWCHAR *TmpPath, uint32_t Logging, MXDEVHANDLE hDev);

#ifdef __cplusplus
static_assert(sizeof(mxVolumeAttr) == 40 && sizeof(mxVolumeAttrW) == 72, "mxVolumeAttr forms");
static_assert(sizeof(mxVolumeSetAttr) == 144 && sizeof(mxVolumeSetAttrW) == 272, "mxVolumeSetAttr forms");
static_assert(offsetof(mxVolumeSetAttrW, VolumeSetId) == 12, "mxVolumeSetAttrW layout");
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(mxAttribute) == 12, "mxAttribute is 12 bytes");
static_assert(sizeof(mxSetComment) == 16 && sizeof(mxGetComment) == 16, "comment records are 16 bytes");
#endif
#endif

#ifdef __cplusplus
static_assert(sizeof(mxUdfRules) == 24 && offsetof(mxUdfRules, Revision) == 8, "mxUdfRules layout");
static_assert(sizeof(mxUdfOpt) == 196 && offsetof(mxUdfOpt, CopyrightFile) == 131, "mxUdfOpt layout");
static_assert(offsetof(mxUdfOpt, AbstractFile) == 162, "mxUdfOpt layout");
static_assert(sizeof(mxUdfOptW) == 384 && offsetof(mxUdfOptW, CopyrightFile) == 258, "mxUdfOptW layout");
static_assert(offsetof(mxUdfOptW, AbstractFile) == 320, "mxUdfOptW layout");
#endif

/* ---- titles, menus, CD-i applications, boot images ------------------------------ */

/* Video CD and DVD volumes are built from titles and menus; a data volume takes
 * one El Torito default boot image. Requests a volume does not take answer 5
 * ("Bad request: ... not allowed for this format"). The exports returning a
 * handle return null on failure and report their result only in the status. */

/* A file of a title or a menu: the host path of its source (ANSI, or UTF-8 with
 * the mark). The older 1088-byte form holds the name at +4 (file type 0). */
typedef struct mxFile {
    uint32_t StructLength;     /* 1032, or the older 1088 */
    uint32_t FileType;
    char Name[1024];
} mxFile;

typedef struct mxFileW {
    uint32_t StructLength;     /* 2056 */
    uint32_t FileType;
    MXWCHAR Name[1024];
} mxFileW;

#define MXFILE_SIZE         1032u
#define MXFILE_OLD_SIZE     1088u
#define MXFILEW_SIZE        2056u
/* MxVolTitleAddFileByHandle takes a record of 1032 bytes (laid out as mxFile),
 * or the older one of 1096 bytes: name at +4, two words at +1036 and +1040. */
#define MXFILEBYHANDLE_SIZE      1032u
#define MXFILEBYHANDLE_OLD_SIZE  1096u

typedef struct mxPlayList {
    uint32_t StructLength;     /* 80 */
    uint8_t Data[76];
} mxPlayList;

typedef struct mxNavObject {
    uint32_t StructLength;     /* 140 */
    uint8_t Data[136];
} mxNavObject;

/* Boot media types (mxBootImageParam MediaType). */
#define MXBOOT_NO_EMULATION     0u
#define MXBOOT_FLOPPY_1200K     1u
#define MXBOOT_FLOPPY_1440K     2u
#define MXBOOT_FLOPPY_2880K     3u
#define MXBOOT_HARD_DISK        4u   /* SystemType 0: taken from the image's master boot record */

typedef struct mxBootImageParam {
    uint32_t StructLength;     /* 52 */
    uint32_t Bootable;         /* nonzero: the default entry is bootable */
    uint32_t Flags1;           /* kept with the project */
    uint32_t Flags2;
    uint8_t PlatformId;        /* 0: x86 */
    uint8_t MediaType;         /* MXBOOT_* */
    uint8_t SystemType;
    uint8_t Unused;
    uint16_t LoadSegment;      /* 0: the default segment */
    uint16_t SectorCount;      /* virtual 512-byte sectors loaded */
    char IdString[24];         /* identifier of the validation entry */
    uint8_t Extra;             /* kept with the project */
    uint8_t Reserved[3];
} mxBootImageParam;

MXEXPORT MXFILEHANDLE MXAPI MxVolTitleAddFile(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, uint32_t TitleNo,
                                              const mxFile *pFile);
MXEXPORT MXFILEHANDLE MXAPI MxVolTitleAddFileW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, uint32_t TitleNo,
                                               const mxFileW *pFile);
MXEXPORT MXFILEHANDLE MXAPI MxVolMenuAddFile(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, uint32_t MenuNo,
                                             const mxFile *pFile);
MXEXPORT MXFILEHANDLE MXAPI MxVolMenuAddFileW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, uint32_t MenuNo,
                                              const mxFileW *pFile);
MXEXPORT MXFILEHANDLE MXAPI MxVolTitleAddFileByHandle(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                                      uint32_t TitleNo, const void *pRecord);
/* Count 32-bit entry points of the title. */
MXEXPORT MXBOOL MXAPI MxVolTitleDefineEntries(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, uint32_t TitleNo,
                                              const uint32_t *pEntries, uint32_t Count);
/* Count files of one file set of the title. */
MXEXPORT MXBOOL MXAPI MxVolTitleAddFileSet(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, uint32_t TitleNo,
                                           uint32_t Count, const mxFile *pFiles);
MXEXPORT MXBOOL MXAPI MxVolTitleAddFileSetW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, uint32_t TitleNo,
                                            uint32_t Count, const mxFileW *pFiles);
MXEXPORT MXBOOL MXAPI MxVolTitleReplaceFileSet(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, uint32_t TitleNo,
                                               uint32_t Count, const mxFile *pFiles);
MXEXPORT MXBOOL MXAPI MxVolTitleReplaceFileSetW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, uint32_t TitleNo,
                                                uint32_t Count, const mxFileW *pFiles);
MXEXPORT MXBOOL MXAPI MxVolTitleDeleteFileSet(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, uint32_t TitleNo);
MXEXPORT MXLISTHANDLE MXAPI MxVolMenuCreatePlayList(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, uint32_t Number,
                                                    const mxPlayList *pPlayList);
MXEXPORT MXNAVHANDLE MXAPI MxVolMenuCreateNavigationObject(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                                           uint32_t Number, const mxNavObject *pNavObject);
/* A CD-i application of a Video CD: its host path, and a second one or null. */
MXEXPORT MXBOOL MXAPI MxVolAddCdiApplication(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const char *First,
                                             const char *Second);
MXEXPORT MXBOOL MXAPI MxVolAddCdiApplicationW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const MXWCHAR *First,
                                              const MXWCHAR *Second);
/* The El Torito default boot image of a data volume with ISO 9660 or Joliet: a
 * second call replaces the first image (which stays when the second fails). */
MXEXPORT MXBOOL MXAPI MxVolAddBootDefaultImage(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const char *ImagePath,
                                               const mxBootImageParam *pParam);
MXEXPORT MXBOOL MXAPI MxVolAddBootDefaultImageW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                                const MXWCHAR *ImagePath, const mxBootImageParam *pParam);

#ifdef __cplusplus
static_assert(sizeof(mxFile) == 1032 && sizeof(mxFileW) == 2056, "mxFile forms");
static_assert(sizeof(mxPlayList) == 80 && sizeof(mxNavObject) == 140, "play list and navigation records");
static_assert(sizeof(mxBootImageParam) == 52 && offsetof(mxBootImageParam, LoadSegment) == 20 &&
                  offsetof(mxBootImageParam, IdString) == 24 && offsetof(mxBootImageParam, Extra) == 48,
              "mxBootImageParam layout");
#endif

/* ---- raw Video CD volumes ------------------------------------------------------ */
/* A Video CD (10) or Super Video CD (11) from prepared files, recorded through a
 * device like the other Video CD volumes. MxVolTitleAddFileSet with title 0
 * takes the system files and segment items by their file type word; with
 * titles 1 to 98 the A/V track of that title (file type 0). Segment items and
 * tracks are files of Mode 2 sectors: RIFF/CDXA, 2336 or 2352 bytes each. */
#define MXVOL_VCD_RAW          10u
#define MXVOL_SVCD_RAW         11u
#define MXFILE_VCD_INFO        20000u
#define MXFILE_VCD_ENTRIES     20001u
#define MXFILE_VCD_LOT         20002u
#define MXFILE_VCD_PSD         20003u
#define MXFILE_VCD_SEARCH      20004u   /* Super Video CD only */
#define MXFILE_VCD_TRACKS      20005u   /* Super Video CD only */
#define MXFILE_VCD_SEGMENT(k)  (21000u + (k))   /* segment item k, 1 to 2000 */

/* ---- finding objects, volume information ----------------------------------------- */

/* A find handle lists the entries of one directory of a volume: MxVolFindFirst
 * opens it on a path that ends in a pattern ("\DIR\*" every entry, "*.TXT"),
 * MxVolFindNext gives the next entry (504 after the last), MxVolFindClose ends
 * it. Destroying the volume ends its find handles too: they then give 2. The
 * find records are laid out as the Windows find data. */

/* Detail levels (mxDirDetail): which entries, and whether their attributes,
 * times and sizes are filled in (else only the directory attribute). */
#define MXDIR_ALL_NAMES     0u
#define MXDIR_ALL           1u
#define MXDIR_FILE_NAMES    2u
#define MXDIR_FILES         3u
#define MXDIR_DIR_NAMES     4u
#define MXDIR_DIRS          5u

#pragma pack(push, 4)
typedef struct mxFindData {
    uint32_t Attributes;       /* MXOBJ_* */
    uint64_t CreationTime;     /* file times */
    uint64_t LastAccessTime;
    uint64_t LastWriteTime;
    uint32_t SizeHigh;
    uint32_t SizeLow;
    uint32_t Reserved0;
    uint32_t Reserved1;
    char Name[260];
    char AlternateName[14];
} mxFindData;

typedef struct mxFindDataW {
    uint32_t Attributes;
    uint64_t CreationTime;
    uint64_t LastAccessTime;
    uint64_t LastWriteTime;
    uint32_t SizeHigh;
    uint32_t SizeLow;
    uint32_t Reserved0;
    uint32_t Reserved1;
    MXWCHAR Name[260];
    MXWCHAR AlternateName[14];
} mxFindDataW;
#pragma pack(pop)

/* FindData and SourcePath may be null; SourcePath (1024 characters) receives the
 * host path the entry was added from (empty for none). */
MXEXPORT MXDIRHANDLE MXAPI MxVolFindFirst(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const char *Path,
                                          uint32_t Detail, mxFindData *pFindData, char *SourcePath);
MXEXPORT MXDIRHANDLE MXAPI MxVolFindFirstW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, const MXWCHAR *Path,
                                           uint32_t Detail, mxFindDataW *pFindData, MXWCHAR *SourcePath);
MXEXPORT MXBOOL MXAPI MxVolFindNext(MXHWND hWnd, uint32_t *pStatus, MXDIRHANDLE hDir, mxFindData *pFindData,
                                    char *SourcePath);
MXEXPORT MXBOOL MXAPI MxVolFindNextW(MXHWND hWnd, uint32_t *pStatus, MXDIRHANDLE hDir, mxFindDataW *pFindData,
                                     MXWCHAR *SourcePath);
MXEXPORT MXBOOL MXAPI MxVolFindClose(MXHWND hWnd, uint32_t *pStatus, MXDIRHANDLE hDir);
MXEXPORT MXBOOL MXAPI MxVolGetVolumeInfo(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, mxVolumeInfo *pInfo);
MXEXPORT MXBOOL MXAPI MxVolGetVolumeInfoW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, mxVolumeInfoW *pInfo);

#ifdef __cplusplus
static_assert(sizeof(mxFindData) == 320 && offsetof(mxFindData, CreationTime) == 4 &&
                  offsetof(mxFindData, Name) == 44 && offsetof(mxFindData, AlternateName) == 304,
              "mxFindData layout");
static_assert(sizeof(mxFindDataW) == 592 && offsetof(mxFindDataW, AlternateName) == 564, "mxFindDataW layout");
static_assert(sizeof(mxVolumeInfo) == 180 && offsetof(mxVolumeInfo, VolumeId) == 141 &&
                  offsetof(mxVolumeInfo, FileSystems) == 176,
              "mxVolumeInfo layout");
static_assert(sizeof(mxVolumeInfoW) == 340 && offsetof(mxVolumeInfoW, VolumeId) == 270 &&
                  offsetof(mxVolumeInfoW, FileSystems) == 336,
              "mxVolumeInfoW layout");
#endif

/* ---- tracks --------------------------------------------------------------- */

/* A track of a track volume (MXVOL format 13 or 15) and what its source holds:
 * MxVolDetermineTrackParam evaluates a disc image (2048, 2056, 2336 or 2352
 * bytes a sector) or an audio file (WAVE, AIFF or MP3 of 44,100 Hz, two
 * channels, 16 bits) into this record, which MxVolAddTrack takes with the
 * file. Set StructLength and DataMode (0 find out; 1 audio; 2 Mode 1; 3 Mode 2;
 * 4-8 blocks of 2048, 512, 1024, 4096, 8192 bytes) first. The older 540-byte
 * form lacks CopyProhibited, RecorderFlag and SourceKind (its later fields lie
 * 8 bytes lower); MP3 sources cannot be described in it. */
#define MXTRACKPARAM_SIZE      552u
#define MXTRACKPARAM_OLD_SIZE  540u
#define MXTRACK_SOURCE_DECODED 10u   /* SourceKind: read through the audio decoder (MP3) */

#pragma pack(push, 4)
typedef struct mxTrackParam {
    uint32_t StructLength;     /* MXTRACKPARAM_SIZE */
    uint32_t Valid;            /* 1 when the source was recognised */
    uint32_t DataOffset;       /* where the track's data begin in the file */
    uint32_t DataMode;
    char Isrc[13];
    uint8_t Reserved29[3];
    uint32_t SectorSize;       /* in the file; 0: that of the mode */
    uint32_t PreGap;           /* sectors */
    uint32_t PreGapIncluded;
    uint32_t TrackLength;      /* sectors; 0xFFFFFFFF: from the source */
    uint32_t TrailingSectors;
    uint32_t CopyProhibited;
    uint32_t RecorderFlag;
    uint32_t FileSystems;      /* MXFS_* bits found in an image */
    uint32_t FirstSector;
    uint32_t DataSectors;      /* 0xFFFFFFFF: to the end */
    uint32_t FurtherSectors;
    uint8_t Reserved76[48];
    uint32_t PreEmphasis;
    uint32_t BigEndian;        /* samples stored most significant byte first */
    uint32_t ChannelOrder;     /* 1: left channel first */
    uint32_t Frames[4];        /* 4-byte sample frames: lead, first, of the data, further */
    uint32_t IndexCount;
    uint32_t IndexValues[98];
    uint32_t SourceKind;
} mxTrackParam;
#pragma pack(pop)

MXEXPORT MXBOOL MXAPI MxVolDetermineTrackParam(MXHWND hWnd, uint32_t *pStatus, const char *Path,
                                               mxTrackParam *pTrackParam);
MXEXPORT MXBOOL MXAPI MxVolDetermineTrackParamW(MXHWND hWnd, uint32_t *pStatus, const MXWCHAR *Path,
                                                mxTrackParam *pTrackParam);
/* Track 0 appends; numbers 1-99 place the track (the first number given fixes
 * the first track, later ones must follow on). */
MXEXPORT MXBOOL MXAPI MxVolAddTrack(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, uint32_t Track,
                                    const char *Path, const mxTrackParam *pTrackParam);
MXEXPORT MXBOOL MXAPI MxVolAddTrackW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, uint32_t Track,
                                     const MXWCHAR *Path, const mxTrackParam *pTrackParam);

#ifdef __cplusplus
static_assert(sizeof(mxTrackParam) == 552 && offsetof(mxTrackParam, FileSystems) == 60, "mxTrackParam layout");
static_assert(offsetof(mxTrackParam, PreEmphasis) == 124 && offsetof(mxTrackParam, SourceKind) == 548,
              "mxTrackParam layout");
#endif

/* ---- Direct access and direct recording ------------------------------------------------
 * Direct access reads and writes sectors of the disc mounted on a volume by
 * address; direct recording streams single files straight onto a prepared
 * disc, each described by the library's information structure on the disc,
 * and later adopts, retrieves, recovers or deletes them. While a direct-access
 * or direct-recording handle lives, the volume refuses changing requests (1).
 * Both kinds of handle end with their volume: a call on one afterwards gives 2.
 */
typedef struct mxDirectAccessInfo {
    uint32_t StructLength;     /* 20 */
    uint32_t SectorSize;       /* bytes */
    uint32_t EndAddress;       /* first sector behind the recordable area */
    uint32_t PacketSize;       /* sectors per write unit */
    uint32_t Incremental;      /* 1: the medium is written incrementally */
} mxDirectAccessInfo;

MXEXPORT MXACCHANDLE MXAPI MxVolBeginDirectAccess(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol);
/* A null record succeeds and reports nothing. */
MXEXPORT MXBOOL MXAPI MxVolGetDirectAccessInfo(MXHWND hWnd, uint32_t *pStatus, MXACCHANDLE hAcc,
                                               mxDirectAccessInfo *pInfo);
/* Counts in sectors; sectors at or beyond the end address read as zeros. */
MXEXPORT MXBOOL MXAPI MxVolDirectAccessRead(MXHWND hWnd, uint32_t *pStatus, MXACCHANDLE hAcc, uint32_t Start,
                                            void *Buffer, uint32_t Count);
/* A write across the end address is cut there; one wholly beyond it gives 4. */
MXEXPORT MXBOOL MXAPI MxVolDirectAccessWrite(MXHWND hWnd, uint32_t *pStatus, MXACCHANDLE hAcc, uint32_t Start,
                                             const void *Data, uint32_t Count);
MXEXPORT MXBOOL MXAPI MxVolDirectAccessFlush(MXHWND hWnd, uint32_t *pStatus, MXACCHANDLE hAcc);
/* Ends the handle whatever the result. */
MXEXPORT MXBOOL MXAPI MxVolEndDirectAccess(MXHWND hWnd, uint32_t *pStatus, MXACCHANDLE hAcc);

#define MXDIRECTREC_DATA_FILE 100u   /* the file type of the data volumes */

typedef struct mxDirectRecParam {
    uint32_t StructLength;     /* 24 */
    uint32_t FileType;         /* MXDIRECTREC_DATA_FILE */
    uint64_t BytesAhead;       /* bytes to keep free ahead of the file */
    uint64_t BytesBehind;      /* bytes to keep free behind it */
} mxDirectRecParam;

typedef struct mxDirectRecInfo {
    uint32_t StructLength;     /* 40 */
    uint32_t TitleNumber;
    uint32_t SectionNumber;    /* the file's section; while recording the next one */
    uint32_t SectionCount;
    uint32_t FileType;
    uint32_t Unfinished;       /* 1: a write broke off, the file must be recovered */
    uint32_t SectorSize;
    uint32_t StartSector;
    uint32_t Length;           /* sectors */
    uint32_t FreeSectors;      /* only for the file being recorded */
} mxDirectRecInfo;

/* The older form the retrieve exports also take (StructLength 32). */
typedef struct mxDirectRecInfoShort {
    uint32_t StructLength;     /* 32 */
    uint32_t TitleNumber;
    uint32_t FileType;
    uint32_t Unfinished;
    uint32_t SectorSize;
    uint32_t StartSector;
    uint32_t Length;
    uint32_t FreeSectors;
} mxDirectRecInfoShort;

MXEXPORT MXBOOL MXAPI MxVolDirectRecCheck(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                          const mxDirectRecParam *pParam, mxDirectRecInfo *pInfo);
MXEXPORT MXBOOL MXAPI MxVolTitleDirectRecCheck(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, uint32_t Title,
                                               const mxDirectRecParam *pParam, mxDirectRecInfo *pInfo);
MXEXPORT MXRECHANDLE MXAPI MxVolDirectRecBegin(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                               const mxDirectRecParam *pParam);
MXEXPORT MXRECHANDLE MXAPI MxVolTitleDirectRecBegin(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, uint32_t Title,
                                                    const mxDirectRecParam *pParam);
MXEXPORT MXBOOL MXAPI MxVolDirectRecInfo(MXHWND hWnd, uint32_t *pStatus, MXRECHANDLE hRec, mxDirectRecInfo *pInfo);
MXEXPORT MXBOOL MXAPI MxVolTitleDirectRecInfo(MXHWND hWnd, uint32_t *pStatus, MXRECHANDLE hRec,
                                              mxDirectRecInfo *pInfo);
/* Count in sectors; more than are free writes what fits and gives 203. */
MXEXPORT MXBOOL MXAPI MxVolDirectRecWrite(MXHWND hWnd, uint32_t *pStatus, MXRECHANDLE hRec, const void *Data,
                                          uint32_t Count);
MXEXPORT MXBOOL MXAPI MxVolTitleDirectRecWrite(MXHWND hWnd, uint32_t *pStatus, MXRECHANDLE hRec, const void *Data,
                                               uint32_t Count);
/* Ends the handle whatever the result. */
MXEXPORT MXBOOL MXAPI MxVolDirectRecEnd(MXHWND hWnd, uint32_t *pStatus, MXRECHANDLE hRec);
MXEXPORT MXBOOL MXAPI MxVolTitleDirectRecEnd(MXHWND hWnd, uint32_t *pStatus, MXRECHANDLE hRec);
/* pInfo: an mxDirectRecInfo or an mxDirectRecInfoShort, told by its StructLength. */
MXEXPORT MXBOOL MXAPI MxVolDirectRecRetrieveFile(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, void *pInfo);
MXEXPORT MXBOOL MXAPI MxVolTitleDirectRecRetrieveFile(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, void *pInfo);
MXEXPORT MXBOOL MXAPI MxVolTitleDirectRecRetrieveFileSection(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                                             uint32_t Section, void *pInfo);
MXEXPORT MXBOOL MXAPI MxVolDirectRecRecoverFile(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol, uint32_t Length);
MXEXPORT MXBOOL MXAPI MxVolTitleDirectRecRecoverFile(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                                     uint32_t Length);
MXEXPORT MXBOOL MXAPI MxVolDirectRecDeleteFile(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol);
MXEXPORT MXBOOL MXAPI MxVolTitleDirectRecDeleteFile(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol);
/* Adopts the recorded file into the volume's tree: Source or Name (not both)
 * is its name, Destination its folder; pInfo (or null) its times and size. */
MXEXPORT MXBOOL MXAPI MxVolAddDirectRecFileSub(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                               const mxAddObject *pObject, const mxObjectInfo *pInfo);
MXEXPORT MXBOOL MXAPI MxVolAddDirectRecFileSubW(MXHWND hWnd, uint32_t *pStatus, MXVOLHANDLE hVol,
                                                const mxAddObjectW *pObject, const mxObjectInfo *pInfo);

#ifdef __cplusplus
static_assert(sizeof(mxDirectAccessInfo) == 20, "mxDirectAccessInfo is 20 bytes");
static_assert(sizeof(mxDirectRecParam) == 24 && offsetof(mxDirectRecParam, BytesAhead) == 8, "mxDirectRecParam layout");
static_assert(sizeof(mxDirectRecInfo) == 40 && sizeof(mxDirectRecInfoShort) == 32, "mxDirectRecInfo forms");
#endif

#ifdef __cplusplus
}
#endif

#endif /* QNAPI32_H */
