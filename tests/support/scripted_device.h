// A device of the tests' own: a DevBase that records every call it gets and
// answers from a table, over an emulated medium the test sets up.
//
//   ScriptedDevice dev(11);                       // a blank DVD-R in a drive
//   dev.AddTrack(1, 1, TRACK_INVISIBLE, 0, 1000);  // or a disc with tracks
//   dev.Fail("IncWrite", 0x0C00);                  // the next IncWrite fails
//   ... code under test ...
//   EXPECT_EQ(dev.CountOf("IncWrite"), 2u);
//   EXPECT_EQ(dev.LastOf("IncWrite")->args[0], 16u);
//
// Copies made by MakeCopyOfObject share the medium, the table and the call log,
// so a test sees what the engine does on its own copy of the device.
//
// Arguments are recorded as numbers in slot order, after the task word:
// pointers as 0 (null) or 1, records by their leading words (see each slot in
// scripted_device.cpp); write slots also keep the bytes they were given.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/dev_base.h"

struct DevCall {
    std::string slot;
    std::vector<uint64_t> args;
    std::vector<uint8_t> data;   // bytes handed to a write slot; empty for a null buffer
};

class ScriptedDevice : public DevBase {
public:
    static constexpr uint32_t kAnyAddress = 0xFFFFFFFFu;

    // What the device and its copies share.
    struct State {
        DriveConfig config = {};
        DevTrackTable toc = {};
        DevSpeedList speeds = {};
        DevIncParams inc = {};
        SessionBlock session = {};
        DriveDescriptor descriptor = {};
        uint64_t confCache = 0;
        // Written blocks by address; reads of other blocks give zeros.
        std::map<uint32_t, std::vector<uint8_t>> blocks;
        uint32_t sequentialCursor = 0;
        uint32_t incrementalCursor = 0;
        std::vector<DevCall> calls;
        struct Answer {
            DevStatus status;
            uint32_t after;   // calls that pass before this answer applies
            uint32_t times;   // calls it answers; 0: every call from then on
        };
        std::map<std::string, std::deque<Answer>> script;
        // GetDmdi answers by (request code, address); kAnyAddress matches any address.
        std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> dmdi;
        DevStatus dmdiFailure = 0x0524;   // sense key 5, invalid field
        // Runs when SetSession accepts a block, as the device's layout would.
        std::function<void(SessionBlock*)> onSetSession;
    };

    explicit ScriptedDevice(DriveMediumType medium = 11, uint32_t kind = DEV_KIND_DRIVE);
    ScriptedDevice(std::shared_ptr<State> state, uint32_t kind);
    ~ScriptedDevice() override;

    // ---- scripting -----------------------------------------------------------
    // The call of `slot` after `after` passing calls fails with `status`,
    // `times` times (0: from then on always).
    void Fail(const std::string& slot, DevStatus status, uint32_t times = 1, uint32_t after = 0);
    void AnswerDmdi(uint32_t code, uint32_t address, std::vector<uint8_t> bytes);
    // A track in the track table and the configuration (first and last track follow).
    void AddTrack(uint8_t number, uint8_t session, uint8_t state, uint32_t start, uint32_t length,
                  uint8_t blockMode = 1);
    void SetSpeeds(std::vector<uint32_t> speeds, uint32_t current);

    // ---- inspection ----------------------------------------------------------
    const std::vector<DevCall>& Calls() const { return state_->calls; }
    std::vector<std::string> Slots() const;
    size_t CountOf(const std::string& slot) const;
    const DevCall* LastOf(const std::string& slot) const;
    std::vector<const DevCall*> CallsOf(const std::string& slot) const;
    void ClearCalls() { state_->calls.clear(); }
    // The bytes of a written block, empty when never written.
    std::vector<uint8_t> Block(uint32_t address) const;

    State& Shared() { return *state_; }
    DriveConfig& Conf() { return state_->config; }
    DevTrackTable& Toc() { return state_->toc; }
    DevIncParams& Inc() { return state_->inc; }
    SessionBlock& DeviceSession() { return state_->session; }
    const std::shared_ptr<State>& SharedState() const { return state_; }

    // ---- the 41 operations -----------------------------------------------------
    DevBase* MakeCopyOfObject(void* task, DevStatus* status) override;
    bool Close(void* task, DevStatus* status) override;
    bool Open(void* task, DevStatus* status) override;
    bool SelectVolume(void* task, DevStatus* status) override;
    bool SelectVolumeEx(void* task, uint32_t volume, DevStatus* status) override;
    bool GetIoParms(void* task, DevIoParms* parms, DevStatus* status) override;
    bool SetIoParms(void* task, const DevIoParms* parms, DevStatus* status) override;
    bool ReadDefects(void* task, DevDefects* defects, DevStatus* status) override;
    bool GetCapacity(void* task, uint32_t* capacity, DevStatus* status) override;
    bool Selftest(void* task, DevStatus* status) override;
    bool SetSpeed(void* task, uint32_t speed, uint8_t flag, DevStatus* status) override;
    bool SetSpeedEx(void* task, const DevSpeedEntry* entry, uint32_t word, DevStatus* status) override;
    bool Read(void* task, DevReadRequest* request, uint32_t* blocksRead, DevStatus* status, bool report) override;
    bool ReadQuiet(void* task, DevReadRequest* request, uint32_t* blocksRead, DevStatus* status) override;
    bool LockForRecording(void* task, DevStatus* status) override;
    bool UnlockFromRecording(void* task, DevStatus* status) override;
    bool IncOpenTrack(void* task, uint8_t track, DevStatus* status) override;
    DevIncParams* IncGetParam(void* task, DevStatus* status) override;
    bool IncFormatTrack(void* task, uint32_t writeParams, DevStatus* status) override;
    bool IncSetCallback(void* task, const DevIncCallback* record, DevStatus* status) override;
    bool IncFormat(void* task, const DevIncFormatRequest* request, DevStatus* status) override;
    bool IncWrBegin(void* task, DevStatus* status) override;
    uint32_t IncWrite(void* task, uint32_t* address, const void* data, uint32_t count, DevStatus* status) override;
    uint64_t IncSeek(void* task, uint32_t* address, uint64_t position, DevStatus* status) override;
    bool IncSeekEnd(void* task, uint32_t* address, DevStatus* status) override;
    bool IncFlush(void* task, uint32_t mode, DevStatus* status) override;
    bool IncCloseTrack(void* task, DevStatus* status) override;
    bool WrTrack(void* task, uint8_t track, const void* data, uint32_t count, DevStatus* status) override;
    bool Erase(void* task, uint32_t type, uint32_t parameter, DevStatus* status) override;
    bool FinaliseSession(void* task, uint8_t type, uint8_t secondType, const char* text, DevStatus* status) override;
    bool WrSetSessionLiaRw(void* task, const void* leadIn, DevStatus* status) override;
    bool WrPrepare(void* task, DevStatus* status) override;
    bool WrCloseTrack(void* task, DevStatus* status) override;
    uint32_t WrData(void* task, const void* data, uint32_t count, DevStatus* status) override;
    uint64_t WrSeek(void* task, uint64_t position, DevStatus* status) override;
    bool WrSeekEnd(void* task, DevStatus* status) override;
    bool WrEnd(void* task, DevStatus* status) override;
    bool GetDmdi(void* task, uint32_t code, void* buffer, uint32_t length, uint32_t address, uint32_t second,
                 DevStatus* status) override;
    bool SetDmdi(void* task, uint32_t code, void* buffer, uint32_t length, uint32_t address, uint32_t second,
                 DevStatus* status) override;
    DevStatus SetSession(void* task, SessionBlock* block) override;
    DevStatus GetSession(void* task, SessionBlock* block) override;

private:
    // Records the call; true (status stored) when the table makes it fail.
    bool Failing(const char* slot, DevStatus* status, std::vector<uint64_t> args, const void* data = nullptr,
                 size_t length = 0);
    uint32_t BlockSize() const;
    void StoreBlocks(uint32_t address, const void* data, uint32_t count);

    std::shared_ptr<State> state_;
};
