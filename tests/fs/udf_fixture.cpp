/*
 * Builds UDF test images and reads them back with independent parsing code. A test creates a
 * UdfImage, adds objects through Dir, File and Data, then calls Build, which sizes the zone in
 * update passes and writes it through SinkMedium into an ImageSink. File bytes are computed from a
 * seed on demand, so large contents need no storage. UdfReader works on the finished bytes alone:
 * Open must succeed before Map, Contents or Find give useful answers, because it fills the
 * partition, metadata and tree fields they rely on.
 */
#include "udf_fixture.h"

#include <cstring>

#include "base/checksum.h"
#include "base/cs.h"
#include "platform/charlib.h"

namespace udftest {

// ---- sinks and the medium ---------------------------------------------------------------

bool MemorySink::Write(uint64_t offset, const void* data, uint64_t length) {
    if (offset + length > bytes.size())
        bytes.resize(static_cast<size_t>(offset + length));
    if (data != nullptr)
        memcpy(bytes.data() + offset, data, static_cast<size_t>(length));
    else
        memset(bytes.data() + offset, 0, static_cast<size_t>(length));
    return true;
}

// Hands the buffer to the sink at the running position and moves on by the length. On failure the
// position stays where it was and the result is 0xFFFFFFFF, not a short count; status is optional
// and is set only on failure.
uint32_t SinkMedium::WrData(void*, const void* buffer, uint32_t length, DevStatus* status) {
    if (sink == nullptr || !sink->Write(position, buffer, length)) {
        if (status != nullptr)
            *status = DEV_FAILURE;
        return 0xFFFFFFFFu;
    }
    position += length;
    return length;
}

// Sets the current and the mounted type together and derives the alignment from the same value, so
// the three cannot disagree.
void SinkMedium::SetType(DriveMediumType type) {
    currentType = mountType = type;
    alignment = MediumAlignmentUnit(type);
}

// ---- contents -----------------------------------------------------------------------------

uint8_t Content::Byte(uint64_t at) const {
    // For a sparse size of 200000, bytes 65536 to 134463 are zero: 134463 + 65536 is still below
    // 200000, while 134464 + 65536 is not. IsZeroRun must use the same borders.
    if (sparse && at >= 65536 && at + 65536 < size)
        return 0;
    // Eight neighbouring offsets share one mixed 64-bit word, and the low three bits of the offset
    // pick the byte. Each byte depends only on offset and seed, so contents can be produced in
    // pieces of any length and still agree.
    uint64_t x = (at >> 3) * 0x9E3779B97F4A7C15ull + seed * 0x2545F4914F6CDD1Dull;
    x ^= x >> 29;
    return static_cast<uint8_t>(x >> (8 * (at & 7)));
}

void Content::Fill(uint64_t at, uint8_t* out, size_t length) const {
    for (size_t i = 0; i < length; ++i)
        out[i] = Byte(at + i);
}

// True only if the whole run lies in the zero middle. The end test allows equality because at +
// length is one past the last byte, which matches the strict comparison in Byte. A run that merely
// overlaps the middle gives false and is generated by Fill, zeros included.
bool Content::IsZeroRun(uint64_t at, uint64_t length) const {
    return sparse && at >= 65536 && at + length + 65536 <= size;
}

// Holds the whole content in memory, to be compared with what UdfReader::Contents returns.
std::string Content::Bytes() const {
    std::string text(static_cast<size_t>(size), '\0');
    Fill(0, reinterpret_cast<uint8_t*>(&text[0]), text.size());
    return text;
}

// The size is given in user-data bytes, as the flag tells the zone, so it is the same for every
// block layout.
FileData::FileData(const Content& content) : FsVolumeZoneData(false), content(content) {
    SetFlags(ZD_USER_DATA_SIZE);
    SetSize(content.size);
}

// Adopting and placing need no work here. Any operation not listed is an error, so a new one that
// reaches this class shows up as a failed build.
ResultCode FileData::Command(void* ctx, uint32_t op) {
    FsVolumeZone* zone = Zone();
    switch (op) {
    case ZONE_DATA_ADOPT:
    case ZONE_DATA_PLACE:
        return kSuccess;
    case ZONE_DATA_WRITE: {
        const uint32_t user = UdfUserBytesPerBlock(zone);
        // Sends 64 blocks of user data at a time, 131072 bytes for 2048-byte blocks. A file of 3
        // MiB + 17 bytes goes out as 24 full pieces and one of 17; an empty file sends nothing.
        const uint64_t piece = uint64_t{user} * 64;
        std::vector<uint8_t> buffer(static_cast<size_t>(piece));
        for (uint64_t at = 0; at < content.size; at += piece) {
            const uint64_t length = content.size - at < piece ? content.size - at : piece;
            ResultCode result;
            // Null data stands for zeros, so a piece wholly inside the sparse middle is neither
            // generated nor copied.
            if (content.IsZeroRun(at, length)) {
                result = UdfSendUserData(ctx, zone, nullptr, length);
            } else {
                content.Fill(at, buffer.data(), static_cast<size_t>(length));
                result = UdfSendUserData(ctx, zone, buffer.data(), length);
            }
            if (result != kSuccess)
                return result;
        }
        return kSuccess;
    }
    default:
        return kInternalError;
    }
}

// Takes over only the write of an entry that has a recorded length; everything else stays with the
// base class. The times, attributes and size are read from the FileData at that moment, so a test
// may change them after File and before the write.
ResultCode FileIcb::Command(void* ctx, uint32_t op) {
    if (op != ZONE_DATA_WRITE || GetRecLength() == 0)
        return UdfFEICB::Command(ctx, op);
    mxObjectInfo info = {};
    info.StructLength = sizeof info;
    info.Attributes = file->attributes;
    info.CreationTime = file->creation;
    info.LastAccessTime = file->access;
    info.LastWriteTime = file->write;
    info.Size = file->content.size;
    return WriteFileEntry(ctx, &info);
}

// Answers from the entry itself and counts the calls, so a test can check whether the tree was
// asked.
ResultCode TestTree::GetUdfObjectInfo(UdfDirEntry* entry, mxObjectInfo* info, char*) {
    ++infoCalls;
    return entry->GetObjectInfo(info);
}

// Keeps only the address, in order of notification. The list does not own the entries, so use the
// pointers for comparison and do not dereference them.
void TestTree::OnUdfDEDestroyed(UdfDirEntry* entry) {
    destroyed.push_back(entry);
}

std::u16string U16(const std::string& utf8) {
    // One UTF-8 byte yields at most one UTF-16 unit, so the byte count plus room for the
    // terminator is enough. The result is built from a terminated buffer and thus ends at the
    // first null character; a failed conversion gives an empty string.
    std::vector<char16_t> buffer(utf8.size() + 2);
    const int written = ConvertUtf8ToUtf16(utf8.c_str(), -1, buffer.data(), buffer.size());
    return written > 0 ? std::u16string(buffer.data()) : std::u16string();
}

std::string Utf8(const std::u16string& text) {
    // Four bytes per unit is ample: a single unit needs at most three, and a surrogate pair needs
    // four for its two units.
    std::vector<char> buffer(text.size() * 4 + 4);
    const int written = ConvertUtf16ToUtf8(text.c_str(), -1, buffer.data(), buffer.size(), 0);
    return written > 0 ? std::string(buffer.data()) : std::string();
}

uint64_t FileTime(int year, int month, int day, int hour, int minute, int second) {
    CsSystemTime st = {};
    st.year = static_cast<uint16_t>(year);
    st.month = static_cast<uint16_t>(month);
    st.day = static_cast<uint16_t>(day);
    st.hour = static_cast<uint16_t>(hour);
    st.minute = static_cast<uint16_t>(minute);
    st.second = static_cast<uint16_t>(second);
    uint64_t time = 0;
    CsSystemTimeToFileTime(&st, &time);
    return time;
}

// ---- the image ---------------------------------------------------------------------------

namespace {

// Bytes per sector, user bytes per block and bytes per block, as the zone's constructor takes
// them.
struct Sizes {
    uint32_t sector, user, block;
};

Sizes SizesOf(uint8_t mode) {
    // These blocks are 2336 bytes but carry only 2048 bytes of user data; in the other modes all
    // three sizes are equal. The constructor passes mode 3 to the zone as 6, so both must get the
    // same sizes.
    if (mode == 3 || mode == 6)
        return {2336, 2048, 2336};
    if (mode == 32)
        return {512, 512, 512};
    if (mode == 35)
        return {4096, 4096, 4096};
    return {2048, 2048, 2048};
}

}  // namespace

UdfImage::UdfImage(const ImageOptions& opts)
    : options(opts),
      zone(opts.zoneMode == 3 ? uint8_t{6} : opts.zoneMode, SizesOf(opts.zoneMode).sector,
           SizesOf(opts.zoneMode).user, SizesOf(opts.zoneMode).block, false),
      udf(&volume) {
    volume.creationTime = FileTime(2021, 6, 1, 12, 0, 0);
    const char16_t date[] = u"2021/06/01 12:00";
    const char16_t unique[] = u"0123456789ABCDEF";
    // sizeof copies the terminator as well: 16 characters and the null, 34 bytes, for each text.
    memcpy(volume.dateText, date, sizeof date);
    memcpy(volume.uniqueText, unique, sizeof unique);
    // The zone is attached before any file system is created on it. The EXPECT checks record a
    // failure but do not stop the constructor.
    EXPECT_EQ(volume.AttachZone(&zone, nullptr), kSuccess);
    medium.SetType(opts.medium);
    medium.end = opts.endAddress;
    if (opts.bridge) {
        EXPECT_EQ(iso.Create(nullptr, &zone, nullptr), kSuccess);
        EXPECT_EQ(iso.CreateSupplFileSet(nullptr, ISO_FS_JOLIET, nullptr), kSuccess);
    }
    EXPECT_EQ(udf.Create(nullptr, &zone, nullptr), kSuccess);
    // The file set is there only after Create, and the tree callbacks are connected before the
    // revision is set and before any entry exists.
    udf.fileSet->tree = &tree;
    EXPECT_EQ(udf.SetRevisionAndOptions(nullptr, opts.revision, opts.mode, opts.flags, 0), kSuccess);
    if (opts.bridge) {
        // Registering the root pair lets Dir and File look up the ISO parents of top-level objects
        // in the same way as those of nested ones.
        isoDirs[&udf.fileSet->root] = {iso.Primary()->Root(), iso.Joliet()->Root()};
    }
}

// The file systems go first, while the tree, the File Entries and the file data they refer to
// still exist; tree is declared after udf, so it would otherwise be destroyed before it. The File
// Entries go next because they point at the FileData objects, which are then detached before the
// zone leaves the volume.
UdfImage::~UdfImage() {
    udf.Destroy();
    if (options.bridge)
        iso.Destroy();
    icbs.clear();
    for (auto& file : files)
        file->Detach();
    volume.DetachZone(&zone);
}

// The pair holds the primary directory first and the Joliet one second. A directory not created
// through Dir, or an image that is no bridge, gives null.
IsoDirectory* UdfImage::IsoDir(UdfDirectory* dir, bool joliet) {
    auto found = isoDirs.find(dir);
    if (found == isoDirs.end())
        return nullptr;
    return joliet ? found->second.second : found->second.first;
}

// Creates the UDF directory first, then its counterparts under the ISO counterparts of the parent,
// and records the pair so that later children can find them. A failure is reported through EXPECT
// and the UDF result may then be null.
UdfDirectory* UdfImage::Dir(UdfDirectory* parent, const std::u16string& name) {
    if (parent == nullptr)
        parent = &udf.fileSet->root;
    UdfObjectId id;
    ResultCode result = parent->MakeEntryId(UDF_KIND_DIRECTORY, name.c_str(), &id, true, false);
    EXPECT_EQ(result, kSuccess) << Utf8(name);
    UdfDirEntry* entry = nullptr;
    if (result == kSuccess)
        result = parent->CreateEntry(UDF_KIND_DIRECTORY, &id, &entry, true);
    EXPECT_EQ(result, kSuccess) << Utf8(name);
    auto* dir = static_cast<UdfDirectory*>(entry);
    if (options.bridge && dir != nullptr) {
        IsoDirectory* made[2] = {};
        for (int joliet = 1; joliet >= 0; --joliet) {
            IsoDirectory* isoParent = IsoDir(parent, joliet != 0);
            IsoObjectId isoId;
            IsoDirEntry* isoEntry = nullptr;
            // ISO names may have to be altered to fit, so a unique identifier is requested here,
            // and the map links the directories by pointer instead of by name.
            result = isoParent->MakeUniqueEntryId(ISO_ENTRY_DIRECTORY, name.c_str(), &isoId, true, false);
            if (result == kSuccess)
                result = isoParent->CreateEntry(ISO_ENTRY_DIRECTORY, isoId, &isoEntry, true);
            EXPECT_EQ(result, kSuccess) << Utf8(name);
            made[joliet] = static_cast<IsoDirectory*>(isoEntry);
        }
        isoDirs[dir] = {made[0], made[1]};
    }
    return dir;
}

// Adds a name for the data in each file system. Passing the same FileData twice makes a second
// name for one file, not a copy. Returns the UDF entry, or null if it could not be added.
UdfDirEntry* UdfImage::File(UdfDirectory* parent, const std::u16string& name, FileData* data) {
    if (parent == nullptr)
        parent = &udf.fileSet->root;
    UdfObjectId id;
    ResultCode result = parent->MakeEntryId(UDF_KIND_FILE, name.c_str(), &id, true, false);
    EXPECT_EQ(result, kSuccess) << Utf8(name);
    UdfDirEntry* entry = nullptr;
    // Unlike a directory, the file entry is not added on creation: its File Entry must be attached
    // first. Until AddEntry succeeds the entry belongs to this method, which deletes it on
    // failure.
    if (result == kSuccess)
        result = parent->CreateEntry(UDF_KIND_FILE, &id, &entry, false);
    if (result == kSuccess) {
        // Names of the same data share its File Entry.
        FileIcb* icb = nullptr;
        for (auto& existing : icbs) {
            if (existing->file == data)
                icb = existing.get();
        }
        if (icb == nullptr) {
            icbs.push_back(std::make_unique<FileIcb>(udf.fileSet, data));
            icb = icbs.back().get();
        }
        result = entry->AttachIcb(icb);
        if (result == kSuccess)
            result = parent->AddEntry(entry);
        if (result != kSuccess) {
            delete entry;
            entry = nullptr;
        }
    }
    EXPECT_EQ(result, kSuccess) << Utf8(name);
    if (options.bridge && entry != nullptr) {
        for (int joliet = 1; joliet >= 0; --joliet) {
            IsoDirectory* isoParent = IsoDir(parent, joliet != 0);
            IsoObjectId isoId;
            IsoDirEntry* isoEntry = nullptr;
            result = isoParent->MakeUniqueEntryId(ISO_ENTRY_FILE, name.c_str(), &isoId, true, false);
            if (result == kSuccess)
                result = isoParent->CreateEntry(ISO_ENTRY_DATA_FILE, isoId, &isoEntry, false);
            if (result == kSuccess) {
                // The ISO entries point at the same data object as the UDF one, so a bridge holds
                // the contents once.
                EXPECT_EQ(isoEntry->SetDataObject(data), kSuccess);
                result = isoParent->AddEntry(isoEntry);
                if (result != kSuccess)
                    delete isoEntry;
            }
            EXPECT_EQ(result, kSuccess) << Utf8(name);
        }
    }
    return entry;
}

// The image owns the data and the returned pointer stays valid until the image is destroyed;
// growing the vector moves only the unique_ptrs, not the objects.
FileData* UdfImage::Data(uint64_t size, uint32_t seed, bool sparse) {
    Content content;
    content.size = size;
    content.seed = seed;
    content.sparse = sparse;
    files.push_back(std::make_unique<FileData>(content));
    FileData* data = files.back().get();
    data->creation = FileTime(2020, 1, 2, 3, 4, 5);
    data->access = FileTime(2020, 2, 3, 4, 5, 6);
    // Each seed step adds 20000000 units of 100 ns, or 2 seconds, so files with different seeds
    // have different write times. Seed 3 gives 2020-01-01 00:00:04.
    data->write = FileTime(2019, 12, 31, 23, 59, 58) + seed * 20000000ull;
    return data;
}

FileData* UdfImage::Data(const std::string& text) {
    return Data(text.size(), 0, false);
}

// Lays out and writes in one go. The memory buffer is cleared even if another sink is given, so
// Bytes is empty after a build into a file. There is no early return, so the record buffer is
// freed and the medium disconnected on failure too.
ResultCode UdfImage::Build(ImageSink* sink) {
    memory.bytes.clear();
    medium.sink = sink != nullptr ? sink : &memory;
    medium.position = 0;
    volume.medium = &medium;
    volume.recBuffer = AllocDioBuffer(kRecBufferSize);
    volume.recordedAreaEnd = kAllSectorsRecorded;
    ResultCode result = kSuccess;
    // Layout may depend on sizes that a pass has only just settled, so the zone asks for another
    // pass by its flag. The loop ends on an error, when the flag is clear, or after pass 4.
    for (uint32_t pass = 1; pass <= 4; ++pass) {
        volume.updatePass = pass;
        result = zone.Update(nullptr);
        if (result != kSuccess || (zone.Flags() & ZONE_ANOTHER_PASS) == 0)
            break;
    }
    // Back to 0 before writing, so that the volume no longer counts as being in an update pass.
    volume.updatePass = 0;
    if (result == kSuccess)
        result = zone.Write(nullptr);
    // Finish runs only after a complete write; its failure counts as a write error.
    if (result == kSuccess && !medium.sink->Finish())
        result = kWriteError;
    FreeDioBuffer(volume.recBuffer);
    volume.recBuffer = nullptr;
    volume.medium = nullptr;
    return result;
}

// Saves the memory image only, not what went to another sink. fclose comes first in the condition
// so that the file is closed even after a short write, and its result counts because buffered data
// may fail only then.
bool UdfImage::Save(const std::string& path) const {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool ok = fwrite(memory.bytes.data(), 1, memory.bytes.size(), file) == memory.bytes.size();
    return fclose(file) == 0 && ok;
}

// Each object is created and noted in the returned list by the same helper, so the list and the
// image stay in step. Parents appear before their children.
std::vector<ExpectedEntry> PopulateStandardTree(UdfImage* image) {
    std::vector<ExpectedEntry> tree;
    auto dir = [&](UdfDirectory* parent, const std::u16string& parentPath, const std::u16string& name) {
        UdfDirectory* made = image->Dir(parent, name);
        tree.push_back({parentPath + name, true, nullptr});
        return made;
    };
    auto file = [&](UdfDirectory* parent, const std::u16string& parentPath, const std::u16string& name,
                    FileData* data) {
        image->File(parent, name, data);
        tree.push_back({parentPath + name, false, data});
    };
    FileData* readme = image->Data(100, 1);
    file(nullptr, u"", u"readme.txt", readme);
    file(nullptr, u"", u"empty.dat", image->Data(0, 2));
    file(nullptr, u"", u"three-mib.bin", image->Data(3 * 1024 * 1024 + 17, 3));
    UdfDirectory* docs = dir(nullptr, u"", u"Dokumente");
    file(docs, u"Dokumente/", u"\u00dcberweisung \u00e9t\u00e9.pdf", image->Data(5000, 4));
    // The sizes sit on block borders: 2048 bytes fill one block exactly, and the 4097 of the next
    // file need a third block for a single byte.
    file(docs, u"Dokumente/", u"\u65e5\u672c\u8a9e\u306e\u540d\u524d.txt", image->Data(2048, 5));
    file(docs, u"Dokumente/", u"emoji \U0001F600 smile.txt", image->Data(4097, 6));
    file(docs, u"Dokumente/", u"ends in \u0100", image->Data(10, 7));
    // The same FileData as the first file, so both names must lead to one File Entry.
    file(docs, u"Dokumente/", u"link to readme.txt", readme);
    // At the limits: 254 characters of 8 bits, 127 of 16 bits.
    file(docs, u"Dokumente/", std::u16string(250, u'n') + u".txt", image->Data(1, 8));
    // Both long names fill the one-byte identifier length: one leading byte plus 254 single bytes,
    // or plus 127 pairs, makes 255.
    file(docs, u"Dokumente/", std::u16string(123, u'\u0100') + u".dat", image->Data(2, 9));
    UdfDirectory* a = dir(nullptr, u"", u"a");
    UdfDirectory* b = dir(a, u"a/", u"b");
    UdfDirectory* c = dir(b, u"a/b/", u"c");
    file(c, u"a/b/c/", u"deep.txt", image->Data(777, 10));
    dir(b, u"a/b/", u"empty dir");
    return tree;
}

// ---- the reader ------------------------------------------------------------------------------

uint32_t Le32(const uint8_t* p) {
    // The top byte is widened to unsigned before the shift; as a plain int, a value of 0x80 or
    // more would reach the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}

uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

namespace {

uint64_t Le64(const uint8_t* p) {
    return Le32(p) | (uint64_t{Le32(p + 4)} << 32);
}

// The first byte tells the width of the characters and is counted in the length. With 8 each byte
// is one character; with 16 they are big-endian pairs, so 16, 0x01, 0x00 gives U+0100. Any other
// first byte gives an empty string.
std::u16string DecodeDChars(const uint8_t* bytes, uint32_t length) {
    std::u16string text;
    if (length == 0)
        return text;
    if (bytes[0] == 8) {
        for (uint32_t i = 1; i < length; ++i)
            text.push_back(bytes[i]);
    } else if (bytes[0] == 16) {
        for (uint32_t i = 1; i + 1 < length; i += 2)
            text.push_back(static_cast<char16_t>((bytes[i] << 8) | bytes[i + 1]));
    }
    return text;
}

// The last byte of the fixed-size field holds the number of bytes used, including the leading
// width byte.
std::u16string DecodeDString(const uint8_t* field, uint32_t size) {
    return DecodeDChars(field, field[size - 1]);
}

}  // namespace

// Keeps a reference to the image, which must outlive the reader. Sectors of 2336 bytes have 8
// bytes before the user data, which Sector skips.
UdfReader::UdfReader(const std::vector<uint8_t>& image, uint32_t sectorSize)
    : image_(image), sectorSize_(sectorSize), header_(sectorSize == 2336 ? 8 : 0) {}

// Returns the start of the sector's user data, or null if the full sector does not fit in the
// image.
const uint8_t* UdfReader::Sector(uint32_t sector) const {
    const uint64_t at = uint64_t{sector} * sectorSize_;
    if (at + sectorSize_ > image_.size())
        return nullptr;
    return image_.data() + at + header_;
}

// Checks a descriptor tag and stops at the first mismatch. The location is the one the tag must
// record: an absolute sector for volume descriptors, but a block within the partition for file set
// structures.
bool UdfReader::Tag(const uint8_t* block, uint16_t expected, uint32_t location, std::string* error) const {
    if (block == nullptr) {
        *error = "block beyond the image for tag " + std::to_string(expected);
        return false;
    }
    uint32_t sum = 0;
    // The checksum covers the 16 tag bytes except byte 4, where it is stored itself.
    for (int i = 0; i < 16; ++i)
        sum += i == 4 ? 0 : block[i];
    if ((sum & 0xFF) != block[4]) {
        *error = "bad tag checksum for tag " + std::to_string(expected) + " at " + std::to_string(location);
        return false;
    }
    if (Le16(block) != expected) {
        *error = "tag " + std::to_string(Le16(block)) + " where " + std::to_string(expected) + " belongs at " +
                 std::to_string(location);
        return false;
    }
    if (Le16(block + 2) != descriptorVersion && descriptorVersion != 0) {
        *error = "descriptor version " + std::to_string(Le16(block + 2));
        return false;
    }
    const uint16_t crcLength = Le16(block + 10);
    if (Crc16Compute(block + 16, crcLength) != Le16(block + 8)) {
        *error = "bad CRC for tag " + std::to_string(expected);
        return false;
    }
    if (Le32(block + 12) != location) {
        *error = "tag " + std::to_string(expected) + " records location " + std::to_string(Le32(block + 12)) +
                 " at " + std::to_string(location);
        return false;
    }
    return true;
}

// Partition 0 is an offset from the partition start. Partition 1 runs through the metadata file's
// extents in order: with extents (100, 4) and (200, 8), block 6 skips the first four and lands on
// partition block 202. The extents must have been loaded by Open.
bool UdfReader::Map(uint16_t partition, uint32_t block, uint32_t* sector) const {
    if (partition == 0) {
        *sector = partitionStart + block;
        return block < partitionLength;
    }
    if (partition != 1 || !metadata)
        return false;
    uint32_t at = block;
    for (const auto& extent : metadataExtents) {
        if (at < extent.second) {
            *sector = partitionStart + extent.first + at;
            return true;
        }
        at -= extent.second;
    }
    return false;
}

// Reads one File Entry and, for a directory, everything below it by calling itself for each child.
// The depth limit ends the descent if directories lead back to each other.
bool UdfReader::ReadEntry(uint16_t partition, uint32_t block, ReadNode* node, uint32_t depth, std::string* error) {
    uint32_t sector = 0;
    if (depth > 64 || !Map(partition, block, &sector)) {
        *error = "cannot map a File Entry";
        return false;
    }
    const uint8_t* fe = Sector(sector);
    if (fe == nullptr) {
        *error = "File Entry beyond the image";
        return false;
    }
    node->tag = Le16(fe);
    // Tag 266 is the extended form, whose later fields sit at other offsets. Any other value is
    // checked against 261, so an unexpected descriptor is reported by Tag.
    if (!Tag(fe, node->tag == 266 ? 266 : 261, block, error))
        return false;
    const bool extended = node->tag == 266;
    node->fileType = fe[27];
    node->icbFlags = Le16(fe + 34);
    node->linkCount = Le16(fe + 48);
    node->size = Le64(fe + 56);
    node->directory = node->fileType == 4;
    TIMESTAMP modification;
    modification.Load(fe + (extended ? 92 : 84));
    node->modification = modification.FileTime();
    node->uniqueId = Le64(fe + (extended ? 200 : 160));
    node->eaLength = Le32(fe + (extended ? 208 : 168));
    const uint32_t adLength = Le32(fe + (extended ? 212 : 172));
    const uint8_t* ads = fe + (extended ? 216 : 176) + node->eaLength;
    const bool longAds = (node->icbFlags & 7) == 1;
    uint64_t total = 0;
    // Long descriptors take 16 bytes and name their own partition; short ones take 8 and use the
    // partition of the entry. The top two bits of the length word give the extent type, and only
    // type 0, recorded and allocated, is accepted.
    for (uint32_t at = 0; at < adLength; at += longAds ? 16 : 8) {
        const uint32_t word = Le32(ads + at);
        const uint32_t length = word & 0x3FFFFFFF;
        const uint32_t position = Le32(ads + at + 4);
        const uint16_t adPartition = longAds ? Le16(ads + at + 8) : partition;
        uint32_t start = 0;
        if ((word >> 30) != 0 || !Map(adPartition, position, &start)) {
            *error = "unreadable allocation descriptor";
            return false;
        }
        node->extents.emplace_back(start, length);
        total += length;
    }
    if (total != node->size) {
        *error = "extents do not add up to the information length";
        return false;
    }
    if (!node->directory)
        return true;
    // The identifier descriptors, read through the directory's own partition.
    std::vector<uint8_t> data;
    for (const auto& extent : node->extents) {
        const uint32_t blocks = (extent.second + 2047) / 2048;
        for (uint32_t i = 0; i < blocks; ++i) {
            const uint8_t* b = Sector(extent.first + i);
            if (b == nullptr) {
                *error = "directory beyond the image";
                return false;
            }
            data.insert(data.end(), b, b + 2048);
        }
    }
    // Whole blocks were collected, so the padding after the last identifier descriptor is cut off
    // before parsing.
    data.resize(static_cast<size_t>(node->size));
    uint32_t firstBlock = 0;
    if (!longAds && adLength != 0)
        firstBlock = Le32(ads + 4);
    bool first = true;
    for (size_t at = 0; at + 38 <= data.size();) {
        const uint8_t* fid = data.data() + at;
        const uint32_t idLength = fid[19];
        // Descriptors are padded to a multiple of four. For "readme.txt" the identifier takes 11
        // bytes, and 38 + 11 = 49 becomes 52 when there is no implementation use.
        const uint32_t size = (38 + idLength + Le16(fid + 36) + 3) & ~3u;
        // The tag records the block in which the descriptor starts: one at data offset 2100
        // belongs to the second block, firstBlock + 1.
        if (!Tag(fid, 257, firstBlock + static_cast<uint32_t>(at / 2048), error))
            return false;
        const uint8_t characteristics = fid[18];
        const uint32_t childBlock = Le32(fid + 24);
        const uint16_t childPartition = Le16(fid + 28);
        if (first) {
            if ((characteristics & 8) == 0) {
                *error = "the first identifier descriptor is not the parent";
                return false;
            }
            first = false;
        } else {
            ReadNode child;
            child.name = DecodeDChars(fid + 38 + Le16(fid + 36), idLength);
            child.hidden = (characteristics & 1) != 0;
            child.fidUniqueId = Le32(fid + 32);
            if (!ReadEntry(childPartition, childBlock, &child, depth + 1, error))
                return false;
            // The directory bit in the parent's descriptor and the file type in the child's own
            // entry are recorded separately, so they are compared.
            if (child.directory != ((characteristics & 2) != 0)) {
                *error = "directory characteristic and file type disagree";
                return false;
            }
            node->children.push_back(std::move(child));
        }
        at += size;
    }
    return true;
}

// Follows the chain from the anchor to the volume descriptors, the integrity descriptor, the
// metadata file and the file set, then reads the tree. The order matters: each step supplies the
// positions for the next.
bool UdfReader::Open(std::string* error) {
    const uint8_t* anchor = Sector(256);
    // Taken before the check, so that every later tag must carry the same version as the anchor.
    descriptorVersion = anchor != nullptr ? Le16(anchor + 2) : 0;
    if (!Tag(anchor, 2, 256, error))
        return false;
    mainSequence = Le32(anchor + 20);
    reserveSequence = Le32(anchor + 28);
    // Searches backwards from the last full sector for another anchor. It stops before sector 256,
    // so lastAnchor stays 0 if there is only the first one.
    for (uint32_t last = static_cast<uint32_t>(image_.size() / sectorSize_); last > 257; --last) {
        const uint8_t* candidate = Sector(last - 1);
        if (candidate != nullptr && Le16(candidate) == 2) {
            lastAnchor = last - 1;
            break;
        }
    }
    uint16_t fsdPartition = 0;
    uint32_t fsdBlock = 0;
    const uint8_t* metadataMap = nullptr;
    for (uint32_t i = 0; i < 16; ++i) {
        const uint8_t* d = Sector(mainSequence + i);
        if (d == nullptr || Le16(d) == 0)
            break;
        const uint16_t tag = Le16(d);
        // The tag is compared with its own identifier, so here the checksum, version, CRC and
        // location are what is tested.
        if (!Tag(d, tag, mainSequence + i, error))
            return false;
        if (tag == 1) {
            volumeId = DecodeDString(d + 24, 32);
        } else if (tag == 5) {
            partitionStart = Le32(d + 188);
            partitionLength = Le32(d + 192);
        } else if (tag == 6) {
            logicalVolumeId = DecodeDString(d + 84, 128);
            fsdBlock = Le32(d + 252);
            fsdPartition = Le16(d + 256);
            integrity = Le32(d + 436);
            maps = Le32(d + 268);
            // The partition maps start at byte 440 and a type 1 map takes 6 bytes, so the second
            // map is at 446.
            if (maps == 2 && d[446] == 2)
                metadataMap = d + 446;
        } else if (tag == 8) {
            break;
        }
    }
    const uint8_t* lvid = Sector(integrity);
    if (!Tag(lvid, 9, integrity, error))
        return false;
    nextUniqueId = Le64(lvid + 40);
    const uint32_t partitions = Le32(lvid + 72);
    // Two tables with 4 bytes per partition, free space and size, come before the implementation
    // use. With two partitions it starts at 80 + 16 = 96.
    const uint8_t* use = lvid + 80 + 8 * partitions;
    files = Le32(use + 32);
    directories = Le32(use + 36);
    minRead = Le16(use + 40);
    minWrite = Le16(use + 42);
    maxWrite = Le16(use + 44);
    // Must come before the file set is mapped, since that may lie in partition 1. The metadata
    // file itself is addressed in partition 0.
    if (metadataMap != nullptr) {
        metadata = true;
        metadataFile = Le32(metadataMap + 40);
        metadataMirror = Le32(metadataMap + 44);
        metadataFlags = metadataMap[58];
        // The metadata file's extents, continuation blocks followed.
        const uint8_t* fe = Sector(partitionStart + metadataFile);
        if (!Tag(fe, 266, metadataFile, error))
            return false;
        if (fe[27] != 250) {
            *error = "the metadata file has file type " + std::to_string(fe[27]);
            return false;
        }
        const uint8_t* ads = fe + 216 + Le32(fe + 208);
        uint32_t adLength = Le32(fe + 212);
        uint32_t here = metadataFile;
        while (true) {
            bool next = false;
            for (uint32_t at = 0; at < adLength; at += 8) {
                const uint32_t word = Le32(ads + at);
                // Type 3 points to a block with further descriptors, not to data. It ends the
                // current list and is not counted in metadataAds.
                if ((word >> 30) == 3) {
                    here = Le32(ads + at + 4);
                    next = true;
                    break;
                }
                metadataExtents.emplace_back(Le32(ads + at + 4), (word & 0x3FFFFFFF) / 2048);
                ++metadataAds;
            }
            if (!next)
                break;
            const uint8_t* aed = Sector(partitionStart + here);
            if (!Tag(aed, 258, here, error))
                return false;
            metadataAed = true;
            ads = aed + 24;
            adLength = Le32(aed + 20);
        }
    }
    uint32_t fsdSector = 0;
    if (!Map(fsdPartition, fsdBlock, &fsdSector)) {
        *error = "cannot map the File Set Descriptor";
        return false;
    }
    const uint8_t* fsd = Sector(fsdSector);
    if (!Tag(fsd, 256, fsdBlock, error))
        return false;
    root.name = u"";
    return ReadEntry(Le16(fsd + 408), Le32(fsd + 404), &root, 0, error);
}

// Reads whole blocks and cuts each extent to its byte length, so a 100-byte file gives 100 bytes
// and not 2048. If a sector is beyond the image, the bytes gathered so far are returned, so the
// length shows the loss.
std::string UdfReader::Contents(const ReadNode& node) const {
    std::string bytes;
    for (const auto& extent : node.extents) {
        const uint32_t blocks = (extent.second + 2047) / 2048;
        std::string part;
        for (uint32_t i = 0; i < blocks; ++i) {
            const uint8_t* b = Sector(extent.first + i);
            if (b == nullptr)
                return bytes;
            part.append(reinterpret_cast<const char*>(b), 2048);
        }
        part.resize(extent.second);
        bytes += part;
    }
    return bytes;
}

// Compares names exactly, one path part at a time. An empty path gives the root, a trailing slash
// is accepted, and a missing part gives null. The result points into the reader's tree and lives
// as long as that does.
const ReadNode* UdfReader::Find(const std::u16string& path) const {
    const ReadNode* at = &root;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find(u'/', start);
        if (end == std::u16string::npos)
            end = path.size();
        const std::u16string part = path.substr(start, end - start);
        const ReadNode* next = nullptr;
        for (const ReadNode& child : at->children) {
            if (child.name == part)
                next = &child;
        }
        if (next == nullptr)
            return nullptr;
        at = next;
        start = end + 1;
    }
    return at;
}

}  // namespace udftest
