// The system log of this port: entries go to the systemd journal, and to
// standard error when someone is watching.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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
// error when that is a terminal or RELAYHUB_LOG_STDERR=1. Safe from any
// thread; every failure is swallowed.
void report(const Entry& entry) noexcept;

// The journal priority of an event type: 1 -> 3 (err), 2 -> 4 (warning), else 6 (info).
int priority_of(std::uint32_t event_type) noexcept;

// The one-line form of an entry on standard error:
// "<source>: <error|warning|information> [event <id>, category <c>]: <message>".
std::string echo_line(const Entry& entry);

// Tests: every entry also goes to the sink (an empty sink removes it). Safe
// from any thread; when it returns, no call of the previous sink is running.
// A sink must neither report entries nor replace the sink.
using Sink = std::function<void(const Entry&)>;
void set_capture_sink(Sink sink);

} // namespace platform::event_log
