// Starting and ending transactions; work in a transaction of its own.
#include "db/transactions.h"

#include "db/attachments.h"

using Firebird::ITransaction;
using Firebird::IXpbBuilder;

namespace uni_detail {

// Starts the transaction on its own DefaultConnection when set, else on `fallback`, as read
// committed with record versions, no wait and read-write, so a lock conflict fails at once instead
// of waiting.
void Transactions::start(TUniTransaction& t, TUniConnection* fallback)
{
    auto& ti = of(t);
    if (ti.transaction)
        throw EDatabaseError("The transaction is already active");
    TUniConnection* target = t.DefaultConnection ? t.DefaultConnection : fallback;
    auto& conn = Attachments::connected(target);
    auto& c = of(conn);
    Status status(*c.library);
    XpbPtr tpb(c.library->util->getXpbBuilder(status.get(), IXpbBuilder::TPB, nullptr, 0));
    status.check();
    tpb->insertTag(status.get(), isc_tpb_read_committed);
    tpb->insertTag(status.get(), isc_tpb_rec_version);
    tpb->insertTag(status.get(), isc_tpb_nowait);
    tpb->insertTag(status.get(), isc_tpb_write);
    status.check();
    const auto begin = [&] {
        return c.attachment->startTransaction(
            status.get(), tpb->getBufferLength(status.get()), tpb->getBuffer(status.get()));
    };
    auto* raw = begin();
    // A pooled attachment handed out without a ping whose server went away
    // in the meantime: nothing was done on it yet, so a new one does it.
    if (status.failed() && c.unchecked && c.transactions.empty() && status.error().IsConnectionError()) {
        // Clearing the status drops the first failure, so that only the retry's result decides
        // what c.check sees.
        status.get()->init();
        // The attachment is marked broken before it is released, so the release sees it as failed.
        c.broken = true;
        Attachments::release_attachment(conn);
        Attachments::open(conn, false, false);
        raw = begin();
    }
    c.check(status);
    // A transaction started, so the attachment has proved live and later starts on it get no
    // second attempt.
    c.unchecked = false;
    ti.transaction = TransactionPtr(raw, TransactionDeleter { c.library });
    ti.connection = &conn;
    // Registered on the connection so that dropping the attachment can end it; the retry above
    // also happens only while nothing is registered.
    c.transactions.insert(&t);
    c.last_used = Clock::now();
}

void Transactions::finish(TUniTransaction& t, bool commit)
{
    auto& ti = of(t);
    if (!ti.transaction)
        throw EDatabaseError("The transaction is not active");
    auto& c = of(*ti.connection);
    Status status(*c.library);
    if (commit) {
        ti.transaction->commit(status.get());
        // A failed commit leaves the transaction active for a rollback.
        c.check(status);
        (void)ti.transaction.release(); // a successful end releases the interface
    } else {
        // Unlike a commit, a failed rollback still ends the transaction here: the pointer is reset
        // and the bookkeeping below runs before the error is thrown.
        ti.transaction->rollback(status.get());
        if (status.failed())
            ti.transaction.reset();
        else
            (void)ti.transaction.release();
    }
    c.transactions.erase(&t);
    ti.connection = nullptr;
    c.last_used = Clock::now();
    c.check(status);
}

void Transactions::drop_transaction(TUniTransaction& t) noexcept
{
    auto& ti = of(t);
    if (ti.connection)
        of(*ti.connection).transactions.erase(&t);
    // Neither commit nor rollback is called; the reset hands the interface to its deleter.
    ti.transaction.reset();
    ti.connection = nullptr;
}

void Transactions::in_transaction(TUniConnection& conn, TUniTransaction* chosen, bool autocommit,
    const std::function<void(ITransaction*)>& work)
{
    TUniTransaction own;
    TUniTransaction* t = chosen ? chosen : &own;
    // A transaction of its own is always ended here, so automatic commit is forced on for it.
    if (!chosen)
        autocommit = true;
    // Example: a chosen transaction that is active on connection B, asked to work on A, fails here
    // before anything runs.
    if ((t->Active() && of(*t).connection != &conn)
        || (t->DefaultConnection && t->DefaultConnection != &conn))
        throw EDatabaseError("The transaction belongs to another connection");
    bool started_here = false;
    if (!t->Active()) {
        start(*t, &conn);
        started_here = true;
    }
    try {
        work(of(*t).transaction.get());
    } catch (...) {
        // Only what was started here is rolled back, and a failing rollback is swallowed, so the
        // work's own error reaches the caller.
        if (started_here && autocommit && t->Active()) {
            try {
                t->Rollback();
            } catch (...) {
            }
        }
        throw;
    }
    if (started_here && autocommit) {
        try {
            t->Commit();
        } catch (...) {
            // A failed commit leaves the transaction active, so it is rolled back here before the
            // commit error is rethrown.
            if (t->Active()) {
                try {
                    t->Rollback();
                } catch (...) {
                }
            }
            throw;
        }
    }
}

} // namespace uni_detail
