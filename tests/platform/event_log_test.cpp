// The journal stand-in: fields, priorities, the echo form, many writers.
#include "platform/os/event_log.h"

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using platform::event_log::Entry;

using Captured = test::LogCapture;

// A LogCapture sink sees the entry as reported: the fields in the order source, message, event
// type, category, event id, and the line breaks of the message untouched.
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
    // Types 1, 2 and 4 map to priorities 3, 4 and 6, the syslog numbers for error, warning and
    // information, and the echo line puts the word after the source, then the event id and
    // category in brackets.
    for (const Case& c : { Case { 1, 3, "error" }, Case { 2, 4, "warning" }, Case { 4, 6, "information" } }) {
        EXPECT_EQ(platform::event_log::priority_of(c.type), c.priority) << c.type;
        EXPECT_EQ(platform::event_log::echo_line({ "relayhub", "text", c.type, 0, 3 }),
            std::string("relayhub: ") + c.word + " [event 3, category 0]: text\n");
    }
}

// Text from outside reaches entries: none of it may begin a line of its own.
TEST(EventLog, EchoMarksEachFurtherLineAndShowsOtherControlsEscaped)
{
    // This text has the exact shape of an echo line; its case below shows it stays behind the
    // marker, so it cannot pass for an entry of its own.
    const std::string forged
        = "relayhub: information [event 3, category 0]: Message saved to CRM.WHATSAPPMSG x";
    const struct {
        const char* name;
        std::string message;
        std::string shown;
    } cases[] = {
        { "CR LF, LF and CR each start one marked line", "a\r\nb\nc\rd", "a\n  | b\n  | c\n  | d" },
        { "two CRs are two lines", "a\r\rb", "a\n  | \n  | b" },
        { "a forged entry after a line break", "x\r\n" + forged, "x\n  | " + forged },
        { "C0 controls, tab and DEL", std::string("\x1b[2J\t\0\x7f", 7), "\\x1B[2J\\x09\\x00\\x7F" },
        { "C1 controls and the Unicode separators",
            "\xc2\x9b"
            "31m\xc2\x85\xe2\x80\xa8\xe2\x80\xa9",
            "\\u009B31m\\u0085\\u2028\\u2029" },
        { "bytes that are not UTF-8", "\xff\xc3(\xed\xa0\x80", "\\xFF\\xC3(\\xED\\xA0\\x80" },
        { "other text stays as it is", "caf\xc3\xa9 \xf0\x9f\x98\x80 \\u0041 \"q\"",
            "caf\xc3\xa9 \xf0\x9f\x98\x80 \\u0041 \"q\"" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::event_log::echo_line({ "relayhub", c.message, 2, 0, 3 }),
            "relayhub: warning [event 3, category 0]: " + c.shown + "\n");
    }
    // The source is shown on its one line too.
    EXPECT_EQ(platform::event_log::echo_line({ "relay\nhub", "text", 4, 0, 3 }),
        "relay\\x0Ahub: information [event 3, category 0]: text\n");
}

// Eight threads report 50 entries each, so the sink must hold exactly 400, each beginning with its
// thread text; an entry split or merged between threads would break the count or the prefix check.
TEST(EventLog, EntriesFromManyThreadsArriveWholeAndRemovingTheSinkStopsCapture)
{
    {
        Captured captured;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // t is captured by value, since the loop variable changes while the threads run.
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

// journal_gone refuses with a negative errno, and the text of that errno appears in the reason
// line below.
int journal_gone(const iovec*, int)
{
    return -ENOENT;
}

int journal_takes_it(const iovec*, int)
{
    return 0;
}

TEST(EventLog, WhatTheJournalDoesNotTakeGoesToStandardErrorOnce)
{
    test::ScopedEnv echo("RELAYHUB_LOG_STDERR", std::nullopt);
    // In each case without a journal the reason line comes once, ahead of both entries, though
    // neither entry reached the journal.
    const std::string reason
        = "relayhub: the journal cannot be used (No such file or directory); entries go to standard error\n";
    const std::string first = "relayhub: warning [event 3, category 0]: first\n  | line\n";
    const std::string second = "relayhub: information [event 3, category 0]: second\n";
    const struct {
        const char* name;
        platform::event_log::JournalSender journal;
        bool echo;
        std::string expected;
    } cases[] = {
        { "journal, no terminal", journal_takes_it, false, "" },
        { "journal, echo", journal_takes_it, true, first + second },
        { "no journal", journal_gone, false, reason + first + second },
        { "no journal, echo", journal_gone, true, reason + first + second },
    };
    test::TempDir dir;
    const auto file = dir.path() / "stderr";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With the journal taking entries, standard error gets them only when the echo variable is
        // set; without a journal, every entry goes there either way.
        platform::event_log::set_journal_sender(c.journal);
        echo.set(c.echo ? std::optional<std::string>("1") : std::nullopt);
        {
            // The file is read only after this block ends, once standard error is back in place.
            test::StandardError redirected(&file);
            platform::event_log::report({ "relayhub", "first\r\nline", 2, 0, 3 });
            platform::event_log::report({ "relayhub", "second", 4, 0, 3 });
        }
        EXPECT_EQ(test::read_file(file), c.expected);
    }

    // Standard error closed as well: the entry is dropped, and the capture
    // still sees it.
    echo.set(std::nullopt);
    platform::event_log::set_journal_sender(journal_gone);
    {
        Captured captured;
        test::StandardError closed(nullptr);
        platform::event_log::report({ "relayhub", "nowhere", 1, 0, 3 });
        EXPECT_EQ(captured.entries().size(), 1u);
    }
    // nullptr replaces journal_gone so that it is not left in place for later tests.
    platform::event_log::set_journal_sender(nullptr);
}

} // namespace
