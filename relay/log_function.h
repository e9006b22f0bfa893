// How the parts of the relay write to the service's log without knowing the
// service module.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// One entry: its text and its event type (1 error, 2 warning, 4 information).
using LogFunction = std::function<void(const std::string& text, std::uint32_t event_type)>;
