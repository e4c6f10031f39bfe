/*
 * Turns an export's numeric id into its name for messages and records. Both lookups go through
 * FindRow, which scans one constant table, and they differ only in the column they return. An id
 * without a row gives a fixed text instead of null, so a caller can print the result unchecked.
 * Nothing here is written after compilation, so calls need no lock and no set-up. The returned
 * pointers refer to string literals and stay valid while the module is loaded; callers must not
 * free them.
 */
#include "base/api_names.h"

#include "base/report.h"

namespace {

// One export: its id, its plain name and, where there is one, the name of its wide form. Both
// forms share a single id, so the id alone does not tell which of the two was called; the caller
// picks the lookup.
struct ApiNameRow {
    // The search key. It is compared by value and is not an index into the table, because the
    // numbering has gaps.
    uint32_t id;
    const char* name;
    const char* wideName;   // null when the export has no wide form
};

// The rows stand in ascending id order, but the lookup does not depend on it. The numbers 4 to 9,
// 33, 34, 46 and 56 have no row, so indexing by id would return the wrong name from id 10 on. Each
// id must stay unique: with a duplicate, the later row would never be found.
constexpr ApiNameRow kApiNames[] = {
    {1, "MxRegisterMsgCbFunc", "MxRegisterMsgCbFuncW"},
    {2, "MxRegisterStatCbFunc", nullptr},
    {3, "MxGetModuleInfo", "MxGetModuleInfoW"},
    {10, "MxDevSetAccessToken", nullptr},
    {11, "MxDevSetSecurityInfo", nullptr},
    {12, "MxDevGetSecurityInfo", nullptr},
    {13, "MxDevUpdateDevList", nullptr},
    {14, "MxDevGetDevList", "MxDevGetDevListW"},
    {15, "MxDevControl", nullptr},
    {16, "MxDevCreateImage", "MxDevCreateImageW"},
    {17, "MxDevOpenImage", "MxDevOpenImageW"},
    {18, "MxDevOpen", nullptr},
    {19, "MxDevGetDevInfo", "MxDevGetDevInfoW"},
    {20, "MxDevGetDiscInfo", nullptr},
    {21, "MxDevGetTrackInfo", nullptr},
    {22, "MxDevGetSpecialInfo", nullptr},
    {23, "MxDevGetSpeeds", nullptr},
    {24, "MxDevSetSpeedAndMode", nullptr},
    {25, "MxDevGetCacheInfo", nullptr},
    {26, "MxDevSetCacheOptions", nullptr},
    {27, "MxDevGetVolumeInfo", "MxDevGetVolumeInfoW"},
    {28, "MxDevErase", nullptr},
    {29, "MxDevGetDefectsInfo", nullptr},
    {30, "MxDevFinalise", nullptr},
    {31, "MxDevCheckCompatibility", nullptr},
    {32, "MxDevBeginReadTracks", nullptr},
    {35, "MxDevReadTracks", "MxDevReadTracksW"},
    {36, "MxDevReadCheckQuality", nullptr},
    {37, "MxDevReadDetermineErrorRate", nullptr},
    {38, "MxDevEndReadTracks", nullptr},
    {39, "MxDevClose", nullptr},
    {40, "MxHdGetNoOfDrives", nullptr},
    {41, "MxHdGetDriveInfo", nullptr},
    {42, "MxHdGetDiskInfo", nullptr},
    {43, "MxVolCreate", "MxVolCreateW"},
    {44, "MxVolCreateFromOptions", "MxVolCreateFromOptionsW"},
    {45, "MxVolCreateFromFile", "MxVolCreateFromFileW"},
    {47, "MxVolSaveToFile", "MxVolSaveToFileW"},
    {48, "MxVolSetTmpPath", nullptr},
    {49, "MxVolSetRecOptions", nullptr},
    {50, "MxVolMountDev", nullptr},
    {51, "MxVolUnmountDev", nullptr},
    {52, "MxVolGetUsedSpace", nullptr},
    {53, "MxVolGetSpaceAndTimeInfo", nullptr},
    {54, "MxVolGetVolumeInfo", "MxVolGetVolumeInfoW"},
    {55, "MxVolSetVolAttribute", "MxVolSetVolAttributeW"},
    {57, "MxVolSetTitleAttribute", "MxVolSetTitleAttributeW"},
    {58, "MxVolMenuAddFile", "MxVolMenuAddFileW"},
    {59, "MxVolMenuCreatePlayList", nullptr},
    {60, "MxVolMenuCreateNavigationObject", nullptr},
    {61, "MxVolTitleAddFile", "MxVolTitleAddFileW"},
    {62, "MxVolTitleAddFileByHandle", nullptr},
    {63, "MxVolTitleDefineEntries", nullptr},
    {64, "MxVolTitleAddFileSet", "MxVolTitleAddFileSetW"},
    {65, "MxVolTitleReplaceFileSet", "MxVolTitleReplaceFileSetW"},
    {66, "MxVolTitleDeleteFileSet", nullptr},
    {67, "MxVolTitleDirectRecCheck", nullptr},
    {68, "MxVolTitleDirectRecBegin", nullptr},
    {69, "MxVolTitleDirectRecInfo", nullptr},
    {70, "MxVolTitleDirectRecWrite", nullptr},
    {71, "MxVolTitleDirectRecEnd", nullptr},
    {72, "MxVolTitleDirectRecRetrieveFile", nullptr},
    {73, "MxVolTitleDirectRecRetrieveFileSection", nullptr},
    {74, "MxVolTitleDirectRecRecoverFile", nullptr},
    {75, "MxVolTitleDirectRecDeleteFile", nullptr},
    {76, "MxVolAddCdiApplication", "MxVolAddCdiApplicationW"},
    {77, "MxVolCreateDirSub", "MxVolCreateDirSubW"},
    {78, "MxVolAddFileSub", "MxVolAddFileSubW"},
    {79, "MxVolAddDirSub", "MxVolAddDirSubW"},
    {80, "MxVolAddDirContentsSub", "MxVolAddDirContentsSubW"},
    {81, "MxVolAddSessionSub", "MxVolAddSessionSubW"},
    {82, "MxVolAddCompoundFile", "MxVolAddCompoundFileW"},
    {83, "MxVolAppendCompoundFile", "MxVolAppendCompoundFileW"},
    {84, "MxVolDeleteFile", "MxVolDeleteFileW"},
    {85, "MxVolDeleteDir", "MxVolDeleteDirW"},
    {86, "MxVolRenameFile", "MxVolRenameFileW"},
    {87, "MxVolRenameDir", "MxVolRenameDirW"},
    {88, "MxVolGetObjectInfo", "MxVolGetObjectInfoW"},
    {89, "MxVolAddBootDefaultImage", "MxVolAddBootDefaultImageW"},
    {90, "MxVolDetermineTrackParam", "MxVolDetermineTrackParamW"},
    {91, "MxVolAddTrack", "MxVolAddTrackW"},
    {92, "MxVolFindFirst", "MxVolFindFirstW"},
    {93, "MxVolFindNext", "MxVolFindNextW"},
    {94, "MxVolFindClose", nullptr},
    {95, "MxVolWriteToDisc", nullptr},
    {96, "MxVolWriteTracksToDisc", "MxVolWriteTracksToDiscW"},
    {97, "MxVolWriteDiscToDisc", nullptr},
    {98, "MxVolGetUsedImageSpace", nullptr},
    {99, "MxVolWriteToImage", "MxVolWriteToImageW"},
    {100, "MxVolDirectRecCheck", nullptr},
    {101, "MxVolDirectRecBegin", nullptr},
    {102, "MxVolDirectRecInfo", nullptr},
    {103, "MxVolDirectRecWrite", nullptr},
    {104, "MxVolDirectRecEnd", nullptr},
    {105, "MxVolDirectRecRetrieveFile", nullptr},
    {106, "MxVolDirectRecRecoverFile", nullptr},
    {107, "MxVolDirectRecDeleteFile", nullptr},
    {108, "MxVolAddDirectRecFileSub", "MxVolAddDirectRecFileSubW"},
    {109, "MxVolBeginDirectAccess", nullptr},
    {110, "MxVolGetDirectAccessInfo", nullptr},
    {111, "MxVolDirectAccessRead", nullptr},
    {112, "MxVolDirectAccessWrite", nullptr},
    {113, "MxVolDirectAccessFlush", nullptr},
    {114, "MxVolEndDirectAccess", nullptr},
    {115, "MxVolDestroy", nullptr},
};

// Compares row by row and stops at the first match; id 39, for example, ends at the "MxDevClose"
// row. The pointer refers into the constant table.
const ApiNameRow* FindRow(uint32_t id) {
    for (const ApiNameRow& row : kApiNames) {
        if (row.id == id)
            return &row;
    }
    // Reached for 0, for the gaps in the numbering and for ids above 115. Both callers must test
    // for this null before they read a name.
    return nullptr;
}

}  // namespace

// Returns the plain name even for an export that has a wide form: id 1 gives
// "MxRegisterMsgCbFunc". An id without a row, such as 33, gives the fallback text.
const char* GetApiName(uint32_t id) {
    const ApiNameRow* row = FindRow(id);
    return row != nullptr ? row->name : "Unknown API function";
}

// The result is still an 8-bit string; only the name it spells is that of the wide export.
const char* GetApiNameW(uint32_t id) {
    const ApiNameRow* row = FindRow(id);
    if (row == nullptr)
        return "Unknown API function";
    // Id 1 gives "MxRegisterMsgCbFuncW", while id 2 has no wide form and falls back to
    // "MxRegisterStatCbFunc".
    return row->wideName != nullptr ? row->wideName : row->name;
}
