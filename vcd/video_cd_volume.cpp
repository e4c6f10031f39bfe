/*
 * Builds Video CD and Super Video CD volumes: the first track holds the file systems, system files
 * and menu segments, and each title gets a zone, and so a track, of its own. A caller creates the
 * volume, adds titles in ascending order, may then add entry points, menu files and attributes,
 * and finally records to a mounted disc. Before recording, the play sequence is rebuilt,
 * directories are registered and space is checked. File objects answer adopt, place and write
 * requests through Command(), and the size fixed at placing must still hold at writing. System
 * files draw their contents from a snapshot of titles and segments.
 */
#include "vcd/video_cd_volume.h"

#include <cstdio>
#include <cstring>

#include "base/charset.h"
#include "base/report.h"
#include "device/medium_codes.h"
#include "fs/iso/iso_directory.h"
#include "fs/iso/iso_file_set.h"
#include "fs/iso/iso_vol_descriptor.h"
#include "vcd/stream_rules.h"
#include "volume/handle_objects.h"
#include "volume/vol_dir_entry.h"

namespace {

// Offsets, alignments and sizes that cover whole recorded sectors are multiples of this. Files
// sized in plain user bytes set ZD_USER_DATA_SIZE instead.
constexpr uint32_t kSectorGeometry = kVcdSectorSize;
constexpr uint32_t kNoPriority = 0;
// Where each system file's data lies in the volume's priority order.
constexpr uint32_t kSystemPriority = 1000;
// Lies above the system files, whose priorities run from 1000 to 1005 for kinds 0 to 5, so the
// segment files keep a place of their own in the order.
constexpr uint32_t kSegmentPriority = 1010;
constexpr uint32_t kSegmentAlignment = 75;   // one second of sectors

// Offsets of the Video CD group of the wide volume options record.
enum : uint32_t {
    VCDOPT_SET_SIZE = 8,
    VCDOPT_SEQUENCE = 12,
    // Text lengths count 16-bit units, which ties the offsets together: 129 units from 16 end at
    // 16 + 258 = 274, and 17 units from there end at 274 + 34 = 308. The 14 catalogue bytes end at
    // 330, leaving two bytes before the Joliet word at 332.
    VCDOPT_SET_ID = 16,      // 129 units
    VCDOPT_VOLUME_ID = 274,  // 17 units
    VCDOPT_OPTION1 = 308,
    VCDOPT_OPTION2 = 312,
    VCDOPT_CATALOGUE = 316,
    VCDOPT_JOLIET = 332,
};

const char kChangedSystemText[] = "Inconsistency detected in VideoCdBaseFile::Command()";

// Reports the text and yields kNotAllowed in one expression, so a method can reject a call with a
// single return.
ResultCode BadRequest(const char* text) {
    ReportBadRequest(text);
    return kNotAllowed;
}

// Hands each sector of a stream to the zone, through the zone's recording buffer.
class ZoneSink final : public VcdSectorSink {
public:
    // The sink borrows the zone and does not delete it, so the zone must outlive the sink.
    explicit ZoneSink(FsVolumeZone* zone) : zone_(zone) {}
    ResultCode SendSector(void* ctx, const uint8_t* sector) override {
        return zone_->SendRecData(ctx, sector, kVcdSectorSize);
    }

private:
    FsVolumeZone* zone_;
};

// Expects room for 32 units in out. The text is cut at 31 characters so that the terminator still
// fits, and the format must consume exactly one unsigned number.
void FormatName(char16_t* out, const char* format, uint32_t number) {
    char text[32];
    snprintf(text, sizeof text, format, number);
    size_t i = 0;
    // Widening goes through unsigned char so that a byte above 127 would not turn into a
    // sign-extended value.
    for (; text[i] != 0 && i + 1 < 32; ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
    out[i] = 0;
}

}  // namespace

// ---- VideoCdFile ----------------------------------------------------------------------------

VideoCdFile::~VideoCdFile() { DropEntries(); }

// Serves both the destructor and the failure paths of AddEntries(). The pointers are cleared so
// that a second call, such as the destructor after a failed AddEntries(), deletes nothing twice.
void VideoCdFile::DropEntries() {
    delete joliet_;
    joliet_ = nullptr;
    delete iso_;
    iso_ = nullptr;
}

// Creates an ISO 9660 entry and, if the volume has a Joliet file set, a second one under the same
// name. Both entries refer to this object, so the two trees share one copy of the data. On failure
// neither pointer stays set, and the caller gets the first error.
ResultCode VideoCdFile::AddEntries(void* ctx, const char16_t* directory, const char16_t* name, uint8_t kind,
                                   uint8_t xaFileNumber) {
    VolDirEntry* dir = nullptr;
    ResultCode result = kSuccess;
    // Only the exact path of a single backslash counts as the root; everything else is looked up
    // and must already exist.
    if (directory[0] == u'\\' && directory[1] == 0)
        dir = volume_->RootEntry();
    else
        result = volume_->VolFsFindDirectory(ctx, directory, &dir);
    if (result != kSuccess)
        return result;
    if (dir == nullptr) {
        ReportInternalError("ISO9660 directory entry missing in VideoCdDirEntry::AddEntry()");
        return kInternalError;
    }
    IsoDirectory* isoDir = dir->IsoDir();
    if (isoDir == nullptr || volume_->isoFileSet == nullptr) {
        ReportInternalError("ISO9660 directory entry missing in VideoCdDirEntry::AddEntry()");
        return kInternalError;
    }
    iso_ = new IsoDirEntry(volume_->isoFileSet, kind);
    if (iso_ == nullptr)
        return ReportNoMemory("VideoCdDirEntry::Create()");
    if (volume_->jolietFileSet != nullptr) {
        joliet_ = new IsoDirEntry(volume_->jolietFileSet, kind);
        if (joliet_ == nullptr) {
            DropEntries();
            return ReportNoMemory("VideoCdDirEntry::Create()");
        }
    }
    // Without a Joliet file set joliet_ is null and skipped, so the same loop serves volumes with
    // one or two trees.
    for (IsoDirEntry* entry : {iso_, joliet_}) {
        if (entry == nullptr)
            continue;
        entry->SetXaFileNumber(xaFileNumber);
        result = entry->SetName(name, false);
        if (result == kSuccess)
            result = entry->SetDataObject(this);
        if (result != kSuccess) {
            DropEntries();
            return result;
        }
    }
    // Entries join their directories only after name and data object are set, so no half-prepared
    // entry is put into a tree.
    result = isoDir->AddEntry(iso_);
    if (result == kSuccess && joliet_ != nullptr) {
        IsoDirectory* jolietDir = dir->JolietDir();
        if (jolietDir == nullptr) {
            ReportInternalError("Joliet directory entry missing in VideoCdDirEntry::AddEntry()");
            result = kInternalError;
        } else {
            result = jolietDir->AddEntry(joliet_);
        }
    }
    if (result != kSuccess)
        DropEntries();
    return result;
}

// Answers the request to join a zone. The placing and writing code relies on recorded sectors of
// kVcdSectorSize carrying kSystemDataSize user bytes, so a zone with any other geometry is refused
// here rather than producing wrong offsets later.
ResultCode VideoCdFile::Adopt() {
    FsVolumeZone* zone = Zone();
    if (zone == nullptr || zone->SectorSize() != kSectorGeometry || zone->UserDataSize() != kSystemDataSize ||
        zone->BlockSize() != kSectorGeometry) {
        ReportText(LEVEL_ERROR, "Illegal block/sector size for a (Super) Video CD volume");
        return kNotAllowed;
    }
    SetAlignment(kSectorGeometry);
    return kSuccess;
}

// ---- VideoCdSystemFile ----------------------------------------------------------------------

VideoCdSystemFile::VideoCdSystemFile(VideoCdVolume* volume, uint32_t code)
    : VideoCdFile(volume), owner_(volume), code_(code) {}

// Uses kind both as index into the name tables and as priority offset, so the order of the tables
// must match the file codes. Kinds 4 and 5 exist only on Super Video CDs; on other volumes their
// null names lead to the internal error.
ResultCode VideoCdFile::AddSystemFile(void* ctx, uint32_t kind) {
    static const char* const kVcdNames[6] = {"INFO.VCD", "ENTRIES.VCD", "LOT.VCD", "PSD.VCD", nullptr, nullptr};
    static const char* const kSvcdNames[6] = {"INFO.SVD", "ENTRIES.SVD", "LOT.SVD", "PSD.SVD", "SEARCH.DAT",
                                              "TRACKS.SVD"};
    const char* name = kind < 6 ? (volume_->Super() ? kSvcdNames : kVcdNames)[kind] : nullptr;
    if (name == nullptr) {
        ReportInternalError("Illegal file type code detected in VideoCdBaseFile::Create()");
        return kInternalError;
    }
    char16_t wide[16];
    WidenBytes(name, wide, 16);
    ResultCode result = SetDataPriority(kSystemPriority + kind);
    if (result == kSuccess) {
        // Holds the backslash, the directory name and a terminator, so the name from
        // SystemDirectory() may have at most six characters.
        char16_t directory[8] = u"\\";
        const char16_t* sub = volume_->SystemDirectory();
        size_t i = 1;
        for (; *sub != 0; ++sub)
            directory[i++] = *sub;
        directory[i] = 0;
        result = AddEntries(ctx, directory, wide, ISO_ENTRY_DATA_FILE, 0);
    }
    return result;
}

ResultCode VideoCdSystemFile::Create(void* ctx) {
    return AddSystemFile(ctx, code_);
}

// Splits the data into user-data pieces, forms a sector around each and sends it to the zone. The
// last piece is padded with zeros. Adopt() must have accepted the zone beforehand, since it is
// used here without a check.
ResultCode VideoCdFile::WriteBytes(void* ctx, const uint8_t* data, uint32_t size) {
    FsVolumeZone* zone = Zone();
    uint8_t* sector = nullptr;
    ResultCode result = zone->GetRecBuf(ctx, reinterpret_cast<void**>(&sector));
    if (result != kSuccess)
        return result;
    uint8_t piece[kSystemDataSize];
    // Rounds up, with at least one sector even for empty data: kSystemDataSize bytes give one
    // sector, one byte more gives two, and zero bytes still give one.
    const uint32_t sectors = size == 0 ? 1 : (size + kSystemDataSize - 1) / kSystemDataSize;
    for (uint32_t i = 0; i < sectors && result == kSuccess; ++i) {
        memset(piece, 0, sizeof piece);
        const uint32_t at = i * kSystemDataSize;
        if (at < size)
            memcpy(piece, data + at, size - at < kSystemDataSize ? size - at : kSystemDataSize);
        // The third argument marks the final sector of the file, and is true just for the last
        // round of the loop.
        FormSystemSector(sector, piece, i + 1 == sectors, volume_->Super());
        result = zone->SendRecData(ctx, sector, kVcdSectorSize);
    }
    return result;
}

// Placing fixes offset and size, and writing produces the bytes for exactly that size. The
// contents are built only at writing, because they include sector addresses of titles and
// segments.
ResultCode VideoCdSystemFile::Command(void* ctx, uint32_t op) {
    static const uint32_t kFixedSector[4] = {kInfoSector, kEntriesSector, kLotSector, kPsdSector};
    static const char* const kNames[4] = {"INFO", "ENTRIES", "LOT", "PSD"};
    VcdDiscLayout disc;
    switch (op) {
    case ZONE_DATA_ADOPT:
        return Adopt();
    case ZONE_DATA_PLACE: {
        // The first four files have fixed sectors. An offset below the fixed sector is moved up to
        // it, leaving a gap; an offset already past it cannot be moved back, so the volume is
        // refused.
        if (code_ < 4) {
            const uint64_t fixed = uint64_t{kFixedSector[code_]} * kSectorGeometry;
            if (Offset() > fixed) {
                // Players look for these files at their sectors and nowhere else.
                char text[200];
                snprintf(text, sizeof text,
                         "The file system of track 1 reaches beyond sector %u, where players look for %s: "
                         "the tree, the Joliet names or the boot image must take less room",
                         kFixedSector[code_], kNames[code_]);
                ReportText(LEVEL_ERROR, text);
                return kNotAllowed;
            }
            SetOffset(fixed);
        }
        // Sizes count whole recorded sectors unless a case below sets the flag again, in which
        // case they count user bytes.
        ClearFlags(ZD_USER_DATA_SIZE);
        switch (code_) {
        case VCD_FILE_INFO:
        case VCD_FILE_ENTRIES:
            SetSize(kSectorGeometry);
            return kSuccess;
        case VCD_FILE_LOT:
            SetSize(uint64_t{kLotSectors} * kSectorGeometry);
            return kSuccess;
        case VCD_FILE_PSD:
            SetFlags(ZD_USER_DATA_SIZE);
            SetSize(owner_->Sequence().PsdSize());
            return kSuccess;
        case VCD_FILE_SEARCH: {
            owner_->DescribeDisc(&disc);
            // The file holds 13 bytes plus 3 for each scan position, so 100 positions give 313
            // bytes. No positions at all is an error, just like too many.
            const uint32_t n = CountScanPositions(disc);
            if (n == 0 || n > kMaxScanPositions) {
                ReportText(LEVEL_ERROR, "Illegal no. of scan Points for a (Super) Video CD volume");
                return kNotAllowed;
            }
            SetFlags(ZD_USER_DATA_SIZE);
            SetSize(13 + 3 * n);
            return kSuccess;
        }
        case VCD_FILE_TRACKS:
            SetFlags(ZD_USER_DATA_SIZE);
            // Grows by four bytes for each title: three titles give 11 + 12 = 23 bytes.
            SetSize(11 + 4 * volume_->TitleCount());
            return kSuccess;
        default:
            return kInternalError;
        }
    }
    case ZONE_DATA_WRITE: {
        // Described afresh for each write, so that the contents carry the track and file addresses
        // as they stand now rather than those known at placing.
        owner_->DescribeDisc(&disc);
        uint8_t data[kSystemDataSize];
        switch (code_) {
        case VCD_FILE_INFO:
            BuildInfo(disc, data);
            return WriteBytes(ctx, data, kSystemDataSize);
        case VCD_FILE_ENTRIES: {
            const ResultCode result = BuildEntries(disc, data);
            return result != kSuccess ? result : WriteBytes(ctx, data, kSystemDataSize);
        }
        case VCD_FILE_TRACKS:
            BuildTracks(disc, data);
            return WriteBytes(ctx, data, static_cast<uint32_t>(Size()));
        case VCD_FILE_LOT:
        case VCD_FILE_PSD:
        case VCD_FILE_SEARCH: {
            const uint32_t size = code_ == VCD_FILE_LOT ? 65536u
                                  : code_ == VCD_FILE_PSD ? owner_->Sequence().PsdSize()
                                                          : 13 + 3 * CountScanPositions(disc);
            // Catches a change of the play sequence or scan positions between placing and writing,
            // which would make the data overrun or fall short of the reserved space. LOT is left
            // out because its Size() counts recorded sectors while size here counts user bytes;
            // its length is constant anyway.
            if (code_ != VCD_FILE_LOT && size != Size()) {
                ReportInternalError(kChangedSystemText);
                return kInternalError;
            }
            // A size of zero still requests one byte, so that a null pointer can only mean lack of
            // memory.
            auto* bytes = static_cast<uint8_t*>(AllocMem(size == 0 ? 1 : size));
            if (bytes == nullptr)
                return ReportNoMemory("VideoCdBaseFile::Command()");
            memset(bytes, 0, size);
            if (code_ == VCD_FILE_LOT)
                owner_->Sequence().WriteLot(bytes);
            else if (code_ == VCD_FILE_PSD)
                owner_->Sequence().WritePsd(bytes);
            else
                BuildSearch(disc, bytes);
            const ResultCode result = WriteBytes(ctx, bytes, size);
            FreeMem(bytes);
            return result;
        }
        default:
            return kInternalError;
        }
    }
    default:
        return kInternalError;
    }
}

// ---- VideoCdPlvFile ------------------------------------------------------------------------

VideoCdPlvFile::VideoCdPlvFile(VideoCdVolume* volume) : VideoCdFile(volume), owner_(volume) {}

// The texts are private copies made by AssignText() with AllocMem(), so they are released with
// FreeMem() and not with delete.
VideoCdPlvFile::~VideoCdPlvFile() {
    for (char*& text : texts_) {
        if (text != nullptr)
            FreeMem(text);
        text = nullptr;
    }
}

ResultCode VideoCdPlvFile::Create(void* ctx) {
    return AddEntries(ctx, u"\\", u"CONTENT.PLV", ISO_ENTRY_DATA_FILE, 0);
}

// Slot 0 belongs to the disc and slot n to title n. The text is copied, so the caller may release
// its own afterwards. The old text goes first: a null or empty text just clears the slot, and a
// failed allocation leaves it empty too.
ResultCode VideoCdPlvFile::AssignText(uint32_t index, const char* text) {
    if (index >= kSlots) {
        ReportInternalError("Inconsistency detected in VideoCdPlvFile::AssignText()");
        return kInternalError;
    }
    if (texts_[index] != nullptr)
        FreeMem(texts_[index]);
    texts_[index] = nullptr;
    if (text == nullptr || text[0] == 0)
        return kSuccess;
    const size_t length = strlen(text);
    texts_[index] = static_cast<char*>(AllocMem(length + 1));
    if (texts_[index] == nullptr)
        return ReportNoMemory("VideoCdPlvFile::AssignText()");
    memcpy(texts_[index], text, length + 1);
    return kSuccess;
}

// Returns the length of the text and also writes it when out is not null. Callers first pass null
// to learn the size and then pass a buffer of that size; no terminator is written. For example, a
// non-Super volume with one title and no texts gives 8 bytes for the disc header, 13 for the track
// header and 28 for the path line with AVSEQ01.DAT, 49 in all.
uint32_t VideoCdPlvFile::Contents(char* out) const {
    uint32_t size = 0;
    // Counting and writing share this one helper, so both passes run through the same pieces and
    // cannot disagree on the length.
    auto put = [&](const char* text) {
        const size_t length = strlen(text);
        if (out != nullptr)
            memcpy(out + size, text, length);
        size += static_cast<uint32_t>(length);
    };
    put("[DISK]\r\n");
    if (texts_[0] != nullptr)
        put(texts_[0]);
    const uint32_t titles = volume_->TitleCount();
    // Titles beyond the text slots get no section, which keeps the index into texts_ in range.
    for (uint32_t n = 1; n <= titles && n < kSlots; ++n) {
        char header[32];
        snprintf(header, sizeof header, "\r\n[Track_%u]\r\n", n);
        put(header);
        if (texts_[n] != nullptr)
            put(texts_[n]);
        const char* name = owner_->TitleFileName(n);
        // An empty name means that the title has no file, so its section goes without a path line.
        if (name[0] != 0) {
            char line[80];
            snprintf(line, sizeof line, "Path=?:\\%s\\%s\r\n", volume_->Super() ? "MPEG2" : "MPEGAV", name);
            put(line);
        }
    }
    return size;
}

ResultCode VideoCdPlvFile::Command(void* ctx, uint32_t op) {
    switch (op) {
    case ZONE_DATA_ADOPT:
        return Adopt();
    case ZONE_DATA_PLACE:
        // The length is that of the text in user bytes, not a multiple of the recorded sector
        // size.
        SetFlags(ZD_USER_DATA_SIZE);
        SetSize(Contents(nullptr));
        return kSuccess;
    case ZONE_DATA_WRITE: {
        // Measured again, because a text assigned or a title added after placing would change the
        // length and no longer fit the reserved space.
        const uint32_t size = Contents(nullptr);
        if (size != Size()) {
            ReportInternalError("Inconsistency detected in VideoCdPlvFile::Command()");
            return kInternalError;
        }
        auto* bytes = static_cast<char*>(AllocMem(size));
        if (bytes == nullptr)
            return ReportNoMemory("VideoCdPlvFile::Command()");
        (void)Contents(bytes);
        const ResultCode result = WriteBytes(ctx, reinterpret_cast<const uint8_t*>(bytes), size);
        FreeMem(bytes);
        return result;
    }
    default:
        return kInternalError;
    }
}

// ---- VideoCdAvFile --------------------------------------------------------------------------

VideoCdAvFile::VideoCdAvFile(VideoCdVolume* volume, bool isSegment)
    : VideoCdFile(volume), segment(isSegment), owner_(volume) {}

// The play lists belong to this file. The two nodes are embedded in the object, so they must leave
// whatever list they are in before its memory goes away.
VideoCdAvFile::~VideoCdAvFile() {
    for (VideoCdPlayList*& list : lists) {
        delete list;
        list = nullptr;
    }
    link.node.Unlink();
    selection.node.Unlink();
}

// Analyses the source, checks it against the rules for its use and the volume type, and only then
// creates directory entries. For a segment fileNumber is the number of its first item, for a title
// the title number. After a failure the stream is reset and the caller is expected to delete the
// object.
ResultCode VideoCdAvFile::Create(void* ctx, const char* source, uint32_t fileNumber) {
    const size_t length = strlen(source);
    if (length >= sizeof source_)
        return kBadFileName;
    // The path is kept because the source is opened again when the sectors are written; the file
    // must still be there, unchanged, at that time.
    memcpy(source_, source, length + 1);
    number = fileNumber;
    const uint32_t type = volume_->Type();
    const bool super = volume_->Super();
    // Titles of a plain Video CD carry their own number as XA file number, so title 3 gets 3.
    // Segments and everything on a Super Video CD use 1.
    const uint8_t xa = segment || super ? 1 : static_cast<uint8_t>(fileNumber);
    stream.SetXaFileNumber(xa);
    stream.SetSegment(segment);
    MpegFileSource file(source_);
    ResultCode result = stream.Analyse(ctx, file, type);
    if (result == kSuccess)
        result = segment ? CheckSegmentStream(stream, type) : CheckTitleStream(stream, type);
    // Gives a new title its default entries and their play lists, so it is usable even if
    // TitleDefineEntries() is never called.
    if (result == kSuccess && !segment)
        result = DefineEntries(nullptr, 0);
    if (result != kSuccess) {
        stream.Reset();
        return result;
    }
    char16_t wide[32];
    // The narrow name is kept for the path lines of CONTENT.PLV; FormatName() below builds the
    // same name in wide characters for the directory. Number 7 gives AVSEQ07 for a title and
    // ITEM0007 for a segment. Both formats must stay in step.
    snprintf(name, sizeof name, segment ? (super ? "ITEM%4.4u.MPG" : "ITEM%4.4u.DAT")
                                        : (super ? "AVSEQ%2.2u.MPG" : "AVSEQ%2.2u.DAT"), fileNumber);
    if (segment) {
        FormatName(wide, super ? "ITEM%4.4u.MPG" : "ITEM%4.4u.DAT", fileNumber);
        result = SetDataPriority(kSegmentPriority);
        if (result == kSuccess)
            result = AddEntries(ctx, u"\\SEGMENT", wide, ISO_ENTRY_FORM2, xa);
    } else {
        FormatName(wide, super ? "AVSEQ%2.2u.MPG" : "AVSEQ%2.2u.DAT", fileNumber);
        result = AddEntries(ctx, super ? u"\\MPEG2" : u"\\MPEGAV", wide, ISO_ENTRY_FORM2_ALT, xa);
    }
    if (result != kSuccess)
        stream.Reset();
    return result;
}

// Sets the entry points in the stream, then makes sure that each entry within kMaxTitleEntries has
// a play list. Segments do not come through here during Create().
ResultCode VideoCdAvFile::DefineEntries(const uint32_t* offsets, uint32_t count) {
    ResultCode result = stream.DefineEntries(offsets, count);
    if (result != kSuccess)
        return result;
    const uint32_t entries = stream.EntryCount();
    for (uint32_t k = 0; k < entries && k < kMaxTitleEntries; ++k) {
        // Lists that exist are kept when entries are redefined, so pointers to them stay valid.
        // Lists of entries that no longer exist are not deleted until the file itself goes.
        if (lists[k] != nullptr)
            continue;
        lists[k] = new VideoCdPlayList;
        if (lists[k] == nullptr)
            return ReportNoMemory("VideoCdVideoFile::DefineEntries()");
    }
    return kSuccess;
}

ResultCode VideoCdAvFile::Command(void* ctx, uint32_t op) {
    switch (op) {
    case ZONE_DATA_ADOPT:
        return Adopt();
    case ZONE_DATA_PLACE:
        if (segment) {
            const uint64_t unit = uint64_t{kSegmentAlignment} * kSectorGeometry;
            // Moves a segment up to the next whole second of sectors. With 2336-byte sectors the
            // unit is 175200 bytes, so offset 200000 becomes 350400, while an offset already on a
            // boundary stays.
            if (Offset() % unit != 0)
                SetOffset((Offset() / unit + 1) * unit);
        }
        ClearFlags(ZD_USER_DATA_SIZE);
        SetSize(uint64_t{stream.TotalSectors()} * kSectorGeometry);
        return kSuccess;
    case ZONE_DATA_WRITE: {
        uint8_t* sector = nullptr;
        // The zone's recording buffer serves as work space for the stream, and the sink then hands
        // the finished sectors back to the same zone.
        ResultCode result = Zone()->GetRecBuf(ctx, reinterpret_cast<void**>(&sector));
        if (result != kSuccess)
            return result;
        MpegFileSource file(source_);
        ZoneSink sink(Zone());
        return stream.Write(ctx, file, sink, sector);
    }
    default:
        return kInternalError;
    }
}

// ---- VideoCdVolume --------------------------------------------------------------------------

namespace {

// The type argument is not needed here, since Create() reads the type from the options record.
MxVolume* MakeVideoCdVolume(uint32_t) {
    return new VideoCdVolume();
}

}  // namespace

void RegisterVideoCdVolumeTypes() {
    // These are the same five types that VideoCdVolume::Create() accepts, so the two lists must be
    // changed together.
    for (uint32_t type : {1u, 2u, 3u, 7u, 8u})
        SetVolumeMaker(type, &MakeVideoCdVolume);
}

VideoCdBaseVolume::VideoCdBaseVolume() {
    // Track 1 is a Mode 2 track of 2336-byte sectors.
    delete dataZone;
    // Takes the place of the zone set up by the base class, whose pointer was just deleted. Its
    // sector sizes are the ones Adopt() demands; title zones are built with the same arguments.
    dataZone = new FsVolumeZone(6, kVcdSectorSize, kSystemDataSize, kVcdSectorSize, false);
}

// Frees title zones that a derived class has left. VideoCdVolume clears the pointers of the zones
// it deletes itself, so this loop then finds nothing to do.
VideoCdBaseVolume::~VideoCdBaseVolume() {
    for (uint32_t i = kMaxPsdTitles; i-- > 0;) {
        if (titleZones_[i] != nullptr) {
            DetachZone(titleZones_[i]);
            delete titleZones_[i];
            titleZones_[i] = nullptr;
        }
    }
}

VideoCdVolume::VideoCdVolume() = default;

// The order matters: the play sequence was built from lists inside the title and segment files, so
// it is emptied before they are deleted. Each title file goes before the zone that holds it, and
// each zone is detached before it is deleted.
VideoCdVolume::~VideoCdVolume() {
    sequence_.Empty();
    delete plv_;
    plv_ = nullptr;
    for (VideoCdSystemFile** file : {&psd_, &lot_, &tracks_, &search_, &entries_, &info_})
        DestroySystemFile(file);
    for (uint32_t i = 0; i < segmentCount_; ++i) {
        delete segments_[i];
        segments_[i] = nullptr;
    }
    for (uint32_t i = kMaxPsdTitles; i-- > 0;) {
        delete titles_[i];
        titles_[i] = nullptr;
        if (titleZones_[i] != nullptr) {
            DetachZone(titleZones_[i]);
            delete titleZones_[i];
            titleZones_[i] = nullptr;
        }
    }
}

void VideoCdVolume::DestroySystemFile(VideoCdSystemFile** file) {
    delete *file;
    *file = nullptr;
}

// Looks for the directory under the root and creates it only if the lookup says it is missing, so
// repeated calls do no harm. Other lookup errors are passed on. The path buffer takes names of up
// to 14 characters; the longest used here, SEGMENT, has 7.
ResultCode VideoCdBaseVolume::EnsureDirectory(void* ctx, const char16_t* name) {
    char16_t path[16] = u"\\";
    size_t i = 1;
    for (const char16_t* p = name; *p != 0 && i + 1 < 16; ++p)
        path[i++] = *p;
    path[i] = 0;
    VolDirEntry* found = nullptr;
    ResultCode result = VolFsFindDirectory(ctx, path, &found);
    if (result == kNotFound)
        result = CreateDirSub(ctx, name, u"\\", ADD_ACTION_FAIL, 0);
    return result;
}

// The caller's pointer is set only on success, so a failed file is never reachable through a
// member and needs no further cleaning up.
ResultCode VideoCdVolume::MakeSystemFile(void* ctx, uint32_t code, VideoCdSystemFile** file) {
    auto* made = new VideoCdSystemFile(this, code);
    if (made == nullptr)
        return ReportNoMemory("VideoCdVolume::Create()");
    const ResultCode result = made->Create(ctx);
    if (result != kSuccess) {
        delete made;
        return result;
    }
    *file = made;
    return kSuccess;
}

// Works once per volume, because CreateBase() attaches the data zone and any attached zone makes a
// later call return kBusy. LOT and PSD are not created here: UpdatePsd() adds them once there is a
// play sequence.
ResultCode VideoCdVolume::Create(void* ctx, const void* options) {
    if (GetFirstZone() != nullptr)
        return kBusy;
    const uint32_t type = RecordWord(options, VOLOPT_FORMAT);
    if (type != 1 && type != 2 && type != 3 && type != 7 && type != 8)
        return kBadParameter;
    ResultCode result = CreateBase(ctx, options);
    if (result == kSuccess)
        result = MakeSystemFile(ctx, VCD_FILE_INFO, &info_);
    if (result == kSuccess)
        result = MakeSystemFile(ctx, VCD_FILE_ENTRIES, &entries_);
    if (result == kSuccess && Super())
        result = MakeSystemFile(ctx, VCD_FILE_SEARCH, &search_);
    if (result == kSuccess && Super())
        result = MakeSystemFile(ctx, VCD_FILE_TRACKS, &tracks_);
    return result;
}

ResultCode VideoCdBaseVolume::CreateBase(void* ctx, const void* options) {
    if (GetFirstZone() != nullptr)
        return kBusy;
    if (dataZone == nullptr)
        return QN_OUT_OF_MEMORY();
    const uint32_t type = RecordWord(options, VOLOPT_FORMAT);
    // Each buffer has one unit more than the field in the record, 130 for 129 and 18 for 17, to
    // leave room for a terminator.
    char16_t setId[130];
    char16_t newVolumeId[18];
    RecordText(options, VCDOPT_SET_ID, setId, 130);
    RecordText(options, VCDOPT_VOLUME_ID, newVolumeId, 18);
    // The record holds 14 bytes without a terminator; the zeroed fifteenth byte supplies it.
    char newCatalogue[15] = {};
    memcpy(newCatalogue, static_cast<const uint8_t*>(options) + VCDOPT_CATALOGUE, 14);
    const uint32_t sequence = RecordWord(options, VCDOPT_SEQUENCE);
    ResultCode result = SetVolumeSet(RecordWord(options, VCDOPT_SET_SIZE), sequence, setId, 130, newVolumeId, 18,
                                     newCatalogue);
    if (result != kSuccess)
        return result;
    if (sequence > 1) {
        infoOption1_ = RecordWord(options, VCDOPT_OPTION1);
        infoOption2_ = RecordWord(options, VCDOPT_OPTION2);
    }
    // The type must be stored before the steps below that ask Super(), as these choose the system
    // identifier and the directories.
    volumeType = static_cast<int32_t>(type);
    result = MxVolume::Create(ctx, options);
    if (result == kSuccess)
        result = AttachZone(dataZone, nullptr);
    if (result != kSuccess)
        return result;
    SetDataPriorities();
    // ISO 9660 is always present because the system files hang in its tree; Joliet comes on top
    // when the option is not zero.
    const FsMask mask = FS_ISO9660 | (RecordWord(options, VCDOPT_JOLIET) != 0 ? FsMask{FS_JOLIET} : FsMask{0});
    result = CreateFileSystems(ctx, mask);
    if (result == kSuccess && !Super()) {
        // A plain Video CD names itself a CD-i bridge disc in the volume descriptor, and both
        // descriptors must say so when there is a Joliet tree.
        for (IsoFileSet* set : {isoFileSet, jolietFileSet}) {
            if (set != nullptr && result == kSuccess)
                result = set->Descriptor().SetSystemId(u"CD-RTOS CD-BRIDGE");
        }
    }
    static const char16_t* const kVcdDirs[3] = {u"CDI", u"MPEGAV", u"VCD"};
    static const char16_t* const kSvcdDirs[2] = {u"MPEG2", u"SVCD"};
    if (Super()) {
        // The first error is carried through the rest of the loop, and the remaining directories
        // are then skipped.
        for (const char16_t* name : kSvcdDirs)
            result = result == kSuccess ? EnsureDirectory(ctx, name) : result;
    } else {
        for (const char16_t* name : kVcdDirs)
            result = result == kSuccess ? EnsureDirectory(ctx, name) : result;
    }
    return result;
}

// Mounts first and then checks what is in the drive, from a missing medium over a used disc to a
// drive that cannot write this kind of medium. The first check that fails decides the result.
ResultCode VideoCdBaseVolume::MountDev(void* ctx, DevBase* device, DevMounts* mounts) {
    ResultCode result = MountMedium(ctx, device, mounts);
    if (result == kSuccess)
        result = CheckMedium(ctx);
    if (result == kSuccess) {
        const DriveConfig* config = GetMediumDiscInfo();
        const DriveMediumType medium = GetMediumType();
        if (config == nullptr || medium == 255)
            result = kDriveNotReady;
        else if (medium != 1 && medium != 2)
            result = kMediumOrImageUnusable;
        else if (config->lastTrack != 0)
            result = kMediumUnusable;   // a Video CD is always recorded on a blank disc
        else if (GetMediumDevice() == nullptr || GetMediumDevice()->descriptor == nullptr ||
                 (GetMediumDevice()->descriptor->writeMask & MediumTypeToBit(medium)) == 0)
            result = kCannotWriteMedium;
        else if ((config->discStatus & DISC_NOT_WRITABLE) != 0)
            result = kMediumProtected;
    }
    // Any failure takes the mount back, except kAlreadyMounted: that mount was made by an earlier
    // call and must survive this one.
    if (result != kSuccess && result != kAlreadyMounted)
        (void)UnmountMedium(ctx);
    return result;
}

// Value 1 is the only one accepted, which fits PrepareRecording(), where the session is always set
// up to close the disc.
ResultCode VideoCdBaseVolume::SetFinalisation(void*, uint32_t value) {
    if (value != 1) {
        ReportBadRequest("Type of finalisation not allowed for Video CD volumes");
        return kBadParameter;
    }
    finalisation = value;
    return kSuccess;
}

// Checks the titles, sets the finalisation, prepares and then writes, each step only if the one
// before succeeded. Once a volume has been created, the device is unmounted whatever the outcome,
// so another attempt needs a new MountDev().
ResultCode VideoCdBaseVolume::WriteToDisc(void* ctx, uint32_t value) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    ResultCode result = kSuccess;
    for (uint32_t i = 0; i < titleCount_ && result == kSuccess; ++i) {
        if (titleZones_[i] == nullptr || titleZones_[i]->DataCount() == 0) {
            ReportBadRequest("Title on Video CD volume must not be empty");
            result = kBadParameter;
        }
    }
    if (result == kSuccess)
        result = SetFinalisation(ctx, value);
    if (result == kSuccess)
        result = PrepareRecording(ctx, true, nullptr);
    if (result == kSuccess)
        result = WriteVolume(ctx, nullptr);
    (void)UnmountDev(ctx);
    return result;
}

// This and the operations that follow it refuse at once, without looking at their arguments or
// changing the volume.
ResultCode VideoCdBaseVolume::WriteToImage(void*, const char*, const void*) {
    return ReportNotAllowedForFormat("MxVolWriteToImage");
}
ResultCode VideoCdBaseVolume::GetUsedImageSpace(void*, const void*, FsSpaceInfo*) {
    return ReportNotAllowedForFormat("MxVolGetUsedImageSpace");
}
ResultCode VideoCdBaseVolume::AddTrack(void*, uint32_t, const char*, const void*) {
    return ReportNotAllowedForFormat("MxVolAddTrack");
}
ResultCode VideoCdBaseVolume::WriteTracksToDisc(void*, const char*, const void*) {
    return ReportNotAllowedForFormat("MxVolWriteTracksToDisc");
}
ResultCode VideoCdBaseVolume::WriteDiscToDisc(void*, DevBase*, const void*, const void*) {
    return ReportNotAllowedForFormat("MxVolWriteDiscToDisc");
}
ResultCode VideoCdBaseVolume::AddCdiApplication(void*, const char*, const char*) {
    return BadRequest("AddCdiApplication() not allowed");
}
ResultCode VideoCdVolume::MenuCreatePlayList(void*, MxHandleObject**, uint32_t, const void*) {
    return BadRequest("MenuCreatePlayList() not yet implemented");
}
ResultCode VideoCdVolume::MenuCreateNavigationObject(void*, MxHandleObject**, uint32_t, const void*) {
    return BadRequest("MenuCreateNavigationObject() not yet implemented");
}

// Gives the title a zone behind all the others and puts a new file into it. The record holds a
// type word at offset 4, which must be 0, and the source path from offset 8. The handle is passed
// out only on success.
ResultCode VideoCdVolume::TitleAddFile(void* ctx, MxHandleObject** handle, uint32_t title, const void* file) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    if (title > kMaxPsdTitles)
        return BadRequest("Too many titles have been added");
    // Titles are numbered without gaps, which lets title n sit at index n - 1 everywhere: with two
    // titles present, only number 3 is accepted.
    if (title != titleCount_ + 1)
        return BadRequest("Titles must be added in ascending order");
    if (RecordWord(file, 4) != 0)
        return BadRequest("Files of this type cannot be added to titles");
    const char* source = static_cast<const char*>(file) + 8;
    auto* zone = new FsVolumeZone(6, kVcdSectorSize, kSystemDataSize, kVcdSectorSize, false);
    auto* made = new VideoCdAvFile(this, false);
    auto* fileHandle = new MxFileHandle(this);
    ResultCode result = zone == nullptr || made == nullptr || fileHandle == nullptr
                            ? ReportNoMemory("VideoCdVolume::TitleAddFile()")
                            : ResultCode{kSuccess};
    // Finds the end of the zone chain. The data zone was attached first and stays track 1, so
    // title n becomes track n + 1.
    FsVolumeZone* last = GetFirstZone();
    for (FsVolumeZone* z = last; z != nullptr; z = NextZone(z))
        last = z;
    if (result == kSuccess)
        result = AttachZone(zone, last);
    if (result == kSuccess)
        result = zone->AddData(made);
    if (result == kSuccess)
        result = made->Create(ctx, source, title);
    if (result != kSuccess) {
        delete made;
        delete fileHandle;
        if (zone != nullptr) {
            DetachZone(zone);
            delete zone;
        }
        return result;
    }
    made->handle = fileHandle;
    titles_[titleCount_] = made;
    titleZones_[titleCount_] = zone;
    ++titleCount_;
    *handle = fileHandle;
    return kSuccess;
}

// Gives an empty string, never null, for a number out of range or a title without a file, so
// callers need only test the first character.
const char* VideoCdVolume::TitleFileName(uint32_t title) const {
    return title >= 1 && title <= titleCount_ && titles_[title - 1] != nullptr ? titles_[title - 1]->name : "";
}

uint32_t VideoCdVolume::TotalEntries() const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < titleCount_; ++i)
        n += titles_[i] != nullptr ? titles_[i]->stream.EntryCount() : 0;
    return n;
}

// Replaces the entry points of one title. The limit covers the sum over all titles, so it can only
// be checked after the new entries are in place.
ResultCode VideoCdVolume::TitleDefineEntries(void*, uint32_t title, const uint32_t* offsets, uint32_t count) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    if (title == 0 || title > titleCount_)
        return BadRequest("Addressed title does not exist");
    VideoCdAvFile* file = titles_[title - 1];
    if (file == nullptr)
        return BadRequest("Addressed title is empty");
    ResultCode result = file->DefineEntries(offsets, count);
    if (result != kSuccess)
        return result;
    if (TotalEntries() > kMaxDiscEntries) {
        (void)file->DefineEntries(nullptr, 0);
        return BadRequest("Total no. of entries exceeds 500");
    }
    return kSuccess;
}

// Adds a menu page to title number menu, where 0 stands for the volume itself. The segment
// directory is created with the first menu file, as volumes without menus have no use for it.
ResultCode VideoCdVolume::MenuAddFile(void* ctx, MxHandleObject** handle, uint32_t menu, const void* file) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    const uint32_t type = Type();
    if (type != 2 && type != 3 && type != 7 && type != 8)
        return BadRequest("Menus are not allowed on Video CD 1.x");
    if (menu > titleCount_)
        return BadRequest("Addressed title does not exist");
    if (RecordWord(file, 4) != 0)
        return BadRequest("Files of this type cannot be added to menus");
    ResultCode result = EnsureDirectory(ctx, u"SEGMENT");
    if (result != kSuccess)
        return result;
    auto* made = new VideoCdAvFile(this, true);
    auto* fileHandle = new MxFileHandle(this);
    if (made == nullptr || fileHandle == nullptr) {
        delete made;
        delete fileHandle;
        return ReportNoMemory("VideoCdVolume::TitleMenuAddFile()");
    }
    made->menu = menu;
    // A segment is numbered by its first item, not by counting files: if the first file fills
    // three items, it is ITEM0001 and the next is ITEM0004.
    result = made->Create(ctx, static_cast<const char*>(file) + 8, itemsInUse_ + 1);
    const uint32_t items = made->stream.TotalSectors() / kSegmentItemSectors;
    // The number of items is known only after the stream has been analysed, so the limit is
    // checked on the finished file, which is deleted again if it does not fit.
    if (result == kSuccess && itemsInUse_ + items > kMaxSegmentItems)
        result = BadRequest("Too many segments occupied by menu files");
    if (result != kSuccess) {
        delete made;
        delete fileHandle;
        return result;
    }
    made->handle = fileHandle;
    segments_[segmentCount_++] = made;
    itemsInUse_ += items;
    *handle = fileHandle;
    return kSuccess;
}

// Type 1000000 sets a text for CONTENT.PLV, 1000 the wait time and 1001 the loop flag. Title 0
// addresses the whole volume and is accepted for the text but not for the other two.
ResultCode VideoCdVolume::SetAttribute(void*, uint32_t title, uint32_t type, const void* data) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    if (title > titleCount_)
        return BadRequest("Addressed title does not exist");
    if (type == 1000001)
        return kSuccess;   // buttons per menu page: no effect on these volumes
    if (type == 1000000) {
        // CONTENT.PLV comes into being with the first text. If storing that text fails, the file
        // is removed again; a file that existed before stays.
        const bool made = plv_ == nullptr;
        if (made) {
            plv_ = new VideoCdPlvFile(this);
            if (plv_ == nullptr)
                return ReportNoMemory("VideoCdVolume::SetAttribute()");
            const ResultCode result = plv_->Create(nullptr);
            if (result != kSuccess) {
                delete plv_;
                plv_ = nullptr;
                return result;
            }
        }
        const ResultCode result = plv_->AssignText(title, static_cast<const char*>(data));
        if (result != kSuccess && made) {
            delete plv_;
            plv_ = nullptr;
        }
        return result;
    }
    if (type != 1000 && type != 1001)
        return BadRequest("Attribute not supported for this format");
    // Must come before the lookup below, which would otherwise use index -1 for title 0.
    if (title == 0)
        return BadRequest("Attribute not supported on volume level");
    const void* value = data;   // what the record's value field refers to
    VideoCdAvFile* file = titles_[title - 1];
    if (type == 1000) {
        // The wait time is a value the caller must give.
        if (value == nullptr) {
            ReportBadValue("mxAttribute::Value");
            return kBadParameter;
        }
        if (file != nullptr)
            file->waitSeconds = RecordWord(value, 0);
        return kSuccess;
    }
    // A missing value switches looping on, as does any value other than zero.
    if (file != nullptr)
        file->loop = value == nullptr || RecordWord(value, 0) != 0;
    return kSuccess;
}

// Fills the description from which the system files are built. It points into arrays owned by the
// volume, so it stays valid only until the next call or a change of the titles, and nobody may
// free it. Addresses are taken as they stand at the moment of the call.
void VideoCdVolume::DescribeDisc(VcdDiscLayout* disc) {
    VcdTitleLayout* titles = layoutTitles_;
    VcdSegmentLayout* segments = layoutSegments_;
    disc->type = Type();
    // The album name is padded with spaces and takes at most 16 characters of the volume
    // identifier. Lower case becomes upper case and anything but letters, digits and the
    // underscore becomes an underscore, so "My disc" gives "MY_DISC".
    memset(disc->album, ' ', sizeof disc->album);
    for (size_t i = 0; i < 16 && volumeId[i] != 0; ++i) {
        const char16_t c = volumeId[i];
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        disc->album[i] = static_cast<uint8_t>(plain ? c : (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : '_');
    }
    disc->setSize = volumeSetSize;
    disc->sequence = volumeSequence;
    disc->option1 = infoOption1_;
    disc->option2 = infoOption2_;
    for (uint32_t i = 0; i < titleCount_; ++i) {
        const VideoCdAvFile* file = titles_[i];
        titles[i].stream = file != nullptr ? &file->stream : nullptr;
        titles[i].trackStart = titleZones_[i] != nullptr ? titleZones_[i]->Start() : 0;
        titles[i].fileStart = file != nullptr ? file->GetSectorAddress() : 0;
    }
    disc->titles = titles;
    disc->titleCount = titleCount_;
    for (uint32_t i = 0; i < segmentCount_; ++i) {
        const VideoCdAvFile* file = segments_[i];
        segments[i].firstItem = file->number;
        segments[i].items = file->stream.TotalSectors() / kSegmentItemSectors;
        segments[i].content = file->stream.Content();
        segments[i].start = file->GetSectorAddress();
    }
    disc->segments = segments;
    disc->segmentCount = segmentCount_;
    // Without a play sequence both values are 0, matching a volume that has no PSD and LOT files.
    disc->psdSize = sequence_.Exists() ? sequence_.PsdSize() : 0;
    disc->highestLid = sequence_.Exists() ? sequence_.HighestLid() : 0;
}

// Collects titles and menu pages, rebuilds the play sequence from them and keeps the LOT and PSD
// files in step with the result. It runs for each preparation, because titles, menus or attributes
// may have changed since the last one.
ResultCode VideoCdVolume::UpdatePsd(void* ctx) {
    PsdTitle* titles = psdTitles_;
    for (uint32_t i = 0; i < titleCount_; ++i) {
        titles[i] = PsdTitle{};
        const VideoCdAvFile* file = titles_[i];
        titles[i].hasFile = file != nullptr;
        if (file == nullptr)
            continue;
        titles[i].entries = file->stream.EntryCount();
        // All slots are copied, including null ones and lists beyond the current entries; the
        // entries count tells how many are in use.
        for (uint32_t k = 0; k < kMaxTitleEntries; ++k)
            titles[i].lists[k] = file->lists[k];
        titles[i].waitSeconds = file->waitSeconds;
        titles[i].loop = file->loop;
    }
    PsdPage* pages = psdPages_;
    for (uint32_t i = 0; i < segmentCount_; ++i) {
        pages[i].menu = segments_[i]->menu;
        pages[i].firstItem = segments_[i]->number;
        pages[i].list = &segments_[i]->selection;
    }
    ResultCode result = sequence_.Build(titles, titleCount_, pages, segmentCount_, volumeSequence, volumeSetSize);
    VideoCdPlaySequence::FinishPlayLists(titles, titleCount_);
    // With no sequence, or after an error, LOT and PSD files from an earlier run must vanish, or
    // the directory would list files without valid contents.
    if (result != kSuccess || !sequence_.Exists()) {
        DestroySystemFile(&psd_);
        DestroySystemFile(&lot_);
        return result;
    }
    // The two files are made and destroyed as a pair, so if one cannot be created the other is
    // removed as well.
    if (lot_ == nullptr && psd_ == nullptr) {
        result = MakeSystemFile(ctx, VCD_FILE_LOT, &lot_);
        if (result == kSuccess)
            result = MakeSystemFile(ctx, VCD_FILE_PSD, &psd_);
        if (result != kSuccess) {
            DestroySystemFile(&psd_);
            DestroySystemFile(&lot_);
        }
    }
    return result;
}

// Does the work common to recording and space calculation. With check set, a volume without titles
// is refused. The play sequence comes first because it can add or remove directory entries, which
// must be settled before the directories are registered and the space is computed.
ResultCode VideoCdVolume::PrepareRecording(void* ctx, bool check, FsSpaceInfo* info) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    if (check && titleCount_ == 0)
        return BadRequest("Video CD volume must contain at least one video track");
    ResultCode result = CheckMedium(ctx);
    if (result != kSuccess)
        return result;
    result = UpdatePsd(ctx);
    if (result != kSuccess)
        return result;
    SessionBlock* block = static_cast<SessionBlock*>(AllocMem(sizeof(SessionBlock)));
    if (block == nullptr)
        return QN_OUT_OF_MEMORY();
    memset(block, 0, sizeof *block);
    block->format = 3;
    block->closing = SESSION_CLOSE_DISC;
    memcpy(block->catalogue, catalogue, 14);
    uint32_t count = 0;
    // Walks the zones in track order, one session track for each, and stops at kSessionMaxTracks
    // to stay inside the array.
    for (FsVolumeZone* zone = GetFirstZone(); zone != nullptr && count < kSessionMaxTracks; zone = NextZone(zone)) {
        SessionTrack& track = block->tracks[count];
        track.length = 300;
        // At 75 sectors a second, 150 sectors are a gap of two seconds.
        track.preGap = 150;
        // The first zone holds the file systems and goes without the Form 2 flag, which the title
        // tracks get.
        track.modeWord = zone->Mode() | 0x400000u | TRACK_COPY_PROHIBITED | (count != 0 ? uint32_t{TRACK_FORM2_FAMILY} : 0u);
        ++count;
    }
    block->trackCount = static_cast<uint8_t>(count);
    if (jolietFileSet != nullptr)
        result = jolietFileSet->RegisterDirectories(kNoPriority, false);
    if (result == kSuccess && isoFileSet != nullptr)
        result = isoFileSet->RegisterDirectories(kNoPriority, true);
    if (result == kSuccess)
        result = CheckSpace(ctx, block, check, info);
    // Reached on success and on failure alike, so no return may be added between the allocation
    // and this line without freeing the block.
    FreeMem(block);
    return result;
}
