// Bytes from getrandom, which may return fewer than asked.
#include "util/random.h"

#include <stdexcept>

#include <sys/random.h>

namespace util {

void random_bytes(std::span<std::uint8_t> bytes)
{
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0)
            throw std::runtime_error("the system's random source failed");
        filled += static_cast<std::size_t>(n);
    }
}

} // namespace util
