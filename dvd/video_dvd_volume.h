// The DVD-Video volume (type 4): a data volume with UDF 1.02 and ISO 9660
// (Joliet on request) whose VIDEO_TS files are authored from MPEG program
// streams and still pictures. Titles, entries, menus and attributes go to the
// authoring content; before each layout the DVD files it needs are made, and
// recording asks the content for their bytes.
#pragma once

#include <cstdint>

#include "dvd/dvd_authoring.h"
#include "volume/data_volume.h"

class DvdFileContainer;

class VideoDvdVolume : public DataVolume {
 public:
    VideoDvdVolume() = default;
    ~VideoDvdVolume() override;

    [[nodiscard]] ResultCode Create(void* ctx, const void* options) override;
    [[nodiscard]] ResultCode TitleAddFile(void* ctx, MxHandleObject** handle, uint32_t title, const void* file) override;
    [[nodiscard]] ResultCode TitleDefineEntries(void* ctx, uint32_t title, const uint32_t* entries,
                                                uint32_t count) override;
    [[nodiscard]] ResultCode MenuAddFile(void* ctx, MxHandleObject** handle, uint32_t menu, const void* file) override;
    [[nodiscard]] ResultCode SetAttribute(void* ctx, uint32_t title, uint32_t type, const void* data) override;
    [[nodiscard]] ResultCode PrepareRecording(void* ctx, bool check, FsSpaceInfo* info) override;
    [[nodiscard]] ResultCode SetFinalisation(void* ctx, uint32_t value) override;

    const DvdAuthoring& Authoring() const { return authoring_; }
    // Where the files lie after the layout, as the information files name them.
    [[nodiscard]] ResultCode Positions(DvdFilePositions* at) const;
    const char* PlayListText(uint32_t entry) const { return entry < 100 ? playList_[entry] : nullptr; }

    enum : uint32_t { kOptionWords = 4 };
    uint32_t optionWords[kOptionWords] = {};

 private:
    friend class DvdFileContainer;
    [[nodiscard]] ResultCode MakeFiles(void* ctx);
    // VIDEO_TS and its files in the order players expect.
    [[nodiscard]] ResultCode ArrangeRegisteredFiles() override;
    [[nodiscard]] ResultCode AddDvdFile(void* ctx, VolDirEntry* directory, const char16_t* name, uint32_t kind,
                                        uint32_t titleSet, uint32_t part, uint32_t priority, DvdFileContainer** made);
    [[nodiscard]] ResultCode HandleFor(MxHandleObject** handle);
    uint64_t PlayListSize() const;

    DvdAuthoring authoring_;
    VolDirEntry* videoTs_ = nullptr;
    // The files made so far, by owner: 0 the manager, n title set n.
    DvdFileContainer* ifo_[kMaxTitleSets + 1] = {};
    DvdFileContainer* bup_[kMaxTitleSets + 1] = {};
    DvdFileContainer* menuVob_[kMaxTitleSets + 1] = {};
    DvdFileContainer* titleVob_[kMaxTitleSets + 1][kTitleVobFiles] = {};
    DvdFileContainer* playListFile_ = nullptr;
    char* playList_[100] = {};
};

// Makes the DVD volume types known to the volume factory.
void RegisterDvdVolumeTypes();
