// Opening, pooling and replacing attachments.
#include "db/attachments.h"

#include "db/statements.h"
#include "db/transactions.h"
#include "util/text.h"

#include <functional>

using Firebird::IXpbBuilder;

namespace uni_detail {

namespace {

// In seconds. It applies only to remote servers that have no ConnectTimeout option.
constexpr int k_default_connect_timeout = 10;

// Firebird writes host and port as "host/port"; "host:port" is accepted too.
std::string server_prefix(const std::string& server)
{
    // Only a single colon with no slash is rewritten, so "host:3050" becomes "host/3050". Text
    // with two colons, such as an IPv6 literal, or with a slash stays as it is.
    std::string s = server;
    auto colon = s.find(':');
    if (colon != std::string::npos && s.find(':', colon + 1) == std::string::npos
        && s.find('/') == std::string::npos)
        s[colon] = '/';
    return s;
}

} // namespace

AttachmentPtr Attachments::attach(TUniConnection& conn, ClientLibrary& library)
{
    Status status(library);
    XpbPtr dpb(library.util->getXpbBuilder(status.get(), IXpbBuilder::DPB, nullptr, 0));
    status.check();
    // An empty user name or password is left out of the parameters.
    if (!conn.Username.empty())
        dpb->insertString(status.get(), isc_dpb_user_name, conn.Username.c_str());
    if (!conn.Password.empty())
        dpb->insertString(status.get(), isc_dpb_password, conn.Password.c_str());
    // Text crosses the wire as UTF-8 whatever the columns' character sets.
    dpb->insertString(status.get(), isc_dpb_lc_ctype, "UTF8");
    std::string target;
    if (conn.Server.empty()) {
        // Without this a failed local open is retried over the network and
        // can hang for minutes. Firebird 4 and later name their engine Engine13.
        const unsigned major = library.util->getClientVersion() >> 8;
        dpb->insertString(
            status.get(), isc_dpb_config, major >= 4 ? "Providers=Engine13" : "Providers=Engine12");
        target = conn.Database;
    } else {
        dpb->insertString(status.get(), isc_dpb_config, "Providers=Remote");
        int timeout = k_default_connect_timeout;
        if (conn.SpecificOptions.Has("ConnectTimeout")) {
            try {
                // stoi reads a leading number, so "15s" gives 15. Text with no number, or one out
                // of range, raises and becomes the error below.
                timeout = std::stoi(conn.SpecificOptions.Value("ConnectTimeout"));
            } catch (const std::exception&) {
                throw EDatabaseError(
                    "Invalid ConnectTimeout \"" + conn.SpecificOptions.Value("ConnectTimeout") + "\"");
            }
        }
        // Zero or a negative value sends no timeout at all.
        if (timeout > 0)
            dpb->insertInt(status.get(), isc_dpb_connect_timeout, timeout);
        target = server_prefix(conn.Server) + ":" + conn.Database;
    }
    // The inserts above are checked here, once, before the attach.
    status.check();

    auto* raw = library.provider->attachDatabase(
        status.get(), target.c_str(), dpb->getBufferLength(status.get()), dpb->getBuffer(status.get()));
    if (status.failed()) {
        auto e = status.error();
        throw EDatabaseError(e.what(), e.ErrorCodes(), true);
    }
    // The deleter keeps a pointer to the library, which must outlive the attachment.
    return AttachmentPtr(raw, AttachmentDeleter { &library });
}

void Attachments::open(TUniConnection& conn, bool notify, bool from_pool)
{
    // Does nothing when already attached. An empty provider, "InterBase" or "Firebird" in any case
    // is accepted.
    auto& c = of(conn);
    if (c.attachment)
        return;
    if (!conn.ProviderName.empty() && !util::iequals(conn.ProviderName, "InterBase")
        && !util::iequals(conn.ProviderName, "Firebird"))
        throw EDatabaseError("Unknown provider \"" + conn.ProviderName + "\"");
    auto& library = load_client_library(conn.SpecificOptions.Value("ClientLibrary"));
    c.library = &library;
    // The key holds a hash of the password rather than the password itself. Attachments opened
    // with other settings never share a pool entry.
    c.key = PoolKey { library.path, conn.Server, conn.Database, conn.Username,
        std::hash<std::string> {}(conn.Password) };
    c.pooled = conn.Pooling;
    PooledAttachment taken;
    if (c.pooled && from_pool)
        taken = pool_take(c.key, library);
    // Nothing from the pool means a fresh attach. The statements prepared on a pooled attachment
    // come along with it.
    if (!taken.attachment)
        taken.attachment = attach(conn, library);
    c.attachment = std::move(taken.attachment);
    c.statements = std::move(taken.statements);
    c.unchecked = taken.unchecked;
    c.broken = false;
    c.last_used = Clock::now();
    ++c.generation;
    // AfterConnect runs only with notify, so a reconnect from revalidate is silent.
    if (notify && conn.AfterConnect)
        conn.AfterConnect();
}

void Attachments::close(TUniConnection& conn) noexcept
{
    auto& c = of(conn);
    // Iterates over a copy, so the loop does not depend on the set staying the same while queries
    // are unbound.
    for (auto* query : std::vector<TUniQuery*>(c.queries.begin(), c.queries.end()))
        Statements::unbind_query(*query);
    release_attachment(conn);
}

// Statements and transactions go before the attachment in either case. A pooled, unbroken
// attachment goes to the pool with its statements. A failure there is swallowed, since this
// function is noexcept. The clear and reset then leave the connection empty whichever way it went.
void Attachments::release_attachment(TUniConnection& conn) noexcept
{
    auto& c = of(conn);
    for (auto* query : std::vector<TUniQuery*>(c.queries.begin(), c.queries.end()))
        of(*query).release_statement();
    for (auto* transaction : std::vector<TUniTransaction*>(c.transactions.begin(), c.transactions.end()))
        Transactions::drop_transaction(*transaction);
    if (!c.attachment)
        return;
    if (c.pooled && !c.broken) {
        try {
            pool_give(c.key, PooledAttachment { std::move(c.attachment), std::move(c.statements) });
        } catch (...) {
        }
    }
    c.statements.clear();
    c.attachment.reset();
}

void Attachments::revalidate(TUniConnection& conn)
{
    auto& c = of(conn);
    // Skipped while any transaction is open, since replacing the attachment would lose that
    // transaction's work.
    if (!c.attachment || !c.transactions.empty())
        return;
    bool gone = c.broken;
    // An open attachment idle as long as a pooled one may be is pinged
    // first, so that a server restart in the meantime costs a new
    // attachment and not the work.
    if (!gone && Clock::now() - c.last_used > uni_pool::idle_timeout()) {
        Status status(*c.library);
        c.attachment->ping(status.get());
        gone = status.failed();
    }
    if (gone) {
        // Marking it broken keeps release_attachment from pooling an attachment that does not
        // answer.
        c.broken = true;
        release_attachment(conn);
        open(conn, false);
    }
}

// Throws when no connection is given. It opens a closed connection, then checks or replaces a
// stale attachment before returning it.
TUniConnection& Attachments::connected(TUniConnection* conn)
{
    if (!conn)
        throw EDatabaseError("No connection assigned");
    if (!of(*conn).attachment)
        conn->Open();
    revalidate(*conn);
    return *conn;
}

} // namespace uni_detail
