/*
 * Builds small ISO 9660 volumes in memory for tests and reads the result back with parsing code of
 * its own. A test constructs an IsoImage, adds directories and files to one of its file sets, then
 * calls Build, which lays the zone out and writes it with the MemoryMedium as target, or Record,
 * which goes through an image file. File contents are produced during the write by
 * TestFileData::Command, so the data objects have to live until then. IsoReader walks the finished
 * bytes block by block, and EcmaCompare supplies an order to hold recorded identifiers against.
 */
#include "iso_fixture.h"

#include <cstdio>
#include <cstring>

#include "base/cs.h"
#include "base/object_memory.h"
#include "device/session_params.h"
#include "engine/iso_image.h"
#include "platform/charlib.h"

namespace isotest {

// ---- medium, data, tree ----------------------------------------------------------------

uint32_t MemoryMedium::WrData(void*, const void* buffer, uint32_t length, DevStatus*) {
    // A null buffer still advances the medium: resize fills the new bytes with zeros, so data sent
    // later keep their addresses.
    const size_t at = bytes.size();
    bytes.resize(at + length);
    if (buffer != nullptr)
        memcpy(bytes.data() + at, buffer, length);
    return length;
}

TestFileData::TestFileData(std::vector<uint8_t> contents) : FsVolumeZoneData(false), contents_(std::move(contents)) {
    SetFlags(ZD_USER_DATA_SIZE);
    // The size counts user bytes without subheaders or padding. It is taken from contents_ because
    // the parameter has already been moved from.
    SetSize(contents_.size());
}

// Adopting and placing need no work here. Writing turns the contents into whole sectors first and
// then sends them in pieces; an operation not listed is an error.
ResultCode TestFileData::Command(void* ctx, uint32_t op) {
    switch (op) {
    case ZONE_DATA_ADOPT:
    case ZONE_DATA_PLACE:
        return kSuccess;
    case ZONE_DATA_WRITE: {
        FsVolumeZone* zone = Zone();
        const uint32_t sector = zone->SectorSize();
        // In 2336-byte sectors the user data start at byte 8, behind the subheader.
        const uint32_t header = sector == 2336 ? 8 : 0;
        // Rounds up to whole units: 2049 bytes take two, the second holding one byte and 2047
        // zeros from the buffer's fill. Empty contents give no units, so nothing is sent and the
        // write succeeds.
        const size_t units = (contents_.size() + 2047) / 2048;
        std::vector<uint8_t> out(units * sector, 0);
        for (size_t u = 0; u < units; ++u) {
            uint8_t* slot = out.data() + u * sector;
            if (header != 0) {
                // The subheader holds the same four bytes twice, so bytes 2 and 6 must agree. The
                // last unit gets a value of its own.
                slot[2] = slot[6] = u + 1 == units ? 0x89 : 0x08;
            }
            const size_t begin = u * 2048;
            const size_t count = contents_.size() - begin < 2048 ? contents_.size() - begin : 2048;
            memcpy(slot + header, contents_.data() + begin, count);
        }
        // Sends at most 64 sectors at a time, and whole sectors throughout. With 2048-byte
        // sectors, 70 of them go out as 131072 and then 12288 bytes.
        for (size_t at = 0; at < out.size();) {
            const size_t piece = out.size() - at < 64 * sector ? out.size() - at : 64 * sector;
            const ResultCode result = zone->SendRecData(ctx, out.data() + at, static_cast<uint32_t>(piece));
            if (result != kSuccess)
                return result;
            at += piece;
        }
        return kSuccess;
    }
    default:
        return kInternalError;
    }
}

// The size and the rest come from the entry itself; the last-write time is then replaced by the
// linked record's. The call is counted before the fail switch is looked at, so refused calls show
// in infoCalls too. The entry must have been linked first, as the record is read without a null
// check.
ResultCode TestDirTree::GetIsoObjectInfo(VolDirEntry* record, IsoDirEntry* entry, mxObjectInfo* info, char*) {
    ++infoCalls;
    const auto* own = reinterpret_cast<Record*>(record);
    if (own->fail)
        return kNotFound;
    const ResultCode result = entry->GetInfo(info);
    if (result != kSuccess)
        return result;
    info->LastWriteTime = own->lastWrite;
    return kSuccess;
}

void TestDirTree::OnIsoDEDestroyed(VolDirEntry* record, IsoDirEntry* entry) {
    // The pointers are kept for comparison; the entry is being destroyed, so tests must not follow
    // them.
    destroyed.emplace_back(record, entry);
}

void TestDirTree::Link(IsoDirEntry* entry, uint64_t lastWrite) {
    // Records are allocated one by one, so the address handed to the entry stays good when the
    // vector grows. VolDirEntry is just an opaque type here: the pointer is cast back to Record
    // before use.
    records.push_back(std::make_unique<Record>());
    records.back()->lastWrite = lastWrite;
    entry->SetVolEntry(reinterpret_cast<VolDirEntry*>(records.back().get()));
}

TestDirTree::Record* TestDirTree::RecordOf(IsoDirEntry* entry) {
    return reinterpret_cast<Record*>(entry->VolEntry());
}

// ---- texts and times -----------------------------------------------------------------

std::u16string U16(const std::string& utf8) {
    // A UTF-8 byte yields at most one UTF-16 unit, so the byte count plus room for the terminator
    // is enough. A failed conversion gives an empty string, and text behind an embedded null is
    // lost.
    std::vector<char16_t> buffer(utf8.size() + 2);
    const int count = ConvertUtf8ToUtf16(utf8.c_str(), -1, buffer.data(), buffer.size());
    return count > 0 ? std::u16string(buffer.data()) : std::u16string();
}

std::string Utf8(const std::u16string& text) {
    // Four bytes per UTF-16 unit is more than enough: a unit takes three at most, and a surrogate
    // pair takes four for two units.
    std::vector<char> buffer(text.size() * 4 + 4);
    const int count = ConvertUtf16ToUtf8(text.c_str(), -1, buffer.data(), buffer.size(), 0);
    return count > 0 ? std::string(buffer.data()) : std::string();
}

std::string Utf8(const char16_t* text) {
    return Utf8(std::u16string(text));
}

uint64_t FileTimeOf(int year, int month, int day, int hour, int minute, int second, int millisecond) {
    CsSystemTime st{};
    st.year = static_cast<uint16_t>(year);
    st.month = static_cast<uint16_t>(month);
    st.day = static_cast<uint16_t>(day);
    st.hour = static_cast<uint16_t>(hour);
    st.minute = static_cast<uint16_t>(minute);
    st.second = static_cast<uint16_t>(second);
    st.milliseconds = static_cast<uint16_t>(millisecond);
    uint64_t time = 0;
    // A date that cannot be converted fails the test but lets it go on.
    EXPECT_TRUE(CsSystemTimeToFileTime(&st, &time));
    return time;
}

// ---- the image builder -----------------------------------------------------------------

namespace {

struct ModeSizes {
    uint32_t sector, user, block;
};

// Sector, user data and block size of a zone mode. Mode 6 is the one whose sectors are larger than
// their user data, 2336 against 2048, which is why readers have to skip a subheader.
ModeSizes SizesOf(uint8_t mode) {
    switch (mode) {
    case 6:
        return {2336, 2048, 2336};
    case 32:
        return {512, 512, 512};
    default:
        return {2048, 2048, 2048};
    }
}

}  // namespace

IsoImage::IsoImage(uint8_t mode, bool joliet)
    : zone(mode, SizesOf(mode).sector, SizesOf(mode).user, SizesOf(mode).block, false) {
    // EXPECT is used in this constructor because ASSERT contains a return that a constructor
    // cannot hold. The directory tree is set before Create so that it is in place for entries made
    // from then on.
    const mxVolumeTimes created{sizeof(mxVolumeTimes), FileTimeOf(2021, 6, 1, 12, 0, 0), 0, 0, 0};
    volume.SetCreationTime(&created);
    EXPECT_EQ(volume.AttachZone(&zone, nullptr), kSuccess);
    iso.SetDirTree(&tree);
    EXPECT_EQ(iso.Create(nullptr, &zone, nullptr), kSuccess);
    if (joliet) {
        EXPECT_EQ(iso.CreateSupplFileSet(nullptr, ISO_FS_JOLIET, nullptr), kSuccess);
    }
}

IsoImage::~IsoImage() {
    // The file system goes first, while the tree it reports destroyed entries to is still alive:
    // tree is declared after iso, so the members' own destruction would take it away earlier. The
    // file data are then detached, and the zone leaves the volume last.
    iso.Destroy();
    for (auto& file : files)
        file->Detach();
    volume.DetachZone(&zone);
}

IsoDirectory* IsoImage::AddDir(IsoFileSet* fileSet, IsoDirectory* parent, const std::u16string& name) {
    // A null parent means the root of the file set, here and in AddFile.
    if (parent == nullptr)
        parent = fileSet->Root();
    IsoObjectId id;
    // The identifier is made from the object name by the parent, so two equal names still get
    // separate entries. If that fails, CreateEntry is skipped and the result is null.
    ResultCode result = parent->MakeUniqueEntryId(ISO_ENTRY_DIRECTORY, name.c_str(), &id, true, false);
    EXPECT_EQ(result, kSuccess) << Utf8(name);
    IsoDirEntry* entry = nullptr;
    if (result == kSuccess)
        result = parent->CreateEntry(ISO_ENTRY_DIRECTORY, id, &entry, true);
    EXPECT_EQ(result, kSuccess) << Utf8(name);
    return static_cast<IsoDirectory*>(entry);
}

IsoDirEntry* IsoImage::AddFile(IsoFileSet* fileSet, IsoDirectory* parent, const std::u16string& name,
                               TestFileData* data) {
    if (parent == nullptr)
        parent = fileSet->Root();
    IsoObjectId id;
    ResultCode result = parent->MakeUniqueEntryId(ISO_ENTRY_FILE, name.c_str(), &id, true, false);
    EXPECT_EQ(result, kSuccess) << Utf8(name);
    IsoDirEntry* entry = nullptr;
    // Unlike in AddDir, the entry is created with false and added by hand, so that it has its data
    // object before it joins the directory. An entry the directory refuses still belongs to this
    // method and is deleted.
    if (result == kSuccess)
        result = parent->CreateEntry(ISO_ENTRY_DATA_FILE, id, &entry, false);
    if (result == kSuccess) {
        EXPECT_EQ(entry->SetDataObject(data), kSuccess);
        result = parent->AddEntry(entry);
        if (result != kSuccess)
            delete entry;
    }
    EXPECT_EQ(result, kSuccess) << Utf8(name);
    return result == kSuccess ? entry : nullptr;
}

TestFileData* IsoImage::Data(const std::vector<uint8_t>& contents) {
    // The image owns the data through a unique_ptr, so the returned pointer stays valid as more
    // files are added.
    files.push_back(std::make_unique<TestFileData>(contents));
    return files.back().get();
}

TestFileData* IsoImage::Data(const std::string& contents) {
    return Data(std::vector<uint8_t>(contents.begin(), contents.end()));
}

ResultCode IsoImage::Build() {
    // Clearing lets Build run again after changes, and sector 0 is always byte 0 of the medium. If
    // the layout fails, the medium is left empty.
    medium.bytes.clear();
    zone.SetStart(0);
    ResultCode result = zone.Update(nullptr);
    if (result != kSuccess)
        return result;
    // Medium and record buffer are lent to the volume for this write alone. Both pointers are
    // reset even when the write fails, so none is left to the freed buffer.
    volume.medium = &medium;
    volume.recBuffer = AllocDioBuffer(kRecBufferSize);
    result = zone.Write(nullptr);
    FreeDioBuffer(volume.recBuffer);
    volume.recBuffer = nullptr;
    volume.medium = nullptr;
    return result;
}

ResultCode IsoImage::Record(const std::string& path) {
    FsVolumeIsoImage image;
    const FsImageOptions options{5, 0xFFFFFFFFu, 0xFFFFFFFFu};   // DVD-R
    ResultCode result = image.Mount(nullptr, path.c_str(), options);
    if (result != kSuccess)
        return result;
    SessionBlock session;
    session.SetDefaults();
    session.closing = SESSION_CLOSE_DISC;
    session.trackCount = 1;
    // The track takes the zone's mode, so that session layout and zone agree.
    session.tracks[0].modeWord = zone.Mode();
    result = volume.Update(nullptr, &image, &session, true, nullptr);
    if (result == kSuccess)
        result = volume.Write(nullptr, &image, nullptr);
    // Unmounting happens after a failed layout or write as well. The earlier error wins; an
    // unmount error is returned only when the rest succeeded.
    const ResultCode unmounted = image.Unmount(nullptr);
    return result != kSuccess ? result : unmounted;
}

// ---- the reader --------------------------------------------------------------------------

uint32_t Le32(const uint8_t* p) {
    // The top byte is widened before the shift, since moving a byte of 0x80 or more up by 24 would
    // not fit a signed int. The bytes 00 08 00 00 give 2048.
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}
uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[3] | p[2] << 8 | p[1] << 16 | static_cast<uint32_t>(p[0]) << 24);
}
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[1] | p[0] << 8);
}

// The image is held by reference, so it has to outlive the reader and must not be resized while
// block pointers are in use.
IsoReader::IsoReader(const std::vector<uint8_t>& image, uint32_t sectorSize)
    : image_(image), sectorSize_(sectorSize), header_(sectorSize == 2336 ? 8 : 0) {}

uint32_t IsoReader::BlockCount() const {
    return static_cast<uint32_t>(image_.size() / sectorSize_);
}

const uint8_t* IsoReader::Block(uint32_t block) const {
    if (block >= BlockCount())
        return nullptr;
    // The product is formed in 64 bits, so images above 4 GB do not wrap. Block 16 of a 2336-byte
    // image starts at 16 * 2336 + 8 = 37384.
    return image_.data() + uint64_t{block} * sectorSize_ + header_;
}

const uint8_t* IsoReader::Descriptor(uint8_t type) const {
    // The descriptor sequence starts at block 16. The search ends at the terminator, type 255, or
    // at the first block without the standard identifier, and the first descriptor of the wanted
    // type is taken.
    for (uint32_t block = 16; block < BlockCount(); ++block) {
        const uint8_t* d = Block(block);
        if (memcmp(d + 1, "CD001", 5) != 0 || d[0] == 255)
            return nullptr;
        if (d[0] == type)
            return d;
    }
    return nullptr;
}

std::vector<ReadRecord> IsoReader::Directory(uint32_t extent, uint32_t size) const {
    std::vector<ReadRecord> records;
    // A size that is not a multiple of 2048 still reads its last block: 2049 bytes mean two
    // blocks.
    for (uint32_t block = 0; block * 2048 < size; ++block) {
        const uint8_t* data = Block(extent + block);
        if (data == nullptr) {
            ADD_FAILURE() << "directory block " << extent + block << " beyond the image";
            return records;
        }
        uint32_t at = 0;
        // A zero length byte ends the records of this block, not the directory; the next block is
        // read as well.
        while (at < 2048 && data[at] != 0) {
            const uint32_t length = data[at];
            // 33 fixed bytes and at least one identifier byte make 34 the shortest record.
            if (at + length > 2048 || length < 34) {
                ADD_FAILURE() << "directory record at " << at << " of block " << extent + block << " is bad";
                return records;
            }
            const uint8_t* r = data + at;
            ReadRecord record{};
            // The offset counts subheaders too, so it can be used directly on the image's bytes.
            record.offset = static_cast<uint32_t>(r - image_.data());
            record.length = length;
            record.extent = Le32(r + 2);
            EXPECT_EQ(Be32(r + 6), record.extent);
            record.size = Le32(r + 10);
            EXPECT_EQ(Be32(r + 14), record.size);
            memcpy(record.date, r + 18, 7);
            record.flags = r[25];
            record.id.assign(r + 33, r + 33 + r[32]);
            // An identifier of even length is followed by a pad byte, which keeps the system use
            // area at an even offset: one byte ends at 34, two bytes end at 36.
            const uint32_t used = 33 + r[32] + (r[32] % 2 == 0 ? 1 : 0);
            EXPECT_EQ(length % 2, 0u) << "record lengths are even";
            record.systemUse.assign(r + used, r + length);
            records.push_back(record);
            at += length;
        }
        for (; at < 2048; ++at) {
            if (data[at] != 0) {
                ADD_FAILURE() << "nonzero byte behind the last record of block " << extent + block;
                break;
            }
        }
    }
    return records;
}

std::vector<ReadPathRecord> IsoReader::PathTable(uint32_t location, uint32_t size, bool msbFirst) const {
    std::vector<uint8_t> bytes;
    // The table is joined into one run of bytes first, because its records may cross block ends. A
    // size of 5000 is taken as 2048, 2048 and 904. A block beyond the image cuts the table short
    // without failing the test, so callers should check the record count.
    for (uint32_t block = location; bytes.size() < size; ++block) {
        const uint8_t* data = Block(block);
        if (data == nullptr)
            break;
        const size_t piece = size - bytes.size() < 2048 ? size - bytes.size() : 2048;
        bytes.insert(bytes.end(), data, data + piece);
    }
    std::vector<ReadPathRecord> records;
    for (size_t at = 0; at + 8 <= bytes.size();) {
        const uint8_t length = bytes[at];
        if (length == 0)
            break;
        ReadPathRecord record;
        record.extent = msbFirst ? Be32(&bytes[at + 2]) : Le32(&bytes[at + 2]);
        record.parent = msbFirst ? Be16(&bytes[at + 6]) : Le16(&bytes[at + 6]);
        record.id.assign(bytes.begin() + static_cast<long>(at + 8), bytes.begin() + static_cast<long>(at + 8 + length));
        records.push_back(record);
        // Path records are padded to even length: the root's one-byte identifier takes 8 + 1 + 1 =
        // 10 bytes.
        at += 8 + length + (length % 2);
    }
    return records;
}

namespace {

// Units of an identifier: bytes, or UCS-2 characters.
std::vector<uint32_t> Units(const std::vector<uint8_t>& id, bool ucs2) {
    std::vector<uint32_t> units;
    if (ucs2) {
        for (size_t i = 0; i + 1 < id.size(); i += 2)
            units.push_back(static_cast<uint32_t>(id[i] << 8 | id[i + 1]));
    } else {
        units.assign(id.begin(), id.end());
    }
    return units;
}

// The shorter part is filled up with the pad, so "AB" and "AB " are equal when the pad is a blank.
int ComparePart(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, uint32_t pad) {
    const size_t length = a.size() > b.size() ? a.size() : b.size();
    for (size_t i = 0; i < length; ++i) {
        const uint32_t x = i < a.size() ? a[i] : pad;
        const uint32_t y = i < b.size() ? b[i] : pad;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

// Cuts at the first dot and the first semicolon. "A.B.C;12" gives name "A", extension "B.C" and
// version 12; "README;1" has an empty extension, and an identifier without a semicolon gets
// version 0.
void Split(const std::vector<uint32_t>& units, std::vector<uint32_t>* name, std::vector<uint32_t>* extension,
           uint32_t* version) {
    size_t dot = units.size();
    size_t semicolon = units.size();
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i] == '.' && dot == units.size())
            dot = i;
        if (units[i] == ';') {
            semicolon = i;
            break;
        }
    }
    // No dot was found before the semicolon, so the name runs up to the semicolon.
    if (dot > semicolon)
        dot = semicolon;
    name->assign(units.begin(), units.begin() + static_cast<long>(dot));
    const size_t extStart = dot < semicolon ? dot + 1 : semicolon;
    extension->assign(units.begin() + static_cast<long>(extStart), units.begin() + static_cast<long>(semicolon));
    *version = 0;
    for (size_t i = semicolon + 1; i < units.size(); ++i)
        *version = *version * 10 + (units[i] - '0');
}

}  // namespace

// Negative when a is recorded first. The extension counts only between equal names and the version
// only between equal extensions, so "A.B;2" comes before "A.B;1".
int EcmaCompare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint8_t pad, bool ucs2) {
    std::vector<uint32_t> nameA, nameB, extA, extB;
    uint32_t versionA = 0, versionB = 0;
    Split(Units(a, ucs2), &nameA, &extA, &versionA);
    Split(Units(b, ucs2), &nameB, &extB, &versionB);
    int result = ComparePart(nameA, nameB, pad);
    if (result == 0)
        result = ComparePart(extA, extB, pad);
    if (result == 0 && versionA != versionB)
        result = versionA > versionB ? -1 : 1;   // higher versions first
    return result;
}

}  // namespace isotest
