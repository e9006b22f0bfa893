// The silent abort: an exception that ends an operation whose failure has
// already been reported, and that the top-level handlers do not show.
#pragma once

#include <stdexcept>

class EAbort : public std::runtime_error {
public:
    EAbort()
        : std::runtime_error("Operation aborted")
    {
    }
};
