// A handle record of the tests' own, shaped as drive and volume handles begin.
#pragma once

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/cs.h"
#include "base/handles.h"

struct FakeHandle {
    HandleRecordHeader header;

    static FakeHandle* Create(HandleKind kind) {
        auto* h = static_cast<FakeHandle*>(calloc(1, sizeof(FakeHandle)));
        new (&h->header.mutex) CsMutex();
        WriteHandleTag(h->header.tag, kind);
        CsMutexCreate(&h->header.mutex, nullptr, false, false, nullptr);
        RegisterLiveHandle(h, kind, sizeof(FakeHandle));
        return h;
    }

    // As the library closes a handle: out of the live set, zeroed, freed.
    static void Destroy(FakeHandle* h) {
        UnregisterLiveHandle(h);
        CsMutexClose(&h->header.mutex);
        memset(static_cast<void*>(h), 0, sizeof *h);
        free(h);
    }
};
