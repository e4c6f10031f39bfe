/*
 * Keeps the directory tree of an ISO 9660 or Joliet file set and turns it into Directory Records.
 * An entry holds the hash, length and fingerprint of its identifier in memory, while the bytes lie
 * in the file set's store; an index finds children by directory and hash. Adding and moving check
 * the naming limits and, like a new identifier, mark the directory as unsorted. Placing sorts the
 * children and counts the space; writing walks them in the same order and splits them into units
 * by the same rule, so the children must not change between the two.
 */
#include "fs/iso/iso_directory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/charset.h"
#include "base/cs.h"
#include "base/report.h"
#include "engine/volume.h"
#include "fs/fs_time_value.h"
#include "fs/iso/iso_bytes.h"
#include "fs/iso/iso_volume.h"

namespace {

// The 33 fixed bytes of a Directory Record and the one-byte identifier of the "." and ".."
// records. The sum is even, so no pad byte follows.
constexpr uint32_t kDotRecordSize = 34;
constexpr uint32_t kXaSystemUseSize = 14;
constexpr uint32_t kCopyBytes = 6;

// Where the extension of a stored identifier begins (its first dot), `length` when none.
uint32_t FindDot(const uint8_t* bytes, uint32_t length, uint32_t type) {
    // Joliet stores big-endian 16-bit characters, so a dot is the pair 00 2E at an even offset. A
    // search byte by byte would also stop inside other characters, such as 0x2E41.
    if (type == ISO_FS_JOLIET) {
        for (uint32_t i = 0; i + 1 < length; i += 2) {
            if (bytes[i] == 0 && bytes[i + 1] == 0x2E)
                return i;
        }
        return length;
    }
    for (uint32_t i = 0; i < length; ++i) {
        if (bytes[i] == 0x2E)
            return i;
    }
    return length;
}

int ComparePadded(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength, uint8_t pad) {
    const uint32_t common = aLength < bLength ? aLength : bLength;
    if (common != 0) {
        const int compared = memcmp(a, b, common);
        if (compared != 0)
            return compared < 0 ? -1 : 1;
    }
    // The shorter one goes on as pad bytes.
    const bool aLonger = aLength > bLength;
    const uint8_t* rest = aLonger ? a : b;
    const uint32_t length = aLonger ? aLength : bLength;
    // With pad 0x20, "FILE" and "FILE1" agree in four bytes; then '1' (0x31) lies above the pad,
    // so the longer one sorts later. A byte below the pad would sort it earlier, and trailing pad
    // bytes make no difference.
    for (uint32_t i = common; i < length; ++i) {
        if (rest[i] != pad)
            return (rest[i] < pad) == aLonger ? -1 : 1;
    }
    return 0;
}

// IsoCompareIdentifiers with the places of the identifiers' first dots known.
int CompareSplitIdentifiers(const uint8_t* a, uint32_t aLength, uint32_t dotA, const uint8_t* b, uint32_t bLength,
                            uint32_t dotB, uint32_t type) {
    // Name and extension are compared apart, which differs from a plain byte comparison. For
    // "AB-C.X" and "AB.X" the bytes '-' (0x2D) and '.' (0x2E) would put "AB-C.X" first; here "AB"
    // goes on as spaces, '-' lies above the space, and "AB.X" comes first.
    const uint8_t pad = type == ISO_FS_JOLIET ? 0x00 : 0x20;
    const int names = ComparePadded(a, dotA, b, dotB, pad);
    if (names != 0)
        return names;
    const uint32_t skip = type == ISO_FS_JOLIET ? 2 : 1;
    // The dot itself is left out. Without a dot the extension is empty, so "A" and "A." compare as
    // equal.
    const uint32_t extA = dotA < aLength ? dotA + skip : aLength;
    const uint32_t extB = dotB < bLength ? dotB + skip : bLength;
    return ComparePadded(a + extA, aLength - extA, b + extB, bLength - extB, pad);
}

// The longest run of stored bytes below `entry` (separators included) and the
// levels of directories below it.
void SubtreeExtent(const IsoDirEntry* entry, uint32_t separator, uint32_t* longest, uint32_t* depth) {
    *longest = 0;
    *depth = 0;
    if (!entry->IsDirectory())
        return;
    const auto* directory = static_cast<const IsoDirectory*>(entry);
    // Take a directory that holds SUB with the file A.TXT in it, and separators of one byte. The
    // file gives 1 + 5 = 6 below SUB, and SUB gives 1 + 3 + 6 = 10, so the longest run is 10. The
    // depth is 1, because files add no level.
    for (const IsoDirEntry* child = directory->FirstChild(); child != nullptr; child = directory->NextChild(child)) {
        uint32_t childLongest = 0;
        uint32_t childDepth = 0;
        SubtreeExtent(child, separator, &childLongest, &childDepth);
        const uint32_t path = separator + child->IdLength() + childLongest;
        if (path > *longest)
            *longest = path;
        if (child->IsDirectory() && childDepth + 1 > *depth)
            *depth = childDepth + 1;
    }
}

void ReportError(const char* text) {
    ReportErrorText(text, 0);
}

}  // namespace

// Equal prints do not prove equal identifiers. The print only spares reads of the store, and
// FindAmongHash still compares the names themselves.
uint32_t IsoIdPrint(const uint8_t* bytes, uint32_t length) {
    uint32_t print = 2166136261u;   // FNV-1a
    for (uint32_t i = 0; i < length; ++i)
        print = (print ^ bytes[i]) * 16777619u;
    return print;
}

int IsoCompareIdentifiers(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength, uint32_t type) {
    return CompareSplitIdentifiers(a, aLength, FindDot(a, aLength, type), b, bLength, FindDot(b, bLength, type), type);
}

// ---- IsoDirEntry -------------------------------------------------------------------

IsoDirEntry::IsoDirEntry(IsoFileSet* fileSet, uint8_t kind) : fileSet_(fileSet), kind_(kind) {}

IsoDirEntry::~IsoDirEntry() {
    // The index is searched by parent and hash, so the entry leaves it while both are still those
    // it was inserted with. LeaveParent, which clears the parent, has to come after.
    fileSet_->index_.Remove(this);
    LeaveParent();
    if (volEntry_ != nullptr) {
        // The link is cleared before the tree is told, so the callback finds no record linked to
        // an entry that is going away.
        VolDirEntry* record = volEntry_;
        volEntry_ = nullptr;
        IsoDirTreeLink* tree = fileSet_->Owner() != nullptr ? fileSet_->Owner()->DirTree() : nullptr;
        if (tree != nullptr)
            tree->OnIsoDEDestroyed(record, this);
    }
    if (idRecord_ != kIsoNoRecord)
        (void)fileSet_->store_.FreeFixedRecord(idRecord_);
    parent_ = nullptr;
}

void IsoDirEntry::LeaveParent() {
    // The top of the tree can be its own parent; it is in no list of children and has nothing to
    // leave.
    if (parent_ == nullptr || parent_ == this)
        return;
    if (IsDirectory())
        --parent_->subdirectories_;
    // The array of the last sort still holds a pointer to this entry, so it must not be used
    // again. The list keeps its order when one child goes, so `unsorted_` need not be set.
    parent_->orderValid_ = false;
    node.Unlink();
    parent_ = nullptr;
}

void IsoDirEntry::SetKind(uint8_t kind) {
    // Other code casts an entry to IsoDirectory when IsDirectory() says so, so no entry may change
    // into a directory or out of one.
    if (kind_ != ISO_ENTRY_DIRECTORY && kind != ISO_ENTRY_DIRECTORY)
        kind_ = kind;
}

ResultCode IsoDirEntry::SetDataObject(FsVolumeZoneData* data) {
    // The data object of a directory is its own `records_`, set by the constructor. A request to
    // replace it is ignored without an error.
    if (IsDirectory())
        return kSuccess;
    data_ = data;
    // An entry outside the tree only remembers its data object; AddEntry or MoveEntry hands it to
    // the zone later. An object that already has a zone is not added again.
    FsVolumeZone* zone = fileSet_->Zone();
    if (data != nullptr && parent_ != nullptr && data->Zone() == nullptr && zone != nullptr)
        return zone->AddData(data);
    return kSuccess;
}

ResultCode IsoDirEntry::CheckObjectId(const IsoObjectId& id) {
    if (id.IsIncomplete()) {
        ReportInternalError("Incomplete object identifier detected in IsoDirEntry::CheckObjectId()");
        return kInternalError;
    }
    TempFile& store = fileSet_->store_;
    // The store record is allocated with the first identifier and overwritten by later ones, so
    // renaming takes no further room.
    if (idRecord_ == kIsoNoRecord) {
        uint32_t record = kIsoNoRecord;
        const ResultCode result = store.AllocFixedRecord(&record);
        if (result != kSuccess)
            return result;
        idRecord_ = record;
    }
    const ResultCode result = store.WriteFixedRecord(idRecord_, id.rawLength, id.raw);
    if (result != kSuccess)
        return result;
    // Up to here a failure leaves hash, length, print and index entry as they were. The hash
    // decides where the index holds the entry, so it is removed under the old hash and inserted
    // again under the new one.
    fileSet_->index_.Remove(this);
    hash_ = id.hash;
    idLength_ = id.rawLength;
    print_ = IsoIdPrint(id.raw, id.rawLength);
    // A new identifier may belong elsewhere in the directory's order.
    marks_ &= static_cast<uint8_t>(~kSorted);
    if (parent_ != nullptr)
        parent_->unsorted_ = true;
    fileSet_->index_.Insert(this);
    return kSuccess;
}

ResultCode IsoDirEntry::SetName(const char16_t* name, bool strict) {
    IsoObjectId id;
    // The siblings are not searched for the same identifier here; MakeUniqueEntryId does that.
    const ResultCode result = fileSet_->MakeIdFromObjectName(kind_, name, &id, strict);
    if (result != kSuccess)
        return result;
    return CheckObjectId(id);
}

ResultCode IsoDirEntry::ReadIdBytes(uint8_t* bytes) const {
    // An entry without an identifier succeeds and leaves `bytes` untouched, so callers that use
    // the buffer as a whole clear it first. The buffer must take idLength_ bytes.
    if (idRecord_ == kIsoNoRecord || idLength_ == 0)
        return kSuccess;
    return fileSet_->store_.ReadFixedRecord(idRecord_, idLength_, bytes);
}

ResultCode IsoDirEntry::GetObjectId(IsoObjectId* id) const {
    id->Clear();
    // The name is not kept in memory, so each call costs a read of the store. Only length and hash
    // come from the entry itself.
    const ResultCode result = ReadIdBytes(id->raw);
    if (result != kSuccess)
        return result;
    id->rawLength = idLength_;
    id->DecodeName(fileSet_->Type());
    id->hash = hash_;
    return kSuccess;
}

ResultCode IsoDirEntry::GetName(char16_t* name, size_t size) const {
    if (name == nullptr || size == 0)
        return kBadParameter;
    name[0] = 0;
    IsoObjectId id;
    const ResultCode result = GetObjectId(&id);
    if (result != kSuccess)
        return result;
    // `size` counts characters, the terminating zero included: a size of 4 turns "README" into
    // "REA". A name cut short is not reported as an error.
    size_t count = id.decodedLength < size - 1 ? id.decodedLength : size - 1;
    memcpy(name, id.decoded, count * sizeof(char16_t));
    name[count] = 0;
    return kSuccess;
}

namespace {

// Appends one component as the path rule has it: the name after a "\", else
// "\..." where that still fits, else "..." at the last place.
void AppendComponent(char16_t* path, size_t* position, const char16_t* name, size_t length) {
    size_t at = *position;
    // Each of the three ways leaves room for the terminating zero. The first two test for it; the
    // last one overwrites the end of the path, so its zero lands at kIsoPathChars - 1.
    if (at + 1 + length < kIsoPathChars) {
        path[at++] = u'\\';
        memcpy(path + at, name, length * sizeof(char16_t));
        at += length;
    } else if (at + 4 < kIsoPathChars) {
        memcpy(path + at, u"\\...", 4 * sizeof(char16_t));
        at += 4;
    } else {
        at = kIsoPathChars - 4;
        memcpy(path + at, u"...", 3 * sizeof(char16_t));
        at += 3;
    }
    path[at] = 0;
    *position = at;
}

void AppendPath(const IsoDirEntry* entry, char16_t* path, size_t* position) {
    const IsoDirectory* parent = entry->Parent();
    if (parent == nullptr || static_cast<const IsoDirEntry*>(parent) == entry)
        return;
    // The recursion climbs first and appends on the way back, so the components come out from the
    // top down. The top itself, or an entry without a parent, adds nothing.
    AppendPath(parent, path, position);
    IsoObjectId id;
    // An identifier that has raw bytes but decodes to nothing counts as unreadable and shows as
    // "?", as does one that the store fails to deliver.
    if (entry->GetObjectId(&id) == kSuccess && !id.IsIncomplete() && (id.decodedLength != 0 || id.rawLength == 0))
        AppendComponent(path, position, id.decoded, id.decodedLength);
    else
        AppendComponent(path, position, u"?", 1);
}

}  // namespace

// `path` must have room for kIsoPathChars characters. An entry that adds no component, such as the
// root, gives a single backslash.
void IsoDirEntry::GetPath(char16_t* path) const {
    if (path == nullptr)
        return;
    path[0] = 0;
    size_t position = 0;
    AppendPath(this, path, &position);
    if (position == 0) {
        path[0] = u'\\';
        path[1] = 0;
    }
}

ResultCode IsoDirEntry::GetInfo(mxObjectInfo* info) const {
    if (info == nullptr)
        return kBadPointer;
    memset(info, 0, sizeof *info);
    info->StructLength = sizeof *info;
    info->Attributes = (IsDirectory() ? MXOBJ_DIRECTORY : 0u) | (attributes_ & (MXOBJ_READ_ONLY | MXOBJ_HIDDEN));
    const uint64_t time = fileSet_->fileTime.IsSet() ? fileSet_->fileTime.time : 0;
    info->CreationTime = info->LastAccessTime = info->LastWriteTime = time;
    if (data_ != nullptr) {
        info->StartSector = data_->GetSectorAddress();
        info->Size = data_->GetDataLength();
        if (data_->HasFlags(ZD_RECORDED))
            info->Attributes |= MXOBJ_RECORDED;
    } else {
        // Without a data object there is no address, and this value says so; sector 0 would look
        // like a real one.
        info->StartSector = 0xFFFFFFFFu;
        info->Size = 0;
    }
    return kSuccess;
}

uint32_t IsoDirEntry::GetDirRecordSize() const {
    // Size 0 means that the entry gets no record at all. The passes that place, read ahead and
    // write all skip such entries by this same result, so they agree on which records exist.
    if (kind_ == ISO_ENTRY_OPTIONAL && (data_ == nullptr || data_->GetDataLength() == 0))
        return 0;
    // For README.TXT the identifier has 10 bytes and ";1" makes it 12; 33 + 12 = 45, and the pad
    // byte gives 46. An XA zone adds 14 for 60, and copy information 6 more for 66. Both additions
    // are even, so the record length stays even.
    uint32_t identifier = idLength_;
    if (!IsDirectory() && (fileSet_->rules.nameFlags & ISO_NAME_VERSION) != 0)
        identifier += 2 * fileSet_->SeparatorBytes();
    // The identifier is followed by a pad byte when its length is even.
    uint32_t size = 33 + identifier + (identifier % 2 == 0 ? 1 : 0);
    if (IsoIsXaZone(fileSet_->Zone()))
        size += kXaSystemUseSize;
    if (fileSet_->Owner() != nullptr && fileSet_->Owner()->HasCopyInfo())
        size += kCopyBytes;
    return size;
}

// StoreDirRecord and the read-ahead window share this test, so that a record gets the same time
// whether or not the window could get its memory.
bool IsoDirEntry::TakesOwnTime(const IsoDirTreeLink* tree) const {
    return !IsDirectory() && (fileSet_->fileTimeMode == 0 || fileSet_->fileTimeMode == 2) && volEntry_ != nullptr &&
           tree != nullptr;
}

// `record` must have room for GetDirRecordSize() bytes. With a `source` the identifier and the
// time come from the read-ahead window, without one they are read here. The sector comes from the
// data object, which must have its place by now.
ResultCode IsoDirEntry::StoreDirRecord(uint8_t* record, const IsoRecordSource* source) const {
    const uint32_t size = GetDirRecordSize();
    if (size == 0)
        return kSuccess;
    memset(record, 0, size);
    const IsoVolume* volume = fileSet_->Owner();
    const bool copy = volume != nullptr && volume->HasCopyInfo();
    const bool xa = IsoIsXaZone(fileSet_->Zone());
    record[0] = static_cast<uint8_t>(size);
    uint32_t sector = 0;
    uint64_t length = 0;
    if (data_ != nullptr) {
        sector = data_->GetSectorAddress();
        length = data_->GetDataLength();
    }
    IsoPut32Both(record + 2, sector);
    IsoPut32Both(record + 10, static_cast<uint32_t>(length));

    // Files take their own last-write time where the file-time mode asks for it.
    IsoTimeStamp date(fileSet_->fileTime);
    IsoDirTreeLink* tree = volume != nullptr ? volume->DirTree() : nullptr;
    // A source whose time is not known keeps the file set's time. The tree is not asked again,
    // since the window has asked it already.
    if (source != nullptr) {
        if (source->timeKnown) {
            date.Init();
            date.Set(source->lastWrite);
        }
    } else if (TakesOwnTime(tree)) {
        mxObjectInfo info;
        if (tree->GetIsoObjectInfo(volEntry_, const_cast<IsoDirEntry*>(this), &info, nullptr) == kSuccess) {
            date.Init();
            date.Set(info.LastWriteTime);
        }
    }
    date.StoreShort(record + 18);

    uint8_t flags = (attributes_ & ISO_ATTR_HIDDEN) != 0 ? 1 : 0;
    if (IsDirectory())
        flags |= 2;
    record[25] = flags;
    IsoPut16Both(record + 28, 1);
    if (source != nullptr) {
        memcpy(record + 33, source->id, idLength_);
    } else {
        const ResultCode result = ReadIdBytes(record + 33);
        if (result != kSuccess)
            return result;
    }
    uint32_t identifier = idLength_;
    if (!IsDirectory() && (fileSet_->rules.nameFlags & ISO_NAME_VERSION) != 0) {
        uint8_t* suffix = record + 33 + identifier;
        // In Joliet the suffix is two 16-bit characters, so it takes 4 bytes instead of 2.
        // GetDirRecordSize counts the same through SeparatorBytes(); the two have to agree.
        if (fileSet_->Type() == ISO_FS_JOLIET) {
            const uint8_t version[4] = {0, ';', 0, '1'};
            memcpy(suffix, version, 4);
            identifier += 4;
        } else {
            suffix[0] = ';';
            suffix[1] = '1';
            identifier += 2;
        }
    }
    // The stored length includes the version suffix but not the pad byte behind it.
    record[32] = static_cast<uint8_t>(identifier);
    if (xa) {
        // The area is measured from the end of the record, because a pad byte may or may not lie
        // before it. In a record of 66 bytes with copy information it begins at 66 - 14 - 6 = 46.
        uint8_t* use = record + size - kXaSystemUseSize - (copy ? kCopyBytes : 0);
        uint8_t attribute = 0x08;
        if (IsDirectory())
            attribute = 0x88;
        else if (kind_ == ISO_ENTRY_FORM2 || kind_ == ISO_ENTRY_FORM2_ALT)
            attribute = 0x10;
        else if (kind_ == ISO_ENTRY_CDDA)
            attribute = 0x40;
        use[4] = attribute;
        use[6] = 'X';
        use[7] = 'A';
        use[8] = xaFileNumber_;
    }
    // Directories have the same room counted for them in GetDirRecordSize, but theirs stays zero.
    if (copy && !IsDirectory())
        volume->CopyInfo().Store(record + size - kCopyBytes);
    return kSuccess;
}

// ---- IsoDirectory --------------------------------------------------------------------

IsoDirectory::IsoDirectory(IsoFileSet* fileSet) : IsoDirEntry(fileSet, ISO_ENTRY_DIRECTORY), records_(this) {
    // With this, the functions of the base class give sector and length of a directory the same
    // way as for a file.
    data_ = &records_;
}

IsoDirectory::~IsoDirectory() {
    // The children go first, because their destructors still reach this directory's list and
    // counters.
    DeleteChildren();
    // This has to happen here: the base destructor runs later and clears `parent_` in LeaveParent.
    // A directory that was never attached was not counted either.
    if (parent_ != nullptr && !IsRoot() && fileSet_->directories_ != 0)
        --fileSet_->directories_;
    records_.Detach();
    free(order_);
}

void IsoDirectory::DeleteChildren() {
    // The destructor of a child unlinks it, so FirstChild() gives another one each time until the
    // list is empty.
    while (IsoDirEntry* child = FirstChild())
        delete child;
}

uint32_t IsoDirectory::PathBytes() const {
    const uint32_t separator = fileSet_->SeparatorBytes();
    // The result covers what stands before a child's own identifier. For \DIR with separators of
    // one byte it is 1 + (3 + 1) = 5, and a file A.TXT in it makes 10, the length of \DIR\A.TXT.
    uint32_t bytes = separator;
    for (const IsoDirectory* directory = this; directory != nullptr && !directory->IsRoot();
         directory = directory->parent_)
        bytes += directory->idLength_ + separator;
    return bytes;
}

bool IsoDirectory::IsWithin(const IsoDirEntry* entry) const {
    // The climb starts at this directory, so a directory counts as within itself. It stops at the
    // root, which can be its own parent and would keep the loop going.
    for (const IsoDirectory* directory = this; directory != nullptr; directory = directory->parent_) {
        if (directory == entry)
            return true;
        if (directory->IsRoot())
            break;
    }
    return false;
}

void IsoDirectory::ReportPlacement(const IsoDirEntry* entry, const IsoObjectId* id, const char* what,
                                   uint32_t limit, const char* unit) const {
    char16_t path[kIsoPathChars + kIsoIdMax + 2];
    GetPath(path);
    size_t length = 0;
    while (path[length] != 0)
        ++length;
    // The root's path is a lone backslash. Dropping it keeps the message at "\A" instead of a name
    // behind two backslashes.
    if (length == 1)   // the root
        length = 0;
    path[length++] = u'\\';
    char16_t name[kIsoIdMax + 1];
    // `id` is the identifier that a move would give the entry. Without one the entry's stored name
    // is shown, or "?" when it cannot be read.
    if (id != nullptr) {
        memcpy(name, id->decoded, sizeof name);
        name[kIsoIdMax] = 0;
    } else if (entry->GetName(name, kIsoIdMax + 1) != kSuccess) {
        name[0] = u'?';
        name[1] = 0;
    }
    for (size_t i = 0; name[i] != 0 && length + 1 < sizeof path / sizeof path[0]; ++i)
        path[length++] = name[i];
    path[length] = 0;
    char text[160];
    snprintf(text, sizeof text, "%s %u %s, the %s limit", what, static_cast<unsigned>(limit), unit,
             fileSet_->Type() == ISO_FS_JOLIET ? "Joliet" : "ISO 9660");
    ReportRefusedW(path, text);
}

ResultCode IsoDirectory::CheckPlacement(const IsoDirEntry* entry, uint32_t idLength, bool move,
                                        const IsoObjectId* id) const {
    // The climb from this directory to the root must not meet the entry. Otherwise the entry would
    // become its own ancestor and its subtree would lose its link to the root.
    if (entry->IsDirectory() && IsWithin(entry)) {
        ReportBadRequest("Directory cannot be moved into itself");
        return kNotAllowed;
    }
    uint32_t longest = 0;
    uint32_t depth = 0;
    // A moved directory takes its subtree along, so the limits have to hold for the longest path
    // and the deepest directory below it, not just for the entry.
    if (move)
        SubtreeExtent(entry, fileSet_->SeparatorBytes(), &longest, &depth);
    const IsoNamingRules& rules = fileSet_->rules;
    // With 5 bytes up to and including \DIR\, an identifier of 5 and nothing below it, the sum is
    // 10, which passes a limit of 10 and fails one of 9. The sum is taken in 64 bits so that it
    // cannot wrap.
    if (rules.maxPath != kIsoNoLimit && uint64_t{PathBytes()} + idLength + longest > rules.maxPath) {
        ReportPlacement(entry, id, move && longest != 0 ? "would hold a path longer than" : "makes a path longer than",
                        rules.maxPath, "bytes");
        return kPathTooLong;
    }
    // The root has level 0. With a limit of 8, a directory without subdirectories made in a parent
    // of level 6 gives 6 + 1 + 0 = 7 and passes; in a parent of level 7 it gives 8 and is refused.
    if (entry->IsDirectory() && rules.maxDepth != kIsoNoLimit && uint64_t{level_} + 1 + depth >= rules.maxDepth) {
        // Levels counted with the root as the first, as the limit counts them.
        ReportPlacement(entry, id, depth != 0 ? "would hold directories deeper than" : "is deeper than",
                        rules.maxDepth, "levels");
        return kTooDeep;
    }
    // Only a directory from outside the tree raises the count. A moved one is in it already and is
    // let through even at the limit.
    if (entry->IsDirectory() && entry->parent_ == nullptr && fileSet_->directories_ >= kIsoMaxDirectories) {
        // The path tables number directories with 16 bits.
        ReportBadRequest("Too many directories for an ISO 9660 or Joliet file set (at most 65535)");
        return kNotAllowed;
    }
    return kSuccess;
}

void IsoDirectory::SetSubtreeLevels() {
    // A level is derived from the parent's, so it must be set before the children are visited.
    // Attach calls this after linking a directory, as a move shifts the levels of the whole
    // subtree.
    level_ = static_cast<uint16_t>(parent_ != nullptr && !IsRoot() ? parent_->level_ + 1 : 0);
    for (IsoDirEntry* child = FirstChild(); child != nullptr; child = NextChild(child)) {
        if (child->IsDirectory())
            static_cast<IsoDirectory*>(child)->SetSubtreeLevels();
    }
}

void IsoDirectory::Attach(IsoDirEntry* entry) {
    // Has to be read before LeaveParent clears the parent. It tells a new directory, which raises
    // the file set's count, from one that is only moved.
    const bool wasDetached = entry->parent_ == nullptr;
    // The index entry depends on the parent, so it is taken out under the old one and put back
    // under the new one.
    fileSet_->index_.Remove(entry);
    entry->LeaveParent();
    entry->parent_ = this;
    if (entry->idRecord_ != kIsoNoRecord)
        fileSet_->index_.Insert(entry);
    // The position in the list does not matter yet. The cleared kSorted mark and `unsorted_` make
    // the next SortEntries put the entry in its place.
    children_.PushFront(entry);
    entry->marks_ &= static_cast<uint8_t>(~kSorted);
    unsorted_ = true;
    orderValid_ = false;
    if (entry->IsDirectory()) {
        ++subdirectories_;
        if (wasDetached)
            ++fileSet_->directories_;
        static_cast<IsoDirectory*>(entry)->SetSubtreeLevels();
    }
}

ResultCode IsoDirectory::CreateEntry(uint8_t kind, const IsoObjectId& id, IsoDirEntry** entry, bool add) {
    if (entry != nullptr)
        *entry = nullptr;
    IsoDirEntry* made = nullptr;
    if (kind == ISO_ENTRY_DIRECTORY) {
        auto* directory = new IsoDirectory(fileSet_);
        if (directory == nullptr)
            return QN_OUT_OF_MEMORY();
        (void)directory->records_.SetDataPriority(ISO_PRIORITY_DIRECTORY + fileSet_->PriorityOffset());
        made = directory;
    } else {
        made = new IsoDirEntry(fileSet_, kind);
        if (made == nullptr)
            return QN_OUT_OF_MEMORY();
    }
    ResultCode result = made->CheckObjectId(id);
    if (result == kSuccess && add)
        result = AddEntry(made);
    // AddEntry can fail after it has linked the entry. The destructor takes the entry out of
    // index, list and counters again, so this delete undoes either state.
    if (result != kSuccess) {
        delete made;
        return result;
    }
    if (entry != nullptr)
        *entry = made;
    return kSuccess;
}

ResultCode IsoDirectory::AddEntry(IsoDirEntry* entry) {
    if (entry == nullptr || entry->fileSet_ != fileSet_) {
        ReportInternalError("Illegal entry in IsoDirectory::AddEntry()");
        return kInternalError;
    }
    if (entry->idLength_ == 0) {
        ReportError("Empty object identifier found in IsoDirectory::AddEntry()");
        return kBadIdentifier;
    }
    // The limits are checked before anything changes, so a refused entry stays where it was. The
    // subtree is measured only for an entry that already has a parent. A sibling with the same
    // identifier is not looked for here.
    const ResultCode result = CheckPlacement(entry, entry->idLength_, entry->parent_ != nullptr, nullptr);
    if (result != kSuccess)
        return result;
    Attach(entry);
    // The entry is already linked when this is reached, so a failure to add its data leaves it in
    // the directory. CreateEntry deletes it in that case.
    if (entry->data_ != nullptr && entry->data_->Zone() == nullptr && fileSet_->Zone() != nullptr)
        return fileSet_->Zone()->AddData(entry->data_);
    return kSuccess;
}

ResultCode IsoDirectory::MoveEntry(IsoDirEntry* entry, const IsoObjectId* id, bool checkOnly) {
    if (entry == nullptr || entry->fileSet_ != fileSet_ || entry == this) {
        ReportInternalError("Illegal entry in IsoDirectory::MoveEntry()");
        return kInternalError;
    }
    const uint32_t length = id != nullptr ? id->rawLength : entry->idLength_;
    if (length == 0) {
        ReportError("Empty object identifier found in IsoDirectory::MoveEntry()");
        return kBadIdentifier;
    }
    // The limits are checked with the length of the new identifier when there is one. Nothing has
    // changed so far, so `checkOnly` can stop here and tell whether the move would be allowed.
    ResultCode result = CheckPlacement(entry, length, true, id);
    if (result != kSuccess || checkOnly)
        return result;
    if (id != nullptr) {
        // The identifier is stored before the entry is relinked, so when the store fails, the
        // entry is still in its old directory.
        result = entry->CheckObjectId(*id);
        if (result != kSuccess)
            return result;
    }
    Attach(entry);
    if (entry->data_ != nullptr && entry->data_->Zone() == nullptr && fileSet_->Zone() != nullptr)
        return fileSet_->Zone()->AddData(entry->data_);
    return kSuccess;
}

ResultCode IsoDirectory::FindAmongHash(uint16_t hash, const IsoObjectId* id, const char16_t* name,
                                       IsoDirEntry** entry) const {
    const uint32_t print = id != nullptr ? IsoIdPrint(id->raw, id->rawLength) : 0;
    // The chain may also carry entries of other directories or other hashes. The tests go from
    // cheap to dear: fields in memory first, and only a candidate that passes them costs a read of
    // the store.
    for (IsoDirEntry* candidate = fileSet_->index_.Chain(this, hash); candidate != nullptr;
         candidate = candidate->indexLink.next) {
        if (candidate->parent_ != this || candidate->hash_ != hash)
            continue;
        if (id != nullptr && (candidate->idLength_ != id->rawLength || candidate->print_ != print))
            continue;
        IsoObjectId stored;
        const ResultCode result = candidate->GetObjectId(&stored);
        if (result != kSuccess)
            return result;
        bool same = false;
        if (id != nullptr)
            same = stored.decodedLength == id->decodedLength &&
                   memcmp(stored.decoded, id->decoded, id->decodedLength * sizeof(char16_t)) == 0;
        else
            same = CompareNamesW(stored.decoded, name, false) == 0;
        if (same) {
            *entry = candidate;
            return kSuccess;
        }
    }
    return kNotFound;
}

bool IsoDirectory::MayHold(const IsoObjectId& id) const {
    // No name is read from the store, so a match may be a coincidence of hash, length and print.
    // MakeUniqueEntryId can live with that: a wrong yes only costs it one number.
    const uint32_t print = IsoIdPrint(id.raw, id.rawLength);
    for (const IsoDirEntry* candidate = fileSet_->index_.Chain(this, id.hash); candidate != nullptr;
         candidate = candidate->indexLink.next) {
        if (candidate->parent_ == this && candidate->hash_ == id.hash && candidate->idLength_ == id.rawLength &&
            candidate->print_ == print)
            return true;
    }
    return false;
}

ResultCode IsoDirectory::FindEntry(const IsoObjectId& id, IsoDirEntry** entry) const {
    *entry = nullptr;
    if (id.IsIncomplete()) {
        ReportInternalError("Incomplete object identifier detected in IsoDirectory::FindEntry()");
        return kInternalError;
    }
    // The index is not asked for "." and "..": they stand for this directory and its parent,
    // whatever the children are called.
    if (id.decodedLength == 1 && id.decoded[0] == u'.') {
        *entry = const_cast<IsoDirectory*>(this);
        return kSuccess;
    }
    if (id.decodedLength == 2 && id.decoded[0] == u'.' && id.decoded[1] == u'.') {
        *entry = parent_;
        return parent_ != nullptr ? 0 : 504;
    }
    return FindAmongHash(id.hash, &id, nullptr, entry);
}

ResultCode IsoDirectory::FindEntryByName(const char16_t* name, IsoDirEntry** entry) const {
    *entry = nullptr;
    if (name == nullptr)
        return kNotFound;
    if (name[0] == u'.' && name[1] == 0) {
        *entry = const_cast<IsoDirectory*>(this);
        return kSuccess;
    }
    if (name[0] == u'.' && name[1] == u'.' && name[2] == 0) {
        *entry = parent_;
        return parent_ != nullptr ? 0 : 504;
    }
    char16_t cut[kIsoIdMax + 1];
    size_t length = 0;
    // A name longer than kIsoIdMax characters is looked up by its first kIsoIdMax ones. Hash and
    // comparison both use the cut form, so they match.
    while (length < kIsoIdMax && name[length] != 0) {
        cut[length] = name[length];
        ++length;
    }
    cut[length] = 0;
    return FindAmongHash(IsoObjectId::HashName(cut, length), nullptr, cut, entry);
}

ResultCode IsoDirectory::FindEntryByObjectName(const char16_t* name, IsoDirEntry** entry) const {
    ResultCode result = FindEntryByName(name, entry);
    // A hit or a failure ends the search here. Under ISO_UNIQUE_HASH the stored identifier can
    // differ from the object's name, so the name is converted as for a new entry, once as a
    // directory and once as a file, because the kind is not known.
    if (result != kNotFound || fileSet_->rules.uniqueMode != ISO_UNIQUE_HASH)
        return result;
    IsoObjectId id;
    if (fileSet_->MakeIdFromObjectName(ISO_ENTRY_DIRECTORY, name, &id, false) == kSuccess) {
        result = FindEntry(id, entry);
        if (result != kNotFound)
            return result;
    }
    if (fileSet_->MakeIdFromObjectName(ISO_ENTRY_FILE, name, &id, false) == kSuccess)
        return FindEntry(id, entry);
    return kNotFound;
}

namespace {

// The number's decimal digits as hexadecimal digits, so that the suffix shows
// the decimal form.
uint32_t DecimalAsHex(uint32_t number) {
    uint32_t value = 0;
    // For 42 the digits 2 and 4 go to shifts 0 and 4 and give 0x42. The seven digits that
    // MakeUniqueEntryId uses at most take 28 bits, so they fit.
    for (uint32_t shift = 0; number != 0; shift += 4, number /= 10)
        value |= (number % 10) << shift;
    return value;
}

}  // namespace

ResultCode IsoDirectory::MakeUniqueEntryId(uint8_t kind, const char16_t* name, IsoObjectId* id, bool check,
                                           bool strict) const {
    ResultCode result = fileSet_->MakeIdFromObjectName(kind, name, id, strict);
    // Without `check` the identifier is handed back as made, without a look at the siblings.
    if (result != kSuccess || !check)
        return result;
    IsoDirEntry* found = nullptr;
    result = FindEntry(*id, &found);
    if (result == kNotFound)
        return kSuccess;
    if (result != kSuccess)
        return result;
    if (strict || fileSet_->rules.uniqueMode != ISO_UNIQUE_DECIMAL)
        return kNameTaken;

    // Numbers of d digits are tried, highest first, then by halving: this finds
    // the lowest free number when the taken ones run up from the lowest. A
    // number that only may be taken (same fingerprint) counts as taken.
    IsoNameParts parts;
    fileSet_->SplitName(kind, name, &parts);
    IsoObjectId candidate;
    // A number whose identifier cannot be composed counts as taken, so the search moves on instead
    // of failing.
    auto isFree = [&](uint32_t number, uint32_t digits) {
        bool altered = false;
        if (fileSet_->ComposeIdentifier(kind, parts, DecimalAsHex(number), digits, &candidate, &altered) != kSuccess)
            return false;
        return !MayHold(candidate);
    };
    uint32_t lowest = 1;
    for (uint32_t digits = 1; digits <= 7; ++digits, lowest *= 10) {
        const uint32_t first = digits == 1 ? 1 : lowest;
        uint32_t high = lowest * 10 - 1;
        // When the highest number of this length is taken, the whole length is passed over, even
        // if lower numbers in it are free.
        if (!isFree(high, digits))
            continue;
        uint32_t low = first;
        // `high` is free throughout, so the loop ends on a free number. With 1 to 4 taken, 9 is
        // free; then 5 is free, 3 is taken, 4 is taken, and both ends meet at 5. Seven digits need
        // about 24 tries at most.
        while (low < high) {
            const uint32_t middle = low + (high - low) / 2;
            if (isFree(middle, digits))
                high = middle;
            else
                low = middle + 1;
        }
        bool altered = false;
        // `candidate` holds the last number tried, which need not be the one found (4 in the
        // example above), so the identifier is composed again for `high`.
        return fileSet_->ComposeIdentifier(kind, parts, DecimalAsHex(high), digits, id, &altered);
    }
    return kNameTaken;
}

ResultCode IsoDirectory::SearchByLocation(const mxObjectInfo* info, const FsVolumeZone* zone, uint64_t offset,
                                          IsoDirEntry** entry) {
    // FindEntryByLocation searches one directory after another on its way up. The mark keeps it
    // from going again through the subtree it came from.
    if ((marks_ & kVisited) != 0)
        return kNotFound;
    marks_ |= kVisited;
    IsoDirTreeLink* tree = fileSet_->Owner() != nullptr ? fileSet_->Owner()->DirTree() : nullptr;
    for (IsoDirEntry* child = FirstChild(); child != nullptr; child = NextChild(child)) {
        if (child->IsDirectory() || child->data_ == nullptr || !child->data_->IsAtOffset(zone, offset))
            continue;
        mxObjectInfo own;
        // Without a volume entry, or when its information cannot be had, the location alone
        // decides. Otherwise size and last-write time, the latter to the second, must match too,
        // since several files may lie at one place.
        if (tree == nullptr || child->volEntry_ == nullptr ||
            tree->GetIsoObjectInfo(child->volEntry_, child, &own, nullptr) != kSuccess) {
            *entry = child;
            return kSuccess;
        }
        if (own.Size == info->Size && CompareFileTimesToSecond(own.LastWriteTime, info->LastWriteTime) == 0) {
            *entry = child;
            return kSuccess;
        }
    }
    // Subdirectories come in a second pass, so a match directly in this directory is preferred to
    // a deeper one.
    for (IsoDirEntry* child = FirstChild(); child != nullptr; child = NextChild(child)) {
        if (child->IsDirectory() &&
            static_cast<IsoDirectory*>(child)->SearchByLocation(info, zone, offset, entry) == kSuccess)
            return kSuccess;
    }
    return kNotFound;
}

void IsoDirectory::ClearVisited() {
    marks_ &= static_cast<uint8_t>(~kVisited);
    for (IsoDirEntry* child = FirstChild(); child != nullptr; child = NextChild(child)) {
        if (child->IsDirectory())
            static_cast<IsoDirectory*>(child)->ClearVisited();
    }
}

ResultCode IsoDirectory::FindEntryByLocation(const mxObjectInfo* info, const FsVolumeZone* zone, uint64_t offset,
                                             IsoDirEntry** entry) {
    *entry = nullptr;
    if (info == nullptr)
        return kNotFound;
    ResultCode result = kNotFound;
    IsoDirectory* top = this;
    // The search widens step by step: this subtree first, then the parent's, up to the root. A
    // match near the starting point is therefore found first.
    for (IsoDirectory* directory = this; directory != nullptr; directory = directory->parent_) {
        top = directory;
        result = directory->SearchByLocation(info, zone, offset, entry);
        if (result == kSuccess || directory->IsRoot())
            break;
    }
    // The marks set on the way all lie at or below `top`, so clearing from there removes them,
    // after a hit as well as after a miss. A mark left behind would hide its directory from the
    // next search.
    top->ClearVisited();
    return result;
}

ResultCode IsoDirectory::SortEntries() {
    // Walking the children costs a cache miss each: skip it while nothing changed.
    if (!unsorted_)
        return kSuccess;
    size_t count = 0;
    size_t unsorted = 0;
    size_t bytes = 0;
    for (IsoDirEntry* child = FirstChild(); child != nullptr; child = NextChild(child)) {
        ++count;
        bytes += child->idLength_;
        if (!child->IsSorted())
            ++unsorted;
    }
    // This happens when the new children were removed again before the sort. The others are still
    // in order in the list.
    if (unsorted == 0) {
        unsorted_ = false;
        return kSuccess;
    }

    // Each key knows where its identifier's extension begins: the sort compares
    // each key many times.
    struct Key {
        IsoDirEntry* entry;
        const uint8_t* bytes;
        uint32_t length;
        uint32_t dot;
        uint32_t order;
    };
    // One block serves three arrays. With 10 children of which 3 are new, `fresh` takes places 0
    // to 2, `placed` 3 to 9 and `merged` 10 to 19.
    auto* keys = static_cast<Key*>(malloc(count * sizeof(Key) * 2));
    auto* store = static_cast<uint8_t*>(malloc(bytes != 0 ? bytes : 1));
    if (keys == nullptr || store == nullptr) {
        free(keys);
        free(store);
        ReportInternalError("IsoDirectory::SortEntries()");
        return kInternalError;
    }
    // The keys are read once; the new children are sorted among themselves and
    // then merged with the children already in order.
    Key* fresh = keys;
    Key* placed = keys + unsorted;
    Key* merged = keys + count;
    size_t freshCount = 0;
    size_t placedCount = 0;
    size_t at = 0;
    uint32_t order = 0;
    for (IsoDirEntry* child = FirstChild(); child != nullptr; child = NextChild(child)) {
        // List and marks are still unchanged here, so a failed read leaves the directory as it was
        // and the next call starts over.
        if (child->ReadIdBytes(store + at) != kSuccess) {
            free(keys);
            free(store);
            ReportInternalError("IsoDirectory::SortEntries()");
            return kInternalError;
        }
        const Key key{child, store + at, child->idLength_, FindDot(store + at, child->idLength_, fileSet_->Type()),
                      order++};
        at += child->idLength_;
        if (child->IsSorted())
            placed[placedCount++] = key;
        else
            fresh[freshCount++] = key;
    }
    const uint32_t type = fileSet_->Type();
    // Identifiers can compare as equal, and std::sort does not keep the order of equals. The
    // position in the list settles such ties.
    auto less = [type](const Key& a, const Key& b) {
        const int compared = CompareSplitIdentifiers(a.bytes, a.length, a.dot, b.bytes, b.length, b.dot, type);
        return compared != 0 ? compared < 0 : a.order < b.order;
    };
    std::sort(fresh, fresh + freshCount, less);
    size_t i = 0;
    size_t j = 0;
    size_t k = 0;
    // Children already in order only take part in this linear merge, so a few new names in a large
    // directory do not cost a full sort. On a tie the child placed earlier stays in front.
    while (i < placedCount || j < freshCount) {
        if (j == freshCount ||
            (i < placedCount &&
             CompareSplitIdentifiers(placed[i].bytes, placed[i].length, placed[i].dot, fresh[j].bytes,
                                     fresh[j].length, fresh[j].dot, type) <= 0))
            merged[k++] = placed[i++];
        else
            merged[k++] = fresh[j++];
    }
    // The order is kept when an array for it can be had; the layout walks the list otherwise.
    if (orderCount_ < k || order_ == nullptr) {
        // `orderCount_` also serves as the known capacity: the array is kept while it covers the
        // children, and replaced when it is too short.
        free(order_);
        orderCount_ = 0;
        order_ = static_cast<IsoDirEntry**>(malloc(k * sizeof(IsoDirEntry*) + 1));
    }
    for (size_t n = 0; n < k; ++n) {
        // Each child moves to the end of the list in turn, so after the last one the list has the
        // merged order as well. The walk without an array relies on this.
        children_.PushBack(merged[n].entry);
        merged[n].entry->marks_ |= kSorted;
        if (order_ != nullptr)
            order_[n] = merged[n].entry;
    }
    if (order_ != nullptr)
        orderCount_ = k;
    orderValid_ = order_ != nullptr;
    unsorted_ = false;
    free(keys);
    free(store);
    return kSuccess;
}

// ---- Directory Records ---------------------------------------------------------------

uint32_t IsoDirectory::UnitSize() const {
    // A unit is the stretch of data that a Directory Record must not cross. Sectors of 512 bytes
    // still give units of 2048, while 4096-byte sectors with as much user data give 4096.
    const FsVolumeZone* zone = records_.Zone();
    const uint32_t user = zone != nullptr ? zone->UserDataSize() : 2048;
    const uint32_t sector = zone != nullptr ? zone->SectorSize() : 2048;
    return sector < 2048 || user < 2048 ? 2048 : user;
}

namespace {

uint32_t DotRecordSize(const IsoFileSet* fileSet) {
    // Agrees with GetDirRecordSize for a one-byte identifier: 34 bytes, 48 in an XA zone, 54 with
    // copy information as well.
    uint32_t size = kDotRecordSize;
    if (IsoIsXaZone(fileSet->Zone()))
        size += kXaSystemUseSize;
    if (fileSet->Owner() != nullptr && fileSet->Owner()->HasCopyInfo())
        size += kCopyBytes;
    return size;
}

void StoreDotRecord(uint8_t* record, const IsoFileSet* fileSet, const IsoDirectory* target, uint8_t identifier) {
    const uint32_t size = DotRecordSize(fileSet);
    memset(record, 0, size);
    record[0] = static_cast<uint8_t>(size);
    // Sector and length are those of the directory the record points to, so that directory must
    // have been placed before this one is written. Identifier 0 stands for the directory itself
    // and 1 for its parent.
    IsoPut32Both(record + 2, target->Records()->GetSectorAddress());
    IsoPut32Both(record + 10, static_cast<uint32_t>(target->Records()->GetDataLength()));
    fileSet->fileTime.StoreShort(record + 18);
    record[25] = static_cast<uint8_t>(2 | ((target->Attributes() & ISO_ATTR_HIDDEN) != 0 ? 1 : 0));
    IsoPut16Both(record + 28, 1);
    record[32] = 1;
    record[33] = identifier;
    if (IsoIsXaZone(fileSet->Zone())) {
        uint8_t* use = record + kDotRecordSize;
        use[4] = 0x88;
        use[6] = 'X';
        use[7] = 'A';
    }
}

}  // namespace

// Steps through the children in their sorted order: through the array of the
// last sort when it holds, else along the list. The entries lie scattered in
// memory, so the array walk asks for the entries a few steps on, and for their
// data objects, before it reaches them: their reads overlap instead of coming
// one after the other.
class IsoChildWalk {
public:
    // The walk holds pointers into the directory's array or list, so it is good only while the
    // children stay unchanged. Copies go on independently, which the read-ahead window uses to
    // look forward.
    explicit IsoChildWalk(const IsoDirectory* directory)
        : directory_(directory),
          order_(directory->orderValid_ ? directory->order_ : nullptr),
          count_(order_ != nullptr ? directory->orderCount_ : 0) {
        if (order_ != nullptr) {
            for (size_t n = 0; n < kEntryAhead && n < count_; ++n)
                FetchEntry(order_[n]);
            child_ = count_ != 0 ? order_[0] : nullptr;
        } else {
            child_ = directory->FirstChild();
        }
    }

    const IsoDirEntry* Child() const { return child_; }

    void Next() {
        if (order_ == nullptr) {
            child_ = directory_->NextChild(child_);
            return;
        }
        ++at_;
        if (at_ + kEntryAhead < count_)
            FetchEntry(order_[at_ + kEntryAhead]);
        // Finding the data object means reading the entry. At this distance the entry was asked
        // for eight steps earlier, so that read should no longer have to wait.
        if (at_ + kDataAhead < count_ && order_[at_ + kDataAhead]->data_ != nullptr)
            __builtin_prefetch(order_[at_ + kDataAhead]->data_);
        child_ = at_ < count_ ? order_[at_] : nullptr;
    }

private:
    static constexpr size_t kEntryAhead = 16;
    static constexpr size_t kDataAhead = 8;

    // What the record size reads may straddle two cache lines.
    static void FetchEntry(const IsoDirEntry* entry) {
        __builtin_prefetch(&entry->fileSet_);
        __builtin_prefetch(&entry->kind_);
    }

    const IsoDirectory* directory_;
    IsoDirEntry* const* order_;
    size_t count_;
    size_t at_ = 0;
    const IsoDirEntry* child_ = nullptr;
};

ResultCode IsoDirectory::Place() {
    // A directory that has its place keeps its size; counting again could change it after other
    // data was placed behind it.
    if (records_.HasFlags(ZD_PLACED))
        return kSuccess;
    ResultCode result = SortEntries();
    if (result != kSuccess)
        return result;
    const uint32_t unit = UnitSize();
    const uint32_t sector = records_.Zone()->SectorSize();
    uint64_t units = 1;
    // Take units of 2048 and records of 46 bytes without extras. The two dot records use 68, so 43
    // records fit in the first unit (68 + 1978 = 2046) and 44 in each later one. A hundred files
    // need 43 + 44 + 13, which is three units. Write has to break at the same points.
    uint32_t used = 2 * DotRecordSize(fileSet_);
    for (IsoChildWalk walk(this); walk.Child() != nullptr; walk.Next()) {
        const uint32_t size = walk.Child()->GetDirRecordSize();
        if (size == 0)
            continue;
        if (used + size > unit) {
            ++units;
            used = 0;
        }
        used += size;
    }
    // Where sectors are larger than the units, as with 2336 against 2048, each unit takes a whole
    // sector, and Write steps by the same stride.
    records_.SetSize(units * (unit > sector ? unit : sector));
    return kSuccess;
}

// ---- reading the records' parts ahead ----------------------------------------------
// Directory Records go out in name order, which scatters over the stores that
// hold the identifiers and the source records: a directory of a hundred
// thousand names would read a page of each store for every name. The window
// reads what the next names need in the order the stores hold it, so that
// each page is read once for the whole window.
class IsoRecordWindow {
public:
    static constexpr uint32_t kEntries = 32768;

    explicit IsoRecordWindow(const IsoDirectory* directory) : directory_(directory) {}
    ~IsoRecordWindow() {
        free(items_);
        free(sources_);
        free(bytes_);
    }
    IsoRecordWindow(const IsoRecordWindow&) = delete;
    IsoRecordWindow& operator=(const IsoRecordWindow&) = delete;

    // What `child` needs: read now with the children that follow it when it is
    // not the next one read before. Null (the child reads for itself) when
    // there is no memory for the window; a failed read gives its result.
    ResultCode SourceOf(const IsoChildWalk& at, const IsoRecordSource** source) {
        *source = nullptr;
        // Records are asked for in name order, so normally the next source is the right one. Any
        // other child, or the end of the window, starts a new fill at that child. The source
        // handed out points into the window and is good until the next fill.
        if (next_ == count_ || sources_[next_].entry != at.Child()) {
            const ResultCode result = Fill(at);
            if (result != kSuccess || count_ == 0)
                return result;
        }
        *source = &sources_[next_++];
        return kSuccess;
    }

private:
    struct Item {
        const IsoDirEntry* entry;
        uint32_t record;   // where the identifier lies in the store
        uint32_t index;    // the entry's place in name order in the window
        uint32_t at;       // where its bytes go in bytes_
    };

    ResultCode Fill(const IsoChildWalk& from) {
        // The count stays 0 until all sources are complete, so a failure or a lack of memory never
        // leaves a half-filled window that looks usable.
        count_ = 0;
        next_ = 0;
        size_t bytes = 0;
        uint32_t count = 0;
        // A copy of the walk runs ahead, so the caller's position does not move. This pass counts,
        // the next one fills; both skip entries without a record, so that sources and written
        // records correspond one to one.
        for (IsoChildWalk walk = from; walk.Child() != nullptr && count < kEntries; walk.Next()) {
            if (walk.Child()->GetDirRecordSize() == 0)
                continue;
            ++count;
            bytes += walk.Child()->idLength_;
        }
        if (!Reserve(count, bytes))
            return kSuccess;
        uint32_t at = 0;
        uint32_t index = 0;
        for (IsoChildWalk walk = from; index < count; walk.Next()) {
            const IsoDirEntry* child = walk.Child();
            if (child->GetDirRecordSize() == 0)
                continue;
            items_[index] = Item{child, child->idRecord_, index, at};
            at += child->idLength_;
            ++index;
        }
        // The reads follow the store, not the names. `index` then leads each result back to its
        // place in name order.
        std::sort(items_, items_ + count, [](const Item& a, const Item& b) { return a.record < b.record; });
        const IsoVolume* volume = directory_->fileSet_->Owner();
        IsoDirTreeLink* tree = volume != nullptr ? volume->DirTree() : nullptr;
        for (uint32_t i = 0; i < count; ++i) {
            const Item& item = items_[i];
            IsoRecordSource& source = sources_[item.index];
            source = IsoRecordSource{item.entry, bytes_ + item.at, false, 0};
            const ResultCode result = item.entry->ReadIdBytes(bytes_ + item.at);
            if (result != kSuccess)
                return result;
            mxObjectInfo info;
            if (item.entry->TakesOwnTime(tree) &&
                tree->GetIsoObjectInfo(item.entry->volEntry_, const_cast<IsoDirEntry*>(item.entry), &info,
                                       nullptr) == kSuccess) {
                source.timeKnown = true;
                source.lastWrite = info.LastWriteTime;
            }
        }
        count_ = count;
        return kSuccess;
    }

    bool Reserve(uint32_t count, size_t bytes) {
        if (count > capacity_) {
            // The old contents need not be saved, because Fill writes them anew. If only one of
            // the two arrays can be had, the capacity stays 0, and a later call or the destructor
            // frees the other.
            free(items_);
            free(sources_);
            items_ = static_cast<Item*>(malloc(count * sizeof(Item)));
            sources_ = static_cast<IsoRecordSource*>(malloc(count * sizeof(IsoRecordSource)));
            capacity_ = items_ != nullptr && sources_ != nullptr ? count : 0;
            if (capacity_ == 0)
                return false;
        }
        if (bytes > byteCapacity_ || bytes_ == nullptr) {
            free(bytes_);
            bytes_ = static_cast<uint8_t*>(malloc(bytes != 0 ? bytes : 1));
            byteCapacity_ = bytes_ != nullptr ? bytes : 0;
            if (bytes_ == nullptr)
                return false;
        }
        return true;
    }

    const IsoDirectory* directory_;
    Item* items_ = nullptr;
    IsoRecordSource* sources_ = nullptr;
    uint8_t* bytes_ = nullptr;
    uint32_t capacity_ = 0;
    size_t byteCapacity_ = 0;
    uint32_t count_ = 0;
    uint32_t next_ = 0;
};

ResultCode IsoDirectory::Write(void* ctx) {
    FsVolumeZone* zone = records_.Zone();
    void* bufferPointer = nullptr;
    ResultCode result = zone->GetRecBuf(ctx, &bufferPointer);
    if (result != kSuccess)
        return result;
    auto* buffer = static_cast<uint8_t*>(bufferPointer);
    const uint32_t unit = UnitSize();
    const uint32_t sector = zone->SectorSize();
    const uint32_t stride = unit > sector ? unit : sector;
    const uint32_t header = sector == kIsoXaSectorSize ? kIsoSubheaderSize : 0;
    const uint64_t units = records_.Size() / stride;
    // Guards the buffer arithmetic below: the size must be a whole number of strides, at least
    // one, and a unit with its subheader must fit in a stride.
    if (units == 0 || units * stride != records_.Size() || header + unit > stride) {
        ReportInternalError("Inconsistencies detected in IsoDirectory::Command(WRITE)");
        return kInternalError;
    }
    // As many whole strides as the buffer holds are collected before they are sent, so a large
    // directory needs fewer calls.
    const uint32_t batch = kRecBufferSize / stride;
    IsoChildWalk walk(this);
    IsoRecordWindow window(this);
    uint32_t pending = 0;
    for (uint64_t n = 0; n < units; ++n) {
        uint8_t* slot = buffer + uint64_t{pending} * stride;
        memset(slot, 0, stride);
        // The last unit of the directory gets another submode than the rest: 0x89 also carries the
        // end-of-record and end-of-file bits of CD-ROM XA, 0x08 marks plain data.
        if (header != 0)
            IsoPutSubheader(slot, n + 1 == units ? 0x89 : 0x08);
        uint8_t* data = slot + header;
        uint32_t used = 0;
        if (n == 0) {
            StoreDotRecord(data, fileSet_, this, 0);
            used = DotRecordSize(fileSet_);
            // The root has no directory above it, so its ".." record points to itself.
            StoreDotRecord(data + used, fileSet_, IsRoot() ? this : parent_, 1);
            used += DotRecordSize(fileSet_);
        }
        for (; walk.Child() != nullptr; walk.Next()) {
            const IsoDirEntry* child = walk.Child();
            const uint32_t size = child->GetDirRecordSize();
            if (size == 0)
                continue;
            // An entry added or renamed after placing has lost its mark. The space was counted
            // without it or with its old length, so writing stops.
            if (!child->IsSorted()) {
                ReportInternalError("Incorrectly sorted entry found in IsoDirectory::Command(WRITE)");
                return kInternalError;
            }
            // The walk does not move on here, so this child opens the next unit. The rest of the
            // current one stays zero from the memset above.
            if (used + size > unit)
                break;
            const IsoRecordSource* source = nullptr;
            result = window.SourceOf(walk, &source);
            if (result != kSuccess)
                return result;
            result = child->StoreDirRecord(data + used, source);
            if (result != kSuccess)
                return result;
            used += size;
        }
        // The buffer goes out when it is full or when the last unit is done, and filling starts
        // again at its beginning.
        if (++pending == batch || n + 1 == units) {
            result = zone->SendRecData(ctx, buffer, pending * stride);
            if (result != kSuccess)
                return result;
            pending = 0;
        }
    }
    // The placed units are used up. A child that still needs a record means that the records grew
    // after placing; children without a record may be left over.
    for (; walk.Child() != nullptr; walk.Next()) {
        if (walk.Child()->GetDirRecordSize() != 0) {
            ReportInternalError("Inconsistencies detected in IsoDirectory::Command(WRITE)");
            return kInternalError;
        }
    }
    return kSuccess;
}

ResultCode IsoDirRecords::Command(void* ctx, uint32_t op) {
    switch (op) {
    case ZONE_DATA_ADOPT: {
        const uint32_t sector = Zone() != nullptr ? Zone()->SectorSize() : 2048;
        // Directories start on a boundary of at least 2048 bytes: 512-byte sectors give 2048,
        // 2336-byte sectors give 2336.
        SetAlignment(sector > 2048 ? sector : 2048);
        return kSuccess;
    }
    case ZONE_DATA_PLACE:
        return directory_->Place();
    case ZONE_DATA_WRITE:
        return directory_->Write(ctx);
    default:
        return kInternalError;
    }
}
