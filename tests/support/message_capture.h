// Records the messages printed on the calling thread while it lives: it
// registers a thread routine with the message library, so that the messages
// reach neither the process-wide routine nor the log.
//
//   MessageCapture capture;
//   ... code that prints ...
//   EXPECT_EQ(capture.Count(1025), 1u);
//   EXPECT_TRUE(capture.Contains(1025, "is bad"));
//
// Captures nest on one thread: the inner one records until it ends, then the
// outer one records again. The last one to end leaves the thread without a
// routine of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    struct Entry {
        uint32_t level;
        uint32_t id;
        std::string text;   // all lines joined, UTF-8 (line feeds kept)
        bool wide;          // printed through the wide print
    };

    std::vector<Entry> Messages() const;
    size_t Count(uint32_t id) const;
    // True when a message of the id has a text containing the substring (UTF-8).
    bool Contains(uint32_t id, const std::string& substring) const;
    void Clear();

private:
    static int Routine(const struct mxMessage* message);
    void Record(const struct mxMessage* message);

    MessageCapture* outer_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};
