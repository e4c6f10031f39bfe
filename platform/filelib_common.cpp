// Buffered files, over the plain files of the system part. The buffer holds
// either data read ahead or data not yet written, never both.
#include "platform/filelib.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

// Puts one block of memory between the caller and a plain file, so that many small reads and
// writes become few system calls. Opening ends in MakeBuffered, and DosCloseFileBuf releases what
// it made. Reads, seeks, commits and the close call Flush first, so a failed write may show up in
// a later call than the one that passed the bytes. The caller's position and the system's file
// pointer are tracked apart; PlaceFile brings them together just before an access.
struct DosFileBuf {
    DosFile* file = nullptr;
    unsigned char* buffer = nullptr;
    size_t capacity = 0;
    uint64_t position = 0;       // where the caller is
    uint64_t base = 0;           // file offset of buffer[0]
    size_t filled = 0;           // bytes read ahead, from base
    size_t dirty = 0;            // bytes waiting to be written at base
    uint64_t filePosition = 0;   // where the system's file pointer is
    bool fileKnown = true;       // false after a failure: seek before the next access
};

namespace {

constexpr size_t kDefaultBuffer = 64 * 1024;

uint32_t PlaceFile(DosFileBuf* file, uint64_t offset) {
    if (file->fileKnown && file->filePosition == offset)
        return 0;
    uint64_t reached = 0;
    const uint32_t error = DosSeekSetEx(file->file, offset, &reached);
    // A failed seek leaves reached at 0, so filePosition means nothing until a later seek
    // succeeds.
    file->fileKnown = error == 0;
    file->filePosition = reached;
    return error;
}

uint32_t Flush(DosFileBuf* file) {
    if (file->dirty == 0)
        return 0;
    // Reading ahead leaves the system's pointer behind base: after 65536 bytes read ahead from 0
    // and a write at 10, this goes back to 10.
    uint32_t error = PlaceFile(file, file->base);
    uint32_t written = 0;
    if (error == 0)
        error = DosWriteFile(file->file, file->buffer, static_cast<uint32_t>(file->dirty), &written);
    if (error == 0 && written < file->dirty)
        error = ENOSPC;   // a short write is a full disk
    if (error != 0) {
        // dirty and base stay as they are, so the next Flush starts again with the whole block,
        // whatever part of it went out.
        file->fileKnown = false;
        return error;
    }
    file->filePosition += written;
    file->dirty = 0;
    // position stands right behind the bytes just written, so the empty buffer begins where the
    // next byte goes. Code that moves position must therefore flush before it does.
    file->base = file->position;
    return 0;
}

// Takes over the plain file in either case: on failure it is closed here, and the caller has
// nothing left to release.
uint32_t MakeBuffered(DosFile* plain, uint32_t bufferSize, DosFileBuf** file) {
    DosFileBuf* result = new (std::nothrow) DosFileBuf;
    const size_t capacity = bufferSize != 0 ? bufferSize : kDefaultBuffer;
    unsigned char* buffer = static_cast<unsigned char*>(malloc(capacity));
    if (result == nullptr || buffer == nullptr) {
        delete result;
        free(buffer);
        DosCloseFile(plain);
        return ENOMEM;
    }
    result->file = plain;
    result->buffer = buffer;
    result->capacity = capacity;
    *file = result;
    return 0;
}

// The callable fixes the kind of name and whether the file is created. The caller's pointer stays
// null unless everything succeeds.
template <typename Char, typename Open>
uint32_t OpenBuffered(DosFileBuf** file, const Char* name, uint32_t mode, uint32_t bufferSize, Open open) {
    if (file == nullptr)
        return EINVAL;
    *file = nullptr;
    DosFile* plain = nullptr;
    const uint32_t error = open(&plain, name, mode, DOS_ATTR_NORMAL);
    return error != 0 ? error : MakeBuffered(plain, bufferSize, file);
}

// Moves only the caller's position; the system's pointer follows at the next access.
uint32_t SeekBuffered(DosFileBuf* file, uint64_t offset) {
    const uint32_t error = Flush(file);
    if (error != 0)
        return error;
    if (offset > static_cast<uint64_t>(INT64_MAX))
        return EINVAL;
    file->position = offset;
    // Data read ahead stays usable when the new place lies inside it.
    if (file->filled == 0 || offset < file->base || offset > file->base + file->filled) {
        // With base 1000 and 500 bytes read ahead, a seek to 1200 or 1500 keeps the buffer, one to
        // 999 or 1501 empties it. At 1500 the next read finds nothing left and refills.
        file->filled = 0;
        file->base = offset;
    }
    return 0;
}

}  // namespace

uint32_t DosOpenFileBuf(DosFileBuf** file, const char* name, uint32_t mode) {
    return OpenBuffered(file, name, mode, 0, DosOpenFileEx);
}

uint32_t DosCreateFileBuf(DosFileBuf** file, const char* name, uint32_t mode) {
    return OpenBuffered(file, name, mode, 0, DosCreateFileEx);
}

uint32_t DosOpenFileBufW(DosFileBuf** file, const char16_t* name, uint32_t mode) {
    return OpenBuffered(file, name, mode, 0, DosOpenFileExW);
}

uint32_t DosCreateFileBufW(DosFileBuf** file, const char16_t* name, uint32_t mode) {
    return OpenBuffered(file, name, mode, 0, DosCreateFileExW);
}

uint32_t DosOpenFileBufEx(DosFileBuf** file, const char* name, uint32_t mode, uint32_t bufferSize) {
    return OpenBuffered(file, name, mode, bufferSize, DosOpenFileEx);
}

uint32_t DosOpenFileBufExW(DosFileBuf** file, const char16_t* name, uint32_t mode, uint32_t bufferSize) {
    return OpenBuffered(file, name, mode, bufferSize, DosOpenFileExW);
}

uint32_t DosReadFileBuf(DosFileBuf* file, void* buffer, uint32_t size, uint32_t* count) {
    if (count != nullptr)
        *count = 0;
    if (file == nullptr)
        return EBADF;
    if (buffer == nullptr && size != 0)
        return EFAULT;
    // The refill below would overwrite waiting bytes, and a read from the file would miss them.
    uint32_t error = Flush(file);
    if (error != 0)
        return error;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < size) {
        if (file->position >= file->base && file->position < file->base + file->filled) {
            const size_t offset = static_cast<size_t>(file->position - file->base);
            size_t piece = file->filled - offset;
            if (piece > size - done)
                piece = size - done;
            memcpy(out + done, file->buffer + offset, piece);
            done += static_cast<uint32_t>(piece);
            file->position += piece;
            continue;
        }
        error = PlaceFile(file, file->position);
        if (error != 0)
            break;
        const uint32_t wanted = size - done;
        uint32_t got = 0;
        // With a capacity of 65536 and 100 bytes of a full buffer used, a read of 200000 takes
        // 65436 from memory and the other 134564 here.
        if (wanted >= file->capacity) {
            // Large reads go straight to the caller's buffer.
            error = DosReadFile(file->file, out + done, wanted, &got);
            file->filePosition += got;
            file->position += got;
            done += got;
            file->filled = 0;
            file->base = file->position;
            if (error != 0 || got < wanted)
                break;
            continue;
        }
        // Asks for a full buffer even when few bytes are wanted; the next round copies them out.
        error = DosReadFile(file->file, file->buffer, static_cast<uint32_t>(file->capacity), &got);
        file->base = file->position;
        file->filled = got;
        file->filePosition += got;
        if (error != 0 || got == 0)
            break;
    }
    if (error != 0)
        file->fileKnown = false;
    // Bytes that arrived before an error are still counted, and position has moved past them.
    if (count != nullptr)
        *count = done;
    return error;
}

uint32_t DosWriteFileBuf(DosFileBuf* file, const void* buffer, uint32_t size, uint32_t* count) {
    if (count != nullptr)
        *count = 0;
    if (file == nullptr)
        return EBADF;
    if (buffer == nullptr && size != 0)
        return EFAULT;
    // A new base is set only while nothing waits: waiting bytes belong at the old one, and new
    // bytes are added behind them.
    if (file->dirty == 0) {
        file->filled = 0;   // data read ahead is of no use to a write
        file->base = file->position;
    }
    const unsigned char* in = static_cast<const unsigned char*>(buffer);
    uint32_t done = 0;
    uint32_t error = 0;
    while (done < size) {
        if (file->dirty == file->capacity) {
            error = Flush(file);
            if (error != 0)
                break;
        }
        const uint32_t left = size - done;
        // Data may bypass the buffer only when nothing waits, or it would overtake earlier bytes.
        // With 100 bytes waiting and a capacity of 65536, a write of 200000 first adds 65436,
        // flushes, then sends 134564 directly.
        if (file->dirty == 0 && left >= file->capacity) {
            error = PlaceFile(file, file->position);
            uint32_t put = 0;
            if (error == 0)
                error = DosWriteFile(file->file, in + done, left, &put);
            file->filePosition += put;
            file->position += put;
            file->base = file->position;
            done += put;
            if (error != 0) {
                file->fileKnown = false;
                break;
            }
            if (put < left)
                break;   // the disk is full: a short count
            continue;
        }
        size_t piece = file->capacity - file->dirty;
        if (piece > left)
            piece = left;
        memcpy(file->buffer + file->dirty, in + done, piece);
        file->dirty += piece;
        file->position += piece;
        done += static_cast<uint32_t>(piece);
    }
    // Counts bytes taken over, whether they are in the file or still in the buffer.
    if (count != nullptr)
        *count = done;
    return error;
}

uint32_t DosSeekSetFileBuf(DosFileBuf* file, uint32_t offset, uint32_t* position) {
    if (file == nullptr)
        return EBADF;
    const uint32_t error = SeekBuffered(file, offset);
    if (error == 0 && position != nullptr)
        *position = offset;
    return error;
}

uint32_t DosSeekSetFileBufEx(DosFileBuf* file, uint64_t offset, uint64_t* position) {
    if (file == nullptr)
        return EBADF;
    const uint32_t error = SeekBuffered(file, offset);
    if (error == 0 && position != nullptr)
        *position = offset;
    return error;
}

uint32_t DosSetEndOfFileBuf(DosFileBuf* file) {
    if (file == nullptr)
        return EBADF;
    // DosSetEndOfFile cuts at the system's pointer, so the waiting bytes must be out and the
    // pointer at the caller's position first.
    uint32_t error = Flush(file);
    if (error == 0)
        error = PlaceFile(file, file->position);
    if (error == 0)
        error = DosSetEndOfFile(file->file);
    file->filled = 0;
    file->base = file->position;
    return error;
}

uint32_t DosCommitFileBuf(DosFileBuf* file) {
    if (file == nullptr)
        return EBADF;
    // The system cannot commit bytes it has not been given; a failed flush skips the commit.
    const uint32_t error = Flush(file);
    return error != 0 ? error : DosCommitFile(file->file);
}

uint32_t DosCloseFileBuf(DosFileBuf* file) {
    if (file == nullptr)
        return EBADF;
    // The handle is gone whatever is returned, so it must not be closed again. The flush error
    // wins over that of the close.
    const uint32_t flushError = Flush(file);
    const uint32_t closeError = DosCloseFile(file->file);
    free(file->buffer);
    delete file;
    return flushError != 0 ? flushError : closeError;
}
