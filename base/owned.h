// The owning pointer of platform/owned.h with the allocators of object memory:
// New<T> makes a library object in object memory (any other in the C++ heap),
// and raw blocks of ObjectAlloc, AllocMem and AllocDioBuffer have their
// deleters.
//
//   auto frame = MakeOwned<WalkFrame>();
//   if (!frame)
//       return QN_OUT_OF_MEMORY();
#pragma once

#include <type_traits>
#include <utility>

#include "base/object_memory.h"
#include "platform/owned.h"

// Raw blocks of ObjectAlloc, and records built in them by placement new: the
// record is destroyed before its block is freed.
struct ReleaseObjectMemory {
    template <typename T>
    void operator()(T* object) const noexcept {
        if constexpr (!std::is_trivially_destructible_v<T>)
            object->~T();
        ObjectFree(object);
    }
};
// Blocks of AllocMem (or malloc).
struct ReleaseHeap {
    void operator()(void* block) const noexcept { FreeMem(block); }
};
struct ReleaseDioBuffer {
    void operator()(void* buffer) const noexcept { FreeDioBuffer(buffer); }
};

// A new object, or null when memory is short. Library classes come from object
// memory (whose allocation passes the fault seam); others from the C++ heap.
template <typename T, typename... Args>
T* New(Args&&... args) noexcept {
    static_assert(!std::is_array_v<T>, "arrays come from NewArray");
    if constexpr (std::is_base_of_v<MemObject, T>) {
        if constexpr (std::is_constructible_v<T, Args...>)
            return new T(std::forward<Args>(args)...);
        else
            return new T{std::forward<Args>(args)...};
    } else {
        return HeapNew<T>(std::forward<Args>(args)...);
    }
}

template <typename T, typename... Args>
Owned<T> MakeOwned(Args&&... args) noexcept {
    return Owned<T>(New<T>(std::forward<Args>(args)...));
}
