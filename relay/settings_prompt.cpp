// The five database settings asked on a terminal.
#include "relay/settings_prompt.h"

#include "common/database_settings.h"
#include "relay/document_folder.h"

#include <istream>
#include <ostream>
#include <string>

#include <termios.h>
#include <unistd.h>

namespace {

// Turns terminal echo off for its lifetime when the input is a terminal.
class EchoOff {
public:
    explicit EchoOff(int fd)
        : m_fd(fd)
    {
        // Echo is changed only on a terminal whose attributes could be read; otherwise active()
        // stays false and the destructor restores nothing.
        if (::isatty(fd) && ::tcgetattr(fd, &m_saved) == 0) {
            termios quiet = m_saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // TCSAFLUSH also discards input typed but not yet read, both here and on restore.
            m_active = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff() noexcept
    {
        if (m_active)
            ::tcsetattr(m_fd, TCSAFLUSH, &m_saved);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool active() const { return m_active; }

private:
    int m_fd;
    termios m_saved {};
    bool m_active = false;
};

} // namespace

bool AskSettingsInTerminal(std::istream& in, std::ostream& out, std::ostream& err, int input_fd)
{
    // The current values are loaded first so that Enter can keep each one.
    const std::string file = SettingsFilePath();
    DatabaseSettings values = LoadDatabaseSettings(file);
    // Pointers in the label order of k_settings_labels; the password is recognised by its address,
    // not by its index.
    std::string* targets[]
        = { &values.server, &values.client_library, &values.user, &values.password, &values.database };
    for (;;) {
        out << "Settings of " << file << " (Enter keeps the value in brackets):\n";
        for (int i = 0; i < 5; ++i) {
            const bool secret = targets[i] == &values.password;
            out << k_settings_labels[i] << "["
                << (secret ? std::string(targets[i]->empty() ? "" : "****") : *targets[i]) << "] "
                << std::flush;
            std::string line;
            bool got = false;
            if (secret) {
                EchoOff quiet(input_fd);
                got = static_cast<bool>(std::getline(in, line));
                // With echo off the user's Enter printed nothing, so the line break is written
                // here.
                if (quiet.active())
                    out << '\n';
            } else {
                got = static_cast<bool>(std::getline(in, line));
            }
            // End of input abandons the whole round, so values entered earlier in it are not
            // saved.
            if (!got) {
                out << '\n';
                return false;
            }
            // Typed input ends its own line; piped input does not.
            if (!::isatty(input_fd))
                out << '\n';
            // A trailing carriage return from CRLF input is dropped; an empty line then keeps the
            // old value, so a value cannot be emptied from this prompt.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                *targets[i] = line;
        }
        try {
            SaveDatabaseSettings(file, values);
            return true;
        } catch (const std::exception& e) {
            // After a failed save the loop asks all five again, starting from the values just
            // entered.
            err << e.what() << '\n';
        }
    }
}
