// Bytes from the system's random source, for identifiers and temporary names.
#pragma once

#include <cstdint>
#include <span>

namespace util {

// Fills `bytes` whole; throws std::runtime_error when the source fails.
void random_bytes(std::span<std::uint8_t> bytes);

} // namespace util
