// Owned<T>: the one owner of an object. Its end deletes the object through the
// class's own operator delete, so that an object of a library class goes back
// to its object-memory pool and any other object to the C++ heap. Owned<T[]>
// owns an array; a second argument names the allocator of raw memory (the base
// services add those of object memory). Used where ownership is local:
// temporaries, error paths, members that own; objects that live in an
// intrusive list keep their list's lifetime.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/fault.h"

struct ObjectDeleter {
    template <typename T>
    void operator()(T* object) const noexcept { delete object; }
};
struct ArrayDeleter {
    template <typename T>
    void operator()(T* array) const noexcept { delete[] array; }
};
template <typename T>
using DefaultRelease = std::conditional_t<std::is_array_v<T>, ArrayDeleter, ObjectDeleter>;

template <typename T, typename Free = DefaultRelease<T>>
class Owned {
public:
    using Element = std::remove_extent_t<T>;

    Owned() noexcept = default;
    explicit Owned(Element* object) noexcept : object_(object) {}
    Owned(Owned&& other) noexcept : object_(other.Release()) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, Element*> && !std::is_array_v<T>>>
    Owned(Owned<U, Free>&& other) noexcept : object_(other.Release()) {}
    Owned& operator=(Owned&& other) noexcept {
        Reset(other.Release());
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Reset(); }

    Element* get() const noexcept { return object_; }
    Element* operator->() const noexcept { return object_; }
    template <typename E = Element>
    std::add_lvalue_reference_t<E> operator*() const noexcept { return *object_; }
    template <typename E = Element>
    std::add_lvalue_reference_t<E> operator[](size_t index) const noexcept { return object_[index]; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Gives the object up: the caller (or the list it goes into) owns it now.
    Element* Release() noexcept {
        Element* object = object_;
        object_ = nullptr;
        return object;
    }
    void Reset(Element* object = nullptr) noexcept {
        Element* old = object_;
        object_ = object;
        if (old != nullptr)
            Free()(old);
    }

private:
    Element* object_ = nullptr;
};

// A new object of the C++ heap, through the fault seam like every allocation;
// null when memory is short.
template <typename T, typename... Args>
T* HeapNew(Args&&... args) noexcept {
    static_assert(!std::is_array_v<T>, "arrays come from NewArray");
    if (FaultAt(FaultKind::kMemory, "alloc", 0, sizeof(T)) != 0)
        return nullptr;
    if constexpr (std::is_constructible_v<T, Args...>)
        return new (std::nothrow) T(std::forward<Args>(args)...);
    else
        return new (std::nothrow) T{std::forward<Args>(args)...};
}

// A new default-initialised array of `count` elements, or null.
template <typename T>
T* NewArray(size_t count) noexcept {
    if (FaultAt(FaultKind::kMemory, "alloc", 0, static_cast<uint32_t>(count * sizeof(T))) != 0)
        return nullptr;
    return new (std::nothrow) T[count];
}

template <typename T>
Owned<T[]> MakeOwnedArray(size_t count) noexcept {
    return Owned<T[]>(NewArray<T>(count));
}
