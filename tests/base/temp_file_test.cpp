#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "base/temp_file.h"
#include "platform/fault.h"
#include "support/scratch.h"
#include "support/message_capture.h"

namespace {

// The content of fixed record n: its number spread over the record.
void FillRecord(uint32_t n, uint8_t* record, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i)
        record[i] = static_cast<uint8_t>((n * 31u + i * 7u) ^ (n >> 8));
}

class TempFileTest : public ::testing::Test {
protected:
    ScratchDir dir_;
};

TEST_F(TempFileTest, KeepsOneHundredThousandFixedRecords) {
    constexpr uint32_t kRecords = 100000;
    constexpr uint32_t kSize = 128;
    TempFile store(kSize);
    EXPECT_EQ(store.CacheSize(), 32768u);
    ASSERT_EQ(store.AssignTempDirAndPrefix(dir_.path().c_str(), "ISO"), kSuccess);
    uint8_t record[kSize];
    for (uint32_t n = 0; n < kRecords; ++n) {
        uint32_t offset = 0;
        ASSERT_EQ(store.AllocFixedRecord(&offset), kSuccess);
        ASSERT_EQ(offset, n * kSize);
        FillRecord(n, record, kSize);
        ASSERT_EQ(store.WriteFixedRecord(offset, kSize, record), kSuccess);
    }
    EXPECT_EQ(store.UsedSize(), kRecords * kSize);
    // Back to front, so that records come from the file and from the window.
    uint8_t expected[kSize];
    for (uint32_t n = kRecords; n-- > 0;) {
        ASSERT_EQ(store.ReadFixedRecord(n * kSize, kSize, record), kSuccess);
        FillRecord(n, expected, kSize);
        ASSERT_EQ(memcmp(record, expected, kSize), 0) << "record " << n;
    }
    // Rewriting records behind the window goes straight to the file.
    FillRecord(7777777, record, kSize);
    ASSERT_EQ(store.WriteFixedRecord(5 * kSize, kSize, record), kSuccess);
    uint8_t again[kSize];
    ASSERT_EQ(store.ReadFixedRecord(5 * kSize, kSize, again), kSuccess);
    EXPECT_EQ(memcmp(record, again, kSize), 0);
}

TEST_F(TempFileTest, TheWindowHoldsWhatTheFileDoesNotYet) {
    TempFile store(256);
    ASSERT_EQ(store.AssignTempDirAndPrefix(dir_.path().c_str(), "UDF"), kSuccess);
    const std::string name = store.Name();
    const uint32_t perWindow = store.CacheSize() / 256;
    std::vector<uint32_t> offsets;
    for (uint32_t n = 0; n < perWindow * 3; ++n) {
        uint32_t offset = 0;
        ASSERT_EQ(store.AllocFixedRecord(&offset), kSuccess);
        offsets.push_back(offset);
    }
    uint8_t record[256];
    FillRecord(1, record, 256);
    // Near the end of the first window: read back from the cache, nothing on disk yet.
    const uint32_t last = offsets[perWindow - 1];
    ASSERT_EQ(store.WriteFixedRecord(last, 256, record), kSuccess);
    uint8_t back[256];
    ASSERT_EQ(store.ReadFixedRecord(last, 256, back), kSuccess);
    EXPECT_EQ(memcmp(record, back, 256), 0);
    EXPECT_EQ(ReadWholeFile(name).size(), 0u);
    // A record behind the window that was never written reads as zeros.
    memset(back, 0xEE, sizeof back);
    ASSERT_EQ(store.ReadFixedRecord(offsets[perWindow * 2 + 3], 256, back), kSuccess);
    for (uint8_t b : back)
        ASSERT_EQ(b, 0);
    // Writing into the third window moves it on: the first goes to the file whole.
    ASSERT_EQ(store.WriteFixedRecord(offsets[perWindow * 2], 256, record), kSuccess);
    EXPECT_EQ(ReadWholeFile(name).size(), static_cast<size_t>(perWindow) * 256);
    ASSERT_EQ(store.ReadFixedRecord(last, 256, back), kSuccess);
    EXPECT_EQ(memcmp(record, back, 256), 0);
    // Never-written records of the skipped window read as zeros from the file.
    ASSERT_EQ(store.ReadFixedRecord(offsets[perWindow + 1], 256, back), kSuccess);
    for (uint8_t b : back)
        ASSERT_EQ(b, 0);
}

TEST_F(TempFileTest, AFreedLastRecordIsNewWhenAllocatedAgain) {
    TempFile store(100);
    ASSERT_EQ(store.AssignTempDirAndPrefix(dir_.path().c_str(), nullptr), kSuccess);
    uint32_t a = 0;
    uint32_t b = 0;
    ASSERT_EQ(store.AllocFixedRecord(&a), kSuccess);
    ASSERT_EQ(store.AllocFixedRecord(&b), kSuccess);
    uint8_t record[100];
    FillRecord(3, record, 100);
    ASSERT_EQ(store.WriteFixedRecord(b, 100, record), kSuccess);
    // Freeing another than the last record changes nothing.
    ASSERT_EQ(store.FreeFixedRecord(a), kSuccess);
    EXPECT_EQ(store.UsedSize(), 200u);
    ASSERT_EQ(store.FreeFixedRecord(b), kSuccess);
    EXPECT_EQ(store.UsedSize(), 100u);
    uint32_t c = 0;
    ASSERT_EQ(store.AllocFixedRecord(&c), kSuccess);
    EXPECT_EQ(c, b);
    uint8_t back[100];
    ASSERT_EQ(store.ReadFixedRecord(c, 100, back), kSuccess);
    for (uint8_t value : back)
        ASSERT_EQ(value, 0);
}

// A record written only in part straight to the file (behind the window, or
// in a store without one) still reads whole: the rest as zeros, or as it was.
TEST_F(TempFileTest, ARecordWrittenInPartOutsideTheWindowReadsWhole) {
    for (uint32_t size : {2048u, 5000u}) {
        TempFile store(size);
        ASSERT_EQ(store.AssignTempDirAndPrefix(dir_.path().c_str(), nullptr), kSuccess);
        std::vector<uint32_t> offsets(80);
        for (uint32_t& offset : offsets)
            ASSERT_EQ(store.AllocFixedRecord(&offset), kSuccess);
        std::vector<uint8_t> record(size);
        FillRecord(1, record.data(), size);
        ASSERT_EQ(store.WriteFixedRecord(offsets[79], size, record.data()), kSuccess);   // moves any window past 60
        const uint32_t part = size / 2 + 53;
        FillRecord(2, record.data(), size);
        ASSERT_EQ(store.WriteFixedRecord(offsets[60], part, record.data()), kSuccess) << size;
        std::vector<uint8_t> back(size, 0xEE);
        ASSERT_EQ(store.ReadFixedRecord(offsets[60], size, back.data()), kSuccess) << size;
        std::vector<uint8_t> expected(size, 0);
        std::copy(record.begin(), record.begin() + part, expected.begin());
        EXPECT_EQ(back, expected) << size;
        // A second part over the first keeps what lies outside it.
        FillRecord(3, record.data(), size);
        ASSERT_EQ(store.WriteFixedRecord(offsets[60], 10, record.data()), kSuccess) << size;
        std::copy(record.begin(), record.begin() + 10, expected.begin());
        ASSERT_EQ(store.ReadFixedRecord(offsets[60], size, back.data()), kSuccess) << size;
        EXPECT_EQ(back, expected) << size;
    }
}

TEST_F(TempFileTest, VariableRecordsStayCorrect) {
    TempFile store(TempFile::kVariableRecords);
    EXPECT_EQ(store.CacheSize(), 0u);
    ASSERT_EQ(store.AssignTempDirAndPrefix(dir_.path().c_str(), "LOG"), kSuccess);
    struct Record {
        uint32_t offset;
        std::string data;
    };
    std::vector<Record> records;
    uint32_t expectedEnd = 0;
    for (uint32_t n = 0; n < 2000; ++n) {
        const uint32_t length = 1 + (n * 7919u) % 40000;   // several pieces cross 32 KB bounds
        Record r{0, std::string(length, '\0')};
        for (uint32_t i = 0; i < length; ++i)
            r.data[i] = static_cast<char>(n + i * 13u);
        ASSERT_EQ(store.AllocVariableRecord(&r.offset, length), kSuccess);
        ASSERT_EQ(r.offset, expectedEnd);
        expectedEnd += length;
        ASSERT_EQ(store.WriteVariableRecord(r.offset, length, r.data.data()), kSuccess);
        records.push_back(std::move(r));
    }
    for (size_t i = records.size(); i-- > 0;) {
        std::string back(records[i].data.size(), '\0');
        ASSERT_EQ(store.ReadVariableRecord(records[i].offset, static_cast<uint32_t>(back.size()), &back[0]), kSuccess);
        ASSERT_EQ(back, records[i].data) << "record " << i;
    }
    // A part of a record, across its inside.
    const Record& some = records[100];
    char part[10];
    ASSERT_EQ(store.ReadVariableRecord(some.offset + 3, 5, part), kSuccess);
    EXPECT_EQ(std::string(part, 5), some.data.substr(3, 5));

    // Only the last record is really freed.
    ASSERT_EQ(store.FreeVariableRecord(records[5].offset, static_cast<uint32_t>(records[5].data.size())), kSuccess);
    EXPECT_EQ(store.UsedSize(), expectedEnd);
    const Record& lastRecord = records.back();
    ASSERT_EQ(store.FreeVariableRecord(lastRecord.offset, static_cast<uint32_t>(lastRecord.data.size())), kSuccess);
    EXPECT_EQ(store.UsedSize(), lastRecord.offset);

    // The copy holds exactly the used bytes.
    const std::string copy = dir_.File("project.qnp");
    ASSERT_EQ(store.CreateCopyOfFile(copy.c_str()), kSuccess);
    const std::string copied = ReadWholeFile(copy);
    ASSERT_EQ(copied.size(), lastRecord.offset);
    EXPECT_EQ(copied.substr(records[1].offset, records[1].data.size()), records[1].data);
    EXPECT_EQ(copied.substr(records[1998].offset, records[1998].data.size()), records[1998].data);
}

// A block read while it lay behind the end of the file, then passed by a later
// write (which leaves a hole), reads as zeros like the file: for a direct write
// and for one held back, under fixed and variable records.
TEST_F(TempFileTest, ACachedBlockThatALaterWritePassesReadsAsTheHole) {
    struct Case {
        uint32_t recordSize;
        uint32_t write;   // bytes written far behind the cached block
    };
    for (const Case& c : {Case{TempFile::kVariableRecords, 1000}, Case{TempFile::kVariableRecords, 70000},
                          Case{4095, 4095}}) {
        SCOPED_TRACE(testing::Message() << c.recordSize << " " << c.write);
        TempFile store(c.recordSize);
        ASSERT_EQ(store.AssignTempDirAndPrefix(dir_.path().c_str(), nullptr), kSuccess);
        const bool fixed = c.recordSize != TempFile::kVariableRecords;
        uint32_t offset = 0;
        for (uint32_t n = 0; n < (fixed ? 80u : 1u); ++n)
            ASSERT_EQ(fixed ? store.AllocFixedRecord(&offset) : store.AllocVariableRecord(&offset, 400000), kSuccess);
        std::vector<uint8_t> record(c.write, 0x5A);
        std::vector<uint8_t> back(fixed ? c.recordSize : 10000u, 0xEE);
        const uint32_t cachedAt = fixed ? 26 * c.recordSize : 70000;   // in the file's second block
        const uint32_t farAt = fixed ? 36 * c.recordSize : 150000;     // past that block
        const uint32_t acrossAt = fixed ? 16 * c.recordSize : 60000;   // from the first block into the second
        if (fixed) {
            // Moves the window past the records used here, so that they go to the file.
            ASSERT_EQ(store.WriteFixedRecord(79 * c.recordSize, c.recordSize, record.data()), kSuccess);
            ASSERT_EQ(store.ReadFixedRecord(cachedAt, c.recordSize, back.data()), kSuccess);
            ASSERT_EQ(store.WriteFixedRecord(farAt, c.recordSize, record.data()), kSuccess);
            ASSERT_EQ(store.ReadFixedRecord(acrossAt, c.recordSize, back.data()), kSuccess);
        } else {
            ASSERT_EQ(store.ReadVariableRecord(cachedAt, 10000, back.data()), kSuccess);
            ASSERT_EQ(store.WriteVariableRecord(farAt, c.write, record.data()), kSuccess);
            ASSERT_EQ(store.ReadVariableRecord(acrossAt, 10000, back.data()), kSuccess);
        }
        EXPECT_EQ(back, std::vector<uint8_t>(back.size(), 0));
    }
}

// Reads come from cached blocks: a rewrite after a read, interleaved reads far
// apart and records never written must all read as the file holds them.
TEST_F(TempFileTest, ReadsSeeEveryWriteAcrossCachedBlocks) {
    TempFile store(TempFile::kVariableRecords);
    ASSERT_EQ(store.AssignTempDirAndPrefix(dir_.path().c_str(), "SRC"), kSuccess);
    const uint32_t total = 1u << 20;   // many cached blocks' worth
    uint32_t offset = 0;
    ASSERT_EQ(store.AllocVariableRecord(&offset, total), kSuccess);
    std::string data(total, '\0');
    for (uint32_t i = 0; i < total; ++i)
        data[i] = static_cast<char>(i * 7u + (i >> 16));
    ASSERT_EQ(store.WriteVariableRecord(0, total, data.data()), kSuccess);

    const std::string name = store.Name();
    std::string back(100000, '\0');
    for (uint32_t at : {65500u, 0u, 900000u, 300000u, 65500u, 700000u, 131000u}) {
        const uint32_t length = std::min<uint32_t>(100000, total - at);
        ASSERT_EQ(store.ReadVariableRecord(at, length, &back[0]), kSuccess);
        ASSERT_EQ(back.compare(0, length, data, at, length), 0) << "at " << at;
        // Rewriting what was just read (across a block bound) shows at once,
        // in the file and in the next read.
        std::string changed(1000, static_cast<char>('a' + at % 26));
        ASSERT_EQ(store.WriteVariableRecord(at + 500, 1000, changed.data()), kSuccess);
        data.replace(at + 500, 1000, changed);
        ASSERT_EQ(store.ReadVariableRecord(at, length, &back[0]), kSuccess);
        ASSERT_EQ(back.compare(0, length, data, at, length), 0) << "rewritten at " << at;
    }
    ASSERT_EQ(store.Flush(), kSuccess);
    EXPECT_EQ(ReadWholeFile(name), data);

    // Allocated but never written: zeros when wholly behind the file's end,
    // a read error when the file ends inside the range.
    uint32_t later = 0;
    ASSERT_EQ(store.AllocVariableRecord(&later, 70000), kSuccess);
    char tail[200];
    memset(tail, 0x55, sizeof tail);
    ASSERT_EQ(store.ReadVariableRecord(later + 66000, sizeof tail, tail), kSuccess);
    for (char c : tail)
        ASSERT_EQ(c, 0);
    const std::string head(100, 'h');
    ASSERT_EQ(store.WriteVariableRecord(later, 100, head.data()), kSuccess);
    MessageCapture capture;
    EXPECT_EQ(store.ReadVariableRecord(later + 50, 200, tail), kFileTooShort);
}

// Short records written one after the other are held back and go out together;
// whatever order they come in, reads and the file end up with the same bytes.
// Bytes the store's file gave to reads while the rule below is set.
std::atomic<uint64_t> g_bytesRead{0};
uint32_t CountFileReads(const FaultSite& site) {
    if (site.kind == FaultKind::kFile && strcmp(site.operation, "read") == 0)
        g_bytesRead += site.count;
    return 0;
}

// Directories write their records in name order, which is not the order the
// names went into the stores: a record read out of order must cost the file
// about one page, however large the store has grown.
TEST_F(TempFileTest, RecordsReadOutOfOrderCostAboutAPageOfTheFileEach) {
    struct Case {
        uint32_t recordSize;   // TempFile::kVariableRecords for variable records
        uint32_t length;       // bytes of each record
        uint32_t records;
    };
    const Case cases[] = {
        {32, 32, 40000},                           // identifiers of a large ISO 9660 directory
        {256, 256, 8000},                          // UDF identifiers
        {TempFile::kVariableRecords, 100, 20000},  // source records of the volume
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recordSize);
        TempFile store(c.recordSize);
        ASSERT_EQ(store.AssignTempDirAndPrefix(dir_.path().c_str(), "ORD"), kSuccess);
        const bool fixed = c.recordSize != TempFile::kVariableRecords;
        std::vector<uint32_t> offsets(c.records);
        std::vector<uint8_t> record(c.length);
        for (uint32_t n = 0; n < c.records; ++n) {
            ASSERT_EQ(fixed ? store.AllocFixedRecord(&offsets[n]) : store.AllocVariableRecord(&offsets[n], c.length),
                      kSuccess);
            FillRecord(n, record.data(), c.length);
            ASSERT_EQ(fixed ? store.WriteFixedRecord(offsets[n], c.length, record.data())
                            : store.WriteVariableRecord(offsets[n], c.length, record.data()),
                      kSuccess);
        }
        ASSERT_EQ(store.Flush(), kSuccess);
        g_bytesRead = 0;
        FaultSetRule(CountFileReads);
        std::vector<uint8_t> expected(c.length);
        for (uint32_t i = 0; i < c.records; ++i) {
            const uint32_t n = static_cast<uint32_t>((uint64_t{i} * 7919u) % c.records);
            const ResultCode read = fixed ? store.ReadFixedRecord(offsets[n], c.length, record.data())
                                          : store.ReadVariableRecord(offsets[n], c.length, record.data());
            if (read != kSuccess) {
                FaultReset();
                FAIL() << "record " << n;
            }
            FillRecord(n, expected.data(), c.length);
            if (record != expected) {
                FaultReset();
                FAIL() << "record " << n;
            }
        }
        FaultReset();
        EXPECT_LE(g_bytesRead.load(), uint64_t{c.records} * 8192u);
    }
}

// The records of a store of about 1 MB, read again and again in an order
// other than the written one, come from the file once: every page stays cached
// beside the others, however the pages are spread over the cache.
TEST_F(TempFileTest, AStoreOfAMegabyteIsReadFromTheFileOnce) {
    struct Case {
        uint32_t recordSize;   // TempFile::kVariableRecords for variable records
        uint32_t length;
        uint32_t records;
        uint32_t step;         // the order of the reads: record i * step, modulo the records
    };
    const Case cases[] = {
        {32, 32, 30000, 7919},
        {256, 256, 4000, 1237},
        {TempFile::kVariableRecords, 100, 10000, 4099},
        {TempFile::kVariableRecords, 100, 10000, 41},   // pages 4 KB apart, then the next ones
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.recordSize << " step " << c.step);
        TempFile store(c.recordSize);
        ASSERT_EQ(store.AssignTempDirAndPrefix(dir_.path().c_str(), "ONE"), kSuccess);
        const bool fixed = c.recordSize != TempFile::kVariableRecords;
        std::vector<uint32_t> offsets(c.records);
        std::vector<uint8_t> record(c.length);
        for (uint32_t n = 0; n < c.records; ++n) {
            ASSERT_EQ(fixed ? store.AllocFixedRecord(&offsets[n]) : store.AllocVariableRecord(&offsets[n], c.length),
                      kSuccess);
            FillRecord(n, record.data(), c.length);
            ASSERT_EQ(fixed ? store.WriteFixedRecord(offsets[n], c.length, record.data())
                            : store.WriteVariableRecord(offsets[n], c.length, record.data()),
                      kSuccess);
        }
        ASSERT_EQ(store.Flush(), kSuccess);
        std::vector<uint8_t> expected(c.length);
        for (int pass = 0; pass < 3; ++pass) {
            g_bytesRead = 0;
            FaultSetRule(CountFileReads);
            for (uint32_t i = 0; i < c.records; ++i) {
                const uint32_t n = static_cast<uint32_t>((uint64_t{i} * c.step) % c.records);
                const ResultCode read = fixed ? store.ReadFixedRecord(offsets[n], c.length, record.data())
                                              : store.ReadVariableRecord(offsets[n], c.length, record.data());
                FillRecord(n, expected.data(), c.length);
                if (read != kSuccess || record != expected) {
                    FaultReset();
                    FAIL() << "pass " << pass << " record " << n;
                }
            }
            FaultReset();
            if (pass != 0) {
                EXPECT_EQ(g_bytesRead.load(), 0u) << "pass " << pass;
            }
        }
    }
}

std::atomic<uint32_t> g_readCalls{0};
uint32_t CountReadCalls(const FaultSite& site) {
    if (site.kind == FaultKind::kFile && strcmp(site.operation, "read") == 0)
        ++g_readCalls;
    return 0;
}

// Records read in the order they were written come from runs of blocks: one
// read of the file serves many of them.
TEST_F(TempFileTest, RecordsReadInWrittenOrderComeInRuns) {
    constexpr uint32_t kSize = 32;
    constexpr uint32_t kRecords = 40000;
    TempFile store(kSize);
    ASSERT_EQ(store.AssignTempDirAndPrefix(dir_.path().c_str(), "RUN"), kSuccess);
    uint8_t record[kSize];
    for (uint32_t n = 0; n < kRecords; ++n) {
        uint32_t offset = 0;
        ASSERT_EQ(store.AllocFixedRecord(&offset), kSuccess);
        FillRecord(n, record, kSize);
        ASSERT_EQ(store.WriteFixedRecord(offset, kSize, record), kSuccess);
    }
    g_readCalls = 0;
    FaultSetRule(CountReadCalls);
    uint8_t expected[kSize];
    uint32_t wrong = 0;
    for (uint32_t n = 0; n < kRecords; ++n) {
        FillRecord(n, expected, kSize);
        if (store.ReadFixedRecord(n * kSize, kSize, record) != kSuccess || memcmp(record, expected, kSize) != 0)
            ++wrong;
    }
    FaultReset();
    EXPECT_EQ(wrong, 0u);
    EXPECT_LE(g_readCalls.load(), kRecords * kSize / 65536 + 2);
}

TEST_F(TempFileTest, ShortRecordsAreHeldBackAndGoOutInOrder) {
    TempFile store(TempFile::kVariableRecords);
    ASSERT_EQ(store.AssignTempDirAndPrefix(dir_.path().c_str(), "LOG"), kSuccess);
    const std::string name = store.Name();
    std::string data;
    std::vector<uint32_t> offsets;
    for (uint32_t n = 0; n < 3000; ++n) {   // about 200 KiB: more than one run
        const std::string record(40 + n % 50, static_cast<char>('A' + n % 26));
        uint32_t offset = 0;
        ASSERT_EQ(store.AllocVariableRecord(&offset, static_cast<uint32_t>(record.size())), kSuccess);
        ASSERT_EQ(store.WriteVariableRecord(offset, static_cast<uint32_t>(record.size()), record.data()), kSuccess);
        offsets.push_back(offset);
        data += record;
    }
    EXPECT_LT(ReadWholeFile(name).size(), data.size());   // the last run is still held
    // Rewrites: one inside the held run, one long gone to the file, and one
    // run that starts over at an earlier place.
    for (uint32_t n : {2999u, 10u, 1500u, 2998u}) {
        const std::string changed(20, static_cast<char>('a' + n % 26));
        ASSERT_EQ(store.WriteVariableRecord(offsets[n], 20, changed.data()), kSuccess);
        data.replace(offsets[n], 20, changed);
    }
    std::string back(data.size(), '\0');
    ASSERT_EQ(store.ReadVariableRecord(0, static_cast<uint32_t>(back.size()), &back[0]), kSuccess);
    EXPECT_EQ(back, data);
    ASSERT_EQ(store.Flush(), kSuccess);
    EXPECT_EQ(ReadWholeFile(name), data);
}

TEST_F(TempFileTest, MisuseIsAnInternalError) {
    MessageCapture capture;
    TempFile variable(TempFile::kVariableRecords);
    uint32_t offset = 0;
    // No name yet.
    EXPECT_EQ(variable.AllocVariableRecord(&offset, 10), kInternalError);
    EXPECT_EQ(offset, TempFile::kNoOffset);
    EXPECT_TRUE(capture.Contains(1005, "Bad request in TempFile::AllocVariableRecord()"));
    ASSERT_EQ(variable.AssignTempDirAndPrefix(dir_.path().c_str(), nullptr), kSuccess);
    EXPECT_EQ(variable.AllocFixedRecord(&offset), kInternalError);
    EXPECT_EQ(offset, TempFile::kNoOffset);
    EXPECT_TRUE(capture.Contains(1005, "Bad request in TempFile::AllocFixedRecord()"));
    char buffer[16];
    EXPECT_EQ(variable.ReadVariableRecord(0, 4, buffer), kInternalError);   // not open
    ASSERT_EQ(variable.AllocVariableRecord(&offset, 10), kSuccess);
    EXPECT_EQ(variable.ReadVariableRecord(8, 4, buffer), kInternalError);   // past the used size
    EXPECT_TRUE(capture.Contains(1005, "Bad request in TempFile::ReadVariableRecord()"));
    EXPECT_EQ(variable.WriteVariableRecord(0xFFFFFFF0u, 0x20, buffer), kInternalError);   // wraps around
    EXPECT_EQ(variable.ReadVariableRecord(10, 0, buffer), kSuccess);
    EXPECT_EQ(variable.AllocVariableRecord(&offset, 0xFFFFFFFFu), kInternalError);        // 32-bit overflow

    TempFile fixed(64);
    ASSERT_EQ(fixed.AssignTempDirAndPrefix(dir_.path().c_str(), nullptr), kSuccess);
    EXPECT_EQ(fixed.FreeFixedRecord(0), kSuccess);   // not open: nothing to do
    ASSERT_EQ(fixed.AllocFixedRecord(&offset), kSuccess);
    ASSERT_EQ(fixed.AllocFixedRecord(&offset), kSuccess);
    EXPECT_EQ(fixed.WriteFixedRecord(1, 8, buffer), kInternalError);    // not on a record boundary
    EXPECT_EQ(fixed.WriteFixedRecord(0, 65, buffer), kInternalError);   // longer than a record
    EXPECT_TRUE(capture.Contains(1005, "Bad request in TempFile::WriteFixedRecord()"));
    EXPECT_EQ(fixed.CreateCopyOfFile(dir_.File("copy").c_str()), kInternalError);
    EXPECT_TRUE(capture.Contains(1005, "Bad request in TempFile::CreateCopyOfFile()"));
    EXPECT_FALSE(PathExists(dir_.File("copy")));
}

TEST_F(TempFileTest, LifecycleOfTheFile) {
    std::string name;
    {
        TempFile store(TempFile::kVariableRecords);
        ASSERT_EQ(store.AssignTempDirAndPrefix(dir_.path().c_str(), "ABC-EF"), kSuccess);
        name = store.Name();
        EXPECT_EQ(name.compare(0, dir_.path().size(), dir_.path()), 0);
        // The prefix is cut to three characters.
        const std::string file = name.substr(dir_.path().size() + 1);
        EXPECT_EQ(file.compare(0, 3, "ABC"), 0);
        EXPECT_NE(file[3], '-');   // no unique part of a name has a dash
        EXPECT_TRUE(PathExists(name));

        // An empty copy of an empty file.
        ASSERT_EQ(store.CreateCopyOfFile(dir_.File("empty").c_str()), kSuccess);
        EXPECT_TRUE(PathExists(dir_.File("empty")));
        EXPECT_EQ(ReadWholeFile(dir_.File("empty")).size(), 0u);

        uint32_t offset = 0;
        ASSERT_EQ(store.AllocVariableRecord(&offset, 5), kSuccess);
        ASSERT_EQ(store.WriteVariableRecord(offset, 5, "hello"), kSuccess);
        // Reassigning while records are in use is refused and changes nothing.
        EXPECT_EQ(store.AssignTempDirAndPrefix(dir_.path().c_str(), "NEW"), kBusy);
        EXPECT_EQ(std::string(store.Name()), name);

        // Closing without deleting keeps the file for the next use, which starts empty.
        ASSERT_EQ(store.Close(false), kSuccess);
        EXPECT_EQ(std::string(store.Name()), name);
        EXPECT_TRUE(PathExists(name));
        ASSERT_EQ(store.AllocVariableRecord(&offset, 2), kSuccess);
        EXPECT_EQ(offset, 0u);
        ASSERT_EQ(store.WriteVariableRecord(offset, 2, "hi"), kSuccess);
        ASSERT_EQ(store.Flush(), kSuccess);
        EXPECT_EQ(ReadWholeFile(name), "hi");   // the "hello" held back before closing never went out

        ASSERT_EQ(store.Close(true), kSuccess);
        EXPECT_EQ(store.Name(), nullptr);
        EXPECT_FALSE(PathExists(name));
        EXPECT_EQ(store.AllocVariableRecord(&offset, 2), kInternalError);

        // A new directory: a new file; the object's destructor deletes it.
        ASSERT_EQ(store.AssignTempDirAndPrefix(dir_.path().c_str(), nullptr), kSuccess);
        name = store.Name();
        EXPECT_NE(name.find("TMP"), std::string::npos);
    }
    EXPECT_FALSE(PathExists(name));
}

TEST_F(TempFileTest, TheSystemTemporaryFolderIsTheDefault) {
    TempFile store(16);
    ASSERT_EQ(store.AssignTempDirAndPrefix(nullptr, nullptr), kSuccess);
    EXPECT_TRUE(PathExists(store.Name()));
}

TEST_F(TempFileTest, AFolderThatCannotTakeTheFileFails) {
    MessageCapture capture;
    TempFile store(16);
    EXPECT_EQ(store.AssignTempDirAndPrefix(dir_.File("missing").c_str(), nullptr), kDiskFull);
    EXPECT_TRUE(capture.Contains(1005, "Unable to create temporary file"));
    EXPECT_EQ(store.Name(), nullptr);
    uint32_t offset = 0;
    EXPECT_EQ(store.AllocFixedRecord(&offset), kInternalError);
}

TEST_F(TempFileTest, AMarkedFolderGivesAMarkedName) {
    TempFile store(TempFile::kVariableRecords);
    const std::string folder = "\xEF\xBB\xBF" + dir_.path();
    ASSERT_EQ(store.AssignTempDirAndPrefix(folder.c_str(), "UTF"), kSuccess);
    const std::string name = store.Name();
    EXPECT_EQ(name.compare(0, folder.size(), folder), 0);
    EXPECT_TRUE(PathExists(name.substr(3)));
    uint32_t offset = 0;
    ASSERT_EQ(store.AllocVariableRecord(&offset, 3), kSuccess);
    ASSERT_EQ(store.WriteVariableRecord(offset, 3, "abc"), kSuccess);
    ASSERT_EQ(store.Close(true), kSuccess);
    EXPECT_FALSE(PathExists(name.substr(3)));
}

}  // namespace
