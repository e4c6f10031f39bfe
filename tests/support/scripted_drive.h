// A drive library of the tests' own, installed behind the DriveLibrary seam:
// drives that answer configuration, table of contents, speeds, reads, writes,
// sessions, format, erase and finalise from a script, and record every call.
//
//   ScriptedDriveLibrary lib;                      // installs itself, list not built yet
//   ScriptedDrive& drive = lib.AddDrive(1, 2, 0);  // a blank DVD-R (medium 11)
//   lib.Fail("DevErase", 0x0C02);                  // the next DevErase fails
//   ... code under test ...
//   EXPECT_EQ(lib.CountOf("DevErase"), 1u);
//   EXPECT_EQ(lib.LastOf("DevErase")->args[1], 0u);   // args[0] is the drive handle
//
// Arguments are recorded as numbers, the task word left out: handles first,
// then the call's values (pointers as 0 for null and 1 otherwise, records by the
// fields named in scripted_drive.cpp). The destructor puts the stand-in back
// and forgets the drive lists, so every test starts with lists not built.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "device/dev_base.h"
#include "platform/drivelib.h"

struct DriveCall {
    std::string function;
    std::vector<uint64_t> args;
    std::string text;   // texts handed over (the finalisation text)
    bool hadTask = false;
};

// One drive with the disc in it.
struct ScriptedDrive {
    DriveDescriptor descriptor = {};
    DriveConfig config = {};
    DevTrackTable toc = {};
    DevSpeedList speeds = {};
    uint32_t cache[8] = {};
    DevIncParams inc = {};
    SessionBlock session = {};
    DevIoParms io = {};
    uint32_t defects[2] = {};
    uint32_t controlResult = 0;
    // Disc-structure answers by request code.
    std::map<uint32_t, std::vector<uint8_t>> dmdi;
    // Steps of the progress bar of an erase and a finalisation.
    uint32_t progressSteps = 4;
    // The positions of the sequential and incremental writes (bytes).
    uint64_t sequentialPosition = 0;
    uint64_t incrementalPosition = 0;
    bool exclusive = false;

    // A disc of `medium` (MEDIUM_NONE: no disc): blank and appendable.
    void SetMedium(DriveMediumType medium);
    void AddTrack(uint8_t number, uint8_t session, uint8_t state, uint32_t start, uint32_t length,
                  uint8_t blockMode = 1);
    void SetSpeeds(const std::vector<uint32_t>& list, uint32_t current);
};

class ScriptedDriveLibrary {
public:
    ScriptedDriveLibrary();
    ~ScriptedDriveLibrary();
    ScriptedDriveLibrary(const ScriptedDriveLibrary&) = delete;
    ScriptedDriveLibrary& operator=(const ScriptedDriveLibrary&) = delete;

    // A drive at the address, known to the copy library unless told otherwise.
    ScriptedDrive& AddDrive(uint8_t hostAdapter, uint8_t target, uint8_t lun, DriveMediumType medium = 11,
                            bool knownToCopy = true);
    ScriptedDrive& Drive(size_t index) { return *drives_[index]; }
    size_t DriveCount() const { return drives_.size(); }

    // The call of `function` after `after` passing calls fails with `status`
    // (a copy-library code for the Copy functions), `times` times (0: always).
    void Fail(const std::string& function, uint32_t status, uint32_t times = 1, uint32_t after = 0);

    std::vector<DriveCall> Calls() const;
    size_t CountOf(const std::string& function) const;
    // The last call of the function, or an empty record when there was none.
    DriveCall LastOf(const std::string& function) const;
    // The names of the calls in order, those in `ignore` left out.
    std::vector<std::string> Sequence(const std::vector<std::string>& ignore = {}) const;
    void ClearCalls();

    // The copy library's device list (built by AddDrive; tests may rearrange it).
    std::vector<CopyDevEntry> copyDevices;
    // DrvGetDevDescList reports this many more drives than it filled.
    uint32_t overReported = 0;
    // The driver library's I/O word, and what the I/O writes received.
    uint32_t drvIoWord = 0;

    // ---- used by the library's functions -------------------------------------------
    struct Failure {
        uint32_t status;
        uint32_t after;
        uint32_t times;
    };
    static ScriptedDriveLibrary* current();
    mutable std::recursive_mutex mutex;
    void Record(const char* function, std::vector<uint64_t> args, void* task, std::string text = {});
    // The status the function fails with now, 0 when it passes.
    uint32_t FailureOf(const char* function);
    ScriptedDrive* DriveOf(DriveHandle handle);
    ScriptedDrive* DriveAt(uint8_t hostAdapter, uint8_t target, uint8_t lun);
    DriveHandle NewHandle(ScriptedDrive* drive);
    void ForgetHandle(DriveHandle handle);
    void SetLastStatus(DriveHandle handle, DevStatus status);
    DevStatus LastStatus(DriveHandle handle) const;

private:
    std::vector<std::unique_ptr<ScriptedDrive>> drives_;
    std::vector<DriveCall> calls_;
    std::map<std::string, std::deque<Failure>> failures_;
    std::map<DriveHandle, ScriptedDrive*> handles_;
    std::map<DriveHandle, DevStatus> lastStatus_;
    DevStatus lastWithoutHandle_ = 0;
    DriveHandle nextHandle_ = 0x100;
    const DriveLibrary* previous_ = nullptr;
    ScriptedDriveLibrary* previousCurrent_ = nullptr;
};
