// MxVolume: the factory, the refusing defaults, mounting, space check,
// writing, volume identification, file-system attributes, find and volume
// information.
#include "volume/mx_volume.h"

#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/cs.h"
#include "base/owned.h"
#include "base/report.h"
#include "engine/iso_image.h"
#include "engine/separator.h"
#include "fs/iso/iso_volume.h"
#include "fs/udf/udf_volume.h"
#include "platform/charlib.h"
#include "volume/data_container.h"
#include "volume/data_volume.h"
#include "volume/dir_listing.h"
#include "volume/handle_objects.h"
#include "volume/host_walk.h"
#include "volume/vol_dir_entry.h"

namespace {

// An identifier with a surrogate outside a pair has no form on any medium:
// true, after a message naming the field, when the text (within `units`) holds one.
template <typename Unit>
bool RefuseLoneSurrogate(const Unit* field, size_t units, const char* name) {
    // The option fields are read through a char16_t pointer, so a type with units of another
    // width, such as a 32-bit wchar_t, must not compile.
    static_assert(sizeof(Unit) == sizeof(char16_t), "UTF-16 units");
    const char16_t* text = reinterpret_cast<const char16_t*>(field);
    for (size_t i = 0; i < units && text[i] != 0; ++i) {
        const bool high = IsUtf16HighSurrogate(text[i]) != 0;
        // A proper pair is stepped over as one: D83D DE00 passes, while DE00 D83D is refused at
        // its first unit. A high surrogate in the last unit of the field counts as alone, because
        // its partner would lie outside.
        if (high && i + 1 < units && IsUtf16LowSurrogate(text[i + 1]) != 0) {
            ++i;
        } else if (high || IsUtf16LowSurrogate(text[i]) != 0) {
            // The field may lack a terminator, so the message gets a bounded copy. 130 units hold
            // the longest field checked here, 129, and a terminator.
            char16_t shown[130];
            size_t length = 0;
            for (; length < units && length + 1 < 130 && text[length] != 0; ++length)
                shown[length] = text[length];
            shown[length] = 0;
            char rule[160];
            snprintf(rule, sizeof rule, "(%s) holds a surrogate outside a pair, which no identifier may hold", name);
            ReportRefusedW(shown, rule);
            return true;
        }
    }
    return false;
}

// The texts of an identifier record of ISO 9660 or Joliet, or of UDF.
bool RefuseLoneSurrogates(const mxIso9660OptW* options) {
    // The tests stop at the first bad field, so one message is reported. The three file names are
    // read only when StructLength says the record is longer than the short form, which may end
    // before them.
    return RefuseLoneSurrogate(options->SystemId, 33, "mxIso9660OptW::SystemId") ||
           RefuseLoneSurrogate(options->Publisher, 129, "mxIso9660OptW::Publisher") ||
           RefuseLoneSurrogate(options->Application, 129, "mxIso9660OptW::Application") ||
           RefuseLoneSurrogate(options->DataPreparer, 129, "mxIso9660OptW::DataPreparer") ||
           (options->StructLength > MXISO9660OPTW_SHORT &&
            (RefuseLoneSurrogate(options->CopyrightFile, 38, "mxIso9660OptW::CopyrightFile") ||
             RefuseLoneSurrogate(options->AbstractFile, 38, "mxIso9660OptW::AbstractFile") ||
             RefuseLoneSurrogate(options->BibliographicFile, 38, "mxIso9660OptW::BibliographicFile")));
}

bool RefuseLoneSurrogates(const mxUdfOptW* options) {
    return RefuseLoneSurrogate(options->ImplementationUse, 127, "mxUdfOptW::ImplementationUse") ||
           RefuseLoneSurrogate(options->CopyrightFile, 31, "mxUdfOptW::CopyrightFile") ||
           RefuseLoneSurrogate(options->AbstractFile, 31, "mxUdfOptW::AbstractFile");
}


size_t WideLength(const char16_t* text) {
    size_t length = 0;
    while (text[length] != 0)
        ++length;
    return length;
}

// Null gives an empty text, and a text that is too long is cut to units - 1. The result is
// terminated in either case, so units must be at least 1.
void WideCopy(char16_t* out, const char16_t* text, size_t units) {
    size_t i = 0;
    if (text != nullptr) {
        for (; text[i] != 0 && i + 1 < units; ++i)
            out[i] = text[i];
    }
    out[i] = 0;
}

// True when the text ends (NUL) within the first `units` units.
bool EndsWithin(const char16_t* text, size_t units) {
    // The terminator counts: 128 characters pass with units 129, and 129 characters do not.
    // Nothing past the first terminator is read.
    for (size_t i = 0; i < units; ++i) {
        if (text[i] == 0)
            return true;
    }
    return false;
}

// Writes the low byte first whatever the machine's own order, and needs no alignment: 0x0102 is
// stored as 02 01 00 00.
void PutRecordWord(uint8_t* record, uint32_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        record[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The field size includes the terminator, and longer text is cut. Bytes behind the terminator keep
// what the caller's record held.
void PutRecordText(uint8_t* record, uint32_t offset, const char16_t* text, size_t units) {
    size_t i = 0;
    for (; text[i] != 0 && i + 1 < units; ++i) {
        record[offset + 2 * i] = static_cast<uint8_t>(text[i]);
        record[offset + 2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    record[offset + 2 * i] = 0;
    record[offset + 2 * i + 1] = 0;
}

// The types listed here have no class of their own in CreateVolume and exist only once a maker has
// been set for them.
bool IsVideoCdOrDvdType(uint32_t type) {
    switch (type) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11:
    case 16: case 19: case 20:
        return true;
    default:
        return false;
    }
}

// Static storage starts out as null, which means no maker. The entries are atomic so that one
// thread may set a maker while another creates a volume.
std::atomic<VolumeMaker> g_volumeMakers[VOLUME_TYPE_LAST + 1];

}  // namespace

void SetVolumeMaker(uint32_t type, VolumeMaker maker) {
    // A type out of range is ignored without a message. A maker set for a data type takes the
    // place of the built-in class as well, and setting null takes a maker back.
    if (type <= VOLUME_TYPE_LAST)
        g_volumeMakers[type].store(maker);
}

// ---- record fields ----------------------------------------------------------------------

uint32_t RecordWord(const void* record, uint32_t offset) {
    // Assembles the value byte by byte, low byte first, so a record may sit at any address and
    // reads the same on every machine. The bytes 02 01 00 00 give 0x0102.
    const uint8_t* at = static_cast<const uint8_t*>(record) + offset;
    return uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) | (uint32_t{at[3]} << 24);
}

uint16_t RecordHalf(const void* record, uint32_t offset) {
    const uint8_t* at = static_cast<const uint8_t*>(record) + offset;
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

uint64_t RecordQuad(const void* record, uint32_t offset) {
    // The low word comes first in the record, as the low byte does within a word.
    return RecordWord(record, offset) | (uint64_t{RecordWord(record, offset + 4)} << 32);
}

// Reads at most units - 1 units and stops at a terminator, so a field filled to its end is still
// terminated in out. units must be at least 1.
void RecordText(const void* record, uint32_t offset, char16_t* out, size_t units) {
    size_t i = 0;
    for (; i + 1 < units; ++i) {
        const char16_t unit = RecordHalf(record, offset + static_cast<uint32_t>(2 * i));
        if (unit == 0)
            break;
        out[i] = unit;
    }
    out[i] = 0;
}

ResultCode ReportNotAllowedForFormat(const char* apiName) {
    // A null, empty or overlong name is replaced by a general one. With at most 128 characters of
    // name, the message fits its 256-byte buffer.
    const char* name = apiName != nullptr && apiName[0] != 0 && strlen(apiName) < 129 ? apiName : "API call";
    char text[256];
    snprintf(text, sizeof text, "%s not allowed for this format", name);
    ReportBadRequest(text);
    return kNotAllowed;
}

// ---- construction ---------------------------------------------------------------------------

MxVolume::MxVolume() : sourceStore(TempFile::kVariableRecords) {
    describeSource = &DataContainer::DescribeSource;
}

MxVolume::~MxVolume() {
    // The loop ends only because deleting an object takes its link out of the list. It runs first,
    // while the medium and the store that the objects may use still exist.
    while (MxHandleLink* link = ListFirst<MxHandleLink>(handleObjects))
        delete link->object;
    free(workBuffer);
    workBuffer = nullptr;
    workBufferSize = 0;
    if (mountedMedium != nullptr) {
        // The medium is only released here. Unmounting it is the work of UnmountMedium and
        // UnmountDev.
        FsVolumeMedia::Release(mountedMedium);
        mountedMedium = nullptr;
    }
    if (mountedDeviceMounts != nullptr) {
        mountedDeviceMounts->Release();
        mountedDeviceMounts = nullptr;
    }
    (void)sourceStore.Close(true);
    // The file sets are cleared and not deleted: this class holds them as plain pointers, and
    // derived destructors have already run by now.
    isoFileSet = nullptr;
    jolietFileSet = nullptr;
    udfFileSet = nullptr;
}

ResultCode MxVolume::CreateVolume(void* ctx, MxVolume** volume, const void* options, const char* tmpPath) {
    *volume = nullptr;
    // The missing code page is reported, but creation goes on.
    if (CharIsCodePageAvailable(CHAR_CP_WESTERN) == 0)
        ReportInternalError("Required code page 1252 not installed");
    const uint32_t type = RecordWord(options, VOLOPT_FORMAT);
    // This check also keeps the index into g_volumeMakers in range.
    if (type > VOLUME_TYPE_LAST)
        return kBadParameter;
    // Video CD and DVD types are refused until their layer has given their maker.
    const VolumeMaker maker = g_volumeMakers[type].load();
    if (IsVideoCdOrDvdType(type) && maker == nullptr)
        return ReportNotAllowedForFormat("MxVolCreateFromOptions");
    Owned<MxVolume> created;
    // When a maker exists, the switch gets a value past the last type, so the maker is used even
    // for a type that has a case of its own. A type without class or maker ends in the default.
    switch (maker != nullptr ? VOLUME_TYPE_LAST + 1 : type) {
    case 0: created.Reset(New<PlainVolume>()); break;
    case 12: case 14: case 21: case 22: created.Reset(New<DataVolume>()); break;
    case 13: case 15: created.Reset(New<DataImageVolume>()); break;
    case 17: case 18: created.Reset(New<DataSessionVolume>()); break;
    case VOLUME_TYPE_LAST + 1: created.Reset(maker(type)); break;
    default: return kBadParameter;
    }
    // A maker that returns null is treated the same way as a failed allocation.
    if (!created)
        return QN_OUT_OF_MEMORY();
    // The temporary folder is set before Create, which then passes the same folder again and finds
    // it unchanged. Until Release, the owner deletes the volume on every early return.
    ResultCode result = created->SetTmpPath(ctx, tmpPath);
    if (result == kSuccess)
        result = created->Create(ctx, options);
    if (result != kSuccess)
        return result;
    *volume = created.Release();
    return kSuccess;
}

ResultCode MxVolume::Create(void* ctx, const void* /*options*/) {
    // Once a folder has been set this is a no-op, because SetTmpPath returns early for an
    // unchanged path. With none set, it takes the system's temporary folder.
    ResultCode result = SetTmpPath(ctx, tmpPath[0] != 0 ? tmpPath : nullptr);
    if (result != kSuccess)
        return result;
    // A second Create keeps the buffer it has.
    if (workBuffer == nullptr) {
        workBuffer = static_cast<uint8_t*>(malloc(kWorkBufferSize));
        if (workBuffer == nullptr)
            return QN_OUT_OF_MEMORY();
        workBufferSize = kWorkBufferSize;
    }
    return kSuccess;
}

ResultCode PlainVolume::Create(void* ctx, const void* options) {
    // Set before the base class runs. The image form of MountMedium later decides by this number
    // whether images are allowed.
    volumeType = VOLUME_TYPE_PLAIN;
    return MxVolume::Create(ctx, options);
}

ResultCode MxVolume::SetTmpPath(void* /*ctx*/, const char* path) {
    // The folder is built in a local copy, so tmpPath keeps its old value until all checks have
    // passed.
    char directory[kTmpPathSize + 1];
    if (path != nullptr && path[0] != 0) {
        if (strlen(path) >= kTmpPathSize) {
            ReportFileNames(path, nullptr);
            return kBadFileName;
        }
        strcpy(directory, path);
    } else if (CsGetTempPath(directory, kTmpPathSize) != CS_OK || directory[0] == 0) {
        ReportInternalError("Unable to get temporary working directory from system");
        return kDiskFull;
    }
    size_t length = strlen(directory);
    // Both separators are accepted at the end on either platform. The index is in range because
    // both branches above leave a text that is not empty.
    if (directory[length - 1] != '/' && directory[length - 1] != '\\') {
        // The separator and the terminator must both still fit into kTmpPathSize.
        if (length + 1 >= kTmpPathSize) {
            ReportFileNames(directory, nullptr);
            return kBadFileName;
        }
        directory[length++] = HostSeparator();
        directory[length] = 0;
    }
    // Tested before the store's state, so naming the same folder again succeeds even while the
    // store is in use. Only a real change is refused as busy.
    if (strcmp(directory, tmpPath) == 0)
        return kSuccess;
    if (sourceStore.InUse())
        return kBusy;
    // A folder that cannot take the store fails with its own error, before
    // the store lets go of the file it has.
    HostFindData found;
    uint32_t kind = 0;
    const uint32_t error = HostGetPathInfo(directory, &found, &kind);
    if (error != 0) {
        ReportFileMessage(MSG_FILE_CREATE, directory, error);
        return MapHostFileError(error);
    }
    if (kind != HOST_OBJECT_DIRECTORY) {
        ReportFileMessage(MSG_FILE_NOT_DIR, directory, 0);
        return kFileNotFound;
    }
    const ResultCode result = sourceStore.AssignTempDirAndPrefix(directory, "TVK");
    if (result == kBadFileName)
        ReportFileNames(directory, nullptr);
    if (result != kSuccess)
        return result;
    // Stored only after the store has accepted the folder, so tmpPath and the store name the same
    // place.
    strcpy(tmpPath, directory);
    return kSuccess;
}

// ---- the refusing defaults ------------------------------------------------------------------

ResultCode MxVolume::MountDev(void*, DevBase*, DevMounts*) {
    // The defaults from here to DrAddFile do nothing but report the API call by name and return
    // kNotAllowed. A derived class overrides those its format supports.
    return ReportNotAllowedForFormat("MxVolMountDev");
}

ResultCode MxVolume::GetSpaceAndTimeInfo(void*, FsSpaceInfo*) {
    return ReportNotAllowedForFormat("MxVolGetSpaceAndTimeInfo");
}

ResultCode MxVolume::AddCdiApplication(void*, const char*, const char*) {
    return ReportNotAllowedForFormat("MxVolAddCdiApplication");
}

ResultCode MxVolume::TitleAddFile(void*, MxHandleObject**, uint32_t, const void*) {
    return ReportNotAllowedForFormat("MxVolTitleAddFile");
}

ResultCode MxVolume::TitleAddFileSet(void*, uint32_t, uint32_t, const void*) {
    return ReportNotAllowedForFormat("MxVolTitleAddFileSet");
}

ResultCode MxVolume::TitleReplaceFileSet(void*, uint32_t, uint32_t, const void*) {
    return ReportNotAllowedForFormat("MxVolTitleReplaceFileSet");
}

ResultCode MxVolume::TitleDeleteFileSet(void*, uint32_t) {
    return ReportNotAllowedForFormat("MxVolTitleDeleteFileSet");
}

ResultCode MxVolume::TitleAddFileByHandle(void*, MxHandleObject**, uint32_t, const void*) {
    return ReportNotAllowedForFormat("MxVolTitleAddFileByHandle");
}

ResultCode MxVolume::TitleDefineEntries(void*, uint32_t, const uint32_t*, uint32_t) {
    return ReportNotAllowedForFormat("MxVolTitleDefineEntries");
}

ResultCode MxVolume::MenuAddFile(void*, MxHandleObject**, uint32_t, const void*) {
    return ReportNotAllowedForFormat("MxVolMenuAddFile");
}

ResultCode MxVolume::SetAttribute(void*, uint32_t, uint32_t, const void*) {
    return ReportNotAllowedForFormat("MxVolSetVolAttribute");
}

ResultCode MxVolume::MenuCreatePlayList(void*, MxHandleObject**, uint32_t, const void*) {
    return ReportNotAllowedForFormat("MxVolMenuCreatePlayList");
}

ResultCode MxVolume::MenuCreateNavigationObject(void*, MxHandleObject**, uint32_t, const void*) {
    return ReportNotAllowedForFormat("MxVolMenuCreateNavigationObject");
}

ResultCode MxVolume::WriteToDisc(void*, uint32_t) {
    return ReportNotAllowedForFormat("MxVolWriteToDisc");
}

ResultCode MxVolume::WriteTracksToDisc(void*, const char*, const void*) {
    return ReportNotAllowedForFormat("MxVolWriteTracksToDisc");
}

ResultCode MxVolume::WriteDiscToDisc(void*, DevBase*, const void*, const void*) {
    return ReportNotAllowedForFormat("MxVolWriteDiscToDisc");
}

ResultCode MxVolume::GetUsedImageSpace(void*, const void*, FsSpaceInfo*) {
    return ReportNotAllowedForFormat("MxVolGetUsedImageSpace");
}

ResultCode MxVolume::WriteToImage(void*, const char*, const void*) {
    return ReportNotAllowedForFormat("MxVolWriteToImage");
}

ResultCode MxVolume::AddTrack(void*, uint32_t, const char*, const void*) {
    return ReportNotAllowedForFormat("MxVolAddTrack");
}

ResultCode MxVolume::AddSessionSub(void*, uint32_t, const char16_t*, const char16_t*, uint32_t, uint32_t) {
    return ReportNotAllowedForFormat("MxVolAddSessionSub");
}

ResultCode MxVolume::BeginDirectAccess(void*, void*) {
    return ReportNotAllowedForFormat("MxVolBeginDirectAccess");
}

ResultCode MxVolume::DirectAccessRead(void*, uint32_t, void*, uint32_t) {
    return ReportNotAllowedForFormat("MxVolDirectAccessRead");
}

ResultCode MxVolume::DirectAccessWrite(void*, uint32_t, const void*, uint32_t) {
    return ReportNotAllowedForFormat("MxVolDirectAccessWrite");
}

ResultCode MxVolume::DirectAccessFlush(void*) {
    return ReportNotAllowedForFormat("MxVolDirectAccessFlush");
}

ResultCode MxVolume::EndDirectAccess(void*) {
    return ReportNotAllowedForFormat("MxVolEndDirectAccess");
}

ResultCode MxVolume::DirectRecCheck(void*, uint32_t, const void*, void*) {
    return ReportNotAllowedForFormat("MxVolDirectRecCheck");
}

ResultCode MxVolume::DirectRecBegin(void*, uint32_t, const void*, void*) {
    return ReportNotAllowedForFormat("MxVolDirectRecBegin");
}

ResultCode MxVolume::DirectRecWrite(void*, const void*, uint32_t, void*) {
    return ReportNotAllowedForFormat("MxVolDirectRecWrite");
}

ResultCode MxVolume::DirectRecEnd(void*) {
    return ReportNotAllowedForFormat("MxVolDirectRecEnd");
}

ResultCode MxVolume::DirectRecRetrieveFile(void*, uint32_t, void*) {
    return ReportNotAllowedForFormat("MxVolDirectRecRetrieveFile");
}

ResultCode MxVolume::DirectRecRecoverFile(void*, uint32_t) {
    return ReportNotAllowedForFormat("MxVolDirectRecRecoverFile");
}

ResultCode MxVolume::DirectRecDeleteFile(void*) {
    return ReportNotAllowedForFormat("MxVolDirectRecDeleteFile");
}

ResultCode MxVolume::DrAddFile(void*, const char16_t*, const char16_t*, uint32_t, uint32_t, const mxObjectInfo*) {
    // The message carries the name MxVolAddDirectRecFileSub and not that of this method, so a
    // search for the reported text leads here.
    return ReportNotAllowedForFormat("MxVolAddDirectRecFileSub");
}

ResultCode MxVolume::AddBootDefaultImage(void* ctx, const char* path, const void* bootImageParam) {
    ResultCode result = IsLocked();
    if (result != kSuccess)
        return result;
    // The ISO 9660 file set is taken when present, and Joliet only in its place. A file set counts
    // only when its bit is in fsMask and its pointer is set.
    IsoFileSet* fileSet = (fsMask & FS_ISO9660) != 0 && isoFileSet != nullptr       ? isoFileSet
                          : (fsMask & FS_JOLIET) != 0 && jolietFileSet != nullptr ? jolietFileSet
                                                                                  : nullptr;
    if (fileSet == nullptr) {
        ReportBadRequest("No ISO 9660 or Joliet volume present");
        return kBadStructure;
    }
    return fileSet->Owner()->AddBootImage(ctx, path, bootImageParam);
}

ResultCode MxVolume::SetRecOptions(void* /*ctx*/, const FsRecOptions* options) {
    return FsVolume::SetRecOptions(options);
}

ResultCode MxVolume::GetDataZone(FsVolumeZone** zone) {
    *zone = nullptr;
    // Returned without a message, because SetDataPriorities takes it to mean that there is no data
    // zone and goes on quietly.
    return kInternalError;
}

// Returns a result code, not a truth value: kSuccess means the volume is free. Callers pass a
// failure straight on, as the message has already been reported.
ResultCode MxVolume::IsLocked() {
    if (lockFlag != 0) {
        ReportBadRequest("Volume is currently locked by another operation");
        return kBusy;
    }
    return kSuccess;
}

// ---- medium ---------------------------------------------------------------------------------

ResultCode MxVolume::ReadMedium(void* ctx, DevReadRequest* request, uint32_t flag) {
    if (mountedMedium == nullptr)
        return kNotMounted;
    // The medium is checked before each read, and a failed check stops the read with the check's
    // own result.
    const ResultCode result = mountedMedium->Check(ctx);
    if (result != kSuccess)
        return result;
    return ReadMediumSectors(ctx, mountedMedium, request, flag);
}

ResultCode MxVolume::MountMedium(void* ctx, DevBase* device, DevMounts* mounts) {
    if (mountedMedium != nullptr) {
        ReportBadRequest("Medium has already been mounted");
        return kAlreadyMounted;
    }
    FsVolumeDevice* medium = new FsVolumeDevice();
    if (medium == nullptr)
        return QN_OUT_OF_MEMORY();
    // Stored before mounting, so that UnmountMedium can undo a failed mount through the member.
    mountedMedium = medium;
    const ResultCode result = medium->Mount(ctx, device);
    if (result != kSuccess) {
        (void)UnmountMedium(ctx);
        return result;
    }
    if (mounts != nullptr) {
        // The reference is taken only after the mount has succeeded. UnmountMedium, UnmountDev or
        // the destructor gives it back, each clearing the pointer so it is released once.
        mounts->Add();
        mountedDeviceMounts = mounts;
    }
    return kSuccess;
}

ResultCode MxVolume::MountMedium(void* ctx, const char* imagePath, const void* imageOptions) {
    switch (volumeType) {
    // The types listed here may be mounted on an image file. The others are refused before the
    // options are read.
    case 4: case 5: case 6: case 12: case 14: case 16: case 19: case 21: case 22:
        break;
    default:
        ReportBadRequest("ISO images are not supported for this type of volume");
        return kNotAllowed;
    }
    if (mountedMedium != nullptr) {
        ReportBadRequest("Medium has already been mounted");
        return kAlreadyMounted;
    }
    if (imageOptions == nullptr)
        return kBadParameter;
    FsImageOptions words;
    // The options are read by byte offset, so the record must reach at least to byte 20.
    words.mediumType = RecordWord(imageOptions, 8);
    words.blockSize = RecordWord(imageOptions, 12);
    words.capacity = RecordWord(imageOptions, 16);
    // Volume types 12 and 21 accept only medium types 2 and 3. The refusal comes before the medium
    // is allocated, so nothing has to be undone.
    if ((volumeType == 12 || volumeType == 21) && words.mediumType != 2 && words.mediumType != 3)
        return kMediumOrImageUnusable;
    FsVolumeIsoImage* medium = new FsVolumeIsoImage();
    if (medium == nullptr)
        return QN_OUT_OF_MEMORY();
    mountedMedium = medium;
    const ResultCode result = medium->Mount(ctx, imagePath, words);
    if (result != kSuccess)
        (void)UnmountMedium(ctx);
    return result;
}

// Used to clean up: an unmount error is dropped, the medium is let go in any case and the answer
// is kSuccess. UnmountDev is the form that reports failure. Calling this with nothing mounted does
// no harm.
ResultCode MxVolume::UnmountMedium(void* ctx) {
    if (mountedMedium != nullptr) {
        // A verification reader given up still works in the medium: it
        // unmounts when the reader lets go of it.
        if (!mountedMedium->HeldByReader())
            (void)mountedMedium->Unmount(ctx);
        // Gives up this volume's hold on the medium. A reader that still holds it keeps it alive.
        FsVolumeMedia::Release(mountedMedium);
        mountedMedium = nullptr;
    }
    if (mountedDeviceMounts != nullptr) {
        mountedDeviceMounts->Release();
        mountedDeviceMounts = nullptr;
    }
    return kSuccess;
}

ResultCode MxVolume::UnmountDev(void* ctx) {
    ResultCode result = IsLocked();
    if (result != kSuccess)
        return result;
    // Nothing mounted counts as done, so the call may be repeated.
    if (mountedMedium == nullptr)
        return kSuccess;
    // A verification reader given up still works in the medium: it unmounts
    // when the reader lets go of it.
    if (!mountedMedium->HeldByReader())
        result = mountedMedium->Unmount(ctx);
    // When the unmount fails, the medium and the device reference are kept, so the caller can try
    // again. result is still kSuccess from the lock test when a reader holds the medium.
    if (result == kSuccess) {
        FsVolumeMedia::Release(mountedMedium);
        mountedMedium = nullptr;
        if (mountedDeviceMounts != nullptr) {
            mountedDeviceMounts->Release();
            mountedDeviceMounts = nullptr;
        }
    }
    return result;
}

ResultCode MxVolume::CheckMedium(void* ctx) {
    if (mountedMedium == nullptr)
        return kNotMounted;
    return mountedMedium->Check(ctx);
}

ResultCode MxVolume::CheckSpace(void* ctx, SessionBlock* block, bool check, FsSpaceInfo* info) {
    ResultCode result = CheckMedium(ctx);
    if (result != kSuccess)
        return result;
    const DriveMediumType type = mountedMedium->CurrentMediumType();
    const bool cd = type == 1 || type == 2;
    // The disc-at-once setting comes from the medium's record options and is written into the
    // block before Update, which works with that block. For other media the field keeps the
    // caller's value.
    if (cd)
        block->discAtOnce = mountedMedium->GetRecOption1() != 0 ? 255 : 0;
    result = Update(ctx, mountedMedium, block, check, info);
    if (result != kSuccess)
        return result;
    // Without the check the caller wants only the updated sizes, so a volume that is too large is
    // not an error here.
    if (!check)
        return kSuccess;
    // For a CD written disc-at-once with record option 3 set, the comparison with the free blocks
    // is left out.
    if (cd && block->discAtOnce != 0 && mountedMedium->GetRecOption3() != 0)
        return kSuccess;
    // Equal lengths still fit: 1000 blocks into 1000 free gives 0, while 1001 gives 203.
    return block->sessionLength > block->freeBlocks ? 203 : 0;
}

ResultCode MxVolume::WriteVolume(void* ctx, DevBase* readDevice) {
    const ResultCode result = CheckMedium(ctx);
    if (result != kSuccess)
        return result;
    return Write(ctx, mountedMedium, readDevice);
}

DevBase* MxVolume::GetMediumDevice() const {
    // The medium getters answer null with nothing mounted, and GetMediumType answers 255, so
    // callers need not ask first whether a medium is there.
    return mountedMedium != nullptr ? mountedMedium->device : nullptr;
}

const DriveConfig* MxVolume::GetMediumDiscInfo() const {
    return mountedMedium != nullptr ? mountedMedium->config : nullptr;
}

const DevTrackTable* MxVolume::GetMediumTrackInfo() const {
    return mountedMedium != nullptr ? mountedMedium->toc : nullptr;
}

DriveMediumType MxVolume::GetMediumType() const {
    return mountedMedium != nullptr ? mountedMedium->CurrentMediumType() : DriveMediumType{255};
}

// ---- identification -------------------------------------------------------------------------

ResultCode MxVolume::SetVolumeSet(uint32_t size, uint32_t sequence, const char16_t* setId, size_t setIdUnits,
                                  const char16_t* newVolumeId, size_t volumeIdUnits, const char* newCatalogue) {
    // The old identification is dropped before the checks, so a refused call leaves empty
    // identifiers and volume 1 of 1, not the previous values.
    volumeSetId[0] = 0;
    volumeId[0] = 0;
    memset(catalogue, 0, sizeof catalogue);
    volumeSetSize = 1;
    volumeSequence = 1;
    if (size > 65535) {
        ReportText(LEVEL_ERROR, "Illegal parameter: volume set size out of range");
        return kBadParameter;
    }
    // The sequence number may not exceed the set size: 3 of 2 is refused, and so is 1 of 0. 0 of 0
    // passes and is turned into 1 of 1 below.
    if (sequence > 65535 || sequence > size) {
        ReportText(LEVEL_ERROR, "Illegal parameter: volume set sequence number out of range");
        return kBadParameter;
    }
    // The identifiers hold at most 128 and 32 characters.
    if (setId != nullptr && !EndsWithin(setId, setIdUnits < 129 ? setIdUnits : 129)) {
        ReportText(LEVEL_ERROR, "Illegal parameter: volume set identifier too long");
        return kBadParameter;
    }
    if (newVolumeId != nullptr && !EndsWithin(newVolumeId, volumeIdUnits < 33 ? volumeIdUnits : 33)) {
        ReportText(LEVEL_ERROR, "Illegal parameter: volume identifier too long");
        return kBadParameter;
    }
    // Comes after the length checks, which have shown that each text ends within its limit.
    if ((setId != nullptr && RefuseLoneSurrogate(setId, 129, "mxVolOptionsW::VolumeSetId")) ||
        (newVolumeId != nullptr && RefuseLoneSurrogate(newVolumeId, 33, "mxVolOptionsW::VolumeId")))
        return kBadIdentifier;
    if (newCatalogue != nullptr && newCatalogue[0] != 0) {
        size_t length = 0;
        bool digits = true;
        // Counts up to 14 characters, one more than allowed, which is enough to tell a number that
        // is too long without reading the rest of it.
        while (length < 14 && newCatalogue[length] != 0) {
            digits = digits && newCatalogue[length] >= '0' && newCatalogue[length] <= '9';
            ++length;
        }
        if (length > 13) {
            ReportText(LEVEL_ERROR, "Illegal parameter: catalogue number too long");
            return kBadParameter;
        }
        // Only 13 digits are accepted: "123" fails on its length, and 13 characters with a letter
        // among them fail on digits.
        if (length < 13 || !digits) {
            ReportText(LEVEL_ERROR, "Illegal parameter: illegal catalogue number specified");
            return kBadParameter;
        }
    }
    // A sequence of 0 means none was given, so size 5 with sequence 0 becomes volume 1 of 5. Sizes
    // 0 and 1 both become 1 of 1.
    if (size <= 1 || sequence == 0) {
        volumeSetSize = static_cast<uint16_t>(size > 1 ? size : 1);
        volumeSequence = 1;
    } else {
        volumeSetSize = static_cast<uint16_t>(size);
        volumeSequence = static_cast<uint16_t>(sequence);
    }
    // A null identifier becomes an empty one here.
    WideCopy(volumeSetId, setId, 129);
    WideCopy(volumeId, newVolumeId, 33);
    if (newCatalogue != nullptr && newCatalogue[0] != 0)
        memcpy(catalogue, newCatalogue, 13);
    return kSuccess;
}

void MxVolume::SyncVolumeIds() {
    // Reads the identification back from one file set, UDF before Joliet before ISO 9660. The
    // members then show what that file set holds, which need not be the exact text that was passed
    // in.
    if ((fsMask & FS_UDF) != 0 && udfFileSet != nullptr) {
        UdfVolume* udf = udfFileSet->Volume();
        udf->logicalVolumeId.GetText(volumeId, 33);
        udfFileSet->GetVolumeSetId(volumeSetId, 129);
        volumeSetSize = udf->maxVolumeSequenceNumber;
        volumeSequence = udf->volumeSequenceNumber;
        return;
    }
    IsoFileSet* fileSet = (fsMask & FS_JOLIET) != 0 && jolietFileSet != nullptr ? jolietFileSet
                          : (fsMask & FS_ISO9660) != 0                          ? isoFileSet
                                                                                : nullptr;
    // Without a file set the members keep their values.
    if (fileSet == nullptr)
        return;
    fileSet->Descriptor().GetVolumeId(volumeId, 33);
    fileSet->Descriptor().GetVolumeSetId(volumeSetId, 129);
    volumeSetSize = fileSet->Descriptor().volumeSetSize;
    volumeSequence = fileSet->Descriptor().volumeSequence;
}

void MxVolume::SetDataPriorities() {
    FsVolumeZone* zone = nullptr;
    // A volume without a data zone is left as it is, with no error.
    if (GetDataZone(&zone) != kSuccess || zone == nullptr)
        return;
    // Adds one separator to the data zone for each of these priorities. A failure to add one is
    // ignored, and the others are still tried.
    for (uint32_t priority : {104u, 114u, 143u, 0x7FFFFFFFu})
        (void)AddZoneSeparator(zone, priority);
}

FsMask MxVolume::GetPrimaryFileSystem(FsMask mask) const {
    // Only file systems that are both asked for and present count, and the first of UDF, Joliet
    // and ISO 9660 wins. Asking for ISO 9660 and Joliet on a volume with ISO 9660 alone gives
    // FS_ISO9660, and nothing in common gives 0.
    const FsMask both = mask & fsMask;
    if ((both & FS_UDF) != 0)
        return FS_UDF;
    if ((both & FS_JOLIET) != 0)
        return FS_JOLIET;
    if ((both & FS_ISO9660) != 0)
        return FS_ISO9660;
    return 0;
}

void MxVolume::GetFileSets(IsoFileSet** iso, IsoFileSet** joliet, UdfFileSet** udf, FsMask mask) const {
    // A file set outside the mask is returned as null even when the volume has it. Outputs passed
    // as null are skipped.
    const FsMask both = mask & fsMask;
    if (iso != nullptr)
        *iso = (both & FS_ISO9660) != 0 ? isoFileSet : nullptr;
    if (joliet != nullptr)
        *joliet = (both & FS_JOLIET) != 0 ? jolietFileSet : nullptr;
    if (udf != nullptr)
        *udf = (both & FS_UDF) != 0 ? udfFileSet : nullptr;
}

namespace {

uint32_t UniqueModeOf(uint32_t flags) {
    // Bit 0x04 counts only together with 0x01: flags 0x05 give 2, 0x01 gives 1 and 0x04 alone
    // gives 0.
    if ((flags & 0x01u) == 0)
        return 0;
    return (flags & 0x04u) != 0 ? 2 : 1;
}

}  // namespace

ResultCode MxVolume::SetFsAttribute(void* ctx, uint32_t type, const void* data) {
    ResultCode result = IsLocked();
    if (result != kSuccess)
        return result;
    if ((fsMask & FS_ALL) == 0) {
        ReportBadRequest("No file set present in this volume");
        return kNotAllowed;
    }
    IsoFileSet* iso = nullptr;
    IsoFileSet* joliet = nullptr;
    UdfFileSet* udf = nullptr;
    // From here on a null pointer means that the volume lacks that file set. Types 0, 1, 2 and 10
    // skip a missing one, while the types from 100 to 301 handled below need theirs and refuse.
    GetFileSets(&iso, &joliet, &udf, FS_ALL);
    switch (type) {
    case 0: {
        char16_t name[33];
        RecordText(data, 4, name, 33);
        if (RefuseLoneSurrogate(name, 33, "the volume identifier"))
            return kBadIdentifier;
        // The member still holds the old name, since SyncVolumeIds runs only after success, so
        // this copy is what a failure restores.
        char16_t previous[33];
        WideCopy(previous, volumeId, 33);
        if (iso != nullptr)
            result = iso->Descriptor().SetVolumeId(name);
        // Each step runs only while the earlier ones succeeded, so the first failure is the one
        // returned.
        if (result == kSuccess && joliet != nullptr)
            result = joliet->Descriptor().SetVolumeId(name);
        if (result == kSuccess && udf != nullptr)
            result = udf->SetVolumeId(name);
        if (result != kSuccess) {
            // Every file set goes back to the identification it had.
            if (iso != nullptr)
                (void)iso->Descriptor().SetVolumeId(previous);
            if (joliet != nullptr)
                (void)joliet->Descriptor().SetVolumeId(previous);
            // An empty earlier name is not given back to the UDF file set, unlike the other two.
            if (udf != nullptr && previous[0] != 0)
                (void)udf->SetVolumeId(previous);
            return result;
        }
        // The members are taken from the file sets and not from the argument, so they match what
        // was stored.
        SyncVolumeIds();
        return kSuccess;
    }
    case 1: {
        char16_t name[129];
        RecordText(data, 12, name, 129);
        if (RefuseLoneSurrogate(name, 129, "the volume set identifier"))
            return kBadIdentifier;
        // In this record the set size is at byte 4, the sequence number at byte 8 and the text at
        // byte 12.
        const uint32_t size = RecordWord(data, 4);
        const uint32_t sequence = RecordWord(data, 8);
        char16_t previous[129];
        WideCopy(previous, volumeSetId, 129);
        const uint32_t previousSize = volumeSetSize;
        const uint32_t previousSequence = volumeSequence;
        if (iso != nullptr)
            result = iso->SetVolumeSet(name, size, sequence, false);
        if (result == kSuccess && joliet != nullptr)
            result = joliet->SetVolumeSet(name, size, sequence, false);
        if (result == kSuccess && udf != nullptr)
            result = udf->SetVolumeSet(name, size, sequence, true);
        // Restores text, size and sequence together in every file set present. The results are
        // ignored, so the caller sees the first error and not one from the restoring.
        if (result != kSuccess) {
            if (iso != nullptr)
                (void)iso->SetVolumeSet(previous, previousSize, previousSequence, false);
            if (joliet != nullptr)
                (void)joliet->SetVolumeSet(previous, previousSize, previousSequence, false);
            if (udf != nullptr)
                (void)udf->SetVolumeSet(previous, previousSize, previousSequence, true);
            return result;
        }
        SyncVolumeIds();
        return kSuccess;
    }
    case 2: {
        const mxVolumeTimes* times = static_cast<const mxVolumeTimes*>(data);
        // The volume keeps the creation time itself as well as passing the times to the file sets.
        // Nothing here can fail, so there is nothing to restore.
        SetCreationTime(times);
        if (iso != nullptr)
            iso->SetTimes(times);
        if (joliet != nullptr)
            joliet->SetTimes(times);
        if (udf != nullptr)
            udf->Volume()->SetTimes(times);
        return kSuccess;
    }
    case 10: {
        const mxFileTimes* times = static_cast<const mxFileTimes*>(data);
        if (iso != nullptr)
            iso->SetFileTimeMode(times);
        if (joliet != nullptr)
            joliet->SetFileTimeMode(times);
        if (udf != nullptr)
            udf->Volume()->SetFileTimeMode(times);
        return kSuccess;
    }
    case 100:
        if (iso == nullptr) {
            ReportBadRequest("ISO 9660 file set not present");
            return kNotAllowed;
        }
        iso->ApplyIso9660Rules(*static_cast<const mxIso9660Rules*>(data));
        return kSuccess;
    case 101:
        if (iso == nullptr) {
            ReportBadRequest("ISO 9660 file set not present");
            return kNotAllowed;
        }
        // The texts are checked before the descriptor is touched, so this refusal leaves the
        // identifiers as they were.
        if (RefuseLoneSurrogates(static_cast<const mxIso9660OptW*>(data)))
            return kBadIdentifier;
        return iso->Descriptor().SetIdentifiers(static_cast<const mxIso9660OptW*>(data));
    case 200:
        if (joliet == nullptr) {
            ReportBadRequest("Joliet file set not present");
            return kNotAllowed;
        }
        joliet->ApplyJolietRules(*static_cast<const mxJolietRules*>(data));
        return kSuccess;
    case 201:
        if (joliet == nullptr) {
            ReportBadRequest("Joliet file set not present");
            return kNotAllowed;
        }
        if (RefuseLoneSurrogates(static_cast<const mxIso9660OptW*>(data)))
            return kBadIdentifier;
        return joliet->Descriptor().SetIdentifiers(static_cast<const mxIso9660OptW*>(data));
    case 300: {
        if (udf == nullptr) {
            ReportBadRequest("UDF file set not present");
            return kNotAllowed;
        }
        // The first word is the record's length and decides further down how much of the record
        // may be read.
        const uint32_t length = RecordWord(data, 0);
        const uint32_t flags = RecordWord(data, 4);
        udf->uniqueNameMode = UniqueModeOf(flags);
        uint32_t nameFlags = (flags & 0x40u) != 0 ? 0x01u : 0u;
        // 0x100 is left out only when flag 0x08 is set and the case flag 0x02 is clear: flags 0x08
        // give no 0x100, while 0x00 and 0x0A both give it.
        if (!((flags & 0x08u) != 0 && (flags & 0x02u) == 0))
            nameFlags |= 0x100u;
        udf->nameFlags = nameFlags;
        udf->caseSensitive = (flags & 0x02u) != 0;
        udf->bdmv = (flags & 0x100u) != 0;
        // Only records of 12 or 24 bytes carry a revision. For another length the name settings
        // above have already taken effect and the revision stays as it is.
        if (length != 12 && length != 24)
            return kSuccess;
        uint16_t revision;
        // Turns the decimal number into the hexadecimal form UDF uses, so 201 becomes 0x0201. A
        // number not listed means revision 1.02.
        switch (RecordWord(data, 8)) {
        case 150: revision = 0x0150; break;
        case 200: revision = 0x0200; break;
        case 201: revision = 0x0201; break;
        case 250: revision = 0x0250; break;
        case 260: revision = 0x0260; break;
        default: revision = 0x0102; break;
        }
        // The three option words at bytes 12 to 23 exist only in the 24-byte record. For the short
        // one they are passed as 0 and not read.
        const bool full = length == 24;
        return udf->Volume()->SetRevisionAndOptions(ctx, revision, full ? RecordWord(data, 12) : 0,
                                                    full ? RecordWord(data, 16) : 0, full ? RecordWord(data, 20) : 0);
    }
    case 301:
        if (udf == nullptr) {
            ReportBadRequest("UDF file set not present");
            return kNotAllowed;
        }
        if (RefuseLoneSurrogates(static_cast<const mxUdfOptW*>(data)))
            return kBadIdentifier;
        return udf->SetIdentifiers(static_cast<const mxUdfOptW*>(data));
    default:
        // An unknown attribute type changes nothing and still counts as success.
        return kSuccess;
    }
}

// ---- find and volume information ---------------------------------------------------------------

ResultCode MxVolume::FindFirst(void* ctx, DirListing* listing, const char16_t* patternPath, uint32_t detail) {
    if (fsMask == 0)
        return kNotAllowed;
    // A listing may be used again without FindClose, since whatever it held is dropped here.
    listing->Reset();
    char16_t path[kVolumePathChars];
    if (patternPath == nullptr)
        patternPath = u"";
    // The length is checked before PathNormalise, which gets a buffer of kVolumePathChars units.
    if (WideLength(patternPath) >= kVolumePathChars)
        return kPathTooLong;
    ResultCode result = PathNormalise(patternPath, path);
    if (result != kSuccess)
        return result;
    char16_t* last = nullptr;
    result = PathSplitLast(path, &last);
    if (result != kSuccess)
        return result;
    // A lone star means every entry and is kept as an empty pattern.
    if (last[0] == u'*' && last[1] == 0) {
        listing->pattern[0] = 0;
    } else {
        if (WideLength(last) > 255)
            return kBadIdentifier;
        WideCopy(listing->pattern, last, kDirListingPatternChars);
    }
    // The split works within path, so when the last part starts at its beginning there is no
    // directory part and the root is searched.
    const char16_t* directoryPath = last == path ? u"" : path;
    VolDirEntry* directory = nullptr;
    result = VolFsFindPath(ctx, directoryPath, fsMask, &directory);
    if (result != kSuccess)
        return result;
    // The path may name a file, which has no entries to list.
    if (!directory->IsDirectory())
        return kNoVolumeObject;
    listing->detail = detail;
    return listing->Start(this, directory, directoryPath);
}

ResultCode MxVolume::FindNext(void* /*ctx*/, DirListing* listing, char* sourcePath) {
    const ResultCode result = listing->Next(this, sourcePath);
    // Any result but success, the end of the listing included, clears the record and the source
    // path, so a caller that overlooks the result does not see the previous entry again.
    if (result != kSuccess) {
        memset(&listing->record, 0, sizeof listing->record);
        if (sourcePath != nullptr)
            sourcePath[0] = 0;
    }
    return result;
}

ResultCode MxVolume::FindClose(void* /*ctx*/, DirListing* listing) {
    listing->Reset();
    return kSuccess;
}

ResultCode MxVolume::GetVolumeInfo(void* /*ctx*/, void* info) {
    if (fsMask == 0)
        return kNotAllowed;
    uint8_t* record = static_cast<uint8_t*>(info);
    // The first four bytes of the record are left to the caller. The offsets follow from the field
    // sizes: 12 + 129 * 2 = 270 for the volume identifier, and 270 + 33 * 2 = 336 for the file
    // system mask.
    PutRecordWord(record, 4, volumeSetSize);
    PutRecordWord(record, 8, volumeSequence);
    PutRecordText(record, 12, volumeSetId, 129);
    PutRecordText(record, 270, volumeId, 33);
    PutRecordWord(record, 336, fsMask);
    return kSuccess;
}

// ---- the direct layer -------------------------------------------------------------------------

MxDirectVolume::MxDirectVolume() : directAccess(*this) {
    drInfo.Clear();
}

MxDirectVolume::~MxDirectVolume() {
    // The medium may still be open for writing when the volume goes first.
    if (directAccess.Active())
        (void)directAccess.End(nullptr);
    directAccess.Reset();
    // What a derived volume left of a disc's recorded files: the placeholders
    // and the zone of the open track are ours.
    for (FsVolumeZoneData*& placeholder : placeholders) {
        // The loop variable is a reference to the array element, so the stored pointer itself is
        // cleared after the delete.
        delete placeholder;
        placeholder = nullptr;
    }
    for (FsVolumeZoneData*& trailer : trailers) {
        delete trailer;
        trailer = nullptr;
    }
    delete areaPlaceholder;
    areaPlaceholder = nullptr;
    if (incZone != nullptr) {
        // The zone must leave the volume before it is deleted, or the base class, whose destructor
        // runs later, would still have a pointer to it.
        DetachZone(incZone);
        delete incZone;
        incZone = nullptr;
    }
    drInfo.Clear();
}

ResultCode MxDirectVolume::IsLocked() {
    // Both modes are tested before the general lock. Direct access also sets lockFlag, so asking
    // the base class first would hide the more exact message.
    if (directAccessActive) {
        ReportBadRequest("Volume is in direct access mode");
        return kBusy;
    }
    if (directRecordingActive) {
        ReportBadRequest("Volume is in direct recording mode");
        return kBusy;
    }
    return MxVolume::IsLocked();
}

ResultCode MxDirectVolume::BeginDirectAccessBody(void* ctx, DirectAccessInfo* info) {
    // A volume already in direct access may begin again; the lock test is skipped then, because it
    // would refuse on account of the mode itself.
    if (!directAccessActive) {
        const ResultCode result = IsLocked();
        if (result != kSuccess)
            return result;
    }
    const ResultCode result = directAccess.Begin(ctx);
    if (result != kSuccess)
        return result;
    // The mode and the lock are set only after Begin has succeeded, so a failed first begin leaves
    // the volume unlocked.
    directAccessActive = true;
    lockFlag = 1;
    if (info != nullptr)
        directAccess.FillInfo(info);
    return kSuccess;
}

ResultCode MxDirectVolume::DirectAccessReadBody(void* ctx, uint32_t start, void* buffer, uint32_t count) {
    // Refused without a message, as in the write and flush bodies: these calls are valid only
    // between a begin and its end.
    if (!directAccessActive)
        return kNotAllowed;
    return directAccess.Read(ctx, start, buffer, count);
}

ResultCode MxDirectVolume::DirectAccessWriteBody(void* ctx, uint32_t start, const void* data, uint32_t count) {
    if (!directAccessActive)
        return kNotAllowed;
    return directAccess.Write(ctx, start, data, count);
}

ResultCode MxDirectVolume::DirectAccessFlushBody(void* ctx) {
    if (!directAccessActive)
        return kNotAllowed;
    return directAccess.Flush(ctx, true);
}

ResultCode MxDirectVolume::EndDirectAccessBody(void* ctx) {
    // Ending when nothing was begun is not an error.
    if (!directAccessActive)
        return kSuccess;
    const ResultCode result = directAccess.End(ctx);
    // The last end has closed the medium whatever it answered: a volume left
    // locked here could never be unlocked, its handle being gone.
    if (!directAccess.Active()) {
        directAccessActive = false;
        // The lock stays when direct recording is still active, since both modes share the one
        // flag.
        lockFlag = directRecordingActive ? 1 : 0;
    }
    return result;
}

ResultCode MxDirectVolume::VdrGetInfo(void*, uint32_t, const void*, void* info) {
    // The record is cleared even though the call is refused, so the caller does not read old
    // contents. info must not be null.
    static_cast<DrInfo*>(info)->Clear();
    return kNotAllowed;
}
