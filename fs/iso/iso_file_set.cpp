/*
 * Turns object names into ISO 9660 or Joliet identifiers and keeps one file set's tree, descriptor
 * and path tables attached to its owner's zone. SplitName filters and encodes the halves of a name
 * with ConvertIdentifier, then ComposeIdentifier cuts them to the limits in `rules` and can insert
 * a suffix; MakeIdFromObjectName drives both and decides what becomes of an altered name. The two
 * Apply functions rewrite `rules`, which later conversions read. Create opens the store and adds
 * the fixed parts to the zone, and RegisterDirectories adds the directories under chosen
 * priorities.
 */
#include "fs/iso/iso_file_set.h"

#include <cstdlib>
#include <cstring>

#include "base/char_class.h"
#include "base/charset.h"
#include "base/cs.h"
#include "base/report.h"
#include "engine/volume.h"
#include "fs/iso/iso_bytes.h"
#include "fs/iso/iso_volume.h"
#include "platform/charlib.h"

namespace {

size_t WideLength(const char16_t* text) {
    size_t length = 0;
    if (text != nullptr) {
        while (text[length] != 0)
            ++length;
    }
    return length;
}

// Cuts UCS-2 big-endian bytes to at most `limit` bytes, whole characters only,
// never leaving a high surrogate last.
uint32_t CutUcs2(const uint8_t* bytes, uint32_t length, uint32_t limit) {
    // Clearing the low bit keeps two-byte units whole: a limit of 7 on 10 bytes gives 6, and if
    // bytes 4 and 5 hold a high surrogate the result drops to 4.
    uint32_t cut = (length < limit ? length : limit) & ~1u;
    if (cut >= 2 && cut < length && IsUtf16HighSurrogate(static_cast<char16_t>(bytes[cut - 2] << 8 | bytes[cut - 1])))
        cut -= 2;
    return cut;
}

}  // namespace

// ---- naming rules ------------------------------------------------------------------

IsoNamingRules IsoNamingRules::Defaults(uint32_t type) {
    IsoNamingRules rules{};
    rules.uniqueMode = ISO_UNIQUE_DECIMAL;
    if (type == ISO_FS_JOLIET) {
        // Relaxed filter that keeps case, blanks, inner dots and the excluded class; control
        // characters and those that hosts forbid are still dropped. Without ISO_NAME_SEPARATOR, a
        // file with no extension gets no trailing dot.
        rules.nameFlags = 0xB320;
        rules.maxDepth = kIsoNoLimit;
        // Limits are in stored bytes, so 128 is 64 UCS-2 characters.
        rules.fileName = 128;
        rules.fileExtension = 126;
        rules.fileId = 128;
        rules.dirName = 128;
        rules.dirExtension = 126;
        rules.dirId = 128;
        rules.maxPath = 480;
    } else {
        // Relaxed and case-keeping too, but blanks and dots inside the name part are not kept.
        rules.nameFlags = 0x8330;
        rules.maxDepth = 8;
        rules.fileName = 8;
        rules.fileExtension = 3;
        rules.fileId = 12;
        rules.dirName = 8;
        rules.dirExtension = 3;
        // Less than name, separator and extension together, so they share it: for ABCDEFGH.XYZ 7
        // bytes remain beside the dot, the extension takes 3 and the name keeps 4, giving
        // ABCD.XYZ.
        rules.dirId = 8;
        rules.maxPath = 255;
    }
    return rules;
}

// ---- file sets ---------------------------------------------------------------------

IsoFileSet::IsoFileSet(IsoVolume* owner, uint32_t type)
    : rules(IsoNamingRules::Defaults(type)), owner_(owner), type_(type), store_(kIsoIdMax), descriptor_(this),
      pathM_(this, true), pathL_(this, false), root_(this) {}

// The children go first, while the store and the index still exist. The zone was given pointers to
// members of this object, so those parts are detached before the members are destroyed.
IsoFileSet::~IsoFileSet() {
    root_.DeleteChildren();
    descriptor_.Detach();
    pathM_.Detach();
    pathL_.Detach();
    root_.Records()->Detach();
    free(pathOrder_);
}

// Null for a set without an owner; the callers here test for it.
FsVolumeZone* IsoFileSet::Zone() const {
    return owner_ != nullptr ? owner_->Zone() : nullptr;
}

// A volume creation time of 0 counts as not set, and the current system time is used instead, as
// it is without a zone or volume.
uint64_t IsoFileSet::OwnerCreationTime() const {
    const FsVolumeZone* zone = Zone();
    if (zone != nullptr && zone->Volume() != nullptr && zone->Volume()->creationTime != 0)
        return zone->Volume()->creationTime;
    return CsGetSystemTimeAsFileTime();
}

// `created_` is set at the very end, so a failed call leaves the set reported as not created, and
// a call after a successful one gets kBusy.
ResultCode IsoFileSet::Create(void* ctx, const char* tempDirectory) {
    if (created_)
        return kBusy;
    FsVolumeZone* zone = Zone();
    if (zone == nullptr) {
        ReportInternalError("Missing zone in IsoFileSet::Create()");
        return kInternalError;
    }
    ResultCode result = store_.AssignTempDirAndPrefix(tempDirectory, type_ == ISO_FS_JOLIET ? "JFN" : "IFN");
    if (result != kSuccess)
        return result;
    // The root is its own parent, so a walk up the tree must stop at the root or at level 0, not
    // at null.
    root_.parent_ = &root_;
    root_.level_ = 0;
    IsoObjectId rootId;
    // ISO 9660 identifies the root by a single zero byte. It is set raw because the name
    // conversion would refuse it as an empty name.
    const uint8_t rootByte = 0;
    rootId.SetRaw(&rootByte, 1, type_);
    result = root_.CheckObjectId(rootId);
    if (result != kSuccess) {
        (void)store_.Close(true);
        return result;
    }
    directories_ = 1;
    SetTimes(nullptr);
    // The offset moves the Joliet path tables and root by 10, for example path table L from 100 to
    // 110, which keeps the two file sets' structures apart. The descriptors have priorities of
    // their own and take no offset.
    const uint32_t offset = PriorityOffset();
    (void)descriptor_.SetDataPriority(type_ == ISO_FS_JOLIET ? ISO_PRIORITY_SVD : ISO_PRIORITY_PVD);
    (void)pathM_.SetDataPriority(ISO_PRIORITY_PATH_M + offset);
    (void)pathL_.SetDataPriority(ISO_PRIORITY_PATH_L + offset);
    (void)root_.Records()->SetDataPriority(ISO_PRIORITY_ROOT + offset);
    FsVolumeZoneData* const parts[] = {&descriptor_, &pathM_, &pathL_, root_.Records()};
    for (FsVolumeZoneData* part : parts) {
        result = zone->AddData(part);
        if (result != kSuccess) {
            // Detaches all four parts, whether or not they were added yet, so a partial failure
            // leaves none of them in the zone.
            for (FsVolumeZoneData* added : parts)
                added->Detach();
            return result;
        }
    }
    (void)ctx;
    created_ = true;
    return kSuccess;
}

// Filters into `kept`, folds case, then encodes as big-endian UCS-2 for Joliet or through the OEM
// character set otherwise. `altered` reports dropped, replaced or cut characters; the identifier
// methods use it to decide on a suffix or a refusal.
uint32_t IsoFileSet::ConvertIdentifier(const char16_t* name, size_t length, uint8_t* out, uint32_t size,
                                       bool dChars, bool pad, bool* altered) const {
    const uint32_t flags = rules.nameFlags;
    bool changed = false;
    if (length > kIsoIdMax) {
        length = kIsoIdMax;
        changed = true;
    }
    char16_t kept[kIsoIdMax + 1];
    size_t count = 0;
    for (size_t i = 0; i < length; ++i) {
        char16_t c = name[i];
        bool keep = true;
        if (dChars && c == u';') {
            // The version separator: readers split or translate a ';' inside an
            // identifier each in their own way.
            c = u'_';
            changed = true;
        }
        // Relaxed mode drops only the classes in the mask and passes characters from 256 up,
        // leaving them to the encoding step.
        if ((flags & ISO_NAME_RELAXED) != 0) {
            if (c < 256) {
                // Control characters are filtered for a- and d-characters alike, the other three
                // classes for d-characters only.
                uint8_t mask = (flags & ISO_NAME_KEEP_CONTROL) != 0 ? 0 : CHAR_CONTROL;
                if (dChars) {
                    mask |= (flags & ISO_NAME_KEEP_BLANKS) != 0 ? 0 : CHAR_BLANK;
                    mask |= (flags & ISO_NAME_KEEP_HOST) != 0 ? 0 : CHAR_NOT_HOST;
                    mask |= (flags & ISO_NAME_KEEP_EXCLUDED) != 0 ? 0 : CHAR_EXCLUDED;
                }
                keep = (CharClassOf(static_cast<uint8_t>(c)) & mask) == 0;
            }
        } else {
            // Strict mode is an allow list: a character outside the wanted class, or above 255, is
            // dropped and not replaced.
            keep = c < 256 && (CharClassOf(static_cast<uint8_t>(c)) & (dChars ? CHAR_D : CHAR_A)) != 0;
        }
        if (keep)
            kept[count++] = c;
        else
            changed = true;
    }
    // The length cap or the filter can leave the first half of a surrogate pair at the end, where
    // it would encode no character.
    if (count != 0 && IsUtf16HighSurrogate(kept[count - 1])) {
        --count;
        changed = true;
    }
    kept[count] = 0;
    // Folding case does not set `changed`, so a name that differs only in case gets no hash suffix
    // and is not refused.
    if ((flags & ISO_NAME_KEEP_CASE) == 0)
        CsStrUpperW(kept);

    uint32_t written = 0;
    if (type_ == ISO_FS_JOLIET) {
        size_t characters = count;
        if (characters > size / 2) {
            characters = size / 2;
            // Cutting to the output size can split a pair again, so the test is repeated.
            if (characters != 0 && IsUtf16HighSurrogate(kept[characters - 1]))
                --characters;
            changed = true;
        }
        for (size_t i = 0; i < characters; ++i) {
            out[2 * i] = static_cast<uint8_t>(kept[i] >> 8);
            out[2 * i + 1] = static_cast<uint8_t>(kept[i]);
        }
        written = static_cast<uint32_t>(2 * characters);
    } else if (count != 0) {
        char converted[4 * (kIsoIdMax + 1)];
        int defaultUsed = 0;
        uint32_t bytes = CharSetHelp::ConvertToOem(kept, static_cast<int>(count), converted, sizeof converted, '_',
                                                   &defaultUsed);
        // A replaced character, or one that takes more than one byte, counts as a change even if
        // nothing was dropped.
        if (defaultUsed != 0 || bytes != count)
            changed = true;
        if (bytes > size) {
            bytes = size;
            changed = true;
        }
        memcpy(out, converted, bytes);
        written = bytes;
    }
    if (pad) {
        if (type_ == ISO_FS_JOLIET) {
            for (uint32_t i = written; i + 1 < size; i += 2) {
                out[i] = 0x00;
                out[i + 1] = 0x20;
            }
            // An odd size cannot end in a whole character: 37 bytes hold 18 units, and the last
            // byte becomes zero.
            if (size % 2 != 0)
                out[size - 1] = 0x00;
        } else if (written < size) {
            memset(out + written, ' ', size - written);
        }
    }
    if (altered != nullptr)
        *altered = changed;
    return written;
}

void IsoFileSet::SplitName(uint8_t kind, const char16_t* name, IsoNameParts* parts) const {
    const bool directory = kind == ISO_ENTRY_DIRECTORY;
    const uint32_t extensionMax = directory ? rules.dirExtension : rules.fileExtension;
    const size_t length = WideLength(name);
    bool changed = false;
    bool partChanged = false;
    parts->nameLength = 0;
    parts->extensionLength = 0;
    parts->separator = false;
    size_t dot = length;
    // Where no extension is allowed, the search is skipped and the whole name, dots included,
    // becomes the name part.
    if (extensionMax != 0) {
        for (size_t i = length; i > 0; --i) {
            if (name[i - 1] == u'.') {
                dot = i - 1;
                break;
            }
        }
    }
    if (dot < length) {
        // ConvertIdentifier overwrites `partChanged`, so each result is merged into `changed`
        // before the next call.
        parts->nameLength = ConvertIdentifier(name, dot, parts->name, kIsoIdMax, true, false, &partChanged);
        changed = changed || partChanged;
        parts->extensionLength =
            ConvertIdentifier(name + dot + 1, length - dot - 1, parts->extension, kIsoIdMax, true, false, &partChanged);
        changed = changed || partChanged;
        parts->separator = true;
    } else {
        parts->nameLength = ConvertIdentifier(name, length, parts->name, kIsoIdMax, true, false, &partChanged);
        changed = changed || partChanged;
    }
    // With this flag a file gets the dot even without an extension, so README is stored with a
    // trailing dot; a directory has one only if its name was split.
    if (!directory && (rules.nameFlags & ISO_NAME_SEPARATOR) != 0)
        parts->separator = true;
    // Turns a.tar.gz into a_tar.gz and marks it altered. The extension needs no such pass, since
    // the split was at the last dot.
    if ((rules.nameFlags & ISO_NAME_KEEP_DOTS) == 0) {
        if (type_ == ISO_FS_JOLIET) {
            for (uint32_t i = 0; i + 1 < parts->nameLength; i += 2) {
                // Both bytes are tested because 0x2E can also be the low byte of another
                // character.
                if (parts->name[i] == 0 && parts->name[i + 1] == '.') {
                    parts->name[i + 1] = '_';
                    changed = true;
                }
            }
        } else {
            for (uint32_t i = 0; i < parts->nameLength; ++i) {
                if (parts->name[i] == '.') {
                    parts->name[i] = '_';
                    changed = true;
                }
            }
        }
    }
    parts->altered = changed;
}

// Under the 8, 3 and 12 byte limits LONGFILENAME.TEXT becomes LONGFILE.TEX. `id` is set only on
// success, while `altered` is also written when the result is an error.
ResultCode IsoFileSet::ComposeIdentifier(uint8_t kind, const IsoNameParts& parts, uint32_t suffix, uint32_t digits,
                                         IsoObjectId* id, bool* altered) const {
    const bool directory = kind == ISO_ENTRY_DIRECTORY;
    const uint32_t nameMax = directory ? rules.dirName : rules.fileName;
    const uint32_t extensionMax = directory ? rules.dirExtension : rules.fileExtension;
    const uint32_t idMax = directory ? rules.dirId : rules.fileId;
    const bool joliet = type_ == ISO_FS_JOLIET;
    bool changed = parts.altered;
    uint32_t nameLength = parts.nameLength;
    uint32_t extensionLength = parts.extensionLength;

    // Lengths in stored bytes; every cut alters the name.
    auto cut = [&](const uint8_t* bytes, uint32_t current, uint32_t limit) {
        const uint32_t kept = joliet ? CutUcs2(bytes, current, limit) : (current < limit ? current : limit);
        if (kept != current)
            changed = true;
        return kept;
    };
    const uint32_t separatorLength = parts.separator ? SeparatorBytes() : 0;
    const uint32_t room = idMax > separatorLength ? idMax - separatorLength : 0;
    // The extension takes its space first and the name gets the rest. After the second cut it is
    // no longer than `room`, so the subtraction for the name cannot wrap.
    extensionLength = cut(parts.extension, extensionLength, extensionMax);
    extensionLength = cut(parts.extension, extensionLength, room);
    nameLength = cut(parts.name, nameLength, nameMax);
    nameLength = cut(parts.name, nameLength, room - extensionLength);

    uint8_t suffixBytes[2 * 9];
    uint32_t suffixLength = 0;
    // The suffix replaces the end of the name part: 4 digits of 0x1A2B take 5 bytes with the mark
    // and leave 3 of 8, so LONGFILE.TEX becomes LON~1A2B.TEX.
    if (digits != 0) {
        // Eight digits and the mark are the 9 characters `suffixBytes` has room for, and they keep
        // the shift below 32 bits.
        if (digits > 8)
            digits = 8;
        const uint32_t unit = joliet ? 2 : 1;
        suffixLength = (digits + 1) * unit;
        // Dividing and multiplying by `unit` rounds down to whole characters, so a limit of 7
        // leaves 6 bytes for a Joliet suffix.
        if (suffixLength > nameMax)
            suffixLength = nameMax / unit * unit;
        if (suffixLength > room)
            suffixLength = room / unit * unit;
        nameLength = cut(parts.name, nameLength, nameMax > suffixLength ? nameMax - suffixLength : 0);
        nameLength = cut(parts.name, nameLength, room - suffixLength);
        // Here the extension gives way: with a directory limit of 8 and a separator, `room` is 7,
        // the suffix takes 5 and the name 2, which leaves the extension nothing.
        if (nameLength + suffixLength + extensionLength > room)
            extensionLength = cut(parts.extension, extensionLength, room - nameLength - suffixLength);
        static const char kHex[] = "0123456789ABCDEF";
        const uint32_t characters = suffixLength / unit;
        for (uint32_t i = 0; i < characters; ++i) {
            char c = '~';
            if (i == 0) {
                // The tilde is not a d-character, so strict names use the underscore.
                c = (rules.nameFlags & ISO_NAME_RELAXED) != 0 ? '~' : '_';
            } else {
                // The last character takes the lowest four bits, so a shortened suffix loses its
                // high digits: 0x1A2B in 3 characters ends in 2B.
                const uint32_t shift = 4 * (characters - 1 - i);
                c = kHex[(suffix >> shift) & 0xF];
            }
            if (joliet) {
                suffixBytes[2 * i] = 0;
                suffixBytes[2 * i + 1] = static_cast<uint8_t>(c);
            } else {
                suffixBytes[i] = static_cast<uint8_t>(c);
            }
        }
        changed = true;
    }

    uint8_t identifier[3 * kIsoIdMax];
    uint32_t total = 0;
    memcpy(identifier, parts.name, nameLength);
    total += nameLength;
    memcpy(identifier + total, suffixBytes, suffixLength);
    total += suffixLength;
    if (parts.separator) {
        if (joliet)
            identifier[total++] = 0;
        identifier[total++] = '.';
    }
    memcpy(identifier + total, parts.extension, extensionLength);
    total += extensionLength;
    if (altered != nullptr)
        *altered = changed;
    // The limits can be the caller's own numbers (MXISO_LEVEL_LENGTHS) and may allow more than an
    // identifier holds, so the joined length is tested before `id` is set.
    if (total > kIsoIdMax) {
        ReportInternalError("Illegal length of identifier in IsoFileSet::MakeIdFromObjectName()");
        return kInternalError;
    }
    // A separator alone names nothing.
    if (nameLength + suffixLength + extensionLength == 0)
        return kBadIdentifier;
    id->SetRaw(identifier, total, type_);
    return kSuccess;
}

// Applies no uniqueness rule: the suffix is used as passed, and the caller judges `altered`.
ResultCode IsoFileSet::BuildIdentifier(uint8_t kind, const char16_t* name, uint32_t suffix, uint32_t digits,
                                       IsoObjectId* id, bool* altered) const {
    IsoNameParts parts;
    SplitName(kind, name, &parts);
    return ComposeIdentifier(kind, parts, suffix, digits, id, altered);
}

// Composes without a suffix first and returns that if nothing was altered. An altered identifier
// gets a hash suffix in hash mode, is refused in refuse mode if `strict` is set, and is otherwise
// returned as it is. Whether it is already taken is not checked here.
ResultCode IsoFileSet::MakeIdFromObjectName(uint8_t kind, const char16_t* name, IsoObjectId* id, bool strict) const {
    id->Clear();
    if (name == nullptr || name[0] == 0) {
        ReportErrorText("Empty name specified in IsoFileSet::MakeIdFromObjectName()", 0);
        return kBadIdentifier;
    }
    IsoNameParts parts;
    SplitName(kind, name, &parts);
    bool altered = false;
    ResultCode result = ComposeIdentifier(kind, parts, 0, 0, id, &altered);
    if (result != kSuccess || !altered)
        return result;
    if (rules.uniqueMode == ISO_UNIQUE_HASH) {
        const uint32_t nameMax = kind == ISO_ENTRY_DIRECTORY ? rules.dirName : rules.fileName;
        // Half the name part in characters, held between 1 and 4: 8 single bytes give 4 digits,
        // enough for the 16-bit hash, and 3 give 1.
        uint32_t digits = nameMax / SeparatorBytes() / 2;
        if (digits > 4)
            digits = 4;
        if (digits == 0)
            digits = 1;
        // The hash covers the original name, so two names that convert to the same text usually
        // still get different suffixes.
        const uint16_t hash = IsoObjectId::HashName(name, WideLength(name));
        result = ComposeIdentifier(kind, parts, hash, digits, id, &altered);
    } else if (rules.uniqueMode == ISO_UNIQUE_REFUSE && strict) {
        // `id` already holds the altered identifier at this point, so callers must go by the
        // result code.
        result = kBadIdentifier;
    }
    return result;
}

// Walks down from the root by component. Extra backslashes are skipped, so an empty path gives the
// root, whereas a null path gives kNotFound. `*entry` stays null on failure.
ResultCode IsoFileSet::FindPath(const char16_t* path, IsoDirEntry** entry) const {
    *entry = nullptr;
    const IsoDirEntry* current = &root_;
    if (path == nullptr)
        return kNotFound;
    const char16_t* at = path;
    while (*at != 0) {
        if (*at == u'\\') {
            ++at;
            continue;
        }
        char16_t component[256];
        size_t length = 0;
        while (at[length] != 0 && at[length] != u'\\') {
            // A component over 255 characters is not found; cutting it to fit could match a
            // different entry.
            if (length == 255)
                return kNotFound;
            component[length] = at[length];
            ++length;
        }
        component[length] = 0;
        at += length;
        // The cast below needs a directory, and a path that continues past a file ends here.
        if (!current->IsDirectory())
            return kNotFound;
        IsoDirEntry* found = nullptr;
        const ResultCode result = static_cast<const IsoDirectory*>(current)->FindEntryByObjectName(component, &found);
        if (result != kSuccess)
            return result;
        current = found;
    }
    *entry = const_cast<IsoDirEntry*>(current);
    return kSuccess;
}

// Flags, unique mode, depth and path limit are replaced outright; an unknown level leaves the
// length limits as they were.
void IsoFileSet::ApplyIso9660Rules(const mxIso9660Rules& record) {
    IsoNamingRules& r = rules;
    switch (record.Level) {
    case 0:
        r.fileName = 8;
        r.fileExtension = 3;
        r.fileId = 12;
        r.dirName = 8;
        // With Characters 0 a directory has no extension, so a dot belongs to its name and 8 bytes
        // are enough; otherwise the 12 below are 8 + 1 + 3.
        r.dirExtension = record.Characters != 0 ? 3 : 0;
        r.dirId = record.Characters != 0 ? 12 : 8;
        break;
    case 1:
    case 2:
        r.fileName = 30;
        r.fileExtension = 30;
        // One byte goes to the separator, so name and extension share 30: an extension of 3 leaves
        // the name 27.
        r.fileId = 31;
        r.dirName = 31;
        r.dirExtension = record.Characters > 0 ? 30 : 0;
        r.dirId = 31;
        break;
    case MXISO_LEVEL_LENGTHS:
        r.fileName = record.FileNameLength;
        r.fileExtension = record.FileExtLength;
        r.fileId = record.FileIdLength;
        r.dirName = record.DirNameLength;
        r.dirExtension = record.DirExtLength;
        r.dirId = record.DirIdLength;
        break;
    default:
        break;
    }
    if ((record.Flags & MXISO_UNIQUE_NAMES) != 0)
        r.uniqueMode = (record.Flags & MXISO_HASH_SUFFIX) != 0 ? ISO_UNIQUE_HASH : ISO_UNIQUE_DECIMAL;
    else
        r.uniqueMode = ISO_UNIQUE_REFUSE;
    uint32_t flags = 0;
    if ((record.Flags & MXISO_ALTERNATE_NAME) != 0 || record.Level == 0)
        flags |= ISO_NAME_ALTERNATE;
    if ((record.Flags & MXISO_NO_SEPARATOR) == 0)
        flags |= ISO_NAME_SEPARATOR;
    if ((record.Flags & MXISO_NO_VERSION) == 0)
        flags |= ISO_NAME_VERSION;
    // Value 1 relaxes the filter but still drops blanks and the other classes and folds to upper
    // case. Value 2 also keeps case, blanks, inner dots and the excluded class. Other values leave
    // the strict filter in force.
    if (record.Characters == 1)
        flags |= ISO_NAME_RELAXED;
    else if (record.Characters == 2)
        flags |= 0xB300;
    // Must follow the character choice, because 0xB300 includes ISO_NAME_KEEP_CASE.
    if ((record.Flags & MXISO_UPPER_CASE) != 0)
        flags &= ~uint32_t{ISO_NAME_KEEP_CASE};
    r.nameFlags = flags;
    r.maxDepth = record.MaxDepth != 0 ? record.MaxDepth : 8;
    r.maxPath = record.MaxPathLength != 0 ? record.MaxPathLength : 255;
}

// The length limits and the depth stay as `rules` already holds them. The base flags 0xB220 lack
// ISO_NAME_KEEP_CASE, which is added unless upper case is asked for.
void IsoFileSet::ApplyJolietRules(const mxJolietRules& record) {
    IsoNamingRules& r = rules;
    if ((record.Flags & MXISO_UNIQUE_NAMES) != 0)
        r.uniqueMode = (record.Flags & MXISO_HASH_SUFFIX) != 0 ? ISO_UNIQUE_HASH : ISO_UNIQUE_DECIMAL;
    else
        r.uniqueMode = ISO_UNIQUE_REFUSE;
    uint32_t flags = 0xB220;
    if ((record.Flags & MXISO_ALTERNATE_NAME) != 0)
        flags |= ISO_NAME_ALTERNATE;
    if ((record.Flags & MXISO_UPPER_CASE) == 0)
        flags |= ISO_NAME_KEEP_CASE;
    r.nameFlags = flags;
    // The doubling turns UCS-2 characters into bytes; the default of 480 is 240 characters.
    r.maxPath = record.MaxPathLength != 0 ? 2 * record.MaxPathLength : 480;
}

// Zero keeps the stored number, and the pair is checked after that: with a stored size of 1, size
// 0 and sequence 2 are refused. The numbers are written last, so a name that cannot be stored
// leaves them unchanged.
ResultCode IsoFileSet::SetVolumeSet(const char16_t* name, uint32_t size, uint32_t sequence, bool prefix) {
    const uint32_t newSize = size != 0 ? size : descriptor_.volumeSetSize;
    const uint32_t newSequence = sequence != 0 ? sequence : descriptor_.volumeSequence;
    if (newSequence > newSize) {
        ReportErrorText("Illegal parameter: volume set sequence number out of range", 0);
        return kBadParameter;
    }
    if (name != nullptr) {
        char16_t text[kIsoIdMax + 17];
        size_t at = 0;
        const FsVolumeZone* zone = Zone();
        if (prefix && zone != nullptr && zone->Volume() != nullptr) {
            for (size_t i = 0; i < 16 && zone->Volume()->uniqueText[i] != 0; ++i)
                text[at++] = zone->Volume()->uniqueText[i];
        }
        // Up to 16 prefix characters and 112 of the name make 128. The limit stays 112 even if no
        // volume supplied a prefix.
        const size_t limit = prefix ? 112 : kIsoIdMax;
        for (size_t i = 0; i < limit && name[i] != 0; ++i)
            text[at++] = name[i];
        text[at] = 0;
        const ResultCode result =
            descriptor_.StoreIdentifier(descriptor_.volumeSetId, sizeof descriptor_.volumeSetId, text, true);
        if (result != kSuccess)
            return result;
    }
    descriptor_.volumeSetSize = static_cast<uint16_t>(newSize);
    descriptor_.volumeSequence = static_cast<uint16_t>(newSequence);
    return kSuccess;
}

// A zero time in the record counts as not given. The creation time is set first, because the
// modification time and the file time fall back to it.
void IsoFileSet::SetTimes(const mxVolumeTimes* record) {
    const uint64_t owner = OwnerCreationTime();
    creationTime.Init();
    creationTime.Set(record != nullptr && record->CreationTime != 0 ? record->CreationTime : owner);
    modificationTime.Init();
    modificationTime.Set(record != nullptr && record->ModificationTime != 0 ? record->ModificationTime
                                                                            : creationTime.time);
    expirationTime.Init();
    if (record != nullptr && record->ExpirationTime != 0)
        expirationTime.Set(record->ExpirationTime);
    effectiveTime.Init();
    if (record != nullptr && record->EffectiveTime != 0)
        effectiveTime.Set(record->EffectiveTime);
    // Without a record a fixed file time is given up as well; with one, mode 3 keeps its time when
    // the volume dates change.
    if (record == nullptr)
        fileTimeMode = 0;
    if (fileTimeMode != 3)
        fileTime = creationTime;
}

void IsoFileSet::SetFileTimeMode(const mxFileTimes* record) {
    fileTimeMode = record != nullptr ? record->Mode : 0;
    // Mode 3 can only come from a record, so `record` is not null here.
    if (fileTimeMode == 3) {
        fileTime.Init();
        fileTime.Set(record->Time);
    } else {
        fileTime = creationTime;
    }
}

// Offsets count from 0 in an ISO 9660 volume descriptor; the last field read is a 17-byte date at
// 864, so 881 bytes must be readable. Text is copied byte for byte, without conversion.
void IsoFileSet::ImportDescriptor(const uint8_t* d) {
    IsoPrimVolDescriptor& p = descriptor_;
    memcpy(p.systemId, d + 8, sizeof p.systemId);
    memcpy(p.volumeId, d + 40, sizeof p.volumeId);
    memcpy(p.volumeSetId, d + 190, sizeof p.volumeSetId);
    memcpy(p.publisher, d + 318, sizeof p.publisher);
    memcpy(p.preparer, d + 446, sizeof p.preparer);
    memcpy(p.application, d + 574, sizeof p.application);
    memcpy(p.copyrightFile, d + 702, sizeof p.copyrightFile);
    memcpy(p.abstractFile, d + 739, sizeof p.abstractFile);
    memcpy(p.bibliographicFile, d + 776, sizeof p.bibliographicFile);
    // The format stores these numbers little-endian and then big-endian; only the first copy is
    // read.
    p.volumeSetSize = static_cast<uint16_t>(IsoGet16Le(d + 120));
    p.volumeSequence = static_cast<uint16_t>(IsoGet16Le(d + 124));
    creationTime.LoadLong(d + 813);
    expirationTime.LoadLong(d + 847);
    effectiveTime.LoadLong(d + 864);
    // The descriptor's own modification date, at 830, is not read; the current time takes its
    // place.
    modificationTime.Init();
    modificationTime.SetNow();
}

namespace {

// Adds a directory before its subdirectories and recurses as deep as the tree goes. The first
// error ends the walk and leaves the directories added so far in place.
[[nodiscard]] ResultCode Register(IsoDirectory* directory, uint32_t priority) {
    // A folder of files only is not walked: each of its entries would cost a cache miss.
    if (directory->SubdirectoryCount() == 0)
        return kSuccess;
    for (IsoDirEntry* child = directory->FirstChild(); child != nullptr; child = directory->NextChild(child)) {
        if (!child->IsDirectory())
            continue;
        auto* sub = static_cast<IsoDirectory*>(child);
        FsVolumeZoneData* records = sub->Records();
        // Records without a zone are passed over, but their subdirectories are still visited.
        if (records->Zone() != nullptr) {
            ResultCode result = records->SetDataPriority(priority);
            if (result == kSuccess)
                result = records->Zone()->AddData(records);
            if (result != kSuccess)
                return result;
        }
        const ResultCode result = Register(sub, priority);
        if (result != kSuccess)
            return result;
    }
    return kSuccess;
}

}  // namespace

// Priority 0 selects 102 for the root and 103 for the other directories, or 112 and 113 for
// Joliet; another value applies to them all. The root is added here because Register handles only
// what lies below the directory it is given.
ResultCode IsoFileSet::RegisterDirectories(uint32_t priority, bool withFiles) {
    FsVolumeZone* zone = Zone();
    if (zone == nullptr)
        return kNotAllowed;
    FsVolumeZoneData* records = root_.Records();
    ResultCode result = records->SetDataPriority(priority != 0 ? priority : ISO_PRIORITY_ROOT + PriorityOffset());
    if (result == kSuccess)
        result = zone->AddData(records);
    if (result != kSuccess)
        return result;
    result = Register(&root_, priority != 0 ? priority : ISO_PRIORITY_DIRECTORY + PriorityOffset());
    if (result != kSuccess || !withFiles)
        return result;
    // Visits the files directly under the root, not those in subdirectories, and leaves their
    // priorities alone. Data already recorded or without a zone is passed over.
    for (IsoDirEntry* child = root_.FirstChild(); child != nullptr; child = root_.NextChild(child)) {
        FsVolumeZoneData* data = child->DataObject();
        if (child->IsDirectory() || data == nullptr || data->Zone() == nullptr || data->HasFlags(ZD_RECORDED))
            continue;
        result = data->Zone()->AddData(data);
        if (result != kSuccess)
            return result;
    }
    return kSuccess;
}

// Rules, store and the root itself are left alone and `created_` stays set, so the set can be
// filled again without another Create. The null record also ends a fixed file time.
void IsoFileSet::Reset() {
    root_.DeleteChildren();
    descriptor_.BlankIdentifiers();
    SetTimes(nullptr);
}
