// The journal's entries captured for a test.
#include "support/log_capture.h"

#include <algorithm>

namespace test {

namespace {

bool starts_with(const LogCapture::Entry& entry, const std::string& prefix)
{
    // rfind from position 0 tests only the start; an empty prefix matches every entry.
    return entry.message.rfind(prefix, 0) == 0;
}

} // namespace

LogCapture::LogCapture()
{
    // Runs on the logging thread. Waiters are woken after the lock is released, so they do not
    // wake only to block on it.
    platform::event_log::set_capture_sink([this](const Entry& entry) {
        {
            std::lock_guard lock(m_lock);
            m_entries.push_back(entry);
        }
        m_changed.notify_all();
    });
}

LogCapture::~LogCapture()
{
    // An empty function takes the place of this object's sink before its members are destroyed.
    platform::event_log::set_capture_sink({});
}

std::vector<LogCapture::Entry> LogCapture::entries() const
{
    std::lock_guard lock(m_lock);
    return m_entries;
}

void LogCapture::clear()
{
    std::lock_guard lock(m_lock);
    m_entries.clear();
}

std::vector<LogCapture::Entry> LogCapture::starting_with(const std::string& prefix) const
{
    std::vector<Entry> found;
    // Filters a copy, so the lock is not held while matching.
    for (const auto& e : entries())
        if (starts_with(e, prefix))
            found.push_back(e);
    return found;
}

bool LogCapture::wait_for(
    const std::function<bool(const std::vector<Entry>&)>& done, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_lock);
    // done runs under the lock: first at once, then after each new entry. It must not call
    // entries() or other locking members, since the mutex is not recursive. The result is false
    // when the timeout passed first.
    return m_changed.wait_for(lock, timeout, [&] { return done(m_entries); });
}

bool LogCapture::wait_for_count(
    const std::string& prefix, std::size_t count, std::chrono::milliseconds timeout) const
{
    return wait_for(
        [&](const std::vector<Entry>& all) {
            // At least `count`, so entries beyond it still satisfy the wait; clear() lowers the
            // count again.
            return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Entry& e) {
                return starts_with(e, prefix);
            })) >= count;
        },
        timeout);
}

} // namespace test
