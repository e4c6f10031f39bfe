// The directory-tree requests of MxVolume: lookups over the three file
// systems (always UDF, then Joliet, then ISO 9660), adding files, directories
// and host trees, deleting, renaming and querying.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "base/owned.h"
#include "base/report.h"
#include "fs/iso/iso_volume.h"
#include "fs/udf/udf_volume.h"
#include "platform/charlib.h"
#include "platform/msglib.h"
#include "volume/data_container.h"
#include "volume/host_walk.h"
#include "volume/host_walk_ahead.h"
#include "volume/mx_volume.h"
#include "volume/vol_dir_entry.h"

// The identifiers and places of an object before a move, to put it back.
struct VolMoveIds {
    // RenameFile fills an identifier only for a file system that the move concerns, and UndoMove
    // reads only those whose bit is in `moved`, so the others may stay unset.
    UdfObjectId udf;
    IsoObjectId joliet;
    IsoObjectId iso;
};

namespace {

constexpr uint32_t kFirstDirectoryWalkLimit = 1u << 20;   // ancestors walked before giving up

// Counts UTF-16 units, not characters: a surrogate pair counts as two. The limits compared with it
// are buffer sizes in units, so a length equal to the limit is already too long, as the closing
// zero needs a unit.
size_t WideLength(const char16_t* text) {
    size_t length = 0;
    while (text[length] != 0)
        ++length;
    return length;
}

// The third unit is read only after the second was found to be a full stop, so the test stays
// inside the text. A name such as "..." or ".a" is not a dot name.
bool IsDotName(const char16_t* name) {
    return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

void WideCopy(char16_t* out, const char16_t* text, size_t units) {
    size_t i = 0;
    for (; text[i] != 0 && i + 1 < units; ++i)
        out[i] = text[i];
    out[i] = 0;
}

// The high half is widened before the shift, as a 32-bit value shifted by 32 has no defined
// result. With sizeHigh 1 and sizeLow 5 the size is 4,294,967,301.
uint64_t FindDataSize(const HostFindData& data) {
    return (uint64_t{data.sizeHigh} << 32) | data.sizeLow;
}

void InfoFromFindData(const HostFindData& data, mxObjectInfo* info) {
    memset(info, 0, sizeof *info);
    info->StructLength = sizeof *info;
    info->Attributes = data.attributes & kSourceAttributeMask;
    info->CreationTime = data.creationTime;
    info->LastAccessTime = data.accessTime;
    info->LastWriteTime = data.writeTime;
    info->StartSector = 0xFFFFFFFFu;
    info->Size = FindDataSize(data);
}

// The name a file set builds its identifier from.
const char16_t* NameForIso(const IsoFileSet* fileSet, const VolFsObjectName* names) {
    // No test for an empty alternate name is needed, as VolFsInitObjectName and
    // VolFsGetNameFromFindData both fill it with a copy of the name when there is no short one.
    return (fileSet->rules.nameFlags & ISO_NAME_ALTERNATE) != 0 ? names->alternate : names->name;
}

const char16_t* NameForUdf(const UdfFileSet* fileSet, const VolFsObjectName* names) {
    return (fileSet->nameFlags & 0x1u) != 0 ? names->alternate : names->name;
}

// A host directory walk's state, one per level, kept off the stack so that a
// deep host tree cannot exhaust it.
struct WalkFrame : public MemObject {
    // Each level of VolFsAddDirContents has its own frame because `childPath` and `data` of the
    // outer level are still in use as source path and attributes while the inner level runs.
    VolFsObjectName names;
    HostFindData data;
    char childPath[kHostPathSize];
};

// Per level of a host walk: the message for a failure of the enumeration.
void ReportWalkFailure(const char* path, uint32_t error) {
    uint32_t id = MSG_WALK_ERROR;
    if (error == 12)
        id = MSG_WALK_NO_MEMORY;
    else if (error == 2 || error == 20)
        id = MSG_WALK_NOT_FOUND;
    else if (error == 13 || error == 1)
        id = MSG_WALK_ACCESS_DENIED;
    ReportFileMessage(id, path, error);
}

const char* FsName(FsMask fs) {
    return fs == FS_UDF ? "UDF" : fs == FS_JOLIET ? "Joliet" : "ISO 9660";
}

// The longest text is a path of kVolumePathChars - 1 units, a separator, a name of
// kObjectNameChars - 1 units and the closing zero, which fits with one unit to spare.
constexpr size_t kObjectPathChars = kVolumePathChars + kObjectNameChars + 1;

// The path that an object of the name has, or would have, in the directory.
void ObjectPath(const VolDirEntry* directory, const char16_t* name, char16_t* out) {
    directory->GetPath(out);
    // The root's path is a separator already, so it is dropped before one is added: "\" and "A"
    // give "\A", and "\DIR" and "A" give "\DIR\A". A null name leaves the directory with a
    // separator at its end.
    size_t length = WideLength(out);
    if (length == 1 && out[0] == u'\\')
        length = 0;
    if (length + 1 < kObjectPathChars)
        out[length++] = u'\\';
    for (size_t i = 0; name != nullptr && name[i] != 0 && length + 1 < kObjectPathChars; ++i)
        out[length++] = name[i];
    out[length] = 0;
}

// A surrogate outside a pair has no form in UTF-8 and no place in an identifier.
bool HasLoneSurrogate(const char16_t* name) {
    // A high surrogate followed by a low one is stepped over as a pair; either alone ends the
    // search. D83D DE00 passes, D83D 0041 and a leading DE00 do not. Reading name[i + 1] stays
    // within the text, since name[i] is not the closing zero.
    for (size_t i = 0; name[i] != 0; ++i) {
        if (IsUtf16HighSurrogate(name[i]) != 0 && IsUtf16LowSurrogate(name[i + 1]) != 0)
            ++i;
        else if (IsUtf16HighSurrogate(name[i]) != 0 || IsUtf16LowSurrogate(name[i]) != 0)
            return true;
    }
    return false;
}

constexpr const char* kPathTooLongRule = "is longer than 1023 characters, the limit of a path in a volume";

// A normalised path of a request that leads nowhere usable, named with why.
void ReportPathRefused(const char16_t* normalised, const char* why) {
    // The normalised form has no separator at its start, the empty text being the root, so one is
    // put before it for display: DIR\A is shown as \DIR\A. The buffer has one unit more for it.
    char16_t shown[kVolumePathChars + 1];
    shown[0] = u'\\';
    WideCopy(shown + 1, normalised, kVolumePathChars);
    ReportRefusedW(shown, why);
}

// What a failed lookup of a path that must name a directory says.
void ReportDirectoryLookup(const char16_t* normalised, ResultCode result) {
    if (result == kNotFound)
        ReportPathRefused(normalised, "names no directory of the volume");
    else if (result == kNoVolumeObject)
        ReportPathRefused(normalised, "names a file where a directory is wanted");
}

void ReportSkipped(const char* directory, const char* name, const char* why) {
    char text[1024];
    snprintf(text, sizeof text, "Source object skipped (%s)", why);
    ReportText(LEVEL_WARNING, text);
    ReportFileNames(directory, name);
}

}  // namespace

// ---- lookups ----------------------------------------------------------------------------

ResultCode MxVolume::VolFsFindPath(void* /*ctx*/, const char16_t* path, FsMask mask, VolDirEntry** found) {
    *found = nullptr;
    // The same path can lead to different objects in different trees, so the order decides: UDF,
    // then Joliet, then ISO 9660. Only kNotFound passes the search on to the next tree; another
    // failure ends it, so that a broken lookup is not taken for an absent object.
    const FsMask wanted = mask & fsMask;
    // The empty path is the root and is answered here without a lookup, whatever the mask says.
    if (root != nullptr && path[0] == 0) {
        *found = root;
        return kSuccess;
    }
    if ((wanted & FS_UDF) != 0 && udfFileSet != nullptr) {
        UdfDirEntry* entry = nullptr;
        const ResultCode result = udfFileSet->FindPath(path, &entry);
        if (result == kSuccess) {
            *found = entry->volDirEntry;
            return *found != nullptr ? 0 : 508;
        }
        if (result != kNotFound)
            return result;
    }
    for (IsoFileSet* fileSet : {(wanted & FS_JOLIET) != 0 ? jolietFileSet : nullptr,
                                (wanted & FS_ISO9660) != 0 ? isoFileSet : nullptr}) {
        if (fileSet == nullptr)
            continue;
        IsoDirEntry* entry = nullptr;
        const ResultCode result = fileSet->FindPath(path, &entry);
        if (result == kSuccess) {
            *found = entry->VolEntry();
            return *found != nullptr ? 0 : 508;
        }
        if (result != kNotFound)
            return result;
    }
    return kNotFound;
}

ResultCode MxVolume::VolFsFindDirectory(void* ctx, const char16_t* path, VolDirEntry** found) {
    *found = nullptr;
    char16_t copy[kVolumePathChars];
    if (path == nullptr) {
        copy[0] = 0;
    } else {
        // Tested before PathNormalise, which is given no size and writes into a buffer of
        // kVolumePathChars units.
        if (WideLength(path) >= kVolumePathChars)
            return kPathTooLong;
        const ResultCode result = PathNormalise(path, copy);
        if (result != kSuccess)
            return result;
    }
    VolDirEntry* record = nullptr;
    const ResultCode result = VolFsFindPath(ctx, copy, fsMask, &record);
    if (result != kSuccess)
        return result;
    if (!record->IsDirectory())
        return kNotFound;
    *found = record;
    return kSuccess;
}

// Looks up one name in one directory, by its text; VolFsResolveIds does the same by finished
// identifiers and watches for clashes. The search order and the handling of failures are those of
// VolFsFindPath, and a tree in which the directory is missing is passed over.
ResultCode MxVolume::VolFsResolveName(void* /*ctx*/, const char16_t* name, FsMask mask, VolDirEntry* directory,
                                      VolDirEntry** found) {
    *found = nullptr;
    if (directory == nullptr || !directory->IsDirectory()) {
        ReportInternalError("Expected a directory object in MxVolume::VolFsResolveName()");
        return kInternalError;
    }
    const FsMask wanted = mask & fsMask;
    if ((wanted & FS_UDF) != 0 && directory->UdfDir() != nullptr) {
        UdfDirEntry* entry = nullptr;
        const ResultCode result = directory->UdfDir()->FindEntryByName(name, &entry);
        if (result == kSuccess) {
            *found = entry->volDirEntry;
            return *found != nullptr ? 0 : 508;
        }
        if (result != kNotFound)
            return result;
    }
    for (IsoDirectory* dir : {(wanted & FS_JOLIET) != 0 ? directory->JolietDir() : nullptr,
                              (wanted & FS_ISO9660) != 0 ? directory->IsoDir() : nullptr}) {
        if (dir == nullptr)
            continue;
        IsoDirEntry* entry = nullptr;
        const ResultCode result = dir->FindEntryByName(name, &entry);
        if (result == kSuccess) {
            *found = entry->VolEntry();
            return *found != nullptr ? 0 : 508;
        }
        if (result != kNotFound)
            return result;
    }
    return kNotFound;
}

// Success means that the object itself exists. kNotFound with `clash` set means that no such
// object was found, but one of the later identifiers belongs to another object, so the caller has
// to make unique identifiers or refuse.
ResultCode MxVolume::VolFsResolveIds(void* /*ctx*/, const VolFsObjectName* names, FsMask mask, VolDirEntry* directory,
                                     VolDirEntry** found, bool* clash) {
    *found = nullptr;
    if (clash != nullptr)
        *clash = false;
    if (directory == nullptr || !directory->IsDirectory()) {
        ReportInternalError("Expected a directory object in MxVolume::VolFsResolveIds()");
        return kInternalError;
    }
    const FsMask wanted = mask & fsMask;
    if ((wanted & FS_UDF) != 0 && directory->UdfDir() != nullptr) {
        UdfDirEntry* entry = nullptr;
        const ResultCode result = directory->UdfDir()->FindEntry(&names->udf, &entry);
        if (result == kSuccess) {
            *found = entry->volDirEntry;
            return *found != nullptr ? 0 : 508;
        }
        if (result != kNotFound)
            return result;
    }
    // An object found by its Joliet or ISO 9660 identifier that has an entry in
    // an earlier file system of the mask is another object there: a clash.
    if ((wanted & FS_JOLIET) != 0 && directory->JolietDir() != nullptr) {
        IsoDirEntry* entry = nullptr;
        const ResultCode result = directory->JolietDir()->FindEntry(names->joliet, &entry);
        if (result == kSuccess) {
            VolDirEntry* record = entry->VolEntry();
            if (record == nullptr)
                return kNoVolumeObject;
            if (record->udf != nullptr && (wanted & FS_UDF) != 0) {
                if (clash != nullptr)
                    *clash = true;
            } else {
                *found = record;
                return kSuccess;
            }
        } else if (result != kNotFound) {
            return result;
        }
    }
    // A clash in Joliet does not end the search. An object that stands in ISO 9660 alone can still
    // be found here, so callers have to test for success before they look at `clash`.
    if ((wanted & FS_ISO9660) != 0 && directory->IsoDir() != nullptr) {
        IsoDirEntry* entry = nullptr;
        const ResultCode result = directory->IsoDir()->FindEntry(names->iso, &entry);
        if (result == kSuccess) {
            VolDirEntry* record = entry->VolEntry();
            if (record == nullptr)
                return kNoVolumeObject;
            // With UDF and ISO 9660 wanted, two long names that differ in UDF may shorten to the
            // same ISO 9660 identifier. The second name is not found in UDF, its ISO 9660
            // identifier leads to the first object, which has a UDF entry, and that is a clash.
            // With ISO 9660 alone wanted, the same hit is the object itself.
            if ((record->udf != nullptr && (wanted & FS_UDF) != 0) ||
                (record->joliet != nullptr && (wanted & FS_JOLIET) != 0)) {
                if (clash != nullptr)
                    *clash = true;
            } else {
                *found = record;
                return kSuccess;
            }
        } else if (result != kNotFound) {
            return result;
        }
    }
    return kNotFound;
}

// ---- names -------------------------------------------------------------------------------

ResultCode MxVolume::VolFsInitObjectName(void* /*ctx*/, const char16_t* name, VolFsObjectName* names) {
    names->name[0] = 0;
    names->alternate[0] = 0;
    names->ClearIds();
    if (name == nullptr)
        name = u"";
    if (WideLength(name) >= kObjectNameChars) {
        ReportRefusedW(name, "is longer than 255 characters, the limit of a name in a volume");
        ReportMessageW(MSG_BAD_IDENTIFIER, name, 0);
        return kBadFileName;
    }
    if (HasLoneSurrogate(name)) {
        ReportRefusedW(name, "holds a surrogate outside a pair, which no name of a volume may hold");
        return kBadIdentifier;
    }
    // "." and ".." would name the directory itself or its parent in every tree.
    if (IsDotName(name)) {
        ReportBadRequest("The names \".\" and \"..\" cannot be given to an object");
        return kBadParameter;
    }
    WideCopy(names->name, name, kObjectNameChars);
    WideCopy(names->alternate, name, kObjectNameChars);
    return kSuccess;
}

ResultCode MxVolume::VolFsGetNameFromFindData(void* /*ctx*/, const HostFindData* data, VolFsObjectName* names) {
    names->name[0] = 0;
    names->alternate[0] = 0;
    names->ClearIds();
    if (data->name[0] == 0) {
        ReportInternalError("Got object without name in MxVolume::VolFsGetNameFromFindData()");
        return kNotAllowed;
    }
    // The host data tell per object whether its names are UTF-8 or in the ANSI code page. Either
    // conversion also fails when the text does not fit kObjectNameChars units.
    const auto convert = [&](const char* text, char16_t* out) -> bool {
        if (data->codePage == HOST_NAMES_UTF8)
            return ConvertUtf8ToUtf16(text, -1, out, kObjectNameChars) != 0;
        return mx_mbtwc(text, out, kObjectNameChars) == kSuccess;
    };
    if (!convert(data->name, names->name) || names->name[0] == 0) {
        ReportBadTextA("a host file name", data->name,
                       data->codePage == HOST_NAMES_UTF8 ? "is no UTF-8 text or does not fit 255 characters"
                                                         : "cannot be converted from the ANSI code page or does not "
                                                           "fit 255 characters");
        ReportFileMessage(MSG_BAD_IDENTIFIER, data->name, 0);
        names->name[0] = 0;
        return kBadFileName;
    }
    if (IsDotName(names->name)) {
        ReportBadRequest("The names \".\" and \"..\" cannot be given to an object");
        return kBadParameter;
    }
    // A short name that is missing or cannot be converted is no failure; the long name stands in
    // for it.
    if (data->shortName[0] == 0 || !convert(data->shortName, names->alternate) || names->alternate[0] == 0)
        WideCopy(names->alternate, names->name, kObjectNameChars);
    return kSuccess;
}

ResultCode MxVolume::VolFsGetNewVolDirEntry(VolDirEntry** record) {
    *record = new VolDirEntry();
    if (*record == nullptr)
        return QN_OUT_OF_MEMORY();
    return kSuccess;
}

// With a null `record` the plain identifiers are made, for a lookup that may well find them in
// use. With a record they are made unique in the directory, and a file system in which the record
// already stands gives its present identifier instead. The first identifier made here is passed as
// the primary one, which is held to the strict rules; one read from the record does not count as
// made.
ResultCode MxVolume::VolFsMakeEntryIds(void* /*ctx*/, VolFsObjectName* names, VolDirEntry* directory,
                                       VolDirEntry* record, FsMask mask, bool isDirectory) {
    const FsMask wanted = mask & fsMask;
    const bool check = record != nullptr;
    bool primaryMade = false;
    UdfDirectory* udfDir = directory->UdfDir();
    if ((wanted & FS_UDF) != 0 && udfDir != nullptr) {
        ResultCode result;
        if (record != nullptr && record->udf != nullptr) {
            result = record->udf->GetObjectId(&names->udf);
        } else {
            result = udfDir->MakeEntryId(isDirectory ? UDF_KIND_DIRECTORY : UDF_KIND_FILE,
                                         NameForUdf(udfDir->fileSet, names), &names->udf, check, !primaryMade);
            primaryMade = true;
        }
        if (result != kSuccess)
            return result;
    }
    struct IsoStep {
        FsMask bit;
        IsoDirectory* dir;
        IsoDirEntry* own;
        IsoObjectId* id;
    };
    const IsoStep steps[] = {
        {FS_JOLIET, directory->JolietDir(), record != nullptr ? record->joliet : nullptr, &names->joliet},
        {FS_ISO9660, directory->IsoDir(), record != nullptr ? record->iso : nullptr, &names->iso},
    };
    for (const IsoStep& step : steps) {
        if ((wanted & step.bit) == 0 || step.dir == nullptr)
            continue;
        ResultCode result;
        if (step.own != nullptr) {
            result = step.own->GetObjectId(step.id);
        } else {
            result = step.dir->MakeUniqueEntryId(isDirectory ? ISO_ENTRY_DIRECTORY : ISO_ENTRY_FILE,
                                                 NameForIso(step.dir->FileSet(), names), step.id, check,
                                                 !primaryMade);
            primaryMade = true;
        }
        if (result != kSuccess)
            return result;
    }
    return kSuccess;
}

// A replacement stands beside the object it replaces until it is complete, so
// its identifiers may equal that object's; any other object that holds one of
// them makes it unique there (the first file system of the object excepted,
// where that is a clash).
ResultCode MxVolume::CheckIdsForReplace(VolFsObjectName* names, VolDirEntry* directory, VolDirEntry* existing,
                                        FsMask mask, bool isDirectory) {
    const FsMask wanted = mask & fsMask;
    bool primary = true;
    UdfDirectory* udfDir = directory->UdfDir();
    if ((wanted & FS_UDF) != 0 && udfDir != nullptr) {
        UdfDirEntry* entry = nullptr;
        const ResultCode result = udfDir->FindEntry(&names->udf, &entry);
        // Finding `existing` itself is expected, since it keeps its place until the replacement is
        // complete. Another holder in UDF refuses the replacement; no other identifier is tried.
        if (result == kSuccess && entry->volDirEntry != existing)
            return kNameTaken;
        if (result != kSuccess && result != kNotFound)
            return result;
        primary = false;
    }
    struct IsoStep {
        FsMask bit;
        IsoDirectory* dir;
        IsoObjectId* id;
    };
    const IsoStep steps[] = {{FS_JOLIET, directory->JolietDir(), &names->joliet},
                             {FS_ISO9660, directory->IsoDir(), &names->iso}};
    for (const IsoStep& step : steps) {
        if ((wanted & step.bit) == 0 || step.dir == nullptr)
            continue;
        IsoDirEntry* entry = nullptr;
        ResultCode result = step.dir->FindEntry(*step.id, &entry);
        if (result == kSuccess && entry->VolEntry() != existing) {
            // On a volume with UDF and ISO 9660, a foreign holder of the ISO 9660 identifier leads
            // to a new unique one, because the UDF step has set `primary` to false. On a volume
            // with ISO 9660 alone the same case is kNameTaken.
            if (primary)
                return kNameTaken;
            result = step.dir->MakeUniqueEntryId(isDirectory ? ISO_ENTRY_DIRECTORY : ISO_ENTRY_FILE,
                                                 NameForIso(step.dir->FileSet(), names), step.id, true, false);
            if (result != kSuccess)
                return result;
        } else if (result != kSuccess && result != kNotFound) {
            return result;
        }
        primary = false;
    }
    return kSuccess;
}

// ---- messages -------------------------------------------------------------------------

void MxVolume::ReportNameFailure(ResultCode result, const char* source, const VolFsObjectName* names,
                                 VolDirEntry* directory, bool isDirectory) {
    // The message depends on what the request named: a host path when there is a source, else the
    // object's name. A path that is too long is shown with its directory, since the name alone
    // would not explain it. Results outside this list get no message here; kNameTaken has its own
    // report.
    uint32_t id;
    switch (result) {
    case kNameTaken: ReportNameTaken(names, directory, nullptr, nullptr); return;
    case kBadIdentifier:
        ReportIdentifierRefused(names, directory, isDirectory);
        id = MSG_BAD_IDENTIFIER;
        break;
    case kPathTooLong: id = MSG_FILE_NAME; break;
    case kTooDeep: id = MSG_TOO_DEEP; break;
    default: return;
    }
    if (source != nullptr) {
        ReportFileMessage(id, source, 0);
        return;
    }
    const char16_t* name = names != nullptr ? names->name : u"";
    if (result == kPathTooLong && directory != nullptr) {
        char16_t path[kVolumePathChars];
        directory->GetPath(path);
        ReportFileNamesW(path, name);
        return;
    }
    ReportMessageW(id, name, 0);
}

void MxVolume::ReportNameTaken(const VolFsObjectName* names, VolDirEntry* directory, VolDirEntry* existing,
                               const VolDirEntry* besides) {
    // The holder: the object given, else the first found by one of the identifiers.
    FsMask where = 0;
    // Without a given holder the identifiers are looked up once more to find it. `besides` is the
    // object being replaced or moved, which may hold them rightly and must not be named as the
    // rival. An identifier of rawLength 0 was not made and is left out.
    if (existing == nullptr) {
        const FsMask present = fsMask & directory->GetFsMask();
        UdfDirEntry* udfEntry = nullptr;
        if ((present & FS_UDF) != 0 && directory->UdfDir() != nullptr &&
            directory->UdfDir()->FindEntry(&names->udf, &udfEntry) == kSuccess && udfEntry->volDirEntry != besides) {
            existing = udfEntry->volDirEntry;
            where = FS_UDF;
        }
        const struct {
            FsMask bit;
            IsoDirectory* dir;
            const IsoObjectId* id;
        } steps[] = {{FS_JOLIET, directory->JolietDir(), &names->joliet},
                     {FS_ISO9660, directory->IsoDir(), &names->iso}};
        for (const auto& step : steps) {
            IsoDirEntry* entry = nullptr;
            if (existing == nullptr && (present & step.bit) != 0 && step.dir != nullptr && step.id->rawLength != 0 &&
                step.dir->FindEntry(*step.id, &entry) == kSuccess && entry->VolEntry() != besides) {
                existing = entry->VolEntry();
                where = step.bit;
            }
        }
    }
    char16_t object[kObjectPathChars];
    ObjectPath(directory, names->name, object);
    if (existing == nullptr) {
        ReportRefusedW(object, "clashes with another object of the volume");
        return;
    }
    char16_t other[kObjectPathChars];
    existing->GetPath(other);
    const char16_t* otherName = other;
    for (const char16_t* at = other; *at != 0; ++at) {
        if (*at == u'\\')
            otherName = at + 1;
    }
    // From the strictest test to the loosest: equal names, names equal but for case, and at last
    // names that meet only in an identifier. `where` is set only when the holder was searched for
    // above, so a holder given by the caller gets the general wording.
    if (CompareNamesW(names->name, otherName, true) == 0) {
        ReportClashW(object, other, "the name is taken");
    } else if (CompareNamesW(names->name, otherName, false) == 0) {
        ReportClashW(object, other, "names differ only in case");
    } else {
        char rule[80];
        if (where != 0)
            snprintf(rule, sizeof rule, "both names give the same %s identifier", FsName(where));
        else
            snprintf(rule, sizeof rule, "both names give the same identifier in a file system of the volume");
        ReportClashW(object, other, rule);
    }
}

// A name that one file system's rules cannot turn into an identifier: which
// one refused it, and whether nothing of it is allowed or the rules refuse to
// alter it. The first file system of the object is the strict one.
void MxVolume::ReportIdentifierRefused(const VolFsObjectName* names, VolDirEntry* directory, bool isDirectory) {
    if (names == nullptr || names->name[0] == 0)
        return;   // the builders name an empty name themselves
    char16_t object[kObjectPathChars];
    ObjectPath(directory, names->name, object);
    const FsMask present = fsMask & directory->GetFsMask();
    bool strict = true;
    const auto report = [&](FsMask fs, bool altered) {
        char rule[160];
        if (altered)
            snprintf(rule, sizeof rule, "would be altered in its %s identifier, which the volume's %s rules refuse",
                     FsName(fs), FsName(fs));
        else
            snprintf(rule, sizeof rule, "holds no character that %s identifiers allow", FsName(fs));
        ReportRefusedW(object, rule);
    };
    UdfDirectory* udfDir = directory->UdfDir();
    if ((present & FS_UDF) != 0 && udfDir != nullptr) {
        // Runs the rules again on a scratch identifier to learn why they refused. If the strict
        // run fails and the lenient one succeeds, the name would only have to be altered; if both
        // fail, nothing of it is allowed. `strict` falls after the first file system present, as
        // in VolFsMakeEntryIds.
        UdfObjectId probe;
        const uint32_t kind = isDirectory ? UDF_KIND_DIRECTORY : UDF_KIND_FILE;
        const char16_t* name = NameForUdf(udfDir->fileSet, names);
        bool altered = false;
        if (udfDir->fileSet->MakeIdFromObjectName(kind, name, &probe, strict, 0, 0, &altered) == kBadIdentifier) {
            const bool made = udfDir->fileSet->MakeIdFromObjectName(kind, name, &probe, false, 0, 0, &altered) == kSuccess;
            report(FS_UDF, made);
            return;
        }
        strict = false;
    }
    for (IsoDirectory* dir : {(present & FS_JOLIET) != 0 ? directory->JolietDir() : nullptr,
                              (present & FS_ISO9660) != 0 ? directory->IsoDir() : nullptr}) {
        if (dir == nullptr)
            continue;
        IsoObjectId probe;
        const uint8_t kind = isDirectory ? ISO_ENTRY_DIRECTORY : ISO_ENTRY_FILE;
        const char16_t* name = NameForIso(dir->FileSet(), names);
        if (dir->FileSet()->MakeIdFromObjectName(kind, name, &probe, strict) == kBadIdentifier) {
            report(dir == directory->JolietDir() ? FS_JOLIET : FS_ISO9660,
                   dir->FileSet()->MakeIdFromObjectName(kind, name, &probe, false) == kSuccess);
            return;
        }
        strict = false;
    }
}

// ---- the undo log of a folder being added ------------------------------------------------

struct AddedObject : public MemObject {
    VolDirEntry* record;
    AddedObject* next;
};

// Logs only while AddDirSub has `logAdded` set. New nodes go to the head of the list, which gives
// UndoAdded its newest-first order. On failure the record is not in the log, and the caller
// destroys it.
ResultCode MxVolume::LogAdded(VolDirEntry* record) {
    if (!logAdded)
        return kSuccess;
    AddedObject* added = new AddedObject();
    if (added == nullptr)
        return QN_OUT_OF_MEMORY();
    added->record = record;
    added->next = addedObjects;
    addedObjects = added;
    return kSuccess;
}

// Has to run before a logged record is freed in the middle of an add, or UndoAdded would use a
// dead pointer. That happens when two host names of one tree lead to the same object and the later
// replaces the earlier. A record that stood in the volume before the add is not in the log, and
// the call does nothing.
void MxVolume::ForgetAdded(const VolDirEntry* record) {
    for (AddedObject** at = &addedObjects; *at != nullptr; at = &(*at)->next) {
        if ((*at)->record == record) {
            AddedObject* gone = *at;
            *at = gone->next;
            delete gone;
            return;
        }
    }
}

// Newest first: every object leaves before the directory that holds it.
void MxVolume::UndoAdded(void* ctx) {
    while (AddedObject* added = addedObjects) {
        addedObjects = added->next;
        VolDirEntry::RemoveEntries(ctx, added->record, FS_ALL);
        delete added;
    }
}

void MxVolume::CommitAdded() {
    while (AddedObject* added = addedObjects) {
        addedObjects = added->next;
        delete added;
    }
}

void MxVolume::ReportObjectAdded(const char* source, const char16_t* name, bool isDirectory,
                                 const VolDirEntry* directory) {
    // Loaded once for the process; volumes on other threads may report at the
    // same moment, and the initialisation of a local static is thread-safe.
    struct ObjectWords {
        char16_t text[2][32];
    };
    static const ObjectWords words = [] {
        ObjectWords loaded = {};
        MsgLoadW(MSG_WORD_1, loaded.text[0], 32);
        MsgLoadW(MSG_WORD_2, loaded.text[1], 32);
        return loaded;
    }();
    char16_t object[kHostPathSize];
    object[0] = 0;
    // The host name goes before the volume name when both are there. One that cannot be converted
    // is shown empty, since the report comes after the add and cannot fail it.
    if (source != nullptr) {
        if (HostNameToWide(source, object, kHostPathSize) != kSuccess)
            object[0] = 0;
    } else if (name != nullptr) {
        WideCopy(object, name, kHostPathSize);
    }
    char16_t path[kVolumePathChars];
    directory->GetPath(path);
    MsgPrintW(LEVEL_INFO, MSG_OBJECT_ADDED, 1, object, words.text[isDirectory ? 0 : 1], path);
}

// ---- sources and destinations -----------------------------------------------------------

ResultCode MxVolume::AbsoluteSource(const char* source, char* out, size_t size) {
    // `out` is a valid text even after a failure. AddFileSub, AddDirSub and AppendFile come
    // through here by BeginSourceRequest, so the code after it works with an absolute path that a
    // later change of the current directory does not affect.
    out[0] = 0;
    if (source == nullptr || source[0] == 0 || strlen(source) >= kHostPathSize) {
        ReportBadTextA("the source", source != nullptr ? source : "",
                       source == nullptr || source[0] == 0 ? "is empty: it names no host file"
                                                           : "does not fit 1023 bytes, the limit of a host path");
        ReportFileNames(source != nullptr ? source : "", nullptr);
        return kBadFileName;
    }
    const uint32_t error = HostMakeAbsolute(source, out, size);
    if (error != 0) {
        ReportBadTextA("the source", source, "cannot be made an absolute host path of less than 1024 bytes");
        ReportFileNames(source, nullptr);
        return error == 2 ? 400 : 409;
    }
    return kSuccess;
}

// Fills `data`, from which the callers take name, attributes, size and times. A directory in place
// of a file and the reverse both return kFileNotFound, and only the messages tell them apart.
ResultCode MxVolume::CheckSourcePath(const char* path, bool wantDirectory, HostFindData* data) {
    uint32_t kind = 0;
    const uint32_t error = HostGetPathInfo(path, data, &kind);
    if (error != 0) {
        const ResultCode result = MapDosError(error);
        if (result == kFileNotFound)
            ReportFileMessage(MSG_SOURCE_NOT_FOUND, path, error);
        else if (result == kOutOfMemory)
            ReportFileMessage(MSG_SOURCE_NO_MEMORY, path, error);
        else if (result == kAccessDenied)
            ReportFileMessage(MSG_SOURCE_ACCESS_DENIED, path, error);
        else
            ReportFileMessage(MSG_SOURCE_ERROR, path, error);
        return result;
    }
    // Only regular files and directories: a FIFO or device would block the
    // recording or deliver something else each time it is read.
    if (kind == HOST_OBJECT_OTHER) {
        ReportFileMessage(MSG_SOURCE_ACCESS_DENIED, path, 0);
        return kAccessDenied;
    }
    if (kind == HOST_OBJECT_DIRECTORY && !wantDirectory) {
        ReportFileMessage(MSG_DIR_NOT_FILE, path, 0);
        return kFileNotFound;
    }
    if (kind == HOST_OBJECT_FILE && wantDirectory) {
        ReportFileMessage(MSG_FILE_NOT_DIR, path, 0);
        return kFileNotFound;
    }
    // Marked once on the source named in the request; VolFsAddDirContents hands the bit down to
    // what it finds below.
    if (!IsLocalDiskPath(path))
        data->attributes |= MXOBJ_NOT_LOCAL;
    return kSuccess;
}

// A destination has to stand in all file systems of the volume, so that what is added can get an
// entry in each. A null destination is the root. AddDirSub repeats these steps by itself, since it
// may complete a directory that stands in only some of the trees.
ResultCode MxVolume::ResolveDestination(void* ctx, const char16_t* destination, VolDirEntry** directory) {
    *directory = nullptr;
    char16_t path[kVolumePathChars];
    if (destination == nullptr)
        destination = u"";
    if (WideLength(destination) >= kVolumePathChars) {
        ReportRefusedW(destination, kPathTooLongRule);
        return kPathTooLong;
    }
    ResultCode result = PathNormalise(destination, path);
    if (result != kSuccess)
        return result;
    VolDirEntry* record = nullptr;
    result = VolFsFindPath(ctx, path, fsMask, &record);
    if (result == kSuccess && !record->IsDirectory())
        result = kNoVolumeObject;
    if (result != kSuccess) {
        ReportDirectoryLookup(path, result);
        return result;
    }
    result = record->RequireFs(fsMask, false);
    if (result != kSuccess)
        return result;
    *directory = record;
    return kSuccess;
}

// The container is held by an owner until SetInfo has succeeded, and freed on failure. On success
// it goes to the caller with no record attached; whoever gets it has to attach it or delete it.
ResultCode MxVolume::VolFsMakeNewFileContainer(const char* source, const mxObjectInfo* info,
                                               DataContainer** container, bool compound,
                                               const SourceIdentity* identity) {
    *container = nullptr;
    Owned<DataContainer> made(compound ? New<DataCompContainer>(this) : New<DataContainer>(this));
    if (!made)
        return QN_OUT_OF_MEMORY();
    const ResultCode result = made->SetInfo(source, info, identity);
    if (result == kSuccess)
        *container = made.Release();
    return result;
}

ResultCode MxVolume::VolFsAddHostFile(void* ctx, const char* source, const HostFindData& data,
                                      VolDirEntry* directory, VolFsObjectName* names, bool compound,
                                      uint32_t action, uint32_t flags) {
    mxObjectInfo info;
    InfoFromFindData(data, &info);
    DataContainer* container = nullptr;
    // The file as it is now is the one the volume will hold.
    const SourceIdentity identity = IdentityOf(data);
    const ResultCode result = VolFsMakeNewFileContainer(source, &info, &container, compound, &identity);
    if (result != kSuccess)
        return result;
    // The container passes to VolFsAddFile for good: that method frees it on failure and also when
    // an existing object is kept, so nothing is left to free here.
    return VolFsAddFile(ctx, source, container, data.attributes, directory, fsMask, action, flags, names);
}

// Common start of the requests with a source. The state of the volume is tested before the host
// path, so a locked volume is refused without a look at the source.
ResultCode MxVolume::BeginSourceRequest(const char* source, bool wantDirectory, char* absolute, HostFindData* data) {
    if (fsMask == 0)
        return kNotAllowed;
    ResultCode result = IsLocked();
    if (result == kSuccess)
        result = AbsoluteSource(source, absolute, kHostPathSize);
    if (result == kSuccess)
        result = CheckSourcePath(absolute, wantDirectory, data);
    return result;
}

// ---- adding ------------------------------------------------------------------------------

ResultCode MxVolume::VolFsAddFile(void* ctx, const char* source, DataContainer* container, uint32_t attributes,
                                  VolDirEntry* directory, FsMask mask, uint32_t action, uint32_t flags,
                                  VolFsObjectName* names) {
    // Takes charge of `container` from the start: on each way out a record holds it or it is
    // deleted. The three locals stand before the first goto, because C++ does not let a jump pass
    // an initialised declaration.
    VolDirEntry* existing = nullptr;
    VolDirEntry* record = nullptr;
    bool clash = false;
    names->ClearIds();
    ResultCode result = VolFsMakeEntryIds(ctx, names, directory, nullptr, mask, false);
    if (result != kSuccess) {
        ReportNameFailure(result, source, names, directory, false);
        goto failed;
    }
    // A directory record of either format holds the length in 32 bits, so a volume with one of
    // them refuses the file even when its UDF tree could take it. `mask & fsMask` keeps a file
    // system that the volume does not have out of the test.
    if ((mask & fsMask & (FS_ISO9660 | FS_JOLIET)) != 0 && container->GetDataLength() >= kIsoFileSizeLimit) {
        ReportBadRequest("Source file is too big for ISO 9660 or Joliet volumes");
        result = kBadParameter;
        goto failed;
    }
    result = VolFsResolveIds(ctx, names, mask, directory, &existing, &clash);
    if (result == kSuccess) {
        // Keeping the old object counts as success. The new container has no record yet and would
        // be lost, so it is deleted here.
        if (action == ADD_ACTION_KEEP) {
            if (!container->HasRecords())
                delete container;
            return kSuccess;
        }
        if (action != ADD_ACTION_REPLACE || existing->IsDirectory()) {
            ReportNameTaken(names, directory, existing, nullptr);
            result = kNameTaken;
            goto failed;
        }
        // The old file goes only once its replacement stands complete.
        result = CheckIdsForReplace(names, directory, existing, mask, false);
        if (result == kNameTaken)
            ReportNameTaken(names, directory, nullptr, existing);
        else if (result != kSuccess)
            ReportNameFailure(result, source, names, directory, false);
        if (result != kSuccess)
            goto failed;
    } else if (result != kNotFound) {
        goto failed;
    } else if (clash) {
        // The name is free but one of its identifiers is not. A record that is still empty is
        // passed along, which makes VolFsMakeEntryIds look for unique identifiers in the trees. It
        // holds nothing yet, so a plain delete is enough on failure.
        result = VolFsGetNewVolDirEntry(&record);
        if (result != kSuccess)
            goto failed;
        names->ClearIds();
        result = VolFsMakeEntryIds(ctx, names, directory, record, mask, false);
        if (result != kSuccess) {
            ReportNameFailure(result, source, names, directory, false);
            delete record;
            record = nullptr;
            goto failed;
        }
    }
    if (record == nullptr) {
        result = VolFsGetNewVolDirEntry(&record);
        if (result != kSuccess)
            goto failed;
    }
    // The container is joined while the record has no entries. The attach calls inside
    // CreateEntries then find it and link each new entry to it, so the order of these two calls
    // matters.
    result = record->AttachContainer(container, nullptr);
    if (result == kSuccess)
        result = VolDirEntry::CreateEntries(ctx, this, names, directory, record, mask, false);
    if (result == kSuccess)
        result = LogAdded(record);
    if (result != kSuccess) {
        ReportNameFailure(result, source, names, directory, false);
        // The container goes with the record once the record holds it.
        if (record->container == container)
            container = nullptr;
        VolDirEntry::Destroy(record);
        record = nullptr;
        goto failed;
    }
    record->SetAttributes(attributes);
    // The steps that can fail are behind, so the old object may go. It is taken out of the undo
    // log before it is freed.
    if (existing != nullptr) {
        ForgetAdded(existing);
        VolDirEntry::RemoveEntries(ctx, existing, FS_ALL);
    }
    if ((flags & ADD_FLAG_REPORT) != 0)
        ReportObjectAdded(source, names->name, false, directory);
    return kSuccess;

failed:
    if (container != nullptr && !container->HasRecords())
        delete container;
    return result;
}

// Adds one directory and, with a source, its contents through VolFsAddDirContents, which calls
// back here for each directory below. An existing directory of the name is joined and not refused,
// whatever the action; the action then applies to the objects inside.
ResultCode MxVolume::VolFsCreateDirectory(void* ctx, const char* source, const HostFindData* data,
                                          VolFsObjectName* names, VolDirEntry* directory, uint32_t action,
                                          uint32_t flags, VolDirEntry** created) {
    if (created != nullptr)
        *created = nullptr;
    names->ClearIds();
    ResultCode result = VolFsMakeEntryIds(ctx, names, directory, nullptr, fsMask, true);
    if (result != kSuccess) {
        ReportNameFailure(result, source, names, directory, true);
        return result;
    }
    VolDirEntry* existing = nullptr;
    VolDirEntry* replaced = nullptr;
    bool clash = false;
    bool isNew = false;
    result = VolFsResolveIds(ctx, names, fsMask, directory, &existing, &clash);
    VolDirEntry* record = nullptr;
    if (result == kSuccess) {
        if (existing->IsDirectory()) {
            record = existing;
        } else if (action == ADD_ACTION_KEEP) {
            // An existing file is kept and the host directory is left out with all its contents.
            // `created` stays null, so success does not promise a directory.
            return kSuccess;
        } else if (action != ADD_ACTION_REPLACE) {
            ReportNameTaken(names, directory, existing, nullptr);
            return kNameTaken;
        } else {
            // The file makes room for the directory, but only at the end, once the directory
            // stands. Until then both are in the parent.
            replaced = existing;
            result = CheckIdsForReplace(names, directory, existing, fsMask, true);
            if (result == kNameTaken)
                ReportNameTaken(names, directory, nullptr, existing);
            else if (result != kSuccess)
                ReportNameFailure(result, source, names, directory, true);
            if (result != kSuccess)
                return result;
        }
    } else if (result != kNotFound) {
        return result;
    }
    if (record == nullptr) {
        result = VolFsGetNewVolDirEntry(&record);
        if (result != kSuccess)
            return result;
        isNew = true;
    }
    // The file systems that the directory has and the record lacks.
    const FsMask needed = fsMask & directory->GetFsMask();
    // Holds, for example, for an existing directory that stands in only some trees: with UDF,
    // Joliet and ISO 9660 in the parent and UDF alone in the record, the other two are made.
    if ((needed & ~record->GetFsMask()) != 0) {
        // A new record without a clash uses the identifiers made above. This also matters for a
        // replacement: CheckIdsForReplace has settled identifiers that may equal those of the old
        // file, and making them again would meet the old file as their holder.
        if (!isNew || clash) {
            result = VolFsMakeEntryIds(ctx, names, directory, record, fsMask, true);
            // For an existing directory a taken name can come from a namesake that stands only in
            // another tree. On these volume types such a namesake is merged into `record`;
            // afterwards the record has an entry there, and the second VolFsMakeEntryIds reads its
            // identifier instead of making one.
            if (result == kNameTaken && (volumeType == 17 || volumeType == 18) && !isNew) {
                // A session directory may stand as namesakes in the other trees.
                for (IsoDirectory* dir : {directory->JolietDir(), directory->IsoDir()}) {
                    if (dir == nullptr)
                        continue;
                    IsoDirEntry* entry = nullptr;
                    const IsoObjectId& id = dir == directory->JolietDir() ? names->joliet : names->iso;
                    if (dir->FindEntry(id, &entry) == kSuccess && entry->VolEntry() != nullptr &&
                        entry->VolEntry() != record) {
                        VolDirEntry* other = entry->VolEntry();
                        VolDirEntry* merged = other;
                        if (VolFsMergeEntries(ctx, &merged, record) == kSuccess)
                            record = merged;
                    }
                }
                result = VolFsMakeEntryIds(ctx, names, directory, record, fsMask, true);
            }
        }
        if (result == kSuccess)
            result = VolDirEntry::CreateEntries(ctx, this, names, directory, record, fsMask, true);
    }
    if (result != kSuccess) {
        ReportNameFailure(result, source, names, directory, true);
        if (isNew)
            VolDirEntry::Destroy(record);
        return result;
    }
    // Logged before the contents are added, so that in an undo the contents leave first. A
    // directory that was there before is not logged and survives the undo.
    if (isNew && (result = LogAdded(record)) != kSuccess) {
        VolDirEntry::Destroy(record);
        return result;
    }
    // Applies to a joined directory as well: its bits are overwritten with those of the host
    // directory.
    if (data != nullptr)
        record->SetAttributes(data->attributes);
    if (replaced != nullptr) {
        ForgetAdded(replaced);
        VolDirEntry::RemoveEntries(ctx, replaced, FS_ALL);
    }
    if ((flags & ADD_FLAG_REPORT) != 0)
        ReportObjectAdded(source, names->name, true, directory);
    if (created != nullptr)
        *created = record;
    // From here a failure leaves the directory in the volume with what it has so far; taking it
    // out again is the work of AddDirSub's undo log. Without a source the directory stays as made.
    if (source != nullptr)
        return VolFsAddDirContents(ctx, source, data != nullptr ? data->attributes : 0, record, action, flags);
    return kSuccess;
}

// Adds the objects of one host directory in the order the walk gives them and stops at the first
// failure. Skipped objects do not count as failures. Directories recurse through
// VolFsCreateDirectory, each with a walk and a frame of its own.
ResultCode MxVolume::VolFsAddDirContents(void* ctx, const char* source, uint32_t sourceAttributes,
                                         VolDirEntry* directory, uint32_t action, uint32_t flags) {
    SourceDirWalk walk;
    uint32_t error = walk.Open(walkAhead, source);
    if (error != 0) {
        ReportWalkFailure(source, error);
        return MapDosError(error);
    }
    auto frame = MakeOwned<WalkFrame>();
    if (!frame)
        return QN_OUT_OF_MEMORY();
    ResultCode result = kSuccess;
    for (;;) {
        uint32_t kind = 0;
        error = walk.Next(&frame->data, &kind);
        if (error == DOS_NO_MORE_FILES)
            break;
        if (error != 0) {
            ReportWalkFailure(source, error);
            result = MapDosError(error);
            break;
        }
        // Links are not followed (a loop, or files from outside the tree) and
        // FIFOs, devices and sockets are never read.
        if (kind == HOST_OBJECT_OTHER) {
            ReportSkipped(source, frame->data.name, "neither a regular file nor a directory");
            continue;
        }
        // A name holding a separator would name another path once joined.
        if (HostNameHasSeparator(frame->data.name)) {
            ReportSkipped(source, frame->data.name, "its name holds a path separator");
            continue;
        }
        // A path that does not fit ends the whole add instead of skipping the object, so that the
        // tree is not recorded with a part missing.
        if (!JoinHostPath(source, frame->data.name, frame->childPath, sizeof frame->childPath)) {
            ReportBadTextA("a host file name", frame->data.name,
                           "makes a host path of 1024 bytes or more in its folder");
            ReportFileNames(source, frame->data.name);
            result = kBadFileName;
            break;
        }
        result = VolFsGetNameFromFindData(ctx, &frame->data, &frame->names);
        if (result != kSuccess)
            break;
        // Objects met in the walk are not tested by CheckSourcePath. The bit is copied from the
        // directory above and so reaches the deepest level.
        if ((sourceAttributes & MXOBJ_NOT_LOCAL) != 0)
            frame->data.attributes |= MXOBJ_NOT_LOCAL;
        if (kind == HOST_OBJECT_DIRECTORY) {
            result = VolFsCreateDirectory(ctx, frame->childPath, &frame->data, &frame->names, directory, action,
                                          flags, nullptr);
        } else {
            result = VolFsAddHostFile(ctx, frame->childPath, frame->data, directory, &frame->names, false, action,
                                      flags);
        }
        if (result != kSuccess)
            break;
    }
    return result;
}

// ---- the requests ---------------------------------------------------------------------------

ResultCode MxVolume::AddFileSub(void* ctx, const char* source, const char16_t* destination, const char16_t* name,
                                uint32_t action, uint32_t flags, uint32_t compound) {
    char absolute[kHostPathSize];
    HostFindData data;
    ResultCode result = BeginSourceRequest(source, false, absolute, &data);
    if (result != kSuccess)
        return result;
    VolDirEntry* directory = nullptr;
    result = ResolveDestination(ctx, destination, &directory);
    if (result != kSuccess)
        return result;
    auto frame = MakeOwned<WalkFrame>();
    if (!frame)
        return QN_OUT_OF_MEMORY();
    result = name != nullptr ? VolFsInitObjectName(ctx, name, &frame->names)
                             : VolFsGetNameFromFindData(ctx, &data, &frame->names);
    if (result == kSuccess)
        result = VolFsAddHostFile(ctx, absolute, data, directory, &frame->names, compound != 0, action, flags);
    return result;
}

// No source is passed on, so VolFsCreateDirectory makes an empty directory or joins an existing
// one. The undo log is not needed: at most one record is made, and a failure there destroys it.
ResultCode MxVolume::CreateDirSub(void* ctx, const char16_t* name, const char16_t* destination, uint32_t action,
                                  uint32_t flags) {
    if (fsMask == 0)
        return kNotAllowed;
    ResultCode result = IsLocked();
    if (result != kSuccess)
        return result;
    VolDirEntry* directory = nullptr;
    result = ResolveDestination(ctx, destination, &directory);
    if (result != kSuccess)
        return result;
    auto frame = MakeOwned<WalkFrame>();
    if (!frame)
        return QN_OUT_OF_MEMORY();
    result = VolFsInitObjectName(ctx, name, &frame->names);
    if (result == kSuccess)
        result = VolFsCreateDirectory(ctx, nullptr, nullptr, &frame->names, directory, action, flags, nullptr);
    return result;
}

// Adds a host directory under the destination, or only its contents into the destination. The
// steps are: test the source, find the destination, complete it in the trees where it is missing,
// start the undo log, add, and then commit or undo.
ResultCode MxVolume::AddDirSub(void* ctx, const char* source, const char16_t* destination, const char16_t* name,
                               uint32_t contentsOnly, uint32_t action, uint32_t flags) {
    char absolute[kHostPathSize];
    HostFindData data;
    ResultCode result = BeginSourceRequest(source, true, absolute, &data);
    if (result != kSuccess)
        return result;
    // A source without a name of its own can give no directory in the volume, so its contents are
    // added as if the caller had asked for that.
    const bool contents = contentsOnly != 0 || data.name[0] == 0;

    char16_t path[kVolumePathChars];
    if (destination == nullptr)
        destination = u"";
    if (WideLength(destination) >= kVolumePathChars) {
        ReportRefusedW(destination, kPathTooLongRule);
        return kPathTooLong;
    }
    result = PathNormalise(destination, path);
    if (result != kSuccess)
        return result;
    VolDirEntry* directory = nullptr;
    result = VolFsFindPath(ctx, path, fsMask, &directory);
    if (result == kSuccess && !directory->IsDirectory())
        result = kNoVolumeObject;
    if (result != kSuccess) {
        ReportDirectoryLookup(path, result);
        return result;
    }
    // Asked quietly first, because the lack may be made good by a merge. Where that is not an
    // option, the same test runs again with its message.
    if (directory->RequireFs(fsMask, true) != kSuccess) {
        if (contents && (volumeType == 17 || volumeType == 18)) {
            // The destination's namesakes in the other trees of the parent join it.
            VolDirEntry* parent = nullptr;
            // The parent must stand in the whole set of file systems: a merge moves entries
            // between records but cannot give a tree a parent that is missing there.
            if (directory->GetParent(&parent) == kSuccess && parent->RequireFs(fsMask, true) == kSuccess) {
                VolFsObjectName names;
                if (VolFsGetNameFromFindData(ctx, &data, &names) == kSuccess &&
                    VolFsMakeEntryIds(ctx, &names, parent, nullptr, fsMask, true) == kSuccess) {
                    for (IsoDirectory* dir : {parent->JolietDir(), parent->IsoDir()}) {
                        IsoDirEntry* entry = nullptr;
                        const IsoObjectId& id = dir == parent->JolietDir() ? names.joliet : names.iso;
                        if (dir != nullptr && dir->FindEntry(id, &entry) == kSuccess && entry->VolEntry() != nullptr &&
                            entry->VolEntry() != directory) {
                            // The namesake gives its entries to `directory` and is freed. With UDF
                            // in `directory` and both Joliet and ISO 9660 in one namesake, the
                            // Joliet turn brings both, and the ISO 9660 turn then finds
                            // `directory` itself and does nothing.
                            VolDirEntry* merged = entry->VolEntry();
                            if (VolFsMergeEntries(ctx, &merged, directory) == kSuccess)
                                directory = merged;
                        }
                    }
                }
            }
            if (directory->RequireFs(fsMask, true) != kSuccess)
                return kNotAllowed;
        } else {
            return directory->RequireFs(fsMask, false);
        }
    }
    // The tree is read ahead while it is added, from the first level on.
    Owned<HostWalkAhead> ahead(walkAhead == nullptr ? New<HostWalkAhead>() : nullptr);
    // When the helper cannot be made or started, `walkAhead` stays null and the add goes on
    // without it. A helper that was there before this call is left in use.
    if (ahead && ahead->Start(absolute))
        walkAhead = ahead.get();
    // A failed add takes out again what it added before the failure, so that
    // no part of the tree stays to be recorded as if it were the whole.
    logAdded = true;
    // Each return below must pass through this, or the log stays switched on and `walkAhead`
    // points to a helper that has been freed. The pointer is cleared only when it is this call's
    // own helper, and before the helper goes.
    const auto finish = [this, &ahead, ctx](ResultCode code) {
        if (code != kSuccess)
            UndoAdded(ctx);
        else
            CommitAdded();
        logAdded = false;
        if (walkAhead == ahead.get())
            walkAhead = nullptr;
        ahead.Reset();
        return code;
    };
    if (contents)
        return finish(VolFsAddDirContents(ctx, absolute, data.attributes, directory, action, flags));
    auto frame = MakeOwned<WalkFrame>();
    if (!frame)
        return finish(QN_OUT_OF_MEMORY());
    result = name != nullptr ? VolFsInitObjectName(ctx, name, &frame->names)
                             : VolFsGetNameFromFindData(ctx, &data, &frame->names);
    if (result == kSuccess)
        result = VolFsCreateDirectory(ctx, absolute, &data, &frame->names, directory, action, flags, nullptr);
    return finish(result);
}

// The source is tested first, then the object in the volume. Directories are refused, and so is a
// file without a container, as the container is what the new part is added to.
ResultCode MxVolume::AppendFile(void* ctx, const char16_t* path, const char* source) {
    char absolute[kHostPathSize];
    HostFindData data;
    ResultCode result = BeginSourceRequest(source, false, absolute, &data);
    if (result != kSuccess)
        return result;
    char16_t normalised[kVolumePathChars];
    if (path == nullptr || WideLength(path) >= kVolumePathChars)
        return path == nullptr ? 504 : 506;
    result = PathNormalise(path, normalised);
    if (result != kSuccess)
        return result;
    VolDirEntry* record = nullptr;
    result = VolFsFindPath(ctx, normalised, fsMask, &record);
    if (result != kSuccess)
        return result;
    if (record->IsDirectory())
        return kNoVolumeObject;
    if (record->container == nullptr) {
        ReportBadRequest("File has no container in MxVolume::AppendFile()");
        return kNotAllowed;
    }
    // The whole file must stay recordable in every file system that holds it.
    const uint64_t limit = (record->GetFsMask() & (FS_ISO9660 | FS_JOLIET)) != 0 ? kIsoFileSizeLimit - 1
                                                                                : kMaxZoneDataOffset;
    // `limit` bounds the whole file, not the new part. The ISO 9660 and Joliet bound is one below
    // kIsoFileSizeLimit, which agrees with VolFsAddFile refusing a length equal to it. The
    // record's own entries count here, so a file in UDF alone gets the zone bound even on a mixed
    // volume.
    return record->container->AppendFile(absolute, &data, limit);
}

ResultCode MxVolume::DeleteFile(void* ctx, const char16_t* path, uint32_t kind) {
    if (fsMask == 0)
        return kNotAllowed;
    ResultCode result = IsLocked();
    if (result != kSuccess)
        return result;
    char16_t normalised[kVolumePathChars];
    if (path == nullptr)
        path = u"";
    if (WideLength(path) >= kVolumePathChars)
        return kPathTooLong;
    result = PathNormalise(path, normalised);
    if (result != kSuccess)
        return result;
    VolDirEntry* record = nullptr;
    result = VolFsFindPath(ctx, normalised, fsMask, &record);
    // A path that names nothing counts as deleted already, so a repeated call succeeds.
    if (result == kNotFound)
        return kSuccess;
    if (result != kSuccess)
        return result;
    const bool isDirectory = record->IsDirectory();
    if ((kind == OBJECT_KIND_FILE && isDirectory) || (kind == OBJECT_KIND_DIRECTORY && !isDirectory))
        return kNoVolumeObject;
    if (record->IsRoot())
        return kNotAllowed;
    // Takes the object out of all trees of the volume, not only the one in which the path was
    // found. The record is freed as well once no entry is left.
    VolDirEntry::RemoveEntries(ctx, record, fsMask);
    return kSuccess;
}

// Only reads, so the lock is not asked. With a null `info` the answer goes to a scratch record,
// which makes the call a test of whether the object exists.
ResultCode MxVolume::GetObjectInfo(void* ctx, const char16_t* path, mxObjectInfo* info, uint32_t kind) {
    if (fsMask == 0)
        return kNotAllowed;
    char16_t normalised[kVolumePathChars];
    if (path == nullptr)
        path = u"";
    if (WideLength(path) >= kVolumePathChars)
        return kPathTooLong;
    ResultCode result = PathNormalise(path, normalised);
    if (result != kSuccess)
        return result;
    VolDirEntry* record = nullptr;
    result = VolFsFindPath(ctx, normalised, fsMask, &record);
    if (result != kSuccess)
        return result;
    const bool isDirectory = record->IsDirectory();
    if ((kind == OBJECT_KIND_FILE && isDirectory) || (kind == OBJECT_KIND_DIRECTORY && !isDirectory))
        return kNoVolumeObject;
    mxObjectInfo scratch;
    mxObjectInfo* target = info != nullptr ? info : &scratch;
    memset(target, 0, sizeof *target);
    target->StructLength = sizeof *target;
    return record->GetObjectInfo(target, nullptr);
}

// Climbs from `directory` to the root and is true when `object` lies on the way, `directory`
// itself included. For a move of \A into \A\B the climb starts at \A\B and meets \A at its second
// step. The root ends it, being its own parent, and the limit of 1,048,576 steps ends it if the
// links should ever form a ring.
bool MxVolume::IsWithinObject(VolDirEntry* directory, VolDirEntry* object) {
    VolDirEntry* at = directory;
    for (uint32_t steps = 0; at != nullptr && steps < kFirstDirectoryWalkLimit; ++steps) {
        if (at == object)
            return true;
        if (at->IsRoot())
            return false;
        VolDirEntry* parent = nullptr;
        if (at->GetParent(&parent) != kSuccess)
            return false;
        at = parent;
    }
    return false;
}

// Puts back the trees whose bit is in `moved`. The results are joined with OR only to learn
// whether one failed; a failure in one tree does not keep the others from being tried.
void MxVolume::UndoMove(VolDirEntry* object, FsMask moved, IsoDirectory* oldIsoParent,
                        IsoDirectory* oldJolietParent, UdfDirectory* oldUdfParent, const VolMoveIds& oldIds) {
    ResultCode result = kSuccess;
    if ((moved & FS_UDF) != 0 && object->udf != nullptr && oldUdfParent != nullptr)
        result |= oldUdfParent->CheckMoveEntry(object->udf, &oldIds.udf, false);
    if ((moved & FS_JOLIET) != 0 && object->joliet != nullptr && oldJolietParent != nullptr)
        result |= oldJolietParent->MoveEntry(object->joliet, &oldIds.joliet, false);
    if ((moved & FS_ISO9660) != 0 && object->iso != nullptr && oldIsoParent != nullptr)
        result |= oldIsoParent->MoveEntry(object->iso, &oldIds.iso, false);
    if (result != kSuccess)
        ReportInternalError("Inconsistency detected in MxVolume::RenameFile()");
}

// Renames within a directory or moves to another one; both are the same request, as the new path
// gives directory and name. The order is: find the object, split the new path, make and test the
// identifiers, let the builders check, then move.
ResultCode MxVolume::RenameFile(void* ctx, const char16_t* oldPath, const char16_t* newPath, uint32_t kind) {
    if (fsMask == 0)
        return kNotAllowed;
    ResultCode result = IsLocked();
    if (result != kSuccess)
        return result;
    if (oldPath == nullptr || newPath == nullptr)
        return kNotFound;
    for (const char16_t* path : {oldPath, newPath}) {
        if (WideLength(path) >= kVolumePathChars) {
            ReportRefusedW(path, kPathTooLongRule);
            return kPathTooLong;
        }
    }
    char16_t normalised[kVolumePathChars];
    result = PathNormalise(oldPath, normalised);
    if (result != kSuccess)
        return result;
    VolDirEntry* object = nullptr;
    result = VolFsFindPath(ctx, normalised, fsMask, &object);
    if (result == kNotFound)
        ReportPathRefused(normalised, "names no object of the volume to rename or move");
    if (result != kSuccess)
        return result;
    const bool isDirectory = object->IsDirectory();
    if ((kind == OBJECT_KIND_FILE && isDirectory) || (kind == OBJECT_KIND_DIRECTORY && !isDirectory))
        return kNoVolumeObject;
    if (object->IsRoot())
        return kNotAllowed;

    char16_t target[kVolumePathChars];
    result = PathNormalise(newPath, target);
    if (result != kSuccess)
        return result;
    // PathSplitLast cuts `target` in place and points `last` at the final part: DIR\NEW.TXT leaves
    // DIR in `target` and NEW.TXT in `last`. For NEW.TXT alone `last` is the start of `target`,
    // and the directory is the root.
    char16_t* last = nullptr;
    result = PathSplitLast(target, &last);
    if (result != kSuccess) {
        ReportRefusedW(newPath, "names no object: the new path is empty or ends with a separator");
        return result;
    }
    const char16_t* directoryPath = last == target ? u"" : target;
    VolFsObjectName names;
    result = VolFsInitObjectName(ctx, last, &names);
    if (result != kSuccess)
        return result;
    VolDirEntry* newDirectory = nullptr;
    result = VolFsFindPath(ctx, directoryPath, fsMask, &newDirectory);
    if (result == kSuccess && !newDirectory->IsDirectory())
        result = kNoVolumeObject;
    if (result != kSuccess) {
        ReportDirectoryLookup(directoryPath, result);
        return result;
    }
    // A directory moved below itself would leave its subtree unreachable and
    // every walk of it looping.
    if (isDirectory && IsWithinObject(newDirectory, object)) {
        ReportBadRequest("A directory cannot be moved into itself or into its own subtree");
        return kBadParameter;
    }

    const FsMask concerned = fsMask & newDirectory->GetFsMask();
    // A null record again: these are the plain identifiers of the new name, and no unique ones are
    // made to avoid a clash.
    result = VolFsMakeEntryIds(ctx, &names, newDirectory, nullptr, concerned, isDirectory);
    if (result != kSuccess) {
        ReportNameFailure(result, nullptr, &names, newDirectory, isDirectory);
        return result;
    }
    VolDirEntry* other = nullptr;
    bool clash = false;
    result = VolFsResolveIds(ctx, &names, concerned, newDirectory, &other, &clash);
    // Finding the object itself is allowed, as when a name changes only in case. Another object
    // found by the identifiers, or a clash, refuses the rename.
    if ((result == kSuccess && other != object) || (result == kNotFound && clash)) {
        ReportNameTaken(&names, newDirectory, result == kSuccess ? other : nullptr, object);
        return kNameTaken;
    }
    if (result != kSuccess && result != kNotFound)
        return result;

    VolDirEntry* oldParent = nullptr;
    result = object->GetParent(&oldParent);
    if (result != kSuccess)
        return result;
    // The object, its old parent and the new directory must all stand in each concerned tree. An
    // object in UDF alone cannot move to a directory in UDF and Joliet: `concerned` has both bits
    // and `present` only one.
    const FsMask present = object->GetFsMask() & oldParent->GetFsMask() & newDirectory->GetFsMask();
    if ((present & concerned) != concerned)
        return kNoVolumeObject;

    // First every builder checks the move; nothing changes when one refuses.
    UdfDirectory* udfDir = (concerned & FS_UDF) != 0 ? newDirectory->UdfDir() : nullptr;
    IsoDirectory* jolietDir = (concerned & FS_JOLIET) != 0 ? newDirectory->JolietDir() : nullptr;
    IsoDirectory* isoDir = (concerned & FS_ISO9660) != 0 ? newDirectory->IsoDir() : nullptr;
    if (udfDir != nullptr && (result = udfDir->CheckMoveEntry(object->udf, &names.udf, true)) != kSuccess)
        return result;
    if (jolietDir != nullptr && (result = jolietDir->MoveEntry(object->joliet, &names.joliet, true)) != kSuccess)
        return result;
    if (isoDir != nullptr && (result = isoDir->MoveEntry(object->iso, &names.iso, true)) != kSuccess)
        return result;

    // Then the moves; a failure puts the moved entries back, so that the
    // object stays where it was in every file system.
    VolMoveIds oldIds;
    oldIds.udf.Clear();
    // Read before the first move, since a move changes the entry's parent and identifier and
    // UndoMove needs the old ones.
    UdfDirectory* oldUdfParent = object->udf != nullptr ? object->udf->parent : nullptr;
    IsoDirectory* oldJolietParent = object->joliet != nullptr ? object->joliet->Parent() : nullptr;
    IsoDirectory* oldIsoParent = object->iso != nullptr ? object->iso->Parent() : nullptr;
    if ((udfDir != nullptr && (result = object->udf->GetObjectId(&oldIds.udf)) != kSuccess) ||
        (jolietDir != nullptr && (result = object->joliet->GetObjectId(&oldIds.joliet)) != kSuccess) ||
        (isoDir != nullptr && (result = object->iso->GetObjectId(&oldIds.iso)) != kSuccess))
        return result;
    // A bit is set only after its tree has moved, so UndoMove touches no tree in which the move
    // was not made.
    FsMask moved = 0;
    VolTreeChanged();
    if (udfDir != nullptr) {
        result = udfDir->CheckMoveEntry(object->udf, &names.udf, false);
        if (result == kSuccess)
            moved |= FS_UDF;
    }
    if (result == kSuccess && jolietDir != nullptr) {
        result = jolietDir->MoveEntry(object->joliet, &names.joliet, false);
        if (result == kSuccess)
            moved |= FS_JOLIET;
    }
    if (result == kSuccess && isoDir != nullptr) {
        result = isoDir->MoveEntry(object->iso, &names.iso, false);
        if (result == kSuccess)
            moved |= FS_ISO9660;
    }
    if (result != kSuccess)
        UndoMove(object, moved, oldIsoParent, oldJolietParent, oldUdfParent, oldIds);
    return result;
}

// Joins two records that stand for the same directory in different trees. The entries of `*record`
// pass to `other`, the emptied record is freed, and `*record` then points to `other`; a further
// pointer to the first record is dead after success.
ResultCode MxVolume::VolFsMergeEntries(void* ctx, VolDirEntry** record, VolDirEntry* other) {
    VolDirEntry* first = *record;
    // Tested before the roots: the climb through the parents can end here with success, when both
    // sides have reached the same record.
    if (first == other)
        return kSuccess;
    if (first->IsRoot() || other->IsRoot())
        return kNotAllowed;
    VolDirEntry* firstParent = nullptr;
    VolDirEntry* otherParent = nullptr;
    ResultCode result = first->GetParent(&firstParent);
    if (result == kSuccess)
        result = other->GetParent(&otherParent);
    if (result != kSuccess)
        return result;
    // The parents are merged first, so that the entries of the joined record do not lie under two
    // different parent records. `firstParent` then points to the joined one.
    result = VolFsMergeEntries(ctx, &firstParent, otherParent);
    if (result != kSuccess)
        return result;
    const FsMask firstMask = first->GetFsMask();
    const FsMask otherMask = other->GetFsMask();
    // The two must share no tree, or one entry would push out the other, and the parent must stand
    // in the trees of both. Example: Joliet and ISO 9660 in one, UDF in the other, and a parent in
    // the three.
    if ((firstMask & otherMask) != 0 || (firstParent->GetFsMask() & (firstMask | otherMask)) != (firstMask | otherMask))
        return kNotAllowed;
    // Each attach also clears the field in `first`, so no entry is left there for DeleteIfEmpty to
    // delete.
    if (first->udf != nullptr && (result = other->AttachUdfDE(first->udf)) != kSuccess)
        return result;
    if (first->joliet != nullptr && (result = other->AttachJolietDE(first->joliet)) != kSuccess)
        return result;
    if (first->iso != nullptr && (result = other->AttachIsoDE(first->iso)) != kSuccess)
        return result;
    VolDirEntry::DeleteIfEmpty(first);
    *record = other;
    return kSuccess;
}
