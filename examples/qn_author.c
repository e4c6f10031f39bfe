/*
 * qn_author: authors a data disc image (ISO 9660 + Joliet + UDF) from the
 * folders and files named on its command line, through the library's public
 * interface only.
 *
 *   qn_author [-o IMAGE] [-V LABEL] PATH...
 *
 * A folder is added with its whole tree under its own name, a file under its
 * own name, all into the root of the disc. Without paths the program authors
 * the sample folder that lies beside it ("sample") into "sample.iso".
 *
 * The steps, each one export:
 *   MxVolCreate           a data volume with the three file systems
 *   MxVolAddDirSub        a host folder with its tree (MxVolAddFileSub: a file)
 *   MxVolGetUsedImageSpace  the size of the image, in 2048-byte sectors
 *   MxVolWriteToImage     the image file, with progress at the status callback
 *   MxVolDestroy
 */
#if !defined(_WIN32)
#  define _XOPEN_SOURCE 700
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "qnapi32.h"

/* Public medium types of the image options. */
#define MEDIUM_CD_R   2u
#define MEDIUM_DVD_R  5u
#define MEDIUM_BD_R   31u

static int g_lastPercent = -1;

/* Progress of long operations; returning nonzero would cancel them. */
static MXBOOL MXAPI OnStatus(const mxStatus *status)
{
    if (status->State == MXSTAT_BEGUN) {
        printf("%s\n", status->Text1);
        g_lastPercent = -1;
    } else if (status->State == MXSTAT_RUNNING && status->Total != 0) {
        int percent = (int)((unsigned long long)status->Position * 100u / status->Total);
        if (percent != g_lastPercent) {
            printf("\r  %3d%%", percent);
            fflush(stdout);
            g_lastPercent = percent;
        }
    } else if (status->State == MXSTAT_ENDED) {
        if (g_lastPercent >= 0)
            printf("\r  100%%\n");
    }
    return 0;
}

/* The library's messages (its refusals name what was wrong). */
static void MXAPI OnMessage(MXHWND context, const mxMessage *message)
{
    int32_t i;
    (void)context;
    if (message->Level == MXMSG_INFO)
        return;
    for (i = 0; i < message->LineCount; ++i)
        fprintf(stderr, "%s%s", i == 0 ? "qn_author: " : " ", message->Lines[i].Text);
    fputc('\n', stderr);
}

/* Host paths go to the library as 8-bit text. Linux file names are taken as
 * UTF-8, which the byte-order mark in front says; on Windows they stay ANSI. */
static const char *HostPath(const char *path, char *buffer, size_t size)
{
#if defined(_WIN32)
    (void)buffer;
    (void)size;
    return path;
#else
    snprintf(buffer, size, "\xEF\xBB\xBF%s", path);
    return buffer;
#endif
}

static int Fail(const char *what, uint32_t status)
{
    fprintf(stderr, "qn_author: %s failed with result %u\n", what, (unsigned)status);
    return 0;
}

/* Adds a folder with its tree, or a file, into the root of the volume. */
static int AddPath(MXVOLHANDLE volume, const char *path)
{
    char host[1100];
    struct stat info;
    mxAddObject object;
    uint32_t status = 0;

    if (stat(path, &info) != 0) {
        fprintf(stderr, "qn_author: cannot find %s\n", path);
        return 0;
    }
    memset(&object, 0, sizeof object);
    object.StructLength = sizeof object;
    object.Source = HostPath(path, host, sizeof host);
    object.Destination = NULL;          /* the root */
    object.Name = NULL;                 /* the source's own name */
    object.Action = MXADD_FAIL;
    if (S_ISDIR(info.st_mode) ? !MxVolAddDirSub(NULL, &status, volume, &object)
                              : !MxVolAddFileSub(NULL, &status, volume, &object))
        return Fail(path, status);
    printf("added %s\n", path);
    return 1;
}

static int Author(const char *image, const char *label, char **paths, int count)
{
    mxVolOptions options;
    mxImageOptions imageOptions;
    MXVOLHANDLE volume;
    uint32_t status = 0;
    uint32_t sectors;
    char host[1100];
    int i;
    int ok = 1;

    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = MXVOL_DATA;
    options.Group.Data.FileSystems = MXFS_ISO9660 | MXFS_JOLIET | MXFS_UDF;
    options.Group.Data.VolumeSetSize = 1;
    options.Group.Data.VolumeSetSequence = 1;
    strncpy(options.Group.Data.VolumeId, label, sizeof options.Group.Data.VolumeId - 1);
    volume = MxVolCreate(NULL, &status, &options);
    if (volume == NULL)
        return Fail("MxVolCreate", status);

    for (i = 0; i < count && ok; ++i)
        ok = AddPath(volume, paths[i]);

    /* The image is a disc of the smallest kind that holds the volume. */
    memset(&imageOptions, 0, sizeof imageOptions);
    imageOptions.StructLength = sizeof imageOptions;
    imageOptions.ImageKind = 0;
    imageOptions.MediumType = MEDIUM_BD_R;
    imageOptions.BlockSize = 0xFFFFFFFFu;   /* the medium's own */
    imageOptions.Capacity = 0xFFFFFFFFu;
    if (ok) {
        sectors = MxVolGetUsedImageSpace(NULL, &status, volume, &imageOptions);
        if (sectors == 0)
            ok = Fail("MxVolGetUsedImageSpace", status);
        if (ok && sectors <= 359999u)
            imageOptions.MediumType = MEDIUM_CD_R;
        else if (ok && sectors <= 2298496u)
            imageOptions.MediumType = MEDIUM_DVD_R;
        /* Each kind of disc lays the volume out in its own way (a CD holds at
         * least 300 sectors, a BD rounds to 32): the space is the chosen one's. */
        if (ok && imageOptions.MediumType != MEDIUM_BD_R) {
            sectors = MxVolGetUsedImageSpace(NULL, &status, volume, &imageOptions);
            if (sectors == 0)
                ok = Fail("MxVolGetUsedImageSpace", status);
        }
        if (ok)
            printf("used space: %u sectors (%.1f MiB)\n", (unsigned)sectors, sectors * 2048.0 / 1048576.0);
    }
    if (ok && !MxVolWriteToImage(NULL, &status, volume, HostPath(image, host, sizeof host), &imageOptions))
        ok = Fail("MxVolWriteToImage", status);
    if (ok)
        printf("wrote %s\n", image);
    if (!MxVolDestroy(NULL, &status, volume))
        ok = Fail("MxVolDestroy", status);
    return ok;
}

/* The sample folder beside the program. */
static void SampleFolder(const char *program, char *buffer, size_t size)
{
    const char *end = strrchr(program, '/');
#if defined(_WIN32)
    const char *backslash = strrchr(program, '\\');
    if (backslash != NULL && (end == NULL || backslash > end))
        end = backslash;
#endif
    if (end == NULL)
        snprintf(buffer, size, "sample");
    else
        snprintf(buffer, size, "%.*ssample", (int)(end - program + 1), program);
}

int main(int argc, char **argv)
{
    const char *image = NULL;
    const char *label = "QN_EXAMPLE";
    char sample[1024];
    char *samplePaths[1];
    uint32_t status = 0;
    int first = 1;
    int ok;

    while (first + 1 < argc && argv[first][0] == '-') {
        if (strcmp(argv[first], "-o") == 0)
            image = argv[first + 1];
        else if (strcmp(argv[first], "-V") == 0)
            label = argv[first + 1];
        else
            break;
        first += 2;
    }
    if (first < argc && argv[first][0] == '-') {
        fprintf(stderr, "usage: %s [-o IMAGE] [-V LABEL] PATH...\n", argv[0]);
        return 2;
    }

    MxRegisterMsgCbFunc(NULL, &status, OnMessage);
    MxRegisterStatCbFunc(NULL, &status, OnStatus);
    if (first < argc) {
        ok = Author(image != NULL ? image : "image.iso", label, argv + first, argc - first);
    } else {
        SampleFolder(argv[0], sample, sizeof sample);
        samplePaths[0] = sample;
        ok = Author(image != NULL ? image : "sample.iso", label, samplePaths, 1);
    }
    MxRegisterStatCbFunc(NULL, &status, NULL);
    MxRegisterMsgCbFunc(NULL, &status, NULL);
    return ok ? 0 : 1;
}
