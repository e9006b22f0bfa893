// Starting and ending transactions, and work in a transaction of its own.
#pragma once

#include "db/uni_access.h"

#include <functional>

namespace uni_detail {

struct Transactions {
    static void start(TUniTransaction& t, TUniConnection* fallback);
    static void finish(TUniTransaction& t, bool commit);
    static void drop_transaction(TUniTransaction& t) noexcept;
    // Runs `work` in `chosen`, or in a transaction of its own when none is
    // chosen. A chosen transaction that is not active is started here and,
    // with automatic commit, committed after the work; a failure rolls back
    // what was started here.
    static void in_transaction(TUniConnection& conn, TUniTransaction* chosen, bool autocommit,
        const std::function<void(Firebird::ITransaction*)>& work);
};

} // namespace uni_detail
