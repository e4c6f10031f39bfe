/*
 * Collects the messages a thread prints. Construction makes the object the thread's current
 * capture and registers a static routine, which hands each message to Record; Record turns it into
 * one UTF-8 string and appends an entry. The queries copy or scan the entries under the same
 * mutex, so another thread can inspect a capture while its own thread prints.
 */
#include "support/message_capture.h"

#include "platform/charlib.h"
#include "platform/msglib.h"

namespace {

thread_local MessageCapture* t_capture = nullptr;

std::string WideToUtf8(const mxMessageW* message) {
    std::u16string joined;
    for (int32_t i = 0; i < message->LineCount; ++i) {
        const char16_t* text = reinterpret_cast<const char16_t*>(message->Lines[i].Text);
        if (text != nullptr)
            joined += text;
    }
    if (joined.empty())
        return std::string();
    // Three bytes per UTF-16 unit are enough: a single unit needs at most 3, a surrogate pair 4
    // for its two units. One more byte leaves room for a terminator, so 5 units get a 16-byte
    // buffer.
    std::string utf8(joined.size() * 3 + 1, '\0');
    const int written = ConvertUtf16ToUtf8(joined.c_str(), static_cast<int>(joined.size()),
                                           &utf8[0], utf8.size(), 0);
    utf8.resize(written > 0 ? static_cast<size_t>(written - 1) : 0);
    return utf8;
}

std::string AnsiToUtf8(const mxMessage* message) {
    std::string joined;
    for (int32_t i = 0; i < message->LineCount; ++i) {
        if (message->Lines[i].Text != nullptr)
            joined += message->Lines[i].Text;
    }
    if (joined.empty() || CharAnsiIsUtf8())
        return joined;
    std::u16string wide(joined.size() + 1, u'\0');
    const int units = ConvertMbToUtf16(joined.c_str(), &wide[0], wide.size());
    // Text that cannot be converted is kept as its raw bytes, so the message is still recorded.
    if (units <= 0)
        return joined;
    std::string utf8(static_cast<size_t>(units) * 3 + 1, '\0');
    const int written = ConvertUtf16ToUtf8(wide.c_str(), -1, &utf8[0], utf8.size(), 0);
    utf8.resize(written > 0 ? static_cast<size_t>(written - 1) : 0);
    return utf8;
}

}  // namespace

MessageCapture::MessageCapture() : outer_(t_capture) {
    t_capture = this;
    MsgRegisterThreadCbFunc(&MessageCapture::Routine, "MessageCapture");
}

MessageCapture::~MessageCapture() {
    t_capture = outer_;
    // The routine finds its target through t_capture, so an outer capture resumes without
    // registering again.
    if (outer_ == nullptr)
        MsgRegisterThreadCbFunc(nullptr, nullptr);
}

int MessageCapture::Routine(const mxMessage* message) {
    if (t_capture != nullptr)
        t_capture->Record(message);
    return 1;
}

void MessageCapture::Record(const mxMessage* message) {
    const mxMessageW* wide = MsgLastWideMessage();
    // The text is converted before the lock is taken, which keeps the mutex held just for the
    // append.
    Entry entry{message->Level, MsgLastId(), wide != nullptr ? WideToUtf8(wide) : AnsiToUtf8(message),
                wide != nullptr};
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
}

std::vector<MessageCapture::Entry> MessageCapture::Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

size_t MessageCapture::Count(uint32_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const Entry& entry : entries_)
        count += entry.id == id ? 1 : 0;
    return count;
}

bool MessageCapture::Contains(uint32_t id, const std::string& substring) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& entry : entries_) {
        if (entry.id == id && entry.text.find(substring) != std::string::npos)
            return true;
    }
    return false;
}

void MessageCapture::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}
