/*
 * Takes finished system files, segment items and A/V sector files from the application and turns
 * them into the zones and tracks of a raw Video CD. The TitleAddFileSet call sorts file records by
 * title and type word, and each file object keeps its source's name and layout, not its contents,
 * apart from the heads of INFO and ENTRIES. PrepareRecording then derives track lengths from those
 * heads, pads the titles and checks the layout. The zones drive the files through Command: PLACE
 * sets size and offset, and WRITE reads the source again, so sources must stay unchanged until
 * recording ends.
 */
#include "vcd/video_cd_raw_volume.h"

#include <cstdio>
#include <cstring>

#include "base/charset.h"
#include "base/report.h"
#include "device/session_params.h"
#include "fs/iso/iso_directory.h"
#include "fs/iso/iso_file_set.h"
#include "platform/filelib.h"
#include "vcd/stream_rules.h"

namespace {

constexpr uint32_t kNoPriority = 0;
constexpr uint32_t kSystemPriority = 1000;
// Segment files share this data priority. AddSegmentFile also uses the value just below it to find
// what the first item must follow.
constexpr uint32_t kSegmentPriority = 1010;
constexpr uint32_t kRecordSize = 1032;       // a file record of the interface
constexpr uint32_t kRecordName = 8;
constexpr uint32_t kMinimumTrack = 300;      // sectors of the shortest track
constexpr uint32_t kTrackSpacing = 152;      // pre-gap and the run-out between two tracks
constexpr uint32_t kOpenForReading = 0x30C0;

// Type words of the file records a raw volume takes.
enum : uint32_t {
    RAW_SYSTEM_FIRST = 20000,
    RAW_SYSTEM_LAST = 20005,
    RAW_SEGMENT_BASE = 21000,
    // The base itself is no item: words 21001 to 23000 give items 1 to 2000, which is also the
    // capacity of segments_.
    RAW_SEGMENT_LAST = 23000,
};

ResultCode BadRequest(const char* text) {
    ReportBadRequest(text);
    return kNotAllowed;
}

ResultCode Refuse(const char* text) {
    ReportText(LEVEL_ERROR, text);
    return kNotAllowed;
}

const char* RecordName(const void* record) { return static_cast<const char*>(record) + kRecordName; }

// Refuses a name instead of cutting it: at most 1023 characters fit, since the terminating zero
// needs the last byte. On failure `out` is untouched.
bool CopyName(char* out, const char* name) {
    const size_t length = strlen(name);
    if (length >= kRawNameBytes)
        return false;
    memcpy(out, name, length + 1);
    return true;
}

// Finds where the sectors of the file `name` lie.
ResultCode ProbeSectors(const char* name, RawSectorLayout* layout) {
    RawFileSource file(name);
    ResultCode result = file.Open();
    if (result == kSuccess)
        result = ReadRawSectorLayout(file, layout);
    file.Close();
    return result;
}

// The four subheader bytes are stored twice in a row, as CD-ROM XA requires, so both copies must
// change together.
void PutSubheader(uint8_t* sector, uint8_t file, uint8_t submode) {
    sector[0] = sector[4] = file;
    sector[1] = sector[5] = 0;
    sector[2] = sector[6] = submode;
    sector[3] = sector[7] = 0;
}

}  // namespace

// ---- VideoCdRawSectorFile -------------------------------------------------------------------

VideoCdRawSectorFile::VideoCdRawSectorFile(VideoCdRawVolume* volume, bool isSegment, uint32_t fileNumber)
    : VideoCdFile(volume),
      segment(isSegment),
      number(fileNumber),
      owner_(volume),
      xaFileNumber_(static_cast<uint8_t>(isSegment || volume->Super() ? 1 : fileNumber)) {
    // A title without source records the shortest track of empty sectors.
    if (!segment)
        trailingPads_ = baseTrailingPads_ = kMinimumTrack;
}

// The number is zero-filled, so item 7 becomes ITEM0007.DAT and title 3 becomes AVSEQ03.DAT. A
// segment gets its priority before it is entered in the directory; a title has a zone of its own
// and needs none.
ResultCode VideoCdRawSectorFile::Create(void* ctx) {
    const bool super = volume_->Super();
    char text[32];
    snprintf(text, sizeof text,
             segment ? (super ? "ITEM%4.4u.MPG" : "ITEM%4.4u.DAT") : (super ? "AVSEQ%2.2u.MPG" : "AVSEQ%2.2u.DAT"),
             number);
    char16_t name[32];
    WidenBytes(text, name, 32);
    if (!segment)
        return AddEntries(ctx, super ? u"\\MPEG2" : u"\\MPEGAV", name, ISO_ENTRY_FORM2_ALT, xaFileNumber_);
    const ResultCode result = SetDataPriority(kSegmentPriority);
    return result != kSuccess ? result : AddEntries(ctx, u"\\SEGMENT", name, ISO_ENTRY_FORM2, xaFileNumber_);
}

// Works on local copies until the probe has succeeded; only then are the name, layout and pads
// replaced together. The padding rule differs by kind: whole items for a segment, a minimum length
// for a title.
ResultCode VideoCdRawSectorFile::Evaluate(const char* name) {
    char copy[kRawNameBytes];
    if (!CopyName(copy, name))
        return kBadFileName;
    RawSectorLayout layout;
    const ResultCode result = ProbeSectors(copy, &layout);
    if (result != kSuccess)
        return result;
    memcpy(source_, copy, sizeof source_);
    layout_ = layout;
    leadingPads_ = 0;
    uint32_t trailing = layout.trailingPads;
    const uint64_t total = uint64_t{layout.dataSectors} + trailing;
    if (segment) {
        // A segment file fills whole items.
        if (total % kSegmentItemSectors != 0)
            trailing += static_cast<uint32_t>(kSegmentItemSectors - total % kSegmentItemSectors);
    } else if (total < kMinimumTrack) {
        // Counted from the data sectors alone, because this replaces the source's own trailing
        // pads: 200 data and 20 trailing sectors make 220, so the result is 100 pads and a track
        // of 300.
        trailing = static_cast<uint32_t>(kMinimumTrack - layout.dataSectors);
    }
    // The base value is what ResetTrailingPads returns to after FitTrack has stretched the file
    // for one particular layout.
    trailingPads_ = baseTrailingPads_ = trailing;
    return kSuccess;
}

// Only the pads give way, never the data: with 900 used sectors a length of 1000 gives 100 pads,
// while a length of 800 gives none and the file stays longer than asked. The 64-bit sum avoids
// wrapping.
void VideoCdRawSectorFile::FitTrack(uint32_t length) {
    const uint64_t used = uint64_t{leadingPads_} + layout_.dataSectors;
    trailingPads_ = length > used ? static_cast<uint32_t>(length - used) : 0;
}

// Trailing pads of a Super Video CD carry file number 0, like its other sectors outside the
// stream; leading pads keep the file's own number. The 0x40 bit, which marks real-time sectors, is
// set only on plain Video CDs.
void VideoCdRawSectorFile::FormPad(uint8_t* sector, bool leading) const {
    memset(sector, 0, kVcdSectorSize);
    const bool super = volume_->Super();
    if (leading)
        PutSubheader(sector, xaFileNumber_, super ? 0x20 : 0x60);
    else if (super)
        PutSubheader(sector, 0, 0x20);
    else
        PutSubheader(sector, xaFileNumber_, 0x60);
}

// Sends leading pads, source sectors and trailing pads in that order, TotalSectors() in all, which
// must match the size set at PLACE. One record buffer serves for all of them, and the first
// failure ends every later loop.
ResultCode VideoCdRawSectorFile::Write(void* ctx) {
    FsVolumeZone* zone = Zone();
    uint8_t* sector = nullptr;
    ResultCode result = zone->GetRecBuf(ctx, reinterpret_cast<void**>(&sector));
    for (uint32_t i = 0; i < leadingPads_ && result == kSuccess; ++i) {
        FormPad(sector, true);
        result = zone->SendRecData(ctx, sector, kVcdSectorSize);
    }
    if (result != kSuccess)
        return result;
    if (layout_.dataSectors != 0) {
        RawFileSource file(source_);
        result = file.Open();
        const bool super = volume_->Super();
        // The source may hold a header before each sector. With a 16-byte header and 2336-byte
        // sectors the stride is 2352, so sector 2 is read at dataOffset + 4704 + 16.
        const uint64_t stride = uint64_t{layout_.headerSize} + kVcdSectorSize;
        for (uint32_t i = 0; i < layout_.dataSectors && result == kSuccess; ++i) {
            uint32_t count = 0;
            result = file.ReadAt(layout_.dataOffset + stride * i + layout_.headerSize, sector, kVcdSectorSize, &count);
            // A short read would leave bytes of the previous sector in the shared buffer, so it
            // fails instead of being recorded.
            if (result == kSuccess && count != kVcdSectorSize) {
                ReportText(LEVEL_ERROR, "Source file has changed since it was added to the volume");
                result = kFileTooShort;
            }
            if (result != kSuccess)
                break;
            // Only the real-time audio and video sectors of a Super Video CD belong to its stream.
            const uint8_t submode = sector[2];
            // On a Super Video CD, submode 0x62 or 0x64 gives file 1, while 0x60 (neither audio
            // nor video) and 0x02 (not real-time) give file 0. A plain Video CD uses the title's
            // number, or 1 for segments.
            const uint8_t fileNumber =
                !super ? xaFileNumber_ : (submode & 0x40) != 0 && (submode & 0x06) != 0 ? uint8_t{1} : uint8_t{0};
            sector[0] = sector[4] = fileNumber;
            result = zone->SendRecData(ctx, sector, kVcdSectorSize);
        }
        file.Close();
    }
    for (uint32_t i = 0; i < trailingPads_ && result == kSuccess; ++i) {
        FormPad(sector, false);
        result = zone->SendRecData(ctx, sector, kVcdSectorSize);
    }
    return result;
}

ResultCode VideoCdRawSectorFile::Command(void* ctx, uint32_t op) {
    switch (op) {
    case ZONE_DATA_ADOPT:
        return Adopt();
    case ZONE_DATA_PLACE: {
        // The size set here counts whole sectors, subheaders included, so the flag for user data
        // sizes must be off.
        ClearFlags(ZD_USER_DATA_SIZE);
        SetSize(uint64_t{TotalSectors()} * kVcdSectorSize);
        const uint8_t* info = segment ? owner_->GivenInfo() : nullptr;
        if (info == nullptr)
            return kSuccess;
        uint32_t first = 0;
        // Success with a zero address means INFO fixes no segment area, and the file stays where
        // the zone's layout put it.
        const ResultCode result = RawInfoFirstSegment(info, &first);
        if (result != kSuccess || first == 0)
            return result;
        // Players find item k at INFO's first segment address and k - 1 items behind it.
        const uint64_t address = uint64_t{first} + uint64_t{number - 1} * kSegmentItemSectors;
        const uint32_t zoneStart = Zone()->Start();
        // INFO counts sectors from the start of the disc, Offset() counts bytes from the start of
        // the zone. An address before the zone would wrap in the unsigned subtraction, so it
        // becomes 0 here and is refused by the next test.
        const uint64_t wanted = address < zoneStart ? 0 : (address - zoneStart) * kVcdSectorSize;
        // A file can only be moved forward, leaving a gap. An offset already past the wanted one
        // means that earlier data occupies the place.
        if (address < zoneStart || Offset() > wanted)
            return Refuse("Unable to place Segment Play Item Area at address specified in INFO");
        SetOffset(wanted);
        return kSuccess;
    }
    case ZONE_DATA_WRITE:
        return Write(ctx);
    default:
        return kInternalError;
    }
}

// ---- VideoCdRawSystemFile -------------------------------------------------------------------

VideoCdRawSystemFile::VideoCdRawSystemFile(VideoCdRawVolume* volume, uint32_t kind)
    : VideoCdFile(volume), owner_(volume), kind_(kind) {}

// This is not the volume's AddSystemFile, which calls this method once the source has been read.
ResultCode VideoCdRawSystemFile::Create(void* ctx) {
    return AddSystemFile(ctx, kind_);
}

// Keeps the previous source, size and head until the new file has been opened, measured, read
// where needed and closed without error. Only INFO and ENTRIES are read here, because the layout
// depends on their contents; the other kinds need just their size.
ResultCode VideoCdRawSystemFile::ReadSource(const char* name) {
    char copy[kRawNameBytes];
    if (!CopyName(copy, name))
        return kBadFileName;
    DosFile* file = nullptr;
    uint32_t error = DosOpenFile(&file, copy, kOpenForReading);
    if (error != 0) {
        ReportFileMessage(MSG_FILE_OPEN, copy, error);
        return MapDosError(error);
    }
    uint64_t size = 0;
    uint8_t head[kSystemDataSize] = {};
    error = DosGetOpenedSize(file, &size);
    if (error == 0 && (kind_ == VCD_FILE_INFO || kind_ == VCD_FILE_ENTRIES)) {
        // A shorter file leaves zeros behind its bytes.
        uint32_t got = 0, count = 0;
        // A read may return less than asked, so it is repeated until the buffer is full, the file
        // ends (count 0) or an error occurs.
        do {
            error = DosReadFile(file, head + got, kSystemDataSize - got, &count);
            got += count;
        } while (error == 0 && count != 0 && got < kSystemDataSize);
    }
    ResultCode result = kSuccess;
    if (error != 0) {
        ReportFileMessage(MSG_FILE_READ, copy, error);
        result = kFileTooShort;
    }
    error = DosCloseFile(file);
    // A read error reported before takes precedence over a failing close.
    if (error != 0 && result == kSuccess) {
        ReportFileMessage(MSG_FILE_CLOSE, copy, error);
        result = MapDosError(error);
    }
    if (result != kSuccess)
        return result;
    memcpy(source_, copy, sizeof source_);
    memcpy(head_, head, sizeof head_);
    size_ = size;
    return kSuccess;
}

ResultCode VideoCdRawSystemFile::Write(void* ctx) {
    FsVolumeZone* zone = Zone();
    uint8_t* sector = nullptr;
    ResultCode result = zone->GetRecBuf(ctx, reinterpret_cast<void**>(&sector));
    if (result != kSuccess)
        return result;
    // Rounded up from the length laid out, not from the source's size. An empty file gives 0 and
    // its source is not even opened.
    const uint64_t sectors = (GetRecLength() + kVcdSectorSize - 1) / kVcdSectorSize;
    if (sectors == 0)
        return kSuccess;
    RawFileSource file(source_);
    result = file.Open();
    uint8_t piece[kSystemDataSize];
    for (uint64_t i = 0; i < sectors && result == kSuccess; ++i) {
        // Cleared in each round, so a short last piece, or a LOT smaller than its 32 sectors, is
        // filled up with zeros and not with the piece before.
        memset(piece, 0, sizeof piece);
        uint32_t count = 0;
        result = file.ReadAt(i * kSystemDataSize, piece, kSystemDataSize, &count);
        if (result != kSuccess)
            break;
        // The flag for the last sector depends on the laid-out count, so for a short LOT it falls
        // on the last zero-filled sector.
        FormSystemSector(sector, piece, i + 1 == sectors, volume_->Super());
        result = zone->SendRecData(ctx, sector, kVcdSectorSize);
    }
    file.Close();
    return result;
}

ResultCode VideoCdRawSystemFile::Command(void* ctx, uint32_t op) {
    static const uint32_t kFixedSector[4] = {kInfoSector, kEntriesSector, kLotSector, kPsdSector};
    static const char* const kNames[4] = {"INFO", "ENTRIES", "LOT", "PSD"};
    switch (op) {
    case ZONE_DATA_ADOPT:
        return Adopt();
    case ZONE_DATA_PLACE:
        // The two tables are indexed by kind, so kinds 0 to 3 must remain INFO, ENTRIES, LOT and
        // PSD. The remaining kinds keep the offset the layout gave them.
        if (kind_ < 4) {
            const uint64_t fixed = uint64_t{kFixedSector[kind_]} * kVcdSectorSize;
            if (Offset() > fixed) {
                // Players look for these files at their sectors and nowhere else.
                char text[200];
                snprintf(text, sizeof text,
                         "The file system of track 1 reaches beyond sector %u, where players look for %s: "
                         "the tree, the Joliet names or the boot image must take less room",
                         kFixedSector[kind_], kNames[kind_]);
                return Refuse(text);
            }
            SetOffset(fixed);
        }
        // From here sizes count the 2048 data bytes of a sector. INFO and ENTRIES take exactly one
        // sector and LOT takes 32 whatever the source's length, so LOT at sector 152 ends just
        // where PSD starts at 184.
        SetFlags(ZD_USER_DATA_SIZE);
        if (size_ == 0)
            SetSize(0);
        else if (kind_ == VCD_FILE_INFO || kind_ == VCD_FILE_ENTRIES)
            SetSize(kSystemDataSize);
        else if (kind_ == VCD_FILE_LOT)
            SetSize(uint64_t{kLotSectors} * kSystemDataSize);
        else
            SetSize(size_);
        return kSuccess;
    case ZONE_DATA_WRITE:
        return Write(ctx);
    default:
        return kInternalError;
    }
}

// ---- VideoCdRawVolume -----------------------------------------------------------------------

namespace {

MxVolume* MakeVideoCdRawVolume(uint32_t) {
    return new VideoCdRawVolume();
}

}  // namespace

// Both types share one maker, which ignores its argument; Create checks the type again from the
// options.
void RegisterVideoCdRawVolumeTypes() {
    for (uint32_t type : {10u, 11u})
        SetVolumeMaker(type, &MakeVideoCdRawVolume);
}

// Files must go while their zones still exist, and the base destructor, which runs after this one,
// removes the zones. Unused slots are null, which delete accepts.
VideoCdRawVolume::~VideoCdRawVolume() {
    for (VideoCdRawSystemFile*& file : system_) {
        delete file;
        file = nullptr;
    }
    for (uint32_t i = 0; i < segmentCount_; ++i) {
        delete segments_[i];
        segments_[i] = nullptr;
    }
    // The title zones go with the base volume, after their files.
    for (VideoCdRawSectorFile*& file : titles_) {
        delete file;
        file = nullptr;
    }
}

ResultCode VideoCdRawVolume::Create(void* ctx, const void* options) {
    // An existing first zone marks a volume as created; the other entry points use the same test
    // to refuse a volume that is not.
    if (GetFirstZone() != nullptr)
        return kBusy;
    const uint32_t type = RecordWord(options, VOLOPT_FORMAT);
    if (type != 10 && type != 11)
        return kBadParameter;
    return CreateBase(ctx, options);
}

// A file that does not identify itself is still recorded, but its addresses are ignored. The
// pointer leads into the file object's head, so a later replacement of INFO changes the bytes
// behind it.
const uint8_t* VideoCdRawVolume::GivenInfo() const {
    const VideoCdRawSystemFile* file = system_[VCD_FILE_INFO];
    return file != nullptr && RawInfoIsValid(file->Head()) ? file->Head() : nullptr;
}

const uint8_t* VideoCdRawVolume::GivenEntries() const {
    const VideoCdRawSystemFile* file = system_[VCD_FILE_ENTRIES];
    return file != nullptr && RawEntriesIsValid(file->Head()) ? file->Head() : nullptr;
}

// Title 0 takes system files and segment items, higher numbers take A/V files. The first failing
// record ends the call, and records added before it stay in the volume.
ResultCode VideoCdRawVolume::TitleAddFileSet(void* ctx, uint32_t title, uint32_t count, const void* files) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    // Keeps the index title - 1 inside titles_ and titleZones_.
    if (title > kMaxPsdTitles)
        return BadRequest("Too many titles");
    const uint8_t* record = static_cast<const uint8_t*>(files);
    for (uint32_t i = 0; i < count; ++i, record += kRecordSize) {
        const ResultCode result = title == 0 ? AddRawDataFile(ctx, record) : AddRawAvFile(ctx, title, record);
        if (result != kSuccess)
            return result;
    }
    return kSuccess;
}

ResultCode VideoCdRawVolume::AddRawDataFile(void* ctx, const void* file) {
    const uint32_t type = RecordWord(file, 4);
    if (type >= RAW_SYSTEM_FIRST && type <= RAW_SYSTEM_LAST) {
        const uint32_t kind = type - RAW_SYSTEM_FIRST;
        if ((kind == VCD_FILE_SEARCH || kind == VCD_FILE_TRACKS) && !Super()) {
            ReportBadRequest("SEARCH.DAT and TRACKS.SVD belong to Super Video CD volumes only");
            return kBadParameter;
        }
        return AddSystemFile(ctx, kind, RecordName(file));
    }
    if (type > RAW_SEGMENT_BASE && type <= RAW_SEGMENT_LAST)
        return AddSegmentFile(ctx, type - RAW_SEGMENT_BASE, RecordName(file));
    return BadRequest("Files of this type cannot be added to raw volumes");
}

// The source is read before the file is entered in the directory, so an unreadable one leaves
// nothing behind. The slot is filled only when both steps succeed.
ResultCode VideoCdRawVolume::AddSystemFile(void* ctx, uint32_t kind, const char* source) {
    // A replacement that cannot be read leaves the file given before.
    if (system_[kind] != nullptr)
        return system_[kind]->ReadSource(source);
    auto* made = new VideoCdRawSystemFile(this, kind);
    if (made == nullptr)
        return ReportNoMemory("VideoCdRawVolume::AddRawDataFile(0)");
    ResultCode result = made->ReadSource(source);
    if (result == kSuccess)
        result = made->Create(ctx);
    if (result != kSuccess) {
        delete made;
        return result;
    }
    system_[kind] = made;
    return kSuccess;
}

// Keeps segments_ sorted by item number with one entry per number; adding a number again only
// replaces its source. With items 1, 5 and 9 present, item 7 gets index 2 and 9 moves to index 3.
// CheckSegments and the placing in the zone rely on this order.
ResultCode VideoCdRawVolume::AddSegmentFile(void* ctx, uint32_t item, const char* source) {
    uint32_t at = 0;
    while (at < segmentCount_ && segments_[at]->number < item)
        ++at;
    if (at < segmentCount_ && segments_[at]->number == item)
        return segments_[at]->Evaluate(source);
    auto* made = new VideoCdRawSectorFile(this, true, item);
    if (made == nullptr)
        return ReportNoMemory("VideoCdRawVolume::AddRawDataFile(1)");
    ResultCode result = made->Evaluate(source);
    if (result == kSuccess)
        result = EnsureDirectory(ctx, u"SEGMENT");
    if (result == kSuccess)
        result = made->Create(ctx);
    if (result != kSuccess) {
        delete made;
        return result;
    }
    // The layout places the items in the zone's order: behind the item below, or first.
    FsVolumeZone* zone = made->Zone();
    if (zone != nullptr)
        zone->MoveDataAfter(made, at != 0 ? segments_[at - 1] : zone->FindLastAtOrBelow(kSegmentPriority - 1));
    memmove(segments_ + at + 1, segments_ + at, (segmentCount_ - at) * sizeof segments_[0]);
    segments_[at] = made;
    ++segmentCount_;
    return kSuccess;
}

// Tracks have no gaps in their numbering: adding title 3 to a volume with one title makes titles 2
// and 3, and title 2 records 300 empty sectors until it gets a source.
ResultCode VideoCdRawVolume::AddRawAvFile(void* ctx, uint32_t title, const void* file) {
    if (RecordWord(file, 4) != 0)
        return BadRequest("Files of this type cannot be added to raw titles");
    // The source is looked at first, so that a refused one makes no titles.
    const char* source = RecordName(file);
    RawSectorLayout probe;
    ResultCode result = ProbeSectors(source, &probe);
    if (result != kSuccess)
        return result;
    while (titleCount_ < title) {
        const uint32_t number = titleCount_ + 1;
        auto* zone = new FsVolumeZone(6, kVcdSectorSize, kSystemDataSize, kVcdSectorSize, false);
        auto* made = new VideoCdRawSectorFile(this, false, number);
        result = zone == nullptr || made == nullptr ? ReportNoMemory("VideoCdRawVolume::AddRawAvFile()")
                                                    : ResultCode{kSuccess};
        FsVolumeZone* last = GetFirstZone();
        // The walk ends at the last zone, so the new track follows the existing ones and track k
        // always holds title k - 1.
        for (FsVolumeZone* z = last; z != nullptr; z = NextZone(z))
            last = z;
        if (result == kSuccess)
            result = AttachZone(zone, last);
        if (result == kSuccess)
            result = zone->AddData(made);
        if (result == kSuccess)
            result = made->Create(ctx);
        if (result != kSuccess) {
            // The file goes before the zone it may already belong to, and the zone is detached
            // before it is deleted. Titles completed in earlier rounds remain.
            delete made;
            if (zone != nullptr) {
                DetachZone(zone);
                delete zone;
            }
            return result;
        }
        titles_[titleCount_] = made;
        titleZones_[titleCount_] = zone;
        ++titleCount_;
    }
    return titles_[title - 1]->Evaluate(source);
}

// A file covers as many item numbers as it holds whole items: one at item 3 that is two items long
// covers 3 and 4, so the next may start at 5. Evaluate pads to whole items, which makes the
// division exact.
ResultCode VideoCdRawVolume::CheckSegments() const {
    for (uint32_t i = 1; i < segmentCount_; ++i) {
        const VideoCdRawSectorFile* before = segments_[i - 1];
        if (segments_[i]->number < before->number + before->TotalSectors() / kSegmentItemSectors)
            return Refuse("Overlapping Segment Play Item files cannot be recorded");
    }
    const uint8_t* info = GivenInfo();
    if (info == nullptr)
        return kSuccess;
    // Players take every item INFO names from the segment area.
    uint32_t given = 0;
    if (segmentCount_ != 0) {
        const VideoCdRawSectorFile* last = segments_[segmentCount_ - 1];
        // The highest item covered: for that file at item 3, 3 + 2 - 1 = 4.
        given = last->number + last->TotalSectors() / kSegmentItemSectors - 1;
    }
    if (RawInfoSegmentItems(info) > given) {
        char text[160];
        snprintf(text, sizeof text, "INFO names %u Segment Play Items, but the volume holds only %u",
                 RawInfoSegmentItems(info), given);
        return Refuse(text);
    }
    return kSuccess;
}

// A track's length follows from where ENTRIES starts the next one: with track 2 at 1000 and track
// 3 at 5000, track 1 gets 848 sectors and track 2 gets 3848. The last track has no successor and
// normally keeps the minimum.
ResultCode VideoCdRawVolume::FillTracks(SessionBlock* block, bool* fromEntries) {
    *fromEntries = false;
    const uint8_t* entries = GivenEntries();
    // An earlier PrepareRecording may have stretched the pads, which must not count in this
    // layout.
    for (uint32_t i = 0; i < titleCount_; ++i)
        titles_[i]->ResetTrailingPads();
    uint32_t previous = 0;
    bool found = entries != nullptr;
    for (uint32_t k = 1; k <= block->trackCount; ++k) {
        SessionTrack& track = block->tracks[k - 1];
        track.length = kMinimumTrack;
        if (!found)
            continue;
        uint32_t next = 0;
        const ResultCode result = RawEntriesTrackAddress(entries, k + 1, &next);
        if (result == kNotAllowed)
            return result;
        // Also keeps the subtraction below from wrapping. Once an address is missing or too close,
        // ENTRIES is not used for any later track either; those keep the minimum length and their
        // titles their own pads.
        if (result != kSuccess || next <= previous + kTrackSpacing) {
            found = false;
            continue;
        }
        // Track k runs up to the pre-gap of the track ENTRIES places behind it.
        track.length = next - previous - kTrackSpacing;
        previous = next;
        *fromEntries = true;
        // Track 1 holds the file system, so track k belongs to the title at index k - 2.
        if (k >= 2)
            titles_[k - 2]->FitTrack(track.length);
    }
    return kSuccess;
}

// Compares the finished layout with ENTRIES, so it must run after CheckSpace. Tracks that ENTRIES
// does not name may lie anywhere.
ResultCode VideoCdRawVolume::CheckTrackStarts(const SessionBlock* block) const {
    const uint8_t* entries = GivenEntries();
    if (entries == nullptr)
        return kSuccess;
    for (uint32_t k = 2; k <= block->trackCount; ++k) {
        uint32_t address = 0;
        const ResultCode result = RawEntriesTrackAddress(entries, k, &address);
        if (result == kNotFound)
            continue;
        if (result != kSuccess)
            return result;
        if (block->tracks[k - 1].start != address)
            return Refuse("Unable to place A/V track at address specified in ENTRIES");
    }
    return kSuccess;
}

// Checks medium and segments, builds the session block from the zones, sizes the tracks and lets
// CheckSpace lay them out. Past the allocation no step returns early: failures travel in `result`
// so that the block is always freed at the end.
ResultCode VideoCdRawVolume::PrepareRecording(void* ctx, bool check, FsSpaceInfo* info) {
    if (GetFirstZone() == nullptr)
        return kNotAllowed;
    ResultCode result = CheckMedium(ctx);
    if (result == kSuccess)
        result = CheckSegments();
    if (result != kSuccess)
        return result;
    auto* block = static_cast<SessionBlock*>(AllocMem(sizeof(SessionBlock)));
    if (block == nullptr)
        return QN_OUT_OF_MEMORY();
    memset(block, 0, sizeof *block);
    block->format = 3;
    block->closing = SESSION_CLOSE_DISC;
    memcpy(block->catalogue, catalogue, 14);
    uint32_t count = 0;
    for (FsVolumeZone* zone = GetFirstZone(); zone != nullptr && count < kSessionMaxTracks; zone = NextZone(zone)) {
        SessionTrack& track = block->tracks[count];
        track.preGap = 150;
        // Only the tracks behind the first, which hold the titles, are marked as Form 2.
        track.modeWord =
            zone->Mode() | 0x400000u | TRACK_COPY_PROHIBITED | (count != 0 ? uint32_t{TRACK_FORM2_FAMILY} : 0u);
        ++count;
    }
    block->trackCount = static_cast<uint8_t>(count);
    bool fromEntries = false;
    result = FillTracks(block, &fromEntries);
    if (result == kSuccess && jolietFileSet != nullptr)
        result = jolietFileSet->RegisterDirectories(kNoPriority, false);
    if (result == kSuccess && isoFileSet != nullptr)
        result = isoFileSet->RegisterDirectories(kNoPriority, true);
    if (result == kSuccess)
        result = CheckSpace(ctx, block, check, info);
    // The loop leaves out the last track, so with a single title there is nothing to close up.
    if (result == kSuccess && block->discAtOnce != 0 && count > 2) {
        // Written at once, the gap the layout leaves behind a track becomes pad sectors of its file.
        for (uint32_t k = 2; k < count; ++k) {
            SessionTrack& track = block->tracks[k - 1];
            // The sum stays the same: length 1000 with a gap of 20 becomes 1020 with none, and a
            // title of 990 data sectors now gets 30 pads. Because file sizes change, the layout
            // has to be computed again afterwards.
            track.length += track.postGap;
            track.postGap = 0;
            titles_[k - 2]->FitTrack(track.length);
        }
        result = CheckSpace(ctx, block, check, info);
    }
    // An additional hint, given only when ENTRIES set at least one track length, since those
    // addresses may then be the cause.
    if (result == kDoesNotFit && fromEntries)
        ReportText(LEVEL_ERROR, "The tracks at the addresses specified in ENTRIES do not fit the medium");
    if (result == kSuccess)
        result = CheckTrackStarts(block);
    FreeMem(block);
    return result;
}
