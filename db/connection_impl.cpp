// A connection's status checks and failures.
#include "db/connection_impl.h"

namespace uni_detail {

void ConnectionImpl::check(Status& status)
{
    if (!status.failed())
        return;
    auto error = status.error();
    status.get()->init();
    fail(error);
}

void ConnectionImpl::fail(const EDatabaseError& error)
{
    if (error.IsConnectionError())
        broken = true;
    throw error;
}

} // namespace uni_detail
