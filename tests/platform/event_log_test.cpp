#include "platform/os/event_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

using platform::event_log::Entry;

class Captured {
public:
    Captured()
    {
        platform::event_log::set_capture_sink([this](const Entry& e) {
            std::lock_guard lock(m_mutex);
            m_entries.push_back(e);
        });
    }
    ~Captured() { platform::event_log::set_capture_sink({}); }
    std::vector<Entry> entries()
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }

private:
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

TEST(EventLog, SinkReceivesEveryFieldAndMultiLineTextWhole)
{
    Captured captured;
    platform::event_log::report({ "relayhub", "first line\r\nsecond line\n", 2, 0, 3 });
    const auto entries = captured.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "relayhub");
    EXPECT_EQ(entries[0].message, "first line\r\nsecond line\n");
    EXPECT_EQ(entries[0].event_type, 2u);
    EXPECT_EQ(entries[0].category, 0);
    EXPECT_EQ(entries[0].event_id, 3u);
}

TEST(EventLog, PriorityAndEchoFormFollowTheEventType)
{
    struct Case {
        std::uint32_t type;
        int priority;
        const char* word;
    };
    for (const Case& c : { Case { 1, 3, "error" }, Case { 2, 4, "warning" }, Case { 4, 6, "information" } }) {
        EXPECT_EQ(platform::event_log::priority_of(c.type), c.priority) << c.type;
        EXPECT_EQ(platform::event_log::echo_line({ "relayhub", "text", c.type, 0, 3 }),
            std::string("relayhub: ") + c.word + " [event 3, category 0]: text\n");
    }
}

TEST(EventLog, EntriesFromManyThreadsArriveWholeAndRemovingTheSinkStopsCapture)
{
    {
        Captured captured;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 50; ++i)
                    platform::event_log::report({ "relayhub", "thread " + std::to_string(t), 4, 0, 3 });
            });
        }
        for (auto& th : threads)
            th.join();
        const auto entries = captured.entries();
        ASSERT_EQ(entries.size(), 400u);
        for (const auto& e : entries)
            EXPECT_EQ(e.message.rfind("thread ", 0), 0u);
    }
    // No sink: reporting still works and nothing is kept.
    platform::event_log::report({ "relayhub", "after", 4, 0, 3 });
}

} // namespace
