/*
 * Simulates a drive in memory for tests of code that works through the device interface. Each
 * operation first goes through Failing, which logs the call with its arguments and may answer with
 * a scripted failure; otherwise the operation succeeds or applies its own small effect to the
 * blocks, cursors, session or flags. All of that lives in a State shared with the copies the
 * device makes of itself, so a test can script and inspect through one object what the code does
 * through another. Open has to come before use of the configuration, track table and speed list
 * through the base class pointers.
 */
#include "support/scripted_device.h"

#include <cstring>

namespace {

// Logs whether a pointer was passed, not its address, so that tests can compare arguments with
// fixed values.
uint64_t Given(const void* pointer) {
    return pointer != nullptr ? 1 : 0;
}

}  // namespace

ScriptedDevice::ScriptedDevice(DriveMediumType medium, uint32_t kind) : state_(std::make_shared<State>()) {
    DriveConfig& config = state_->config;
    config.mediumType = medium;
    config.blockSize = 2048;
    config.firstSession = 1;
    config.lastSession = 1;
    const MediumInfo* info = FindMediumInfo(medium);
    // A medium that is not in the table, or has no capacity there, gets 359999 as its end address.
    // The free blocks and the track length below take the same value.
    config.endAddress = info != nullptr && info->imageCapacity != 0 ? info->imageCapacity : 359999;
    config.freeBlocks = config.endAddress;
    config.topSpeed = 100;
    state_->descriptor.readMask = 0xFFFFFFFFu;
    state_->descriptor.writeMask = 0xFFFFFFFFu;
    state_->speeds.count = 1;
    state_->speeds.current = 0;
    state_->speeds.entries[0].speed = 1385;
    state_->session.SetDefaults();
    state_->inc.length = sizeof(DevIncParams);
    state_->inc.blockSize = 2048;
    state_->inc.trackLength = config.endAddress;
    state_->inc.packetSize = 0xFFFFFFFFu;
    deviceKind = kind;
    // The descriptor is set at construction, unlike the pointers Open fills in, because Open and
    // MakeCopyOfObject refuse to work without it.
    descriptor = &state_->descriptor;
}

// Used for copies: it joins the existing state and resets nothing in it. The body has to use
// state_, since the parameter has been moved from.
ScriptedDevice::ScriptedDevice(std::shared_ptr<State> state, uint32_t kind) : state_(std::move(state)) {
    deviceKind = kind;
    descriptor = &state_->descriptor;
}

ScriptedDevice::~ScriptedDevice() = default;

// ---- scripting and inspection ---------------------------------------------------

void ScriptedDevice::Fail(const std::string& slot, DevStatus status, uint32_t times, uint32_t after) {
    // Answers for a slot queue up and are used in order. With times 2 and after 1, the first call
    // succeeds, the second and third fail and the fourth succeeds again. With times 0 the answer
    // is not used up, so the slot keeps failing.
    state_->script[slot].push_back(State::Answer{status, after, times});
}

void ScriptedDevice::AnswerDmdi(uint32_t code, uint32_t address, std::vector<uint8_t> bytes) {
    // A second answer for the same code and address replaces the first. An answer stored under
    // kAnyAddress serves the addresses that have none of their own.
    state_->dmdi[{code, address}] = std::move(bytes);
}

void ScriptedDevice::AddTrack(uint8_t number, uint8_t session, uint8_t trackState, uint32_t start, uint32_t length,
                              uint8_t blockMode) {
    // The track number is the index into the table, so adding a number again overwrites its entry.
    DevTrackEntry& entry = state_->toc.entries[number];
    entry.session = session;
    entry.track = number;
    entry.state = trackState;
    entry.blockMode = blockMode;
    entry.start = start;
    entry.length = length;
    DriveConfig& config = state_->config;
    // A first track of 0 means that no track has been added yet. Adding track 2 and then track 1
    // gives first 2, then 1, while the last track stays 2.
    if (config.firstTrack == 0 || number < config.firstTrack)
        config.firstTrack = number;
    if (number > config.lastTrack)
        config.lastTrack = number;
    if (session > config.lastSession)
        config.lastSession = session;
    // Entry 0 holds no track of its own; it repeats the number of the last track.
    state_->toc.entries[0].track = config.lastTrack;
    config.discState = 1;
}

void ScriptedDevice::SetSpeeds(std::vector<uint32_t> speeds, uint32_t current) {
    DevSpeedList& list = state_->speeds;
    // Clears the whole list first, so that no speeds of a longer earlier list remain behind the
    // new ones.
    list = {};
    list.count = static_cast<uint32_t>(speeds.size());
    list.current = current;
    for (size_t i = 0; i < speeds.size() && i < kSpeedListEntries; ++i)
        list.entries[i].speed = speeds[i];
}

std::vector<std::string> ScriptedDevice::Slots() const {
    std::vector<std::string> slots;
    for (const DevCall& call : state_->calls)
        slots.push_back(call.slot);
    return slots;
}

size_t ScriptedDevice::CountOf(const std::string& slot) const {
    size_t count = 0;
    for (const DevCall& call : state_->calls)
        count += call.slot == slot ? 1 : 0;
    return count;
}

// Searches from the newest call backwards. The result points into the shared log, not to a copy,
// and is null when the slot was not called.
const DevCall* ScriptedDevice::LastOf(const std::string& slot) const {
    for (auto it = state_->calls.rbegin(); it != state_->calls.rend(); ++it) {
        if (it->slot == slot)
            return &*it;
    }
    return nullptr;
}

// The pointers lead into the shared log, in call order, and depend on the log staying as it is.
std::vector<const DevCall*> ScriptedDevice::CallsOf(const std::string& slot) const {
    std::vector<const DevCall*> calls;
    for (const DevCall& call : state_->calls) {
        if (call.slot == slot)
            calls.push_back(&call);
    }
    return calls;
}

// An empty result means that nothing was stored at the address; Read relies on this to return
// zeros there.
std::vector<uint8_t> ScriptedDevice::Block(uint32_t address) const {
    auto it = state_->blocks.find(address);
    return it != state_->blocks.end() ? it->second : std::vector<uint8_t>();
}

// The common entry of the operations: true means that a scripted failure was chosen and the caller
// must return its own failure value without any further effect. The data is copied, so a test can
// check it after the caller has reused its buffer.
bool ScriptedDevice::Failing(const char* slot, DevStatus* status, std::vector<uint64_t> args, const void* data,
                             size_t length) {
    DevCall call{slot, std::move(args), {}};
    if (data != nullptr && length != 0) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        call.data.assign(bytes, bytes + length);
    }
    // The call is logged before the script is consulted, so failed calls are counted and listed
    // too.
    state_->calls.push_back(std::move(call));

    auto found = state_->script.find(slot);
    if (found != state_->script.end() && !found->second.empty()) {
        State::Answer& answer = found->second.front();
        // Only the front answer counts down. The after value of the next one starts to count once
        // the front one has been used up.
        if (answer.after > 0) {
            --answer.after;
        } else {
            const DevStatus failure = answer.status;
            if (answer.times == 1)
                found->second.pop_front();
            else if (answer.times > 1)
                --answer.times;
            SetStatus(status, failure);
            return true;
        }
    }
    // Success clears the status, so an operation that refuses for a reason of its own must set its
    // status after this call.
    SetStatus(status, 0);
    return false;
}

// The fallback keeps the size from being 0, which would stop StoreBlocks from advancing and make
// the cursor arithmetic divide by zero.
uint32_t ScriptedDevice::BlockSize() const {
    return state_->config.blockSize != 0 ? state_->config.blockSize : 2048;
}

// The count is in bytes, and a short last block is filled up with zeros: 5000 bytes in 2048-byte
// blocks fill three addresses, the last with 904 bytes of data and 1144 zeros. Null data stores
// blocks of zeros.
void ScriptedDevice::StoreBlocks(uint32_t address, const void* data, uint32_t count) {
    const uint32_t size = BlockSize();
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t done = 0; done < count; done += size) {
        std::vector<uint8_t>& block = state_->blocks[address++];
        block.assign(size, 0);
        if (bytes != nullptr)
            memcpy(block.data(), bytes + done, count - done < size ? count - done : size);
    }
}

// ---- the operations ------------------------------------------------------------

DevBase* ScriptedDevice::MakeCopyOfObject(void* /*task*/, DevStatus* status) {
    if (Failing("MakeCopyOfObject", status, {}))
        return nullptr;
    if (descriptor == nullptr) {
        SetStatus(status, DEV_NO_DEVICE);
        return nullptr;
    }
    // The copy shares the state, so its calls land in the same log and use up the same scripted
    // answers.
    auto* copy = new ScriptedDevice(state_, deviceKind);
    if (copy == nullptr) {
        SetStatus(status, DEV_NO_MEMORY);
        return nullptr;
    }
    // These options belong to the single object and not to the shared state, so they have to be
    // carried over one by one.
    copy->recOption1 = recOption1;
    copy->bufferUnderrunProtection = bufferUnderrunProtection;
    copy->recOption3 = recOption3;
    copy->recOption4 = recOption4;
    copy->SetFormatDisc(GetFormatDisc());
    copy->SetAddrOption(GetAddrOption());
    copy->bookType = bookType;
    return copy;
}

bool ScriptedDevice::Close(void* /*task*/, DevStatus* status) {
    // A scripted failure returns before Reset, so the object stays as it was.
    if (Failing("Close", status, {}))
        return false;
    Reset();
    return true;
}

bool ScriptedDevice::Open(void* /*task*/, DevStatus* status) {
    if (Failing("Open", status, {}))
        return false;
    if (descriptor == nullptr) {
        SetStatus(status, DEV_UNKNOWN_DRIVE);
        return false;
    }
    // The base class pointers are set to the shared state only while the object is marked stale;
    // opening it again without that leaves them alone.
    if (stale != 0) {
        config = &state_->config;
        confCache = reinterpret_cast<DriveConfCache*>(&state_->confCache);
        trackTable = &state_->toc;
        speedList = &state_->speeds;
        UpdateUnderrunFlags();
        stale = 0;
    }
    return true;
}

bool ScriptedDevice::SelectVolume(void* /*task*/, DevStatus* status) {
    return !Failing("SelectVolume", status, {});
}

bool ScriptedDevice::SelectVolumeEx(void* /*task*/, uint32_t volume, DevStatus* status) {
    return !Failing("SelectVolumeEx", status, {volume});
}

bool ScriptedDevice::GetIoParms(void* /*task*/, DevIoParms* parms, DevStatus* status) {
    if (Failing("GetIoParms", status, {Given(parms)}))
        return false;
    if (parms != nullptr)
        *parms = DevIoParms{sizeof(DevIoParms), 0, 0};
    return true;
}

bool ScriptedDevice::SetIoParms(void* /*task*/, const DevIoParms* parms, DevStatus* status) {
    return !Failing("SetIoParms", status, {Given(parms)});
}

bool ScriptedDevice::ReadDefects(void* /*task*/, DevDefects* defects, DevStatus* status) {
    if (Failing("ReadDefects", status, {Given(defects)}))
        return false;
    if (defects != nullptr)
        *defects = DevDefects{sizeof(DevDefects), 0, 0, 0};
    return true;
}

bool ScriptedDevice::GetCapacity(void* /*task*/, uint32_t* capacity, DevStatus* status) {
    if (Failing("GetCapacity", status, {})) {
        // A failed query still writes to the output: all bits set, which cannot be mistaken for a
        // capacity left from an earlier call.
        if (capacity != nullptr)
            *capacity = 0xFFFFFFFFu;
        return false;
    }
    if (capacity != nullptr)
        *capacity = state_->config.endAddress;
    return true;
}

bool ScriptedDevice::Selftest(void* /*task*/, DevStatus* status) {
    return !Failing("Selftest", status, {});
}

// args: speed, flag. The flag switches the simulation of a drive that has one.
bool ScriptedDevice::SetSpeed(void* /*task*/, uint32_t speed, uint8_t flag, DevStatus* status) {
    if (Failing("SetSpeed", status, {speed, flag}))
        return false;
    // Without the capability the flag is logged but changes nothing, and the call still succeeds.
    if ((state_->config.capabilities & CAPABILITY_SIMULATION) != 0)
        state_->config.simulation = flag;
    return true;
}

// args: entry given, entry speed (0 without), word. The word switches the simulation.
bool ScriptedDevice::SetSpeedEx(void* /*task*/, const DevSpeedEntry* entry, uint32_t word, DevStatus* status) {
    if (Failing("SetSpeedEx", status, {Given(entry), entry != nullptr ? entry->speed : 0, word}))
        return false;
    DevSpeedList& list = state_->speeds;
    // Only an entry inside the drive's own list selects a speed, its index coming from the pointer
    // difference: the address of entries[2] makes current 2. An entry from elsewhere is logged,
    // but leaves current and writeSpeed unchanged.
    if (entry != nullptr && entry >= list.entries && entry < list.entries + kSpeedListEntries) {
        list.current = static_cast<uint32_t>(entry - list.entries);
        writeSpeed = entry->speed;
    }
    if ((state_->config.capabilities & CAPABILITY_SIMULATION) != 0)
        state_->config.simulation = word;
    return true;
}

// args: address, count, flags, report.
bool ScriptedDevice::Read(void* /*task*/, DevReadRequest* request, uint32_t* blocksRead, DevStatus* status,
                          bool report) {
    // Cleared before anything can fail, so a failed read reports no blocks.
    if (blocksRead != nullptr)
        *blocksRead = 0;
    if (Failing("Read", status,
                {request->address, request->count, request->flags, static_cast<uint64_t>(report ? 1 : 0)}))
        return false;
    const uint32_t size = BlockSize();
    auto* out = static_cast<uint8_t*>(request->buffer);
    for (uint32_t i = 0; i < request->count; ++i) {
        const std::vector<uint8_t> block = Block(request->address + i);
        // An address that was not written reads as zeros and is no error.
        if (block.empty())
            memset(out + size_t{i} * size, 0, size);
        else
            memcpy(out + size_t{i} * size, block.data(), size);
    }
    if (blocksRead != nullptr)
        *blocksRead = request->count;
    return true;
}

bool ScriptedDevice::ReadQuiet(void* task, DevReadRequest* request, uint32_t* blocksRead, DevStatus* status) {
    // Logged under the slot "Read" with a report argument of 0, so failures scripted for "Read"
    // apply here as well.
    return Read(task, request, blocksRead, status, false);
}

bool ScriptedDevice::LockForRecording(void* /*task*/, DevStatus* status) {
    if (Failing("LockForRecording", status, {}))
        return false;
    lockedForRecording = 1;
    return true;
}

bool ScriptedDevice::UnlockFromRecording(void* /*task*/, DevStatus* status) {
    if (Failing("UnlockFromRecording", status, {}))
        return false;
    // Unlocking also ends any writing in progress: the flags of both the sequential and the
    // incremental mode are cleared. A scripted failure leaves them all set as they were.
    lockedForRecording = 0;
    sequentialWriting = 0;
    incTrackOpen = 0;
    incDataWritten = 0;
    return true;
}

// args: track.
bool ScriptedDevice::IncOpenTrack(void* /*task*/, uint8_t track, DevStatus* status) {
    if (Failing("IncOpenTrack", status, {track}))
        return false;
    // One incremental track can be open at a time. A refused second call is still logged, and the
    // open track keeps its number and cursor.
    if (incTrackOpen != 0) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return false;
    }
    incTrackOpen = 1;
    state_->inc.track = track;
    // Writing starts at the trackStart found in the parameters now; changing it later does not
    // move the cursor.
    state_->incrementalCursor = state_->inc.trackStart;
    return true;
}

DevIncParams* ScriptedDevice::IncGetParam(void* /*task*/, DevStatus* status) {
    if (Failing("IncGetParam", status, {}))
        return nullptr;
    if (incTrackOpen == 0) {
        SetStatus(status, DEV_NOT_SUPPORTED);
        return nullptr;
    }
    // Hands out the shared parameters themselves, so what the caller changes in them is seen by
    // later calls and by copies.
    return &state_->inc;
}

// args: write-parameter word.
bool ScriptedDevice::IncFormatTrack(void* /*task*/, uint32_t writeParams, DevStatus* status) {
    return !Failing("IncFormatTrack", status, {writeParams});
}

bool ScriptedDevice::IncSetCallback(void* /*task*/, const DevIncCallback* record, DevStatus* status) {
    // The record is not kept and no callback is made; the log only shows whether one was given.
    return !Failing("IncSetCallback", status, {Given(record)});
}

// args: type, block mode, block count, packet size, write parameters.
bool ScriptedDevice::IncFormat(void* /*task*/, const DevIncFormatRequest* request, DevStatus* status) {
    return !Failing("IncFormat", status,
                    {request->type, request->blockMode, request->blockCount, request->packetSize,
                     request->writeParams});
}

bool ScriptedDevice::IncWrBegin(void* /*task*/, DevStatus* status) {
    return !Failing("IncWrBegin", status, {});
}

// args: address in (kAnyAddress continue), count, data given. A call without data
// and count is the engine's skip: the next write continues at that address.
uint32_t ScriptedDevice::IncWrite(void* /*task*/, uint32_t* address, const void* data, uint32_t count,
                                  DevStatus* status) {
    // A null address and an address holding kNoAddress both mean to continue at the cursor.
    const uint32_t in = address != nullptr ? *address : kNoAddress;
    if (Failing("IncWrite", status, {in, count, Given(data)}, data, count))
        return 0xFFFFFFFFu;
    uint32_t at = in != kNoAddress ? in : state_->incrementalCursor;
    if (count != 0) {
        StoreBlocks(at, data, count);
        // Rounds up to whole blocks: 5000 bytes written at address 1000 fill 1000 to 1002 and
        // leave both the cursor and the caller's address at 1003.
        at += (count + BlockSize() - 1) / BlockSize();
        incDataWritten = 1;
    }
    state_->incrementalCursor = at;
    if (address != nullptr)
        *address = at;
    return count;
}

// args: address given, position.
uint64_t ScriptedDevice::IncSeek(void* /*task*/, uint32_t* address, uint64_t position, DevStatus* status) {
    if (Failing("IncSeek", status, {Given(address), position}))
        return ~uint64_t{0};
    // Marks data as written and echoes the position; the incremental cursor does not move.
    incDataWritten = 1;
    return position;
}

bool ScriptedDevice::IncSeekEnd(void* /*task*/, uint32_t* address, DevStatus* status) {
    return !Failing("IncSeekEnd", status, {Given(address)});
}

// args: mode.
bool ScriptedDevice::IncFlush(void* /*task*/, uint32_t mode, DevStatus* status) {
    if (Failing("IncFlush", status, {mode}))
        return false;
    // Only mode 2 clears the mark for written data; other modes succeed without effect.
    if (mode == 2)
        incDataWritten = 0;
    return true;
}

bool ScriptedDevice::IncCloseTrack(void* /*task*/, DevStatus* status) {
    if (Failing("IncCloseTrack", status, {}))
        return false;
    // The cursor and the stored blocks stay, so a test can read them after the close; the next
    // IncOpenTrack sets the cursor anew.
    incTrackOpen = 0;
    incDataWritten = 0;
    return true;
}

// args: track, count.
bool ScriptedDevice::WrTrack(void* /*task*/, uint8_t track, const void* data, uint32_t count, DevStatus* status) {
    // The data goes into the log only. Block does not return it, unlike data written with WrData
    // or IncWrite.
    return !Failing("WrTrack", status, {track, count}, data, count);
}

// args: type, parameter.
bool ScriptedDevice::Erase(void* /*task*/, uint32_t type, uint32_t parameter, DevStatus* status) {
    // Erasing is only logged: stored blocks and the track table keep their contents.
    return !Failing("Erase", status, {type, parameter});
}

// args: type, second type, text given.
bool ScriptedDevice::FinaliseSession(void* /*task*/, uint8_t type, uint8_t secondType, const char* text,
                                     DevStatus* status) {
    return !Failing("FinaliseSession", status, {type, secondType, Given(text)});
}

bool ScriptedDevice::WrSetSessionLiaRw(void* /*task*/, const void* leadIn, DevStatus* status) {
    return !Failing("WrSetSessionLiaRw", status, {Given(leadIn)});
}

bool ScriptedDevice::WrPrepare(void* /*task*/, DevStatus* status) {
    return !Failing("WrPrepare", status, {});
}

bool ScriptedDevice::WrCloseTrack(void* /*task*/, DevStatus* status) {
    if (Failing("WrCloseTrack", status, {}))
        return false;
    sequentialWriting = 0;
    return true;
}

// args: count, data given.
uint32_t ScriptedDevice::WrData(void* /*task*/, const void* data, uint32_t count, DevStatus* status) {
    if (Failing("WrData", status, {count, Given(data)}, data, count))
        return 0xFFFFFFFFu;
    StoreBlocks(state_->sequentialCursor, data, count);
    // A partly filled last block takes a whole address: 3000 bytes move the cursor on by 2. The
    // next call therefore begins on a fresh block.
    state_->sequentialCursor += (count + BlockSize() - 1) / BlockSize();
    sequentialWriting = 1;
    return count;
}

// args: position.
uint64_t ScriptedDevice::WrSeek(void* /*task*/, uint64_t position, DevStatus* status) {
    if (Failing("WrSeek", status, {position}))
        return ~uint64_t{0};
    // Echoes the position without moving sequentialCursor, so the next WrData stores its blocks
    // where the previous one ended.
    sequentialWriting = 1;
    return position;
}

bool ScriptedDevice::WrSeekEnd(void* /*task*/, DevStatus* status) {
    if (Failing("WrSeekEnd", status, {}))
        return false;
    sequentialWriting = 1;
    return true;
}

bool ScriptedDevice::WrEnd(void* /*task*/, DevStatus* status) {
    return !Failing("WrEnd", status, {});
}

// args: code, length, address, second.
bool ScriptedDevice::GetDmdi(void* /*task*/, uint32_t code, void* buffer, uint32_t length, uint32_t address,
                             uint32_t second, DevStatus* status) {
    if (Failing("GetDmdi", status, {code, length, address, second}))
        return false;
    // An answer for the exact address wins over one for any address. With neither, the call fails
    // with the status set in dmdiFailure.
    auto found = state_->dmdi.find({code, address});
    if (found == state_->dmdi.end())
        found = state_->dmdi.find({code, kAnyAddress});
    if (found == state_->dmdi.end()) {
        SetStatus(status, state_->dmdiFailure);
        return false;
    }
    if (buffer != nullptr) {
        // The rest of the buffer is zeroed: a 4-byte answer to a request for 8 gives the 4 bytes
        // and 4 zeros. A longer answer is cut to the requested length.
        memset(buffer, 0, length);
        memcpy(buffer, found->second.data(), found->second.size() < length ? found->second.size() : length);
    }
    return true;
}

// args: code, length, address, second.
bool ScriptedDevice::SetDmdi(void* /*task*/, uint32_t code, void* buffer, uint32_t length, uint32_t address,
                             uint32_t second, DevStatus* status) {
    // The buffer is kept in the log and does not become an answer for GetDmdi.
    return !Failing("SetDmdi", status, {code, length, address, second}, buffer, buffer != nullptr ? length : 0);
}

// args: track count, closing; data: the whole block.
DevStatus ScriptedDevice::SetSession(void* /*task*/, SessionBlock* block) {
    DevStatus status = 0;
    if (Failing("SetSession", &status, {block->trackCount, block->closing}, block, sizeof *block))
        return status;
    // The hook runs before the block is stored, so the session kept is the block as the hook
    // leaves it. A scripted failure skips both.
    if (state_->onSetSession)
        state_->onSetSession(block);
    state_->session = *block;
    return DEV_OK;
}

// Returns the block of the last successful SetSession, or the defaults from construction when
// there was none.
DevStatus ScriptedDevice::GetSession(void* /*task*/, SessionBlock* block) {
    DevStatus status = 0;
    if (Failing("GetSession", &status, {}))
        return status;
    *block = state_->session;
    return DEV_OK;
}
