// The attachment under a connection: opening it, pooling it, replacing a lost one.
#pragma once

#include "db/uni_access.h"

namespace uni_detail {

struct Attachments {
    static AttachmentPtr attach(TUniConnection& conn, ClientLibrary& library);
    // `notify`: call AfterConnect; not for a transparent replacement, which
    // may happen in the middle of a query's work.
    static void open(TUniConnection& conn, bool notify = true);
    static void close(TUniConnection& conn) noexcept;
    // Ends the transactions and statements on the attachment and hands it to
    // the pool or detaches it. Fetched rows of the queries stay.
    static void release_attachment(TUniConnection& conn) noexcept;
    // Before new work on an idle connection: replace an attachment that is
    // known or found to be gone. Only when no transaction runs on it.
    static void revalidate(TUniConnection& conn);
    static TUniConnection& connected(TUniConnection* conn);
};

} // namespace uni_detail
