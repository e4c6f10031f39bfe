/*
 * qn_author: authors a data disc image (ISO 9660 + Joliet + UDF) from the
 * folders and files named on its command line, through the library's public
 * interface only. `qn_author --help` lists the options.
 *
 * A folder is added with its whole tree under its own name, a file under its
 * own name, all into the root of the disc. Without paths the program authors
 * the sample folder that lies beside it ("sample") into "sample.iso".
 *
 * The steps, each one export:
 *   MxVolCreate             a data volume with the three file systems
 *   MxVolSetVolAttribute    identifiers, times and naming rules of the file systems
 *   MxVolAddDirSub          a host folder with its tree (MxVolAddFileSub: a file)
 *   MxVolAddBootDefaultImage  an El Torito boot image (--boot)
 *   MxVolGetUsedImageSpace  the size of the image, in 2048-byte sectors
 *   MxVolWriteToImage       the image file, with progress at the status callback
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

/* File times between 1601 and 1970, in 100-nanosecond units. */
#define EPOCH_1970 116444736000000000ull

static const char g_help[] =
    "usage: qn_author [OPTION]... [PATH]...\n"
    "Authors a data disc image with ISO 9660, Joliet and UDF file systems from the\n"
    "folders and files named (each under its own name in the root of the disc).\n"
    "Without paths it authors the sample folder beside the program. Options may\n"
    "stand anywhere on the line; \"--\" ends them.\n"
    "\n"
    "  -o, --output IMAGE      the image file to write (default image.iso, or\n"
    "                          sample.iso for the sample folder)\n"
    "  -V, --volume-id LABEL   the volume identifier, at most 32 characters\n"
    "                          (default QN_EXAMPLE)\n"
    "      --volume-set NAME   the volume set identifier, at most 128 characters\n"
    "  -t, --time TIME         the volume's creation and modification time, as\n"
    "                          YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS (UTC) or @SECONDS\n"
    "                          since 1970 (default: now)\n"
    "      --file-times MODE   the dates the files carry: \"source\" (each file's\n"
    "                          last change, the default), \"all\" (all times of the\n"
    "                          source), \"volume\" (the volume's creation time) or\n"
    "                          \"fixed\" (the --time given)\n"
    "      --iso-level N       ISO 9660 names: 0 for 8.3 names, 1 or 2 for names of\n"
    "                          up to 31 characters (default 2)\n"
    "      --iso-strict        keep ISO 9660's limits of 8 folder levels and 255-byte\n"
    "                          paths; by default they are lifted so that deep trees\n"
    "                          author (readers of today take them)\n"
    "      --udf REVISION      the UDF revision: 1.02, 1.50, 2.00, 2.01, 2.50 or 2.60\n"
    "                          (default 1.02)\n"
    "      --udf-no-metadata   UDF 2.50 and 2.60 without the metadata partition\n"
    "  -b, --boot IMAGE        makes the disc bootable (El Torito) with the image\n"
    "      --boot-emulation KIND  how it boots: \"none\" (the default: the image is\n"
    "                          loaded as it is, 4 sectors of 512 bytes), \"floppy\"\n"
    "                          (an image of 1.2, 1.44 or 2.88 MB) or \"hard-disk\" (an\n"
    "                          image with a master boot record)\n"
    "  -h, --help              this text\n"
    "\n"
    "Names: UDF compares names as this system does (with their case on Linux,\n"
    "without it on Windows), so that folders whose names differ only in case\n"
    "author; ISO 9660 and Joliet, which compare without case, give the second\n"
    "such name a unique form. Symbolic links are skipped with a warning.\n";

static int g_lastPercent = -1;
static unsigned g_errors;   /* error messages of the library since the last request */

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

/* The library's messages, as they come; a request that fails afterwards needs
 * no words of its own when the library has said what was wrong. */
static void MXAPI OnMessage(MXHWND context, const mxMessage *message)
{
    int32_t i;
    (void)context;
    if (message->Level == MXMSG_INFO)
        return;
    for (i = 0; i < message->LineCount; ++i)
        fprintf(stderr, "%s%s", i != 0 ? " " : message->Level == MXMSG_WARNING ? "qn_author: warning: " : "qn_author: ",
                message->Lines[i].Text);
    fputc('\n', stderr);
    if (message->Level != MXMSG_WARNING)
        ++g_errors;
}

/* A result code the library gave without a message of its own. */
static const char *ResultText(uint32_t status)
{
    switch (status) {
    case MXRC_BAD_POINTER: return "bad pointer";
    case MXRC_BAD_VALUE: return "a value was refused";
    case MXRC_NOT_ALLOWED: return "not allowed for this volume";
    case MXRC_OUT_OF_MEMORY: return "out of memory";
    case MXRC_CANCELLED: return "cancelled";
    case MXRC_DOES_NOT_FIT: return "the volume does not fit the medium";
    case MXRC_FILE_NOT_FOUND: return "file not found";
    case MXRC_ACCESS_DENIED: return "access denied";
    case MXRC_DISK_FULL: return "disk full";
    case MXRC_BAD_FILE_NAME: return "bad file name";
    case MXRC_NAME_TAKEN: return "a name is taken in the volume";
    case MXRC_NOT_FOUND: return "not found in the volume";
    case MXRC_BAD_IDENTIFIER: return "bad identifier";
    case MXRC_PATH_TOO_LONG: return "path too long for a file system of the volume";
    case MXRC_TOO_DEEP: return "folders nested too deep for a file system of the volume";
    default: return "failed";
    }
}

static int Fail(const char *what, uint32_t status)
{
    if (g_errors != 0)
        fprintf(stderr, "qn_author: %s\n", what);
    else
        fprintf(stderr, "qn_author: %s: %s (result %u)\n", what, ResultText(status), (unsigned)status);
    g_errors = 0;
    return 0;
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

/* What the command line asks for. */
typedef struct Settings {
    const char *image;
    const char *label;
    const char *volumeSet;
    unsigned long long time;   /* a file time; 0: now */
    uint32_t fileTimes;        /* mxFileTimes Mode */
    uint32_t isoLevel;
    int isoStrict;
    uint32_t udfRevision;      /* 102 to 260 */
    int udfNoMetadata;
    const char *bootImage;     /* null: not bootable */
    uint8_t bootMedia;         /* mxBootImageParam MediaType; floppies are sized when added */
} Settings;

/* Adds a folder with its tree, or a file, into the root of the volume. */
static int AddPath(MXVOLHANDLE volume, const char *path)
{
    char host[1100];
    struct stat info;
    mxAddObject object;
    uint32_t status = 0;

#if defined(_WIN32)
    if (stat(path, &info) != 0) {
#else
    if (lstat(path, &info) != 0) {
#endif
        fprintf(stderr, "qn_author: cannot find %s\n", path);
        return 0;
    }
#if !defined(_WIN32)
    if (S_ISLNK(info.st_mode)) {
        fprintf(stderr, "qn_author: warning: %s is a symbolic link: skipped\n", path);
        return 1;
    }
#endif
    memset(&object, 0, sizeof object);
    object.StructLength = sizeof object;
    object.Source = HostPath(path, host, sizeof host);
    object.Destination = NULL;          /* the root */
    object.Name = NULL;                 /* the source's own name */
    object.Action = MXADD_FAIL;
    g_errors = 0;
    if (S_ISDIR(info.st_mode) ? !MxVolAddDirSub(NULL, &status, volume, &object)
                              : !MxVolAddFileSub(NULL, &status, volume, &object)) {
        char what[1200];
        snprintf(what, sizeof what, "cannot add %s", path);
        return Fail(what, status);
    }
    printf("added %s\n", path);
    return 1;
}

static int SetAttribute(MXVOLHANDLE volume, uint32_t type, const void *data, const char *what)
{
    mxAttribute attribute;
    uint32_t status = 0;
    g_errors = 0;
    attribute.StructLength = sizeof attribute;
    attribute.Type = type;
    attribute.Data = data;
    if (!MxVolSetVolAttribute(NULL, &status, volume, &attribute))
        return Fail(what, status);
    return 1;
}

/* The identifiers, times and naming rules, each through its attribute. */
static int SetAttributes(MXVOLHANDLE volume, const Settings *s)
{
    mxVolumeAttr id;
    mxVolumeSetAttr set;
    mxVolumeTimes times;
    mxFileTimes fileTimes;
    mxIso9660Rules iso;
    mxJolietRules joliet;
    mxUdfRules udf;

    /* The times first: the identifiers that must be unique are made from them. */
    if (s->time != 0) {
        memset(&times, 0, sizeof times);
        times.StructLength = sizeof times;
        times.CreationTime = s->time;
        times.ModificationTime = s->time;
        if (!SetAttribute(volume, MXATTR_VOLUME_TIMES, &times, "volume times"))
            return 0;
    }
    memset(&id, 0, sizeof id);
    id.StructLength = sizeof id;
    strncpy(id.VolumeId, s->label, sizeof id.VolumeId - 1);
    if (strlen(s->label) >= sizeof id.VolumeId) {
        fprintf(stderr, "qn_author: the volume identifier has more than 32 characters\n");
        return 0;
    }
    if (!SetAttribute(volume, MXATTR_VOLUME, &id, "volume identifier"))
        return 0;
    if (s->volumeSet != NULL) {
        memset(&set, 0, sizeof set);
        set.StructLength = sizeof set;
        set.VolumeSetSize = 1;
        set.VolumeSetSequence = 1;
        if (strlen(s->volumeSet) >= sizeof set.VolumeSetId) {
            fprintf(stderr, "qn_author: the volume set identifier has more than 128 characters\n");
            return 0;
        }
        strcpy(set.VolumeSetId, s->volumeSet);
        if (!SetAttribute(volume, MXATTR_VOLUME_SET, &set, "volume set identifier"))
            return 0;
    }
    memset(&fileTimes, 0, sizeof fileTimes);
    fileTimes.StructLength = sizeof fileTimes;
    fileTimes.Mode = s->fileTimes;
    fileTimes.Time = s->time;
    if (s->fileTimes == 3 && s->time == 0) {
        fprintf(stderr, "qn_author: --file-times fixed needs --time\n");
        return 0;
    }
    if (!SetAttribute(volume, MXATTR_FILE_TIMES, &fileTimes, "file times"))
        return 0;

    memset(&iso, 0, sizeof iso);
    iso.StructLength = sizeof iso;
    iso.Level = s->isoLevel;
    iso.Flags = MXISO_UNIQUE_NAMES;
    iso.MaxDepth = s->isoStrict ? 8u : 0xFFFFFFFFu;         /* 0xFFFFFFFF: no limit */
    iso.MaxPathLength = s->isoStrict ? 255u : 0xFFFFFFFFu;
    if (!SetAttribute(volume, MXATTR_ISO9660_RULES, &iso, "ISO 9660 rules"))
        return 0;
    memset(&joliet, 0, sizeof joliet);
    joliet.StructLength = sizeof joliet;
    joliet.Flags = MXISO_UNIQUE_NAMES;
    if (!SetAttribute(volume, MXATTR_JOLIET_RULES, &joliet, "Joliet rules"))
        return 0;

    memset(&udf, 0, sizeof udf);
    udf.StructLength = s->udfNoMetadata ? sizeof udf : MXUDFRULES_REVISION;
#if defined(_WIN32)
    udf.Flags = 0;                       /* names compare as Windows compares them */
#else
    udf.Flags = MXUDF_CASE_SENSITIVE;    /* names compare as POSIX systems compare them */
#endif
    udf.Revision = s->udfRevision;
    udf.OptionMode = s->udfNoMetadata ? 3u : 0u;
    return SetAttribute(volume, MXATTR_UDF_RULES, &udf, "UDF rules");
}

/* The El Torito default entry: bootable, x86, the emulation asked for. */
static int AddBootImage(MXVOLHANDLE volume, const Settings *s)
{
    mxBootImageParam param;
    char host[1100];
    struct stat info;
    uint32_t status = 0;
    memset(&param, 0, sizeof param);
    param.StructLength = sizeof param;
    param.Bootable = 1;
    param.MediaType = s->bootMedia;
    param.SectorCount = s->bootMedia == MXBOOT_NO_EMULATION ? 4 : 1;
    if (s->bootMedia == MXBOOT_FLOPPY_1440K) {
        /* A floppy's emulation follows from its size. */
        if (stat(s->bootImage, &info) != 0) {
            fprintf(stderr, "qn_author: cannot read %s\n", s->bootImage);
            return 0;
        }
        if (info.st_size == 1228800)
            param.MediaType = MXBOOT_FLOPPY_1200K;
        else if (info.st_size == 2949120)
            param.MediaType = MXBOOT_FLOPPY_2880K;
        else if (info.st_size != 1474560) {
            fprintf(stderr, "qn_author: a floppy image has 1228800, 1474560 or 2949120 bytes: %s\n", s->bootImage);
            return 0;
        }
    }
    g_errors = 0;
    if (!MxVolAddBootDefaultImage(NULL, &status, volume, HostPath(s->bootImage, host, sizeof host), &param))
        return Fail("cannot add the boot image", status);
    printf("boot image %s\n", s->bootImage);
    return 1;
}

static int Author(const Settings *s, char **paths, int count)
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
    volume = MxVolCreate(NULL, &status, &options);
    if (volume == NULL)
        return Fail("cannot create the volume", status);

    ok = SetAttributes(volume, s);
    for (i = 0; i < count && ok; ++i)
        ok = AddPath(volume, paths[i]);
    if (ok && s->bootImage != NULL)
        ok = AddBootImage(volume, s);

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
            ok = Fail("cannot lay the volume out", status);
        if (ok && sectors <= 359999u)
            imageOptions.MediumType = MEDIUM_CD_R;
        else if (ok && sectors <= 2298496u)
            imageOptions.MediumType = MEDIUM_DVD_R;
        /* Each kind of disc lays the volume out in its own way (a CD holds at
         * least 300 sectors, a BD rounds to 32): the space is the chosen one's. */
        if (ok && imageOptions.MediumType != MEDIUM_BD_R) {
            sectors = MxVolGetUsedImageSpace(NULL, &status, volume, &imageOptions);
            if (sectors == 0)
                ok = Fail("cannot lay the volume out", status);
        }
        if (ok)
            printf("used space: %u sectors (%.1f MiB)\n", (unsigned)sectors, sectors * 2048.0 / 1048576.0);
    }
    if (ok && !MxVolWriteToImage(NULL, &status, volume, HostPath(s->image, host, sizeof host), &imageOptions))
        ok = Fail("cannot write the image", status);
    if (ok)
        printf("wrote %s\n", s->image);
    if (!MxVolDestroy(NULL, &status, volume))
        ok = Fail("cannot close the volume", status);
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

/* Days from 1970-01-01 to a date of the proleptic Gregorian calendar. */
static long long DaysFromCivil(long long y, unsigned m, unsigned d)
{
    long long era;
    unsigned yoe, doy, doe;
    y -= m <= 2;
    era = (y >= 0 ? y : y - 399) / 400;
    yoe = (unsigned)(y - era * 400);
    doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (long long)doe - 719468;
}

/* A time of the command line as a file time; 0 when it does not parse. */
static unsigned long long ParseTime(const char *text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    long long seconds;
    char tail = 0;
    if (text[0] == '@') {
        char *end = NULL;
        seconds = strtoll(text + 1, &end, 10);
        if (end == text + 1 || *end != 0 || seconds < 0)
            return 0;
    } else {
        int n = sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second, &tail);
        if (n != 3 && n != 6)
            return 0;
        if (n == 3 && strlen(text) != 10)
            return 0;
        if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
            second > 60)
            return 0;
        seconds = DaysFromCivil(year, (unsigned)month, (unsigned)day) * 86400 + hour * 3600 + minute * 60 + second;
    }
    return EPOCH_1970 + (unsigned long long)seconds * 10000000ull;
}

static uint32_t ParseRevision(const char *text)
{
    static const char *const names[] = {"1.02", "1.50", "2.00", "2.01", "2.50", "2.60"};
    static const uint32_t values[] = {102, 150, 200, 201, 250, 260};
    size_t i;
    for (i = 0; i < sizeof values / sizeof values[0]; ++i) {
        char plain[8];
        snprintf(plain, sizeof plain, "%u", (unsigned)values[i]);
        if (strcmp(text, names[i]) == 0 || strcmp(text, plain) == 0)
            return values[i];
    }
    return 0;
}

/* The options that take a value. */
static int TakesValue(const char *arg)
{
    static const char *const names[] = {"-o", "--output", "-V", "--volume-id", "--volume-set", "-t", "--time",
                                         "--file-times", "--iso-level", "--udf", "-b", "--boot",
                                         "--boot-emulation"};
    size_t i;
    for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
        if (strcmp(arg, names[i]) == 0)
            return 1;
    }
    return 0;
}

static int Usage(const char *problem, const char *argument)
{
    fprintf(stderr, "qn_author: %s%s%s\n", problem, argument != NULL ? ": " : "", argument != NULL ? argument : "");
    fprintf(stderr, "Try 'qn_author --help' for the options.\n");
    return 2;
}

int main(int argc, char **argv)
{
    Settings settings;
    char sample[1024];
    char **paths;
    int count = 0;
    int optionsEnded = 0;
    uint32_t status = 0;
    int i;
    int ok;

    memset(&settings, 0, sizeof settings);
    settings.label = "QN_EXAMPLE";
    settings.isoLevel = 2;
    settings.udfRevision = 102;
    paths = (char **)calloc((size_t)argc + 1, sizeof *paths);
    if (paths == NULL)
        return 1;

    for (i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : NULL;
        if (optionsEnded || arg[0] != '-' || arg[1] == 0) {
            paths[count++] = argv[i];
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            optionsEnded = 1;
            continue;
        }
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            fputs(g_help, stdout);
            free(paths);
            return 0;
        }
        if (strcmp(arg, "--iso-strict") == 0) {
            settings.isoStrict = 1;
            continue;
        }
        if (strcmp(arg, "--udf-no-metadata") == 0) {
            settings.udfNoMetadata = 1;
            continue;
        }
        if (!TakesValue(arg)) {
            free(paths);
            return Usage("unknown option", arg);
        }
        if (value == NULL) {
            free(paths);
            return Usage("option needs a value", arg);
        }
        if (strcmp(arg, "-o") == 0 || strcmp(arg, "--output") == 0) {
            settings.image = value;
        } else if (strcmp(arg, "-V") == 0 || strcmp(arg, "--volume-id") == 0) {
            settings.label = value;
        } else if (strcmp(arg, "--volume-set") == 0) {
            settings.volumeSet = value;
        } else if (strcmp(arg, "-t") == 0 || strcmp(arg, "--time") == 0) {
            settings.time = ParseTime(value);
            if (settings.time == 0) {
                free(paths);
                return Usage("not a time (YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS or @SECONDS)", value);
            }
        } else if (strcmp(arg, "--file-times") == 0) {
            if (strcmp(value, "source") == 0)
                settings.fileTimes = 0;
            else if (strcmp(value, "volume") == 0)
                settings.fileTimes = 1;
            else if (strcmp(value, "all") == 0)
                settings.fileTimes = 2;
            else if (strcmp(value, "fixed") == 0)
                settings.fileTimes = 3;
            else {
                free(paths);
                return Usage("--file-times takes source, all, volume or fixed", value);
            }
        } else if (strcmp(arg, "--iso-level") == 0) {
            if (strcmp(value, "0") != 0 && strcmp(value, "1") != 0 && strcmp(value, "2") != 0) {
                free(paths);
                return Usage("--iso-level takes 0, 1 or 2", value);
            }
            settings.isoLevel = (uint32_t)(value[0] - '0');
        } else if (strcmp(arg, "-b") == 0 || strcmp(arg, "--boot") == 0) {
            settings.bootImage = value;
        } else if (strcmp(arg, "--boot-emulation") == 0) {
            if (strcmp(value, "none") == 0)
                settings.bootMedia = MXBOOT_NO_EMULATION;
            else if (strcmp(value, "floppy") == 0)
                settings.bootMedia = MXBOOT_FLOPPY_1440K;
            else if (strcmp(value, "hard-disk") == 0)
                settings.bootMedia = MXBOOT_HARD_DISK;
            else {
                free(paths);
                return Usage("--boot-emulation takes none, floppy or hard-disk", value);
            }
        } else {   /* --udf */
            settings.udfRevision = ParseRevision(value);
            if (settings.udfRevision == 0) {
                free(paths);
                return Usage("--udf takes 1.02, 1.50, 2.00, 2.01, 2.50 or 2.60", value);
            }
        }
        ++i;
    }

    MxRegisterMsgCbFunc(NULL, &status, OnMessage);
    MxRegisterStatCbFunc(NULL, &status, OnStatus);
    if (count > 0) {
        if (settings.image == NULL)
            settings.image = "image.iso";
        ok = Author(&settings, paths, count);
    } else {
        SampleFolder(argv[0], sample, sizeof sample);
        paths[0] = sample;
        if (settings.image == NULL)
            settings.image = "sample.iso";
        ok = Author(&settings, paths, 1);
    }
    MxRegisterStatCbFunc(NULL, &status, NULL);
    MxRegisterMsgCbFunc(NULL, &status, NULL);
    free(paths);
    return ok ? 0 : 1;
}
