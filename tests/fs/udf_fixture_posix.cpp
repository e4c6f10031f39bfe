// The file sink: a host file written at offsets, holes where the image has zeros.
#include <fcntl.h>
#include <unistd.h>

#include "udf_fixture.h"

namespace udftest {

namespace {

// Writes an image build into a host file: each piece goes to its own offset, and the highest end
// seen is kept. Null data only moves that end, so the range stays a hole that reads as zeros.
// Finish has to come after the last Write, because it gives the file its full length, trailing
// hole included.
class FileSink : public ImageSink {
public:
    explicit FileSink(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)) {}
    ~FileSink() override {
        if (fd_ >= 0)
            close(fd_);
    }
    bool Write(uint64_t offset, const void* data, uint64_t length) override {
        if (fd_ < 0)
            return false;
        if (offset + length > end_)
            end_ = offset + length;
        if (data == nullptr)
            return true;
        const auto* bytes = static_cast<const char*>(data);
        while (length != 0) {
            const ssize_t written = pwrite(fd_, bytes, static_cast<size_t>(length), static_cast<off_t>(offset));
            // pwrite may take fewer bytes than asked, so the loop goes on behind them; a zero
            // return counts as failure, or the loop might not end.
            if (written <= 0)
                return false;
            bytes += written;
            offset += static_cast<uint64_t>(written);
            length -= static_cast<uint64_t>(written);
        }
        return true;
    }
    bool Finish() override { return fd_ >= 0 && ftruncate(fd_, static_cast<off_t>(end_)) == 0; }

private:
    int fd_;
    uint64_t end_ = 0;
};

}  // namespace

std::unique_ptr<ImageSink> MakeFileSink(const std::string& path) {
    return std::make_unique<FileSink>(path);
}

}  // namespace udftest
