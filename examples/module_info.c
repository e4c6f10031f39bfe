/*
 * Loads the library, prints what MxGetModuleInfo reports, lists the optical
 * drives of the machine, and shows messages of the library arriving at the
 * application's message callback.
 *
 * The library prints "Entering %s." and "Leaving %s." for every call when the
 * logging setting "DisplayDebugMessages" is on. This example turns it on for
 * itself through the per-task ini file (named by the environment variable
 * QN_TASK_INI), which the library reads where its settings store holds no value;
 * on Linux it also gives itself a settings store of its own (QN_SETTINGS_DIR), so
 * that the machine's settings are neither used nor changed.
 */
#if !defined(_WIN32)
#  define _XOPEN_SOURCE 700
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <unistd.h>
#endif

#include "qnapi32.h"

static char g_folder[512];
static char g_ini[600];

static void MXAPI OnMessage(MXHWND context, const mxMessage *message)
{
    int32_t i;
    printf("message (level %u, context %p): ", (unsigned)message->Level, (void *)context);
    for (i = 0; i < message->LineCount; ++i)
        fputs(message->Lines[i].Text, stdout);
    putchar('\n');
}

/* A private folder holding the ini file (and on Linux the settings store). */
static int PrepareSettings(void)
{
    FILE *ini;
#if defined(_WIN32)
    char base[MAX_PATH];
    if (GetTempPathA(sizeof base, base) == 0)
        return 0;
    snprintf(g_folder, sizeof g_folder, "%sqn-module-info-%lu", base, (unsigned long)GetCurrentProcessId());
    if (!CreateDirectoryA(g_folder, NULL))
        return 0;
    snprintf(g_ini, sizeof g_ini, "%s\\task.ini", g_folder);
    SetEnvironmentVariableA("QN_TASK_INI", g_ini);
#else
    const char *base = getenv("TMPDIR");
    snprintf(g_folder, sizeof g_folder, "%s/qn-module-info-XXXXXX", base != NULL && base[0] != 0 ? base : "/tmp");
    if (mkdtemp(g_folder) == NULL)
        return 0;
    snprintf(g_ini, sizeof g_ini, "%s/task.ini", g_folder);
    setenv("QN_TASK_INI", g_ini, 1);
    setenv("QN_SETTINGS_DIR", g_folder, 1);
#endif
    ini = fopen(g_ini, "w");
    if (ini == NULL)
        return 0;
    fputs("[Logging]\nDisplayDebugMessages=1\n", ini);
    return fclose(ini) == 0;
}

/* Lists the drives the library found. */
static int ListDrives(void)
{
    mxDevInfo drives[8];
    uint32_t status = 0;
    uint32_t count;
    uint32_t i;

    memset(drives, 0, sizeof drives);
    for (i = 0; i < 8; ++i)
        drives[i].StructLength = sizeof drives[i];
    count = MxDevGetDevList(NULL, &status, NULL, drives, 8);
    if (status != 0) {
        fprintf(stderr, "MxDevGetDevList failed with result %u\n", (unsigned)status);
        return 0;
    }
    printf("%u optical drive(s)\n", (unsigned)count);
    for (i = 0; i < count && i < 8; ++i)
        printf("  %c: %s %s %s\n", drives[i].DevChar, drives[i].Vendor, drives[i].Product, drives[i].Revision);
    return 1;
}

static void RemoveSettings(void)
{
    static const char *const names[] = {"task.ini", "settings.reg", "settings.lock"};
    char path[700];
    size_t i;
    for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
        snprintf(path, sizeof path, "%s/%s", g_folder, names[i]);
        remove(path);
    }
#if defined(_WIN32)
    RemoveDirectoryA(g_folder);
#else
    rmdir(g_folder);
#endif
}

int main(void)
{
    uint32_t status = 0;
    mxModuleInfo info;
    int ok;

    if (!PrepareSettings()) {
        fprintf(stderr, "could not prepare the example's settings\n");
        return 1;
    }
    ok = MxRegisterMsgCbFunc(NULL, &status, OnMessage);
    if (!ok)
        fprintf(stderr, "MxRegisterMsgCbFunc failed with result %u\n", (unsigned)status);
    if (ok && !MxGetModuleInfo(NULL, &status, &info)) {
        fprintf(stderr, "MxGetModuleInfo failed with result %u\n", (unsigned)status);
        ok = 0;
    }
    if (ok)
        printf("%s\n%s\n%s\n", info.Product, info.Version, info.Notice);
    if (ok)
        ok = ListDrives();
    MxRegisterMsgCbFunc(NULL, &status, NULL);
    RemoveSettings();
    return ok ? 0 : 1;
}
