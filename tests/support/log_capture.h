// The journal's entries as a test sees them: every entry the process logs
// while the capture lives, and waits for those still to come.
#pragma once

#include "platform/os/event_log.h"
#include "support/test_support.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace test {

// Every entry the process logs while the object lives. Entries come from any
// thread; one capture at a time.
class LogCapture {
public:
    using Entry = platform::event_log::Entry;

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Entry> entries() const;
    void clear();
    // Entries whose message starts with the prefix.
    std::vector<Entry> starting_with(const std::string& prefix) const;
    bool wait_for(const std::function<bool(const std::vector<Entry>&)>& done,
        std::chrono::milliseconds timeout = k_settle_timeout) const;
    // Until `count` entries start with the prefix.
    bool wait_for_count(const std::string& prefix, std::size_t count,
        std::chrono::milliseconds timeout = k_settle_timeout) const;

private:
    mutable std::mutex m_lock; // guards m_entries
    mutable std::condition_variable m_changed;
    std::vector<Entry> m_entries;
};

} // namespace test
