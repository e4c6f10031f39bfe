// A second process for the tests: each subcommand does one thing that a test
// needs another process for, and ends with an exit code the test checks.
//
//   qntool hold-mutex NAME MS          lock the shared mutex NAME, hold it MS ms, unlock
//   qntool die-holding NAME            lock the shared mutex NAME and exit without unlocking
//   qntool count-under-mutex NAME FILE TIMES
//                                      TIMES times: lock NAME, add 1 to the number in FILE, unlock
//   qntool image-record-die IMAGE BLOCKS SEED STOP
//                                      record a session of one track of BLOCKS blocks into the
//                                      image recorder's IMAGE and end the process (no clean-up)
//                                      after STOP blocks, as a writer that crashes
//   qntool image-check IMAGE TRACK SEED BLOCKS
//                                      open IMAGE with MxDevOpenImage and compare the first
//                                      BLOCKS blocks of TRACK with the pattern of SEED
//   qntool image-hold-writer IMAGE MS  lock IMAGE for recording, make IMAGE.held, hold it MS ms
//   qntool decode-audio FILE OUT       decode FILE through the audio decoder module beside the
//                                      program into OUT (16-bit samples as the module gives them)
//                                      and print its rate, channels, sample count and flags
//   qntool direct-retrieve IMAGE SECTION OUT
//                                      mount IMAGE on a data volume (ISO 9660 and UDF) and write
//                                      the directly recorded file of SECTION into OUT
//   qntool direct-record-die IMAGE SEED SECTORS STOP
//                                      mount IMAGE on such a volume, stream a file of SECTORS
//                                      sectors with the pattern of SEED in pieces of 7 and end
//                                      the process (no clean-up) once STOP sectors were written
//   qntool raw-dvd-edit IMAGE FOLDER   mount IMAGE (a raw DVD-Video disc on a DVD+RW) on an
//                                      edit volume, replace its manager and title set 2 with
//                                      those of the VIDEO_TS FOLDER, delete title set 3, record
//   qntool raw-dvd-record-die IMAGE FILE STOP
//                                      mount IMAGE on a raw DVD-Video edit volume, record FILE
//                                      directly as title objects of title set 2 in pieces of 16
//                                      sectors and end the process once STOP sectors were written
//
// Exit codes: 0 done, 2 bad command line, 3 the mutex could not be made, 4 a
// lock or unlock failed, 5 the file could not be used, 6 other data than
// expected, 7 the device failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <memory>
#include <string>
#include <vector>

#include "api/dev_handle.h"
#include "api/image_exports.h"
#include "base/api_frame.h"
#include "base/audio_decoder.h"
#include "base/cs.h"
#include "base/library.h"
#include "device/virt_dev.h"
#include "qnapi32.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitMutex = 3;
constexpr int kExitLock = 4;
constexpr int kExitFile = 5;
constexpr int kExitData = 6;
constexpr int kExitDevice = 7;

// The contents the image tests write (as their Pattern does).
std::vector<uint8_t> ImagePattern(uint32_t blocks, uint32_t size, uint32_t seed) {
    std::vector<uint8_t> data(size_t{blocks} * size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < data.size(); ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<uint8_t>(x >> 16);
    }
    return data;
}

std::unique_ptr<VirtDev> ImageDevice(const char* path) {
    DriveDescriptor entry;
    FillImageRecorderEntry(&entry);
    return std::unique_ptr<VirtDev>(new VirtDev(nullptr, path, &entry));
}

int ImageRecordDie(char** args) {
    const uint32_t blocks = strtoul(args[1], nullptr, 10);
    const uint32_t seed = strtoul(args[2], nullptr, 10);
    const uint32_t stop = strtoul(args[3], nullptr, 10);
    auto dev = ImageDevice(args[0]);
    DevStatus status = 0;
    if (!dev->LockForRecording(nullptr, &status))
        return kExitDevice;
    std::unique_ptr<SessionBlock> block(new SessionBlock);
    if (!dev->WrGetSession(nullptr, block.get(), &status))
        return kExitDevice;
    const bool cd = IsCdMedium(dev->MediumType());
    const uint8_t mode = cd ? 1 : 34;
    block->closing = SESSION_LEAVE_OPEN;
    block->trackCount = 1;
    memset(&block->tracks[0], 0, sizeof block->tracks[0]);
    block->tracks[0].length = blocks;
    block->tracks[0].preGap = cd ? 150 : 0;
    block->tracks[0].modeWord = mode;
    if (!dev->WrSetSession(nullptr, block.get(), &status))
        return kExitDevice;
    const std::vector<uint8_t> data = ImagePattern(blocks, 2048, seed);
    for (uint32_t done = 0; done < blocks; done += 16) {
        if (done >= stop) {
            fflush(nullptr);
            std::_Exit(0);   // no end of track, no table, no close: the writer just ends
        }
        const uint32_t count = (blocks - done < 16 ? blocks - done : 16) * 2048;
        if (dev->WrData(nullptr, data.data() + size_t{done} * 2048, count, &status) != count)
            return kExitDevice;
    }
    return dev->WrEnd(nullptr, &status) && dev->UnlockFromRecording(nullptr, &status) ? 0 : kExitDevice;
}

int ImageCheck(char** args) {
    const uint32_t track = strtoul(args[1], nullptr, 10);
    const uint32_t seed = strtoul(args[2], nullptr, 10);
    const uint32_t blocks = strtoul(args[3], nullptr, 10);
    const std::string mutexName = "QNAPI.OPEN.tool." + std::to_string(CsGetCurrentThreadId());
    FrameSetApiMutexNameForTesting(mutexName.c_str());
    if (!LibStartup())
        return kExitDevice;
    uint32_t status = 0;
    MXDEVHANDLE handle = MxDevOpenImage(nullptr, &status, args[0]);
    int code = 0;
    if (handle == nullptr) {
        code = kExitDevice;
    } else {
        DevBase* dev = reinterpret_cast<MxDevHandle*>(handle)->device();
        if (dev->config->lastTrack < track) {
            code = kExitData;
        } else {
            std::vector<uint8_t> data(size_t{blocks} * 2048);
            DevReadRequest request = {};
            request.length = sizeof request;
            request.address = dev->trackTable->entries[track].start;
            request.count = blocks;
            request.buffer = data.data();
            uint32_t read = 0;
            DevStatus readStatus = 0;
            if (!dev->ReadQuiet(nullptr, &request, &read, &readStatus))
                code = kExitDevice;
            else if (data != ImagePattern(blocks, 2048, seed))
                code = kExitData;
        }
        MxDevClose(nullptr, &status, handle);
    }
    LibShutdown();
    return code;
}

int ImageHoldWriter(char** args) {
    auto dev = ImageDevice(args[0]);
    DevStatus status = 0;
    if (!dev->LockForRecording(nullptr, &status))
        return kExitLock;
    const std::string marker = std::string(args[0]) + ".held";
    if (FILE* out = fopen(marker.c_str(), "wb"))
        fclose(out);
    else
        return kExitFile;
    std::this_thread::sleep_for(std::chrono::milliseconds(strtoul(args[1], nullptr, 10)));
    return dev->UnlockFromRecording(nullptr, &status) ? 0 : kExitLock;
}

int HoldMutex(char** args) {
    CsMutex mutex;
    if (CsMutexCreate(&mutex, args[0], true, false, nullptr) != CS_OK)
        return kExitMutex;
    if (CsMutexLock(&mutex, nullptr, CS_INFINITE) != CS_OK)
        return kExitLock;
    std::this_thread::sleep_for(std::chrono::milliseconds(strtoul(args[1], nullptr, 10)));
    const int code = CsMutexUnlock(&mutex) == CS_OK ? 0 : kExitLock;
    CsMutexClose(&mutex);
    return code;
}

int DieHolding(char** args) {
    CsMutex mutex;
    if (CsMutexCreate(&mutex, args[0], true, false, nullptr) != CS_OK)
        return kExitMutex;
    if (CsMutexLock(&mutex, nullptr, CS_INFINITE) != CS_OK)
        return kExitLock;
    fflush(nullptr);
    std::_Exit(0);   // no unlock, no clean-up: the holder just ends
}

int CountUnderMutex(char** args) {
    CsMutex mutex;
    if (CsMutexCreate(&mutex, args[0], true, false, nullptr) != CS_OK)
        return kExitMutex;
    const unsigned long times = strtoul(args[2], nullptr, 10);
    int code = 0;
    for (unsigned long i = 0; i < times && code == 0; ++i) {
        if (CsMutexLock(&mutex, nullptr, CS_INFINITE) != CS_OK) {
            code = kExitLock;
            break;
        }
        unsigned long value = 0;
        if (FILE* in = fopen(args[1], "rb")) {
            if (fscanf(in, "%lu", &value) != 1)
                value = 0;
            fclose(in);
        }
        if (FILE* out = fopen(args[1], "wb")) {
            fprintf(out, "%lu\n", value + 1);
            fclose(out);
        } else {
            code = kExitFile;
        }
        if (CsMutexUnlock(&mutex) != CS_OK && code == 0)
            code = kExitLock;
    }
    CsMutexClose(&mutex);
    return code;
}

MXBOOL MXAPI ReadFile(void* context, uint64_t offset, void* buffer, uint32_t size, uint32_t* count) {
    FILE* file = static_cast<FILE*>(context);
    *count = 0;
    if (fseek(file, static_cast<long>(offset), SEEK_SET) != 0)
        return 0;
    *count = static_cast<uint32_t>(fread(buffer, 1, size, file));
    return ferror(file) == 0;
}

int DecodeAudio(char** args) {
    if (!AudioDecoder::Load())
        return kExitDevice;
    FILE* in = fopen(args[0], "rb");
    FILE* out = fopen(args[1], "wb");
    int code = in != nullptr && out != nullptr ? 0 : kExitFile;
    AdSession session = nullptr;
    uint32_t status = 0;
    if (code == 0) {
        session = AudioDecoder::OpenSession()(nullptr, &status, ReadFile, in);
        if (session == nullptr)
            code = kExitData;
    }
    if (code == 0) {
        AdAudioInfo info = {};
        info.StructLength = sizeof info;
        if (!AudioDecoder::GetAudioInfo()(nullptr, &status, session, &info)) {
            code = kExitData;
        } else {
            printf("%u %u %u %u\n", info.SampleRate, info.Channels, info.SampleCount, info.Flags);
        }
        std::vector<int16_t> samples(4096);
        while (code == 0) {
            const uint32_t got = AudioDecoder::ReadAudioSamples()(nullptr, &status, session, samples.data(),
                                                                static_cast<uint32_t>(samples.size()));
            if (status != 0)
                code = kExitData;
            if (got == 0)
                break;
            if (fwrite(samples.data(), 2, got, out) != got)
                code = kExitFile;
        }
        AudioDecoder::CloseSession()(nullptr, &status, session);
    }
    if (in != nullptr)
        fclose(in);
    if (out != nullptr && fclose(out) != 0 && code == 0)
        code = kExitFile;
    AudioDecoder::Release();
    return code;
}

// The library started in this process, with an API mutex of its own.
bool StartLibrary() {
    static const std::string mutexName = "QNAPI.OPEN.tool." + std::to_string(CsGetCurrentThreadId());
    FrameSetApiMutexNameForTesting(mutexName.c_str());
    return LibStartup();
}

// A data volume with ISO 9660 and UDF, the image mounted on it.
bool MountDirectVolume(const char* image, MXDEVHANDLE* device, MXVOLHANDLE* volume) {
    uint32_t status = 0;
    *device = MxDevOpenImage(nullptr, &status, image);
    if (*device == nullptr)
        return false;
    mxVolOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = 14;
    options.Group.Data.FileSystems = MXFS_ISO9660 | MXFS_UDF;
    options.Group.Data.VolumeSetSize = options.Group.Data.VolumeSetSequence = 1;
    strcpy(options.Group.Data.VolumeId, "DIRECT");
    *volume = MxVolCreate(nullptr, &status, &options);
    return *volume != nullptr && MxVolMountDev(nullptr, &status, *volume, *device);
}

int DirectRetrieve(char** args) {
    if (!StartLibrary())
        return kExitDevice;
    MXDEVHANDLE device = nullptr;
    MXVOLHANDLE volume = nullptr;
    int code = 0;
    uint32_t status = 0;
    mxDirectRecInfo info = {};
    info.StructLength = sizeof info;
    if (!MountDirectVolume(args[0], &device, &volume) ||
        !MxVolTitleDirectRecRetrieveFileSection(nullptr, &status, volume, strtoul(args[1], nullptr, 10), &info) ||
        !MxVolUnmountDev(nullptr, &status, volume))
        code = kExitDevice;
    if (volume != nullptr)
        MxVolDestroy(nullptr, &status, volume);
    if (code == 0) {
        DevBase* dev = reinterpret_cast<MxDevHandle*>(device)->device();
        std::vector<uint8_t> data(size_t{info.Length} * info.SectorSize);
        DevReadRequest request = {sizeof request, info.StartSector, info.Length, data.data(), 0};
        uint32_t read = 0;
        DevStatus readStatus = 0;
        if (!dev->Open(nullptr, &readStatus) || !dev->ReadQuiet(nullptr, &request, &read, &readStatus)) {
            code = kExitDevice;
        } else if (FILE* out = fopen(args[2], "wb")) {
            // A recovered file may hold no sector at all.
            if (!data.empty() && fwrite(data.data(), 1, data.size(), out) != data.size())
                code = kExitFile;
            fclose(out);
        } else {
            code = kExitFile;
        }
    }
    if (device != nullptr)
        MxDevClose(nullptr, &status, device);
    LibShutdown();
    return code;
}

int DirectRecordDie(char** args) {
    const uint32_t seed = strtoul(args[1], nullptr, 10);
    const uint32_t sectors = strtoul(args[2], nullptr, 10);
    const uint32_t stop = strtoul(args[3], nullptr, 10);
    if (!StartLibrary())
        return kExitDevice;
    MXDEVHANDLE device = nullptr;
    MXVOLHANDLE volume = nullptr;
    if (!MountDirectVolume(args[0], &device, &volume))
        return kExitDevice;
    mxDirectRecParam param = {sizeof param, MXDIRECTREC_DATA_FILE, 0, 0};
    uint32_t status = 0;
    MXRECHANDLE recording = MxVolDirectRecBegin(nullptr, &status, volume, &param);
    if (recording == nullptr)
        return kExitDevice;
    const std::vector<uint8_t> data = ImagePattern(sectors, 2048, seed);
    for (uint32_t done = 0; done < sectors; done += 7) {
        if (done >= stop) {
            fflush(nullptr);
            std::_Exit(0);   // no end, no unmount: the writer just ends
        }
        const uint32_t count = sectors - done < 7 ? sectors - done : 7;
        if (!MxVolDirectRecWrite(nullptr, &status, recording, data.data() + size_t{done} * 2048, count))
            return kExitDevice;
    }
    return kExitData;   // never reached STOP
}

// ---- editing a raw DVD-Video disc ----------------------------------------------------------

bool FileExists(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    fclose(file);
    return true;
}

mxFile SetRecord(uint32_t type, const std::string& path) {
    mxFile file;
    memset(&file, 0, sizeof file);
    file.StructLength = MXFILE_SIZE;
    file.FileType = type;
    snprintf(file.Name, sizeof file.Name, "%s", path.c_str());
    return file;
}

int RawDvdEdit(char** args) {
    if (!StartLibrary())
        return kExitDevice;
    const std::string folder = args[1];
    std::vector<mxFile> manager = {SetRecord(10000, folder + "/VIDEO_TS.IFO")};
    if (FileExists(folder + "/VIDEO_TS.VOB"))
        manager.push_back(SetRecord(10001, folder + "/VIDEO_TS.VOB"));
    std::vector<mxFile> second = {SetRecord(10100, folder + "/VTS_02_0.IFO")};
    if (FileExists(folder + "/VTS_02_0.VOB"))
        second.push_back(SetRecord(10101, folder + "/VTS_02_0.VOB"));
    for (char part = '1'; part <= '9' && FileExists(folder + "/VTS_02_" + part + ".VOB"); ++part)
        second.push_back(SetRecord(10102, folder + "/VTS_02_" + part + ".VOB"));
    if (!FileExists(manager[0].Name) || !FileExists(second[0].Name))
        return kExitFile;
    uint32_t status = 0;
    MXDEVHANDLE device = MxDevOpenImage(nullptr, &status, args[0]);
    if (device == nullptr)
        return kExitDevice;
    mxVolOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = 9;
    options.Group.Dvd.VolumeSetSize = 1;
    options.Group.Dvd.VolumeSetSequence = 1;
    strcpy(options.Group.Dvd.VolumeId, "RAWDISC");
    int code = 0;
    MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
    if (volume == nullptr || !MxVolMountDev(nullptr, &status, volume, device) ||
        !MxVolTitleReplaceFileSet(nullptr, &status, volume, 0, static_cast<uint32_t>(manager.size()), manager.data()) ||
        !MxVolTitleReplaceFileSet(nullptr, &status, volume, 2, static_cast<uint32_t>(second.size()), second.data()) ||
        !MxVolTitleDeleteFileSet(nullptr, &status, volume, 3) || !MxVolWriteToDisc(nullptr, &status, volume, 1)) {
        fprintf(stderr, "qntool: editing failed with %u\n", status);
        code = kExitDevice;
    }
    if (volume != nullptr)
        MxVolDestroy(nullptr, &status, volume);
    MxDevClose(nullptr, &status, device);
    return code;
}

int RawDvdRecordDie(char** args) {
    const uint32_t stop = strtoul(args[2], nullptr, 10);
    if (!StartLibrary())
        return kExitDevice;
    std::vector<uint8_t> data;
    if (FILE* in = fopen(args[1], "rb")) {
        uint8_t buffer[2048];
        size_t got = 0;
        while ((got = fread(buffer, 1, sizeof buffer, in)) == sizeof buffer)
            data.insert(data.end(), buffer, buffer + got);
        fclose(in);
    }
    if (data.empty())
        return kExitFile;
    uint32_t status = 0;
    MXDEVHANDLE device = MxDevOpenImage(nullptr, &status, args[0]);
    if (device == nullptr)
        return kExitDevice;
    mxVolOptions options;
    memset(&options, 0, sizeof options);
    options.StructLength = MXVOLOPTIONS_SIZE;
    options.Format = 9;
    options.Group.Dvd.VolumeSetSize = 1;
    options.Group.Dvd.VolumeSetSequence = 1;
    strcpy(options.Group.Dvd.VolumeId, "RAWDISC");
    MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
    if (volume == nullptr || !MxVolMountDev(nullptr, &status, volume, device)) {
        fprintf(stderr, "qntool: mounting failed with %u\n", status);
        return kExitDevice;
    }
    const mxDirectRecParam param = {sizeof param, 10102, 0, 0};
    MXRECHANDLE recording = MxVolTitleDirectRecBegin(nullptr, &status, volume, 2, &param);
    if (recording == nullptr) {
        fprintf(stderr, "qntool: the recording did not begin: %u\n", status);
        return kExitDevice;
    }
    const uint32_t sectors = static_cast<uint32_t>(data.size() / 2048);
    for (uint32_t done = 0; done < sectors; done += 16) {
        if (done >= stop) {
            fflush(nullptr);
            std::_Exit(0);   // no end, no unmount: the writer just ends
        }
        const uint32_t count = sectors - done < 16 ? sectors - done : 16;
        if (!MxVolTitleDirectRecWrite(nullptr, &status, recording, data.data() + size_t{done} * 2048, count))
            return kExitDevice;
    }
    return kExitData;   // never reached STOP
}

struct Command {
    const char* name;
    int argumentCount;
    int (*run)(char** args);
};

const Command kCommands[] = {
    {"hold-mutex", 2, HoldMutex},
    {"die-holding", 1, DieHolding},
    {"count-under-mutex", 3, CountUnderMutex},
    {"image-record-die", 4, ImageRecordDie},
    {"image-check", 4, ImageCheck},
    {"image-hold-writer", 2, ImageHoldWriter},
    {"decode-audio", 2, DecodeAudio},
    {"direct-retrieve", 3, DirectRetrieve},
    {"direct-record-die", 4, DirectRecordDie},
    {"raw-dvd-edit", 2, RawDvdEdit},
    {"raw-dvd-record-die", 3, RawDvdRecordDie},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return kExitUsage;
    if (CsInit() != CS_OK)
        return kExitUsage;
    for (const Command& command : kCommands) {
        if (strcmp(argv[1], command.name) == 0) {
            if (argc - 2 != command.argumentCount)
                return kExitUsage;
            return command.run(argv + 2);
        }
    }
    fprintf(stderr, "qntool: unknown command %s\n", argv[1]);
    return kExitUsage;
}
