// Telling lost connections and lock conflicts apart in Firebird errors.
#include "db/database_error.h"

#include "db/fb_client.h"

#include <iberror.h>

#include <algorithm>

using uni_detail::is_connection_code;

namespace {

bool is_lock_code(intptr_t code)
{
    switch (code) {
    case isc_lock_conflict:
    case isc_deadlock:
    case isc_update_conflict:
    case isc_lock_timeout:
        return true;
    default:
        return false;
    }
}

} // namespace

EDatabaseError::EDatabaseError(const std::string& message, std::vector<intptr_t> codes, bool connection)
    : std::runtime_error(message)
    , m_codes(std::move(codes))
    , m_connection(connection)
{
}

bool EDatabaseError::IsConnectionError() const
{
    // The constructor's flag wins over the codes, so an error thrown with no codes at all, such as
    // a failed library load, still counts as a connection error.
    return m_connection || std::any_of(m_codes.begin(), m_codes.end(), is_connection_code);
}

bool EDatabaseError::IsTransient() const
{
    return IsConnectionError() || std::any_of(m_codes.begin(), m_codes.end(), is_lock_code);
}

bool EDatabaseError::IsKeyViolation() const
{
    // Transient errors are ruled out first, so a status vector that carries a key code together
    // with a lock or connection code is reported as transient, never as a key violation.
    return !IsTransient() && std::any_of(m_codes.begin(), m_codes.end(), [](intptr_t code) {
        return code == isc_unique_key_violation || code == isc_no_dup;
    });
}
