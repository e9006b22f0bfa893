// Journal entries, echoed to standard error when a terminal watches.
#include "platform/os/event_log.h"

#include "platform/os/utf8.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <system_error>

#include <fcntl.h>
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

constexpr char k_journal_socket[] = "/run/systemd/journal/socket";

std::atomic<JournalSender> g_journal { nullptr };
// Set once the reason for the first entry that missed the journal is written.
std::atomic<bool> g_fallback_told { false };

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

// The C1 controls (a terminal may take U+009B for the start of an escape
// sequence) and the Unicode line and paragraph separators, which a log
// viewer may break lines at.
bool control_code_point(char32_t c) noexcept
{
    return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

void append_hex(std::string& out, const char* prefix, std::uint32_t value, int digits)
{
    static constexpr char k_hex[] = "0123456789ABCDEF";
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += k_hex[(value >> shift) & 0x0F];
}

// Appends `text` in the form standard error shows it. Entries hold text from
// outside (headers, bodies, names), which must never pass for an entry of
// its own: with `line_breaks`, each CR LF, LF or CR starts a line that
// k_continuation marks as part of this entry; every other control character,
// and every byte that is not UTF-8, is shown escaped.
void append_shown(std::string& out, std::string_view text, bool line_breaks)
{
    out.reserve(out.size() + text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (line_breaks && (c == '\r' || c == '\n')) {
            pos += c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n' ? 2 : 1;
            out += '\n';
            out += k_continuation;
            continue;
        }
        const std::size_t start = pos;
        const char32_t cp = next_code_point(text, pos);
        if (cp == k_not_utf8) {
            for (std::size_t n = start; n < pos; ++n)
                append_hex(out, "\\x", static_cast<unsigned char>(text[n]), 2);
        } else if (cp < 0x20 || cp == 0x7F) {
            append_hex(out, "\\x", cp, 2);
        } else if (control_code_point(cp)) {
            append_hex(out, "\\u", cp, 4);
        } else {
            out.append(text, start, pos - start);
        }
    }
}

// 0, or the negative errno of the failure.
int send_to_journal(const Entry& entry) noexcept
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
        const int count = static_cast<int>(std::size(vec));
        if (const JournalSender sender = g_journal.load())
            return sender(vec, count);
        // sd_journal_sendv reports success when there is no journal at all.
        if (::access(k_journal_socket, F_OK) != 0)
            return -errno;
        return ::sd_journal_sendv(vec, count);
    } catch (...) {
        return -ENOMEM;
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
    std::string line;
    append_shown(line, entry.source, false);
    line += ": ";
    line += type_name(entry.event_type);
    line += " [event " + std::to_string(entry.event_id) + ", category " + std::to_string(entry.category)
        + "]: ";
    append_shown(line, entry.message, true);
    line += '\n';
    return line;
}

void report(const Entry& entry) noexcept
{
    const int sent = send_to_journal(entry);
    try {
        if (sent < 0 || echo_wanted()) {
            std::string text;
            if (sent < 0 && !g_fallback_told.exchange(true))
                text = entry.source + ": the journal cannot be used ("
                    + std::error_code(-sent, std::generic_category()).message()
                    + "); entries go to standard error\n";
            text += echo_line(entry);
            // One stdio call per entry: the stream's own lock keeps each line
            // whole. A closed standard error fails here, and the entry is gone.
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        }
        std::shared_lock lock(g_mutex);
        if (g_sink)
            g_sink(entry);
    } catch (...) {
    }
}

void keep_standard_streams() noexcept
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int null_fd = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

void set_capture_sink(Sink sink)
{
    std::unique_lock lock(g_mutex);
    g_sink = std::move(sink);
}

void set_journal_sender(JournalSender sender) noexcept
{
    g_journal = sender;
    g_fallback_told = false;
}

} // namespace platform::event_log
