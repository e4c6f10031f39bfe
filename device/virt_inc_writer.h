// VirtIncWriter: the image recorder's incremental writer. It keeps the state
// of the open incremental track (its number, the emulated incremental
// parameter record and callback record, append-only writing, the adopted
// packet size, the write-parameter word), opens, writes, seeks, flushes and
// closes the track through the recorder's track writer, and carries out the
// format requests.
#pragma once

#include <cstdint>

#include "device/dev_base.h"
#include "device/session_params.h"

class VirtDev;

class VirtIncWriter {
public:
    explicit VirtIncWriter(VirtDev& dev) : dev_(dev) {}
    VirtIncWriter(const VirtIncWriter&) = delete;
    VirtIncWriter& operator=(const VirtIncWriter&) = delete;

    // Forgets the open track (the callback record cleared).
    void Clear();
    uint8_t Track() const { return track_; }
    uint32_t WriteParams() const { return writeParams_; }
    const DevIncCallback& Callback() const { return callback_; }
    DevIncParams* Params() { return &params_; }

    // The bodies of the incremental slots; status word results.
    DevStatus Open(uint8_t track);
    DevStatus SetCallback(const DevIncCallback* record);
    // The checks before the first data.
    DevStatus CheckWrite();
    DevStatus Write(uint32_t* address, const void* data, uint32_t count);
    DevStatus KeepWrittenEnd();
    DevStatus Seek(uint32_t* address, uint64_t position, uint64_t* reached);
    DevStatus Flush(uint32_t mode);
    DevStatus Close();
    DevStatus Format(const DevIncFormatRequest& request);
    // The emulated incremental parameter record of the open track.
    void BuildParams();

private:
    // What a format request comes to, step by step.
    struct FormatJob {
        uint32_t type;
        uint32_t blocks;            // kNotGiven when not given
        uint32_t packet;            // kNotGiven when not given
        uint8_t blockMode;
        uint32_t writeParams;
        bool existing;              // the open track is on the disc
        bool inSetSession;
        uint32_t granularity;
        uint32_t trackPacket;
        bool packetGiven;
        uint32_t unitBlocks;        // packet and link gap
    };
    static constexpr uint32_t kNotGiven = 0xFFFFFFFFu;

    uint8_t OpenedNumber(uint8_t track, DevStatus* status) const;
    DevStatus CheckFormatState(const FormatJob& job) const;
    bool TypeFits(const FormatJob& job) const;
    DevStatus TakePacketAndCount(FormatJob* job) const;
    DevStatus CheckBlockMode(const FormatJob& job) const;
    DevStatus CheckGivenArea(FormatJob* job) const;
    void ComputeArea(FormatJob* job) const;
    DevStatus CheckAreaFits(const FormatJob& job) const;
    DevStatus FormArea(FormatJob* job);
    DevStatus ResolveType6(FormatJob* job) const;
    void AdoptWriteParams(uint32_t requested);
    DevStatus MakeNewTrack(const FormatJob& job);
    DevStatus CloseOpenTrack(const FormatJob& job);
    DevStatus FormatAnew(const FormatJob& job);
    DevStatus InitialiseAgain(const FormatJob& job);
    DevStatus AdoptTrack(const FormatJob& job);
    DevStatus CarryOut(const FormatJob& job);

    VirtDev& dev_;
    DevIncParams params_ = {};
    DevIncCallback callback_ = {};
    bool appendOnly_ = false;             // writes must continue at the next writable address
    bool packetAdopted_ = false;          // the packet granularity is the track's packet size
    uint32_t writeParams_ = 0;
    uint8_t track_ = 255;                 // the open track's number, 255 none
    // Blocks of an open track between two tables written while it is written.
    static constexpr uint32_t kKeepEvery = 4096;
    uint32_t keptEnd_ = 0;                // the written end the image's table holds
    bool keptOnce_ = false;               // a table was written since the track was opened
    bool fromSetSession_ = false;         // the open track belongs to a session set by SetSession
};
