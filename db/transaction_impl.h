// Private state of a transaction.
#pragma once

#include "db/fb_client.h"
#include "db/uni.h"

namespace uni_detail {

struct TransactionImpl {
    // The connection the transaction runs on while it is active.
    TUniConnection* connection = nullptr;
    TransactionPtr transaction;
};

} // namespace uni_detail
