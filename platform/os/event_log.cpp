#include "platform/os/event_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include <sys/uio.h>
#include <unistd.h>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace platform::event_log {
namespace {

// Guards g_sink. Reports hold it shared while they call the sink, so that
// once set_capture_sink returns no call of the old sink is still running.
std::shared_mutex g_mutex;
Sink g_sink;

bool echo_wanted() noexcept
{
    if (::isatty(STDERR_FILENO))
        return true;
    const char* forced = std::getenv("RELAYHUB_LOG_STDERR");
    return forced && std::strcmp(forced, "1") == 0;
}

std::string_view type_name(std::uint32_t event_type) noexcept
{
    switch (event_type) {
    case k_type_error:
        return "error";
    case k_type_warning:
        return "warning";
    default:
        return "information";
    }
}

void send_to_journal(const Entry& entry) noexcept
{
    try {
        const std::string fields[] = {
            "SYSLOG_IDENTIFIER=" + entry.source,
            "MESSAGE=" + entry.message,
            "PRIORITY=" + std::to_string(priority_of(entry.event_type)),
            "EVENT_TYPE=" + std::to_string(entry.event_type),
            "CATEGORY=" + std::to_string(entry.category),
            "EVENT_ID=" + std::to_string(entry.event_id),
        };
        iovec vec[std::size(fields)];
        for (std::size_t i = 0; i < std::size(fields); ++i)
            vec[i] = { const_cast<char*>(fields[i].data()), fields[i].size() };
        // Without a journal (containers, tests) this fails quietly.
        ::sd_journal_sendv(vec, static_cast<int>(std::size(vec)));
    } catch (...) {
    }
}

} // namespace

int priority_of(std::uint32_t event_type) noexcept
{
    switch (event_type) {
    case k_type_error:
        return 3;
    case k_type_warning:
        return 4;
    default:
        return 6;
    }
}

std::string echo_line(const Entry& entry)
{
    std::string line = entry.source;
    line += ": ";
    line += type_name(entry.event_type);
    line += " [event " + std::to_string(entry.event_id) + ", category " + std::to_string(entry.category)
        + "]: ";
    line += entry.message;
    line += '\n';
    return line;
}

void report(const Entry& entry) noexcept
{
    send_to_journal(entry);
    try {
        if (echo_wanted()) {
            // One stdio call per entry: the stream's own lock keeps each line whole.
            const std::string line = echo_line(entry);
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        }
        std::shared_lock lock(g_mutex);
        if (g_sink)
            g_sink(entry);
    } catch (...) {
    }
}

void set_capture_sink(Sink sink)
{
    std::unique_lock lock(g_mutex);
    g_sink = std::move(sink);
}

} // namespace platform::event_log
