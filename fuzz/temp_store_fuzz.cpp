// The temporary record store, driven by a sequence of requests and compared
// with a plain copy in memory: every byte written reads back as written, and a
// fixed record never written reads as zeros, through the write-back window,
// the held-back writes and the read cache alike.
//
// Input: a record-size byte (0: variable records), then requests of 6 bytes:
// kind, a record index, offset in the record and length (2 bytes), a fill byte.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/temp_file.h"
#include "fuzz_support.h"

namespace {

// Record sizes that reach every part of the window: tiny, odd, large.
constexpr uint32_t kFixedSizes[] = {1, 7, 128, 512, 2048, 4095};
constexpr uint32_t kMaxRecords = 2048;

struct Model {
    std::vector<uint8_t> bytes;
    std::vector<bool> written;
    std::vector<uint32_t> variableStarts;   // variable records: their offsets, in order
};

// A difference from the copy in memory is a finding, told by its line.
#define Check(ok) CheckAt((ok), __LINE__)
void CheckAt(bool ok, int line) {
    if (!ok) {
        fprintf(stderr, "temp store differs from its copy (check at line %d)\n", line);
        abort();
    }
}

void Compare(const Model& model, uint32_t offset, const std::vector<uint8_t>& read, bool fixed) {
    for (size_t i = 0; i < read.size(); ++i) {
        if (model.written[offset + i])
            Check(read[i] == model.bytes[offset + i]);
        else if (fixed)
            Check(read[i] == 0);
    }
}

void RunFixed(TempFile* store, uint32_t recordSize, const uint8_t* data, size_t size) {
    Model model;
    uint32_t records = 0;
    for (; size >= 6; data += 6, size -= 6) {
        const uint8_t kind = data[0] % 5;
        const uint32_t index = records != 0 ? data[1] % records : 0;
        const uint32_t length = (uint32_t{data[3]} | (uint32_t{data[4]} << 8)) % (recordSize + 1);
        const uint32_t offset = index * recordSize;
        if (kind == 0 && records < kMaxRecords) {
            // Several at once, so that the window moves on.
            for (uint32_t n = 0; n <= data[1] % 64 && records < kMaxRecords; ++n) {
                uint32_t at = 0;
                Check(store->AllocFixedRecord(&at) == kSuccess && at == records * recordSize);
                ++records;
                model.bytes.resize(size_t{records} * recordSize, 0);
                model.written.resize(size_t{records} * recordSize, false);
            }
        } else if (kind == 1 && records != 0) {
            std::vector<uint8_t> bytes(length, data[5]);
            for (uint32_t i = 0; i < length; ++i)
                bytes[i] = static_cast<uint8_t>(data[5] + i);
            Check(store->WriteFixedRecord(offset, length, bytes.data()) == kSuccess);
            for (uint32_t i = 0; i < length; ++i) {
                model.bytes[offset + i] = bytes[i];
                model.written[offset + i] = true;
            }
        } else if (kind == 2 && records != 0) {
            std::vector<uint8_t> read(length, 0xEE);
            Check(store->ReadFixedRecord(offset, length, read.data()) == kSuccess);
            Compare(model, offset, read, true);
        } else if (kind == 3 && records != 0) {
            // Only the last record is really freed; what it held is gone.
            const uint32_t last = (records - 1) * recordSize;
            Check(store->FreeFixedRecord(index == records - 1 ? last : offset) == kSuccess);
            if (index == records - 1) {
                --records;
                model.bytes.resize(last);
                model.written.resize(last);
            }
        } else if (kind == 4 && data[1] == 0) {
            Check(store->Close(false) == kSuccess);
            records = 0;
            model = Model();
        }
    }
    for (uint32_t offset = 0; offset < records * recordSize; offset += recordSize) {
        std::vector<uint8_t> read(recordSize, 0xEE);
        Check(store->ReadFixedRecord(offset, recordSize, read.data()) == kSuccess);
        Compare(model, offset, read, true);
    }
}

void RunVariable(TempFile* store, const uint8_t* data, size_t size) {
    Model model;
    uint32_t used = 0;
    for (; size >= 6; data += 6, size -= 6) {
        const uint8_t kind = data[0] % 6;
        const uint32_t length = uint32_t{data[3]} | (uint32_t{data[4]} << 8);
        const uint32_t records = static_cast<uint32_t>(model.variableStarts.size());
        const uint32_t start = records != 0 ? model.variableStarts[data[1] % records] : 0;
        const uint32_t end = records != 0 && data[1] % records + 1 < records ? model.variableStarts[data[1] % records + 1]
                                                                             : used;
        const uint32_t recordLength = end - start;
        const uint32_t at = recordLength != 0 ? start + data[2] % recordLength : start;
        const uint32_t piece = recordLength != 0 ? length % (start + recordLength - at + 1) : 0;
        if (kind == 0 && used < (8u << 20)) {
            // Large ones reach past the held-back run and the cached blocks.
            const uint32_t want = (data[5] & 0x80) != 0 ? length * 16 : length;
            uint32_t offset = 0;
            Check(store->AllocVariableRecord(&offset, want) == kSuccess && offset == used);
            model.variableStarts.push_back(used);
            used += want;
            model.bytes.resize(used, 0);
            model.written.resize(used, false);
        } else if (kind == 1 && records != 0) {
            std::vector<uint8_t> bytes(piece);
            for (uint32_t i = 0; i < piece; ++i)
                bytes[i] = static_cast<uint8_t>(data[5] + i * 3);
            Check(store->WriteVariableRecord(at, piece, bytes.data()) == kSuccess);
            for (uint32_t i = 0; i < piece; ++i) {
                model.bytes[at + i] = bytes[i];
                model.written[at + i] = true;
            }
        } else if (kind == 2 && records != 0) {
            std::vector<uint8_t> read(piece, 0xEE);
            const ResultCode rc = store->ReadVariableRecord(at, piece, read.data());
            // A range the file ends in may fail; then some of it was never written.
            bool whole = true;
            for (uint32_t i = 0; i < piece; ++i)
                whole = whole && model.written[at + i];
            Check(rc == kSuccess || (rc == kFileTooShort && !whole));
            if (rc == kSuccess)
                Compare(model, at, read, false);
        } else if (kind == 3 && records != 0 && data[1] % records == records - 1) {
            Check(store->FreeVariableRecord(start, recordLength) == kSuccess);
            model.variableStarts.pop_back();
            used = start;
            model.bytes.resize(used);
            model.written.resize(used);
        } else if (kind == 4) {
            Check(store->Flush() == kSuccess);
        } else if (kind == 5 && data[1] == 0) {
            Check(store->Close(false) == kSuccess);
            used = 0;
            model = Model();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t choice = data[0] % (sizeof kFixedSizes / sizeof kFixedSizes[0] + 1);
    const uint32_t recordSize = choice == 0 ? TempFile::kVariableRecords : kFixedSizes[choice - 1];
    TempFile store(recordSize);
    Check(store.AssignTempDirAndPrefix(FuzzScratchFolder().c_str(), "FZ") == kSuccess);
    if (recordSize == TempFile::kVariableRecords)
        RunVariable(&store, data + 1, size - 1);
    else
        RunFixed(&store, recordSize, data + 1, size - 1);
    return 0;
}
