// The names, directories and lookups of the UDF file set; the File Entries are
// udf_file_entry.cpp, the File Set Descriptor and the identifier rules
// udf_file_set.cpp.
#include "fs/udf/udf_directory.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "base/char_class.h"
#include "base/charset.h"
#include "base/cs.h"
#include "base/report.h"
#include "fs/udf/udf_volume.h"
#include "platform/charlib.h"
#include "platform/message_ids.h"
#include "qnapi32.h"

namespace {

// Reports and gives the code in one expression, so that callers can write return Internal(...).
[[nodiscard]] ResultCode Internal(const char* text) {
    ReportInternalError(text);
    return kInternalError;
}

// A refused placement: the path the entry would have below `directory` and the limit.
void ReportPlacement(const UdfDirectory* directory, const char16_t* name, const char* what, uint32_t limit,
                     const char* unit) {
    // Room for the longest path GetPath writes, a separator, a name of 255 characters and the
    // terminator.
    char16_t path[1024 + 256 + 2];
    directory->GetPath(path);
    size_t length = 0;
    while (path[length] != 0)
        ++length;
    // The root's path is a lone backslash. Dropping it keeps the separator added below from
    // appearing twice.
    if (length == 1)   // the root
        length = 0;
    path[length++] = u'\\';
    for (size_t i = 0; name[i] != 0 && length + 1 < sizeof path / sizeof path[0]; ++i)
        path[length++] = name[i];
    path[length] = 0;
    char text[160];
    snprintf(text, sizeof text, "%s %u %s, the UDF limit", what, static_cast<unsigned>(limit), unit);
    ReportRefusedW(path, text);
}

bool IsDotName(const char16_t* name, uint32_t length, uint32_t dots) {
    if (length != dots)
        return false;
    for (uint32_t i = 0; i < dots; ++i) {
        if (name[i] != u'.')
            return false;
    }
    return true;
}

uint32_t WideLength(const char16_t* text) {
    uint32_t length = 0;
    // A null text counts as empty.
    while (text != nullptr && text[length] != 0)
        ++length;
    return length;
}

}  // namespace

void UdfObjectId::Clear() {
    // Clears the object bytewise, so the type must stay plain data without virtual functions or
    // owning members.
    memset(this, 0, sizeof *this);
}

// ---- UdfDirEntry -----------------------------------------------------------------

UdfDirEntry::UdfDirEntry(UdfFileSet* fileSet) : fileSet(fileSet) {}

// For a directory, ~UdfDirectory has already left the parent and let go of the ICB, because its
// members are gone when this body runs. The first two calls then return at once.
UdfDirEntry::~UdfDirEntry() {
    LeaveParent();
    (void)AttachIcb(nullptr);
    if (volDirEntry != nullptr) {
        // The tree reads the back link to find the record it clears.
        if (fileSet->tree != nullptr)
            fileSet->tree->OnUdfDEDestroyed(this);
        volDirEntry = nullptr;
    }
    if (record != kUdfNoRecord) {
        (void)fileSet->store.FreeFixedRecord(record);
        record = kUdfNoRecord;
    }
    Unhash();
}

void UdfDirEntry::LeaveParent() {
    if (parent == nullptr)
        return;
    UdfDirectory* old = parent;
    // Each subdirectory holds one link on its parent's ICB, through the parent descriptor it
    // records. Files hold none.
    if (isDirectory_ && old->icb != nullptr && old->icb->linkCount > 0)
        --old->icb->linkCount;
    parent = nullptr;
    node.Unlink();
    Unhash();
}

ResultCode UdfDirEntry::AttachIcb(UdfFEICB* newIcb) {
    if (newIcb == icb)
        return kSuccess;
    // The root is named by the File Set Descriptor, not by an identifier
    // descriptor: its own name is no link (ECMA-167 4/14.9.6).
    const bool counts = !(isDirectory_ && static_cast<const UdfDirectory*>(this)->root);
    // The limit is tested before anything changes, so a refused entry keeps its old ICB.
    if (newIcb != nullptr && counts && newIcb->linkCount >= 65535) {
        ReportText(LEVEL_ERROR, "Too many links for this object");
        return kNotAllowed;
    }
    if (icb != nullptr) {
        // The names of one ICB form a single list through nextSameIcb. Walking the address of each
        // link removes the first name and a later one in the same way.
        for (UdfDirEntry** at = &icb->firstName; *at != nullptr; at = &(*at)->nextSameIcb) {
            if (*at == this) {
                *at = nextSameIcb;
                break;
            }
        }
        if (counts && icb->linkCount > 0)
            --icb->linkCount;
        nextSameIcb = nullptr;
    }
    icb = newIcb;
    if (icb != nullptr) {
        nextSameIcb = icb->firstName;
        icb->firstName = this;
        if (counts)
            ++icb->linkCount;
    }
    return kSuccess;
}

// Moves the entry between directories and keeps the parents' link counts, the depths and the name
// index in step. Both refusals come before LeaveParent, so a refused entry stays where it was. A
// null directory only detaches it.
ResultCode UdfDirEntry::SetParent(UdfDirectory* directory) {
    if (directory == parent)
        return kSuccess;
    if (isDirectory_ && directory != nullptr && directory != this) {
        if (directory->icb == nullptr)
            return Internal("Directory has no ICB assigned to it in UdfDirEntry::SetParent()");
        if (directory->icb->linkCount >= 65535) {
            ReportText(LEVEL_ERROR, "Too many links for the parent directory");
            return kNotAllowed;
        }
    }
    LeaveParent();
    if (directory == nullptr)
        return kSuccess;
    parent = directory;
    if (isDirectory_) {
        UdfDirectory* self = static_cast<UdfDirectory*>(this);
        if (directory->icb != nullptr)
            ++directory->icb->linkCount;
        // The new depth is carried down the whole subtree: below a directory of depth 2 this one
        // gets 3 and its subdirectories 4.
        self->SetDepth(directory == this ? 0 : static_cast<uint16_t>(directory->depth + 1));
    }
    // The root is its own parent but must not be in its own child list, or walks over the children
    // would come back to it.
    if (directory != this)
        directory->children.PushBack(this);
    Rehash();
    return kSuccess;
}

void UdfDirEntry::Unhash() {
    fileSet->index.Remove(this);
}

void UdfDirEntry::Rehash() {
    // Only entries with a real parent and a stored name are indexed. The root and detached entries
    // are therefore not found by hash.
    if (parent == nullptr || parent == this || record == kUdfNoRecord)
        Unhash();
    else
        fileSet->index.Insert(this);
}

// Stores the identifier as the entry's name. The raw bytes go to a 256-byte record in the file
// set's store, allocated on first use; only the hash, the print and the length stay in the entry,
// and GetObjectId rebuilds the rest.
ResultCode UdfDirEntry::CheckObjectId(const UdfObjectId* id) {
    if (id == nullptr)
        return kBadParameter;
    // Two or more raw bytes must have decoded text beside them; an id without it was not
    // completed.
    if (id->rawLength >= 2 && id->decodedLength == 0)
        return Internal("Incomplete object identifier detected in UdfDirEntry::CheckObjectId()");
    if (record == kUdfNoRecord) {
        const ResultCode result = fileSet->store.AllocFixedRecord(&record);
        if (result != kSuccess) {
            // Makes sure the destructor does not free a record that was never allocated.
            record = kUdfNoRecord;
            return result;
        }
    }
    const ResultCode result = fileSet->store.WriteFixedRecord(record, 256, id->raw);
    if (result != kSuccess)
        return result;
    hash = id->hash;
    print_ = id->print;
    idLength = id->rawLength;
    // The index key comes from the hash and the print, so the entry is filed again after they
    // change.
    Rehash();
    return kSuccess;
}

ResultCode UdfDirEntry::Rename(const char16_t* name, bool strict) {
    UdfObjectId id;
    bool altered = false;
    const ResultCode result = fileSet->MakeIdFromObjectName(IsDirectory() ? UDF_KIND_DIRECTORY : UDF_KIND_FILE, name,
                                                            &id, strict, 0, 0, &altered);
    if (result != kSuccess)
        return result;
    return CheckObjectId(&id);
}

ResultCode UdfDirEntry::GetObjectId(UdfObjectId* id) const {
    id->Clear();
    // An entry that has no name yet gives a cleared id and success, not an error.
    if (record == kUdfNoRecord || idLength == 0)
        return kSuccess;
    const ResultCode result = fileSet->store.ReadFixedRecord(record, 256, id->raw);
    if (result != kSuccess)
        return result;
    id->rawLength = idLength;
    // The record has a fixed size, so whatever follows the identifier is cleared before the
    // decoded form is made.
    memset(id->raw + idLength, 0, sizeof id->raw - idLength);
    fileSet->CompleteId(id);
    return kSuccess;
}

ResultCode UdfDirEntry::GetName(char16_t* name, uint32_t capacity) const {
    if (name == nullptr || capacity == 0)
        return kBadParameter;
    name[0] = 0;
    UdfObjectId id;
    const ResultCode result = GetObjectId(&id);
    if (result != kSuccess)
        return result;
    // The capacity includes the terminator: 256 allows 255 characters, and a longer name is cut
    // without an error.
    uint32_t count = id.decodedLength < capacity - 1 ? id.decodedLength : capacity - 1;
    memcpy(name, id.decoded, count * sizeof(char16_t));
    name[count] = 0;
    return kSuccess;
}

// Collects the entries from here up to the root, then writes their names in reverse. The caller's
// buffer must hold 1024 characters. The root gives a single backslash, and a detached entry gives
// a path that starts at its topmost ancestor.
void UdfDirEntry::GetPath(char16_t* path) const {
    constexpr uint32_t kRoom = 1024;
    path[0] = 0;
    const UdfDirEntry* chain[kRoom];
    uint32_t levels = 0;
    for (const UdfDirEntry* at = this; at != nullptr && at->parent != at && levels < kRoom; at = at->parent)
        chain[levels++] = at;
    if (levels == 0) {
        path[0] = u'\\';
        path[1] = 0;
        return;
    }
    uint32_t length = 0;
    while (levels != 0) {
        const UdfDirEntry* entry = chain[--levels];
        char16_t name[256];
        // An unreadable name becomes a question mark, so that messages still get a path.
        if (entry->GetName(name, 256) != kSuccess) {
            name[0] = u'?';
            name[1] = 0;
        }
        const uint32_t nameLength = WideLength(name);
        // A name that does not fit is replaced by a backslash and three dots; a shorter name after
        // it may still be added.
        if (length + 1 + nameLength < kRoom) {
            path[length++] = u'\\';
            memcpy(path + length, name, nameLength * sizeof(char16_t));
            length += nameLength;
        } else if (length + 4 < kRoom) {
            memcpy(path + length, u"\\...", 4 * sizeof(char16_t));
            length += 4;
        } else {
            // Reached only with a length of 1020 or more, so the dots overwrite the tail and leave
            // no gap. At length 1023 no later name fits, and this branch repeats with the same
            // result.
            memcpy(path + 1020, u"...", 3 * sizeof(char16_t));
            length = 1023;
        }
        path[length] = 0;
    }
}

ResultCode UdfDirEntry::GetObjectInfo(mxObjectInfo* info) const {
    memset(info, 0, sizeof *info);
    info->StructLength = sizeof *info;
    if (icb == nullptr)
        return Internal("Object has no ICB assigned to it in UdfDirEntry::GetObjectInfo()");
    info->Attributes = (IsDirectory() ? MXOBJ_DIRECTORY : 0u) | (attributes & (UDF_ATTR_READ_ONLY | UDF_ATTR_HIDDEN));
    // Entries have no time of their own here: all three fields show the volume's file time.
    const uint64_t time = fileSet->volume->fileTime.FileTime();
    info->CreationTime = info->LastAccessTime = info->LastWriteTime = time;
    const FsVolumeZoneData* data = icb->data;
    if (data == nullptr) {
        // An object without data has no address, which this value marks.
        info->StartSector = 0xFFFFFFFFu;
        info->Size = 0;
    } else {
        info->StartSector = data->GetSectorAddress();
        info->Size = data->GetDataLength();
        if ((data->Flags() & ZD_RECORDED) != 0)
            info->Attributes |= MXOBJ_RECORDED;
    }
    return kSuccess;
}

// Counts stored identifier bytes, not characters, plus one separator for each level. Identifiers
// of 5 and 9 bytes give 6 + 10 = 16, and the root gives 0.
uint32_t UdfDirEntry::PathLength() const {
    uint32_t length = 0;
    for (const UdfDirEntry* at = this; at != nullptr && at->parent != at; at = at->parent)
        length += at->idLength + 1u;
    return length;
}

// ---- UdfDirectory ------------------------------------------------------------------

UdfDirectory::UdfDirectory(UdfFileSet* fileSet, bool root)
    : UdfDirEntry(fileSet), part(this), ownIcb(fileSet, UDF_OBJECT_DIRECTORY, &part, false), root(root) {
    // Must be set before AttachIcb, which looks at the root flag only for directories.
    isDirectory_ = true;
    const uint32_t priority = root ? UDF_PRIORITY_ROOT : UDF_PRIORITY_ENTRY;
    (void)part.SetDataPriority(priority);
    (void)ownIcb.SetDataPriority(priority);
    if (root) {
        // The root keeps unique id 0.
        ownIcb.marks |= UdfFEICB::MARK_UNIQUE_ID;
        (void)AttachIcb(&ownIcb);
        // Being its own parent is what marks the root: the upward walks stop where at->parent
        // equals at.
        parent = this;
        // AttachIcb counts no link for the root's name, so this is the first one.
        ++ownIcb.linkCount;   // its own parent descriptor
    } else {
        (void)AttachIcb(&ownIcb);
    }
}

UdfDirectory::~UdfDirectory() {
    // The children go first, while this directory's ICB still exists: each subdirectory lowers its
    // link count on leaving.
    DeleteChildren();
    // Takes back the link the constructor added. With parent cleared, the LeaveParent call below
    // does nothing for the root.
    if (parent == this) {
        parent = nullptr;
        if (ownIcb.linkCount > 0)
            --ownIcb.linkCount;
    }
    // Has to happen here and not only in the base destructor: ownIcb is a member and is destroyed
    // before that one runs.
    LeaveParent();
    (void)AttachIcb(nullptr);
    // Open listings are the volume's; they only lose their directory.
    while (ListItem* listing = listings.First())
        listing->node.Unlink();
}

void UdfDirectory::DeleteChildren() {
    // Deleting a child unlinks it, so FirstChild gives the next one until the list is empty.
    while (UdfDirEntry* child = FirstChild())
        delete child;
}

void UdfDirectory::SetDepth(uint16_t value) {
    depth = value;
    for (UdfDirEntry* child = FirstChild(); child != nullptr; child = NextChild(child)) {
        if (child->isDirectory_)
            static_cast<UdfDirectory*>(child)->SetDepth(static_cast<uint16_t>(value + 1));
    }
}

// Measures what hangs below this directory: the levels of subdirectories and the longest path in
// bytes, separators included. A subdirectory with a 3-byte identifier that holds a file with a
// 5-byte one gives depth 1 and path 4 + 6 = 10. Files add no level, and an empty directory gives 0
// for both.
void UdfDirectory::SubtreeLimits(uint32_t* maxDepth, uint32_t* maxPath) const {
    uint32_t deepest = 0;
    uint32_t longest = 0;
    for (const UdfDirEntry* child = FirstChild(); child != nullptr; child = NextChild(child)) {
        uint32_t path = child->idLength + 1u;
        if (child->isDirectory_) {
            uint32_t below = 0;
            uint32_t belowPath = 0;
            static_cast<const UdfDirectory*>(child)->SubtreeLimits(&below, &belowPath);
            if (below + 1 > deepest)
                deepest = below + 1;
            path += belowPath;
        }
        if (path > longest)
            longest = path;
    }
    *maxDepth = deepest;
    *maxPath = longest;
}

// Makes an entry with its identifier and, if add is set, links it into this directory. Otherwise
// the caller owns the entry and has to add or delete it. The output stays null on any failure.
ResultCode UdfDirectory::CreateEntry(uint32_t kind, const UdfObjectId* id, UdfDirEntry** entry, bool add) {
    *entry = nullptr;
    UdfDirEntry* made = nullptr;
    if (kind == UDF_KIND_DIRECTORY) {
        made = new UdfDirectory(fileSet, false);
        if (made == nullptr)
            return QN_OUT_OF_MEMORY();
    } else {
        made = new UdfDirEntry(fileSet);
        if (made == nullptr)
            return QN_OUT_OF_MEMORY();
    }
    ResultCode result = made->CheckObjectId(id);
    if (result == kSuccess && add)
        result = AddEntry(made);
    if (result != kSuccess) {
        // The destructor undoes whatever was reached: the parent link, the ICB and the name
        // record.
        delete made;
        return result;
    }
    *entry = made;
    return kSuccess;
}

ResultCode UdfDirectory::AddEntry(UdfDirEntry* entry) {
    // A directory brings its own ICB; a file entry must be given one with AttachIcb first.
    if (entry == nullptr || entry->icb == nullptr)
        return kBadParameter;
    if (entry->idLength == 0) {
        ReportText(LEVEL_ERROR, "Empty object identifier found in UdfDirectory::AddEntry()");
        return kBadIdentifier;
    }
    // A 10-byte identifier below a path of 20 bytes makes 10 + 20 + 1 = 31, which may equal the
    // limit but not exceed it.
    const bool tooLong = entry->idLength + PathLength() + 1u > fileSet->maxPathLength;
    // The root counts as a level, so depths run from 0 to maxDepth - 1: with a limit of 8, a
    // directory of depth 6 can take a subdirectory and one of depth 7 cannot. Files are held to
    // the path length only.
    if (tooLong || (entry->isDirectory_ && fileSet->maxDepth != kUdfNoDepthLimit && depth + 1u >= fileSet->maxDepth)) {
        char16_t name[256];
        if (entry->GetName(name, 256) != kSuccess) {
            name[0] = u'?';
            name[1] = 0;
        }
        if (tooLong) {
            ReportPlacement(this, name, "makes a path longer than", fileSet->maxPathLength, "bytes");
            return kPathTooLong;
        }
        ReportPlacement(this, name, "is deeper than", fileSet->maxDepth, "levels");
        return kTooDeep;
    }
    ResultCode result = entry->SetParent(this);
    if (result != kSuccess)
        return result;
    FsVolumeZone* zone = fileSet->volume->zone;
    // Without a zone the entry is only linked into the tree.
    if (zone != nullptr) {
        // An ICB shared with another name may be in the zone already and is not added twice. The
        // same holds for its data.
        if (entry->icb->Zone() == nullptr)
            result = zone->AddData(entry->icb);
        if (result == kSuccess && entry->icb->data != nullptr && entry->icb->data->Zone() == nullptr)
            result = zone->AddData(entry->icb->data);
    }
    return result;
}

// Moves an entry into this directory, renames it, or both; a null id keeps the present name. The
// limits are tested for the entry together with all that hangs below it, before anything changes,
// and checkOnly stops at that point.
ResultCode UdfDirectory::CheckMoveEntry(UdfDirEntry* entry, const UdfObjectId* id, bool checkOnly) {
    if (entry == nullptr)
        return kBadParameter;
    const uint32_t idLength = id != nullptr ? id->rawLength : entry->idLength;
    if (idLength == 0) {
        ReportText(LEVEL_ERROR, "Empty object identifier found in UdfDirectory::MoveEntry()");
        return kBadIdentifier;
    }
    uint32_t below = 0;
    uint32_t belowPath = 0;
    if (entry->isDirectory_) {
        // A directory moved below itself would leave the tree.
        for (const UdfDirEntry* at = this; at != nullptr && at->parent != at; at = at->parent) {
            // Climbs from the target towards the root; meeting the entry on the way means that the
            // target is the entry itself or lies inside it.
            if (at == entry)
                return kNotAllowed;
        }
        static_cast<UdfDirectory*>(entry)->SubtreeLimits(&below, &belowPath);
    }
    // The longest path inside the moved directory counts too: 10 + 20 + 1 with 50 bytes below
    // makes 81.
    const bool tooLong = idLength + PathLength() + 1u + belowPath > fileSet->maxPathLength;
    if (tooLong ||
        (entry->isDirectory_ && fileSet->maxDepth != kUdfNoDepthLimit && depth + 1u + below >= fileSet->maxDepth)) {
        char16_t name[256];
        if (id != nullptr) {
            memcpy(name, id->decoded, sizeof name);
            name[255] = 0;
        } else if (entry->GetName(name, 256) != kSuccess) {
            name[0] = u'?';
            name[1] = 0;
        }
        if (tooLong) {
            ReportPlacement(this, name, belowPath != 0 ? "would hold a path longer than" : "makes a path longer than",
                            fileSet->maxPathLength, "bytes");
            return kPathTooLong;
        }
        ReportPlacement(this, name, below != 0 ? "would hold directories deeper than" : "is deeper than",
                        fileSet->maxDepth, "levels");
        return kTooDeep;
    }
    if (checkOnly)
        return kSuccess;
    if (id != nullptr) {
        const ResultCode result = entry->CheckObjectId(id);
        if (result != kSuccess)
            return result;
    }
    // The entry already belongs here, so only its name may have changed and its place in the child
    // list stays.
    if (entry->parent == this) {
        entry->Rehash();
        return kSuccess;
    }
    const ResultCode result = entry->SetParent(this);
    if (result != kSuccess)
        return result;
    FsVolumeZone* zone = fileSet->volume->zone;
    if (zone != nullptr && entry->icb != nullptr && entry->icb->Zone() == nullptr)
        return zone->AddData(entry->icb);
    return kSuccess;
}

// Changes the order of the children only; no link count or index entry is touched. A null after
// puts the entry first.
ResultCode UdfDirectory::MoveEntry(UdfDirEntry* entry, UdfDirEntry* after) {
    if (entry == nullptr || entry->parent != this || entry == this || (after != nullptr && after->parent != this))
        return Internal("Illegal parameter detected in UdfDirectory::MoveEntry()");
    if (after == entry)
        return kSuccess;
    // The list's own head node stands for the position before the first child.
    ListNode::MoveAfter(&entry->node, after != nullptr ? &after->node : &children.node);
    return kSuccess;
}

namespace {

// The decoded name of an entry, upper-cased unless names are case-sensitive.
bool ComparableName(const UdfDirEntry* entry, char16_t* out) {
    UdfObjectId id;
    if (entry->GetObjectId(&id) != kSuccess)
        return false;
    // Copies the terminator along with the text, so out needs room for 256 characters.
    memcpy(out, id.decoded, (id.decodedLength + 1u) * sizeof(char16_t));
    if (!entry->fileSet->caseSensitive)
        CsStrUpperW(out);
    return true;
}

}  // namespace

// Looks up a completed identifier through the index. Hash and print narrow the candidates without
// touching the store; only then is a stored name read and compared. The two dot names are answered
// directly.
ResultCode UdfDirectory::FindEntry(const UdfObjectId* id, UdfDirEntry** entry) {
    *entry = nullptr;
    if (id->rawLength >= 2 && id->decodedLength == 0)
        return Internal("Incomplete object identifier detected in UdfDirectory::FindEntry()");
    if (IsDotName(id->decoded, id->decodedLength, 1)) {
        *entry = this;
        return kSuccess;
    }
    // The root's parent is the root itself, so going up from there stays there. A detached
    // directory also gives itself.
    if (IsDotName(id->decoded, id->decodedLength, 2)) {
        *entry = parent != nullptr ? parent : this;
        return kSuccess;
    }
    // The comparable form is made when a first name of the same hash turns up:
    // most names are new and meet none.
    char16_t wanted[256];
    bool made = false;
    for (UdfDirEntry* other = fileSet->index.Chain(this, UdfIndexKey(id->hash, id->print)); other != nullptr;
         other = other->indexLink.next) {
        // A chain may hold entries of other directories or other names, so all three values are
        // tested before the costlier read of the name.
        if (other->parent != this || other->hash != id->hash || other->print_ != id->print)
            continue;
        if (!made) {
            memcpy(wanted, id->decoded, id->decodedLength * sizeof(char16_t));
            wanted[id->decodedLength] = 0;
            if (!fileSet->caseSensitive)
                CsStrUpperW(wanted);
            made = true;
        }
        char16_t name[256];
        // The comparison takes in the terminator, so a name that merely begins with the wanted one
        // does not match.
        if (ComparableName(other, name) && memcmp(name, wanted, (id->decodedLength + 1u) * sizeof(char16_t)) == 0) {
            *entry = other;
            return kSuccess;
        }
    }
    return kNotFound;
}

// Looks up plain text as it stands, without first turning it into an identifier. A name that is
// altered when stored is therefore not found here; FindEntryByObjectName covers that case.
ResultCode UdfDirectory::FindEntryByName(const char16_t* name, UdfDirEntry** entry) {
    *entry = nullptr;
    uint32_t length = WideLength(name);
    if (IsDotName(name, length, 1)) {
        *entry = this;
        return kSuccess;
    }
    if (IsDotName(name, length, 2)) {
        *entry = parent != nullptr ? parent : this;
        return kSuccess;
    }
    // Cuts the text so that it fits wanted together with its terminator.
    if (length > kUdfMaxIdentifier)
        length = kUdfMaxIdentifier;
    char16_t wanted[256];
    memcpy(wanted, name, length * sizeof(char16_t));
    wanted[length] = 0;
    uint16_t print = 0;
    const uint16_t hash = fileSet->HashName(wanted, length, &print);
    for (UdfDirEntry* other = fileSet->index.Chain(this, UdfIndexKey(hash, print)); other != nullptr;
         other = other->indexLink.next) {
        if (other->parent != this || other->hash != hash || other->print_ != print)
            continue;
        UdfObjectId id;
        if (other->GetObjectId(&id) == kSuccess && CompareNamesW(id.decoded, wanted, fileSet->caseSensitive) == 0) {
            *entry = other;
            return kSuccess;
        }
    }
    return kNotFound;
}

ResultCode UdfDirectory::FindEntryByObjectName(const char16_t* name, UdfDirEntry** entry) {
    ResultCode result = FindEntryByName(name, entry);
    // The second search is made only in this mode, and only when the plain text was not found;
    // other errors are passed on.
    if (result != kNotFound || fileSet->uniqueNameMode != 2)
        return result;
    // The identifier may depend on the kind, so the name is converted once as a directory and once
    // as a file. A conversion that fails just skips that kind.
    for (uint32_t kind : {UDF_KIND_DIRECTORY, UDF_KIND_FILE}) {
        UdfObjectId id;
        bool altered = false;
        if (fileSet->MakeIdFromObjectName(kind, name, &id, false, 0, 0, &altered) != kSuccess)
            continue;
        result = FindEntry(&id, entry);
        if (result != kNotFound)
            return result;
    }
    return kNotFound;
}

// Makes the identifier for a new entry and, if check is set, makes sure that no sibling has it. In
// uniqueNameMode 1 a taken name is given a number unless strict is set; otherwise the result is
// kNameTaken. Nothing is stored or reserved, so the caller must add the entry before asking for
// the next name.
ResultCode UdfDirectory::MakeEntryId(uint32_t kind, const char16_t* name, UdfObjectId* id, bool check, bool strict) {
    bool altered = false;
    ResultCode result = fileSet->MakeIdFromObjectName(kind, name, id, strict, 0, 0, &altered);
    if (result != kSuccess || !check)
        return result;
    UdfDirEntry* found = nullptr;
    result = FindEntry(id, &found);
    if (result == kNotFound)
        return kSuccess;
    if (result != kSuccess)
        return result;
    if (strict || fileSet->uniqueNameMode != 1)
        return kNameTaken;

    // Probe the highest number of each digit count, then bisect to the lowest free one.
    auto isFree = [&](uint32_t number, uint32_t digits, UdfObjectId* candidate) {
        // The number is passed on as packed decimal, lowest digit in the lowest four bits: 42 with
        // 2 digits becomes 0x42.
        uint32_t bcd = 0;
        for (uint32_t i = 0, n = number; i < digits; ++i, n /= 10)
            bcd |= (n % 10) << (4 * i);
        bool changed = false;
        // A candidate that cannot be made counts as taken, and the search goes on.
        if (fileSet->MakeIdFromObjectName(kind, name, candidate, false, bcd, digits, &changed) != kSuccess)
            return false;
        UdfDirEntry* other = nullptr;
        return FindEntry(candidate, &other) == kNotFound;
    };
    uint32_t first = 1;
    // The ranges do not overlap: 1 to 9, then 10 to 99, up to 1000000 to 9999999.
    for (uint32_t digits = 1; digits <= 7; ++digits, first *= 10) {
        const uint32_t low = digits == 1 ? 1 : first;
        const uint32_t high = first * 10 - 1;
        UdfObjectId candidate;
        // If the highest number is taken, the whole digit count is treated as full and the next
        // one is tried.
        if (!isFree(high, digits, &candidate))
            continue;
        UdfObjectId answer = candidate;
        uint32_t lo = low;
        uint32_t hi = high;
        // Assumes that the taken numbers run from low upward without gaps. With 1 to 4 taken, 9 is
        // free, then 5 is free, 3 and 4 are taken, and the answer is 5. With gaps the result is
        // still a free number, though perhaps not the lowest.
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (isFree(mid, digits, &candidate)) {
                // Keeps the identifier of the lowest free number so far, because later probes
                // overwrite candidate.
                answer = candidate;
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        *id = answer;
        return kSuccess;
    }
    return kNameTaken;
}

// Finds the file whose data begin at a given place in a zone. The search starts here and widens to
// each ancestor in turn, so a match close to this directory is found before a distant one.
ResultCode UdfDirectory::FindEntryByData(const mxObjectInfo* info, const FsVolumeZone* zone, uint64_t offset,
                                         UdfDirEntry** entry) {
    *entry = nullptr;
    // Depth first from here, then from each ancestor, each directory once.
    struct Search {
        const mxObjectInfo* info;
        const FsVolumeZone* zone;
        uint64_t offset;
        UdfDirEntry* found = nullptr;

        // The place alone decides when the tree has no record for the entry or cannot give its
        // details. Otherwise size and write time must agree too, the time only to the second.
        bool Matches(UdfDirEntry* child) const {
            const UdfFEICB* icb = child->icb;
            if (icb == nullptr || icb->data == nullptr || !icb->data->IsAtOffset(zone, offset))
                return false;
            UdfFileSet* fileSet = child->fileSet;
            if (fileSet->tree == nullptr || child->volDirEntry == nullptr)
                return true;
            mxObjectInfo have;
            if (fileSet->tree->GetUdfObjectInfo(child, &have, nullptr) != kSuccess)
                return true;
            return have.Size == info->Size && CompareFileTimesToSecond(have.LastWriteTime, info->LastWriteTime) == 0;
        }
        void Walk(UdfDirectory* directory) {
            // The mark keeps a walk that starts at an ancestor from going again through the
            // subtree already searched.
            if ((directory->ownIcb.marks & UdfFEICB::MARK_VISITED) != 0 || found != nullptr)
                return;
            directory->ownIcb.marks |= UdfFEICB::MARK_VISITED;
            // The files of a directory are tested before any of its subdirectories is entered.
            for (UdfDirEntry* child = directory->FirstChild(); child != nullptr && found == nullptr;
                 child = directory->NextChild(child)) {
                if (!child->IsDirectory() && Matches(child))
                    found = child;
            }
            for (UdfDirEntry* child = directory->FirstChild(); child != nullptr && found == nullptr;
                 child = directory->NextChild(child)) {
                if (child->IsDirectory())
                    Walk(static_cast<UdfDirectory*>(child));
            }
        }
        static void Clear(UdfDirectory* directory) {
            directory->ownIcb.marks &= static_cast<uint8_t>(~UdfFEICB::MARK_VISITED);
            for (UdfDirEntry* child = directory->FirstChild(); child != nullptr; child = directory->NextChild(child)) {
                if (child->IsDirectory())
                    Clear(static_cast<UdfDirectory*>(child));
            }
        }
    } search{info, zone, offset};
    for (UdfDirectory* at = this; at != nullptr && search.found == nullptr; at = at->parent != at ? at->parent : nullptr)
        search.Walk(at);
    // Marks left behind would make the next search skip those directories, so they are cleared
    // from the root down, whether or not something was found.
    Search::Clear(&fileSet->root);
    if (search.found == nullptr)
        return kNotFound;
    *entry = search.found;
    return kSuccess;
}

// Changes the priority of the file data whose names match the pattern. An empty pattern matches
// every file, present 0 accepts any current priority, and the pattern is not applied to directory
// names. The first error ends the call, and the changes made before it remain.
ResultCode UdfDirectory::SetPriorityByPattern(bool recursive, const char16_t* pattern, uint32_t present,
                                              uint32_t priority) {
    char16_t wanted[256] = {};
    uint32_t length = WideLength(pattern);
    if (length > 255)
        length = 255;
    if (length != 0)
        memcpy(wanted, pattern, length * sizeof(char16_t));
    if (!fileSet->caseSensitive)
        CsStrUpperW(wanted);
    for (UdfDirEntry* child = FirstChild(); child != nullptr; child = NextChild(child)) {
        if (child->IsDirectory()) {
            if (recursive) {
                const ResultCode result =
                    static_cast<UdfDirectory*>(child)->SetPriorityByPattern(true, pattern, present, priority);
                if (result != kSuccess)
                    return result;
            }
            continue;
        }
        FsVolumeZoneData* data = child->icb != nullptr ? child->icb->data : nullptr;
        // Passes over files without data, data not in a zone, and data that are already recorded.
        if (data == nullptr || data->Zone() == nullptr || (data->Flags() & ZD_RECORDED) != 0)
            continue;
        if (present != 0 && data->Priority() != present)
            continue;
        if (length != 0) {
            char16_t name[256];
            const ResultCode result = child->GetName(name, 256);
            if (result != kSuccess)
                return result;
            if (!fileSet->caseSensitive)
                CsStrUpperW(name);
            if (!MatchWildcardW(name, wanted))
                continue;
        }
        // Priority 0 keeps the present value; the data are handed to their zone again all the
        // same.
        ResultCode result = priority != 0 ? data->SetDataPriority(priority) : kSuccess;
        if (result == kSuccess)
            result = data->Zone()->AddData(data);
        if (result != kSuccess)
            return result;
    }
    return kSuccess;
}

// The size of an entry's identifier descriptor, or 0 when it is not recorded. Placing and writing
// both ask here, so they leave out the same entries.
uint32_t UdfDirectory::DescriptorSize(const UdfDirEntry* entry) {
    if (entry->icb == nullptr || entry->icb->IsOmitted())
        return 0;
    // 38 fixed bytes plus the identifier, rounded up to a multiple of 4: 5 bytes give 43 and so
    // 44, an empty identifier gives 40.
    return (38u + entry->idLength + 3u) & ~3u;
}

// ---- the identifier descriptors ------------------------------------------------------------

UdfDirectoryPart::UdfDirectoryPart(UdfDirectory* directory) : FsVolumeZoneData(false), directory(directory) {
    SetFlags(ZD_METADATA | ZD_USER_DATA_SIZE);
}

namespace {

// Builds one identifier descriptor into `out`; gives its size.
uint32_t BuildFid(UdfVolume* volume, uint8_t* out, uint8_t characteristics, const UdfFEICB* icb, const uint8_t* id,
                  uint32_t idLength, uint32_t location) {
    // Must round as DescriptorSize does, or the written bytes would not add up to the size set at
    // placing.
    const uint32_t size = (38u + idLength + 3u) & ~3u;
    // Also supplies the zero padding after the identifier.
    memset(out, 0, size);
    UdfPut16(out + 16, 1);
    out[18] = characteristics;
    out[19] = static_cast<uint8_t>(idLength);
    UdfLongAd ad = icb->Location();
    // An ICB that is in no zone has no address, so an empty one is stored.
    if (icb->Zone() == nullptr)
        ad = UdfLongAd();
    // Only the low 32 bits of the unique id fit in this field.
    UdfPut32(ad.implementationUse + 2, static_cast<uint32_t>(icb->uniqueId));
    ad.Store(out + 20);
    UdfPut16(out + 36, 0);
    if (idLength != 0)
        memcpy(out + 38, id, idLength);
    // The tag comes last because its checksum covers the descriptor's content.
    volume->MakeTag(out, UDF_TAG_FID, location, size);
    return size;
}

}  // namespace

ResultCode UdfDirectoryPart::Command(void* ctx, uint32_t op) {
    FsVolumeZone* zone = Zone();
    UdfVolume* volume = directory->fileSet->volume;
    switch (op) {
    case ZONE_DATA_ADOPT:
        SetAlignment(zone->BlockSize() < zone->SectorSize() ? zone->SectorSize() : 0);
        return kSuccess;
    case ZONE_DATA_PLACE: {
        // Placed data keep their size, and their entries are not counted again.
        if (HasFlags(ZD_PLACED))
            return kSuccess;
        // Starts with the parent descriptor, whose empty identifier makes it 38 bytes, rounded up
        // to 40.
        uint64_t size = 40;
        for (const UdfDirEntry* child = directory->FirstChild(); child != nullptr;
             child = directory->NextChild(child)) {
            if (child->icb == nullptr) {
                ReportText(LEVEL_WARNING, "Directory entry has no ICB assigned to it and will not be recorded");
                continue;
            }
            const uint32_t fid = UdfDirectory::DescriptorSize(child);
            if (fid == 0)
                continue;
            size += fid;
            // Counts names, not objects: a file with two names counts twice.
            if (child->icb->IsDirectory())
                ++volume->numberOfDirectories;
            else
                ++volume->numberOfFiles;
        }
        SetSize(size);
        return kSuccess;
    }
    case ZONE_DATA_WRITE: {
        const uint32_t user = UdfUserBytesPerBlock(zone);
        UdfLongAd here;
        ResultCode result = volume->MapLsn2Lba(&here, this, 0);
        if (result != kSuccess)
            return result;
        // Before each descriptor the fill is below 64 KB, and a descriptor with a 255-byte
        // identifier takes 296 bytes, so the extra 4096 bytes are enough.
        const uint32_t bufferSize = 64 * 1024 + 4096;
        auto* buffer = static_cast<uint8_t*>(AllocDioBuffer(bufferSize));
        if (buffer == nullptr)
            return QN_OUT_OF_MEMORY();
        // The largest multiple of the user block size within 64 KB.
        const uint32_t chunk = 64 * 1024 / user * user;
        uint64_t written = 0;   // bytes sent
        uint32_t fill = 0;      // bytes waiting in the buffer
        auto flush = [&](bool all) -> ResultCode {
            // Before the last call only whole blocks go out and the rest moves to the front: with
            // 2048-byte blocks, 65600 bytes send 65536 and keep 64.
            const uint32_t whole = all ? fill : fill / user * user;
            if (whole == 0)
                return kSuccess;
            const ResultCode sent = UdfSendUserData(ctx, zone, buffer, whole);
            if (sent != kSuccess)
                return sent;
            written += whole;
            fill -= whole;
            memmove(buffer, buffer + whole, fill);
            return kSuccess;
        };
        auto location = [&]() {
            // The block in which the next descriptor starts, for its tag. It must be taken before
            // fill grows: with 2048-byte blocks, byte 5000 lies in the third block, so 2 is added.
            return here.location.block + static_cast<uint32_t>((written + fill) / user);
        };
        const UdfDirectory* parent = directory->parent != nullptr ? directory->parent : directory;
        // 10 sets the directory bit (2) and the parent bit (8) of the file characteristics; 1 is
        // the hidden bit.
        uint8_t characteristics = 10 | ((parent->attributes & UDF_ATTR_HIDDEN) != 0 ? 1 : 0);
        fill += BuildFid(volume, buffer + fill, characteristics, parent->icb != nullptr ? parent->icb : &directory->ownIcb,
                         nullptr, 0, location());
        for (const UdfDirEntry* child = directory->FirstChild(); child != nullptr && result == kSuccess;
             child = directory->NextChild(child)) {
            if (UdfDirectory::DescriptorSize(child) == 0)
                continue;
            UdfObjectId id;
            result = child->GetObjectId(&id);
            // Leaves the loop instead of returning, so that the buffer is freed below.
            if (result != kSuccess)
                break;
            characteristics = static_cast<uint8_t>((child->IsDirectory() ? 2 : 0) |
                                                   ((child->attributes & UDF_ATTR_HIDDEN) != 0 ? 1 : 0));
            fill += BuildFid(volume, buffer + fill, characteristics, child->icb, id.raw, id.rawLength, location());
            if (fill >= chunk)
                result = flush(false);
        }
        // Catches a tree that changed after placing. Full chunks may already have been sent by
        // then; only the rest is held back.
        if (result == kSuccess && written + fill != Size())
            result = Internal("Inconsistencies detected in UdfDirectory::Command(WRITE)");
        if (result == kSuccess)
            result = flush(true);
        FreeDioBuffer(buffer);
        return result;
    }
    default:
        return kInternalError;
    }
}
