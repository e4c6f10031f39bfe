/*
 * Keeps a table of the handle records now in use, so that a pointer passed as a handle can be
 * looked up before its memory is read. RegisterLiveHandle adds a record; IsLiveHandle and
 * BeginHandleEntry accept it only under the same kind and while it still carries the tag made by
 * BuildHandleTags. BeginHandleEntry and EndHandleEntry count the calls inside a record, and
 * BarHandleEntry marks it closing and takes it out. One lock guards the table and its counts, so
 * InitLiveHandles comes before these calls and ExitLiveHandles after them.
 */
#include "base/handles.h"

#include <cstdio>
#include <cstring>

#include "base/library.h"
#include <cstdlib>

namespace {

char g_tags[HANDLE_KIND_COUNT][kHandleTagSize];

// The live set: a small open-addressed table keyed by record address, grown
// by doubling. Plain malloc, so that it works before and after the pools.
struct LiveEntry {
    const void* record;
    uint32_t kind;
    uint32_t size;
};

CsCritSec g_liveLock;
LiveEntry* g_live = nullptr;
size_t g_liveCapacity = 0;   // a power of two, or 0
size_t g_liveUsed = 0;       // entries holding a record or a tombstone
size_t g_liveCount[HANDLE_KIND_COUNT];

// The address of a variable of this table is neither null nor the address of a record, so it can
// mark a removed entry without being mistaken for either.
const void* const kTombstone = &g_liveCapacity;

size_t HashOf(const void* record) {
    uint64_t h = reinterpret_cast<uintptr_t>(record);
    // Record addresses tend to share zero low bits, while the table index uses only low bits; the
    // multiplication and shifts bring the higher bits into play.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<size_t>(h);
}

LiveEntry* FindSlot(const void* record) {
    if (g_liveCapacity == 0)
        return nullptr;
    // A tombstone does not stop the search, since the record may lie beyond it. The loop ends
    // because RegisterLiveHandle keeps at least half of the slots null.
    for (size_t i = HashOf(record) & (g_liveCapacity - 1);; i = (i + 1) & (g_liveCapacity - 1)) {
        if (g_live[i].record == record)
            return &g_live[i];
        if (g_live[i].record == nullptr)
            return nullptr;
    }
}

// Rebuilds the table without tombstones, at a size of at least four times the
// live records, so that long runs of opening and closing keep it small.
bool Rehash() {
    size_t live = 0;
    for (size_t count : g_liveCount)
        live += count;
    size_t capacity = 64;
    // With 15 live records 16 * 4 = 64 still fits; with 16 the need is 68 and the table gets 128
    // slots.
    while (capacity < (live + 1) * 4)
        capacity *= 2;
    LiveEntry* table = static_cast<LiveEntry*>(calloc(capacity, sizeof(LiveEntry)));
    if (table == nullptr)
        return false;
    for (size_t i = 0; i < g_liveCapacity; ++i) {
        const LiveEntry& e = g_live[i];
        if (e.record == nullptr || e.record == kTombstone)
            continue;
        size_t j = HashOf(e.record) & (capacity - 1);
        while (table[j].record != nullptr)
            j = (j + 1) & (capacity - 1);
        table[j] = e;
    }
    free(g_live);
    g_live = table;
    g_liveCapacity = capacity;
    g_liveUsed = 0;
    for (size_t i = 0; i < capacity; ++i)
        g_liveUsed += table[i].record != nullptr;
    return true;
}

// The caller holds the live lock.
bool IsLiveLocked(const void* record, HandleKind kind) {
    // The table is asked first, so the tag is read only from a record that is registered.
    const LiveEntry* e = FindSlot(record);
    if (e == nullptr || e->kind != kind)
        return false;
    // Handle objects carry their tag behind the virtual table pointer.
    const char* tag = static_cast<const char*>(record);
    if (kind == HANDLE_FILE || kind == HANDLE_LIST || kind == HANDLE_NAV)
        tag += sizeof(void*);
    return HandleTagMatches(tag, kind);
}

}  // namespace

void BuildHandleTags() {
    static const char* const kFormats[HANDLE_KIND_COUNT] = {
        "MxDev  %u.%u", "MxVol  %u.%u", "MxFile %u.%u", "MxDir  %u.%u",
        "MxList %u.%u", "MxNav  %u.%u", "MxAcc  %u.%u", "MxRec  %u.%u",
    };
    for (uint32_t kind = 0; kind < HANDLE_KIND_COUNT; ++kind) {
        memset(g_tags[kind], 0, kHandleTagSize);
        snprintf(g_tags[kind], kHandleTagSize, kFormats[kind], kLibVersionMajor, kLibVersionMinor);
    }
}

const char* GetHandleTag(HandleKind kind) {
    return kind < HANDLE_KIND_COUNT ? g_tags[kind] : "";
}

void WriteHandleTag(char* tagField, HandleKind kind) {
    memcpy(tagField, g_tags[kind], kHandleTagSize);
}

bool HandleTagMatches(const char* tagField, HandleKind kind) {
    const char* tag = g_tags[kind];
    const size_t length = strlen(tag);
    // The terminator is compared too, so a tag ending in 2.1 does not match a field ending in
    // 2.10.
    return memcmp(tagField, tag, length + 1) == 0;
}

void InitLiveHandles() {
    CsCritSecInit(&g_liveLock);
}

void ExitLiveHandles() {
    CsCritSecDelete(&g_liveLock);
    free(g_live);
    g_live = nullptr;
    g_liveCapacity = g_liveUsed = 0;
    memset(g_liveCount, 0, sizeof g_liveCount);
}

bool RegisterLiveHandle(const void* record, HandleKind kind, size_t size) {
    if (record == nullptr || kind >= HANDLE_KIND_COUNT)
        return false;
    CsCritSecLock lock(&g_liveLock);
    if (FindSlot(record) != nullptr)
        return false;
    // Tombstones count as used here: with 64 slots the 33rd used entry triggers a rebuild. If that
    // fails, the old table stays as it was.
    if ((g_liveUsed + 1) * 2 > g_liveCapacity && !Rehash())
        return false;
    size_t i = HashOf(record) & (g_liveCapacity - 1);
    while (g_live[i].record != nullptr && g_live[i].record != kTombstone)
        i = (i + 1) & (g_liveCapacity - 1);
    if (g_live[i].record == nullptr)
        ++g_liveUsed;
    g_live[i] = {record, kind, static_cast<uint32_t>(size)};
    ++g_liveCount[kind];
    return true;
}

void UnregisterLiveHandle(const void* record) {
    CsCritSecLock lock(&g_liveLock);
    LiveEntry* e = FindSlot(record);
    if (e == nullptr)
        return;
    --g_liveCount[e->kind];
    e->record = kTombstone;
}

bool IsLiveHandle(const void* record, HandleKind kind) {
    if (record == nullptr || kind >= HANDLE_KIND_COUNT)
        return false;
    CsCritSecLock lock(&g_liveLock);
    return IsLiveLocked(record, kind);
}

bool BeginHandleEntry(HandleRecordHeader* record, HandleKind kind) {
    if (record == nullptr || kind >= HANDLE_KIND_COUNT)
        return false;
    CsCritSecLock lock(&g_liveLock);
    // Check and count happen under the lock that BarHandleEntry also takes, so once that has
    // returned no further entry can begin and the count can only fall.
    if (!IsLiveLocked(record, kind) || record->closing.load() != 0)
        return false;
    record->entering.fetch_add(1);
    return true;
}

void EndHandleEntry(HandleRecordHeader* record) {
    record->entering.fetch_sub(1);
}

void BarHandleEntry(HandleRecordHeader* record) {
    CsCritSecLock lock(&g_liveLock);
    record->closing.store(1);
    LiveEntry* e = FindSlot(record);
    if (e == nullptr)
        return;
    --g_liveCount[e->kind];
    // A later UnregisterLiveHandle finds nothing, so the live count is not lowered twice.
    e->record = kTombstone;
}

size_t LiveHandleCount(HandleKind kind) {
    CsCritSecLock lock(&g_liveLock);
    return kind < HANDLE_KIND_COUNT ? g_liveCount[kind] : 0;
}
