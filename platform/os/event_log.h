// The system log of this port: entries go to the systemd journal, and to
// standard error when someone is watching or the journal cannot be reached.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct iovec;

namespace platform::event_log {

inline constexpr std::uint32_t k_type_error = 1;
inline constexpr std::uint32_t k_type_warning = 2;
inline constexpr std::uint32_t k_type_information = 4;

struct Entry {
    std::string source; // SYSLOG_IDENTIFIER
    std::string message; // kept whole, line breaks included
    std::uint32_t event_type; // 1 error, 2 warning, 4 information
    int category;
    std::uint32_t event_id;
};

// Writes one entry to the journal (PRIORITY from the event type; EVENT_TYPE,
// CATEGORY and EVENT_ID as fields of their own) and echoes it to standard
// error when that is a terminal or RELAYHUB_LOG_STDERR=1. An entry that the
// journal does not take (no journal in a container, a chroot, under another
// supervisor) goes to standard error instead; the first such entry is
// preceded by one line saying why. With standard error closed too, the entry
// is dropped. Safe from any thread; every failure is swallowed.
void report(const Entry& entry) noexcept;

// At program start: a standard stream that is closed gets /dev/null, so that
// no file or socket opened later takes its number and receives log lines.
void keep_standard_streams() noexcept;

// The journal priority of an event type: 1 -> 3 (err), 2 -> 4 (warning), else 6 (info).
int priority_of(std::uint32_t event_type) noexcept;

// What begins each further line of one entry on standard error. No entry
// begins so: the source never starts with a blank.
inline constexpr char k_continuation[] = "  | ";

// The form of an entry on standard error:
// "<source>: <error|warning|information> [event <id>, category <c>]: <message>",
// each line break of the message (CR LF, LF or CR) followed by k_continuation,
// and every other control character, and every byte that is not UTF-8, shown
// escaped ("\x1B", "\u0085"), so that no text of the message can pass for an
// entry of its own. The journal keeps the message as it is.
std::string echo_line(const Entry& entry);

// Tests: every entry also goes to the sink (an empty sink removes it). Safe
// from any thread; when it returns, no call of the previous sink is running.
// A sink must neither report entries nor replace the sink.
using Sink = std::function<void(const Entry&)>;
void set_capture_sink(Sink sink);

// Tests: the journal's sender, which returns 0 or a negative errno as
// sd_journal_sendv does (nullptr: the journal again). The reason line is
// written again after each change.
using JournalSender = int (*)(const iovec* fields, int count);
void set_journal_sender(JournalSender sender) noexcept;

} // namespace platform::event_log
