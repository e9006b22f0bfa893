// The one error type of the data-access layer.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// Message = Firebird's formatted status vector text.
class EDatabaseError : public std::runtime_error {
public:
    // `connection`: the error ended or prevented the attachment whatever its codes.
    explicit EDatabaseError(
        const std::string& message, std::vector<intptr_t> codes = {}, bool connection = false);

    // Every gds code of the status vector, in order.
    const std::vector<intptr_t>& ErrorCodes() const { return m_codes; }
    // Lost connection, shutdown, network error, cannot connect/attach.
    bool IsConnectionError() const;
    // Connection errors, lock conflicts, deadlocks, update conflicts, lock
    // timeouts: worth trying again later.
    bool IsTransient() const;
    // A primary or unique key that is already taken, and nothing passing.
    bool IsKeyViolation() const;

private:
    std::vector<intptr_t> m_codes;
    bool m_connection = false;
};
