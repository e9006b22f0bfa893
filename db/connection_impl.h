// Private state of a connection.
#pragma once

#include "db/attachment_pool.h"
#include "db/fb_client.h"
#include "db/uni.h"

#include <chrono>
#include <cstdint>
#include <set>

namespace uni_detail {

using Clock = std::chrono::steady_clock;

struct ConnectionImpl {
    ClientLibrary* library = nullptr;
    AttachmentPtr attachment;
    // Prepared on `attachment`; they travel with it through the pool.
    StatementCache statements;
    // Taken from the pool without a ping: replaced when the first start of a
    // transaction finds it gone.
    bool unchecked = false;
    PoolKey key;
    bool pooled = false;
    // A connection-class error was seen: the attachment is not reused.
    bool broken = false;
    Clock::time_point last_used;
    // Bumped at every new attachment, so that statements of an old one are
    // prepared again.
    uint64_t generation = 0;
    std::set<TUniQuery*> queries;
    std::set<TUniTransaction*> transactions;

    // Throws the status' error; a connection-class one marks the attachment broken.
    void check(Status& status);
    void fail(const EDatabaseError& error);
};

} // namespace uni_detail
