// Memory the tests hand to the library as bad pointers.
#pragma once

#include <cstddef>

// A page that can be read but not written; freed by the destructor.
class ReadOnlyPage {
public:
    ReadOnlyPage();
    ~ReadOnlyPage();
    ReadOnlyPage(const ReadOnlyPage&) = delete;
    ReadOnlyPage& operator=(const ReadOnlyPage&) = delete;
    void* data() const { return data_; }
    size_t size() const { return size_; }

private:
    void* data_ = nullptr;
    size_t size_ = 0;
};
