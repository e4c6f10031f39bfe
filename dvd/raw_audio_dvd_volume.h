// The DVD-Audio volume (type 16): a disc recorded from prepared file sets in
// AUDIO_TS (the simple audio manager, the audio manager, the still video set
// and up to 99 audio title sets), optionally with a DVD-Video part in VIDEO_TS
// made as on a raw DVD-Video volume. The information files are copied with
// their sector fields corrected to where the files lie.
#pragma once

#include <cstdint>

#include "dvd/dvd_audio_ifo.h"
#include "dvd/raw_dvd_volume.h"

class RawAudioDvdVolume;

// AUDIO_PP.IFO: one information file without backup, recorded as eight copies
// of its first 16 KiB with the play items rebuilt.
class RawAudioDvdSimpleMgr : public RawDvdFileSet {
 public:
    explicit RawAudioDvdSimpleMgr(RawAudioDvdVolume* volume);
    ~RawAudioDvdSimpleMgr() override = default;
    void UpdateIfo(uint8_t* piece, uint32_t length) override;
    [[nodiscard]] ResultCode AddFiles(void* ctx, VolDirEntry* directory) override;
    [[nodiscard]] ResultCode AddRecords(void* ctx, uint32_t count, const mxFile* records) override;
    [[nodiscard]] ResultCode CheckIfoSource(const uint8_t* head, uint32_t length, uint64_t fileSize) override;
    // Rebuilds the play items of the block (the first 16 KiB) from the audio title sets.
    void UpdateSappt(uint8_t* block);

 private:
    RawAudioDvdVolume* audio_;
};

// AUDIO_TS.IFO, AUDIO_TS.VOB, AUDIO_TS.BUP.
class RawAudioDvdMgr : public RawDvdFileSet {
 public:
    explicit RawAudioDvdMgr(RawAudioDvdVolume* volume);
    ~RawAudioDvdMgr() override = default;
    void UpdateIfo(uint8_t* piece, uint32_t length) override;
    [[nodiscard]] ResultCode AddFiles(void* ctx, VolDirEntry* directory) override;
    [[nodiscard]] ResultCode AddRecords(void* ctx, uint32_t count, const mxFile* records) override;
    [[nodiscard]] ResultCode CheckIfoSource(const uint8_t* head, uint32_t length, uint64_t fileSize) override;

 private:
    RawAudioDvdVolume* audio_;
};

// AUDIO_SV.IFO, AUDIO_SV.VOB, AUDIO_SV.BUP.
class RawAudioDvdStillVideoSet : public RawDvdFileSet {
 public:
    explicit RawAudioDvdStillVideoSet(RawAudioDvdVolume* volume);
    ~RawAudioDvdStillVideoSet() override = default;
    void UpdateIfo(uint8_t* piece, uint32_t length) override;
    [[nodiscard]] ResultCode AddFiles(void* ctx, VolDirEntry* directory) override;
    [[nodiscard]] ResultCode AddRecords(void* ctx, uint32_t count, const mxFile* records) override;

 private:
    RawAudioDvdVolume* audio_;
};

// Audio title set n: ATS_nn_0.IFO, ATS_nn_1.AOB to ATS_nn_9.AOB, ATS_nn_0.BUP.
class RawAudioDvdTitleSet : public RawDvdFileSet {
 public:
    RawAudioDvdTitleSet(RawAudioDvdVolume* volume, uint32_t number);
    ~RawAudioDvdTitleSet() override = default;
    void UpdateIfo(uint8_t* piece, uint32_t length) override;
    [[nodiscard]] ResultCode AddFiles(void* ctx, VolDirEntry* directory) override;
    [[nodiscard]] ResultCode AddRecords(void* ctx, uint32_t count, const mxFile* records) override;

 private:
    RawAudioDvdVolume* audio_;
};

enum : uint32_t {
    kAudioTitleSimpleMgr = 2001,
    kAudioTitleMgr = 2000,
    kAudioTitleStillVideo = 2002,
    kAudioTitleFirstSet = 101,     // 101 to 199: audio title set title - 100
};

class RawAudioDvdVolume : public RawAvDvdVolume {
 public:
    RawAudioDvdVolume() = default;
    ~RawAudioDvdVolume() override;

    [[nodiscard]] ResultCode Create(void* ctx, const void* options) override;
    [[nodiscard]] ResultCode TitleAddFileSet(void* ctx, uint32_t title, uint32_t count, const void* files) override;
    [[nodiscard]] ResultCode TitleDeleteFileSet(void* ctx, uint32_t title) override;
    [[nodiscard]] ResultCode PrepareRecording(void* ctx, bool check, FsSpaceInfo* info) override;

    // The highest audio title-set slot in use.
    uint32_t GetNumberOfAudioTitleSets() const;
    // First sectors of: the audio manager's IFO; audio title set index + 1's
    // IFO and first AOB file (0 when it has none); the still video set's IFO.
    // kNoSector when the set does not exist.
    [[nodiscard]] virtual uint32_t GetAmgIfoStartSector();
    [[nodiscard]] virtual uint32_t GetAtsIfoStartSector(uint32_t index);
    [[nodiscard]] virtual uint32_t GetAobStartSector(uint32_t index);
    [[nodiscard]] virtual uint32_t GetAsvsIfoStartSector();

    // Reads the audio manager's two search tables from its IFO source.
    [[nodiscard]] ResultCode PreLoadSrpt(void* ctx);
    const AudioSearchTables& SearchTables() const { return tables_; }
    // Where every file of the disc lies now.
    void Layout(AudioDiscLayout* at);

    RawDvdFileSet* SimpleManager() const { return simpleMgr_; }
    RawDvdFileSet* AudioManager() const { return audioMgr_; }
    RawDvdFileSet* StillVideoSet() const { return stillVideo_; }
    RawDvdFileSet* AudioTitleSet(uint32_t index) const {
        return index < kAudioTitleSets ? audioSets_[index] : nullptr;
    }

 private:
    // The audio set a title names (made when absent), with its files in AUDIO_TS.
    [[nodiscard]] ResultCode AddToAudioSet(void* ctx, uint32_t title, uint32_t count, const mxFile* records);
    [[nodiscard]] ResultCode AddByFileTypes(void* ctx, uint32_t count, const mxFile* records);
    RawDvdFileSet** AudioSlot(uint32_t title);
    // AUDIO_TS behind VIDEO_TS, with the files of both in the order of their sets.
    [[nodiscard]] ResultCode ArrangeDvdFiles() override;
    // VIDEO_TS goes when no DVD-Video set is left.
    void DropVideoDirectoryWhenUnused(void* ctx);

    VolDirEntry* audioTs_ = nullptr;
    RawDvdFileSet* simpleMgr_ = nullptr;
    RawDvdFileSet* audioMgr_ = nullptr;
    RawDvdFileSet* stillVideo_ = nullptr;
    RawDvdFileSet* audioSets_[kAudioTitleSets] = {};
    AudioSearchTables tables_ = {};
};

// Makes type 16 known to the volume factory.
void RegisterRawAudioDvdVolumeType();
