// The owner of one file descriptor: it closes the descriptor it holds when
// it goes, so that no early return leaks one.
#pragma once

#include <utility>

#include <unistd.h>

namespace util {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept
        : m_fd(fd)
    {
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept
        : m_fd(other.release())
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    // A close that fails here goes unseen: call close() where its error counts.
    ~Fd() noexcept { reset(); }

    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }

    // The descriptor, which the caller now closes; this owner holds none.
    [[nodiscard]] int release() noexcept { return std::exchange(m_fd, -1); }

    // Closes the descriptor held, if any, and takes `fd`.
    void reset(int fd = -1) noexcept
    {
        const int old = std::exchange(m_fd, fd);
        if (old >= 0)
            ::close(old);
    }

    // Closes the descriptor held now. False, with errno set, when the close
    // fails: data written may not have reached the file. The descriptor is
    // gone either way, as Linux frees it even then.
    bool close() noexcept
    {
        const int old = release();
        return old < 0 || ::close(old) == 0;
    }

private:
    int m_fd = -1;
};

} // namespace util
