// The file library: plain and buffered host files, directory search and volume
// information. Every operation gives 0 or an errno-style number (2 no such file,
// 13 access denied, 28 no space, ...) that MapDosError turns into a ResultCode;
// results come back through out-parameters. Names come 8-bit (the system's ANSI
// code page) or wide (UTF-16, turned into UTF-8 where the system wants that).
#pragma once

#include <cstddef>
#include <cstdint>

// Mode words. Bits: 0x0002 write access, 0x0040 read access (0x0020 with 0x0002:
// also read), 0x0080 not inherited, 0x1000 / 0x2000 others may read / write,
// 0x8000 a temporary file (the system may keep it out of caches).
enum : uint32_t {
    DOS_MODE_WRITE = 0x30A2,      // open or create for writing (callers seek to the end)
    DOS_MODE_READ = 0x30C0,       // open for reading
    DOS_MODE_TEMP = 0xB0A2,       // temporary record files (with DOS_ATTR_TEMPORARY)
};

enum : uint32_t {
    DOS_ATTR_READONLY = 0x1,
    DOS_ATTR_HIDDEN = 0x2,
    DOS_ATTR_SYSTEM = 0x4,
    DOS_ATTR_DIRECTORY = 0x10,
    DOS_ATTR_ARCHIVE = 0x20,
    DOS_ATTR_NORMAL = 0x80,
    DOS_ATTR_TEMPORARY = 0x100,
};

struct DosFile;      // an open plain file
struct DosFileBuf;   // an open buffered file
struct DosDir;       // a running directory search

struct DosFileInfo {
    uint64_t size;
    uint64_t creationTime;    // file times: 100 ns units since 1601, UTC
    uint64_t accessTime;
    uint64_t writeTime;
    uint32_t attributes;
    // Which file this is: its volume and its number there (device and inode;
    // volume serial and file index). Both 0 where the system tells neither.
    uint64_t volumeId;
    uint64_t fileId;
};

// The layout of the system's find-data record, 8-bit and wide.
struct DosFindData {
    uint32_t attributes;
    uint64_t creationTime;
    uint64_t accessTime;
    uint64_t writeTime;
    uint32_t sizeHigh;
    uint32_t sizeLow;
    uint32_t reserved0;
    uint32_t reserved1;
    char name[260];
    char shortName[14];
};

struct DosFindDataW {
    uint32_t attributes;
    uint64_t creationTime;
    uint64_t accessTime;
    uint64_t writeTime;
    uint32_t sizeHigh;
    uint32_t sizeLow;
    uint32_t reserved0;
    uint32_t reserved1;
    char16_t name[260];
    char16_t shortName[14];
};

// Volume information; the third word is the sector size in bytes.
struct DosVolumeInfo {
    uint32_t serialNumber;
    uint32_t maxComponentLength;
    uint32_t sectorSize;
    uint32_t flags;
    uint64_t totalBytes;
    uint64_t freeBytes;
};

enum : uint32_t { DOS_DRIVE_UNKNOWN = 0, DOS_DRIVE_REMOVABLE = 2, DOS_DRIVE_FIXED = 3,
                  DOS_DRIVE_REMOTE = 4, DOS_DRIVE_CDROM = 5, DOS_DRIVE_RAMDISK = 6 };
// The path names no volume that exists.
enum : uint32_t { DOS_DRIVE_NO_ROOT = 1 };

// ---- plain files ---------------------------------------------------------------
uint32_t DosOpenFile(DosFile** file, const char* name, uint32_t mode);
uint32_t DosCreateFile(DosFile** file, const char* name, uint32_t mode);   // truncates
uint32_t DosOpenFileEx(DosFile** file, const char* name, uint32_t mode, uint32_t attributes);
uint32_t DosCreateFileEx(DosFile** file, const char* name, uint32_t mode, uint32_t attributes);
uint32_t DosOpenFileExW(DosFile** file, const char16_t* name, uint32_t mode, uint32_t attributes);
uint32_t DosCreateFileExW(DosFile** file, const char16_t* name, uint32_t mode, uint32_t attributes);
uint32_t DosReadFile(DosFile* file, void* buffer, uint32_t size, uint32_t* count);
uint32_t DosWriteFile(DosFile* file, const void* buffer, uint32_t size, uint32_t* count);
// Writes `first` and then `second` behind it in one request where the system
// allows; `count` gives the bytes written of both together.
uint32_t DosWriteFilePair(DosFile* file, const void* first, uint32_t firstSize, const void* second,
                          uint32_t secondSize, uint32_t* count);
uint32_t DosSeekSet(DosFile* file, uint32_t offset, uint32_t* position);
uint32_t DosSeekSetEx(DosFile* file, uint64_t offset, uint64_t* position);
uint32_t DosSeekEnd(DosFile* file, int32_t offset, uint32_t* position);
uint32_t DosSeekEndEx(DosFile* file, int64_t offset, uint64_t* position);
uint32_t DosSetEndOfFile(DosFile* file);
uint32_t DosCommitFile(DosFile* file);
uint32_t DosCloseFile(DosFile* file);
uint32_t DosDeleteFile(const char* name);
uint32_t DosDeleteFileW(const char16_t* name);
// Creates a file that must not exist yet (17 when something, a link included,
// already has the name), readable and writable by its owner alone: a file
// that is written under a name of its own before it takes its real one.
uint32_t DosCreateNewFileEx(DosFile** file, const char* name, uint32_t mode, uint32_t attributes);
uint32_t DosCreateNewFileExW(DosFile** file, const char16_t* name, uint32_t mode, uint32_t attributes);
// Gives the file `from` the name `to`, replacing a file of that name in one step.
uint32_t DosRenameFile(const char* from, const char* to);
uint32_t DosRenameFileW(const char16_t* from, const char16_t* to);
uint32_t DosGetFileInformation(DosFile* file, DosFileInfo* info);
uint32_t DosGetFileSysHandle(DosFile* file, intptr_t* systemHandle);
// The size the file had when it was opened: what a reader needs that opens a
// file to read it whole, without asking the system once more.
uint32_t DosGetOpenedSize(DosFile* file, uint64_t* size);
// Which file was opened and when it was last written, as the check at opening
// saw it: a reader can tell that the file is still the one it expects.
struct DosFileIdentity {
    uint64_t volumeId;    // as DosFileInfo's; both 0 where the system tells neither
    uint64_t fileId;
    uint64_t writeTime;
};
uint32_t DosGetOpenedIdentity(DosFile* file, DosFileIdentity* identity);
// A hint that the file is read front to back, so that the system reads further
// ahead of the reads. Only a hint: 0 unless the file is not open. Windows takes
// the hint only when a file is opened, and has nothing to do here.
uint32_t DosAdviseSequential(DosFile* file);

// ---- buffered files ------------------------------------------------------------
uint32_t DosOpenFileBuf(DosFileBuf** file, const char* name, uint32_t mode);
uint32_t DosCreateFileBuf(DosFileBuf** file, const char* name, uint32_t mode);
uint32_t DosOpenFileBufW(DosFileBuf** file, const char16_t* name, uint32_t mode);
uint32_t DosCreateFileBufW(DosFileBuf** file, const char16_t* name, uint32_t mode);
// The open forms with a buffer of the given size in bytes (0: the default, 64 KiB).
uint32_t DosOpenFileBufEx(DosFileBuf** file, const char* name, uint32_t mode, uint32_t bufferSize);
uint32_t DosOpenFileBufExW(DosFileBuf** file, const char16_t* name, uint32_t mode, uint32_t bufferSize);
uint32_t DosReadFileBuf(DosFileBuf* file, void* buffer, uint32_t size, uint32_t* count);
uint32_t DosWriteFileBuf(DosFileBuf* file, const void* buffer, uint32_t size, uint32_t* count);
uint32_t DosSeekSetFileBuf(DosFileBuf* file, uint32_t offset, uint32_t* position);
uint32_t DosSeekSetFileBufEx(DosFileBuf* file, uint64_t offset, uint64_t* position);
uint32_t DosSetEndOfFileBuf(DosFileBuf* file);
uint32_t DosCommitFileBuf(DosFileBuf* file);
uint32_t DosCloseFileBuf(DosFileBuf* file);

// ---- volumes -------------------------------------------------------------------
uint32_t DosGetVolumeInfoEx(const char* path, DosVolumeInfo* info);
uint32_t DosGetVolumeInfoExW(const char16_t* path, DosVolumeInfo* info);
uint32_t DosGetDriveTypeOfVolume(const char* path);
uint32_t DosGetDriveTypeOfVolumeW(const char16_t* path);

// ---- directory search ----------------------------------------------------------
// Entries of the directory `path` whose names match `pattern` ("*" and "?").
// The attributes select hidden, system and directory entries besides plain files.
uint32_t DosDirFirst(DosDir** search, const char* path, const char* pattern, uint32_t attributes,
                     DosFindData* data);
uint32_t DosDirFirstW(DosDir** search, const char16_t* path, const char16_t* pattern,
                      uint32_t attributes, DosFindDataW* data);
enum : uint32_t { DOS_NO_MORE_FILES = 18 };   // DosDirNext at the end of the search
uint32_t DosDirNext(DosDir* search, DosFindData* data);
uint32_t DosDirNextW(DosDir* search, DosFindDataW* data);
uint32_t DosDirClose(DosDir* search);
uint32_t DosDirGetFileInformation(const char* path, DosFindData* data);
uint32_t DosDirGetFileInformationW(const char16_t* path, DosFindDataW* data);
